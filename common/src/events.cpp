/*
 * Converts between event ids and indexes 0 to 40: index 0 is the device change, then each port
 * takes ten in a row, eight lines and two port events.
 */
#include "common/events.h"

#include "common/shared_block.h"

std::optional<unsigned> event_id_to_index(std::uint32_t id) {
  if (id == EVENT_ID_DEVICE_CHANGE) return 0u;
  if (is_line_event(id)) return line_event_index(id - EVENT_ID_FIRST_LINE);
  if (is_port_event(id)) return port_event_index(id - EVENT_ID_FIRST_PORT);
  if (id >= EVENT_ID_FIRST_PORT_SECOND && id < EVENT_ID_FIRST_PORT_SECOND + 4)
    return port_event_index(id - EVENT_ID_FIRST_PORT_SECOND) + 1;
  return std::nullopt;
}

std::optional<std::uint32_t> event_index_to_id(unsigned index) {
  if (index == 0) return EVENT_ID_DEVICE_CHANGE;
  if (index >= EVENT_INDEX_COUNT) return std::nullopt;
  // Index 20 gives port 1 and slot 9, hence id 301; the way back adds 1 to port 1's index 19.
  const unsigned port = (index - 1) / 10;
  const unsigned slot = (index - 1) % 10;
  if (slot < 8) return EVENT_ID_FIRST_LINE + 8 * port + slot;
  return (slot == 8 ? EVENT_ID_FIRST_PORT : EVENT_ID_FIRST_PORT_SECOND) + port;
}
