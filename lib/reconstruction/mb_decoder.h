#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"
#include "macroblock/sample_planes.h"
#include "reconstruction/intra_prediction.h"
#include "reconstruction/kernel_table.h"
#include "reconstruction/motion_intra_areas.h"
#include "reconstruction/transform.h"

namespace h264 {

class MotionCompensator;
class SliceHeader;
struct Picture;
struct ReferenceLists;
struct ScalingLists;

// Where the macroblocks of a layer are reconstructed to, each at the macroblock's position in
// the view (frame or field). The reconstruction is always written; a layer that hands its
// residual or its prediction on gives those planes as well (empty views are skipped).
struct MbOutputs {
  TexturePlanes reconstruction;  // prediction plus residual, clipped to 0..255
  ResidualPlanes residual;       // the residual of inter macroblocks; zero for intra macroblocks
  TexturePlanes prediction;      // the intra or inter prediction of every macroblock
};

// What an enhancement macroblock takes from its base layer, in the enhancement picture's
// geometry: the base's intra texture (up-sampled, or moved into the window) and its residual.
struct MbBaseInputs {
  TexturePlanes texture;
  ResidualPlanes residual;
  // Per base-mode macroblock over inter base data: its parts over intra base macroblocks
  // (findBaseIntraAreas), which take the texture after motion compensation.
  BaseIntraAreas intraAreas;
  // AVC rewrite (coefficient combination): the co-located base macroblock of a base of the same
  // size, its layer's chroma QP offsets, and whether the base belongs to another dependency layer.
  const MacroblockData* baseMb = nullptr;
  int32_t baseCbQpIndexOffset = 0;
  int32_t baseCrQpIndexOffset = 0;
  bool baseOfOtherDependency = false;
};

// Where a macroblock's three blocks lie in one view: the first sample and the row stride of its
// luma, Cb and Cr blocks.
template <typename Sample>
struct MbPlace {
  Sample* plane[3] = {};
  int32_t stride[3] = {};
};

// Reconstructs parsed macroblocks of a layer: dequantisation, intra prediction or motion
// compensation, the residual, and the stores into the layer's outputs.
class MbDecoder {
 public:
  MbDecoder();

  // Per slice: the target view (the only output until setOutputs gives more), the motion
  // compensator of the slice (set up by its owner), and the chroma QP offsets,
  // constrained_intra_pred_flag and scaling lists of the header.
  void setSlice(const SliceHeader& slice, const Picture& target, MotionCompensator* motion);
  // The same with the header's values given one by one.
  void setSliceParameters(int32_t cbQpIndexOffset, int32_t crQpIndexOffset, bool constrainedIntraPred,
                          const ScalingLists& lists, const Picture& target, MotionCompensator* motion);
  // Every output of the slice; its reconstruction replaces the target.
  void setOutputs(const MbOutputs& outputs) { outputs_ = outputs; }
  const MbOutputs& outputs() const { return outputs_; }

  // Reconstructs one macroblock of an AVC slice. With reconstructInter cleared an inter
  // macroblock has its motion derived and its residual written to the residual output, and the
  // reconstruction keeps what it held; without a residual output that is Failed.
  Status decodeBase(MbAccess& access, bool reconstructInter);

  // Reconstructs one macroblock of a scalable-extension slice; baseAccess is the co-located
  // macroblock of the base layer's data in this layer's geometry (null without a base layer).
  // A base-mode macroblock over an intra base macroblock becomes IntraBase; over inter base data
  // it inherits the base's motion. With residual prediction the base's residual is added.
  Status decodeEnhancement(MbAccess& access, const MbAccess* baseAccess, const MbBaseInputs& base,
                           bool reconstructInter);

  // The motion-compensated prediction of an inter macroblock whose motion is already derived,
  // into the prediction output (intra macroblocks are left alone): a picture whose residual was
  // refined is predicted again when its refinement ends, with the motion it has then.
  // avcMacroblock: a macroblock of an AVC slice (its motion compensated as AVC slices do).
  Status predictInter(MbAccess& access, const MbBaseInputs& base, bool avcMacroblock = false);

  static constexpr const char* kRewriteQpBelowBase =
      "AVC rewrite of a macroblock whose QP is below its base macroblock's is not defined";
  static constexpr const char* kRewriteTransformSizes =
      "AVC rewrite of coefficients coded with two transform sizes is not defined";
  // Why the last macroblock failed when a cause is known (null otherwise).
  const char* failureCause() const { return failureCause_; }

  // Scales the levels of the macroblock's coded blocks into the decoder's own coefficient copy
  // and keeps the parsed values in the store's level slots. Run once per macroblock before any
  // reconstruction; decodeBase calls it.
  Status dequantiseMb(const MbAccess& access);

  // The dequantised coefficients of the last macroblock (raster order per block, the layout of
  // CoefficientStore) and which blocks carry a residual.
  const int16_t* dequantised() const { return coefficients_; }
  uint32_t codedLumaBlocks() const { return lumaCoded_; }  // bit per 4x4 block, or per 8x8 block (0..3)
  uint32_t codedChromaBlocks() const { return chromaCoded_; }  // bits 0-3 Cb, 4-7 Cr

 private:
  Status decodePcm(const MbAccess& access);
  Status decodeIntraBase(MbAccess& access, const MbBaseInputs& base);
  Status combineCoefficients(MbAccess& access, const MbBaseInputs& base);
  bool transform8x8Admissible(const MacroblockData& mb) const;
  Status decodeEnhancementInter(MbAccess& access, const MbAccess* baseAccess, const MbBaseInputs& base,
                                bool reconstructInter, bool residualPrediction);
  Status compensateInter(MbAccess& access, const MbBaseInputs& base);
  void addBaseResidual(const ResidualPlanes& residual);
  void loadBaseTexture(const TexturePlanes& texture);
  Status fail(const char* cause) {
    failureCause_ = cause;
    return Failed;
  }
  Status decodeIntra(MbAccess& access);
  Status decodeInter(MbAccess& access, bool reconstructInter);
  Status predictIntra4x4(MbAccess& access);
  Status predictIntra8x8(MbAccess& access);
  Status finalIntraMode(const MbAccess& access, int32_t block4x4, int32_t& mode) const;
  int32_t neighbourIntraMode(const NeighbourBlock& neighbour) const;

  void loadIntraNeighbours();
  // The inverse transforms of the coded blocks added into the luma or chroma blocks of `into`.
  void addLuma4x4Residual(MbSampleBuffer& into, int32_t block4x4);
  void addLuma8x8Residual(MbSampleBuffer& into, int32_t block8x8);
  void addLumaResidual(MbSampleBuffer& into, bool transform8x8);
  void addChromaResidual(MbSampleBuffer& into);
  // The same into the reconstruction at the macroblock's place.
  void addResidualToPicture(const KernelTable& kernels, bool transform8x8);
  // The residual alone, unclipped, into residual_.
  void formResidual(bool transform8x8);
  void keepPredictionBlock(int32_t x, int32_t y, int32_t size);
  void keepChromaPrediction();
  void storeMb();
  void storeResidual();
  void storeZeroResidual();
  void storePrediction();
  void storeInterPrediction();
  void addResidualToPrediction();

  // Where the macroblock's samples lie in the outputs (frame or MBAFF field rows).
  void placeMb(const MbAccess& access);
  template <typename Sample>
  MbPlace<Sample> placeIn(const PlanesView<Sample>& planes) const;

  Transform transform_;
  IntraPredictor intra_;
  LevelScaleTables levelScales_;
  int32_t cbQpIndexOffset_ = 0;
  int32_t crQpIndexOffset_ = 0;
  bool constrainedIntraPred_ = false;
  bool avcRewrite_ = false;
  bool transform8x8Mode_ = false;     // transform_8x8_mode_flag of the PPS
  bool direct8x8Inference_ = false;   // direct_8x8_inference_flag of the SPS
  bool intraModesFinal_ = false;      // the macroblock's intra modes were taken from its base
  const char* failureCause_ = nullptr;
  MbOutputs outputs_;
  MotionCompensator* motion_ = nullptr;

  // The current macroblock's place: its first luma and chroma rows and column in the view, and
  // the row step (2 for a field macroblock of an MBAFF frame).
  int64_t lumaRow_ = 0;
  int64_t chromaRow_ = 0;
  int64_t column_ = 0;
  int32_t rowStep_ = 1;
  // Its place in the reconstruction.
  MbPlace<uint8_t> reconstruction_;

  int16_t coefficients_[CoefficientStore::Entries];
  uint32_t lumaCoded_ = 0;
  uint32_t lumaAc_ = 0;  // coded blocks with more than a DC
  uint32_t chromaCoded_ = 0;
  uint32_t chromaAc_ = 0;
  MbSampleBuffer buffer_;      // prediction, then prediction plus residual
  MbSampleBuffer residual_;    // the residual alone, where a residual output asks for it
  MbSampleBuffer prediction_;  // a copy of the prediction, where a prediction output asks for it
};

}  // namespace h264
