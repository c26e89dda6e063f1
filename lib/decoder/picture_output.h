#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "decoder/frame_store.h"
#include "decoder/picture_slot.h"

namespace h264 {

// Output of a picture buffer in picture order count order (H.264 C.4): the queue of stores not
// yet output, bumping when the buffer holds more than its size, and the behaviour of a buffer
// of the standard's size, which no_output_of_prior_pics_flag refers to. The buffers to show
// collect in a list for the application. A store that was output goes to the owner, which
// frees it when nothing else needs it.
class PictureOutput {
 public:
  explicit PictureOutput(FrameStoreOwner& owner) : owner_(owner) {}

  // size: the frame stores the buffer may hold; standardSize: those of the standard's buffer.
  void init(uint32_t size, uint32_t standardSize);
  uint32_t size() const { return size_; }
  uint32_t standardSize() const { return standardSize_; }

  // Queues a store by its output POC, after those with the same count.
  void queue(FrameStore& store);
  // A second field completed the frame of a queued store: its place follows the frame's count.
  void requeue(FrameStore& store);
  // Takes a store out of the queue (it is released).
  void forget(FrameStore& store);

  // When the held stores exceed the size: outputs everything queued up to the smallest POC of
  // the stores that only wait for output (the newest held store excepted).
  Status bump(const FrameStores& held);
  // Outputs, in POC order, every queued store whose output POC is at most limit.
  void outputUpTo(int32_t limit);
  // Outputs (or, with discard, drops) every queued store other than current, in POC order.
  // Dropping spares what a buffer of the standard's size would already have output.
  void outputAllPrior(const FrameStore* current, bool discard);
  // Follows a buffer of the standard's size after stored was added to held: which pictures it
  // would have output by now.
  void simulateStandardBuffer(const FrameStores& held, FrameStore& stored);

  // Moves the buffers output since the last call into list.
  void takeOutput(SlotList& list);

 private:
  void output(FrameStore& store);
  static void fillMissingField(FrameStore& store);

  FrameStoreOwner& owner_;
  uint32_t size_ = 0;
  uint32_t standardSize_ = 0;
  FrameStores queue_;  // not yet output, by output POC ascending
  SlotList output_;
};

}  // namespace h264
