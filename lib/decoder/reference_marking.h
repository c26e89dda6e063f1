#pragma once
#include <cstdint>

#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/dpb_slice_values.h"
#include "decoder/frame_store.h"

namespace h264 {

// Picture numbers over a set of frame stores (H.264 8.2.4.1). A frame slice addresses frames
// whose two fields carry the mark; a field slice addresses single fields, the field of the
// current parity numbering 2n + 1 and the other 2n (n = FrameNumWrap or LongTermFrameIdx).

// FrameNumWrap of every short-term store for a picture with currentFrameNum.
void computeFrameNumWraps(const FrameStores& stores, uint32_t currentFrameNum, uint32_t maxFrameNum);
FrameStore* shortTermFrameByPicNum(const FrameStores& stores, int64_t picNum);
FrameStore* longTermFrameByPicNum(const FrameStores& stores, uint32_t longTermPicNum);
// The store holding the field; parity is set to the field's.
FrameStore* shortTermFieldByPicNum(const FrameStores& stores, int64_t picNum, int currentParity, int& parity);
FrameStore* longTermFieldByPicNum(const FrameStores& stores, int64_t longTermPicNum, int currentParity, int& parity);
uint32_t shortTermCount(const FrameStores& stores);
uint32_t longTermCount(const FrameStores& stores);

// Reference marking over a set of frame stores (H.264 8.2.5): the sliding window, the memory
// management control operations 1 to 6 with their long-term frame indices, the marks of an IDR
// picture and of the picture being stored. A store that loses marks goes to the owner, which
// frees it when nothing else needs it.
class ReferenceMarking {
 public:
  explicit ReferenceMarking(FrameStoreOwner& owner) : owner_(owner) {}

  // Where "MMCO not possible" goes; the console sink until set.
  void setMessageSink(MessageSink& sink) { messages_ = &sink; }

  // For a new sequence: Max(num_ref_frames, 1) frames fill the window; no long-term index is in use.
  void init(uint32_t numRefFrames);

  // The short-term frame with the smallest FrameNumWrap leaves while the references fill the
  // window (FrameNumWrap set beforehand); long-term frames stay.
  void slidingWindow(const FrameStores& stores);
  // The operations of the slice of the current picture, in order (FrameNumWrap set beforehand).
  // Operation 5 is recorded in the current store (memoryManagement5).
  Status adaptiveMarking(const FrameStores& stores, FrameStore& current, const DpbSliceValues& slice);
  // Ends the reference use of every store (IDR pictures, operation 5, a new sequence).
  void unmarkAll(const FrameStores& stores);
  // After unmarkAll for an IDR picture: with long_term_reference_flag it becomes long-term
  // under index 0.
  void markIdr(FrameStore& current, bool longTermReference);
  // The current picture's own mark: the field of a field picture, both of a frame.
  void markCurrent(FrameStore& current, int32_t structure, bool secondField);
  // Takes marks from a store.
  void unmark(FrameStore& store, uint32_t marks);

 private:
  // The store holding a long-term frame index, whatever its fields.
  static FrameStore* longTermHolder(const FrameStores& stores, uint32_t longTermFrameIdx);

  FrameStoreOwner& owner_;
  MessageSink* messages_ = &consoleSink();
  uint32_t numRefFrames_ = 0;
  bool noLongTermFrameIndices_ = true;
  uint32_t maxLongTermFrameIdx_ = 0;
};

}  // namespace h264
