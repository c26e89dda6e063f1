/*
 * Keeps the inherited data and size in step with the vector that owns the bytes, since a change of
 * storage_ can move them.
 */
#include "bitstream/packet_buffer.h"

#include <cstring>
#include <new>

namespace h264 {

Status PacketBuffer::resize(uint32_t count) {
  try {
    storage_.resize(count);
  } catch (const std::bad_alloc&) {
    clear();
    return Failed;
  }
  data = storage_.data();
  size = count;
  return Ok;
}

Status PacketBuffer::assign(const uint8_t* bytes, uint32_t count) {
  H264_RETURN_ON_ERROR(resize(count));
  if (count != 0) std::memcpy(data, bytes, count);
  return Ok;
}

void PacketBuffer::assign(std::vector<uint8_t>&& bytes) {
  storage_.assign(bytes.begin(), bytes.end());
  data = storage_.data();
  size = static_cast<uint32_t>(storage_.size());
}

void PacketBuffer::clear() {
  // Swapping with an empty vector gives the memory back; storage_.clear() would keep the capacity.
  decltype(storage_)().swap(storage_);
  data = nullptr;
  size = 0;
}

}  // namespace h264
