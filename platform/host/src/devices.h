// The devices as the framework's clients see them: configured numbers and
// attached modules with their states, a number or serial resolved to its
// configuration, numbers given to new modules. zeldaqd answers these for its
// clients, so that they never read the hive or the configuration database
// themselves. Plain types only: the Win32 layer behind it and the kernel
// layer of the connections do not meet in one source.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/wire.h"

namespace devices {

// Configured numbers first, in number order, then the attached modules
// without one. False with the reason when the configuration cannot be read.
bool listing(const std::vector<wire::ModuleEntry>& modules, std::vector<wire::DeviceRecord>& records,
             std::string& why);

// Fills `reply` for a number or a configured serial (its status says which).
void resolve(const std::vector<wire::ModuleEntry>& modules, const wire::ResolveRequest& request,
             wire::ResolveReply& reply);

// Gives up to CONFIGURE_PER_REQUEST attached modules without a number the
// lowest free ones (a number of a store entry alone is not free); a module
// whose driver has not registered its interface yet waits (number NO_NUMBER).
// False with the reason when the configuration cannot be written.
bool configure(const std::vector<wire::ModuleEntry>& modules, std::vector<wire::ConfigureOutcome>& outcomes,
               std::uint32_t& remaining, std::string& why);

// A number's description as UTF-16 (Get), or `text` stored as its
// description (Set); the status of wire::DescriptionReply.
std::int32_t description(std::uint32_t number, wire::DescriptionOp op, std::u16string& text);

}  // namespace devices
