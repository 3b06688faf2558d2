// Event ids and the event indexes of every per-event table. Driver and device
// library both use this one mapping.
#pragma once
#include <cstdint>
#include <optional>

inline constexpr std::uint32_t EVENT_ID_DEVICE_CHANGE = 2;
inline constexpr std::uint32_t EVENT_ID_FIRST_LINE = 12;   // line L is 12 + L
inline constexpr std::uint32_t EVENT_ID_LAST_LINE = 43;
inline constexpr std::uint32_t EVENT_ID_FIRST_PORT = 268;  // port p's event is 268 + p
inline constexpr std::uint32_t EVENT_ID_FIRST_PORT_SECOND = 300;  // port p's second event is 300 + p

std::optional<unsigned> event_id_to_index(std::uint32_t event_id);
// The inverse, for indexes 0 to 40.
std::optional<std::uint32_t> event_index_to_id(unsigned index);

constexpr bool is_line_event(std::uint32_t id) { return id >= EVENT_ID_FIRST_LINE && id <= EVENT_ID_LAST_LINE; }
constexpr bool is_port_event(std::uint32_t id) { return id >= EVENT_ID_FIRST_PORT && id < EVENT_ID_FIRST_PORT + 4; }
constexpr unsigned line_event_index(unsigned line) { return line + 2 * (line / 8) + 1; }
constexpr unsigned port_event_index(unsigned port) { return 10 * port + 9; }
