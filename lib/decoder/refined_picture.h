#pragma once
#include <cstdint>

#include "macroblock/sample_planes.h"

namespace h264 {

// Per-macroblock work on the pictures of a refined picture (frame views, macroblock column and
// row): the refined residual plus the prediction, clipped, into the picture; a macroblock's
// area of a residual cleared; one residual added into another.
void addPredictionAndClip(const ResidualPlanes& residual, const TexturePlanes& prediction, const TexturePlanes& target,
                          int32_t column, int32_t row);
void clearMbResidual(const ResidualPlanes& view, int32_t column, int32_t row);
void addMbResidual(const ResidualPlanes& into, const ResidualPlanes& from, int32_t column, int32_t row);

}  // namespace h264
