#include "sieve_output.h"

#include "sieve_engine.h"

namespace sieve {

Status stripTrailingZeros(h264::PacketBase& packet) {
  uint32_t size = packet.size;
  while (size > 0 && packet.data[size - 1] == 0) --size;
  if (size == 0) return h264::Failed;
  packet.size = size;
  return h264::Ok;
}

Status SieveEngine::writeKeptPacket(const h264::PacketBase& packet) {
  H264_RETURN_ON_ERROR(writer_->writePacket(startCodePacket_));
  H264_RETURN_ON_ERROR(writer_->writePacket(packet));
  totalBytes_ += static_cast<uint64_t>(packet.size) + 4;
  return h264::Ok;
}

}  // namespace sieve
