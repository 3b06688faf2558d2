// zeldaq firmware-page: the configuration page of a device in a window, shown
// the way the framework shows it (page 0x500 of the device's dialog library).
#include <QApplication>
#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "framework.h"
#include "zel7200diocfg/config_dialog.h"
#include "window_loop.h"

namespace {

// "Zel7200dio.dll" -> "Zel7200dioCFG.dll".
std::string dialog_library(const std::string& user_library) {
  return user_library.substr(0, user_library.size() - 4) + "CFG.dll";
}

// zeldaq's window around the page, as the framework hosts a device's page: its
// title names the module the page updates, and it closes only when the page
// agrees to (never during a download).
class HostWindow : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    for (QWidget* page : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (!page->close()) return event->ignore();
    event->accept();
  }
};

std::string host_title(const FrameworkDevice& opened) {
  return "Firmware download: device " + std::to_string(opened.number()) + ", " + opened.configured().product->model +
         ", serial " + opened.serial();
}

}  // namespace

int run_firmware_page(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  if (inv.args.size() != 1) return inv.usage_error("takes only the device number");
  std::string why;
  const auto opened = FrameworkDevice::open(number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  const CatalogueRow& product = *opened->configured().product;
  const auto library = SystemLibrary::load(dialog_library(product.userLibrary), product, why);
  if (!library) return inv.fail(why);
  const auto show = reinterpret_cast<ZelDeviceShowConfigDlgBoxFn>(library->entry("ZelDeviceShowConfigDlgBox"));
  if (show == nullptr) return inv.fail(library->path() + " is no dialog library: it lacks ZelDeviceShowConfigDlgBox");
  if (!has_display()) return inv.fail("no display: the page needs one (DISPLAY is not set)");
  const auto app = window_application();
  app->setQuitOnLastWindowClosed(true);
  const std::string title = host_title(*opened);
  auto* host = new HostWindow;  // deleted with the other windows when the loop ends
  host->setWindowTitle(QString::fromStdString(title));
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  DWORD result = 0;
  const auto parent = reinterpret_cast<HWND>(host->winId());
  if (const DWORD code = show(&opened->device(), parent, nullptr, nullptr, ZEL_PAGE_FIRMWARE_DOWNLOAD, &result); code != 0) {
    delete host;
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return inv.fail(std::string("the page cannot be shown (") + text + ")");
  }
  // The page lays itself out at its own size, which the window takes.
  for (QWidget* page : host->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    layout->addWidget(page);
    host->resize(page->size());
  }
  host->show();
  std::fprintf(stderr, "zeldaq: firmware-page: the page of device %u is shown in \"%s\"; closing it ends zeldaq\n",
               number, title.c_str());
  run_window_loop(*app);
  return cli::EXIT_OK;
}
