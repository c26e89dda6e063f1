/*
 * Checks the constant macroblock and sub-macroblock type tables in two ways. The first three tests
 * walk JSON rows in step with the C++ arrays, using the row index as the type number, with shared
 * helpers that turn names and nulls into the values the arrays hold. The last two tests need no
 * JSON: they derive list usage and covered area from the partition counts, shapes and prediction
 * modes, so they catch entries that contradict each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "macroblock/mb_type_tables.h"
#include "mini_json.h"

using namespace h264;
using h264test::JsonValue;

namespace {

MbPartPred predOf(const JsonValue& json) {
  if (json.isNull()) return kPredNa;
  const std::string& name = json.string();
  if (name == "Pred_L0") return kPredL0;
  if (name == "Pred_L1") return kPredL1;
  if (name == "BiPred") return kPredBi;
  if (name == "Direct") return kPredDirect;
  if (name == "Intra_4x4 or Intra_8x8") return kPredIntraNxN;
  if (name == "Intra_16x16") return kPredIntra16x16;
  // ADD_FAILURE records the failure and lets the function go on to return a value; the fatal gtest
  // macros compile only in functions returning void.
  ADD_FAILURE() << "unknown prediction mode " << name;
  return kPredNa;
}

// Null marks a field that does not apply to the type. It maps to -1 because 0 is a real prediction
// mode and a real coded block pattern.
int valueOrMinus1(const JsonValue& json) { return json.isNull() ? -1 : static_cast<int>(json.asInt()); }

void expectInterRow(const JsonValue& row, const InterMbTypeInfo& info) {
  std::string name = row.at("name").string();
  EXPECT_EQ(std::string(info.name), name);
  // A null count is expected as 0 in the table, the value listUsageOf and
  // PartitionsCoverTheirBlock test for. Width and height have no such fallback, so their rows must
  // hold integers.
  EXPECT_EQ(info.numMbPart, row.at("NumMbPart").isNull() ? 0 : row.at("NumMbPart").asInt()) << name;
  EXPECT_EQ(info.mbPartPredMode[0], predOf(row.at("MbPartPredMode0"))) << name;
  EXPECT_EQ(info.mbPartPredMode[1], predOf(row.at("MbPartPredMode1"))) << name;
  EXPECT_EQ(info.mbPartWidth, row.at("MbPartWidth").asInt()) << name;
  EXPECT_EQ(info.mbPartHeight, row.at("MbPartHeight").asInt()) << name;
}

void expectSubRows(const JsonValue& rows, const SubMbTypeInfo* table, int count) {
  // A size mismatch leaves this helper before the loop can index past the rows; the calling test
  // still continues with its next table.
  ASSERT_EQ(rows.size(), static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    const JsonValue& row = rows[t];
    std::string name = row.at("name").string();
    EXPECT_EQ(row.at("sub_mb_type").asInt(), t);
    EXPECT_EQ(std::string(table[t].name), name);
    EXPECT_EQ(table[t].numSubMbPart, row.at("NumSubMbPart").asInt()) << name;
    EXPECT_EQ(table[t].subMbPredMode, predOf(row.at("SubMbPredMode"))) << name;
    EXPECT_EQ(table[t].subMbPartWidth, row.at("SubMbPartWidth").asInt()) << name;
    EXPECT_EQ(table[t].subMbPartHeight, row.at("SubMbPartHeight").asInt()) << name;
  }
}

// Four bits per 8x8 block in raster order (bit 0 list 0, bit 1 list 1), from the partitions.
uint16_t listUsageOf(const InterMbTypeInfo& info) {
  if (info.numMbPart == 0 || info.numMbPart == 4) return 0;  // direct and 8x8: set per sub-macroblock
  uint16_t usage = 0;
  for (int block = 0; block < 4; ++block) {
    int part = 0;
    // Two partitions 16 wide lie one above the other, so blocks 0 to 3 map to parts 0, 0, 1, 1.
    // Otherwise they stand side by side and map to 0, 1, 0, 1. A single partition keeps part 0 for
    // all four blocks.
    if (info.numMbPart == 2) part = info.mbPartWidth == 16 ? block / 2 : block % 2;
    // Block 0 fills the lowest nibble and block 3 the highest. List 0 above list 1 gives 0x2211;
    // list 0 left of list 1 gives 0x2121.
    usage |= static_cast<uint16_t>((info.mbPartPredMode[part] & 3) << (4 * block));
  }
  return usage;
}

}  // namespace

TEST(MbTypeTables, IMatchesTable711) {
  H264_LOAD_TABLES_OR_SKIP(json, "mb_types");
  const JsonValue& rows = json->at("I (Table 7-11)");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kIMbTypeCount));
  for (int t = 0; t < kIMbTypeCount; ++t) {
    const JsonValue& row = rows[t];
    std::string name = row.at("name").string();
    EXPECT_EQ(row.at("mb_type").asInt(), t);
    EXPECT_EQ(std::string(kIMbTypes[t].name), name);
    EXPECT_EQ(kIMbTypes[t].mbPartPredMode, predOf(row.at("MbPartPredMode"))) << name;
    EXPECT_EQ(kIMbTypes[t].intra16x16PredMode, valueOrMinus1(row.at("Intra16x16PredMode"))) << name;
    EXPECT_EQ(kIMbTypes[t].codedBlockPatternChroma, valueOrMinus1(row.at("CodedBlockPatternChroma"))) << name;
    EXPECT_EQ(kIMbTypes[t].codedBlockPatternLuma, valueOrMinus1(row.at("CodedBlockPatternLuma"))) << name;
  }
  EXPECT_STREQ(kIMbTypes[kMbTypeINxN].name, "I_NxN");
  EXPECT_STREQ(kIMbTypes[kMbTypeIPcm].name, "I_PCM");
}

TEST(MbTypeTables, PAndBMatchTables713And714) {
  H264_LOAD_TABLES_OR_SKIP(json, "mb_types");
  struct Slice {
    const char* key;
    const InterMbTypeInfo* table;
    int count;
    // The skip type has no coded mb_type, so it lives outside the array and is compared with the
    // extra last row.
    const InterMbTypeInfo& skip;
  };
  const Slice slices[] = {{"P and SP (Table 7-13)", kPMbTypes, kPMbTypeCount, kPSkipMbType},
                          {"B (Table 7-14)", kBMbTypes, kBMbTypeCount, kBSkipMbType}};
  for (const Slice& s : slices) {
    const JsonValue& rows = json->at(s.key);
    ASSERT_EQ(rows.size(), static_cast<size_t>(s.count + 1)) << s.key;  // the coded types and the skip
    for (int t = 0; t < s.count; ++t) {
      EXPECT_EQ(rows[t].at("mb_type").asInt(), t) << s.key;
      expectInterRow(rows[t], s.table[t]);
    }
    EXPECT_EQ(rows[s.count].at("mb_type").string(), "inferred");
    expectInterRow(rows[s.count], s.skip);
  }
}

TEST(MbTypeTables, SubTypesMatchTables717And718) {
  H264_LOAD_TABLES_OR_SKIP(json, "mb_types");
  expectSubRows(json->at("P sub (Table 7-17)"), kPSubMbTypes, kPSubMbTypeCount);
  expectSubRows(json->at("B sub (Table 7-18)"), kBSubMbTypes, kBSubMbTypeCount);
}

// The partition shapes and lists give the per-8x8 list usage the macroblock records use.
TEST(MbTypeTables, PartitionsGiveTheListUsageOfEachBType) {
  const uint16_t expected[kBMbTypeCount] = {0x0000, 0x1111, 0x2222, 0x3333, 0x1111, 0x1111, 0x2222, 0x2222,
                                            0x2211, 0x2121, 0x1122, 0x1212, 0x3311, 0x3131, 0x3322, 0x3232,
                                            0x1133, 0x1313, 0x2233, 0x2323, 0x3333, 0x3333, 0x0000};
  for (int t = 0; t < kBMbTypeCount; ++t)
    EXPECT_EQ(listUsageOf(kBMbTypes[t]), expected[t]) << kBMbTypes[t].name;
  // Only the first three P types are checked here, as a type with four partitions yields 0 from
  // listUsageOf.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(listUsageOf(kPMbTypes[t]), 0x1111) << kPMbTypes[t].name;
  EXPECT_EQ(listUsageOf(kPSkipMbType), 0x1111);
}

// Partition sizes tile the macroblock and sub-macroblock exactly.
TEST(MbTypeTables, PartitionsCoverTheirBlock) {
  for (const InterMbTypeInfo* table : {kPMbTypes, kBMbTypes}) {
    // The arrays decay to pointers in the list above, losing their length, so the count is
    // recovered by comparing addresses.
    int count = table == kPMbTypes ? kPMbTypeCount : kBMbTypeCount;
    for (int t = 0; t < count; ++t) {
      const InterMbTypeInfo& info = table[t];
      if (info.numMbPart == 0) continue;  // direct
      // For example, two 16x8 partitions give 2 * 16 * 8 = 256 samples, and four 8x8 ones give the
      // same.
      EXPECT_EQ(info.numMbPart * info.mbPartWidth * info.mbPartHeight, 256) << info.name;
    }
  }
  for (const SubMbTypeInfo& info : kPSubMbTypes)
    EXPECT_EQ(info.numSubMbPart * info.subMbPartWidth * info.subMbPartHeight, 64) << info.name;
  // Nothing is skipped here, so direct sub-macroblocks must also carry a real partition count and
  // size, such as 4 * 4 * 4 = 64.
  for (const SubMbTypeInfo& info : kBSubMbTypes)
    EXPECT_EQ(info.numSubMbPart * info.subMbPartWidth * info.subMbPartHeight, 64) << info.name;
}
