#include "reconstruction/edge_strengths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "macroblock/macroblock_data.h"
#include "reconstruction/small_math.h"

namespace h264 {

namespace {

constexpr int32_t kVertical = EdgeStrengths::Vertical;
constexpr int32_t kHorizontal = EdgeStrengths::Horizontal;

// The 4x4 block across an edge: for vertical edges the block left of block (row, edge), for
// horizontal ones the block above block (edge, column); edge 0 reaches into the neighbour.
constexpr int32_t qBlock(int32_t direction, int32_t edge, int32_t i) { return direction == kVertical ? 4 * i + edge : 4 * edge + i; }
constexpr int32_t pBlock(int32_t direction, int32_t edge, int32_t i) {
  if (direction == kVertical) return edge > 0 ? 4 * i + edge - 1 : 4 * i + 3;
  return edge > 0 ? 4 * (edge - 1) + i : 12 + i;
}

inline bool mvFar(Mv a, Mv b, int32_t limitY) { return std::abs(a.x - b.x) >= 4 || std::abs(a.y - b.y) >= limitY; }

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

// Whether the prediction of two 4x4 blocks of inter macroblocks differs enough for strength 1:
// different reference pictures, a different number of vectors, or vectors far apart. Pictures
// are compared as pictures, whatever list or index selected them.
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

namespace {

// A macroblock whose cbpBits count its residual mask too, except an IntraBase one, where only
// its coefficients count.
MacroblockData withResidual(const MacroblockData& mb, uint32_t residual) {
  MacroblockData view = mb;
  if (mb.mbMode != IntraBase) view.cbpBits |= residual & CbpBits::LumaBlocksMask;
  return view;
}

// Blocks along edge e of a direction (bits 0 to 3) that are coded on either side: codedQ holds
// the coded blocks of the current macroblock, codedP those of the macroblock on the p side (the
// current one for internal edges).
uint32_t codedAlong(int32_t direction, int32_t edge, uint32_t codedP, uint32_t codedQ) {
  const int32_t pLine = edge > 0 ? edge - 1 : 3;
  if (direction == kVertical) return columnBits(codedQ, edge) | columnBits(codedP, pLine);
  return rowBits(codedQ, edge) | rowBits(codedP, pLine);
}

// The strengths of an edge: whenCoded where bit i of coded is set, else otherwise.
void strengthsByBlock(uint8_t bs[4], uint32_t coded, uint8_t whenCoded, uint8_t otherwise) {
  for (int32_t i = 0; i < 4; ++i) bs[i] = ((coded >> i) & 1) != 0 ? whenCoded : otherwise;
}

}  // namespace

void deriveEnhancementEdgeStrengths(const MacroblockData& current, const MacroblockData* left,
                                    const MacroblockData* above, const ResidualMasks& residual, bool svcRules,
                                    const StrengthRules& rules, EdgeStrengths& strengths) {
  const MacroblockData q = withResidual(current, residual.current);
  MacroblockData leftView;
  MacroblockData aboveView;
  if (left != nullptr) leftView = withResidual(*left, residual.left);
  if (above != nullptr) aboveView = withResidual(*above, residual.above);
  const MacroblockData* across[2] = {left != nullptr ? &leftView : nullptr, above != nullptr ? &aboveView : nullptr};
  deriveEdgeStrengths(q, across[0], across[1], rules, strengths);

  const bool intraBase = q.mbMode == IntraBase;
  if (intraBase) {
    for (int32_t direction = 0; direction < 2; ++direction) {
      for (int32_t edge = 1; edge < 4; ++edge) {
        uint8_t* bs = strengths.bs[direction][edge];
        if (q.transformSize8x8Flag && edge != 2)
          std::fill(bs, bs + 4, uint8_t{0});
        else if (svcRules)
          strengthsByBlock(bs, codedAlong(direction, edge, q.cbpBits, q.cbpBits), 1, 0);
        else
          std::fill(bs, bs + 4, uint8_t{1});
      }
    }
  }
  for (int32_t direction = 0; direction < 2; ++direction) {
    const MacroblockData* other = across[direction];
    if (other == nullptr) continue;
    uint8_t* bs = strengths.bs[direction][0];
    const bool otherIntraBase = other->mbMode == IntraBase;
    const uint32_t along = codedAlong(direction, 0, other->cbpBits, q.cbpBits);
    if (intraBase && otherIntraBase) {
      if (svcRules)
        strengthsByBlock(bs, along, 1, 0);
      else
        std::fill(bs, bs + 4, uint8_t{1});
    } else if (svcRules && (intraBase || otherIntraBase)) {
      // Against another intra macroblock the intra strength of the standard rules stays.
      const MacroblockData& notIntraBase = intraBase ? *other : q;
      if (!notIntraBase.isIntra()) strengthsByBlock(bs, along, 2, 1);
    }
  }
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

namespace {

// One block pair across a mixed edge of an enhancement picture; intraStrength is what an intra
// macroblock gives on that edge.
uint8_t mixedEnhancementStrength(const MacroblockData& q, uint32_t qResidual, int32_t qBlock, const MacroblockData& p,
                                 uint32_t pResidual, int32_t pBlock, bool svcRules, uint8_t intraStrength) {
  const bool qIntraBase = q.mbMode == IntraBase;
  const bool pIntraBase = p.mbMode == IntraBase;
  const uint32_t qCoded = q.cbpBits | (qIntraBase ? 0 : qResidual);
  const uint32_t pCoded = p.cbpBits | (pIntraBase ? 0 : pResidual);
  const bool coded = (((qCoded >> qBlock) | (pCoded >> pBlock)) & 1) != 0;
  if (qIntraBase && pIntraBase) return svcRules ? (coded ? 1 : 0) : 1;
  if (svcRules && (qIntraBase || pIntraBase)) {
    const MacroblockData& other = qIntraBase ? p : q;
    if (!other.isIntra()) return coded ? 2 : 1;
    return intraStrength;
  }
  if (q.isIntra() || p.isIntra()) return intraStrength;
  return coded ? 2 : 1;
}

}  // namespace

uint8_t mixedLeftEnhancementStrength(const MacroblockData& q, uint32_t qResidual, int32_t qBlock,
                                     const MacroblockData& p, uint32_t pResidual, int32_t pBlock, bool svcRules) {
  return mixedEnhancementStrength(q, qResidual, qBlock, p, pResidual, pBlock, svcRules, 4);
}

void mixedTopEnhancementStrengths(const MacroblockData& q, uint32_t qResidual, const MacroblockData& p,
                                  uint32_t pResidual, bool svcRules, uint8_t bs[4]) {
  for (int32_t i = 0; i < 4; ++i) bs[i] = mixedEnhancementStrength(q, qResidual, i, p, pResidual, 12 + i, svcRules, 3);
}

}  // namespace h264
