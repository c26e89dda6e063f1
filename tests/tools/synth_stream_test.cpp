// Streams of the synthesizer read back with the library readers: what the description says is
// what the units carry.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "synth_test_support.h"
#include "syntax/parameter_set_store.h"
#include "syntax/sei_message.h"
#include "syntax/sei_nesting.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_scalable.h"
#include "syntax/slice_header.h"

using namespace synthtest;

namespace {

// Every unit of a stream with its parameter sets, slice headers and SEI messages as the library
// reads them.
struct ParsedStream {
  std::vector<StreamUnit> units;
  uint32_t finalZeros = 0;
  // The slice header reader holds a pointer to this store while the stream is parsed. Sets are
  // added as their units come up, so a slice is read against the parameter sets stored before it.
  h264::ParameterSetStore store;
  // Runs parallel to units, like seis and statuses: the same index means the same unit in all
  // four. An entry also stays null for a slice unit that could not be opened.
  std::vector<std::unique_ptr<h264::SliceHeader>> headers;  // per unit; null for other units
  std::vector<h264::SeiMessageList> seis;                    // per unit
  std::vector<h264::Status> statuses;                        // of the reader of each unit

  // Looks at the first message of the first unit and nowhere else. The result is null for an empty
  // stream, for a first unit without SEI messages and for a first message of another kind, so
  // tests assert on it before use.
  const h264::ScalableSEI* scalable() const {
    return seis.empty() || seis[0].empty() ? nullptr : h264::seiCast<h264::ScalableSEI>(seis[0][0].get());
  }
};

// Parses in a single pass in stream order. A unit that fails to read does not end the pass: its
// status is recorded and the tests decide what to expect of it.
std::unique_ptr<ParsedStream> parseStream(const std::string& path) {
  auto parsed = std::make_unique<ParsedStream>();
  parsed->units = splitStream(h264test::readFile(path), &parsed->finalZeros);
  h264::SliceHeaderReader* reader = nullptr;
  EXPECT_EQ(h264::SliceHeaderReader::create(reader), h264::Ok);
  EXPECT_EQ(reader->init(&parsed->store), ::h264::Ok);
  // Macroblock count of the latest slice whose fragment order is 0. It lives outside the loop
  // because it is passed on when the later fragments are read; those leave it unchanged, so a run
  // of fragments shares the count of its first one.
  uint32_t firstFragmentMbs = 0;
  for (const StreamUnit& unit : parsed->units) {
    // Both lists grow before the unit type is known, which keeps their indices aligned with units;
    // the branches below then fill in the last entry.
    parsed->headers.emplace_back();
    parsed->seis.emplace_back();
    h264::Status status = h264::Ok;
    const uint32_t type = unit.type();
    if (type == h264::NalType::Sei) {
      status = h264::readSeiNalUnit(unit.bytes.data(), unit.bytes.size(), parsed->seis.back());
    } else if (type == h264::NalType::Sps || type == h264::NalType::Pps || type == 1 || type == 5 || type == 20 ||
               type == 21) {
      // Parameter sets and slices are read from the symbols of the opened unit, while the SEI
      // reader above takes the raw bytes.
      OpenedUnit opened(unit.bytes);
      status = opened.status();
      if (status == h264::Ok && type == h264::NalType::Sps) {
        std::shared_ptr<h264::SequenceParameterSet> sps;
        EXPECT_EQ(h264::SequenceParameterSet::create(sps), ::h264::Ok);
        status = sps->read(opened.symbols(), type);
        // A set that was read but refused by the store also marks its unit as failed, since the
        // status is overwritten with the result of storing.
        if (status == h264::Ok) status = parsed->store.storeSps(sps);
      } else if (status == h264::Ok && type == h264::NalType::Pps) {
        std::shared_ptr<h264::PictureParameterSet> pps;
        EXPECT_EQ(h264::PictureParameterSet::create(pps), ::h264::Ok);
        status = pps->read(opened.symbols(), type);
        if (status == h264::Ok) status = parsed->store.storePps(pps);
      } else if (status == h264::Ok) {
        std::unique_ptr<h264::SliceHeader> header;
        status = reader->readSliceHeader(opened.nal(), opened.symbols(), header, firstFragmentMbs);
        // Must come before the move below, which empties the local pointer. The status test comes
        // first so that the header is looked at only after a successful read.
        if (status == h264::Ok && header->fgs_frag_order == 0) firstFragmentMbs = header->numMbsInSlice;
        parsed->headers.back() = std::move(header);
      }
    }
    // Units of the types not handled above, such as prefix units (14) or delimiters (9), are not
    // parsed and count as Ok.
    parsed->statuses.push_back(status);
  }
  EXPECT_EQ(h264::SliceHeaderReader::destroy(reader), ::h264::Ok);
  return parsed;
}

// The same four types for which parseStream reads a slice header. Prefix units (14) are not among
// them, so a caller that wants their bytes has to test for them as well.
bool isSliceType(uint32_t type) { return type == 1 || type == 5 || type == 20 || type == 21; }

// The access units of a stream: the slices of one picture order count, each with the units
// before it (SEI, parameter sets, prefix units); units after the last slice join the last one.
std::vector<std::vector<size_t>> accessUnits(const ParsedStream& stream) {
  // The inner lists hold indices into stream.units, not the units themselves. For SEI, SPS, PPS,
  // slice with count 0, prefix, slice with count 2 the result is {0, 1, 2, 3} and {4, 5}.
  std::vector<std::vector<size_t>> units;
  std::vector<size_t> pending;
  int64_t currentPoc = -1;
  for (size_t i = 0; i < stream.units.size(); ++i) {
    pending.push_back(i);
    const h264::SliceHeader* header = stream.headers[i].get();
    // A unit without a header waits in pending until the next slice shows which access unit it
    // belongs to. A SEI between two pictures therefore goes to the later one.
    if (header == nullptr) continue;
    int64_t poc = header->pic_order_cnt_lsb;
    // Compares with the slice just before, not with all earlier ones, so a count that comes back
    // later starts a new access unit. Slices of several layers with the same count stay together.
    if (units.empty() || poc != currentPoc) units.emplace_back();
    currentPoc = poc;
    units.back().insert(units.back().end(), pending.begin(), pending.end());
    pending.clear();
  }
  // Without a single slice there is no access unit to join, and the result stays empty.
  if (!units.empty()) units.back().insert(units.back().end(), pending.begin(), pending.end());
  return units;
}

// Kilobits (1000 bits) per second, rounded to the nearest integer: 2416 bytes in 16/30 s are
// 19.328 kbit, or 36.24 kbit/s, which gives 36.
uint32_t kbit(uint64_t bytes, double seconds) {
  return static_cast<uint32_t>(std::floor(static_cast<double>(bytes) * 8.0 / 1000.0 / seconds + 0.5));
}

TEST(SynthStream, TwoLayerStreamCarriesItsDescription) {
  std::string path;
  ASSERT_EQ(runSynthFile("two_layers.txt", "two_layers", path), 0);
  auto stream = parseStream(path);
  for (size_t i = 0; i < stream->units.size(); ++i) EXPECT_EQ(stream->statuses[i], h264::Ok) << "unit " << i;
  const h264::ScalableSEI* sei = stream->scalable();
  ASSERT_NE(sei, nullptr) << "the first unit is the scalability information";
  // A sequence and a picture parameter set per layer: Baseline QCIF and scalable CIF.
  const h264::SequenceParameterSet* base = stream->store.sps(0);
  const h264::SequenceParameterSet* enhancement = stream->store.sps(1);
  ASSERT_TRUE(base != nullptr && enhancement != nullptr && stream->store.pps(0) && stream->store.pps(1));
  EXPECT_EQ(base->profile_idc, 66u);
  EXPECT_EQ(base->frameWidth(), 176u);
  EXPECT_EQ(base->frameHeight(), 144u);
  EXPECT_EQ(enhancement->profile_idc, 83u);
  EXPECT_EQ(enhancement->frameWidth(), 352u);
  EXPECT_EQ(enhancement->frameHeight(), 288u);
  EXPECT_EQ(stream->store.pps(1)->seq_parameter_set_id, 1u);
  // The first index is the layer: 3 is (1, 0, 0), the first layer of the CIF enhancement, which
  // uses parameter sets with id 1.
  EXPECT_EQ(sei->init_seq_parameter_set_id_delta[3][0], 1u);
  EXPECT_EQ(sei->init_pic_parameter_set_id_delta[3][0], 1u);

  // Layers (D, T, Q): base 3 temporal levels, enhancement 3 x 2 quality levels.
  ASSERT_EQ(sei->numLayers(), 9u);
  // Rows are ordered by D, then T, then Q, and the row number is the expected layer_id. Row 5, for
  // example, is (1, 1, 0).
  const uint32_t expected[9][3] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 0}, {1, 0, 1},
                                   {1, 1, 0}, {1, 1, 1}, {1, 2, 0}, {1, 2, 1}};
  // The bytes of each layer; an AVC slice has the levels of the prefix unit before it.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> bytes;
  // Kept across iterations: a unit of type 1 or 5 is counted under the levels of the last prefix
  // unit seen, so the prefix has to come first in the stream.
  h264::NalUnitHeader prefix;
  for (size_t i = 0; i < stream->units.size(); ++i) {
    const StreamUnit& unit = stream->units[i];
    // SEI and parameter set units do not count towards the bytes of any layer.
    if (!isSliceType(unit.type()) && unit.type() != 14) continue;
    h264::NalUnitHeader h = unit.header();
    if (unit.type() == 14) prefix = h;
    if (unit.type() == 1 || unit.type() == 5) h = prefix;
    // The 4 is the start code, which the unit's bytes do not include: a base slice of 600 bytes
    // adds 604. A prefix unit adds its own bytes to the same layer as its slice.
    bytes[{h.dependency_id, h.temporal_level, h.quality_level}] += unit.bytes.size() + 4;
  }
  // Duration of the 16 access units at 30 per second. It divides the bytes of every layer, also of
  // those with pictures in only some access units, and each rate covers the layer's own bytes
  // without the layers below.
  const double seconds = 16 / 30.0;
  for (uint32_t i = 0; i < 9; ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    EXPECT_EQ(sei->layer_id[i], i);
    EXPECT_EQ(sei->dependency_id[i], expected[i][0]);
    EXPECT_EQ(sei->temporal_level[i], expected[i][1]);
    EXPECT_EQ(sei->quality_level[i], expected[i][2]);
    // Sizes in macroblocks of 16 samples, minus one: 176 / 16 - 1 = 10 and 352 / 16 - 1 = 21; for
    // the heights below, 144 gives 8 and 288 gives 17.
    EXPECT_EQ(sei->frm_width_in_mbs_minus1[i], expected[i][0] == 0 ? 10u : 21u);
    EXPECT_EQ(sei->frm_height_in_mbs_minus1[i], expected[i][0] == 0 ? 8u : 17u);
    // Frame rate in units of 1/256 frame per second, halved for each temporal level below the
    // highest. The product is formed before the shift: 7680 >> 2 = 1920 (7.5 fps) for level 0,
    // then 3840 and 7680.
    EXPECT_EQ(sei->avg_frm_rate[i], static_cast<uint32_t>(30 * 256 >> (2 - expected[i][1])));
    EXPECT_EQ(sei->layer_profile_idc[i], expected[i][0] == 0 ? 66u : 83u);
    EXPECT_EQ(sei->avg_bitrate[i], kbit(bytes[{expected[i][0], expected[i][1], expected[i][2]}], seconds));
    EXPECT_GT(sei->avg_bitrate[i], 0u);
  }
  // Dependencies as deltas of layer indices: (1,0,0) on (0,0,0); (1,0,1) on (1,0,0);
  // (1,1,0) on (1,0,0) and (0,1,0); (0,2,0) on (0,1,0).
  EXPECT_EQ(sei->num_directly_dependent_layers[0], 0u);
  EXPECT_EQ(sei->num_directly_dependent_layers[3], 1u);
  // Own index minus the index of the layer depended on: 3 - 0 = 3 here and 4 - 3 = 1 on the next
  // line.
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[3][0], 3u);
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[4][0], 1u);
  ASSERT_EQ(sei->num_directly_dependent_layers[5], 2u);
  // Layer 5 lists its nearest dependency first: 5 - 3 = 2 is (1, 0, 0), then 5 - 1 = 4 is (0, 1,
  // 0).
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[5][0], 2u);
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[5][1], 4u);
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[2][0], 1u);

  // Access units: temporal levels 0, 2, 1, 2, ...; every AVC slice follows a prefix unit of its
  // levels; slice sizes as described; refinement slices in two fragments.
  auto aus = accessUnits(*stream);
  ASSERT_EQ(aus.size(), 16u);
  // The pattern repeats every four access units, so 4, 8 and 12 are again at temporal level 0.
  const uint32_t temporal[4] = {0, 2, 1, 2};
  // Indexed by temporal level. The enhancement sizes are for quality level 0; the refinement
  // fragments have 900 bytes at every temporal level.
  const uint32_t baseBytes[3] = {600, 400, 250}, enhancementBytes[3] = {2400, 1600, 1000};
  for (size_t f = 0; f < aus.size(); ++f) {
    SCOPED_TRACE("access unit " + std::to_string(f));
    const uint32_t t = temporal[f % 4];
    std::vector<uint32_t> types;
    for (size_t index : aus[f]) {
      const StreamUnit& unit = stream->units[index];
      types.push_back(unit.type());
      const h264::SliceHeader* header = stream->headers[index].get();
      if (unit.type() == 1 || unit.type() == 5) {
        // Guards the index - 1 on the next line.
        ASSERT_GT(index, 0u);
        const StreamUnit& prefix = stream->units[index - 1];
        EXPECT_EQ(prefix.type(), 14u);
        EXPECT_EQ(prefix.header().temporal_level, t);
        EXPECT_EQ(prefix.header().nal_ref_idc, unit.header().nal_ref_idc);
        // The described size is that of the whole unit without its start code.
        EXPECT_EQ(unit.bytes.size(), baseBytes[t]);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->slice_type, f == 0 ? 2u : 0u);
        // The count rises by 2 per access unit and reaches 30 in the last one, so each access unit
        // differs from its neighbour, which accessUnits relies on.
        EXPECT_EQ(header->pic_order_cnt_lsb, 2 * f);
      }
      if (unit.type() == 20 || unit.type() == 21) {
        ASSERT_NE(header, nullptr);
        // The first access unit is the IDR picture, with type 5 in the AVC layer and 21 in the
        // scalable one; later pictures use 1 and 20.
        EXPECT_EQ(unit.type(), f == 0 ? 21u : 20u);
        EXPECT_EQ(header->dependency_id, 1u);
        EXPECT_EQ(header->temporal_level, t);
        if (header->quality_level == 0) {
          EXPECT_EQ(unit.bytes.size(), enhancementBytes[t]);
          EXPECT_EQ(header->baseDependencyId, 0);
          EXPECT_FALSE(header->fgs_frag_flag);
        } else {
          EXPECT_EQ(unit.bytes.size(), 900u);
          EXPECT_EQ(header->slice_type, 3u);
          EXPECT_TRUE(header->fgs_frag_flag);
          EXPECT_EQ(header->priority_id, 20u);
          EXPECT_EQ(header->numMbsInSlice, 22u * 18u);
          // With two fragments per refinement slice the orders are 0 and 1, and the flag must be
          // set on the second and clear on the first.
          EXPECT_EQ(header->fgs_last_frag_flag, header->fgs_frag_order == 1);
        }
      }
    }
    // [SEI, SPS x2, PPS x2 in the first], prefix, AVC slice, quality level SEI, slice, 2 fragments
    std::vector<uint32_t> tail(types.end() - 6, types.end());
    // Compares the last six units, because the first access unit has the stream's SEI and
    // parameter sets in front of them.
    EXPECT_EQ(tail, (std::vector<uint32_t>{14, f == 0 ? 5u : 1u, 6, f == 0 ? 21u : 20u, f == 0 ? 21u : 20u,
                                           f == 0 ? 21u : 20u}));
    // The quality level SEI gives the bytes of each quality level of layer 1 in this unit.
    const h264::SeiMessageList& messages = stream->seis[aus[f][aus[f].size() - 4]];
    ASSERT_EQ(messages.size(), 1u);
    const auto* levels = h264::seiCast<h264::QualityLevelSEI>(messages[0].get());
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels->DependencyId, 1u);
    ASSERT_EQ(levels->NumLevels, 2u);
    EXPECT_EQ(levels->QualityLevel[0], 63u);
    EXPECT_EQ(levels->QualityLevel[1], 48u);
    // Each entry counts one quality level by itself, start codes included: 2400 + 4 = 2404 at
    // temporal level 0, and 2 * 904 = 1808 for the two fragments.
    EXPECT_EQ(levels->DeltaBytesRateOfLevel[0], enhancementBytes[t] + 4);
    EXPECT_EQ(levels->DeltaBytesRateOfLevel[1], 2u * (900 + 4));
  }
}

TEST(SynthStream, StartCodesTrailingZerosFragmentsAndPriorities) {
  std::string path;
  ASSERT_EQ(runSynthFile("fgs_fragments.txt", "fgs_fragments", path), 0);
  auto stream = parseStream(path);
  auto aus = accessUnits(*stream);
  ASSERT_EQ(aus.size(), 8u);
  for (size_t f = 0; f < aus.size(); ++f) {
    for (size_t k = 0; k < aus[f].size(); ++k) {
      size_t index = aus[f][k];
      const StreamUnit& unit = stream->units[index];
      EXPECT_EQ(stream->statuses[index], h264::Ok) << "unit " << index;
      // mixed: four-byte start codes for the first unit of an access unit and parameter sets,
      // three-byte ones otherwise; one trailing zero byte after every unit
      uint32_t startCode = (k == 0 || unit.type() == 7 || unit.type() == 8) ? 4 : 3;
      // The zeros counted before a unit are the trailing zero of the previous unit plus those of
      // the start code: 1 + 3 = 4 for a four-byte code, 1 + 2 = 3 for a three-byte one, and 0 + 3
      // = 3 for the first unit of the stream.
      EXPECT_EQ(unit.zerosBefore, (index == 0 ? 0u : 1u) + startCode - 1) << "unit " << index;
    }
  }
  // The trailing zero of the last unit has no start code after it, so it is reported separately.
  EXPECT_EQ(stream->finalZeros, 1u);
  // Per picture: 3 slices of quality 0 (each behind its prefix), then 3 slices x 4 fragments of
  // quality 1 and of quality 2.
  for (size_t f = 0; f < aus.size(); ++f) {
    std::map<uint32_t, uint32_t> perQuality;
    for (size_t index : aus[f]) {
      const StreamUnit& unit = stream->units[index];
      if (unit.type() != 20 && unit.type() != 21) continue;
      const h264::SliceHeader& header = *stream->headers[index];
      ++perQuality[header.quality_level];
      const uint32_t q = header.quality_level;
      EXPECT_EQ(header.priority_id, q == 1 ? 30u : 10u);
      EXPECT_EQ(header.discardable_flag, q == 2);
      EXPECT_TRUE(header.fgs_frag_flag);
      EXPECT_EQ(header.fgs_last_frag_flag, header.fgs_frag_order == 3);
      EXPECT_TRUE(header.tl0_pic_idx_present_flag);
      // The index moves on with every second access unit: 0, 0, 1, 1 and so on up to 3.
      EXPECT_EQ(header.tl0_pic_idx, f / 2);
      EXPECT_EQ(unit.bytes.size(), q == 1 ? 120u : 60u);
    }
    EXPECT_EQ(perQuality[1], 12u);
    EXPECT_EQ(perQuality[2], 12u);
  }
}

TEST(SynthStream, TargetSizeIsReachedDeterministically) {
  // The description gives no number of frames; the length of the stream comes from the -s option
  // of the runs below.
  const std::string description = "stream gop=2\nlayer d=0 bytes=3000\nlayer d=1 width=352 height=288 bytes=9000\n";
  std::string first, second;
  ASSERT_EQ(runSynth(description, "size_a", first, "-s 2M"), 0);
  // A second output name keeps the first file in place, so that the two runs can be compared byte
  // for byte.
  ASSERT_EQ(runSynth(description, "size_b", second, "-s 2M"), 0);
  Bytes a = h264test::readFile(first), b = h264test::readFile(second);
  // M means 1,000,000 here: the upper bound of 2,012,100 would rule out 2 * 1024 * 1024 =
  // 2,097,152. The 12,100 are the 3000 + 9000 bytes of both layers plus 100 for start codes and
  // small units.
  EXPECT_GE(a.size(), 2000000u);
  EXPECT_LT(a.size(), 2000000u + 12100u);  // at most one access unit more
  EXPECT_EQ(a, b);
}

TEST(SynthStream, SeiMessagesGoWhereTheDescriptionPutsThem) {
  const std::string description =
      "stream frames=4 gop=2\n"
      "layer d=0 sub_seq_sei=1\n"
      "layer d=1 quality=2 width=352 height=288\n"
      "sei type=non_required at=1 entry=1:0.0.0,1.1.0 entry=2:0.0.1\n"
      "sei type=layers_not_present at=2 ids=3,4\n"
      "sei type=dependency_change at=3 before=1 layer=2:0,1 layer=5:src=2\n"
      "sei type=quality_level at=all d=1 levels=63:auto,40:1234\n"
      "sei type=nesting at=2 before=1 pictures=1.0,1.1 scene_id=7\n"
      "sei type=sub_pic at=3 layer_id=9\n"
      "sei type=reserved at=3 payload_type=5 bytes=3\n"
      "unit at=end type=11\n";
  std::string path;
  ASSERT_EQ(runSynth(description, "sei_kinds", path), 0);
  auto stream = parseStream(path);
  auto aus = accessUnits(*stream);
  ASSERT_EQ(aus.size(), 4u);
  // Payload types in stream order for each access unit. Types 10 and 25 occur in all four, from
  // sub_seq_sei=1 and the quality_level line with at=all, while 22 appears just once, at the
  // start.
  std::vector<std::vector<uint32_t>> seiTypes(4);
  for (size_t f = 0; f < 4; ++f)
    for (size_t index : aus[f])
      for (const auto& message : stream->seis[index]) seiTypes[f].push_back(message->payloadType);
  EXPECT_EQ(seiTypes[0], (std::vector<uint32_t>{22, 10, 25}));
  EXPECT_EQ(seiTypes[1], (std::vector<uint32_t>{24, 10, 25}));
  EXPECT_EQ(seiTypes[2], (std::vector<uint32_t>{26, 10, 25, 28}));
  EXPECT_EQ(seiTypes[3], (std::vector<uint32_t>{23, 30, 10, 27, 25}));
  EXPECT_EQ(stream->units.back().type(), 11u);
  for (size_t f = 0; f < 4; ++f) {
    for (size_t index : aus[f]) {
      for (const auto& message : stream->seis[index]) {
        // The cast gives null for a message of another kind, so each block below checks its own
        // kind and skips the rest. That the messages are present at all is settled by the type
        // lists above.
        if (const auto* notPresent = h264::seiCast<h264::ScalableSEILayersNotPresent>(message.get())) {
          ASSERT_EQ(notPresent->num_layers, 2u);
          EXPECT_EQ(notPresent->layer_id[0], 3u);
          EXPECT_EQ(notPresent->layer_id[1], 4u);
        }
        if (const auto* nesting = h264::seiCast<h264::ScalableNestingSei>(message.get())) {
          EXPECT_FALSE(nesting->AllPicturesInAuFlag);
          ASSERT_EQ(nesting->NumPictures, 2u);
          EXPECT_EQ(nesting->uiQualityLevel[1], 1u);
          EXPECT_EQ(nesting->nestedSceneInfo.SceneId, 7u);
        }
        if (const auto* quality = h264::seiCast<h264::QualityLevelSEI>(message.get())) {
          EXPECT_EQ(quality->DependencyId, 1u);
          ASSERT_EQ(quality->NumLevels, 2u);
          // Second entry of levels=63:auto,40:1234. The size written in the description must come
          // through as it stands; the automatic one of the first entry is not compared here.
          EXPECT_EQ(quality->QualityLevel[1], 40u);
          EXPECT_EQ(quality->DeltaBytesRateOfLevel[1], 1234u);
        }
        if (const auto* change = h264::seiCast<h264::ScalableSeiDependencyChange>(message.get())) {
          ASSERT_EQ(change->numLayers(), 2u);
          EXPECT_EQ(change->layer_id[0], 2u);
          EXPECT_TRUE(change->layer_dependency_info_present_flag[0]);
          EXPECT_EQ(change->num_directly_dependent_layers[0], 2u);
          // The stored value is the index difference minus one. For layer 2 a value of 1 means 2 -
          // 1 - 1 = 0, so the second entry is layer 0 although the description names it first.
          EXPECT_EQ(change->directly_dependent_layer_id_delta_minus1[0][1], 1u);
          EXPECT_FALSE(change->layer_dependency_info_present_flag[1]);
          // The same coding for layer=5:src=2: 5 - 2 - 1 = 2.
          EXPECT_EQ(change->layer_dependency_info_src_layer_id_delta_minus1[1], 2u);
        }
      }
    }
  }
}

TEST(SynthStream, ScalableCompanionUnitsInsteadOfPrefixUnits) {
  const std::string description =
      "stream frames=4 gop=2\n"
      "layer d=0 companion=scalable tl0_pic_idx=1 use_base_prediction=1\n"
      "layer d=1 width=352 height=288\n";
  std::string path;
  ASSERT_EQ(runSynth(description, "companion", path), 0);
  auto stream = parseStream(path);
  size_t companions = 0;
  for (size_t i = 0; i < stream->units.size(); ++i) {
    const StreamUnit& unit = stream->units[i];
    EXPECT_NE(unit.type(), 14u);
    EXPECT_EQ(stream->statuses[i], h264::Ok) << "unit " << i;
    if (unit.type() != 1 && unit.type() != 5) continue;
    // A companion comes after its slice, unlike a prefix unit, so the slice must not be the last
    // unit of the stream.
    ASSERT_LT(i + 1, stream->units.size());
    const StreamUnit& companion = stream->units[i + 1];  // follows its slice
    h264::NalUnitHeader header = companion.header();
    EXPECT_EQ(companion.type(), unit.type() == 5 ? 21u : 20u);
    EXPECT_EQ(header.dependency_id, 0u);
    EXPECT_EQ(header.quality_level, 0u);
    EXPECT_TRUE(header.tl0_pic_idx_present_flag);
    EXPECT_TRUE(header.use_base_prediction_flag);
    ASSERT_NE(stream->headers[i + 1], nullptr);
    EXPECT_TRUE(stream->headers[i + 1]->isCompanion());
    EXPECT_EQ(stream->headers[i + 1]->tl0_pic_idx, companions / 2);  // access unit / 2 (gop 2)
    ++companions;
  }
  // One AVC slice in each of the four frames. The count also proves that the checks in the loop
  // ran.
  EXPECT_EQ(companions, 4u);
}

TEST(SynthStream, RawUnitsAndStreamEnd) {
  const std::string description =
      "stream frames=3 start_code=3 trailing_zeros_end=5\n"
      "layer d=0 companion=none\n"
      "unit at=all type=9\n"
      "unit at=1 hex=0CFFFF80\n"
      "unit at=2 type=12 size=6\n"
      "unit at=end type=10\n"
      "unit at=end type=11\n";
  std::string path;
  ASSERT_EQ(runSynth(description, "raw_units", path), 0);
  uint32_t finalZeros = 0;
  // The units are split but not parsed: this test is about their order, their raw bytes and the
  // zeros between them.
  std::vector<StreamUnit> units = splitStream(h264test::readFile(path), &finalZeros);
  std::vector<uint32_t> types;
  for (const StreamUnit& unit : units) {
    types.push_back(unit.type());
    EXPECT_EQ(unit.zerosBefore, 2u);  // three-byte start codes, no trailing zeros between units
  }
  // By access unit: 9 7 8 5, then 9 12 1 twice, then 10 11 from at=end. The at=all unit comes
  // ahead of the parameter sets, and there are no prefix (14) or SEI (6) units.
  EXPECT_EQ(types, (std::vector<uint32_t>{9, 7, 8, 5, 9, 12, 1, 9, 12, 1, 10, 11}));
  EXPECT_EQ(units[0].bytes, (Bytes{0x09, 0xF0}));
  // The hex text is the complete unit, header byte included, and is written unchanged.
  EXPECT_EQ(units[5].bytes, (Bytes{0x0C, 0xFF, 0xFF, 0x80}));
  // The size of 6 also counts the header byte: one header, four bytes FF and the closing 80.
  EXPECT_EQ(units[8].bytes, (Bytes{0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}));
  EXPECT_EQ(finalZeros, 5u);
}

TEST(SynthStream, ScalabilityLayerOverrides) {
  const std::string description =
      "stream frames=2\n"
      "layer d=0\n"
      "layer d=1 quality=2\n"
      "sei_layer d=1 t=0 q=1 avg_bitrate=777 fps=12.5 deps=0.0.0 frm_size_info=src:1\n"
      "sei_layer d=1 t=0 q=0 remove=1\n";
  std::string path;
  ASSERT_EQ(runSynth(description, "sei_layers", path), 0);
  auto stream = parseStream(path);
  const h264::ScalableSEI* sei = stream->scalable();
  ASSERT_NE(sei, nullptr);
  // Removing (1, 0, 0) leaves (0, 0, 0) and (1, 0, 1), so index 1 below is the refinement layer.
  ASSERT_EQ(sei->numLayers(), 2u);
  EXPECT_EQ(sei->dependency_id[1], 1u);
  EXPECT_EQ(sei->quality_level[1], 1u);
  EXPECT_EQ(sei->avg_bitrate[1], 777u);
  // 12.5 fps * 256 = 3200.
  EXPECT_EQ(sei->avg_frm_rate[1], 3200u);
  EXPECT_FALSE(sei->frm_size_info_present_flag[1]);
  EXPECT_EQ(sei->frm_width_in_mbs_minus1[1], sei->frm_width_in_mbs_minus1[0]);  // copied from layer 0
  ASSERT_EQ(sei->num_directly_dependent_layers[1], 1u);
  // Counted in the list after the removal: the refinement layer is at index 1 and its dependency
  // at index 0.
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[1][0], 1u);
}

TEST(SynthStream, RealAvcStreamAsBaseLayer) {
  const std::string base = h264test::testDataPath("avc/baseline_176x144.264");
  // The test needs a recorded stream and is skipped, not failed, where that file is absent.
  if (!h264test::fileExists(base)) GTEST_SKIP() << "no " << base;
  std::string path;
  ASSERT_EQ(runSynthFile("avc_base.txt", "avc_base", path), 0);
  auto stream = parseStream(path);
  std::vector<StreamUnit> original = splitStream(h264test::readFile(base));
  // Every unit of the AVC stream, unchanged and in order; a prefix unit before each of its slices.
  size_t next = 0, prefixes = 0, enhancement = 0;
  for (size_t i = 0; i < stream->units.size(); ++i) {
    const StreamUnit& unit = stream->units[i];
    if (unit.type() == 14) {
      ++prefixes;
      ASSERT_LT(i + 1, stream->units.size());
      EXPECT_TRUE(stream->units[i + 1].type() == 1 || stream->units[i + 1].type() == 5);
      continue;
    }
    if (unit.type() == 20 || unit.type() == 21) {
      ++enhancement;
      EXPECT_EQ(stream->statuses[i], h264::Ok);
      continue;
    }
    // Passes over units put in between: the first one, and any of type 8 or lower that differs
    // from the next expected AVC unit, such as added parameter sets or SEI.
    if (i == 0 || (unit.type() <= 8 && next < original.size() && unit.bytes != original[next].bytes)) continue;
    // Advances on an exact match only. If an AVC unit is altered, missing or out of order, next
    // stops at it and the comparison with original.size() below fails.
    if (next < original.size() && unit.bytes == original[next].bytes) ++next;
  }
  EXPECT_EQ(next, original.size());
  EXPECT_EQ(prefixes, 8u);        // one slice per picture
  EXPECT_EQ(enhancement, 8u * 2);  // a slice and a refinement slice per picture
  const h264::ScalableSEI* sei = stream->scalable();
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(sei->layer_profile_idc[0], 66u);
  EXPECT_EQ(sei->frm_width_in_mbs_minus1[0], 10u);
}

TEST(SynthStream, BadDescriptionsAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"layer d=0 width=100\n", "line 1"},
      {"stream frames=2\nlayer d=0\nlayer d=2\n", "line 3"},
      {"layer d=0 quality=5\n", "quality"},
      {"layer d=0 slice_groups=2 map_type=0\n", "run length"},
      {"layer d=0\nsei type=bogus\n", "unknown sei type"},
      {"layer d=0\nlayer d=1 wibble=3\n", "wibble"},
      {"stream gop=3\nlayer d=0\n", "power of two"},
      {"layer d=0\npicture n=1 d=4 bytes=5\n", "layer 4"},
      {"layer d=0 slices=2 slice_order=0,5\n", "slice_order"},
      {"", "no layer"},
      {"stream frames=0\nlayer d=0\n", "no access unit"},
      {"layer d=0 width=32 height=32 data=interlaced quality_mbs=base,wibble\n", "quality_mbs are pcm"},
      // A quality enhancement needs a scalable layer (not the AVC one), no window, no layer above it.
      {"layer d=0 width=32 height=32 data=interlaced quality_mbs=base\n", "quality enhancement"},
      {"layer d=0 width=32 height=32 data=interlaced\nlayer d=1 width=48 height=48 data=interlaced ess=1 "
       "quality_mbs=base\n",
       "quality enhancement"},
      {"layer d=0 width=32 height=32 data=interlaced\nlayer d=1 width=32 height=32 data=interlaced quality_mbs=base\n"
       "layer d=2 width=64 height=64 data=interlaced\n",
       "no layer predicts from a layer with a quality enhancement"},
  };
  for (const auto& c : cases) {
    std::string path, messages;
    // Refusal means exit code 1 exactly. EXPECT instead of ASSERT lets the remaining cases run
    // after one fails, and the description is printed to tell them apart.
    EXPECT_EQ(runSynth(c.text, "bad", path, "", &messages), 1) << c.text;
    EXPECT_NE(messages.find(c.message), std::string::npos) << c.text << " gave: " << messages;
  }
}

}  // namespace
