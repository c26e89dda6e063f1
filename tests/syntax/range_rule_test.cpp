// The one rule of the syntax readers: a syntax element outside its range is InvalidSyntax in
// every reader; what is not the value of an element (a payload cut short, a missing argument or
// parameter set) keeps its own status.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sei_test_support.h"
#include "syntax/parameter_set_store.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/range_check.h"
#include "syntax/sei_message.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"
#include "syntax_test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::NalUnitParser;
using syntaxtest::RawBits;
using syntaxtest::RbspReader;

namespace {

// Evaluated while compiling, so both checks must stay constexpr. Both ends of the range are
// inclusive: 0 and 5 pass, -1 and 6 do not.
static_assert(checkRange(5, 0, 5, "T: x") == Ok && checkRange(0, 0, 5, "T: x") == Ok);
static_assert(checkRange(6, 0, 5, "T: x") == InvalidSyntax && checkRange(-1, 0, 5, "T: x") == InvalidSyntax);
static_assert(checkAllowed(true, "T: x") == Ok && checkAllowed(false, "T: x") == InvalidSyntax);

// The record is dropped after the read, as the cases compare only the status.
Status readSps(const Bytes& rbsp) {
  RbspReader r(rbsp);
  SequenceParameterSet sps;
  return sps.read(r.symbols, NalType::Sps);
}

Status readPps(const Bytes& rbsp) {
  RbspReader r(rbsp);
  PictureParameterSet pps;
  return pps.read(r.symbols, NalType::Pps);
}

Status readSei(const Bytes& unit) { return seitest::readUnit(unit).status; }

// A Main-profile SPS of 22x18 macroblocks: profile_idc and what follows it up to the end.
RawBits spsBits(uint32_t profile) {
  RawBits b;
  b.u(profile, 8).u(0, 8).u(30, 8).ue(0);  // constraint flags, reserved bits, level_idc, id
  b.ue(1).ue(0).ue(3);                      // log2_max_frame_num_minus_4, pic_order_cnt_type, lsb bits - 4
  // One reference frame, then the size minus 1 in each direction: 21 and 17 for 22x18 macroblocks.
  // The last two flags say that neither cropping nor VUI follows.
  b.ue(1).flag(false).ue(21).ue(17).flag(true).flag(true).flag(false).flag(false);
  return b;
}

// Only the SPS id varies: 0 names the set from spsBits, and 32 is one past the largest id.
RawBits ppsBits(uint32_t spsId) {
  RawBits b;
  b.ue(0).ue(spsId).flag(false).flag(false).ue(0);  // ids, entropy, pic_order_present, one group
  b.ue(0).ue(0).flag(false).u(0, 2).se(0).se(0).se(0);
  // With this flag set, slice headers carry the deblocking elements that readSlice writes; the two
  // must change together.
  b.flag(true).flag(false).flag(false);  // deblocking parameters present
  return b;
}

// The parameter sets above in a store, for the slice header cases.
struct Store {
  ParameterSetStore store;
  Store() {
    auto sps = std::make_shared<SequenceParameterSet>();
    auto pps = std::make_shared<PictureParameterSet>();
    // These reads use EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    RbspReader spsReader(spsBits(77).rbsp());
    EXPECT_EQ(sps->read(spsReader.symbols, NalType::Sps), Ok);
    RbspReader ppsReader(ppsBits(0).rbsp());
    EXPECT_EQ(pps->read(ppsReader.symbols, NalType::Pps), Ok);
    EXPECT_EQ(store.storeSps(sps), Ok);
    EXPECT_EQ(store.storePps(pps), Ok);
  }
};

// A reference I slice (non-IDR unless idr) of the store's sets; frame_num 5 bits, lsb 7 bits.
Status readSlice(uint32_t frameNum, bool idr, bool longTerm, uint32_t deblockingIdc) {
  // Built on the first call and shared by all slice cases, which only read from it.
  static const Store sets;
  RawBits b;
  // First macroblock 0, slice type 2 (I) and PPS id 0. The 5 bits of frame_num come from spsBits,
  // where log2_max_frame_num_minus_4 is 1; the 7 bits of the lsb below are likewise 3 + 4.
  b.ue(0).ue(2).ue(0).u(frameNum, 5);
  // idr_pic_id exists only in IDR slices; written elsewhere it would shift every element after it.
  if (idr) b.ue(0);
  b.u(0, 7);
  // An IDR picture codes two marking flags, the second being long_term_reference_flag; other
  // reference pictures code a single flag, where false means that no marking commands follow.
  if (idr)
    b.flag(false).flag(longTerm);
  else
    b.flag(false);
  b.se(0).ue(deblockingIdc);
  // The two filter offsets are left out only for 1, so the invalid 3 is followed by them as well.
  if (deblockingIdc != 1) b.se(0).se(0);
  NalUnitHeader header;
  // Must not be 0: the reference marking flags written above belong to the syntax of reference
  // pictures only.
  header.nal_ref_idc = 3;
  header.nal_unit_type = idr ? NalType::IdrSlice : NalType::Slice;
  NalUnitParser parser(makeNalUnit(header, b.rbsp()));
  SliceHeaderReader reader;
  EXPECT_EQ(reader.init(&sets.store), Ok);
  std::unique_ptr<SliceHeader> read;
  return reader.readSliceHeader(parser.nal, parser.symbols, read);
}

// Sets the id directly in a record without any reader, so it is the store's own range check that
// answers.
Status storeSpsWithId(uint32_t id) {
  auto sps = std::make_shared<SequenceParameterSet>();
  sps->seq_parameter_set_id = id;
  ParameterSetStore store;
  return store.storeSps(sps);
}

}  // namespace

// Holds each refused element against a payload that is cut short or an argument that is missing:
// the first gives InvalidSyntax, the others Failed. The "as built" cases show that the unchanged
// payloads are accepted, so a refusal comes from the one value changed.
TEST(ReaderRangeRule, EveryReaderRefusesAnElementOutOfRangeWithInvalidSyntax) {
  struct Case {
    const char* name;
    // Wrapped in a function so that the read runs in the loop below, where a mismatch is reported
    // with the case's name.
    std::function<Status()> read;
    Status expected;
  } cases[] = {
      {"SPS as built", [] { return readSps(spsBits(77).rbsp()); }, Ok},
      {"SPS profile_idc 44", [] { return readSps(spsBits(44).rbsp()); }, InvalidSyntax},
      {"SPS ending inside level_idc", [] { return readSps(RawBits().u(77, 8).u(0, 8).u(30, 8).cut()); }, Failed},
      {"PPS as built", [] { return readPps(ppsBits(0).rbsp()); }, Ok},
      {"PPS seq_parameter_set_id 32", [] { return readPps(ppsBits(32).rbsp()); }, InvalidSyntax},
      {"PPS ending before seq_parameter_set_id", [] { return readPps(RawBits().ue(0).cut()); }, Failed},
      {"store seq_parameter_set_id 31", [] { return storeSpsWithId(31); }, Ok},
      {"store seq_parameter_set_id 32", [] { return storeSpsWithId(32); }, InvalidSyntax},
      {"store without a set", [] { return ParameterSetStore().storeSps(nullptr); }, Failed},
      {"slice as built", [] { return readSlice(3, false, false, 0); }, Ok},
      {"slice IDR frame_num 3", [] { return readSlice(3, true, false, 0); }, InvalidSyntax},
      {"slice IDR long_term_reference_flag", [] { return readSlice(0, true, true, 0); }, InvalidSyntax},
      {"slice disable_deblocking_filter_idc 3", [] { return readSlice(3, false, false, 3); }, InvalidSyntax},
      {"slice start slice_type 10",
       [] {
         // Slice types run from 0 to 9, so 10 is the first value out of range; the elements around
         // it are valid.
         RbspReader r(RawBits().ue(0).ue(10).ue(0).rbsp());
         SliceHeaderStart start;
         return readSliceHeaderStart(r.symbols, NalUnitHeader(), start);
       },
       InvalidSyntax},
      {"SEI nesting NumPictures 0",
       [] {
         return readSei(seitest::rawUnit({{SeiType::ScalableNesting, [](BitWriteBuffer& b) {
                                             b.writeFlag(false);
                                             b.writeUe(0);
                                           }}}));
       },
       InvalidSyntax},
      {"SEI Num_slice_groups_in_set_minus1 8",
       [] {
         // The count is coded minus 1 and a picture has at most eight slice groups, so 7 is the
         // largest value and 8 would mean nine.
         return readSei(seitest::rawUnit(
             {{SeiType::MotionConstrainedSliceGroupSet, [](BitWriteBuffer& b) { b.writeUe(8); }}}));
       },
       InvalidSyntax},
      {"SEI without a reader", [] { SeiMessageList list; return readSeiUnit(nullptr, list); }, Failed},
  };
  // EXPECT lets the remaining cases run after a mismatch, so one run shows every reader that
  // breaks the rule.
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
}
