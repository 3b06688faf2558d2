// The control side of zeldaqd for front ends and tests: the attached modules
// and the simulator commands.
#pragma once
#include <string>
#include <vector>

#include "host/wire.h"

namespace control {

// Plugging runs the device's start, so answers may take a while, never longer.
inline constexpr int ANSWER_BOUND_MS = 12000;

// Each is false with the reason when zeldaqd under `root` cannot be reached or
// does not answer as it should.
bool list(const std::string& root, std::vector<wire::ModuleEntry>& modules, std::string& why);
bool sim(const std::string& root, const wire::SimRequest& request, wire::SimReply& reply, std::string& why);

// What became of a framework request: answered; nobody listens on the socket;
// zeldaqd refused the peer (the socket's mode, or it closed the connection
// at the request, as it does for a peer outside its group); or the answer
// was missing or malformed. `why` says it in words.
enum class Outcome { Answered, NotRunning, Refused, Failed };

// The configured numbers and attached modules, gathered from every part.
Outcome devices(const std::string& root, std::vector<wire::DeviceRecord>& records, std::string& why);
Outcome resolve(const std::string& root, const wire::ResolveRequest& request, wire::ResolveReply& reply,
                std::string& why);
// Asks until every attached module that can get a number has one; `outcomes`
// of every answer, `head` the last answer's (its status and text).
Outcome configure(const std::string& root, std::vector<wire::ConfigureOutcome>& outcomes, wire::ConfigureReply& head,
                  std::string& why);
// A number's description as UTF-16 (Get: into `text`; Set: `text` stored);
// `status` the host's (wire::DescriptionReply).
Outcome description(const std::string& root, std::uint32_t number, wire::DescriptionOp op, std::u16string& text,
                    std::int32_t& status, std::string& why);
// A connection that receives the devices' changes (wire::Type::Change) from
// the moment this returns Answered.
Outcome subscribe(const std::string& root, wire::Fd& socket, std::string& why);

}  // namespace control
