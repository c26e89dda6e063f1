// Residual blocks of the CABAC reader: coded_block_flag, significance map, last flags and
// levels of every block category (8x8 luma with its frame and field maps), written by the test
// encoder after the standard's context rules and read back into the coefficient store; the
// coded_block_flag contexts for every kind of neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cabac_test_support.h"
#include "syntax/scan_tables.h"

namespace {

using h264::CoefficientStore;
using h264::MacroblockData;
using h264::MbAccess;
using h264test::CabacSliceFixture;
using h264test::CabacSliceSetup;
using h264test::CabacTestWriter;
namespace ResidualKind = h264::ResidualKind;

// Tables 9-34 and 9-40: the first ctxIdx of each residual element per category 0..5.
constexpr int kCodedBlockFlagBase[5] = {85, 89, 93, 97, 101};
constexpr int kSignificantFrameBase[6] = {105, 120, 134, 149, 152, 402};
constexpr int kSignificantFieldBase[6] = {277, 292, 306, 321, 324, 436};
constexpr int kLastFrameBase[6] = {166, 181, 195, 210, 213, 417};
constexpr int kLastFieldBase[6] = {338, 353, 367, 382, 385, 451};
constexpr int kLevelBase[6] = {227, 237, 247, 257, 266, 426};

// 9.3.2.3 and 9.3.3.1.3, as plainly as they read: one block's coefficients in scanning order
// (levelListIdx), at least one of them not zero.
void writeCoefficients(CabacTestWriter& w, int cat, bool field, const std::vector<int32_t>& c) {
  const int numCoeff = static_cast<int>(c.size());
  int last = numCoeff - 1;
  while (c[static_cast<size_t>(last)] == 0) --last;
  for (int i = 0; i < numCoeff - 1; ++i) {
    int sigInc = i;
    int lastInc = i;
    if (cat == 3) sigInc = lastInc = std::min(i, 2);  // Min(numDecod / NumC8x8, 2), NumC8x8 = 1
    if (cat == 5) {
      sigInc = field ? h264::kSignificantCoeffFlagCtxIdxInc8x8Field[i] : h264::kSignificantCoeffFlagCtxIdxInc8x8Frame[i];
      lastInc = h264::kLastSignificantCoeffFlagCtxIdxInc8x8[i];
    }
    bool significant = c[static_cast<size_t>(i)] != 0;
    w.decision((field ? kSignificantFieldBase : kSignificantFrameBase)[cat] + sigInc, significant);
    if (!significant) continue;
    w.decision((field ? kLastFieldBase : kLastFrameBase)[cat] + lastInc, i == last);
    if (i == last) break;
  }
  int numDecodAbsLevelGt1 = 0;
  int numDecodAbsLevelEq1 = 0;
  for (int i = last; i >= 0; --i) {
    int32_t value = c[static_cast<size_t>(i)];
    if (value == 0) continue;
    uint32_t absMinus1 = static_cast<uint32_t>(value < 0 ? -value : value) - 1;
    // Prefix: TU with cMax 14.
    uint32_t prefix = std::min(absMinus1, 14u);
    for (uint32_t bin = 0; bin < prefix + (absMinus1 < 14 ? 1 : 0); ++bin) {
      int inc = bin == 0 ? (numDecodAbsLevelGt1 != 0 ? 0 : std::min(4, 1 + numDecodAbsLevelEq1))
                         : 5 + std::min(4 - (cat == 3 ? 1 : 0), numDecodAbsLevelGt1);
      w.decision(kLevelBase[cat] + inc, bin < prefix ? 1 : 0);
    }
    if (absMinus1 >= 14) w.expGolombBypass(absMinus1 - 14, 0);
    w.bypass(value < 0 ? 1 : 0);
    if (absMinus1 == 0) {
      ++numDecodAbsLevelEq1;
    } else {
      ++numDecodAbsLevelGt1;
    }
  }
}

// Random coefficients: mostly small levels, some runs of ones, escapes and extremes.
std::vector<int32_t> randomCoefficients(std::mt19937& rng, int count) {
  std::vector<int32_t> c(static_cast<size_t>(count), 0);
  const int density = 1 + static_cast<int>(rng() % 8);
  for (int32_t& v : c) {
    if (static_cast<int>(rng() % 8) >= density) continue;
    uint32_t kind = rng() % 16;
    int32_t magnitude = kind < 9 ? 1 : kind < 13 ? 2 + static_cast<int32_t>(rng() % 14)
                                   : kind < 15 ? 15 + static_cast<int32_t>(rng() % 3000) : 32767;
    v = (rng() & 1) ? -magnitude : magnitude;
  }
  if (std::all_of(c.begin(), c.end(), [](int32_t v) { return v == 0; })) c[rng() % c.size()] = -1;
  if (rng() % 10 == 0) c.back() = (rng() & 1) ? -32768 : 3;  // the last position, without a last flag
  return c;
}

struct Category {
  const char* name;
  int cat;
  int kind;   // ResidualKind, or -1 for luma 8x8
  int block;  // block argument
  int numCoeff;
};
const Category kCategories[] = {
    {"lumaDc", 0, ResidualKind::LumaDc, 0, 16}, {"lumaAc", 1, ResidualKind::LumaAc, 0, 15},
    {"luma4x4", 2, ResidualKind::Luma4x4, 0, 16}, {"cbDc", 3, ResidualKind::ChromaDc, 0, 4},
    {"crDc", 3, ResidualKind::ChromaDc, 4, 4},   {"cbAc", 4, ResidualKind::ChromaAc, 0, 15},
    {"crAc", 4, ResidualKind::ChromaAc, 4, 15},  {"luma8x8", 5, -1, 0, 64}};

// The CoefficientStore entry of levelListIdx i.
int entryOf(const Category& k, int i, bool field) {
  const uint8_t* scan4x4 = field ? h264::fieldScan4x4.data() : h264::zigzagScan4x4.data();
  const uint8_t* scan8x8 = field ? h264::fieldScan8x8.data() : h264::zigzagScan8x8.data();
  switch (k.cat) {
    case 0: return 16 * scan4x4[i];
    case 1: return scan4x4[i + 1];
    case 2: return scan4x4[i];
    case 3: return CoefficientStore::CbOffset + 16 * k.block + 16 * i;
    case 4: return CoefficientStore::CbOffset + 16 * k.block + scan4x4[i + 1];
    default: return scan8x8[i];
  }
}

h264::Status readBlock(h264::CabacReader& reader, MbAccess& access, const Category& k, uint32_t& cbp) {
  if (k.kind < 0) return reader.readLuma8x8Block(access, 0, 0);
  if (k.kind == ResidualKind::ChromaDc || k.kind == ResidualKind::ChromaAc)
    return reader.readChromaBlock(access, k.block, k.kind);
  return reader.readLumaBlock(access, k.block, k.kind, cbp);
}

// A lone intra macroblock: every neighbour is unavailable and counts as coded, so the first
// block of each category has coded_block_flag context 3.
TEST(CabacResidualTest, EveryCategoryRoundTripsInFrameAndFieldScans) {
  std::mt19937 rng(12345);
  for (bool fieldPicture : {false, true}) {
    for (const Category& k : kCategories) {
      for (int trial = 0; trial < 40; ++trial) {
        CabacSliceSetup setup;
        setup.widthInMbs = 1;
        setup.heightInMbs = 2;
        setup.fieldPicture = fieldPicture;
        CabacSliceFixture f(setup);
        std::vector<int32_t> c = randomCoefficients(rng, k.numCoeff);
        bool coded = k.cat == 5 || trial % 5 != 0;
        if (k.cat != 5) f.writer().decision(kCodedBlockFlagBase[k.cat] + 3, coded);
        if (coded) writeCoefficients(f.writer(), k.cat, fieldPicture, c);
        MbAccess& access = f.start(0);
        access.current->mbMode = h264::Intra16x16;
        uint32_t cbp = 0xFFFF;
        ASSERT_EQ(readBlock(f.reader(), access, k, cbp), h264::Ok) << k.name << " trial " << trial;
        const CoefficientStore& store = *access.current->coefficients;
        for (int i = 0; i < k.numCoeff; ++i) {
          int32_t expected = coded ? c[static_cast<size_t>(i)] : 0;
          ASSERT_EQ(store.coefficient[entryOf(k, i, fieldPicture)], expected) << k.name << " trial " << trial << " i " << i;
          ASSERT_EQ(store.level[entryOf(k, i, fieldPicture)], expected);
        }
        uint32_t bits = access.current->codedBlockBits;
        switch (k.cat) {
          case 0: EXPECT_EQ(bits, coded ? 1u << 26 : 0u); break;
          case 1:
          case 2:
            EXPECT_EQ(bits, coded ? 1u : 0u);
            EXPECT_EQ(cbp, coded ? 0xFFFFu : 0xFFFEu);
            break;
          case 3: EXPECT_EQ(bits, coded ? 1u << (24 + k.block / 4) : 0u); break;
          case 4: EXPECT_EQ(bits, coded ? 1u << (16 + k.block) : 0u); break;
          case 5: EXPECT_EQ(bits, 0x0033u); break;
        }
        f.expectEnd();
      }
    }
  }
}

// A field macroblock of a frame picture uses the field scans and the field contexts too.
TEST(CabacResidualTest, FieldMacroblocksUseFieldContextsAndScans) {
  std::mt19937 rng(8);
  for (const Category& k : {kCategories[2], kCategories[7]}) {
    CabacSliceSetup setup;
    setup.widthInMbs = 1;
    setup.heightInMbs = 2;
    CabacSliceFixture f(setup);
    std::vector<int32_t> c = randomCoefficients(rng, k.numCoeff);
    if (k.cat != 5) f.writer().decision(kCodedBlockFlagBase[k.cat] + 3, 1);
    writeCoefficients(f.writer(), k.cat, true, c);
    MbAccess& access = f.start(0);
    access.current->mbMode = h264::IntraNxN;
    access.current->fieldFlag = true;
    uint32_t cbp = 0xFFFF;
    ASSERT_EQ(readBlock(f.reader(), access, k, cbp), h264::Ok);
    for (int i = 0; i < k.numCoeff; ++i)
      EXPECT_EQ(access.current->coefficients->coefficient[entryOf(k, i, true)], c[static_cast<size_t>(i)]);
    f.expectEnd();
  }
}

TEST(CabacResidualTest, LevelsBeyondSixteenBitsFail) {
  for (uint32_t absMinus1 : {32767u, 40000u}) {  // +32768 does not fit; neither does 40001
    CabacSliceSetup setup;
    setup.widthInMbs = 1;
    setup.heightInMbs = 1;
    CabacSliceFixture f(setup);
    CabacTestWriter& w = f.writer();
    w.decision(kCodedBlockFlagBase[2] + 3, 1);
    w.decision(kSignificantFrameBase[2], 1);
    w.decision(kLastFrameBase[2], 1);
    w.decision(kLevelBase[2] + 1, 1);
    for (int bin = 1; bin < 14; ++bin) w.decision(kLevelBase[2] + 5, 1);
    w.expGolombBypass(absMinus1 - 14, 0);
    w.bypass(0);
    MbAccess& access = f.start(0);
    access.current->mbMode = h264::IntraNxN;
    uint32_t cbp = 0xFFFF;
    EXPECT_EQ(f.reader().readLumaBlock(access, 0, ResidualKind::Luma4x4, cbp), h264::Failed);
    EXPECT_EQ(access.current->coefficients->coefficient[0], 0) << "a block read in part is not stored";
  }
}

// ---------------------------------------------------------------------------------------------
// coded_block_flag contexts

enum class Nb { None, Pcm, Skipped, Set, Clear };

// condTermFlagN of 9.3.3.1.1.9 for the neighbour kinds.
int expectedCondition(Nb n, bool currentIntra) {
  switch (n) {
    case Nb::None: return currentIntra ? 1 : 0;
    case Nb::Pcm: return 1;
    case Nb::Skipped: return 0;
    case Nb::Set: return 1;
    case Nb::Clear: return 0;
  }
  return 0;
}

// A neighbour record as parsing leaves it; `bit` is the neighbouring block's codedBlockBits bit.
void setNeighbour(CabacSliceFixture& f, uint32_t address, Nb kind, int bit) {
  if (kind == Nb::None) return;
  MacroblockData& mb = f.neighbour(address);
  mb.skipFlag = kind == Nb::Skipped;
  mb.mbMode = kind == Nb::Pcm ? h264::IntraPcm : kind == Nb::Skipped ? h264::Skip : h264::Intra16x16 + 12 + 8;
  mb.cbpBits = kind == Nb::Pcm || kind == Nb::Skipped ? 0 : h264::CbpBits::fromCodedBlockPattern(0x2F);
  mb.codedBlockBits = kind == Nb::Pcm ? 0xFFFFu : kind == Nb::Set ? (1u << bit) : 0u;
}

TEST(CabacResidualTest, CodedBlockFlagContextsForEveryNeighbourKind) {
  // The block read, the neighbour bits of A (left macroblock) and B (above macroblock).
  struct Target {
    const Category* category;
    int bitA;
    int bitB;
  };
  const Target targets[] = {{&kCategories[0], 26, 26}, {&kCategories[1], 3, 12}, {&kCategories[2], 3, 12},
                            {&kCategories[3], 24, 24}, {&kCategories[4], 25, 25}, {&kCategories[5], 17, 18},
                            {&kCategories[6], 21, 22}};
  const Nb kinds[] = {Nb::None, Nb::Pcm, Nb::Skipped, Nb::Set, Nb::Clear};
  for (const Target& t : targets) {
    const Category& k = *t.category;
    for (bool intra : {true, false}) {
      if (k.cat < 2 && !intra) continue;  // Intra16x16 blocks
      for (Nb a : kinds) {
        for (Nb b : kinds) {
          CabacSliceFixture f(CabacSliceSetup{3, 3, 0});
          setNeighbour(f, 3, a, t.bitA);
          setNeighbour(f, 1, b, t.bitB);
          int inc = expectedCondition(a, intra) + 2 * expectedCondition(b, intra);
          f.writer().decision(kCodedBlockFlagBase[k.cat] + inc, 0);
          MbAccess& access = f.start(4);
          access.current->mbMode = intra ? (k.cat < 2 ? h264::Intra16x16 + 12 : h264::IntraNxN) : h264::Inter16x16;
          uint32_t cbp = 0xFFFF;
          ASSERT_EQ(readBlock(f.reader(), access, k, cbp), h264::Ok);
          f.expectEnd();
        }
      }
    }
  }
}

// Inside the macroblock the blocks read before are the neighbours; an 8x8-transform neighbour
// with its cbp bit set counts as coded (its blocks have no flag of their own).
TEST(CabacResidualTest, CodedBlockFlagContextsInsideTheMacroblockAndNextTo8x8Blocks) {
  CabacSliceFixture f(CabacSliceSetup{3, 3, 0});
  MacroblockData& left = f.neighbour(3);
  left.mbMode = h264::Inter16x16;
  left.transformSize8x8Flag = true;
  left.cbpBits = h264::CbpBits::fromCodedBlockPattern(0x02);  // 8x8 block 1 only (4x4 blocks 2, 3, 6, 7)
  left.codedBlockBits = h264::CbpBits::blocksOf8x8[1];
  // Blocks 0, 1, 4, 5 of an inter macroblock without above neighbour: flags 1, 0, 0, 1.
  // Block 0: A = left block 3 (coded 8x8) -> 1, B unavailable -> 0.
  // Block 1: A = block 0 (1), B unavailable. Block 4: A = left block 7 (1), B = block 0 (1).
  // Block 5: A = block 4 (0), B = block 1 (0).
  const int incs[4] = {1, 1, 3, 0};
  const uint32_t flags[4] = {1, 0, 0, 1};
  std::mt19937 rng(4);
  std::vector<std::vector<int32_t>> blocks;
  for (int i = 0; i < 4; ++i) {
    f.writer().decision(kCodedBlockFlagBase[2] + incs[i], flags[i]);
    blocks.push_back(randomCoefficients(rng, 16));
    if (flags[i]) writeCoefficients(f.writer(), 2, false, blocks.back());
  }
  MbAccess& access = f.start(4);
  access.current->mbMode = h264::Inter16x16;
  access.current->cbpBits = h264::CbpBits::fromCodedBlockPattern(0x01);
  const int order[4] = {0, 1, 4, 5};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(f.reader().readLumaBlock(access, order[i], ResidualKind::Luma4x4, access.current->cbpBits), h264::Ok);
  EXPECT_EQ(access.current->codedBlockBits, 0x21u);
  EXPECT_EQ(access.current->cbpBits & 0xFFFF, 0x21u);  // blocks without coefficients are cleared
  EXPECT_EQ(h264::CbpBits::lumaCbp(access.current->cbpBits), 1u);
  f.expectEnd();
}

// Chroma AC blocks take their neighbours from the same component.
TEST(CabacResidualTest, ChromaAcContextsWithinEachComponent) {
  CabacSliceFixture f(CabacSliceSetup{3, 3, 0});
  std::mt19937 rng(9);
  // Cb blocks 0..3 flags 1 1 0 1, Cr blocks 0..3 flags 0 1 1 0; no neighbour macroblocks (inter: 0).
  const uint32_t flags[8] = {1, 1, 0, 1, 0, 1, 1, 0};
  auto flagOf = [&](int component, int block) { return static_cast<int>(flags[4 * component + block]); };
  std::vector<std::vector<int32_t>> blocks;
  for (int block = 0; block < 8; ++block) {
    int component = block / 4;
    int b = block % 4;
    int condA = (b & 1) ? flagOf(component, b - 1) : 0;
    int condB = b >= 2 ? flagOf(component, b - 2) : 0;
    f.writer().decision(kCodedBlockFlagBase[4] + condA + 2 * condB, flags[block]);
    blocks.push_back(randomCoefficients(rng, 15));
    if (flags[block]) writeCoefficients(f.writer(), 4, false, blocks.back());
  }
  MbAccess& access = f.start(4);
  access.current->mbMode = h264::Inter16x16;
  for (int block = 0; block < 8; ++block)
    ASSERT_EQ(f.reader().readChromaBlock(access, block, ResidualKind::ChromaAc), h264::Ok) << block;
  EXPECT_EQ(access.current->codedBlockBits, 0x6Bu << 16);
  f.expectEnd();
}

}  // namespace
