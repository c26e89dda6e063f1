#pragma once
#include <cstdint>

namespace h264 {

// The frame/field structure of one layer picture, as the interlace mode of resampling needs it.
struct LayerFrameStructure {
  bool frame_mbs_only_flag = true;  // of the layer's SPS
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  bool mbaffFrame = false;
  bool operator==(const LayerFrameStructure&) const = default;
};

// Geometry of one layer relative to its base layer for inter-layer resampling, one record per
// (dependency_id, quality_level). The sequence parameter set fills the enhancement-side part
// (SequenceParameterSet::fillResizeParameters); the layer set-up fills the base sizes and the
// scalability type.
struct ResizeParameters {
  int32_t m_iExtendedSpatialScalability = 0;  // 0 none, 1 window in the SPS, 2 window per slice
  int32_t m_iSpatialScalabilityType = 0;      // 0 same size, 1 dyadic, 3 any other ratio
  bool m_bCrop = false;
  int32_t m_iInWidth = 0;  // base picture size in luma samples
  int32_t m_iInHeight = 0;
  int32_t m_iGlobWidth = 0;  // enhancement picture size in luma samples
  int32_t m_iGlobHeight = 0;
  int32_t m_iChromaPhaseX = 0;
  int32_t m_iChromaPhaseY = 0;
  int32_t m_iPosX = 0;  // window of the enhancement picture covered by the up-sampled base
  int32_t m_iPosY = 0;
  int32_t m_iOutWidth = 0;
  int32_t m_iOutHeight = 0;
  int32_t m_iBaseChromaPhaseX = 0;
  int32_t m_iBaseChromaPhaseY = 0;
  int32_t m_iIntraUpsamplingType = 0;

  // Per slice: the structure of the base and of the enhancement picture, the slice's two
  // field-coincidence flags, and the interlace mode they give (0 when both are progressive).
  LayerFrameStructure baseStructure;
  LayerFrameStructure enhancementStructure;
  bool base_frame_from_bot_field_coincided_flag = false;
  bool base_bot_field_coincided_flag = false;
  int32_t m_iInterlaceMode = 0;
};

}  // namespace h264
