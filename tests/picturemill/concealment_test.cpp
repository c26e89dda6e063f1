// PictureMill -ec 1, 2 and 3 on synthesized streams of dyadic groups of pictures in one and two
// layers with chosen pictures left out: every frame against the pictures the synthesizer's own
// model of the concealment gives, a few of them against closed forms (a copy of the picture it
// copies, a rounded average, mid-grey, ffmpeg's base layer), the log lines, the frame count; and
// the streams that do not fit the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "program_run.h"

using h264test::ProgramRun;

namespace {

const char* const Modes[] = {"1", "2", "3"};

struct Synthesized {
  std::string stream;
  std::vector<uint8_t> expected[4];  // [0] the whole stream, [m] with -ec m
};

// The stream of a dyadic description with the pictures of `dropped` left out, and the pictures
// the synthesizer expects of the whole stream and of each concealment mode.
bool synthesizeDyadic(const std::string& name, const std::string& description, const std::string& dropped,
                      Synthesized& out) {
  const std::string text = h264test::tempPath(name + ".txt");
  h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  out.stream = h264test::tempPath(name + ".264");
  std::string command = h264test::binPath("stream_synth") + " -q -y " + h264test::tempPath(name + ".0.yuv");
  if (!dropped.empty()) command += " -D " + dropped;
  for (int m = 1; m <= 3; ++m)
    command += " -E " + std::to_string(m) + ":" + h264test::tempPath(name + "." + std::to_string(m) + ".yuv");
  if (h264test::runCommand(command + " " + text + " " + out.stream + " 2>&1") != 0) return false;
  for (int m = 0; m <= 3; ++m) {
    const std::string path = h264test::tempPath(name + "." + std::to_string(m) + ".yuv");
    out.expected[m] = h264test::readFile(path);
    std::remove(path.c_str());
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Log lines of concealed pictures: AVC ones end in ", V )", layer ones in "  V)" (lost) or "  R)"
// (read from the stream, over a concealed base picture).
size_t concealedLines(const std::string& out) { return count(out, ", V )\n") + count(out, "  V)\n") + count(out, "  R)\n"); }

std::string framesLine(size_t frames) { return "\n " + std::to_string(frames) + " frames decoded\n"; }

size_t frameBytes(uint32_t width, uint32_t height) { return size_t{width} * height * 3 / 2; }

std::vector<uint8_t> frameOf(const std::vector<uint8_t>& yuv, size_t index, size_t bytes) {
  if ((index + 1) * bytes > yuv.size()) return {};
  return std::vector<uint8_t>(yuv.begin() + static_cast<std::ptrdiff_t>(index * bytes),
                              yuv.begin() + static_cast<std::ptrdiff_t>((index + 1) * bytes));
}

}  // namespace

// Every mode on every loss: the frames the synthesizer's model gives, as many log lines of
// concealed pictures as pictures are lost (and, over a lost base picture, enhancement pictures
// read from the stream), every frame written.
TEST(ConcealmentTest, LostPicturesOfOneAndTwoLayers) {
  struct Case {
    const char* name;
    const char* description;
    const char* dropped;  // access units N, or the picture N.D of layer D, in decoding order
    size_t concealed;     // log lines of concealed pictures
    size_t frames;
  };
  // One layer, groups of 4: access unit 0 the IDR picture; 1-4 POC 4 2 1 3; 5-8 POC 8 6 5 7;
  // 9-12 POC 12 10 9 11. Two layers: the same access units, base and enhancement picture each.
  const char* one = "dyadic levels=2 groups=3";
  const char* two = "dyadic levels=2 groups=3 layers=2";
  const char* spatial = "dyadic levels=2 groups=3 layers=2 width1=64 height1=64";
  const Case cases[] = {
      {"non_reference", one, "3", 1, 13},
      {"reference", one, "6", 1, 13},
      {"key", one, "5", 1, 13},
      {"idr", one, "0", 1, 13},
      {"idr_and_key", one, "0,1", 2, 13},
      {"tail", one, "10,11,12", 3, 13},
      {"several_in_a_row", one, "3,4,5,6", 4, 13},
      {"groups_of_16", "dyadic levels=4 groups=2", "2,9,17", 3, 33},
      {"groups_of_2", "dyadic levels=1 groups=4", "2,3", 2, 9},
      {"groups_of_1", "dyadic levels=0 groups=5", "2", 1, 6},
      {"shorter_last_group", "dyadic levels=2 groups=4 last=3", "13", 1, 16},
      {"shorter_last_group_tail", "dyadic levels=3 groups=2 last=5", "12,13", 2, 14},
      {"wrapping_counts", "dyadic levels=2 groups=12 log2_max_frame_num=4 log2_max_poc_lsb=4", "20,30,31", 3, 49},
      {"idr_periods", "dyadic levels=2 groups=6 idr_every=2 parameter_sets=first", "3,12", 2, 27},
      {"enhancement_picture", two, "2.1", 1, 13},
      {"enhancement_key", two, "1.1", 1, 13},
      {"base_picture", two, "2.0", 2, 13},
      {"base_key", two, "5.0", 2, 13},
      {"access_unit", two, "4", 2, 13},
      {"enhancement_key_and_next_base", two, "5.1,6.0", 3, 13},
      {"two_layer_idr", two, "0", 2, 13},
      {"enhancement_idr", two, "0.1", 1, 13},
      {"base_idr", two, "0.0", 2, 13},
      {"two_layer_tail", two, "11,12", 4, 13},
      {"two_layer_groups_of_8", "dyadic levels=3 groups=2 layers=2", "3.1,7,10.0", 5, 17},
      {"spatial_enhancement_picture", spatial, "3.1", 1, 13},
      {"spatial_base_key", spatial, "5.0", 2, 13},
      {"spatial_access_units", spatial, "6,7", 4, 13},
      {"spatial_idr", spatial, "0", 2, 13},
      {"spatial_shorter_last_group", "dyadic levels=2 groups=3 layers=2 width1=64 height1=64 last=3", "10.0,11", 4, 12},
  };
  for (const Case& c : cases) {
    Synthesized s;
    ASSERT_TRUE(synthesizeDyadic(std::string("conceal_") + c.name, c.description, c.dropped, s)) << c.name;
    for (const char* mode : Modes) {
      const std::string name = std::string(c.name) + " -ec " + mode;
      ProgramRun run = h264test::decodeStream(s.stream, std::string("conceal_") + c.name + ".yuv", {"-ec", mode});
      EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
      EXPECT_EQ(run.err.find("decoding failed"), std::string::npos) << name << ": " << run.err;
      EXPECT_EQ(concealedLines(run.out), c.concealed) << name;
      EXPECT_NE(run.out.find(framesLine(c.frames)), std::string::npos) << name;
      const std::vector<uint8_t>& expected = s.expected[*mode - '0'];
      EXPECT_EQ(run.yuv.size(), expected.size()) << name;
      EXPECT_TRUE(run.yuv == expected) << name << ": the frames differ from the synthesizer's";
    }
  }
}

// Streams without a lost picture decode as they do without -ec, under every mode: nothing is
// concealed (the first picture after every IDR picture is expected, in two layers too).
TEST(ConcealmentTest, IntactStreamsConcealNothing) {
  const char* descriptions[] = {
      "dyadic levels=0 groups=4",
      "dyadic levels=1 groups=4",
      "dyadic levels=2 groups=3",
      "dyadic levels=4 groups=2",
      "dyadic levels=2 groups=4 last=3",
      "dyadic levels=2 groups=12 log2_max_frame_num=4",
      "dyadic levels=2 groups=12 log2_max_frame_num=4 log2_max_poc_lsb=4",
      "dyadic levels=2 groups=6 idr_every=2",
      "dyadic levels=2 groups=6 idr_every=2 parameter_sets=first",
      "dyadic levels=2 groups=3 layers=2",
      "dyadic levels=3 groups=2 layers=2 width1=64 height1=64",
      "dyadic levels=2 groups=6 idr_every=3 layers=2 parameter_sets=first",
  };
  int index = 0;
  for (const char* description : descriptions) {
    Synthesized s;
    const std::string name = "intact_" + std::to_string(index++);
    ASSERT_TRUE(synthesizeDyadic(name, description, "", s)) << description;
    for (const char* mode : Modes) {
      ProgramRun run = h264test::decodeStream(s.stream, name + ".yuv", {"-ec", mode});
      EXPECT_EQ(run.exitCode, 0) << description << " -ec " << mode << ": " << run.err;
      EXPECT_EQ(concealedLines(run.out), 0u) << description << " -ec " << mode;
      EXPECT_TRUE(run.yuv == s.expected[0]) << description << " -ec " << mode;
      EXPECT_TRUE(s.expected[*mode - '0'] == s.expected[0]) << description;
    }
  }
}

// What a concealed picture is, by closed forms on the output (frame n is POC n): with -ec 2 a
// copy of its list 0's first picture, with -ec 3 a B picture of zero motion the rounded average
// of both lists' first pictures, and a lost IDR picture mid-grey under every mode.
TEST(ConcealmentTest, ConcealedPicturesByClosedForms) {
  Synthesized s;
  ASSERT_TRUE(synthesizeDyadic("closed_forms", "dyadic levels=2 groups=3", "3,8", s));
  const size_t bytes = frameBytes(32, 32);
  // POC 1 (lost, between the IDR picture and POC 2) and POC 7 (between POC 6 and POC 8).
  ProgramRun copy = h264test::decodeStream(s.stream, "closed_forms.yuv", {"-ec", "2"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  EXPECT_EQ(frameOf(copy.yuv, 1, bytes), frameOf(copy.yuv, 0, bytes));
  EXPECT_EQ(frameOf(copy.yuv, 7, bytes), frameOf(copy.yuv, 6, bytes));
  ProgramRun skip = h264test::decodeStream(s.stream, "closed_forms.yuv", {"-ec", "3"});
  ASSERT_EQ(skip.exitCode, 0) << skip.err;
  for (const auto& [lost, below, above] : {std::tuple{1, 0, 2}, std::tuple{7, 6, 8}}) {
    const std::vector<uint8_t> a = frameOf(skip.yuv, below, bytes), b = frameOf(skip.yuv, above, bytes);
    std::vector<uint8_t> average(bytes);
    for (size_t i = 0; i < bytes; ++i) average[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
    EXPECT_EQ(frameOf(skip.yuv, lost, bytes), average) << "POC " << lost;
  }
  EXPECT_NE(copy.out.find("  Frame    1 ( LId 0, TL X, QL 0, AVC-B, BId-1, AP 0, QP 26, V )\n"), std::string::npos)
      << copy.out;

  Synthesized idr;
  ASSERT_TRUE(synthesizeDyadic("closed_forms_idr", "dyadic levels=2 groups=2 layers=2", "0", idr));
  for (const char* mode : Modes) {
    ProgramRun run = h264test::decodeStream(idr.stream, "closed_forms_idr.yuv", {"-ec", mode});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(frameOf(run.yuv, 0, bytes), std::vector<uint8_t>(bytes, 128)) << "-ec " << mode;
  }
}

// -ec 1 in two layers of one size: a lost enhancement picture over an intact base picture of
// I_PCM macroblocks is that base picture, as ffmpeg decodes the base layer of the stream.
TEST(ConcealmentTest, FromTheBaseLayerIsTheBasePicture) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  Synthesized s;
  ASSERT_TRUE(synthesizeDyadic("from_base", "dyadic levels=2 groups=2 layers=2", "1.1,5.1", s));
  ProgramRun run = h264test::decodeStream(s.stream, "from_base.yuv", {"-ec", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string base = h264test::tempPath("from_base.ffmpeg.yuv");
  ASSERT_EQ(h264test::runCommand("ffmpeg -v error -y -i " + s.stream + " -f rawvideo -pix_fmt yuv420p " + base + " 2>/dev/null"), 0);
  const std::vector<uint8_t> ffmpeg = h264test::readFile(base);
  const size_t bytes = frameBytes(32, 32);
  ASSERT_EQ(ffmpeg.size(), 9 * bytes);
  // POC 4 and POC 8 are key pictures (access units 1 and 5).
  for (size_t poc : {4u, 8u}) EXPECT_EQ(frameOf(run.yuv, poc, bytes), frameOf(ffmpeg, poc, bytes)) << "POC " << poc;
  EXPECT_NE(run.out.find("  Frame    4 ( LId 1, TL 0, QL 0, SVC-P, BId 0, AP 1, QP 26  V)\n"), std::string::npos)
      << run.out;
  std::remove(base.c_str());
}

// The log lines of concealed layer pictures: a lost one ("V"), one read from the stream over a
// concealed base picture ("R"), the base layer of the base-layer method, none otherwise.
TEST(ConcealmentTest, LogLinesOfConcealedLayerPictures) {
  Synthesized s;
  ASSERT_TRUE(synthesizeDyadic("log_lines", "dyadic levels=2 groups=2 layers=2", "2.1,3.0", s));
  struct Expectation {
    const char* mode;
    const char* lost;
    const char* overConcealedBase;
  };
  const Expectation expectations[] = {
      {"1", "  Frame    2 ( LId 1, TL 1, QL 0, SVC-P, BId 0, AP 1, QP 26  V)\n",
       "  Frame    1 ( LId 1, TL 2, QL 0, SVC-B, BId 0, AP 0, QP 26  R)\n"},
      {"2", "  Frame    2 ( LId 1, TL 1, QL 0, SVC-B, BId-1, AP 1, QP 26  V)\n",
       "  Frame    1 ( LId 1, TL 2, QL 0, SVC-B, BId 0, AP 0, QP 26  R)\n"},
      {"3", "  Frame    2 ( LId 1, TL 1, QL 0, SVC-B, BId-1, AP 1, QP 26  V)\n",
       "  Frame    1 ( LId 1, TL 2, QL 0, SVC-B, BId 0, AP 0, QP 26  R)\n"},
  };
  for (const Expectation& e : expectations) {
    ProgramRun run = h264test::decodeStream(s.stream, "log_lines.yuv", {"-ec", e.mode});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(e.lost), std::string::npos) << "-ec " << e.mode << "\n" << run.out;
    EXPECT_NE(run.out.find(e.overConcealedBase), std::string::npos) << "-ec " << e.mode << "\n" << run.out;
    EXPECT_NE(run.out.find("  Frame    1 ( LId 0, TL X, QL 0, AVC-B, BId-1, AP 0, QP 26, V )\n"), std::string::npos)
        << run.out;
  }
}

// A stream that does not fit the model ends decoding with one line naming the cause and
// advising to decode without -ec; the frames decoded before are written.
TEST(ConcealmentTest, StreamsThatDoNotFitTheModel) {
  struct Case {
    const char* name;
    const char* description;
    const char* dropped;
    const char* cause;
    size_t frames;  // written before the failure
  };
  const Case cases[] = {
      {"poc_step_2", "dyadic levels=2 groups=2 poc_step=2", "", "pic_order_cnt_lsb 8, not the group size 4", 1},
      {"no_scalability_information", "dyadic levels=2 groups=2 sei=0", "", "not the group size 16", 1},
      {"two_slices", "dyadic levels=2 groups=2 slices=2", "", "more than one slice", 1},
      {"more_than_a_group_lost", "dyadic levels=0 groups=5", "2,3", "fits no picture", 2},
      {"idr_and_its_group_lost", "dyadic levels=2 groups=3", "0,1,2,3,4", "fits no picture", 0},
      {"three_layers", nullptr, "", "3 dependency layers, more than the two", 0},
  };
  for (const Case& c : cases) {
    std::string stream;
    if (c.description != nullptr) {
      Synthesized s;
      ASSERT_TRUE(synthesizeDyadic(std::string("off_") + c.name, c.description, c.dropped, s)) << c.name;
      stream = s.stream;
    } else {
      const std::string text = h264test::tempPath("off_three_layers.txt");
      const std::string description =
          "stream frames=2\nlayer d=0 width=32 height=32\nlayer d=1 width=32 height=32\nlayer d=2 width=64 height=64\n";
      h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
      stream = h264test::tempPath("off_three_layers.264");
      ASSERT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + text + " " + stream), 0);
    }
    for (const char* mode : Modes) {
      const std::string name = std::string(c.name) + " -ec " + mode;
      ProgramRun run = h264test::decodeStream(stream, std::string("off_") + c.name + ".yuv", {"-ec", mode});
      EXPECT_EQ(run.exitCode, -5) << name;
      EXPECT_EQ(count(run.err, "decoding failed"), 1u) << name << ": " << run.err;
      EXPECT_NE(run.err.find("InvalidSyntax: the stream does not fit the concealment model: "), std::string::npos)
          << name << ": " << run.err;
      EXPECT_NE(run.err.find(c.cause), std::string::npos) << name << ": " << run.err;
      EXPECT_NE(run.err.find("; decode the stream without -ec\n"), std::string::npos) << name << ": " << run.err;
      EXPECT_EQ(run.yuv.size(), c.frames * frameBytes(32, 32)) << name;
    }
  }
}

// Without -ec nothing changes: a lost reference picture of the enhancement layer ends decoding
// with the one line, the frames before it written.
TEST(ConcealmentTest, WithoutConcealmentALostPictureEndsDecoding) {
  Synthesized s;
  ASSERT_TRUE(synthesizeDyadic("no_concealment", "dyadic levels=2 groups=3 layers=2", "2.1", s));
  ProgramRun run = h264test::decodeStream(s.stream, "no_concealment.yuv");
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_EQ(count(run.err, "decoding failed"), 1u) << run.err;
  EXPECT_EQ(run.out.find(" V )"), std::string::npos);
  EXPECT_GT(run.yuv.size(), 0u);
  EXPECT_EQ(run.yuv.size() % frameBytes(32, 32), 0u);
}
