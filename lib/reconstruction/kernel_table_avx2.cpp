#include "reconstruction/kernel_table_sets.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "reconstruction/deblocking_tables.h"

namespace h264::kernel_sets {

namespace {

// ---------------------------------------------------------------------------------------------
// Deblocking: the sixteen lines of a luma edge at once, one 16-bit lane a line.

// The eight samples p3 .. q3 of every line across the edge.
struct EdgeLines {
  __m256i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m256i absDiff(__m256i a, __m256i b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }
inline __m256i clampSymmetric(__m256i v, __m256i limit) {
  return _mm256_max_epi16(_mm256_min_epi16(v, limit), _mm256_sub_epi16(_mm256_setzero_si256(), limit));
}
inline __m256i select(__m256i mask, __m256i a, __m256i b) { return _mm256_blendv_epi8(b, a, mask); }

// Per line: tC0, whether the line is filtered at all (bS above 0) and whether with bS 4.
struct LineStrengths {
  __m256i tc0, filtered, strong;
  bool anyNormal, anyStrong;
};

// Each block's values repeated for its lines (linesPerBlock 4 for luma).
inline LineStrengths lineStrengths(const uint8_t bs[4], int32_t indexA) {
  const uint8_t* tc0 = kDeblockTc0[indexA];
  int64_t t[4], f[4], s[4];
  bool anyNormal = false, anyStrong = false;
  for (int i = 0; i < 4; ++i) {
    const int32_t b = bs[i];
    const int64_t tcValue = b >= 1 && b <= 3 ? tc0[b - 1] : 0;
    t[i] = tcValue * 0x0001000100010001LL;
    f[i] = b != 0 ? -1 : 0;
    s[i] = b == 4 ? -1 : 0;
    anyNormal = anyNormal || (b >= 1 && b <= 3);
    anyStrong = anyStrong || b == 4;
  }
  return {_mm256_setr_epi64x(t[0], t[1], t[2], t[3]), _mm256_setr_epi64x(f[0], f[1], f[2], f[3]),
          _mm256_setr_epi64x(s[0], s[1], s[2], s[3]), anyNormal, anyStrong};
}

// The luma filters of 8.7.2.3 (bS 1 to 3) and 8.7.2.4 (bS 4) on the lanes where they apply.
void filterLumaLines(EdgeLines& l, __m256i alpha, __m256i beta, const LineStrengths& s) {
  const __m256i mask = _mm256_and_si256(
      s.filtered, _mm256_and_si256(_mm256_cmpgt_epi16(alpha, absDiff(l.p0, l.q0)),
                                   _mm256_and_si256(_mm256_cmpgt_epi16(beta, absDiff(l.p1, l.p0)),
                                                    _mm256_cmpgt_epi16(beta, absDiff(l.q1, l.q0)))));
  if (_mm256_testz_si256(mask, mask)) return;
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i four = _mm256_set1_epi16(4);
  const __m256i ap = _mm256_cmpgt_epi16(beta, absDiff(l.p2, l.p0));
  const __m256i aq = _mm256_cmpgt_epi16(beta, absDiff(l.q2, l.q0));
  __m256i p2 = l.p2, p1 = l.p1, p0 = l.p0, q0 = l.q0, q1 = l.q1, q2 = l.q2;
  if (s.anyNormal) {
    const __m256i normal = _mm256_andnot_si256(s.strong, mask);
    const __m256i tc = _mm256_sub_epi16(_mm256_sub_epi16(s.tc0, ap), aq);  // the masks are -1 where set
    const __m256i d = _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(l.q0, l.p0), 2), _mm256_sub_epi16(l.p1, l.q1));
    const __m256i delta = clampSymmetric(_mm256_srai_epi16(_mm256_add_epi16(d, four), 3), tc);
    const __m256i average = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(l.p0, l.q0), one), 1);
    const __m256i p1Normal = _mm256_add_epi16(
        l.p1, clampSymmetric(_mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(l.p2, average), _mm256_slli_epi16(l.p1, 1)), 1),
                             s.tc0));
    const __m256i q1Normal = _mm256_add_epi16(
        l.q1, clampSymmetric(_mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(l.q2, average), _mm256_slli_epi16(l.q1, 1)), 1),
                             s.tc0));
    p1 = select(_mm256_and_si256(normal, ap), p1Normal, p1);
    q1 = select(_mm256_and_si256(normal, aq), q1Normal, q1);
    p0 = select(normal, _mm256_add_epi16(l.p0, delta), p0);
    q0 = select(normal, _mm256_sub_epi16(l.q0, delta), q0);
  }
  if (s.anyStrong) {
    const __m256i strongMask = _mm256_and_si256(mask, s.strong);
    const __m256i small = _mm256_cmpgt_epi16(_mm256_add_epi16(_mm256_srai_epi16(alpha, 2), two), absDiff(l.p0, l.q0));
    const __m256i pStrong = _mm256_and_si256(ap, small);
    const __m256i qStrong = _mm256_and_si256(aq, small);
    const __m256i p0q0 = _mm256_add_epi16(l.p0, l.q0);
    const __m256i sumP = _mm256_add_epi16(_mm256_add_epi16(l.p1, p0q0), two);  // p1 + p0 + q0 + 2
    const __m256i sumQ = _mm256_add_epi16(_mm256_add_epi16(l.q1, p0q0), two);
    const __m256i p0Full = _mm256_srai_epi16(_mm256_add_epi16(_mm256_slli_epi16(sumP, 1), _mm256_add_epi16(l.p2, l.q1)), 3);
    const __m256i p1Full = _mm256_srai_epi16(_mm256_add_epi16(sumP, l.p2), 2);
    const __m256i p2Full = _mm256_srai_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(_mm256_add_epi16(l.p3, l.p2), 1), l.p2), _mm256_add_epi16(sumP, two)), 3);
    const __m256i q0Full = _mm256_srai_epi16(_mm256_add_epi16(_mm256_slli_epi16(sumQ, 1), _mm256_add_epi16(l.q2, l.p1)), 3);
    const __m256i q1Full = _mm256_srai_epi16(_mm256_add_epi16(sumQ, l.q2), 2);
    const __m256i q2Full = _mm256_srai_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(_mm256_add_epi16(l.q3, l.q2), 1), l.q2), _mm256_add_epi16(sumQ, two)), 3);
    const __m256i p0Weak = _mm256_srai_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(l.p1, 1), l.p0), _mm256_add_epi16(l.q1, two)), 2);
    const __m256i q0Weak = _mm256_srai_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(l.q1, 1), l.q0), _mm256_add_epi16(l.p1, two)), 2);
    const __m256i pFull = _mm256_and_si256(strongMask, pStrong);
    const __m256i qFull = _mm256_and_si256(strongMask, qStrong);
    p2 = select(pFull, p2Full, p2);
    q2 = select(qFull, q2Full, q2);
    p1 = select(pFull, p1Full, p1);
    q1 = select(qFull, q1Full, q1);
    p0 = select(strongMask, select(pStrong, p0Full, p0Weak), p0);
    q0 = select(strongMask, select(qStrong, q0Full, q0Weak), q0);
  }
  l.p2 = p2;
  l.p1 = p1;
  l.p0 = p0;
  l.q0 = q0;
  l.q1 = q1;
  l.q2 = q2;
}

inline __m256i widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Sixteen 16-bit lanes (0 .. 255) back to bytes.
inline __m128i narrow16(__m256i v) {
  const __m256i packed = _mm256_packus_epi16(v, v);  // per 128-bit half: 8 bytes twice
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
}
inline void store16(uint8_t* p, __m256i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), narrow16(v)); }

// A horizontal edge: the lines are the sixteen columns, each row of them one load.
void lumaEdgeHorizontal(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  const LineStrengths s = lineStrengths(bs, indexA);
  if (!s.anyNormal && !s.anyStrong) return;
  EdgeLines l{widen16(q0 - 4 * stride), widen16(q0 - 3 * stride), widen16(q0 - 2 * stride), widen16(q0 - stride),
              widen16(q0), widen16(q0 + stride), widen16(q0 + 2 * stride), widen16(q0 + 3 * stride)};
  filterLumaLines(l, _mm256_set1_epi16(kDeblockAlpha[indexA]), _mm256_set1_epi16(kDeblockBeta[indexB]), s);
  store16(q0 - 3 * stride, l.p2);
  store16(q0 - 2 * stride, l.p1);
  store16(q0 - stride, l.p0);
  store16(q0, l.q0);
  store16(q0 + stride, l.q1);
  store16(q0 + 2 * stride, l.q2);
}

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// A vertical edge: sixteen rows of the eight samples p3 .. q3, transposed into eight registers of
// sixteen bytes (one a sample position, one byte a row), filtered, and transposed back.
void lumaEdgeVertical(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  const LineStrengths s = lineStrengths(bs, indexA);
  if (!s.anyNormal && !s.anyStrong) return;
  uint8_t* start = q0 - 4;
  __m128i a[8];
  for (int k = 0; k < 8; ++k)
    a[k] = _mm_unpacklo_epi8(load8(start + 2 * k * stride), load8(start + (2 * k + 1) * stride));
  // a[k]: rows 2k and 2k + 1, sample by sample. Then four rows, eight rows, sixteen rows.
  __m128i b[8];
  for (int k = 0; k < 4; ++k) {
    b[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);      // samples 0 .. 3 of rows 4k .. 4k + 3
    b[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);  // samples 4 .. 7
  }
  __m128i c[8];
  for (int h = 0; h < 2; ++h) {
    // rows 8h .. 8h + 7: samples 0-1, 2-3, 4-5, 6-7
    c[4 * h + 0] = _mm_unpacklo_epi32(b[4 * h + 0], b[4 * h + 2]);
    c[4 * h + 1] = _mm_unpackhi_epi32(b[4 * h + 0], b[4 * h + 2]);
    c[4 * h + 2] = _mm_unpacklo_epi32(b[4 * h + 1], b[4 * h + 3]);
    c[4 * h + 3] = _mm_unpackhi_epi32(b[4 * h + 1], b[4 * h + 3]);
  }
  __m128i samples[8];
  for (int k = 0; k < 4; ++k) {
    samples[2 * k] = _mm_unpacklo_epi64(c[k], c[4 + k]);
    samples[2 * k + 1] = _mm_unpackhi_epi64(c[k], c[4 + k]);
  }
  EdgeLines l{_mm256_cvtepu8_epi16(samples[0]), _mm256_cvtepu8_epi16(samples[1]), _mm256_cvtepu8_epi16(samples[2]),
              _mm256_cvtepu8_epi16(samples[3]), _mm256_cvtepu8_epi16(samples[4]), _mm256_cvtepu8_epi16(samples[5]),
              _mm256_cvtepu8_epi16(samples[6]), _mm256_cvtepu8_epi16(samples[7])};
  filterLumaLines(l, _mm256_set1_epi16(kDeblockAlpha[indexA]), _mm256_set1_epi16(kDeblockBeta[indexB]), s);
  samples[1] = narrow16(l.p2);
  samples[2] = narrow16(l.p1);
  samples[3] = narrow16(l.p0);
  samples[4] = narrow16(l.q0);
  samples[5] = narrow16(l.q1);
  samples[6] = narrow16(l.q2);
  // Back: pairs of sample positions, four, eight per row.
  __m128i pairLow[4], pairHigh[4];
  for (int k = 0; k < 4; ++k) {
    pairLow[k] = _mm_unpacklo_epi8(samples[2 * k], samples[2 * k + 1]);   // rows 0 .. 7
    pairHigh[k] = _mm_unpackhi_epi8(samples[2 * k], samples[2 * k + 1]);  // rows 8 .. 15
  }
  for (int h = 0; h < 2; ++h) {
    const __m128i* pairs = h == 0 ? pairLow : pairHigh;
    const __m128i left0 = _mm_unpacklo_epi16(pairs[0], pairs[1]);   // samples 0 .. 3 of rows 0 .. 3
    const __m128i left1 = _mm_unpackhi_epi16(pairs[0], pairs[1]);   // rows 4 .. 7
    const __m128i right0 = _mm_unpacklo_epi16(pairs[2], pairs[3]);  // samples 4 .. 7
    const __m128i right1 = _mm_unpackhi_epi16(pairs[2], pairs[3]);
    const __m128i rows[4] = {_mm_unpacklo_epi32(left0, right0), _mm_unpackhi_epi32(left0, right0),
                             _mm_unpacklo_epi32(left1, right1), _mm_unpackhi_epi32(left1, right1)};
    uint8_t* row = start + 8 * h * stride;
    for (int k = 0; k < 4; ++k) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 2 * k * stride), rows[k]);
      // The upper half as a store of 8 bytes that needs no alignment (a double store would).
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + (2 * k + 1) * stride), _mm_unpackhi_epi64(rows[k], rows[k]));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Chroma prediction: Cb in the low half of a register, Cr in the high half, each sample paired
// with its right neighbour for two multiply-adds of bytes (weights (8 - x)(8 - y), x(8 - y) in its
// row, (8 - x)y, xy in the row below; every weight fits a signed byte, every sum 16 bits).

inline __m256i pairRows(__m128i cb, __m128i cr) { return _mm256_inserti128_si256(_mm256_castsi128_si256(cb), cr, 1); }

inline __m128i load4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store4(uint8_t* p, __m128i v) {
  const int32_t w = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &w, 4);
}

struct ChromaWeights {
  __m256i row, below;
};
inline ChromaWeights chromaWeights(int32_t xFrac, int32_t yFrac) {
  const int32_t a = (8 - xFrac) * (8 - yFrac), b = xFrac * (8 - yFrac), c = (8 - xFrac) * yFrac, d = xFrac * yFrac;
  return {_mm256_set1_epi16(static_cast<int16_t>(a | b << 8)), _mm256_set1_epi16(static_cast<int16_t>(c | d << 8))};
}
inline __m256i chromaSums(__m256i pairs, __m256i pairsBelow, const ChromaWeights& w) {
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, w.row), _mm256_maddubs_epi16(pairsBelow, w.below));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(32)), 6);
}

// Eight samples a row of each plane.
template <int H>
void chroma8(uint8_t* dstCb, uint8_t* dstCr, ptrdiff_t dstStride, const uint8_t* srcCb, const uint8_t* srcCr,
             ptrdiff_t srcStride, int32_t xFrac, int32_t yFrac) {
  const ChromaWeights w = chromaWeights(xFrac, yFrac);
  auto pairs = [](const uint8_t* cb, const uint8_t* cr) {
    return pairRows(_mm_unpacklo_epi8(load8(cb), load8(cb + 1)), _mm_unpacklo_epi8(load8(cr), load8(cr + 1)));
  };
  __m256i above = pairs(srcCb, srcCr);
  for (int y = 0; y < H; ++y, dstCb += dstStride, dstCr += dstStride) {
    srcCb += srcStride;
    srcCr += srcStride;
    const __m256i below = pairs(srcCb, srcCr);
    const __m256i value = chromaSums(above, below, w);
    const __m256i packed = _mm256_packus_epi16(value, value);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dstCb), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dstCr), _mm256_extracti128_si256(packed, 1));
    above = below;
  }
}

// Four samples a row, two rows of each plane a register; the five samples a row reads are loaded
// as two four-byte words.
template <int H>
void chroma4(uint8_t* dstCb, uint8_t* dstCr, ptrdiff_t dstStride, const uint8_t* srcCb, const uint8_t* srcCr,
             ptrdiff_t srcStride, int32_t xFrac, int32_t yFrac) {
  const ChromaWeights w = chromaWeights(xFrac, yFrac);
  auto pairs = [](const uint8_t* row) { return _mm_unpacklo_epi8(load4(row), load4(row + 1)); };  // 8 bytes
  __m128i aboveCb = pairs(srcCb), aboveCr = pairs(srcCr);
  for (int y = 0; y < H; y += 2, dstCb += 2 * dstStride, dstCr += 2 * dstStride) {
    const __m128i middleCb = pairs(srcCb + srcStride), middleCr = pairs(srcCr + srcStride);
    const __m128i belowCb = pairs(srcCb + 2 * srcStride), belowCr = pairs(srcCr + 2 * srcStride);
    srcCb += 2 * srcStride;
    srcCr += 2 * srcStride;
    const __m256i top = pairRows(_mm_unpacklo_epi64(aboveCb, middleCb), _mm_unpacklo_epi64(aboveCr, middleCr));
    const __m256i bottom = pairRows(_mm_unpacklo_epi64(middleCb, belowCb), _mm_unpacklo_epi64(middleCr, belowCr));
    const __m256i value = chromaSums(top, bottom, w);
    const __m256i packed = _mm256_packus_epi16(value, value);
    const __m128i cb = _mm256_castsi256_si128(packed), cr = _mm256_extracti128_si256(packed, 1);
    store4(dstCb, cb);
    store4(dstCb + dstStride, _mm_srli_si128(cb, 4));
    store4(dstCr, cr);
    store4(dstCr + dstStride, _mm_srli_si128(cr, 4));
    aboveCb = belowCb;
    aboveCr = belowCr;
  }
}

}  // namespace

void fillAvx2(KernelTable& t) {
  t.lumaEdge[0] = &lumaEdgeVertical;
  t.lumaEdge[1] = &lumaEdgeHorizontal;
  t.chroma[Block16x16Size] = &chroma8<8>;
  t.chroma[Block16x8Size] = &chroma8<4>;
  t.chroma[Block8x16Size] = &chroma4<8>;
  t.chroma[Block8x8Size] = &chroma4<4>;
  t.chroma[Block8x4Size] = &chroma4<2>;
}

}  // namespace h264::kernel_sets

#else

namespace h264::kernel_sets {
void fillAvx2(KernelTable&) {}
}  // namespace h264::kernel_sets

#endif
