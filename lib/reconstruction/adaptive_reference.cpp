/*
 * Builds the inter prediction of a refined P picture in the 16-bit residual domain: a
 * motion-compensated difference signal, weakened where the picture's coding before refinement
 * already carried detail, is added to the source planes. The entry point checks its inputs, copies
 * the source into the target, then takes each inter macroblock through the same path: load the
 * source samples, predict the difference into a cleared work buffer, attenuate it, add the source
 * and store the sum. Attenuation reads the coded flags and coefficient significance saved by the
 * refinement decoder, so that decoder must have its picture open and its motion refinement
 * prepared first. The interpolation and attenuation helpers work on plain blocks and keep no state
 * between calls.
 */
#include "reconstruction/adaptive_reference.h"

#include <algorithm>
#include <cstring>

#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "reconstruction/mb_area.h"
#include "reconstruction/refinement_decoder.h"
#include "reconstruction/refinement_state.h"
#include "reconstruction/small_math.h"
#include "reconstruction/transform.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

constexpr int32_t Stride = MbSampleBuffer::Stride;

// (v + k) >> s for a value that is not negative; negative values are rounded symmetrically.
inline int32_t roundShift(int32_t v, int32_t k, int32_t s) { return v >= 0 ? (v + k) >> s : -((k - v) >> s); }
// Saturates instead of wrapping, so an extreme difference stays at the 16-bit limit with its sign
// intact.
inline int16_t to16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// Indexed by the quarter-sample fraction. Each row sums to 16, so a horizontal and a vertical pass
// together gain 256, which the final shift by 8 removes. Row 0 passes the sample through, and rows
// 1 and 3 mirror each other.
constexpr int32_t kFourTapB[4][4] = {{0, 16, 0, 0}, {-2, 14, 5, -1}, {-2, 10, 10, -2}, {-1, 5, 14, -2}};

// 8.5.12 forward core transform of a 4x4 block (rows of Cf: 1 1 1 1, 2 1 -1 -2, 1 -1 -1 1,
// 1 -2 2 -1), raster in and out.
void forward4x4(const int32_t* x, int32_t* c) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* r = x + 4 * i;
    // Sums and differences of the outer and inner sample pairs give all four outputs without
    // multiplications. A flat block of value v ends up as 16 * v in c[0] and zeros elsewhere.
    const int32_t s03 = r[0] + r[3], d03 = r[0] - r[3], s12 = r[1] + r[2], d12 = r[1] - r[2];
    t[4 * i + 0] = s03 + s12;
    t[4 * i + 1] = 2 * d03 + d12;
    t[4 * i + 2] = s03 - s12;
    t[4 * i + 3] = d03 - 2 * d12;
  }
  // The same butterfly down the columns of t, where neighbouring rows are 4 entries apart.
  for (int j = 0; j < 4; ++j) {
    const int32_t s03 = t[j] + t[12 + j], d03 = t[j] - t[12 + j], s12 = t[4 + j] + t[8 + j], d12 = t[4 + j] - t[8 + j];
    c[j] = s03 + s12;
    c[4 + j] = 2 * d03 + d12;
    c[8 + j] = s03 - s12;
    c[12 + j] = d03 - 2 * d12;
  }
}

// One pass of the 8x8 integer transform whose inverse is 8.5.13.
void forward8(const int32_t* in, int32_t step, int32_t* out, int32_t outStep) {
  // The step arguments let one routine serve both passes: 1 walks along a row, 8 down a column.
  // Even outputs come from the sums of mirrored samples, odd ones from their differences. Eight
  // equal inputs p give out[0] = 8 * p and zeros elsewhere, so a flat 8x8 block has a DC of 64 * v
  // after both passes.
  const int32_t p0 = in[0], p1 = in[step], p2 = in[2 * step], p3 = in[3 * step];
  const int32_t p4 = in[4 * step], p5 = in[5 * step], p6 = in[6 * step], p7 = in[7 * step];
  const int32_t s07 = p0 + p7, s16 = p1 + p6, s25 = p2 + p5, s34 = p3 + p4;
  const int32_t a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const int32_t d07 = p0 - p7, d16 = p1 - p6, d25 = p2 - p5, d34 = p3 - p4;
  const int32_t a4 = d16 + d25 + (d07 + (d07 >> 1));
  const int32_t a5 = d07 - d34 - (d25 + (d25 >> 1));
  const int32_t a6 = d07 + d34 - (d16 + (d16 >> 1));
  const int32_t a7 = d16 - d25 + (d34 + (d34 >> 1));
  out[0] = a0 + a1;
  out[outStep] = a4 + (a7 >> 2);
  out[2 * outStep] = a2 + (a3 >> 1);
  out[3 * outStep] = a5 + (a6 >> 2);
  out[4 * outStep] = a0 - a1;
  out[5 * outStep] = a6 - (a5 >> 2);
  out[6 * outStep] = (a2 >> 1) - a3;
  out[7 * outStep] = (a4 >> 2) - a7;
}

// Rows first, then columns.
void forward8x8(const int32_t* x, int32_t* c) {
  int32_t t[64];
  for (int i = 0; i < 8; ++i) forward8(x + 8 * i, 1, t + 8 * i, 1);
  for (int j = 0; j < 8; ++j) forward8(t + j, 8, c + j, 8);
}

// The scale of a 4x4 coefficient position in the attenuation: 512 both coordinates even, 328
// both odd, 410 otherwise.
inline int32_t factor4x4(int32_t k) {
  // The factor undoes the unequal gains of the forward transform before the inverse. A flat block
  // of 10 has c[0] = 160; at weight 32 it stays 160, and (512 * 160 + 64) >> 7 gives 640, which is
  // 64 times the sample value, the scale the inverse transform expects.
  const int32_t i = k >> 2, j = k & 3;
  if ((i & 1) == 0 && (j & 1) == 0) return 512;
  if ((i & 1) == 1 && (j & 1) == 1) return 328;
  return 410;
}

// The scale pattern repeats every four rows, so four rows are stored and the lookup masks the row
// with 3.
constexpr int32_t kFactor8x8[4][8] = {{512, 454, 819, 454, 512, 454, 819, 454},
                                      {454, 402, 726, 402, 454, 402, 726, 402},
                                      {819, 726, 1311, 726, 819, 726, 1311, 726},
                                      {454, 402, 726, 402, 454, 402, 726, 402}};

// Weights are in 32nds, so 32 keeps the coefficient. Unlike roundShift, halves go upwards for both
// signs: at weight 16, a coefficient of 1 stays 1 while -1 becomes 0.
inline int32_t scaledCoefficient(int32_t c, int32_t weight) { return (c * weight + 16) >> 5; }

// Packs the block into a contiguous raster array and widens it to 32 bits, as the forward
// transforms expect.
void loadBlock(const int16_t* block, int32_t size, int32_t* x) {
  for (int32_t y = 0; y < size; ++y)
    for (int32_t i = 0; i < size; ++i) x[size * y + i] = block[y * Stride + i];
}

// The inverse transforms add to their destination, so the old samples have to be removed before
// the attenuated block is rebuilt in place.
void clearBlock(int16_t* block, int32_t size) {
  for (int32_t y = 0; y < size; ++y)
    for (int32_t i = 0; i < size; ++i) block[y * Stride + i] = 0;
}

}  // namespace

// The four weights sum to 16, hence the rounding by 8 and the shift by 4. With xFrac 2 and yFrac
// 0, samples 3 and 6 give d = 72 and a result of 5; -3 and -6 give -5. The next column and row are
// read even when their weight is 0, so they must be readable.
void interpolateBilinearLuma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride, int32_t width,
                             int32_t height, int32_t xFrac, int32_t yFrac) {
  for (int32_t y = 0; y < height; ++y) {
    const int16_t* r0 = src + y * srcStride;
    const int16_t* r1 = r0 + srcStride;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t d = (r0[x] * (4 - xFrac) + r0[x + 1] * xFrac) * (4 - yFrac) +
                        (r1[x] * (4 - xFrac) + r1[x + 1] * xFrac) * yFrac;
      dst[y * dstStride + x] = to16(roundShift(d, 8, 4));
    }
  }
}

void interpolateFourTapBLuma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride, int32_t width,
                             int32_t height, int32_t xFrac, int32_t yFrac) {
  // The horizontal sums stay unrounded until the vertical pass, so rounding happens once. The
  // fixed array limits the block to 16x16: 16 rows plus one above and two below make 19.
  const int32_t* h = kFourTapB[xFrac];
  const int32_t* v = kFourTapB[yFrac];
  int32_t rows[19][16];  // the horizontal sums of rows -1 .. height + 1
  for (int32_t r = 0; r < height + 3; ++r) {
    const int16_t* row = src + (r - 1) * srcStride;
    for (int32_t x = 0; x < width; ++x)
      rows[r][x] = h[0] * row[x - 1] + h[1] * row[x] + h[2] * row[x + 1] + h[3] * row[x + 2];
  }
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // rows[r] holds source row r - 1, so rows[y + 1] is the sample's own row and takes the main
      // tap v[1].
      const int32_t s = v[0] * rows[y][x] + v[1] * rows[y + 1][x] + v[2] * rows[y + 2][x] + v[3] * rows[y + 3][x];
      dst[y * dstStride + x] = to16(roundShift(s, 128, 8));
    }
}

void interpolateUnclippedChroma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride, int32_t width,
                                int32_t height, int32_t xFrac, int32_t yFrac) {
  // The four weights always sum to 64, which the shift by 6 removes. Fractions 2 and 4, for
  // example, give 24, 8, 24 and 8.
  const int32_t a = (8 - xFrac) * (8 - yFrac), b = xFrac * (8 - yFrac), c = (8 - xFrac) * yFrac, d = xFrac * yFrac;
  for (int32_t y = 0; y < height; ++y) {
    const int16_t* r0 = src + y * srcStride;
    const int16_t* r1 = r0 + srcStride;
    for (int32_t x = 0; x < width; ++x)
      dst[y * dstStride + x] = to16(roundShift(a * r0[x] + b * r0[x + 1] + c * r1[x] + d * r1[x + 1], 32, 6));
  }
}

void interpolateUnclippedReducedChroma(const int16_t* src, int32_t srcStride, int16_t* dst, int32_t dstStride,
                                       int32_t width, int32_t height, int32_t xFrac, int32_t yFrac) {
  // Both means treat signs symmetrically, but half rounds towards zero and average away from it:
  // for -1 and -2 they give -1 and -2.
  auto half = [](int32_t a, int32_t b) { return roundShift(a + b, 0, 1); };     // truncated mean
  auto average = [](int32_t a, int32_t b) { return roundShift(a + b, 1, 1); };  // rounded mean
  for (int32_t y = 0; y < height; ++y) {
    const int16_t* r0 = src + y * srcStride;
    const int16_t* r1 = r0 + srcStride;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t G = r0[x], H = r0[x + 1], M = r1[x], N = r1[x + 1];
      const int32_t t = half(G, H), u = half(G, M), o = half(H, N), w = half(M, N);
      int32_t value = G;
      // Fractions must be 0..3 here, with the vertical one in the upper two bits. For xFrac 1 and
      // yFrac 2 (case 9), G = 10, H = 13 and M = 20 give t = 11 and a value of 16. The table is
      // not symmetrical in x and y, as cases 6 and 9 show, so swapping the fractions and the
      // neighbours does not give the same result.
      switch (yFrac * 4 + xFrac) {
        case 0: value = G; break;
        case 1: value = average(t, G); break;
        case 2: value = t; break;
        case 3: value = average(t, H); break;
        case 4: value = average(u, G); break;
        case 5: value = average(u, t); break;
        case 6: value = average(o, G); break;
        case 7: value = average(o, t); break;
        case 8: value = u; break;
        case 9: value = average(t, M); break;
        case 10: value = half(H, M); break;
        case 11: value = average(w, H); break;
        case 12: value = average(u, M); break;
        case 13: value = average(w, u); break;
        case 14: value = average(u, N); break;
        default: value = average(w, o); break;
      }
      dst[y * dstStride + x] = to16(value);
    }
  }
}

void attenuateSamples(int16_t* block, int32_t size, int32_t weight) {
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) {
      int16_t& s = block[y * Stride + x];
      // The weight is in 32nds: 32 leaves the sample unchanged and 0 clears it. At weight 16,
      // samples 3 and -3 become 2 and -2.
      s = to16(roundShift(weight * s, 16, 5));
    }
}

void attenuate4x4(int16_t* block, int32_t weight, const uint8_t* map) {
  int32_t ones = 0;
  for (int32_t k = 0; k < 16; ++k) ones += map[k] != 0;
  // An empty map counts as one significant coefficient and so keeps the full weight; a count of 0
  // would make the formula below raise the weight.
  ones = std::max(ones, 1);
  // At five the lowered weight would reach 0 anyway, so the transforms are skipped.
  if (ones >= 5) {
    clearBlock(block, 4);
    return;
  }
  // Each significant coefficient after the first takes about a quarter off the weight. Weight 16
  // with three of them gives 16 - (32 + 2) / 4 = 8.
  const int32_t lowered = std::max(weight - (weight * (ones - 1) + 2) / 4, 0);
  int32_t x[16], c[16];
  loadBlock(block, 4, x);
  forward4x4(x, c);
  int16_t coefficients[16];
  for (int32_t k = 0; k < 16; ++k) {
    // A position that was significant before refinement gets nothing from the reference; the
    // others are scaled by the lowered weight.
    const int32_t g = map[k] != 0 ? 0 : scaledCoefficient(c[k], lowered);
    coefficients[k] = to16((factor4x4(k) * g + 64) >> 7);
  }
  Transform transform;
  // The samples are signed differences, so clipping to the sample range must stay off.
  transform.clipEnabled = false;
  clearBlock(block, 4);
  transform.inverse4x4Add(block, Stride, coefficients);
}

// Follows the same transform, scale and inverse route as attenuate4x4, but the number of
// significant coefficients does not lower the weight here.
void attenuate8x8(int16_t* block, int32_t weight, const uint8_t* map) {
  int32_t x[64], c[64];
  loadBlock(block, 8, x);
  forward8x8(x, c);
  int16_t coefficients[64];
  for (int32_t k = 0; k < 64; ++k) {
    const int32_t g = map[k] != 0 ? 0 : scaledCoefficient(c[k], weight);
    // The shift is 9 because the 8x8 DC already carries a gain of 64: a flat block of 10 has c[0]
    // = 640 and at weight 32 stays at 640.
    coefficients[k] = to16((kFactor8x8[(k >> 3) & 3][k & 7] * g + 256) >> 9);
  }
  Transform transform;
  transform.clipEnabled = false;
  clearBlock(block, 8);
  transform.inverse8x8Add(block, Stride, coefficients);
}

void attenuateChroma(int16_t* block, int32_t weight, const uint8_t* map) {
  int32_t c[4][16];
  for (int32_t b = 0; b < 4; ++b) {
    int32_t x[16];
    loadBlock(block + 4 * (b >> 1) * Stride + 4 * (b & 1), 4, x);
    forward4x4(x, c[b]);
  }
  // A 2x2 transform over the DCs of the four blocks, matching the way chroma DC is coded, so that
  // each combined DC can be tested against its own map entry at 16 * b.
  const int32_t dc[4] = {c[0][0] + c[1][0] + c[2][0] + c[3][0], c[0][0] - c[1][0] + c[2][0] - c[3][0],
                         c[0][0] + c[1][0] - c[2][0] - c[3][0], c[0][0] - c[1][0] - c[2][0] + c[3][0]};
  int16_t coefficients[4][16];
  int16_t dcValues[4];
  for (int32_t b = 0; b < 4; ++b) {
    const int32_t g = map[16 * b] != 0 ? 0 : scaledCoefficient(dc[b], weight);
    // A flat component of 10 has four block DCs of 160, so dc[0] is 640 and, at weight 32,
    // dcValues[0] becomes 1280.
    dcValues[b] = to16((512 * g + 128) >> 8);
    // Position 0 is left out because it is filled from the inverted DCs just before the block's
    // inverse transform.
    for (int32_t k = 1; k < 16; ++k) {
      const int32_t ga = map[16 * b + k] != 0 ? 0 : scaledCoefficient(c[b][k], weight);
      coefficients[b][k] = to16((factor4x4(k) * ga + 64) >> 7);
    }
  }
  int16_t inverse[4];
  invertChromaDc(dcValues, inverse, 16, 0);
  Transform transform;
  transform.clipEnabled = false;
  for (int32_t b = 0; b < 4; ++b) {
    coefficients[b][0] = inverse[b];
    int16_t* samples = block + 4 * (b >> 1) * Stride + 4 * (b & 1);
    clearBlock(samples, 4);
    transform.inverse4x4Add(samples, Stride, coefficients[b]);
  }
}

namespace {

// The prediction of one inter macroblock from list 0 of the inputs into `d`, block by block
// (every 4x4 block with its own vector; the filters are pointwise, so partitions need no
// special handling), with the slice's explicit weights where it has them.
class DifferencePredictor {
 public:
  // Keeps references to inputs and slice, so both must outlive the predictor. The slice must have
  // its parameter sets, since both are dereferenced here.
  DifferencePredictor(const AdaptiveReferenceInputs& inputs, const SliceHeader& slice, int32_t widthInMbs,
                      int32_t heightInMbs)
      : inputs_(inputs), slice_(slice), widthInMbs_(widthInMbs), heightInMbs_(heightInMbs) {
    const SequenceParameterSet& sps = *slice.sps();
    reducedChroma_ = slice.isScalable() && sps.rdco_motion_compensation_c;
    // The lowest bit of frame_num, so the chroma rounding of the reduced filter changes with the
    // parity of the frame number.
    roundingBit_ = static_cast<int32_t>(slice.frame_num & 1);
    explicit_ = slice.isP() && slice.pps()->weighted_pred_flag;
  }

  // Blocks without a list-0 reference are left as they are in d, so the caller must clear the
  // buffer first. After Failed, d may hold part of a prediction.
  Status predict(const MbAccess& access, MbSampleBuffer& d) const {
    const MotionData& motion = *access.current->motion[0];
    // Limits in quarter samples, 64 per macroblock. At column 2 of 10, minX is -224 and maxX is
    // 544, so the displaced macroblock starts at most 24 samples before the left edge or 8 past
    // the right one. The reference margins must cover the rest of the macroblock and the filter
    // taps from there.
    const int32_t minX = clamp16(-64 * access.column - 96), maxX = clamp16(64 * (widthInMbs_ - access.column) + 32);
    const int32_t minY = clamp16(-64 * access.row - 96), maxY = clamp16(64 * (heightInMbs_ - access.row) + 32);
    for (int32_t k = 0; k < 16; ++k) {
      const int32_t bx = k & 3, by = k >> 2;
      // Reference indices are one-based, with values below 1 meaning no reference; the array
      // lookup subtracts 1. One index serves an 8x8 block, while vectors are kept per 4x4 block.
      const int32_t refIdx = motion.refIdx[block8x8Of(k)];
      if (refIdx < 1) continue;  // the block is not predicted from the list
      if (refIdx > inputs_.referenceCount) return Failed;
      const ResidualPlanes& ref = inputs_.references[refIdx - 1];
      const int32_t mvx = std::clamp<int32_t>(motion.mv[k].x, minX, maxX);
      const int32_t mvy = std::clamp<int32_t>(motion.mv[k].y, minY, maxY);
      // The shift rounds down and the mask below keeps the fraction positive, so they agree for
      // negative vectors: -3 gives sample -1 and fraction 1, which is -3/4.
      const int32_t x = 16 * access.column + 4 * bx + (mvx >> 2);
      const int32_t y = 16 * access.row + 4 * by + (mvy >> 2);
      int16_t* luma = d.luma() + 4 * by * Stride + 4 * bx;
      const int16_t* src = ref.luma + int64_t{y} * ref.lumaStride + x;
      if (inputs_.filter == AdaptiveReferenceFilter::Bilinear)
        interpolateBilinearLuma(src, ref.lumaStride, luma, Stride, 4, 4, mvx & 3, mvy & 3);
      else
        interpolateFourTapBLuma(src, ref.lumaStride, luma, Stride, 4, 4, mvx & 3, mvy & 3);
      for (int32_t c = 0; c < 2; ++c) {
        const int16_t* plane = c == 0 ? ref.cb : ref.cr;
        int16_t* chroma = (c == 0 ? d.cb() : d.cr()) + 2 * by * Stride + 2 * bx;
        if (reducedChroma_) {
          // The rounding bit goes into both the whole position and the fraction so that a carry
          // stays consistent. For mvx = 7 and bit 1 the position moves on by one sample and the
          // fraction wraps to 0; with bit 0 it stays and the fraction is 3.
          const int32_t cx = 8 * access.column + 2 * bx + ((mvx + roundingBit_) >> 3);
          const int32_t cy = 8 * access.row + 2 * by + ((mvy + roundingBit_) >> 3);
          interpolateUnclippedReducedChroma(plane + int64_t{cy} * ref.chromaStride + cx, ref.chromaStride, chroma,
                                            Stride, 2, 2, (((mvx & 7) + roundingBit_) >> 1) & 3,
                                            (((mvy & 7) + roundingBit_) >> 1) & 3);
        } else {
          const int32_t cx = 8 * access.column + 2 * bx + (mvx >> 3);
          const int32_t cy = 8 * access.row + 2 * by + (mvy >> 3);
          interpolateUnclippedChroma(plane + int64_t{cy} * ref.chromaStride + cx, ref.chromaStride, chroma, Stride, 2,
                                     2, mvx & 7, mvy & 7);
        }
      }
      // Weighting works in place on this block's samples, so it has to follow the interpolation of
      // all three planes.
      if (explicit_) weigh(refIdx, luma, bx, by, d);
    }
    return Ok;
  }

 private:
  // Keeps the picture limits inside the 16-bit range of the vectors they are compared with.
  static int32_t clamp16(int32_t v) { return std::clamp(v, -32768, 32767); }

  // Explicit single-list weighting, unclipped: the samples are differences.
  void weigh(int32_t refIdx, int16_t* luma, int32_t bx, int32_t by, MbSampleBuffer& d) const {
    // An index past the end of the weight table uses its last entry.
    const PredictionWeight& w = slice_.weights[0][std::min<int32_t>(refIdx - 1, SliceHeader::WeightEntries - 1)];
    auto apply = [](int16_t* block, int32_t size, int32_t weight, int32_t offset, int32_t logWD) {
      for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
          int16_t& s = block[y * Stride + x];
          const int32_t p = s * weight;
          // Without the test a denominator of 0 would shift by -1. Weight 48, logWD 5 and offset 2
          // turn a sample of 10 into ((480 + 16) >> 5) + 2 = 17.
          s = to16(logWD >= 1 ? ((p + (1 << (logWD - 1))) >> logWD) + offset : p + offset);
        }
    };
    if (w.luma_weight_flag)
      apply(luma, 4, w.luma_weight, w.luma_offset, static_cast<int32_t>(slice_.luma_log_weight_denom));
    if (w.chroma_weight_flag)
      for (int32_t c = 0; c < 2; ++c)
        apply((c == 0 ? d.cb() : d.cr()) + 2 * by * Stride + 2 * bx, 2, w.chroma_weight[c], w.chroma_offset[c],
              static_cast<int32_t>(slice_.chroma_log_weight_denom));
  }

  const AdaptiveReferenceInputs& inputs_;
  const SliceHeader& slice_;
  int32_t widthInMbs_;
  int32_t heightInMbs_;
  bool reducedChroma_ = false;
  int32_t roundingBit_ = 0;
  bool explicit_ = false;
};

bool sameSize(const ResidualPlanes& a, const ResidualPlanes& b) {
  return !a.empty() && !b.empty() && a.width == b.width && a.height == b.height;
}

// Whether the 4x4 block at (x4, y4) (in 4x4 blocks, relative to the macroblock, -1 for the
// neighbours) had its coded flag set before the refinement, as the coded_block_flag context
// counts it: an I_PCM neighbour counts as coded.
bool codedBefore(const MbAccess& access, const MbDataControl& control, const RefinementDecoder& decoder, int32_t x4,
                 int32_t y4) {
  const NeighbourBlock n = access.lumaNeighbour(4 * x4, 4 * y4);
  if (!n.available) return false;
  if (n.mb->mbMode == IntraPcm) return true;
  // The saved fields are indexed by position in the macroblock store, hence the pointer
  // difference. A neighbour with no saved fields counts as not coded.
  const SavedResidualFields* fields =
      decoder.savedResidualFields(static_cast<uint32_t>(n.mb - &control.mb(0)));
  return fields != nullptr && ((fields->codedBlockBits >> n.block4x4()) & 1) != 0;
}

void attenuateMb(const MbAccess& access, const MbDataControl& control, const RefinementDecoder& decoder,
                 const SavedResidualFields& fields, const MbRefinementState& state, const SliceHeader& slice,
                 MbSampleBuffer& d) {
  const int32_t wBlock = static_cast<int32_t>(slice.base_ref_weight_for_zero_base_block);
  const int32_t wCoeff = static_cast<int32_t>(slice.base_ref_weight_for_zero_base_coeff);
  // Constant because predictAdaptiveReference rejects field pictures and MBAFF frames before this
  // point.
  const bool field = false;
  uint8_t map[64];
  if (fields.transformSize8x8Flag) {
    for (int32_t b = 0; b < 4; ++b) {
      int16_t* block = d.luma() + 8 * (b >> 1) * Stride + 8 * (b & 1);
      // With the 8x8 transform one cbp bit stands for the whole quadrant, and an uncoded quadrant
      // is weakened sample by sample without looking at its neighbours.
      if ((CbpBits::lumaCbp(fields.cbpBits) >> b) & 1) {
        lumaSignificance8x8(state, b, field, map);
        attenuate8x8(block, wCoeff, map);
      } else {
        attenuateSamples(block, 8, wBlock);
      }
    }
  } else {
    for (int32_t r = 0; r < 16; ++r) {
      const int32_t x4 = r & 3, y4 = r >> 2;
      int16_t* block = d.luma() + 4 * y4 * Stride + 4 * x4;
      if ((fields.codedBlockBits >> r) & 1) {
        lumaSignificance4x4(state, r, field, map);
        attenuate4x4(block, wCoeff, map);
      } else {
        // The left and upper neighbours may be in this macroblock, as for r = 5, or in another
        // one, as for r = 0. If either was coded the weight drops by 4 but not below 0: 10 becomes
        // 6 and 3 becomes 0.
        const bool neighbourCoded = codedBefore(access, control, decoder, x4 - 1, y4) ||
                                    codedBefore(access, control, decoder, x4, y4 - 1);
        attenuateSamples(block, 4, neighbourCoded ? std::max(wBlock - 4, 0) : wBlock);
      }
    }
  }
  for (int32_t c = 0; c < 2; ++c) {
    int16_t* component = c == 0 ? d.cb() : d.cr();
    // A coded DC ties the four blocks of the component together, so they are attenuated as one
    // unit. Otherwise each block is judged by its own AC flag.
    if ((fields.codedBlockBits >> (CodedBlockBits::ChromaDcShift + c)) & 1) {
      chromaComponentSignificance(state, c, field, map);
      attenuateChroma(component, wCoeff, map);
      continue;
    }
    for (int32_t blk = 0; blk < 4; ++blk) {
      int16_t* block = component + 4 * (blk >> 1) * Stride + 4 * (blk & 1);
      if ((fields.codedBlockBits >> (CodedBlockBits::CbAcShift + 4 * c + blk)) & 1) {
        chromaSignificance(state, 4 * c + blk, field, map);
        attenuate4x4(block, wCoeff, map);
      } else {
        attenuateSamples(block, 4, wBlock);
      }
    }
  }
}

// d += s over the macroblock's luma and chroma blocks.
void addSource(const MbSampleBuffer& s, MbSampleBuffer& d) {
  // The source is added after attenuation, so the weights act on the reference difference alone.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      int16_t& v = d.luma()[y * Stride + x];
      v = to16(int32_t{v} + s.luma()[y * Stride + x]);
    }
  for (int32_t c = 0; c < 2; ++c) {
    int16_t* to = c == 0 ? d.cb() : d.cr();
    const int16_t* from = c == 0 ? s.cb() : s.cr();
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) to[y * Stride + x] = to16(int32_t{to[y * Stride + x]} + from[y * Stride + x]);
  }
}

}  // namespace

Status predictAdaptiveReference(const AdaptiveReferenceInputs& inputs, MbDataControl& control,
                                const RefinementDecoder& decoder, const SliceHeader& slice) {
  // These checks come before any write, so a failure here leaves the target untouched. A failure
  // inside the macroblock loop can leave it partly updated.
  if (!decoder.pictureOpen() || !decoder.motionRefinementPrepared() || slice.sps() == nullptr ||
      slice.pps() == nullptr)
    return Failed;
  if (slice.field_pic_flag || slice.isMbaffFrame() || !slice.isP()) return Failed;
  if (inputs.filter != AdaptiveReferenceFilter::Bilinear && inputs.filter != AdaptiveReferenceFilter::FourTapB)
    return Failed;
  const int32_t width = 16 * static_cast<int32_t>(control.widthInMbs());
  const int32_t height = 16 * static_cast<int32_t>(control.frameHeightInMbs());
  if (inputs.target.empty() || inputs.target.width != width || inputs.target.height != height ||
      !sameSize(inputs.target, inputs.source))
    return Failed;
  if (inputs.referenceCount < 0 || (inputs.referenceCount > 0 && inputs.references == nullptr)) return Failed;
  // Vector limits are derived from the picture size, so they hold for a reference only if it has
  // the same size.
  for (int32_t i = 0; i < inputs.referenceCount; ++i)
    if (!sameSize(inputs.references[i], inputs.target)) return Failed;

  H264_RETURN_ON_ERROR(control.initSlice(slice, MbPass::Other));
  // From here on the target holds the source, so the loop can load from it and skipped macroblocks
  // already have their final samples. When the luma pointers match, the copy is left out.
  if (inputs.source.luma != inputs.target.luma) {
    H264_RETURN_ON_ERROR(copyPlanes(inputs.source, inputs.target));
  }
  const DifferencePredictor predictor(inputs, slice, static_cast<int32_t>(control.widthInMbs()),
                                      static_cast<int32_t>(control.frameHeightInMbs()));
  MbSampleBuffer d;
  MbSampleBuffer s;
  for (uint32_t address = 0; address < control.count(); ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    if (!access->current->isInter()) continue;
    // The store index is taken from the macroblock itself and is shared by both saved-data
    // lookups.
    const uint32_t index = static_cast<uint32_t>(access->current - &control.mb(0));
    const SavedResidualFields* fields = decoder.savedResidualFields(index);
    const MbRefinementState* state = decoder.savedState(index);
    if (fields == nullptr || state == nullptr) return Failed;
    const MbArea<int16_t> area = locateMbArea(inputs.target, FramePicture, *access);
    // The source samples are read before storeMbArea overwrites the same area with the sum.
    loadMbArea(area, s);
    d.clear();
    H264_RETURN_ON_ERROR(predictor.predict(*access, d));
    attenuateMb(*access, control, decoder, *fields, *state, slice, d);
    addSource(s, d);
    storeMbArea(d, area);
  }
  return Ok;
}

}  // namespace h264
