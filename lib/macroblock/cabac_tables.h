#pragma once
#include <array>
#include <cstdint>

namespace h264 {

// ---------------------------------------------------------------------------------------------
// Context initialisation, Tables 9-12 to 9-33: (m, n) per ctxIdx 0..1023. ctxIdx 0..459 serve
// 4:2:0 coding; 460..1023 (4:4:4 contexts) are kept for completeness.

struct CabacInitMn {
  int8_t m;
  int8_t n;
};
// "na": the table gives no values for this context (P and B elements in I slices, and ctxIdx 276,
// which the terminating decision never adapts).
inline constexpr CabacInitMn kCabacInitNa{-128, -128};
inline constexpr bool isCabacInitNa(CabacInitMn mn) { return mn.m == kCabacInitNa.m; }

inline constexpr int kCabacContextCount = 1024;
inline constexpr int kCabacContextCount420 = 460;

extern const CabacInitMn kCabacInitMnI[kCabacContextCount];      // [ctxIdx], I and SI slices
extern const CabacInitMn kCabacInitMnPB[3][kCabacContextCount];  // [cabac_init_idc][ctxIdx], P, SP, B

struct CabacContextState {
  uint8_t pStateIdx;
  uint8_t valMPS;
};
// The one-byte form of a context model: pStateIdx * 2 + valMPS.
inline constexpr uint8_t cabacStateByte(CabacContextState s) {
  return static_cast<uint8_t>((s.pStateIdx << 1) | s.valMPS);
}

// cabacInitIdc value that selects the I-slice table.
inline constexpr int kCabacInitIdcIntra = -1;

// Initial state of context ctxIdx (0..1023) for a slice with SliceQPY sliceQp (clipped to 0..51)
// and cabac_init_idc 0..2, or kCabacInitIdcIntra in I and SI slices. A context without values
// (na) starts from (m, n) = (0, 64); ctxIdx 276 is (pStateIdx 63, valMPS 0).
CabacContextState cabacInitialState(int sliceQp, int ctxIdx, int cabacInitIdc);

// ---------------------------------------------------------------------------------------------
// Arithmetic decoding engine.

// Table 9-44, rangeTabLPS[pStateIdx 0..63][qCodIRangeIdx 0..3].
extern const uint8_t kRangeTabLps[64][4];
// Table 9-45, state transitions [pStateIdx 0..63].
extern const uint8_t kTransIdxLps[64];
extern const uint8_t kTransIdxMps[64];

// The three engine tables in one array, derived from the above, so that a decision needs a
// single table: rangeTabLPS[p][q] at 4 * p + q, transIdxMPS[p] at 256 + p, transIdxLPS[p] at 320 + p.
inline constexpr int kCabacEngineTransMpsBase = 256;
inline constexpr int kCabacEngineTransLpsBase = 320;
extern const std::array<uint8_t, 384> kCabacEngineTable;

// ---------------------------------------------------------------------------------------------
// Context index derivation.

// Table 9-34, ctxIdxOffset of the syntax elements of 4:2:0 coding.
inline constexpr int kCtxIdxOffsetMbTypeSiPrefix = 0;
inline constexpr int kCtxIdxOffsetMbTypeI = 3;  // also the SI suffix
inline constexpr int kCtxIdxOffsetMbSkipFlagP = 11;
inline constexpr int kCtxIdxOffsetMbTypePPrefix = 14;
inline constexpr int kCtxIdxOffsetMbTypePSuffix = 17;
inline constexpr int kCtxIdxOffsetSubMbTypeP = 21;
inline constexpr int kCtxIdxOffsetMbSkipFlagB = 24;
inline constexpr int kCtxIdxOffsetMbTypeBPrefix = 27;
inline constexpr int kCtxIdxOffsetMbTypeBSuffix = 32;
inline constexpr int kCtxIdxOffsetSubMbTypeB = 36;
inline constexpr int kCtxIdxOffsetMvdX = 40;  // mvd_lX[][][0]
inline constexpr int kCtxIdxOffsetMvdY = 47;  // mvd_lX[][][1]
inline constexpr int kCtxIdxOffsetRefIdx = 54;
inline constexpr int kCtxIdxOffsetMbQpDelta = 60;
inline constexpr int kCtxIdxOffsetIntraChromaPredMode = 64;
inline constexpr int kCtxIdxOffsetPrevIntraPredModeFlag = 68;  // 4x4 and 8x8
inline constexpr int kCtxIdxOffsetRemIntraPredMode = 69;       // 4x4 and 8x8
inline constexpr int kCtxIdxOffsetMbFieldDecodingFlag = 70;
inline constexpr int kCtxIdxOffsetCodedBlockPatternLuma = 73;    // prefix
inline constexpr int kCtxIdxOffsetCodedBlockPatternChroma = 77;  // suffix
inline constexpr int kCtxIdxOffsetCodedBlockFlag = 85;                    // ctxBlockCat < 5
inline constexpr int kCtxIdxOffsetSignificantCoeffFlagFrame = 105;        // ctxBlockCat < 5
inline constexpr int kCtxIdxOffsetLastSignificantCoeffFlagFrame = 166;    // ctxBlockCat < 5
inline constexpr int kCtxIdxOffsetCoeffAbsLevelMinus1 = 227;              // ctxBlockCat < 5
inline constexpr int kCtxIdxOffsetEndOfSliceFlag = 276;  // also the I_PCM bin of mb_type
inline constexpr int kCtxIdxOffsetSignificantCoeffFlagField = 277;        // ctxBlockCat < 5
inline constexpr int kCtxIdxOffsetLastSignificantCoeffFlagField = 338;    // ctxBlockCat < 5
inline constexpr int kCtxIdxOffsetTransformSize8x8Flag = 399;
inline constexpr int kCtxIdxOffsetSignificantCoeffFlagFrameCat5 = 402;
inline constexpr int kCtxIdxOffsetLastSignificantCoeffFlagFrameCat5 = 417;
inline constexpr int kCtxIdxOffsetCoeffAbsLevelMinus1Cat5 = 426;
inline constexpr int kCtxIdxOffsetSignificantCoeffFlagFieldCat5 = 436;
inline constexpr int kCtxIdxOffsetLastSignificantCoeffFlagFieldCat5 = 451;
inline constexpr int kCtxIdxOffsetCodedBlockFlagCat5 = 1012;  // 4:4:4 only: 8x8 luma has no flag in 4:2:0

// Block categories (ctxBlockCat) of the residual blocks.
inline constexpr int kCtxBlockCatLumaDc = 0;    // Intra16x16 DC
inline constexpr int kCtxBlockCatLumaAc = 1;    // Intra16x16 AC
inline constexpr int kCtxBlockCatLuma4x4 = 2;
inline constexpr int kCtxBlockCatChromaDc = 3;
inline constexpr int kCtxBlockCatChromaAc = 4;
inline constexpr int kCtxBlockCatLuma8x8 = 5;

// BEGIN GENERATED ctx_block_cat_offset
// Generated by scripts/gen_tables.py from the H.264 tables; edit the script, not these lines.
// Table 9-40, ctxBlockCatOffset per ctxBlockCat 0..4.
inline constexpr uint8_t kCtxBlockCatOffsetCodedBlockFlag[5] = {0, 4, 8, 12, 16};
inline constexpr uint8_t kCtxBlockCatOffsetSignificantCoeffFlag[5] = {0, 15, 29, 44, 47};
inline constexpr uint8_t kCtxBlockCatOffsetLastSignificantCoeffFlag[5] = {0, 15, 29, 44, 47};
inline constexpr uint8_t kCtxBlockCatOffsetCoeffAbsLevelMinus1[5] = {0, 10, 20, 30, 39};
// END GENERATED ctx_block_cat_offset

// The first ctxIdx of a residual element for a block category 0..5 (ctxIdxOffset plus
// ctxBlockCatOffset; category 5 has offsets of its own). `field` selects the field-coded set.
inline constexpr int codedBlockFlagCtxBase(int ctxBlockCat) {  // categories 0..4
  return kCtxIdxOffsetCodedBlockFlag + kCtxBlockCatOffsetCodedBlockFlag[ctxBlockCat];
}
inline constexpr int significantCoeffFlagCtxBase(int ctxBlockCat, bool field) {
  if (ctxBlockCat == kCtxBlockCatLuma8x8)
    return field ? kCtxIdxOffsetSignificantCoeffFlagFieldCat5 : kCtxIdxOffsetSignificantCoeffFlagFrameCat5;
  return (field ? kCtxIdxOffsetSignificantCoeffFlagField : kCtxIdxOffsetSignificantCoeffFlagFrame) +
         kCtxBlockCatOffsetSignificantCoeffFlag[ctxBlockCat];
}
inline constexpr int lastSignificantCoeffFlagCtxBase(int ctxBlockCat, bool field) {
  if (ctxBlockCat == kCtxBlockCatLuma8x8)
    return field ? kCtxIdxOffsetLastSignificantCoeffFlagFieldCat5
                 : kCtxIdxOffsetLastSignificantCoeffFlagFrameCat5;
  return (field ? kCtxIdxOffsetLastSignificantCoeffFlagField : kCtxIdxOffsetLastSignificantCoeffFlagFrame) +
         kCtxBlockCatOffsetLastSignificantCoeffFlag[ctxBlockCat];
}
inline constexpr int coeffAbsLevelMinus1CtxBase(int ctxBlockCat) {
  if (ctxBlockCat == kCtxBlockCatLuma8x8) return kCtxIdxOffsetCoeffAbsLevelMinus1Cat5;
  return kCtxIdxOffsetCoeffAbsLevelMinus1 + kCtxBlockCatOffsetCoeffAbsLevelMinus1[ctxBlockCat];
}

// Table 9-43, ctxIdxInc of the 8x8 luma significance map per scanning position
// (levelListIdx 0..62): significant_coeff_flag for frame and for field coded blocks, and
// last_significant_coeff_flag (the same for both).
extern const uint8_t kSignificantCoeffFlagCtxIdxInc8x8Frame[63];
extern const uint8_t kSignificantCoeffFlagCtxIdxInc8x8Field[63];
extern const uint8_t kLastSignificantCoeffFlagCtxIdxInc8x8[63];

}  // namespace h264
