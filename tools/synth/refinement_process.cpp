/*
 * Decodes or encodes the refinement slices of a picture with one set of routines: a replaying
 * coder reads the syntax elements, otherwise they come from hash-chosen targets. open() turns the
 * base levels into scaled coefficients, decodeSlice() fills per-slice levels and scan states,
 * accumulate() adds the decided levels to the coefficients and resets the states, and residual()
 * transforms the sums into samples. The calls must come in that order, with accumulate() after a
 * decoded slice. Cycle mode interleaves macroblocks scan range by scan range, while fragment mode
 * finishes one macroblock across its fragments before the next.
 */
#include "refinement_process.h"

#include <algorithm>
#include <cstdlib>

#include "intra_model.h"
#include "level_choice.h"
#include "mb_writer.h"
#include "syntax/scan_tables.h"

namespace synth {

namespace {

// normAdjust of the 4x4 and 8x8 transforms per QP % 6 and position class.
constexpr int kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// The position class follows the parity of row and column: both even gives class 0, both odd class
// 1, mixed class 2. With rem 0, raster 0 gives 10, raster 5 (row 1, column 1) gives 16 and raster
// 1 gives 13.
int norm4(int rem, int raster) {
  const int row = raster / 4, column = raster % 4;
  if (row % 2 == 0 && column % 2 == 0) return kNorm4[rem][0];
  if (row % 2 == 1 && column % 2 == 1) return kNorm4[rem][1];
  return kNorm4[rem][2];
}

// Six classes from row and column modulo 4 and modulo 2; what is left for class 5 is one odd index
// with the other at 2 modulo 4. With rem 0, raster 18 (row 2, column 2) gives 32, raster 2 gives
// 25 and raster 10 (row 1, column 2) gives 24.
int norm8(int rem, int raster) {
  const int i = raster / 8, j = raster % 8;
  if (i % 4 == 0 && j % 4 == 0) return kNorm8[rem][0];
  if (i % 2 == 1 && j % 2 == 1) return kNorm8[rem][1];
  if (i % 4 == 2 && j % 4 == 2) return kNorm8[rem][2];
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return kNorm8[rem][3];
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return kNorm8[rem][4];
  return kNorm8[rem][5];
}

// Inverts kCodingToRaster by a linear search; a raster index missing from the table yields 0, so
// callers must pass 0 to 15.
int codingIndexOf(int raster) {
  for (int k = 0; k < 16; ++k)
    if (kCodingToRaster[k] == raster) return k;
  return 0;
}

// Inverse 4x4 transform of raster coefficients, then (x + 32) >> 6.
void inverse4x4(const int32_t d[16], int32_t r[16]) {
  int32_t f[16];
  // Rows come before columns. The halving shifts drop low bits, so swapping the two passes could
  // change samples. Nothing is rounded until the column pass: a lone DC of 640 stays 640 through
  // the rows and ends as (640 + 32) >> 6 = 10 in all 16 samples.
  for (int i = 0; i < 4; ++i) {
    const int32_t* row = d + 4 * i;
    const int32_t e0 = row[0] + row[2], e1 = row[0] - row[2];
    const int32_t e2 = (row[1] >> 1) - row[3], e3 = row[1] + (row[3] >> 1);
    f[4 * i + 0] = e0 + e3;
    f[4 * i + 1] = e1 + e2;
    f[4 * i + 2] = e1 - e2;
    f[4 * i + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j];
    const int32_t g2 = (f[4 + j] >> 1) - f[12 + j], g3 = f[4 + j] + (f[12 + j] >> 1);
    r[j] = (g0 + g3 + 32) >> 6;
    r[4 + j] = (g1 + g2 + 32) >> 6;
    r[8 + j] = (g1 - g2 + 32) >> 6;
    r[12 + j] = (g0 - g3 + 32) >> 6;
  }
}

// One dimension of the 8x8 inverse transform (clause 8.5.13.2).
void inverse8(const int32_t d[8], int32_t f[8]) {
  // The even inputs form the b0, b2, b4, b6 half and the odd inputs the b1, b3, b5, b7 half; the
  // outputs are their sums and mirrored differences. A lone d[0] passes unchanged into all eight
  // outputs, so scaling is left to the caller.
  const int32_t a0 = d[0] + d[4], a4 = d[0] - d[4];
  const int32_t a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int32_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int32_t a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int32_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int32_t a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  f[0] = b0 + b7;
  f[1] = b2 + b5;
  f[2] = b4 + b3;
  f[3] = b6 + b1;
  f[4] = b6 - b1;
  f[5] = b4 - b3;
  f[6] = b2 - b5;
  f[7] = b0 - b7;
}

void inverse8x8(const int32_t d[64], int32_t r[64]) {
  int32_t g[64];
  // The row pass keeps full precision in g. Columns are then gathered into a contiguous array
  // because inverse8 reads eight adjacent values, and the (x + 32) >> 6 rounding is applied once,
  // after the second pass.
  for (int i = 0; i < 8; ++i) inverse8(d + 8 * i, g + 8 * i);
  for (int j = 0; j < 8; ++j) {
    int32_t column[8], out[8];
    for (int i = 0; i < 8; ++i) column[i] = g[8 * i + j];
    inverse8(column, out);
    for (int i = 0; i < 8; ++i) r[8 * i + j] = (out[i] + 32) >> 6;
  }
}

// Unscaled 4x4 Hadamard transform with its basis rows ordered by sign changes: ++++, ++--, +--+,
// +-+-. The caller divides by 4, so a lone input of 160 gives 160 everywhere here and 40 after
// that division.
void hadamard4x4(const int32_t c[16], int32_t f[16]) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* row = c + 4 * i;
    const int32_t a = row[0] + row[1], b = row[0] - row[1], e = row[2] + row[3], g = row[2] - row[3];
    t[4 * i + 0] = a + e;
    t[4 * i + 1] = a - e;
    t[4 * i + 2] = b - g;
    t[4 * i + 3] = b + g;
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t a = t[j] + t[4 + j], b = t[j] - t[4 + j], e = t[8 + j] + t[12 + j], g = t[8 + j] - t[12 + j];
    f[j] = a + e;
    f[4 + j] = a - e;
    f[8 + j] = b - g;
    f[12 + j] = b + g;
  }
}

// The half-open range leaves ModePcm out, which matters wherever the coded block pattern is
// derived from the mode number.
bool isIntra16(int mode) { return mode >= ModeIntra16 && mode < ModePcm; }

}  // namespace

// Multiplies levels by the step of their QP and position, so that values from slices with
// different QPs can simply be added up. The output keeps the scan-order indexing of the input; the
// zigzag tables serve only to find the norm of a position. Zero levels are skipped because out is
// cleared first.
void dequantiseLevels(const int16_t levels[kMbEntries], int mode, bool transform8x8, int qp,
                      const bool* chromaDcDecided, int32_t out[kMbEntries]) {
  std::fill(out, out + kMbEntries, 0);
  // The scale doubles every 6 QP steps. At QP 28, s is 4 and rem is 4, so a level of 1 at position
  // 0 of a 4x4 block becomes 16 * 16 = 256.
  const int s = qp / 6, rem = qp % 6;
  if (transform8x8 && !isIntra16(mode)) {
    for (int b = 0; b < 4; ++b)
      for (int p = 0; p < 64; ++p) {
        const int64_t c = levels[64 * b + p];
        if (c == 0) continue;
        // The product is formed in 64 bits because a large level at a high QP exceeds 32 bits
        // before the final shift.
        const int64_t v = norm8(rem, h264::zigzagScan8x8[static_cast<size_t>(p)]);
        // Multiplied by 1 << s this is always 32, half of the divisor 64. At QP 1 a level of 1 at
        // position 0 gives (352 + 32) >> 6 = 6, which is 5.5 rounded up. From s = 6 on the
        // division is exact and needs no rounding.
        const int64_t rounding = s <= 5 ? int64_t{1} << (5 - s) : 0;
        out[64 * b + p] = static_cast<int32_t>(((c * 16 * v + rounding) * (int64_t{1} << s)) >> 6);
      }
  } else {
    for (int k = 0; k < 16; ++k)
      for (int p = 0; p < 16; ++p) {
        const int32_t c = levels[16 * k + p];
        if (c == 0) continue;
        // Multiplying by (1 << s) instead of shifting keeps negative levels well defined in every
        // language version.
        out[16 * k + p] = c * norm4(rem, h264::zigzagScan4x4[static_cast<size_t>(p)]) * (1 << s);
      }
  }
  // Chroma has its own QP, derived from the luma QP, and uses the 4x4 norms even when luma uses
  // the 8x8 transform.
  const int qpc = chromaQp(qp), sc = qpc / 6, remc = qpc % 6;
  for (int block = 0; block < 8; ++block)
    for (int p = 0; p < 16; ++p) {
      const int32_t c = levels[kChromaEntry + 16 * block + p];
      if (c == 0) continue;
      // Position 0 of a chroma block is its DC coefficient. It is left at zero while the caller
      // reports it undecided; a null pointer means that all eight DCs are taken.
      if (p == 0 && chromaDcDecided != nullptr && !chromaDcDecided[block]) continue;
      out[kChromaEntry + 16 * block + p] = c * norm4(remc, h264::zigzagScan4x4[static_cast<size_t>(p)]) * (1 << sc);
    }
}

// Makes the group sizes cover exactly the 16 scan positions. {3, 5} becomes {3, 5, 8}, {4, 20}
// becomes {4, 12} and an empty list becomes {16}. A zero met before the sum reaches 16 discards
// the list in favour of 16 groups of one position; a zero after that point is not looked at.
std::vector<uint32_t> normaliseGroupSizes(const std::vector<uint32_t>& sizes) {
  std::vector<uint32_t> out;
  uint32_t sum = 0;
  for (uint32_t size : sizes) {
    if (sum > 15 || out.size() == 16) break;
    if (size == 0) return std::vector<uint32_t>(16, 1);
    size = std::min(size, 16 - sum);
    out.push_back(size);
    sum += size;
  }
  if (sum < 16) out.push_back(16 - sum);  // a list that ends early covers the rest in one group
  return out;
}

uint32_t cycleCount(const std::vector<uint32_t>& groupSizes) { return static_cast<uint32_t>(groupSizes.size()); }

// Packs the choices, the macroblock and the salt into one number and mixes it, so a decision
// depends on its own salt and not on how many decisions came before it. A new kind of decision
// needs an unused salt: 1 to 8 are taken, and 100 upwards belongs to the coefficient entries. It
// reads choices_, so it may run only while encoding.
uint32_t RefinementModel::hash(uint32_t mb, uint32_t salt) const {
  const RefinementChoices& c = *choices_;
  return mixBits(c.seed * 0xd1342543de82ef95ull + (uint64_t{c.dependencyId} << 58) + (uint64_t{c.quality} << 56) +
                 (uint64_t{c.frame} << 36) + (uint64_t{mb} << 16) + salt + 0x94d049bb133111ebull +
                 uint64_t{c.attempt} * 0x9e3779b97f4a7c15ull);
}

// Starts a picture: sizes the per-macroblock arrays and seeds them from base, which must hold
// widthInMbs * heightInMbs records in raster order. Anything accumulated for a previous picture is
// discarded.
void RefinementModel::open(uint32_t widthInMbs, uint32_t heightInMbs, const std::vector<uint8_t>& sliceGroupOf,
                           bool cabac, const std::vector<BaseMb>& base) {
  width_ = widthInMbs;
  height_ = heightInMbs;
  sliceGroupOf_ = sliceGroupOf;
  cabac_ = cabac;
  const size_t count = size_t{widthInMbs} * heightInMbs;
  a_.assign(count, AccumulatedMb());
  r_.assign(count, RefinementMb());
  e_.assign(count, MbRefinementState());
  restarted_.assign(count, false);
  targets_.assign(count, {});
  addAll_ = false;
  motion_.reset(widthInMbs, heightInMbs);
  for (size_t mb = 0; mb < count; ++mb) {
    const BaseMb& m = base[mb];
    AccumulatedMb& a = a_[mb];
    a.mode = m.mode;
    a.transform8x8 = m.transform8x8;
    a.transformAllowed = m.transformAllowed;
    a.qp = m.qp;
    a.motion = m.motion;
    if (isIntra16(m.mode)) {
      // Intra 16x16 modes carry their coded block pattern in the mode number. An offset of 9 from
      // ModeIntra16 gives 9 / 4 % 3 = 2 for chroma, and an offset of 13 gives 3 % 3 = 0.
      a.cbpChroma = static_cast<uint32_t>(((m.mode - ModeIntra16) / 4) % 3);
      a.cbpLuma = m.mode > 18 ? 15 : 0;
    } else if (m.mode != ModePcm) {  // an I_PCM macroblock has neither levels nor a coded pattern
      a.cbpLuma = m.cbpLuma;
      a.cbpChroma = m.cbpChroma;
    }
    // The coefficients must be in place before initialState, which derives significance, signs and
    // scan positions from them.
    dequantiseLevels(m.levels, m.mode, m.transform8x8, m.qp, nullptr, a.value);
    initialState(static_cast<uint32_t>(mb));
  }
}

// Sets the scan pointer of every block to its first position that is not yet significant, or to
// the end value (16, 64 or 4) if there is none. It reads the significance flags, so they must be
// current when it is called.
void RefinementModel::nextPositions(uint32_t mb) {
  MbRefinementState& e = e_[mb];
  const AccumulatedMb& a = a_[mb];
  for (int b = 0; b < 4; ++b) {
    // With CABAC an 8x8 block is scanned as a whole and uses only the first of its four pointers.
    // The backward loop leaves the lowest open position.
    if (a.transform8x8 && cabac_) {
      e.next[4 * b] = 64;
      for (int p = 63; p >= 0; --p)
        if (!significant(mb, 64 * b + p)) e.next[4 * b] = static_cast<uint8_t>(p);
      // Zeroing the other three also removes a 64 left in the second pointer, which lumaPasses
      // takes as the mark of a whole 8x8 scan.
      e.next[4 * b + 1] = e.next[4 * b + 2] = e.next[4 * b + 3] = 0;
    } else if (a.transform8x8) {
      // Without CABAC the 64 positions are dealt out to four interleaved parts: position p belongs
      // to part p % 4 at index p / 4. If 0, 1, 2 and 5 are significant, the parts start at 1, 2, 1
      // and 0.
      for (int s = 0; s < 4; ++s) e.next[4 * b + s] = 16;
      for (int p = 0; p < 64; ++p)
        if (!significant(mb, 64 * b + p) && e.next[4 * b + p % 4] == 16) e.next[4 * b + p % 4] = static_cast<uint8_t>(p / 4);
    } else {
      for (int s = 0; s < 4; ++s) {
        const int k = 4 * b + s;
        e.next[k] = 16;
        for (int p = 15; p >= 0; --p)
          if (!significant(mb, 16 * k + p)) e.next[k] = static_cast<uint8_t>(p);
      }
    }
  }
  for (int m = 0; m < 2; ++m) {
    e.nextDc[m] = 4;
    // The four DC coefficients of a chroma component lie 16 entries apart, one at the head of each
    // of its blocks. AC scans therefore start at position 1 below.
    for (int p = 3; p >= 0; --p)
      if (!significant(mb, kChromaEntry + 16 * (4 * m + p))) e.nextDc[m] = static_cast<uint8_t>(p);
  }
  for (int q = 0; q < 8; ++q) {
    e.nextAc[q] = 16;
    for (int p = 15; p >= 1; --p)
      if (!significant(mb, kChromaEntry + 16 * q + p)) e.nextAc[q] = static_cast<uint8_t>(p);
  }
}

// Builds the state of a macroblock from its accumulated values alone. In mbFlags, 4 says that the
// transform size is settled and 1 that the QP is; header() reads the matching syntax element only
// while its bit is clear.
void RefinementModel::initialState(uint32_t mb) {
  const AccumulatedMb& a = a_[mb];
  MbRefinementState& e = e_[mb];
  e = MbRefinementState();
  const bool intra16 = a.intra16(), intraNxN = a.intraNxN();
  const bool t8 = a.transformAllowed;
  const bool coded = a.cbpLuma != 0 || a.cbpChroma != 0;
  e.mbFlags = (intra16 || intraNxN || a.cbpLuma != 0 || !t8 ? 4u : 0u) + (intra16 || coded ? 1u : 0u);
  for (int b = 0; b < 4; ++b) e.luma8x8[b] = static_cast<uint8_t>(a.cbpLuma >> b & 1);
  // These flags must be set before nextPositions runs, as it looks for the first entry without
  // kSignificant.
  for (int i = 0; i < kMbEntries; ++i)
    if (a.value[i] != 0) e.coefficient[i] = static_cast<uint8_t>(kSignificant | (a.value[i] < 0 ? kNegative : 0));
  nextPositions(mb);
  for (int k = 0; k < 16; ++k) {
    bool any = false;
    for (int p = 0; p < 16; ++p) any = any || a.value[16 * k + p] != 0;
    // Under the 8x8 transform all four 4x4 blocks take the pattern bit of their 8x8 block;
    // otherwise a block counts as coded when it holds a non-zero value. Bit 1 stays clear to show
    // that nothing was read for it in a slice yet.
    e.block[kCodingToRaster[k]] = a.transform8x8 ? static_cast<uint8_t>(a.cbpLuma >> (k / 4) & 1) : any ? 1 : 0;
  }
  for (int m = 0; m < 2; ++m) {
    bool any = false;
    for (int p = 0; p < 4; ++p) any = any || a.value[kChromaEntry + 16 * (4 * m + p)] != 0;
    e.chromaDc[m] = any ? 1 : 0;
  }
  for (int q = 0; q < 8; ++q) {
    bool any = false;
    for (int p = 1; p < 16; ++p) any = any || a.value[kChromaEntry + 16 * q + p] != 0;
    e.chromaAc[q] = any ? 1 : 0;
  }
}

// Prepares a macroblock for the next slice: what the slice decided is forgotten, while
// significance, signs and the refinement history in context stay. The masks keep the settled bits
// 4 and 1 of mbFlags and the "coded" bit 0 of the block flags, and drop the "read in this slice"
// bit.
void RefinementModel::resetState(uint32_t mb) {
  const AccumulatedMb& a = a_[mb];
  MbRefinementState& e = e_[mb];
  e.decided = 0;
  e.mbFlags &= 5;
  for (int b = 0; b < 4; ++b) e.luma8x8[b] = static_cast<uint8_t>(a.cbpLuma >> b & 1);
  for (uint8_t& c : e.coefficient) c &= static_cast<uint8_t>(~(kDecided | kNewlySignificant));
  for (uint8_t& f : e.block) f &= 1;
  for (uint8_t& f : e.chromaDc) f &= 1;
  for (uint8_t& f : e.chromaAc) f &= 1;
  nextPositions(mb);
}

// The early return makes an entry count once however often it is settled, so decided cannot exceed
// the number of entries. accumulate() derives the QP from that count.
void RefinementModel::decide(uint32_t mb, int entry) {
  uint8_t& c = e_[mb].coefficient[entry];
  if (c & kDecided) return;
  c |= kDecided;
  ++e_[mb].decided;
}

// Settles the open entries of a block as zero. Entries already significant are passed over because
// they still await their refinement symbol.
void RefinementModel::markUndecided(uint32_t mb, int base, int step, int start, int end) {
  for (int p = start; p < end; ++p) {
    const int entry = base + step * p;
    if (!significant(mb, entry)) decide(mb, entry);
  }
}

// Describes a block as base + step * position within the macroblock's arrays, so that one decoding
// routine can serve several layouts. For LumaPart 6 the base is 64 + 2 = 66 and the step 4, which
// puts position 3 at entry 78. The view writes levels straight into r_, and its target pointer is
// null once the targets are cleared; take a fresh view after the targets change.
BlockView RefinementModel::view(uint32_t mb, BlockView::Kind kind, int block) const {
  BlockView v;
  v.kind = kind;
  v.mb = static_cast<int>(mb);
  v.block = block;
  v.accumulated = a_[mb].value;
  v.refinement = const_cast<int16_t*>(r_[mb].level);
  v.target = targets_[mb].empty() ? nullptr : targets_[mb].data();
  switch (kind) {
    case BlockView::Luma4x4: v.base = 16 * block; break;
    case BlockView::LumaPart: v.base = 64 * (block / 4) + block % 4, v.step = 4; break;
    case BlockView::Luma8x8: v.base = 64 * block, v.end = 64; break;
    case BlockView::ChromaDc: v.base = kChromaEntry + 64 * block, v.step = 16, v.end = 4; break;
    case BlockView::ChromaAc: v.base = kChromaEntry + 16 * block, v.start = 1; break;
  }
  return v;
}

MbNeighbourhood RefinementModel::neighbourhood(uint32_t mb) const {
  MbNeighbourhood n;
  n.mb = static_cast<int>(mb);
  n.accumulated = &a_[mb];
  n.current = &r_[mb];
  const uint32_t x = mb % width_, y = mb / width_;
  auto available = [&](uint32_t other) {
    // inSlice is set by header(), so a neighbour counts only when its header has already been
    // started in this slice and it belongs to the same slice group.
    return r_[other].inSlice && sliceGroupOf_[other] == sliceGroupOf_[mb] ? &r_[other] : nullptr;
  };
  if (x > 0) n.left = available(mb - 1);
  if (y > 0) n.above = available(mb - width_);
  return n;
}

// The levels the encoder writes into a macroblock in this slice: new coefficients where the
// accumulated one is zero, refinements of the significant ones, all chosen by the hash.
void RefinementModel::chooseTargets(uint32_t mb, bool layout8x8) {
  const RefinementChoices& c = *choices_;
  std::vector<int16_t>& t = targets_[mb];
  t.assign(kMbEntries, 0);
  // An empty macroblock gets no new coefficients, but the ones it already has may still be
  // refined.
  const bool empty = hash(mb, 1) % 100 < c.emptyMbs;
  // In cycle mode with separated luma and chroma no chroma targets are set, so the header then
  // signals chroma as uncoded.
  const bool chroma = c.chroma && !(slice_->lumaChromaSep && !slice_->fragmentMode);
  const AccumulatedMb& a = a_[mb];
  for (int entry = 0; entry < kMbEntries; ++entry) {
    if (entry >= kChromaEntry && !chroma) break;
    const uint32_t h = hash(mb, 100 + static_cast<uint32_t>(entry));
    // A significant entry takes one step of +1 or -1, or stays without change. Different bits of
    // one hash decide whether, how large and with which sign; the large magnitudes run from 2 to
    // 4.
    if (a.value[entry] != 0) {
      if (h % 100 < c.change) t[static_cast<size_t>(entry)] = static_cast<int16_t>((h >> 8) & 1 ? 1 : -1);
      continue;
    }
    if (empty || h % 100 >= c.density) continue;
    int magnitude = 1;
    if ((h >> 8) % 100 < c.large) magnitude = 2 + static_cast<int>((h >> 16) % 3);
    t[static_cast<size_t>(entry)] = static_cast<int16_t>((h >> 24) & 1 ? -magnitude : magnitude);
  }
  (void)layout8x8;  // the entries of both layouts cover the same 256 luma coefficients
}

// Processes one slice in either mode. The pointers stored here are used by the routines below
// during this call. Levels go to r_ and states to e_; the accumulated coefficients are not
// increased until accumulate() is called.
bool RefinementModel::decodeSlice(const RefinementSliceSettings& slice, RefinementCoder& coder,
                                  const RefinementChoices* choices, std::string& error) {
  coder_ = &coder;
  choices_ = choices;
  slice_ = &slice;
  error_.clear();
  const bool encoding = !coder.replaying();
  // Slice start: the refinement macroblocks get the inheritance copy of the accumulated ones.
  for (size_t mb = 0; mb < a_.size(); ++mb) {
    RefinementMb& r = r_[mb];
    const AccumulatedMb& a = a_[mb];
    r = RefinementMb();
    // Without a QP delta a macroblock is refined 6 QP steps below its accumulated QP, which halves
    // the quantiser step, with 0 as the floor.
    r.qp = std::max(a.qp - 6, 0);
    r.mode = a.mode;
    r.motion = a.motion;
    if (!slice.motionRefinement && !a.intra()) r.baseModeFlag = true;
    restarted_[mb] = false;
    motion_.motion[mb] = a.motion;
    // A slice number of -1 is replaced with 0 by header(), which tells the macroblocks reached in
    // this slice from the rest during motion prediction.
    motion_.slice[mb] = -1;
    motion_.intra[mb] = a.intra() ? 1 : 0;
    if (encoding) targets_[mb].clear();
  }
  addAll_ = false;
  runningQp_ = slice.sliceQp;
  cycles_ = Cycles();
  // Converts group sizes to the last scan position of their cycle: {4, 4, 8} gives 3, 7, 15.
  int end = -1;
  for (uint32_t size : slice.groupSizes) {
    end += static_cast<int>(size);
    cycles_.luma.push_back(std::min(end, 15));
  }
  const bool ok = slice.fragmentMode ? fragmentMode(slice) : cycleMode(slice);
  // Divergence is checked before ok because a slice that merely stops early also returns true from
  // both modes.
  if (coder.replaying() && coder.records().diverged) {
    error = coder.records().divergence;
    return false;
  }
  if (!ok) {
    error = error_;
    return false;
  }
  return true;
}

// Slice start of both modes: the code tables, the coded block pattern runs, the chroma start
// cycle and the cycle tables.
namespace {

// Maps luma cycles to the last chroma DC and AC position of the same cycle. DC advances at
// position 0 and then at every second position from t; AC advances at t, t + 1 and every third one
// after. For luma ends {3, 7, 15} and t = 2 the DC ends are {1, 3, 3} and the AC ends {2, 3, 15}.
// luma must not be empty.
void chromaCycles(const std::vector<int>& luma, int t, std::vector<int>& dc, std::vector<int>& ac) {
  dc.clear();
  ac.clear();
  int d = -1, a = 0, i = 0;
  for (size_t c = 0; c < luma.size(); ++c) {
    for (; i <= luma[c]; ++i) {
      if ((i == 0 || (i >= t && (i - t) % 2 == 0)) && d < 3) ++d;
      if (i >= 1 && (i == t || (i > t && (i - t) % 3 == 1)) && a < 15) ++a;
    }
    dc.push_back(d);
    ac.push_back(a);
  }
  // The last cycle is stretched to the end of both scans, so that no chroma position is left
  // without a cycle.
  dc.back() = 3;
  ac.back() = 15;
}

}  // namespace

// Walks all macroblocks of the slice once per cycle, coding only the scan positions that the cycle
// adds. A coder call that fails ends the slice early but still returns true, so what was decided
// up to then can be accumulated.
bool RefinementModel::cycleMode(const RefinementSliceSettings& slice) {
  RefinementCoder& coder = *coder_;
  const bool encoding = !coder.replaying();
  auto finishSlice = [&]() {
    coder.finishMb(1);  // drops a refinement group left open (nothing in a complete slice)
    return true;
  };
  if (!coder.sliceStart()) return finishSlice();
  bool lumaFirst = false;
  int chromaFirst = 0;
  if (!cabac_ && !coder.cbpFirstFlags(lumaFirst, chromaFirst)) return finishSlice();
  fragments_ = 1;
  int t = 0;
  if (!slice.lumaChromaSep) {
    // A start cycle of 0 in the choices means "pick one": the hash then gives 1, 2 or 3.
    if (encoding) t = choices_->chromaStartCycle != 0 ? choices_->chromaStartCycle : 1 + static_cast<int>(hash(0, 7) % 3);
    if (!coder.chromaStartCycle(t)) return finishSlice();
  }
  chromaCycles(cycles_.luma, t, cycles_.dc, cycles_.ac);
  int lumaStart = 0, dcStart = 0, acStart = 1;
  for (uint32_t c = 0; c < cycles_.count(); ++c) {
    if (lumaStart == 16 && dcStart == 4 && acStart == 16) break;
    // A cycle is active for DC or AC when it extends that scan. Comparing with the previous cycle
    // avoids coding the same chroma positions twice.
    const bool dcActive = c == 0 || cycles_.dc[c] > cycles_.dc[c - 1];
    const bool acActive = (c == 0 && cycles_.ac[0] > 0) || (c > 0 && cycles_.ac[c] > cycles_.ac[c - 1]);
    if (lumaStart == 16 && !dcActive && !acActive) continue;
    for (uint32_t mb : slice.mbs) {
      MbRefinementState& e = e_[mb];
      // The header is coded in the first cycle, directly before the macroblock's first
      // coefficients, so headers and coefficients alternate from macroblock to macroblock.
      if (lumaStart == 0 && e.decided == 0 && !header(mb)) return finishSlice();
      if (!lumaPasses(mb, lumaStart, cycles_.luma[c])) return finishSlice();
      // With separated parts, chroma has to wait until the luma scan has passed position 15.
      const bool chromaNow = !slice.lumaChromaSep || lumaStart == 16;
      if (dcActive && chromaNow) {
        for (int m = 0; m < 2; ++m)
          for (int j = dcStart; j <= cycles_.dc[c]; ++j) {
            if ((j == 0 || j == e.nextDc[m]) && !chromaDcPass(mb, m, j)) return finishSlice();
            BlockView v = view(mb, BlockView::ChromaDc, m);
            // At one position an open entry gets a significance symbol and an old one a refinement
            // symbol. The kDecided test stops a coefficient found in this slice from being refined
            // again in the same slice.
            if (significant(mb, v.entry(j)) && !(e.coefficient[v.entry(j)] & kDecided) && !refine(mb, v, j, 0))
              return finishSlice();
          }
      }
      if (acActive && chromaNow) {
        for (int q = 0; q < 8; ++q)
          for (int j = acStart; j <= cycles_.ac[c]; ++j) {
            if ((j == 1 || j == e.nextAc[q]) && !chromaAcPass(mb, q, j)) return finishSlice();
            BlockView v = view(mb, BlockView::ChromaAc, q);
            if (significant(mb, v.entry(j)) && !(e.coefficient[v.entry(j)] & kDecided) && !refine(mb, v, j, 0))
              return finishSlice();
          }
      }
      coder.finishMb(1);
    }
    const int previousLuma = lumaStart;
    // The start positions move on only after the whole macroblock loop, because all macroblocks of
    // a cycle share one scan range.
    lumaStart = std::min(cycles_.luma[c] + 1, 16);
    if (slice.lumaChromaSep && lumaStart == 16 && previousLuma != 16 && !coder.finishLumaPart()) return finishSlice();
    if (dcActive) dcStart = std::min(cycles_.dc[c] + 1, 4);
    if (acActive) acStart = std::min(cycles_.ac[c] + 1, 16);
  }
  coder.endFlag();
  return true;
}

// Codes the header of a macroblock: motion, coded block pattern, transform size, QP delta and luma
// block flags. Each step depends on the earlier ones, so the order matters. When encoding, targets
// are chosen after the motion step because restart() may clear the coefficients they are matched
// against. A false return means that the slice ends here.
bool RefinementModel::header(uint32_t mb) {
  RefinementCoder& coder = *coder_;
  const bool encoding = !coder.replaying();
  AccumulatedMb& a = a_[mb];
  RefinementMb& r = r_[mb];
  MbRefinementState& e = e_[mb];
  r.inSlice = true;
  motion_.slice[mb] = 0;
  if (slice_->motionRefinement && !a.intra()) {
    if (!motionRefinement(mb)) return false;
    if (!r.baseModeFlag && !r.residualPrediction) restart(mb);
  }
  if (encoding) {
    // A macroblock whose transform size is still open takes the 8x8 layout by the hash; it is
    // used when the header reads the flag (the macroblock then has luma coefficients).
    const bool open = !(e.mbFlags & 4) && a.cbpLuma == 0;
    const bool layout8x8 = open ? hash(mb, 2) % 100 < choices_->transform8x8 : a.transform8x8;
    chooseTargets(mb, layout8x8);
    targetTransform8x8_ = layout8x8;
  }
  const std::vector<int16_t>& t = targets_[mb];
  // Looks for targets where the accumulated value is zero. Refinements of existing coefficients do
  // not count, since they are coded without the help of the coded block pattern.
  auto anyTarget = [&](int base, int step, int start, int end) {
    if (t.empty()) return false;
    for (int p = start; p < end; ++p)
      if (a.value[base + step * p] == 0 && t[static_cast<size_t>(base + step * p)] != 0) return true;
    return false;
  };
  const MbNeighbourhood n = neighbourhood(mb);
  if (!cabac_) {
    uint32_t flags = a.cbpLuma;
    // This branch codes a bit only for 8x8 blocks without accumulated coefficients; blocks already
    // coded keep their bit in r.cbpLuma. The CABAC branch below codes all four bits, so there
    // r.cbpLuma holds just what was signalled now.
    static constexpr int order[4] = {0, 2, 3, 1};
    for (int b : order) {
      if (a.cbpLuma >> b & 1) continue;
      bool bit = encoding && anyTarget(64 * b, 1, 0, 64);
      if (!coder.lumaCbp(n, b, bit)) return false;
      if (bit) flags |= 1u << b;
    }
    r.cbpLuma = flags;
    int chroma = 0;
    if (encoding) chroma = anyTarget(kChromaEntry, 1, 0, 128) ? 1 : 0;
    if (encoding && chroma != 0) {
      bool ac = false;
      for (int q = 0; q < 8 && !ac; ++q) ac = anyTarget(kChromaEntry + 16 * q, 1, 1, 16);
      // The chroma pattern is 0 for nothing, 1 for DC only and 2 when any AC coefficient is to
      // come.
      chroma = ac ? 2 : 1;
    }
    if (!coder.chromaCbp(n, chroma)) return false;
    r.cbpChroma = static_cast<uint32_t>(chroma);
    a.cbpLuma |= r.cbpLuma;
    if (r.cbpChroma >= 1) a.cbpChroma |= 1;
    if (r.cbpChroma == 2) a.cbpChroma = 2;
  } else {
    for (int b = 0; b < 4; ++b) {
      bool bit = encoding && anyTarget(64 * b, 1, 0, 64);
      if (!coder.lumaCbp(n, b, bit)) return false;
      if (bit) {
        r.cbpLuma |= 1u << b;
        a.cbpLuma |= 1u << b;
      }
    }
    int chroma = 0;
    if (encoding && anyTarget(kChromaEntry, 1, 0, 128)) {
      bool ac = false;
      for (int q = 0; q < 8 && !ac; ++q) ac = anyTarget(kChromaEntry + 16 * q, 1, 1, 16);
      chroma = ac ? 2 : 1;
    }
    if (!coder.chromaCbp(n, chroma)) return false;
    r.cbpChroma = static_cast<uint32_t>(chroma);
    if (chroma >= 1) a.cbpChroma |= 1;
    if (chroma == 2) a.cbpChroma = 2;
  }
  // The flag fixes the entry layout of the macroblock, so it has to be settled before the block
  // flags below and before any view of luma is taken. Setting bit 4 prevents a second read in
  // later slices.
  if (a.cbpLuma != 0 && !(e.mbFlags & 4)) {
    bool flag = encoding && targetTransform8x8_;
    if (!coder.transformFlag(n, flag)) return false;
    r.transform8x8 = flag;
    a.transform8x8 = flag;
    e.mbFlags |= 4;
  }
  if ((a.cbpLuma != 0 || a.cbpChroma != 0) && !(e.mbFlags & 1)) {
    int delta = 0;
    if (encoding && choices_->qpDeltaRange > 0)
      delta = static_cast<int>(hash(mb, 3) % static_cast<uint32_t>(2 * choices_->qpDeltaRange + 1)) -
              choices_->qpDeltaRange;
    if (!coder.qpDelta(n, delta)) return false;
    // Deltas chain from macroblock to macroblock and wrap modulo 52: a running QP of 2 with a
    // delta of -5 gives 49.
    r.qp = (runningQp_ + delta + 52) % 52;
    runningQp_ = r.qp;
    e.mbFlags |= 1;
  }
  bool flags16[16] = {};
  if (encoding) {
    for (int k = 0; k < 16; ++k) {
      const int b = k / 4, s = k % 4;
      // Under the 8x8 transform a flag stands for one interleaved part of the 8x8 block, entries
      // 64 * b + s with step 4, and not for a spatial 4x4 block.
      flags16[kCodingToRaster[k]] = a.transform8x8 ? anyTarget(64 * b + s, 4, 0, 16) : anyTarget(16 * k, 1, 0, 16);
    }
  }
  for (int b = 0; b < 4; ++b) {
    if (!(r.cbpLuma >> b & 1) || (cabac_ && a.transform8x8)) {
      // 64 marks a block without per-4x4 flags. It survives for a whole 8x8 scan; for an uncoded
      // block applyCbp, called below, replaces it with the end value of the layout in use.
      e.next[4 * b + 1] = 64;
      continue;
    }
    for (int s = 0; s < 4; ++s) {
      const int raster = kCodingToRaster[4 * b + s];
      bool flag = flags16[raster];
      if (!coder.lumaBlockFlag(n, raster, flags16, flag)) return false;
      if (flag) {
        r.codedBlockBits |= 1u << raster;
        a.codedBlockBits |= 1u << raster;
      }
    }
  }
  applyCbp(mb);
  return true;
}

// Closes the significance scans of everything the header declared uncoded: pointers go to their
// end and open entries are settled as zero. Significant entries stay undecided, so the passes
// still refine them in blocks without new coefficients.
void RefinementModel::applyCbp(uint32_t mb) {
  const AccumulatedMb& a = a_[mb];
  const RefinementMb& r = r_[mb];
  MbRefinementState& e = e_[mb];
  const bool whole8x8 = cabac_ && a.transform8x8;
  for (int b = 0; b < 4; ++b) {
    e.luma8x8[b] |= 2;
    const bool coded = (r.cbpLuma >> b & 1) != 0;
    if (coded) e.luma8x8[b] |= 1;
    // A coded 8x8 block in the whole scan has no flags per 4x4 block; its pointer and its mark of
    // 64 must stay as they are.
    if (coded && whole8x8) continue;
    for (int s = 0; s < 4; ++s) {
      const int k = 4 * b + s, raster = kCodingToRaster[k];
      e.block[raster] |= 2;
      if (coded && (r.codedBlockBits >> raster & 1)) {
        e.block[raster] |= 1;
        continue;
      }
      // The sound reading: an 8x8 block of a macroblock whose transform is 8x8 keeps the 8x8 layout.
      e.next[k] = static_cast<uint8_t>(!coded && whole8x8 ? 64 : 16);
      if (a.transform8x8) markUndecided(mb, 64 * b + s, 4, 0, 16);
      else markUndecided(mb, 16 * k, 1, 0, 16);
    }
  }
  // A pattern of 1 closes the AC scans and leaves DC open; 0 closes both.
  if (r.cbpChroma < 2)
    for (int q = 0; q < 8; ++q) {
      e.chromaAc[q] |= 2;
      e.nextAc[q] = 16;
      markUndecided(mb, kChromaEntry + 16 * q, 1, 1, 16);
    }
  if (r.cbpChroma == 0)
    for (int m = 0; m < 2; ++m) {
      e.chromaDc[m] |= 2;
      e.nextDc[m] = 4;
      markUndecided(mb, kChromaEntry + 64 * m, 16, 0, 4);
    }
}

// Drops the accumulated coefficients of a macroblock whose new motion comes without residual
// prediction. All scans begin at their first position again, and transform size (where 8x8 is
// allowed) and QP become open, so the header that follows codes them anew.
void RefinementModel::restart(uint32_t mb) {
  AccumulatedMb& a = a_[mb];
  MbRefinementState& e = e_[mb];
  e = MbRefinementState();
  e.mbFlags = a.transformAllowed ? 0 : 4;
  std::fill(std::begin(e.next), std::end(e.next), uint8_t{0});
  e.nextDc[0] = e.nextDc[1] = 0;
  std::fill(std::begin(e.nextAc), std::end(e.nextAc), uint8_t{1});
  std::fill(std::begin(a.value), std::end(a.value), 0);
  a.transform8x8 = false;
  a.cbpLuma = a.cbpChroma = 0;
  a.codedBlockBits = 0;
  restarted_[mb] = true;
}

// Codes new motion for an inter macroblock, or the flag that keeps the old one. motion_ is updated
// as the last step, so a failure halfway leaves the accumulated vector there for neighbouring
// predictions.
bool RefinementModel::motionRefinement(uint32_t mb) {
  RefinementCoder& coder = *coder_;
  const bool encoding = !coder.replaying();
  RefinementMb& r = r_[mb];
  const MbNeighbourhood n = neighbourhood(mb);
  // Running out of bits leaves the macroblock with the accumulated motion.
  auto keep = [&]() {
    r.baseModeFlag = true;
    r.motion = a_[mb].motion;
    r.mode = a_[mb].mode;
    r.motionReplaced = false;
    return false;
  };
  bool base = !encoding || hash(mb, 4) % 100 >= choices_->newMotion;
  if (!coder.baseModeFlag(n, base)) return keep();
  if (base) {
    r.baseModeFlag = true;
    return true;
  }
  r.baseModeFlag = false;
  uint32_t type = 0;  // P_L0_16x16
  if (!coder.mbType(n, type)) return keep();
  Mv mvd;
  if (encoding) {
    const int range = std::max(1, choices_->mvdRange);
    // The vector difference is spread evenly over -range to range: a range of 3 takes the hash
    // modulo 7 and subtracts 3.
    mvd.x = static_cast<int>(hash(mb, 5) % static_cast<uint32_t>(2 * range + 1)) - range;
    mvd.y = static_cast<int>(hash(mb, 6) % static_cast<uint32_t>(2 * range + 1)) - range;
  }
  if (!coder.mvd(n, 0, mvd.x) || !coder.mvd(n, 1, mvd.y)) return keep();
  // A macroblock with coefficients keeps them (residual prediction): which coded block pattern a
  // restarted macroblock keeps is not settled.
  const bool coded = a_[mb].cbpLuma != 0 || a_[mb].cbpChroma != 0;
  bool residual = encoding && (coded || hash(mb, 8) % 100 < choices_->residualPrediction);
  if (!coder.residualPredFlag(n, residual)) return keep();
  r.mode = Mode16x16;
  r.residualPrediction = residual;
  r.motionReplaced = true;
  for (Mv& m : r.mvd) m = mvd;
  // The new vector: the median prediction from the refinement macroblocks of the slice around it.
  MbMotion motion;
  for (int k = 0; k < 4; ++k) motion.refIdx[0][k] = 0;
  const Mv predictor = predictMv(motion_, mb, motion, 0, 0, 0, 0, 0, 4, 4, PredictionShape::Median);
  for (Mv& m : motion.mv[0]) m = predictor + mvd;
  r.motion = motion;
  motion_.motion[mb] = motion;
  return true;
}

// Runs the luma positions start to end of one macroblock, in 4x4 scan units. For a whole 8x8 block
// one unit is four positions, so the range 0 to 3 covers positions 0 to 15.
bool RefinementModel::lumaPasses(uint32_t mb, int start, int end) {
  if (start >= 16) return true;
  MbRefinementState& e = e_[mb];
  const AccumulatedMb& a = a_[mb];
  for (int b = 0; b < 4; ++b) {
    // Only header() puts 64 into the second pointer; the per-4x4 layouts stop at 16, so the mark
    // cannot be confused with a position.
    if (e.next[4 * b + 1] == 64) {
      BlockView v = view(mb, BlockView::Luma8x8, b);
      for (int j = start; j <= end; ++j)
        for (int s = 0; s < 4; ++s) {
          const int p = 4 * j + s;
          // One significance call may settle several positions and move the pointer beyond this
          // cycle. The positions jumped over then need no symbol when their turn comes.
          if (p == e.next[4 * b] && !luma8x8Significance(mb, b)) return false;
          if (significant(mb, v.entry(p)) && !(e.coefficient[v.entry(p)] & kDecided) && !refine(mb, v, p, 0))
            return false;
        }
      continue;
    }
    for (int s = 0; s < 4; ++s) {
      const int k = 4 * b + s;
      BlockView v = a.transform8x8 ? view(mb, BlockView::LumaPart, k) : view(mb, BlockView::Luma4x4, k);
      for (int j = start; j <= end; ++j) {
        if (j == e.next[k] && !lumaSignificance(mb, k)) return false;
        if (significant(mb, v.entry(j)) && !(e.coefficient[v.entry(j)] & kDecided) && !refine(mb, v, j, 0))
          return false;
      }
    }
  }
  return true;
}

// Codes one significance symbol for a 4x4 block or part, starting at its pointer, and settles the
// positions that the symbol covers.
bool RefinementModel::lumaSignificance(uint32_t mb, int k) {
  MbRefinementState& e = e_[mb];
  const AccumulatedMb& a = a_[mb];
  if (!(r_[mb].codedBlockBits >> kCodingToRaster[k] & 1)) return true;
  const int next = e.next[k];
  if (next >= 16) return true;
  BlockView v = a.transform8x8 ? view(mb, BlockView::LumaPart, k) : view(mb, BlockView::Luma4x4, k);
  bool pending = false;
  // pending becomes true once the pointer has moved past an entry that was not significant before.
  for (int p = 0; p < next && !pending; ++p) pending = !oldSignificant(mb, v.entry(p));
  int q = -1;
  if (!coder_->replaying())
    for (int p = next; p < 16 && q < 0; ++p)
      if (v.zeroA(p) && v.t(p) != 0) q = p;
  int count = 0;
  bool eob = false;
  if (!coder_->significance(v, next, pending, q, count, eob)) return false;
  int taken = 0, p = next;
  SymbolRecord* record = coder_->lastRecord(0);
  // Only open positions use up count; significant ones in between are stepped over. With end of
  // block the loop runs to 16 and settles the rest as zero.
  for (; p < 16 && (taken < count || eob); ++p) {
    const int entry = v.entry(p);
    if (significant(mb, entry)) continue;
    ++taken;
    decide(mb, entry);
    if (v.refinement[entry] != 0) {
      e.context[entry] = 1;
      e.coefficient[entry] |= kSignificant | kNewlySignificant;
    }
    if (record != nullptr) record->settles.emplace_back(static_cast<int16_t>(entry), v.refinement[entry]);
  }
  while (p < 16 && significant(mb, v.entry(p))) ++p;
  // The pointer comes to rest on an open position or on 16, which the comparison j == e.next[k] in
  // lumaPasses relies on.
  e.next[k] = static_cast<uint8_t>(p);
  return true;
}

// Works through a whole 8x8 block one position at a time until a non-zero coefficient, the end of
// the block or position 64 is reached. The caller comes back when the scan arrives at the new
// pointer.
bool RefinementModel::luma8x8Significance(uint32_t mb, int b) {
  MbRefinementState& e = e_[mb];
  int next = e.next[4 * b];
  if (next >= 64) return true;
  BlockView v = view(mb, BlockView::Luma8x8, b);
  bool pending = false;
  for (int p = 0; p < next && !pending; ++p) pending = !oldSignificant(mb, v.entry(p));
  // Marks the four 4x4 blocks inside the 8x8 block as coded. For b = 3 the shift is 2 + 8 = 10,
  // which sets raster bits 10, 11, 14 and 15.
  a_[mb].codedBlockBits |= 0x33u << (2 * (b & 1) + 8 * (b >> 1));
  for (;;) {
    bool eob = false;
    if (!coder_->significance8x8(v, next, pending, eob)) return false;
    SymbolRecord* record = coder_->lastRecord(0);
    if (eob) {
      for (int p = next; p < 64; ++p)
        if (!significant(mb, v.entry(p))) {
          decide(mb, v.entry(p));
          if (record != nullptr) record->settles.emplace_back(static_cast<int16_t>(v.entry(p)), 0);
        }
      e.next[4 * b] = 64;
      return true;
    }
    pending = false;
    const int entry = v.entry(next);
    decide(mb, entry);
    if (record != nullptr) record->settles.emplace_back(static_cast<int16_t>(entry), v.refinement[entry]);
    if (v.refinement[entry] != 0) {
      e.context[entry] = 1;
      e.coefficient[entry] |= kSignificant | kNewlySignificant;
      break;
    }
    int p = next + 1;
    while (p < 64 && significant(mb, v.entry(p))) ++p;
    next = p;
    if (next >= 64) break;
  }
  // next still stands on the coefficient just found, which is now significant, so the loop below
  // moves past it and any old ones behind it.
  int p = std::max<int>(e.next[4 * b], next);
  while (p < 64 && significant(mb, v.entry(p))) ++p;
  e.next[4 * b] = static_cast<uint8_t>(p);
  return true;
}

// Codes a significance symbol for the DC coefficients of component m, preceded by the coded flag
// the first time in a slice. Bit 2 of chromaDc remembers that the flag is known. A clear flag
// settles all open DCs as zero and moves the pointer to 4, which ends the scan.
bool RefinementModel::chromaDcPass(uint32_t mb, int m, int j) {
  MbRefinementState& e = e_[mb];
  const int next = e.nextDc[m];
  if (next >= 4 || j < next) return true;
  BlockView v = view(mb, BlockView::ChromaDc, m);
  bool pending = false;
  for (int p = 0; p < next && !pending; ++p) pending = !oldSignificant(mb, v.entry(p));
  const bool encoding = !coder_->replaying();
  if (!(e.chromaDc[m] & 2)) {
    bool flag = false;
    if (encoding)
      for (int p = 0; p < 4; ++p) flag = flag || (v.zeroA(p) && v.t(p) != 0);
    if (!coder_->chromaDcFlag(0, neighbourhood(mb), m, flag)) return false;
    e.chromaDc[m] |= 2;
    // Bits 24 and 25 of codedBlockBits belong to chroma DC, 16 to 23 to the chroma AC blocks and 0
    // to 15 to the luma blocks in raster order.
    if (flag) r_[mb].codedBlockBits |= 1u << (24 + m), a_[mb].codedBlockBits |= 1u << (24 + m);
    if (!flag) {
      e.nextDc[m] = 4;
      markUndecided(mb, v.base, v.step, 0, 4);
      return true;
    }
    e.chromaDc[m] |= 1;
  }
  int q = -1;
  if (encoding)
    for (int p = next; p < 4 && q < 0; ++p)
      if (v.zeroA(p) && v.t(p) != 0) q = p;
  int count = 0;
  bool eob = false;
  if (!coder_->significance(v, next, pending, q, count, eob)) return false;
  int taken = 0, p = next;
  SymbolRecord* record = coder_->lastRecord(0);
  for (; p < 4 && (taken < count || eob); ++p) {
    const int entry = v.entry(p);
    if (significant(mb, entry)) continue;
    ++taken;
    decide(mb, entry);
    if (v.refinement[entry] != 0) {
      e.context[entry] = 1;
      e.coefficient[entry] |= kSignificant | kNewlySignificant;
    }
    if (record != nullptr) record->settles.emplace_back(static_cast<int16_t>(entry), v.refinement[entry]);
  }
  while (p < 4 && significant(mb, v.entry(p))) ++p;
  e.nextDc[m] = static_cast<uint8_t>(p);
  return true;
}

// The AC counterpart of chromaDcPass for chroma block q, with positions 1 to 15; position 0 is
// left out because it is coded with the DC scan.
bool RefinementModel::chromaAcPass(uint32_t mb, int q, int j) {
  MbRefinementState& e = e_[mb];
  const int next = e.nextAc[q];
  if (next >= 16 || j < next) return true;
  BlockView v = view(mb, BlockView::ChromaAc, q);
  bool pending = false;
  for (int p = 1; p < next && !pending; ++p) pending = !oldSignificant(mb, v.entry(p));
  const bool encoding = !coder_->replaying();
  if (!(e.chromaAc[q] & 2)) {
    bool flag = false;
    if (encoding)
      for (int p = 1; p < 16; ++p) flag = flag || (v.zeroA(p) && v.t(p) != 0);
    if (!coder_->chromaAcFlag(0, neighbourhood(mb), q, flag)) return false;
    e.chromaAc[q] |= 2;
    if (flag) r_[mb].codedBlockBits |= 1u << (16 + q), a_[mb].codedBlockBits |= 1u << (16 + q);
    if (!flag) {
      e.nextAc[q] = 16;
      markUndecided(mb, v.base, 1, 1, 16);
      return true;
    }
    e.chromaAc[q] |= 1;
  }
  int target = -1;
  if (encoding)
    for (int p = next; p < 16 && target < 0; ++p)
      if (v.zeroA(p) && v.t(p) != 0) target = p;
  int count = 0;
  bool eob = false;
  if (!coder_->significance(v, next, pending, target, count, eob)) return false;
  int taken = 0, p = next;
  SymbolRecord* record = coder_->lastRecord(0);
  for (; p < 16 && (taken < count || eob); ++p) {
    const int entry = v.entry(p);
    if (significant(mb, entry)) continue;
    ++taken;
    decide(mb, entry);
    if (v.refinement[entry] != 0) {
      e.context[entry] = 1;
      e.coefficient[entry] |= kSignificant | kNewlySignificant;
    }
    if (record != nullptr) record->settles.emplace_back(static_cast<int16_t>(entry), v.refinement[entry]);
  }
  while (p < 16 && significant(mb, v.entry(p))) ++p;
  e.nextAc[q] = static_cast<uint8_t>(p);
  return true;
}

// Codes the correction of a coefficient that is already significant and stores it as this slice's
// level. The accumulated sign matters for the context only, so the stored value is the signed
// level itself.
bool RefinementModel::refine(uint32_t mb, BlockView& v, int p, int fragment) {
  MbRefinementState& e = e_[mb];
  const int entry = v.entry(p);
  int value = coder_->replaying() ? 0 : v.t(p);
  if (!coder_->refinement(fragment, v, p, e.context[entry], value)) return false;
  v.refinement[entry] = static_cast<int16_t>(value);
  const int sign = v.accumulated[entry] < 0 ? -1 : 1;
  // Appends the result as a two-bit code: 0 for no change, 1 for the sign of the coefficient, 2
  // for the opposite one. Starting at 1, no change and then a same-sign step give 4 and 17. The
  // eight-bit type drops codes older than the last four.
  e.context[entry] = static_cast<uint8_t>(e.context[entry] * 4 + (value == 0 ? 0 : value == sign ? 1 : 2));
  // Fragment mode does not track single entries; it counts them per macroblock and accumulates all
  // levels.
  if (!slice_->fragmentMode) decide(mb, entry);
  if (SymbolRecord* record = coder_->lastRecord(fragment))
    record->settles.emplace_back(static_cast<int16_t>(entry), static_cast<int16_t>(value));
  return true;
}

// Decodes a slice whose cycles lie in separate fragments. fragments_ is the number of leading
// fragments that can still be read; it shrinks when one runs out, and at 0 the slice stops without
// an error.
bool RefinementModel::fragmentMode(const RefinementSliceSettings& slice) {
  RefinementCoder& coder = *coder_;
  const bool encoding = !coder.replaying();
  bool complete = coder.sliceStart();
  bool lumaFirst = false;
  int chromaFirst = 0;
  if (complete && !cabac_) complete = coder.cbpFirstFlags(lumaFirst, chromaFirst);
  fragments_ = complete ? coder.fragmentsPresent() : 0;
  int t = 0;
  if (complete && !slice.lumaChromaSep) {
    if (encoding) t = choices_->chromaStartCycle != 0 ? choices_->chromaStartCycle : 1 + static_cast<int>(hash(0, 7) % 3);
    if (!coder.chromaStartCycle(t)) fragments_ = 0;
  }
  chromaCycles(cycles_.luma, t, cycles_.dc, cycles_.ac);
  std::vector<int> luma8x8;
  // Cycle ends for whole 8x8 blocks count 64 positions: a 4x4 end of 3 becomes 15 and 15 becomes
  // 63.
  for (int end : cycles_.luma) luma8x8.push_back(4 * end + 3);
  for (uint32_t mb : slice.mbs) {
    if (fragments_ == 0) break;
    if (!header(mb)) {
      fragments_ = 0;
      break;
    }
    const AccumulatedMb& a = a_[mb];
    int count = 0;
    // Chroma is entered only when the luma blocks were worked through with at least one fragment
    // left.
    bool lumaDone = true;
    for (int b = 0; b < 4 && fragments_ > 0; ++b) {
      if (cabac_ && a.transform8x8) {
        BlockView v = view(mb, BlockView::Luma8x8, b);
        blockDecoder(mb, v, luma8x8, count);
      } else {
        for (int s = 0; s < 4 && fragments_ > 0; ++s) {
          const int k = 4 * b + s;
          BlockView v = a.transform8x8 ? view(mb, BlockView::LumaPart, k) : view(mb, BlockView::Luma4x4, k);
          blockDecoder(mb, v, cycles_.luma, count);
        }
      }
      lumaDone = lumaDone && fragments_ > 0;
    }
    if (lumaDone && fragments_ > 0) {
      for (int m = 0; m < 2 && fragments_ > 0; ++m) {
        BlockView v = view(mb, BlockView::ChromaDc, m);
        blockDecoder(mb, v, cycles_.dc, count);
      }
      for (int q = 0; q < 8 && fragments_ > 0; ++q) {
        BlockView v = view(mb, BlockView::ChromaAc, q);
        blockDecoder(mb, v, cycles_.ac, count);
      }
    }
    coder.finishMb(fragments_);
    // More decided coefficients than entries would make the QP derivation in accumulate() go
    // negative, so this is reported as an error.
    if (count > kMbEntries) {
      error_ = "macroblock " + std::to_string(mb) + " counts " + std::to_string(count) + " decided coefficients";
      return false;
    }
    // Replaces the count that applyCbp left behind, because the block decoders have counted the
    // uncoded blocks as well.
    e_[mb].decided = static_cast<uint16_t>(count);
  }
  if (fragments_ > 0) coder.endFlag();
  // Makes accumulate() add every level of the slice, as new coefficients found in this mode carry
  // no kDecided flag.
  addAll_ = true;
  return true;
}

// Decodes a whole block in one go, drawing each position from the fragment whose cycle covers it.
// Fragment j serves the positions up to cycleEnds[j] that lie beyond the previous end. count grows
// by the number of positions decided here.
void RefinementModel::blockDecoder(uint32_t mb, BlockView& v, const std::vector<int>& cycleEnds, int& count) {
  RefinementCoder& coder = *coder_;
  MbRefinementState& e = e_[mb];
  RefinementMb& r = r_[mb];
  AccumulatedMb& a = a_[mb];
  const bool encoding = !coder.replaying();
  bool eob = false;
  bool flagUnread = false;
  if (v.kind == BlockView::ChromaDc) {
    // A chroma block that the coded block pattern declared uncoded starts at its end.
    flagUnread = (e.chromaDc[v.block] & 2) == 0;
    eob = !flagUnread;
  } else if (v.kind == BlockView::ChromaAc) {
    flagUnread = (e.chromaAc[v.block] & 2) == 0;
    eob = !flagUnread;
  } else if (v.kind == BlockView::Luma8x8) {
    eob = !(r.cbpLuma >> v.block & 1);
    if (!eob) a.codedBlockBits |= 0x33u << (2 * (v.block & 1) + 8 * (v.block >> 1));
  } else {
    // Starting with eob set means that the block gets no new coefficients; its significant entries
    // are still refined.
    eob = !(r.codedBlockBits >> kCodingToRaster[v.block] & 1);
  }
  const int lastZero = v.lastZero();
  int j = 0, run = 0, level = 0, blockCount = 0;
  bool first = true, failed = false;
  const uint32_t cycleTotal = static_cast<uint32_t>(cycleEnds.size());
  for (int i = v.start; i < v.end; ++i) {
    while (static_cast<uint32_t>(j) < cycleTotal && cycleEnds[static_cast<size_t>(j)] < i) ++j;
    const bool reader = static_cast<uint32_t>(j) < fragments_ && static_cast<uint32_t>(j) < cycleTotal;
    // A run read from one fragment may end at a position of a later, unreadable one. The loop
    // therefore goes on while a run is open, so that its level still gets placed.
    if (!reader && run == 0) break;
    const int entry = v.entry(i);
    if (v.zeroA(i)) {
      if (flagUnread && reader) {
        bool flag = false;
        if (encoding)
          for (int p = v.start; p < v.end; ++p) flag = flag || (v.zeroA(p) && v.t(p) != 0);
        const bool ok = v.kind == BlockView::ChromaDc ? coder.chromaDcFlag(j, neighbourhood(mb), v.block, flag)
                                                      : coder.chromaAcFlag(j, neighbourhood(mb), v.block, flag);
        if (!ok) {
          failed = true;
          break;
        }
        flagUnread = false;
        eob = !flag;
        if (flag) {
          const uint32_t bit = v.kind == BlockView::ChromaDc ? 24u + static_cast<uint32_t>(v.block)
                                                             : 16u + static_cast<uint32_t>(v.block);
          r.codedBlockBits |= 1u << bit;
          a.codedBlockBits |= 1u << bit;
        }
      }
      // run is the number of open positions before the level. A run of 2 read at position 0 falls
      // to 1 at position 1 and to 0 at position 2, where the level is stored. Significant entries
      // in between do not shorten it.
      if (run > 0) {
        --run;
      } else if (!eob && reader) {
        if (!coder.significanceRun(j, v, i, first, lastZero, run, level, eob)) {
          failed = true;
          break;
        }
        if (level != 0) blockCount += run + 1;
        first = false;
        if (SymbolRecord* record = coder.lastRecord(j)) {
          int zeros = run, p = i;
          for (; p <= lastZero && (zeros > 0 || !v.zeroA(p)); ++p)
            if (v.zeroA(p)) {
              record->settles.emplace_back(static_cast<int16_t>(v.entry(p)), 0);
              --zeros;
            }
          if (level != 0 && p <= lastZero) record->settles.emplace_back(static_cast<int16_t>(v.entry(p)), static_cast<int16_t>(level));
        }
      }
      if (run == 0 && !eob) {
        v.refinement[entry] = static_cast<int16_t>(level);
        if (level != 0) e.context[entry] = 1;
      }
    } else if (reader) {
      if (!refine(mb, v, i, j)) {
        failed = true;
        break;
      }
      ++blockCount;
    }
  }
  if (failed) {
    // Fragment j is exhausted, but those before it are not. A failure in fragment 1 leaves
    // fragments_ at 1, and the blocks that follow are decoded from fragment 0 alone.
    fragments_ = static_cast<uint32_t>(j);
  } else if (eob) {
    // After an end of block all positions are known, so the full length replaces the partial
    // count, refined entries included.
    blockCount = v.end - v.start;
  }
  count += blockCount;
}

// Adds the slice's levels to the accumulated coefficients. It needs the states and levels that
// decodeSlice() left and clears the per-slice marks at the end, so it must run once for a slice
// and before the next one.
void RefinementModel::accumulate(const RefinementSliceSettings& slice) {
  for (uint32_t mb : slice.mbs) {
    AccumulatedMb& a = a_[mb];
    RefinementMb& r = r_[mb];
    MbRefinementState& e = e_[mb];
    bool dcDecided[8];
    for (int block = 0; block < 8; ++block)
      dcDecided[block] = addAll_ || (e.coefficient[kChromaEntry + 16 * block] & kDecided) != 0;
    int32_t values[kMbEntries];
    dequantiseLevels(r.level, r.mode, a.transform8x8, r.qp, dcDecided, values);
    if (!a.intra() && !r.baseModeFlag) {
      a.mode = r.mode;
      a.motion = r.motion;
    }
    for (int entry = 0; entry < kMbEntries; ++entry) {
      // Outside fragment mode an undecided entry keeps its old value.
      if (!addAll_ && !(e.coefficient[entry] & kDecided)) continue;
      const int32_t v = values[entry];
      if (v == 0) continue;
      a.value[entry] += v;
      e.coefficient[entry] |= kSignificant;
      if (v < 0) e.coefficient[entry] |= kNegative;
    }
    // The coded block pattern from the coefficients.
    a.cbpLuma = 0;
    for (int b = 0; b < 4; ++b)
      for (int i = 0; i < 64; ++i)
        if (a.value[64 * b + i] != 0) a.cbpLuma |= 1u << b;
    bool dc = false, ac = false;
    for (int block = 0; block < 8; ++block)
      for (int p = 0; p < 16; ++p)
        if (a.value[kChromaEntry + 16 * block + p] != 0) (p == 0 ? dc : ac) = true;
    a.cbpChroma = ac ? 2 : dc ? 1 : 0;
    // Every 64 undecided entries raise the QP by one step. With 384 entries and 256 decided, a QP
    // of 24 becomes 26. With none decided it rises by 6, which undoes the initial lowering by 6. A
    // macroblock whose QP was never settled takes the slice QP.
    a.qp = (e.mbFlags & 1) ? std::min(r.qp + (kMbEntries - e.decided) / 64, 51) : slice.sliceQp;
  }
  // Covers the whole picture and not only the slice's macroblocks. It must follow the loop above,
  // which still needs the decided marks and counts.
  for (uint32_t mb = 0; mb < a_.size(); ++mb) resetState(mb);
}

// Transforms the accumulated coefficients into residual samples: 256 luma samples in raster order,
// then 64 for each chroma component. It changes no state, so it may be called between slices.
void RefinementModel::residual(uint32_t mb, int16_t out[384]) const {
  const AccumulatedMb& a = a_[mb];
  int32_t dc[16] = {};
  if (a.intra16()) {
    int32_t c[16], f[16];
    // The luma DCs of an intra 16x16 macroblock are position 0 of the 16 blocks. They are gathered
    // in raster order because the Hadamard transform works on their spatial arrangement.
    for (int raster = 0; raster < 16; ++raster) c[raster] = a.value[16 * codingIndexOf(raster)];
    hadamard4x4(c, f);
    for (int raster = 0; raster < 16; ++raster) dc[raster] = (f[raster] + 2) >> 2;
  }
  if (a.transform8x8 && !a.intra16()) {
    for (int b = 0; b < 4; ++b) {
      int32_t d[64] = {}, r[64];
      for (int p = 0; p < 64; ++p) d[h264::zigzagScan8x8[static_cast<size_t>(p)]] = a.value[64 * b + p];
      inverse8x8(d, r);
      const int x0 = 8 * (b % 2), y0 = 8 * (b / 2);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) out[16 * (y0 + y) + x0 + x] = static_cast<int16_t>(r[8 * y + x]);
    }
  } else {
    for (int k = 0; k < 16; ++k) {
      const int raster = kCodingToRaster[k];
      int32_t d[16] = {}, r[16];
      for (int p = 0; p < 16; ++p) d[h264::zigzagScan4x4[static_cast<size_t>(p)]] = a.value[16 * k + p];
      // The transformed DC replaces the stored one; otherwise the raw DC of this block alone would
      // enter the 4x4 transform.
      if (a.intra16()) d[0] = dc[raster];
      inverse4x4(d, r);
      const int x0 = 4 * (raster % 4), y0 = 4 * (raster / 4);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) out[16 * (y0 + y) + x0 + x] = static_cast<int16_t>(r[4 * y + x]);
    }
  }
  for (int m = 0; m < 2; ++m) {
    const int32_t* c = a.value + kChromaEntry + 64 * m;
    const int32_t c0 = c[0], c1 = c[16], c2 = c[32], c3 = c[48];
    // The 2x2 Hadamard transform of the component's four DCs, with the result in raster order of
    // the blocks.
    const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    for (int block = 0; block < 4; ++block) {
      int32_t d[16] = {}, r[16];
      for (int p = 1; p < 16; ++p) d[h264::zigzagScan4x4[static_cast<size_t>(p)]] = c[16 * block + p];
      // Equals a halving that rounds down: 5 gives 80 >> 5 = 2 and -3 gives -48 >> 5 = -2.
      d[0] = (16 * f[block]) >> 5;
      inverse4x4(d, r);
      const int x0 = 4 * (block % 2), y0 = 4 * (block / 2);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) out[256 + 64 * m + 8 * (y0 + y) + x0 + x] = static_cast<int16_t>(r[4 * y + x]);
    }
  }
}

}  // namespace synth
