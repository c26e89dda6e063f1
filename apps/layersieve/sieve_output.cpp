/*
 * Gathers the start codes and packets that the passes keep in a memory buffer and hands them to
 * the writer in larger pieces, next to small helpers for trimming packets and converting numbers.
 * The status of a write passes through writeResult, which reports the first failure and returns
 * the status to the caller.
 */
#include "sieve_output.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "sieve_engine.h"

namespace sieve {

Status stripTrailingZeros(h264::PacketBase& packet) {
  uint32_t size = packet.size;
  while (size > 0 && packet.data[size - 1] == 0) --size;
  // The packet keeps its old size on failure.
  if (size == 0) return h264::Failed;
  packet.size = size;
  return h264::Ok;
}

int truncToInt(double value) {
  // The negated test catches NaN as well, which becomes 0; casting NaN or an out-of-range double
  // to int is undefined.
  if (!(value > -2147483648.0)) return value != value ? 0 : -2147483647 - 1;
  if (value >= 2147483647.0) return 2147483647;
  return static_cast<int>(value);
}

uint32_t ceilToUnsigned(double value) {
  double c = std::ceil(value);
  if (!(c >= -2147483648.0)) return 0x80000000u;  // NaN and far below
  // For -1.5 the ceiling is -1, which wraps to 4294967295.
  if (c < 0) return static_cast<uint32_t>(static_cast<int32_t>(c));
  if (c >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(c);
}

Status SieveEngine::writeKeptPacket(const h264::PacketBase& packet) {
  H264_RETURN_ON_ERROR(writeOutput(startCodePacket_.data, startCodePacket_.size));
  H264_RETURN_ON_ERROR(writeOutput(packet.data, packet.size));
  // The 4 stands for the start code; bytes still waiting in the buffer are counted too.
  totalBytes_ += static_cast<uint64_t>(packet.size) + 4;
  return h264::Ok;
}

// Output goes to the file in large writes; what has been handed over is written by the next
// flush at the latest (at the end of each pass and at tear-down).
Status SieveEngine::writeOutput(const uint8_t* bytes, uint32_t count) {
  if (count == 0 || bytes == nullptr) return h264::Ok;
  if (outputBuffer_.size() + count > OutputBufferSize) H264_RETURN_ON_ERROR(flushOutput());
  if (count >= OutputBufferSize / 2) return writeResult(writer_->writeBytes(bytes, count));
  outputBuffer_.insert(outputBuffer_.end(), bytes, bytes + count);
  return h264::Ok;
}

Status SieveEngine::flushOutput() {
  if (outputBuffer_.empty() || writer_ == nullptr) return h264::Ok;
  Status status = writer_->writeBytes(outputBuffer_.data(), static_cast<uint32_t>(outputBuffer_.size()));
  // Cleared before the status is looked at, so a failed block is not written again by the next
  // flush.
  outputBuffer_.clear();
  return writeResult(status);
}

Status SieveEngine::writeResult(Status status) {
  if (status != h264::Ok && !outputFailed_) {
    outputFailed_ = true;
    const int error = writer_->lastError();
    std::fprintf(stderr, "cannot write output bitstream %s: %s\n", options_->outputName.c_str(),
                 error != 0 ? std::strerror(error) : "nothing was written");
  }
  return status;
}

}  // namespace sieve
