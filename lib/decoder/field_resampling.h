#pragma once
#include <cstdint>
#include <string>

#include "bitstream/status.h"
#include "decoder/resampling_positions.h"
#include "macroblock/sample_planes.h"
#include "syntax/resize_parameters.h"

namespace h264 {

// Resampling between pictures of different frame structures (the interlace modes of a record):
// the generic resampler runs between a frame or one field of the base picture and a frame or
// one field of the enhancement picture, each in the geometry of what it reads and writes; an
// enhancement field resampled alone then gives the lines of the other parity of the frame.
//
// Mode 0: frame to frame. Mode 1: each base field to the enhancement field of its parity.
// Modes 2 and 3: the base frame to the enhancement top or bottom field. Modes 4 and 6: the base
// top or bottom field to the enhancement field of the same parity.
struct ResamplingPass {
  int32_t baseParity = -1;    // -1: the base frame; 0, 1: its top or bottom field
  int32_t targetParity = -1;  // the same for the enhancement picture
  // The record in the pass's geometry: a base field has half the base height, an enhancement
  // field half the picture height and half the window's rows.
  ResizeParameters geometry;
  // The vertical chroma phases as the position formulas take them: twice the phase for a
  // frame, the phase - 1 for a top field and the phase + 1 for a bottom field (the enhancement
  // phase by the parity of the enhancement side, the base phase by that of the base side).
  int32_t chromaRowPhase = 0;
  int32_t baseChromaRowPhase = 0;
};

struct ResamplingPlan {
  ResamplingPass passes[2];
  int32_t passCount = 1;
  // The parity of the enhancement field that is resampled alone and completes the frame; -1
  // when the passes write the whole frame.
  int32_t completingParity = -1;
};

// The passes of the record's interlace mode (0 to 6; 5 and 7 never arise and are taken as 4 and
// 6 would be with the same parity).
ResamplingPlan resamplingPlan(const ResizeParameters& parameters);

// The four axes of a pass.
AxisScaling passLumaColumns(const ResamplingPass& pass);
AxisScaling passLumaRows(const ResamplingPass& pass);
AxisScaling passChromaColumns(const ResamplingPass& pass);
AxisScaling passChromaRows(const ResamplingPass& pass);

// Refuses a plan the resamplers cannot carry out (cause names why): a field window whose rows
// are not whole chroma rows of the field (the window's top and height must be multiples of 4
// luma rows when a field is resampled), or rows reduced to below half in a pass.
Status checkResamplingPlan(const ResamplingPlan& plan, std::string& cause);

// A view of a frame or of one of its fields.
template <typename Sample>
PlanesView<Sample> passView(const PlanesView<Sample>& frame, int32_t parity) {
  return parity < 0 ? frame : frame.field(parity);
}

// The lines of the other parity of an enhancement frame whose field of the given parity holds
// the resampled window: inside the window each is interpolated from the six field rows around
// it (luma 1, -5, 20, 20, -5, 1; chroma the two nearest, equally), the rows clamped to the
// window's; outside the window they are 128. parameters: the frame record.
void completeTextureFrame(const TexturePlanes& frame, const ResizeParameters& parameters, int32_t parity);
// The same for a residual: the rounded mean of the two nearest field rows, 0 outside the window.
void completeResidualFrame(const ResidualPlanes& frame, const ResizeParameters& parameters, int32_t parity);

}  // namespace h264
