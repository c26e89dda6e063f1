/*
 * Drives a RefinementDecoder from a list of symbols instead of entropy-coded data. A test queues
 * Symbol records on a ScriptedReader; a scripted slot takes the next one, checks that it belongs
 * to that slot and applies its value to the macroblocks, while calls, pass arguments and errors
 * are logged for comparison. RefinementFixture builds the parameter sets, headers, macroblock
 * control and decoder around two such readers, one per entropy coder. A test fills the script of
 * reader(), calls open() and then decode(), and ends with expectScriptDone(), which reports
 * mismatches and leftover symbols.
 */
#pragma once
// A symbol reader that plays a script of refinement symbols, and a small picture to refine.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_mode_conversion.h"
#include "macroblock/mb_parser.h"
#include "macroblock/mb_symbol_reader.h"
#include "macroblock/picture.h"
#include "reconstruction/motion_compensation.h"
#include "reconstruction/refinement_decoder.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/scan_tables.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace refinementtest {

using namespace h264;

// Slots of the symbol reader that consume a scripted symbol.
enum Slot : int {
  // These numbers are also what ScriptedReader::calls records. Slots that take no symbol, such as
  // 57 to 59, are logged there as bare numbers.
  BaseModeFlag = 2,
  SubMbTypes = 4,
  MbType = 5,
  ResidualPredRefinement = 7,
  Mvd = 15,  // any partition size
  RefIdx = 20,
  ChromaStartCycle = 37,
  QpDelta = 38,
  TransformFlag = 39,
  EndFlag = 40,
  Luma8x8Significance = 41,
  Luma8x8Refinement = 42,
  LumaSignificance = 43,
  LumaRefinement = 44,
  ChromaSignificance = 45,
  ChromaRefinement = 46,
  LumaBlockFlag = 47,
  ChromaDcFlag = 48,
  ChromaAcFlag = 49,
  ChromaCbp0 = 50,
  ChromaCbp1 = 51,
  Luma8x8Cbp = 52,
  RefinementSymbol = 63,
  SignificanceRun = 64,
};

// One scripted symbol. `value` is what the slot reads: a flag, a count, T, a QP delta, mb_type,
// ref_idx, a refinement symbol (0 none, 1 the sign of the accumulated coefficient, 2 the
// other) or a run. Writes put refinement values into the refinement macroblock: entries of its
// store for the macroblock-level slots, positions of the block for slots 63 and 64.
struct Symbol {
  int slot = 0;
  int32_t value = 0;
  // Handed back as pendingEnd by slots 41, 43 and 45 and as end by slot 64; other slots ignore it.
  bool end = false;
  // Read by slot 64 only.
  int32_t level = 0;
  std::vector<std::pair<int, int16_t>> writes;
  Mv mvd;
};

inline Symbol sym(int slot, int32_t value = 0) {
  Symbol s;
  s.slot = slot;
  s.value = value;
  return s;
}
// The count reaches the decoder from slots 43 and 45 only, since slot 41 has no count to return.
inline Symbol significance(int slot, int32_t count, bool end, std::vector<std::pair<int, int16_t>> writes = {}) {
  Symbol s = sym(slot, count);
  s.end = end;
  s.writes = std::move(writes);
  return s;
}
inline Symbol run(int32_t run, int32_t level, bool end, std::vector<std::pair<int, int16_t>> writes = {}) {
  Symbol s = sym(SignificanceRun, run);
  s.level = level;
  s.end = end;
  s.writes = std::move(writes);
  return s;
}

// One object serves both interfaces: refinement symbols come from the script, while header-level
// reads are passed on to the real bits given to startSlice.
class ScriptedReader final : public MbSymbolReader, public HeaderSymbolReadInterface {
 public:
  std::deque<Symbol> script;
  // Symbols left before the data end (-1: no end); then a read throws ReadStop, or returns
  // EndOfBits with endOfBits set.
  int32_t budget = -1;
  bool endOfBits = false;
  // CAVLC behaviour of the coded block pattern slots (no symbols: they follow R's cbp).
  bool cavlcCbp = false;
  // Held through pointers, so the address addFragment returned stays valid when the vector grows.
  std::vector<std::unique_ptr<ScriptedReader>> fragments;  // fragments 1, 2, ...
  std::vector<int> calls;                                  // every slot called, symbols or not
  std::vector<std::string> errors;
  uint32_t openCount = 0;
  // The arguments of the significance and refinement slots (41 to 46), in order.
  struct PassCall {
    int slot;
    int block;
    int position;
    // What the caller passed in, logged before the slot overwrites it. Refinement slots log false
    // here, and significance slots log context 0.
    bool pending;
    uint32_t context;
    bool operator==(const PassCall&) const = default;
  };
  std::vector<PassCall> passes;
  uint32_t lastFinishAll = 0;
  BitReadBuffer* bits = nullptr;

  ScriptedReader* addFragment() {
    fragments.push_back(std::make_unique<ScriptedReader>());
    return fragments.back().get();
  }
  size_t symbolsLeft() const { return script.size(); }

  // Slots 1 to 36 (those motion refinement uses).
  Status isMbSkipped(MbAccess&, bool&) override { return unexpected(1); }
  Status readBaseModeFlag(MbAccess&, bool& flag) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(BaseModeFlag, s));
    flag = s.value != 0;
    return Ok;
  }
  Status isEndOfSlice(bool&) override { return unexpected(3); }
  Status readSubMbTypes(MbAccess& access) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(SubMbTypes, s));
    // One symbol gives all four 8x8 partitions the same type.
    for (int k = 0; k < 4; ++k)
      H264_RETURN_ON_ERROR(convertSubMbType(slice_.sliceType, static_cast<uint32_t>(s.value), k, *access.current));
    return Ok;
  }
  Status readMbType(MbAccess& access) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(MbType, s));
    return convertMbType(slice_.sliceType, s.value, *access.current);
  }
  Status readResidualPredFlag(MbAccess&) override { return unexpected(6); }
  Status readResidualPredFlagRefinement(MbAccess& access, uint32_t context) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(ResidualPredRefinement, s));
    lastResidualPredContext = context;
    // One flag is spread over all sixteen bits, so partly set flags cannot be scripted.
    access.current->residualPredFlags = s.value != 0 ? 0xFFFF : 0;
    return Ok;
  }
  // Holds 99 until slot 7 has consumed its first symbol, which tells "not read" from context 0.
  uint32_t lastResidualPredContext = 99;
  Status readSmoothedRefFlag(MbAccess&) override { return unexpected(8); }
  // The last two arguments are the partition's width and height in 4x4 blocks, so 8x16 passes 2
  // and 4.
  Status readMvd4x4(MbAccess& a, int list, int block) override { return mvd(a, list, block, 1, 1); }
  Status readMvd4x8(MbAccess& a, int list, int block) override { return mvd(a, list, block, 1, 2); }
  Status readMvd8x4(MbAccess& a, int list, int block) override { return mvd(a, list, block, 2, 1); }
  Status readMvd8x8(MbAccess& a, int list, int block) override { return mvd(a, list, block, 2, 2); }
  Status readMvd8x16(MbAccess& a, int list, int block) override { return mvd(a, list, block, 2, 4); }
  Status readMvd16x8(MbAccess& a, int list, int block) override { return mvd(a, list, block, 4, 2); }
  Status readMvd16x16(MbAccess& a, int list, int block) override { return mvd(a, list, block, 4, 4); }
  Status readCbp(MbAccess&) override { return unexpected(16); }
  // Here the sizes count 8x8 blocks, so 16x8 passes 2 and 1.
  Status readRefIdx8x8(MbAccess& a, int list, int block) override { return refIdx(a, list, block, 1, 1); }
  Status readRefIdx8x16(MbAccess& a, int list, int block) override { return refIdx(a, list, block, 1, 2); }
  Status readRefIdx16x8(MbAccess& a, int list, int block) override { return refIdx(a, list, block, 2, 1); }
  Status readRefIdx16x16(MbAccess& a, int list, int block) override { return refIdx(a, list, block, 2, 2); }
  Status readMotionPredFlag8x8(MbAccess&, int, int) override { return unexpected(21); }
  Status readMotionPredFlag8x16(MbAccess&, int, int) override { return unexpected(22); }
  Status readMotionPredFlag16x8(MbAccess&, int, int) override { return unexpected(23); }
  Status readMotionPredFlag16x16(MbAccess&, int, int) override { return unexpected(24); }
  Status readChromaBlock(MbAccess&, int, int) override { return unexpected(25); }
  Status readLumaBlock(MbAccess&, int, int, uint32_t&) override { return unexpected(26); }
  Status readQpDelta(MbAccess&) override { return unexpected(27); }
  Status readIntra4x4Mode(MbAccess&, int) override { return unexpected(28); }
  Status readChromaPredMode(MbAccess&) override { return unexpected(29); }
  Status readFieldFlag(MbAccess&) override { return unexpected(30); }
  Status readPcm(MbAccess&) override { return unexpected(31); }
  // Has to run before the type slots, which convert with slice_, and before the header reads,
  // which use the buffer given here. Only the buffer's address is kept in bits, so the buffer must
  // outlive its use through this reader.
  Status startSlice(const SliceHeader& header, BitReadBuffer& b) override {
    calls.push_back(32);
    slice_ = MbSliceParameters::fromHeader(header);
    bits = &b;
    return headerBits_.init(&b);
  }
  // Header-level reads from the slice's bits (the coded block pattern runs of CAVLC slices).
  Status readSe(int32_t& value, const char* tag) override { return headerBits_.readSe(value, tag); }
  Status readUe(uint32_t& value, const char* tag) override { return headerBits_.readUe(value, tag); }
  Status readCode(uint32_t& value, uint32_t n, const char* tag) override { return headerBits_.readCode(value, n, tag); }
  Status readFlag(bool& flag, const char* tag) override { return headerBits_.readFlag(flag, tag); }
  Status readAlignmentBits() override { return headerBits_.readAlignmentBits(); }
  Status skipToByteAlignment() override { return headerBits_.skipToByteAlignment(); }
  bool moreRbspData() override { return headerBits_.moreRbspData(); }
  Status finishSlice() override {
    calls.push_back(33);
    return Ok;
  }
  Status readTransformSizeFlag(MbAccess&) override { return unexpected(34); }
  Status readLuma8x8Block(MbAccess&, int, int) override { return unexpected(35); }
  Status readIntra8x8Mode(MbAccess&, int) override { return unexpected(36); }

  // Refinement slots.
  Status readChromaStartCycle(uint32_t& t) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(ChromaStartCycle, s));
    t = static_cast<uint32_t>(s.value);
    return Ok;
  }
  Status readRefinementQpDelta(MbAccess& access, uint8_t predictor) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(QpDelta, s));
    lastQpPredictor = predictor;
    // Wraps the QP into 0 to 51: predictor 50 with delta 4 gives 106 % 52 = 2. Adding 52 first
    // keeps the operand from going negative, as in 2 - 4 + 52 = 50.
    access.current->qp = static_cast<uint8_t>((predictor + s.value + 52) % 52);
    return Ok;
  }
  uint8_t lastQpPredictor = 0;
  Status readRefinementTransformSizeFlag(MbAccess& access, MacroblockData& accumulated) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(TransformFlag, s));
    // Written to both macroblocks, so that the refinement and the accumulated data agree on the
    // transform size.
    access.current->transformSize8x8Flag = accumulated.transformSize8x8Flag = s.value != 0;
    return Ok;
  }
  Status readRefinementEndFlag(bool& end) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(EndFlag, s));
    end = s.value != 0;
    return Ok;
  }
  Status readLuma8x8Significance(MbAccess& access, MacroblockData&, int block, int position, bool& pendingEnd) override {
    passes.push_back({Luma8x8Significance, block, position, pendingEnd, 0});
    return significanceSlot(Luma8x8Significance, access, pendingEnd, nullptr);
  }
  Status readLuma8x8Refinement(MbAccess& access, MacroblockData& a, int block, int position, uint32_t context) override {
    passes.push_back({Luma8x8Refinement, block, position, false, context});
    return refinementSlot(Luma8x8Refinement, access, a, 64 * block + scan8x8()[position]);
  }
  Status readLumaSignificance(MbAccess& access, MacroblockData&, int block, int position, bool& pendingEnd,
                              uint32_t& count) override {
    passes.push_back({LumaSignificance, block, position, pendingEnd, 0});
    return significanceSlot(LumaSignificance, access, pendingEnd, &count);
  }
  Status readLumaRefinement(MbAccess& access, MacroblockData& a, int block, int position, uint32_t context) override {
    passes.push_back({LumaRefinement, block, position, false, context});
    // The position goes through the scan to a raster entry of the store: in a frame picture, block
    // 5 and position 2 give 80 + 4 = 84.
    return refinementSlot(LumaRefinement, access, a, 16 * block + scan4x4()[position]);
  }
  Status readChromaSignificance(MbAccess& access, MacroblockData&, int, int block, int position, bool& pendingEnd,
                                uint32_t& count) override {
    passes.push_back({ChromaSignificance, block, position, pendingEnd, 0});
    return significanceSlot(ChromaSignificance, access, pendingEnd, &count);
  }
  Status readChromaRefinement(MbAccess& access, MacroblockData& a, int kind, int block, int position,
                              uint32_t context) override {
    passes.push_back({ChromaRefinement, block, position, false, context});
    // For DC, block is the component and position the 4x4 block inside it; for AC, block runs over
    // both components. Component 1 with position 2 gives 256 + 64 + 32 = 352, the first entry of
    // Cr block 2. AC block 6 with position 1 gives 256 + 96 + 1 = 353, the entry right after it.
    const int entry =
        kind == ResidualKind::ChromaDc ? 256 + 64 * block + 16 * position : 256 + 16 * block + scan4x4()[position];
    return refinementSlot(ChromaRefinement, access, a, entry);
  }
  Status readLumaBlockFlag(MbAccess& access, MacroblockData& a, int block, bool& coded) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(LumaBlockFlag, s));
    coded = s.value != 0;
    // A set flag is OR-ed into both macroblocks; a clear one leaves bits that were set before as
    // they are.
    if (coded) {
      access.current->codedBlockBits |= 1u << block;
      a.codedBlockBits |= 1u << block;
    }
    return Ok;
  }
  Status readChromaDcBlockFlag(MbAccess& access, MacroblockData& a, int component, bool& coded) override {
    return chromaFlag(ChromaDcFlag, access, a, CodedBlockBits::ChromaDcShift + component, coded);
  }
  Status readChromaAcBlockFlag(MbAccess& access, MacroblockData& a, int block, bool& coded) override {
    return chromaFlag(ChromaAcFlag, access, a, CodedBlockBits::CbAcShift + block, coded);
  }
  Status readChromaCbpBit0(MbAccess& access, MacroblockData& a, bool& bit) override {
    MacroblockData& r = *access.current;
    // No symbol is spent here: the pattern is already in the refinement macroblock, and this bit
    // says whether its chroma part is at least 1.
    if (cavlcCbp) {
      calls.push_back(ChromaCbp0);
      bit = CbpBits::chromaCbp(r.cbpBits) >= 1;
    } else {
      Symbol s;
      H264_RETURN_ON_ERROR(take(ChromaCbp0, s));
      bit = s.value != 0;
    }
    if (bit) {
      r.cbpBits |= 1u << CbpBits::ChromaCbpShift;
      a.cbpBits |= 1u << CbpBits::ChromaCbpShift;
    }
    return Ok;
  }
  Status readChromaCbpBit1(MbAccess& access, MacroblockData& a, bool& bit) override {
    MacroblockData& r = *access.current;
    if (cavlcCbp) {
      calls.push_back(ChromaCbp1);
      bit = CbpBits::chromaCbp(r.cbpBits) >= 2;
    } else {
      Symbol s;
      H264_RETURN_ON_ERROR(take(ChromaCbp1, s));
      bit = s.value != 0;
    }
    if (bit) {
      // Replaces the two-bit field instead of OR-ing into it. Bit 0 has already set the field to
      // 1, and 1 | 2 would give 3, which is no valid chroma pattern; clearing first leaves 2 in
      // both macroblocks.
      r.cbpBits = (r.cbpBits & ~(3u << CbpBits::ChromaCbpShift)) | 2u << CbpBits::ChromaCbpShift;
      a.cbpBits = (a.cbpBits & ~(3u << CbpBits::ChromaCbpShift)) | 2u << CbpBits::ChromaCbpShift;
    }
    return Ok;
  }
  Status readLuma8x8CbpBit(MbAccess& access, MacroblockData& a, int, int index) override {
    MacroblockData& r = *access.current;
    bool bit = false;
    if (cavlcCbp) {
      calls.push_back(Luma8x8Cbp);
      bit = (CbpBits::lumaCbp(r.cbpBits) >> index) & 1;
      // Only the accumulated pattern needs the bit, as it was read from the refinement
      // macroblock's own pattern.
      if (bit) a.cbpBits |= CbpBits::fromCodedBlockPattern(1u << index);
      return Ok;
    }
    Symbol s;
    H264_RETURN_ON_ERROR(take(Luma8x8Cbp, s));
    if (s.value != 0) {
      r.cbpBits |= CbpBits::fromCodedBlockPattern(1u << index);
      a.cbpBits |= CbpBits::fromCodedBlockPattern(1u << index);
    }
    return Ok;
  }
  // Reports the slots as not built, as readers did before they had refinement symbols.
  bool refinementNotBuilt = false;
  Status startLumaPasses() override {
    if (refinementNotBuilt) {
      calls.push_back(53);
      failureCause_ = kRefinementNotBuilt;
      return Failed;
    }
    return note(53);
  }
  Status startChromaPasses() override { return note(54); }
  Status readSignificanceCodeTable(uint32_t) override { return note(55); }
  Status finishMbAllFragments(uint32_t f) override {
    lastFinishAll = f;
    return note(57);
  }
  Status finishMb() override { return note(58); }
  Status finishCycle() override { return note(59); }
  // Returns whatever status the test has stored, so a failure or an end of data can be played
  // exactly at the end of the luma part.
  Status finishLumaPart() override {
    calls.push_back(60);
    return finishLumaPartStatus;
  }
  Status finishLumaPartStatus = Ok;
  Status setFragmentStop(bool) override { return note(61); }
  Status resetRefinementStatistics() override { return note(62); }
  // Here r and a point at coefficients that are indexed through the caller's scan, not through the
  // scan this reader picks for slots 42, 44 and 46.
  Status readRefinementSymbol(int16_t* r, const int16_t* a, const uint8_t* scan, int position, uint32_t) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(RefinementSymbol, s));
    const int entry = scan[position];
    r[entry] = static_cast<int16_t>(symbolValue(s.value, a[entry]));
    return Ok;
  }
  Status readSignificanceRun(int16_t* r, const int16_t*, const uint8_t* scan, int position, int lastZero, int start,
                             int kind, bool first, uint32_t& runOut, int32_t& level, bool& end) override {
    Symbol s;
    H264_RETURN_ON_ERROR(take(SignificanceRun, s));
    runs.push_back({position, lastZero, start, kind, first});
    runOut = static_cast<uint32_t>(s.value);
    level = s.level;
    end = s.end;
    // The pairs are scan positions for this slot: (2, 5) stores 5 in r[scan[2]].
    for (const auto& [p, v] : s.writes) r[scan[p]] = v;
    return Ok;
  }
  struct RunCall {
    int position, lastZero, start, kind;
    bool first;
  };
  std::vector<RunCall> runs;
  // This reader counts as fragment 0, so two added fragments give a count of 3. Without all, only
  // fragment 0 is opened, however many were added.
  Status openFragments(const SliceHeader&, uint32_t& count, bool all) override {
    calls.push_back(65);
    ++openCount;
    fragmentCount_ = all ? 1 + static_cast<uint32_t>(fragments.size()) : 1;
    count = fragmentCount_;
    return Ok;
  }
  Status closeFragments() override {
    fragmentCount_ = 0;
    return note(66);
  }
  MbSymbolReader* selectFragment(uint32_t j) override {
    calls.push_back(67);
    // The count is 0 before openFragments and after closeFragments, so each j then yields null.
    // While open, j = 2 is fragments[1], because 0 is this reader.
    if (j >= fragmentCount_) return nullptr;
    return j == 0 ? static_cast<MbSymbolReader*>(this) : fragments[j - 1].get();
  }

 private:
  // The scans of the slice's structure.
  const uint8_t* scan4x4() const { return slice_.fieldPicture ? fieldScan4x4.data() : zigzagScan4x4.data(); }
  const uint8_t* scan8x8() const { return slice_.fieldPicture ? fieldScan8x8.data() : zigzagScan8x8.data(); }
  Status note(int slot) {
    calls.push_back(slot);
    return Ok;
  }
  // Adds an error and no entry in calls, so a stray read still fails in expectScriptDone when the
  // decoder passes over the returned status.
  Status unexpected(int slot) {
    errors.push_back("unexpected slot " + std::to_string(slot));
    return Failed;
  }
  // The next symbol, which must be of this slot; the end of the data first when the budget is out.
  Status take(int slot, Symbol& s) {
    // Logged ahead of the checks, so a read that is refused still shows up in calls.
    calls.push_back(slot);
    // Tested before the script, so the data can end while symbols are still queued: a budget of 2
    // lets two reads through and stops the third. At -1 it is neither zero nor counted down, so
    // reads are not limited.
    if (budget == 0) {
      if (endOfBits) return EndOfBits;
      throw BitReadBuffer::ReadStop();
    }
    if (script.empty()) {
      errors.push_back("no symbol left for slot " + std::to_string(slot));
      return Failed;
    }
    // The symbol stays queued after a mismatch, so further reads of other slots fail on it as
    // well. The first error is the one that shows where decoder and script parted.
    if (script.front().slot != slot) {
      errors.push_back("slot " + std::to_string(slot) + " read where the script has slot " +
                       std::to_string(script.front().slot));
      return Failed;
    }
    s = script.front();
    script.pop_front();
    if (budget > 0) --budget;
    return Ok;
  }
  // With an accumulated -3, symbol 1 gives -1 and symbol 2 gives 1. An accumulated 0 counts as
  // positive.
  static int symbolValue(int32_t symbol, int16_t accumulated) {
    if (symbol == 0) return 0;
    const int sign = accumulated < 0 ? -1 : 1;
    return symbol == 1 ? sign : -sign;
  }
  // The pairs in writes are entries of the refinement macroblock's whole store and pass through no
  // scan, unlike those of slot 64. A null count means that the slot has none to return.
  Status significanceSlot(int slot, MbAccess& access, bool& pendingEnd, uint32_t* count) {
    Symbol s;
    H264_RETURN_ON_ERROR(take(slot, s));
    pendingEnd = s.end;
    if (count != nullptr) *count = static_cast<uint32_t>(s.value);
    for (const auto& [entry, v] : s.writes) access.current->coefficients->coefficient[entry] = v;
    return Ok;
  }
  // The accumulated macroblock supplies only the sign; the result of -1, 0 or 1 goes into the
  // refinement macroblock, and the accumulated store is left unchanged.
  Status refinementSlot(int slot, MbAccess& access, MacroblockData& a, int entry) {
    Symbol s;
    H264_RETURN_ON_ERROR(take(slot, s));
    access.current->coefficients->coefficient[entry] =
        static_cast<int16_t>(symbolValue(s.value, a.coefficients->coefficient[entry]));
    return Ok;
  }
  Status chromaFlag(int slot, MbAccess& access, MacroblockData& a, int bit, bool& coded) {
    Symbol s;
    H264_RETURN_ON_ERROR(take(slot, s));
    coded = s.value != 0;
    if (coded) {
      access.current->codedBlockBits |= 1u << bit;
      a.codedBlockBits |= 1u << bit;
    }
    return Ok;
  }
  // The block is a raster 4x4 index, and the scripted vector is stored unchanged in each 4x4 block
  // covered: 8x16 at block 2 fills 2, 3, 6, 7, 10, 11, 14 and 15.
  Status mvd(MbAccess& access, int list, int block, int width4, int height4) {
    Symbol s;
    H264_RETURN_ON_ERROR(take(Mvd, s));
    for (int y = 0; y < height4; ++y)
      for (int x = 0; x < width4; ++x) access.current->mvd[list]->mvd[block + 4 * y + x] = s.mvd;
    return Ok;
  }
  Status refIdx(MbAccess& access, int list, int block, int width8, int height8) {
    Symbol s;
    H264_RETURN_ON_ERROR(take(RefIdx, s));
    // Turns a raster 4x4 index into an 8x8 index: block 10 gives (1 << 1) | 1 = 3. The stored
    // value is one above the scripted ref_idx, so index 0 is stored as 1.
    const int first8x8 = ((block >> 3) << 1) | ((block >> 1) & 1);
    for (int y = 0; y < height8; ++y)
      for (int x = 0; x < width8; ++x) access.current->motion[list]->refIdx[first8x8 + 2 * y + x] = static_cast<int8_t>(s.value + 1);
    return Ok;
  }

  uint32_t fragmentCount_ = 0;
  HeaderSymbolReader headerBits_;
};

// What the pictures of the tests differ in.
struct PictureSetup {
  uint32_t widthInMbs = 1;
  uint32_t heightInMbs = 1;
  uint32_t sliceType = 2;  // of the refined picture: P 0, B 1, I 2
  bool cabac = true;
  bool transform8x8Mode = false;
  int32_t sliceQpDelta = 2;  // picInitQp 26: the picture's slice QP 28
  int32_t chromaQpIndexOffset = 0;
  // The refinement slices.
  uint32_t groupingSize = 16;
  bool softEnd = false;  // fragment mode
  bool lumaChromaSep = false;
  int32_t refinementQpDelta = 2;
  bool motionRefinement = false;
  uint32_t qualityLevel = 1;
};

// A picture of scalable layer 1 with its refinement slices, the accumulated control and a
// decoder over the scripted readers.
class RefinementFixture {
 public:
  // The order matters: the headers take the finished parameter sets, and macroblocks are addressed
  // only after initPicture and initSlice. Failures are reported with EXPECT because a constructor
  // cannot use ASSERT, which needs a plain return.
  explicit RefinementFixture(const PictureSetup& setup = {}) : setup(setup) {
    sps = std::make_shared<SequenceParameterSet>();
    sps->profile_idc = 83;
    sps->frameWidthInMbs = setup.widthInMbs;
    sps->frameHeightInMbs = setup.heightInMbs;
    sps->frame_mbs_only_flag = true;
    sps->direct_8x8_inference_flag = true;
    sps->fgs_cycle_aligned_fragment = setup.softEnd;
    pps = std::make_shared<PictureParameterSet>();
    pps->entropy_coding_mode_flag = setup.cabac;
    pps->transform_8x8_mode_flag = setup.transform8x8Mode;
    pps->picInitQp = 26;
    pps->chroma_qp_index_offset = setup.chromaQpIndexOffset;
    pps->numRefIdxL0Active = 1;
    pps->numRefIdxL1Active = 1;
    picture = std::make_unique<SliceHeader>(sps, pps);
    picture->nal_unit_type = 20;
    picture->dependency_id = 1;
    picture->slice_type = setup.sliceType;
    picture->slice_qp_delta = setup.sliceQpDelta;
    picture->numRefIdxL0Active = 1;
    picture->numRefIdxL1Active = setup.sliceType == 1 ? 1 : 0;
    slice = makeSlice(setup.qualityLevel);
    EXPECT_EQ(control.initPicture(setup.widthInMbs, setup.heightInMbs, false), Ok);
    EXPECT_EQ(control.initSlice(*picture, MbPass::Parse), Ok);
    for (uint32_t a = 0; a < control.count(); ++a) {
      MbAccess* access = nullptr;
      EXPECT_EQ(control.initMbAddress(a, access), Ok);
      access->current->mbMode = IntraNxN;
      // Matches picInitQp 26 plus the default sliceQpDelta of 2. It does not follow another delta
      // in the setup, so a test that needs both to agree sets the macroblock QP itself.
      access->current->qp = 28;
    }
    EXPECT_EQ(MbParser::create(parser), Ok);
    // Set on this reader only: its pattern slots follow the refinement macroblock, while the cabac
    // reader takes the same bits from scripted symbols.
    cavlc.cavlcCbp = true;
    EXPECT_EQ(RefinementDecoder::create(decoder), Ok);
    EXPECT_EQ(decoder->init(parser, &motion, &cavlc, &cavlc, &cabac), Ok);
    // One sample backs all three planes. A test whose prediction reads the reference has to supply
    // full planes and set these pointers again, since refilling the vector can move its data.
    reference.luma = referenceSamples.data();
    reference.cb = reference.cr = referenceSamples.data();
    lists.entries[0][0] = &reference;
    lists.size[0] = 1;
    reference.uid = 77;
    currentPicture.width = reference.width = 16 * static_cast<int32_t>(setup.widthInMbs);
    currentPicture.height = reference.height = 16 * static_cast<int32_t>(setup.heightInMbs);
    // A picture one macroblock wide gets 16 + 64 = 80 for luma and 40 for chroma.
    reference.lumaStride = reference.width + 64;
    reference.chromaStride = reference.lumaStride / 2;
    bitsData.assign(64, 0);
    EXPECT_EQ(bits.init(bitsData.data(), 64 * 8), Ok);
  }
  ~RefinementFixture() { static_cast<void>(MbParser::destroy(parser)); }  // nothing to report

  // Shares the fixture's parameter sets, so they have to exist before the first call. Tests can
  // build further slices for other quality levels of the same picture; each one covers all of its
  // macroblocks.
  std::unique_ptr<SliceHeader> makeSlice(uint32_t qualityLevel) const {
    auto s = std::make_unique<SliceHeader>(sps, pps);
    s->nal_unit_type = 20;
    s->dependency_id = 1;
    s->quality_level = qualityLevel;
    s->slice_type = SliceType::ProgressiveRefinement;
    s->slice_qp_delta = setup.refinementQpDelta;
    s->first_mb_in_slice = 0;
    s->numMbsInSlice = setup.widthInMbs * setup.heightInMbs;
    s->groupingSize = setup.groupingSize;
    s->softEnd = setup.softEnd;
    s->luma_chroma_sep_flag = setup.lumaChromaSep;
    s->adaptive_prediction_flag = setup.motionRefinement;
    return s;
  }

  MacroblockData& mb(uint32_t address = 0) { return control.mb(address); }
  // The reader whose script a test fills, chosen by the same setup flag that goes into the picture
  // parameter set.
  ScriptedReader& reader() { return setup.cabac ? cabac : cavlc; }
  Status open() {
    RefinementPictureInputs inputs;
    inputs.lists = &lists;
    inputs.current = &currentPicture;
    return decoder->openRefinementPicture(*picture, control, inputs);
  }
  Status decode() { return decoder->decodeRefinementSlice(*slice, bits); }
  // The CAVLC coded block pattern runs and first flags, as the decoder reads them from the bits.
  void setBits(BitWriteBuffer& writer) {
    // The trailing bits are written first, so that bitCount() includes them; the eight zero bytes
    // added below lie outside the counted length. The bytes may have moved to a new address, which
    // is why bits is initialised again.
    writer.writeTrailingBits();
    bitsData = writer.bytes();
    bitsData.resize(bitsData.size() + 8, 0);
    ASSERT_EQ(bits.init(bitsData.data(), static_cast<uint32_t>(writer.bitCount())), Ok);
  }
  // Covers both readers and their direct fragments, so a symbol queued on the wrong one is noticed
  // too. Leftover symbols mean that the decoder read less than was scripted.
  void expectScriptDone() {
    for (ScriptedReader* r : {&cavlc, &cabac}) {
      EXPECT_TRUE(r->errors.empty()) << (r->errors.empty() ? "" : r->errors.front());
      EXPECT_EQ(r->symbolsLeft(), 0u);
      for (auto& f : r->fragments) {
        EXPECT_TRUE(f->errors.empty()) << (f->errors.empty() ? "" : f->errors.front());
        EXPECT_EQ(f->symbolsLeft(), 0u);
      }
    }
  }

  PictureSetup setup;
  std::shared_ptr<SequenceParameterSet> sps;
  std::shared_ptr<PictureParameterSet> pps;
  std::unique_ptr<SliceHeader> picture;
  std::unique_ptr<SliceHeader> slice;
  MbDataControl control;
  ScriptedReader cavlc;
  ScriptedReader cabac;
  MbParser* parser = nullptr;
  MotionCompensator motion;
  std::unique_ptr<RefinementDecoder> decoder;
  std::vector<uint8_t> referenceSamples = std::vector<uint8_t>(1, 0);
  Picture reference;
  Picture currentPicture;
  ReferenceLists lists;
  std::vector<uint8_t> bitsData;
  BitReadBuffer bits;
};

}  // namespace refinementtest
