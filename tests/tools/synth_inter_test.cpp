// Layers with inter macroblock data (data=inter): every macroblock of their slices read back with
// the library's parser as the synthesizer wrote it (CAVLC and CABAC, base and enhancement
// syntax), their expected pictures checked by routes of their own: ffmpeg's decode of the plain
// AVC layers and of each layer's twin, and closed forms (copies at whole-sample vectors, a base
// residual taken from ffmpeg's decode of a flat-predicted base, smoothing, up-sampling phases).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "macroblock/cabac_reader.h"
#include "macroblock/cavlc_reader.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_parser.h"
#include "synth_test_support.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"

using namespace synthtest;

namespace {

// The synthesizer's macroblock listing (-M): per slice its layer and first macroblock, per
// macroblock the line of its parsed record.
struct ListedSlice {
  // Layer number, compared with the dependency_id of the slice header that is read back.
  uint32_t d = 0;
  // Address of the slice's first macroblock. Zero marks the start of a new picture, which
  // baseModeMbs relies on.
  uint32_t first = 0;
  // Raw text lines in coding order. The entry at index i belongs to macroblock first + i, as
  // checkReadBack counts the addresses up one by one.
  std::vector<std::string> mbs;
};

// Splits the listing by its "slice " lines: each opens a record and the lines after it are
// appended to that record. Lines before the first slice are dropped, and an empty file gives an
// empty vector.
std::vector<ListedSlice> readListing(const std::string& path) {
  std::vector<ListedSlice> slices;
  const Bytes text = h264test::readFile(path);
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("slice ", 0) == 0) {
      ListedSlice slice;
      // The starred conversions are matched but neither stored nor counted, so a complete match
      // returns 2 although four numbers stand in the line.
      EXPECT_EQ(std::sscanf(line.c_str(), "slice d=%u frame=%*u index=%*u first=%u", &slice.d, &slice.first), 2);
      slices.push_back(slice);
    } else if (!slices.empty()) {
      slices.back().mbs.push_back(line);
    }
  }
  return slices;
}

// A parsed record in the listing's format.
std::string describe(uint32_t address, const h264::MacroblockData& mb, bool enhancement, bool bSlice) {
  // The result is compared with the listing as one string, so field names, order, spaces and
  // number formats here must change together with the synthesizer's listing.
  std::string line = "mb=" + std::to_string(address) + " skip=" + std::to_string(mb.skipFlag ? 1 : 0) +
                     " base=" + std::to_string(mb.baseModeFlag ? 1 : 0) + " mode=" + std::to_string(mb.mbMode) +
                     " blocks=";
  // Appends one value of a comma-separated group to the line. The comma depends on the index
  // alone, so each group has to start at index 0 and go up.
  auto item = [&](int index, const std::string& value) {
    if (index != 0) line += ',';
    line += value;
  };
  // Block modes are printed from the record just for the two 8x8 macroblock modes. For other modes
  // the group shows Block8x8 four times, whatever blockModes holds.
  const bool split = mb.mbMode == h264::Inter8x8 || mb.mbMode == h264::Inter8x8Ref0;
  for (int k = 0; k < 4; ++k) item(k, std::to_string(split ? mb.blockModes[k] : h264::Block8x8));
  // The list usage of direct 8x8 blocks of AVC slices belongs to direct prediction.
  uint32_t usage = mb.listUsage;
  // Each 8x8 block owns four bits of the usage mask. With block 2 direct, 0xF << 8 is cleared, so
  // 0xffff becomes 0xf0ff. Enhancement records keep their bits as parsed.
  if (!enhancement && bSlice && split)
    for (int k = 0; k < 4; ++k)
      if (mb.blockModes[k] == h264::Direct) usage &= ~(0xFu << (4 * k));
  // Shared by the two hexadecimal fields. %04x is a minimum width, so the longer one, with two
  // 32-bit values at eight digits each, takes 26 characters and the terminator, which fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, " usage=0x%04x", usage);
  line += text;
  // Reference indices come one per 8x8 block, four for each list, while the vector differences
  // below come one per 4x4 block, sixteen for each list.
  for (int list = 0; list < 2; ++list) {
    line += " ref" + std::to_string(list) + "=";
    for (int k = 0; k < 4; ++k) item(k, std::to_string(mb.motion[list]->refIdx[k]));
  }
  for (int list = 0; list < 2; ++list) {
    line += " mvd" + std::to_string(list) + "=";
    for (int i = 0; i < 16; ++i) {
      const auto& v = mb.mvd[list]->mvd[i];
      item(i, std::to_string(v.x) + ":" + std::to_string(v.y));
    }
  }
  std::snprintf(text, sizeof text, " mpf=0x%04x,0x%04x", mb.motion[0]->motionPredFlags, mb.motion[1]->motionPredFlags);
  line += text;
  // The coded block pattern is printed as its luma and chroma parts, separated by a colon, from
  // the single packed field of the record.
  line += " cbp=" + std::to_string(h264::CbpBits::lumaCbp(mb.cbpBits)) + ":" +
          std::to_string(h264::CbpBits::chromaCbp(mb.cbpBits));
  // Just the lowest bit of residualPredFlags takes part in the comparison. The other bits are not
  // shown in the listing format.
  line += " rp=" + std::to_string(mb.residualPredFlags & 1) + " sm=" + std::to_string(mb.smoothedRefFlag ? 1 : 0);
  line += " intra=";
  for (int i = 0; i < 16; ++i) item(i, std::to_string(mb.intraPredModes[i]));
  line += " chroma=" + std::to_string(mb.chromaPredMode) + " crop=" + std::to_string(mb.inCropWindow ? 1 : 0) + " levels=";
  std::string levels;
  // I_PCM and skipped macroblocks print "-" without a look at the coefficient store, so whatever
  // the store holds for them cannot make the comparison fail.
  if (mb.mbMode != h264::IntraPcm && !mb.skipFlag)
    for (int i = 0; i < h264::CoefficientStore::Entries; ++i) {
      // Zero levels are left out, which makes the entries position:level pairs in ascending
      // position. The listing's own order differs, hence normalised().
      if (mb.coefficients->level[i] == 0) continue;
      if (!levels.empty()) levels += ';';
      levels += std::to_string(i) + ":" + std::to_string(mb.coefficients->level[i]);
    }
  return line + (levels.empty() ? std::string("-") : levels);
}

// The listed lines sorted by the levels' positions: the listing gives them in coding order.
std::string normalised(const std::string& line) {
  // The marker " levels=" is eight characters long, which is the 8 added to its position below. A
  // line without the marker, or with "-" after it, is returned unchanged.
  const size_t at = line.find(" levels=");
  if (at == std::string::npos) return line;
  std::string levels = line.substr(at + 8);
  if (levels == "-") return line;
  std::vector<std::pair<int, std::string>> entries;
  std::istringstream items(levels);
  // stoi stops at the colon, so "12:-3" gets the key 12. Sorting on the number matters: as text,
  // "10:1" would come before "9:1". An input of "16:2;3:-1" ends as "3:-1;16:2".
  for (std::string entry; std::getline(items, entry, ';');) entries.emplace_back(std::stoi(entry), entry);
  std::sort(entries.begin(), entries.end());
  std::string sorted;
  for (const auto& entry : entries) sorted += (sorted.empty() ? "" : ";") + entry.second;
  return line.substr(0, at + 8) + sorted;
}

// Parses every slice of the stream with the library's readers and compares each macroblock's
// record with the listing; the slices of data=inter layers come in the listing's order.
void checkReadBack(const std::string& stream, const std::string& listingPath) {
  // The stream is walked once, with the listing followed in step. The function returns void
  // because the ASSERT macros leave it on a fatal failure, as a lost position in the bits would
  // make later comparisons meaningless.
  const std::vector<ListedSlice> listing = readListing(listingPath);
  ASSERT_FALSE(listing.empty());
  // Filled from the parameter sets as they appear in the stream. The header reader keeps working
  // against this store, so a set has to be stored before the first slice that refers to it.
  h264::ParameterSetStore store;
  h264::SliceHeaderReader* headers = nullptr;
  ASSERT_EQ(h264::SliceHeaderReader::create(headers), h264::Ok);
  ASSERT_EQ(headers->init(&store), h264::Ok);
  h264::CavlcReader cavlc;
  h264::CabacReader cabac;
  h264::MbParser parser;
  h264::MbDataControl control;
  // Index of the next listed slice. It advances once for each slice compared, and the check after
  // the loop uses it to find listed slices that the stream lacks.
  size_t next = 0;
  for (const StreamUnit& unit : splitStream(h264test::readFile(stream))) {
    const uint32_t type = unit.type();
    // Types 7 and 8 are the parameter sets, 1 and 5 the plain AVC slices, 20 and 21 the slices
    // with a scalable header. Other units carry nothing to compare.
    if (type != 7 && type != 8 && type != 1 && type != 5 && type != 20 && type != 21) continue;
    // Holds the read position shared by the header reader, the extra slice syntax and the
    // macroblock parser, so it has to live until the slice is finished.
    OpenedUnit opened(unit.bytes);
    ASSERT_EQ(opened.status(), h264::Ok);
    if (type == 7) {
      std::shared_ptr<h264::SequenceParameterSet> sps;
      ASSERT_EQ(h264::SequenceParameterSet::create(sps), h264::Ok);
      ASSERT_EQ(sps->read(opened.symbols(), type), h264::Ok);
      ASSERT_EQ(store.storeSps(sps), h264::Ok);
      continue;
    }
    if (type == 8) {
      std::shared_ptr<h264::PictureParameterSet> pps;
      ASSERT_EQ(h264::PictureParameterSet::create(pps), h264::Ok);
      ASSERT_EQ(pps->read(opened.symbols(), type), h264::Ok);
      ASSERT_EQ(store.storePps(pps), h264::Ok);
      continue;
    }
    std::unique_ptr<h264::SliceHeader> header;
    ASSERT_EQ(headers->readSliceHeader(opened.nal(), opened.symbols(), header), h264::Ok);
    // Companion slices have no entry in the listing. They are dropped before next moves on,
    // otherwise the slices after them would be compared with the wrong entries.
    if (header->isCompanion()) continue;
    // Checked before the index is used: a stream with more slices than the listing fails here and
    // does not read past the end of the vector.
    ASSERT_LT(next, listing.size()) << "a slice the listing does not have";
    const ListedSlice& listed = listing[next++];
    SCOPED_TRACE("slice " + std::to_string(next - 1) + " of layer " + std::to_string(listed.d));
    ASSERT_EQ(header->dependency_id, listed.d);
    ASSERT_EQ(header->first_mb_in_slice, listed.first);
    const bool enhancement = header->isScalable();
    if (enhancement) {
      // Read from the same symbols, between the slice header and the macroblock data. Leaving it
      // out would start the macroblock parser at the wrong place in the slice.
      ASSERT_EQ(h264::SliceHeaderReader::readBaseFieldCoincidence(opened.symbols(), *header), h264::Ok);
    }
    const h264::SequenceParameterSet& sps = *header->sps();
    // The control is prepared from outside in: picture size first, then the slice, then each
    // macroblock address in the loop. The size comes from the set this slice refers to, as layers
    // can differ in size.
    ASSERT_EQ(control.initPicture(sps.frameWidthInMbs, sps.frameHeightInMbs, false), h264::Ok);
    ASSERT_EQ(control.initSlice(*header, h264::MbPass::Parse), h264::Ok);
    // The picture parameter set of the slice chooses the entropy decoder. Both readers live
    // outside the loop and are started anew for each slice by startSlice.
    h264::MbSymbolReader* reader = header->pps()->entropy_coding_mode_flag ? static_cast<h264::MbSymbolReader*>(&cabac)
                                                                           : static_cast<h264::MbSymbolReader*>(&cavlc);
    ASSERT_EQ(reader->startSlice(*header, opened.bits()), h264::Ok);
    parser.setReader(reader);
    uint32_t address = header->first_mb_in_slice;
    // The loop is driven by the listed macroblocks, not by the parser's end flag. Addresses are
    // consecutive, so a slice with first=4 and three lines covers macroblocks 4, 5 and 6.
    for (size_t i = 0; i < listed.mbs.size(); ++i, ++address) {
      h264::MbAccess* access = nullptr;
      ASSERT_EQ(control.initMbAddress(address, access), h264::Ok);
      // The crop window flag is handed to the record from the listing before the parse; it is not
      // worked out from the stream here. The spaces around the text keep it from matching part of
      // another field.
      access->current->inCropWindow = listed.mbs[i].find(" crop=1 ") != std::string::npos;
      bool end = false;
      const h264::Status status =
          enhancement ? parser.parseEnhancement(*access, *access, end) : parser.parseBase(*access, end);
      ASSERT_EQ(status, h264::Ok) << "macroblock " << address;
      EXPECT_EQ(describe(address, *access->current, enhancement, header->isB()), normalised(listed.mbs[i]));
      // The end flag has to be set on the last listed macroblock and on no earlier one. Stopping
      // here keeps the parser from running on into data that is not macroblocks.
      ASSERT_EQ(end, i + 1 == listed.mbs.size()) << "the slice ends elsewhere, macroblock " << address;
    }
    // CAVLC reads whole codes, so its position after the last macroblock is exact and one bit must
    // be left. An arithmetic decoder reads ahead, so the same count would say nothing for CABAC.
    if (!header->pps()->entropy_coding_mode_flag) {
      EXPECT_EQ(opened.bits().bitsLeft(), 1u);
    }
  }
  // The counterpart of the check inside the loop: together they demand the same number of slices
  // on both sides.
  EXPECT_EQ(next, listing.size()) << "slices of the listing missing from the stream";
  EXPECT_EQ(h264::SliceHeaderReader::destroy(headers), h264::Ok);
}

// Descriptions used by both the read-back test and the ffmpeg test of layer 0. A file added here
// must therefore suit both: its layer 0 needs a twin that ffmpeg can decode.
const char* const kInterFiles[] = {"inter_avc.txt",        "inter_avc_cabac.txt",     "inter_quality.txt",
                                   "inter_quality_cabac.txt", "inter_dyadic.txt",    "inter_ess.txt",
                                   "inter_ess_mixed.txt",  "inter_rewrite.txt",       "inter_rewrite_inferred.txt",
                                   "inter_constrained.txt", "inter_weights.txt",      "inter_tools.txt"};

TEST(SynthInter, MacroblocksReadBackAsWritten) {
  for (const char* file : kInterFiles) {
    SCOPED_TRACE(file);
    std::string path;
    const std::string listing = h264test::tempPath("inter_listing.txt");
    ASSERT_EQ(runSynthFile(file, "inter_readback", path, "-M " + listing), 0);
    // A fatal failure inside returns from checkReadBack but not from this test, so the files after
    // it are still checked and the trace names the one that failed.
    checkReadBack(path, listing);
  }
}

// Turns a stream into raw 4:2:0 frames that can be compared byte for byte. The passthrough mode
// writes each decoded frame once, where a constant frame rate could repeat or drop some, and -y
// replaces the file of an earlier case.
void decodeWithFfmpeg(const std::string& stream, const std::string& yuv) {
  ASSERT_EQ(h264test::runCommand("ffmpeg -y -v error -nostdin -strict strict -i " + stream +
                                 " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + yuv),
            0);
}

// ffmpeg's decode of the plain AVC streams and of the AVC layer of every scalable description
// (its twin is the layer's own units) equals the expected pictures.
TEST(SynthInter, AvcLayersDecodeInFfmpeg) {
  // Without ffmpeg the test is reported as skipped rather than failed, as there is no second
  // decoder to compare with.
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  for (const char* file : kInterFiles) {
    SCOPED_TRACE(file);
    const std::string expected = h264test::tempPath("inter_avc_expected.yuv");
    const std::string twin = h264test::tempPath("inter_avc_twin.264");
    const std::string decoded = h264test::tempPath("inter_avc_decoded.yuv");
    std::string path;
    // The options take layer:path pairs: -Y writes the expected pictures of that layer, -T the
    // plain AVC stream that stands for it.
    ASSERT_EQ(runSynthFile(file, "inter_avc", path, "-Y 0:" + expected + " -T 0:" + twin), 0);
    decodeWithFfmpeg(twin, decoded);
    const Bytes want = h264test::readFile(expected);
    // Two empty files would compare equal, so the expected pictures must hold something before the
    // comparison means anything.
    ASSERT_FALSE(want.empty());
    // The buffers are compared inside EXPECT_TRUE, since EXPECT_EQ would try to print the raw
    // picture bytes on a mismatch.
    EXPECT_TRUE(h264test::readFile(decoded) == want) << "ffmpeg decodes the AVC layer to other pictures";
  }
}

// The twin of a scalable layer (the plain AVC stream of its decoded macroblocks: inherited
// motion written out, base-mode intra macroblocks as I_PCM, the combined levels of a rewriting
// layer) decodes in ffmpeg to the layer's expected pictures.
TEST(SynthInter, TwinsDecodeToTheExpectedPictures) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const struct {
    const char* file;
    // Layers to check in this file. Each must be one for which -T is accepted: the synthesizer
    // refuses a twin for layers that predict their residual from base samples or use tools outside
    // plain AVC, as RefusesWhatItCannotCodeOrCompute shows.
    std::vector<uint32_t> layers;
  } cases[] = {{"inter_quality.txt", {1}}, {"inter_quality_cabac.txt", {1}}, {"inter_ess.txt", {1, 2}},
               {"inter_rewrite.txt", {1}}, {"inter_rewrite_inferred.txt", {1}}, {"inter_weights.txt", {1, 2}},
               {"inter_tools.txt", {1}}};
  for (const auto& c : cases) {
    for (uint32_t d : c.layers) {
      SCOPED_TRACE(std::string(c.file) + " layer " + std::to_string(d));
      const std::string expected = h264test::tempPath("inter_twin_expected.yuv");
      const std::string twin = h264test::tempPath("inter_twin.264");
      const std::string decoded = h264test::tempPath("inter_twin_decoded.yuv");
      std::string path;
      const std::string layer = std::to_string(d);
      ASSERT_EQ(runSynthFile(c.file, "inter_twin_stream", path, "-Y " + layer + ":" + expected + " -T " + layer + ":" + twin), 0);
      decodeWithFfmpeg(twin, decoded);
      const Bytes want = h264test::readFile(expected);
      ASSERT_FALSE(want.empty());
      EXPECT_TRUE(h264test::readFile(decoded) == want) << "the twin decodes to other pictures";
    }
  }
}

// The same macroblocks in CAVLC and in CABAC: other bytes, the same pictures.
TEST(SynthInter, CavlcAndCabacGiveTheSamePictures) {
  // Both the AVC layer and the scalable layer are compared, so the two entropy coders are covered
  // in base and in enhancement syntax.
  for (uint32_t d : {0u, 1u}) {
    const std::string cavlc = h264test::tempPath("inter_cavlc.yuv"), cabac = h264test::tempPath("inter_cabac.yuv");
    std::string first, second;
    const std::string layer = std::to_string(d);
    ASSERT_EQ(runSynthFile("inter_quality.txt", "inter_cavlc", first, "-Y " + layer + ":" + cavlc), 0);
    ASSERT_EQ(runSynthFile("inter_quality_cabac.txt", "inter_cabac", second, "-Y " + layer + ":" + cabac), 0);
    // The streams must differ. If they were identical, both descriptions would have used the same
    // entropy coder and equal pictures would prove nothing.
    EXPECT_FALSE(h264test::readFile(first) == h264test::readFile(second));
    const Bytes a = h264test::readFile(cavlc), b = h264test::readFile(cabac);
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "layer " << d;
  }
}

// Raw 4:2:0 frames of one size: sample (x, y) of plane p in frame f, the picture's edges
// repeated outwards.
struct Frames {
  // The frames one after another, each with its luma plane followed by the two quarter-size chroma
  // planes.
  Bytes bytes;
  // Luma size in samples. Both must be even, as the chroma planes are taken at half of each.
  int width, height;
  // For 32x32 frames a frame has 1536 bytes and the planes start at 0, 1024 and 1280, so at(1, 2,
  // 3, 4) reads byte 1536 + 1280 + 4 * 16 + 3 = 2883. x and y are clamped to the plane, but the
  // frame and plane numbers must be in range.
  int at(int frame, int p, int x, int y) const {
    const int w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2;
    const size_t luma = size_t(width) * size_t(height), frameSize = luma * 3 / 2;
    const size_t plane = p == 0 ? 0 : p == 1 ? luma : luma + luma / 4;
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return bytes[size_t(frame) * frameSize + plane + size_t(y) * size_t(w) + size_t(x)];
  }
  // The division drops an incomplete last frame. Callers assert this count before they use at().
  size_t frames() const { return bytes.size() / (size_t(width) * size_t(height) * 3 / 2); }
};

// The base-mode macroblocks (base=1) of layer d in the listing, per slice in stream order.
std::vector<std::vector<uint32_t>> baseModeMbs(const std::string& listingPath, uint32_t d) {
  std::vector<std::vector<uint32_t>> pictures;
  for (const ListedSlice& slice : readListing(listingPath)) {
    if (slice.d != d) continue;
    // A slice starting at macroblock 0 opens a new entry and later slices of the same picture add
    // to it, so the result has one entry for each picture. An entry stays empty when the picture
    // has no base-mode macroblock.
    if (slice.first == 0) pictures.emplace_back();
    for (const std::string& line : slice.mbs) {
      uint32_t mb = 0, skip = 0, base = 0;
      // Reads just the first three fields. Their order is the one describe() writes: address,
      // skip, base.
      EXPECT_EQ(std::sscanf(line.c_str(), "mb=%u skip=%u base=%u", &mb, &skip, &base), 3);
      if (base != 0) pictures.back().push_back(mb);
    }
  }
  return pictures;
}

// Base-mode macroblocks over a base whose P picture moves every macroblock by a whole-sample
// vector take that vector, scaled by the ratio of the window: their samples are the layer's own
// reference moved by it (chroma by half of it), with its edges repeated.
TEST(SynthInter, InheritedWholeSampleVectorsCopyTheReference) {
  const struct {
    const char* enhancement;
    // The base vector is 4,-4. A 64x64 picture with window offsets of 4, counted in units of two
    // luma samples, leaves a window of 64 - 16 = 48 over a base of 32, so the vector becomes 4 *
    // 48 / 32 = 6. Offsets of 8 leave 32 and the vector stays 4.
    int width, height, dx, dy;  // the scaled vector in luma samples
  } cases[] = {
      {"layer d=1 width=32 height=32 data=inter", 32, 32, 4, -4},                              // same size
      {"layer d=1 width=64 height=64 data=inter ess=1 window=8:8:8:8", 64, 64, 4, -4},         // moved into a window
      {"layer d=1 width=64 height=64 data=inter", 64, 64, 8, -8},                              // dyadic
      {"layer d=1 width=64 height=64 data=inter ess=1 window=4:4:4:4", 64, 64, 6, -6},         // ratio 3/2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enhancement);
    const std::string top = h264test::tempPath("inter_copy_top.yuv"), listing = h264test::tempPath("inter_copy.lst");
    std::string path;
    // Without a residual and with I_PCM first pictures, the second picture shows nothing but the
    // motion. The enhancement layer's own mv=4:4 points the other way vertically, so a macroblock
    // that used it instead of the inherited vector would be seen.
    ASSERT_EQ(runSynth(std::string("stream frames=2\n"
                                   "layer d=0 width=32 height=32 data=inter pattern=noise i_types=pcm p_types=16x16 "
                                   "mv=4:-4 residual=none\n") +
                           c.enhancement + " pattern=gradient i_types=pcm p_types=base mv=4:4 residual=none\n",
                       "inter_copy", path, "-Y 1:" + top + " -M " + listing),
              0);
    const Frames t{h264test::readFile(top), c.width, c.height};
    ASSERT_EQ(t.frames(), 2u);
    const std::vector<std::vector<uint32_t>> baseMode = baseModeMbs(listing, 1);
    ASSERT_EQ(baseMode.size(), 2u);
    // An empty list would let the loop below pass without comparing a sample.
    ASSERT_FALSE(baseMode[1].empty());
    const int widthInMbs = c.width / 16;
    for (uint32_t mb : baseMode[1]) {
      // The address counts macroblocks in raster order: in a picture four macroblocks wide,
      // address 6 is column 2, row 1.
      const int mbX = static_cast<int>(mb) % widthInMbs, mbY = static_cast<int>(mb) / widthInMbs;
      for (int p = 0; p < 3; ++p) {
        const int size = p == 0 ? 16 : 8, shift = p == 0 ? 0 : 1;
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) {
            const int px = mbX * size + x, py = mbY * size + y;
            // The vectors in the table are even, so the chroma shift is exact: -6 >> 1 is -3 whole
            // chroma samples. Positions outside the picture are clamped by at(), which repeats the
            // edge as the prediction does.
            ASSERT_EQ(t.at(1, p, px, py), t.at(0, p, px + (c.dx >> shift), py + (c.dy >> shift)))
                << "macroblock " << mb << " plane " << p << " at " << px << "," << py;
          }
      }
    }
  }
}

// Residual prediction: a base P picture predicted from a flat picture of 128 without motion
// decodes (in ffmpeg) to 128 + its residual; an enhancement P macroblock that copies its own
// reference and predicts its residual is that reference plus the base residual, as is (same
// size) or up-sampled by the bilinear filter inside the base's 4x4 blocks (dyadic: position
// 8i - 4 in 1/16 of a base sample, chroma 8i - 2 across and 8i - 4 down).
TEST(SynthInter, ResidualPredictionAddsTheBaseResidual) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // Ratio 1 adds the base residual as it is, ratio 2 goes through the up-sampling filter. Both use
  // the same formula below, with phase 0 throughout for ratio 1.
  for (int ratio : {1, 2}) {
    SCOPED_TRACE("ratio " + std::to_string(ratio));
    const int width = 32 * ratio;
    const std::string base = h264test::tempPath("inter_rp_base.264"), baseYuv = h264test::tempPath("inter_rp_base.yuv");
    const std::string top = h264test::tempPath("inter_rp_top.yuv");
    std::string path;
    // The base has full residuals over a flat prediction, the top layer has none of its own.
    // Whatever differs between the top layer's two pictures must then come from the base residual.
    ASSERT_EQ(runSynth("stream frames=2 seed=5\n"
                       "layer d=0 width=32 height=32 data=inter pattern=flat:128 i_types=pcm p_types=16x16 mv=0:0 "
                       "residual=full qp=34\n"
                       "layer d=1 width=" + std::to_string(width) + " height=" + std::to_string(width) +
                           " data=inter pattern=noise i_types=pcm p_types=16x16 mv=0:0 residual=none "
                           "residual_prediction=adaptive res_pred=on\n",
                       "inter_rp", path, "-T 0:" + base + " -Y 1:" + top),
              0);
    decodeWithFfmpeg(base, baseYuv);
    const Frames b{h264test::readFile(baseYuv), 32, 32}, t{h264test::readFile(top), width, width};
    ASSERT_EQ(b.frames(), 2u);
    ASSERT_EQ(t.frames(), 2u);
    // A decoded sample of 0 or 255 may have been clipped, and the residual could not be recovered
    // from it. The check is an EXPECT because an ASSERT cannot return from a lambda that gives a
    // value.
    auto residual = [&](int p, int x, int y) {
      const int value = b.at(1, p, x, y);
      EXPECT_TRUE(value > 0 && value < 255) << "the base residual is clipped";
      return value - 128;
    };
    for (int p = 0; p < 3; ++p) {
      const int size = p == 0 ? width : width / 2, baseSize = p == 0 ? 32 : 16;
      // Positions and the two taps of one direction: inside the 4x4 block of the nearest sample.
      auto taps = [&](int i, bool across, int& first, int& second, int& phase) {
        // Luma i=5 at ratio 2 gives 8 * 5 - 4 = 36, which is base sample 2 with phase 4. For i=0
        // the position would be -4 and is held at 0.
        const int position = ratio == 1 ? 16 * i : std::max(0, 8 * i - (p != 0 && across ? 2 : 4));
        const int k = position >> 4;
        phase = position & 15;
        // From phase 8 on, the right neighbour counts as nearest, unless it lies outside the
        // plane. The nearest sample decides which 4x4 block the taps may use.
        const int nearest = phase >= 8 && k + 1 < baseSize ? k + 1 : k;
        // The taps never cross a block edge. Luma i=8 has position 60, so k=3, phase 12 and
        // nearest 4: the first tap moves from 3 to 4 and both read sample 4. For i=7, position 52,
        // both read sample 3.
        first = std::max(k, nearest / 4 * 4);
        second = std::min(k + 1, nearest / 4 * 4 + 3);
      };
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          int x0, x1, fx, y0, y1, fy;
          taps(x, true, x0, x1, fx);
          taps(y, false, y0, y1, fy);
          // The horizontal sums stay unrounded, scaled by 16, so there is a single rounding at the
          // end of both directions.
          auto row = [&](int r) { return (16 - fx) * residual(p, x0, r) + fx * residual(p, x1, r); };
          // The weights add up to 256 and 128 rounds to nearest. With residuals 10 and 20 across,
          // fx=4 and fy=0, a row gives 12 * 10 + 4 * 20 = 200, and (200 * 16 + 128) >> 8 is 13 for
          // the exact 12.5.
          const int up = (row(y0) * (16 - fy) + row(y1) * fy + 128) >> 8;
          // The top layer's noise reference plus the residual may leave the sample range, so the
          // sum is clipped here. That is allowed for this layer, unlike for the base, whose
          // residual is measured.
          ASSERT_EQ(t.at(1, p, x, y), std::clamp(t.at(0, p, x, y) + up, 0, 255)) << "plane " << p << " at " << x << "," << y;
        }
    }
  }
}

// A smoothed reference: base-mode macroblocks over a base of P_Skip macroblocks (no motion, no
// residual) that predict their residual with the smoothed reference flag take their reference
// through the filter 1, 2, 1 in both directions, (sum + 8) >> 4; chroma is a copy.
TEST(SynthInter, SmoothedReferenceFiltersTheReference) {
  const std::string top = h264test::tempPath("inter_smooth.yuv");
  std::string path;
  // The skipped base macroblocks give zero motion and a zero residual, so predicting the residual
  // adds nothing and the smoothing filter is the one thing that can change the luma samples.
  ASSERT_EQ(runSynth("stream frames=2\n"
                     "layer d=0 width=32 height=32 data=inter pattern=noise i_types=pcm p_types=skip\n"
                     "layer d=1 width=32 height=32 data=inter pattern=noise i_types=pcm p_types=base_res residual=none "
                     "residual_prediction=adaptive smoothed_ref=1 res_pred=on smoothed=on\n",
                     "inter_smooth", path, "-Y 1:" + top),
            0);
  const Frames t{h264test::readFile(top), 32, 32};
  ASSERT_EQ(t.frames(), 2u);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      int sum = 0;
      // The product of the two weights is 4 at the centre, 2 at the four sides and 1 at the
      // corners, 16 in total. Neighbours outside the picture repeat the edge through at().
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) sum += (2 - std::abs(i)) * (2 - std::abs(j)) * t.at(0, 0, x + i, y + j);
      ASSERT_EQ(t.at(1, 0, x, y), (sum + 8) >> 4) << "at " << x << "," << y;
    }
  // Chroma is compared sample by sample with the reference picture, so a filter applied to it by
  // mistake would show.
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(t.at(1, p, x, y), t.at(0, p, x, y));
}

// The sequence parameter sets and slice headers carry the description's tools and prediction
// controls, as the library reads them.
TEST(SynthInter, ParameterSetsAndHeadersCarryTheDescription) {
  struct Expectation {
    const char* file;
    uint32_t d;
    std::function<void(const h264::SliceHeader&)> check;
  };
  const Expectation cases[] = {
      {"inter_tools.txt", 1,
       [](const h264::SliceHeader& h) {
         EXPECT_FALSE(h.sps()->four_tap_motion_compensation_y);
         EXPECT_FALSE(h.sps()->rdco_motion_compensation_y || h.sps()->rdco_motion_compensation_c);
       }},
      {"inter_tools.txt", 2, [](const h264::SliceHeader& h) { EXPECT_TRUE(h.sps()->four_tap_motion_compensation_y); }},
      {"inter_tools.txt", 3,
       [](const h264::SliceHeader& h) {
         EXPECT_FALSE(h.sps()->rdco_block_sizes);
         EXPECT_TRUE(h.sps()->rdco_motion_compensation_y);
         EXPECT_TRUE(h.sps()->rdco_motion_compensation_c);
         EXPECT_FALSE(h.sps()->rdco_deblocking);
       }},
      {"inter_rewrite.txt", 1,
       [](const h264::SliceHeader& h) {
         EXPECT_TRUE(h.sps()->AVC_rewrite_flag);
         EXPECT_TRUE(h.sps()->AVC_adaptive_rewrite_flag);
         // The comparison is an equality, so it demands the flag on the other pictures as well as
         // its absence on this one.
         EXPECT_EQ(h.AVC_rewrite_flag, h.pic_order_cnt_lsb != 8);  // picture 3 (POC 8) is not rewritten
         EXPECT_TRUE(h.adaptive_residual_prediction_flag);
       }},
      {"inter_weights.txt", 1,
       [](const h264::SliceHeader& h) {
         EXPECT_EQ(h.base_pred_weight_table_flag, !h.isI());
         EXPECT_TRUE(h.pps()->weighted_pred_flag);
         EXPECT_EQ(h.pps()->weighted_bipred_idc, 1u);
       }},
      {"inter_weights.txt", 2, [](const h264::SliceHeader& h) { EXPECT_EQ(h.pps()->weighted_bipred_idc, 2u); }},
      {"inter_dyadic.txt", 1,
       [](const h264::SliceHeader& h) {
         EXPECT_TRUE(h.adaptive_prediction_flag);
         EXPECT_TRUE(h.adaptive_residual_prediction_flag);
         EXPECT_TRUE(h.use_smoothed_ref_flag);
       }},
      {"inter_dyadic.txt", 2,
       [](const h264::SliceHeader& h) {
         EXPECT_FALSE(h.adaptive_residual_prediction_flag);
         EXPECT_TRUE(h.use_smoothed_ref_flag);
         EXPECT_TRUE(h.pps()->entropy_coding_mode_flag);
       }},
      {"inter_ess.txt", 2,
       [](const h264::SliceHeader& h) {
         EXPECT_FALSE(h.adaptive_prediction_flag);
         EXPECT_FALSE(h.default_base_mode_flag);
         EXPECT_FALSE(h.adaptive_motion_prediction_flag);
         EXPECT_TRUE(h.default_motion_prediction_flag);
       }},
      {"inter_constrained.txt", 0, [](const h264::SliceHeader& h) { EXPECT_TRUE(h.pps()->constrained_intra_pred_flag); }},
      {"inter_avc_cabac.txt", 0,
       [](const h264::SliceHeader& h) {
         if (h.isI()) return;
         EXPECT_EQ(h.cabac_init_idc, 1u);
         if (h.isB()) {
           // The direct prediction flag is coded in B slices alone, hence the inner condition.
           EXPECT_FALSE(h.direct_spatial_mv_pred_flag);
         }
         EXPECT_EQ(h.sps()->profile_idc, 77u);
       }},
      {"inter_avc.txt", 0,
       [](const h264::SliceHeader& h) {
         if (h.isI()) return;
         // The number of active references grows with the pictures decoded so far up to a limit of
         // 3: frame_num 1 gives 1, 2 gives 2, and 5 gives 3. List 1 follows the same rule with a
         // limit of 2.
         EXPECT_EQ(h.numRefIdxL0Active, std::min(3u, h.frame_num));
         if (h.isB()) {
           EXPECT_EQ(h.numRefIdxL1Active, std::min(2u, h.frame_num));
         }
       }},
  };
  for (const Expectation& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " layer " + std::to_string(c.d));
    std::string path;
    ASSERT_EQ(runSynthFile(c.file, "inter_headers", path), 0);
    // Each case starts with a fresh store and header reader, so parameter sets of the previous
    // description cannot satisfy the slices of this one.
    h264::ParameterSetStore store;
    h264::SliceHeaderReader* headers = nullptr;
    ASSERT_EQ(h264::SliceHeaderReader::create(headers), h264::Ok);
    ASSERT_EQ(headers->init(&store), h264::Ok);
    int slices = 0;
    for (const StreamUnit& unit : splitStream(h264test::readFile(path))) {
      const uint32_t type = unit.type();
      if (type != 7 && type != 8 && type != 1 && type != 5 && type != 20 && type != 21) continue;
      OpenedUnit opened(unit.bytes);
      if (type == 7) {
        std::shared_ptr<h264::SequenceParameterSet> sps;
        ASSERT_EQ(h264::SequenceParameterSet::create(sps), h264::Ok);
        ASSERT_EQ(sps->read(opened.symbols(), type), h264::Ok);
        ASSERT_EQ(store.storeSps(sps), h264::Ok);
      } else if (type == 8) {
        std::shared_ptr<h264::PictureParameterSet> pps;
        ASSERT_EQ(h264::PictureParameterSet::create(pps), h264::Ok);
        ASSERT_EQ(pps->read(opened.symbols(), type), h264::Ok);
        ASSERT_EQ(store.storePps(pps), h264::Ok);
      } else {
        std::unique_ptr<h264::SliceHeader> header;
        ASSERT_EQ(headers->readSliceHeader(opened.nal(), opened.symbols(), header), h264::Ok);
        // The header has to be read before this test, as the layer is known just from the header.
        // Slices of other layers are dropped after that.
        if (header->isCompanion() || header->dependency_id != c.d) continue;
        // Counts the slices that reached the check. Without it, a description lacking the layer
        // would pass with no check run.
        ++slices;
        c.check(*header);
      }
    }
    EXPECT_GT(slices, 0);
    EXPECT_EQ(h264::SliceHeaderReader::destroy(headers), h264::Ok);
  }
}

// Each description breaks one rule, and the message shows which rule was found. The base text is
// valid up to the line a case adds, so new cases should likewise change one thing.
TEST(SynthInter, RefusesWhatItCannotCodeOrCompute) {
  const std::string base = "stream frames=2\nlayer d=0 width=32 height=32 data=inter\n";
  const struct {
    // Extra command line arguments. Some refusals concern the requested output, the twin (-T) or
    // the expected pictures (-y), and these cases must ask for it. The others pass an empty
    // string.
    std::string description;
    std::string options;
    // A part of the expected message, searched for in the output, so it has to match the
    // synthesizer's wording exactly but need not be the whole line.
    const char* message;
  } cases[] = {
      {base + "layer d=1 width=32 height=32 data=inter residual_prediction=adaptive res_pred=on p_types=16x16\n",
       "-T 1:" + h264test::tempPath("no_twin.264"), "predicts its residual from the base layer's samples"},
      {base + "layer d=1 width=32 height=32 data=inter four_tap=1\n", "-T 1:" + h264test::tempPath("no_twin.264"),
       "are not those of a plain AVC stream"},
      {base + "layer d=1 width=64 height=64 data=inter rewrite=1\n", "", "a rewriting layer needs an AVC base of its size"},
      {base + "layer d=1 width=32 height=32 data=inter base_mode=default base_pred_weights=1\n", "",
       "base_pred_weight_table_flag is coded only with base_mode=adaptive"},
      {base + "layer d=1 width=32 height=32 data=inter smoothed_ref=1\n", "", "smoothed_ref needs residual_prediction"},
      {"stream frames=2\nlayer d=0 width=32 height=32 data=pcm\nlayer d=1 width=32 height=32 data=inter\n", "",
       "a data=inter layer predicts only from a data=inter layer"},
      {base + "picture n=0 type=p\n", "", "an IDR picture is an I picture"},
      {base + "layer d=1 width=32 height=32 data=inter deblocking=1\n", "-y " + h264test::tempPath("no.yuv"),
       "assume deblocking off"},
      {"stream frames=3\nlayer d=0 width=32 height=32 data=inter weighted_bipred=1 weights=1 log_wd=7:2\n"
       "picture n=1 poc=2\npicture n=2 poc=1 type=b\n", "", "weight denominators below 7"},
      {base + "layer d=1 width=32 height=32 data=intra rewrite=1\n", "", "need data=inter"},
      {"stream frames=2\nlayer d=0 width=32 height=32 data=inter rewrite=1\n", "", "belong to scalable layers"},
      {base + "layer d=1 width=32 height=32 data=inter p_types=16x16,direct\n", "", "direct is not a macroblock kind of p pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string path, messages;
    // The exit status must be exactly 1, which tells a refusal from a crash or a success. The
    // message check after it makes sure the refusal came for the intended reason.
    EXPECT_EQ(runSynth(c.description, "inter_refused", path, c.options, &messages), 1);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

// Two runs on one description must agree in the stream and in the expected pictures, so nothing
// such as time or an unseeded random source may enter either. The output names differ to keep the
// second run from overwriting the first.
TEST(SynthInter, SameDescriptionSameBytes) {
  std::string first, second;
  const std::string a = h264test::tempPath("inter_same1.yuv"), b = h264test::tempPath("inter_same2.yuv");
  ASSERT_EQ(runSynthFile("inter_dyadic.txt", "inter_same1", first, "-y " + a), 0);
  ASSERT_EQ(runSynthFile("inter_dyadic.txt", "inter_same2", second, "-y " + b), 0);
  EXPECT_TRUE(h264test::readFile(first) == h264test::readFile(second));
  EXPECT_TRUE(h264test::readFile(a) == h264test::readFile(b));
}

}  // namespace
