/*
 * Has the client map the device's page itself: sends it the descriptor with the block's offset and
 * size, then returns the address it answers with.
 */
#include "client_process.h"

#include "host/wire.h"

PVOID ClientProcess::map_user(PMDL mdl) {
  auto pages = mdl_pages(mdl);
  if (!pages) return nullptr;
  const wire::MapNotice notice{pages->offset, pages->block_size};
  const int fd = pages->fd;
  wire::Message answer;
  wire::MappedReply mapped{};
  // Any failed or unexpected answer marks the client broken; a well-formed address of 0 only
  // yields null.
  if (!wire::send(socket_, wire::Type::Map, wire::bytes_of(notice), {&fd, 1}) ||
      wire::receive(socket_, answer, MAP_ANSWER_BOUND_MS) != wire::Received::Message ||
      answer.type != wire::Type::Mapped || answer.payload.size() != sizeof mapped || !answer.fds.empty()) {
    broken_ = true;
    return nullptr;
  }
  wire::read_at(answer.payload, 0, mapped);
  return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(mapped.address));
}
