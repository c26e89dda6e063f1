// Layers written as quality enhancements of the AVC layer (avc_quality=1): a scalable layer of
// the description whose slices carry dependency_id 0 and quality_level 1, over the AVC layer
// of the same size. A decoder keeps one picture buffer for the dependency layer: the quality
// enhancement predicts from its own earlier pictures, and the AVC layer's later pictures
// predict from them too (the reference of a POC holds the highest quality decoded), which the
// models here follow: after the enhancement's picture of an access unit the AVC layer's
// reference picture of that access unit takes its samples.
#include "layer_state.h"

namespace synth {

uint32_t Synthesizer::nalDependencyId(const LayerState& layer) const {
  return layer.settings.avcQuality > 0 ? 0 : layer.d;
}

bool Synthesizer::checkAvcQualityLayer(const LayerState& layer, std::string& error) const {
  const LayerSettings& s = layer.settings;
  if (s.avcQuality == 0) return true;
  const std::string name = "layer " + std::to_string(layer.d) + " (avc_quality=" + std::to_string(s.avcQuality) + ")";
  if (layer.baseD != 0 || layers_.empty() || !layers_[0]->settings.avc || layer.fromAvcBase) {
    error = name + " needs the AVC layer d=0 as its base (base=0)";
    return false;
  }
  const LayerState& avc = *layers_[0];
  if (avc.fromAvcBase || (avc.settings.data != MbDataKind::PcmSkip && avc.settings.data != MbDataKind::Inter)) {
    error = name + " needs an AVC layer of data=pcm or data=inter";
    return false;
  }
  if (s.data != MbDataKind::Intra && s.data != MbDataKind::Inter) {
    error = name + " needs data=intra or data=inter";
    return false;
  }
  if (layer.widthInMbs != avc.widthInMbs || layer.heightInMbs != avc.heightInMbs) {
    error = name + " must have the size of the AVC layer";
    return false;
  }
  if (avc.settings.qualityLevels != 1 || s.qualityLevels != 1) {
    error = name + ": neither it nor the AVC layer can have refinement slices (quality=1)";
    return false;
  }
  if (s.useBasePrediction || avc.settings.useBasePrediction) {
    error = name + ": key pictures (use_base_prediction) are not modelled";
    return false;
  }
  if (layer.topTemporalLevel != avc.topTemporalLevel || s.reference != avc.settings.reference ||
      s.log2MaxFrameNum != avc.settings.log2MaxFrameNum || s.log2MaxPocLsb != avc.settings.log2MaxPocLsb ||
      s.numRefFrames != avc.settings.numRefFrames || s.extendedSpatial != 0) {
    error = name + " needs the AVC layer's temporal levels, ref, log2_max_frame_num, log2_max_poc_lsb and "
                   "num_ref_frames, and ess=0";
    return false;
  }
  for (size_t i = 1; i < layers_.size(); ++i)
    if (layers_[i].get() != &layer && layers_[i]->baseD == static_cast<int>(layer.d)) {
      error = name + " cannot be the base of another layer";
      return false;
    }
  return true;
}

bool Synthesizer::enhanceAvcReferences(const LayerState& quality, uint32_t frame, std::string& error) {
  if (quality.settings.avcQuality == 0) return true;
  LayerState& avc = *layers_[0];
  const bool avcPicture = avc.modelFrame == static_cast<int64_t>(frame);
  if (quality.modelFrame != static_cast<int64_t>(frame)) {
    if (avcPicture) {
      error = "layer " + std::to_string(quality.d) + " (avc_quality) has no picture in access unit " +
              std::to_string(frame) + ", where the AVC layer has one";
      return false;
    }
    return true;
  }
  if (!avcPicture) return true;
  if (avc.settings.data == MbDataKind::PcmSkip) {
    if (avc.modelReference) avc.reference = quality.model;
  } else if (avc.interPicture != nullptr && avc.interFrame == static_cast<int64_t>(frame) &&
             avc.interPicture->reference) {
    avc.interPicture->samples = quality.model;
  }
  return true;
}

}  // namespace synth
