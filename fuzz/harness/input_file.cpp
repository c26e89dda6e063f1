/*
 * Gives harnesses a file they can refill for each input, and a way to read back what went to a
 * standard stream. Both classes read with pread, which leaves the file offset alone; the capture
 * depends on this, because the redirected stream writes at that same offset.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace h264fuzz {

// If neither kind of file can be made, fd_ stays negative and assign returns false.
InputFile::InputFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return;
  }
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder != nullptr ? folder : "/tmp") + "/" + name + "-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so pattern then holds the real name.
  fd_ = mkstemp(pattern.data());
  if (fd_ >= 0) {
    path_ = pattern;
    temporary_ = true;
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
  if (temporary_) unlink(path_.c_str());
}

bool InputFile::assign(const uint8_t* data, size_t size) {
  // Emptying the file first drops the tail of a longer earlier input: 4 bytes after 10 leave 4.
  if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
  size_t written = 0;
  while (written < size) {
    ssize_t n = pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> InputFile::contents() const {
  std::vector<uint8_t> bytes;
  if (fd_ < 0) return bytes;
  uint8_t buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    offset += n;
  }
  return bytes;
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  // Text buffered before the capture must reach the original stream, not the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  capture_ = memfd_create("output-capture", MFD_CLOEXEC);
  if (capture_ < 0) return;
  saved_ = dup(fd_);
  // Without a redirection capture_ goes back to -1, and text() returns an empty string.
  if (saved_ < 0 || dup2(capture_, fd_) < 0) {
    close(capture_);
    capture_ = -1;
  }
}

OutputCapture::~OutputCapture() {
  // Flushed while fd_ still leads to the capture, or late text would appear on the restored
  // stream.
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, fd_);
    close(saved_);
  }
  if (capture_ >= 0) close(capture_);
}

std::string OutputCapture::text() const {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string text;
  if (capture_ < 0) return text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(capture_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

bool endsWithNotice(const std::string& console) {
  for (const char* notice : {"Too small bitrate. No packet will be released.",
                             "The command leads to no scalable layers extracted!",
                             "No reasonable dependent layer exist!!"})
    if (console.find(notice) != std::string::npos) return true;
  return false;
}

void violation(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s harness: %s\n", target, what.c_str());
  std::abort();
}

}  // namespace h264fuzz
