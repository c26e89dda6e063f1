// The CABAC codes of refinement slices.
#include <algorithm>
#include <cstdlib>

#include "cabac_writer.h"
#include "mb_writer.h"
#include "macroblock/cabac_tables.h"
#include "refinement_coder.h"

namespace synth {

namespace {
// A neighbour whose inherited mode is I_PCM takes the standard's I_PCM terms in the header
// contexts (its refinement coefficients start at zero, its mode stays).
bool isPcm(const RefinementMb* m) { return m->mode == ModePcm; }

// Context offsets of the standard (ctxIdx numbering) for the residual block categories 2 (luma
// 4x4), 3 (chroma DC), 4 (chroma AC) and 5 (luma 8x8).
constexpr int kCodedBlockFlag = 85;
constexpr int kSignificance = 105, kLast = 166, kLevel = 227;
// These three tables are indexed by the result of categoryOf. Luma 8x8 blocks use category 3,
// which lies outside them, so code must test for it before indexing.
constexpr int kCategoryOffset[3] = {29, 44, 47};  // significance and last
constexpr int kLevelOffset[3] = {20, 30, 39};
constexpr int kFlagOffset[3] = {8, 12, 16};
constexpr int kSignificance8x8 = 402, kLast8x8 = 417, kLevel8x8 = 426;
constexpr int kLumaCbp = 73, kChromaCbp = 77, kQpDelta = 60, kTransformFlag = 399;
constexpr int kMbTypeP = 14, kMvdX = 40, kMvdY = 47;

// Luma 8x8 is not told apart here and would also give 0; significanceRun picks 3 for it before
// calling.
int categoryOf(const BlockView& v) { return v.kind == BlockView::ChromaDc ? 1 : v.kind == BlockView::ChromaAc ? 2 : 0; }

// One method per syntax element serves four modes. Reading decodes from the cursors, replaying
// looks up a record by fingerprint, and collecting touches neither bits nor records. Otherwise the
// element is encoded and recorded with its values and the decoder's bit position after it. The
// read and write branches must make the same decisions with the same contexts in the same order,
// or the two sides drift apart. sliceStart has to come before any other element, since most of
// them use writer 0 or engine 0 without starting it.
class CabacRefinementCoder : public RefinementCoder {
 public:
  void begin(Mode mode, const CoderSlice& slice, h264::BitWriteBuffer* header, SliceRecords* records) override {
    RefinementCoder::begin(mode, slice, header, records);
    writers_.clear();
    // All writers are created at once, because a started CabacWriter goes on writing to the bits
    // of its own Writer and the vector must not move them while coding.
    writers_.resize(slice.fragments);
    // The arithmetic code of fragment 0 follows the slice header in the same buffer, so the header
    // has to be in place before start().
    if (mode == Mode::Encode && header != nullptr) writers_[0].bits = *header;
    lastPosition_ = 0;
  }

  // Moves the buffers out, so the writers are used up afterwards. A fragment that received no
  // symbol is still started and terminated here, and so gets a complete, empty code.
  void finish(std::vector<h264::BitWriteBuffer>& fragments) override {
    fragments.clear();
    for (size_t f = 0; f < writers_.size(); ++f) {
      Writer& w = writers_[f];
      // Fragment 0 ends with the refinement end flag; the others end with the same flush.
      if (f != 0 || !w.terminated) {
        if (!w.started) start(w);
        w.cabac.terminate(1);
      }
      fragments.push_back(std::move(w.bits));
    }
  }

  bool sliceStart() override {
    if (reading()) {
      // Engines for the fragments that arrived; a later fragment too short to start its engine
      // runs out at its first decision.
      engines_.assign(cursors_.size(), Engine());
      for (size_t f = 0; f < engines_.size(); ++f) {
        if (f >= fragmentsPresent()) {
          engines_[f].dead = true;
          continue;
        }
        if (!startEngine(static_cast<int>(f))) {
          // Nothing can be decoded without fragment 0, whereas a missing later fragment fails only
          // when it is used.
          if (f == 0) return false;
          engines_[f].dead = true;
        }
      }
      return true;
    }
    // The leading number keeps the fingerprints of different elements apart: 101 to 112 in the
    // methods here and 200 plus the kind in binSymbol. A new element needs a number of its own.
    const uint64_t fp = mixFingerprint(101, static_cast<uint64_t>(slice_.sliceQp));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      return replay(0, SymbolKind::SliceStart, fp, r, nullptr);
    }
    if (collecting()) return true;
    Writer& w = writers_[0];
    start(w);
    // The end is where the decoder stands after filling its engine, not where the writer has got
    // to; the other records follow the same rule.
    add(0, SymbolKind::SliceStart, fp, -1, -1, -1).end = w.cabac.decoderPosition();
    return true;
  }

  bool cbpFirstFlags(bool&, int&) override { return true; }  // CAVLC only

  // Bypass bins without contexts: 1 is coded as 0, 2 as 10 and 3 as 11.
  bool chromaStartCycle(int& t) override {
    if (reading()) {
      bool b0 = false, b1 = false;
      if (!bypassBin(0, b0)) return false;
      if (!b0) {
        t = 1;
        return true;
      }
      if (!bypassBin(0, b1)) return false;
      t = b1 ? 3 : 2;
      return true;
    }
    const uint64_t fp = mixFingerprint(102, 0);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::ChromaStartCycle, fp, r, nullptr)) return false;
      t = r->value[0];
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writers_[0].cabac;
    c.bypass(t != 1);
    if (t != 1) c.bypass(t == 3);
    SymbolRecord& r = add(0, SymbolKind::ChromaStartCycle, fp, -1, -1, -1);
    r.value[0] = t;
    r.end = c.decoderPosition();
    return true;
  }

  bool lumaCbp(const MbNeighbourhood& n, int b, bool& bit) override {
    // The left and above 8x8 blocks: inside the macroblock the accumulated bits, outside the bits
    // of the neighbours' refinement in this slice (0 when not available or I_PCM).
    auto inside = [&](int block) { return (n.accumulated->cbpLuma >> block & 1) ? 0 : 1; };
    auto outside = [&](const RefinementMb* m, int block) {
      if (m == nullptr || isPcm(m)) return 0;
      return (m->cbpLuma >> block & 1) ? 0 : 1;
    };
    // A bit that is not set adds to the context, the reverse of the chroma rule. For b = 3 with
    // only block 1 set in the accumulated pattern, the left term is 1 and the above term 0, so the
    // context is 74. Across the border, b + 1 is the right column of the left macroblock and b + 2
    // the bottom row of the one above.
    const int a = (b & 1) ? inside(b - 1) : outside(n.left, b + 1);
    const int above = (b & 2) ? inside(b - 2) : outside(n.above, b + 2);
    const int ctx = kLumaCbp + a + 2 * above;
    return binSymbol(0, SymbolKind::LumaCbpBit, ctx, n.mb, b, bit);
  }

  // The value 0 is coded as 0, 1 as 10 and 2 as 11, where the second bin has its own group of four
  // contexts. A missing neighbour adds nothing and an I_PCM one counts as having full chroma.
  bool chromaCbp(const MbNeighbourhood& n, int& value) override {
    auto term = [&](const RefinementMb* m, int bin) {
      if (m == nullptr) return 0;
      if (isPcm(m)) return 1;
      return bin == 0 ? (m->cbpChroma != 0 ? 1 : 0) : (m->cbpChroma == 2 ? 1 : 0);
    };
    const int ctx0 = kChromaCbp + term(n.left, 0) + 2 * term(n.above, 0);
    const int ctx1 = kChromaCbp + 4 + term(n.left, 1) + 2 * term(n.above, 1);
    // Both contexts go into the fingerprint, packed in one number: a left neighbour with value 2
    // and none above give 78 and 82, so 78082. A record made with other neighbour terms therefore
    // does not match.
    const uint64_t fp = mixFingerprint(mixFingerprint(103, static_cast<uint64_t>(n.mb)), static_cast<uint64_t>(ctx0 * 1000 + ctx1));
    if (reading()) {
      bool bin = false;
      if (!decide(0, ctx0, bin)) return false;
      value = 0;
      if (!bin) return true;
      if (!decide(0, ctx1, bin)) return false;
      value = bin ? 2 : 1;
      return true;
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::ChromaCbpBit, fp, r, nullptr)) return false;
      value = r->value[0];
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writers_[0].cabac;
    c.decision(ctx0, value != 0);
    if (value != 0) c.decision(ctx1, value == 2);
    SymbolRecord& r = add(0, SymbolKind::ChromaCbpBit, fp, n.mb, -1, -1);
    r.value[0] = value;
    r.end = c.decoderPosition();
    return true;
  }

  bool transformFlag(const MbNeighbourhood& n, bool& flag) override {
    const int ctx = kTransformFlag + (n.left != nullptr && n.left->transform8x8 ? 1 : 0) +
                    (n.above != nullptr && n.above->transform8x8 ? 1 : 0);
    return binSymbol(0, SymbolKind::TransformFlag, ctx, n.mb, -1, flag);
  }

  // The delta is mapped to a count k, positive values to 2 x delta - 1 and the others to -2 x
  // delta, and coded as k ones and a zero. A delta of -2 gives k = 4, with contexts 60, 62, 63,
  // 63, 63. The first context does not depend on the preceding macroblock, so the fingerprint
  // needs just the address.
  bool qpDelta(const MbNeighbourhood& n, int& delta) override {
    if (reading()) {
      uint32_t k = 0;
      for (;;) {
        bool bin = false;
        if (!decide(0, k == 0 ? kQpDelta : k == 1 ? kQpDelta + 2 : kQpDelta + 3, bin)) return false;
        if (!bin) break;
        ++k;
      }
      // Odd counts are positive: 5 gives 3, while 4 gives -2.
      delta = (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
      return true;
    }
    const uint64_t fp = mixFingerprint(104, static_cast<uint64_t>(n.mb));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::QpDelta, fp, r, nullptr)) return false;
      delta = r->value[0];
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writers_[0].cabac;
    const uint32_t k = delta > 0 ? static_cast<uint32_t>(2 * delta - 1) : static_cast<uint32_t>(-2 * delta);
    for (uint32_t i = 0; i <= k; ++i) c.decision(i == 0 ? kQpDelta : i == 1 ? kQpDelta + 2 : kQpDelta + 3, i < k);
    SymbolRecord& r = add(0, SymbolKind::QpDelta, fp, n.mb, -1, -1);
    r.value[0] = delta;
    r.end = c.decoderPosition();
    return true;
  }

  bool lumaBlockFlag(const MbNeighbourhood& n, int raster, const bool*, bool& flag) override {
    const int x = raster % 4, y = raster / 4;
    const bool intra = n.accumulated->intra();
    // Each call steps one block left or up, so at most one coordinate is negative; it wraps to the
    // far column or row of the neighbour. Raster block 4 looks at bit 7 of the left macroblock and
    // bit 0 of its own. A missing neighbour counts as coded for an intra macroblock and as not
    // coded otherwise.
    auto term = [&](int bx, int by) {
      const RefinementMb* m = n.current;
      if (bx < 0) m = n.left, bx += 4;
      if (by < 0) m = n.above, by += 4;
      if (m == nullptr) return intra ? 1 : 0;
      // The I_PCM rule is for neighbours; inside the current macroblock the bits gathered so far
      // decide.
      if (m != n.current && isPcm(m)) return 1;
      return (m->codedBlockBits >> (4 * by + bx) & 1) ? 1 : 0;
    };
    const int ctx = kCodedBlockFlag + kFlagOffset[0] + term(x - 1, y) + 2 * term(x, y - 1);
    return binSymbol(0, SymbolKind::LumaBlockFlag, ctx, n.mb, raster, flag);
  }

  bool chromaDcFlag(int fragment, const MbNeighbourhood& n, int component, bool& flag) override {
    const bool intra = n.accumulated->intra();
    auto term = [&](const RefinementMb* m) {
      if (m == nullptr) return intra ? 1 : 0;
      if (isPcm(m)) return 1;
      // In codedBlockBits the 16 luma blocks come first, then eight chroma AC blocks from bit 16,
      // then the two chroma DC flags from bit 24.
      return (m->codedBlockBits >> (24 + component) & 1) ? 1 : 0;
    };
    const int ctx = kCodedBlockFlag + kFlagOffset[1] + term(n.left) + 2 * term(n.above);
    return binSymbol(fragment, SymbolKind::ChromaDcFlag, ctx, n.mb, component, flag);
  }

  bool chromaAcFlag(int fragment, const MbNeighbourhood& n, int block, bool& flag) override {
    const bool intra = n.accumulated->intra();
    const int component = block / 4, x = block % 2, y = (block % 4) / 2;
    // Works like the luma case on a 2x2 grid per component. Block 6 is component 1, x = 0, y = 1:
    // its left term is bit 23 of the left macroblock and its above term bit 20 of its own.
    auto term = [&](int bx, int by) {
      const RefinementMb* m = n.current;
      if (bx < 0) m = n.left, bx += 2;
      if (by < 0) m = n.above, by += 2;
      if (m == nullptr) return intra ? 1 : 0;
      if (m != n.current && isPcm(m)) return 1;
      return (m->codedBlockBits >> (16 + 4 * component + 2 * by + bx) & 1) ? 1 : 0;
    };
    const int ctx = kCodedBlockFlag + kFlagOffset[2] + term(x - 1, y) + 2 * term(x, y - 1);
    return binSymbol(fragment, SymbolKind::ChromaAcFlag, ctx, n.mb, block, flag);
  }

  // Codes the step from p to the next new coefficient at q, and its level. The position p must
  // satisfy zeroA, since reading counts it without a test. With pending set, an end-of-block
  // decision comes first, in the context of the last fresh position, so there must be one before
  // p. Without pending no end can be signalled, and q must be a real position.
  bool significance(BlockView& v, int p, bool pending, int q, int& count, bool& eob) override {
    const int cat = categoryOf(v);
    int lastNew = -1;
    for (int i = v.start; i < p; ++i)
      if (v.fresh(i)) lastNew = i;
    uint64_t fp = fingerprintOf(v, 105, static_cast<uint64_t>(p) * 2 + (pending ? 1 : 0));
    if (reading()) {
      count = 0;
      eob = false;
      bool bin = false;
      if (pending) {
        if (!decide(0, lastContext(cat, lastNew), bin)) return false;
        if (bin) {
          eob = true;
          return true;
        }
      }
      int b = p;
      for (;;) {
        ++count;
        int next = b + 1;
        while (next < v.end && !v.zeroA(next)) ++next;
        // The last candidate gets no decision: the block has not ended, so the new coefficient
        // must be there. With candidates 14 and 15 and a 0 read at 14, the coefficient is at 15
        // and count is 2.
        if (next >= v.end) break;
        if (!decide(0, significanceContext(cat, b), bin)) return false;
        if (bin) break;
        b = next;
      }
      int level = 0;
      if (!readLevel(0, cat, level)) return false;
      v.refinement[v.entry(b)] = static_cast<int16_t>(level);
      return true;
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::Significance, fp, r, &v)) return false;
      count = r->value[0];
      eob = r->value[1] != 0;
      return true;
    }
    count = 0;
    eob = false;
    if (pending) {
      eob = q < 0;
      if (!collecting()) writers_[0].cabac.decision(lastContext(cat, lastNew), eob);
    }
    SymbolRecord* r = collecting() ? nullptr : &add(0, SymbolKind::Significance, fp, v.mb, v.block, p);
    if (eob) {
      if (r != nullptr) {
        r->value[1] = 1;
        r->end = writers_[0].cabac.decoderPosition();
      }
      return true;
    }
    for (int b = p; b < v.end; ++b) {
      if (!v.zeroA(b)) continue;
      ++count;
      // Finds out whether another candidate follows; if not, the decision is left out, just as the
      // reading loop expects.
      bool later = false;
      for (int i = b + 1; i < v.end && !later; ++i) later = v.zeroA(i);
      if (later && !collecting()) writers_[0].cabac.decision(significanceContext(cat, b), b == q);
      if (b == q) break;
    }
    // The coefficient is stored while collecting as well; only the bits and the record are omitted
    // then.
    v.refinement[v.entry(q)] = v.t(q);
    if (r != nullptr) {
      writeLevel(writers_[0].cabac, cat, v.t(q));
      r->value[0] = count;
      r->end = writers_[0].cabac.decoderPosition();
      // Replay hands back just count and eob through the values, so the coefficient itself is kept
      // as an effect, with the bit position at which its level is complete.
      r->effects.push_back({r->end, static_cast<int16_t>(v.entry(q)), v.t(q)});
    }
    return true;
  }

  // Unlike significance(), which runs on to the next new coefficient, this codes the single
  // position p and returns after its decision. With pending set, a fresh position must lie before
  // p, because its index selects the context of the end decision.
  bool significance8x8(BlockView& v, int p, bool pending, bool& eob) override {
    int lastNew = -1;
    for (int i = 0; i < p; ++i)
      if (v.fresh(i)) lastNew = i;
    uint64_t fp = fingerprintOf(v, 106, static_cast<uint64_t>(p) * 2 + (pending ? 1 : 0));
    if (reading()) {
      eob = false;
      bool bin = false;
      if (pending) {
        if (!decide(0, kLast8x8 + h264::kLastSignificantCoeffFlagCtxIdxInc8x8[lastNew], bin)) return false;
        if (bin) {
          eob = true;
          return true;
        }
      }
      bool later = false;
      for (int i = p + 1; i < 64 && !later; ++i) later = v.zeroA(i);
      // Stays true when no candidate follows p, since significance is then inferred and no bin is
      // read.
      bool significant = true;
      if (p != 63 && later && !decide(0, kSignificance8x8 + h264::kSignificantCoeffFlagCtxIdxInc8x8Frame[p], significant))
        return false;
      if (!significant) return true;
      int level = 0;
      if (!readLevel(0, 3, level)) return false;
      v.refinement[v.entry(p)] = static_cast<int16_t>(level);
      return true;
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::Significance8x8, fp, r, &v)) return false;
      eob = r->value[1] != 0;
      return true;
    }
    // The target: the end of the block when no new coefficient lies at or after p.
    bool more = false;
    for (int i = p; i < 64 && !more; ++i) more = v.zeroA(i) && v.t(i) != 0;
    eob = false;
    CabacWriter* c = collecting() ? nullptr : &writers_[0].cabac;
    if (pending) {
      eob = !more;
      if (c != nullptr) c->decision(kLast8x8 + h264::kLastSignificantCoeffFlagCtxIdxInc8x8[lastNew], eob);
    }
    SymbolRecord* r = c == nullptr ? nullptr : &add(0, SymbolKind::Significance8x8, fp, v.mb, v.block, p);
    if (!eob) {
      bool later = false;
      for (int i = p + 1; i < 64 && !later; ++i) later = v.zeroA(i);
      const bool significant = v.t(p) != 0;
      // After a pending check that did not end the block, a new coefficient lies at or after p. If
      // no later candidate remains it is at p itself, so the flag carries nothing and is skipped.
      if (later && p != 63 && c != nullptr)
        c->decision(kSignificance8x8 + h264::kSignificantCoeffFlagCtxIdxInc8x8Frame[p], significant);
      if (significant) {
        v.refinement[v.entry(p)] = v.t(p);
        if (c != nullptr) writeLevel(*c, 3, v.t(p));
      }
    }
    if (r != nullptr) {
      r->value[1] = eob;
      r->end = c->decoderPosition();
      if (!eob && v.t(p) != 0) r->effects.push_back({r->end, static_cast<int16_t>(v.entry(p)), v.t(p)});
    }
    return true;
  }

  // Codes the number of candidates passed over before the next new coefficient, and its level. It
  // does not store the level in the view but returns it. The runs of a block must be coded one
  // after another, because lastPosition_ carries the context of the end decision from one to the
  // next and is shared by all fragments. The first run has no end decision, so its block must hold
  // a new coefficient from p to lastZero.
  bool significanceRun(int fragment, BlockView& v, int p, bool first, int lastZero, int& run, int& level,
                       bool& eob) override {
    const int cat = v.kind == BlockView::Luma8x8 ? 3 : categoryOf(v);
    // The last position matters to a run after the first of its block only.
    const uint64_t fp = fingerprintOf(v, 107, static_cast<uint64_t>(p) * 2 + (first ? 1 : 0) +
                                                  (static_cast<uint64_t>(lastZero) << 8) +
                                                  (first ? 0 : static_cast<uint64_t>(lastPosition_) << 16));
    if (reading()) {
      run = 0;
      level = 0;
      eob = false;
      bool bin = false;
      if (!first) {
        if (!decide(fragment, lastContext(cat, lastPosition_), bin)) return false;
        if (bin) {
          eob = true;
          return true;
        }
      }
      int counter = 0;
      // At the last candidate the position is already known, so the level follows without a
      // significance decision.
      if (p == lastZero) {
        counter = 1;
      } else {
        bool found = false;
        for (int i = p; i < lastZero; ++i) {
          if (!v.zeroA(i)) continue;
          ++counter;
          if (!decide(fragment, significanceContext(cat, i), bin)) return false;
          lastPosition_ = i;
          if (bin) {
            found = true;
            break;
          }
        }
        // No decision was 1, so the coefficient is at lastZero. With p = 2, lastZero = 5 and
        // candidates 2, 3 and 5, two zeros are read, counter becomes 3 and run is 2.
        if (!found) ++counter;
      }
      run = counter - 1;
      return readLevel(fragment, cat, level);
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(fragment, SymbolKind::SignificanceRun, fp, r, &v)) return false;
      run = r->value[0];
      level = r->value[1];
      eob = r->value[2] != 0;
      // Restored from the record, because the next run of the block uses it for its context and
      // its fingerprint.
      lastPosition_ = r->value[3];
      return true;
    }
    // The first new coefficient in the range; it stays -1 when there is none, which is coded as
    // the end of the block.
    int q = -1;
    for (int i = p; i <= lastZero && q < 0; ++i)
      if (v.zeroA(i) && v.t(i) != 0) q = i;
    CabacWriter* c = collecting() ? nullptr : &writer(fragment).cabac;
    run = 0;
    level = 0;
    eob = false;
    if (!first) {
      eob = q < 0;
      if (c != nullptr) c->decision(lastContext(cat, lastPosition_), eob);
    }
    SymbolRecord* r = c == nullptr ? nullptr : &add(fragment, SymbolKind::SignificanceRun, fp, v.mb, v.block, p);
    if (!eob) {
      int counter = 0;
      if (p != lastZero) {
        for (int i = p; i < lastZero; ++i) {
          if (!v.zeroA(i)) continue;
          ++counter;
          if (c != nullptr) c->decision(significanceContext(cat, i), i == q);
          lastPosition_ = i;
          if (i == q) break;
        }
        if (q == lastZero) ++counter;
      } else {
        counter = 1;
      }
      run = counter - 1;
      level = v.t(q);
      if (c != nullptr) writeLevel(*c, cat, level);
    }
    if (r != nullptr) {
      r->value[0] = run;
      r->value[1] = level;
      r->value[2] = eob;
      r->value[3] = lastPosition_;
      r->end = c->decoderPosition();
    }
    return true;
  }

  // The value is -1, 0 or 1. The first bin tells whether it is nonzero, the second whether its
  // sign is opposite to that of the accumulated coefficient: with -7 accumulated, a value of 1 is
  // coded as 1, 1. Both bins use the pair of contexts chosen by context, and values above 10 share
  // the last pair.
  bool refinement(int fragment, BlockView& v, int p, int context, int& value) override {
    const int ctx = std::min(context, 10);
    const uint64_t fp = fingerprintOf(v, 108, static_cast<uint64_t>(p) * 256 + static_cast<uint64_t>(context & 255));
    if (reading()) {
      bool changed = false, opposite = false;
      if (!decide(fragment, CabacWriter::RefinementContext + 2 * ctx, changed)) return false;
      const int sign = v.accumulated[v.entry(p)] < 0 ? -1 : 1;
      value = 0;
      if (!changed) return true;
      if (!decide(fragment, CabacWriter::RefinementContext + 2 * ctx + 1, opposite)) return false;
      value = opposite ? -sign : sign;
      return true;
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(fragment, SymbolKind::Refinement, fp, r, nullptr)) return false;
      value = r->value[0];
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writer(fragment).cabac;
    const int sign = v.accumulated[v.entry(p)] < 0 ? -1 : 1;
    c.decision(CabacWriter::RefinementContext + 2 * ctx, value != 0);
    if (value != 0) c.decision(CabacWriter::RefinementContext + 2 * ctx + 1, value != sign);
    SymbolRecord& r = add(fragment, SymbolKind::Refinement, fp, v.mb, v.block, p);
    r.value[0] = value;
    r.end = c.decoderPosition();
    return true;
  }

  void finishMb(uint32_t) override {}

  bool finishLumaPart() override {
    // The reader skips the padding by rounding its position up to a byte. Range and offset begin
    // anew, but the context states carry on from the luma part.
    if (reading()) return restartEngine(0);
    const uint64_t fp = mixFingerprint(109, 0);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      return replay(0, SymbolKind::LumaPartEnd, fp, r, nullptr);
    }
    if (collecting()) return true;
    // The code ends where the decoder stops; it starts again at the next byte boundary.
    Writer& w = writers_[0];
    w.cabac.finishWithoutTerminate();
    while (!w.bits.isByteAligned()) w.bits.writeFlag(true);
    w.cabac.restart();
    // Recorded after the restart, so the end includes the bits the decoder needs to fill its
    // engine again.
    add(0, SymbolKind::LumaPartEnd, fp, -1, -1, -1).end = w.cabac.decoderPosition();
    return true;
  }

  // Reads a terminating decision directly from the engine: two units of the range stand for the 1.
  // No renormalisation follows, as nothing more is decoded from this code.
  bool endFlag() override {
    if (reading()) {
      Engine& e = engines_[0];
      e.range -= 2;
      if (e.offset >= e.range) return true;  // a 1: the code ends here
      // readFailed_ marks a value that must not occur, as opposed to bits that simply run out,
      // where the methods just return false.
      readFailed_ = true;  // the end flag of a whole slice is 1
      return false;
    }
    const uint64_t fp = mixFingerprint(110, 0);
    if (replaying()) {
      SymbolRecord* r = nullptr;
      return replay(0, SymbolKind::EndFlag, fp, r, nullptr);
    }
    if (collecting()) return true;
    Writer& w = writers_[0];
    // A terminating 1 needs no bit beyond those read so far.
    const uint64_t end = w.cabac.decoderPosition();
    w.cabac.terminate(1);
    // Keeps finish() from terminating fragment 0 a second time.
    w.terminated = true;
    add(0, SymbolKind::EndFlag, fp, -1, -1, -1).end = end;
    return true;
  }

  bool baseModeFlag(const MbNeighbourhood& n, bool& flag) override {
    // A missing neighbour counts like one without base mode, so a macroblock with neither
    // neighbour uses the highest of the three contexts.
    const int ctx = CabacWriter::BaseModeContext + (n.left == nullptr || !n.left->baseModeFlag ? 1 : 0) +
                    (n.above == nullptr || !n.above->baseModeFlag ? 1 : 0);
    return binSymbol(0, SymbolKind::BaseModeFlag, ctx, n.mb, -1, flag);
  }

  bool mbType(const MbNeighbourhood& n, uint32_t& type) override {
    if (reading()) {
      bool b0 = false, b1 = false, b2 = false;
      if (!decide(0, kMbTypeP, b0) || !decide(0, kMbTypeP + 1, b1) || !decide(0, kMbTypeP + 2, b2)) return false;
      if (b0 || b1 || b2) {
        readFailed_ = true;  // the synthesizer writes P_L0_16x16 only
        return false;
      }
      type = 0;
      return true;
    }
    // P_L0_16x16 only: the bins 0, 0, 0.
    const uint64_t fp = mixFingerprint(111, static_cast<uint64_t>(n.mb));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::MbType, fp, r, nullptr)) return false;
      type = static_cast<uint32_t>(r->value[0]);
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writers_[0].cabac;
    c.decision(kMbTypeP, 0);
    c.decision(kMbTypeP + 1, 0);
    c.decision(kMbTypeP + 2, 0);
    SymbolRecord& r = add(0, SymbolKind::MbType, fp, n.mb, -1, -1);
    // The type is recorded as given although the bins are fixed, so callers must pass 0 for
    // reading and replaying to agree.
    r.value[0] = static_cast<int32_t>(type);
    r.end = c.decoderPosition();
    return true;
  }

  bool mvd(const MbNeighbourhood& n, int component, int& value) override {
    // The first bin's context from the neighbours' differences next to the macroblock.
    auto absOf = [&](const RefinementMb* m, int block) {
      if (m == nullptr) return 0;
      return std::abs(component == 0 ? m->mvd[block].x : m->mvd[block].y);
    };
    const int sum = absOf(n.left, 3) + absOf(n.above, 12);
    const int offset = component == 0 ? kMvdX : kMvdY;
    // Small, medium and large neighbouring differences have separate contexts: magnitudes 3 and 10
    // sum to 13 and select the middle one, 41 for the horizontal component.
    const int first = offset + (sum < 3 ? 0 : sum <= 32 ? 1 : 2);
    const uint64_t fp = mixFingerprint(mixFingerprint(112, static_cast<uint64_t>(n.mb * 2 + component)),
                                       static_cast<uint64_t>(first));
    if (reading()) {
      // Must stay equal to the table of the writing branch below. Entry 0 is not used, since the
      // first bin takes its context from the neighbours.
      static constexpr int steps[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
      uint32_t magnitude = 0;
      bool bin = true;
      while (magnitude < 9) {
        if (!decide(0, magnitude == 0 ? first : offset + steps[magnitude], bin)) return false;
        if (!bin) break;
        ++magnitude;
      }
      if (magnitude == 9) {
        uint32_t suffix = 0;
        if (!expGolomb(0, 3, suffix)) return false;
        magnitude += suffix;
      }
      bool negative = false;
      if (magnitude != 0 && !bypassBin(0, negative)) return false;
      value = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
      return true;
    }
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(0, SymbolKind::Mvd, fp, r, nullptr)) return false;
      value = r->value[0];
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writers_[0].cabac;
    const uint32_t magnitude = static_cast<uint32_t>(std::abs(value));
    static constexpr int increments[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    // Up to nine ones, closed by a zero if fewer, then the excess over 9 as an Exp-Golomb code of
    // order 3, then the sign. For -11 that is nine ones, the bins 0010 for the excess of 2, and a
    // 1. Zero has no sign bin.
    const uint32_t prefix = std::min<uint32_t>(magnitude, 9);
    for (uint32_t i = 0; i < prefix; ++i) c.decision(i == 0 ? first : offset + increments[i], 1);
    if (prefix < 9) c.decision(prefix == 0 ? first : offset + increments[prefix], 0);
    else c.expGolombBypass(magnitude - 9, 3);
    if (magnitude != 0) c.bypass(value < 0);
    SymbolRecord& r = add(0, SymbolKind::Mvd, fp, n.mb, component, -1);
    r.value[0] = value;
    r.end = c.decoderPosition();
    return true;
  }

  bool residualPredFlag(const MbNeighbourhood& n, bool& flag) override {
    // The context depends on whether the layers accumulated so far have coded residual, not on
    // neighbouring macroblocks.
    const bool coded = n.accumulated->cbpLuma != 0 || n.accumulated->cbpChroma != 0;
    const int ctx = CabacWriter::ResidualPredictionRefinementContext + (coded ? 1 : 0);
    return binSymbol(0, SymbolKind::ResidualPredFlag, ctx, n.mb, -1, flag);
  }

 private:
  // The output of one fragment: its bits, the arithmetic coder that fills them, and how far it has
  // got.
  struct Writer {
    h264::BitWriteBuffer bits;
    CabacWriter cabac;
    bool started = false;
    bool terminated = false;
  };

  // Starts a fragment at its first symbol. Fragment 0 is already started by sliceStart, which is
  // why many methods use writers_[0] directly.
  Writer& writer(int fragment) {
    Writer& w = writers_[static_cast<size_t>(fragment)];
    if (!w.started) start(w);
    return w;
  }

  void start(Writer& w) {
    w.cabac.start(w.bits, slice_.sliceQp, slice_.cabacInitIdc);
    w.started = true;
  }

  static int significanceContext(int cat, int column) {
    if (cat == 3) return kSignificance8x8 + h264::kSignificantCoeffFlagCtxIdxInc8x8Frame[column];
    // Chroma AC has 14 contexts in the regular range: column 14 would give 105 + 47 + 14 = 166,
    // where the contexts of the last flag begin. Later columns therefore move to extra contexts.
    if (cat == 2 && column >= 14) return CabacWriter::ChromaAcExtraSignificanceContext + column - 14;
    return kSignificance + kCategoryOffset[cat] + column;
  }
  static int lastContext(int cat, int column) {
    if (cat == 3) return kLast8x8 + h264::kLastSignificantCoeffFlagCtxIdxInc8x8[column];
    // The same limit holds here, as 166 + 47 + 14 = 227 is the first level context; the columns
    // from 14 on share a single extra context.
    if (cat == 2 && column >= 14) return CabacWriter::ChromaAcExtraLastContext;
    return kLast + kCategoryOffset[cat] + column;
  }

  // Sign and magnitude of a new coefficient: the first bin with column 1 of the first-bin row,
  // further bins of coeff_abs_level_minus1 with column 0 of the other-bins row.
  static void writeLevel(CabacWriter& c, int cat, int level) {
    const int offset = cat == 3 ? kLevel8x8 : kLevel + kLevelOffset[cat];
    // The level must not be zero, since a magnitude of 0 would be coded like 1. A level of -16
    // gives the sign 1, a 1 for more than one, thirteen ones for the prefix and an Exp-Golomb code
    // for the remaining 1. readLevel must mirror this order.
    const uint32_t magnitude = static_cast<uint32_t>(std::abs(level));
    c.bypass(level < 0);
    c.decision(offset + 1, magnitude > 1);
    if (magnitude > 1) {
      const uint32_t rest = magnitude - 2;  // coeff_abs_level_minus1 - 1: unary to 13, then UEG0
      const uint32_t prefix = std::min<uint32_t>(rest, 13);
      for (uint32_t i = 0; i < prefix; ++i) c.decision(offset + 5, 1);
      if (prefix < 13) c.decision(offset + 5, 0);
      else c.expGolombBypass(rest - 13, 0);
    }
  }

  // Sums up what the coding of a block position depends on: the element, the block, the positions
  // still zero in the accumulated levels, and those that already have a refinement. If one of
  // these differs from the recorded state, the fingerprint differs too. Each mask has one bit per
  // position, so positions must stay below 64.
  uint64_t fingerprintOf(const BlockView& v, uint64_t kind, uint64_t more) const {
    uint64_t zero = 0, levels = 0;
    for (int p = v.start; p < v.end; ++p) {
      if (v.zeroA(p)) zero |= 1ull << p;
      if (v.r(p) != 0) levels |= 1ull << p;
    }
    uint64_t h = mixFingerprint(kind, more);
    h = mixFingerprint(h, static_cast<uint64_t>(v.mb) * 64 + static_cast<uint64_t>(v.kind) * 16 +
                              static_cast<uint64_t>(v.block));
    h = mixFingerprint(h, zero);
    return mixFingerprint(h, levels);
  }

  // The common path of all elements made of one context-coded bin. The context is part of the
  // fingerprint, so a change in a neighbour that moves the context also changes the fingerprint.
  // Elements without a block pass -1, which block + 1 turns into 0.
  bool binSymbol(int fragment, SymbolKind kind, int ctx, int mb, int block, bool& bin) {
    if (reading()) return decide(fragment, ctx, bin);
    const uint64_t fp = mixFingerprint(mixFingerprint(200 + static_cast<uint64_t>(kind), static_cast<uint64_t>(ctx)),
                                       static_cast<uint64_t>(mb) * 64 + static_cast<uint64_t>(block + 1));
    if (replaying()) {
      SymbolRecord* r = nullptr;
      if (!replay(fragment, kind, fp, r, nullptr)) return false;
      bin = r->value[0] != 0;
      return true;
    }
    if (collecting()) return true;
    CabacWriter& c = writer(fragment).cabac;
    c.decision(ctx, bin);
    SymbolRecord& r = add(fragment, kind, fp, mb, block, -1);
    r.value[0] = bin;
    r.end = c.decoderPosition();
    return true;
  }


  // Read mode: the bit-serial decoding engine of each fragment.
  struct Engine {
    // Between decisions the range stays from 256 to 510 and the offset below the range.
    uint32_t range = 510, offset = 0;
    bool dead = false;  // no bits to read
    // Each fragment adapts its own states, although all start from the same initial values, so a
    // lost fragment does not disturb the others.
    uint8_t state[CabacWriter::ContextCount] = {};
    uint8_t mps[CabacWriter::ContextCount] = {};
  };

  bool startEngine(int fragment) {
    Engine& e = engines_[static_cast<size_t>(fragment)];
    initialiseCabacContexts(slice_.sliceQp, slice_.cabacInitIdc, e.state, e.mps);
    return restartEngine(fragment);
  }

  // Moves to the next byte boundary, 13 to 16 while 16 stays, and loads nine bits into the offset.
  // The context states are left alone, which finishLumaPart relies on.
  bool restartEngine(int fragment) {
    BitCursor& c = cursors_[static_cast<size_t>(fragment)];
    Engine& e = engines_[static_cast<size_t>(fragment)];
    c.position = (c.position + 7) / 8 * 8;
    e.range = 510;
    return c.bits(9, e.offset);
  }

  bool decide(int fragment, int ctx, bool& bin) {
    Engine& e = engines_[static_cast<size_t>(fragment)];
    if (e.dead) return false;
    BitCursor& c = cursors_[static_cast<size_t>(fragment)];
    uint8_t& state = e.state[ctx];
    uint8_t& mps = e.mps[ctx];
    // Bits 6 and 7 of the range choose one of four columns: 510 falls into column 3 and 256 into
    // column 0.
    const uint32_t lps = h264::kRangeTabLps[state][(e.range >> 6) & 3];
    e.range -= lps;
    if (e.offset >= e.range) {
      bin = mps == 0;
      e.offset -= e.range;
      e.range = lps;
      // Tested before the state moves on: the more probable value flips only when the less
      // probable one occurs in state 0.
      if (state == 0) mps = static_cast<uint8_t>(1 - mps);
      state = h264::kTransIdxLps[state];
    } else {
      bin = mps != 0;
      state = h264::kTransIdxMps[state];
    }
    // Reads one bit per doubling, so a decision fails only if a bit it really needs is absent.
    // This keeps the reader in step with the decoder positions stored in the records.
    while (e.range < 256) {
      uint32_t b = 0;
      if (!c.bit(b)) return false;
      e.range <<= 1;
      e.offset = (e.offset << 1) | b;
    }
    return true;
  }

  bool bypassBin(int fragment, bool& bin) {
    Engine& e = engines_[static_cast<size_t>(fragment)];
    if (e.dead) return false;
    uint32_t b = 0;
    if (!cursors_[static_cast<size_t>(fragment)].bit(b)) return false;
    // Doubling the offset instead of halving the range gives both values equal probability without
    // renormalisation or a context.
    e.offset = (e.offset << 1) | b;
    bin = e.offset >= e.range;
    if (bin) e.offset -= e.range;
    return true;
  }

  // Each leading 1 adds 2^k and raises k; after the 0, k plain bits follow. Starting at order 0,
  // the bins 1, 1, 0, 0, 1 give 1 + 2 + 1 = 4.
  bool expGolomb(int fragment, uint32_t k, uint32_t& value) {
    value = 0;
    bool bin = true;
    for (;;) {
      if (!bypassBin(fragment, bin)) return false;
      if (!bin) break;
      value += 1u << k;
      ++k;
      // Limits the prefix on damaged input, so the sum cannot overflow 32 bits.
      if (k > 24) return false;
    }
    while (k-- > 0) {
      if (!bypassBin(fragment, bin)) return false;
      value += static_cast<uint32_t>(bin) << k;
    }
    return true;
  }

  bool readLevel(int fragment, int cat, int& level) {
    const int offset = cat == 3 ? kLevel8x8 : kLevel + kLevelOffset[cat];
    bool negative = false, big = false;
    if (!bypassBin(fragment, negative) || !decide(fragment, offset + 1, big)) return false;
    uint32_t magnitude = 1;
    if (big) {
      uint32_t ones = 0;
      bool bin = true;
      while (ones < 13) {
        if (!decide(fragment, offset + 5, bin)) return false;
        if (!bin) break;
        ++ones;
      }
      uint32_t suffix = 0;
      if (ones == 13 && !expGolomb(fragment, 0, suffix)) return false;
      // The first 1 already means at least 2. Thirteen ones and a suffix of 1 give 16, and fewer
      // ones have no suffix.
      magnitude = 2 + ones + suffix;
    }
    level = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
    return true;
  }

  std::vector<Engine> engines_;
  std::vector<Writer> writers_;
  int lastPosition_ = 0;  // the position of the last significance decision of a fragment-mode run
};

}  // namespace

std::unique_ptr<RefinementCoder> makeCabacRefinementCoder() { return std::make_unique<CabacRefinementCoder>(); }

}  // namespace synth
