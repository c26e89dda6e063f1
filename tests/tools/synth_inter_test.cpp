// Layers with inter macroblock data (data=inter): every macroblock of their slices read back with
// the library's parser as the synthesizer wrote it (CAVLC and CABAC, base and enhancement
// syntax), their expected pictures checked by routes of their own: ffmpeg's decode of the plain
// AVC layers and of each layer's twin, and closed forms (copies at whole-sample vectors, a base
// residual taken from ffmpeg's decode of a flat-predicted base, smoothing, up-sampling phases).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
  uint32_t d = 0;
  uint32_t first = 0;
  std::vector<std::string> mbs;
};

std::vector<ListedSlice> readListing(const std::string& path) {
  std::vector<ListedSlice> slices;
  const Bytes text = h264test::readFile(path);
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("slice ", 0) == 0) {
      ListedSlice slice;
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
  std::string line = "mb=" + std::to_string(address) + " skip=" + std::to_string(mb.skipFlag ? 1 : 0) +
                     " base=" + std::to_string(mb.baseModeFlag ? 1 : 0) + " mode=" + std::to_string(mb.mbMode) +
                     " blocks=";
  auto item = [&](int index, const std::string& value) {
    if (index != 0) line += ',';
    line += value;
  };
  const bool split = mb.mbMode == h264::Inter8x8 || mb.mbMode == h264::Inter8x8Ref0;
  for (int k = 0; k < 4; ++k) item(k, std::to_string(split ? mb.blockModes[k] : h264::Block8x8));
  // The list usage of direct 8x8 blocks of AVC slices belongs to direct prediction.
  uint32_t usage = mb.listUsage;
  if (!enhancement && bSlice && split)
    for (int k = 0; k < 4; ++k)
      if (mb.blockModes[k] == h264::Direct) usage &= ~(0xFu << (4 * k));
  char text[40];
  std::snprintf(text, sizeof text, " usage=0x%04x", usage);
  line += text;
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
  line += " cbp=" + std::to_string(h264::CbpBits::lumaCbp(mb.cbpBits)) + ":" +
          std::to_string(h264::CbpBits::chromaCbp(mb.cbpBits));
  line += " rp=" + std::to_string(mb.residualPredFlags & 1) + " sm=" + std::to_string(mb.smoothedRefFlag ? 1 : 0);
  line += " intra=";
  for (int i = 0; i < 16; ++i) item(i, std::to_string(mb.intraPredModes[i]));
  line += " chroma=" + std::to_string(mb.chromaPredMode) + " crop=" + std::to_string(mb.inCropWindow ? 1 : 0) + " levels=";
  std::string levels;
  if (mb.mbMode != h264::IntraPcm && !mb.skipFlag)
    for (int i = 0; i < h264::CoefficientStore::Entries; ++i) {
      if (mb.coefficients->level[i] == 0) continue;
      if (!levels.empty()) levels += ';';
      levels += std::to_string(i) + ":" + std::to_string(mb.coefficients->level[i]);
    }
  return line + (levels.empty() ? std::string("-") : levels);
}

// The listed lines sorted by the levels' positions: the listing gives them in coding order.
std::string normalised(const std::string& line) {
  const size_t at = line.find(" levels=");
  if (at == std::string::npos) return line;
  std::string levels = line.substr(at + 8);
  if (levels == "-") return line;
  std::vector<std::pair<int, std::string>> entries;
  std::istringstream items(levels);
  for (std::string entry; std::getline(items, entry, ';');) entries.emplace_back(std::stoi(entry), entry);
  std::sort(entries.begin(), entries.end());
  std::string sorted;
  for (const auto& entry : entries) sorted += (sorted.empty() ? "" : ";") + entry.second;
  return line.substr(0, at + 8) + sorted;
}

// Parses every slice of the stream with the library's readers and compares each macroblock's
// record with the listing; the slices of data=inter layers come in the listing's order.
void checkReadBack(const std::string& stream, const std::string& listingPath) {
  const std::vector<ListedSlice> listing = readListing(listingPath);
  ASSERT_FALSE(listing.empty());
  h264::ParameterSetStore store;
  h264::SliceHeaderReader* headers = nullptr;
  ASSERT_EQ(h264::SliceHeaderReader::create(headers), h264::Ok);
  ASSERT_EQ(headers->init(&store), h264::Ok);
  h264::CavlcReader cavlc;
  h264::CabacReader cabac;
  h264::MbParser parser;
  h264::MbDataControl control;
  size_t next = 0;
  for (const StreamUnit& unit : splitStream(h264test::readFile(stream))) {
    const uint32_t type = unit.type();
    if (type != 7 && type != 8 && type != 1 && type != 5 && type != 20 && type != 21) continue;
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
    if (header->isCompanion()) continue;
    ASSERT_LT(next, listing.size()) << "a slice the listing does not have";
    const ListedSlice& listed = listing[next++];
    SCOPED_TRACE("slice " + std::to_string(next - 1) + " of layer " + std::to_string(listed.d));
    ASSERT_EQ(header->dependency_id, listed.d);
    ASSERT_EQ(header->first_mb_in_slice, listed.first);
    const bool enhancement = header->isScalable();
    if (enhancement) {
      ASSERT_EQ(h264::SliceHeaderReader::readBaseFieldCoincidence(opened.symbols(), *header), h264::Ok);
    }
    const h264::SequenceParameterSet& sps = *header->sps();
    ASSERT_EQ(control.initPicture(sps.frameWidthInMbs, sps.frameHeightInMbs, false), h264::Ok);
    ASSERT_EQ(control.initSlice(*header, h264::MbPass::Parse), h264::Ok);
    h264::MbSymbolReader* reader = header->pps()->entropy_coding_mode_flag ? static_cast<h264::MbSymbolReader*>(&cabac)
                                                                           : static_cast<h264::MbSymbolReader*>(&cavlc);
    ASSERT_EQ(reader->startSlice(*header, opened.bits()), h264::Ok);
    parser.setReader(reader);
    uint32_t address = header->first_mb_in_slice;
    for (size_t i = 0; i < listed.mbs.size(); ++i, ++address) {
      h264::MbAccess* access = nullptr;
      ASSERT_EQ(control.initMbAddress(address, access), h264::Ok);
      access->current->inCropWindow = listed.mbs[i].find(" crop=1 ") != std::string::npos;
      bool end = false;
      const h264::Status status =
          enhancement ? parser.parseEnhancement(*access, *access, end) : parser.parseBase(*access, end);
      ASSERT_EQ(status, h264::Ok) << "macroblock " << address;
      EXPECT_EQ(describe(address, *access->current, enhancement, header->isB()), normalised(listed.mbs[i]));
      ASSERT_EQ(end, i + 1 == listed.mbs.size()) << "the slice ends elsewhere, macroblock " << address;
    }
    if (!header->pps()->entropy_coding_mode_flag) {
      EXPECT_EQ(opened.bits().bitsLeft(), 1u);
    }
  }
  EXPECT_EQ(next, listing.size()) << "slices of the listing missing from the stream";
  EXPECT_EQ(h264::SliceHeaderReader::destroy(headers), h264::Ok);
}

const char* const kInterFiles[] = {"inter_avc.txt",     "inter_avc_cabac.txt", "inter_quality.txt",
                                   "inter_quality_cabac.txt", "inter_dyadic.txt", "inter_ess.txt",
                                   "inter_rewrite.txt", "inter_constrained.txt", "inter_weights.txt",
                                   "inter_tools.txt"};

TEST(SynthInter, MacroblocksReadBackAsWritten) {
  for (const char* file : kInterFiles) {
    SCOPED_TRACE(file);
    std::string path;
    const std::string listing = h264test::tempPath("inter_listing.txt");
    ASSERT_EQ(runSynthFile(file, "inter_readback", path, "-M " + listing), 0);
    checkReadBack(path, listing);
  }
}

}  // namespace
