#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/h264_decoder_api.h"

namespace h264 {

// MD5 (RFC 1321), fed in pieces.
class Md5 {
 public:
  Md5();
  void update(const uint8_t* bytes, size_t count);
  // The digest as 32 lowercase hexadecimal digits; the object is spent afterwards.
  std::string finishHex();

 private:
  void transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes fed
  uint8_t buffer_[64] = {};
};

// The MD5 of a frame's visible planes as a file holds them: the luma rows, then the Cb rows,
// then the Cr rows, without padding (the checksum ffmpeg's framemd5 gives a yuv420p frame).
std::string frameMd5(const DecodedFrame& frame);

}  // namespace h264
