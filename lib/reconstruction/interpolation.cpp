/*
 * Builds inter prediction in two stages. First a kernel, picked from a table by block size and
 * fraction, filters an 8-bit reference picture into an 8-bit block whose rows lie kStride apart.
 * Then a predict function takes one or two such blocks, copies, averages or weights them, and
 * writes 16-bit samples at the caller's own stride. Both stages exist as plain loops and, where
 * SSE2 is available, as vector versions for widths of 8 and 16; the portable namespace exposes the
 * plain loops alone. The tables are constant and the functions keep no state between calls.
 */
#include "reconstruction/interpolation.h"

#include <bit>
#include <cstddef>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reconstruction/interpolation_tables.h"

namespace h264 {

namespace {

// Row distance of the blocks passed between the two stages. The kernels write with it and the row
// functions read with it, so both must use the same value, and it can't be smaller than the widest
// block, 16.
constexpr int32_t kStride = kInterpolationStride;

inline uint8_t clipPixel(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The 6-tap sum over p[-2 * step] .. p[3 * step].
template <typename T>
inline int32_t sixTap(const T* p, int32_t step) {
  // The scalar path takes its taps from kLumaSixTap, whereas sixTapLanes and centreTaps have 1, -5
  // and 20 written in. A change to one has to be made in the others or the two paths stop
  // matching. T is uint8_t for picture samples and int16_t for the second pass of centreHalf.
  return kLumaSixTap[0] * p[-2 * step] + kLumaSixTap[1] * p[-step] + kLumaSixTap[2] * p[0] +
         kLumaSixTap[3] * p[step] + kLumaSixTap[4] * p[2 * step] + kLumaSixTap[5] * p[3 * step];
}

template <int W, int H>
void copyBlock(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t dstStride) {
  for (int y = 0; y < H; ++y, src += stride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = src[x];
}

#if defined(__SSE2__)
// Becomes the Fast argument in fillSize. Blocks narrower than 8 run the plain loops whatever its
// value, because the kernels also test W >= 8.
constexpr bool kSse2 = true;

// The 6-tap sum on 16-bit lanes, (a + f) - 5 (b + e) + 20 (c + d): at most 20 * 510 + 510 and at
// least -5 * 510 for 8-bit samples.
inline __m128i sixTapLanes(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // Each pair sum is at most 510, so the products are at most 2550 and 10200. They fit a signed
  // lane, which is why keeping just the low 16 bits with _mm_mullo_epi16 loses nothing.
  const __m128i outer = _mm_add_epi16(a, f);
  const __m128i inner = _mm_mullo_epi16(_mm_add_epi16(b, e), _mm_set1_epi16(5));
  const __m128i centre = _mm_mullo_epi16(_mm_add_epi16(c, d), _mm_set1_epi16(20));
  return _mm_add_epi16(_mm_sub_epi16(outer, inner), centre);
}

// Eight or sixteen 8-bit samples from p as 16-bit lanes (low: samples 0 .. 7, high: 8 .. 15).
template <int W>
struct SampleLanes {
  // For W == 8 high is zero and carries no samples; code that uses it tests W first or ignores it.
  __m128i low, high;
};
template <int W>
inline SampleLanes<W> loadLanes(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (W == 8) {
    // Loads exactly 8 bytes, so a block at the end of readable memory isn't read past its last
    // tap. Interleaving with zero widens unsigned samples without sign extension.
    return {_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero), zero};
  } else {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
  }
}

// (sum + 16) >> 5 clipped to 0..255 and stored.
template <int W>
inline void storeHalfSamples(uint8_t* dst, __m128i low, __m128i high) {
  const __m128i round = _mm_set1_epi16(16);
  // The shift must be arithmetic because sums can be negative. The saturating pack below does the
  // clip: the lowest sum, -2550, gives -80 and is stored as 0, and the highest, 10710, gives 335
  // and is stored as 255.
  low = _mm_srai_epi16(_mm_add_epi16(low, round), 5);
  if constexpr (W == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(low, low));
  } else {
    high = _mm_srai_epi16(_mm_add_epi16(high, round), 5);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(low, high));
  }
}

// The six taps over the lanes of p[-2 * step] .. p[3 * step].
template <int W>
inline SampleLanes<W> sixTapSamples(const uint8_t* p, ptrdiff_t step) {
  const SampleLanes<W> a = loadLanes<W>(p - 2 * step);
  const SampleLanes<W> b = loadLanes<W>(p - step);
  const SampleLanes<W> c = loadLanes<W>(p);
  const SampleLanes<W> d = loadLanes<W>(p + step);
  const SampleLanes<W> e = loadLanes<W>(p + 2 * step);
  const SampleLanes<W> f = loadLanes<W>(p + 3 * step);
  SampleLanes<W> sum{sixTapLanes(a.low, b.low, c.low, d.low, e.low, f.low), _mm_setzero_si128()};
  // Skipped for W == 8, where the upper lanes hold no samples.
  if constexpr (W == 16) sum.high = sixTapLanes(a.high, b.high, c.high, d.high, e.high, f.high);
  return sum;
}

// (A - 5 B + 20 C + 512) >> 10 of 16-bit lanes on 32-bit ones, clipped to 0..255, as 16-bit lanes.
inline __m128i centreTaps(__m128i outer, __m128i inner, __m128i centre) {
  // _mm_madd_epi16 multiplies neighbouring 16-bit lanes and adds the two products. With outer in
  // the even lanes and inner in the odd ones, the weights 1 and 0xFFFB (-5) give outer - 5 * inner
  // in 32 bits.
  const __m128i outerInner = _mm_set1_epi32(static_cast<int32_t>((0xFFFBu << 16) | 1u));  // (1, -5)
  // The factor 20 is split as 10 + 10 over a lane pair holding centre twice, so the same
  // multiply-add yields 20 * centre. 32 bits are needed: 20 * 21420 is far beyond a 16-bit lane.
  const __m128i twenty = _mm_set1_epi32((10 << 16) | 10);
  const __m128i round = _mm_set1_epi32(512);
  const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(outer, inner), outerInner),
                                    _mm_madd_epi16(_mm_unpacklo_epi16(centre, centre), twenty));
  const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(outer, inner), outerInner),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(centre, centre), twenty));
  // This pack narrows to signed 16 bits, so lanes may still lie outside 0..255 here. The
  // _mm_packus_epi16 in centreHalf brings them into pixel range.
  return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, round), 10), _mm_srai_epi32(_mm_add_epi32(high, round), 10));
}
#else
constexpr bool kSse2 = false;
#endif

// The kernels below take Fast = false for the plain loops, which the SSE2 versions of the 8 and
// 16-wide blocks match sample for sample.

// Half samples between columns x and x + 1 (b, s of the standard).
template <int W, int H, bool Fast>
void horizontalHalf(const uint8_t* src, int32_t stride, uint8_t* dst) {
#if defined(__SSE2__)
  // Decided at compile time, so an instantiation holds either the vector loop or is left with the
  // plain loop below it.
  if constexpr (Fast && W >= 8) {
    for (int y = 0; y < H; ++y, src += stride, dst += kStride) {
      const SampleLanes<W> sum = sixTapSamples<W>(src, 1);
      storeHalfSamples<W>(dst, sum.low, sum.high);
    }
    return;
  }
#endif
  // The taps add up to 32, hence the shift by 5 with 16 for rounding. Across an edge 0 0 0 255 255
  // 255 the sum is 20 * 255 - 5 * 255 + 255 = 4080, and (4080 + 16) >> 5 = 128. Columns -2 .. W +
  // 2 of src must be readable.
  for (int y = 0; y < H; ++y, src += stride, dst += kStride)
    for (int x = 0; x < W; ++x) dst[x] = clipPixel((sixTap(src + x, 1) + 16) >> 5);
}

// Half samples between rows y and y + 1 (h, m).
template <int W, int H, bool Fast>
void verticalHalf(const uint8_t* src, int32_t stride, uint8_t* dst) {
#if defined(__SSE2__)
  if constexpr (Fast && W >= 8) {
    for (int y = 0; y < H; ++y, src += stride, dst += kStride) {
      // Passing the stride as the step turns the same taps down the column, so rows -2 .. H + 2
      // must be readable. The stride is that of the reference picture, not kStride.
      const SampleLanes<W> sum = sixTapSamples<W>(src, stride);
      storeHalfSamples<W>(dst, sum.low, sum.high);
    }
    return;
  }
#endif
  for (int y = 0; y < H; ++y, src += stride, dst += kStride)
    for (int x = 0; x < W; ++x) dst[x] = clipPixel((sixTap(src + x, stride) + 16) >> 5);
}

// The centre half sample j: the vertical filter over unrounded horizontal sums.
template <int W, int H, bool Fast>
void centreHalf(const uint8_t* src, int32_t stride, uint8_t* dst) {
  // The vertical taps reach two rows up and three down, so H output rows need H + 5 rows of sums.
  // These stay unrounded, since rounding between the passes would change the result; their range
  // of -2550 .. 10710 fits int16_t.
  int16_t sums[(H + 5) * W];
  // Row 0 of sums therefore belongs to picture row -2, and picture row y is found at sums row y +
  // 2.
  const uint8_t* row = src - 2 * stride;
#if defined(__SSE2__)
  if constexpr (Fast && W >= 8) {
    for (int y = 0; y < H + 5; ++y, row += stride) {
      const SampleLanes<W> sum = sixTapSamples<W>(row, 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + y * W), sum.low);
      if constexpr (W == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + y * W + 8), sum.high);
    }
    for (int y = 0; y < H; ++y, dst += kStride) {
      __m128i lanes[2];
      for (int half = 0; half < W / 8; ++half) {
        // Row k of the six-row window that starts at sums row y. at(2) and at(3) are the picture
        // rows y and y + 1 on either side of the half sample, and take the weight 20.
        auto at = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + (y + k) * W + 8 * half)); };
        // Sums of two taps fit 16 bits: at most 2 * 10710.
        lanes[half] = centreTaps(_mm_add_epi16(at(0), at(5)), _mm_add_epi16(at(1), at(4)), _mm_add_epi16(at(2), at(3)));
      }
      if constexpr (W == 8)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lanes[0], lanes[0]));
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lanes[0], lanes[1]));
    }
    return;
  }
#endif
  for (int y = 0; y < H + 5; ++y, row += stride)
    for (int x = 0; x < W; ++x) sums[y * W + x] = static_cast<int16_t>(sixTap(row + x, 1));
  // Two passes with a gain of 32 each give 1024, hence the shift by 10. In a flat area of 100 the
  // first pass leaves 3200, the second 102400, and (102400 + 512) >> 10 = 100. The step is W
  // because the rows of sums are packed without padding.
  for (int y = 0; y < H; ++y, dst += kStride)
    for (int x = 0; x < W; ++x) dst[x] = clipPixel((sixTap(sums + (y + 2) * W + x, W) + 512) >> 10);
}

// Averages two blocks, rounding halves up. Only a has a free stride, so it can be the reference
// picture itself or a scratch block; b and dst are laid out with kStride.
template <int W, int H, bool Fast>
void averageInto(const uint8_t* a, int32_t aStride, const uint8_t* b, uint8_t* dst) {
#if defined(__SSE2__)
  if constexpr (Fast && W >= 8) {
    for (int y = 0; y < H; ++y, a += aStride, b += kStride, dst += kStride) {
      if constexpr (W == 8) {
        const __m128i average = _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), average);
      } else {
        const __m128i average = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), average);
      }
    }
    return;
  }
#endif
  for (int y = 0; y < H; ++y, a += aStride, b += kStride, dst += kStride)
    for (int x = 0; x < W; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
}

// One luma position class. The quarter positions average two neighbouring integer or half
// samples: G/H/M with b or h on the block's edges, b/s with h/m on the diagonals, j with the
// nearest half sample elsewhere.
template <int W, int H, int XF, int YF, bool Fast>
void lumaBlock(const uint8_t* src, int32_t stride, uint8_t* dst) {
  // Scratch for the two half-sample blocks of a quarter position. Whole and pure half positions
  // write straight to dst and leave both untouched.
  uint8_t first[H * kStride];
  uint8_t second[H * kStride];
  // A fraction of 3 lies nearer the next integer sample than the current one, so its partner is
  // taken one column right or one row down. A fraction of 1 uses the current one.
  constexpr int nextColumn = XF == 3 ? 1 : 0;
  constexpr int nextRow = YF == 3 ? 1 : 0;
  // XF and YF are template arguments, so each instantiation keeps one of these branches and needs
  // no test per block or per sample.
  if constexpr (XF == 0 && YF == 0) {
    copyBlock<W, H>(src, stride, dst, kStride);
  } else if constexpr (YF == 0) {
    if constexpr (XF == 2) {
      horizontalHalf<W, H, Fast>(src, stride, dst);
    } else {
      horizontalHalf<W, H, Fast>(src, stride, first);
      averageInto<W, H, Fast>(src + nextColumn, stride, first, dst);
    }
  } else if constexpr (XF == 0) {
    if constexpr (YF == 2) {
      verticalHalf<W, H, Fast>(src, stride, dst);
    } else {
      verticalHalf<W, H, Fast>(src, stride, first);
      averageInto<W, H, Fast>(src + nextRow * stride, stride, first, dst);
    }
  } else if constexpr (XF == 2 && YF == 2) {
    centreHalf<W, H, Fast>(src, stride, dst);
  } else if constexpr (XF == 2) {
    // With XF 2 and YF 1 the partner of j is the horizontal half sample in the current row; with
    // YF 3 it is the one in the row below.
    centreHalf<W, H, Fast>(src, stride, first);
    horizontalHalf<W, H, Fast>(src + nextRow * stride, stride, second);
    averageInto<W, H, Fast>(first, kStride, second, dst);
  } else if constexpr (YF == 2) {
    centreHalf<W, H, Fast>(src, stride, first);
    verticalHalf<W, H, Fast>(src + nextColumn, stride, second);
    averageInto<W, H, Fast>(first, kStride, second, dst);
  } else {
    // Both fractions are odd here, so j isn't involved. For XF 3 and YF 1 the result averages the
    // horizontal half sample of the current row with the vertical half sample of the next column.
    horizontalHalf<W, H, Fast>(src + nextRow * stride, stride, first);
    verticalHalf<W, H, Fast>(src + nextColumn, stride, second);
    averageInto<W, H, Fast>(first, kStride, second, dst);
  }
}

// Expands to sixteen assignments, which fixes the table index as 4 * YF + XF. Index 6 is XF 2, YF
// 1, the average of j and the horizontal half sample. Lookups have to build the index the same
// way.
template <int W, int H, bool Fast, int... P>
constexpr void fillLumaRow(LumaInterpolation* row, std::integer_sequence<int, P...>) {
  ((row[P] = &lumaBlock<W, H, P % 4, P / 4, Fast>), ...);
}

// ((8 - x)(8 - y)G + x(8 - y)H + (8 - x)yM + xyN + 32) >> 6, computed as a horizontal pass and a
// vertical one. Every intermediate fits 16 bits (at most 64 * 255 + 32); the 8-wide blocks run on
// 16-bit lanes that way, the narrow ones are faster straight.
template <int W, int H>
void chromaBlock(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t xFrac, int32_t yFrac) {
  // Besides saving work, this case reads just the W x H block. With either fraction non-zero the
  // code below also reads column W and row H, even if the weight there is zero.
  if (xFrac == 0 && yFrac == 0) {
    copyBlock<W, H>(src, stride, dst, kStride);
    return;
  }
  if constexpr (W == 8) {
    const uint16_t left = static_cast<uint16_t>(8 - xFrac);
    const uint16_t right = static_cast<uint16_t>(xFrac);
    const uint16_t top = static_cast<uint16_t>(8 - yFrac);
    const uint16_t bottom = static_cast<uint16_t>(yFrac);
    // One row more than the block, since each output row blends two neighbouring rows of this
    // pass. Values reach 8 * 255 = 2040.
    uint16_t rows[H + 1][W];
    for (int y = 0; y <= H; ++y, src += stride)
      for (int x = 0; x < W; ++x) rows[y][x] = static_cast<uint16_t>(left * src[x] + right * src[x + 1]);
    // With xFrac 2, yFrac 0 and samples 100 and 108, the first pass gives 6 * 100 + 2 * 108 = 816.
    // Here that becomes (8 * 816 + 32) >> 6 = 102, a quarter of the way. The weights add up to 64,
    // so the result stays within 0..255 without a clip.
    for (int y = 0; y < H; ++y, dst += kStride)
      for (int x = 0; x < W; ++x)
        dst[x] = static_cast<uint8_t>(static_cast<uint16_t>(top * rows[y][x] + bottom * rows[y + 1][x] + 32) >> 6);
  } else {
    // The four corner weights are fixed for the block and sum to 64, so they're worked out once
    // outside the loops.
    const int32_t a = (8 - xFrac) * (8 - yFrac);
    const int32_t b = xFrac * (8 - yFrac);
    const int32_t c = (8 - xFrac) * yFrac;
    const int32_t d = xFrac * yFrac;
    for (int y = 0; y < H; ++y, src += stride, dst += kStride) {
      const uint8_t* below = src + stride;
      for (int x = 0; x < W; ++x)
        dst[x] = static_cast<uint8_t>((a * src[x] + b * src[x + 1] + c * below[x] + d * below[x + 1] + 32) >> 6);
    }
  }
}

#if defined(__SSE2__)
// The 8-wide chroma blocks on 16-bit lanes, the same two passes as chromaBlock.
template <int H>
void chromaBlock8Sse2(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t xFrac, int32_t yFrac) {
  if (xFrac == 0 && yFrac == 0) {
    copyBlock<8, H>(src, stride, dst, kStride);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i left = _mm_set1_epi16(static_cast<int16_t>(8 - xFrac));
  const __m128i right = _mm_set1_epi16(static_cast<int16_t>(xFrac));
  const __m128i top = _mm_set1_epi16(static_cast<int16_t>(8 - yFrac));
  const __m128i bottom = _mm_set1_epi16(static_cast<int16_t>(yFrac));
  const __m128i round = _mm_set1_epi16(32);
  // Reads nine bytes of the row, as two overlapping loads of eight, and returns the unrounded
  // horizontal blend in 16-bit lanes.
  auto horizontal = [&](const uint8_t* row) {
    const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 1)), zero);
    return _mm_add_epi16(_mm_mullo_epi16(a, left), _mm_mullo_epi16(b, right));
  };
  // The row blended last is carried along as the upper row of the next step, so the block takes H
  // + 1 horizontal passes instead of 2 * H. Assigning above = below at the end of the loop is what
  // keeps the two rows adjacent.
  __m128i above = horizontal(src);
  for (int y = 0; y < H; ++y, dst += kStride) {
    src += stride;
    const __m128i below = horizontal(src);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(above, top), _mm_mullo_epi16(below, bottom)), round);
    // A logical shift is enough because the weights and samples are never negative here. The pack
    // then only narrows, as the values are already at most 255.
    const __m128i value = _mm_srli_epi16(sum, 6);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(value, value));
    above = below;
  }
}
#endif

// Picks the vector kernel just for 8-wide chroma. Without SSE2, or for the portable table, it
// falls through to the template loops.
template <int W, int H, bool Portable>
constexpr ChromaInterpolation chromaKernel() {
#if defined(__SSE2__)
  if constexpr (W == 8 && !Portable) return &chromaBlock8Sse2<H>;
#endif
  return &chromaBlock<W, H>;
}

// Takes the luma size. The chroma kernel gets half of both dimensions, as 4:2:0 requires, so 16x8
// luma goes with 8x4 chroma and 4x4 luma with 2x2.
template <int W, int H, bool Portable>
constexpr void fillSize(InterpolationKernels& t, int size) {
  fillLumaRow<W, H, kSse2 && !Portable>(t.luma[size], std::make_integer_sequence<int, 16>{});
  t.chroma[size] = chromaKernel<W / 2, H / 2, Portable>();
}

template <bool Portable>
constexpr InterpolationKernels makeKernels() {
  InterpolationKernels t{};
  fillSize<16, 16, Portable>(t, Block16x16Size);
  fillSize<16, 8, Portable>(t, Block16x8Size);
  fillSize<8, 16, Portable>(t, Block8x16Size);
  fillSize<8, 8, Portable>(t, Block8x8Size);
  fillSize<8, 4, Portable>(t, Block8x4Size);
  fillSize<4, 8, Portable>(t, Block4x8Size);
  fillSize<4, 4, Portable>(t, Block4x4Size);
  return t;
}

// Both arrays are indexed by the same size constants that makeKernels uses, so their order has to
// follow those constants. A new size needs an entry in each array and a fillSize call.
constexpr int32_t kBlockWidth[PredictionBlockSizeCount] = {16, 16, 8, 8, 8, 4, 4};
constexpr int32_t kBlockHeight[PredictionBlockSizeCount] = {16, 8, 16, 8, 4, 8, 4};

}  // namespace

// Filled during compilation, so the pointers are in place before any run-time initialisation.
constexpr InterpolationKernels kInterpolationKernels = makeKernels<false>();

namespace portable {
constexpr InterpolationKernels kInterpolationKernels = makeKernels<true>();
}  // namespace portable

// Matches width and height together and returns -1 for a pair that isn't among the sizes, such as
// 4x16. That value must be caught before it's used as an index.
int32_t predictionBlockSize(int32_t width, int32_t height) {
  for (int32_t s = 0; s < PredictionBlockSizeCount; ++s)
    if (kBlockWidth[s] == width && kBlockHeight[s] == height) return s;
  return -1;
}

// No range check: size must be from 0 to PredictionBlockSizeCount - 1.
int32_t predictionBlockWidth(int32_t size) { return kBlockWidth[size]; }
int32_t predictionBlockHeight(int32_t size) { return kBlockHeight[size]; }

namespace {

template <int W>
void plainRows(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = p0[x];
}

template <int W>
void averageRows(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kStride, p1 += kStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = static_cast<int16_t>((p0[x] + p1[x] + 1) >> 1);
}

template <int W>
void weightedRows(const uint8_t* p0, const SampleWeights& weights, int16_t* dst, int32_t dstStride, int32_t height) {
  // logWD 0 means no scaling, and the test avoids a shift by -1. With logWD 5 and a weight of 32 a
  // sample of 100 gives (3200 + 16) >> 5 = 100, unchanged before the offset, which is added after
  // the shift and so isn't scaled.
  const int32_t shift = weights.logWD;
  const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
  const int32_t w = weights.w0;
  const int32_t o = weights.offset;
  for (int32_t y = 0; y < height; ++y, p0 += kStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = clipPixel(((p0[x] * w + round) >> shift) + o);
}

template <int W>
void weightedPairRows(const uint8_t* p0, const uint8_t* p1, const SampleWeights& weights, int16_t* dst,
                      int32_t dstStride, int32_t height) {
  // One bit more than logWD, because two weighted samples are added. With logWD 5 and both weights
  // 32, samples 100 and 103 give (3200 + 3296 + 32) >> 6 = 102, the same as the plain average. The
  // single offset applies to the pair as a whole.
  const int32_t shift = weights.logWD + 1;
  const int32_t round = 1 << weights.logWD;
  const int32_t w0 = weights.w0;
  const int32_t w1 = weights.w1;
  const int32_t o = weights.offset;
  for (int32_t y = 0; y < height; ++y, p0 += kStride, p1 += kStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = clipPixel(((p0[x] * w0 + p1[x] * w1 + round) >> shift) + o);
}

#if defined(__SSE2__)
// 8 and 16 samples a row on 16-bit lanes; _mm_avg_epu8 rounds as (a + b + 1) >> 1.
inline void widenRow8(const uint8_t* p, int16_t* dst) {
  const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(row, _mm_setzero_si128()));
}
// Takes a loaded register rather than a pointer, so that plain and averaged rows can share it.
inline void widenRow16(__m128i row, int16_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(row, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi8(row, zero));
}

void plainRows8Sse2(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kStride, dst += dstStride) widenRow8(p0, dst);
}
void plainRows16Sse2(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kStride, dst += dstStride)
    widenRow16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0)), dst);
}
void averageRows8Sse2(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t height) {
  const __m128i zero = _mm_setzero_si128();
  for (int32_t y = 0; y < height; ++y, p0 += kStride, p1 += kStride, dst += dstStride) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1));
    // Averaging happens on bytes before widening; _mm_avg_epu8 keeps the ninth bit internally, so
    // 255 and 255 give 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(_mm_avg_epu8(a, b), zero));
  }
}
void averageRows16Sse2(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kStride, p1 += kStride, dst += dstStride) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
    widenRow16(_mm_avg_epu8(a, b), dst);
  }
}

// Signed comparison matters: a negative lane has to become 0 and not be taken for a large value.
inline __m128i clipToPixel16(__m128i v) {
  return _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(255)), _mm_setzero_si128());
}

// p0 * w0 + round fits 16 bits for weights of -128 .. 128 and rounds of at most 64.
template <int W>
void weightedRowsSse2(const uint8_t* p0, const SampleWeights& weights, int16_t* dst, int32_t dstStride, int32_t height) {
  const __m128i zero = _mm_setzero_si128();
  // The shift is known only at run time, so its count goes into a register for _mm_sra_epi16.
  const __m128i shift = _mm_cvtsi32_si128(weights.logWD);
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(weights.logWD > 0 ? 1 << (weights.logWD - 1) : 0));
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>(weights.w0));
  const __m128i o = _mm_set1_epi16(static_cast<int16_t>(weights.offset));
  // The plain add of the offset can't wrap for offsets of -128 .. 127. The extremes come with
  // logWD 0, where 255 * 128 + 127 = 32767 and 255 * -128 - 128 = -32768 just fit a lane.
  auto weigh = [&](__m128i samples) {
    return clipToPixel16(_mm_add_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(samples, w), round), shift), o));
  };
  for (int32_t y = 0; y < height; ++y, p0 += kStride, dst += dstStride) {
    // Both instantiated widths, 8 and 16, are multiples of 8, so no tail is left over.
    for (int x = 0; x < W; x += 8) {
      const __m128i samples = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + x)), zero);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), weigh(samples));
    }
  }
}

// p0 * w0 + p1 * w1 on 32-bit lanes (_mm_madd_epi16 over interleaved samples and weights).
template <int W>
void weightedPairRowsSse2(const uint8_t* p0, const uint8_t* p1, const SampleWeights& weights, int16_t* dst,
                          int32_t dstStride, int32_t height) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i shift = _mm_cvtsi32_si128(weights.logWD + 1);
  const __m128i round = _mm_set1_epi32(1 << weights.logWD);
  // Packs w0 into the low and w1 into the high half of each 32-bit lane, in the order of the
  // interleaved samples. The mask is needed for a negative w0, whose sign bits would otherwise
  // overwrite w1.
  const __m128i w = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(weights.w1) << 16) |
                                                        (static_cast<uint32_t>(weights.w0) & 0xFFFFu)));
  const __m128i o = _mm_set1_epi16(static_cast<int16_t>(weights.offset));
  for (int32_t y = 0; y < height; ++y, p0 += kStride, p1 += kStride, dst += dstStride) {
    for (int x = 0; x < W; x += 8) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + x));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + x));
      const __m128i pairs = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... a7 b7
      const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), w);  // a * w0 + b * w1, samples 0 .. 3
      const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), w);
      // Two products can add up to 2 * 255 * 128 = 65280, too much for a 16-bit lane, so rounding
      // and shifting come before the pack. The offset is then added with saturation, which can't
      // alter the final clip to 0..255.
      const __m128i sum = _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(low, round), shift),
                                          _mm_sra_epi32(_mm_add_epi32(high, round), shift));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), clipToPixel16(_mm_adds_epi16(sum, o)));
    }
  }
}
#endif

// Rows of the four block widths 2, 4, 8 and 16, indexed by log2(width) - 1.
inline int32_t widthIndex(int32_t width) { return std::countr_zero(static_cast<uint32_t>(width)) - 1; }
// Entry order must follow widthIndex: width 2 is entry 0 and width 16 entry 3. The width isn't
// checked, and 12 would give index 1 and run the 4-wide function, so callers must pass 2, 4, 8 or
// 16.
constexpr decltype(&plainRows<2>) kPortablePlainRows[4] = {plainRows<2>, plainRows<4>, plainRows<8>, plainRows<16>};
constexpr decltype(&averageRows<2>) kPortableAverageRows[4] = {averageRows<2>, averageRows<4>, averageRows<8>,
                                                                averageRows<16>};
#if defined(__SSE2__)
// Widths 2 and 4 keep the plain loops, since the vector functions load and store at least eight
// samples and would write past a narrower block.
constexpr decltype(&plainRows<2>) kPlainRows[4] = {plainRows<2>, plainRows<4>, plainRows8Sse2, plainRows16Sse2};
constexpr decltype(&averageRows<2>) kAverageRows[4] = {averageRows<2>, averageRows<4>, averageRows8Sse2,
                                                        averageRows16Sse2};
#else
// Without SSE2 these names are references to the portable tables, so the predict functions below
// compile unchanged.
constexpr const auto& kPlainRows = kPortablePlainRows;
constexpr const auto& kAverageRows = kPortableAverageRows;
#endif
constexpr decltype(&weightedRows<2>) kPortableWeightedRows[4] = {weightedRows<2>, weightedRows<4>, weightedRows<8>,
                                                                  weightedRows<16>};
constexpr decltype(&weightedPairRows<2>) kPortableWeightedPairRows[4] = {weightedPairRows<2>, weightedPairRows<4>,
                                                                          weightedPairRows<8>, weightedPairRows<16>};
#if defined(__SSE2__)
constexpr decltype(&weightedRows<2>) kWeightedRows[4] = {weightedRows<2>, weightedRows<4>, weightedRowsSse2<8>,
                                                          weightedRowsSse2<16>};
constexpr decltype(&weightedPairRows<2>) kWeightedPairRows[4] = {weightedPairRows<2>, weightedPairRows<4>,
                                                                  weightedPairRowsSse2<8>, weightedPairRowsSse2<16>};
#else
constexpr const auto& kWeightedRows = kPortableWeightedRows;
constexpr const auto& kWeightedPairRows = kPortableWeightedPairRows;
#endif

}  // namespace

// Like the three functions after it, this looks up the row function once per block; p0 must be
// laid out with kStride, while dst is free to use any row distance.
void predictPlain(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t width, int32_t height) {
  kPlainRows[widthIndex(width)](p0, dst, dstStride, height);
}

void predictAverage(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t width,
                    int32_t height) {
  kAverageRows[widthIndex(width)](p0, p1, dst, dstStride, height);
}

void predictWeighted(const uint8_t* p0, const SampleWeights& weights, int16_t* dst, int32_t dstStride,
                     int32_t width, int32_t height) {
  kWeightedRows[widthIndex(width)](p0, weights, dst, dstStride, height);
}

void predictWeightedPair(const uint8_t* p0, const uint8_t* p1, const SampleWeights& weights, int16_t* dst,
                         int32_t dstStride, int32_t width, int32_t height) {
  kWeightedPairRows[widthIndex(width)](p0, p1, weights, dst, dstStride, height);
}

namespace portable {

// Same contract as the function of this name outside the namespace, but always on the plain loops,
// which makes it usable as a reference for the vector versions.
void predictPlain(const uint8_t* p0, int16_t* dst, int32_t dstStride, int32_t width, int32_t height) {
  kPortablePlainRows[widthIndex(width)](p0, dst, dstStride, height);
}

void predictAverage(const uint8_t* p0, const uint8_t* p1, int16_t* dst, int32_t dstStride, int32_t width,
                    int32_t height) {
  kPortableAverageRows[widthIndex(width)](p0, p1, dst, dstStride, height);
}

void predictWeighted(const uint8_t* p0, const SampleWeights& weights, int16_t* dst, int32_t dstStride,
                     int32_t width, int32_t height) {
  kPortableWeightedRows[widthIndex(width)](p0, weights, dst, dstStride, height);
}

void predictWeightedPair(const uint8_t* p0, const uint8_t* p1, const SampleWeights& weights, int16_t* dst,
                         int32_t dstStride, int32_t width, int32_t height) {
  kPortableWeightedPairRows[widthIndex(width)](p0, p1, weights, dst, dstStride, height);
}

}  // namespace portable

}  // namespace h264
