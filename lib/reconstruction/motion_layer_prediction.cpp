// Motion of the macroblocks of scalable layers: the steps that differ from AVC macroblocks
// (predictors from the base layer, no direct prediction, unusable reference indices).
#include "macroblock/mb_data_control.h"
#include "reconstruction/motion_prediction.h"
#include "reconstruction/small_math.h"

namespace h264 {

// Scalable layers: no direct prediction, predictors from the base layer where the motion
// prediction flags say so, and reference indices that select no picture leave their list unused.
Status MotionPredictor::deriveLayerMotion(MbAccess& access, const MacroblockData* base, const char*& cause) {
  MacroblockData& mb = *access.current;
  // Base-mode macroblocks are refused here, with cause left as the caller set it.
  if (!mb.isInter() || mb.baseModeFlag) return Failed;
  // Skip and 16x16 need only the outer neighbours A to D; for smaller partitions the inner cells
  // must be reset too, or they would still show the previous macroblock's motion.
  startMb(access, mb.mbMode != Skip && mb.mbMode != Inter16x16);
  switch (mb.mbMode) {
    case Skip:
      if (isB_) {
        // A skipped B macroblock runs as one direct 16x16 partition: a predictor from the
        // neighbours or the base, and no vector difference.
        H264_RETURN_ON_ERROR(predictLayerPartition(access, base, 0, 0, 4, 4, MvpShape::Median, true, cause));
      } else {
        // Stored indices start at 1, so this tests the first entry of list 0, the one P skip uses.
        if (!layerReference(access, 0, 1)) {
          cause = kNoReferencePicture;
          return Failed;
        }
        setMotion(mb, 0, 0, 0, 4, 4, 1, pSkipMv());
        setMotion(mb, 1, 0, 0, 4, 4, -1, Mv{});
      }
      break;
    case Inter16x16:
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, 0, 0, 4, 4, MvpShape::Median, false, cause));
      break;
    case Inter16x8:
      // The order matters: setMotion puts the upper partition into the cache, where the lower one
      // may find it as neighbour B.
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, 0, 0, 4, 2, MvpShape::Upper16x8, false, cause));
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, 0, 2, 4, 2, MvpShape::Lower16x8, false, cause));
      break;
    case Inter8x16:
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, 0, 0, 2, 4, MvpShape::Left8x16, false, cause));
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, 2, 0, 2, 4, MvpShape::Right8x16, false, cause));
      break;
    case Inter8x8:
    case Inter8x8Ref0:
      for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(predictLayerSubMacroblock(access, base, k, cause));
      break;
    default:
      return Failed;
  }
  // Runs last because it reads the final indices, which the partitions above may have set to -1.
  return setReferencePictures(access);
}

Status MotionPredictor::predictLayerSubMacroblock(MbAccess& access, const MacroblockData* base, int32_t block8x8,
                                                  const char*& cause) {
  const int32_t x4 = (block8x8 & 1) * 2;
  const int32_t y4 = (block8x8 >> 1) * 2;
  const MvpShape median = MvpShape::Median;
  switch (access.current->blockModes[block8x8]) {
    case Block8x8:
      return predictLayerPartition(access, base, x4, y4, 2, 2, median, false, cause);
    case Block8x4:
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, x4, y4, 2, 1, median, false, cause));
      return predictLayerPartition(access, base, x4, y4 + 1, 2, 1, median, false, cause);
    case Block4x8:
      H264_RETURN_ON_ERROR(predictLayerPartition(access, base, x4, y4, 1, 2, median, false, cause));
      return predictLayerPartition(access, base, x4 + 1, y4, 1, 2, median, false, cause);
    case Block4x4:
      for (int32_t i = 0; i < 4; ++i)
        H264_RETURN_ON_ERROR(
            predictLayerPartition(access, base, x4 + (i & 1), y4 + (i >> 1), 1, 1, median, false, cause));
      return Ok;
    case Direct:
      // Direct is valid in B slices only; it is predicted as one 8x8 part without a vector
      // difference.
      if (!isB_) return Failed;
      return predictLayerPartition(access, base, x4, y4, 2, 2, median, true, cause);
    default:
      return Failed;
  }
}

// One partition (w4 x h4 4x4 blocks from (x4, y4)), both lists. A partition copies the reference
// indices of its 8x8 blocks from the base macroblock one by one, so a 16x16, 16x8 or 8x16
// partition may end with different indices in its 8x8 blocks; it has one vector all the same.
Status MotionPredictor::predictLayerPartition(MbAccess& access, const MacroblockData* base, int32_t x4, int32_t y4,
                                              int32_t w4, int32_t h4, MvpShape shape, bool direct,
                                              const char*& cause) {
  MacroblockData& mb = *access.current;
  const int32_t block = y4 * 4 + x4;
  const int32_t first8x8 = block8x8Of(block);
  int32_t blocks8x8[4];
  int32_t count8x8 = 0;
  // Raster numbers of the 8x8 blocks the partition touches: 4x2 blocks at (0, 2) give 2 and 3, a
  // 2x1 part at (2, 3) gives just 3.
  for (int32_t y8 = y4 >> 1; y8 <= (y4 + h4 - 1) >> 1; ++y8)
    for (int32_t x8 = x4 >> 1; x8 <= (x4 + w4 - 1) >> 1; ++x8) blocks8x8[count8x8++] = 2 * y8 + x8;

  for (int32_t list = 0; list < 2; ++list) {
    MotionData& motion = *mb.motion[list];
    // The first 8x8 block speaks for the whole partition. A part smaller than 8x8 also sees usage
    // bits that an earlier part of the same 8x8 block cleared below.
    if (!mb.usesList(first8x8, list)) {
      setMotion(mb, list, x4, y4, w4, h4, -1, Mv{});
      continue;
    }
    const bool fromBase = ((motion.motionPredFlags >> block) & 1) != 0;
    if (fromBase && base == nullptr) {
      cause = kNoBaseMotion;
      return Failed;
    }
    // Direct parts keep ref_idx 0; the others with the flag take the base's indices.
    if (fromBase && !direct)
      for (int32_t i = 0; i < count8x8; ++i) motion.refIdx[blocks8x8[i]] = base->motion[list]->refIdx[blocks8x8[i]];
    int8_t refIdx[4];
    bool uniform = true;
    bool any = false;
    for (int32_t i = 0; i < count8x8; ++i) {
      const int8_t r = motion.refIdx[blocks8x8[i]];
      refIdx[i] = layerReference(access, list, r) ? r : int8_t{-1};
      uniform = uniform && refIdx[i] == refIdx[0];
      any = any || refIdx[i] >= 1;
      // listUsage is laid out in steps of four bits per 8x8 block: block 2 with list 1 is bit 9.
      if (refIdx[i] < 1) mb.listUsage = static_cast<uint16_t>(mb.listUsage & ~(1u << (4 * blocks8x8[i] + list)));
    }
    if (!any) {
      setMotion(mb, list, x4, y4, w4, h4, -1, Mv{});
      continue;
    }
    // With the flag, the base vector replaces the neighbour prediction; the coded difference is
    // still added unless the part is direct.
    const Mv mvp = fromBase ? base->motion[list]->mv[block] : predictMv(list, refIdx[0], block, w4, shape);
    const Mv mvd = direct ? Mv{} : mb.mvd[list]->mvd[block];
    const Mv mv = makeMv(mvp.x + mvd.x, mvp.y + mvd.y);
    // Base indices 1, 1, 2, 1 in a 16x16 partition are not uniform, so each 8x8 block is stored
    // with its own index and the shared vector.
    if (uniform) {
      setMotion(mb, list, x4, y4, w4, h4, refIdx[0], mv);
    } else {
      for (int32_t i = 0; i < count8x8; ++i) setMotion8x8(mb, list, blocks8x8[i], refIdx[i], mv);
    }
  }
  // A block may lose one list to an unusable index, but losing both leaves nothing to predict
  // from.
  for (int32_t i = 0; i < count8x8; ++i) {
    if (mb.usesList(blocks8x8[i], 0) || mb.usesList(blocks8x8[i], 1)) continue;
    cause = kNoReferencePicture;
    return Failed;
  }
  return Ok;
}

// Starts from the indices already in the macroblock and predicts no vectors: a usable index sets
// its usage bit, an unusable one clears the bit, the index and the vectors. The neighbour cache is
// not touched.
Status MotionPredictor::resolveLayerReferences(MbAccess& access, const char*& cause) {
  MacroblockData& mb = *access.current;
  for (int32_t k = 0; k < 4; ++k) {
    bool any = false;
    for (int32_t list = 0; list < 2; ++list) {
      MotionData& motion = *mb.motion[list];
      const uint32_t bit = 1u << (4 * k + list);
      if (layerReference(access, list, motion.refIdx[k])) {
        any = true;
        mb.listUsage = static_cast<uint16_t>(mb.listUsage | bit);
        continue;
      }
      motion.refIdx[k] = -1;
      // The 4x4 blocks of 8x8 block k: k = 3 starts at 8 + 2 = 10 and covers 10, 11, 14 and 15.
      for (int32_t b : {0, 1, 4, 5}) motion.mv[(k >> 1) * 8 + (k & 1) * 2 + b] = Mv{};
      mb.listUsage = static_cast<uint16_t>(mb.listUsage & ~bit);
    }
    if (!any) {
      cause = kNoReferencePicture;
      return Failed;
    }
  }
  return setReferencePictures(access);
}

}  // namespace h264
