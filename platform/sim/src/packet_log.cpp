/*
 * Keeps the newest packets up to a limit, while the count includes dropped ones and so goes on
 * rising until a clear.
 */
#include "sim/packet_log.h"

namespace sim {

PacketLog::PacketLog(std::size_t limit) : limit_(limit) {}

void PacketLog::add(PacketRecord record) {
  ++count_;
  if (limit_ == 0) return;
  if (records_.size() == limit_) records_.pop_front();
  records_.push_back(std::move(record));
}

void PacketLog::clear() {
  records_.clear();
  count_ = 0;
}

std::vector<PacketRecord> PacketLog::records() const { return {records_.begin(), records_.end()}; }

}  // namespace sim
