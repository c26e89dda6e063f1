/*
 * Translates slice headers between the bitstream and SliceHeader, for the base layer syntax and
 * the scalable one. Reading goes through SliceHeaderReader: it reads the first elements, looks up
 * the parameter sets they name, creates the header from them and lets the part for the unit type
 * fill in the rest. Which elements are present depends on values read earlier and on the parameter
 * sets, so the order of the calls is the syntax itself, and each write function has to mirror its
 * read function. The reader also remembers the last base layer slice, from which a companion unit
 * at dependency and quality 0 takes its parameter sets and picture order count. Running out of
 * bits arrives as a ReadStop exception, which the public read functions turn into Failed.
 */
#include "syntax/slice_header.h"

#include <new>
#include <utility>

#include "syntax/range_check.h"

namespace h264 {

namespace {

// A denominator of 7 makes the default weight 1 << 7 = 128, one above MaxWeight. The two do not
// clash, because only coded weights are range checked, not the defaults.
constexpr uint32_t MaxLogWeightDenom = 7;
// The same bounds serve the weights and the offsets.
constexpr int32_t MinWeight = -128;
constexpr int32_t MaxWeight = 127;
// Bounds the coded half values; the stored offsets are twice as large and so run from -12 to 12.
constexpr int32_t MaxDeblockingOffsetDiv2 = 6;
constexpr uint32_t MaxCabacInitIdc = 2;
constexpr int32_t MaxQp = 51;
// base_id carries a 3-bit dependency_id, a 2-bit quality_level and two more bits.
constexpr uint32_t MaxBaseId = 127;
// In the base layer the coded types 5 to 9 mean the same as 0 to 4 and add that all slices of the
// picture share the type. Scalable units are not folded this way and use the values up to
// MaxCodedSliceType directly.
constexpr uint32_t BaseLayerSliceTypes = 5;
constexpr uint32_t MaxCodedSliceType = 9;

bool inWeightRange(int32_t value) { return value >= MinWeight && value <= MaxWeight; }

// The smallest number of bits with 2^bits >= value: 5 and 8 both give 3, while 0 and 1 give 0. To
// get the width of a field holding 0 to n, callers pass n + 1.
uint32_t ceilLog2(uint64_t value) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < value) ++bits;
  return bits;
}

// Algorithm of the memory management commands (either list).
Status readMarkingCommands(HeaderSymbolReadInterface& reader, RefPicMarking& marking) {
  // Starting from an empty list matters because count is used as the next free index below.
  marking = RefPicMarking();
  for (;;) {
    uint32_t operation = 0;
    H264_RETURN_ON_ERROR(reader.readUe(operation, "DRPM: memory_mangement_control_operation"));
    if (operation == 0) return Ok;
    H264_RETURN_ON_ERROR(checkRange(operation, 1, 6, "DRPM: memory_mangement_control_operation"));
    // The room is tested only after the terminating 0 was ruled out, so a list that fills every
    // slot is still accepted if the end follows. The terminator itself is not stored.
    H264_RETURN_ON_ERROR(
        checkAllowed(marking.count < RefPicMarking::MaxCommands, "DRPM: memory_mangement_control_operation"));
    RefPicMarking::Command& command = marking.commands[marking.count++];
    command.memory_management_control_operation = operation;
    // Operation 5 has no operand, operation 3 has two and the others have one. The writer has to
    // use the same conditions or the following symbols shift.
    if (operation != 5) H264_RETURN_ON_ERROR(reader.readUe(command.value1, "DRPM: MMCO Param"));
    if (operation == 3) H264_RETURN_ON_ERROR(reader.readUe(command.value2, "DRPM: MMCO Param"));
  }
}

Status writeMarkingCommands(HeaderSymbolWriter& writer, const RefPicMarking& marking) {
  if (marking.count > RefPicMarking::MaxCommands) return Failed;
  for (uint32_t i = 0; i < marking.count; ++i) {
    const RefPicMarking::Command& command = marking.commands[i];
    uint32_t operation = command.memory_management_control_operation;
    // A stored 0 is refused because a reader would take it as the end of the list and read the
    // remaining commands as other elements.
    if (operation == 0 || operation > 6) return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(operation, "DRPM: memory_mangement_control_operation"));
    if (operation != 5) H264_RETURN_ON_ERROR(writer.writeUe(command.value1, "DRPM: MMCO Param"));
    if (operation == 3) H264_RETURN_ON_ERROR(writer.writeUe(command.value2, "DRPM: MMCO Param"));
  }
  return writer.writeUe(0, "DRPM: memory_mangement_control_operation");
}

// At most count + 1 commands, the last of them the terminating 3.
Status readReordering(HeaderSymbolReadInterface& reader, uint32_t count, RefPicListReordering& reordering) {
  reordering = RefPicListReordering();
  H264_RETURN_ON_ERROR(reader.readFlag(reordering.ref_pic_list_reordering_flag, "RIR: ref_pic_list_reordering_flag"));
  if (!reordering.ref_pic_list_reordering_flag) return Ok;
  // The terminating 3 is read into a slot too, so count commands need count + 1 slots. This test
  // keeps the index in the loop below inside the array.
  H264_RETURN_ON_ERROR(checkAllowed(count + 1 <= RefPicListReordering::MaxCommands, "RPLR: remapping_of_pic_nums_idc"));
  // Slots 0 .. count at most: the check below ends the list at the last one.
  for (uint32_t slot = 0;; ++slot) {
    RefPicListReordering::Command& command = reordering.commands[slot];
    H264_RETURN_ON_ERROR(reader.readUe(command.remapping_of_pic_nums_idc, "RPLR: remapping_of_pic_nums_idc"));
    if (command.remapping_of_pic_nums_idc == 3) {
      // commandCount leaves out the terminator, although its slot holds the 3. With count = 2 the
      // longest list is two commands in slots 0 and 1 and the 3 in slot 2, giving commandCount 2.
      reordering.commandCount = slot;
      return Ok;
    }
    H264_RETURN_ON_ERROR(checkRange(command.remapping_of_pic_nums_idc, 0, 2, "RPLR: remapping_of_pic_nums_idc"));
    // After count commands only the terminating 3 may come.
    H264_RETURN_ON_ERROR(checkAllowed(slot < count, "RPLR: remapping_of_pic_nums_idc"));
    const char* tag = command.remapping_of_pic_nums_idc == 2 ? "SH: long_term_pic_num" : "SH: abs_diff_pic_num_minus1";
    H264_RETURN_ON_ERROR(reader.readUe(command.value, tag));
  }
}

// Deblocking parameters; values 3 and 4 of disable_deblocking_filter_idc only where allowed.
Status readDeblocking(HeaderSymbolReadInterface& reader, bool allowInterLayerModes, DeblockingParameters& deblocking) {
  H264_RETURN_ON_ERROR(reader.readUe(deblocking.disable_deblocking_filter_idc, "SH: disable_deblocking_filter_idc"));
  H264_RETURN_ON_ERROR(checkRange(deblocking.disable_deblocking_filter_idc, 0, allowInterLayerModes ? 4 : 2,
                                  "SH: disable_deblocking_filter_idc"));
  // With the filter switched off no offsets are coded, and the stored ones keep the values they
  // had.
  if (deblocking.disable_deblocking_filter_idc == 1) return Ok;
  int32_t alpha = 0, beta = 0;
  H264_RETURN_ON_ERROR(reader.readSe(alpha, "SH: slice_alpha_c0_offset_div2"));
  H264_RETURN_ON_ERROR(
      checkRange(alpha, -MaxDeblockingOffsetDiv2, MaxDeblockingOffsetDiv2, "SH: slice_alpha_c0_offset_div2"));
  H264_RETURN_ON_ERROR(reader.readSe(beta, "SH: slice_beta_offset_div2"));
  H264_RETURN_ON_ERROR(
      checkRange(beta, -MaxDeblockingOffsetDiv2, MaxDeblockingOffsetDiv2, "SH: slice_beta_offset_div2"));
  // The offsets are kept doubled, ready for use: a coded -3 is stored as -6. writeDeblocking
  // halves them again.
  deblocking.alphaOffset = 2 * alpha;
  deblocking.betaOffset = 2 * beta;
  return Ok;
}

Status writeDeblocking(HeaderSymbolWriter& writer, bool allowInterLayerModes, const DeblockingParameters& deblocking) {
  uint32_t idc = deblocking.disable_deblocking_filter_idc;
  if (idc > (allowInterLayerModes ? 4u : 2u)) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(idc, "SH: disable_deblocking_filter_idc"));
  if (idc == 1) return Ok;
  // An odd offset has no coded form. The remainder of a negative odd number is -1 in C++, so
  // comparing with 0 catches both signs.
  if (deblocking.alphaOffset % 2 != 0 || deblocking.betaOffset % 2 != 0) return Failed;
  int32_t alpha = deblocking.alphaOffset / 2, beta = deblocking.betaOffset / 2;
  if (alpha < -MaxDeblockingOffsetDiv2 || alpha > MaxDeblockingOffsetDiv2) return Failed;
  if (beta < -MaxDeblockingOffsetDiv2 || beta > MaxDeblockingOffsetDiv2) return Failed;
  H264_RETURN_ON_ERROR(writer.writeSe(alpha, "SH: slice_alpha_c0_offset_div2"));
  return writer.writeSe(beta, "SH: slice_beta_offset_div2");
}

// Entries are only overwritten where their flag is set, so the caller must have filled in the
// defaults first, and entries must have room for count elements. The luma and chroma flags are
// independent of each other.
Status readWeightEntries(HeaderSymbolReadInterface& reader, uint32_t count, PredictionWeight* entries) {
  for (uint32_t i = 0; i < count; ++i) {
    PredictionWeight& entry = entries[i];
    H264_RETURN_ON_ERROR(reader.readFlag(entry.luma_weight_flag, "SH: luma_weight_flag"));
    if (entry.luma_weight_flag) {
      H264_RETURN_ON_ERROR(reader.readSe(entry.luma_weight, "SH: luma_weight"));
      H264_RETURN_ON_ERROR(reader.readSe(entry.luma_offset, "SH: luma_offset"));
      H264_RETURN_ON_ERROR(checkRange(entry.luma_weight, MinWeight, MaxWeight, "SH: luma_weight"));
      H264_RETURN_ON_ERROR(checkRange(entry.luma_offset, MinWeight, MaxWeight, "SH: luma_offset"));
    }
    H264_RETURN_ON_ERROR(reader.readFlag(entry.chroma_weight_flag, "SH: chroma_weight_flag"));
    if (entry.chroma_weight_flag) {
      H264_RETURN_ON_ERROR(reader.readSe(entry.chroma_weight[0], "PWT: cr_weight"));
      H264_RETURN_ON_ERROR(reader.readSe(entry.chroma_offset[0], "PWT: cr_offset"));
      H264_RETURN_ON_ERROR(reader.readSe(entry.chroma_weight[1], "PWT: cb_weight"));
      H264_RETURN_ON_ERROR(reader.readSe(entry.chroma_offset[1], "PWT: cb_offset"));
      // Tested after all four are read.
      H264_RETURN_ON_ERROR(checkRange(entry.chroma_weight[0], MinWeight, MaxWeight, "PWT: cr_weight"));
      H264_RETURN_ON_ERROR(checkRange(entry.chroma_offset[0], MinWeight, MaxWeight, "PWT: cr_offset"));
      H264_RETURN_ON_ERROR(checkRange(entry.chroma_weight[1], MinWeight, MaxWeight, "PWT: cb_weight"));
      H264_RETURN_ON_ERROR(checkRange(entry.chroma_offset[1], MinWeight, MaxWeight, "PWT: cb_offset"));
    }
  }
  return Ok;
}

Status readWeights(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  H264_RETURN_ON_ERROR(reader.readUe(header.luma_log_weight_denom, "PWT: luma_log_weight_denom"));
  H264_RETURN_ON_ERROR(checkRange(header.luma_log_weight_denom, 0, MaxLogWeightDenom, "PWT: luma_log_weight_denom"));
  H264_RETURN_ON_ERROR(reader.readUe(header.chroma_log_weight_denom, "PWT: chroma_log_weight_denom"));
  H264_RETURN_ON_ERROR(
      checkRange(header.chroma_log_weight_denom, 0, MaxLogWeightDenom, "PWT: chroma_log_weight_denom"));
  // An entry without a coded weight has to scale by exactly one, which is 1 << denominator: with a
  // denominator of 5 the weight is 32, and 32 / 2^5 = 1. The fill has to come after both
  // denominators are read and before the entries are.
  PredictionWeight defaults;
  defaults.luma_weight = 1 << header.luma_log_weight_denom;
  defaults.chroma_weight[0] = defaults.chroma_weight[1] = 1 << header.chroma_log_weight_denom;
  // Both lists are filled completely, also the second list of a P slice and the entries beyond the
  // active count.
  for (auto& list : header.weights)
    for (PredictionWeight& entry : list) entry = defaults;
  H264_RETURN_ON_ERROR(readWeightEntries(reader, header.numRefIdxL0Active, header.weights[0]));
  if (header.isB()) H264_RETURN_ON_ERROR(readWeightEntries(reader, header.numRefIdxL1Active, header.weights[1]));
  return Ok;
}

// Used ahead of the decision whether a table is coded, so that a slice without one ends up with
// default entries in both lists.
void clearWeights(SliceHeader& header) {
  for (auto& list : header.weights)
    for (PredictionWeight& entry : list) entry = PredictionWeight();
}

Status readReferenceCounts(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  H264_RETURN_ON_ERROR(reader.readFlag(header.num_ref_idx_active_override_flag, "SH: num_ref_idx_active_override_flag"));
  // The constructor already copied the counts of the picture parameter set into the header, so
  // without an override those stay in force.
  if (!header.num_ref_idx_active_override_flag) return Ok;
  uint32_t value = 0;
  H264_RETURN_ON_ERROR(reader.readUe(value, "SH: num_ref_idx_l0_active_minus1"));
  H264_RETURN_ON_ERROR(checkRange(value, 0, SliceHeader::MaxNumRefIdxActive - 1, "SH: num_ref_idx_l0_active_minus1"));
  // The coded value is one less than the count, so the range 0 to MaxNumRefIdxActive - 1 gives
  // counts from 1 to MaxNumRefIdxActive. A count of 0 cannot be coded.
  header.numRefIdxL0Active = value + 1;
  if (header.isB()) {
    H264_RETURN_ON_ERROR(reader.readUe(value, "SH: num_ref_idx_l1_active_minus1"));
    H264_RETURN_ON_ERROR(
        checkRange(value, 0, SliceHeader::MaxNumRefIdxActive - 1, "SH: num_ref_idx_l1_active_minus1"));
    header.numRefIdxL1Active = value + 1;
  }
  return Ok;
}

// The picture's marking: the IDR flags or the adaptive marking commands. An IDR picture marked
// long-term is refused unless longTermIdr admits it.
Status readPictureMarking(HeaderSymbolReadInterface& reader, SliceHeader& header, bool longTermIdr) {
  // The two forms exclude each other: an IDR picture has just two flags, any other picture one
  // flag and possibly a command list. Without that flag the marking in the header is left alone.
  if (header.isIdr()) {
    H264_RETURN_ON_ERROR(reader.readFlag(header.no_output_of_prior_pics_flag, "DRPM: no_output_of_prior_pics_flag"));
    H264_RETURN_ON_ERROR(reader.readFlag(header.long_term_reference_flag, "DRPM: long_term_reference_flag"));
    // An IDR picture marked long-term is decoded only where longTermIdr admits it.
    return checkAllowed(!header.long_term_reference_flag || longTermIdr, "DRPM: long_term_reference_flag");
  }
  H264_RETURN_ON_ERROR(
      reader.readFlag(header.adaptive_ref_pic_buffering_mode_flag, "DRPM: adaptive_ref_pic_buffering_mode_flag"));
  if (header.adaptive_ref_pic_buffering_mode_flag) return readMarkingCommands(reader, header.marking);
  return Ok;
}

Status readBaseRepresentationMarking(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  // These commands go to baseMarking, apart from the list of the picture itself, because one
  // scalable slice can carry both.
  H264_RETURN_ON_ERROR(
      reader.readFlag(header.adaptive_ref_pic_marking_mode_flag, "DRPM: adaptive_ref_pic_marking_mode_flag"));
  if (header.adaptive_ref_pic_marking_mode_flag) return readMarkingCommands(reader, header.baseMarking);
  return Ok;
}

Status readSliceQpDelta(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  H264_RETURN_ON_ERROR(reader.readSe(header.slice_qp_delta, "SH: slice_qp_delta"));
  // The limit applies to the resulting QP and not to the coded difference: with an initial QP of
  // 26, a delta of -26 is the lowest accepted and 25 the highest.
  return checkRange(header.sliceQp(), 0, MaxQp, "SH: slice_qp_delta");
}

Status readSliceGroupChangeCycle(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  const PictureParameterSet& pps = *header.pps();
  // Only map types 3 to 5 have a group that grows with the cycle, so only they code it. The writer
  // uses the same test.
  if (pps.num_slice_groups_minus1 == 0 || pps.slice_group_map_type < 3 || pps.slice_group_map_type > 5) return Ok;
  uint32_t bits = header.sliceGroupChangeCycleBits();
  // The width is derived from the parameter sets and can come out as 0 or above 32, neither of
  // which is passed on to readCode.
  H264_RETURN_ON_ERROR(checkRange(bits, 1, 32, "SH: slice_group_change_cycle"));
  return reader.readCode(header.slice_group_change_cycle, bits, "SH: slice_group_change_cycle");
}

// frame_num through direct_spatial_mv_pred_flag, shared by both syntaxes.
Status readPictureIdentification(HeaderSymbolReadInterface& reader, SliceHeader& header, bool idrUnit) {
  const SequenceParameterSet& sps = *header.sps();
  const PictureParameterSet& pps = *header.pps();
  H264_RETURN_ON_ERROR(reader.readCode(header.frame_num, sps.log2MaxFrameNum, "SH: frame_num"));
  // A base layer IDR picture must have frame_num 0. The symbol is still read first, since it takes
  // up its bits in either case.
  if (!header.isScalable() && header.isIdr())
    H264_RETURN_ON_ERROR(checkRange(header.frame_num, 0, 0, "SH: frame_num"));
  // If the sequence has only frames neither flag is coded. field_pic_flag has to be known early:
  // it decides below which order count deltas follow, and later how many macroblocks the picture
  // has.
  if (!sps.frame_mbs_only_flag) {
    H264_RETURN_ON_ERROR(reader.readFlag(header.field_pic_flag, "SH: field_pic_flag"));
    if (header.field_pic_flag) H264_RETURN_ON_ERROR(reader.readFlag(header.bottom_field_flag, "SH: bottom_field_flag"));
  }
  // The caller decides idrUnit, because the two syntaxes have different unit types for IDR slices.
  if (idrUnit) H264_RETURN_ON_ERROR(reader.readUe(header.idr_pic_id, "SH: idr_pic_id"));
  if (sps.pic_order_cnt_type == 0) {
    H264_RETURN_ON_ERROR(reader.readCode(header.pic_order_cnt_lsb, sps.log2MaxPicOrderCntLsb, "SH: pic_order_cnt_lsb"));
    // The delta for the bottom field makes sense only when both fields are coded together, so a
    // field picture does not carry it. The same holds for delta_pic_order_cnt[1] below.
    if (pps.pic_order_present_flag && !header.field_pic_flag)
      H264_RETURN_ON_ERROR(reader.readSe(header.delta_pic_order_cnt_bottom, "SH: delta_pic_order_cnt_bottom"));
  }
  // Order count type 1 may still code nothing here if the sequence declares the deltas to be zero,
  // and type 2 has no elements at all.
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    H264_RETURN_ON_ERROR(reader.readSe(header.delta_pic_order_cnt[0], "SH: delta_pic_order_cnt[0]"));
    if (pps.pic_order_present_flag && !header.field_pic_flag)
      H264_RETURN_ON_ERROR(reader.readSe(header.delta_pic_order_cnt[1], "SH: delta_pic_order_cnt[1]"));
  }
  if (pps.redundant_pic_cnt_present_flag)
    H264_RETURN_ON_ERROR(reader.readUe(header.redundant_pic_cnt, "SH: redundant_pic_cnt"));
  if (header.isB())
    H264_RETURN_ON_ERROR(reader.readFlag(header.direct_spatial_mv_pred_flag, "SH: direct_spatial_mv_pred_flag"));
  return Ok;
}

bool weightTableCoded(const SliceHeader& header) {
  const PictureParameterSet& pps = *header.pps();
  // Only the value 1 of weighted_bipred_idc has a coded table; with 2 the weights of a B slice are
  // derived by the decoder and nothing is sent.
  return (pps.weighted_pred_flag && header.isP()) || (pps.weighted_bipred_idc == 1 && header.isB());
}

// longTermIdr: an IDR picture may be marked long-term (H.264 8.2.5.1).
Status readBaseLayerPart(HeaderSymbolReadInterface& reader, SliceHeader& header, bool longTermIdr) {
  const PictureParameterSet& pps = *header.pps();
  // From here each call consumes the next elements of the stream, so the calls cannot be
  // reordered. The field flag and the reference counts read first are needed by the later steps.
  H264_RETURN_ON_ERROR(readPictureIdentification(reader, header, header.nal_unit_type == NalType::IdrSlice));
  if (header.isP() || header.isB()) {
    H264_RETURN_ON_ERROR(readReferenceCounts(reader, header));
    H264_RETURN_ON_ERROR(readReordering(reader, header.numRefIdxL0Active, header.reordering[0]));
    if (header.isB()) H264_RETURN_ON_ERROR(readReordering(reader, header.numRefIdxL1Active, header.reordering[1]));
  }
  // Comes before the test so that the entries are defined whether or not a table follows.
  clearWeights(header);
  if (weightTableCoded(header)) H264_RETURN_ON_ERROR(readWeights(reader, header));
  // A picture that is not used for reference has nothing to mark, and its header has no marking
  // elements.
  if (header.nal_ref_idc != 0) H264_RETURN_ON_ERROR(readPictureMarking(reader, header, longTermIdr));
  if (pps.entropy_coding_mode_flag && !header.isI()) {
    H264_RETURN_ON_ERROR(reader.readUe(header.cabac_init_idc, "SH: cabac_init_idc"));
    H264_RETURN_ON_ERROR(checkRange(header.cabac_init_idc, 0, MaxCabacInitIdc, "SH: cabac_init_idc"));
  }
  H264_RETURN_ON_ERROR(readSliceQpDelta(reader, header));
  if (header.slice_type == SliceType::SP)
    H264_RETURN_ON_ERROR(reader.readFlag(header.sp_for_switch_flag, "SH: sp_for_switch_flag"));
  if (header.slice_type == SliceType::SP || header.slice_type == SliceType::SI)
    H264_RETURN_ON_ERROR(reader.readSe(header.slice_qs_delta, "SH: slice_qs_delta"));
  // The base layer has no layer below it, so the filter modes 3 and 4 are refused here by passing
  // false.
  if (pps.deblocking_filter_parameters_present_flag)
    H264_RETURN_ON_ERROR(readDeblocking(reader, false, header.deblocking));
  return readSliceGroupChangeCycle(reader, header);
}

Status readInterLayerPrediction(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  // A slice without a base layer codes none of these elements. base_id becomes -1, which the
  // writer relies on not meeting when it codes a base_id.
  if (header.layer_base_flag) {
    header.base_id = -1;
    header.baseDependencyId = -1;
    header.baseQualityLevel = 0;
    header.baseIdLowBits = 0;
    header.adaptive_prediction_flag = false;
    return Ok;
  }
  uint32_t baseId = 0;
  H264_RETURN_ON_ERROR(reader.readUe(baseId, "SH: base_id"));
  H264_RETURN_ON_ERROR(checkRange(baseId, 0, MaxBaseId, "SH: base_id"));
  header.base_id = static_cast<int32_t>(baseId);
  // The value splits into three fields: 37 is 2 * 16 + 1 * 4 + 1, so the dependency id is 2, the
  // quality level 1 and the low bits 1.
  header.baseDependencyId = static_cast<int32_t>(baseId >> 4);
  header.baseQualityLevel = (baseId >> 2) & 3;
  header.baseIdLowBits = baseId & 3;
  H264_RETURN_ON_ERROR(reader.readFlag(header.adaptive_prediction_flag, "SH: adaptive_prediction_flag"));
  // Each flag of this chain is coded only if the one before it is 0. A flag that is skipped keeps
  // the value it had in the header.
  if (!header.adaptive_prediction_flag) {
    H264_RETURN_ON_ERROR(reader.readFlag(header.default_base_mode_flag, "SH: default_base_mode_flag"));
    if (!header.default_base_mode_flag) {
      H264_RETURN_ON_ERROR(reader.readFlag(header.adaptive_motion_prediction_flag, "SH: adaptive_motion_prediction_flag"));
      if (!header.adaptive_motion_prediction_flag)
        H264_RETURN_ON_ERROR(
            reader.readFlag(header.default_motion_prediction_flag, "SH: default_motion_prediction_flag"));
    }
  }
  // These two follow whatever the chain above decided, so they stay outside its conditions.
  H264_RETURN_ON_ERROR(
      reader.readFlag(header.adaptive_residual_prediction_flag, "SH: adaptive_residual_prediction_flag"));
  return reader.readFlag(header.use_smoothed_ref_flag, "SH: use_smoothed_ref_flag");
}

Status readProgressiveRefinementPart(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  const SequenceParameterSet& sps = *header.sps();
  uint32_t value = 0;
  H264_RETURN_ON_ERROR(reader.readUe(value, "SH: num_mbs_in_slice_minus1"));
  // The count is coded minus one: 98 stands for 99 macroblocks. Later fragments do not repeat it,
  // and readSlice gets it from its caller for them.
  header.numMbsInSlice = value + 1;
  H264_RETURN_ON_ERROR(reader.readFlag(header.luma_chroma_sep_flag, "SH: luma_chroma_sep_flag"));
  // Cleared first because the elements are coded only under use_base_prediction_flag, and three of
  // them only under a second flag as well.
  header.adaptive_ref_fgs_flag = false;
  header.base_ref_weight_for_zero_base_block = 0;
  header.base_ref_weight_for_zero_base_coeff = 0;
  header.fgs_order_flag = false;
  if (header.use_base_prediction_flag) {
    H264_RETURN_ON_ERROR(reader.readFlag(header.store_base_rep_flag, "SH: store_base_rep_flag"));
    H264_RETURN_ON_ERROR(reader.readFlag(header.adaptive_ref_fgs_flag, "SH: adaptive_ref_fgs_flag"));
    if (header.adaptive_ref_fgs_flag) {
      H264_RETURN_ON_ERROR(reader.readCode(value, 5, "SH: base_ref_weight_for_zero_base_block"));
      // The 5-bit code skips the value 1: 0 stays 0, while 1 to 31 become 2 to 32. The writer
      // therefore refuses a stored 1.
      header.base_ref_weight_for_zero_base_block = value != 0 ? value + 1 : 0;
      H264_RETURN_ON_ERROR(reader.readCode(value, 5, "SH: base_ref_weight_for_zero_base_coeff"));
      header.base_ref_weight_for_zero_base_coeff = value != 0 ? value + 1 : 0;
      H264_RETURN_ON_ERROR(reader.readFlag(header.fgs_order_flag, "SH: fgs_order_flag"));
    }
  }
  // A refinement slice keeps its motion refinement flag in adaptive_prediction_flag, so code that
  // uses the field has to look at the slice type to know which meaning applies.
  H264_RETURN_ON_ERROR(reader.readFlag(header.adaptive_prediction_flag, "SH: motion_refinement_flag"));
  header.vector_mode_index = 0;
  if (sps.numVectorModes == 2) {
    bool flag = false;
    H264_RETURN_ON_ERROR(reader.readFlag(flag, "SH: vector_mode_index"));
    // With exactly two modes the index is a single inverted bit: a set flag selects mode 0 and a
    // cleared one mode 1. With fewer modes nothing is coded and the index stays 0.
    header.vector_mode_index = flag ? 0 : 1;
  } else if (sps.numVectorModes > 2) {
    H264_RETURN_ON_ERROR(reader.readUe(header.vector_mode_index, "SH: vector_mode_index"));
    H264_RETURN_ON_ERROR(checkRange(header.vector_mode_index, 0, sps.numVectorModes - 1, "SH: vector_mode_index"));
  }
  uint32_t mode = header.vector_mode_index;
  // Replaces the value true that readSlice gave every slice, so the sequence's setting counts only
  // for the first fragment of a refinement slice.
  header.softEnd = sps.fgs_cycle_aligned_fragment;
  header.codingMode = sps.fgs_coding_mode[mode];
  // The two coding modes use different fields: vector lengths with a grouping size of 1, or a
  // grouping size alone. In the second case the vector fields are not touched.
  if (header.codingMode) {
    header.groupingSize = 1;
    header.vectorLengthCount = sps.vectorLengthCount[mode];
    for (uint32_t k = 0; k < SliceHeader::MaxVectorLengths; ++k) header.vectorLengths[k] = sps.vectorLengths[mode][k];
  } else {
    header.groupingSize = sps.groupingSize[mode];
  }
  return Ok;
}

Status readScalablePart(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  const SequenceParameterSet& sps = *header.sps();
  const PictureParameterSet& pps = *header.pps();
  H264_RETURN_ON_ERROR(readPictureIdentification(reader, header, header.nal_unit_type == NalType::ScalableIdrSlice));
  if (sps.AVC_adaptive_rewrite_flag) H264_RETURN_ON_ERROR(reader.readFlag(header.AVC_rewrite_flag, "SH: AVC_rewrite_flag"));
  bool refinement = header.slice_type == SliceType::ProgressiveRefinement;
  if (!refinement) {
    if (header.isP() || header.isB()) H264_RETURN_ON_ERROR(readReferenceCounts(reader, header));
    // The constructor put in the count of the picture parameter set for every slice type; a slice
    // that is not B has no second list, so the count is taken back to 0.
    if (!header.isB()) header.numRefIdxL1Active = 0;
    if (header.isP() || header.isB())
      H264_RETURN_ON_ERROR(readReordering(reader, header.numRefIdxL0Active, header.reordering[0]));
    if (header.isB()) H264_RETURN_ON_ERROR(readReordering(reader, header.numRefIdxL1Active, header.reordering[1]));
    clearWeights(header);
    // Has to precede the weight table, because adaptive_prediction_flag decides whether
    // base_pred_weight_table_flag is coded.
    H264_RETURN_ON_ERROR(readInterLayerPrediction(reader, header));
    if (weightTableCoded(header)) {
      if (header.adaptive_prediction_flag)
        H264_RETURN_ON_ERROR(reader.readFlag(header.base_pred_weight_table_flag, "PWT: base_pred_weight_table_flag"));
      // The table is in the stream if there is no base layer to take it from, or if the flag says
      // it is not taken from there. Otherwise the entries stay as clearWeights left them.
      if (header.layer_base_flag || !header.base_pred_weight_table_flag) H264_RETURN_ON_ERROR(readWeights(reader, header));
    }
    if (header.nal_ref_idc != 0) {
      // The layer decoders keep no long-term IDR pictures.
      H264_RETURN_ON_ERROR(readPictureMarking(reader, header, false));
      // An IDR unit has no adaptive commands for the base representation. The same condition
      // guards the companion, prefix and write paths, and all of them have to change together.
      if (header.use_base_prediction_flag && header.nal_unit_type != NalType::ScalableIdrSlice)
        H264_RETURN_ON_ERROR(readBaseRepresentationMarking(reader, header));
    }
    if (pps.entropy_coding_mode_flag && !header.isI()) {
      H264_RETURN_ON_ERROR(reader.readUe(header.cabac_init_idc, "SH: cabac_init_idc"));
      H264_RETURN_ON_ERROR(checkRange(header.cabac_init_idc, 0, MaxCabacInitIdc, "SH: cabac_init_idc"));
    }
  }
  // Fragments after the first one of a refinement slice skip the QP and the filter elements; for
  // them only the slice group cycle is still read.
  if (!(refinement && header.fgs_frag_order != 0)) {
    H264_RETURN_ON_ERROR(readSliceQpDelta(reader, header));
    if (!refinement) {
      // Passing true admits the filter modes 3 and 4, which the base layer refuses. The second set
      // of parameters uses the same syntax but is stored separately.
      if (pps.deblocking_filter_parameters_present_flag)
        H264_RETURN_ON_ERROR(readDeblocking(reader, true, header.deblocking));
      if (sps.interlayer_deblocking_filter_control_present_flag)
        H264_RETURN_ON_ERROR(readDeblocking(reader, true, header.interLayerDeblocking));
      H264_RETURN_ON_ERROR(
          reader.readFlag(header.constrained_intra_upsampling_flag, "SH: constrained_intra_upsampling_flag"));
    }
  }
  H264_RETURN_ON_ERROR(readSliceGroupChangeCycle(reader, header));
  if (!refinement) {
    // The value 1 sends only the chroma phases, while 2 sends the phases and the four offsets of
    // the scaled base picture.
    if (sps.extended_spatial_scalability != 0) {
      H264_RETURN_ON_ERROR(reader.readCode(header.BaseChromaPhaseXPlus1, 2, "SH: BaseChromaPhaseXPlus1"));
      H264_RETURN_ON_ERROR(reader.readCode(header.BaseChromaPhaseYPlus1, 2, "SH: BaseChromaPhaseYPlus1"));
    }
    if (sps.extended_spatial_scalability == 2) {
      int32_t top = 0, bottom = 0;
      H264_RETURN_ON_ERROR(reader.readSe(header.ScaledBaseLeftOffset, "SH: ScaledBaseLeftOffset"));
      H264_RETURN_ON_ERROR(reader.readSe(top, "SH: ScaledBaseTopOffset"));
      H264_RETURN_ON_ERROR(reader.readSe(header.ScaledBaseRightOffset, "SH: ScaledBaseRightOffset"));
      H264_RETURN_ON_ERROR(reader.readSe(bottom, "SH: ScaledBaseBottomOffset"));
      int64_t factor = sps.frame_mbs_only_flag ? 1 : 2;  // wraps like the record's field for hostile values
      // Without frame_mbs_only_flag the vertical offsets are coded in units twice as large, so a
      // coded 3 is stored as 6. The horizontal ones are stored as coded.
      header.ScaledBaseTopOffset = static_cast<int32_t>(factor * top);
      header.ScaledBaseBottomOffset = static_cast<int32_t>(factor * bottom);
    }
    return Ok;
  }
  if (header.fgs_frag_order != 0) return Ok;
  return readProgressiveRefinementPart(reader, header);
}

void copyUnitFields(const NalUnitHeader& unit, uint32_t tl0PicIdx, SliceHeader& header) {
  header.nal_unit_type = unit.nal_unit_type;
  header.nal_ref_idc = unit.nal_ref_idc;
  header.priority_id = unit.priority_id;
  header.dependency_id = unit.dependency_id;
  header.temporal_level = unit.temporal_level;
  header.quality_level = unit.quality_level;
  header.layer_base_flag = unit.layer_base_flag;
  // Set here too, since a companion unit never gets to readInterLayerPrediction.
  if (unit.layer_base_flag) header.base_id = -1;
  header.use_base_prediction_flag = unit.use_base_prediction_flag;
  // Only a starting value: a first refinement fragment with base prediction has its own coded
  // store_base_rep_flag, which replaces it.
  header.store_base_rep_flag = unit.use_base_prediction_flag;
  header.discardable_flag = unit.discardable_flag;
  header.fgs_frag_flag = unit.fgs_frag_flag;
  header.fgs_last_frag_flag = unit.fgs_last_frag_flag;
  header.fgs_frag_order = unit.fgs_frag_order;
  header.tl0_pic_idx_present_flag = unit.tl0_pic_idx_present_flag;
  // The index is passed separately because it is read from the start of the unit's payload and is
  // not a member of the unit header.
  header.tl0_pic_idx = tl0PicIdx;
}

bool isScalableUnit(uint32_t nalUnitType) {
  return nalUnitType == NalType::ScalableSlice || nalUnitType == NalType::ScalableIdrSlice;
}

bool carriesTl0PicIdx(const NalUnitHeader& unit) {
  return isScalableUnit(unit.nal_unit_type) && unit.tl0_pic_idx_present_flag;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SliceHeader

SliceHeader::SliceHeader(std::shared_ptr<const SequenceParameterSet> sps, std::shared_ptr<const PictureParameterSet> pps)
    : sps_(std::move(sps)), pps_(std::move(pps)) {
  // Either set may be null, and the defaults that depend on it are then left out. The reference
  // counts must be in place before reading starts, because a slice without an override flag codes
  // none.
  if (pps_ != nullptr) {
    pic_parameter_set_id = pps_->pic_parameter_set_id;
    numRefIdxL0Active = pps_->numRefIdxL0Active;
    numRefIdxL1Active = pps_->numRefIdxL1Active;
  }
  if (sps_ != nullptr) AVC_rewrite_flag = sps_->AVC_rewrite_flag;
  // With both sets given the resolution cannot fail.
  if (sps_ != nullptr && pps_ != nullptr) static_cast<void>(resolveScalingLists(sps_.get(), pps_.get(), scalingLists_));
}

Status SliceHeader::create(std::shared_ptr<const SequenceParameterSet> sps, std::shared_ptr<const PictureParameterSet> pps,
                           std::unique_ptr<SliceHeader>& header) {
  // With the nothrow form a lack of memory for the object gives a null pointer and so Failed.
  // Whatever header held before is released in either case.
  header.reset(new (std::nothrow) SliceHeader(std::move(sps), std::move(pps)));
  return header != nullptr ? Ok : Failed;
}

int32_t SliceHeader::sliceQp() const {
  // Without a picture parameter set the initial QP is taken as 26. The sum is formed in 64 bits,
  // as a large delta could overflow a signed 32-bit addition.
  int32_t initQp = pps_ != nullptr ? static_cast<int32_t>(pps_->picInitQp) : 26;
  return static_cast<int32_t>(int64_t{initQp} + slice_qp_delta);
}

uint32_t SliceHeader::picSizeInMbs() const {
  if (sps_ == nullptr) return 0;
  // A field holds half the macroblocks of its frame, so the result is only right once
  // field_pic_flag has been read.
  return field_pic_flag ? sps_->frameSizeInMbs() / 2 : sps_->frameSizeInMbs();
}

// The scalable profile codes slice_group_change_cycle with the bits of
// SliceGroupChangeRate * PicSizeInMbs + 1; the published syntax with those of
// PicSizeInMapUnits / SliceGroupChangeRate (rounded up) + 1.
uint32_t SliceHeader::sliceGroupChangeCycleBits() const {
  if (sps_ == nullptr || pps_ == nullptr) return 0;
  // Widened before adding, so the largest coded rate does not wrap to 0 and the division below
  // always has a divisor of at least 1.
  uint64_t rate = uint64_t{pps_->slice_group_change_rate_minus1} + 1;
  if (sps_->profile_idc == SequenceParameterSet::ScalableProfile)
    return ceilLog2(rate * sps_->frameSizeInMbs() + 1);
  uint64_t mapUnits = uint64_t{sps_->frameWidthInMbs} * sps_->heightInMapUnits();
  // With 99 map units and a rate of 10 there are 10 steps, so 11 values and 4 bits. The scalable
  // form above gives ceilLog2(991) = 10 bits for 99 macroblocks, so the profile must be known to
  // parse the field.
  return ceilLog2((mapUnits + rate - 1) / rate + 1);
}

NalUnitHeader SliceHeader::nalUnitHeader() const {
  NalUnitHeader unit;
  unit.nal_ref_idc = nal_ref_idc;
  unit.nal_unit_type = nal_unit_type;
  // The reverse of copyUnitFields. Unit types without the extension carry only the first two
  // fields, and the others stay at their defaults.
  if (!hasHeaderExtension(nal_unit_type)) return unit;
  unit.priority_id = priority_id;
  unit.temporal_level = temporal_level;
  unit.dependency_id = dependency_id;
  unit.quality_level = quality_level;
  unit.layer_base_flag = layer_base_flag;
  unit.use_base_prediction_flag = use_base_prediction_flag;
  unit.discardable_flag = discardable_flag;
  unit.fgs_frag_flag = fgs_frag_flag;
  unit.fgs_last_frag_flag = fgs_last_frag_flag;
  unit.fgs_frag_order = fgs_frag_order;
  unit.tl0_pic_idx_present_flag = tl0_pic_idx_present_flag;
  return unit;
}

bool SliceHeader::weightTablePresent() const { return weightTableCoded(*this); }

Status SliceHeader::writeFirstElements(HeaderSymbolWriter& writer) const {
  if (isScalable() && tl0_pic_idx_present_flag) H264_RETURN_ON_ERROR(writer.writeCode(tl0_pic_idx, 8, "SH: tl0_pic_idx"));
  uint32_t firstMb = first_mb_in_slice;
  if (isMbaffFrame()) {
    // In an MBAFF frame the stream counts macroblock pairs, while the header stores the address of
    // a macroblock. Address 8 is coded as 4, and 7 is refused because a slice starts at the top of
    // a pair.
    if (firstMb % 2 != 0) return Failed;
    firstMb /= 2;
  }
  H264_RETURN_ON_ERROR(writer.writeUe(firstMb, "SH: first_mb_in_slice"));
  uint32_t codedType = slice_type;
  if (!isScalable()) {
    if (slice_type >= BaseLayerSliceTypes) return Failed;
    // Restores the offset that readSlice removed: type 2 with allSlicesSameType set is coded as 7.
    if (allSlicesSameType) codedType += BaseLayerSliceTypes;
  } else if (slice_type > MaxCodedSliceType) {
    return Failed;
  }
  H264_RETURN_ON_ERROR(writer.writeUe(codedType, "SH: slice_type"));
  return writer.writeUe(pic_parameter_set_id, "SH: pic_parameter_set_id");
}

Status SliceHeader::writeReferenceCounts(HeaderSymbolWriter& writer) const {
  H264_RETURN_ON_ERROR(writer.writeFlag(num_ref_idx_active_override_flag, "SH: num_ref_idx_active_override_flag"));
  // No counts are coded in this case, and a reader takes those of the picture parameter set.
  if (!num_ref_idx_active_override_flag) return Ok;
  if (numRefIdxL0Active == 0 || numRefIdxL0Active > MaxNumRefIdxActive) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(numRefIdxL0Active - 1, "SH: num_ref_idx_l0_active_minus1"));
  if (!isB()) return Ok;
  if (numRefIdxL1Active == 0 || numRefIdxL1Active > MaxNumRefIdxActive) return Failed;
  return writer.writeUe(numRefIdxL1Active - 1, "SH: num_ref_idx_l1_active_minus1");
}

Status SliceHeader::writeReordering(HeaderSymbolWriter& writer, uint32_t list, uint32_t count) const {
  const RefPicListReordering& r = reordering[list];
  H264_RETURN_ON_ERROR(writer.writeFlag(r.ref_pic_list_reordering_flag, "RIR: ref_pic_list_reordering_flag"));
  if (!r.ref_pic_list_reordering_flag) return Ok;
  // The first limit is the one the reader applies to the active count. The second leaves a slot
  // for the terminator, which the reader stores in the same array.
  if (r.commandCount > count || r.commandCount >= RefPicListReordering::MaxCommands) return Failed;
  for (uint32_t i = 0; i < r.commandCount; ++i) {
    const RefPicListReordering::Command& command = r.commands[i];
    if (command.remapping_of_pic_nums_idc > 2) return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(command.remapping_of_pic_nums_idc, "RPLR: remapping_of_pic_nums_idc"));
    H264_RETURN_ON_ERROR(writer.writeUe(command.value, command.remapping_of_pic_nums_idc == 2 ? "SH: long_term_pic_num" : "SH: abs_diff_pic_num_minus1"));
  }
  return writer.writeUe(3, "RPLR: remapping_of_pic_nums_idc");
}

Status SliceHeader::writeWeights(HeaderSymbolWriter& writer) const {
  if (luma_log_weight_denom > MaxLogWeightDenom || chroma_log_weight_denom > MaxLogWeightDenom) return Failed;
  // Both counts are tested for every slice type, because they bound the index into weights below.
  if (numRefIdxL0Active > MaxNumRefIdxActive || numRefIdxL1Active > MaxNumRefIdxActive) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(luma_log_weight_denom, "PWT: luma_log_weight_denom"));
  H264_RETURN_ON_ERROR(writer.writeUe(chroma_log_weight_denom, "PWT: chroma_log_weight_denom"));
  for (uint32_t list = 0; list < (isB() ? 2u : 1u); ++list) {
    uint32_t count = list == 0 ? numRefIdxL0Active : numRefIdxL1Active;
    for (uint32_t i = 0; i < count; ++i) {
      const PredictionWeight& entry = weights[list][i];
      H264_RETURN_ON_ERROR(writer.writeFlag(entry.luma_weight_flag, "SH: luma_weight_flag"));
      if (entry.luma_weight_flag) {
        // Values are tested only where they are coded; an unflagged entry may hold the default of
        // 128.
        if (!inWeightRange(entry.luma_weight) || !inWeightRange(entry.luma_offset)) return Failed;
        H264_RETURN_ON_ERROR(writer.writeSe(entry.luma_weight, "SH: luma_weight"));
        H264_RETURN_ON_ERROR(writer.writeSe(entry.luma_offset, "SH: luma_offset"));
      }
      H264_RETURN_ON_ERROR(writer.writeFlag(entry.chroma_weight_flag, "SH: chroma_weight_flag"));
      if (entry.chroma_weight_flag) {
        for (int c = 0; c < 2; ++c)
          if (!inWeightRange(entry.chroma_weight[c]) || !inWeightRange(entry.chroma_offset[c])) return Failed;
        H264_RETURN_ON_ERROR(writer.writeSe(entry.chroma_weight[0], "PWT: cr_weight"));
        H264_RETURN_ON_ERROR(writer.writeSe(entry.chroma_offset[0], "PWT: cr_offset"));
        H264_RETURN_ON_ERROR(writer.writeSe(entry.chroma_weight[1], "PWT: cb_weight"));
        H264_RETURN_ON_ERROR(writer.writeSe(entry.chroma_offset[1], "PWT: cb_offset"));
      }
    }
  }
  return Ok;
}

Status SliceHeader::writePictureMarking(HeaderSymbolWriter& writer) const {
  if (isIdr()) {
    H264_RETURN_ON_ERROR(writer.writeFlag(no_output_of_prior_pics_flag, "DRPM: no_output_of_prior_pics_flag"));
    // The flag is written as stored. Whether it is accepted on reading depends on the syntax and
    // the stream mode.
    return writer.writeFlag(long_term_reference_flag, "DRPM: long_term_reference_flag");
  }
  H264_RETURN_ON_ERROR(
      writer.writeFlag(adaptive_ref_pic_buffering_mode_flag, "DRPM: adaptive_ref_pic_buffering_mode_flag"));
  if (adaptive_ref_pic_buffering_mode_flag) return writeMarkingCommands(writer, marking);
  return Ok;
}

Status SliceHeader::writeSliceGroupChangeCycle(HeaderSymbolWriter& writer) const {
  if (pps_->num_slice_groups_minus1 == 0 || pps_->slice_group_map_type < 3 || pps_->slice_group_map_type > 5) return Ok;
  uint32_t bits = sliceGroupChangeCycleBits();
  if (bits == 0 || bits > 32) return Failed;
  return writer.writeCode(slice_group_change_cycle, bits, "SH: slice_group_change_cycle");
}

// frame_num through direct_spatial_mv_pred_flag.
static Status writePictureIdentification(const SliceHeader& h, HeaderSymbolWriter& writer, bool idrUnit) {
  const SequenceParameterSet& sps = *h.sps();
  const PictureParameterSet& pps = *h.pps();
  // Refuses what readPictureIdentification would refuse, so that no header is written that cannot
  // be read back.
  if (!h.isScalable() && h.isIdr() && h.frame_num != 0) return Failed;
  H264_RETURN_ON_ERROR(writer.writeCode(h.frame_num, sps.log2MaxFrameNum, "SH: frame_num"));
  if (!sps.frame_mbs_only_flag) {
    H264_RETURN_ON_ERROR(writer.writeFlag(h.field_pic_flag, "SH: field_pic_flag"));
    if (h.field_pic_flag) H264_RETURN_ON_ERROR(writer.writeFlag(h.bottom_field_flag, "SH: bottom_field_flag"));
  } else if (h.field_pic_flag) {
    // The syntax has no flag for a field here, so writing on would silently turn the field into a
    // frame.
    return Failed;
  }
  if (idrUnit) H264_RETURN_ON_ERROR(writer.writeUe(h.idr_pic_id, "SH: idr_pic_id"));
  if (sps.pic_order_cnt_type == 0) {
    H264_RETURN_ON_ERROR(writer.writeCode(h.pic_order_cnt_lsb, sps.log2MaxPicOrderCntLsb, "SH: pic_order_cnt_lsb"));
    if (pps.pic_order_present_flag && !h.field_pic_flag)
      H264_RETURN_ON_ERROR(writer.writeSe(h.delta_pic_order_cnt_bottom, "SH: delta_pic_order_cnt_bottom"));
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    H264_RETURN_ON_ERROR(writer.writeSe(h.delta_pic_order_cnt[0], "SH: delta_pic_order_cnt[0]"));
    if (pps.pic_order_present_flag && !h.field_pic_flag)
      H264_RETURN_ON_ERROR(writer.writeSe(h.delta_pic_order_cnt[1], "SH: delta_pic_order_cnt[1]"));
  }
  if (pps.redundant_pic_cnt_present_flag)
    H264_RETURN_ON_ERROR(writer.writeUe(h.redundant_pic_cnt, "SH: redundant_pic_cnt"));
  if (h.isB()) H264_RETURN_ON_ERROR(writer.writeFlag(h.direct_spatial_mv_pred_flag, "SH: direct_spatial_mv_pred_flag"));
  return Ok;
}

Status SliceHeader::writeBaseLayerPart(HeaderSymbolWriter& writer) const {
  // Follows readBaseLayerPart element by element; a change to the order or to a condition has to
  // be made in both.
  H264_RETURN_ON_ERROR(writePictureIdentification(*this, writer, nal_unit_type == NalType::IdrSlice));
  if (isP() || isB()) {
    H264_RETURN_ON_ERROR(writeReferenceCounts(writer));
    H264_RETURN_ON_ERROR(writeReordering(writer, 0, numRefIdxL0Active));
    if (isB()) H264_RETURN_ON_ERROR(writeReordering(writer, 1, numRefIdxL1Active));
  }
  if (weightTablePresent()) H264_RETURN_ON_ERROR(writeWeights(writer));
  if (nal_ref_idc != 0) H264_RETURN_ON_ERROR(writePictureMarking(writer));
  if (pps_->entropy_coding_mode_flag && !isI()) {
    if (cabac_init_idc > MaxCabacInitIdc) return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(cabac_init_idc, "SH: cabac_init_idc"));
  }
  H264_RETURN_ON_ERROR(writer.writeSe(slice_qp_delta, "SH: slice_qp_delta"));
  if (slice_type == SliceType::SP) H264_RETURN_ON_ERROR(writer.writeFlag(sp_for_switch_flag, "SH: sp_for_switch_flag"));
  if (slice_type == SliceType::SP || slice_type == SliceType::SI)
    H264_RETURN_ON_ERROR(writer.writeSe(slice_qs_delta, "SH: slice_qs_delta"));
  if (pps_->deblocking_filter_parameters_present_flag) H264_RETURN_ON_ERROR(writeDeblocking(writer, false, deblocking));
  return writeSliceGroupChangeCycle(writer);
}

Status SliceHeader::writeProgressiveRefinementPart(HeaderSymbolWriter& writer) const {
  // The count is coded minus one, so 0 has no code and the subtraction would wrap.
  if (numMbsInSlice == 0) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(numMbsInSlice - 1, "SH: num_mbs_in_slice_minus1"));
  H264_RETURN_ON_ERROR(writer.writeFlag(luma_chroma_sep_flag, "SH: luma_chroma_sep_flag"));
  if (use_base_prediction_flag) {
    H264_RETURN_ON_ERROR(writer.writeFlag(store_base_rep_flag, "SH: store_base_rep_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(adaptive_ref_fgs_flag, "SH: adaptive_ref_fgs_flag"));
    if (adaptive_ref_fgs_flag) {
      // Stored as the coded value + 1, or 0: a stored 1 cannot be coded.
      uint32_t block = base_ref_weight_for_zero_base_block, coeff = base_ref_weight_for_zero_base_coeff;
      if (block == 1 || block > 32 || coeff == 1 || coeff > 32) return Failed;
      H264_RETURN_ON_ERROR(writer.writeCode(block == 0 ? 0 : block - 1, 5, "SH: base_ref_weight_for_zero_base_block"));
      H264_RETURN_ON_ERROR(writer.writeCode(coeff == 0 ? 0 : coeff - 1, 5, "SH: base_ref_weight_for_zero_base_coeff"));
      H264_RETURN_ON_ERROR(writer.writeFlag(fgs_order_flag, "SH: fgs_order_flag"));
    }
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(adaptive_prediction_flag, "SH: motion_refinement_flag"));
  if (sps_->numVectorModes == 2) {
    if (vector_mode_index > 1) return Failed;
    // The same inverted bit as in the reader: index 0 is written as a set flag.
    return writer.writeFlag(vector_mode_index == 0, "SH: vector_mode_index");
  }
  if (sps_->numVectorModes > 2) {
    if (vector_mode_index >= sps_->numVectorModes) return Failed;
    return writer.writeUe(vector_mode_index, "SH: vector_mode_index");
  }
  // With at most one mode nothing is coded and a reader will assume index 0, so any other index
  // cannot be expressed.
  return vector_mode_index == 0 ? Ok : Failed;
}

Status SliceHeader::writeScalablePart(HeaderSymbolWriter& writer) const {
  const SequenceParameterSet& sps = *sps_;
  const PictureParameterSet& pps = *pps_;
  // The scalable counterpart of readScalablePart, with the same conditions in the same order.
  H264_RETURN_ON_ERROR(writePictureIdentification(*this, writer, nal_unit_type == NalType::ScalableIdrSlice));
  if (sps.AVC_adaptive_rewrite_flag) H264_RETURN_ON_ERROR(writer.writeFlag(AVC_rewrite_flag, "SH: AVC_rewrite_flag"));
  bool refinement = slice_type == SliceType::ProgressiveRefinement;
  if (!refinement) {
    if (isP() || isB()) {
      H264_RETURN_ON_ERROR(writeReferenceCounts(writer));
      H264_RETURN_ON_ERROR(writeReordering(writer, 0, numRefIdxL0Active));
    }
    if (isB()) H264_RETURN_ON_ERROR(writeReordering(writer, 1, numRefIdxL1Active));
    if (!layer_base_flag) {
      // Also catches the -1 that marks a slice without a base layer, before the conversion to
      // unsigned.
      if (base_id < 0 || base_id > static_cast<int32_t>(MaxBaseId)) return Failed;
      H264_RETURN_ON_ERROR(writer.writeUe(static_cast<uint32_t>(base_id), "SH: base_id"));
      H264_RETURN_ON_ERROR(writer.writeFlag(adaptive_prediction_flag, "SH: adaptive_prediction_flag"));
      if (!adaptive_prediction_flag) {
        H264_RETURN_ON_ERROR(writer.writeFlag(default_base_mode_flag, "SH: default_base_mode_flag"));
        if (!default_base_mode_flag) {
          H264_RETURN_ON_ERROR(writer.writeFlag(adaptive_motion_prediction_flag, "SH: adaptive_motion_prediction_flag"));
          if (!adaptive_motion_prediction_flag)
            H264_RETURN_ON_ERROR(writer.writeFlag(default_motion_prediction_flag, "SH: default_motion_prediction_flag"));
        }
      }
      H264_RETURN_ON_ERROR(writer.writeFlag(adaptive_residual_prediction_flag, "SH: adaptive_residual_prediction_flag"));
      H264_RETURN_ON_ERROR(writer.writeFlag(use_smoothed_ref_flag, "SH: use_smoothed_ref_flag"));
    } else if (adaptive_prediction_flag) {
      return Failed;  // a slice without base layer has no inter-layer prediction
    }
    if (weightTablePresent()) {
      if (adaptive_prediction_flag)
        H264_RETURN_ON_ERROR(writer.writeFlag(base_pred_weight_table_flag, "PWT: base_pred_weight_table_flag"));
      // Matches the reader: the table is left out only when a base layer exists and the flag says
      // the weights come from it.
      if (layer_base_flag || !base_pred_weight_table_flag) H264_RETURN_ON_ERROR(writeWeights(writer));
    }
    if (nal_ref_idc != 0) {
      H264_RETURN_ON_ERROR(writePictureMarking(writer));
      if (use_base_prediction_flag && nal_unit_type != NalType::ScalableIdrSlice) {
        H264_RETURN_ON_ERROR(
            writer.writeFlag(adaptive_ref_pic_marking_mode_flag, "DRPM: adaptive_ref_pic_marking_mode_flag"));
        if (adaptive_ref_pic_marking_mode_flag) H264_RETURN_ON_ERROR(writeMarkingCommands(writer, baseMarking));
      }
    }
    if (pps.entropy_coding_mode_flag && !isI()) {
      if (cabac_init_idc > MaxCabacInitIdc) return Failed;
      H264_RETURN_ON_ERROR(writer.writeUe(cabac_init_idc, "SH: cabac_init_idc"));
    }
  }
  if (!(refinement && fgs_frag_order != 0)) {
    H264_RETURN_ON_ERROR(writer.writeSe(slice_qp_delta, "SH: slice_qp_delta"));
    if (!refinement) {
      if (pps.deblocking_filter_parameters_present_flag) H264_RETURN_ON_ERROR(writeDeblocking(writer, true, deblocking));
      if (sps.interlayer_deblocking_filter_control_present_flag)
        H264_RETURN_ON_ERROR(writeDeblocking(writer, true, interLayerDeblocking));
      H264_RETURN_ON_ERROR(writer.writeFlag(constrained_intra_upsampling_flag, "SH: constrained_intra_upsampling_flag"));
    }
  }
  H264_RETURN_ON_ERROR(writeSliceGroupChangeCycle(writer));
  if (!refinement) {
    if (sps.extended_spatial_scalability != 0) {
      H264_RETURN_ON_ERROR(writer.writeCode(BaseChromaPhaseXPlus1, 2, "SH: BaseChromaPhaseXPlus1"));
      H264_RETURN_ON_ERROR(writer.writeCode(BaseChromaPhaseYPlus1, 2, "SH: BaseChromaPhaseYPlus1"));
    }
    if (sps.extended_spatial_scalability == 2) {
      int32_t factor = sps.frame_mbs_only_flag ? 1 : 2;
      // Undoes the doubling done on reading: with a factor of 2, a stored 6 is coded as 3 and an
      // odd offset is refused. With a factor of 1 every value passes.
      if (ScaledBaseTopOffset % factor != 0 || ScaledBaseBottomOffset % factor != 0) return Failed;
      H264_RETURN_ON_ERROR(writer.writeSe(ScaledBaseLeftOffset, "SH: ScaledBaseLeftOffset"));
      H264_RETURN_ON_ERROR(writer.writeSe(ScaledBaseTopOffset / factor, "SH: ScaledBaseTopOffset"));
      H264_RETURN_ON_ERROR(writer.writeSe(ScaledBaseRightOffset, "SH: ScaledBaseRightOffset"));
      H264_RETURN_ON_ERROR(writer.writeSe(ScaledBaseBottomOffset / factor, "SH: ScaledBaseBottomOffset"));
    }
    return Ok;
  }
  // Later fragments end here. Their macroblock count and luma_chroma_sep_flag are not in the
  // stream, and a reader has to be given them.
  if (fgs_frag_order != 0) return Ok;
  return writeProgressiveRefinementPart(writer);
}

Status SliceHeader::writeSliceHeader(HeaderSymbolWriter& writer) const {
  // The functions called below dereference both sets without testing them, so this is the place
  // that guards them.
  if (sps_ == nullptr || pps_ == nullptr) return Failed;
  // A companion unit has no slice header of its own; writeBaseMarkingUnit writes its content.
  if (isCompanion()) return Failed;
  H264_RETURN_ON_ERROR(writeFirstElements(writer));
  return isScalable() ? writeScalablePart(writer) : writeBaseLayerPart(writer);
}

Status SliceHeader::writeBaseMarkingUnit(HeaderSymbolWriter& writer) const {
  bool prefix = nal_unit_type == NalType::Prefix;
  if (!prefix && !isCompanion()) return Failed;
  // The marking of the base representation is carried only at dependency 0 and quality 0, and
  // readBaseMarking makes the same demand.
  if (dependency_id != 0 || quality_level != 0) return Failed;
  if (isCompanion() && tl0_pic_idx_present_flag) H264_RETURN_ON_ERROR(writer.writeCode(tl0_pic_idx, 8, "SH: tl0_pic_idx"));
  if (nal_ref_idc != 0 && use_base_prediction_flag && nal_unit_type != NalType::ScalableIdrSlice) {
    H264_RETURN_ON_ERROR(writer.writeFlag(adaptive_ref_pic_marking_mode_flag, "DRPM: adaptive_ref_pic_marking_mode_flag"));
    if (adaptive_ref_pic_marking_mode_flag) H264_RETURN_ON_ERROR(writeMarkingCommands(writer, baseMarking));
  }
  // Unlike the slice header writer, this one closes the unit, as no slice data follows.
  return writer.writeTrailingBits();
}

Status SliceHeader::writeBaseFieldCoincidence(HeaderSymbolWriter& writer) const {
  if (sps_ == nullptr) return Failed;
  if (slice_type == SliceType::ProgressiveRefinement) return Ok;
  // At most one flag is coded: this one for a frame of a sequence that allows fields, the other
  // for a sequence of frames only. A field picture and a refinement slice have neither.
  if (!sps_->frame_mbs_only_flag && !field_pic_flag)
    return writer.writeFlag(base_frame_from_bot_field_coincided_flag, "SH: base_frame_from_bot_field_coincided_flag");
  if (sps_->frame_mbs_only_flag)
    return writer.writeFlag(base_bot_field_coincided_flag, "SH: base_bot_field_coincided_flag");
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Reading

Status readSliceHeaderStart(HeaderSymbolReadInterface& reader, const NalUnitHeader& unit, SliceHeaderStart& start) {
  // Reads only the elements ahead of any parameter set lookup. The macroblock address is therefore
  // the coded one, and in an MBAFF frame it still counts pairs.
  try {
    if (carriesTl0PicIdx(unit)) H264_RETURN_ON_ERROR(reader.readCode(start.tl0_pic_idx, 8, "SH: tl0_pic_idx"));
    H264_RETURN_ON_ERROR(reader.readUe(start.first_mb_in_slice, "SH: first_mb_in_slice"));
    H264_RETURN_ON_ERROR(reader.readUe(start.slice_type, "SH: slice_type"));
    H264_RETURN_ON_ERROR(checkRange(start.slice_type, 0, MaxCodedSliceType, "SH: slice_type"));
    if (!isScalableUnit(unit.nal_unit_type) && start.slice_type >= BaseLayerSliceTypes)
      start.slice_type -= BaseLayerSliceTypes;
    return reader.readUe(start.pic_parameter_set_id, "SH: pic_parameter_set_id");
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
}

Status SliceHeaderReader::create(SliceHeaderReader*& reader) {
  // The caller owns the object and gives it back through destroy.
  reader = new (std::nothrow) SliceHeaderReader();
  return reader != nullptr ? Ok : Failed;
}

Status SliceHeaderReader::destroy(SliceHeaderReader* reader) {
  delete reader;
  return Ok;
}

Status SliceHeaderReader::init(const ParameterSetStore* store) {
  if (store == nullptr) return Failed;
  // The store is borrowed, not owned, and has to stay alive until uninit or the next init.
  store_ = store;
  reset();
  return Ok;
}

Status SliceHeaderReader::uninit() {
  store_ = nullptr;
  reset();
  return Ok;
}

void SliceHeaderReader::reset() {
  // Once this is cleared, companion units give NotAvailable until another base layer slice has
  // been read.
  baseSliceSeen_ = false;
  lastBasePpsId_ = 0;
  lastBaseSpsId_ = 0;
  lastBasePicOrderCntLsb_ = 0;
}

Status SliceHeaderReader::readSliceHeader(const NalUnitReader& nalUnitReader, HeaderSymbolReadInterface& reader,
                                          std::unique_ptr<SliceHeader>& header, uint32_t numMbsInSlice,
                                          bool lumaChromaSep) {
  // Emptied first and filled only on success, so the caller never sees a header that was read
  // halfway.
  header.reset();
  if (store_ == nullptr) return Failed;
  const NalUnitHeader& unit = nalUnitReader.header();
  std::unique_ptr<SliceHeader> result;
  Status status = Ok;
  try {
    uint32_t tl0PicIdx = 0;
    // Stands ahead of the choice below because both kinds of scalable unit begin with this byte.
    if (carriesTl0PicIdx(unit)) H264_RETURN_ON_ERROR(reader.readCode(tl0PicIdx, 8, "SH: tl0_pic_idx"));
    // A scalable unit at dependency 0 and quality 0 accompanies a base layer slice and has no
    // slice header, so the usual first elements must not be read from it.
    bool companion = isScalableUnit(unit.nal_unit_type) && unit.dependency_id == 0 && unit.quality_level == 0;
    status = companion ? readCompanion(unit, reader, tl0PicIdx, result)
                       : readSlice(unit, reader, tl0PicIdx, numMbsInSlice, lumaChromaSep, result);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
  if (status == Ok) header = std::move(result);
  return status;
}

Status SliceHeaderReader::readCompanion(const NalUnitHeader& unit, HeaderSymbolReadInterface& reader, uint32_t tl0PicIdx,
                                        std::unique_ptr<SliceHeader>& header) {
  // Without an earlier base layer slice there are no parameter set ids to look up. NotAvailable
  // lets the caller tell this from a damaged unit.
  if (!baseSliceSeen_) return NotAvailable;
  std::shared_ptr<const PictureParameterSet> pps;
  std::shared_ptr<const SequenceParameterSet> sps;
  H264_RETURN_ON_ERROR(store_->getPps(lastBasePpsId_, pps));
  H264_RETURN_ON_ERROR(store_->getSps(lastBaseSpsId_, sps));
  H264_RETURN_ON_ERROR(SliceHeader::create(std::move(sps), std::move(pps), header));
  copyUnitFields(unit, tl0PicIdx, *header);
  header->adaptive_ref_pic_marking_mode_flag = false;
  if (unit.nal_ref_idc != 0 && unit.use_base_prediction_flag && unit.nal_unit_type != NalType::ScalableIdrSlice)
    H264_RETURN_ON_ERROR(readBaseRepresentationMarking(reader, *header));
  // The companion does not code the order count; it belongs to the picture of the last base layer
  // slice and takes the value from there.
  header->pic_order_cnt_lsb = lastBasePicOrderCntLsb_;
  return Ok;
}

Status SliceHeaderReader::readSlice(const NalUnitHeader& unit, HeaderSymbolReadInterface& reader, uint32_t tl0PicIdx,
                                    uint32_t numMbsInSlice, bool lumaChromaSep, std::unique_ptr<SliceHeader>& header) {
  bool scalable = isScalableUnit(unit.nal_unit_type);
  uint32_t firstMb = 0, sliceType = 0, ppsId = 0;
  H264_RETURN_ON_ERROR(reader.readUe(firstMb, "SH: first_mb_in_slice"));
  H264_RETURN_ON_ERROR(reader.readUe(sliceType, "SH: slice_type"));
  H264_RETURN_ON_ERROR(checkRange(sliceType, 0, MaxCodedSliceType, "SH: slice_type"));
  bool sameType = false;
  if (!scalable && sliceType >= BaseLayerSliceTypes) {
    sliceType -= BaseLayerSliceTypes;
    sameType = true;
  }
  H264_RETURN_ON_ERROR(reader.readUe(ppsId, "SH: pic_parameter_set_id"));
  std::shared_ptr<const PictureParameterSet> pps;
  std::shared_ptr<const SequenceParameterSet> sps;
  H264_RETURN_ON_ERROR(store_->getPpsWithSps(ppsId, pps, sps));
  // These three elements are read into locals because the header can only be created once the
  // picture parameter set they name has been found.
  H264_RETURN_ON_ERROR(SliceHeader::create(sps, pps, header));
  SliceHeader& h = *header;
  copyUnitFields(unit, tl0PicIdx, h);
  h.first_mb_in_slice = firstMb;
  h.slice_type = sliceType;
  h.allSlicesSameType = sameType;
  h.softEnd = true;
  // A later fragment does not code these two values, so they come from the caller. For other units
  // the arguments are ignored.
  if (unit.fgs_frag_order != 0) {
    h.numMbsInSlice = numMbsInSlice;
    h.luma_chroma_sep_flag = lumaChromaSep;
  }
  H264_RETURN_ON_ERROR(scalable ? readScalablePart(reader, h)
                                 : readBaseLayerPart(reader, h, mode_ == StreamMode::Standard));

  // The slice group map is built by the decoder; here only the address of the first
  // macroblock is checked and, in an MBAFF frame, turned from a pair into a macroblock address.
  uint32_t addresses = h.isMbaffFrame() ? h.picSizeInMbs() / 2 : h.picSizeInMbs();
  // Can only be tested now, since the size depends on field_pic_flag. In an MBAFF frame of 1620
  // macroblocks the coded value runs from 0 to 809, and 809 becomes address 1618. In 64 bits a
  // size of 0 gives the limit -1 and does not wrap.
  H264_RETURN_ON_ERROR(checkRange(firstMb, 0, int64_t{addresses} - 1, "SH: first_mb_in_slice"));
  if (h.isMbaffFrame()) h.first_mb_in_slice = 2 * firstMb;

  // Recorded only after everything was read and checked, so a failed slice does not change what
  // the next companion unit refers to.
  if (unit.nal_unit_type == NalType::Slice || unit.nal_unit_type == NalType::IdrSlice) {
    baseSliceSeen_ = true;
    lastBasePpsId_ = ppsId;
    lastBaseSpsId_ = pps->seq_parameter_set_id;
    lastBasePicOrderCntLsb_ = h.pic_order_cnt_lsb;
  }
  return Ok;
}

Status SliceHeaderReader::readBaseMarking(uint32_t nalUnitType, uint32_t nal_ref_idc, uint32_t dependency_id,
                                          uint32_t quality_level, bool use_base_prediction_flag,
                                          HeaderSymbolReadInterface& reader, SliceHeader& header) {
  if (dependency_id != 0 || quality_level != 0) return Failed;
  bool flag = false;
  try {
    // If the condition does not hold no bit is read, and the adaptive flag is stored as false
    // below.
    if (nal_ref_idc != 0 && use_base_prediction_flag && nalUnitType != NalType::ScalableIdrSlice) {
      H264_RETURN_ON_ERROR(reader.readFlag(flag, "DRPM: adaptive_ref_pic_marking_mode_flag"));
      if (flag) H264_RETURN_ON_ERROR(readMarkingCommands(reader, header.baseMarking));
    }
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
  // The flags are set only after the commands were read, so a failed read leaves these three as
  // they were.
  header.use_base_prediction_flag = use_base_prediction_flag;
  header.store_base_rep_flag = use_base_prediction_flag;
  header.adaptive_ref_pic_marking_mode_flag = flag;
  return Ok;
}

Status SliceHeaderReader::readCompanionBaseMarking(const NalUnitHeader& unit, HeaderSymbolReadInterface& reader,
                                                   SliceHeader& header) {
  // Takes the conditions from the unit's own header, while readBaseMarking lets the caller supply
  // them one by one.
  if (!isScalableUnit(unit.nal_unit_type)) return Failed;
  return readBaseMarking(unit.nal_unit_type, unit.nal_ref_idc, unit.dependency_id, unit.quality_level,
                         unit.use_base_prediction_flag, reader, header);
}

Status SliceHeaderReader::readBaseFieldCoincidence(HeaderSymbolReadInterface& reader, SliceHeader& header) {
  if (header.sps() == nullptr) return Failed;
  if (header.slice_type == SliceType::ProgressiveRefinement) return Ok;
  // Cleared before reading because at most one of the two is coded, and a field picture codes
  // neither. A refinement slice returns earlier and keeps what it has.
  header.base_frame_from_bot_field_coincided_flag = false;
  header.base_bot_field_coincided_flag = false;
  try {
    if (!header.sps()->frame_mbs_only_flag && !header.field_pic_flag)
      return reader.readFlag(header.base_frame_from_bot_field_coincided_flag,
                             "SH: base_frame_from_bot_field_coincided_flag");
    if (header.sps()->frame_mbs_only_flag)
      return reader.readFlag(header.base_bot_field_coincided_flag, "SH: base_bot_field_coincided_flag");
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
  return Ok;
}

}  // namespace h264
