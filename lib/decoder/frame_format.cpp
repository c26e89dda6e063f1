#include "decoder/frame_format.h"

#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {

// The chroma phase of a scalable layer in half luma samples from the centre of its 2x2 luma
// samples (chroma_phase_x_plus1 - 1, chroma_phase_y_plus1 - 1) names one of the six locations of
// Figure E-1: x -1 is co-sited with the left column, 0 between the columns; y -1 co-sited with
// the upper row, 0 between the rows, 1 co-sited with the lower row.
int32_t chromaLocationOfPhase(uint32_t phaseXPlus1, uint32_t phaseYPlus1) {
  if (phaseXPlus1 > 1 || phaseYPlus1 > 2) return -1;
  static constexpr int32_t types[3][2] = {{2, 3}, {0, 1}, {4, 5}};  // [y + 1][x + 1]
  return types[phaseYPlus1][phaseXPlus1];
}

}  // namespace

FrameFormat frameFormatOf(const SequenceParameterSet& sps) {
  FrameFormat format;
  if (sps.frame_cropping_flag) {
    format.cropLeft = sps.cropLeft();
    format.cropRight = sps.cropRight();
    format.cropTop = sps.cropTop();
    format.cropBottom = sps.cropBottom();
  }
  format.fieldCoding = !sps.frame_mbs_only_flag;
  format.chromaSampleLocType = chromaLocationOfPhase(sps.chroma_phase_x_plus1, sps.chroma_phase_y_plus1);
  if (!sps.vui_parameters_present_flag) return format;
  const VuiParameters& vui = sps.vui;
  if (!vui.sampleAspectRatio(format.sarWidth, format.sarHeight)) format.sarWidth = format.sarHeight = 0;
  if (!vui.frameRate(format.frameRateNumerator, format.frameRateDenominator))
    format.frameRateNumerator = format.frameRateDenominator = 0;
  if (vui.chroma_loc_info_present_flag)
    format.chromaSampleLocType = static_cast<int32_t>(vui.chroma_sample_loc_type_top_field);
  return format;
}

}  // namespace h264
