/*
 * Checks MbDecoder against a deliberately plain second decoder working on a copy of the same
 * picture. A Neighbourhood supplies the macroblock at (1, 1), its neighbours and its levels, and a
 * Frame supplies random samples. ReferenceDecoder then decodes into the copy, and both results
 * must agree sample for sample. The reference has to run first, because MbDecoder replaces the
 * parsed prediction modes in the macroblock with the final ones. Further tests look at the
 * dequantised coefficients, at inputs that must be refused, and at whether random records change
 * samples outside the macroblock.
 */
#include "reconstruction/mb_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "macroblock/picture.h"
#include "recon_reference.h"
#include "syntax/scaling_matrix.h"

namespace h264 {
namespace {

// A 3x3-macroblock frame with the margins of the decoder's picture buffers.
struct Frame {
  static constexpr int W = 48, H = 48;
  // The margins are 32 luma samples left and right and 64 rows above and below, so a luma row is
  // 48 + 64 = 112 samples. Chroma has half of each: 24 + 32 = 56.
  static constexpr int LumaStride = W + 64, ChromaStride = LumaStride / 2;
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t{LumaStride} * (H + 128));
  std::vector<uint8_t> cb = std::vector<uint8_t>(size_t{ChromaStride} * (H / 2 + 64));
  std::vector<uint8_t> cr = std::vector<uint8_t>(size_t{ChromaStride} * (H / 2 + 64));
  Picture picture;

  // Fills the margins as well as the picture with random samples, so a read or write in the wrong
  // place is likely to show up as a difference.
  explicit Frame(std::mt19937& rng) {
    for (auto* plane : {&y, &cb, &cr})
      for (uint8_t& v : *plane) v = static_cast<uint8_t>(rng() % 256);
    bind();
  }
  // The picture holds raw pointers into this object's own vectors. Copying them would leave the
  // copy drawing into the original, so only the samples are copied and bind() points the picture
  // at the new buffers.
  Frame(const Frame& other) : y(other.y), cb(other.cb), cr(other.cr) { bind(); }
  void bind() {
    // Sample (0, 0) lies behind the top and left margins, which is why luma() and chroma() accept
    // negative coordinates down to the margin size.
    picture.luma = y.data() + 64 * LumaStride + 32;
    picture.cb = cb.data() + 32 * ChromaStride + 16;
    picture.cr = cr.data() + 32 * ChromaStride + 16;
    picture.lumaStride = LumaStride;
    picture.chromaStride = ChromaStride;
    picture.width = W;
    picture.height = H;
  }
  uint8_t& luma(int x, int yy) { return picture.luma[yy * LumaStride + x]; }
  uint8_t& chroma(int c, int x, int yy) { return (c == 0 ? picture.cb : picture.cr)[yy * ChromaStride + x]; }
};

// The macroblock at (1, 1) of the frame with its four neighbours; a neighbour outside the slice
// is the sentinel.
struct Neighbourhood {
  MacroblockData current, left, above, aboveLeft, aboveRight, sentinel;
  CoefficientStore stores[6];
  int16_t levels[6][CoefficientStore::Entries];
  MbAccess access;
  bool constrained = false;

  Neighbourhood() {
    // Every macroblock gets its own coefficient store and level array. The pointers refer to
    // members of this object, so a copied Neighbourhood would still point into the one it was
    // copied from.
    MacroblockData* all[6] = {&current, &left, &above, &aboveLeft, &aboveRight, &sentinel};
    for (int i = 0; i < 6; ++i) {
      stores[i].level = levels[i];
      stores[i].clear();
      all[i]->coefficients = &stores[i];
      all[i]->sliceId = 0;
      all[i]->mbMode = IntraNxN;
    }
    // The sentinel differs from the real neighbours in both slice and mode: slice -1 against their
    // 0, and Skip rather than an intra mode.
    sentinel.sliceId = -1;
    sentinel.mbMode = Skip;
    current.qp = 26;
  }
  // available: bit 0 left, 1 above, 2 above-left, 3 above-right in the slice.
  void build(uint32_t inSlice) {
    // Reads constrained and the neighbours' mbMode, so both must be set before the call. The
    // current macroblock's fields are not read and may change afterwards.
    access = MbAccess{};
    access.current = &current;
    access.pairOther = &current;
    access.sentinel = &sentinel;
    access.left = inSlice & 1 ? &left : &sentinel;
    access.above = inSlice & 2 ? &above : &sentinel;
    access.aboveLeft = inSlice & 4 ? &aboveLeft : &sentinel;
    access.aboveRight = inSlice & 8 ? &aboveRight : &sentinel;
    access.row = 1;
    access.column = 1;
    // Raster address in a picture three macroblocks wide: 1 * 3 + 1 = 4.
    access.address = 4;
    // A set bit means unavailable. An inter neighbour under constrained intra prediction counts as
    // unavailable although access still points to it, because it does belong to the slice.
    auto unavailable = [&](const MacroblockData* n) {
      return n == &sentinel || (constrained && n->isInter()) ? 1u : 0u;
    };
    uint32_t l = unavailable(access.left);
    uint32_t upper = l | unavailable(access.above) << 1 | unavailable(access.aboveLeft) << 2 |
                     unavailable(access.aboveRight) << 3;
    // The low four bits hold left, above, above-left and above-right for the whole macroblock. The
    // high four repeat them with left also standing for above-left, above always present and
    // above-right always missing, as seen from the macroblock's lower half. With everything usable
    // the value is 0x80; with only the left missing it is 0xD1.
    access.intraAvailability = static_cast<uint8_t>(upper | (l | l << 2 | 8u) << 4);
  }
  bool intraUsable(const MacroblockData* n) const {
    return n != &sentinel && !(constrained && n->isInter());
  }
};

// The standard's decoding of one intra macroblock, block by block in its own order, straight on
// a copy of the frame.
struct ReferenceDecoder {
  // The frame is changed in place while the neighbourhood stays const, so the modes derived here
  // are kept in finalModes and the parsed ones remain for the decoder under test.
  Frame& frame;
  const Neighbourhood& hood;
  const ScalingLists& lists;
  int cbOffset = 0, crOffset = 0;
  int finalModes[16] = {};
  bool failed = false;  // an 8x8 mode used a neighbour that is not available

  // Decoding position of the 4x4 block in column x, row y: 8x8 quarters first, then blocks within
  // a quarter. Block (3, 0) is 5th counting from zero, and block (2, 1) is 4 + 2 = 6.
  static int zIndex(int x, int y) { return 8 * (y / 2) + 4 * (x / 2) + 2 * (y % 2) + (x % 2); }

  // With dy of 0 the answer is for the left neighbour whatever dx is; the callers pass -1 there.
  bool mbAvailable(int dx, int dy) const {
    const MacroblockData* n = dy < 0 ? (dx < 0 ? hood.access.aboveLeft : dx > 0 ? hood.access.aboveRight : hood.access.above)
                                     : hood.access.left;
    return hood.intraUsable(n);
  }

  int neighbourMode(const MacroblockData* n, int block) const {
    // -1 means not available and forces DC for the whole derivation, while 2 is the ordinary DC
    // mode of a neighbour that has no 4x4 or 8x8 modes. An inter neighbour gives 2 without
    // constrained intra prediction and -1 with it.
    if (n == &hood.sentinel || (hood.constrained && n->isInter())) return -1;
    if (n->mbMode != IntraNxN) return 2;
    return n->intraPredModes[block];
  }

  // Mode of 4x4 block (bx, by); 8x8 blocks use their top-left 4x4 block.
  int deriveMode(int bx, int by) {
    const MacroblockData& mb = hood.current;
    // Inside the macroblock the modes come from finalModes, so blocks must be handled in decoding
    // order. At the edges they come from the left macroblock's rightmost column (index 4 * by + 3)
    // or the bottom row of the one above (12 + bx).
    int a = bx > 0 ? finalModes[4 * by + bx - 1] : neighbourMode(hood.access.left, 4 * by + 3);
    int b = by > 0 ? finalModes[4 * (by - 1) + bx] : neighbourMode(hood.access.above, 12 + bx);
    int predicted = a < 0 || b < 0 ? 2 : std::min(a, b);
    int parsed = mb.intraPredModes[4 * by + bx];
    // A negative parsed value takes the predicted mode. Otherwise the value skips over the
    // predicted mode, which would have been signalled the other way: with 2 predicted, parsed 1
    // stays 1 and parsed 2 becomes 3.
    return parsed < 0 ? predicted : parsed + (parsed >= predicted);
  }

  // Coordinates are relative to the block, so -1 reaches the row above or the column to the left.
  // The sampler reads the live frame and therefore sees the blocks reconstructed so far; it holds
  // this object's pointer and must not outlive it.
  reconref::Sample lumaAt(int x0, int y0) {
    return [this, x0, y0](int x, int y) { return int{frame.luma(16 + x0 + x, 16 + y0 + y)}; };
  }

  // Adds to whatever the frame already holds, so the prediction must have been written first.
  // Plane -1 selects luma; 0 and 1 select Cb and Cr, whose macroblock starts at (8, 8) instead of
  // (16, 16).
  void addResidual4x4(int x0, int y0, const int d[4][4], int plane) {
    int r[4][4];
    reconref::inverse4x4(d, r);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        uint8_t& s = plane < 0 ? frame.luma(16 + x0 + x, 16 + y0 + y) : frame.chroma(plane, 8 + x0 + x, 8 + y0 + y);
        s = static_cast<uint8_t>(reconref::clip1(s + r[y][x]));
      }
  }

  // Here blk is the raster index, which is also how the levels are stored, 16 to a block. With
  // useDc the value dc is taken as already scaled and replaces the first coefficient, even in a
  // block that is not coded.
  void lumaBlock4x4(int blk, bool coded, int dc, bool useDc) {
    const MacroblockData& mb = hood.current;
    int qp = mb.qp;
    const int16_t* c = mb.coefficients->coefficient + 16 * blk;
    int d[4][4];
    for (int k = 0; k < 16; ++k)
      d[k / 4][k % 4] = coded ? reconref::scale4x4(c[k], lists.list4x4[0 + (mb.isIntra() ? 0 : 3)][k], qp, k / 4, k % 4) : 0;
    if (useDc) d[0][0] = dc;
    addResidual4x4(4 * (blk & 3), 4 * (blk >> 2), d, -1);
  }

  // Expects IntraNxN or one of the Intra16x16 modes, since everything other than IntraNxN takes
  // the 16x16 path.
  void decode() {
    const MacroblockData& mb = hood.current;
    int qp = mb.qp;
    bool haveL = mbAvailable(-1, 0), haveA = mbAvailable(0, -1), haveAL = mbAvailable(-1, -1),
         haveAR = mbAvailable(1, -1);
    if (mb.mbMode == IntraNxN && !mb.transformSize8x8Flag) {
      // Walks the blocks in decoding order and finds each position by searching for the one whose
      // zIndex is z.
      for (int z = 0; z < 16; ++z) {
        int bx = 0, by = 0;
        for (int b = 0; b < 16; ++b)
          if (zIndex(b & 3, b >> 2) == z) bx = b & 3, by = b >> 2;
        int blk = 4 * by + bx;
        finalModes[blk] = deriveMode(bx, by);
        reconref::Avail av;
        av.left = bx > 0 || haveL;
        av.above = by > 0 || haveA;
        // The above-left sample belongs to this macroblock for inner blocks, to the left
        // macroblock along the left column, to the one above along the top row, and to the
        // above-left one only for block 0.
        av.aboveLeft = bx > 0 && by > 0 ? true : bx == 0 && by == 0 ? haveAL : bx == 0 ? haveL : haveA;
        // Below the top row the above-right block counts only if it was decoded earlier. Block (2,
        // 1) has z 6 and its above-right (3, 0) has z 5, so it is usable; block (1, 1) has z 3 and
        // needs (2, 0) with z 4, so it is not. The last column would need the macroblock to the
        // right.
        av.aboveRight = by == 0 ? (bx < 3 ? haveA : haveAR) : (bx < 3 && zIndex(bx + 1, by - 1) < z);
        int pred[4][4];
        reconref::intra4x4(finalModes[blk], lumaAt(4 * bx, 4 * by), av, pred);
        // The prediction goes into the frame before the residual, and the block is finished before
        // the next one starts, because later blocks predict from its reconstructed samples.
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) frame.luma(16 + 4 * bx + x, 16 + 4 * by + y) = static_cast<uint8_t>(pred[y][x]);
        lumaBlock4x4(blk, mb.cbpBits & (1u << blk), 0, false);
      }
    } else if (mb.mbMode == IntraNxN) {
      for (int k = 0; k < 4; ++k) {
        int X = k & 1, Y = k >> 1;
        int mode = deriveMode(2 * X, 2 * Y);
        // Spreads the mode over the quarter's four 4x4 entries, so later neighbours find it at any
        // of them. For k = 3 these are 8 + 2 + {0, 1, 4, 5}, that is 10, 11, 14 and 15.
        for (int b : {0, 1, 4, 5}) finalModes[8 * Y + 2 * X + b] = mode;
        reconref::Avail av;
        av.left = X > 0 || haveL;
        av.above = Y > 0 || haveA;
        av.aboveLeft = X > 0 && Y > 0 ? true : X == 0 && Y == 0 ? haveAL : X == 0 ? haveL : haveA;
        // In the lower row the left block can use block 1, which is already decoded, while the
        // right one would need the macroblock to the right.
        av.aboveRight = Y == 0 ? (X == 0 ? haveA : haveAR) : X == 0;
        int pred[8][8];
        // Stopping here leaves the frame partly decoded, so after a failure the caller may compare
        // only the status and not the samples.
        if (!reconref::intra8x8(mode, lumaAt(8 * X, 8 * Y), av, pred)) {
          failed = true;
          return;
        }
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) frame.luma(16 + 8 * X + x, 16 + 8 * Y + y) = static_cast<uint8_t>(pred[y][x]);
        // A quarter without a coded bit keeps its pure prediction, even if its part of the store
        // holds levels.
        if (!(CbpBits::lumaCbp(mb.cbpBits) & (1u << k))) continue;
        const int16_t* c = mb.coefficients->coefficient + 64 * k;
        static int d[8][8];
        for (int i = 0; i < 64; ++i) d[i / 8][i % 8] = reconref::scale8x8(c[i], lists.list8x8[0][i], qp, i / 8, i % 8);
        int r[8][8];
        reconref::inverse8x8(d, r);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            uint8_t& s = frame.luma(16 + 8 * X + x, 16 + 8 * Y + y);
            s = static_cast<uint8_t>(reconref::clip1(s + r[y][x]));
          }
      }
    } else {
      int pred[16][16];
      reconref::intra16x16(intra16x16PredMode(mb.mbMode), lumaAt(0, 0), haveL, haveA, pred);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) frame.luma(16 + x, 16 + y) = static_cast<uint8_t>(pred[y][x]);
      int c[4][4], dcY[4][4];
      // The first level of each 4x4 block is a DC level. The sixteen are gathered in raster layout
      // and transformed together, then handed back one per block.
      for (int b = 0; b < 16; ++b) c[b >> 2][b & 3] = mb.coefficients->coefficient[16 * b];
      reconref::lumaDc(c, lists.list4x4[0][0], qp, dcY);
      // The AC flag comes from the macroblock mode and not from cbpBits. Without AC levels the
      // call is still needed, because each block carries its own DC value.
      for (int b = 0; b < 16; ++b) lumaBlock4x4(b, intra16x16LumaCbp15(mb.mbMode), dcY[b >> 2][b & 3], true);
    }
    decodeChroma();
  }

  // IntraBase: the base texture at the macroblock's place, then the residual of the coded blocks.
  void decodeIntraBase(Frame& base) {
    const MacroblockData& mb = hood.current;
    // The texture is taken at the same picture position, so no neighbour is consulted and
    // availability plays no part.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) frame.luma(16 + x, 16 + y) = base.luma(16 + x, 16 + y);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) frame.chroma(c, 8 + x, 8 + y) = base.chroma(c, 8 + x, 8 + y);
    if (mb.transformSize8x8Flag) {
      for (int k = 0; k < 4; ++k) {
        if (!(CbpBits::lumaCbp(mb.cbpBits) & (1u << k))) continue;
        const int16_t* c = mb.coefficients->coefficient + 64 * k;
        static int d[8][8];
        for (int i = 0; i < 64; ++i) d[i / 8][i % 8] = reconref::scale8x8(c[i], lists.list8x8[0][i], mb.qp, i / 8, i % 8);
        int r[8][8];
        reconref::inverse8x8(d, r);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            uint8_t& s = frame.luma(16 + 8 * (k & 1) + x, 16 + 8 * (k >> 1) + y);
            s = static_cast<uint8_t>(reconref::clip1(s + r[y][x]));
          }
      }
    } else {
      for (int b = 0; b < 16; ++b) lumaBlock4x4(b, mb.cbpBits & (1u << b), 0, false);
    }
    // The base texture already serves as chroma prediction; predicting again would overwrite it.
    decodeChroma(false);
  }

  void decodeChroma(bool predict = true) {
    const MacroblockData& mb = hood.current;
    bool haveL = mbAvailable(-1, 0), haveA = mbAvailable(0, -1);
    // 0 means no chroma levels, 1 DC only and 2 DC and AC. Intra16x16 modes carry this value in
    // the mode number itself, so their cbpBits must not be used.
    int chromaCbp = isIntra16x16Mode(mb.mbMode) ? intra16x16ChromaCbp(mb.mbMode) : CbpBits::chromaCbp(mb.cbpBits);
    for (int comp = 0; comp < 2 && predict; ++comp) {
      int pred[8][8];
      reconref::intraChroma(mb.chromaPredMode,
                            [&](int x, int y) { return int{frame.chroma(comp, 8 + x, 8 + y)}; }, haveL, haveL, haveA,
                            pred);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) frame.chroma(comp, 8 + x, 8 + y) = static_cast<uint8_t>(pred[y][x]);
    }
    for (int comp = 0; comp < 2; ++comp) {
      if (chromaCbp == 0) continue;
      // Each component has its own offset, so Cb and Cr may be scaled with different QPs.
      int qpc = kChromaQpOf(mb.qp + (comp == 0 ? cbOffset : crOffset));
      int list = comp + 1;
      const int16_t* base = mb.coefficients->coefficient + (comp == 0 ? 256 : 320);
      int c[2][2], dcC[2][2];
      // Cb levels start at 256 and Cr levels at 320, 16 per block. The four DC levels go through
      // their own 2x2 transform before they return to position (0, 0) of each block.
      for (int b = 0; b < 4; ++b) c[b >> 1][b & 1] = base[16 * b];
      reconref::chromaDc(c, lists.list4x4[list][0], qpc, dcC);
      for (int b = 0; b < 4; ++b) {
        int d[4][4];
        for (int k = 0; k < 16; ++k)
          d[k / 4][k % 4] = chromaCbp == 2 ? reconref::scale4x4(base[16 * b + k], lists.list4x4[list][k], qpc, k / 4, k % 4) : 0;
        d[0][0] = dcC[b >> 1][b & 1];
        addResidual4x4(4 * (b & 1), 4 * (b >> 1), d, comp);
      }
    }
  }

  // Table 8-15 written out again.
  static int kChromaQpOf(int qpi) {
    static const int above29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    // The clamp comes before the lookup, so an offset can leave the range at either end without
    // indexing outside the table. A sum of 30 gives 29, 42 gives above29[12] = 37, and -3 gives 0.
    qpi = std::clamp(qpi, 0, 51);
    return qpi < 30 ? qpi : above29[qpi - 30];
  }
};

// About two thirds of the levels are zero; the rest lie in -magnitude..magnitude. Magnitude 3
// gives rng() % 7 - 3, that is -3 to 3.
void randomLevels(std::mt19937& rng, int16_t* levels, int count, int magnitude) {
  for (int k = 0; k < count; ++k)
    levels[k] = rng() % 3 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % (2 * magnitude + 1)) - magnitude) : 0;
}

// Flat lists are the default-constructed ones. Otherwise entries range from 4 to 40, and flat has
// to be cleared along with them.
ScalingLists randomLists(std::mt19937& rng, bool flat) {
  ScalingLists lists;
  if (flat) return lists;
  lists.flat = false;
  for (auto& l : lists.list4x4)
    for (auto& v : l) v = static_cast<uint8_t>(4 + rng() % 37);
  for (auto& l : lists.list8x8)
    for (auto& v : l) v = static_cast<uint8_t>(4 + rng() % 37);
  return lists;
}

// Compares the whole buffers including the margins, so a stray write outside the macroblock fails
// too. A failing ASSERT here returns from this helper only; the calling test goes on.
void expectSameFrame(const Frame& a, const Frame& b, const std::string& what) {
  ASSERT_EQ(a.y, b.y) << what;
  ASSERT_EQ(a.cb, b.cb) << what;
  ASSERT_EQ(a.cr, b.cr) << what;
}

class MbDecoderTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so each starts from the same seed. Within a test one
  // decoder serves all trials, which would expose state carried over from an earlier macroblock.
  std::mt19937 rng{2024};
  MbDecoder decoder;

  // Random neighbourhood and syntax for an intra macroblock of the given kind.
  void randomIntra(Neighbourhood& hood, int kind) {
    // Kind 0 is 4x4 prediction, 1 is 8x8 and any other value is 16x16. This must run before
    // build(), which derives availability from the flag and the neighbour modes drawn here.
    hood.constrained = rng() % 3 == 0;
    hood.current.qp = static_cast<uint8_t>(10 + rng() % 26);
    for (MacroblockData* n : {&hood.left, &hood.above, &hood.aboveLeft, &hood.aboveRight}) {
      int r = static_cast<int>(rng() % 4);
      n->mbMode = r == 0 ? Inter16x16 : r == 1 ? Intra16x16 : IntraNxN;
      for (int8_t& m : n->intraPredModes) m = static_cast<int8_t>(rng() % 9);
    }
    MacroblockData& mb = hood.current;
    mb.chromaPredMode = static_cast<uint8_t>(rng() % 4);
    uint32_t chromaCbp = rng() % 3;
    CoefficientStore& store = *mb.coefficients;
    store.clear();
    if (kind == 0 || kind == 1) {
      mb.mbMode = IntraNxN;
      mb.transformSize8x8Flag = kind == 1;
      // Parsed values run from -1 (use the predicted mode) to 7, the largest remainder among nine
      // modes.
      for (int8_t& m : mb.intraPredModes) m = static_cast<int8_t>(static_cast<int>(rng() % 9) - 1);
      if (kind == 1)
        for (int b : {0, 2, 8, 10}) mb.intraPredModes[b + 1] = mb.intraPredModes[b + 4] = mb.intraPredModes[b + 5] = mb.intraPredModes[b];
      uint32_t cbp = rng() % 16;
      mb.cbpBits = CbpBits::fromCodedBlockPattern(cbp | chromaCbp << 4);
      // Clears random bits among the sixteen 4x4 luma bits only; the bits above them stay as they
      // were.
      if (kind == 0) mb.cbpBits &= ~static_cast<uint32_t>(rng() & 0xFFFF);  // blocks without coefficients
      for (int b = 0; b < 16; ++b)
        if (mb.cbpBits & (1u << b)) randomLevels(rng, store.coefficient + 16 * b, 16, 3);
      if (kind == 1)
        for (int k = 0; k < 4; ++k)
          if (cbp & (1u << k)) randomLevels(rng, store.coefficient + 64 * k, 64, 3);
    } else {
      int predMode = static_cast<int>(rng() % 4);
      bool ac = rng() % 2;
      // The mode number packs the prediction mode, four times the chroma pattern, and 12 for luma
      // AC. Prediction 2 with chroma 1 and AC gives an offset of 2 + 4 + 12 = 18.
      mb.mbMode = Intra16x16 + predMode + 4 * static_cast<int>(chromaCbp) + (ac ? 12 : 0);
      mb.transformSize8x8Flag = false;
      mb.cbpBits = ac ? CbpBits::fromCodedBlockPattern(15 | chromaCbp << 4) : 0;
      for (int b = 0; b < 16; ++b) {
        randomLevels(rng, store.coefficient + 16 * b, 1, 3);
        if (ac) randomLevels(rng, store.coefficient + 16 * b + 1, 15, 3);
      }
    }
    if (chromaCbp > 0)
      for (int c = 0; c < 8; ++c) {
        randomLevels(rng, store.coefficient + 256 + 16 * c, 1, 3);
        if (chromaCbp == 2) randomLevels(rng, store.coefficient + 256 + 16 * c + 1, 15, 3);
      }
  }

  // Decodes a random intra macroblock of the kind both ways and compares frames and final modes.
  void compareIntra(int kind, int trials) {
    int compared = 0;
    for (int t = 0; t < trials; ++t) {
      Neighbourhood hood;
      randomIntra(hood, kind);
      hood.build(static_cast<uint32_t>(rng() % 16));
      ScalingLists lists = randomLists(rng, rng() % 2);
      int cbOffset = static_cast<int>(rng() % 9) - 4, crOffset = static_cast<int>(rng() % 9) - 4;
      Frame frame(rng);
      Frame expected(frame);
      ReferenceDecoder ref{expected, hood, lists, cbOffset, crOffset};
      // Must precede decodeBase(), which turns the parsed modes in hood.current into final ones;
      // the reference would otherwise derive modes from modes.
      ref.decode();

      decoder.setSliceParameters(cbOffset, crOffset, hood.constrained, lists, frame.picture, nullptr);
      Status status = decoder.decodeBase(hood.access, true);
      std::string what = "kind " + std::to_string(kind) + " trial " + std::to_string(t);
      if (ref.failed) {
        EXPECT_EQ(status, NotAvailable) << what;
        continue;
      }
      ASSERT_EQ(status, Ok) << what;
      expectSameFrame(frame, expected, what);
      for (int b = 0; kind < 2 && b < 16; ++b)
        ASSERT_EQ(hood.current.intraPredModes[b], ref.finalModes[b]) << what << " block " << b;
      ++compared;
    }
    // Trials whose 8x8 mode needs a missing neighbour are not compared. This bound keeps the test
    // from passing when too few were.
    EXPECT_GT(compared, trials / 4);
  }
};

TEST_F(MbDecoderTest, Intra4x4MacroblocksMatchTheStandardsBlockOrder) { compareIntra(0, 300); }
TEST_F(MbDecoderTest, Intra8x8MacroblocksMatchTheStandardsBlockOrder) { compareIntra(1, 400); }
TEST_F(MbDecoderTest, Intra16x16MacroblocksMatchTheFormulas) { compareIntra(2, 200); }

TEST_F(MbDecoderTest, TopRight8x8BlockTakesTheAboveRightMacroblocksSamples) {
  Neighbourhood hood;
  MacroblockData& mb = hood.current;
  mb.mbMode = IntraNxN;
  mb.transformSize8x8Flag = true;
  mb.cbpBits = 0;
  // Block 1 (top right) with diagonal down left: the above neighbour gives vertical (0) and
  // nothing on the left is smaller, so parsed 2 gives final 3.
  for (int8_t& m : mb.intraPredModes) m = -1;
  hood.above.mbMode = IntraNxN;
  // Block 1 predicts from the smaller of block 0's final mode and this 7. Parsed 2 becomes 3 only
  // when that minimum is at most 2, which the assertion on finalModes[2] confirms.
  for (int8_t& m : hood.above.intraPredModes) m = 7;
  for (int b : {2, 3, 6, 7}) mb.intraPredModes[b] = 2;
  hood.build(15);
  Frame frame(rng);
  Frame expected(frame);
  // The temporary lists live as long as ref, because brace initialisation of an aggregate binds
  // them directly to the reference member.
  ReferenceDecoder ref{expected, hood, ScalingLists{}};
  ref.decode();
  ASSERT_FALSE(ref.failed);
  ASSERT_EQ(ref.finalModes[2], 3);
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, frame.picture, nullptr);
  ASSERT_EQ(decoder.decodeBase(hood.access, true), Ok);
  expectSameFrame(frame, expected, "top-right 8x8");
  EXPECT_EQ(hood.current.intraPredModes[2], 3);
  EXPECT_EQ(hood.current.intraPredModes[7], 3);

  // The prediction of block 1 follows the above-right macroblock's samples x = 16..23.
  Frame other(expected);
  // Row 15, x 32 to 39, is the bottom row of the above-right macroblock, the first eight samples.
  // The XOR changes every one of them.
  for (int x = 32; x < 40; ++x) other.luma(x, 15) = static_cast<uint8_t>(other.luma(x, 15) ^ 0x55);
  // The first decode left final modes here, so the parsed values are put back before decoding
  // again.
  for (int8_t& m : hood.current.intraPredModes) m = -1;
  for (int b : {2, 3, 6, 7}) hood.current.intraPredModes[b] = 2;
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, other.picture, nullptr);
  ASSERT_EQ(decoder.decodeBase(hood.access, true), Ok);
  bool differs = false;
  for (int y = 16; y < 24; ++y)
    for (int x = 24; x < 32; ++x) differs |= other.luma(x, y) != frame.luma(x, y);
  EXPECT_TRUE(differs);
}

TEST_F(MbDecoderTest, ConstrainedIntraTurnsAnInterLeftNeighbourIntoDcPrediction) {
  Neighbourhood hood;
  hood.constrained = true;
  hood.left.mbMode = Inter16x16;
  hood.above.mbMode = IntraNxN;
  // Mode 0 above tells the two treatments apart. If the inter neighbour on the left counted as DC,
  // the minimum would be min(2, 0) = 0, vertical; as unavailable it forces 2.
  for (int8_t& m : hood.above.intraPredModes) m = 0;
  MacroblockData& mb = hood.current;
  mb.mbMode = IntraNxN;
  mb.cbpBits = 0;
  mb.chromaPredMode = 0;
  for (int8_t& m : mb.intraPredModes) m = -1;
  hood.build(15);
  EXPECT_EQ(hood.access.intraAvailability & 1, 1);
  Frame frame(rng);
  Frame expected(frame);
  ReferenceDecoder ref{expected, hood, ScalingLists{}};
  ref.decode();
  decoder.setSliceParameters(0, 0, true, ScalingLists{}, frame.picture, nullptr);
  ASSERT_EQ(decoder.decodeBase(hood.access, true), Ok);
  expectSameFrame(frame, expected, "constrained");
  // Blocks of the left column predict DC (A unavailable) from the samples above only.
  EXPECT_EQ(hood.current.intraPredModes[0], 2);
  EXPECT_EQ(hood.current.intraPredModes[4], 2);
  int sum = 0;
  for (int x = 16; x < 20; ++x) sum += expected.luma(x, 15);
  // With no residual the sample is the prediction itself: the rounded mean of the four samples
  // above, without the left column.
  EXPECT_EQ(frame.luma(16, 16), (sum + 2) >> 2);
}

TEST_F(MbDecoderTest, PcmSamplesAreCopiedIntoThePicture) {
  Neighbourhood hood;
  hood.current.mbMode = IntraPcm;
  uint8_t* pcm = hood.current.coefficients->pcmSamples();
  // 384 samples: 256 luma, then 64 Cb and 64 Cr, each in raster order.
  for (int k = 0; k < 384; ++k) pcm[k] = static_cast<uint8_t>(rng() % 256);
  hood.build(0);
  Frame frame(rng);
  Frame expected(frame);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) expected.luma(16 + x, 16 + y) = pcm[16 * y + x];
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) expected.chroma(c, 8 + x, 8 + y) = pcm[256 + 64 * c + 8 * y + x];
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, frame.picture, nullptr);
  ASSERT_EQ(decoder.decodeBase(hood.access, true), Ok);
  expectSameFrame(frame, expected, "pcm");
}

TEST_F(MbDecoderTest, InvalidValuesFailTheMacroblock) {
  Frame frame(rng);
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, frame.picture, nullptr);
  struct Case {
    const char* what;
    void (*apply)(Neighbourhood&);
  } cases[] = {
      {"qp above 51", [](Neighbourhood& h) { h.current.qp = 52; h.current.cbpBits = 1; }},
      {"rem mode 8", [](Neighbourhood& h) { h.current.intraPredModes[3] = 8; }},
      {"chroma mode 4", [](Neighbourhood& h) { h.current.chromaPredMode = 4; }},
      {"IntraBase in an AVC slice", [](Neighbourhood& h) { h.current.mbMode = IntraBase; }},
      {"outside the picture", [](Neighbourhood& h) { h.access.column = 3; }},
      {"inter without motion compensator", [](Neighbourhood& h) { h.current.mbMode = Inter16x16; }},
  };
  for (const Case& c : cases) {
    Neighbourhood hood;
    hood.current.mbMode = IntraNxN;
    hood.build(15);
    // Applied after build() because one case alters the access record, which build() would reset.
    // Column 3 is the first one outside a picture 48 samples wide.
    c.apply(hood);
    EXPECT_NE(decoder.decodeBase(hood.access, true), Ok) << c.what;
  }
}

// IntraBase: the base layer's texture plus the macroblock's own residual, with 4x4 and 8x8
// transforms; a base-mode macroblock over an intra base macroblock is decoded so.
TEST_F(MbDecoderTest, IntraBaseAddsTheResidualToTheBaseTexture) {
  for (int trial = 0; trial < 200; ++trial) {
    Neighbourhood hood;
    MacroblockData& mb = hood.current;
    const bool viaBaseMode = trial % 2 == 0;
    mb.mbMode = viaBaseMode ? Inter16x16 : IntraBase;  // a base-mode macroblock's parsed mode is not used
    mb.baseModeFlag = viaBaseMode;
    mb.qp = static_cast<uint8_t>(12 + rng() % 30);
    mb.transformSize8x8Flag = rng() % 2;
    // Values 0 to 47 cover all 16 luma patterns with each of the 3 chroma patterns; 47 is 15 | 2
    // << 4.
    mb.cbpBits = CbpBits::fromCodedBlockPattern(static_cast<uint32_t>(rng() % 48));
    // Fills the whole store regardless of the pattern, so both decoders must ignore levels of
    // blocks that are not coded.
    randomLevels(rng, mb.coefficients->coefficient, CoefficientStore::Entries, 4);
    hood.build(static_cast<uint32_t>(rng() % 16));
    MacroblockData baseMb;
    baseMb.mbMode = IntraNxN;
    MbAccess baseAccess;
    baseAccess.current = &baseMb;
    Frame base(rng), frame(rng);
    Frame expected(frame);
    ScalingLists lists;
    ReferenceDecoder ref{expected, hood, lists};
    // Runs while the mode may still be Inter16x16; the decoder changes it to IntraBase afterwards,
    // as checked below.
    ref.decodeIntraBase(base);
    decoder.setSliceParameters(0, 0, false, lists, frame.picture, nullptr);
    MbBaseInputs inputs;
    inputs.texture = base.picture.planes();
    ASSERT_EQ(decoder.decodeEnhancement(hood.access, &baseAccess, inputs, true), Ok) << trial;
    EXPECT_EQ(mb.mbMode, IntraBase);
    expectSameFrame(frame, expected, "trial " + std::to_string(trial));
  }
}

// Inter enhancement macroblocks without a motion compensator, and base mode over an inter base
// macroblock without one, fail; IntraBase without base texture fails.
TEST_F(MbDecoderTest, EnhancementMacroblocksWithoutWhatTheyNeedFail) {
  Frame frame(rng);
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, frame.picture, nullptr);
  MacroblockData interBase;
  interBase.mbMode = Inter16x16;
  MbAccess interBaseAccess;
  interBaseAccess.current = &interBase;
  Neighbourhood hood;
  hood.build(15);
  hood.current.mbMode = Inter16x16;
  EXPECT_EQ(decoder.decodeEnhancement(hood.access, nullptr, MbBaseInputs{}, true), Failed);
  hood.current.baseModeFlag = true;
  EXPECT_EQ(decoder.decodeEnhancement(hood.access, &interBaseAccess, MbBaseInputs{}, true), Failed);
  // Each case undoes the flag of the one before, so only the missing base texture is left to cause
  // the failure.
  hood.current.baseModeFlag = false;
  hood.current.mbMode = IntraBase;
  EXPECT_EQ(decoder.decodeEnhancement(hood.access, nullptr, MbBaseInputs{}, true), Failed);
}

TEST_F(MbDecoderTest, DequantisationKeepsTheParsedLevelsAndUsesTheCrOffset) {
  Neighbourhood hood;
  MacroblockData& mb = hood.current;
  mb.mbMode = IntraNxN;
  mb.qp = 30;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x20);  // chroma DC and AC, no luma
  CoefficientStore& store = *mb.coefficients;
  store.coefficient[256] = 1;  // Cb DC of block 0
  store.coefficient[320] = 1;  // Cr DC of block 0
  hood.build(15);
  Frame frame(rng);
  // Only Cr has an offset. With QP 30 the table input is 30 for Cb and 42 for Cr, so using one
  // offset for both would show.
  decoder.setSliceParameters(0, 12, false, ScalingLists{}, frame.picture, nullptr);
  ASSERT_EQ(decoder.dequantiseMb(hood.access), Ok);
  EXPECT_EQ(store.level[256], 1);
  EXPECT_EQ(store.level[320], 1);
  // A single DC level of 1 spreads over the four blocks as (16 * v << QPc / 6) >> 5.
  int qpcCb = 29, qpcCr = 37;  // QPc of 30 and 42
  // The quotient by 6 is the shift and the remainder selects the factor: 29 gives shift 4 and
  // remainder 5, 37 gives shift 6 and remainder 1.
  EXPECT_EQ(decoder.dequantised()[256], (16 * reconref::normAdjust4x4(qpcCb % 6, 0, 0) << (qpcCb / 6)) >> 5);
  EXPECT_EQ(decoder.dequantised()[320], (16 * reconref::normAdjust4x4(qpcCr % 6, 0, 0) << (qpcCr / 6)) >> 5);
  EXPECT_EQ(decoder.codedLumaBlocks(), 0u);
  // All eight chroma bits are set although only two levels are nonzero: the flags follow the coded
  // block pattern here and not the level values.
  EXPECT_EQ(decoder.codedChromaBlocks(), 0xFFu);
}

}  // namespace
}  // namespace h264

namespace h264 {
namespace {

// Inter macroblocks take the inter lists (3, 4, 5 and 7): checked on the dequantised copy.
TEST(MbDecoderDequantisationTest, InterMacroblocksUseTheInterScalingLists) {
  std::mt19937 rng(77);
  MbDecoder decoder;
  for (int trial = 0; trial < 40; ++trial) {
    bool transform8x8 = trial % 2;
    // The lists are never flat here, so picking an intra list instead of an inter one changes the
    // results.
    ScalingLists lists = randomLists(rng, false);
    Neighbourhood hood;
    MacroblockData& mb = hood.current;
    mb.mbMode = Inter16x16;
    mb.transformSize8x8Flag = transform8x8;
    mb.qp = static_cast<uint8_t>(rng() % 36);
    mb.cbpBits = CbpBits::fromCodedBlockPattern(static_cast<uint32_t>(rng() % 48));
    CoefficientStore& store = *mb.coefficients;
    randomLevels(rng, store.coefficient, CoefficientStore::Entries, 3);
    hood.build(15);
    int cbOffset = static_cast<int>(rng() % 5) - 2, crOffset = static_cast<int>(rng() % 5) - 2;
    Frame frame(rng);
    decoder.setSliceParameters(cbOffset, crOffset, false, lists, frame.picture, nullptr);
    ASSERT_EQ(decoder.dequantiseMb(hood.access), Ok);
    const int16_t* d = decoder.dequantised();
    uint32_t lumaCbp = CbpBits::lumaCbp(mb.cbpBits);
    for (int k = 0; k < 4; ++k) {
      if (!(lumaCbp & (1u << k))) continue;
      if (transform8x8) {
        for (int i = 0; i < 64; ++i)
          ASSERT_EQ(d[64 * k + i], reconref::scale8x8(store.level[64 * k + i], lists.list8x8[1][i], mb.qp, i / 8, i % 8));
      } else {
        for (int sub : {0, 1, 4, 5}) {
          // Raster index of a 4x4 block inside quarter k: for k = 3 and sub = 5 it is 2 + 8 + 5 =
          // 15.
          int b = 2 * (k & 1) + 8 * (k >> 1) + sub;
          for (int i = 0; i < 16; ++i)
            ASSERT_EQ(d[16 * b + i], reconref::scale4x4(store.level[16 * b + i], lists.list4x4[3][i], mb.qp, i / 4, i % 4));
        }
      }
    }
    uint32_t chromaCbp = CbpBits::chromaCbp(mb.cbpBits);
    for (int c = 0; chromaCbp == 2 && c < 2; ++c) {
      int qpc = ReferenceDecoder::kChromaQpOf(mb.qp + (c == 0 ? cbOffset : crOffset));
      for (int blk = 0; blk < 4; ++blk)
        for (int i = 1; i < 16; ++i) {
          int e = 256 + 64 * c + 16 * blk + i;
          ASSERT_EQ(d[e], reconref::scale4x4(store.level[e], lists.list4x4[4 + c][i], qpc, i / 4, i % 4));
        }
    }
  }
}

}  // namespace
}  // namespace h264

namespace h264 {
namespace {

// Records as a damaged stream could leave them: the decoder either fails the macroblock or
// writes inside its own 16x16 area, never elsewhere (the sanitizer build checks the accesses).
TEST(MbDecoderRobustnessTest, HostileRecordsStayInsideTheMacroblock) {
  std::mt19937 rng(99);
  MbDecoder decoder;
  for (int trial = 0; trial < 2000; ++trial) {
    Neighbourhood hood;
    MacroblockData& mb = hood.current;
    // Draws reach beyond the valid ranges on purpose: modes from -2 to 37, QP up to 55, chroma
    // modes up to 5 and prediction modes from -2 to 9.
    mb.mbMode = static_cast<int32_t>(rng() % 40) - 2;
    mb.qp = static_cast<uint8_t>(rng() % 56);
    mb.cbpBits = static_cast<uint32_t>(rng());
    mb.transformSize8x8Flag = rng() % 2;
    mb.chromaPredMode = static_cast<uint8_t>(rng() % 6);
    for (int8_t& m : mb.intraPredModes) m = static_cast<int8_t>(rng() % 12) - 2;
    CoefficientStore& store = *mb.coefficients;
    for (int k = 0; k < CoefficientStore::Entries; ++k) store.coefficient[k] = static_cast<int16_t>(rng());
    hood.constrained = rng() % 2;
    hood.build(static_cast<uint32_t>(rng() % 16));
    Frame frame(rng);
    Frame before(frame);
    decoder.setSliceParameters(static_cast<int>(rng() % 25) - 12, static_cast<int>(rng() % 25) - 12, hood.constrained,
                               randomLists(rng, rng() % 2), frame.picture, nullptr);
    static_cast<void>(decoder.decodeBase(hood.access, true));  // failing the macroblock is one of the two answers
    // Covers the picture and a 16 sample ring around it, 8 for chroma, which lies inside the
    // frame's margins. The macroblock's own area is skipped, since its content may be anything.
    for (int y = -16; y < 48 + 16; ++y)
      for (int x = -16; x < 48 + 16; ++x) {
        bool inside = x >= 16 && x < 32 && y >= 16 && y < 32;
        if (!inside) {
          ASSERT_EQ(frame.luma(x, y), before.luma(x, y)) << trial;
        }
      }
    for (int c = 0; c < 2; ++c)
      for (int y = -8; y < 32; ++y)
        for (int x = -8; x < 32; ++x) {
          bool inside = x >= 8 && x < 16 && y >= 8 && y < 16;
          if (!inside) {
            ASSERT_EQ(frame.chroma(c, x, y), before.chroma(c, x, y)) << trial;
          }
        }
  }
}

}  // namespace
}  // namespace h264
