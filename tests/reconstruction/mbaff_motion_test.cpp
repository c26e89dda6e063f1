// Motion vector prediction in MBAFF frames: neighbours of the other kind (field or frame) are
// seen in the current macroblock's units, and the above-left neighbour of a lower partition of a
// frame macroblock next to a field pair lies in the other field macroblock than its left one.
#include <gtest/gtest.h>

#include "motion_test_support.h"
#include "reconstruction/motion_compensation.h"
#include "reconstruction/motion_prediction.h"

namespace motiontest {
namespace {

// A picture of 3 x 2 macroblock pairs with two reference frames in list 0 and their fields.
class MbaffMotion : public testing::Test {
 protected:
  static constexpr int Width = 3;
  static constexpr int Height = 4;

  MbaffMotion() : context_(Width, Height, 0) {
    context_.sps().frame_mbs_only_flag = false;
    context_.sps().mb_adaptive_frame_field_flag = true;
    EXPECT_EQ(context_.control.initPicture(Width, Height, true), Ok);
    for (int i = 0; i < 2; ++i) {
      TestPicture& frame = context_.addReference(0, 2 * i, 3 + i);
      Picture* fields[2] = {&fields_[i][0], &fields_[i][1]};
      for (int parity = 0; parity < 2; ++parity) {
        Picture& field = *fields[parity];
        field = frame.view;
        field.structure = parity == 0 ? TopField : BottomField;
        field.luma += parity * frame.view.lumaStride;
        field.cb += parity * frame.view.chromaStride;
        field.cr += parity * frame.view.chromaStride;
        field.lumaStride *= 2;
        field.chromaStride *= 2;
        field.height /= 2;
      }
      frame.view.topField = fields[0];
      frame.view.bottomField = fields[1];
      for (int parity = 0; parity < 2; ++parity) {
        context_.lists.fieldEntries[parity][0][2 * i] = fields[parity];
        context_.lists.fieldEntries[parity][0][2 * i + 1] = fields[parity ^ 1];
      }
    }
    context_.lists.fieldSize[0] = 4;
    context_.startParse();
    for (int row = 0; row < Height; ++row)
      for (int column = 0; column < Width; ++column) context_.parseMb(row, column).mbMode = IntraNxN;
  }

  MacroblockData& mb(int pairRow, int column, int bottom) {
    return context_.control.mbAt(static_cast<uint32_t>(2 * pairRow + bottom), static_cast<uint32_t>(column));
  }
  void setPairField(int pairRow, int column, bool field) {
    for (int bottom = 0; bottom < 2; ++bottom) {
      mb(pairRow, column, bottom).fieldFlag = field;
      for (int list = 0; list < 2; ++list) mb(pairRow, column, bottom).motion[list]->fieldFlag = field;
    }
  }
  // Motion of the macroblock at (pairRow, column, bottom) after its derivation.
  Status derive(int pairRow, int column, int bottom) {
    context_.startDecode();
    MbAccess& access = context_.decodeMb(2 * pairRow + bottom, column);
    MotionPredictor predictor;
    predictor.setSlice(*context_.slice, context_.lists, context_.current->view);
    return predictor.deriveMotion(access);
  }

  SliceContext context_;
  Picture fields_[2][2];
};

// The bottom frame macroblock of the right pair next to a field pair, P_L0_16x8 with reference
// frame 1 in both halves. The lower half's A is (-1, 8): the top field macroblock at field row
// 12, reference field 0 (frame 0 for the frame macroblock). Its D is (-1, 7): the bottom field
// macroblock at field row 11, reference field 2 (frame 1), vertical component doubled. With B
// (the upper half) two neighbours match: the median.
TEST_F(MbaffMotion, FrameMacroblockNextToAFieldPair) {
  setPairField(0, 0, true);
  setPairField(0, 1, false);
  setDecodedMotion(mb(0, 0, 0), 0, 1, Mv{0, 6});   // field ref_idx 0
  setDecodedMotion(mb(0, 0, 1), 0, 3, Mv{8, -4});  // field ref_idx 2
  setDecodedMotion(mb(0, 1, 0), 0, 2, Mv{20, 20});  // the top frame macroblock of the own pair
  MacroblockData& current = mb(0, 1, 1);
  setInter(current, Inter16x8, 0x1111);
  setRefIdx(current, 0, 2);
  ASSERT_EQ(derive(0, 1, 1), Ok);
  EXPECT_EQ(current.motion[0]->mv[0], (Mv{20, 20}));  // the upper half takes B
  EXPECT_EQ(current.motion[0]->mv[8], (Mv{8, 12}));   // median of (0, 12), (20, 20), (8, -8)
  EXPECT_EQ(current.motion[0]->refPic[2], context_.lists.entries[0][1]);
}

// The top field macroblock of a field pair below and right of frame pairs: frame neighbours count
// twice the reference index and half the vertical component (rounded toward zero).
TEST_F(MbaffMotion, FieldMacroblockBetweenFramePairs) {
  for (int8_t refIdx : {1, 3}) {
    setPairField(1, 0, false);
    setPairField(0, 1, false);
    setPairField(0, 2, false);
    setPairField(1, 1, true);
    setDecodedMotion(mb(1, 0, 0), 0, 1, Mv{4, -3});   // A: frame ref_idx 0 -> field 0, y -3 / 2 = -1
    setDecodedMotion(mb(0, 1, 1), 0, 2, Mv{10, 10});  // B: frame ref_idx 1 -> field 2, y 5
    setDecodedMotion(mb(0, 2, 1), 0, 2, Mv{-6, 7});   // C: frame ref_idx 1 -> field 2, y 3
    MacroblockData& current = mb(1, 1, 0);
    setInter(current, Inter16x16, 0x1111);
    setRefIdx(current, 0, refIdx);
    ASSERT_EQ(derive(1, 1, 0), Ok);
    if (refIdx == 1) {
      EXPECT_EQ(current.motion[0]->mv[0], (Mv{4, -1}));  // only A refers to field 0
    } else {
      EXPECT_EQ(current.motion[0]->mv[0], (Mv{4, 3}));   // B and C refer to field 2: the median
    }
    // Field reference index 2 of the top field macroblock: frame 1's top field.
    EXPECT_EQ(current.motion[0]->refPic[0], refIdx == 1 ? &fields_[0][0] : &fields_[1][0]);
  }
}

// A macroblock of a scalable layer's MBAFF frame predicts its vectors as an AVC one does (frame
// neighbours of a field macroblock in field units) and refers to the fields of its field list;
// in base mode a field macroblock takes the field motion of the base layer's second up-sampled
// motion and its reference indices select fields too.
TEST_F(MbaffMotion, ScalableLayerMacroblocksOfFieldPairs) {
  setPairField(1, 0, false);
  setPairField(0, 1, false);
  setPairField(0, 2, false);
  setPairField(1, 1, true);
  setDecodedMotion(mb(1, 0, 0), 0, 1, Mv{4, -3});
  setDecodedMotion(mb(0, 1, 1), 0, 2, Mv{10, 10});
  setDecodedMotion(mb(0, 2, 1), 0, 2, Mv{-6, 7});
  MacroblockData& current = mb(1, 1, 0);
  setInter(current, Inter16x16, 0x1111);
  setRefIdx(current, 0, 3);
  setMvd(current, 0, Mv{1, -2});
  ASSERT_EQ(derive(1, 1, 0), Ok);
  const Mv avc = current.motion[0]->mv[0];
  EXPECT_EQ(avc, (Mv{5, 1}));  // the median (4, 3) plus the difference

  context_.slice->nal_unit_type = NalType::ScalableSlice;
  setInter(current, Inter16x16, 0x1111);
  setRefIdx(current, 0, 3);
  setMvd(current, 0, Mv{1, -2});
  context_.startDecode();
  MbAccess& access = context_.decodeMb(2, 1);
  MotionCompensator compensator;
  compensator.setSlice(*context_.slice, context_.lists, context_.current->view);
  ASSERT_EQ(compensator.deriveMotion(access, nullptr), Ok) << compensator.failureCause();
  EXPECT_EQ(current.motion[0]->mv[0], avc);
  EXPECT_EQ(current.motion[0]->refPic[0], &fields_[1][0]);

  // Base mode: the bottom field macroblock inherits field motion (field reference index 1:
  // frame 0's top field, the other parity).
  MacroblockData& bottom = mb(1, 1, 1);
  setInter(bottom, Skip, 0);
  bottom.baseModeFlag = true;
  MbDataControl upsampled;
  ASSERT_EQ(upsampled.initPicture(Width, Height, false), Ok);
  MacroblockData& base = upsampled.mb(3 * Width + 1);
  setDecodedMotion(base, 0, 2, Mv{-3, 5});
  base.fieldFlag = true;
  base.motion[0]->fieldFlag = true;
  MbAccess baseAccess;
  baseAccess.current = &base;
  MbAccess& bottomAccess = context_.decodeMb(3, 1);
  ASSERT_EQ(compensator.deriveMotion(bottomAccess, &baseAccess), Ok) << compensator.failureCause();
  EXPECT_EQ(bottom.mbMode, Inter16x16);
  EXPECT_TRUE(bottom.fieldFlag);
  EXPECT_EQ(bottom.motion[0]->mv[7], (Mv{-3, 5}));
  EXPECT_EQ(bottom.motion[0]->refPic[0], &fields_[0][0]);
  MbSampleBuffer prediction;
  EXPECT_EQ(compensator.compensateMb(bottomAccess, prediction, false), Ok) << compensator.failureCause();
}

}  // namespace
}  // namespace motiontest
