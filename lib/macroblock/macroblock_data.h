#pragma once
#include <cstdint>
#include <cstring>

namespace h264 {

struct Picture;

// Macroblock modes, numbered the same way everywhere in the library.
enum MbMode : int32_t {
  Skip = 0,          // P_Skip in P slices; B_Skip and B_Direct_16x16 in B slices
  Inter16x16 = 1,
  Inter16x8 = 2,
  Inter8x16 = 3,
  Inter8x8 = 4,      // P_8x8, B_8x8
  Inter8x8Ref0 = 5,  // P_8x8ref0
  IntraNxN = 6,      // intra 4x4, or intra 8x8 with transformSize8x8Flag
  Intra16x16 = 7,    // 7..30: 7 + prediction mode + 4 * chroma cbp + 12 * (luma cbp is 15)
  IntraPcm = 31,
  IntraBase = 36,    // predicted from the up-sampled base layer
};

inline bool isIntraMode(int32_t mode) { return mode >= IntraNxN; }
inline bool isInterMode(int32_t mode) { return mode < IntraNxN; }
inline bool isIntra16x16Mode(int32_t mode) { return mode >= Intra16x16 && mode < IntraPcm; }
// Intra16x16 mode decomposition.
inline int32_t intra16x16PredMode(int32_t mode) { return (mode - Intra16x16) % 4; }
inline int32_t intra16x16ChromaCbp(int32_t mode) { return ((mode - Intra16x16) / 4) % 3; }
inline bool intra16x16LumaCbp15(int32_t mode) { return mode - Intra16x16 >= 12; }

// Sub-macroblock modes of one 8x8 block.
enum BlockMode : int32_t {
  Direct = 0,
  Block8x8 = 8,
  Block8x4 = 9,
  Block4x8 = 10,
  Block4x4 = 11,
};

struct Mv {
  int16_t x = 0;
  int16_t y = 0;
  bool operator==(const Mv&) const = default;
};

// Motion of one macroblock and one list.
struct MotionData {
  Mv mv[16];               // per 4x4 block, raster; quarter samples (field units for field macroblocks)
  bool fieldFlag = false;
  int8_t refIdx[4] = {-1, -1, -1, -1};  // per 8x8 block: ref_idx + 1; -1 = list not used
  const Picture* refPic[4] = {};         // the picture refIdx selects, set when decoded
  uint64_t refPicUid[4] = {};            // its uid, which stays valid when the store is reused
  uint16_t motionPredFlags = 0;          // one bit per 4x4 block

  // All vectors zero, flags cleared, the four reference indices set to r (-1 for intra).
  void clear(int8_t r) {
    for (Mv& v : mv) v = Mv{};
    fieldFlag = false;
    motionPredFlags = 0;
    for (int i = 0; i < 4; ++i) {
      refIdx[i] = r;
      refPic[i] = nullptr;
      refPicUid[i] = 0;
    }
  }
};

// Motion vector differences of one macroblock and list; only CABAC contexts read them.
struct MvdData {
  Mv mvd[16];
  bool fieldFlag = false;
  void clear() {
    for (Mv& v : mvd) v = Mv{};
    fieldFlag = false;
  }
};

// The transform coefficient levels of one macroblock.
//   luma 4x4 block b: entries 16b..16b+15, raster inside the block;
//   luma 8x8 block k (raster 0..3): entries 64k..64k+63, raster inside the 8x8 block;
//   Intra16x16 DC: entry 0 of each luma 4x4 block;
//   chroma: Cb 4x4 block c at 256 + 16c, Cr at 320 + 16c, the DC of block c at its entry 0.
// The coefficient half is what reconstruction uses; the level half keeps the parsed levels for
// the decoding that reads them again (progressive refinement, coefficient combination). The
// level half lives beside the store in its control and is absent (null) where no such decoding
// can follow: the AVC layer of a stream without scalable layers.
// An I_PCM macroblock keeps its 384 sample bytes in the coefficient memory (see pcmSamples).
struct CoefficientStore {
  static constexpr int Entries = 384;
  static constexpr int CbOffset = 256;
  static constexpr int CrOffset = 320;

  int16_t coefficient[Entries];
  uint8_t totalCoeff[24];  // TotalCoeff of the 16 luma and 8 chroma AC blocks (CAVLC nC)
  int16_t* level = nullptr;  // Entries values, or null

  void clear() {
    std::memset(coefficient, 0, sizeof(coefficient));
    if (level != nullptr) std::memset(level, 0, sizeof(int16_t) * Entries);
    std::memset(totalCoeff, 0, sizeof(totalCoeff));
  }
  // Entries first .. first + count - 1 of both halves set to zero.
  void clearEntries(int first, int count) {
    std::memset(coefficient + first, 0, sizeof(int16_t) * count);
    if (level != nullptr) std::memset(level + first, 0, sizeof(int16_t) * count);
  }
  void copyValuesToLevels() {
    if (level != nullptr) std::memcpy(level, coefficient, sizeof(int16_t) * Entries);
  }
  void swapValuesAndLevels() {
    if (level == nullptr) return;
    for (int i = 0; i < Entries; ++i) {
      int16_t t = coefficient[i];
      coefficient[i] = level[i];
      level[i] = t;
    }
  }
  // The level half from entry `first` on, null when the store keeps none.
  int16_t* levelsAt(int first) { return level != nullptr ? level + first : nullptr; }
  void setTotalCoeff(uint8_t value) { std::memset(totalCoeff, value, sizeof(totalCoeff)); }
  int16_t* lumaBlock(int block4x4) { return coefficient + 16 * block4x4; }
  int16_t* luma8x8Block(int block8x8) { return coefficient + 64 * block8x8; }
  int16_t* chromaBlock(int component, int block) {
    return coefficient + (component == 0 ? CbOffset : CrOffset) + 16 * block;
  }
  // 256 luma, 64 Cb, 64 Cr bytes in raster order.
  uint8_t* pcmSamples() { return reinterpret_cast<uint8_t*>(coefficient); }
  const uint8_t* pcmSamples() const { return reinterpret_cast<const uint8_t*>(coefficient); }
};

// cbpBits layout: bits 0-15 one per luma 4x4 block; bits 24-27 the luma cbp; bits 28-29 chroma cbp.
namespace CbpBits {
inline constexpr uint32_t LumaBlocksMask = 0xFFFF;
inline constexpr int LumaCbpShift = 24;
inline constexpr int ChromaCbpShift = 28;
// The luma 4x4 bits of 8x8 block k (raster 0..3).
inline constexpr uint32_t blocksOf8x8[4] = {0x0033, 0x00CC, 0x3300, 0xCC00};
inline uint32_t fromCodedBlockPattern(uint32_t cbp) {
  uint32_t bits = 0;
  for (int k = 0; k < 4; ++k)
    if (cbp & (1u << k)) bits |= blocksOf8x8[k] | (1u << (LumaCbpShift + k));
  return bits | ((cbp >> 4) << ChromaCbpShift);
}
inline uint32_t lumaCbp(uint32_t bits) { return (bits >> LumaCbpShift) & 0xF; }
inline uint32_t chromaCbp(uint32_t bits) { return (bits >> ChromaCbpShift) & 0x3; }
}  // namespace CbpBits

// codedBlockBits layout.
namespace CodedBlockBits {
inline constexpr int CbAcShift = 16;   // 16-19 Cb AC blocks, 20-23 Cr AC blocks
inline constexpr int ChromaDcShift = 24;  // 24 Cb DC, 25 Cr DC
inline constexpr int LumaDcBit = 26;   // Intra16x16 DC
}  // namespace CodedBlockBits

// The parsed data of one macroblock: the seam between the entropy readers and reconstruction.
struct MacroblockData {
  int32_t sliceId = -1;
  bool baseModeFlag = false;
  int32_t mbMode = Skip;
  uint32_t cbpBits = 0;
  uint32_t codedBlockBits = 0;
  uint16_t listUsage = 0;     // four bits per 8x8 block in raster order: bit 0 list 0, bit 1 list 1
  uint8_t chromaPredMode = 0;
  int32_t blockModes[4] = {Block8x8, Block8x8, Block8x8, Block8x8};
  int8_t intraPredModes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  uint8_t qp = 0;
  uint16_t residualPredFlags = 0;
  bool transformSize8x8Flag = false;
  bool skipFlag = true;       // a fresh record reads as skipped, so the sentinel always does
  bool inCropWindow = false;
  bool fieldFlag = false;     // mb_field_decoding_flag
  bool smoothedRefFlag = false;

  CoefficientStore* coefficients = nullptr;
  MvdData* mvd[2] = {};
  MotionData* motion[2] = {};

  // Motion saved before a progressive refinement slice refines it.
  struct SavedMotion {
    int32_t mbMode = Skip;
    int32_t blockModes[4] = {Block8x8, Block8x8, Block8x8, Block8x8};
    MotionData* motion[2] = {};
  } savedMotion;
  bool hasSavedMotion = false;

  bool isIntra() const { return isIntraMode(mbMode); }
  bool isInter() const { return isInterMode(mbMode); }
  bool usesList(int block8x8, int list) const { return (listUsage >> (4 * block8x8 + list)) & 1; }

  // The reset a macroblock gets when a picture's parser touches it first.
  void reset() {
    listUsage = 0;
    baseModeFlag = false;
    mbMode = Skip;
    cbpBits = 0;
    codedBlockBits = 0;
    residualPredFlags = 0;
    transformSize8x8Flag = false;
    inCropWindow = false;
    smoothedRefFlag = false;
    chromaPredMode = 0;
    for (int8_t& m : intraPredModes) m = 2;
    for (int32_t& b : blockModes) b = Block8x8;
  }
};

}  // namespace h264
