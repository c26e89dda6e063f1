#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace h264test {

// The project's test data folder, and the shared data beside the project.
std::string testDataPath(const std::string& name);
std::string sharedPath(const std::string& name);
// Whether the shared data must be there: in a continuous-integration run (the environment
// variable CI set to anything but empty, "0" or "false") a missing folder is a failure, not a
// reason to skip.
bool sharedDataRequired();
// A folder of built programs (build/bin).
std::string binPath(const std::string& program);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool fileExists(const std::string& path);
// A fresh path in the test's temporary folder.
std::string tempPath(const std::string& name);
// Runs a shell command; returns its exit status (or -1).
int runCommand(const std::string& command);
bool haveCommand(const std::string& name);

}  // namespace h264test

// Skips the test with the message when the shared data it needs is absent; fails it instead when
// the run is a continuous-integration run.
#define H264_SKIP_WITHOUT_SHARED_DATA(message)                                                       \
  do {                                                                                               \
    if (::h264test::sharedDataRequired()) {                                                          \
      GTEST_FAIL() << message << " (" << ::h264test::sharedPath("")                                  \
                   << "); CI is set, so the shared data is required";                                \
    } else {                                                                                         \
      GTEST_SKIP() << message;                                                                       \
    }                                                                                                \
  } while (0)
