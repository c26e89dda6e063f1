/*
 * Checks how the decoded picture buffer stores, marks, orders and outputs pictures, without
 * decoding any samples. Each test describes pictures by slice values and a picture order count,
 * and the fixture sends them through startPicture, setPicturePoc and storePicture, in that order.
 * Reference lists can be requested between start and store. Results leave through takeLists as
 * output and released slots, which the fixture turns into a log of POC values and a pool of free
 * slots. The size limits come from the sequence parameters, so these are set before the first
 * picture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decoder/decoded_picture_buffer.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {
namespace {

// Slice types follow H.264: 0 is P, 1 is B and 2 is I. A non-reference picture gets nal_ref_idc 0.
// The 4 active entries are an upper limit, so lists come out shorter when fewer references exist.
DpbSliceValues picture(uint32_t frameNum, uint32_t sliceType, bool reference, bool idr = false) {
  DpbSliceValues v;
  v.poc.idr = idr;
  v.poc.nal_ref_idc = reference ? 1 : 0;
  v.poc.frame_num = frameNum;
  v.slice_type = sliceType;
  v.numRefIdxActive[0] = v.numRefIdxActive[1] = 4;
  return v;
}

// Each command is the operation number followed by its operands. Picture number differences and
// the maximum index are coded as in the standard: {1, 0, 0} means a difference of 1, and {4, 1, 0}
// allows only index 0.
DpbSliceValues withMarking(DpbSliceValues v, std::vector<MemoryManagementCommand> commands) {
  v.adaptive_ref_pic_marking_mode_flag = true;
  for (const MemoryManagementCommand& c : commands) v.marking[v.markingCount++] = c;
  return v;
}

// Plays the part of the decoder around the buffer: it owns the picture memory, lends out slots and
// takes them back once released. A slot keeps the sample size it was created with, so configure
// belongs before the first decoded picture of a test.
class DecodedPictureBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(4, 30, 22, 18); }

  void configure(uint32_t numRefFrames, uint32_t level, uint32_t width, uint32_t height) {
    sps.profile_idc = 77;
    sps.level_idc = level;
    sps.num_ref_frames = numRefFrames;
    // frame_num counts modulo 16; the tests stay below that, so no wrap is involved.
    sps.log2MaxFrameNum = 4;
    sps.pic_order_cnt_type = 0;
    sps.frameWidthInMbs = width;
    sps.frameHeightInMbs = height;
    ASSERT_EQ(dpb.init(sps), Ok);
  }

  // Reuses the slot released last and allocates only when none is free, so the size of slots is
  // the highest number ever needed at once. The vector holds pointers, which keeps slot addresses
  // valid while it grows.
  PictureSlot* takeSlot() {
    if (!freeSlots.empty()) {
      PictureSlot* s = freeSlots.back();
      freeSlots.pop_back();
      return s;
    }
    slots.push_back(std::make_unique<PictureSlot>());
    slots.back()->samples.resize(SlotLayout{sps.frameWidthInMbs, sps.frameHeightInMbs}.frameBufferSize());
    return slots.back().get();
  }

  // Only the released list refills the pool. An output picture may still serve as a reference, so
  // its slot cannot be reused on the strength of the output list.
  void collect() {
    SlotList out, released;
    dpb.takeLists(out, released);
    for (PictureSlot* s : out) outputPocs.push_back(s->poc);
    for (PictureSlot* s : released) freeSlots.push_back(s);
  }

  // Leaves the picture open, so that a test can build reference lists before storing it. Both
  // field counts get the same value.
  void start(const DpbSliceValues& v, int32_t poc) {
    ASSERT_EQ(dpb.startPicture(v, takeSlot(), sps), Ok);
    ASSERT_EQ(dpb.setPicturePoc(v, poc, poc), Ok);
  }

  // Collects after each store, so released slots are available to the next picture.
  void decode(const DpbSliceValues& v, int32_t poc) {
    start(v, poc);
    ASSERT_EQ(dpb.storePicture(v, pocState), Ok);
    collect();
  }

  std::vector<uint32_t> listFrameNums(const ReferenceLists& lists, int list) {
    std::vector<uint32_t> nums;
    for (int i = 0; i < lists.size[list]; ++i) nums.push_back(lists.entries[list][i]->frameStore->frame_num);
    return nums;
  }

  std::vector<int32_t> listPocs(const ReferenceLists& lists, int list) {
    std::vector<int32_t> pocs;
    for (int i = 0; i < lists.size[list]; ++i) pocs.push_back(lists.entries[list][i]->poc);
    return pocs;
  }

  SequenceParameterSet sps;
  DecodedPictureBuffer dpb;
  PocCalculator pocState;
  std::vector<std::unique_ptr<PictureSlot>> slots;
  std::vector<PictureSlot*> freeSlots;
  std::vector<int32_t> outputPocs;
};

TEST_F(DecodedPictureBufferTest, SizesFollowTheLevelTable) {
  struct Case {
    uint32_t level, width, height, numRefFrames, size, standardSize;
  };
  // The expected size is MaxDpbFrames + 3, while the standard size is capped at 16: 20 gives 23
  // and 16, 4 gives 7 and 4, 22 gives 25 and 16.
  const Case cases[] = {
      {30, 22, 18, 4, 23, 16},  // MaxDpbFrames 20
      {40, 120, 68, 4, 7, 4},   // MaxDpbFrames 4
      {9, 11, 9, 1, 7, 4},      // level 1b: MaxDPB 148.5 KiB gives 4 frames of 99 macroblocks
      {60, 120, 68, 4, 25, 16},  // above level 5.1: the 5.1 row (MaxDpbFrames 22)
  };
  for (const Case& c : cases) {
    configure(c.numRefFrames, c.level, c.width, c.height);
    EXPECT_EQ(dpb.size(), c.size) << "level " << c.level;
    EXPECT_EQ(dpb.standardSize(), c.standardSize) << "level " << c.level;
  }
  // H.264 allows at most 16 reference frames.
  sps.num_ref_frames = 17;
  EXPECT_EQ(dpb.init(sps), Failed);
}

TEST_F(DecodedPictureBufferTest, OutputsInPictureOrderCountOrder) {
  decode(picture(0, 2, true, true), 0);
  decode(picture(1, 0, true), 8);
  decode(picture(2, 1, true), 4);
  decode(picture(3, 1, false), 2);
  // Repeats frame_num 3 because the picture before it is not a reference and so does not advance
  // the number.
  decode(picture(3, 1, false), 6);
  EXPECT_TRUE(outputPocs.empty());  // the buffer is far from full
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(dpb.heldCount(), 0u);
  // After flushing, each slot ever allocated is back in the pool, so none has leaked.
  EXPECT_EQ(freeSlots.size(), slots.size());
}

TEST_F(DecodedPictureBufferTest, BumpingOutputsWhenFull) {
  configure(1, 10, 22, 18);  // MaxDpbFrames 1: four stores
  for (uint32_t i = 0; i < 8; ++i) decode(picture(i, i == 0 ? 2 : 0, true, i == 0), static_cast<int32_t>(2 * i));
  // With four stores and eight pictures, the four lowest counts have been pushed out, and 8 to 14
  // are still waiting.
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 2, 4, 6}));
  EXPECT_LE(dpb.heldCount(), dpb.size());
}

TEST_F(DecodedPictureBufferTest, SlidingWindowKeepsLongTermFrames) {
  configure(3, 30, 22, 18);
  decode(picture(0, 2, true, true), 0);
  // Frame 1 becomes long-term (operation 6, LongTermFrameIdx 0, with max index 0 set first).
  decode(withMarking(picture(1, 0, true), {{4, 1, 0}, {6, 0, 0}}), 2);
  // The long-term frame takes one of the 3 reference places, leaving a window of 2. After frame 5
  // only frames 4 and 5 remain short-term.
  for (uint32_t fn = 2; fn <= 5; ++fn) decode(picture(fn, 0, true), static_cast<int32_t>(2 * fn));
  EXPECT_EQ(dpb.shortTermCount(), 2u);
  EXPECT_EQ(dpb.longTermCount(), 1u);

  ReferenceLists lists;
  start(picture(6, 0, true), 12);
  ASSERT_EQ(dpb.initSliceLists(picture(6, 0, true), lists), Ok);
  // A P list puts short-term frames first by falling picture number, then long-term frames.
  EXPECT_EQ(listFrameNums(lists, 0), (std::vector<uint32_t>{5, 4, 1}));
  EXPECT_TRUE(lists.entries[0][2]->isLongTerm);
  EXPECT_FALSE(lists.entries[0][0]->isLongTerm);
}

TEST_F(DecodedPictureBufferTest, MemoryManagementOperationsTakeEffect) {
  decode(picture(0, 2, true, true), 0);
  decode(picture(1, 0, true), 2);
  decode(picture(2, 0, true), 4);
  // Operation 3: frame 1 (picNum 3 - 2) becomes long-term index 2; operation 1 drops frame 2.
  decode(withMarking(picture(3, 0, true), {{4, 3, 0}, {3, 1, 2}, {1, 0, 0}}), 6);
  EXPECT_EQ(dpb.shortTermCount(), 2u);  // frames 0 and 3
  EXPECT_EQ(dpb.longTermCount(), 1u);

  ReferenceLists lists;
  DpbSliceValues p = picture(4, 0, true);
  start(p, 8);
  ASSERT_EQ(dpb.initSliceLists(p, lists), Ok);
  // Frame 2 is gone, as operation 1 with operand 0 removed picNum 3 - 1.
  EXPECT_EQ(listFrameNums(lists, 0), (std::vector<uint32_t>{3, 0, 1}));
  // Reordering by long_term_pic_num brings the long-term frame first.
  p.ref_pic_list_reordering_flag[0] = true;
  // Operation 2 picks long_term_pic_num 2 and operation 3 ends the commands, so the count of 2
  // includes the terminator. The picked frame moves to the front and the others keep their order
  // behind it.
  p.reordering[0][0] = {2, 2};
  p.reordering[0][1] = {3, 0};
  p.reorderingCount[0] = 2;
  ASSERT_EQ(dpb.initSliceLists(p, lists), Ok);
  EXPECT_EQ(listFrameNums(lists, 0), (std::vector<uint32_t>{1, 3, 0}));
  // Operation 2 ends the long-term frame; operation 4 with 0 would too.
  ASSERT_EQ(dpb.storePicture(withMarking(picture(4, 0, true), {{2, 2, 0}}), pocState), Ok);
  EXPECT_EQ(dpb.longTermCount(), 0u);
  // Operation 6 gives the current picture long-term index 0, which the maximum set with picture 3
  // still permits.
  decode(withMarking(picture(5, 0, true), {{6, 0, 0}}), 10);
  EXPECT_EQ(dpb.longTermCount(), 1u);
  // A maximum operand of 0 permits no long-term index, so the frame marked by picture 5 is
  // dropped.
  decode(withMarking(picture(6, 0, true), {{4, 0, 0}}), 12);
  EXPECT_EQ(dpb.longTermCount(), 0u);
}

TEST_F(DecodedPictureBufferTest, OperationFiveOutputsEarlierPicturesAndRebasesThePoc) {
  decode(picture(0, 2, true, true), 0);
  decode(picture(1, 0, true), 8);
  decode(picture(2, 0, false), 4);
  DpbSliceValues reset = withMarking(picture(2, 0, true), {{5, 0, 0}});
  start(reset, 12);
  ASSERT_EQ(dpb.storePicture(reset, pocState), Ok);
  collect();
  // The earlier pictures leave in POC order before the reset picture, although 4 was decoded after
  // 8.
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 4, 8}));
  EXPECT_EQ(dpb.shortTermCount(), 1u);
  // The next picture counts from frame_num 0 of the reset picture: frame_num 1 follows without gap.
  testing::internal::CaptureStdout();
  decode(picture(1, 0, true), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  // The reset picture was started with POC 12 but comes out as 0. Without this rebasing it would
  // be placed after the following picture with POC 2.
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 4, 8, 0, 2}));
}

TEST_F(DecodedPictureBufferTest, NoOutputOfPriorPicsDropsOnlyWhatTheStandardBufferHolds) {
  configure(1, 10, 22, 18);  // the standard's buffer holds one frame
  decode(picture(0, 2, true, true), 0);
  decode(picture(1, 0, true), 2);
  decode(picture(2, 0, true), 4);
  // Three pictures fit into the four stores, so nothing has been pushed out before the IDR picture
  // arrives.
  EXPECT_TRUE(outputPocs.empty());
  DpbSliceValues idr = picture(0, 2, true, true);
  idr.no_output_of_prior_pics_flag = true;
  decode(idr, 0);
  // A one-frame buffer had output POC 0 and 2 already; only POC 4 is dropped.
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 2}));
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 2, 0}));
}

TEST_F(DecodedPictureBufferTest, IntraOnlyStreamWithoutReferenceFrames) {
  configure(0, 30, 22, 18);
  for (uint32_t i = 0; i < 40; ++i) decode(picture(0, 2, true, true), 0);
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  EXPECT_EQ(outputPocs.size(), 40u);
  // A new slot is taken before the previous picture's release is certain, which allows for 2
  // slots; 40 pictures must still circulate through them.
  EXPECT_LE(slots.size(), 2u);
}

TEST_F(DecodedPictureBufferTest, FrameNumGaps) {
  configure(4, 30, 22, 18);
  decode(picture(0, 2, true, true), 0);
  testing::internal::CaptureStdout();
  decode(picture(3, 0, true), 6);
  // From frame_num 0 to 3, numbers 1 and 2 are absent. Gaps are not allowed here, so they are
  // reported as lost and no frames are inferred: only 0 and 3 count as references.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n  LOST PICTURES: 2\n");
  EXPECT_EQ(dpb.shortTermCount(), 2u);

  // Empties the buffer and recovers its slots before it is initialised again with gaps allowed.
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  sps.gaps_in_frame_num_value_allowed_flag = true;
  ASSERT_EQ(dpb.init(sps), Ok);
  decode(picture(0, 2, true, true), 0);
  DpbSliceValues p = picture(3, 0, true);
  start(p, 6);
  EXPECT_EQ(dpb.shortTermCount(), 3u);  // frame 0 and the inferred frames 1 and 2
  ReferenceLists lists;
  ASSERT_EQ(dpb.initSliceLists(p, lists), Ok);
  EXPECT_EQ(listFrameNums(lists, 0), (std::vector<uint32_t>{2, 1, 0}));
  ASSERT_EQ(dpb.storePicture(p, pocState), Ok);
  // A gap longer than the window leaves only inferred frames and never outputs them.
  decode(picture(12, 0, true), 24);
  EXPECT_EQ(dpb.shortTermCount(), 4u);
  ASSERT_EQ(dpb.flushAll(), Ok);
  collect();
  // The first 0 and 6 come from the run without permitted gaps, the rest from the second run.
  // Inferred frames 1, 2 and 4 to 11 do not appear.
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 6, 0, 6, 24}));
  EXPECT_EQ(freeSlots.size(), slots.size());
}

TEST_F(DecodedPictureBufferTest, ShortTermReorderingAndMissingPicture) {
  decode(picture(0, 2, true, true), 0);
  decode(picture(1, 0, true), 2);
  decode(picture(2, 0, true), 4);
  DpbSliceValues p = picture(3, 0, true);
  start(p, 6);
  p.ref_pic_list_reordering_flag[0] = true;
  p.reordering[0][0] = {0, 2};  // picNum 3 - 3 = 0
  p.reordering[0][1] = {1, 0};  // back up to picNum 1
  p.reordering[0][2] = {3, 0};
  p.reorderingCount[0] = 3;
  ReferenceLists lists;
  ASSERT_EQ(dpb.initSliceLists(p, lists), Ok);
  // The default order would be 2, 1, 0. Each difference is applied to the picture number chosen
  // last, not to the current one, which is how the second command reaches 1.
  EXPECT_EQ(listFrameNums(lists, 0), (std::vector<uint32_t>{0, 1, 2}));
  p.reordering[0][0] = {0, 5};  // picNum -3: nothing there
  testing::internal::CaptureStdout();
  EXPECT_EQ(dpb.initSliceLists(p, lists), NotAvailable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RPLR : Short Term Picture Not Available\n");
}

TEST_F(DecodedPictureBufferTest, BListsByPocWithSwapWhenEqual) {
  decode(picture(0, 2, true, true), 0);
  decode(picture(1, 0, true), 8);
  decode(picture(2, 1, true), 4);
  ReferenceLists lists;
  DpbSliceValues b = picture(3, 1, false);
  start(b, 2);
  ASSERT_EQ(dpb.initSliceLists(b, lists), Ok);
  // For a B picture at POC 2, list 0 starts with earlier pictures by falling POC and then takes
  // later ones by rising POC. List 1 does the reverse: 4 and 8, then 0.
  EXPECT_EQ(listPocs(lists, 0), (std::vector<int32_t>{0, 4, 8}));
  EXPECT_EQ(listPocs(lists, 1), (std::vector<int32_t>{4, 8, 0}));
  // Must be stored before the next picture can start. Being no reference, it does not enter the
  // lists built below.
  ASSERT_EQ(dpb.storePicture(b, pocState), Ok);
  // All references before the current picture: list 1 equals list 0 and gets its first two swapped.
  b = picture(3, 1, false);
  start(b, 10);
  ASSERT_EQ(dpb.initSliceLists(b, lists), Ok);
  EXPECT_EQ(listPocs(lists, 0), (std::vector<int32_t>{8, 4, 0}));
  EXPECT_EQ(listPocs(lists, 1), (std::vector<int32_t>{4, 8, 0}));
  // Truncated to the active count.
  b.numRefIdxActive[0] = 1;
  ASSERT_EQ(dpb.initSliceLists(b, lists), Ok);
  // Truncation keeps the front of the ordered list, the entry closest before POC 10.
  EXPECT_EQ(listPocs(lists, 0), (std::vector<int32_t>{8}));
}

}  // namespace
}  // namespace h264
