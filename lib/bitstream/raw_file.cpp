/*
 * Reads, writes and positions a file through a POSIX descriptor, with a buffer for reads only.
 * While systemPos_ is known it is the file position of the buffer's end, so the caller's position
 * is systemPos_ less the unread bytes. read refills the buffer, seek moves within it where it can,
 * and write first drops it so that its bytes land at the caller's position. The other operations
 * fail until open has succeeded.
 */
#include "bitstream/raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace h264 {

RawFile::~RawFile() {
  if (descriptor_ != -1) ::close(descriptor_);
}

Status RawFile::open(const std::string& name, int mode, int permissions) {
  if (name.empty() || descriptor_ != -1) return Failed;
  int flags = 0;
  switch (mode) {
    case ReadOnly: flags = O_RDONLY; break;
    case WriteTruncate: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case WriteAppend: flags = O_WRONLY | O_APPEND | O_CREAT; break;
    case ReadWrite: flags = O_RDWR | O_CREAT; break;
    default: return Failed;
  }
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, permissions);
  if (fd == -1) {
    lastError_ = errno;
    return Failed;
  }
  struct stat info {};
  // Opening a directory read-only succeeds at the system level, so it has to be recognised here.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    lastError_ = EISDIR;
    return Failed;
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  descriptor_ = fd;
  bufferFill_ = bufferPos_ = 0;
  // O_APPEND moves to the end of the file at each write, so the position is left unknown and asked
  // for when needed.
  systemPos_ = mode == WriteAppend ? -1 : 0;
  return Ok;
}

Status RawFile::close() {
  if (descriptor_ == -1) return Failed;
  int result = ::close(descriptor_);
  if (result != 0) lastError_ = errno;
  // Given up even when the system reports an error, so that the destructor does not close the same
  // number again.
  descriptor_ = -1;
  bufferFill_ = bufferPos_ = 0;
  systemPos_ = -1;
  return result == 0 ? Ok : Failed;
}

int64_t RawFile::systemPosition() {
  if (systemPos_ < 0) {
    off_t position = ::lseek(descriptor_, 0, SEEK_CUR);
    if (position == -1) return -1;
    systemPos_ = position;
  }
  return systemPos_;
}

Status RawFile::dropBuffer() {
  uint32_t unread = bufferFill_ - bufferPos_;
  bufferFill_ = bufferPos_ = 0;
  if (unread == 0) return Ok;
  // With 1000 bytes filled and 400 delivered, the system position goes back by 600.
  off_t position = ::lseek(descriptor_, -static_cast<off_t>(unread), SEEK_CUR);
  systemPos_ = position;
  return position == -1 ? Failed : Ok;
}

Status RawFile::seek(int64_t offset, int origin) {
  if (descriptor_ == -1) return Failed;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence == -1) return Failed;
  // A short relative move inside the buffer needs no system call.
  if (whence == SEEK_CUR && bufferFill_ != 0) {
    int64_t target = static_cast<int64_t>(bufferPos_) + offset;
    if (target >= 0 && target <= static_cast<int64_t>(bufferFill_)) {
      bufferPos_ = static_cast<uint32_t>(target);
      return Ok;
    }
  }
  if (whence == SEEK_SET && bufferFill_ != 0) {
    int64_t systemPos = systemPosition();
    if (systemPos != -1) {
      // With the system at 5000 and 1000 bytes filled, the buffer covers 4000 to 5000, and a seek
      // to 4200 sets bufferPos_ to 200.
      int64_t bufferStart = static_cast<int64_t>(systemPos) - bufferFill_;
      if (offset >= bufferStart && offset <= static_cast<int64_t>(systemPos)) {
        bufferPos_ = static_cast<uint32_t>(offset - bufferStart);
        return Ok;
      }
    }
  }
  // A move from the current position is counted by the system from its own offset, which must
  // first be brought back to the caller's.
  if (dropBuffer() != Ok) return Failed;
  off_t position = ::lseek(descriptor_, static_cast<off_t>(offset), whence);
  systemPos_ = position;
  return position == -1 ? Failed : Ok;
}

int64_t RawFile::tell() {
  if (descriptor_ == -1) return -1;
  int64_t systemPos = systemPosition();
  if (systemPos == -1) return -1;
  return systemPos - (bufferFill_ - bufferPos_);
}

Status RawFile::read(uint8_t* buffer, uint32_t count, uint32_t& bytesRead) {
  if (descriptor_ == -1 || count == 0) return Failed;
  bytesRead = 0;
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(BufferSize);
  uint32_t done = 0;
  while (done < count) {
    uint32_t available = bufferFill_ - bufferPos_;
    if (available != 0) {
      uint32_t n = available < count - done ? available : count - done;
      std::memcpy(buffer + done, buffer_.get() + bufferPos_, n);
      bufferPos_ += n;
      done += n;
      continue;
    }
    uint32_t want = count - done;
    ssize_t got;
    // Large requests go straight into the caller's memory. The buffer is emptied first, as its end
    // would no longer match the system position.
    if (want >= BufferSize - KeepSize) {
      bufferFill_ = bufferPos_ = 0;
      do got = ::read(descriptor_, buffer + done, want);
      while (got < 0 && errno == EINTR);
      if (got > 0) done += static_cast<uint32_t>(got);
    } else {
      uint32_t keep = bufferFill_ < KeepSize ? bufferFill_ : KeepSize;
      // All buffered bytes are delivered by now, so the last `keep` of them lie just before the
      // read position. They move to the front and new bytes follow; only a seek back reaches them
      // again.
      std::memmove(buffer_.get(), buffer_.get() + bufferFill_ - keep, keep);
      bufferFill_ = bufferPos_ = keep;
      do got = ::read(descriptor_, buffer_.get() + keep, BufferSize - keep);
      while (got < 0 && errno == EINTR);
      if (got > 0) bufferFill_ += static_cast<uint32_t>(got);
    }
    if (got > 0 && systemPos_ >= 0) systemPos_ += got;
    if (got < 0) {
      // An error after some bytes have arrived ends the read with Ok and the shorter count.
      if (done != 0) break;
      lastError_ = errno;
      return systemError(errno);
    }
    if (got == 0) break;
  }
  bytesRead = done;
  return done == 0 ? EndOfFile : Ok;
}

Status RawFile::write(const uint8_t* bytes, uint32_t count) {
  if (descriptor_ == -1 || count == 0) return Failed;
  if (bufferFill_ != 0 && dropBuffer() != Ok) return Failed;
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(descriptor_, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = n < 0 ? errno : 0;
      // Part of the data may have been written, so the position is asked for anew.
      systemPos_ = -1;
      return Failed;
    }
    done += static_cast<uint32_t>(n);
    if (systemPos_ >= 0) systemPos_ += n;
  }
  return Ok;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace h264
