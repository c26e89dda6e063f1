// Residual blocks of the CAVLC reader: hand-coded bit strings, random round trips through the
// test encoder for every nC class and block kind, the 8x8 interleave, and refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "macroblock/cavlc_tables.h"
#include "parser_test_support.h"
#include "syntax/scan_tables.h"

namespace {

using h264::CoefficientStore;
using h264::MbAccess;
namespace ResidualKind = h264::ResidualKind;
using h264test::CavlcTestWriter;
using h264test::SliceFixture;

// Block kinds as the tests address them: where nC comes from and where coefficients go.
struct BlockKind {
  const char* name;
  int kind;
  int block;         // block argument of the read
  int maxNumCoeff;
  int firstScan;     // scan position of coefficient 0
};
constexpr BlockKind kLuma4x4{"luma4x4", ResidualKind::Luma4x4, 5, 16, 0};
constexpr BlockKind kLumaAc{"lumaAc", ResidualKind::LumaAc, 5, 15, 1};
constexpr BlockKind kLumaDc{"lumaDc", ResidualKind::LumaDc, 0, 16, 0};
constexpr BlockKind kChromaDc{"chromaDc", ResidualKind::ChromaDc, 4, 4, 0};
constexpr BlockKind kChromaAc{"chromaAc", ResidualKind::ChromaAc, 3, 15, 1};  // Cb block 3

// Sets the neighbour counts inside the macroblock so that the block's nC is the given value
// (block 5: A is block 4, B block 1; Cb block 3: A is Cb 2, B Cb 1; Intra16x16 DC: block 0 of a
// lone macroblock has no neighbours, nC 0).
void presetNc(MbAccess& access, const BlockKind& kind, int nC) {
  uint8_t* counts = access.current->coefficients->totalCoeff;
  if (kind.kind == ResidualKind::ChromaAc) {
    counts[16 + 2] = counts[16 + 1] = static_cast<uint8_t>(nC);
  } else if (kind.kind != ResidualKind::ChromaDc && kind.kind != ResidualKind::LumaDc) {
    counts[4] = counts[1] = static_cast<uint8_t>(nC);
  }
}

h264::Status readBlock(h264::CavlcReader& reader, MbAccess& access, const BlockKind& kind) {
  uint32_t cbp = ~0u;
  if (kind.kind == ResidualKind::ChromaDc || kind.kind == ResidualKind::ChromaAc)
    return reader.readChromaBlock(access, kind.block, kind.kind);
  return reader.readLumaBlock(access, kind.block, kind.kind, cbp);
}

// The CoefficientStore entry of coefficient i of the block (frame scan).
int entryOf(const BlockKind& kind, int i) {
  int scanPosition = kind.firstScan + i;
  switch (kind.kind) {
    case ResidualKind::LumaDc: return 16 * h264::zigzagScan4x4[scanPosition];
    case ResidualKind::ChromaDc: return CoefficientStore::CrOffset + 16 * i;
    case ResidualKind::ChromaAc: return CoefficientStore::CbOffset + 16 * kind.block + h264::zigzagScan4x4[scanPosition];
    default: return 16 * kind.block + h264::zigzagScan4x4[scanPosition];
  }
}

int totalCoeffEntry(const BlockKind& kind) {
  return kind.kind == ResidualKind::ChromaAc ? 16 + kind.block : kind.block;
}

struct HandCase {
  const char* name;
  BlockKind kind;
  int nC;
  std::string bits;
  std::vector<std::pair<int, int>> coefficients;  // (coefficient index, level)
  bool valid;
};

// Bits worked out from the code tables of the standard by hand.
std::vector<HandCase> handCases() {
  auto bitsOf = [](const h264::VlcCode& c) {
    std::string s;
    for (int i = c.length - 1; i >= 0; --i) s += ((c.code >> i) & 1) ? '1' : '0';
    return s;
  };
  auto token = [&](int nC, int t1, int tc) { return bitsOf(CavlcTestWriter::coeffToken(nC, t1, tc)); };
  auto zeros = [&](int tc, int tz) { return bitsOf(h264::kTotalZeros4x4[tc][tz]); };
  std::string eleven2s;  // ten levels of 2 with suffixLength 1: prefix 1, suffix 0
  for (int i = 0; i < 10; ++i) eleven2s += "010";
  std::vector<std::pair<int, int>> elevenCoefficients;
  for (int i = 0; i <= 10; ++i) elevenCoefficients.push_back({i, 2});
  std::vector<std::pair<int, int>> elevenCoefficientsEscape = elevenCoefficients;
  elevenCoefficientsEscape.back().second = -17;
  std::string ten2sLength2;  // levelCode 2 with suffixLength 2: prefix 0, suffix 10
  for (int i = 0; i < 10; ++i) ten2sLength2 += "110";
  return {
      // The textbook block 0 3 -1 0 / 0 -1 1 0 / 1 0 0 0 / 0 0 0 0: five coefficients, three
      // trailing ones, total_zeros 3, runs 1 0 0 1.
      {"textbook", kLuma4x4, 0, "0000100 011 1 0010 111 10 1 1 01", {{1, 3}, {3, 1}, {4, -1}, {5, -1}, {7, 1}}, true},
      {"empty nC0", kLuma4x4, 0, "1", {}, true},
      {"empty nC2", kLuma4x4, 2, "11", {}, true},
      {"empty nC4", kLuma4x4, 5, "1111", {}, true},
      {"empty fixed length", kLuma4x4, 8, "000011", {}, true},
      // nC >= 8: xxxxyy = TotalCoeff - 1, TrailingOnes; one -1 at position 0 (total_zeros 0).
      {"fixed length one", kLuma4x4, 9, "000001 1 1", {{0, -1}}, true},
      {"fixed length not a code 000010", kLuma4x4, 8, "000010 1111", {}, false},
      {"fixed length not a code 000111", kLuma4x4, 16, "000111 1111", {}, false},
      // level_prefix 14 with suffixLength 0: 4-bit suffix. 9 -> levelCode 14, 10 -> 16, -9 -> 15.
      {"prefix 14 value 9", kLuma4x4, 0, token(0, 0, 1) + "00000000000000 1 0000 1", {{0, 9}}, true},
      {"prefix 14 value 10", kLuma4x4, 0, token(0, 0, 1) + "00000000000000 1 0010 1", {{0, 10}}, true},
      {"prefix 14 value -9", kLuma4x4, 0, token(0, 0, 1) + "00000000000000 1 0001 1", {{0, -9}}, true},
      // level_prefix 15 with suffixLength 0: 12-bit suffix plus 15; 17 -> levelCode 30.
      {"prefix 15 value 17", kLuma4x4, 0, token(0, 0, 1) + "000000000000000 1 000000000000 1", {{0, 17}}, true},
      // level_prefix 16: 13-bit suffix plus (1 << 13) - 4096; levelCode 4126 -> 2065.
      {"prefix 16 value 2065", kLuma4x4, 0, token(0, 0, 1) + "0000000000000000 1 0000000000000 1", {{0, 2065}}, true},
      {"prefix 16 value 4113", kLuma4x4, 0, token(0, 0, 1) + "0000000000000000 1 1000000000000 1", {{0, 4113}}, true},
      // level_prefix 15 with suffixLength 1 (eleven coefficients): levelCode 30 + suffix.
      // level_prefix 15 with suffixLength 1 (eleven coefficients): levelCode 30 + suffix 1 + 2
      // (first level) = 33 is -17, which raises suffixLength to 2 for the ten levels of 2.
      {"prefix 15 suffixLength 1", kLuma4x4, 0, token(0, 0, 11) + "000000000000000 1 000000000001" + ten2sLength2 +
           zeros(11, 0), elevenCoefficientsEscape, true},
      // Eleven levels of 2 and no trailing one start with suffixLength 1; total_zeros 0 is 0000.
      {"suffixLength starts at 1", kLuma4x4, 0, token(0, 0, 11) + "10" + eleven2s + zeros(11, 0), elevenCoefficients, true},
      // A first level above 3 makes suffixLength 2: 4 (levelCode 4, prefix 4) then 3 (levelCode
      // 4 with suffixLength 2: prefix 1, suffix 00) at positions 1 and 0.
      {"suffixLength jumps to 2", kLuma4x4, 0, token(0, 0, 2) + "00001" + "0100" + zeros(2, 0), {{0, 3}, {1, 4}}, true},
      // total_zeros 13 and a run of 13 with zerosLeft above 6.
      {"long run", kLuma4x4, 0, token(0, 2, 2) + "00" + "000001" + "0000000001", {{0, 1}, {14, 1}}, true},
      // run_before 8 with zerosLeft 7.
      {"run beyond zerosLeft", kLuma4x4, 0, token(0, 2, 2) + "00" + zeros(2, 7) + "00001", {}, false},
      // total_zeros 15 fits a 16-coefficient block only.
      {"AC total_zeros beyond the block", kLumaAc, 0, token(0, 1, 1) + "0" + zeros(1, 15), {}, false},
      // One -1 at position 2 of a chroma DC block: total_zeros 2 of the chroma DC table.
      {"chroma DC", kChromaDc, -1, "1 1 001", {{2, -1}}, true},
      {"AC block sixteen coefficients", kLumaAc, 0, token(0, 0, 16), {}, false},
  };
}

TEST(CavlcResidual, HandCodedBlocks) {
  for (const HandCase& c : handCases()) {
    SCOPED_TRACE(c.name);
    SliceFixture fixture;
    CavlcTestWriter writer;
    writer.pattern(c.bits);
    size_t written = writer.bits().bitCount();
    ASSERT_EQ(fixture.start(writer), h264::Ok);
    MbAccess& access = fixture.access(0);
    presetNc(access, c.kind, c.nC);
    h264::Status status = h264::Ok;
    try {
      status = readBlock(fixture.reader(), access, c.kind);
    } catch (const h264::BitReadBuffer::ReadStop&) {
      status = h264::EndOfBits;
    }
    if (!c.valid) {
      EXPECT_NE(status, h264::Ok);
      continue;
    }
    ASSERT_EQ(status, h264::Ok);
    EXPECT_EQ(fixture.bits().bitsLeft(), 1u) << "consumed " << written - (fixture.bits().bitsLeft() - 1) << " of "
                                             << written;
    std::vector<int16_t> expected(CoefficientStore::Entries, 0);
    for (auto [index, level] : c.coefficients) expected[entryOf(c.kind, index)] = static_cast<int16_t>(level);
    const CoefficientStore& store = *access.current->coefficients;
    for (int e = 0; e < CoefficientStore::Entries; ++e) {
      ASSERT_EQ(store.coefficient[e], expected[e]) << "entry " << e;
      ASSERT_EQ(store.level[e], expected[e]) << "entry " << e;
    }
    if (c.kind.kind != ResidualKind::ChromaDc) {
      EXPECT_EQ(store.totalCoeff[totalCoeffEntry(c.kind)], c.coefficients.size());
    }
  }
}

// Levels with the sizes that take every branch: trailing ones, small levels, the escapes.
int32_t randomLevel(std::mt19937& random) {
  int32_t magnitude;
  uint32_t pick = random() % 100;
  if (pick < 50)
    magnitude = 1;
  else if (pick < 80)
    magnitude = 2 + static_cast<int32_t>(random() % 14);
  else if (pick < 93)
    magnitude = 16 + static_cast<int32_t>(random() % 3000);
  else
    magnitude = 3000 + static_cast<int32_t>(random() % 29768);
  if (random() & 1) return magnitude == 32768 ? -32768 : -magnitude;
  return magnitude;
}

TEST(CavlcResidual, RandomBlocksRoundTripForEveryNcClassAndKind) {
  struct Case {
    BlockKind kind;
    int nC;
  };
  const Case cases[] = {
      {kLuma4x4, 0}, {kLuma4x4, 1}, {kLuma4x4, 2}, {kLuma4x4, 3}, {kLuma4x4, 4},  {kLuma4x4, 7},
      {kLuma4x4, 8}, {kLuma4x4, 16}, {kLumaAc, 0},  {kLumaAc, 2},  {kLumaAc, 6},   {kLumaAc, 11},
      {kLumaDc, 0},  {kChromaDc, -1}, {kChromaAc, 0}, {kChromaAc, 3}, {kChromaAc, 5}, {kChromaAc, 9},
  };
  std::mt19937 random(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + " nC " + std::to_string(c.nC));
    constexpr int kBlocks = 300;
    std::vector<std::vector<int32_t>> blocks;
    CavlcTestWriter writer;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<int32_t> levels(c.kind.maxNumCoeff, 0);
      int count = static_cast<int>(random() % (c.kind.maxNumCoeff + 1));
      for (int k = 0; k < count; ++k) levels[random() % c.kind.maxNumCoeff] = randomLevel(random);
      if (b % 7 == 0)  // runs of trailing ones
        for (int k = 0; k < c.kind.maxNumCoeff; ++k) levels[k] = (random() % 3 == 0) ? ((random() & 1) ? 1 : -1) : 0;
      writer.residualBlock(levels.data(), c.kind.maxNumCoeff, c.nC);
      blocks.push_back(levels);
    }
    SliceFixture fixture;
    ASSERT_EQ(fixture.start(writer), h264::Ok);
    MbAccess& access = fixture.access(0);
    for (int b = 0; b < kBlocks; ++b) {
      access.current->coefficients->clear();
      presetNc(access, c.kind, c.nC);
      ASSERT_EQ(readBlock(fixture.reader(), access, c.kind), h264::Ok) << "block " << b;
      std::vector<int16_t> expected(CoefficientStore::Entries, 0);
      int nonZero = 0;
      for (int i = 0; i < c.kind.maxNumCoeff; ++i) {
        expected[entryOf(c.kind, i)] = static_cast<int16_t>(blocks[b][i]);
        nonZero += blocks[b][i] != 0;
      }
      const CoefficientStore& store = *access.current->coefficients;
      for (int e = 0; e < CoefficientStore::Entries; ++e) ASSERT_EQ(store.coefficient[e], expected[e]) << "block " << b;
      if (c.kind.kind != ResidualKind::ChromaDc) {
        ASSERT_EQ(store.totalCoeff[totalCoeffEntry(c.kind)], nonZero) << "block " << b;
      }
    }
    EXPECT_EQ(fixture.bits().bitsLeft(), 1u);
  }
}

TEST(CavlcResidual, LevelBeyondSixteenBitsIsRefused) {
  for (int32_t level : {32768, -32769, 40000}) {
    SCOPED_TRACE(level);
    CavlcTestWriter writer;
    int32_t levels[16] = {level};
    writer.residualBlock(levels, 16, 0);
    SliceFixture fixture;
    ASSERT_EQ(fixture.start(writer), h264::Ok);
    EXPECT_EQ(readBlock(fixture.reader(), fixture.access(0), kLuma4x4), h264::Failed);
  }
  // The extremes themselves are accepted.
  for (int32_t level : {32767, -32768}) {
    CavlcTestWriter writer;
    int32_t levels[16] = {level};
    writer.residualBlock(levels, 16, 0);
    SliceFixture fixture;
    ASSERT_EQ(fixture.start(writer), h264::Ok);
    MbAccess& access = fixture.access(0);
    presetNc(access, kLuma4x4, 0);
    ASSERT_EQ(readBlock(fixture.reader(), access, kLuma4x4), h264::Ok);
    EXPECT_EQ(access.current->coefficients->coefficient[16 * 5], level);
  }
}

// nC from the neighbouring macroblocks: averaged when both are there, the one available
// otherwise; a macroblock of another slice counts as unavailable.
TEST(CavlcResidual, NcFromNeighbouringMacroblocks) {
  h264test::SliceSetup setup;
  setup.widthInMbs = 2;
  setup.heightInMbs = 2;
  SliceFixture fixture(setup);
  CavlcTestWriter writer;
  // Block 0 of macroblock 3: left is block 3 of macroblock 2, above block 12 of macroblock 1.
  // With counts 4 and 7 nC = 6: the nC 4..7 code "1111" is an empty block.
  writer.pattern("1111");
  // Block 4 of macroblock 1: its left neighbour (block 7 of macroblock 0, count 16) belongs to
  // another slice, so nC is that of the block above (0).
  writer.pattern("1");
  ASSERT_EQ(fixture.start(writer), h264::Ok);
  for (uint32_t a = 0; a < 3; ++a) fixture.access(a);  // touch 0..2 in this slice
  fixture.control().mb(2).coefficients->totalCoeff[3] = 4;
  fixture.control().mb(1).coefficients->totalCoeff[12] = 7;
  uint32_t cbp = ~0u;
  MbAccess& access = fixture.access(3);
  ASSERT_EQ(fixture.reader().readLumaBlock(access, 0, ResidualKind::Luma4x4, cbp), h264::Ok);
  EXPECT_EQ(cbp & 1, 0u) << "an empty block clears its cbp bit";
  fixture.control().mb(0).sliceId = 99;  // another slice
  fixture.control().mb(0).coefficients->totalCoeff[7] = 16;
  MbAccess& second = fixture.access(1);
  ASSERT_EQ(fixture.reader().readLumaBlock(second, 4, ResidualKind::Luma4x4, cbp), h264::Ok);
  EXPECT_EQ(fixture.bits().bitsLeft(), 1u);
}

// The four interleaved 4x4 parts of an 8x8 block: coefficient i of part j at 8x8 scan position
// 4i + j, each part with its own TotalCoeff; the whole 8x8 counts as coded when any part has
// coefficients.
TEST(CavlcResidual, Luma8x8InterleaveAndCodedBits) {
  SliceFixture fixture;
  CavlcTestWriter writer;
  int32_t parts[4][16] = {};
  parts[0][0] = 5;
  parts[0][3] = -1;
  parts[1][15] = 2;
  parts[3][7] = -300;
  // nC of each part from the parts before it (inside the 8x8 block of a lone macroblock).
  const int nC[4] = {0, 2, 2, 1};  // part 1: left part 0 (2); part 2: above part 0 (2);
                                   // part 3: left part 2 (0) and above part 1 (1): 1
  for (int j = 0; j < 4; ++j) writer.residualBlock(parts[j], 16, nC[j]);
  int32_t none[16] = {};
  for (int j = 0; j < 4; ++j) writer.residualBlock(none, 16, 0);
  ASSERT_EQ(fixture.start(writer), h264::Ok);
  MbAccess& access = fixture.access(0);
  access.current->cbpBits = h264::CbpBits::fromCodedBlockPattern(0x3);
  ASSERT_EQ(fixture.reader().readLuma8x8Block(access, 0, 0), h264::Ok);
  const CoefficientStore& store = *access.current->coefficients;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 16; ++i) {
      int raster = h264::zigzagScan8x8[4 * i + j];
      ASSERT_EQ(store.coefficient[raster], parts[j][i]) << "part " << j << " coefficient " << i;
    }
  }
  const int expectedCounts[4] = {2, 1, 0, 1};
  const int blocks[4] = {0, 1, 4, 5};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(store.totalCoeff[blocks[j]], expectedCounts[j]);
  EXPECT_EQ(access.current->codedBlockBits & 0xFFFF, 0x0033u) << "part 2 has no coefficients yet counts as coded";
  EXPECT_EQ(access.current->cbpBits & 0xFFFF, 0x00FFu);

  // An 8x8 block whose four parts are empty is not coded.
  ASSERT_EQ(fixture.reader().readLuma8x8Block(access, 2, 1), h264::Ok);
  EXPECT_EQ(access.current->codedBlockBits & 0xFFFF, 0x0033u);
  EXPECT_EQ(access.current->cbpBits & 0xFFFF, 0x0033u);
  EXPECT_EQ(h264::CbpBits::lumaCbp(access.current->cbpBits), 0x3u) << "the coded_block_pattern bits stay";
  EXPECT_EQ(fixture.bits().bitsLeft(), 1u);

  EXPECT_EQ(fixture.reader().readLuma8x8Block(access, 1, 0), h264::Failed) << "not the top-left 4x4 of the 8x8";
}

}  // namespace

namespace {

// Coefficient i of a block of a field picture goes to the field scan's position i (8.5.6).
TEST(CavlcResidual, FieldPicturesUseTheFieldScan) {
  for (const BlockKind& kind : {kLuma4x4, kLumaAc, kLumaDc, kChromaAc}) {
    SCOPED_TRACE(kind.name);
    std::vector<int32_t> levels(kind.maxNumCoeff);
    for (int i = 0; i < kind.maxNumCoeff; ++i) levels[i] = i % 3 == 0 ? 0 : 2 + i;
    CavlcTestWriter writer;
    writer.residualBlock(levels.data(), kind.maxNumCoeff, 0);
    h264test::SliceSetup setup;
    setup.heightInMbs = 2;
    SliceFixture fixture(setup);
    fixture.header().field_pic_flag = true;
    ASSERT_EQ(fixture.start(writer), h264::Ok);
    MbAccess& access = fixture.access(0);
    presetNc(access, kind, 0);
    ASSERT_EQ(readBlock(fixture.reader(), access, kind), h264::Ok);
    const CoefficientStore& store = *access.current->coefficients;
    for (int i = 0; i < kind.maxNumCoeff; ++i) {
      const int position = h264::fieldScan4x4[kind.firstScan + i];
      const int entry = kind.kind == ResidualKind::LumaDc   ? 16 * position
                        : kind.kind == ResidualKind::ChromaAc ? CoefficientStore::CbOffset + 16 * kind.block + position
                                                              : 16 * kind.block + position;
      EXPECT_EQ(store.coefficient[entry], levels[i]) << "coefficient " << i;
    }
  }
}

}  // namespace
