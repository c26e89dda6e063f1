#pragma once
#include <cstdint>

namespace h264 {

// Block sizes of inter prediction, luma samples; the chroma block of a size has half its width
// and height (4:2:0).
enum PredictionBlockSize : int32_t {
  Block16x16Size = 0,
  Block16x8Size = 1,
  Block8x16Size = 2,
  Block8x8Size = 3,
  Block8x4Size = 4,
  Block4x8Size = 5,
  Block4x4Size = 6,
  PredictionBlockSizeCount = 7,
};

// The size index of a luma block of width x height, -1 when no partition has that shape.
int32_t predictionBlockSize(int32_t width, int32_t height);
int32_t predictionBlockWidth(int32_t size);
int32_t predictionBlockHeight(int32_t size);

// Row stride of the 8-bit blocks the interpolation kernels write.
inline constexpr int32_t kInterpolationStride = 16;

// Luma interpolation of one block (6-tap half samples, averaged quarter samples). src points
// at the integer sample to the upper left of the block's first position; the kernel reads up to
// 2 samples before and 3 after the block in both directions. dst has kInterpolationStride.
using LumaInterpolation = void (*)(const uint8_t* src, int32_t srcStride, uint8_t* dst);

// Chroma interpolation of one block (bilinear in eighth samples); reads one sample beyond the
// block to the right and below. The block size index is that of the luma block.
using ChromaInterpolation = void (*)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t xFrac,
                                     int32_t yFrac);

struct InterpolationKernels {
  LumaInterpolation luma[PredictionBlockSizeCount][16];  // [block size][yFrac * 4 + xFrac], quarter samples
  ChromaInterpolation chroma[PredictionBlockSizeCount];  // [block size]; fractions in eighth samples
};
extern const InterpolationKernels kInterpolationKernels;

// The luma filters of scalable layers, one kernel per block size and quarter position as the
// standard kernels are laid out; every result is clipped to 0..255.
// - four-tap: taps (0, 16, 0, 0), (-1, 14, 4, -1), (-1, 9, 9, -1), (-1, 4, 14, -1) over samples
//   -1 .. 2 per quarter position, horizontal sums first, then vertical, (s + 128) >> 8;
// - reduced complexity: half samples of the six taps with (s + 6) >> 5 across, four taps
//   (-1, 5, 5, -1) with (s + 1) >> 3 down, the centre (H + M) >> 1, quarters as averages of the
//   two nearest of these;
// - smoothed reference: per direction (4 - f, f) for a fraction f, (1, 2, 1) for an integer
//   position, horizontal first, (s + 8) >> 4.
struct LumaKernelTable {
  LumaInterpolation at[PredictionBlockSizeCount][16];  // [block size][yFrac * 4 + xFrac]
};
extern const LumaKernelTable kFourTapLumaKernels;
extern const LumaKernelTable kReducedComplexityLumaKernels;
extern const LumaKernelTable kSmoothedLumaKernels;
// Reduced-complexity chroma, fractions in quarter chroma samples (0..3): averages of the four
// integer samples and their truncated pair means. Reads the same samples as the bilinear kernel.
extern const ChromaInterpolation kReducedComplexityChromaKernels[PredictionBlockSizeCount];

// Weighted sample prediction of one block from the interpolated blocks (kInterpolationStride)
// into the 16-bit prediction (dstStride), each result clipped to 0..255; width 2, 4, 8 or 16.
struct SampleWeights {
  int32_t logWD = 0;
  int32_t w0 = 1;
  int32_t w1 = 1;
  int32_t offset = 0;  // o for one list; (o0 + o1 + 1) >> 1 for two
};
// p0 copied.
void predictPlain(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t width, int32_t height);
// (p0 + p1 + 1) >> 1.
void predictAverage(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t width,
                    int32_t height);
// ((p0 * w0 + 2^(logWD - 1)) >> logWD) + offset; p0 * w0 + offset when logWD is 0.
void predictWeighted(const uint8_t* p0, const SampleWeights& weights, int16_t* dst, int32_t dstStride,
                     int32_t width, int32_t height);
// ((p0 * w0 + p1 * w1 + 2^logWD) >> (logWD + 1)) + offset.
void predictWeightedPair(const uint8_t* p0, const uint8_t* p1, const SampleWeights& weights, int16_t* dst,
                         int32_t dstStride, int32_t width, int32_t height);

// The plain C++ versions of the sample loops above that have SSE2 versions; both give the same
// samples (the tests compare them).
namespace portable {
extern const InterpolationKernels kInterpolationKernels;  // every kernel in plain C++
void predictPlain(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t width, int32_t height);
void predictAverage(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t width,
                    int32_t height);
void predictWeighted(const uint8_t* p0, const SampleWeights& weights, int16_t* dst, int32_t dstStride,
                     int32_t width, int32_t height);
void predictWeightedPair(const uint8_t* p0, const uint8_t* p1, const SampleWeights& weights, int16_t* dst,
                         int32_t dstStride, int32_t width, int32_t height);
}  // namespace portable

}  // namespace h264
