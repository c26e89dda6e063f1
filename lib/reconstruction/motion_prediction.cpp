/*
 * Derives the final motion vectors and reference pictures of inter macroblocks from parsed indices
 * and vector differences. setSlice must come first; then, for each macroblock, deriveMotion has
 * startMb load the neighbours into a small cache, predicts the partitions in coding order and
 * finally resolves indices to pictures. Partitions write their motion both to the macroblock and,
 * where later ones may need it, to the cache. Cached reference values have three meanings
 * throughout: 0 is a block not available, -1 an available block that does not use the list, and 1
 * or more a stored index, one above the coded one.
 */
#include "reconstruction/motion_prediction.h"

#include <algorithm>
#include <cstring>

#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "reconstruction/small_math.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// The larger of min(a, b) and min(max(a, b), c): for 5, -2 and 9 that is max(-2, 5) = 5.
inline int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

void MotionPredictor::setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current) {
  // Only the pointer is kept, and field references are looked up through it later, so the lists
  // must outlive the slice.
  lists_ = &lists;
  // The size has to be set before setupFrameReferences, which compares each picture with it.
  width_ = current.width;
  height_ = current.height;
  isB_ = slice.isB();
  setupFrameReferences(lists);
  if (isB_)
    direct_.setSlice(slice, lists, current);
  else
    direct_.clear();
}

void MotionPredictor::setupFrameReferences(const ReferenceLists& lists) {
  for (int32_t list = 0; list < 2; ++list) {
    // Slot 0 stays null because index 0 means no reference; entry n of the list sits in slot n +
    // 1.
    frameReferences_[list][0] = nullptr;
    for (int32_t refIdx = 1; refIdx < kStoredIndices; ++refIdx) {
      const Picture* picture = lists.at(list, refIdx - 1, false, 0);
      // A picture without all three planes or of another size is entered as null, just like an
      // empty list entry.
      if (picture != nullptr && (picture->luma == nullptr || picture->cb == nullptr || picture->cr == nullptr ||
                                 picture->width != width_ || picture->height != height_))
        picture = nullptr;
      frameReferences_[list][refIdx] = picture;
    }
  }
}

// Field macroblocks of an MBAFF frame: the field lists of their parity, fields of half height.
const Picture* MotionPredictor::fieldReferencePicture(const MbAccess& access, int32_t list, int32_t refIdx) const {
  // The current macroblock's place in its pair gives the parity: the top one uses the top field's
  // lists, the bottom one the bottom field's.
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
    // Starts as not available, becomes -1 once the neighbour exists, and gets a real index only if
    // the neighbour is inter and uses this list. The vector stays zero in the first two cases,
    // which the median relies on.
    cacheRef_[list][cell] = 0;
    if (!n.available) continue;
    cacheRef_[list][cell] = -1;
    if (n.mb->isIntra()) continue;
    // Where a macroblock has saved motion, the predictors see that in place of its current motion.
    const MotionData& motion = *(n.mb->hasSavedMotion ? n.mb->savedMotion.motion[list] : n.mb->motion[list]);
    const int8_t refIdx = motion.refIdx[(n.yW >> 3) * 2 + (n.xW >> 3)];
    if (refIdx < 1) continue;
    cacheRef_[list][cell] = refIdx;
    cacheMv_[list][cell] = motion.mv[n.block4x4()];
  }
  if (access.mbaff && n.available && n.mb->fieldFlag != access.current->fieldFlag)
    toCurrentUnits(cell, access.current->fieldFlag);
}

// Fills a cell as loadNeighbour does, but for a macroblock and 4x4 block known in advance, so no
// position has to be mapped. The sentinel macroblock stands for a neighbour that is not available.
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
    // Values 0 and -1 are states rather than indices and must pass unchanged.
    if (ref < 1) continue;
    Mv& mv = cacheMv_[list][cell];
    if (currentField) {
      // Integer division drops the fraction toward zero, so -3 becomes -1.
      mv.y = static_cast<int16_t>(mv.y / 2);
      // The scaling works on the index counted from 0: stored 3 becomes 2 * 2 + 1 = 5. The other
      // way, stored 5 and 6 both become 3, as two fields share one frame.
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
  // Outside B slices list 1 is neither loaded nor reset, so its cells must not be read there.
  listCount_ = isB_ ? 2 : 1;
  direct_.startMb();
  // Blocks are in raster order: 3 is the top right block of the left macroblock, 12 the bottom
  // left one of those above, and 15 the bottom right one of the macroblock above left.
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
      // Five cells a row: the four blocks inside and the one to the right of the macroblock.
      // Marked not available, they make predictMv fall back from C to D until a partition has been
      // written there; without this, motion of the previous macroblock would show through.
      std::fill_n(cacheMv_[list] + cacheIndex(0, y), 5, Mv{});
      std::fill_n(cacheRef_[list] + cacheIndex(0, y), 5, int8_t{0});
    }
  }
  if (!access.mbaff) {
    for (int32_t i = 1; i < 4; ++i) {
      // Rows 1 to 3 of the left macroblock's right column are blocks 7, 11 and 15; the bottom row
      // above continues with 13, 14 and 15.
      loadFrameNeighbour(access, access.left, 4 * i + 3, cacheIndex(-1, i));
      loadFrameNeighbour(access, access.above, 12 + i, cacheIndex(i, -1));
    }
    for (int32_t i = 1; i < 4; ++i) {
      for (int32_t list = 0; list < listCount_; ++list) {
        // Neighbour D of a block at the left edge in row i. Here it is simply the left neighbour
        // one row up, but it has cells of its own because MBAFF frames need a different value.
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
      // Sample row 4 * i - 1 is looked up separately, since the left cell one row up was loaded
      // for row 4 * (i - 1). Beside a field pair, a frame macroblock finds even and odd rows in
      // different field macroblocks, so the two can differ.
      loadNeighbour(access, -1, 4 * i - 1, kLeftCornerCells + i - 1);
    } else {
      for (int32_t list = 0; list < listCount_; ++list) {
        cacheMv_[list][kLeftCornerCells + i - 1] = cacheMv_[list][cacheIndex(-1, i - 1)];
        cacheRef_[list][kLeftCornerCells + i - 1] = cacheRef_[list][cacheIndex(-1, i - 1)];
      }
    }
  }
}

// Predicts the vector of a partition that starts at 4x4 block `block` and is width4x4 blocks wide,
// from the cache alone. The partitions before it must therefore already be stored there, and
// refIdx is a stored index.
Mv MotionPredictor::predictMv(int32_t list, int32_t refIdx, int32_t block, int32_t width4x4, MvpShape shape) const {
  const int32_t x = block & 3;
  const int32_t y = block >> 2;
  const Mv* mv = cacheMv_[list];
  const int8_t* ref = cacheRef_[list];
  const int32_t a = cacheIndex(x - 1, y);
  const int32_t b = cacheIndex(x, y - 1);
  int32_t c = cacheIndex(x + width4x4, y - 1);
  if (ref[c] == 0) c = cornerIndex(x, y);  // C not available: D takes its place

  // The halves of 16x8 and 8x16 first try one preferred neighbour and take its vector if it has
  // the same reference; otherwise they go on to the general rule.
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
  // A single neighbour with the same reference wins outright, even if the other two agree with
  // each other.
  if (matchA + matchB + matchC == 1) return matchA ? mv[a] : matchB ? mv[b] : mv[c];
  // With no match or several, each component takes its own median, and neighbours without motion
  // count as zero: (4, 0), (8, -4) and (0, 0) give (4, 0).
  return makeMv(median3(mv[a].x, mv[b].x, mv[c].x), median3(mv[a].y, mv[b].y, mv[c].y));
}

Mv MotionPredictor::pSkipMv() const {
  const int32_t a = cacheIndex(-1, 0);
  const int32_t b = cacheIndex(0, -1);
  const int8_t* ref = cacheRef_[0];
  const Mv* mv = cacheMv_[0];
  // P skip takes the zero vector when A or B is not available, unlike the general prediction,
  // which could still use the remaining neighbour.
  if (ref[a] == 0 || ref[b] == 0) return Mv{};
  // A neighbour at rest in the first reference picture, stored index 1, also forces the zero
  // vector.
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
  // Indices 0 and below are stored as -1 with a zero vector. In the cache that reads as decoded
  // but not using the list; a 0 would read as not available.
  if (refIdx < 1) {
    refIdx = -1;
    mv = Mv{};
  }
  const int8_t stored = static_cast<int8_t>(refIdx);
  Mv* mvRow = motion.mv + y4 * 4 + x4;
  // The cache gets the same motion as the macroblock, because the next partitions predict from it.
  Mv* cacheRow = cacheMv_[list] + cacheIndex(x4, y4);
  int8_t* refRow = cacheRef_[list] + cacheIndex(x4, y4);
  switch (w4) {
    case 1:
      fillBlocks<1>(mvRow, cacheRow, refRow, kCacheStride, h4, mv, stored);
      break;
    case 2:
      fillBlocks<2>(mvRow, cacheRow, refRow, kCacheStride, h4, mv, stored);
      break;
    // Widths are 1, 2 or 4 blocks, so this branch serves the full width of 4.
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
  // Writing the four corners covers every shape: 4x2 blocks at (0, 2) give x0 = 0, x1 = 1 and y0 =
  // y1 = 2, so entries 2 and 3 are each written twice.
  motion.refIdx[y0 + x0] = stored;
  motion.refIdx[y0 + x1] = stored;
  motion.refIdx[y1 + x0] = stored;
  motion.refIdx[y1 + x1] = stored;
}

// Sets the whole macroblock without updating the cache. That is enough for 16x16 and P skip, where
// no later partition of the macroblock predicts from it; for smaller partitions setMotion is
// required.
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

Status MotionPredictor::predictPartition(MbAccess& access, int32_t x4, int32_t y4, int32_t w4, int32_t h4,
                                         MvpShape shape) {
  MacroblockData& mb = *access.current;
  const int32_t block = y4 * 4 + x4;
  const int32_t block8x8 = block8x8Of(block);
  // Both lists are visited even in P slices, so that list 1 is stored as unused instead of keeping
  // old motion.
  for (int32_t list = 0; list < 2; ++list) {
    int32_t refIdx = -1;
    Mv mv;
    if (list < listCount_ && mb.usesList(block8x8, list)) {
      refIdx = mb.motion[list]->refIdx[block8x8];
      // An index that selects no picture fails before this list is written, but motion of earlier
      // lists and partitions stays changed.
      if (referencePicture(access, list, refIdx) == nullptr) return Failed;
      const Mv mvp = predictMv(list, refIdx, block, w4, shape);
      // The difference is read at the partition's top left 4x4 block, the same place that `block`
      // names for the prediction.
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
      // The upper half must be stored first, as it is neighbour B of the lower half.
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
      // Direct prediction is set up for B slices only, so the mode fails in others.
      return isB_ ? directBase(access, block8x8) : Failed;
    default:
      return Failed;
  }
}

Status MotionPredictor::deriveMotion(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // Intra and base-mode macroblocks are refused before the cache or any motion is changed.
  if (!mb.isInter() || mb.baseModeFlag) return Failed;
  // Only macroblocks split into partitions pay for loading the whole border and resetting the
  // inside.
  startMb(access, mb.mbMode != Skip && mb.mbMode != Inter16x16);
  switch (mb.mbMode) {
    case Skip:
      if (isB_) {
        if (direct_.predictsWholeMb()) {
          return direct_.predictMb(*this, access);  // with the reference pictures
        } else {
          // Without whole-macroblock direct prediction, the 8x8 blocks are derived one by one and
          // the pictures are set at the end, as for other modes.
          for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(directBase(access, k));
        }
      } else {
        // P skip has no coded index and uses the first entry of list 0, which therefore has to
        // exist.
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
      // Blocks run in raster order 0 to 3, so each can use the ones above and to the left of it.
      for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(predictSubMacroblock(access, k));
      break;
    default:
      return Failed;
  }
  // Pictures are looked up once the indices of both lists are final.
  return setReferencePictures(access);
}

// Turns the four indices of each list into picture pointers and uids. Entries of an unused list
// get null and uid 0, so nothing of an earlier macroblock remains.
Status MotionPredictor::setReferencePictures(MbAccess& access) {
  for (int32_t list = 0; list < 2; ++list) {
    MotionData& motion = *access.current->motion[list];
    int8_t refIdx[4];
    std::memcpy(refIdx, motion.refIdx, sizeof(refIdx));
    for (int32_t k = 0; k < 4; ++k) {
      const Picture* picture = refIdx[k] < 1 ? nullptr : referencePicture(access, list, refIdx[k]);
      motion.refPic[k] = picture;
      motion.refPicUid[k] = picture != nullptr ? picture->uid : 0;
      // Null is an error only for a real index; the null entry has already been stored when the
      // call fails.
      if (picture == nullptr && refIdx[k] >= 1) return Failed;
    }
  }
  return Ok;
}

}  // namespace h264
