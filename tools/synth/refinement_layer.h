#pragma once
// Refinement slices of a layer picture with real data: what a picture's decoding gives them, the
// NAL units of a slice (one or several fragments) and where each of their bits lies, and what a
// decoder reads of units that were cut or dropped.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "inter_model.h"
#include "intra_model.h"
#include "pictures.h"
#include "refinement_process.h"

namespace synth {

// A layer picture as its decoding (quality level 0) leaves it for the refinement: every
// macroblock's record, the samples its residual was added to (its prediction), and the residual
// picture's content at the opening (the up-sampled base residual of residual prediction).
struct RefinementInput {
  uint32_t widthInMbs = 0, heightInMbs = 0;
  std::vector<BaseMb> mbs;
  std::vector<std::array<int16_t, 384>> prediction;
  std::vector<std::array<int16_t, 384>> residualStart;
  bool cabac = false;
  int cabacInitIdc = -1;   // of the picture's slices (-1: I slices)
  bool pPicture = false;           // the picture's slices are P slices
  bool motionRefinable = false;    // motion refinement is written (P slices, one reference, no base layer)
  const Picture* reference = nullptr;  // list 0 entry 0 as the picture predicts from it
};

// What the refinement gives the picture: per macroblock the refined residual picture (residual
// start plus the accumulated coefficients' residual) and, where motion was refined, the new
// motion, with the settings of the last refinement slice decoded.
struct RefinementResult {
  std::vector<std::array<int16_t, 384>> residual;
  std::vector<bool> newMotion;
  std::vector<MbMotion> motion;
  std::vector<uint32_t> codedBlockBits;  // of the picture before refinement (key-picture prediction)
  bool decoded = false;                  // a refinement slice was decoded
  int weights[2] = {0, 0};               // base_ref_weight_for_zero_base_block/_coeff in force
};

// The refined picture: every macroblock's prediction plus its refined residual.
void applyRefinement(const RefinementInput& input, const RefinementResult& result, Picture& picture);

// Levels as the slice data carries them (intra_model.h) in the refinement indexing.
void levelsToEntries(const MbLevels& levels, bool intra16, int16_t out[384]);

// One NAL unit of a refinement slice: its bytes and the NAL byte of every RBSP byte.
struct FragmentUnit {
  std::vector<uint8_t> nal;
  std::vector<uint32_t> nalOfRbsp;
  uint32_t headerBytes = 0;  // RBSP bytes before this fragment's data (later fragments: their header)
  uint64_t headerBits = 0;   // RBSP bits of the slice header the unit starts with
  uint64_t key = 0;
  bool lastFlag = false;     // fgs_last_frag_flag
  bool fragmented = false;   // fgs_frag_flag
};

// The decoder's removal of emulation prevention bytes, and the bits of a payload up to and
// including its last one bit.
std::vector<uint8_t> removeEmulation(const uint8_t* bytes, size_t size);
uint64_t payloadBits(const std::vector<uint8_t>& rbsp);
// A NAL unit: the header bytes, then the RBSP with emulation prevention; nalOfRbsp receives the
// position of every RBSP byte.
void appendRbsp(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& nal, std::vector<uint32_t>& nalOfRbsp);

// The bits of a slice's fragments that a decoder can read when unit j keeps kept[j] of its bytes
// (kept[j] equal to its size: whole, 0: dropped), its last kept byte holding lastBytes[j] (-1: as
// written), markedLast[j] when the cut set its fgs_last_frag_flag. Cycle mode reads the fragments
// as one bit string (fragment 0's limit), fragment mode each one on its own; the bits a rewritten
// last byte changes go to records.changedBits. False with a message for a cut the decoding cannot
// follow.
bool fragmentLimits(const std::vector<FragmentUnit>& units, bool cycleMode, const std::vector<uint32_t>& kept,
                    const std::vector<int>& lastBytes, const std::vector<bool>& markedLast, SliceRecords& records,
                    bool& present, std::string& error);

}  // namespace synth
