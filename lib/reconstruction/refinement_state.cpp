/*
 * Turns a macroblock's dequantised levels and coded block pattern into the state that progressive
 * refinement works from: which coefficients are significant, which blocks are coded and where each
 * run of undecided positions starts. State entries are held in coding and scan order while the
 * coefficient store is in block and raster order, and the scan tables built here translate between
 * the two. setInitialRefinementState fills the state once from the decoded macroblock, and
 * resetRefinementState readies it for another slice; both finish with the next positions.
 * Separately, the cycle tables say how far each cycle reaches, luma first because the chroma ends
 * are derived from the luma ones.
 */
#include "reconstruction/refinement_state.h"

#include <cstring>

#include "macroblock/macroblock_data.h"
#include "syntax/scan_tables.h"
#include "syntax/slice_header.h"

namespace h264 {

// Maps coding index 4 * b + s (block s of 8x8 block b) to the raster 4x4 block: index 2 gives
// block 4, the first of the second row. The table is its own inverse.
const uint8_t kRefinementCodingOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

namespace {

RefinementScan buildScan(const std::array<uint8_t, 16>& scan4x4, const std::array<uint8_t, 64>& scan8x8) {
  RefinementScan s{};
  for (int p = 0; p < 16; ++p) s.scan4x4[p] = scan4x4[p];
  for (int p = 0; p < 64; ++p) s.scan8x8[p] = scan8x8[p];
  for (int part = 0; part < 4; ++part)
    for (int j = 0; j < 16; ++j) s.partScan[part][j] = scan8x8[4 * j + part];
  // A chroma DC coefficient is entry 0 of its 16-entry block, so the four of a component lie at 0,
  // 16, 32 and 48.
  for (int c = 0; c < 4; ++c) s.chromaDcScan[c] = static_cast<uint8_t>(16 * c);
  for (int k = 0; k < 16; ++k)
    for (int p = 0; p < 16; ++p)
      s.lumaEntry4x4[16 * k + p] = static_cast<uint16_t>(16 * kRefinementCodingOrder[k] + scan4x4[p]);
  for (int b = 0; b < 4; ++b)
    for (int p = 0; p < 64; ++p) s.lumaEntry8x8[64 * b + p] = static_cast<uint16_t>(64 * b + scan8x8[p]);
  for (int c = 0; c < 8; ++c)
    for (int p = 0; p < 16; ++p) s.chromaEntry[16 * c + p] = static_cast<uint16_t>(256 + 16 * c + scan4x4[p]);
  return s;
}

constexpr int kChroma = MbRefinementState::ChromaOffset;

// The first index from `first` (stepping by `step`, below `end`) whose coefficient is not
// significant, in units of the step; `end`'s count when there is none.
int firstNotSignificant(const MbRefinementState& e, int base, int first, int count, int step) {
  for (int i = first; i < count; ++i)
    if (!e.significant(base + step * i)) return i;
  return count;
}

// Whether count coefficients are all zero: an OR over all of them, which the compiler vectorises.
bool allZero(const int16_t* coefficients, int count) {
  int16_t any = 0;
  for (int i = 0; i < count; ++i) any = static_cast<int16_t>(any | coefficients[i]);
  return any == 0;
}

}  // namespace

// The tables are built on first use and live until the program ends, so callers may keep the
// reference.
const RefinementScan& refinementScan(bool field) {
  static const RefinementScan frame = buildScan(zigzagScan4x4, zigzagScan8x8);
  static const RefinementScan fieldScan = buildScan(fieldScan4x4, fieldScan8x8);
  return field ? fieldScan : frame;
}

// The whole object is overwritten bytewise, so the struct must stay trivially copyable and zero
// must remain a valid start value for its members.
void MbRefinementState::clear() { std::memset(this, 0, sizeof(*this)); }

// Adds up the cycle lengths from -1 to get each cycle's last luma scan position, until 15 is
// reached. A grouping size of 6 gives the ends 5, 11 and 15; vector lengths 3, 5 and 8 give 2, 7
// and 15. A zero length, or lengths that run out before 15, is Failed, with the table then only
// partly filled.
Status buildLumaCycleEnds(const SliceHeader& slice, RefinementCycles& cycles) {
  cycles.count = 0;
  int32_t end = -1;
  for (int c = 0; c < RefinementCycles::MaxCycles && end < 15; ++c) {
    uint32_t length = 0;
    if (slice.codingMode) {
      if (static_cast<uint32_t>(c) >= slice.vectorLengthCount || c >= static_cast<int>(SliceHeader::MaxVectorLengths))
        return Failed;
      length = slice.vectorLengths[c];
    } else {
      length = slice.groupingSize;
    }
    if (length == 0) return Failed;
    // Lengths from 16 up are settled before the cast and the addition, so a huge value cannot
    // overflow.
    end = length >= 16 ? 15 : (end + static_cast<int32_t>(length) > 15 ? 15 : end + static_cast<int32_t>(length));
    cycles.lumaEnd[c] = end;
    cycles.count = c + 1;
  }
  return end >= 15 ? Ok : Failed;
}

// Walks the luma positions and advances chroma alongside: DC at 0, then at t, t + 2 and so on; AC
// at t, then at t + 1, t + 4 and so on. With t = 2 and luma ends 5, 11 and 15, the DC ends are 2,
// 3, 3 and the AC ends 2, 4, 15. An AC end of 0 means no AC yet, since AC starts at 1.
void buildChromaCycleEnds(uint32_t chromaStartCycle, RefinementCycles& cycles) {
  const int32_t t = static_cast<int32_t>(chromaStartCycle);
  int32_t dc = -1;
  int32_t ac = 0;
  int32_t i = 0;
  for (int c = 0; c < cycles.count; ++c) {
    for (; i <= cycles.lumaEnd[c] && i < 16; ++i) {
      if (i == 0 || (i >= t && (i - t) % 2 == 0)) dc = dc < 3 ? dc + 1 : 3;
      if (i >= 1 && (i == t || (i > t && (i - t) % 3 == 1))) ac = ac < 15 ? ac + 1 : 15;
    }
    cycles.dcEnd[c] = dc;
    cycles.acEnd[c] = ac;
  }
  // The last cycle takes whatever chroma is left; in the example above the walk alone would stop
  // at AC position 6.
  if (cycles.count > 0) {
    cycles.dcEnd[cycles.count - 1] = 3;
    cycles.acEnd[cycles.count - 1] = 15;
  }
}

bool refinementTransformAllowed(const MacroblockData& mb, bool direct8x8Inference) {
  switch (mb.mbMode) {
    case IntraBase:
      return true;
    case Skip:
      return direct8x8Inference;
    case Inter8x8:
    case Inter8x8Ref0:
      for (int32_t mode : mb.blockModes)
        if (mode != Block8x8 && !(mode == Direct && direct8x8Inference)) return false;
      return true;
    default:
      // Depends on the order of the mode enumerators: those up to IntraNxN allow the 8x8
      // transform, later ones do not.
      return mb.mbMode <= IntraNxN;
  }
}

// Finds the first position of each run that is not yet significant. With CABAC an 8x8 block is one
// run of 64 in slot 0; otherwise it is four runs of 16. A run with nothing left gets its length,
// 64, 16 or 4, which is one past its last position.
void setNextPositions(MbRefinementState& e, bool transform8x8, bool cabac) {
  for (int b = 0; b < 4; ++b) {
    uint8_t* next = e.nextPosition + 4 * b;
    if (transform8x8 && cabac) {
      next[0] = static_cast<uint8_t>(firstNotSignificant(e, 64 * b, 0, 64, 1));
      next[1] = next[2] = next[3] = 0;
    } else if (transform8x8) {
      // Part s holds the 8x8 positions 4j + s.
      for (int s = 0; s < 4; ++s) next[s] = static_cast<uint8_t>(firstNotSignificant(e, 64 * b + s, 0, 16, 4));
    } else {
      for (int s = 0; s < 4; ++s) next[s] = static_cast<uint8_t>(firstNotSignificant(e, 16 * (4 * b + s), 0, 16, 1));
    }
  }
  for (int m = 0; m < 2; ++m)
    e.nextDcPosition[m] = static_cast<uint8_t>(firstNotSignificant(e, kChroma + 64 * m, 0, 4, 16));
  for (int c = 0; c < 8; ++c)
    e.nextAcPosition[c] = static_cast<uint8_t>(firstNotSignificant(e, kChroma + 16 * c, 1, 16, 1));
}

void setInitialRefinementState(MacroblockData& mb, MbRefinementState& e, const RefinementStateRules& rules) {
  CoefficientStore& store = *mb.coefficients;
  // Has to come before the pattern is read below, so that a PCM macroblock enters refinement with
  // no coefficients and no coded blocks.
  if (mb.mbMode == IntraPcm) {
    store.clear();
    mb.cbpBits = 0;
    mb.codedBlockBits = 0;
    mb.transformSize8x8Flag = false;
  }
  const bool intra16 = isIntra16x16Mode(mb.mbMode);
  const bool intraNxN = mb.mbMode == IntraNxN;
  uint32_t lumaCbp = CbpBits::lumaCbp(mb.cbpBits);
  uint32_t chromaCbp = CbpBits::chromaCbp(mb.cbpBits);
  // Intra 16x16 carries its coded block pattern in the mode itself, with luma either all coded
  // (15) or not at all.
  if (intra16) {
    lumaCbp = intra16x16LumaCbp15(mb.mbMode) ? 15 : 0;
    chromaCbp = static_cast<uint32_t>(intra16x16ChromaCbp(mb.mbMode));
  }
  const bool t8 = rules.transform8x8Mode && refinementTransformAllowed(mb, rules.direct8x8Inference);

  if (mb.isInter()) {
    MacroblockData::SavedMotion& saved = mb.savedMotion;
    saved.mbMode = mb.mbMode;
    std::memcpy(saved.blockModes, mb.blockModes, sizeof(saved.blockModes));
    // Copies the motion data itself and not the pointers, so later changes to mb.motion leave the
    // saved motion as it was.
    for (int list = 0; list < 2; ++list) *saved.motion[list] = *mb.motion[list];
    mb.hasSavedMotion = true;
  }

  e.clear();
  // The transform stays open only if the macroblock is neither intra 16x16 nor intra NxN, has no
  // coded luma and may use the 8x8 transform.
  e.mbFlags = (intra16 || intraNxN || lumaCbp != 0 || !t8 ? MbRefinementState::TransformSettled : 0u) |
              (intra16 || lumaCbp != 0 || chromaCbp != 0 ? MbRefinementState::HasResidual : 0u);
  for (int b = 0; b < 4; ++b) e.luma8x8Flags[b] = static_cast<uint8_t>((lumaCbp >> b) & 1);

  // The layout of the luma levels follows the transform the macroblock was decoded with.
  const bool transform8x8 = mb.transformSize8x8Flag;
  if (allZero(store.coefficient, MbRefinementState::Coefficients)) {
    // Nothing is significant: every run starts at its first position (chroma AC at 1) and only
    // the 8x8 blocks' flags come from the coded block pattern.
    for (uint8_t& next : e.nextAcPosition) next = 1;
    // Matches what the full path below gives: with the 4x4 transform the flags follow significance
    // and stay zero here.
    if (transform8x8)
      for (int k = 0; k < 16; ++k)
        e.blockFlags[kRefinementCodingOrder[k]] = static_cast<uint8_t>((lumaCbp >> (k / 4)) & 1);
    return;
  }
  const RefinementScan& scan = refinementScan(rules.field);
  // Without branches: the coefficients' signs are as good as random.
  auto stateOf = [](int16_t c) {
    return static_cast<uint8_t>((c != 0 ? MbRefinementState::Significant : 0) |
                                (c < 0 ? MbRefinementState::Negative : 0));
  };
  const uint16_t* luma = transform8x8 ? scan.lumaEntry8x8 : scan.lumaEntry4x4;
  // With the 4x4 transform, state entry 32 (coding index 2, position 0) comes from store entry 64,
  // the start of raster block 4.
  for (int i = 0; i < kChroma; ++i) e.coefficientState[i] = stateOf(store.coefficient[luma[i]]);
  for (int i = kChroma; i < MbRefinementState::Coefficients; ++i)
    e.coefficientState[i] = stateOf(store.coefficient[scan.chromaEntry[i - kChroma]]);
  setNextPositions(e, transform8x8, rules.cabac);
  for (int b = 0; b < 4; ++b) {
    for (int s = 0; s < 4; ++s) {
      const int k = 4 * b + s;
      const int raster = kRefinementCodingOrder[k];
      // An 8x8 transform spreads over four 4x4 blocks, so all four share the pattern bit; with 4x4
      // transforms each block is judged by its own coefficients.
      if (transform8x8) {
        e.blockFlags[raster] = static_cast<uint8_t>((lumaCbp >> b) & 1);
      } else {
        bool any = false;
        for (int p = 0; p < 16; ++p) any = any || e.significant(16 * k + p);
        e.blockFlags[raster] = any ? MbRefinementState::Coded : 0;
      }
    }
  }
  for (int m = 0; m < 2; ++m) {
    bool any = false;
    for (int d = 0; d < 4; ++d) any = any || e.significant(kChroma + 64 * m + 16 * d);
    e.chromaDcFlags[m] = any ? MbRefinementState::Coded : 0;
  }
  for (int c = 0; c < 8; ++c) {
    bool any = false;
    // Starts at 1 because position 0 is the DC coefficient, which the component's DC flag covers.
    for (int p = 1; p < 16; ++p) any = any || e.significant(kChroma + 16 * c + p);
    e.chromaAcFlags[c] = any ? MbRefinementState::Coded : 0;
  }
}

// Drops what belonged to one slice (decided and newly significant marks, handled flags, the count)
// and keeps what the picture has gathered, such as significance, signs and coded flags. The next
// positions are then found again, using the macroblock's current transform size.
void resetRefinementState(const MacroblockData& mb, MbRefinementState& e, const RefinementStateRules& rules) {
  e.decidedCount = 0;
  e.mbFlags &= MbRefinementState::HasResidual | MbRefinementState::TransformSettled;
  uint32_t lumaCbp = isIntra16x16Mode(mb.mbMode) ? (intra16x16LumaCbp15(mb.mbMode) ? 15u : 0u)
                                                 : CbpBits::lumaCbp(mb.cbpBits);
  for (int b = 0; b < 4; ++b) e.luma8x8Flags[b] = static_cast<uint8_t>((lumaCbp >> b) & 1);
  constexpr uint8_t keep = static_cast<uint8_t>(~(MbRefinementState::Decided | MbRefinementState::NewSignificant));
  for (uint8_t& s : e.coefficientState) s &= keep;
  constexpr uint8_t notHandled = static_cast<uint8_t>(~MbRefinementState::Handled);
  for (uint8_t& f : e.blockFlags) f &= notHandled;
  for (uint8_t& f : e.chromaDcFlags) f &= notHandled;
  for (uint8_t& f : e.chromaAcFlags) f &= notHandled;
  setNextPositions(e, mb.transformSize8x8Flag, rules.cabac);
}

namespace {

// Goes from scan order back to raster order, so the field choice must be the one the state was
// filled with.
void writeMap(const MbRefinementState& e, int base, const uint8_t* scan, int count, int step, uint8_t* map) {
  for (int p = 0; p < count; ++p) map[scan[p]] = e.significant(base + step * p) ? 1 : 0;
}

}  // namespace

void lumaSignificance4x4(const MbRefinementState& e, int32_t block4x4, bool field, uint8_t* map) {
  // Searches for the coding index, as the state is not stored by raster block.
  int k = 0;
  while (k < 15 && kRefinementCodingOrder[k] != block4x4) ++k;
  writeMap(e, 16 * k, refinementScan(field).scan4x4, 16, 1, map);
}

// Meaningful only when the state was laid out for the 8x8 transform, where 64 consecutive entries
// form one scan.
void lumaSignificance8x8(const MbRefinementState& e, int32_t block8x8, bool field, uint8_t* map) {
  writeMap(e, 64 * block8x8, refinementScan(field).scan8x8, 64, 1, map);
}

void chromaSignificance(const MbRefinementState& e, int32_t block, bool field, uint8_t* map) {
  writeMap(e, kChroma + 16 * block, refinementScan(field).scan4x4, 16, 1, map);
}

// Component 0 covers chroma blocks 0 to 3 and component 1 blocks 4 to 7; the map needs 64 entries,
// 16 per block, DC included.
void chromaComponentSignificance(const MbRefinementState& e, int32_t component, bool field, uint8_t* map) {
  for (int blk = 0; blk < 4; ++blk) chromaSignificance(e, 4 * component + blk, field, map + 16 * blk);
}

}  // namespace h264
