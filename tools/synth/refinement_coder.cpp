/*
 * Codes the symbols of a slice's refinement data with variable-length codes: it writes them to one
 * bit buffer per fragment, reads them back, or replays them from records under bit limits.
 * Encoding takes two runs on the same coder object. A collecting run writes no bits; the encoding
 * run then looks ahead in what was collected, because run lengths and groups of three are sent
 * before their later members are asked for. The runs must ask for the same symbols in the same
 * order, starting with sliceStart, since tables, run counters and statistics carry over between
 * calls.
 */
#include "refinement_coder.h"

#include <algorithm>
#include <cstdlib>

#include "level_choice.h"

namespace synth {

// The names go into the divergence messages of replay. LumaCbpRun and LumaCbpBit share one name,
// as do the two chroma kinds, so a message does not tell a run from a single bit. A value outside
// the listed kinds gives "?".
const char* symbolName(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::SliceStart: return "slice_start";
    case SymbolKind::CbpFirstFlags: return "cbp_first";
    case SymbolKind::ChromaStartCycle: return "chroma_start_cycle";
    case SymbolKind::LumaCbpRun: return "luma_cbp";
    case SymbolKind::ChromaCbpRun: return "chroma_cbp";
    case SymbolKind::LumaCbpBit: return "luma_cbp";
    case SymbolKind::ChromaCbpBit: return "chroma_cbp";
    case SymbolKind::TransformFlag: return "transform_8x8";
    case SymbolKind::QpDelta: return "qp_delta";
    case SymbolKind::LumaBlockFlag: return "luma_flag";
    case SymbolKind::ChromaDcFlag: return "dc_flag";
    case SymbolKind::ChromaAcFlag: return "ac_flag";
    case SymbolKind::Significance: return "significance";
    case SymbolKind::Significance8x8: return "significance_8x8";
    case SymbolKind::SignificanceRun: return "run";
    case SymbolKind::Refinement: return "refinement";
    case SymbolKind::LumaPartEnd: return "luma_end";
    case SymbolKind::EndFlag: return "end";
    case SymbolKind::BaseModeFlag: return "base_mode";
    case SymbolKind::MbType: return "mb_type";
    case SymbolKind::Mvd: return "mvd";
    case SymbolKind::ResidualPredFlag: return "residual_pred";
  }
  return "?";
}

// Without records from the caller the coder uses ownRecords_, emptied first so that nothing of an
// earlier slice remains. Otherwise just the pointer is kept, so the caller's records must outlive
// the coding of the slice.
void RefinementCoder::begin(Mode mode, const CoderSlice& slice, h264::BitWriteBuffer*, SliceRecords* records) {
  mode_ = mode;
  slice_ = slice;
  if (records == nullptr) {
    ownRecords_ = SliceRecords();
    records = &ownRecords_;
  }
  records_ = records;
  // Encoding alone clears the fragments and limits. A replay needs what encoding left there, so
  // for it just the cursors, the exhausted flags and the divergence are reset below.
  if (mode == Mode::Encode) {
    records_->fragments.assign(slice.fragments, {});
    // All ones is the highest possible limit, so a replay gets the whole slice unless a limit is
    // lowered after encoding.
    records_->limits.assign(slice.fragments, ~0ull);
    records_->fragmentsPresent = slice.fragments;
  }
  records_->cursor.assign(records_->fragments.size(), 0);
  records_->exhausted.assign(records_->fragments.size(), false);
  records_->diverged = false;
  records_->divergence.clear();
}

// Without limits, the fragments given are all present and are read up to their stop bits. With
// limits, present says how many fragments there are and a limit can cut a fragment shorter, but
// not extend it.
void RefinementCoder::beginRead(const CoderSlice& slice, const std::vector<h264::BitWriteBuffer>& fragments,
                                uint64_t headerBits, const std::vector<uint64_t>* limits, uint32_t present,
                                const std::vector<std::vector<uint64_t>>* changed) {
  // begin is virtual, so this also resets the per-slice state of a derived coder. It has to come
  // first, as the cursors set up below belong to the new slice.
  begin(Mode::Read, slice, nullptr, nullptr);
  readFragments_ = limits != nullptr ? present : static_cast<uint32_t>(fragments.size());
  readFailed_ = false;
  readBytes_.clear();
  for (const h264::BitWriteBuffer& f : fragments) readBytes_.push_back(f.bytes());
  // Flips the listed bits in the copies, counting from the top bit of byte 0: bit 10 flips 0x80 >>
  // 2 = 0x20 in byte 1. Positions past the data are ignored. The flips come before the search for
  // the stop bit, so one near the end can move the limit.
  if (changed != nullptr)
    for (size_t j = 0; j < changed->size() && j < readBytes_.size(); ++j)
      for (uint64_t bit : (*changed)[j])
        if (bit / 8 < readBytes_[j].size()) readBytes_[j][bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
  cursors_.assign(readBytes_.size(), BitCursor());
  for (size_t j = 0; j < readBytes_.size(); ++j) {
    BitCursor& c = cursors_[j];
    c.bytes = &readBytes_[j];
    // Up to and including the stop bit, as a decoder counts a fragment's bits.
    c.limit = 0;
    // Searches backwards for the last byte that is not zero and drops the zeros below its lowest
    // one. If that is byte 4 (i = 5) with the value 0x50, it has 4 such zeros and the limit is 8 *
    // 5 - 4 = 36. Data of zeros only leaves the limit at 0.
    for (size_t i = readBytes_[j].size(); i > 0 && c.limit == 0; --i) {
      const uint8_t byte = readBytes_[j][i - 1];
      if (byte == 0) continue;
      uint32_t zeros = 0;
      while (((byte >> zeros) & 1) == 0) ++zeros;
      c.limit = 8 * uint64_t{i} - zeros;
    }
    // Fragment 0 begins with the header, so its symbols start after headerBits; the other
    // fragments hold symbols from their first bit.
    c.position = j == 0 ? headerBits : 0;
    // A fragment without an entry in limits gets no bits at all.
    if (limits != nullptr) c.limit = std::min(c.limit, j < limits->size() ? (*limits)[j] : 0);
  }
}

// The comparison guards the unsigned subtraction: a limit of 36 that falls inside a header of 40
// bits gives 0 and not a huge count. A fragment without a cursor also has nothing unread.
uint64_t RefinementCoder::unreadBits(uint32_t fragment) const {
  if (fragment >= cursors_.size()) return 0;
  const BitCursor& c = cursors_[fragment];
  return c.limit > c.position ? c.limit - c.position : 0;
}

// Null outside encoding, for a fragment number out of range and for a fragment without symbols.
// The pointer goes into a vector, so the next symbol added to that fragment can invalidate it.
SymbolRecord* RefinementCoder::lastRecord(int fragment) {
  if (mode_ != Mode::Encode || fragment < 0 || static_cast<size_t>(fragment) >= records_->fragments.size() ||
      records_->fragments[static_cast<size_t>(fragment)].empty())
    return nullptr;
  return &records_->fragments[static_cast<size_t>(fragment)].back();
}

// Reading and replaying take the count from beginRead or from the records, so trailing fragments
// can be absent while the slice still describes them all.
uint32_t RefinementCoder::fragmentsPresent() const {
  if (mode_ == Mode::Replay) return records_->fragmentsPresent;
  if (mode_ == Mode::Read) return readFragments_;
  return slice_.fragments;
}

// The caller completes the record: its values, and as end the bit count of the fragment after the
// symbol's last bit, which replay compares with the limit. The reference holds until the next add
// to the same fragment, so it must not be kept across symbols.
SymbolRecord& RefinementCoder::add(int fragment, SymbolKind kind, uint64_t fingerprint, int mb, int block,
                                   int position) {
  std::vector<SymbolRecord>& list = records_->fragments[static_cast<size_t>(fragment)];
  list.emplace_back();
  SymbolRecord& r = list.back();
  r.kind = kind;
  r.fingerprint = fingerprint;
  r.mb = mb;
  r.block = block;
  r.position = position;
  return r;
}

// Takes the next record of the fragment and checks that the symbol asked for is the one written,
// in the same state. False means either a divergence, noted in the records, or that the bits ran
// out, which is not a divergence. With a view, the levels the record carries are put into it.
bool RefinementCoder::replay(int fragment, SymbolKind kind, uint64_t fingerprint, SymbolRecord*& record,
                             BlockView* view) {
  SliceRecords& s = *records_;
  const size_t f = static_cast<size_t>(fragment);
  // The first reason is the one kept, since later mismatches are mostly its consequences.
  auto diverge = [&](const std::string& why) {
    if (!s.diverged) {
      s.diverged = true;
      s.divergence = "fragment " + std::to_string(fragment) + ": " + why;
    }
    return false;
  };
  if (f >= s.fragments.size() || f >= s.fragmentsPresent) return diverge("read from a fragment that is not there");
  // Every read after one that ran out of bits runs out too.
  if (s.exhausted[f]) return false;
  if (s.cursor[f] >= s.fragments[f].size())
    return diverge(std::string("a ") + symbolName(kind) + " symbol read beyond the symbols written");
  // The record is handed out and the cursor moved before any check on it, so a caller can get
  // false together with a record that is not null. refinement makes use of this.
  record = &s.fragments[f][s.cursor[f]++];
  if (record->kind != kind || record->fingerprint != fingerprint)
    return diverge(std::string("a ") + symbolName(kind) + " symbol read where a " + symbolName(record->kind) +
                   " symbol of another state was written");
  const uint64_t limit = s.limits[f];
  // Effects are tested one by one, so a symbol cut in the middle still changes the levels whose
  // bits were complete. With effects ending at bits 100 and 118 and a limit of 110, the first is
  // applied, the second is not, and the read returns false.
  if (view != nullptr)
    for (const SymbolRecord::Effect& e : record->effects)
      if (e.end <= limit) view->refinement[e.entry] = e.level;
  // A symbol that ends exactly at the limit still counts as read; one bit more exhausts the
  // fragment.
  if (record->end > limit) s.exhausted[f] = true;
  return record->end <= limit;
}

// Writes v with one of five codes; readFamily is the inverse and must change together with it.
// Families 3 and 4 spend one bit on zero and code v - 1 with family 2 or 1 after a 0 bit.
void writeCodeFamily(h264::BitWriteBuffer& bits, uint32_t family, uint32_t v) {
  // The value 5 gives a = 3 and x = 0, so the bits are 0010; 4 has the same a and x = 1, which
  // gives 0011.
  auto family1 = [&](uint32_t value) {  // (a - 1) zeros, a one, then x
    const uint32_t a = value / 2 + 1;
    for (uint32_t i = 1; i < a; ++i) bits.writeFlag(false);
    bits.writeFlag(true);
    bits.writeFlag(value % 2 == 0);
  };
  // The value 4 gives a = 2 and the last pair 3 - 1 = 2, so the bits are 00 10. The last pair lies
  // between 1 and 3, and being other than 00 it marks the end of the code.
  auto family2 = [&](uint32_t value) {  // (a - 1) zero pairs, then the pair 3 - value mod 3
    const uint32_t a = value / 3 + 1;
    for (uint32_t i = 1; i < a; ++i) bits.writeCode(0, 2);
    bits.writeCode(3 - value % 3, 2);
  };
  switch (family) {
    case 0:
      for (uint32_t i = 0; i < v; ++i) bits.writeFlag(false);
      bits.writeFlag(true);
      return;
    case 1: family1(v); return;
    case 2: family2(v); return;
    case 3:
      bits.writeFlag(v == 0);
      if (v != 0) family2(v - 1);
      return;
    default:
      bits.writeFlag(v == 0);
      if (v != 0) family1(v - 1);
      return;
  }
}

namespace {

// Refinement group codes (values 0 to 26): code and length of table 0 and table 1.
constexpr uint16_t kGroupCode[2][27] = {
    {1, 3, 5, 3, 5, 5, 4, 5, 5, 2, 4, 4, 3, 4, 3, 4, 2, 3, 3, 3, 3, 3, 1, 2, 2, 1, 0},
    {1, 7, 6, 7, 9, 8, 6, 7, 9, 5, 6, 5, 8, 7, 6, 7, 5, 4, 4, 4, 6, 5, 3, 2, 5, 1, 0}};
// Both tables are indexed by 9 * s0 + 3 * s1 + s2 for the three symbols of a group. lookup takes
// the first match while the length grows, so within a table no code may be the beginning of
// another, and a code and its length must be changed together.
constexpr uint8_t kGroupLength[2][27] = {
    {1, 4, 5, 3, 6, 8, 5, 7, 9, 3, 6, 8, 6, 9, 10, 7, 10, 12, 5, 7, 9, 8, 10, 12, 9, 12, 12},
    {1, 5, 5, 4, 7, 7, 4, 7, 6, 4, 7, 7, 6, 8, 8, 6, 8, 8, 4, 7, 6, 6, 8, 8, 5, 8, 8}};
// Luma block flag groups (values 0 to 15).
constexpr uint16_t kFlagGroupCode[16] = {0, 4, 5, 28, 12, 29, 60, 252, 13, 61, 124, 253, 125, 254, 510, 511};
// The index holds the four flags of a group with the first block in the top bit, inverted
// beforehand when ones dominate. lookup puts the same demand on these codes as on the group codes.
constexpr uint8_t kFlagGroupLength[16] = {1, 3, 3, 5, 4, 5, 6, 8, 4, 6, 7, 8, 7, 8, 9, 9};

// The significance state of a block that its codes depend on: which positions have a zero
// accumulated coefficient and which a refinement level.
uint64_t viewFingerprint(const BlockView& v, uint64_t h) {
  // The masks have 64 bits, so positions must stay below 64. Levels enter just as zero or not
  // zero: states that differ merely in the sign or size of a level share a fingerprint.
  uint64_t zero = 0, levels = 0;
  for (int p = v.start; p < v.end; ++p) {
    if (v.zeroA(p)) zero |= 1ull << p;
    if (v.r(p) != 0) levels |= 1ull << p;
  }
  h = mixFingerprint(h, static_cast<uint64_t>(v.kind) * 131 + static_cast<uint64_t>(v.block));
  h = mixFingerprint(h, static_cast<uint64_t>(v.mb));
  h = mixFingerprint(h, zero);
  return mixFingerprint(h, levels);
}

// The magnitudes of the block's new coefficients (A zero, target not zero) over positions
// start..last, in scan order.
struct NewCoefficients {
  std::vector<int> positions;
  int g = 0;  // how many have a magnitude above 1
  int m = 0;  // the largest magnitude
};

// Works from the targets, so it serves the writing side; readMagnitudes rebuilds the same list
// from the levels read so far. Targets 1, -3, 0, 2 over zero accumulated coefficients give three
// positions, g = 2 and m = 3.
NewCoefficients newCoefficients(const BlockView& v, int last) {
  NewCoefficients n;
  for (int p = v.start; p <= last && p < v.end; ++p) {
    if (!v.zeroA(p) || v.t(p) == 0) continue;
    n.positions.push_back(p);
    const int magnitude = std::abs(v.t(p));
    if (magnitude > 1) ++n.g;
    n.m = std::max(n.m, magnitude);
  }
  return n;
}

// Keeps one Reader per fragment, with its bits and its adaptive statistics; symbols without a
// fragment argument belong to fragment 0. In collecting mode the methods gather what needs looking
// ahead and still update the block view, so that the encoding run, started afterwards on this
// object, meets the same states.
class CavlcRefinementCoder : public RefinementCoder {
 public:
  void begin(Mode mode, const CoderSlice& slice, h264::BitWriteBuffer* header, SliceRecords* records) override {
    RefinementCoder::begin(mode, slice, header, records);
    readers_.assign(slice.fragments, Reader());
    if (mode == Mode::Encode) {
      // The slice data follows the header in the same buffer, so the bit counts recorded for
      // fragment 0 include the header. This needs a slice with at least one fragment.
      readers_[0].bits = header != nullptr ? *header : h264::BitWriteBuffer();
    }
    if (mode == Mode::Collect) {
      collected_ = Collected();
      collected_.symbols.assign(slice.fragments, {});
      // The first macroblock's list is opened here; finishMb opens the following ones.
      for (auto& visits : collected_.symbols) visits.emplace_back();
    }
    if (mode == Mode::Encode) {
      // The sequences the collecting run found.
      planned_ = collected_;
      plannedVisit_.assign(slice.fragments, 0);
      plannedSymbol_.assign(slice.fragments, 0);
      lumaCursor_ = chromaCursor_ = 0;
    }
    lumaRunLeft_ = chromaRunLeft_ = 0;
    lumaValue_ = false;
    chromaValue_ = 0;
  }

  // Closes the buffers and moves them out, so the coder needs another begin before it can write
  // again.
  void finish(std::vector<h264::BitWriteBuffer>& fragments) override {
    fragments.clear();
    for (Reader& reader : readers_) {
      reader.bits.writeTrailingBits();
      fragments.push_back(std::move(reader.bits));
    }
  }

  // Must be the first symbol of a slice in every mode: it fills the end-of-block and code tables
  // that the significance methods index, and begin does not reset them.
  bool sliceStart() override {
    if (reading()) {
      BitCursor& c = cursors_[0];
      // The chroma table is sent from slot 1 with 15 entries; readEobTable sets slot 0 itself.
      return readEobTable(c, lumaEob_, 16) && readEobTable(c, chromaEob_ + 1, 15) && readCodeTable(c);
    }
    const uint64_t fp = mixFingerprint(1, static_cast<uint64_t>(SymbolKind::SliceStart));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::SliceStart, fp, r, nullptr)) return false;
      // The record holds 48 effects: 16 luma entries, 16 chroma entries and 16 code families. They
      // are no coefficient levels, which is why replay gets no view above.
      for (int i = 0; i < 16; ++i) {
        lumaEob_[i] = static_cast<uint8_t>(r->effects[static_cast<size_t>(i)].level);
        chromaEob_[i] = static_cast<uint8_t>(r->effects[static_cast<size_t>(16 + i)].level);
        codeTable_[i] = static_cast<uint8_t>(r->effects[static_cast<size_t>(32 + i)].level);
      }
      return true;
    }
    // The choice depends on the slice's seed alone, so the collecting and the encoding run get the
    // same tables.
    chooseTables();
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    writeEobTable(bits, lumaEob_, 16, eobK_[0], eobRuns_[0]);
    writeEobTable(bits, chromaEob_ + 1, 15, eobK_[1], eobRuns_[1]);
    // The four bits hold the number of entries minus one, so 1 to 16 entries follow.
    bits.writeCode(codeCount_, 4);
    for (uint32_t i = 0; i <= codeCount_; ++i) {
      // An entry is sent as that many zeros and a one, but 4 is the largest value and needs no
      // closing one: 2 is 001 and 4 is 0000.
      for (uint32_t k = 0; k < codeTable_[i]; ++k) bits.writeFlag(false);
      if (codeTable_[i] < 4) bits.writeFlag(true);
    }
    SymbolRecord& r = add(0, SymbolKind::SliceStart, fp, -1, -1, -1);
    r.end = bits.bitCount();
    // The tables travel in the record's effects, for the replay.
    for (const uint8_t* table : {lumaEob_, chromaEob_, codeTable_})
      for (int i = 0; i < 16; ++i) r.effects.push_back({0, 0, static_cast<int16_t>(table[i])});
    return true;
  }

  // Sends the values that the luma and chroma runs start from. When encoding they come from the
  // collected sequences and are returned to the caller; the collecting run leaves the arguments
  // untouched, as the sequences do not exist yet.
  bool cbpFirstFlags(bool& luma, int& chroma) override {
    if (reading()) {
      uint32_t a = 0, b = 0;
      if (!cursors_[0].bit(a) || !cursors_[0].bit(b)) return false;
      lumaValue_ = luma = a != 0;
      chromaValue_ = chroma = static_cast<int>(b);
      return true;
    }
    const uint64_t fp = mixFingerprint(2, 0);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::CbpFirstFlags, fp, r, nullptr)) return false;
      luma = r->value[0] != 0;
      chroma = r->value[1];
      lumaValue_ = luma;
      chromaValue_ = chroma;
      return true;
    }
    if (collecting()) return true;
    // The first run inverts the luma value before it is used; the first transition leaves the
    // chroma value for the first macroblock.
    lumaValue_ = planned_.luma.empty() ? false : !planned_.luma.front();
    // A transition adds 1 or 2 modulo 3 and cannot keep the value, so the start must differ from
    // the first value. A first value of 0 starts from 1; a first value of 1 or 2 starts from 0, as
    // does an empty sequence.
    chromaValue_ = planned_.chroma.empty() || planned_.chroma.front() != 0 ? 0 : 1;
    luma = lumaValue_;
    chroma = chromaValue_;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    bits.writeFlag(lumaValue_);
    bits.writeFlag(chromaValue_ != 0);
    SymbolRecord& r = add(0, SymbolKind::CbpFirstFlags, fp, -1, -1, -1);
    r.value[0] = lumaValue_;
    r.value[1] = chromaValue_;
    r.end = bits.bitCount();
    return true;
  }

  // Codes t = 1 as 0, 2 as 10 and 3 as 11, so t must lie between 1 and 3.
  bool chromaStartCycle(int& t) override {
    if (reading()) {
      uint32_t b0 = 0, b1 = 0;
      if (!cursors_[0].bit(b0)) return false;
      if (b0 == 0) {
        t = 1;
        return true;
      }
      if (!cursors_[0].bit(b1)) return false;
      t = 2 + static_cast<int>(b1);
      return true;
    }
    const uint64_t fp = mixFingerprint(3, 0);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::ChromaStartCycle, fp, r, nullptr)) return false;
      t = r->value[0];
      return true;
    }
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    bits.writeFlag(t != 1);
    if (t != 1) bits.writeFlag(t == 3);
    SymbolRecord& r = add(0, SymbolKind::ChromaStartCycle, fp, -1, -1, -1);
    r.value[0] = t;
    r.end = bits.bitCount();
    return true;
  }

  // The bits are sent as lengths of alternating runs. A code appears just where a run starts; the
  // bits after it come from lumaRunLeft_ and cost nothing. cbpFirstFlags must have set lumaValue_
  // before the first call.
  bool lumaCbp(const MbNeighbourhood& n, int b, bool& bit) override {
    if (reading()) {
      if (lumaRunLeft_ == 0) {
        uint32_t run = 0;
        if (!cursors_[0].ue(run)) return false;
        // A run has at least one bit, so its length is sent minus one. The toggle happens for the
        // first run too, which is why the first flag holds the opposite of the first bit.
        lumaRunLeft_ = run + 1;
        lumaValue_ = !lumaValue_;
      }
      --lumaRunLeft_;
      bit = lumaValue_;
      return true;
    }
    const uint64_t fp = mixFingerprint(mixFingerprint(4, static_cast<uint64_t>(n.mb)), static_cast<uint64_t>(b));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::LumaCbpRun, fp, r, nullptr)) return false;
      bit = r->value[0] != 0;
      return true;
    }
    if (collecting()) {
      collected_.luma.push_back(bit);
      return true;
    }
    h264::BitWriteBuffer& bits = readers_[0].bits;
    if (lumaRunLeft_ == 0) {
      // A run of equal bits from here: its length minus one.
      size_t length = 1;
      while (lumaCursor_ + length < planned_.luma.size() && planned_.luma[lumaCursor_ + length] == bit) ++length;
      // For collected bits 1, 1, 0 the first call writes 1 for a run of two, the second writes
      // nothing, and the third writes 0 for a run of one.
      bits.writeUe(static_cast<uint32_t>(length - 1));
      lumaRunLeft_ = static_cast<uint32_t>(length);
      lumaValue_ = !lumaValue_;
    }
    --lumaRunLeft_;
    ++lumaCursor_;
    // There is one record per bit although most bits of a long run wrote nothing. Such a record
    // ends at the current bit count, so a replay obtains it without further bits of its own.
    SymbolRecord& r = add(0, SymbolKind::LumaCbpRun, fp, n.mb, b, -1);
    r.value[0] = bit;
    r.end = bits.bitCount();
    return true;
  }

  // Codes runs of equal values from 0 to 2. A run starts with one flag that picks one of the two
  // other values, followed by the length minus one.
  bool chromaCbp(const MbNeighbourhood& n, int& value) override {
    if (reading()) {
      if (chromaRunLeft_ == 0) {
        uint32_t f = 0, run = 0;
        if (!cursors_[0].bit(f)) return false;
        chromaValue_ = (chromaValue_ + 1 + static_cast<int>(f)) % 3;
        if (!cursors_[0].ue(run)) return false;
        chromaRunLeft_ = run + 1;
      }
      --chromaRunLeft_;
      value = chromaValue_;
      return true;
    }
    const uint64_t fp = mixFingerprint(5, static_cast<uint64_t>(n.mb));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::ChromaCbpRun, fp, r, nullptr)) return false;
      value = r->value[0];
      return true;
    }
    if (collecting()) {
      collected_.chroma.push_back(value);
      return true;
    }
    h264::BitWriteBuffer& bits = readers_[0].bits;
    if (chromaRunLeft_ == 0) {
      // The inverse of the reader's step. From 2 to 0 it is (0 - 2 - 1 + 6) % 3 = 0, and the
      // reader gets (2 + 1 + 0) % 3 = 0 back. The 6 keeps the dividend positive. Runs extend as
      // far as the value stays equal, so a new run differs from the one before.
      const int transition = (value - chromaValue_ - 1 + 6) % 3;
      bits.writeFlag(transition == 1);
      chromaValue_ = value;
      size_t length = 1;
      while (chromaCursor_ + length < planned_.chroma.size() && planned_.chroma[chromaCursor_ + length] == value)
        ++length;
      bits.writeUe(static_cast<uint32_t>(length - 1));
      chromaRunLeft_ = static_cast<uint32_t>(length);
    }
    --chromaRunLeft_;
    ++chromaCursor_;
    SymbolRecord& r = add(0, SymbolKind::ChromaCbpRun, fp, n.mb, -1, -1);
    r.value[0] = value;
    r.end = bits.bitCount();
    return true;
  }

  bool transformFlag(const MbNeighbourhood& n, bool& flag) override {
    return flagSymbol(0, SymbolKind::TransformFlag, mixFingerprint(6, static_cast<uint64_t>(n.mb)), n.mb, -1, flag);
  }

  // One signed code per call. It depends on no later symbol, so the collecting run has nothing to
  // gather here; the same holds for mbType and mvd.
  bool qpDelta(const MbNeighbourhood& n, int& delta) override {
    if (reading()) return cursors_[0].se(delta);
    const uint64_t fp = mixFingerprint(7, static_cast<uint64_t>(n.mb));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::QpDelta, fp, r, nullptr)) return false;
      delta = r->value[0];
      return true;
    }
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    bits.writeSe(delta);
    SymbolRecord& r = add(0, SymbolKind::QpDelta, fp, n.mb, -1, -1);
    r.value[0] = delta;
    r.end = bits.bitCount();
    return true;
  }

  // Codes the flags of four blocks at once, at the first block of each 2x2 group (raster 0, 2, 8,
  // 10). The other three calls just pick their bit, so the four blocks of a group must be asked
  // for before the next group starts, first block first. The targets are read at a group start of
  // the collecting and encoding runs.
  bool lumaBlockFlag(const MbNeighbourhood& n, int raster, const bool* targets, bool& flag) override {
    if (reading()) {
      Reader& reader = readers_[0];
      if (raster == 0 || raster == 2 || raster == 8 || raster == 10) {
        const bool dominantOne = reader.oneCount > reader.zeroCount;
        const uint32_t dominant = dominantOne ? reader.oneCount : reader.zeroCount;
        const uint32_t other = dominantOne ? reader.zeroCount : reader.oneCount;
        uint32_t value = 0;
        // The code adapts to the counts so far: while neither value is at least twice as frequent
        // as the other, the group is sent as four plain bits. With both counts 0 the test fails,
        // so a slice starts with the variable-length code.
        if (dominant < 2 * other) {
          if (!cursors_[0].bits(4, value)) return false;
        } else if (!lookup(cursors_[0], kFlagGroupCode, kFlagGroupLength, 16, value)) {
          return false;
        }
        // When ones dominate, the group travels inverted so that the common pattern gets the short
        // code: with 30 ones and 10 zeros, a group of 15 is sent as 0.
        if (dominantOne) value ^= 15u;
        reader.groupValue = value;
        reader.groupBase = raster;
        countGroup(reader, value);
      }
      const int offset = raster - reader.groupBase;
      // Offsets 0, 1, 4 and 5 from the group's first block are bits 3, 2, 1 and 0. Raster 7 lies
      // in the group of raster 2, so its offset is 5 and its bit is 0.
      const int bit = offset == 0 ? 3 : offset == 1 ? 2 : offset == 4 ? 1 : 0;
      flag = (reader.groupValue >> bit & 1) != 0;
      return true;
    }
    Reader& reader = readers_[0];
    const bool groupStart = raster == 0 || raster == 2 || raster == 8 || raster == 10;
    // The fingerprint covers the counts as they were before this group is counted. Replaying and
    // encoding both compute it ahead of countGroup; moving either would make the states disagree.
    const uint64_t fp = mixFingerprint(mixFingerprint(8, static_cast<uint64_t>(n.mb)),
                                       static_cast<uint64_t>(raster) * 1024 + reader.zeroCount * 2 +
                                           (reader.oneCount << 12));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::LumaBlockFlag, fp, r, nullptr)) return false;
      flag = r->value[0] != 0;
      if (groupStart) countGroup(reader, static_cast<uint32_t>(r->value[1]));
      return true;
    }
    if (groupStart) {
      const int blocks[4] = {raster, raster + 1, raster + 4, raster + 5};
      uint32_t group = 0;
      for (int i = 0; i < 4; ++i) group = (group << 1) | (targets[blocks[i]] ? 1u : 0u);
      if (!collecting()) {
        const bool dominantOne = reader.oneCount > reader.zeroCount;
        const uint32_t dominant = dominantOne ? reader.oneCount : reader.zeroCount;
        const uint32_t other = dominantOne ? reader.zeroCount : reader.oneCount;
        const uint32_t coded = dominantOne ? group ^ 15u : group;
        if (dominant < 2 * other) reader.bits.writeCode(coded, 4);
        else reader.bits.writeCode(kFlagGroupCode[coded], kFlagGroupLength[coded]);
      }
      // The flags are counted as they are, not in the inverted form, as the reader does after
      // undoing the inversion.
      countGroup(reader, group);
      reader.groupValue = group;
    }
    if (collecting()) return true;
    SymbolRecord& r = add(0, SymbolKind::LumaBlockFlag, fp, n.mb, raster, -1);
    r.value[0] = flag;
    // The whole group goes into the record because a replay has no targets and needs it to keep
    // the counts in step.
    r.value[1] = static_cast<int32_t>(reader.groupValue);
    r.end = reader.bits.bitCount();
    return true;
  }

  bool chromaDcFlag(int fragment, const MbNeighbourhood& n, int component, bool& flag) override {
    return flagSymbol(fragment, SymbolKind::ChromaDcFlag, mixFingerprint(9, static_cast<uint64_t>(n.mb * 2 + component)),
                      n.mb, component, flag);
  }
  bool chromaAcFlag(int fragment, const MbNeighbourhood& n, int block, bool& flag) override {
    return flagSymbol(fragment, SymbolKind::ChromaAcFlag, mixFingerprint(10, static_cast<uint64_t>(n.mb * 8 + block)),
                      n.mb, block, flag);
  }

  // Codes one step from p on: either the zero positions passed up to the new coefficient at q,
  // with its sign, or the end of the block when q is negative. An end needs pending, because
  // without it the reader takes the code for a plain run. count becomes the number of zero
  // positions consumed, including that of the coefficient.
  bool significance(BlockView& v, int p, bool pending, int q, int& count, bool& eob) override {
    if (reading()) return readSignificance(v, p, pending, count, eob);
    // The position context: one past the last position before p with a coefficient.
    int ctx = v.start;
    for (int i = v.start; i < p; ++i)
      if (!v.zeroA(i) || v.r(i) != 0) ctx = i + 1;
    const uint32_t family = codeTable_[ctx];
    const uint32_t eobValue = v.chroma() ? chromaEob_[ctx] : lumaEob_[ctx];
    uint64_t fp = viewFingerprint(v, mixFingerprint(11, static_cast<uint64_t>(p) * 2 + (pending ? 1 : 0)));
    fp = mixFingerprint(fp, family * 64 + eobValue);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::Significance, fp, r, &v)) return false;
      count = r->value[0];
      eob = r->value[1] != 0;
      return true;
    }
    int zerosLeft = 0;  // positions with a zero accumulated coefficient from p on
    for (int i = p; i < v.end; ++i) zerosLeft += v.zeroA(i) ? 1 : 0;
    int lastNew = v.start - 1;
    for (int i = v.start; i < p; ++i)
      if (v.fresh(i)) lastNew = i;
    // The zero positions after the last new coefficient. This count, not zerosLeft, separates runs
    // from end codes with magnitudes, and readSignificance derives the same number.
    int e = 0;
    for (int i = lastNew + 1; i < v.end; ++i) e += v.zeroA(i) ? 1 : 0;
    SymbolRecord* r = collecting() ? nullptr : &add(0, SymbolKind::Significance, fp, v.mb, v.block, p);
    h264::BitWriteBuffer* bits = collecting() ? nullptr : &readers_[0].bits;
    if (q < 0) {
      // The end of the block, with the magnitudes of its new coefficients when any is above 1.
      const NewCoefficients fresh = newCoefficients(v, v.end - 1);
      count = 0;
      eob = true;
      if (fresh.g > 0) {
        // Codes above e cannot be runs, so they say both that the block ends and what the
        // magnitudes are: with e = 5 and a magnitude value of 0 the code is 6.
        if (bits != nullptr) writeCodeFamily(*bits, family, static_cast<uint32_t>(e + 1 + magnitudeCode(fresh)));
        writeMagnitudes(v, fresh, r, bits);
      } else if (bits != nullptr) {
        // Without large magnitudes the end takes the table's value, but at most e, so that it
        // stays below the codes that carry magnitudes.
        writeCodeFamily(*bits, family, std::min<uint32_t>(eobValue, static_cast<uint32_t>(e)));
      }
      if (r != nullptr) {
        r->value[1] = 1;
        r->end = bits->bitCount();
      }
      return true;
    }
    int run = 0;
    for (int i = p; i < q; ++i) run += v.zeroA(i) ? 1 : 0;
    count = run + 1;
    eob = false;
    const bool last = run + 1 == zerosLeft;  // the coefficient falls on the last zero position
    if (bits != nullptr) {
      uint32_t d = static_cast<uint32_t>(run);
      // Runs make room for the end code. With an end value of 2 and e = 5, runs 0 and 1 keep their
      // codes, 2 is the end, and runs 2 to 4 become 3 to 5. Without pending no end is possible and
      // the run is sent as it is.
      if (pending && static_cast<uint32_t>(run) >= std::min<uint32_t>(eobValue, static_cast<uint32_t>(e))) ++d;
      writeCodeFamily(*bits, family, d);
      bits->writeFlag(v.t(q) < 0);
    }
    v.refinement[v.entry(q)] = static_cast<int16_t>(v.t(q) < 0 ? -1 : 1);
    // The effect is dated after the sign bit, so a replay cut in the magnitudes that may follow
    // still places this coefficient.
    if (r != nullptr) r->effects.push_back({bits->bitCount(), static_cast<int16_t>(v.entry(q)), v.refinement[v.entry(q)]});
    if (last) {
      const NewCoefficients fresh = newCoefficients(v, v.end - 1);
      // No zero position remains, so no end code will follow and the magnitudes must come now: 0
      // for none above 1, otherwise their value plus one. eob stays false in this case, on the
      // reading side too.
      if (bits != nullptr)
        writeCodeFamily(*bits, family, fresh.g > 0 ? static_cast<uint32_t>(magnitudeCode(fresh) + 1) : 0u);
      if (fresh.g > 0) writeMagnitudes(v, fresh, r, bits);
    }
    if (r != nullptr) {
      r->value[0] = count;
      r->end = bits->bitCount();
    }
    return true;
  }

  bool significance8x8(BlockView&, int, bool, bool&) override { return false; }  // CABAC only

  // Like significance, but for the given fragment, with p itself as the context and lastZero as
  // the last position that counts. p must have a zero accumulated coefficient, since the reader
  // counts it without looking. first means that no end is possible, so a new coefficient must then
  // exist. Coefficients before the last are returned through run and level and are not stored in
  // the view here.
  bool significanceRun(int fragment, BlockView& v, int p, bool first, int lastZero, int& run, int& level,
                       bool& eob) override {
    if (reading()) return readRun(cursors_[static_cast<size_t>(fragment)], v, p, first, lastZero, run, level, eob);
    const uint32_t family = codeTable_[p];
    const uint32_t eobValue = v.chroma() ? chromaEob_[p] : lumaEob_[p];
    uint64_t fp = viewFingerprint(v, mixFingerprint(12, static_cast<uint64_t>(p) * 2 + (first ? 1 : 0)));
    fp = mixFingerprint(fp, family * 64 + eobValue + static_cast<uint64_t>(lastZero) * 4096);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(fragment, SymbolKind::SignificanceRun, fp, r, &v)) return false;
      run = r->value[0];
      level = r->value[1];
      eob = r->value[2] != 0;
      return true;
    }
    int c = 0;  // zero positions from p to lastZero
    for (int i = p; i <= lastZero; ++i) c += v.zeroA(i) ? 1 : 0;
    int q = -1;
    for (int i = p; i <= lastZero && q < 0; ++i)
      if (v.zeroA(i) && v.t(i) != 0) q = i;
    SymbolRecord* r = collecting() ? nullptr : &add(fragment, SymbolKind::SignificanceRun, fp, v.mb, v.block, p);
    h264::BitWriteBuffer* bits = collecting() ? nullptr : &readers_[static_cast<size_t>(fragment)].bits;
    const uint32_t e = std::min<uint32_t>(eobValue, static_cast<uint32_t>(c));
    if (q < 0) {
      run = 0;
      level = 0;
      eob = true;
      const NewCoefficients fresh = newCoefficients(v, lastZero);
      if (fresh.g > 0) {
        if (bits != nullptr) writeCodeFamily(*bits, family, static_cast<uint32_t>(c + 1 + magnitudeCode(fresh)));
        writeMagnitudes(v, fresh, r, bits);
      } else if (bits != nullptr) {
        writeCodeFamily(*bits, family, e);
      }
      if (r != nullptr) {
        r->value[2] = 1;
        r->end = bits->bitCount();
      }
      return true;
    }
    run = 0;
    for (int i = p; i < q; ++i) run += v.zeroA(i) ? 1 : 0;
    level = v.t(q) < 0 ? -1 : 1;
    // The coefficient on the last zero position ends the block without an end code.
    eob = run + 1 == c;
    if (bits != nullptr) {
      uint32_t d = static_cast<uint32_t>(run);
      // The same shift as in significance: with an end value of 2, a run of 2 is sent as 3 unless
      // it is the first.
      if (!first && d >= e) ++d;
      writeCodeFamily(*bits, family, d);
      bits->writeFlag(level < 0);
    }
    if (eob) {
      // The reader places the last coefficient itself, then the magnitudes.
      v.refinement[v.entry(lastZero)] = static_cast<int16_t>(level);
      if (r != nullptr)
        r->effects.push_back({bits->bitCount(), static_cast<int16_t>(v.entry(lastZero)), static_cast<int16_t>(level)});
      const NewCoefficients fresh = newCoefficients(v, lastZero);
      if (bits != nullptr)
        writeCodeFamily(*bits, family, fresh.g > 0 ? static_cast<uint32_t>(magnitudeCode(fresh) + 1) : 0u);
      if (fresh.g > 0) writeMagnitudes(v, fresh, r, bits);
    }
    if (r != nullptr) {
      r->value[0] = run;
      r->value[1] = level;
      r->value[2] = eob;
      r->end = bits->bitCount();
    }
    return true;
  }

  // Codes a change of 0, or of 1 with or against the sign of the accumulated coefficient, as
  // symbol 0, 1 or 2. Three symbols share one code per fragment, written with the first of them. A
  // group can span several blocks of a macroblock, which is why the encoding run needs the
  // collected symbols.
  bool refinement(int fragment, BlockView& v, int p, int context, int& value) override {
    if (reading()) {
      Reader& reader = readers_[static_cast<size_t>(fragment)];
      if (reader.groupPosition == 3) {
        uint32_t x = 0;
        if (!lookup(cursors_[static_cast<size_t>(fragment)], kGroupCode[reader.tableFlag], kGroupLength[reader.tableFlag], 27, x))
          return false;
        // Splits the index into base 3 digits: 11 is 1, 0, 2, as 9 * 1 + 3 * 0 + 2 = 11.
        openGroup(reader, static_cast<int>(x / 9), static_cast<int>(x % 9 / 3), static_cast<int>(x % 3));
      }
      const int symbol = reader.group[reader.groupPosition++];
      const int sign = v.accumulated[v.entry(p)] < 0 ? -1 : 1;
      value = symbol == 0 ? 0 : symbol == 1 ? sign : -sign;
      return true;
    }
    Reader& reader = readers_[static_cast<size_t>(fragment)];
    const uint64_t fp = viewFingerprint(
        v, mixFingerprint(13, static_cast<uint64_t>(p) * 256 + static_cast<uint64_t>(context & 255) +
                                  (static_cast<uint64_t>(reader.groupPosition) << 20) +
                                  (static_cast<uint64_t>(reader.tableFlag) << 24)));
    const int accumulatedSign = v.accumulated[v.entry(p)] < 0 ? -1 : 1;
    if (replaying()) {
      SymbolRecord* r = nullptr;
      const bool ok = replay(fragment, SymbolKind::Refinement, fp, r, nullptr);
      if (r == nullptr) return false;
      // Just the record that opened a group holds its three symbols. The group is opened before ok
      // is looked at, so it enters the statistics even when its code ended past the limit.
      if (reader.groupPosition == 3) openGroup(reader, r->value[1], r->value[2], r->value[3]);
      if (!ok) return false;
      value = r->value[0];
      ++reader.groupPosition;
      return true;
    }
    const int symbol = value == 0 ? 0 : value == accumulatedSign ? 1 : 2;
    if (collecting()) {
      // Collecting opens no group, so in that run groupPosition stays at 3 and the statistics at
      // zero.
      collected_.symbols[static_cast<size_t>(fragment)].back().push_back(symbol);
      return true;
    }
    if (reader.groupPosition == 3) {
      // The next three symbols of this reader in this macroblock; those past its last are 0.
      int group[3] = {0, 0, 0};
      const std::vector<int>& visit =
          planned_.symbols[static_cast<size_t>(fragment)][plannedVisit_[static_cast<size_t>(fragment)]];
      // Looks ahead from the current symbol in this macroblock's list. If just one symbol of value
      // 2 is left, the group is 2, 0, 0 and its index is 18.
      for (int i = 0; i < 3; ++i) {
        const size_t at = plannedSymbol_[static_cast<size_t>(fragment)] + static_cast<size_t>(i);
        if (at < visit.size()) group[i] = visit[at];
      }
      const int x = 9 * group[0] + 3 * group[1] + group[2];
      reader.bits.writeCode(kGroupCode[reader.tableFlag][x], kGroupLength[reader.tableFlag][x]);
      openGroup(reader, group[0], group[1], group[2]);
    }
    SymbolRecord& r = add(fragment, SymbolKind::Refinement, fp, v.mb, v.block, p);
    r.value[0] = value;
    // Further records of the group leave these values alone; a replay reads them at the opening
    // symbol only.
    if (reader.groupPosition == 0) {
      r.value[1] = reader.group[0];
      r.value[2] = reader.group[1];
      r.value[3] = reader.group[2];
    }
    ++reader.groupPosition;
    ++plannedSymbol_[static_cast<size_t>(fragment)];
    r.end = reader.bits.bitCount();
    return true;
  }

  // Ends the macroblock for the first readerCount fragments. The collecting and encoding runs must
  // pass the same counts, or the lists of symbols and the macroblocks fall out of step.
  void finishMb(uint32_t readerCount) override {
    for (uint32_t i = 0; i < readerCount && i < readers_.size(); ++i) {
      Reader& reader = readers_[i];
      if (reader.used) {
        // The table for the next macroblock follows from the counts before they are halved. Counts
        // 10, 3, 1 pass both tests and keep table 0; with 7 in place of 10, 7 < 2 * 4 selects
        // table 1. A fragment that opened no group keeps its table and counts.
        reader.tableFlag = reader.c0 < 2 * (reader.c1 + reader.c2) || reader.c1 < 2 * reader.c2 ? 1 : 0;
        reader.c0 /= 2;
        reader.c1 /= 2;
        reader.c2 /= 2;
        reader.used = false;
        // Drops what is left of the last group, so that a group does not reach into the next
        // macroblock.
        reader.groupPosition = 3;
      }
      if (collecting()) collected_.symbols[i].emplace_back();
      if (mode_ == Mode::Encode) {
        ++plannedVisit_[i];
        plannedSymbol_[i] = 0;
      }
    }
  }

  // Moves fragment 0 on to a byte boundary. When reading, it fails if the boundary lies past the
  // limit: position 13 moves to 16, which a limit of 15 does not allow.
  bool finishLumaPart() override {
    if (reading()) {
      BitCursor& c = cursors_[0];
      const uint64_t aligned = (c.position + 7) / 8 * 8;
      if (aligned > c.limit) return false;
      c.position = aligned;
      return true;
    }
    const uint64_t fp = mixFingerprint(14, 0);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      return replay(0, SymbolKind::LumaPartEnd, fp, r, nullptr);
    }
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    const uint64_t unaligned = bits.bitCount();
    bits.writeAlignmentZeros();
    SymbolRecord& r = add(0, SymbolKind::LumaPartEnd, fp, -1, -1, -1);
    r.end = bits.bitCount();
    r.value[0] = static_cast<int>(r.end - unaligned);  // the alignment bits (0 for a decodable slice)
    return true;
  }

  bool endFlag() override { return true; }  // no bits

  bool baseModeFlag(const MbNeighbourhood& n, bool& flag) override {
    return flagSymbol(0, SymbolKind::BaseModeFlag, mixFingerprint(15, static_cast<uint64_t>(n.mb)), n.mb, -1, flag);
  }
  bool mbType(const MbNeighbourhood& n, uint32_t& type) override {
    if (reading()) return cursors_[0].ue(type);
    const uint64_t fp = mixFingerprint(16, static_cast<uint64_t>(n.mb));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::MbType, fp, r, nullptr)) return false;
      type = static_cast<uint32_t>(r->value[0]);
      return true;
    }
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    bits.writeUe(type);
    SymbolRecord& r = add(0, SymbolKind::MbType, fp, n.mb, -1, -1);
    r.value[0] = static_cast<int32_t>(type);
    r.end = bits.bitCount();
    return true;
  }
  bool mvd(const MbNeighbourhood& n, int component, int& value) override {
    if (reading()) return cursors_[0].se(value);
    const uint64_t fp = mixFingerprint(17, static_cast<uint64_t>(n.mb * 2 + component));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::Mvd, fp, r, nullptr)) return false;
      value = r->value[0];
      return true;
    }
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[0].bits;
    bits.writeSe(value);
    SymbolRecord& r = add(0, SymbolKind::Mvd, fp, n.mb, component, -1);
    r.value[0] = value;
    r.end = bits.bitCount();
    return true;
  }
  bool residualPredFlag(const MbNeighbourhood& n, bool& flag) override {
    return flagSymbol(0, SymbolKind::ResidualPredFlag, mixFingerprint(18, static_cast<uint64_t>(n.mb)), n.mb, -1,
                      flag);
  }

 private:
  // The state of one fragment. The bits are written in the encoding run, while the statistics are
  // kept in step by encoding, reading and replaying alike, since they decide which code comes
  // next.
  struct Reader {
    h264::BitWriteBuffer bits;
    // refinement statistics
    uint32_t c0 = 0, c1 = 0, c2 = 0;
    int tableFlag = 0;
    // Set when a group is opened in the current macroblock; finishMb adapts the table just for
    // such readers.
    bool used = false;
    int group[3] = {0, 0, 0};
    // The next symbol within group; 3 means that none is left and the next call must open a new
    // group.
    int groupPosition = 3;
    // luma block flag groups
    uint32_t zeroCount = 0, oneCount = 0;
    // The flags of the current group, not inverted, with the first block in bit 3.
    uint32_t groupValue = 0;
    int groupBase = 0;
  };
  // What the collecting run hands to the encoding run: symbols, bits and values in the order in
  // which they were asked for.
  struct Collected {
    std::vector<std::vector<std::vector<int>>> symbols;  // per reader, per macroblock visit
    std::vector<bool> luma;
    std::vector<int> chroma;
  };

  // All three symbols are counted at once, including zeros that merely fill up the last group of a
  // macroblock, because the reader cannot tell those apart.
  void openGroup(Reader& reader, int s0, int s1, int s2) {
    reader.used = true;
    reader.group[0] = s0;
    reader.group[1] = s1;
    reader.group[2] = s2;
    for (int s : reader.group) (s == 0 ? reader.c0 : s == 1 ? reader.c1 : reader.c2) += 1;
    reader.groupPosition = 0;
  }

  // Each flag of the group is counted in turn (block r first, the most significant bit), and the
  // counts are halved as soon as their sum exceeds 512, after that flag.
  void countGroup(Reader& reader, uint32_t group) {
    // With 300 zeros and 212 ones, another one makes the sum 513 and the counts become 150 and 106
    // before the next flag of the same group is counted.
    for (int i = 3; i >= 0; --i) {
      ((group >> i) & 1 ? reader.oneCount : reader.zeroCount) += 1;
      if (reader.zeroCount + reader.oneCount > 512) {
        reader.zeroCount /= 2;
        reader.oneCount /= 2;
      }
    }
  }

  // The common path of the symbols that take one plain bit. Such a symbol influences no earlier
  // code, so the collecting run ignores it.
  bool flagSymbol(int fragment, SymbolKind kind, uint64_t fp, int mb, int block, bool& flag) {
    if (reading()) {
      uint32_t b = 0;
      if (!cursors_[static_cast<size_t>(fragment)].bit(b)) return false;
      flag = b != 0;
      return true;
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(fragment, kind, fp, r, nullptr)) return false;
      flag = r->value[0] != 0;
      return true;
    }
    if (collecting()) return true;
    h264::BitWriteBuffer& bits = readers_[static_cast<size_t>(fragment)].bits;
    bits.writeFlag(flag);
    SymbolRecord& r = add(fragment, kind, fp, mb, block, -1);
    r.value[0] = flag;
    r.end = bits.bitCount();
    return true;
  }

  // The value L of the magnitude step for the block's new coefficients.
  static int magnitudeCode(const NewCoefficients& n) {
    const int m = static_cast<int>(n.positions.size());
    // Needs a largest magnitude of at least 2. Maxima 2 and 3 fill the values below 2 * m, higher
    // ones start there, so readMagnitudes can tell the cases apart. Three coefficients, two of
    // them above 1 and a maximum of 5, give 3 * 3 + 1 = 10.
    if (n.m <= 3) return 2 * (n.g - 1) + (n.m - 2);
    return m * (n.m - 2) + (n.g - 1);
  }

  // The choice of the coefficients above magnitude 1 and their magnitudes; each magnitude takes
  // effect when its last bit is read, those given without bits with the last bit of the step.
  void writeMagnitudes(BlockView& v, const NewCoefficients& n, SymbolRecord* r, h264::BitWriteBuffer* bits) {
    const int m = static_cast<int>(n.positions.size());
    std::vector<int> chosen;
    int toChoose = n.g;
    for (int i = 0; i < m && toChoose > 0; ++i) {
      const bool big = std::abs(v.t(n.positions[static_cast<size_t>(i)])) > 1;
      // No flag is sent once all remaining coefficients must be chosen. With two to choose out of
      // three and the first one small, one 0 bit settles it and the other two are taken. The same
      // loop in readMagnitudes must agree.
      if (toChoose != m - i && bits != nullptr) bits->writeFlag(big);
      if (big || toChoose == m - i) {
        chosen.push_back(n.positions[static_cast<size_t>(i)]);
        --toChoose;
      }
    }
    bool hit = false;
    int left = n.g;
    std::vector<int> implicit;
    for (int p : chosen) {
      const int magnitude = std::abs(v.t(p));
      // If no earlier magnitude reached the maximum, the last one must be it and needs no bits.
      // Magnitudes 2 then 4 cost a single 0 bit; 4 then 2 cost 110 and 0.
      if (!hit && left == 1) {
        implicit.push_back(p);
        continue;
      }
      if (bits != nullptr) {
        for (int k = 0; k < magnitude - 2; ++k) bits->writeFlag(true);
        bits->writeFlag(false);
      }
      hit = hit || magnitude == n.m;
      --left;
      v.refinement[v.entry(p)] = v.t(p);
      if (r != nullptr) r->effects.push_back({bits->bitCount(), static_cast<int16_t>(v.entry(p)), v.t(p)});
    }
    // The record and the bits come as a pair, both null when collecting. The effect is added after
    // the loop so that it is dated at the end of the whole step.
    for (int p : implicit) {
      v.refinement[v.entry(p)] = v.t(p);
      if (r != nullptr) r->effects.push_back({bits->bitCount(), static_cast<int16_t>(v.entry(p)), v.t(p)});
    }
  }

  // The slice's code tables, chosen from the seed: end-of-block tables with their prefix and
  // staircase, and the significance code families.
  void chooseTables() {
    // A fixed generator seeded by the slice: the order and number of the next() calls decide the
    // tables, so adding or moving a call changes the output for every seed.
    uint64_t state = slice_.seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull;
    auto next = [&]() {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return mixBits(state);
    };
    for (int t = 0; t < 2; ++t) {
      const uint32_t n = t == 0 ? 16 : 15;
      uint8_t* table = t == 0 ? lumaEob_ : chromaEob_ + 1;
      const uint32_t prefix = next() % 4;  // k: 1, 2, 3, 0
      const uint32_t k = prefix == 3 ? 0 : prefix + 1;
      eobK_[t] = k;
      const uint32_t value = 1 + next() % 7;
      eobRuns_[t].clear();
      // The leading k entries hold the highest value, then comes a value from 1 to 7 and a
      // staircase that falls to 1, padded with zeros. For n = 16, k = 1, value 3 and runs 2, 1, 0
      // the table is 15, 3, 3, 3, 2 and then zeros.
      for (uint32_t i = 0; i < k; ++i) table[i] = static_cast<uint8_t>(n - 1);
      table[k] = static_cast<uint8_t>(value);
      uint32_t filled = k + 1;
      eobValue_[t] = value;
      for (uint32_t level = value; level >= 1 && filled < n; --level) {
        // The run is cut to the room left, so the staircase cannot pass the table's end. It is
        // stored because writeEobTable sends the runs and not the entries.
        const uint32_t run = std::min<uint32_t>(next() % 4, n - filled);
        eobRuns_[t].push_back(run);
        for (uint32_t i = 0; i < run; ++i) table[filled++] = static_cast<uint8_t>(level);
      }
      while (filled < n) table[filled++] = 0;
    }
    // Slot 0 of the chroma table is not sent; writer and reader both set it to 15.
    chromaEob_[0] = 15;
    std::fill(std::begin(codeTable_), std::end(codeTable_), uint8_t{0});
    codeCount_ = next() % 16;
    // Entries after codeCount_ are not sent and keep family 0, which readCodeTable assumes as
    // well.
    for (uint32_t i = 0; i <= codeCount_; ++i) codeTable_[i] = static_cast<uint8_t>(next() % 5);
  }

  // Sends the table as its prefix length k, the value at slot k and one run per level. k and runs
  // must be those chooseTables kept for this table.
  void writeEobTable(h264::BitWriteBuffer& bits, const uint8_t* table, uint32_t n, uint32_t k,
                     const std::vector<uint32_t>& runs) {
    static constexpr uint32_t prefixCode[4] = {7, 0, 2, 6};  // k 0: "111", 1: "0", 2: "10", 3: "110"
    static constexpr uint32_t prefixLength[4] = {3, 1, 2, 3};
    bits.writeCode(prefixCode[k], prefixLength[k]);
    const uint32_t v = table[k];
    // golomb(2): v / 2 ones, a zero, then the remainder 0 as "0", 1 as "10".
    for (uint32_t i = 0; i < v / 2; ++i) bits.writeFlag(true);
    bits.writeFlag(false);
    if (v % 2 == 0) bits.writeFlag(false);
    else bits.writeCode(2, 2);
    uint32_t filled = k + 1;
    size_t run = 0;
    // The same loop condition as in chooseTables and readEobTable: a table that fills up early
    // ends the list of runs without a mark, so all three must stop at the same level.
    for (uint32_t level = v; level >= 1 && filled < n; --level) {
      const uint32_t r = runs[run++];
      for (uint32_t i = 0; i < r; ++i) bits.writeFlag(true);  // golomb(1): ones and a zero
      bits.writeFlag(false);
      filled += r;
    }
  }


  // The reading of the codes, as the decoder reads them.
  bool lookup(BitCursor& c, const uint16_t* codes, const uint8_t* lengths, uint32_t count, uint32_t& index) {
    // Reads bit by bit and compares with the codes of the current length, which requires
    // prefix-free codes. Running out of bits returns false without readFailed_; that flag is set
    // when the bits match no code.
    uint32_t value = 0, longest = 0;
    for (uint32_t i = 0; i < count; ++i) longest = std::max<uint32_t>(longest, lengths[i]);
    for (uint32_t n = 1; n <= longest; ++n) {
      uint32_t b = 0;
      if (!c.bit(b)) return false;
      value = (value << 1) | b;
      for (uint32_t i = 0; i < count; ++i)
        if (lengths[i] == n && codes[i] == value) {
          index = i;
          return true;
        }
    }
    readFailed_ = true;
    return false;
  }

  // The inverse of writeCodeFamily, with the same families and the same default.
  bool readFamily(BitCursor& c, uint32_t family, uint32_t& value) {
    auto unaryZeros = [&](uint32_t& zeros) {
      zeros = 0;
      uint32_t b = 0;
      for (;;) {
        if (!c.bit(b)) return false;
        if (b) return true;
        ++zeros;
      }
    };
    auto family1 = [&](uint32_t& v) {
      uint32_t zeros = 0, x = 0;
      if (!unaryZeros(zeros) || !c.bit(x)) return false;
      // For 0010 there are two zeros and x = 0, so v = 2 * 3 - 0 - 1 = 5.
      v = 2 * (zeros + 1) - x - 1;
      return true;
    };
    auto family2 = [&](uint32_t& v) {
      uint32_t groups = 0, y = 0;
      do {
        if (!c.bits(2, y)) return false;
        ++groups;
      } while (y == 0);
      // For 00 10 there are two pairs and y = 2, so v = 3 * 2 - 2 = 4.
      v = 3 * groups - y;
      return true;
    };
    uint32_t b = 0;
    switch (family) {
      case 0: return unaryZeros(value);
      case 1: return family1(value);
      case 2: return family2(value);
      case 3:
        if (!c.bit(b)) return false;
        if (b) {
          value = 0;
          return true;
        }
        if (!family2(value)) return false;
        ++value;
        return true;
      default:
        if (!c.bit(b)) return false;
        if (b) {
          value = 0;
          return true;
        }
        if (!family1(value)) return false;
        ++value;
        return true;
    }
  }

  // Reads q as ones closed by a zero, then a remainder. For k = 1 cbits is 0 and no remainder
  // follows. For k = 2 cbits is 1: 1010 gives q = 1, then a 1 and the rest 0, which makes 2 + 1 +
  // 0 = 3.
  bool readGolomb(BitCursor& c, uint32_t k, uint32_t& value) {
    uint32_t cbits = 0;
    while ((2u << cbits) <= k) ++cbits;
    uint32_t q = 0, b = 0;
    for (;;) {
      if (!c.bit(b)) return false;
      if (!b) break;
      ++q;
    }
    value = k * q;
    if (cbits > 0) {
      if (!c.bit(b)) return false;
      uint32_t rest = 0;
      if (b) {
        if (!c.bits(cbits, rest)) return false;
        value += cbits + rest;
      } else if (cbits >= 2) {
        if (!c.bits(cbits - 1, rest)) return false;
        value += rest;
      }
    }
    return true;
  }

  // Rebuilds from prefix, value and runs the table that writeEobTable sent, for n entries from the
  // given slot on.
  bool readEobTable(BitCursor& c, uint8_t* table, uint32_t n) {
    uint32_t b = 0, k = 0;
    if (!c.bit(b)) return false;
    if (b == 0) {
      k = 1;
    } else {
      if (!c.bit(b)) return false;
      if (b == 0) {
        k = 2;
      } else {
        if (!c.bit(b)) return false;
        k = b == 0 ? 3 : 0;
      }
    }
    for (uint32_t i = 0; i < k; ++i) table[i] = static_cast<uint8_t>(n - 1);
    uint32_t v = 0;
    if (!readGolomb(c, 2, v)) return false;
    table[k] = static_cast<uint8_t>(v);
    uint32_t filled = k + 1;
    for (uint32_t level = v; level >= 1 && filled < n; --level) {
      uint32_t r = 0;
      if (!readGolomb(c, 1, r)) return false;
      if (filled + r > n) {
        readFailed_ = true;  // a staircase past the table's end
        return false;
      }
      for (uint32_t i = 0; i < r; ++i) table[filled++] = static_cast<uint8_t>(level);
    }
    while (filled < n) table[filled++] = 0;
    // The pointer tells the chroma table from the luma table; the chroma table's unsent slot 0 is
    // set here.
    if (table == chromaEob_ + 1) chromaEob_[0] = 15;
    return true;
  }

  // Entries that are not sent are family 0, so the table is cleared before the first bit is read.
  bool readCodeTable(BitCursor& c) {
    std::fill(std::begin(codeTable_), std::end(codeTable_), uint8_t{0});
    uint32_t count = 0;
    if (!c.bits(4, count)) return false;
    for (uint32_t i = 0; i <= count; ++i) {
      uint32_t zeros = 0, b = 0;
      // The fourth zero ends an entry without a closing one, which caps the family at 4.
      while (zeros < 4) {
        if (!c.bit(b)) return false;
        if (b) break;
        ++zeros;
      }
      codeTable_[i] = static_cast<uint8_t>(zeros);
    }
    return true;
  }

  // The magnitude step over positions start..last of the block.
  bool readMagnitudes(BitCursor& c, BlockView& v, int last, uint32_t L) {
    // The step works on the coefficients placed in the view so far, so the newest one must be
    // stored before the call. Their levels are still 1 or -1 and provide the signs.
    std::vector<int> fresh;
    for (int p = v.start; p <= last && p < v.end; ++p)
      if (v.fresh(p)) fresh.push_back(p);
    const uint32_t m = static_cast<uint32_t>(fresh.size());
    // Also keeps the divisions by m below from dividing by zero.
    if (m == 0) {
      readFailed_ = true;  // a magnitude code in a block without new coefficients
      return false;
    }
    uint32_t g = 0, M = 0;
    // The inverse of magnitudeCode. With m = 3, L = 10 is not below 6, so g = 10 % 3 + 1 = 2 and M
    // = 10 / 3 + 2 = 5; L = 3 gives g = 2 and M = 3.
    if (L < 2 * m) {
      g = L / 2 + 1;
      M = 2 + L % 2;
    } else {
      g = L % m + 1;
      M = L / m + 2;
    }
    if (g > m) {
      readFailed_ = true;
      return false;
    }
    std::vector<int> chosen;
    uint32_t toChoose = g;
    for (uint32_t i = 0; i < m && toChoose > 0; ++i) {
      bool take = toChoose == m - i;
      if (!take) {
        uint32_t b = 0;
        if (!c.bit(b)) return false;
        take = b != 0;
      }
      if (take) {
        chosen.push_back(fresh[i]);
        --toChoose;
      }
    }
    bool hit = false;
    uint32_t left = g;
    size_t given = 0;
    for (; given < chosen.size(); ++given) {
      // Without a hit so far, the last chosen coefficient has magnitude M and no bits; the loop at
      // the end assigns it.
      if (!hit && left == 1) break;
      uint32_t ones = 0, b = 1;
      // Reads one more 1 than a valid magnitude has, so that a value above M shows up. With M = 4,
      // 110 is the magnitude 4, while 111 gives 5 and is refused below.
      while (ones < M - 1) {
        if (!c.bit(b)) return false;
        if (!b) break;
        ++ones;
      }
      const uint32_t magnitude = 2 + ones;
      if (magnitude > M) {
        readFailed_ = true;  // above the block's largest magnitude
        return false;
      }
      const int p = chosen[given];
      v.refinement[v.entry(p)] = static_cast<int16_t>(v.r(p) < 0 ? -static_cast<int>(magnitude) : static_cast<int>(magnitude));
      hit = hit || magnitude == M;
      --left;
    }
    for (; given < chosen.size(); ++given) {
      const int p = chosen[given];
      v.refinement[v.entry(p)] = static_cast<int16_t>(v.r(p) < 0 ? -static_cast<int>(M) : static_cast<int>(M));
    }
    return true;
  }

  // The reading side of significance, with the same context and the same e. On failure, levels
  // already placed stay in the view.
  bool readSignificance(BlockView& v, int p, bool pending, int& count, bool& eob) {
    BitCursor& c = cursors_[0];
    int ctx = v.start;
    for (int i = v.start; i < p; ++i)
      if (!v.zeroA(i) || v.r(i) != 0) ctx = i + 1;
    uint32_t d = 0;
    if (!readFamily(c, codeTable_[ctx], d)) return false;
    eob = false;
    count = 0;
    if (pending) {
      int lastNew = v.start - 1;
      for (int i = v.start; i < p; ++i)
        if (v.fresh(i)) lastNew = i;
      uint32_t e = 0;
      for (int i = lastNew + 1; i < v.end; ++i) e += v.zeroA(i) ? 1 : 0;
      const uint32_t t = v.chroma() ? chromaEob_[ctx] : lumaEob_[ctx];
      // This test comes first: codes above e are ends with magnitudes whatever the end value is.
      // With e = 5, d = 6 gives the magnitude value 0.
      if (e < d) {
        eob = true;
        return readMagnitudes(c, v, v.end - 1, d - e - 1);
      }
      if (d == std::min(t, e)) {
        eob = true;
        return true;
      }
      // Undoes the shift that made room for the end code; a d equal to the end value has already
      // returned.
      if (t < d) --d;
    }
    // The run: d positions with a zero accumulated coefficient are passed.
    int q = p;
    uint32_t passed = 0;
    for (;; ++q) {
      if (q >= v.end) {
        readFailed_ = true;  // a run past the block's last position
        return false;
      }
      if (!v.zeroA(q)) continue;
      if (passed == d) break;
      ++passed;
    }
    count = static_cast<int>(d) + 1;
    uint32_t sign = 0;
    if (!c.bit(sign)) return false;
    v.refinement[v.entry(q)] = static_cast<int16_t>(sign ? -1 : 1);
    bool later = false;
    // Without a later zero position this coefficient ends the block, so the magnitude code follows
    // at once, where 0 stands for none above 1.
    for (int i = q + 1; i < v.end && !later; ++i) later = v.zeroA(i);
    if (!later) {
      uint32_t magnitudes = 0;
      if (!readFamily(c, codeTable_[ctx], magnitudes)) return false;
      if (magnitudes > 0) return readMagnitudes(c, v, v.end - 1, magnitudes - 1);
    }
    return true;
  }

  // The reading side of significanceRun. Unless it is the last one, the coefficient is only
  // reported through run and level, and it has to be in the view before the next call, because the
  // magnitude step looks for it there.
  bool readRun(BitCursor& c, BlockView& v, int p, bool first, int lastZero, int& run, int& level, bool& eob) {
    uint32_t d = 0;
    if (!readFamily(c, codeTable_[p], d)) return false;
    // Starts at 1 for p itself, which is taken to have a zero accumulated coefficient.
    uint32_t count = 1;
    for (int i = p + 1; i <= lastZero; ++i) count += v.zeroA(i) ? 1 : 0;
    run = 0;
    level = 0;
    eob = false;
    if (count < d) {
      eob = true;
      return readMagnitudes(c, v, lastZero, d - count - 1);
    }
    const uint32_t e = std::min<uint32_t>(v.chroma() ? chromaEob_[p] : lumaEob_[p], count);
    if (!first) {
      if (d == e) {
        eob = true;
        return true;
      }
      if (d > e) --d;
    }
    // Just a first code with d equal to count gets here: larger codes returned above, and for
    // later codes the end value and the shift keep d below count.
    if (d + 1 > count) {
      readFailed_ = true;  // a run past the block's last zero
      return false;
    }
    run = static_cast<int>(d);
    uint32_t sign = 0;
    if (!c.bit(sign)) return false;
    level = sign ? -1 : 1;
    if (count == d + 1) {
      eob = true;
      // Stored before the magnitudes are read, because readMagnitudes looks for new coefficients
      // in the view and this one may be among those above 1.
      v.refinement[v.entry(lastZero)] = static_cast<int16_t>(level);
      uint32_t magnitudes = 0;
      if (!readFamily(c, codeTable_[p], magnitudes)) return false;
      if (magnitudes > 0) return readMagnitudes(c, v, lastZero, magnitudes - 1);
    }
    return true;
  }

  std::vector<Reader> readers_;
  Collected collected_;
  Collected planned_;
  // Per fragment, the macroblock visit and the symbol within it that the encoding run has reached
  // in planned_.
  std::vector<size_t> plannedVisit_, plannedSymbol_;
  // The index of the next collected luma bit or chroma value; it moves by one per call, not per
  // run.
  size_t lumaCursor_ = 0, chromaCursor_ = 0;
  uint32_t lumaRunLeft_ = 0, chromaRunLeft_ = 0;
  bool lumaValue_ = false;
  int chromaValue_ = 0;
  // Indexed by the position context: the code for the end of a luma or chroma block, and the code
  // family used there.
  uint8_t lumaEob_[16] = {}, chromaEob_[16] = {}, codeTable_[16] = {};
  uint32_t codeCount_ = 0;
  // Index 0 is the luma table and 1 the chroma table, as for eobRuns_.
  uint32_t eobK_[2] = {0, 0}, eobValue_[2] = {0, 0};
  std::vector<uint32_t> eobRuns_[2];
};

}  // namespace

std::unique_ptr<RefinementCoder> makeCavlcRefinementCoder() { return std::make_unique<CavlcRefinementCoder>(); }

}  // namespace synth
