/*
 * Runs the extraction tool on inputs it has to refuse or survive, and checks its exit code and
 * what it prints. The tests build a stream in memory, spoil it in one particular way, write it to
 * a temporary file and pass the file names and options to runSieve. The exit codes keep the
 * failures apart: -4 stands for a file that cannot be opened or is empty, -5 for a pass that
 * stopped on its data. Messages are matched by substring, so their wording is part of what is
 * tested. The last two tests sweep many spoiled streams through several modes and only bound the
 * exit code and the number of error lines.
 */
#include <gtest/gtest.h>

#include <random>

#include "sieve_fixture.h"

namespace {

using namespace sievetest;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int lineCount(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class SieveBadInput : public testing::Test {
 protected:
  // Every run of a test that names an output writes to this same path, so in the loops below a
  // later run replaces the result of an earlier one.
  std::string output = h264test::tempPath("bad_out.264");
};

TEST_F(SieveBadInput, StreamWithoutScalabilityInformation) {
  StreamBuilder builder;
  // Parameter sets and one slice, with no scalability message in front of them.
  builder.add(spsUnit(0, 66));
  builder.add(ppsUnit(0, 0));
  builder.add(sliceUnit(avcHeader(3, true), 2, 0, 100));
  std::string input = writeStream("no_sei.264", builder.bytes());
  SieveRun run = runSieve({input, output, "-l", "0"});
  // A stream without scalability information is not an error for layer extraction: the tool
  // reports it on stdout, ends with 0 and leaves no data in the output.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("No scalability SEI messages found!\nExtractor exit.\n\n"), std::string::npos) << run.out;
  EXPECT_TRUE(h264test::readFile(output).empty());
}

TEST_F(SieveBadInput, RefusedRateExtractionFailsThePass) {
  StreamBuilder builder;
  builder.add(spsUnit(0, 66));
  builder.add(ppsUnit(0, 0));
  builder.add(sliceUnit(avcHeader(3, true), 2, 0, 100));
  std::string input = writeStream("rate_no_sei.264", builder.bytes());
  SieveRun run = runSieve({input, output, "-r", "100"});
  // The same units as in the test above, but rate extraction needs the scalability information in
  // the first packet, so here its absence fails the pass.
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_NE(run.err.find("rate extraction: the first packet carries no scalability information"), std::string::npos)
      << run.err;
}

TEST_F(SieveBadInput, GarbageBytes) {
  std::mt19937 random(7);
  Bytes garbage(5000);
  // Setting bit 4 makes every byte nonzero, so no start code can occur by chance in the 5000
  // bytes. That is why the failure is expected at packet 0. The constant seed keeps the bytes the
  // same from run to run.
  for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(random() | 0x10);
  std::string input = writeStream("garbage.264", garbage);
  SieveRun run = runSieve({input});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_NE(run.err.find("counting pass failed reading packet 0"), std::string::npos) << run.err;
  EXPECT_EQ(lineCount(run.err), 1);
}

TEST_F(SieveBadInput, EmptyAndMissingInput) {
  std::string empty = writeStream("empty.264", {});
  // An empty file gets the same exit code as one that cannot be opened, not the -5 of a failed
  // pass.
  EXPECT_EQ(runSieve({empty}).exitCode, -4);
  SieveRun missing = runSieve({h264test::tempPath("does_not_exist.264")});
  EXPECT_EQ(missing.exitCode, -4);
  EXPECT_NE(missing.err.find("failed to open input bitstream file "), std::string::npos);
  // The input is a start code and one byte, just enough not to be empty, so the -4 comes from the
  // output path and not from the input.
  SieveRun unwritable = runSieve({writeStream("any.264", {0, 0, 1, 6}), "/no/such/folder/out.264"});
  EXPECT_EQ(unwritable.exitCode, -4);
  EXPECT_NE(unwritable.err.find("Failed to create output bitstream /no/such/folder/out.264"), std::string::npos);
  SieveRun trace = runSieve({"-pt", "/no/such/folder/trace.txt", writeStream("any2.264", {0, 0, 1, 6})});
  EXPECT_EQ(trace.exitCode, -4);
  EXPECT_NE(trace.err.find("\nCANNOT OPEN TRACE FILE \"/no/such/folder/trace.txt\"\n\n"), std::string::npos);
}

TEST_F(SieveBadInput, LevelOutsideTheLayerTable) {
  TwoLayerStream stream;
  StreamBuilder builder = stream.builder;
  // The stream's layers use temporal levels 0 and 1 only, so level 7 has no entry in the layer
  // table.
  builder.add(sliceUnit(scalableHeader(20, 1, 7, 0), 0, 1, 60));
  std::string input = writeStream("level7.264", builder.bytes());
  SieveRun run = runSieve({input});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_NE(run.err.find("lies outside the layer table"), std::string::npos) << run.err;
  // The unmodified stream has 21 packets, numbered 0 to 20, so the appended slice is packet 21.
  EXPECT_NE(run.err.find("analysis pass failed at packet 21 (byte offset"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nal_unit_type 20"), std::string::npos);
}

TEST_F(SieveBadInput, ZeroBytePacket) {
  TwoLayerStream stream;
  StreamBuilder builder = stream.builder;
  // A unit whose only byte is zero. The slice added after it puts the zero between two start codes
  // instead of at the end of the file.
  builder.add({0x00});
  builder.add(sliceUnit(scalableHeader(20, 1, 0, 0), 0, 1, 60));
  SieveRun run = runSieve({writeStream("zero_packet.264", builder.bytes())});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_EQ(lineCount(run.err), 1) << run.err;
}

TEST_F(SieveBadInput, LostSliceMarkInTheStream) {
  // The type is the whole first byte, so nal_ref_idc is 0. A new stream is built for each type,
  // which keeps the refusals independent of each other. For type 20 the bytes after the first fall
  // into the three-byte header extension, for the other types into the payload.
  for (uint8_t type : {1, 6, 7, 8, 20}) {
    TwoLayerStream stream;
    StreamBuilder builder = stream.builder;
    builder.add({type, 0xCE, 0xFA, 0xAD, 0xDE, 0x11, 0x80});
    SieveRun run = runSieve({writeStream("marker.264", builder.bytes())});
    EXPECT_EQ(run.exitCode, -5) << int(type);
    EXPECT_EQ(lineCount(run.err), 1) << run.err;
  }
}

TEST_F(SieveBadInput, ScalabilityMessageBeyondItsRoom) {
  // num_layers_minus1 of 300: more layers than the message has room for.
  h264::BitWriteBuffer payload;
  // One flag bit, 17 bits for the Exp-Golomb code of 300 (301 has nine binary digits, preceded by
  // eight zeros) and 320 bits of filler make 338 bits, which alignment rounds up to 43 bytes.
  payload.writeFlag(false);
  payload.writeUe(300);
  for (int i = 0; i < 40; ++i) payload.writeCode(0xA5, 8);
  payload.writeAlignmentBits();
  Bytes rbsp;
  rbsp.push_back(22);
  // A single size byte is enough because 43 is below 255; from 255 on, an SEI size needs further
  // bytes.
  rbsp.push_back(static_cast<uint8_t>(payload.bytes().size()));
  for (uint8_t byte : payload.bytes()) rbsp.push_back(byte);
  rbsp.push_back(0x80);
  h264::NalUnitHeader header;
  header.nal_unit_type = 6;
  TwoLayerStream stream;
  StreamBuilder builder;
  builder.add(h264::makeNalUnit(header, rbsp));
  // Starts at 1 because unit 0 is the stream's own scalability message, which the oversized one
  // replaces.
  for (size_t i = 1; i < stream.builder.units().size(); ++i) builder.add(stream.builder.units()[i]);
  SieveRun run = runSieve({writeStream("sei_room.264", builder.bytes())});
  EXPECT_EQ(run.exitCode, -5);
  // Offset 4 is the first byte after the four-byte start code of the first packet.
  EXPECT_NE(run.err.find("packet 0 (byte offset 4, nal_unit_type 6): SEI message refused"), std::string::npos) << run.err;
}

TEST_F(SieveBadInput, SequenceParameterSetWithVui) {
  std::string x264 = std::string(H264_TESTDATA_DIR) + "/avc/x264/baseline_176x144.264";
  // The stream is read from the test data folder, so without it the test is skipped instead of
  // failing.
  if (!h264test::fileExists(x264)) GTEST_SKIP() << "no x264 stream at " << x264;
  TwoLayerStream stream;
  StreamBuilder builder;
  // Only the scalability message is taken from the two-layer stream. It gets the tool past the
  // check for scalability information, so that the sequence parameter set of the appended stream
  // is what gets refused.
  builder.add(stream.builder.units()[0]);
  Bytes bytes = builder.bytes();
  Bytes avc = h264test::readFile(x264);
  bytes.insert(bytes.end(), avc.begin(), avc.end());
  SieveRun run = runSieve({writeStream("vui.264", bytes)});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_NE(run.err.find("nal_unit_type 7): sequence parameter set refused: it carries VUI parameters (remove them "
                         "with strip_vui)"),
            std::string::npos)
      << run.err;
}

// Every prefix of a stream, in every mode: an exit code and at most a line on stderr, never a crash.
TEST_F(SieveBadInput, TruncatedStreams) {
  TwoLayerStream::Options options;
  options.discardableTopTemporal = true;
  TwoLayerStream stream(options);
  const Bytes& bytes = stream.builder.bytes();
  // The first mode writes this trace with -pt and the last one reads it with -et, so their order
  // in the list matters.
  std::string trace = h264test::tempPath("truncated_trace.txt");
  // Cuts fall at 1, 20, 39 and so on, short of the full length, and each costs seven runs of the
  // tool.
  for (size_t cut = 1; cut < bytes.size(); cut += 19) {
    std::string input = writeStream("truncated.264", Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {"-pt", trace, input}, {input, output, "-l", "0"}, {input, output, "-f", "0.5"},
             {input, output, "-e", "352x288@30:120"}, {input, output, "-e", "352x288@30:120", "-ql"},
             {input, output, "-r", "100"}, {input, output, "-et", trace}}) {
      SieveRun run = runSieve(mode);
      SCOPED_TRACE("cut at " + std::to_string(cut) + " with " + mode[mode.size() - 2] + " " + mode.back());
      // The value 1 is what the tool returns when the bit rate is too small to release a packet.
      EXPECT_TRUE(run.exitCode == 0 || run.exitCode == -5 || run.exitCode == -4 || run.exitCode == 1) << run.exitCode;
      if (run.exitCode == -5) {
        // A failed pass has to say something: -5 with an empty stderr is a failure here.
        EXPECT_GE(lineCount(run.err), 1);
        EXPECT_LE(lineCount(run.err), 3) << run.err;
      }
    }
  }
}

// Streams with random bytes changed, the scalability message included: never a crash, a hang or
// more than a line or two on stderr.
TEST_F(SieveBadInput, DamagedStreams) {
  TwoLayerStream::Options options;
  options.discardableTopTemporal = true;
  options.refinementPriority = {30, 10};
  TwoLayerStream stream(options);
  const Bytes& clean = stream.builder.bytes();
  // One generator serves all variants, so the damage in a variant depends on the draws made before
  // it. To reproduce variant 57, run the loop from 0.
  std::mt19937 random(11);
  std::string trace = h264test::tempPath("damaged_trace.txt");
  for (int variant = 0; variant < 100; ++variant) {
    // Each variant starts from a new copy, so damage does not add up across variants.
    Bytes bytes = clean;
    int changes = 1 + static_cast<int>(random() % 4);
    // One to four writes, which may hit the same byte twice or store the value already there. Two
    // draws in three choose among the first 200 bytes, so the stream must be at least that long
    // for the index to stay inside it.
    for (int c = 0; c < changes; ++c) {
      // Mostly the scalability message and the parameter sets, where the damage reaches furthest.
      size_t at = random() % 3 != 0 ? random() % 200 : random() % bytes.size();
      bytes[at] = static_cast<uint8_t>(random());
    }
    std::string input = writeStream("damaged.264", bytes);
    const std::vector<std::vector<std::string>> modes = {
        {"-pt", trace, input}, {input, output, "-sl", "99"}, {input, output, "-f", "0.5"},
        {input, output, "-e", "352x288@30:120"}, {input, output, "-e", "352x288@30:120", "-ql"},
        {input, output, "-b", "250"}};
    for (const std::vector<std::string>& mode : modes) {
      SieveRun run = runSieve(mode);
      SCOPED_TRACE("variant " + std::to_string(variant) + ": " + mode[mode.size() - 2] + " " + mode.back());
      EXPECT_TRUE(run.exitCode == 0 || run.exitCode == -5 || run.exitCode == -4 || run.exitCode == 1) << run.exitCode;
      // The bound holds for every exit code here, not only for -5 as in the truncation test.
      EXPECT_LE(lineCount(run.err), 3) << run.err;
    }
  }
}

}  // namespace
