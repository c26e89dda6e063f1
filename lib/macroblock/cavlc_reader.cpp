/*
 * Parses the macroblock layer of a CAVLC slice from bits_ into the current MacroblockData, from
 * skip runs and types through motion data to residual coefficients. startSlice has to come first,
 * because it sets the bit source and the slice parameters the other reads rely on. The syntax
 * elements go through a few shared code readers, and luma and chroma residuals meet in
 * readResidualBlock. Apart from chroma DC, a residual block's code table depends on the TotalCoeff
 * counts of its neighbours, so blocks must be read in coding order and the counts kept current
 * even for macroblocks without residual.
 */
#include "macroblock/cavlc_reader.h"

#include <algorithm>
#include <bit>
#include <new>

#include "macroblock/cavlc_tables.h"
#include "macroblock/mb_mode_conversion.h"

namespace h264 {

namespace {

// Levels are stored as int16_t, so readResidualBlock rejects values outside this range before it
// narrows them.
constexpr int32_t kMinCoefficientLevel = -32768;
constexpr int32_t kMaxCoefficientLevel = 32767;
// The four 4x4 blocks of an 8x8 block in coding order, relative to its top-left 4x4 block.
constexpr int kSubBlocks[4] = {0, 1, 4, 5};
// Raster index of the top-left 4x4 block of each 8x8 block. Together with kSubBlocks, 8x8 block 3
// covers blocks 10, 11, 14 and 15.
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};

// Bit 3 of the raster index gives the 8x8 row and bit 1 the 8x8 column, so block 10 gives 2 | 1 =
// 3.
int block8x8Of(int block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

}  // namespace

CavlcReader::CavlcReader() = default;

// A failed allocation gives Failed and a null reader instead of an exception. The caller owns the
// object and releases it with destroy.
Status CavlcReader::create(CavlcReader*& reader) {
  reader = new (std::nothrow) CavlcReader();
  return reader != nullptr ? Ok : Failed;
}

Status CavlcReader::destroy(CavlcReader* reader) {
  delete reader;
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Codes

Status CavlcReader::readUe(uint32_t& value) {
  uint32_t next = 0;
  bits_->peek(next, 32);
  // For the code 00101, zeros is 2 and length is 5; the top five bits are 5, so the value is 4.
  // The length is at most 31 here, which keeps the shift by 32 - length defined.
  if (next >= 0x10000u) {  // at most 15 leading zeros: the whole code is in the peeked word
    uint32_t zeros = static_cast<uint32_t>(std::countl_zero(next));
    uint32_t length = 2 * zeros + 1;
    H264_RETURN_ON_ERROR(skipBits(length));
    value = (next >> (32 - length)) - 1;
    return Ok;
  }
  // Codes with 16 or more leading zeros can be longer than the peeked word, so they are read from
  // the start bit by bit. Nothing has been consumed yet at this point.
  uint32_t zeros = 0;
  for (;;) {
    uint32_t bit = 0;
    H264_RETURN_ON_ERROR(readBits(bit, 1));
    if (bit != 0) break;
    // At most 31 zeros are accepted, so the largest value is 2^32 - 2 and still fits in 32 bits.
    if (++zeros > 31) return Failed;
  }
  uint32_t rest = 0;
  if (zeros != 0) H264_RETURN_ON_ERROR(readBits(rest, zeros));
  value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
  return Ok;
}

Status CavlcReader::readSe(int32_t& value) {
  uint32_t code = 0;
  H264_RETURN_ON_ERROR(readUe(code));
  // Codes 1, 2, 3, 4 become 1, -1, 2, -2: odd codes are positive and even ones negative or zero.
  // The 64-bit sum keeps code + 1 from wrapping for the largest codes.
  int64_t magnitude = (int64_t{code} + 1) / 2;
  value = static_cast<int32_t>((code & 1) ? magnitude : -magnitude);
  return Ok;
}

Status CavlcReader::readTe(uint32_t& value, uint32_t range) {
  if (range == 0) return Failed;
  // An element with one possible value takes no bits. With one active reference, for example, the
  // index is 0 and the bit position does not move.
  if (range == 1) {
    value = 0;
    return Ok;
  }
  // Two values take a single inverted bit: 1 means 0 and 0 means 1.
  if (range == 2) {
    bool bit = false;
    H264_RETURN_ON_ERROR(readFlag(bit));
    value = bit ? 0 : 1;
    return Ok;
  }
  H264_RETURN_ON_ERROR(readUe(value));
  return value < range ? Ok : Failed;
}

// ---------------------------------------------------------------------------------------------
// Slice and macroblock level

Status CavlcReader::startSlice(const SliceHeader& header, BitReadBuffer& bits) {
  slice_ = MbSliceParameters::fromHeader(header);
  bits_ = &bits;
  // bits_ may move to fragment 0 later, while sliceBits_ keeps the slice's own reader so that
  // closeFragments can return to it.
  sliceBits_ = &bits;
  skipRunActive_ = !slice_.isI();
  skipRunLeft_ = 0;
  openFragments_ = 0;
  statistics_.reset();
  failureCause_ = nullptr;
  // The state above is already replaced when these checks fail, so a Failed start does not leave
  // the previous slice usable.
  if (slice_.entropyCodingMode) return Failed;  // a CABAC slice
  if (slice_.sliceType < 0 || slice_.sliceType > 2) return Failed;
  return Ok;
}

Status CavlcReader::finishSlice() {
  if (bits_ == nullptr) return Failed;
  if (!skipRunActive_ || skipRunLeft_ == 0) return Ok;
  // The end-of-data exception is caught here and turned into Failed, so this read reports it
  // through the status.
  try {
    return readUe(skipRunLeft_);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
}

Status CavlcReader::isMbSkipped(MbAccess& access, bool& skipped) {
  MacroblockData& mb = *access.current;
  // Neighbours read later take their nC from these counts, so a skipped macroblock must show zeros
  // and not leftovers from earlier use.
  mb.coefficients->setTotalCoeff(0);
  skipped = false;
  // The counter includes the current macroblock while a run lasts. A run of 2 gives 2 (skipped), 1
  // (skipped), then 0 for the coded macroblock that follows; the call after that reads the next
  // run.
  if (skipRunActive_) {
    if (skipRunLeft_ > 0) {
      --skipRunLeft_;
    } else {
      H264_RETURN_ON_ERROR(readUe(skipRunLeft_));
      if (skipRunLeft_ > slice_.picSizeInMbs) return Failed;  // a run never leaves the picture
    }
    skipped = skipRunLeft_ != 0;
  }
  mb.skipFlag = skipped;
  return Ok;
}

Status CavlcReader::isEndOfSlice(bool& end) {
  // Above 1, further skipped macroblocks are still due even if the data has run out. At 1 the
  // current macroblock is the last of its run, so the remaining bits decide.
  end = skipRunLeft_ > 1 ? false : !hasMoreRbspData();
  return Ok;
}

Status CavlcReader::readMbType(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // Cleared before the type is read, because the residual reads only set bits for coded blocks and
  // a macroblock without residual never reaches them.
  mb.codedBlockBits = 0;
  mb.coefficients->setTotalCoeff(0);
  uint32_t mbType = 0;
  H264_RETURN_ON_ERROR(readUe(mbType));
  if (mbType > 48) return Failed;  // beyond every slice type's range
  return convertMbType(slice_.sliceType, static_cast<int32_t>(mbType), mb);
}

Status CavlcReader::readSubMbTypes(MbAccess& access) {
  MacroblockData& mb = *access.current;
  for (int k = 0; k < 4; ++k) {
    uint32_t subMbType = 0;
    H264_RETURN_ON_ERROR(readUe(subMbType));
    // The conversion depends on the slice type, and a type it rejects stops the loop with the
    // earlier entries already converted.
    H264_RETURN_ON_ERROR(convertSubMbType(slice_.sliceType, subMbType, k, mb));
  }
  return Ok;
}

Status CavlcReader::readBaseModeFlag(MbAccess& access, bool& flag) {
  H264_RETURN_ON_ERROR(readFlag(flag));
  access.current->baseModeFlag = flag;
  access.current->coefficients->setTotalCoeff(0);
  return Ok;
}

Status CavlcReader::readResidualPredFlag(MbAccess& access) {
  bool flag = false;
  H264_RETURN_ON_ERROR(readFlag(flag));
  // One flag covers the whole macroblock, so all 16 bits are set or cleared together.
  access.current->residualPredFlags = flag ? 0xFFFF : 0;
  return Ok;
}

Status CavlcReader::readResidualPredFlagRefinement(MbAccess& access, uint32_t) { return readResidualPredFlag(access); }

Status CavlcReader::readSmoothedRefFlag(MbAccess& access) {
  bool flag = false;
  H264_RETURN_ON_ERROR(readFlag(flag));
  access.current->smoothedRefFlag = flag;
  return Ok;
}

// Sets or clears the bits of one partition, one bit per 4x4 block in raster order, and leaves the
// other partitions' bits as they were.
Status CavlcReader::readMotionPredFlag(MbAccess& access, int list, uint16_t bits) {
  if (list < 0 || list > 1) return Failed;
  bool flag = false;
  H264_RETURN_ON_ERROR(readFlag(flag));
  MotionData& motion = *access.current->motion[list];
  motion.motionPredFlags = static_cast<uint16_t>(flag ? motion.motionPredFlags | bits : motion.motionPredFlags & ~bits);
  return Ok;
}

Status CavlcReader::readMotionPredFlag8x8(MbAccess& access, int list, int block) {
  // 0x0033 marks blocks 0, 1, 4 and 5. Masking with 10 moves any block to the corner of its 8x8
  // block, so block 10 gives 0x0033 << 10 = 0xCC00.
  return readMotionPredFlag(access, list, static_cast<uint16_t>(0x0033u << (block & 10)));
}
Status CavlcReader::readMotionPredFlag8x16(MbAccess& access, int list, int block) {
  // The mask covers the two left columns; the right partition shifts it by 2 to 0xCCCC.
  return readMotionPredFlag(access, list, static_cast<uint16_t>(0x3333u << (block & 2)));
}
Status CavlcReader::readMotionPredFlag16x8(MbAccess& access, int list, int block) {
  // The mask covers the two upper rows; the lower partition shifts it by 8 to 0xFF00.
  return readMotionPredFlag(access, list, static_cast<uint16_t>(0x00FFu << (block & 8)));
}
Status CavlcReader::readMotionPredFlag16x16(MbAccess& access, int list, int) {
  return readMotionPredFlag(access, list, 0xFFFF);
}

Status CavlcReader::readMvd(MbAccess& access, int list, int block, int width4, int height4) {
  if (list < 0 || list > 1 || block < 0 || block > 15) return Failed;
  // The partition must lie inside the 4x4 grid, which keeps every index written below under 16.
  // Block 6 with width 2 ends at column 4 and passes; block 7 would not.
  if ((block & 3) + width4 > 4 || (block >> 2) + height4 > 4) return Failed;
  int32_t x = 0;
  int32_t y = 0;
  H264_RETURN_ON_ERROR(readSe(x));
  H264_RETURN_ON_ERROR(readSe(y));
  // Checked before the casts, since a larger value would wrap silently in int16_t.
  if (x < -32768 || x > 32767 || y < -32768 || y > 32767) return Failed;
  Mv mvd{static_cast<int16_t>(x), static_cast<int16_t>(y)};
  MvdData& data = *access.current->mvd[list];
  for (int r = 0; r < height4; ++r)
    for (int c = 0; c < width4; ++c) data.mvd[block + 4 * r + c] = mvd;
  return Ok;
}

Status CavlcReader::readRefIdx(MbAccess& access, int list, int block, int width8, int height8) {
  if (list < 0 || list > 1 || block < 0 || block > 15) return Failed;
  MacroblockData& mb = *access.current;
  bool fieldMbOfMbaff = access.mbaff && mb.fieldFlag;
  // A field macroblock in an MBAFF picture addresses the two fields of each frame separately, so
  // the number of indices doubles: 3 active references give a range of 6.
  uint32_t range = slice_.numRefIdxActive[list] << (fieldMbOfMbaff ? 1 : 0);
  uint32_t refIdx = 0;
  H264_RETURN_ON_ERROR(readTe(refIdx, range));
  int first = block8x8Of(block);
  if ((first & 1) + width8 > 2 || (first >> 1) + height8 > 2) return Failed;
  MotionData& motion = *mb.motion[list];
  // The value is stored plus one, so index 0 is kept as 1 and an index that was read is never
  // stored as 0.
  for (int r = 0; r < height8; ++r)
    for (int c = 0; c < width8; ++c) motion.refIdx[first + 2 * r + c] = static_cast<int8_t>(refIdx + 1);
  return Ok;
}

Status CavlcReader::readCbp(MbAccess& access) {
  MacroblockData& mb = *access.current;
  uint32_t codeNum = 0;
  H264_RETURN_ON_ERROR(readUe(codeNum));
  if (codeNum > 47) return Failed;
  // Intra and inter macroblocks map codeNum through different tables. A base mode macroblock uses
  // the inter table even when isIntra() holds.
  bool intraColumn = mb.isIntra() && !mb.baseModeFlag;
  uint32_t cbp = intraColumn ? kCodedBlockPatternIntra[codeNum] : kCodedBlockPatternInter[codeNum];
  mb.cbpBits = CbpBits::fromCodedBlockPattern(cbp);
  return Ok;
}

Status CavlcReader::readQpDelta(MbAccess& access) {
  int32_t delta = 0;
  H264_RETURN_ON_ERROR(readSe(delta));
  if (delta < -26 || delta > 25) return Failed;
  // QP wraps within 0..51: lastQp 50 with delta 5 gives 107 % 52 = 3. Adding 52 first keeps the
  // dividend from going negative for lastQp in that range.
  access.current->qp = static_cast<uint8_t>((access.lastQp + delta + 52) % 52);
  return Ok;
}

Status CavlcReader::readIntra4x4Mode(MbAccess& access, int block) {
  if (block < 0 || block > 15) return Failed;
  bool predicted = false;
  H264_RETURN_ON_ERROR(readFlag(predicted));
  // -1 records that the predicted mode applies. Otherwise the raw 3-bit remainder, 0..7, is
  // stored; it is not yet combined with the prediction.
  int8_t mode = -1;
  if (!predicted) {
    uint32_t rem = 0;
    H264_RETURN_ON_ERROR(readBits(rem, 3));
    mode = static_cast<int8_t>(rem);
  }
  access.current->intraPredModes[block] = mode;
  return Ok;
}

Status CavlcReader::readIntra8x8Mode(MbAccess& access, int block) {
  // The mask admits blocks 0, 2, 8 and 10, so the block + 5 written below is at most 15.
  if (block < 0 || block > 15 || (block & 5) != 0) return Failed;  // top-left 4x4 of an 8x8 block
  H264_RETURN_ON_ERROR(readIntra4x4Mode(access, block));
  int8_t* modes = access.current->intraPredModes;
  // All four 4x4 entries receive the mode, so a lookup by any 4x4 block of this 8x8 block finds
  // it.
  modes[block + 1] = modes[block + 4] = modes[block + 5] = modes[block];
  return Ok;
}

Status CavlcReader::readChromaPredMode(MbAccess& access) {
  uint32_t mode = 0;
  H264_RETURN_ON_ERROR(readUe(mode));
  if (mode > 3) return Failed;
  access.current->chromaPredMode = static_cast<uint8_t>(mode);
  return Ok;
}

Status CavlcReader::readTransformSizeFlag(MbAccess& access) {
  return readFlag(access.current->transformSize8x8Flag);
}

Status CavlcReader::readFieldFlag(MbAccess& access) {
  bool field = false;
  H264_RETURN_ON_ERROR(readFlag(field));
  access.setPairFieldFlag(field);
  return Ok;
}

Status CavlcReader::readPcm(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // PCM samples start on a byte boundary. The skipped alignment bits are not checked.
  uint32_t alignment = bits_->bitsToByteBoundary();
  if (alignment != 0) H264_RETURN_ON_ERROR(skipBits(alignment));
  uint8_t* samples = mb.coefficients->pcmSamples();
  // 384 samples are 256 luma and 128 chroma. The first sample in the stream is the top byte of
  // each word, hence the shifts from 24 down to 0.
  for (int i = 0; i < 384; i += 4) {
    uint32_t word = 0;
    H264_RETURN_ON_ERROR(readBits(word, 32));
    samples[i] = static_cast<uint8_t>(word >> 24);
    samples[i + 1] = static_cast<uint8_t>(word >> 16);
    samples[i + 2] = static_cast<uint8_t>(word >> 8);
    samples[i + 3] = static_cast<uint8_t>(word);
  }
  // PCM blocks count as having 16 coefficients each when later blocks derive their nC.
  mb.coefficients->setTotalCoeff(16);
  mb.codedBlockBits = 0xFFFF;
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Residual blocks

// nC of a luma 4x4 block (raster index) from the TotalCoeff of its left and above neighbours;
// an unavailable neighbour is the sentinel, whose counts are 0.
int CavlcReader::lumaNc(const MbAccess& access, int block) const {
  // The counts of blocks to the left and above inside this macroblock must already be stored.
  const uint8_t* own = access.current->coefficients->totalCoeff;
  int nA;
  int nB;
  bool availableA = true;
  bool availableB = true;
  if ((block & 3) != 0) {
    nA = own[block - 1];
  } else {
    NeighbourBlock a = access.leftOfLumaBlock(block);
    availableA = a.available;
    // The neighbour is dereferenced before its availability is tested, which relies on mb being
    // valid for an unavailable block too.
    nA = a.mb->coefficients->totalCoeff[a.block4x4()];
  }
  if (block >= 4) {
    nB = own[block - 4];
  } else {
    NeighbourBlock b = access.aboveOfLumaBlock(block);
    availableB = b.available;
    nB = b.mb->coefficients->totalCoeff[b.block4x4()];
  }
  // Two neighbours are averaged with rounding up, so 3 and 4 give 4. A single one is used as it
  // is, and with none nC is 0.
  if (availableA && availableB) return (nA + nB + 1) >> 1;
  return (availableA ? nA : 0) + (availableB ? nB : 0);
}

int CavlcReader::chromaNc(const MbAccess& access, int component, int block) const {
  // Chroma counts follow the 16 luma ones, four per component in 2x2 raster order, so block 3 of
  // component 1 is entry 23.
  int base = 16 + 4 * component;
  const uint8_t* own = access.current->coefficients->totalCoeff + base;
  int nA;
  int nB;
  bool availableA = true;
  bool availableB = true;
  if ((block & 1) != 0) {
    nA = own[block - 1];
  } else {
    NeighbourBlock a = access.leftOfChromaBlock(block);
    availableA = a.available;
    // The neighbour's sample position is turned into its 2x2 block: xW = 4, yW = 0 gives block 1.
    nA = a.mb->coefficients->totalCoeff[base + (a.yW >> 2) * 2 + (a.xW >> 2)];
  }
  if (block >= 2) {
    nB = own[block - 2];
  } else {
    NeighbourBlock b = access.aboveOfChromaBlock(block);
    availableB = b.available;
    nB = b.mb->coefficients->totalCoeff[base + (b.yW >> 2) * 2 + (b.xW >> 2)];
  }
  if (availableA && availableB) return (nA + nB + 1) >> 1;
  return (availableA ? nA : 0) + (availableB ? nB : 0);
}

// Decodes in bitstream order: token, trailing-one signs, levels, total zeros, runs. Everything is
// held in local arrays until the block is complete. Levels come highest frequency first, so
// level[0] belongs to the last nonzero scan position. The arrays receive nonzero coefficients
// only; other entries keep what they held.
Status CavlcReader::readResidualBlock(int nC, int maxNumCoeff, const uint16_t* positions, int16_t* coefficients,
                                      int16_t* levels, int& totalCoeffOut) {
  uint32_t next = 0;
  bits_->peek(next, 16);
  VlcSymbol token = decodeVlc(kCoeffTokenLookup[coeffTokenClass(nC)], next);
  if (token.length == 0) return Failed;
  H264_RETURN_ON_ERROR(skipBits(token.length));
  int totalCoeff = coeffTokenTotalCoeff(token.value);
  int trailingOnes = coeffTokenTrailingOnes(token.value);
  totalCoeffOut = 0;
  if (totalCoeff == 0) return Ok;
  // This bound also keeps the accesses to level and runs inside their 16 entries.
  if (totalCoeff > maxNumCoeff || trailingOnes > totalCoeff) return Failed;

  int32_t level[16];
  if (trailingOnes > 0) {
    uint32_t signs = 0;
    H264_RETURN_ON_ERROR(readBits(signs, static_cast<uint32_t>(trailingOnes)));
    // The first sign bit read belongs to level[0]. Two signs read as 10 give -1 and then 1.
    for (int i = 0; i < trailingOnes; ++i) level[i] = 1 - 2 * static_cast<int32_t>((signs >> (trailingOnes - 1 - i)) & 1);
  }

  int suffixLength = totalCoeff > 10 && trailingOnes < 3 ? 1 : 0;
  for (int i = trailingOnes; i < totalCoeff; ++i) {
    uint32_t word = 0;
    bits_->peek(word, 32);
    if (word == 0) return Failed;  // level_prefix of 32 or more zeros
    int prefix = std::countl_zero(word);
    // The suffix normally has suffixLength bits. A prefix of 14 with suffixLength 0 has 4, and
    // from 15 on it grows as prefix - 3, so 12 bits at 15 and 13 at 16.
    int suffixSize = prefix >= 15 ? prefix - 3 : (prefix == 14 && suffixLength == 0 ? 4 : suffixLength);
    uint32_t suffix = 0;
    int codeLength = prefix + 1 + suffixSize;
    // Prefix, stop bit and suffix fit in the peeked word up to prefix 17. From 18 on the code is
    // at least 34 bits long, so the suffix needs a read of its own.
    if (codeLength <= 32) {
      if (suffixSize > 0) suffix = (word << (prefix + 1)) >> (32 - suffixSize);
      H264_RETURN_ON_ERROR(skipBits(static_cast<uint32_t>(codeLength)));
    } else {
      H264_RETURN_ON_ERROR(skipBits(static_cast<uint32_t>(prefix + 1)));
      H264_RETURN_ON_ERROR(readBits(suffix, static_cast<uint32_t>(suffixSize)));
    }
    // With suffixLength 1, prefix 3 and suffix 1, levelCode is (3 << 1) + 1 = 7. The prefix
    // contributes at most 15; the escape terms below extend the range beyond that.
    int64_t levelCode = (int64_t{std::min(15, prefix)} << suffixLength) + suffix;
    if (prefix >= 15 && suffixLength == 0) levelCode += 15;
    if (prefix >= 16) levelCode += (int64_t{1} << (prefix - 3)) - 4096;
    // With fewer than three trailing ones, the first remaining level cannot be 1 or -1, as it
    // would have been sent as a trailing one. The code therefore starts at magnitude 2.
    if (i == trailingOnes && trailingOnes < 3) levelCode += 2;
    // Even codes are positive and odd ones negative: 2 gives 2 and 3 gives -2.
    int64_t value = (levelCode & 1) != 0 ? (-levelCode - 1) >> 1 : (levelCode + 2) >> 1;
    if (value < kMinCoefficientLevel || value > kMaxCoefficientLevel) return Failed;
    level[i] = static_cast<int32_t>(value);
    // The step from 0 to 1 comes before the threshold test, so a first level above 3 moves
    // straight from 0 to 2. The later thresholds are 6, 12, 24 and 48, and the length stops at 6.
    if (suffixLength == 0) suffixLength = 1;
    int32_t magnitude = value < 0 ? static_cast<int32_t>(-value) : static_cast<int32_t>(value);
    if (magnitude > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
  }

  int totalZeros = 0;
  // A full block has no room for zeros, so total_zeros is not in the bitstream and stays 0.
  if (totalCoeff < maxNumCoeff) {
    bits_->peek(next, 16);
    const VlcLookup& lookup =
        maxNumCoeff == 4 ? kTotalZerosChromaDc420Lookup[totalCoeff] : kTotalZeros4x4Lookup[totalCoeff];
    VlcSymbol zeros = decodeVlc(lookup, next);
    if (zeros.length == 0) return Failed;
    H264_RETURN_ON_ERROR(skipBits(zeros.length));
    totalZeros = zeros.value;
    // Needed because blocks of 15 coefficients share the 4x4 tables. It also keeps the highest
    // scan position below maxNumCoeff.
    if (totalZeros > maxNumCoeff - totalCoeff) return Failed;
  }

  // run_before of every coefficient but the last, from the highest frequency down.
  int runs[16];
  int zerosLeft = totalZeros;
  for (int i = 0; i < totalCoeff - 1; ++i) {
    int run = 0;
    if (zerosLeft > 0) {
      bits_->peek(next, 16);
      // All counts of 7 or more zeros left share the last table.
      VlcSymbol runBefore = decodeVlc(kRunBeforeLookup[std::min(zerosLeft, 7)], next);
      if (runBefore.length == 0) return Failed;
      H264_RETURN_ON_ERROR(skipBits(runBefore.length));
      run = runBefore.value;
      if (run > zerosLeft) return Failed;
      zerosLeft -= run;
    }
    runs[i] = run;
  }
  // The lowest-frequency coefficient takes the remaining zeros without a code.
  runs[totalCoeff - 1] = zerosLeft;

  // Only a block read completely is stored.
  int position = totalCoeff + totalZeros - 1;
  // With 3 coefficients, 2 zeros and runs 1, 0, 1, the levels go to scan positions 4, 2 and 1.
  for (int i = 0; i < totalCoeff; ++i) {
    uint16_t entry = positions[position];
    coefficients[entry] = static_cast<int16_t>(level[i]);
    if (levels != nullptr) levels[entry] = static_cast<int16_t>(level[i]);
    position -= runs[i] + 1;
  }
  totalCoeffOut = totalCoeff;
  return Ok;
}

Status CavlcReader::readLumaBlock(MbAccess& access, int block, int kind, uint32_t& cbp) {
  if (block < 0 || block > 15) return Failed;
  MacroblockData& mb = *access.current;
  CoefficientStore& store = *mb.coefficients;
  const ScanPositions& scans = scansFor(access);
  int nC = lumaNc(access, block);
  int totalCoeff = 0;
  int offset = 16 * block;
  switch (kind) {
    case ResidualKind::LumaDc:
      // A macroblock has one luma DC block, which takes its nC from block 0.
      if (block != 0) return Failed;
      H264_RETURN_ON_ERROR(readResidualBlock(nC, 16, scans.lumaDc, store.coefficient, store.levelsAt(0), totalCoeff));
      if (totalCoeff > 0) mb.codedBlockBits |= 1u << CodedBlockBits::LumaDcBit;
      break;
    case ResidualKind::LumaAc:
      // The AC block leaves out the DC coefficient, hence 15 positions and the separate scan.
      H264_RETURN_ON_ERROR(
          readResidualBlock(nC, 15, scans.ac, store.coefficient + offset, store.levelsAt(offset), totalCoeff));
      if (totalCoeff > 0) mb.codedBlockBits |= 1u << block;
      break;
    case ResidualKind::Luma4x4:
      H264_RETURN_ON_ERROR(
          readResidualBlock(nC, 16, scans.luma4x4, store.coefficient + offset, store.levelsAt(offset), totalCoeff));
      if (totalCoeff > 0) mb.codedBlockBits |= 1u << block;
      break;
    default:
      return Failed;
  }
  store.totalCoeff[block] = static_cast<uint8_t>(totalCoeff);
  // cbp is the caller's mask; an empty block loses its bit there.
  if (totalCoeff == 0) cbp &= ~(1u << block);
  return Ok;
}

// The four 4x4 parts are read as ordinary blocks with their own nC and TotalCoeff; the 8x8
// block counts as coded (for reconstruction and deblocking) when any part has a coefficient.
Status CavlcReader::readLuma8x8Block(MbAccess& access, int block4x4, int block8x8) {
  if (block8x8 < 0 || block8x8 > 3 || block4x4 != kTopLeft4x4Of8x8[block8x8]) return Failed;
  MacroblockData& mb = *access.current;
  CoefficientStore& store = *mb.coefficients;
  const ScanPositions& scans = scansFor(access);
  // The four interleaved parts share one 64-entry area, and each part's scan picks its own 16
  // entries in it.
  int offset = 64 * block8x8;
  int coded = 0;
  // Marked coded while its parts are read, so that levels stored before a failure are known.
  uint32_t bits = CbpBits::blocksOf8x8[block8x8];
  mb.codedBlockBits |= bits;
  for (int j = 0; j < 4; ++j) {
    int block = block4x4 + kSubBlocks[j];
    int totalCoeff = 0;
    H264_RETURN_ON_ERROR(readResidualBlock(lumaNc(access, block), 16, scans.luma8x8Parts[j],
                                           store.coefficient + offset, store.levelsAt(offset), totalCoeff));
    // Stored inside the loop, because the next part's nC may use this count.
    store.totalCoeff[block] = static_cast<uint8_t>(totalCoeff);
    coded |= totalCoeff;
  }
  if (coded != 0) {
    mb.cbpBits |= bits;
  } else {
    // No part had a coefficient, so the provisional marks are withdrawn and the cbp bits go with
    // them.
    mb.codedBlockBits &= ~bits;
    mb.cbpBits &= ~bits;
  }
  return Ok;
}

Status CavlcReader::readChromaBlock(MbAccess& access, int block, int kind) {
  MacroblockData& mb = *access.current;
  CoefficientStore& store = *mb.coefficients;
  int totalCoeff = 0;
  if (kind == ResidualKind::ChromaDc) {
    // Block 0 is the Cb DC block and block 4 the Cr one.
    if (block != 0 && block != 4) return Failed;
    int component = block >> 2;
    int offset = CoefficientStore::CbOffset + 64 * component;
    // nC -1 selects the chroma DC token table, so no neighbour is consulted, and the count is not
    // stored for later blocks.
    H264_RETURN_ON_ERROR(readResidualBlock(-1, 4, scansFor(access).chromaDc, store.coefficient + offset,
                                           store.levelsAt(offset), totalCoeff));
    if (totalCoeff > 0) mb.codedBlockBits |= 1u << (CodedBlockBits::ChromaDcShift + component);
    return Ok;
  }
  if (kind != ResidualKind::ChromaAc || block < 0 || block > 7) return Failed;
  int offset = CoefficientStore::CbOffset + 16 * block;
  int nC = chromaNc(access, block >> 2, block & 3);
  H264_RETURN_ON_ERROR(
      readResidualBlock(nC, 15, scansFor(access).ac, store.coefficient + offset, store.levelsAt(offset), totalCoeff));
  // The index matches chromaNc: 16 + 4 * component + block within the component.
  store.totalCoeff[16 + block] = static_cast<uint8_t>(totalCoeff);
  if (totalCoeff > 0) mb.codedBlockBits |= 1u << (CodedBlockBits::CbAcShift + block);
  return Ok;
}

}  // namespace h264
