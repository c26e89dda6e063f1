/*
 * Flattens a parsed slice header into plain value structs, so that code using them need not touch
 * the header. The three functions nest: the layer values contain the buffer values, which contain
 * the picture order count values, and each is built by calling the next. Command lists are copied
 * by value up to a fixed maximum, with the count stored beside them.
 */
#include "decoder/slice_values.h"

#include <algorithm>

#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

PocSliceValues pocValuesOf(const SliceHeader& slice) {
  PocSliceValues v;
  v.idr = slice.isIdr();
  v.nal_ref_idc = slice.nal_ref_idc;
  v.frame_num = slice.frame_num;
  v.field_pic_flag = slice.field_pic_flag;
  v.bottom_field_flag = slice.bottom_field_flag;
  v.pic_order_cnt_lsb = slice.pic_order_cnt_lsb;
  v.delta_pic_order_cnt_bottom = slice.delta_pic_order_cnt_bottom;
  v.delta_pic_order_cnt[0] = slice.delta_pic_order_cnt[0];
  v.delta_pic_order_cnt[1] = slice.delta_pic_order_cnt[1];
  return v;
}

DpbSliceValues dpbValuesOf(const SliceHeader& slice) {
  DpbSliceValues v;
  v.poc = pocValuesOf(slice);
  // P is 0, B is 1 and every other slice type falls to 2.
  v.slice_type = slice.isP() ? 0 : slice.isB() ? 1 : 2;
  v.numRefIdxActive[0] = slice.numRefIdxL0Active;
  v.numRefIdxActive[1] = slice.numRefIdxL1Active;
  for (int l = 0; l < 2; ++l) {
    const RefPicListReordering& r = slice.reordering[l];
    v.ref_pic_list_reordering_flag[l] = r.ref_pic_list_reordering_flag;
    // The count is clamped before the copy, and the loop runs to the clamped count, so commands
    // past MaxReorderingCommands are dropped.
    v.reorderingCount[l] = std::min<uint32_t>(r.commandCount, DpbSliceValues::MaxReorderingCommands);
    for (uint32_t i = 0; i < v.reorderingCount[l]; ++i)
      v.reordering[l][i] = {r.commands[i].remapping_of_pic_nums_idc, r.commands[i].value};
  }
  // False for a field picture, and also when the slice has no sequence parameter set attached.
  v.mbaffFrame = slice.sps() != nullptr && slice.sps()->mb_adaptive_frame_field_flag && !slice.field_pic_flag;
  v.no_output_of_prior_pics_flag = slice.no_output_of_prior_pics_flag;
  v.long_term_reference_flag = slice.long_term_reference_flag;
  v.adaptive_ref_pic_marking_mode_flag = slice.adaptive_ref_pic_buffering_mode_flag;
  v.markingCount = std::min<uint32_t>(slice.marking.count, DpbSliceValues::MaxMarkingCommands);
  for (uint32_t i = 0; i < v.markingCount; ++i) {
    const auto& c = slice.marking.commands[i];
    v.marking[i] = {c.memory_management_control_operation, c.value1, c.value2};
  }
  return v;
}

LayerSliceValues layerValuesOf(const SliceHeader& slice) {
  LayerSliceValues v;
  v.dpb = dpbValuesOf(slice);
  v.use_base_prediction_flag = slice.use_base_prediction_flag;
  v.store_base_rep_flag = slice.store_base_rep_flag;
  // Two similar header flags are kept apart: adaptive_ref_pic_buffering_mode_flag goes with
  // slice.marking, this one with slice.baseMarking.
  v.baseMarkingFlag = slice.adaptive_ref_pic_marking_mode_flag;
  v.baseMarkingCount = std::min<uint32_t>(slice.baseMarking.count, DpbSliceValues::MaxMarkingCommands);
  for (uint32_t i = 0; i < v.baseMarkingCount; ++i) {
    const auto& c = slice.baseMarking.commands[i];
    v.baseMarking[i] = {c.memory_management_control_operation, c.value1, c.value2};
  }
  return v;
}

}  // namespace h264
