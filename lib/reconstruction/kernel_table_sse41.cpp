/*
 * Builds the SSE4.1 sample kernels as templates and writes their addresses into a kernel table
 * that already holds the set below. Luma kernels are instantiated per block size and
 * quarter-sample position, so the choice between copying, filtering and averaging is made at
 * compile time. Intermediate blocks go through stack buffers with the same row spacing that the
 * averaging and weighting kernels expect of their inputs. Residual kernels work on 32-bit lanes
 * and narrow with saturation just before adding to the picture. Entries that fillSse41 does not
 * assign keep their earlier kernel, and without SSE4.1 support in the build it leaves the table
 * untouched.
 */
#include "reconstruction/kernel_table_sets.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>

#include <utility>

namespace h264::kernel_sets {

namespace {

// Row spacing of the temporary luma blocks and of the p0 and p1 inputs below. It has to be at
// least 16, because a 16-wide row is stored whole, including the last one in a buffer of H * kTemp
// bytes.
constexpr ptrdiff_t kTemp = kInterpolationStride;

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Writes exactly eight bytes, which is what keeps the 8-wide kernels inside their block.
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i widen(__m128i v) { return _mm_cvtepu8_epi16(v); }

// The 6-tap sum on 16-bit lanes, (a + f) - 5 (b + e) + 20 (c + d): at most 20 * 510 + 510 and at
// least -5 * 510 for 8-bit samples.
inline __m128i sixTapLanes(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // The low 16 bits kept by the multiplications are exact here, since 5 * 510 and 20 * 510 both
  // fit a signed lane. For a flat area of 100 the result is 200 - 1000 + 4000 = 3200, that is 32
  // times the sample.
  const __m128i outer = _mm_add_epi16(a, f);
  const __m128i inner = _mm_mullo_epi16(_mm_add_epi16(b, e), _mm_set1_epi16(5));
  const __m128i centre = _mm_mullo_epi16(_mm_add_epi16(c, d), _mm_set1_epi16(20));
  return _mm_add_epi16(_mm_sub_epi16(outer, inner), centre);
}

// The six taps of W (8 or 16) samples from p[-2 * step] .. p[3 * step]: low lanes samples 0 .. 7,
// high lanes 8 .. 15.
template <int W>
struct Taps {
  // For W of 8 high is just zero, and the callers read it only for W of 16.
  __m128i low, high;
};
// A step of 1 filters along the row and a step of the stride filters down the column. With step 1
// the loads cover p[-2] to p[W + 2], exactly the 2 samples before and 3 after the block that the
// kernel may read.
template <int W>
inline Taps<W> sixTaps(const uint8_t* p, ptrdiff_t step) {
  if constexpr (W == 8) {
    return {sixTapLanes(widen(load8(p - 2 * step)), widen(load8(p - step)), widen(load8(p)), widen(load8(p + step)),
                        widen(load8(p + 2 * step)), widen(load8(p + 3 * step))),
            _mm_setzero_si128()};
  } else {
    // Interleaving with zero widens bytes to 16 bits, so one 16-byte load per tap serves both
    // halves.
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load16(p - 2 * step), b = load16(p - step), c = load16(p), d = load16(p + step);
    const __m128i e = load16(p + 2 * step), f = load16(p + 3 * step);
    return {sixTapLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero),
                        _mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(e, zero), _mm_unpacklo_epi8(f, zero)),
            sixTapLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero),
                        _mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(e, zero), _mm_unpackhi_epi8(f, zero))};
  }
}

// (sum + 16) >> 5 clipped to 0..255 and stored.
template <int W>
inline void storeHalf(uint8_t* dst, const Taps<W>& sum) {
  // The shift is arithmetic so that negative sums stay negative until the unsigned pack clips them
  // to 0. A sum of 3200 gives 3216 >> 5 = 100, while the largest, 10710, gives 335 and is stored
  // as 255.
  const __m128i round = _mm_set1_epi16(16);
  const __m128i low = _mm_srai_epi16(_mm_add_epi16(sum.low, round), 5);
  if constexpr (W == 8) {
    store8(dst, _mm_packus_epi16(low, low));
  } else {
    store16(dst, _mm_packus_epi16(low, _mm_srai_epi16(_mm_add_epi16(sum.high, round), 5)));
  }
}

template <int W, int H>
void copyBlock(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride) {
    if constexpr (W == 8)
      store8(dst, load8(src));
    else
      store16(dst, load16(src));
  }
}

// Touches no rows outside the block; just the columns reach beyond it.
template <int W, int H>
void horizontalHalf(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride) storeHalf<W>(dst, sixTaps<W>(src, 1));
}

// Reads two rows above the block and three below it, but no extra columns.
template <int W, int H>
void verticalHalf(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride) storeHalf<W>(dst, sixTaps<W>(src, srcStride));
}

// (A - 5 B + 20 C + 512) >> 10 of 16-bit lanes on 32-bit ones, as 16-bit lanes.
inline __m128i centreTaps(__m128i outer, __m128i inner, __m128i centre) {
  // Interleaving puts outer in the low word and inner in the high word of a 32-bit lane, so the
  // constant holds 1 low and -5 high. The order of the unpack arguments and of these words must
  // change together.
  const __m128i outerInner = _mm_set1_epi32(static_cast<int32_t>((0xFFFBu << 16) | 1u));  // (1, -5)
  // centre is interleaved with itself, so two weights of 10 make up the factor 20. The product
  // needs 32 bits: 21420 * 20 is 428400.
  const __m128i twenty = _mm_set1_epi32((10 << 16) | 10);
  const __m128i round = _mm_set1_epi32(512);
  const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(outer, inner), outerInner),
                                    _mm_madd_epi16(_mm_unpacklo_epi16(centre, centre), twenty));
  const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(outer, inner), outerInner),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(centre, centre), twenty));
  // Both passes scale by 32, hence the shift by 10. A flat area of 100 gives horizontal sums of
  // 3200 and tap pairs of 6400, then 6400 - 32000 + 128000 = 102400, and (102400 + 512) >> 10 is
  // 100 again.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, round), 10), _mm_srai_epi32(_mm_add_epi32(high, round), 10));
}

// The centre half sample j: the vertical taps over the unrounded horizontal sums.
template <int W, int H>
void centreHalf(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  // Holds H + 5 rows: two above the block, its own H and three below. A row takes 16 or 32 bytes,
  // so the aligned stores and loads stay valid for both widths.
  alignas(16) int16_t sums[(H + 5) * W];
  const uint8_t* row = src - 2 * srcStride;
  for (int y = 0; y < H + 5; ++y, row += srcStride) {
    const Taps<W> sum = sixTaps<W>(row, 1);
    _mm_store_si128(reinterpret_cast<__m128i*>(sums + y * W), sum.low);
    if constexpr (W == 16) _mm_store_si128(reinterpret_cast<__m128i*>(sums + y * W + 8), sum.high);
  }
  // The buffer starts two rows above the block, so output row y takes buffer rows y to y + 5, and
  // at(2) is the row of the sample itself. Rounding happens once, after the second pass; rounding
  // the first pass as well would change the samples.
  for (int y = 0; y < H; ++y, dst += dstStride) {
    __m128i lanes[2];
    for (int half = 0; half < W / 8; ++half) {
      auto at = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(sums + (y + k) * W + 8 * half)); };
      // Sums of two taps fit 16 bits: at most 2 * 10710.
      lanes[half] = centreTaps(_mm_add_epi16(at(0), at(5)), _mm_add_epi16(at(1), at(4)), _mm_add_epi16(at(2), at(3)));
    }
    if constexpr (W == 8)
      store8(dst, _mm_packus_epi16(lanes[0], lanes[0]));
    else
      store16(dst, _mm_packus_epi16(lanes[0], lanes[1]));
  }
}

// The byte average rounds up, (a + b + 1) >> 1, so 10 and 13 give 12.
template <int W, int H>
void averageInto(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* a, ptrdiff_t aStride, const uint8_t* b,
                 ptrdiff_t bStride) {
  for (int y = 0; y < H; ++y, a += aStride, b += bStride, dst += dstStride) {
    if constexpr (W == 8)
      store8(dst, _mm_avg_epu8(load8(a), load8(b)));
    else
      store16(dst, _mm_avg_epu8(load16(a), load16(b)));
  }
}

// XF and YF are the quarter-sample offsets to the right and down. Offsets of 0 and 2 in both
// directions come straight from a copy or one filter; a 1 or 3 in either direction averages the
// two nearest integer or half samples.
template <int W, int H, int XF, int YF>
void lumaPrediction(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  alignas(16) uint8_t first[H * kTemp];
  alignas(16) uint8_t second[H * kTemp];
  // An offset of 3 lies nearer the next integer column or row, so its partner is taken one sample
  // further on; an offset of 1 uses the current one. With XF 3 and YF 0 the half sample is
  // averaged with src[x + 1], with XF 1 it is averaged with src[x].
  constexpr int nextColumn = XF == 3 ? 1 : 0;
  constexpr int nextRow = YF == 3 ? 1 : 0;
  if constexpr (XF == 0 && YF == 0) {
    copyBlock<W, H>(dst, dstStride, src, srcStride);
  } else if constexpr (YF == 0) {
    if constexpr (XF == 2) {
      horizontalHalf<W, H>(dst, dstStride, src, srcStride);
    } else {
      horizontalHalf<W, H>(first, kTemp, src, srcStride);
      averageInto<W, H>(dst, dstStride, src + nextColumn, srcStride, first, kTemp);
    }
  } else if constexpr (XF == 0) {
    if constexpr (YF == 2) {
      verticalHalf<W, H>(dst, dstStride, src, srcStride);
    } else {
      verticalHalf<W, H>(first, kTemp, src, srcStride);
      averageInto<W, H>(dst, dstStride, src + nextRow * srcStride, srcStride, first, kTemp);
    }
  } else if constexpr (XF == 2 && YF == 2) {
    centreHalf<W, H>(dst, dstStride, src, srcStride);
  } else if constexpr (XF == 2) {
    // Above or below the centre sample: averaged with the horizontal half sample of the nearer
    // row, this one for YF 1 and the next for YF 3.
    centreHalf<W, H>(first, kTemp, src, srcStride);
    horizontalHalf<W, H>(second, kTemp, src + nextRow * srcStride, srcStride);
    averageInto<W, H>(dst, dstStride, first, kTemp, second, kTemp);
  } else if constexpr (YF == 2) {
    // Left or right of the centre sample: averaged with the vertical half sample of the nearer
    // column.
    centreHalf<W, H>(first, kTemp, src, srcStride);
    verticalHalf<W, H>(second, kTemp, src + nextColumn, srcStride);
    averageInto<W, H>(dst, dstStride, first, kTemp, second, kTemp);
  } else {
    // Both offsets odd: the centre sample is not needed, the average is taken between the
    // horizontal half sample of the nearer row and the vertical one of the nearer column. XF 3
    // with YF 1 uses the current row and the next column.
    horizontalHalf<W, H>(first, kTemp, src + nextRow * srcStride, srcStride);
    verticalHalf<W, H>(second, kTemp, src + nextColumn, srcStride);
    averageInto<W, H>(dst, dstStride, first, kTemp, second, kTemp);
  }
}

// P is the table index yFrac * 4 + xFrac, so P 7 yields XF 3 and YF 1. Swapping the two template
// arguments would still compile but would transpose the fractions.
template <int W, int H, int... P>
void fillLumaRow(LumaPredictionKernel* row, std::integer_sequence<int, P...>) {
  ((row[P] = &lumaPrediction<W, H, P % 4, P / 4>), ...);
}

// The copy through an integer allows unaligned addresses and reads four bytes, no more.
inline __m128i load4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store4(uint8_t* p, __m128i v) {
  const int32_t w = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &w, 4);
}

// Chroma as two multiply-adds of byte pairs: each sample next to its right neighbour, weighted
// (8 - x)(8 - y), x(8 - y) in its row and (8 - x)y, xy in the row above it. Every weight fits a
// signed byte and every sum 16 bits (at most 64 * 255 + 32).
struct ChromaWeights {
  // row applies to the pairs of the line being predicted and below to those of the line after it.
  __m128i row, below;
};
inline ChromaWeights chromaWeights(int32_t xFrac, int32_t yFrac) {
  // The four weights add up to 64, which the shift by 6 removes. For xFrac 2 and yFrac 3 they are
  // 30, 10, 18 and 6.
  const int32_t a = (8 - xFrac) * (8 - yFrac), b = xFrac * (8 - yFrac), c = (8 - xFrac) * yFrac, d = xFrac * yFrac;
  // The low byte meets the left sample of a pair and the high byte its right neighbour, matching
  // the interleaving order in the pairs lambdas.
  return {_mm_set1_epi16(static_cast<int16_t>(a | b << 8)), _mm_set1_epi16(static_cast<int16_t>(c | d << 8))};
}
inline __m128i chromaSums(__m128i pairs, __m128i pairsBelow, const ChromaWeights& w) {
  // The first operand of this multiply-add is taken as unsigned bytes and the second as signed
  // ones, so samples must come first; swapped, samples above 127 would turn negative.
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(pairs, w.row), _mm_maddubs_epi16(pairsBelow, w.below));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
}

// Eight samples a row: the pairs of samples x and x + 1 of a row in one register.
template <int H>
void chroma8Plane(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride, const ChromaWeights& w) {
  // Reads nine samples of a row, the eight predicted ones and the neighbour to the right.
  auto pairs = [](const uint8_t* row) { return _mm_unpacklo_epi8(load8(row), load8(row + 1)); };
  __m128i above = pairs(src);
  for (int y = 0; y < H; ++y, dst += dstStride) {
    src += srcStride;
    const __m128i below = pairs(src);
    const __m128i value = chromaSums(above, below, w);
    store8(dst, _mm_packus_epi16(value, value));
    // A row is loaded once and serves as the lower row first, then as the upper one. In total H +
    // 1 rows are read, also when yFrac is 0.
    above = below;
  }
}

// Four samples a row, two rows a register. The five samples a row reads are loaded as two
// four-byte words so that nothing beyond them is read.
template <int H>
void chroma4Plane(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride, const ChromaWeights& w) {
  auto pairs = [](const uint8_t* row) { return _mm_unpacklo_epi8(load4(row), load4(row + 1)); };  // 8 bytes
  __m128i above = pairs(src);
  // Two rows are written per turn, so H must be even; the instantiations use 8, 4 and 2.
  for (int y = 0; y < H; y += 2, dst += 2 * dstStride) {
    const __m128i middle = pairs(src + srcStride);
    const __m128i below = pairs(src + 2 * srcStride);
    src += 2 * srcStride;
    // The low half predicts row y from rows y and y + 1, the high half row y + 1 from rows y + 1
    // and y + 2, which is why middle appears in both operands.
    const __m128i value = chromaSums(_mm_unpacklo_epi64(above, middle), _mm_unpacklo_epi64(middle, below), w);
    const __m128i packed = _mm_packus_epi16(value, value);
    store4(dst, packed);
    store4(dst + dstStride, _mm_srli_si128(packed, 4));
    above = below;
  }
}

template <int H>
void chroma8(uint8_t* dstCb, uint8_t* dstCr, ptrdiff_t dstStride, const uint8_t* srcCb, const uint8_t* srcCr,
             ptrdiff_t srcStride, int32_t xFrac, int32_t yFrac) {
  const ChromaWeights w = chromaWeights(xFrac, yFrac);
  chroma8Plane<H>(dstCb, dstStride, srcCb, srcStride, w);
  chroma8Plane<H>(dstCr, dstStride, srcCr, srcStride, w);
}

template <int H>
void chroma4(uint8_t* dstCb, uint8_t* dstCr, ptrdiff_t dstStride, const uint8_t* srcCb, const uint8_t* srcCr,
             ptrdiff_t srcStride, int32_t xFrac, int32_t yFrac) {
  const ChromaWeights w = chromaWeights(xFrac, yFrac);
  chroma4Plane<H>(dstCb, dstStride, srcCb, srcStride, w);
  chroma4Plane<H>(dstCr, dstStride, srcCr, srcStride, w);
}

// Exists for widths 8 and 16; W other than 8 takes the 16-byte path, so a narrower instantiation
// would write past its block.
template <int W>
void average(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const uint8_t* p1, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kTemp, p1 += kTemp, dst += dstStride) {
    if constexpr (W == 8)
      store8(dst, _mm_avg_epu8(load8(p0), load8(p1)));
    else
      store16(dst, _mm_avg_epu8(load16(p0), load16(p1)));
  }
}

// p0 * w0 + round fits 16 bits for weights of -128 .. 128 and rounds of at most 64.
template <int W>
void weighted(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const SampleWeights& weights, int32_t height) {
  const __m128i shift = _mm_cvtsi32_si128(weights.logWD);
  // Without a shift there is nothing to round, and 1 << -1 has to be avoided.
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(weights.logWD > 0 ? 1 << (weights.logWD - 1) : 0));
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(weights.w0));
  const __m128i o = _mm_set1_epi16(static_cast<int16_t>(weights.offset));
  // The product is rounded and shifted before the offset is added. With w0 40, logWD 5 and offset
  // 3, a sample of 100 gives 4016 >> 5 = 125, then 128; clipping to 0..255 is left to the pack in
  // the loop.
  auto weigh = [&](__m128i samples) {
    return _mm_add_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(samples, w), round), shift), o);
  };
  for (int32_t y = 0; y < height; ++y, p0 += kTemp, dst += dstStride) {
    if constexpr (W == 8) {
      const __m128i v = weigh(widen(load8(p0)));
      store8(dst, _mm_packus_epi16(v, v));
    } else {
      const __m128i row = load16(p0);
      store16(dst, _mm_packus_epi16(weigh(widen(row)), weigh(widen(_mm_srli_si128(row, 8)))));
    }
  }
}

// p0 * w0 + p1 * w1 on 32-bit lanes (_mm_madd_epi16 over interleaved samples and weights).
template <int W>
void weightedPair(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const uint8_t* p1,
                  const SampleWeights& weights, int32_t height) {
  const __m128i zero = _mm_setzero_si128();
  // Two weighted samples are summed, so the shift is one more than logWD and the rounding term is
  // 1 << logWD. With both weights 32 and logWD 5, samples 100 and 110 give (6720 + 32) >> 6 = 105.
  const __m128i shift = _mm_cvtsi32_si128(weights.logWD + 1);
  const __m128i round = _mm_set1_epi32(1 << weights.logWD);
  // w0 sits in the low word and w1 in the high one, as p0 and p1 are interleaved below. The mask
  // keeps the sign bits of a negative w0 out of w1, and the unsigned casts keep the shift of a
  // negative w1 well defined.
  const __m128i w = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(weights.w1) << 16) |
                                                        (static_cast<uint32_t>(weights.w0) & 0xFFFFu)));
  const __m128i o = _mm_set1_epi16(static_cast<int16_t>(weights.offset));
  auto weigh = [&](__m128i a, __m128i b) {  // eight samples of each
    const __m128i pairs = _mm_unpacklo_epi8(a, b);
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), w);
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), w);
    const __m128i sum = _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(low, round), shift),
                                        _mm_sra_epi32(_mm_add_epi32(high, round), shift));
    // The sum was already narrowed with saturation, so the offset is added with saturation too; a
    // wrapped lane would clip to the wrong end.
    return _mm_adds_epi16(sum, o);
  };
  for (int32_t y = 0; y < height; ++y, p0 += kTemp, p1 += kTemp, dst += dstStride) {
    if constexpr (W == 8) {
      const __m128i v = weigh(load8(p0), load8(p1));
      store8(dst, _mm_packus_epi16(v, v));
    } else {
      const __m128i a = load16(p0), b = load16(p1);
      store16(dst, _mm_packus_epi16(weigh(a, b), weigh(_mm_srli_si128(a, 8), _mm_srli_si128(b, 8))));
    }
  }
}

// 4x4 transpose of 32-bit lanes.
inline void transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  // Works in place: afterwards lane i of register k holds what was lane k of register i. Applying
  // it twice restores the input.
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t2);
  r1 = _mm_unpackhi_epi64(t0, t2);
  r2 = _mm_unpacklo_epi64(t1, t3);
  r3 = _mm_unpackhi_epi64(t1, t3);
}

// One 4-point pass of 8.5.12.2 on 32-bit lanes: each lane a separate line.
inline void inverse4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // The four intermediates are complete before a to d are overwritten. Inputs 64, 32, 0, 0 give e0
  // = e1 = 64, e2 = 16, e3 = 32 and so 96, 80, 48, 32; a lone first input comes out unchanged in
  // the four outputs.
  const __m128i e0 = _mm_add_epi32(a, c);
  const __m128i e1 = _mm_sub_epi32(a, c);
  const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(b, 1), d);
  const __m128i e3 = _mm_add_epi32(b, _mm_srai_epi32(d, 1));
  a = _mm_add_epi32(e0, e3);
  b = _mm_add_epi32(e1, e2);
  c = _mm_sub_epi32(e1, e2);
  d = _mm_sub_epi32(e0, e3);
}

// (x + 32) >> 6 of four 32-bit rows added to four rows of four samples, saturated: a residual
// saturated to 16 bits and added with saturation clips as the sum would.
inline void addRows4(uint8_t* dst, ptrdiff_t stride, __m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  // Rounding takes place here, once, after both passes. A value of 640 becomes a residual of 10,
  // and on a sample of 250 the pack turns 260 into 255.
  const __m128i round = _mm_set1_epi32(32);
  const __m128i upper = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(r0, round), 6), _mm_srai_epi32(_mm_add_epi32(r1, round), 6));
  const __m128i lower = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(r2, round), 6), _mm_srai_epi32(_mm_add_epi32(r3, round), 6));
  const __m128i samplesUpper = widen(_mm_unpacklo_epi32(load4(dst), load4(dst + stride)));
  const __m128i samplesLower = widen(_mm_unpacklo_epi32(load4(dst + 2 * stride), load4(dst + 3 * stride)));
  const __m128i result = _mm_packus_epi16(_mm_adds_epi16(samplesUpper, upper), _mm_adds_epi16(samplesLower, lower));
  store4(dst, result);
  store4(dst + stride, _mm_srli_si128(result, 4));
  store4(dst + 2 * stride, _mm_srli_si128(result, 8));
  store4(dst + 3 * stride, _mm_srli_si128(result, 12));
}

// Rows first, then columns, on 32-bit lanes as the plain transform computes them.
void inverse4x4Add(uint8_t* dst, ptrdiff_t stride, const int16_t* c) {
  // Four coefficients a row, stored row by row, widened with their sign. The block is read and not
  // cleared.
  auto row = [&](int i) { return _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 4 * i))); };
  __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  transpose4(r0, r1, r2, r3);  // lanes: rows; registers: columns
  inverse4(r0, r1, r2, r3);    // the row transforms, one row a lane
  transpose4(r0, r1, r2, r3);  // registers: rows again
  inverse4(r0, r1, r2, r3);    // the column transforms, one column a lane
  addRows4(dst, stride, r0, r1, r2, r3);
}

// One 8-point pass of 8.5.13.2, each lane a separate line.
inline void inverse8(__m128i* d) {
  // The even inputs form b0, b2, b4 and b6, the odd ones b1, b3, b5 and b7. The odd part gets its
  // factors of 1.5 and 0.25 from shifts that round down, so regrouping the terms can change the
  // samples.
  const __m128i a0 = _mm_add_epi32(d[0], d[4]);
  const __m128i a4 = _mm_sub_epi32(d[0], d[4]);
  const __m128i a2 = _mm_sub_epi32(_mm_srai_epi32(d[2], 1), d[6]);
  const __m128i a6 = _mm_add_epi32(d[2], _mm_srai_epi32(d[6], 1));
  const __m128i b0 = _mm_add_epi32(a0, a6);
  const __m128i b2 = _mm_add_epi32(a4, a2);
  const __m128i b4 = _mm_sub_epi32(a4, a2);
  const __m128i b6 = _mm_sub_epi32(a0, a6);
  const __m128i a1 = _mm_sub_epi32(_mm_sub_epi32(_mm_sub_epi32(d[5], d[3]), d[7]), _mm_srai_epi32(d[7], 1));
  const __m128i a3 = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(d[1], d[7]), d[3]), _mm_srai_epi32(d[3], 1));
  const __m128i a5 = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(d[7], d[1]), d[5]), _mm_srai_epi32(d[5], 1));
  const __m128i a7 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(d[3], d[5]), d[1]), _mm_srai_epi32(d[1], 1));
  const __m128i b1 = _mm_add_epi32(a1, _mm_srai_epi32(a7, 2));
  const __m128i b7 = _mm_sub_epi32(a7, _mm_srai_epi32(a1, 2));
  const __m128i b3 = _mm_add_epi32(a3, _mm_srai_epi32(a5, 2));
  const __m128i b5 = _mm_sub_epi32(_mm_srai_epi32(a3, 2), a5);
  // Outputs k and 7 - k are the sum and difference of the same pair. An input of 8 in d[1] alone
  // gives b7 = 12, b5 = 10, b3 = 6 and b1 = 3, hence 12, 10, 6, 3, -3, -6, -10, -12.
  d[0] = _mm_add_epi32(b0, b7);
  d[1] = _mm_add_epi32(b2, b5);
  d[2] = _mm_add_epi32(b4, b3);
  d[3] = _mm_add_epi32(b6, b1);
  d[4] = _mm_sub_epi32(b6, b1);
  d[5] = _mm_sub_epi32(b4, b3);
  d[6] = _mm_sub_epi32(b2, b5);
  d[7] = _mm_sub_epi32(b0, b7);
}

// The 8x8 block as two halves of four columns: half h, register k holds entry (k, 4h .. 4h + 3)
// of the rows or columns it is transposed to.
void inverse8x8Add(uint8_t* dst, ptrdiff_t stride, const int16_t* c) {
  __m128i left[8], right[8];  // columns 0 .. 3 and 4 .. 7 of each row
  for (int i = 0; i < 8; ++i) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8 * i));
    left[i] = _mm_cvtepi16_epi32(row);
    right[i] = _mm_cvtepi16_epi32(_mm_srli_si128(row, 8));
  }
  // Transposed, the registers of a half hold one column for four rows each: t[k] lanes are
  // entry k of rows 0 .. 3 (top) or 4 .. 7 (bottom).
  __m128i top[8], bottom[8];
  // left supplies columns 0 .. 3 and right columns 4 .. 7, while the first four registers of each
  // go to top and the last four to bottom. The coefficient in row 5, column 6 is lane 2 of
  // right[5] and ends up as lane 1 of bottom[6].
  for (int k = 0; k < 8; k += 4) {
    __m128i* from = k == 0 ? left : right;
    __m128i a0 = from[0], a1 = from[1], a2 = from[2], a3 = from[3];
    transpose4(a0, a1, a2, a3);
    top[k] = a0, top[k + 1] = a1, top[k + 2] = a2, top[k + 3] = a3;
    __m128i b0 = from[4], b1 = from[5], b2 = from[6], b3 = from[7];
    transpose4(b0, b1, b2, b3);
    bottom[k] = b0, bottom[k + 1] = b1, bottom[k + 2] = b2, bottom[k + 3] = b3;
  }
  inverse8(top);     // row transforms of rows 0 .. 3, one row a lane; top[j] = g(row, j)
  inverse8(bottom);  // rows 4 .. 7
  // Back to registers of rows: column j of rows 0..3 in top[j]; transposing blocks of four gives
  // per column block the rows as registers... the column pass wants lanes = columns, registers =
  // rows, which is left/right again.
  for (int k = 0; k < 8; k += 4) {
    __m128i a0 = top[k], a1 = top[k + 1], a2 = top[k + 2], a3 = top[k + 3];
    transpose4(a0, a1, a2, a3);
    __m128i* to = k == 0 ? left : right;
    to[0] = a0, to[1] = a1, to[2] = a2, to[3] = a3;
    __m128i b0 = bottom[k], b1 = bottom[k + 1], b2 = bottom[k + 2], b3 = bottom[k + 3];
    transpose4(b0, b1, b2, b3);
    to[4] = b0, to[5] = b1, to[6] = b2, to[7] = b3;
  }
  inverse8(left);   // column transforms of columns 0 .. 3, one column a lane; left[i] = row i
  inverse8(right);  // columns 4 .. 7
  const __m128i round = _mm_set1_epi32(32);
  for (int i = 0; i < 8; ++i, dst += stride) {
    const __m128i residual = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(left[i], round), 6),
                                             _mm_srai_epi32(_mm_add_epi32(right[i], round), 6));
    // The second operand of the pack merely fills the upper eight bytes, which store8 drops.
    store8(dst, _mm_packus_epi16(_mm_adds_epi16(widen(load8(dst)), residual), residual));
  }
}

// A lone DC passes both transform passes unchanged, so one rounded value serves the whole block.
// It is clamped before the cast because the cast would wrap; a dc of -100 gives -68 >> 6 = -2.
inline __m128i dcLanes(int32_t dc) {
  int32_t r = (dc + 32) >> 6;
  r = r < -32768 ? -32768 : r > 32767 ? 32767 : r;
  return _mm_set1_epi16(static_cast<int16_t>(r));
}

void dc4x4Add(uint8_t* dst, ptrdiff_t stride, int32_t dc) {
  const __m128i r = dcLanes(dc);
  // The four rows are loaded before the first store and handled as two registers of two rows.
  const __m128i upper = widen(_mm_unpacklo_epi32(load4(dst), load4(dst + stride)));
  const __m128i lower = widen(_mm_unpacklo_epi32(load4(dst + 2 * stride), load4(dst + 3 * stride)));
  const __m128i result = _mm_packus_epi16(_mm_adds_epi16(upper, r), _mm_adds_epi16(lower, r));
  store4(dst, result);
  store4(dst + stride, _mm_srli_si128(result, 4));
  store4(dst + 2 * stride, _mm_srli_si128(result, 8));
  store4(dst + 3 * stride, _mm_srli_si128(result, 12));
}

void dc8x8Add(uint8_t* dst, ptrdiff_t stride, int32_t dc) {
  const __m128i r = dcLanes(dc);
  for (int i = 0; i < 8; ++i, dst += stride) {
    const __m128i v = _mm_adds_epi16(widen(load8(dst)), r);
    store8(dst, _mm_packus_epi16(v, v));
  }
}

// W and H must be the dimensions that size stands for: the table carries no dimensions, so a
// mismatch would go unnoticed until a kernel writes a block of the wrong shape.
template <int W, int H>
void fillSize(KernelTable& t, int32_t size) {
  fillLumaRow<W, H>(t.luma[size], std::make_integer_sequence<int, 16>{});
}

}  // namespace

void fillSse41(KernelTable& t) {
  fillSize<16, 16>(t, Block16x16Size);
  fillSize<16, 8>(t, Block16x8Size);
  fillSize<8, 16>(t, Block8x16Size);
  fillSize<8, 8>(t, Block8x8Size);
  fillSize<8, 4>(t, Block8x4Size);
  // The index is the luma block size, while the chroma block has half its width and height: 16x16
  // luma takes the 8x8 chroma kernel and 8x4 luma the 4x2 one.
  t.chroma[Block16x16Size] = &chroma8<8>;
  t.chroma[Block16x8Size] = &chroma8<4>;
  t.chroma[Block8x16Size] = &chroma4<8>;
  t.chroma[Block8x8Size] = &chroma4<4>;
  t.chroma[Block8x4Size] = &chroma4<2>;
  // The index is log2(width) - 1, as widthIndexOf returns it. Entries 0 and 1, for widths 2 and 4,
  // keep their earlier kernels, as do the edge filters.
  t.average[2] = &average<8>;
  t.average[3] = &average<16>;
  t.weighted[2] = &weighted<8>;
  t.weighted[3] = &weighted<16>;
  t.weightedPair[2] = &weightedPair<8>;
  t.weightedPair[3] = &weightedPair<16>;
  t.inverse4x4Add = &inverse4x4Add;
  t.inverse8x8Add = &inverse8x8Add;
  t.dc4x4Add = &dc4x4Add;
  t.dc8x8Add = &dc8x8Add;
}

}  // namespace h264::kernel_sets

#else

namespace h264::kernel_sets {
// Keeps the symbol defined when the build does not enable SSE4.1, so callers link without a
// condition of their own.
void fillSse41(KernelTable&) {}
}  // namespace h264::kernel_sets

#endif
