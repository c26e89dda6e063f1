/*
 * Loads a byte payload into the bit reader's two-word cache. init sets the counters and fills both
 * words; loadWord then refills the cache as the header's inline reads drain it. skip and readBytes
 * are built on those reads, so bitsLeft_ alone decides where the data ends, while the cache may
 * already hold zero padding past it.
 */
#include "bitstream/bit_read_buffer.h"

#include <new>

namespace h264 {

Status BitReadBuffer::create(BitReadBuffer*& buffer) {
  buffer = new (std::nothrow) BitReadBuffer();
  return buffer != nullptr ? Ok : Failed;
}

Status BitReadBuffer::destroy(BitReadBuffer* buffer) {
  delete buffer;
  return Ok;
}

Status BitReadBuffer::init(const uint8_t* bytes, uint32_t bitCount, uint32_t fragmentCount,
                           const uint8_t* const* fragmentPositions) {
  if (bytes == nullptr) return Failed;
  if (fragmentCount > MaxFragments) return Failed;
  bitsLeft_ = bitCount;
  wordsLeft_ = bitCount / 32;
  // Rounds up to whole bytes, in 64 bits so that a bitCount near UINT32_MAX does not wrap. The
  // count includes the whole words: 77 bits give wordsLeft_ 2 and tailBytes_ 10, so two words are
  // loaded and then 2 single bytes.
  tailBytes_ = static_cast<uint32_t>((static_cast<uint64_t>(bitCount) + 7) / 8);
  cursor_ = bytes;
  if (fragmentCount == 0 || fragmentPositions == nullptr) {
    fragmentCount_ = 1;
    fragmentStart_[0] = bytes;
    fragmentSize_[0] = tailBytes_;
  } else {
    fragmentCount_ = fragmentCount;
    for (uint32_t i = 0; i < fragmentCount; ++i) {
      fragmentStart_[i] = fragmentPositions[i];
      fragmentSize_[i] = static_cast<uint32_t>(fragmentPositions[i + 1] - fragmentPositions[i]);
    }
  }
  currentWord_ = loadWord();
  nextWord_ = loadWord();
  validBits_ = 32;
  return Ok;
}

// Whole words while they last, then the remaining bytes one at a time, left-aligned;
// nothing beyond the payload's last byte is touched.
uint32_t BitReadBuffer::loadWord() {
  if (wordsLeft_ > 0) {
    uint32_t word = (static_cast<uint32_t>(cursor_[0]) << 24) | (static_cast<uint32_t>(cursor_[1]) << 16) |
                    (static_cast<uint32_t>(cursor_[2]) << 8) | cursor_[3];
    cursor_ += 4;
    tailBytes_ -= 4;
    --wordsLeft_;
    return word;
  }
  uint32_t word = 0;
  for (int shift = 24; shift >= 0 && tailBytes_ > 0; shift -= 8) {
    word |= static_cast<uint32_t>(*cursor_++) << shift;
    --tailBytes_;
  }
  return word;
}

Status BitReadBuffer::skip(uint32_t n) {
  if (n > bitsLeft_) return readPastEnd();
  uint32_t value = 0;
  // Takes at most 32 bits a step, so 70 goes as 32, 32 and 6.
  while (n >= 32) {
    readUnchecked(value, 32);
    n -= 32;
  }
  // A zero count must not reach readUnchecked, where it would shift a 32-bit word by 32.
  if (n != 0) readUnchecked(value, n);
  return Ok;
}

Status BitReadBuffer::readBytes(uint8_t* bytes, uint32_t count) {
  // A failure at byte i leaves the i bytes before it written and consumed.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    H264_RETURN_ON_ERROR(read(value, 8));
    bytes[i] = static_cast<uint8_t>(value);
  }
  return Ok;
}

}  // namespace h264
