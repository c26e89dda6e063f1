#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"
#include "reconstruction/interpolation.h"
#include "reconstruction/kernel_table.h"
#include "reconstruction/motion_prediction.h"

namespace h264 {

class SliceHeader;
struct ReferenceLists;
struct Picture;
struct MbAccess;
struct MbSampleBuffer;

// Inter prediction: final motion vectors from the parsed motion syntax (written back into the
// macroblock's MotionData for both lists, with refPic and refPicUid), and the prediction samples
// of the macroblock from the reference pictures of the slice: quarter-sample luma and
// eighth-sample chroma interpolation per block, then weighting. AVC macroblocks go through
// compensateBaseMb; macroblocks of scalable layers through deriveMotion, then compensateMb or
// compensate8x8, with the filters of their layer. Vectors are clamped to the margins of the
// reference pictures before any fetch, in every filter mode.
// The 8-bit planes of a picture at a macroblock's first samples (every other row for a field
// macroblock of an MBAFF frame: the strides are then doubled) and the kernels that write them.
struct PictureTarget {
  uint8_t* luma = nullptr;
  uint8_t* cb = nullptr;
  uint8_t* cr = nullptr;
  ptrdiff_t lumaStride = 0;
  ptrdiff_t chromaStride = 0;
  const KernelTable* kernels = nullptr;
};

class MotionCompensator {
 public:
  // Luma and chroma filters of a layer. Only the standard filters serve AVC streams; the others
  // belong to scalable layers and fail an AVC macroblock.
  enum class LumaFilter { SixTap, FourTap, ReducedComplexity };
  enum class ChromaFilter { Bilinear, ReducedComplexity };
  enum class Weighting { Plain, Explicit, Implicit };

  // Binds the slice: reference lists, weighting mode, direct prediction settings, and the
  // filters: those of its layer (setLayerFilters) for a slice of a scalable layer, the standard
  // ones otherwise. The lists and the current picture must stay valid until the next call.
  void setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current);
  // Replaces the filters until the next setSlice.
  void setFilters(LumaFilter luma, ChromaFilter chroma, bool chromaRoundingBit);
  // The filters of the slice's layer: four-tap luma when 4tap_motion_compensation_y of its
  // sequence parameter set is set, else reduced-complexity luma with
  // rdco_motion_compensation_y, else six-tap; reduced-complexity chroma with
  // rdco_motion_compensation_c, rounding with frame_num & 1.
  void setLayerFilters(const SliceHeader& slice);
  // Cleared, interpolated samples keep 16 bits (refinement of scalable layers only).
  void setClipEnabled(bool enabled) { clipEnabled_ = enabled; }

  // Prediction of one inter macroblock into prediction.luma()/cb()/cr(); with computeMotion the
  // motion vectors are derived first, otherwise the MotionData already holds them.
  Status compensateBaseMb(MbAccess& access, MbSampleBuffer& prediction, bool computeMotion);
  // The same straight into the picture, with the motion vectors derived first.
  Status compensateBaseMb(MbAccess& access, PictureTarget& target);

  // Final motion of one inter macroblock without prediction samples.
  Status deriveMotionBase(MbAccess& access);

  // Final motion of a macroblock of a scalable layer (field macroblocks of an MBAFF frame with
  // their field lists, as for AVC macroblocks). A base-mode
  // macroblock takes mode, block modes, list usage, field flag, motion and mvd of the base
  // macroblock (baseAccess: the co-located macroblock of the base layer's motion in this layer's
  // geometry; null without a base layer) and becomes IntraBase over an intra one; the others
  // derive their vectors (MotionPredictor::deriveLayerMotion). Failures give failureCause().
  Status deriveMotion(MbAccess& access, const MbAccess* baseAccess);
  // The prediction of an inter macroblock of a scalable layer from its final motion, the whole
  // macroblock or one 8x8 block (raster 0..3) of it. smoothed selects the smoothed-reference
  // luma filter (smoothedRefFlag) unless the layer's four-tap or reduced-complexity filter holds.
  Status compensateMb(MbAccess& access, MbSampleBuffer& prediction, bool smoothed);
  Status compensate8x8(int32_t block8x8, MbAccess& access, MbSampleBuffer& prediction, bool smoothed);
  // Why the last scalable-layer call failed, null when no cause is known.
  const char* failureCause() const { return failureCause_; }

  static constexpr const char* kCaseNotDefined = "function not defined for the case";
  static constexpr const char* kUnclippedNotBuilt = "unclipped motion compensation is not built yet";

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
  // Where one list's reference samples of a block lie (in the reference, or gathered rows of a
  // field near its edges) and the fractions of its vector.
  struct BlockSource {
    const uint8_t* luma = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    int32_t lumaPosition = 0;  // yFrac * 4 + xFrac, quarter samples
    int32_t xFrac = 0;         // chroma fractions, eighth samples (quarters for the reduced filter)
    int32_t yFrac = 0;
    alignas(16) uint8_t gathered[3][21 * 32];
  };
  struct BlockSources {
    int32_t refIdx[2] = {0, 0};  // stored indices, 0 for a list the block does not use
    BlockSource list[2];
  };
  template <bool kLayer>
  Status locateSources(const MbAccess& access, int32_t x, int32_t y, int32_t size, BlockSources& sources);
  bool componentWeights(int32_t component, const int32_t (&refIdx)[2], uint32_t weightFlags,
                        SampleWeights& weights) const;
  // The prediction of one block of the macroblock with the motion its MotionData holds there,
  // into the work buffer or the picture. kLayer: a scalable layer's macroblock, with the layer's
  // filters.
  template <bool kLayer>
  Status predictBlock(const MbAccess& access, int32_t x, int32_t y, int32_t size, MbSampleBuffer& prediction);
  template <bool kLayer>
  Status predictBlock(const MbAccess& access, int32_t x, int32_t y, int32_t size, PictureTarget& target);
  template <bool kLayer, typename Target>
  Status predictDirect8x8(const MbAccess& access, int32_t block8x8, Target& prediction);
  template <bool kLayer, typename Target>
  Status predictSkipB(const MbAccess& access, Target& prediction);
  template <bool kLayer, typename Target>
  Status predictSubMacroblock(const MbAccess& access, int32_t block8x8, Target& prediction);
  template <typename Target>
  Status predictBaseMb(MbAccess& access, Target& prediction);
  void prefetchAhead(const MbAccess& access, int32_t list);
  // A partition of a scalable layer's macroblock whose 8x8 blocks may differ in their reference
  // indices (taken from the base layer one by one): one block where they agree, else per 8x8.
  Status predictLayerPartition(const MbAccess& access, int32_t x, int32_t y, int32_t size,
                               MbSampleBuffer& prediction);
  // Checks and per-macroblock settings before a scalable layer's prediction.
  Status startLayerPrediction(const MbAccess& access, bool smoothed);
  // The prediction of an AVC macroblock with a filter or mode of scalable layers.
  Status layerOnlyPrediction() const { return Failed; }
  Status fail(const char* cause) {
    failureCause_ = cause;
    return Failed;
  }

  MotionPredictor predictor_;
  const SliceHeader* slice_ = nullptr;
  Weighting weighting_ = Weighting::Plain;
  LumaFilter lumaFilter_ = LumaFilter::SixTap;
  ChromaFilter chromaFilter_ = ChromaFilter::Bilinear;
  bool chromaRoundingBit_ = false;
  bool clipEnabled_ = true;
  // The luma kernels of the current scalable-layer macroblock ([block size][position]).
  const LumaInterpolation (*layerLuma_)[16] = kInterpolationKernels.luma;
  const char* failureCause_ = nullptr;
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
