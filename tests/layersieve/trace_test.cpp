/*
 * Runs the bitstream extractor on a generated two-layer stream and checks its packet trace in both
 * directions. The fixture writes the stream to a temporary file, has the extractor list its
 * packets, and feeds an edited list back to choose the bytes that reach the output. Rows are read
 * by column position and compared with the generator's own packet records, so the order of rows
 * and records must match. Output, console text and exit code are checked together, because a
 * shortened or missing row changes more than one of them. The last test builds its own stream with
 * a message that shares a row with the slice after it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sieve_fixture.h"
#include "syntax/sei_simple.h"

namespace {

using namespace sievetest;

// The text columns keep their padding, so comparisons must include the leading blanks, as in " No"
// or "   SliceData".
struct Row {
  uint32_t start = 0;
  int length = 0;
  int D = 0, T = 0, Q = 0;
  std::string type, discardable, truncatable;
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Numbers are scanned but text is cut at fixed columns, because the type is padded to 12
// characters. The line must reach at least column 68: on a shorter one substr throws
// std::out_of_range.
Row parseRow(const std::string& line) {
  Row row;
  char type[32] = {}, discardable[8] = {}, truncatable[8] = {};
  std::sscanf(line.c_str(), "%x %d %d %d %d", &row.start, &row.length, &row.D, &row.T, &row.Q);
  row.type = line.substr(35, 12);
  row.discardable = line.substr(56, 3);
  row.truncatable = line.substr(68, 3);
  (void)type;
  (void)discardable;
  (void)truncatable;
  return row;
}

// The text columns are the same for whatever packet is named. A refinement row made here says No
// under Truncatable and is still cut in ShortenedRefinementRowsAreCut, so the extractor does not
// go by that text.
std::string formatRow(uint32_t start, int length, int D, int T, int Q) {
  char line[128];
  std::snprintf(line, sizeof(line), "0x%08x%8d%5d%5d%5d   SliceData          No          No", start, length, D, T, Q);
  return line;
}

class SieveTrace : public testing::Test {
 protected:
  // Members are initialised in the order of declaration: the bytes need the stream, and the input
  // file needs the bytes. ShortenedRefinementRowsAreCut counts on a 120-byte refinement unit with
  // one trailing zero.
  TwoLayerStream stream{120, 1};
  Bytes inputBytes = stream.builder.bytes();
  std::string input = writeStream("trace_in.264", inputBytes);
  std::string trace = h264test::tempPath("trace.txt");
  std::string edited = h264test::tempPath("trace_edited.txt");
  std::string output = h264test::tempPath("trace_out.264");

  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
  // After a failed run the caller still gets whatever lines the file holds.
  std::vector<std::string> writeTrace() {
    SieveRun run = runSieve({"-pt", trace, input});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return readLines(trace);
  }
  // Opening the file drops its earlier content, so a test can call this repeatedly. The stream
  // closes at the end of the function, which puts the rows on disk before the extractor starts.
  void writeLines(const std::vector<std::string>& lines) {
    std::ofstream out(edited);
    for (const std::string& line : lines) out << line << "\n";
  }
  SieveRun extractWith(const std::string& traceFile) { return runSieve({input, output, "-et", traceFile}); }
};

TEST_F(SieveTrace, RowsTileTheFileAndDescribeEachPacket) {
  std::vector<std::string> lines = writeTrace();
  // The count must be fatal, since the loop below indexes one line per packet after the two header
  // lines.
  ASSERT_EQ(lines.size(), 2 + stream.info.size());
  EXPECT_EQ(lines[0], "Start-Pos.  Length  LId  TId  QId   Packet-Type  Discardable  Truncatable");
  EXPECT_EQ(lines[1], "==========  ======  ===  ===  ===  ============  ===========  ===========");
  uint32_t expectedStart = 0;
  for (size_t i = 0; i < stream.info.size(); ++i) {
    Row row = parseRow(lines[2 + i]);
    const auto& info = stream.info[i];
    SCOPED_TRACE(lines[2 + i]);
    // Each start must equal the sum of the lengths before it, which rules out gaps and overlaps.
    // The final sum is compared with the file size.
    EXPECT_EQ(row.start, expectedStart);
    expectedStart += static_cast<uint32_t>(row.length);
    EXPECT_EQ(row.D, info.D);
    EXPECT_EQ(row.Q, info.Q);
    // AVC slices of level 1 are non-reference pictures: their row shows the highest temporal
    // level of the base layer plus one (the prefix unit's level is used for booking only).
    EXPECT_EQ(row.T, info.kind == 'a' && info.T == 1 ? 2 : info.T);
    if (i == 0) {
      EXPECT_EQ(row.type, "StreamHeader");
    } else if (info.kind == 'S' || info.kind == 'P') {
      EXPECT_EQ(row.type, "ParameterSet");
      EXPECT_EQ(row.discardable, " No");
    } else {
      EXPECT_EQ(row.type, "   SliceData");
      // The decision follows the packet's own level and not the TId shown: either a temporal level
      // or a quality level above 0 makes a slice discardable.
      EXPECT_EQ(row.discardable, info.T != 0 || info.Q != 0 ? "Yes" : " No");
    }
    EXPECT_EQ(row.truncatable, info.Q != 0 && i != 0 ? "Yes" : " No");
  }
  EXPECT_EQ(expectedStart, inputBytes.size());
}

// Rows cover start codes and trailing zeros too, so keeping all 21 packets must give the input
// back byte for byte.
TEST_F(SieveTrace, UnchangedTraceReproducesTheInput) {
  writeTrace();
  SieveRun run = extractWith(trace);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(h264test::readFile(output), inputBytes);
  EXPECT_NE(run.out.find("\n\n\n21 packets kept (0 truncated)\n0 packets discarded\n\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("PACKET 0x00000000 ("), std::string::npos);
}

TEST_F(SieveTrace, RemovedRowsDropExactlyTheirBytes) {
  std::vector<std::string> lines = writeTrace();
  std::vector<std::string> kept = {lines[0], lines[1]};
  Bytes expected;
  for (size_t i = 0; i < stream.info.size(); ++i) {
    Row row = parseRow(lines[2 + i]);
    // Only slices of layer 1 lose their rows, 8 of the 21. The parameter sets of that layer stay.
    if (stream.info[i].D == 1 && stream.info[i].kind == 's') continue;
    kept.push_back(lines[2 + i]);
    expected.insert(expected.end(), inputBytes.begin() + row.start, inputBytes.begin() + row.start + row.length);
  }
  writeLines(kept);
  SieveRun run = extractWith(edited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(h264test::readFile(output), expected);
  EXPECT_NE(run.out.find("13 packets kept (0 truncated)\n8 packets discarded\n"), std::string::npos) << run.out;

  // A trace with its two header lines and no rows is valid: it discards every packet and leaves an
  // empty output.
  writeLines({lines[0], lines[1]});
  run = extractWith(edited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(h264test::readFile(output).empty());
  EXPECT_NE(run.out.find("0 packets kept (0 truncated)\n21 packets discarded\n"), std::string::npos);
}

TEST_F(SieveTrace, ShortenedRefinementRowsAreCut) {
  std::vector<std::string> lines = writeTrace();
  // The first refinement row: 00 00 01, the 120-byte unit, its trailing zero and the first zero
  // of the next four-byte start code (which the reader leaves at the end of the packet).
  size_t index = 8;
  // Guards the fixed index: if the generated stream changes its order, the test stops here and
  // does not cut another packet.
  ASSERT_EQ(stream.info[index].Q, 1);
  Row row = parseRow(lines[2 + index]);
  ASSERT_EQ(row.length, 3 + 120 + 2);

  lines[2 + index] = formatRow(row.start, row.length - 10, 1, 0, 1);
  writeLines(lines);
  SieveRun run = extractWith(edited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Bytes expected = inputBytes;
  expected.erase(expected.begin() + row.start + row.length - 10, expected.begin() + row.start + row.length);
  // The cut removes packet bytes 115 to 124, so byte 114 is now the last. Its lowest bit is set,
  // which gives the payload a closing 1 bit and keeps the unit from ending in a zero byte.
  expected[row.start + row.length - 11] |= 1;
  EXPECT_EQ(h264test::readFile(output), expected);
  EXPECT_NE(run.out.find("truncated to 115 bytes\n"), std::string::npos);

  // Keeping fewer than 25 bytes of the unit raises the length so that 25 stay.
  lines[2 + index] = formatRow(row.start, 10, 1, 0, 1);
  writeLines(lines);
  run = extractWith(edited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  char warning[128];
  // The three start code bytes come on top of the 25 kept, hence 28. The raise is only a warning,
  // and the run still exits with 0.
  std::snprintf(warning, sizeof(warning), "\nWARNING: The size of the packet at start pos. 0x%08x was increased to %d bytes\n",
                row.start, 3 + 25);
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("truncated to 28 bytes\n"), std::string::npos);
}

TEST_F(SieveTrace, BadRowsFailWithTheirMessages) {
  std::vector<std::string> lines = writeTrace();
  Row base = parseRow(lines[3]);
  Row refinement = parseRow(lines[2 + 8]);

  struct Case {
    std::vector<std::string> rows;
    std::string message;
  };
  char buffer[160];
  std::vector<Case> cases;
  std::snprintf(buffer, sizeof(buffer), "\nERROR: It exists no packet with start pos. 0x%08x\n", base.start + 1);
  // The position lies inside the base packet, where no packet begins. The stream header's row
  // comes first so that only the second row is at fault.
  cases.push_back({{lines[2], formatRow(base.start + 1, base.length, 0, 0, 0)}, buffer});
  std::snprintf(buffer, sizeof(buffer), "\nERROR: The packet at start pos. 0x%08x is shorter than %d bytes\n", base.start,
                base.length + 1);
  cases.push_back({{lines[2], formatRow(base.start, base.length + 1, 0, 0, 0)}, buffer});
  std::snprintf(buffer, sizeof(buffer), "\nERROR: The packet at start pos. 0x%08x is not truncatable\n", base.start);
  // One byte less asks for a cut, which this packet does not allow, whereas one byte more fails
  // for its length.
  cases.push_back({{lines[2], formatRow(base.start, base.length - 1, 0, 0, 0)}, buffer});
  // Rows out of order: the earlier row is never reached again.
  std::snprintf(buffer, sizeof(buffer), "\nERROR: It exists no packet with start pos. 0x%08x\n", base.start);
  cases.push_back({{lines[2], lines[2 + 8], lines[3]}, buffer});
  (void)refinement;
  for (const Case& c : cases) {
    std::vector<std::string> file = {lines[0], lines[1]};
    file.insert(file.end(), c.rows.begin(), c.rows.end());
    writeLines(file);
    SieveRun run = extractWith(edited);
    EXPECT_EQ(run.exitCode, -5) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }

  writeLines({lines[0], lines[1], "not a row"});
  SieveRun run = extractWith(edited);
  EXPECT_EQ(run.exitCode, -5);

  // A trace that cannot be opened has its own exit code, -4, apart from the -5 of a bad row.
  SieveRun missing = runSieve({input, output, "-et", h264test::tempPath("no_such_trace.txt")});
  EXPECT_EQ(missing.exitCode, -4);
  EXPECT_NE(missing.err.find("\nCANNOT OPEN TRACE FILE \""), std::string::npos);
}

TEST_F(SieveTrace, StartPositionBeyondTheLastRowDiscardsTheRest) {
  std::vector<std::string> lines = writeTrace();
  // The start lies far behind the last packet. Unlike a wrong start between packets, this is no
  // error: only the first packet is kept.
  writeLines({lines[0], lines[1], lines[2], formatRow(0x7FFFFFF0u, 10, 0, 0, 0)});
  SieveRun run = extractWith(edited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Row first = parseRow(lines[2]);
  EXPECT_EQ(h264test::readFile(output), Bytes(inputBytes.begin(), inputBytes.begin() + first.length));
}

// A sub-sequence message joins the slice after it: no row of its own, its bytes at the start of
// the slice's row, its sub_seq_layer_num in the row's TId and in the slice's booking.
TEST(SieveTraceJoined, SubSequenceMessageGivesItsLevelToTheNextRow) {
  TwoLayerStream stream;
  StreamBuilder builder;
  for (size_t i = 0; i < 5; ++i) builder.add(stream.builder.units()[i]);
  h264::SubSeqSEI subSequence;
  subSequence.sub_seq_layer_num = 1;
  Bytes joined = seiUnit(subSequence);
  builder.add(sliceUnit(avcHeader(3, true), 2, 0, 100));
  builder.add(joined);
  builder.add(sliceUnit(avcHeader(0, false), 0, 0, 80));
  std::string input = writeStream("subseq.264", builder.bytes());
  std::string trace = h264test::tempPath("subseq_trace.txt");
  ASSERT_EQ(runSieve({"-pt", trace, input}).exitCode, 0);
  std::vector<std::string> rows = readLines(trace);
  // Eight units give seven rows, because the message has none of its own.
  ASSERT_EQ(rows.size(), 2u + 7u);
  Row last = parseRow(rows.back());
  EXPECT_EQ(last.T, 1);
  // 00 00 01 (the first zero of the start code ends the row before), the message, 00 00 00 01, the slice.
  EXPECT_EQ(last.length, static_cast<int>(3 + joined.size() + 4 + 80));
  EXPECT_EQ(last.discardable, "Yes");

  AnalysedStream analysed(input);
  ASSERT_TRUE(analysed.ok());
  // The joined message is booked with its own level, the slice with the same.
  EXPECT_EQ(analysed.table().bytes[0][1][0], 4 + joined.size() + 4 + 80u);
}

}  // namespace
