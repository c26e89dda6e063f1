// The parts of a scalable layer's decoding that field pictures and MBAFF frames add: the
// second field of a frame continuing in its first field's store, the second up-sampling of the
// base motion (field macroblocks) for an MBAFF frame, and which up-sampled motion a macroblock
// of the frame takes.
#include "decoder/dependency_layer_decoder.h"

#include "decoder/motion_upsampling.h"

namespace h264 {

// The second field of a frame decodes into the store of its first field: no slot is taken, the
// macroblocks of the first field stay (both fields share the frame's macroblock records).
Status DependencyLayerDecoder::startSecondField(const SliceHeader& slice, const LayerSliceValues& values,
                                                int32_t topPoc, int32_t bottomPoc) {
  Status status = pictureStore_.startSecondField(values);
  if (status != Ok) return fail(status, "the second field cannot join its first field's frame");
  continuation_ = false;
  H264_RETURN_ON_ERROR(pictureStore_.setPicturePoc(values, topPoc, bottomPoc));
  decodedMbCount_ = 0;
  openPoc_ = PocCalculator::slicePoc(values.dpb.poc, topPoc, bottomPoc);
  openQualityLevel_ = slice.quality_level;
  context_.clearReceivedSliceGroups();
  return Ok;
}

// An MBAFF frame's field macroblocks take the base motion up-sampled once more as field data.
Status DependencyLayerDecoder::upsampleFieldMotion(const SliceHeader&, const InterLayerPicture& base,
                                                   MotionUpsamplingInput& input) {
  if (base.control == nullptr) return Failed;
  H264_RETURN_ON_ERROR(secondUpsampledMotion_.initPicture(widthInMbs_, heightInMbs_, false));
  const char* cause = nullptr;
  Status status = upsampleMotion(*base.control, &resize_, true, input, secondUpsampledMotion_, cause);
  if (status != Ok)
    return fail(status, cause != nullptr ? cause : "the base layer's motion cannot be up-sampled for field macroblocks");
  hasSecondMotion_ = true;
  return Ok;
}

// The up-sampled base motion at the record of a macroblock of the picture: the frame grid's,
// for field macroblocks of an MBAFF frame the second up-sampling's.
MacroblockData* DependencyLayerDecoder::baseMotionOf(const MbDataControl& control, const MacroblockData& mb) {
  const uint32_t index = static_cast<uint32_t>(&mb - &control.mb(0));
  if (hasSecondMotion_ && mb.fieldFlag) return &secondUpsampledMotion_.mb(index);
  return &upsampledMotion_.mb(index);
}

}  // namespace h264
