/*
 * Checks slice header reading and writing from two sides. The round trips fill a SliceHeader,
 * bring it with normalize() into the state a read would leave, write it with sliceUnit() and
 * compare it with what readUnit() gives back. The refusal tests instead code the syntax elements
 * bit by bit through CodedSlice and CodedScalableSlice, which can carry values out of range. Both
 * work on parameter sets that Sets builds and stores, and the field widths in the coded slices
 * must agree with those sets. The remaining tests cover companion and prefix units, cut-off
 * headers and single parts of the header.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"
#include "syntax_test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::NalUnitParser;
using syntaxtest::RawBits;

namespace {

using SpsChange = std::function<void(SequenceParameterSet&)>;
using PpsChange = std::function<void(PictureParameterSet&)>;
using HeaderChange = std::function<void(SliceHeader&)>;

// A picture has 22 by 18 macroblocks, 396 in total, so 395 is the last valid address in the tests
// that keep this size. change runs last and can override any of these values; a null change leaves
// them as they are. CodedSlice and CodedScalableSlice write frame_num in 5 bits and the POC lsb in
// 7, so those two lengths cannot be changed here alone.
SequenceParameterSet makeSps(const SpsChange& change) {
  SequenceParameterSet sps;
  sps.nalUnitType = NalType::Sps;
  sps.profile_idc = 77;
  sps.level_idc = 30;
  sps.seq_parameter_set_id = 0;
  sps.log2MaxFrameNum = 5;
  sps.log2MaxPicOrderCntLsb = 7;
  sps.num_ref_frames = 4;
  sps.frameWidthInMbs = 22;
  sps.frameHeightInMbs = 18;
  if (change) change(sps);
  return sps;
}

// The default of three list 0 references is what CodedSlice::unit() counts on when a slice carries
// no override, so the two have to change together.
PictureParameterSet makePps(const PpsChange& change) {
  PictureParameterSet pps;
  pps.nalUnitType = NalType::Pps;
  pps.pic_parameter_set_id = 0;
  pps.seq_parameter_set_id = 0;
  pps.numRefIdxL0Active = 3;
  pps.numRefIdxL1Active = 2;
  if (change) change(pps);
  return pps;
}

// A store with one SPS and one PPS (id 0 each unless changed).
struct Sets {
  ParameterSetStore store;
  std::shared_ptr<const SequenceParameterSet> sps;
  std::shared_ptr<const PictureParameterSet> pps;
  // The same objects are kept here and in the store, so a test can build a header on sets.sps and
  // compare pointers with what a read returns. EXPECT is used because gtest's ASSERT macros return
  // from the function and cannot stand in a constructor.
  Sets(const SpsChange& spsChange, const PpsChange& ppsChange) {
    sps = std::make_shared<SequenceParameterSet>(makeSps(spsChange));
    pps = std::make_shared<PictureParameterSet>(makePps(ppsChange));
    EXPECT_EQ(store.storeSps(sps), Ok);
    EXPECT_EQ(store.storePps(pps), Ok);
  }
};

// Tells whether a slice carries its own prediction weight table. A weighted_bipred_idc of 2 means
// implicit weights in H.264 and needs no table, hence the comparison with 1. Scalable slices drop
// the table in two more cases: progressive refinement, and a slice with a base layer that takes
// its weights from there.
bool weightTableCoded(const SliceHeader& h) {
  const PictureParameterSet& pps = *h.pps();
  bool coded = (pps.weighted_pred_flag && h.isP()) || (pps.weighted_bipred_idc == 1 && h.isB());
  if (h.isScalable()) {
    if (h.slice_type == SliceType::ProgressiveRefinement) return false;
    if (!h.layer_base_flag && h.base_pred_weight_table_flag) return false;
  }
  return coded;
}

// Brings the fields that reading derives into the state reading leaves them in.
void normalize(SliceHeader& h) {
  // This must run after the test has set its fields and before the headers are compared, since the
  // values are worked out from those fields. Running it twice changes nothing more.
  const SequenceParameterSet& sps = *h.sps();
  // A unit type without the header extension cannot carry these four fields, so whatever the test
  // put there is replaced by the values of a cleared extension.
  if (!hasHeaderExtension(h.nal_unit_type)) {
    NalUnitHeader plain;
    plain.clearExtension();
    h.priority_id = plain.priority_id;
    h.layer_base_flag = plain.layer_base_flag;
    h.fgs_last_frag_flag = plain.fgs_last_frag_flag;
    h.tl0_pic_idx_present_flag = plain.tl0_pic_idx_present_flag;
  }
  // store_base_rep_flag has a value of its own only in progressive refinement slices with
  // use_base_prediction_flag set; there the test's value stands. Elsewhere it follows
  // use_base_prediction_flag.
  if (h.slice_type != SliceType::ProgressiveRefinement || !h.use_base_prediction_flag)
    h.store_base_rep_flag = h.use_base_prediction_flag;
  if (h.layer_base_flag) {
    h.base_id = -1;
    h.baseDependencyId = -1;
    h.baseQualityLevel = h.baseIdLowBits = 0;
  } else {
    // base_id packs three numbers: 25 gives dependency 25 >> 4 = 1, quality (25 >> 2) & 3 = 2 and
    // low bits 25 & 3 = 1.
    h.baseDependencyId = h.base_id >> 4;
    h.baseQualityLevel = (h.base_id >> 2) & 3;
    h.baseIdLowBits = h.base_id & 3;
  }
  bool refinement = h.isScalable() && h.slice_type == SliceType::ProgressiveRefinement;
  // List 1 is used by B slices alone, so the count inherited from the PPS is cleared. Progressive
  // refinement slices are left out and keep theirs.
  if (h.isScalable() && !refinement && !h.isB()) h.numRefIdxL1Active = 0;
  // An entry whose flag is clear gets the neutral weight, 1 shifted by the denominator: 128 for a
  // denominator of 7, 1 for 0. Both lists are filled to their full length, beyond the active
  // references, because differences() goes through each entry. Without a coded table the weights
  // stay as constructed.
  if (weightTableCoded(h)) {
    for (auto& list : h.weights)
      for (PredictionWeight& w : list) {
        if (!w.luma_weight_flag) {
          w.luma_weight = 1 << h.luma_log_weight_denom;
          w.luma_offset = 0;
        }
        if (!w.chroma_weight_flag) {
          for (int c = 0; c < 2; ++c) {
            w.chroma_weight[c] = 1 << h.chroma_log_weight_denom;
            w.chroma_offset[c] = 0;
          }
        }
      }
  }
  // Only the first fragment carries the refinement part, so later fragments keep their constructed
  // values. A mode with fgs_coding_mode set uses a list of vector lengths and a grouping size of
  // 1; otherwise the grouping size comes from the SPS and the lengths are zero.
  if (refinement && h.fgs_frag_order == 0) {
    uint32_t mode = h.vector_mode_index;
    h.softEnd = sps.fgs_cycle_aligned_fragment;
    h.codingMode = sps.fgs_coding_mode[mode];
    h.groupingSize = h.codingMode ? 1 : sps.groupingSize[mode];
    h.vectorLengthCount = h.codingMode ? sps.vectorLengthCount[mode] : 0;
    for (uint32_t k = 0; k < 16; ++k) h.vectorLengths[k] = h.codingMode ? sps.vectorLengths[mode][k] : 0;
  }
}

// A slice unit: the header, then a few bytes standing for slice data.
Bytes sliceUnit(const SliceHeader& header, Status& status) {
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  // The status goes to the caller, and the unit is built even when writing failed, so a test has
  // to check the status to know that the unit is complete.
  status = header.writeSliceHeader(writer);
  // Twelve bits of slice data and the stop bit make the 13 bits that the round trip expects to
  // find unread.
  bits.writeCode(0x5A5, 12);
  bits.writeTrailingBits();
  return makeNalUnit(header.nalUnitHeader(), bits.bytes());
}

struct ReadResult {
  Status status = Failed;
  std::unique_ptr<SliceHeader> header;
  uint32_t bitsLeft = 0;
};

// The unit's own header is parsed first; if that fails, its status is passed on and the slice
// reader is not called, so what the reader remembers of earlier slices is untouched. numMbs and
// sep are the macroblock count and luma/chroma split of the first fragment, needed when the unit
// is a later one.
ReadResult readUnit(SliceHeaderReader& reader, const Bytes& unit, uint32_t numMbs = 0, bool sep = false) {
  ReadResult result;
  NalUnitParser parser(unit);
  if (parser.status != Ok) {
    result.status = parser.status;
    return result;
  }
  result.status = reader.readSliceHeader(parser.nal, parser.symbols, result.header, numMbs, sep);
  result.bitsLeft = parser.bits.bitsLeft();
  return result;
}

void setUnit(SliceHeader& h, uint32_t type, uint32_t refIdc) {
  h.nal_unit_type = type;
  h.nal_ref_idc = refIdc;
}

// The flag is set along with the values; with the flag clear, normalize() would overwrite them
// with the default weight.
void weight(SliceHeader& h, int list, int index, int lumaWeight, int lumaOffset) {
  h.weights[list][index].luma_weight_flag = true;
  h.weights[list][index].luma_weight = lumaWeight;
  h.weights[list][index].luma_offset = lumaOffset;
}

void chromaWeight(SliceHeader& h, int list, int index, int w0, int o0, int w1, int o1) {
  PredictionWeight& w = h.weights[list][index];
  w.chroma_weight_flag = true;
  w.chroma_weight[0] = w0;
  w.chroma_offset[0] = o0;
  w.chroma_weight[1] = w1;
  w.chroma_offset[1] = o1;
}

// The commands are given without the closing 3 of the bitstream syntax, unlike
// CodedSlice::reordering, where the test writes it out. The list must fit r.commands.
void reorder(RefPicListReordering& r, std::vector<std::pair<uint32_t, uint32_t>> commands) {
  r.ref_pic_list_reordering_flag = true;
  r.commandCount = static_cast<uint32_t>(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) r.commands[i] = {commands[i].first, commands[i].second};
}

// As with reorder(), the ending command 0 is left out of the list and of the count. Each command
// is the operation followed by room for two operands.
void mark(RefPicMarking& m, std::vector<RefPicMarking::Command> commands) {
  m.count = static_cast<uint32_t>(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) m.commands[i] = commands[i];
}

// The names of the fields in which two headers differ, for failure messages.
std::string differences(const SliceHeader& a, const SliceHeader& b) {
  std::string out;
// The macro turns the field's expression into its name in the message, index included, as in
// reordering[1]. The verdict comes from the headers' own comparison operator, so this list affects
// only the text of a failure, and a new field has to be added here to be named.
#define H264_COMPARE(field) \
  if (!(a.field == b.field)) out += std::string(#field) + " ";
  H264_COMPARE(nal_unit_type) H264_COMPARE(nal_ref_idc) H264_COMPARE(priority_id) H264_COMPARE(dependency_id)
  H264_COMPARE(temporal_level) H264_COMPARE(quality_level) H264_COMPARE(layer_base_flag)
  H264_COMPARE(use_base_prediction_flag) H264_COMPARE(discardable_flag) H264_COMPARE(fgs_frag_flag)
  H264_COMPARE(fgs_last_frag_flag) H264_COMPARE(fgs_frag_order) H264_COMPARE(tl0_pic_idx_present_flag)
  H264_COMPARE(tl0_pic_idx) H264_COMPARE(first_mb_in_slice) H264_COMPARE(slice_type) H264_COMPARE(allSlicesSameType)
  H264_COMPARE(pic_parameter_set_id) H264_COMPARE(frame_num) H264_COMPARE(field_pic_flag)
  H264_COMPARE(bottom_field_flag) H264_COMPARE(idr_pic_id) H264_COMPARE(pic_order_cnt_lsb)
  H264_COMPARE(delta_pic_order_cnt_bottom) H264_COMPARE(delta_pic_order_cnt[0]) H264_COMPARE(delta_pic_order_cnt[1])
  H264_COMPARE(redundant_pic_cnt) H264_COMPARE(direct_spatial_mv_pred_flag)
  H264_COMPARE(num_ref_idx_active_override_flag) H264_COMPARE(numRefIdxL0Active) H264_COMPARE(numRefIdxL1Active)
  H264_COMPARE(reordering[0]) H264_COMPARE(reordering[1]) H264_COMPARE(luma_log_weight_denom)
  H264_COMPARE(chroma_log_weight_denom) H264_COMPARE(no_output_of_prior_pics_flag)
  H264_COMPARE(long_term_reference_flag) H264_COMPARE(adaptive_ref_pic_buffering_mode_flag) H264_COMPARE(marking)
  H264_COMPARE(cabac_init_idc) H264_COMPARE(slice_qp_delta) H264_COMPARE(sp_for_switch_flag)
  H264_COMPARE(slice_qs_delta) H264_COMPARE(deblocking) H264_COMPARE(slice_group_change_cycle)
  H264_COMPARE(AVC_rewrite_flag) H264_COMPARE(base_id) H264_COMPARE(baseDependencyId) H264_COMPARE(baseQualityLevel)
  H264_COMPARE(baseIdLowBits) H264_COMPARE(adaptive_prediction_flag) H264_COMPARE(default_base_mode_flag)
  H264_COMPARE(adaptive_motion_prediction_flag) H264_COMPARE(default_motion_prediction_flag)
  H264_COMPARE(adaptive_residual_prediction_flag) H264_COMPARE(use_smoothed_ref_flag)
  H264_COMPARE(base_pred_weight_table_flag) H264_COMPARE(adaptive_ref_pic_marking_mode_flag)
  H264_COMPARE(baseMarking) H264_COMPARE(interLayerDeblocking) H264_COMPARE(constrained_intra_upsampling_flag)
  H264_COMPARE(BaseChromaPhaseXPlus1) H264_COMPARE(BaseChromaPhaseYPlus1) H264_COMPARE(ScaledBaseLeftOffset)
  H264_COMPARE(ScaledBaseTopOffset) H264_COMPARE(ScaledBaseRightOffset) H264_COMPARE(ScaledBaseBottomOffset)
  H264_COMPARE(numMbsInSlice) H264_COMPARE(luma_chroma_sep_flag) H264_COMPARE(store_base_rep_flag)
  H264_COMPARE(adaptive_ref_fgs_flag) H264_COMPARE(base_ref_weight_for_zero_base_block)
  H264_COMPARE(base_ref_weight_for_zero_base_coeff) H264_COMPARE(fgs_order_flag) H264_COMPARE(vector_mode_index)
  H264_COMPARE(softEnd) H264_COMPARE(codingMode) H264_COMPARE(groupingSize) H264_COMPARE(vectorLengthCount)
#undef H264_COMPARE
  for (int list = 0; list < 2; ++list)
    for (uint32_t i = 0; i < SliceHeader::WeightEntries; ++i)
      if (!(a.weights[list][i] == b.weights[list][i]))
        out += "weights[" + std::to_string(list) + "][" + std::to_string(i) + "] ";
  return out;
}

struct RoundTripCase {
  // A null sps or pps keeps the defaults, but header must be set: the test calls it without
  // checking, and an empty std::function throws.
  const char* name;
  SpsChange sps;
  PpsChange pps;
  HeaderChange header;
};

void scalableSps(SequenceParameterSet& s) { s.profile_idc = 83; }

}  // namespace

// Each case gets its own sets and reader, so nothing carries over from one to the next. A case
// passes if the header comes back equal and the read stops exactly where the slice data begin. The
// second check catches a reader that takes a bit too many or too few after the last compared
// field.
TEST(SliceHeader, RoundTripsEveryBranch) {
  std::vector<RoundTripCase> cases = {
      {"IDR I slice with bottom field POC delta",
       nullptr,
       [](PictureParameterSet& p) { p.pic_order_present_flag = true; },
       [](SliceHeader& h) {
         // frame_num is left as constructed, since an IDR slice of the base layer is refused
         // unless it is 0. The bottom field delta is coded because the PPS announces it and the
         // picture is a frame.
         setUnit(h, NalType::IdrSlice, 3);
         h.slice_type = SliceType::I;
         h.idr_pic_id = 7;
         h.pic_order_cnt_lsb = 100;
         h.delta_pic_order_cnt_bottom = -3;
         h.no_output_of_prior_pics_flag = true;
         h.slice_qp_delta = -4;
       }},
      {"P slice: override, reordering, weights, every marking operation, CABAC, deblocking",
       [](SequenceParameterSet& s) {
         // Type 1 replaces the POC lsb with two deltas, and the second is coded only in frames
         // with pic_order_present_flag set, as in this PPS.
         s.pic_order_cnt_type = 1;
         s.offsetForRefFrame = {1};
         s.log2MaxPicOrderCntLsb = 4;
       },
       [](PictureParameterSet& p) {
         p.pic_order_present_flag = p.redundant_pic_cnt_present_flag = true;
         p.weighted_pred_flag = p.entropy_coding_mode_flag = true;
         p.deblocking_filter_parameters_present_flag = true;
       },
       [](SliceHeader& h) {
         setUnit(h, NalType::Slice, 2);
         h.slice_type = SliceType::P;
         h.first_mb_in_slice = 395;
         h.frame_num = 31;
         h.delta_pic_order_cnt[0] = 5;
         h.delta_pic_order_cnt[1] = -6;
         h.redundant_pic_cnt = 2;
         h.num_ref_idx_active_override_flag = true;
         // 32 is the largest count a read accepts, and it makes index 31, weighted below, the last
         // active reference.
         h.numRefIdxL0Active = 32;
         reorder(h.reordering[0], {{0, 4}, {1, 0}, {2, 9}});
         h.luma_log_weight_denom = 7;
         h.chroma_log_weight_denom = 0;
         // -128 and 127 are the ends of the range for weights and offsets. Index 31 gets luma only
         // and index 17 chroma only, so the two flags are seen apart; the entries without a flag
         // take the default, 128 for luma and 1 for chroma.
         weight(h, 0, 0, -128, 127);
         chromaWeight(h, 0, 0, 3, -4, 127, -128);
         weight(h, 0, 31, 5, 6);
         chromaWeight(h, 0, 17, 1, 1, 1, 1);
         h.adaptive_ref_pic_buffering_mode_flag = true;
         // One command of each operation from 1 to 6: operation 3 has two operands, 5 has none and
         // the others have one.
         mark(h.marking, {{1, 3, 0}, {2, 4, 0}, {3, 5, 6}, {4, 2, 0}, {5, 0, 0}, {6, 1, 0}});
         h.cabac_init_idc = 2;
         h.slice_qp_delta = 25;
         // The offsets are held doubled: -12 and 12 are coded as -6 and 6, the ends of the
         // accepted range.
         h.deblocking = {2, -12, 12};
       }},
      {"B slice: both lists, bipred weights, non-reference",
       nullptr,
       [](PictureParameterSet& p) {
         p.weighted_bipred_idc = 1;
         p.deblocking_filter_parameters_present_flag = true;
       },
       [](SliceHeader& h) {
         // With nal_ref_idc 0 the slice is not used for reference and no marking is coded.
         setUnit(h, NalType::Slice, 0);
         h.slice_type = SliceType::B;
         h.allSlicesSameType = true;
         h.direct_spatial_mv_pred_flag = false;
         h.num_ref_idx_active_override_flag = true;
         h.numRefIdxL0Active = 2;
         h.numRefIdxL1Active = 1;
         reorder(h.reordering[1], {{0, 0}});
         h.luma_log_weight_denom = 2;
         weight(h, 0, 1, 4, -2);
         weight(h, 1, 0, 9, 1);
         chromaWeight(h, 1, 0, 31, 0, -1, 2);
         // Value 1 turns the filter off, and then no offsets are coded, so they have to be 0 to
         // come back equal.
         h.deblocking = {1, 0, 0};
       }},
      {"bottom field of an interlaced sequence",
       [](SequenceParameterSet& s) {
         s.frame_mbs_only_flag = false;
         s.frameHeightInMbs = 36;
       },
       nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::Slice, 1);
         h.slice_type = SliceType::P;
         h.field_pic_flag = h.bottom_field_flag = true;
         h.first_mb_in_slice = 395;  // the last macroblock of the field
       }},
      {"frame of an MBAFF sequence: the first macroblock is a pair address times two",
       [](SequenceParameterSet& s) {
         s.frame_mbs_only_flag = false;
         s.mb_adaptive_frame_field_flag = true;
         s.frameHeightInMbs = 36;
       },
       nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::Slice, 1);
         h.slice_type = SliceType::I;
         // The frame holds 792 macroblocks in 396 pairs. The coded value is the pair's number,
         // 395, and the header holds the address of the pair's first macroblock, 790.
         h.first_mb_in_slice = 2 * 395;
       }},
      {"SP slice", [](SequenceParameterSet& s) { s.profile_idc = 88; }, nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::Slice, 1);
         h.slice_type = SliceType::SP;
         h.sp_for_switch_flag = true;
         h.slice_qs_delta = -3;
       }},
      {"SI slice", [](SequenceParameterSet& s) { s.profile_idc = 88; }, nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::Slice, 0);
         h.slice_type = SliceType::SI;
         h.allSlicesSameType = true;
         h.slice_qs_delta = 4;
       }},
      {"changing slice groups", nullptr,
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 1;
         p.slice_group_map_type = 5;
         p.slice_group_change_rate_minus1 = 1;
       },
       [](SliceHeader& h) {
         setUnit(h, NalType::Slice, 1);
         h.slice_type = SliceType::P;
         h.slice_group_change_cycle = 198;  // 8 bits: 396 / 2 + 1 values
       }},
      {"base-layer slice of a scalable-profile sequence with changing slice groups", scalableSps,
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 1;
         p.slice_group_map_type = 3;
         p.slice_group_change_rate_minus1 = 1;
       },
       [](SliceHeader& h) {
         setUnit(h, NalType::IdrSlice, 1);
         h.slice_type = SliceType::I;
         // A scalable profile multiplies instead of dividing: 396 * 2 + 1 = 793 values need 10
         // bits, and 792 is the highest. The profile in the SPS decides this, not the unit type,
         // which is a plain IDR slice here.
         h.slice_group_change_cycle = 792;  // 10 bits
       }},
      {"scalable IDR slice without base layer: crop window per slice, both deblocking sets",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.extended_spatial_scalability = 2;
         s.interlayer_deblocking_filter_control_present_flag = true;
         s.frame_mbs_only_flag = false;
         s.frameHeightInMbs = 36;
       },
       [](PictureParameterSet& p) { p.deblocking_filter_parameters_present_flag = true; },
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableIdrSlice, 3);
         h.dependency_id = 1;
         h.temporal_level = 2;
         h.priority_id = 33;
         h.tl0_pic_idx_present_flag = true;
         h.tl0_pic_idx = 200;
         h.slice_type = SliceType::I;
         h.frame_num = 3;  // not refused in the scalable syntax
         h.idr_pic_id = 1;
         // A base-layer slice with a deblocking value of 3 is refused; the scalable syntax accepts
         // it, and 4 for the inter-layer filter.
         h.deblocking = {3, 2, -2};
         h.interLayerDeblocking = {4, 12, -12};
         h.constrained_intra_upsampling_flag = true;
         h.BaseChromaPhaseXPlus1 = 2;
         h.BaseChromaPhaseYPlus1 = 0;
         h.ScaledBaseLeftOffset = -5;
         h.ScaledBaseTopOffset = 6;  // stored times two
         h.ScaledBaseRightOffset = 7;
         h.ScaledBaseBottomOffset = -8;
       }},
      {"scalable P slice with base layer: prediction flags, base weights, both markings", scalableSps,
       [](PictureParameterSet& p) { p.weighted_pred_flag = true; },
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableSlice, 2);
         h.dependency_id = 2;
         h.quality_level = 0;
         h.layer_base_flag = false;
         h.use_base_prediction_flag = true;
         h.discardable_flag = true;
         h.slice_type = SliceType::P;
         h.base_id = (1 << 4) | (2 << 2) | 1;
         h.adaptive_prediction_flag = false;
         h.default_base_mode_flag = false;
         h.adaptive_motion_prediction_flag = false;
         h.default_motion_prediction_flag = true;
         h.adaptive_residual_prediction_flag = true;
         h.use_smoothed_ref_flag = false;
         h.adaptive_ref_pic_buffering_mode_flag = true;
         mark(h.marking, {{1, 0, 0}});
         h.adaptive_ref_pic_marking_mode_flag = true;
         mark(h.baseMarking, {{3, 1, 2}, {5, 0, 0}});
         h.constrained_intra_upsampling_flag = true;
       }},
      {"scalable P slice with base weights taken from the base layer", scalableSps,
       [](PictureParameterSet& p) { p.weighted_pred_flag = true; },
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableSlice, 0);
         h.dependency_id = 1;
         h.layer_base_flag = false;
         h.slice_type = SliceType::P;
         h.base_id = 0;
         h.adaptive_prediction_flag = true;
         h.base_pred_weight_table_flag = true;
       }},
      {"scalable B slice with its own weights and rewrite flag",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.AVC_rewrite_flag = s.AVC_adaptive_rewrite_flag = true;
       },
       [](PictureParameterSet& p) {
         p.weighted_bipred_idc = 1;
         p.entropy_coding_mode_flag = true;
       },
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableSlice, 1);
         h.dependency_id = 1;
         h.quality_level = 1;
         h.layer_base_flag = false;
         h.slice_type = SliceType::B;
         // The SPS sets its flag of the same name, so a reader that merely copied that one would
         // return true.
         h.AVC_rewrite_flag = false;
         h.base_id = 4;
         h.adaptive_prediction_flag = true;
         h.num_ref_idx_active_override_flag = true;
         h.numRefIdxL0Active = 1;
         h.numRefIdxL1Active = 1;
         reorder(h.reordering[0], {{2, 0}});
         weight(h, 0, 0, 1, 2);
         weight(h, 1, 0, 3, 4);
         h.cabac_init_idc = 1;
       }},
      {"scalable slice_type 7 stays 7", scalableSps, [](PictureParameterSet& p) { p.entropy_coding_mode_flag = true; },
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableSlice, 0);
         h.dependency_id = 1;
         h.slice_type = 7;
         h.cabac_init_idc = 1;  // slice_type 7 is not I
       }},
      {"progressive refinement slice of a key picture, two vector modes",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.fgs_cycle_aligned_fragment = true;
         s.numVectorModes = 2;
         // Mode 1 has vector lengths 12 and 4, mode 0 a grouping size of 3. With vector_mode_index
         // 1 the result is grouping size 1 and two lengths; a 3 would mean that mode 0 was used.
         s.fgs_coding_mode[1] = true;
         s.vectorLengthCount[1] = 2;
         s.vectorLengths[1][0] = 12;
         s.vectorLengths[1][1] = 4;
         s.groupingSize[0] = 3;
       },
       nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableSlice, 2);
         h.quality_level = 1;
         h.use_base_prediction_flag = true;
         h.fgs_frag_flag = true;
         h.fgs_last_frag_flag = false;
         h.slice_type = SliceType::ProgressiveRefinement;
         h.slice_qp_delta = -6;
         h.numMbsInSlice = 396;
         h.luma_chroma_sep_flag = true;
         // This differs from use_base_prediction_flag, and normalize() leaves it so because the
         // slice is a progressive refinement one with that flag set.
         h.store_base_rep_flag = false;
         h.adaptive_ref_fgs_flag = true;
         h.base_ref_weight_for_zero_base_block = 32;
         h.base_ref_weight_for_zero_base_coeff = 0;
         h.fgs_order_flag = true;
         h.adaptive_prediction_flag = true;  // motion_refinement_flag
         h.vector_mode_index = 1;
       }},
      {"progressive refinement slice, four vector modes",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.numVectorModes = 4;
         s.groupingSize[3] = 5;
       },
       nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableSlice, 0);
         h.quality_level = 2;
         h.slice_type = SliceType::ProgressiveRefinement;
         h.numMbsInSlice = 1;
         h.vector_mode_index = 3;
       }},
      {"progressive refinement slice, one vector mode", scalableSps, nullptr,
       [](SliceHeader& h) {
         setUnit(h, NalType::ScalableIdrSlice, 1);
         h.dependency_id = 1;
         h.quality_level = 1;
         h.slice_type = SliceType::ProgressiveRefinement;
         h.numMbsInSlice = 10;
       }},
  };
  for (const RoundTripCase& c : cases) {
    Sets sets(c.sps, c.pps);
    SliceHeader header(sets.sps, sets.pps);
    c.header(header);
    normalize(header);
    Status status = Ok;
    Bytes unit = sliceUnit(header, status);
    ASSERT_EQ(status, Ok) << c.name;
    SliceHeaderReader reader;
    ASSERT_EQ(reader.init(&sets.store), Ok);
    ReadResult back = readUnit(reader, unit);
    ASSERT_EQ(back.status, Ok) << c.name;
    EXPECT_TRUE(*back.header == header) << c.name << ": " << differences(*back.header, header);
    EXPECT_EQ(back.bitsLeft, 13u) << c.name;  // the stand-in slice data and the stop bit
  }
}

namespace {

// A base-layer slice as coded values, for the sets of baseSets(): log2MaxFrameNum 5,
// pic_order_cnt_type 0 with 7-bit lsb, explicit weights for P slices, deblocking parameters.
struct CodedSlice {
  uint32_t nalType = NalType::Slice;
  uint32_t refIdc = 1;
  uint32_t firstMb = 0;
  uint32_t sliceType = SliceType::P;
  uint32_t ppsId = 0;
  // An IDR case must change this to 0, or the slice is refused for its frame_num and not for the
  // value under test.
  uint32_t frameNum = 1;
  bool override = false;
  uint32_t l0Minus1 = 0;
  std::vector<std::pair<uint32_t, uint32_t>> reordering;  // written after a set flag when not empty
  uint32_t lumaDenom = 0;
  uint32_t chromaDenom = 0;
  int32_t chromaOffset = 0;  // of the first reference index
  bool longTermReference = false;
  std::vector<uint32_t> marking;  // raw ue values after a set adaptive flag when not empty
  uint32_t cabacInitIdc = 0;
  int32_t qpDelta = 0;
  uint32_t deblockingIdc = 0;
  int32_t alpha = 0;
  int32_t beta = 0;

  Bytes unit() const {
    RawBits b;
    b.ue(firstMb).ue(sliceType).ue(ppsId).u(frameNum, 5);
    if (nalType == NalType::IdrSlice) b.ue(0);
    b.u(0, 7);
    // Types 5 to 9 repeat 0 to 4, so 7 is laid out as I. The invalid 10 is laid out as P, giving a
    // slice that is well formed apart from its type.
    uint32_t type = sliceType % 5;
    // Three is the list 0 count of makePps(), which holds while there is no override.
    uint32_t count = override ? l0Minus1 + 1 : 3;
    if (type != SliceType::I) {
      b.flag(override);
      if (override) b.ue(l0Minus1);
      b.flag(!reordering.empty());
      for (auto [idc, value] : reordering) {
        b.ue(idc);
        // Command 3 ends the list and has no value. The invalid 4 gets none either, as it is to be
        // refused on the command itself.
        if (idc < 3) b.ue(value);
      }
    }
    if (type == SliceType::P) {
      b.ue(lumaDenom).ue(chromaDenom);
      // The bound of 40 lies above the largest count in use, 33, and keeps the loop short if a
      // test codes a huge one.
      for (uint32_t i = 0; i < count && i < 40; ++i) {
        b.flag(false).flag(i == 0);
        if (i == 0) b.se(1).se(chromaOffset).se(1).se(0);
      }
    }
    if (refIdc != 0) {
      if (nalType == NalType::IdrSlice) {
        b.flag(false).flag(longTermReference);
      } else {
        b.flag(!marking.empty());
        for (uint32_t value : marking) b.ue(value);
      }
    }
    b.se(qpDelta).ue(deblockingIdc);
    if (deblockingIdc != 1) b.se(alpha).se(beta);
    NalUnitHeader header;
    header.nal_ref_idc = refIdc;
    header.nal_unit_type = nalType;
    return makeNalUnit(header, b.rbsp());
  }
};

Sets baseSets() {
  return Sets(nullptr, [](PictureParameterSet& p) {
    p.weighted_pred_flag = true;
    p.deblocking_filter_parameters_present_flag = true;
  });
}

// A new reader per call keeps one slice from affecting the next. It is given the address of
// sets.store, so the sets must live as long as the reader is used.
ReadResult readCodedSlice(const CodedSlice& coded, const Sets& sets) {
  SliceHeaderReader reader;
  EXPECT_EQ(reader.init(&sets.store), Ok);
  return readUnit(reader, coded.unit());
}

}  // namespace

// Each case departs from a valid P slice, so the expected status belongs to that change. Several
// limits are tested from both sides, such as QP 51 and 52: the base is 26, so a delta of 25 is the
// last to pass, and -27 gives -1.
TEST(SliceHeader, BaseLayerValuesAndRefusals) {
  using Change = std::function<void(CodedSlice&)>;
  struct Case {
    const char* name;
    Change change;
    Status expected;
  } cases[] = {
      {"plain P slice", [](CodedSlice&) {}, Ok},
      {"slice_type 7 is read as I", [](CodedSlice& c) { c.sliceType = 7; }, Ok},
      {"slice_type 10", [](CodedSlice& c) { c.sliceType = 10; }, InvalidSyntax},
      {"IDR with frame_num 1", [](CodedSlice& c) { c.nalType = NalType::IdrSlice; c.sliceType = 2; }, InvalidSyntax},
      {"IDR with frame_num 0", [](CodedSlice& c) { c.nalType = NalType::IdrSlice; c.sliceType = 2; c.frameNum = 0; }, Ok},
      {"IDR long-term reference",
       [](CodedSlice& c) { c.nalType = NalType::IdrSlice; c.sliceType = 2; c.frameNum = 0; c.longTermReference = true; },
       InvalidSyntax},
      {"one reference, commands 0 and 3", [](CodedSlice& c) { c.override = true; c.reordering = {{0, 1}, {3, 0}}; }, Ok},
      {"one reference, commands 0, 0 and 3",
       [](CodedSlice& c) { c.override = true; c.reordering = {{0, 1}, {0, 2}, {3, 0}}; }, InvalidSyntax},
      {"32 references with 32 commands",
       [](CodedSlice& c) {
         c.override = true;
         c.l0Minus1 = 31;
         // A list may hold as many commands as it has active references, here 32, before the
         // closing 3. The cases with one reference show the same limit at 1.
         c.reordering.assign(32, {1, 0});
         c.reordering.push_back({3, 0});
       },
       Ok},
      {"num_ref_idx_l0_active_minus1 32", [](CodedSlice& c) { c.override = true; c.l0Minus1 = 32; }, InvalidSyntax},
      {"remapping_of_pic_nums_idc 4", [](CodedSlice& c) { c.reordering = {{4, 0}}; }, InvalidSyntax},
      {"luma_log_weight_denom 7", [](CodedSlice& c) { c.lumaDenom = 7; }, Ok},
      {"luma_log_weight_denom 8", [](CodedSlice& c) { c.lumaDenom = 8; }, InvalidSyntax},
      {"chroma_log_weight_denom 8", [](CodedSlice& c) { c.chromaDenom = 8; }, InvalidSyntax},
      {"chroma offset 127", [](CodedSlice& c) { c.chromaOffset = 127; }, Ok},
      {"chroma offset 128", [](CodedSlice& c) { c.chromaOffset = 128; }, InvalidSyntax},
      {"chroma offset -129", [](CodedSlice& c) { c.chromaOffset = -129; }, InvalidSyntax},
      {"memory_mangement_control_operation 7", [](CodedSlice& c) { c.marking = {7, 0}; }, InvalidSyntax},
      {"32 marking commands",
       [](CodedSlice& c) {
         c.marking.clear();
         // Operation 1 takes one operand, so each pair is one command, and the 0 added after the
         // loop ends the list. 32 commands are the most that is accepted.
         for (int i = 0; i < 32; ++i) c.marking.insert(c.marking.end(), {1, 0});
         c.marking.push_back(0);
       },
       Ok},
      {"33 marking commands",
       [](CodedSlice& c) {
         c.marking.clear();
         // Operation 5 has no operand, so 33 values are 33 commands, one above the limit.
         for (int i = 0; i < 33; ++i) c.marking.push_back(5);
         c.marking.push_back(0);
       },
       InvalidSyntax},
      {"disable_deblocking_filter_idc 3 in a base-layer slice", [](CodedSlice& c) { c.deblockingIdc = 3; }, InvalidSyntax},
      {"disable_deblocking_filter_idc 5", [](CodedSlice& c) { c.deblockingIdc = 5; }, InvalidSyntax},
      {"slice_alpha_c0_offset_div2 -7", [](CodedSlice& c) { c.alpha = -7; }, InvalidSyntax},
      {"slice_beta_offset_div2 6", [](CodedSlice& c) { c.beta = 6; }, Ok},
      {"slice_beta_offset_div2 7", [](CodedSlice& c) { c.beta = 7; }, InvalidSyntax},
      {"QP 51", [](CodedSlice& c) { c.qpDelta = 25; }, Ok},
      {"QP 52", [](CodedSlice& c) { c.qpDelta = 26; }, InvalidSyntax},
      {"QP -1", [](CodedSlice& c) { c.qpDelta = -27; }, InvalidSyntax},
      {"last macroblock", [](CodedSlice& c) { c.firstMb = 395; }, Ok},
      {"first macroblock beyond the picture", [](CodedSlice& c) { c.firstMb = 396; }, InvalidSyntax},
      {"unknown picture parameter set", [](CodedSlice& c) { c.ppsId = 1; }, NotAvailable},
  };
  Sets sets = baseSets();
  for (const Case& c : cases) {
    CodedSlice coded;
    c.change(coded);
    ReadResult result = readCodedSlice(coded, sets);
    EXPECT_EQ(result.status, c.expected) << c.name;
    // A refused slice must leave no half-read header behind.
    EXPECT_EQ(result.header != nullptr, c.expected == Ok) << c.name;
  }
  CodedSlice seven;
  seven.sliceType = 7;
  ReadResult intra = readCodedSlice(seven, sets);
  ASSERT_EQ(intra.status, Ok);
  EXPECT_EQ(intra.header->slice_type, SliceType::I);
  EXPECT_TRUE(intra.header->allSlicesSameType);
  CodedSlice deblocking;
  deblocking.alpha = -6;
  deblocking.beta = 3;
  ReadResult offsets = readCodedSlice(deblocking, sets);
  ASSERT_EQ(offsets.status, Ok);
  EXPECT_EQ(offsets.header->deblocking.alphaOffset, -12);
  EXPECT_EQ(offsets.header->deblocking.betaOffset, 6);
  EXPECT_EQ(offsets.header->sliceQp(), 26);
}

// An IDR picture marked long-term (H.264 8.2.5.1) is read only in the standard-streams mode, and
// there only in the AVC layer.
TEST(SliceHeader, LongTermIdrPictureOnlyInTheStandardStreamsMode) {
  Sets sets = baseSets();
  CodedSlice coded;
  coded.nalType = NalType::IdrSlice;
  coded.sliceType = SliceType::I;
  coded.frameNum = 0;
  coded.longTermReference = true;
  // The one reader is used in both modes, which shows that setStreamMode() takes effect after
  // init() and after a refusal.
  SliceHeaderReader reader;
  ASSERT_EQ(reader.init(&sets.store), Ok);
  EXPECT_EQ(readUnit(reader, coded.unit()).status, InvalidSyntax);
  reader.setStreamMode(StreamMode::Standard);
  ReadResult accepted = readUnit(reader, coded.unit());
  ASSERT_EQ(accepted.status, Ok);
  EXPECT_TRUE(accepted.header->long_term_reference_flag);
  EXPECT_EQ(accepted.bitsLeft, 1u);  // the stop bit

  Sets scalable(scalableSps, nullptr);
  SliceHeader header(scalable.sps, scalable.pps);
  setUnit(header, NalType::ScalableIdrSlice, 3);
  header.dependency_id = 1;
  header.slice_type = SliceType::I;
  header.long_term_reference_flag = true;
  normalize(header);
  Status status = Ok;
  const Bytes unit = sliceUnit(header, status);
  ASSERT_EQ(status, Ok);
  SliceHeaderReader layerReader;
  ASSERT_EQ(layerReader.init(&scalable.store), Ok);
  layerReader.setStreamMode(StreamMode::Standard);
  EXPECT_EQ(readUnit(layerReader, unit).status, InvalidSyntax);
  // The same header with just the flag cleared is accepted, which ties the refusal above to the
  // flag alone.
  header.long_term_reference_flag = false;
  EXPECT_EQ(readUnit(layerReader, sliceUnit(header, status)).status, Ok);
}

// A PPS can be stored before the SPS it names, so the gap shows up only when a slice is read: SPS
// 3 is absent and the result is NotAvailable. A reader that was never given a store answers Failed
// instead.
TEST(SliceHeader, MissingSequenceParameterSet) {
  ParameterSetStore store;
  auto pps = std::make_shared<PictureParameterSet>(makePps([](PictureParameterSet& p) { p.seq_parameter_set_id = 3; }));
  ASSERT_EQ(store.storePps(pps), Ok);
  SliceHeaderReader reader;
  ASSERT_EQ(reader.init(&store), Ok);
  CodedSlice coded;
  EXPECT_EQ(readUnit(reader, coded.unit()).status, NotAvailable);
  SliceHeaderReader unbound;
  EXPECT_EQ(readUnit(unbound, coded.unit()).status, Failed);
}

// Cuts a long B slice header after each whole number of bytes, from none to one short of the full
// length. The rebuilt unit ends with a proper stop bit, so the read has to notice that the
// elements run out rather than meet a malformed unit.
TEST(SliceHeader, CutShortAtEveryLengthIsFailed) {
  Sets sets(
      [](SequenceParameterSet& s) {
        s.profile_idc = 83;
        s.extended_spatial_scalability = 2;
        s.interlayer_deblocking_filter_control_present_flag = true;
      },
      [](PictureParameterSet& p) {
        p.weighted_bipred_idc = 1;
        p.deblocking_filter_parameters_present_flag = true;
      });
  SliceHeader header(sets.sps, sets.pps);
  // normalize() is not called, because no read header is compared with this one; just its bits are
  // used.
  setUnit(header, NalType::ScalableSlice, 2);
  header.dependency_id = 1;
  header.layer_base_flag = false;
  header.use_base_prediction_flag = true;
  header.slice_type = SliceType::B;
  header.base_id = 3;
  reorder(header.reordering[0], {{0, 1}, {1, 2}});
  weight(header, 1, 1, 7, 7);
  header.adaptive_ref_pic_buffering_mode_flag = header.adaptive_ref_pic_marking_mode_flag = true;
  mark(header.marking, {{3, 1, 1}});
  mark(header.baseMarking, {{2, 9, 0}});
  header.ScaledBaseLeftOffset = 40;
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  ASSERT_EQ(header.writeSliceHeader(writer), Ok);
  Bytes rbsp = bits.bytes();
  SliceHeaderReader reader;
  ASSERT_EQ(reader.init(&sets.store), Ok);
  for (size_t size = 0; size < rbsp.size(); ++size) {
    Bytes cut(rbsp.begin(), rbsp.begin() + static_cast<long>(size));
    cut.push_back(0x80);  // only the stop bit follows
    Bytes unit = makeNalUnit(header.nalUnitHeader(), cut);
    ReadResult result = readUnit(reader, unit);
    EXPECT_NE(result.status, Ok) << size;
    EXPECT_EQ(result.header, nullptr) << size;
  }
}

namespace {

// A scalable slice of the sets of scalableSets(): frame_num 5 bits, POC lsb 7 bits, I or
// progressive refinement.
struct CodedScalableSlice {
  uint32_t qualityLevel = 0;
  uint32_t fragmentOrder = 0;
  uint32_t sliceType = SliceType::I;
  uint32_t baseId = 0;
  uint32_t cabacInitIdc = 0;
  uint32_t vectorModeIndex = 0;
  bool override = false;  // num_ref_idx_active_override_flag with l0Minus1
  uint32_t l0Minus1 = 0;

  // Writes the slice without the SliceHeader writer, as CodedSlice does. first_mb_in_slice and the
  // PPS id are 0, frame_num is 2 in 5 bits and the POC lsb 9 in 7 bits. nal_ref_idc is 0, so no
  // marking is coded, and layer_base_flag is clear, so base_id has to be coded.
  Bytes unit() const {
    RawBits b;
    b.ue(0).ue(sliceType).ue(0).u(2, 5).u(9, 7);
    if (sliceType != SliceType::ProgressiveRefinement) {
      if (sliceType != SliceType::I) {  // P: the override when asked, no reordering
        b.flag(override);
        if (override) b.ue(l0Minus1);
        b.flag(false);
      }
      // The three flags come back as adaptive_prediction_flag, adaptive_residual_prediction_flag
      // and use_smoothed_ref_flag; since the first is set, no default flags follow it.
      b.ue(baseId).flag(true).flag(false).flag(true);
      if (sliceType != SliceType::I) b.ue(cabacInitIdc);
      b.se(0).flag(false);
    } else {
      // The first fragment codes a QP delta of -1, the macroblock count minus one (9 for 10), the
      // luma/chroma split, the motion refinement flag and the vector mode. Later fragments add
      // nothing to the shared start.
      if (fragmentOrder == 0) b.se(-1).ue(9).flag(false).flag(true).ue(vectorModeIndex);
    }
    NalUnitHeader header;
    header.nal_ref_idc = 0;
    header.nal_unit_type = NalType::ScalableSlice;
    header.dependency_id = 1;
    header.quality_level = qualityLevel;
    header.layer_base_flag = false;
    header.fgs_frag_order = fragmentOrder;
    return makeNalUnit(header, b.rbsp());
  }
};

Sets scalableSets() {
  return Sets(
      [](SequenceParameterSet& s) {
        s.profile_idc = 83;
        s.numVectorModes = 3;
      },
      [](PictureParameterSet& p) { p.entropy_coding_mode_flag = true; });
}

}  // namespace

TEST(SliceHeader, ScalableValuesAndRefusals) {
  using Change = std::function<void(CodedScalableSlice&)>;
  struct Case {
    const char* name;
    Change change;
    Status expected;
  } cases[] = {
      {"I slice with base layer", [](CodedScalableSlice&) {}, Ok},
      {"base_id 127", [](CodedScalableSlice& c) { c.baseId = 127; }, Ok},
      {"base_id 128", [](CodedScalableSlice& c) { c.baseId = 128; }, InvalidSyntax},
      {"cabac_init_idc 2", [](CodedScalableSlice& c) { c.sliceType = SliceType::P; c.cabacInitIdc = 2; }, Ok},
      {"cabac_init_idc 3", [](CodedScalableSlice& c) { c.sliceType = SliceType::P; c.cabacInitIdc = 3; }, InvalidSyntax},
      {"vector_mode_index 2 of 3",
       [](CodedScalableSlice& c) { c.sliceType = SliceType::ProgressiveRefinement; c.qualityLevel = 1; c.vectorModeIndex = 2; },
       Ok},
      {"vector_mode_index 3 of 3",
       [](CodedScalableSlice& c) { c.sliceType = SliceType::ProgressiveRefinement; c.qualityLevel = 1; c.vectorModeIndex = 3; },
       InvalidSyntax},
      {"slice_type 10", [](CodedScalableSlice& c) { c.sliceType = 10; }, InvalidSyntax},
      {"num_ref_idx_l0_active_minus1 31",
       [](CodedScalableSlice& c) { c.sliceType = SliceType::P; c.override = true; c.l0Minus1 = 31; }, Ok},
      {"num_ref_idx_l0_active_minus1 32",
       [](CodedScalableSlice& c) { c.sliceType = SliceType::P; c.override = true; c.l0Minus1 = 32; }, InvalidSyntax},
  };
  Sets sets = scalableSets();
  for (const Case& c : cases) {
    CodedScalableSlice coded;
    c.change(coded);
    SliceHeaderReader reader;
    ASSERT_EQ(reader.init(&sets.store), Ok);
    EXPECT_EQ(readUnit(reader, coded.unit()).status, c.expected) << c.name;
  }
  CodedScalableSlice withBase;
  // 2 * 16 + 3 * 4 + 2 = 46, which the reader must take apart into 2, 3 and 2 again.
  withBase.baseId = (2 << 4) | (3 << 2) | 2;
  SliceHeaderReader reader;
  ASSERT_EQ(reader.init(&sets.store), Ok);
  ReadResult result = readUnit(reader, withBase.unit());
  ASSERT_EQ(result.status, Ok);
  EXPECT_EQ(result.header->base_id, withBase.baseId);
  EXPECT_EQ(result.header->baseDependencyId, 2);
  EXPECT_EQ(result.header->baseQualityLevel, 3u);
  EXPECT_EQ(result.header->baseIdLowBits, 2u);
  EXPECT_TRUE(result.header->adaptive_prediction_flag);
  EXPECT_FALSE(result.header->adaptive_residual_prediction_flag);
  EXPECT_TRUE(result.header->use_smoothed_ref_flag);
  EXPECT_EQ(result.header->numRefIdxL1Active, 0u);
  EXPECT_EQ(result.bitsLeft, 1u);
}

// Fragments after the first carry the picture's identification and the slice group change
// cycle only; their macroblock count and luma/chroma split come from the first fragment.
TEST(SliceHeader, LaterRefinementFragmentHasNoQpAndNoRefinementPart) {
  Sets sets = scalableSets();
  CodedScalableSlice fragment;
  fragment.sliceType = SliceType::ProgressiveRefinement;
  fragment.qualityLevel = 1;
  fragment.fragmentOrder = 1;
  SliceHeaderReader reader;
  ASSERT_EQ(reader.init(&sets.store), Ok);
  // 77 and true are handed in as if from a first fragment; nothing in this unit codes them, so
  // they must appear in the header unchanged.
  ReadResult result = readUnit(reader, fragment.unit(), 77, true);
  ASSERT_EQ(result.status, Ok);
  EXPECT_EQ(result.bitsLeft, 1u);  // frame_num and pic_order_cnt_lsb were all
  EXPECT_EQ(result.header->frame_num, 2u);
  EXPECT_EQ(result.header->pic_order_cnt_lsb, 9u);
  EXPECT_EQ(result.header->slice_qp_delta, 0);
  EXPECT_EQ(result.header->numMbsInSlice, 77u);
  EXPECT_TRUE(result.header->luma_chroma_sep_flag);
  // A later fragment reports softEnd true although the SPS flag is clear; the first fragment below
  // takes the SPS value.
  EXPECT_TRUE(result.header->softEnd);

  fragment.fragmentOrder = 0;
  // The same arguments are passed again, but a first fragment codes its own values, 10 and false,
  // and these win.
  ReadResult first = readUnit(reader, fragment.unit(), 77, true);
  ASSERT_EQ(first.status, Ok);
  EXPECT_EQ(first.header->slice_qp_delta, -1);
  EXPECT_EQ(first.header->numMbsInSlice, 10u);
  EXPECT_FALSE(first.header->luma_chroma_sep_flag);
  EXPECT_TRUE(first.header->adaptive_prediction_flag);  // motion_refinement_flag
  EXPECT_FALSE(first.header->softEnd);                  // fgs_cycle_aligned_fragment
  EXPECT_EQ(first.header->groupingSize, 1u);
}

// The number of bits is the base-2 logarithm of the count of possible values, rounded up. Profile
// 83 multiplies the map units by the change rate, the others divide and round up. A rate of 1000
// gives 396 / 1000, rounded up to 1, thus two values and one bit. In the interlaced case, counting
// 792 macroblocks instead of 396 map units would give 397 values and 9 bits, not 8.
TEST(SliceHeader, SliceGroupChangeCycleBits) {
  struct Case {
    uint32_t profile, rateMinus1, width, height;
    bool frameMbsOnly;
    uint32_t bits;
  } cases[] = {
      {83, 1, 22, 18, true, 10},  // ceil(log2(2 * 396 + 1)), the scalable syntax
      {83, 0, 22, 18, true, 9},
      {77, 1, 22, 18, true, 8},  // ceil(log2(396 / 2 + 1))
      {77, 0, 22, 18, true, 9},  // ceil(log2(397))
      {66, 2, 11, 9, true, 6},   // 99 / 3 = 33: ceil(log2(34))
      {66, 3, 11, 9, true, 5},   // 99 / 4 rounds up to 25: ceil(log2(26))
      {77, 395, 22, 18, true, 1},
      {77, 999, 22, 18, true, 1},
      {77, 1, 22, 36, false, 8},  // map units are field rows: 396 of them
  };
  for (const Case& c : cases) {
    Sets sets(
        [&](SequenceParameterSet& s) {
          s.profile_idc = c.profile;
          s.frameWidthInMbs = c.width;
          s.frameHeightInMbs = c.height;
          s.frame_mbs_only_flag = c.frameMbsOnly;
        },
        [&](PictureParameterSet& p) {
          p.num_slice_groups_minus1 = 1;
          p.slice_group_map_type = 4;
          p.slice_group_change_rate_minus1 = c.rateMinus1;
        });
    SliceHeader header(sets.sps, sets.pps);
    EXPECT_EQ(header.sliceGroupChangeCycleBits(), c.bits) << c.profile << " " << c.rateMinus1 << " " << c.width;
  }
}

TEST(SliceHeader, CompanionUnitsTakeTheLastBaseLayerSlice) {
  Sets sets(scalableSps, nullptr);
  SliceHeaderReader reader;
  // The reader remembers the last base-layer slice, so one object serves the whole test and the
  // order of the reads matters.
  ASSERT_EQ(reader.init(&sets.store), Ok);

  SliceHeader companion(sets.sps, sets.pps);
  // dependency_id and quality_level stay as constructed; the slices of this unit type that
  // writeSliceHeader() accepts in these tests set at least one of them. A companion has no slice
  // header of its own, so the writer refuses to produce one below.
  setUnit(companion, NalType::ScalableSlice, 2);
  companion.use_base_prediction_flag = true;
  companion.tl0_pic_idx_present_flag = true;
  companion.tl0_pic_idx = 17;
  companion.adaptive_ref_pic_marking_mode_flag = true;
  mark(companion.baseMarking, {{1, 2, 0}, {6, 0, 0}});
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  ASSERT_EQ(companion.writeBaseMarkingUnit(writer), Ok);
  Bytes companionUnit = makeNalUnit(companion.nalUnitHeader(), bits.bytes());
  {
    BitWriteBuffer refused;
    HeaderSymbolWriter refusedWriter(refused);
    EXPECT_EQ(companion.writeSliceHeader(refusedWriter), Failed);
  }

  // Before any base-layer slice there is nothing to accompany.
  EXPECT_EQ(readUnit(reader, companionUnit).status, NotAvailable);

  SliceHeader base(sets.sps, sets.pps);
  setUnit(base, NalType::Slice, 1);
  base.slice_type = SliceType::P;
  // The companion does not carry this value; finding 44 in its header later shows that it came
  // from this slice.
  base.pic_order_cnt_lsb = 44;
  normalize(base);
  Status status = Ok;
  ASSERT_EQ(readUnit(reader, sliceUnit(base, status)).status, Ok);

  // The unit that was refused above now succeeds, because a base-layer slice has been read in
  // between.
  ReadResult result = readUnit(reader, companionUnit);
  ASSERT_EQ(result.status, Ok);
  const SliceHeader& h = *result.header;
  EXPECT_EQ(h.nal_unit_type, NalType::ScalableSlice);
  EXPECT_TRUE(h.isCompanion());
  EXPECT_EQ(h.tl0_pic_idx, 17u);
  EXPECT_EQ(h.pic_order_cnt_lsb, 44u);
  EXPECT_TRUE(h.adaptive_ref_pic_marking_mode_flag);
  EXPECT_TRUE(h.baseMarking == companion.baseMarking);
  EXPECT_TRUE(h.store_base_rep_flag);
  EXPECT_EQ(h.sps(), sets.sps.get());
  EXPECT_EQ(result.bitsLeft, 1u);

  // An IDR companion carries no marking.
  SliceHeader idr = companion;
  // The copy still has its marking commands and flag set, but an IDR unit codes neither, and
  // without tl0_pic_idx nothing is left but the stop bit, 0x80. Reading it must therefore give a
  // clear flag.
  idr.nal_unit_type = NalType::ScalableIdrSlice;
  idr.tl0_pic_idx_present_flag = false;
  BitWriteBuffer idrBits;
  HeaderSymbolWriter idrWriter(idrBits);
  ASSERT_EQ(idr.writeBaseMarkingUnit(idrWriter), Ok);
  EXPECT_EQ(idrBits.bytes(), Bytes{0x80});
  ReadResult idrResult = readUnit(reader, makeNalUnit(idr.nalUnitHeader(), idrBits.bytes()));
  ASSERT_EQ(idrResult.status, Ok);
  EXPECT_FALSE(idrResult.header->adaptive_ref_pic_marking_mode_flag);
}

TEST(SliceHeader, PrefixUnitMarking) {
  Sets sets(scalableSps, nullptr);
  // A prefix unit is read through the static readBaseMarking(), with the fields of the unit header
  // passed one by one. It fills in a header that already exists instead of making a new one.
  SliceHeader prefix(sets.sps, sets.pps);
  prefix.nal_unit_type = NalType::Prefix;
  prefix.nal_ref_idc = 3;
  prefix.use_base_prediction_flag = true;
  prefix.adaptive_ref_pic_marking_mode_flag = true;
  mark(prefix.baseMarking, {{4, 1, 0}});
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  ASSERT_EQ(prefix.writeBaseMarkingUnit(writer), Ok);
  Bytes unit = makeNalUnit(prefix.nalUnitHeader(), bits.bytes());

  NalUnitParser parser(unit);
  ASSERT_EQ(parser.status, Ok);
  const NalUnitHeader& nal = parser.nal.header();
  SliceHeader into(sets.sps, sets.pps);
  ASSERT_EQ(SliceHeaderReader::readBaseMarking(nal.nal_unit_type, nal.nal_ref_idc, nal.dependency_id, nal.quality_level,
                                               nal.use_base_prediction_flag, parser.symbols, into),
            Ok);
  EXPECT_TRUE(into.use_base_prediction_flag);
  EXPECT_TRUE(into.store_base_rep_flag);
  EXPECT_TRUE(into.adaptive_ref_pic_marking_mode_flag);
  EXPECT_TRUE(into.baseMarking == prefix.baseMarking);

  // Parsing the unit anew starts again at its first bit. readCompanionBaseMarking() refuses the
  // prefix type, and readBaseMarking() refuses a prefix with dependency_id 1, as a prefix
  // accompanies the base layer.
  NalUnitParser again(unit);
  SliceHeader other(sets.sps, sets.pps);
  EXPECT_EQ(SliceHeaderReader::readCompanionBaseMarking(again.nal.header(), again.symbols, other), Failed);
  EXPECT_EQ(SliceHeaderReader::readBaseMarking(NalType::Prefix, 3, 1, 0, true, again.symbols, other), Failed);

  // Without use_base_prediction_flag nothing is read and the flag is clear.
  SliceHeader plain(sets.sps, sets.pps);
  NalUnitParser third(unit);
  ASSERT_EQ(SliceHeaderReader::readBaseMarking(NalType::Prefix, 3, 0, 0, false, third.symbols, plain), Ok);
  EXPECT_FALSE(plain.adaptive_ref_pic_marking_mode_flag);
  NalUnitParser fresh(unit);
  // Equal counts of unread bits prove that the call consumed nothing.
  EXPECT_EQ(third.bits.bitsLeft(), fresh.bits.bitsLeft());
}

TEST(SliceHeader, BaseFieldCoincidenceFlags) {
  // At most one bit is coded. A frame in a frames-only sequence puts it into
  // base_bot_field_coincided_flag, a frame in an interlaced one into
  // base_frame_from_bot_field_coincided_flag, and a field codes none. Progressive refinement
  // slices are passed over.
  struct Case {
    bool frameMbsOnly, field;
    uint32_t sliceType;
    bool expectFrameFromBottom, expectBottom;
    uint32_t bitsRead;
  } cases[] = {
      {true, false, SliceType::P, false, true, 1},
      {false, false, SliceType::P, true, false, 1},
      {false, true, SliceType::P, false, false, 0},
      {true, false, SliceType::ProgressiveRefinement, true, true, 0},  // untouched
  };
  for (const Case& c : cases) {
    Sets sets(
        [&](SequenceParameterSet& s) {
          s.profile_idc = 83;
          s.frame_mbs_only_flag = c.frameMbsOnly;
          if (!c.frameMbsOnly) s.frameHeightInMbs = 36;
        },
        nullptr);
    SliceHeader header(sets.sps, sets.pps);
    header.nal_unit_type = NalType::ScalableSlice;
    header.slice_type = c.sliceType;
    header.field_pic_flag = c.field;
    // Both flags start set for the refinement case alone, so a reader that cleared them would be
    // noticed.
    header.base_frame_from_bot_field_coincided_flag = c.sliceType == SliceType::ProgressiveRefinement;
    header.base_bot_field_coincided_flag = c.sliceType == SliceType::ProgressiveRefinement;
    syntaxtest::RbspReader reader(Bytes{0xC0});  // a one, then the stop bit
    ASSERT_EQ(SliceHeaderReader::readBaseFieldCoincidence(reader.symbols, header), Ok);
    EXPECT_EQ(header.base_frame_from_bot_field_coincided_flag, c.expectFrameFromBottom);
    EXPECT_EQ(header.base_bot_field_coincided_flag, c.expectBottom);
    // 0xC0 offers two bits, the one and the stop bit, so 2 minus the rest is what was read. The
    // writer must produce the same number.
    EXPECT_EQ(2 - reader.bits.bitsLeft(), c.bitsRead);

    BitWriteBuffer bits;
    HeaderSymbolWriter writer(bits);
    ASSERT_EQ(header.writeBaseFieldCoincidence(writer), Ok);
    EXPECT_EQ(bits.bitCount(), c.bitsRead);
  }
  syntaxtest::RbspReader empty(Bytes{});
  Sets sets(scalableSps, nullptr);
  SliceHeader header(sets.sps, sets.pps);
  header.slice_type = SliceType::P;
  EXPECT_NE(SliceHeaderReader::readBaseFieldCoincidence(empty.symbols, header), Ok);
}

// readSliceHeaderStart() needs no parameter sets, so PPS id 200 can be read back though no such
// set exists. Type 7 becomes 2 in the base layer but stays 7 in scalable units.
TEST(SliceHeader, StartOfTheHeader) {
  struct Case {
    uint32_t nalType;
    bool tl0;
    uint32_t codedType, type;
  } cases[] = {
      {NalType::Slice, false, 7, 2},
      {NalType::IdrSlice, false, 2, 2},
      {NalType::ScalableSlice, false, 7, 7},
      {NalType::ScalableIdrSlice, true, 3, 3},
  };
  for (const Case& c : cases) {
    RawBits b;
    // tl0_pic_idx takes eight bits ahead of first_mb_in_slice when the unit header announces it;
    // otherwise the field reads as 0.
    if (c.tl0) b.u(99, 8);
    b.ue(12).ue(c.codedType).ue(200);
    NalUnitHeader unit;
    unit.nal_unit_type = c.nalType;
    unit.tl0_pic_idx_present_flag = c.tl0;
    syntaxtest::RbspReader reader(b.rbsp());
    SliceHeaderStart start;
    ASSERT_EQ(readSliceHeaderStart(reader.symbols, unit, start), Ok);
    EXPECT_EQ(start.tl0_pic_idx, c.tl0 ? 99u : 0u);
    EXPECT_EQ(start.first_mb_in_slice, 12u);
    EXPECT_EQ(start.slice_type, c.type);
    EXPECT_EQ(start.pic_parameter_set_id, 200u);
  }
  syntaxtest::RbspReader cut(Bytes{0x80});
  SliceHeaderStart start;
  EXPECT_EQ(readSliceHeaderStart(cut.symbols, NalUnitHeader{}, start), Failed);
}
