// Layers written as quality enhancements of the AVC layer (avc_quality=1): a scalable layer of
// the description whose slices carry dependency_id 0 and quality_level 1, over the AVC layer
// of the same size. A decoder keeps one picture buffer for the dependency layer: the quality
// enhancement predicts from its own earlier pictures, and the AVC layer's later pictures
// predict from them too (the reference of a POC holds the highest quality decoded), which the
// models here follow: after the enhancement's picture of an access unit the AVC layer's
// reference picture of that access unit takes its samples.
#include <algorithm>

#include "layer_state.h"

namespace synth {

// The quality levels of the AVC layer are the description's layers 1 to N; the dependency
// layers above them count on from 1.
uint32_t Synthesizer::nalDependencyId(const LayerState& layer) const {
  if (layer.settings.avcQuality > 0) return 0;
  uint32_t levels = 0;
  for (const auto& other : layers_) levels += other->settings.avcQuality > 0 && other->d < layer.d ? 1 : 0;
  return layer.d - levels;
}

void Synthesizer::baseIdOf(const LayerState& layer, int& dependencyId, uint32_t& qualityLevel) const {
  dependencyId = layer.baseD;
  qualityLevel = layer.baseQ;
  if (layer.baseD < 0) return;
  const LayerState& base = *layers_[static_cast<size_t>(layer.baseD)];
  dependencyId = static_cast<int>(nalDependencyId(base));
  qualityLevel += base.settings.avcQuality;
}

bool Synthesizer::checkAvcQualityLayer(const LayerState& layer, std::string& error) const {
  const LayerSettings& s = layer.settings;
  if (s.avcQuality == 0) return true;
  const std::string name = "layer " + std::to_string(layer.d) + " (avc_quality=" + std::to_string(s.avcQuality) + ")";
  // quality_level N predicts from N - 1: the AVC layer for 1.
  const LayerState* base = layer.baseD >= 0 ? layers_[static_cast<size_t>(layer.baseD)].get() : nullptr;
  const uint32_t baseQuality = s.avcQuality - 1;
  if (base == nullptr || base->settings.avcQuality != baseQuality || (baseQuality == 0 && base->d != 0) ||
      layers_.empty() || !layers_[0]->settings.avc || layers_[0]->fromAvcBase || layer.d != s.avcQuality) {
    error = name + " needs to be layer d=" + std::to_string(s.avcQuality) +
            " with the AVC layer d=0 (avc_quality=1) or the layer of avc_quality=" + std::to_string(baseQuality) +
            " as its base";
    return false;
  }
  const LayerState& avc = *layers_[0];
  if (avc.settings.data != MbDataKind::PcmSkip && avc.settings.data != MbDataKind::Inter) {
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
  return true;
}

// The layers of the dependency layer below an enhancement: the AVC layer and the enhancements
// of lower quality levels.
namespace {

template <typename Layers>
std::vector<Synthesizer::LayerState*> lowerQualityLayers(const Layers& layers, const Synthesizer::LayerState& quality) {
  std::vector<Synthesizer::LayerState*> lower;
  for (int d = quality.baseD; d >= 0;) {
    Synthesizer::LayerState& layer = *layers[static_cast<size_t>(d)];
    lower.push_back(&layer);
    d = layer.settings.avcQuality > 0 ? layer.baseD : -1;
  }
  return lower;
}

}  // namespace

bool Synthesizer::enhanceAvcReferences(LayerState& quality, uint32_t frame, std::string& error) {
  if (quality.settings.avcQuality == 0) return true;
  const LayerState& base = *layers_[static_cast<size_t>(quality.baseD)];
  const bool basePicture = base.modelFrame == static_cast<int64_t>(frame);
  if (quality.modelFrame != static_cast<int64_t>(frame)) return !basePicture || takeAvcPicture(quality, frame, error);
  if (!basePicture) {
    error = "layer " + std::to_string(quality.d) + " (avc_quality) has a picture in access unit " +
            std::to_string(frame) + ", where its base layer has none";
    return false;
  }
  // The reference of this access unit, in the AVC layer and in each enhancement below, is the
  // picture of the highest quality level.
  for (LayerState* lower : lowerQualityLayers(layers_, quality)) {
    if (lower->settings.data == MbDataKind::PcmSkip) {
      if (lower->modelReference) lower->reference = quality.model;
    } else if (lower->interPicture != nullptr && lower->interFrame == static_cast<int64_t>(frame) &&
               lower->interPicture->reference) {
      lower->interPicture->samples = quality.model;
    }
  }
  return true;
}

// An access unit where the enhancement has no picture: the decoder's picture buffer of the
// dependency layer holds the picture of the quality level below (the AVC picture taken over,
// or the picture of a lower enhancement), which is then this level's output and reference, with
// the AVC picture's frame number, which the enhancement's next pictures follow.
bool Synthesizer::takeAvcPicture(LayerState& quality, uint32_t frame, std::string& error) {
  const LayerState& avc = *layers_[0];
  const LayerState& base = *layers_[static_cast<size_t>(quality.baseD)];
  const LayerSettings& s = quality.settings;
  const bool idr = frame == 0 || avc.lastIdrFrame == frame;
  if (idr) {
    error = "layer " + std::to_string(quality.d) + " (avc_quality) needs a picture in the IDR access unit " +
            std::to_string(frame);
    return false;
  }
  // A level above with a picture here would enhance a picture that the decoder does not hold.
  for (const auto& above : layers_)
    if (above->settings.avcQuality > s.avcQuality && !above->pictureFor(frame).skip) {
      error = "layer " + std::to_string(quality.d) + " (avc_quality) has no picture in access unit " +
              std::to_string(frame) + ", where the layer of avc_quality=" + std::to_string(above->settings.avcQuality) +
              " has one";
      return false;
    }
  const bool inter = avc.settings.data == MbDataKind::Inter;
  const bool reference = inter ? avc.interPicture != nullptr && avc.interPicture->reference : avc.modelReference;
  if (s.data == MbDataKind::Inter) {
    // The macroblocks and residual of the level below come with it: a layer above whose base
    // level has no picture of its own takes them.
    const bool fromBase = base.interPicture != nullptr && base.interFrame == static_cast<int64_t>(frame);
    auto taken = fromBase ? std::make_shared<LayerPicture>(*base.interPicture) : std::make_shared<LayerPicture>();
    taken->samples = base.model;
    const int auPoc = accessUnitPoc(frame);
    taken->poc = fromBase ? base.interPicture->poc : 2 * (auPoc >= 0 ? auPoc : static_cast<int>(frame - avc.lastIdrFrame));
    taken->frameNum = quality.nextFrameNum;
    taken->reference = reference;
    if (!fromBase) taken->sliceType = inter && avc.interPicture != nullptr ? avc.interPicture->sliceType : 0;
    const uint32_t mbs = quality.widthInMbs * quality.heightInMbs;
    if (taken->mbs.size() != mbs) taken->mbs.assign(mbs, DecodedMb());
    if (taken->residual.width == 0) taken->residual.allocate(quality.widthInMbs * 16, quality.heightInMbs * 16);
    quality.interPicture = taken;
    quality.interFrame = frame;
    if (reference) {
      const int64_t maxFrameNum = int64_t{1} << s.log2MaxFrameNum;
      auto wrapped = [&](const LayerPicture& p) {
        return p.frameNum > taken->frameNum ? int64_t{p.frameNum} - maxFrameNum : int64_t{p.frameNum};
      };
      if (quality.dpb.size() >= std::max<uint32_t>(1, s.numRefFrames)) {
        auto oldest = std::min_element(quality.dpb.begin(), quality.dpb.end(),
                                       [&](const auto& a, const auto& b) { return wrapped(*a) < wrapped(*b); });
        quality.dpb.erase(oldest);
      }
      quality.dpb.push_back(taken);
    }
    quality.pendingOutput.emplace_back(taken->poc, taken->samples);
  } else {
    writeDecodedPicture(quality, base.model);
  }
  quality.model = base.model;
  quality.modelIntra = base.modelIntra;
  quality.modelFrame = frame;
  if (reference) quality.nextFrameNum = (quality.nextFrameNum + 1) & ((1u << s.log2MaxFrameNum) - 1);
  return true;
}

}  // namespace synth
