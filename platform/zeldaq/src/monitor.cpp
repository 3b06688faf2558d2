// zeldaq monitor: line events as they come, until Ctrl-C or a count.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "common/events.h"
#include "framework.h"
#include "win32/sync.h"

namespace {

// The lines' trigger settings, one byte per line.
constexpr DWORD TRIGGER_BYTES = 32;
// How long a wait lasts before the stop request is looked at again.
constexpr DWORD STOP_POLL_MS = 100;

enum class Edge { Rising, Falling, Both };

// The trigger setting the module reports an edge for.
BYTE trigger_of(Edge edge) {
  switch (edge) {
    case Edge::Rising: return 1;
    case Edge::Falling: return 2;
    case Edge::Both: break;
  }
  return 3;
}

struct Options {
  std::uint32_t number = 0;
  std::vector<unsigned> lines;  // 0 to 31, each once
  Edge edge = Edge::Both;
  std::uint32_t count = 0;  // 0: no limit
};

struct Watched {
  unsigned line;
  DWORD id;
  HANDLE event = nullptr;
  const BYTE* captured = nullptr;  // the driver's record of the ports at the event
  unsigned level = 0;              // the line's last known level
};

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

std::string line_text(unsigned line) { return cli::port_text({false, line / 8, line % 8}); }

void add_line(Options& options, unsigned line) {
  for (unsigned l : options.lines)
    if (l == line) return;
  options.lines.push_back(line);
}

// False with the reason when the arguments are wrong.
bool parse_lines_and_options(const std::vector<std::string>& args, Options& options, std::string& why) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--edge" || a == "--count") && i + 1 == args.size()) {
      why = a + " needs a value";
      return false;
    }
    if (a == "--edge") {
      const std::string& e = args[++i];
      if (e != "rising" && e != "falling" && e != "both") {
        why = "--edge is rising, falling or both: " + e;
        return false;
      }
      options.edge = e == "rising" ? Edge::Rising : e == "falling" ? Edge::Falling : Edge::Both;
    } else if (a == "--count") {
      if (!cli::parse_number(args[++i], 1000000, options.count) || options.count == 0) {
        why = "--count is 1 to 1000000: " + args[i];
        return false;
      }
    } else if (const auto name = cli::parse_port(a); name && !name->output) {
      for (unsigned b = name->bit.value_or(0); b <= name->bit.value_or(7); ++b) add_line(options, 8 * name->port + b);
    } else {
      why = "expected a line inP.B or a port inP (its eight lines): " + a;
      return false;
    }
  }
  if (options.lines.empty()) why = "no line to monitor";
  return !options.lines.empty();
}

std::string failure(const char* what, unsigned line, DWORD code) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %s: the device answered 0x%08X", what, line_text(line).c_str(), code);
  return text;
}

class Monitor {
 public:
  Monitor(const FrameworkDevice& opened, const Options& options, bool json)
      : opened_(opened), options_(options), json_(json), inputs_(std::min<unsigned>(opened.block().input_ports, 4)) {}
  ~Monitor() { stop(); }

  bool start(std::string& why);
  // Until a stop request or the count; false with the reason when waiting fails.
  bool run(std::string& why);
  unsigned events() const { return events_; }
  unsigned coalesced() const { return coalesced_; }

 private:
  void stop();
  void report(Watched& w);
  void print(const Watched& w, const BYTE* ports, bool coalesced) const;

  const FrameworkDevice& opened_;
  const Options& options_;
  const bool json_;
  const unsigned inputs_;
  std::vector<Watched> watched_;
  BYTE saved_triggers_[TRIGGER_BYTES] = {};
  bool triggers_changed_ = false;
  unsigned events_ = 0;
  unsigned coalesced_ = 0;
};

bool Monitor::start(std::string& why) {
  DioModuleInterface& dio = opened_.dio();
  const unsigned lines = 8u * std::min<unsigned>(opened_.block().interrupt_ports, 4);
  for (unsigned line : options_.lines)
    if (line >= lines) {
      why = "device " + std::to_string(options_.number) + " has no interrupt line " + line_text(line);
      return false;
    }
  DWORD count = TRIGGER_BYTES;
  if (DWORD code = dio.Property(ZDAQ_PROP_TRIGGERS, &count, saved_triggers_, ZDAQ_PROPERTY_READ); code != 0) {
    why = failure("reading the trigger of", options_.lines[0], code);
    return false;
  }
  BYTE triggers[TRIGGER_BYTES];
  std::memcpy(triggers, saved_triggers_, sizeof triggers);
  for (unsigned line : options_.lines) triggers[line] = trigger_of(options_.edge);
  count = TRIGGER_BYTES;
  if (DWORD code = dio.Property(ZDAQ_PROP_TRIGGERS, &count, triggers, 0); code != 0) {
    why = failure("setting the trigger of", options_.lines[0], code);
    return false;
  }
  triggers_changed_ = true;
  for (unsigned line : options_.lines) {
    Watched w{line, EVENT_ID_FIRST_LINE + line};
    BYTE* captured = nullptr;
    if (DWORD code = dio.EventHandle(w.id, &w.event); code != 0) {
      why = failure("no event handle for", line, code);
      return false;
    }
    if (DWORD code = dio.StartEvent(w.id, 0, inputs_, &captured); code != 0) {
      why = failure("cannot start the event of", line, code);
      return false;
    }
    w.captured = captured;
    watched_.push_back(w);
  }
  BYTE levels[16] = {};
  if (DWORD code = dio.ReadInputPorts(0, inputs_, levels); code != 0) {
    why = failure("cannot read the port of", options_.lines[0], code);
    return false;
  }
  for (Watched& w : watched_) w.level = (levels[w.line / 8] >> (w.line % 8)) & 1;
  return true;
}

bool Monitor::run(std::string& why) {
  std::vector<HANDLE> handles;
  for (const Watched& w : watched_) handles.push_back(w.event);
  while (!stop_requested && (options_.count == 0 || events_ < options_.count)) {
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, STOP_POLL_MS);
    if (woke == WAIT_TIMEOUT) continue;
    if (woke >= WAIT_OBJECT_0 + handles.size()) {
      why = "waiting for the events failed";
      return false;
    }
    report(watched_[woke - WAIT_OBJECT_0]);
  }
  return true;
}

// The record is read before the latch is cleared and again after: an event
// that came while the latch was still set signals nobody and only rewrites
// the record. With both edges watched, each event flips the line, so an event
// that finds the line at its old level has swallowed another.
void Monitor::report(Watched& w) {
  BYTE before[4] = {}, after[4] = {};
  std::memcpy(before, w.captured, inputs_);
  opened_.dio().ClearEventStatus(w.id);
  std::memcpy(after, w.captured, inputs_);
  const unsigned level = (before[w.line / 8] >> (w.line % 8)) & 1;
  const bool coalesced =
      std::memcmp(before, after, inputs_) != 0 || (options_.edge == Edge::Both && level == w.level);
  w.level = (after[w.line / 8] >> (w.line % 8)) & 1;
  ++events_;
  coalesced_ += coalesced ? 1 : 0;
  print(w, after, coalesced);
}

void Monitor::print(const Watched& w, const BYTE* ports, bool coalesced) const {
  const char* edge = w.level ? "rising" : "falling";
  std::string out;
  if (json_) {
    out = "{\"time\":" + cli::json_string(cli::timestamp()) + ",\"device\":" + std::to_string(options_.number) +
          ",\"line\":" + cli::json_string(line_text(w.line)) + ",\"event\":" + std::to_string(w.id) +
          ",\"edge\":" + cli::json_string(edge) + ",\"ports\":{";
    for (unsigned p = 0; p < inputs_; ++p)
      out += (p ? ",\"in" : "\"in") + std::to_string(p) + "\":" + std::to_string(ports[p]);
    out += std::string("},\"coalesced\":") + (coalesced ? "true" : "false") + "}";
  } else {
    out = cli::timestamp() + "  " + line_text(w.line) + "  " + edge + (w.level ? " " : "");
    for (unsigned p = 0; p < inputs_; ++p) out += "  in" + std::to_string(p) + "=" + cli::hex_byte(ports[p]);
    if (coalesced) out += "  (coalesced: it changed again while its latch was still set)";
  }
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

void Monitor::stop() {
  for (const Watched& w : watched_) opened_.dio().StopEvent(w.id);
  watched_.clear();
  if (!triggers_changed_) return;
  DWORD count = TRIGGER_BYTES;
  opened_.dio().Property(ZDAQ_PROP_TRIGGERS, &count, saved_triggers_, 0);
  triggers_changed_ = false;
}

void catch_stop_signals() {
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int run_monitor(const cli::Invocation& inv) {
  Options options;
  if (int rc = inv.device_number(options.number); rc != cli::EXIT_OK) return rc;
  std::string why;
  if (!parse_lines_and_options(inv.args, options, why)) return inv.usage_error(why);
  const auto opened = FrameworkDevice::open(options.number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  catch_stop_signals();
  Monitor monitor(*opened, options, inv.json);
  if (!monitor.start(why)) return inv.fail(why);
  std::string lines;
  for (unsigned line : options.lines) lines += " " + line_text(line);
  std::fprintf(stderr, "zeldaq: monitoring device %u:%s; Ctrl-C stops\n", options.number, lines.c_str());
  const bool ran = monitor.run(why);
  // A coalesced event stands for one change or more that were not seen on
  // their own; how many, the latch does not keep.
  std::fprintf(stderr, "zeldaq: monitor: %u events, %u with coalesced changes; changes not seen on their own: at least %u\n",
               monitor.events(), monitor.coalesced(), monitor.coalesced());
  return ran ? cli::EXIT_OK : inv.fail(why);
}
