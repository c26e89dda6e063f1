#include "reconstruction/loop_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "macroblock/picture.h"
#include "syntax/slice_group_map.h"
#include "macroblock/mb_data_control.h"
#include "padded_picture.h"
#include "reconstruction/deblocking_tables.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {
namespace {

// ---------------------------------------------------------------------------------------------
// The sample filters against a plain transcription of the standard's equations.

int clip3(int low, int high, int v) { return v < low ? low : v > high ? high : v; }

// One sample line across an edge: p[0..3] from the edge outwards, q[0..3] likewise.
struct Line {
  int p[4];
  int q[4];
  bool operator==(const Line&) const = default;
};

Line referenceFilter(Line in, int bS, bool chroma, int indexA, int indexB) {
  const int alpha = kDeblockAlpha[indexA];
  const int beta = kDeblockBeta[indexB];
  const int* p = in.p;
  const int* q = in.q;
  Line out = in;
  const bool filterSamples =
      bS != 0 && std::abs(p[0] - q[0]) < alpha && std::abs(p[1] - p[0]) < beta && std::abs(q[1] - q[0]) < beta;
  if (!filterSamples) return out;
  const int ap = std::abs(p[2] - p[0]);
  const int aq = std::abs(q[2] - q[0]);
  if (bS < 4) {
    const int tc0 = kDeblockTc0[indexA][bS - 1];
    const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
    const int delta = clip3(-tc, tc, (((q[0] - p[0]) << 2) + (p[1] - q[1]) + 4) >> 3);
    out.p[0] = clip3(0, 255, p[0] + delta);
    out.q[0] = clip3(0, 255, q[0] - delta);
    if (!chroma && ap < beta) out.p[1] = p[1] + clip3(-tc0, tc0, (p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] << 1)) >> 1);
    if (!chroma && aq < beta) out.q[1] = q[1] + clip3(-tc0, tc0, (q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] << 1)) >> 1);
    return out;
  }
  if (!chroma && ap < beta && std::abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
    out.p[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3;
    out.p[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2;
    out.p[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3;
  } else {
    out.p[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2;
  }
  if (!chroma && aq < beta && std::abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
    out.q[0] = (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3;
    out.q[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2;
    out.q[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3;
  } else {
    out.q[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2;
  }
  return out;
}

// A sample line with a step at the edge and small ripples, so that most random lines pass the
// thresholds; sometimes wild values, and values near 0 and 255 for the clipping.
Line randomLine(std::mt19937& rng) {
  Line line;
  const int kind = static_cast<int>(rng() % 8);
  const int base = kind == 0 ? 3 : kind == 1 ? 252 : static_cast<int>(rng() % 256);
  const int step = static_cast<int>(rng() % 41) - 20;
  const int ripple = kind == 7 ? 256 : 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < 4; ++i) {
    line.p[i] = clip3(0, 255, base + static_cast<int>(rng() % ripple) - ripple / 2);
    line.q[i] = clip3(0, 255, base + step + static_cast<int>(rng() % ripple) - ripple / 2);
  }
  return line;
}

// Both edge directions over a plane with a guard band: the block of lines across the edge is
// filtered in place and every sample outside the p3..q3 span must stay as it was.
void checkEdges(bool chroma) {
  std::mt19937 rng(chroma ? 7 : 3);
  const int lines = chroma ? 8 : 16;
  constexpr int Size = 32, Edge = 12;
  for (int trial = 0; trial < 3000; ++trial) {
    const bool vertical = trial & 1;
    uint8_t bs[4];
    const bool strong = trial % 5 == 0;
    for (uint8_t& b : bs) b = strong ? 4 : static_cast<uint8_t>(rng() % 4);
    const int indexA = static_cast<int>(rng() % 52);
    const int indexB = static_cast<int>(rng() % 52);
    std::vector<uint8_t> plane(Size * Size);
    for (uint8_t& v : plane) v = static_cast<uint8_t>(rng());
    std::vector<Line> in(lines);
    const ptrdiff_t across = vertical ? 1 : Size;
    const ptrdiff_t along = vertical ? Size : 1;
    uint8_t* q0 = plane.data() + Edge * Size + Edge;
    for (int k = 0; k < lines; ++k) {
      in[k] = randomLine(rng);
      for (int i = 0; i < 4; ++i) {
        q0[k * along - (i + 1) * across] = static_cast<uint8_t>(in[k].p[i]);
        q0[k * along + i * across] = static_cast<uint8_t>(in[k].q[i]);
      }
    }
    std::vector<uint8_t> expected = plane;
    uint8_t* e0 = expected.data() + Edge * Size + Edge;
    for (int k = 0; k < lines; ++k) {
      Line out = referenceFilter(in[k], bs[k / (chroma ? 2 : 4)], chroma, indexA, indexB);
      for (int i = 0; i < 4; ++i) {
        e0[k * along - (i + 1) * across] = static_cast<uint8_t>(out.p[i]);
        e0[k * along + i * across] = static_cast<uint8_t>(out.q[i]);
      }
    }
    if (chroma)
      filterChromaEdge(q0, across, along, bs, indexA, indexB);
    else
      filterLumaEdge(q0, across, along, bs, indexA, indexB);
    ASSERT_EQ(plane, expected) << "trial " << trial << (vertical ? " vertical" : " horizontal") << " indexA "
                               << indexA << " indexB " << indexB << " bS " << int(bs[0]) << int(bs[1]) << int(bs[2])
                               << int(bs[3]);
  }
}

TEST(LoopFilterKernels, LumaEdgesMatchThePlainEquations) { checkEdges(false); }
TEST(LoopFilterKernels, ChromaEdgesMatchThePlainEquations) { checkEdges(true); }

// ---------------------------------------------------------------------------------------------
// Boundary strengths on constructed macroblock records.

struct Mb {
  MacroblockData data;
  MotionData motion[2];
  Mb(int32_t mode = Inter16x16) {
    data.mbMode = mode;
    data.sliceId = 0;
    data.motion[0] = &motion[0];
    data.motion[1] = &motion[1];
    motion[0].clear(-1);
    motion[1].clear(-1);
  }
  // Copies keep their motion records to themselves.
  Mb(const Mb& other) : data(other.data), motion{other.motion[0], other.motion[1]} { bind(); }
  Mb& operator=(const Mb& other) {
    data = other.data;
    motion[0] = other.motion[0];
    motion[1] = other.motion[1];
    bind();
    return *this;
  }
  void bind() {
    data.motion[0] = &motion[0];
    data.motion[1] = &motion[1];
  }
  // One list of one 8x8 block: the picture and the vector of its four 4x4 blocks.
  Mb& use(int list, int block8x8, const Picture* picture, Mv mv, int8_t refIdx = 1) {
    MotionData& m = motion[list];
    m.refIdx[block8x8] = refIdx;
    m.refPic[block8x8] = picture;
    const int x = (block8x8 & 1) * 2, y = (block8x8 >> 1) * 2;
    for (int r = y; r < y + 2; ++r)
      for (int c = x; c < x + 2; ++c) m.mv[4 * r + c] = mv;
    return *this;
  }
  Mb& useAll(int list, const Picture* picture, Mv mv, int8_t refIdx = 1) {
    for (int k = 0; k < 4; ++k) use(list, k, picture, mv, refIdx);
    return *this;
  }
};

using Edge = std::array<uint8_t, 4>;
Edge edgeOf(const EdgeStrengths& s, int direction, int edge) {
  return {s.bs[direction][edge][0], s.bs[direction][edge][1], s.bs[direction][edge][2], s.bs[direction][edge][3]};
}
constexpr int V = EdgeStrengths::Vertical;
constexpr int H = EdgeStrengths::Horizontal;

Picture refA, refB, refC;

TEST(LoopFilterStrengths, IntraMacroblocks) {
  Mb intra(IntraNxN), inter(Inter16x16);
  inter.useAll(0, &refA, {0, 0});
  EdgeStrengths s;
  StrengthRules frame;
  deriveEdgeStrengths(intra.data, &inter.data, &inter.data, frame, s);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(edgeOf(s, d, 0), (Edge{4, 4, 4, 4}));
    for (int e = 1; e < 4; ++e) EXPECT_EQ(edgeOf(s, d, e), (Edge{3, 3, 3, 3}));
  }
  // An inter macroblock next to an intra one; its own edges are motion and coefficient edges.
  deriveEdgeStrengths(inter.data, &intra.data, &intra.data, frame, s);
  EXPECT_EQ(edgeOf(s, V, 0), (Edge{4, 4, 4, 4}));
  EXPECT_EQ(edgeOf(s, H, 0), (Edge{4, 4, 4, 4}));
  EXPECT_EQ(edgeOf(s, V, 1), (Edge{0, 0, 0, 0}));
  // Field pictures: horizontal macroblock edges take 3.
  StrengthRules field;
  field.fieldPicture = true;
  deriveEdgeStrengths(intra.data, &inter.data, &inter.data, field, s);
  EXPECT_EQ(edgeOf(s, V, 0), (Edge{4, 4, 4, 4}));
  EXPECT_EQ(edgeOf(s, H, 0), (Edge{3, 3, 3, 3}));
  // The 8x8 transform has only the middle internal edges; missing neighbours give no edge.
  Mb intra8(IntraNxN);
  intra8.data.transformSize8x8Flag = true;
  deriveEdgeStrengths(intra8.data, nullptr, nullptr, frame, s);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(edgeOf(s, d, 0), (Edge{0, 0, 0, 0}));
    EXPECT_EQ(edgeOf(s, d, 1), (Edge{0, 0, 0, 0}));
    EXPECT_EQ(edgeOf(s, d, 2), (Edge{3, 3, 3, 3}));
    EXPECT_EQ(edgeOf(s, d, 3), (Edge{0, 0, 0, 0}));
  }
  Mb pcm(IntraPcm);
  deriveEdgeStrengths(inter.data, &pcm.data, nullptr, frame, s);
  EXPECT_EQ(edgeOf(s, V, 0), (Edge{4, 4, 4, 4}));
}

TEST(LoopFilterStrengths, CoefficientsGiveTwo) {
  Mb left, current;
  left.useAll(0, &refA, {0, 0});
  current.useAll(0, &refA, {0, 0});
  left.data.cbpBits = 1u << 7;     // block at row 1, column 3: next to current block 4
  current.data.cbpBits = 1u << 5;  // row 1, column 1
  EdgeStrengths s;
  deriveEdgeStrengths(current.data, &left.data, &left.data, StrengthRules{}, s);
  EXPECT_EQ(edgeOf(s, V, 0), (Edge{0, 2, 0, 0}));
  EXPECT_EQ(edgeOf(s, V, 1), (Edge{0, 2, 0, 0}));  // blocks 4 | 5
  EXPECT_EQ(edgeOf(s, V, 2), (Edge{0, 2, 0, 0}));  // blocks 5 | 6
  EXPECT_EQ(edgeOf(s, V, 3), (Edge{0, 0, 0, 0}));
  EXPECT_EQ(edgeOf(s, H, 1), (Edge{0, 2, 0, 0}));  // blocks 1 / 5
  EXPECT_EQ(edgeOf(s, H, 2), (Edge{0, 2, 0, 0}));  // blocks 5 / 9
  EXPECT_EQ(edgeOf(s, H, 0), (Edge{0, 0, 0, 0}));  // above block 13 of the neighbour: none
  // An 8x8-transform macroblock whose top-left 8x8 block has coefficients (all four bits set,
  // whatever a 4x4 count said): edges on the 8x8 grid only.
  Mb t8;
  t8.useAll(0, &refA, {0, 0});
  t8.data.transformSize8x8Flag = true;
  t8.data.cbpBits = CbpBits::blocksOf8x8[0];
  deriveEdgeStrengths(t8.data, &left.data, nullptr, StrengthRules{}, s);
  EXPECT_EQ(edgeOf(s, V, 0), (Edge{2, 2, 0, 0}));
  EXPECT_EQ(edgeOf(s, V, 1), (Edge{0, 0, 0, 0}));
  EXPECT_EQ(edgeOf(s, V, 2), (Edge{2, 2, 0, 0}));
  EXPECT_EQ(edgeOf(s, H, 2), (Edge{2, 2, 0, 0}));
  EXPECT_EQ(edgeOf(s, H, 3), (Edge{0, 0, 0, 0}));
}

struct MotionCase {
  const char* name;
  Mb p, q;
  int expected;       // frame picture
  int expectedField;  // field picture
};

Mb single(const Picture* ref, Mv mv, int list = 0, int8_t refIdx = 1) {
  Mb m;
  m.useAll(list, ref, mv, refIdx);
  return m;
}
Mb pair(const Picture* ref0, Mv mv0, const Picture* ref1, Mv mv1) {
  Mb m;
  m.useAll(0, ref0, mv0).useAll(1, ref1, mv1);
  return m;
}

TEST(LoopFilterStrengths, MotionOnMacroblockEdges) {
  const Mv z{0, 0};
  std::vector<MotionCase> cases = {
      {"same picture and vector", single(&refA, {5, 5}), single(&refA, {5, 5}), 0, 0},
      {"horizontal difference 3", single(&refA, {0, 0}), single(&refA, {3, 0}), 0, 0},
      {"horizontal difference 4", single(&refA, {0, 0}), single(&refA, {-4, 0}), 1, 1},
      {"vertical difference 3", single(&refA, {0, 0}), single(&refA, {0, 3}), 0, 1},
      {"vertical difference 2", single(&refA, {0, 0}), single(&refA, {0, 2}), 0, 1},
      {"vertical difference 1", single(&refA, {0, 0}), single(&refA, {0, 1}), 0, 0},
      {"different pictures", single(&refA, z), single(&refB, z), 1, 1},
      {"same picture by another index", single(&refA, z, 0, 1), single(&refA, z, 0, 3), 0, 0},
      {"same picture from the other list", single(&refA, z, 0), single(&refA, z, 1), 0, 0},
      {"one vector against two", single(&refA, z), pair(&refA, z, &refB, z), 1, 1},
      {"two pictures in crossed lists", pair(&refA, {8, 0}, &refB, {0, 8}), pair(&refB, {0, 8}, &refA, {8, 0}), 0, 0},
      {"two pictures, crossed vector far", pair(&refA, {8, 0}, &refB, {0, 8}), pair(&refB, {0, 8}, &refA, {4, 0}), 1,
       1},
      {"two pictures, not the same pair", pair(&refA, z, &refB, z), pair(&refA, z, &refC, z), 1, 1},
      {"one picture twice, pairing crossed", pair(&refA, {8, 0}, &refA, {0, 8}), pair(&refA, {0, 8}, &refA, {8, 0}),
       0, 0},
      {"one picture twice, pairing straight", pair(&refA, {8, 0}, &refA, {0, 8}), pair(&refA, {8, 0}, &refA, {0, 8}),
       0, 0},
      {"one picture twice, both pairings far", pair(&refA, {8, 0}, &refA, {0, 8}),
       pair(&refA, {8, 0}, &refA, {4, 8}), 1, 1},
  };
  for (MotionCase& c : cases) {
    c.p.data.mbMode = Inter16x16;
    c.q.data.mbMode = Inter16x16;
    for (int fieldPicture = 0; fieldPicture < 2; ++fieldPicture) {
      StrengthRules rules;
      rules.fieldPicture = fieldPicture;
      EdgeStrengths s;
      deriveEdgeStrengths(c.q.data, &c.p.data, &c.p.data, rules, s);
      const uint8_t want = static_cast<uint8_t>(fieldPicture ? c.expectedField : c.expected);
      EXPECT_EQ(edgeOf(s, V, 0), (Edge{want, want, want, want})) << c.name;
      EXPECT_EQ(edgeOf(s, H, 0), (Edge{want, want, want, want})) << c.name;
      for (int e = 1; e < 4; ++e) EXPECT_EQ(edgeOf(s, V, e), (Edge{0, 0, 0, 0})) << c.name;
    }
  }
}

TEST(LoopFilterStrengths, MotionOnInternalEdges) {
  EdgeStrengths s;
  // 16x8: the two partitions meet at horizontal edge 2 only.
  Mb m(Inter16x8);
  m.use(0, 0, &refA, {0, 0}).use(0, 1, &refA, {0, 0}).use(0, 2, &refB, {0, 0}).use(0, 3, &refB, {0, 0});
  deriveEdgeStrengths(m.data, nullptr, nullptr, StrengthRules{}, s);
  EXPECT_EQ(edgeOf(s, H, 2), (Edge{1, 1, 1, 1}));
  EXPECT_EQ(edgeOf(s, H, 1), (Edge{0, 0, 0, 0}));
  EXPECT_EQ(edgeOf(s, V, 2), (Edge{0, 0, 0, 0}));
  // 8x8 with 4x4 sub-blocks: one 4x4 vector differs inside block 0.
  Mb sub(Inter8x8);
  sub.useAll(0, &refA, {0, 0});
  sub.motion[0].mv[5] = {0, 4};
  deriveEdgeStrengths(sub.data, nullptr, nullptr, StrengthRules{}, s);
  EXPECT_EQ(edgeOf(s, V, 1), (Edge{0, 1, 0, 0}));  // blocks 4 | 5
  EXPECT_EQ(edgeOf(s, V, 2), (Edge{0, 1, 0, 0}));  // blocks 5 | 6
  EXPECT_EQ(edgeOf(s, H, 1), (Edge{0, 1, 0, 0}));  // blocks 1 / 5
  EXPECT_EQ(edgeOf(s, H, 2), (Edge{0, 1, 0, 0}));  // blocks 5 / 9
  EXPECT_EQ(edgeOf(s, V, 3), (Edge{0, 0, 0, 0}));
  // Skipped macroblocks of B slices (direct) compare every edge as well.
  Mb direct(Skip);
  direct.useAll(0, &refA, {0, 0}).useAll(1, &refB, {0, 0});
  direct.use(1, 3, nullptr, {0, 0}, -1);  // block 3 predicted from list 0 alone
  deriveEdgeStrengths(direct.data, nullptr, nullptr, StrengthRules{}, s);
  EXPECT_EQ(edgeOf(s, V, 2), (Edge{0, 0, 1, 1}));
  EXPECT_EQ(edgeOf(s, H, 2), (Edge{0, 0, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Whole pictures through MbDataControl.

// Test pictures vary along one direction only (stripes of 4 samples with a small step), so that
// only the edges across the stripes can change samples: a line along the stripes stays flat
// under every filter.
enum class Stripes { Columns, Rows };

// A picture of w x h macroblocks with the decoder's margins, and its macroblock records.
struct PictureFixture : h264test::PaddedPicture {
  uint32_t widthMbs, heightMbs;
  std::vector<uint8_t> savedY, savedCb, savedCr;
  std::shared_ptr<SequenceParameterSet> sps = std::make_shared<SequenceParameterSet>();
  std::shared_ptr<PictureParameterSet> pps = std::make_shared<PictureParameterSet>();
  std::vector<std::unique_ptr<SliceHeader>> headers;
  MbDataControl control;

  PictureFixture(uint32_t w, uint32_t h, Stripes stripes = Stripes::Columns, int step = 6)
      : PaddedPicture(w, h), widthMbs(w), heightMbs(h) {
    auto value = [&](int x, int yy) {
      return static_cast<uint8_t>(100 + step * (((stripes == Stripes::Columns ? x : yy) >> 2) & 1));
    };
    for (int yy = 0; yy < picture.height; ++yy)
      for (int x = 0; x < picture.width; ++x) luma(x, yy) = value(x, yy);
    for (int c = 0; c < 2; ++c)
      for (int yy = 0; yy < picture.height / 2; ++yy)
        for (int x = 0; x < picture.width / 2; ++x) chroma(c, x, yy) = value(x, yy);
    sps->frameWidthInMbs = w;
    sps->frameHeightInMbs = h;
    pps->picInitQp = 40;
    EXPECT_EQ(control.initPicture(w, h, false), Ok);
  }

  // A slice of macroblocks of one mode at the given addresses; their qp is the slice QP (40).
  void slice(std::initializer_list<uint32_t> addresses, uint32_t idc, int32_t mode = IntraNxN,
             uint32_t dependencyId = 0, int32_t offsetA = 0) {
    auto header = std::make_unique<SliceHeader>(sps, pps);
    header->slice_type = SliceType::I;
    header->deblocking.disable_deblocking_filter_idc = idc;
    header->deblocking.alphaOffset = offsetA;
    header->dependency_id = dependencyId;
    ASSERT_EQ(control.initSlice(*header, MbPass::Parse), Ok);
    for (uint32_t address : addresses) {
      MbAccess* a = nullptr;
      ASSERT_EQ(control.initMbAddress(address, a), Ok);
      a->current->mbMode = mode;
    }
    headers.push_back(std::move(header));
  }
  Status filter(const SliceGroupMap* map = nullptr, const bool* received = nullptr) {
    savedY = y;
    savedCb = cb;
    savedCr = cr;
    LoopFilter lf;
    return lf.filterPicture(control, picture, map, received);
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
  // Whether the vertical luma edge at column x was filtered in macroblock row mbRow (Columns),
  // or the horizontal edge at row y in macroblock column mbColumn (Rows): its p0 and q0 changed.
  bool verticalEdgeFiltered(int x, int mbRow) const {
    return lumaChanged(x - 1, 16 * mbRow + 8) || lumaChanged(x, 16 * mbRow + 8);
  }
  bool horizontalEdgeFiltered(int mbColumn, int yy) const {
    return lumaChanged(16 * mbColumn + 8, yy - 1) || lumaChanged(16 * mbColumn + 8, yy);
  }
  bool chromaVerticalEdgeFiltered(int c, int x, int mbRow) const {
    return chromaChanged(c, x - 1, 8 * mbRow + 4) || chromaChanged(c, x, 8 * mbRow + 4);
  }
};

TEST(LoopFilterPicture, IdcOneLeavesItsSliceButNotItsNeighbours) {
  // Row 0 is a slice with idc 1, row 1 a slice with idc 0.
  for (Stripes stripes : {Stripes::Columns, Stripes::Rows}) {
    PictureFixture f(2, 2, stripes);
    f.slice({0, 1}, 1);
    f.slice({2, 3}, 0);
    ASSERT_EQ(f.filter(), Ok);
    if (stripes == Stripes::Columns) {
      EXPECT_FALSE(f.verticalEdgeFiltered(4, 0));  // inside macroblock 0
      EXPECT_FALSE(f.verticalEdgeFiltered(16, 0));  // macroblocks 0 | 1
      EXPECT_TRUE(f.verticalEdgeFiltered(16, 1));   // 2 | 3
      EXPECT_TRUE(f.verticalEdgeFiltered(4, 1));
      EXPECT_FALSE(f.verticalEdgeFiltered(0, 1));  // picture border
    } else {
      EXPECT_FALSE(f.horizontalEdgeFiltered(0, 4));
      EXPECT_TRUE(f.horizontalEdgeFiltered(0, 16));  // filtered by macroblock 2 from below
      EXPECT_TRUE(f.horizontalEdgeFiltered(1, 16));
      EXPECT_TRUE(f.horizontalEdgeFiltered(1, 20));
    }
    // The first row's samples moved only near the shared edge.
    for (int x = 0; x < 32; ++x)
      for (int yy = 0; yy < 13; ++yy) ASSERT_FALSE(f.lumaChanged(x, yy)) << x << "," << yy;
  }
}

TEST(LoopFilterPicture, IdcTwoKeepsSliceEdgesFromBothSides) {
  // 3x2 macroblocks; slice 0 holds addresses 0..3, slice 1 addresses 4 and 5.
  for (uint32_t idc : {0u, 2u}) {
    for (Stripes stripes : {Stripes::Columns, Stripes::Rows}) {
      PictureFixture f(3, 2, stripes);
      f.slice({0, 1, 2, 3}, idc);
      f.slice({4, 5}, idc);
      ASSERT_EQ(f.filter(), Ok);
      const bool across = idc == 0;
      if (stripes == Stripes::Columns) {
        EXPECT_EQ(f.verticalEdgeFiltered(16, 1), across) << idc;  // 3 | 4
        EXPECT_TRUE(f.verticalEdgeFiltered(32, 1)) << idc;         // 4 | 5
        EXPECT_TRUE(f.verticalEdgeFiltered(16, 0)) << idc;         // 0 | 1
      } else {
        EXPECT_EQ(f.horizontalEdgeFiltered(1, 16), across) << idc;  // 1 / 4
        EXPECT_EQ(f.horizontalEdgeFiltered(2, 16), across) << idc;  // 2 / 5
        EXPECT_TRUE(f.horizontalEdgeFiltered(0, 16)) << idc;         // 0 / 3
      }
    }
  }
}

// A step of 10 between macroblocks 0 and 1 of a 2x1 picture, flat elsewhere.
void stepBetweenMacroblocks(PictureFixture& f) {
  for (int yy = 0; yy < 16; ++yy)
    for (int x = 16; x < 32; ++x) f.luma(x, yy) = 110;
}

TEST(LoopFilterPicture, PcmMacroblocksCountWithQpZero) {
  // At qP 40 on both sides (alpha 80) the step is filtered; with macroblock 0 as I_PCM, whatever
  // its record's qp, qPav is 20 (alpha 7).
  for (int32_t mode : {int32_t{IntraNxN}, int32_t{IntraPcm}}) {
    PictureFixture f(2, 1, Stripes::Columns, 0);
    stepBetweenMacroblocks(f);
    f.slice({0}, 0, mode);
    f.slice({1}, 0, IntraNxN);
    ASSERT_EQ(f.control.mb(0).qp, 40);
    ASSERT_EQ(f.filter(), Ok);
    EXPECT_EQ(f.verticalEdgeFiltered(16, 0), mode != IntraPcm) << mode;
  }
  // A macroblock's own qp counts otherwise: at qp 20 on both sides the step stays.
  PictureFixture f(2, 1, Stripes::Columns, 0);
  stepBetweenMacroblocks(f);
  f.slice({0, 1}, 0);
  f.control.mb(0).qp = 20;
  f.control.mb(1).qp = 20;
  ASSERT_EQ(f.filter(), Ok);
  EXPECT_FALSE(f.verticalEdgeFiltered(16, 0));
}

TEST(LoopFilterPicture, FilterOffsetMovesTheThresholds) {
  // qP 16 (alpha 4) with a step of 6: unfiltered; FilterOffsetA 12 raises alpha to 20.
  for (int32_t offsetA : {0, 12}) {
    PictureFixture f(1, 1);
    f.slice({0}, 0, IntraNxN, 0, offsetA);
    f.control.mb(0).qp = 16;
    ASSERT_EQ(f.filter(), Ok);
    EXPECT_EQ(f.verticalEdgeFiltered(4, 0), offsetA != 0) << offsetA;
  }
}

TEST(LoopFilterPicture, ChromaTakesTheOffsetOfEachComponent) {
  // qp 30 with Cb offset -12 (QPc 18, alpha 5) and Cr offset +12 (QPc 37, alpha 63); step 6.
  PictureFixture f(1, 1);
  f.pps->chroma_qp_index_offset = -12;
  f.pps->second_chroma_qp_index_offset = 12;
  f.pps->tailPresent = true;
  f.slice({0}, 0);
  f.control.mb(0).qp = 30;
  ASSERT_EQ(f.filter(), Ok);
  EXPECT_FALSE(f.chromaVerticalEdgeFiltered(0, 4, 0));
  EXPECT_TRUE(f.chromaVerticalEdgeFiltered(1, 4, 0));
  EXPECT_FALSE(f.chromaVerticalEdgeFiltered(1, 2, 0));  // chroma has no edge at column 2
}

TEST(LoopFilterPicture, IdcThreeKeepsChromaOfEnhancementLayers) {
  for (uint32_t dependencyId : {0u, 1u}) {
    PictureFixture f(1, 1);
    f.slice({0}, 3, IntraNxN, dependencyId);
    ASSERT_EQ(f.filter(), Ok);
    EXPECT_TRUE(f.verticalEdgeFiltered(8, 0)) << dependencyId;
    EXPECT_EQ(f.chromaVerticalEdgeFiltered(0, 4, 0), dependencyId == 0) << dependencyId;
    EXPECT_EQ(f.chromaVerticalEdgeFiltered(1, 4, 0), dependencyId == 0) << dependencyId;
  }
}

SliceGroupMap checkerboard(uint32_t w, uint32_t h) {
  SliceGroupMapSettings s;
  s.num_slice_groups_minus1 = 1;
  s.slice_group_map_type = 1;  // dispersed: a checkerboard of two groups
  s.picWidthInMbs = w;
  s.frameHeightInMbs = h;
  SliceGroupMap map;
  EXPECT_EQ(map.setup(s), Ok);
  return map;
}

TEST(LoopFilterPicture, SliceGroupsAreFilteredInAddressOrder) {
  // Filtering in address order gives the same samples whatever the slice groups; filtering
  // group after group would not (a macroblock's edges would see samples that the other
  // group's filtering has or has not changed yet).
  PictureFixture plain(4, 2), grouped(4, 2);
  for (PictureFixture* f : {&plain, &grouped}) {
    std::mt19937 rng(11);
    for (auto* plane : {&f->y, &f->cb, &f->cr})
      for (uint8_t& v : *plane) v = static_cast<uint8_t>(100 + rng() % 12);
  }
  SliceGroupMap map = checkerboard(4, 2);
  ASSERT_EQ(map.sliceGroupOf(1), 1);
  ASSERT_EQ(map.sliceGroupOf(4), 1);
  plain.slice({0, 1, 2, 3, 4, 5, 6, 7}, 0);
  grouped.slice({0, 2, 5, 7}, 0);  // group 0
  grouped.slice({1, 3, 4, 6}, 0);  // group 1
  const bool both[8] = {true, true};
  ASSERT_EQ(plain.filter(), Ok);
  ASSERT_EQ(grouped.filter(&map, both), Ok);
  EXPECT_NE(plain.y, plain.savedY);
  EXPECT_EQ(plain.y, grouped.y);
  EXPECT_EQ(plain.cb, grouped.cb);
  EXPECT_EQ(plain.cr, grouped.cr);
}

TEST(LoopFilterPicture, GroupsWithoutSlicesAreSkipped) {
  // Group 0: addresses 0, 2, 5, 7; group 1: 1, 3, 4, 6 (received as far as the records go, but
  // flagged as not received).
  SliceGroupMap map = checkerboard(4, 2);
  const bool onlyFirst[8] = {true, false};
  for (Stripes stripes : {Stripes::Columns, Stripes::Rows}) {
    PictureFixture f(4, 2, stripes);
    f.slice({0, 2, 5, 7}, 0);
    f.slice({1, 3, 4, 6}, 0);
    ASSERT_EQ(f.filter(&map, onlyFirst), Ok);
    if (stripes == Stripes::Columns) {
      EXPECT_TRUE(f.verticalEdgeFiltered(4, 0));    // inside macroblock 0
      EXPECT_FALSE(f.verticalEdgeFiltered(20, 0));  // inside macroblock 1
      EXPECT_FALSE(f.verticalEdgeFiltered(16, 0));  // left edge of macroblock 1
      EXPECT_TRUE(f.verticalEdgeFiltered(32, 0));   // left edge of macroblock 2
    } else {
      EXPECT_FALSE(f.horizontalEdgeFiltered(0, 16));  // top edge of macroblock 4
      EXPECT_TRUE(f.horizontalEdgeFiltered(1, 16));   // top edge of macroblock 5
      EXPECT_FALSE(f.horizontalEdgeFiltered(1, 4));   // inside macroblock 1
    }
  }
}

// With rdco_deblocking only the edges of the 8x8 grid are filtered: luma columns and rows 0 and 8
// of a macroblock, not 4 and 12.
TEST(LoopFilterPicture, ReducedComplexityFiltersOnlyTheEightByEightGrid) {
  for (Stripes stripes : {Stripes::Columns, Stripes::Rows}) {
    for (const bool reduced : {false, true}) {
      PictureFixture f(2, 2, stripes);
      f.sps->rdco_deblocking = reduced;
      f.slice({0, 1, 2, 3}, 0);
      ASSERT_EQ(f.filter(nullptr, nullptr), Ok);
      for (int position : {4, 8, 12, 16, 20, 24}) {
        const bool expected = !reduced || position % 8 == 0;
        const bool filtered = stripes == Stripes::Columns ? f.verticalEdgeFiltered(position, 0)
                                                          : f.horizontalEdgeFiltered(0, position);
        EXPECT_EQ(filtered, expected) << "edge at " << position << (reduced ? " reduced" : " full");
      }
    }
  }
}

TEST(LoopFilterPicture, RefusesPicturesItCannotFilter) {
  PictureFixture f(1, 1);
  f.slice({0}, 0);
  LoopFilter lf;
  Picture small = f.picture;
  small.width = 8;
  EXPECT_EQ(lf.filterPicture(f.control, small, nullptr, nullptr), Failed);
  MbDataControl empty;
  EXPECT_EQ(lf.filterPicture(empty, f.picture, nullptr, nullptr), Failed);
  EXPECT_EQ(lf.filterPicture(f.control, f.picture, nullptr, nullptr), Ok);
}

}  // namespace
}  // namespace h264
