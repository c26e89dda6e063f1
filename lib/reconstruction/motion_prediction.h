#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"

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

// The motion of a co-located 4x4 block in the first picture of list 1.
struct ColocatedMotion {
  Mv mv;
  int32_t refIdx = -1;  // stored form (ref_idx + 1); -1 for intra and blocks without motion
  uint64_t refPicUid = 0;
  const Picture* refPic = nullptr;
  bool fieldMb = false;  // the co-located block counts rows of a field (field picture or MBAFF field macroblock)
};

// Motion vector prediction of AVC macroblocks: neighbour prediction (median, directional),
// P_Skip, and B direct prediction (spatial and temporal). The motion of the neighbours is loaded
// once per macroblock into a small cache laid out as the macroblock's 4x4 blocks with one
// column on the left, one row above and the above-right block; partitions of the current
// macroblock enter it as they are derived, so that later partitions predict from them.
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

  // The steps of deriveMotion, for the macroblock that startMb loaded: the neighbours of the
  // whole macroblock, or with wholeBorder every neighbouring 4x4 block (partitions below 16x16).
  void startMb(const MbAccess& access, bool wholeBorder);
  // The predictor for the partition whose top-left 4x4 block is block (raster) and that is
  // width4x4 blocks wide; refIdx in stored form.
  Mv predictMv(int32_t list, int32_t refIdx, int32_t block, int32_t width4x4, MvpShape shape) const;
  Mv pSkipMv() const;
  // Direct prediction of 8x8 block block8x8 (raster 0..3), spatial or temporal as the slice
  // says; Failed when the co-located picture or a reference is missing.
  Status directBase(MbAccess& access, int32_t block8x8);

  // The motion of the co-located block (raster 4x4 index) of the current macroblock.
  Status colocatedMotion(const MbAccess& access, int32_t block4x4, ColocatedMotion& motion) const;

 private:
  static constexpr int32_t kCacheStride = 6;
  // After the 5 x 6 grid: the above-left neighbours (-1, 4 * y4 - 1) of partitions on the left
  // column below the top row, y4 = 1..3. Outside MBAFF they lie in the cells (-1, y4 - 1); next
  // to a field pair a frame macroblock finds them in the other macroblock of that pair.
  static constexpr int32_t kLeftCornerCells = 5 * kCacheStride;
  static constexpr int32_t kCacheSize = kLeftCornerCells + 3;
  static constexpr int32_t kMaxDirectReferences = 32;
  static constexpr int32_t kMaxFieldReferences = 2 * kMaxDirectReferences;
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
  // Writes the motion of a rectangle of 4x4 blocks of one list into the macroblock and the cache.
  void setMotion(MacroblockData& mb, int32_t list, int32_t x4, int32_t y4, int32_t w4, int32_t h4, int32_t refIdx,
                 Mv mv);
  // The same for the whole macroblock, into its records only: no later partition of it reads
  // the cache, and the next macroblock loads its neighbours from the records.
  void setMotionMb(MacroblockData& mb, int32_t list, int32_t refIdx, Mv mv);
  // The same for 8x8 block block8x8 (raster 0..3).
  void setMotion8x8(MacroblockData& mb, int32_t list, int32_t block8x8, int32_t refIdx, Mv mv);
  Status predictPartition(MbAccess& access, int32_t x4, int32_t y4, int32_t w4, int32_t h4, MvpShape shape);
  Status predictSubMacroblock(MbAccess& access, int32_t block8x8);
  void deriveSpatialPredictors(const MbAccess& access);
  // colZeroFlag of a co-located 4x4 block (raster index) for the current macroblock.
  bool colocatedStill(const MbAccess& access, int32_t block4x4) const;
  Status spatialDirect(MbAccess& access, int32_t block8x8);
  // B_Skip and B_Direct_16x16 under direct_8x8_inference_flag: the four 8x8 blocks at once.
  Status spatialDirectMb(MbAccess& access);
  Status temporalDirect(MbAccess& access, int32_t block8x8);
  Status setReferencePictures(MbAccess& access);
  void setupColocated(const ReferenceLists& lists);
  // Where the co-located macroblock and block lie (Table 8-8) for the current macroblock.
  const MacroblockData& colocatedMb(const MbAccess& access, int32_t block4x4, int32_t& colBlock4x4,
                                    bool& fieldMb) const;
  void setupTemporalScaling(const ReferenceLists& lists);
  void setupFieldTemporalScaling(const ReferenceLists& lists);
  // The list-0 index (stored form) of the picture a co-located block referred to, for the
  // current macroblock; 0 when the list does not hold it.
  int32_t mapColocatedToList0(const MbAccess& access, const ColocatedMotion& col) const;

  const ReferenceLists* lists_ = nullptr;
  // The frame lists' pictures by stored reference index, null where an index selects none or a
  // picture that cannot serve (no samples, another size); checked once per slice.
  const Picture* frameReferences_[2][kStoredIndices] = {};
  int32_t width_ = 0;  // luma samples of the current picture view
  int32_t height_ = 0;
  int32_t widthInMbs_ = 0;
  int32_t heightInMbs_ = 0;
  int32_t currentPoc_ = 0;
  int32_t currentFieldPoc_[2] = {0, 0};  // of the current frame's fields (MBAFF field macroblocks)
  bool isB_ = false;
  int32_t listCount_ = 1;  // lists the cache holds: list 1 only in B slices
  bool spatialDirect_ = true;
  bool direct8x8Inference_ = false;

  // First picture of list 1 and its macroblocks; null when they cannot serve.
  const Picture* colocatedPicture_ = nullptr;
  const MbDataControl* colocatedData_ = nullptr;
  // How the co-located picture of a field or frame slice was decoded (Table 8-6): a frame for a
  // frame, a field for a field (either parity), a frame for a field, a field of a field pair
  // for a frame (the one nearer in picture order). In an MBAFF frame (layout Frame) a frame
  // macroblock over a field pair also takes the field nearer in picture order.
  enum class ColocatedLayout { Frame, Field, FrameForField, FieldForFrame };
  ColocatedLayout colocatedLayout_ = ColocatedLayout::Frame;
  int32_t colocatedParity_ = 0;
  int32_t currentStructure_ = 3;
  // Temporal direct per list-0 index: DistScaleFactor, or a plain copy of the co-located vector.
  int32_t directScale_[kMaxDirectReferences] = {};
  bool directCopy_[kMaxDirectReferences] = {};
  // The same per field list of an MBAFF frame, by the parity of the field macroblock.
  int32_t fieldDirectScale_[2][kMaxFieldReferences] = {};
  bool fieldDirectCopy_[2][kMaxFieldReferences] = {};

  Mv cacheMv_[2][kCacheSize] = {};
  int8_t cacheRef_[2][kCacheSize] = {};  // stored form; 0 = not available, -1 = list not used

  // Spatial direct predictors of the current macroblock, worked out at its first direct block.
  bool spatialReady_ = false;
  bool directZero_ = false;
  bool spatialUsable_ = false;          // the pictures of both predicted references can serve
  bool spatialUsesColocated_ = false;   // colZeroFlag can be set: the co-located motion is read
  bool colocatedInside_ = false;        // the macroblock lies inside the co-located picture
  int32_t spatialRef_[2] = {-1, -1};
  Mv spatialMv_[2];
};

}  // namespace h264
