#include "y4m_writer.h"

#include <cstdint>
#include <numeric>

namespace h264 {

namespace {

// The C parameter of 4:2:0 for the chroma sample location of H.264 Figure E-1: "mpeg2" is
// type 0 (co-sited with the left luma column, between the rows), "jpeg" type 1 (centred),
// "paldv" type 2 (co-sited with the upper left luma sample); for the others plain 4:2:0.
const char* chromaTag(int32_t chromaSampleLocType) {
  switch (chromaSampleLocType) {
    case 0:
      return "420mpeg2";
    case 1:
      return "420jpeg";
    case 2:
      return "420paldv";
    default:
      return "420";
  }
}

// Readers take the frame rate's two terms as signed 32-bit numbers.
void reduceRate(uint64_t& numerator, uint64_t& denominator) {
  if (numerator == 0 || denominator == 0) {
    numerator = 25;
    denominator = 1;
    return;
  }
  const uint64_t divisor = std::gcd(numerator, denominator);
  numerator /= divisor;
  denominator /= divisor;
  while (numerator > INT32_MAX || denominator > INT32_MAX) {
    numerator = (numerator + 1) / 2;
    denominator = (denominator + 1) / 2;
  }
}

}  // namespace

std::string Y4mWriter::headerOf(const StreamFormat& format) {
  uint64_t numerator = format.frameRateNumerator, denominator = format.frameRateDenominator;
  reduceRate(numerator, denominator);
  std::string header = "YUV4MPEG2 W" + std::to_string(format.width) + " H" + std::to_string(format.height) + " F" +
                       std::to_string(numerator) + ":" + std::to_string(denominator) + " I" + format.interlacing;
  const bool sarKnown = format.sarWidth != 0 && format.sarHeight != 0;
  header +=
      " A" + std::to_string(sarKnown ? format.sarWidth : 0) + ":" + std::to_string(sarKnown ? format.sarHeight : 0);
  header += std::string(" C") + chromaTag(format.chromaSampleLocType) + "\n";
  return header;
}

Status Y4mWriter::setStreamFormat(const StreamFormat& format) {
  if (headerWritten_) return Failed;
  format_ = format;
  formatSet_ = true;
  return Ok;
}

Status Y4mWriter::beginFrame(uint32_t width, uint32_t height) {
  if (!headerWritten_) {
    if (!formatSet_) {
      format_.width = width;
      format_.height = height;
    }
    if (format_.width != width || format_.height != height) return Failed;
    H264_RETURN_ON_ERROR(writeBytes(headerOf(format_)));
    headerWritten_ = true;
    return Ok;
  }
  if (width == format_.width && height == format_.height) return Ok;
  refusal_ = "a YUV4MPEG2 file holds frames of one size, " + std::to_string(format_.width) + "x" +
             std::to_string(format_.height) + ", and the stream changes to " + std::to_string(width) + "x" +
             std::to_string(height);
  return Failed;
}

}  // namespace h264
