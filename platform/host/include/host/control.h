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

}  // namespace control
