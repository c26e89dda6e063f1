#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/byte_stream.h"
#include "description.h"

namespace synth {

// Writes NAL units behind start codes through a large buffer; without a file it only counts.
class StreamOutput {
 public:
  StreamOutput() = default;
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  bool open(const std::string& path, std::string& error);
  // A start code of startCodeBytes (3 or 4), the unit, then trailingZeros zero bytes.
  bool write(const std::vector<uint8_t>& unit, uint32_t startCodeBytes, uint32_t trailingZeros);
  bool writeZeros(uint32_t count);
  bool close(std::string& error);

  uint64_t bytesWritten() const { return total_; }

 private:
  bool append(const uint8_t* bytes, size_t count);
  bool flush();

  std::unique_ptr<h264::ByteStreamWriter> writer_;
  std::vector<uint8_t> buffer_;
  uint64_t total_ = 0;
  bool failed_ = false;
};

}  // namespace synth
