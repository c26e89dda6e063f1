#pragma once
// The symbol codes of refinement slices, CAVLC and CABAC, each usable three ways: collecting (a
// first run of a slice that only learns the sequences some codes need ahead: the groups of
// refinement symbols and the coded block pattern runs of CAVLC), encoding (writing the bits of
// the values the decoder model chose, keeping a record of every symbol) and replaying (giving the
// decoder model the recorded values while the recorded bits lie within what is available).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "refinement_state.h"
#include "refinement_symbols.h"

namespace synth {

struct CoderSlice {
  bool cabac = false;
  bool fragmentMode = false;
  uint32_t fragments = 1;   // written (fragment mode: one per cycle)
  int sliceQp = 26;         // of the refinement slice
  int cabacInitIdc = -1;    // of the picture's slice (-1: I slice)
  uint64_t seed = 0;        // the code tables of CAVLC slices are chosen from it
};

class RefinementCoder {
 public:
  enum class Mode { Collect, Encode, Replay, Read };
  virtual ~RefinementCoder() = default;

  // A slice: in Encode mode `header` holds the slice header bits, which fragment 0 continues;
  // in Replay mode `records` holds what the encoding recorded.
  virtual void begin(Mode mode, const CoderSlice& slice, h264::BitWriteBuffer* header, SliceRecords* records);
  Mode mode() const { return mode_; }
  // The decoder model takes the values from the coder (Replay, Read) rather than choosing them.
  bool replaying() const { return mode_ == Mode::Replay || mode_ == Mode::Read; }
  // Read mode: the slice's bits as written (fragment 0 after the slice header, which takes
  // headerBits of it), read by the reading of the symbol codes itself.
  // With `changed`, the bits at those positions of each fragment are read inverted (a cut unit
  // whose last byte was rewritten).
  void beginRead(const CoderSlice& slice, const std::vector<h264::BitWriteBuffer>& fragments, uint64_t headerBits,
                 const std::vector<uint64_t>* limits = nullptr, uint32_t present = 0,
                 const std::vector<std::vector<uint64_t>>* changed = nullptr);
  // Read mode: the bits a fragment has not read, up to its stop bit (0 for a fragment read to its end).
  uint64_t unreadBits(uint32_t fragment) const;
  // Read mode: a code that the reading refuses (a value outside the code's range).
  bool readFailed() const { return readFailed_; }
  // The records written (Encode) or read (Replay).
  SliceRecords& records() { return *records_; }
  SymbolRecord* lastRecord(int fragment);
  // Encode: the bits of each fragment after the slice; finishes the codes.
  virtual void finish(std::vector<h264::BitWriteBuffer>& fragments) = 0;
  // Number of fragments readers exist for.
  uint32_t fragmentsPresent() const;

  virtual bool sliceStart() = 0;
  virtual bool cbpFirstFlags(bool& luma, int& chroma) = 0;
  virtual bool chromaStartCycle(int& t) = 0;
  // The luma coded block pattern bit of 8x8 block b (CAVLC: of a block whose accumulated bit is
  // clear, in run order; CABAC: every block); chroma: the refinement chroma cbp 0 to 2.
  virtual bool lumaCbp(const MbNeighbourhood& n, int b, bool& bit) = 0;
  virtual bool chromaCbp(const MbNeighbourhood& n, int& value) = 0;
  virtual bool transformFlag(const MbNeighbourhood& n, bool& flag) = 0;
  virtual bool qpDelta(const MbNeighbourhood& n, int& delta) = 0;
  // The coded flag of luma 4x4 block `raster`; `targets` holds the flags of all 16 (encoding).
  virtual bool lumaBlockFlag(const MbNeighbourhood& n, int raster, const bool* targets, bool& flag) = 0;
  virtual bool chromaDcFlag(int fragment, const MbNeighbourhood& n, int component, bool& flag) = 0;
  virtual bool chromaAcFlag(int fragment, const MbNeighbourhood& n, int block, bool& flag) = 0;
  // Cycle mode: the significance run from position p (pending: a coefficient of the block became
  // significant before p in this slice) to the target position q (-1: end of block); gives the
  // count of positions taken and the end of block.
  virtual bool significance(BlockView& view, int p, bool pending, int q, int& count, bool& eob) = 0;
  // CABAC 8x8 blocks: position p, a zero or the coefficient (from the target) or the end of block.
  virtual bool significance8x8(BlockView& view, int p, bool pending, bool& eob) = 0;
  // Fragment mode: the run of zeros from position p before the next coefficient (its level, 0
  // when none) or the end of block.
  virtual bool significanceRun(int fragment, BlockView& view, int p, bool first, int lastZero, int& run, int& level,
                               bool& eob) = 0;
  // The refinement of a significant coefficient: -1, 0 or 1 (the change of R), from its context.
  virtual bool refinement(int fragment, BlockView& view, int p, int context, int& r) = 0;
  // The end of a macroblock (cycle mode: of its visit in a cycle) for the first `readers` readers.
  virtual void finishMb(uint32_t readers) = 0;
  virtual bool finishLumaPart() = 0;
  virtual bool endFlag() = 0;
  // Motion refinement (list 0, 16x16 partitions).
  virtual bool baseModeFlag(const MbNeighbourhood& n, bool& flag) = 0;
  virtual bool mbType(const MbNeighbourhood& n, uint32_t& type) = 0;
  virtual bool mvd(const MbNeighbourhood& n, int component, int& value) = 0;
  virtual bool residualPredFlag(const MbNeighbourhood& n, bool& flag) = 0;

 protected:
  // Encode: a new record of fragment f; Replay: the next record of f, checked against the kind
  // and fingerprint, with its effects that lie within the fragment applied to view; false when
  // the record's bits are not all available.
  SymbolRecord& add(int fragment, SymbolKind kind, uint64_t fingerprint, int mb, int block, int position);
  bool replay(int fragment, SymbolKind kind, uint64_t fingerprint, SymbolRecord*& record, BlockView* view);
  bool collecting() const { return mode_ == Mode::Collect; }

  // An MSB-first reader over one fragment's bits.
  struct BitCursor {
    const std::vector<uint8_t>* bytes = nullptr;
    uint64_t position = 0, limit = 0;
    bool bit(uint32_t& b) {
      if (position >= limit) return false;
      b = ((*bytes)[position / 8] >> (7 - position % 8)) & 1;
      ++position;
      return true;
    }
    bool bits(uint32_t n, uint32_t& v) {
      v = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t b = 0;
        if (!bit(b)) return false;
        v = (v << 1) | b;
      }
      return true;
    }
    bool ue(uint32_t& v) {
      uint32_t zeros = 0, b = 0;
      for (;;) {
        if (!bit(b)) return false;
        if (b) break;
        if (++zeros > 31) return false;
      }
      uint32_t rest = 0;
      if (!bits(zeros, rest)) return false;
      v = (1u << zeros) - 1 + rest;
      return true;
    }
    bool se(int& v) {
      uint32_t code = 0;
      if (!ue(code)) return false;
      v = (code & 1) ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
      return true;
    }
  };
  bool reading() const { return mode_ == Mode::Read; }

  Mode mode_ = Mode::Encode;
  CoderSlice slice_;
  std::vector<std::vector<uint8_t>> readBytes_;
  std::vector<BitCursor> cursors_;
  uint32_t readFragments_ = 0;
  bool readFailed_ = false;
  SliceRecords ownRecords_;
  SliceRecords* records_ = &ownRecords_;
};

std::unique_ptr<RefinementCoder> makeCavlcRefinementCoder();
std::unique_ptr<RefinementCoder> makeCabacRefinementCoder();

// Value v in the code family f of the CAVLC refinement codes.
void writeCodeFamily(h264::BitWriteBuffer& bits, uint32_t family, uint32_t v);

}  // namespace synth
