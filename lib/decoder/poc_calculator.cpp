/*
 * Derives the picture order counts of a slice from its syntax and from state carried between
 * pictures, so pictures must arrive in decoding order. Type 0 extends a wrapping LSB with a
 * tracked MSB, while types 1 and 2 extend a wrapping frame_num with an accumulated offset. Sums
 * are kept in 64 bits and narrowed at the end. Repeating the call for another slice of the same
 * picture gives the same counts.
 */
#include "decoder/poc_calculator.h"

#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {
// Counts stay 32-bit values; a hostile stream that drifts beyond that wraps instead of overflowing.
int32_t toPoc(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
}  // namespace

Status PocCalculator::computePoc(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& topPoc,
                                 int32_t& bottomPoc) {
  switch (sps.pic_order_cnt_type) {
    case 0:
      return computeType0(sps, slice, topPoc, bottomPoc);
    case 1:
      return computeType1(sps, slice, topPoc, bottomPoc);
    case 2:
      return computeType2(sps, slice, topPoc, bottomPoc);
    default:
      return Failed;
  }
}

int32_t PocCalculator::slicePoc(const PocSliceValues& slice, int32_t topPoc, int32_t bottomPoc) {
  if (slice.field_pic_flag) return slice.bottom_field_flag ? bottomPoc : topPoc;
  return topPoc < bottomPoc ? topPoc : bottomPoc;
}

// With the previous frame_num at 0, the next picture cannot look like a wrap, so its offset stays
// 0. The top count is stored as an unsigned LSB and must therefore not be negative.
void PocCalculator::afterMemoryManagement5(int32_t rebasedTopPoc, bool bottomField) {
  prevPicOrderCntMsb_ = 0;
  prevPicOrderCntLsb_ = bottomField ? 0 : static_cast<uint32_t>(rebasedTopPoc);
  prevFrameNumOffset_ = 0;
  prevFrameNum_ = 0;
}

// The IDR picture's own pic_order_cnt_lsb counts; only the previous values start from 0.
Status PocCalculator::computeType0(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& top,
                                   int32_t& bottom) {
  if (sps.log2MaxPicOrderCntLsb > 16) return Failed;
  const int64_t maxLsb = int64_t{1} << sps.log2MaxPicOrderCntLsb;
  if (slice.idr) {
    prevPicOrderCntMsb_ = 0;
    prevPicOrderCntLsb_ = 0;
  }
  const int64_t lsb = slice.pic_order_cnt_lsb;
  const int64_t prevLsb = prevPicOrderCntLsb_;
  int64_t msb = prevPicOrderCntMsb_;
  // A jump of half the range or more is read as a wrap. With maxLsb 16, going from LSB 14 to 2
  // adds 16 to the MSB, giving 18 after 14; going back from 2 to 14 subtracts it again. A distance
  // of exactly half counts as forward in both branches.
  if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
    msb += maxLsb;
  else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
    msb -= maxLsb;

  if (!slice.field_pic_flag) {
    top = toPoc(msb + lsb);
    bottom = toPoc(msb + lsb + slice.delta_pic_order_cnt_bottom);
  } else if (slice.bottom_field_flag) {
    bottom = toPoc(msb + lsb);
  } else {
    top = toPoc(msb + lsb);
  }
  // Only reference pictures become the base for the next MSB decision; a non-reference picture
  // leaves the state untouched.
  if (slice.nal_ref_idc != 0) {
    prevPicOrderCntMsb_ = msb;
    prevPicOrderCntLsb_ = static_cast<uint32_t>(lsb);
  }
  return Ok;
}

// A smaller frame_num than the previous picture's means it wrapped. With maxFrameNum 16, going
// from 15 to 0 raises the offset to 16, so the sum continues from 15 to 16.
void PocCalculator::advanceFrameNumOffset(const SequenceParameterSet& sps, const PocSliceValues& slice) {
  if (slice.idr)
    frameNumOffset_ = 0;
  else if (prevFrameNum_ > slice.frame_num)
    frameNumOffset_ = prevFrameNumOffset_ + sps.maxFrameNum();
  else
    frameNumOffset_ = prevFrameNumOffset_;
  prevFrameNumOffset_ = frameNumOffset_;
  prevFrameNum_ = slice.frame_num;
}

Status PocCalculator::computeType1(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& top,
                                   int32_t& bottom) {
  advanceFrameNumOffset(sps, slice);
  const auto& offsets = sps.offsetForRefFrame;
  const int64_t cycleLength = static_cast<int64_t>(offsets.size());
  // An empty offset cycle leaves this at 0, which also skips the divisions by cycleLength below.
  int64_t absFrameNum = cycleLength != 0 ? frameNumOffset_ + slice.frame_num : 0;
  if (slice.nal_ref_idc == 0 && absFrameNum > 0) --absFrameNum;

  int64_t expected = 0;
  if (absFrameNum > 0) {
    int64_t deltaPerCycle = 0;
    for (int32_t offset : offsets) deltaPerCycle += offset;
    // Whole cycles are added first, then the offsets up to and including the current position.
    // With offsets {2, 4} and absFrameNum 5, cycleCount is 2 and inCycle 0, so expected is 2 * 6 +
    // 2 = 14.
    const int64_t cycleCount = (absFrameNum - 1) / cycleLength;
    const int64_t inCycle = (absFrameNum - 1) % cycleLength;
    expected = cycleCount * deltaPerCycle;
    for (int64_t i = 0; i <= inCycle; ++i) expected += offsets[static_cast<size_t>(i)];
  }
  if (slice.nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;

  if (!slice.field_pic_flag) {
    int64_t topValue = expected + slice.delta_pic_order_cnt[0];
    top = toPoc(topValue);
    bottom = toPoc(topValue + sps.offset_for_top_to_bottom_field + slice.delta_pic_order_cnt[1]);
  } else if (slice.bottom_field_flag) {
    // A field uses delta 0 even when it is the bottom one; delta 1 applies only to the bottom
    // count of a frame.
    bottom = toPoc(expected + sps.offset_for_top_to_bottom_field + slice.delta_pic_order_cnt[0]);
  } else {
    top = toPoc(expected + slice.delta_pic_order_cnt[0]);
  }
  return Ok;
}

Status PocCalculator::computeType2(const SequenceParameterSet& sps, const PocSliceValues& slice, int32_t& top,
                                   int32_t& bottom) {
  advanceFrameNumOffset(sps, slice);
  int64_t value = 0;
  // Counts follow decoding order: at offset 0, frame_num 3 gives 6 for a reference picture and 5
  // for a non-reference one, which places it just before.
  if (!slice.idr) value = 2 * (frameNumOffset_ + slice.frame_num) - (slice.nal_ref_idc == 0 ? 1 : 0);
  if (!slice.field_pic_flag) {
    top = bottom = toPoc(value);
  } else if (slice.bottom_field_flag) {
    bottom = toPoc(value);
  } else {
    top = toPoc(value);
  }
  return Ok;
}

}  // namespace h264
