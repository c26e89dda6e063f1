#pragma once
#include <cstdint>
#include <vector>

#include "pictures.h"

namespace synth {

// Where an enhancement layer's picture sees its base layer, and the synthesizer's own model of
// the texture up-sampling a decoder applies for base-mode macroblocks. Sizes and positions are
// in luma samples.
struct LayerGeometry {
  uint32_t baseWidth = 0, baseHeight = 0;   // the base layer picture
  uint32_t width = 0, height = 0;           // the enhancement picture
  uint32_t mode = 0;                        // extended_spatial_scalability
  int32_t windowX = 0, windowY = 0;         // the window the up-sampled base covers
  uint32_t windowWidth = 0, windowHeight = 0;
  int32_t chromaPhaseX = -1, chromaPhaseY = 0;          // chroma_phase_x_plus1 - 1, ..._y_plus1 - 1
  int32_t baseChromaPhaseX = -1, baseChromaPhaseY = 0;  // BaseChromaPhaseXPlus1 - 1, ...Y... - 1

  // 0 same size, 1 dyadic, 3 any other ratio (0 and 1 only with 16-aligned windows, mode < 2).
  uint32_t type() const;
  // The macroblocks whose base_mode_flag may be coded: those wholly inside the window (for types 0
  // and 1 the window is 16-aligned, so these are the macroblocks it covers).
  bool inWindow(uint32_t mbX, uint32_t mbY) const;
  // The base macroblocks (addresses in the base picture) that an enhancement macroblock in the
  // window predicts its mode from.
  std::vector<uint32_t> coveredBaseMbs(uint32_t mbX, uint32_t mbY) const;
};

// The base layer texture as base-mode macroblocks of the enhancement see it: the base picture
// itself (same size, no window), moved into the window (same size, window), or the result of
// the six-tap / bilinear resampler with the window's positions (every other case).
void upsampleTexture(const Picture& base, const LayerGeometry& geometry, Picture& texture);

// The residual of a layer picture (what the layer above predicts from): 16-bit planes.
struct ResidualPicture {
  uint32_t width = 0, height = 0;
  std::vector<int16_t> planes[3];
  void allocate(uint32_t lumaWidth, uint32_t lumaHeight);
  uint32_t planeWidth(int plane) const { return plane == 0 ? width : width / 2; }
};

// The base layer residual as the enhancement's residual prediction sees it: as is (same size,
// no window), moved into the window (same size, 16-aligned window, 0 around it), or up-sampled
// bilinearly inside the base's 4x4 transform blocks (every other case, 0 outside the window).
void upsampleResidual(const ResidualPicture& base, const LayerGeometry& geometry, ResidualPicture& residual);

// The horizontal positions, in 1/16 of a base sample, that output columns 0..outSize-1 of the
// window read (chroma: with the phases, f = 2 * phase, d = 2 * base phase); rows the same way.
std::vector<int32_t> resamplePositions(uint32_t inSize, uint32_t outSize, bool chroma, int32_t phase,
                                       int32_t basePhase);

}  // namespace synth
