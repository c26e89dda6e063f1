#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The fuzz harnesses. Each takes one input of bytes, runs it through the code under test and
// returns 0; anything wrong (a crash, a sanitizer report, an exception that escapes, a hang)
// shows itself while it runs. The libFuzzer programs in fuzz/targets call them, and the
// regression tests replay the kept inputs through the same functions.
namespace h264fuzz {

// Largest picture the decoding harness lets through, in macroblocks (1024 x 1024 luma samples):
// larger pictures are legitimate but make every run slow without reaching new code.
inline constexpr uint64_t MaxFuzzPictureMbs = 64 * 64;

// One NAL unit (without start code) through the NAL unit reader and the syntax reader its type
// selects; slices find a fixed set of parameter sets of both syntaxes.
int runNalUnit(const uint8_t* data, size_t size);

// A byte stream through LayerSieve's analysis and one extraction mode. Byte 0 chooses the mode,
// byte 1 its parameter; the stream follows.
int runSieve(const uint8_t* data, size_t size);
// The number of modes runSieve chooses from (byte 0 modulo this).
inline constexpr uint32_t SieveModeCount = 14;

// A whole byte stream through PictureMill, the pictures written to /dev/null. Streams whose
// sequence parameter sets declare pictures above MaxFuzzPictureMbs are skipped.
int runDecoder(const uint8_t* data, size_t size);

// A byte stream through PictureMill with concealment: byte 0 chooses -ec 1, 2 or 3 (modulo 3),
// the stream follows. The same cap on picture sizes.
int runConcealment(const uint8_t* data, size_t size);

// A packet trace file for LayerSieve's -et mode against the fixed stream fuzz/data/trace_stream.264;
// what the extraction writes then goes through runDecoder.
int runTrace(const uint8_t* data, size_t size);

// The fixed stream of runTrace.
std::string traceStreamPath();

}  // namespace h264fuzz
