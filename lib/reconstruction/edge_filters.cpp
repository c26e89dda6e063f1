/*
 * Smooths the steps between 4x4 blocks: each sample line is read as p3 .. p0 on one side of the
 * edge and q0 .. q3 on the other, tested against alpha and beta, and changed by one of two
 * filters, chosen by strength. The line functions handle a single line of one strength; the edge
 * functions take four strengths along an edge. With SSE2 the edge functions load eight lines at a
 * time into 16-bit lanes, compute both filters, pick per lane by masks and store back; otherwise,
 * or when neither step is 1, they run line by line. Both routes follow the same arithmetic for
 * strengths 0 to 4.
 */
#include "reconstruction/edge_filters.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reconstruction/deblocking_tables.h"
#include "reconstruction/small_math.h"

namespace h264 {

namespace {

// Strengths 1 to 3 on one sample line.
template <bool Luma>
inline void filterLineNormal(uint8_t* s, ptrdiff_t a, int32_t alpha, int32_t beta, int32_t tc0) {
  // The samples are copied to locals first, since the later formulas need the unfiltered values
  // after s has been written. Here a is the step across the edge, so s[-a] is p0 and s[0] is q0.
  const int32_t p0 = s[-a];
  const int32_t p1 = s[-2 * a];
  const int32_t q0 = s[0];
  const int32_t q1 = s[a];
  // The comparisons are strict, so an alpha or beta of 0 turns the filter off. A step of alpha or
  // more counts as picture content and is kept.
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  // Chroma never looks at p2 and q2, so its limit is fixed at tc0 + 1; for luma this value is
  // replaced below by tc0 plus one for each smooth side.
  int32_t tc = tc0 + 1;
  if constexpr (Luma) {
    const int32_t p2 = s[-3 * a];
    const int32_t q2 = s[2 * a];
    const bool filterP1 = std::abs(p2 - p0) < beta;
    const bool filterQ1 = std::abs(q2 - q0) < beta;
    tc = tc0 + filterP1 + filterQ1;
    // With tc0 2, samples 70 70 70 | 78 78 78 and thresholds that pass, average is 74, p1 becomes
    // 70 + 2 = 72 and q1 becomes 78 - 2 = 76.
    const int32_t average = (p0 + q0 + 1) >> 1;
    // No clip to the sample range is needed: the change moves p1 towards the mean of p2 and
    // average, both of which are sample values, and does not pass it.
    if (filterP1) s[-2 * a] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + average - (p1 << 1)) >> 1));
    if (filterQ1) s[a] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + average - (q1 << 1)) >> 1));
  }
  // In the same example tc is 2 + 1 + 1 = 4 and delta is (32 - 8 + 4) >> 3 = 3, giving 70 72 73 |
  // 75 76 78.
  const int32_t delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
  // Unlike p1 and q1, these two can leave 0..255, because delta also depends on p1 - q1, hence the
  // clip.
  s[-a] = clipSample(p0 + delta);
  s[0] = clipSample(q0 - delta);
}

// Strength 4 on one luma sample line.
inline void filterLumaLineStrong(uint8_t* s, ptrdiff_t a, int32_t alpha, int32_t beta) {
  const int32_t p0 = s[-a];
  const int32_t p1 = s[-2 * a];
  const int32_t q0 = s[0];
  const int32_t q1 = s[a];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  const int32_t p2 = s[-3 * a];
  const int32_t q2 = s[2 * a];
  // The long filter also needs a step well below alpha: with alpha 40 it must be under 12. A
  // larger step falls back to the three-sample average that changes only p0 or q0.
  const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  // Each side decides on its own, so p may take the long filter while q takes the short one.
  if (small && std::abs(p2 - p0) < beta) {
    const int32_t p3 = s[-4 * a];
    // The weights add up to the divisor (8 or 4), so the results stay within a byte. A flat 60 |
    // 68 edge becomes 60 61 62 63 | 65 66 67 68.
    s[-a] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    s[-2 * a] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
    s[-3 * a] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    s[-a] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (small && std::abs(q2 - q0) < beta) {
    const int32_t q3 = s[3 * a];
    // This must use the locals p0 and p1, as s[-a] and perhaps s[-2 * a] already hold filtered
    // values.
    s[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    s[a] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
    s[2 * a] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// Strength 4 on one chroma sample line.
inline void filterChromaLineStrong(uint8_t* s, ptrdiff_t a, int32_t alpha, int32_t beta) {
  const int32_t p0 = s[-a];
  const int32_t p1 = s[-2 * a];
  const int32_t q0 = s[0];
  const int32_t q1 = s[a];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  // Only p0 and q0 are replaced, whatever the size of the step below alpha; there is no long form
  // as for luma.
  s[-a] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
}

template <bool Luma>
inline void filterLineStrong(uint8_t* s, ptrdiff_t a, int32_t alpha, int32_t beta) {
  if constexpr (Luma)
    filterLumaLineStrong(s, a, alpha, beta);
  else
    filterChromaLineStrong(s, a, alpha, beta);
}

// The sample lines of strength bs (1 to 4) that start at line s, along apart.
template <bool Luma>
inline void filterLines(uint8_t* s, ptrdiff_t across, ptrdiff_t along, int32_t lines, int32_t bs, int32_t indexA,
                        int32_t indexB) {
  // indexA selects both alpha and the tc0 row, indexB only beta. Both must lie within the tables,
  // as nothing is checked here.
  const int32_t alpha = kDeblockAlpha[indexA];
  const int32_t beta = kDeblockBeta[indexB];
  if (bs == 4) {
    for (int32_t k = 0; k < lines; ++k) filterLineStrong<Luma>(s + k * along, across, alpha, beta);
    return;
  }
  // The row holds entries for strengths 1 to 3, so strength 4 has to leave before this and
  // strength 0 must not come here.
  const int32_t tc0 = kDeblockTc0[indexA][bs - 1];
  for (int32_t k = 0; k < lines; ++k) filterLineNormal<Luma>(s + k * along, across, alpha, beta, tc0);
}

// A 4x4 block along the edge holds four luma lines or two chroma lines.
template <bool Luma>
void filterEdgeByLines(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                       int32_t indexB) {
  // The four strengths thus cover 16 luma lines or 8 chroma lines. A block of strength 0 is
  // skipped, which also keeps bs - 1 from becoming negative in filterLines.
  constexpr int32_t kLines = Luma ? 4 : 2;
  for (int32_t i = 0; i < 4; ++i)
    if (bs[i] != 0) filterLines<Luma>(q0 + kLines * i * along, across, along, kLines, bs[i], indexA, indexB);
}

}  // namespace

// Filters one line, so the step along the edge is unused and passed as 0. Unlike the edge
// functions it does not skip strength 0: bs must be 1 to 4.
void filterLumaLine(uint8_t* q0, ptrdiff_t across, int32_t bs, int32_t indexA, int32_t indexB) {
  filterLines<true>(q0, across, 0, 1, bs, indexA, indexB);
}

// As filterLumaLine, with the same demand on bs, but reads two samples on each side and changes
// one.
void filterChromaLine(uint8_t* q0, ptrdiff_t across, int32_t bs, int32_t indexA, int32_t indexB) {
  filterLines<false>(q0, across, 0, 1, bs, indexA, indexB);
}

namespace portable {

// Works for any pair of steps, which is why the SSE2 version hands over to it when its loads
// cannot gather the samples.
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB) {
  filterEdgeByLines<true>(q0, across, along, bs, indexA, indexB);
}

void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB) {
  filterEdgeByLines<false>(q0, across, along, bs, indexA, indexB);
}

}  // namespace portable

#if defined(__SSE2__)
namespace {

// Eight sample lines across one edge on 16-bit lanes, p3 .. q3 (lane k: line k).
struct EdgeLines {
  // Sixteen bits leave room for signed differences and for weighted sums such as 2 * p3 + 3 * p2 +
  // ..., which eight bits would overflow.
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// One of the two differences is the negative of the other, so the larger is the absolute value;
// sample-sized inputs cannot overflow.
inline __m128i absDiff(__m128i a, __m128i b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
// Takes a where mask is set and b elsewhere. Each mask lane must be all ones or all zeros, as the
// compare instructions produce.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
// limit must not be negative, or the lower bound would exceed the upper one.
inline __m128i clampSymmetric(__m128i v, __m128i limit) {
  return _mm_max_epi16(_mm_min_epi16(v, limit), _mm_sub_epi16(_mm_setzero_si128(), limit));
}

// The lanes where |p0 - q0| < alpha, |p1 - p0| < beta and |q1 - q0| < beta.
inline __m128i edgeActivity(const EdgeLines& l, __m128i alpha, __m128i beta) {
  return _mm_and_si128(_mm_cmplt_epi16(absDiff(l.p0, l.q0), alpha),
                       _mm_and_si128(_mm_cmplt_epi16(absDiff(l.p1, l.p0), beta), _mm_cmplt_epi16(absDiff(l.q1, l.q0), beta)));
}

// The p0/q0 change of strengths 1 to 3: Clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3).
inline __m128i normalDelta(const EdgeLines& l, __m128i tc) {
  // With samples of 0..255 the sum stays within about 1280 either way, far inside a signed 16-bit
  // lane.
  const __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1));
  return clampSymmetric(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), tc);
}

// Luma: filtered lanes (strength > 0 and edge activity), strong lanes (strength 4), tc0 per lane.
void filterLumaLines(EdgeLines& l, __m128i alpha, __m128i beta, __m128i tc0, __m128i filtered, __m128i strong) {
  // Lanes outside this mask keep their samples. When it is empty the function returns with l
  // untouched, and the caller stores back what it loaded.
  const __m128i mask = _mm_and_si128(filtered, edgeActivity(l, alpha, beta));
  if (_mm_movemask_epi8(mask) == 0) return;
  const __m128i two = _mm_set1_epi16(2);
  const __m128i ap = _mm_cmplt_epi16(absDiff(l.p2, l.p0), beta);
  const __m128i aq = _mm_cmplt_epi16(absDiff(l.q2, l.q0), beta);

  // Strengths 1 to 3.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // the masks are -1 where set
  const __m128i delta = normalDelta(l, tc);
  const __m128i average = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.p0, l.q0), _mm_set1_epi16(1)), 1);
  // Clamped by tc0, not by tc: the extra allowance for smooth sides applies to p0 and q0 only.
  const __m128i p1Normal = _mm_add_epi16(
      l.p1, clampSymmetric(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, average), _mm_slli_epi16(l.p1, 1)), 1), tc0));
  const __m128i q1Normal = _mm_add_epi16(
      l.q1, clampSymmetric(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, average), _mm_slli_epi16(l.q1, 1)), 1), tc0));
  // May fall outside 0..255 here; the saturating pack in storeNarrowed does the clipping that the
  // scalar code does with clipSample.
  const __m128i p0Normal = _mm_add_epi16(l.p0, delta);
  const __m128i q0Normal = _mm_sub_epi16(l.q0, delta);

  // Strength 4.
  const __m128i small = _mm_cmplt_epi16(absDiff(l.p0, l.q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
  const __m128i pStrong = _mm_and_si128(ap, small);
  const __m128i qStrong = _mm_and_si128(aq, small);
  const __m128i p0q0 = _mm_add_epi16(l.p0, l.q0);
  // Shared by the three long formulas: doubled it supplies 2p1 + 2p0 + 2q0 + 4, as it stands it
  // serves p1, and with two more it supplies the rounding 4 of p2.
  const __m128i sumP = _mm_add_epi16(_mm_add_epi16(l.p1, p0q0), two);  // p1 + p0 + q0 + 2
  const __m128i sumQ = _mm_add_epi16(_mm_add_epi16(l.q1, p0q0), two);
  // (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3, (p2 + p1 + p0 + q0 + 2) >> 2, (2p3 + 3p2 + p1 + p0 + q0 + 4) >> 3
  const __m128i p0Full = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(sumP, 1), _mm_add_epi16(l.p2, l.q1)), 3);
  const __m128i p1Full = _mm_srai_epi16(_mm_add_epi16(sumP, l.p2), 2);
  const __m128i p2Full = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(l.p3, l.p2), 1), l.p2), _mm_add_epi16(sumP, two)), 3);
  const __m128i q0Full = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(sumQ, 1), _mm_add_epi16(l.q2, l.p1)), 3);
  const __m128i q1Full = _mm_srai_epi16(_mm_add_epi16(sumQ, l.q2), 2);
  const __m128i q2Full = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(l.q3, l.q2), 1), l.q2), _mm_add_epi16(sumQ, two)), 3);
  // (2p1 + p0 + q1 + 2) >> 2
  const __m128i p0Weak = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), l.p0), _mm_add_epi16(l.q1, two)), 2);
  const __m128i q0Weak = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), l.q0), _mm_add_epi16(l.p1, two)), 2);

  // Both filters have been computed for all lanes; these two disjoint masks decide which result,
  // if any, a lane takes.
  const __m128i strongMask = _mm_and_si128(mask, strong);
  const __m128i normalMask = _mm_andnot_si128(strong, mask);
  // p2 and q2 change only under the long form of strength 4, whereas p1 and q1 can also change
  // under strengths 1 to 3.
  const __m128i p2New = select(_mm_and_si128(strongMask, pStrong), p2Full, l.p2);
  const __m128i q2New = select(_mm_and_si128(strongMask, qStrong), q2Full, l.q2);
  const __m128i p1New = select(_mm_and_si128(strongMask, pStrong), p1Full,
                               select(_mm_and_si128(normalMask, ap), p1Normal, l.p1));
  const __m128i q1New = select(_mm_and_si128(strongMask, qStrong), q1Full,
                               select(_mm_and_si128(normalMask, aq), q1Normal, l.q1));
  const __m128i p0New = select(strongMask, select(pStrong, p0Full, p0Weak), select(normalMask, p0Normal, l.p0));
  const __m128i q0New = select(strongMask, select(qStrong, q0Full, q0Weak), select(normalMask, q0Normal, l.q0));
  l.p2 = p2New;
  l.p1 = p1New;
  l.p0 = p0New;
  l.q0 = q0New;
  l.q1 = q1New;
  l.q2 = q2New;
}

// Chroma: only p0 and q0 change.
void filterChromaLines(EdgeLines& l, __m128i alpha, __m128i beta, __m128i tc0, __m128i filtered, __m128i strong) {
  const __m128i mask = _mm_and_si128(filtered, edgeActivity(l, alpha, beta));
  if (_mm_movemask_epi8(mask) == 0) return;
  const __m128i two = _mm_set1_epi16(2);
  // Matches the scalar chroma limit. Lanes of strength 4 or 0 get a delta as well, which the
  // selects below discard.
  const __m128i delta = normalDelta(l, _mm_add_epi16(tc0, _mm_set1_epi16(1)));
  const __m128i p0Strong = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), l.p0), _mm_add_epi16(l.q1, two)), 2);
  const __m128i q0Strong = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), l.q0), _mm_add_epi16(l.p1, two)), 2);
  const __m128i p0New = select(strong, p0Strong, _mm_add_epi16(l.p0, delta));
  const __m128i q0New = select(strong, q0Strong, _mm_sub_epi16(l.q0, delta));
  l.p0 = select(mask, p0New, l.p0);
  l.q0 = select(mask, q0New, l.q0);
}

// Reads exactly eight bytes, with no alignment needed, and zero-extends them.
inline __m128i loadWidened(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
// The pack saturates to 0..255, so p0 and q0 values pushed out of range by the delta are clipped
// here. Eight bytes are written.
inline void storeNarrowed(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }

// 8x8 transpose of 16-bit lanes, in place.
inline void transpose8x8(__m128i r[8]) {
  // Interleaves in three rounds of 16, 32 and 64 bits: b0 then holds lanes 0 and 1 of rows 0 to 3,
  // and joining it with b4 gives the full columns 0 and 1. Applying the function twice restores
  // the input, so loading and storing share it.
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
  const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
  const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
  const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
  const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
  const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
  const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
  const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The eight lines p3 .. q3 that start at line 0 (q0 at its first q0 sample): lines along one
// sample apart (a horizontal edge, loaded row by row) or across one sample apart (a vertical
// edge, loaded line by line and transposed).
inline void loadLines(const uint8_t* q0, ptrdiff_t across, ptrdiff_t along, EdgeLines& l) {
  __m128i r[8];
  if (along == 1) {
    for (int32_t k = 0; k < 8; ++k) r[k] = loadWidened(q0 + (k - 4) * across);
  } else {
    // Each load starts four samples before the edge, so lane 0 is p3 and lane 4 is q0; the
    // transpose turns the eight lines into one register per sample position. Four samples on each
    // side must be readable, for chroma too.
    for (int32_t k = 0; k < 8; ++k) r[k] = loadWidened(q0 + k * along - 4);
    transpose8x8(r);
  }
  l = EdgeLines{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
}

// The steps must be those given to loadLines. A horizontal edge writes only the rows that the
// filter may change.
inline void storeLines(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const EdgeLines& l, bool chroma) {
  if (along == 1) {
    if (!chroma) {
      storeNarrowed(q0 - 3 * across, l.p2);
      storeNarrowed(q0 - 2 * across, l.p1);
      storeNarrowed(q0 + 1 * across, l.q1);
      storeNarrowed(q0 + 2 * across, l.q2);
    }
    storeNarrowed(q0 - across, l.p0);
    storeNarrowed(q0, l.q0);
    return;
  }
  // A vertical edge writes all eight samples of each line, including p3 and q3 and, for chroma,
  // others that did not change. Nothing else may alter those samples between load and store.
  __m128i r[8] = {l.p3, l.p2, l.p1, l.p0, l.q0, l.q1, l.q2, l.q3};
  transpose8x8(r);
  for (int32_t k = 0; k < 8; ++k) storeNarrowed(q0 + k * along - 4, r[k]);
}

// Lanes of the strengths of the blocks along the edge, each block repeated linesPerBlock times.
struct LaneStrengths {
  // filtered and strong are masks of all ones or zeros; tc0 is 0 in lanes of strength 0 or 4,
  // where the result of the normal filter is not used.
  __m128i tc0, filtered, strong;
};
// Blocks is 2 (luma: four lines a block) or 4 (chroma: two lines a block). Every lane of the
// strengths is worked out at once; each block's lane is then repeated for its lines.
template <int32_t Blocks>
inline LaneStrengths laneStrengths(const uint8_t* bs, int32_t indexA) {
  uint32_t packed = 0;
  // Copies just the strengths in use, leaving the other bytes 0; the first block lands in the
  // lowest lane.
  std::memcpy(&packed, bs, Blocks);
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(packed)), zero);
  const uint8_t* tc0 = kDeblockTc0[indexA];
  __m128i tc = _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(1)), _mm_set1_epi16(tc0[0]));
  tc = _mm_or_si128(tc, _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(2)), _mm_set1_epi16(tc0[1])));
  tc = _mm_or_si128(tc, _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(3)), _mm_set1_epi16(tc0[2])));
  __m128i filtered = _mm_cmpgt_epi16(b, zero);
  __m128i strong = _mm_cmpeq_epi16(b, _mm_set1_epi16(4));
  // One doubling gives two lines a block, a second gives four: for luma strengths 2 and 4, strong
  // becomes four clear lanes followed by four set ones.
  auto repeat = [](__m128i v) {
    v = _mm_unpacklo_epi16(v, v);
    return Blocks == 2 ? _mm_unpacklo_epi32(v, v) : v;
  };
  return {repeat(tc), repeat(filtered), repeat(strong)};
}

}  // namespace

// Two halves of eight lines (two 4x4 blocks each); a half whose strengths are 0 is left alone.
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB) {
  // One step must be 1: across for a vertical edge, along for a horizontal one. Only then do eight
  // adjacent bytes hold what loadLines expects.
  if (across != 1 && along != 1) {
    portable::filterLumaEdge(q0, across, along, bs, indexA, indexB);
    return;
  }
  const __m128i alpha = _mm_set1_epi16(kDeblockAlpha[indexA]);
  const __m128i beta = _mm_set1_epi16(kDeblockBeta[indexB]);
  for (int32_t half = 0; half < 2; ++half) {
    // The second half uses strengths 2 and 3 and starts eight lines further along. If only one of
    // its two blocks has strength 0, the half is still loaded and the filtered mask protects that
    // block.
    const uint8_t* strengths = bs + 2 * half;
    if ((strengths[0] | strengths[1]) == 0) continue;
    uint8_t* start = q0 + 8 * half * along;
    EdgeLines l;
    loadLines(start, across, along, l);
    const LaneStrengths s = laneStrengths<2>(strengths, indexA);
    filterLumaLines(l, alpha, beta, s.tc0, s.filtered, s.strong);
    storeLines(start, across, along, l, false);
  }
}

// All eight lines fit in one pass, unlike luma with its two halves.
void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB) {
  // Two ways out share this test: steps that the loads cannot handle go to the portable code,
  // which skips zero strengths itself, and an edge with no strength set is left alone.
  if ((across != 1 && along != 1) || (bs[0] | bs[1] | bs[2] | bs[3]) == 0) {
    if (across != 1 && along != 1) portable::filterChromaEdge(q0, across, along, bs, indexA, indexB);
    return;
  }
  EdgeLines l;
  loadLines(q0, across, along, l);
  const LaneStrengths s = laneStrengths<4>(bs, indexA);
  filterChromaLines(l, _mm_set1_epi16(kDeblockAlpha[indexA]), _mm_set1_epi16(kDeblockBeta[indexB]), s.tc0, s.filtered,
                    s.strong);
  storeLines(q0, across, along, l, true);
}

#else

// Without SSE2 the public edge functions simply forward, so callers use the same names on every
// platform.
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB) {
  portable::filterLumaEdge(q0, across, along, bs, indexA, indexB);
}

void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB) {
  portable::filterChromaEdge(q0, across, along, bs, indexA, indexB);
}

#endif

}  // namespace h264
