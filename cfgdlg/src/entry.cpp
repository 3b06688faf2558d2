// The export the framework calls to show a device's configuration page.
#include <QApplication>
#include <QThread>
#include <new>

#include "common/status.h"
#include "fw_download_widget.h"
#include "zel7200diocfg/config_dialog.h"

namespace {

// Qt makes widgets only in its GUI thread, once an application exists;
// anything else would abort the framework's process.
bool can_make_window() { return qApp != nullptr && QThread::currentThread() == qApp->thread(); }

}  // namespace

extern "C" DWORD ZelDeviceShowConfigDlgBox(ZDaqInterface* device, HWND parent, const RECT* rect, void* /*reserved*/,
                                           DWORD page, DWORD* result) {
  if (device == nullptr || device->ModuleKind() != ZDAQ_MODULE_KIND_DEVICE) return static_cast<DWORD>(ZEL_E_NOT_DEVICE_OBJECT);
  if (result == nullptr) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  *result = 0;
  if (page != ZEL_PAGE_FIRMWARE_DOWNLOAD || !can_make_window()) return static_cast<DWORD>(ZEL_E_NOT_SUPPORTED);
  QWidget* owner = QWidget::find(reinterpret_cast<WId>(parent));
  auto* object = static_cast<DeviceInterface*>(device);
  FwDownloadWidget* window = nullptr;
  try {
    window = new FwDownloadWidget(object, device_shared_block(object), owner);
  } catch (const std::bad_alloc&) {
    return static_cast<DWORD>(ZEL_E_NOT_SUPPORTED);
  }
  if (rect != nullptr) window->setGeometry(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  window->show();
  return 0;
}
