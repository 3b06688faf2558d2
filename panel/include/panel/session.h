// One device as the panel holds it: its control handle, one watch per input
// line, and the machine's device changes, all through the framework library.
// Everything arrives through descriptors the Qt loop watches; nothing polls.
#pragma once
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zeldaq/zeldaq.h"

namespace panel {

inline constexpr unsigned LINES = 32;

// What one input line has seen since the panel opened the device.
struct LineCount {
  std::uint64_t edges = 0;
  // Occurrences the line's latch may have swallowed while it was set.
  std::uint64_t swallowed = 0;
};

class Session : public QObject {
  Q_OBJECT
 public:
  Session(std::string root, std::uint32_t number, QObject* parent = nullptr);
  ~Session() override;

  // Opens the device with its control handle and watches every input line
  // for both edges; false with the reason (the library's text) when it cannot.
  bool open(QString& why);
  bool usable() const { return device_ != nullptr; }
  std::uint32_t number() const { return number_; }
  const zeldaq_info& info() const { return info_; }
  // The device's state in the words of the device list.
  const QString& state() const { return state_; }
  const std::array<std::uint8_t, 4>& inputs() const { return inputs_; }
  const std::array<std::uint8_t, 4>& outputs() const { return outputs_; }
  const LineCount& count(unsigned line) const { return counts_[line]; }
  zeldaq_edge trigger(unsigned line) const { return triggers_[line]; }

  // Each answers 0 or the library's status; the panel shows a failure.
  zeldaq_status write_port(unsigned port, std::uint8_t value);
  zeldaq_status write_line(unsigned line, bool level);
  // A line's trigger is the device's, and a change stops and restarts every
  // started event of the device: eventsRestarted says so.
  zeldaq_status set_trigger(unsigned line, zeldaq_edge edge);

 signals:
  void inputsChanged();
  void outputsChanged();
  void lineCounted(unsigned line);
  void eventsRestarted(unsigned line);
  // The device went away (unplugged, disabled, its driver changing) or came
  // back; usable() tells which.
  void stateChanged();
  void failed(const QString& why);

 private:
  struct Watch {
    zeldaq_watch* watch = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
  };

  const char* root() const;
  bool concerns(const zeldaq_change& change) const;
  zeldaq_status after_write(zeldaq_status code);
  void follow_changes();
  zeldaq_status watch_line(unsigned line);
  void drain(unsigned line);
  void on_changes();
  void reopen(int tries);
  void release(const QString& state);
  void read_ports();

  std::string root_;
  std::uint32_t number_;
  zeldaq_device* device_ = nullptr;
  zeldaq_changes* changes_ = nullptr;
  std::unique_ptr<QSocketNotifier> changes_notifier_;
  zeldaq_info info_{};
  QString state_;
  std::array<std::uint8_t, 4> inputs_{};
  std::array<std::uint8_t, 4> outputs_{};
  std::array<Watch, LINES> watches_;
  std::array<LineCount, LINES> counts_{};
  std::array<zeldaq_edge, LINES> triggers_{};
};

// "in0.3" for line 3.
QString line_name(unsigned line);
// The library's text of a status.
QString status_text(zeldaq_status code);

}  // namespace panel
