/*
 * Points one shared set of decoding stages at the slice about to be handled, and records each
 * layer's size and resampling parameters. A layer's first slice passes through startLayerSlice,
 * and a base layer must have done so before a layer can be set up on top of it. The prepare
 * methods then initialise the macroblock store and, once that succeeds, bind the entropy reader,
 * the reconstruction stages or both.
 */
#include "decoder/layer_control_manager.h"

#include "decoder/decoding_stages.h"
#include "decoder/resize_setup.h"
#include "syntax/slice_header.h"

namespace h264 {

MbParser& LayerControlManager::parser() { return stages_.parser; }
MbDecoder& LayerControlManager::decoder() { return stages_.decoder; }
LoopFilter& LayerControlManager::loopFilter() { return stages_.loopFilter; }
RefinementDecoder& LayerControlManager::refinement() { return *stages_.refinement; }

Status LayerControlManager::startLayerSlice(const SliceHeader& slice) {
  const uint32_t d = slice.dependency_id;
  if (d >= MaxLayers) return Failed;
  const bool withBase = slice.isScalable() && slice.baseDependencyId >= 0;
  // Handled before the layerStarted_ test: that flag is kept per dependency_id while resize_ has a
  // record per quality level, so the early return below would leave the records of levels 1 to 3
  // unfilled.
  if (withBase && slice.quality_level > 0) return initEES(slice);
  if (layerStarted_[d]) return Ok;
  H264_RETURN_ON_ERROR(storeLayerSize(d, *slice.sps()));
  if (d == 0) layer0IsAvc_ = !slice.isScalable();
  if (withBase) H264_RETURN_ON_ERROR(initEES(slice));
  // Set last, so that after a failed set-up the layer's next slice tries again.
  layerStarted_[d] = true;
  return Ok;
}

Status LayerControlManager::storeLayerSize(uint32_t dependencyId, const SequenceParameterSet& sps) {
  if (dependencyId >= MaxLayers) return Failed;
  widthInMbs_[dependencyId] = sps.frameWidthInMbs;
  heightInMbs_[dependencyId] = sps.frameHeightInMbs;
  return Ok;
}

// A refusal's message is printed as it stands; the failure line gets its text without the
// blank lines around it.
std::string refusalLine(const std::string& message) {
  // Only the outer newlines go: "\nERROR: x\n\n" gives first 1 and last 8, hence the 8 characters
  // "ERROR: x". A message of nothing but newlines gives an empty string.
  const size_t first = message.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const size_t last = message.find_last_not_of('\n');
  return message.substr(first, last - first + 1);
}

Status LayerControlManager::initEES(const SliceHeader& slice) {
  failureCause_.clear();
  const uint32_t d = slice.dependency_id;
  const int32_t base = slice.baseDependencyId;
  // These limits keep the indexes into resize_ (8 by 4) and the per-layer arrays in range; base is
  // signed and may be negative for a slice without a base layer.
  if (d >= MaxLayers || slice.quality_level > 3 || base < 0 || base >= static_cast<int32_t>(MaxLayers)) return Failed;
  if (!layerStarted_[base]) {
    failureCause_ = "the base layer of dependency_id " + std::to_string(d) + " has not been decoded";
    return Failed;
  }
  ResizeParameters& r = resize_[d][slice.quality_level];
  // Clears what an earlier slice of the same layer and quality level left in the record.
  r = ResizeParameters{};
  fillFromSps(*slice.sps(), r);
  std::string message;
  Status status = completeFromBaseLayer(r, widthInMbs_[base], heightInMbs_[base], message);
  if (status != Ok) {
    messages_->writeOutput(message);
    failureCause_ = refusalLine(message);
    return status;
  }
  const std::string announcement = windowAnnouncement(r);
  if (!announcement.empty()) messages_->writeOutput(announcement);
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
  // The motion stage is set to this slice before the decoder receives a pointer to it.
  stages_.motion.setSlice(slice, lists, target);
  stages_.decoder.setSlice(slice, target, &stages_.motion);
  stages_.decoder.setOutputs(outputs);
  return Ok;
}

Status LayerControlManager::prepareSlice(const SliceHeader& slice, int mode, MbDataControl& control,
                                         const ReferenceLists& lists, const Picture& target, BitReadBuffer* bits) {
  // Accepts AVC slices of layer 0 only; scalable slices use the two prepareLayerSlice methods.
  if (slice.dependency_id != 0 || slice.isScalable()) return Failed;
  // Direct prediction in B slices reads the motion of the picture at list 1 index 0.
  const MbDataControl* colocated =
      slice.isB() && lists.size[1] > 0 && lists.entries[1][0] != nullptr ? lists.entries[1][0]->mbData : nullptr;
  const bool parse = mode == MbPass::Parse || mode == MbPass::ParseAndDecode;
  const bool decode = mode == MbPass::Decode || mode == MbPass::ParseAndDecode;
  // A combined pass initialises the store once, as a parse pass. For MbPass::WholePicture both
  // flags are false, so this call is all that happens.
  H264_RETURN_ON_ERROR(control.initSlice(slice, mode == MbPass::ParseAndDecode ? MbPass::Parse : mode, colocated));
  if (parse) {
    // bits may be null only for modes that do not parse.
    if (bits == nullptr) return Failed;
    MbSymbolReader& reader = stages_.readerFor(slice);
    H264_RETURN_ON_ERROR(reader.startSlice(slice, *bits));
    stages_.parser.setReader(&reader);
  }
  if (decode) {
    stages_.motion.setSlice(slice, lists, target);
    stages_.decoder.setSlice(slice, target, &stages_.motion);
  }
  return Ok;
}

}  // namespace h264
