// The picture buffer with field pictures: pairing of fields, field reference lists (alternating
// parity), reordering by field PicNum, marking by field, output of pairs and of lone fields,
// frames of one reference and one non-reference field.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder/decoded_picture_buffer.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {
namespace {

enum Parity { Top = 0, Bottom = 1 };

DpbSliceValues field(uint32_t frameNum, Parity parity, uint32_t sliceType, bool reference, bool idr = false) {
  DpbSliceValues v;
  v.poc.idr = idr;
  v.poc.nal_ref_idc = reference ? 1 : 0;
  v.poc.frame_num = frameNum;
  v.poc.field_pic_flag = true;
  v.poc.bottom_field_flag = parity == Bottom;
  v.slice_type = sliceType;
  v.numRefIdxActive[0] = v.numRefIdxActive[1] = 16;
  return v;
}

DpbSliceValues frame(uint32_t frameNum, uint32_t sliceType, bool reference) {
  DpbSliceValues v = field(frameNum, Top, sliceType, reference);
  v.poc.field_pic_flag = false;
  v.poc.bottom_field_flag = false;
  return v;
}

DpbSliceValues withMarking(DpbSliceValues v, std::vector<MemoryManagementCommand> commands) {
  v.adaptive_ref_pic_marking_mode_flag = true;
  for (const MemoryManagementCommand& c : commands) v.marking[v.markingCount++] = c;
  return v;
}

DpbSliceValues withReordering(DpbSliceValues v, int list, std::vector<ReorderingCommand> commands) {
  v.ref_pic_list_reordering_flag[list] = true;
  for (const ReorderingCommand& c : commands) v.reordering[list][v.reorderingCount[list]++] = c;
  return v;
}

class FieldBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sps.profile_idc = 77;
    sps.level_idc = 30;
    sps.num_ref_frames = 3;
    sps.log2MaxFrameNum = 4;
    sps.frame_mbs_only_flag = false;
    sps.frameWidthInMbs = 2;
    sps.frameHeightInMbs = 2;
    ASSERT_EQ(dpb.init(sps), Ok);
  }

  PictureSlot* takeSlot() {
    slots.push_back(std::make_unique<PictureSlot>());
    slots.back()->samples.assign(SlotLayout{sps.frameWidthInMbs, sps.frameHeightInMbs}.frameBufferSize(), 7);
    return slots.back().get();
  }

  // Starts the field (or frame) as the decoder does: the second field of a frame goes into the
  // store of its first field.
  void open(const DpbSliceValues& v, int32_t poc) {
    if (dpb.pairsWithLastField(v))
      ASSERT_EQ(dpb.startSecondField(v), Ok);
    else
      ASSERT_EQ(dpb.startPicture(v, takeSlot(), sps), Ok);
    ASSERT_EQ(dpb.setPicturePoc(v, poc, poc), Ok);
  }

  void decode(const DpbSliceValues& v, int32_t poc) {
    open(v, poc);
    ASSERT_EQ(dpb.storePicture(v, pocState), Ok);
    collect();
  }

  void collect() {
    SlotList out, released;
    dpb.takeLists(out, released);
    for (PictureSlot* s : out) output.push_back(s);
  }

  // List entries as "<frame_num><t|b|f>", e.g. "3t" for the top field of frame_num 3.
  static std::string describe(const ReferenceLists& lists, int list) {
    std::string text;
    for (int i = 0; i < lists.size[list]; ++i) {
      const Picture* p = lists.entries[list][i];
      if (!text.empty()) text += ' ';
      text += std::to_string(p->frameStore->frame_num) +
              (p->structure == TopField ? "t" : p->structure == BottomField ? "b" : "f") +
              (p->isLongTerm ? "L" : "");
    }
    return text;
  }

  std::string listsOf(const DpbSliceValues& v, int32_t poc, int list = 0) {
    open(v, poc);
    ReferenceLists lists;
    EXPECT_EQ(dpb.initSliceLists(v, lists), Ok);
    return describe(lists, list);
  }

  SequenceParameterSet sps;
  DecodedPictureBuffer dpb;
  PocCalculator pocState;
  std::vector<std::unique_ptr<PictureSlot>> slots;
  std::vector<PictureSlot*> output;
};

TEST_F(FieldBufferTest, FieldListsAlternateParityStartingWithTheCurrentOne) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  decode(field(1, Top, 0, true), 4);
  decode(field(1, Bottom, 0, true), 5);
  // The first field of the current frame comes first for its second field.
  EXPECT_EQ(listsOf(field(2, Top, 0, true), 8), "1t 1b 0t 0b");
  ASSERT_EQ(dpb.storePicture(field(2, Top, 0, true), pocState), Ok);
  EXPECT_EQ(listsOf(field(2, Bottom, 0, true), 9), "1b 2t 0b 1t 0t");
  // A frame slice uses frames whose two fields are references.
  ASSERT_EQ(dpb.storePicture(field(2, Bottom, 0, true), pocState), Ok);
  EXPECT_EQ(listsOf(frame(3, 0, true), 12), "2f 1f 0f");
}

TEST_F(FieldBufferTest, WhenOneParityRunsOutTheOtherFollows) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  decode(field(1, Top, 0, true), 4);
  // The bottom field of frame 1 (CurrPicNum 3) ends the reference use of the top fields of
  // frame 0 (PicNum 0) and of its own frame (PicNum 2).
  decode(withMarking(field(1, Bottom, 0, true), {{1, 2, 0}, {1, 0, 0}}), 5);
  EXPECT_EQ(listsOf(field(2, Top, 0, true), 8), "1b 0b");
  ASSERT_EQ(dpb.storePicture(field(2, Top, 0, true), pocState), Ok);
  EXPECT_EQ(listsOf(field(2, Bottom, 0, true), 9), "1b 2t 0b");
  // Neither frame is a frame reference any more.
  ASSERT_EQ(dpb.storePicture(field(2, Bottom, 0, true), pocState), Ok);
  EXPECT_EQ(listsOf(frame(3, 0, true), 12), "2f");
}

TEST_F(FieldBufferTest, ReorderingNumbersFields) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  decode(field(1, Top, 0, true), 4);
  decode(field(1, Bottom, 0, true), 5);
  // Top field of frame 2: CurrPicNum 5; PicNum 2 is frame 1's bottom field (other parity), 1
  // frame 0's top field.
  DpbSliceValues v = withReordering(field(2, Top, 0, true), 0, {{0, 2}, {0, 0}, {3, 0}});
  EXPECT_EQ(listsOf(v, 8), "1b 0t 1t 0b");
}

TEST_F(FieldBufferTest, LongTermFieldPairs) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  // Frame 1 becomes long-term with index 0, field by field.
  decode(withMarking(field(1, Top, 0, true), {{4, 1, 0}, {6, 0, 0}}), 4);
  decode(withMarking(field(1, Bottom, 0, true), {{6, 0, 0}}), 5);
  EXPECT_EQ(listsOf(field(2, Bottom, 0, true), 9), "0b 0t 1bL 1tL");
  ASSERT_EQ(dpb.storePicture(field(2, Bottom, 0, true), pocState), Ok);
  // Initially 0t 2b 0b 1tL 1bL; reordering by LongTermPicNum: the top field (current parity)
  // of index 0 numbers 1.
  DpbSliceValues v = withReordering(field(2, Top, 0, true), 0, {{2, 1}, {3, 0}});
  EXPECT_EQ(listsOf(v, 8), "1tL 0t 2b 0b 1bL");
  // The second field of a long-term first field joins it.
  ASSERT_EQ(dpb.storePicture(v, pocState), Ok);
  decode(withMarking(field(3, Top, 0, true), {{1, 5, 0}, {1, 6, 0}, {4, 2, 0}, {6, 1, 0}}), 12);  // frame 0 leaves
  decode(field(3, Bottom, 0, true), 13);
  EXPECT_EQ(listsOf(frame(4, 0, true), 16), "2f 1fL 3fL");
}

TEST_F(FieldBufferTest, SlidingWindowCountsFrames) {
  for (uint32_t n = 0; n < 4; ++n) {
    decode(field(n, Top, n == 0 ? 2 : 0, true, n == 0), static_cast<int32_t>(4 * n));
    decode(field(n, Bottom, 0, true), static_cast<int32_t>(4 * n + 1));
  }
  EXPECT_EQ(dpb.shortTermCount(), 3u);  // num_ref_frames 3: frame 0 left with frame 3's first field
  EXPECT_EQ(listsOf(field(4, Top, 0, true), 16), "3t 3b 2t 2b 1t 1b");
}

TEST_F(FieldBufferTest, PairsAndLoneFieldsInOutput) {
  decode(field(0, Bottom, 2, true, true), 0);  // bottom field first
  decode(field(0, Top, 0, true), 1);
  decode(field(1, Top, 0, true), 4);             // a reference field ...
  decode(field(2, Bottom, 0, false), 5);         // ... and a non-reference field: one frame
  decode(field(2, Top, 0, true), 8);             // after a complete frame: a new one
  decode(field(2, Top, 0, true), 9);             // same parity twice: no pair
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  ASSERT_EQ(output.size(), 4u);
  std::vector<int32_t> pocs;
  for (PictureSlot* s : output) pocs.push_back(s->poc);
  EXPECT_EQ(pocs, (std::vector<int32_t>{0, 4, 8, 9}));
  // A lone top field is written with mid-grey bottom rows; the pairs keep both fields' samples.
  const SlotLayout layout{sps.frameWidthInMbs, sps.frameHeightInMbs};
  const uint8_t* lone = output[2]->samples.data() + layout.lumaOffset();
  EXPECT_EQ(lone[0], 7);
  EXPECT_EQ(lone[layout.lumaStride()], 128);
  EXPECT_EQ(output[2]->samples[layout.crOffset() + layout.chromaStride()], 128);
  for (int i : {0, 1}) {
    const uint8_t* pair = output[i]->samples.data() + layout.lumaOffset();
    EXPECT_EQ(pair[layout.lumaStride()], 7) << i;
    EXPECT_EQ(output[i]->samples[layout.crOffset() + layout.chromaStride()], 7) << i;
  }
}

// A frame of one reference and one non-reference field, in either order: one frame store, one
// output frame; only the reference field is marked, so the frame is no frame reference, its
// reference field serves in field lists and the sliding window counts it as one frame.
TEST_F(FieldBufferTest, OneReferenceFieldAndOneNonReferenceFieldFormOneFrame) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  decode(field(1, Top, 0, true), 4);
  decode(field(2, Bottom, 0, false), 5);  // the next frame_num, as after a reference picture
  decode(field(2, Top, 0, false), 8);
  decode(field(2, Bottom, 0, true), 9);   // a reference field after a non-reference one
  EXPECT_EQ(dpb.heldCount(), 3u);
  EXPECT_EQ(dpb.shortTermCount(), 3u);
  EXPECT_EQ(listsOf(frame(3, 0, true), 12), "0f");
  ASSERT_EQ(dpb.storePicture(frame(3, 0, true), pocState), Ok);  // num_ref_frames 3: frame 0 leaves
  collect();
  EXPECT_EQ(listsOf(field(4, Top, 0, true), 16), "3t 3b 1t 2b");
  ASSERT_EQ(dpb.storePicture(field(4, Top, 0, true), pocState), Ok);
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  std::vector<int32_t> pocs;
  for (PictureSlot* s : output) pocs.push_back(s->poc);
  EXPECT_EQ(pocs, (std::vector<int32_t>{0, 4, 8, 12, 16}));
}

// Which field joins the frame of a reference or non-reference first field decoded just before.
TEST_F(FieldBufferTest, WhichSecondFieldJoinsItsFirstField) {
  struct Case {
    const char* name;
    bool firstReference;
    DpbSliceValues second;
    bool pairs;
  };
  const MemoryManagementCommand operation5{5, 0, 0};
  const Case cases[] = {
      {"non-reference, same frame_num", true, field(1, Bottom, 0, false), true},
      {"non-reference, next frame_num", true, field(2, Bottom, 0, false), true},
      {"non-reference, frame_num + 2", true, field(3, Bottom, 0, false), false},
      {"non-reference, same parity", true, field(2, Top, 0, false), false},
      {"reference, next frame_num", true, field(2, Bottom, 0, true), false},
      {"reference after non-reference", false, field(1, Bottom, 0, true), true},
      {"reference after non-reference, next frame_num", false, field(2, Bottom, 0, true), false},
      {"non-reference after non-reference, next frame_num", false, field(2, Bottom, 0, false), false},
      {"IDR", false, field(1, Bottom, 2, true, true), false},
      {"operation 5", false, withMarking(field(1, Bottom, 0, true), {operation5}), false},
      {"frame", false, frame(1, 0, true), false},
  };
  for (const Case& c : cases) {
    DecodedPictureBuffer buffer;
    ASSERT_EQ(buffer.init(sps), Ok);
    for (const DpbSliceValues& v : {field(0, Top, 2, true, true), field(0, Bottom, 2, true), field(1, Top, 0, c.firstReference)}) {
      if (buffer.pairsWithLastField(v))
        ASSERT_EQ(buffer.startSecondField(v), Ok);
      else
        ASSERT_EQ(buffer.startPicture(v, takeSlot(), sps), Ok);
      ASSERT_EQ(buffer.setPicturePoc(v, 0, 0), Ok);
      ASSERT_EQ(buffer.storePicture(v, pocState), Ok);
    }
    EXPECT_EQ(buffer.pairsWithLastField(c.second), c.pairs) << c.name;
    ASSERT_EQ(buffer.flushAll(), Ok);
  }
}

// The non-reference second field numbers pictures by its own frame_num, here one past the wrap
// of MaxFrameNum 16: the first field (frame_num 15) has FrameNumWrap -1.
TEST_F(FieldBufferTest, NonReferenceSecondFieldNumbersByItsOwnFrameNum) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  testing::internal::CaptureStdout();
  decode(field(15, Top, 0, true), 60);  // frame_num jumps (gaps not allowed): a warning only
  testing::internal::GetCapturedStdout();
  const DpbSliceValues second = field(0, Bottom, 0, false);
  EXPECT_EQ(listsOf(second, 61), "0b 0t 15t");
  // CurrPicNum 1; abs_diff_pic_num_minus1 2 names PicNum -2, the top field of frame_num 15.
  ReferenceLists lists;
  ASSERT_EQ(dpb.initSliceLists(withReordering(second, 0, {{0, 2}, {3, 0}}), lists), Ok);
  EXPECT_EQ(describe(lists, 0), "15t 0b 0t");
  ASSERT_EQ(dpb.storePicture(second, pocState), Ok);
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[1]->poc, 60);
}

// Operation 5 in a first field: the pictures before it are output, the field counts from 0 with
// frame_num 0, and its second field (frame_num 0) still joins it.
TEST_F(FieldBufferTest, OperationFiveInAFirstField) {
  decode(field(0, Top, 2, true, true), 0);
  decode(field(0, Bottom, 0, true), 1);
  decode(field(1, Top, 0, true), 4);
  decode(field(1, Bottom, 0, true), 5);
  decode(withMarking(field(2, Top, 0, true), {{5, 0, 0}}), 40);
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]->poc, 0);
  EXPECT_EQ(output[1]->poc, 4);
  const DpbSliceValues second = field(0, Bottom, 0, true);
  EXPECT_TRUE(dpb.pairsWithLastField(second));
  EXPECT_EQ(listsOf(second, 1), "0t");
  ASSERT_EQ(dpb.storePicture(second, pocState), Ok);
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[2]->poc, 0);
}

}  // namespace
}  // namespace h264
