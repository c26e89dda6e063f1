// Reference lists of MBAFF frame slices: beside the frame lists, the field lists of field
// macroblocks, each frame entry i giving entry 2i (its field of the macroblock's parity) and
// 2i + 1 (its other field), in the order of the frame list after reordering.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder/decoded_picture_buffer.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {
namespace {

DpbSliceValues mbaffFrame(uint32_t frameNum, uint32_t sliceType, bool idr = false) {
  DpbSliceValues v;
  v.poc.idr = idr;
  v.poc.nal_ref_idc = 1;
  v.poc.frame_num = frameNum;
  v.slice_type = sliceType;
  v.numRefIdxActive[0] = 3;
  v.numRefIdxActive[1] = 2;
  v.mbaffFrame = true;
  return v;
}

class MbaffListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sps.profile_idc = 77;
    sps.level_idc = 30;
    sps.num_ref_frames = 4;
    sps.log2MaxFrameNum = 4;
    sps.frame_mbs_only_flag = false;
    sps.mb_adaptive_frame_field_flag = true;
    sps.frameWidthInMbs = 2;
    sps.frameHeightInMbs = 2;
    ASSERT_EQ(dpb.init(sps), Ok);
    // Three reference frames, frame_num 0 (IDR) to 2, POC 0, 4, 8 (bottom fields one higher).
    for (uint32_t n = 0; n < 3; ++n) decode(mbaffFrame(n, n == 0 ? 2 : 0, n == 0), static_cast<int32_t>(4 * n));
  }

  void open(const DpbSliceValues& v, int32_t poc) {
    slots.push_back(std::make_unique<PictureSlot>());
    slots.back()->samples.assign(SlotLayout{sps.frameWidthInMbs, sps.frameHeightInMbs}.frameBufferSize(), 0);
    ASSERT_EQ(dpb.startPicture(v, slots.back().get(), sps), Ok);
    ASSERT_EQ(dpb.setPicturePoc(v, poc, poc + 1), Ok);
  }
  void decode(const DpbSliceValues& v, int32_t poc) {
    open(v, poc);
    ASSERT_EQ(dpb.storePicture(v, pocState), Ok);
    SlotList out, released;
    dpb.takeLists(out, released);
  }

  // Entries as "<frame_num><t|b|f>".
  static std::string describe(const Picture* const* entries, int32_t size) {
    std::string text;
    for (int32_t i = 0; i < size; ++i) {
      const Picture* p = entries[i];
      if (!text.empty()) text += ' ';
      text += std::to_string(p->frameStore->frame_num) +
              (p->structure == TopField ? "t" : p->structure == BottomField ? "b" : "f");
    }
    return text;
  }

  SequenceParameterSet sps;
  DecodedPictureBuffer dpb;
  PocCalculator pocState;
  std::vector<std::unique_ptr<PictureSlot>> slots;
};

TEST_F(MbaffListsTest, FieldListsFollowTheFrameList) {
  const DpbSliceValues p = mbaffFrame(3, 0);
  open(p, 12);
  ReferenceLists lists;
  ASSERT_EQ(dpb.initSliceLists(p, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "2f 1f 0f");
  ASSERT_EQ(lists.fieldSize[0], 6);
  EXPECT_EQ(describe(lists.fieldEntries[0][0], lists.fieldSize[0]), "2t 2b 1t 1b 0t 0b");
  EXPECT_EQ(describe(lists.fieldEntries[1][0], lists.fieldSize[0]), "2b 2t 1b 1t 0b 0t");
  // The accessor of motion compensation: frame or field lists by the macroblock's field flag.
  EXPECT_EQ(lists.at(0, 3, true, 1), lists.fieldEntries[1][0][3]);
  EXPECT_EQ(lists.at(0, 1, false, 1), lists.entries[0][1]);
  EXPECT_EQ(lists.at(0, 6, true, 0), nullptr);
  // Without the MBAFF mark there are no field lists.
  DpbSliceValues plain = p;
  plain.mbaffFrame = false;
  ASSERT_EQ(dpb.initSliceLists(plain, lists), Ok);
  EXPECT_EQ(lists.fieldSize[0], 0);
}

TEST_F(MbaffListsTest, ReorderedAndBLists) {
  DpbSliceValues b = mbaffFrame(3, 1);
  b.ref_pic_list_reordering_flag[0] = true;
  b.reordering[0][b.reorderingCount[0]++] = ReorderingCommand{0, 2};  // frame_num 3 - 3 = 0 first
  b.reordering[0][b.reorderingCount[0]++] = ReorderingCommand{3, 0};
  open(b, 6);  // between frames 1 (POC 4) and 2 (POC 8)
  ReferenceLists lists;
  ASSERT_EQ(dpb.initSliceLists(b, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "0f 1f 2f");
  EXPECT_EQ(describe(lists.fieldEntries[0][0], lists.fieldSize[0]), "0t 0b 1t 1b 2t 2b");
  EXPECT_EQ(describe(lists.entries[1], lists.size[1]), "2f 1f");
  ASSERT_EQ(lists.fieldSize[1], 4);
  EXPECT_EQ(describe(lists.fieldEntries[1][1], lists.fieldSize[1]), "2b 2t 1b 1t");
}

}  // namespace
}  // namespace h264
