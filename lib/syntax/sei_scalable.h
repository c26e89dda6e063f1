#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "syntax/sei_message.h"

namespace h264 {

// Scalability information (payloadType 22): every layer of the stream with its identifiers,
// profile and level, bit rates, frame rate, frame size, region, dependencies and initial
// parameter sets. Per-layer fields are indexed by the layer's position in the message.
//
// A field given by reference (..._src_layer_id_delta) is resolved while reading: the values are
// copied from the layer at index layer_id - delta. A reference outside the layer arrays is refused.
// The record is large; create it on the heap.
class ScalableSEI : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::Scalable;
  static constexpr uint32_t MaxLayers = 256;
  static constexpr uint32_t MaxDependentLayers = 256;
  static constexpr uint32_t MaxInitSeqParameterSets = 32;
  static constexpr uint32_t MaxInitPicParameterSets = 256;
  // Slices of one iroi slice division; also bounds the frame size in macroblocks from which the
  // slice_id count of division type 2 is taken (the largest frame of level 5.1).
  static constexpr uint32_t MaxIroiSlices = 36864;

  ScalableSEI() : SeiMessage(Type) {}
  ScalableSEI(const ScalableSEI&) = default;
  ScalableSEI& operator=(const ScalableSEI&) = default;
  static Status create(std::unique_ptr<ScalableSEI>& message);

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;

  uint32_t numLayers() const { return num_layers_minus1 + 1; }
  // (frm_width_in_mbs_minus1 + 1) x (frm_height_in_mbs_minus1 + 1) of layer i.
  uint64_t frameSizeInMbs(uint32_t i) const {
    return (uint64_t{frm_width_in_mbs_minus1[i]} + 1) * (uint64_t{frm_height_in_mbs_minus1[i]} + 1);
  }

  // Equal when both code the same message: values that the flags leave out of the payload, values
  // resolved from another layer and entries beyond the counts are not compared.
  bool operator==(const ScalableSEI& other) const;
  bool sameLayer(uint32_t i, const ScalableSEI& other) const;

  bool temporal_level_nesting_flag = false;
  uint32_t num_layers_minus1 = 0;

  uint32_t layer_id[MaxLayers] = {};
  uint32_t simple_priority_id[MaxLayers] = {};
  bool discardable_flag[MaxLayers] = {};
  uint32_t temporal_level[MaxLayers] = {};
  uint32_t dependency_id[MaxLayers] = {};
  uint32_t quality_level[MaxLayers] = {};

  bool sub_pic_layer_flag[MaxLayers] = {};
  bool sub_region_layer_flag[MaxLayers] = {};
  bool iroi_slice_division_info_present_flag[MaxLayers] = {};
  bool profile_level_info_present_flag[MaxLayers] = {};
  bool bitrate_info_present_flag[MaxLayers] = {};
  bool frm_rate_info_present_flag[MaxLayers] = {};
  bool frm_size_info_present_flag[MaxLayers] = {};
  bool layer_dependency_info_present_flag[MaxLayers] = {};
  bool init_parameter_sets_info_present_flag[MaxLayers] = {};
  bool exact_interlayer_pred_flag[MaxLayers] = {};

  uint32_t layer_profile_idc[MaxLayers] = {};
  bool layer_constraint_set0_flag[MaxLayers] = {};
  bool layer_constraint_set1_flag[MaxLayers] = {};
  bool layer_constraint_set2_flag[MaxLayers] = {};
  bool layer_constraint_set3_flag[MaxLayers] = {};
  uint32_t layer_level_idc[MaxLayers] = {};
  uint32_t profile_level_info_src_layer_id_delta[MaxLayers] = {};

  uint32_t avg_bitrate[MaxLayers] = {};
  uint32_t max_bitrate_layer[MaxLayers] = {};
  uint32_t max_bitrate_decoded_picture[MaxLayers] = {};
  uint32_t max_bitrate_calc_window[MaxLayers] = {};

  uint32_t constant_frm_bitrate_idc[MaxLayers] = {};
  uint32_t avg_frm_rate[MaxLayers] = {};
  uint32_t frm_rate_info_src_layer_id_delta[MaxLayers] = {};

  uint32_t frm_width_in_mbs_minus1[MaxLayers] = {};
  uint32_t frm_height_in_mbs_minus1[MaxLayers] = {};
  uint32_t frm_size_info_src_layer_id_delta[MaxLayers] = {};

  uint32_t base_region_layer_id[MaxLayers] = {};
  bool dynamic_rect_flag[MaxLayers] = {};
  uint32_t horizontal_offset[MaxLayers] = {};
  uint32_t vertical_offset[MaxLayers] = {};
  uint32_t region_width[MaxLayers] = {};
  uint32_t region_height[MaxLayers] = {};
  uint32_t sub_region_info_src_layer_id_delta[MaxLayers] = {};

  uint32_t roi_id[MaxLayers] = {};

  uint32_t iroi_slice_division_type[MaxLayers] = {};
  uint32_t grid_slice_width_in_mbs_minus1[MaxLayers] = {};
  uint32_t grid_slice_height_in_mbs_minus1[MaxLayers] = {};
  uint32_t num_slice_minus1[MaxLayers] = {};
  // Division type 1: num_slice_minus1 + 1 entries each.
  std::vector<uint32_t> first_mb_in_slice[MaxLayers];
  std::vector<uint32_t> slice_width_in_mbs_minus1[MaxLayers];
  std::vector<uint32_t> slice_height_in_mbs_minus1[MaxLayers];
  // Division type 2: one entry per macroblock of the layer's frame (frameSizeInMbs).
  std::vector<uint32_t> slice_id[MaxLayers];

  uint32_t num_directly_dependent_layers[MaxLayers] = {};
  uint32_t directly_dependent_layers_id_delta[MaxLayers][MaxDependentLayers] = {};
  uint32_t layer_dependency_info_src_layer_id_delta[MaxLayers] = {};

  uint32_t num_init_seq_parameter_set_minus1[MaxLayers] = {};
  uint32_t init_seq_parameter_set_id_delta[MaxLayers][MaxInitSeqParameterSets] = {};
  uint32_t num_init_pic_parameter_set_minus1[MaxLayers] = {};
  uint32_t init_pic_parameter_set_id_delta[MaxLayers][MaxInitPicParameterSets] = {};
  uint32_t init_parameter_sets_info_src_layer_id_delta[MaxLayers] = {};

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
  Status readLayer(HeaderSymbolReadInterface& reader, uint32_t i);
  Status readProfileLevel(HeaderSymbolReadInterface& reader, uint32_t i);
  Status readFrameInfo(HeaderSymbolReadInterface& reader, uint32_t i);
  Status readSubRegion(HeaderSymbolReadInterface& reader, uint32_t i);
  Status readSliceDivision(HeaderSymbolReadInterface& reader, uint32_t i);
  Status readDependencies(HeaderSymbolReadInterface& reader, uint32_t i);
  Status readInitParameterSets(HeaderSymbolReadInterface& reader, uint32_t i);
  // The layer a reference of layer i points at; InvalidSyntax for a delta before the first layer.
  Status sourceLayer(HeaderSymbolReadInterface& reader, uint32_t i, uint32_t& delta, uint32_t& source,
                     const char* tag);

  Status writeLayer(HeaderSymbolWriter& writer, uint32_t i) const;
  Status writeSliceDivision(HeaderSymbolWriter& writer, uint32_t i) const;
  Status writeDependenciesAndParameterSets(HeaderSymbolWriter& writer, uint32_t i) const;
};

// Layers removed from the stream (payloadType 26).
class ScalableSEILayersNotPresent : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::ScalableLayersNotPresent;
  static constexpr uint32_t MaxLayers = 256;

  ScalableSEILayersNotPresent() : SeiMessage(Type) {}
  ScalableSEILayersNotPresent(const ScalableSEILayersNotPresent&) = default;
  ScalableSEILayersNotPresent& operator=(const ScalableSEILayersNotPresent&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Entries beyond num_layers are not compared.
  bool operator==(const ScalableSEILayersNotPresent& other) const;

  uint32_t num_layers = 0;
  uint32_t layer_id[MaxLayers] = {};

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

// Changed layer dependencies (payloadType 27). Source deltas are recorded, nothing is copied.
class ScalableSeiDependencyChange : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::ScalableDependencyChange;
  static constexpr uint32_t MaxLayers = 256;
  static constexpr uint32_t MaxDependentLayers = 256;

  ScalableSeiDependencyChange() : SeiMessage(Type) {}
  ScalableSeiDependencyChange(const ScalableSeiDependencyChange&) = default;
  ScalableSeiDependencyChange& operator=(const ScalableSeiDependencyChange&) = default;
  static Status create(std::unique_ptr<ScalableSeiDependencyChange>& message);

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Equal when both code the same message (fields the flags leave out are not compared).
  bool operator==(const ScalableSeiDependencyChange& other) const;

  uint32_t numLayers() const { return num_layers_minus1 + 1; }

  uint32_t num_layers_minus1 = 0;
  uint32_t layer_id[MaxLayers] = {};
  bool layer_dependency_info_present_flag[MaxLayers] = {};
  uint32_t num_directly_dependent_layers[MaxLayers] = {};
  uint32_t directly_dependent_layer_id_delta_minus1[MaxLayers][MaxDependentLayers] = {};
  uint32_t layer_dependency_info_src_layer_id_delta_minus1[MaxLayers] = {};

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

}  // namespace h264
