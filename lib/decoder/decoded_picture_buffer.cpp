/*
 * Carries pictures from an empty frame store through reference marking to output, and infers
 * frames where frame_num jumps. A frame or first field runs through startPicture, setPicturePoc,
 * initSliceLists for its slices and then storePicture; a matching second field enters by
 * startSecondField instead and ends in the same storePicture. current_ names the store being
 * decoded until storePicture succeeds, while lastDecoded_ remembers it afterwards for field
 * pairing and gap filling. Marking, list building and output all work on the stores that pool_
 * holds, and several stores may share one slot by counting references to it.
 */
#include "decoder/decoded_picture_buffer.h"

#include <algorithm>
#include <vector>

#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {
constexpr uint32_t MaxReferenceFrames = 16;
constexpr uint32_t MaxStores = 64;
}  // namespace

// The limits are checked before any member changes, so a refused parameter set leaves the earlier
// setup intact. Stores held from an earlier sequence are not released here; flushForNewSequence
// has to do that first.
Status DecodedPictureBuffer::init(const SequenceParameterSet& sps) {
  if (sps.num_ref_frames > MaxReferenceFrames || sps.frameWidthInMbs == 0 || sps.frameHeightInMbs == 0) return Failed;
  const uint32_t maxDpbFrames = sps.maxDpbFrames();
  // Counting at least one reference keeps the standard size at one or more, even when the VUI
  // gives max_dec_frame_buffering as 0.
  const uint32_t references = std::max(sps.num_ref_frames, 1u);
  // With maxDpbFrames 4 and 4 references this gives max(7, 5) = 7 stores; with maxDpbFrames 5 and
  // 16 references it gives max(8, 17) = 17, leaving one store beyond the references.
  const uint32_t size = std::max(std::min(maxDpbFrames + 3, MaxStores), std::min(references + 1, MaxStores));
  // Where the VUI restricts the stream, the standard's buffer holds max_dec_frame_buffering frames.
  const bool restricted = sps.vui_parameters_present_flag && sps.vui.bitstream_restriction_flag;
  const uint32_t standardFrames = restricted ? sps.vui.max_dec_frame_buffering : maxDpbFrames;
  // The standard size is capped at 16 but never falls below the references:
  // max_dec_frame_buffering 1 with 3 reference frames gives 3.
  output_.init(size, std::max(std::min(standardFrames, MaxReferenceFrames), references));
  marking_.init(sps.num_ref_frames);
  maxFrameNum_ = sps.maxFrameNum();
  widthInMbs_ = sps.frameWidthInMbs;
  heightInMbs_ = sps.frameHeightInMbs;
  prevRefFrameNum_ = 0;
  initialised_ = true;
  return Ok;
}

// Every check that can fail comes before the slot is attached, so on failure the slot's reference
// count is unchanged. Gap filling runs first, so the inferred frames are marked and held ahead of
// this picture, and its effects remain if a later check fails.
Status DecodedPictureBuffer::startPicture(const DpbSliceValues& slice, PictureSlot* slot,
                                          const SequenceParameterSet& sps) {
  if (!initialised_ || slot == nullptr) return Failed;
  SlotLayout layout{widthInMbs_, heightInMbs_};
  if (slot->samples.size() < layout.frameBufferSize()) return Failed;
  if (!slice.poc.idr) H264_RETURN_ON_ERROR(fillFrameNumGap(slice, sps));

  FrameStore* store = pool_.take();
  // A store that still has a slot is refused, because overwriting the pointer would lose the
  // reference counted for it.
  if (store == nullptr || store->slot != nullptr) return Failed;
  H264_RETURN_ON_ERROR(
      store->mbData.initPicture(widthInMbs_, heightInMbs_, sps.mb_adaptive_frame_field_flag, pictureRecords_));
  store->slot = slot;
  ++slot->referenceCount;
  slot->state = 0;
  slot->layout = layout;
  slot->format = frameFormatOf(sps);
  store->bindViews(slot->samples.data(), layout);
  store->frame_num = slice.poc.frame_num;
  store->frameNumWrap = static_cast<int32_t>(store->frame_num);
  store->longTermFrameIdx = 0;
  store->marks = 0;
  store->topPoc = store->bottomPoc = store->outputPoc = 0;
  store->decodedStructures = 0;
  // Stays -1 until storePicture knows whether the store shows a frame, a lone field or a field
  // pair.
  store->outputStructure = -1;
  store->nonExisting = false;
  store->outputDone = false;
  store->standardOutput = false;
  store->memoryManagement5 = false;
  store->longTermCurrent = false;
  ++uidCounter_;
  for (Picture* view : {&store->frame, &store->top, &store->bottom}) view->uid = uidCounter_;
  store->raiseVersions();
  current_ = store;
  return Ok;
}

// Frames inferred for a gap in frame_num (H.264 8.2.5.2): short-term references without
// samples of their own; they show the samples and motion of the latest reference frame.
Status DecodedPictureBuffer::fillFrameNumGap(const DpbSliceValues& slice, const SequenceParameterSet& sps) {
  const uint32_t frameNum = slice.poc.frame_num;
  if (frameNum >= maxFrameNum_) return Failed;
  // Repeating the last reference frame_num or following it directly is no gap; the modulo lets 0
  // follow maxFrameNum_ - 1.
  if (frameNum == prevRefFrameNum_ || frameNum == (prevRefFrameNum_ + 1) % maxFrameNum_) return Ok;
  // Adding maxFrameNum_ first keeps the unsigned difference from going below zero. With
  // maxFrameNum_ 16, a previous 14 and a current 2, this is (2 + 16 - 14 - 1) % 16 = 3: frames 15,
  // 0 and 1.
  const uint32_t missing = (frameNum + maxFrameNum_ - prevRefFrameNum_ - 1) % maxFrameNum_;
  // Where gaps are not allowed the loss is only reported and no frames are inferred.
  // prevRefFrameNum_ still moves to just before the current number, 1 in the example above, so the
  // same gap is not reported again.
  if (!sps.gaps_in_frame_num_value_allowed_flag) {
    messages_->printOutput("\n  LOST PICTURES: %d\n", static_cast<int>(missing));
    prevRefFrameNum_ = (prevRefFrameNum_ + missing) % maxFrameNum_;
    return Ok;
  }
  FrameStore* source = nullptr;
  if (lastDecoded_ != nullptr && lastDecoded_->slot != nullptr && pool_.holds(lastDecoded_)) {
    source = lastDecoded_;
  } else {
    // Wrapped numbers are needed to find the newest short-term frame, since raw frame_num values
    // do not follow decoding order across a wrap.
    computeFrameNumWraps(pool_.held(), prevRefFrameNum_, maxFrameNum_);
    for (FrameStore* s : pool_.held())
      if (s->isShortTerm() && s->slot != nullptr && (source == nullptr || s->frameNumWrap > source->frameNumWrap))
        source = s;
  }
  // The inferred frames share the source's buffer; a reference of our own keeps it while the
  // sliding window removes older frames (the source among them).
  PictureSlot* slot = source != nullptr ? source->slot : nullptr;
  MbDataControl* motion = source != nullptr ? &source->mbData : nullptr;
  // The counts are copied out before the loop, since the source store may be released while the
  // window slides.
  int32_t pocs[3] = {0, 0, 0};
  if (source != nullptr) {
    pocs[0] = source->frame.poc;
    pocs[1] = source->top.poc;
    pocs[2] = source->bottom.poc;
  }
  if (slot != nullptr) ++slot->referenceCount;
  for (uint32_t i = 1; i <= missing; ++i) {
    const uint32_t gapFrameNum = (prevRefFrameNum_ + i) % maxFrameNum_;
    // The wraps are recomputed for each missing number because the sliding window picks the oldest
    // short-term frame by them. The window slides even when there is no slot to show.
    computeFrameNumWraps(pool_.held(), gapFrameNum, maxFrameNum_);
    marking_.slidingWindow(pool_.held());
    if (slot == nullptr) continue;  // nothing decoded yet to show
    FrameStore* store = pool_.take();
    if (store == nullptr || store->slot != nullptr) return Failed;
    store->slot = slot;
    ++slot->referenceCount;
    store->bindViews(slot->samples.data(), SlotLayout{widthInMbs_, heightInMbs_});
    for (Picture* view : {&store->frame, &store->top, &store->bottom}) {
      view->mbData = motion;
      view->uid = ++uidCounter_;
    }
    store->frame_num = gapFrameNum;
    store->frameNumWrap = static_cast<int32_t>(gapFrameNum);
    store->marks = FrameStore::ShortTermMarks;
    store->frame.poc = store->outputPoc = pocs[0];
    store->top.poc = store->topPoc = pocs[1];
    store->bottom.poc = store->bottomPoc = pocs[2];
    store->decodedStructures = FramePicture;
    store->outputStructure = 0;
    // Both output flags are set at once, so an inferred frame is not waiting for output and
    // releaseIfUnused can free it as soon as its reference mark goes.
    store->nonExisting = true;
    store->outputDone = true;
    store->standardOutput = true;
    store->memoryManagement5 = false;
    store->longTermCurrent = false;
    store->raiseVersions();
    pool_.hold(*store);
  }
  // Gives back the extra reference taken before the loop; the inferred stores keep their own.
  if (slot != nullptr) pool_.dropSlot(*slot);
  prevRefFrameNum_ = (prevRefFrameNum_ + missing) % maxFrameNum_;
  return Ok;
}

bool DecodedPictureBuffer::pairsWithLastField(const DpbSliceValues& slice) const {
  if (!slice.poc.field_pic_flag || slice.poc.idr || lastDecoded_ == nullptr) return false;
  const FrameStore& s = *lastDecoded_;
  // Only a lone field that was really decoded and has not been output can still be completed.
  if (s.slot == nullptr || s.nonExisting || s.outputDone || !s.singleField()) return false;
  if (!pool_.holds(lastDecoded_)) return false;
  if (s.decodedStructures == slice.structure()) return false;
  // A reference second field that starts the count again (operation 5) stands alone.
  const bool reference = slice.poc.nal_ref_idc != 0;
  if (reference && slice.hasOperation(5)) return false;
  if (slice.poc.frame_num == s.frame_num) return true;
  // A non-reference field after a reference one takes the next frame_num.
  return !reference && s.isReference() && slice.poc.frame_num == (s.frame_num + 1) % maxFrameNum_;
}

// The pairing is tested again here, so a wrong call fails instead of writing into another frame.
// No slot is taken and the store is not reset: the first field's samples, counts and marks stay.
Status DecodedPictureBuffer::startSecondField(const DpbSliceValues& slice) {
  if (!initialised_ || !pairsWithLastField(slice)) return Failed;
  current_ = lastDecoded_;
  return Ok;
}

Picture* DecodedPictureBuffer::currentTarget(const DpbSliceValues& slice) {
  if (current_ == nullptr) return nullptr;
  switch (slice.structure()) {
    case TopField:
      return &current_->top;
    case BottomField:
      return &current_->bottom;
    default:
      return &current_->frame;
  }
}

Status DecodedPictureBuffer::setPicturePoc(const DpbSliceValues& slice, int32_t topPoc, int32_t bottomPoc) {
  if (current_ == nullptr) return Failed;
  current_->setPictureCounts(slice.structure(), topPoc, bottomPoc);
  return Ok;
}

// Operation 5 (8.2.1): the picture's counts become relative to itself and it counts as
// frame_num 0; the pictures before it are output first.
void DecodedPictureBuffer::rebaseAfterMemoryManagement5(const DpbSliceValues& slice, PocCalculator& poc) {
  FrameStore& cur = *current_;
  const int32_t structure = slice.structure();
  if (structure == FramePicture) {
    // Subtracting the smaller count keeps the distance between the fields: counts 40 and 41 become
    // 0 and 1. A field picture only sets its own count to 0.
    const int32_t temp = std::min(cur.topPoc, cur.bottomPoc);
    cur.topPoc -= temp;
    cur.bottomPoc -= temp;
  } else if (structure == TopField) {
    cur.topPoc = 0;
  } else {
    cur.bottomPoc = 0;
  }
  cur.top.poc = cur.topPoc;
  cur.bottom.poc = cur.bottomPoc;
  // storePicture has already added this picture's structure, so a completed field pair takes the
  // minimum of both counts here, as a frame does.
  if (cur.decodedStructures == FramePicture)
    cur.frame.poc = std::min(cur.topPoc, cur.bottomPoc);
  else
    cur.frame.poc = structure == BottomField ? cur.bottomPoc : cur.topPoc;
  cur.outputPoc = cur.frame.poc;
  // storePicture copies this 0 into prevRefFrameNum_ afterwards, so the next gap check counts from
  // 0.
  cur.frame_num = 0;
  output_.outputAllPrior(current_, false);
  poc.afterMemoryManagement5(cur.topPoc, structure == BottomField);
}

Status DecodedPictureBuffer::storePicture(const DpbSliceValues& slice, PocCalculator& poc) {
  if (current_ == nullptr) return Failed;
  FrameStore& cur = *current_;
  const int32_t structure = slice.structure();
  // Must be worked out before the structure is added below, or a first field would look like a
  // second one.
  const bool secondField = structure != FramePicture && cur.decodedStructures != 0;
  // Structures combine as bits, so the same parity twice, or a frame over a stored field, is
  // refused.
  if ((cur.decodedStructures & structure) != 0) return Failed;
  cur.decodedStructures |= structure;
  // The result is 0 for a frame, the field's own structure for a lone field, 3 for a pair whose
  // top field has the lower count and 4 otherwise. Counts 8 and 9 give 3; equal counts give 4.
  if (structure == FramePicture)
    cur.outputStructure = 0;
  else if (!secondField)
    cur.outputStructure = structure;
  else
    cur.outputStructure = cur.topPoc < cur.bottomPoc ? 3 : 4;
  const bool reference = slice.poc.nal_ref_idc != 0;
  cur.memoryManagement5 = false;  // counts of a first field with operation 5 are rebased already

  if (slice.poc.idr) {
    // Earlier references lose their marks before output, so that stores can be freed once they are
    // output. The current store is not held yet and is marked separately below.
    marking_.unmarkAll(pool_.held());
    output_.outputAllPrior(current_, slice.no_output_of_prior_pics_flag);
    marking_.markIdr(cur, slice.long_term_reference_flag);
  } else if (reference) {
    // Both kinds of marking compare frameNumWrap values, which must be relative to this picture's
    // frame_num.
    computeFrameNumWraps(pool_.held(), cur.frame_num, maxFrameNum_);
    if (slice.adaptive_ref_pic_marking_mode_flag)
      H264_RETURN_ON_ERROR(marking_.adaptiveMarking(pool_.held(), cur, slice));
    else if (!(secondField && cur.isReference()))  // the second field joins its marked first field
      marking_.slidingWindow(pool_.held());
  }

  // Set by the adaptive marking above. The rebase has to come before prevRefFrameNum_ is taken
  // from the store's frame_num.
  if (cur.memoryManagement5) rebaseAfterMemoryManagement5(slice, poc);

  if (reference) {
    marking_.markCurrent(cur, structure, secondField);
    prevRefFrameNum_ = cur.frame_num;
  }
  cur.raiseVersions();
  lastDecoded_ = &cur;
  if (secondField) {
    // Same frame store: its place in output order follows the frame's count now.
    output_.requeue(cur);
    // The first field already put this store in the pool and the output queue, so it is not added
    // again.
    current_ = nullptr;
    return Ok;
  }
  // Held only after marking, so the sliding window above counted only earlier pictures.
  pool_.hold(cur);
  output_.queue(cur);
  output_.simulateStandardBuffer(pool_.held(), cur);
  // releaseIfUnused spares the current store, so the pointer is cleared before bumping; a
  // non-reference picture can then be freed once it is output.
  current_ = nullptr;
  return output_.bump(pool_.held());
}

Status DecodedPictureBuffer::initSliceLists(const DpbSliceValues& slice, ReferenceLists& lists,
                                           bool baseRepresentations) {
  if (!baseRepresentations)
    return ReferenceListBuilder(pool_.held(), decodedPictures_, maxFrameNum_, *messages_).build(slice, current_, lists);
  // Stores whose base representation was removed are filtered out beforehand, because the builder
  // receives only a list of candidates.
  FrameStores candidates;
  for (FrameStore* s : pool_.held())
    if (!s->baseDropped) candidates.push_back(s);
  return ReferenceListBuilder(candidates, baseRepresentations_, maxFrameNum_, *messages_).build(slice, current_, lists);
}

Status DecodedPictureBuffer::keepBaseRepresentation(PictureSlot* slot) {
  // A store keeps at most one base representation; a second one would replace baseSlot without
  // dropping its reference.
  if (current_ == nullptr || slot == nullptr || current_->slot == nullptr || current_->baseSlot != nullptr) return Failed;
  const SlotLayout layout = current_->slot->layout;
  if (slot->samples.size() < layout.frameBufferSize()) return Failed;
  slot->layout = layout;
  slot->format = current_->slot->format;
  slot->state = 0;
  ++slot->referenceCount;
  current_->baseSlot = slot;
  current_->bindBaseViews(*slot, ++uidCounter_);
  const auto& from = current_->slot->samples;
  // Copies just the bytes the layout needs, as either slot's sample buffer may be larger.
  std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(layout.frameBufferSize()), slot->samples.begin());
  return Ok;
}

Status DecodedPictureBuffer::markBaseRepresentations(const DpbSliceValues& slice, bool adaptive,
                                                     const MemoryManagementCommand* commands, uint32_t count) {
  const auto dropBase = [this](FrameStore& s) {
    if (s.baseSlot != nullptr) {
      pool_.dropSlot(*s.baseSlot);
      s.baseSlot = nullptr;
    }
    // Set even when the store has no base slot, so initSliceLists passes over it in either case.
    s.baseDropped = true;
  };
  if (!adaptive) {
    // Stores with this slice's frame_num, non-reference stores and inferred frames keep their
    // state.
    for (FrameStore* s : pool_.held())
      if (s != current_ && s->frame_num != slice.poc.frame_num && s->isReference() && !s->nonExisting) dropBase(*s);
    return Ok;
  }
  computeFrameNumWraps(pool_.held(), slice.poc.frame_num, maxFrameNum_);
  for (uint32_t i = 0; i < count; ++i) {
    const MemoryManagementCommand& c = commands[i];
    if (c.operation == 0) break;
    // Commands before an unsupported one have already taken effect when this fails.
    if (c.operation != 1) {
      messages_->writeError("\nERROR: MMCO COMMAND currently not supported in the software\n\n");
      return Failed;
    }
    // Frames only: refined pictures are frames.
    const int64_t picNum = int64_t{slice.poc.frame_num} - (int64_t{c.value1} + 1);
    // With frame_num 2 and value1 3 the target is 2 - 4 = -2, which is frame 14 wrapped when
    // maxFrameNum_ is 16. Without a match the command has no effect.
    for (FrameStore* s : pool_.held()) {
      if (s->isShortTerm() && s->frameNumWrap == picNum) {
        dropBase(*s);
        break;
      }
    }
  }
  return Ok;
}

void DecodedPictureBuffer::releaseIfUnused(FrameStore& store) {
  if (&store != current_ && !store.isReference() && store.outputDone) release(store);
}

// Releases whatever the store's marks say. Clearing lastDecoded_ keeps later pairing and gap
// filling from using a store that has returned to the pool.
void DecodedPictureBuffer::release(FrameStore& store) {
  output_.forget(store);
  pool_.release(store);
  if (lastDecoded_ == &store) lastDecoded_ = nullptr;
}

void DecodedPictureBuffer::releaseAll() {
  // Iterates over a copy, because each release changes the pool's held list.
  const FrameStores remaining = pool_.held();
  for (FrameStore* s : remaining) release(*s);
}

Status DecodedPictureBuffer::flushForNewSequence(bool noOutputOfPriorPics) {
  marking_.unmarkAll(pool_.held());
  output_.outputAllPrior(current_, noOutputOfPriorPics);
  releaseAll();
  prevRefFrameNum_ = 0;
  lastDecoded_ = nullptr;
  return Ok;
}

Status DecodedPictureBuffer::flushAll() {
  // Unlike flushForNewSequence, this always outputs the waiting pictures and leaves
  // prevRefFrameNum_ as it is. Marks need no clearing, since releaseAll does not look at them.
  output_.outputAllPrior(current_, false);
  releaseAll();
  lastDecoded_ = nullptr;
  return Ok;
}

void DecodedPictureBuffer::takeLists(SlotList& output, SlotList& release) {
  output_.takeOutput(output);
  pool_.takeReleased(release);
}

}  // namespace h264
