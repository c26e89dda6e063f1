#pragma once
// A small CAVLC encoder for the macroblock tests: writes macroblock-layer elements and residual
// blocks with the code tables of cavlc_tables.h, so that tests can build slice data and parse
// it back.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "macroblock/cavlc_tables.h"

namespace h264test {

// nC of the blocks of one macroblock as the standard derives it, from the TotalCoeff values the
// test records for the macroblock and for its left and above neighbours (null: unavailable).
struct NcModel {
  uint8_t own[24] = {};
  const uint8_t* left = nullptr;
  const uint8_t* above = nullptr;

  static int combine(bool availableA, int nA, bool availableB, int nB) {
    if (availableA && availableB) return (nA + nB + 1) >> 1;
    return (availableA ? nA : 0) + (availableB ? nB : 0);
  }
  // Raster 4x4 block.
  int luma(int block) const {
    bool hasA = (block & 3) != 0 || left != nullptr;
    bool hasB = block >= 4 || above != nullptr;
    int nA = (block & 3) != 0 ? own[block - 1] : (left != nullptr ? left[block + 3] : 0);
    int nB = block >= 4 ? own[block - 4] : (above != nullptr ? above[block + 12] : 0);
    return combine(hasA, nA, hasB, nB);
  }
  // Chroma 4x4 block 0..3 of a component.
  int chroma(int component, int block) const {
    int base = 16 + 4 * component;
    bool hasA = (block & 1) != 0 || left != nullptr;
    bool hasB = block >= 2 || above != nullptr;
    int nA = (block & 1) != 0 ? own[base + block - 1] : (left != nullptr ? left[base + block + 1] : 0);
    int nB = block >= 2 ? own[base + block - 2] : (above != nullptr ? above[base + block + 2] : 0);
    return combine(hasA, nA, hasB, nB);
  }
};

// Writes elements into a BitWriteBuffer.
class CavlcTestWriter {
 public:
  h264::BitWriteBuffer& bits() { return bits_; }

  void ue(uint32_t value) { bits_.writeUe(value); }
  void se(int32_t value) { bits_.writeSe(value); }
  void u(uint32_t value, uint32_t n) { bits_.writeCode(value, n); }
  void flag(bool value) { bits_.writeFlag(value); }
  // A string of '0' and '1' (other characters are ignored).
  void pattern(const std::string& text) {
    for (char c : text)
      if (c == '0' || c == '1') bits_.writeFlag(c == '1');
  }
  // te() with range values 0..range - 1.
  void te(uint32_t value, uint32_t range) {
    if (range == 2)
      flag(value == 0);
    else if (range > 2)
      ue(value);
  }
  // coded_block_pattern: the codeNum that gives cbp in the intra or inter column.
  void cbp(uint32_t cbp, bool intra) {
    const uint8_t* table = intra ? h264::kCodedBlockPatternIntra : h264::kCodedBlockPatternInter;
    for (uint32_t codeNum = 0; codeNum < 48; ++codeNum) {
      if (table[codeNum] == cbp) {
        ue(codeNum);
        return;
      }
    }
    throw std::invalid_argument("no coded_block_pattern code");
  }
  void code(const h264::VlcCode& c) {
    if (c.length == 0) throw std::invalid_argument("not a code word");
    bits_.writeCode(c.code, c.length);
  }
  void pcmAlignment() {
    while (!bits_.isByteAligned()) bits_.writeFlag(false);
  }

  // The slice data ends: rbsp_stop_one_bit and alignment. Returns the bit length a NAL unit
  // reader gives such a payload (up to and including the stop bit).
  uint32_t finish() {
    uint32_t length = static_cast<uint32_t>(bits_.bitCount()) + 1;
    bits_.writeTrailingBits();
    return length;
  }

  // One residual block. coeffLevel holds the maxNumCoeff levels in coefficient order (scan
  // order, starting at the block's first coded position). Returns TotalCoeff.
  int residualBlock(const int32_t* coeffLevel, int maxNumCoeff, int nC) {
    int32_t levels[16];
    int positions[16];
    int totalCoeff = 0;
    for (int i = maxNumCoeff - 1; i >= 0; --i) {
      if (coeffLevel[i] != 0) {
        levels[totalCoeff] = coeffLevel[i];
        positions[totalCoeff] = i;
        ++totalCoeff;
      }
    }
    int trailingOnes = 0;
    while (trailingOnes < totalCoeff && trailingOnes < 3 && std::abs(levels[trailingOnes]) == 1) ++trailingOnes;
    code(coeffToken(nC, trailingOnes, totalCoeff));
    if (totalCoeff == 0) return 0;
    for (int i = 0; i < trailingOnes; ++i) flag(levels[i] < 0);

    int suffixLength = totalCoeff > 10 && trailingOnes < 3 ? 1 : 0;
    for (int i = trailingOnes; i < totalCoeff; ++i) {
      int32_t value = levels[i];
      int64_t levelCode = value > 0 ? 2 * int64_t{value} - 2 : -2 * int64_t{value} - 1;
      if (i == trailingOnes && trailingOnes < 3) levelCode -= 2;
      writeLevel(levelCode, suffixLength);
      if (suffixLength == 0) suffixLength = 1;
      if (std::abs(value) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }

    int totalZeros = positions[0] + 1 - totalCoeff;
    if (totalCoeff < maxNumCoeff) {
      if (maxNumCoeff == 4)
        code(h264::kTotalZerosChromaDc420[totalCoeff][totalZeros]);
      else
        code(h264::kTotalZeros4x4[totalCoeff][totalZeros]);
    }
    int zerosLeft = totalZeros;
    for (int i = 0; i < totalCoeff - 1 && zerosLeft > 0; ++i) {
      int run = positions[i] - positions[i + 1] - 1;
      code(h264::kRunBefore[zerosLeft > 6 ? 7 : zerosLeft][run]);
      zerosLeft -= run;
    }
    return totalCoeff;
  }

  static h264::VlcCode coeffToken(int nC, int trailingOnes, int totalCoeff) {
    if (nC == -1) return h264::kCoeffTokenChromaDc420[trailingOnes][totalCoeff];
    if (nC < 2) return h264::kCoeffTokenNc0to1[trailingOnes][totalCoeff];
    if (nC < 4) return h264::kCoeffTokenNc2to3[trailingOnes][totalCoeff];
    if (nC < 8) return h264::kCoeffTokenNc4to7[trailingOnes][totalCoeff];
    return h264::kCoeffTokenNc8up[trailingOnes][totalCoeff];
  }

  // level_prefix and level_suffix of a levelCode, with the shortest prefix that holds it.
  void writeLevel(int64_t levelCode, int suffixLength) {
    for (int prefix = 0; prefix < 32; ++prefix) {
      int suffixSize = prefix >= 15 ? prefix - 3 : (prefix == 14 && suffixLength == 0 ? 4 : suffixLength);
      int64_t base = int64_t{prefix < 15 ? prefix : 15} << suffixLength;
      if (prefix >= 15 && suffixLength == 0) base += 15;
      if (prefix >= 16) base += (int64_t{1} << (prefix - 3)) - 4096;
      int64_t suffix = levelCode - base;
      if (suffix >= 0 && suffix < (int64_t{1} << suffixSize)) {
        for (int z = 0; z < prefix; ++z) flag(false);
        flag(true);
        if (suffixSize > 0) u(static_cast<uint32_t>(suffix), static_cast<uint32_t>(suffixSize));
        return;
      }
    }
    throw std::invalid_argument("level too large");
  }

 private:
  h264::BitWriteBuffer bits_;
};

}  // namespace h264test
