// The parts of the picture buffer on their own, over hand-made sets of frame stores: the list
// builder takes its entries from whatever picture a selector names (as a store of a scalable
// layer holding a second representation will), and marking and lists touch only the stores of
// the set they are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoder/reference_list_builder.h"
#include "decoder/reference_marking.h"

namespace h264 {
namespace {

constexpr uint32_t kMaxFrameNum = 16;

// Links three views of one representation of a store as the picture buffer links them; the
// bottom field counts one above the top.
void linkViews(FrameStore& store, Picture& frame, Picture& top, Picture& bottom, int32_t poc) {
  frame.structure = FramePicture;
  top.structure = TopField;
  bottom.structure = BottomField;
  frame.topField = &top;
  frame.bottomField = &bottom;
  top.frame = bottom.frame = &frame;
  for (Picture* view : {&frame, &top, &bottom}) view->frameStore = &store;
  frame.poc = top.poc = poc;
  bottom.poc = poc + 1;
}

struct Views {
  Picture frame;
  Picture top;
  Picture bottom;
};

// A second representation of every store, kept beside it.
class SecondPictures final : public PictureSelector {
 public:
  Views& of(FrameStore& store) { return views_[&store]; }
  Picture& frame(FrameStore& store) const override { return views_[&store].frame; }
  Picture& field(FrameStore& store, int parity) const override {
    return parity == 0 ? views_[&store].top : views_[&store].bottom;
  }

 private:
  mutable std::map<const FrameStore*, Views> views_;
};

class PictureBufferPartsTest : public ::testing::Test {
 protected:
  // A stored frame, by default with both fields short-term.
  FrameStore& addStore(uint32_t frameNum, int32_t poc, uint32_t marks = FrameStore::ShortTermMarks) {
    stores_.push_back(std::make_unique<FrameStore>());
    FrameStore& s = *stores_.back();
    s.frame_num = frameNum;
    s.marks = marks;
    s.decodedStructures = FramePicture;
    linkViews(s, s.frame, s.top, s.bottom, poc);
    Views& second = second_.of(s);
    linkViews(s, second.frame, second.top, second.bottom, poc);
    set_.push_back(&s);
    return s;
  }

  static DpbSliceValues slice(uint32_t sliceType, uint32_t frameNum, int32_t structure = FramePicture) {
    DpbSliceValues v;
    v.slice_type = sliceType;
    v.poc.nal_ref_idc = 1;
    v.poc.frame_num = frameNum;
    v.poc.field_pic_flag = structure != FramePicture;
    v.poc.bottom_field_flag = structure == BottomField;
    v.numRefIdxActive[0] = v.numRefIdxActive[1] = 8;
    return v;
  }

  // Entries as "<frame_num><f|t|b>", with ' for a picture of the second representation.
  std::string describe(const Picture* const* entries, int32_t size) {
    std::string text;
    for (int32_t i = 0; i < size; ++i) {
      const Picture* p = entries[i];
      FrameStore& s = *p->frameStore;
      const Views& second = second_.of(s);
      const bool isSecond = p == &second.frame || p == &second.top || p == &second.bottom;
      if (!text.empty()) text += ' ';
      text += std::to_string(s.frame_num) + (p->structure == TopField ? "t" : p->structure == BottomField ? "b" : "f") +
              (isSecond ? "'" : "");
    }
    return text;
  }

  std::vector<std::unique_ptr<FrameStore>> stores_;
  FrameStores set_;
  SecondPictures second_;
  DecodedPictures decoded_;
};

// frame_num 14, 15, 0, 1 (a wrap of MaxFrameNum 16) with POC 28, 30, 32, 36.
TEST_F(PictureBufferPartsTest, ListsTakeThePicturesTheSelectorNames) {
  for (auto [frameNum, poc] : {std::pair{14u, 28}, {15u, 30}, {0u, 32}, {1u, 36}}) addStore(frameNum, poc);
  FrameStore& current = addStore(2, 34, 0);
  ReferenceLists lists;

  // P: FrameNumWrap descending (1, 0, -1, -2).
  ASSERT_EQ(ReferenceListBuilder(set_, second_, kMaxFrameNum).build(slice(0, 2), &current, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "1f' 0f' 15f' 14f'");
  ASSERT_EQ(ReferenceListBuilder(set_, decoded_, kMaxFrameNum).build(slice(0, 2), &current, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "1f 0f 15f 14f");

  // B at POC 34: list 0 the earlier pictures nearest first, then the later ones; list 1 the other way.
  ASSERT_EQ(ReferenceListBuilder(set_, second_, kMaxFrameNum).build(slice(1, 2), &current, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "0f' 15f' 14f' 1f'");
  EXPECT_EQ(describe(lists.entries[1], lists.size[1]), "1f' 0f' 15f' 14f'");

  // Reordering: abs_diff_pic_num_minus1 2 from CurrPicNum 2 names PicNum -1 (frame_num 15),
  // which moves to the front; its later duplicate goes. MBAFF field lists follow the frames.
  DpbSliceValues reordered = slice(0, 2);
  reordered.ref_pic_list_reordering_flag[0] = true;
  reordered.reordering[0][reordered.reorderingCount[0]++] = ReorderingCommand{0, 2};
  reordered.reordering[0][reordered.reorderingCount[0]++] = ReorderingCommand{3, 0};
  reordered.mbaffFrame = true;
  ASSERT_EQ(ReferenceListBuilder(set_, second_, kMaxFrameNum).build(reordered, &current, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "15f' 1f' 0f' 14f'");
  EXPECT_EQ(describe(lists.fieldEntries[1][0], lists.fieldSize[0]), "15b' 15t' 1b' 1t' 0b' 0t' 14b' 14t'");
}

TEST_F(PictureBufferPartsTest, ListsComeFromTheCandidatesOnly) {
  addStore(3, 6);
  addStore(4, 8, FrameStore::BottomShortTerm);
  addStore(5, 10);
  FrameStore& leftOut = addStore(6, 12);
  set_.erase(std::find(set_.begin(), set_.end(), &leftOut));
  FrameStore& current = addStore(7, 14, 0);

  // A top field: fields alternate from the top parity, each the next one of that parity that
  // carries its mark; when the tops run out the rest of the bottoms follow.
  ReferenceLists lists;
  ASSERT_EQ(ReferenceListBuilder(set_, decoded_, kMaxFrameNum).build(slice(0, 7, TopField), &current, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "5t 5b 3t 4b 3b");
  // The field list of a frame slice has no frame with a single marked field.
  ASSERT_EQ(ReferenceListBuilder(set_, decoded_, kMaxFrameNum).build(slice(0, 7), &current, lists), Ok);
  EXPECT_EQ(describe(lists.entries[0], lists.size[0]), "5f 3f");
  // A reordering command naming the store outside the set finds nothing.
  DpbSliceValues reordered = slice(0, 7);
  reordered.ref_pic_list_reordering_flag[0] = true;
  reordered.reordering[0][reordered.reorderingCount[0]++] = ReorderingCommand{0, 0};  // frame_num 6
  EXPECT_EQ(ReferenceListBuilder(set_, decoded_, kMaxFrameNum).build(reordered, &current, lists), NotAvailable);
}

// The owner learns of every store that loses marks, in the order they lose them.
class RecordingOwner final : public FrameStoreOwner {
 public:
  void releaseIfUnused(FrameStore& store) override { told.push_back(store.frame_num); }
  std::vector<uint32_t> told;
};

TEST_F(PictureBufferPartsTest, MarkingWorksOverTheGivenSet) {
  RecordingOwner owner;
  ReferenceMarking marking(owner);
  marking.init(3);
  FrameStore& longTerm = addStore(9, 0, FrameStore::LongTermMarks);
  for (uint32_t frameNum : {13u, 14u, 15u, 0u}) addStore(frameNum, 0);
  FrameStore& outside = addStore(12, 0);
  set_.erase(std::find(set_.begin(), set_.end(), &outside));

  // Room for the next picture in a window of three: the long-term frame stays, the short-term
  // ones with the smallest FrameNumWrap leave (for a current frame_num 1: 13, 14, 15 wrap to
  // -3, -2, -1) until two references are left.
  computeFrameNumWraps(set_, 1, kMaxFrameNum);
  const uint32_t versionBefore = set_[1]->frame.version;
  marking.slidingWindow(set_);
  EXPECT_EQ(owner.told, (std::vector<uint32_t>{13, 14, 15}));
  EXPECT_EQ(shortTermCount(set_), 1u);
  EXPECT_EQ(longTermCount(set_), 1u);
  EXPECT_TRUE(longTerm.frameLongTerm());
  EXPECT_GT(set_[1]->frame.version, versionBefore);
  EXPECT_EQ(outside.marks, FrameStore::ShortTermMarks);

  // Operation 1 of a bottom field with frame_num 1 (CurrPicNum 3): difference_of_pic_nums_minus1
  // 2 names PicNum 0, the top field (the other parity numbers 2n) of FrameNumWrap 0; only that
  // field loses its mark.
  owner.told.clear();
  FrameStore current;
  current.frame_num = 1;
  DpbSliceValues field = slice(0, 1, BottomField);
  field.adaptive_ref_pic_marking_mode_flag = true;
  field.marking[field.markingCount++] = MemoryManagementCommand{1, 2, 0};
  ASSERT_EQ(marking.adaptiveMarking(set_, current, field), Ok);
  EXPECT_EQ(owner.told, (std::vector<uint32_t>{0}));
  EXPECT_EQ(set_.back()->marks, FrameStore::BottomShortTerm);
}

}  // namespace
}  // namespace h264
