#include "decoder/layer_picture_store.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "decoder/border_extension.h"
#include "decoder/field_records.h"
#include "decoder/reference_marking.h"
#include "macroblock/sample_buffer.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {

constexpr uint32_t MaxReferenceFrames = 16;
constexpr uint32_t MaxActiveReferences = 32;  // num_ref_idx_active of a list, frames or fields

constexpr const char* kUnsupportedOperation = "\nERROR: MMCO COMMAND currently not supported in the software\n\n";
constexpr const char* kMissingPicture = "\nERROR: MISSING PICTURE !!!!\n\n";

// The reference mark of a decoded structure: both field bits of a frame, the one of a field.
uint32_t markOf(int32_t structure) {
  return structure == FramePicture ? FrameStore::ShortTermMarks : FrameStore::shortTermMark(parityOf(structure));
}

// CurrPicNum of the slice's picture and MaxPicNum: fields are numbered twice as densely.
int64_t currentPicNum(const DpbSliceValues& slice) {
  const int64_t frameNum = slice.poc.frame_num;
  return slice.poc.field_pic_flag ? 2 * frameNum + 1 : frameNum;
}

// FrameNumWrap of the frame a picture number of operation 1 names: a field's number is
// 2 FrameNumWrap + 1 for the current parity and 2 FrameNumWrap for the other (floor division).
int64_t frameNumWrapOf(const DpbSliceValues& slice, uint32_t differenceOfPicNumsMinus1) {
  const int64_t picNumX = currentPicNum(slice) - (int64_t{differenceOfPicNumsMinus1} + 1);
  return slice.poc.field_pic_flag ? picNumX >> 1 : picNumX;
}

}  // namespace

uint32_t LayerPictureStore::sizeFor(uint32_t maxDpbFrames, uint32_t numRefFrames) {
  // MaxDpbFrames rounded up to a power of two: rounding down leaves legal streams without a
  // store. The standard's buffer never holds more than 16 frames.
  const uint32_t frames = std::min(maxDpbFrames, MaxReferenceFrames);
  uint32_t power = 1;
  while (power < frames) power <<= 1;
  // At most num_ref_frames references, one base representation for each and one more whose
  // picture the sliding window has just dropped (it goes with the next window step).
  const uint32_t free = std::max(power + 5, 2 * numRefFrames + 3);
  return free + 1;
}

Status LayerPictureStore::init(const SequenceParameterSet& sps) {
  if (sps.num_ref_frames > MaxReferenceFrames || sps.frameWidthInMbs == 0 || sps.frameHeightInMbs == 0) return Failed;
  releaseAll();
  if (sps.frameWidthInMbs != widthInMbs_ || sps.frameHeightInMbs != heightInMbs_) {
    freeBaseBuffers_.clear();
    baseBuffers_.clear();
  }
  const uint32_t maxDpbFrames = sps.maxDpbFrames();
  size_ = sizeFor(maxDpbFrames, sps.num_ref_frames);
  output_.init(size_, std::max(std::min(maxDpbFrames, MaxReferenceFrames), std::max(sps.num_ref_frames, 1u)));
  numRefFrames_ = sps.num_ref_frames;
  maxFrameNum_ = sps.maxFrameNum();
  widthInMbs_ = sps.frameWidthInMbs;
  heightInMbs_ = sps.frameHeightInMbs;
  prevRefFrameNum_ = -1;
  lastStarted_ = nullptr;
  initialised_ = true;
  return Ok;
}

uint32_t LayerPictureStore::freeCount() const {
  const size_t counted = used_.size() + (currentKind_ == CurrentKind::NewPicture ? 1 : 0);
  return counted >= size_ ? 0 : size_ - static_cast<uint32_t>(counted);
}

LayerFrameStore* LayerPictureStore::newStoreObject() {
  if (!free_.empty()) {
    LayerFrameStore* store = free_.back();
    free_.pop_back();
    return store;
  }
  auto* store = new (std::nothrow) LayerFrameStore();
  if (store == nullptr) return nullptr;
  stores_.emplace_back(store);
  return store;
}

Status LayerPictureStore::takeStore(LayerFrameStore*& store) {
  store = nullptr;
  if (freeCount() == 0) H264_RETURN_ON_ERROR(bump());
  if (freeCount() == 0) return Failed;
  store = newStoreObject();
  return store != nullptr ? Ok : Failed;
}

void LayerPictureStore::startStore(LayerFrameStore& store, uint32_t frameNum, uint32_t nalRefIdc) {
  store.frame_num = frameNum;
  store.frameNumWrap = static_cast<int32_t>(frameNum);
  store.longTermFrameIdx = 0;
  store.marks = 0;
  store.topPoc = store.bottomPoc = store.outputPoc = 0;
  store.decodedStructures = 0;
  store.outputStructure = -1;
  store.nonExisting = false;
  store.outputDone = false;
  store.standardOutput = false;
  store.memoryManagement5 = false;
  store.longTermCurrent = false;
  store.baseRepresentation = false;
  store.nal_ref_idc = nalRefIdc;
  store.header.reset();
  store.lists.size[0] = store.lists.size[1] = 0;
  store.lists.fieldSize[0] = store.lists.fieldSize[1] = 0;
}

Status LayerPictureStore::bindSlot(LayerFrameStore& store, PictureSlot& slot) {
  const SlotLayout layout{widthInMbs_, heightInMbs_};
  if (slot.samples.size() < layout.frameBufferSize()) return Failed;
  store.slot = &slot;
  ++slot.referenceCount;
  slot.state = 0;
  slot.layout = layout;
  store.bindViews(slot.samples.data(), layout);
  ++uidCounter_;
  for (Picture* view : {&store.frame, &store.top, &store.bottom}) view->uid = uidCounter_;
  store.raiseVersions();
  return Ok;
}

Status LayerPictureStore::startPicture(const LayerSliceValues& slice, PictureSlot* slot,
                                       const SequenceParameterSet& sps) {
  const DpbSliceValues& v = slice.dpb;
  if (!initialised_ || slot == nullptr || current_ != nullptr) return Failed;
  if (slice.use_base_prediction_flag && v.poc.nal_ref_idc == 0) return Failed;
  if (v.poc.frame_num >= maxFrameNum_) return Failed;
  if (slot->samples.size() < SlotLayout{widthInMbs_, heightInMbs_}.frameBufferSize()) return Failed;
  if (v.poc.idr) {
    output_.outputAllPrior(nullptr, v.no_output_of_prior_pics_flag);
    releaseAll();
    prevRefFrameNum_ = -1;
  } else {
    H264_RETURN_ON_ERROR(fillFrameNumGap(slice, sps));
  }
  LayerFrameStore* store = nullptr;
  H264_RETURN_ON_ERROR(takeStore(store));
  startStore(*store, v.poc.frame_num, v.poc.nal_ref_idc);
  Status status = store->mbData.initPicture(widthInMbs_, heightInMbs_, sps.mb_adaptive_frame_field_flag);
  if (status == Ok) status = bindSlot(*store, *slot);
  if (status != Ok) {
    free_.push_back(store);
    return status;
  }
  current_ = store;
  currentKind_ = CurrentKind::NewPicture;
  lastStarted_ = store;
  return Ok;
}

bool LayerPictureStore::pairsWithLastField(const LayerSliceValues& slice) const {
  const DpbSliceValues& v = slice.dpb;
  if (!v.poc.field_pic_flag || v.poc.idr || lastStarted_ == nullptr || current_ != nullptr) return false;
  const LayerFrameStore& s = *lastStarted_;
  if (!s.singleField() || s.outputDone || s.decodedStructures == v.structure()) return false;
  if (std::find(used_.begin(), used_.end(), lastStarted_) == used_.end()) return false;
  return s.frame_num == v.poc.frame_num && (s.nal_ref_idc != 0) == (v.poc.nal_ref_idc != 0);
}

Status LayerPictureStore::startSecondField(const LayerSliceValues& slice) {
  if (!initialised_ || !pairsWithLastField(slice)) return Failed;
  if (slice.use_base_prediction_flag && slice.dpb.poc.nal_ref_idc == 0) return Failed;
  current_ = lastStarted_;
  currentKind_ = CurrentKind::SecondField;
  return Ok;
}

// The continuation's store stands outside the count of stores: it only ever takes the place of
// the store it enhances, so it never needs a picture to be output first (the picture it
// enhances must not be).
Status LayerPictureStore::startContinuation(const LayerSliceValues& slice, PictureSlot* slot) {
  const DpbSliceValues& v = slice.dpb;
  if (!initialised_ || slot == nullptr || current_ != nullptr) return Failed;
  if (slice.use_base_prediction_flag && v.poc.nal_ref_idc == 0) return Failed;
  if (slot->samples.size() < SlotLayout{widthInMbs_, heightInMbs_}.frameBufferSize()) return Failed;
  LayerFrameStore* store = newStoreObject();
  if (store == nullptr) return Failed;
  startStore(*store, v.poc.frame_num, v.poc.nal_ref_idc);
  Status status = store->mbData.initPicture(widthInMbs_, heightInMbs_, v.mbaffFrame);
  if (status == Ok) status = bindSlot(*store, *slot);
  if (status != Ok) {
    free_.push_back(store);
    return status;
  }
  current_ = store;
  currentKind_ = CurrentKind::Continuation;
  return Ok;
}

Status LayerPictureStore::takeOtherField(const LayerSliceValues& slice) {
  const int32_t structure = slice.dpb.structure();
  if (current_ == nullptr || currentKind_ != CurrentKind::Continuation || structure == FramePicture) return Failed;
  const int32_t parity = parityOf(structure);
  const LayerFrameStore* older = fieldWithPoc(structure, current_->field(parity).poc);
  if (older == nullptr) return Failed;
  H264_RETURN_ON_ERROR(copyPlanes(older->field(1 - parity).planes(), current_->field(1 - parity).planes()));
  copyFieldRecords(older->mbData, 1 - parity, current_->mbData);
  // A first field decoded before comes with its count and its reference mark, so that the
  // enhancement of the second field can predict from it.
  const int32_t other = parity == 0 ? BottomField : TopField;
  if ((older->decodedStructures & other) != 0) {
    Picture& view = current_->field(1 - parity);
    view.poc = older->field(1 - parity).poc;
    view.pocSet = true;
    (parity == 0 ? current_->bottomPoc : current_->topPoc) = parity == 0 ? older->bottomPoc : older->topPoc;
    current_->decodedStructures |= other;
    current_->marks |= older->marks & (FrameStore::shortTermMark(1 - parity) | FrameStore::longTermMark(1 - parity));
  }
  return Ok;
}

Status LayerPictureStore::setPicturePoc(const LayerSliceValues& slice, int32_t topPoc, int32_t bottomPoc) {
  if (current_ == nullptr) return Failed;
  current_->setPictureCounts(slice.dpb.structure(), topPoc, bottomPoc);
  return Ok;
}

Picture* LayerPictureStore::currentTarget(const DpbSliceValues& slice) {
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

LayerFrameStore* LayerPictureStore::pictureWithPoc(int32_t poc) const {
  for (auto it = used_.rbegin(); it != used_.rend(); ++it) {
    LayerFrameStore& s = layer(**it);
    if (!s.baseRepresentation && !s.nonExisting && s.frame.poc == poc) return &s;
  }
  return nullptr;
}

LayerFrameStore* LayerPictureStore::fieldWithPoc(int32_t structure, int32_t poc) const {
  const int32_t parity = parityOf(structure);
  for (auto it = used_.rbegin(); it != used_.rend(); ++it) {
    LayerFrameStore& s = layer(**it);
    if (!s.baseRepresentation && !s.nonExisting && (s.decodedStructures & structure) != 0 && s.field(parity).poc == poc)
      return &s;
  }
  return nullptr;
}

LayerFrameStore* LayerPictureStore::baseRepresentationOf(const LayerFrameStore& picture) const {
  for (FrameStore* s : used_)
    if (layer(*s).baseRepresentation && s->frame_num == picture.frame_num) return &layer(*s);
  return nullptr;
}

// Frames inferred for a gap in frame_num: short-term references that show the samples and
// motion of the picture started last. Each one takes its place in the sliding window, so that
// a gap longer than the window does not fill the store.
LayerFrameStore* LayerPictureStore::gapSource() const {
  if (lastStarted_ != nullptr && lastStarted_->slot != nullptr &&
      std::find(used_.begin(), used_.end(), lastStarted_) != used_.end())
    return lastStarted_;
  LayerFrameStore* source = nullptr;
  for (FrameStore* s : used_)
    if (s->isShortTerm() && s->slot != nullptr && !layer(*s).baseRepresentation &&
        (source == nullptr || s->frameNumWrap > source->frameNumWrap))
      source = &layer(*s);
  return source;
}

Status LayerPictureStore::fillFrameNumGap(const LayerSliceValues& slice, const SequenceParameterSet& sps) {
  const uint32_t frameNum = slice.dpb.poc.frame_num;
  if (prevRefFrameNum_ < 0) return Ok;
  const uint32_t prev = static_cast<uint32_t>(prevRefFrameNum_);
  if (frameNum == prev || frameNum == (prev + 1) % maxFrameNum_) return Ok;
  const uint32_t missing = (frameNum + maxFrameNum_ - prev - 1) % maxFrameNum_;
  if (!sps.gaps_in_frame_num_value_allowed_flag) {
    messages_->printOutput("\nLOST PICTURES = %d\n", static_cast<int>(missing));
    return Failed;
  }
  computeFrameNumWraps(used_, prev, maxFrameNum_);
  LayerFrameStore* source = gapSource();
  if (source != nullptr) {
    // The inferred frames share the source's buffer; a reference of our own keeps it while the
    // window removes older frames (the source among them).
    PictureSlot& slot = *source->slot;
    MbDataControl* motion = &source->mbData;
    const int32_t pocs[3] = {source->frame.poc, source->top.poc, source->bottom.poc};
    const int32_t counts[3] = {source->outputPoc, source->topPoc, source->bottomPoc};
    ++slot.referenceCount;
    Status status = Ok;
    for (uint32_t i = 1; i <= missing && status == Ok; ++i) {
      const uint32_t gapFrameNum = (prev + i) % maxFrameNum_;
      LayerFrameStore* store = nullptr;
      status = takeStore(store);
      if (status != Ok) break;
      startStore(*store, gapFrameNum, 1);
      store->slot = &slot;
      ++slot.referenceCount;
      store->bindViews(slot.samples.data(), slot.layout);
      ++uidCounter_;
      for (Picture* view : {&store->frame, &store->top, &store->bottom}) {
        view->mbData = motion;
        view->uid = uidCounter_;
        view->pocSet = true;
      }
      store->frame.poc = pocs[0];
      store->top.poc = pocs[1];
      store->bottom.poc = pocs[2];
      store->outputPoc = counts[0];
      store->topPoc = counts[1];
      store->bottomPoc = counts[2];
      store->marks = FrameStore::ShortTermMarks;
      store->decodedStructures = FramePicture;
      store->outputStructure = 0;
      store->nonExisting = true;
      store->outputDone = true;
      store->standardOutput = true;
      store->raiseVersions();
      used_.push_back(store);
      computeFrameNumWraps(used_, gapFrameNum, maxFrameNum_);
      status = slidingWindow();
      freeUnneeded();
    }
    dropSlot(slot);
    H264_RETURN_ON_ERROR(status);
  }
  prevRefFrameNum_ = (prev + missing) % maxFrameNum_;
  return Ok;
}

Status LayerPictureStore::bump() {
  const FrameStore* smallest = nullptr;
  for (const FrameStore* s : used_)
    if (!s->outputDone && !s->isReference() && !layer(*s).baseRepresentation &&
        (smallest == nullptr || s->outputPoc < smallest->outputPoc))
      smallest = s;
  if (smallest == nullptr) return Failed;
  output_.outputUpTo(smallest->outputPoc);
  freeUnneeded();
  return Ok;
}

void LayerPictureStore::unmark(FrameStore& store) {
  store.marks = 0;
  store.raiseVersions();
}

// The sliding window over the stores that are not base representations: while more of them
// are references than num_ref_frames, the oldest lose their mark, and with them every base
// representation stored before them.
Status LayerPictureStore::slidingWindow() {
  uint32_t references = 0;
  for (FrameStore* s : used_)
    if (s->isReference() && !layer(*s).baseRepresentation) ++references;
  if (references <= numRefFrames_) return Ok;
  const uint32_t excess = references - numRefFrames_;
  uint32_t found = 0;
  for (FrameStore* s : used_) {
    if (!s->isReference()) continue;
    const bool base = layer(*s).baseRepresentation;
    unmark(*s);
    if (!base && ++found == excess) break;
  }
  return found == excess ? Ok : Failed;
}

// Of the memory management operations only 1 is carried out: every other reference store with
// the FrameNumWrap it names loses its mark (the picture and its base representation alike).
Status LayerPictureStore::adaptiveMarking(const LayerSliceValues& slice, const FrameStore& current) {
  const DpbSliceValues& v = slice.dpb;
  for (uint32_t i = 0; i < v.markingCount && i < DpbSliceValues::MaxMarkingCommands; ++i) {
    const MemoryManagementCommand& c = v.marking[i];
    if (c.operation == 0) break;
    if (c.operation != 1) {
      messages_->writeError(kUnsupportedOperation);
      return Failed;
    }
    const int64_t wrap = frameNumWrapOf(v, c.value1);
    for (FrameStore* s : used_)
      if (s != &current && s->isShortTerm() && s->frameNumWrap == wrap) unmark(*s);
  }
  return Ok;
}

Status LayerPictureStore::markReferences(const LayerSliceValues& slice, const FrameStore& current,
                                         bool secondFieldOfReference) {
  computeFrameNumWraps(used_, slice.dpb.poc.frame_num, maxFrameNum_);
  if (slice.dpb.adaptive_ref_pic_marking_mode_flag) return adaptiveMarking(slice, current);
  if (secondFieldOfReference) return Ok;  // the second field joins its marked first field
  return slidingWindow();
}

void LayerPictureStore::freeUnneeded() {
  const FrameStores held = used_;
  for (FrameStore* s : held) releaseIfUnused(*s);
}

Status LayerPictureStore::finishPicture(const LayerSliceValues& slice, const TexturePlanes* baseRepresentation) {
  if (current_ == nullptr || (currentKind_ != CurrentKind::NewPicture && currentKind_ != CurrentKind::SecondField))
    return Failed;
  const DpbSliceValues& v = slice.dpb;
  LayerFrameStore& cur = *current_;
  const int32_t structure = v.structure();
  const bool secondField = currentKind_ == CurrentKind::SecondField;
  if ((cur.decodedStructures & structure) != 0) return Failed;
  const bool wasReference = cur.isReference();
  cur.decodedStructures |= structure;
  if (structure == FramePicture)
    cur.outputStructure = 0;
  else if (!secondField)
    cur.outputStructure = structure;
  else
    cur.outputStructure = cur.topPoc < cur.bottomPoc ? 3 : 4;
  if (!secondField) used_.push_back(&cur);
  current_ = nullptr;
  currentKind_ = CurrentKind::None;

  if (v.poc.nal_ref_idc != 0) {
    cur.marks |= markOf(structure);
    if (!v.poc.idr) H264_RETURN_ON_ERROR(markReferences(slice, cur, secondField && wasReference));
    prevRefFrameNum_ = cur.frame_num;
  }
  extendBorders(cur.frame);
  cur.raiseVersions();
  if (secondField) {
    output_.requeue(cur);  // its place in output order follows the frame's count now
  } else {
    output_.queue(cur);
    output_.simulateStandardBuffer(used_, cur);
  }
  freeUnneeded();
  if (slice.store_base_rep_flag && baseRepresentation != nullptr)
    return storeBaseRepresentation(cur, slice, *baseRepresentation);
  return Ok;
}

Status LayerPictureStore::finishContinuation(const LayerSliceValues& slice, const TexturePlanes* baseRepresentation) {
  if (current_ == nullptr || currentKind_ != CurrentKind::Continuation) return Failed;
  LayerFrameStore& next = *current_;
  // A field's continuation holds the other field of its frame too (takeOtherField): it takes the
  // place of the whole frame store.
  const int32_t structure = slice.dpb.structure();
  LayerFrameStore* older = structure == FramePicture ? pictureWithPoc(next.frame.poc)
                                                     : fieldWithPoc(structure, next.field(parityOf(structure)).poc);
  if (older == nullptr || (structure == FramePicture && older->decodedStructures != FramePicture)) return Failed;
  current_ = nullptr;
  currentKind_ = CurrentKind::None;

  next.frame_num = older->frame_num;
  next.frameNumWrap = older->frameNumWrap;
  next.marks = older->marks;
  next.nal_ref_idc = older->nal_ref_idc;
  next.decodedStructures = older->decodedStructures;
  next.outputStructure = older->outputStructure;
  next.outputDone = older->outputDone;
  next.standardOutput = older->standardOutput;
  next.topPoc = older->topPoc;
  next.bottomPoc = older->bottomPoc;
  next.outputPoc = older->outputPoc;
  next.frame.pocSet = next.top.pocSet = next.bottom.pocSet = true;
  if (structure != FramePicture) {
    next.top.pocSet = older->top.pocSet;
    next.bottom.pocSet = older->bottom.pocSet;
  }
  next.frame.poc = older->frame.poc;
  next.top.poc = older->top.poc;
  next.bottom.poc = older->bottom.poc;
  *std::find(used_.begin(), used_.end(), older) = &next;
  if (!older->outputDone) {
    output_.forget(*older);
    output_.queue(next);
  }
  if (lastStarted_ == older) lastStarted_ = &next;
  release(*older);
  extendBorders(next.frame);
  next.raiseVersions();
  if (slice.store_base_rep_flag && baseRepresentation != nullptr)
    return storeBaseRepresentation(next, slice, *baseRepresentation);
  return Ok;
}

// The base representation goes into a store of its own right after its picture (the one of the
// picture's first field, or of the quality it enhances, is reused), with a buffer of the
// layer's own; it is a reference and is never output.
Status LayerPictureStore::storeBaseRepresentation(LayerFrameStore& picture, const LayerSliceValues& slice,
                                                  const TexturePlanes& samples) {
  const int32_t structure = slice.dpb.structure();
  const int32_t width = static_cast<int32_t>(16 * widthInMbs_);
  const int32_t height = static_cast<int32_t>(16 * heightInMbs_) / (structure == FramePicture ? 1 : 2);
  if (samples.width != width || samples.height != height || picture.nal_ref_idc == 0) return Failed;
  LayerFrameStore* base = baseRepresentationOf(picture);
  if (base == nullptr) {
    H264_RETURN_ON_ERROR(takeStore(base));
    PictureSlot* buffer = takeBaseBuffer();
    // Making room outputs only pictures that are not references; this one is.
    auto place = std::find(used_.begin(), used_.end(), &picture);
    if (buffer == nullptr || place == used_.end()) {
      if (buffer != nullptr) freeBaseBuffers_.push_back(buffer);
      free_.push_back(base);
      return Failed;
    }
    startStore(*base, picture.frame_num, picture.nal_ref_idc);
    base->baseRepresentation = true;
    base->outputDone = true;
    base->standardOutput = true;
    base->slot = buffer;
    base->bindViews(buffer->samples.data(), buffer->layout);
    ++uidCounter_;
    for (Picture* view : {&base->frame, &base->top, &base->bottom}) view->uid = uidCounter_;
    used_.insert(place + 1, base);
  }
  Picture& view = structure == FramePicture ? base->frame : base->field(parityOf(structure));
  H264_RETURN_ON_ERROR(copyPlanes(samples, view.planes()));
  base->decodedStructures |= structure;
  base->outputStructure = picture.outputStructure;
  base->marks |= markOf(structure);
  base->topPoc = picture.topPoc;
  base->bottomPoc = picture.bottomPoc;
  base->outputPoc = picture.outputPoc;
  const Picture* from[3] = {&picture.frame, &picture.top, &picture.bottom};
  Picture* to[3] = {&base->frame, &base->top, &base->bottom};
  for (int i = 0; i < 3; ++i) {
    to[i]->poc = from[i]->poc;
    to[i]->pocSet = from[i]->pocSet;
  }
  extendBorders(base->frame);
  base->raiseVersions();
  return Ok;
}

Status LayerPictureStore::applyBaseMarking(const LayerSliceValues& slice) {
  if (!initialised_) return Failed;
  const DpbSliceValues& v = slice.dpb;
  computeFrameNumWraps(used_, v.poc.frame_num, maxFrameNum_);
  if (slice.baseMarkingFlag) {
    for (uint32_t i = 0; i < slice.baseMarkingCount && i < DpbSliceValues::MaxMarkingCommands; ++i) {
      const MemoryManagementCommand& c = slice.baseMarking[i];
      if (c.operation == 0) break;
      if (c.operation != 1) {
        messages_->writeError(kUnsupportedOperation);
        return Failed;
      }
      const int64_t wrap = frameNumWrapOf(v, c.value1);
      for (FrameStore* s : used_)
        if (s->isShortTerm() && layer(*s).baseRepresentation && s->frameNumWrap == wrap) {
          unmark(*s);
          break;
        }
    }
  } else {
    // The base representations of earlier pictures whose decoded pictures are still references.
    for (FrameStore* s : used_) {
      if (!layer(*s).baseRepresentation || s->frame_num == v.poc.frame_num) continue;
      const bool twin = std::any_of(used_.begin(), used_.end(), [s](const FrameStore* t) {
        return t->isReference() && !layer(*t).baseRepresentation && t->frame_num == s->frame_num;
      });
      if (twin) unmark(*s);
    }
  }
  freeUnneeded();
  return Ok;
}

// P slices: one store for each frame_num, its base representation for a key picture where
// there is one, else its decoded picture (or what is left of the two). B slices: the base
// representations for a key picture, the decoded pictures otherwise, without the picture a
// continuation enhances (its count is neither below nor above the current one).
FrameStores LayerPictureStore::listCandidates(const LayerSliceValues& slice) const {
  const bool wanted = slice.use_base_prediction_flag;
  const int32_t structure = slice.dpb.structure();
  FrameStores candidates;
  if (slice.dpb.slice_type == 0) {
    for (FrameStore* s : used_) {
      if (!s->isShortTerm()) continue;
      if (enhancedByContinuation(*s, structure)) continue;
      auto same = std::find_if(candidates.begin(), candidates.end(),
                               [s](const FrameStore* c) { return c->frame_num == s->frame_num; });
      if (same == candidates.end())
        candidates.push_back(s);
      else if (layer(**same).baseRepresentation != wanted && layer(*s).baseRepresentation == wanted)
        *same = s;
    }
    if (continuationHoldsReferenceField(structure)) candidates.push_back(current_);
    return candidates;
  }
  const int32_t currentPoc = structure == FramePicture ? current_->frame.poc : current_->field(parityOf(structure)).poc;
  for (FrameStore* s : used_) {
    if (!s->isShortTerm() || layer(*s).baseRepresentation != wanted) continue;
    if (s != current_ && s->frame.poc == currentPoc) continue;
    if (enhancedByContinuation(*s, structure)) continue;
    candidates.push_back(s);
  }
  if (!wanted && continuationHoldsReferenceField(structure)) candidates.push_back(current_);
  return candidates;
}

// A quality enhancement does not predict from the picture of its own POC that it enhances: the
// frame, or of a field enhanced the store of that field (its first field comes back through the
// continuation's own store, which holds it).
bool LayerPictureStore::enhancedByContinuation(const FrameStore& s, int32_t structure) const {
  if (currentKind_ != CurrentKind::Continuation) return false;
  if (structure == FramePicture) return s.frame.poc == current_->frame.poc;
  const int32_t parity = parityOf(structure);
  return (s.decodedStructures & structure) != 0 && s.field(parity).poc == current_->field(parity).poc;
}

// The enhancement of a second field lists its first field, as the second field itself does.
bool LayerPictureStore::continuationHoldsReferenceField(int32_t structure) const {
  return currentKind_ == CurrentKind::Continuation && structure != FramePicture && current_->isShortTerm();
}

Status LayerPictureStore::initSliceLists(const LayerSliceValues& slice, ReferenceLists& lists) {
  lists.size[0] = lists.size[1] = 0;
  lists.fieldSize[0] = lists.fieldSize[1] = 0;
  const DpbSliceValues& v = slice.dpb;
  if (current_ == nullptr) return Failed;
  if (slice.use_base_prediction_flag && v.poc.nal_ref_idc == 0) return Failed;
  const bool bSlice = v.slice_type == 1;
  if (v.slice_type == 0 || bSlice) {
    const FrameStores candidates = listCandidates(slice);
    std::vector<Picture*> initial[2];
    ReferenceListBuilder(candidates, pictures_, maxFrameNum_).initialLists(v, *current_, initial);
    for (int l = 0; l < 2; ++l)
      if (initial[l].size() > static_cast<size_t>(ReferenceLists::Capacity)) return Failed;
    for (int l = 0; l < (bSlice ? 2 : 1); ++l) {
      const uint32_t active = v.numRefIdxActive[l];
      if (active == 0 || active > MaxActiveReferences) return Failed;
      std::vector<Picture*> list(active + 1, nullptr);  // one spare entry for reordering
      for (uint32_t i = 0; i < active && i < initial[l].size(); ++i) list[i] = initial[l][i];
      if (v.ref_pic_list_reordering_flag[l]) H264_RETURN_ON_ERROR(reorderList(slice, l, list));
      int32_t valid = 0;
      while (static_cast<uint32_t>(valid) < active && list[valid] != nullptr) {
        lists.entries[l][valid] = list[valid];
        ++valid;
      }
      for (uint32_t i = valid; i < active; ++i) lists.entries[l][i] = nullptr;
      lists.size[l] = valid;
    }
    if (v.mbaffFrame) ReferenceListBuilder::buildFieldLists(lists);
  }
  current_->lists = lists;
  return Ok;
}

// The store a reordering command names: a reference with that frame_num holding the frame (or
// the field of that parity); of a picture and its base representation the one the slice
// predicts from, else the first one found.
LayerFrameStore* LayerPictureStore::reorderTarget(uint32_t frameNum, int parity, bool baseRepresentation) const {
  LayerFrameStore* first = nullptr;
  LayerFrameStore* wanted = nullptr;
  for (FrameStore* s : used_) {
    if (s->frame_num != frameNum) continue;
    if (parity < 0 ? !s->frameShortTerm() : (s->marks & FrameStore::shortTermMark(parity)) == 0) continue;
    if (first == nullptr) first = &layer(*s);
    if (layer(*s).baseRepresentation == baseRepresentation) wanted = &layer(*s);
  }
  return wanted != nullptr ? wanted : first;
}

// Modification of a list by short-term picture numbers (H.264 8.2.4.3.1); long-term commands
// are refused, as the layer has no long-term pictures.
Status LayerPictureStore::reorderList(const LayerSliceValues& slice, int listIndex, std::vector<Picture*>& list) const {
  const DpbSliceValues& v = slice.dpb;
  const uint32_t n = static_cast<uint32_t>(list.size()) - 1;
  const int32_t structure = v.structure();
  const bool field = structure != FramePicture;
  const int currentParity = parityOf(structure);
  const int64_t maxPicNum = field ? 2 * int64_t{maxFrameNum_} : int64_t{maxFrameNum_};
  int64_t picNumPred = currentPicNum(v);
  uint32_t refIdx = 0;
  const uint32_t count = std::min<uint32_t>(v.reorderingCount[listIndex], DpbSliceValues::MaxReorderingCommands);
  for (uint32_t i = 0; i < count; ++i) {
    const ReorderingCommand& c = v.reordering[listIndex][i];
    if (c.reordering_of_pic_nums_idc == 3) break;
    if (c.reordering_of_pic_nums_idc > 1 || refIdx > n || refIdx >= static_cast<uint32_t>(ReferenceLists::Capacity))
      return Failed;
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
    const int parity = !field ? -1 : (noWrap & 1) != 0 ? currentParity : 1 - currentParity;
    LayerFrameStore* s = nullptr;
    if (noWrap >= 0 && noWrap < maxPicNum)
      s = reorderTarget(static_cast<uint32_t>(field ? noWrap / 2 : noWrap), parity, slice.use_base_prediction_flag);
    if (s == nullptr) {
      messages_->writeError(kMissingPicture);
      return Failed;
    }
    Picture* picture = field ? &s->field(parity) : &s->frame;
    for (uint32_t k = n; k > refIdx; --k) list[k] = list[k - 1];
    list[refIdx++] = picture;
    // A later entry with the same picture number (the same frame_num and structure) goes.
    uint32_t next = refIdx;
    for (uint32_t k = refIdx; k <= n; ++k) {
      const Picture* p = list[k];
      const bool same = p != nullptr && p->frameStore->frame_num == s->frame_num && p->structure == picture->structure;
      if (!same) list[next++] = list[k];
    }
    for (uint32_t k = next; k <= n; ++k) list[k] = nullptr;
  }
  return Ok;
}

void LayerPictureStore::releaseIfUnused(FrameStore& store) {
  if (&store != current_ && !store.isReference() && store.outputDone) release(layer(store));
}

void LayerPictureStore::release(LayerFrameStore& store) {
  auto it = std::find(used_.begin(), used_.end(), &store);
  if (it != used_.end()) used_.erase(it);
  output_.forget(store);
  if (store.slot != nullptr) {
    if (store.baseRepresentation)
      freeBaseBuffers_.push_back(store.slot);
    else
      dropSlot(*store.slot);
    store.slot = nullptr;
  }
  store.marks = 0;
  store.baseRepresentation = false;
  store.nonExisting = false;
  store.header.reset();
  if (lastStarted_ == &store) lastStarted_ = nullptr;
  free_.push_back(&store);
}

void LayerPictureStore::releaseAll() {
  const FrameStores held = used_;
  for (FrameStore* s : held) release(layer(*s));
  if (current_ != nullptr && std::find(free_.begin(), free_.end(), current_) == free_.end()) release(*current_);
  current_ = nullptr;
  currentKind_ = CurrentKind::None;
}

void LayerPictureStore::dropSlot(PictureSlot& slot) {
  if (--slot.referenceCount > 0) return;
  slot.referenceCount = 0;
  slot.state = -1;
  released_.push_back(&slot);
}

PictureSlot* LayerPictureStore::takeBaseBuffer() {
  if (!freeBaseBuffers_.empty()) {
    PictureSlot* buffer = freeBaseBuffers_.back();
    freeBaseBuffers_.pop_back();
    return buffer;
  }
  auto* buffer = new (std::nothrow) PictureSlot();
  if (buffer == nullptr) return nullptr;
  baseBuffers_.emplace_back(buffer);
  const SlotLayout layout{widthInMbs_, heightInMbs_};
  try {
    buffer->samples.resize(layout.frameBufferSize());
  } catch (const std::bad_alloc&) {
    baseBuffers_.pop_back();
    return nullptr;
  }
  buffer->layout = layout;
  buffer->referenceCount = 1;
  buffer->state = 0;
  return buffer;
}

Status LayerPictureStore::flushForNewSequence(bool noOutputOfPriorPics) {
  output_.outputAllPrior(nullptr, noOutputOfPriorPics);
  releaseAll();
  prevRefFrameNum_ = -1;
  return Ok;
}

Status LayerPictureStore::flush() {
  if (!initialised_) return Ok;
  output_.outputAllPrior(nullptr, false);
  releaseAll();
  return Ok;
}

void LayerPictureStore::takeLists(SlotList& output, SlotList& release) {
  output_.takeOutput(output);
  release.insert(release.end(), released_.begin(), released_.end());
  released_.clear();
}

}  // namespace h264
