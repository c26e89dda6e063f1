/*
 * Gathers start codes, units and zero bytes in one buffer and hands it to the file writer in large
 * chunks. All bytes pass through append, which counts them even when no file is open. A failed
 * write is remembered in failed_, so close, which has to come last, still reports it.
 */
#include "stream_output.h"

#include <cstring>

namespace synth {

namespace {
constexpr size_t FlushSize = 1u << 22;
}

StreamOutput::~StreamOutput() = default;

bool StreamOutput::open(const std::string& path, std::string& error) {
  if (h264::ByteStreamWriter::create(writer_) != h264::Ok) {
    error = "cannot create the output writer";
    return false;
  }
  if (writer_->open(path) != h264::Ok) {
    error = "cannot create " + path;
    return false;
  }
  // The extra 64 KiB lets an append that crosses the threshold usually fit without reallocating.
  buffer_.reserve(FlushSize + (1u << 16));
  return true;
}

bool StreamOutput::append(const uint8_t* bytes, size_t count) {
  total_ += count;
  if (writer_ == nullptr) return true;
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  return buffer_.size() < FlushSize || flush();
}

bool StreamOutput::flush() {
  if (writer_ == nullptr || buffer_.empty()) return !failed_;
  if (writer_->writeBytes(buffer_.data(), static_cast<uint32_t>(buffer_.size())) != h264::Ok) failed_ = true;
  // Emptied after a failure too, so the buffer does not keep growing.
  buffer_.clear();
  return !failed_;
}

bool StreamOutput::write(const std::vector<uint8_t>& unit, uint32_t startCodeBytes, uint32_t trailingZeros) {
  static const uint8_t startCode[4] = {0, 0, 0, 1};
  // Any value but 3 gives four bytes; 3 skips the first zero of startCode.
  const uint32_t length = startCodeBytes == 3 ? 3 : 4;
  return append(startCode + 4 - length, length) && append(unit.data(), unit.size()) && writeZeros(trailingZeros);
}

bool StreamOutput::writeZeros(uint32_t count) {
  static const uint8_t zeros[64] = {};
  while (count > 0) {
    uint32_t part = count < sizeof zeros ? count : static_cast<uint32_t>(sizeof zeros);
    if (!append(zeros, part)) return false;
    count -= part;
  }
  return true;
}

bool StreamOutput::close(std::string& error) {
  bool ok = flush();
  if (writer_ != nullptr) {
    if (h264::ByteStreamWriter::destroy(writer_) != h264::Ok) ok = false;
    writer_.reset();
  }
  if (!ok) error = "writing the output failed";
  return ok;
}

}  // namespace synth
