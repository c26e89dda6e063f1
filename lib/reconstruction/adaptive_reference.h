#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/sample_buffer.h"
#include "macroblock/sample_planes.h"

namespace h264 {

class MbDataControl;
class RefinementDecoder;
class SliceHeader;

// The luma filters of adaptive-reference prediction, chosen by the adaptive-reference filter
// value of the picture's header: 1 bilinear, 2 four-tap mode B. Both work on signed 16-bit
// samples without clipping and round negative values symmetrically.
namespace AdaptiveReferenceFilter {
inline constexpr int32_t Bilinear = 1;
inline constexpr int32_t FourTapB = 2;
}  // namespace AdaptiveReferenceFilter

// One 16-bit block interpolated at a quarter-sample luma or eighth-sample chroma position.
// src points at the integer sample of the block's first position; dst has its own stride.
// Bilinear luma reads one sample beyond the block to the right and below, four-tap luma one
// before and two after, chroma one beyond.
void interpolateBilinearLuma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride, int32_t width,
                             int32_t height, int32_t xFrac, int32_t yFrac);
void interpolateFourTapBLuma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride, int32_t width,
                             int32_t height, int32_t xFrac, int32_t yFrac);
void interpolateUnclippedChroma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride, int32_t width,
                                int32_t height, int32_t xFrac, int32_t yFrac);
// The reduced-complexity chroma filter with the chroma rounding bit; fractions in eighths.
void interpolateUnclippedReducedChroma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride,
                                       int32_t width, int32_t height, int32_t xFrac, int32_t yFrac);

// The attenuation rules of adaptive-reference prediction on a block of the work buffer
// (stride MbSampleBuffer::Stride); map: significance of the block's coefficients in raster
// order (1 = the coefficient was not zero before refinement).
void attenuateSamples(int16_t* block, int32_t size, int32_t weight);  // a size x size block
void attenuate4x4(int16_t* block, int32_t weight, const uint8_t* map);
void attenuate8x8(int16_t* block, int32_t weight, const uint8_t* map);
// The four 4x4 blocks of one chroma component (8x8 samples), map of 64 entries block after block.
void attenuateChroma(int16_t* block, int32_t weight, const uint8_t* map);

struct AdaptiveReferenceInputs {
  ResidualPlanes target;  // the picture's prediction from the base representations (16-bit)
  ResidualPlanes source;  // may be the target itself
  // List 0 of the prediction: per reference index the difference between a reference
  // picture's refined reconstruction and its base representation, margins filled.
  const ResidualPlanes* references = nullptr;
  int32_t referenceCount = 0;
  int32_t filter = AdaptiveReferenceFilter::Bilinear;
};

// Adaptive-reference prediction of a refined key picture (P slices): every inter macroblock of
// the target gets, on top of the source, the motion-compensated prediction from the reference
// list attenuated in the transform domain where the picture already had coefficients before
// its refinement (sample by sample where it had none), with the weights of the slice header
// (base_ref_weight_for_zero_base_coeff and _block). The coded blocks, cbp, transform sizes and
// significance are those prepareMotionRefinement kept; the motion is the picture's (refined)
// motion. Failed without them, for field pictures and MBAFF frames (not built), another filter
// value, an index outside the list, or pictures of another size.
Status predictAdaptiveReference(const AdaptiveReferenceInputs& inputs, MbDataControl& control,
                                const RefinementDecoder& decoder, const SliceHeader& slice);

}  // namespace h264
