#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace h264fuzz {

// A file that holds one input for programs that read files by name: a memfd, named through
// /proc/self/fd, or, where memfds are missing, a temporary file of this process. One object is
// reused from input to input.
class InputFile {
 public:
  explicit InputFile(const char* name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Replaces the contents with the given bytes; false when the file cannot be written.
  bool assign(const uint8_t* data, size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool temporary_ = false;
};

}  // namespace h264fuzz
