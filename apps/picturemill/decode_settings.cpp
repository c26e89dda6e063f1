#include "decode_settings.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace h264 {

namespace {

bool isConcealmentOption(const char* word) { return strcasecmp(word, "-ec") == 0; }

bool isHelpOption(const char* word) { return strcasecmp(word, "-h") == 0 || strcasecmp(word, "--help") == 0; }

void printUsage(const char* program) {
  std::printf("usage: %s BitstreamFile YuvOutputFile [MaxPocDiff] [-ec <1..3>]\n\n", program);
}

Status usageError(const char* program) {
  printUsage(program);
  return Failed;
}

// A step of 0 would repeat frames without end and a negative one fills every gap the wrong way;
// the whole word must be the number, within 32 bits.
bool readMaxPocDiff(const char* word, int32_t& value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(word, &end, 10);
  if (end == word || *end != '\0' || errno != 0 || parsed < 1 || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace

Status parseCommandLine(int argc, const char* const* argv, DecodeSettings& settings) {
  const char* program = argc > 0 ? argv[0] : "PictureMill";
  settings.help = argc >= 2 && isHelpOption(argv[1]);
  if (settings.help) {
    printUsage(program);
    return Ok;
  }
  if (argc < 3 || argc > 6) return usageError(program);
  settings.bitstreamFileName = argv[1];
  settings.yuvFileName = argv[2];
  settings.maxPocDiff = 1000;
  settings.concealmentMode = 0;
  if (argc == 3) return Ok;

  if (isConcealmentOption(argv[3])) {
    if (argc != 5) return usageError(program);
    uint32_t mode = static_cast<uint32_t>(std::atoi(argv[4]));
    if (mode > 3) return usageError(program);
    settings.concealmentMode = mode;
    return Ok;
  }
  if (!readMaxPocDiff(argv[3], settings.maxPocDiff)) return usageError(program);
  if (argc == 4) return Ok;
  if (!isConcealmentOption(argv[4])) return Ok;  // further words are ignored
  if (argc != 6) return usageError(program);
  uint32_t mode = static_cast<uint32_t>(std::atoi(argv[5]));
  if (mode < 1 || mode > 3) return usageError(program);
  settings.concealmentMode = mode;
  return Ok;
}

}  // namespace h264
