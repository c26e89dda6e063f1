#pragma once
#include <cstdint>
#include <string>

#include "yuv_writer.h"

namespace h264 {

// Writes decoded frames as a YUV4MPEG2 file: a header line with the frame size, frame rate,
// interlacing, sample aspect ratio and chroma siting, then each frame behind "FRAME".
class Y4mWriter : public YuvWriter {
 public:
  Y4mWriter() { framePrefix_ = "FRAME\n"; }
  Status setStreamFormat(const StreamFormat& format) override;

  // The header line the format gives.
  static std::string headerOf(const StreamFormat& format);

 protected:
  Status beginFrame(uint32_t width, uint32_t height) override;

 private:
  StreamFormat format_;
  bool formatSet_ = false;
  bool headerWritten_ = false;
};

}  // namespace h264
