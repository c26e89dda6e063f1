// Neighbours in MBAFF frames: every case of Table 6-4 for luma and chroma, over every mix of
// frame and field pairs around the current one; the intra availability of a frame macroblock
// next to a field pair; the inferred field flag of a pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "macroblock/mb_data_control.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

using namespace h264;

namespace {

// A picture of 3 x 2 macroblock pairs: the current pair at pair row 1, column 1, with the pairs
// A (left), B (above), C (above right) and D (above left) around it.
struct MbaffPicture {
  static constexpr uint32_t Width = 3;
  static constexpr uint32_t Height = 4;
  std::shared_ptr<SequenceParameterSet> sps = std::make_shared<SequenceParameterSet>();
  std::shared_ptr<PictureParameterSet> pps = std::make_shared<PictureParameterSet>();
  std::unique_ptr<SliceHeader> slice;
  MbDataControl control;

  MbaffPicture() {
    sps->frameWidthInMbs = Width;
    sps->frameHeightInMbs = Height;
    sps->frame_mbs_only_flag = false;
    sps->mb_adaptive_frame_field_flag = true;
    pps->picInitQp = 26;
    slice = std::make_unique<SliceHeader>(sps, pps);
    EXPECT_EQ(control.initPicture(Width, Height, true), Ok);
    MbAccess* a = nullptr;
    EXPECT_EQ(control.initSlice(*slice, MbPass::Parse), Ok);
    for (uint32_t address = 0; address < Width * Height; ++address) EXPECT_EQ(control.initMbAddress(address, a), Ok);
  }

  // The macroblock of pair (pairRow, column), top or bottom.
  MacroblockData& mb(int pairRow, int column, int bottom) {
    return control.mb(static_cast<uint32_t>((2 * pairRow + bottom) * static_cast<int>(Width) + column));
  }
  void setPairField(int pairRow, int column, bool field) {
    mb(pairRow, column, 0).fieldFlag = mb(pairRow, column, 1).fieldFlag = field;
  }
  MbAccess& access(bool bottom) {
    MbAccess* a = nullptr;
    EXPECT_EQ(control.initSlice(*slice, MbPass::Decode), Ok);
    EXPECT_EQ(control.initMbAddress(2 * (Width + 1) + (bottom ? 1 : 0), a), Ok);
    return *a;
  }
};

// Where Table 6-4 puts a neighbouring location: the pair (relative to the current one), its top
// (0) or bottom (1) macroblock, and yM; available false when the table has no macroblock.
struct Expected {
  bool available = false;
  int pairRow = 0;
  int pairColumn = 0;
  int bottom = 0;
  int yM = 0;
};

Expected at(int pairRowOffset, int pairColumnOffset, int bottom, int yM) {
  return Expected{true, pairRowOffset, pairColumnOffset, bottom, yM};
}

// Table 6-4 for maxW = maxH = n, row by row. currFrame/top describe the current macroblock,
// xFrame the pair that mbAddrX names.
Expected table64(bool currFrame, bool top, bool xFrame, int xN, int yN, int n) {
  const int yHalf = n / 2;
  if (xN > n - 1 && yN >= 0) return {};
  if (yN > n - 1) return {};
  if (xN >= 0 && xN <= n - 1 && yN >= 0) return at(0, 0, top ? 0 : 1, yN);  // CurrMbAddr
  if (currFrame) {
    if (top) {
      if (xN < 0 && yN < 0) return at(-1, -1, 1, yN);                        // mbAddrD + 1
      if (xN < 0) {                                                          // mbAddrA
        if (xFrame) return at(0, -1, 0, yN);
        return (yN % 2 == 0) ? at(0, -1, 0, yN >> 1) : at(0, -1, 1, yN >> 1);
      }
      if (xN <= n - 1) return at(-1, 0, 1, yN);                              // mbAddrB + 1
      return at(-1, 1, 1, yN);                                               // mbAddrC + 1
    }
    if (xN < 0 && yN < 0) {                                                  // mbAddrA
      if (xFrame) return at(0, -1, 0, yN);
      // The row above the bottom macroblock's first row lies in the bottom field macroblock.
      return at(0, -1, 1, (yN + n) >> 1);
    }
    if (xN < 0) {                                                            // mbAddrA
      if (xFrame) return at(0, -1, 1, yN);
      return (yN % 2 == 0) ? at(0, -1, 0, (yN + n) >> 1) : at(0, -1, 1, (yN + n) >> 1);
    }
    if (xN <= n - 1) return at(0, 0, 0, yN);                                 // CurrMbAddr - 1
    return {};                                                               // not available
  }
  if (top) {
    if (xN < 0 && yN < 0) return xFrame ? at(-1, -1, 1, 2 * yN) : at(-1, -1, 0, yN);  // mbAddrD
    if (xN < 0) {                                                            // mbAddrA
      if (!xFrame) return at(0, -1, 0, yN);
      return yN < yHalf ? at(0, -1, 0, yN << 1) : at(0, -1, 1, (yN << 1) - n);
    }
    if (xN <= n - 1) return xFrame ? at(-1, 0, 1, 2 * yN) : at(-1, 0, 0, yN);          // mbAddrB
    return xFrame ? at(-1, 1, 1, 2 * yN) : at(-1, 1, 0, yN);                           // mbAddrC
  }
  if (xN < 0 && yN < 0) return at(-1, -1, 1, yN);                            // mbAddrD + 1
  if (xN < 0) {                                                              // mbAddrA
    if (!xFrame) return at(0, -1, 1, yN);
    return yN < yHalf ? at(0, -1, 0, (yN << 1) + 1) : at(0, -1, 1, (yN << 1) + 1 - n);
  }
  if (xN <= n - 1) return at(-1, 0, 1, yN);                                  // mbAddrB + 1
  return at(-1, 1, 1, yN);                                                   // mbAddrC + 1
}

// The pair mbAddrX of Table 6-4 for a location outside the current macroblock, relative to the
// current pair.
void pairOf(bool currFrame, bool top, int xN, int yN, int n, int& rowOffset, int& columnOffset) {
  rowOffset = 0;
  columnOffset = 0;
  const bool bottomFrame = currFrame && !top;
  if (xN < 0 && yN < 0) {  // D, or A for the bottom frame macroblock
    rowOffset = bottomFrame ? 0 : -1;
    columnOffset = -1;
  } else if (xN < 0) {     // A
    columnOffset = -1;
  } else if (yN < 0) {     // B or C; the own pair for the bottom frame macroblock
    rowOffset = bottomFrame ? 0 : -1;
    columnOffset = xN > n - 1 ? 1 : 0;
  }
}

TEST(MbaffNeighbours, EveryCaseOfTable64) {
  const int locations[][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {-1, 6}, {-1, 7}, {-1, 8}, {-1, 9}, {-1, 14}, {-1, 15},
                              {0, -1},  {5, -1}, {15, -1}, {16, -1}, {16, 0}, {3, 3},  {15, 15}, {0, 16}};
  int checked = 0;
  for (int mix = 0; mix < 32; ++mix) {
    // Field or frame: the current pair, A, B, C, D.
    const bool currentField = mix & 1;
    const bool fieldA = mix & 2, fieldB = mix & 4, fieldC = mix & 8, fieldD = mix & 16;
    MbaffPicture p;
    p.setPairField(1, 1, currentField);
    p.setPairField(1, 0, fieldA);
    p.setPairField(0, 1, fieldB);
    p.setPairField(0, 2, fieldC);
    p.setPairField(0, 0, fieldD);
    for (int bottom = 0; bottom < 2; ++bottom) {
      MbAccess& a = p.access(bottom != 0);
      for (int size : {16, 8}) {
        for (const auto& location : locations) {
          int xN = location[0];
          int yN = location[1];
          if (size == 8) {  // the same places in chroma
            xN = xN < 0 ? -1 : (xN >= 16 ? 8 : xN / 2);
            yN = yN < 0 ? -1 : yN / 2;
          }
          int rowOffset = 0;
          int columnOffset = 0;
          const bool currFrame = !currentField;
          pairOf(currFrame, bottom == 0, xN, yN, size, rowOffset, columnOffset);
          bool xField = currentField;
          if (rowOffset == 0 && columnOffset == -1) xField = fieldA;
          if (rowOffset == -1 && columnOffset == 0) xField = fieldB;
          if (rowOffset == -1 && columnOffset == 1) xField = fieldC;
          if (rowOffset == -1 && columnOffset == -1) xField = fieldD;
          const Expected e = table64(currFrame, bottom == 0, !xField, xN, yN, size);
          const NeighbourBlock n = size == 16 ? a.lumaNeighbour(xN, yN) : a.chromaNeighbour(xN, yN);
          const std::string what = "mix " + std::to_string(mix) + (bottom ? " bottom" : " top") + " size " +
                                   std::to_string(size) + " at (" + std::to_string(xN) + ", " + std::to_string(yN) + ")";
          ASSERT_EQ(n.available, e.available) << what;
          if (!e.available) {
            EXPECT_EQ(n.mb, a.sentinel) << what;
            continue;
          }
          EXPECT_EQ(n.mb, &p.mb(1 + e.pairRow, 1 + e.pairColumn, e.bottom)) << what;
          EXPECT_EQ(n.yW, (e.yM + size) % size) << what;
          EXPECT_EQ(n.xW, (xN + size) % size) << what;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1500);
}

// Pairs of other slices (and outside the picture) are unavailable however the table reaches them.
TEST(MbaffNeighbours, PairsOfOtherSlicesAreUnavailable) {
  MbaffPicture p;
  MbAccess* a = nullptr;
  // A second slice starts at the current pair: A, B, C and D belong to the first one.
  ASSERT_EQ(p.control.initSlice(*p.slice, MbPass::Parse), Ok);
  ASSERT_EQ(p.control.initMbAddress(8, a), Ok);
  p.mb(1, 1, 0).sliceId = p.mb(1, 1, 1).sliceId = 1;
  ASSERT_EQ(p.control.initMbAddress(9, a), Ok);
  EXPECT_FALSE(a->lumaNeighbour(-1, 0).available);
  EXPECT_FALSE(a->lumaNeighbour(-1, -1).available);
  NeighbourBlock above = a->lumaNeighbour(0, -1);
  ASSERT_TRUE(above.available);  // the top macroblock of the own pair
  EXPECT_EQ(above.mb, &p.mb(1, 1, 0));
  EXPECT_EQ(a->leftPair[0], a->sentinel);
  EXPECT_EQ(a->abovePair[1], a->sentinel);
  // The first pair of the picture has no pairs around it.
  ASSERT_EQ(p.control.initSlice(*p.slice, MbPass::WholePicture), Ok);
  ASSERT_EQ(p.control.initMbAddress(1, a), Ok);
  EXPECT_FALSE(a->lumaNeighbour(-1, 3).available);
  EXPECT_TRUE(a->lumaNeighbour(4, -1).available);  // the bottom frame macroblock's own top one
  EXPECT_FALSE(a->lumaNeighbour(16, -1).available);
  // MBAFF addresses: the bottom macroblock of pair 4 is at frame row 3.
  ASSERT_EQ(p.control.initMbAddress(9, a), Ok);
  EXPECT_EQ(a->row, 3);
  EXPECT_EQ(a->column, 1);
  EXPECT_FALSE(a->isTopMb);
  EXPECT_EQ(a->address, 9);
  EXPECT_EQ(a->pairOther, &p.mb(1, 1, 0));
}

// Under constrained intra prediction a frame macroblock next to a field pair with one inter
// macroblock has no usable left side in either half; a field macroblock next to a frame pair
// loses only the half next to the inter macroblock.
TEST(MbaffNeighbours, IntraAvailabilityNextToPairsOfTheOtherKind) {
  for (bool currentField : {false, true}) {
    MbaffPicture p;
    p.pps->constrained_intra_pred_flag = true;
    MbAccess* a = nullptr;
    // Slice data are taken per slice: parse again with the flag set.
    ASSERT_EQ(p.control.initPicture(MbaffPicture::Width, MbaffPicture::Height, true), Ok);
    ASSERT_EQ(p.control.initSlice(*p.slice, MbPass::Parse), Ok);
    for (uint32_t address = 0; address < 12; ++address) {
      ASSERT_EQ(p.control.initMbAddress(address, a), Ok);
      a->current->mbMode = IntraNxN;
    }
    p.setPairField(1, 1, currentField);
    p.setPairField(1, 0, !currentField);
    p.mb(1, 0, 1).mbMode = Inter16x16;  // the bottom macroblock of the left pair
    for (int bottom = 0; bottom < 2; ++bottom) {
      MbAccess& access = p.access(bottom != 0);
      // Bit 0 of each nibble: the left side of the upper and of the lower half.
      const uint32_t upperLeft = access.intraAvailability & 1u;
      const uint32_t lowerLeft = (access.intraAvailability >> 4) & 1u;
      if (!currentField) {
        EXPECT_EQ(upperLeft, 1u) << "frame " << bottom;
        EXPECT_EQ(lowerLeft, 1u) << "frame " << bottom;
      } else {
        EXPECT_EQ(upperLeft, 0u) << "field " << bottom;  // rows 0..7 lie in the top frame macroblock
        EXPECT_EQ(lowerLeft, 1u) << "field " << bottom;
      }
    }
  }
}

TEST(MbaffNeighbours, PairWithoutFieldFlagTakesTheLeftThenTheAbovePair) {
  MbaffPicture p;
  p.setPairField(1, 0, true);
  p.setPairField(0, 1, false);
  EXPECT_TRUE(p.access(false).inferredFieldFlag());
  p.setPairField(1, 0, false);
  p.setPairField(0, 1, true);
  EXPECT_FALSE(p.access(false).inferredFieldFlag());  // the left pair decides when there is one
  // A second slice at the current pair: neither neighbour counts, so frame.
  MbAccess* a = nullptr;
  ASSERT_EQ(p.control.initSlice(*p.slice, MbPass::Parse), Ok);
  ASSERT_EQ(p.control.initMbAddress(8, a), Ok);
  p.mb(1, 1, 0).sliceId = 1;
  ASSERT_EQ(p.control.initSlice(*p.slice, MbPass::Decode), Ok);
  ASSERT_EQ(p.control.initMbAddress(8, a), Ok);
  EXPECT_FALSE(a->inferredFieldFlag());
  // Setting the flag of a pair sets both macroblocks, their motion records and picStructure.
  a->setPairFieldFlag(true);
  EXPECT_TRUE(p.mb(1, 1, 1).fieldFlag);
  EXPECT_TRUE(p.mb(1, 1, 1).motion[1]->fieldFlag);
  EXPECT_EQ(a->picStructure, 1);
}

}  // namespace
