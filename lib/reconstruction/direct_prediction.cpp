#include "reconstruction/direct_prediction.h"

#include <algorithm>
#include <cstdlib>

#include "macroblock/picture.h"
#include "reconstruction/motion_prediction.h"
#include "reconstruction/small_math.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// The 4x4 block at the outer corner of each 8x8 block, which carries the co-located motion of
// the whole 8x8 block under direct_8x8_inference_flag.
constexpr int32_t kCornerBlock[4] = {0, 3, 12, 15};

// The picture order count of a view; a frame's is the smaller of its two fields' counts, which
// the picture buffer keeps in the frame view.
inline int64_t orderCount(const Picture& picture) { return picture.poc; }

}  // namespace

void DirectPredictor::setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current) {
  lists_ = &lists;
  widthInMbs_ = current.width / 16;
  heightInMbs_ = current.height / 16;
  currentPoc_ = current.poc;
  currentStructure_ = current.structure;
  currentFieldPoc_[0] = current.topField != nullptr ? current.topField->poc : current.poc;
  currentFieldPoc_[1] = current.bottomField != nullptr ? current.bottomField->poc : current.poc;
  const bool mbaff = slice.sps() != nullptr && slice.sps()->mb_adaptive_frame_field_flag && !slice.field_pic_flag;
  spatialDirect_ = slice.direct_spatial_mv_pred_flag;
  concealedPicture_ = slice.concealed;
  direct8x8Inference_ = slice.sps() != nullptr && slice.sps()->direct_8x8_inference_flag;
  clear();
  setupColocated(lists);
  if (spatialDirect_) return;
  setupTemporalScaling(lists);
  if (mbaff) setupFieldTemporalScaling(lists);
}

void DirectPredictor::setupColocated(const ReferenceLists& lists) {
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

void DirectPredictor::setupTemporalScaling(const ReferenceLists& lists) {
  if (colocatedPicture_ == nullptr) return;
  const int32_t count = std::min(lists.size[0], kMaxDirectReferences);
  for (int32_t i = 0; i < count; ++i) {
    const Picture* picture0 = lists.entries[0][i];
    directCopy_[i] = true;
    directScale_[i] = 256;
    if (picture0 == nullptr) continue;
    const int32_t tb = clip3Wide(-128, 127, currentPoc_ - orderCount(*picture0));
    const int32_t td = clip3Wide(-128, 127, orderCount(*colocatedPicture_) - orderCount(*picture0));
    if (picture0->isLongTerm || td == 0) continue;
    const int32_t tx = (16384 + std::abs(td / 2)) / td;
    directCopy_[i] = false;
    directScale_[i] = clip3Wide(-1024, 1023, (tb * tx + 32) >> 6);
  }
}

// Field macroblocks: the fields of the macroblock's parity and their POCs (8.4.1.2.3).
void DirectPredictor::setupFieldTemporalScaling(const ReferenceLists& lists) {
  if (colocatedPicture_ == nullptr) return;
  const int32_t count = std::min(lists.fieldSize[0], kMaxFieldReferences);
  for (int32_t parity = 0; parity < 2; ++parity) {
    const Picture* picture1 = lists.fieldSize[1] > 0 ? lists.fieldEntries[parity][1][0] : nullptr;
    for (int32_t i = 0; i < count; ++i) {
      const Picture* picture0 = lists.fieldEntries[parity][0][i];
      fieldDirectCopy_[parity][i] = true;
      fieldDirectScale_[parity][i] = 256;
      if (picture0 == nullptr || picture1 == nullptr) continue;
      const int32_t tb = clip3Wide(-128, 127, int64_t{currentFieldPoc_[parity]} - orderCount(*picture0));
      const int32_t td = clip3Wide(-128, 127, orderCount(*picture1) - orderCount(*picture0));
      if (picture0->isLongTerm || td == 0) continue;
      const int32_t tx = (16384 + std::abs(td / 2)) / td;
      fieldDirectCopy_[parity][i] = false;
      fieldDirectScale_[parity][i] = clip3Wide(-1024, 1023, (tb * tx + 32) >> 6);
    }
  }
}

// The co-located macroblock and block (Table 8-8). Both fields of a frame share its macroblock
// store: row r of a field is store row 2r + parity; a field macroblock of an MBAFF frame over a
// frame decoded as fields takes the field of its own parity. In an MBAFF frame a pair of the other kind
// than the current macroblock's is read as Table 8-8 reads a frame for a field or a field for a
// frame: a frame macroblock over a field pair takes the pair's field nearer in picture order,
// rows 0..7 of it for the top macroblock and 8..15 for the bottom one; a field macroblock over a
// frame pair the top frame macroblock for its upper half, the bottom one for its lower half.
const MacroblockData& DirectPredictor::colocatedMb(const MbAccess& access, int32_t block4x4, int32_t& colBlock4x4,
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

Status DirectPredictor::colocatedMotion(const MbAccess& access, int32_t block4x4, ColocatedMotion& motion) const {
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
int32_t DirectPredictor::mapColocatedToList0(const MbAccess& access, const ColocatedMotion& col) const {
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

Status DirectPredictor::predict(MotionPredictor& predictor, MbAccess& access, int32_t block8x8) {
  if (colocatedData_ == nullptr) return Failed;
  return spatialDirect_ ? spatialDirect(predictor, access, block8x8) : temporalDirect(predictor, access, block8x8);
}

// Reference indices and predictors of spatial direct prediction: one set for the whole
// macroblock from its neighbours A, B and C (D), with what every direct block of it checks.
void DirectPredictor::deriveSpatialPredictors(const MotionPredictor& predictor, const MbAccess& access) {
  for (int32_t list = 0; list < 2; ++list) spatialRef_[list] = predictor.smallestNeighbourRef(list);
  directZero_ = spatialRef_[0] < 1 && spatialRef_[1] < 1;
  for (int32_t list = 0; list < 2; ++list) {
    spatialMv_[list] = Mv{};
    if (directZero_) spatialRef_[list] = 1;
    else if (spatialRef_[list] >= 1) spatialMv_[list] = predictor.predictMv(list, spatialRef_[list], 0, 4, MvpShape::Median);
  }
  spatialUsable_ = true;
  for (int32_t list = 0; list < 2; ++list) {
    spatialPicture_[list] = spatialRef_[list] >= 1 ? predictor.referencePicture(access, list, spatialRef_[list]) : nullptr;
    if (spatialRef_[list] >= 1 && spatialPicture_[list] == nullptr) spatialUsable_ = false;
  }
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

bool DirectPredictor::colocatedStill(const MbAccess& access, int32_t block4x4) const {
  int32_t colBlock = block4x4;
  bool fieldMb = false;
  const MacroblockData& mb = colocatedMb(access, block4x4, colBlock, fieldMb);
  return !mb.isIntra() && interBlockStill(mb, colBlock);
}

Status DirectPredictor::spatialDirect(MotionPredictor& predictor, MbAccess& access, int32_t block8x8) {
  if (!spatialReady_) deriveSpatialPredictors(predictor, access);
  if (!spatialUsable_ || (spatialUsesColocated_ && !colocatedInside_)) return Failed;
  MacroblockData& mb = *access.current;
  if (direct8x8Inference_) {
    const bool colZero = spatialUsesColocated_ && colocatedStill(access, kCornerBlock[block8x8]);
    for (int32_t list = 0; list < 2; ++list)
      predictor.setMotion8x8(mb, list, block8x8, spatialRef_[list], spatialRef_[list] == 1 && colZero ? Mv{} : spatialMv_[list]);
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
      predictor.setMotion(mb, list, x, y, 1, 1, spatialRef_[list], mv);
    }
  }
  return Ok;
}

// Every partition of the macroblock is direct, so no later one predicts from the cache: only
// the macroblock's own records are written.
Status DirectPredictor::predictMb(const MotionPredictor& predictor, MbAccess& access) {
  deriveSpatialPredictors(predictor, access);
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
    const Picture* picture = spatialPicture_[list];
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
Status DirectPredictor::temporalDirect(MotionPredictor& predictor, MbAccess& access, int32_t block8x8) {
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
      // A concealed picture keeps one list-0 entry: a co-located reference it lacks is that one.
      if (refIdx0 == 0 && !concealedPicture_) return Failed;
      if (refIdx0 == 0) refIdx0 = 1;
    }
    if (predictor.referencePicture(access, 0, refIdx0) == nullptr || predictor.referencePicture(access, 1, 1) == nullptr) return Failed;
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
    predictor.setMotion(mb, 0, x, y, size, size, refIdx0, mv0);
    predictor.setMotion(mb, 1, x, y, size, size, 1, mv1);
  }
  return Ok;
}

}  // namespace h264
