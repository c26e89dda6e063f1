#include "decoder/layer_control_manager.h"

#include <cstdio>

#include "decoder/decoding_stages.h"
#include "syntax/slice_header.h"

namespace h264 {

MbParser& LayerControlManager::parser() { return stages_.parser; }
MbDecoder& LayerControlManager::decoder() { return stages_.decoder; }
LoopFilter& LayerControlManager::loopFilter() { return stages_.loopFilter; }

Status LayerControlManager::startLayerSlice(const SliceHeader& slice) {
  const uint32_t d = slice.dependency_id;
  if (d >= MaxLayers) return Failed;
  const bool withBase = slice.isScalable() && slice.baseDependencyId >= 0;
  if (withBase && slice.quality_level > 0) return initEES(slice);
  if (layerStarted_[d]) return Ok;
  H264_RETURN_ON_ERROR(storeLayerSize(d, *slice.sps()));
  if (d == 0) layer0IsAvc_ = !slice.isScalable();
  if (withBase) H264_RETURN_ON_ERROR(initEES(slice));
  layerStarted_[d] = true;
  return Ok;
}

Status LayerControlManager::storeLayerSize(uint32_t dependencyId, const SequenceParameterSet& sps) {
  if (dependencyId >= MaxLayers) return Failed;
  widthInMbs_[dependencyId] = sps.frameWidthInMbs;
  heightInMbs_[dependencyId] = sps.frameHeightInMbs;
  return Ok;
}

Status LayerControlManager::initEES(const SliceHeader& slice) {
  failureCause_.clear();
  const uint32_t d = slice.dependency_id;
  const int32_t base = slice.baseDependencyId;
  if (d >= MaxLayers || slice.quality_level > 3 || base < 0 || base >= static_cast<int32_t>(MaxLayers)) return Failed;
  if (!layerStarted_[base]) {
    failureCause_ = "the base layer of dependency_id " + std::to_string(d) + " has not been decoded";
    return Failed;
  }
  ResizeParameters& r = resize_[d][slice.quality_level];
  r = ResizeParameters{};
  slice.sps()->fillResizeParameters(r);
  r.m_iInWidth = 16 * static_cast<int32_t>(widthInMbs_[base]);
  r.m_iInHeight = 16 * static_cast<int32_t>(heightInMbs_[base]);
  // The base chroma phases a slice carries (their inferred values when it carries none).
  r.m_iBaseChromaPhaseX = static_cast<int32_t>(slice.BaseChromaPhaseXPlus1) - 1;
  r.m_iBaseChromaPhaseY = static_cast<int32_t>(slice.BaseChromaPhaseYPlus1) - 1;
  const bool aligned = r.m_iPosX % 16 == 0 && r.m_iPosY % 16 == 0 && r.m_iExtendedSpatialScalability < 2;
  if (aligned && r.m_iInWidth == r.m_iOutWidth && r.m_iInHeight == r.m_iOutHeight)
    r.m_iSpatialScalabilityType = 0;
  else if (aligned && r.m_iOutWidth == 2 * r.m_iInWidth && r.m_iOutHeight == 2 * r.m_iInHeight)
    r.m_iSpatialScalabilityType = 1;
  else
    r.m_iSpatialScalabilityType = 3;
  switch (r.m_iExtendedSpatialScalability) {
    case 0:
      if (r.m_iSpatialScalabilityType > 1) {
        std::printf("\nLayerControlManager::initEES() - use of Extended Spatial Scalability not signaled\n");
        failureCause_ = "the layers' sizes need extended spatial scalability, which the SPS does not signal";
        return Failed;
      }
      break;
    case 1:
      std::printf("Extended Spatial Scalability - crop win: origin=(%3d,%3d) - size=(%3d,%3d)\n\n", r.m_iPosX, r.m_iPosY,
                  r.m_iOutWidth, r.m_iOutHeight);
      break;
    default:
      std::printf("Extended Spatial Scalability - crop win by picture\n\n");
      break;
  }
  return Ok;
}

Status LayerControlManager::prepareLayerSliceParse(const SliceHeader& slice, MbDataControl& control,
                                                   BitReadBuffer& bits) {
  H264_RETURN_ON_ERROR(control.initSlice(slice, MbPass::Parse));
  MbSymbolReader& reader = stages_.readerFor(slice);
  H264_RETURN_ON_ERROR(reader.startSlice(slice, bits));
  stages_.parser.setReader(&reader);
  return Ok;
}

Status LayerControlManager::prepareLayerSliceDecode(const SliceHeader& slice, MbDataControl& control,
                                                    const ReferenceLists& lists, const Picture& target,
                                                    const MbOutputs& outputs) {
  H264_RETURN_ON_ERROR(control.initSlice(slice, MbPass::Decode));
  stages_.motion.setSlice(slice, lists, target);
  stages_.decoder.setSlice(slice, target, &stages_.motion);
  stages_.decoder.setOutputs(outputs);
  return Ok;
}

Status LayerControlManager::prepareSlice(const SliceHeader& slice, int mode, MbDataControl& control,
                                         const ReferenceLists& lists, const Picture& target, BitReadBuffer* bits) {
  if (slice.dependency_id != 0 || slice.isScalable()) return Failed;
  // Direct prediction in B slices reads the motion of the picture at list 1 index 0.
  const MbDataControl* colocated =
      slice.isB() && lists.size[1] > 0 && lists.entries[1][0] != nullptr ? lists.entries[1][0]->mbData : nullptr;
  H264_RETURN_ON_ERROR(control.initSlice(slice, mode, colocated));
  if (mode == MbPass::Parse) {
    if (bits == nullptr) return Failed;
    MbSymbolReader& reader = stages_.readerFor(slice);
    H264_RETURN_ON_ERROR(reader.startSlice(slice, *bits));
    stages_.parser.setReader(&reader);
  } else if (mode == MbPass::Decode) {
    stages_.motion.setSlice(slice, lists, target);
    stages_.decoder.setSlice(slice, target, &stages_.motion);
  }
  return Ok;
}

}  // namespace h264
