// Progressive refinement of a scalable layer's pictures: a complete picture stays open while
// refinement slices of its POC and temporal level, of its quality level or the next one, arrive;
// when it is closed the refined residual replaces its residual and its prediction is added again.
#include <algorithm>
#include <vector>

#include "decoder/dependency_layer_decoder.h"
#include "decoder/layer_control_manager.h"
#include "decoder/refined_picture.h"
#include "decoder/slice_values.h"
#include "reconstruction/adaptive_reference.h"
#include "reconstruction/mb_decoder.h"
#include "reconstruction/motion_intra_areas.h"
#include "reconstruction/refinement_decoder.h"

namespace h264 {

namespace {

const char* structureWord(const SliceHeader& slice) {
  return !slice.field_pic_flag ? "Frame" : slice.bottom_field_flag ? "BotFd" : "TopFd";
}

}  // namespace

Status DependencyLayerDecoder::decodeRefinementSlice(const SliceHeader& slice, BitReadBuffer& bits) {
  failureCause_.clear();
  // A refinement slice refines the complete picture this layer holds open; any other is passed
  // over without a word, and so is one over a concealed picture.
  if (!awaitingClose_ || lastSlice_ == nullptr || concealedOpen_) return Ok;
  if (lastSlice_->field_pic_flag || lastSlice_->isMbaffFrame())
    return fail(Failed, "progressive refinement of field pictures and MBAFF frames is not decoded yet");
  RefinementDecoder& refinement = manager_.refinement();
  if (refinementOpen_ && refinement.cutShort()) return Ok;
  SliceHeader& open = *lastSlice_;
  PocCalculator poc = poc_;
  int32_t top = 0, bottom = 0;
  const PocSliceValues values = pocValuesOf(slice);
  if (poc.computePoc(*slice.sps(), values, top, bottom) != Ok) return Ok;
  const int32_t slicePoc = PocCalculator::slicePoc(values, top, bottom);
  if (slice.temporal_level != open.temporal_level || slicePoc != openPoc_ ||
      slice.field_pic_flag != open.field_pic_flag || slice.bottom_field_flag != open.bottom_field_flag)
    return Ok;
  const uint32_t quality = open.quality_level;
  if ((slice.quality_level != quality && slice.quality_level != quality + 1) || slice.quality_level > qualityLimit_)
    return Ok;
  if (!refinementOpen_) H264_RETURN_ON_ERROR(openRefinement());
  messages_->printOutput("  Frame %4d ( LId%2d, TL%2d, QL%2d, PrRef,        MR %d, QP%3d, %s  )\n", slicePoc,
                         static_cast<int>(slice.dependency_id), static_cast<int>(slice.temporal_level),
                         static_cast<int>(slice.quality_level), slice.adaptive_prediction_flag ? 1 : 0,
                         static_cast<int>(slice.sliceQp()), structureWord(slice));
  // A key P picture of the lowest temporal level takes the adaptive-reference settings of its
  // refinement; what its picture had before the first refinement slice is kept for them.
  std::string cause;
  Status status = decodeRefinementInto(refinement, open, slice, bits, open.isP() && open.temporal_level == 0, cause);
  return status == Ok || cause.empty() ? status : fail(status, cause);
}

// The complete picture opened for refinement: its levels become dequantised coefficients, and
// inter macroblocks that predict their residual from the base layer start from that residual.
Status DependencyLayerDecoder::openRefinement() {
  LayerFrameStore* store = pictureStore_.current();
  if (store == nullptr) return Failed;
  RefinementDecoder& refinement = manager_.refinement();
  if (refinement.pictureOpen()) H264_RETURN_ON_ERROR(refinement.closeRefinementPicture());
  RefinementPictureInputs inputs;
  inputs.groupReceived = context_.sliceGroupReceived;
  inputs.lists = &lists_;
  inputs.current = pictureStore_.currentTarget(lastValues_.dpb);
  Status status = refinement.openRefinementPicture(*lastSlice_, store->mbData, inputs);
  if (status != Ok) {
    const char* cause = refinement.failureCause();
    return fail(status, cause != nullptr ? cause : "the picture cannot be opened for refinement");
  }
  refinementOpen_ = true;
  if (baseResidual_.empty()) return Ok;
  const ResidualPlanes residual = refinement.residualPicture();
  MbDataControl& control = store->mbData;
  for (uint32_t i = 0; i < control.count(); ++i) {
    const MacroblockData& mb = control.mb(i);
    if (mb.mbMode < 6 && (mb.residualPredFlags & 1) != 0)
      addMbResidual(residual, baseResidual_, static_cast<int32_t>(i % widthInMbs_), static_cast<int32_t>(i / widthInMbs_));
  }
  return Ok;
}

// Closing a refined picture: the refined residual, of which the inter macroblocks' part goes up
// to the layer above, plus the prediction, which inter macroblocks form again with the motion
// they have now.
Status DependencyLayerDecoder::applyLayerRefinement() {
  LayerFrameStore* store = pictureStore_.current();
  if (store == nullptr) return Failed;
  RefinementDecoder& refinement = manager_.refinement();
  const int32_t width = 16 * static_cast<int32_t>(widthInMbs_);
  const int32_t height = 16 * static_cast<int32_t>(heightInMbs_);
  H264_RETURN_ON_ERROR(refinedResidual_.create(width, height));
  const ResidualPlanes refined = refinedResidual_.planes();
  Status status = refinement.applyRefinement(refined);
  if (status != Ok) {
    const char* cause = refinement.failureCause();
    return fail(status, cause != nullptr ? cause : "the refinement cannot be applied");
  }
  const SliceHeader& slice = *lastSlice_;
  MbDataControl& control = store->mbData;
  const uint32_t q = std::min<uint32_t>(slice.quality_level, MaxQualityLevels - 1);
  SampleBuffer& residual = handUpStorage_[q].residual;
  H264_RETURN_ON_ERROR(residual.create(width, height));
  H264_RETURN_ON_ERROR(copyPlanes(refined, residual.planes()));
  for (uint32_t i = 0; i < control.count(); ++i)
    if (control.mb(i).isIntra())
      clearMbResidual(residual.planes(), static_cast<int32_t>(i % widthInMbs_), static_cast<int32_t>(i / widthInMbs_));

  const bool keyPicture = slice.use_base_prediction_flag;
  const bool fullReconstruction = closeFilters_ || !slice.pps()->constrained_intra_pred_flag;
  const bool adaptive = fullReconstruction && keyPicture && slice.isP();
  const TexturePlanes picture = store->frame.planes();
  if (adaptive) {
    H264_RETURN_ON_ERROR(predictAdaptively(*store));
  } else if (fullReconstruction && !slice.isI()) {
    H264_RETURN_ON_ERROR(predictInterAgain(*store));
  }
  for (uint32_t i = 0; i < control.count(); ++i) {
    if (!fullReconstruction && !control.mb(i).isIntra()) continue;
    const int32_t column = static_cast<int32_t>(i % widthInMbs_), row = static_cast<int32_t>(i / widthInMbs_);
    if (adaptive)
      addPredictionAndClip(refined, prediction16_.planes(), picture, column, row);
    else
      addPredictionAndClip(refined, prediction_.planes(), picture, column, row);
  }
  openQualityLevel_ = q;
  return Ok;
}

// A key P picture: its prediction from the base representations plus, attenuated where it had
// coefficients before its refinement, the prediction from the differences between each
// reference's decoded picture and its base representation.
Status DependencyLayerDecoder::predictAdaptively(LayerFrameStore& store) {
  const SliceHeader& slice = *lastSlice_;
  if (slice.field_pic_flag || slice.isMbaffFrame())
    return fail(Failed, "adaptive-reference prediction of interlaced key pictures is not decoded yet");
  H264_RETURN_ON_ERROR(widenPlanes(prediction_.planes(), prediction16_));
  const int32_t count = std::min<int32_t>({static_cast<int32_t>(slice.numRefIdxL0Active), lists_.size[0],
                                            ReferenceLists::Capacity});
  if (static_cast<int32_t>(differences_.size()) < count) differences_.resize(static_cast<size_t>(count));
  std::vector<ResidualPlanes> references(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const Picture* entry = lists_.entries[0][i];
    if (entry == nullptr) return fail(NotAvailable, "a reference of the key picture is missing");
    const LayerFrameStore* decoded = pictureStore_.pictureWithPoc(entry->poc);
    if (decoded == nullptr)
      return fail(NotAvailable, "the decoded picture of a key picture's reference is not held any more");
    H264_RETURN_ON_ERROR(pictureDifference(decoded->frame.planes(), entry->planes(), differences_[i]));
    references[static_cast<size_t>(i)] = differences_[i].planes();
  }
  AdaptiveReferenceInputs inputs;
  inputs.target = prediction16_.planes();
  inputs.source = inputs.target;
  inputs.references = references.data();
  inputs.referenceCount = count;
  inputs.filter = AdaptiveReferenceFilter::Bilinear;
  RefinementDecoder& refinement = manager_.refinement();
  Status status = predictAdaptiveReference(inputs, store.mbData, refinement, slice);
  if (status != Ok) return fail(status, "the adaptive-reference prediction of the key picture failed");
  return Ok;
}

// The inter macroblocks of the picture predicted again into the prediction picture, with the
// reference lists and weights of its last slice.
Status DependencyLayerDecoder::predictInterAgain(LayerFrameStore& store) {
  const SliceHeader& slice = *lastSlice_;
  MbDataControl& control = store.mbData;
  const Picture& target = *pictureStore_.currentTarget(lastValues_.dpb);
  MbOutputs outputs;
  outputs.reconstruction = target.planes();
  outputs.prediction = prediction_.planes();
  H264_RETURN_ON_ERROR(manager_.prepareLayerSliceDecode(slice, control, lists_, target, outputs));
  MbDecoder& decoder = manager_.decoder();
  MbBaseInputs inputs;
  inputs.texture = baseTexture_;
  inputs.residual = baseResidual_;
  const bool withBase = slice.baseDependencyId >= 0;
  for (uint32_t i = 0; i < control.count(); ++i) {
    if (!control.mb(i).isInter()) continue;
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(i, access));
    inputs.intraAreas = BaseIntraAreas{};
    if (withBase && access->current->baseModeFlag && resize_.m_iSpatialScalabilityType == 3 &&
        baseControl_ != nullptr && upsampledMotion_.mb(i).isInter()) {
      const char* cause = nullptr;
      Status found = findBaseIntraAreas(resize_, *baseControl_, access->column, access->row, inputs.intraAreas, cause);
      if (found != Ok) return fail(found, cause != nullptr ? cause : "the base layer's intra areas cannot be found");
    }
    Status status = decoder.predictInter(*access, inputs);
    if (status != Ok) {
      const char* cause = decoder.failureCause();
      return fail(status, "macroblock " + std::to_string(i) + " cannot be predicted again after its refinement" +
                              (cause != nullptr ? std::string(": ") + cause : std::string()));
    }
  }
  return Ok;
}

}  // namespace h264
