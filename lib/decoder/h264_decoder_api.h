#pragma once
// The decoding interface of the library: bytes of an H.264 stream in, decoded frames out.
//
//   std::unique_ptr<h264::Decoder> decoder;
//   h264::Decoder::open(decoder, {});
//   while (more input) {
//     decoder->sendData(bytes, count);            // or sendNalUnit(unit, size), one NAL unit
//     h264::DecodedFrame frame;
//     while (decoder->receiveFrame(frame) == h264::Ok && frame) use(frame);
//   }
//   decoder->flush();                             // the end of the stream
//   while (decoder->receiveFrame(frame) == h264::Ok && frame) use(frame);
//
// Frames come in output order, those of the target layer only (for a scalable stream the layer
// decoded up to; for a plain H.264 stream its only layer). Every call returns a Status; when
// decoding fails, the call at which it happens returns the failure (failure() says where and
// why), later calls of receiveFrame give the pictures decoded completely before it, and every
// other call returns the failure again.
//
// The slice lines and the other texts of the decoding go to a message sink (the console sink,
// stdout and stderr, unless the settings name another). One thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bitstream/message_sink.h"
#include "bitstream/status.h"

namespace h264 {

class DecodeSession;

// One decoded frame. The samples stay valid as long as this frame or a copy of it lives, also
// while decoding goes on; the decoder reuses the buffer only after that.
struct DecodedFrame {
  // The visible picture, frame cropping applied: width x height luma samples, each chroma plane
  // (4:2:0, 8 bit) width / 2 x height / 2. planes[0..2]: Y, Cb, Cr; strides in bytes.
  const uint8_t* planes[3] = {};
  int32_t strides[3] = {};
  uint32_t width = 0;
  uint32_t height = 0;
  // The decoded frame, whole macroblocks, and where the visible picture lies in it.
  uint32_t codedWidth = 0;
  uint32_t codedHeight = 0;
  uint32_t cropLeft = 0;
  uint32_t cropTop = 0;
  int32_t poc = 0;     // picture order count
  uint32_t layer = 0;  // dependency_id of the layer (0 for a plain H.264 stream)
  // How it is shown. interlaced: coded where frames hold two fields; bottomFieldFirst: its
  // bottom field is the earlier one.
  bool interlaced = false;
  bool bottomFieldFirst = false;
  uint32_t sarWidth = 0;  // sample aspect ratio from the VUI; 0:0 when unspecified
  uint32_t sarHeight = 0;
  // Frames per second from the VUI timing, else from the scalability information of the layer;
  // 0/0 when the stream says neither.
  uint64_t frameRateNumerator = 0;
  uint64_t frameRateDenominator = 0;
  // chroma_sample_loc_type (H.264 Figure E-1) of the top field, -1 when unknown.
  int32_t chromaSampleLocType = 0;

  // Keeps the samples; empty for a frame that holds none.
  std::shared_ptr<const void> hold;

  explicit operator bool() const { return planes[0] != nullptr; }
};

struct DecoderSettings {
  // The streams encoders write today: VUI (HRD included) and frame cropping in sequence
  // parameter sets, IDR pictures marked long-term. Without it these are refused with a cause
  // that names the mode.
  bool standardStreams = false;
  // For a stream cut out of a longer one: the slices and prefix units that begin before this
  // byte offset are passed over (they belong to pictures before the first picture decodable on
  // its own); -1: none.
  int64_t passOverBefore = -1;
  // The index the first unit sent counts as (1 when the caller dropped a cut unit in front).
  uint32_t firstUnitIndex = 0;
  // Concealment of lost pictures: 0 off; 1 a lost picture of an enhancement layer is predicted
  // from its base layer (lost AVC pictures as with 3), 2 a lost picture is a copy of the first
  // picture of its reference list 0, 3 a lost picture is made of skipped macroblocks (temporal
  // direct prediction in B pictures). The stream must follow dyadic groups of pictures in one or
  // two dependency layers (the scalability information gives their sizes), one slice per
  // picture; one that does not fails with a cause that says so. With concealment the units of
  // the scalable extension of dependency layer 0 are not decoded. Above 3: open fails.
  uint32_t concealmentMode = 0;
  // Where the texts of the decoding go (one line per slice, warnings); null: the console sink.
  // The sink must outlive the decoder.
  MessageSink* messages = nullptr;
};

// Where and why decoding failed.
struct DecodeFailure {
  Status status = Ok;
  uint32_t unitIndex = 0;    // the NAL unit being handled, counted from firstUnitIndex
  int64_t byteOffset = 0;    // where it begins in the stream (its start code)
  uint32_t nalUnitType = 0;  // the type of the unit last read
  // The layer of that unit, for units of the scalable extension (nal_unit_type 14, 20, 21).
  bool layerKnown = false;
  uint32_t dependencyId = 0;
  uint32_t qualityLevel = 0;
  std::string cause;  // what was refused and why, when known
};

class Decoder {
 public:
  // Failed when memory runs out.
  static Status open(std::unique_ptr<Decoder>& decoder, const DecoderSettings& settings);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Bytes of an Annex B byte stream, in pieces of any size: NAL units begin behind each start
  // code 0x00 0x00 0x01 (a unit's byte offset is that of its 0x00 0x00 0x01, counted from the
  // first byte sent); bytes before the first start code are passed over. A unit is decoded once
  // the units that close its access unit have arrived (or at flush), and decoding stops while a
  // frame waits to be received.
  Status sendData(const uint8_t* bytes, size_t size);
  // One whole NAL unit without start code. byteOffset is where it begins in the stream (for
  // failure reports); -1 counts on from the units sent, each behind a four-byte start code.
  Status sendNalUnit(const uint8_t* unit, size_t size, int64_t byteOffset = -1);
  // The end of the stream: what is left is decoded and every picture output. endOffset is the
  // length of the stream (-1: counted as by sendNalUnit). An end-of-stream NAL unit (type 11)
  // ends the stream as well; what is sent after it is ignored.
  Status flush(int64_t endOffset = -1);
  // The caller's input failed at byteOffset (its stream cannot be read on): decoding ends with
  // this failure at the unit that waits for more input, once the units before it are decoded.
  Status failInput(Status status, std::string cause, int64_t byteOffset = -1);

  // The next frame in output order, or an empty frame when none is due: more input is needed,
  // or (finished()) everything was received.
  Status receiveFrame(DecodedFrame& frame);
  // The stream ended (flush, an end-of-stream unit or a failure) and every frame was received.
  bool finished() const;
  const DecodeFailure& failure() const;

 private:
  explicit Decoder(std::unique_ptr<DecodeSession> session);
  std::unique_ptr<DecodeSession> session_;
};

}  // namespace h264
