#pragma once
#include <cstdint>

#include "decoder/poc_calculator.h"
#include "macroblock/picture.h"

namespace h264 {

// One reordering command of a reference picture list.
struct ReorderingCommand {
  uint32_t reordering_of_pic_nums_idc = 3;
  uint32_t value = 0;  // abs_diff_pic_num_minus1, or long_term_pic_num for idc 2
};

// One memory management control operation with its values.
struct MemoryManagementCommand {
  uint32_t operation = 0;
  uint32_t value1 = 0;  // difference_of_pic_nums_minus1, long_term_pic_num, long_term_frame_idx
                        // (operation 6) or max_long_term_frame_idx_plus1 (operation 4)
  uint32_t value2 = 0;  // long_term_frame_idx of operation 3
};

// The slice values that the picture buffer works with: picture order count, list
// construction with reordering, reference marking and output.
struct DpbSliceValues {
  static constexpr int MaxReorderingCommands = 33;
  static constexpr int MaxMarkingCommands = 32;

  PocSliceValues poc;  // idr, nal_ref_idc, frame_num, the field flags and the POC syntax
  uint32_t slice_type = 2;  // 0 P, 1 B, 2 I
  uint32_t numRefIdxActive[2] = {0, 0};
  bool ref_pic_list_reordering_flag[2] = {false, false};
  ReorderingCommand reordering[2][MaxReorderingCommands];
  uint32_t reorderingCount[2] = {0, 0};
  bool no_output_of_prior_pics_flag = false;
  bool long_term_reference_flag = false;
  bool adaptive_ref_pic_marking_mode_flag = false;
  MemoryManagementCommand marking[MaxMarkingCommands];
  uint32_t markingCount = 0;
  bool mbaffFrame = false;  // a frame slice of a sequence with mb_adaptive_frame_field_flag

  // The structure of the slice's picture: FramePicture, TopField or BottomField.
  int32_t structure() const {
    if (!poc.field_pic_flag) return FramePicture;
    return poc.bottom_field_flag ? BottomField : TopField;
  }
  // Whether the slice's adaptive marking holds the memory management operation.
  bool hasOperation(uint32_t operation) const {
    if (!adaptive_ref_pic_marking_mode_flag) return false;
    for (uint32_t i = 0; i < markingCount && i < MaxMarkingCommands; ++i)
      if (marking[i].operation == operation) return true;
    return false;
  }
};

// The slice values that the picture store of a scalable layer works with besides those of the
// AVC layer: the key-picture flags and the marking of the base representation.
struct LayerSliceValues {
  DpbSliceValues dpb;
  bool use_base_prediction_flag = false;  // the slice predicts from base representations
  bool store_base_rep_flag = false;       // the picture's base representation is kept
  bool baseMarkingFlag = false;           // adaptive_ref_pic_marking_mode_flag of the base representation
  MemoryManagementCommand baseMarking[DpbSliceValues::MaxMarkingCommands];
  uint32_t baseMarkingCount = 0;
};

}  // namespace h264
