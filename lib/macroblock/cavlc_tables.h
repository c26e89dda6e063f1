#pragma once
#include <array>
#include <bit>
#include <cstdint>

namespace h264 {

// One code word of a variable-length code: `code` written MSB first in `length` bits
// (length 6, code 5 is 000101). Length 0 marks a combination the code does not have.
struct VlcCode {
  uint8_t length;
  uint16_t code;
};

// ---------------------------------------------------------------------------------------------
// The code tables, in the standard's indexing.

// Table 9-5, coeff_token, indexed [TrailingOnes 0..3][TotalCoeff 0..16] per nC class.
extern const VlcCode kCoeffTokenNc0to1[4][17];   // 0 <= nC < 2
extern const VlcCode kCoeffTokenNc2to3[4][17];   // 2 <= nC < 4
extern const VlcCode kCoeffTokenNc4to7[4][17];   // 4 <= nC < 8
extern const VlcCode kCoeffTokenNc8up[4][17];    // 8 <= nC: the 6-bit fixed-length code
extern const VlcCode kCoeffTokenChromaDc420[4][5];  // nC = -1, [TrailingOnes][TotalCoeff 0..4]
extern const VlcCode kCoeffTokenChromaDc422[4][9];  // nC = -2, [TrailingOnes][TotalCoeff 0..8]

// Tables 9-7 and 9-8, total_zeros of 4x4 blocks: [TotalCoeff 1..15][total_zeros 0..16 - TotalCoeff].
// Row 0 is unused so that TotalCoeff indexes directly.
extern const VlcCode kTotalZeros4x4[16][16];
// Table 9-9a, total_zeros of 4:2:0 chroma DC: [TotalCoeff 1..3][total_zeros 0..4 - TotalCoeff].
extern const VlcCode kTotalZerosChromaDc420[4][4];
// Table 9-9b, total_zeros of 4:2:2 chroma DC: [TotalCoeff 1..7][total_zeros 0..8 - TotalCoeff].
extern const VlcCode kTotalZerosChromaDc422[8][8];

// Table 9-10, run_before: [zerosLeft 1..7][run_before 0..14]; row 7 stands for zerosLeft > 6.
// Row 0 is unused.
extern const VlcCode kRunBefore[8][15];

// Table 9-4, coded_block_pattern per codeNum 0..47 (chroma_format_idc 1 and 2), for
// Intra_4x4/Intra_8x8 macroblocks and for inter macroblocks. Bits 0-3 luma, bits 4-5 chroma.
extern const uint8_t kCodedBlockPatternIntra[48];
extern const uint8_t kCodedBlockPatternInter[48];

// ---------------------------------------------------------------------------------------------
// Decode lookups, derived once from the code tables above.
//
// A code word is found from the next 16 bits of the stream (MSB first; bits past the end of the
// payload may be anything): the count of leading zero bits selects a row, the bits after the
// first one bit select the entry. One peek of 16 bits and one skip of `length` bits decode a
// symbol. A code word of zeros only (such as run_before's "0") is found at every count of
// leading zeros from its own length up. The caller checks that `length` bits are really left.

// A decoded symbol; length 0 means the bits are no code word of the table.
struct VlcSymbol {
  uint8_t length;
  uint8_t value;
};

// One lookup table: row r (r leading zeros, 16 meaning sixteen zeros) spans the symbols
// kVlcSymbols[offset[r] .. offset[r] + 2^suffixBits[r] - 1].
struct VlcLookup {
  uint8_t suffixBits[17];
  uint16_t offset[17];
};

// The symbols of every lookup table below, one after the other (the count is checked against the
// derivation when the library is compiled).
inline constexpr int kVlcSymbolCount = 1031;
extern const std::array<VlcSymbol, kVlcSymbolCount> kVlcSymbols;

inline VlcSymbol decodeVlc(const VlcLookup& lookup, uint32_t next16Bits) {
  uint32_t bits = next16Bits & 0xFFFFu;
  uint32_t zeros = static_cast<uint32_t>(std::countl_zero(static_cast<uint16_t>(bits)));
  uint32_t afterOne = (bits << (zeros + 1)) & 0xFFFFu;  // the bits after the first one, left-aligned
  uint32_t suffix = afterOne >> (16 - lookup.suffixBits[zeros]);
  return kVlcSymbols[lookup.offset[zeros] + suffix];
}

// coeff_token: the lookup per nC class, the symbol value packs TotalCoeff and TrailingOnes.
enum CoeffTokenClass : uint8_t {
  kCoeffTokenClassNc0to1 = 0,
  kCoeffTokenClassNc2to3 = 1,
  kCoeffTokenClassNc4to7 = 2,
  kCoeffTokenClassNc8up = 3,
  kCoeffTokenClassChromaDc420 = 4,  // nC = -1
  kCoeffTokenClassChromaDc422 = 5,  // nC = -2
};
inline constexpr CoeffTokenClass coeffTokenClass(int nC) {
  if (nC == -1) return kCoeffTokenClassChromaDc420;
  if (nC < 0) return kCoeffTokenClassChromaDc422;
  if (nC < 2) return kCoeffTokenClassNc0to1;
  if (nC < 4) return kCoeffTokenClassNc2to3;
  if (nC < 8) return kCoeffTokenClassNc4to7;
  return kCoeffTokenClassNc8up;
}
inline constexpr uint8_t coeffTokenValue(int totalCoeff, int trailingOnes) {
  return static_cast<uint8_t>((totalCoeff << 2) | trailingOnes);
}
inline constexpr int coeffTokenTotalCoeff(uint8_t value) { return value >> 2; }
inline constexpr int coeffTokenTrailingOnes(uint8_t value) { return value & 3; }

extern const std::array<VlcLookup, 6> kCoeffTokenLookup;  // [CoeffTokenClass]

// total_zeros: [TotalCoeff] as in the code tables (row 0 decodes nothing); the value is total_zeros.
extern const std::array<VlcLookup, 16> kTotalZeros4x4Lookup;
extern const std::array<VlcLookup, 4> kTotalZerosChromaDc420Lookup;
extern const std::array<VlcLookup, 8> kTotalZerosChromaDc422Lookup;

// run_before: [min(zerosLeft, 7)] (row 0 decodes nothing); the value is run_before.
extern const std::array<VlcLookup, 8> kRunBeforeLookup;

}  // namespace h264
