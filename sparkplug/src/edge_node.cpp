/*
 * Runs the edge node's Sparkplug session: it opens modules through Plant, keeps a slot per serial,
 * and publishes births, data and deaths through Transport. scan() opens what is wanted, events()
 * turns line events into DDATA, and message() routes STATE, NCMD and DCMD to their handlers. Three
 * flags build on each other: connected_ for the broker link, born_ once NBIRTH went out, and a
 * slot's born once its DBIRTH did. A module opened before NBIRTH is announced later by births().
 * next_scan() tells the caller when scan() is due again.
 */
#include "edge_node.h"

#include <algorithm>
#include <cctype>

namespace spark {
namespace {

constexpr std::size_t MAX_COMMAND = 64 * 1024;  // bytes of an NCMD or DCMD payload we decode
constexpr char REBIRTH[] = "Node Control/Rebirth";

// Leaves value and alias unset; the callers set them through the metric's index, which follows the
// order of these calls.
void add_metric(pb::Payload& payload, const std::string& name, pb::DataType type, std::uint64_t now) {
  pb::Payload_Metric& metric = *payload.add_metrics();
  metric.set_name(name);
  metric.set_timestamp(now);
  metric.set_datatype(type);
}

// A flat JSON object's members, as far as STATE needs them.
class Json {
 public:
  // Keeps a reference, so the text must outlive the parser.
  explicit Json(const std::string& text) : text_(text) {}
  // A nested object or array fails, because scalar() takes no character at { or [. A trailing
  // comma fails as well, since a key must follow, and end() refuses text behind the closing brace.
  // member runs as each pair is read, so it may have been called before a later error turns the
  // result false.
  bool object(const std::function<bool(const std::string&, const std::string&)>& member) {
    if (!take('{')) return false;
    if (take('}')) return end();
    do {
      std::string key, value;
      if (!string(key) || !take(':') || !scalar(value) || !member(key, value)) return false;
    } while (take(','));
    return take('}') && end();
  }

 private:
  void space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool take(char c) {
    space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool end() {
    space();
    return at_ == text_.size();
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      // Steps from the backslash to the character behind it, which is then taken as it stands: \"
      // does not end the string, and \n gives a plain n.
      if (text_[at_] == '\\' && ++at_ >= text_.size()) return false;
      out += text_[at_++];
    }
    // Steps over the closing quote. If the text ended without one, at_ equals the size and the
    // string is refused.
    return at_++ < text_.size();
  }
  bool scalar(std::string& out) {
    space();
    // A string value keeps its opening quote as a mark, so that the string "true" does not pass
    // for the bare word true.
    if (at_ < text_.size() && text_[at_] == '"') return string(out) && (out.insert(0, "\""), true);
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                  text_[at_] == '.' || text_[at_] == '+'))
      out += text_[at_++];
    return !out.empty();
  }
  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

// Sparkplug pairs an NDEATH with its NBIRTH by bdSeq, so the number must be the one births()
// publishes for the same session. An NDEATH carries no seq.
std::string node_death(std::uint64_t bdseq, std::uint64_t now) {
  pb::Payload payload;
  payload.set_timestamp(now);
  add_metric(payload, "bdSeq", pb::UInt64, now);
  payload.mutable_metrics(0)->set_long_value(bdseq);
  return payload.SerializeAsString();
}

// online is required, a missing timestamp counts as 0, and unknown members are passed over. If a
// member is repeated, the last one holds. The outputs are written only on success.
bool parse_state(const std::string& payload, bool& online, std::uint64_t& timestamp) {
  std::optional<bool> said;
  std::uint64_t time = 0;
  const bool parsed = Json(payload).object([&](const std::string& key, const std::string& value) {
    if (key == "online") {
      if (value != "true" && value != "false") return false;
      said = value == "true";
    } else if (key == "timestamp") {
      // A number of 19 digits stays below 2^64, about 1.8 * 10^19, so std::stoull() cannot
      // overflow and throw.
      if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit) || value.size() > 19) return false;
      time = std::stoull(value);
    }
    return true;
  });
  if (!parsed || !said) return false;
  online = *said;
  timestamp = time;
  return true;
}

EdgeNode::EdgeNode(const Config& config, Plant& plant, Transport& transport, Log log, Clock clock)
    : config_(config), plant_(plant), transport_(transport), log_(std::move(log)), clock_(std::move(clock)),
      topics_(config.group, config.node) {}

EdgeNode::~EdgeNode() = default;

std::string EdgeNode::attempt() { return node_death(session_.attempt(), clock_()); }

// The command topics are subscribed to before the births go out, so that a command sent in answer
// to a birth is not missed. With a primary host configured, the births wait for host_state().
void EdgeNode::connected() {
  connected_ = true;
  born_ = false;
  if (!config_.primary_host.empty()) transport_.subscribe(Topics::state(config_.primary_host), 1);
  transport_.subscribe(topics_.node_commands(), 1);
  transport_.subscribe(topics_.device_commands(), 1);
  if (config_.primary_host.empty())
    births();
  else
    log_("waiting for the primary host " + config_.primary_host + " to be online");
}

// Modules stay open and events() goes on counting while the link is down; births() announces them
// again in the next session.
void EdgeNode::disconnected() {
  connected_ = false;
  born_ = false;
  for (auto& [serial, slot] : slots_) slot.born = false;
}

// After a clean MQTT disconnect the broker discards the will, so the NDEATH is published here.
// disconnected() comes before the loop on purpose: it clears each slot's born, and close() then
// sends no DDEATH for devices the NDEATH already covers.
void EdgeNode::stop() {
  if (connected_) {
    transport_.publish(topics_.node(MessageType::ndeath), node_death(session_.bdseq(), clock_()), 1, false);
  }
  disconnected();
  for (auto& [serial, slot] : slots_) close(serial, slot, "stopping");
}

bool EdgeNode::send(const std::string& topic, pb::Payload& payload, bool seq) {
  if (!payload.has_timestamp()) payload.set_timestamp(clock_());
  // births() passes false because it has already set the seq from session_.birth(); a second
  // number here would leave a gap right after the NBIRTH.
  if (seq) payload.set_seq(session_.next());
  return transport_.publish(topic, payload.SerializeAsString(), 0, false);
}

// Serves the first birth and a rebirth alike; each open module gets a fresh DBIRTH after the
// NBIRTH.
void EdgeNode::births() {
  if (!connected_) return;
  const std::uint64_t now = clock_();
  pb::Payload payload;
  payload.set_timestamp(now);
  payload.set_seq(session_.birth());
  add_metric(payload, "bdSeq", pb::UInt64, now);
  payload.mutable_metrics(0)->set_long_value(session_.bdseq());
  add_metric(payload, REBIRTH, pb::Boolean, now);
  payload.mutable_metrics(1)->set_alias(REBIRTH_ALIAS);
  payload.mutable_metrics(1)->set_boolean_value(false);
  if (!send(topics_.node(MessageType::nbirth), payload, false)) return;
  // Has to be set before the loop, as device_birth() returns at once without it.
  born_ = true;
  log_("NBIRTH (bdSeq " + std::to_string(session_.bdseq()) + ")");
  for (auto& [serial, slot] : slots_)
    if (slot.module) device_birth(serial, slot);
}

// Reads the ports anew so that the DBIRTH carries current levels. A failed read closes the module,
// so slot.module may be null after the call.
void EdgeNode::device_birth(const std::string& serial, Slot& slot) {
  if (!born_ || !slot.module) return;
  std::uint8_t inputs[4]{}, outputs[4]{};
  const ModuleInfo& info = slot.module->info();
  // A direction the model lacks is not read, and its bytes stay 0.
  Status status = info.input_ports ? slot.module->read_inputs(inputs) : 0;
  if (status == 0 && info.output_ports) status = slot.module->read_outputs(outputs);
  if (status != 0) {
    log_(serial + ": cannot read its ports (" + plant_.describe(status) + ")");
    close(serial, slot, "its ports cannot be read");
    return;
  }
  slot.device->set_ports(inputs, outputs);
  pb::Payload payload;
  slot.device->birth(payload, clock_());
  if (send(topics_.device(MessageType::dbirth, serial), payload)) {
    slot.born = true;
    log_(serial + ": DBIRTH");
  }
}

// slot.born is cleared even when no DDEATH can go out, and a device that was not born gets none.
void EdgeNode::device_death(const std::string& serial, Slot& slot) {
  if (!slot.born) return;
  slot.born = false;
  pb::Payload payload;
  if (born_ && send(topics_.device(MessageType::ddeath, serial), payload)) log_(serial + ": DDEATH");
}

std::size_t EdgeNode::open_modules() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& entry) { return entry.second.module != nullptr; }));
}

// Without a configured list a module needs a device number; with one, the list decides.
bool EdgeNode::wanted(const Listed& listed) const {
  if (listed.serial.empty()) return false;
  if (config_.modules.empty()) return listed.numbered;
  return std::find(config_.modules.begin(), config_.modules.end(), listed.serial) != config_.modules.end();
}

EdgeNode::Slot& EdgeNode::slot(const std::string& serial) {
  const auto found = slots_.find(serial);
  if (found != slots_.end()) return found->second;
  // The first slot gets 256, the second 512. This relies on slots staying in the map: if the first
  // of two were erased, the next new serial would get 256 * 2 = 512 again and share its aliases
  // with the other.
  const std::uint64_t base = 256 * (slots_.size() + 1);
  return slots_.emplace(serial, Slot{base, nullptr, nullptr}).first->second;
}

void EdgeNode::open(const std::string& serial, Slot& slot) {
  std::unique_ptr<Module> module;
  const Status status = plant_.open(serial, module);
  if (status != 0) {
    // Logged only when the status differs from the last failure, so that retries do not repeat the
    // same line.
    if (status != slot.last_failure) log_(serial + ": not published: " + plant_.describe(status));
    slot.last_failure = status;
    return;
  }
  slot.last_failure = 0;
  slot.retry = RETRY_FIRST;
  const ModuleInfo& info = module->info();
  // A module that comes back unchanged keeps its Device and with it the Edges and Coalesced
  // counts. If one of these fields differs, the metric table or the property values no longer fit,
  // so a new Device is built and its counts start from 0.
  const bool same = slot.device && slot.device->info().model == info.model &&
                    slot.device->info().firmware == info.firmware &&
                    slot.device->info().input_ports == info.input_ports &&
                    slot.device->info().output_ports == info.output_ports;
  if (!same) slot.device = std::make_unique<Device>(info, slot.alias_base);
  slot.module = std::move(module);
  log_(serial + ": opened (" + info.model + ", firmware " + info.firmware + ")");
  device_birth(serial, slot);
}

// Does nothing on a closed slot, so callers need not test first. The slot and its Device stay for
// the next open().
void EdgeNode::close(const std::string& serial, Slot& slot, const char* why) {
  if (!slot.module) return;
  device_death(serial, slot);
  slot.module.reset();
  log_(serial + ": closed: " + why);
}

void EdgeNode::scan() {
  const auto now = std::chrono::steady_clock::now();
  // Each scan works out the next due time from nothing, and sooner() keeps the earliest. If no
  // entry asks for one, next_scan() returns no time.
  scan_due_.reset();
  std::vector<Listed> listed;
  const Status status = plant_.list(listed);
  if (status != 0) {
    log_("cannot list the modules: " + plant_.describe(status));
    scan_due_ = now + RETRY_INTERVAL;
    return;
  }
  const auto sooner = [&](std::chrono::steady_clock::time_point due) {
    if (!scan_due_ || due < *scan_due_) scan_due_ = due;
  };
  for (const Listed& entry : listed) {
    // insert().second is true only for a serial not yet in the set, which limits the log line to
    // one per serial.
    if (!entry.numbered && !entry.serial.empty() && unnumbered_.insert(entry.serial).second)
      log_(entry.serial + ": no device number (zeldaq configure gives one): not published");
    if (!wanted(entry)) continue;
    Slot& s = slot(entry.serial);
    // pending is set by changes() while a removal or driver change waits for the handle. Opening
    // the module again before PENDING_BOUND has passed would hold that change up once more.
    if (s.pending && now - *s.pending >= PENDING_BOUND) s.pending.reset();
    if (s.module) continue;
    if (s.pending) {
      sooner(*s.pending + PENDING_BOUND);
    } else if (entry.state != "running") {
      sooner(now + RETRY_INTERVAL);
    } else if (open(entry.serial, s); !s.module) {
      // s.module is tested because device_birth() may have closed again what open() had opened.
      // The present delay is used before it is doubled for the next time, with RETRY_INTERVAL as
      // the ceiling.
      sooner(now + s.retry);
      s.retry = std::min<std::chrono::milliseconds>(2 * s.retry, RETRY_INTERVAL);
    }
  }
  // A configured serial that is not listed had no turn in the loop above, so its retry is
  // scheduled here.
  for (const std::string& serial : config_.modules)
    if (std::none_of(listed.begin(), listed.end(), [&](const Listed& l) { return l.serial == serial; }))
      sooner(now + RETRY_INTERVAL);
}

// Changes delivered along with a failure are still handled, and scan() runs in either case. It
// also picks up new serials, which the loop skips because they have no slot.
void EdgeNode::changes() {
  std::vector<Change> taken;
  const Status status = plant_.take_changes(taken);
  if (status != 0) log_("cannot read the device changes: " + plant_.describe(status));
  for (const Change& change : taken) {
    const auto found = slots_.find(change.serial);
    if (found == slots_.end()) continue;
    Slot& s = found->second;
    if (change.kind == Change::pending) {
      if (s.module) log_(change.serial + ": a removal, disable or driver change waits for our handle");
      // Gives up the handle so that the waiting change can proceed; the time noted next keeps the
      // scan() below from opening the module again at once.
      close(change.serial, s, "its removal, disable or driver change is pending");
      s.pending = std::chrono::steady_clock::now();
      continue;
    }
    s.pending.reset();
    if (change.kind == Change::removed || (change.kind == Change::changed && change.state != "running"))
      close(change.serial, s, change.kind == Change::removed ? "removed" : change.state.c_str());
  }
  scan();
}

void EdgeNode::events(const std::string& serial) {
  const auto found = slots_.find(serial);
  if (found == slots_.end() || !found->second.module) return;
  Slot& s = found->second;
  std::vector<LineEvent> taken;
  const Status status = s.module->take_events(taken);
  // Events delivered along with a failure are counted and published first, before close() sends
  // the DDEATH.
  if (!taken.empty()) {
    pb::Payload payload;
    // apply_events() must stay to the left of &&, so that counts and levels are updated even while
    // the device is not born.
    if (s.device->apply_events(taken, payload) && s.born) send(topics_.device(MessageType::ddata, serial), payload);
  }
  if (status != 0) {
    log_(serial + ": " + plant_.describe(status));
    close(serial, s, "it left");
    // Served again, it comes back with the next change, or with this scan.
    scan_due_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
}

// Lists the modules open at this moment, so the result is out of date once scan(), changes(),
// events() or a birth opens or closes one.
std::vector<std::pair<int, std::string>> EdgeNode::event_fds() const {
  std::vector<std::pair<int, std::string>> fds;
  for (const auto& [serial, s] : slots_)
    if (s.module && s.module->event_fd() >= 0) fds.emplace_back(s.module->event_fd(), serial);
  return fds;
}

std::optional<std::chrono::steady_clock::time_point> EdgeNode::next_scan() const { return scan_due_; }

void EdgeNode::message(const std::string& topic, const std::string& payload) {
  const auto parsed = topics_.parse(topic, config_.primary_host);
  if (!parsed) return;
  if (parsed->type == MessageType::state) return host_state(payload);
  const std::string what = parsed->type == MessageType::ncmd ? "NCMD" : "DCMD for " + parsed->device;
  pb::Payload command;
  // The size is tested first, so that an oversized payload is not parsed at all.
  if (payload.size() > MAX_COMMAND || !command.ParseFromString(payload)) {
    log_("refused " + what + ": not a Sparkplug B payload");
    return;
  }
  if (parsed->type == MessageType::ncmd)
    node_command(command);
  else
    device_command(parsed->device, command);
}

// Every metric is checked before anything is done, so one bad metric refuses the whole command.
// The alias counts only when no name is given. A Rebirth of false is accepted and does nothing.
void EdgeNode::node_command(const pb::Payload& payload) {
  bool rebirth = false;
  for (const pb::Payload_Metric& metric : payload.metrics()) {
    const bool by_name = metric.has_name() && metric.name() == REBIRTH;
    const bool by_alias = !metric.has_name() && metric.has_alias() && metric.alias() == REBIRTH_ALIAS;
    if (!by_name && !by_alias) {
      log_("refused NCMD: " + printable(metric.name()) + ": no such metric");
      return;
    }
    if (metric.value_case() != pb::Payload_Metric::kBooleanValue ||
        (metric.has_datatype() && metric.datatype() != pb::Boolean)) {
      log_(std::string("refused NCMD: ") + REBIRTH + ": needs a Boolean value");
      return;
    }
    rebirth |= metric.boolean_value();
  }
  // Without the born_ test a Rebirth could start the session while the node still waits for its
  // primary host.
  if (!rebirth || !born_) return;
  log_("Rebirth asked");
  births();
}

void EdgeNode::device_command(const std::string& serial, const pb::Payload& payload) {
  const auto found = slots_.find(serial);
  // A born slot has an open module: device_birth() sets the flag only with one, and close() clears
  // it through device_death(). The code below uses s.module on that ground.
  if (found == slots_.end() || !found->second.born) {
    log_("refused DCMD for " + printable(serial) + ": no such device is published");
    return;
  }
  Slot& s = found->second;
  std::vector<OutputWrite> writes;
  const std::string why = s.device->decode_command(payload, writes);
  if (!why.empty()) {
    log_("refused DCMD for " + serial + ": " + why);
    return;
  }
  // Writes run in the command's order, and a failed one is logged while the rest still go out.
  // What is published comes from the read-back below and not from the values asked for, so a
  // failed write shows the level the output really has.
  for (const OutputWrite& write : writes) {
    const Metric& metric = s.device->metrics()[write.metric];
    const Status status = metric.kind == Metric::output_port ? s.module->write_output_port(metric.port, write.value)
                                                              : s.module->write_output_line(metric.port, write.value);
    if (status != 0) log_(serial + ": " + metric.name + " not written: " + plant_.describe(status));
  }
  std::uint8_t outputs[4]{};
  const Status status = s.module->read_outputs(outputs);
  if (status != 0) {
    log_(serial + ": cannot read its outputs back (" + plant_.describe(status) + ")");
    return;
  }
  pb::Payload data;
  s.device->apply_outputs(outputs, writes, data, clock_());
  send(topics_.device(MessageType::ddata, serial), data);
}

void EdgeNode::host_state(const std::string& payload) {
  bool online = false;
  std::uint64_t timestamp = 0;
  if (!parse_state(payload, online, timestamp)) {
    log_("ignored the STATE of " + config_.primary_host + ": not {\"online\":BOOL,\"timestamp\":MS}");
    return;
  }
  // An equal timestamp passes: after 500 has been acted on, 499 is ignored and 500 is handled.
  // disconnected() does not reset the mark, so it holds across sessions.
  if (timestamp < host_timestamp_) return;  // an older message than the one acted on
  host_timestamp_ = timestamp;
  if (online && !born_) {
    log_("the primary host " + config_.primary_host + " is online");
    births();
  } else if (!online && born_) {
    log_("the primary host " + config_.primary_host + " is offline: ending the session");
    // The NDEATH has to be published before drop() ends the link. disconnected() clears the flags
    // in between, and the modules stay open for the next birth.
    transport_.publish(topics_.node(MessageType::ndeath), node_death(session_.bdseq(), clock_()), 1, false);
    disconnected();
    transport_.drop();
  }
}

}  // namespace spark
