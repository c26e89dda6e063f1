// The motion refinement syntax of progressive refinement slices: the refinement macroblock
// either keeps the motion of the macroblock it refines or carries new motion.
#include "bitstream/bit_read_buffer.h"
#include "macroblock/macroblock_copies.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_parser.h"

namespace h264 {

namespace {

// A macroblock in base mode codes no motion vector differences: as a neighbour in the CABAC
// contexts of the slice's later differences it counts zero, not the differences it inherited.
void clearDifferences(MacroblockData& mb) {
  for (int list = 0; list < 2; ++list) mb.mvd[list]->clear();
}

// The refinement macroblock keeps the accumulated one's motion in base mode, as if the motion
// had not been refined: its own QP, coded block pattern and coded blocks (`before`, the
// refinement's as the slice set them up) stay, so that the refinement levels keep the
// refinement QP.
void keepAccumulated(const MacroblockData& accumulated, const MacroblockData& before, MacroblockData& refinement) {
  copyMacroblockFields(before, refinement);
  copyInheritedFields(accumulated, refinement);
  refinement.baseModeFlag = true;
  clearDifferences(refinement);
}

// In an AVC picture the direct parts were given their lists by direct prediction, not by their
// type: their list usage follows from the reference indices decoding stored.
void listUsageOfDirectParts(MacroblockData& mb, bool bSlice) {
  for (int k = 0; k < 4; ++k) {
    if (!(mb.mbMode == Skip || (mb.mbMode == Inter8x8 && mb.blockModes[k] == Direct))) continue;
    uint32_t usage = mb.motion[0]->refIdx[k] > 0 ? 1u : 0u;
    if (bSlice && mb.motion[1]->refIdx[k] > 0) usage |= 2u;
    const int shift = 4 * k;
    mb.listUsage = static_cast<uint16_t>((mb.listUsage & ~(0xFu << shift)) | (usage << shift));
  }
}

}  // namespace

Status MbParser::parseMotionRefinement(MbAccess& access, MacroblockData& accumulated) {
  if (reader_ == nullptr || access.current == nullptr || !accumulated.isInter()) return Failed;
  MacroblockData& refinement = *access.current;
  const MacroblockData before = refinement;
  const uint16_t accumulatedUsage = accumulated.listUsage;
  Status status = Ok;
  try {
    status = readMotionRefinement(access, accumulated, before);
  } catch (const BitReadBuffer::ReadStop&) {
    accumulated.listUsage = accumulatedUsage;
    keepAccumulated(accumulated, before, refinement);
    throw;
  }
  accumulated.listUsage = accumulatedUsage;
  if (status != Ok) keepAccumulated(accumulated, before, refinement);
  return status;
}

Status MbParser::readMotionRefinement(MbAccess& access, MacroblockData& accumulated, const MacroblockData& before) {
  MacroblockData& mb = *access.current;
  const MbSliceParameters& slice = reader_->sliceParameters();
  bool baseMode = false;
  H264_RETURN_ON_ERROR(reader_->readBaseModeFlag(access, baseMode));
  if (baseMode) {
    mb.baseModeFlag = true;
    clearDifferences(mb);
    return Ok;
  }
  for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
  clearDifferences(mb);
  mb.baseModeFlag = false;
  if (slice.isBaseLayer()) listUsageOfDirectParts(accumulated, slice.isB());
  for (int32_t& mode : mb.blockModes) mode = Block8x8;
  H264_RETURN_ON_ERROR(reader_->readMbType(access));
  if (mb.isIntra()) {
    keepAccumulated(accumulated, before, mb);
    return Ok;
  }
  if (mb.mbMode == Inter8x8 || mb.mbMode == Inter8x8Ref0) H264_RETURN_ON_ERROR(reader_->readSubMbTypes(access));
  H264_RETURN_ON_ERROR(readEnhancementMotion(access, slice.hasBase && mb.inCropWindow));
  const bool accumulatedResidual =
      CbpBits::lumaCbp(accumulated.cbpBits) != 0 || CbpBits::chromaCbp(accumulated.cbpBits) != 0;
  // Refinement slices have residual prediction models of their own: 2, and 3 over a coded
  // accumulated macroblock.
  return reader_->readResidualPredFlagRefinement(access, accumulatedResidual ? 3u : 2u);
}

}  // namespace h264
