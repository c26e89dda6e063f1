#pragma once
// Running PictureMill inside a test with its console captured, and the synthesizer streams the
// tests decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "picturemill.h"
#include "test_support.h"

namespace h264test {

struct ProgramRun {
  int exitCode = 0;
  std::string out;
  std::string err;
  std::vector<uint8_t> yuv;
};

// Runs the program on the arguments; the output file yuv, when named, is read into the run and
// removed.
inline ProgramRun runProgram(const std::vector<std::string>& args, const std::string& yuv = {}) {
  std::vector<const char*> argv{"PictureMill"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  ProgramRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.exitCode = h264::runPictureMill(static_cast<int>(argv.size()), argv.data());
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  if (!yuv.empty()) {
    r.yuv = readFile(yuv);
    std::remove(yuv.c_str());
  }
  return r;
}

// Decodes a stream to the temporary file yuvName, with the options after the file names; its
// pictures are in the run.
inline ProgramRun decodeStream(const std::string& stream, const std::string& yuvName,
                               const std::vector<std::string>& options = {}) {
  const std::string yuv = tempPath(yuvName);
  std::vector<std::string> args{stream, yuv};
  args.insert(args.end(), options.begin(), options.end());
  return runProgram(args, yuv);
}

// Writes the description and runs the synthesizer on it: the stream's path and the pictures it
// stands for. Returns the synthesizer's exit status.
inline int runSynthesizer(const std::string& name, const std::string& description, std::string& stream,
                          std::vector<uint8_t>& expected) {
  const std::string text = tempPath(name + ".txt");
  const std::string yuv = tempPath(name + ".expected.yuv");
  stream = tempPath(name + ".264");
  writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  int status = runCommand(binPath("stream_synth") + " -q -y " + yuv + " " + text + " " + stream);
  if (status == 0) expected = readFile(yuv);
  return status;
}

// The same, true when the synthesizer succeeded and wrote pictures.
inline bool synthesize(const std::string& name, const std::string& description, std::string& stream,
                       std::vector<uint8_t>& expected) {
  return runSynthesizer(name, description, stream, expected) == 0 && !expected.empty();
}

}  // namespace h264test
