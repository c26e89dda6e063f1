#include "reconstruction/loop_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "macroblock/picture.h"
#include "syntax/slice_group_map.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "reconstruction/deblocking_tables.h"
#include "reconstruction/quant_tables.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

constexpr int32_t kVertical = EdgeStrengths::Vertical;
constexpr int32_t kHorizontal = EdgeStrengths::Horizontal;

inline int32_t clip3(int32_t low, int32_t high, int32_t value) { return value < low ? low : value > high ? high : value; }
inline uint8_t clipSample(int32_t value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }
constexpr int32_t block8x8Of(int32_t block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

// ---------------------------------------------------------------------------------------------
// Boundary strengths

// The 4x4 block across an edge: for vertical edges the block left of block (row, edge), for
// horizontal ones the block above block (edge, column); edge 0 reaches into the neighbour.
constexpr int32_t qBlock(int32_t direction, int32_t edge, int32_t i) { return direction == kVertical ? 4 * i + edge : 4 * edge + i; }
constexpr int32_t pBlock(int32_t direction, int32_t edge, int32_t i) {
  if (direction == kVertical) return edge > 0 ? 4 * i + edge - 1 : 4 * i + 3;
  return edge > 0 ? 4 * (edge - 1) + i : 12 + i;
}

inline bool mvFar(Mv a, Mv b, int32_t limitY) { return std::abs(a.x - b.x) >= 4 || std::abs(a.y - b.y) >= limitY; }

// Whether the prediction of two 4x4 blocks of inter macroblocks differs enough for strength 1:
// different reference pictures, a different number of vectors, or vectors far apart. Pictures
// are compared as pictures, whatever list or index selected them.
// Both vectors of a 4x4 block as one word.
inline uint64_t vectorPair(const MacroblockData& mb, int32_t block) {
  uint32_t v0;
  uint32_t v1;
  std::memcpy(&v0, &mb.motion[0]->mv[block], sizeof(v0));
  std::memcpy(&v1, &mb.motion[1]->mv[block], sizeof(v1));
  return uint64_t{v0} | uint64_t{v1} << 32;
}

// The same reference pictures and lists used by two 8x8 blocks.
inline bool sameReferences(const MacroblockData& p, int32_t kp, const MacroblockData& q, int32_t kq) {
  const MotionData& p0 = *p.motion[0];
  const MotionData& p1 = *p.motion[1];
  const MotionData& q0 = *q.motion[0];
  const MotionData& q1 = *q.motion[1];
  return p0.refPic[kp] == q0.refPic[kq] && p1.refPic[kp] == q1.refPic[kq] &&
         (p0.refIdx[kp] >= 1) == (q0.refIdx[kq] >= 1) && (p1.refIdx[kp] >= 1) == (q1.refIdx[kq] >= 1);
}

// motionDiffers once the common case (the same prediction on both sides) is ruled out.
bool motionDiffersSlow(const MacroblockData& p, int32_t blockP, const MacroblockData& q, int32_t blockQ,
                       int32_t limitY) {
  const int32_t kp = block8x8Of(blockP);
  const int32_t kq = block8x8Of(blockQ);
  const MotionData& p0 = *p.motion[0];
  const MotionData& p1 = *p.motion[1];
  const MotionData& q0 = *q.motion[0];
  const MotionData& q1 = *q.motion[1];
  const bool usedP0 = p0.refIdx[kp] >= 1;
  const bool usedP1 = p1.refIdx[kp] >= 1;
  const bool usedQ0 = q0.refIdx[kq] >= 1;
  const bool usedQ1 = q1.refIdx[kq] >= 1;
  const int32_t countP = usedP0 + usedP1;
  if (countP != usedQ0 + usedQ1) return true;
  if (countP == 0) return false;
  if (countP == 1) {
    const MotionData& mp = usedP0 ? p0 : p1;
    const MotionData& mq = usedQ0 ? q0 : q1;
    if (mp.refPic[kp] != mq.refPic[kq]) return true;
    return mvFar(mp.mv[blockP], mq.mv[blockQ], limitY);
  }
  const Picture* refP0 = p0.refPic[kp];
  const Picture* refP1 = p1.refPic[kp];
  const Picture* refQ0 = q0.refPic[kq];
  const Picture* refQ1 = q1.refPic[kq];
  const bool straight = refP0 == refQ0 && refP1 == refQ1;
  const bool crossed = refP0 == refQ1 && refP1 == refQ0;
  if (!straight && !crossed) return true;
  const Mv mvP0 = p0.mv[blockP];
  const Mv mvP1 = p1.mv[blockP];
  const Mv mvQ0 = q0.mv[blockQ];
  const Mv mvQ1 = q1.mv[blockQ];
  const bool straightFar = mvFar(mvP0, mvQ0, limitY) || mvFar(mvP1, mvQ1, limitY);
  const bool crossedFar = mvFar(mvP0, mvQ1, limitY) || mvFar(mvP1, mvQ0, limitY);
  if (refP0 != refP1) return straight ? straightFar : crossedFar;
  // Both vectors point into the same picture: either pairing may match.
  return straightFar && crossedFar;
}

// SameMb: p and q are one macroblock (internal edges), whose blocks of one 8x8 block share
// their references.
template <bool SameMb>
inline bool motionDiffers(const MacroblockData& p, int32_t blockP, const MacroblockData& q, int32_t blockQ,
                          int32_t limitY) {
  const bool sameRefs = (SameMb && block8x8Of(blockP) == block8x8Of(blockQ)) ||
                        sameReferences(p, block8x8Of(blockP), q, block8x8Of(blockQ));
  if (sameRefs && vectorPair(p, blockP) == vectorPair(q, blockQ)) return false;
  return motionDiffersSlow(p, blockP, q, blockQ, limitY);
}

// One prediction for the whole macroblock (P_Skip, or direct and 8x8 macroblocks whose parts
// happen to agree): no internal edge differs in motion.
bool uniformMotion(const MacroblockData& mb) {
  static_assert(sizeof(Mv) == sizeof(uint32_t) && sizeof(MotionData::mv) == 64, "vectors compare as words");
  for (int32_t list = 0; list < 2; ++list) {
    const MotionData& m = *mb.motion[list];
    if (m.refPic[1] != m.refPic[0] || m.refPic[2] != m.refPic[0] || m.refPic[3] != m.refPic[0]) return false;
    uint32_t refIdx = 0;
    std::memcpy(&refIdx, m.refIdx, sizeof(refIdx));
    if (refIdx != (refIdx & 0xFFu) * 0x01010101u) return false;
    uint32_t first = 0;
    std::memcpy(&first, &m.mv[0], sizeof(first));
    const uint64_t firstPair = uint64_t{first} | uint64_t{first} << 32;
    uint64_t words[8];  // two vectors a word
    std::memcpy(words, m.mv, sizeof(words));
    uint64_t differs = 0;
    for (uint64_t w : words) differs |= w ^ firstPair;
    if (differs != 0) return false;
  }
  return true;
}

inline bool hasFixedPartitionShape(int32_t mbMode) {
  return mbMode == Inter16x16 || mbMode == Inter16x8 || mbMode == Inter8x16;
}

// Internal edges that lie inside one partition of these shapes compare equal motion.
inline bool edgeInsidePartition(int32_t mbMode, int32_t direction, int32_t edge) {
  switch (mbMode) {
    case Inter16x16:
      return true;
    case Inter16x8:
      return direction == kVertical || edge != 2;
    case Inter8x16:
      return direction == kHorizontal || edge != 2;
    default:
      return false;
  }
}

// The bits of the four 4x4 blocks of a column of a 16-bit block mask (bits 0, 4, 8, 12 of
// mask >> column) as bits 0 to 3.
constexpr uint32_t columnBits(uint32_t mask, int32_t column) {
  const uint32_t m = (mask >> column) & 0x1111u;
  return (m | m >> 3 | m >> 6 | m >> 9) & 0xFu;
}
constexpr uint32_t rowBits(uint32_t mask, int32_t row) { return (mask >> (4 * row)) & 0xFu; }

// A 16-bit block mask with rows and columns swapped (bit 4r + c to bit 4c + r): the blocks along
// vertical edge e are its row e.
constexpr uint32_t transposed(uint32_t mask) {
  uint32_t m = mask & 0xFFFFu;
  uint32_t t = (m ^ (m >> 3)) & 0x0A0Au;  // within each 2x2 quarter
  m ^= t ^ (t << 3);
  t = (m ^ (m >> 6)) & 0x00CCu;  // the upper right and lower left quarters
  m ^= t ^ (t << 6);
  return m;
}
constexpr bool transposesColumns(uint32_t mask) {
  for (int32_t c = 0; c < 4; ++c)
    if (rowBits(transposed(mask), c) != columnBits(mask, c)) return false;
  return true;
}
static_assert(transposesColumns(0x0001) && transposesColumns(0x8421) && transposesColumns(0x00F0) &&
              transposesColumns(0x1234) && transposesColumns(0xCAFE) && transposesColumns(0x7FFF));

// A macroblock's coded blocks laid out so that the blocks along edge e of the direction are row e.
template <int32_t Direction>
constexpr uint32_t edgeMask(uint32_t cbpBits) {
  return Direction == kVertical ? transposed(cbpBits) : cbpBits & 0xFFFFu;
}

// Blocks along an edge (bits 0 to 3) with coefficients on either side, from edge masks.
template <int32_t Edge>
constexpr uint32_t codedAlongEdge(uint32_t maskP, uint32_t maskQ) {
  return rowBits(maskQ, Edge) | rowBits(maskP, Edge > 0 ? Edge - 1 : 3);
}

// Strengths of one edge between two macroblocks that are both inter (p may be the current one):
// 2 where either block has coefficients, else 1 where the motion differs (when compared).
// The edge is a template argument so that every block index is a constant.
// maskP and maskQ are the edge masks of the two macroblocks.
template <int32_t Direction, int32_t Edge>
inline void interEdgeStrengths(const MacroblockData& p, uint32_t maskP, const MacroblockData& q, uint32_t maskQ,
                               bool compareMotion, int32_t limitY, uint8_t bs[4]) {
  const uint32_t coded = codedAlongEdge<Edge>(maskP, maskQ);
  // Bit i of coded to bit 8i + 1: strength 2 in byte i.
  uint32_t values = ((coded * 0x204081u) & 0x01010101u) << 1;
  if (compareMotion && coded != 0xF) {
    for (int32_t i = 0; i < 4; ++i) {
      if ((coded >> i) & 1) continue;
      if (motionDiffers<Edge != 0>(p, pBlock(Direction, Edge, i), q, qBlock(Direction, Edge, i), limitY))
        values |= 1u << (8 * i);
    }
  }
  for (int32_t i = 0; i < 4; ++i) bs[i] = static_cast<uint8_t>(values >> (8 * i));
}

// The internal edges 1 to 3 of an inter macroblock in one direction.
template <int32_t Direction>
void internalInterStrengths(const MacroblockData& mb, bool fixedShape, bool motionInside, int32_t limitY,
                            EdgeStrengths& strengths) {
  auto compare = [&](int32_t edge) {
    return fixedShape ? !edgeInsidePartition(mb.mbMode, Direction, edge) : motionInside;
  };
  uint8_t(&bs)[4][4] = strengths.bs[Direction];
  const uint32_t mask = edgeMask<Direction>(mb.cbpBits);
  if (mb.transformSize8x8Flag) {
    std::fill(bs[1], bs[1] + 4, uint8_t{0});
    std::fill(bs[3], bs[3] + 4, uint8_t{0});
  } else {
    interEdgeStrengths<Direction, 1>(mb, mask, mb, mask, compare(1), limitY, bs[1]);
    interEdgeStrengths<Direction, 3>(mb, mask, mb, mask, compare(3), limitY, bs[3]);
  }
  interEdgeStrengths<Direction, 2>(mb, mask, mb, mask, compare(2), limitY, bs[2]);
}

// ---------------------------------------------------------------------------------------------
// Sample filters

// Strengths 1 to 3 on one sample line.
template <bool Luma>
inline void filterLineNormal(uint8_t* s, ptrdiff_t a, int32_t alpha, int32_t beta, int32_t tc0) {
  const int32_t p0 = s[-a];
  const int32_t p1 = s[-2 * a];
  const int32_t q0 = s[0];
  const int32_t q1 = s[a];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  int32_t tc = tc0 + 1;
  if constexpr (Luma) {
    const int32_t p2 = s[-3 * a];
    const int32_t q2 = s[2 * a];
    const bool filterP1 = std::abs(p2 - p0) < beta;
    const bool filterQ1 = std::abs(q2 - q0) < beta;
    tc = tc0 + filterP1 + filterQ1;
    const int32_t average = (p0 + q0 + 1) >> 1;
    if (filterP1) s[-2 * a] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + average - (p1 << 1)) >> 1));
    if (filterQ1) s[a] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + average - (q1 << 1)) >> 1));
  }
  const int32_t delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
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
  const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  if (small && std::abs(p2 - p0) < beta) {
    const int32_t p3 = s[-4 * a];
    s[-a] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    s[-2 * a] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
    s[-3 * a] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    s[-a] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (small && std::abs(q2 - q0) < beta) {
    const int32_t q3 = s[3 * a];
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
  s[-a] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
}

// ---------------------------------------------------------------------------------------------
// Macroblock context

inline int32_t lumaQp(const MacroblockData& mb) { return mb.mbMode == IntraPcm ? 0 : mb.qp; }
inline int32_t chromaQp(int32_t qp, int32_t offset) { return kChromaQp[clip3(0, 51, qp + offset)]; }
inline int32_t tableIndex(int32_t qpP, int32_t qpQ, int32_t offset) {
  return clip3(0, 51, ((qpP + qpQ + 1) >> 1) + offset);
}
// alpha' is zero below index 16, so nothing on such an edge is filtered.
constexpr int32_t kFirstFilteringIndexA = 16;

// Table indices of one plane for the three kinds of edge of a macroblock.
struct PlaneIndices {
  int32_t indexA[3];  // internal, left, top
  int32_t indexB[3];
  bool anyFiltering() const {
    return std::max({indexA[0], indexA[1], indexA[2]}) >= kFirstFilteringIndexA;
  }
};

// indexA[s] and indexB[s] are tableIndex of two qPs whose sum is s.
void planeIndices(int32_t qp, int32_t qpLeft, int32_t qpTop, const uint8_t* indexA, const uint8_t* indexB,
                  PlaneIndices& out) {
  const int32_t others[3] = {qp, qpLeft, qpTop};
  for (int32_t k = 0; k < 3; ++k) {
    out.indexA[k] = indexA[qp + others[k]];
    out.indexB[k] = indexB[qp + others[k]];
  }
}

}  // namespace

void deriveEdgeStrengths(const MacroblockData& current, const MacroblockData* left, const MacroblockData* above,
                         const StrengthRules& rules, EdgeStrengths& strengths) {
  const int32_t limitY = rules.verticalMvLimit();
  // Macroblock edges.
  const MacroblockData* across[2] = {left, above};
  for (int32_t direction = 0; direction < 2; ++direction) {
    uint8_t* bs = strengths.bs[direction][0];
    const MacroblockData* other = across[direction];
    if (other == nullptr) {
      std::fill(bs, bs + 4, uint8_t{0});
    } else if (current.isIntra() || other->isIntra()) {
      const uint8_t intra = direction == kHorizontal && rules.fieldPicture ? 3 : 4;
      std::fill(bs, bs + 4, intra);
    } else if (direction == kVertical) {
      interEdgeStrengths<kVertical, 0>(*other, edgeMask<kVertical>(other->cbpBits), current,
                                       edgeMask<kVertical>(current.cbpBits), true, limitY, bs);
    } else {
      interEdgeStrengths<kHorizontal, 0>(*other, edgeMask<kHorizontal>(other->cbpBits), current,
                                         edgeMask<kHorizontal>(current.cbpBits), true, limitY, bs);
    }
  }
  // Internal edges; the 8x8 transform has no edges inside its blocks.
  if (current.isIntra()) {
    for (int32_t direction = 0; direction < 2; ++direction) {
      for (int32_t edge = 1; edge < 4; ++edge) {
        const uint8_t value = current.transformSize8x8Flag && edge != 2 ? 0 : 3;
        std::fill(strengths.bs[direction][edge], strengths.bs[direction][edge] + 4, value);
      }
    }
    return;
  }
  const bool fixedShape = hasFixedPartitionShape(current.mbMode);
  const bool motionInside = !fixedShape && !uniformMotion(current);
  internalInterStrengths<kVertical>(current, fixedShape, motionInside, limitY, strengths);
  internalInterStrengths<kHorizontal>(current, fixedShape, motionInside, limitY, strengths);
}

uint8_t mixedLeftEdgeStrength(const MacroblockData& q, int32_t qBlock, const MacroblockData& p, int32_t pBlock) {
  if (q.isIntra() || p.isIntra()) return 4;
  return (((q.cbpBits >> qBlock) | (p.cbpBits >> pBlock)) & 1) != 0 ? 2 : 1;
}

void mixedTopEdgeStrengths(const MacroblockData& q, const MacroblockData& p, uint8_t bs[4]) {
  const bool intra = q.isIntra() || p.isIntra();
  for (int32_t i = 0; i < 4; ++i)
    bs[i] = intra ? 3 : (((q.cbpBits >> i) | (p.cbpBits >> (12 + i))) & 1) != 0 ? 2 : 1;
}

namespace portable {

void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB) {
  const int32_t alpha = kDeblockAlpha[indexA];
  const int32_t beta = kDeblockBeta[indexB];
  for (int32_t i = 0; i < 4; ++i) {
    uint8_t* s = q0 + 4 * i * along;
    const int32_t strength = bs[i];
    if (strength == 0) continue;
    if (strength == 4) {
      for (int32_t k = 0; k < 4; ++k) filterLumaLineStrong(s + k * along, across, alpha, beta);
    } else {
      const int32_t tc0 = kDeblockTc0[indexA][strength - 1];
      for (int32_t k = 0; k < 4; ++k) filterLineNormal<true>(s + k * along, across, alpha, beta, tc0);
    }
  }
}

void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB) {
  const int32_t alpha = kDeblockAlpha[indexA];
  const int32_t beta = kDeblockBeta[indexB];
  for (int32_t i = 0; i < 4; ++i) {
    uint8_t* s = q0 + 2 * i * along;
    const int32_t strength = bs[i];
    if (strength == 0) continue;
    if (strength == 4) {
      for (int32_t k = 0; k < 2; ++k) filterChromaLineStrong(s + k * along, across, alpha, beta);
    } else {
      const int32_t tc0 = kDeblockTc0[indexA][strength - 1];
      for (int32_t k = 0; k < 2; ++k) filterLineNormal<false>(s + k * along, across, alpha, beta, tc0);
    }
  }
}

}  // namespace portable

#if defined(__SSE2__)
namespace {

// Eight sample lines across one edge on 16-bit lanes, p3 .. q3 (lane k: line k).
struct EdgeLines {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m128i absDiff(__m128i a, __m128i b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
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
  const __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1));
  return clampSymmetric(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), tc);
}

// Luma: filtered lanes (strength > 0 and edge activity), strong lanes (strength 4), tc0 per lane.
void filterLumaLines(EdgeLines& l, __m128i alpha, __m128i beta, __m128i tc0, __m128i filtered, __m128i strong) {
  const __m128i mask = _mm_and_si128(filtered, edgeActivity(l, alpha, beta));
  if (_mm_movemask_epi8(mask) == 0) return;
  const __m128i two = _mm_set1_epi16(2);
  const __m128i ap = _mm_cmplt_epi16(absDiff(l.p2, l.p0), beta);
  const __m128i aq = _mm_cmplt_epi16(absDiff(l.q2, l.q0), beta);

  // Strengths 1 to 3.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // the masks are -1 where set
  const __m128i delta = normalDelta(l, tc);
  const __m128i average = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.p0, l.q0), _mm_set1_epi16(1)), 1);
  const __m128i p1Normal = _mm_add_epi16(
      l.p1, clampSymmetric(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, average), _mm_slli_epi16(l.p1, 1)), 1), tc0));
  const __m128i q1Normal = _mm_add_epi16(
      l.q1, clampSymmetric(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, average), _mm_slli_epi16(l.q1, 1)), 1), tc0));
  const __m128i p0Normal = _mm_add_epi16(l.p0, delta);
  const __m128i q0Normal = _mm_sub_epi16(l.q0, delta);

  // Strength 4.
  const __m128i small = _mm_cmplt_epi16(absDiff(l.p0, l.q0), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
  const __m128i pStrong = _mm_and_si128(ap, small);
  const __m128i qStrong = _mm_and_si128(aq, small);
  const __m128i p0q0 = _mm_add_epi16(l.p0, l.q0);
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

  const __m128i strongMask = _mm_and_si128(mask, strong);
  const __m128i normalMask = _mm_andnot_si128(strong, mask);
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
  const __m128i delta = normalDelta(l, _mm_add_epi16(tc0, _mm_set1_epi16(1)));
  const __m128i p0Strong = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), l.p0), _mm_add_epi16(l.q1, two)), 2);
  const __m128i q0Strong = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), l.q0), _mm_add_epi16(l.p1, two)), 2);
  const __m128i p0New = select(strong, p0Strong, _mm_add_epi16(l.p0, delta));
  const __m128i q0New = select(strong, q0Strong, _mm_sub_epi16(l.q0, delta));
  l.p0 = select(mask, p0New, l.p0);
  l.q0 = select(mask, q0New, l.q0);
}

inline __m128i loadWidened(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline void storeNarrowed(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }

// 8x8 transpose of 16-bit lanes, in place.
inline void transpose8x8(__m128i r[8]) {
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
    for (int32_t k = 0; k < 8; ++k) r[k] = loadWidened(q0 + k * along - 4);
    transpose8x8(r);
  }
  l = EdgeLines{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
}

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
  __m128i r[8] = {l.p3, l.p2, l.p1, l.p0, l.q0, l.q1, l.q2, l.q3};
  transpose8x8(r);
  for (int32_t k = 0; k < 8; ++k) storeNarrowed(q0 + k * along - 4, r[k]);
}

// Lanes of the strengths of the blocks along the edge, each block repeated linesPerBlock times.
struct LaneStrengths {
  __m128i tc0, filtered, strong;
};
// Blocks is 2 (luma: four lines a block) or 4 (chroma: two lines a block). Every lane of the
// strengths is worked out at once; each block's lane is then repeated for its lines.
template <int32_t Blocks>
inline LaneStrengths laneStrengths(const uint8_t* bs, int32_t indexA) {
  uint32_t packed = 0;
  std::memcpy(&packed, bs, Blocks);
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(packed)), zero);
  const uint8_t* tc0 = kDeblockTc0[indexA];
  __m128i tc = _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(1)), _mm_set1_epi16(tc0[0]));
  tc = _mm_or_si128(tc, _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(2)), _mm_set1_epi16(tc0[1])));
  tc = _mm_or_si128(tc, _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(3)), _mm_set1_epi16(tc0[2])));
  __m128i filtered = _mm_cmpgt_epi16(b, zero);
  __m128i strong = _mm_cmpeq_epi16(b, _mm_set1_epi16(4));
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
  if (across != 1 && along != 1) {
    portable::filterLumaEdge(q0, across, along, bs, indexA, indexB);
    return;
  }
  const __m128i alpha = _mm_set1_epi16(kDeblockAlpha[indexA]);
  const __m128i beta = _mm_set1_epi16(kDeblockBeta[indexB]);
  for (int32_t half = 0; half < 2; ++half) {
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

void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB) {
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

void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB) {
  portable::filterLumaEdge(q0, across, along, bs, indexA, indexB);
}

void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB) {
  portable::filterChromaEdge(q0, across, along, bs, indexA, indexB);
}

#endif

namespace {

// Calls filter for every macroblock of the picture that was decoded, in increasing address order,
// leaving out the slice groups that received no slice.
template <typename Filter>
Status forEachDecodedMb(MbDataControl& control, uint32_t size, const SliceGroupMap* map, const bool groupReceived[8],
                        Filter&& filter) {
  for (uint32_t address = 0; address < size; ++address) {
    if (groupReceived != nullptr) {
      const int32_t group = map != nullptr ? map->sliceGroupOf(address) : 0;
      if (group < 0 || group >= 8 || !groupReceived[group]) continue;
    }
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    if (access->current->sliceId < 0 || access->sliceData == nullptr) continue;  // never decoded
    filter(*access);
  }
  return Ok;
}

}  // namespace

Status LoopFilter::filterPicture(MbDataControl& control, const Picture& target, const SliceGroupMap* map,
                                 const bool groupReceived[8]) {
  if (interLayerPass_ || reducedComplexity_) return Failed;
  const SliceHeader* header = control.sliceHeader();
  if (header == nullptr || control.count() == 0) return Failed;
  if (target.luma == nullptr || target.cb == nullptr || target.cr == nullptr) return Failed;
  if (control.mbaffFrame()) return filterMbaffPicture(control, target, map, groupReceived);
  H264_RETURN_ON_ERROR(control.initSlice(*header, MbPass::WholePicture));
  const uint32_t width = control.widthInMbs();
  const uint32_t height = control.heightInMbs();
  if (target.width < 0 || target.height < 0 || static_cast<uint32_t>(target.width) < 16 * width ||
      static_cast<uint32_t>(target.height) < 16 * height)
    return Failed;

  StrengthRules rules;
  rules.fieldPicture = header->field_pic_flag;
  return forEachDecodedMb(control, width * height, map, groupReceived,
                          [&](MbAccess& access) { filterMacroblock(access, target, rules); });
}

bool LoopFilter::sliceFiltering(const MbAccess& access, bool& sliceEdgesOff, bool& chromaOff) {
  const SliceData& slice = *access.sliceData;
  sliceEdgesOff = false;
  chromaOff = false;
  switch (slice.disableDeblockingFilterIdc) {
    case 0:
      return true;
    case 2:
      sliceEdgesOff = true;
      return true;
    case 3:  // scalable layers above the base keep their chroma unfiltered
      chromaOff = slice.dependencyId > 0;
      return true;
    case 4:
      sliceEdgesOff = true;
      chromaOff = slice.dependencyId > 0;
      return true;
    default:  // 1: nothing in this slice
      return false;
  }
}

void LoopFilter::filterMacroblock(const MbAccess& access, const Picture& target, const StrengthRules& rules) {
  const MacroblockData& mb = *access.current;
  bool sliceEdgesOff = false;
  bool chromaOff = false;
  if (!sliceFiltering(access, sliceEdgesOff, chromaOff)) return;
  MbEdges edges;
  edges.left = access.isAvailable(access.left) ? access.left : nullptr;
  edges.above = access.isAvailable(access.above) ? access.above : nullptr;
  if (sliceEdgesOff) {
    if (edges.left != nullptr && edges.left->sliceId != mb.sliceId) edges.left = nullptr;
    if (edges.above != nullptr && edges.above->sliceId != mb.sliceId) edges.above = nullptr;
  }
  const ptrdiff_t row = access.row;
  const ptrdiff_t column = access.column;
  edges.lumaStride = target.lumaStride;
  edges.chromaStride = target.chromaStride;
  edges.luma = target.luma + 16 * row * edges.lumaStride + 16 * column;
  edges.chroma[0] = target.cb + 8 * row * edges.chromaStride + 8 * column;
  edges.chroma[1] = target.cr + 8 * row * edges.chromaStride + 8 * column;
  filterEdges(access, edges, rules, chromaOff);
}

// A macroblock of an MBAFF frame: field macroblocks are filtered on the rows of their field.
// Across the left edge the pairs meet row by row; when one is a frame pair and the other a
// field pair that is done line by line. The top edge of a field macroblock meets the pair above
// in its field; the top edge of a top frame macroblock below a field pair is filtered twice,
// once per field of the pair above (8.7).
void LoopFilter::filterMbaffMacroblock(const MbAccess& access, const Picture& target) {
  const MacroblockData& mb = *access.current;
  bool sliceEdgesOff = false;
  bool chromaOff = false;
  if (!sliceFiltering(access, sliceEdgesOff, chromaOff)) return;
  const bool field = mb.fieldFlag;
  const int32_t parity = access.isTopMb ? 0 : 1;
  auto usable = [&](const MacroblockData* pairTop) {
    return access.isAvailable(pairTop) && (!sliceEdgesOff || pairTop->sliceId == mb.sliceId);
  };
  MbEdges edges;
  if (usable(access.leftPair[0])) {
    if (access.leftPair[0]->fieldFlag != field)
      edges.mixedLeft = true;
    else
      edges.left = access.leftPair[parity];
  }
  if (!field && !access.isTopMb) {
    edges.above = access.pairOther;  // the top macroblock of the own pair
  } else if (usable(access.abovePair[0])) {
    const bool aboveField = access.abovePair[0]->fieldFlag;
    if (field) {
      edges.above = access.abovePair[aboveField ? parity : 1];
      edges.mixedTop = !aboveField;
    } else if (aboveField) {
      edges.aboveFields[0] = access.abovePair[0];
      edges.aboveFields[1] = access.abovePair[1];
    } else {
      edges.above = access.abovePair[1];
    }
  }
  const ptrdiff_t column = access.column;
  const ptrdiff_t pairRow = access.row >> 1;
  ptrdiff_t lumaRow = 16 * ptrdiff_t{access.row};
  ptrdiff_t chromaRow = 8 * ptrdiff_t{access.row};
  edges.lumaStride = target.lumaStride;
  edges.chromaStride = target.chromaStride;
  if (field) {
    lumaRow = 32 * pairRow + parity;
    chromaRow = 16 * pairRow + parity;
    edges.lumaStride *= 2;
    edges.chromaStride *= 2;
  }
  edges.luma = target.luma + lumaRow * target.lumaStride + 16 * column;
  edges.chroma[0] = target.cb + chromaRow * target.chromaStride + 8 * column;
  edges.chroma[1] = target.cr + chromaRow * target.chromaStride + 8 * column;
  StrengthRules rules;
  rules.fieldPicture = field;  // field macroblocks: strength 3 on horizontal edges, vertical limit 2
  filterEdges(access, edges, rules, chromaOff);
}

const LoopFilter::QpTables& LoopFilter::qpTables(int32_t offsetA, int32_t offsetB, int32_t cbOffset,
                                                 int32_t crOffset) {
  QpTables& t = qpTables_;
  if (t.valid && t.offsetA == offsetA && t.offsetB == offsetB && t.chromaOffset[0] == cbOffset &&
      t.chromaOffset[1] == crOffset)
    return t;
  t.valid = true;
  t.offsetA = offsetA;
  t.offsetB = offsetB;
  t.chromaOffset[0] = cbOffset;
  t.chromaOffset[1] = crOffset;
  for (int32_t sum = 0; sum < 511; ++sum) {
    // tableIndex of qPs qpP and qpQ = sum - qpP, whichever the split.
    t.indexA[sum] = static_cast<uint8_t>(tableIndex(sum, 0, offsetA));
    t.indexB[sum] = static_cast<uint8_t>(tableIndex(sum, 0, offsetB));
  }
  for (int32_t qp = 0; qp < 256; ++qp) {
    t.chromaQp[0][qp] = static_cast<uint8_t>(chromaQp(qp, cbOffset));
    t.chromaQp[1][qp] = static_cast<uint8_t>(chromaQp(qp, crOffset));
  }
  return t;
}

void LoopFilter::filterEdges(const MbAccess& access, const MbEdges& edges, const StrengthRules& rules,
                             bool chromaOff) {
  const MacroblockData& mb = *access.current;
  const SliceData& slice = *access.sliceData;
  const MacroblockData* left = edges.left;
  const MacroblockData* above = edges.above;

  // Table indices per plane; qP of a missing neighbour is never used.
  const QpTables& tables =
      qpTables(slice.filterOffsetA, slice.filterOffsetB, slice.chromaQpIndexOffset, slice.secondChromaQpIndexOffset);
  const int32_t qp = lumaQp(mb);
  const int32_t qpLeft = left != nullptr ? lumaQp(*left) : qp;
  const int32_t qpTop = above != nullptr ? lumaQp(*above) : qp;
  PlaneIndices indices[3];
  planeIndices(qp, qpLeft, qpTop, tables.indexA, tables.indexB, indices[0]);
  for (int32_t c = 0; c < 2; ++c) {
    const uint8_t* chroma = tables.chromaQp[c];
    planeIndices(chroma[qp], chroma[qpLeft], chroma[qpTop], tables.indexA, tables.indexB, indices[1 + c]);
  }
  const bool special = edges.mixedLeft || edges.aboveFields[0] != nullptr;
  const bool lumaFiltering = special || indices[0].anyFiltering();
  const bool chromaFiltering = !chromaOff && (special || indices[1].anyFiltering() || indices[2].anyFiltering());
  if (!lumaFiltering && !chromaFiltering) return;

  EdgeStrengths& s = strengths_;
  deriveEdgeStrengths(mb, left, above, rules, s);
  if (edges.mixedTop) {
    for (uint8_t& b : s.bs[kHorizontal][0]) b = std::max<uint8_t>(b, 1);  // mixed edges never have 0
  }

  const ptrdiff_t lumaStride = edges.lumaStride;
  const ptrdiff_t chromaStride = edges.chromaStride;
  // Index of the table entry for edge e of a plane: 0 internal, 1 left, 2 top.
  auto kind = [](int32_t direction, int32_t edge) { return edge > 0 ? 0 : 1 + direction; };

  if (lumaFiltering) {
    uint8_t* luma = edges.luma;
    const PlaneIndices& ix = indices[0];
    if (edges.mixedLeft) filterMixedLeftEdge(access, edges, 0);
    for (int32_t edge = 0; edge < 4; ++edge) {
      if (s.packed(kVertical, edge) == 0) continue;
      const int32_t k = kind(kVertical, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      filterLumaEdge(luma + 4 * edge, 1, lumaStride, s.bs[kVertical][edge], ix.indexA[k], ix.indexB[k]);
    }
    if (edges.aboveFields[0] != nullptr) filterTopEdgeByFields(access, edges, 0);
    for (int32_t edge = 0; edge < 4; ++edge) {
      if (s.packed(kHorizontal, edge) == 0) continue;
      const int32_t k = kind(kHorizontal, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      filterLumaEdge(luma + 4 * edge * lumaStride, lumaStride, 1, s.bs[kHorizontal][edge], ix.indexA[k],
                     ix.indexB[k]);
    }
  }
  if (!chromaFiltering) return;
  // 4:2:0 chroma edges 0 and 1 (chroma columns/rows 0 and 4) take the strengths of luma edges
  // 0 and 2.
  for (int32_t c = 0; c < 2; ++c) {
    const PlaneIndices& ix = indices[1 + c];
    uint8_t* plane = edges.chroma[c];
    if (edges.mixedLeft) filterMixedLeftEdge(access, edges, 1 + c);
    for (int32_t edge = 0; edge < 4; edge += 2) {
      if (s.packed(kVertical, edge) == 0) continue;
      const int32_t k = kind(kVertical, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      filterChromaEdge(plane + 2 * edge, 1, chromaStride, s.bs[kVertical][edge], ix.indexA[k], ix.indexB[k]);
    }
    if (edges.aboveFields[0] != nullptr) filterTopEdgeByFields(access, edges, 1 + c);
    for (int32_t edge = 0; edge < 4; edge += 2) {
      if (s.packed(kHorizontal, edge) == 0) continue;
      const int32_t k = kind(kHorizontal, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      filterChromaEdge(plane + 2 * edge * chromaStride, chromaStride, 1, s.bs[kHorizontal][edge], ix.indexA[k],
                       ix.indexB[k]);
    }
  }
}

// The left edge between a frame and a field pair, one sample line at a time: each line meets
// the macroblock of the left pair that holds its neighbour (rows alternate between the two
// field macroblocks next to a frame macroblock; halves between the two frame macroblocks next
// to a field macroblock), with that macroblock's qP and 4x4 block. Chroma line k takes the
// strength and neighbour of luma line 2k, or 2k - 1 for odd k of a frame macroblock, whose
// neighbour lies in the same field macroblock as its own.
void LoopFilter::filterMixedLeftEdge(const MbAccess& access, const MbEdges& edges, int32_t plane) {
  const MacroblockData& q = *access.current;
  const SliceData& slice = *access.sliceData;
  const int32_t qp = lumaQp(q);
  if (plane == 0) {
    for (int32_t y = 0; y < 16; ++y) {
      const NeighbourBlock n = access.lumaNeighbour(-1, y);
      const MacroblockData& p = *n.mb;
      const uint8_t bs = mixedLeftEdgeStrength(q, (y >> 2) * 4, p, (n.yW >> 2) * 4 + 3);
      const int32_t indexA = tableIndex(qp, lumaQp(p), slice.filterOffsetA);
      const int32_t indexB = tableIndex(qp, lumaQp(p), slice.filterOffsetB);
      const int32_t alpha = kDeblockAlpha[indexA];
      const int32_t beta = kDeblockBeta[indexB];
      uint8_t* line = edges.luma + y * edges.lumaStride;
      if (bs == 4)
        filterLumaLineStrong(line, 1, alpha, beta);
      else
        filterLineNormal<true>(line, 1, alpha, beta, kDeblockTc0[indexA][bs - 1]);
    }
    return;
  }
  const int32_t offset = plane == 1 ? slice.chromaQpIndexOffset : slice.secondChromaQpIndexOffset;
  const int32_t qpQ = chromaQp(qp, offset);
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t y = q.fieldFlag ? 2 * k : 2 * k - (k & 1);
    const NeighbourBlock n = access.lumaNeighbour(-1, y);
    const MacroblockData& p = *n.mb;
    const uint8_t bs = mixedLeftEdgeStrength(q, (y >> 2) * 4, p, (n.yW >> 2) * 4 + 3);
    const int32_t qpP = chromaQp(lumaQp(p), offset);
    const int32_t indexA = tableIndex(qpQ, qpP, slice.filterOffsetA);
    const int32_t indexB = tableIndex(qpQ, qpP, slice.filterOffsetB);
    const int32_t alpha = kDeblockAlpha[indexA];
    const int32_t beta = kDeblockBeta[indexB];
    uint8_t* line = edges.chroma[plane - 1] + k * edges.chromaStride;
    if (bs == 4)
      filterChromaLineStrong(line, 1, alpha, beta);
    else
      filterLineNormal<false>(line, 1, alpha, beta, kDeblockTc0[indexA][bs - 1]);
  }
}

// The top edge of a top frame macroblock below a field pair: the rows of each field of the
// current macroblock (every other row from row 0 or 1) against the last rows of that field's
// macroblock above.
void LoopFilter::filterTopEdgeByFields(const MbAccess& access, const MbEdges& edges, int32_t plane) {
  const MacroblockData& q = *access.current;
  const SliceData& slice = *access.sliceData;
  const int32_t qp = lumaQp(q);
  const int32_t offset = plane == 1 ? slice.chromaQpIndexOffset : slice.secondChromaQpIndexOffset;
  for (int32_t j = 0; j < 2; ++j) {
    const MacroblockData& p = *edges.aboveFields[j];
    uint8_t bs[4];
    mixedTopEdgeStrengths(q, p, bs);
    if (plane == 0) {
      const int32_t indexA = tableIndex(qp, lumaQp(p), slice.filterOffsetA);
      const int32_t indexB = tableIndex(qp, lumaQp(p), slice.filterOffsetB);
      filterLumaEdge(edges.luma + j * edges.lumaStride, 2 * edges.lumaStride, 1, bs, indexA, indexB);
    } else {
      const int32_t qpP = chromaQp(lumaQp(p), offset);
      const int32_t qpQ = chromaQp(qp, offset);
      filterChromaEdge(edges.chroma[plane - 1] + j * edges.chromaStride, 2 * edges.chromaStride, 1, bs,
                       tableIndex(qpQ, qpP, slice.filterOffsetA), tableIndex(qpQ, qpP, slice.filterOffsetB));
    }
  }
}

Status LoopFilter::filterEnhancementPicture(MbDataControl&, const MbDataControl&, const Picture&,
                                            const ReferenceLists*, bool) {
  return Failed;
}

Status LoopFilter::filterMbaffPicture(MbDataControl& control, const Picture& target, const SliceGroupMap* map,
                                      const bool groupReceived[8]) {
  const SliceHeader* header = control.sliceHeader();
  H264_RETURN_ON_ERROR(control.initSlice(*header, MbPass::WholePicture));
  const uint32_t width = control.widthInMbs();
  const uint32_t height = control.heightInMbs();
  if (target.width < 0 || target.height < 0 || static_cast<uint32_t>(target.width) < 16 * width ||
      static_cast<uint32_t>(target.height) < 16 * height || (height & 1) != 0)
    return Failed;
  return forEachDecodedMb(control, width * height, map, groupReceived,
                          [&](MbAccess& access) { filterMbaffMacroblock(access, target); });
}

}  // namespace h264
