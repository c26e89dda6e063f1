#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/dpb_slice_values.h"
#include "decoder/frame_store.h"
#include "decoder/picture_output.h"
#include "decoder/picture_slot.h"
#include "decoder/reference_list_builder.h"
#include "macroblock/picture.h"
#include "macroblock/sample_planes.h"

namespace h264 {

class SequenceParameterSet;
class SliceHeader;

// A frame store of a scalable layer: a decoded picture in one of the application's buffers, or
// the base representation of a key picture in a buffer of the layer's own, kept beside it.
// The reference mark is one for the whole store (both field bits of the fields decoded).
struct LayerFrameStore : FrameStore {
  bool baseRepresentation = false;
  uint32_t nal_ref_idc = 0;
  std::shared_ptr<const SliceHeader> header;  // the picture's last slice, once the layer decoder hands it over
  ReferenceLists lists;                       // of the picture's last slice
};

// The picture buffer of one scalable layer. Like the AVC layer's buffer its frame stores decode
// straight into the application's PictureSlots, and a picture due for output hands its slot over
// to the output list; a slot no store needs any more goes to the release list. Unlike it:
// - one short-term reference mark per store; of the memory management operations only 1 (end a
//   short-term reference) is carried out, any other stops decoding; the sliding window counts
//   the stores that are not base representations;
// - a frame_num gap stops decoding unless the sequence allows gaps;
// - the base representation of a key picture is a store of its own, marked as base
//   representation and reference, right after the picture's store; slices of key pictures see
//   base representations, the others decoded pictures, and the base representations are
//   marked by their own operations (applyBaseMarking);
// - a quality enhancement of a picture the layer holds (a continuation) is decoded into a
//   store of its own that then takes the older store's place;
// - pictures are output only when a free store is needed (and at IDR pictures and the end).
class LayerPictureStore : private FrameStoreOwner {
 public:
  LayerPictureStore() : output_(*this) {}
  LayerPictureStore(const LayerPictureStore&) = delete;
  LayerPictureStore& operator=(const LayerPictureStore&) = delete;

  // Where its warnings and errors go; the console sink until set.
  void setMessageSink(MessageSink& sink) { messages_ = &sink; }

  // Frame stores for a layer whose SPS gives MaxDpbFrames and num_ref_frames: the power of two
  // at or above Min(MaxDpbFrames, 16) (1 for 0), plus 5, but at least room for num_ref_frames
  // pictures, their base representations and the one that outlives its picture, plus 2; plus
  // the store of the picture being decoded.
  static uint32_t sizeFor(uint32_t maxDpbFrames, uint32_t numRefFrames);

  // Sizes the store for the layer's sequence parameter set; any picture still held is dropped.
  Status init(const SequenceParameterSet& sps);
  bool initialised() const { return initialised_; }
  uint32_t size() const { return size_; }

  // The first slice of a new picture: at an IDR picture everything held is output (or, with
  // no_output_of_prior_pics_flag, dropped where a buffer of the standard's size would still hold
  // it); otherwise frame_num gaps are filled. A free store takes the slot, which then belongs
  // to the store.
  Status startPicture(const LayerSliceValues& slice, PictureSlot* slot, const SequenceParameterSet& sps);
  // Whether the slice is the second field of the picture started last: the other parity, the
  // same frame_num and the same reference status (and not an IDR picture).
  bool pairsWithLastField(const LayerSliceValues& slice) const;
  // Makes the store of that first field the current one again for its second field.
  Status startSecondField(const LayerSliceValues& slice);
  // The first slice of a quality enhancement of a picture the store holds: it is decoded into
  // the slot in a store of its own, which finishContinuation puts in the older one's place.
  Status startContinuation(const LayerSliceValues& slice, PictureSlot* slot);
  // For a continuation of a field: the other field of the frame it enhances (its samples and
  // its macroblock records) joins the continuation's store, which then holds the whole frame.
  Status takeOtherField(const LayerSliceValues& slice);
  // The top and bottom counts of the picture being decoded (for a field only its own).
  Status setPicturePoc(const LayerSliceValues& slice, int32_t topPoc, int32_t bottomPoc);

  // The reference lists of a slice of the current picture, reordering applied, also kept in the
  // current store. A slice with use_base_prediction_flag that is not a reference fails.
  Status initSliceLists(const LayerSliceValues& slice, ReferenceLists& lists);

  // After the last slice of a new picture (or field): its borders are extended, it joins the
  // stores held, a reference picture is marked and the other references are marked by the
  // slice's operations or the sliding window. With store_base_rep_flag and a base
  // representation given (of the slice's structure) the representation is kept in a store of
  // its own.
  Status finishPicture(const LayerSliceValues& slice, const TexturePlanes* baseRepresentation);
  // After the last slice of a continuation: its samples and macroblocks take the place of the
  // held picture with the same POC (not a base representation), whose marks and output state
  // stay; its base representation replaces the one of the same frame_num.
  Status finishContinuation(const LayerSliceValues& slice, const TexturePlanes* baseRepresentation);
  // The marking of base representations after a key picture (its refinement included): with
  // the base marking flag its operations (only 1 is carried out), else every base
  // representation of another frame_num whose decoded picture is still a reference is dropped.
  Status applyBaseMarking(const LayerSliceValues& slice);

  // Before an IDR picture that activates another sequence parameter set: outputs (or, with
  // noOutputOfPriorPics, drops) every picture and frees every store.
  Status flushForNewSequence(bool noOutputOfPriorPics);
  // End of stream: outputs everything in POC order and frees every store.
  Status flush();
  // Moves the pictures output and the slots released since the last call into the lists.
  void takeLists(SlotList& output, SlotList& release);

  LayerFrameStore* current() { return current_; }
  // The view the current slice writes: the frame, or the field of a field slice.
  Picture* currentTarget(const DpbSliceValues& slice);
  // The held decoded picture (not a base representation) with that POC, and the base
  // representation kept for a picture; null when there is none.
  LayerFrameStore* pictureWithPoc(int32_t poc) const;
  // The held decoded picture one of whose decoded fields of that structure has that POC.
  LayerFrameStore* fieldWithPoc(int32_t structure, int32_t poc) const;
  LayerFrameStore* baseRepresentationOf(const LayerFrameStore& picture) const;
  // Stores held (references, pictures waiting for output, base representations), oldest first.
  const FrameStores& held() const { return used_; }

 private:
  enum class CurrentKind { None, NewPicture, SecondField, Continuation };

  // Every store of the layer is a LayerFrameStore.
  static LayerFrameStore& layer(FrameStore& store) { return static_cast<LayerFrameStore&>(store); }
  static const LayerFrameStore& layer(const FrameStore& store) { return static_cast<const LayerFrameStore&>(store); }
  uint32_t freeCount() const;
  LayerFrameStore* newStoreObject();
  // A free store for a held picture, outputting pictures when none is free.
  Status takeStore(LayerFrameStore*& store);
  void startStore(LayerFrameStore& store, uint32_t frameNum, uint32_t nalRefIdc);
  Status bindSlot(LayerFrameStore& store, PictureSlot& slot);
  Status bump();
  Status fillFrameNumGap(const LayerSliceValues& slice, const SequenceParameterSet& sps);
  LayerFrameStore* gapSource() const;
  bool enhancedByContinuation(const FrameStore& s, int32_t structure) const;
  bool continuationHoldsReferenceField(int32_t structure) const;

  Status markReferences(const LayerSliceValues& slice, const FrameStore& current, bool secondFieldOfReference);
  Status slidingWindow();
  Status adaptiveMarking(const LayerSliceValues& slice, const FrameStore& current);
  void unmark(FrameStore& store);
  // Frees every store that is neither a reference nor waiting for output.
  void freeUnneeded();
  Status storeBaseRepresentation(LayerFrameStore& picture, const LayerSliceValues& slice, const TexturePlanes& samples);

  FrameStores listCandidates(const LayerSliceValues& slice) const;
  Status reorderList(const LayerSliceValues& slice, int listIndex, std::vector<Picture*>& list) const;
  LayerFrameStore* reorderTarget(uint32_t frameNum, int parity, bool baseRepresentation) const;

  void releaseIfUnused(FrameStore& store) override;
  void release(LayerFrameStore& store);
  void releaseAll();
  void dropSlot(PictureSlot& slot);
  PictureSlot* takeBaseBuffer();

  bool initialised_ = false;
  uint32_t size_ = 0;
  uint32_t numRefFrames_ = 0;
  uint32_t maxFrameNum_ = 16;
  uint32_t widthInMbs_ = 0;
  uint32_t heightInMbs_ = 0;
  int64_t prevRefFrameNum_ = -1;
  uint64_t uidCounter_ = 0;

  std::vector<std::unique_ptr<LayerFrameStore>> stores_;
  std::vector<LayerFrameStore*> free_;
  FrameStores used_;  // oldest first; a base representation right after its picture
  LayerFrameStore* current_ = nullptr;
  CurrentKind currentKind_ = CurrentKind::None;
  LayerFrameStore* lastStarted_ = nullptr;  // second-field pairing, content of gap frames

  // Buffers of base representations: the layer's own, never the application's.
  std::vector<std::unique_ptr<PictureSlot>> baseBuffers_;
  std::vector<PictureSlot*> freeBaseBuffers_;

  PictureOutput output_;
  DecodedPictures pictures_;
  SlotList released_;
  MessageSink* messages_ = &consoleSink();
};

}  // namespace h264
