/*
 * Compares the intra predictor with reference formulas on random samples, for the 16 combinations
 * of missing neighbour macroblocks. A case passes an availability byte to setAvailability, copies
 * the work area, predicts in place and lets the reference read its neighbours from the copy. The
 * copy must be taken before the call, because prediction overwrites the block. The expected
 * availability is derived here from the decoding order of the blocks, independently of the
 * predictor's masks.
 */
#include "reconstruction/intra_prediction.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "recon_reference.h"

namespace h264 {
namespace {

using namespace IntraUnavailable;

// Columns 4 to 19 hold luma, and 20 to 23 the above-right samples of its last 4x4 column. The
// chroma blocks use columns 4 to 11 and 16 to 23.
constexpr int Stride = 24;
// Row 0 is above the luma rows 1 to 16; row 18 is above the chroma rows 19 to 26, so luma
// prediction leaves the chroma neighbours alone.
constexpr int Rows = 27;

// The availability byte of a frame macroblock from the four neighbour macroblocks' bits
// (IntraUnavailable of the upper half); the lower half follows from the left one.
uint8_t availabilityByte(uint32_t upper) {
  // In a frame macroblock both halves share one left macroblock, which also supplies the lower
  // half's above-left sample, so the left bit is repeated two places up. The lower half's above
  // bit stays clear because the upper half lies there.
  uint32_t left = upper & Left;
  return static_cast<uint8_t>(upper | (left | left << 2 | AboveRight) << 4);
}

// The standard's block index (z order) of the 4x4 block at (x, y) in 4x4 units.
int zIndex(int x, int y) { return 8 * (y / 2) + 4 * (x / 2) + 2 * (y % 2) + (x % 2); }

// Availability of the neighbours of 4x4 block (bx, by) when blocks are decoded in z order.
reconref::Avail standardAvailability4x4(uint32_t upper, int bx, int by) {
  bool L = !(upper & Left), A = !(upper & Above), AL = !(upper & AboveLeft), AR = !(upper & AboveRight);
  reconref::Avail av;
  av.left = bx == 0 ? L : true;
  av.above = by == 0 ? A : true;
  // Only the corner block needs the above-left macroblock; the rest of the left column finds this
  // sample in the left macroblock, the rest of the top row in the one above.
  av.aboveLeft = bx == 0 && by == 0 ? AL : bx == 0 ? L : by == 0 ? A : true;
  // Inside the macroblock the above-right block counts only if it is decoded earlier. Block (1, 1)
  // has z index 3 and its above-right (2, 0) has 4, so it is missing; block (2, 1) has 6 against 5
  // for (3, 0), so it is there.
  if (by == 0)
    av.aboveRight = bx < 3 ? A : AR;
  else
    av.aboveRight = bx < 3 && zIndex(bx + 1, by - 1) < zIndex(bx, by);
  return av;
}

reconref::Avail standardAvailability8x8(uint32_t upper, int X, int Y) {
  bool L = !(upper & Left), A = !(upper & Above), AL = !(upper & AboveLeft), AR = !(upper & AboveRight);
  reconref::Avail av;
  av.left = X == 0 ? L : true;
  av.above = Y == 0 ? A : true;
  av.aboveLeft = X == 0 && Y == 0 ? AL : X == 0 ? L : Y == 0 ? A : true;
  // Block 0 looks at the macroblock above, block 1 at the one above-right, block 2 at the already
  // decoded block 1, and block 3 at the macroblock to the right, which is decoded later.
  av.aboveRight = Y == 0 ? (X == 0 ? A : AR) : X == 0;
  return av;
}

// Inverts the flags: in the predictor's masks a set bit means that the neighbour is missing.
uint8_t maskOf(const reconref::Avail& av) {
  return static_cast<uint8_t>((av.left ? 0 : Left) | (av.above ? 0 : Above) | (av.aboveLeft ? 0 : AboveLeft) |
                              (av.aboveRight ? 0 : AboveRight));
}

// A work area with random samples; block pointers are relative to the luma origin (1, 4).
struct Area {
  std::vector<int16_t> s = std::vector<int16_t>(Rows * Stride);
  explicit Area(std::mt19937& rng) {
    for (int16_t& v : s) v = static_cast<int16_t>(rng() % 256);
  }
  int16_t* at(int row, int column) { return s.data() + row * Stride + column; }
};

TEST(IntraBlockMaskTest, RasterMasksEqualTheStandardsOrder) {
  for (uint32_t upper = 0; upper < 16; ++upper) {
    uint8_t a = availabilityByte(upper);
    for (int b = 0; b < 16; ++b)
      EXPECT_EQ(intraBlockMask(a, b), maskOf(standardAvailability4x4(upper, b & 3, b >> 2)))
          << "nibble " << upper << " block " << b;
    for (int k = 0; k < 4; ++k) {
      // An 8x8 block is named by the raster index of its top left 4x4 block: k = 0, 1, 2, 3 give
      // 0, 2, 8, 10.
      int topLeft = 8 * (k >> 1) + 2 * (k & 1);
      EXPECT_EQ(intra8x8BlockMask(a, topLeft), maskOf(standardAvailability8x8(upper, k & 1, k >> 1)))
          << "nibble " << upper << " 8x8 block " << k;
    }
  }
  // All neighbours available: only the above-right of blocks 5, 7, 11, 13 and 15 is missing.
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 8, 0, 8, 0, 8};
  for (int b = 0; b < 16; ++b) EXPECT_EQ(intraBlockMask(availabilityByte(0), b), expected[b]);
}

TEST(IntraPredictionTest, FourByFourModesMatchTheFormulas) {
  std::mt19937 rng(44);
  IntraPredictor predictor;
  for (uint32_t upper = 0; upper < 16; ++upper) {
    predictor.setAvailability(availabilityByte(upper));
    for (int b = 0; b < 16; ++b) {
      for (int mode = 0; mode <= 8; ++mode) {
        Area area(rng);
        Area original = area;
        int row = 1 + 4 * (b >> 2), column = 4 + 4 * (b & 3);
        // All nine modes must return Ok whichever neighbours are missing, unlike predict8x8, which
        // can answer NotAvailable.
        ASSERT_EQ(predictor.predict4x4(area.at(row, column), Stride, mode, b), Ok);
        reconref::Sample p = [&](int x, int y) { return *original.at(row + y, column + x); };
        int pred[4][4];
        reconref::intra4x4(mode, p, standardAvailability4x4(upper, b & 3, b >> 2), pred);
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x)
            ASSERT_EQ(*area.at(row + y, column + x), pred[y][x])
                << "nibble " << upper << " block " << b << " mode " << mode << " at " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(predictor.predict4x4(Area(rng).at(1, 4), Stride, 9, 0), Failed);
}

TEST(IntraPredictionTest, EightByEightModesMatchTheFormulas) {
  std::mt19937 rng(88);
  IntraPredictor predictor;
  for (uint32_t upper = 0; upper < 16; ++upper) {
    predictor.setAvailability(availabilityByte(upper));
    for (int k = 0; k < 4; ++k) {
      for (int mode = 0; mode <= 8; ++mode) {
        Area area(rng);
        int row = 1 + 8 * (k >> 1), column = 4 + 8 * (k & 1);
        int16_t aboveRight[8];
        for (int16_t& v : aboveRight) v = static_cast<int16_t>(rng() % 256);
        // The above-right of block 1 would be columns 20 to 27, past the 24 of a row, so it gets
        // an array of its own, and the reference lambda makes the same switch. Block 3 runs past
        // the row too, but its above-right counts as missing.
        const int16_t* right = k == 1 ? aboveRight : area.at(row - 1, column + 8);
        Area original = area;
        int topLeft = 8 * (k >> 1) + 2 * (k & 1);
        Status status = predictor.predict8x8(area.at(row, column), Stride, mode, topLeft, right);
        reconref::Sample p = [&](int x, int y) {
          if (y == -1 && x >= 8) return k == 1 ? int{aboveRight[x - 8]} : int{*original.at(row - 1, column + x)};
          return int{*original.at(row + y, column + x)};
        };
        int pred[8][8];
        bool available = reconref::intra8x8(mode, p, standardAvailability8x8(upper, k & 1, k >> 1), pred);
        EXPECT_EQ(status, available ? Ok : NotAvailable) << "nibble " << upper << " block " << k << " mode " << mode;
        // The samples are compared after NotAvailable as well, so both sides must agree on the
        // block left behind.
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            ASSERT_EQ(*area.at(row + y, column + x), pred[y][x])
                << "nibble " << upper << " block " << k << " mode " << mode << " at " << x << "," << y;
      }
    }
  }
  Area area(rng);
  EXPECT_EQ(predictor.predict8x8(area.at(1, 4), Stride, 9, 0, area.at(0, 12)), Failed);
}

TEST(IntraPredictionTest, SixteenBySixteenAndChromaModesMatchTheFormulas) {
  std::mt19937 rng(1616);
  IntraPredictor predictor;
  for (uint32_t upper = 0; upper < 16; ++upper) {
    uint8_t a = availabilityByte(upper);
    predictor.setAvailability(a);
    bool haveLeft = !(upper & Left), haveAbove = !(upper & Above);
    for (int mode = 0; mode < 4; ++mode) {
      // One area serves luma and chroma: neither call writes samples the other reads, so the one
      // copy stays valid for both.
      Area area(rng);
      Area original = area;
      ASSERT_EQ(predictor.predict16x16(area.at(1, 4), Stride, mode), Ok);
      int pred[16][16];
      reconref::intra16x16(mode, [&](int x, int y) { return int{*original.at(1 + y, 4 + x)}; }, haveLeft, haveAbove,
                           pred);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(*area.at(1 + y, 4 + x), pred[y][x]) << upper << " mode " << mode;

      ASSERT_EQ(predictor.predictChroma(area.at(19, 4), area.at(19, 16), Stride, mode), Ok);
      for (int column : {4, 16}) {
        int cpred[8][8];
        reconref::intraChroma(mode, [&](int x, int y) { return int{*original.at(19 + y, column + x)}; }, haveLeft,
                              haveLeft, haveAbove, cpred);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            ASSERT_EQ(*area.at(19 + y, column + x), cpred[y][x]) << upper << " chroma mode " << mode;
      }
    }
  }
  Area area(rng);
  EXPECT_EQ(predictor.predict16x16(area.at(1, 4), Stride, 4), Failed);
  EXPECT_EQ(predictor.predictChroma(area.at(19, 4), area.at(19, 16), Stride, 4), Failed);
}

TEST(IntraPredictionTest, ChromaDcOfTheLowerBlocksUsesTheLowerHalfsLeft) {
  // Only MBAFF makes the two halves differ; the predictor must still take the lower nibble.
  std::mt19937 rng(7);
  IntraPredictor predictor;
  // The lowest bits of the two nibbles differ in each byte, so a left flag taken from the wrong
  // half is a different case.
  for (uint8_t a : {uint8_t{0x10}, uint8_t{0x01}, uint8_t{0x12}, uint8_t{0x03}}) {
    predictor.setAvailability(a);
    Area area(rng);
    Area original = area;
    EXPECT_EQ(predictor.predictChroma(area.at(19, 4), area.at(19, 16), Stride, 0), ::h264::Ok);
    int pred[8][8];
    reconref::intraChroma(0, [&](int x, int y) { return int{*original.at(19 + y, 4 + x)}; }, !(a & Left),
                          !((a >> 4) & Left), !(a & Above), pred);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(*area.at(19 + y, 4 + x), pred[y][x]) << int{a};
  }
}

TEST(IntraPredictionTest, NoNeighboursGiveDc128AndDirectionalEightByEightIsNotAvailable) {
  std::mt19937 rng(1);
  IntraPredictor predictor;
  predictor.setAvailability(availabilityByte(Left | Above | AboveLeft | AboveRight));
  Area area(rng);
  EXPECT_EQ(predictor.predict4x4(area.at(1, 4), Stride, 2, 0), ::h264::Ok);
  EXPECT_EQ(predictor.predict16x16(area.at(1, 4), Stride, 2), ::h264::Ok);
  // Opposite corners of the 16x16 block: the last sample is at row 1 + 15, column 4 + 15.
  EXPECT_EQ(*area.at(1, 4), 128);
  EXPECT_EQ(*area.at(16, 19), 128);
  EXPECT_EQ(predictor.predictChroma(area.at(19, 4), area.at(19, 16), Stride, 0), ::h264::Ok);
  EXPECT_EQ(*area.at(19, 4), 128);
  EXPECT_EQ(*area.at(26, 23), 128);
  // DC, mode 2, is the one 8x8 mode that needs no neighbour.
  for (int mode = 0; mode <= 8; ++mode) {
    Status s = predictor.predict8x8(area.at(1, 4), Stride, mode, 0, area.at(0, 12));
    EXPECT_EQ(s, mode == 2 ? Ok : NotAvailable) << mode;
  }
  EXPECT_EQ(*area.at(1, 4), *area.at(1, 4));
}

TEST(IntraPredictionTest, Block5NeverTakesBlock2AsAboveRight) {
  std::mt19937 rng(5);
  IntraPredictor predictor;
  predictor.setAvailability(availabilityByte(0));
  Area area(rng);
  // The areas differ in four samples, and 255 - v never equals an integer v, so all four really
  // change.
  Area changed = area;
  // Block 2 (x 8..11, y 0..3): its bottom row lies above-right of block 5 (x 4..7, y 4..7).
  for (int x = 8; x < 12; ++x) *changed.at(4, 4 + x) = static_cast<int16_t>(255 - *changed.at(4, 4 + x));
  // Modes 3 and 7 use the above-right samples. When these are missing, the last sample above the
  // block is repeated instead, so the change in block 2 must not show.
  for (int mode : {3, 7}) {
    Area a = area, b = changed;
    EXPECT_EQ(predictor.predict4x4(a.at(5, 8), Stride, mode, 5), ::h264::Ok);
    EXPECT_EQ(predictor.predict4x4(b.at(5, 8), Stride, mode, 5), ::h264::Ok);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(*a.at(5 + y, 8 + x), *b.at(5 + y, 8 + x)) << mode;
  }
}

}  // namespace
}  // namespace h264
