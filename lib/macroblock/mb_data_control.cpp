#include "macroblock/mb_data_control.h"

#include <cstring>
#include <new>

#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"
#include "macroblock/picture.h"

namespace h264 {

// Neighbours in an MBAFF frame (clause 6.4.12.2, Table 6-4). The location is turned into a
// frame row relative to the top row of the current pair (every other row from the pair's top or
// second row for a field macroblock); the pair that holds that row is the current one, A, B, C
// or D, and inside it the row belongs to the top or bottom macroblock by the pair's own
// structure. The sample found so is the one physically next to the macroblock in its own view
// (frame, or the field of its parity); the bottom frame macroblock has no above-right neighbour
// because that pair comes later in decoding order.
template <int32_t size>
NeighbourBlock MbAccess::locateMbaff(int32_t xN, int32_t yN) const {
  NeighbourBlock n;
  n.mb = sentinel;
  n.xW = xN & (size - 1);
  if (yN >= size || (xN >= size && yN >= 0)) return n;
  const bool field = current->fieldFlag;
  const int32_t bottom = isTopMb ? 0 : 1;
  int32_t pairY = field ? 2 * yN + bottom : size * bottom + yN;  // rows of the pair: 0 .. 2 * size - 1
  const MacroblockData* const* pair;
  if (pairY < 0) {
    pairY += 2 * size;
    pair = xN < 0 ? aboveLeftPair : (xN < size ? abovePair : aboveRightPair);
  } else if (xN < 0) {
    pair = leftPair;
  } else if (xN < size) {
    n.available = true;
    if (!field && pairY < size && !isTopMb) {  // the top macroblock of the own frame pair
      n.mb = pairOther;
      n.yW = pairY;
    } else {
      n.mb = current;
      n.yW = yN;
    }
    return n;
  } else {
    return n;  // the pair on the right of the current one is not decoded yet
  }
  const MacroblockData* top = pair[0];
  if (top == nullptr || top == sentinel) return n;
  if (top->fieldFlag) {
    n.mb = pair[pairY & 1];
    n.yW = pairY >> 1;
  } else {
    n.mb = pair[pairY >= size ? 1 : 0];
    n.yW = pairY & (size - 1);
  }
  if (n.mb == nullptr) n.mb = sentinel;
  n.available = n.mb != sentinel;
  return n;
}

template NeighbourBlock MbAccess::locateMbaff<16>(int32_t xN, int32_t yN) const;
template NeighbourBlock MbAccess::locateMbaff<8>(int32_t xN, int32_t yN) const;

// A frame macroblock next to a field pair takes its left samples from both macroblocks of that
// pair on alternate rows, so the left side counts only when both are usable.
void MbAccess::updateForFieldFlag(bool withIntraAvailability) {
  if (!mbaff) return;
  picStructure = current->fieldFlag ? (isTopMb ? TopField : BottomField) : FramePicture;
  left = lumaNeighbour(-1, 0).mb;
  above = lumaNeighbour(0, -1).mb;
  aboveLeft = lumaNeighbour(-1, -1).mb;
  aboveRight = lumaNeighbour(16, -1).mb;
  if (!withIntraAvailability) return;
  bool constrained = sliceData != nullptr && sliceData->constrainedIntraPred;
  auto unusable = [&](const MacroblockData* n) { return n == sentinel || (constrained && n->isInter()) ? 1u : 0u; };
  auto unavailable = [&](int32_t xN, int32_t yN) { return unusable(lumaNeighbour(xN, yN).mb); };
  uint32_t leftUpper = unusable(left) | unavailable(-1, 1);
  uint32_t leftLower = unavailable(-1, 8) | unavailable(-1, 9);
  bool mixedLeft = !current->fieldFlag && leftPair[0] != sentinel && leftPair[0]->fieldFlag;
  uint32_t lowerAboveLeft = mixedLeft ? leftLower : unavailable(-1, 7);
  uint32_t upper = leftUpper | unusable(above) << 1 | unusable(aboveLeft) << 2 | unusable(aboveRight) << 3;
  uint32_t lower = leftLower | lowerAboveLeft << 2 | 8u;
  intraAvailability = static_cast<uint8_t>(upper | lower << 4);
}

void MbAccess::setPairFieldFlag(bool field) {
  for (MacroblockData* mb : {current, pairOther}) {
    mb->fieldFlag = field;
    for (int list = 0; list < 2; ++list) {
      mb->motion[list]->fieldFlag = field;
      mb->mvd[list]->fieldFlag = field;
    }
  }
  updateForFieldFlag(false);
}

bool MbAccess::inferredFieldFlag() const {
  if (leftPair[0] != sentinel) return leftPair[0]->fieldFlag;
  if (abovePair[0] != sentinel) return abovePair[0]->fieldFlag;
  return false;
}

Status MbPictureRecords::allocate(uint32_t count, bool withLevels) {
  try {
    coefficients_.assign(count, CoefficientStore{});
    levels_.assign(withLevels ? size_t{count} * CoefficientStore::Entries : 0, 0);
    mvds_.assign(2 * size_t{count}, MvdData{});
    savedMotions_.assign(2 * size_t{count}, MotionData{});
  } catch (const std::bad_alloc&) {
    free();
    return Failed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    coefficients_[i].level = withLevels ? &levels_[size_t{i} * CoefficientStore::Entries] : nullptr;
    coefficients_[i].clear();
  }
  holder_ = nullptr;
  return Ok;
}

void MbPictureRecords::free() {
  coefficients_ = {};
  levels_ = {};
  mvds_ = {};
  savedMotions_ = {};
  holder_ = nullptr;
}

Status MbDataControl::allocateRecords(uint32_t count, bool ownPictureRecords) {
  try {
    mbs_.assign(count + 1, MacroblockData{});
    motions_.assign(2 * size_t{count + 1}, MotionData{});
    touched_.assign(count + 1, 0);
  } catch (const std::bad_alloc&) {
    mbs_.clear();
    motions_.clear();
    touched_.clear();
    ownRecords_.free();
    count_ = 0;
    return Failed;
  }
  if (ownPictureRecords) {
    if (ownRecords_.allocate(count + 1, true) != Ok) {
      mbs_.clear();
      motions_.clear();
      touched_.clear();
      count_ = 0;
      return Failed;
    }
  } else {
    ownRecords_.free();
  }
  for (uint32_t i = 0; i <= count; ++i) {
    MacroblockData& m = mbs_[i];
    m.motion[0] = &motions_[2 * size_t{i}];
    m.motion[1] = &motions_[2 * size_t{i} + 1];
  }
  count_ = count;
  touchedCount_ = 0;
  MacroblockData& s = mbs_[count];
  s.sliceId = -1;
  s.qp = 0;
  return Ok;
}

void MbDataControl::linkPictureRecords() {
  MbPictureRecords& r = *records_;
  for (uint32_t i = 0; i <= count_; ++i) {
    MacroblockData& m = mbs_[i];
    m.coefficients = &r.coefficients_[i];
    m.mvd[0] = &r.mvds_[2 * size_t{i}];
    m.mvd[1] = &r.mvds_[2 * size_t{i} + 1];
    m.savedMotion.motion[0] = &r.savedMotions_[2 * size_t{i}];
    m.savedMotion.motion[1] = &r.savedMotions_[2 * size_t{i} + 1];
  }
}

Status MbDataControl::initMbData(uint32_t count) {
  records_ = &ownRecords_;
  H264_RETURN_ON_ERROR(allocateRecords(count, true));
  linkPictureRecords();
  return Ok;
}

// The readers write coefficients only into the blocks they mark in codedBlockBits (an I_PCM
// macroblock marks all luma blocks, whose entries hold its 384 bytes), so clearing those blocks
// leaves the whole store zero at a fraction of the cost of clearing all of it.
void MbDataControl::clearCodedBlocks(MacroblockData& m) {
  uint32_t coded = m.codedBlockBits;
  if (coded == 0) return;
  CoefficientStore& store = *m.coefficients;
  if (m.mbMode == IntraPcm || m.transformSize8x8Flag || (coded & (1u << CodedBlockBits::LumaDcBit))) {
    if (coded & CbpBits::LumaBlocksMask) store.clearEntries(0, 256);
    if (coded & (1u << CodedBlockBits::LumaDcBit)) store.clearEntries(0, 256);
  } else {
    for (uint32_t bits = coded & CbpBits::LumaBlocksMask; bits != 0; bits &= bits - 1)
      store.clearEntries(16 * __builtin_ctz(bits), 16);
  }
  if (coded & (3u << CodedBlockBits::ChromaDcShift) || coded & (0xFFu << CodedBlockBits::CbAcShift))
    store.clearEntries(CoefficientStore::CbOffset, 128);
}

// Motion and mvd records change only in macroblocks set up for parsing (and, in an MBAFF frame,
// in the other macroblock of their pair); the others are still clear from the last picture. The
// saved motion is written only together with hasSavedMotion.
void MbDataControl::clearWrittenPictureRecords() {
  const bool pairsWritten = mbaffPicture_;
  // Records with level halves belong to streams with scalable units, where refinement and the
  // layers above rewrite coefficients and coded blocks after the parse: their stores are cleared
  // whole, since the coded blocks no longer say what the stores hold.
  const bool wholeStores = records_->levels();
  for (uint32_t i = 0; i <= count_; ++i) {
    MacroblockData& m = mbs_[i];
    if (wholeStores)
      m.coefficients->clear();
    else
      clearCodedBlocks(m);
    if (m.hasSavedMotion) {
      for (int k = 0; k < 2; ++k) m.savedMotion.motion[k]->clear(-1);
      m.hasSavedMotion = false;
    }
    if (touched_[i] || pairsWritten || i == count_) {
      m.mvd[0]->clear();
      m.mvd[1]->clear();
    }
  }
}

void MbDataControl::resetRecords() {
  const bool pairsWritten = mbaffPicture_;
  const bool ownPictureRecords = records_ == &ownRecords_;
  if (!ownPictureRecords) {
    // Lent records: a macroblock is reset when it is first parsed, one that never is when the
    // picture is finished (finishPicture); until then only its slice tells that it is not there.
    for (uint32_t i = 0; i < count_; ++i) mbs_[i].sliceId = -1;
    std::fill(touched_.begin(), touched_.end(), 0);
    return;
  }
  for (uint32_t i = 0; i <= count_; ++i) {
    MacroblockData& m = mbs_[i];
    if (ownPictureRecords) clearCodedBlocks(m);
    bool skipped = m.skipFlag;
    m.reset();
    m.skipFlag = skipped;
    m.sliceId = -1;
    m.qp = 0;
    m.fieldFlag = false;
    m.baseModeFlag = false;
    if (m.hasSavedMotion) {
      if (ownPictureRecords)
        for (int k = 0; k < 2; ++k) m.savedMotion.motion[k]->clear(-1);
      m.hasSavedMotion = false;
    }
    if (touched_[i] || pairsWritten || i == count_) {
      if (ownPictureRecords) {
        m.mvd[0]->clear();
        m.mvd[1]->clear();
      }
      for (int k = 0; k < 2; ++k) m.motion[k]->clear(-1);
    }
  }
  std::fill(touched_.begin(), touched_.end(), 0);
}

Status MbDataControl::initPicture(uint32_t widthInMbs, uint32_t frameHeightInMbs, bool mbaffFrame) {
  uint64_t count = uint64_t{widthInMbs} * frameHeightInMbs;
  if (count == 0 || count > (1u << 24)) return Failed;
  if (count != count_ || mbs_.empty() || records_ != &ownRecords_ || ownRecords_.coefficients_.size() != count + 1) {
    H264_RETURN_ON_ERROR(initMbData(static_cast<uint32_t>(count)));
  } else {
    resetRecords();
  }
  mbaffPicture_ = mbaffFrame;
  startPicture(widthInMbs, frameHeightInMbs);
  return Ok;
}

Status MbDataControl::initPicture(uint32_t widthInMbs, uint32_t frameHeightInMbs, bool mbaffFrame,
                                  MbPictureRecords& records) {
  uint64_t count = uint64_t{widthInMbs} * frameHeightInMbs;
  if (count == 0 || count > (1u << 24)) return Failed;
  // First the lent records: the picture that wrote them last (this control's own picture, it may
  // be) clears what it wrote, before its own records are reset. Records of another size or level
  // layout, or of a borrower that has taken records of its own since, are made anew.
  MbDataControl* holder = records.holder_;
  const bool reusable = records.coefficients_.size() == count + 1 && records.levels() == records.withLevels_ &&
                        (holder == nullptr || holder->records_ == &records);
  if (!reusable) {
    H264_RETURN_ON_ERROR(records.allocate(static_cast<uint32_t>(count + 1), records.withLevels_));
  } else if (holder != nullptr && (records.levels() || holder->releasedMbs_ != holder->parsedMbs_)) {
    // Without levels the borrower clears each macroblock's coefficients once reconstructed, and
    // nothing but the CABAC contexts of the picture itself reads the mvd (every parsed
    // macroblock writes its own); only a picture that left some unreleased needs the walk.
    holder->clearWrittenPictureRecords();
  }
  records.holder_ = nullptr;
  if (count != count_ || mbs_.empty() || records_ != &records) {
    H264_RETURN_ON_ERROR(allocateRecords(static_cast<uint32_t>(count), false));
  } else {
    resetRecords();
  }
  records_ = &records;
  records.holder_ = this;
  linkPictureRecords();
  mbaffPicture_ = mbaffFrame;
  startPicture(widthInMbs, frameHeightInMbs);
  return Ok;
}

void MbDataControl::finishPicture() {
  if (records_ == &ownRecords_ || touchedCount_ == count_) return;
  for (uint32_t i = 0; i < count_; ++i) {
    if (touched_[i]) continue;
    MacroblockData& m = mbs_[i];
    bool skipped = m.skipFlag;
    m.reset();
    m.skipFlag = skipped;
    m.sliceId = -1;
    m.qp = 0;
    m.fieldFlag = false;
    m.hasSavedMotion = false;
    for (int k = 0; k < 2; ++k) {
      m.motion[k]->clear(-1);
      m.mvd[k]->clear();
    }
  }
}

void MbDataControl::releaseCoefficients(MacroblockData& m) {
  if (records_ == &ownRecords_ || records_->levels()) return;
  clearCodedBlocks(m);
  ++releasedMbs_;
}

Status MbDataControl::provideLevels() {
  MbPictureRecords& r = *records_;
  if (r.levels() || r.coefficients_.empty()) return Ok;
  try {
    r.levels_.assign(r.coefficients_.size() * CoefficientStore::Entries, 0);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  for (size_t i = 0; i < r.coefficients_.size(); ++i) {
    CoefficientStore& store = r.coefficients_[i];
    store.level = &r.levels_[i * CoefficientStore::Entries];
    if (i < mbs_.size() && mbs_[i].mbMode != IntraPcm) store.copyValuesToLevels();
  }
  r.withLevels_ = true;
  return Ok;
}

void MbDataControl::startPicture(uint32_t widthInMbs, uint32_t frameHeightInMbs) {
  mbs_[count_].skipFlag = true;
  touchedCount_ = 0;
  parsedMbs_ = 0;
  releasedMbs_ = 0;
  fieldTouched_[0] = fieldTouched_[1] = 0;
  width_ = widthInMbs;
  frameHeight_ = frameHeightInMbs;
  height_ = frameHeightInMbs;
  rowStride_ = 1;
  bottomOffset_ = 0;
  structure_ = FramePicture;
  mbaff_ = false;
  sliceCounter_ = -1;
  slices_.clear();
  colocated_ = nullptr;
  slice_ = nullptr;
}

void MbDataControl::fillSliceData(const SliceHeader& slice, SliceData& data) const {
  const PictureParameterSet& pps = *slice.pps();
  data.sliceType = static_cast<int32_t>(slice.slice_type);
  data.dependencyId = slice.dependency_id;
  data.disableDeblockingFilterIdc = slice.deblocking.disable_deblocking_filter_idc;
  data.filterOffsetA = slice.deblocking.alphaOffset;
  data.filterOffsetB = slice.deblocking.betaOffset;
  data.interLayerDisableDeblockingFilterIdc = slice.interLayerDeblocking.disable_deblocking_filter_idc;
  data.interLayerFilterOffsetA = slice.interLayerDeblocking.alphaOffset;
  data.interLayerFilterOffsetB = slice.interLayerDeblocking.betaOffset;
  data.chromaQpIndexOffset = pps.chroma_qp_index_offset;
  data.secondChromaQpIndexOffset = pps.crQpIndexOffset();
  data.constrainedIntraPred = pps.constrained_intra_pred_flag;
  data.fieldPic = slice.field_pic_flag;
}

Status MbDataControl::initSlice(const SliceHeader& slice, int mode, const MbDataControl* colocated) {
  if (mbs_.empty()) return Failed;
  mode_ = mode;
  if (mode == MbPass::Parse || mode == MbPass::ParseForced) {
    ++sliceCounter_;
    slices_.emplace_back();
    fillSliceData(slice, slices_.back());
  }
  slice_ = &slice;
  if (slice.field_pic_flag) {
    structure_ = slice.bottom_field_flag ? BottomField : TopField;
    height_ = frameHeight_ / 2;
    rowStride_ = 2;
    bottomOffset_ = slice.bottom_field_flag ? 1 : 0;
  } else {
    structure_ = FramePicture;
    height_ = frameHeight_;
    rowStride_ = 1;
    bottomOffset_ = 0;
  }
  mbaff_ = mbaffPicture_ && !slice.field_pic_flag;
  int32_t qp = slice.sliceQp();
  sliceQp_ = static_cast<uint8_t>(qp < 0 ? 0 : qp > 51 ? 51 : qp);
  lastQp_ = sliceQp_;
  firstMbOfSlice_ = true;
  if (colocated != nullptr) colocated_ = colocated;
  // What stays the same for every macroblock of the slice (an MBAFF frame sets the pairs, the
  // position in the pair and the structure per macroblock).
  MbAccess& a = access_;
  a.current = nullptr;
  a.sentinel = &mbs_[count_];
  a.slice = slice_;
  a.mbaff = mbaff_;
  a.baseAccess = nullptr;
  a.isTopMb = true;
  a.picStructure = structure_;
  for (int k = 0; k < 2; ++k) a.leftPair[k] = a.abovePair[k] = a.aboveLeftPair[k] = a.aboveRightPair[k] = a.sentinel;
  return Ok;
}

void MbDataControl::addressToPosition(uint32_t address, uint32_t& row, uint32_t& column) const {
  if (mbaff_) {
    row = (address / (2 * width_)) * 2 + (address & 1);
    column = (address / 2) % width_;
  } else {
    row = address / width_;
    column = address % width_;
  }
}

const MacroblockData* MbDataControl::neighbourAt(int32_t sliceId, int32_t, int32_t row, int32_t column,
                                                 bool ignoreSlice) const {
  if (row < 0 || column < 0 || static_cast<uint32_t>(row) >= height_ || static_cast<uint32_t>(column) >= width_)
    return &mbs_[count_];
  const MacroblockData& m = mbs_[arrayIndex(static_cast<uint32_t>(row), static_cast<uint32_t>(column))];
  // Slices lie inside one slice group, so the slice test also keeps other groups out.
  if (!ignoreSlice && m.sliceId != sliceId) return &mbs_[count_];
  if (ignoreSlice && m.sliceId < 0) return &mbs_[count_];
  return &m;
}

template <typename Usable>
inline void MbDataControl::findNeighbours(MbAccess& a, uint32_t row, uint32_t column, Usable usable) const {
  const MacroblockData* current = a.current;
  const MacroblockData* sentinel = a.sentinel;
  auto neighbour = [&](const MacroblockData* m) { return usable(m) ? m : sentinel; };
  const bool hasLeft = column > 0;
  const bool hasRight = column + 1 < width_;
  a.left = hasLeft ? neighbour(current - 1) : sentinel;
  if (row > 0) {
    const MacroblockData* up = current - static_cast<ptrdiff_t>(rowStride_) * width_;
    a.above = neighbour(up);
    a.aboveLeft = hasLeft ? neighbour(up - 1) : sentinel;
    a.aboveRight = hasRight ? neighbour(up + 1) : sentinel;
  } else {
    a.above = a.aboveLeft = a.aboveRight = sentinel;
  }
}

void MbDataControl::buildAccess(uint32_t row, uint32_t column, MacroblockData* current) {
  MbAccess& a = access_;
  int32_t id = current->sliceId;
  int32_t r = static_cast<int32_t>(row);
  int32_t c = static_cast<int32_t>(column);
  a.current = current;
  a.pairOther = current;
  a.sliceData = id >= 0 && static_cast<size_t>(id) < slices_.size() ? &slices_[id] : nullptr;
  a.column = c;
  a.row = r;
  a.address = r * static_cast<int32_t>(width_) + c;
  a.lastQp = lastQp_;
  if (mbaff_) {
    a.isTopMb = true;
    a.picStructure = structure_;
    buildMbaffNeighbours(row, column);
    return;
  }
  // neighbourAt for the four neighbours, from the current record's place in the array.
  if (mode_ == MbPass::WholePicture) {
    findNeighbours(a, row, column, [](const MacroblockData* m) { return m->sliceId >= 0; });
    // Whole-picture passes do not predict intra samples: no neighbour counts as usable.
    a.intraAvailability = 0xFF;
    return;
  }
  findNeighbours(a, row, column, [id](const MacroblockData* m) { return m->sliceId == id; });
  setIntraAvailability(a);
}

// Intra availability: a set bit marks a neighbour that intra prediction may not use.
void MbDataControl::setIntraAvailability(MbAccess& a) {
  const MacroblockData* sentinel = a.sentinel;
  bool constrained = a.sliceData != nullptr && a.sliceData->constrainedIntraPred;
  auto unavailable = [sentinel, constrained](const MacroblockData* n) {
    return n == sentinel || (constrained && n->isInter()) ? 1u : 0u;
  };
  uint32_t leftBit = unavailable(a.left);
  uint32_t upper = leftBit | unavailable(a.above) << 1 | unavailable(a.aboveLeft) << 2 |
                   unavailable(a.aboveRight) << 3;
  uint32_t lower = leftBit | leftBit << 2 | 8u;
  a.intraAvailability = static_cast<uint8_t>(upper | lower << 4);
}

// The pairs around the current one: their top and bottom macroblocks.
void MbDataControl::buildMbaffNeighbours(uint32_t row, uint32_t column) {
  MbAccess& a = access_;
  bool ignoreSlice = mode_ == MbPass::WholePicture;
  int32_t id = a.current->sliceId;
  int32_t pairRow = static_cast<int32_t>(row & ~1u);
  int32_t c = static_cast<int32_t>(column);
  a.isTopMb = (row & 1) == 0;
  a.pairOther = &mbs_[arrayIndex(row ^ 1u, column)];
  // Both macroblocks of a pair belong to one slice.
  auto pairAt = [&](int32_t topRow, int32_t column, const MacroblockData** pair) {
    pair[0] = neighbourAt(id, 0, topRow, column, ignoreSlice);
    pair[1] = a.sentinel;
    if (pair[0] == a.sentinel) return;
    const MacroblockData* bottom = &mbs_[arrayIndex(static_cast<uint32_t>(topRow + 1), static_cast<uint32_t>(column))];
    if (bottom->sliceId == pair[0]->sliceId) pair[1] = bottom;
  };
  pairAt(pairRow, c - 1, a.leftPair);
  pairAt(pairRow - 2, c, a.abovePair);
  pairAt(pairRow - 2, c - 1, a.aboveLeftPair);
  pairAt(pairRow - 2, c + 1, a.aboveRightPair);
  a.address = 2 * (pairRow / 2 * static_cast<int32_t>(width_) + c) + (a.isTopMb ? 0 : 1);
  a.updateForFieldFlag(mode_ == MbPass::Decode);
}

Status MbDataControl::initMb(uint32_t row, uint32_t column, MbAccess*& access, int32_t forcedSliceId) {
  if (row >= height_ || column >= width_) return Failed;
  if (mbaff_ && (row | 1u) >= height_) return Failed;  // the pair lies outside the picture
  uint32_t index = arrayIndex(row, column);
  if (index >= count_) return Failed;
  MacroblockData* current = &mbs_[index];
  // The QP predictor is the qp of the macroblock set up last in this slice.
  if (!firstMbOfSlice_ && access_.current != nullptr) lastQp_ = access_.current->qp;
  firstMbOfSlice_ = false;
  if (mode_ == MbPass::Parse || mode_ == MbPass::ParseForced) {
    ++parsedMbs_;
    if (!touched_[index]) {
      touched_[index] = 1;
      ++touchedCount_;
      if (structure_ != FramePicture) ++fieldTouched_[structure_ == BottomField ? 1 : 0];
      // Lent records were reset for the new picture only as far as the neighbour tests read
      // them (sliceId); the rest is reset here, where they are written anyway. The field flag
      // of a bottom macroblock of an MBAFF pair is the pair's, set with its top macroblock.
      if (records_ != &ownRecords_) {
        if (!mbaff_ || (row & 1) == 0) current->fieldFlag = false;
        current->hasSavedMotion = false;
      }
      current->reset();
      current->sliceId = sliceCounter_;
      current->qp = lastQp_;
    } else if (mode_ == MbPass::ParseForced && forcedSliceId != -1) {
      current->sliceId = forcedSliceId;
    }
  }
  buildAccess(row, column, current);
  access = &access_;
  return Ok;
}

bool MbDataControl::frameAccessAt(uint32_t address, MbAccess& a) const {
  if (address >= count_) return false;
  const MacroblockData& m = mbs_[address];
  const int32_t id = m.sliceId;
  if (id < 0 || static_cast<size_t>(id) >= slices_.size()) return false;
  const uint32_t row = address / width_;
  const uint32_t column = address % width_;
  a.current = const_cast<MacroblockData*>(&m);
  a.pairOther = a.current;
  a.sentinel = &mbs_[count_];
  a.slice = slice_;
  a.sliceData = &slices_[id];
  a.mbaff = false;
  a.baseAccess = nullptr;
  a.isTopMb = true;
  a.picStructure = FramePicture;
  a.address = static_cast<int32_t>(address);
  a.row = static_cast<int32_t>(row);
  a.column = static_cast<int32_t>(column);
  a.intraAvailability = 0xFF;
  auto decoded = [&](const MacroblockData* n) { return n->sliceId >= 0 ? n : a.sentinel; };
  a.left = column > 0 ? decoded(&m - 1) : a.sentinel;
  a.above = row > 0 ? decoded(&m - width_) : a.sentinel;
  a.aboveLeft = row > 0 && column > 0 ? decoded(&m - width_ - 1) : a.sentinel;
  a.aboveRight = row > 0 && column + 1 < width_ ? decoded(&m - width_ + 1) : a.sentinel;
  return true;
}

Status MbDataControl::initMbAddress(uint32_t address, MbAccess*& access) {
  uint32_t row = 0;
  uint32_t column = 0;
  addressToPosition(address, row, column);
  H264_RETURN_ON_ERROR(initMb(row, column, access));
  access->address = static_cast<int32_t>(address);
  return Ok;
}

bool MbDataControl::pictureComplete() const {
  if (structure_ == FramePicture) return touchedCount_ == count_;
  return fieldTouched_[structure_ == BottomField ? 1 : 0] == count_ / 2;
}

}  // namespace h264
