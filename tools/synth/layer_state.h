#pragma once
// The synthesizer's state of one layer (shared by its source files).
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "inter_layer.h"
#include "interlaced.h"
#include "interlaced_layers.h"
#include "synthesizer.h"

namespace synth {

struct Synthesizer::LayerState {
  LayerSettings settings;
  uint32_t d = 0;
  uint32_t widthInMbs = 0;
  uint32_t heightInMbs = 0;
  uint32_t profile = 66;
  bool fromAvcBase = false;
  CompanionKind companion = CompanionKind::None;
  LayerSetup setup;
  LayerSetup refinementSetup;
  std::shared_ptr<LayerSyntax> syntax;      // slices of quality level 0
  std::shared_ptr<LayerSyntax> refinement;  // refinement slices of an AVC layer
  std::shared_ptr<LayerSyntax> companionSyntax;  // the sets a companion unit is written with
  int baseD = -1;
  uint32_t baseQ = 0;
  uint32_t topTemporalLevel = 0;
  std::map<uint32_t, PictureSettings> pictures;
  std::unique_ptr<InterlacedCoder> interlaced;  // layers with field-coded pictures
  std::unique_ptr<FieldLayerCoder> fieldCoder;  // data=interlaced layers
  std::unique_ptr<FieldLayerCoder> fieldTwinCoder;  // their twin (layers without a base)
  std::unique_ptr<FieldLayerCoder> qualityCoder;    // their quality enhancement (quality_mbs)
  // Decoded pictures, for the expected output and for the layers that predict from this one.
  bool decodable = false;       // I_PCM / P_Skip, data=intra, or avc_base with its pictures given
  Picture model;                // the decoded picture of the layer's latest picture
  std::vector<bool> modelIntra;  // per macroblock of it: intra
  int64_t modelFrame = -1;       // the access unit of that picture
  bool modelReference = false;   // that picture is a reference picture (data=pcm layers)
  // files of expected pictures of this layer, each with the pass (scenario) that writes it
  std::vector<std::pair<int, std::unique_ptr<std::ofstream>>> outputs;
  std::unique_ptr<StreamOutput> twin;  // the plain AVC twin of a data=intra or data=inter layer
  std::shared_ptr<LayerSyntax> twinSyntax;
  uint32_t twinPictures = 0;
  // data=inter layers: the decoded picture of the latest access unit, the reference pictures
  // (oldest first) and the decoded pictures not yet output, which leave in POC order.
  std::shared_ptr<LayerPicture> interPicture;
  int64_t interFrame = -1;
  std::vector<std::shared_ptr<LayerPicture>> dpb;
  std::vector<std::pair<int, Picture>> pendingOutput;

  // running state of a pass
  uint32_t nextFrameNum = 0;
  uint32_t idrCount = 0;
  uint32_t lastIdrFrame = 0;
  uint32_t tl0Count = 0;
  uint32_t tl0PicIdx = 0;
  Picture reference;
  Picture referenceBase;  // data=pcm with refinement: the reference picture before its refinement
  Picture current;
  Picture source;

  const PictureSettings& pictureFor(uint32_t frame) const {
    auto it = pictures.find(frame);
    return it != pictures.end() ? it->second : settings.picture;
  }
  const LayerSyntax& refinementSyntax() const { return refinement ? *refinement : *syntax; }
  void reset() {
    nextFrameNum = 0;
    idrCount = 0;
    lastIdrFrame = 0;
    tl0Count = 0;
    tl0PicIdx = 0;
    reference = Picture();
    referenceBase = Picture();
    current = Picture();
    model = Picture();
    modelIntra.clear();
    modelFrame = -1;
    modelReference = false;
    twinPictures = 0;
    interPicture.reset();
    interFrame = -1;
    dpb.clear();
    pendingOutput.clear();
    if (interlaced)
      interlaced = std::make_unique<InterlacedCoder>(widthInMbs, heightInMbs, settings.numRefFrames,
                                                     settings.log2MaxFrameNum, settings.log2MaxPocLsb);
    if (fieldCoder) fieldCoder->reset();
    if (fieldTwinCoder) fieldTwinCoder->reset();
    if (qualityCoder) qualityCoder->reset();
  }
};

// The inter-layer fields of a scalable slice header that the layer's description sets.
void applyScalableControls(const LayerSettings& s, const PictureSettings& picture, SliceFields& slice);

}  // namespace synth
