#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/status.h"

namespace sieve {

using h264::Status;

// One extraction point: resolution in luma samples, frame rate in Hz, bit rate in kbit/s.
struct TargetPoint {
  uint32_t width = 0;
  uint32_t height = 0;
  double frameRate = 0.0;
  double bitRate = 0.0;
};

// Splits "AxB@C:D" into a point; fails unless all four parts are there and positive.
Status parseTargetPoint(const std::string& text, TargetPoint& point);

// Prints the usage text with the program's name; returns -1.
void printUsage(const char* programName);

// Everything the command line can set. Owned by the program entry for the whole run.
struct SieveOptions {
  std::string inputName;
  std::string outputName;
  bool analysisOnly = true;
  int layerId = -1;
  int dependencyLimit = -1;
  int temporalLimit = -1;
  double qualityLimit = 10.0;
  double targetBitRate = 4294967295.0;
  std::vector<TargetPoint> targetPoints;
  bool writeTrace = false;
  std::string traceOutName;
  bool extractByTrace = false;
  std::string traceInName;
  std::array<bool, 8> dropDeadSubstream = {};
  int nonRequiredMode = -1;
  bool useQualityLayers = false;
  bool orderedQualityLayers = false;
  bool sip = false;
  bool suf = false;
  bool keepLowerQuality = false;
  double rateTarget = 0.0;
  bool removeQualityLayersOnly = false;
  bool help = false;  // -h or --help: the usage text was printed, nothing more to do

  // Prints a message and the usage text on refusal, the usage text alone for -h and --help.
  Status parseCommandLine(int argc, char** argv);
};

}  // namespace sieve
