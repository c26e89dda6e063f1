// Lost pictures of the AVC layer: the picture that concealment's header describes is started
// like a decoded one, its samples made by the chosen method instead of from slice data, and
// stored without the loop filter.
#include "decoder/base_layer_decoder.h"
#include "decoder/border_extension.h"
#include "decoder/concealed_pictures.h"
#include "decoder/concealment_header.h"
#include "decoder/slice_values.h"
#include "reconstruction/mb_decoder.h"

namespace h264 {

// Takes only headers marked as concealed. A picture still open is closed before startFrame makes
// the new one current, and the lists are built only after that, from the pictures held by then.
Status BaseLayerDecoder::decodeConcealedAvcFrame(const SliceHeader& slice, uint32_t mode, PictureSlot*& slot) {
  failureCause_.clear();
  if (!slice.concealed) return Failed;
  DpbSliceValues values = dpbValuesOf(slice);
  if (pictureOpen_) H264_RETURN_ON_ERROR(closeOpenPicture());
  H264_RETURN_ON_ERROR(activateSequence(slice));
  int32_t topPoc = 0, bottomPoc = 0;
  H264_RETURN_ON_ERROR(poc_.computePoc(*slice.sps(), values.poc, topPoc, bottomPoc));
  H264_RETURN_ON_ERROR(startFrame(slice, values, slot, topPoc, bottomPoc));
  lastSlice_.emplace(slice);
  // The test tells whether a short-term picture with this frame_num is held. The current picture
  // is left out: startFrame has already put it in the buffer, but it cannot be its own reference.
  dropUnmetReordering(*lastSlice_, [this](uint32_t frameNum) {
    for (const FrameStore* store : dpb_.held())
      if (store != dpb_.current() && store->isShortTerm() && store->frame_num == frameNum) return true;
    return false;
  });
  // Derived again because the header copy may have just changed, and the lists must follow the
  // changed one.
  lastValues_ = values = dpbValuesOf(*lastSlice_);
  Status status = dpb_.initSliceLists(values, lists_);
  if (status != Ok) return fail(status, "the reference picture list of a concealed picture cannot be built");
  H264_RETURN_ON_ERROR(concealMacroblocks(*lastSlice_, mode));
  const char type = lastSlice_->isB() ? 'B' : 'P';
  const int32_t poc = PocCalculator::slicePoc(values.poc, topPoc, bottomPoc);
  messages_->printOutput("  Frame %4d ( LId 0, TL X, QL 0, AVC-%c, BId-1, AP 0, QP%3d, V )\n", poc, type,
                         static_cast<int>(lastSlice_->sliceQp()));
  return finishConcealedPicture();
}

// Skipped macroblocks are predicted by the reconstruction (P_Skip, temporal direct); a copy and
// a mid-grey picture are written directly, with records that say what they are.
Status BaseLayerDecoder::concealMacroblocks(const SliceHeader& slice, uint32_t mode) {
  FrameStore& store = *dpb_.current();
  MbDataControl& control = store.mbData;
  const Picture& target = *dpb_.currentTarget(lastValues_);
  const Picture* reference = lists_.size[0] > 0 ? lists_.entries[0][0] : nullptr;
  // Any mode but Copy predicts skipped macroblocks if the references allow it. A B picture needs
  // both lists: with one entry in list 0 and none in list 1, it is copied from that entry instead.
  const bool skip = mode != ConcealmentMode::Copy && reference != nullptr && (!slice.isB() || lists_.size[1] > 0);
  if (handsUp_) {
    H264_RETURN_ON_ERROR(handUpStorage_.residual.create(store.frame.width, store.frame.height));
    // A copied or grey picture writes no residual, so the layer above must find zeros here.
    handUpStorage_.residual.clear();
  }
  if (!skip) {
    if (reference != nullptr) H264_RETURN_ON_ERROR(copyPlanes(reference->planes(), target.planes()));
    else fillMidGrey(target.planes());
    return markConcealedMacroblocks(control, slice, reference);
  }
  // The records must stand before decodeBase runs, since no slice data fills them.
  H264_RETURN_ON_ERROR(markSkippedMacroblocks(control, slice));
  H264_RETURN_ON_ERROR(layers_.prepareSlice(slice, MbPass::Decode, control, lists_, target, nullptr));
  MbDecoder& decoder = layers_.decoder();
  if (handsUp_) {
    // The outputs are read back after prepareSlice and only the residual is replaced, so the other
    // targets stay as they were set.
    MbOutputs outputs = decoder.outputs();
    outputs.residual = handUpStorage_.residual.planes();
    decoder.setOutputs(outputs);
  }
  const uint32_t count = slice.picSizeInMbs();
  for (uint32_t address = 0; address < count; ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    Status status = decoder.decodeBase(*access, true);
    if (status != Ok)
      return fail(status, "concealed macroblock " + std::to_string(address) + " cannot be predicted");
  }
  return Ok;
}

// As a decoded picture is finished, without the loop filter.
Status BaseLayerDecoder::finishConcealedPicture() {
  FrameStore* store = dpb_.current();
  if (store == nullptr || !lastSlice_) return Failed;
  const Picture& picture = *dpb_.currentTarget(lastValues_);
  H264_RETURN_ON_ERROR(layers_.prepareSlice(*lastSlice_, MbPass::WholePicture, store->mbData, lists_, picture, nullptr));
  if (handsUp_) {
    // No loop filter runs between these two calls, so both hand up unfiltered samples.
    H264_RETURN_ON_ERROR(handUpTexture(*store));
    H264_RETURN_ON_ERROR(handUpDeblockedTexture(*store));
  }
  extendBorders(store->frame);
  // The picture counts as the last one before it is stored, so this state holds even if storing
  // fails.
  pictureOpen_ = false;
  lastPicture_ = openIdentity_;
  lastPictureValid_ = true;
  return dpb_.storePicture(lastValues_, poc_);
}

}  // namespace h264
