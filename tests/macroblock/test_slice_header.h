#pragma once
// The slice header of the one-slice pictures of the macroblock layer tests, with the parameter
// sets it refers to: profile 100, picInitQp 26, nal_unit_type 1.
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
};

inline std::unique_ptr<h264::SliceHeader> makeTestSliceHeader(const TestSliceParameters& p) {
  auto sps = std::make_shared<h264::SequenceParameterSet>();
  sps->profile_idc = 100;
  sps->frameWidthInMbs = p.widthInMbs;
  sps->frameHeightInMbs = p.heightInMbs;
  sps->frame_mbs_only_flag = !p.fieldPicture;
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
  return header;
}

}  // namespace h264test
