#pragma once
// The symbols of a progressive refinement slice as the refinement decoder asks for them, and the
// record of each symbol that the synthesizer keeps: written once (the encoder), the records let the
// same decoding run again over a unit that was cut or dropped, where every symbol whose bits lie
// before the cut takes the value it was written with and the first one past it runs out of bits.
#include <cstdint>
#include <string>
#include <vector>

namespace synth {

// The 384 coefficients of a macroblock in the refinement decoder's indexing (scan positions):
// luma 4x4 block with coding index k at 16k + p, luma 8x8 block b (raster) at 64b + p, chroma
// block c (0-3 Cb, 4-7 Cr, raster inside the component) at 256 + 16c + p, p 0 being its DC.
inline constexpr int kMbEntries = 384;
inline constexpr int kChromaEntry = 256;

// Coding order of the 16 luma 4x4 blocks: coding index -> raster index.
inline constexpr int kCodingToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// One block of a macroblock as the symbol codes see it: positions start..end-1 of the block map to
// the macroblock entries base + step * p (a part of an 8x8 block read as four interleaved 4x4
// blocks has step 4; the chroma DC of a component has step 16).
struct BlockView {
  enum Kind : uint8_t { Luma4x4, LumaPart, Luma8x8, ChromaDc, ChromaAc };
  Kind kind = Luma4x4;
  int mb = 0;
  int block = 0;  // coding index (luma 4x4, part), 8x8 block, component (DC) or chroma block (AC)
  int base = 0, step = 1, start = 0, end = 16;
  const int32_t* accumulated = nullptr;  // A: the accumulated coefficients of the macroblock
  int16_t* refinement = nullptr;         // R: the refinement levels of the macroblock
  const int16_t* target = nullptr;       // the levels the encoder writes (nullptr when replaying)

  int entry(int p) const { return base + step * p; }
  bool zeroA(int p) const { return accumulated[entry(p)] == 0; }
  int16_t r(int p) const { return refinement[entry(p)]; }
  int16_t t(int p) const { return target[entry(p)]; }
  bool chroma() const { return kind == ChromaDc || kind == ChromaAc; }
  bool luma() const { return !chroma(); }
  // Last position with a zero accumulated coefficient (start - 1 when none).
  int lastZero() const {
    for (int p = end - 1; p >= start; --p)
      if (zeroA(p)) return p;
    return start - 1;
  }
  // The coefficient at p became significant in this slice.
  bool fresh(int p) const { return zeroA(p) && r(p) != 0; }
};

// The kinds of symbols (the refinement operations of the macroblock symbol reader).
enum class SymbolKind : uint8_t {
  SliceStart,         // CAVLC: end-of-block and significance code tables; CABAC: engine start
  CbpFirstFlags,      // CAVLC: Luma_CBP_first_flag, Chroma_CBP_first
  ChromaStartCycle,   // the chroma start cycle T
  LumaCbpRun,         // CAVLC: Luma_CBP_run
  ChromaCbpRun,       // CAVLC: Chroma_CBP_transition and Chroma_CBP_run
  LumaCbpBit,         // CABAC: a luma coded_block_pattern bin
  ChromaCbpBit,       // CABAC: a chroma coded_block_pattern bin
  TransformFlag,      // transform_size_8x8_flag
  QpDelta,            // the refinement QP delta
  LumaBlockFlag,      // a luma 4x4 coded block flag (CAVLC: a group of four)
  ChromaDcFlag,
  ChromaAcFlag,
  Significance,       // a significance run of the cycle-mode passes
  Significance8x8,    // one position of a CABAC 8x8 significance pass
  SignificanceRun,    // a significance run of the fragment mode
  Refinement,         // a refinement symbol
  LumaPartEnd,        // the end of the luma part (luma_chroma_sep_flag)
  EndFlag,            // the refinement end flag
  BaseModeFlag,       // motion refinement: base_mode_flag
  MbType,             // motion refinement: mb_type
  Mvd,                // motion refinement: one motion vector difference
  ResidualPredFlag,   // motion refinement: residual_prediction_flag
};
const char* symbolName(SymbolKind kind);

// What a symbol decided, kept with its bits: up to four values, and the refinement levels it set
// (a magnitude step sets earlier coefficients' magnitudes one by one, each with its own end).
struct SymbolRecord {
  SymbolKind kind = SymbolKind::SliceStart;
  uint64_t fingerprint = 0;  // the state the code depends on; a replay in another state diverges
  int32_t mb = -1;
  int32_t block = -1;
  int32_t position = -1;
  int32_t value[4] = {0, 0, 0, 0};
  uint64_t end = 0;  // bits of the fragment's bit string up to the symbol's last bit
  struct Effect {
    uint64_t end;
    int16_t entry;
    int16_t level;
  };
  std::vector<Effect> effects;
  // Filled by the decoder after the symbol: the coefficients it settled (entry, level).
  std::vector<std::pair<int16_t, int16_t>> settles;
};

// The recorded symbols of one refinement slice, per fragment, and how far each fragment can be read.
struct SliceRecords {
  std::vector<std::vector<SymbolRecord>> fragments;
  std::vector<uint64_t> limits;  // replay: bits available per fragment (all when not cut)
  std::vector<size_t> cursor;    // replay: next record per fragment
  std::vector<bool> exhausted;   // replay: a read of the fragment ran out of bits
  uint32_t fragmentsPresent = 0; // replay: fragments of the unit that arrived
  // Cut units whose last byte was rewritten: per bit string read (cycle mode: one), the bit
  // positions whose value differs from the written bits.
  std::vector<std::vector<uint64_t>> changedBits;
  bool diverged = false;         // a replayed symbol was asked for in another state than it was written
  std::string divergence;
};

inline uint64_t mixFingerprint(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

}  // namespace synth
