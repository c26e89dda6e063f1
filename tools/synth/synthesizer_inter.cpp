// The layers with data=inter: their parameter sets, reference lists, weights, inter-layer data
// and slices, with the expected pictures in output order and the plain AVC twin.
#include <algorithm>

#include "layer_state.h"
#include "level_choice.h"
#include "synthesizer.h"

namespace synth {

namespace {

// The default picture settings are tested before those of single frames, so a property set for one
// frame is enough. The test is a plain function pointer and cannot be a lambda that captures.
bool anyPicture(const Synthesizer::LayerState& layer, bool (*test)(const PictureSettings&)) {
  if (test(layer.settings.picture)) return true;
  for (const auto& [frame, picture] : layer.pictures)
    if (test(picture)) return true;
  return false;
}

bool hasBPictures(const Synthesizer::LayerState& layer) {
  return anyPicture(layer, [](const PictureSettings& p) { return p.sliceType == 1; });
}

// Whether IntraBase macroblocks may take the up-sampled texture. A base with constrained intra
// prediction hands a layer of another size its intra texture after the loop filter's inter-layer
// pass (with the parameters of that pass, which AVC slices do not code), which the synthesizer
// does not model: IntraBase is used there only over a base of the layer's size.
std::vector<uint8_t> textureUsable(const LayerGeometry& g, bool constrainedBase) {
  const uint32_t width = g.width / 16, height = g.height / 16;
  return std::vector<uint8_t>(size_t{width} * height, constrainedBase && g.type() != 0 ? 0 : 1);
}

// A prediction weight table chosen by the hash: per list and reference index a luma and a chroma
// entry, each present or not.
// In B slices the two weights of a bi-predicted sample sum to at most 128 (127 with the
// denominator 7): their denominators stay below 7 and each weight within -64 to 64.
WeightTable hashedWeights(uint64_t seed, uint32_t d, uint32_t frame, const PictureSettings& picture, size_t counts[2],
                          bool bSlice) {
  WeightTable table;
  // Layer, frame and salt sit in separate bit ranges of the hash input, so the same picture gets
  // the same table again without any stored state. Salts 0 and 1 choose the denominators, 16 + i
  // the entries of list 0 and 80 + i those of list 1.
  auto h = [&](uint32_t salt) { return mixBits(seed * 0x2545f4914f6cdd1dull + (uint64_t{d} << 48) + (uint64_t{frame} << 16) + salt); };
  // A denominator set in the picture settings wins; otherwise it is hashed, 0 to 7 in P slices and
  // 0 to 6 in B slices. A picture without weights gets 5, the value buildInterSlices demands of a
  // base whose table a higher layer takes over.
  for (int c = 0; c < 2; ++c)
    table.logWd[c] = picture.logWeightDenominators[c] >= 0 ? picture.logWeightDenominators[c]
                     : picture.weights ? static_cast<int>(h(static_cast<uint32_t>(c)) % (bSlice ? 7 : 8))
                                       : 5;
  if (!picture.weights) return table;
  const int limit = bSlice ? 64 : 127, low = bSlice ? -64 : -128;
  for (int list = 0; list < 2; ++list)
    for (size_t i = 0; i < counts[list]; ++i) {
      const uint32_t v = h(16 + 64 * static_cast<uint32_t>(list) + static_cast<uint32_t>(i));
      WeightEntry& e = table.entries[list][i];
      e.lumaFlag = (v & 3) != 0;
      // The weight is the neutral one, 2 to the power of the denominator, moved by -4 to 4:
      // denominator 5 gives 28 to 36. With denominator 7 in a P slice, 124 to 132 is cut at 127.
      e.lumaWeight = std::clamp((1 << table.logWd[0]) + static_cast<int>((v >> 4) % 9) - 4, low, limit);
      e.lumaOffset = static_cast<int>((v >> 8) % 21) - 10;
      e.chromaFlag = ((v >> 2) & 3) != 0;
      for (int c = 0; c < 2; ++c) {
        e.chromaWeight[c] = std::clamp((1 << table.logWd[1]) + static_cast<int>((v >> (13 + 4 * c)) % 7) - 3, low, limit);
        e.chromaOffset[c] = static_cast<int>((v >> (21 + 5 * c)) % 15) - 7;
      }
    }
  return table;
}

void fillWeights(const WeightTable& table, size_t counts[2], SliceFields& slice) {
  slice.weightTables = true;
  slice.lumaLogWeightDenom = static_cast<uint32_t>(table.logWd[0]);
  slice.chromaLogWeightDenom = static_cast<uint32_t>(table.logWd[1]);
  for (int list = 0; list < 2; ++list) {
    slice.weights[list].assign(counts[list], SliceFields::Weight());
    for (size_t i = 0; i < counts[list]; ++i) {
      const WeightEntry& e = table.entries[list][i];
      SliceFields::Weight& w = slice.weights[list][i];
      w.lumaFlag = e.lumaFlag;
      w.luma = e.lumaWeight;
      w.lumaOffset = e.lumaOffset;
      w.chromaFlag = e.chromaFlag;
      for (int c = 0; c < 2; ++c) {
        w.chroma[c] = e.chromaWeight[c];
        w.chromaOffset[c] = e.chromaOffset[c];
      }
    }
  }
}

}  // namespace

// A picture without `type` (or `reference`) has that of its base layer's picture in the access
// unit, so that the layers of an access unit are all B pictures unless a picture says otherwise.
int Synthesizer::interPictureValue(const LayerState& layer, uint32_t frame, bool type) const {
  // Walks down the chain of base layers until one sets the value; negative means unset. The walk
  // ends at a layer without a base or with one that is not an inter layer, and -1 then leaves the
  // default to the caller.
  for (const LayerState* l = &layer; l != nullptr;) {
    const PictureSettings& p = l->pictureFor(frame);
    const int value = type ? p.sliceType : p.reference;
    if (value >= 0) return value;
    l = l->baseD >= 0 && layers_[static_cast<size_t>(l->baseD)]->settings.data == MbDataKind::Inter
            ? layers_[static_cast<size_t>(l->baseD)].get()
            : nullptr;
  }
  return -1;
}

int Synthesizer::interSliceType(const LayerState& layer, uint32_t frame, bool idr) const {
  if (idr) return 2;
  const int type = interPictureValue(layer, frame, true);
  return type >= 0 ? type : 0;
}

// The first inter layer that sets a poc for the frame decides it for the whole access unit, so its
// layers agree on the output order. When none does, -1 makes buildInterSlices count frames from
// the IDR picture.
int Synthesizer::accessUnitPoc(uint32_t frame) const {
  for (const auto& layer : layers_)
    if (!layer->fromAvcBase && layer->settings.data == MbDataKind::Inter && layer->pictureFor(frame).poc >= 0)
      return layer->pictureFor(frame).poc;
  return -1;
}

// Carries the layer's inter tools into the setup for its parameter sets and refuses key pictures.
// The fields of the scalable tools are filled only for a layer that is not plain AVC.
bool Synthesizer::prepareInterLayer(LayerState& layer, LayerSetup& setup, std::string& error) {
  const LayerSettings& s = layer.settings;
  const std::string name = "layer " + std::to_string(layer.d);
  if (s.useBasePrediction || anyPicture(layer, [](const PictureSettings& p) { return p.key > 0; })) {
    error = name + ": data=inter layers have no key pictures (use_base_prediction, key)";
    return false;
  }
  setup.cabac = s.cabac;
  setup.constrainedIntraPred = s.constrainedIntraPred;
  setup.weightedPred = s.weightedPred;
  if (s.avc && s.profile == 0 && (s.cabac || s.weightedPred || s.weightedBipredIdc != 0 || hasBPictures(layer)))
    layer.profile = setup.profile = 77;  // Main: CABAC, weighted prediction and B slices
  if (!s.avc) {
    setup.avcRewrite = s.rewrite != RewriteRule::Off;
    setup.avcAdaptiveRewrite = s.rewrite == RewriteRule::Adaptive;
    setup.fourTap = s.fourTap;
    std::copy(std::begin(s.rdco), std::end(s.rdco), setup.rdco);
    const bool rdco = s.rdco[0] || s.rdco[1] || s.rdco[2] || s.rdco[3];
    // An explicit group count wins. Otherwise any rdco flag asks for 2 groups, four_tap alone for
    // 1 and neither for 0.
    setup.toolFlagGroups = s.toolFlagGroups >= 0 ? static_cast<uint32_t>(s.toolFlagGroups) : rdco ? 2 : s.fourTap ? 1 : 0;
  }
  return true;
}

// Checks the layer's settings against each other and against its base. The order matters:
// rewriting without a base is refused before the last test, which reads the base without checking
// the pointer.
bool Synthesizer::checkInterLayer(const LayerState& layer, std::string& error) const {
  const LayerSettings& s = layer.settings;
  const std::string name = "layer " + std::to_string(layer.d);
  const LayerState* base = layer.baseD >= 0 ? layers_[static_cast<size_t>(layer.baseD)].get() : nullptr;
  if (base != nullptr && (base->fromAvcBase || base->settings.data != MbDataKind::Inter)) {
    error = name + ": a data=inter layer predicts only from a data=inter layer (layer " + std::to_string(base->d) + ")";
    return false;
  }
  if (s.residualPrediction == ResidualPredictionRule::Off && s.smoothedReference) {
    error = name + ": smoothed_ref needs residual_prediction adaptive or inferred";
    return false;
  }
  if (base == nullptr &&
      (s.rewrite != RewriteRule::Off || s.basePredWeights || s.residualPrediction != ResidualPredictionRule::Off)) {
    error = name + ": rewrite, base_pred_weights and residual_prediction need a base layer";
    return false;
  }
  if (s.basePredWeights && s.baseMode != BaseModeRule::Adaptive) {
    error = name + ": base_pred_weight_table_flag is coded only with base_mode=adaptive";
    return false;
  }
  if (s.rewrite != RewriteRule::Off) {
    if (!base->settings.avc || base->widthInMbs != layer.widthInMbs || base->heightInMbs != layer.heightInMbs ||
        base->settings.qp < s.qp || base->settings.picture.slicesPerGroup != s.picture.slicesPerGroup) {
      error = name + ": a rewriting layer needs an AVC base of its size, QP and slices (base QP not below its own)";
      return false;
    }
  }
  return true;
}

// Writes the waiting pictures in output order, equal POCs in the order they were coded. POC
// restarts at an IDR picture, so the list must not mix pictures from both sides of one;
// buildInterSlices flushes it before it adds an IDR picture.
void Synthesizer::flushOutput(LayerState& layer) {
  std::stable_sort(layer.pendingOutput.begin(), layer.pendingOutput.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [poc, picture] : layer.pendingOutput) writeDecodedPicture(layer, picture);
  layer.pendingOutput.clear();
}

// Opens the twin stream and writes its parameter sets, which must come before the slices that
// buildInterSlices appends.
bool Synthesizer::openInterTwin(LayerState& layer, const std::string& path, std::string& error) {
  const LayerSettings& s = layer.settings;
  if (s.fourTap || s.rdco[1] || s.rdco[2]) {
    error = "the twin of layer " + std::to_string(layer.d) +
            " is not written: its interpolation filters (four_tap, rdco) are not those of a plain AVC stream";
    return false;
  }
  if (s.avc) {
    layer.twinSyntax = layer.syntax;  // the layer itself is the plain AVC stream
  } else {
    // A scalable layer's twin gets parameter sets of its own. Profile 66 (Baseline) is enough
    // unless CABAC, weighted prediction or B pictures ask for 77 (Main). The frame number and POC
    // lengths equal the layer's, so the twin's slices can reuse those header values.
    LayerSetup setup;
    setup.profile = s.cabac || s.weightedPred || s.weightedBipredIdc != 0 || hasBPictures(layer) ? 77 : 66;
    setup.level = s.level;
    setup.widthInMbs = layer.widthInMbs;
    setup.heightInMbs = layer.heightInMbs;
    setup.log2MaxFrameNum = s.log2MaxFrameNum;
    setup.log2MaxPocLsb = s.log2MaxPocLsb;
    setup.gapsAllowed = topTemporalLevel_ > 0;
    setup.numRefFrames = s.numRefFrames;
    setup.qp = s.qp;
    setup.cabac = s.cabac;
    setup.weightedPred = s.weightedPred;
    setup.weightedBipredIdc = s.weightedBipredIdc;
    layer.twinSyntax = makeLayerSyntax(setup, error);
    if (!layer.twinSyntax) return false;
  }
  layer.twin = std::make_unique<StreamOutput>();
  if (!layer.twin->open(path, error)) return false;
  for (const std::vector<uint8_t>* unit : {&spsUnit(*layer.twinSyntax), &ppsUnit(*layer.twinSyntax)})
    if (!layer.twin->write(*unit, 4, 0)) {
      error = "writing " + path + " failed";
      return false;
    }
  return true;
}

// Codes the layer's picture of one access unit: it settles type, POC, reference lists and weights,
// up-samples the base picture, lets the coder plan the macroblocks, writes the slices, then stores
// the decoded picture for later frames and higher layers. The base layer must have been built for
// the same frame first, because its picture is read from interPicture. On failure it returns
// false, and units already appended stay in the vector.
bool Synthesizer::buildInterSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                   const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order,
                                   uint32_t frame, std::vector<Unit>& units, std::string& error) {
  const LayerSettings& s = layer.settings;
  const std::string where = "layer " + std::to_string(layer.d) + ", access unit " + std::to_string(frame);
  const bool idr = base.slice_type == 2;
  if (idr && picture.sliceType >= 0 && picture.sliceType != 2) {
    error = where + ": an IDR picture is an I picture (type=i)";
    return false;
  }
  const int type = interSliceType(layer, frame, idr);
  const uint32_t width = layer.widthInMbs * 16, height = layer.heightInMbs * 16;
  if (layer.source.width != width) layer.source.allocate(width, height);
  if (!samples_.fill(picture.samples, frame, layer.source, error)) return false;
  const int auPoc = accessUnitPoc(frame);
  // POC advances by 2 per frame, as AVC counts the two fields of a frame. Frame 13 after an IDR
  // picture at frame 10 gets 2 * 3 = 6; a set poc of 5 gives 10.
  const int poc = 2 * (auPoc >= 0 ? auPoc : static_cast<int>(frame - layer.lastIdrFrame));
  // The pictures before an IDR picture go out first, since POC starts again and a joint sort would
  // mix both periods. An IDR picture also ends the use of all earlier references.
  if (idr) {
    flushOutput(layer);
    layer.dpb.clear();
  }

  // The initial reference lists: P by descending frame number, B by POC around the current one.
  const int64_t maxFrameNum = int64_t{1} << s.log2MaxFrameNum;
  // A stored frame number above the current one was coded before frame_num wrapped, so the modulus
  // is taken off. With 16 frame numbers and the current one 2, a stored 15 becomes -1 and sorts as
  // older than 1.
  auto wrapped = [&](const LayerPicture& p) {
    return p.frameNum > base.frame_num ? int64_t{p.frameNum} - maxFrameNum : int64_t{p.frameNum};
  };
  std::vector<std::shared_ptr<const LayerPicture>> lists[2];
  if (type == 0) {
    for (const auto& p : layer.dpb) lists[0].push_back(p);
    std::stable_sort(lists[0].begin(), lists[0].end(), [&](const auto& a, const auto& b) { return wrapped(*a) > wrapped(*b); });
  } else if (type == 1) {
    std::vector<std::shared_ptr<const LayerPicture>> before, after;
    // With the current POC 4 and stored POCs 0, 2 and 8, before is sorted to 2, 0 and after is 8:
    // list 0 becomes 2, 0, 8 and list 1 becomes 8, 2, 0.
    for (const auto& p : layer.dpb) (p->poc < poc ? before : after).push_back(p);
    std::stable_sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return a->poc > b->poc; });
    std::stable_sort(after.begin(), after.end(), [](const auto& a, const auto& b) { return a->poc < b->poc; });
    lists[0] = before;
    lists[0].insert(lists[0].end(), after.begin(), after.end());
    lists[1] = after;
    lists[1].insert(lists[1].end(), before.begin(), before.end());
    // When all references lie on one side, both lists come out equal; the swap then gives index 0
    // a different picture in each list. It has to precede the truncation, which could leave lists
    // of one entry with nothing to swap.
    if (lists[1].size() > 1 && lists[1] == lists[0]) std::swap(lists[1][0], lists[1][1]);
  }
  for (int list = 0; list < 2; ++list)
    if (lists[list].size() > picture.activeRefs[list]) lists[list].resize(picture.activeRefs[list]);
  // An empty reference store ends here, and so does an activeRefs of 0 for list 0. A B picture
  // with only later references passes, since list 0 takes those too.
  if (type != 2 && lists[0].empty()) {
    error = where + ": a P or B picture needs a reference picture before it";
    return false;
  }
  size_t counts[2] = {lists[0].size(), type == 1 ? lists[1].size() : 0};

  InterPictureCoder::Input input;
  input.widthInMbs = layer.widthInMbs;
  input.heightInMbs = layer.heightInMbs;
  input.qp = s.qp;
  input.seed = description_.stream.seed;
  input.dependencyId = layer.d;
  input.frame = frame;
  input.sliceType = type;
  input.scalable = !s.avc;
  input.cabac = s.cabac;
  input.cabacInitIdc = static_cast<int>(s.cabacInitIdc);
  input.constrainedIntraPred = s.constrainedIntraPred;
  input.picture = &picture;
  input.slices = slices;
  input.pcmSamples = &layer.source;
  input.poc = poc;
  input.lists[0] = lists[0];
  input.lists[1] = lists[1];
  input.temporalDirect = picture.temporalDirect;
  input.lumaFilter = s.fourTap ? LumaFilter::FourTap : s.rdco[1] ? LumaFilter::ReducedComplexity : LumaFilter::SixTap;
  input.reducedChroma = s.rdco[2];
  // The rounding follows the parity of frame_num, so it alternates between successive frame
  // numbers. The refinement below passes the same value to predictChroma, which keeps its
  // prediction in step with the coder's.
  input.chromaRounding = static_cast<int>(base.frame_num & 1);
  input.baseMode = s.baseMode;
  input.motionPrediction = s.motionPrediction;
  input.residualPrediction = s.residualPrediction;
  input.smoothedReference = s.smoothedReference || s.residualPrediction == ResidualPredictionRule::Inferred;
  input.rewrite = s.rewrite == RewriteRule::On || (s.rewrite == RewriteRule::Adaptive && picture.rewriteSlice);

  const LayerState* baseLayer = layer.baseD >= 0 ? layers_[static_cast<size_t>(layer.baseD)].get() : nullptr;
  // Prediction weights: explicit (the slice's own table or the base layer's), implicit, none.
  const bool explicitWeights = (type == 0 && s.weightedPred) || (type == 1 && s.weightedBipredIdc == 1);
  const bool basePredWeights = explicitWeights && baseLayer != nullptr && s.basePredWeights;
  // 1 stands for explicit weights, 2 for implicit ones, which only B pictures have, and 0 for
  // none.
  input.weightMode = explicitWeights ? 1 : type == 1 && s.weightedBipredIdc == 2 ? 2 : 0;
  if (explicitWeights) {
    if (basePredWeights) {
      // The frame comparison keeps out a picture the base still holds from an earlier access unit.
      // The same test comes again below because a layer that codes its own weights does not pass
      // here.
      if (!baseLayer->interPicture || baseLayer->interFrame != static_cast<int64_t>(frame)) {
        error = where + ": its base layer has no picture in this access unit";
        return false;
      }
      input.weights = baseLayer->interPicture->weights;
      if (input.weights.logWd[0] != 5 || input.weights.logWd[1] != 5) {
        error = where + ": base_pred_weight_table_flag takes the base's weights with the denominators 5 of a slice "
                        "that codes none; the base layer's are not 5 (log_wd=5:5)";
        return false;
      }
    } else {
      input.weights = hashedWeights(description_.stream.seed, layer.d, frame, picture, counts, type == 1);
      // Hashed denominators of B slices stay at 6 or below, so only a log_wd set in the picture
      // settings can be refused here.
      if (type == 1 && (input.weights.logWd[0] > 6 || input.weights.logWd[1] > 6)) {
        error = where + ": bi-predicted samples need weight denominators below 7 (log_wd)";
        return false;
      }
    }
  }

  if (baseLayer != nullptr) {
    if (!baseLayer->interPicture || baseLayer->interFrame != static_cast<int64_t>(frame)) {
      error = where + ": its base layer has no picture in this access unit";
      return false;
    }
    const LayerPicture& bp = *baseLayer->interPicture;
    if (!geometryOf(layer, picture, input.geometry, error)) return false;
    if (input.rewrite && (input.geometry.type() != 0 || input.geometry.mode != 0)) {
      error = where + ": a rewriting layer needs a base of its size without a window";
      return false;
    }
    input.hasBase = true;
    input.base = &bp;
    // Texture, residual and motion are brought to the layer's size with one geometry, and all of
    // them before coder.plan gets the input.
    upsampleTexture(bp.samples, input.geometry, input.texture);
    upsampleResidual(bp.residual, input.geometry, input.baseResidual);
    std::vector<BaseMotionMb> baseMbs(bp.mbs.size());
    for (size_t i = 0; i < bp.mbs.size(); ++i) {
      baseMbs[i].intra = bp.mbs[i].intra;
      baseMbs[i].mode = bp.mbs[i].mode;
      std::copy(std::begin(bp.mbs[i].blockModes), std::end(bp.mbs[i].blockModes), baseMbs[i].blockModes);
      baseMbs[i].motion = bp.mbs[i].motion;
    }
    WindowMotionOffsets offsets;
    if (s.extendedSpatial == 2) {
      // The window may lie elsewhere in each reference picture, so the difference is handed on in
      // quarter samples. A reference with its window at x 32, under a current window at 16, gives
      // 4 * (32 - 16) = 64.
      offsets.used = true;
      for (int list = 0; list < 2; ++list)
        for (size_t i = 0; i < lists[list].size(); ++i)
          offsets.offset[list][i] = {4 * (lists[list][i]->windowX - input.geometry.windowX),
                                     4 * (lists[list][i]->windowY - input.geometry.windowY)};
    }
    upsampleMotion(baseMbs, input.geometry, offsets, input.inherited);
    input.textureUsable = textureUsable(input.geometry, baseLayer->settings.constrainedIntraPred);
  }
  InterPictureCoder coder;
  if (!coder.plan(input, error)) {
    error = where + ": " + error;
    return false;
  }
  // These header flags come out of the planned picture, so they are read after plan and before the
  // first slice header is written.
  const SliceSyntax syntax = coder.sliceSyntax(false);

  // Sets what the layer's slices and the twin's have in common, so that both streams code the same
  // type, first macroblock and reference counts.
  auto headerFields = [&](SliceFields& slice, uint32_t index) {
    slice.slice_type = static_cast<uint32_t>(type);
    slice.first_mb_in_slice = slices[index].firstMb();
    slice.cabacInitIdc = s.cabacInitIdc;
    slice.direct_spatial_mv_pred_flag = !picture.temporalDirect;
    // The counts are set only when a list in use has other than one entry. A P picture with 3
    // references gets 3 and 1, the 1 because list 1 is empty there and a count below 1 cannot be
    // coded.
    if (type != 2 && (counts[0] != 1 || (type == 1 && counts[1] != 1))) {
      slice.numRefIdxActive = static_cast<uint32_t>(counts[0]);
      slice.numRefIdxL1Active = static_cast<uint32_t>(std::max<size_t>(1, counts[1]));
    }
  };
  // The order gives the sequence in which slices enter the stream; index still names the slice's
  // plan, whatever its place.
  for (uint32_t index : order) {
    SliceFields slice = base;
    headerFields(slice, index);
    if (!s.avc) {
      slice.nal.nal_unit_type = idr ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice;
      slice.nal.layer_base_flag = layer.baseD < 0;
      slice.nal.tl0_pic_idx_present_flag = s.tl0PicIdx;
      baseIdOf(layer, slice.baseDependencyId, slice.baseQualityLevel);
      applyScalableControls(s, picture, slice);
      slice.adaptivePrediction = syntax.adaptivePrediction;
      slice.defaultBaseMode = syntax.defaultBaseMode;
      slice.adaptiveMotionPrediction = syntax.adaptiveMotionPrediction;
      slice.defaultMotionPrediction = syntax.defaultMotionPrediction;
      slice.adaptiveResidualPrediction = syntax.adaptiveResidualPrediction;
      slice.smoothedReference = syntax.useSmoothedRef;
      slice.avcRewrite = input.rewrite;
      slice.basePredWeightTable = basePredWeights;
    } else {
      slice.nal.nal_unit_type = idr ? h264::NalType::IdrSlice : h264::NalType::Slice;
    }
    // With basePredWeights the slice only refers to the base's table, so no entries go into its
    // own header.
    if (explicitWeights && !basePredWeights) fillWeights(input.weights, counts, slice);
    h264::BitWriteBuffer bits;
    // Header, field coincidence part and macroblock data share one bit buffer, so the order of
    // these calls is the order in the stream.
    if (!writeSliceHeader(*layer.syntax, slice, bits, error)) return false;
    if (!s.avc && !writeFieldCoincidence(*layer.syntax, slice, bits, error)) return false;
    std::string listing;
    const bool listed = writing_ && listing_.is_open();
    if (listed)
      listing = "slice d=" + std::to_string(layer.d) + " frame=" + std::to_string(frame) + " index=" +
                std::to_string(index) + " first=" + std::to_string(slice.first_mb_in_slice) + " type=" +
                std::to_string(type) + " qp=" + std::to_string(s.qp) + "\n";
    coder.writeSliceData(index, false, bits, listed ? &listing : nullptr);
    if (listed) listing_ << listing;
    Unit unit;
    // The NAL unit header goes in as it is; the payload passes through emulation prevention, which
    // keeps start codes from appearing inside it.
    h264::appendNalUnitHeader(slice.nal, unit.bytes);
    h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), unit.bytes);
    unit.type = slice.nal.nal_unit_type;
    unit.dependencyId = slice.nal.dependency_id;
    unit.qualityLevel = slice.nal.quality_level;
    unit.temporalLevel = base.nal.temporal_level;
    unit.layerData = true;
    if (s.avc) {
      // The slices of an AVC layer are the twin's slices too. The write has to come before
      // std::move hands the bytes away.
      if (layer.twin && writing_ && !layer.twin->write(unit.bytes, 4, 0)) {
        error = "writing the twin stream of layer " + std::to_string(layer.d) + " failed";
        return false;
      }
      if (!appendWithCompanion(layer, slice, std::move(unit), units, error)) return false;
    } else {
      units.push_back(std::move(unit));
    }
  }

  // Refinement changes this picture in place, so it must be finished before the picture is stored
  // below as a reference and as the base of higher layers.
  auto decoded = std::make_shared<LayerPicture>(coder.result());
  if (s.refinementData) {
    RefinementInput refinementInput = coder.refinementInput();
    refinementInput.cabac = s.cabac;
    refinementInput.cabacInitIdc = type == 2 ? -1 : static_cast<int>(s.cabacInitIdc);
    // Motion refinement in P pictures with one reference and no base layer (no ref_idx and no
    // motion prediction flags to code).
    refinementInput.pPicture = type == 0;
    refinementInput.motionRefinable = type == 0 && counts[0] == 1 && baseLayer == nullptr;
    // The new prediction made below applies no weights, so motion refinement cannot go with an
    // explicit table. The last entry of prMotion serves all further levels: with entries 0, 1 and
    // four quality levels, levels 1 to 3 read 0, 1, 1.
    if (type == 0 && explicitWeights) {
      for (uint32_t q = 1; q < s.qualityLevels; ++q)
        if (picture.prMotion[std::min<size_t>(q - 1, picture.prMotion.size() - 1)] != 0) {
          error = where + ": motion refinement is written in P pictures without explicit weights";
          return false;
        }
    }
    RefinementResult result;
    if (!codeRefinement(layer, picture, base, slices, frame, refinementInput, units, result, error)) return false;
    if (result.decoded) {
      const uint32_t width = layer.widthInMbs;
      for (uint32_t mb = 0; mb < refinementInput.mbs.size(); ++mb) {
        if (!result.newMotion[mb]) continue;
        // A macroblock with refined motion predicts from its new vector (list 0, reference 0).
        const Mv mv = result.motion[mb].mv[0][0];
        const int x0 = static_cast<int>(mb % width) * 16, y0 = static_cast<int>(mb / width) * 16;
        // 256 luma samples come first, then 64 of Cb from 256 and 64 of Cr from 320. The residual
        // copied below has the same layout.
        int prediction[384];
        predictLuma(lists[0][0]->samples, x0, y0, 16, 16, mv, input.lumaFilter, prediction);
        for (int c = 0; c < 2; ++c)
          predictChroma(lists[0][0]->samples, 1 + c, x0 / 2, y0 / 2, 8, 8, mv, input.reducedChroma, input.chromaRounding,
                        prediction + 256 + 64 * c);
        for (int i = 0; i < 384; ++i) refinementInput.prediction[mb][static_cast<size_t>(i)] = static_cast<int16_t>(prediction[i]);
        // Layers above inherit their motion from this record, so mode and motion must become the
        // refined ones and not stay those first coded.
        DecodedMb& d = decoded->mbs[mb];
        d.mode = Mode16x16;
        d.motion = result.motion[mb];
        for (int k = 0; k < 4; ++k) d.blockModes[k] = Block8x8;
      }
      applyRefinement(refinementInput, result, decoded->samples);
      // The residual the layer above predicts from: the refined one, 0 in intra macroblocks.
      ResidualPicture& r = decoded->residual;
      // In a picture 11 macroblocks wide, macroblock 12 has mbX 1 and mbY 1, so its luma values go
      // to row 16, column 16 onwards.
      for (uint32_t mb = 0; mb < refinementInput.mbs.size(); ++mb) {
        const bool intra = decoded->mbs[mb].intra;
        const uint32_t mbX = mb % width, mbY = mb / width;
        for (int plane = 0; plane < 3; ++plane) {
          const uint32_t size = plane == 0 ? 16 : 8, stride = r.planeWidth(plane);
          const size_t offset = plane == 0 ? 0 : 256 + 64 * static_cast<size_t>(plane - 1);
          for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x)
              r.planes[plane][(size_t{mbY} * size + y) * stride + mbX * size + x] =
                  intra ? 0 : result.residual[mb][offset + y * size + x];
        }
      }
    }
  }
  decoded->poc = poc;
  decoded->frameNum = base.frame_num;
  decoded->reference = base.nal.nal_ref_idc != 0;
  decoded->sliceType = type;
  decoded->weights = input.weights;
  decoded->windowX = input.geometry.windowX;
  decoded->windowY = input.geometry.windowY;
  // The picture and its frame must change together, as a higher layer compares interFrame with its
  // own frame before it reads the picture.
  layer.interPicture = decoded;
  layer.interFrame = frame;
  layer.model = decoded->samples;
  layer.modelIntra.assign(decoded->mbs.size(), false);
  for (size_t i = 0; i < decoded->mbs.size(); ++i) layer.modelIntra[i] = decoded->mbs[i].intra;
  layer.modelFrame = frame;
  if (decoded->reference) {
    // The sliding window: the short-term picture with the smallest wrapped frame number leaves.
    const size_t maxReferences = std::max<uint32_t>(1, s.numRefFrames);
    // Room is made before the new picture enters, so the store stays within numRefFrames, or 1 if
    // that is 0. With 16 frame numbers, the current one 2 and 14, 15, 1 stored, the wrapped values
    // are -2, -1, 1 and 14 leaves.
    if (layer.dpb.size() >= maxReferences) {
      auto oldest = std::min_element(layer.dpb.begin(), layer.dpb.end(),
                                     [&](const auto& a, const auto& b) { return wrapped(*a) < wrapped(*b); });
      layer.dpb.erase(oldest);
    }
    layer.dpb.push_back(decoded);
  }
  // Reference or not, the picture waits here, since the coding order need not be the POC order.
  layer.pendingOutput.emplace_back(poc, decoded->samples);

  if (layer.twin && writing_ && !s.avc) {
    std::string reason;
    if (!coder.twinPossible(reason)) {
      error = "the twin of layer " + std::to_string(layer.d) + " in access unit " + std::to_string(frame) +
              " cannot be written: " + reason;
      return false;
    }
    // The twin takes its slices by index and not in the sequence of order. Their data is written a
    // second time from the same plan, with the flag that asks for the twin's form.
    for (uint32_t index = 0; index < slices.size(); ++index) {
      // The fields start fresh instead of from base, so that nothing of the scalable header gets
      // into the plain stream.
      SliceFields slice;
      slice.nal.nal_unit_type = idr ? h264::NalType::IdrSlice : h264::NalType::Slice;
      slice.nal.nal_ref_idc = base.nal.nal_ref_idc;
      slice.frame_num = base.frame_num;
      slice.idr_pic_id = base.idr_pic_id;
      slice.pic_order_cnt_lsb = base.pic_order_cnt_lsb;
      headerFields(slice, index);
      // The plain stream has no base layer to take weights from, so the table is written out even
      // when the layer itself refers to its base's.
      if (explicitWeights) fillWeights(input.weights, counts, slice);
      h264::BitWriteBuffer bits;
      if (!writeSliceHeader(*layer.twinSyntax, slice, bits, error)) return false;
      coder.writeSliceData(index, true, bits);
      std::vector<uint8_t> bytes;
      h264::appendNalUnitHeader(slice.nal, bytes);
      h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), bytes);
      if (!layer.twin->write(bytes, 4, 0)) {
        error = "writing the twin stream of layer " + std::to_string(layer.d) + " failed";
        return false;
      }
    }
  }
  return true;
}

}  // namespace synth
