#pragma once
#include <cstdint>
#include <string>

#include "bitstream/status.h"
#include "macroblock/sample_buffer.h"
#include "macroblock/sample_planes.h"

namespace h264 {

class BitReadBuffer;
class RefinementDecoder;
class SliceHeader;

// Per-macroblock work on the pictures of a refined picture (frame views, macroblock column and
// row): the refined residual plus the prediction, clipped, into the picture; a macroblock's
// area of a residual cleared; one residual added into another.
void addPredictionAndClip(const ResidualPlanes& residual, const TexturePlanes& prediction, const TexturePlanes& target,
                          int32_t column, int32_t row);
void addPredictionAndClip(const ResidualPlanes& residual, const ResidualPlanes& prediction, const TexturePlanes& target,
                          int32_t column, int32_t row);
void clearMbResidual(const ResidualPlanes& view, int32_t column, int32_t row);
void addMbResidual(const ResidualPlanes& into, const ResidualPlanes& from, int32_t column, int32_t row);

// enhanced − base, sample by sample, into out (sized to the views), margins included: both
// pictures have their borders extended (32 luma columns and 64 rows, half for chroma).
Status pictureDifference(const TexturePlanes& enhanced, const TexturePlanes& base, SampleBuffer& out);
// A 16-bit copy of a texture's visible samples.
Status widenPlanes(const TexturePlanes& from, SampleBuffer& out);

// One refinement slice into the open refinement picture (open: its working header). A key P
// picture (keyP) takes the slice's adaptive-reference settings first, and its first slice of
// quality_level 1 prepares motion refinement. A failure gives its cause.
Status decodeRefinementInto(RefinementDecoder& refinement, SliceHeader& open, const SliceHeader& slice,
                            BitReadBuffer& bits, bool keyP, std::string& cause);

}  // namespace h264
