#pragma once
// Progressive refinement slots of the macroblock readers under test: a writer of the CAVLC
// refinement codes written plainly from their definitions, and a fixture with a refinement
// macroblock R and the accumulated macroblock A it refines, whose blocks the tests address by
// scan position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_symbol_reader.h"
#include "syntax/scan_tables.h"
#include "test_slice_header.h"

namespace h264test {

// The CAVLC refinement codes, encoded.
class RefinementCodeWriter {
 public:
  h264::BitWriteBuffer& bits() { return bits_; }

  // '0' and '1'; other characters are ignored.
  RefinementCodeWriter& code(const std::string& text) {
    for (char c : text)
      if (c == '0' || c == '1') bits_.writeFlag(c == '1');
    return *this;
  }
  void bit(uint32_t b) { bits_.writeFlag(b != 0); }
  void u(uint32_t value, uint32_t n) { bits_.writeCode(value, n); }
  void ue(uint32_t value) { bits_.writeUe(value); }
  void se(int32_t value) { bits_.writeSe(value); }
  void ones(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) bit(1);
  }
  void zeros(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) bit(0);
  }

  // golomb(1): v ones and a zero.
  void golomb1(uint32_t v) {
    ones(v);
    bit(0);
  }
  // golomb(2): v / 2 ones and a zero, then the remainder as "0" (0) or "10" (1).
  void golomb2(uint32_t v) {
    ones(v / 2);
    bit(0);
    code(v % 2 != 0 ? "10" : "0");
  }
  // The significance code of family f: 0 "0..01"; 1 "11" 0, "10" 1, "011" 2, "010" 3 ...; 2 in
  // two-bit groups "11" 0, "10" 1, "01" 2, "0011" 3 ...; 3 and 4: "1" 0, else "0" and the
  // family 2 (for 3) or 1 (for 4) code of v - 1.
  void family(uint32_t f, uint32_t v) {
    if (f == 0) {
      zeros(v);
      bit(1);
    } else if (f == 1) {
      zeros(v / 2);
      bit(1);
      bit(v % 2 == 0 ? 1 : 0);
    } else if (f == 2) {
      uint32_t groups = v / 3 + 1;
      zeros(2 * (groups - 1));
      u(3 * groups - v, 2);
    } else if (v == 0) {
      bit(1);
    } else {
      bit(0);
      family(f == 3 ? 2 : 1, v - 1);
    }
  }
  // "1" 0, "01" 1, "001" 2, "0001" 3, "0000" 4.
  void truncatedUnary4(uint32_t v) {
    zeros(v);
    if (v < 4) bit(1);
  }
  // The code of refinement symbols s0, s1, s2 in table 0 or 1.
  void refinementGroup(int table, uint32_t s0, uint32_t s1, uint32_t s2) {
    static const uint16_t kCodes[2][27] = {
        {1, 3, 5, 3, 5, 5, 4, 5, 5, 2, 4, 4, 3, 4, 3, 4, 2, 3, 3, 3, 3, 3, 1, 2, 2, 1, 0},
        {1, 7, 6, 7, 9, 8, 6, 7, 9, 5, 6, 5, 8, 7, 6, 7, 5, 4, 4, 4, 6, 5, 3, 2, 5, 1, 0}};
    static const uint8_t kLengths[2][27] = {
        {1, 4, 5, 3, 6, 8, 5, 7, 9, 3, 6, 8, 6, 9, 10, 7, 10, 12, 5, 7, 9, 8, 10, 12, 9, 12, 12},
        {1, 5, 5, 4, 7, 7, 4, 7, 6, 4, 7, 7, 6, 8, 8, 6, 8, 8, 4, 7, 6, 6, 8, 8, 5, 8, 8}};
    uint32_t x = 9 * s0 + 3 * s1 + s2;
    u(kCodes[table][x], kLengths[table][x]);
  }
  // The code of four block flags (the first block's flag in bit 3) while zeros dominate.
  void blockFlagGroupCode(uint32_t flags) {
    static const uint16_t kCodes[16] = {0, 4, 5, 28, 12, 29, 60, 252, 13, 61, 124, 253, 125, 254, 510, 511};
    static const uint8_t kLengths[16] = {1, 3, 3, 5, 4, 5, 6, 8, 4, 6, 7, 8, 7, 8, 9, 9};
    u(kCodes[flags], kLengths[flags]);
  }

  // The written data and its length in bits (no trailing bits).
  std::vector<uint8_t> data() const { return bits_.bytes(); }
  uint32_t bitCount() const { return static_cast<uint32_t>(bits_.bitCount()); }

 private:
  h264::BitWriteBuffer bits_;
};

// The standard's scans as the fragment-mode slots take them: the offset of each scan position
// from the block's first store entry.
struct BlockScans {
  BlockScans() {
    for (int s = 0; s < 4; ++s)
      for (int j = 0; j < 16; ++j) parts[s][j] = h264::zigzagScan8x8[4 * j + s];
  }
  const uint8_t* luma4x4 = h264::zigzagScan4x4.data();  // also chroma AC
  const uint8_t* luma8x8 = h264::zigzagScan8x8.data();
  uint8_t parts[4][16] = {};  // part s of an 8x8 block read as four: position j is 8x8 position 4j + s
  uint8_t chromaDc[4] = {0, 16, 32, 48};
};

// A bit reader over exactly the bytes of some written data (so that a read beyond them is
// caught), cut to `bitCount` bits.
class ExactBits {
 public:
  ExactBits(const std::vector<uint8_t>& data, uint32_t bitCount, bool softEnd) { reset(data, bitCount, softEnd); }
  void reset(const std::vector<uint8_t>& data, uint32_t bitCount, bool softEnd) {
    uint32_t bytes = (bitCount + 7) / 8;
    storage_ = std::make_unique<uint8_t[]>(bytes == 0 ? 1 : bytes);
    for (uint32_t i = 0; i < bytes; ++i) storage_[i] = data[i];
    EXPECT_EQ(bits_.init(storage_.get(), bitCount), h264::Ok);
    bits_.setSoftEnd(softEnd);
  }
  h264::BitReadBuffer& bits() { return bits_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  h264::BitReadBuffer bits_;
};

// Fragments joined in one buffer as the decoder joins the packets of one NAL unit, with the bit
// reader over them and its fragment table.
// The payload may begin `headerBytes` into the first fragment, as that of a unit whose fragment
// table starts at its NAL unit header.
struct JoinedFragments {
  explicit JoinedFragments(const std::vector<std::vector<uint8_t>>& fragments, uint32_t headerBytes = 0) {
    for (const auto& f : fragments) {
      starts.push_back(bytes.size());
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    starts.push_back(bytes.size());
    storage = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), storage.get());
    for (size_t s : starts) positions.push_back(storage.get() + s);
    // The payload ends at its stop bit.
    uint32_t last = static_cast<uint32_t>(bytes.size());
    while (last > 0 && bytes[last - 1] == 0) --last;
    uint32_t length = 8 * last;
    while (length > 0 && ((bytes[(length - 1) / 8] >> (7 - (length - 1) % 8)) & 1) == 0) --length;
    EXPECT_EQ(bits.init(storage.get() + headerBytes, length - 8 * headerBytes, static_cast<uint32_t>(fragments.size()),
                        positions.data()),
              h264::Ok);
    bits.shareSoftEnd(&softEnd);
    softEnd.on = true;
  }
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;
  std::unique_ptr<uint8_t[]> storage;
  std::vector<const uint8_t*> positions;
  h264::SoftEndSwitch softEnd;
  h264::BitReadBuffer bits;
};

// One refinement macroblock R (address 4 of a picture of 3x4 macroblocks, so that it has left
// and above neighbours, also in a field) and the accumulated macroblock A.
class RefinementBlocks {
 public:
  static constexpr uint32_t kCurrent = 4;
  static constexpr uint32_t kLeft = 3;
  static constexpr uint32_t kAbove = 1;

  explicit RefinementBlocks(bool entropyCodingMode, bool fieldPicture = false) {
    header_ = makeTestSliceHeader({.widthInMbs = 3,
                                   .heightInMbs = 4,
                                   .sliceType = 0,
                                   .transform8x8Mode = true,
                                   .entropyCodingMode = entropyCodingMode,
                                   .fieldPicture = fieldPicture});
    EXPECT_EQ(refinement_.initPicture(3, 4, false), h264::Ok);
    EXPECT_EQ(refinement_.initSlice(*header_, h264::MbPass::Parse), h264::Ok);
    EXPECT_EQ(accumulated_.initPicture(3, 4, false), h264::Ok);
    for (uint32_t address : {kAbove, kLeft}) neighbour(address);
    EXPECT_EQ(refinement_.initMbAddress(kCurrent, access_), h264::Ok);
    access_->current->mbMode = h264::Inter16x16;
    accumulated().mbMode = h264::Inter16x16;
  }

  h264::SliceHeader& header() { return *header_; }
  h264::MbAccess& r() { return *access_; }
  h264::MacroblockData& rMb() { return *access_->current; }
  h264::MacroblockData& accumulated() { return accumulated_.mb(kCurrent); }
  // A macroblock of the refinement slice around R; untouched ones are unavailable.
  h264::MacroblockData& neighbour(uint32_t address) {
    h264::MbAccess* access = nullptr;
    EXPECT_EQ(refinement_.initMbAddress(address, access), h264::Ok);
    access->current->skipFlag = false;
    access->current->mbMode = h264::Inter16x16;
    return *access->current;
  }
  // The neighbours are set: the access of R again.
  h264::MbAccess& current() {
    EXPECT_EQ(refinement_.initMbAddress(kCurrent, access_), h264::Ok);
    return *access_;
  }

  // The store entries of a block's scan positions, from the standard's scans.
  static int luma4x4Entry(int block, int position, bool field = false) {
    return 16 * block + (field ? h264::fieldScan4x4 : h264::zigzagScan4x4)[position];
  }
  static int luma8x8Entry(int block8x8, int position, bool field = false) {
    return 64 * block8x8 + (field ? h264::fieldScan8x8 : h264::zigzagScan8x8)[position];
  }
  static int chromaDcEntry(int component, int position) { return 256 + 64 * component + 16 * position; }
  static int chromaAcEntry(int block, int position, bool field = false) {
    return 256 + 16 * block + (field ? h264::fieldScan4x4 : h264::zigzagScan4x4)[position];
  }

  int16_t& rAt(int entry) { return rMb().coefficients->coefficient[entry]; }
  int16_t& aAt(int entry) { return accumulated().coefficients->coefficient[entry]; }

 private:
  std::unique_ptr<h264::SliceHeader> header_;
  h264::MbDataControl refinement_;
  h264::MbDataControl accumulated_;
  h264::MbAccess* access_ = nullptr;
};

}  // namespace h264test
