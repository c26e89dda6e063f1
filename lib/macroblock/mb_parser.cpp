/*
 * Turns one macroblock of slice data per call into a filled MacroblockData, asking the installed
 * reader for each syntax element in stream order. The base and the enhancement entry points share
 * one course: field flag of a pair, skip flag, type, sub-types, motion or intra modes, then coded
 * block pattern, QP and coefficients. Each step relies on fields that earlier ones left in the
 * record, so the order of the calls is part of the format. The helpers are templates over the
 * reader type, which lets the base path bind to a concrete reader while the enhancement path goes
 * through the interface. Between macroblocks the parser itself remembers only the reader, its kind
 * and whether the last macroblock was skipped.
 */
#include "macroblock/mb_parser.h"

#include <new>

#include "bitstream/bit_read_buffer.h"
#include "macroblock/picture.h"
#include "macroblock/cabac_reader.h"
#include "macroblock/cavlc_reader.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_mode_conversion.h"

namespace h264 {

namespace {

// Raster 4x4 blocks in the order the syntax codes them.
constexpr int kCodingOrder4x4[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// Maps an 8x8 block to its first 4x4 block in raster order, four per row: 8x8 block 3 starts at
// row 2, column 2, which is 4x4 block 10.
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};

// Stored values are ref_idx plus one: 1 means ref_idx 0, and -1 means the list is not used. The
// rectangle is given in 8x8 units on a raster two wide, so the lower 16x8 partition (first8x8 2,
// width 2, height 1) fills entries 2 and 3, and the right 8x16 one (1, 1, 2) fills 1 and 3.
void setRefIdx(MotionData& motion, int first8x8, int width8, int height8, int8_t value) {
  for (int r = 0; r < height8; ++r)
    for (int c = 0; c < width8; ++c) motion.refIdx[first8x8 + 2 * r + c] = value;
}

// Both lists are reset whatever the slice type, so a P macroblock does not keep list 1 data from
// an earlier use of the record.
void clearMotionAndMvd(MacroblockData& mb, int8_t refIdx) {
  for (int list = 0; list < 2; ++list) {
    mb.motion[list]->clear(refIdx);
    mb.mvd[list]->clear();
  }
}

// Mode 2 is Intra DC. Macroblocks without 4x4 or 8x8 intra modes record it because later intra
// neighbours predict their own modes from these entries.
void setIntraModesToDc(MacroblockData& mb) {
  for (int8_t& mode : mb.intraPredModes) mode = 2;
}

// A base-mode macroblock has no type and no motion syntax: decoding takes them from the base
// macroblock. Until then its record reads as a reset one to the contexts of later macroblocks.
void setBaseModeRecord(MacroblockData& mb) {
  mb.mbMode = Skip;
  mb.listUsage = 0;
  mb.codedBlockBits = 0;
  clearMotionAndMvd(mb, -1);
  setIntraModesToDc(mb);
  mb.chromaPredMode = 0;
}

}  // namespace

// On allocation failure the parser pointer is null and the result is Failed. A new parser has no
// reader, so both parse calls return Failed until setReader has been called.
Status MbParser::create(MbParser*& parser) {
  parser = new (std::nothrow) MbParser();
  return parser != nullptr ? Ok : Failed;
}

// A null parser is accepted, as delete ignores it. The reader is not deleted with the parser; it
// belongs to whoever passed it to setReader.
Status MbParser::destroy(MbParser* parser) {
  delete parser;
  return Ok;
}

// The AVC readers are called straight, their operations inlined, not through the interface.
Status MbParser::parseBase(MbAccess& access, bool& endOfSlice) {
  // Set before the checks so that the early failure returns leave a defined value.
  endOfSlice = false;
  if (reader_ == nullptr || access.current == nullptr) return Failed;
  try {
    switch (readerKind_) {
      case ReaderKind::Cabac:
        // The unchecked cast holds because readerKind_ is assigned together with reader_ in
        // setReader, from a dynamic_cast of the same pointer.
        return parseBaseMb(static_cast<CabacReader&>(*reader_), access, endOfSlice);
      case ReaderKind::Cavlc:
        return parseBaseMb(static_cast<CavlcReader&>(*reader_), access, endOfSlice);
      default:
        return parseBaseMb(*reader_, access, endOfSlice);
    }
  } catch (const BitReadBuffer::ReadStop&) {
    // The record may be partly filled at this point, since nothing is rolled back.
    return Failed;
  }
}

// The reader's type is found once here, so that parseBase needs only a switch per macroblock. A
// null reader fails both casts, gives Other, and is turned away by the null check of the parse
// calls.
void MbParser::setReader(MbSymbolReader* reader) {
  reader_ = reader;
  readerKind_ = dynamic_cast<CabacReader*>(reader) != nullptr   ? ReaderKind::Cabac
                : dynamic_cast<CavlcReader*>(reader) != nullptr ? ReaderKind::Cavlc
                                                                : ReaderKind::Other;
}

// Goes through the virtual interface for every reader, so readerKind_ plays no part here.
Status MbParser::parseEnhancement(MbAccess& access, const MbAccess& /*baseAccess*/, bool& endOfSlice) {
  endOfSlice = false;
  if (reader_ == nullptr || access.current == nullptr) return Failed;
  try {
    return parseEnhancementMb(access, endOfSlice);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
}

// Every field that the syntax may leave out is given its inferred value before or instead of the
// read, because records are reused and later macroblocks take contexts and predictions from them.
template <typename Reader>
Status MbParser::parseBaseMb(Reader& reader, MbAccess& access, bool& endOfSlice) {
  MacroblockData& mb = *access.current;
  // A pair starts with the inferred field flag; mb_field_decoding_flag replaces it when read.
  if (access.mbaff && access.isTopMb) access.setPairFieldFlag(access.inferredFieldFlag());
  bool skipped = false;
  H264_RETURN_ON_ERROR(reader.isMbSkipped(access, skipped));
  if (skipped) {
    // The picture starts with cleared stores and every coefficient written sets a coded bit, so
    // only a macroblock parsed again in the same picture has levels to clear.
    if (mb.codedBlockBits != 0) mb.coefficients->clear();
    setIntraModesToDc(mb);
    mb.chromaPredMode = 0;
    // Has to follow the coefficient check above: applySkip zeroes codedBlockBits, which that check
    // uses to tell whether there are levels to clear.
    H264_RETURN_ON_ERROR(applySkip(reader, access));
    prevSkipped_ = true;
  } else {
    // The field flag is coded once per pair: with the top macroblock, or with the bottom one if
    // the top was skipped. For a bottom macroblock prevSkipped_ therefore must describe its own
    // top, so both have to go through the same parser in succession. A top macroblock reads the
    // flag regardless, so a value left from an earlier slice does no harm.
    if (access.mbaff && (access.isTopMb || prevSkipped_)) H264_RETURN_ON_ERROR(reader.readFieldFlag(access));
    // The transform flag is read only under certain conditions, yet readIntraModes and
    // readResidual test it either way; without the reset they would see the previous value.
    mb.transformSize8x8Flag = false;
    mb.cbpBits = 0;
    for (int32_t& mode : mb.blockModes) mode = Block8x8;
    H264_RETURN_ON_ERROR(reader.readMbType(access));
    // Sub-types come before any motion, as they decide which 8x8 blocks have indices and how many
    // vector differences follow.
    if (mb.mbMode == Inter8x8 || mb.mbMode == Inter8x8Ref0) H264_RETURN_ON_ERROR(reader.readSubMbTypes(access));
    if (mb.isInter()) {
      setIntraModesToDc(mb);
      mb.chromaPredMode = 0;
      H264_RETURN_ON_ERROR(readMotion(reader, access));
    } else {
      // Intra macroblocks refer to no picture; -1 and zero differences are what inter neighbours
      // then find here.
      clearMotionAndMvd(mb, -1);
    }
    if (mb.mbMode == IntraPcm) {
      setIntraModesToDc(mb);
      mb.chromaPredMode = 0;
      // PCM carries no QP delta, so the running QP goes into the record unchanged.
      mb.qp = access.lastQp;
      H264_RETURN_ON_ERROR(reader.readPcm(access));
    } else {
      if (mb.isIntra()) H264_RETURN_ON_ERROR(readIntraModes(reader, access));
      // For IntraNxN transformAllowedInter gives false, which keeps the transform flag from being
      // read a second time after readIntraModes.
      H264_RETURN_ON_ERROR(readResidual<false>(reader, access, transformAllowedInter(mb)));
    }
    prevSkipped_ = false;
  }
  if (access.mbaff && access.isTopMb) return Ok;  // a pair never ends after its top macroblock
  return reader.isEndOfSlice(endOfSlice);
}

// Follows the course of parseBaseMb, with base_mode_flag ahead of the type and the prediction
// flags of the scalable layer added to motion and residual.
Status MbParser::parseEnhancementMb(MbAccess& access, bool& endOfSlice) {
  MacroblockData& mb = *access.current;
  const MbSliceParameters& slice = reader_->sliceParameters();
  if (access.mbaff && access.isTopMb) access.setPairFieldFlag(access.inferredFieldFlag());
  bool skipped = false;
  H264_RETURN_ON_ERROR(reader_->isMbSkipped(access, skipped));
  if (skipped) {
    if (mb.codedBlockBits != 0) mb.coefficients->clear();
    setIntraModesToDc(mb);
    mb.chromaPredMode = 0;
    H264_RETURN_ON_ERROR(applySkip(*reader_, access));
    // Must come after applySkip, whose direct-mode result for B slices it overwrites. In P slices
    // the motion from applySkip stands: list 0 with ref_idx 0.
    applyEnhancementSkip(mb);
    prevSkipped_ = true;
  } else {
    if (access.mbaff && (access.isTopMb || prevSkipped_)) H264_RETURN_ON_ERROR(reader_->readFieldFlag(access));
    mb.transformSize8x8Flag = false;
    mb.cbpBits = 0;
    // Both prediction fields are read only for some macroblocks, so zero is the inferred value
    // when readResidualPrediction leaves them alone.
    mb.residualPredFlags = 0;
    mb.smoothedRefFlag = false;
    for (int32_t& mode : mb.blockModes) mode = Block8x8;
    // Outside the area that the up-sampled base layer covers nothing is predicted from it.
    const bool mayUseBase = slice.hasBase && mb.inCropWindow;
    // Stays false where no base may be used, even if the slice's default is base mode.
    bool baseMode = false;
    if (mayUseBase) {
      if (slice.adaptivePrediction)
        H264_RETURN_ON_ERROR(reader_->readBaseModeFlag(access, baseMode));
      else
        baseMode = slice.defaultBaseMode;
    }
    // Stored before readResidual, which consults it for the Intra 16x16 test and for the residual
    // prediction flags.
    mb.baseModeFlag = baseMode;
    if (baseMode) {
      setBaseModeRecord(mb);
      // With no partitions known yet, only the slice's 8x8 transform switch decides whether the
      // transform flag may be read.
      H264_RETURN_ON_ERROR(readResidual<true>(*reader_, access, slice.transform8x8Mode));
    } else {
      H264_RETURN_ON_ERROR(reader_->readMbType(access));
      if (mb.mbMode == Inter8x8 || mb.mbMode == Inter8x8Ref0) H264_RETURN_ON_ERROR(reader_->readSubMbTypes(access));
      // Needed for the PCM branch, which reads no QP delta.
      mb.qp = access.lastQp;
      if (mb.isInter()) {
        setIntraModesToDc(mb);
        mb.chromaPredMode = 0;
        H264_RETURN_ON_ERROR(readEnhancementMotion(access, mayUseBase));
      } else {
        clearMotionAndMvd(mb, -1);
      }
      if (mb.mbMode == IntraPcm) {
        setIntraModesToDc(mb);
        mb.chromaPredMode = 0;
        H264_RETURN_ON_ERROR(reader_->readPcm(access));
      } else {
        if (mb.isIntra()) H264_RETURN_ON_ERROR(readIntraModes(*reader_, access));
        H264_RETURN_ON_ERROR(readResidual<true>(*reader_, access, transformAllowedInter(mb)));
      }
    }
    prevSkipped_ = false;
  }
  if (access.mbaff && access.isTopMb) return Ok;
  return reader_->isEndOfSlice(endOfSlice);
}

// P_Skip: list 0, reference index 0, vectors predicted later. B_Skip: direct prediction
// decides the lists later.
template <typename Reader>
Status MbParser::applySkip(Reader& reader, MbAccess& access) {
  MacroblockData& mb = *access.current;
  const MbSliceParameters& slice = reader.sliceParameters();
  // All indices go to -1 first; only the P branch then sets list 0. Differences are zero because a
  // skipped macroblock codes none.
  clearMotionAndMvd(mb, -1);
  if (slice.isB()) {
    // mb_type 0 of a B slice is B_Direct_16x16, which B_Skip shares its prediction with.
    H264_RETURN_ON_ERROR(convertMbType(1, 0, mb));
  } else {
    H264_RETURN_ON_ERROR(convertMbType(0, -1, mb));
    setRefIdx(*mb.motion[0], 0, 2, 2, 1);
  }
  for (int32_t& mode : mb.blockModes) mode = Block8x8;
  mb.cbpBits = 0;
  mb.codedBlockBits = 0;
  mb.transformSize8x8Flag = false;
  // Without a QP delta the QP of the preceding macroblock carries on.
  mb.qp = access.lastQp;
  return Ok;
}

// A skipped macroblock of a scalable layer predicts nothing from the base layer; in B slices
// both lists take ref_idx 0, which motion derivation keeps (no direct prediction there).
void MbParser::applyEnhancementSkip(MacroblockData& mb) const {
  mb.baseModeFlag = false;
  mb.residualPredFlags = 0;
  mb.smoothedRefFlag = false;
  if (reader_->sliceParameters().isB()) {
    // listUsage has four bits per 8x8 block, bit 0 for list 0 and bit 1 for list 1; 0x3333 marks
    // both lists in all four blocks.
    mb.listUsage = 0x3333;
    mb.motion[0]->clear(1);
    mb.motion[1]->clear(1);
  }
}

// All indices of both lists precede the first vector difference in the stream, hence two loops
// that must not be merged.
template <typename Reader>
Status MbParser::readMotion(Reader& reader, MbAccess& access) {
  MacroblockData& mb = *access.current;
  const MbSliceParameters& slice = reader.sliceParameters();
  int lists = slice.isB() ? 2 : 1;
  clearMotionAndMvd(mb, -1);
  for (int list = 0; list < lists; ++list) H264_RETURN_ON_ERROR(readRefIdxOfList<false>(reader, access, list));
  for (int list = 0; list < lists; ++list) H264_RETURN_ON_ERROR(readMvdOfList(reader, access, list));
  return Ok;
}

// The motion syntax of an inter macroblock without base mode. B_Direct_16x16 and direct 8x8
// blocks get ref_idx 0 in both lists: the scalable layers predict them without direct modes.
Status MbParser::readEnhancementMotion(MbAccess& access, bool mayUseBase) {
  MacroblockData& mb = *access.current;
  const MbSliceParameters& slice = reader_->sliceParameters();
  // The type parsed as Skip here is B_Direct_16x16 and has no motion syntax, so the whole result
  // is set at once: 0x3333 for both lists, or 0x1111 for list 0 alone outside B slices.
  if (mb.mbMode == Skip) {
    mb.listUsage = slice.isB() ? 0x3333 : 0x1111;
    mb.motion[0]->clear(1);
    mb.motion[1]->clear(slice.isB() ? 1 : -1);
    mb.mvd[0]->clear();
    mb.mvd[1]->clear();
    return Ok;
  }
  clearMotionAndMvd(mb, -1);
  // Runs after the clear, which would otherwise wipe the indices of the direct blocks.
  if (mb.mbMode == Inter8x8) {
    for (int k = 0; k < 4; ++k) {
      if (mb.blockModes[k] != Direct) continue;
      setRefIdx(*mb.motion[0], k, 1, 1, 1);
      setRefIdx(*mb.motion[1], k, 1, 1, 1);
      // Sets both list bits in the block's own group of four: for k = 2 that is 3 << 8, or 0x0300.
      // From here on usesList is true for direct blocks, so the readers below have to test for
      // Direct as well.
      mb.listUsage = static_cast<uint16_t>(mb.listUsage | 3u << (4 * k));
    }
  }
  int lists = slice.isB() ? 2 : 1;
  // Flags come before the indices because readRefIdxOfList leaves out the partitions they mark.
  if (mayUseBase)
    for (int list = 0; list < lists; ++list) H264_RETURN_ON_ERROR(readMotionPredFlagsOfList(access, list));
  for (int list = 0; list < lists; ++list) H264_RETURN_ON_ERROR(readRefIdxOfList<true>(*reader_, access, list));
  for (int list = 0; list < lists; ++list) H264_RETURN_ON_ERROR(readMvdOfList(*reader_, access, list));
  return Ok;
}

// Every flag of the list starts as default_motion_prediction_flag; with
// adaptive_motion_prediction_flag each partition that uses the list reads its own (direct
// blocks none).
Status MbParser::readMotionPredFlagsOfList(MbAccess& access, int list) {
  MacroblockData& mb = *access.current;
  MotionData& motion = *mb.motion[list];
  const MbSliceParameters& slice = reader_->sliceParameters();
  // One bit per 4x4 block, so 0xFFFF covers the macroblock.
  motion.motionPredFlags = slice.defaultMotionPrediction ? 0xFFFF : 0;
  if (!slice.adaptiveMotionPrediction) return Ok;
  // With flags read per partition, one that does not use the list keeps 0 rather than the slice
  // default.
  motion.motionPredFlags = 0;
  switch (mb.mbMode) {
    case Inter16x16:
      // Partitions are named by two numbers: usesList takes the 8x8 block, the reader the top-left
      // 4x4 block. The lower 16x8 partition is 2 and 8, the right 8x16 partition 1 and 2.
      return mb.usesList(0, list) ? reader_->readMotionPredFlag16x16(access, list, 0) : Ok;
    case Inter16x8:
      for (int part = 0; part < 2; ++part)
        if (mb.usesList(2 * part, list)) H264_RETURN_ON_ERROR(reader_->readMotionPredFlag16x8(access, list, 8 * part));
      return Ok;
    case Inter8x16:
      for (int part = 0; part < 2; ++part)
        if (mb.usesList(part, list)) H264_RETURN_ON_ERROR(reader_->readMotionPredFlag8x16(access, list, 2 * part));
      return Ok;
    case Inter8x8:
    case Inter8x8Ref0:
      for (int k = 0; k < 4; ++k)
        if (mb.blockModes[k] != Direct && mb.usesList(k, list))
          H264_RETURN_ON_ERROR(reader_->readMotionPredFlag8x8(access, list, kTopLeft4x4Of8x8[k]));
      return Ok;
    default:
      return Failed;
  }
}

// Partitions that use the list get their ref_idx (read, or 0 when the list has one entry);
// the others keep -1. Direct blocks are left to direct prediction.
template <bool kEnhancement, typename Reader>
Status MbParser::readRefIdxOfList(Reader& reader, MbAccess& access, int list) {
  MacroblockData& mb = *access.current;
  MotionData& motion = *mb.motion[list];
  const MbSliceParameters& slice = reader.sliceParameters();
  bool fieldMbOfMbaff = access.mbaff && mb.fieldFlag;
  // A field macroblock in an MBAFF frame can refer to either field of each frame, which doubles
  // the index range. With one active entry the range is 2, so the index is read there while a
  // frame macroblock infers it.
  uint32_t range = slice.numRefIdxActive[list] << (fieldMbOfMbaff ? 1 : 0);
  // The partition with top-left 4x4 block `block` takes its index from the base layer.
  auto fromBase = [&](int block) {
    // Motion prediction flags that come from the slice default do not suppress the index unless
    // adaptivePrediction is set. A suppressed index stays at -1 for decoding to fill in.
    if constexpr (kEnhancement)
      return slice.adaptivePrediction && ((motion.motionPredFlags >> block) & 1) != 0;
    else
      return false;
  };

  // Returns Ok after setting the partition's index without reading when only one index exists.
  auto inferred = [&](int first8x8, int width8, int height8, bool& done) -> Status {
    // An empty list also sets done, but the Failed on the next line ends the parse before callers
    // look at it.
    done = range <= 1;
    if (range == 0) return Failed;  // the list has no entries
    if (done) setRefIdx(motion, first8x8, width8, height8, 1);
    return Ok;
  };
  bool done = false;
  switch (mb.mbMode) {
    case Skip:  // B_Direct_16x16
      return Ok;
    case Inter16x16:
      if (!mb.usesList(0, list) || fromBase(0)) return Ok;
      H264_RETURN_ON_ERROR(inferred(0, 2, 2, done));
      return done ? Ok : reader.readRefIdx16x16(access, list, 0);
    case Inter16x8:
      for (int part = 0; part < 2; ++part) {
        if (!mb.usesList(2 * part, list) || fromBase(8 * part)) continue;
        H264_RETURN_ON_ERROR(inferred(2 * part, 2, 1, done));
        if (!done) H264_RETURN_ON_ERROR(reader.readRefIdx16x8(access, list, 8 * part));
      }
      return Ok;
    case Inter8x16:
      for (int part = 0; part < 2; ++part) {
        if (!mb.usesList(part, list) || fromBase(2 * part)) continue;
        H264_RETURN_ON_ERROR(inferred(part, 1, 2, done));
        if (!done) H264_RETURN_ON_ERROR(reader.readRefIdx8x16(access, list, 2 * part));
      }
      return Ok;
    case Inter8x8Ref0:
      // This type codes no indices: all four blocks take ref_idx 0 whatever the range, and the
      // prediction flags are not consulted.
      setRefIdx(motion, 0, 2, 2, 1);
      return Ok;
    case Inter8x8:
      for (int k = 0; k < 4; ++k) {
        // Direct is tested on its own because readEnhancementMotion marks direct blocks as using
        // both lists.
        if (mb.blockModes[k] == Direct || !mb.usesList(k, list) || fromBase(kTopLeft4x4Of8x8[k])) continue;
        H264_RETURN_ON_ERROR(inferred(k, 1, 1, done));
        if (!done) H264_RETURN_ON_ERROR(reader.readRefIdx8x8(access, list, kTopLeft4x4Of8x8[k]));
      }
      return Ok;
    default:
      return Failed;
  }
}

// Differences are read for every partition that uses the list, including those whose index comes
// from the base layer. Partitions go in coding order, since the contexts of a difference depend on
// neighbours already read.
template <typename Reader>
Status MbParser::readMvdOfList(Reader& reader, MbAccess& access, int list) {
  MacroblockData& mb = *access.current;
  switch (mb.mbMode) {
    case Skip:
      return Ok;
    case Inter16x16:
      return mb.usesList(0, list) ? reader.readMvd16x16(access, list, 0) : Ok;
    case Inter16x8:
      for (int part = 0; part < 2; ++part)
        if (mb.usesList(2 * part, list)) H264_RETURN_ON_ERROR(reader.readMvd16x8(access, list, 8 * part));
      return Ok;
    case Inter8x16:
      for (int part = 0; part < 2; ++part)
        if (mb.usesList(part, list)) H264_RETURN_ON_ERROR(reader.readMvd8x16(access, list, 2 * part));
      return Ok;
    case Inter8x8:
    case Inter8x8Ref0:
      for (int k = 0; k < 4; ++k) {
        if (!mb.usesList(k, list)) continue;
        int block = kTopLeft4x4Of8x8[k];
        switch (mb.blockModes[k]) {
          case Direct:
            break;
          case Block8x8:
            H264_RETURN_ON_ERROR(reader.readMvd8x8(access, list, block));
            break;
          case Block8x4:
            H264_RETURN_ON_ERROR(reader.readMvd8x4(access, list, block));
            // Raster neighbours: +4 is the 4x4 block below, +1 in the 4x8 case the one to the
            // right.
            H264_RETURN_ON_ERROR(reader.readMvd8x4(access, list, block + 4));
            break;
          case Block4x8:
            H264_RETURN_ON_ERROR(reader.readMvd4x8(access, list, block));
            H264_RETURN_ON_ERROR(reader.readMvd4x8(access, list, block + 1));
            break;
          case Block4x4:
            // The four 4x4 blocks of an 8x8 block; starting at block 10 they are 10, 11, 14 and
            // 15.
            for (int sub : {0, 1, 4, 5}) H264_RETURN_ON_ERROR(reader.readMvd4x4(access, list, block + sub));
            break;
          default:
            return Failed;
        }
      }
      return Ok;
    default:
      return Failed;
  }
}

// Needs the macroblock type and a transform flag already reset by the caller, as the flag is read
// only when the slice permits the 8x8 transform.
template <typename Reader>
Status MbParser::readIntraModes(Reader& reader, MbAccess& access) {
  MacroblockData& mb = *access.current;
  if (mb.mbMode == IntraNxN) {
    // The flag precedes the modes because it decides whether four or sixteen of them follow.
    if (reader.sliceParameters().transform8x8Mode) H264_RETURN_ON_ERROR(reader.readTransformSizeFlag(access));
    if (mb.transformSize8x8Flag) {
      for (int block : kTopLeft4x4Of8x8) H264_RETURN_ON_ERROR(reader.readIntra8x8Mode(access, block));
    } else {
      // Coding order matters beyond the bitstream: each mode is predicted from the blocks to its
      // left and above, which this order has already filled.
      for (int block : kCodingOrder4x4) H264_RETURN_ON_ERROR(reader.readIntra4x4Mode(access, block));
    }
  } else {
    setIntraModesToDc(mb);
  }
  return reader.readChromaPredMode(access);
}

// Whether an inter macroblock may choose the 8x8 transform: no partition below 8x8, direct
// parts only with direct_8x8_inference_flag.
bool MbParser::transformAllowedInter(const MacroblockData& mb) const {
  const MbSliceParameters& slice = reader_->sliceParameters();
  if (!slice.transform8x8Mode) return false;
  switch (mb.mbMode) {
    case Skip:
      return slice.direct8x8Inference;
    case Inter16x16:
    case Inter16x8:
    case Inter8x16:
    case IntraBase:
      return true;
    case Inter8x8:
    case Inter8x8Ref0:
      // One block is enough to refuse: with three Block8x8 and one Block8x4 the result is false,
      // while three Block8x8 and one Direct give true if direct8x8Inference is set.
      for (int32_t mode : mb.blockModes)
        if (mode != Block8x8 && !(mode == Direct && slice.direct8x8Inference)) return false;
      return true;
    default:
      return false;
  }
}

// Expects type, block modes and, for IntraNxN, the transform flag to be in the record. The coded
// block pattern then decides which of the later elements exist at all.
template <bool kEnhancement, typename Reader>
Status MbParser::readResidual(Reader& reader, MbAccess& access, bool transformAllowed) {
  MacroblockData& mb = *access.current;
  bool intra16x16 = isIntra16x16Mode(mb.mbMode) && !mb.baseModeFlag;
  if (intra16x16) {
    // Intra 16x16 codes its pattern inside mb_type. All luma AC with chroma value 2 gives 15 | 2
    // << 4, or 47.
    uint32_t luma = intra16x16LumaCbp15(mb.mbMode) ? 15 : 0;
    mb.cbpBits = CbpBits::fromCodedBlockPattern(luma | static_cast<uint32_t>(intra16x16ChromaCbp(mb.mbMode)) << 4);
  } else {
    H264_RETURN_ON_ERROR(reader.readCbp(access));
  }
  uint32_t lumaCbp = CbpBits::lumaCbp(mb.cbpBits);
  uint32_t chromaCbp = CbpBits::chromaCbp(mb.cbpBits);
  // The flag is worth bits only if luma coefficients follow; otherwise it keeps the value from
  // before.
  if (transformAllowed && lumaCbp != 0) H264_RETURN_ON_ERROR(reader.readTransformSizeFlag(access));
  // Intra 16x16 goes on even with a zero pattern, as its QP delta and luma DC block are always
  // coded.
  if (!intra16x16 && lumaCbp == 0 && chromaCbp == 0) {
    mb.qp = access.lastQp;
    if constexpr (kEnhancement) return readResidualPrediction(access);  // also without coefficients
    return Ok;
  }
  H264_RETURN_ON_ERROR(reader.readQpDelta(access));
  if constexpr (kEnhancement) H264_RETURN_ON_ERROR(readResidualPrediction(access));

  if (intra16x16) {
    // Stands in for mb.cbpBits, which the 4x4 path below passes; the pattern derived from the type
    // is not handed to these calls, and this word is dropped afterwards.
    uint32_t scratch = ~0u;
    H264_RETURN_ON_ERROR(reader.readLumaBlock(access, 0, ResidualKind::LumaDc, scratch));
    if (lumaCbp != 0)
      for (int block : kCodingOrder4x4)
        H264_RETURN_ON_ERROR(reader.readLumaBlock(access, block, ResidualKind::LumaAc, scratch));
  } else {
    for (int k = 0; k < 4; ++k) {
      // Bit k covers 8x8 block k: a luma pattern of 5 reads blocks 0 and 2, that is the ones
      // starting at 4x4 blocks 0 and 8.
      if ((lumaCbp & (1u << k)) == 0) continue;
      int block = kTopLeft4x4Of8x8[k];
      if (mb.transformSize8x8Flag) {
        H264_RETURN_ON_ERROR(reader.readLuma8x8Block(access, block, k));
      } else {
        for (int sub : {0, 1, 4, 5})
          H264_RETURN_ON_ERROR(reader.readLumaBlock(access, block + sub, ResidualKind::Luma4x4, mb.cbpBits));
      }
    }
  }
  // Chroma pattern 1 means DC only and 2 means DC and AC. Blocks 0 to 3 belong to the first
  // component and 4 to 7 to the second, and both DC blocks precede any AC block.
  if (chromaCbp >= 1) {
    H264_RETURN_ON_ERROR(reader.readChromaBlock(access, 0, ResidualKind::ChromaDc));
    H264_RETURN_ON_ERROR(reader.readChromaBlock(access, 4, ResidualKind::ChromaDc));
  }
  if (chromaCbp == 2)
    for (int block = 0; block < 8; ++block)
      H264_RETURN_ON_ERROR(reader.readChromaBlock(access, block, ResidualKind::ChromaAc));
  return Ok;
}

// residual_prediction_flag of base-mode and inter macroblocks, read where the slice adapts it
// (never in I slices), else set for all of them when the slice has a base and
// use_smoothed_ref_flag; the smoothed reference flag only for a base-mode macroblock that
// predicts its residual, unless AVC_rewrite_flag.
Status MbParser::readResidualPrediction(MbAccess& access) {
  MacroblockData& mb = *access.current;
  const MbSliceParameters& slice = reader_->sliceParameters();
  // Other intra macroblocks keep the zero flags set at the start of parseEnhancementMb.
  if (!mb.baseModeFlag && !mb.isInter()) return Ok;
  if (slice.adaptiveResidualPrediction) {
    if (slice.isI()) return Ok;
    H264_RETURN_ON_ERROR(reader_->readResidualPredFlag(access));
    // Bit 0 is enough to test, as the flag applies to the macroblock as a whole.
    if ((mb.residualPredFlags & 1) != 0 && mb.baseModeFlag && slice.useSmoothedRef && !slice.avcRewrite)
      return reader_->readSmoothedRefFlag(access);
    return Ok;
  }
  if (slice.hasBase && slice.useSmoothedRef) {
    mb.residualPredFlags = 0xFFFF;
    mb.smoothedRefFlag = false;
  }
  return Ok;
}

}  // namespace h264
