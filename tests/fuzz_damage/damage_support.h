#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "picturemill.h"
#include "sieve_engine.h"
#include "sieve_options.h"
#include "test_support.h"

namespace damage {

using Bytes = std::vector<uint8_t>;

// The NAL units of a byte stream, without their start codes (trailing zero bytes stripped).
inline std::vector<Bytes> splitUnits(const Bytes& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0) --end;
    units.emplace_back(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
  }
  return units;
}

// The units behind four-byte start codes.
inline Bytes joinUnits(const std::vector<Bytes>& units) {
  Bytes stream;
  for (const Bytes& unit : units) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), unit.begin(), unit.end());
  }
  return stream;
}

// Where each unit begins in a stream joined by joinUnits.
inline std::vector<size_t> unitOffsets(const std::vector<Bytes>& units) {
  std::vector<size_t> offsets;
  size_t offset = 0;
  for (const Bytes& unit : units) {
    offsets.push_back(offset + 4);
    offset += 4 + unit.size();
  }
  return offsets;
}

struct Outcome {
  int exitCode = 0;
  std::string out;
  std::string err;
  std::vector<Bytes> frames;  // PictureMill only
};

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// PictureMill's notices on stderr (the size of the frames written, the units skipped where a
// stream begins inside a unit or with a non-IDR picture) stand beside its one failure line.
inline bool isDecoderNotice(const std::string& line) {
  return line.rfind("frame size ", 0) == 0 || line.rfind("skipped ", 0) == 0;
}

// The lines of PictureMill's stderr without its notices.
inline std::vector<std::string> failureLinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(text))
    if (!isDecoderNotice(line)) lines.push_back(line);
  return lines;
}

// PictureMill in process over a stream held in memory; frames of frameBytes each are read back.
inline Outcome decodeStream(const Bytes& stream, size_t frameBytes) {
  const std::string input = h264test::tempPath("damaged.264");
  const std::string output = h264test::tempPath("damaged.yuv");
  h264test::writeFile(input, stream);
  const char* argv[] = {"PictureMill", input.c_str(), output.c_str(), nullptr};
  Outcome run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.exitCode = h264::runPictureMill(3, argv);
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  const Bytes yuv = h264test::readFile(output);
  for (size_t offset = 0; frameBytes > 0 && offset + frameBytes <= yuv.size(); offset += frameBytes)
    run.frames.emplace_back(yuv.begin() + static_cast<long>(offset),
                            yuv.begin() + static_cast<long>(offset + frameBytes));
  std::remove(input.c_str());
  std::remove(output.c_str());
  return run;
}

// LayerSieve in process over a stream held in memory, with the options after the two file names
// (no output file when analysisOnly).
inline Outcome sieveStream(const Bytes& stream, const std::vector<std::string>& options, bool analysisOnly = false) {
  const std::string input = h264test::tempPath("damaged_sieve.264");
  const std::string output = h264test::tempPath("damaged_sieve_out.264");
  h264test::writeFile(input, stream);
  std::vector<std::string> arguments = {"LayerSieve", input};
  if (!analysisOnly) arguments.push_back(output);
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Outcome run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  sieve::SieveOptions sieveOptions;
  run.exitCode = sieve::runLayerSieve(sieveOptions, static_cast<int>(arguments.size()), argv.data());
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  std::remove(input.c_str());
  std::remove(output.c_str());
  return run;
}

// A run either succeeds with nothing but notices on stderr, or fails with the decode loop's code and
// one line that names the unit and the cause.
inline void expectCleanEnd(const Outcome& run, const std::string& what) {
  const std::vector<std::string> lines = failureLinesOf(run.err);
  if (run.exitCode == 0) {
    EXPECT_TRUE(lines.empty()) << what << ": " << run.err;
    return;
  }
  EXPECT_EQ(run.exitCode, -5) << what << ": " << run.err;
  ASSERT_EQ(lines.size(), 1u) << what << ": " << run.err;
  EXPECT_EQ(lines[0].rfind("decoding failed at NAL unit ", 0), 0u) << what << ": " << lines[0];
}

// Whether the frames appear in the output in this order (other frames may stand between them:
// a damaged picture can take an earlier place in output order).
inline bool appearInOrder(const std::vector<Bytes>& expected, const std::vector<Bytes>& output) {
  size_t next = 0;
  for (const Bytes& frame : output)
    if (next < expected.size() && frame == expected[next]) ++next;
  return next == expected.size();
}

}  // namespace damage
