#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"
#include "reconstruction/intra_prediction.h"
#include "reconstruction/transform.h"

namespace h264 {

class MotionCompensator;
class SliceHeader;
struct Picture;
struct ReferenceLists;
struct ScalingLists;

// Reconstructs parsed macroblocks into the 8-bit picture of their layer: dequantisation,
// intra prediction or motion compensation, the residual, and the clipped result written at the
// macroblock's position in the target view (frame or field).
class MbDecoder {
 public:
  MbDecoder();

  // Per slice: the target view, the motion compensator of the slice (set up by its owner), and
  // the chroma QP offsets, constrained_intra_pred_flag and scaling lists of the header.
  void setSlice(const SliceHeader& slice, const Picture& target, MotionCompensator* motion);
  // The same with the header's values given one by one.
  void setSliceParameters(int32_t cbQpIndexOffset, int32_t crQpIndexOffset, bool constrainedIntraPred,
                          const ScalingLists& lists, const Picture& target, MotionCompensator* motion);

  // Reconstructs one macroblock of an AVC slice. With reconstructInter cleared an inter
  // macroblock only has its motion derived; its residual would go to the inter-layer picture of
  // a scalable layer, which is not decoded yet (Failed).
  Status decodeBase(MbAccess& access, bool reconstructInter);

  // Reconstructs one macroblock of a scalable-extension slice: not decoded yet (Failed).
  Status decodeEnhancement(MbAccess& access, const MbAccess* baseAccess, bool reconstructInter);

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
  Status decodeIntra(MbAccess& access);
  Status decodeInter(MbAccess& access, bool reconstructInter);
  Status predictIntra4x4(MbAccess& access);
  Status predictIntra8x8(MbAccess& access);
  Status finalIntraMode(const MbAccess& access, int32_t block4x4, int32_t& mode) const;
  int32_t neighbourIntraMode(const NeighbourBlock& neighbour) const;

  void loadIntraNeighbours();
  void addLuma4x4Residual(int32_t block4x4);
  void addLuma8x8Residual(int32_t block8x8);
  void addLumaResidual(bool transform8x8);
  void addChromaResidual();
  void storeMb();

  // Where the macroblock's samples lie in the target (frame or MBAFF field rows).
  void placeMb(const MbAccess& access);

  Transform transform_;
  IntraPredictor intra_;
  LevelScaleTables levelScales_;
  int32_t cbQpIndexOffset_ = 0;
  int32_t crQpIndexOffset_ = 0;
  bool constrainedIntraPred_ = false;
  const Picture* target_ = nullptr;
  MotionCompensator* motion_ = nullptr;

  // The current macroblock's first luma and chroma samples in the target and their strides.
  uint8_t* luma_ = nullptr;
  uint8_t* chroma_[2] = {};
  int32_t lumaStride_ = 0;
  int32_t chromaStride_ = 0;

  int16_t coefficients_[CoefficientStore::Entries];
  uint32_t lumaCoded_ = 0;
  uint32_t lumaAc_ = 0;  // coded blocks with more than a DC
  uint32_t chromaCoded_ = 0;
  uint32_t chromaAc_ = 0;
  MbSampleBuffer buffer_;
};

}  // namespace h264
