/*
 * Checks the CAVLC code tables in two stages. The first tests compare the tables entry by entry
 * with JSON tables, where a length of 0 stands for "no code". The later tests take those tables as
 * the reference: allLookups pairs each derived lookup with the code words of its source table, and
 * decodeVlc must give the same lengths and values, from a written bitstream and for each 16-bit
 * pattern. A wrong code word therefore shows up in the JSON comparison, while a lookup built
 * wrongly from a right table shows up in the lookup tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "macroblock/cavlc_tables.h"
#include "mini_json.h"

using namespace h264;
using h264test::JsonValue;

namespace {

// A JSON code [length, value], or null, against one table entry.
void expectCode(const JsonValue& json, const VlcCode& code, const std::string& where) {
  // For a missing code only the length is compared, since length 0 is what marks it; the code bits
  // of such an entry carry no meaning.
  if (json.isNull()) {
    EXPECT_EQ(code.length, 0) << where;
    return;
  }
  EXPECT_EQ(code.length, json[0].asInt()) << where;
  EXPECT_EQ(code.code, json[1].asInt()) << where;
}

// A ragged JSON table of codes against a fixed-size one; missing entries must be "no code".
template <int Rows, int Columns>
void expectCodeTable(const JsonValue& json, const VlcCode (&table)[Rows][Columns], const std::string& name) {
  // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
  // table.
  ASSERT_EQ(json.size(), static_cast<size_t>(Rows)) << name;
  for (int r = 0; r < Rows; ++r) {
    const JsonValue& row = json[r];
    // A null row counts as zero given codes, so the whole table row must then be "no code". A row
    // of 3 codes against 16 columns has columns 0 to 2 compared and columns 3 to 15 checked for
    // length 0.
    size_t given = row.isNull() ? 0 : row.size();
    ASSERT_LE(given, static_cast<size_t>(Columns)) << name << " row " << r;
    for (int c = 0; c < Columns; ++c) {
      std::string where = name + "[" + std::to_string(r) + "][" + std::to_string(c) + "]";
      if (static_cast<size_t>(c) < given) expectCode(row[c], table[r][c], where);
      else EXPECT_EQ(table[r][c].length, 0) << where;
    }
  }
}

// The code words of one lookup with the value each decodes to, as the tables define them.
struct CodeWord {
  VlcCode code;
  // For coeff_token this is the packed coeffTokenValue of TotalCoeff and TrailingOnes; for the
  // other tables it is the column index.
  int value;
};
struct LookupCase {
  std::string name;
  // Points at one of the global lookup tables; the case does not own it.
  const VlcLookup* lookup;
  std::vector<CodeWord> words;
};

template <int Columns>
std::vector<CodeWord> coeffTokenWords(const VlcCode (&table)[4][Columns]) {
  // The first index is TrailingOnes and the second TotalCoeff, while coeffTokenValue takes them
  // the other way round. Impossible pairs have length 0 and are left out.
  std::vector<CodeWord> words;
  for (int t1 = 0; t1 < 4; ++t1)
    for (int tc = 0; tc < Columns; ++tc)
      if (table[t1][tc].length != 0) words.push_back({table[t1][tc], coeffTokenValue(tc, t1)});
  return words;
}

template <int Columns>
std::vector<CodeWord> rowWords(const VlcCode (&row)[Columns]) {
  // One row is a complete prefix code of its own, because the decoder picks the row from
  // TotalCoeff or zerosLeft before it reads the bits. The column is the decoded value.
  std::vector<CodeWord> words;
  for (int v = 0; v < Columns; ++v)
    if (row[v].length != 0) words.push_back({row[v], v});
  return words;
}

std::vector<LookupCase> allLookups() {
  std::vector<LookupCase> cases = {
      {"coeff_token nC 0-1", &kCoeffTokenLookup[kCoeffTokenClassNc0to1], coeffTokenWords(kCoeffTokenNc0to1)},
      {"coeff_token nC 2-3", &kCoeffTokenLookup[kCoeffTokenClassNc2to3], coeffTokenWords(kCoeffTokenNc2to3)},
      {"coeff_token nC 4-7", &kCoeffTokenLookup[kCoeffTokenClassNc4to7], coeffTokenWords(kCoeffTokenNc4to7)},
      {"coeff_token nC 8+", &kCoeffTokenLookup[kCoeffTokenClassNc8up], coeffTokenWords(kCoeffTokenNc8up)},
      {"coeff_token nC -1", &kCoeffTokenLookup[kCoeffTokenClassChromaDc420],
       coeffTokenWords(kCoeffTokenChromaDc420)},
      {"coeff_token nC -2", &kCoeffTokenLookup[kCoeffTokenClassChromaDc422],
       coeffTokenWords(kCoeffTokenChromaDc422)},
  };
  // Rows are indexed by TotalCoeff itself, so row 0 is a placeholder. There is no row 16: a full
  // block has no zeros left to signal, just as the 2x2 table ends at 3 and the 2x4 table at 7.
  for (int tc = 0; tc < 16; ++tc)
    cases.push_back({"total_zeros 4x4 TotalCoeff " + std::to_string(tc), &kTotalZeros4x4Lookup[tc],
                     rowWords(kTotalZeros4x4[tc])});
  for (int tc = 0; tc < 4; ++tc)
    cases.push_back({"total_zeros 2x2 TotalCoeff " + std::to_string(tc), &kTotalZerosChromaDc420Lookup[tc],
                     rowWords(kTotalZerosChromaDc420[tc])});
  for (int tc = 0; tc < 8; ++tc)
    cases.push_back({"total_zeros 2x4 TotalCoeff " + std::to_string(tc), &kTotalZerosChromaDc422Lookup[tc],
                     rowWords(kTotalZerosChromaDc422[tc])});
  // Row 7 serves all zerosLeft values above 6.
  for (int z = 0; z < 8; ++z)
    cases.push_back({"run_before zerosLeft " + std::to_string(z), &kRunBeforeLookup[z], rowWords(kRunBefore[z])});
  return cases;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The code tables against the shared JSON tables.

TEST(CavlcTables, CoeffTokenMatchesTable95) {
  H264_LOAD_TABLES_OR_SKIP(json, "cavlc");
  const JsonValue& classes = json->at("coeff_token (Table 9-5)");
  expectCodeTable(classes.at("0<=nC<2"), kCoeffTokenNc0to1, "nC 0-1");
  expectCodeTable(classes.at("2<=nC<4"), kCoeffTokenNc2to3, "nC 2-3");
  expectCodeTable(classes.at("4<=nC<8"), kCoeffTokenNc4to7, "nC 4-7");
  expectCodeTable(classes.at("8<=nC"), kCoeffTokenNc8up, "nC 8+");
  expectCodeTable(classes.at("nC=-1"), kCoeffTokenChromaDc420, "nC -1");
  expectCodeTable(classes.at("nC=-2"), kCoeffTokenChromaDc422, "nC -2");
}

TEST(CavlcTables, TotalZerosAndRunBeforeMatchTables) {
  H264_LOAD_TABLES_OR_SKIP(json, "cavlc");
  expectCodeTable(json->at("total_zeros_4x4"), kTotalZeros4x4, "total_zeros 4x4");
  expectCodeTable(json->at("total_zeros_chroma_dc_2x2"), kTotalZerosChromaDc420, "total_zeros 2x2");
  expectCodeTable(json->at("total_zeros_chroma_dc_2x4"), kTotalZerosChromaDc422, "total_zeros 2x4");
  expectCodeTable(json->at("run_before (Table 9-10)"), kRunBefore, "run_before");
}

TEST(CavlcTables, CodedBlockPatternMatchesTable94) {
  H264_LOAD_TABLES_OR_SKIP(json, "cavlc");
  const JsonValue& columns = json->at("coded_block_pattern (Table 9-4, chroma_format_idc 1 or 2)");
  const JsonValue& intra = columns.at("Intra_4x4");
  const JsonValue& inter = columns.at("Inter");
  // The sizes are asserted first because the loop below indexes both columns up to codeNum 47.
  ASSERT_EQ(intra.size(), 48u);
  ASSERT_EQ(inter.size(), 48u);
  for (int codeNum = 0; codeNum < 48; ++codeNum) {
    EXPECT_EQ(kCodedBlockPatternIntra[codeNum], intra[codeNum].asInt()) << "intra codeNum " << codeNum;
    EXPECT_EQ(kCodedBlockPatternInter[codeNum], inter[codeNum].asInt()) << "inter codeNum " << codeNum;
  }
}

// ---------------------------------------------------------------------------------------------
// The derived lookups.

TEST(CavlcLookups, CoeffTokenClassFollowsNc) {
  struct Case {
    int nC;
    CoeffTokenClass expected;
  };
  // Both ends of each nC range are listed, so a boundary moved by one is caught; 16 is the largest
  // TotalCoeff a 4x4 block can have.
  const Case cases[] = {{-2, kCoeffTokenClassChromaDc422}, {-1, kCoeffTokenClassChromaDc420},
                        {0, kCoeffTokenClassNc0to1},        {1, kCoeffTokenClassNc0to1},
                        {2, kCoeffTokenClassNc2to3},        {3, kCoeffTokenClassNc2to3},
                        {4, kCoeffTokenClassNc4to7},        {7, kCoeffTokenClassNc4to7},
                        {8, kCoeffTokenClassNc8up},         {16, kCoeffTokenClassNc8up}};
  for (const Case& c : cases) EXPECT_EQ(coeffTokenClass(c.nC), c.expected) << "nC " << c.nC;
  // The largest pair must survive packing and unpacking, which shows that neither field spills
  // into the other.
  EXPECT_EQ(coeffTokenTotalCoeff(coeffTokenValue(16, 3)), 16);
  EXPECT_EQ(coeffTokenTrailingOnes(coeffTokenValue(16, 3)), 3);
}

// Every code word of every table, written with the bit writer one after the other and read back
// the way the CAVLC reader does it: one peek of 16 bits, one skip of the decoded length.
TEST(CavlcLookups, EveryCodeWordDecodesBackFromTheBitstream) {
  for (const LookupCase& c : allLookups()) {
    if (c.words.empty()) continue;  // the unused rows
    BitWriteBuffer writer;
    for (const CodeWord& w : c.words) writer.writeCode(w.code.code, w.code.length);
    // A second pass in reverse order puts different bits behind every word.
    for (auto it = c.words.rbegin(); it != c.words.rend(); ++it) writer.writeCode(it->code.code, it->code.length);
    uint32_t bitCount = static_cast<uint32_t>(writer.bitCount());
    std::vector<uint8_t> bytes = writer.bytes();

    BitReadBuffer reader;
    // The reader gets the exact number of bits, not whole bytes, so bitsLeft can reach 0 even when
    // the last word ends inside a byte.
    ASSERT_EQ(reader.init(bytes.data(), bitCount), Ok);
    std::vector<CodeWord> expected = c.words;
    // Has to mirror the write order: words A B C are expected as A B C C B A.
    expected.insert(expected.end(), c.words.rbegin(), c.words.rend());
    for (const CodeWord& w : expected) {
      uint32_t next16 = 0;
      reader.peek(next16, 16);
      VlcSymbol symbol = decodeVlc(*c.lookup, next16);
      // The length is asserted before the skip because a wrong one would put the reader out of
      // step with all the words that follow.
      ASSERT_EQ(symbol.length, w.code.length) << c.name << ", value " << w.value;
      ASSERT_EQ(symbol.value, w.value) << c.name;
      ASSERT_EQ(reader.skip(symbol.length), Ok) << c.name;
    }
    EXPECT_EQ(reader.bitsLeft(), 0u) << c.name;
  }
}

// Against a plain prefix search over all 65536 values of the 16 peeked bits: the lookup finds
// exactly the code word that starts the bits, and reports no code where none does.
TEST(CavlcLookups, AgreeWithPrefixSearchForEveryBitPattern) {
  for (const LookupCase& c : allLookups()) {
    std::vector<VlcSymbol> reference(1 << 16, VlcSymbol{0, 0});
    for (const CodeWord& w : c.words) {
      // A word of length L owns all 16-bit values that start with it. Code 1 of length 3 (001)
      // gives first = 1 << 13 = 0x2000 and count = 8192, so it fills 0x2000 to 0x3FFF; a word of
      // length 16 fills one value.
      uint32_t first = static_cast<uint32_t>(w.code.code) << (16 - w.code.length);
      uint32_t count = 1u << (16 - w.code.length);
      for (uint32_t bits = first; bits < first + count; ++bits) {
        // An entry already filled means that one word is a prefix of another, or equal to it, and
        // the table could not be decoded uniquely.
        ASSERT_EQ(reference[bits].length, 0) << c.name << ": code words overlap";
        reference[bits] = {w.code.length, static_cast<uint8_t>(w.value)};
      }
    }
    int mismatches = 0;
    // Stops after five mismatches per lookup, so that one broken table does not flood the log with
    // thousands of failures.
    for (uint32_t bits = 0; bits < (1u << 16) && mismatches < 5; ++bits) {
      VlcSymbol got = decodeVlc(*c.lookup, bits);
      const VlcSymbol& want = reference[bits];
      // Where no code matches, only the length has to be 0; the value is then not compared.
      bool same = got.length == want.length && (want.length == 0 || got.value == want.value);
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << c.name << ": bits 0x" << std::hex << bits << std::dec << " decode to length "
                      << int(got.length) << " value " << int(got.value) << ", expected length "
                      << int(want.length) << " value " << int(want.value);
      }
    }
  }
}

// Unlike the prefix search, this does not depend on the code tables: row 0 must report no code
// whatever its source row holds.
TEST(CavlcLookups, UnusedRowsDecodeNothing) {
  for (uint32_t bits : {0x0000u, 0x8000u, 0xFFFFu, 0x1234u}) {
    EXPECT_EQ(decodeVlc(kTotalZeros4x4Lookup[0], bits).length, 0);
    EXPECT_EQ(decodeVlc(kTotalZerosChromaDc420Lookup[0], bits).length, 0);
    EXPECT_EQ(decodeVlc(kTotalZerosChromaDc422Lookup[0], bits).length, 0);
    EXPECT_EQ(decodeVlc(kRunBeforeLookup[0], bits).length, 0);
  }
}
