/*
 * Models one module as a fixed table of metrics with the last known port bytes and event counts,
 * and turns changes into Sparkplug payloads. The constructor lays out the table; a metric's
 * position there gives its alias and is what the index arrays store by port and line. Line events
 * go through apply_events(). A command goes through decode_command(), is written by the caller,
 * and ends in apply_outputs() with the outputs read back. Both paths update the stored state first
 * and let data() take the values from it.
 */
#include "device.h"

#include <algorithm>
#include <map>

namespace spark {
namespace {

std::string port_name(const char* side, unsigned port) { return std::string(side) + "/Port" + std::to_string(port); }
std::string line_name(const char* side, unsigned line) {
  return port_name(side, line / 8) + "/Line" + std::to_string(line % 8);
}
bool bit(const std::uint8_t* ports, unsigned line) { return (ports[line / 8] >> (line % 8)) & 1u; }

}  // namespace

// The cut counts input bytes, so with every byte escaped the result reaches 4 * 64 + 3 = 259
// characters. The backslash is escaped too; otherwise a name that spells out \x0a would look like
// one holding a line feed.
std::string printable(const std::string& text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  if (text.size() > 64) out += "...";
  return out;
}

// The order of the add() calls fixes the aliases, so a metric inserted here shifts those after it.
// An input port takes 1 + 8 * 3 = 25 metrics, an output port 1 + 8 = 9 and the properties 3. The
// largest module therefore has 4 * 25 + 4 * 9 + 3 = 139, which fits between bases 256 apart.
Device::Device(ModuleInfo info, std::uint64_t alias_base) : info_(std::move(info)), alias_base_(alias_base) {
  // -1 marks a port or line that the model does not have.
  std::fill(std::begin(input_port_), std::end(input_port_), -1);
  std::fill(std::begin(output_port_), std::end(output_port_), -1);
  for (long* table : {input_line_, output_line_, edges_metric_, coalesced_metric_}) std::fill(table, table + 32, -1);
  // The state arrays hold 4 ports or 32 lines, so larger counts are cut before a loop uses them as
  // bounds.
  info_.input_ports = std::min(info_.input_ports, 4u);
  info_.output_ports = std::min(info_.output_ports, 4u);
  for (unsigned p = 0; p < info_.input_ports; ++p) {
    // The size before add() is the index the new metric will get, so the array entry has to be set
    // first.
    input_port_[p] = static_cast<long>(metrics_.size());
    add(Metric::input_port, port_name("Inputs", p), pb::UInt8, p);
    for (unsigned line = p * 8; line < p * 8 + 8; ++line) {
      input_line_[line] = static_cast<long>(metrics_.size());
      add(Metric::input_line, line_name("Inputs", line), pb::Boolean, line);
      edges_metric_[line] = static_cast<long>(metrics_.size());
      add(Metric::edges, line_name("Inputs", line) + "/Edges", pb::UInt64, line);
      coalesced_metric_[line] = static_cast<long>(metrics_.size());
      add(Metric::coalesced, line_name("Inputs", line) + "/Coalesced", pb::UInt64, line);
    }
  }
  for (unsigned p = 0; p < info_.output_ports; ++p) {
    output_port_[p] = static_cast<long>(metrics_.size());
    add(Metric::output_port, port_name("Outputs", p), pb::UInt8, p);
    for (unsigned line = p * 8; line < p * 8 + 8; ++line) {
      output_line_[line] = static_cast<long>(metrics_.size());
      add(Metric::output_line, line_name("Outputs", line), pb::Boolean, line);
    }
  }
  // For a property the last argument is no port but the selector value() tests: 0 firmware, 1
  // model, 2 serial.
  add(Metric::property, "Properties/Firmware Version", pb::String, 0);
  add(Metric::property, "Properties/Model", pb::String, 1);
  add(Metric::property, "Properties/Serial", pb::String, 2);
}

void Device::add(Metric::Kind kind, std::string name, pb::DataType type, unsigned port) {
  metrics_.push_back(Metric{kind, std::move(name), type, port, alias_base_ + metrics_.size()});
}

long Device::find(const std::string& name) const {
  const auto it = std::find_if(metrics_.begin(), metrics_.end(), [&](const Metric& m) { return m.name == name; });
  return it == metrics_.end() ? -1 : static_cast<long>(it - metrics_.begin());
}

// Replaces the state without noting what differs, so it belongs before birth(), which sends every
// value. Later changes are measured against these bytes.
void Device::set_ports(const std::uint8_t inputs[4], const std::uint8_t outputs[4]) {
  std::copy(inputs, inputs + 4, inputs_);
  std::copy(outputs, outputs + 4, outputs_);
}

// The setter has to fit the datatype given in the constructor: UInt8 has no field of its own in
// the payload and travels as int_value, UInt64 as long_value.
void Device::value(const Metric& metric, pb::Payload_Metric& out) const {
  switch (metric.kind) {
    case Metric::input_port: out.set_int_value(inputs_[metric.port]); break;
    case Metric::input_line: out.set_boolean_value(bit(inputs_, metric.port)); break;
    case Metric::output_port: out.set_int_value(outputs_[metric.port]); break;
    case Metric::output_line: out.set_boolean_value(bit(outputs_, metric.port)); break;
    case Metric::edges: out.set_long_value(edges_[metric.port]); break;
    case Metric::coalesced: out.set_long_value(coalesced_[metric.port]); break;
    case Metric::property:
      out.set_string_value(metric.port == 0 ? info_.firmware : metric.port == 1 ? info_.model : info_.serial);
      break;
  }
}

void Device::birth(pb::Payload& payload, std::uint64_t now) const {
  for (const Metric& metric : metrics_) {
    pb::Payload_Metric& out = *payload.add_metrics();
    out.set_name(metric.name);
    out.set_alias(metric.alias);
    out.set_timestamp(now);
    out.set_datatype(metric.type);
    value(metric, out);
  }
}

// Data messages carry the alias, not the name; the type stays, so that a
// reader without the birth at hand still reads the value.
void Device::data(std::size_t index, pb::Payload& payload, std::uint64_t time) const {
  pb::Payload_Metric& out = *payload.add_metrics();
  out.set_alias(metrics_[index].alias);
  out.set_timestamp(time);
  out.set_datatype(metrics_[index].type);
  value(metrics_[index], out);
}

// Counts grow with each event, while levels are compared once, after the batch: a line that goes
// from 0 to 1 and back within it adds 2 to Edges but yields no level metric. The map lists each
// changed metric once, with its latest time.
bool Device::apply_events(const std::vector<LineEvent>& events, pb::Payload& payload) {
  std::map<long, std::uint64_t> changed;  // metric index -> time, in metric order
  std::uint8_t levels[4];
  std::copy(inputs_, inputs_ + 4, levels);
  std::uint64_t port_time[4]{};
  for (const LineEvent& event : events) {
    // A line the model lacks has -1 in the index arrays, and one from 32 up would fall outside the
    // counts.
    if (event.line >= 8 * info_.input_ports) continue;
    ++edges_[event.line];
    changed[edges_metric_[event.line]] = event.time_ms;
    if (event.coalesced) {
      ++coalesced_[event.line];
      changed[coalesced_metric_[event.line]] = event.time_ms;
    }
    // An event carries the levels of all ports, so a change shows even when the event names a line
    // of another port. Starting from 0x00, an event at time 10 with 0x01 and one at 20 with 0x03
    // leave port_time at 20, which the port and both lines then carry.
    for (unsigned p = 0; p < info_.input_ports; ++p) {
      if (levels[p] != event.ports[p]) port_time[p] = event.time_ms;
      levels[p] = event.ports[p];
    }
  }
  for (unsigned p = 0; p < info_.input_ports; ++p) {
    if (levels[p] == inputs_[p]) continue;
    changed[input_port_[p]] = port_time[p];
    for (unsigned line = p * 8; line < p * 8 + 8; ++line)
      if (bit(levels, line) != bit(inputs_, line)) changed[input_line_[line]] = port_time[p];
  }
  // Has to stand after the comparison, which needs the old bytes, and before data(), which reads
  // the new ones from inputs_.
  std::copy(levels, levels + 4, inputs_);
  for (const auto& [index, time] : changed) data(static_cast<std::size_t>(index), payload, time);
  return !changed.empty();
}

// When an alias is present it decides, and a name sent along must agree with it. On an error write
// may be half filled; decode_command() then discards it.
std::string Device::check(const pb::Payload_Metric& metric, OutputWrite& write) const {
  long index = -1;
  if (metric.has_alias()) {
    // The lower bound is tested first because the unsigned subtraction would wrap for an alias
    // below the base. With base 512, alias 515 is index 3.
    if (metric.alias() >= alias_base_ && metric.alias() - alias_base_ < metrics_.size())
      index = static_cast<long>(metric.alias() - alias_base_);
    if (index < 0) return "alias " + std::to_string(metric.alias()) + ": no such metric";
    if (metric.has_name() && metric.name() != metrics_[index].name)
      return "alias " + std::to_string(metric.alias()) + " is not " + printable(metric.name());
  } else if (metric.has_name()) {
    index = find(metric.name());
    if (index < 0) return printable(metric.name()) + ": no such metric";
  } else {
    return "a metric without a name or an alias";
  }
  const Metric& target = metrics_[index];
  if (target.kind != Metric::output_port && target.kind != Metric::output_line)
    return target.name + ": not writable";
  if (metric.has_datatype() && metric.datatype() != static_cast<std::uint32_t>(target.type))
    return target.name + ": datatype " + std::to_string(metric.datatype()) + ", expected " +
           std::to_string(static_cast<int>(target.type));
  if (metric.is_null()) return target.name + ": a null value";
  write.metric = static_cast<std::size_t>(index);
  if (target.kind == Metric::output_line) {
    if (metric.value_case() != pb::Payload_Metric::kBooleanValue) return target.name + ": needs a Boolean value";
    write.value = metric.boolean_value() ? 1 : 0;
    return {};
  }
  if (metric.value_case() != pb::Payload_Metric::kIntValue) return target.name + ": needs a UInt8 value";
  // Refused and not cut, since the cast below would turn 256 into 0.
  if (metric.int_value() > 0xFF) return target.name + ": " + std::to_string(metric.int_value()) + " is not a UInt8";
  write.value = static_cast<std::uint8_t>(metric.int_value());
  return {};
}

// All or nothing: the writes gather in checked and are handed over only when every metric has
// passed, in the command's order and with repeats kept. After an error writes is empty.
std::string Device::decode_command(const pb::Payload& command, std::vector<OutputWrite>& writes) const {
  writes.clear();
  if (command.metrics_size() == 0) return "names no metric";
  std::vector<OutputWrite> checked;
  for (const pb::Payload_Metric& metric : command.metrics()) {
    OutputWrite write{};
    const std::string why = check(metric, write);
    if (!why.empty()) return why;
    checked.push_back(write);
  }
  writes = std::move(checked);
  return {};
}

void Device::apply_outputs(const std::uint8_t outputs[4], const std::vector<OutputWrite>& writes, pb::Payload& payload,
                           std::uint64_t now) {
  std::map<long, std::uint64_t> changed;
  for (const OutputWrite& write : writes) changed[static_cast<long>(write.metric)] = now;
  for (unsigned p = 0; p < info_.output_ports; ++p) {
    if (outputs[p] == outputs_[p]) continue;
    changed[output_port_[p]] = now;
    for (unsigned line = p * 8; line < p * 8 + 8; ++line)
      if (bit(outputs, line) != bit(outputs_, line)) changed[output_line_[line]] = now;
  }
  std::copy(outputs, outputs + 4, outputs_);
  for (const auto& [index, time] : changed) data(static_cast<std::size_t>(index), payload, time);
}

}  // namespace spark
