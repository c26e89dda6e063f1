#include "macroblock/mb_symbol_reader.h"

#include "macroblock/macroblock_data.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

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
  p.mbaffFrame = sps.mb_adaptive_frame_field_flag && !header.field_pic_flag;
  p.transform8x8Mode = pps.transform_8x8_mode_flag;
  p.direct8x8Inference = sps.direct_8x8_inference_flag;
  p.entropyCodingMode = pps.entropy_coding_mode_flag;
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

bool MbSymbolReader::isBlockCoded(const MacroblockData& refinement, int block) {
  return block >= 0 && block < 32 && ((refinement.codedBlockBits >> block) & 1) != 0;
}

}  // namespace h264
