/*
 * Checks the SEI writer and reader against each other and against hand-made bytes. Builders make
 * filled messages, writeSeiUnit codes them into a unit, readUnit parses it back and sameSeiMessage
 * compares the two. One table of valid messages feeds the single round trip, the many-messages
 * test and the truncation test, so an entry added there reaches all three. A second table writes
 * payload bits by hand to push counts past their limits. The expected status matters:
 * InvalidSyntax marks an impossible count, Failed marks data that ends early or a unit the writer
 * turns down.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "sei_test_support.h"
#include "syntax/sei_message.h"
#include "syntax/sei_nesting.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_scalable.h"
#include "syntax/sei_simple.h"

using namespace h264;
using namespace seitest;

namespace {

// Allocates a default message, lets the callback change just the fields a case cares about, and
// hands over ownership. Fields the callback leaves alone keep their defaults, and several cases
// rely on that.
template <class Message>
std::unique_ptr<Message> make(const std::function<void(Message&)>& fill) {
  auto message = std::make_unique<Message>();
  fill(*message);
  return message;
}

struct RoundTripCase {
  std::string name;
  // A factory, not a finished message: googletest copies parameters and a unique_ptr cannot be
  // copied. Each call builds a fresh message, so tests share no state.
  std::function<std::unique_ptr<SeiMessage>()> build;
};

// googletest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// Builds the table anew on each call, in a fixed order. Tests that look up a name by index depend
// on that order. Names must be unique and made of letters and digits, since they become test
// names.
std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> cases;
  auto add = [&](std::string name, std::function<std::unique_ptr<SeiMessage>()> build) {
    cases.push_back({std::move(name), std::move(build)});
  };
  add("QualityLevelNoLevels", [] { return make<QualityLevelSEI>([](auto& m) { m.DependencyId = 3; }); });
  add("QualityLevelFifteenLevels", [] {
    return make<QualityLevelSEI>([](auto& m) {
      m.DependencyId = 7;
      m.NumLevels = 15;
      for (uint32_t k = 0; k < 15; ++k) {
        // Runs from 255 down to 157 at k = 14, so the top of the 8-bit range is covered and no two
        // levels are equal; a swapped index would show up.
        m.QualityLevel[k] = 255 - 7 * k;
        m.DeltaBytesRateOfLevel[k] = k * 100003;
      }
    });
  });
  add("NonRequiredOneEntry", [] {
    return make<NonRequiredSEI>([](auto& m) {
      m.EntryDependencyId[0] = 2;
      m.NonRequiredPicDependencyId[0][0] = 1;
      m.NonRequiredPicQulityLevel[0][0] = 3;
      m.NonRequiredFragmentOrder[0][0] = 2;
    });
  });
  // The largest record: 8 entries of 32 pictures, both counts stored less one as 7 and 31. The
  // hostile cases use 8 and 32, one step further, so the two tables together fix the limit from
  // both sides.
  add("NonRequiredFull", [] {
    return make<NonRequiredSEI>([](auto& m) {
      m.NumInfoEntriesMinus1 = 7;
      for (uint32_t i = 0; i < 8; ++i) {
        m.EntryDependencyId[i] = i;
        m.NumNonRequiredPicsMinus1[i] = 31;
        for (uint32_t j = 0; j < 32; ++j) {
          // The masks keep the values inside their narrow fields, 0 to 7 here and 0 to 3 below,
          // while still varying with both indexes.
          m.NonRequiredPicDependencyId[i][j] = (i + j) & 7;
          m.NonRequiredPicQulityLevel[i][j] = j & 3;
          m.NonRequiredFragmentOrder[i][j] = (i ^ j) & 3;
        }
      }
    });
  });
  add("PrComponentInfoFull", [] {
    return make<PRComponentInfo>([](auto& m) {
      m.NumDependencyIdMinus1 = 7;
      for (uint32_t i = 0; i < 8; ++i) {
        m.PrDependencyId[i] = 7 - i;
        m.NumQualityLevelsMinus1[i] = i & 3;
        for (uint32_t j = 0; j < 4; ++j) {
          m.PrQualityLevel[i][j] = j;
          m.NumPrSliceMinus1[i][j] = (i + j) & 3;
          // The offset spells out its own indexes, for example 733 for i = 7, j = 3, k = 3, so a
          // value stored in the wrong place cannot compare equal.
          for (uint32_t k = 0; k < 4; ++k) m.ChromaOffset[i][j][k] = i * 100 + j * 10 + k;
        }
      }
    });
  });
  add("LayersNotPresentNone", [] { return make<ScalableSEILayersNotPresent>([](auto&) {}); });
  add("LayersNotPresentAll", [] {
    return make<ScalableSEILayersNotPresent>([](auto& m) {
      m.num_layers = 256;
      for (uint32_t k = 0; k < 256; ++k) m.layer_id[k] = 255 - k;
    });
  });
  // Covers three shapes of a layer: dependencies listed (layer 0), no list but a source layer
  // delta (layer 1), and the flag set with a count of zero (layer 2). The delta 70000 checks that
  // large values survive.
  add("DependencyChangeMixed", [] {
    auto m = std::make_unique<ScalableSeiDependencyChange>();
    m->num_layers_minus1 = 2;
    m->layer_id[0] = 4;
    m->layer_dependency_info_present_flag[0] = true;
    m->num_directly_dependent_layers[0] = 3;
    m->directly_dependent_layer_id_delta_minus1[0][0] = 0;
    m->directly_dependent_layer_id_delta_minus1[0][1] = 9;
    m->directly_dependent_layer_id_delta_minus1[0][2] = 70000;
    m->layer_id[1] = 5;
    m->layer_dependency_info_src_layer_id_delta_minus1[1] = 12;
    m->layer_id[2] = 255;
    m->layer_dependency_info_present_flag[2] = true;
    return m;
  });
  add("DependencyChangeFull", [] {
    auto m = std::make_unique<ScalableSeiDependencyChange>();
    m->num_layers_minus1 = 255;
    for (uint32_t i = 0; i < 256; ++i) {
      m->layer_id[i] = i;
      // Layers 0, 64, 128 and 192 carry a full list of 256 dependencies, which gives 1024 coded
      // deltas.
      m->layer_dependency_info_present_flag[i] = i % 64 == 0;
      m->num_directly_dependent_layers[i] = i % 64 == 0 ? 256 : 0;
      // Filled for layers with a count of 0 as well. Those deltas lie past the count, so the
      // comparison after reading has to ignore them.
      for (uint32_t k = 0; k < 256; ++k) m->directly_dependent_layer_id_delta_minus1[i][k] = k;
      m->layer_dependency_info_src_layer_id_delta_minus1[i] = i % 64 == 0 ? 0 : i;
    }
    return m;
  });
  // The nested type is not scene info, so just its type and size can be compared after the round
  // trip. A size of 300 does not fit in one size byte.
  add("NestingAllPicturesSkippedPayload", [] {
    return make<ScalableNestingSei>([](auto& m) {
      m.AllPicturesInAuFlag = true;
      m.nestedPayloadType = 6;
      m.nestedPayloadSize = 300;
    });
  });
  add("NestingPicturesWithSceneInfo", [] {
    return make<ScalableNestingSei>([](auto& m) {
      // The largest accepted picture count; the hostile case NestingPictures sends 51.
      m.NumPictures = 50;
      for (uint32_t k = 0; k < 50; ++k) {
        m.uiDependencyId[k] = k & 7;
        m.uiQualityLevel[k] = k & 3;
      }
      m.nestedPayloadType = 9;
      m.nestedSceneInfo.SceneInfoPresentFlag = true;
      m.nestedSceneInfo.SceneId = 17;
      // Transition types above 3 are followed by a second scene id. Type 5 exercises that branch,
      // while SceneInfoNoSecondScene below uses 3, the last type without it.
      m.nestedSceneInfo.SceneTransitionType = 5;
      m.nestedSceneInfo.SecondSceneId = 18;
    });
  });
  add("NestingShortSceneInfo", [] {
    return make<ScalableNestingSei>([](auto& m) {
      m.NumPictures = 1;
      m.nestedPayloadType = 9;
    });
  });
  add("SceneInfoNoSecondScene", [] {
    return make<SceneInfo>([](auto& m) {
      m.SceneInfoPresentFlag = true;
      m.SceneId = 3;
      m.SceneTransitionType = 3;
    });
  });
  add("SubSeqWithFrameNum", [] {
    return make<SubSeqSEI>([](auto& m) {
      m.sub_seq_layer_num = 2;
      m.sub_seq_layer_id = 40;
      m.leading_non_ref_pic_flag = true;
      m.sub_seq_frame_num_flag = true;
      m.sub_seq_frame_num = 1234;
    });
  });
  add("SubSeqWithoutFrameNum", [] {
    return make<SubSeqSEI>([](auto& m) {
      m.first_ref_pic_flag = true;
      m.last_pic_flag = true;
    });
  });
  add("MotionConstrainedOneGroup", [] { return make<MotionConstrainedSliceGroupSet>([](auto&) {}); });
  add("MotionConstrainedEightGroups", [] {
    return make<MotionConstrainedSliceGroupSet>([](auto& m) {
      m.Num_slice_groups_in_set_minus1 = 7;
      for (uint32_t k = 0; k < 8; ++k) m.slice_group_id[k] = 7 - k;
      m.exact_sample_value_match_flag = false;
      m.frm_rate_info_present_flag = true;
    });
  });
  add("SubPictureLayer", [] { return make<SubPictureScalableLayer>([](auto& m) { m.layer_id = 77; }); });
  add("ReservedEmpty", [] { return std::make_unique<ReservedSei>(0); });
  add("ReservedLongSize", [] { return std::make_unique<ReservedSei>(600); });  // size coded 255, 255, 90
  return cases;
}

class SeiRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(SeiRoundTrip, WrittenUnitReadsBackEqual) {
  std::unique_ptr<SeiMessage> written = GetParam().build();
  Bytes unit;
  ASSERT_EQ(writeSeiUnit(*written, unit), Ok);
  // The SEI NAL header: reference idc 0 and unit type 6.
  ASSERT_EQ(unit[0], 0x06);
  ReadResult read = readUnit(unit);
  ASSERT_EQ(read.status, Ok);
  ASSERT_EQ(read.messages.size(), 1u);
  EXPECT_EQ(read.messages[0]->payloadType, written->payloadType);
  EXPECT_TRUE(sameSeiMessage(*written, *read.messages[0]));
}

INSTANTIATE_TEST_SUITE_P(AllClasses, SeiRoundTrip, testing::ValuesIn(roundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// Puts the whole table into one unit. A message that read one byte too many or too few would shift
// the start of the next, so this catches errors that a unit with a single message can hide.
TEST(SeiUnit, ManyMessagesInOneUnitKeepTheirOrder) {
  std::vector<std::unique_ptr<SeiMessage>> written;
  for (const RoundTripCase& c : roundTripCases()) written.push_back(c.build());
  Bytes unit;
  ASSERT_EQ(writeSeiUnit(written, unit), Ok);
  ReadResult read = readUnit(unit);
  ASSERT_EQ(read.status, Ok);
  ASSERT_EQ(read.messages.size(), written.size());
  for (size_t k = 0; k < written.size(); ++k)
    EXPECT_TRUE(sameSeiMessage(*written[k], *read.messages[k])) << roundTripCases()[k].name;
}

TEST(SeiUnit, EqualityLooksAtCodedContent) {
  QualityLevelSEI a;
  QualityLevelSEI b;
  a.NumLevels = b.NumLevels = 1;
  b.QualityLevel[5] = 9;  // beyond NumLevels: not coded
  EXPECT_TRUE(sameSeiMessage(a, b));
  b.DeltaBytesRateOfLevel[0] = 1;
  EXPECT_FALSE(sameSeiMessage(a, b));
  // Messages of different classes compare unequal, whatever their fields hold.
  EXPECT_FALSE(sameSeiMessage(a, NonRequiredSEI()));
}

// The writer's exact output: header byte, type and size bytes, payload, alignment, stop bit.
TEST(SeiUnit, WriterProducesTheExpectedBytes) {
  QualityLevelSEI aligned;  // 3 + 4 + 8 + 1 bits: ends on a byte boundary
  aligned.DependencyId = 1;
  aligned.NumLevels = 1;
  aligned.QualityLevel[0] = 5;
  Bytes unit;
  ASSERT_EQ(writeSeiUnit(aligned, unit), Ok);
  // The payload bits are 001, 0001, 00000101 and 1 (the Exp-Golomb code of 0), which pack into
  // 0x22 0x0B. Being aligned already, they get no extra bits, and the size is 2.
  EXPECT_EQ(unit, (Bytes{0x06, 25, 0x02, 0x22, 0x0B, 0x80}));
  ReadResult read = readUnit(unit);  // only the stop bit follows the message: the loop ends there
  ASSERT_EQ(read.status, Ok);
  ASSERT_EQ(read.messages.size(), 1u);
  EXPECT_TRUE(sameSeiMessage(aligned, *read.messages[0]));

  QualityLevelSEI unaligned;  // 7 bits, then the alignment one bit
  unaligned.DependencyId = 1;
  ASSERT_EQ(writeSeiUnit(unaligned, unit), Ok);
  // The bits 001 and 0000 plus a one bit for alignment give 0x21, so the size is 1.
  EXPECT_EQ(unit, (Bytes{0x06, 25, 0x01, 0x21, 0x80}));

  ReservedSei zeros(3);  // emulation prevention in the payload
  ASSERT_EQ(writeSeiUnit(zeros, unit), Ok);
  // The size byte says 3 although four payload bytes follow: the inserted 0x03 is added after the
  // size is counted.
  EXPECT_EQ(unit, (Bytes{0x06, 30, 0x03, 0x00, 0x00, 0x03, 0x00, 0x80}));

  ReservedSei large(510);  // the size as 255, 255, 0
  ASSERT_EQ(writeSeiUnit(large, unit), Ok);
  // A size byte of 255 means that more follows, so a multiple of 255 needs a closing 0. Without it
  // the reader would add the first payload byte to the size.
  EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 5), (Bytes{0x06, 30, 0xFF, 0xFF, 0x00}));
}

TEST(SeiUnit, WriterRefusesWhatDoesNotFit) {
  // Marker content. All the refused calls below share this buffer, so the single check at the end
  // shows that none of them wrote to it.
  Bytes unit = {1, 2, 3};
  ScalableSEILayersNotPresent tooMany;
  tooMany.num_layers = 257;
  EXPECT_EQ(writeSeiUnit(tooMany, unit), Failed);
  ScalableSEILayersNotPresent wide;
  wide.num_layers = 1;
  wide.layer_id[0] = 256;  // u(8)
  EXPECT_EQ(writeSeiUnit(wide, unit), Failed);
  ScalableNestingSei noPictures;  // NumPictures 0 without AllPicturesInAuFlag
  EXPECT_EQ(writeSeiUnit(noPictures, unit), Failed);
  NonRequiredSEI pictures;
  // The count is stored less one, so 32 asks for 33 pictures where 32 is the most.
  pictures.NumNonRequiredPicsMinus1[0] = 32;
  EXPECT_EQ(writeSeiUnit(pictures, unit), Failed);
  EXPECT_EQ(writeSeiUnit(SeiMessageList{}, unit), Failed);
  EXPECT_EQ(unit, (Bytes{1, 2, 3}));  // untouched on failure
}

// 255, 255, 3 sums to 513, beyond the known types: a reserved message whose bytes are skipped.
TEST(SeiUnit, ReservedPayloadTypeIsSkipped) {
  Bytes rbsp = {0xFF, 0xFF, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD,  // type 513, size 4
                25,   0x01, 0x21,                                // QualityLevelSEI, DependencyId 1
                0x80};
  ReadResult read = readUnit(unitFromRbsp(rbsp));
  ASSERT_EQ(read.status, Ok);
  ASSERT_EQ(read.messages.size(), 2u);
  const ReservedSei* reserved = seiCast<ReservedSei>(read.messages[0].get());
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved->payloadType, SeiType::Reserved);
  // The size is kept even though the bytes are skipped, and the message after it is found just
  // behind those four bytes.
  EXPECT_EQ(reserved->payloadSize, 4u);
  const QualityLevelSEI* quality = seiCast<QualityLevelSEI>(read.messages[1].get());
  ASSERT_NE(quality, nullptr);
  EXPECT_EQ(quality->DependencyId, 1u);
  EXPECT_EQ(quality->NumLevels, 0u);
}

// Checks the choice of class by type number alone; no payload is given. Types in the first list
// become ReservedSei with the size kept, those in the second report their own type. A newly
// supported type has to move from one list to the other.
TEST(SeiUnit, TypesWithoutAClassAreReserved) {
  for (uint32_t type : {0u, 5u, 11u, 21u, 30u, 200u}) {
    std::unique_ptr<SeiMessage> message;
    ASSERT_EQ(createSeiMessage(type, 7, message), Ok);
    const ReservedSei* reserved = seiCast<ReservedSei>(message.get());
    ASSERT_NE(reserved, nullptr) << type;
    EXPECT_EQ(reserved->payloadSize, 7u);
  }
  for (uint32_t type : {9u, 10u, 18u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u}) {
    std::unique_ptr<SeiMessage> message;
    ASSERT_EQ(createSeiMessage(type, 0, message), Ok);
    EXPECT_EQ(message->payloadType, type);
  }
}

TEST(SeiUnit, NestingSkipsANestedMessageOfAnotherType) {
  // The outer size 6 is one flag byte, two nested header bytes and three skipped bytes. If the
  // skip were off by one, the next type byte, 10, would be missed. In the last payload 0xC2 is 1,
  // 1, 0000, then the alignment bits 10.
  Bytes rbsp = {28, 0x06,
                0x80,              // AllPicturesInAuFlag 1, zero bits to the byte boundary
                0x06, 0x03,        // nested type 6, size 3
                0x11, 0x22, 0x33,  // skipped
                10, 0x01, 0xC2,    // SubSeqSEI: 0, 0, four zero flags, alignment
                0x80};
  ReadResult read = readUnit(unitFromRbsp(rbsp));
  ASSERT_EQ(read.status, Ok);
  ASSERT_EQ(read.messages.size(), 2u);
  const ScalableNestingSei* nesting = seiCast<ScalableNestingSei>(read.messages[0].get());
  ASSERT_NE(nesting, nullptr);
  EXPECT_TRUE(nesting->AllPicturesInAuFlag);
  EXPECT_EQ(nesting->nestedPayloadType, 6u);
  EXPECT_EQ(nesting->nestedPayloadSize, 3u);
  EXPECT_NE(seiCast<SubSeqSEI>(read.messages[1].get()), nullptr);
}

TEST(SeiUnit, NestingWithoutPicturesIsRefused) {
  // A good message first: it stays in the list when the second one fails.
  Bytes unit = rawUnit({{SeiType::QualityLevel, [](BitWriteBuffer& b) { b.writeCode(0, 7); }},
                        {SeiType::ScalableNesting, [](BitWriteBuffer& b) {
                           b.writeFlag(false);  // AllPicturesInAuFlag
                           b.writeUe(0);        // NumPictures
                           b.writeAlignmentZeros();
                           // Nested type 9 with size 1 and a clear flag is a well-formed scene
                           // info, so the zero picture count is the one thing left to refuse.
                           b.writeCode(9, 8);
                           b.writeCode(1, 8);
                           b.writeFlag(false);
                         }}});
  ReadResult read = readUnit(unit);
  EXPECT_EQ(read.status, InvalidSyntax);
  ASSERT_EQ(read.messages.size(), 1u);
  EXPECT_EQ(read.messages[0]->payloadType, SeiType::QualityLevel);
}

TEST(SeiUnit, BadAlignmentBitsAreRefused) {
  Bytes rbsp = {25, 0x01, 0x20, 0x80};  // DependencyId 1, NumLevels 0, then a zero where the one bit goes
  ReadResult read = readUnit(unitFromRbsp(rbsp));
  // The same payload with 0x21 is accepted in the reserved type test; a single alignment bit makes
  // the difference, and the message does not reach the list.
  EXPECT_EQ(read.status, Failed);
  EXPECT_TRUE(read.messages.empty());
}

TEST(SeiUnit, MissingReaderAndWrongUnitType) {
  SeiMessageList list;
  EXPECT_EQ(readSeiUnit(nullptr, list), Failed);
  // 0x67 is the header of a sequence parameter set, unit type 7.
  Bytes notSei = {0x67, 0x42, 0x80};
  EXPECT_EQ(readSeiNalUnit(notSei.data(), notSei.size(), list), Failed);
  // A header with nothing behind it counts as a unit without messages, not as an error.
  Bytes empty = {0x06};
  EXPECT_EQ(readSeiNalUnit(empty.data(), empty.size(), list), Ok);
  EXPECT_TRUE(list.empty());
}

// Counts beyond the room of the records are refused; the data after the count would be readable.
struct HostileCase {
  std::string name;
  uint32_t payloadType;
  // Writes the payload bits alone; the type goes to rawUnit separately.
  std::function<void(BitWriteBuffer&)> payload;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Adds 64 bytes after the count, so that a refusal comes from the count itself and not from
// running out of data.
void padding(BitWriteBuffer& b) {
  for (int k = 0; k < 64; ++k) b.writeCode(0xA5, 8);
}

std::vector<HostileCase> hostileCases() {
  return {
      {"NonRequiredEntries", SeiType::NonRequired, [](BitWriteBuffer& b) { b.writeUe(8); padding(b); }},
      {"NonRequiredPictures", SeiType::NonRequired,
       [](BitWriteBuffer& b) {
         b.writeUe(0);
         b.writeCode(0, 3);
         // The 0 above means one entry, followed by its 3-bit id; 32 then asks for 33 pictures.
         b.writeUe(32);
         padding(b);
       }},
      {"LayersNotPresent", SeiType::ScalableLayersNotPresent, [](BitWriteBuffer& b) { b.writeUe(257); padding(b); }},
      {"DependencyChangeLayers", SeiType::ScalableDependencyChange,
       [](BitWriteBuffer& b) { b.writeUe(256); padding(b); }},
      {"DependencyChangeDependencies", SeiType::ScalableDependencyChange,
       [](BitWriteBuffer& b) {
         b.writeUe(0);
         b.writeCode(0, 8);
         b.writeFlag(true);
         // One layer, its 8-bit id and the flag lead to this count. 257 is one more than
         // DependencyChangeFull uses.
         b.writeUe(257);
         padding(b);
       }},
      {"NestingPictures", SeiType::ScalableNesting,
       [](BitWriteBuffer& b) {
         b.writeFlag(false);
         b.writeUe(51);
         padding(b);
       }},
      {"MotionConstrainedGroups", SeiType::MotionConstrainedSliceGroupSet,
       [](BitWriteBuffer& b) { b.writeUe(8); padding(b); }},
      {"PrDependencies", SeiType::PrComponentInfo, [](BitWriteBuffer& b) { b.writeUe(8); padding(b); }},
      {"PrQualityLevels", SeiType::PrComponentInfo,
       [](BitWriteBuffer& b) {
         b.writeUe(0);
         b.writeCode(0, 3);
         b.writeUe(4);
         padding(b);
       }},
      {"PrSlices", SeiType::PrComponentInfo,
       [](BitWriteBuffer& b) {
         b.writeUe(0);
         b.writeCode(0, 3);
         b.writeUe(0);
         b.writeCode(0, 2);
         // Reaches the innermost count through one dependency and one quality level. 4 stands for
         // five slices where PrComponentInfoFull fills four.
         b.writeUe(4);
         padding(b);
       }},
      {"ScalableLayers", SeiType::Scalable,
       [](BitWriteBuffer& b) {
         b.writeFlag(false);
         b.writeUe(256);
         padding(b);
       }},
  };
}

class SeiHostileCount : public testing::TestWithParam<HostileCase> {};

TEST_P(SeiHostileCount, IsRefused) {
  ReadResult read = readUnit(rawUnit({{GetParam().payloadType, GetParam().payload}}));
  // The exact status is what proves the count check: a reader that ran off the end of the data
  // would report Failed instead.
  EXPECT_EQ(read.status, InvalidSyntax);
  EXPECT_TRUE(read.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Records, SeiHostileCount, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(SeiUnit, PayloadSizeBeyondTheUnitEndsTheRead) {
  // The size is 3 * 255 + 16 = 781. Type 5 has no class, so this tests the skip of a reserved
  // payload rather than a parser.
  Bytes rbsp = {0x05, 0xFF, 0xFF, 0xFF, 0x10, 0x01, 0x02, 0x80};  // size 781, two bytes follow
  ReadResult read = readUnit(unitFromRbsp(rbsp));
  EXPECT_EQ(read.status, Failed);
  EXPECT_TRUE(read.messages.empty());
  Bytes nested = {28, 0x06, 0x80, 0x06, 0xF0, 0x11, 0x80};  // nested size 240, one byte follows
  read = readUnit(unitFromRbsp(nested));
  EXPECT_EQ(read.status, Failed);
}

// Every cut of every message must end in a status, never in an exception or a bad access.
TEST(SeiUnit, TruncatedUnitsFailCleanly) {
  std::vector<std::unique_ptr<SeiMessage>> written;
  for (const RoundTripCase& c : roundTripCases()) written.push_back(c.build());
  for (bool softEnd : {false, true}) {
    for (size_t m = 0; m < written.size(); ++m) {
      Bytes unit;
      ASSERT_EQ(writeSeiUnit(*written[m], unit), Ok);
      // Tries each length up to 16, then widens the step with the size (2 at 16, 11 at 160) to
      // keep long units affordable. The loop stops before the cut that would drop just the final
      // byte, which holds the stop bit.
      for (size_t size = 1; size + 1 < unit.size(); size += 1 + size / 16) {
        Bytes cut(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(size));
        ReadResult read;
        ASSERT_NO_THROW(read = readUnit(cut, softEnd)) << roundTripCases()[m].name << " cut at " << size;
        // Ok is a valid outcome for a cut, for example when just the header byte is left and the
        // list stays empty.
        if (read.status == Ok) {
          ASSERT_LE(read.messages.size(), 1u);
        }
      }
    }
  }
}

TEST(SeiUnit, AUnitOfManyLargeRecordsIsRefused) {
  // A one-layer scalability message of eight bytes asks for a whole record each time.
  std::vector<RawMessage> messages;
  for (int k = 0; k < 200; ++k)
    messages.push_back({SeiType::Scalable, [](BitWriteBuffer& b) {
                          b.writeFlag(false);
                          b.writeUe(0);
                          // With 23 bits here, 10 below, six one-bit codes and the two bits above,
                          // the payload has 41 bits, so 6 bytes; type and size bring it to eight.
                          b.writeCode(0, 8 + 6 + 1 + 3 + 3 + 2);  // identifiers
                          b.writeCode(0, 10);                     // presence flags
                          for (int d = 0; d < 6; ++d) b.writeUe(0);  // every reference to itself
                        }});
  ReadResult read = readUnit(rawUnit(messages));
  EXPECT_EQ(read.status, Failed);
  // The limit counts memory for records, not coded bytes. Division rounds down: with room for 2.5
  // records, two would be kept and the third refused. Records read before the refusal stay in the
  // list.
  EXPECT_EQ(read.messages.size(), MaxSeiRecordBytesPerUnit / sizeof(ScalableSEI));
}

}  // namespace
