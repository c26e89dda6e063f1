/*
 * Translates the synthesizer's plain descriptions of layers, slices and SEI messages into the h264
 * library's syntax objects and lets the library serialise them. makeLayerSyntax comes first: it
 * builds the parameter sets of a layer, and the slice writers need the resulting LayerSyntax
 * because a slice header is coded against its SPS and PPS. Each slice call fills a fresh header,
 * so nothing carries over between slices. SEI payloads become message objects one by one and are
 * then written together as one unit. These writers report failure through their result and an
 * error text; readSpsSummary goes the other way, from bytes to values, and only returns false.
 */
#include "syntax_units.h"

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sei_message.h"
#include "syntax/sei_nesting.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_scalable.h"
#include "syntax/sei_simple.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace synth {

// Holds the parameter sets of one layer in two forms: the objects, which slice headers are built
// on, and the NAL units written from them. The two must agree, so a change to an object after
// makeLayerSyntax would leave its bytes stale and slice headers coded against values the stream
// does not carry.
class LayerSyntax {
 public:
  std::shared_ptr<h264::SequenceParameterSet> sps;
  std::shared_ptr<h264::PictureParameterSet> pps;
  std::vector<uint8_t> spsBytes;
  std::vector<uint8_t> ppsBytes;
};

namespace {

// Copies the layer's settings into the SPS. Several presence flags are fixed here rather than
// taken from the setup, and they decide which of the copied values the writer codes.
void fillSps(const LayerSetup& setup, h264::SequenceParameterSet& sps) {
  sps.profile_idc = setup.profile;
  sps.constrained_set0_flag = setup.profile == 66;
  sps.level_idc = setup.level;
  sps.seq_parameter_set_id = setup.spsId;
  sps.log2MaxFrameNum = setup.log2MaxFrameNum;
  // Type 0 sends the low bits of the picture order count in each slice header, so log2MaxPocLsb
  // below must suit the pic_order_cnt_lsb values given for the slices.
  sps.pic_order_cnt_type = 0;
  sps.log2MaxPicOrderCntLsb = setup.log2MaxPocLsb;
  sps.num_ref_frames = setup.numRefFrames;
  sps.gaps_in_frame_num_value_allowed_flag = setup.gapsAllowed;
  sps.frameWidthInMbs = setup.widthInMbs;
  sps.frameHeightInMbs = setup.heightInMbs;
  sps.frame_mbs_only_flag = setup.frameMbsOnly;
  // Macroblock-adaptive coding exists only where field coding is allowed, so a frame-only layer
  // forces this to false whatever setup.mbaff says.
  sps.mb_adaptive_frame_field_flag = !setup.frameMbsOnly && setup.mbaff;
  // The standard requires this flag when frame_mbs_only_flag is 0 and permits it otherwise, so a
  // constant true suits both cases.
  sps.direct_8x8_inference_flag = true;
  // Progressive refinement: one vector mode with single-coefficient grouping unless given.
  sps.fgs_info_present = true;
  sps.numVectorModes = 1;
  sps.fgs_cycle_aligned_fragment = setup.cycleAlignedFragments;
  // A given list replaces the default count of one, and each mode's own number of lengths goes to
  // vectorLengthCount. Two modes with 3 and 1 lengths give numVectorModes 2 and counts 3 and 1.
  // With no list, the per-mode fields keep the values the object was created with.
  if (!setup.vectorModes.empty()) {
    sps.numVectorModes = static_cast<uint32_t>(setup.vectorModes.size());
    for (size_t i = 0; i < setup.vectorModes.size(); ++i) {
      const LayerSettings::VectorMode& mode = setup.vectorModes[i];
      sps.fgs_coding_mode[i] = mode.codingMode;
      sps.groupingSize[i] = mode.groupingSize;
      sps.vectorLengthCount[i] = static_cast<uint32_t>(mode.lengths.size());
      for (size_t k = 0; k < mode.lengths.size(); ++k) sps.vectorLengths[i][k] = mode.lengths[k];
    }
  }
  sps.extended_spatial_scalability = setup.extendedSpatial;
  sps.chroma_phase_x_plus1 = setup.chromaPhasePlus1[0];
  sps.chroma_phase_y_plus1 = setup.chromaPhasePlus1[1];
  sps.scaled_base_left_offset = setup.scaledBaseOffsets[0];
  sps.scaled_base_top_offset = setup.scaledBaseOffsets[1];
  sps.scaled_base_right_offset = setup.scaledBaseOffsets[2];
  sps.scaled_base_bottom_offset = setup.scaledBaseOffsets[3];
  sps.interlayer_deblocking_filter_control_present_flag = setup.interLayerDeblockingControl;
  sps.AVC_rewrite_flag = setup.avcRewrite;
  sps.AVC_adaptive_rewrite_flag = setup.avcAdaptiveRewrite;
  // The groups are cumulative: 0 announces neither, 1 the four-tap flag, 2 or more the rdco flags
  // as well. The values below are copied in every case; these two flags say whether they are
  // present.
  sps.fourTapFlagPresent = setup.toolFlagGroups >= 1;
  sps.rdcoFlagsPresent = setup.toolFlagGroups >= 2;
  sps.four_tap_motion_compensation_y = setup.fourTap;
  sps.rdco_block_sizes = setup.rdco[0];
  sps.rdco_motion_compensation_y = setup.rdco[1];
  sps.rdco_motion_compensation_c = setup.rdco[2];
  sps.rdco_deblocking = setup.rdco[3];
}

// Copies the layer's settings into the PPS and ties it to the SPS through setup.spsId. Fields
// ending in minus1 take the setting less one, so numGroups, changeRate and each run length must be
// at least 1.
void fillPps(const LayerSetup& setup, h264::PictureParameterSet& pps) {
  pps.pic_parameter_set_id = setup.ppsId;
  pps.pic_order_present_flag = setup.picOrderPresent;
  pps.seq_parameter_set_id = setup.spsId;
  const SliceGroupSettings& groups = setup.sliceGroups;
  pps.num_slice_groups_minus1 = groups.numGroups - 1;
  pps.slice_group_map_type = groups.mapType;
  for (uint32_t i = 0; i < groups.runLengths.size() && i < h264::PictureParameterSet::MaxSliceGroups; ++i)
    pps.run_length_minus1[i] = groups.runLengths[i] - 1;
  // The corners form pairs, one rectangle per group, so bottomRight needs an entry for each
  // topLeft entry that is read.
  for (uint32_t i = 0; i < groups.topLeft.size() && i < h264::PictureParameterSet::MaxSliceGroups; ++i) {
    pps.top_left[i] = groups.topLeft[i];
    pps.bottom_right[i] = groups.bottomRight[i];
  }
  pps.slice_group_change_direction_flag = groups.changeDirection;
  pps.slice_group_change_rate_minus1 = groups.changeRate - 1;
  // Map units are counted as whole macroblocks of the frame: 11 by 9 macroblocks give 99 units,
  // coded as 98.
  const uint32_t mbs = setup.widthInMbs * setup.heightInMbs;
  pps.num_slice_group_map_units_minus1 = mbs - 1;
  pps.slice_group_id.clear();
  // Only map type 6 carries an explicit group per macroblock. Without given ids the groups take
  // turns, so three groups yield 0, 1, 2, 0, 1, 2 and so on; given ids must cover every macroblock
  // of the picture.
  if (groups.numGroups > 1 && groups.mapType == 6)
    for (uint32_t i = 0; i < mbs; ++i)
      pps.slice_group_id.push_back(groups.groupIds.empty() ? i % groups.numGroups : groups.groupIds[i]);
  // One reference per list is the default for the layer; a slice that needs another number
  // overrides it through numRefIdxActive.
  pps.numRefIdxL0Active = 1;
  pps.numRefIdxL1Active = 1;
  // In the standard a slice's QP is this initial value plus its slice_qp_delta, so sliceQpDelta in
  // SliceFields counts from setup.qp.
  pps.picInitQp = static_cast<uint32_t>(setup.qp);
  // Always present, so that each slice header can carry its own deblocking choice; without it, the
  // filter setting made in fillSliceHeader would not be coded.
  pps.deblocking_filter_parameters_present_flag = true;
  pps.redundant_pic_cnt_present_flag = setup.redundantPicCnt;
  pps.weighted_bipred_idc = setup.weightedBipredIdc;
  pps.weighted_pred_flag = setup.weightedPred;
  pps.entropy_coding_mode_flag = setup.cabac;
  pps.transform_8x8_mode_flag = setup.transform8x8Mode;
  pps.constrained_intra_pred_flag = setup.constrainedIntraPred;
}

}  // namespace

// Creates both parameter sets, fills them, then writes each into its byte vector. The result is
// handed out only when both writers accept their settings; otherwise the caller gets nullptr and
// an error naming the parameter set id that was refused.
std::shared_ptr<LayerSyntax> makeLayerSyntax(const LayerSetup& setup, std::string& error) {
  auto syntax = std::make_shared<LayerSyntax>();
  if (h264::SequenceParameterSet::create(syntax->sps) != h264::Ok ||
      h264::PictureParameterSet::create(syntax->pps) != h264::Ok) {
    error = "out of memory";
    return nullptr;
  }
  fillSps(setup, *syntax->sps);
  fillPps(setup, *syntax->pps);
  if (syntax->sps->writeNalUnit(syntax->spsBytes) != h264::Ok) {
    error = "the sequence parameter set writer refused layer SPS " + std::to_string(setup.spsId);
    return nullptr;
  }
  if (syntax->pps->writeNalUnit(syntax->ppsBytes) != h264::Ok) {
    error = "the picture parameter set writer refused PPS " + std::to_string(setup.ppsId);
    return nullptr;
  }
  return syntax;
}

// This reference and the one below point into the LayerSyntax and are valid only as long as it
// lives.
const std::vector<uint8_t>& spsUnit(const LayerSyntax& syntax) { return syntax.spsBytes; }
const std::vector<uint8_t>& ppsUnit(const LayerSyntax& syntax) { return syntax.ppsBytes; }

// Parses a whole SPS NAL unit and returns its main values. The unit must hold at least its
// one-byte header, which is skipped here. The rest is copied because emulation prevention bytes
// are removed in place, and the caller's unit must stay as it is.
bool readSpsSummary(const std::vector<uint8_t>& unit, uint32_t& widthInMbs, uint32_t& heightInMbs, uint32_t& profile,
                    uint32_t& level, uint32_t& id) {
  std::vector<uint8_t> payload(unit.begin() + 1, unit.end());
  const uint32_t size = h264::removeEmulationPrevention(payload.data(), static_cast<uint32_t>(payload.size()));
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader reader;
  if (bits.init(payload.data(), h264::payloadBitLength(payload.data(), size)) != h264::Ok ||
      reader.init(&bits) != h264::Ok)
    return false;
  std::shared_ptr<h264::SequenceParameterSet> sps;
  if (h264::SequenceParameterSet::create(sps) != h264::Ok || sps->read(reader, h264::NalType::Sps) != h264::Ok)
    return false;
  // Sequences that allow field coding are refused, so the caller can take both dimensions as plain
  // frame macroblocks. Up to this point the output arguments are untouched.
  if (!sps->frame_mbs_only_flag) return false;
  widthInMbs = sps->frameWidthInMbs;
  heightInMbs = sps->frameHeightInMbs;
  profile = sps->profile_idc;
  level = sps->level_idc;
  id = sps->seq_parameter_set_id;
  // The standard limits the id to 0 to 31. The outputs are already set when this fails, so they
  // count only when the result is true.
  return id < 32;
}

namespace {

// Copies the slice fields into a header already bound to its SPS and PPS. The order matters in
// places: some fields get a default first and are replaced further down when the slice gives a
// value of its own. Negative numbers often stand for "not given", and such fields keep their
// default.
void fillSliceHeader(const SliceFields& slice, h264::SliceHeader& header) {
  const h264::NalUnitHeader& nal = slice.nal;
  header.nal_unit_type = nal.nal_unit_type;
  header.nal_ref_idc = nal.nal_ref_idc;
  header.priority_id = nal.priority_id;
  header.dependency_id = nal.dependency_id;
  header.temporal_level = nal.temporal_level;
  header.quality_level = nal.quality_level;
  header.layer_base_flag = nal.layer_base_flag;
  header.use_base_prediction_flag = nal.use_base_prediction_flag;
  // The default follows use_base_prediction_flag; a storeBaseRep of 0 or more replaces it further
  // down, so that line must stay after this one.
  header.store_base_rep_flag = nal.use_base_prediction_flag;
  header.discardable_flag = nal.discardable_flag;
  header.fgs_frag_flag = nal.fgs_frag_flag;
  header.fgs_last_frag_flag = nal.fgs_last_frag_flag;
  header.fgs_frag_order = nal.fgs_frag_order;
  header.tl0_pic_idx_present_flag = nal.tl0_pic_idx_present_flag;
  header.tl0_pic_idx = slice.tl0_pic_idx;
  header.first_mb_in_slice = slice.first_mb_in_slice;
  header.slice_type = slice.slice_type;
  // Taken from the PPS the header was built with, not from the slice, so the id written always
  // names the PPS that shapes the header.
  header.pic_parameter_set_id = header.pps()->pic_parameter_set_id;
  header.frame_num = slice.frame_num;
  header.idr_pic_id = slice.idr_pic_id;
  header.pic_order_cnt_lsb = slice.pic_order_cnt_lsb;
  header.redundant_pic_cnt = slice.redundant_pic_cnt;
  header.deblocking.disable_deblocking_filter_idc = slice.deblocking ? 0 : 1;
  // A negative interLayerIdc makes the inter-layer filter follow the slice's own on or off setting
  // and leaves its offsets alone.
  if (slice.interLayerIdc < 0) {
    header.interLayerDeblocking.disable_deblocking_filter_idc = slice.deblocking ? 0 : 1;
  } else {
    header.interLayerDeblocking.disable_deblocking_filter_idc = static_cast<uint32_t>(slice.interLayerIdc);
    // The slice gives half offsets, as the standard codes them, while the header holds the full
    // value: -3 becomes -6.
    header.interLayerDeblocking.alphaOffset = 2 * slice.interLayerAlpha;
    header.interLayerDeblocking.betaOffset = 2 * slice.interLayerBeta;
  }
  header.adaptive_prediction_flag = slice.adaptivePrediction;
  header.default_base_mode_flag = slice.defaultBaseMode;
  header.use_smoothed_ref_flag = slice.smoothedReference;
  header.constrained_intra_upsampling_flag = slice.constrainedUpsampling;
  header.BaseChromaPhaseXPlus1 = slice.baseChromaPhasePlus1[0];
  header.BaseChromaPhaseYPlus1 = slice.baseChromaPhasePlus1[1];
  header.ScaledBaseLeftOffset = slice.scaledBaseOffsets[0];
  header.ScaledBaseTopOffset = slice.scaledBaseOffsets[1];
  header.ScaledBaseRightOffset = slice.scaledBaseOffsets[2];
  header.ScaledBaseBottomOffset = slice.scaledBaseOffsets[3];
  header.base_bot_field_coincided_flag = slice.baseBotFieldCoincided;
  header.base_frame_from_bot_field_coincided_flag = slice.baseFrameFromBotFieldCoincided;
  header.delta_pic_order_cnt_bottom = slice.deltaPicOrderCntBottom;
  header.slice_group_change_cycle = slice.slice_group_change_cycle;
  // Skipped for slices without a base and for layer_base_flag units, which leaves the base fields
  // as constructed. The packed id holds the dependency id from bit 4 up, the quality level from
  // bit 2 and zero in the low two bits: dependency 1 with quality 2 gives 16 + 8 = 24.
  if (slice.baseDependencyId >= 0 && !nal.layer_base_flag) {
    header.baseDependencyId = slice.baseDependencyId;
    header.baseQualityLevel = slice.baseQualityLevel;
    header.baseIdLowBits = 0;
    header.base_id = (slice.baseDependencyId << 4) | static_cast<int32_t>(slice.baseQualityLevel << 2);
  }
  header.numMbsInSlice = slice.num_mbs_in_slice;
  header.slice_qp_delta = slice.sliceQpDelta;
  header.luma_chroma_sep_flag = slice.lumaChromaSep;
  header.vector_mode_index = slice.vectorModeIndex;
  // Three cases: negative keeps the default set above, 0 clears the flag, and anything larger sets
  // it.
  if (slice.storeBaseRep >= 0) header.store_base_rep_flag = slice.storeBaseRep != 0;
  // The first weight doubles as the switch: when it is negative, neither the weights nor fgsOrder
  // reach the header. When it is not, the second weight is used as well and must be valid.
  header.adaptive_ref_fgs_flag = slice.refinementWeights[0] >= 0;
  if (header.adaptive_ref_fgs_flag) {
    header.base_ref_weight_for_zero_base_block = static_cast<uint32_t>(slice.refinementWeights[0]);
    header.base_ref_weight_for_zero_base_coeff = static_cast<uint32_t>(slice.refinementWeights[1]);
    header.fgs_order_flag = slice.fgsOrder;
  }
  header.field_pic_flag = slice.field_pic_flag;
  header.bottom_field_flag = slice.bottom_field_flag;
  header.direct_spatial_mv_pred_flag = slice.direct_spatial_mv_pred_flag;
  // Zero keeps the PPS counts. The override replaces both lists' counts together, so
  // numRefIdxL1Active has to be set along with numRefIdxActive.
  if (slice.numRefIdxActive != 0) {
    header.num_ref_idx_active_override_flag = true;
    header.numRefIdxL0Active = slice.numRefIdxActive;
    header.numRefIdxL1Active = slice.numRefIdxL1Active;
  }
  header.adaptive_motion_prediction_flag = slice.adaptiveMotionPrediction;
  header.default_motion_prediction_flag = slice.defaultMotionPrediction;
  header.adaptive_residual_prediction_flag = slice.adaptiveResidualPrediction;
  header.base_pred_weight_table_flag = slice.basePredWeightTable;
  // The per-slice choice counts only when the SPS announces adaptive rewriting; otherwise the
  // header's own value stands.
  if (header.sps()->AVC_adaptive_rewrite_flag) header.AVC_rewrite_flag = slice.avcRewrite;
  header.cabac_init_idc = slice.cabacInitIdc;
  if (slice.weightTables) {
    header.luma_log_weight_denom = slice.lumaLogWeightDenom;
    header.chroma_log_weight_denom = slice.chromaLogWeightDenom;
    // Each list is copied up to WeightEntries, and entries the slice does not give keep their
    // constructed values. The inner loop covers the two chroma components.
    for (int list = 0; list < 2; ++list)
      for (size_t i = 0; i < slice.weights[list].size() && i < h264::SliceHeader::WeightEntries; ++i) {
        const SliceFields::Weight& w = slice.weights[list][i];
        h264::PredictionWeight& entry = header.weights[list][i];
        entry.luma_weight_flag = w.lumaFlag;
        entry.luma_weight = w.luma;
        entry.luma_offset = w.lumaOffset;
        entry.chroma_weight_flag = w.chromaFlag;
        for (int c = 0; c < 2; ++c) {
          entry.chroma_weight[c] = w.chroma[c];
          entry.chroma_offset[c] = w.chromaOffset[c];
        }
      }
  }
  // An empty list clears the flag and leaves no commands. Otherwise the operations are stored in
  // the given order, which is the order a decoder applies them in.
  header.adaptive_ref_pic_buffering_mode_flag = !slice.marking.empty();
  header.marking.count = 0;
  for (const MarkingOperation& m : slice.marking) {
    if (header.marking.count >= h264::RefPicMarking::MaxCommands) break;
    auto& c = header.marking.commands[header.marking.count++];
    c.memory_management_control_operation = m.operation;
    c.value1 = m.value1;
    c.value2 = m.value2;
  }
}

}  // namespace

// Writes the slice header for one slice into the caller's bit buffer. The header object is local,
// so the same LayerSyntax can serve any number of slices. The error names the unit type and first
// macroblock to identify the slice.
bool writeSliceHeader(const LayerSyntax& syntax, const SliceFields& slice, h264::BitWriteBuffer& bits,
                      std::string& error) {
  h264::SliceHeader header(syntax.sps, syntax.pps);
  fillSliceHeader(slice, header);
  h264::HeaderSymbolWriter writer(bits);
  if (header.writeSliceHeader(writer) != h264::Ok) {
    error = "the slice header writer refused a slice of type " + std::to_string(slice.nal.nal_unit_type) +
            " (first_mb_in_slice " + std::to_string(slice.first_mb_in_slice) + ")";
    return false;
  }
  return true;
}

// Works as writeSliceHeader does but writes only the base field coincidence part. It fills the
// complete header from the same fields, so the flags agree with a slice header written from the
// same SliceFields.
bool writeFieldCoincidence(const LayerSyntax& syntax, const SliceFields& slice, h264::BitWriteBuffer& bits,
                           std::string& error) {
  h264::SliceHeader header(syntax.sps, syntax.pps);
  fillSliceHeader(slice, header);
  h264::HeaderSymbolWriter writer(bits);
  if (header.writeBaseFieldCoincidence(writer) != h264::Ok) {
    error = "the field coincidence writer refused a slice of layer " + std::to_string(slice.nal.dependency_id);
    return false;
  }
  return true;
}

// Same steps again for the base marking unit; the marking operations and store flag come from
// fillSliceHeader.
bool writeCompanionPayload(const LayerSyntax& syntax, const SliceFields& slice, h264::BitWriteBuffer& bits,
                           std::string& error) {
  h264::SliceHeader header(syntax.sps, syntax.pps);
  fillSliceHeader(slice, header);
  h264::HeaderSymbolWriter writer(bits);
  if (header.writeBaseMarkingUnit(writer) != h264::Ok) {
    error = "the base marking writer refused a unit of type " + std::to_string(slice.nal.nal_unit_type);
    return false;
  }
  return true;
}

namespace {

// Fills the scalability information message, one array index per layer in the order given.
// Presence flags and the values they govern are copied independently, so the caller has to keep
// them consistent. On failure the message may be partly filled and must be dropped, as makeMessage
// does.
bool fillScalable(const std::vector<ScalabilityLayer>& layers, h264::ScalableSEI& sei, std::string& error) {
  if (layers.empty() || layers.size() > h264::ScalableSEI::MaxLayers) {
    error = "the scalability information holds 1 to 256 layers";
    return false;
  }
  sei.num_layers_minus1 = static_cast<uint32_t>(layers.size() - 1);
  for (uint32_t i = 0; i < layers.size(); ++i) {
    const ScalabilityLayer& l = layers[i];
    sei.layer_id[i] = l.layer_id;
    sei.simple_priority_id[i] = l.simple_priority_id;
    sei.discardable_flag[i] = l.discardable_flag;
    sei.temporal_level[i] = l.temporal_level;
    sei.dependency_id[i] = l.dependency_id;
    sei.quality_level[i] = l.quality_level;
    sei.profile_level_info_present_flag[i] = l.profile_level_info_present_flag;
    sei.profile_level_info_src_layer_id_delta[i] = l.profile_level_info_src_layer_id_delta;
    sei.layer_profile_idc[i] = l.layer_profile_idc;
    sei.layer_level_idc[i] = l.layer_level_idc;
    sei.bitrate_info_present_flag[i] = l.bitrate_info_present_flag;
    sei.avg_bitrate[i] = l.avg_bitrate;
    sei.max_bitrate_layer[i] = l.max_bitrate_layer;
    sei.max_bitrate_decoded_picture[i] = l.max_bitrate_decoded_picture;
    sei.max_bitrate_calc_window[i] = l.max_bitrate_calc_window;
    sei.frm_rate_info_present_flag[i] = l.frm_rate_info_present_flag;
    sei.frm_rate_info_src_layer_id_delta[i] = l.frm_rate_info_src_layer_id_delta;
    sei.constant_frm_bitrate_idc[i] = l.constant_frm_bitrate_idc;
    sei.avg_frm_rate[i] = l.avg_frm_rate;
    sei.frm_size_info_present_flag[i] = l.frm_size_info_present_flag;
    sei.frm_size_info_src_layer_id_delta[i] = l.frm_size_info_src_layer_id_delta;
    sei.frm_width_in_mbs_minus1[i] = l.frm_width_in_mbs_minus1;
    sei.frm_height_in_mbs_minus1[i] = l.frm_height_in_mbs_minus1;
    sei.layer_dependency_info_present_flag[i] = l.layer_dependency_info_present_flag;
    sei.layer_dependency_info_src_layer_id_delta[i] = l.layer_dependency_info_src_layer_id_delta;
    // Checked before the copies below, which write into rows of limited size. The two parameter
    // set lists must not be empty because their counts are coded minus one: a single SPS delta is
    // sent as 0. The dependency count is sent as it is, so a layer may depend on none.
    if (l.directly_dependent_layers_id_delta.size() > h264::ScalableSEI::MaxDependentLayers ||
        l.init_seq_parameter_set_id_delta.empty() ||
        l.init_seq_parameter_set_id_delta.size() > h264::ScalableSEI::MaxInitSeqParameterSets ||
        l.init_pic_parameter_set_id_delta.empty() ||
        l.init_pic_parameter_set_id_delta.size() > h264::ScalableSEI::MaxInitPicParameterSets) {
      error = "a scalability layer with too many dependencies or parameter sets";
      return false;
    }
    sei.num_directly_dependent_layers[i] = static_cast<uint32_t>(l.directly_dependent_layers_id_delta.size());
    for (size_t k = 0; k < l.directly_dependent_layers_id_delta.size(); ++k)
      sei.directly_dependent_layers_id_delta[i][k] = l.directly_dependent_layers_id_delta[k];
    sei.init_parameter_sets_info_present_flag[i] = l.init_parameter_sets_info_present_flag;
    sei.init_parameter_sets_info_src_layer_id_delta[i] = l.init_parameter_sets_info_src_layer_id_delta;
    sei.num_init_seq_parameter_set_minus1[i] = static_cast<uint32_t>(l.init_seq_parameter_set_id_delta.size() - 1);
    for (size_t k = 0; k < l.init_seq_parameter_set_id_delta.size(); ++k)
      sei.init_seq_parameter_set_id_delta[i][k] = l.init_seq_parameter_set_id_delta[k];
    sei.num_init_pic_parameter_set_minus1[i] = static_cast<uint32_t>(l.init_pic_parameter_set_id_delta.size() - 1);
    for (size_t k = 0; k < l.init_pic_parameter_set_id_delta.size(); ++k)
      sei.init_pic_parameter_set_id_delta[i][k] = l.init_pic_parameter_set_id_delta[k];
    sei.exact_interlayer_pred_flag[i] = l.exact_interlayer_pred_flag;
  }
  return true;
}

// Builds the message kinds that makeMessage does not handle itself. Only quality level and
// sub-sequence messages work without an insertion; the other kinds read their content from it, so
// it must be set. The result is assigned only once the message is complete.
bool makeOtherMessage(const SeiPayload& payload, std::unique_ptr<h264::SeiMessage>& message, std::string& error) {
  const SeiInsertion* insertion = payload.insertion;
  switch (payload.kind) {
    case SeiKind::QualityLevel: {
      auto sei = std::make_unique<h264::QualityLevelSEI>();
      // Checked before anything is copied, as the loop below fills one array entry per level.
      if (payload.levels.size() > 15) {
        error = "a quality level message holds at most 15 levels";
        return false;
      }
      sei->DependencyId = payload.dependencyId;
      sei->NumLevels = static_cast<uint32_t>(payload.levels.size());
      for (size_t k = 0; k < payload.levels.size(); ++k) {
        sei->QualityLevel[k] = payload.levels[k].first;
        sei->DeltaBytesRateOfLevel[k] = payload.levels[k].second;
      }
      message = std::move(sei);
      return true;
    }
    case SeiKind::SubSequence: {
      auto sei = std::make_unique<h264::SubSeqSEI>();
      sei->sub_seq_layer_num = static_cast<uint32_t>(payload.subSeqLayerNum);
      // Without an insertion only the layer number is set and the rest keeps its initial values.
      if (insertion != nullptr) {
        sei->sub_seq_layer_id = insertion->subSeqLayerId;
        sei->first_ref_pic_flag = insertion->firstRefPic;
        sei->leading_non_ref_pic_flag = insertion->leadingNonRefPic;
        sei->last_pic_flag = insertion->lastPic;
        // A negative subSeqFrameNum means the number is absent: the flag is cleared and 0 stored.
        sei->sub_seq_frame_num_flag = insertion->subSeqFrameNum >= 0;
        sei->sub_seq_frame_num = insertion->subSeqFrameNum >= 0 ? static_cast<uint32_t>(insertion->subSeqFrameNum) : 0;
      }
      message = std::move(sei);
      return true;
    }
    case SeiKind::NonRequired: {
      auto sei = std::make_unique<h264::NonRequiredSEI>();
      // Both counts in this message are coded minus one, so there must be at least one entry, and
      // each entry needs at least one picture.
      sei->NumInfoEntriesMinus1 = static_cast<uint32_t>(insertion->entries.size() - 1);
      for (size_t i = 0; i < insertion->entries.size(); ++i) {
        const NonRequiredEntry& entry = insertion->entries[i];
        sei->EntryDependencyId[i] = entry.dependencyId;
        sei->NumNonRequiredPicsMinus1[i] = static_cast<uint32_t>(entry.pictures.size() - 1);
        for (size_t j = 0; j < entry.pictures.size(); ++j) {
          // Each picture is a triple in this order: dependency id, quality level, fragment order.
          sei->NonRequiredPicDependencyId[i][j] = entry.pictures[j][0];
          sei->NonRequiredPicQulityLevel[i][j] = entry.pictures[j][1];
          sei->NonRequiredFragmentOrder[i][j] = entry.pictures[j][2];
        }
      }
      message = std::move(sei);
      return true;
    }
    case SeiKind::SubPicture: {
      auto sei = std::make_unique<h264::SubPictureScalableLayer>();
      sei->layer_id = insertion->subPicLayerId;
      message = std::move(sei);
      return true;
    }
    case SeiKind::Nesting: {
      auto sei = std::make_unique<h264::ScalableNestingSei>();
      // An empty picture list means the nested message applies to all pictures of the access unit,
      // so the flag and the count always agree.
      sei->AllPicturesInAuFlag = insertion->nestingPictures.empty();
      sei->NumPictures = static_cast<uint32_t>(insertion->nestingPictures.size());
      for (size_t i = 0; i < insertion->nestingPictures.size(); ++i) {
        sei->uiDependencyId[i] = insertion->nestingPictures[i].first;
        sei->uiQualityLevel[i] = insertion->nestingPictures[i].second;
      }
      // The nested message is always a scene information message carrying the given scene id.
      sei->nestedPayloadType = h264::SeiType::SceneInfo;
      sei->nestedSceneInfo.SceneInfoPresentFlag = true;
      sei->nestedSceneInfo.SceneId = insertion->sceneId;
      message = std::move(sei);
      return true;
    }
    case SeiKind::Reserved: {
      auto sei = std::make_unique<h264::ReservedSei>(insertion->payloadBytes);
      sei->payloadType = insertion->payloadType;  // written with the type the description gives
      message = std::move(sei);
      return true;
    }
    default:
      error = "unknown SEI message kind";
      return false;
  }
}

// Turns one payload into a message object. The scalability flag is tested first and overrides
// kind; the kinds not listed here go on to makeOtherMessage, which also rejects unknown ones.
bool makeMessage(const SeiPayload& payload, std::unique_ptr<h264::SeiMessage>& message, std::string& error) {
  if (payload.scalability) {
    std::unique_ptr<h264::ScalableSEI> sei;
    if (h264::ScalableSEI::create(sei) != h264::Ok) {
      error = "out of memory";
      return false;
    }
    if (!fillScalable(payload.layers, *sei, error)) return false;
    message = std::move(sei);
    return true;
  }
  const SeiInsertion* insertion = payload.insertion;
  switch (payload.kind) {
    case SeiKind::LayersNotPresent: {
      auto sei = std::make_unique<h264::ScalableSEILayersNotPresent>();
      sei->num_layers = static_cast<uint32_t>(insertion->layerIds.size());
      for (size_t i = 0; i < insertion->layerIds.size(); ++i) sei->layer_id[i] = insertion->layerIds[i];
      message = std::move(sei);
      return true;
    }
    case SeiKind::DependencyChange: {
      std::unique_ptr<h264::ScalableSeiDependencyChange> sei;
      if (h264::ScalableSeiDependencyChange::create(sei) != h264::Ok) {
        error = "out of memory";
        return false;
      }
      // Coded minus one, so a dependency change message needs at least one change.
      sei->num_layers_minus1 = static_cast<uint32_t>(insertion->changes.size() - 1);
      for (size_t i = 0; i < insertion->changes.size(); ++i) {
        const DependencyChangeEntry& change = insertion->changes[i];
        sei->layer_id[i] = change.layerId;
        sei->layer_dependency_info_present_flag[i] = change.present;
        sei->num_directly_dependent_layers[i] = static_cast<uint32_t>(change.deltas.size());
        for (size_t k = 0; k < change.deltas.size() && k < h264::ScalableSeiDependencyChange::MaxDependentLayers; ++k)
          sei->directly_dependent_layer_id_delta_minus1[i][k] = change.deltas[k];
        sei->layer_dependency_info_src_layer_id_delta_minus1[i] = change.sourceDelta;
      }
      message = std::move(sei);
      return true;
    }
    default:
      return makeOtherMessage(payload, message, error);
  }
}

}  // namespace

// Builds all messages in the given order before anything is written, so a payload that cannot be
// built ends the call with unit untouched. The list must not be empty, since the error text below
// reads its first message.
bool makeSeiUnit(const std::vector<SeiPayload>& messages, std::vector<uint8_t>& unit, std::string& error) {
  h264::SeiMessageList list;
  for (const SeiPayload& payload : messages) {
    std::unique_ptr<h264::SeiMessage> message;
    if (!makeMessage(payload, message, error)) return false;
    list.push_back(std::move(message));
  }
  if (h264::writeSeiUnit(list, unit) != h264::Ok) {
    error = "the SEI writer refused a message of payload type " + std::to_string(list.front()->payloadType);
    return false;
  }
  return true;
}

}  // namespace synth
