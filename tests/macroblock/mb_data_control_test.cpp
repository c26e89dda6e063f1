#include <gtest/gtest.h>

#include <memory>

#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

using namespace h264;

namespace {

struct Fixture {
  std::shared_ptr<SequenceParameterSet> sps = std::make_shared<SequenceParameterSet>();
  std::shared_ptr<PictureParameterSet> pps = std::make_shared<PictureParameterSet>();
  std::unique_ptr<SliceHeader> slice;
  MbDataControl control;

  // Sets picInitQp 30 and slice_qp_delta -2, which gives the slice QP of 28 that the tests expect.
  // The default picture has 4 x 3 macroblocks, addresses 0 to 11.
  explicit Fixture(uint32_t width = 4, uint32_t height = 3) {
    sps->frameWidthInMbs = width;
    sps->frameHeightInMbs = height;
    pps->picInitQp = 30;
    slice = std::make_unique<SliceHeader>(sps, pps);
    slice->slice_qp_delta = -2;
    EXPECT_EQ(control.initPicture(width, height, false), Ok);
  }
};

}  // namespace

TEST(MbDataControl, NeighboursOfOtherSlicesAreTheSentinel) {
  Fixture f;
  MbAccess* a = nullptr;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  // Fills row 0 and the first two macroblocks of row 1, so the left (5) and above (2) neighbours
  // of macroblock 6 exist but belong to slice 0.
  for (uint32_t address = 0; address < 6; ++address) ASSERT_EQ(f.control.initMbAddress(address, a), Ok);
  // Second slice starts at address 6 (row 1, column 2).
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  ASSERT_EQ(f.control.initMbAddress(6, a), Ok);
  EXPECT_EQ(a->current->sliceId, 1);
  EXPECT_EQ(a->current->qp, 28);  // the slice's QP starts the prediction again
  EXPECT_FALSE(a->isAvailable(a->left));
  EXPECT_FALSE(a->isAvailable(a->above));
  EXPECT_TRUE(a->left->skipFlag);  // the sentinel reads as skipped
  EXPECT_EQ(a->left->sliceId, -1);
  // The four low bits are all set here, where the neighbours 5, 2, 1 and 3 all belong to slice 0.
  EXPECT_EQ(a->intraAvailability & 0x0F, 0x0F);
  ASSERT_EQ(f.control.initMbAddress(7, a), Ok);
  EXPECT_TRUE(a->isAvailable(a->left));
  EXPECT_EQ(a->left, &f.control.mb(6));
  // A block in the left macroblock and one inside the current one.
  NeighbourBlock n = a->leftOfLumaBlock(4);
  EXPECT_EQ(n.mb, &f.control.mb(6));
  EXPECT_EQ(n.block4x4(), 7);
  n = a->aboveOfLumaBlock(5);
  EXPECT_EQ(n.mb, a->current);
  EXPECT_EQ(n.block4x4(), 1);
  n = a->aboveOfLumaBlock(0);
  EXPECT_FALSE(n.available);  // row 0 above is in slice 0
  EXPECT_EQ(f.control.sliceCount(), 2);

  // In a whole-picture pass neighbours of other slices are reachable; outside the picture not.
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::WholePicture), Ok);
  // The row comes first: row 1, column 2 is address 6, and the macroblock above it is 2. Row 3 is
  // refused further down because the rows end at 2.
  ASSERT_EQ(f.control.initMb(1, 2, a), Ok);
  EXPECT_EQ(a->above, &f.control.mb(2));
  ASSERT_EQ(f.control.initMb(0, 0, a), Ok);
  EXPECT_FALSE(a->isAvailable(a->left));
  EXPECT_EQ(f.control.initMb(3, 0, a), Failed);
}

TEST(MbDataControl, QpPredictionFollowsTheLastMacroblock) {
  Fixture f;
  MbAccess* a = nullptr;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  ASSERT_EQ(f.control.initMbAddress(0, a), Ok);
  EXPECT_EQ(a->lastQp, 28);
  // Stands in for a parser storing a decoded QP; the next macroblock must start from 35 and not
  // from the slice's 28.
  a->current->qp = 35;
  ASSERT_EQ(f.control.initMbAddress(1, a), Ok);
  EXPECT_EQ(a->lastQp, 35);
  EXPECT_EQ(a->current->qp, 35);
}

TEST(MbDataControl, FieldsShareTheArrayWithDoubledStride) {
  Fixture f(2, 4);
  MbAccess* a = nullptr;
  f.slice->field_pic_flag = true;
  f.slice->bottom_field_flag = true;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  EXPECT_EQ(f.control.heightInMbs(), 2u);
  ASSERT_EQ(f.control.initMb(1, 1, a), Ok);
  // Row 1 of the bottom field is frame row 2 * 1 + 1 = 3, so with two macroblocks per row the
  // index is 3 * 2 + 1 = 7.
  EXPECT_EQ(a->current, &f.control.mb(7));  // frame row 3
  EXPECT_EQ(a->above, &f.control.sentinel());  // not yet touched by this slice
  for (uint32_t address = 0; address < 2; ++address) ASSERT_EQ(f.control.initMbAddress(address, a), Ok);
  EXPECT_FALSE(f.control.pictureComplete());  // three of the bottom field's four
  f.slice->bottom_field_flag = false;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  for (uint32_t address = 0; address < 4; ++address) ASSERT_EQ(f.control.initMbAddress(address, a), Ok);
  EXPECT_TRUE(f.control.pictureComplete());  // the top field is complete
  // Bottom field address 2 was never visited, so the frame still lacks one macroblock although the
  // current field is complete.
  EXPECT_FALSE(f.control.frameComplete());
}

TEST(MbDataControl, NewPictureClearsTheRecords) {
  Fixture f;
  MbAccess* a = nullptr;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  ASSERT_EQ(f.control.initMbAddress(0, a), Ok);
  a->current->mbMode = Inter16x16;
  a->current->motion[0]->mv[3] = Mv{5, 6};
  a->current->coefficients->coefficient[9] = 4;      // block 0, marked coded
  a->current->coefficients->level[300] = 7;         // chroma AC block, marked coded
  a->current->codedBlockBits = 1u | 1u << 19;
  // The size is unchanged, so this checks that records are cleared even when the picture keeps its
  // dimensions.
  ASSERT_EQ(f.control.initPicture(4, 3, false), Ok);
  EXPECT_EQ(f.control.mb(0).motion[0]->mv[3], Mv{});
  EXPECT_EQ(f.control.mb(0).coefficients->coefficient[9], 0);
  EXPECT_EQ(f.control.mb(0).coefficients->level[300], 0);
  EXPECT_EQ(f.control.mb(0).sliceId, -1);
  EXPECT_EQ(f.control.touchedCount(), 0u);
  EXPECT_EQ(f.control.initPicture(0, 3, false), Failed);
}

namespace {

// Parses one macroblock at address into the control as the readers would: an inter record with
// a vector, an mvd, coefficients in luma block 0 and a chroma AC block (both halves), marked coded.
void writeMacroblock(Fixture& f, uint32_t address, int16_t value) {
  MbAccess* a = nullptr;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  ASSERT_EQ(f.control.initMbAddress(address, a), Ok);
  MacroblockData& mb = *a->current;
  mb.mbMode = Inter16x16;
  mb.motion[0]->mv[3] = Mv{5, 6};
  mb.mvd[0]->mvd[3] = Mv{1, 2};
  CoefficientStore& store = *mb.coefficients;
  store.coefficient[9] = value;
  store.coefficient[300] = value;
  if (store.level != nullptr) store.level[9] = store.level[300] = value;
  mb.codedBlockBits = 1u | 1u << 19;
}

bool storeIsClear(const CoefficientStore& store) {
  for (int e = 0; e < CoefficientStore::Entries; ++e)
    if (store.coefficient[e] != 0 || (store.level != nullptr && store.level[e] != 0)) return false;
  return true;
}

}  // namespace

// Frame stores that borrow one set of picture records in turn each start with cleared records and
// keep their own motion; the records follow the level layout their owner sets. A macroblock of a
// new picture reads as not decoded until it is parsed, and once the picture is finished without
// it, it is reset as a new picture's are.
TEST(MbDataControl, LentPictureRecordsStartEveryPictureCleared) {
  MbPictureRecords records;
  records.setLevels(false);
  Fixture first, second;
  ASSERT_EQ(first.control.initPicture(4, 3, false, records), Ok);
  EXPECT_EQ(first.control.mb(0).coefficients->level, nullptr);
  writeMacroblock(first, 5, 3);
  ASSERT_EQ(second.control.initPicture(4, 3, false, records), Ok);
  EXPECT_EQ(second.control.mb(5).coefficients, first.control.mb(5).coefficients);  // one set
  EXPECT_TRUE(storeIsClear(*second.control.mb(5).coefficients));
  EXPECT_EQ(second.control.mb(5).mvd[0]->mvd[3], Mv{});
  EXPECT_EQ(first.control.mb(5).motion[0]->mv[3], (Mv{5, 6}));  // the first picture keeps its motion
  EXPECT_NE(first.control.mb(5).motion[0], second.control.mb(5).motion[0]);

  // The same control borrowing again after it wrote (its store reused at once).
  writeMacroblock(second, 5, -4);
  ASSERT_EQ(second.control.initPicture(4, 3, false, records), Ok);
  EXPECT_TRUE(storeIsClear(*second.control.mb(5).coefficients));
  EXPECT_EQ(second.control.mb(5).sliceId, -1);
  second.control.finishPicture();
  EXPECT_EQ(second.control.mb(5).motion[0]->mv[3], Mv{});
  EXPECT_EQ(second.control.mb(5).mbMode, Skip);

  // A macroblock whose coefficients were released after reconstruction leaves nothing behind.
  writeMacroblock(second, 6, 5);
  second.control.releaseCoefficients(second.control.mb(6));
  EXPECT_TRUE(storeIsClear(*second.control.mb(6).coefficients));
  ASSERT_EQ(second.control.initPicture(4, 3, false, records), Ok);
  EXPECT_TRUE(storeIsClear(*second.control.mb(6).coefficients));

  // Levels provided afterwards are the values; from then on the records keep levels.
  writeMacroblock(second, 5, 9);
  ASSERT_EQ(second.control.provideLevels(), Ok);
  ASSERT_NE(second.control.mb(5).coefficients->level, nullptr);
  EXPECT_EQ(second.control.mb(5).coefficients->level[300], 9);
  EXPECT_EQ(second.control.mb(4).coefficients->level[300], 0);
  ASSERT_EQ(first.control.initPicture(4, 3, false, records), Ok);
  EXPECT_TRUE(storeIsClear(*first.control.mb(5).coefficients));
  EXPECT_NE(first.control.mb(5).coefficients->level, nullptr);

  // Another size makes them anew; a control that took its own records again keeps them apart.
  Fixture large(5, 3);
  ASSERT_EQ(large.control.initPicture(5, 3, false, records), Ok);
  EXPECT_TRUE(storeIsClear(*large.control.mb(14).coefficients));
  ASSERT_EQ(first.control.initPicture(4, 3, false), Ok);
  writeMacroblock(first, 5, 3);
  EXPECT_NE(first.control.mb(5).coefficients, large.control.mb(5).coefficients);
  EXPECT_TRUE(storeIsClear(*large.control.mb(5).coefficients));
}
