// Concealed pictures of scalable layers: a lost picture, or a slice whose base picture was lost
// (its own data then predicts from a base that is not the one it was coded over). The picture is
// started like a decoded one and made whole by the chosen method, without slice data and
// without the loop filter.
#include <algorithm>

#include "decoder/concealed_pictures.h"
#include "decoder/concealment_header.h"
#include "decoder/dependency_layer_decoder.h"
#include "decoder/layer_control_manager.h"
#include "decoder/resize_setup.h"
#include "decoder/slice_values.h"
#include "reconstruction/mb_decoder.h"

namespace h264 {

namespace {

char sliceTypeLetter(const SliceHeader& slice) { return slice.isP() ? 'P' : slice.isB() ? 'B' : 'I'; }

}  // namespace

Status DependencyLayerDecoder::decodeConcealedLayerSlice(const SliceHeader& slice, uint32_t mode,
                                                         const InterLayerPicture* base, bool top, PictureSlot*& slot) {
  failureCause_.clear();
  if (!setUp_) return Failed;
  // Until the layer's first IDR picture (a concealed one too) nothing of it is decoded.
  if (waitingForIdr_ && !slice.isIdr()) return Ok;
  waitingForIdr_ = false;
  if (slice.field_pic_flag || slice.isMbaffFrame())
    return fail(Failed, "interlaced pictures of scalable layers are not decoded yet");
  // Without a base picture at this time there is nothing to take over: the picture is copied.
  if (slice.baseDependencyId >= 0 && base == nullptr && mode == ConcealmentMode::FromBaseLayer)
    mode = ConcealmentMode::Copy;
  const bool withBase = slice.baseDependencyId >= 0 && base != nullptr;

  const LayerSliceValues values = layerValuesOf(slice);
  int32_t topPoc = 0, bottomPoc = 0;
  PocCalculator poc = poc_;
  H264_RETURN_ON_ERROR(poc.computePoc(*slice.sps(), values.dpb.poc, topPoc, bottomPoc));
  const int32_t slicePoc = PocCalculator::slicePoc(values.dpb.poc, topPoc, bottomPoc);
  const int32_t picSize = static_cast<int32_t>(slice.picSizeInMbs());
  if (decodedMbCount_ >= 0 && decodedMbCount_ < picSize)
    return fail(Failed, "the picture of POC " + std::to_string(openPoc_) + " lacks macroblocks");
  poc_ = poc;
  H264_RETURN_ON_ERROR(startPicture(slice, slot, values, topPoc, bottomPoc));
  lastSlice_ = std::make_shared<SliceHeader>(slice);
  lastValues_ = values;
  H264_RETURN_ON_ERROR(concealedLists(*lastSlice_, withBase ? base : nullptr));
  messages_->printOutput("  Frame %4d ( LId%2d, TL%2d, QL%2d, %s-%c, BId%2d, AP%2d, QP%3d  %c)\n", slicePoc,
                         static_cast<int>(lastSlice_->dependency_id), static_cast<int>(lastSlice_->temporal_level),
                         static_cast<int>(lastSlice_->quality_level), lastSlice_->isScalable() ? "SVC" : "AVC",
                         sliceTypeLetter(*lastSlice_), static_cast<int>(lastSlice_->baseDependencyId),
                         lastSlice_->adaptive_prediction_flag ? 1 : 0, static_cast<int>(lastSlice_->sliceQp()),
                         slice.concealed ? 'V' : 'R');
  const bool fromBase = withBase && mode == ConcealmentMode::FromBaseLayer;
  if (fromBase) {
    H264_RETURN_ON_ERROR(setUpResampling(*lastSlice_, *base, slicePoc, true));
    H264_RETURN_ON_ERROR(prepareBaseData(*lastSlice_, *base, true));
  } else {
    resamplingNeeded_ = false;
  }
  H264_RETURN_ON_ERROR(concealMacroblocks(*lastSlice_, mode, fromBase, true));
  decodedMbCount_ = picSize;
  // Concealed pictures are not loop-filtered, in the top layer neither.
  static_cast<void>(top);
  return completePicture(false);
}

// The lists of a concealed picture: its own, or (over a base picture) those of the base with
// this layer's pictures of the same POCs, whose slice type the picture then takes.
Status DependencyLayerDecoder::concealedLists(SliceHeader& slice, const InterLayerPicture* base) {
  if (base == nullptr) {
    dropUnmetReordering(slice, [this](uint32_t frameNum) {
      for (const FrameStore* store : pictureStore_.held())
        if (store != pictureStore_.current() && store->isShortTerm() && store->frame_num == frameNum &&
            !static_cast<const LayerFrameStore*>(store)->baseRepresentation)
          return true;
      return false;
    });
    lastValues_ = layerValuesOf(slice);
    Status status = pictureStore_.initSliceLists(lastValues_, lists_);
    if (status != Ok) return fail(status, "the reference picture list of a concealed picture cannot be built");
    return Ok;
  }
  lists_ = ReferenceLists{};
  for (int list = 0; list < 2; ++list) {
    for (int32_t basePoc : base->listPocs[list]) {
      const LayerFrameStore* store = pictureStore_.pictureWithPoc(basePoc);
      if (store == nullptr || !store->isReference() || lists_.size[list] >= ReferenceLists::Capacity) continue;
      lists_.entries[list][lists_.size[list]++] = &store->frame;
    }
  }
  if (base->header != nullptr)
    slice.slice_type = base->header->isB() ? SliceType::B : base->header->isP() ? SliceType::P : SliceType::I;
  if (slice.isB() && (lists_.size[0] == 0 || lists_.size[1] == 0)) slice.slice_type = SliceType::P;
  slice.numRefIdxL0Active = static_cast<uint32_t>(std::max(lists_.size[0], 1));
  slice.numRefIdxL1Active = static_cast<uint32_t>(std::max(lists_.size[1], 1));
  lastValues_ = layerValuesOf(slice);
  if (pictureStore_.current() != nullptr) pictureStore_.current()->lists = lists_;
  return Ok;
}

// The macroblocks by the method: taken over from the base (101), skipped (103) or a copy (102);
// a picture that the method cannot predict for lack of a reference is mid-grey.
Status DependencyLayerDecoder::concealMacroblocks(const SliceHeader& slice, uint32_t mode, bool withBase,
                                                  bool reconstructInter) {
  FrameStore& store = *pictureStore_.current();
  MbDataControl& control = store.mbData;
  const Picture& target = *pictureStore_.currentTarget(lastValues_.dpb);
  SampleBuffer& residual = handUpStorage_[0].residual;
  H264_RETURN_ON_ERROR(residual.create(16 * static_cast<int32_t>(widthInMbs_), 16 * static_cast<int32_t>(heightInMbs_)));
  residual.clear();
  const Picture* reference = lists_.size[0] > 0 ? lists_.entries[0][0] : nullptr;
  bool predicted = false;
  if (withBase) {
    // Macroblocks over inter base macroblocks predict from this layer's references.
    bool interBase = false;
    for (uint32_t i = 0; i < upsampledMotion_.count() && !interBase; ++i) interBase = upsampledMotion_.mb(i).isInter();
    predicted = reference != nullptr || !interBase;
  } else if (mode == ConcealmentMode::Skip) {
    predicted = reference != nullptr && !slice.isI() && (!slice.isB() || lists_.size[1] > 0);
  }
  if (!predicted) {
    if (reference != nullptr) H264_RETURN_ON_ERROR(copyPlanes(reference->planes(), target.planes()));
    else fillMidGrey(target.planes());
    return markConcealedMacroblocks(control, slice, reference);
  }
  markInterLayerMacroblocks(slice, withBase ? &resize_ : nullptr, control);
  H264_RETURN_ON_ERROR(control.initSlice(slice, MbPass::Parse));
  const uint32_t count = widthInMbs_ * heightInMbs_;
  for (uint32_t address = 0; address < count; ++address) {
    const bool inWindow = control.mb(address).inCropWindow;
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    MacroblockData& mb = *access->current;
    mb.inCropWindow = inWindow;
    mb.qp = static_cast<uint8_t>(std::clamp(slice.sliceQp(), 0, 51));
    mb.mbMode = Skip;
    mb.skipFlag = !withBase;
    if (!withBase) {
      // A skipped macroblock of a B slice of the layer: reference index 0 in both lists.
      if (slice.isB()) {
        mb.listUsage = 0x3333;
        mb.motion[0]->clear(1);
        mb.motion[1]->clear(1);
      }
      continue;
    }
    if (!inWindow) return fail(Failed, "a concealed macroblock lies outside the base layer's window");
    // Base mode: the base macroblock's modes and motion, its residual added.
    mb.baseModeFlag = true;
    mb.residualPredFlags = upsampledMotion_.mb(address).isInter() ? 0xFFFF : 0;
  }
  MbOutputs outputs;
  outputs.reconstruction = target.planes();
  outputs.residual = residual.planes();
  H264_RETURN_ON_ERROR(manager_.prepareLayerSliceDecode(slice, control, lists_, target, outputs));
  MbDecoder& decoder = manager_.decoder();
  MbBaseInputs inputs;
  inputs.texture = withBase ? baseTexture_ : TexturePlanes{};
  inputs.residual = withBase ? baseResidual_ : ResidualPlanes{};
  for (uint32_t address = 0; address < count; ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    MbAccess baseAccess;
    if (withBase) baseAccess.current = &upsampledMotion_.mb(address);
    Status status = decoder.decodeEnhancement(*access, withBase ? &baseAccess : nullptr, inputs, reconstructInter);
    if (status != Ok) {
      const char* cause = decoder.failureCause();
      return fail(status, "concealed macroblock " + std::to_string(address) + " cannot be predicted" +
                              (cause != nullptr ? std::string(": ") + cause : std::string()));
    }
  }
  return Ok;
}

}  // namespace h264
