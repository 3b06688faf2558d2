// The configuration store's device entries, as the framework makes them when
// it configures a device.
#pragma once
#include <cstdint>
#include <set>
#include <string>

inline constexpr char FAMILY_KERNEL_KEY[] = "Zel7200dioS";

// The device numbers the store's entries hold (a missing store holds none).
std::set<std::int64_t> store_entry_numbers();
// Creates the number's entry with ProductID and KernelKey; false with the reason.
bool create_store_entry(std::int64_t number, std::uint32_t product_id, std::string& why);
void delete_store_entry(std::int64_t number);
