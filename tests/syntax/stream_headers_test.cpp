#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"
#include "syntax_test_support.h"
#include "test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::NalUnitParser;

namespace {

// What a walk over every parameter set and slice header of a stream found.
struct StreamSummary {
  std::string failure;  // the first fault found, empty when none
  // A unit is counted once it has been read successfully, so a parameter set repeated in the
  // stream counts again.
  uint32_t spsCount = 0, ppsCount = 0, sliceCount = 0, pictureCount = 0;
  // Overwritten by each SPS, so after a walk these describe the last one read.
  uint32_t profile_idc = 0, level_idc = 0, width = 0, height = 0, num_ref_frames = 0, pic_order_cnt_type = 0;
  bool cabac = false;
  std::set<std::string> sliceTypes;
  std::vector<uint32_t> frameNums;  // of each picture
};

// Values of 5 and above give "?", which then stays visible in the set of slice types instead of
// being folded onto a known letter.
std::string sliceTypeName(uint32_t type) {
  static const char* names[] = {"P", "B", "I", "SP", "SI"};
  return type < 5 ? names[type] : "?";
}

// Unit bytes without the zero bytes a byte stream may leave after them.
Bytes withoutTrailingZeros(Bytes unit) {
  while (!unit.empty() && unit.back() == 0) unit.pop_back();
  // A NAL unit cannot end in a zero byte, so nothing that belongs to the unit is lost. Input made
  // up only of zeros comes back empty.
  return unit;
}

// The first `bits` bits of two byte arrays are equal.
bool sameLeadingBits(const uint8_t* a, const uint8_t* b, uint64_t bits) {
  for (uint64_t i = 0; i < bits; ++i) {
    // Bits count from the most significant end of each byte: i = 10 reads byte 1 with a shift of
    // 5, its third bit from the top.
    int bitA = (a[i / 8] >> (7 - i % 8)) & 1;
    int bitB = (b[i / 8] >> (7 - i % 8)) & 1;
    if (bitA != bitB) return false;
  }
  return true;
}

class StreamWalker {
 public:
  // The corpus streams that x264 wrote with VUI and frame cropping are read in the
  // standard-streams mode; the other streams read alike in both modes.
  StreamMode mode = StreamMode::Standard;

  StreamSummary walk(const std::string& path) {
    std::vector<Bytes> units = syntaxtest::readNalUnits(path);
    if (units.empty()) summary_.failure = "no NAL units in " + path;
    EXPECT_EQ(reader_.init(&store_), Ok);
    reader_.setStreamMode(mode);
    for (size_t i = 0; i < units.size() && summary_.failure.empty(); ++i) {
      index_ = i;
      visit(units[i]);
    }
    return summary_;
  }

 private:
  void fail(const std::string& what) {
    // Later faults are dropped, so the message names the earliest one even when a visit goes on
    // after failing.
    if (summary_.failure.empty()) summary_.failure = "unit " + std::to_string(index_) + ": " + what;
  }

  void visit(const Bytes& unit) {
    // The parser holds the read position, so the methods called below continue from where it
    // stands after the unit header.
    NalUnitParser parser(unit);
    if (parser.status != Ok) return fail("NAL unit header refused");
    switch (parser.type()) {
      case NalType::Sps: return visitSps(unit, parser);
      case NalType::Pps: return visitPps(unit, parser);
      case NalType::Slice:
      case NalType::IdrSlice: return visitSlice(parser);
      // Other unit types pass without a check but still advance the index used in failure
      // messages.
      default: return;
    }
  }

  void visitSps(const Bytes& unit, NalUnitParser& parser) {
    auto sps = std::make_shared<SequenceParameterSet>();
    Status status = sps->read(parser.symbols, NalType::Sps, mode);
    if (status != Ok) return fail("SPS refused: " + std::string(statusName(status)));
    ++summary_.spsCount;
    summary_.profile_idc = sps->profile_idc;
    summary_.level_idc = sps->level_idc;
    summary_.width = sps->croppedWidth();
    summary_.height = sps->croppedHeight();
    summary_.num_ref_frames = sps->num_ref_frames;
    summary_.pic_order_cnt_type = sps->pic_order_cnt_type;
    std::vector<uint8_t> rewritten;
    if (sps->writeNalUnit(rewritten, unit[0] >> 5) != Ok) return fail("SPS not written");
    if (!sps->seq_scaling_matrix_present_flag && rewritten != withoutTrailingZeros(unit)) return fail("SPS rewritten differently");
    NalUnitParser again(rewritten);
    SequenceParameterSet back;
    if (back.read(again.symbols, NalType::Sps, mode) != Ok || !(back == *sps)) return fail("SPS does not round-trip");
    if (store_.storeSps(sps) != Ok) return fail("SPS not stored");
  }

  void visitPps(const Bytes& unit, NalUnitParser& parser) {
    auto pps = std::make_shared<PictureParameterSet>();
    Status status = pps->read(parser.symbols, NalType::Pps);
    if (status != Ok) return fail("PPS refused: " + std::string(statusName(status)));
    ++summary_.ppsCount;
    summary_.cabac = pps->entropy_coding_mode_flag;
    std::vector<uint8_t> rewritten;
    if (pps->writeNalUnit(rewritten, unit[0] >> 5) != Ok) return fail("PPS not written");
    // Same exemption as for the SPS: a PPS carrying scaling lists is judged by its fields, not its
    // bytes.
    if (!pps->pic_scaling_matrix_present_flag && rewritten != withoutTrailingZeros(unit)) return fail("PPS rewritten differently");
    NalUnitParser again(rewritten);
    PictureParameterSet back;
    if (back.read(again.symbols, NalType::Pps) != Ok || !(back == *pps)) return fail("PPS does not round-trip");
    if (store_.storePps(pps) != Ok) return fail("PPS not stored");
  }

  void visitSlice(NalUnitParser& parser) {
    // Has to be taken before the header is read. The drop in bits left is the header's length: 800
    // before and 763 after means 37 bits.
    uint32_t payloadBits = parser.bits.bitsLeft();
    std::unique_ptr<SliceHeader> header;
    Status status = reader_.readSliceHeader(parser.nal, parser.symbols, header);
    if (status != Ok) return fail("slice header refused: " + std::string(statusName(status)));
    ++summary_.sliceCount;
    summary_.sliceTypes.insert(sliceTypeName(header->slice_type));
    uint32_t headerBits = payloadBits - parser.bits.bitsLeft();

    // The header written again is the same bits as the header read.
    BitWriteBuffer bits;
    HeaderSymbolWriter writer(bits);
    if (header->writeSliceHeader(writer) != Ok) return fail("slice header not written");
    // Comparing lengths first keeps the bit comparison below within the bits that were written.
    if (bits.bitCount() != headerBits) return fail("slice header rewritten with another length");
    const uint8_t* payload = parser.nal.payload();
    // Slice data follows the header, often in the middle of a byte, so whole bytes cannot be
    // compared.
    if (!sameLeadingBits(bits.bytes().data(), payload, headerBits)) return fail("slice header rewritten differently");

    // Macroblock 0 marks a new picture; any other slice is taken as part of the picture started
    // last and must repeat its frame_num.
    if (header->first_mb_in_slice == 0) startPicture(*header);
    else if (header->frame_num != summary_.frameNums.back()) fail("slices of one picture with different frame_num");
  }

  // frame_num is 0 at an IDR picture and otherwise follows the previous reference picture by one.
  void startPicture(const SliceHeader& h) {
    ++summary_.pictureCount;
    uint32_t maxFrameNum = h.sps()->maxFrameNum();
    if (h.isIdr()) {
      if (h.frame_num != 0) fail("IDR picture with frame_num " + std::to_string(h.frame_num));
    } else if (!h.sps()->gaps_in_frame_num_value_allowed_flag) {
      // The modulo handles the wrap: with maxFrameNum 16, a previous value of 15 makes 0 the
      // expected one.
      uint32_t expected = (previousReferenceFrameNum_ + 1) % maxFrameNum;
      if (h.frame_num != expected)
        fail("frame_num " + std::to_string(h.frame_num) + " where " + std::to_string(expected) + " follows");
    }
    summary_.frameNums.push_back(h.frame_num);
    // Non-reference pictures leave the previous value alone. After reference frame 4, a
    // non-reference picture has frame_num 5 and so does the picture after it.
    if (h.nal_ref_idc != 0) {
      bool resets = false;
      // Operation 5 drops all reference pictures, and the picture then counts as having frame_num
      // 0, so the next one is expected to have 1.
      for (uint32_t i = 0; i < h.marking.count; ++i) resets |= h.marking.commands[i].memory_management_control_operation == 5;
      previousReferenceFrameNum_ = resets ? 0 : h.frame_num;
    }
  }

  ParameterSetStore store_;
  SliceHeaderReader reader_;
  StreamSummary summary_;
  size_t index_ = 0;
  uint32_t previousReferenceFrameNum_ = 0;
};

std::string readText(const std::string& path) {
  std::vector<uint8_t> bytes = h264test::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The text of each object of the manifest's "streams" list, one per "name".
std::vector<std::string> manifestStreams(const std::string& manifest) {
  std::vector<std::string> streams;
  // Starting at the list skips any "name" key that stands earlier in the manifest.
  size_t list = manifest.find("\"streams\"");
  if (list == std::string::npos) return streams;
  size_t at = manifest.find("\"name\":", list);
  while (at != std::string::npos) {
    // An entry runs from its "name" key up to the next one, the last to the end of the text. Keys
    // looked up in an entry must therefore follow "name" in their object, and a nested "name"
    // would split it.
    size_t next = manifest.find("\"name\":", at + 1);
    streams.push_back(manifest.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return streams;
}

}  // namespace

// The x264 streams of the project's test data: every parameter set and slice header is read,
// written again bit for bit, and the values match the stream manifest of each folder.
TEST(StreamHeaders, ProjectStreams) {
  for (const char* folder : {"avc", "corpus"}) {
    std::string manifest = readText(h264test::testDataPath(std::string(folder) + "/manifest.json"));
    if (manifest.empty()) {
      // A missing manifest fails the test, yet the other folder is still checked.
      ADD_FAILURE() << "testdata/" << folder << "/manifest.json not found";
      continue;
    }
    std::vector<std::string> streams = manifestStreams(manifest);
    ASSERT_FALSE(streams.empty());
    for (const std::string& entry : streams) {
      std::string name = syntaxtest::jsonStringAfter(entry, "name");
      SCOPED_TRACE(name);
      StreamWalker walker;
      std::string file = std::string(folder) + "/" + syntaxtest::jsonStringAfter(entry, "file");
      StreamSummary s = walker.walk(h264test::testDataPath(file));
      // Stops the test here, since the values compared below are only complete after a walk
      // without faults.
      ASSERT_EQ(s.failure, "");
      EXPECT_EQ(long(s.profile_idc), syntaxtest::jsonNumberAfter(entry, "profile_idc"));
      EXPECT_EQ(long(s.level_idc), syntaxtest::jsonNumberAfter(entry, "level_idc"));
      EXPECT_EQ(long(s.width), syntaxtest::jsonNumberAfter(entry, "width"));
      EXPECT_EQ(long(s.height), syntaxtest::jsonNumberAfter(entry, "height"));
      EXPECT_EQ(long(s.num_ref_frames), syntaxtest::jsonNumberAfter(entry, "num_ref_frames"));
      EXPECT_EQ(long(s.pic_order_cnt_type), syntaxtest::jsonNumberAfter(entry, "pic_order_cnt_type"));
      EXPECT_EQ(long(s.sliceCount), syntaxtest::jsonNumberAfter(entry, "slices"));
      EXPECT_EQ(long(s.pictureCount), syntaxtest::jsonNumberAfter(entry, "frames"));
      EXPECT_EQ(s.cabac, syntaxtest::jsonStringAfter(entry, "entropy") == "CABAC");
      std::vector<std::string> features = syntaxtest::jsonStringArrayAfter(entry, "features");
      auto has = [&](const char* feature) { return std::find(features.begin(), features.end(), feature) != features.end(); };
      // The set holds each type at most once, so count() is 0 or 1 however many slices have it.
      EXPECT_EQ(s.sliceTypes.count("B"), has("b-frames") ? 1u : 0u);
      EXPECT_EQ(s.sliceTypes.count("P"), has("intra-only") ? 0u : 1u);
      EXPECT_EQ(s.sliceTypes.count("I"), 1u);
      ASSERT_FALSE(s.frameNums.empty());
      EXPECT_EQ(s.frameNums[0], 0u);
    }
  }
}

// The conformance streams whose sequence parameter sets the decoder accepts (no VUI, no
// cropping): every parameter set and slice header is read and written again bit for bit, and
// the frame size, picture count and slice types match the manifest.
TEST(StreamHeaders, ConformanceStreams) {
  // Streams refused on purpose, with the fault the walk must report.
  const std::vector<std::pair<std::string, std::string>> refused = {
      // An IDR picture marked long-term: read only in the standard-streams mode.
      {"FRExt_MMCO4_Sony_B", "unit 3: slice header refused: InvalidSyntax"},
  };
  std::string manifest = readText(h264test::sharedPath("avc-conformance/manifest.json"));
  if (manifest.empty()) H264_SKIP_WITHOUT_SHARED_DATA("shared conformance streams not found beside the project");
  int walked = 0;
  for (const std::string& entry : manifestStreams(manifest)) {
    if (syntaxtest::jsonNumberAfter(entry, "decoder_accepts_sps") != 1) continue;
    std::string name = syntaxtest::jsonStringAfter(entry, "name");
    SCOPED_TRACE(name);
    StreamWalker walker;
    walker.mode = StreamMode::Native;
    StreamSummary s = walker.walk(h264test::sharedPath("avc-conformance/" + syntaxtest::jsonStringAfter(entry, "file")));
    bool expectRefusal = false;
    for (const auto& [stream, failure] : refused) {
      if (stream != name) continue;
      EXPECT_EQ(s.failure, failure);
      expectRefusal = true;
    }
    if (expectRefusal) continue;
    EXPECT_EQ(s.failure, "");
    std::vector<std::string> expectedTypes = syntaxtest::jsonStringArrayAfter(entry, "slice_types");
    EXPECT_EQ(s.sliceTypes, std::set<std::string>(expectedTypes.begin(), expectedTypes.end()));
    size_t size = entry.find("\"coded_size\"");
    std::vector<long> coded = syntaxtest::jsonArrayAfter(entry.substr(size), "coded_size");
    ASSERT_EQ(coded.size(), 2u);
    EXPECT_EQ(long(s.width), coded[0]);
    EXPECT_EQ(long(s.height), coded[1]);
    EXPECT_EQ(long(s.pictureCount), syntaxtest::jsonNumberAfter(entry, "frames"));
    ++walked;
  }
  EXPECT_GT(walked, 60);
}

// In the standard-streams mode every conformance stream is read, VUI, frame cropping and the
// long-term IDR picture included, and written again bit for bit; the size is the output size.
TEST(StreamHeaders, ConformanceStreamsInTheStandardStreamsMode) {
  std::string manifest = readText(h264test::sharedPath("avc-conformance/manifest.json"));
  if (manifest.empty()) H264_SKIP_WITHOUT_SHARED_DATA("shared conformance streams not found beside the project");
  int walked = 0;
  for (const std::string& entry : manifestStreams(manifest)) {
    std::string name = syntaxtest::jsonStringAfter(entry, "name");
    SCOPED_TRACE(name);
    StreamWalker walker;
    StreamSummary s = walker.walk(h264test::sharedPath("avc-conformance/" + syntaxtest::jsonStringAfter(entry, "file")));
    EXPECT_EQ(s.failure, "");
    std::vector<long> output = syntaxtest::jsonArrayAfter(entry.substr(entry.find("\"output_size\"")), "output_size");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(long(s.width), output[0]);
    EXPECT_EQ(long(s.height), output[1]);
    EXPECT_EQ(long(s.pictureCount), syntaxtest::jsonNumberAfter(entry, "frames"));
    ++walked;
  }
  EXPECT_GT(walked, 70);
}
