#pragma once
#include <cstdint>

namespace h264 {

// Prediction mode of a macroblock partition or sub-macroblock (MbPartPredMode, SubMbPredMode).
// For the inter modes bit 0 means list 0 is used and bit 1 means list 1 is used.
enum MbPartPred : uint8_t {
  kPredNa = 0,  // no value in the table
  kPredL0 = 1,
  kPredL1 = 2,
  kPredBi = 3,
  kPredDirect = 4,
  kPredIntraNxN = 5,  // Intra_4x4, or Intra_8x8 with transform_size_8x8_flag
  kPredIntra16x16 = 6,
};

// Table 7-11, macroblock types of I slices, [mb_type 0..25]. Values without meaning for a type
// (I_NxN, I_PCM) are -1; I_PCM has MbPartPredMode kPredNa.
struct IMbTypeInfo {
  const char* name;
  MbPartPred mbPartPredMode;
  int8_t intra16x16PredMode;       // 0 vertical, 1 horizontal, 2 DC, 3 plane
  int8_t codedBlockPatternChroma;  // 0..2
  int8_t codedBlockPatternLuma;    // 0 or 15
};
inline constexpr int kIMbTypeCount = 26;
inline constexpr int kMbTypeINxN = 0;
inline constexpr int kMbTypeIPcm = 25;
extern const IMbTypeInfo kIMbTypes[kIMbTypeCount];

// Tables 7-13 and 7-14, macroblock types of P/SP and B slices. NumMbPart 0 stands for "na"
// (B_Direct_16x16, B_Skip); the 8x8 types have kPredNa in both partitions.
struct InterMbTypeInfo {
  const char* name;
  uint8_t numMbPart;
  MbPartPred mbPartPredMode[2];  // partitions 0 and 1
  uint8_t mbPartWidth;
  uint8_t mbPartHeight;
};
inline constexpr int kPMbTypeCount = 5;   // mb_type 0..4; 5..30 are I types (mb_type - 5)
inline constexpr int kBMbTypeCount = 23;  // mb_type 0..22; 23..48 are I types (mb_type - 23)
inline constexpr int kPSliceIntraMbTypeOffset = kPMbTypeCount;
inline constexpr int kBSliceIntraMbTypeOffset = kBMbTypeCount;
extern const InterMbTypeInfo kPMbTypes[kPMbTypeCount];  // [mb_type]
extern const InterMbTypeInfo kPSkipMbType;              // the inferred P_Skip
extern const InterMbTypeInfo kBMbTypes[kBMbTypeCount];  // [mb_type]
extern const InterMbTypeInfo kBSkipMbType;              // the inferred B_Skip

// Tables 7-17 and 7-18, sub-macroblock types of P and B slices, [sub_mb_type].
struct SubMbTypeInfo {
  const char* name;
  uint8_t numSubMbPart;
  MbPartPred subMbPredMode;
  uint8_t subMbPartWidth;
  uint8_t subMbPartHeight;
};
inline constexpr int kPSubMbTypeCount = 4;
inline constexpr int kBSubMbTypeCount = 13;
extern const SubMbTypeInfo kPSubMbTypes[kPSubMbTypeCount];
extern const SubMbTypeInfo kBSubMbTypes[kBSubMbTypeCount];

}  // namespace h264
