/*
 * Decides when frame stores are shown and in which order. queue_ stays sorted by outputPoc; bump,
 * outputUpTo and outputAllPrior take stores from it, output appends their slots to output_, and
 * takeOutput hands these on. After a store has left the queue this way, owner_ may release it.
 * Alongside, the standardOutput flags record what a buffer of standardSize_ would have shown,
 * which outputAllPrior consults when it discards.
 */
#include "decoder/picture_output.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace h264 {

void PictureOutput::init(uint32_t size, uint32_t standardSize) {
  size_ = size;
  standardSize_ = standardSize;
}

void PictureOutput::queue(FrameStore& store) {
  // The place is in front of the first larger count: a store with POC 4 joining 2, 4, 8 goes
  // between 4 and 8.
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const FrameStore* s) { return s->outputPoc > store.outputPoc; });
  queue_.insert(it, &store);
}

// A field without its pair is written as a frame whose other rows are mid-grey.
void PictureOutput::fillMissingField(FrameStore& store) {
  if (!store.singleField()) return;
  const Picture& missing = store.field(store.decodedStructures == TopField ? 1 : 0);
  for (int32_t y = 0; y < missing.height; ++y)
    std::memset(missing.luma + static_cast<ptrdiff_t>(y) * missing.lumaStride, 128, static_cast<size_t>(missing.width));
  // The chroma planes have half the width and half the rows of luma (4:2:0).
  for (int32_t y = 0; y < missing.height / 2; ++y) {
    std::memset(missing.cb + static_cast<ptrdiff_t>(y) * missing.chromaStride, 128, static_cast<size_t>(missing.width / 2));
    std::memset(missing.cr + static_cast<ptrdiff_t>(y) * missing.chromaStride, 128, static_cast<size_t>(missing.width / 2));
  }
}

void PictureOutput::output(FrameStore& store) {
  // A store without a slot, or a nonExisting one, shows nothing, but it is still marked as output
  // and leaves the queue, so that it does not wait there forever.
  if (store.slot != nullptr && !store.nonExisting) {
    fillMissingField(store);
    store.slot->poc = store.outputPoc;
    store.slot->format.bottomFieldFirst = store.bottomPoc < store.topPoc;
    output_.push_back(store.slot);
  }
  store.outputDone = true;
  store.standardOutput = true;
  forget(store);
}

Status PictureOutput::bump(const FrameStores& held) {
  if (held.size() <= size_) return Ok;
  // The limit comes from stores that are no longer references, because only their output can free
  // a place. Queued references with a smaller POC go out along with them, which keeps the output
  // in order. Failed means that no store other than the newest could make room.
  const FrameStore* newest = held.back();
  const FrameStore* smallest = nullptr;
  for (const FrameStore* s : held)
    if (s != newest && !s->isReference() && !s->outputDone && (smallest == nullptr || s->outputPoc < smallest->outputPoc))
      smallest = s;
  if (smallest == nullptr) return Failed;
  outputUpTo(smallest->outputPoc);
  return Ok;
}

void PictureOutput::outputUpTo(int32_t limit) {
  while (!queue_.empty() && queue_.front()->outputPoc <= limit) {
    FrameStore* s = queue_.front();
    output(*s);
    owner_.releaseIfUnused(*s);
  }
}

void PictureOutput::outputAllPrior(const FrameStore* current, bool discard) {
  // output and forget erase from queue_, so the loop below runs over a copy.
  FrameStores queued;
  for (FrameStore* s : queue_)
    if (s != current) queued.push_back(s);
  for (FrameStore* s : queued) {
    if (discard && !s->standardOutput) {
      s->outputDone = true;
      forget(*s);
    } else {
      output(*s);
    }
    owner_.releaseIfUnused(*s);
  }
}

// The standard's buffer (C.4.5) outputs the smallest waiting picture while it is full; the
// stored picture itself when it is not a reference and comes first.
void PictureOutput::simulateStandardBuffer(const FrameStores& held, FrameStore& stored) {
  auto occupied = [&] {
    uint32_t n = 0;
    for (const FrameStore* s : held)
      if (s != &stored && (s->isReference() || !s->standardOutput)) ++n;
    return n;
  };
  auto smallestWaiting = [&]() -> FrameStore* {
    FrameStore* best = nullptr;
    for (FrameStore* s : queue_)
      if (s != &stored && !s->standardOutput && (best == nullptr || s->outputPoc < best->outputPoc)) best = s;
    return best;
  };
  // Each pass that does not return marks one more waiting store, so the loop ends. Marking a
  // reference frees no place, since it still counts as occupied, and the search goes on to the
  // next POC.
  while (occupied() >= standardSize_) {
    FrameStore* waiting = smallestWaiting();
    if (!stored.isReference() && (waiting == nullptr || stored.outputPoc < waiting->outputPoc)) {
      stored.standardOutput = true;
      return;
    }
    if (waiting == nullptr) return;
    waiting->standardOutput = true;
  }
}

void PictureOutput::requeue(FrameStore& store) {
  if (store.outputDone) return;
  forget(store);
  queue(store);
}

void PictureOutput::forget(FrameStore& store) {
  auto it = std::find(queue_.begin(), queue_.end(), &store);
  if (it != queue_.end()) queue_.erase(it);
}

void PictureOutput::takeOutput(SlotList& list) {
  list.insert(list.end(), output_.begin(), output_.end());
  output_.clear();
}

}  // namespace h264
