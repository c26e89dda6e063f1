#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace synth {

// A plain AVC byte stream split into access units, used as the base layer of a scalable stream.
struct AvcAccessUnit {
  std::vector<std::vector<uint8_t>> units;  // NAL units without start codes or trailing zeros
  bool idr = false;
  bool reference = false;  // the primary picture has nal_ref_idc not 0
  bool intra = true;       // every slice is an I slice
};

struct AvcBaseStream {
  std::vector<AvcAccessUnit> accessUnits;
  uint32_t widthInMbs = 0;
  uint32_t heightInMbs = 0;
  uint32_t profile = 0;
  uint32_t level = 0;
  uint32_t maxSpsId = 0;
  uint32_t maxPpsId = 0;
  bool hasNonReference = false;
};

// Reads the stream; a new access unit starts at a slice with first_mb_in_slice 0 and at an
// SEI, parameter set or delimiter that follows a slice.
bool loadAvcBase(const std::string& path, AvcBaseStream& stream, std::string& error);

}  // namespace synth
