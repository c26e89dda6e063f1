/*
 * Turns a slice header into the flat values consulted per macroblock, and gives the reader
 * interface its default answers for progressive refinement. fromHeader follows the header's links
 * to both parameter sets once, so later code need not touch them. The default refinement reads
 * fail through refinementNotBuilt, which stores a cause in failureCause_ before it returns Failed;
 * a concrete reader overrides the operations it supports. Two operations differ: isBlockCoded
 * works from the macroblock data alone, and selectFragment signals failure with a null pointer.
 */
#include "macroblock/mb_symbol_reader.h"

#include "macroblock/macroblock_data.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

// Both parameter sets are dereferenced unchecked, so the header must already be linked to its SPS
// and PPS.
MbSliceParameters MbSliceParameters::fromHeader(const SliceHeader& header) {
  const SequenceParameterSet& sps = *header.sps();
  const PictureParameterSet& pps = *header.pps();
  MbSliceParameters p;
  p.sliceType = static_cast<int32_t>(header.slice_type);
  p.nalUnitType = header.nal_unit_type;
  p.numRefIdxActive[0] = p.sliceType == 2 ? 0 : header.numRefIdxL0Active;
  p.numRefIdxActive[1] = p.sliceType == 1 ? header.numRefIdxL1Active : 0;
  p.picSizeInMbs = sps.frameSizeInMbs();
  p.fieldPicture = header.field_pic_flag;
  // The sequence flag alone is not enough: it permits macroblock pairs in frame pictures, while a
  // field picture has none.
  p.mbaffFrame = sps.mb_adaptive_frame_field_flag && !header.field_pic_flag;
  p.transform8x8Mode = pps.transform_8x8_mode_flag;
  p.direct8x8Inference = sps.direct_8x8_inference_flag;
  p.entropyCodingMode = pps.entropy_coding_mode_flag;
  // A negative id means there is no base layer, so both ids must be 0 or above.
  p.hasBase = header.base_id >= 0 && header.baseDependencyId >= 0;
  p.adaptivePrediction = header.adaptive_prediction_flag;
  p.defaultBaseMode = header.default_base_mode_flag;
  p.adaptiveMotionPrediction = header.adaptive_motion_prediction_flag;
  p.defaultMotionPrediction = header.default_motion_prediction_flag;
  p.adaptiveResidualPrediction = header.adaptive_residual_prediction_flag;
  p.useSmoothedRef = header.use_smoothed_ref_flag;
  p.avcRewrite = header.AVC_rewrite_flag;
  return p;
}

// The range test has to come before the shift, because shifting a 32-bit value by 32 or more, or
// by a negative count, is undefined. An out-of-range block simply counts as not coded.
bool MbSymbolReader::isBlockCoded(const MacroblockData& refinement, int block) {
  return block >= 0 && block < 32 && ((refinement.codedBlockBits >> block) & 1) != 0;
}

// Refinement operations of a reader that does not provide them.
Status MbSymbolReader::readChromaStartCycle(uint32_t&) { return refinementNotBuilt(); }
// The parameters are unnamed and untouched: output arguments keep the caller's values, so the
// Status must be checked before any of them is used.
Status MbSymbolReader::readRefinementQpDelta(MbAccess&, uint8_t) { return refinementNotBuilt(); }
Status MbSymbolReader::readRefinementTransformSizeFlag(MbAccess&, MacroblockData&) { return refinementNotBuilt(); }
Status MbSymbolReader::readRefinementEndFlag(bool&) { return refinementNotBuilt(); }
Status MbSymbolReader::readLuma8x8Significance(MbAccess&, MacroblockData&, int, int, bool&) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readLuma8x8Refinement(MbAccess&, MacroblockData&, int, int, uint32_t) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readLumaSignificance(MbAccess&, MacroblockData&, int, int, bool&, uint32_t&) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readLumaRefinement(MbAccess&, MacroblockData&, int, int, uint32_t) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readChromaSignificance(MbAccess&, MacroblockData&, int, int, int, bool&, uint32_t&) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readChromaRefinement(MbAccess&, MacroblockData&, int, int, int, uint32_t) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readLumaBlockFlag(MbAccess&, MacroblockData&, int, bool&) { return refinementNotBuilt(); }
Status MbSymbolReader::readChromaDcBlockFlag(MbAccess&, MacroblockData&, int, bool&) { return refinementNotBuilt(); }
Status MbSymbolReader::readChromaAcBlockFlag(MbAccess&, MacroblockData&, int, bool&) { return refinementNotBuilt(); }
Status MbSymbolReader::readChromaCbpBit0(MbAccess&, MacroblockData&, bool&) { return refinementNotBuilt(); }
Status MbSymbolReader::readChromaCbpBit1(MbAccess&, MacroblockData&, bool&) { return refinementNotBuilt(); }
Status MbSymbolReader::readLuma8x8CbpBit(MbAccess&, MacroblockData&, int, int) { return refinementNotBuilt(); }
Status MbSymbolReader::startLumaPasses() { return refinementNotBuilt(); }
Status MbSymbolReader::startChromaPasses() { return refinementNotBuilt(); }
Status MbSymbolReader::readSignificanceCodeTable(uint32_t) { return refinementNotBuilt(); }
Status MbSymbolReader::finishMbAllFragments(uint32_t) { return refinementNotBuilt(); }
Status MbSymbolReader::finishMb() { return refinementNotBuilt(); }
// This fails like the reads do, so a reader with no work at the end of a cycle still has to
// override it to return Ok.
Status MbSymbolReader::finishCycle() { return refinementNotBuilt(); }
Status MbSymbolReader::finishLumaPart() { return refinementNotBuilt(); }
Status MbSymbolReader::setFragmentStop(bool) { return refinementNotBuilt(); }
Status MbSymbolReader::resetRefinementStatistics() { return refinementNotBuilt(); }
Status MbSymbolReader::readRefinementSymbol(int16_t*, const int16_t*, const uint8_t*, int, uint32_t) {
  return refinementNotBuilt();
}
Status MbSymbolReader::readSignificanceRun(int16_t*, const int16_t*, const uint8_t*, int, int, int, int, bool,
                                           uint32_t&, int32_t&, bool&) {
  return refinementNotBuilt();
}
Status MbSymbolReader::openFragments(const SliceHeader&, uint32_t&, bool) { return refinementNotBuilt(); }
Status MbSymbolReader::closeFragments() { return refinementNotBuilt(); }
// A pointer cannot carry a Status, so the stored cause is what tells this null from the null for a
// fragment beyond the open count.
MbSymbolReader* MbSymbolReader::selectFragment(uint32_t) {
  noteRefinementNotBuilt();
  return nullptr;
}

}  // namespace h264
