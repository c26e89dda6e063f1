#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"
#include "decoder/h264_decoder_api.h"
#include "decoder/nal_unit_queue.h"
#include "decoder/picture_slot.h"
#include "decoder/scalable_decoder.h"

namespace h264 {

// The decode loop behind Decoder: the units sent wait in a queue; each step scans the access
// unit of the next unit ahead, rewinds, joins the unit's packets, prepares and decodes it (with
// the look-ahead decoder reading the unit after an AVC slice) and collects the pictures put out
// in the buffers it lends the front end. A step runs only when the units it reads are there;
// steps stop while frames wait to be received.
class DecodeSession {
 public:
  static Status create(std::unique_ptr<DecodeSession>& session, const DecoderSettings& settings);
  ~DecodeSession();

  Status sendNalUnit(const uint8_t* unit, size_t size, int64_t byteOffset);
  Status sendData(const uint8_t* bytes, size_t size);
  Status flush(int64_t endOffset);
  Status failInput(Status status, std::string cause, int64_t byteOffset);
  Status receiveFrame(DecodedFrame& frame);
  bool finished() const { return (streamDone_ || failed_) && pending_.empty(); }
  const DecodeFailure& failure() const { return failure_; }

 private:
  static constexpr uint32_t MaxPackets = 10;

  struct Unit {
    uint32_t nal_unit_type = 0;
    bool ready = false;
    PacketBuffer* packet = nullptr;  // the joined unit (joined_)
  };
  struct Buffer {
    std::shared_ptr<PictureSlot> slot;
    bool lent = false;
  };
  struct DecoderDeleter {
    void operator()(ScalableDecoder* decoder) const;
  };
  using DecoderPointer = std::unique_ptr<ScalableDecoder, DecoderDeleter>;

  DecodeSession() = default;
  Status queueUnit(const uint8_t* unit, size_t size, int64_t position);
  // Decode steps while the input allows and no frame waits; a failure is recorded, and the
  // pictures decoded before it wait to be received.
  Status run();
  Status step(bool& waiting);
  Status fail(Status status);

  // Reads the next unit at the cursor, passing over the units before the entry (counted among
  // the units when count is set); waiting when the queue is exhausted before the input ended.
  Status readPacket(std::unique_ptr<PacketBuffer>& packet, bool& atEnd, bool count, bool& waiting,
                    int64_t* position = nullptr);
  bool passedOver(int64_t position, uint32_t nalUnitType) const;
  Status continueScan(bool& waiting);
  Status readUnit(Unit& unit);
  Status joinPackets(const std::unique_ptr<PacketBuffer>* packets, const uint32_t* keepStart, const uint32_t* keepEnd,
                     uint32_t count, uint32_t joinedLength, Unit& unit, const NalUnitInfo& info);
  Status lookAhead();
  // With concealment: the lost pictures before the unit at the cursor, each decoded from a
  // marker; the unit itself may be left out (skipped then set).
  Status concealBeforeUnit(bool& skipped);
  Status decodeMarker(PacketBuffer& marker);
  // With concealment the units of the scalable extension of dependency layer 0 are left out;
  // a unit with forbidden_zero_bit set or one that looks like a lost-slice marker is refused.
  enum class Filter { Pass, Drop, Refuse };
  Filter filter(const PacketBase& packet) const;
  Status decodeUnit(Unit& unit);
  Status takeBuffer(PictureSlot*& slot);
  Status returnBuffers(SlotList& list);
  Status collectOutput();
  void noteScalabilityInformation(const PacketBase& unit);

  DecoderSettings settings_;
  MessageSink* messages_ = &consoleSink();
  DecoderPointer main_;
  DecoderPointer lookAhead_;
  NalUnitQueue queue_;
  ByteStreamSplitter splitter_;

  std::vector<Buffer> buffers_;
  SlotList output_;
  SlotList spare_;
  SlotList release_;
  std::deque<DecodedFrame> pending_;

  PacketBuffer joined_;
  uint64_t frameBufferSize_ = 0;
  bool endOfStream_ = false;  // the unit read last ended the stream
  bool streamDone_ = false;   // the step of that unit ran
  bool inputEnded_ = false;   // flush, or an end-of-stream unit was sent
  Status inputFailure_ = Ok;  // failInput
  std::string inputCause_;
  bool failed_ = false;
  DecodeFailure failure_;

  // The access-unit scan of the next step, which may wait for units part way.
  bool scanActive_ = false;
  bool scanEnded_ = false;
  size_t scanStart_ = 0;
  size_t scanReach_ = 0;  // the last unit the scan read
  bool scanned_ = false;  // the scan is done, the step waits for the unit behind its reach

  uint32_t unitIndex_ = 0;
  int64_t unitPosition_ = 0;
  uint32_t unitType_ = 0;
  bool unitLayerKnown_ = false;  // the unit carries the scalable extension
  uint32_t unitDependencyId_ = 0;
  uint32_t unitQualityLevel_ = 0;
  std::string readFailure_;

  // avg_frm_rate of the scalability information, per dependency_id (0: none).
  uint32_t layerFrameRates_[8] = {};
};

}  // namespace h264
