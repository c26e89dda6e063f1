#pragma once
// The slice header of the one-slice pictures of the macroblock layer tests, with the parameter
// sets it refers to: profile 100, picInitQp 26, nal_unit_type 1 (20 for a scalable layer).
#include <cstdint>
#include <memory>

#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264test {

// What the slices of the tests differ in.
struct TestSliceParameters {
  uint32_t widthInMbs = 1;
  uint32_t heightInMbs = 1;
  uint32_t sliceType = 2;  // P 0, B 1, I 2
  uint32_t numRefIdxL0Active = 1;
  uint32_t numRefIdxL1Active = 1;
  bool transform8x8Mode = false;
  bool direct8x8Inference = true;
  int32_t sliceQpDelta = 0;  // picInitQp is 26
  bool entropyCodingMode = false;
  bool fieldPicture = false;
  uint32_t cabacInitIdc = 0;
  bool mbaff = false;  // a frame of a sequence with mb_adaptive_frame_field_flag

  // A slice of a scalable layer (nal_unit_type 20) with its inter-layer prediction fields; the
  // defaults are those of a header that does not code them.
  bool scalable = false;
  int32_t baseId = -1;  // -1: no base layer
  bool adaptivePrediction = false;
  bool defaultBaseMode = true;
  bool adaptiveMotionPrediction = true;
  bool defaultMotionPrediction = false;
  bool adaptiveResidualPrediction = false;
  bool useSmoothedRef = true;
  bool avcRewrite = false;
};

// Makes the header one of a scalable layer's slice when p.scalable is set.
inline void applyLayerParameters(const TestSliceParameters& p, h264::SliceHeader& header) {
  if (!p.scalable) return;
  header.nal_unit_type = 20;
  header.dependency_id = 1;
  header.layer_base_flag = p.baseId < 0;
  header.base_id = p.baseId;
  header.baseDependencyId = p.baseId < 0 ? -1 : p.baseId >> 4;
  header.adaptive_prediction_flag = p.adaptivePrediction;
  header.default_base_mode_flag = p.defaultBaseMode;
  header.adaptive_motion_prediction_flag = p.adaptiveMotionPrediction;
  header.default_motion_prediction_flag = p.defaultMotionPrediction;
  header.adaptive_residual_prediction_flag = p.adaptiveResidualPrediction;
  header.use_smoothed_ref_flag = p.useSmoothedRef;
  header.AVC_rewrite_flag = p.avcRewrite;
}

inline std::unique_ptr<h264::SliceHeader> makeTestSliceHeader(const TestSliceParameters& p) {
  auto sps = std::make_shared<h264::SequenceParameterSet>();
  sps->profile_idc = 100;
  sps->frameWidthInMbs = p.widthInMbs;
  sps->frameHeightInMbs = p.heightInMbs;
  sps->frame_mbs_only_flag = !p.fieldPicture && !p.mbaff;
  sps->mb_adaptive_frame_field_flag = p.mbaff;
  sps->direct_8x8_inference_flag = p.direct8x8Inference;
  auto pps = std::make_shared<h264::PictureParameterSet>();
  pps->entropy_coding_mode_flag = p.entropyCodingMode;
  pps->numRefIdxL0Active = p.numRefIdxL0Active;
  pps->numRefIdxL1Active = p.numRefIdxL1Active;
  pps->transform_8x8_mode_flag = p.transform8x8Mode;
  pps->picInitQp = 26;
  auto header = std::make_unique<h264::SliceHeader>(sps, pps);  // active reference counts from pps
  header->nal_unit_type = 1;
  header->slice_type = p.sliceType;
  header->slice_qp_delta = p.sliceQpDelta;
  header->cabac_init_idc = p.cabacInitIdc;
  header->field_pic_flag = p.fieldPicture;
  applyLayerParameters(p, *header);
  return header;
}

}  // namespace h264test
