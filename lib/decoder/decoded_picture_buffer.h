#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/dpb_slice_values.h"
#include "decoder/frame_store.h"
#include "decoder/picture_output.h"
#include "decoder/picture_slot.h"
#include "decoder/poc_calculator.h"
#include "decoder/reference_list_builder.h"
#include "decoder/reference_marking.h"
#include "macroblock/picture.h"

namespace h264 {

class SequenceParameterSet;

// The picture buffer of the AVC layer: frame stores for new pictures (with the frames of
// frame_num gaps), reference marking by sliding window and memory management operations
// (short- and long-term), reference picture lists with their reordering, and output in
// picture order count order into the application's lists (H.264 8.2.4, 8.2.5, C.4). It owns
// the frame stores and composes the parts that work over them: ReferenceMarking,
// ReferenceListBuilder and PictureOutput.
class DecodedPictureBuffer : private FrameStoreOwner {
 public:
  DecodedPictureBuffer() : marking_(*this), output_(*this) {}
  DecodedPictureBuffer(const DecodedPictureBuffer&) = delete;
  DecodedPictureBuffer& operator=(const DecodedPictureBuffer&) = delete;

  // Where the warnings go ("LOST PICTURES", "MMCO not possible", a missing reordering picture);
  // the console sink until set.
  void setMessageSink(MessageSink& sink) {
    messages_ = &sink;
    marking_.setMessageSink(sink);
  }

  // Sizes the buffer for a sequence parameter set (at its activation).
  Status init(const SequenceParameterSet& sps);
  bool initialised() const { return initialised_; }
  // Frame stores allowed: Min(MaxDpbFrames + 3, 64).
  uint32_t size() const { return output_.size(); }
  // The buffer of the standard's size, Min(MaxDpbFrames, 16) or the VUI's max_dec_frame_buffering,
  // whose output behaviour no_output_of_prior_pics_flag refers to.
  uint32_t standardSize() const { return output_.standardSize(); }

  // Whether the pictures started from now on keep the levels of their coefficients beside the
  // values (true until set otherwise).
  void setKeepsLevels(bool keep) { pictureRecords_.setLevels(keep); }
  // For the first slice of a new frame: fills frame_num gaps (non-IDR) and starts a frame store
  // on the slot. The slot then belongs to the buffer.
  Status startPicture(const DpbSliceValues& slice, PictureSlot* slot, const SequenceParameterSet& sps);
  // For the first slice of a field whose first field of opposite parity was the picture decoded
  // just before: the two form one frame. Besides the complementary pairs (two reference or two
  // non-reference fields with one frame_num, H.264 3.29, 3.30) a frame may hold one reference
  // and one non-reference field: a non-reference second field with the frame_num of its
  // reference first field or the next one, or a reference second field with the frame_num of
  // its non-reference first field. Only the reference field carries a mark.
  bool pairsWithLastField(const DpbSliceValues& slice) const;
  // Makes the frame store of that first field the current one again for its second field.
  Status startSecondField(const DpbSliceValues& slice);
  // The top and bottom counts of the picture being decoded (for a field only its own).
  Status setPicturePoc(const DpbSliceValues& slice, int32_t topPoc, int32_t bottomPoc);
  // The two reference lists of a slice of the current picture, with its reordering applied;
  // for a frame slice of an MBAFF sequence also the field lists of its field macroblocks.
  // With baseRepresentations (a key picture's slice) the lists take the stores' base
  // representations and pass over the stores whose base representation was removed.
  Status initSliceLists(const DpbSliceValues& slice, ReferenceLists& lists, bool baseRepresentations = false);
  // Keeps a copy of the current picture as it is decoded, before its refinement changes it, in
  // the slot, which then belongs to the buffer; the caller filters the copy.
  Status keepBaseRepresentation(PictureSlot* slot);
  // The marking of base representations after a key picture: with adaptive marking its
  // commands (only 1, ending the base representation of a short-term picture, is carried out),
  // else the base representations of every other frame_num are removed.
  Status markBaseRepresentations(const DpbSliceValues& slice, bool adaptive, const MemoryManagementCommand* commands,
                                 uint32_t count);
  // Marking, storage and output after the last slice of the current picture; the POC state of
  // the layer learns of a memory_management_control_operation 5.
  Status storePicture(const DpbSliceValues& slice, PocCalculator& poc);
  // Before an IDR picture that activates another sequence parameter set: outputs (or, with
  // no_output_of_prior_pics_flag, discards) every picture and releases every frame store.
  Status flushForNewSequence(bool noOutputOfPriorPics);
  // End of stream: outputs everything in order and releases every frame store.
  Status flushAll();
  // Moves the pending output and release lists into the application's lists.
  void takeLists(SlotList& output, SlotList& release);

  FrameStore* current() { return current_; }
  Picture* currentPicture() { return current_ != nullptr ? &current_->frame : nullptr; }
  // The view the current slice writes: the frame, or the field of a field slice.
  Picture* currentTarget(const DpbSliceValues& slice);
  uint32_t heldCount() const { return static_cast<uint32_t>(pool_.held().size()); }
  uint32_t shortTermCount() const { return h264::shortTermCount(pool_.held()); }
  uint32_t longTermCount() const { return h264::longTermCount(pool_.held()); }
  const std::vector<FrameStore*>& held() const { return pool_.held(); }

 private:
  Status fillFrameNumGap(const DpbSliceValues& slice, const SequenceParameterSet& sps);
  void rebaseAfterMemoryManagement5(const DpbSliceValues& slice, PocCalculator& poc);
  // Frees a store that is neither current, nor a reference, nor waiting for output.
  void releaseIfUnused(FrameStore& store) override;
  void release(FrameStore& store);
  void releaseAll();

  bool initialised_ = false;
  uint32_t maxFrameNum_ = 16;
  uint32_t widthInMbs_ = 0;
  uint32_t heightInMbs_ = 0;
  uint32_t prevRefFrameNum_ = 0;
  uint64_t uidCounter_ = 0;

  // The coefficient stores, mvd and saved motion of the picture being decoded, lent to the frame
  // store of each picture: later pictures read only the modes and motion a frame store keeps.
  MbPictureRecords pictureRecords_;
  FrameStorePool pool_;
  ReferenceMarking marking_;
  PictureOutput output_;
  DecodedPictures decodedPictures_;
  BaseRepresentations baseRepresentations_;
  FrameStore* current_ = nullptr;
  FrameStore* lastDecoded_ = nullptr;
  MessageSink* messages_ = &consoleSink();
};

}  // namespace h264
