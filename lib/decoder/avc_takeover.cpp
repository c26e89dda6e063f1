// Quality enhancements of the AVC layer in slices of the scalable extension: slices of
// dependency_id 0 with quality_level 1 and above that are not progressive refinement slices.
// Layer 0's decoder decodes them into pictures of its own: quality_level 1 over the AVC picture
// of its access unit (the same size, so inter-layer prediction needs no resampling), each level
// above over the level below. From the first access unit that carries such slices on, layer 0
// outputs the pictures: in access units without them it takes the AVC picture over, so that its
// picture buffer holds a picture of every access unit. A closed picture of layer 0 becomes the
// picture that later AVC pictures predict from (the AVC reference of its POC takes its samples):
// the AVC layer's motion compensation follows the highest quality decoded.
#include <algorithm>

#include "decoder/base_layer_decoder.h"
#include "decoder/border_extension.h"
#include "decoder/dependency_layer_decoder.h"
#include "decoder/layer_control_manager.h"
#include "decoder/scalable_decoder.h"
#include "decoder/slice_values.h"

namespace h264 {

// A slice of the access unit being scanned.
void ScalableDecoder::noteAvcQualitySlice(const SliceHeader& header) {
  if (!header.isScalable() || header.dependency_id != 0 || header.quality_level == 0 ||
      header.isProgressiveRefinement() || !layers_->layer0IsAvc())
    return;
  accessUnitAvcQuality_ = true;
  avcQualityLayers_ = true;
}

Status ScalableDecoder::decodeAvcQualitySlice(PictureSlot*& slot) {
  const SliceHeader& slice = *current_;
  if (slice.field_pic_flag)
    return fail(Failed, "quality enhancements of AVC field pictures in slices of the scalable extension are not decoded yet");
  if (slice.baseDependencyId > 0)
    return fail(Failed, "a slice of dependency_id 0 names a base layer of dependency_id " +
                            std::to_string(slice.baseDependencyId));
  // A stream whose scan did not see the slice (it is decoded all the same).
  avcQualityLayers_ = true;
  DependencyLayerDecoder& layer = *layerDecoders_[0];
  layer.setAvcBase(true);
  PocCalculator poc = layer.pocState();
  int32_t top = 0, bottom = 0;
  const PocSliceValues values = pocValuesOf(slice);
  H264_RETURN_ON_ERROR(poc.computePoc(*slice.sps(), values, top, bottom));
  const int32_t slicePoc = PocCalculator::slicePoc(values, top, bottom);
  const InterLayerPicture* base = slice.baseDependencyId == 0 ? basePictureOf(slice, slicePoc) : nullptr;
  const bool avcOfThisPoc = !baseLayer_->takeoverCopy().empty() && baseLayer_->takeoverPoc() == slicePoc;
  layer.setAvcPicture(avcOfThisPoc ? baseLayer_->takeoverCopy() : TexturePlanes{});
  if (slice.use_base_prediction_flag && slice.quality_level == 1 && !avcOfThisPoc)
    return fail(Failed, "the key picture of POC " + std::to_string(slicePoc) + " has no AVC picture to keep as its base representation");
  layer.setRefinementExpected(refinementSliceSeen_);
  Status status = layer.decodeLayerSlice(slice, *bits_, *headerReader_, base, target_ == 0, slot);
  if (status != Ok && failureCause_.empty()) failureCause_ = layer.failureCause();
  return status;
}

Status ScalableDecoder::takeAvcPicture(PictureSlot*& slot) {
  if (current_ == nullptr || baseLayer_->takeoverCopy().empty()) return Failed;
  DependencyLayerDecoder& layer = *layerDecoders_[0];
  Status status = layer.takeAvcPicture(*current_, baseLayer_->takeoverCopy(), slot);
  if (status != Ok && failureCause_.empty()) failureCause_ = layer.failureCause();
  return status;
}

// Every layer closes the picture that the next slice does not refine; a picture of layer 0 over
// the AVC layer that closes becomes the AVC reference of its POC.
Status ScalableDecoder::closeLayerPictures(const SliceHeader* next) {
  for (uint32_t d = 0; d < 8; ++d) {
    DependencyLayerDecoder& layer = *layerDecoders_[d];
    const bool enhancing = d == 0 && avcQualityLayers_ && layers_->layer0IsAvc() && layer.pictureAwaitingClose();
    Status status = layer.closeLayerPicture(next);
    if (status != Ok) return fail(status, layer.failureCause());
    if (enhancing && !layer.pictureAwaitingClose()) H264_RETURN_ON_ERROR(enhanceAvcReference(layer.openPoc()));
  }
  return Ok;
}

// The AVC reference frame of that POC takes the samples of layer 0's picture.
Status ScalableDecoder::enhanceAvcReference(int32_t poc) {
  const Picture* enhanced = layerDecoders_[0]->storedPicture(poc);
  if (enhanced == nullptr) return Ok;  // output and released: not a reference
  for (FrameStore* store : baseLayer_->pictureBuffer().held()) {
    if (store->nonExisting || !store->frameShortTerm() || store->outputStructure != 0 || store->slot == nullptr ||
        std::min(store->topPoc, store->bottomPoc) != poc)
      continue;
    if (store->frame.width != enhanced->width || store->frame.height != enhanced->height)
      return fail(Failed, "a quality enhancement of the AVC layer has another size than its picture");
    H264_RETURN_ON_ERROR(copyPlanes(enhanced->planes(), store->frame.planes()));
    extendBorders(store->frame);
    return Ok;
  }
  return Ok;
}

const Picture* DependencyLayerDecoder::storedPicture(int32_t poc) const {
  const LayerFrameStore* store = pictureStore_.pictureWithPoc(poc);
  return store != nullptr ? &store->frame : nullptr;
}

Status DependencyLayerDecoder::keepAvcBaseRepresentation() {
  if (avcPicture_.empty()) return fail(Failed, "the key picture has no AVC picture to keep as its base representation");
  return copyPlanes(avcPicture_, workPicture_.planes());
}

Status DependencyLayerDecoder::takeAvcPicture(const SliceHeader& avcSlice, const TexturePlanes& decoded,
                                              PictureSlot*& slot) {
  failureCause_.clear();
  if (!setUp_ || waitingForIdr_) return Ok;
  if (avcSlice.field_pic_flag)
    return fail(Failed, "AVC field pictures are not taken over by a layer of quality enhancements yet");
  const LayerSliceValues values = layerValuesOf(avcSlice);
  int32_t topPoc = 0, bottomPoc = 0;
  H264_RETURN_ON_ERROR(poc_.computePoc(*avcSlice.sps(), values.dpb.poc, topPoc, bottomPoc));
  H264_RETURN_ON_ERROR(startPicture(avcSlice, slot, values, topPoc, bottomPoc));
  openPictureSize_ = static_cast<int32_t>(avcSlice.picSizeInMbs());
  lastSlice_ = std::make_shared<SliceHeader>(avcSlice);
  lastValues_ = values;
  LayerFrameStore& store = *pictureStore_.current();
  if (store.frame.width != decoded.width || store.frame.height != decoded.height)
    return fail(Failed, "the AVC picture has another size than the layer of its quality enhancements");
  H264_RETURN_ON_ERROR(copyPlanes(decoded, store.frame.planes()));
  // The store's macroblocks are those of no picture of this layer: cleared, not left from the
  // picture the store held before.
  H264_RETURN_ON_ERROR(store.mbData.initPicture(widthInMbs_, heightInMbs_, false));
  store.header = lastSlice_;
  decodedMbCount_ = openPictureSize_;
  awaitingClose_ = false;
  // A key picture's base representation is the AVC picture as well.
  const bool keyPicture = avcSlice.use_base_prediction_flag;
  Status status = pictureStore_.finishPicture(values, keyPicture ? &decoded : nullptr);
  if (status != Ok) return fail(status, "the layer's picture store cannot store the AVC picture (its reference marking)");
  if (keyPicture && avcSlice.store_base_rep_flag) {
    status = pictureStore_.applyBaseMarking(values);
    if (status != Ok) return fail(status, "the marking of base representations cannot be carried out");
  }
  return Ok;
}

}  // namespace h264
