// zeldaq monitor: line events as they come, until Ctrl-C, a count or an idle
// time, over the framework library's watches.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "commands.h"
#include "common/events.h"
#include "configuration.h"
#include "device.h"
#include "win32/machine.h"

namespace {

// How long a wait lasts before the stop request is looked at again.
constexpr int STOP_POLL_MS = 100;
// Events taken per wake-up; more wait for the next.
constexpr std::size_t BATCH = 64;

// Filled by run_monitor and the parsers, then only read; Monitor refers to it rather than copying
// it.
struct Options {
  std::uint32_t number = 0;
  // In the order first named; error messages about the whole watch name the first one.
  std::vector<unsigned> lines;  // 0 to 31, each once
  int edge = ZELDAQ_EDGE_BOTH;
  // The parser refuses an explicit 0, so 0 arises only when the option is absent; idle_ms works
  // alike.
  std::uint32_t count = 0;         // 0: no limit
  std::uint32_t idle_ms = 0;       // 0: no limit
  // An optional, because an empty format is valid and differs from none: it prints a blank line
  // per event.
  std::optional<std::string> format;
  bool follow = false;
  bool quiet = false;
};

// The type a signal handler may write portably. It is not cleared again, so a stop request holds
// for the rest of the run.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

std::string line_text(unsigned line) { return cli::port_text({false, line / 8, line % 8}); }

// A repeated line is ignored, so "in0.3 in0" gives 3, 0, 1, 2, 4, 5, 6, 7.
void add_line(Options& options, unsigned line) {
  for (unsigned l : options.lines)
    if (l == line) return;
  options.lines.push_back(line);
}

// The fields of --format: what each %-letter stands for in an event's line.
constexpr char FORMAT_FIELDS[] = "oleEcSULpC%";

// Establishes what formatted() relies on: each % is followed by a known letter. A letter added to
// FORMAT_FIELDS needs a case there too, or it prints as a plain %.
bool valid_format(const std::string& format, std::string& why) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 == format.size() || std::string_view(FORMAT_FIELDS).find(format[i + 1]) == std::string_view::npos) {
      why = "--format knows %o %l %e %E %c %S %U %L %p %C and %%: " + format;
      return false;
    }
    // Steps over the letter, so that the second % of %% does not start a field of its own.
    ++i;
  }
  return true;
}

// A value option's text, or false with the reason when it is missing.
bool option_value(const std::vector<std::string>& args, std::size_t& i, std::string& value, std::string& why) {
  if (i + 1 == args.size()) {
    why = args[i] + " needs a value";
    return false;
  }
  // Moves the caller's index onto the value, so the argument loop goes on behind it. The value is
  // taken whatever it looks like, even when it begins with two dashes.
  value = args[++i];
  return true;
}

// Expects one of the option names its caller has checked: whatever is not matched earlier is
// handled as --format. It also expects why to be empty on entry, since a non-empty why is what
// marks failure at the end.
bool parse_option(const std::vector<std::string>& args, std::size_t& i, Options& options, std::string& why) {
  const std::string a = args[i];
  std::string v;
  // Flags return before option_value, which would otherwise swallow the argument after them.
  if (a == "--follow") return options.follow = true;
  if (a == "--quiet") return options.quiet = true;
  if (!option_value(args, i, v, why)) return false;
  if (a == "--edge") {
    if (v != "rising" && v != "falling" && v != "both") why = "--edge is rising, falling or both: " + v;
    options.edge = v == "rising" ? ZELDAQ_EDGE_RISING : v == "falling" ? ZELDAQ_EDGE_FALLING : ZELDAQ_EDGE_BOTH;
  } else if (a == "--count") {
    if (!cli::parse_number(v, 1000000, options.count) || options.count == 0) why = "--count is 1 to 1000000: " + v;
  } else if (a == "--idle-timeout") {
    if (!cli::parse_number(v, 86400000, options.idle_ms) || options.idle_ms == 0)
      why = "--idle-timeout is 1 to 86400000 milliseconds: " + v;
  } else if (valid_format(v, why)) {
    options.format = v;
  }
  return why.empty();
}

// False with the reason when the arguments are wrong.
bool parse_lines_and_options(const std::vector<std::string>& args, bool json, Options& options, std::string& why) {
  // Starts at 1 because args[0] is the device number.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--edge" || a == "--count" || a == "--idle-timeout" || a == "--format" || a == "--follow" || a == "--quiet") {
      if (!parse_option(args, i, options, why)) return false;
    } else if (const auto name = cli::parse_port(a); name && !name->output) {
      for (unsigned b = name->bit.value_or(0); b <= name->bit.value_or(7); ++b) add_line(options, 8 * name->port + b);
    } else {
      why = "expected a line inP.B or a port inP (its eight lines): " + a;
      return false;
    }
  }
  if (options.format && json) why = "--format and --json are two ways of printing: choose one";
  if (why.empty() && options.lines.empty()) why = "no line to monitor";
  return why.empty();
}

std::string failure(const char* what, unsigned line, zeldaq_status code) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %s: the device answered 0x%08X", what, line_text(line).c_str(), code);
  return text;
}

// Anything but rising reads as falling, so this suits an event's single edge and not the option's
// "both".
const char* edge_text(int edge) { return edge == ZELDAQ_EDGE_RISING ? "rising" : "falling"; }

// An event in the fields of --format.
std::string formatted(const std::string& format, std::uint32_t number, unsigned inputs, const zeldaq_event& ev) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Reads the letter without a bounds check; valid_format has already refused a trailing %.
    switch (format[++i]) {
      case 'o': out += std::to_string(ev.line); break;
      case 'l': out += line_text(ev.line); break;
      case 'e': out += ev.edge == ZELDAQ_EDGE_RISING ? "1" : "2"; break;
      case 'E': out += edge_text(ev.edge); break;
      case 'c': out += std::to_string(number); break;
      case 'S': {
        char text[32];
        std::snprintf(text, sizeof text, "%.9f", ev.time);
        out += text;
        break;
      }
      case 'U': out += cli::timestamp(ev.time); break;
      case 'L': out += cli::local_timestamp(ev.time); break;
      case 'p':
        for (unsigned p = 0; p < inputs; ++p) out += (p ? " in" : "in") + std::to_string(p) + "=" + cli::hex_byte(ev.ports[p]);
        break;
      case 'C': out += ev.coalesced ? "coalesced" : "-"; break;
      // With a checked format only %% gets here.
      default: out += '%'; break;
    }
  }
  return out;
}

// Holds the open device and its watch. start() acquires them, run() takes events from them and
// close() lets them go, after which start() may be called again; --follow depends on that cycle.
class Monitor {
 public:
  Monitor(const Options& options, bool json) : options_(options), json_(json) {}
  ~Monitor() { close(); }

  // The device opened and its lines watched; false with the reason.
  bool start(std::string& why);
  // Until a stop request, the count, the idle time or the module's leaving
  // (EXIT_OK, or EXIT_DEVICE with the reason); with --follow a module that
  // left is waited for and watched again.
  int run(const cli::Invocation& inv);
  unsigned events() const { return events_; }
  unsigned coalesced() const { return coalesced_; }

 private:
  void close();
  // The module is back and watched again, or a stop came; false with the reason.
  bool wait_for_return(std::string& why);
  void print(const zeldaq_event& ev) const;

  // A reference, so the options must outlive the monitor; run_monitor declares them first.
  const Options& options_;
  const bool json_;
  std::unique_ptr<Device> device_;
  // Owned, and deleted in close(). Null until start() succeeds and again after close(), so run()
  // needs a successful start() before it.
  Watch* watch_ = nullptr;
  unsigned inputs_ = 0;
  // Not reset by close() or start(), so --count covers the whole run, including the time after a
  // module's return.
  unsigned events_ = 0;
  unsigned coalesced_ = 0;
};

// A failure may leave the device open; the destructor or wait_for_return() closes it.
bool Monitor::start(std::string& why) {
  Failure failed;
  device_ = Device::open(options_.number, ZELDAQ_OPEN_CONTROL, failed);
  if (!device_) {
    why = failed.why;
    return false;
  }
  const SharedDeviceBlock& block = device_->framework().block();
  inputs_ = std::min<unsigned>(block.input_ports, 4);
  const unsigned lines = 8u * std::min<unsigned>(block.interrupt_ports, 4);
  for (unsigned line : options_.lines)
    if (line >= lines) {
      why = "device " + std::to_string(options_.number) + " has no interrupt line " + line_text(line);
      return false;
    }
  if (const zeldaq_status code = device_->watch_lines(options_.lines, options_.edge, watch_); code != ZELDAQ_OK) {
    why = failure("cannot start the event of", options_.lines[0], code);
    return false;
  }
  return true;
}

// The order matters: the watch is taken off its device while that device still exists, then
// deleted, and the device goes last. Both members end up null, which makes repeated calls
// harmless.
void Monitor::close() {
  if (watch_ != nullptr && watch_->device() != nullptr) watch_->device()->unwatch(*watch_);
  delete watch_;
  watch_ = nullptr;
  device_.reset();
}

int Monitor::run(const cli::Invocation& inv) {
  // The idle time is measured on the steady clock, so setting the system time cannot shorten or
  // stretch it.
  auto last = std::chrono::steady_clock::now();
  std::string why;
  while (!stop_requested && (options_.count == 0 || events_ < options_.count)) {
    zeldaq_event events[BATCH];
    std::size_t count = 0;
    // The short limit lets the loop look at the stop request and the idle time even when no event
    // comes.
    const zeldaq_status code = watch_->wait(STOP_POLL_MS, events, BATCH, count);
    if (code == ZELDAQ_E_DISCONNECTED || code == ZELDAQ_E_NOT_RUNNING) {
      const std::string gone = "device " + std::to_string(options_.number) +
                               " left: its module was unplugged, disabled or its driver stopped";
      if (!options_.follow) return inv.fail(gone);
      std::fprintf(stderr, "zeldaq: monitor: %s; waiting for it to come back\n", gone.c_str());
      // A stop during the wait is a normal end, even if the wait reported a failure.
      if (!wait_for_return(why)) return stop_requested ? cli::EXIT_OK : inv.fail(why);
      // On a stop the wait returns true without a new watch; leaving here avoids announcing a
      // return that did not happen.
      if (stop_requested) break;
      std::fprintf(stderr, "zeldaq: monitor: device %u is back and watched again\n", options_.number);
      // The time the module was away does not count as idle.
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (code != ZELDAQ_OK) return inv.fail(failure("waiting for the events of", options_.lines[0], code));
    // The count can be reached inside a batch: with --count 5 and three events printed, a batch of
    // four prints two more and drops the rest.
    for (std::size_t i = 0; i < count && (options_.count == 0 || events_ < options_.count); ++i) {
      ++events_;
      coalesced_ += events[i].coalesced ? 1 : 0;
      print(events[i]);
    }
    const auto now = std::chrono::steady_clock::now();
    if (count > 0) last = now;
    // Tested only after a wait returns, so the end can come up to about one wait later than asked.
    // It is a success, not an error.
    if (options_.idle_ms != 0 && now - last >= std::chrono::milliseconds(options_.idle_ms)) break;
  }
  return cli::EXIT_OK;
}

// Returns true both when the device is watched again and when a stop came; the caller tells them
// apart by stop_requested.
bool Monitor::wait_for_return(std::string& why) {
  close();
  Changes* opened = nullptr;
  if (const zeldaq_status code = Changes::open(win32_root(), opened, why); code != ZELDAQ_OK) return false;
  // Takes ownership at once, so the subscription is released on each way out.
  const std::unique_ptr<Changes> changes(opened);
  // Tried at once too: the module may be back before the subscription began.
  for (bool try_now = true; !stop_requested; try_now = false) {
    zeldaq_change seen[16];
    std::size_t count = 0;
    if (const zeldaq_status code = changes->wait(STOP_POLL_MS, seen, 16, count); code != ZELDAQ_OK) {
      why = "zeldaqd is gone";
      return false;
    }
    // True on the first pass only; later passes need a change that reports this device as running.
    bool running = try_now;
    for (std::size_t i = 0; i < count; ++i)
      running |= seen[i].number == options_.number && std::string_view(seen[i].state) == "running";
    // A failed start is not final: close() clears what it left half open, and the next running
    // change tries again.
    if (running && start(why)) return true;
    close();
  }
  return true;
}

void Monitor::print(const zeldaq_event& ev) const {
  // Quiet drops only the output; run() has counted the event already, so --count works the same.
  if (options_.quiet) return;
  std::string out;
  if (options_.format) {
    out = formatted(*options_.format, options_.number, inputs_, ev);
  } else if (json_) {
    // Port values are decimal numbers here and hexadecimal in the text form: 0xA5 appears as 165.
    out = "{\"time\":" + cli::json_string(cli::timestamp(ev.time)) + ",\"device\":" + std::to_string(options_.number) +
          ",\"line\":" + cli::json_string(line_text(ev.line)) + ",\"event\":" + std::to_string(EVENT_ID_FIRST_LINE + ev.line) +
          ",\"edge\":" + cli::json_string(edge_text(ev.edge)) + ",\"ports\":{";
    for (unsigned p = 0; p < inputs_; ++p)
      out += (p ? ",\"in" : "\"in") + std::to_string(p) + "\":" + std::to_string(ev.ports[p]);
    out += std::string("},\"coalesced\":") + (ev.coalesced ? "true" : "false") + "}";
  } else {
    // The extra space makes "rising" as wide as "falling", which keeps the ports aligned.
    out = cli::timestamp(ev.time) + "  " + line_text(ev.line) + "  " + edge_text(ev.edge) +
          (ev.edge == ZELDAQ_EDGE_RISING ? " " : "");
    for (unsigned p = 0; p < inputs_; ++p) out += "  in" + std::to_string(p) + "=" + cli::hex_byte(ev.ports[p]);
    if (ev.coalesced) out += "  (coalesced: it changed again while its latch was still set)";
  }
  std::printf("%s\n", out.c_str());
  // Output into a pipe or file is buffered in blocks; without the flush a reader would see events
  // late.
  std::fflush(stdout);
}

// The handlers stay installed, so a second Ctrl-C just sets the flag again instead of killing the
// process.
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
  if (!parse_lines_and_options(inv.args, inv.json, options, why)) return inv.usage_error(why);
  // Comes before the device is opened, so a Ctrl-C from then on ends through the normal path,
  // where the monitor's destructor releases the watch.
  catch_stop_signals();
  Monitor monitor(options, inv.json);
  if (!monitor.start(why)) return inv.fail(why);
  std::string lines;
  for (unsigned line : options.lines) lines += " " + line_text(line);
  // Notices go to stderr, leaving stdout to the events alone.
  if (!options.quiet) std::fprintf(stderr, "zeldaq: monitoring device %u:%s; Ctrl-C stops\n", options.number, lines.c_str());
  // Kept until the summary is printed, which therefore appears after a failed run as well.
  const int rc = monitor.run(inv);
  // A coalesced event stands for one change or more that were not seen on
  // their own; how many, the latch does not keep.
  if (!options.quiet)
    std::fprintf(stderr, "zeldaq: monitor: %u events, %u with coalesced changes; changes not seen on their own: at least %u\n",
                 monitor.events(), monitor.coalesced(), monitor.coalesced());
  return rc;
}
