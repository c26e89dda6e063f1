/*
 * Turns MbSyntax descriptions of macroblocks into H.264 slice data, as CAVLC codes or CABAC bins,
 * for I, P and B slices and for scalable layers. A caller starts a slice, writes its macroblocks
 * in decoding order and finishes it; the bit buffer passed at the start is used until then. What
 * later macroblocks need as context is kept in one MbRecord per macroblock, marked with its slice
 * index; the writing methods look up left and above neighbours there while they fill the current
 * record step by step. An optional listing gets a text line per macroblock, built once its syntax
 * is written.
 */
#include "mb_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "macroblock/cabac_tables.h"
#include "residual_coding.h"

namespace synth {

namespace {

// Raster indices of the 4x4 blocks in coding order: the four blocks of an 8x8 block, then the next
// 8x8 block. The third entry is 4, the block below block 0. In this order the left and above
// blocks inside the macroblock are written before the block that uses them as context.
constexpr int kCodingOrder4x4[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// Raster index of the first 4x4 block of each 8x8 block; adding 0, 1, 4 and 5 gives its four
// blocks.
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};

// Bit 3 of the raster index tells the lower half, bit 1 the right half: block 13 (row 3, column 1)
// gives 2 + 0 = 2.
int block8x8Of(int block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

// The partitions of an inter macroblock: first 8x8 block, width and height in 8x8 blocks, and
// the raster index of its top-left 4x4 block.
struct Partition {
  int first8x8, width8, height8, block;
};

// Fills parts in coding order and returns their number. Modes without partitions give 0, so
// writeMotion has nothing to write for a direct 16x16 macroblock; entries beyond the count stay
// unset.
int partitionsOf(int mode, Partition parts[4]) {
  switch (mode) {
    case Mode16x16:
      parts[0] = {0, 2, 2, 0};
      return 1;
    case Mode16x8:
      parts[0] = {0, 2, 1, 0};
      parts[1] = {2, 2, 1, 8};
      return 2;
    case Mode8x16:
      parts[0] = {0, 1, 2, 0};
      parts[1] = {1, 1, 2, 2};
      return 2;
    case Mode8x8:
    case Mode8x8Ref0:
      for (int k = 0; k < 4; ++k) parts[k] = {k, 1, 1, kTopLeft4x4Of8x8[k]};
      return 4;
    default:
      return 0;
  }
}

// The bins of the B-slice mb_type values 3 to 22 after the first (Table 9-37), and the prefix of
// the intra types.
const char* const kBMbTypeBins[23] = {
    "",       "00",      "01",      "10000",   "10001",   "10010",   "10011",   "10100",
    "10101",  "10110",   "10111",   "11110",   "110000",  "110001",  "110010",  "110011",
    "110100", "110101",  "110110",  "110111",  "111000",  "111001",  "11111"};
constexpr const char* kBIntraPrefixBins = "11101";

}  // namespace

// Intra types count 0 for NxN, 1 to 24 for Intra16x16 and 25 for I_PCM; P slices put 5 inter types
// before them, B slices 23. ModeIntra16 + 13 is therefore 14, 19 or 37 in an I, P or B slice.
// Inter types of P slices rely on the order of the mode constants from Mode16x16 on. A skipped
// macroblock has no mb_type and must not be passed here.
uint32_t codedMbType(const MbSyntax& m, int sliceType) {
  uint32_t intra = 0;
  if (m.mbMode == ModeIntraNxN) intra = 0;
  else if (m.mbMode == ModePcm) intra = 25;
  else if (m.mbMode >= ModeIntra16 && m.mbMode < ModePcm) intra = static_cast<uint32_t>(m.mbMode - ModeIntra16 + 1);
  const bool isIntra = isIntraMode(m.mbMode);
  if (sliceType == 2) return intra;
  if (sliceType == 0) return isIntra ? 5 + intra : static_cast<uint32_t>(m.mbMode - Mode16x16);
  if (isIntra) return 23 + intra;
  // In a B slice ModeSkip without the skipped flag is B_Direct_16x16, type 0.
  switch (m.mbMode) {
    case ModeSkip:
      return 0;
    case Mode16x16:
      return m.listUse[0];  // 1 L0, 2 L1, 3 Bi
    case Mode16x8:
    case Mode8x16: {
      // The second partition begins at 8x8 block 2 for 16x8 and at block 1 for 8x16. The table
      // holds the 16x8 types and 8x16 is one higher: list 1 followed by both lists gives 14 for
      // 16x8 and 15 for 8x16. Zero entries belong to a list use of 0, which a non-direct partition
      // must not have.
      const int second = m.mbMode == Mode16x8 ? 2 : 1;
      static constexpr uint32_t pairs[4][4] = {{0, 0, 0, 0}, {0, 4, 8, 12}, {0, 10, 6, 14}, {0, 16, 18, 20}};
      return pairs[m.listUse[0]][m.listUse[second]] + (m.mbMode == Mode8x16 ? 1 : 0);
    }
    default:
      return 22;  // B_8x8
  }
}

uint32_t codedSubMbType(const MbSyntax& m, int block, int sliceType) {
  const int mode = m.blockModes[block];
  if (sliceType == 0) return static_cast<uint32_t>(mode - Block8x8);
  // Has to be 1 to 3 for blocks that are not direct, as use - 1 is unsigned. Types for 8x4 and 4x8
  // alternate: Block4x8 with both lists is 5 + 2 * 2 = 9.
  const uint32_t use = m.listUse[block];  // 1, 2, 3
  switch (mode) {
    case BlockDirect: return 0;
    case Block8x8: return use;
    case Block8x4: return 4 + 2 * (use - 1);
    case Block4x8: return 5 + 2 * (use - 1);
    default: return 10 + (use - 1);
  }
}

SliceDataWriter::SliceDataWriter(uint32_t widthInMbs, uint32_t heightInMbs)
    : widthInMbs_(widthInMbs), heightInMbs_(heightInMbs), records_(size_t{widthInMbs} * heightInMbs) {}

void SliceDataWriter::startSlice(const SliceSyntax& slice, int32_t sliceIndex, h264::BitWriteBuffer& bits) {
  slice_ = slice;
  sliceIndex_ = sliceIndex;
  bits_ = &bits;
  pendingSkips_ = 0;
  if (slice.cabac) cabac_.start(bits, slice.sliceQp, slice.sliceType == 2 ? -1 : slice.cabacInitIdc);
}

void SliceDataWriter::finishSlice() {
  if (slice_.cabac) return;  // the flush of the last end_of_slice_flag ended with the stop bit
  // A slice that ends in skipped macroblocks closes with their run. After a coded macroblock the
  // count is 0 and no run may follow.
  if (pendingSkips_ != 0) bits_->writeUe(pendingSkips_);
  pendingSkips_ = 0;
  bits_->writeTrailingBits();
}

const MbRecord* SliceDataWriter::neighbourMb(uint32_t mb, int dx, int dy) const {
  // Signed coordinates make the picture edge visible: with a width of 11, the left neighbour of
  // macroblock 11 has x = -1 and is absent, where plain subtraction would give macroblock 10 of
  // the row above.
  const int x = static_cast<int>(mb % widthInMbs_) + dx, y = static_cast<int>(mb / widthInMbs_) + dy;
  if (x < 0 || y < 0 || x >= static_cast<int>(widthInMbs_) || y >= static_cast<int>(heightInMbs_)) return nullptr;
  const MbRecord& record = records_[static_cast<size_t>(y) * widthInMbs_ + static_cast<size_t>(x)];
  return record.slice == sliceIndex_ ? &record : nullptr;
}

// The 4x4 luma block next to `block` (raster) of mb in direction (dx, dy), inside the
// macroblock (own) or in the neighbouring one.
SliceDataWriter::Block SliceDataWriter::lumaNeighbour(uint32_t mb, int block, int dx, int dy) const {
  // A position outside the macroblock wraps into the neighbour: block 4 looking left has x = -1, y
  // = 1 and becomes block 7 of the left macroblock. Inside, the record is current_, so
  // writeMacroblock has to set it before any lookup. For an unavailable neighbour result.mb is
  // null and the block index means nothing.
  const int x = (block & 3) + dx, y = (block >> 2) + dy;
  Block result;
  if (x >= 0 && x < 4 && y >= 0 && y < 4) {
    result.mb = current_;
    result.block = 4 * y + x;
    result.own = true;
    return result;
  }
  result.mb = neighbourMb(mb, x < 0 ? -1 : 0, y < 0 ? -1 : 0);
  result.block = 4 * ((y + 4) % 4) + (x + 4) % 4;
  return result;
}

SliceDataWriter::Block SliceDataWriter::chromaNeighbour(uint32_t mb, int block, int dx, int dy) const {
  // Same scheme on the 2x2 chroma blocks: block 1 looking up lands on block 3 of the macroblock
  // above.
  const int x = (block & 1) + dx, y = (block >> 1) + dy;
  Block result;
  if (x >= 0 && x < 2 && y >= 0 && y < 2) {
    result.mb = current_;
    result.block = 2 * y + x;
    result.own = true;
    return result;
  }
  result.mb = neighbourMb(mb, x < 0 ? -1 : 0, y < 0 ? -1 : 0);
  result.block = 2 * ((y + 2) % 2) + (x + 2) % 2;
  return result;
}

// The nC that selects the coeff_token table: the average of the left and above counts rounded up
// (3 and 6 give 5), the one that exists, or 0 when neither does. It reads counts stored by
// writeLumaBlock, so blocks have to be written in coding order.
int SliceDataWriter::lumaNc(uint32_t mb, int block) const {
  const Block a = lumaNeighbour(mb, block, -1, 0), b = lumaNeighbour(mb, block, 0, -1);
  const int nA = a.mb != nullptr ? a.mb->totalCoeff[a.block] : -1;
  const int nB = b.mb != nullptr ? b.mb->totalCoeff[b.block] : -1;
  if (nA >= 0 && nB >= 0) return (nA + nB + 1) >> 1;
  return nA >= 0 ? nA : nB >= 0 ? nB : 0;
}

int SliceDataWriter::chromaNc(uint32_t mb, int component, int block) const {
  const Block a = chromaNeighbour(mb, block, -1, 0), b = chromaNeighbour(mb, block, 0, -1);
  const int nA = a.mb != nullptr ? a.mb->chromaTotalCoeff[component][a.block] : -1;
  const int nB = b.mb != nullptr ? b.mb->chromaTotalCoeff[component][b.block] : -1;
  if (nA >= 0 && nB >= 0) return (nA + nB + 1) >> 1;
  return nA >= 0 ? nA : nB >= 0 ? nB : 0;
}

// The smaller of the left and above modes, or DC (2) as soon as one of them is unavailable. An
// inter neighbour counts as unavailable under constrained intra prediction; otherwise a neighbour
// that is not Intra NxN counts as DC. Neighbouring macroblocks are judged by the final fields,
// which the caller supplies, and not by the coded mode, because a base-mode macroblock is recorded
// without a type of its own.
int SliceDataWriter::predictedIntra4Mode(uint32_t mb, uint32_t block, const MbSyntax& current) const {
  auto modeOf = [&](int dx, int dy) {
    const int x = static_cast<int>(block & 3) + dx, y = static_cast<int>(block >> 2) + dy;
    if (x >= 0 && y >= 0) return static_cast<int>(current.intra4Modes[4 * y + x]);
    const MbRecord* n = neighbourMb(mb, x < 0 ? -1 : 0, y < 0 ? -1 : 0);
    if (n == nullptr || (slice_.constrainedIntraPred && n->finalInter)) return -1;
    return n->finalIntraNxN ? static_cast<int>(n->finalIntra4Modes[4 * ((y + 4) % 4) + (x + 4) % 4]) : 2;
  };
  const int a = modeOf(-1, 0), b = modeOf(0, -1);
  if (a < 0 || b < 0) return 2;
  return std::min(a, b);
}

void SliceDataWriter::writeFlagCoded(bool value, int ctxIdx) {
  if (slice_.cabac) cabac_.decision(ctxIdx, value ? 1 : 0);
  else bits_->writeFlag(value);
}

// CAVLC has no flag per macroblock: skips are counted and the run is written ahead of the next
// coded macroblock, even when it is 0. CABAC writes mb_skip_flag at once, with a context that
// counts the available neighbours that are not skipped.
void SliceDataWriter::writeSkip(uint32_t mb, bool skipped) {
  if (!slice_.cabac) {
    if (skipped) {
      ++pendingSkips_;
    } else {
      bits_->writeUe(pendingSkips_);
      pendingSkips_ = 0;
    }
    return;
  }
  const MbRecord* a = neighbourMb(mb, -1, 0);
  const MbRecord* b = neighbourMb(mb, 0, -1);
  const int inc = (a != nullptr && !a->skipped ? 1 : 0) + (b != nullptr && !b->skipped ? 1 : 0);
  cabac_.decision((isBSlice() ? h264::kCtxIdxOffsetMbSkipFlagB : h264::kCtxIdxOffsetMbSkipFlagP) + inc, skipped);
}

// The bins of an intra mb_type after its first one: I_PCM with a terminating bin, Intra16x16
// with luma cbp, chroma cbp and prediction mode. In I slices the contexts are those of the I
// table (ctxBase 3), in P and B slices those of the suffix.
void SliceDataWriter::writeIntraMbTypeBins(int ctxBase, bool suffix, const MbSyntax& m, uint32_t mb) {
  if (m.mbMode == ModeIntraNxN) {
    if (suffix) cabac_.decision(ctxBase, 0);
    return;
  }
  static_cast<void>(mb);
  if (suffix) cabac_.decision(ctxBase, 1);
  // The terminating bin flushes the arithmetic coder, so that writeMacroblock can put raw samples
  // behind it and restart the coder.
  if (m.mbMode == ModePcm) {
    cabac_.terminate(1);
    return;
  }
  cabac_.terminate(0);
  const int value = m.mbMode - ModeIntra16;
  const uint32_t luma = value / 12, chroma = (value / 4) % 3, pred = value % 4;
  cabac_.decision(ctxBase + (suffix ? 1 : 3), luma);
  cabac_.decision(ctxBase + (suffix ? 2 : 4), chroma != 0);
  if (chroma != 0) cabac_.decision(ctxBase + (suffix ? 2 : 5), chroma == 2);
  cabac_.decision(ctxBase + (suffix ? 3 : 6), pred >> 1);
  cabac_.decision(ctxBase + (suffix ? 3 : 7), pred & 1);
}

void SliceDataWriter::writeMbType(uint32_t mb, const MbSyntax& m) {
  const uint32_t value = codedMbType(m, slice_.sliceType);
  if (!slice_.cabac) {
    bits_->writeUe(value);
    return;
  }
  const MbRecord* a = neighbourMb(mb, -1, 0);
  const MbRecord* b = neighbourMb(mb, 0, -1);
  if (isISlice()) {
    // Counts an available neighbour unless it is a plain Intra NxN one. Base-mode macroblocks
    // count as well, since their recorded mode is ModeSkip.
    auto condition = [](const MbRecord* n) { return n != nullptr && !(n->mode == ModeIntraNxN && !n->baseMode) ? 1 : 0; };
    const int inc = condition(a) + condition(b);
    if (m.mbMode == ModeIntraNxN) {
      cabac_.decision(h264::kCtxIdxOffsetMbTypeI + inc, 0);
      return;
    }
    cabac_.decision(h264::kCtxIdxOffsetMbTypeI + inc, 1);
    writeIntraMbTypeBins(h264::kCtxIdxOffsetMbTypeI, false, m, mb);
    return;
  }
  if (slice_.sliceType == 0) {
    const int c = h264::kCtxIdxOffsetMbTypePPrefix;
    if (isIntraMode(m.mbMode)) {
      cabac_.decision(c, 1);
      writeIntraMbTypeBins(h264::kCtxIdxOffsetMbTypePSuffix, true, m, mb);
      return;
    }
    cabac_.decision(c, 0);
    // After the 0 that says inter: 16x16 is 00, 8x8 is 01, 8x16 is 10 and 16x8 is 11. P_8x8ref0
    // has no CABAC form, so Mode8x8Ref0 belongs to CAVLC slices.
    const bool split = m.mbMode == Mode16x8 || m.mbMode == Mode8x16;
    cabac_.decision(c + 1, split);
    if (split) cabac_.decision(c + 3, m.mbMode == Mode16x8);
    else cabac_.decision(c + 2, m.mbMode == Mode8x8);
    return;
  }
  // Skipped, direct 16x16 and base-mode neighbours do not raise the context; the last kind is
  // recorded as ModeSkip.
  auto condition = [](const MbRecord* n) { return n != nullptr && n->mode != ModeSkip ? 1 : 0; };
  const int c = h264::kCtxIdxOffsetMbTypeBPrefix;
  cabac_.decision(c + condition(a) + condition(b), value != 0);
  if (value == 0) return;
  // The table is indexed by mb_type and leaves out the first bin, written above; entry 0 is not
  // reached. Type 12 gives 110000 with context offsets 3, 4, 5, 5, 5, 5. In type 1 the second bin
  // follows a 0 and takes 5 instead of 4. Intra types share one prefix and go on with the suffix
  // bins.
  const char* bins = isIntraMode(m.mbMode) ? kBIntraPrefixBins : kBMbTypeBins[value];
  for (int i = 0; bins[i] != '\0'; ++i) {
    const int ctx = i == 0 ? 3 : i == 1 ? (bins[0] == '1' ? 4 : 5) : 5;
    cabac_.decision(c + ctx, bins[i] == '1');
  }
  if (isIntraMode(m.mbMode)) writeIntraMbTypeBins(h264::kCtxIdxOffsetMbTypeBSuffix, true, m, mb);
}

void SliceDataWriter::writeSubMbTypes(const MbSyntax& m) {
  for (int k = 0; k < 4; ++k) {
    const uint32_t value = codedSubMbType(m, k, slice_.sliceType);
    if (!slice_.cabac) {
      bits_->writeUe(value);
      continue;
    }
    if (slice_.sliceType == 0) {
      const int c = h264::kCtxIdxOffsetSubMbTypeP;
      // P types 0 to 3 become 1, 00, 011 and 010; the last two bins do not follow numeric order.
      cabac_.decision(c, value == 0);
      if (value == 0) continue;
      cabac_.decision(c + 1, value != 1);
      if (value != 1) cabac_.decision(c + 2, value == 2);
      continue;
    }
    // B: 0 "0"; 1, 2 "10x"; 3 to 6 "110xx"; 7 to 10 "1110xx"; 11, 12 "1111x".
    const int c = h264::kCtxIdxOffsetSubMbTypeB;
    // Type 9, for example, goes out as 1, 1, 1, 0 and then 9 - 7 = 2 in two bits, 1 and 0.
    cabac_.decision(c, value != 0);
    if (value == 0) continue;
    cabac_.decision(c + 1, value >= 3);
    if (value < 3) {
      cabac_.decision(c + 3, value == 2);
      continue;
    }
    cabac_.decision(c + 2, value >= 7);
    if (value < 7) {
      cabac_.decision(c + 3, (value - 3) >> 1);
      cabac_.decision(c + 3, (value - 3) & 1);
    } else if (value < 11) {
      cabac_.decision(c + 3, 0);
      cabac_.decision(c + 3, (value - 7) >> 1);
      cabac_.decision(c + 3, (value - 7) & 1);
    } else {
      cabac_.decision(c + 3, 1);
      cabac_.decision(c + 3, value == 12);
    }
  }
}

void SliceDataWriter::writeRefIdx(uint32_t mb, const MbSyntax& m, int list, int block, int value) {
  static_cast<void>(m);
  const int range = slice_.numRefIdxActive[list];
  if (!slice_.cabac) {
    // With two active references ref_idx is a single inverted bit, 1 for index 0. writeMotion does
    // not call this for fewer than two.
    if (range == 2) bits_->writeFlag(value == 0);
    else bits_->writeUe(static_cast<uint32_t>(value));
    return;
  }
  // A neighbour raises the context when its reference index in this list is above 0. Direct blocks
  // and skipped or intra macroblocks do not count, nor do partitions that take their reference
  // from the base layer, because writeMotion records -1 for them.
  auto condition = [&](const Block& n) {
    if (n.mb == nullptr) return 0;
    const MbRecord& r = *n.mb;
    if (r.mode == ModeSkip || isIntraMode(r.mode)) return 0;
    const int k = block8x8Of(n.block);
    if ((r.mode == Mode8x8) && r.blockModes[k] == BlockDirect) return 0;
    return r.refIdx[list][k] > 0 ? 1 : 0;
  };
  const int inc = condition(lumaNeighbour(mb, block, -1, 0)) + 2 * condition(lumaNeighbour(mb, block, 0, -1));
  const int c = h264::kCtxIdxOffsetRefIdx;
  cabac_.decision(c + inc, value > 0);
  // Unary code closed by a 0: index 2 gives 1, 1, 0 with context offsets inc, 4 and 5.
  for (int i = 1; i <= value; ++i) cabac_.decision(c + (i == 1 ? 4 : 5), i < value);
}

void SliceDataWriter::writeMvd(uint32_t mb, int list, int block, Mv mvd) {
  if (!slice_.cabac) {
    bits_->writeSe(mvd.x);
    bits_->writeSe(mvd.y);
    return;
  }
  // Horizontal first, then vertical. The context of the first bin depends on the summed magnitudes
  // of the left and above differences: below 3, 3 to 32, or more. These are differences, not
  // vectors, so writeMotion has to store them in the record as it goes.
  for (int component = 0; component < 2; ++component) {
    auto absOf = [&](const Block& n) -> uint32_t {
      if (n.mb == nullptr || n.mb->mode == ModeSkip || isIntraMode(n.mb->mode)) return 0;
      const Mv& v = n.mb->mvd[list][n.block];
      return static_cast<uint32_t>(std::abs(component == 0 ? v.x : v.y));
    };
    const uint32_t sum = absOf(lumaNeighbour(mb, block, -1, 0)) + absOf(lumaNeighbour(mb, block, 0, -1));
    const int c = component == 0 ? h264::kCtxIdxOffsetMvdX : h264::kCtxIdxOffsetMvdY;
    const int value = component == 0 ? mvd.x : mvd.y;
    const uint32_t magnitude = static_cast<uint32_t>(std::abs(value));
    cabac_.decision(c + (sum < 3 ? 0 : sum <= 32 ? 1 : 2), magnitude != 0);
    if (magnitude == 0) continue;
    static constexpr int prefixInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    // Magnitudes are unary up to 9, and the rest follows as an Exp-Golomb bypass code of order 3.
    // A magnitude of 2 gives 1, 1, 0; a magnitude of 12 gives nine ones and the suffix 3. The sign
    // comes last, and a zero has none.
    const uint32_t prefix = std::min<uint32_t>(magnitude, 9);
    for (uint32_t i = 1; i < prefix; ++i) cabac_.decision(c + prefixInc[i], 1);
    if (prefix < 9) cabac_.decision(c + prefixInc[prefix], 0);
    else cabac_.expGolombBypass(magnitude - 9, 3);
    cabac_.bypass(value < 0);
  }
}

// Writes the motion syntax in its fixed order: motion prediction flags of both lists, reference
// indices of list 0 then list 1, vector differences of list 0 then list 1. Each group needs its
// own pass over the partitions. On the way the current record receives the indices and differences
// that serve as context for later blocks and as input for the listing.
void SliceDataWriter::writeMotion(uint32_t mb, const MbSyntax& m, bool enhancement) {
  Partition parts[4];
  const int count = partitionsOf(m.mbMode, parts);
  const int lists = isBSlice() ? 2 : 1;
  auto uses = [&](const Partition& p, int list) { return ((m.listUse[p.first8x8] >> list) & 1) != 0; };
  auto direct = [&](const Partition& p) { return m.mbMode == Mode8x8 && m.blockModes[p.first8x8] == BlockDirect; };
  const bool mayUseBase = enhancement && slice_.hasBase && m.inCropWindow;
  auto fromBase = [&](int list, const Partition& p) {
    return enhancement && slice_.adaptivePrediction && ((m.motionPredFlags[list] >> p.block) & 1) != 0;
  };
  if (mayUseBase && slice_.adaptiveMotionPrediction)
    for (int list = 0; list < lists; ++list)
      for (int i = 0; i < count; ++i)
        if (uses(parts[i], list) && !direct(parts[i]))
          writeFlagCoded(((m.motionPredFlags[list] >> parts[i].block) & 1) != 0,
                         CabacWriter::MotionPredictionContext + list);
  for (int list = 0; list < lists; ++list) {
    for (int i = 0; i < count; ++i) {
      const Partition& p = parts[i];
      for (int r = 0; r < p.height8; ++r)
        for (int c = 0; c < p.width8; ++c) {
          const int k = p.first8x8 + 2 * r + c;
          // Recorded for each 8x8 block the partition covers, also when no ref_idx is written. The
          // -1 stands for an unused list or a reference taken from the base layer.
          current_->refIdx[list][k] = uses(p, list) && !fromBase(list, p) ? m.refIdx[list][p.first8x8] : -1;
        }
      if (!uses(p, list) || direct(p) || fromBase(list, p) || m.mbMode == Mode8x8Ref0) continue;
      // With one active reference the index is not in the stream and the decoder infers 0.
      if (slice_.numRefIdxActive[list] > 1) writeRefIdx(mb, m, list, p.block, m.refIdx[list][p.first8x8]);
    }
  }
  for (int list = 0; list < lists; ++list) {
    for (int i = 0; i < count; ++i) {
      const Partition& p = parts[i];
      if (!uses(p, list)) continue;
      std::vector<std::pair<int, int>> subs;  // top-left 4x4 block and size in 4x4 blocks
      if (m.mbMode != Mode8x8 && m.mbMode != Mode8x8Ref0) {
        // Sizes are packed as width + 10 * height in 4x4 blocks: a 16x8 partition is 4 + 20 = 24
        // and is unpacked below with % 10 and / 10. Direct blocks add no entry, so no difference
        // is written for them.
        subs.push_back({p.block, p.width8 * 2 + 10 * p.height8 * 2});
      } else {
        switch (m.blockModes[p.first8x8]) {
          case BlockDirect: break;
          case Block8x8: subs.push_back({p.block, 2 + 10 * 2}); break;
          case Block8x4: subs = {{p.block, 2 + 10}, {p.block + 4, 2 + 10}}; break;
          case Block4x8: subs = {{p.block, 1 + 20}, {p.block + 1, 1 + 20}}; break;
          default: subs = {{p.block, 11}, {p.block + 1, 11}, {p.block + 4, 11}, {p.block + 5, 11}}; break;
        }
      }
      for (const auto& [block, size] : subs) {
        const Mv mvd = m.mvd[list][block];
        writeMvd(mb, list, block, mvd);
        const int w = size % 10, h = size / 10;
        // The difference is spread over all 4x4 blocks of the partition, because a later neighbour
        // may touch any of them when writeMvd forms its context.
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) current_->mvd[list][block + 4 * y + x] = mvd;
      }
    }
  }
}

void SliceDataWriter::writeIntraModes(uint32_t mb, const MbSyntax& m) {
  if (m.mbMode == ModeIntraNxN) {
    for (int block : kCodingOrder4x4) {
      const int predicted = predictedIntra4Mode(mb, static_cast<uint32_t>(block), m);
      const int mode = m.intra4Modes[block];
      // The predicted mode has its own flag, so modes above it move down by one to fit 3 bits:
      // with prediction 2, mode 4 is sent as 3 and mode 1 as 1. When both are equal this value is
      // not used.
      const uint32_t rem = static_cast<uint32_t>(mode < predicted ? mode : mode - 1);
      // Kept for list(), which shows the modes as read, with -1 for a predicted one.
      codedIntraModes_[block] = static_cast<int8_t>(mode == predicted ? -1 : static_cast<int>(rem));
      if (!slice_.cabac) {
        bits_->writeFlag(mode == predicted);
        if (mode != predicted) bits_->writeCode(rem, 3);
        continue;
      }
      cabac_.decision(h264::kCtxIdxOffsetPrevIntraPredModeFlag, mode == predicted);
      // CABAC sends the lowest bit first: 6 goes out as 0, 1, 1.
      if (mode != predicted)
        for (int bit = 0; bit < 3; ++bit) cabac_.decision(h264::kCtxIdxOffsetRemIntraPredMode, (rem >> bit) & 1);
    }
  }
  const uint32_t chroma = static_cast<uint32_t>(m.chromaMode);
  if (!slice_.cabac) {
    bits_->writeUe(chroma);
    return;
  }
  auto condition = [](const MbRecord* n) {
    return n != nullptr && isIntraMode(n->mode) && n->mode != ModePcm && n->chromaMode != 0 ? 1 : 0;
  };
  const int inc = condition(neighbourMb(mb, -1, 0)) + condition(neighbourMb(mb, 0, -1));
  const int c = h264::kCtxIdxOffsetIntraChromaPredMode;
  cabac_.decision(c + inc, chroma != 0);
  // Truncated unary with a maximum of 3: mode 1 is 1, 0, mode 2 is 1, 1, 0 and mode 3 is 1, 1, 1
  // without a closing 0.
  for (uint32_t i = 1; i <= chroma && i < 3; ++i) cabac_.decision(c + 3, i < chroma);
}

void SliceDataWriter::writeCbp(uint32_t mb, const MbSyntax& m) {
  // Luma bits 0 to 3, chroma from bit 4 on: luma 5 with chroma 2 is 37. CAVLC maps this through
  // different tables for Intra NxN and for the others; a base-mode macroblock takes the latter.
  const uint32_t cbp = m.cbpLuma | (m.cbpChroma << 4);
  if (!slice_.cabac) {
    bits_->writeUe(codedBlockPatternCodeNum(cbp, m.mbMode == ModeIntraNxN && !m.baseMode));
    return;
  }
  // The context counts neighbours whose luma bit is clear. Absent and I_PCM ones give 0, as if
  // they were coded.
  auto lumaCondition = [](const Block& n) {
    if (n.mb == nullptr || n.mb->mode == ModePcm) return 0;
    return ((n.mb->cbpLuma >> block8x8Of(n.block)) & 1) != 0 ? 0 : 1;
  };
  // Neighbours inside the macroblock are read from m, because writeResidual stores the pattern in
  // the record after this call.
  for (int b8 = 0; b8 < 4; ++b8) {
    const int block = kTopLeft4x4Of8x8[b8];
    const int condA = (b8 & 1) != 0 ? static_cast<int>(((m.cbpLuma >> (b8 - 1)) & 1) ^ 1)
                                    : lumaCondition(lumaNeighbour(mb, block, -1, 0));
    const int condB = b8 >= 2 ? static_cast<int>(((m.cbpLuma >> (b8 - 2)) & 1) ^ 1)
                              : lumaCondition(lumaNeighbour(mb, block, 0, -1));
    cabac_.decision(h264::kCtxIdxOffsetCodedBlockPatternLuma + condA + 2 * condB, (m.cbpLuma >> b8) & 1);
  }
  auto chromaCondition = [](const MbRecord* n, uint32_t atLeast) {
    if (n == nullptr) return 0;
    if (n->mode == ModePcm) return 1;
    return n->cbpChroma >= atLeast ? 1 : 0;
  };
  const MbRecord* a = neighbourMb(mb, -1, 0);
  const MbRecord* b = neighbourMb(mb, 0, -1);
  const int c = h264::kCtxIdxOffsetCodedBlockPatternChroma;
  cabac_.decision(c + chromaCondition(a, 1) + 2 * chromaCondition(b, 1), m.cbpChroma != 0);
  if (m.cbpChroma != 0) cabac_.decision(c + 4 + chromaCondition(a, 2) + 2 * chromaCondition(b, 2), m.cbpChroma == 2);
}

// Bits 0 to 15 are the luma blocks, 16 to 23 chroma AC, 24 and 25 chroma DC, 26 the Intra16x16
// luma DC. Without a neighbour the block counts as coded when the current macroblock is intra, so
// the record's mode has to be set before residuals are written.
int SliceDataWriter::codedBlockCondition(const MbRecord* n, int bit) const {
  if (n == nullptr) return isIntraMode(current_->mode) ? 1 : 0;
  if (n->mode == ModePcm) return 1;
  return static_cast<int>((n->codedBlockBits >> bit) & 1);
}

// One residual block in CABAC: coded_block_flag (context cbfCtx), the significance map and the
// levels in reverse scan order (clause 9.3.2 and 9.3.3.1.3).
void SliceDataWriter::writeCabacBlock(int cat, int cbfCtx, const int16_t* levels, int count) {
  int last = -1;
  for (int i = 0; i < count; ++i)
    if (levels[i] != 0) last = i;
  cabac_.decision(cbfCtx, last >= 0);
  if (last < 0) return;
  const int significant = h264::significantCoeffFlagCtxBase(cat, false);
  const int lastCtx = h264::lastSignificantCoeffFlagCtxBase(cat, false);
  // Stops one short of the end: when position count - 1 is reached without a last flag, its level
  // must be nonzero and the decoder infers it. For 3, 0, -1, 0 the pairs are significant 1, last
  // 0, then significant 0, then significant 1, last 1.
  for (int i = 0; i < count - 1; ++i) {
    cabac_.decision(significant + i, levels[i] != 0);
    if (levels[i] == 0) continue;
    cabac_.decision(lastCtx + i, i == last);
    if (i == last) break;
  }
  const int abs = h264::coeffAbsLevelMinus1CtxBase(cat);
  const int maxGt1 = cat == h264::kCtxBlockCatChromaDc ? 3 : 4;
  int numGt1 = 0, numEq1 = 0;
  for (int i = last; i >= 0; --i) {
    if (levels[i] == 0) continue;
    const uint32_t value = static_cast<uint32_t>(std::abs(levels[i])) - 1;
    // Going backwards, the context grows with the number of ones met, up to 4, and falls to 0 for
    // good after the first level above one.
    cabac_.decision(abs + (numGt1 != 0 ? 0 : std::min(4, 1 + numEq1)), value != 0);
    if (value != 0) {
      const int other = abs + 5 + std::min(maxGt1, numGt1);
      // The magnitude less one is unary up to 14, with an Exp-Golomb bypass suffix of order 0
      // behind it. Level 20 has value 19: fourteen ones, the first of them written above, then the
      // suffix 5.
      const uint32_t prefix = std::min<uint32_t>(value, 14);
      for (uint32_t k = 1; k < prefix; ++k) cabac_.decision(other, 1);
      if (prefix < 14) cabac_.decision(other, 0);
      else cabac_.expGolombBypass(value - 14, 0);
      ++numGt1;
    } else {
      ++numEq1;
    }
    cabac_.bypass(levels[i] < 0);
  }
}

void SliceDataWriter::writeLumaBlock(uint32_t mb, int cat, int block, const int16_t* levels, int count) {
  if (!slice_.cabac) {
    const uint32_t total = writeResidualBlock(*bits_, levels, static_cast<uint32_t>(count), lumaNc(mb, block));
    // The DC count in slot 0 is replaced when AC block 0 is written. Without AC blocks no other
    // macroblock reads it, since neighbours look at column 3 or row 3.
    if (cat != h264::kCtxBlockCatLumaDc) current_->totalCoeff[block] = static_cast<uint8_t>(total);
    else current_->totalCoeff[0] = static_cast<uint8_t>(total);
    if (cat == h264::kCtxBlockCatLuma4x4 && total > 0) current_->codedBlockBits |= 1u << block;
    return;
  }
  int inc = 0;
  if (cat == h264::kCtxBlockCatLumaDc) {
    inc = codedBlockCondition(neighbourMb(mb, -1, 0), 26) + 2 * codedBlockCondition(neighbourMb(mb, 0, -1), 26);
  } else {
    auto condition = [&](const Block& n) {
      if (n.own) return static_cast<int>((current_->codedBlockBits >> n.block) & 1);
      return codedBlockCondition(n.mb, n.block);
    };
    inc = condition(lumaNeighbour(mb, block, -1, 0)) + 2 * condition(lumaNeighbour(mb, block, 0, -1));
  }
  writeCabacBlock(cat, h264::codedBlockFlagCtxBase(cat) + inc, levels, count);
  bool any = false;
  for (int i = 0; i < count; ++i) any = any || levels[i] != 0;
  // Set after the flag has been written, for the blocks that follow. Blocks left out by the coded
  // block pattern keep their bit unset and count as not coded.
  if (any) current_->codedBlockBits |= 1u << (cat == h264::kCtxBlockCatLumaDc ? 26 : block);
}

void SliceDataWriter::writeChromaDc(uint32_t mb, int component, const int16_t* levels) {
  bool any = false;
  for (int i = 0; i < 4; ++i) any = any || levels[i] != 0;
  if (!slice_.cabac) {
    // An nC of -1 selects the coeff_token table for chroma DC; no count is stored, as none is used
    // as context.
    writeResidualBlock(*bits_, levels, 4, -1);
  } else {
    const int bit = 24 + component;
    const int inc = codedBlockCondition(neighbourMb(mb, -1, 0), bit) + 2 * codedBlockCondition(neighbourMb(mb, 0, -1), bit);
    writeCabacBlock(h264::kCtxBlockCatChromaDc, h264::codedBlockFlagCtxBase(h264::kCtxBlockCatChromaDc) + inc, levels, 4);
  }
  if (any) current_->codedBlockBits |= 1u << (24 + component);
}

void SliceDataWriter::writeChromaAc(uint32_t mb, int component, int block, const int16_t* levels) {
  bool any = false;
  for (int i = 0; i < 15; ++i) any = any || levels[i] != 0;
  if (!slice_.cabac) {
    current_->chromaTotalCoeff[component][block] =
        static_cast<uint8_t>(writeResidualBlock(*bits_, levels, 15, chromaNc(mb, component, block)));
  } else {
    // Start of the component's four AC bits: block 2 of Cr is bit 16 + 4 + 2 = 22.
    const int base = 16 + 4 * component;
    auto condition = [&](const Block& n) {
      if (n.own) return static_cast<int>((current_->codedBlockBits >> (base + n.block)) & 1);
      return codedBlockCondition(n.mb, base + n.block);
    };
    const int inc = condition(chromaNeighbour(mb, block, -1, 0)) + 2 * condition(chromaNeighbour(mb, block, 0, -1));
    writeCabacBlock(h264::kCtxBlockCatChromaAc, h264::codedBlockFlagCtxBase(h264::kCtxBlockCatChromaAc) + inc, levels,
                    15);
  }
  if (any) current_->codedBlockBits |= 1u << (16 + 4 * component + block);
}

void SliceDataWriter::writeResidual(uint32_t mb, const MbSyntax& m) {
  // Intra16x16 has no coded_block_pattern, because its mb_type carries it. The pattern packed into
  // m.mbMode must therefore agree with m.cbpLuma and m.cbpChroma, which decide below what is
  // written.
  const bool intra16 = m.mbMode >= ModeIntra16 && m.mbMode < ModePcm && !m.baseMode;
  if (!intra16) writeCbp(mb, m);
  current_->cbpLuma = m.cbpLuma;
  current_->cbpChroma = m.cbpChroma;
  const bool coded = intra16 || m.cbpLuma != 0 || m.cbpChroma != 0;
  // These flags exist in scalable P and B slices with adaptive residual prediction, for base-mode
  // and inter macroblocks. They stand between mb_qp_delta and the levels, or right after the
  // pattern when nothing is coded, which is why the lambda is called in two places.
  auto residualPrediction = [&]() {
    if (!slice_.scalable || !(m.baseMode || !isIntraMode(m.mbMode))) return;
    if (!slice_.adaptiveResidualPrediction || isISlice()) return;
    writeFlagCoded(m.residualPred, CabacWriter::ResidualPredictionContext + (m.baseMode ? 0 : 1));
    if (m.residualPred && m.baseMode && slice_.useSmoothedRef && !slice_.avcRewrite)
      writeFlagCoded(m.smoothed, CabacWriter::SmoothedReferenceContext);
  };
  if (!coded) {
    residualPrediction();
    return;
  }
  // mb_qp_delta 0: QP stays the slice's.
  if (slice_.cabac) cabac_.decision(h264::kCtxIdxOffsetMbQpDelta, 0);
  else bits_->writeSe(0);
  residualPrediction();
  if (intra16) {
    // The DC block is written even when all its levels are zero. AC blocks skip the unused scan
    // position 0, hence the + 1 and the count of 15.
    writeLumaBlock(mb, h264::kCtxBlockCatLumaDc, 0, m.levels.lumaDc, 16);
    if (m.cbpLuma != 0)
      for (int block : kCodingOrder4x4) writeLumaBlock(mb, h264::kCtxBlockCatLumaAc, block, m.levels.luma[block] + 1, 15);
  } else {
    for (int k = 0; k < 4; ++k) {
      if (((m.cbpLuma >> k) & 1) == 0) continue;
      // The same order as kCodingOrder4x4: 8x8 block 3 gives blocks 10, 11, 14 and 15.
      for (int sub : {0, 1, 4, 5}) {
        const int block = kTopLeft4x4Of8x8[k] + sub;
        writeLumaBlock(mb, h264::kCtxBlockCatLuma4x4, block, m.levels.luma[block], 16);
      }
    }
  }
  // Chroma DC of both components precedes the AC blocks of either.
  if (m.cbpChroma >= 1)
    for (int c = 0; c < 2; ++c) writeChromaDc(mb, c, m.levels.chromaDc[c]);
  if (m.cbpChroma == 2)
    for (int c = 0; c < 2; ++c)
      for (int block = 0; block < 4; ++block) writeChromaAc(mb, c, block, m.levels.chromaAc[c][block] + 1);
}

void SliceDataWriter::writeMacroblock(uint32_t mb, const MbSyntax& m, bool lastOfSlice) {
  MbRecord& record = records_[mb];
  // Starts from a fresh record so that nothing of an earlier picture leaks into the contexts. The
  // final intra fields are filled even for a skipped macroblock, because predictedIntra4Mode of
  // later neighbours reads them.
  record = MbRecord();
  record.slice = sliceIndex_;
  record.finalIntraNxN = m.finalIntraNxN;
  record.finalInter = m.finalInter;
  std::copy(std::begin(m.finalIntra4Modes), std::end(m.finalIntra4Modes), record.finalIntra4Modes);
  current_ = &record;
  currentMb_ = mb;
  const bool enhancement = slice_.scalable;
  if (!isISlice()) writeSkip(mb, m.skipped);
  record.skipped = m.skipped;
  if (!m.skipped) {
    record.mode = m.mbMode;
    const bool baseModeCoded = enhancement && slice_.hasBase && m.inCropWindow && slice_.adaptivePrediction;
    if (baseModeCoded) {
      const MbRecord* a = neighbourMb(mb, -1, 0);
      const MbRecord* b = neighbourMb(mb, 0, -1);
      // Counts the neighbours that are absent or not in base mode, the reverse of the skip flag's
      // rule for absent ones.
      const int inc = (a == nullptr || !a->baseMode ? 1 : 0) + (b == nullptr || !b->baseMode ? 1 : 0);
      writeFlagCoded(m.baseMode, CabacWriter::BaseModeContext + inc);
    }
    record.baseMode = m.baseMode;
    if (m.baseMode) {
      record.mode = ModeSkip;  // no type until decoding takes the base macroblock's
      writeResidual(mb, m);
    } else {
      writeMbType(mb, m);
      // Copied before writeMotion, because writeRefIdx looks for direct blocks in the current
      // record too.
      std::copy(std::begin(m.blockModes), std::end(m.blockModes), record.blockModes);
      if (m.mbMode == Mode8x8 || m.mbMode == Mode8x8Ref0) writeSubMbTypes(m);
      if (!isIntraMode(m.mbMode)) writeMotion(mb, m, enhancement);
      if (m.mbMode == ModePcm) {
        if (slice_.cabac) {
          bits_->writeAlignmentZeros();  // pcm_alignment_zero_bit after the flush
          bits_->writeBytes(m.pcm, 384);
          cabac_.restart();
        } else {
          bits_->writeAlignmentZeros();
          bits_->writeBytes(m.pcm, 384);
        }
        // Covers the luma bits. The chroma and DC bits need no value, as codedBlockCondition
        // answers 1 for I_PCM before it looks at them. The counts of 16 below are what CAVLC
        // neighbours use for nC.
        record.codedBlockBits = 0xFFFF;
        std::fill(std::begin(record.totalCoeff), std::end(record.totalCoeff), uint8_t{16});
        for (auto& component : record.chromaTotalCoeff) std::fill(std::begin(component), std::end(component), uint8_t{16});
      } else {
        if (isIntraMode(m.mbMode)) writeIntraModes(mb, m);
        record.chromaMode = isIntraMode(m.mbMode) ? m.chromaMode : 0;
        writeResidual(mb, m);
      }
    }
  }
  // end_of_slice_flag follows each macroblock, skipped ones included; a 1 for the last one flushes
  // the coder and ends the slice data.
  if (slice_.cabac) cabac_.terminate(lastOfSlice ? 1 : 0);
  // Comes last, because the listing takes reference indices, differences and coded intra modes
  // from what the writing steps stored.
  if (listing_ != nullptr) list(mb, m);
}

// The record the parser fills for the macroblock: mode and list usage as converted from the
// types (skipped, direct 16x16 and base-mode macroblocks as the parser sets them), reference
// indices as stored (ref_idx + 1, -1 where none is read), vector differences per 4x4 block,
// motion prediction flags, coded block pattern, the residual prediction and smoothed reference
// flags as read or inferred, the intra modes as read (-1: the predicted mode), and the levels in
// the coefficient store's positions.
void SliceDataWriter::list(uint32_t mb, const MbSyntax& m) {
  const bool enhancement = slice_.scalable, b = isBSlice();
  int mode = m.skipped || m.baseMode ? ModeSkip : m.mbMode;
  uint32_t usage = 0;
  int refIdx[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};
  uint16_t flags[2] = {0, 0};
  bool directBlock[4] = {false, false, false, false};
  if (m.skipped || (!m.baseMode && m.mbMode == ModeSkip)) {
    // P_Skip: list 0 with ref_idx 0; B_Skip and B_Direct_16x16: the lists of direct prediction,
    // ref_idx 0 in both lists in a scalable layer.
    if (!b) {
      // One hex digit per 8x8 block, bit 0 for list 0 and bit 1 for list 1; 0x3333 below means
      // both lists everywhere. A skipped or direct macroblock of a plain B slice keeps usage 0 and
      // indices of -1.
      usage = 0x1111;
      for (int& r : refIdx[0]) r = 1;
    } else if (enhancement) {
      usage = 0x3333;
      for (auto& list : refIdx)
        for (int& r : list) r = 1;
    }
  } else if (!m.baseMode && !isIntraMode(m.mbMode)) {
    for (int k = 0; k < 4; ++k) {
      directBlock[k] = m.mbMode == Mode8x8 && m.blockModes[k] == BlockDirect;
      // The list usage of a direct block of an AVC slice belongs to direct prediction.
      if (!(directBlock[k] && !enhancement)) usage |= uint32_t{m.listUse[k]} << (4 * k);
      for (int list = 0; list < 2; ++list) {
        const bool uses = ((m.listUse[k] >> list) & 1) != 0;
        // Stored indices are one higher than ref_idx, so 0 is listed as 1. Where the current
        // record holds -1, for a base-layer reference or an unused list, the -1 stays.
        if (directBlock[k]) refIdx[list][k] = enhancement ? 1 : -1;
        else if (uses && current_->refIdx[list][k] >= 0) refIdx[list][k] = current_->refIdx[list][k] + 1;
      }
    }
    if (enhancement && slice_.hasBase && m.inCropWindow) {
      flags[0] = m.motionPredFlags[0];
      flags[1] = b ? m.motionPredFlags[1] : 0;
    }
  }
  bool residualPred = false, smoothed = false;
  if (enhancement && !m.skipped && (m.baseMode || !isIntraMode(m.mbMode))) {
    // Follows the conditions under which writeResidual puts the flags into the stream; a change
    // there has to be made here as well.
    if (slice_.adaptiveResidualPrediction) {
      residualPred = !isISlice() && m.residualPred;
      smoothed = residualPred && m.baseMode && slice_.useSmoothedRef && !slice_.avcRewrite && m.smoothed;
    } else if (slice_.hasBase && slice_.useSmoothedRef) {
      residualPred = true;
    }
  }
  // Skipped and I_PCM macroblocks are listed with a pattern of 0:0 and no levels, whatever m
  // holds.
  const bool coded = !m.skipped && m.mbMode != ModePcm;
  const bool intra16 = coded && !m.baseMode && m.mbMode >= ModeIntra16 && m.mbMode < ModePcm;
  std::string line = "mb=" + std::to_string(mb) + " skip=" + std::to_string(m.skipped ? 1 : 0) +
                     " base=" + std::to_string(m.baseMode ? 1 : 0) + " mode=" + std::to_string(mode) + " blocks=";
  auto item = [&](int index, const std::string& value) {
    if (index != 0) line += ',';
    line += value;
  };
  for (int k = 0; k < 4; ++k) item(k, std::to_string(mode == Mode8x8 || mode == Mode8x8Ref0 ? m.blockModes[k] : Block8x8));
  // Large enough for the longer of the two formatted items, the 18 characters of the mpf pair and
  // the terminator.
  char text[32];
  std::snprintf(text, sizeof text, " usage=0x%04x", usage);
  line += text;
  for (int list = 0; list < 2; ++list) {
    line += " ref" + std::to_string(list) + "=";
    for (int k = 0; k < 4; ++k) item(k, std::to_string(refIdx[list][k]));
  }
  for (int list = 0; list < 2; ++list) {
    line += " mvd" + std::to_string(list) + "=";
    for (int i = 0; i < 16; ++i) {
      const Mv v = current_->mvd[list][i];
      item(i, std::to_string(v.x) + ":" + std::to_string(v.y));
    }
  }
  std::snprintf(text, sizeof text, " mpf=0x%04x,0x%04x", flags[0], flags[1]);
  line += text;
  line += " cbp=" + std::to_string(coded ? m.cbpLuma : 0) + ":" + std::to_string(coded ? m.cbpChroma : 0);
  line += " rp=" + std::to_string(residualPred ? 1 : 0) + " sm=" + std::to_string(smoothed ? 1 : 0);
  line += " intra=";
  for (int i = 0; i < 16; ++i)
    item(i, std::to_string(coded && !m.baseMode && m.mbMode == ModeIntraNxN ? int{codedIntraModes_[i]} : 2));
  line += " chroma=" + std::to_string(coded && !m.baseMode && isIntraMode(m.mbMode) ? m.chromaMode : 0);
  line += " crop=" + std::to_string(m.inCropWindow ? 1 : 0) + " levels=";
  // Levels in the store's positions: luma block b at 16 b + raster position, chroma block c of
  // Cb at 256 + 16 c, of Cr at 320 + 16 c, DC at position 0.
  std::string levels;
  auto add = [&](int position, int value) {
    if (value == 0) return;
    if (!levels.empty()) levels += ';';
    levels += std::to_string(position) + ":" + std::to_string(value);
  };
  if (coded) {
    for (int b4 = 0; b4 < 16; ++b4) {
      // Levels in an 8x8 block whose pattern bit is clear never reach the stream, so they are not
      // listed either.
      if (!intra16 && ((m.cbpLuma >> block8x8Of(b4)) & 1) == 0) continue;
      for (int i = intra16 ? 1 : 0; i < 16; ++i)
        if (!intra16 || m.cbpLuma == 15) add(16 * b4 + kZigZag4x4[i], m.levels.luma[b4][i]);
    }
    // Level i of the DC array belongs to the 4x4 block at raster index kZigZag4x4[i] and sits at
    // that block's position 0: scan position 2 is block 4, listed at 64.
    if (intra16)
      for (int i = 0; i < 16; ++i) add(16 * kZigZag4x4[i], m.levels.lumaDc[i]);
    for (int c = 0; c < 2; ++c)
      for (int block = 0; block < 4; ++block) {
        // DC of block 3 of Cr is at 256 + 64 + 48 = 368.
        if (m.cbpChroma >= 1) add(256 + 64 * c + 16 * block, m.levels.chromaDc[c][block]);
        if (m.cbpChroma == 2)
          for (int i = 1; i < 16; ++i) add(256 + 64 * c + 16 * block + kZigZag4x4[i], m.levels.chromaAc[c][block][i]);
      }
  }
  line += levels.empty() ? std::string("-") : levels;
  *listing_ += line + "\n";
}

}  // namespace synth
