#pragma once
#include <cstdint>
#include <memory>

#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "bitstream/status.h"
#include "syntax/parameter_set_store.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/scaling_matrix.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/stream_mode.h"

namespace h264 {

// The macroblock-to-slice-group map of a slice; built by the decoder (lib/decoder) from the
// header's parameter sets and slice_group_change_cycle once the header has been read.
class SliceGroupMap;

namespace SliceType {
inline constexpr uint32_t P = 0;
inline constexpr uint32_t B = 1;
inline constexpr uint32_t I = 2;
inline constexpr uint32_t SP = 3;                      // base-layer slices
inline constexpr uint32_t ProgressiveRefinement = 3;  // scalable slices
inline constexpr uint32_t SI = 4;                      // base-layer slices
}  // namespace SliceType

// One reference picture list reordering: the commands up to the terminating
// remapping_of_pic_nums_idc 3, which is kept in the slot after the last command.
struct RefPicListReordering {
  static constexpr uint32_t MaxCommands = 33;  // 32 reference indices and the terminating 3
  struct Command {
    uint32_t remapping_of_pic_nums_idc = 3;
    uint32_t value = 0;  // abs_diff_pic_num_minus1 (idc 0, 1) or long_term_pic_num (idc 2)
    bool operator==(const Command&) const = default;
  };
  bool ref_pic_list_reordering_flag = false;
  uint32_t commandCount = 0;  // commands before the terminating 3
  Command commands[MaxCommands];
  bool operator==(const RefPicListReordering&) const = default;
};

// Memory management commands up to the terminating operation 0, which is not stored.
struct RefPicMarking {
  static constexpr uint32_t MaxCommands = 32;
  struct Command {
    uint32_t memory_management_control_operation = 0;
    // difference_of_pic_nums_minus1 (1, 3), long_term_pic_num (2), long_term_frame_idx (6),
    // max_long_term_frame_idx_plus1 (4)
    uint32_t value1 = 0;
    uint32_t value2 = 0;  // long_term_frame_idx of operation 3
    bool operator==(const Command&) const = default;
  };
  uint32_t count = 0;
  Command commands[MaxCommands];
  bool operator==(const RefPicMarking&) const = default;
};

// Explicit weighted prediction of one reference index; chroma index 0 is the first pair coded.
struct PredictionWeight {
  bool luma_weight_flag = false;
  bool chroma_weight_flag = false;
  int32_t luma_weight = 0;
  int32_t luma_offset = 0;
  int32_t chroma_weight[2] = {};
  int32_t chroma_offset[2] = {};
  bool operator==(const PredictionWeight&) const = default;
};

struct DeblockingParameters {
  uint32_t disable_deblocking_filter_idc = 0;
  int32_t alphaOffset = 0;  // 2 * slice_alpha_c0_offset_div2
  int32_t betaOffset = 0;   // 2 * slice_beta_offset_div2
  bool operator==(const DeblockingParameters&) const = default;
};

// Everything the decoder needs to know about one slice before its macroblocks: the NAL unit
// header fields of its unit, the slice header elements, and values derived from its
// parameter sets. Base-layer slices (types 1, 5) have the published syntax; scalable slices
// (types 20, 21) add inter-layer prediction controls, the base-representation marking,
// inter-layer deblocking, resampling offsets and the progressive refinement part.
class SliceHeader {
 public:
  static constexpr uint32_t WeightEntries = 64;
  static constexpr uint32_t MaxNumRefIdxActive = 32;
  static constexpr uint32_t MaxVectorLengths = 16;

  // Defaults; the reference index counts from the PPS; the effective scaling lists resolved.
  SliceHeader(std::shared_ptr<const SequenceParameterSet> sps, std::shared_ptr<const PictureParameterSet> pps);
  static Status create(std::shared_ptr<const SequenceParameterSet> sps, std::shared_ptr<const PictureParameterSet> pps,
                       std::unique_ptr<SliceHeader>& header);

  // Writes the header of a slice (types 1, 5, 20, 21), tl0_pic_idx first when the unit has one;
  // the caller appends the slice data. A companion unit (type 20 or 21 of dependency_id 0 and
  // quality_level 0) is written with writeBaseMarkingUnit.
  Status writeSliceHeader(HeaderSymbolWriter& writer) const;
  // The whole payload of a prefix unit (type 14) or of a companion unit: tl0_pic_idx (companion
  // with the flag), the base-representation marking, the rbsp trailing bits.
  Status writeBaseMarkingUnit(HeaderSymbolWriter& writer) const;
  // The two field-coincidence flags that follow the header of a scalable slice.
  Status writeBaseFieldCoincidence(HeaderSymbolWriter& writer) const;
  // The NAL unit header of this slice's unit.
  NalUnitHeader nalUnitHeader() const;

  const SequenceParameterSet* sps() const { return sps_.get(); }
  const PictureParameterSet* pps() const { return pps_.get(); }
  const std::shared_ptr<const SequenceParameterSet>& spsShared() const { return sps_; }
  const std::shared_ptr<const PictureParameterSet>& ppsShared() const { return pps_; }
  const ScalingLists& scalingLists() const { return scalingLists_; }

  bool isIdr() const { return nal_unit_type == NalType::IdrSlice || nal_unit_type == NalType::ScalableIdrSlice; }
  bool isScalable() const {
    return nal_unit_type == NalType::ScalableSlice || nal_unit_type == NalType::ScalableIdrSlice;
  }
  // A type 20 or 21 unit of dependency_id 0 and quality_level 0: the base-layer slice's companion.
  bool isCompanion() const { return isScalable() && dependency_id == 0 && quality_level == 0; }
  bool isMbaffFrame() const { return sps_ != nullptr && sps_->mb_adaptive_frame_field_flag && !field_pic_flag; }
  bool isProgressiveRefinement() const { return isScalable() && slice_type == SliceType::ProgressiveRefinement; }
  bool isP() const { return slice_type == SliceType::P || (!isScalable() && slice_type == SliceType::SP); }
  bool isB() const { return slice_type == SliceType::B; }
  bool isI() const { return slice_type == SliceType::I || (!isScalable() && slice_type == SliceType::SI); }
  // The QP of the slice: pic_init_qp + slice_qp_delta.
  int32_t sliceQp() const;
  // Macroblocks of the picture the slice belongs to (a field picture has half the frame's).
  uint32_t picSizeInMbs() const;
  // Bits of slice_group_change_cycle for this slice's parameter sets.
  uint32_t sliceGroupChangeCycleBits() const;

  // Equal when every field is equal and both use the same parameter set objects.
  bool operator==(const SliceHeader&) const = default;

  // The macroblock-to-slice-group map, built by the decoder after the header has been read
  // (null until then).
  std::shared_ptr<SliceGroupMap> sliceGroupMap;

  // Built for a lost picture by the decoder's concealment instead of read from the stream.
  bool concealed = false;

  // NAL unit fields
  uint32_t nal_unit_type = 0;
  uint32_t nal_ref_idc = 0;
  uint32_t priority_id = 0;
  uint32_t dependency_id = 0;
  uint32_t temporal_level = 0;
  uint32_t quality_level = 0;
  bool layer_base_flag = true;
  bool use_base_prediction_flag = false;
  bool discardable_flag = false;
  bool fgs_frag_flag = false;
  bool fgs_last_frag_flag = true;
  uint32_t fgs_frag_order = 0;
  bool tl0_pic_idx_present_flag = false;
  uint32_t tl0_pic_idx = 0;

  // Slice header, published part
  uint32_t first_mb_in_slice = 0;  // doubled after reading in an MBAFF frame
  uint32_t slice_type = SliceType::B;
  bool allSlicesSameType = false;  // a base-layer slice_type was coded as 5..9
  uint32_t pic_parameter_set_id = 0;
  uint32_t frame_num = 0;
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  int32_t delta_pic_order_cnt[2] = {};
  uint32_t redundant_pic_cnt = 0;
  bool direct_spatial_mv_pred_flag = true;
  bool num_ref_idx_active_override_flag = false;
  uint32_t numRefIdxL0Active = 0;
  uint32_t numRefIdxL1Active = 0;
  RefPicListReordering reordering[2];
  uint32_t luma_log_weight_denom = 5;
  uint32_t chroma_log_weight_denom = 5;
  PredictionWeight weights[2][WeightEntries];
  bool no_output_of_prior_pics_flag = false;
  bool long_term_reference_flag = false;
  bool adaptive_ref_pic_buffering_mode_flag = false;  // adaptive_ref_pic_marking_mode_flag of the picture
  RefPicMarking marking;
  uint32_t cabac_init_idc = 0;
  int32_t slice_qp_delta = 0;
  bool sp_for_switch_flag = false;  // SP slices
  int32_t slice_qs_delta = 0;       // SP and SI slices
  DeblockingParameters deblocking;
  uint32_t slice_group_change_cycle = 0;

  // Scalable part
  bool AVC_rewrite_flag = false;
  int32_t base_id = -1;
  int32_t baseDependencyId = -1;  // base_id >> 4
  uint32_t baseQualityLevel = 0;  // (base_id >> 2) & 3
  uint32_t baseIdLowBits = 0;     // base_id & 3
  bool adaptive_prediction_flag = false;  // motion_refinement_flag in progressive refinement slices
  bool default_base_mode_flag = true;
  bool adaptive_motion_prediction_flag = true;
  bool default_motion_prediction_flag = false;
  bool adaptive_residual_prediction_flag = false;
  bool use_smoothed_ref_flag = true;
  bool base_pred_weight_table_flag = false;
  bool adaptive_ref_pic_marking_mode_flag = false;  // marking of the base representation
  RefPicMarking baseMarking;
  DeblockingParameters interLayerDeblocking;
  bool constrained_intra_upsampling_flag = false;
  uint32_t BaseChromaPhaseXPlus1 = 0;
  uint32_t BaseChromaPhaseYPlus1 = 1;
  int32_t ScaledBaseLeftOffset = 0;
  int32_t ScaledBaseTopOffset = 0;  // top and bottom times 2 - frame_mbs_only_flag
  int32_t ScaledBaseRightOffset = 0;
  int32_t ScaledBaseBottomOffset = 0;
  bool base_frame_from_bot_field_coincided_flag = false;
  bool base_bot_field_coincided_flag = false;

  // Progressive refinement part
  uint32_t numMbsInSlice = 0;
  bool luma_chroma_sep_flag = false;
  bool store_base_rep_flag = false;
  bool adaptive_ref_fgs_flag = false;
  uint32_t base_ref_weight_for_zero_base_block = 0;  // coded value + 1, 0 when coded 0
  uint32_t base_ref_weight_for_zero_base_coeff = 0;
  bool fgs_order_flag = false;
  uint32_t vector_mode_index = 0;
  bool softEnd = true;
  bool codingMode = false;
  uint32_t groupingSize = 1;
  uint32_t vectorLengthCount = 0;
  uint32_t vectorLengths[MaxVectorLengths] = {};

 private:
  friend class SliceHeaderReader;

  Status writeBaseLayerPart(HeaderSymbolWriter& writer) const;
  Status writeScalablePart(HeaderSymbolWriter& writer) const;
  Status writeFirstElements(HeaderSymbolWriter& writer) const;
  Status writeReferenceCounts(HeaderSymbolWriter& writer) const;
  Status writeReordering(HeaderSymbolWriter& writer, uint32_t list, uint32_t count) const;
  Status writeWeights(HeaderSymbolWriter& writer) const;
  Status writePictureMarking(HeaderSymbolWriter& writer) const;
  Status writeSliceGroupChangeCycle(HeaderSymbolWriter& writer) const;
  Status writeProgressiveRefinementPart(HeaderSymbolWriter& writer) const;
  bool weightTablePresent() const;

  std::shared_ptr<const SequenceParameterSet> sps_;
  std::shared_ptr<const PictureParameterSet> pps_;
  ScalingLists scalingLists_;
};

// The first elements of a slice unit, as a stream analysis reads them.
struct SliceHeaderStart {
  uint32_t tl0_pic_idx = 0;
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 0;
  uint32_t pic_parameter_set_id = 0;
};
// Reads tl0_pic_idx (types 20, 21 with the flag), first_mb_in_slice, slice_type (reduced below 5
// for types other than 20 and 21) and pic_parameter_set_id.
Status readSliceHeaderStart(HeaderSymbolReadInterface& reader, const NalUnitHeader& unit, SliceHeaderStart& start);

// Reads slice headers, finding their parameter sets in a store. It remembers the parameter sets
// and pic_order_cnt_lsb of the last base-layer slice for the companion units that follow it.
class SliceHeaderReader {
 public:
  static Status create(SliceHeaderReader*& reader);
  static Status destroy(SliceHeaderReader* reader);
  Status init(const ParameterSetStore* store);
  Status uninit();

  // Reads the slice unit whose NAL unit header nalUnitReader has parsed. numMbsInSlice and
  // lumaChromaSep are those of the first fragment, taken by fragments with fgs_frag_order > 0.
  // A refused or cut-short unit gives no header.
  Status readSliceHeader(const NalUnitReader& nalUnitReader, HeaderSymbolReadInterface& reader,
                         std::unique_ptr<SliceHeader>& header, uint32_t numMbsInSlice = 0, bool lumaChromaSep = false);
  // The base-representation marking of a prefix unit (type 14).
  static Status readBaseMarking(uint32_t nalUnitType, uint32_t nal_ref_idc, uint32_t dependency_id,
                                uint32_t quality_level, bool use_base_prediction_flag, HeaderSymbolReadInterface& reader,
                                SliceHeader& header);
  // The same for a companion unit; Failed unless the unit is of type 20 or 21.
  static Status readCompanionBaseMarking(const NalUnitHeader& unit, HeaderSymbolReadInterface& reader,
                                         SliceHeader& header);
  // The two field-coincidence flags of a scalable slice, read after its header.
  static Status readBaseFieldCoincidence(HeaderSymbolReadInterface& reader, SliceHeader& header);

  // Forgets the last base-layer slice.
  void reset();
  // In the standard-streams mode an IDR picture of the AVC layer may be marked long-term.
  void setStreamMode(StreamMode mode) { mode_ = mode; }

 private:
  Status readCompanion(const NalUnitHeader& unit, HeaderSymbolReadInterface& reader, uint32_t tl0PicIdx,
                       std::unique_ptr<SliceHeader>& header);
  Status readSlice(const NalUnitHeader& unit, HeaderSymbolReadInterface& reader, uint32_t tl0PicIdx,
                   uint32_t numMbsInSlice, bool lumaChromaSep, std::unique_ptr<SliceHeader>& header);

  const ParameterSetStore* store_ = nullptr;
  StreamMode mode_ = StreamMode::Native;
  bool baseSliceSeen_ = false;
  uint32_t lastBasePpsId_ = 0;
  uint32_t lastBaseSpsId_ = 0;
  uint32_t lastBasePicOrderCntLsb_ = 0;
};

}  // namespace h264
