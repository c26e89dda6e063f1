#include "reconstruction/motion_prediction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

inline int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

inline int32_t clip3(int64_t low, int64_t high, int64_t v) {
  return static_cast<int32_t>(v < low ? low : v > high ? high : v);
}

// Vector components wrap to 16 bits; only damaged streams get there, and fetching clamps them.
inline Mv makeMv(int32_t x, int32_t y) { return Mv{static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

inline int32_t block8x8Of(int32_t block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

// The 4x4 block at the outer corner of each 8x8 block, which carries the co-located motion of
// the whole 8x8 block under direct_8x8_inference_flag.
constexpr int32_t kCornerBlock[4] = {0, 3, 12, 15};

// The picture order count of a view; a frame's is the smaller of its two fields' counts, which
// the picture buffer keeps in the frame view.
inline int64_t orderCount(const Picture& picture) { return picture.poc; }

}  // namespace

void MotionPredictor::setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current) {
  lists_ = &lists;
  width_ = current.width;
  height_ = current.height;
  widthInMbs_ = current.width / 16;
  heightInMbs_ = current.height / 16;
  currentPoc_ = current.poc;
  currentStructure_ = current.structure;
  currentFieldPoc_[0] = current.topField != nullptr ? current.topField->poc : current.poc;
  currentFieldPoc_[1] = current.bottomField != nullptr ? current.bottomField->poc : current.poc;
  const bool mbaff = slice.sps() != nullptr && slice.sps()->mb_adaptive_frame_field_flag && !slice.field_pic_flag;
  isB_ = slice.isB();
  spatialDirect_ = slice.direct_spatial_mv_pred_flag;
  direct8x8Inference_ = slice.sps() != nullptr && slice.sps()->direct_8x8_inference_flag;
  setupFrameReferences(lists);
  colocatedPicture_ = nullptr;
  colocatedData_ = nullptr;
  if (!isB_) return;
  setupColocated(lists);
  if (spatialDirect_) return;
  setupTemporalScaling(lists);
  if (mbaff) setupFieldTemporalScaling(lists);
}

void MotionPredictor::setupColocated(const ReferenceLists& lists) {
  const Picture* picture = lists.size[1] > 0 ? lists.entries[1][0] : nullptr;
  if (picture == nullptr || picture->mbData == nullptr) return;
  const MbDataControl& data = *picture->mbData;
  const bool fieldSlice = currentStructure_ != FramePicture;
  const int64_t frameHeightInMbs = int64_t{heightInMbs_} * (fieldSlice ? 2 : 1);
  if (static_cast<int32_t>(data.widthInMbs()) != widthInMbs_ || static_cast<int64_t>(data.count()) != widthInMbs_ * frameHeightInMbs)
    return;
  // A frame is decoded as one frame or as two fields throughout: its first decoded macroblock tells.
  bool decodedAsFields = false;
  for (uint32_t i = 0; i < data.count(); ++i) {
    const int32_t id = data.mb(i).sliceId;
    if (id < 0 || id >= data.sliceCount()) continue;
    decodedAsFields = data.sliceData(id).fieldPic;
    break;
  }
  if (fieldSlice) {
    colocatedLayout_ = decodedAsFields ? ColocatedLayout::Field : ColocatedLayout::FrameForField;
    colocatedParity_ = picture->structure == BottomField ? 1 : 0;
  } else if (decodedAsFields) {
    if (picture->topField == nullptr || picture->bottomField == nullptr) return;
    colocatedLayout_ = ColocatedLayout::FieldForFrame;
    const int64_t top = std::abs(int64_t{picture->topField->poc} - currentPoc_);
    const int64_t bottom = std::abs(int64_t{picture->bottomField->poc} - currentPoc_);
    colocatedParity_ = top < bottom ? 0 : 1;
  } else {
    colocatedLayout_ = ColocatedLayout::Frame;
    colocatedParity_ = 0;
    if (picture->topField != nullptr && picture->bottomField != nullptr) {
      const int64_t top = std::abs(int64_t{picture->topField->poc} - currentPoc_);
      const int64_t bottom = std::abs(int64_t{picture->bottomField->poc} - currentPoc_);
      colocatedParity_ = top < bottom ? 0 : 1;
    }
  }
  colocatedPicture_ = picture;
  colocatedData_ = &data;
}

void MotionPredictor::setupTemporalScaling(const ReferenceLists& lists) {
  if (colocatedPicture_ == nullptr) return;
  const int32_t count = std::min(lists.size[0], kMaxDirectReferences);
  for (int32_t i = 0; i < count; ++i) {
    const Picture* picture0 = lists.entries[0][i];
    directCopy_[i] = true;
    directScale_[i] = 256;
    if (picture0 == nullptr) continue;
    const int32_t tb = clip3(-128, 127, currentPoc_ - orderCount(*picture0));
    const int32_t td = clip3(-128, 127, orderCount(*colocatedPicture_) - orderCount(*picture0));
    if (picture0->isLongTerm || td == 0) continue;
    const int32_t tx = (16384 + std::abs(td / 2)) / td;
    directCopy_[i] = false;
    directScale_[i] = clip3(-1024, 1023, (tb * tx + 32) >> 6);
  }
}

// Field macroblocks: the fields of the macroblock's parity and their POCs (8.4.1.2.3).
void MotionPredictor::setupFieldTemporalScaling(const ReferenceLists& lists) {
  if (colocatedPicture_ == nullptr) return;
  const int32_t count = std::min(lists.fieldSize[0], kMaxFieldReferences);
  for (int32_t parity = 0; parity < 2; ++parity) {
    const Picture* picture1 = lists.fieldSize[1] > 0 ? lists.fieldEntries[parity][1][0] : nullptr;
    for (int32_t i = 0; i < count; ++i) {
      const Picture* picture0 = lists.fieldEntries[parity][0][i];
      fieldDirectCopy_[parity][i] = true;
      fieldDirectScale_[parity][i] = 256;
      if (picture0 == nullptr || picture1 == nullptr) continue;
      const int32_t tb = clip3(-128, 127, int64_t{currentFieldPoc_[parity]} - orderCount(*picture0));
      const int32_t td = clip3(-128, 127, orderCount(*picture1) - orderCount(*picture0));
      if (picture0->isLongTerm || td == 0) continue;
      const int32_t tx = (16384 + std::abs(td / 2)) / td;
      fieldDirectCopy_[parity][i] = false;
      fieldDirectScale_[parity][i] = clip3(-1024, 1023, (tb * tx + 32) >> 6);
    }
  }
}

void MotionPredictor::setupFrameReferences(const ReferenceLists& lists) {
  for (int32_t list = 0; list < 2; ++list) {
    frameReferences_[list][0] = nullptr;
    for (int32_t refIdx = 1; refIdx < kStoredIndices; ++refIdx) {
      const Picture* picture = lists.at(list, refIdx - 1, false, 0);
      if (picture != nullptr && (picture->luma == nullptr || picture->cb == nullptr || picture->cr == nullptr ||
                                 picture->width != width_ || picture->height != height_))
        picture = nullptr;
      frameReferences_[list][refIdx] = picture;
    }
  }
}

// Field macroblocks of an MBAFF frame: the field lists of their parity, fields of half height.
const Picture* MotionPredictor::fieldReferencePicture(const MbAccess& access, int32_t list, int32_t refIdx) const {
  const Picture* picture = lists_->at(list, refIdx - 1, true, access.isTopMb ? 0 : 1);
  if (picture == nullptr || picture->luma == nullptr || picture->cb == nullptr || picture->cr == nullptr)
    return nullptr;
  if (picture->width != width_ || picture->height != height_ / 2) return nullptr;
  return picture;
}

// Neighbour motion as the predictors see it. In an MBAFF frame a neighbour of the other kind
// (field or frame) is seen in the current macroblock's units: its vertical component and
// reference index halved or doubled (8.4.1.3.1).
void MotionPredictor::loadNeighbour(const MbAccess& access, int32_t xN, int32_t yN, int32_t cell) {
  const NeighbourBlock n = access.lumaNeighbour(xN, yN);
  for (int32_t list = 0; list < listCount_; ++list) {
    cacheMv_[list][cell] = Mv{};
    cacheRef_[list][cell] = 0;
    if (!n.available) continue;
    cacheRef_[list][cell] = -1;
    if (n.mb->isIntra()) continue;
    const MotionData& motion = *(n.mb->hasSavedMotion ? n.mb->savedMotion.motion[list] : n.mb->motion[list]);
    const int8_t refIdx = motion.refIdx[(n.yW >> 3) * 2 + (n.xW >> 3)];
    if (refIdx < 1) continue;
    cacheRef_[list][cell] = refIdx;
    cacheMv_[list][cell] = motion.mv[n.block4x4()];
  }
  if (access.mbaff && n.available && n.mb->fieldFlag != access.current->fieldFlag)
    toCurrentUnits(cell, access.current->fieldFlag);
}

inline void MotionPredictor::loadFrameNeighbour(const MbAccess& access, const MacroblockData* mb, int32_t block4x4,
                                                int32_t cell) {
  const bool available = mb != access.sentinel;
  const bool inter = available && !mb->isIntra();
  const int32_t block8x8 = block8x8Of(block4x4);
  for (int32_t list = 0; list < listCount_; ++list) {
    Mv mv{};
    int8_t ref = available ? -1 : 0;
    if (inter) {
      const MotionData& motion = *(mb->hasSavedMotion ? mb->savedMotion.motion[list] : mb->motion[list]);
      const int8_t refIdx = motion.refIdx[block8x8];
      if (refIdx >= 1) {
        ref = refIdx;
        mv = motion.mv[block4x4];
      }
    }
    cacheMv_[list][cell] = mv;
    cacheRef_[list][cell] = ref;
  }
}

void MotionPredictor::toCurrentUnits(int32_t cell, bool currentField) {
  for (int32_t list = 0; list < listCount_; ++list) {
    const int32_t ref = cacheRef_[list][cell];
    if (ref < 1) continue;
    Mv& mv = cacheMv_[list][cell];
    if (currentField) {
      mv.y = static_cast<int16_t>(mv.y / 2);
      cacheRef_[list][cell] = static_cast<int8_t>((ref - 1) * 2 + 1);
    } else {
      mv.y = static_cast<int16_t>(mv.y * 2);
      cacheRef_[list][cell] = static_cast<int8_t>(((ref - 1) >> 1) + 1);
    }
  }
}

// The neighbours A, B, C and D of the whole macroblock serve P_Skip, 16x16 and direct prediction;
// smaller partitions need the whole border and the not yet decoded inside.
void MotionPredictor::startMb(const MbAccess& access, bool wholeBorder) {
  listCount_ = isB_ ? 2 : 1;
  spatialReady_ = false;
  if (!access.mbaff) {
    // Outside MBAFF the neighbouring blocks lie in the four neighbour macroblocks at fixed places.
    loadFrameNeighbour(access, access.left, 3, cacheIndex(-1, 0));
    loadFrameNeighbour(access, access.above, 12, cacheIndex(0, -1));
    loadFrameNeighbour(access, access.aboveRight, 12, cacheIndex(4, -1));
    // For the whole macroblock D only stands in for an unavailable C.
    if (wholeBorder || access.aboveRight == access.sentinel)
      loadFrameNeighbour(access, access.aboveLeft, 15, cacheIndex(-1, -1));
  } else {
    loadNeighbour(access, -1, 0, cacheIndex(-1, 0));
    loadNeighbour(access, 0, -1, cacheIndex(0, -1));
    loadNeighbour(access, 16, -1, cacheIndex(4, -1));
    loadNeighbour(access, -1, -1, cacheIndex(-1, -1));
  }
  if (!wholeBorder) return;
  for (int32_t list = 0; list < listCount_; ++list) {
    for (int32_t y = 0; y < 4; ++y) {
      std::fill_n(cacheMv_[list] + cacheIndex(0, y), 5, Mv{});
      std::fill_n(cacheRef_[list] + cacheIndex(0, y), 5, int8_t{0});
    }
  }
  if (!access.mbaff) {
    for (int32_t i = 1; i < 4; ++i) {
      loadFrameNeighbour(access, access.left, 4 * i + 3, cacheIndex(-1, i));
      loadFrameNeighbour(access, access.above, 12 + i, cacheIndex(i, -1));
    }
    for (int32_t i = 1; i < 4; ++i) {
      for (int32_t list = 0; list < listCount_; ++list) {
        cacheMv_[list][kLeftCornerCells + i - 1] = cacheMv_[list][cacheIndex(-1, i - 1)];
        cacheRef_[list][kLeftCornerCells + i - 1] = cacheRef_[list][cacheIndex(-1, i - 1)];
      }
    }
    return;
  }
  for (int32_t i = 1; i < 4; ++i) {
    loadNeighbour(access, -1, 4 * i, cacheIndex(-1, i));
    loadNeighbour(access, 4 * i, -1, cacheIndex(i, -1));
  }
  for (int32_t i = 1; i < 4; ++i) {
    if (access.mbaff) {
      loadNeighbour(access, -1, 4 * i - 1, kLeftCornerCells + i - 1);
    } else {
      for (int32_t list = 0; list < listCount_; ++list) {
        cacheMv_[list][kLeftCornerCells + i - 1] = cacheMv_[list][cacheIndex(-1, i - 1)];
        cacheRef_[list][kLeftCornerCells + i - 1] = cacheRef_[list][cacheIndex(-1, i - 1)];
      }
    }
  }
}

Mv MotionPredictor::predictMv(int32_t list, int32_t refIdx, int32_t block, int32_t width4x4, MvpShape shape) const {
  const int32_t x = block & 3;
  const int32_t y = block >> 2;
  const Mv* mv = cacheMv_[list];
  const int8_t* ref = cacheRef_[list];
  const int32_t a = cacheIndex(x - 1, y);
  const int32_t b = cacheIndex(x, y - 1);
  int32_t c = cacheIndex(x + width4x4, y - 1);
  if (ref[c] == 0) c = cornerIndex(x, y);  // C not available: D takes its place

  switch (shape) {
    case MvpShape::Upper16x8:
      if (ref[b] == refIdx) return mv[b];
      break;
    case MvpShape::Lower16x8:
    case MvpShape::Left8x16:
      if (ref[a] == refIdx) return mv[a];
      break;
    case MvpShape::Right8x16:
      if (ref[c] == refIdx) return mv[c];
      break;
    case MvpShape::Median:
      break;
  }
  // Only A available: B and C take its motion, so A is the median.
  if (ref[b] == 0 && ref[c] == 0 && ref[a] != 0) return mv[a];
  const bool matchA = ref[a] == refIdx;
  const bool matchB = ref[b] == refIdx;
  const bool matchC = ref[c] == refIdx;
  if (matchA + matchB + matchC == 1) return matchA ? mv[a] : matchB ? mv[b] : mv[c];
  return makeMv(median3(mv[a].x, mv[b].x, mv[c].x), median3(mv[a].y, mv[b].y, mv[c].y));
}

Mv MotionPredictor::pSkipMv() const {
  const int32_t a = cacheIndex(-1, 0);
  const int32_t b = cacheIndex(0, -1);
  const int8_t* ref = cacheRef_[0];
  const Mv* mv = cacheMv_[0];
  if (ref[a] == 0 || ref[b] == 0) return Mv{};
  if ((ref[a] == 1 && mv[a] == Mv{}) || (ref[b] == 1 && mv[b] == Mv{})) return Mv{};
  return predictMv(0, 1, 0, 4, MvpShape::Median);
}

namespace {

// W 4x4 blocks of each of h4 rows: the macroblock's vectors (4 a row), the cache's vectors and
// reference indices (stride a row).
template <int32_t W>
inline void fillBlocks(Mv* mv, Mv* cacheMv, int8_t* cacheRef, int32_t stride, int32_t h4, Mv value, int8_t stored) {
  for (int32_t y = 0; y < h4; ++y, mv += 4, cacheMv += stride, cacheRef += stride) {
    for (int32_t x = 0; x < W; ++x) {
      mv[x] = value;
      cacheMv[x] = value;
      cacheRef[x] = stored;
    }
  }
}

}  // namespace

void MotionPredictor::setMotion(MacroblockData& mb, int32_t list, int32_t x4, int32_t y4, int32_t w4, int32_t h4,
                                int32_t refIdx, Mv mv) {
  MotionData& motion = *mb.motion[list];
  if (refIdx < 1) {
    refIdx = -1;
    mv = Mv{};
  }
  const int8_t stored = static_cast<int8_t>(refIdx);
  Mv* mvRow = motion.mv + y4 * 4 + x4;
  Mv* cacheRow = cacheMv_[list] + cacheIndex(x4, y4);
  int8_t* refRow = cacheRef_[list] + cacheIndex(x4, y4);
  switch (w4) {
    case 1:
      fillBlocks<1>(mvRow, cacheRow, refRow, kCacheStride, h4, mv, stored);
      break;
    case 2:
      fillBlocks<2>(mvRow, cacheRow, refRow, kCacheStride, h4, mv, stored);
      break;
    default:
      fillBlocks<4>(mvRow, cacheRow, refRow, kCacheStride, h4, mv, stored);
      break;
  }
  // The 8x8 blocks at the partition's corners (partitions never cover part of an 8x8 block
  // together with another one).
  const int32_t x0 = x4 >> 1;
  const int32_t x1 = (x4 + w4 - 1) >> 1;
  const int32_t y0 = (y4 >> 1) * 2;
  const int32_t y1 = ((y4 + h4 - 1) >> 1) * 2;
  motion.refIdx[y0 + x0] = stored;
  motion.refIdx[y0 + x1] = stored;
  motion.refIdx[y1 + x0] = stored;
  motion.refIdx[y1 + x1] = stored;
}

inline void MotionPredictor::setMotionMb(MacroblockData& mb, int32_t list, int32_t refIdx, Mv mv) {
  MotionData& motion = *mb.motion[list];
  if (refIdx < 1) {
    refIdx = -1;
    mv = Mv{};
  }
  for (Mv& v : motion.mv) v = mv;
  const int8_t stored = static_cast<int8_t>(refIdx);
  for (int8_t& r : motion.refIdx) r = stored;
}

inline void MotionPredictor::setMotion8x8(MacroblockData& mb, int32_t list, int32_t block8x8, int32_t refIdx, Mv mv) {
  MotionData& motion = *mb.motion[list];
  if (refIdx < 1) {
    refIdx = -1;
    mv = Mv{};
  }
  const int32_t x4 = (block8x8 & 1) * 2;
  const int32_t y4 = (block8x8 >> 1) * 2;
  Mv* mvRow = motion.mv + y4 * 4 + x4;
  Mv* cacheRow = cacheMv_[list] + cacheIndex(x4, y4);
  int8_t* refRow = cacheRef_[list] + cacheIndex(x4, y4);
  mvRow[0] = mvRow[1] = mvRow[4] = mvRow[5] = mv;
  cacheRow[0] = cacheRow[1] = cacheRow[kCacheStride] = cacheRow[kCacheStride + 1] = mv;
  const int8_t stored = static_cast<int8_t>(refIdx);
  refRow[0] = refRow[1] = refRow[kCacheStride] = refRow[kCacheStride + 1] = stored;
  motion.refIdx[block8x8] = stored;
}

Status MotionPredictor::predictPartition(MbAccess& access, int32_t x4, int32_t y4, int32_t w4, int32_t h4,
                                         MvpShape shape) {
  MacroblockData& mb = *access.current;
  const int32_t block = y4 * 4 + x4;
  const int32_t block8x8 = block8x8Of(block);
  for (int32_t list = 0; list < 2; ++list) {
    int32_t refIdx = -1;
    Mv mv;
    if (list < listCount_ && mb.usesList(block8x8, list)) {
      refIdx = mb.motion[list]->refIdx[block8x8];
      if (referencePicture(access, list, refIdx) == nullptr) return Failed;
      const Mv mvp = predictMv(list, refIdx, block, w4, shape);
      const Mv mvd = mb.mvd[list]->mvd[block];
      mv = makeMv(mvp.x + mvd.x, mvp.y + mvd.y);
    }
    if (w4 == 4 && h4 == 4)
      setMotionMb(mb, list, refIdx, mv);
    else
      setMotion(mb, list, x4, y4, w4, h4, refIdx, mv);
  }
  return Ok;
}

Status MotionPredictor::predictSubMacroblock(MbAccess& access, int32_t block8x8) {
  const int32_t x4 = (block8x8 & 1) * 2;
  const int32_t y4 = (block8x8 >> 1) * 2;
  switch (access.current->blockModes[block8x8]) {
    case Block8x8:
      return predictPartition(access, x4, y4, 2, 2, MvpShape::Median);
    case Block8x4:
      H264_RETURN_ON_ERROR(predictPartition(access, x4, y4, 2, 1, MvpShape::Median));
      return predictPartition(access, x4, y4 + 1, 2, 1, MvpShape::Median);
    case Block4x8:
      H264_RETURN_ON_ERROR(predictPartition(access, x4, y4, 1, 2, MvpShape::Median));
      return predictPartition(access, x4 + 1, y4, 1, 2, MvpShape::Median);
    case Block4x4:
      for (int32_t i = 0; i < 4; ++i)
        H264_RETURN_ON_ERROR(predictPartition(access, x4 + (i & 1), y4 + (i >> 1), 1, 1, MvpShape::Median));
      return Ok;
    case Direct:
      return isB_ ? directBase(access, block8x8) : Failed;
    default:
      return Failed;
  }
}

Status MotionPredictor::deriveMotion(MbAccess& access) {
  MacroblockData& mb = *access.current;
  if (!mb.isInter() || mb.baseModeFlag) return Failed;
  startMb(access, mb.mbMode != Skip && mb.mbMode != Inter16x16);
  switch (mb.mbMode) {
    case Skip:
      if (isB_) {
        if (spatialDirect_ && direct8x8Inference_ && colocatedData_ != nullptr) {
          return spatialDirectMb(access);  // with the reference pictures
        } else {
          for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(directBase(access, k));
        }
      } else {
        if (referencePicture(access, 0, 1) == nullptr) return Failed;
        setMotionMb(mb, 0, 1, pSkipMv());
        setMotionMb(mb, 1, -1, Mv{});
      }
      break;
    case Inter16x16:
      H264_RETURN_ON_ERROR(predictPartition(access, 0, 0, 4, 4, MvpShape::Median));
      break;
    case Inter16x8:
      H264_RETURN_ON_ERROR(predictPartition(access, 0, 0, 4, 2, MvpShape::Upper16x8));
      H264_RETURN_ON_ERROR(predictPartition(access, 0, 2, 4, 2, MvpShape::Lower16x8));
      break;
    case Inter8x16:
      H264_RETURN_ON_ERROR(predictPartition(access, 0, 0, 2, 4, MvpShape::Left8x16));
      H264_RETURN_ON_ERROR(predictPartition(access, 2, 0, 2, 4, MvpShape::Right8x16));
      break;
    case Inter8x8:
    case Inter8x8Ref0:
      for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(predictSubMacroblock(access, k));
      break;
    default:
      return Failed;
  }
  return setReferencePictures(access);
}

Status MotionPredictor::setReferencePictures(MbAccess& access) {
  for (int32_t list = 0; list < 2; ++list) {
    MotionData& motion = *access.current->motion[list];
    int8_t refIdx[4];
    std::memcpy(refIdx, motion.refIdx, sizeof(refIdx));
    for (int32_t k = 0; k < 4; ++k) {
      const Picture* picture = refIdx[k] < 1 ? nullptr : referencePicture(access, list, refIdx[k]);
      motion.refPic[k] = picture;
      motion.refPicUid[k] = picture != nullptr ? picture->uid : 0;
      if (picture == nullptr && refIdx[k] >= 1) return Failed;
    }
  }
  return Ok;
}

// The co-located macroblock and block (Table 8-8). Both fields of a frame share its macroblock
// store: row r of a field is store row 2r + parity; a field macroblock of an MBAFF frame over a
// frame decoded as fields takes the field of its own parity. In an MBAFF frame a pair of the other kind
// than the current macroblock's is read as Table 8-8 reads a frame for a field or a field for a
// frame: a frame macroblock over a field pair takes the pair's field nearer in picture order,
// rows 0..7 of it for the top macroblock and 8..15 for the bottom one; a field macroblock over a
// frame pair the top frame macroblock for its upper half, the bottom one for its lower half.
const MacroblockData& MotionPredictor::colocatedMb(const MbAccess& access, int32_t block4x4, int32_t& colBlock4x4,
                                                   bool& fieldMb) const {
  const int32_t xCol = 4 * (block4x4 & 3);
  const int32_t yCol = 4 * (block4x4 >> 2);
  int32_t storeRow = access.row;
  int32_t yM = yCol;
  auto pairIsField = [&](int32_t topRow) {
    return colocatedData_->mb(static_cast<uint32_t>(topRow * widthInMbs_ + access.column)).fieldFlag;
  };
  fieldMb = false;
  switch (colocatedLayout_) {
    case ColocatedLayout::Frame:
      if (access.mbaff) {
        const int32_t pairRow = access.row & ~1;
        fieldMb = pairIsField(pairRow);
        const bool currentField = access.current->fieldFlag;
        if (!currentField && fieldMb) {
          storeRow = pairRow + colocatedParity_;
          yM = 8 * (access.row & 1) + 4 * (yCol / 8);
        } else if (currentField && !fieldMb) {
          storeRow = pairRow + yCol / 8;
          yM = (2 * yCol) % 16;
        }
      }
      break;
    case ColocatedLayout::Field:
      storeRow = 2 * access.row + colocatedParity_;
      fieldMb = true;
      break;
    case ColocatedLayout::FrameForField:
      // A field pair of an MBAFF frame holds the field itself.
      if (pairIsField(2 * access.row)) {
        storeRow = 2 * access.row + colocatedParity_;
        fieldMb = true;
      } else {
        storeRow = 2 * access.row + yCol / 8;
        yM = (2 * yCol) % 16;
      }
      break;
    case ColocatedLayout::FieldForFrame:
      fieldMb = true;
      if (access.mbaff && access.current->fieldFlag) break;  // the field of the macroblock's parity
      storeRow = 2 * (access.row / 2) + colocatedParity_;
      yM = 8 * (access.row % 2) + 4 * (yCol / 8);
      break;
  }
  colBlock4x4 = (yM / 4) * 4 + xCol / 4;
  return colocatedData_->mb(static_cast<uint32_t>(storeRow * widthInMbs_ + access.column));
}

Status MotionPredictor::colocatedMotion(const MbAccess& access, int32_t block4x4, ColocatedMotion& motion) const {
  motion = ColocatedMotion{};
  if (colocatedData_ == nullptr) return Failed;
  if (access.row < 0 || access.column < 0 || access.row >= heightInMbs_ || access.column >= widthInMbs_)
    return Failed;
  int32_t colBlock = block4x4;
  bool fieldMb = false;
  const MacroblockData& mb = colocatedMb(access, block4x4, colBlock, fieldMb);
  if (mb.isIntra()) return Ok;
  const int32_t block8x8 = block8x8Of(colBlock);
  for (int32_t list = 0; list < 2; ++list) {
    const MotionData& data = *mb.motion[list];
    if (data.refIdx[block8x8] < 1) continue;
    motion.mv = data.mv[colBlock];
    motion.refIdx = data.refIdx[block8x8];
    motion.refPicUid = data.refPicUid[block8x8];
    motion.refPic = data.refPic[block8x8];
    motion.fieldMb = fieldMb;
    return Ok;
  }
  return Ok;
}

// The reference of temporal direct (8.4.1.2.3): a frame macroblock refers to the frame that holds
// the co-located reference; a field (or field macroblock) to the very field a field block used,
// or, when the co-located block was a frame block, to that frame's field of its own parity.
int32_t MotionPredictor::mapColocatedToList0(const MbAccess& access, const ColocatedMotion& col) const {
  const bool fieldMbOfMbaff = access.mbaff && access.current->fieldFlag;
  const int32_t ownParity = fieldMbOfMbaff ? (access.isTopMb ? 0 : 1) : (currentStructure_ == BottomField ? 1 : 0);
  const int32_t referencedParity =
      col.fieldMb && col.refPic != nullptr ? (col.refPic->structure == BottomField ? 1 : 0) : ownParity;
  const int32_t count = std::min(lists_->size[0], kMaxDirectReferences);
  if (fieldMbOfMbaff) {
    // Field list entry 2i is frame i's field of the macroblock's parity, 2i + 1 its other field.
    for (int32_t r = 0; r < count; ++r) {
      const Picture* picture = lists_->entries[0][r];
      if (picture != nullptr && picture->uid == col.refPicUid) return 2 * r + (referencedParity == ownParity ? 0 : 1) + 1;
    }
    return 0;
  }
  const int32_t structure =
      currentStructure_ == FramePicture ? FramePicture : (referencedParity == 0 ? TopField : BottomField);
  for (int32_t r = 0; r < count; ++r) {
    const Picture* picture = lists_->entries[0][r];
    if (picture != nullptr && picture->uid == col.refPicUid && picture->structure == structure) return r + 1;
  }
  return 0;
}

Status MotionPredictor::directBase(MbAccess& access, int32_t block8x8) {
  if (colocatedData_ == nullptr) return Failed;
  return spatialDirect_ ? spatialDirect(access, block8x8) : temporalDirect(access, block8x8);
}

// Reference indices and predictors of spatial direct prediction: one set for the whole
// macroblock from its neighbours A, B and C (D), with what every direct block of it checks.
void MotionPredictor::deriveSpatialPredictors(const MbAccess& access) {
  const int32_t a = cacheIndex(-1, 0);
  const int32_t b = cacheIndex(0, -1);
  int32_t c = cacheIndex(4, -1);
  for (int32_t list = 0; list < 2; ++list) {
    const int8_t* ref = cacheRef_[list];
    const int32_t cell = ref[c] == 0 ? cacheIndex(-1, -1) : c;
    int32_t best = -1;
    for (int32_t n : {a, b, cell})
      if (ref[n] >= 1 && (best < 1 || ref[n] < best)) best = ref[n];
    spatialRef_[list] = best;
  }
  directZero_ = spatialRef_[0] < 1 && spatialRef_[1] < 1;
  for (int32_t list = 0; list < 2; ++list) {
    spatialMv_[list] = Mv{};
    if (directZero_) spatialRef_[list] = 1;
    else if (spatialRef_[list] >= 1) spatialMv_[list] = predictMv(list, spatialRef_[list], 0, 4, MvpShape::Median);
  }
  spatialUsable_ = true;
  for (int32_t list = 0; list < 2; ++list)
    if (spatialRef_[list] >= 1 && referencePicture(access, list, spatialRef_[list]) == nullptr) spatialUsable_ = false;
  spatialUsesColocated_ =
      !directZero_ && !colocatedPicture_->isLongTerm && (spatialRef_[0] == 1 || spatialRef_[1] == 1);
  colocatedInside_ =
      access.row >= 0 && access.column >= 0 && access.row < heightInMbs_ && access.column < widthInMbs_;
  spatialReady_ = true;
}

// The co-located block lies still: it refers to the first picture of its list (list 0 when it
// uses that list, else list 1) and each vector component is within -1..1.
namespace {

// The test on block colBlock of an inter macroblock.
inline bool interBlockStill(const MacroblockData& mb, int32_t colBlock) {
  const int32_t block8x8 = block8x8Of(colBlock);
  const MotionData* data = mb.motion[0];
  if (data->refIdx[block8x8] < 1) data = mb.motion[1];
  const Mv mv = data->mv[colBlock];
  return data->refIdx[block8x8] == 1 && mv.x >= -1 && mv.x <= 1 && mv.y >= -1 && mv.y <= 1;
}

}  // namespace

bool MotionPredictor::colocatedStill(const MbAccess& access, int32_t block4x4) const {
  int32_t colBlock = block4x4;
  bool fieldMb = false;
  const MacroblockData& mb = colocatedMb(access, block4x4, colBlock, fieldMb);
  return !mb.isIntra() && interBlockStill(mb, colBlock);
}

Status MotionPredictor::spatialDirect(MbAccess& access, int32_t block8x8) {
  if (!spatialReady_) deriveSpatialPredictors(access);
  if (!spatialUsable_ || (spatialUsesColocated_ && !colocatedInside_)) return Failed;
  MacroblockData& mb = *access.current;
  if (direct8x8Inference_) {
    const bool colZero = spatialUsesColocated_ && colocatedStill(access, kCornerBlock[block8x8]);
    for (int32_t list = 0; list < 2; ++list)
      setMotion8x8(mb, list, block8x8, spatialRef_[list], spatialRef_[list] == 1 && colZero ? Mv{} : spatialMv_[list]);
    return Ok;
  }
  const int32_t x4 = (block8x8 & 1) * 2;
  const int32_t y4 = (block8x8 >> 1) * 2;
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t x = x4 + (i & 1);
    const int32_t y = y4 + (i >> 1);
    const bool colZero = spatialUsesColocated_ && colocatedStill(access, y * 4 + x);
    for (int32_t list = 0; list < 2; ++list) {
      const Mv mv = spatialRef_[list] == 1 && colZero ? Mv{} : spatialMv_[list];
      setMotion(mb, list, x, y, 1, 1, spatialRef_[list], mv);
    }
  }
  return Ok;
}

// Every partition of the macroblock is direct, so no later one predicts from the cache: only
// the macroblock's own records are written.
Status MotionPredictor::spatialDirectMb(MbAccess& access) {
  deriveSpatialPredictors(access);
  if (!spatialUsable_ || (spatialUsesColocated_ && !colocatedInside_)) return Failed;
  bool still[4] = {false, false, false, false};
  if (spatialUsesColocated_) {
    if (colocatedLayout_ == ColocatedLayout::Frame && !access.mbaff) {
      // A frame over a frame: the macroblock at the same place holds all four corner blocks.
      const MacroblockData& col = colocatedData_->mb(static_cast<uint32_t>(access.row * widthInMbs_ + access.column));
      if (!col.isIntra())
        for (int32_t k = 0; k < 4; ++k) still[k] = interBlockStill(col, kCornerBlock[k]);
    } else {
      for (int32_t k = 0; k < 4; ++k) still[k] = colocatedStill(access, kCornerBlock[k]);
    }
  }
  // The references are those of the whole macroblock, checked above.
  MacroblockData& mb = *access.current;
  for (int32_t list = 0; list < 2; ++list) {
    MotionData& motion = *mb.motion[list];
    const int32_t refIdx = spatialRef_[list];
    const int8_t stored = static_cast<int8_t>(refIdx < 1 ? -1 : refIdx);
    const Picture* picture = refIdx >= 1 ? referencePicture(access, list, refIdx) : nullptr;
    const uint64_t uid = picture != nullptr ? picture->uid : 0;
    Mv mv[4];
    for (int32_t k = 0; k < 4; ++k) mv[k] = refIdx < 1 || (refIdx == 1 && still[k]) ? Mv{} : spatialMv_[list];
    for (int32_t b = 0; b < 16; ++b) motion.mv[b] = mv[block8x8Of(b)];
    for (int32_t k = 0; k < 4; ++k) {
      motion.refPic[k] = picture;
      motion.refPicUid[k] = uid;
    }
    for (int32_t k = 0; k < 4; ++k) motion.refIdx[k] = stored;
  }
  return Ok;
}

// The list-0 index of the picture a co-located block referred to: the lowest index that holds it.
Status MotionPredictor::temporalDirect(MbAccess& access, int32_t block8x8) {
  MacroblockData& mb = *access.current;
  const int32_t x4 = (block8x8 & 1) * 2;
  const int32_t y4 = (block8x8 >> 1) * 2;
  const int32_t parts = direct8x8Inference_ ? 1 : 4;
  const int32_t size = direct8x8Inference_ ? 2 : 1;
  for (int32_t i = 0; i < parts; ++i) {
    const int32_t x = x4 + (i & 1);
    const int32_t y = y4 + (i >> 1);
    ColocatedMotion col;
    H264_RETURN_ON_ERROR(colocatedMotion(access, direct8x8Inference_ ? kCornerBlock[block8x8] : y * 4 + x, col));
    int32_t refIdx0 = 1;
    if (col.refIdx >= 1) {
      refIdx0 = mapColocatedToList0(access, col);
      if (refIdx0 == 0) return Failed;
    }
    if (referencePicture(access, 0, refIdx0) == nullptr || referencePicture(access, 1, 1) == nullptr) return Failed;
    // The co-located vector in the current macroblock's units: halved from frame to field rows,
    // doubled from field to frame rows.
    const bool fieldMbOfMbaff = access.mbaff && mb.fieldFlag;
    const bool currentField = currentStructure_ != FramePicture || fieldMbOfMbaff;
    if (col.refIdx >= 1 && currentField && !col.fieldMb) col.mv.y = static_cast<int16_t>(col.mv.y / 2);
    if (col.refIdx >= 1 && !currentField && col.fieldMb) col.mv.y = static_cast<int16_t>(col.mv.y * 2);
    const int32_t parity = access.isTopMb ? 0 : 1;
    const bool copy = fieldMbOfMbaff ? fieldDirectCopy_[parity][refIdx0 - 1] : directCopy_[refIdx0 - 1];
    const int32_t scale = fieldMbOfMbaff ? fieldDirectScale_[parity][refIdx0 - 1] : directScale_[refIdx0 - 1];
    Mv mv0 = col.mv;
    Mv mv1;
    if (!copy) {
      mv0 = makeMv((scale * col.mv.x + 128) >> 8, (scale * col.mv.y + 128) >> 8);
      mv1 = makeMv(mv0.x - col.mv.x, mv0.y - col.mv.y);
    }
    setMotion(mb, 0, x, y, size, size, refIdx0, mv0);
    setMotion(mb, 1, x, y, size, size, 1, mv1);
  }
  return Ok;
}

}  // namespace h264
