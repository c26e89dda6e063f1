#pragma once
// The arithmetic coder of CABAC for the tests, written plainly after the standard: an encoder
// (9.3.4.1, 9.3.4.2, 9.3.4.5) that turns bins into slice data, and a bit-serial decoder
// (9.3.1.2, 9.3.3.2) that reads one bit per renormalisation step. The library's engine is
// checked against both.
#include <cstdint>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "macroblock/cabac_decoder.h"
#include "macroblock/cabac_tables.h"

namespace h264test {

class CabacTestEncoder {
 public:
  explicit CabacTestEncoder(h264::BitWriteBuffer& bits) : bits_(bits) { start(); }

  // Initialisation of the encoding engine (also after PCM samples).
  void start() {
    low_ = 0;
    range_ = 510;
    firstBitFlag_ = true;
    bitsOutstanding_ = 0;
  }

  void encodeDecision(h264::CabacModel& model, uint32_t bin) {
    uint32_t p = h264::stateOf(model) >> 1;
    uint32_t mps = h264::stateOf(model) & 1;
    uint32_t lps = h264::kRangeTabLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
      low_ += range_;
      range_ = lps;
      if (p == 0) mps = 1 - mps;
      p = h264::kTransIdxLps[p];
    } else {
      p = h264::kTransIdxMps[p];
    }
    model = h264::modelOf((p << 1) | mps);
    renormalise();
  }

  void encodeBypass(uint32_t bin) {
    low_ <<= 1;
    if (bin != 0) low_ += range_;
    if (low_ >= 1024) {
      putBit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      putBit(0);
    } else {
      low_ -= 512;
      ++bitsOutstanding_;
    }
  }

  // A terminating bin; 1 flushes the engine (end of slice: its last bit is the stop bit; before
  // PCM samples the caller writes the alignment zeros).
  void encodeTerminate(uint32_t bin) {
    range_ -= 2;
    if (bin != 0) {
      low_ += range_;
      flush();
    } else {
      renormalise();
    }
  }

  // end_of_slice_flag 1 with the trailing alignment: the slice data is complete.
  void finishSlice() {
    encodeTerminate(1);
    bits_.writeAlignmentZeros();
  }

  uint32_t range() const { return range_; }

 private:
  void renormalise() {
    while (range_ < 256) {
      if (low_ < 256) {
        putBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        putBit(1);
      } else {
        low_ -= 256;
        ++bitsOutstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void putBit(uint32_t b) {
    if (firstBitFlag_) {
      firstBitFlag_ = false;
    } else {
      bits_.writeFlag(b != 0);
    }
    for (; bitsOutstanding_ > 0; --bitsOutstanding_) bits_.writeFlag(b == 0);
  }
  void flush() {
    range_ = 2;
    renormalise();
    putBit((low_ >> 9) & 1);
    bits_.writeCode(((low_ >> 7) & 3) | 1, 2);
  }

  h264::BitWriteBuffer& bits_;
  uint32_t low_ = 0;
  uint32_t range_ = 510;
  bool firstBitFlag_ = true;
  uint32_t bitsOutstanding_ = 0;
};

// The decoding engine exactly as the flowcharts of the standard draw it.
class PlainCabacDecoder {
 public:
  void start(h264::BitReadBuffer& bits) {
    bits_ = &bits;
    uint32_t alignment = bits.bitsToByteBoundary();
    for (uint32_t i = 0; i < alignment; ++i) readBit();
    range_ = 510;
    offset_ = 0;
    for (int i = 0; i < 9; ++i) offset_ = (offset_ << 1) | readBit();
  }

  uint32_t decodeDecision(h264::CabacModel& model) {
    uint32_t p = h264::stateOf(model) >> 1;
    uint32_t mps = h264::stateOf(model) & 1;
    uint32_t lps = h264::kRangeTabLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    uint32_t bin;
    if (offset_ >= range_) {
      bin = 1 - mps;
      offset_ -= range_;
      range_ = lps;
      if (p == 0) mps = 1 - mps;
      p = h264::kTransIdxLps[p];
    } else {
      bin = mps;
      p = h264::kTransIdxMps[p];
    }
    model = h264::modelOf((p << 1) | mps);
    renormalise();
    return bin;
  }

  uint32_t decodeBypass() {
    offset_ = (offset_ << 1) | readBit();
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }

  uint32_t decodeTerminate() {
    range_ -= 2;
    if (offset_ >= range_) return 1;
    renormalise();
    return 0;
  }

  bool pastEnd() const { return pastEnd_; }
  uint32_t range() const { return range_; }
  uint32_t offset() const { return offset_; }
  uint64_t bitsRead() const { return bitsRead_; }

 private:
  void renormalise() {
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | readBit();
    }
  }
  uint32_t readBit() {
    ++bitsRead_;
    // Beyond the end of the data the engine reads zero bits.
    if (bits_->bitsLeft() == 0) {
      pastEnd_ = true;
      return 0;
    }
    return bits_->readKnown(1);
  }

  h264::BitReadBuffer* bits_ = nullptr;
  uint32_t range_ = 510;
  uint32_t offset_ = 0;
  uint64_t bitsRead_ = 0;
  bool pastEnd_ = false;
};

}  // namespace h264test
