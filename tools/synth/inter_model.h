#pragma once
#include <cstdint>
#include <vector>

#include "pictures.h"

namespace synth {

// The synthesizer's own model of inter prediction (motion vector prediction, sample
// interpolation, weighted prediction of the published standard, 4:2:0, 8-bit, progressive
// frames), with the luma filters of the scalable layers' sequence parameter sets. It computes
// what an inter macroblock decodes to, independently of the library's decoder.

struct Mv {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Mv& other) const { return x == other.x && y == other.y; }
  bool operator!=(const Mv& other) const { return !(*this == other); }
  Mv operator+(const Mv& other) const { return {x + other.x, y + other.y}; }
  Mv operator-(const Mv& other) const { return {x - other.x, y - other.y}; }
};

// The final motion of one macroblock: per list and 8x8 block (raster) its reference index
// (-1: the list is not used there, also for intra macroblocks), per list and 4x4 block
// (raster) its vector in quarter luma samples.
struct MbMotion {
  int8_t refIdx[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};
  Mv mv[2][16];
  bool uses(int list, int block4x4) const { return refIdx[list][(block4x4 >> 3) * 2 + ((block4x4 >> 1) & 1)] >= 0; }
};

// The motion of a picture's macroblocks as far as they are decoded, for vector prediction:
// a macroblock is a neighbour when it lies inside the picture in the same slice.
struct MotionPicture {
  uint32_t widthInMbs = 0;
  uint32_t heightInMbs = 0;
  std::vector<MbMotion> motion;
  std::vector<int32_t> slice;   // -1: not decoded yet
  std::vector<uint8_t> intra;   // intra macroblocks count as neighbours without motion
  void reset(uint32_t width, uint32_t height);
};

// A neighbouring partition as vector prediction sees it.
struct MotionNeighbour {
  bool available = false;
  int refIdx = -1;  // -1: available but not using the list (or intra)
  Mv mv;
};

// The partition shapes with a directional predictor.
enum class PredictionShape { Median, Upper16x8, Lower16x8, Left8x16, Right8x16 };

// The neighbour at 4x4-block position (x, y) relative to the current macroblock (x, y from -1 to
// 4); inside the macroblock a block counts only when its bit in `done` is set (the blocks derived
// so far, raster), and `current` gives their motion.
MotionNeighbour motionNeighbour(const MotionPicture& picture, uint32_t mb, int x, int y, int list,
                                const MbMotion& current, uint16_t done);

// The vector predictor of the partition with top-left 4x4 block (x, y) and size w x h (in 4x4
// blocks) for reference index refIdx (clause 8.4.1.3 with its neighbours A, B, C or D).
Mv predictMv(const MotionPicture& picture, uint32_t mb, const MbMotion& current, uint16_t done, int list, int refIdx,
             int x, int y, int w, int h, PredictionShape shape);
// The vector of P_Skip (clause 8.4.1.1).
Mv pSkipMv(const MotionPicture& picture, uint32_t mb);
// The neighbours A, B and C (or D) of the whole macroblock, as direct prediction reads them.
void macroblockNeighbours(const MotionPicture& picture, uint32_t mb, int list, MotionNeighbour n[3]);

// Luma interpolation of the layers: the six-tap filter, the four-tap filter and the reduced
// complexity filter of the sequence parameter set's tool flags, and the smoothing filter of
// smoothed-reference macroblocks.
enum class LumaFilter { SixTap, FourTap, ReducedComplexity, Smoothed };

// Predicted luma samples of a w x h block at (x0, y0) of the current picture moved by mv
// (quarter samples) in ref; samples outside the picture repeat its edge.
void predictLuma(const Picture& ref, int x0, int y0, int w, int h, Mv mv, LumaFilter filter, int* out);
// Predicted chroma samples (plane 1 or 2) of a w x h block at chroma position (x0, y0) with the
// luma vector mv (eighth chroma samples); `reduced` selects the reduced complexity filter with its
// rounding bit.
void predictChroma(const Picture& ref, int plane, int x0, int y0, int w, int h, Mv mv, bool reduced, int roundingBit,
                   int* out);

// One entry of a prediction weight table.
struct WeightEntry {
  bool lumaFlag = false;
  int lumaWeight = 0, lumaOffset = 0;
  bool chromaFlag = false;
  int chromaWeight[2] = {0, 0}, chromaOffset[2] = {0, 0};
};

// How the predictions of the two lists combine into one sample (clause 8.4.2.3).
struct SampleWeights {
  enum Mode { Default, Explicit, Implicit } mode = Default;
  int logWd = 0;    // explicit: luma_log_weight_denom or chroma_log_weight_denom; implicit 5
  int w[2] = {1, 1};
  int o[2] = {0, 0};
};
// Combines the predictions p0 (list 0) and p1 (list 1) of a sample; a list that is not used is
// marked by `use`.
int weightedSample(const SampleWeights& weights, bool use0, bool use1, int p0, int p1);
// The implicit bi-prediction weight of list 1 (w0 = 64 - w1) for the POCs of the current picture
// and its two references.
int implicitWeight1(int currentPoc, int poc0, int poc1);

}  // namespace synth
