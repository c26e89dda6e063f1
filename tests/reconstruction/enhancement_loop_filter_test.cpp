// Deblocking of scalable layers: the strengths of enhancement macroblocks (IntraBase rules,
// residual masks) against a small model of the rules, the residual mask taken from a residual
// picture, the chroma rule of idc 3 and 4, the inter-layer pass, and whole pictures against the
// AVC filter where the rules coincide.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "padded_picture.h"
#include "reconstruction/loop_filter.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {
namespace {

constexpr int V = EdgeStrengths::Vertical;
constexpr int H = EdgeStrengths::Horizontal;

Picture refA, refB;

// ---------------------------------------------------------------------------------------------
// The model: what kind of macroblock each side is, its coefficient bits, its residual mask, its
// transform, and which picture its single motion vector (zero) points into.

enum class Kind { Inter, Intra, IntraBase };

struct ModelMb {
  Kind kind = Kind::Inter;
  uint16_t cbp = 0;
  uint16_t residual = 0;
  bool transform8x8 = false;
  int reference = 0;  // 0 refA, 1 refB
};

// The 4x4 block of the current macroblock at position i along edge e, and the block across.
int qBlockOf(int direction, int edge, int i) { return direction == V ? 4 * i + edge : 4 * edge + i; }
int pBlockOf(int direction, int edge, int i) {
  if (direction == V) return edge > 0 ? 4 * i + edge - 1 : 4 * i + 3;
  return edge > 0 ? 4 * (edge - 1) + i : 12 + i;
}

// Frame pictures: a plain statement of the rules, edge by edge.
int modelStrength(const ModelMb& q, const ModelMb* p, int direction, int edge, int i, bool svcRules) {
  const ModelMb* side = edge > 0 ? &q : p;
  if (side == nullptr) return 0;
  const int qb = qBlockOf(direction, edge, i);
  const int pb = pBlockOf(direction, edge, i);
  auto cbpBit = [](const ModelMb& m, int b) { return ((m.cbp >> b) & 1) != 0; };
  auto codedBit = [](const ModelMb& m, int b) {
    const uint16_t bits = m.kind == Kind::IntraBase ? m.cbp : static_cast<uint16_t>(m.cbp | m.residual);
    return ((bits >> b) & 1) != 0;
  };
  const bool eitherCbp = cbpBit(q, qb) || cbpBit(*side, pb);
  const bool eitherCoded = codedBit(q, qb) || codedBit(*side, pb);
  if (edge > 0) {
    if (q.transform8x8 && edge != 2) return 0;
    if (q.kind == Kind::IntraBase) return svcRules ? (eitherCbp ? 1 : 0) : 1;
    if (q.kind == Kind::Intra) return 3;
    return eitherCoded ? 2 : 0;  // one vector for the whole macroblock
  }
  const bool baseQ = q.kind == Kind::IntraBase;
  const bool baseP = p->kind == Kind::IntraBase;
  if (baseQ && baseP) return svcRules ? (eitherCbp ? 1 : 0) : 1;
  if (svcRules && (baseQ || baseP)) {
    const ModelMb& other = baseQ ? *p : q;
    if (other.kind == Kind::Intra) return 4;
    return eitherCoded ? 2 : 1;  // the IntraBase side by its cbp alone
  }
  if (q.kind != Kind::Inter || p->kind != Kind::Inter) return 4;
  if (eitherCoded) return 2;
  return q.reference != p->reference ? 1 : 0;
}

// A macroblock record built from a model macroblock, with its own motion records.
struct Record {
  MacroblockData data;
  MotionData motion[2];
  explicit Record(const ModelMb& m) {
    data.sliceId = 0;
    data.mbMode = m.kind == Kind::Inter ? Inter16x16 : m.kind == Kind::Intra ? IntraNxN : IntraBase;
    data.cbpBits = m.cbp;
    data.transformSize8x8Flag = m.transform8x8;
    data.motion[0] = &motion[0];
    data.motion[1] = &motion[1];
    motion[0].clear(-1);
    motion[1].clear(-1);
    if (m.kind == Kind::Inter) {
      for (int k = 0; k < 4; ++k) {
        motion[0].refIdx[k] = 1;
        motion[0].refPic[k] = m.reference == 0 ? &refA : &refB;
      }
    }
  }
  Record(const Record&) = delete;
};

using Edge = std::array<int, 4>;
Edge edgeOf(const EdgeStrengths& s, int direction, int edge) {
  return {s.bs[direction][edge][0], s.bs[direction][edge][1], s.bs[direction][edge][2], s.bs[direction][edge][3]};
}
Edge modelEdge(const ModelMb& q, const ModelMb* p, int direction, int edge, bool svcRules) {
  Edge e;
  for (int i = 0; i < 4; ++i) e[i] = modelStrength(q, p, direction, edge, i, svcRules);
  return e;
}

// The library's strengths of q with left and above neighbours (null: no edge).
EdgeStrengths libraryStrengths(const ModelMb& q, const ModelMb* left, const ModelMb* above, bool svcRules) {
  Record rq(q);
  std::unique_ptr<Record> rl = left != nullptr ? std::make_unique<Record>(*left) : nullptr;
  std::unique_ptr<Record> ra = above != nullptr ? std::make_unique<Record>(*above) : nullptr;
  ResidualMasks masks;
  masks.current = q.residual;
  masks.left = left != nullptr ? left->residual : 0;
  masks.above = above != nullptr ? above->residual : 0;
  EdgeStrengths s;
  deriveEnhancementEdgeStrengths(rq.data, rl ? &rl->data : nullptr, ra ? &ra->data : nullptr, masks, svcRules,
                                 StrengthRules{}, s);
  return s;
}

std::string describe(const ModelMb& m) {
  const char* kinds[] = {"inter", "intra", "IntraBase"};
  return std::string(kinds[static_cast<int>(m.kind)]) + " cbp " + std::to_string(m.cbp) + " residual " +
         std::to_string(m.residual) + (m.transform8x8 ? " 8x8" : "") + " ref " + std::to_string(m.reference);
}

void expectModel(const ModelMb& q, const ModelMb* left, const ModelMb* above, bool svcRules) {
  const EdgeStrengths s = libraryStrengths(q, left, above, svcRules);
  const ModelMb* across[2] = {left, above};
  for (int d = 0; d < 2; ++d) {
    for (int e = 0; e < 4; ++e) {
      ASSERT_EQ(edgeOf(s, d, e), modelEdge(q, across[d], d, e, svcRules))
          << (d == V ? "vertical" : "horizontal") << " edge " << e << (svcRules ? " svcRules" : "") << "\n  q "
          << describe(q) << "\n  p " << (across[d] != nullptr ? describe(*across[d]) : "none");
    }
  }
}

// Coefficient bits as the readers set them: per 4x4 block, or per 8x8 block with the 8x8 transform.
uint16_t randomCbp(std::mt19937& rng, bool transform8x8) {
  if (!transform8x8) return static_cast<uint16_t>(rng() & rng());  // about a quarter of the blocks
  const uint32_t groups[4] = {0x0033, 0x00CC, 0x3300, 0xCC00};
  uint16_t bits = 0;
  for (uint32_t g : groups)
    if (rng() % 3 == 0) bits = static_cast<uint16_t>(bits | g);
  return bits;
}

TEST(EnhancementStrengths, NamedCases) {
  const ModelMb inter{Kind::Inter};
  const ModelMb intra{Kind::Intra};
  const ModelMb base{Kind::IntraBase};
  ModelMb baseCoded = base;
  baseCoded.cbp = 1u << 5;  // row 1, column 1
  struct Case {
    const char* name;
    ModelMb q;
    ModelMb p;  // left and above
    bool svcRules;
    int direction;
    int edge;
    Edge expected;
  };
  ModelMb interCoded7 = inter;  // block 7 (row 1, column 3) lies left of block 4
  interCoded7.cbp = 1u << 7;
  ModelMb interResidual7 = inter;
  interResidual7.residual = 1u << 7;
  ModelMb baseResidual4 = base;  // an IntraBase macroblock's own residual does not count
  baseResidual4.residual = 1u << 4;
  ModelMb base8x8 = baseCoded;
  base8x8.transform8x8 = true;
  base8x8.cbp = 0x0033;
  const std::vector<Case> cases = {
      {"IntraBase internal, no coefficients", base, inter, true, V, 1, {0, 0, 0, 0}},
      {"IntraBase internal, block 5 coded (4|5)", baseCoded, inter, true, V, 1, {0, 1, 0, 0}},
      {"IntraBase internal, block 5 coded (5|6)", baseCoded, inter, true, V, 2, {0, 1, 0, 0}},
      {"IntraBase internal, block 5 coded (1/5)", baseCoded, inter, true, H, 1, {0, 1, 0, 0}},
      {"IntraBase internal without svcRules", base, inter, false, H, 3, {1, 1, 1, 1}},
      {"IntraBase internal, 8x8 transform, edge 1", base8x8, inter, true, V, 1, {0, 0, 0, 0}},
      {"IntraBase internal, 8x8 transform, edge 2", base8x8, inter, true, V, 2, {1, 1, 0, 0}},
      {"IntraBase | IntraBase, no coefficients", base, base, true, V, 0, {0, 0, 0, 0}},
      {"IntraBase | IntraBase without svcRules", base, base, false, V, 0, {1, 1, 1, 1}},
      {"IntraBase | IntraBase, block 4 coded", baseCoded, base, true, V, 0, {0, 0, 0, 0}},
      {"IntraBase | IntraBase, block 5 coded below", baseCoded, base, true, H, 0, {0, 0, 0, 0}},
      {"IntraBase | intra", base, intra, true, V, 0, {4, 4, 4, 4}},
      {"intra | IntraBase", intra, base, true, H, 0, {4, 4, 4, 4}},
      {"IntraBase | inter", base, inter, true, V, 0, {1, 1, 1, 1}},
      {"IntraBase | inter without svcRules", base, inter, false, V, 0, {4, 4, 4, 4}},
      {"IntraBase | inter coded", base, interCoded7, true, V, 0, {1, 2, 1, 1}},
      {"IntraBase | inter with residual", base, interResidual7, true, V, 0, {1, 2, 1, 1}},
      {"IntraBase with residual | inter", baseResidual4, inter, true, V, 0, {1, 1, 1, 1}},
      {"inter with residual | IntraBase, internal", interResidual7, base, true, V, 3, {0, 2, 0, 0}},
      {"inter | inter with residual", inter, interResidual7, true, V, 0, {0, 2, 0, 0}},
      {"inter | inter with residual, no svcRules", inter, interResidual7, false, V, 0, {0, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    const EdgeStrengths s = libraryStrengths(c.q, &c.p, &c.p, c.svcRules);
    EXPECT_EQ(edgeOf(s, c.direction, c.edge), c.expected) << c.name;
    EXPECT_EQ(modelEdge(c.q, &c.p, c.direction, c.edge, c.svcRules), c.expected) << "model: " << c.name;
  }
}

TEST(EnhancementStrengths, EveryKindOfNeighbourMatchesTheModel) {
  std::mt19937 rng(5);
  const Kind kinds[] = {Kind::Inter, Kind::Intra, Kind::IntraBase};
  for (int trial = 0; trial < 12; ++trial) {
    for (Kind kq : kinds) {
      for (int left = 0; left < 4; ++left) {  // 3: no left neighbour
        for (int above = 0; above < 4; ++above) {
          for (int svcRules = 0; svcRules < 2; ++svcRules) {
            auto make = [&](Kind kind) {
              ModelMb m;
              m.kind = kind;
              m.transform8x8 = rng() % 3 == 0;
              m.cbp = randomCbp(rng, m.transform8x8);
              m.residual = static_cast<uint16_t>(rng() & rng());
              m.reference = static_cast<int>(rng() % 2);
              return m;
            };
            const ModelMb q = make(kq);
            const ModelMb l = make(kinds[left % 3]);
            const ModelMb a = make(kinds[above % 3]);
            expectModel(q, left < 3 ? &l : nullptr, above < 3 ? &a : nullptr, svcRules != 0);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole pictures.

// How the samples of a test picture vary: everywhere, or only from column to column (so that
// only vertical edges can change samples: a line across a horizontal edge is flat), or only from
// row to row.
enum class Pattern { Noise, Columns, Rows };

// A picture of w x h macroblocks with random samples near 100 (so that every edge with a
// strength above 0 changes samples at qp 40), the decoder's margins, and its macroblock records.
struct Fixture : h264test::PaddedPicture {
  uint32_t widthMbs;
  uint32_t heightMbs;
  std::vector<uint8_t> savedY, savedCb, savedCr;
  std::shared_ptr<SequenceParameterSet> sps = std::make_shared<SequenceParameterSet>();
  std::shared_ptr<PictureParameterSet> pps = std::make_shared<PictureParameterSet>();
  std::vector<std::unique_ptr<SliceHeader>> headers;
  MbDataControl control;
  LoopFilter filter;
  // A residual picture of the frame's size, zero until a test writes into it.
  std::vector<int16_t> residualLuma, residualChroma;
  ResidualPlanes residual;

  Fixture(uint32_t w, uint32_t h, uint32_t seed = 1, Pattern pattern = Pattern::Noise)
      : PaddedPicture(w, h), widthMbs(w), heightMbs(h) {
    std::mt19937 rng(seed);
    for (auto* plane : {&y, &cb, &cr})
      for (uint8_t& v : *plane) v = static_cast<uint8_t>(100 + rng() % 12);
    if (pattern != Pattern::Noise) {
      std::vector<uint8_t> values(16 * std::max(w, h));
      for (uint8_t& v : values) v = static_cast<uint8_t>(100 + rng() % 12);
      auto value = [&](int x, int yy) { return values[pattern == Pattern::Columns ? x : yy]; };
      for (int yy = 0; yy < picture.height; ++yy)
        for (int x = 0; x < picture.width; ++x) luma(x, yy) = value(x, yy);
      for (int c = 0; c < 2; ++c)
        for (int yy = 0; yy < picture.height / 2; ++yy)
          for (int x = 0; x < picture.width / 2; ++x) chroma(c, x, yy) = value(x, yy);
    }
    sps->frameWidthInMbs = w;
    sps->frameHeightInMbs = h;
    pps->picInitQp = 40;
    EXPECT_EQ(control.initPicture(w, h, false), Ok);
    residualLuma.assign(size_t{256} * w * h, 0);
    residualChroma.assign(size_t{64} * w * h, 0);
    residual = {residualLuma.data(), residualChroma.data(), residualChroma.data(), static_cast<int32_t>(16 * w),
                static_cast<int32_t>(8 * w), static_cast<int32_t>(16 * w), static_cast<int32_t>(16 * h)};
  }

  struct SliceSettings {
    uint32_t idc = 0;
    uint32_t interLayerIdc = 1;
    int32_t interLayerOffsetA = 0;
    uint32_t dependencyId = 1;
    int32_t offsetA = 0;
  };
  // A P slice over the given addresses; every macroblock starts as an inter macroblock with one
  // vector into refA and no coefficients, at the slice QP (40).
  void slice(std::initializer_list<uint32_t> addresses, SliceSettings settings) {
    auto header = std::make_unique<SliceHeader>(sps, pps);
    header->slice_type = SliceType::P;
    header->dependency_id = settings.dependencyId;
    header->deblocking.disable_deblocking_filter_idc = settings.idc;
    header->deblocking.alphaOffset = settings.offsetA;
    header->interLayerDeblocking.disable_deblocking_filter_idc = settings.interLayerIdc;
    header->interLayerDeblocking.alphaOffset = settings.interLayerOffsetA;
    ASSERT_EQ(control.initSlice(*header, MbPass::Parse), Ok);
    for (uint32_t address : addresses) {
      MbAccess* a = nullptr;
      ASSERT_EQ(control.initMbAddress(address, a), Ok);
      setInter(*a->current, &refA);
    }
    headers.push_back(std::move(header));
  }
  void slice(std::initializer_list<uint32_t> addresses) { slice(addresses, SliceSettings{}); }
  static void setInter(MacroblockData& mb, const Picture* reference) {
    mb.mbMode = Inter16x16;
    mb.listUsage = 0x1111;
    for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
    for (int k = 0; k < 4; ++k) {
      mb.motion[0]->refIdx[k] = 1;
      mb.motion[0]->refPic[k] = reference;
    }
  }
  MacroblockData& mb(uint32_t address) { return control.mb(address); }
  void setIntra(uint32_t address, int32_t mode = IntraNxN) {
    mb(address).mbMode = mode;
    mb(address).listUsage = 0;
    for (int list = 0; list < 2; ++list) mb(address).motion[list]->clear(-1);
  }

  void save() {
    savedY = y;
    savedCb = cb;
    savedCr = cr;
  }
  Status filterAvc() {
    save();
    return filter.filterPicture(control, picture, nullptr, nullptr);
  }
  Status filterEnhancement(const EnhancementFilterInputs& inputs) {
    save();
    return filter.filterEnhancementPicture(control, picture.planes(), nullptr, nullptr, inputs);
  }
  Status filterEnhancement(bool svcRules, bool withResidual = false) {
    EnhancementFilterInputs inputs;
    inputs.svcRules = svcRules;
    if (withResidual) inputs.residual = residual;
    return filterEnhancement(inputs);
  }

  bool lumaChanged(int x, int yy) const {
    const size_t at = (picture.luma - y.data()) + ptrdiff_t(yy) * lumaStride + x;
    return y[at] != savedY[at];
  }
  bool chromaChanged(int c, int x, int yy) const {
    const std::vector<uint8_t>& plane = c == 0 ? cb : cr;
    const std::vector<uint8_t>& saved = c == 0 ? savedCb : savedCr;
    const size_t at = ((c == 0 ? picture.cb : picture.cr) - plane.data()) + ptrdiff_t(yy) * chromaStride + x;
    return plane[at] != saved[at];
  }
  // Whether any luma sample of macroblock (column, row) changed; whether any chroma one did.
  bool mbLumaChanged(uint32_t column, uint32_t row) const {
    for (int yy = 0; yy < 16; ++yy)
      for (int x = 0; x < 16; ++x)
        if (lumaChanged(16 * int(column) + x, 16 * int(row) + yy)) return true;
    return false;
  }
  bool chromaChangedAnywhere() const { return cb != savedCb || cr != savedCr; }
  // Whether the vertical luma edge at column x was filtered in macroblock row mbRow (its p0 or
  // q0 changed), or the horizontal edge at row y in macroblock column mbColumn. Only the two
  // lines in the middle of the macroblock are looked at: a macroblock edge of the other
  // direction filtered earlier leaves the lines near it uneven, so that edges across them may
  // change samples there even in a striped picture.
  bool verticalEdgeFiltered(int x, int mbRow) const {
    for (int yy = 16 * mbRow + 7; yy <= 16 * mbRow + 8; ++yy)
      if (lumaChanged(x - 1, yy) || lumaChanged(x, yy)) return true;
    return false;
  }
  bool horizontalEdgeFiltered(int mbColumn, int yy) const {
    for (int x = 16 * mbColumn + 7; x <= 16 * mbColumn + 8; ++x)
      if (lumaChanged(x, yy - 1) || lumaChanged(x, yy)) return true;
    return false;
  }
};

bool samePlanes(const Fixture& a, const Fixture& b) { return a.y == b.y && a.cb == b.cb && a.cr == b.cr; }

TEST(EnhancementLoopFilter, ResidualBlocksCountAsCoded) {
  // Inter macroblocks with one vector into one picture and no coefficients: no edge is filtered,
  // except where a block is coded. A residual sample that is not zero must act as the cbpBits bit
  // of its block.
  struct Case {
    uint32_t address;
    int x, y;  // inside the macroblock
  };
  const Case cases[] = {{0, 0, 0}, {0, 3, 3}, {0, 4, 3}, {0, 15, 15}, {1, 0, 12}, {2, 7, 4}, {3, 12, 11}};
  for (const Case& c : cases) {
    const int block = (c.y / 4) * 4 + c.x / 4;
    Fixture byResidual(2, 2), byCbp(2, 2);
    for (Fixture* f : {&byResidual, &byCbp}) f->slice({0, 1, 2, 3});
    const int column = static_cast<int>(c.address % 2), row = static_cast<int>(c.address / 2);
    byResidual.residualLuma[size_t(16 * row + c.y) * 32 + size_t(16 * column + c.x)] = -3;
    byCbp.mb(c.address).cbpBits = 1u << block;
    ASSERT_EQ(byResidual.filterEnhancement(true, true), Ok);
    ASSERT_EQ(byCbp.filterEnhancement(true, false), Ok);
    EXPECT_NE(byCbp.y, byCbp.savedY) << "block " << block;
    EXPECT_TRUE(samePlanes(byResidual, byCbp)) << "macroblock " << c.address << " block " << block;
  }
  // An all-zero residual picture and none at all give the same result: nothing filtered.
  Fixture none(2, 2), zero(2, 2);
  for (Fixture* f : {&none, &zero}) f->slice({0, 1, 2, 3});
  ASSERT_EQ(none.filterEnhancement(true, false), Ok);
  ASSERT_EQ(zero.filterEnhancement(true, true), Ok);
  EXPECT_EQ(none.y, none.savedY);
  EXPECT_TRUE(samePlanes(none, zero));
}

TEST(EnhancementLoopFilter, ResidualOfIntraBaseMacroblocksDoesNotCount) {
  // IntraBase macroblock 0 next to inter macroblock 1: their edge is 1 where nothing is coded.
  // A residual in macroblock 0's block 3 (against macroblock 1) changes nothing; one in
  // macroblock 1's block 0 acts as its cbpBits bit.
  auto make = [](Fixture& f) {
    f.slice({0, 1});
    f.setIntra(0, IntraBase);
  };
  Fixture plain(2, 1), ownResidual(2, 1), otherResidual(2, 1), otherCbp(2, 1);
  for (Fixture* f : {&plain, &ownResidual, &otherResidual, &otherCbp}) make(*f);
  ownResidual.residualLuma[1 * 32 + 13] = 5;
  otherResidual.residualLuma[1 * 32 + 16] = 5;
  otherCbp.mb(1).cbpBits = 1u << 0;
  ASSERT_EQ(plain.filterEnhancement(true, false), Ok);
  ASSERT_EQ(ownResidual.filterEnhancement(true, true), Ok);
  ASSERT_EQ(otherResidual.filterEnhancement(true, true), Ok);
  ASSERT_EQ(otherCbp.filterEnhancement(true, false), Ok);
  EXPECT_TRUE(plain.verticalEdgeFiltered(16, 0));  // strength 1
  EXPECT_TRUE(samePlanes(plain, ownResidual));
  EXPECT_FALSE(samePlanes(plain, otherResidual));
  EXPECT_TRUE(samePlanes(otherResidual, otherCbp));
}

TEST(EnhancementLoopFilter, IntraBaseEdgesWithAndWithoutSvcRules) {
  // Two IntraBase macroblocks without coefficients: nothing at all is filtered with svcRules;
  // without, their internal edges and the shared edge are (strength 1).
  for (bool svcRules : {true, false}) {
    Fixture f(2, 1, 1, Pattern::Columns);
    f.slice({0, 1});
    f.setIntra(0, IntraBase);
    f.setIntra(1, IntraBase);
    ASSERT_EQ(f.filterEnhancement(svcRules), Ok);
    EXPECT_EQ(f.verticalEdgeFiltered(16, 0), !svcRules);
    EXPECT_EQ(f.verticalEdgeFiltered(4, 0), !svcRules);
    EXPECT_EQ(f.verticalEdgeFiltered(24, 0), !svcRules);
    EXPECT_EQ(f.y != f.savedY, !svcRules);
  }
}

TEST(EnhancementLoopFilter, ChromaRuleOfIdcThreeAndFour) {
  // Two intra slices of one macroblock each. Luma is always filtered; chroma only in the base
  // layer (dependency_id 0). With idc 4 the edge between the slices stays as it is.
  for (uint32_t idc : {3u, 4u}) {
    for (uint32_t dependencyId : {0u, 1u}) {
      Fixture f(2, 1, 1, Pattern::Columns);
      Fixture::SliceSettings settings;
      settings.idc = idc;
      settings.dependencyId = dependencyId;
      f.slice({0}, settings);
      f.slice({1}, settings);
      f.setIntra(0);
      f.setIntra(1);
      ASSERT_EQ(f.filterEnhancement(true), Ok);
      const std::string what = "idc " + std::to_string(idc) + " dependency_id " + std::to_string(dependencyId);
      EXPECT_TRUE(f.verticalEdgeFiltered(4, 0)) << what;
      EXPECT_TRUE(f.verticalEdgeFiltered(20, 0)) << what;
      EXPECT_EQ(f.verticalEdgeFiltered(16, 0), idc == 3) << what;
      EXPECT_EQ(f.chromaChangedAnywhere(), dependencyId == 0) << what;
      if (dependencyId == 0) {
        EXPECT_TRUE(f.chromaChanged(0, 4, 3) || f.chromaChanged(0, 3, 3)) << what;
        EXPECT_EQ(f.chromaChanged(1, 8, 3) || f.chromaChanged(1, 7, 3), idc == 3) << what;
      }
    }
  }
}

// Modes of a 3x2 picture for the inter-layer pass: intra, inter and IntraBase macroblocks.
//   0 intra   1 inter   2 IntraBase
//   3 intra   4 intra   5 inter
void interLayerModes(Fixture& f, bool withIntraBase) {
  f.setIntra(0);
  f.setIntra(2, withIntraBase ? IntraBase : IntraNxN);
  f.setIntra(3);
  f.setIntra(4, Intra16x16);
  if (withIntraBase) f.mb(2).cbpBits = 0xFFFF;  // its internal edges filtered under svcRules too
}

TEST(EnhancementLoopFilter, InterLayerPassFiltersIntraMacroblocksOnly) {
  // The first triple filters nothing (idc 1); the pass takes the inter-layer triple (idc 0).
  for (int walk = 0; walk < 2; ++walk) {
    for (Pattern pattern : {Pattern::Columns, Pattern::Rows}) {
      const bool enhancement = walk == 1;
      Fixture f(3, 2, 1, pattern);
      f.slice({0, 1, 2, 3, 4, 5}, {1, 0, 0, 1, 0});
      interLayerModes(f, enhancement);
      f.filter.setInterLayerPass(true);
      ASSERT_EQ(enhancement ? f.filterEnhancement(true) : f.filterAvc(), Ok);
      const char* name = enhancement ? "enhancement" : "AVC";
      // Inter macroblocks keep every sample, and so do the intra sides of intra/inter edges.
      EXPECT_FALSE(f.mbLumaChanged(1, 0)) << name;
      EXPECT_FALSE(f.mbLumaChanged(2, 1)) << name;
      EXPECT_TRUE(f.chromaChangedAnywhere()) << name;  // dependency_id 1, but idc 0
      if (pattern == Pattern::Columns) {
        EXPECT_FALSE(f.verticalEdgeFiltered(16, 0)) << name;  // 0 | 1
        EXPECT_FALSE(f.verticalEdgeFiltered(32, 0)) << name;  // 1 | 2
        EXPECT_FALSE(f.verticalEdgeFiltered(32, 1)) << name;  // 4 | 5
        // Intra macroblocks, IntraBase among them, filter their edges and those between them.
        EXPECT_TRUE(f.verticalEdgeFiltered(4, 0)) << name;
        EXPECT_TRUE(f.verticalEdgeFiltered(40, 0)) << name;  // inside macroblock 2
        EXPECT_TRUE(f.verticalEdgeFiltered(16, 1)) << name;  // 3 | 4
      } else {
        EXPECT_FALSE(f.horizontalEdgeFiltered(1, 16)) << name;  // 1 / 4
        EXPECT_FALSE(f.horizontalEdgeFiltered(2, 16)) << name;  // 2 / 5
        EXPECT_TRUE(f.horizontalEdgeFiltered(0, 16)) << name;   // 0 / 3
        EXPECT_TRUE(f.horizontalEdgeFiltered(2, 8)) << name;    // inside macroblock 2
      }
    }
  }
}

TEST(EnhancementLoopFilter, InterLayerPassTakesTheInterLayerTriple) {
  // qp 16 with a step: filtered only with FilterOffsetA 12, and only the offset of the pass
  // counts; idc 1 of the pass's own triple filters nothing.
  struct Case {
    Fixture::SliceSettings settings;
    bool pass;
    bool filtered;
  };
  const Case cases[] = {
      {{0, 0, 12, 1, 0}, true, true},   {{0, 0, 0, 1, 12}, true, false}, {{0, 0, 0, 1, 12}, false, true},
      {{0, 0, 12, 1, 0}, false, false}, {{0, 1, 12, 1, 12}, true, false},
  };
  for (int walk = 0; walk < 2; ++walk) {
    for (const Case& c : cases) {
      Fixture f(1, 1);
      f.slice({0}, c.settings);
      f.setIntra(0);
      f.mb(0).qp = 16;
      for (int yy = 0; yy < 16; ++yy)
        for (int x = 0; x < 16; ++x) f.luma(x, yy) = static_cast<uint8_t>(x < 8 ? 100 : 106);
      f.filter.setInterLayerPass(c.pass);
      ASSERT_EQ(walk == 1 ? f.filterEnhancement(true) : f.filterAvc(), Ok);
      EXPECT_EQ(f.verticalEdgeFiltered(8, 0), c.filtered)
          << (walk == 1 ? "enhancement" : "AVC") << " pass " << c.pass << " offsets " << c.settings.offsetA << "/"
          << c.settings.interLayerOffsetA << " inter-layer idc " << c.settings.interLayerIdc;
    }
  }
}

TEST(EnhancementLoopFilter, InterLayerPassOffLeavesThePictureFilterAsItWas) {
  // After the pass is switched off again the picture filter is the plain one.
  Fixture once(3, 2, 1, Pattern::Columns), twice(3, 2, 1, Pattern::Columns);
  for (Fixture* f : {&once, &twice}) {
    f->slice({0, 1, 2, 3, 4, 5});
    interLayerModes(*f, false);
  }
  twice.filter.setInterLayerPass(true);
  twice.filter.setInterLayerPass(false);
  ASSERT_EQ(once.filterAvc(), Ok);
  ASSERT_EQ(twice.filterAvc(), Ok);
  EXPECT_TRUE(samePlanes(once, twice));
  EXPECT_TRUE(once.verticalEdgeFiltered(16, 0));  // intra | inter: 4
}

// Random macroblocks of the kinds an AVC picture has: intra (4x4, 8x8, 16x16, PCM), and inter of
// every partition shape with vectors into two pictures from both lists, coefficients, qp, and
// slices with their own idc and offsets.
void randomAvcPicture(Fixture& f, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t count = f.widthMbs * f.heightMbs;
  uint32_t address = 0;
  while (address < count) {
    const uint32_t length = 1 + rng() % 5;
    Fixture::SliceSettings settings;
    settings.idc = std::array<uint32_t, 6>{0, 0, 1, 2, 3, 4}[rng() % 6];
    settings.offsetA = static_cast<int32_t>(rng() % 5) * 2 - 4;
    settings.dependencyId = rng() % 2;
    std::vector<uint32_t> addresses;
    for (uint32_t i = 0; i < length && address < count; ++i) addresses.push_back(address++);
    auto header = std::make_unique<SliceHeader>(f.sps, f.pps);
    header->slice_type = SliceType::B;
    header->dependency_id = settings.dependencyId;
    header->deblocking.disable_deblocking_filter_idc = settings.idc;
    header->deblocking.alphaOffset = settings.offsetA;
    header->deblocking.betaOffset = -settings.offsetA;
    ASSERT_EQ(f.control.initSlice(*header, MbPass::Parse), Ok);
    for (uint32_t a : addresses) {
      MbAccess* access = nullptr;
      ASSERT_EQ(f.control.initMbAddress(a, access), Ok);
      MacroblockData& mb = *access->current;
      mb.qp = static_cast<uint8_t>(24 + rng() % 28);
      const int kind = static_cast<int>(rng() % 10);
      mb.transformSize8x8Flag = rng() % 3 == 0;
      mb.cbpBits = randomCbp(rng, mb.transformSize8x8Flag);
      for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
      if (kind < 3) {
        mb.mbMode = std::array<int32_t, 3>{IntraNxN, Intra16x16 + 5, IntraPcm}[kind];
        if (mb.mbMode != IntraNxN) mb.transformSize8x8Flag = false;
        continue;
      }
      mb.mbMode = std::array<int32_t, 7>{Skip, Inter16x16, Inter16x8, Inter8x16, Inter8x8, Inter8x8, Skip}[kind - 3];
      for (int k = 0; k < 4; ++k) {
        const uint32_t lists = 1 + rng() % 3;
        for (int list = 0; list < 2; ++list) {
          if (((lists >> list) & 1) == 0) continue;
          MotionData& m = *mb.motion[list];
          m.refIdx[k] = static_cast<int8_t>(1 + rng() % 2);
          m.refPic[k] = rng() % 2 ? &refA : &refB;
          const Mv mv{static_cast<int16_t>(rng() % 9 - 4), static_cast<int16_t>(rng() % 9 - 4)};
          for (int b = 0; b < 16; ++b)
            if (((b >> 3) << 1 | ((b >> 1) & 1)) == k) m.mv[b] = rng() % 4 == 0 ? Mv{0, 0} : mv;
        }
      }
    }
    f.headers.push_back(std::move(header));
  }
}

TEST(EnhancementLoopFilter, AgreesWithThePictureFilterWithoutIntraBase) {
  // Without IntraBase macroblocks and without a residual picture the enhancement rules are the
  // standard ones, whatever svcRules says and whether the picture's own control is passed as
  // base control.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Fixture avc(5, 4, seed);
    randomAvcPicture(avc, seed);
    ASSERT_EQ(avc.filterAvc(), Ok);
    ASSERT_NE(avc.y, avc.savedY);
    for (int variant = 0; variant < 3; ++variant) {
      Fixture enhancement(5, 4, seed);
      randomAvcPicture(enhancement, seed);
      EnhancementFilterInputs inputs;
      inputs.svcRules = variant != 1;
      if (variant == 2) inputs.baseControl = &enhancement.control;
      ASSERT_EQ(enhancement.filterEnhancement(inputs), Ok);
      EXPECT_TRUE(samePlanes(avc, enhancement)) << "seed " << seed << " variant " << variant;
    }
  }
}

TEST(EnhancementLoopFilter, BaseControlDecidesModesAndMotion) {
  // The picture's own records are inter macroblocks with one vector into refA; the base control
  // makes some of them intra and points others into refB. The result is that of the picture
  // filter over records with the base control's modes and motion and the own coefficients, in
  // the inter-layer pass too (whose idc of the inter-layer triple is 0 here).
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t count = 4 * 3;
    const bool pass = seed % 2 == 0;
    Fixture own(4, 3, seed), expected(4, 3, seed);
    const Fixture::SliceSettings settings{0, 0, 0, 1, 0};
    own.slice({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, settings);
    expected.slice({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, settings);
    own.filter.setInterLayerPass(pass);
    expected.filter.setInterLayerPass(pass);
    MbDataControl base;
    ASSERT_EQ(base.initPicture(4, 3, false), Ok);
    for (uint32_t a = 0; a < count; ++a) {
      const uint32_t cbp = rng() % 2 ? rng() & rng() & 0xFFFF : 0;
      own.mb(a).cbpBits = expected.mb(a).cbpBits = cbp;
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0) {
        base.mb(a).mbMode = IntraNxN;
        for (int list = 0; list < 2; ++list) base.mb(a).motion[list]->clear(-1);
        expected.setIntra(a);
      } else {
        Fixture::setInter(base.mb(a), kind == 1 ? &refA : &refB);
        Fixture::setInter(expected.mb(a), kind == 1 ? &refA : &refB);
      }
    }
    EnhancementFilterInputs inputs;
    inputs.baseControl = &base;
    inputs.svcRules = true;
    ASSERT_EQ(own.filterEnhancement(inputs), Ok);
    ASSERT_EQ(expected.filterAvc(), Ok);
    EXPECT_TRUE(samePlanes(own, expected)) << "seed " << seed;
    // Without the base control the picture's own records decide, and the result differs.
    Fixture alone(4, 3, seed);
    alone.slice({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, settings);
    alone.filter.setInterLayerPass(pass);
    ASSERT_EQ(alone.filterEnhancement(true), Ok);
    EXPECT_FALSE(samePlanes(alone, expected)) << "seed " << seed;
  }
}

TEST(EnhancementLoopFilter, RefusesWhatItCannotFilter) {
  Fixture f(2, 2);
  f.slice({0, 1, 2, 3});
  f.save();
  auto run = [&](const EnhancementFilterInputs& inputs) {
    return f.filter.filterEnhancementPicture(f.control, f.picture.planes(), nullptr, nullptr, inputs);
  };
  // A base control of another size, a residual picture smaller than the picture.
  MbDataControl other;
  ASSERT_EQ(other.initPicture(2, 1, false), Ok);
  EnhancementFilterInputs inputs;
  inputs.baseControl = &other;
  EXPECT_EQ(run(inputs), Failed);
  inputs = {};
  inputs.residual = f.residual;
  inputs.residual.height = 16;
  EXPECT_EQ(run(inputs), Failed);
  MbDataControl empty;
  EXPECT_EQ(f.filter.filterEnhancementPicture(empty, f.picture.planes(), nullptr, nullptr, {}), Failed);
  EXPECT_EQ(f.y, f.savedY);
  EXPECT_EQ(run({}), Ok);
  EXPECT_EQ(f.filter.failureCause(), nullptr);
}

// The reduced-complexity filter (rdco_deblocking) is the standard filter on the 8x8 grid: a
// picture of 4x4-transform macroblocks filters as the same picture whose macroblocks all use the
// 8x8 transform filters without it, in both walks; and it differs from the full filter.
TEST(EnhancementLoopFilter, ReducedComplexityFiltersTheEightByEightGrid) {
  for (const bool enhancement : {false, true}) {
    SCOPED_TRACE(enhancement ? "enhancement walk" : "picture walk");
    auto build = [](Fixture& f) {
      f.slice({0, 1, 2, 3, 4, 5, 6, 7, 8});
      f.setIntra(1);
      f.setIntra(4, Intra16x16);
      f.setIntra(6, IntraBase);
      std::mt19937 rng(7);
      for (uint32_t a = 0; a < 9; ++a) f.mb(a).cbpBits = rng() & CbpBits::LumaBlocksMask;
    };
    Fixture reduced(3, 3, 5), grid(3, 3, 5), full(3, 3, 5);
    for (Fixture* f : {&reduced, &grid, &full}) build(*f);
    reduced.sps->rdco_deblocking = true;
    for (uint32_t a = 0; a < 9; ++a) grid.mb(a).transformSize8x8Flag = true;
    for (Fixture* f : {&reduced, &grid, &full}) {
      ASSERT_EQ(enhancement ? f->filterEnhancement(true) : f->filterAvc(), Ok);
    }
    EXPECT_TRUE(reduced.filter.reducedComplexity());
    EXPECT_FALSE(full.filter.reducedComplexity());
    EXPECT_TRUE(samePlanes(reduced, grid));
    EXPECT_FALSE(samePlanes(reduced, full));
  }
}

// A field picture of an enhancement layer: without IntraBase and without a residual the
// standard rules of field pictures, as the picture filter applies them to the field's rows; a
// residual sample of a field macroblock counts as a coded block of that macroblock.
TEST(EnhancementLoopFilter, FieldPicturesAgreeWithThePictureFilter) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (int parity = 0; parity < 2; ++parity) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " parity " + std::to_string(parity));
      Fixture avc(5, 4, seed), enhancement(5, 4, seed);
      for (Fixture* f : {&avc, &enhancement}) {
        randomAvcPicture(*f, seed);
        for (auto& header : f->headers) {
          header->field_pic_flag = true;
          header->bottom_field_flag = parity == 1;
        }
        f->sps->frame_mbs_only_flag = false;
        f->save();
      }
      const TexturePlanes avcField = avc.picture.planes().field(parity);
      ASSERT_EQ(avc.control.initSlice(*avc.headers.back(), MbPass::WholePicture), Ok);
      ASSERT_EQ(avc.filter.filterPicture(avc.control, avcField, nullptr, nullptr), Ok);
      ASSERT_NE(avc.y, avc.savedY);
      ASSERT_EQ(enhancement.control.initSlice(*enhancement.headers.back(), MbPass::WholePicture), Ok);
      ASSERT_EQ(enhancement.filter.filterEnhancementPicture(enhancement.control, enhancement.picture.planes().field(parity),
                                                            nullptr, nullptr, EnhancementFilterInputs{}),
                Ok);
      EXPECT_TRUE(samePlanes(avc, enhancement));
    }
  }
  // Field rows: the residual sample at frame row 2 * 5 + parity, column 20 lies in field
  // macroblock (1, 0) of that parity, block 5 (field row 5, column 4).
  for (int parity = 0; parity < 2; ++parity) {
    Fixture byResidual(2, 2), byCbp(2, 2);
    for (Fixture* f : {&byResidual, &byCbp}) {
      f->slice({0, 1, 2, 3});
      f->headers.back()->field_pic_flag = true;
      f->headers.back()->bottom_field_flag = parity == 1;
      f->sps->frame_mbs_only_flag = false;
      f->save();
    }
    byResidual.residualLuma[size_t(2 * 5 + parity) * 32 + 20] = 7;
    byCbp.control.mb(uint32_t(parity) * 2 + 1).cbpBits = 1u << 5;  // field row 0 is record row `parity`
    for (Fixture* f : {&byResidual, &byCbp}) {
      ASSERT_EQ(f->control.initSlice(*f->headers.back(), MbPass::WholePicture), Ok);
      EnhancementFilterInputs inputs;
      inputs.svcRules = true;
      if (f == &byResidual) inputs.residual = f->residual;
      ASSERT_EQ(f->filter.filterEnhancementPicture(f->control, f->picture.planes().field(parity), nullptr, nullptr,
                                                   inputs),
                Ok);
    }
    EXPECT_NE(byCbp.y, byCbp.savedY) << parity;
    EXPECT_TRUE(samePlanes(byResidual, byCbp)) << parity;
  }
}

}  // namespace
}  // namespace h264
