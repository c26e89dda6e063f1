#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "bitstream/status.h"

namespace h264 {

// Thin file handle with 64-bit positions over the system's low-level file functions.
//
// Reads go through a buffer of the handle's own so that byte-at-a-time scans do not cost
// one system call per byte; every position, status and result is the one an unbuffered
// handle would give (the system position is only ever ahead of the logical one).
class RawFile {
 public:
  static constexpr int ReadOnly = 0;
  static constexpr int WriteTruncate = 1;
  static constexpr int WriteAppend = 2;
  static constexpr int ReadWrite = 3;

  RawFile() = default;
  ~RawFile();
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Files are created with permissions less the process's umask. A directory is refused for
  // reading as for writing.
  Status open(const std::string& name, int mode, int permissions = 0666);
  Status close();
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  Status seek(int64_t offset, int origin);
  int64_t tell();
  // Ok with bytesRead >= 1, EndOfFile when no byte came, the system's error number on failure.
  Status read(uint8_t* buffer, uint32_t count, uint32_t& bytesRead);
  Status write(const uint8_t* bytes, uint32_t count);

  bool isOpen() const { return descriptor_ != -1; }
  int descriptor() const { return descriptor_; }
  // The system's error number of the last open, read, write or close that failed (0 if none
  // said why, as for a write of no bytes).
  int lastError() const { return lastError_; }

 private:
  static constexpr uint32_t BufferSize = 1u << 20;
  // Bytes before the read position that a refill keeps, so that a seek back over a unit just
  // scanned (the byte-stream reader's second read of each packet) needs no system call.
  static constexpr uint32_t KeepSize = 1u << 16;

  // Gives the system position back to the logical one and empties the buffer.
  Status dropBuffer();
  // The system's file position (tracked, asked for only when unknown); -1 on failure.
  int64_t systemPosition();

  int descriptor_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t bufferFill_ = 0;  // valid bytes in buffer_
  uint32_t bufferPos_ = 0;   // next byte of buffer_ to deliver
  int64_t systemPos_ = -1;   // -1: not known (appending writes)
  int lastError_ = 0;
};

// Whether the two names reach the same file (device and inode, links followed); false when
// either cannot be looked up, as for an output file that does not exist yet.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace h264
