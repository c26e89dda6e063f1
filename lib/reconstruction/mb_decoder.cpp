#include "reconstruction/mb_decoder.h"

#include <algorithm>
#include <cstring>

#include "macroblock/picture.h"
#include "reconstruction/kernel_table.h"
#include "reconstruction/motion_compensation.h"
#include "reconstruction/saturating_add.h"
#include "reconstruction/sample_store.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/scaling_matrix.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

constexpr int32_t Stride = MbSampleBuffer::Stride;
// The 8x8 blocks of an Intra 8x8 macroblock by their top-left 4x4 block, in decoding order.
constexpr int32_t k8x8TopLeft[4] = {0, 2, 8, 10};

// Calls op(bufferRow, viewRow, width) for the 16 luma rows and the 8 rows of each chroma block
// of a macroblock: the rows of a work buffer and those of a view at the macroblock's place.
// The widths are constants in each loop, so that op's row copies compile to fixed moves.
template <typename Sample, typename Op>
void forEachMbRow(MbSampleBuffer& buffer, const MbPlace<Sample>& place, Op op) {
  for (int32_t y = 0; y < 16; ++y) op(buffer.luma() + y * Stride, place.plane[0] + y * place.stride[0], 16);
  for (int32_t y = 0; y < 8; ++y) op(buffer.cb() + y * Stride, place.plane[1] + y * place.stride[1], 8);
  for (int32_t y = 0; y < 8; ++y) op(buffer.cr() + y * Stride, place.plane[2] + y * place.stride[2], 8);
}

// A work buffer clipped to 0..255 into a view at the macroblock's place.
void storeClippedAt(const MbSampleBuffer& from, const MbPlace<uint8_t>& to) {
  storeClipped16x16(from.luma(), Stride, to.plane[0], to.stride[0]);
  storeClipped8x8(from.cb(), Stride, to.plane[1], to.stride[1]);
  storeClipped8x8(from.cr(), Stride, to.plane[2], to.stride[2]);
}

// Blocks are numbered in raster order here, not in the zigzag order of the bitstream: block 6 is
// row 1, column 2, so its first sample is 4 rows down and 8 samples across.
inline int16_t* lumaBlock4x4(int16_t* luma, int32_t block) { return luma + 4 * (block >> 2) * Stride + 4 * (block & 3); }
inline int16_t* lumaBlock8x8(int16_t* luma, int32_t block8x8) {
  return luma + 8 * (block8x8 >> 1) * Stride + 8 * (block8x8 & 1);
}

}  // namespace

MbDecoder::MbDecoder() {
  std::memset(coefficients_, 0, sizeof(coefficients_));
  buffer_.clear();
  residual_.clear();
  prediction_.clear();
}

void MbDecoder::setSlice(const SliceHeader& slice, const Picture& target, MotionCompensator* motion) {
  const PictureParameterSet& pps = *slice.pps();
  setSliceParameters(pps.chroma_qp_index_offset, pps.crQpIndexOffset(), pps.constrained_intra_pred_flag,
                     slice.scalingLists(), target, motion);
  avcRewrite_ = slice.isScalable() && slice.AVC_rewrite_flag;
  transform8x8Mode_ = pps.transform_8x8_mode_flag;
  direct8x8Inference_ = slice.sps()->direct_8x8_inference_flag;
}

void MbDecoder::setSliceParameters(int32_t cbQpIndexOffset, int32_t crQpIndexOffset, bool constrainedIntraPred,
                                   const ScalingLists& lists, const Picture& target, MotionCompensator* motion) {
  cbQpIndexOffset_ = cbQpIndexOffset;
  crQpIndexOffset_ = crQpIndexOffset;
  constrainedIntraPred_ = constrainedIntraPred;
  levelScales_.build(lists);
  avcRewrite_ = false;
  outputs_ = MbOutputs{};
  outputs_.reconstruction = target.planes();
  motion_ = motion;
}

Status MbDecoder::decodeBase(MbAccess& access, bool reconstructInter) {
  failureCause_ = nullptr;
  intraModesFinal_ = false;
  const TexturePlanes& target = outputs_.reconstruction;
  if (target.empty() || access.current == nullptr) return Failed;
  if (access.column < 0 || access.row < 0 || 16 * (access.column + 1) > target.width ||
      16 * (access.row + 1) > target.height)
    return Failed;
  placeMb(access);
  const MacroblockData& mb = *access.current;
  if (mb.mbMode == IntraPcm) return decodePcm(access);
  if (mb.mbMode > IntraPcm || mb.mbMode < Skip) return Failed;  // IntraBase belongs to scalable layers
  H264_RETURN_ON_ERROR(dequantiseMb(access));
  return mb.isIntra() ? decodeIntra(access) : decodeInter(access, reconstructInter);
}

Status MbDecoder::decodeEnhancement(MbAccess& access, const MbAccess* baseAccess, const MbBaseInputs& base,
                                    bool reconstructInter) {
  failureCause_ = nullptr;
  const TexturePlanes& target = outputs_.reconstruction;
  if (target.empty() || access.current == nullptr) return Failed;
  if (access.column < 0 || access.row < 0 || 16 * (access.column + 1) > target.width ||
      16 * (access.row + 1) > target.height)
    return Failed;
  placeMb(access);
  MacroblockData& mb = *access.current;
  if (mb.baseModeFlag) {
    if (baseAccess == nullptr || baseAccess->current == nullptr) return Failed;
    // The base macroblock's mode decides: over intra base data the macroblock is IntraBase;
    // over inter base data it inherits the base's motion (in motion derivation).
    if (baseAccess->current->isIntra()) mb.mbMode = IntraBase;
  }
  if (mb.mbMode < Skip || (mb.mbMode > IntraPcm && mb.mbMode != IntraBase)) return Failed;
  // Residual prediction belongs to inter macroblocks (base-mode ones over inter base data too);
  // under AVC rewrite it happens on the coefficients instead of the samples.
  bool residualPrediction = (mb.residualPredFlags & 1) != 0 && mb.isInter();
  intraModesFinal_ = false;
  if (avcRewrite_ && (mb.mbMode == IntraBase || residualPrediction)) {
    H264_RETURN_ON_ERROR(combineCoefficients(access, base));
    residualPrediction = false;
  }
  if (mb.mbMode == IntraPcm) return decodePcm(access);
  if (mb.mbMode == IntraBase) {
    H264_RETURN_ON_ERROR(dequantiseMb(access));
    return decodeIntraBase(access, base);
  }
  if (mb.isIntra()) {
    H264_RETURN_ON_ERROR(dequantiseMb(access));
    return decodeIntra(access);
  }
  return decodeEnhancementInter(access, baseAccess, base, reconstructInter, residualPrediction);
}

Status MbDecoder::predictInter(MbAccess& access, const MbBaseInputs& base, bool avcMacroblock) {
  failureCause_ = nullptr;
  const TexturePlanes& target = outputs_.prediction;
  if (motion_ == nullptr || target.empty() || outputs_.reconstruction.empty() || access.current == nullptr)
    return Failed;
  if (access.column < 0 || access.row < 0 || 16 * (access.column + 1) > target.width ||
      16 * (access.row + 1) > target.height)
    return Failed;
  MacroblockData& mb = *access.current;
  if (!mb.isInter()) return Ok;
  placeMb(access);
  if (avcMacroblock) {
    H264_RETURN_ON_ERROR(motion_->compensateBaseMb(access, buffer_, false));
  } else {
    H264_RETURN_ON_ERROR(compensateInter(access, base));
  }
  storeInterPrediction();
  return Ok;
}

// The prediction of an inter macroblock into the work buffer; where a base-mode macroblock lies
// over intra base macroblocks, the base texture replaces the motion-compensated prediction.
Status MbDecoder::compensateInter(MbAccess& access, const MbBaseInputs& base) {
  MacroblockData& mb = *access.current;
  const bool smoothed = mb.smoothedRefFlag;
  if (mb.mbMode == Inter8x8 || mb.mbMode == Inter8x8Ref0) {
    for (int32_t k = 0; k < 4; ++k)
      if (motion_->compensate8x8(k, access, buffer_, smoothed) != Ok) return fail(motion_->failureCause());
  } else if (motion_->compensateMb(access, buffer_, smoothed) != Ok) {
    return fail(motion_->failureCause());
  }
  if (mb.baseModeFlag && base.intraAreas.count > 0) {
    if (base.texture.empty() || base.texture.width != outputs_.reconstruction.width ||
        base.texture.height != outputs_.reconstruction.height)
      return Failed;
    overwriteBaseIntraAreas(base.intraAreas, base.texture, access.column, access.row, buffer_);
  }
  return Ok;
}

// An inter macroblock of a scalable layer: its motion (own, refined from the base, or inherited),
// the prediction where the layer reconstructs inter macroblocks, its residual, and with residual
// prediction the base layer's residual at its place added to it; the base's coded blocks then
// count as the macroblock's own (the loop filter sees the combined residual).
Status MbDecoder::decodeEnhancementInter(MbAccess& access, const MbAccess* baseAccess, const MbBaseInputs& base,
                                         bool reconstructInter, bool residualPrediction) {
  if (motion_ == nullptr) return Failed;
  MacroblockData& mb = *access.current;
  // Base mode or motion prediction without a base layer fails there, with its cause.
  if (motion_->deriveMotion(access, baseAccess) != Ok) return fail(motion_->failureCause());
  H264_RETURN_ON_ERROR(dequantiseMb(access));
  if (reconstructInter) {
    H264_RETURN_ON_ERROR(compensateInter(access, base));
    storeInterPrediction();
  }
  formResidual(mb.transformSize8x8Flag);
  if (residualPrediction) {
    if (base.residual.empty() || baseAccess == nullptr || baseAccess->current == nullptr) return Failed;
    addBaseResidual(base.residual);
    mb.cbpBits |= baseAccess->current->cbpBits;
  }
  storeResidual();
  if (!reconstructInter) return Ok;
  addResidualToPrediction();
  storeMb();
  return Ok;
}

// The base layer's residual (in this layer's geometry) at the macroblock's place, added to the
// macroblock's own residual.
void MbDecoder::addBaseResidual(const ResidualPlanes& residual) {
  forEachMbRow(residual_, placeIn(residual), [](int16_t* own, const int16_t* base, int32_t width) {
    for (int32_t x = 0; x < width; ++x)
      own[x] = static_cast<int16_t>(std::clamp(int32_t{own[x]} + base[x], -32768, 32767));
  });
}

// The 8x8 transform a macroblock's mode admits (besides transform_8x8_mode_flag): IntraBase and
// IntraNxN yes, the other intra modes no, Skip and 8x8 partitions only when no block is smaller
// than 8x8 (direct blocks by direct_8x8_inference_flag).
bool MbDecoder::transform8x8Admissible(const MacroblockData& mb) const {
  if (!transform8x8Mode_) return false;
  if (mb.mbMode == IntraBase || mb.mbMode == IntraNxN) return true;
  if (mb.isIntra()) return false;
  if (mb.mbMode == Skip) return direct8x8Inference_;
  if (mb.mbMode == Inter8x8 || mb.mbMode == Inter8x8Ref0) {
    for (int32_t mode : mb.blockModes)
      if (!(mode == Block8x8 || (mode == Direct && direct8x8Inference_))) return false;
  }
  return true;
}

// AVC rewrite: the base macroblock's levels, scaled to this macroblock's QP, are added to its
// own, so that the layer decodes as one AVC macroblock would. An IntraBase macroblock takes its
// base's intra mode, prediction modes and chroma mode (over an I_PCM base its samples).
Status MbDecoder::combineCoefficients(MbAccess& access, const MbBaseInputs& base) {
  MacroblockData& mb = *access.current;
  const MacroblockData* b = base.baseMb;
  if (b == nullptr || b->coefficients == nullptr || mb.coefficients == nullptr) return Failed;
  CoefficientStore& own = *mb.coefficients;
  const CoefficientStore& from = *b->coefficients;
  const bool wasIntraBase = mb.mbMode == IntraBase;
  if (wasIntraBase) {
    if (b->mbMode == IntraPcm) {
      mb.mbMode = IntraPcm;
      std::memcpy(own.pcmSamples(), from.pcmSamples(), 384);
      return Ok;
    }
    if (!b->isIntra() || b->mbMode == IntraBase) return Failed;
    mb.mbMode = b->mbMode;
    std::memcpy(mb.intraPredModes, b->intraPredModes, sizeof(mb.intraPredModes));
    mb.chromaPredMode = b->chromaPredMode;
    intraModesFinal_ = mb.mbMode == IntraNxN;
  }
  const bool ownLuma = CbpBits::lumaCbp(mb.cbpBits) != 0;
  if (!ownLuma || !transform8x8Admissible(mb)) mb.transformSize8x8Flag = b->transformSize8x8Flag;
  const bool baseLuma = (b->cbpBits & CbpBits::LumaBlocksMask) != 0 || isIntra16x16Mode(b->mbMode);
  if (ownLuma && baseLuma && mb.transformSize8x8Flag != b->transformSize8x8Flag) return fail(kRewriteTransformSizes);
  if (b->qp < mb.qp) return fail(kRewriteQpBelowBase);

  // Luma: per transform block the sum of both levels; a block with a non-zero sum is coded.
  const bool intra16x16 = isIntra16x16Mode(mb.mbMode);
  int16_t scaled[64];
  uint32_t lumaBits = 0;
  const int32_t blockSize = mb.transformSize8x8Flag ? 64 : 16;
  for (int32_t k = 0; k < 256 / blockSize; ++k) {
    H264_RETURN_ON_ERROR(transform_.scaleBaseLevels(scaled, from.coefficient + blockSize * k, mb.qp, b->qp, blockSize));
    bool coded = false;
    for (int32_t i = 0; i < blockSize; ++i) {
      const int32_t sum = int32_t{own.coefficient[blockSize * k + i]} + scaled[i];
      own.coefficient[blockSize * k + i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
      if (sum != 0 && !(intra16x16 && i == 0)) coded = true;
    }
    if (coded) lumaBits |= blockSize == 64 ? CbpBits::blocksOf8x8[k] : 1u << k;
  }
  // Intra16x16 codes its AC in all blocks or in none (its DC is always coded).
  if (intra16x16) lumaBits = lumaBits != 0 ? CbpBits::LumaBlocksMask : 0;
  // Chroma: each component from its QPc in the base layer to its QPc here.
  const QpSet ownQp = makeQpSet(mb.qp, cbQpIndexOffset_, crQpIndexOffset_);
  const QpSet baseQp = makeQpSet(b->qp, base.baseCbQpIndexOffset, base.baseCrQpIndexOffset);
  bool chromaAc = false, chromaDc = false;
  for (int32_t c = 0; c < 2; ++c) {
    const int32_t offset = c == 0 ? CoefficientStore::CbOffset : CoefficientStore::CrOffset;
    if (baseQp.qp[1 + c] < ownQp.qp[1 + c]) return fail(kRewriteQpBelowBase);
    H264_RETURN_ON_ERROR(transform_.scaleBaseLevels(scaled, from.coefficient + offset, ownQp.qp[1 + c],
                                                    baseQp.qp[1 + c], 64));
    for (int32_t i = 0; i < 64; ++i) {
      const int32_t sum = int32_t{own.coefficient[offset + i]} + scaled[i];
      own.coefficient[offset + i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
      if (sum == 0) continue;
      if (i % 16 == 0)
        chromaDc = true;
      else
        chromaAc = true;
    }
  }
  const uint32_t chromaCbp = chromaAc ? 2 : chromaDc ? 1 : 0;
  uint32_t lumaCbp = 0;
  for (int32_t k = 0; k < 4; ++k)
    if (lumaBits & CbpBits::blocksOf8x8[k]) lumaCbp |= 1u << k;
  mb.cbpBits = lumaBits | (lumaCbp << CbpBits::LumaCbpShift) | (chromaCbp << CbpBits::ChromaCbpShift);
  if (intra16x16)
    mb.mbMode = Intra16x16 + intra16x16PredMode(mb.mbMode) + 4 * static_cast<int32_t>(chromaCbp) +
                (lumaBits != 0 ? 12 : 0);
  // A macroblock left without coded blocks over a base of another dependency layer keeps the QP
  // predictor's value.
  if (base.baseOfOtherDependency && mb.cbpBits == 0 && !intra16x16) mb.qp = access.lastQp;
  return Ok;
}

// IntraBase: the base layer's texture at the macroblock's place is the prediction; the
// residual of the coded blocks is added to it.
Status MbDecoder::decodeIntraBase(MbAccess& access, const MbBaseInputs& base) {
  if (base.texture.empty() || base.texture.width != outputs_.reconstruction.width ||
      base.texture.height != outputs_.reconstruction.height)
    return Failed;
  loadBaseTexture(base.texture);
  keepPredictionBlock(0, 0, 16);
  keepChromaPrediction();
  addLumaResidual(buffer_, access.current->transformSize8x8Flag);
  addChromaResidual(buffer_);
  storeMb();
  storePrediction();
  storeZeroResidual();
  return Ok;
}

void MbDecoder::loadBaseTexture(const TexturePlanes& texture) {
  forEachMbRow(buffer_, placeIn(texture), [](int16_t* to, const uint8_t* from, int32_t width) {
    for (int32_t x = 0; x < width; ++x) to[x] = from[x];
  });
}

Status MbDecoder::dequantiseMb(const MbAccess& access) {
  MacroblockData& mb = *access.current;
  lumaCoded_ = lumaAc_ = chromaCoded_ = chromaAc_ = 0;
  if (mb.mbMode == IntraPcm) return Ok;
  if (mb.qp > 51) return Failed;
  bool intra16x16 = isIntra16x16Mode(mb.mbMode);
  uint32_t chromaCbp = intra16x16 ? static_cast<uint32_t>(intra16x16ChromaCbp(mb.mbMode)) : CbpBits::chromaCbp(mb.cbpBits);
  uint32_t lumaBits = mb.cbpBits & CbpBits::LumaBlocksMask;
  if (!intra16x16 && lumaBits == 0 && chromaCbp == 0) return Ok;

  // The parsed values of every coded block stay in the level slots (the other entries are zero
  // in both).
  CoefficientStore& store = *mb.coefficients;
  auto keepLevels = [&store](int32_t first, int32_t count) {
    if (store.level != nullptr)
      std::memcpy(store.level + first, store.coefficient + first, sizeof(int16_t) * static_cast<size_t>(count));
  };
  const int16_t* levels = store.coefficient;
  bool intra = mb.isIntra();
  QpSet qp = makeQpSet(mb.qp, cbQpIndexOffset_, crQpIndexOffset_);

  if (intra16x16) {
    const int16_t* scale = levelScales_.scale4x4(scalingList4x4Index(true, LumaComponent), qp.mod6[0]);
    int16_t dcLevels[16];
    int16_t dc[16];
    for (int32_t b = 0; b < 16; ++b) dcLevels[b] = levels[16 * b];
    invertLumaDc(dcLevels, dc, scale[0], qp.div6[0]);
    bool withAc = intra16x16LumaCbp15(mb.mbMode);
    keepLevels(0, 256);
    for (int32_t b = 0; b < 16; ++b) {
      if (withAc && dequantise4x4(levels + 16 * b, coefficients_ + 16 * b, scale, qp.div6[0])) lumaAc_ |= 1u << b;
      coefficients_[16 * b] = dc[b];
    }
    lumaCoded_ = 0xFFFF;
  } else if (mb.transformSize8x8Flag) {
    const int16_t* scale = levelScales_.scale8x8(scalingList8x8Index(intra), qp.mod6[0]);
    uint32_t cbp = CbpBits::lumaCbp(mb.cbpBits);
    for (int32_t k = 0; k < 4; ++k) {
      if (!(cbp & (1u << k))) continue;
      lumaCoded_ |= 1u << k;
      keepLevels(64 * k, 64);
      if (dequantise8x8(levels + 64 * k, coefficients_ + 64 * k, scale, qp.div6[0])) lumaAc_ |= 1u << k;
    }
  } else {
    const int16_t* scale = levelScales_.scale4x4(scalingList4x4Index(intra, LumaComponent), qp.mod6[0]);
    for (int32_t b = 0; b < 16; ++b) {
      if (!(lumaBits & (1u << b))) continue;
      lumaCoded_ |= 1u << b;
      keepLevels(16 * b, 16);
      if (dequantise4x4(levels + 16 * b, coefficients_ + 16 * b, scale, qp.div6[0])) lumaAc_ |= 1u << b;
    }
  }

  if (chromaCbp != 0) {
    for (int32_t c = 0; c < 2; ++c) {
      int32_t component = CbComponent + c;
      int32_t offset = c == 0 ? CoefficientStore::CbOffset : CoefficientStore::CrOffset;
      const int16_t* scale = levelScales_.scale4x4(scalingList4x4Index(intra, component), qp.mod6[component]);
      keepLevels(offset, 64);
      int16_t dcLevels[4];
      int16_t dc[4];
      for (int32_t blk = 0; blk < 4; ++blk) dcLevels[blk] = levels[offset + 16 * blk];
      invertChromaDc(dcLevels, dc, scale[0], qp.div6[component]);
      for (int32_t blk = 0; blk < 4; ++blk) {
        int16_t* out = coefficients_ + offset + 16 * blk;
        uint32_t bit = 1u << (4 * c + blk);
        if (chromaCbp == 2 && dequantise4x4(levels + offset + 16 * blk, out, scale, qp.div6[component]))
          chromaAc_ |= bit;
        out[0] = dc[blk];
        chromaCoded_ |= bit;
      }
    }
  }
  return Ok;
}

// A field macroblock of an MBAFF frame covers every other row of its pair: from the pair's top
// row for the top field, from the row below for the bottom one. Its neighbours in that field
// are the samples next to it on those rows, so intra prediction reads them the same way.
void MbDecoder::placeMb(const MbAccess& access) {
  column_ = access.column;
  lumaRow_ = 16 * int64_t{access.row};
  chromaRow_ = 8 * int64_t{access.row};
  rowStep_ = 1;
  if (access.mbaff && access.current->fieldFlag) {
    const int64_t parity = access.row & 1;
    lumaRow_ = 32 * int64_t{access.row >> 1} + parity;
    chromaRow_ = 16 * int64_t{access.row >> 1} + parity;
    rowStep_ = 2;
  }
  reconstruction_ = placeIn(outputs_.reconstruction);
}

template <typename Sample>
MbPlace<Sample> MbDecoder::placeIn(const PlanesView<Sample>& planes) const {
  MbPlace<Sample> place;
  place.plane[0] = planes.luma + lumaRow_ * planes.lumaStride + 16 * column_;
  place.plane[1] = planes.cb + chromaRow_ * planes.chromaStride + 8 * column_;
  place.plane[2] = planes.cr + chromaRow_ * planes.chromaStride + 8 * column_;
  place.stride[0] = planes.lumaStride * rowStep_;
  place.stride[1] = place.stride[2] = planes.chromaStride * rowStep_;
  return place;
}

namespace {

// The 384 PCM bytes into a view at a macroblock's place.
void writePcm(const uint8_t* pcm, const MbPlace<uint8_t>& place) {
  for (int32_t y = 0; y < 16; ++y) std::memcpy(place.plane[0] + y * place.stride[0], pcm + 16 * y, 16);
  for (int32_t c = 1; c < 3; ++c) {
    const uint8_t* from = pcm + 256 + 64 * (c - 1);
    for (int32_t y = 0; y < 8; ++y) std::memcpy(place.plane[c] + y * place.stride[c], from + 8 * y, 8);
  }
}

}  // namespace

// The PCM samples are the reconstruction and count as its prediction; the residual is zero.
Status MbDecoder::decodePcm(const MbAccess& access) {
  lumaCoded_ = lumaAc_ = chromaCoded_ = chromaAc_ = 0;
  const uint8_t* pcm = access.current->coefficients->pcmSamples();
  writePcm(pcm, reconstruction_);
  if (!outputs_.prediction.empty()) writePcm(pcm, placeIn(outputs_.prediction));
  storeZeroResidual();
  return Ok;
}

// The neighbour samples of the macroblock, straight from the target picture: the row above
// from x = -1 to 23 (x = 20..23 beside the buffer row), the left column, and the same for both
// chroma blocks. The picture margins hold every position read here; which of them may be used
// is decided per block from the availability mask.
void MbDecoder::loadIntraNeighbours() {
  const uint8_t* luma = reconstruction_.plane[0];
  int32_t stride = reconstruction_.stride[0];
  int16_t* row0 = buffer_.samples;
  const uint8_t* above = luma - stride;
  for (int32_t x = -1; x < 20; ++x) row0[4 + x] = above[x];
  for (int32_t x = 20; x < 24; ++x) buffer_.aboveRightExtra[x - 20] = above[x];
  int16_t* left = buffer_.luma() - 1;
  for (int32_t y = 0; y < 16; ++y) left[y * Stride] = luma[y * stride - 1];

  int32_t chromaStride = reconstruction_.stride[1];
  for (int32_t c = 0; c < 2; ++c) {
    const uint8_t* chroma = reconstruction_.plane[1 + c];
    int16_t* block = c == 0 ? buffer_.cb() : buffer_.cr();
    const uint8_t* chromaAbove = chroma - chromaStride;
    for (int32_t x = -1; x < 8; ++x) block[x - Stride] = chromaAbove[x];
    for (int32_t y = 0; y < 8; ++y) block[y * Stride - 1] = chroma[y * chromaStride - 1];
  }
}

// Returns the mode of a neighbouring block for the mode prediction, or -1 when that neighbour
// forces the prediction to DC (mode 2).
int32_t MbDecoder::neighbourIntraMode(const NeighbourBlock& neighbour) const {
  const MacroblockData* mb = neighbour.mb;
  if (!neighbour.available || mb == nullptr) return -1;
  // With constrained intra prediction an inter neighbour counts as missing, which is different
  // from the 2 below: -1 overrides the other neighbour, whereas 2 still takes part in the minimum.
  if (constrainedIntraPred_ && mb->isInter()) return -1;
  if (mb->mbMode != IntraNxN) return 2;
  // These are final modes, not parsed values, because the prediction loops write each result back.
  return mb->intraPredModes[neighbour.block4x4()];
}

// Intra4x4PredMode / Intra8x8PredMode from the parsed value (-1: the predicted mode, else
// rem_intra_pred_mode) and the modes of the neighbouring blocks A and B.
Status MbDecoder::finalIntraMode(const MbAccess& access, int32_t block4x4, int32_t& mode) const {
  // The final mode later overwrites this entry, so each block may pass through here only once per
  // parse; a second pass would take a final mode for a parsed value.
  int32_t parsed = access.current->intraPredModes[block4x4];
  if (parsed < -1 || parsed > 7) return Failed;
  int32_t a = neighbourIntraMode(access.leftOfLumaBlock(block4x4));
  int32_t b = neighbourIntraMode(access.aboveOfLumaBlock(block4x4));
  int32_t predicted = a < 0 || b < 0 ? 2 : std::min(a, b);
  // The parsed value skips the predicted mode, which has its own signal. With neighbours 1 and 5
  // the prediction is 1: parsed -1 gives 1, 0 gives 0, 1 gives 2 and 7 gives 8.
  mode = parsed < 0 ? predicted : parsed + (parsed >= predicted ? 1 : 0);
  return Ok;
}

void MbDecoder::addLuma4x4Residual(MbSampleBuffer& into, int32_t block) {
  uint32_t bit = 1u << block;
  if (!(lumaCoded_ & bit)) return;
  int16_t* samples = lumaBlock4x4(into.luma(), block);
  const int16_t* d = coefficients_ + 16 * block;
  if (lumaAc_ & bit)
    transform_.inverse4x4Add(samples, Stride, d);
  else if (d[0] != 0)
    transform_.dcOnly4x4Add(samples, Stride, d[0]);
}

void MbDecoder::addLuma8x8Residual(MbSampleBuffer& into, int32_t block8x8) {
  uint32_t bit = 1u << block8x8;
  if (!(lumaCoded_ & bit)) return;
  int16_t* samples = lumaBlock8x8(into.luma(), block8x8);
  const int16_t* d = coefficients_ + 64 * block8x8;
  if (lumaAc_ & bit)
    transform_.inverse8x8Add(samples, Stride, d);
  else if (d[0] != 0)
    transform_.dcOnly8x8Add(samples, Stride, d[0]);
}

void MbDecoder::addLumaResidual(MbSampleBuffer& into, bool transform8x8) {
  if (lumaCoded_ == 0) return;
  if (transform8x8) {
    for (int32_t k = 0; k < 4; ++k) addLuma8x8Residual(into, k);
  } else {
    for (int32_t b = 0; b < 16; ++b) addLuma4x4Residual(into, b);
  }
}

void MbDecoder::addResidualToPicture(const KernelTable& k, bool transform8x8) {
  uint8_t* const luma = reconstruction_.plane[0];
  const int32_t lumaStride = reconstruction_.stride[0];
  const int32_t chromaStride = reconstruction_.stride[1];
  if (lumaCoded_ != 0) {
    if (transform8x8) {
      for (uint32_t bits = lumaCoded_; bits != 0; bits &= bits - 1) {
        const int32_t block = __builtin_ctz(bits);
        uint8_t* samples = luma + 8 * (block >> 1) * ptrdiff_t{lumaStride} + 8 * (block & 1);
        const int16_t* d = coefficients_ + 64 * block;
        if (lumaAc_ & (1u << block))
          k.inverse8x8Add(samples, lumaStride, d);
        else if (d[0] != 0)
          k.dc8x8Add(samples, lumaStride, d[0]);
      }
    } else {
      for (uint32_t bits = lumaCoded_; bits != 0; bits &= bits - 1) {
        const int32_t block = __builtin_ctz(bits);
        uint8_t* samples = luma + 4 * (block >> 2) * ptrdiff_t{lumaStride} + 4 * (block & 3);
        const int16_t* d = coefficients_ + 16 * block;
        if (lumaAc_ & (1u << block))
          k.inverse4x4Add(samples, lumaStride, d);
        else if (d[0] != 0)
          k.dc4x4Add(samples, lumaStride, d[0]);
      }
    }
  }
  for (uint32_t bits = chromaCoded_; bits != 0; bits &= bits - 1) {
    const int32_t bit = __builtin_ctz(bits);
    const int32_t c = bit >> 2;
    const int32_t blk = bit & 3;
    uint8_t* samples = reconstruction_.plane[1 + c] + 4 * (blk >> 1) * ptrdiff_t{chromaStride} + 4 * (blk & 1);
    const int16_t* d = coefficients_ + (c == 0 ? CoefficientStore::CbOffset : CoefficientStore::CrOffset) + 16 * blk;
    if (chromaAc_ & (1u << bit))
      k.inverse4x4Add(samples, chromaStride, d);
    else if (d[0] != 0)
      k.dc4x4Add(samples, chromaStride, d[0]);
  }
}

void MbDecoder::addChromaResidual(MbSampleBuffer& into) {
  if (chromaCoded_ == 0) return;
  for (int32_t c = 0; c < 2; ++c) {
    int16_t* block = c == 0 ? into.cb() : into.cr();
    const int16_t* coefficients = coefficients_ + (c == 0 ? CoefficientStore::CbOffset : CoefficientStore::CrOffset);
    for (int32_t blk = 0; blk < 4; ++blk) {
      uint32_t bit = 1u << (4 * c + blk);
      int16_t* samples = block + 4 * (blk >> 1) * Stride + 4 * (blk & 1);
      const int16_t* d = coefficients + 16 * blk;
      if (chromaAc_ & bit)
        transform_.inverse4x4Add(samples, Stride, d);
      else if ((chromaCoded_ & bit) && d[0] != 0)
        transform_.dcOnly4x4Add(samples, Stride, d[0]);
    }
  }
}

Status MbDecoder::predictIntra4x4(MbAccess& access) {
  MacroblockData& mb = *access.current;
  for (int32_t b = 0; b < 16; ++b) {
    int32_t mode = 0;
    if (intraModesFinal_)
      mode = mb.intraPredModes[b];
    else
      H264_RETURN_ON_ERROR(finalIntraMode(access, b, mode));
    mb.intraPredModes[b] = static_cast<int8_t>(mode);
    H264_RETURN_ON_ERROR(intra_.predict4x4(lumaBlock4x4(buffer_.luma(), b), Stride, mode, b));
    keepPredictionBlock(4 * (b & 3), 4 * (b >> 2), 4);
    addLuma4x4Residual(buffer_, b);
  }
  return Ok;
}

Status MbDecoder::predictIntra8x8(MbAccess& access) {
  MacroblockData& mb = *access.current;
  for (int32_t k = 0; k < 4; ++k) {
    int32_t b = k8x8TopLeft[k];
    int32_t mode = 0;
    if (intraModesFinal_)
      mode = mb.intraPredModes[b];
    else
      H264_RETURN_ON_ERROR(finalIntraMode(access, b, mode));
    int8_t final = static_cast<int8_t>(mode);
    mb.intraPredModes[b] = mb.intraPredModes[b + 1] = mb.intraPredModes[b + 4] = mb.intraPredModes[b + 5] = final;
    int16_t* samples = lumaBlock8x8(buffer_.luma(), k);
    // The top-right block's above-right samples x = 16..23 are split between the end of the
    // buffer row and the samples kept beside it.
    int16_t aboveRight[8];
    const int16_t* right = samples - Stride + 8;
    if (k == 1) {
      std::copy(right, right + 4, aboveRight);
      std::copy(buffer_.aboveRightExtra, buffer_.aboveRightExtra + 4, aboveRight + 4);
      right = aboveRight;
    }
    H264_RETURN_ON_ERROR(intra_.predict8x8(samples, Stride, mode, b, right));
    keepPredictionBlock(8 * (k & 1), 8 * (k >> 1), 8);
    addLuma8x8Residual(buffer_, k);
  }
  return Ok;
}

Status MbDecoder::decodeIntra(MbAccess& access) {
  const MacroblockData& mb = *access.current;
  loadIntraNeighbours();
  intra_.setAvailability(access.intraAvailability);
  if (mb.mbMode == IntraNxN) {
    H264_RETURN_ON_ERROR(mb.transformSize8x8Flag ? predictIntra8x8(access) : predictIntra4x4(access));
  } else {
    H264_RETURN_ON_ERROR(intra_.predict16x16(buffer_.luma(), Stride, intra16x16PredMode(mb.mbMode)));
    keepPredictionBlock(0, 0, 16);
    addLumaResidual(buffer_, false);
  }
  H264_RETURN_ON_ERROR(intra_.predictChroma(buffer_.cb(), buffer_.cr(), Stride, mb.chromaPredMode));
  keepChromaPrediction();
  addChromaResidual(buffer_);
  storeMb();
  storePrediction();
  storeZeroResidual();
  return Ok;
}

Status MbDecoder::decodeInter(MbAccess& access, bool reconstructInter) {
  if (motion_ == nullptr) return Failed;
  const bool transform8x8 = access.current->transformSize8x8Flag;
  if (outputs_.residual.empty() && outputs_.prediction.empty()) {
    // An inter macroblock that is not reconstructed only hands on its residual.
    if (!reconstructInter) return Failed;
    // The reconstruction alone is asked for: prediction and residual go straight into it.
    const KernelTable& k = kernels();
    PictureTarget target{reconstruction_.plane[0], reconstruction_.plane[1], reconstruction_.plane[2],
                         reconstruction_.stride[0], reconstruction_.stride[1], &k};
    H264_RETURN_ON_ERROR(motion_->compensateBaseMb(access, target));
    addResidualToPicture(k, transform8x8);
    return Ok;
  }
  if (!reconstructInter) {
    if (outputs_.residual.empty()) return Failed;
    H264_RETURN_ON_ERROR(motion_->deriveMotionBase(access));
    formResidual(transform8x8);
    storeResidual();
    return Ok;
  }
  H264_RETURN_ON_ERROR(motion_->compensateBaseMb(access, buffer_, true));
  storeInterPrediction();
  formResidual(transform8x8);
  storeResidual();
  addResidualToPrediction();
  storeMb();
  return Ok;
}

// The unclipped residual alone, into a cleared work buffer.
void MbDecoder::formResidual(bool transform8x8) {
  residual_.clear();
  transform_.clipEnabled = false;
  addLumaResidual(residual_, transform8x8);
  addChromaResidual(residual_);
  transform_.clipEnabled = true;
}

// Prediction plus residual; the store clips. Both fit 16 bits: the prediction is a sample and
// the residual of a conforming stream stays far inside the 16-bit range.
void MbDecoder::addResidualToPrediction() {
  addSaturating(buffer_.samples, residual_.samples, MbSampleBuffer::Rows * Stride);
}

void MbDecoder::storeMb() { storeClippedAt(buffer_, reconstruction_); }

void MbDecoder::storeResidual() {
  if (outputs_.residual.empty()) return;
  forEachMbRow(residual_, placeIn(outputs_.residual), [](const int16_t* from, int16_t* to, int32_t width) {
    std::memcpy(to, from, sizeof(int16_t) * static_cast<size_t>(width));
  });
}

void MbDecoder::storeZeroResidual() {
  if (outputs_.residual.empty()) return;
  forEachMbRow(residual_, placeIn(outputs_.residual), [](const int16_t*, int16_t* to, int32_t width) {
    std::memset(to, 0, sizeof(int16_t) * static_cast<size_t>(width));
  });
}

// Intra prediction forms block by block between residuals: each block's prediction is kept as
// it is formed.
void MbDecoder::keepPredictionBlock(int32_t x, int32_t y, int32_t size) {
  if (outputs_.prediction.empty()) return;
  const int16_t* from = buffer_.luma() + y * Stride + x;
  int16_t* to = prediction_.luma() + y * Stride + x;
  for (int32_t row = 0; row < size; ++row)
    std::memcpy(to + row * Stride, from + row * Stride, sizeof(int16_t) * static_cast<size_t>(size));
}

void MbDecoder::keepChromaPrediction() {
  if (outputs_.prediction.empty()) return;
  for (int32_t y = 0; y < 8; ++y) {
    std::memcpy(prediction_.cb() + y * Stride, buffer_.cb() + y * Stride, 8 * sizeof(int16_t));
    std::memcpy(prediction_.cr() + y * Stride, buffer_.cr() + y * Stride, 8 * sizeof(int16_t));
  }
}

void MbDecoder::storePrediction() {
  if (!outputs_.prediction.empty()) storeClippedAt(prediction_, placeIn(outputs_.prediction));
}

// Inter prediction is whole before any residual: it is stored straight from the work buffer.
void MbDecoder::storeInterPrediction() {
  if (!outputs_.prediction.empty()) storeClippedAt(buffer_, placeIn(outputs_.prediction));
}

}  // namespace h264
