#include "panel/session.h"

#include <QTimer>
#include <cstring>

namespace panel {

namespace {

// How many events or changes one wake-up takes at most; more wait for the next.
constexpr std::size_t BATCH = 32;
// Tries to open a device that arrived, and the pause between them: 2 s in all.
constexpr int REOPEN_TRIES = 10;
constexpr int REOPEN_PAUSE_MS = 200;

}  // namespace

QString line_name(unsigned line) { return QStringLiteral("in%1.%2").arg(line / 8).arg(line % 8); }

QString status_text(zeldaq_status code) {
  return QString::fromUtf8(zeldaq_strerror(code)) + QString::asprintf(" (0x%08X)", code);
}

Session::Session(std::string root, std::uint32_t number, QObject* parent)
    : QObject(parent), root_(std::move(root)), number_(number), state_(QStringLiteral("not opened")) {
  triggers_.fill(ZELDAQ_EDGE_BOTH);
  follow_changes();
}

Session::~Session() {
  release(state_);
  changes_notifier_.reset();
  zeldaq_changes_close(changes_);
}

const char* Session::root() const { return root_.empty() ? nullptr : root_.c_str(); }

void Session::follow_changes() {
  if (const zeldaq_status code = zeldaq_changes_open(root(), &changes_); code != ZELDAQ_OK) {
    changes_ = nullptr;
    emit failed(QStringLiteral("device changes cannot be followed: ") + status_text(code));
    return;
  }
  changes_notifier_ = std::make_unique<QSocketNotifier>(zeldaq_changes_fd(changes_), QSocketNotifier::Read);
  connect(changes_notifier_.get(), &QSocketNotifier::activated, this, &Session::on_changes);
}

bool Session::open(QString& why) {
  if (device_ != nullptr) return true;
  zeldaq_device* device = nullptr;
  zeldaq_status code = zeldaq_open(root(), number_, ZELDAQ_OPEN_CONTROL, &device);
  if (code == ZELDAQ_OK) code = zeldaq_get_info(device, &info_);
  if (code != ZELDAQ_OK) {
    zeldaq_close(device);
    why = status_text(code);
    return false;
  }
  device_ = device;
  state_ = QStringLiteral("running");
  read_ports();
  for (unsigned line = 0; line < 8 * info_.input_ports; ++line) {
    if (code = watch_line(line); code != ZELDAQ_OK) {
      why = QStringLiteral("the events of %1 cannot be started: ").arg(line_name(line)) + status_text(code);
      release(QStringLiteral("no events"));
      return false;
    }
  }
  emit stateChanged();
  return true;
}

void Session::read_ports() {
  // A failed read leaves the last known values; the next event corrects them.
  zeldaq_read_inputs(device_, 0, info_.input_ports, inputs_.data());
  zeldaq_read_outputs(device_, 0, info_.output_ports, outputs_.data());
  emit inputsChanged();
  emit outputsChanged();
}

zeldaq_status Session::watch_line(unsigned line) {
  Watch& w = watches_[line];
  w.notifier.reset();
  zeldaq_watch_close(w.watch);
  w.watch = nullptr;
  if (const zeldaq_status code = zeldaq_watch_lines(device_, &line, 1, triggers_[line], &w.watch); code != ZELDAQ_OK) {
    w.watch = nullptr;
    return code;
  }
  w.notifier = std::make_unique<QSocketNotifier>(zeldaq_watch_fd(w.watch), QSocketNotifier::Read);
  connect(w.notifier.get(), &QSocketNotifier::activated, this, [this, line] { drain(line); });
  return ZELDAQ_OK;
}

void Session::drain(unsigned line) {
  zeldaq_event events[BATCH];
  std::size_t count = 0;
  const zeldaq_status code = zeldaq_watch_wait(watches_[line].watch, 0, events, BATCH, &count);
  if (code == ZELDAQ_E_DISCONNECTED) {
    release(QStringLiteral("not attached"));
    emit stateChanged();
    return;
  }
  if (code != ZELDAQ_OK) {
    emit failed(QStringLiteral("the events of %1: ").arg(line_name(line)) + status_text(code));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    counts_[line].edges += 1;
    counts_[line].swallowed += events[i].coalesced ? 1 : 0;
    std::memcpy(inputs_.data(), events[i].ports, inputs_.size());
  }
  if (count == 0) return;
  emit inputsChanged();
  emit lineCounted(line);
}

bool Session::concerns(const zeldaq_change& change) const {
  if (change.number != ZELDAQ_NO_NUMBER) return change.number == number_;
  return info_.serial[0] != '\0' && std::strcmp(change.serial, info_.serial) == 0;
}

void Session::on_changes() {
  zeldaq_change changes[BATCH];
  std::size_t count = 0;
  if (const zeldaq_status code = zeldaq_changes_read(changes_, changes, BATCH, &count); code != ZELDAQ_OK) {
    // The subscription is over (zeldaqd gone): its descriptor stays readable,
    // so it is no longer watched, and the panel says why.
    changes_notifier_->setEnabled(false);
    emit failed(QStringLiteral("device changes are no longer followed: ") + status_text(code));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const zeldaq_change& change = changes[i];
    if (!concerns(change)) continue;
    const QString state = QString::fromUtf8(change.state);
    // A pending removal or driver change waits for this handle: let it go.
    if (change.kind == ZELDAQ_CHANGE_REMOVED || change.kind == ZELDAQ_CHANGE_PENDING ||
        (device_ != nullptr && state != QStringLiteral("running"))) {
      release(change.kind == ZELDAQ_CHANGE_PENDING ? QStringLiteral("released: ") + state : state);
    } else if (device_ == nullptr && state == QStringLiteral("running")) {
      reopen(REOPEN_TRIES);
    } else if (device_ == nullptr) {
      state_ = state;
    }
    emit stateChanged();
  }
}

// A module that has just arrived may be running before its device can be
// opened (its handle still held by the one that left): a few more tries,
// each a little later, and then the state says why.
void Session::reopen(int tries) {
  QString why;
  if (device_ != nullptr || open(why)) return;
  state_ = QStringLiteral("running (") + why + QStringLiteral(")");
  emit stateChanged();
  if (tries > 1) QTimer::singleShot(REOPEN_PAUSE_MS, this, [this, tries] { reopen(tries - 1); });
}

void Session::release(const QString& state) {
  for (Watch& w : watches_) {
    w.notifier.reset();
    zeldaq_watch_close(w.watch);
    w.watch = nullptr;
  }
  zeldaq_close(device_);
  device_ = nullptr;
  state_ = state;
}

// A write the module no longer takes means it is gone.
zeldaq_status Session::after_write(zeldaq_status code) {
  if (code == ZELDAQ_E_DISCONNECTED) {
    release(QStringLiteral("not attached"));
    emit stateChanged();
  } else if (code != ZELDAQ_OK) {
    emit failed(status_text(code));
  }
  return code;
}

zeldaq_status Session::write_port(unsigned port, std::uint8_t value) {
  if (device_ == nullptr) return ZELDAQ_E_CLOSED;
  const zeldaq_status code = zeldaq_write_outputs(device_, port, 1, &value);
  if (code == ZELDAQ_OK) {
    outputs_[port] = value;
    emit outputsChanged();
  }
  return after_write(code);
}

zeldaq_status Session::write_line(unsigned line, bool level) {
  if (device_ == nullptr) return ZELDAQ_E_CLOSED;
  const zeldaq_status code = zeldaq_write_output_line(device_, line, level ? 1 : 0);
  if (code == ZELDAQ_OK) {
    const auto bit = static_cast<std::uint8_t>(1u << (line % 8));
    outputs_[line / 8] = level ? outputs_[line / 8] | bit : outputs_[line / 8] & ~bit;
    emit outputsChanged();
  }
  return after_write(code);
}

zeldaq_status Session::set_trigger(unsigned line, zeldaq_edge edge) {
  if (device_ == nullptr) return ZELDAQ_E_CLOSED;
  triggers_[line] = edge;
  const zeldaq_status code = watch_line(line);
  if (code == ZELDAQ_OK) emit eventsRestarted(line);
  return after_write(code);
}

}  // namespace panel
