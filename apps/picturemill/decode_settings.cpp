/*
 * Fills DecodeSettings from the command line by position: two file names, then an optional POC
 * step, then an optional -ec pair. Defaults are stored first and the optional words overwrite
 * them. The word count is tested before each optional word is read, so argv is not indexed past
 * its end.
 */
#include "decode_settings.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace h264 {

namespace {

bool isConcealmentOption(const char* word) { return strcasecmp(word, "-ec") == 0; }

Status usageError(const char* program) {
  std::printf("usage: %s BitstreamFile YuvOutputFile [MaxPocDiff] [-ec <1..3>]\n\n", program);
  return Failed;
}

}  // namespace

Status parseCommandLine(int argc, const char* const* argv, DecodeSettings& settings) {
  const char* program = argc > 0 ? argv[0] : "PictureMill";
  if (argc < 3 || argc > 6) return usageError(program);
  settings.bitstreamFileName = argv[1];
  settings.yuvFileName = argv[2];
  settings.maxPocDiff = 1000;
  settings.concealmentMode = 0;
  if (argc == 3) return Ok;

  if (isConcealmentOption(argv[3])) {
    if (argc != 5) return usageError(program);
    // A negative number wraps to a large unsigned one, -1 to 4294967295, and so fails the upper
    // limit.
    uint32_t mode = static_cast<uint32_t>(std::atoi(argv[4]));
    if (mode > 3) return usageError(program);
    settings.concealmentMode = mode;
    return Ok;
  }
  settings.maxPocDiff = std::atoi(argv[3]);
  if (settings.maxPocDiff == 0) return Failed;
  if (argc == 4) return Ok;
  if (!isConcealmentOption(argv[4])) return Ok;  // further words are ignored
  if (argc != 6) return usageError(program);
  uint32_t mode = static_cast<uint32_t>(std::atoi(argv[5]));
  if (mode < 1 || mode > 3) return usageError(program);
  settings.concealmentMode = mode;
  return Ok;
}

}  // namespace h264
