// One module as a Sparkplug device: its metrics (the names host applications
// configure against), their aliases, the values last published, and what a
// DCMD may write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plant.h"
#include "sparkplug_b.pb.h"

namespace spark {

namespace pb = org::eclipse::tahu::protobuf;

struct Metric {
  enum Kind { input_port, input_line, output_port, output_line, edges, coalesced, property } kind;
  std::string name;
  pb::DataType type;
  unsigned port;  // the port, or for line metrics the line (port * 8 + bit)
  std::uint64_t alias;
};

// A write a DCMD asked for, checked against the model.
struct OutputWrite {
  std::size_t metric;  // index into metrics()
  std::uint8_t value;  // a port's byte, or a line's 0 or 1
};

class Device {
 public:
  // Aliases are alias_base + the metric's index: unique across the edge node
  // as long as bases are 256 apart.
  Device(ModuleInfo info, std::uint64_t alias_base);

  const ModuleInfo& info() const { return info_; }
  const std::vector<Metric>& metrics() const { return metrics_; }
  // The metric of that name, or -1.
  long find(const std::string& name) const;

  // The state read through the stack when the device is born.
  void set_ports(const std::uint8_t inputs[4], const std::uint8_t outputs[4]);
  // Every metric with its name, alias, type and value.
  void birth(pb::Payload& payload, std::uint64_t now) const;
  // A batch of line events into the metrics they changed (the edge and
  // coalesced counts of their lines, the levels that differ from the last
  // published); false when none did.
  bool apply_events(const std::vector<LineEvent>& events, pb::Payload& payload);
  // A DCMD's metrics as writes, or why the command is refused (then nothing is to be written).
  std::string decode_command(const pb::Payload& command, std::vector<OutputWrite>& writes) const;
  // The outputs read back after `writes`: the written metrics and every
  // output metric whose value changed.
  void apply_outputs(const std::uint8_t outputs[4], const std::vector<OutputWrite>& writes, pb::Payload& payload,
                     std::uint64_t now);

  std::uint64_t edges(unsigned line) const { return edges_[line]; }
  std::uint64_t coalesced(unsigned line) const { return coalesced_[line]; }

 private:
  void add(Metric::Kind kind, std::string name, pb::DataType type, unsigned port);
  void value(const Metric& metric, pb::Payload_Metric& out) const;
  void data(std::size_t index, pb::Payload& payload, std::uint64_t time) const;
  std::string check(const pb::Payload_Metric& metric, OutputWrite& write) const;

  ModuleInfo info_;
  std::uint64_t alias_base_;
  std::vector<Metric> metrics_;
  std::uint8_t inputs_[4]{};
  std::uint8_t outputs_[4]{};
  std::uint64_t edges_[32]{};
  std::uint64_t coalesced_[32]{};
  // Metric indexes by port and line, for the ones the model has.
  long input_port_[4], input_line_[32], output_port_[4], output_line_[32], edges_metric_[32], coalesced_metric_[32];
};

// Names from a DCMD go into log lines: escaped and cut.
std::string printable(const std::string& text);

}  // namespace spark
