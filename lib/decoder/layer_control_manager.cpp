#include "decoder/layer_control_manager.h"

#include "macroblock/cabac_reader.h"
#include "macroblock/cavlc_reader.h"
#include "macroblock/mb_parser.h"
#include "reconstruction/loop_filter.h"
#include "reconstruction/mb_decoder.h"
#include "reconstruction/motion_compensation.h"
#include "syntax/slice_header.h"

namespace h264 {

LayerControlManager::LayerControlManager()
    : cavlcReader_(std::make_unique<CavlcReader>()),
      cabacReader_(std::make_unique<CabacReader>()),
      parser_(std::make_unique<MbParser>()),
      motion_(std::make_unique<MotionCompensator>()),
      decoder_(std::make_unique<MbDecoder>()),
      loopFilter_(std::make_unique<LoopFilter>()) {}

LayerControlManager::~LayerControlManager() = default;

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
    MbSymbolReader* reader = cavlcReader_.get();
    if (slice.pps()->entropy_coding_mode_flag) reader = cabacReader_.get();
    H264_RETURN_ON_ERROR(reader->startSlice(slice, *bits));
    parser_->setReader(reader);
  } else if (mode == MbPass::Decode) {
    motion_->setSlice(slice, lists, target);
    decoder_->setSlice(slice, target, motion_.get());
  }
  return Ok;
}

}  // namespace h264
