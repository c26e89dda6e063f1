// Progressive refinement of AVC pictures (refinement slices of dependency_id 0 over an AVC
// layer): a complete picture of an access unit that carries refinement slices waits for them
// before it is filtered and stored; its refined residual plus its prediction then replace its
// samples, and the layer above may take the refined picture as its base.
#include <algorithm>
#include <vector>

#include "decoder/base_layer_decoder.h"
#include "decoder/border_extension.h"
#include "decoder/refined_picture.h"
#include "decoder/slice_values.h"
#include "reconstruction/adaptive_reference.h"
#include "reconstruction/mb_decoder.h"
#include "reconstruction/refinement_decoder.h"

namespace h264 {

namespace {

const char* structureName(const SliceHeader& slice) {
  return !slice.field_pic_flag ? "FRAME" : slice.bottom_field_flag ? "BOT_FIELD" : "TOP_FIELD";
}

}  // namespace

// True while the finished picture still waits and next is a refinement slice of the same quality
// level or the one above: after level 1, levels 1 and 2 continue the picture, 0 and 3 do not. The
// POC is not compared here; decodeRefinementSlice does that.
bool BaseLayerDecoder::refinesCompletePicture(const SliceHeader& next) const {
  if (!awaitingClose_ || !lastSlice_ || !next.isProgressiveRefinement() || next.dependency_id != 0) return false;
  const uint32_t quality = lastSlice_->quality_level;
  return next.quality_level == quality || next.quality_level == quality + 1;
}

// With next null the waiting picture is closed unconditionally; with a slice that still refines
// it, nothing happens yet. A refinement that was opened is applied before storeCompletePicture,
// since the samples must be final by then.
Status BaseLayerDecoder::closeRefinablePicture(const SliceHeader* next) {
  if (!awaitingClose_ || (next != nullptr && refinesCompletePicture(*next))) return Ok;
  // Cleared before the steps that can fail, so a later call does not try to close the same picture
  // again.
  awaitingClose_ = false;
  FrameStore* store = dpb_.current();
  if (store == nullptr || !lastSlice_) return Failed;
  if (refinementOpen_) {
    refinementOpen_ = false;
    RefinementDecoder& refinement = layers_.refinement();
    Status status = refinement.refinementDecoded() ? applyRefinement(*store) : Ok;
    // The refinement picture is closed even when applying it failed; only then are the two results
    // looked at, that of applying first.
    Status closed = refinement.closeRefinementPicture();
    H264_RETURN_ON_ERROR(status);
    H264_RETURN_ON_ERROR(closed);
  }
  return storeCompletePicture();
}

// Slices that do not fit the waiting picture by POC, frame structure or quality level are skipped
// with Ok, so decoding goes on without them. The first one that fits opens the refinement, and
// only then can slot be taken.
Status BaseLayerDecoder::decodeRefinementSlice(const SliceHeader& slice, BitReadBuffer& bits, PictureSlot*& slot) {
  failureCause_.clear();
  if (!awaitingClose_ || !lastSlice_) {
    if (lastPictureValid_ && lastValues_.poc.field_pic_flag)
      return fail(Failed, "progressive refinement of AVC field pictures is not decoded yet");
    return Ok;
  }
  RefinementDecoder& refinement = layers_.refinement();
  // Further slices of a refinement that was cut short are skipped, but closeRefinablePicture may
  // still apply what was decoded before.
  if (refinementOpen_ && refinement.cutShort()) return Ok;
  SliceHeader& open = *lastSlice_;
  // A copy does the computing, so a slice that is then skipped leaves poc_ as it was.
  PocCalculator poc = poc_;
  int32_t top = 0, bottom = 0;
  const PocSliceValues values = pocValuesOf(slice);
  if (poc.computePoc(*slice.sps(), values, top, bottom) != Ok) return Ok;
  const FrameStore* store = dpb_.current();
  if (store == nullptr) return Failed;
  // A frame's POC is the smaller of its two fields' POCs: with top 8 and bottom 9, the slice must
  // give 8 as well.
  const int32_t openPoc = std::min(store->topPoc, store->bottomPoc);
  if (PocCalculator::slicePoc(values, top, bottom) != openPoc || slice.field_pic_flag) return Ok;
  const uint32_t quality = open.quality_level;
  if ((slice.quality_level != quality && slice.quality_level != quality + 1) || slice.quality_level > qualityLimit_)
    return Ok;
  if (!refinementOpen_) H264_RETURN_ON_ERROR(openRefinement(slot));
  messages_->printOutput("  FGS   %4d ( LId%2d, TL%2d, QL%2d, PrRef,        MR %d, QP%3d, %s )\n", openPoc,
                         static_cast<int>(slice.dependency_id), static_cast<int>(slice.temporal_level),
                         static_cast<int>(slice.quality_level), slice.adaptive_prediction_flag ? 1 : 0,
                         static_cast<int>(slice.sliceQp()), structureName(slice));
  std::string cause;
  Status status = decodeRefinementInto(refinement, open, slice, bits, open.isP() && slice.temporal_level == 0, cause);
  return status == Ok || cause.empty() ? status : fail(status, cause);
}

// A reference picture keeps what it is before its refinement, loop-filtered, as its base
// representation (in the slot the refinement slice brought).
Status BaseLayerDecoder::openRefinement(PictureSlot*& slot) {
  FrameStore* store = dpb_.current();
  if (store == nullptr) return Failed;
  // Only a picture that others may reference needs a base representation; otherwise slot stays
  // with the caller.
  if (lastValues_.poc.nal_ref_idc != 0) {
    if (slot == nullptr) return Failed;
    H264_RETURN_ON_ERROR(dpb_.keepBaseRepresentation(slot));
    slot = nullptr;
    const Picture& base = store->baseFrame;
    H264_RETURN_ON_ERROR(layers_.prepareSlice(*lastSlice_, MbPass::WholePicture, store->mbData, lists_, base, nullptr));
    // Filtering comes before the border extension, so that the margins repeat filtered samples.
    // The target is the base representation, not the picture's own frame, whose samples are still
    // to be refined.
    H264_RETURN_ON_ERROR(filterPicture(*store, base));
    extendBorders(base);
  }
  RefinementDecoder& refinement = layers_.refinement();
  if (refinement.pictureOpen()) H264_RETURN_ON_ERROR(refinement.closeRefinementPicture());
  RefinementPictureInputs inputs;
  inputs.groupReceived = context_.sliceGroupReceived;
  inputs.lists = &lists_;
  inputs.current = dpb_.currentTarget(lastValues_);
  Status status = refinement.openRefinementPicture(*lastSlice_, store->mbData, inputs);
  if (status != Ok) {
    const char* cause = refinement.failureCause();
    return fail(status, cause != nullptr ? cause : "the picture cannot be opened for refinement");
  }
  // Set only once opening has succeeded, so after a failure closeRefinablePicture goes straight on
  // to storing the picture.
  refinementOpen_ = true;
  return Ok;
}

// The refined residual plus the prediction, which inter macroblocks form again with the motion
// they have after refinement (where the picture is reconstructed whole).
Status BaseLayerDecoder::applyRefinement(FrameStore& store) {
  RefinementDecoder& refinement = layers_.refinement();
  const Picture& frame = store.frame;
  H264_RETURN_ON_ERROR(refinedResidual_.create(frame.width, frame.height));
  const ResidualPlanes refined = refinedResidual_.planes();
  Status status = refinement.applyRefinement(refined);
  if (status != Ok) {
    const char* cause = refinement.failureCause();
    return fail(status, cause != nullptr ? cause : "the refinement cannot be applied");
  }
  const SliceHeader& slice = *lastSlice_;
  MbDataControl& control = store.mbData;
  const uint32_t widthInMbs = static_cast<uint32_t>(frame.width / 16);
  // False only when the picture is handed up, uses constrained intra prediction and has no base
  // prediction. Then only intra macroblocks get new samples; inter ones keep theirs, and their
  // refinement reaches the layer above through the residual.
  const bool fullReconstruction =
      !handsUp_ || !slice.pps()->constrained_intra_pred_flag || slice.use_base_prediction_flag;
  const bool adaptive = fullReconstruction && slice.use_base_prediction_flag && slice.isP();
  if (adaptive) {
    H264_RETURN_ON_ERROR(predictAdaptively(store));
  } else if (fullReconstruction && !slice.isI()) {
    MbOutputs outputs;
    outputs.reconstruction = frame.planes();
    outputs.prediction = prediction_.planes();
    H264_RETURN_ON_ERROR(layers_.prepareSlice(slice, MbPass::Decode, control, lists_, frame, nullptr));
    MbDecoder& decoder = layers_.decoder();
    decoder.setOutputs(outputs);
    for (uint32_t i = 0; i < control.count(); ++i) {
      // Intra macroblocks are not predicted again: the loop below adds the residual to what
      // prediction_ already holds for them.
      if (!control.mb(i).isInter()) continue;
      MbAccess* access = nullptr;
      H264_RETURN_ON_ERROR(control.initMbAddress(i, access));
      Status predicted = decoder.predictInter(*access, MbBaseInputs{}, true);
      if (predicted != Ok)
        return fail(predicted, "macroblock " + std::to_string(i) + " cannot be predicted again after its refinement");
    }
  }
  for (uint32_t i = 0; i < control.count(); ++i) {
    if (!fullReconstruction && !control.mb(i).isIntra()) continue;
    // With a width of 352, widthInMbs is 22, so macroblock 45 lies in column 1 of row 2.
    const int32_t column = static_cast<int32_t>(i % widthInMbs), row = static_cast<int32_t>(i / widthInMbs);
    if (adaptive)
      addPredictionAndClip(refined, prediction16_.planes(), frame.planes(), column, row);
    else
      addPredictionAndClip(refined, prediction_.planes(), frame.planes(), column, row);
  }
  if (handsUp_) H264_RETURN_ON_ERROR(handUpRefined(store, refined));
  return Ok;
}

// A key P picture: its prediction from the base representations plus, attenuated where it had
// coefficients before its refinement, the prediction from the differences between each
// reference's refined picture and its base representation.
Status BaseLayerDecoder::predictAdaptively(FrameStore& store) {
  const SliceHeader& slice = *lastSlice_;
  // Wider samples are needed because adding the differences can leave the range 0 to 255; clipping
  // waits until the residual has been added too.
  H264_RETURN_ON_ERROR(widenPlanes(prediction_.planes(), prediction16_));
  // The list may hold fewer pictures than the header asks for: 3 active indices over a list of 2
  // give 2 references.
  const int32_t count = std::min<int32_t>({static_cast<int32_t>(slice.numRefIdxL0Active), lists_.size[0],
                                            ReferenceLists::Capacity});
  if (static_cast<int32_t>(differences_.size()) < count) differences_.resize(static_cast<size_t>(count));
  std::vector<ResidualPlanes> references(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const Picture* entry = lists_.entries[0][i];
    if (entry == nullptr || entry->frameStore == nullptr)
      return fail(NotAvailable, "a reference of the key picture is missing");
    // The list entry is compared with the frame of its own store. Where both are the same picture,
    // the difference is zero and the reference adds nothing.
    H264_RETURN_ON_ERROR(pictureDifference(entry->frameStore->frame.planes(), entry->planes(), differences_[i]));
    references[static_cast<size_t>(i)] = differences_[i].planes();
  }
  AdaptiveReferenceInputs inputs;
  inputs.target = prediction16_.planes();
  // Source and target are the same planes, so the prediction is updated in place.
  inputs.source = inputs.target;
  inputs.references = references.data();
  inputs.referenceCount = count;
  inputs.filter = AdaptiveReferenceFilter::Bilinear;
  Status status = predictAdaptiveReference(inputs, store.mbData, layers_.refinement(), slice);
  if (status != Ok) return fail(status, "the adaptive-reference prediction of the key picture failed");
  return Ok;
}

// The refined picture before the loop filter, its residual without the intra macroblocks, and
// its macroblocks, for a layer above whose base is a refinement level of the AVC layer.
Status BaseLayerDecoder::handUpRefined(const FrameStore& store, const ResidualPlanes& residual) {
  const Picture& frame = store.frame;
  const MbDataControl& control = store.mbData;
  const uint32_t widthInMbs = static_cast<uint32_t>(frame.width / 16);
  H264_RETURN_ON_ERROR(refinedStorage_.texture.create(frame.width, frame.height));
  H264_RETURN_ON_ERROR(copyPlanes(frame.planes(), refinedStorage_.texture.planes()));
  H264_RETURN_ON_ERROR(refinedStorage_.residual.create(frame.width, frame.height));
  const ResidualPlanes up = refinedStorage_.residual.planes();
  H264_RETURN_ON_ERROR(copyPlanes(residual, up));
  for (uint32_t i = 0; i < control.count(); ++i)
    if (control.mb(i).isIntra())
      clearMbResidual(up, static_cast<int32_t>(i % widthInMbs), static_cast<int32_t>(i / widthInMbs));
  // Starting from handUp_ keeps every field that is not replaced below as it was for the unrefined
  // picture.
  refinedUp_ = handUp_;
  refinedUp_.qualityLevel = lastSlice_->quality_level;
  // The header is copied, because lastSlice_ changes with later pictures while the receiver may
  // still hold this one.
  refinedUp_.header = std::make_shared<const SliceHeader>(*lastSlice_);
  refinedUp_.texture = refinedStorage_.texture.planes();
  // Left empty, as the loop filter has not yet run on the refined samples.
  refinedUp_.deblockedTexture = {};
  refinedUp_.residual = up;
  refinedUp_.source = this;
  return Ok;
}

}  // namespace h264
