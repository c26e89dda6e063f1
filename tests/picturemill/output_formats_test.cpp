// The outputs conformance work uses: -md5 FILE (one checksum line per frame written) and an output
// file named *.y4m (YUV4MPEG2). Their frames are compared with the raw YUV output of the same
// stream, and ffmpeg, ffprobe and ffplay read them back where they are installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "md5.h"
#include "program_run.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using h264test::ProgramRun;

// The program prints this first on its standard output. The tests match it together with the line
// that follows, so the two empty lines at its end count too.
const char* const Banner = "KADRO 8.9 Decoder\n\n\n";

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// std::getline drops the line ends, and a final line end adds no empty line: "a\n\nb\n" gives "a",
// "" and "b", and an empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The checksum lines of a -md5 file (its "#" lines left out), split at ", ".
std::vector<std::vector<std::string>> checksumRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : linesOf(text)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    // The loop condition sets comma before each use. A step of 2 passes the comma and one space,
    // so further padding stays in the next field: "0,    32" gives "0" and "   32".
    for (size_t comma; (comma = line.find(", ", start)) != std::string::npos; start = comma + 2)
      fields.push_back(line.substr(start, comma - start));
    // What follows the last separator is a field too, so a line without ", " gives one field.
    fields.push_back(line.substr(start));
    // Strips the column padding. A field of blanks alone becomes empty, since find_first_not_of
    // then returns npos and erase removes everything.
    for (std::string& field : fields) field.erase(0, field.find_first_not_of(' '));
    rows.push_back(fields);
  }
  return rows;
}

// A YUV4MPEG2 file: its header's parameters (letter to value) and its frames.
struct Y4m {
  std::string magic;
  std::vector<std::pair<char, std::string>> parameters;
  std::vector<Bytes> frames;
  // Stays false on each early return of parseY4m. The frames found up to that point are still in
  // the list, so a caller has to test this flag as well.
  bool wellFormed = false;

  // The first parameter with the letter wins. A letter the header lacks gives an empty string.
  std::string parameter(char letter) const {
    for (const auto& [key, value] : parameters)
      if (key == letter) return value;
    return "";
  }
};

// Splits the header line at spaces, taking the first character of each token as its letter and the
// rest as its value ("W176" is 'W' and "176"). W and H then fix the size of each frame, and the
// rest of the file must be whole frames of that size, each after its marker line.
Y4m parseY4m(const Bytes& bytes) {
  Y4m file;
  // Without a line end std::find returns end(), which makes headerEnd equal to the size, and the
  // file is returned as not well formed.
  const size_t headerEnd = std::find(bytes.begin(), bytes.end(), '\n') - bytes.begin();
  if (headerEnd >= bytes.size()) return file;
  std::istringstream header(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(headerEnd)));
  header >> file.magic;
  for (std::string token; header >> token;) file.parameters.push_back({token[0], token.substr(1)});
  const size_t width = std::stoul(file.parameter('W')), height = std::stoul(file.parameter('H'));
  // In 4:2:0 the two chroma planes together add half the luma size: 100x58 is 5800 luma samples
  // and 8700 bytes in all.
  const size_t frameSize = width * height * 3 / 2;
  size_t at = headerEnd + 1;
  const std::string marker = "FRAME\n";
  while (at < bytes.size()) {
    // The size is tested first, because the marker comparison and the frame copy below read that
    // many bytes from here. A cut last frame, stray bytes at the end or a FRAME line with
    // parameters of its own all end the parse here.
    if (bytes.size() - at < marker.size() + frameSize ||
        std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + marker.size())) != marker)
      return file;
    at += marker.size();
    file.frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + frameSize));
    at += frameSize;
  }
  // Reached only when the frames use up the file exactly. A header with no frames behind it passes
  // too, so tests also compare the frames themselves.
  file.wellFormed = file.magic == "YUV4MPEG2";
  return file;
}

// Without the marker lines between them the frames have the layout of the raw YUV output, so the
// two can be compared byte for byte.
Bytes joined(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// The raw frames of a stream as the program writes them.
Bytes rawFrames(const std::string& stream, const std::vector<std::string>& options = {}) {
  ProgramRun run = h264test::decodeStream(stream, "raw_reference.yuv", options);
  // EXPECT rather than ASSERT, since the fatal form returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_EQ(run.exitCode, 0) << stream << ": " << run.err;
  return run.yuv;
}

std::string corpus(const std::string& name) { return h264test::testDataPath("corpus/" + name + ".264"); }

// Returns standard output and standard error together. When the command fails its output is
// replaced by "FAILED", which holds none of the text the callers look for, so their comparisons
// fail as well.
std::string commandOutput(const std::string& command) {
  const std::string out = h264test::tempPath("command.out");
  if (h264test::runCommand(command + " >'" + out + "' 2>&1") != 0) return "FAILED";
  return textOf(h264test::readFile(out));
}

// A stream whose POC jumps: POC 2 is followed by POC 6, so MaxPocDiff 2 repeats a frame.
std::string repeatingStream(Bytes& expected) {
  std::string stream;
  // Access unit 2 is skipped, so the expected data has three pictures, at POC 0, 2 and 6.
  EXPECT_TRUE(h264test::synthesize("md5_repeat",
                                   "stream frames=4 scalability_sei=0\nlayer d=0 width=32 height=16 data=pcm "
                                   "pattern=noise pcm_mbs=1\npicture n=2 skip=1\n",
                                   stream, expected));
  return stream;
}

TEST(Md5OutputTest, OneLinePerFrameWrittenRepeatsIncluded) {
  Bytes expected;
  const std::string stream = repeatingStream(expected);
  const std::string md5 = h264test::tempPath("repeat.md5");
  const std::string yuv = h264test::tempPath("repeat_md5.yuv");
  // MaxPocDiff has to stand before -md5: the command line refuses its own words after these
  // options.
  ProgramRun run = h264test::runProgram({stream, yuv, "2", "-md5", md5}, yuv);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // 512 luma and 256 chroma bytes, 768 in all.
  const size_t frame = 32 * 16 * 3 / 2;
  // Three pictures are coded but four frames written: with MaxPocDiff 2 the step from POC 2 to POC
  // 6 leaves POC 4 to fill, so the order is 0, 1, 1, 2.
  ASSERT_EQ(run.yuv.size(), 4 * frame);
  const std::string text = textOf(h264test::readFile(md5));
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(text.rfind("#format: frame checksums\n", 0), 0u) << text;
  const auto rows = checksumRows(text);
  ASSERT_EQ(rows.size(), 4u) << text;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 4u) << text;
    EXPECT_EQ(rows[i][0], std::to_string(i));
    EXPECT_EQ(rows[i][1], "32");
    EXPECT_EQ(rows[i][2], "16");
    // The checksum covers the luma and chroma bytes of one frame as they stand in the YUV output;
    // frame i begins at byte i * 768.
    EXPECT_EQ(rows[i][3], h264test::md5Hex(run.yuv.data() + i * frame, frame)) << i;
  }
  EXPECT_EQ(rows[1][3], rows[2][3]);  // the repeated frame

  // "-" puts the same lines on the standard output, after the banner and among the slice lines.
  ProgramRun toStdout = h264test::runProgram({stream, "/dev/null", "2", "-md5", "-"});
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out.rfind(std::string(Banner) + "#format: frame checksums\n", 0), 0u) << toStdout.out;
  // Slice lines stand between the checksum lines on the console, so these are picked out by their
  // padded width and height columns. The whole lines are then compared, padding included.
  std::vector<std::string> printed;
  for (const std::string& line : linesOf(toStdout.out))
    if (line.find(",    32,    16, ") != std::string::npos) printed.push_back(line);
  std::vector<std::string> written;
  for (const std::string& line : linesOf(text))
    if (line[0] != '#') written.push_back(line);
  EXPECT_EQ(printed, written) << toStdout.out;
}

// The checksums are those of ffmpeg's framemd5 of the cropped frames; the file may go with a YUV
// output of /dev/null.
TEST(Md5OutputTest, EqualsFfmpegsFrameChecksums) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The list holds literals, but the loop variable is a std::string so that name + ".md5" joins
  // strings.
  for (const std::string name : {"std_crop_100x58", "cabac_main_b_176x144"}) {
    const std::string md5 = h264test::tempPath(name + ".md5");
    // /dev/null is not passed on as the run's yuv argument, because runProgram removes the file
    // named there after reading it.
    ProgramRun run = h264test::runProgram({corpus(name), "/dev/null", "-std", "-md5", md5});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The passthrough mode keeps ffmpeg from repeating or dropping frames to hold a constant rate,
    // which would change the number of checksums.
    const std::string theirs =
        commandOutput("ffmpeg -v error -i '" + corpus(name) + "' -fps_mode passthrough -pix_fmt yuv420p -f framemd5 -");
    std::vector<std::string> theirHashes;
    // Only the last field is compared. The columns before it differ: framemd5 has timestamps and
    // sizes where the program has the frame index, width and height.
    for (const auto& row : checksumRows(theirs)) theirHashes.push_back(row.back());
    std::vector<std::string> ourHashes;
    for (const auto& row : checksumRows(textOf(h264test::readFile(md5)))) ourHashes.push_back(row.back());
    EXPECT_EQ(ourHashes, theirHashes) << name;
    // Two empty lists would be equal, so at least one checksum is required.
    EXPECT_FALSE(ourHashes.empty()) << name;
  }
}

// A file that cannot be opened, or that is the input itself, ends the program with -1. A file that
// opens but cannot be written ends it with -5.
TEST(Md5OutputTest, FilesThatCannotBeWritten) {
  Bytes expected;
  const std::string stream = repeatingStream(expected);
  ProgramRun missing = h264test::runProgram({stream, "/dev/null", "-md5", "/nonexistent-folder/out.md5"});
  EXPECT_EQ(missing.exitCode, -1);
  EXPECT_EQ(missing.err, "failed to open MD5 output file /nonexistent-folder/out.md5\n");
  ProgramRun input = h264test::runProgram({stream, "/dev/null", "-md5", stream});
  EXPECT_EQ(input.exitCode, -1);
  EXPECT_EQ(input.err, "failed to open MD5 output file " + stream + ": it is the input bitstream file\n");
  // /dev/full opens normally and fails each write for lack of space, so the error appears only
  // after decoding has begun and the frame size line is out. On systems without it this part is
  // left out.
  if (!h264test::fileExists("/dev/full")) return;
  ProgramRun full = h264test::runProgram({stream, "/dev/null", "-md5", "/dev/full"});
  EXPECT_EQ(full.exitCode, -5);
  EXPECT_EQ(full.err,
            "frame size 32x16 (planar YUV 4:2:0, 8 bit)\n"
            "cannot write MD5 output file /dev/full: No space left on device\n");
}

// One stream with its options, the exact header line expected for it, and what ffprobe should read
// back from that header.
struct Y4mCase {
  std::string name;
  std::string stream;
  std::vector<std::string> options;
  std::string header;      // the header line without its line end
  std::string fieldOrder;  // as ffprobe names it
  std::string chromaLocation;
};

// Called while the tests are registered, before any test body runs. No test is active then to take
// a failed assertion, so a synthesized case is added only when its stream could be made.
std::vector<Y4mCase> y4mCases() {
  // The last two columns follow from the header: Ip, It and Ib read back as progressive, tt and
  // bb, and C420mpeg2 and C420jpeg as left and center. A0:0 is an unknown sample aspect ratio.
  std::vector<Y4mCase> cases = {
      {"vui_timing",
       corpus("std_vui_cabac_176x144"),
       {"-std"},
       "YUV4MPEG2 W176 H144 F25:1 Ip A0:0 C420mpeg2",
       "progressive",
       "left"},
      {"sar_and_centred_chroma",
       corpus("std_vui_sar_chromaloc_cavlc_176x144"),
       {"-std"},
       "YUV4MPEG2 W176 H144 F25:1 Ip A12:11 C420jpeg",
       "progressive",
       "center"},
      {"cropped",
       corpus("std_crop_100x58"),
       {"-std"},
       "YUV4MPEG2 W100 H58 F25:1 Ip A0:0 C420mpeg2",
       "progressive",
       "left"},
      {"top_field_first",
       corpus("std_vui_mbaff_176x160"),
       {"-std"},
       "YUV4MPEG2 W176 H160 F25:1 It A0:0 C420mpeg2",
       "tt",
       "left"},
      {"bottom_field_first_without_vui",
       corpus("mbaff_cavlc_bff_176x160"),
       {},
       "YUV4MPEG2 W176 H160 F25:1 Ib A0:0 C420mpeg2",
       "bb",
       "left"},
  };
  // A scalable stream: the frame rate of its scalability information (30 Hz), the size of the top layer.
  std::string scalable;
  // Filled because synthesize needs somewhere to put its pictures. The test compares with the
  // program's own raw output instead.
  Bytes frames;
  if (h264test::synthesize("y4m_layers",
                           textOf(h264test::readFile(h264test::testDataPath("synth/intra_dyadic_chain.txt"))), scalable,
                           frames))
    cases.push_back(
        {"scalable_layers", scalable, {}, "YUV4MPEG2 W128 H128 F30:1 Ip A0:0 C420mpeg2", "progressive", "left"});
  std::string plain;
  if (h264test::synthesize("y4m_plain", "stream frames=3 scalability_sei=0\nlayer d=0 width=48 height=32 data=pcm\n",
                           plain, frames))
    cases.push_back(
        {"no_timing_anywhere", plain, {}, "YUV4MPEG2 W48 H32 F25:1 Ip A0:0 C420mpeg2", "progressive", "left"});
  return cases;
}

class Y4mOutputTest : public testing::TestWithParam<Y4mCase> {};

// googletest finds this by the argument's namespace and prints the case's name in its messages
// instead of the bytes of the object.
void PrintTo(const Y4mCase& c, std::ostream* os) { *os << c.name; }

TEST_P(Y4mOutputTest, HeaderFramesAndReaders) {
  const Y4mCase& c = GetParam();
  const std::string y4m = h264test::tempPath(c.name + ".y4m");
  std::vector<std::string> args{c.stream, y4m};
  args.insert(args.end(), c.options.begin(), c.options.end());
  ProgramRun run = h264test::runProgram(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Bytes bytes = h264test::readFile(y4m);
  const Y4m file = parseY4m(bytes);
  ASSERT_TRUE(file.wellFormed) << c.name;
  EXPECT_EQ(std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n')), c.header);
  // Decoded a second time with the same options, so the file format is the only difference between
  // the two outputs.
  const Bytes raw = rawFrames(c.stream, c.options);
  EXPECT_EQ(joined(file.frames), raw) << c.name;

  if (h264test::haveCommand("ffmpeg")) {
    const std::string back = h264test::tempPath(c.name + ".ffmpeg.yuv");
    ASSERT_EQ(h264test::runCommand("ffmpeg -v error -y -i '" + y4m + "' -f rawvideo -pix_fmt yuv420p '" + back + "'"),
              0);
    EXPECT_EQ(h264test::readFile(back), raw) << c.name << ": ffmpeg reads other frames";
    std::remove(back.c_str());
  }
  if (h264test::haveCommand("ffprobe")) {
    const std::string probe = commandOutput(
        "ffprobe -v error -show_entries stream=width,height,r_frame_rate,field_order,"
        "chroma_location,sample_aspect_ratio -of default=noprint_wrappers=1 '" +
        y4m + "'");
    const std::string width = file.parameter('W'), height = file.parameter('H');
    std::string rate = file.parameter('F');
    // ffprobe writes the rate as a fraction, so the header's 25:1 is looked for as 25/1.
    rate[rate.find(':')] = '/';
    // The line end is part of the text searched for; without it width=48 would also match
    // width=480.
    EXPECT_NE(probe.find("width=" + width + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=" + height + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=" + rate + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("field_order=" + c.fieldOrder + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("chroma_location=" + c.chromaLocation + "\n"), std::string::npos) << probe;
  }
  if (h264test::haveCommand("ffplay")) {
    // ffplay plays the file without a display or sound device and names every frame it shows.
    const std::string shown = commandOutput(
        "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 ffplay -autoexit -nostats "
        "-loglevel info -vf showinfo '" +
        y4m + "' </dev/null");
    // showinfo also logs lines that describe no frame, so a line counts only if it has the frame
    // number field " n:" too.
    size_t frames = 0;
    for (const std::string& line : linesOf(shown))
      frames += line.find("showinfo") != std::string::npos && line.find(" n:") != std::string::npos;
    EXPECT_EQ(frames, file.frames.size()) << shown;
    EXPECT_EQ(shown.find("Invalid data"), std::string::npos) << shown;
  }
  std::remove(y4m.c_str());
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
std::string y4mCaseName(const testing::TestParamInfo<Y4mCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Files, Y4mOutputTest, testing::ValuesIn(y4mCases()), y4mCaseName);

// A YUV4MPEG2 file holds frames of one size: where the stream's size changes the program stops with
// one line, and the frames before stay in the file.
TEST(Y4mSizeTest, ANewFrameSizeIsRefused) {
  std::string small, large;
  Bytes smallFrames, largeFrames;
  ASSERT_TRUE(h264test::synthesize(
      "y4m_small", "stream frames=2 idr_period=1 scalability_sei=0\nlayer d=0 width=32 height=16 data=pcm\n", small,
      smallFrames));
  ASSERT_TRUE(h264test::synthesize(
      "y4m_large", "stream frames=1 idr_period=1 scalability_sei=0\nlayer d=0 width=64 height=48 data=pcm\n", large,
      largeFrames));
  // Byte streams can be joined end to end. The second one brings its own parameter sets and IDR
  // picture, so the size changes in mid-stream.
  Bytes both = h264test::readFile(small);
  const Bytes second = h264test::readFile(large);
  both.insert(both.end(), second.begin(), second.end());
  const std::string stream = h264test::tempPath("y4m_sizes.264");
  h264test::writeFile(stream, both);
  const std::string y4m = h264test::tempPath("y4m_sizes.y4m");
  ProgramRun run = h264test::runProgram({stream, y4m});
  EXPECT_EQ(run.exitCode, -5);
  // Frames count from 0: the small stream gives frames 0 and 1, so the new size starts at frame 2.
  // It is announced before the writer refuses it.
  EXPECT_EQ(run.err,
            "frame size 32x16 (planar YUV 4:2:0, 8 bit)\n"
            "frame size 64x48 (planar YUV 4:2:0, 8 bit) from frame 2 on\n"
            "cannot write YUV output file " +
                y4m +
                ": a YUV4MPEG2 file holds frames of one size, 32x16, and the "
                "stream changes to 64x48\n");
  const Y4m file = parseY4m(h264test::readFile(y4m));
  // The refused frame must leave nothing behind, not even a marker line, or the parse would fail.
  EXPECT_TRUE(file.wellFormed);
  EXPECT_EQ(joined(file.frames), smallFrames);
}

}  // namespace
