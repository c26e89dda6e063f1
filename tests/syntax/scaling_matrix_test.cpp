#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/scaling_matrix.h"
#include "syntax/scan_tables.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax_test_support.h"
#include "test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::RawBits;
using syntaxtest::RbspReader;

namespace {

std::vector<int> values16(const uint8_t* v) { return std::vector<int>(v, v + 16); }
std::vector<int> values64(const uint8_t* v) { return std::vector<int>(v, v + 64); }
std::vector<int> constant(int value, int count) { return std::vector<int>(count, value); }

// The values of a raster list in zig-zag order.
std::vector<int> inScanOrder4x4(const uint8_t* raster) {
  std::vector<int> out;
  for (uint8_t position : zigzagScan4x4) out.push_back(raster[position]);
  return out;
}

Status readMatrix(RawBits& bits, ScalingMatrix& matrix, bool with8x8) {
  RbspReader reader(bits.rbsp());
  return matrix.read(reader.symbols, with8x8);
}

}  // namespace

TEST(ScalingMatrix, ReadsDeltasInZigzagOrder) {
  // Deltas 2, 3, then one that makes the value 0: the rest repeats 13.
  RawBits bits;
  bits.flag(true).se(2).se(3).se(-13);
  for (int i = 1; i < 8; ++i) bits.flag(false);
  ScalingMatrix matrix;
  ASSERT_EQ(readMatrix(bits, matrix, true), Ok);
  std::vector<int> expected = constant(13, 16);
  expected[0] = 10;
  EXPECT_EQ(inScanOrder4x4(matrix.list4x4[0].values), expected);
  EXPECT_TRUE(matrix.list4x4[0].isExplicit);
  EXPECT_FALSE(matrix.list4x4[0].useDefault);
  EXPECT_NE(matrix.explicitList(0), nullptr);
  for (uint32_t i = 1; i < 8; ++i) {
    EXPECT_FALSE(matrix.present(i)) << i;
    EXPECT_EQ(matrix.explicitList(i), nullptr) << i;
  }
}

TEST(ScalingMatrix, ModuloArithmeticAndTheDefaultSignal) {
  RawBits bits;
  bits.flag(true).se(-8);                // list 0: the default signal
  bits.flag(true).se(-7).se(-1);         // list 1: 1, then 0 ends it: all 1
  bits.flag(true).se(120).se(127).se(9); // list 2: 128, 255, 8, then 8 ... (delta 0 is not 0 value)
  for (int k = 3; k < 16; ++k) bits.se(0);
  bits.flag(false).flag(false).flag(false);
  ScalingMatrix matrix;
  ASSERT_EQ(readMatrix(bits, matrix, false), Ok);
  EXPECT_TRUE(matrix.list4x4[0].scaling_list_present_flag);
  EXPECT_TRUE(matrix.list4x4[0].useDefault);
  EXPECT_FALSE(matrix.list4x4[0].isExplicit);
  EXPECT_EQ(matrix.explicitList(0), nullptr);
  EXPECT_EQ(values16(matrix.list4x4[0].values), constant(16, 16));  // not touched
  EXPECT_EQ(values16(matrix.list4x4[1].values), constant(1, 16));
  std::vector<int> third = constant(8, 16);
  third[0] = 128;
  third[1] = 255;
  EXPECT_EQ(inScanOrder4x4(matrix.list4x4[2].values), third);
  // Without 8x8 lists nothing more is read.
  EXPECT_FALSE(matrix.present(6));
}

TEST(ScalingMatrix, WriterRoundTripsAndChoosesTheShorterEnding) {
  ScalingMatrix matrix;
  uint8_t ramp[64], flatTail[64], single[16];
  for (int i = 0; i < 64; ++i) ramp[i] = uint8_t(1 + 4 * i);
  for (int i = 0; i < 64; ++i) flatTail[zigzagScan8x8[i]] = uint8_t(i < 5 ? 100 + i : 7);
  for (uint8_t& v : single) v = 255;
  matrix.setExplicit(0, ramp);
  matrix.setDefault(1);
  matrix.setExplicit(3, single);
  matrix.setExplicit(6, flatTail);
  matrix.setExplicit(7, ramp);
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  ASSERT_EQ(matrix.write(writer, true), Ok);
  bits.writeTrailingBits();
  RbspReader reader(bits.bytes());
  ScalingMatrix back;
  ASSERT_EQ(back.read(reader.symbols, true), Ok);
  EXPECT_TRUE(back == matrix);
  EXPECT_EQ(reader.bits.bitsLeft(), 1u);  // only the stop bit is left
}

namespace {

struct MatrixLists {
  bool present = false;
  // Per list: 'n' not sent, 'd' sent as default, or a value v for an explicit constant list v.
  std::vector<int> lists = std::vector<int>(8, 'n');
};

void applyLists(const MatrixLists& lists, bool& presentFlag, ScalingMatrix& matrix) {
  presentFlag = lists.present;
  for (uint32_t i = 0; i < 8; ++i) {
    int kind = lists.lists[i];
    if (kind == 'n') continue;
    if (kind == 'd') {
      matrix.setDefault(i);
      continue;
    }
    uint8_t values[64];
    std::memset(values, kind, sizeof(values));
    matrix.setExplicit(i, values);
  }
}

std::vector<int> defaultOf(uint32_t i) {
  return i < 6 ? values16(defaultScalingListRaster(i)) : values64(defaultScalingListRaster(i));
}

}  // namespace

// Table 7-2: a list sent with the default signal is the default list; a list not sent falls
// back by rule A (no sequence matrix: 1, 2, 4, 5 to the previous list, 0, 3, 6, 7 to the
// default) or, at picture level with a sequence matrix, by rule B (0, 3, 6, 7 to the sequence
// list).
TEST(ResolveScalingLists, FallBackRulesOfTable72) {
  const int D = -1;  // expected: the default list of that index
  struct Case {
    const char* name;
    MatrixLists sequence, picture;
    std::vector<int> expected;  // per list: a constant value, or D
    bool flat;
  } cases[] = {
      {"no matrix at all", {}, {}, {16, 16, 16, 16, 16, 16, 16, 16}, true},
      {"sequence: list 1 sent, list 2 falls back to it, list 3 to the default",
       {true, {'n', 40, 'n', 'n', 'n', 'n', 'n', 'n'}}, {},
       {D, 40, 40, D, D, D, D, D}, false},
      {"sequence: the default signal is the default list, not the previous list",
       {true, {30, 'd', 'n', 50, 'd', 'n', 60, 'd'}}, {},
       {30, D, D, 50, D, D, 60, D}, false},
      {"picture only, rule A",
       {}, {true, {'n', 'n', 20, 21, 'n', 'd', 'n', 22}},
       {D, D, 20, 21, 21, D, D, 22}, false},
      {"x264 chroma lists equal to the default: sent as default, not the luma list",
       {}, {true, {9, 'd', 'd', 11, 'n', 'n', 12, 13}},
       {9, D, D, 11, 11, 11, 12, 13}, false},
      {"picture over sequence, rule B",
       {true, {31, 32, 33, 34, 35, 36, 37, 38}}, {true, {'n', 'n', 41, 'n', 'd', 'n', 'n', 'd'}},
       {31, 31, 41, 34, 'd', D, 37, D}, false},
      {"picture over sequence, sequence lists by rule A",
       {true, {'n', 'n', 'n', 'd', 'n', 'n', 'n', 'n'}}, {true, {'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n'}},
       {D, D, D, D, D, D, D, D}, false},
      {"sequence only, picture carries none",
       {true, {70, 'n', 'n', 71, 'n', 'n', 72, 'n'}}, {},
       {70, 70, 70, 71, 71, 71, 72, D}, false},
  };
  for (const Case& c : cases) {
    SequenceParameterSet sps;
    PictureParameterSet pps;
    applyLists(c.sequence, sps.seq_scaling_matrix_present_flag, sps.scalingMatrix);
    applyLists(c.picture, pps.pic_scaling_matrix_present_flag, pps.scalingMatrix);
    ScalingLists lists;
    ASSERT_EQ(resolveScalingLists(&sps, &pps, lists), Ok);
    EXPECT_EQ(lists.flat, c.flat) << c.name;
    for (uint32_t i = 0; i < 8; ++i) {
      int size = i < 6 ? 16 : 64;
      std::vector<int> got(lists.list(i), lists.list(i) + size);
      int want = c.expected[i];
      // 'd' in an expectation stands for the default of a list that was itself sent as default.
      std::vector<int> expected = (want == D || want == 'd') ? defaultOf(i) : constant(want, size);
      EXPECT_EQ(got, expected) << c.name << ", list " << i;
    }
  }
  ScalingLists lists;
  SequenceParameterSet sps;
  EXPECT_EQ(resolveScalingLists(&sps, nullptr, lists), Failed);
}

// x264 writes a chroma list that equals the default list with the default signal when the luma
// list differs; a reader that resolves that list by fall-back would take the luma list.
TEST(ResolveScalingLists, X264CustomMatrixWithDefaultChroma) {
  if (!h264test::haveCommand("x264")) GTEST_SKIP() << "x264 is not installed";
  std::string cqm = h264test::tempPath("custom.cqm");
  {
    std::ofstream out(cqm);
    auto list = [&](const char* name, int count, int value) {
      out << name << " =\n";
      for (int i = 0; i < count; ++i) out << value << (i + 1 < count ? "," : "\n");
    };
    auto jvt = [&](const char* name, const uint8_t* raster, int count) {
      out << name << " =\n";
      for (int i = 0; i < count; ++i) out << int(raster[i]) << (i + 1 < count ? "," : "\n");
    };
    list("INTRA4X4_LUMA", 16, 12);
    jvt("INTRA4X4_CHROMA", default4x4IntraRaster.data(), 16);  // one list for Cb and Cr
    list("INTER4X4_LUMA", 16, 18);
    list("INTER4X4_CHROMA", 16, 19);
    list("INTRA8X8_LUMA", 64, 20);
    list("INTER8X8_LUMA", 64, 22);
  }
  std::string yuv = h264test::tempPath("gray16.yuv");
  h264test::writeFile(yuv, std::vector<uint8_t>(16 * 16 * 3 / 2, 128));
  std::string stream = h264test::tempPath("custom_cqm.264");
  std::string command = "x264 --quiet --no-progress --cqmfile " + cqm + " --input-res 16x16 --fps 25 --frames 1 -o " +
                        stream + " " + yuv + " >/dev/null 2>&1";
  ASSERT_EQ(h264test::runCommand(command), 0);

  bool found = false;
  for (const Bytes& unit : syntaxtest::readNalUnits(stream)) {
    syntaxtest::NalUnitParser parser(unit);
    ASSERT_EQ(parser.status, Ok);
    if (parser.type() != NalType::Pps) continue;
    PictureParameterSet pps;
    ASSERT_EQ(pps.read(parser.symbols, NalType::Pps), Ok);
    ASSERT_TRUE(pps.pic_scaling_matrix_present_flag);
    SequenceParameterSet sps;  // x264 sends no sequence-level matrix
    ScalingLists lists;
    ASSERT_EQ(resolveScalingLists(&sps, &pps, lists), Ok);
    EXPECT_EQ(values16(lists.list(0)), constant(12, 16));
    EXPECT_EQ(values16(lists.list(1)), values16(default4x4IntraRaster.data()));
    EXPECT_EQ(values16(lists.list(2)), values16(default4x4IntraRaster.data()));
    EXPECT_EQ(values16(lists.list(3)), constant(18, 16));
    EXPECT_EQ(values16(lists.list(4)), constant(19, 16));
    EXPECT_EQ(values16(lists.list(5)), constant(19, 16));
    // The intra chroma list is sent with the default signal, the Cr lists not at all.
    EXPECT_TRUE(pps.scalingMatrix.present(1) && pps.scalingMatrix.useDefault(1));
    EXPECT_FALSE(pps.scalingMatrix.present(2));
    EXPECT_EQ(values64(lists.list(6)), constant(20, 64));
    EXPECT_EQ(values64(lists.list(7)), constant(22, 64));
    found = true;
  }
  EXPECT_TRUE(found);
}
