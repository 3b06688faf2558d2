// Dialog boxes drawn with Qt Widgets.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dialog_template.h"
#include "handles.h"
#include "internal.h"
#include "win32/dialog.h"
#include "window_post.h"
#include "widgets_without_gl.h"

using namespace win32_internal;

namespace {

// Runs Win32 dialogs on Qt widgets: a dialog template becomes a QDialog with child widgets, each
// known to the program by an HWND that stands for a WindowObject in the handle table.
// DialogBoxIndirectParamA builds the widgets, sends WM_INITDIALOG and blocks in exec() until the
// dialog procedure calls EndDialog. Clicks, Esc and the close button travel the other way, as
// WM_COMMAND calls into that procedure. The remaining functions turn an HWND back into its widget
// through window_of and act on it. Only objects of dialogs have a proc, which is how dialogs and
// controls are told apart.
struct WindowObject : HandleObject {
  // Does not own the widget: it turns null once Qt destroys it, so a handle that outlives its
  // widget is detected, not dereferenced.
  QPointer<QWidget> widget;
  HWND dialog = nullptr;  // the owning dialog; itself for a dialog
  int id = 0;
  DLGPROC proc = nullptr;  // dialogs only
  // Kept here because QDialog::done takes only an int, while the program's result is
  // pointer-sized.
  INT_PTR result = 0;
  // Set by EndDialog, so that a dialog ended while still in WM_INITDIALOG is not shown at all.
  bool ended = false;
  std::vector<std::pair<int, HWND>> controls;  // a dialog's, by id
};

std::shared_ptr<WindowObject> window_of(HWND hwnd) {
  return find_handle_as<WindowObject>(reinterpret_cast<HANDLE>(hwnd));
}

// The dialogs shown now, for FindWindowA.
std::mutex dialogs_mutex;
// Titles are held as Latin-1 bytes, so FindWindowA can compare them directly with the caller's
// string.
std::map<HWND, std::string> open_dialogs;

// Whether the local X server of DISPLAY (":n" or ":n.s") accepts a connection.
bool x_server_reachable(const char* display) {
  // A display without a leading colon, such as "host:0", is taken as reachable without a try; null
  // or empty means there is none.
  if (display == nullptr || display[0] != ':') return display != nullptr && *display != '\0';
  // The screen part is cut off, as the socket is named by display alone: ":1.0" gives "1" and the
  // path /tmp/.X11-unix/X1.
  const std::string number(display + 1, std::strcspn(display + 1, "."));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return reached;
}

// Asked before a QApplication is made, because Qt aborts the whole process when it cannot open its
// display. A platform chosen by QT_QPA_PLATFORM is accepted as it is, since one such as
// "offscreen" needs no X server.
bool display_reachable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') return true;
  return x_server_reachable(std::getenv("DISPLAY"));
}

// The application of the calling code, or one made for one call.
class Application {
 public:
  Application() {
    if (QApplication::instance() != nullptr || !display_reachable()) return;
    // Static because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "setwright";
    static char* argv[] = {name, nullptr};
    widgets_without_gl();
    own_ = std::make_unique<QApplication>(argc, argv);
  }
  // False only when there was no application and no display to make one on; callers must check it
  // before creating any widget.
  bool ready() const { return QApplication::instance() != nullptr; }

 private:
  std::unique_ptr<QApplication> own_;
};

INT_PTR call(const std::shared_ptr<WindowObject>& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  return dialog->proc(dialog->dialog, message, wParam, lParam);
}

// A dialog that asks its procedure before it closes.
class Dialog : public QDialog {
 public:
  explicit Dialog(std::shared_ptr<WindowObject> object) : object_(std::move(object)) {}
  // Qt calls this for Esc and for the window's close button. It does not call the base, so the
  // dialog stays open unless the procedure answers IDCANCEL with EndDialog, which closes through
  // done() and so does not come back here.
  void reject() override { call(object_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }

 private:
  std::shared_ptr<WindowObject> object_;
};

// Dialog units to pixels by the font's average character size.
struct Units {
  explicit Units(const QFont& font) {
    const QFontMetrics metrics(font);
    const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Rounded average width over the 52 letters: an advance of 364 gives 364 / 26 = 14, then (14 +
    // 1) / 2 = 7 pixels.
    x = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
    y = metrics.height();
  }
  // Four horizontal units make one average character width, rounded to the nearest pixel: 50 units
  // at x = 7 give (350 + 2) / 4 = 88.
  int px(int units) const { return (units * x + 2) / 4; }
  // Eight vertical units make one character height: 14 units at y = 16 give (224 + 4) / 8 = 28.
  int py(int units) const { return (units * y + 4) / 8; }
  int x, y;
};

HWND add_window(QWidget* widget, HWND dialog, int id) {
  auto object = std::make_shared<WindowObject>();
  object->widget = widget;
  object->dialog = dialog;
  object->id = id;
  return reinterpret_cast<HWND>(insert_handle(std::move(object)));
}

QString text_of(const std::u16string& text) { return QString::fromUtf16(text.data(), static_cast<int>(text.size())); }

// Creates the widget as a child of the dialog, which then owns and deletes it, and returns its new
// HWND through handle. Window classes other than BUTTON and COMBOBOX become labels.
QWidget* make_control(const DialogControl& item, QWidget* parent, const std::shared_ptr<WindowObject>& dialog,
                      HWND& handle) {
  const QString text = text_of(item.text);
  QWidget* widget = nullptr;
  const std::string& kind = item.windowClass;
  if (kind == "BUTTON") {
    auto* button = new QPushButton(text, parent);
    button->setDefault((item.style & BS_DEFPUSHBUTTON) != 0);
    widget = button;
  } else if (kind == "COMBOBOX") {
    widget = new QComboBox(parent);
  } else {
    widget = new QLabel(text, parent);
  }
  // Ids are 16 bits: the label id 0xFFFF is the program's -1.
  const int id = static_cast<short>(item.id);
  handle = add_window(widget, dialog->dialog, id);
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    const HWND control = handle;
    // The captured pointer keeps the dialog's object alive as long as the button. The procedure
    // gets the unsigned 16-bit id, not the sign-extended one used for lookup.
    QObject::connect(button, &QPushButton::clicked, [dialog, control, word = item.id] {
      call(dialog, WM_COMMAND, MAKEWPARAM(word, BN_CLICKED), reinterpret_cast<LPARAM>(control));
    });
  }
  // An explicit hide matters: without it the control would appear together with its parent.
  widget->setVisible((item.style & WS_VISIBLE) != 0);
  widget->setEnabled((item.style & WS_DISABLED) == 0);
  return widget;
}

// An index out of range, including -1, yields CB_ERR; messages not handled here return 0.
LRESULT combo_message(QComboBox* combo, UINT message, WPARAM wParam, LPARAM lParam) {
  const int index = static_cast<int>(wParam);
  const bool valid = index >= 0 && index < combo->count();
  switch (message) {
    case CB_ADDSTRING:
      combo->addItem(QString::fromLatin1(reinterpret_cast<const char*>(lParam)));
      return combo->count() - 1;
    case CB_SETITEMDATA:
      if (!valid) return CB_ERR;
      combo->setItemData(index, QVariant::fromValue<qlonglong>(lParam));
      return TRUE;
    case CB_GETITEMDATA:
      return valid ? static_cast<LRESULT>(combo->itemData(index).toLongLong()) : CB_ERR;
    case CB_SETCURSEL:
      // An invalid index clears the selection and still returns CB_ERR, so passing -1 is the way
      // to deselect.
      combo->setCurrentIndex(valid ? index : -1);
      return valid ? index : CB_ERR;
    case CB_GETCURSEL:
      return combo->currentIndex() < 0 ? CB_ERR : combo->currentIndex();
    case CB_GETCOUNT:
      return combo->count();
    case CB_GETLBTEXTLEN:
      return valid ? combo->itemText(index).toLatin1().size() : CB_ERR;
    case CB_GETLBTEXT: {
      if (!valid) return CB_ERR;
      const QByteArray text = combo->itemText(index).toLatin1();
      // Copies the terminating null too, so the caller's buffer needs one byte more than
      // CB_GETLBTEXTLEN reports.
      std::memcpy(reinterpret_cast<char*>(lParam), text.constData(), static_cast<std::size_t>(text.size()) + 1);
      return text.size();
    }
    case CB_RESETCONTENT:
      combo->clear();
      return 0;
    default:
      return 0;
  }
}

// The title entry goes first, so FindWindowA stops offering the handle before it becomes invalid.
void forget_dialog(HWND dialog, const std::vector<HWND>& controls) {
  {
    std::lock_guard lock(dialogs_mutex);
    open_dialogs.erase(dialog);
  }
  for (HWND control : controls) remove_handle_as<WindowObject>(reinterpret_cast<HANDLE>(control));
  remove_handle_as<WindowObject>(reinterpret_cast<HANDLE>(dialog));
}

}  // namespace

namespace win32_internal {

// True means queued, not handled: the message runs later in the event loop of the widget's thread.
// Qt drops it if the widget is destroyed first, and SendMessageA looks the handle up again on
// delivery.
bool post_to_window(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto window = window_of(hwnd);
  if (!window || !window->widget) return false;
  QMetaObject::invokeMethod(
      window->widget, [hwnd, message, wParam, lParam] { SendMessageA(hwnd, message, wParam, lParam); },
      Qt::QueuedConnection);
  return true;
}

}  // namespace win32_internal

INT_PTR DialogBoxIndirectParamA(HINSTANCE, LPCDLGTEMPLATEA hDialogTemplate, HWND, DLGPROC lpDialogFunc,
                                LPARAM dwInitParam) {
  DialogLayout layout;
  if (hDialogTemplate == nullptr || lpDialogFunc == nullptr || !read_dialog_template(hDialogTemplate, layout))
    return fail(ERROR_INVALID_PARAMETER, INT_PTR{-1});
  // Declared before the dialog so that it is destroyed after it; widgets must not outlive their
  // QApplication. A dialog opened from within another finds the existing instance and makes none.
  const Application application;
  if (!application.ready()) return fail(ERROR_ACCESS_DENIED, INT_PTR{-1});
  auto object = std::make_shared<WindowObject>();
  object->proc = lpDialogFunc;
  const HWND hDlg = reinterpret_cast<HWND>(insert_handle(object));
  // Must be set before the first call(), which passes this handle to the procedure.
  object->dialog = hDlg;
  Dialog dialog(object);
  object->widget = &dialog;
  const QFont font = layout.font.empty() ? dialog.font() : QFont(text_of(layout.font), layout.pointSize);
  // Set before the controls are made, so they inherit the font the units are measured with.
  dialog.setFont(font);
  dialog.setWindowTitle(text_of(layout.title));
  const Units units(font);
  dialog.setFixedSize(units.px(layout.cx), units.py(layout.cy));
  std::vector<HWND> controls;
  for (const DialogControl& item : layout.controls) {
    HWND handle = nullptr;
    QWidget* widget = make_control(item, &dialog, object, handle);
    controls.push_back(handle);
    object->controls.emplace_back(static_cast<short>(item.id), handle);
    // A drop-down list's height is that of its open list; closed, it is one line.
    const int height = qobject_cast<QComboBox*>(widget) != nullptr ? widget->sizeHint().height() : units.py(item.cy);
    widget->setGeometry(units.px(item.x), units.py(item.y), units.px(item.cx), height);
  }
  {
    std::lock_guard lock(dialogs_mutex);
    open_dialogs[hDlg] = text_of(layout.title).toLatin1().toStdString();
  }
  // Sent once every control exists and has its handle, so the procedure can already use GetDlgItem
  // and fill lists.
  call(object, WM_INITDIALOG, 0, dwInitParam);
  // exec() would show the dialog again after an early EndDialog and wait for a second one.
  if (!object->ended) dialog.exec();
  const INT_PTR result = object->result;
  forget_dialog(hDlg, controls);
  return result;
}

// Takes dialog handles only; a control has no procedure and is refused. The result is stored
// before done() lets exec() return.
BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
  const auto window = window_of(hDlg);
  if (!window || window->proc == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  window->result = nResult;
  window->ended = true;
  if (auto* dialog = qobject_cast<QDialog*>(window->widget.data())) dialog->done(0);
  return TRUE;
}

// Among controls sharing an id, such as several labels with -1, the first in the template wins.
HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  const auto dialog = window_of(hDlg);
  if (!dialog || !dialog->widget) return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HWND>(nullptr));
  for (const auto& [id, control] : dialog->controls)
    if (id == nIDDlgItem) return control;
  return fail(ERROR_INVALID_WINDOW_HANDLE, static_cast<HWND>(nullptr));
}

// Runs synchronously on the calling thread. A dialog's messages go to its procedure, with WM_CLOSE
// turned into the same IDCANCEL command that Dialog::reject sends; BM_CLICK on a button reaches
// the procedure through the clicked signal.
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  const auto window = window_of(hWnd);
  if (!window || !window->widget) return fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT{0});
  if (window->proc != nullptr) {
    if (Msg == WM_CLOSE) return call(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return call(window, Msg, wParam, lParam);
  }
  if (auto* combo = qobject_cast<QComboBox*>(window->widget.data())) return combo_message(combo, Msg, wParam, lParam);
  if (auto* button = qobject_cast<QPushButton*>(window->widget.data()); button != nullptr && Msg == BM_CLICK)
    button->click();
  return 0;
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  const HWND control = GetDlgItem(hDlg, nIDDlgItem);
  return control == nullptr ? 0 : SendMessageA(control, Msg, wParam, lParam);
}

// Returns the previous state, not success: TRUE when the window was disabled before.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  const auto window = window_of(hWnd);
  if (!window || !window->widget) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  const bool was_disabled = !window->widget->isEnabled();
  window->widget->setEnabled(bEnable != FALSE);
  return was_disabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
  const auto window = window_of(hWnd);
  return window && window->widget && window->widget->isEnabled() ? TRUE : FALSE;
}

// The style argument is ignored: there is one OK button, and IDOK is returned however the box is
// closed. 0 means it could not be shown.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT) {
  const Application application;
  if (!application.ready()) return fail(ERROR_ACCESS_DENIED, 0);
  const auto owner = window_of(hWnd);
  QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(lpCaption != nullptr ? lpCaption : "Error"),
                  QString::fromLatin1(lpText != nullptr ? lpText : ""), QMessageBox::Ok,
                  owner ? owner->widget.data() : nullptr);
  box.exec();
  return IDOK;
}

HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  // "#32770" is the window class of Windows dialogs. When no open dialog matches, the search goes
  // on among plain windows.
  if (lpClassName == nullptr || std::strcmp(lpClassName, "#32770") == 0) {
    std::lock_guard lock(dialogs_mutex);
    for (const auto& [hwnd, title] : open_dialogs)
      if (lpWindowName == nullptr || title == lpWindowName) return hwnd;
  }
  return win32_internal::find_plain_window(nullptr, nullptr, lpClassName, lpWindowName);
}

// Dialog controls are found through GetDlgItem; only plain windows have
// searchable children.
HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
  return win32_internal::find_plain_window(hWndParent, hWndChildAfter, lpszClass, lpszWindow);
}
