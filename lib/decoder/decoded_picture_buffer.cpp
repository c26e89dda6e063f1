/*
 * Keeps decoded frames for as long as prediction or output needs them, decides when each leaves,
 * and builds the reference lists of a slice. After init a picture passes through startPicture (or
 * startSecondField), setPicturePoc, initSliceLists for its slices and storePicture; current_ names
 * it in between. A FrameStore joins a caller's PictureSlot with one frame view and two field views
 * over the same samples. held_ lists the stores in use, outputQueue_ those waiting for output by
 * ascending POC, and free_ those ready for reuse. Slots to show or to give back collect in
 * outputList_ and releaseList_ until takeLists hands them over.
 */
#include "decoder/decoded_picture_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {
constexpr uint32_t MaxReferenceFrames = 16;
// Caps size_, the number of held stores above which bump starts to output.
constexpr uint32_t MaxStores = 64;
// Longest active list a slice may request; field slices may address both fields of 16 frames.
constexpr uint32_t MaxListEntries = 32;

// Does nothing when the value is absent, so release can call it without knowing which lists
// contain the store. The order of the remaining entries is kept, which the sorted outputQueue_
// depends on.
template <typename T>
void eraseValue(std::vector<T*>& v, T* value) {
  auto it = std::find(v.begin(), v.end(), value);
  if (it != v.end()) v.erase(it);
}

// The result also serves as a bit mask: storePicture ors it into decodedStructures and compares
// the sum with FramePicture, so the two field values together must make up the frame value.
int32_t structureOf(const DpbSliceValues& slice) {
  if (!slice.poc.field_pic_flag) return FramePicture;
  return slice.poc.bottom_field_flag ? BottomField : TopField;
}

// Index of a field in the parity arguments and marks: 0 top, 1 bottom. A frame also yields 0,
// which callers ignore in their frame branches.
int parityOf(int32_t structure) { return structure == BottomField ? 1 : 0; }

// Without the adaptive flag the commands in the slice do not count, whatever the array contains.
// The scan is bounded by the array size as well as by markingCount.
bool hasOperation(const DpbSliceValues& slice, uint32_t operation) {
  if (!slice.adaptive_ref_pic_marking_mode_flag) return false;
  for (uint32_t i = 0; i < slice.markingCount && i < DpbSliceValues::MaxMarkingCommands; ++i)
    if (slice.marking[i].operation == operation) return true;
  return false;
}
}  // namespace

// Takes the limits from the sequence parameters. Stores and queues from an earlier sequence are
// left alone here; flushForNewSequence is what empties them.
Status DecodedPictureBuffer::init(const SequenceParameterSet& sps) {
  if (sps.num_ref_frames > MaxReferenceFrames || sps.frameWidthInMbs == 0 || sps.frameHeightInMbs == 0) return Failed;
  const uint32_t maxDpbFrames = sps.maxDpbFrames();
  const uint32_t references = std::max(sps.num_ref_frames, 1u);
  // The real buffer gets three frames more than the stream's limit and at least one more than its
  // references. With maxDpbFrames 4 and num_ref_frames 4 size_ is 7; with 1 and 4 it is first 4,
  // then raised to 5.
  size_ = std::min(maxDpbFrames + 3, MaxStores);
  size_ = std::max(size_, std::min(references + 1, MaxStores));
  // Size of the simulated buffer in simulateStandardBuffer, at most 16 frames but not below the
  // number of references; 4 in both examples above.
  standardSize_ = std::max(std::min(maxDpbFrames, MaxReferenceFrames), references);
  numRefFrames_ = sps.num_ref_frames;
  maxFrameNum_ = sps.maxFrameNum();
  widthInMbs_ = sps.frameWidthInMbs;
  heightInMbs_ = sps.frameHeightInMbs;
  prevRefFrameNum_ = 0;
  noLongTermFrameIndices_ = true;
  initialised_ = true;
  return Ok;
}

// Counts frame stores, not fields, so a complementary field pair takes one place in the sliding
// window.
uint32_t DecodedPictureBuffer::shortTermCount() const {
  return static_cast<uint32_t>(std::count_if(held_.begin(), held_.end(), [](const FrameStore* s) { return s->isShortTerm(); }));
}

uint32_t DecodedPictureBuffer::longTermCount() const {
  return static_cast<uint32_t>(std::count_if(held_.begin(), held_.end(), [](const FrameStore* s) { return s->isLongTerm(); }));
}

// Reuses the store released last, or allocates one and registers it in stores_; the other
// containers hold plain pointers. A reused store still has the values of its former picture, apart
// from the slot and marks that release clears, so the caller must set what it needs. Null means
// that memory ran out.
FrameStore* DecodedPictureBuffer::takeFreeStore() {
  if (!free_.empty()) {
    FrameStore* store = free_.back();
    free_.pop_back();
    return store;
  }
  auto* store = new (std::nothrow) FrameStore();
  if (store == nullptr) return nullptr;
  stores_.emplace_back(store);
  return store;
}

// Points the three views at the slot's samples. No samples are copied: whatever is written through
// a field view is at once visible in the frame view.
void DecodedPictureBuffer::bindViews(FrameStore& store, PictureSlot* slot) {
  SlotLayout layout{widthInMbs_, heightInMbs_};
  uint8_t* samples = slot->samples.data();
  Picture& frame = store.frame;
  frame.structure = FramePicture;
  frame.luma = samples + layout.lumaOffset();
  frame.cb = samples + layout.cbOffset();
  frame.cr = samples + layout.crOffset();
  frame.lumaStride = layout.lumaStride();
  frame.chromaStride = layout.chromaStride();
  frame.width = static_cast<int32_t>(16 * widthInMbs_);
  frame.height = static_cast<int32_t>(16 * heightInMbs_);
  frame.topField = &store.top;
  frame.bottomField = &store.bottom;
  // The links go one way for each kind: a frame knows its fields and has no parent, a field knows
  // its frame and has no fields. buildFieldLists relies on the downward links.
  frame.frame = nullptr;
  Picture* fields[2] = {&store.top, &store.bottom};
  for (int parity = 0; parity < 2; ++parity) {
    Picture& field = *fields[parity];
    field.structure = parity == 0 ? TopField : BottomField;
    // A field is every second row: the bottom field starts one row down and both step by twice the
    // stride, so row y of the bottom field is row 2y + 1 of the frame.
    field.luma = frame.luma + parity * frame.lumaStride;
    field.cb = frame.cb + parity * frame.chromaStride;
    field.cr = frame.cr + parity * frame.chromaStride;
    field.lumaStride = 2 * frame.lumaStride;
    field.chromaStride = 2 * frame.chromaStride;
    field.width = frame.width;
    field.height = frame.height / 2;
    field.topField = field.bottomField = nullptr;
    field.frame = &frame;
  }
  for (Picture* view : {&store.frame, &store.top, &store.bottom}) {
    view->frameStore = &store;
    // The views share the motion data of their store; fillFrameNumGap redirects this pointer
    // afterwards for inferred frames.
    view->mbData = &store.mbData;
    view->pocSet = false;
  }
}

// Every view learns the store's reference state; the version tells caches that it changed.
void DecodedPictureBuffer::raiseVersions(FrameStore& store) {
  // One above the highest of the three, so the number rises for each view and they agree again.
  // Because bindViews leaves versions alone, the count goes on rising when a store is reused for
  // another picture.
  uint32_t version = std::max({store.frame.version, store.top.version, store.bottom.version}) + 1;
  for (Picture* view : {&store.frame, &store.top, &store.bottom}) view->version = version;
  store.frame.isLongTerm = store.isLongTerm() || store.longTermCurrent;
  for (int parity = 0; parity < 2; ++parity)
    store.field(parity).isLongTerm = (store.marks & FrameStore::longTermMark(parity)) != 0;
}

// Opens a frame or a first field on the given slot. The slot must have room for the whole frame
// with its margins, even for a single field. The new store stays out of held_ until storePicture,
// so marking and list building do not meet it earlier.
Status DecodedPictureBuffer::startPicture(const DpbSliceValues& slice, PictureSlot* slot,
                                          const SequenceParameterSet& sps) {
  if (!initialised_ || slot == nullptr) return Failed;
  SlotLayout layout{widthInMbs_, heightInMbs_};
  if (slot->samples.size() < layout.frameBufferSize()) return Failed;
  // An IDR picture restarts frame_num and so has no gap. For other pictures the inferred frames
  // have to enter held_ first, since they precede this one in decoding order and push out older
  // references.
  if (!slice.poc.idr) H264_RETURN_ON_ERROR(fillFrameNumGap(slice, sps));

  FrameStore* store = takeFreeStore();
  // A free store has no slot, because release clears it; one that still has a slot would be in
  // use.
  if (store == nullptr || store->slot != nullptr) return Failed;
  H264_RETURN_ON_ERROR(store->mbData.initPicture(widthInMbs_, heightInMbs_, sps.mb_adaptive_frame_field_flag));
  store->slot = slot;
  // Each store that shows a slot adds one, since inferred frames may share it. release gives the
  // slot back when the count reaches zero.
  ++slot->referenceCount;
  slot->state = 0;
  slot->layout = layout;
  bindViews(*store, slot);
  store->frame_num = slice.poc.frame_num;
  store->frameNumWrap = static_cast<int32_t>(store->frame_num);
  store->longTermFrameIdx = 0;
  store->marks = 0;
  store->topPoc = store->bottomPoc = store->outputPoc = 0;
  store->decodedStructures = 0;
  // Stands for nothing decoded yet; storePicture replaces it as the frame or its fields arrive.
  store->outputStructure = -1;
  store->nonExisting = false;
  store->outputDone = false;
  store->standardOutput = false;
  store->memoryManagement5 = false;
  store->longTermCurrent = false;
  ++uidCounter_;
  for (Picture* view : {&store->frame, &store->top, &store->bottom}) view->uid = uidCounter_;
  raiseVersions(*store);
  current_ = store;
  return Ok;
}

// Frames inferred for a gap in frame_num (H.264 8.2.5.2): short-term references without
// samples of their own; they show the samples and motion of the latest reference frame.
Status DecodedPictureBuffer::fillFrameNumGap(const DpbSliceValues& slice, const SequenceParameterSet& sps) {
  // Example with maxFrameNum_ 16, previous reference 14 and a new frame_num of 2: the missing
  // numbers are 15, 0 and 1.
  const uint32_t frameNum = slice.poc.frame_num;
  if (frameNum >= maxFrameNum_) return Failed;
  // The same number as the last reference, or the next one modulo maxFrameNum_, leaves no gap.
  if (frameNum == prevRefFrameNum_ || frameNum == (prevRefFrameNum_ + 1) % maxFrameNum_) return Ok;
  // Adding maxFrameNum_ before subtracting keeps the unsigned sum from going below zero: (2 + 16 -
  // 14 - 1) % 16 = 3.
  const uint32_t missing = (frameNum + maxFrameNum_ - prevRefFrameNum_ - 1) % maxFrameNum_;
  // Where the stream does not permit gaps the pictures count as lost. They are reported and
  // prevRefFrameNum_ moves past them, but no frames are inferred and no reference is pushed out.
  if (!sps.gaps_in_frame_num_value_allowed_flag) {
    std::printf("\n  LOST PICTURES: %d\n", static_cast<int>(missing));
    prevRefFrameNum_ = (prevRefFrameNum_ + missing) % maxFrameNum_;
    return Ok;
  }
  FrameStore* source = nullptr;
  // The picture stored last is the preferred source, whether or not it is a reference, provided it
  // is still held.
  if (lastDecoded_ != nullptr && lastDecoded_->slot != nullptr &&
      std::find(held_.begin(), held_.end(), lastDecoded_) != held_.end()) {
    source = lastDecoded_;
  } else {
    // The fallback is the short-term frame with the highest FrameNumWrap, the latest in decoding
    // order. The wraps must be computed first, as those stored may belong to an older frame_num.
    computeFrameNumWraps(prevRefFrameNum_);
    for (FrameStore* s : held_)
      if (s->isShortTerm() && s->slot != nullptr && (source == nullptr || s->frameNumWrap > source->frameNumWrap))
        source = s;
  }
  // The inferred frames share the source's buffer; a reference of our own keeps it while the
  // sliding window removes older frames (the source among them).
  PictureSlot* slot = source != nullptr ? source->slot : nullptr;
  MbDataControl* motion = source != nullptr ? &source->mbData : nullptr;
  // The counts are copied before the loop, because the sliding window may release the source and
  // takeFreeStore may then hand out the same store for an inferred frame.
  int32_t pocs[3] = {0, 0, 0};
  if (source != nullptr) {
    pocs[0] = source->frame.poc;
    pocs[1] = source->top.poc;
    pocs[2] = source->bottom.poc;
  }
  if (slot != nullptr) ++slot->referenceCount;
  for (uint32_t i = 1; i <= missing; ++i) {
    const uint32_t gapFrameNum = (prevRefFrameNum_ + i) % maxFrameNum_;
    // Each missing number acts like a decoded reference picture: wraps relative to it, then the
    // sliding window, then its own entry. With num_ref_frames 2, no long-term frames and five
    // missing numbers, the last two inferred frames remain.
    computeFrameNumWraps(gapFrameNum);
    slidingWindow();
    if (slot == nullptr) continue;  // nothing decoded yet to show
    FrameStore* store = takeFreeStore();
    if (store == nullptr || store->slot != nullptr) return Failed;
    store->slot = slot;
    ++slot->referenceCount;
    bindViews(*store, slot);
    for (Picture* view : {&store->frame, &store->top, &store->bottom}) {
      // bindViews has just set the store's own motion data, which is empty of this picture;
      // prediction from the inferred frame uses the source's motion instead.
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
    // Marked as output from the start, so it is not queued or shown, and unmark can release it as
    // soon as the sliding window drops it. The simulated buffer counts it just while it is a
    // reference.
    store->nonExisting = true;
    store->outputDone = true;
    store->standardOutput = true;
    store->memoryManagement5 = false;
    store->longTermCurrent = false;
    raiseVersions(*store);
    held_.push_back(store);
  }
  // Gives up the temporary reference taken before the loop; the slot is handed back only when no
  // store shares it any more.
  if (slot != nullptr && --slot->referenceCount <= 0) {
    slot->referenceCount = 0;
    slot->state = -1;
    releaseList_.push_back(slot);
  }
  // Ends just before the new picture's number, (14 + 3) % 16 = 1 in the example, so that the
  // picture itself follows without a gap.
  prevRefFrameNum_ = (prevRefFrameNum_ + missing) % maxFrameNum_;
  return Ok;
}

// Tells whether this field completes the frame of the picture stored last; otherwise it needs a
// store of its own. For a non-reference second field frame_num may be one higher, also across the
// wrap: 15 then 0 with maxFrameNum_ 16.
bool DecodedPictureBuffer::pairsWithLastField(const DpbSliceValues& slice) const {
  if (!slice.poc.field_pic_flag || slice.poc.idr || lastDecoded_ == nullptr) return false;
  const FrameStore& s = *lastDecoded_;
  // Once the first field has been output, fillMissingField has filled the other rows with grey and
  // the frame has been handed on, so it can no longer be completed.
  if (s.slot == nullptr || s.nonExisting || s.outputDone || !s.singleField()) return false;
  if (std::find(held_.begin(), held_.end(), lastDecoded_) == held_.end()) return false;
  // Two fields of the same parity belong to different frames.
  if (s.decodedStructures == structureOf(slice)) return false;
  // A reference second field that starts the count again (operation 5) stands alone.
  const bool reference = slice.poc.nal_ref_idc != 0;
  if (reference && hasOperation(slice, 5)) return false;
  if (slice.poc.frame_num == s.frame_num) return true;
  // A non-reference field after a reference one takes the next frame_num.
  return !reference && s.isReference() && slice.poc.frame_num == (s.frame_num + 1) % maxFrameNum_;
}

// Continues the store of the first field instead of taking a new one. That store is already in
// held_, which is how the second field can find the first among its references.
Status DecodedPictureBuffer::startSecondField(const DpbSliceValues& slice) {
  if (!initialised_ || !pairsWithLastField(slice)) return Failed;
  current_ = lastDecoded_;
  return Ok;
}

// The view to decode into: a field view steps over the rows of the other field in the shared
// buffer. Null when no picture has been started.
Picture* DecodedPictureBuffer::currentTarget(const DpbSliceValues& slice) {
  if (current_ == nullptr) return nullptr;
  switch (structureOf(slice)) {
    case TopField:
      return &current_->top;
    case BottomField:
      return &current_->bottom;
    default:
      return &current_->frame;
  }
}

// Must come before storePicture, which queues by outputPoc. For a field just the argument of its
// own parity is used.
Status DecodedPictureBuffer::setPicturePoc(const DpbSliceValues& slice, int32_t topPoc, int32_t bottomPoc) {
  if (current_ == nullptr) return Failed;
  FrameStore& s = *current_;
  if (slice.poc.field_pic_flag) {
    // The frame's count is the smaller of its fields' once both are in (8.2.1).
    const bool bottom = slice.poc.bottom_field_flag;
    // storePicture sets the bits after a picture is complete, so a nonzero value here means that
    // the other field has already been stored. A top field with 8 gives the frame 8; a bottom
    // field with 9 following it keeps min(8, 9) = 8.
    const bool otherIn = s.decodedStructures != 0;
    if (bottom) {
      s.bottomPoc = s.bottom.poc = bottomPoc;
      s.bottom.pocSet = true;
    } else {
      s.topPoc = s.top.poc = topPoc;
      s.top.pocSet = true;
    }
    s.frame.poc = otherIn ? std::min(s.topPoc, s.bottomPoc) : (bottom ? bottomPoc : topPoc);
    s.frame.pocSet = true;
    s.outputPoc = s.frame.poc;
    return Ok;
  }
  s.topPoc = topPoc;
  s.bottomPoc = bottomPoc;
  s.outputPoc = std::min(topPoc, bottomPoc);
  s.frame.poc = s.outputPoc;
  s.top.poc = topPoc;
  s.bottom.poc = bottomPoc;
  for (Picture* view : {&s.frame, &s.top, &s.bottom}) view->pocSet = true;
  return Ok;
}

// A stored number above the current one must date from before the last wrap and becomes negative.
// With maxFrameNum_ 16 and current 2, frame_num 15 gives -1 and frame_num 1 stays 1, so ordering
// by the wrap gives decoding order. Marking and list building need this to run first.
void DecodedPictureBuffer::computeFrameNumWraps(uint32_t currentFrameNum) {
  for (FrameStore* s : held_) {
    if (!s->isShortTerm()) continue;
    s->frameNumWrap = s->frame_num > currentFrameNum ? static_cast<int32_t>(s->frame_num) - static_cast<int32_t>(maxFrameNum_)
                                                     : static_cast<int32_t>(s->frame_num);
  }
}

// For frames PicNum is FrameNumWrap itself. The argument is signed because frames from before the
// wrap have negative numbers.
FrameStore* DecodedPictureBuffer::shortTermByPicNum(int64_t picNum) {
  for (FrameStore* s : held_)
    if (s->frameShortTerm() && s->frameNumWrap == picNum) return s;
  return nullptr;
}

// For frames LongTermPicNum is LongTermFrameIdx itself.
FrameStore* DecodedPictureBuffer::longTermByPicNum(uint32_t longTermPicNum) {
  for (FrameStore* s : held_)
    if (s->frameLongTerm() && s->longTermFrameIdx == longTermPicNum) return s;
  return nullptr;
}

// A field of the current parity numbers 2n + 1, the other 2n (n = FrameNumWrap or
// LongTermFrameIdx of its frame).
FrameStore* DecodedPictureBuffer::shortTermFieldByPicNum(int64_t picNum, int currentParity, int& parity) {
  // With FrameNumWrap 5 and a top field being decoded, the top field of that frame is 11 and its
  // bottom field 10. parity is written only on a match.
  for (FrameStore* s : held_)
    for (int p = 0; p < 2; ++p)
      if ((s->marks & FrameStore::shortTermMark(p)) && 2 * int64_t{s->frameNumWrap} + (p == currentParity) == picNum) {
        parity = p;
        return s;
      }
  return nullptr;
}

// Same numbering on the long-term index: for index 0 the field of the current parity is 1 and the
// opposite one is 0.
FrameStore* DecodedPictureBuffer::longTermFieldByPicNum(int64_t longTermPicNum, int currentParity, int& parity) {
  for (FrameStore* s : held_)
    for (int p = 0; p < 2; ++p)
      if ((s->marks & FrameStore::longTermMark(p)) &&
          2 * int64_t{s->longTermFrameIdx} + (p == currentParity) == longTermPicNum) {
        parity = p;
        return s;
      }
  return nullptr;
}

// One marked field is enough to hold an index. An index belongs to one frame at a time, which
// operations 3 and 6 maintain by unmarking the former holder.
FrameStore* DecodedPictureBuffer::longTermHolder(uint32_t longTermFrameIdx) {
  for (FrameStore* s : held_)
    if (s->isLongTerm() && s->longTermFrameIdx == longTermFrameIdx) return s;
  return nullptr;
}

// May release the store and so change held_: do not call this while iterating over held_, and do
// not use the store afterwards unless it is known to stay. The callers collect their candidates
// first or start a new scan.
void DecodedPictureBuffer::unmark(FrameStore& store, uint32_t marks) {
  store.marks &= ~marks;
  raiseVersions(store);
  releaseIfUnused(store);
}

// The list is collected first because unmark can remove entries from held_. A current picture
// loses the mark of its first field too, but releaseIfUnused keeps its store.
void DecodedPictureBuffer::unmarkAll() {
  std::vector<FrameStore*> references;
  for (FrameStore* s : held_)
    if (s->isReference()) references.push_back(s);
  for (FrameStore* s : references) unmark(*s, FrameStore::ShortTermMarks | FrameStore::LongTermMarks);
}

// Sliding window (8.2.5.3): long-term frames stay; the short-term frame with the smallest
// FrameNumWrap leaves while the references fill Max(num_ref_frames, 1) frames.
void DecodedPictureBuffer::slidingWindow() {
  const uint32_t limit = std::max(numRefFrames_, 1u);
  for (;;) {
    // Counts anew each round. With a limit of 4, three short-term frames and one long-term frame,
    // one round leaves three frames and so room for the current picture. Long-term frames alone
    // may fill the limit; then there is nothing to remove.
    uint32_t shortTerm = shortTermCount();
    if (shortTerm == 0 || shortTerm + longTermCount() < limit) return;
    FrameStore* oldest = nullptr;
    for (FrameStore* s : held_)
      if (s->isShortTerm() && (oldest == nullptr || s->frameNumWrap < oldest->frameNumWrap)) oldest = s;
    unmark(*oldest, FrameStore::ShortTermMarks);
  }
}

// Memory management control operations 1 to 6 (8.2.5.4). A field picture addresses single
// fields by PicNum and LongTermPicNum; a frame addresses frames whose two fields carry the mark.
Status DecodedPictureBuffer::adaptiveMarking(const DpbSliceValues& slice) {
  FrameStore& cur = *current_;
  const bool field = slice.poc.field_pic_flag;
  const int currentParity = parityOf(structureOf(slice));
  // For a field with frame_num 5 this is 11, so value1 0 addresses 10, the opposite field of the
  // same frame. For a frame it is 5 and value1 0 addresses 4, the frame before.
  const int64_t currPicNum = field ? 2 * int64_t{cur.frame_num} + 1 : cur.frame_num;
  for (uint32_t i = 0; i < slice.markingCount && i < DpbSliceValues::MaxMarkingCommands; ++i) {
    const MemoryManagementCommand& c = slice.marking[i];
    switch (c.operation) {
      // Operation 0 ends the list of commands.
      case 0:
        return Ok;
      case 1: {
        // May be negative and then meets a wrapped number: with maxFrameNum_ 16, frame_num 2 and
        // value1 2 the result is -1, the frame with frame_num 15.
        const int64_t picNumX = currPicNum - (int64_t{c.value1} + 1);
        int parity = 0;
        FrameStore* s = field ? shortTermFieldByPicNum(picNumX, currentParity, parity) : shortTermByPicNum(picNumX);
        // A picture that is not there is reported and the command skipped; the commands after it
        // still apply.
        if (s == nullptr)
          std::printf("\nMMCO not possible\n");
        else
          unmark(*s, field ? FrameStore::shortTermMark(parity) : FrameStore::ShortTermMarks);
        break;
      }
      // Here value1 is the LongTermPicNum itself, not a difference.
      case 2: {
        int parity = 0;
        FrameStore* s = field ? longTermFieldByPicNum(c.value1, currentParity, parity) : longTermByPicNum(c.value1);
        if (s == nullptr)
          std::printf("\nMMCO not possible\n");
        else
          unmark(*s, field ? FrameStore::longTermMark(parity) : FrameStore::LongTermMarks);
        break;
      }
      // Turns a short-term picture into a long-term one under the index in value2.
      case 3: {
        const int64_t picNumX = currPicNum - (int64_t{c.value1} + 1);
        int parity = 0;
        FrameStore* s = field ? shortTermFieldByPicNum(picNumX, currentParity, parity) : shortTermByPicNum(picNumX);
        if (s == nullptr) {
          std::printf("\nMMCO not possible\n");
          break;
        }
        // The index leaves the frame that holds it, unless that is the other field of this frame.
        FrameStore* holder = longTermHolder(c.value2);
        if (holder != nullptr && holder != s) unmark(*holder, FrameStore::LongTermMarks);
        if (field) {
          // A frame has a single index for both fields, so a long-term mark under another index
          // has to go before the new one is written.
          if (s->isLongTerm() && s->longTermFrameIdx != c.value2) s->marks &= ~FrameStore::LongTermMarks;
          // The other field keeps its short-term mark until a command of its own converts it.
          s->marks = (s->marks & ~FrameStore::shortTermMark(parity)) | FrameStore::longTermMark(parity);
        } else {
          s->marks = FrameStore::LongTermMarks;
        }
        s->longTermFrameIdx = c.value2;
        raiseVersions(*s);
        break;
      }
      // value1 is the highest permitted index plus one: 3 keeps indices 0 to 2, and 0 drops all
      // long-term frames. Testing for 0 first also keeps value1 - 1 from wrapping.
      case 4: {
        std::vector<FrameStore*> dropped;
        for (FrameStore* s : held_)
          if (s->isLongTerm() && (c.value1 == 0 || s->longTermFrameIdx > c.value1 - 1)) dropped.push_back(s);
        for (FrameStore* s : dropped) unmark(*s, FrameStore::LongTermMarks);
        noLongTermFrameIndices_ = c.value1 == 0;
        maxLongTermFrameIdx_ = c.value1 == 0 ? 0 : c.value1 - 1;
        break;
      }
      // Just the marks go here; storePicture sees the flag after all commands and then rebases the
      // counts and outputs the earlier pictures.
      case 5:
        unmarkAll();
        noLongTermFrameIndices_ = true;
        cur.memoryManagement5 = true;
        break;
      // Only the index and a flag are recorded for the current picture; markCurrent turns them
      // into marks once all commands are done.
      case 6: {
        FrameStore* holder = longTermHolder(c.value1);
        if (holder != nullptr && holder != &cur) unmark(*holder, FrameStore::LongTermMarks);
        if (cur.isLongTerm() && cur.longTermFrameIdx != c.value1) cur.marks &= ~FrameStore::LongTermMarks;
        cur.longTermCurrent = true;
        cur.longTermFrameIdx = c.value1;
        break;
      }
      default:
        return InvalidSyntax;
    }
  }
  return Ok;
}

// The references are unmarked before output, so that each earlier picture can be released directly
// after it has been output or dropped. A long-term IDR picture takes index 0, which is then the
// highest permitted.
Status DecodedPictureBuffer::markIdr(const DpbSliceValues& slice) {
  unmarkAll();
  outputAllPrior(slice.no_output_of_prior_pics_flag);
  if (slice.long_term_reference_flag) {
    current_->longTermCurrent = true;
    current_->longTermFrameIdx = 0;
    noLongTermFrameIndices_ = false;
    maxLongTermFrameIdx_ = 0;
  } else {
    noLongTermFrameIndices_ = true;
  }
  return Ok;
}

// The current picture's own mark (8.2.5.1): the field of a field picture, both of a frame. A
// second field whose first field is long-term joins it under the same index.
void DecodedPictureBuffer::markCurrent(const DpbSliceValues& slice, bool secondField) {
  FrameStore& cur = *current_;
  const int32_t structure = structureOf(slice);
  if (structure == FramePicture) {
    cur.marks = cur.longTermCurrent ? FrameStore::LongTermMarks : FrameStore::ShortTermMarks;
  } else {
    const int parity = parityOf(structure);
    // The first field may have become long-term through its own operation 6 or through operation 3
    // of this field; the frame then stays under one kind of mark.
    const bool longTerm =
        cur.longTermCurrent || (secondField && (cur.marks & FrameStore::longTermMark(1 - parity)) != 0);
    cur.marks |= longTerm ? FrameStore::longTermMark(parity) : FrameStore::shortTermMark(parity);
  }
  // The request applies to one picture; a second field decides again from its own commands and the
  // marks of the first.
  cur.longTermCurrent = false;
}

// Operation 5 (8.2.1): the picture's counts become relative to itself and it counts as
// frame_num 0; the pictures before it are output first.
void DecodedPictureBuffer::rebaseAfterMemoryManagement5(const DpbSliceValues& slice, PocCalculator& poc) {
  // Frame example: counts 20 and 21 become 0 and 1. A field becomes 0.
  FrameStore& cur = *current_;
  const int32_t structure = structureOf(slice);
  if (structure == FramePicture) {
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
  // With both fields in, the frame takes the smaller count; a first field alone gives the frame
  // its own.
  if (cur.decodedStructures == FramePicture)
    cur.frame.poc = std::min(cur.topPoc, cur.bottomPoc);
  else
    cur.frame.poc = structure == BottomField ? cur.bottomPoc : cur.topPoc;
  cur.outputPoc = cur.frame.poc;
  cur.frame_num = 0;
  // The earlier pictures have counts on the old scale, which do not compare with the new ones, so
  // they must leave the queue before this picture is inserted.
  outputAllPrior(false);
  poc.afterMemoryManagement5(cur.topPoc, structure == BottomField);
}

// Finishes the current picture. The order matters: first the marks of the older pictures, then the
// rebasing, then the picture's own mark, and last its place in the output queue, which needs the
// final count.
Status DecodedPictureBuffer::storePicture(const DpbSliceValues& slice, PocCalculator& poc) {
  if (current_ == nullptr) return Failed;
  FrameStore& cur = *current_;
  const int32_t structure = structureOf(slice);
  const bool secondField = structure != FramePicture && cur.decodedStructures != 0;
  // The same field, or a field of a frame already complete, cannot be stored twice.
  if ((cur.decodedStructures & structure) != 0) return Failed;
  cur.decodedStructures |= structure;
  // 0 for a whole frame, the field's own structure for a first field, and for a pair 3 when the
  // top field has the smaller count, otherwise 4.
  if (structure == FramePicture)
    cur.outputStructure = 0;
  else if (!secondField)
    cur.outputStructure = structure;
  else
    cur.outputStructure = cur.topPoc < cur.bottomPoc ? 3 : 4;
  const bool reference = slice.poc.nal_ref_idc != 0;
  cur.memoryManagement5 = false;  // counts of a first field with operation 5 are rebased already

  if (slice.poc.idr) {
    H264_RETURN_ON_ERROR(markIdr(slice));
  } else if (reference) {
    // Both kinds of marking compare FrameNumWrap, so it has to be relative to this picture first.
    computeFrameNumWraps(cur.frame_num);
    if (slice.adaptive_ref_pic_marking_mode_flag)
      H264_RETURN_ON_ERROR(adaptiveMarking(slice));
    else if (!(secondField && cur.isReference()))  // the second field joins its marked first field
      slidingWindow();
  }

  if (cur.memoryManagement5) rebaseAfterMemoryManagement5(slice, poc);

  // Non-reference pictures leave prevRefFrameNum_ alone, so they cause no gap for the next one.
  // After operation 5 frame_num is 0 and counting goes on from there.
  if (reference) {
    markCurrent(slice, secondField);
    prevRefFrameNum_ = cur.frame_num;
  }
  raiseVersions(cur);
  lastDecoded_ = &cur;
  if (secondField) {
    // Same frame store: its place in output order follows the frame's count now.
    if (!cur.outputDone) {
      // Removed and inserted again, because the second field may have lowered outputPoc and the
      // queue must stay sorted. held_ does not grow, so bump is not needed.
      eraseValue(outputQueue_, &cur);
      queueForOutput(cur);
    }
    current_ = nullptr;
    return Ok;
  }
  // Appended at the end, since bump takes the last entry of held_ as the newest picture.
  held_.push_back(&cur);
  queueForOutput(cur);
  simulateStandardBuffer(cur);
  // Cleared before bump, so that the new picture, if it is not a reference and comes first in
  // output order, can be output and released there.
  current_ = nullptr;
  return bump();
}

// Inserts before the first larger count, so the queue stays ascending and pictures with equal
// counts keep their order of arrival.
void DecodedPictureBuffer::queueForOutput(FrameStore& store) {
  auto it = std::find_if(outputQueue_.begin(), outputQueue_.end(),
                         [&](const FrameStore* s) { return s->outputPoc > store.outputPoc; });
  outputQueue_.insert(it, &store);
}

// A field without its pair is written as a frame whose other rows are mid-grey.
void DecodedPictureBuffer::fillMissingField(FrameStore& store) {
  if (!store.singleField()) return;
  const Picture& missing = store.field(store.decodedStructures == TopField ? 1 : 0);
  // The missing field's view has twice the frame's stride, so these writes leave the decoded rows
  // untouched.
  for (int32_t y = 0; y < missing.height; ++y)
    std::memset(missing.luma + static_cast<ptrdiff_t>(y) * missing.lumaStride, 128, static_cast<size_t>(missing.width));
  // Chroma has half the width and half the rows of the field: a frame of 1088 rows has 544 luma
  // and 272 chroma rows in each field.
  for (int32_t y = 0; y < missing.height / 2; ++y) {
    std::memset(missing.cb + static_cast<ptrdiff_t>(y) * missing.chromaStride, 128, static_cast<size_t>(missing.width / 2));
    std::memset(missing.cr + static_cast<ptrdiff_t>(y) * missing.chromaStride, 128, static_cast<size_t>(missing.width / 2));
  }
}

// Hands the slot on for display but keeps the store and its reference to the slot; a caller has to
// try releaseIfUnused afterwards. Inferred frames produce no picture.
void DecodedPictureBuffer::output(FrameStore& store) {
  if (store.slot != nullptr && !store.nonExisting) {
    fillMissingField(store);
    store.slot->poc = store.outputPoc;
    outputList_.push_back(store.slot);
  }
  store.outputDone = true;
  store.standardOutput = true;
  eraseValue(outputQueue_, &store);
}

// Removes the store whatever its marks; the conditions are tested in releaseIfUnused, while the
// flush methods call this directly.
void DecodedPictureBuffer::release(FrameStore& store) {
  eraseValue(held_, &store);
  eraseValue(outputQueue_, &store);
  if (store.slot != nullptr) {
    if (--store.slot->referenceCount <= 0) {
      store.slot->referenceCount = 0;
      store.slot->state = -1;
      releaseList_.push_back(store.slot);
    }
    store.slot = nullptr;
  }
  // Otherwise a second field or a gap could refer to a store that already belongs to another
  // picture.
  if (lastDecoded_ == &store) lastDecoded_ = nullptr;
  store.marks = 0;
  free_.push_back(&store);
}

// The current picture is exempt, because it may have no mark yet while its own commands are still
// being carried out.
void DecodedPictureBuffer::releaseIfUnused(FrameStore& store) {
  if (&store != current_ && !store.isReference() && store.outputDone) release(store);
}

// Output when the buffer holds more than its size: everything queued up to the smallest POC
// of the pictures that only wait for output.
Status DecodedPictureBuffer::bump() {
  // Called after one picture has been added. If the waiting non-reference pictures have counts 4
  // and 8 and a queued reference has 2, the limit is 4: 2 and 4 are output, 4 is released, and 2
  // stays for prediction.
  if (held_.size() <= size_) return Ok;
  const FrameStore* newest = held_.back();
  const FrameStore* smallest = nullptr;
  for (const FrameStore* s : held_)
    if (s != newest && !s->isReference() && !s->outputDone && (smallest == nullptr || s->outputPoc < smallest->outputPoc))
      smallest = s;
  // No older picture can be freed by output, so the buffer cannot get back to its size.
  if (smallest == nullptr) return Failed;
  const int32_t limit = smallest->outputPoc;
  while (!outputQueue_.empty() && outputQueue_.front()->outputPoc <= limit) {
    FrameStore* s = outputQueue_.front();
    // output takes the store out of the queue, which is what moves the loop forward.
    output(*s);
    releaseIfUnused(*s);
  }
  return Ok;
}

// Outputs (or, with discard, drops) every queued picture other than the current one, in POC
// order. Dropping spares what a buffer of the standard's size would already have output.
void DecodedPictureBuffer::outputAllPrior(bool discard) {
  // A copy in queue order, since both branches change outputQueue_.
  std::vector<FrameStore*> queued;
  for (FrameStore* s : outputQueue_)
    if (s != current_) queued.push_back(s);
  for (FrameStore* s : queued) {
    // With discard, pictures the simulated buffer has already shown are still output. The others
    // are only flagged as done, which allows their release.
    if (discard && !s->standardOutput) {
      s->outputDone = true;
      eraseValue(outputQueue_, s);
    } else {
      output(*s);
    }
    releaseIfUnused(*s);
  }
}

// Follows a buffer of the standard's size (C.4.5): which pictures it would have output by now.
void DecodedPictureBuffer::simulateStandardBuffer(FrameStore& stored) {
  // A store takes a place while it is a reference or still waits for simulated output. The picture
  // just stored is left out, since the question is whether there is room for it.
  auto occupied = [&] {
    uint32_t n = 0;
    for (const FrameStore* s : held_)
      if (s != &stored && (s->isReference() || !s->standardOutput)) ++n;
    return n;
  };
  auto smallestWaiting = [&]() -> FrameStore* {
    FrameStore* best = nullptr;
    for (FrameStore* s : outputQueue_)
      if (s != &stored && !s->standardOutput && (best == nullptr || s->outputPoc < best->outputPoc)) best = s;
    return best;
  };
  // Only standardOutput flags change here; real output is left to bump. Each round flags one
  // waiting picture, and a reference keeps its place even then, so the loop also ends when nothing
  // waits any more.
  while (occupied() >= standardSize_) {
    FrameStore* waiting = smallestWaiting();
    // A non-reference picture that precedes all waiting ones is shown at once and takes no place.
    if (!stored.isReference() && (waiting == nullptr || stored.outputPoc < waiting->outputPoc)) {
      stored.standardOutput = true;
      return;
    }
    if (waiting == nullptr) return;
    waiting->standardOutput = true;
  }
}

// After this held_ is empty and frame_num counting starts at 0, so init may set new dimensions.
Status DecodedPictureBuffer::flushForNewSequence(bool noOutputOfPriorPics) {
  unmarkAll();
  outputAllPrior(noOutputOfPriorPics);
  // Copied because release removes entries from held_.
  std::vector<FrameStore*> remaining(held_.begin(), held_.end());
  for (FrameStore* s : remaining) release(*s);
  prevRefFrameNum_ = 0;
  lastDecoded_ = nullptr;
  return Ok;
}

// At the end of the stream all waiting pictures are output. References still marked are then
// released directly, without unmarking them first.
Status DecodedPictureBuffer::flushAll() {
  outputAllPrior(false);
  std::vector<FrameStore*> remaining(held_.begin(), held_.end());
  for (FrameStore* s : remaining) release(*s);
  lastDecoded_ = nullptr;
  return Ok;
}

// Appends to the caller's lists and empties its own. A slot output and released since the last
// call is in both lists, so it has to be shown before its buffer is reused.
void DecodedPictureBuffer::takeLists(SlotList& output, SlotList& release) {
  output.insert(output.end(), outputList_.begin(), outputList_.end());
  release.insert(release.end(), releaseList_.begin(), releaseList_.end());
  outputList_.clear();
  releaseList_.clear();
}

// Reference lists (8.2.4.2). A frame slice uses frames whose two fields carry the mark.
void DecodedPictureBuffer::initialPList(std::vector<FrameStore*>& list) {
  // The highest FrameNumWrap comes first, which is the frame decoded last: with maxFrameNum_ 16
  // and current 2, frame_num 1, 0, 15 in this order.
  for (FrameStore* s : held_)
    if (s->frameShortTerm()) list.push_back(s);
  std::stable_sort(list.begin(), list.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frameNumWrap > b->frameNumWrap; });
  appendLongTerm(list);
}

void DecodedPictureBuffer::initialBLists(std::vector<FrameStore*>& list0, std::vector<FrameStore*>& list1) {
  // With current count 8 and references 0, 4, 12, 16, list0 is 4, 0, 12, 16 and list1 is 12, 16,
  // 4, 0: nearest first on each side, with the sides exchanged.
  const int32_t currentPoc = current_->frame.poc;
  std::vector<FrameStore*> before;
  std::vector<FrameStore*> after;
  for (FrameStore* s : held_) {
    if (!s->frameShortTerm()) continue;
    (s->frame.poc <= currentPoc ? before : after).push_back(s);
  }
  std::stable_sort(before.begin(), before.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frame.poc > b->frame.poc; });
  std::stable_sort(after.begin(), after.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frame.poc < b->frame.poc; });
  list0 = before;
  list0.insert(list0.end(), after.begin(), after.end());
  list1 = after;
  list1.insert(list1.end(), before.begin(), before.end());
  appendLongTerm(list0);
  appendLongTerm(list1);
  // When all references lie on one side the lists would be equal; exchanging the first two gives
  // list1 a different first entry. The complete lists are compared, before initSliceLists cuts
  // them to the active size.
  if (list1.size() > 1 && list0 == list1) std::swap(list1[0], list1[1]);
}

void DecodedPictureBuffer::appendLongTerm(std::vector<FrameStore*>& list) {
  std::vector<FrameStore*> longTerm;
  for (FrameStore* s : held_)
    if (s->frameLongTerm()) longTerm.push_back(s);
  std::stable_sort(longTerm.begin(), longTerm.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->longTermFrameIdx < b->longTermFrameIdx; });
  list.insert(list.end(), longTerm.begin(), longTerm.end());
}

// Fields from an ordered list of frames (8.2.4.2.5): alternately of the current parity and of
// the other, each the next field of that parity that carries the mark; when one parity runs
// out the rest of the other follows in order.
void DecodedPictureBuffer::appendFieldsAlternately(const std::vector<FrameStore*>& frames, bool longTerm, int parity,
                                                   std::vector<Picture*>& list) {
  // Each parity walks the frames with its own position. With A and C fully marked, B marked in its
  // top field and top wanted first, the result is A top, A bottom, B top, C bottom, C top.
  size_t next[2] = {0, 0};
  auto nextMarked = [&](int p) -> FrameStore* {
    const uint32_t mark = longTerm ? FrameStore::longTermMark(p) : FrameStore::shortTermMark(p);
    while (next[p] < frames.size()) {
      FrameStore* s = frames[next[p]++];
      if (s->marks & mark) return s;
    }
    return nullptr;
  };
  for (int want = parity;; want = 1 - want) {
    FrameStore* s = nextMarked(want);
    if (s == nullptr) {
      while (FrameStore* rest = nextMarked(1 - want)) list.push_back(&rest->field(1 - want));
      return;
    }
    list.push_back(&s->field(want));
  }
}

namespace {
// Takes frames with just one long-term field too; appendFieldsAlternately later skips the unmarked
// fields.
std::vector<FrameStore*> longTermByIndex(const std::vector<FrameStore*>& held) {
  std::vector<FrameStore*> longTerm;
  for (FrameStore* s : held)
    if (s->isLongTerm()) longTerm.push_back(s);
  std::stable_sort(longTerm.begin(), longTerm.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->longTermFrameIdx < b->longTermFrameIdx; });
  return longTerm;
}
}  // namespace

// P field (8.2.4.2.2): frames with a short-term field by FrameNumWrap, highest first (the first
// field of the current frame among them), then the long-term ones by LongTermFrameIdx.
void DecodedPictureBuffer::initialPFieldList(int parity, std::vector<Picture*>& list) {
  // Example: the bottom field of frame 5 follows its top field. Frame 5 sorts first but has no
  // marked bottom field yet, so the list starts with the bottom field of frame 4, followed by the
  // top field of frame 5.
  std::vector<FrameStore*> shortTerm;
  for (FrameStore* s : held_)
    if (s->isShortTerm()) shortTerm.push_back(s);
  std::stable_sort(shortTerm.begin(), shortTerm.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frameNumWrap > b->frameNumWrap; });
  appendFieldsAlternately(shortTerm, false, parity, list);
  appendFieldsAlternately(longTermByIndex(held_), true, parity, list);
}

// B field (8.2.4.2.4): frames with a short-term field split by their count against the current
// field's, each frame counted by the fields decoded so far (the first field of the current frame
// by its own count).
void DecodedPictureBuffer::initialBFieldLists(int parity, std::vector<Picture*>& list0, std::vector<Picture*>& list1) {
  const int32_t currentPoc = current_->field(parity).poc;
  // setPicturePoc has already merged both counts of the current frame. With a first field of 8 and
  // a current field of 7 the frame says 7, but the first field must sort by its 8, after the
  // current one.
  auto entryPoc = [this, parity](const FrameStore* s) { return s == current_ ? s->field(1 - parity).poc : s->frame.poc; };
  std::vector<FrameStore*> before;
  std::vector<FrameStore*> after;
  for (FrameStore* s : held_) {
    if (!s->isShortTerm()) continue;
    (entryPoc(s) <= currentPoc ? before : after).push_back(s);
  }
  std::stable_sort(before.begin(), before.end(),
                   [&](const FrameStore* a, const FrameStore* b) { return entryPoc(a) > entryPoc(b); });
  std::stable_sort(after.begin(), after.end(),
                   [&](const FrameStore* a, const FrameStore* b) { return entryPoc(a) < entryPoc(b); });
  std::vector<FrameStore*> frames0 = before;
  frames0.insert(frames0.end(), after.begin(), after.end());
  std::vector<FrameStore*> frames1 = after;
  frames1.insert(frames1.end(), before.begin(), before.end());
  const std::vector<FrameStore*> longTerm = longTermByIndex(held_);
  appendFieldsAlternately(frames0, false, parity, list0);
  appendFieldsAlternately(longTerm, true, parity, list0);
  appendFieldsAlternately(frames1, false, parity, list1);
  appendFieldsAlternately(longTerm, true, parity, list1);
  if (list1.size() > 1 && list0 == list1) std::swap(list1[0], list1[1]);
}

// The reverse of the lookups by number. A missing picture, or one without the wanted kind of mark,
// gives false and leaves number untouched, so reorderList does not take it for a duplicate.
bool DecodedPictureBuffer::pictureNumber(const Picture* picture, bool longTerm, int32_t currentStructure,
                                         int64_t& number) const {
  if (picture == nullptr || picture->frameStore == nullptr) return false;
  const FrameStore& s = *picture->frameStore;
  if (picture->structure == FramePicture) {
    if (longTerm ? !s.frameLongTerm() : !s.frameShortTerm()) return false;
    number = longTerm ? int64_t{s.longTermFrameIdx} : int64_t{s.frameNumWrap};
    return true;
  }
  const int parity = parityOf(picture->structure);
  if (!(s.marks & (longTerm ? FrameStore::longTermMark(parity) : FrameStore::shortTermMark(parity)))) return false;
  const int64_t base = longTerm ? int64_t{s.longTermFrameIdx} : int64_t{s.frameNumWrap};
  number = 2 * base + (picture->structure == currentStructure ? 1 : 0);
  return true;
}

// Modification of a list (8.2.4.3): each command moves one picture to the next index and
// removes its later duplicate. Field slices number fields (CurrPicNum 2 frame_num + 1).
Status DecodedPictureBuffer::reorderList(const DpbSliceValues& slice, int listIndex, std::vector<Picture*>& list) {
  const uint32_t n = static_cast<uint32_t>(list.size()) - 1;  // the list has one spare entry
  const int32_t structure = structureOf(slice);
  const bool field = structure != FramePicture;
  const int currentParity = parityOf(structure);
  // The slice's own frame_num: a non-reference second field may count one above its frame's.
  const int64_t currPicNum = field ? 2 * int64_t{slice.poc.frame_num} + 1 : int64_t{slice.poc.frame_num};
  const int64_t maxPicNum = field ? 2 * int64_t{maxFrameNum_} : int64_t{maxFrameNum_};
  // Each short-term difference counts from the previous short-term command, the first from the
  // current picture. Long-term commands leave this value alone.
  int64_t picNumPred = currPicNum;
  uint32_t refIdx = 0;
  const uint32_t count = std::min<uint32_t>(slice.reorderingCount[listIndex], DpbSliceValues::MaxReorderingCommands);
  for (uint32_t i = 0; i < count; ++i) {
    const ReorderingCommand& c = slice.reordering[listIndex][i];
    if (c.reordering_of_pic_nums_idc == 3) break;
    // Keeps the insertion inside the list, spare entry included.
    if (refIdx > n) return InvalidSyntax;
    Picture* picture = nullptr;
    bool longTerm = false;
    int64_t picNum = 0;
    int parity = 0;
    if (c.reordering_of_pic_nums_idc == 0 || c.reordering_of_pic_nums_idc == 1) {
      const int64_t absDiff = int64_t{c.value} + 1;
      int64_t noWrap;
      if (c.reordering_of_pic_nums_idc == 0) {
        noWrap = picNumPred - absDiff;
        if (noWrap < 0) noWrap += maxPicNum;
      } else {
        noWrap = picNumPred + absDiff;
        if (noWrap >= maxPicNum) noWrap -= maxPicNum;
      }
      picNumPred = noWrap;
      // With maxPicNum 16, CurrPicNum 2 and value 3 the first branch gives 2 - 4 = -2, wrapped to
      // 14. As 14 is above 2, the picture dates from before the wrap and is looked up as -2, while
      // the prediction stays 14.
      picNum = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
      FrameStore* s = field ? shortTermFieldByPicNum(picNum, currentParity, parity) : shortTermByPicNum(picNum);
      if (s != nullptr) picture = field ? &s->field(parity) : &s->frame;
      if (picture == nullptr) {
        std::printf("RPLR : Short Term Picture Not Available\n");
        return NotAvailable;
      }
    } else if (c.reordering_of_pic_nums_idc == 2) {
      longTerm = true;
      picNum = c.value;
      FrameStore* s = field ? longTermFieldByPicNum(picNum, currentParity, parity) : longTermByPicNum(c.value);
      if (s == nullptr) return NotAvailable;
      picture = field ? &s->field(parity) : &s->frame;
    } else {
      return InvalidSyntax;
    }
    // Moving C to the front of A, B, C: shifting gives C, A, B, C, and the pass below drops the
    // second C. The spare entry keeps the last picture from being lost before the duplicate is
    // found.
    for (uint32_t k = n; k > refIdx; --k) list[k] = list[k - 1];
    list[refIdx++] = picture;
    uint32_t next = refIdx;
    for (uint32_t k = refIdx; k <= n; ++k) {
      int64_t number = 0;
      const bool same = pictureNumber(list[k], longTerm, structure, number) && number == picNum;
      if (!same) list[next++] = list[k];
    }
    // Clears what the removal left over at the end. If the moved picture was not in the list
    // before, nothing was removed and the spare entry holds the surplus.
    for (uint32_t k = next; k <= n; ++k) list[k] = nullptr;
  }
  return Ok;
}

// Builds the final lists of one slice. The sizes are zeroed first, so slices without inter
// prediction and early failures leave empty lists.
Status DecodedPictureBuffer::initSliceLists(const DpbSliceValues& slice, ReferenceLists& lists) {
  lists.size[0] = lists.size[1] = 0;
  lists.fieldSize[0] = lists.fieldSize[1] = 0;
  if (current_ == nullptr) return Failed;
  const bool pSlice = slice.slice_type == 0;
  const bool bSlice = slice.slice_type == 1;
  if (!pSlice && !bSlice) return Ok;
  // Uses the slice's own frame_num, on which all the orders and lookups below depend.
  computeFrameNumWraps(slice.poc.frame_num);

  std::vector<Picture*> initial[2];
  const int32_t structure = structureOf(slice);
  if (structure != FramePicture) {
    const int parity = parityOf(structure);
    if (pSlice)
      initialPFieldList(parity, initial[0]);
    else
      initialBFieldLists(parity, initial[0], initial[1]);
  } else {
    std::vector<FrameStore*> frames[2];
    if (pSlice)
      initialPList(frames[0]);
    else
      initialBLists(frames[0], frames[1]);
    for (int l = 0; l < 2; ++l)
      for (FrameStore* s : frames[l]) initial[l].push_back(&s->frame);
  }

  for (int l = 0; l < (bSlice ? 2 : 1); ++l) {
    const uint32_t active = slice.numRefIdxActive[l];
    if (active == 0 || active > MaxListEntries) return InvalidSyntax;
    // One entry more than active, as reorderList needs. Initial pictures beyond the active size
    // are cut off, and missing ones stay null.
    std::vector<Picture*> list(active + 1, nullptr);
    for (uint32_t i = 0; i < active && i < initial[l].size(); ++i) list[i] = initial[l][i];
    if (slice.ref_pic_list_reordering_flag[l]) H264_RETURN_ON_ERROR(reorderList(slice, l, list));
    // The usable list ends at the first null entry, so size may be smaller than the active count.
    int32_t valid = 0;
    while (static_cast<uint32_t>(valid) < active && list[valid] != nullptr) {
      lists.entries[l][valid] = list[valid];
      ++valid;
    }
    for (uint32_t i = valid; i < active; ++i) lists.entries[l][i] = nullptr;
    lists.size[l] = valid;
  }
  // Comes last, because the field entries must follow the modified frame order. The entries have
  // to be frame views, as field views have no links to fields.
  if (slice.mbaffFrame) buildFieldLists(lists);
  return Ok;
}

// Field macroblocks of an MBAFF frame refer to fields: each frame entry i gives entry 2i, its
// field of the macroblock's parity, and entry 2i + 1, its other field (8.4.2.1).
void DecodedPictureBuffer::buildFieldLists(ReferenceLists& lists) {
  // Entry 1 of a frame list gives a bottom field macroblock its bottom field at 2 and its top
  // field at 3; for a top field macroblock the two are exchanged.
  for (int l = 0; l < 2; ++l) {
    for (int32_t i = 0; i < lists.size[l]; ++i) {
      const Picture* frame = lists.entries[l][i];
      const Picture* fields[2] = {frame->topField, frame->bottomField};
      for (int parity = 0; parity < 2; ++parity) {
        lists.fieldEntries[parity][l][2 * i] = fields[parity];
        lists.fieldEntries[parity][l][2 * i + 1] = fields[parity ^ 1];
      }
    }
    lists.fieldSize[l] = 2 * lists.size[l];
  }
}

}  // namespace h264
