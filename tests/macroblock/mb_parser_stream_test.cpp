// The parser over real streams: every slice of the project's CAVLC streams and of the
// progressive CAVLC conformance streams is parsed macroblock by macroblock and must end exactly
// at its last macroblock, with every picture complete. For streams without B pictures the
// macroblock types and QPs are also compared with ffmpeg's debug listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../syntax/syntax_test_support.h"
#include "macroblock/cavlc_reader.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_parser.h"
#include "mini_json.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"
#include "test_support.h"

namespace {

using h264::Status;

// One macroblock as ffmpeg's "-debug mb_type+qp" lists it: QP, type, partitioning, interlace.
std::string describe(const h264::MacroblockData& mb, bool bSlice) {
  char type;
  char shape = ' ';
  int qp = mb.qp;
  switch (mb.mbMode) {
    // PCM has no quantiser of its own in the listing, so 0 is printed whatever QP the macroblock
    // carries.
    case h264::IntraPcm: type = 'P', qp = 0; break;
    case h264::IntraNxN: type = 'i'; break;
    // The Skip mode also covers B_Direct_16x16, which has no motion syntax either; skipFlag tells
    // the two apart. A direct macroblock that was coded gives 'D', a skipped one 'd' or 'S'.
    case h264::Skip: type = mb.skipFlag ? (bSlice ? 'd' : 'S') : 'D'; break;
    default:
      if (h264::isIntra16x16Mode(mb.mbMode)) {
        type = 'I';
        break;
      }
      // listUsage holds one hex digit per 8x8 block, with bit 0 for list 0 and bit 1 for list 1.
      // For example 0x3131 meets both masks and gives 'X', 0x2222 gives '<' and 0x1111 gives '>'.
      bool list0 = (mb.listUsage & 0x1111) != 0;
      bool list1 = (mb.listUsage & 0x2222) != 0;
      type = list0 && list1 ? 'X' : (list1 ? '<' : '>');
      if (mb.mbMode == h264::Inter16x8) shape = '-';
      if (mb.mbMode == h264::Inter8x16) shape = '|';
      if (mb.mbMode == h264::Inter8x8 || mb.mbMode == h264::Inter8x8Ref0) shape = '+';
  }
  // Five characters and the terminator fit, as a QP has at most two digits: QP 26 in an Intra16x16
  // macroblock becomes "26I" and two blanks. The width must match ffmpeg's exactly, since whole
  // pictures are compared as text.
  char text[8];
  std::snprintf(text, sizeof(text), "%2d%c%c ", qp, type, shape);
  return text;
}

// Parses every slice of a stream; records each picture's macroblock listing.
class SliceDataWalker {
 public:
  // Empty as long as nothing went wrong; the first failure is kept and ends the walk.
  std::string failure;
  std::vector<std::string> pictures;  // per picture in decoding order: the rows of the listing
  // Slices that reach the parser; redundant ones are not counted.
  int slices = 0;
  bool sawB = false;

  // With corruptions set, every slice is first parsed that many times with random bits
  // flipped, into a picture of its own; any status is fine, a crash or a read out of bounds
  // (sanitizer build) is not.
  int corruptions = 0;
  // Not owned. It must be set whenever corruptions is above zero, because parseCorrupted
  // dereferences it without a check.
  std::mt19937* random = nullptr;

  // Takes the units in stream order, so a parameter set is stored before the slices that refer to
  // it. Results add up in the public fields, hence one walker per stream.
  void walk(const std::string& path) {
    std::vector<syntaxtest::Bytes> units = syntaxtest::readNalUnits(path);
    if (units.empty()) return fail("no NAL units");
    EXPECT_EQ(headers_.init(&store_), ::h264::Ok);
    for (size_t i = 0; i < units.size() && failure.empty(); ++i) {
      index_ = i;
      syntaxtest::NalUnitParser unit(units[i]);
      if (unit.status != h264::Ok) return fail("NAL unit refused");
      switch (unit.type()) {
        case h264::NalType::Sps: {
          auto sps = std::make_shared<h264::SequenceParameterSet>();
          // Standard-streams mode: the corpus holds streams with VUI and frame cropping.
          if (sps->read(unit.symbols, h264::NalType::Sps, h264::StreamMode::Standard) != h264::Ok)
            return fail("SPS refused");
          EXPECT_EQ(store_.storeSps(sps), ::h264::Ok);
          break;
        }
        case h264::NalType::Pps: {
          auto pps = std::make_shared<h264::PictureParameterSet>();
          if (pps->read(unit.symbols, h264::NalType::Pps) != h264::Ok) return fail("PPS refused");
          EXPECT_EQ(store_.storePps(pps), ::h264::Ok);
          break;
        }
        case h264::NalType::Slice:
        case h264::NalType::IdrSlice:
          // The damaged copies go first. They use the same reader_ and parser_ as the real slice,
          // and parseSlice then starts the reader afresh, so nothing they leave there carries
          // over.
          for (int c = 0; c < corruptions; ++c) parseCorrupted(units[i]);
          parseSlice(unit);
          break;
        // Other unit types are passed over, data partitions included, which is why such streams
        // have to be filtered out by the caller.
        default:
          break;
      }
    }
    // A picture is otherwise closed by the first slice of the next one, and the last picture has
    // no successor.
    if (failure.empty()) finishPicture();
  }

 private:
  void fail(const std::string& what) {
    if (failure.empty()) failure = "unit " + std::to_string(index_) + ": " + what;
  }

  // Closes the open picture, if there is one, and stores its listing. The flag is cleared before
  // the completeness check, so a picture is closed once even when that check fails.
  void finishPicture() {
    if (!pictureOpen_) return;
    pictureOpen_ = false;
    if (!control_.frameComplete()) return fail("picture not complete");
    std::string listing;
    // Addresses run in raster order, so a line break after every widthInMbs entries gives ffmpeg's
    // rows: with a width of 4, after addresses 3, 7, 11 and so on.
    for (uint32_t a = 0; a < control_.count(); ++a) {
      listing += describe(control_.mb(a), pictureHasB_);
      if ((a + 1) % control_.widthInMbs() == 0) listing += '\n';
    }
    pictures.push_back(listing);
  }

  void parseSlice(syntaxtest::NalUnitParser& unit) {
    std::unique_ptr<h264::SliceHeader> header;
    Status status = headers_.readSliceHeader(unit.nal, unit.symbols, header);
    if (status != h264::Ok) return fail("slice header refused");
    // A redundant slice repeats macroblocks the picture already has. This test must stay ahead of
    // the next one, or a redundant slice starting at macroblock 0 would close the picture too
    // early.
    if (header->redundant_pic_cnt > 0) return;
    const h264::SequenceParameterSet& sps = *header->sps();
    // A slice at macroblock 0 is taken as the start of a new picture, so it has to come before the
    // picture's other slices.
    if (header->first_mb_in_slice == 0) {
      finishPicture();
      if (control_.initPicture(sps.frameWidthInMbs, sps.frameHeightInMbs, false) != h264::Ok)
        return fail("picture not set up");
      pictureOpen_ = true;
      pictureHasB_ = false;
    }
    if (!pictureOpen_) return fail("slice without picture");
    pictureHasB_ |= header->isB();
    sawB |= header->isB();
    ++slices;
    // The picture control takes the slice first, then the reader is started on the bits that
    // follow the header, and only then are macroblocks parsed.
    if (control_.initSlice(*header, h264::MbPass::Parse) != h264::Ok) return fail("slice not set up");
    if (reader_.startSlice(*header, unit.bits) != h264::Ok) return fail("reader refused the slice");
    parser_.setReader(&reader_);
    uint32_t address = header->first_mb_in_slice;
    // Stepping by one is right for progressive streams without slice groups. The loop has no count
    // to go by: the parser reports the end, and the bound check catches a slice whose end is
    // missed.
    for (;; ++address) {
      if (address >= control_.count()) return fail("slice runs past the picture");
      h264::MbAccess* access = nullptr;
      if (control_.initMbAddress(address, access) != h264::Ok) return fail("macroblock not set up");
      bool end = false;
      status = parser_.parseBase(*access, end);
      if (status != h264::Ok)
        return fail("macroblock " + std::to_string(address) + ": " + h264::statusName(status));
      if (end) break;
    }
    // The one bit left is the stop bit. More would mean that the parser ended too early or misread
    // a length on the way.
    if (unit.bits.bitsLeft() != 1) return fail("bits left after the slice: " + std::to_string(unit.bits.bitsLeft()));
  }

  // The bytes are passed by value, so the flips stay out of the unit that parseSlice reads next. A
  // local header reader and scratch_ keep the damage away from headers_ and control_ as well.
  void parseCorrupted(syntaxtest::Bytes bytes) {
    uint32_t flips = 1 + (*random)() % 8;
    // The size check keeps the modulus below from being zero. With 10 bytes the position falls in
    // 2 to 9; the first two bytes stay as they are.
    for (uint32_t f = 0; f < flips && bytes.size() > 2; ++f) {
      size_t at = 2 + (*random)() % (bytes.size() - 2);
      bytes[at] ^= static_cast<uint8_t>(1u << ((*random)() % 8));
    }
    syntaxtest::NalUnitParser unit(bytes);
    if (unit.status != h264::Ok) return;
    h264::SliceHeaderReader headers;
    EXPECT_EQ(headers.init(&store_), ::h264::Ok);
    std::unique_ptr<h264::SliceHeader> header;
    if (headers.readSliceHeader(unit.nal, unit.symbols, header) != h264::Ok) return;
    // A damaged header may name another stored parameter set, so the scratch picture is sized from
    // the set it actually refers to.
    const h264::SequenceParameterSet& sps = *header->sps();
    if (scratch_.initPicture(sps.frameWidthInMbs, sps.frameHeightInMbs, false) != h264::Ok) return;
    if (scratch_.initSlice(*header, h264::MbPass::Parse) != h264::Ok) return;
    if (reader_.startSlice(*header, unit.bits) != h264::Ok) return;
    parser_.setReader(&reader_);
    // Ends at the first error, at the end of the slice or at the end of the picture; a damaged
    // start address beyond the picture parses nothing.
    for (uint32_t address = header->first_mb_in_slice; address < scratch_.count(); ++address) {
      h264::MbAccess* access = nullptr;
      if (scratch_.initMbAddress(address, access) != h264::Ok) return;
      bool end = false;
      if (parser_.parseBase(*access, end) != h264::Ok || end) return;
    }
  }

  h264::MbDataControl scratch_;
  h264::ParameterSetStore store_;
  h264::SliceHeaderReader headers_;
  h264::MbDataControl control_;
  h264::CavlcReader reader_;
  h264::MbParser parser_;
  size_t index_ = 0;
  bool pictureOpen_ = false;
  bool pictureHasB_ = false;
};

// ffmpeg's listing of each picture, in output order (decoding order for streams without B
// pictures); empty when ffmpeg is not there.
std::vector<std::string> ffmpegListings(const std::string& path, uint32_t heightInMbs) {
  std::vector<std::string> pictures;
  // The debug listing goes to stderr, hence the redirection into the pipe. A single thread keeps
  // the rows of different pictures from mixing.
  std::string command = "ffmpeg -hide_banner -nostdin -threads 1 -debug mb_type+qp -i '" + path + "' -f null - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return pictures;
  std::vector<std::string> lines;
  char buffer[65536];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) lines.emplace_back(buffer);
  pclose(pipe);
  // Stream probing decodes the first pictures with a decoder of its own; keep the lines of the
  // decoder that printed the last picture.
  std::string decoder;
  // The prefix up to the closing bracket identifies a decoder instance. Each match overwrites the
  // one before, which leaves the last.
  for (const std::string& line : lines)
    if (line.find("New frame, type:") != std::string::npos) decoder = line.substr(0, line.find(']') + 1);
  if (decoder.empty()) return pictures;
  std::vector<std::string> own;
  // The prefix and the blank after it are cut off, while the line break stays, as the walker's
  // rows end with one too.
  for (const std::string& line : lines)
    if (line.compare(0, decoder.size(), decoder) == 0) own.push_back(line.substr(decoder.size() + 1));
  for (size_t i = 0; i < own.size(); ++i) {
    if (own[i].find("New frame, type:") == std::string::npos) continue;
    std::string listing;
    // The rows follow directly on the "New frame" line: with a height of 9 they are the next 9
    // lines. Fewer are taken if the output ends early.
    for (uint32_t row = 0; row < heightInMbs && i + 1 + row < own.size(); ++row) listing += own[i + 1 + row];
    pictures.push_back(listing);
  }
  return pictures;
}

struct StreamCase {
  std::string name;
  std::string path;
  uint32_t heightInMbs;
  bool compareWithFfmpeg;
};

// A failed ASSERT leaves just this function, so the calling loops go on with the next stream.
void checkStream(const StreamCase& stream, bool haveFfmpeg) {
  SCOPED_TRACE(stream.name);
  SliceDataWalker walker;
  walker.walk(stream.path);
  ASSERT_EQ(walker.failure, "");
  ASSERT_GT(walker.slices, 0);
  if (!stream.compareWithFfmpeg || !haveFfmpeg || walker.sawB) return;
  // Pictures compared as a set: some streams output in another order than they are decoded.
  std::vector<std::string> expected = ffmpegListings(stream.path, stream.heightInMbs);
  // Equal counts, with one entry erased per match, make the two collections equal. Identical
  // pictures, such as fully skipped ones, need the multiset and the erase by iterator, which
  // removes a single copy.
  ASSERT_EQ(expected.size(), walker.pictures.size());
  std::multiset<std::string> remaining(expected.begin(), expected.end());
  for (size_t p = 0; p < walker.pictures.size(); ++p) {
    auto found = remaining.find(walker.pictures[p]);
    ASSERT_TRUE(found != remaining.end()) << "picture " << p << " (decoding order) is not among ffmpeg's:\n"
                                          << walker.pictures[p];
    remaining.erase(found);
  }
}

std::vector<StreamCase> projectStreams() {
  std::vector<StreamCase> streams;
  for (const char* folder : {"avc", "corpus"}) {
    h264test::JsonValue manifest = h264test::loadJsonFile(h264test::testDataPath(std::string(folder) + "/manifest.json"));
    for (const h264test::JsonValue& s : manifest["streams"].items()) {
      if (s["entropy"].string() != "CAVLC" || s["interlaced"].boolean()) continue;
      // The coded height: cropped streams give the output size as well.
      const h264test::JsonValue* coded = s.find("coded_size");
      // Height is the second entry of coded_size. A 1080 line stream is coded with 1088 lines,
      // giving 68 rows; dividing the output height would give 67 and lose the last one.
      const int64_t height = coded == nullptr ? s["height"].asInt() : (*coded)[1].asInt();
      streams.push_back({s["name"].string(), h264test::testDataPath(std::string(folder) + "/" + s["file"].string()),
                         static_cast<uint32_t>(height / 16), true});
    }
  }
  return streams;
}

TEST(MbParserStreams, ProjectCavlcStreamsParseToTheirLastMacroblock) {
  std::vector<StreamCase> streams = projectStreams();
  // Guards against a manifest or filter that yields next to nothing, with which the loop below
  // would pass without testing much.
  ASSERT_GT(streams.size(), 20u);
  bool haveFfmpeg = h264test::haveCommand("ffmpeg");
  if (!haveFfmpeg) std::printf("ffmpeg not found: macroblock listings not compared\n");
  for (const StreamCase& stream : streams) checkStream(stream, haveFfmpeg);
}

TEST(MbParserStreams, ConformanceCavlcStreamsParseToTheirLastMacroblock) {
  std::string manifestPath = h264test::sharedPath("avc-conformance/manifest.json");
  if (!h264test::fileExists(manifestPath))
    H264_SKIP_WITHOUT_SHARED_DATA("shared conformance streams not found beside the project");
  h264test::JsonValue manifest = h264test::loadJsonFile(manifestPath);
  bool haveFfmpeg = h264test::haveCommand("ffmpeg");
  int parsed = 0;
  for (const h264test::JsonValue& s : manifest["streams"].items()) {
    // The walker handles neither partitioned slices nor slice groups, whose addresses do not
    // simply count up.
    if (s["entropy_coding"].string() != "CAVLC" || !s["frame_mbs_only"].boolean() || s["data_partitioning"].boolean() ||
        s["fmo_slice_groups"].boolean())
      continue;
    std::string name = s["name"].string();
    std::string path = h264test::sharedPath("avc-conformance/" + s["file"].string());
    // For these streams a copy of the same name in the vui-stripped folder is used, if there is
    // one.
    if (!s["decoder_accepts_sps"].boolean()) {
      path = h264test::sharedPath("avc-conformance/vui-stripped/" + s["file"].string());
      if (!h264test::fileExists(path)) continue;  // frame cropping
    }
    bool spOrSi = false;
    for (const h264test::JsonValue& type : s["slice_types"].items()) spOrSi |= type.string() == "SP" || type.string() == "SI";
    if (spOrSi) continue;
    // Larger streams are still parsed in full, but not compared with ffmpeg's listing.
    bool small = s["size_bytes"].asInt() < 60000;
    checkStream({name, path, static_cast<uint32_t>(s["coded_size"][1].asInt() / 16), small}, haveFfmpeg);
    ++parsed;
  }
  EXPECT_GT(parsed, 30);
}

// Slices of streams that use every macroblock kind, parsed with random bit errors.
TEST(MbParserStreams, CorruptedSlicesFailCleanly) {
  // The fixed seed makes a failure repeatable. All walkers draw from this one generator, so
  // changing the list of streams or the number of corruptions also changes the flips of the
  // streams after it.
  std::mt19937 random(77);
  for (const char* name : {"cavlc_partitions_all_176x144", "cavlc_8x8dct_176x144", "cavlc_pcm_64x64",
                           "cavlc_direct_temporal_176x144", "cavlc_intra_only_176x144"}) {
    SCOPED_TRACE(name);
    SliceDataWalker walker;
    walker.corruptions = 60;
    walker.random = &random;
    walker.walk(h264test::testDataPath(std::string("corpus/") + name + ".264"));
    // Damaged copies report nothing here; what is checked is that the intact slices still parse
    // after them.
    EXPECT_EQ(walker.failure, "");
  }
}

}  // namespace
