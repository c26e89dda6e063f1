#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "reconstruction/direct_prediction.h"

namespace h264 {

class SliceHeader;
struct ReferenceLists;
struct Picture;

// Which neighbour a directional prediction prefers before falling back to the median.
enum class MvpShape : int32_t {
  Median,
  Upper16x8,   // neighbour B
  Lower16x8,   // neighbour A
  Left8x16,    // neighbour A
  Right8x16,   // neighbour C
};

// Vector components wrap to 16 bits; only damaged streams get there, and fetching clamps them.
inline Mv makeMv(int32_t x, int32_t y) { return Mv{static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

// Motion vector prediction of AVC macroblocks: neighbour prediction (median, directional),
// P_Skip, and B direct prediction (spatial and temporal, by its DirectPredictor). The motion of
// the neighbours is loaded once per macroblock into a small cache laid out as the macroblock's
// 4x4 blocks with one column on the left, one row above and the above-right block; partitions
// of the current macroblock enter it as they are derived, so that later partitions predict
// from them.
class MotionPredictor {
 public:
  // Binds the slice; the lists and the current picture must stay valid while it is used.
  void setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current);

  // The picture that stored reference index refIdx (ref_idx + 1) of a list selects for the
  // macroblock; null when the list has no such entry or the entry cannot serve as a reference
  // of the current picture. Field macroblocks will choose their field list here.
  const Picture* referencePicture(const MbAccess& access, int32_t list, int32_t refIdx) const {
    if (refIdx < 1 || lists_ == nullptr) return nullptr;
    if (access.mbaff && access.current->fieldFlag) return fieldReferencePicture(access, list, refIdx);
    return refIdx < kStoredIndices ? frameReferences_[list][refIdx] : nullptr;
  }

  // The final motion of an inter macroblock into its two MotionData records: vectors, reference
  // indices (-1 for a list a block does not use), refPic and refPicUid.
  Status deriveMotion(MbAccess& access);

  // The final motion of an inter macroblock of a scalable layer that is not in base mode: a
  // partition with its motion prediction flag set takes its reference indices from the base
  // macroblock and the base vector at its top-left 4x4 block as predictor, the others predict
  // from their neighbours; mv = predictor + mvd. Skipped macroblocks and direct 8x8 blocks of B
  // slices keep ref_idx 0 in both lists and take the predictor alone. base is the co-located
  // macroblock in this layer's geometry, null without a base layer. A list whose reference
  // index selects no picture is not used by that block; a block left with no list fails, with
  // the reason in cause.
  Status deriveLayerMotion(MbAccess& access, const MacroblockData* base, const char*& cause);
  // The reference pictures of motion that is already final (taken over from the base layer),
  // with the same rule for indices that select no picture.
  Status resolveLayerReferences(MbAccess& access, const char*& cause);

  static constexpr const char* kNoReferencePicture = "a partition predicts from no reference picture";
  static constexpr const char* kNoBaseMotion = "motion is predicted from a base layer that is not there";
  // Reference indices of scalable layers select among at most this many pictures per list.
  static constexpr int32_t kMaxLayerReferences = 32;

  // The steps of deriveMotion, for the macroblock that startMb loaded: the neighbours of the
  // whole macroblock, or with wholeBorder every neighbouring 4x4 block (partitions below 16x16).
  void startMb(const MbAccess& access, bool wholeBorder);
  // The predictor for the partition whose top-left 4x4 block is block (raster) and that is
  // width4x4 blocks wide; refIdx in stored form.
  Mv predictMv(int32_t list, int32_t refIdx, int32_t block, int32_t width4x4, MvpShape shape) const;
  Mv pSkipMv() const;
  // Direct prediction of 8x8 block block8x8 (raster 0..3), spatial or temporal as the slice
  // says; Failed when the co-located picture or a reference is missing.
  Status directBase(MbAccess& access, int32_t block8x8) { return direct_.predict(*this, access, block8x8); }

  // The motion of the co-located block (raster 4x4 index) of the current macroblock.
  Status colocatedMotion(const MbAccess& access, int32_t block4x4, ColocatedMotion& motion) const {
    return direct_.colocatedMotion(access, block4x4, motion);
  }

  // The smallest stored reference index above 0 among the neighbours A, B and C of the whole
  // macroblock (D in place of an unavailable C), as startMb loaded them; -1 when none has one.
  int32_t smallestNeighbourRef(int32_t list) const {
    const int8_t* ref = cacheRef_[list];
    const int32_t c = cacheIndex(4, -1);
    int32_t best = -1;
    for (int32_t n : {cacheIndex(-1, 0), cacheIndex(0, -1), ref[c] == 0 ? cacheIndex(-1, -1) : c})
      if (ref[n] >= 1 && (best < 1 || ref[n] < best)) best = ref[n];
    return best;
  }
  // Motion derived outside the neighbour prediction (direct blocks) enters the macroblock here:
  // a rectangle of 4x4 blocks of one list into the macroblock and the cache, so that later
  // partitions predict from it.
  void setMotion(MacroblockData& mb, int32_t list, int32_t x4, int32_t y4, int32_t w4, int32_t h4, int32_t refIdx,
                 Mv mv);
  // The same for 8x8 block block8x8 (raster 0..3).
  void setMotion8x8(MacroblockData& mb, int32_t list, int32_t block8x8, int32_t refIdx, Mv mv) {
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

 private:
  static constexpr int32_t kCacheStride = 6;
  // After the 5 x 6 grid: the above-left neighbours (-1, 4 * y4 - 1) of partitions on the left
  // column below the top row, y4 = 1..3. Outside MBAFF they lie in the cells (-1, y4 - 1); next
  // to a field pair a frame macroblock finds them in the other macroblock of that pair.
  static constexpr int32_t kLeftCornerCells = 5 * kCacheStride;
  static constexpr int32_t kCacheSize = kLeftCornerCells + 3;
  static constexpr int32_t kStoredIndices = 128;  // every value of a stored (int8_t) reference index
  // Cache cell of the 4x4 block at (x4, y4), -1 <= x4 <= 4, -1 <= y4 <= 3.
  static constexpr int32_t cacheIndex(int32_t x4, int32_t y4) { return (y4 + 1) * kCacheStride + x4 + 1; }
  // The cell of neighbour D of a partition whose top-left 4x4 block is (x4, y4).
  static constexpr int32_t cornerIndex(int32_t x4, int32_t y4) {
    return x4 == 0 && y4 > 0 ? kLeftCornerCells + y4 - 1 : cacheIndex(x4 - 1, y4 - 1);
  }

  const Picture* fieldReferencePicture(const MbAccess& access, int32_t list, int32_t refIdx) const;
  void setupFrameReferences(const ReferenceLists& lists);
  void loadNeighbour(const MbAccess& access, int32_t xN, int32_t yN, int32_t cell);
  // The same outside MBAFF: 4x4 block block4x4 of neighbour mb (the sentinel when not available).
  void loadFrameNeighbour(const MbAccess& access, const MacroblockData* mb, int32_t block4x4, int32_t cell);
  // A neighbour of the other kind in an MBAFF frame, in the current macroblock's units.
  void toCurrentUnits(int32_t cell, bool currentField);
  // setMotion for the whole macroblock, into its records only: no later partition of it reads
  // the cache, and the next macroblock loads its neighbours from the records.
  void setMotionMb(MacroblockData& mb, int32_t list, int32_t refIdx, Mv mv);
  Status predictPartition(MbAccess& access, int32_t x4, int32_t y4, int32_t w4, int32_t h4, MvpShape shape);
  Status predictSubMacroblock(MbAccess& access, int32_t block8x8);
  Status setReferencePictures(MbAccess& access);
  // A stored reference index of a scalable layer that selects a picture of the list.
  bool layerReference(const MbAccess& access, int32_t list, int32_t refIdx) const {
    return refIdx >= 1 && refIdx <= kMaxLayerReferences && referencePicture(access, list, refIdx) != nullptr;
  }
  Status predictLayerPartition(MbAccess& access, const MacroblockData* base, int32_t x4, int32_t y4, int32_t w4,
                               int32_t h4, MvpShape shape, bool direct, const char*& cause);
  Status predictLayerSubMacroblock(MbAccess& access, const MacroblockData* base, int32_t block8x8,
                                   const char*& cause);

  const ReferenceLists* lists_ = nullptr;
  // The frame lists' pictures by stored reference index, null where an index selects none or a
  // picture that cannot serve (no samples, another size); checked once per slice.
  const Picture* frameReferences_[2][kStoredIndices] = {};
  int32_t width_ = 0;  // luma samples of the current picture view
  int32_t height_ = 0;
  bool isB_ = false;
  int32_t listCount_ = 1;  // lists the cache holds: list 1 only in B slices
  DirectPredictor direct_;

  Mv cacheMv_[2][kCacheSize] = {};
  int8_t cacheRef_[2][kCacheSize] = {};  // stored form; 0 = not available, -1 = list not used
};

}  // namespace h264
