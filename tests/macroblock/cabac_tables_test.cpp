/*
 * Checks the CABAC constants against a JSON copy of the standard's tables and checks the
 * calculation that turns an (m, n) pair into a starting context state. Tests that load the JSON
 * hand its arrays to two helpers, which compare sizes first and then elements, so a short array is
 * reported instead of being indexed past its end. The remaining tests need no JSON: they compare
 * constants with each other or with numbers written in the test. The last test recomputes the
 * starting state independently for QP 0 to 51, so it relies on the same pairs that the first test
 * compares.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "macroblock/cabac_tables.h"
#include "mini_json.h"

using namespace h264;
using h264test::JsonValue;

namespace {

// A null in the JSON stands for a context that the table marks as na, and must meet an na entry in
// the code. The ASSERT macros return from this helper only, so the calling test carries on with
// its next table.
void expectInitTable(const JsonValue& json, const CabacInitMn* table, const std::string& name) {
  // The table arrives as a bare pointer, so only the JSON side can be measured here; the caller
  // must pass at least kCabacContextCount entries.
  ASSERT_EQ(json.size(), static_cast<size_t>(kCabacContextCount)) << name;
  for (int ctxIdx = 0; ctxIdx < kCabacContextCount; ++ctxIdx) {
    const JsonValue& pair = json[ctxIdx];
    CabacInitMn mn = table[ctxIdx];
    if (pair.isNull()) {
      EXPECT_TRUE(isCabacInitNa(mn)) << name << " ctxIdx " << ctxIdx << " should be na";
      continue;
    }
    // An na entry has no usable m and n to compare, so the first one found where the JSON has a
    // pair ends the check of this table.
    ASSERT_FALSE(isCabacInitNa(mn)) << name << " ctxIdx " << ctxIdx;
    EXPECT_EQ(mn.m, pair[0].asInt()) << name << " ctxIdx " << ctxIdx;
    EXPECT_EQ(mn.n, pair[1].asInt()) << name << " ctxIdx " << ctxIdx;
  }
}

// Taking the array by reference lets N be deduced from its declaration, so the size check compares
// the constant's real length with the JSON. A pointer parameter would lose that length.
template <int N>
void expectBytes(const JsonValue& json, const uint8_t (&table)[N], const std::string& name) {
  ASSERT_EQ(json.size(), static_cast<size_t>(N)) << name;
  for (int i = 0; i < N; ++i) EXPECT_EQ(table[i], json[i].asInt()) << name << "[" << i << "]";
}

}  // namespace

TEST(CabacTables, InitValuesMatchTables912To933) {
  H264_LOAD_TABLES_OR_SKIP(json, "cabac");
  expectInitTable(json->at("cabac_init_mn_I"), kCabacInitMnI, "I");
  const JsonValue& pb = json->at("cabac_init_mn_PB");
  ASSERT_EQ(pb.size(), 3u);
  // The same idc selects the JSON table and the row of constants, so two swapped tables would show
  // up as mismatches.
  for (int idc = 0; idc < 3; ++idc)
    expectInitTable(pb[idc], kCabacInitMnPB[idc], "cabac_init_idc " + std::to_string(idc));
}

TEST(CabacTables, EngineTablesMatchTables944And945) {
  H264_LOAD_TABLES_OR_SKIP(json, "cabac");
  const JsonValue& range = json->at("rangeTabLPS (Table 9-44)");
  ASSERT_EQ(range.size(), 64u);
  for (int p = 0; p < 64; ++p) {
    ASSERT_EQ(range[p].size(), 4u);
    // Row p is the probability state and column q is (range >> 6) & 3. A range of 256 gives column
    // 0 and one of 510 gives column 3.
    for (int q = 0; q < 4; ++q) EXPECT_EQ(kRangeTabLps[p][q], range[p][q].asInt()) << p << ", " << q;
  }
  expectBytes(json->at("transIdxLPS (Table 9-45)"), kTransIdxLps, "transIdxLPS");
  expectBytes(json->at("transIdxMPS (Table 9-45)"), kTransIdxMps, "transIdxMPS");
}

// The engine table is one flat array. The range rows come first, four entries per state, so p = 2,
// q = 3 lies at index 11 and the last row ends at 255. Both transition tables are then indexed by
// state from their own base.
TEST(CabacTables, EngineTableHoldsTheThreeTablesAtTheirOffsets) {
  for (int p = 0; p < 64; ++p) {
    for (int q = 0; q < 4; ++q) EXPECT_EQ(kCabacEngineTable[4 * p + q], kRangeTabLps[p][q]);
    EXPECT_EQ(kCabacEngineTable[kCabacEngineTransMpsBase + p], kTransIdxMps[p]);
    EXPECT_EQ(kCabacEngineTable[kCabacEngineTransLpsBase + p], kTransIdxLps[p]);
  }
}

TEST(CabacTables, SignificanceMapsMatchTable943) {
  H264_LOAD_TABLES_OR_SKIP(json, "cabac");
  expectBytes(json->at("sig_coeff_flag_ctxIdxInc_8x8_frame"), kSignificantCoeffFlagCtxIdxInc8x8Frame, "frame");
  expectBytes(json->at("sig_coeff_flag_ctxIdxInc_8x8_field"), kSignificantCoeffFlagCtxIdxInc8x8Field, "field");
  expectBytes(json->at("last_sig_coeff_flag_ctxIdxInc_8x8"), kLastSignificantCoeffFlagCtxIdxInc8x8, "last");
}

TEST(CabacTables, OffsetsMatchTables934And940) {
  H264_LOAD_TABLES_OR_SKIP(json, "cabac");
  const JsonValue& cat = json->at("ctxBlockCatOffset (Table 9-40)");
  expectBytes(cat.at("coded_block_flag"), kCtxBlockCatOffsetCodedBlockFlag, "coded_block_flag");
  expectBytes(cat.at("significant_coeff_flag"), kCtxBlockCatOffsetSignificantCoeffFlag, "significant");
  expectBytes(cat.at("last_significant_coeff_flag"), kCtxBlockCatOffsetLastSignificantCoeffFlag, "last");
  expectBytes(cat.at("coeff_abs_level_minus1"), kCtxBlockCatOffsetCoeffAbsLevelMinus1, "coeff_abs_level");

  // Pairs a JSON key with the constant that must equal its value; the key also labels a failure.
  struct Named {
    const char* key;
    int offset;
  };
  const Named named[] = {
      {"mb_type (SI prefix)", kCtxIdxOffsetMbTypeSiPrefix},
      {"mb_type (SI suffix) / mb_type (I)", kCtxIdxOffsetMbTypeI},
      {"mb_skip_flag (P, SP)", kCtxIdxOffsetMbSkipFlagP},
      {"mb_type (P, SP prefix)", kCtxIdxOffsetMbTypePPrefix},
      {"mb_type (P, SP suffix)", kCtxIdxOffsetMbTypePSuffix},
      {"sub_mb_type (P, SP)", kCtxIdxOffsetSubMbTypeP},
      {"mb_skip_flag (B)", kCtxIdxOffsetMbSkipFlagB},
      {"mb_type (B prefix)", kCtxIdxOffsetMbTypeBPrefix},
      {"mb_type (B suffix)", kCtxIdxOffsetMbTypeBSuffix},
      {"sub_mb_type (B)", kCtxIdxOffsetSubMbTypeB},
      {"mvd_lX[][][0]", kCtxIdxOffsetMvdX},
      {"mvd_lX[][][1]", kCtxIdxOffsetMvdY},
      {"ref_idx_lX", kCtxIdxOffsetRefIdx},
      {"mb_qp_delta", kCtxIdxOffsetMbQpDelta},
      {"intra_chroma_pred_mode", kCtxIdxOffsetIntraChromaPredMode},
      {"prev_intra4x4_pred_mode_flag / prev_intra8x8_pred_mode_flag", kCtxIdxOffsetPrevIntraPredModeFlag},
      {"rem_intra4x4_pred_mode / rem_intra8x8_pred_mode", kCtxIdxOffsetRemIntraPredMode},
      {"mb_field_decoding_flag", kCtxIdxOffsetMbFieldDecodingFlag},
      {"coded_block_pattern (prefix, luma)", kCtxIdxOffsetCodedBlockPatternLuma},
      {"coded_block_pattern (suffix, chroma)", kCtxIdxOffsetCodedBlockPatternChroma},
      {"coded_block_flag (ctxBlockCat < 5)", kCtxIdxOffsetCodedBlockFlag},
      {"significant_coeff_flag frame (ctxBlockCat < 5)", kCtxIdxOffsetSignificantCoeffFlagFrame},
      {"last_significant_coeff_flag frame (ctxBlockCat < 5)", kCtxIdxOffsetLastSignificantCoeffFlagFrame},
      {"coeff_abs_level_minus1 (ctxBlockCat < 5)", kCtxIdxOffsetCoeffAbsLevelMinus1},
      {"end_of_slice_flag (and the I_PCM bin of mb_type)", kCtxIdxOffsetEndOfSliceFlag},
      {"significant_coeff_flag field (ctxBlockCat < 5)", kCtxIdxOffsetSignificantCoeffFlagField},
      {"last_significant_coeff_flag field (ctxBlockCat < 5)", kCtxIdxOffsetLastSignificantCoeffFlagField},
      {"transform_size_8x8_flag", kCtxIdxOffsetTransformSize8x8Flag},
      {"significant_coeff_flag frame (ctxBlockCat 5)", kCtxIdxOffsetSignificantCoeffFlagFrameCat5},
      {"last_significant_coeff_flag frame (ctxBlockCat 5)", kCtxIdxOffsetLastSignificantCoeffFlagFrameCat5},
      {"coeff_abs_level_minus1 (ctxBlockCat 5)", kCtxIdxOffsetCoeffAbsLevelMinus1Cat5},
      {"significant_coeff_flag field (ctxBlockCat 5)", kCtxIdxOffsetSignificantCoeffFlagFieldCat5},
      {"last_significant_coeff_flag field (ctxBlockCat 5)", kCtxIdxOffsetLastSignificantCoeffFlagFieldCat5},
      {"coded_block_flag (ctxBlockCat 5", kCtxIdxOffsetCodedBlockFlagCat5},
  };
  const JsonValue& offsets = json->at("ctxIdxOffset (Table 9-34");
  // The loop below visits only the entries named here, so an additional offset in the JSON would
  // go unnoticed without this count.
  EXPECT_EQ(offsets.size(), std::size(named)) << "a ctxIdxOffset of the table has no constant";
  for (const Named& n : named) EXPECT_EQ(n.offset, offsets.at(n.key).asInt()) << n.key;
}

// The first ctxIdx of each residual element per block category 0..5 (sums of Tables 9-34 and 9-40).
TEST(CabacTables, ResidualContextBasesPerBlockCategory) {
  // Each number is an element's offset plus its category offset: category 1 of coded_block_flag is
  // 85 + 4 = 89. Category 5 has separate offset constants, which is why the other rows jump at
  // their last entry, such as from 152 to 402.
  const int codedBlockFlag[5] = {85, 89, 93, 97, 101};
  const int significantFrame[6] = {105, 120, 134, 149, 152, 402};
  const int significantField[6] = {277, 292, 306, 321, 324, 436};
  const int lastFrame[6] = {166, 181, 195, 210, 213, 417};
  const int lastField[6] = {338, 353, 367, 382, 385, 451};
  const int absLevel[6] = {227, 237, 247, 257, 266, 426};
  for (int cat = 0; cat < 6; ++cat) {
    // codedBlockFlag has five entries, so this guard keeps category 5 from reading past its end.
    if (cat < 5) {
      EXPECT_EQ(codedBlockFlagCtxBase(cat), codedBlockFlag[cat]) << "cat " << cat;
    }
    // The second argument selects the field contexts when true and the frame contexts when false.
    EXPECT_EQ(significantCoeffFlagCtxBase(cat, false), significantFrame[cat]) << "cat " << cat;
    EXPECT_EQ(significantCoeffFlagCtxBase(cat, true), significantField[cat]) << "cat " << cat;
    EXPECT_EQ(lastSignificantCoeffFlagCtxBase(cat, false), lastFrame[cat]) << "cat " << cat;
    EXPECT_EQ(lastSignificantCoeffFlagCtxBase(cat, true), lastField[cat]) << "cat " << cat;
    EXPECT_EQ(coeffAbsLevelMinus1CtxBase(cat), absLevel[cat]) << "cat " << cat;
  }
}

TEST(CabacInitialState, FollowsTheInitialisationRule) {
  struct Case {
    const char* what;
    int sliceQp, ctxIdx, cabacInitIdc;
    CabacContextState expected;
  };
  // Expected states are {pStateIdx, valMPS}. A clipped value up to 63 becomes {63 - value, 0}, so
  // 17 gives {46, 0}; a larger one becomes {value - 64, 1}. Clipping to 1..126 limits the index to
  // 62, so the 63 expected for context 276 cannot come from this rule.
  const Case cases[] = {
      // (20, -15) at QP 26: (20 * 26 >> 4) - 15 = 17.
      {"mb_type I, QP 26", 26, 0, kCabacInitIdcIntra, {46, 0}},
      // (-28, 127): -28 * 51 >> 4 rounds down to -90, giving 37 (not 38).
      {"negative m rounds down", 51, 6, kCabacInitIdcIntra, {26, 0}},
      {"QP above 51 is clipped", 60, 6, kCabacInitIdcIntra, {26, 0}},
      {"QP below 0 is clipped", -5, 0, kCabacInitIdcIntra, {62, 0}},  // (20, -15) at QP 0: -15 -> 1
      {"clipped to 126", 0, 6, kCabacInitIdcIntra, {62, 1}},             // (-28, 127) at QP 0
      {"clipped to 1", 51, 16, 0, {62, 0}},                              // (-37, 118): -118 + 118 = 0
      {"na in I slices starts as (0, 64)", 30, 11, kCabacInitIdcIntra, {0, 1}},  // 64 is MPS 1
      {"end_of_slice_flag", 30, 276, 2, {63, 0}},
      {"end_of_slice_flag in I slices", 30, 276, kCabacInitIdcIntra, {63, 0}},
  };
  for (const Case& c : cases) {
    CabacContextState s = cabacInitialState(c.sliceQp, c.ctxIdx, c.cabacInitIdc);
    EXPECT_EQ(s.pStateIdx, c.expected.pStateIdx) << c.what;
    EXPECT_EQ(s.valMPS, c.expected.valMPS) << c.what;
  }
  // The byte holds the state index above the MPS bit: 46 * 2 + 0 = 92 and 62 * 2 + 1 = 125.
  EXPECT_EQ(cabacStateByte({46, 0}), 92);
  EXPECT_EQ(cabacStateByte({62, 1}), 125);
}

// The rule over every context, QP and table, computed from the shared values.
TEST(CabacInitialState, MatchesTheTablesAtEveryQp) {
  H264_LOAD_TABLES_OR_SKIP(json, "cabac");
  const JsonValue* tables[4] = {&json->at("cabac_init_mn_I"), &json->at("cabac_init_mn_PB")[0],
                                &json->at("cabac_init_mn_PB")[1], &json->at("cabac_init_mn_PB")[2]};
  for (int set = 0; set < 4; ++set) {
    int idc = set == 0 ? kCabacInitIdcIntra : set - 1;
    for (int ctxIdx = 0; ctxIdx < kCabacContextCount; ++ctxIdx) {
      const JsonValue& pair = (*tables[set])[ctxIdx];
      // An na context has no pair to compute an expected state from.
      if (pair.isNull()) continue;
      int m = static_cast<int>(pair[0].asInt());
      int n = static_cast<int>(pair[1].asInt());
      for (int qp = 0; qp <= 51; ++qp) {
        // Floor division written out, independent of the shift of negative values.
        int product = m * qp;
        // C++ division truncates toward zero, so a negative product is negated, rounded up and
        // negated again. For -28 * 51 = -1428 this gives -(1443 / 16) = -90, where plain division
        // would give -89.
        int scaled = product >= 0 ? product / 16 : -((-product + 15) / 16);
        int pre = std::min(126, std::max(1, scaled + n));
        // The two halves meet at the least certain state: 63 gives {0, 0} and 64 gives {0, 1}. The
        // extremes 1 and 126 both give index 62, with opposite MPS.
        CabacContextState want = pre <= 63 ? CabacContextState{uint8_t(63 - pre), 0}
                                            : CabacContextState{uint8_t(pre - 64), 1};
        CabacContextState got = cabacInitialState(qp, ctxIdx, idc);
        // The first mismatch is reported and ends the whole test, so a wrong rule yields one
        // failure instead of one per context and QP.
        if (got.pStateIdx != want.pStateIdx || got.valMPS != want.valMPS) {
          ADD_FAILURE() << "set " << set << " ctxIdx " << ctxIdx << " QP " << qp;
          return;
        }
      }
    }
  }
}
