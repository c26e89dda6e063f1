#pragma once
// The synthesizer's model of the progressive refinement decoder for one picture: the initial state
// of every macroblock, the decoding of a refinement slice in cycle mode or fragment mode (driving
// a RefinementCoder, which writes or replays the symbols), the accumulation of the dequantised
// levels and the refined residual. The encoder is this model run over the values it chooses.
#include <cstdint>
#include <string>
#include <vector>

#include "refinement_coder.h"
#include "refinement_state.h"

namespace synth {

// A macroblock of the picture as its decoding left it, when the picture is opened for refinement.
struct BaseMb {
  int mode = 0;                 // mb_writer.h numbering; skipped macroblocks ModeSkip
  uint32_t cbpLuma = 0, cbpChroma = 0;
  bool transform8x8 = false;
  bool transformAllowed = false;  // transform_8x8_mode_flag and the mode admits the 8x8 transform
  int qp = 26;
  int16_t levels[kMbEntries] = {};  // the parsed levels, refinement indexing (none for I_PCM)
  MbMotion motion;
};

// What the encoder chooses for a refinement slice (percentages where a probability).
struct RefinementChoices {
  uint64_t seed = 1;
  uint32_t dependencyId = 0, frame = 0, quality = 1;
  uint32_t attempt = 0;       // another set of choices for the same slice (0: the first)
  uint32_t density = 12;      // a zero coefficient becomes significant
  uint32_t change = 25;       // a significant coefficient is refined by +-1
  uint32_t large = 25;        // a new coefficient has a magnitude above 1 (2 to 4)
  uint32_t emptyMbs = 20;     // a macroblock gets no new coefficient
  uint32_t transform8x8 = 50;  // a macroblock whose transform is open takes the 8x8 transform
  bool chroma = true;
  int qpDeltaRange = 2;       // refinement QP deltas from -range to range
  int chromaStartCycle = 0;   // T (1 to 3), 0: by the hash
  uint32_t newMotion = 50;    // motion refinement: an inter macroblock gets new motion
  int mvdRange = 8;           // its vector differences, quarter samples
  uint32_t residualPrediction = 50;  // ... and keeps its residual (residual_prediction_flag)
};

struct RefinementSliceSettings {
  std::vector<uint32_t> mbs;  // the slice's macroblocks in slice-group order
  int sliceQp = 26;
  bool fragmentMode = false;
  bool lumaChromaSep = false;
  bool motionRefinement = false;
  std::vector<uint32_t> groupSizes;  // the vector mode's scan-group sizes (normalised to sum 16)
  bool avcPicture = false;           // the refined picture is an AVC picture (nal_unit_type 1 or 5)
};

// The scan-group sizes of a vector mode normalised so that they sum to 16: a size of 0 makes
// sixteen groups of 1, a size beyond what is left is cut to the rest.
std::vector<uint32_t> normaliseGroupSizes(const std::vector<uint32_t>& sizes);
// Number of cycles of a vector mode.
uint32_t cycleCount(const std::vector<uint32_t>& groupSizes);

class RefinementModel {
 public:
  // Opens the picture: widthInMbs x heightInMbs macroblocks, the readers of the slices (CABAC or
  // CAVLC), and the macroblocks as decoded.
  void open(uint32_t widthInMbs, uint32_t heightInMbs, const std::vector<uint8_t>& sliceGroupOf, bool cabac,
            const std::vector<BaseMb>& base);
  // One refinement slice through the coder; `choices` in the Collect and Encode modes. False for
  // a slice the decoder refuses or a replay that diverged (error says why).
  bool decodeSlice(const RefinementSliceSettings& slice, RefinementCoder& coder, const RefinementChoices* choices,
                   std::string& error);
  // The accumulation after the slice and the reset of every macroblock.
  void accumulate(const RefinementSliceSettings& slice);
  // The refined residual of a macroblock (luma 256, Cb 64, Cr 64, raster): the inverse transforms
  // of its accumulated coefficients.
  void residual(uint32_t mb, int16_t out[384]) const;

  const AccumulatedMb& accumulated(uint32_t mb) const { return a_[mb]; }
  const RefinementMb& refinement(uint32_t mb) const { return r_[mb]; }
  const MbRefinementState& state(uint32_t mb) const { return e_[mb]; }
  bool addAll() const { return addAll_; }
  // Macroblocks whose motion the last slice replaced (their samples need a new prediction) and
  // those whose accumulated coefficients and residual it cleared.
  bool restarted(uint32_t mb) const { return restarted_[mb]; }
  uint32_t macroblocks() const { return static_cast<uint32_t>(a_.size()); }

 private:
  struct Cycles {
    std::vector<int> luma, dc, ac;  // last position of each cycle
    uint32_t count() const { return static_cast<uint32_t>(luma.size()); }
  };

  MbNeighbourhood neighbourhood(uint32_t mb) const;
  void initialState(uint32_t mb);
  void resetState(uint32_t mb);
  void nextPositions(uint32_t mb);
  void markUndecided(uint32_t mb, int base, int step, int start, int end);
  bool significant(uint32_t mb, int entry) const { return (e_[mb].coefficient[entry] & kSignificant) != 0; }
  bool oldSignificant(uint32_t mb, int entry) const {
    return (e_[mb].coefficient[entry] & (kSignificant | kNewlySignificant)) == kSignificant;
  }
  void decide(uint32_t mb, int entry);
  BlockView view(uint32_t mb, BlockView::Kind kind, int block) const;
  void chooseTargets(uint32_t mb, bool layout8x8);
  uint32_t hash(uint32_t mb, uint32_t salt) const;

  bool header(uint32_t mb);
  bool motionRefinement(uint32_t mb);
  void restart(uint32_t mb);
  void applyCbp(uint32_t mb);
  bool lumaPasses(uint32_t mb, int start, int end);
  bool lumaSignificance(uint32_t mb, int k);
  bool luma8x8Significance(uint32_t mb, int b);
  bool chromaDcPass(uint32_t mb, int m, int j);
  bool chromaAcPass(uint32_t mb, int q, int j);
  bool refine(uint32_t mb, BlockView& v, int p, int fragment);
  bool cycleMode(const RefinementSliceSettings& slice);
  bool fragmentMode(const RefinementSliceSettings& slice);
  // Fragment mode: decodes one block; false when the macroblock's count exceeds the maximum.
  void blockDecoder(uint32_t mb, BlockView& v, const std::vector<int>& cycleEnds, int& count);

  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> sliceGroupOf_;
  bool cabac_ = false;
  std::vector<AccumulatedMb> a_;
  std::vector<RefinementMb> r_;
  std::vector<MbRefinementState> e_;
  std::vector<bool> restarted_;
  std::vector<std::vector<int16_t>> targets_;  // encoding: the levels chosen per macroblock
  bool targetTransform8x8_ = false;             // encoding: the transform of the macroblock's header
  bool addAll_ = false;
  MotionPicture motion_;  // the refinement macroblocks' motion, for the prediction of new vectors

  // per slice
  RefinementCoder* coder_ = nullptr;
  const RefinementChoices* choices_ = nullptr;
  const RefinementSliceSettings* slice_ = nullptr;
  Cycles cycles_;
  int runningQp_ = 26;
  uint32_t fragments_ = 1;  // F
  std::string error_;
};

// Dequantisation of a macroblock's levels (flat scaling): the 4x4 rule, the 8x8 rule, the
// Intra16x16 DC and the chroma DC (only where `dcDecided` says, unless all are).
void dequantiseLevels(const int16_t levels[kMbEntries], int mode, bool transform8x8, int qp,
                      const bool* chromaDcDecided, int32_t out[kMbEntries]);

}  // namespace synth
