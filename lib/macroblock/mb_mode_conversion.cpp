/*
 * Turns the type numbers read from the bitstream into the mode and list bits that the parser
 * branches on. convertMbType runs first and writes the macroblock's mode together with listUsage,
 * which holds one 4-bit group per 8x8 block with list 0 in bit 0 and list 1 in bit 1. For 8x8
 * partitioning convertSubMbType then fills in one block at a time, replacing that block's group
 * and leaving the other three.
 */
#include "macroblock/mb_mode_conversion.h"

#include "macroblock/mb_type_tables.h"

namespace h264 {

namespace {

// The four listUsage bits of each 8x8 block covered by the partitions of an inter type; the
// prediction modes L0, L1 and Bi have the list bits as their values.
uint16_t partitionListUsage(const InterMbTypeInfo& type) {
  auto bits = [](MbPartPred pred) -> uint16_t { return pred <= kPredBi ? pred : 0; };
  if (type.numMbPart == 1) return static_cast<uint16_t>(bits(type.mbPartPredMode[0]) * 0x1111);
  if (type.numMbPart == 2) {
    // Multiplying copies the 4-bit value into the chosen groups: L0 (1) above Bi (3) gives 0x0011
    // + 0x3300 = 0x3311.
    uint16_t first = bits(type.mbPartPredMode[0]);
    uint16_t second = bits(type.mbPartPredMode[1]);
    if (type.mbPartWidth == 16) return static_cast<uint16_t>(first * 0x0011 + second * 0x1100);  // 16x8
    return static_cast<uint16_t>(first * 0x0101 + second * 0x1010);                            // 8x16
  }
  return 0;  // direct and 8x8 types: decided per block later
}

int32_t interMode(const InterMbTypeInfo& type, int32_t eightByEightMode) {
  switch (type.numMbPart) {
    // Zero partitions marks B_Direct_16x16, which shares the Skip mode with skipped macroblocks.
    case 0: return Skip;
    case 1: return Inter16x16;
    case 2: return type.mbPartWidth == 16 ? Inter16x8 : Inter8x16;
    default: return eightByEightMode;
  }
}

int32_t subBlockMode(const SubMbTypeInfo& type) {
  if (type.subMbPredMode == kPredDirect) return Direct;
  if (type.numSubMbPart == 1) return Block8x8;
  if (type.numSubMbPart == 4) return Block4x4;
  return type.subMbPartWidth == 8 ? Block8x4 : Block4x8;
}

Status setIntraMode(int32_t iMbType, MacroblockData& mb) {
  if (iMbType < 0 || iMbType >= kIMbTypeCount) return Failed;
  mb.mbMode = IntraNxN + iMbType;  // I_NxN 6, I_16x16_* 7..30, I_PCM 31
  mb.listUsage = 0;
  return Ok;
}

}  // namespace

Status convertMbType(int32_t sliceType, int32_t mbType, MacroblockData& mb) {
  switch (sliceType) {
    case 0:  // P
      if (mbType < -1) return Failed;
      if (mbType >= kPSliceIntraMbTypeOffset) return setIntraMode(mbType - kPSliceIntraMbTypeOffset, mb);
      mb.mbMode = mbType + 1;  // -1 (P_Skip) 0, P_L0_16x16 1, ..., P_8x8 4, P_8x8ref0 5
      mb.listUsage = 0x1111;
      return Ok;
    case 1:  // B
      if (mbType < 0) return Failed;
      // The intra test comes before the table lookups, so only values below the offset index
      // kBMbTypes.
      if (mbType >= kBSliceIntraMbTypeOffset) return setIntraMode(mbType - kBSliceIntraMbTypeOffset, mb);
      mb.mbMode = interMode(kBMbTypes[mbType], Inter8x8);
      mb.listUsage = partitionListUsage(kBMbTypes[mbType]);
      return Ok;
    case 2:  // I
      return setIntraMode(mbType, mb);
    default:
      return Failed;
  }
}

Status convertSubMbType(int32_t sliceType, uint32_t subMbType, int block8x8, MacroblockData& mb) {
  const SubMbTypeInfo* type = nullptr;
  if (sliceType == 0 && subMbType < static_cast<uint32_t>(kPSubMbTypeCount)) type = &kPSubMbTypes[subMbType];
  if (sliceType == 1 && subMbType < static_cast<uint32_t>(kBSubMbTypeCount)) type = &kBSubMbTypes[subMbType];
  if (type == nullptr || block8x8 < 0 || block8x8 > 3) return Failed;
  mb.blockModes[block8x8] = subBlockMode(*type);
  uint32_t usage = type->subMbPredMode <= kPredBi ? type->subMbPredMode : 0;
  int shift = 4 * block8x8;
  // Only this block's group changes: for block 2 and Bi the shift is 8, the mask clears 0x0F00 and
  // 0x0300 goes in. A direct block stores 0 here.
  mb.listUsage = static_cast<uint16_t>((mb.listUsage & ~(0xFu << shift)) | (usage << shift));
  return Ok;
}

}  // namespace h264
