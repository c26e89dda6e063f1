/*
 * Feeds one NAL unit to the syntax reader its type selects. Parameter sets and SEI messages that
 * are accepted are also written, read back and compared, while slices and prefix units are read
 * against a fixture of parameter sets built once. Input the readers refuse is a normal end of a
 * run; an abort means that the set-up failed or that a reader or writer broke its promise. The
 * readers are made anew for each run, and the shared fixture is const.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "fuzz_harness.h"
#include "syntax/parameter_set_store.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sei_message.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264fuzz {

namespace {

using namespace h264;

// For failures that do not depend on the input: the harness's own fixed data or readers could not
// be prepared.
[[noreturn]] void setUpFailed(const char* what) {
  std::fprintf(stderr, "nal unit harness: cannot set up %s\n", what);
  std::abort();
}

// The readers of one unit, bound together as the decoder binds them.
struct UnitReaders {
  BitReadBuffer bits;
  HeaderSymbolReader symbols;
  NalUnitReader nal;

  // symbols and nal are attached to the same bits, so what is opened through nal is then read
  // through symbols.
  UnitReaders() {
    if (symbols.init(&bits) != Ok || nal.setBitReader(&bits) != Ok) setUpFailed("the readers");
    nal.parseAllDiscardable = true;
  }
};

// Parameter sets that slices of both syntaxes find: ids 0 to 4 select sets with different
// picture order count types, field coding, scalable blocks, slice groups, weighted prediction
// and redundant pictures, so that every branch of the slice header syntax can be reached.
std::vector<SequenceParameterSet> fixedSequenceSets() {
  std::vector<SequenceParameterSet> sets(4);
  SequenceParameterSet& baseline = sets[0];
  baseline.profile_idc = 66;
  baseline.level_idc = 30;
  baseline.log2MaxFrameNum = 4;
  baseline.log2MaxPicOrderCntLsb = 5;
  baseline.num_ref_frames = 4;
  // 11 by 9 macroblocks of 16 samples are 176x144.
  baseline.frameWidthInMbs = 11;
  baseline.frameHeightInMbs = 9;

  SequenceParameterSet& interlaced = sets[1];
  interlaced.profile_idc = 100;
  interlaced.level_idc = 40;
  interlaced.log2MaxFrameNum = 16;
  interlaced.pic_order_cnt_type = 1;
  // Picture order count type 1 uses these as a repeating cycle of three offsets, which adds 2 - 1
  // + 3 = 4 per cycle.
  interlaced.offsetForRefFrame = {2, -1, 3};
  interlaced.num_ref_frames = 16;
  interlaced.frameWidthInMbs = 120;
  interlaced.frameHeightInMbs = 68;
  // With this flag off, H.264 codes the height in pairs of macroblock rows, so frameHeightInMbs
  // must be even: 68 gives 34 map units per column.
  interlaced.frame_mbs_only_flag = false;
  interlaced.mb_adaptive_frame_field_flag = true;

  SequenceParameterSet& scalable = sets[2];
  scalable.profile_idc = 83;
  scalable.level_idc = 30;
  scalable.log2MaxFrameNum = 8;
  scalable.pic_order_cnt_type = 2;
  scalable.num_ref_frames = 2;
  scalable.frameWidthInMbs = 22;
  scalable.frameHeightInMbs = 18;
  scalable.extended_spatial_scalability = 2;
  scalable.interlayer_deblocking_filter_control_present_flag = true;
  // Each of the three modes is set up differently: mode 0 keeps its defaults, mode 1 has three
  // vector lengths that add up to 16 (8 + 4 + 4), and mode 2 has a grouping size.
  scalable.numVectorModes = 3;
  scalable.fgs_coding_mode[1] = true;
  scalable.vectorLengthCount[1] = 3;
  scalable.vectorLengths[1][0] = 8;
  scalable.vectorLengths[1][1] = 4;
  scalable.vectorLengths[1][2] = 4;
  scalable.groupingSize[2] = 4;
  scalable.fgs_cycle_aligned_fragment = true;

  SequenceParameterSet& rewriting = sets[3];
  rewriting.profile_idc = 83;
  rewriting.level_idc = 31;
  rewriting.log2MaxFrameNum = 5;
  rewriting.log2MaxPicOrderCntLsb = 8;
  rewriting.num_ref_frames = 3;
  rewriting.frameWidthInMbs = 44;
  rewriting.frameHeightInMbs = 36;
  rewriting.frame_mbs_only_flag = false;
  rewriting.AVC_rewrite_flag = true;
  rewriting.AVC_adaptive_rewrite_flag = true;
  rewriting.numVectorModes = 2;

  // The id is the index in the list. The picture sets name their sequence set by this number, so
  // reordering the sets above changes which syntax each picture set leads to.
  for (uint32_t id = 0; id < sets.size(); ++id) sets[id].seq_parameter_set_id = id;
  return sets;
}

// Each set points at one of the sequence sets above through seq_parameter_set_id, so the slice
// groups here have to be chosen with that set's picture size in mind.
std::vector<PictureParameterSet> fixedPictureSets() {
  std::vector<PictureParameterSet> sets(5);
  // The syntax codes these counts minus one, so 1 is the smallest that can be written. Only the
  // weighted set raises them afterwards.
  for (PictureParameterSet& pps : sets) pps.numRefIdxL0Active = pps.numRefIdxL1Active = 1;

  PictureParameterSet& plain = sets[0];
  plain.seq_parameter_set_id = 0;
  plain.redundant_pic_cnt_present_flag = true;
  plain.deblocking_filter_parameters_present_flag = true;

  PictureParameterSet& weighted = sets[1];
  weighted.seq_parameter_set_id = 1;
  weighted.entropy_coding_mode_flag = true;
  weighted.pic_order_present_flag = true;
  weighted.num_slice_groups_minus1 = 1;
  weighted.slice_group_map_type = 4;
  // The rate is 7 + 1 = 8 map units. Sequence set 1 has 120 * 34 = 4080 of them, so by the H.264
  // formula slice_group_change_cycle takes Ceil(Log2(4080 / 8 + 1)) = 9 bits in the slice header.
  weighted.slice_group_change_rate_minus1 = 7;
  weighted.numRefIdxL0Active = 4;
  weighted.numRefIdxL1Active = 2;
  // This flag covers P slices and weighted_bipred_idc 1 covers B slices, so both kinds carry an
  // explicit weight table.
  weighted.weighted_pred_flag = true;
  weighted.weighted_bipred_idc = 1;

  PictureParameterSet& groups = sets[2];
  groups.seq_parameter_set_id = 2;
  groups.num_slice_groups_minus1 = 2;
  groups.slice_group_map_type = 3;
  groups.weighted_pred_flag = true;
  groups.weighted_bipred_idc = 1;
  groups.deblocking_filter_parameters_present_flag = true;

  PictureParameterSet& explicitMap = sets[3];
  explicitMap.seq_parameter_set_id = 3;
  explicitMap.num_slice_groups_minus1 = 3;
  explicitMap.slice_group_map_type = 6;
  // One entry per map unit of sequence set 3: 44 macroblocks wide and 36 / 2 = 18 map units high,
  // as that set allows field coding. That makes 792 units, coded as 791; a change of that set's
  // size has to be repeated here.
  explicitMap.num_slice_group_map_units_minus1 = 44 * 18 - 1;
  explicitMap.slice_group_id.resize(44 * 18);
  // Cycles through group ids 0 to 3, the range that num_slice_groups_minus1 = 3 allows.
  for (uint32_t i = 0; i < explicitMap.slice_group_id.size(); ++i) explicitMap.slice_group_id[i] = i % 4;
  // Value 2 is implicit weighting: the weights are derived from picture order counts and the slice
  // header has no table for them.
  explicitMap.weighted_bipred_idc = 2;
  explicitMap.pic_order_present_flag = true;

  PictureParameterSet& boxes = sets[4];
  // Shares sequence set 0 with the plain set, so ids 0 and 4 differ only in their picture-level
  // syntax.
  boxes.seq_parameter_set_id = 0;
  boxes.num_slice_groups_minus1 = 7;
  boxes.slice_group_map_type = 5;
  boxes.slice_group_change_direction_flag = true;

  for (uint32_t id = 0; id < sets.size(); ++id) sets[id].pic_parameter_set_id = id;
  return sets;
}

// Opens a unit of bytes with the readers; the bytes must outlive the reads.
Status openUnit(UnitReaders& readers, std::vector<uint8_t>& unit) {
  PacketView view(unit.data(), static_cast<uint32_t>(unit.size()));
  uint32_t removed = 0;
  return readers.nal.openNalUnit(view, removed, true, false, false);
}

// The fixed parameter sets, written with the library's writers and read back as a stream
// would deliver them; and an IDR slice of the base layer that each run reads first, so that
// companion units (type 20/21 of dependency 0, quality 0) find the slice they belong to.
struct Fixture {
  ParameterSetStore store;
  std::vector<uint8_t> baseSlice;

  // Each set takes the full path of write, open, read and store, so a set the library cannot read
  // back stops the harness here and not in the middle of a run. The base slice comes last because
  // its header needs a stored pair of sets.
  Fixture() {
    UnitReaders readers;
    for (const SequenceParameterSet& written : fixedSequenceSets()) {
      std::vector<uint8_t> unit;
      // A new record for each set, since the store is handed a shared pointer to it.
      auto sps = std::make_shared<SequenceParameterSet>();
      if (written.writeNalUnit(unit) != Ok || openUnit(readers, unit) != Ok ||
          sps->read(readers.symbols, NalType::Sps) != Ok || store.storeSps(sps) != Ok)
        setUpFailed("a sequence parameter set");
    }
    for (const PictureParameterSet& written : fixedPictureSets()) {
      std::vector<uint8_t> unit;
      auto pps = std::make_shared<PictureParameterSet>();
      if (written.writeNalUnit(unit) != Ok || openUnit(readers, unit) != Ok ||
          pps->read(readers.symbols, NalType::Pps) != Ok || store.storePps(pps) != Ok)
        setUpFailed("a picture parameter set");
    }
    std::shared_ptr<const SequenceParameterSet> sps;
    std::shared_ptr<const PictureParameterSet> pps;
    if (store.getPpsWithSps(0, pps, sps) != Ok) setUpFailed("the base slice's parameter sets");
    SliceHeader header(sps, pps);
    header.nal_unit_type = NalType::IdrSlice;
    // An IDR picture must be a reference picture, so this may not be 0.
    header.nal_ref_idc = 3;
    header.slice_type = SliceType::I;
    // Sequence set 0 codes this value in log2MaxPicOrderCntLsb = 5 bits, so it has to stay below
    // 32.
    header.pic_order_cnt_lsb = 6;
    BitWriteBuffer bits;
    HeaderSymbolWriter writer(bits);
    if (header.writeSliceHeader(writer) != Ok) setUpFailed("the base slice");
    // The unit ends right after the header; no slice data is needed, because readSlice reads only
    // the header.
    bits.writeTrailingBits();
    baseSlice = makeNalUnit(header.nalUnitHeader(), bits.bytes());
  }
};

// Built on the first call and kept for the life of the process, so the set-up cost is paid once.
// The Fixture constructor must not call this function, as that would re-enter the initialization.
const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

// Reads the fixture's base slice and then the unit under test with the same SliceHeaderReader. The
// order matters, since a companion unit takes its base slice from what that reader saw before.
void readSlice(UnitReaders& readers) {
  SliceHeaderReader sliceReader;
  if (sliceReader.init(&fixture().store) != Ok) setUpFailed("the slice header reader");
  {
    // Separate readers, because the unit under test is already open in the caller's and would lose
    // its place.
    UnitReaders baseReaders;
    // openUnit takes a vector it may change, while the fixture is const and serves later runs too.
    std::vector<uint8_t> base = fixture().baseSlice;
    std::unique_ptr<SliceHeader> header;
    if (openUnit(baseReaders, base) != Ok ||
        sliceReader.readSliceHeader(baseReaders.nal, baseReaders.symbols, header) != Ok)
      setUpFailed("the base slice read");
  }
  std::unique_ptr<SliceHeader> header;
  // Later fragments take the macroblock count and luma/chroma split of the first one.
  if (sliceReader.readSliceHeader(readers.nal, readers.symbols, header, 12, true) != Ok) return;
  // Success promises a header, so a null one is reported as an error instead of being dereferenced
  // below.
  if (header == nullptr) {
    std::fprintf(stderr, "nal unit harness: a slice header read succeeded without a header\n");
    std::abort();
  }
  // Only the read itself is exercised: any result is acceptable.
  if (header->isScalable()) static_cast<void>(SliceHeaderReader::readBaseFieldCoincidence(readers.symbols, *header));
}

// For failures the input brought out: a writer and its reader disagree about a record.
[[noreturn]] void roundTripFailed(const char* what) {
  std::fprintf(stderr, "nal unit harness: %s\n", what);
  std::abort();
}

// What a reader accepts, the matching writer writes back so that the reader reads the same record
// again: the stream rewriting (LayerSieve) and the synthesizer rely on that.
template <typename Record>
void checkParameterSetRoundTrip(const Record& read, uint32_t nalUnitType) {
  std::vector<uint8_t> unit;
  if (read.writeNalUnit(unit) != Ok) roundTripFailed("a parameter set that was read cannot be written");
  UnitReaders readers;
  Record again;
  if (openUnit(readers, unit) != Ok || again.read(readers.symbols, nalUnitType) != Ok)
    roundTripFailed("a written parameter set cannot be read back");
  // Copied so that the comparison below cannot fail on this field, whatever the second read put
  // there.
  again.nalUnitType = read.nalUnitType;
  if (!(again == read)) roundTripFailed("a parameter set reads back different from what was written");
}

void checkSeiRoundTrip(const SeiMessageList& messages) {
  // With no messages there is nothing to write or compare.
  if (messages.empty()) return;
  std::vector<uint8_t> unit;
  if (writeSeiUnit(messages, unit) != Ok) roundTripFailed("SEI messages that were read cannot be written");
  SeiMessageList again;
  // The sizes are compared before the loop, which keeps again[k] in range.
  if (readSeiNalUnit(unit.data(), unit.size(), again) != Ok || again.size() != messages.size())
    roundTripFailed("written SEI messages cannot be read back");
  for (size_t k = 0; k < messages.size(); ++k)
    if (!sameSeiMessage(*messages[k], *again[k])) roundTripFailed("an SEI message reads back different");
}

}  // namespace

int runNalUnit(const uint8_t* data, size_t size) {
  // Inputs of up to 1048576 bytes are run; the limit also keeps the size well inside the 32 bits
  // PacketView takes.
  if (size > 1 << 20) return 0;
  // An array of exactly the input's size, so that a read one byte beyond the unit is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  // data may be null for an empty input, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (size > 0) std::memcpy(bytes.get(), data, size);
  PacketView packet(size > 0 ? bytes.get() : nullptr, static_cast<uint32_t>(size));

  UnitReaders readers;
  uint32_t removed = 0;
  // A unit whose opening fails has no header to select a reader by, so the run ends here.
  if (readers.nal.openNalUnit(packet, removed, true, false, false) != Ok) return 0;
  const NalUnitHeader& unit = readers.nal.header();
  switch (unit.nal_unit_type) {
    case NalType::Sps: {
      SequenceParameterSet sps;
      // Only a set the reader accepts has to survive the round trip; a refusal is a valid result.
      if (sps.read(readers.symbols, NalType::Sps) == Ok) checkParameterSetRoundTrip(sps, NalType::Sps);
      break;
    }
    case NalType::Pps: {
      PictureParameterSet pps;
      if (pps.read(readers.symbols, NalType::Pps) == Ok) checkParameterSetRoundTrip(pps, NalType::Pps);
      break;
    }
    case NalType::Sei: {
      SeiMessageList messages;
      if (readSeiUnit(&readers.symbols, messages) == Ok) checkSeiRoundTrip(messages);
      break;
    }
    case NalType::Slice:
    case NalType::IdrSlice:
    case NalType::ScalableSlice:
    case NalType::ScalableIdrSlice:
      // A lost-slice marker has no header to read: the concealment builds one.
      if (isLostSliceMarker(packet.data, packet.size)) break;
      readSlice(readers);
      break;
    case NalType::Prefix: {
      // A prefix unit names no picture parameter set, so the header that receives the marking is
      // built on pair 0.
      std::shared_ptr<const SequenceParameterSet> sps;
      std::shared_ptr<const PictureParameterSet> pps;
      if (fixture().store.getPpsWithSps(0, pps, sps) != Ok) std::abort();
      SliceHeader header(sps, pps);
      // Only the read itself is exercised: any result is acceptable.
      static_cast<void>(SliceHeaderReader::readBaseMarking(unit.nal_unit_type, unit.nal_ref_idc, unit.dependency_id,
                                                           unit.quality_level, unit.use_base_prediction_flag,
                                                           readers.symbols, header));
      break;
    }
    case NalType::AccessUnitDelimiter:
      static_cast<void>(readers.nal.readAccessUnitDelimiter());  // only the read is exercised
      break;
    // Other unit types have no syntax reader here; for them only the opening is exercised.
    default:
      break;
  }
  return 0;
}

}  // namespace h264fuzz
