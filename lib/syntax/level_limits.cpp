/*
 * Answers which limits a level sets and whether a sequence's picture size and reference count stay
 * within them. The rows are spread at compile time into a table indexed by level_idc, so a lookup
 * is one array access. levelLimitViolation first maps the signalled level through
 * effectiveLevelIdc, then checks the frame size and, only if that passes, the reference frames.
 */
#include "syntax/level_limits.h"

#include <algorithm>
#include <array>

namespace h264 {

namespace {

// Table A-1, level limits. MaxDPB is 1024 * the table's value (148.5 for level 1 gives 152064).
constexpr LevelLimits kLevelRows[] = {
    // level_idc, MaxMBPS, MaxFS, MaxDpbBytes, MaxBR, MaxCPB, MaxVmvR (quarter samples), MinCR, MaxMvsPer2Mb
    {9, 1485, 99, 152064, 128, 350, -256, 255, 2, 0},  // level 1b
    {10, 1485, 99, 152064, 64, 175, -256, 255, 2, 0},
    {11, 3000, 396, 345600, 192, 500, -512, 511, 2, 0},
    {12, 6000, 396, 912384, 384, 1000, -512, 511, 2, 0},
    {13, 11880, 396, 912384, 768, 2000, -512, 511, 2, 0},
    {20, 11880, 396, 912384, 2000, 2000, -512, 511, 2, 0},
    {21, 19800, 792, 1824768, 4000, 4000, -1024, 1023, 2, 0},
    {22, 20250, 1620, 3110400, 4000, 4000, -1024, 1023, 2, 0},
    {30, 40500, 1620, 3110400, 10000, 10000, -1024, 1023, 2, 32},
    {31, 108000, 3600, 6912000, 14000, 14000, -2048, 2047, 4, 16},
    {32, 216000, 5120, 7864320, 20000, 20000, -2048, 2047, 4, 16},
    {40, 245760, 8192, 12582912, 20000, 25000, -2048, 2047, 4, 16},
    {41, 245760, 8192, 12582912, 50000, 62500, -2048, 2047, 2, 16},
    {42, 522240, 8704, 13369344, 50000, 62500, -2048, 2047, 2, 16},
    {50, 589824, 22080, 42393600, 135000, 135000, -2048, 2047, 2, 16},
    {51, 983040, 36864, 70778880, 240000, 240000, -2048, 2047, 2, 16},
};

// Slots without a row keep their zero defaults, and MaxFS 0 is what later marks them as missing. A
// new row needs a level_idc of at most MaxLevelIdc, or the constant evaluation fails to compile.
constexpr std::array<LevelLimits, MaxLevelIdc + 1> buildByLevelIdc() {
  std::array<LevelLimits, MaxLevelIdc + 1> table{};
  for (const LevelLimits& row : kLevelRows) table[row.level_idc] = row;
  return table;
}

constexpr std::array<LevelLimits, MaxLevelIdc + 1> kByLevelIdc = buildByLevelIdc();

}  // namespace

const LevelLimits& levelLimits(uint32_t level_idc) {
  return kByLevelIdc[level_idc > MaxLevelIdc ? MaxLevelIdc : level_idc];
}

uint32_t effectiveLevelIdc(uint32_t profile_idc, uint32_t level_idc, bool constrained_set3_flag) {
  // Profiles 66, 77 and 88 are Baseline, Main and Extended. Profile 66 with level_idc 11 and the
  // flag set yields 9; profile 100 with the same values stays at 11.
  bool baselineMainExtended = profile_idc == 66 || profile_idc == 77 || profile_idc == 88;
  if (level_idc == 11 && constrained_set3_flag && baselineMainExtended) return LevelIdc1b;
  return level_idc;
}

std::string levelLimitViolation(uint32_t profile_idc, uint32_t level_idc, bool constrained_set3_flag,
                                uint32_t widthInMbs, uint32_t heightInMbs, uint32_t num_ref_frames) {
  const LevelLimits* limits = &levelLimits(effectiveLevelIdc(profile_idc, level_idc, constrained_set3_flag));
  if (limits->MaxFS == 0) limits = &levelLimits(MaxLevelIdc);
  // Widened to 64 bits first, so the product of two 32-bit sizes cannot wrap and slip under MaxFS.
  const uint64_t frameSize = uint64_t{widthInMbs} * heightInMbs;
  const std::string level = "level_idc " + std::to_string(level_idc);
  if (frameSize > limits->MaxFS)
    return "the sequence parameter set declares a " + std::to_string(16 * uint64_t{widthInMbs}) + "x" +
           std::to_string(16 * uint64_t{heightInMbs}) + " picture (" + std::to_string(frameSize) +
           " macroblocks), above the " + std::to_string(limits->MaxFS) + " macroblocks (MaxFS) of " + level;
  // A macroblock takes 384 bytes in 4:2:0 (256 luma, 128 chroma). At level_idc 40 a 120x68 frame
  // has 8160 macroblocks, and 12582912 / (384 * 8160) rounds down to 4 frames. An empty frame gets
  // the cap of 16 to avoid dividing by zero.
  const uint64_t maxDpbFrames = frameSize == 0 ? 16 : std::min<uint64_t>(limits->MaxDpbBytes / (384 * frameSize), 16);
  if (num_ref_frames > maxDpbFrames)
    return "num_ref_frames " + std::to_string(num_ref_frames) + " is above the " + std::to_string(maxDpbFrames) +
           " reference frames (MaxDpbFrames) that " + level + " allows at this picture size";
  return {};
}

}  // namespace h264
