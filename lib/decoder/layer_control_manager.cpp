#include "decoder/layer_control_manager.h"

#include "decoder/decoding_stages.h"
#include "syntax/slice_header.h"

namespace h264 {

MbParser& LayerControlManager::parser() { return stages_.parser; }
MbDecoder& LayerControlManager::decoder() { return stages_.decoder; }
LoopFilter& LayerControlManager::loopFilter() { return stages_.loopFilter; }

Status LayerControlManager::startLayerSlice(const SliceHeader& slice) {
  if (slice.dependency_id >= MaxLayers) return Failed;
  if (slice.isScalable()) return prepareLayerSliceParse(slice);
  if (!layerStarted_[0]) {
    H264_RETURN_ON_ERROR(storeLayerSize(0, *slice.sps()));
    layer0IsAvc_ = true;
    layerStarted_[0] = true;
  }
  return Ok;
}

Status LayerControlManager::storeLayerSize(uint32_t dependencyId, const SequenceParameterSet& sps) {
  if (dependencyId >= MaxLayers) return Failed;
  widthInMbs_[dependencyId] = sps.frameWidthInMbs;
  heightInMbs_[dependencyId] = sps.frameHeightInMbs;
  return Ok;
}

Status LayerControlManager::initEES(const SliceHeader&) { return Failed; }

Status LayerControlManager::prepareLayerSliceParse(const SliceHeader&) { return Failed; }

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
