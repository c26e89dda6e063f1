#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

class SequenceParameterSet;

// The slice values that picture order count depends on.
struct PocSliceValues {
  bool idr = false;
  uint32_t nal_ref_idc = 0;
  uint32_t frame_num = 0;
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  uint32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  int32_t delta_pic_order_cnt[2] = {0, 0};
};

// Picture order count of H.264 8.2.1, types 0, 1 and 2, for one layer. The state is a plain
// value: a copy computes a count without disturbing the original.
class PocCalculator {
 public:
  // Computes the top and bottom counts of a slice and advances the state with it. A field
  // gets only its own count (the other is left as it was).
  Status computePoc(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& topPoc,
                    int32_t& bottomPoc);

  // After a picture with memory_management_control_operation 5: the picture counts as having
  // frame_num 0 and the POC given (its top count after the rebase of 8.2.1), for the next one.
  void afterMemoryManagement5(int32_t rebasedTopPoc, bool bottomField);

  // The POC that identifies a slice's picture: the field's own count, or the smaller of the two.
  static int32_t slicePoc(const PocSliceValues& slice, int32_t topPoc, int32_t bottomPoc);

 private:
  Status computeType0(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& top, int32_t& bottom);
  Status computeType1(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& top, int32_t& bottom);
  Status computeType2(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& top, int32_t& bottom);
  void advanceFrameNumOffset(const SequenceParameterSet& sps, const PocSliceValues& slice);

  // Type 0.
  int64_t prevPicOrderCntMsb_ = 0;
  uint32_t prevPicOrderCntLsb_ = 0;
  // Types 1 and 2.
  int64_t frameNumOffset_ = 0;
  int64_t prevFrameNumOffset_ = 0;
  uint32_t prevFrameNum_ = 0;
};

}  // namespace h264
