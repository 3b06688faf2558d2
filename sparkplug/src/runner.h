// The edge node's one loop: the MQTT socket, the device changes, each open
// module's events and the stop signals in one poll, every wait bounded.
#pragma once
#include "config.h"
#include "plant.h"

namespace spark {

// Runs until SIGTERM or SIGINT (blocked by the caller before any thread
// starts); 0 after an orderly stop, 1 when it cannot start.
int run(const Config& config, Credentials* credentials, Plant& plant);

// How long a connection attempt may wait for the broker's answer.
inline constexpr int CONNECT_BOUND_MS = 10'000;
// How long an orderly stop waits for NDEATH to leave.
inline constexpr int STOP_BOUND_MS = 2'000;

}  // namespace spark
