#include "decoder/dependency_layer_decoder.h"

#include <algorithm>
#include <optional>

#include "decoder/decoding_stages.h"
#include "decoder/field_resampling.h"
#include "decoder/layer_control_manager.h"
#include "reconstruction/refinement_decoder.h"
#include "decoder/motion_upsampling.h"
#include "decoder/slice_values.h"
#include "macroblock/mb_parser.h"
#include "reconstruction/loop_filter.h"
#include "reconstruction/mb_decoder.h"
#include "syntax/slice_group_map.h"

namespace h264 {

namespace {

// The size-dependent parameters of a layer's picture buffer; a new sequence may change them only
// at an IDR picture.
bool sameBufferGeometry(const SequenceParameterSet& a, const SequenceParameterSet& b) {
  return a.frameWidthInMbs == b.frameWidthInMbs && a.frameHeightInMbs == b.frameHeightInMbs &&
         a.maxDpbFrames() == b.maxDpbFrames() && a.num_ref_frames == b.num_ref_frames &&
         a.log2MaxFrameNum == b.log2MaxFrameNum && a.frame_mbs_only_flag == b.frame_mbs_only_flag;
}

char sliceTypeLetter(uint32_t sliceType) { return sliceType == 0 ? 'P' : sliceType == 1 ? 'B' : 'I'; }

// The parity of a field slice's field (0 top, 1 bottom), -1 for a frame slice.
int32_t fieldParityOf(const SliceHeader& slice) { return slice.field_pic_flag ? (slice.bottom_field_flag ? 1 : 0) : -1; }

}  // namespace

Status DependencyLayerDecoder::fail(Status status, std::string cause) {
  failureCause_ = std::move(cause);
  return status;
}

Status DependencyLayerDecoder::setUpLayer(const SliceHeader& slice) {
  if (setUp_) return Ok;
  const SequenceParameterSet& sps = *slice.sps();
  widthInMbs_ = sps.frameWidthInMbs;
  heightInMbs_ = sps.frameHeightInMbs;
  setUp_ = true;
  return Ok;
}

const InterLayerPicture* DependencyLayerDecoder::interLayerPicture(uint32_t qualityLevel, int32_t poc,
                                                                  bool fieldSlice) const {
  if (qualityLevel >= MaxQualityLevels) return nullptr;
  const InterLayerPicture& picture = handUp_[qualityLevel];
  return picture.servesSlice(poc, fieldSlice) ? &picture : nullptr;
}

Status DependencyLayerDecoder::decodeLayerSlice(const SliceHeader& slice, BitReadBuffer& bits,
                                                HeaderSymbolReader& headerReader, const InterLayerPicture* base,
                                                bool top, PictureSlot*& slot) {
  failureCause_.clear();
  if (!setUp_) return Failed;
  // Until the layer's first IDR picture its slices are skipped without a word.
  if (waitingForIdr_ && !slice.isIdr()) return Ok;
  waitingForIdr_ = false;

  const bool withBase = slice.baseDependencyId >= 0;
  if (!withBase) resamplingNeeded_ = false;
  if (withBase && base == nullptr)
    return fail(Failed, "the base layer (dependency_id " + std::to_string(slice.baseDependencyId) +
                            ", quality_level " + std::to_string(slice.baseQualityLevel) +
                            ") has no picture of this access unit");

  const LayerSliceValues values = layerValuesOf(slice);
  int32_t topPoc = 0, bottomPoc = 0;
  PocCalculator poc = poc_;
  H264_RETURN_ON_ERROR(poc.computePoc(*slice.sps(), values.dpb.poc, topPoc, bottomPoc));
  const int32_t slicePoc = PocCalculator::slicePoc(values.dpb.poc, topPoc, bottomPoc);
  const int32_t picSize = static_cast<int32_t>(slice.picSizeInMbs());
  // The open picture (a frame, or a field of half the macroblocks) is complete at its own size.
  const bool newPicture = decodedMbCount_ < 0 || decodedMbCount_ >= openPictureSize_;
  if (!newPicture && slicePoc != openPoc_)
    return fail(Failed, "the picture of POC " + std::to_string(openPoc_) + " lacks macroblocks");
  poc_ = poc;
  if (newPicture) {
    H264_RETURN_ON_ERROR(startPicture(slice, slot, values, topPoc, bottomPoc));
    openPictureSize_ = picSize;
  }
  lastSlice_ = std::make_shared<SliceHeader>(slice);
  lastValues_ = values;

  Status status = pictureStore_.initSliceLists(values, lists_);
  if (status != Ok) return fail(status, storeRefusalOr("the reference picture list cannot be built"));
  if ((slice.isP() || slice.isB()) && lists_.size[0] == 0)
    return fail(NotAvailable, "a P or B slice without any reference picture");

  // The two field-coincidence flags follow the header, before the slice data.
  try {
    H264_RETURN_ON_ERROR(SliceHeaderReader::readBaseFieldCoincidence(headerReader, *lastSlice_));
  } catch (const BitReadBuffer::ReadStop&) {
    return fail(Failed, "the slice header ends early");
  }
  if (withBase) H264_RETURN_ON_ERROR(setUpResampling(*lastSlice_, *base, slicePoc, newPicture));
  if (withBase) takeBaseWeights(*lastSlice_, *base);

  uint32_t count = 0;
  H264_RETURN_ON_ERROR(parseSlice(*lastSlice_, bits, count));
  if (withBase) H264_RETURN_ON_ERROR(prepareBaseData(*lastSlice_, *base));
  // Single-loop decoding: a layer below the top one whose intra prediction is constrained hands
  // up only its intra texture and its residual; its inter macroblocks are not predicted. The top
  // layer reconstructs them (without refinement this equals predicting them when the picture is
  // closed, as intra macroblocks under constrained intra prediction do not read them).
  const bool constrained = slice.pps()->constrained_intra_pred_flag;
  const bool fullReconstruction = top || !constrained;
  const bool reconstructInter = fullReconstruction;
  H264_RETURN_ON_ERROR(decodeSlice(*lastSlice_, count, withBase, reconstructInter));
  decodedMbCount_ += static_cast<int32_t>(count);
  printSliceLine(*lastSlice_, slicePoc);
  if (decodedMbCount_ >= openPictureSize_) return completePicture(top);
  return Ok;
}

// A new sequence parameter set takes effect at an IDR picture; the buffer is sized again.
Status DependencyLayerDecoder::startPicture(const SliceHeader& slice, PictureSlot*& slot,
                                            const LayerSliceValues& values, int32_t topPoc, int32_t bottomPoc) {
  const auto& sps = slice.spsShared();
  // A quality enhancement (quality_level above 0) of the picture this layer holds is decoded into
  // a store of its own that takes the older one's place when it is finished.
  if (avcBase_ && slice.quality_level > 0 && slice.field_pic_flag)
    return fail(Failed, "quality enhancements of AVC field pictures are not decoded yet");
  if (isContinuation(slice)) {
    if (activeSps_ == nullptr || !sameBufferGeometry(*activeSps_, *sps))
      return fail(Failed, "a quality enhancement of another size than its picture");
    if (slot == nullptr) return Failed;
    Status status = pictureStore_.startContinuation(values, slot);
    if (status != Ok) return fail(status, "the layer holds no picture of this POC to enhance");
    slot = nullptr;
    continuation_ = true;
    H264_RETURN_ON_ERROR(pictureStore_.setPicturePoc(values, topPoc, bottomPoc));
    // A field's enhancement keeps the other field of its frame as it stands.
    if (slice.field_pic_flag && pictureStore_.takeOtherField(values) != Ok)
      return fail(Failed, "the layer holds no field of this POC to enhance");
    decodedMbCount_ = 0;
    openPoc_ = PocCalculator::slicePoc(values.dpb.poc, topPoc, bottomPoc);
    openQualityLevel_ = slice.quality_level;
    context_.clearReceivedSliceGroups();
    return Ok;
  }
  if (activeSps_ == nullptr || !(activeSps_ == sps || sameBufferGeometry(*activeSps_, *sps))) {
    if (activeSps_ != nullptr) {
      if (!slice.isIdr()) return fail(Failed, "a non-IDR slice activates a sequence parameter set of another size");
      H264_RETURN_ON_ERROR(pictureStore_.flushForNewSequence(slice.no_output_of_prior_pics_flag));
    }
    Status status = pictureStore_.init(*sps);
    if (status != Ok) return fail(status, "the sequence parameter set asks for more than 16 reference frames");
    widthInMbs_ = sps->frameWidthInMbs;
    heightInMbs_ = sps->frameHeightInMbs;
  }
  activeSps_ = sps;
  // The second field of a frame continues in its first field's store.
  if (pictureStore_.pairsWithLastField(values)) return startSecondField(slice, values, topPoc, bottomPoc);
  if (slot == nullptr) return Failed;
  Status status = pictureStore_.startPicture(values, slot, *sps);
  if (status != Ok) return fail(status, storeRefusalOr("the layer's picture store cannot start the picture (frame_num gap or no free store)"));
  slot = nullptr;
  continuation_ = false;
  H264_RETURN_ON_ERROR(pictureStore_.setPicturePoc(values, topPoc, bottomPoc));
  decodedMbCount_ = 0;
  openPoc_ = PocCalculator::slicePoc(values.dpb.poc, topPoc, bottomPoc);
  openQualityLevel_ = slice.quality_level;
  context_.clearReceivedSliceGroups();
  return Ok;
}

// With base_pred_weight_table_flag a P or B slice with explicit weights takes the weight tables of
// its base layer's picture (their denominators with them: the weights mean nothing without).
void DependencyLayerDecoder::takeBaseWeights(SliceHeader& slice, const InterLayerPicture& base) const {
  if (!slice.base_pred_weight_table_flag || base.header == nullptr) return;
  const PictureParameterSet& pps = *slice.pps();
  const bool explicitP = slice.isP() && pps.weighted_pred_flag;
  const bool explicitB = slice.isB() && pps.weighted_bipred_idc == 1;
  if (!explicitP && !explicitB) return;
  const SliceHeader& from = *base.header;
  slice.luma_log_weight_denom = from.luma_log_weight_denom;
  slice.chroma_log_weight_denom = from.chroma_log_weight_denom;
  for (int list = 0; list < (explicitB ? 2 : 1); ++list)
    for (uint32_t i = 0; i < SliceHeader::WeightEntries; ++i) slice.weights[list][i] = from.weights[list][i];
}

// The slice's resampling record: the layer's record with the slice's base chroma phases, its
// window in mode 2, and the structures of both pictures.
Status DependencyLayerDecoder::setUpResampling(const SliceHeader& slice, const InterLayerPicture& base, int32_t poc,
                                               bool newPicture) {
  resize_ = manager_.resizeParameters(slice.dependency_id, slice.quality_level);
  if (slice.isIdr() && newPicture) windows_.clear();
  std::string message;
  Status status = setSliceWindow(resize_, slice, poc, newPicture, windows_, message);
  if (status != Ok) {
    messages_->writeOutput(message);
    return fail(status, refusalLine(message));
  }
  if (base.header == nullptr) return Failed;
  setFrameStructures(resize_, frameStructureOf(*base.header), frameStructureOf(slice), slice);
  return Ok;
}

// The parse loop: macroblock after macroblock of the slice's group until the reader reports the
// end of the slice data. The macroblocks that may use the base layer are marked first; their mark
// survives the reset a macroblock gets when the parse first touches it.
Status DependencyLayerDecoder::parseSlice(const SliceHeader& slice, BitReadBuffer& bits, uint32_t& count) {
  const SliceGroupMap* map = slice.sliceGroupMap.get();
  MbDataControl& control = pictureStore_.current()->mbData;
  if (map == nullptr || slice.first_mb_in_slice >= map->picSizeInMbs())
    return fail(Failed, "first_mb_in_slice lies outside the picture");
  markInterLayerMacroblocks(slice, slice.baseDependencyId >= 0 ? &resize_ : nullptr, control);
  H264_RETURN_ON_ERROR(manager_.prepareLayerSliceParse(slice, control, bits));
  MbParser& parser = manager_.parser();
  uint32_t address = slice.first_mb_in_slice;
  count = 0;
  const uint32_t limit = slice.picSizeInMbs();
  try {
    for (;;) {
      // The mark sits on the macroblock's record (not at its address in field pictures and
      // MBAFF frames); the first touch in the picture resets the record.
      uint32_t row = 0, column = 0;
      control.addressToPosition(address, row, column);
      const bool inWindow = row < control.heightInMbs() && column < control.widthInMbs() &&
                            control.mbAt(row, column).inCropWindow;
      MbAccess* access = nullptr;
      H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
      access->current->inCropWindow = inWindow;
      access->current->skipFlag = false;
      bool endOfSlice = false;
      Status status = parser.parseEnhancement(*access, *access, endOfSlice);
      if (status != Ok) return fail(status, "macroblock " + std::to_string(address) + " cannot be parsed");
      ++count;
      if (endOfSlice || count >= limit) break;
      int32_t next = map->nextMbAddress(address);
      if (next < 0) return fail(Failed, "the slice data runs past the last macroblock of its slice group");
      address = static_cast<uint32_t>(next);
    }
  } catch (const BitReadBuffer::ReadStop&) {
    return fail(Failed, "the slice data ends inside macroblock " + std::to_string(address));
  }
  context_.markSliceGroupReceived(map->sliceGroupOf(slice.first_mb_in_slice));
  return Ok;
}

// The base layer's data in this layer's geometry: its texture (the deblocked one where the layers
// differ in size, up-sampled into the window or moved into it; as it is for the same size without
// a window) and its macroblocks' modes and motion.
Status DependencyLayerDecoder::prepareBaseData(const SliceHeader& slice, const InterLayerPicture& base,
                                               bool everyMacroblock) {
  const ResizeParameters& resize = resize_;
  if (base.control == nullptr) return Failed;
  baseControl_ = base.control;
  baseHeader_ = base.header;
  baseDependencyId_ = static_cast<int32_t>(base.dependencyId);
  // An AVC base counts as another size when either dimension differs, a scalable one only when
  // both do; field and frame pictures always need resampling.
  const bool widthDiffers = base.widthInMbs != widthInMbs_;
  const bool heightDiffers = base.heightInMbs != heightInMbs_;
  resamplingNeeded_ = base.avc ? widthDiffers || heightDiffers : widthDiffers && heightDiffers;
  const bool resampling = resamplingNeeded_ || resize.m_iInterlaceMode > 0;
  if (resampling && base.deblockedTexture.empty() && base.source != nullptr)
    H264_RETURN_ON_ERROR(base.source->makeDeblockedTexture(base));
  const TexturePlanes& source = resampling ? base.deblockedTexture : base.texture;
  if (source.empty()) return fail(Failed, "the base layer's texture for a layer of another size is not made yet");
  // In progressive frames the macroblocks read the up-sampled texture and residual only at their
  // own place, so only those that read them are filtered, once their modes and the base motion
  // are known (below).
  const bool byMacroblock = !everyMacroblock && !slice.field_pic_flag && !slice.isMbaffFrame();
  bool textureByMacroblock = false, residualByMacroblock = false;
  if (resize.m_iSpatialScalabilityType == 0 && !resize.m_bCrop && resize.m_iInterlaceMode == 0) {
    baseTexture_ = source;
  } else {
    H264_RETURN_ON_ERROR(upsampledTexture_.create(16 * static_cast<int32_t>(widthInMbs_), 16 * static_cast<int32_t>(heightInMbs_)));
    textureByMacroblock = byMacroblock && !slice.constrained_intra_upsampling_flag &&
                          TextureUpsampler::upsamplesByMacroblock(resize);
    Status status = slice.constrained_intra_upsampling_flag
                        ? textureUpsampler_.upsampleConstrainedIntra(source, *base.control, resize, upsampledTexture_.planes())
                    : textureByMacroblock ? textureUpsampler_.beginMacroblockTexture(source, resize, upsampledTexture_.planes())
                                          : textureUpsampler_.upsampleTexture(source, resize, upsampledTexture_.planes());
    if (status != Ok) return fail(status, textureUpsampler_.failureCause());
    baseTexture_ = upsampledTexture_.planes();
  }
  // Its residual, up-sampled inside the base's transform blocks (moved into the window, or as it
  // is for the same size without one).
  if (base.residual.empty()) {
    baseResidual_ = {};
  } else if (resize.m_iSpatialScalabilityType == 0 && !resize.m_bCrop && resize.m_iInterlaceMode == 0) {
    baseResidual_ = base.residual;
  } else {
    H264_RETURN_ON_ERROR(upsampledResidual_.create(16 * static_cast<int32_t>(widthInMbs_), 16 * static_cast<int32_t>(heightInMbs_)));
    residualByMacroblock = byMacroblock && ResidualUpsampler::upsamplesByMacroblock(resize);
    Status status =
        residualByMacroblock
            ? residualUpsampler_.beginMacroblockResidual(base.residual, *base.control, resize, upsampledResidual_.planes())
            : residualUpsampler_.upsampleResidual(base.residual, *base.control, resize, upsampledResidual_.planes());
    if (status != Ok) return fail(status, residualUpsampler_.failureCause());
    baseResidual_ = upsampledResidual_.planes();
  }
  // The base macroblocks' modes and motion in this layer's geometry.
  H264_RETURN_ON_ERROR(upsampledMotion_.initPicture(widthInMbs_, heightInMbs_, false));
  MotionUpsamplingInput input;
  input.direct8x8Inference = base.header != nullptr && base.header->sps()->direct_8x8_inference_flag;
  input.baseFieldPicture = base.header != nullptr && base.header->field_pic_flag;
  input.baseBottomField = input.baseFieldPicture && base.header->bottom_field_flag;
  input.baseMbaffFrame = base.header != nullptr && base.header->isMbaffFrame();
  input.enhancementFieldPicture = slice.field_pic_flag;
  input.enhancementMbaffFrame = slice.isMbaffFrame();
  input.conversionScratch = &convertedBaseMotion_;
  // A window per picture: the motion of each reference is offset by the distance of its window.
  MotionUpsamplingWindows windows;
  if (resize.m_iExtendedSpatialScalability == 2) {
    windows.windowOf = [this](int32_t poc) -> std::optional<MotionWindow> {
      const PictureWindow* w = windows_.find(poc);
      if (w == nullptr) return std::nullopt;
      return MotionWindow{w->m_iPosX, w->m_iPosY, w->m_iOutWidth, w->m_iOutHeight};
    };
    windows.currentPoc = openPoc_;
    for (int list = 0; list < 2; ++list) {
      windows.referenceCount[list] = std::min(lists_.size[list], MotionUpsamplingWindows::MaxReferences);
      for (int32_t i = 0; i < windows.referenceCount[list]; ++i)
        windows.referencePocs[list][i] = lists_.entries[list][i] != nullptr ? lists_.entries[list][i]->poc : 0;
    }
    input.windows = &windows;
  }
  const char* cause = nullptr;
  Status status = upsampleMotion(*base.control, &resize, slice.field_pic_flag, input, upsampledMotion_, cause);
  if (status != Ok) return fail(status, cause != nullptr ? cause : "the base layer's motion cannot be up-sampled");
  hasSecondMotion_ = false;
  if (slice.isMbaffFrame()) H264_RETURN_ON_ERROR(upsampleFieldMotion(slice, base, input));
  if (textureByMacroblock || residualByMacroblock)
    H264_RETURN_ON_ERROR(upsampleDemanded(source, base, textureByMacroblock, residualByMacroblock));
  // Above quality_level 0 the up-sampled macroblocks carry no coded blocks of their base.
  if (slice.quality_level > 0) {
    for (MbDataControl* motion : {&upsampledMotion_, &secondUpsampledMotion_}) {
      if (motion == &secondUpsampledMotion_ && !hasSecondMotion_) continue;
      for (uint32_t i = 0; i < motion->count(); ++i)
        if (motion->mb(i).inCropWindow) motion->mb(i).cbpBits = 0;
    }
  }
  return Ok;
}

// The texture and residual of the macroblocks of the picture that read them (of all slices so
// far: the refinement of the picture reads them after its last slice).
Status DependencyLayerDecoder::upsampleDemanded(const TexturePlanes& source, const InterLayerPicture& base,
                                                bool texture, bool residual) {
  const MbDataControl& control = pictureStore_.current()->mbData;
  if (texture) {
    if (!demandTexture(control, upsampledMotion_, resize_.m_iSpatialScalabilityType == 3, demand_))
      return fail(Failed, "the macroblocks that read the base layer's samples cannot be listed");
    textureUpsampler_.filterMacroblocks(source, resize_, upsampledTexture_.planes(), demand_);
  }
  if (residual) {
    if (!demandResidual(control, demand_))
      return fail(Failed, "the macroblocks that read the base layer's samples cannot be listed");
    residualUpsampler_.filterMacroblocks(base.residual, *base.control, resize_, upsampledResidual_.planes(), demand_);
  }
  return Ok;
}

// The reconstruction loop over the macroblocks just parsed.
Status DependencyLayerDecoder::decodeSlice(const SliceHeader& slice, uint32_t count, bool withBase,
                                           bool reconstructInter) {
  const SliceGroupMap* map = slice.sliceGroupMap.get();
  FrameStore& store = *pictureStore_.current();
  MbDataControl& control = store.mbData;
  const Picture& target = *pictureStore_.currentTarget(lastValues_.dpb);
  MbOutputs outputs;
  outputs.reconstruction = target.planes();
  // The residual goes up to the layer above and into the loop filter's residual test; a field
  // slice writes its field's rows of every frame-sized plane.
  const int32_t parity = fieldParityOf(slice);
  SampleBuffer& residual = handUpStorage_[openQualityLevel_].residual;
  H264_RETURN_ON_ERROR(residual.create(16 * static_cast<int32_t>(widthInMbs_), 16 * static_cast<int32_t>(heightInMbs_)));
  outputs.residual = passView(residual.planes(), parity);
  if (refinementExpected_) {
    H264_RETURN_ON_ERROR(prediction_.create(16 * static_cast<int32_t>(widthInMbs_), 16 * static_cast<int32_t>(heightInMbs_)));
    outputs.prediction = passView(prediction_.planes(), parity);
  }
  H264_RETURN_ON_ERROR(manager_.prepareLayerSliceDecode(slice, control, lists_, target, outputs));
  MbDecoder& decoder = manager_.decoder();
  MbBaseInputs inputs;
  inputs.texture = baseTexture_.empty() ? baseTexture_ : passView(baseTexture_, parity);
  inputs.residual = baseResidual_.empty() ? baseResidual_ : passView(baseResidual_, parity);
  // AVC rewrite combines the levels of the co-located base macroblock (same size, no window, the
  // same frame structure).
  const bool rewrite = withBase && slice.AVC_rewrite_flag && baseControl_ != nullptr &&
                       resize_.m_iSpatialScalabilityType == 0 && !resize_.m_bCrop &&
                       resize_.m_iInterlaceMode == 0 && baseControl_->count() == control.count();
  if (rewrite && baseHeader_ != nullptr) {
    inputs.baseCbQpIndexOffset = baseHeader_->pps()->chroma_qp_index_offset;
    inputs.baseCrQpIndexOffset = baseHeader_->pps()->crQpIndexOffset();
    inputs.baseOfOtherDependency = baseDependencyId_ != static_cast<int32_t>(slice.dependency_id);
  }
  int32_t address = static_cast<int32_t>(slice.first_mb_in_slice);
  for (uint32_t i = 0; i < count && address >= 0; ++i) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(static_cast<uint32_t>(address), access));
    MbAccess baseAccess;
    // The base motion at the macroblock's record: of field macroblocks of an MBAFF frame the
    // second up-sampling's.
    if (withBase) baseAccess.current = baseMotionOf(control, *access->current);
    inputs.baseMb = rewrite ? &baseControl_->mb(static_cast<uint32_t>(access->current - &control.mb(0))) : nullptr;
    // Over a base of any other ratio a base-mode macroblock can lie over intra and inter base
    // macroblocks at once: the intra parts take the up-sampled base texture after prediction
    // (between pictures of the same frame structure; otherwise the motion alone, holes filled).
    inputs.intraAreas = BaseIntraAreas{};
    if (withBase && access->current->baseModeFlag && resize_.m_iSpatialScalabilityType == 3 &&
        resize_.m_iInterlaceMode == 0 && !slice.field_pic_flag && !slice.isMbaffFrame() &&
        baseAccess.current->isInter() && baseControl_ != nullptr) {
      const char* cause = nullptr;
      Status found = findBaseIntraAreas(resize_, *baseControl_, access->column, access->row, inputs.intraAreas, cause);
      if (found != Ok) return fail(found, cause != nullptr ? cause : "the base layer's intra areas cannot be found");
    }
    Status status = decoder.decodeEnhancement(*access, withBase ? &baseAccess : nullptr, inputs, reconstructInter);
    if (status != Ok) {
      const char* cause = decoder.failureCause();
      return fail(status, "macroblock " + std::to_string(address) + " cannot be reconstructed" +
                              (cause != nullptr ? std::string(": ") + cause : std::string()));
    }
    address = map->nextMbAddress(static_cast<uint32_t>(address));
  }
  return Ok;
}

// The last slice of the picture has been decoded. The picture stays open for the progressive
// refinement slices that may follow; the next unit that does not refine it closes it.
Status DependencyLayerDecoder::completePicture(bool top) {
  LayerFrameStore* store = pictureStore_.current();
  if (store == nullptr || lastSlice_ == nullptr) return Failed;
  store->header = lastSlice_;
  awaitingClose_ = true;
  concealedOpen_ = false;
  closeFilters_ = top;
  if (lastSlice_->use_base_prediction_flag) H264_RETURN_ON_ERROR(makeBaseRepresentation(*store));
  return Ok;
}

// A key picture's base representation: the picture as its slices made it, before any
// refinement, loop-filtered.
Status DependencyLayerDecoder::makeBaseRepresentation(LayerFrameStore& store) {
  const Picture& picture = store.frame;
  H264_RETURN_ON_ERROR(workPicture_.create(picture.width, picture.height));
  // Over the AVC layer the base representation of quality_level 1 is the AVC picture itself.
  if (avcBase_ && lastSlice_->quality_level == 1) return keepAvcBaseRepresentation();
  H264_RETURN_ON_ERROR(copyPlanes(picture.planes(), workPicture_.planes()));
  return filterLayerPicture(store.mbData, *lastSlice_, passView(workPicture_.planes(), fieldParityOf(*lastSlice_)),
                            handUpStorage_[openQualityLevel_].residual.planes(), resamplingNeeded_,
                            context_.sliceGroupReceived);
}

bool DependencyLayerDecoder::refinesOpenPicture(const SliceHeader& next) const {
  if (!awaitingClose_ || lastSlice_ == nullptr || !next.isProgressiveRefinement() || next.dependency_id != dependencyId_)
    return false;
  // The open picture's header takes the quality level of every refinement slice decoded.
  const uint32_t quality = lastSlice_->quality_level;
  return next.quality_level == quality || next.quality_level == quality + 1;
}

Status DependencyLayerDecoder::closeLayerPicture(const SliceHeader* next) {
  if (!awaitingClose_ || (next != nullptr && refinesOpenPicture(*next))) return Ok;
  return closePicture();
}

// Closing a complete picture: the texture goes up to the layer above, the top layer's picture is
// loop-filtered (the others are not written, and what the layer above takes from them is their
// texture before the filter), and the picture is stored.
Status DependencyLayerDecoder::closePicture() {
  awaitingClose_ = false;
  LayerFrameStore* store = pictureStore_.current();
  if (store == nullptr || lastSlice_ == nullptr) return Failed;
  if (refinementOpen_) {
    refinementOpen_ = false;
    RefinementDecoder& refinement = manager_.refinement();
    Status status = refinement.refinementDecoded() ? applyLayerRefinement() : Ok;
    Status closed = refinement.closeRefinementPicture();
    H264_RETURN_ON_ERROR(status);
    H264_RETURN_ON_ERROR(closed);
  }
  H264_RETURN_ON_ERROR(handUpTexture());
  const bool keyPicture = lastSlice_->use_base_prediction_flag;
  const bool keepsBase = keyPicture && lastSlice_->store_base_rep_flag;
  if (closeFilters_ || keepsBase)
    H264_RETURN_ON_ERROR(filterLayerPicture(store->mbData, *lastSlice_, pictureStore_.currentTarget(lastValues_.dpb)->planes(),
                                            handUpStorage_[openQualityLevel_].residual.planes(), resamplingNeeded_,
                                            context_.sliceGroupReceived));
  const TexturePlanes base = keyPicture ? passView(workPicture_.planes(), fieldParityOf(*lastSlice_)) : TexturePlanes{};
  Status status = continuation_ ? pictureStore_.finishContinuation(lastValues_, keyPicture ? &base : nullptr)
                                : pictureStore_.finishPicture(lastValues_, keyPicture ? &base : nullptr);
  if (status != Ok) return fail(status, storeRefusalOr("the layer's picture store cannot store the picture (its reference marking)"));
  if (keepsBase) {
    status = pictureStore_.applyBaseMarking(lastValues_);
    if (status != Ok) return fail(status, storeRefusalOr("the marking of base representations cannot be carried out"));
  }
  return Ok;
}

// The loop filter of a layer picture: the rules of scalable layers where its base needed
// resampling, its residual picture for the coded-residual test, its own macroblocks for the
// motion test except in I pictures.
Status DependencyLayerDecoder::filterLayerPicture(MbDataControl& control, const SliceHeader& slice,
                                                  const TexturePlanes& target, const ResidualPlanes& residual,
                                                  bool resamplingNeeded, const bool* groupReceived) {
  bool filtered = false;
  for (int32_t i = 0; i < control.sliceCount() && !filtered; ++i)
    filtered = control.sliceData(i).disableDeblockingFilterIdc != 1;
  if (!filtered) return Ok;
  EnhancementFilterInputs inputs;
  inputs.baseControl = slice.isI() ? nullptr : &control;
  inputs.residual = residual;
  inputs.svcRules = resamplingNeeded;
  LoopFilter& filter = manager_.loopFilter();
  Status status = filter.filterEnhancementPicture(control, target, slice.sliceGroupMap.get(), groupReceived, inputs);
  if (status != Ok)
    return fail(status, filter.failureCause() != nullptr ? filter.failureCause() : "the deblocking filter failed");
  return Ok;
}

// The texture a layer of another size up-samples: under constrained intra prediction the intra
// macroblocks of the texture filtered with the inter-layer parameters, else the texture filtered
// as this layer's pictures are.
Status DependencyLayerDecoder::makeDeblockedTexture(const InterLayerPicture& picture) {
  if (picture.qualityLevel >= MaxQualityLevels || picture.control == nullptr || picture.header == nullptr) return Failed;
  InterLayerStorage& storage = handUpStorage_[picture.qualityLevel];
  InterLayerPicture& up = handUp_[picture.qualityLevel];
  H264_RETURN_ON_ERROR(storage.deblockedTexture.create(picture.texture.width, picture.texture.height));
  const TexturePlanes work = storage.deblockedTexture.planes();
  H264_RETURN_ON_ERROR(copyPlanes(picture.texture, work));
  MbDataControl& control = *const_cast<MbDataControl*>(picture.control);
  LoopFilter& filter = manager_.loopFilter();
  // A field picture is filtered on its own rows, with its own header.
  H264_RETURN_ON_ERROR(control.initSlice(*picture.header, MbPass::WholePicture));
  const TexturePlanes view = picture.fieldPicture ? work.field(picture.header->bottom_field_flag ? 1 : 0) : work;
  Status status = Ok;
  if (picture.constrainedIntraPred) {
    filter.setInterLayerPass(true);
    EnhancementFilterInputs inputs;
    inputs.svcRules = picture.resamplingNeeded;
    status = filter.filterEnhancementPicture(control, view, picture.header->sliceGroupMap.get(), nullptr, inputs);
    filter.setInterLayerPass(false);
  } else {
    status = filterLayerPicture(control, *picture.header, view, picture.residual, picture.resamplingNeeded, nullptr);
  }
  if (status != Ok) return fail(status, filter.failureCause() != nullptr ? filter.failureCause() : failureCause_);
  up.deblockedTexture = work;
  return Ok;
}

Status DependencyLayerDecoder::handUpTexture() {
  const uint32_t q = openQualityLevel_;
  InterLayerStorage& storage = handUpStorage_[q];
  InterLayerPicture& up = handUp_[q];
  const Picture& picture = pictureStore_.current()->frame;
  H264_RETURN_ON_ERROR(storage.texture.create(picture.width, picture.height));
  H264_RETURN_ON_ERROR(copyPlanes(picture.planes(), storage.texture.planes()));
  up.available = true;
  up.poc = openPoc_;
  up.fieldPicture = lastSlice_->field_pic_flag;
  up.topPoc = pictureStore_.current()->topPoc;
  up.bottomPoc = pictureStore_.current()->bottomPoc;
  up.dependencyId = dependencyId_;
  up.qualityLevel = q;
  up.widthInMbs = widthInMbs_;
  up.heightInMbs = heightInMbs_;
  up.constrainedIntraPred = lastSlice_->pps()->constrained_intra_pred_flag;
  up.header = lastSlice_;
  up.control = &pictureStore_.current()->mbData;
  up.texture = storage.texture.planes();
  up.deblockedTexture = {};
  up.residual = storage.residual.planes();
  up.resamplingNeeded = resamplingNeeded_;
  up.source = this;
  keepListPocs(lists_, up);
  return Ok;
}

Status DependencyLayerDecoder::flush() {
  if (!setUp_ || activeSps_ == nullptr) return Ok;
  Status status = closeLayerPicture(nullptr);
  Status flushed = pictureStore_.flush();
  return status != Ok ? status : flushed;
}

void DependencyLayerDecoder::printSliceLine(const SliceHeader& slice, int32_t poc) const {
  const char* structure = !slice.field_pic_flag ? "Frame" : slice.bottom_field_flag ? "BotFd" : "TopFd";
  messages_->printOutput("  %s %4d ( LId%2d, TL%2d, QL%2d, %s-%c, BId%2d, AP%2d, QP%3d )\n", structure, poc,
                         static_cast<int>(slice.dependency_id), static_cast<int>(slice.temporal_level),
                         static_cast<int>(slice.quality_level), slice.isScalable() ? "SVC" : "AVC",
                         sliceTypeLetter(slice.slice_type), static_cast<int>(slice.baseDependencyId),
                         slice.adaptive_prediction_flag ? 1 : 0, static_cast<int>(slice.sliceQp()));
}

}  // namespace h264
