// The picture store of a scalable layer: its size, the marking it carries out and the one it
// refuses, base representations in stores of their own, the lists of key and other pictures,
// reordering, frame_num gaps, continuations and output. Expectations follow from the store's
// rules worked by hand for each small stream (comments give the reasoning).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decoded_picture_buffer.h"
#include "decoder/layer_picture_store.h"
#include "macroblock/sample_buffer.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {
namespace {

constexpr const char* kUnsupported = "\nERROR: MMCO COMMAND currently not supported in the software\n\n";
constexpr const char* kMissing = "\nERROR: MISSING PICTURE !!!!\n\n";

// Level 1.0 holds 152064 bytes of frames: 9 frames of 4 x 11 macroblocks (16896 bytes each),
// 1 frame of 11 x 36.
struct Geometry {
  uint32_t width, height;
};
constexpr Geometry kNineFrames{4, 11};
constexpr Geometry kOneFrame{11, 36};

LayerSliceValues picture(uint32_t frameNum, uint32_t sliceType, bool reference, bool idr = false) {
  LayerSliceValues v;
  v.dpb.poc.idr = idr;
  v.dpb.poc.nal_ref_idc = reference ? 1 : 0;
  v.dpb.poc.frame_num = frameNum;
  v.dpb.slice_type = sliceType;
  v.dpb.numRefIdxActive[0] = v.dpb.numRefIdxActive[1] = 8;
  return v;
}

// A key picture: it predicts from base representations and keeps its own.
LayerSliceValues key(LayerSliceValues v) {
  v.use_base_prediction_flag = true;
  v.store_base_rep_flag = true;
  return v;
}

LayerSliceValues field(LayerSliceValues v, int32_t structure) {
  v.dpb.poc.field_pic_flag = true;
  v.dpb.poc.bottom_field_flag = structure == BottomField;
  return v;
}

LayerSliceValues withMarking(LayerSliceValues v, std::vector<MemoryManagementCommand> commands) {
  v.dpb.adaptive_ref_pic_marking_mode_flag = true;
  for (const MemoryManagementCommand& c : commands) v.dpb.marking[v.dpb.markingCount++] = c;
  return v;
}

LayerSliceValues withReordering(LayerSliceValues v, std::vector<ReorderingCommand> commands) {
  v.dpb.ref_pic_list_reordering_flag[0] = true;
  for (const ReorderingCommand& c : commands) v.dpb.reordering[0][v.dpb.reorderingCount[0]++] = c;
  return v;
}

const LayerFrameStore& layerStore(const FrameStore* s) { return *static_cast<const LayerFrameStore*>(s); }

// "<frame_num>" for a decoded picture, "<frame_num>'" for a base representation; fields add t/b.
std::string name(const Picture* p) {
  const LayerFrameStore& s = layerStore(p->frameStore);
  std::string text = std::to_string(s.frame_num) + (s.baseRepresentation ? "'" : "");
  if (p->structure == TopField) text += "t";
  if (p->structure == BottomField) text += "b";
  return text;
}

std::string describe(const ReferenceLists& lists, int list) {
  std::string text;
  for (int32_t i = 0; i < lists.size[list]; ++i) text += (i ? " " : "") + name(lists.entries[list][i]);
  return text;
}

class LayerPictureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(4); }

  void configure(uint32_t numRefFrames, Geometry geometry = kNineFrames, bool gaps = false) {
    sps.profile_idc = 83;
    sps.level_idc = 10;
    sps.num_ref_frames = numRefFrames;
    sps.log2MaxFrameNum = 4;
    sps.frameWidthInMbs = geometry.width;
    sps.frameHeightInMbs = geometry.height;
    sps.gaps_in_frame_num_value_allowed_flag = gaps;
    ASSERT_EQ(store.init(sps), Ok);
    ASSERT_EQ(base.create(static_cast<int32_t>(16 * geometry.width), static_cast<int32_t>(16 * geometry.height)), Ok);
  }

  // An application slot whose samples all hold value (the picture "decoded" into it).
  PictureSlot* takeSlot(uint8_t value = 0) {
    PictureSlot* slot;
    if (!freeSlots.empty()) {
      slot = freeSlots.back();
      freeSlots.pop_back();
    } else {
      slots.push_back(std::make_unique<PictureSlot>());
      slot = slots.back().get();
      slot->samples.resize(SlotLayout{sps.frameWidthInMbs, sps.frameHeightInMbs}.frameBufferSize());
    }
    std::fill(slot->samples.begin(), slot->samples.end(), value);
    return slot;
  }

  bool isApplicationSlot(const PictureSlot* slot) const {
    return std::any_of(slots.begin(), slots.end(), [slot](const auto& s) { return s.get() == slot; });
  }

  void collect() {
    SlotList out, released;
    store.takeLists(out, released);
    for (PictureSlot* s : out) {
      EXPECT_TRUE(isApplicationSlot(s));
      outputPocs.push_back(s->poc);
      outputSamples.push_back(s->samples[SlotLayout{sps.frameWidthInMbs, sps.frameHeightInMbs}.lumaOffset()]);
    }
    for (PictureSlot* s : released) {
      EXPECT_TRUE(isApplicationSlot(s)) << "a buffer of the store's own left it";
      freeSlots.push_back(s);
    }
  }

  Status start(const LayerSliceValues& v, int32_t poc, uint8_t value = 0) {
    PictureSlot* slot = takeSlot(value);
    Status status = store.startPicture(v, slot, sps);
    if (status != Ok) {
      freeSlots.push_back(slot);  // not taken
      return status;
    }
    return store.setPicturePoc(v, poc, poc);
  }

  // Starts and stores a picture; a key picture keeps a base representation whose samples hold
  // baseValue.
  Status decode(const LayerSliceValues& v, int32_t poc, uint8_t value = 0, uint8_t baseValue = 200) {
    Status status = start(v, poc, value);
    if (status == Ok) status = finish(v, baseValue);
    collect();
    return status;
  }

  Status finish(const LayerSliceValues& v, uint8_t baseValue = 200) {
    base.fill(baseValue);
    const TexturePlanes planes = base.planes();
    return store.finishPicture(v, v.store_base_rep_flag ? &planes : nullptr);
  }

  Status lists(const LayerSliceValues& v, int32_t poc, ReferenceLists& result) {
    Status status = start(v, poc);
    if (status != Ok) return status;
    return store.initSliceLists(v, result);
  }

  // The references held, oldest first.
  std::string references() const {
    std::string text;
    for (const FrameStore* s : store.held())
      if (s->isReference()) text += (text.empty() ? "" : " ") + name(&s->frame);
    return text;
  }

  SequenceParameterSet sps;
  LayerPictureStore store;
  TextureBuffer base;
  std::vector<std::unique_ptr<PictureSlot>> slots;
  std::vector<PictureSlot*> freeSlots;
  std::vector<int32_t> outputPocs;
  std::vector<uint8_t> outputSamples;
};

// The power of two at or above Min(MaxDpbFrames, 16), plus 5, at least 2 num_ref_frames + 3
// (num_ref_frames pictures, a base representation for each and one more, and two), plus the
// store of the picture being decoded.
TEST_F(LayerPictureStoreTest, SizeRoundsUpAndMakesRoomForBaseRepresentations) {
  struct Case {
    uint32_t maxDpbFrames, numRefFrames, size;
  };
  const Case cases[] = {
      {0, 0, 7},     // P = 1
      {1, 1, 7},     // 1 + 5 against 5
      {4, 4, 12},    // 4 + 5 against 11
      {5, 4, 14},    // rounded up to 8: 13 against 11 (rounding down would give 9)
      {9, 9, 22},    // 16 + 5 against 21
      {20, 4, 22},   // at most 16 frames: 21
      {13, 16, 36},  // 21 against 35
  };
  for (const Case& c : cases)
    EXPECT_EQ(LayerPictureStore::sizeFor(c.maxDpbFrames, c.numRefFrames), c.size)
        << c.maxDpbFrames << " frames, " << c.numRefFrames << " references";
  configure(9, kNineFrames);
  EXPECT_EQ(store.size(), 22u);
  configure(1, kOneFrame);
  EXPECT_EQ(store.size(), 7u);
  sps.num_ref_frames = 17;
  EXPECT_EQ(store.init(sps), Failed);
}

// Of the memory management operations the layer carries out only operation 1; any other stops
// it with the message, while the AVC layer's buffer carries out the same commands.
TEST_F(LayerPictureStoreTest, OnlyOperationOneIsCarriedOut) {
  struct Case {
    const char* what;
    std::vector<MemoryManagementCommand> commands;
    bool supported;
  };
  const Case cases[] = {
      {"end a short-term picture", {{1, 0, 0}}, true},
      {"end a long-term picture", {{2, 0, 0}}, false},
      {"short-term to long-term", {{3, 0, 0}}, false},
      {"maximum long-term index", {{4, 1, 0}}, false},
      {"end all references", {{5, 0, 0}}, false},
      {"current to long-term", {{4, 1, 0}, {6, 0, 0}}, false},
      {"operation 1 before a long-term one", {{1, 0, 0}, {3, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    configure(4);
    ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
    ASSERT_EQ(decode(picture(1, 0, true), 2), Ok);
    const LayerSliceValues marked = withMarking(picture(2, 0, true), c.commands);
    testing::internal::CaptureStderr();
    const Status status = decode(marked, 4);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.supported ? Ok : Failed) << c.what;
    EXPECT_EQ(message, c.supported ? "" : kUnsupported) << c.what;
    if (c.supported) {
      EXPECT_EQ(references(), "0 2") << c.what;  // PicNum 2 - 1 = 1 ended
    }

    DecodedPictureBuffer avc;
    ASSERT_EQ(avc.init(sps), Ok);
    PocCalculator poc;
    testing::internal::CaptureStdout();  // the AVC buffer's warnings about names without a picture
    const LayerSliceValues stream[] = {picture(0, 2, true, true), picture(1, 0, true), marked};
    for (int32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(avc.startPicture(stream[i].dpb, takeSlot(), sps), Ok);
      ASSERT_EQ(avc.setPicturePoc(stream[i].dpb, 2 * i, 2 * i), Ok);
      EXPECT_EQ(avc.storePicture(stream[i].dpb, poc), Ok) << c.what;
    }
    static_cast<void>(testing::internal::GetCapturedStdout());
    ASSERT_EQ(avc.flushAll(), Ok);
    SlotList out, released;
    avc.takeLists(out, released);
    freeSlots.insert(freeSlots.end(), released.begin(), released.end());
    ASSERT_EQ(store.flush(), Ok);
    collect();
  }
}

// Operation 1 names a frame_num: the picture and its base representation both stop being
// references.
TEST_F(LayerPictureStoreTest, OperationOneEndsAPictureAndItsBaseRepresentation) {
  ASSERT_EQ(decode(key(picture(0, 2, true, true)), 0), Ok);
  ASSERT_EQ(decode(key(picture(1, 0, true)), 2), Ok);
  EXPECT_EQ(references(), "0 0' 1 1'");
  ASSERT_EQ(decode(withMarking(picture(2, 0, true), {{1, 1, 0}}), 4), Ok);  // PicNum 2 - 2 = 0
  EXPECT_EQ(references(), "1 1' 2");
}

// The window counts the decoded pictures only. When it ends the oldest picture the base
// representations stored before it go too; the one right after it stays until the next step.
TEST_F(LayerPictureStoreTest, SlidingWindowCountsDecodedPicturesOnly) {
  configure(2);
  struct Step {
    bool isKey;
    const char* references;
  };
  const Step steps[] = {
      {true, "0 0'"},
      {true, "0 0' 1 1'"},
      {false, "0' 1 1' 2"},  // three pictures: 0 goes, its base representation stays
      {false, "1' 2 3"},     // 0' goes on the way to 1
      {true, "3 4 4'"},      // 1' on the way to 2
      {true, "4 4' 5 5'"},
  };
  for (uint32_t i = 0; i < std::size(steps); ++i) {
    LayerSliceValues v = picture(i, i == 0 ? 2 : 0, true, i == 0);
    if (steps[i].isKey) v = key(v);
    ASSERT_EQ(decode(v, static_cast<int32_t>(2 * i)), Ok) << i;
    EXPECT_EQ(references(), steps[i].references) << "after frame_num " << i;
  }
}

// A key picture leaves two stores with its frame_num: the decoded picture in the application's
// slot, untouched, and right after it the base representation, in a buffer of the store's own
// with its borders filled. Only the decoded picture is output.
TEST_F(LayerPictureStoreTest, KeyPictureKeepsItsBaseRepresentationBesideIt) {
  ASSERT_EQ(start(key(picture(0, 2, true, true)), 0, 40), Ok);
  ASSERT_EQ(finish(key(picture(0, 2, true, true)), 77), Ok);
  ASSERT_EQ(store.held().size(), 2u);
  const LayerFrameStore& decoded = layerStore(store.held()[0]);
  const LayerFrameStore& kept = layerStore(store.held()[1]);
  EXPECT_FALSE(decoded.baseRepresentation);
  EXPECT_TRUE(kept.baseRepresentation);
  EXPECT_EQ(decoded.frame_num, kept.frame_num);
  EXPECT_TRUE(kept.isReference());
  EXPECT_EQ(kept.frame.poc, 0);
  EXPECT_FALSE(isApplicationSlot(kept.slot));
  EXPECT_EQ(decoded.frame.luma[0], 40);
  EXPECT_EQ(kept.frame.luma[0], 77);
  EXPECT_EQ(kept.frame.luma[-32 - 64 * kept.frame.lumaStride], 77);  // the top-left margin corner
  EXPECT_EQ(store.baseRepresentationOf(decoded), &kept);
  EXPECT_EQ(store.pictureWithPoc(0), &decoded);

  ASSERT_EQ(store.flush(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0}));
  EXPECT_EQ(outputSamples, (std::vector<uint8_t>{40}));
  EXPECT_EQ(freeSlots.size(), slots.size());
}

// Stores: frame_num 0 (POC 0) and 1 (POC 16) with base representations, frame_num 2 (POC 8)
// without. P lists go by FrameNumWrap and take each frame_num's representation of the slice's
// kind where there is one; B lists by POC hold only the stores of the slice's kind.
TEST_F(LayerPictureStoreTest, ListsHoldTheRepresentationsOfTheSlicesKind) {
  struct Case {
    const char* what;
    LayerSliceValues slice;
    const char* list0;
    const char* list1;
  };
  const Case cases[] = {
      {"P", picture(3, 0, true), "2 1 0", ""},
      {"key P", key(picture(3, 0, true)), "2 1' 0'", ""},
      {"B", picture(3, 1, false), "0 2 1", "2 1 0"},
      {"key B", key(picture(3, 1, true)), "0' 1'", "1' 0'"},
      {"I", picture(3, 2, true), "", ""},
  };
  for (const Case& c : cases) {
    configure(4);
    ASSERT_EQ(decode(key(picture(0, 2, true, true)), 0), Ok);
    ASSERT_EQ(decode(key(picture(1, 0, true)), 16), Ok);
    ASSERT_EQ(decode(picture(2, 1, true), 8), Ok);
    ReferenceLists result;
    ASSERT_EQ(lists(c.slice, 4, result), Ok) << c.what;
    EXPECT_EQ(describe(result, 0), c.list0) << c.what;
    EXPECT_EQ(describe(result, 1), c.list1) << c.what;
    EXPECT_EQ(store.current()->lists.size[0], result.size[0]);
    ASSERT_EQ(store.finishPicture(c.slice, nullptr), Ok);
    ASSERT_EQ(store.flush(), Ok);
    collect();
  }
  // A key slice must be a reference.
  configure(4);
  EXPECT_EQ(decode(key(picture(0, 2, false, true)), 0), Failed);
}

// Reordering names frame_nums (CurrPicNum 3): of a picture and its base representation it
// takes the one of the slice's kind, else whichever there is. Long-term commands fail.
TEST_F(LayerPictureStoreTest, ReorderingTakesTheRepresentationOfTheSlicesKind) {
  struct Case {
    const char* what;
    LayerSliceValues slice;
    Status status;
    const char* list0;
  };
  const Case cases[] = {
      {"frame_num 0", withReordering(picture(3, 0, true), {{0, 2}, {3, 0}}), Ok, "0 2 1"},
      {"key, frame_num 0", withReordering(key(picture(3, 0, true)), {{0, 2}, {3, 0}}), Ok, "0' 2 1'"},
      {"key, frame_num 2 without base", withReordering(key(picture(3, 0, true)), {{0, 0}, {3, 0}}), Ok, "2 1' 0'"},
      {"key, down to 0 and back up to 1", withReordering(key(picture(3, 0, true)), {{0, 2}, {1, 0}, {3, 0}}), Ok,
       "0' 1' 2"},
      {"long-term", withReordering(picture(3, 0, true), {{2, 0}, {3, 0}}), Failed, ""},
  };
  for (const Case& c : cases) {
    configure(4);
    ASSERT_EQ(decode(key(picture(0, 2, true, true)), 0), Ok);
    ASSERT_EQ(decode(key(picture(1, 0, true)), 16), Ok);
    ASSERT_EQ(decode(picture(2, 1, true), 8), Ok);
    ReferenceLists result;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lists(c.slice, 4, result), c.status) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    if (c.status == Ok) {
      EXPECT_EQ(describe(result, 0), c.list0) << c.what;
    }
    ASSERT_EQ(store.finishPicture(c.slice, nullptr), Ok);
    ASSERT_EQ(store.flush(), Ok);
    collect();
  }
}

// With one reference frame the window ends frame_num 0 when 1 is stored; a command naming it
// finds no picture.
TEST_F(LayerPictureStoreTest, ReorderingToAPictureTheWindowEndedStops) {
  configure(1);
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  ASSERT_EQ(decode(picture(1, 0, true), 2), Ok);
  EXPECT_EQ(references(), "1");
  ReferenceLists result;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lists(withReordering(picture(2, 0, true), {{0, 1}, {3, 0}}), 4, result), Failed);  // PicNum 2 - 2
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kMissing);
}

TEST_F(LayerPictureStoreTest, FrameNumGaps) {
  // Forbidden: frame_num 0 to 3 misses two frames; the store stops.
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  testing::internal::CaptureStdout();
  EXPECT_EQ(start(picture(3, 0, true), 6), Failed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nLOST PICTURES = 2\n");
  ASSERT_EQ(store.flush(), Ok);
  collect();

  // Allowed: frames 1 and 2 are inferred as references; with two reference frames the window
  // has ended frame 0 by the time frame 3 starts. Inferred frames are never output.
  configure(2, kNineFrames, true);
  outputPocs.clear();
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  ReferenceLists result;
  testing::internal::CaptureStdout();
  ASSERT_EQ(lists(picture(3, 0, true), 6, result), Ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(describe(result, 0), "2 1");
  ASSERT_EQ(finish(picture(3, 0, true)), Ok);
  // A gap longer than the store: the window keeps it to two inferred frames.
  ASSERT_EQ(decode(picture(15, 0, true), 30), Ok);
  EXPECT_EQ(references(), "14 15");
  ASSERT_EQ(store.flush(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 6, 30}));
  EXPECT_EQ(freeSlots.size(), slots.size());
}

// A continuation (quality enhancement of a held picture) is decoded into a new slot and then
// takes the older store's place: its marks, its place among the stores and in output order.
TEST_F(LayerPictureStoreTest, ContinuationReplacesThePictureItEnhances) {
  configure(2);
  ASSERT_EQ(decode(picture(0, 2, true, true), 0, 10), Ok);
  // The IDR picture enhanced: slot 11 takes the place of slot 10, which is released.
  const LayerSliceValues idr1 = picture(0, 2, true, true);
  ASSERT_EQ(store.startContinuation(idr1, takeSlot(11)), Ok);
  ASSERT_EQ(store.setPicturePoc(idr1, 0, 0), Ok);
  ReferenceLists result;
  ASSERT_EQ(store.initSliceLists(idr1, result), Ok);
  ASSERT_EQ(store.finishContinuation(idr1, nullptr), Ok);
  collect();
  EXPECT_EQ(freeSlots.size(), 1u);
  EXPECT_EQ(references(), "0");
  EXPECT_EQ(store.held()[0]->frame.luma[0], 11);

  ASSERT_EQ(decode(picture(1, 0, true), 8, 20), Ok);
  ASSERT_EQ(decode(picture(2, 1, false), 4, 30), Ok);
  // The non-reference B picture enhanced, its P list seeing the held references.
  const LayerSliceValues b1 = picture(2, 0, false);
  ASSERT_EQ(store.startContinuation(b1, takeSlot(31)), Ok);
  ASSERT_EQ(store.setPicturePoc(b1, 4, 4), Ok);
  ASSERT_EQ(store.initSliceLists(b1, result), Ok);
  EXPECT_EQ(describe(result, 0), "1 0");
  ASSERT_EQ(store.finishContinuation(b1, nullptr), Ok);
  EXPECT_EQ(references(), "0 1");

  // Frame 2 (reference) ends frame 0, the enhanced one, which is the oldest.
  ASSERT_EQ(lists(picture(2, 0, true), 16, result), Ok);
  EXPECT_EQ(describe(result, 0), "1 0");
  EXPECT_EQ(result.entries[0][1]->luma[0], 11);
  ASSERT_EQ(finish(picture(2, 0, true)), Ok);
  EXPECT_EQ(references(), "1 2");
  ASSERT_EQ(store.flush(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 4, 8, 16}));
  EXPECT_EQ(outputSamples, (std::vector<uint8_t>{11, 31, 20, 0}));
  EXPECT_EQ(freeSlots.size(), slots.size());

  // Nothing held with the continuation's POC.
  configure(2);
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  ASSERT_EQ(store.startContinuation(picture(0, 2, true, true), takeSlot()), Ok);
  ASSERT_EQ(store.setPicturePoc(picture(0, 2, true, true), 2, 2), Ok);
  EXPECT_EQ(store.finishContinuation(picture(0, 2, true, true), nullptr), Failed);
}

// The continuation of a reference P picture predicts from the references before it, not from
// the picture of its own POC that it enhances (which has its frame_num, and so would lead list 0).
TEST_F(LayerPictureStoreTest, ContinuationListsLeaveOutThePictureItEnhances) {
  configure(2);
  ASSERT_EQ(decode(picture(0, 2, true, true), 0, 10), Ok);
  ASSERT_EQ(decode(picture(1, 0, true), 8, 20), Ok);
  const LayerSliceValues p1 = picture(1, 0, true);
  ASSERT_EQ(store.startContinuation(p1, takeSlot(21)), Ok);
  ASSERT_EQ(store.setPicturePoc(p1, 8, 8), Ok);
  ReferenceLists result;
  ASSERT_EQ(store.initSliceLists(p1, result), Ok);
  EXPECT_EQ(describe(result, 0), "0");
  ASSERT_EQ(store.finishContinuation(p1, nullptr), Ok);
  EXPECT_EQ(references(), "0 1");
  // The next picture sees the enhanced one.
  ASSERT_EQ(lists(picture(2, 0, true), 16, result), Ok);
  EXPECT_EQ(describe(result, 0), "1 0");
  EXPECT_EQ(result.entries[0][0]->luma[0], 21);
}

// The continuation of a key picture replaces its base representation's samples in the same
// store, which keeps its place and its mark.
TEST_F(LayerPictureStoreTest, KeyContinuationReplacesTheBaseRepresentation) {
  ASSERT_EQ(decode(key(picture(0, 2, true, true)), 0, 10, 100), Ok);
  const FrameStore* kept = store.held()[1];
  const LayerSliceValues enhanced = key(picture(0, 2, true, true));
  ASSERT_EQ(store.startContinuation(enhanced, takeSlot(11)), Ok);
  ASSERT_EQ(store.setPicturePoc(enhanced, 0, 0), Ok);
  base.fill(101);
  const TexturePlanes planes = base.planes();
  ASSERT_EQ(store.finishContinuation(enhanced, &planes), Ok);
  ASSERT_EQ(store.held().size(), 2u);
  EXPECT_EQ(references(), "0 0'");
  EXPECT_EQ(store.held()[1], kept);
  EXPECT_EQ(store.held()[0]->frame.luma[0], 11);
  EXPECT_EQ(kept->frame.luma[0], 101);
}

// Pictures leave only when a store is needed: a store of S stores outputs the first picture
// when picture S + 1 starts. The picture stored last may still be enhanced, and is then output
// enhanced although it was the one due.
TEST_F(LayerPictureStoreTest, OutputOnlyWhenAStoreIsNeeded) {
  configure(1, kOneFrame);
  ASSERT_EQ(store.size(), 7u);
  // Non-reference pictures of falling POC after the IDR picture (POC 100).
  ASSERT_EQ(decode(picture(0, 2, true, true), 100), Ok);
  for (uint32_t i = 1; i < 7; ++i) ASSERT_EQ(decode(picture(1, 1, false), static_cast<int32_t>(100 - 10 * i)), Ok);
  EXPECT_TRUE(outputPocs.empty());
  const LayerSliceValues enhanced = picture(1, 1, false);
  ASSERT_EQ(store.startContinuation(enhanced, takeSlot(44)), Ok);
  ASSERT_EQ(store.setPicturePoc(enhanced, 40, 40), Ok);
  ASSERT_EQ(store.finishContinuation(enhanced, nullptr), Ok);
  collect();
  EXPECT_TRUE(outputPocs.empty());
  ASSERT_EQ(decode(picture(1, 1, false), 110), Ok);
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{40}));
  EXPECT_EQ(outputSamples, (std::vector<uint8_t>{44}));
  ASSERT_EQ(store.flush(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{40, 50, 60, 70, 80, 90, 100, 110}));
  EXPECT_EQ(freeSlots.size(), slots.size());
}

// At an IDR picture everything held is output in POC order, or with no_output_of_prior_pics_flag
// dropped where a buffer of the standard's size (one frame here) would still hold it.
TEST_F(LayerPictureStoreTest, IdrPicturesFlushTheStore) {
  struct Case {
    bool noOutputOfPriorPics;
    std::vector<int32_t> output;
  };
  const Case cases[] = {
      {false, {0, 2, 4, 0}},
      {true, {0, 2, 0}},  // a one-frame buffer had output POC 0 and 2 already
  };
  for (const Case& c : cases) {
    configure(1, kOneFrame);
    outputPocs.clear();
    ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
    ASSERT_EQ(decode(picture(1, 0, true), 4), Ok);
    ASSERT_EQ(decode(picture(2, 1, false), 2), Ok);
    EXPECT_TRUE(outputPocs.empty());
    LayerSliceValues idr = picture(0, 2, true, true);
    idr.dpb.no_output_of_prior_pics_flag = c.noOutputOfPriorPics;
    ASSERT_EQ(decode(idr, 0), Ok);
    EXPECT_EQ(store.held().size(), 1u);
    ASSERT_EQ(store.flush(), Ok);
    collect();
    EXPECT_EQ(outputPocs, c.output);
    EXPECT_EQ(freeSlots.size(), slots.size());
  }
}

// Base-representation marking after a key picture: without commands the base representations
// of earlier pictures that are still references go; with them, operation 1 ends the base
// representation it names and no other operation is carried out.
TEST_F(LayerPictureStoreTest, BaseRepresentationMarking) {
  struct Case {
    const char* what;
    bool flag;
    std::vector<MemoryManagementCommand> commands;
    Status status;
    const char* references;
  };
  const Case cases[] = {
      {"obsolete", false, {}, Ok, "0 1 2 2'"},
      {"operation 1 on frame 0", true, {{1, 1, 0}}, Ok, "0 1 1' 2 2'"},  // PicNum 2 - 2
      {"operation 1 on frame 1", true, {{1, 0, 0}}, Ok, "0 0' 1 2 2'"},  // PicNum 2 - 1
      {"operation 3", true, {{3, 0, 0}}, Failed, "0 0' 1 1' 2 2'"},
  };
  for (const Case& c : cases) {
    configure(4);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(decode(key(picture(i, i ? 0 : 2, true, i == 0)), 2 * i), Ok);
    LayerSliceValues v = key(picture(2, 0, true));
    v.baseMarkingFlag = c.flag;
    for (const MemoryManagementCommand& m : c.commands) v.baseMarking[v.baseMarkingCount++] = m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.applyBaseMarking(v), c.status) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.status == Ok ? "" : kUnsupported) << c.what;
    EXPECT_EQ(references(), c.references) << c.what;
  }
}

// A layer of key reference pictures, num_ref_frames = MaxDpbFrames = 9, each followed by a
// non-reference picture. Without base-representation marking the references peak at 9
// pictures, their 9 base representations and the one whose picture the window just ended:
// 19, more than a store of 8 + 5 + 1 holds; with it, at 9 pictures and two base
// representations. The store never runs out, and every picture is output once, in POC order.
TEST_F(LayerPictureStoreTest, RoundedUpSizeNeverRunsOut) {
  for (bool baseMarking : {false, true}) {
    configure(9, kNineFrames);
    outputPocs.clear();
    size_t mostReferences = 0;
    size_t mostHeld = 0;
    uint32_t frameNum = 0;
    const int32_t pairs = 30;
    for (int32_t k = 0; k < pairs; ++k) {
      const LayerSliceValues ref = key(picture(frameNum, k == 0 ? 2 : 0, true, k == 0));
      ASSERT_EQ(decode(ref, 2 * k + 2), Ok) << k;
      const size_t held = store.held().size();
      mostReferences = std::max<size_t>(mostReferences, std::count_if(store.held().begin(), store.held().end(),
                                                                       [](const FrameStore* s) { return s->isReference(); }));
      if (baseMarking) {
        ASSERT_EQ(store.applyBaseMarking(ref), Ok);
      }
      frameNum = (frameNum + 1) % 16;
      ASSERT_EQ(decode(picture(frameNum, 1, false), 2 * k + 1), Ok) << k;
      mostHeld = std::max({mostHeld, held, store.held().size()});
    }
    ASSERT_EQ(store.flush(), Ok);
    collect();
    EXPECT_EQ(mostReferences, baseMarking ? 11u : 19u);
    EXPECT_LE(mostHeld, store.size());
    ASSERT_EQ(outputPocs.size(), static_cast<size_t>(2 * pairs));
    EXPECT_TRUE(std::is_sorted(outputPocs.begin(), outputPocs.end()));
    EXPECT_EQ(freeSlots.size(), slots.size());
  }
}

// A field pair shares one store: the second field (other parity, same frame_num and reference
// status) continues in it. Its P list alternates parities from its own, the current frame's
// first field among them; the pair is output once.
TEST_F(LayerPictureStoreTest, SecondFieldContinuesInTheStoreOfTheFirst) {
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  const LayerSliceValues top = field(picture(1, 0, true), TopField);
  ASSERT_EQ(start(top, 4), Ok);
  ASSERT_EQ(finish(top), Ok);
  const LayerSliceValues bottom = field(picture(1, 0, true), BottomField);
  ASSERT_TRUE(store.pairsWithLastField(bottom));
  EXPECT_FALSE(store.pairsWithLastField(field(picture(1, 0, false), BottomField)));
  ASSERT_EQ(store.startSecondField(bottom), Ok);
  ASSERT_EQ(store.setPicturePoc(bottom, 4, 5), Ok);
  ReferenceLists result;
  ASSERT_EQ(store.initSliceLists(bottom, result), Ok);
  EXPECT_EQ(describe(result, 0), "0b 1t 0t");
  ASSERT_EQ(finish(bottom), Ok);
  EXPECT_EQ(store.held().size(), 2u);
  ASSERT_EQ(store.flush(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 4}));
}

// A continuation of a field takes the other field of its frame first (here the rows its slot
// does not write), then replaces the frame store of that field; the second field still pairs
// with it, and its own continuation keeps the enhanced first field. Neither enhancement lists
// the field it enhances; that of the second field lists the first field as the second field
// itself does.
TEST_F(LayerPictureStoreTest, FieldContinuationKeepsTheOtherField) {
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  const LayerSliceValues top = field(picture(1, 0, true), TopField);
  ASSERT_EQ(start(top, 4, 10), Ok);
  ASSERT_EQ(finish(top), Ok);

  ASSERT_EQ(store.startContinuation(top, takeSlot(11)), Ok);
  ASSERT_EQ(store.setPicturePoc(top, 4, 4), Ok);
  ASSERT_EQ(store.takeOtherField(top), Ok);
  EXPECT_EQ(store.current()->top.luma[0], 11);
  EXPECT_EQ(store.current()->bottom.luma[0], 10);
  ReferenceLists result;
  ASSERT_EQ(store.initSliceLists(top, result), Ok);
  EXPECT_EQ(describe(result, 0), "0t 0b");
  ASSERT_EQ(store.finishContinuation(top, nullptr), Ok);
  collect();
  EXPECT_EQ(references(), "0 1");

  const LayerSliceValues bottom = field(picture(1, 0, true), BottomField);
  ASSERT_TRUE(store.pairsWithLastField(bottom));
  ASSERT_EQ(store.startSecondField(bottom), Ok);
  ASSERT_EQ(store.setPicturePoc(bottom, 4, 5), Ok);
  ASSERT_EQ(finish(bottom), Ok);
  ASSERT_EQ(store.startContinuation(bottom, takeSlot(12)), Ok);
  ASSERT_EQ(store.setPicturePoc(bottom, 4, 5), Ok);
  ASSERT_EQ(store.takeOtherField(bottom), Ok);
  EXPECT_EQ(store.current()->top.luma[0], 11);
  EXPECT_EQ(store.current()->bottom.luma[0], 12);
  ASSERT_EQ(store.initSliceLists(bottom, result), Ok);
  EXPECT_EQ(describe(result, 0), "0b 1t 0t");
  EXPECT_EQ(result.entries[0][1]->luma[0], 11);
  ASSERT_EQ(store.finishContinuation(bottom, nullptr), Ok);
  collect();
  ASSERT_EQ(store.held().size(), 2u);
  EXPECT_EQ(store.held()[1]->top.luma[0], 11);
  EXPECT_EQ(store.held()[1]->bottom.luma[0], 12);
  ASSERT_EQ(store.flush(), Ok);
  collect();
  EXPECT_EQ(outputPocs, (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(outputSamples, (std::vector<uint8_t>{0, 11}));
  EXPECT_EQ(freeSlots.size(), slots.size());

  // No held field has the continuation's POC.
  configure(2);
  ASSERT_EQ(decode(picture(0, 2, true, true), 0), Ok);
  const LayerSliceValues stray = field(picture(1, 0, true), TopField);
  ASSERT_EQ(store.startContinuation(stray, takeSlot()), Ok);
  ASSERT_EQ(store.setPicturePoc(stray, 8, 8), Ok);
  EXPECT_EQ(store.takeOtherField(stray), Failed);
  EXPECT_EQ(store.finishContinuation(stray, nullptr), Failed);
}

}  // namespace
}  // namespace h264
