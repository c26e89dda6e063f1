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
  EXPECT_EQ(a->current, &f.control.mb(7));  // frame row 3
  EXPECT_EQ(a->above, &f.control.sentinel());  // not yet touched by this slice
  for (uint32_t address = 0; address < 2; ++address) ASSERT_EQ(f.control.initMbAddress(address, a), Ok);
  EXPECT_FALSE(f.control.pictureComplete());  // three of the bottom field's four
  f.slice->bottom_field_flag = false;
  ASSERT_EQ(f.control.initSlice(*f.slice, MbPass::Parse), Ok);
  for (uint32_t address = 0; address < 4; ++address) ASSERT_EQ(f.control.initMbAddress(address, a), Ok);
  EXPECT_TRUE(f.control.pictureComplete());  // the top field is complete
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
  ASSERT_EQ(f.control.initPicture(4, 3, false), Ok);
  EXPECT_EQ(f.control.mb(0).motion[0]->mv[3], Mv{});
  EXPECT_EQ(f.control.mb(0).coefficients->coefficient[9], 0);
  EXPECT_EQ(f.control.mb(0).coefficients->level[300], 0);
  EXPECT_EQ(f.control.mb(0).sliceId, -1);
  EXPECT_EQ(f.control.touchedCount(), 0u);
  EXPECT_EQ(f.control.initPicture(0, 3, false), Failed);
}
