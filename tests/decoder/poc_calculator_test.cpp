/*
 * Checks the picture order counts of types 0, 1 and 2 against values worked out by hand. The
 * builders make slice values for one picture, and framePoc passes them to a PocCalculator and
 * reduces the two field counts to one. The calculator carries state from picture to picture, so
 * the calls of a test form a decoding sequence that starts with an IDR and cannot be reordered.
 */
#include <gtest/gtest.h>

#include <vector>

#include "decoder/poc_calculator.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {
namespace {

PocSliceValues slice(uint32_t frameNum, bool reference, bool idr = false) {
  PocSliceValues v;
  v.idr = idr;
  v.nal_ref_idc = reference ? 1 : 0;
  v.frame_num = frameNum;
  return v;
}

// frame_num can stay 0 because type 0 counts from the lsb alone.
PocSliceValues lsbSlice(uint32_t lsb, bool reference, bool idr = false) {
  PocSliceValues v = slice(0, reference, idr);
  v.pic_order_cnt_lsb = lsb;
  return v;
}

int32_t framePoc(PocCalculator& poc, const SequenceParameterSet& sps, const PocSliceValues& v) {
  int32_t top = 0, bottom = 0;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void; the zeros above
  // keep the result defined after a failure.
  EXPECT_EQ(poc.computePoc(sps, v, top, bottom), Ok);
  return PocCalculator::slicePoc(v, top, bottom);
}

TEST(PocCalculatorTest, TypeZeroCountsTheIdrLsbAndWraps) {
  SequenceParameterSet sps;
  sps.pic_order_cnt_type = 0;
  sps.log2MaxPicOrderCntLsb = 4;  // MaxPicOrderCntLsb 16
  sps.log2MaxFrameNum = 4;
  PocCalculator poc;
  EXPECT_EQ(framePoc(poc, sps, lsbSlice(4, true, true)), 4);  // the IDR's own lsb counts
  EXPECT_EQ(framePoc(poc, sps, lsbSlice(12, true)), 12);
  // From lsb 12 to 2 is a drop of 10, at least half of 16, so the high part rises to 16: 16 + 2 =
  // 18.
  EXPECT_EQ(framePoc(poc, sps, lsbSlice(2, true)), 18);   // wrapped forward
  EXPECT_EQ(framePoc(poc, sps, lsbSlice(14, false)), 14);  // backward across the wrap
  EXPECT_EQ(framePoc(poc, sps, lsbSlice(6, true)), 22);    // a non-reference slice does not move the state

  PocSliceValues bottom = lsbSlice(8, true);
  bottom.delta_pic_order_cnt_bottom = -3;
  int32_t t = 0, b = 0;
  ASSERT_EQ(poc.computePoc(sps, bottom, t, b), Ok);
  EXPECT_EQ(t, 24);
  // The delta is relative to the top field, 24 - 3 = 21, and the frame takes the smaller of the
  // two.
  EXPECT_EQ(b, 21);
  EXPECT_EQ(PocCalculator::slicePoc(bottom, t, b), 21);
}

TEST(PocCalculatorTest, TypeTwoCountsTheWrapOnce) {
  SequenceParameterSet sps;
  sps.pic_order_cnt_type = 2;
  sps.log2MaxFrameNum = 4;
  PocCalculator poc;
  EXPECT_EQ(framePoc(poc, sps, slice(0, true, true)), 0);
  for (uint32_t fn = 1; fn <= 15; ++fn) framePoc(poc, sps, slice(fn, true));
  EXPECT_EQ(framePoc(poc, sps, slice(15, true)), 30);
  // The wrap adds 16, giving 2 * 16, less 1 for a non-reference picture. The next call has the
  // same frame_num and must not add 16 again.
  EXPECT_EQ(framePoc(poc, sps, slice(0, false)), 31);
  EXPECT_EQ(framePoc(poc, sps, slice(0, true)), 32);
  EXPECT_EQ(framePoc(poc, sps, slice(1, true)), 34);
}

TEST(PocCalculatorTest, TypeOneFollowsTheOffsetCycle) {
  SequenceParameterSet sps;
  sps.pic_order_cnt_type = 1;
  sps.log2MaxFrameNum = 4;
  sps.offset_for_non_ref_pic = -2;
  sps.offset_for_top_to_bottom_field = 1;
  sps.offsetForRefFrame = {4, 2};  // 6 per cycle
  PocCalculator poc;
  int32_t t = 0, b = 0;
  ASSERT_EQ(poc.computePoc(sps, slice(0, true, true), t, b), Ok);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(framePoc(poc, sps, slice(1, true)), 4);    // absFrameNum 1: offset[0]
  EXPECT_EQ(framePoc(poc, sps, slice(2, true)), 6);    // absFrameNum 2: 4 + 2
  EXPECT_EQ(framePoc(poc, sps, slice(3, false)), 4);   // absFrameNum 2, minus 2
  EXPECT_EQ(framePoc(poc, sps, slice(3, true)), 10);   // one cycle + 4
  PocSliceValues delta = slice(4, true);
  delta.delta_pic_order_cnt[0] = 3;
  delta.delta_pic_order_cnt[1] = -5;
  ASSERT_EQ(poc.computePoc(sps, delta, t, b), Ok);
  // absFrameNum 4 is one cycle plus both offsets, 6 + 4 + 2 = 12, plus delta 3. The bottom field
  // is 15 + 1 - 5 = 11.
  EXPECT_EQ(t, 15);
  EXPECT_EQ(b, 11);
}

TEST(PocCalculatorTest, AfterOperationFiveCountingStartsAgain) {
  SequenceParameterSet sps;
  sps.pic_order_cnt_type = 0;
  sps.log2MaxPicOrderCntLsb = 4;
  sps.log2MaxFrameNum = 4;
  PocCalculator poc;
  framePoc(poc, sps, lsbSlice(0, true, true));
  framePoc(poc, sps, lsbSlice(10, true));
  poc.afterMemoryManagement5(0, false);
  // prevPicOrderCntLsb is now 0: lsb 14 lies backwards, not forwards.
  EXPECT_EQ(framePoc(poc, sps, lsbSlice(14, true)), -2);

  sps.pic_order_cnt_type = 2;
  PocCalculator type2;
  framePoc(type2, sps, slice(0, true, true));
  framePoc(type2, sps, slice(5, true));
  type2.afterMemoryManagement5(0, false);
  // Had frame_num 5 stayed the previous one, 1 would look like a wrap and give 34.
  EXPECT_EQ(framePoc(type2, sps, slice(1, true)), 2);
}

TEST(PocCalculatorTest, RefusesUnknownTypes) {
  SequenceParameterSet sps;
  sps.pic_order_cnt_type = 3;
  PocCalculator poc;
  int32_t t = 0, b = 0;
  EXPECT_EQ(poc.computePoc(sps, slice(0, true, true), t, b), Failed);
  sps.pic_order_cnt_type = 0;
  // The standard allows at most 16 bits for the lsb.
  sps.log2MaxPicOrderCntLsb = 40;
  EXPECT_EQ(poc.computePoc(sps, slice(0, true, true), t, b), Failed);
}

}  // namespace
}  // namespace h264
