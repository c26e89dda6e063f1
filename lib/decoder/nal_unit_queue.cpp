/*
 * Holds NAL units between the code that delivers them and the decode steps that read them, and
 * cuts a raw byte stream into such units. cursor_ and first_ both count units from the start of
 * the queue, so a saved cursor keeps its meaning while dropRead removes units at the front. The
 * splitter keeps the unfinished unit in bytes_ between calls of append and emits it at the next
 * prefix, or in finish, without which the last unit would stay behind.
 */
#include "decoder/nal_unit_queue.h"

#include <cstring>
#include <limits>
#include <new>

namespace h264 {

namespace {

// A unit as the decoder reads it behind a four-byte start code, where no offset was given.
constexpr int64_t StartCodeLength = 4;

}  // namespace

Status NalUnitQueue::push(const uint8_t* unit, size_t size, int64_t position) {
  if ((unit == nullptr && size != 0) || size > std::numeric_limits<uint32_t>::max()) return Failed;
  try {
    units_.push_back(Unit{std::vector<uint8_t>(unit, unit + size), position});
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  // A 10-byte unit at offset 100 puts the next one at 114.
  nextPosition_ = position + StartCodeLength + static_cast<int64_t>(size);
  return Ok;
}

void NalUnitQueue::end(int64_t endPosition) {
  ended_ = true;
  endPosition_ = endPosition >= 0 ? endPosition : nextPosition_;
}

// packet is replaced even when the call fails. The cursor moves only after the copy succeeded, so
// a failed read leaves it at the same unit.
Status NalUnitQueue::read(std::unique_ptr<PacketBuffer>& packet) {
  packet.reset(new (std::nothrow) PacketBuffer());
  if (packet == nullptr || atEnd() || cursor_ < first_) return Failed;
  const Unit& unit = units_[cursor_ - first_];
  H264_RETURN_ON_ERROR(packet->assign(unit.bytes.data(), static_cast<uint32_t>(unit.bytes.size())));
  ++cursor_;
  return Ok;
}

int64_t NalUnitQueue::position() const {
  if (!atEnd() && cursor_ >= first_) return units_[cursor_ - first_].position;
  return ended_ ? endPosition_ : nextPosition_;
}

uint32_t NalUnitQueue::typeAtCursor() const {
  if (atEnd() || cursor_ < first_) return 0;
  const Unit& unit = units_[cursor_ - first_];
  return unit.bytes.empty() ? 0 : unit.bytes[0] & 0x1F;
}

bool NalUnitQueue::holdsUnitAfter(size_t index, const std::function<bool(int64_t, uint32_t)>& skip) const {
  for (size_t i = index + 1; i < first_ + units_.size(); ++i) {
    if (i < first_) continue;
    const Unit& unit = units_[i - first_];
    if (!skip(unit.position, unit.bytes.empty() ? 0 : unit.bytes[0] & 0x1F)) return true;
  }
  return false;
}

// A cursor set back to a dropped unit lies below first_, and read then fails.
void NalUnitQueue::dropRead() {
  while (!units_.empty() && first_ < cursor_) {
    units_.pop_front();
    ++first_;
  }
}

Status ByteStreamSplitter::append(const uint8_t* bytes, size_t size, const Emit& emit) {
  if (bytes == nullptr && size != 0) return Failed;
  // A prefix may be split between two pieces, so the scan starts at the last two bytes already
  // held: with 00 00 left over and 01 arriving, the prefix is found at the first zero.
  size_t scanFrom = bytes_.size() >= 2 ? bytes_.size() - 2 : 0;
  try {
    bytes_.insert(bytes_.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  size_t begin = 0;  // the current unit's first byte in bytes_
  for (;;) {
    // The next 0x00 0x00 0x01 at or after scanFrom: its 0x01 is found first.
    size_t prefix = bytes_.size();
    for (size_t at = scanFrom + 2; at < bytes_.size();) {
      const void* one = std::memchr(bytes_.data() + at, 0x01, bytes_.size() - at);
      if (one == nullptr) break;
      at = static_cast<size_t>(static_cast<const uint8_t*>(one) - bytes_.data());
      if (bytes_[at - 1] == 0 && bytes_[at - 2] == 0) {
        prefix = at - 2;
        break;
      }
      ++at;
    }
    if (prefix == bytes_.size()) break;
    // The pointer leads into bytes_, whose contents the erase below moves, so emit must not keep
    // it. Two adjacent prefixes give prefix == begin and emit nothing.
    if (inUnit_ && prefix > begin) H264_RETURN_ON_ERROR(emit(bytes_.data() + begin, prefix - begin, unitPosition_));
    inUnit_ = true;
    unitPosition_ = base_ + static_cast<int64_t>(prefix);
    begin = prefix + 3;
    scanFrom = begin;
  }
  // Before the first prefix only the bytes that may begin one are kept.
  if (!inUnit_ && bytes_.size() > 2) begin = bytes_.size() - 2;
  // base_ grows by the number of bytes erased, which keeps unit offsets and length() right.
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin));
  base_ += static_cast<int64_t>(begin);
  return Ok;
}

Status ByteStreamSplitter::finish(const Emit& emit) {
  Status status = Ok;
  if (inUnit_ && !bytes_.empty()) status = emit(bytes_.data(), bytes_.size(), unitPosition_);
  base_ += static_cast<int64_t>(bytes_.size());
  bytes_.clear();
  inUnit_ = false;
  return status;
}

}  // namespace h264
