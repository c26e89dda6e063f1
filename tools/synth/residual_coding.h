#pragma once
#include <cstdint>

#include "bitstream/bit_writer.h"

namespace synth {

// CAVLC coding of residual blocks and of coded_block_pattern, the inverse of the standard's
// parsing (coeff_token, level_prefix/level_suffix, total_zeros, run_before).

// Writes one residual block: `count` levels in scan order (16 for 4x4 and Intra16x16 DC, 15 for
// AC blocks, 4 for chroma DC); nC selects the coeff_token table (-1 for chroma DC). Returns
// TotalCoeff. Levels must stay within what the escape with level_prefix 15 codes.
uint32_t writeResidualBlock(h264::BitWriteBuffer& bits, const int16_t* levels, uint32_t count, int nC);

// The codeNum of a coded_block_pattern (bits 0-3 luma, 4-5 chroma) in the intra column
// (Intra4x4 macroblocks) or the inter column (inter and base-mode macroblocks) of Table 9-4.
uint32_t codedBlockPatternCodeNum(uint32_t cbp, bool intraColumn);

}  // namespace synth
