#include "inter_layer.h"

#include <algorithm>
#include <cstdlib>

#include "level_choice.h"

namespace synth {

namespace {

constexpr uint8_t kBlockOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};
constexpr int kCorner4x4Of8x8[4] = {0, 3, 12, 15};

int block8x8Of(int block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

bool isBaseKind(InterMbKind kind) { return kind == InterMbKind::Base || kind == InterMbKind::BaseResidual; }

// A sub-partition: top-left 4x4 block (raster) and its size in 4x4 blocks.
struct SubPartition {
  int block, width, height;
};

// The partitions of an inter mode (first 8x8 block, width and height in 8x8 blocks), each with
// its sub-partitions in decoding order.
struct PartitionLayout {
  int count = 0;
  int first8x8[4] = {}, width8[4] = {}, height8[4] = {};
  std::vector<SubPartition> subs[4];
};

PartitionLayout layoutOf(int mode, const int blockModes[4]) {
  PartitionLayout l;
  auto add = [&](int first, int w8, int h8) {
    const int i = l.count++;
    l.first8x8[i] = first;
    l.width8[i] = w8;
    l.height8[i] = h8;
    const int block = kTopLeft4x4Of8x8[first];
    if (mode != Mode8x8 && mode != Mode8x8Ref0) {
      l.subs[i].push_back({block, 2 * w8, 2 * h8});
      return;
    }
    switch (blockModes[first]) {
      case Block8x4: l.subs[i] = {{block, 2, 1}, {block + 4, 2, 1}}; break;
      case Block4x8: l.subs[i] = {{block, 1, 2}, {block + 1, 1, 2}}; break;
      case Block4x4: l.subs[i] = {{block, 1, 1}, {block + 1, 1, 1}, {block + 4, 1, 1}, {block + 5, 1, 1}}; break;
      default: l.subs[i].push_back({block, 2, 2}); break;  // 8x8 and direct
    }
  };
  switch (mode) {
    case Mode16x16: add(0, 2, 2); break;
    case Mode16x8: add(0, 2, 1); add(2, 2, 1); break;
    case Mode8x16: add(0, 1, 2); add(1, 1, 2); break;
    case Mode8x8:
    case Mode8x8Ref0:
      for (int k = 0; k < 4; ++k) add(k, 1, 1);
      break;
    default: break;
  }
  return l;
}

PredictionShape shapeOf(int mode, int partition) {
  if (mode == Mode16x8) return partition == 0 ? PredictionShape::Upper16x8 : PredictionShape::Lower16x8;
  if (mode == Mode8x16) return partition == 0 ? PredictionShape::Left8x16 : PredictionShape::Right8x16;
  return PredictionShape::Median;
}

uint16_t maskOf(const SubPartition& s) {
  uint16_t mask = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) mask = static_cast<uint16_t>(mask | 1u << (s.block + 4 * y + x));
  return mask;
}

int minPositive(int a, int b) { return a >= 0 && b >= 0 ? std::min(a, b) : std::max(a, b); }

// The levels of a macroblock in the coefficient store's form: 16 luma blocks of 16 levels in
// scan order (an Intra16x16 DC level at scan position 0 of the block its DC position names),
// chroma blocks with their DC at position 0.
struct StoreLevels {
  int luma[16][16] = {};
  int chroma[2][4][16] = {};
};

StoreLevels toStore(const MbLevels& levels, bool intra16) {
  StoreLevels s;
  for (int b = 0; b < 16; ++b)
    for (int i = intra16 ? 1 : 0; i < 16; ++i) s.luma[b][i] = levels.luma[b][i];
  if (intra16)
    for (int i = 0; i < 16; ++i) s.luma[kZigZag4x4[i]][0] = levels.lumaDc[i];
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 4; ++b) {
      s.chroma[c][b][0] = levels.chromaDc[c][b];
      for (int i = 1; i < 16; ++i) s.chroma[c][b][i] = levels.chromaAc[c][b][i];
    }
  return s;
}

// A base level scaled from the base QP to the enhancement QP (the coefficient combination of a
// rewriting layer).
int scaleBaseLevel(int level, int enhancementQp, int baseQp) {
  static constexpr int s[6] = {8, 9, 10, 11, 13, 14};
  const int difference = baseQp - enhancementQp;
  int d = (level * (1 << (difference / 6))) * s[difference % 6];
  d = d > 0 ? d + 4 : d - 4;
  return d / 8;
}

}  // namespace

uint32_t InterPictureCoder::hash(uint32_t mb, uint32_t salt) const {
  return mixBits(input_.seed * 0x9e3779b97f4a7c15ull + (uint64_t{input_.dependencyId} << 56) +
                 (uint64_t{input_.frame} << 32) + (uint64_t{mb} << 12) + salt + 0x5bd1e995ull);
}

Neighbours InterPictureCoder::neighboursOf(uint32_t mb) const {
  const uint32_t width = input_.widthInMbs, x = mb % width, y = mb / width;
  auto usable = [&](uint32_t n) {
    return sliceOf_[n] == sliceOf_[mb] && (!input_.constrainedIntraPred || result_.mbs[n].intra);
  };
  Neighbours n;
  n.left = x > 0 && usable(mb - 1);
  n.above = y > 0 && usable(mb - width);
  n.aboveLeft = x > 0 && y > 0 && usable(mb - width - 1);
  return n;
}

bool InterPictureCoder::baseModeUsable(uint32_t mb, bool intra) const {
  if (!input_.hasBase) return false;
  const InheritedMotion& inherited = input_.inherited[mb];
  if (!inherited.inWindow || inherited.intra != intra) return false;
  bool mask[384];
  if (inherited.mixed && (!input_.textureUsable[mb] || !intraQuadrants(mb, mask))) return false;
  if (intra) {
    if (!input_.textureUsable[mb]) return false;
    // A rewriting layer (of the base's size) takes the base macroblock's intra modes: I_PCM and
    // IntraBase have none.
    if (!input_.rewrite) return true;
    const int mode = input_.base->mbs[mb].intraMode;
    return mode == ModeIntraNxN || (mode >= ModeIntra16 && mode < ModePcm);
  }
  if (input_.sliceType == 2) return false;
  for (int list = 0; list < 2; ++list)
    for (int k = 0; k < 4; ++k) {
      const int r = inherited.motion.refIdx[list][k];
      if (r < 0) continue;
      if ((list == 1 && input_.sliceType != 1) || r >= static_cast<int>(input_.lists[list].size())) return false;
    }
  return true;
}

// The samples of a base-mode macroblock over intra and inter base macroblocks that take the
// up-sampled intra texture: the parts of the macroblock that the intra base macroblocks cover,
// split at the base macroblock boundaries mapped into this layer. A boundary maps to the first
// sample whose base position lies beyond it; the parts are used only where that sample is also
// the boundary scaled to this layer (rounded), so that no reading of the mapping decides a sample.
bool InterPictureCoder::intraQuadrants(uint32_t mb, bool mask[384]) const {
  const LayerGeometry& g = input_.geometry;
  const uint32_t width = input_.widthInMbs, mbX = mb % width, mbY = mb / width, baseWidth = g.baseWidth / 16;
  const std::vector<uint32_t> covered = g.coveredBaseMbs(mbX, mbY);
  const uint32_t first = covered[0];
  const bool right = covered.size() == 4 || (covered.size() == 2 && covered[1] == first + 1);
  const bool below = covered.size() == 4 || (covered.size() == 2 && covered[1] == first + baseWidth);
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1, size = 16 >> shift;
    const int64_t inW = g.baseWidth >> shift, inH = g.baseHeight >> shift;
    const int64_t outW = g.windowWidth >> shift, outH = g.windowHeight >> shift;
    // The first sample (relative to the macroblock) of the part beyond the boundary, or size.
    auto split = [&](bool present, int64_t boundary, int64_t in, int64_t out, int64_t window, int64_t origin, int& at) {
      at = size;
      if (!present) return true;
      int64_t u = 0;
      while ((in * u + out / 2) / out < boundary) ++u;
      const int64_t scaled = (boundary * out + in / 2) / in;
      at = static_cast<int>(std::clamp<int64_t>(u + window - origin, 0, size));
      return scaled == u;
    };
    int ux = 0, uy = 0;
    const int64_t boundaryX = int64_t{first % baseWidth + 1} * size, boundaryY = int64_t{first / baseWidth + 1} * size;
    if (!split(right, boundaryX, inW, outW, g.windowX >> shift, int64_t{mbX} * size, ux) ||
        !split(below, boundaryY, inH, outH, g.windowY >> shift, int64_t{mbY} * size, uy))
      return false;
    bool* out = mask + (plane == 0 ? 0 : 256 + 64 * (plane - 1));
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const uint32_t base = first + (x >= ux ? 1 : 0) + (y >= uy ? baseWidth : 0);
        out[y * size + x] = input_.base->mbs[base].intra;
      }
  }
  return true;
}

bool InterPictureCoder::inferredFlags(uint32_t mb) const {
  return input_.hasBase && input_.inherited[mb].inWindow && input_.baseMode == BaseModeRule::Off &&
         input_.motionPrediction == MotionPredictionRule::Default;
}

bool InterPictureCoder::motionPredictionUsable(uint32_t mb, int list, int first8x8, int width8, int height8) const {
  if (!input_.hasBase) return false;
  const InheritedMotion& inherited = input_.inherited[mb];
  if (!inherited.inWindow || inherited.intra) return false;
  const int r = inherited.motion.refIdx[list][first8x8];
  if (r < 0 || r >= static_cast<int>(input_.lists[list].size())) return false;
  for (int y = 0; y < height8; ++y)
    for (int x = 0; x < width8; ++x)
      if (inherited.motion.refIdx[list][first8x8 + 2 * y + x] != r) return false;
  return true;
}

InterMbKind InterPictureCoder::chooseKind(uint32_t mb) {
  const PictureSettings& p = *input_.picture;
  const std::vector<InterMbKind>& kinds = input_.sliceType == 2 ? p.iKinds : input_.sliceType == 0 ? p.pKinds : p.bKinds;
  InterMbKind kind = kinds[(mb + input_.frame) % kinds.size()];
  const bool inWindow = input_.hasBase && input_.inherited[mb].inWindow;
  const bool intraBase = inWindow && input_.inherited[mb].intra;
  if (inWindow && input_.baseMode == BaseModeRule::Inferred) {
    if (kind == InterMbKind::Skip && input_.sliceType != 2) return kind;
    if (!baseModeUsable(mb, intraBase)) return input_.sliceType == 2 ? InterMbKind::Pcm : InterMbKind::Skip;
    return kind == InterMbKind::Base ? kind : InterMbKind::BaseResidual;
  }
  if (isBaseKind(kind) && !(inWindow && input_.baseMode == BaseModeRule::Adaptive && baseModeUsable(mb, intraBase)))
    kind = input_.sliceType == 2 ? InterMbKind::Pcm : InterMbKind::P16x16;
  if (kind == InterMbKind::P8x8Ref0 && input_.cabac) kind = InterMbKind::P8x8;
  if (input_.sliceType == 1 && !input_.scalable && (kind == InterMbKind::Skip || kind == InterMbKind::Direct)) {
    // Temporal direct prediction needs every co-located reference in list 0.
    if (input_.temporalDirect) {
      const LayerPicture& col = *input_.lists[1][0];
      bool found = true;
      for (int k = 0; k < 4 && found; ++k) {
        const DecodedMb& c = col.mbs[mb];
        if (c.intra) continue;
        const int list = c.motion.refIdx[0][k] >= 0 ? 0 : 1;
        bool any = false;
        for (const auto& ref : input_.lists[0]) any = any || ref->poc == c.refPoc[list][k];
        found = any;
      }
      if (!found) kind = InterMbKind::P16x16;
    }
  }
  return kind;
}

Mv InterPictureCoder::chooseVector(uint32_t mb, uint32_t salt) const {
  if (input_.picture->fixedMv) return {4 * input_.picture->mv[0][0], 4 * input_.picture->mv[0][1]};
  const int step = static_cast<int>(input_.picture->mvStep), range = 4 * static_cast<int>(input_.picture->mvRange);
  const int n = 2 * (range / step) + 1;
  const uint32_t h = hash(mb, salt);
  return {(static_cast<int>(h % static_cast<uint32_t>(n)) - n / 2) * step,
          (static_cast<int>((h >> 16) % static_cast<uint32_t>(n)) - n / 2) * step};
}

void InterPictureCoder::chooseIntra(uint32_t mb, MbSyntax& m, const Neighbours& n) {
  int chromaModes[4], chromaCount = 0;
  chromaModes[chromaCount++] = ChromaDc;
  if (n.left) chromaModes[chromaCount++] = ChromaHorizontal;
  if (n.above) chromaModes[chromaCount++] = ChromaVertical;
  if (n.left && n.above && n.aboveLeft) chromaModes[chromaCount++] = ChromaPlane;
  m.chromaMode = chromaModes[hash(mb, 3) % static_cast<uint32_t>(chromaCount)];
  if (mbs_[mb].kind == InterMbKind::Intra16) {
    int modes[4], count = 0;
    modes[count++] = I16Dc;
    if (n.above) modes[count++] = I16Vertical;
    if (n.left) modes[count++] = I16Horizontal;
    if (n.left && n.above && n.aboveLeft) modes[count++] = I16Plane;
    m.intra16Mode = modes[hash(mb, 1) % static_cast<uint32_t>(count)];
    return;
  }
  for (uint32_t block = 0; block < 16; ++block) {
    const uint32_t bx = block % 4, by = block / 4;
    int modes[3], count = 0;
    modes[count++] = I4Dc;
    if (by > 0 || n.above) modes[count++] = I4Vertical;
    if (bx > 0 || n.left) modes[count++] = I4Horizontal;
    m.intra4Modes[block] = static_cast<uint8_t>(modes[hash(mb, 300 + block) % static_cast<uint32_t>(count)]);
  }
}

void InterPictureCoder::chooseResidual(uint32_t mb, MbSyntax& m, bool intra16) {
  const ResidualKind residual = input_.picture->residual;
  if (residual == ResidualKind::None) return;
  const int lumaQp = input_.qp, chromaQpValue = chromaQp(input_.qp);
  auto fillBlock = [&](int16_t* levels, uint32_t first, uint32_t salt, int qp) {
    const uint32_t h = hash(mb, salt);
    if (residual == ResidualKind::Dc) {
      if (first == 0 && h % 4 != 0) levels[0] = levelOf(h >> 3);
      limitLevels(levels, 16, qp, kBlockBudget);
      return;
    }
    const uint32_t count = h % 5;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t hi = hash(mb, salt * 16 + i + 1);
      levels[first + hi % (16 - first)] = levelOf(hi >> 8);
    }
    limitLevels(levels, 16, qp, kBlockBudget);
  };
  if (intra16) {
    const uint32_t h = hash(mb, 2);
    for (int i = 0; i < 16; ++i)
      if ((h >> i) % 5 == 0) m.levels.lumaDc[i] = levelOf(hash(mb, 100 + static_cast<uint32_t>(i)));
    limitLevels(m.levels.lumaDc, 16, lumaQp, kBlockBudget);
    m.cbpLuma = residual == ResidualKind::Full && (h >> 20) % 2 == 0 ? 15 : 0;
    if (m.cbpLuma == 15)
      for (uint32_t block = 0; block < 16; ++block) fillBlock(m.levels.luma[block], 1, 200 + block, lumaQp);
  } else {
    m.cbpLuma = hash(mb, 6) & 15;
    for (uint32_t b8 = 0; b8 < 4; ++b8) {
      if ((m.cbpLuma >> b8 & 1) == 0) continue;
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t block = kBlockOrder[4 * b8 + i];
        fillBlock(m.levels.luma[block], 0, 60 + block, lumaQp);
      }
    }
  }
  m.cbpChroma = hash(mb, 4) % (residual == ResidualKind::Dc ? 2 : 3);
  for (int c = 0; c < 2; ++c) {
    if (m.cbpChroma >= 1) {
      const uint32_t h = hash(mb, 5 + static_cast<uint32_t>(c));
      for (int i = 0; i < 4; ++i)
        if ((h >> (2 * i)) % 3 == 0) m.levels.chromaDc[c][i] = levelOf(h >> (8 + 3 * i));
      limitLevels(m.levels.chromaDc[c], 4, chromaQpValue, kBlockBudget);
    }
    if (m.cbpChroma == 2)
      for (uint32_t b = 0; b < 4; ++b) fillBlock(m.levels.chromaAc[c][b], 1, 40 + 4 * c + b, chromaQpValue);
  }
}

bool InterPictureCoder::choosePartitions(uint32_t mb, MbSyntax& m) {
  const PictureSettings& p = *input_.picture;
  const InterMbKind kind = mbs_[mb].kind;
  const bool b = input_.sliceType == 1;
  m.mbMode = kind == InterMbKind::P16x16  ? Mode16x16
             : kind == InterMbKind::P16x8 ? Mode16x8
             : kind == InterMbKind::P8x16 ? Mode8x16
             : kind == InterMbKind::P8x8  ? Mode8x8
                                          : Mode8x8Ref0;
  auto prediction = [&](uint32_t salt) -> uint8_t {
    if (!b) return 1;
    return static_cast<uint8_t>(p.bPredictions[hash(mb, salt) % p.bPredictions.size()]);
  };
  if (m.mbMode == Mode8x8 || m.mbMode == Mode8x8Ref0) {
    for (int k = 0; k < 4; ++k) {
      int mode = p.subModes[hash(mb, 20 + static_cast<uint32_t>(k)) % p.subModes.size()];
      if (mode == BlockDirect && !b) mode = Block8x8;
      m.blockModes[k] = mode;
    }
    // Direct blocks of a scalable layer are derived in their order among the others: they are
    // written only where no later block predicts from them (the last ones of the macroblock).
    // Blocks that inherit a motion prediction flag have no sub-partitions.
    if (inferredFlags(mb))
      for (int& mode : m.blockModes)
        if (mode != BlockDirect) mode = Block8x8;
    if (input_.scalable) {
      int lastOther = -1;
      for (int k = 0; k < 4; ++k)
        if (m.blockModes[k] != BlockDirect) lastOther = k;
      for (int k = 0; k < lastOther; ++k)
        if (m.blockModes[k] == BlockDirect) m.blockModes[k] = Block8x8;
    }
    for (int k = 0; k < 4; ++k) m.listUse[k] = m.blockModes[k] == BlockDirect ? 3 : prediction(30 + static_cast<uint32_t>(k));
  } else if (m.mbMode == Mode16x16) {
    const uint8_t use = prediction(30);
    for (uint8_t& u : m.listUse) u = use;
  } else {
    const uint8_t first = prediction(30), second = prediction(31);
    const bool horizontal = m.mbMode == Mode16x8;
    m.listUse[0] = first;
    m.listUse[horizontal ? 1 : 2] = first;
    m.listUse[horizontal ? 2 : 1] = second;
    m.listUse[3] = second;
  }
  // Reference indices and motion prediction flags per partition.
  const PartitionLayout layout = layoutOf(m.mbMode, m.blockModes);
  const bool mayUseBase = input_.hasBase && input_.inherited[mb].inWindow;
  const bool flagsCoded = mayUseBase && (input_.baseMode == BaseModeRule::Adaptive ||
                                         (input_.baseMode == BaseModeRule::Off &&
                                          input_.motionPrediction == MotionPredictionRule::Adaptive));
  const bool flagsInferred = inferredFlags(mb);
  if (flagsInferred) m.motionPredFlags[0] = m.motionPredFlags[1] = 0xFFFF;
  for (int i = 0; i < layout.count; ++i) {
    const int first = layout.first8x8[i];
    const bool direct = m.mbMode == Mode8x8 && m.blockModes[first] == BlockDirect;
    for (int list = 0; list < 2; ++list) {
      int refIdx = m.mbMode == Mode8x8Ref0 || direct
                       ? 0
                       : static_cast<int>(hash(mb, 40 + 4 * static_cast<uint32_t>(i) + static_cast<uint32_t>(list)) %
                                          std::max<size_t>(1, input_.lists[list].size()));
      const bool uses = ((m.listUse[first] >> list) & 1) != 0;
      // Motion prediction from the base layer only for whole partitions without sub-partitions.
      const bool whole = m.mbMode != Mode8x8 || m.blockModes[first] == Block8x8;
      bool flag = false;
      if (flagsCoded && uses && !direct && whole && m.mbMode != Mode8x8Ref0 &&
          motionPredictionUsable(mb, list, first, layout.width8[i], layout.height8[i])) {
        const FlagChoice choice = input_.picture->motionPrediction;
        flag = choice == FlagChoice::On ||
               (choice == FlagChoice::Mixed && (hash(mb, 50 + 4 * static_cast<uint32_t>(i) + static_cast<uint32_t>(list)) & 1));
      }
      if (flagsInferred && uses && !direct &&
          !motionPredictionUsable(mb, list, first, layout.width8[i], layout.height8[i]))
        return false;  // every partition takes its reference index from a base that has none
      if (flag || (flagsInferred && uses && !direct)) refIdx = input_.inherited[mb].motion.refIdx[list][first];
      for (int y = 0; y < layout.height8[i]; ++y)
        for (int x = 0; x < layout.width8[i]; ++x) m.refIdx[list][first + 2 * y + x] = static_cast<int8_t>(refIdx);
      if (flag)
        for (const SubPartition& s : layout.subs[i])
          m.motionPredFlags[list] = static_cast<uint16_t>(m.motionPredFlags[list] | maskOf(s));
    }
  }
  return true;
}

// The direct motion of an AVC B macroblock's 8x8 blocks in mask (clause 8.4.1.2): spatial from
// the neighbours and the co-located block's stillness, or temporal from the co-located vector.
void InterPictureCoder::directMotion(uint32_t mb, DecodedMb& d, int mask) {
  const LayerPicture& col = *input_.lists[1][0];
  const DecodedMb& c = col.mbs[mb];
  auto colocated = [&](int k, int& refIdx, Mv& mv, int& list) {
    if (c.intra) {
      refIdx = -1;
      mv = Mv();
      list = 0;
      return;
    }
    list = c.motion.refIdx[0][k] >= 0 ? 0 : 1;
    refIdx = c.motion.refIdx[list][k];
    mv = c.motion.mv[list][kCorner4x4Of8x8[k]];
  };
  if (!input_.temporalDirect) {
    int refIdx[2];
    Mv predictor[2];
    for (int list = 0; list < 2; ++list) {
      MotionNeighbour n[3];
      macroblockNeighbours(motion_, mb, list, n);
      refIdx[list] = minPositive(n[0].refIdx, minPositive(n[1].refIdx, n[2].refIdx));
    }
    const bool zero = refIdx[0] < 0 && refIdx[1] < 0;
    if (zero) refIdx[0] = refIdx[1] = 0;
    for (int list = 0; list < 2; ++list)
      if (!zero && refIdx[list] >= 0)
        predictor[list] = predictMv(motion_, mb, MbMotion(), 0, list, refIdx[list], 0, 0, 4, 4, PredictionShape::Median);
    for (int k = 0; k < 4; ++k) {
      if (((mask >> k) & 1) == 0) continue;
      int refCol = -1, listCol = 0;
      Mv mvCol;
      colocated(k, refCol, mvCol, listCol);
      const bool still = refCol == 0 && std::abs(mvCol.x) <= 1 && std::abs(mvCol.y) <= 1;
      for (int list = 0; list < 2; ++list) {
        d.motion.refIdx[list][k] = static_cast<int8_t>(refIdx[list]);
        Mv mv = zero || refIdx[list] < 0 || (refIdx[list] == 0 && still) ? Mv() : predictor[list];
        for (int q : {0, 1, 4, 5}) d.motion.mv[list][kTopLeft4x4Of8x8[k] + q] = mv;
      }
    }
    return;
  }
  for (int k = 0; k < 4; ++k) {
    if (((mask >> k) & 1) == 0) continue;
    int refCol = -1, listCol = 0;
    Mv mvCol;
    colocated(k, refCol, mvCol, listCol);
    int refIdx0 = 0;
    if (refCol >= 0) {
      for (size_t i = 0; i < input_.lists[0].size(); ++i)
        if (input_.lists[0][i]->poc == c.refPoc[listCol][k]) {
          refIdx0 = static_cast<int>(i);
          break;
        }
    }
    const int poc0 = input_.lists[0][static_cast<size_t>(refIdx0)]->poc, poc1 = input_.lists[1][0]->poc;
    const int tb = std::clamp(input_.poc - poc0, -128, 127), td = std::clamp(poc1 - poc0, -128, 127);
    Mv mv0 = mvCol, mv1;
    if (td != 0) {
      const int tx = (16384 + std::abs(td / 2)) / td;
      const int scale = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
      mv0 = {(scale * mvCol.x + 128) >> 8, (scale * mvCol.y + 128) >> 8};
      mv1 = mv0 - mvCol;
    }
    d.motion.refIdx[0][k] = static_cast<int8_t>(refIdx0);
    d.motion.refIdx[1][k] = 0;
    for (int q : {0, 1, 4, 5}) {
      d.motion.mv[0][kTopLeft4x4Of8x8[k] + q] = mv0;
      d.motion.mv[1][kTopLeft4x4Of8x8[k] + q] = mv1;
    }
  }
}

void InterPictureCoder::deriveMotion(uint32_t mb, MbSyntax& m, DecodedMb& d) {
  d.motion = MbMotion();
  const bool b = input_.sliceType == 1;
  const InheritedMotion* inherited = input_.hasBase ? &input_.inherited[mb] : nullptr;
  if (m.baseMode) {
    d.motion = inherited->motion;
    d.mode = inherited->mode;
    std::copy(std::begin(inherited->blockModes), std::end(inherited->blockModes), d.blockModes);
    return;
  }
  if (m.skipped || m.mbMode == ModeSkip) {
    d.mode = ModeSkip;
    if (!b) {
      const Mv mv = pSkipMv(motion_, mb);
      for (int k = 0; k < 4; ++k) d.motion.refIdx[0][k] = 0;
      for (Mv& v : d.motion.mv[0]) v = mv;
    } else if (input_.scalable) {
      // No direct prediction in the scalable layers: ref_idx 0 in both lists, the median predictors.
      for (int list = 0; list < 2; ++list) {
        const Mv mv = predictMv(motion_, mb, MbMotion(), 0, list, 0, 0, 0, 4, 4, PredictionShape::Median);
        for (int k = 0; k < 4; ++k) d.motion.refIdx[list][k] = 0;
        for (Mv& v : d.motion.mv[list]) v = mv;
      }
    } else {
      directMotion(mb, d, 15);
    }
    return;
  }
  d.mode = m.mbMode;
  std::copy(std::begin(m.blockModes), std::end(m.blockModes), d.blockModes);
  const PartitionLayout layout = layoutOf(m.mbMode, m.blockModes);
  int directMask = 0;
  if (m.mbMode == Mode8x8)
    for (int k = 0; k < 4; ++k)
      if (m.blockModes[k] == BlockDirect) directMask |= 1 << k;
  DecodedMb direct;
  if (directMask != 0 && !input_.scalable) directMotion(mb, direct, directMask);
  uint16_t done = 0;
  for (int i = 0; i < layout.count; ++i) {
    const int first = layout.first8x8[i];
    if ((directMask >> first) & 1) {
      for (int list = 0; list < 2; ++list) {
        Mv mv;
        int refIdx = 0;
        if (!input_.scalable) {
          refIdx = direct.motion.refIdx[list][first];
          mv = direct.motion.mv[list][kTopLeft4x4Of8x8[first]];
        } else if ((m.motionPredFlags[list] >> kTopLeft4x4Of8x8[first]) & 1) {
          mv = inherited->motion.mv[list][kTopLeft4x4Of8x8[first]];
        } else {
          mv = predictMv(motion_, mb, d.motion, done, list, 0, kTopLeft4x4Of8x8[first] & 3, kTopLeft4x4Of8x8[first] >> 2,
                         2, 2, PredictionShape::Median);
        }
        d.motion.refIdx[list][first] = static_cast<int8_t>(refIdx);
        for (int q : {0, 1, 4, 5}) d.motion.mv[list][kTopLeft4x4Of8x8[first] + q] = mv;
      }
      done = static_cast<uint16_t>(done | maskOf(layout.subs[i][0]));
      continue;
    }
    for (int list = 0; list < 2; ++list) {
      const bool uses = ((m.listUse[first] >> list) & 1) != 0;
      for (int y = 0; y < layout.height8[i]; ++y)
        for (int x = 0; x < layout.width8[i]; ++x)
          d.motion.refIdx[list][first + 2 * y + x] = static_cast<int8_t>(uses ? m.refIdx[list][first] : -1);
    }
    for (size_t s = 0; s < layout.subs[i].size(); ++s) {
      const SubPartition& sub = layout.subs[i][s];
      for (int list = 0; list < 2; ++list) {
        if (((m.listUse[first] >> list) & 1) == 0) continue;
        const int refIdx = m.refIdx[list][first];
        const bool fromBase = ((m.motionPredFlags[list] >> sub.block) & 1) != 0;
        Mv predictor, mvd, mv;
        if (fromBase) {
          predictor = inherited->motion.mv[list][kTopLeft4x4Of8x8[first] + (sub.block - kTopLeft4x4Of8x8[first])];
          const int step = static_cast<int>(input_.picture->mvStep);
          const uint32_t h = hash(mb, 400 + 16 * static_cast<uint32_t>(list) + static_cast<uint32_t>(sub.block));
          mvd = {(static_cast<int>(h % 3) - 1) * step, (static_cast<int>((h >> 8) % 3) - 1) * step};
          mv = predictor + mvd;
        } else {
          predictor = predictMv(motion_, mb, d.motion, done, list, refIdx, sub.block & 3, sub.block >> 2, sub.width,
                                sub.height, shapeOf(m.mbMode, i));
          mv = chooseVector(mb, 500 + 16 * static_cast<uint32_t>(list) + static_cast<uint32_t>(sub.block));
          mvd = mv - predictor;
        }
        for (int y = 0; y < sub.height; ++y)
          for (int x = 0; x < sub.width; ++x) {
            d.motion.mv[list][sub.block + 4 * y + x] = mv;
            m.mvd[list][sub.block + 4 * y + x] = mvd;
          }
      }
      done = static_cast<uint16_t>(done | maskOf(sub));
    }
  }
}

void InterPictureCoder::combineLevels(uint32_t mb, MbSyntax& m, DecodedMb& d, MbLevels& combined,
                                      int& combinedMode) const {
  const DecodedMb& base = input_.base->mbs[mb];
  const bool intraBase = m.baseMode && base.intra;
  const bool ownIntra16 = !m.baseMode && m.mbMode >= ModeIntra16 && m.mbMode < ModePcm;
  StoreLevels own = toStore(m.levels, ownIntra16);
  const bool baseIntra16 = base.intra && base.intraMode >= ModeIntra16 && base.intraMode < ModePcm;
  const StoreLevels baseLevels = toStore(base.levels, baseIntra16);
  const int chromaQpValue = chromaQp(input_.qp), baseChromaQp = chromaQp(base.qp);
  for (int b = 0; b < 16; ++b)
    for (int i = 0; i < 16; ++i) own.luma[b][i] += scaleBaseLevel(baseLevels.luma[b][i], input_.qp, base.qp);
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 4; ++b)
      for (int i = 0; i < 16; ++i)
        own.chroma[c][b][i] += scaleBaseLevel(baseLevels.chroma[c][b][i], chromaQpValue, baseChromaQp);
  // The form of the result: the base macroblock's intra mode for IntraBase, else the own one.
  const int mode = intraBase ? base.intraMode : m.mbMode;
  const bool intra16 = mode >= ModeIntra16 && mode < ModePcm;
  combined = MbLevels();
  uint32_t cbpLuma = 0;
  bool anyAc = false;
  for (int b = 0; b < 16; ++b) {
    for (int i = 0; i < 16; ++i) {
      if (intra16 && i == 0) continue;
      combined.luma[b][i] = static_cast<int16_t>(own.luma[b][i]);
      if (own.luma[b][i] != 0) {
        anyAc = true;
        cbpLuma |= 1u << block8x8Of(b);
      }
    }
  }
  if (intra16) {
    for (int i = 0; i < 16; ++i) combined.lumaDc[i] = static_cast<int16_t>(own.luma[kZigZag4x4[i]][0]);
    cbpLuma = anyAc ? 15 : 0;
  }
  bool chromaAc = false, chromaDc = false;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 4; ++b) {
      combined.chromaDc[c][b] = static_cast<int16_t>(own.chroma[c][b][0]);
      chromaDc = chromaDc || own.chroma[c][b][0] != 0;
      for (int i = 1; i < 16; ++i) {
        combined.chromaAc[c][b][i] = static_cast<int16_t>(own.chroma[c][b][i]);
        chromaAc = chromaAc || own.chroma[c][b][i] != 0;
      }
    }
  const uint32_t cbpChroma = chromaAc ? 2 : chromaDc ? 1 : 0;
  combinedMode = intra16 ? ModeIntra16 + (mode - ModeIntra16) % 4 + 4 * static_cast<int>(cbpChroma) +
                               12 * (cbpLuma == 15 ? 1 : 0)
                         : mode;
  if (intraBase) {
    std::copy(std::begin(base.intra4Modes), std::end(base.intra4Modes), d.intra4Modes);
    d.chromaMode = base.chromaMode;
  }
  d.levels = combined;
  static_cast<void>(cbpLuma);
}

void InterPictureCoder::predictInter(uint32_t mb, const DecodedMb& d, bool smoothed, int luma[256],
                                     int chroma[2][64]) const {
  const uint32_t width = input_.widthInMbs, mbX = mb % width, mbY = mb / width;
  LumaFilter filter = input_.lumaFilter;
  if (filter == LumaFilter::SixTap && smoothed) filter = LumaFilter::Smoothed;
  for (int block = 0; block < 16; ++block) {
    const int k = block8x8Of(block), bx = block & 3, by = block >> 2;
    int lumaPrediction[2][16] = {}, chromaPrediction[2][2][4] = {};
    bool use[2] = {false, false};
    const LayerPicture* refs[2] = {nullptr, nullptr};
    for (int list = 0; list < 2; ++list) {
      const int r = d.motion.refIdx[list][k];
      if (r < 0) continue;
      use[list] = true;
      refs[list] = input_.lists[list][static_cast<size_t>(r)].get();
      const Mv mv = d.motion.mv[list][block];
      predictLuma(refs[list]->samples, static_cast<int>(mbX * 16) + 4 * bx, static_cast<int>(mbY * 16) + 4 * by, 4, 4, mv,
                  filter, lumaPrediction[list]);
      for (int c = 0; c < 2; ++c)
        predictChroma(refs[list]->samples, 1 + c, static_cast<int>(mbX * 8) + 2 * bx, static_cast<int>(mbY * 8) + 2 * by,
                      2, 2, mv, input_.reducedChroma, input_.chromaRounding, chromaPrediction[list][c]);
    }
    SampleWeights weights[3];  // luma, Cb, Cr
    for (int component = 0; component < 3; ++component) {
      SampleWeights& w = weights[component];
      if (input_.weightMode == 1) {
        w.mode = SampleWeights::Explicit;
        w.logWd = input_.weights.logWd[component == 0 ? 0 : 1];
        for (int list = 0; list < 2; ++list) {
          if (!use[list]) continue;
          const WeightEntry& e = input_.weights.entries[list][d.motion.refIdx[list][k]];
          if (component == 0) {
            w.w[list] = e.lumaFlag ? e.lumaWeight : 1 << w.logWd;
            w.o[list] = e.lumaFlag ? e.lumaOffset : 0;
          } else {
            w.w[list] = e.chromaFlag ? e.chromaWeight[component - 1] : 1 << w.logWd;
            w.o[list] = e.chromaFlag ? e.chromaOffset[component - 1] : 0;
          }
        }
      } else if (input_.weightMode == 2 && use[0] && use[1]) {
        w.mode = SampleWeights::Implicit;
        w.logWd = 5;
        w.w[1] = implicitWeight1(input_.poc, refs[0]->poc, refs[1]->poc);
        w.w[0] = 64 - w.w[1];
      }
    }
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        luma[(4 * by + y) * 16 + 4 * bx + x] =
            weightedSample(weights[0], use[0], use[1], lumaPrediction[0][4 * y + x], lumaPrediction[1][4 * y + x]);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          chroma[c][(2 * by + y) * 8 + 2 * bx + x] = weightedSample(weights[1 + c], use[0], use[1],
                                                                    chromaPrediction[0][c][2 * y + x],
                                                                    chromaPrediction[1][c][2 * y + x]);
  }
}

void InterPictureCoder::reconstruct(uint32_t mb, const MbSyntax& m, const DecodedMb& d, const MbLevels& levels,
                                    int levelMode, bool residualPrediction, bool smoothed) {
  const uint32_t width = input_.widthInMbs, mbX = mb % width, mbY = mb / width;
  uint8_t samples[384];
  int16_t residualSamples[384] = {};
  std::array<int16_t, 384>& prediction = refinement_.prediction[mb];
  if (levelMode == ModePcm) {
    std::copy(m.pcm, m.pcm + 384, samples);
    std::copy(m.pcm, m.pcm + 384, prediction.begin());
    result_.samples.writeMacroblock(mb, width, samples);
    return;
  }
  MbResidual residual;
  residualOf(levels, levelMode >= ModeIntra16 && levelMode < ModePcm, input_.qp, residual);
  uint8_t luma[256], chroma[2][64];
  const Neighbours n = neighboursOf(mb);
  if (levelMode == ModeIntraBase) {
    uint8_t texture[384];
    input_.texture.readMacroblock(mb, width, texture);
    std::copy(texture, texture + 384, prediction.begin());
    for (int i = 0; i < 256; ++i) luma[i] = clip1(texture[i] + residual.luma[i]);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 64; ++i) chroma[c][i] = clip1(texture[256 + 64 * c + i] + residual.chroma[c][i]);
  } else if (isIntraMode(levelMode)) {
    const bool intra16 = levelMode >= ModeIntra16;
    const int chromaMode = d.chromaMode;
    uint8_t chromaPrediction[2][64];
    if (intra16) {
      uint8_t lumaPrediction[256];
      predictIntra16(result_.samples, mbX, mbY, n, (levelMode - ModeIntra16) % 4, lumaPrediction);
      for (int i = 0; i < 256; ++i) {
        prediction[static_cast<size_t>(i)] = lumaPrediction[i];
        luma[i] = clip1(lumaPrediction[i] + residual.luma[i]);
      }
    } else {
      uint8_t* target = result_.samples.planes[0].data();
      const uint32_t stride = result_.samples.planeWidth(0);
      for (uint32_t block = 0; block < 16; ++block) {
        const uint32_t bx = block % 4, by = block / 4;
        uint8_t blockPrediction[16];
        predictIntra4(result_.samples, mbX, mbY, bx, by, n, d.intra4Modes[block], blockPrediction);
        for (uint32_t y = 0; y < 4; ++y)
          for (uint32_t x = 0; x < 4; ++x) {
            const uint32_t px = 4 * bx + x, py = 4 * by + y;
            luma[16 * py + px] = clip1(blockPrediction[4 * y + x] + residual.luma[16 * py + px]);
            target[(mbY * 16 + py) * stride + mbX * 16 + px] = luma[16 * py + px];
            prediction[16 * py + px] = blockPrediction[4 * y + x];
          }
      }
    }
    predictChroma(result_.samples, mbX, mbY, n, chromaMode, chromaPrediction);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 64; ++i) {
        prediction[static_cast<size_t>(256 + 64 * c + i)] = chromaPrediction[c][i];
        chroma[c][i] = clip1(chromaPrediction[c][i] + residual.chroma[c][i]);
      }
  } else {
    int lumaPrediction[256], chromaPrediction[2][64];
    predictInter(mb, d, smoothed, lumaPrediction, chromaPrediction);
    if (m.baseMode && input_.inherited[mb].mixed) {
      // The parts over intra base macroblocks take the up-sampled intra texture.
      bool mask[384];
      uint8_t texture[384];
      intraQuadrants(mb, mask);
      input_.texture.readMacroblock(mb, width, texture);
      for (int i = 0; i < 256; ++i)
        if (mask[i]) lumaPrediction[i] = texture[i];
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
          if (mask[256 + 64 * c + i]) chromaPrediction[c][i] = texture[256 + 64 * c + i];
    }
    std::vector<int16_t> baseResidual(384, 0);
    if (residualPrediction) {
      const ResidualPicture& r = input_.baseResidual;
      for (int plane = 0; plane < 3; ++plane) {
        const uint32_t size = plane == 0 ? 16 : 8, stride = r.planeWidth(plane);
        const int16_t* source = r.planes[plane].data() + size_t{mbY} * size * stride + mbX * size;
        int16_t* out = baseResidual.data() + (plane == 0 ? 0 : 256 + 64 * (plane - 1));
        for (uint32_t y = 0; y < size; ++y)
          for (uint32_t x = 0; x < size; ++x) *out++ = source[y * stride + x];
      }
    }
    for (int i = 0; i < 256; ++i) {
      const int value = residual.luma[i] + baseResidual[static_cast<size_t>(i)];
      residualSamples[i] = static_cast<int16_t>(value);
      luma[i] = clip1(lumaPrediction[i] + value);
      prediction[static_cast<size_t>(i)] = static_cast<int16_t>(lumaPrediction[i]);
    }
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 64; ++i) {
        const int value = residual.chroma[c][i] + baseResidual[static_cast<size_t>(256 + 64 * c + i)];
        residualSamples[256 + 64 * c + i] = static_cast<int16_t>(value);
        chroma[c][i] = clip1(chromaPrediction[c][i] + value);
        prediction[static_cast<size_t>(256 + 64 * c + i)] = static_cast<int16_t>(chromaPrediction[c][i]);
      }
    std::copy(baseResidual.begin(), baseResidual.end(), refinement_.residualStart[mb].begin());
  }
  std::copy(luma, luma + 256, samples);
  std::copy(chroma[0], chroma[0] + 64, samples + 256);
  std::copy(chroma[1], chroma[1] + 64, samples + 320);
  result_.samples.writeMacroblock(mb, width, samples);
  ResidualPicture& r = result_.residual;
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t size = plane == 0 ? 16 : 8, stride = r.planeWidth(plane);
    int16_t* target = r.planes[plane].data() + size_t{mbY} * size * stride + mbX * size;
    const int16_t* source = residualSamples + (plane == 0 ? 0 : 256 + 64 * (plane - 1));
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) target[y * stride + x] = *source++;
  }
}

void InterPictureCoder::buildTwinSyntax(uint32_t mb, const MbLevels& levels, int levelMode) {
  const MbSyntax& m = syntax_[mb];
  const DecodedMb& d = result_.mbs[mb];
  MbSyntax t;
  t.finalIntraNxN = m.finalIntraNxN;
  t.finalInter = m.finalInter;
  std::copy(std::begin(m.finalIntra4Modes), std::end(m.finalIntra4Modes), t.finalIntra4Modes);
  if (levelMode == ModePcm || levelMode == ModeIntraBase) {
    t.mbMode = ModePcm;
    result_.samples.readMacroblock(mb, input_.widthInMbs, t.pcm);
    twinSyntax_[mb] = t;
    return;
  }
  if (isIntraMode(levelMode)) {
    t.mbMode = levelMode;
    std::copy(std::begin(d.intra4Modes), std::end(d.intra4Modes), t.intra4Modes);
    t.chromaMode = d.chromaMode;
  } else if (m.skipped && input_.sliceType == 0) {
    t.skipped = true;
    twinSyntax_[mb] = t;
    return;
  } else {
    // The final motion in the partitions that carry it: skipped and direct ones of B pictures
    // become bi-predicted partitions with ref_idx 0.
    t.mbMode = d.mode == ModeSkip ? Mode16x16 : d.mode == Mode8x8Ref0 ? Mode8x8 : d.mode;
    for (int k = 0; k < 4; ++k) {
      t.blockModes[k] = d.blockModes[k] == BlockDirect ? Block8x8 : d.blockModes[k];
      t.listUse[k] = static_cast<uint8_t>((d.motion.refIdx[0][k] >= 0 ? 1 : 0) | (d.motion.refIdx[1][k] >= 0 ? 2 : 0));
      for (int list = 0; list < 2; ++list) t.refIdx[list][k] = static_cast<int8_t>(std::max(0, int{d.motion.refIdx[list][k]}));
    }
    const PartitionLayout layout = layoutOf(t.mbMode, t.blockModes);
    uint16_t done = 0;
    for (int i = 0; i < layout.count; ++i) {
      for (const SubPartition& sub : layout.subs[i]) {
        for (int list = 0; list < 2; ++list) {
          if (((t.listUse[layout.first8x8[i]] >> list) & 1) == 0) continue;
          const Mv mv = d.motion.mv[list][sub.block];
          for (int y = 0; y < sub.height; ++y)
            for (int x = 0; x < sub.width; ++x)
              if (d.motion.mv[list][sub.block + 4 * y + x] != mv) mbs_[mb].twinPossible = false;
          const Mv predictor = predictMv(motion_, mb, d.motion, done, list, t.refIdx[list][layout.first8x8[i]],
                                         sub.block & 3, sub.block >> 2, sub.width, sub.height, shapeOf(t.mbMode, i));
          for (int y = 0; y < sub.height; ++y)
            for (int x = 0; x < sub.width; ++x) t.mvd[list][sub.block + 4 * y + x] = mv - predictor;
        }
        done = static_cast<uint16_t>(done | maskOf(sub));
      }
    }
  }
  t.levels = levels;
  if (levelMode >= ModeIntra16 && levelMode < ModePcm) {
    t.cbpLuma = static_cast<uint32_t>((levelMode - ModeIntra16) / 12 == 1 ? 15 : 0);
    t.cbpChroma = static_cast<uint32_t>(((levelMode - ModeIntra16) / 4) % 3);
  } else {
    for (int b = 0; b < 16; ++b)
      for (int i = 0; i < 16; ++i)
        if (levels.luma[b][i] != 0) t.cbpLuma |= 1u << block8x8Of(b);
    bool ac = false, dc = false;
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 4; ++b) {
        dc = dc || levels.chromaDc[c][b] != 0;
        for (int i = 1; i < 16; ++i) ac = ac || levels.chromaAc[c][b][i] != 0;
      }
    t.cbpChroma = ac ? 2 : dc ? 1 : 0;
  }
  twinSyntax_[mb] = t;
}

bool InterPictureCoder::plan(const Input& input, std::string& error) {
  input_ = input;
  const uint32_t width = input.widthInMbs, count = width * input.heightInMbs;
  mbs_.assign(count, Mb());
  syntax_.assign(count, MbSyntax());
  twinSyntax_.assign(count, MbSyntax());
  sliceOf_.assign(count, 0);
  for (uint32_t s = 0; s < input.slices.size(); ++s)
    for (uint32_t mb : input.slices[s].mbs) sliceOf_[mb] = s;
  motion_.reset(width, input.heightInMbs);
  result_ = LayerPicture();
  result_.samples.allocate(width * 16, input.heightInMbs * 16);
  result_.residual.allocate(width * 16, input.heightInMbs * 16);
  result_.mbs.assign(count, DecodedMb());
  refinement_ = RefinementInput();
  refinement_.widthInMbs = width;
  refinement_.heightInMbs = input.heightInMbs;
  refinement_.mbs.assign(count, BaseMb());
  refinement_.prediction.assign(count, std::array<int16_t, 384>{});
  refinement_.residualStart.assign(count, std::array<int16_t, 384>{});
  writer_.reset();
  twinWriter_.reset();
  if (input.sliceType != 2 && input.lists[0].empty()) {
    error = "a P or B picture without reference pictures";
    return false;
  }
  if (input.sliceType == 1 && input.lists[1].empty()) {
    error = "a B picture without references in list 1";
    return false;
  }
  for (uint32_t s = 0; s < input.slices.size(); ++s) {
    for (uint32_t mb : input.slices[s].mbs) {
      Mb& info = mbs_[mb];
      MbSyntax& m = syntax_[mb];
      DecodedMb& d = result_.mbs[mb];
      info.slice = s;
      motion_.slice[mb] = static_cast<int32_t>(s);
      m.inCropWindow = input.hasBase && input.inherited[mb].inWindow;
      info.kind = chooseKind(mb);
      d.qp = input.qp;
      const InterMbKind kind = info.kind;
      const Neighbours n = neighboursOf(mb);
      switch (kind) {
        case InterMbKind::Pcm:
          m.mbMode = ModePcm;
          input.pcmSamples->readMacroblock(mb, width, m.pcm);
          break;
        case InterMbKind::Intra16:
        case InterMbKind::Intra4:
          chooseIntra(mb, m, n);
          chooseResidual(mb, m, kind == InterMbKind::Intra16);
          m.mbMode = kind == InterMbKind::Intra4
                         ? ModeIntraNxN
                         : ModeIntra16 + m.intra16Mode + 4 * static_cast<int>(m.cbpChroma) + (m.cbpLuma == 15 ? 12 : 0);
          break;
        case InterMbKind::Base:
        case InterMbKind::BaseResidual:
          m.baseMode = true;
          if (kind == InterMbKind::BaseResidual) chooseResidual(mb, m, false);
          break;
        case InterMbKind::Skip:
          m.skipped = true;
          break;
        case InterMbKind::Direct:
          m.mbMode = ModeSkip;
          chooseResidual(mb, m, false);
          break;
        default:
          if (choosePartitions(mb, m)) {
            chooseResidual(mb, m, false);
            break;
          }
          // The base cannot give every partition its motion: an intra macroblock instead.
          info.kind = InterMbKind::Intra16;
          m = MbSyntax();
          m.inCropWindow = input.hasBase && input.inherited[mb].inWindow;
          chooseIntra(mb, m, n);
          chooseResidual(mb, m, true);
          m.mbMode = ModeIntra16 + m.intra16Mode + 4 * static_cast<int>(m.cbpChroma) + (m.cbpLuma == 15 ? 12 : 0);
          break;
      }
      const bool intraBase = m.baseMode && input.inherited[mb].intra;
      d.intra = isIntraMode(m.mbMode) && !m.baseMode && !m.skipped;
      d.intra = d.intra || intraBase;
      if (d.intra) {
        d.mode = intraBase ? ModeIntraBase : m.mbMode;
        d.intraMode = intraBase ? ModeIntraBase : m.mbMode;
        std::copy(std::begin(m.intra4Modes), std::end(m.intra4Modes), d.intra4Modes);
        d.chromaMode = m.chromaMode;
      } else {
        deriveMotion(mb, m, d);
      }
      // Residual prediction and the smoothed reference.
      const bool interOrBase = !m.skipped && (m.baseMode || !isIntraMode(m.mbMode));
      bool residualPrediction = false;
      if (input.scalable && input.hasBase && interOrBase) {
        if (input.residualPrediction == ResidualPredictionRule::Inferred) {
          residualPrediction = true;
        } else if (input.residualPrediction == ResidualPredictionRule::Adaptive && input.sliceType != 2 && !intraBase &&
                   !(input.rewrite && input.base->mbs[mb].intraMode == ModePcm && input.base->mbs[mb].intra)) {
          const FlagChoice choice = input.picture->residualPrediction;
          residualPrediction = choice == FlagChoice::On || (choice == FlagChoice::Mixed && (hash(mb, 7) & 1));
          m.residualPred = residualPrediction;
          if (residualPrediction && m.baseMode && input.smoothedReference && !input.rewrite) {
            const FlagChoice smoothed = input.picture->smoothedReference;
            m.smoothed = smoothed == FlagChoice::On || (smoothed == FlagChoice::Mixed && (hash(mb, 8) & 1));
          }
        }
      }
      if (input.rewrite && input.residualPrediction == ResidualPredictionRule::Inferred && input.base->mbs[mb].intra &&
          input.base->mbs[mb].intraMode == ModePcm && !intraBase)
        residualPrediction = false;  // (a PCM base has no levels to combine; the case is not written)
      // Coefficient combination of a rewriting layer, or the levels as coded.
      MbLevels levels = m.levels;
      int levelMode = intraBase ? ModeIntraBase : m.mbMode;
      if (m.skipped) levelMode = ModeSkip;
      if (input.rewrite && input.hasBase && (intraBase || residualPrediction)) {
        combineLevels(mb, m, d, levels, levelMode);
        info.rewritten = true;
        if (intraBase) {
          d.intraMode = levelMode;
          d.mode = levelMode;
        }
      } else if (!d.intra) {
        d.levels = m.levels;
      } else if (!intraBase) {
        d.levels = m.levels;
      }
      const bool samplePrediction = residualPrediction && !input.rewrite;
      info.twinPossible = !samplePrediction && !m.smoothed && !(m.baseMode && input.inherited[mb].mixed);
      reconstruct(mb, m, d, levels, levelMode, samplePrediction, m.smoothed);
      BaseMb& r = refinement_.mbs[mb];
      r.mode = d.intra ? levelMode : d.mode;
      r.qp = input.qp;
      r.motion = d.motion;
      if (levelMode != ModePcm && !m.skipped) {
        r.cbpLuma = m.cbpLuma;
        r.cbpChroma = m.cbpChroma;
        levelsToEntries(levels, levelMode >= ModeIntra16 && levelMode < ModePcm, r.levels);
      }
      motion_.motion[mb] = d.motion;
      motion_.intra[mb] = d.intra ? 1 : 0;
      for (int list = 0; list < 2; ++list)
        for (int k = 0; k < 4; ++k) {
          const int r = d.motion.refIdx[list][k];
          d.refPoc[list][k] = r >= 0 ? input.lists[list][static_cast<size_t>(r)]->poc : 0;
        }
      m.finalIntraNxN = d.intra && (levelMode == ModeIntraNxN);
      m.finalInter = !d.intra;
      if (m.finalIntraNxN) std::copy(std::begin(d.intra4Modes), std::end(d.intra4Modes), m.finalIntra4Modes);
      buildTwinSyntax(mb, levels, levelMode);
    }
  }
  return true;
}

SliceSyntax InterPictureCoder::sliceSyntax(bool twin) const {
  SliceSyntax s;
  s.sliceType = input_.sliceType;
  s.cabac = input_.cabac;
  s.sliceQp = input_.qp;
  s.cabacInitIdc = input_.cabacInitIdc;
  s.constrainedIntraPred = input_.constrainedIntraPred;
  for (int list = 0; list < 2; ++list)
    s.numRefIdxActive[list] = std::max(1, static_cast<int>(input_.lists[list].size()));
  if (twin || !input_.scalable) return s;
  s.scalable = true;
  s.hasBase = input_.hasBase;
  if (!input_.hasBase) return s;
  s.adaptivePrediction = input_.baseMode == BaseModeRule::Adaptive;
  s.defaultBaseMode = input_.baseMode == BaseModeRule::Inferred;
  if (input_.baseMode == BaseModeRule::Off) {
    s.adaptiveMotionPrediction = input_.motionPrediction == MotionPredictionRule::Adaptive;
    s.defaultMotionPrediction = input_.motionPrediction == MotionPredictionRule::Default;
  }
  s.adaptiveResidualPrediction = input_.residualPrediction == ResidualPredictionRule::Adaptive;
  s.useSmoothedRef = input_.smoothedReference;
  s.avcRewrite = input_.rewrite;
  return s;
}

void InterPictureCoder::writeSliceData(uint32_t slice, bool twin, h264::BitWriteBuffer& bits, std::string* listing) {
  std::unique_ptr<SliceDataWriter>& writer = twin ? twinWriter_ : writer_;
  if (!writer) writer = std::make_unique<SliceDataWriter>(input_.widthInMbs, input_.heightInMbs);
  writer->setListing(listing);
  writer->startSlice(sliceSyntax(twin), static_cast<int32_t>(slice), bits);
  const std::vector<uint32_t>& mbs = input_.slices[slice].mbs;
  for (size_t i = 0; i < mbs.size(); ++i)
    writer->writeMacroblock(mbs[i], twin ? twinSyntax_[mbs[i]] : syntax_[mbs[i]], i + 1 == mbs.size());
  writer->finishSlice();
}

bool InterPictureCoder::twinPossible(std::string& reason) const {
  for (uint32_t mb = 0; mb < mbs_.size(); ++mb) {
    if (mbs_[mb].twinPossible) continue;
    reason = "macroblock " + std::to_string(mb) +
             " predicts its residual from the base layer's samples, uses a smoothed reference or takes the base's "
             "intra texture in a part of it, which no single-layer macroblock can carry";
    return false;
  }
  return true;
}

}  // namespace synth
