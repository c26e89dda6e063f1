#pragma once
#include <cstdint>
#include <string>

namespace h264 {

// One row of Table A-1 (level limits). A level_idc without a row has all values 0.
struct LevelLimits {
  uint32_t level_idc = 0;
  uint32_t MaxMBPS = 0;         // macroblocks per second
  uint32_t MaxFS = 0;           // frame size in macroblocks
  uint32_t MaxDpbBytes = 0;     // MaxDPB in bytes (the table's 1024-byte units times 1024)
  uint32_t MaxBR = 0;           // 1000 bits/s (VCL)
  uint32_t MaxCPB = 0;          // 1000 bits (VCL)
  int32_t MaxVmvRLow = 0;       // vertical vector range in quarter luma frame samples
  int32_t MaxVmvRHigh = 0;
  uint32_t MinCR = 0;
  uint32_t MaxMvsPer2Mb = 0;    // 0: no limit
};

// Rows indexed directly by level_idc 0..51; level_idc 9 is level 1b.
inline constexpr uint32_t MaxLevelIdc = 51;
inline constexpr uint32_t LevelIdc1b = 9;

// The row of level_idc; above 51 the row of level 5.1.
const LevelLimits& levelLimits(uint32_t level_idc);

// The level_idc whose row applies to a sequence: level 1b is signalled as level_idc 11 with
// constraint_set3_flag in the Baseline, Main and Extended profiles (and as 9 elsewhere).
uint32_t effectiveLevelIdc(uint32_t profile_idc, uint32_t level_idc, bool constrained_set3_flag);

// Why a sequence declares more than its level allows, or empty when it does not: a frame above
// MaxFS, or more reference frames than MaxDpbFrames (MaxDPB over the frame size, at most 16;
// A.3.1). A level_idc without a row is held to the limits of the highest level. Decoders refuse
// such a sequence before they size any buffer for it.
std::string levelLimitViolation(uint32_t profile_idc, uint32_t level_idc, bool constrained_set3_flag,
                                uint32_t widthInMbs, uint32_t heightInMbs, uint32_t num_ref_frames);

}  // namespace h264
