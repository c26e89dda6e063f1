#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // What the file holds now (a program may have written it through path()); empty on failure.
  std::vector<uint8_t> contents() const;

 private:
  int fd_ = -1;
  std::string path_;
  bool temporary_ = false;
};

// Collects what the code under test writes to one of the standard streams (fd 1 or 2) while it
// lives, so that a harness can check the programs' messages; the stream is restored on destruction.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // What was written so far.
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  int capture_ = -1;
};

// Whether LayerSieve's console output holds one of the notices with which an extraction that
// keeps nothing ends the program (exit code 1).
bool endsWithNotice(const std::string& console);

// Reports a broken promise of the code under test and aborts, so that the fuzzer keeps the input.
[[noreturn]] void violation(const char* target, const std::string& what);

}  // namespace h264fuzz
