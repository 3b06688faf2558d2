// The framework's requests on a control connection: the device list, a
// number or serial resolved, numbers configured, and a subscription to the
// devices' changes, which holds the connection until the client goes.
#pragma once
#include <vector>

#include "host/wire.h"
#include "modules.h"

bool is_device_request(wire::Type type);

// The device list as `DevicesReply` parts, in order; false when the peer is gone.
bool send_devices(int socket, const std::vector<wire::DeviceRecord>& records);

// Serves `message` (one of the above) from a peer that may use the devices;
// false when the connection is to end (malformed, the peer gone, or the end
// of a subscription: the peer closed or sent anything, or the connection was
// shut down).
bool serve_device_request(int socket, unsigned id, const Modules& modules, const wire::Message& message);
