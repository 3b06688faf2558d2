// zeldaq sim: the simulated modules of a running zeldaqd.
#include <cstdio>

#include "commands.h"
#include "common/status.h"
#include "host/control.h"
#include "host/names.h"
#include "kernel/ntstatus.h"

namespace {

// Fills the request from the arguments; false with the reason when they are wrong.
bool build(const std::vector<std::string>& args, wire::SimRequest& request, std::string& why) {
  // Starts from an empty request, so fields that a verb does not use carry nothing over.
  request = wire::SimRequest{};
  // The caller has checked that args is not empty.
  const std::string& verb = args[0];
  const std::size_t count = args.size() - 1;
  // Handled apart from the other verbs because its argument is a model with an optional serial,
  // while theirs starts with a serial.
  if (verb == "plug" && count == 1) {
    std::string serial;
    if (!names::parse_module_arg(args[1], request.id_product, serial)) {
      why = "expected MXR-72x0 or 0xPPPP, then optionally @SERIAL (1 to 31 of A-Z a-z 0-9 - _ .): " + args[1];
      return false;
    }
    request.op = static_cast<std::uint32_t>(wire::SimOp::Plug);
    wire::put_text(request.serial, serial);
    return true;
  }
  // Ties each verb to its number of arguments, which makes the later reads of args[2] and args[3]
  // valid.
  const bool known = (verb == "unplug" && count == 1) || (verb == "set-input" && count == 3) ||
                     (verb == "fault" && count == 2) || (verb == "clear-fault" && count == 1);
  if (!known) {
    why = "unknown command or wrong number of arguments";
    return false;
  }
  if (!names::valid_serial(args[1])) {
    why = "not a module serial: " + args[1];
    return false;
  }
  wire::put_text(request.serial, args[1]);
  if (verb == "unplug") request.op = static_cast<std::uint32_t>(wire::SimOp::Unplug);
  if (verb == "clear-fault") request.op = static_cast<std::uint32_t>(wire::SimOp::ClearFault);
  if (verb == "set-input") {
    request.op = static_cast<std::uint32_t>(wire::SimOp::SetInput);
    // "set-input ALPHA 2 0xFF" stores 2 and 255. Both numbers are checked here, before anything is
    // sent.
    if (!cli::parse_number(args[2], 3, request.a) || !cli::parse_number(args[3], 0xFF, request.b)) {
      why = "PORT is 0 to 3 and VALUE 0 to 255 (decimal or 0x..)";
      return false;
    }
  }
  if (verb == "fault") {
    request.op = static_cast<std::uint32_t>(wire::SimOp::Fault);
    const auto kind = names::parse_fault_kind(args[2]);
    if (!kind) {
      why = "KIND is unplugged, no-reply, invalid-reply, transfer-error or short-vendor-read";
      return false;
    }
    request.a = *kind;
  }
  return true;
}

}  // namespace

// Builds the request, sends it to the daemon under the root and reports the answer.
int run_sim(const cli::Invocation& inv) {
  const std::vector<std::string>& args = inv.args;
  // A copy whose name includes the verb, so that messages can speak of "sim plug" and not just
  // "sim".
  cli::Invocation verb = inv;
  if (!args.empty()) verb.name += " " + args[0];
  wire::SimRequest request;
  // Used as it stands when no verb is given; otherwise build replaces it with its own reason.
  std::string why = "expected plug, unplug, set-input, fault or clear-fault";
  if (args.empty() || !build(args, request, why)) return verb.usage_error(why);
  wire::SimReply reply;
  // Two kinds of failure: the exchange itself did not work and why tells the reason, or an answer
  // came whose status is an error and the reply carries the text.
  if (!control::sim(inv.root, request, reply, why)) return verb.fail(why);
  if (!NT_SUCCESS(reply.status)) return verb.fail(wire::get_text(reply.text));
  // The serial is printed from the reply because the user may have left it out; a script can pass
  // it on to the other verbs.
  if (request.op == static_cast<std::uint32_t>(wire::SimOp::Plug)) std::printf("%s\n", wire::get_text(reply.serial).c_str());
  return cli::EXIT_OK;
}
