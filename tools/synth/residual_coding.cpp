/*
 * Writes a block of levels as CAVLC bits and looks up the codeNum of a coded block pattern.
 * writeResidualBlock first gathers the non-zero levels from the highest scan position down, with
 * the run of zeros below each, then emits coeff_token, the trailing one signs, the other levels,
 * total_zeros and the runs. A decoder picks each table from what it has already parsed, so this
 * order is fixed. No state is kept between calls.
 */
#include "residual_coding.h"

#include <cstdlib>

#include "macroblock/cavlc_tables.h"

namespace synth {

namespace {

void writeVlc(h264::BitWriteBuffer& bits, const h264::VlcCode& code) { bits.writeCode(code.code, code.length); }

const h264::VlcCode& coeffToken(int nC, uint32_t trailingOnes, uint32_t totalCoeff) {
  if (nC == -1) return h264::kCoeffTokenChromaDc420[trailingOnes][totalCoeff];
  if (nC < 2) return h264::kCoeffTokenNc0to1[trailingOnes][totalCoeff];
  if (nC < 4) return h264::kCoeffTokenNc2to3[trailingOnes][totalCoeff];
  if (nC < 8) return h264::kCoeffTokenNc4to7[trailingOnes][totalCoeff];
  return h264::kCoeffTokenNc8up[trailingOnes][totalCoeff];
}

// One level (not a trailing one) with the current suffixLength; levelCode already holds the
// adjustment of the first level after fewer than three trailing ones.
void writeLevel(h264::BitWriteBuffer& bits, uint32_t levelCode, uint32_t suffixLength) {
  uint32_t prefix = 0, suffix = 0, suffixSize = suffixLength;
  // Codes 0 to 13 are a bare prefix, 14 to 29 share prefix 14 with a 4-bit suffix, and larger ones
  // take the 12-bit escape: levelCode 20 gives prefix 14 and suffix 6.
  if (suffixLength == 0) {
    if (levelCode < 14) {
      prefix = levelCode;
    } else if (levelCode < 30) {
      prefix = 14;
      suffix = levelCode - 14;
      suffixSize = 4;
    } else {
      prefix = 15;
      suffix = levelCode - 30;
      suffixSize = 12;
    }
  } else if (levelCode < (15u << suffixLength)) {
    // With suffixLength 2, levelCode 13 gives prefix 3 and suffix 1.
    prefix = levelCode >> suffixLength;
    suffix = levelCode & ((1u << suffixLength) - 1);
  } else {
    prefix = 15;
    suffix = levelCode - (15u << suffixLength);
    suffixSize = 12;
  }
  bits.writeCode(1, prefix + 1);  // level_prefix: prefix zeros and a one
  if (suffixSize != 0) bits.writeCode(suffix, suffixSize);
}

}  // namespace

uint32_t writeResidualBlock(h264::BitWriteBuffer& bits, const int16_t* levels, uint32_t count, int nC) {
  // The non-zero levels from the highest scan position down, with the zeros before each.
  int values[16];
  uint32_t runs[16];
  uint32_t totalCoeff = 0, totalZeros = 0;
  int last = -1;
  for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
    if (levels[i] == 0) continue;
    if (last < 0) last = i;
    values[totalCoeff++] = levels[i];
  }
  if (totalCoeff != 0) {
    // Levels 3, 0, 0, 1 give values 1, 3, runs 2, 0 and totalZeros 2.
    uint32_t k = 0;
    for (int i = last; i >= 0 && k < totalCoeff; --i) {
      if (levels[i] != 0) {
        runs[k] = 0;
        int j = i - 1;
        while (j >= 0 && levels[j] == 0) ++runs[k], --j;
        ++k;
      }
    }
    totalZeros = static_cast<uint32_t>(last + 1) - totalCoeff;
  }
  uint32_t trailingOnes = 0;
  while (trailingOnes < totalCoeff && trailingOnes < 3 && std::abs(values[trailingOnes]) == 1) ++trailingOnes;

  writeVlc(bits, coeffToken(nC, trailingOnes, totalCoeff));
  if (totalCoeff == 0) return 0;
  for (uint32_t i = 0; i < trailingOnes; ++i) bits.writeFlag(values[i] < 0);  // trailing_ones_sign_flag
  uint32_t suffixLength = totalCoeff > 10 && trailingOnes < 3 ? 1 : 0;
  for (uint32_t i = trailingOnes; i < totalCoeff; ++i) {
    const int level = values[i];
    uint32_t levelCode = level > 0 ? static_cast<uint32_t>(2 * level - 2) : static_cast<uint32_t>(-2 * level - 1);
    // A magnitude of 1 here would have counted as a trailing one, so the two lowest codes are
    // free: level 2 has code 2 and is sent as 0.
    if (i == trailingOnes && trailingOnes < 3) levelCode -= 2;
    writeLevel(bits, levelCode, suffixLength);
    if (suffixLength == 0) suffixLength = 1;
    // A first level above 3 takes suffixLength from 0 to 2, one step above and one here.
    if (static_cast<uint32_t>(std::abs(level)) > (3u << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
  }
  // A full block has no room for zeros, so total_zeros is not coded.
  if (totalCoeff < count) {
    writeVlc(bits, nC == -1 ? h264::kTotalZerosChromaDc420[totalCoeff][totalZeros]
                            : h264::kTotalZeros4x4[totalCoeff][totalZeros]);
  }
  uint32_t zerosLeft = totalZeros;
  // The lowest level's run is never sent: it is whatever zeros remain.
  for (uint32_t i = 0; i + 1 < totalCoeff && zerosLeft > 0; ++i) {
    writeVlc(bits, h264::kRunBefore[zerosLeft > 6 ? 7 : zerosLeft][runs[i]]);
    zerosLeft -= runs[i];
  }
  return totalCoeff;
}

uint32_t codedBlockPatternCodeNum(uint32_t cbp, bool intraColumn) {
  const uint8_t* table = intraColumn ? h264::kCodedBlockPatternIntra : h264::kCodedBlockPatternInter;
  for (uint32_t codeNum = 0; codeNum < 48; ++codeNum)
    if (table[codeNum] == cbp) return codeNum;
  return 0;
}

}  // namespace synth
