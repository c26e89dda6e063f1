/*
 * Ties a frame, its two fields and their optional base representation to the sample memory of
 * picture slots, and recycles the stores that hold them. The views of a store share its macroblock
 * data and point at one another, so a bound store must stay at its address. The pool reuses stores
 * itself, but slots are counted: one whose last reference goes is queued until the caller collects
 * it.
 */
#include "decoder/frame_store.h"

#include <algorithm>
#include <new>

namespace h264 {

namespace {

void bindPictureViews(Picture& frame, Picture& top, Picture& bottom, uint8_t* samples, const SlotLayout& layout) {
  frame.structure = FramePicture;
  frame.luma = samples + layout.lumaOffset();
  frame.cb = samples + layout.cbOffset();
  frame.cr = samples + layout.crOffset();
  frame.lumaStride = layout.lumaStride();
  frame.chromaStride = layout.chromaStride();
  frame.width = static_cast<int32_t>(16 * layout.widthInMbs);
  frame.height = static_cast<int32_t>(16 * layout.heightInMbs);
  frame.topField = &top;
  frame.bottomField = &bottom;
  frame.frame = nullptr;
  for (int parity = 0; parity < 2; ++parity) {
    Picture& view = parity == 0 ? top : bottom;
    view.structure = parity == 0 ? TopField : BottomField;
    // The fields own no samples: each starts on its first line in the frame and steps two lines at
    // a time, so a write through a field shows in the frame. A frame of 288 rows gives two views
    // of 144.
    view.luma = frame.luma + parity * frame.lumaStride;
    view.cb = frame.cb + parity * frame.chromaStride;
    view.cr = frame.cr + parity * frame.chromaStride;
    view.lumaStride = 2 * frame.lumaStride;
    view.chromaStride = 2 * frame.chromaStride;
    view.width = frame.width;
    view.height = frame.height / 2;
    view.topField = view.bottomField = nullptr;
    view.frame = &frame;
  }
}

}  // namespace

void FrameStore::bindViews(uint8_t* samples, const SlotLayout& layout) {
  bindPictureViews(frame, top, bottom, samples, layout);
  for (Picture* view : {&frame, &top, &bottom}) {
    view->frameStore = this;
    view->mbData = &mbData;
    view->pocSet = false;
  }
}

// Picture order counts, long-term flags and versions are copied as they stand now, so the decoded
// views must have theirs first. Later calls of raiseVersions refresh the versions and flags, but
// setPictureCounts does not reach these views.
void FrameStore::bindBaseViews(PictureSlot& slot, uint64_t uid) {
  bindPictureViews(baseFrame, baseTop, baseBottom, slot.samples.data(), slot.layout);
  const Picture* decoded[3] = {&frame, &top, &bottom};
  Picture* base[3] = {&baseFrame, &baseTop, &baseBottom};
  for (int i = 0; i < 3; ++i) {
    base[i]->frameStore = this;
    base[i]->mbData = &mbData;
    base[i]->poc = decoded[i]->poc;
    base[i]->pocSet = decoded[i]->pocSet;
    base[i]->isLongTerm = decoded[i]->isLongTerm;
    base[i]->version = decoded[i]->version;
    base[i]->uid = uid;
  }
}

void FrameStore::raiseVersions() {
  // The three views end on one common version above each old one: 3, 3 and 4 all become 5.
  const uint32_t version = std::max({frame.version, top.version, bottom.version}) + 1;
  for (Picture* view : {&frame, &top, &bottom}) view->version = version;
  frame.isLongTerm = isLongTerm() || longTermCurrent;
  for (int parity = 0; parity < 2; ++parity) field(parity).isLongTerm = (marks & longTermMark(parity)) != 0;
  if (baseSlot == nullptr) return;
  for (Picture* view : {&baseFrame, &baseTop, &baseBottom}) view->version = version;
  baseFrame.isLongTerm = frame.isLongTerm;
  baseTop.isLongTerm = top.isLongTerm;
  baseBottom.isLongTerm = bottom.isLongTerm;
}

void FrameStore::setPictureCounts(int32_t structure, int32_t topCount, int32_t bottomCount) {
  if (structure != FramePicture) {
    const bool isBottom = structure == BottomField;
    // This must run before the current field is added to decodedStructures. For a first field the
    // other count may be left from an earlier picture, so the frame takes the field's own: bottom
    // 9 gives 9, and top 8 after it gives 8.
    const bool otherIn = decodedStructures != 0;
    if (isBottom) {
      bottomPoc = bottom.poc = bottomCount;
      bottom.pocSet = true;
    } else {
      topPoc = top.poc = topCount;
      top.pocSet = true;
    }
    frame.poc = otherIn ? std::min(topPoc, bottomPoc) : (isBottom ? bottomCount : topCount);
    frame.pocSet = true;
    outputPoc = frame.poc;
    return;
  }
  topPoc = topCount;
  bottomPoc = bottomCount;
  outputPoc = std::min(topCount, bottomCount);
  frame.poc = outputPoc;
  top.poc = topCount;
  bottom.poc = bottomCount;
  for (Picture* view : {&frame, &top, &bottom}) view->pocSet = true;
}

// The store is not entered in held_ here, and a reused one keeps its old values except those that
// release resets. Null means that memory ran out.
FrameStore* FrameStorePool::take() {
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

bool FrameStorePool::holds(const FrameStore* store) const {
  return std::find(held_.begin(), held_.end(), store) != held_.end();
}

// Call this once per take, since the store joins the free list whether or not it was in held_. The
// decoded and the base slot each give up one reference.
void FrameStorePool::release(FrameStore& store) {
  auto it = std::find(held_.begin(), held_.end(), &store);
  if (it != held_.end()) held_.erase(it);
  if (store.slot != nullptr) {
    dropSlot(*store.slot);
    store.slot = nullptr;
  }
  if (store.baseSlot != nullptr) {
    dropSlot(*store.baseSlot);
    store.baseSlot = nullptr;
  }
  store.baseDropped = false;
  store.marks = 0;
  free_.push_back(&store);
}

void FrameStorePool::dropSlot(PictureSlot& slot) {
  if (--slot.referenceCount > 0) return;
  slot.referenceCount = 0;
  slot.state = -1;
  released_.push_back(&slot);
}

// Appends to the list and empties the queue, so a released slot is handed over once.
void FrameStorePool::takeReleased(SlotList& list) {
  list.insert(list.end(), released_.begin(), released_.end());
  released_.clear();
}

}  // namespace h264
