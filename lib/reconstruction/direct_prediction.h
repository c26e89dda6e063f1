#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

class MotionPredictor;
class SliceHeader;
struct ReferenceLists;
struct Picture;

// The motion of a co-located 4x4 block in the first picture of list 1.
struct ColocatedMotion {
  Mv mv;
  int32_t refIdx = -1;  // stored form (ref_idx + 1); -1 for intra and blocks without motion
  uint64_t refPicUid = 0;
  const Picture* refPic = nullptr;
  bool fieldMb = false;  // the co-located block counts rows of a field (field picture or MBAFF field macroblock)
};

// Direct prediction of B macroblocks, spatial and temporal: the co-located picture (the first
// of list 1) and how it was decoded, the temporal scale factors per list-0 entry, and the
// spatial predictors of the current macroblock. The motion it derives enters the macroblock
// through the MotionPredictor, whose neighbour cache later partitions of the macroblock read.
class DirectPredictor {
 public:
  // Binds a B slice; the lists and the current picture must stay valid while it is used.
  void setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current);
  // Unbinds for a slice without direct prediction.
  void clear() {
    colocatedPicture_ = nullptr;
    colocatedData_ = nullptr;
  }
  // A new macroblock: its spatial predictors are worked out at its first direct block.
  void startMb() { spatialReady_ = false; }

  // B_Skip and B_Direct_16x16 can be derived for the whole macroblock at once (spatial, under
  // direct_8x8_inference_flag).
  bool predictsWholeMb() const { return spatialDirect_ && direct8x8Inference_ && colocatedData_ != nullptr; }
  // The four 8x8 blocks of such a macroblock, with their reference pictures.
  Status predictMb(const MotionPredictor& predictor, MbAccess& access);
  // 8x8 block block8x8 (raster 0..3), spatial or temporal as the slice says; Failed when the
  // co-located picture or a reference is missing.
  Status predict(MotionPredictor& predictor, MbAccess& access, int32_t block8x8);

  // The motion of the co-located block (raster 4x4 index) of the current macroblock.
  Status colocatedMotion(const MbAccess& access, int32_t block4x4, ColocatedMotion& motion) const;

 private:
  static constexpr int32_t kMaxDirectReferences = 32;
  static constexpr int32_t kMaxFieldReferences = 2 * kMaxDirectReferences;

  void deriveSpatialPredictors(const MotionPredictor& predictor, const MbAccess& access);
  // colZeroFlag of a co-located 4x4 block (raster index) for the current macroblock.
  bool colocatedStill(const MbAccess& access, int32_t block4x4) const;
  Status spatialDirect(MotionPredictor& predictor, MbAccess& access, int32_t block8x8);
  Status temporalDirect(MotionPredictor& predictor, MbAccess& access, int32_t block8x8);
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
  int32_t widthInMbs_ = 0;
  int32_t heightInMbs_ = 0;
  int32_t currentPoc_ = 0;
  int32_t currentFieldPoc_[2] = {0, 0};  // of the current frame's fields (MBAFF field macroblocks)
  int32_t currentStructure_ = 3;
  bool spatialDirect_ = true;
  bool concealedPicture_ = false;  // the slice was built by concealment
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
  // Temporal direct per list-0 index: DistScaleFactor, or a plain copy of the co-located vector.
  int32_t directScale_[kMaxDirectReferences] = {};
  bool directCopy_[kMaxDirectReferences] = {};
  // The same per field list of an MBAFF frame, by the parity of the field macroblock.
  int32_t fieldDirectScale_[2][kMaxFieldReferences] = {};
  bool fieldDirectCopy_[2][kMaxFieldReferences] = {};

  // Spatial direct predictors of the current macroblock, worked out at its first direct block.
  bool spatialReady_ = false;
  bool directZero_ = false;
  bool spatialUsable_ = false;          // the pictures of both predicted references can serve
  bool spatialUsesColocated_ = false;   // colZeroFlag can be set: the co-located motion is read
  bool colocatedInside_ = false;        // the macroblock lies inside the co-located picture
  int32_t spatialRef_[2] = {-1, -1};
  const Picture* spatialPicture_[2] = {nullptr, nullptr};  // what spatialRef_ selects
  Mv spatialMv_[2];
};

}  // namespace h264
