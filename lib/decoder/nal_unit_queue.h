#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"

namespace h264 {

// The NAL units handed to a decoder and not yet decoded, each with its byte offset in the
// stream. The decode steps read them one after another like a byte-stream file, from a cursor
// they can set back (the access-unit scan and the look-ahead read ahead and return).
class NalUnitQueue {
 public:
  // Appends a unit (a copy of its bytes). Failed when memory runs out.
  Status push(const uint8_t* unit, size_t size, int64_t position);
  // No unit follows; endPosition is where the stream ends.
  void end(int64_t endPosition);
  bool ended() const { return ended_; }
  // Where the next unit would begin: behind the last one pushed (as if behind a four-byte start
  // code), or where the input failed.
  int64_t nextPosition() const { return nextPosition_; }
  void setNextPosition(int64_t position) { nextPosition_ = position; }

  // Whether the cursor is behind the last unit.
  bool atEnd() const { return cursor_ >= first_ + units_.size(); }
  // Gives a fresh copy of the unit at the cursor (the readers change the bytes they open) and
  // moves past it. Failed at the end.
  Status read(std::unique_ptr<PacketBuffer>& packet);
  // The byte offset of the unit at the cursor; behind the last unit, where the stream ends (or,
  // before its end is known, where the next unit would begin).
  int64_t position() const;
  // nal_unit_type of the unit at the cursor (0 at the end).
  uint32_t typeAtCursor() const;
  size_t cursor() const { return cursor_; }
  void setCursor(size_t cursor) { cursor_ = cursor; }
  // Whether the queue holds a unit behind index (counted like the cursor) for which skip is false.
  bool holdsUnitAfter(size_t index, const std::function<bool(int64_t, uint32_t)>& skip) const;
  // Forgets the units before the cursor.
  void dropRead();

 private:
  struct Unit {
    std::vector<uint8_t> bytes;
    int64_t position = 0;
  };

  std::deque<Unit> units_;
  size_t first_ = 0;  // cursor value of units_.front()
  size_t cursor_ = 0;
  bool ended_ = false;
  int64_t endPosition_ = 0;
  int64_t nextPosition_ = 0;  // behind the last unit pushed
};

// Splits the bytes of an Annex B byte stream, sent in pieces of any size, into NAL units: a unit
// begins behind each 0x00 0x00 0x01 and ends where the next such prefix begins (zero bytes in
// front of a prefix stay with the unit before it, as the byte-stream reader keeps them). Bytes
// before the first prefix belong to no unit; empty units are dropped.
class ByteStreamSplitter {
 public:
  using Emit = std::function<Status(const uint8_t* unit, size_t size, int64_t position)>;

  // Emits every unit that the bytes complete; position: the offset of the unit's prefix.
  Status append(const uint8_t* bytes, size_t size, const Emit& emit);
  // Emits the last unit.
  Status finish(const Emit& emit);
  // Bytes appended so far.
  int64_t length() const { return base_ + static_cast<int64_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;  // from the current unit's first byte (or the last bytes scanned)
  int64_t base_ = 0;            // stream offset of bytes_[0]
  bool inUnit_ = false;
  int64_t unitPosition_ = 0;
};

}  // namespace h264
