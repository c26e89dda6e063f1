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

bool isStandardStreamsOption(const char* word) { return strcasecmp(word, "-std") == 0; }

bool isMd5Option(const char* word) { return strcasecmp(word, "-md5") == 0; }

// The options that come after the command line's own words.
bool isTrailingOption(const char* word) { return isStandardStreamsOption(word) || isMd5Option(word); }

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

// The command line's own words: the two file names, MaxPocDiff and -ec (argc counts the program
// name).
Status parseOwnWords(int argc, const char* const* argv, DecodeSettings& settings) {
  const char* program = argv[0];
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

// Where the trailing options begin: at the first of them behind the two file names.
int ownWordCount(int argc, const char* const* argv) {
  for (int i = 3; i < argc; ++i)
    if (isTrailingOption(argv[i])) return i;
  return argc;
}

// From the first trailing option on, every word is one of them (with its argument), each once.
Status parseTrailingOptions(int first, int argc, const char* const* argv, DecodeSettings& settings) {
  settings.standardStreams = false;
  settings.md5FileName.clear();
  bool md5Given = false;
  for (int i = first; i < argc; ++i) {
    if (isStandardStreamsOption(argv[i]) && !settings.standardStreams) {
      settings.standardStreams = true;
    } else if (isMd5Option(argv[i]) && !md5Given && i + 1 < argc && argv[i + 1][0] != '\0') {
      md5Given = true;
      settings.md5FileName = argv[++i];
    } else {
      return usageError(argv[0]);
    }
  }
  return Ok;
}

}  // namespace

Status parseCommandLine(int argc, const char* const* argv, DecodeSettings& settings) {
  const char* program = argc > 0 ? argv[0] : "PictureMill";
  settings.help = argc >= 2 && isHelpOption(argv[1]);
  if (settings.help) {
    printUsage(program);
    return Ok;
  }
  if (argc < 1) return usageError(program);
  const int own = ownWordCount(argc, argv);
  H264_RETURN_ON_ERROR(parseOwnWords(own, argv, settings));
  return parseTrailingOptions(own, argc, argv, settings);
}

}  // namespace h264
