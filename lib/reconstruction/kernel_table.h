#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/status.h"
#include "reconstruction/interpolation.h"

namespace h264 {

// The sample kernels of AVC reconstruction straight into 8-bit pictures, one table per
// instruction set: the plain C++ kernels, SSE4.1 and AVX2 (each falls back to the set below it
// for a kernel it has no version of). The best set the processor supports is chosen once, when
// the table is first asked for; every set gives the same samples as the plain one.
enum class KernelSet : int32_t { Plain = 0, Sse41 = 1, Avx2 = 2 };

// Luma prediction of one block (6-tap half samples, averaged quarter samples) into dst. src
// points at the integer sample to the upper left of the block's first position; the kernel reads
// 2 samples before and 3 after the block in both directions and writes the block alone.
using LumaPredictionKernel = void (*)(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride);
// Chroma prediction (bilinear in eighth samples) of one block of both chroma planes, which share
// the vector and the strides; reads one sample beyond the block to the right and below.
using ChromaPredictionKernel = void (*)(uint8_t* dstCb, uint8_t* dstCr, ptrdiff_t dstStride, const uint8_t* srcCb,
                                        const uint8_t* srcCr, ptrdiff_t srcStride, int32_t xFrac, int32_t yFrac);
// The sample prediction of a block from one or two interpolated blocks (kInterpolationStride
// apart) into dst: the average, or the weighted forms of predictWeighted and predictWeightedPair.
using AverageKernel = void (*)(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const uint8_t* p1, int32_t height);
using WeightedKernel = void (*)(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const SampleWeights& weights,
                                int32_t height);
using WeightedPairKernel = void (*)(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const uint8_t* p1,
                                    const SampleWeights& weights, int32_t height);
// An inverse transform (with the (x + 32) >> 6 rounding) added into a block of samples, each
// clipped to 0..255; the DC forms for a block whose only non-zero coefficient is its DC.
using ResidualKernel = void (*)(uint8_t* dst, ptrdiff_t stride, const int16_t* coefficients);
using DcResidualKernel = void (*)(uint8_t* dst, ptrdiff_t stride, int32_t dc);
// The deblocking of one edge (8.7.2): q0 points at the first q0 sample, the sample lines are
// stride apart (the rows of a vertical edge, the columns of a horizontal one); bs holds the
// strengths of the four 4x4 blocks along it (four luma lines or two chroma lines each), indexA
// and indexB the clipped table indices of the edge.
using EdgeKernel = void (*)(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB);

struct KernelTable {
  LumaPredictionKernel luma[PredictionBlockSizeCount][16];  // [block size][yFrac * 4 + xFrac]
  ChromaPredictionKernel chroma[PredictionBlockSizeCount];  // [luma block size]
  // [log2(width) - 1] for blocks 2, 4, 8 and 16 samples wide.
  AverageKernel average[4];
  WeightedKernel weighted[4];
  WeightedPairKernel weightedPair[4];
  ResidualKernel inverse4x4Add;
  ResidualKernel inverse8x8Add;
  DcResidualKernel dc4x4Add;
  DcResidualKernel dc8x8Add;
  EdgeKernel lumaEdge[2];    // [0] vertical edges, [1] horizontal edges: 16 lines
  EdgeKernel chromaEdge[2];  // 8 lines
};

// The table of the chosen set.
const KernelTable& kernels();
KernelSet activeKernelSet();
// The best set this processor runs.
KernelSet bestKernelSet();
bool kernelSetSupported(KernelSet set);
// The table of a set the processor runs (tests compare the sets); the plain one otherwise.
const KernelTable& kernelTable(KernelSet set);
// Makes a supported set the chosen one (for tests and measurements); Failed for one the processor
// does not run.
Status selectKernelSet(KernelSet set);
const char* kernelSetName(KernelSet set);

// The width index of the average and weighting kernels.
inline int32_t widthIndexOf(int32_t width) { return width == 16 ? 3 : width == 8 ? 2 : width == 4 ? 1 : 0; }

}  // namespace h264
