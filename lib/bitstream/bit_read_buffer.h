#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

// What a read past the end of the data does: off, it throws BitReadBuffer::ReadStop; on, it
// returns EndOfBits. Progressive refinement slices turn it on (they may be cut anywhere). The
// readers of one decoding context share one switch; a reader without one keeps its own.
struct SoftEndSwitch {
  bool on = false;
};

// MSB-first reader over one payload, through a two-word left-aligned cache.
// Every read of more bits than are left (read, readBit, skip, readBytes) ends the same way,
// in readPastEnd: ReadStop, or EndOfBits while the soft-end switch is on.
class BitReadBuffer {
 public:
  class ReadStop {};
  static constexpr uint32_t MaxFragments = 12;

  BitReadBuffer() = default;
  virtual ~BitReadBuffer() = default;

  static Status create(BitReadBuffer*& buffer);
  static Status destroy(BitReadBuffer* buffer);

  // fragmentPositions holds fragmentCount + 1 byte pointers when fragmentCount is not 0.
  Status init(const uint8_t* bytes, uint32_t bitCount, uint32_t fragmentCount = 0,
              const uint8_t* const* fragmentPositions = nullptr);

  Status read(uint32_t& value, uint32_t n) {
    if (n > bitsLeft_) return readPastEnd();
    readUnchecked(value, n);
    return Ok;
  }
  // n (0..32) bits the caller has checked are there (n <= bitsLeft()).
  uint32_t readKnown(uint32_t n) {
    uint32_t value = 0;
    if (n != 0) readUnchecked(value, n);
    return value;
  }
  Status readBit(uint32_t& bit) {
    if (bitsLeft_ == 0) return readPastEnd();
    readUnchecked(bit, 1);
    return Ok;
  }
  Status skip(uint32_t n);
  Status readBytes(uint8_t* bytes, uint32_t count);
  // The next n bits (1..32) without consuming them; bits beyond the end read as the cache holds them.
  void peek(uint32_t& value, uint32_t n) const {
    if (static_cast<int32_t>(n) <= validBits_) {
      value = currentWord_ >> (32 - n);
    } else {
      uint32_t high = validBits_ == 0 ? 0 : currentWord_ >> (32 - validBits_);
      uint32_t lowCount = n - static_cast<uint32_t>(validBits_);
      value = (n == 32 && validBits_ == 0) ? nextWord_
                                           : (high << lowCount) | (nextWord_ >> (32 - lowCount));
    }
  }

  uint32_t bitsLeft() const { return bitsLeft_; }
  // Bits up to the next byte boundary (the payload always starts on one).
  uint32_t bitsToByteBoundary() const { return static_cast<uint32_t>(validBits_) & 7; }
  bool isByteAligned() const { return (validBits_ & 7) == 0; }

  uint32_t fragmentCount() const { return fragmentCount_; }
  uint32_t fragmentSize(uint32_t i) const { return fragmentSize_[i]; }
  const uint8_t* fragmentStart(uint32_t i) const { return fragmentStart_[i]; }

  // The soft-end switch this reader follows: a shared one, or (null) its own.
  void shareSoftEnd(SoftEndSwitch* shared) { sharedSoftEnd_ = shared; }
  void setSoftEnd(bool on) { (sharedSoftEnd_ != nullptr ? sharedSoftEnd_->on : ownSoftEnd_) = on; }
  bool softEnd() const { return sharedSoftEnd_ != nullptr ? sharedSoftEnd_->on : ownSoftEnd_; }

 private:
  Status readPastEnd() const {
    if (!softEnd()) throw ReadStop();
    return EndOfBits;
  }
  uint32_t loadWord();
  void readUnchecked(uint32_t& value, uint32_t n) {
    if (static_cast<int32_t>(n) < validBits_) {
      value = currentWord_ >> (32 - n);
      currentWord_ <<= n;
      validBits_ -= static_cast<int32_t>(n);
    } else {
      uint32_t fromCurrent = static_cast<uint32_t>(validBits_);
      uint32_t fromNext = n - fromCurrent;
      uint32_t high = fromCurrent == 0 ? 0 : currentWord_ >> (32 - fromCurrent);
      uint32_t low = fromNext == 0 ? 0 : nextWord_ >> (32 - fromNext);
      value = fromNext == 32 ? low : (high << fromNext) | low;
      currentWord_ = fromNext == 32 ? 0 : nextWord_ << fromNext;
      validBits_ = 32 - static_cast<int32_t>(fromNext);
      nextWord_ = loadWord();
      if (validBits_ == 0) {
        currentWord_ = nextWord_;
        validBits_ = 32;
        nextWord_ = loadWord();
      }
    }
    bitsLeft_ -= n;
  }

  uint32_t wordsLeft_ = 0;
  uint32_t bitsLeft_ = 0;
  int32_t validBits_ = 0;
  uint32_t currentWord_ = 0xDEADDEAD;
  uint32_t nextWord_ = 0xDEADDEAD;
  const uint8_t* cursor_ = nullptr;
  uint32_t tailBytes_ = 0;  // bytes of the payload not yet loaded
  uint32_t fragmentCount_ = 0;
  uint32_t fragmentSize_[MaxFragments] = {};
  const uint8_t* fragmentStart_[MaxFragments] = {};

  SoftEndSwitch* sharedSoftEnd_ = nullptr;
  bool ownSoftEnd_ = false;
};

}  // namespace h264
