#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"
#include "reconstruction/interpolation.h"
#include "reconstruction/motion_prediction.h"

namespace h264 {

class SliceHeader;
struct ReferenceLists;
struct Picture;
struct MbAccess;
struct MbSampleBuffer;

// Inter prediction of AVC macroblocks: final motion vectors from the parsed motion syntax
// (written back into the macroblock's MotionData for both lists, with refPic and refPicUid),
// and the prediction samples of the macroblock from the reference pictures of the slice:
// quarter-sample luma and eighth-sample chroma interpolation per block, then weighting.
class MotionCompensator {
 public:
  // Luma and chroma filters of a layer. Only the standard filters serve AVC streams; the others
  // belong to scalable layers and fail the macroblock.
  enum class LumaFilter { SixTap, FourTap, ReducedComplexity };
  enum class ChromaFilter { Bilinear, ReducedComplexity };
  enum class Weighting { Plain, Explicit, Implicit };

  // Binds the slice: reference lists, weighting mode, direct prediction settings. The lists and
  // the current picture must stay valid until the next call.
  void setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current);
  void setFilters(LumaFilter luma, ChromaFilter chroma, bool chromaRoundingBit);
  // Cleared, interpolated samples keep 16 bits (refinement of scalable layers only).
  void setClipEnabled(bool enabled) { clipEnabled_ = enabled; }

  // Prediction of one inter macroblock into prediction.luma()/cb()/cr(); with computeMotion the
  // motion vectors are derived first, otherwise the MotionData already holds them.
  Status compensateBaseMb(MbAccess& access, MbSampleBuffer& prediction, bool computeMotion);

  // Final motion of one inter macroblock without prediction samples.
  Status deriveMotionBase(MbAccess& access);

  // Enhancement-layer entries (inheritance from the base layer, smoothed reference); this
  // decoder does not decode scalable layers, so they fail.
  Status deriveMotion(MbAccess& access, const MbAccess& baseAccess);
  Status compensateMb(MbAccess& access, MbSampleBuffer& prediction, bool smoothed);
  Status compensate8x8(int32_t block8x8, MbAccess& access, MbSampleBuffer& prediction, bool smoothed);

  Weighting weighting() const { return weighting_; }
  MotionPredictor& predictor() { return predictor_; }
  // Implicit bi-prediction weight of list 1 (list 0 takes 64 minus it) for two stored indices.
  int32_t implicitWeight1(int32_t refIdx0, int32_t refIdx1) const { return implicitW1_[refIdx0 - 1][refIdx1 - 1]; }
  // The same for a field macroblock of an MBAFF frame (parity 0 top), indices into its field lists.
  int32_t implicitFieldWeight1(int32_t parity, int32_t refIdx0, int32_t refIdx1) const {
    return implicitFieldW1_[parity][refIdx0 - 1][refIdx1 - 1];
  }

 private:
  static constexpr int32_t kMaxImplicitReferences = 32;
  static constexpr int32_t kMaxImplicitFieldReferences = 2 * kMaxImplicitReferences;

  void setClampRange(const MbAccess& access);
  Mv clampForFetch(Mv mv) const;
  void setupImplicitWeights(const ReferenceLists& lists, const Picture& current);
  void setupImplicitFieldWeights(const ReferenceLists& lists, const Picture& current);
  SampleWeights explicitWeights(int32_t component, int32_t refIdx0, int32_t refIdx1) const;
  // Bit 0: a luma weight, bit 1: chroma weights are given for an entry the indices select;
  // without them explicit weighting reproduces the plain prediction.
  uint32_t explicitWeightFlags(int32_t refIdx0, int32_t refIdx1) const;
  // The prediction of one block of the macroblock with the motion its MotionData holds there.
  Status predictBlock(const MbAccess& access, int32_t x, int32_t y, int32_t size, MbSampleBuffer& prediction);
  Status predictDirect8x8(const MbAccess& access, int32_t block8x8, MbSampleBuffer& prediction);
  Status predictSkipB(const MbAccess& access, MbSampleBuffer& prediction);
  Status predictSubMacroblock(const MbAccess& access, int32_t block8x8, MbSampleBuffer& prediction);
  // Filters of scalable layers, not built.
  Status fourTapLumaPrediction() const { return Failed; }
  Status reducedComplexityLumaPrediction() const { return Failed; }
  Status reducedComplexityChromaPrediction() const { return Failed; }
  Status smoothedPrediction() const { return Failed; }
  Status unclippedPrediction() const { return Failed; }

  MotionPredictor predictor_;
  const SliceHeader* slice_ = nullptr;
  Weighting weighting_ = Weighting::Plain;
  LumaFilter lumaFilter_ = LumaFilter::SixTap;
  ChromaFilter chromaFilter_ = ChromaFilter::Bilinear;
  bool chromaRoundingBit_ = false;
  bool clipEnabled_ = true;
  int32_t widthInMbs_ = 0;
  int32_t heightInMbs_ = 0;

  // Per macroblock: its luma position and the clamp range of fetch vectors (quarter samples).
  int32_t lumaX_ = 0;
  int32_t lumaY_ = 0;
  int32_t mvMinX_ = 0;
  int32_t mvMaxX_ = 0;
  int32_t mvMinY_ = 0;
  int32_t mvMaxY_ = 0;

  int16_t implicitW1_[kMaxImplicitReferences][kMaxImplicitReferences] = {};
  int16_t implicitFieldW1_[2][kMaxImplicitFieldReferences][kMaxImplicitFieldReferences] = {};
  bool mbaff_ = false;
  // The current macroblock is a field macroblock of an MBAFF frame: field rows, field lists.
  bool fieldMb_ = false;
  int32_t parity_ = 0;
};

}  // namespace h264
