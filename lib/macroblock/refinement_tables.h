#pragma once
#include <cstdint>

namespace h264 {

// A variable-length code word: its value in its low `length` bits, most significant first.
struct RefinementVlcCode {
  uint16_t code;
  uint8_t length;
};

// The code of a group of three refinement symbols x = 9 s0 + 3 s1 + s2 (each symbol 0 no
// change, 1 same sign, 2 opposite sign), in two tables chosen by the symbol statistics.
inline constexpr int kRefinementGroupCodeCount = 27;
extern const RefinementVlcCode kRefinementGroupCodes[2][kRefinementGroupCodeCount];

// The code of the coded flags of the four 4x4 blocks of an 8x8 block read together, the flag
// of the first block in the value's bit 3 (values 0..15), when the dominant flag value is 0.
inline constexpr int kBlockFlagGroupCodeCount = 16;
extern const RefinementVlcCode kBlockFlagGroupCodes[kBlockFlagGroupCodeCount];

}  // namespace h264
