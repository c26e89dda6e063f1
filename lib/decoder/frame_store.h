#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/picture_slot.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"

namespace h264 {

// One decoded frame (or field pair) with its reference marks and output state.
struct FrameStore {
  static constexpr uint32_t TopShortTerm = 1;
  static constexpr uint32_t BottomShortTerm = 2;
  static constexpr uint32_t TopLongTerm = 4;
  static constexpr uint32_t BottomLongTerm = 8;
  static constexpr uint32_t ShortTermMarks = TopShortTerm | BottomShortTerm;
  static constexpr uint32_t LongTermMarks = TopLongTerm | BottomLongTerm;

  Picture frame;
  Picture top;
  Picture bottom;
  PictureSlot* slot = nullptr;  // the application's buffer; shared by a non-existing frame
  MbDataControl mbData;

  uint32_t frame_num = 0;
  int32_t frameNumWrap = 0;
  uint32_t longTermFrameIdx = 0;
  uint32_t marks = 0;
  int32_t topPoc = 0;
  int32_t bottomPoc = 0;
  int32_t outputPoc = 0;  // key of output order: the frame's POC, the smaller of its two counts
  int32_t decodedStructures = 0;
  int32_t outputStructure = -1;
  bool nonExisting = false;      // inferred for a gap in frame_num
  bool outputDone = false;
  bool standardOutput = false;   // a buffer of the standard's size would have output it by now
  bool memoryManagement5 = false;
  bool longTermCurrent = false;  // operation 6 made the picture being stored long-term
  // A picture refined by progressive refinement keeps its decoded picture, loop-filtered, as its
  // base representation in a buffer of its own: key pictures predict from it. baseDropped: the
  // marking of base representations has removed the store's base representation (key pictures
  // no longer see the store).
  PictureSlot* baseSlot = nullptr;
  Picture baseFrame;
  Picture baseTop;
  Picture baseBottom;
  bool baseDropped = false;

  bool isShortTerm() const { return (marks & ShortTermMarks) != 0; }
  bool isLongTerm() const { return (marks & LongTermMarks) != 0; }
  bool isReference() const { return marks != 0; }
  // A frame (or complementary field pair) is a frame reference only with both fields marked.
  bool frameShortTerm() const { return (marks & ShortTermMarks) == ShortTermMarks; }
  bool frameLongTerm() const { return (marks & LongTermMarks) == LongTermMarks; }
  // Marks of one field: parity 0 top, 1 bottom.
  static uint32_t shortTermMark(int parity) { return TopShortTerm << parity; }
  static uint32_t longTermMark(int parity) { return TopLongTerm << parity; }
  Picture& field(int parity) { return parity == 0 ? top : bottom; }
  const Picture& field(int parity) const { return parity == 0 ? top : bottom; }
  // Only one field decoded so far (a first field, or a field that never got its pair).
  bool singleField() const { return decodedStructures == TopField || decodedStructures == BottomField; }

  // Binds the frame view and its two field views to the planes of a buffer of that layout.
  void bindViews(uint8_t* samples, const SlotLayout& layout);
  // Binds the base views to a buffer of the same layout; they take the counts and reference
  // state of the decoded views and a content identity of their own.
  void bindBaseViews(PictureSlot& slot, uint64_t uid);
  Picture& baseField(int parity) { return parity == 0 ? baseTop : baseBottom; }
  // Every view learns the store's reference state; the version tells caches that it changed.
  void raiseVersions();
  // The counts of a picture decoded into the store: both of a frame, or the one of a field; the
  // frame's count is the smaller of its fields' once both are in (H.264 8.2.1).
  void setPictureCounts(int32_t structure, int32_t topCount, int32_t bottomCount);
};

// The parity of a field structure: 0 for the top field (and frames), 1 for the bottom field.
inline int parityOf(int32_t structure) { return structure == BottomField ? 1 : 0; }

// An ordered set of frame stores that a part of a picture buffer works over.
using FrameStores = std::vector<FrameStore*>;

// What the parts of a picture buffer tell the owner of its frame stores: a store lost marks or
// was output and may no longer be needed. The owner frees it when nothing else holds it.
class FrameStoreOwner {
 public:
  virtual void releaseIfUnused(FrameStore& store) = 0;

 protected:
  ~FrameStoreOwner() = default;
};

// The frame stores of a picture buffer: the free ones for reuse, and the held ones (reference,
// waiting for output, or both) in the order they were stored. Released buffers of the
// application collect in a list for it to take back.
class FrameStorePool {
 public:
  FrameStorePool() = default;
  FrameStorePool(const FrameStorePool&) = delete;
  FrameStorePool& operator=(const FrameStorePool&) = delete;

  // A free store, or a new one when none is free; null when memory runs out.
  FrameStore* take();
  void hold(FrameStore& store) { held_.push_back(&store); }
  bool holds(const FrameStore* store) const;
  const FrameStores& held() const { return held_; }
  // Drops the store's buffer and returns the store to the free ones.
  void release(FrameStore& store);
  // Drops one reference of a buffer; the last one returns it to the application.
  void dropSlot(PictureSlot& slot);
  // Moves the buffers released since the last call into list.
  void takeReleased(SlotList& list);

 private:
  std::vector<std::unique_ptr<FrameStore>> stores_;
  FrameStores free_;
  FrameStores held_;
  SlotList released_;
};

}  // namespace h264
