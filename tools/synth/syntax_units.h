#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_unit.h"
#include "description.h"

namespace synth {

// What the synthesizer needs from the library's syntax writers, in its own terms. Everything
// that touches the parameter set, slice header and SEI records lives behind these functions.

struct LayerSetup {
  uint32_t profile = 66;
  uint32_t level = 30;
  uint32_t spsId = 0;
  uint32_t ppsId = 0;
  uint32_t widthInMbs = 0;
  uint32_t heightInMbs = 0;
  uint32_t log2MaxFrameNum = 8;
  uint32_t log2MaxPocLsb = 8;
  uint32_t numRefFrames = 1;
  bool frameMbsOnly = true;  // false: pictures may be coded as two fields
  bool mbaff = false;        // mb_adaptive_frame_field_flag
  bool picOrderPresent = false;  // pic_order_present_flag: frames carry delta_pic_order_cnt_bottom
  uint32_t weightedBipredIdc = 0;
  bool gapsAllowed = false;
  int qp = 26;
  bool redundantPicCnt = false;
  SliceGroupSettings sliceGroups;
  // the scalable block of profile 83 sets
  uint32_t extendedSpatial = 0;
  uint32_t chromaPhasePlus1[2] = {0, 1};
  int32_t scaledBaseOffsets[4] = {0, 0, 0, 0};  // left, top, right, bottom (mode 1)
  bool interLayerDeblockingControl = false;
  bool avcRewrite = false;          // AVC_rewrite_flag
  bool avcAdaptiveRewrite = false;  // AVC_adaptive_rewrite_flag
  // the trailing tool flags: how many groups are written (0 to 2) and their values
  uint32_t toolFlagGroups = 0;
  bool fourTap = false;
  bool rdco[4] = {false, false, false, false};
  // progressive refinement: fgs_cycle_aligned_fragment and the vector modes (empty: one mode of
  // grouping size 1)
  bool cycleAlignedFragments = false;
  std::vector<LayerSettings::VectorMode> vectorModes;
  // picture parameter set
  bool transform8x8Mode = false;
  bool cabac = false;
  bool constrainedIntraPred = false;
  bool weightedPred = false;
};

// The parameter sets of one layer (or of the refinement slices of an AVC layer), built once.
class LayerSyntax;
std::shared_ptr<LayerSyntax> makeLayerSyntax(const LayerSetup& setup, std::string& error);
const std::vector<uint8_t>& spsUnit(const LayerSyntax& syntax);
const std::vector<uint8_t>& ppsUnit(const LayerSyntax& syntax);

struct SliceFields {
  h264::NalUnitHeader nal;
  uint32_t tl0_pic_idx = 0;
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 2;  // 0 P, 1 B, 2 I, 3 progressive refinement
  uint32_t frame_num = 0;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
  uint32_t redundant_pic_cnt = 0;
  bool deblocking = false;  // false: disable_deblocking_filter_idc 1
  uint32_t slice_group_change_cycle = 0;
  // scalable slices
  int baseDependencyId = -1;  // -1: layer_base_flag (no inter-layer prediction)
  uint32_t baseQualityLevel = 0;
  // progressive refinement slices
  uint32_t num_mbs_in_slice = 1;
  int32_t sliceQpDelta = 0;
  bool lumaChromaSep = false;
  uint32_t vectorModeIndex = 0;
  int storeBaseRep = -1;             // store_base_rep_flag; -1: use_base_prediction_flag
  int refinementWeights[2] = {-1, -1};  // base_ref_weight_for_zero_base_block/_coeff; -1: adaptive_ref_fgs_flag 0
  bool fgsOrder = false;
  // interlaced coding
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  bool direct_spatial_mv_pred_flag = true;
  uint32_t numRefIdxActive = 0;  // with num_ref_idx_active_override_flag; 0: the PPS default
  uint32_t numRefIdxL1Active = 1;  // list 1 with the override (B slices)
  std::vector<MarkingOperation> marking;  // adaptive_ref_pic_marking_mode_flag when not empty
  // inter-layer prediction of scalable slices (the defaults are the header's own)
  bool adaptivePrediction = false;   // adaptive_prediction_flag
  bool defaultBaseMode = true;       // default_base_mode_flag
  bool smoothedReference = true;     // use_smoothed_ref_flag
  int interLayerIdc = -1;            // disable_deblocking_filter_idc of the inter-layer filter; -1: as deblocking
  int32_t interLayerAlpha = 0, interLayerBeta = 0;  // the coded div2 offsets
  bool constrainedUpsampling = false;
  uint32_t baseChromaPhasePlus1[2] = {0, 1};
  int32_t scaledBaseOffsets[4] = {0, 0, 0, 0};  // left, top, right, bottom (mode 2)
  bool baseBotFieldCoincided = false;  // written after the header by writeFieldCoincidence
  bool baseFrameFromBotFieldCoincided = false;  // the same, for frames of interlaced layers
  int32_t deltaPicOrderCntBottom = 0;  // frames, with pic_order_present_flag
  // inter pictures of data=inter layers (the defaults are the header's own)
  bool adaptiveMotionPrediction = true;     // adaptive_motion_prediction_flag
  bool defaultMotionPrediction = false;     // default_motion_prediction_flag
  bool adaptiveResidualPrediction = false;  // adaptive_residual_prediction_flag
  bool basePredWeightTable = false;         // base_pred_weight_table_flag
  bool avcRewrite = false;                  // AVC_rewrite_flag (written with AVC_adaptive_rewrite_flag)
  uint32_t cabacInitIdc = 0;
  bool weightTables = false;                // the tables below replace the header's reset ones
  uint32_t lumaLogWeightDenom = 5, chromaLogWeightDenom = 5;
  struct Weight {
    bool lumaFlag = false;
    int32_t luma = 0, lumaOffset = 0;
    bool chromaFlag = false;
    int32_t chroma[2] = {0, 0}, chromaOffset[2] = {0, 0};
  };
  std::vector<Weight> weights[2];
};

// Writes the slice header (after the NAL unit header, tl0_pic_idx included) into bits.
bool writeSliceHeader(const LayerSyntax& syntax, const SliceFields& slice, h264::BitWriteBuffer& bits,
                      std::string& error);
// The field-coincidence flag(s) that follow the header of a scalable slice with slice data.
bool writeFieldCoincidence(const LayerSyntax& syntax, const SliceFields& slice, h264::BitWriteBuffer& bits,
                           std::string& error);
// The payload of a prefix unit (or of a base-layer companion unit of type 20): the base
// representation marking, then the rbsp trailing bits.
bool writeCompanionPayload(const LayerSyntax& syntax, const SliceFields& slice, h264::BitWriteBuffer& bits,
                           std::string& error);

// One layer of the scalability information message.
struct ScalabilityLayer {
  uint32_t layer_id = 0;
  uint32_t simple_priority_id = 0;
  bool discardable_flag = false;
  uint32_t temporal_level = 0;
  uint32_t dependency_id = 0;
  uint32_t quality_level = 0;
  bool profile_level_info_present_flag = true;
  uint32_t profile_level_info_src_layer_id_delta = 0;
  uint32_t layer_profile_idc = 66;
  uint32_t layer_level_idc = 30;
  bool bitrate_info_present_flag = true;
  uint32_t avg_bitrate = 0;
  uint32_t max_bitrate_layer = 0;
  uint32_t max_bitrate_decoded_picture = 0;
  uint32_t max_bitrate_calc_window = 1000;
  bool frm_rate_info_present_flag = true;
  uint32_t frm_rate_info_src_layer_id_delta = 0;
  uint32_t constant_frm_bitrate_idc = 0;
  uint32_t avg_frm_rate = 0;
  bool frm_size_info_present_flag = true;
  uint32_t frm_size_info_src_layer_id_delta = 0;
  uint32_t frm_width_in_mbs_minus1 = 0;
  uint32_t frm_height_in_mbs_minus1 = 0;
  bool layer_dependency_info_present_flag = true;
  uint32_t layer_dependency_info_src_layer_id_delta = 0;
  std::vector<uint32_t> directly_dependent_layers_id_delta;
  bool init_parameter_sets_info_present_flag = true;
  uint32_t init_parameter_sets_info_src_layer_id_delta = 0;
  std::vector<uint32_t> init_seq_parameter_set_id_delta;
  std::vector<uint32_t> init_pic_parameter_set_id_delta;
  bool exact_interlayer_pred_flag = true;
};

// One message of an SEI unit in the synthesizer's terms.
struct SeiPayload {
  SeiKind kind = SeiKind::Reserved;
  bool scalability = false;  // the scalability information message (layers below)
  std::vector<ScalabilityLayer> layers;
  const SeiInsertion* insertion = nullptr;  // the other kinds take their fields from here
  // quality level: measured values
  uint32_t dependencyId = 0;
  std::vector<std::pair<uint32_t, uint32_t>> levels;
  int subSeqLayerNum = 0;
};

// Frame size, profile, level and id of a sequence parameter set unit, read by the library.
bool readSpsSummary(const std::vector<uint8_t>& unit, uint32_t& widthInMbs, uint32_t& heightInMbs, uint32_t& profile,
                    uint32_t& level, uint32_t& id);

bool makeSeiUnit(const std::vector<SeiPayload>& messages, std::vector<uint8_t>& unit, std::string& error);

}  // namespace synth
