#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

// Bits of an intra availability mask; a set bit marks a neighbour that intra prediction may not
// use. MbAccess::intraAvailability holds one nibble for the upper half of the macroblock (4x4
// rows 0 and 1) and one for the lower half (rows 2 and 3).
namespace IntraUnavailable {
inline constexpr uint8_t Left = 1;
inline constexpr uint8_t Above = 2;
inline constexpr uint8_t AboveLeft = 4;
inline constexpr uint8_t AboveRight = 8;
}  // namespace IntraUnavailable

// The availability mask of luma 4x4 block `block` (raster 0..15) of a macroblock whose blocks are
// predicted in raster order: neighbours inside the macroblock that the standard's block order
// has not reconstructed yet count as unavailable, so that raster order gives the same result.
uint8_t intraBlockMask(uint8_t intraAvailability, int32_t block);
// The mask of the 8x8 block whose top-left 4x4 block is `block4x4` (0, 2, 8, 10).
uint8_t intra8x8BlockMask(uint8_t intraAvailability, int32_t block4x4);

// Intra prediction (8.3) into a block of 16-bit samples whose neighbours sit around it:
// samples[-stride + x] is the row above (x = -1 .. block width + 3 for 4x4; + 7 for 8x8 except
// where aboveRight is given), samples[y * stride - 1] the column on the left. Unavailable
// neighbours are never tested per sample: the mode's formula is chosen per block from the mask,
// and a mode that uses an unavailable neighbour reads whatever the buffer holds.
class IntraPredictor {
 public:
  void setAvailability(uint8_t intraAvailability) { availability_ = intraAvailability; }
  uint8_t availability() const { return availability_; }

  // A mode outside those of the block size is Failed in all four: the parser has checked the
  // syntax, so here it is a bad argument.
  // Modes 0..8 of Intra_4x4; above 8 is Failed.
  Status predict4x4(int16_t* samples, int32_t stride, int32_t mode, int32_t block4x4) const;
  // Modes 0..8 of Intra_8x8 with reference sample filtering. aboveRight points at the eight
  // samples x = 8..15 of the row above the block. Above 8 is Failed; a mode that needs a
  // neighbour that is not available writes its prediction and returns NotAvailable.
  Status predict8x8(int16_t* samples, int32_t stride, int32_t mode, int32_t block4x4,
                    const int16_t* aboveRight) const;
  // 0 vertical, 1 horizontal, 2 DC, 3 plane; other values Failed.
  Status predict16x16(int16_t* samples, int32_t stride, int32_t mode) const;
  // 0 DC, 1 horizontal, 2 vertical, 3 plane, for both 8x8 chroma blocks; other values Failed.
  Status predictChroma(int16_t* cb, int16_t* cr, int32_t stride, int32_t mode) const;

 private:
  void predictChromaComponent(int16_t* samples, int32_t stride, int32_t mode) const;
  uint8_t availability_ = 0;
};

}  // namespace h264
