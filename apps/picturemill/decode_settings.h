#pragma once
#include <cstdint>
#include <string>

#include "bitstream/status.h"

namespace h264 {

// The command line of the decoder program.
struct DecodeSettings {
  std::string bitstreamFileName;
  std::string yuvFileName;
  int32_t maxPocDiff = 1000;        // POC step between two consecutive output frames
  uint32_t concealmentMode = 0;     // 0 off, 1..3 the -ec method
  int32_t result = 0;               // -1 while decoding, 0 when it ended normally
  uint32_t framesWritten = 0;       // frames written, repeats included
  bool help = false;                // -h or --help: the usage text was printed, nothing more to do
  // Options after those of the command line above:
  bool standardStreams = false;     // -std: VUI, frame cropping and long-term IDR pictures decoded
  std::string md5FileName;          // -md5 FILE: one checksum line per frame written ("-": stdout)
};

// PictureMill BitstreamFile YuvOutputFile [MaxPocDiff] [-ec <1..3>] [-std] [-md5 FILE], or -h /
// --help alone. Prints the usage text on a usage error, also for a MaxPocDiff that is not a
// positive decimal number, and for an unknown, repeated or misplaced option after the others.
Status parseCommandLine(int argc, const char* const* argv, DecodeSettings& settings);

}  // namespace h264
