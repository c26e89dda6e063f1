#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bitstream/status.h"
#include "decoder/h264_decoder_api.h"

namespace h264 {

// Writes one line per frame written to the YUV file, in the manner of ffmpeg's framemd5: a few
// header lines behind "#", then "frame, width, height, hash" with the MD5 of the frame's planes
// as the YUV file holds them.
class Md5Writer {
 public:
  // "-" writes to the standard output. Prints "failed to open MD5 output file NAME" on stderr
  // when the file cannot be created.
  static Status create(std::unique_ptr<Md5Writer>& writer, const std::string& fileName);
  ~Md5Writer();

  Status writeFrame(const DecodedFrame& frame);
  // The line of the last frame once more, under the next frame number.
  Status repeatLastFrame();
  // Flushes and closes (the standard output is only flushed).
  Status close();
  // The system's error number of the last failed write.
  int lastError() const { return lastError_; }
  const std::string& fileName() const { return fileName_; }

 private:
  Status writeLine();

  std::FILE* file_ = nullptr;
  bool ownsFile_ = false;
  std::string fileName_;
  uint32_t frameNumber_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::string hash_;
  int lastError_ = 0;
};

}  // namespace h264
