#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/byte_stream.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"
#include "decode_settings.h"
#include "decoder/picture_slot.h"
#include "decoder/scalable_decoder.h"
#include "stream_entry.h"
#include "yuv_writer.h"

namespace h264 {

// How often the previous frame is written again before a frame of POC poc, when the last frame
// written had lastPoc: while |lastPoc + k step| < |poc| for k = 1, 2, ... Jumps beyond the range
// of POC differences a conforming stream can have are not filled.
uint32_t framesToRepeat(int64_t lastPoc, int64_t poc, int64_t step);

// The decoding object of the program: the two decoders (the main one and the one that looks at
// the unit after each AVC slice), the pool of picture buffers and the decode loop that scans
// each access unit ahead, then rewinds and decodes it unit by unit.
class DecoderApp {
 public:
  static Status create(std::unique_ptr<DecoderApp>& app);
  // Destroys the two decoders and frees the app with its picture buffers. A failing step is
  // returned and the app kept.
  static Status destroy(std::unique_ptr<DecoderApp>& app);
  Status init(ByteStreamReader* reader, DecodeSettings* settings);
  // Finds where decoding begins, before the output file is made: a stream without a picture to
  // begin at is refused here with the one failure line.
  Status beginStream();
  // Decodes the stream from there into the YUV file.
  Status decodeLoop(YuvWriter* writer);

 private:
  static constexpr uint32_t MaxPackets = 10;

  struct Unit {
    uint32_t nal_unit_type = 0;
    bool ready = false;
    PacketBuffer* packet = nullptr;  // the joined unit (joined_)
  };

  // A decoder is freed through the front end's own destroy.
  struct DecoderDeleter {
    void operator()(ScalableDecoder* decoder) const;
  };
  using DecoderPointer = std::unique_ptr<ScalableDecoder, DecoderDeleter>;

  // Reads the next packet for the loop, passing over the units before the stream's entry (counted
  // among the units when count is set); gives the position the packet was read at.
  Status readPacket(std::unique_ptr<PacketBuffer>& packet, bool& atEnd, bool count, int64_t* position = nullptr);
  Status scanAccessUnit();
  Status readUnit(Unit& unit);
  Status joinPackets(const std::unique_ptr<PacketBuffer>* packets, const uint32_t* keepStart, const uint32_t* keepEnd,
                     uint32_t count, uint32_t joinedLength, Unit& unit, const NalUnitInfo& info);
  Status lookAhead();
  Status decodeAndWrite(Unit& unit);
  Status takeBuffer(PictureSlot*& slot);
  Status returnBuffers(SlotList& list);
  Status writeOutput();
  Status writePicture(const PictureSlot& slot);
  void reportFailure(Status status, const std::string& cause);
  // A failed write of the YUV file is a failure of its own, not one of the decoding.
  Status writeResult(Status status);
  Status failAndWriteDecodedPictures(Status status);
  void releasePacket(std::unique_ptr<PacketBuffer>& packet);

  DecoderPointer main_;
  DecoderPointer lookAhead_;
  ByteStreamReader* reader_ = nullptr;
  YuvWriter* writer_ = nullptr;
  DecodeSettings* settings_ = nullptr;

  std::vector<std::unique_ptr<PictureSlot>> slots_;  // every buffer made
  std::vector<PictureSlot*> active_;                 // lent to the library, in lending order
  std::vector<PictureSlot*> free_;
  SlotList output_;
  SlotList spare_;
  SlotList release_;

  PacketBuffer joined_;  // reused storage of the unit being decoded
  uint64_t frameBufferSize_ = 0;
  uint32_t widthInMbs_ = 0;
  uint32_t heightInMbs_ = 0;
  int64_t lastPoc_ = 2147483647;
  // The buffer of the last frame written stays out of reuse while a repetition may read it.
  PictureSlot* lastWritten_ = nullptr;
  bool lastWrittenReturned_ = false;
  uint32_t framesWritten_ = 0;
  bool endOfStream_ = false;
  uint32_t unitPosition_ = 0;  // byte offset of the unit being handled
  uint32_t unitIndex_ = 0;     // its index among the units read
  uint32_t unitType_ = 0;
  bool unitLayerKnown_ = false;  // the unit carries the scalable extension
  uint32_t unitDependencyId_ = 0;
  uint32_t unitQualityLevel_ = 0;
  StreamEntry entry_;
  std::string readFailure_;  // why the last packet could not be read, when known
  bool writeFailed_ = false;
  // The frame size last announced on stderr.
  uint32_t announcedWidth_ = 0;
  uint32_t announcedHeight_ = 0;
};

}  // namespace h264
