#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "bitstream/byte_stream.h"
#include "bitstream/status.h"
#include "decode_settings.h"
#include "decoder/h264_decoder_api.h"
#include "md5_writer.h"
#include "stream_entry.h"
#include "yuv_writer.h"

namespace h264 {

// How often the previous frame is written again before a frame of POC poc, when the last frame
// written had lastPoc: while |lastPoc + k step| < |poc| for k = 1, 2, ... Jumps beyond the range
// of POC differences a conforming stream can have are not filled.
uint32_t framesToRepeat(int64_t lastPoc, int64_t poc, int64_t step);

// The decoding object of the program: it finds where the stream can be decoded from, hands the
// library's decoder the NAL units of the byte-stream file one after another and writes the
// frames it gives back, repeating the previous frame where the POC jumps by more than the step.
class DecoderApp {
 public:
  static Status create(std::unique_ptr<DecoderApp>& app);
  // Frees the app with its decoder (and the frames it still holds).
  static Status destroy(std::unique_ptr<DecoderApp>& app);
  Status init(ByteStreamReader* reader, DecodeSettings* settings);
  // Finds where decoding begins, before the output file is made: a stream without a picture to
  // begin at is refused here with the one failure line.
  Status beginStream();
  // Decodes the stream from there into the YUV file (and the checksum file, when there is one).
  Status decodeLoop(YuvWriter* writer, Md5Writer* md5 = nullptr);

 private:
  Status openDecoder(const DecoderSettings& settings);
  // Receives and writes the frames the decoder has; a failure of the call before (status) or of
  // the decoding is reported with its line, and the frames decoded before it are written.
  Status writeFrames(Status status);
  Status writeFrame(const DecodedFrame& frame);
  Status writePicture(const DecodedFrame& frame);
  void announceFrameSize(const DecodedFrame& frame);
  void reportFailure(const DecodeFailure& failure);
  // A failed write of an output file is a failure of its own, not one of the decoding.
  Status writeResult(Status status, bool checksums = false);
  Status reportWriteFailure(Status status);

  std::unique_ptr<Decoder> decoder_;
  ByteStreamReader* reader_ = nullptr;
  YuvWriter* writer_ = nullptr;
  Md5Writer* md5_ = nullptr;
  DecodeSettings* settings_ = nullptr;
  StreamEntry entry_;

  int64_t lastPoc_ = 2147483647;
  // The last frame written, kept while a repetition may write it again.
  DecodedFrame lastWritten_;
  uint32_t framesWritten_ = 0;
  bool writeFailed_ = false;
  bool checksumWriteFailed_ = false;
  // The frame size last announced on stderr.
  uint32_t announcedWidth_ = 0;
  uint32_t announcedHeight_ = 0;
};

}  // namespace h264
