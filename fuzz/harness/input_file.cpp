#include "input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace h264fuzz {

InputFile::InputFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return;
  }
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder != nullptr ? folder : "/tmp") + "/" + name + "-XXXXXX";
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
  if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
  size_t written = 0;
  while (written < size) {
    ssize_t n = pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace h264fuzz
