#include "decoder/motion_upsampling.h"

#include <algorithm>
#include <new>
#include <vector>

#include "decoder/motion_field_conversion.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

namespace {

// Geometry of one up-sampling: the window (relative to the enhancement picture) and the base
// size, 64-bit so that no window value from a header can overflow the position arithmetic.
struct Geometry {
  int64_t posX = 0;
  int64_t posY = 0;
  int64_t outWidth = 0;
  int64_t outHeight = 0;
  int64_t inWidth = 0;
  int64_t inHeight = 0;
};

// How the derivation walks the enhancement rows and reads the base macroblocks (the vertical
// cases of frame and field pictures). Base macroblock (row q, column c) is record
// q * baseStride + c + baseOffset, q below baseRows; baseOffsetByParity adds the parity of the
// enhancement row times the base width (fields of a frame base taken apart).
struct VerticalCase {
  bool pairs = false;         // enhancement rows taken in pairs (field macroblocks, MBAFF frames)
  bool fieldRows = false;     // an enhancement row r lies at 16 (r / 2) in the halved window
  uint32_t baseStride = 0;    // in records
  uint32_t baseOffset = 0;
  bool baseOffsetByParity = false;
  uint32_t baseRows = 0;
};

int64_t floorDiv16(int64_t v) { return v >= 0 ? v / 16 : -((-v + 15) / 16); }
int64_t ceilDiv16(int64_t v) { return -floorDiv16(-v); }

int16_t clampToInt16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// The 4x4 blocks of 8x8 block j (raster 0..3) in the order top-left, top-right, bottom-left,
// bottom-right, as raster indices of the macroblock.
constexpr int kBlocksOf8x8[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
// Positions inside an 8x8 block.
constexpr int TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3;
int horizontalNeighbour(int position) { return position ^ 1; }
int verticalNeighbour(int position) { return position ^ 2; }

// The raster 8x8 block that holds raster 4x4 block b.
int block8x8Of(int b) { return ((b >> 3) << 1) | ((b & 3) >> 1); }

// The mode that a Direct block, and every block of a Skip macroblock, stands for.
int32_t directBlockMode(bool direct8x8Inference) { return direct8x8Inference ? Block8x8 : Block4x4; }

uint16_t listUsageFromRefIdx(const MotionData& list0, const MotionData& list1) {
  uint16_t usage = 0;
  for (int j = 0; j < 4; ++j) {
    if (list0.refIdx[j] > 0) usage |= static_cast<uint16_t>(1u << (4 * j));
    if (list1.refIdx[j] > 0) usage |= static_cast<uint16_t>(2u << (4 * j));
  }
  return usage;
}

// Every field of the record that describes the macroblock, with its motion and mvd records.
void copyMacroblockAsIs(const MacroblockData& from, MacroblockData& to) {
  to.sliceId = from.sliceId;
  to.baseModeFlag = from.baseModeFlag;
  to.mbMode = from.mbMode;
  to.cbpBits = from.cbpBits;
  to.codedBlockBits = from.codedBlockBits;
  to.listUsage = from.listUsage;
  to.chromaPredMode = from.chromaPredMode;
  std::copy(std::begin(from.blockModes), std::end(from.blockModes), to.blockModes);
  std::copy(std::begin(from.intraPredModes), std::end(from.intraPredModes), to.intraPredModes);
  to.qp = from.qp;
  to.residualPredFlags = from.residualPredFlags;
  to.transformSize8x8Flag = from.transformSize8x8Flag;
  to.skipFlag = from.skipFlag;
  to.inCropWindow = from.inCropWindow;
  to.fieldFlag = from.fieldFlag;
  to.smoothedRefFlag = from.smoothedRefFlag;
  for (int list = 0; list < 2; ++list) {
    *to.motion[list] = *from.motion[list];
    *to.mvd[list] = *from.mvd[list];
  }
}

Status fail(const char* why, const char*& cause) {
  cause = why;
  return Failed;
}

Status copyAsIs(const MbDataControl& base, MbDataControl& target, const char*& cause) {
  if (base.count() != target.count() || base.widthInMbs() != target.widthInMbs())
    return fail(MotionUpsamplingCause::kStoreSize, cause);
  for (uint32_t i = 0; i < base.count(); ++i) copyMacroblockAsIs(base.mb(i), target.mb(i));
  return Ok;
}

// Same size: the macroblocks of the window copy the base macroblock at the same offset from its
// corner. A Skip source becomes Inter8x8 with the block mode that direct prediction implies.
// With ownFieldRow set (a field picture over a base field picture), every row takes the base
// row of the same pair in the base field's own parity. The rows are those of the frame grid, in
// whole pairs for field and MBAFF pictures, so a field's window never reaches beyond the field.
void copySameSize(const MbDataControl& base, const Geometry& g, bool direct8x8Inference, int32_t ownFieldRow,
                  MbDataControl& target) {
  const int64_t firstColumn = floorDiv16(g.posX);
  const int64_t firstRow = floorDiv16(g.posY);
  const int64_t columns = std::min<int64_t>(g.outWidth / 16, base.widthInMbs());
  const int64_t rows = std::min<int64_t>(g.outHeight / 16, base.frameHeightInMbs());
  const int64_t targetWidth = target.widthInMbs();
  const int64_t targetHeight = target.frameHeightInMbs();
  const int32_t direct = directBlockMode(direct8x8Inference);
  for (int64_t rowOffset = std::max<int64_t>(0, -firstRow); rowOffset < rows; ++rowOffset) {
    const int64_t row = firstRow + rowOffset;
    if (row >= targetHeight) break;
    for (int64_t columnOffset = std::max<int64_t>(0, -firstColumn); columnOffset < columns; ++columnOffset) {
      const int64_t column = firstColumn + columnOffset;
      if (column >= targetWidth) break;
      const int64_t baseRow = ownFieldRow >= 0 ? (rowOffset & ~int64_t{1}) + ownFieldRow : rowOffset;
      const MacroblockData& from = base.mb(static_cast<uint32_t>(baseRow * base.widthInMbs() + columnOffset));
      MacroblockData& to = target.mb(static_cast<uint32_t>(row * targetWidth + column));
      const bool skip = from.mbMode == Skip;
      to.mbMode = skip ? Inter8x8 : from.mbMode;
      for (int j = 0; j < 4; ++j) to.blockModes[j] = skip || from.blockModes[j] == Direct ? direct : from.blockModes[j];
      for (int list = 0; list < 2; ++list) {
        *to.motion[list] = *from.motion[list];
        *to.mvd[list] = *from.mvd[list];
      }
      // Direct blocks carry no list usage from parsing; their reference indices tell it.
      to.listUsage =
          skip || from.mbMode == Inter8x8 ? listUsageFromRefIdx(*from.motion[0], *from.motion[1]) : from.listUsage;
      to.fieldFlag = from.fieldFlag;
      // The coded blocks go along: residual prediction adds the base's to the macroblock's own,
      // and the base's transform size and QP stay with its residual.
      to.cbpBits = from.cbpBits;
      to.transformSize8x8Flag = from.transformSize8x8Flag;
      to.qp = from.qp;
      to.baseModeFlag = false;
      to.inCropWindow = true;
    }
  }
}

// The offsets that mode 2 adds to the vectors of each reference: four times the distance from
// the current window's corner to the reference's, per list and stored refIdx (1..32).
struct WindowOffsets {
  bool active = false;
  int64_t x[2][MotionUpsamplingWindows::MaxReferences + 1] = {};
  int64_t y[2][MotionUpsamplingWindows::MaxReferences + 1] = {};
};

void computeWindowOffsets(const MotionUpsamplingWindows& windows, const MotionWindow& current, WindowOffsets& offsets) {
  offsets.active = true;
  for (int list = 0; list < 2; ++list) {
    const int count = std::clamp(windows.referenceCount[list], 0, MotionUpsamplingWindows::MaxReferences);
    for (int refIdx = 1; refIdx <= count; ++refIdx) {
      std::optional<MotionWindow> reference = windows.windowOf(windows.referencePocs[list][refIdx - 1]);
      if (!reference) continue;
      offsets.x[list][refIdx] = 4 * (int64_t{reference->posX} - current.posX);
      offsets.y[list][refIdx] = 4 * (int64_t{reference->posY} - current.posY);
    }
  }
}

// What one 4x4 block of the enhancement macroblock takes from the base layer.
struct BlockSource {
  int8_t k = 0;     // covered macroblock, 2 * row + column
  int8_t b = 0;     // raster 4x4 block inside it
  int16_t id = -1;  // partition identifier, -1 for intra
};

// One covered base macroblock, classed.
struct CoveredMb {
  const MacroblockData* mb = nullptr;
  bool intra = true;
  int32_t mode = Inter8x8;
  int32_t blockModes[4] = {Block8x8, Block8x8, Block8x8, Block8x8};
};

// The partition of a covered macroblock that holds its 4x4 block b.
int partitionOf(const CoveredMb& m, int b) {
  const int column = b & 3;
  const int row = b >> 2;
  switch (m.mode) {
    case Inter16x16:
      return 0;
    case Inter16x8:
      return row < 2 ? 0 : 4;
    case Inter8x16:
      return column < 2 ? 0 : 4;
    default: {  // Inter8x8, Inter8x8Ref0 and Skip
      const int b8 = block8x8Of(b);
      int s = 0;
      switch (m.blockModes[b8]) {
        case Block8x4:
          s = row & 1;
          break;
        case Block4x8:
          s = column & 1;
          break;
        case Block4x4:
          s = (column & 1) + 2 * (row & 1);
          break;
        default:
          break;
      }
      return 4 * b8 + s;
    }
  }
}

// scaleMotionComponent for one dimension, without its division where the window is a whole
// multiple of the base (then (m * out + in / 2) / in is m * out / in exactly, as in / 2 < in)
// and for zero components.
class VectorScale {
 public:
  VectorScale(int64_t outSize, int64_t inSize)
      : outSize_(outSize), inSize_(inSize), ratio_(inSize > 0 && outSize % inSize == 0 ? outSize / inSize : 0) {}
  int16_t scale(int32_t component) const {
    if (component == 0) return 0;
    if (ratio_ != 0) return clampToInt16(int64_t{component} * ratio_);
    return scaleMotionComponent(component, outSize_, inSize_);
  }

 private:
  int64_t outSize_;
  int64_t inSize_;
  int64_t ratio_;
};

// The per-macroblock derivation for spatial ratios.
class MacroblockUpsampler {
 public:
  MacroblockUpsampler(const MbDataControl& base, const Geometry& g, bool direct8x8Inference, bool targetField,
                      const WindowOffsets& offsets)
      : base_(base),
        g_(g),
        direct_(directBlockMode(direct8x8Inference)),
        targetField_(targetField),
        offsets_(offsets),
        baseLumaWidth_(static_cast<int32_t>(16 * base.widthInMbs())) {}

  // The base positions of the four sample columns (or rows) of the macroblock at x (or y)
  // relative to the window's corner, for a base of baseRows macroblock rows.
  void sampleColumns(int64_t x, int32_t* columns) const {
    for (int i = 0; i < 4; ++i) columns[i] = motionBasePosition(x + 4 * i + 1, g_.inWidth, g_.outWidth, baseLumaWidth_);
  }
  void sampleRows(int64_t y, uint32_t baseRows, int32_t* rows) const {
    const int32_t baseLumaHeight = static_cast<int32_t>(16 * baseRows);
    for (int i = 0; i < 4; ++i) rows[i] = motionBasePosition(y + 4 * i + 1, g_.inHeight, g_.outHeight, baseLumaHeight);
  }

  // The macroblock entirely inside the window whose sample columns and rows are given
  // (sampleColumns, sampleRows), with the base rows of its case (baseOffset for its parity
  // included).
  void derive(const int32_t* columns, const int32_t* rows, uint32_t baseStride, uint32_t baseOffset,
              MacroblockData& out) {
    baseStride_ = baseStride;
    baseOffset_ = baseOffset;
    findCoveredMacroblocks(columns, rows);
    bool allIntra = true;
    for (int k = 0; k < 4; ++k) allIntra = allIntra && (covered_[k].mb == nullptr || covered_[k].intra);
    if (allIntra) {
      writeIntra(out);
      return;
    }
    sampleBlocks();
    fillIntraHoles();
    fillIntra8x8Blocks();
    deriveBlockModesAndCopy();
    for (int list = 0; list < 2; ++list)
      for (int j = 0; j < 4; ++j)
        if (blockModes_[j] != Block8x8) unifyReferenceIndex(j, list);
    writeResult(out);
  }

  // A macroblock outside the window.
  void reset(MacroblockData& out) const {
    out.reset();
    for (int list = 0; list < 2; ++list) {
      out.motion[list]->clear(-1);
      out.motion[list]->fieldFlag = targetField_;
      out.mvd[list]->clear();
    }
    out.fieldFlag = targetField_;
  }

 private:
  void findCoveredMacroblocks(const int32_t* columnPositions, const int32_t* rowPositions) {
    for (int i = 0; i < 4; ++i) {
      sampleX_[i] = columnPositions[i];
      sampleY_[i] = rowPositions[i];
    }
    const int32_t column = sampleX_[0] / 16;
    const int32_t row = sampleY_[0] / 16;
    const int32_t columns = sampleX_[3] / 16 > column ? 2 : 1;
    const int32_t rows = sampleY_[3] / 16 > row ? 2 : 1;
    // A window narrower than the base would reach beyond the next macroblock: its samples are
    // kept inside the covered ones.
    for (int i = 0; i < 4; ++i) {
      sampleX_[i] = std::min(sampleX_[i], 16 * (column + columns) - 1);
      sampleY_[i] = std::min(sampleY_[i], 16 * (row + rows) - 1);
    }
    for (int k = 0; k < 4; ++k) {
      CoveredMb& m = covered_[k];
      m = CoveredMb{};
      if ((k & 1) >= columns || (k >> 1) >= rows) continue;
      m.mb = &base_.mb(static_cast<uint32_t>(row + (k >> 1)) * baseStride_ + static_cast<uint32_t>(column + (k & 1)) +
                       baseOffset_);
      m.intra = m.mb->isIntra();
      if (m.intra) continue;
      const bool skip = m.mb->mbMode == Skip;
      m.mode = skip ? Inter8x8 : m.mb->mbMode;
      for (int j = 0; j < 4; ++j)
        m.blockModes[j] = skip || m.mb->blockModes[j] == Direct ? direct_ : m.mb->blockModes[j];
    }
    firstColumn_ = column;
    firstRow_ = row;
  }

  void sampleBlocks() {
    for (int j = 0; j < 4; ++j) {
      for (int p = 0; p < 4; ++p) {
        const int n = kBlocksOf8x8[j][p];
        const int32_t bx = sampleX_[n & 3];
        const int32_t by = sampleY_[n >> 2];
        BlockSource& s = source_[j][p];
        s.k = static_cast<int8_t>(2 * (by / 16 - firstRow_) + (bx / 16 - firstColumn_));
        s.b = static_cast<int8_t>((bx & 15) / 4 + 4 * ((by & 15) / 4));
        const CoveredMb& m = covered_[s.k];
        s.id = m.intra ? int16_t{-1} : static_cast<int16_t>(16 * s.k + partitionOf(m, s.b));
      }
    }
  }

  // Intra 4x4 blocks inside an 8x8 block that holds an inter one take a neighbour's source:
  // the horizontal one when it is inter and not filled here, else the vertical one (filled
  // first from its own horizontal neighbour, the diagonal block, when it lacks a source).
  void fillIntraHoles() {
    for (int j = 0; j < 4; ++j) {
      BlockSource* s = source_[j];
      if (s[0].id == -1 && s[1].id == -1 && s[2].id == -1 && s[3].id == -1) continue;
      bool filled[4] = {};
      auto usable = [&](int p) { return s[p].id != -1 && !filled[p]; };
      for (int p = 0; p < 4; ++p) {
        if (s[p].id != -1) continue;
        const int h = horizontalNeighbour(p);
        if (usable(h)) {
          s[p] = s[h];
        } else {
          const int v = verticalNeighbour(p);
          // Some block of the four is an original inter one: when neither neighbour is, the
          // diagonal is, and the vertical neighbour takes it as its horizontal one.
          if (!usable(v)) {
            s[v] = s[horizontalNeighbour(v)];
            filled[v] = true;
          }
          s[p] = s[v];
        }
        filled[p] = true;
      }
    }
  }

  // 8x8 blocks that are wholly intra take the sources of an adjacent 8x8 block: the horizontal
  // one, else the vertical one, else the diagonal one (through the vertical one), judged on the
  // state before this step.
  void fillIntra8x8Blocks() {
    bool intra[4];
    for (int j = 0; j < 4; ++j)
      intra[j] = source_[j][0].id == -1 && source_[j][1].id == -1 && source_[j][2].id == -1 && source_[j][3].id == -1;
    for (int j = 0; j < 4; ++j) {
      if (!intra[j]) continue;
      const int from = !intra[j ^ 1] ? j ^ 1 : !intra[j ^ 2] ? j ^ 2 : j ^ 3;
      std::copy(std::begin(source_[from]), std::end(source_[from]), source_[j]);
    }
  }

  void deriveBlockModesAndCopy() {
    cbpBits_ = 0;
    for (int j = 0; j < 4; ++j) {
      const BlockSource* s = source_[j];
      const bool vertical = s[TopLeft].id != s[BottomLeft].id || s[TopRight].id != s[BottomRight].id;
      const bool horizontal = s[TopLeft].id != s[TopRight].id || s[BottomLeft].id != s[BottomRight].id;
      blockModes_[j] = vertical && horizontal ? Block4x4 : vertical ? Block8x4 : horizontal ? Block4x8 : Block8x8;
      for (int p = 0; p < 4; ++p) {
        const MacroblockData& from = *covered_[s[p].k].mb;
        for (int list = 0; list < 2; ++list) {
          mv_[list][j][p] = from.motion[list]->mv[s[p].b];
          refIdx_[list][j][p] = from.motion[list]->refIdx[block8x8Of(s[p].b)];
        }
        if (from.cbpBits & (1u << s[p].b)) cbpBits_ |= 1u << kBlocksOf8x8[j][p];
      }
    }
  }

  // An 8x8 block split into partitions takes one reference index per list: the smallest valid
  // one among the partitions' first 4x4 blocks; blocks with another one take index and vector
  // of a neighbour that has it.
  void unifyReferenceIndex(int j, int list) {
    int8_t* ref = refIdx_[list][j];
    Mv* mv = mv_[list][j];
    static constexpr int kFirstBlocks8x4[] = {TopLeft, BottomLeft};
    static constexpr int kFirstBlocks4x8[] = {TopLeft, TopRight};
    static constexpr int kFirstBlocks4x4[] = {TopLeft, TopRight, BottomLeft, BottomRight};
    const int* first = blockModes_[j] == Block8x4   ? kFirstBlocks8x4
                       : blockModes_[j] == Block4x8 ? kFirstBlocks4x8
                                                    : kFirstBlocks4x4;
    const int firstCount = blockModes_[j] == Block4x4 ? 4 : 2;
    int8_t chosen = 0;
    for (int i = 0; i < firstCount; ++i) {
      const int8_t r = ref[first[i]];
      if (r > 0 && (chosen == 0 || r < chosen)) chosen = r;
    }
    if (chosen == 0) {
      for (int p = 0; p < 4; ++p) {
        ref[p] = -1;
        mv[p] = Mv{};
      }
      return;
    }
    for (int p = 0; p < 4; ++p) {
      if (ref[p] == chosen) continue;
      const int h = horizontalNeighbour(p);
      if (ref[h] == chosen) {
        ref[p] = ref[h];
        mv[p] = mv[h];
        continue;
      }
      // Some block holds chosen: when neither neighbour does, the diagonal one does, and the
      // vertical neighbour takes it as its horizontal one.
      const int v = verticalNeighbour(p);
      if (ref[v] != chosen) {
        ref[v] = ref[horizontalNeighbour(v)];
        mv[v] = mv[horizontalNeighbour(v)];
      }
      ref[p] = ref[v];
      mv[p] = mv[v];
    }
  }

  int32_t macroblockMode() const {
    auto whole = [&](int a, int b) {
      return blockModes_[a] == Block8x8 && blockModes_[b] == Block8x8 &&
             source_[a][TopLeft].id == source_[b][TopLeft].id;
    };
    const bool h = whole(0, 1) && whole(2, 3);
    const bool v = whole(0, 2) && whole(1, 3);
    return h && v ? Inter16x16 : h ? Inter16x8 : v ? Inter8x16 : Inter8x8;
  }

  void writeResult(MacroblockData& out) const {
    out.mbMode = macroblockMode();
    std::copy(std::begin(blockModes_), std::end(blockModes_), out.blockModes);
    out.cbpBits = cbpBits_;
    for (int list = 0; list < 2; ++list) {
      MotionData& motion = *out.motion[list];
      motion.clear(-1);
      motion.fieldFlag = targetField_;
      for (int j = 0; j < 4; ++j) {
        const int8_t r = refIdx_[list][j][TopLeft];
        motion.refIdx[j] = r > 0 ? r : -1;
        const bool offset = offsets_.active && r > 0;
        const int64_t dx = offset && r <= MotionUpsamplingWindows::MaxReferences ? offsets_.x[list][r] : 0;
        const int64_t dy = offset && r <= MotionUpsamplingWindows::MaxReferences ? offsets_.y[list][r] : 0;
        for (int p = 0; p < 4; ++p) {
          Mv& to = motion.mv[kBlocksOf8x8[j][p]];
          if (offsets_.active && r <= 0) continue;  // stays zero
          const Mv from = mv_[list][j][p];
          to.x = clampToInt16(int64_t{columnScale_.scale(from.x)} + dx);
          to.y = clampToInt16(int64_t{rowScale_.scale(from.y)} + dy);
        }
      }
      out.mvd[list]->clear();
    }
    finish(out);
  }

  void writeIntra(MacroblockData& out) const {
    out.mbMode = IntraNxN;
    for (int32_t& m : out.blockModes) m = Block8x8;
    out.cbpBits = 0;
    for (int list = 0; list < 2; ++list) {
      out.motion[list]->clear(-1);
      out.motion[list]->fieldFlag = targetField_;
      out.mvd[list]->clear();
    }
    finish(out);
  }

  void finish(MacroblockData& out) const {
    out.listUsage = listUsageFromRefIdx(*out.motion[0], *out.motion[1]);
    out.baseModeFlag = false;
    out.inCropWindow = true;
    out.fieldFlag = targetField_;
  }

  const MbDataControl& base_;
  const Geometry& g_;
  const int32_t direct_;
  const bool targetField_;
  const WindowOffsets& offsets_;
  const int32_t baseLumaWidth_;
  const VectorScale columnScale_{g_.outWidth, g_.inWidth};
  const VectorScale rowScale_{g_.outHeight, g_.inHeight};
  uint32_t baseStride_ = 0;
  uint32_t baseOffset_ = 0;

  int32_t sampleX_[4] = {};  // base positions of the four sample columns and rows
  int32_t sampleY_[4] = {};
  int32_t firstColumn_ = 0;  // base macroblock of covered macroblock 0
  int32_t firstRow_ = 0;
  CoveredMb covered_[4];
  BlockSource source_[4][4];  // [8x8 block][position]
  int32_t blockModes_[4] = {};
  Mv mv_[2][4][4] = {};
  int8_t refIdx_[2][4][4] = {};
  uint32_t cbpBits_ = 0;
};

// g: the geometry of the vertical case (its halved values included); frameWindowY and
// frameWindowHeight: the window's rows in the enhancement frame, which decide the rows inside it.
// False when memory runs out.
bool upsampleSpatially(const MbDataControl& base, const Geometry& g, const VerticalCase& vertical,
                       int64_t frameWindowY, int64_t frameWindowHeight, bool direct8x8Inference, bool targetField,
                       const WindowOffsets& offsets, MbDataControl& target) {
  MacroblockUpsampler upsampler(base, g, direct8x8Inference, targetField, offsets);
  // The macroblocks entirely inside the window; rows in whole pairs where they are taken so.
  const int64_t firstColumn = ceilDiv16(g.posX);
  const int64_t endColumn = floorDiv16(g.posX + g.outWidth);
  int64_t firstRow = ceilDiv16(frameWindowY);
  int64_t endRow = floorDiv16(frameWindowY + frameWindowHeight);
  if (vertical.pairs) {
    firstRow = (firstRow + 1) & ~int64_t{1};
    endRow &= ~int64_t{1};
  }
  const uint32_t width = target.widthInMbs();
  // The sample positions of every column, worked out once for all rows.
  std::vector<int32_t> columns;
  try {
    columns.resize(4 * size_t{width});
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t column = 0; column < width; ++column)
    if (column >= firstColumn && column < endColumn)
      upsampler.sampleColumns(16 * int64_t{column} - g.posX, &columns[4 * size_t{column}]);
  for (uint32_t row = 0; row < target.frameHeightInMbs(); ++row) {
    const bool rowInside = row >= firstRow && row < endRow;
    const int64_t y = vertical.fieldRows ? 16 * int64_t{row / 2} - g.posY : 16 * int64_t{row} - g.posY;
    const uint32_t baseOffset = vertical.baseOffset + (vertical.baseOffsetByParity ? (row & 1) * base.widthInMbs() : 0);
    int32_t rows[4] = {};
    if (rowInside) upsampler.sampleRows(y, vertical.baseRows, rows);
    for (uint32_t column = 0; column < width; ++column) {
      MacroblockData& out = target.mb(row * width + column);
      if (rowInside && column >= firstColumn && column < endColumn)
        upsampler.derive(&columns[4 * size_t{column}], rows, vertical.baseStride, baseOffset, out);
      else
        upsampler.reset(out);
    }
  }
  return true;
}

// The four vertical cases: a frame target over a frame base (rows in pairs in an MBAFF frame),
// a field target over a progressive frame enlarged at least twice (the window's rows halved),
// a field target over anything else (the base taken as two fields: its height halved too), a
// frame target over a field picture (the base field's rows, its height halved). A base field
// picture gives only its own field's rows.
VerticalCase verticalCaseOf(const MbDataControl& base, const MotionUpsamplingInput& input, bool targetField,
                            Geometry& g) {
  VerticalCase v;
  const uint32_t width = base.widthInMbs();
  const uint32_t fieldOffset = input.baseBottomField ? width : 0;
  const bool progressiveFrame = !input.baseFieldPicture && !input.baseMbaffFrame;
  v.baseStride = width;
  v.baseRows = base.frameHeightInMbs();
  if (!targetField) {
    v.pairs = input.enhancementMbaffFrame && !input.baseFieldPicture;
    if (input.baseFieldPicture) {
      v.baseStride = 2 * width;
      v.baseOffset = fieldOffset;
      v.baseRows /= 2;
      g.inHeight /= 2;
    }
    return v;
  }
  v.pairs = true;
  v.fieldRows = true;
  g.posY /= 2;
  g.outHeight /= 2;
  if (progressiveFrame && g.outHeight * 2 >= 2 * g.inHeight) return v;
  v.baseStride = 2 * width;
  v.baseRows /= 2;
  g.inHeight /= 2;
  if (input.baseFieldPicture)
    v.baseOffset = fieldOffset;
  else
    v.baseOffsetByParity = true;
  return v;
}

}  // namespace

int32_t motionBasePosition(int64_t u, int64_t inSize, int64_t outSize, int32_t baseLimit) {
  const int64_t inside = std::clamp<int64_t>(u, 0, outSize - 1);
  const int64_t position = (inSize * inside + outSize / 2) / outSize;
  return static_cast<int32_t>(std::clamp<int64_t>(position, 0, baseLimit - 1));
}

int16_t scaleMotionComponent(int32_t component, int64_t outSize, int64_t inSize) {
  const int64_t magnitude = component < 0 ? -int64_t{component} : component;
  const int64_t scaled = (magnitude * outSize + inSize / 2) / inSize;
  return clampToInt16(component < 0 ? -scaled : scaled);
}

Status upsampleMotion(const MbDataControl& base, const ResizeParameters* parameters, bool targetField,
                      const MotionUpsamplingInput& input, MbDataControl& target, const char*& cause) {
  if (parameters == nullptr) return copyAsIs(base, target, cause);
  using namespace MotionUpsamplingCause;
  const ResizeParameters& p = *parameters;
  if (base.count() == 0 || base.widthInMbs() == 0) return fail(kNoBaseSize, cause);
  const bool interlaced = input.baseFieldPicture || input.baseMbaffFrame || input.enhancementFieldPicture ||
                          input.enhancementMbaffFrame || targetField;
  if (interlaced && base.frameHeightInMbs() % 2 != 0) return fail(kOddBaseRows, cause);
  if (target.count() == 0 || int64_t{16} * target.widthInMbs() != p.m_iGlobWidth ||
      int64_t{16} * target.frameHeightInMbs() != p.m_iGlobHeight)
    return fail(kStoreSize, cause);
  const int32_t type = p.m_iSpatialScalabilityType;
  if (type != 0 && type != 1 && type != 3) return fail(kUnknownType, cause);

  Geometry g;
  g.posX = p.m_iPosX;
  g.posY = p.m_iPosY;
  g.outWidth = p.m_iOutWidth;
  g.outHeight = p.m_iOutHeight;
  g.inWidth = p.m_iInWidth;
  g.inHeight = p.m_iInHeight;
  WindowOffsets offsets;
  if (p.m_iExtendedSpatialScalability == 2) {
    if (input.windows == nullptr || !input.windows->windowOf) return fail(kNoPictureWindows, cause);
    std::optional<MotionWindow> current = input.windows->windowOf(input.windows->currentPoc);
    if (!current) return fail(kNoCurrentWindow, cause);
    g.posX = current->posX;
    g.posY = current->posY;
    g.outWidth = current->width;
    g.outHeight = current->height;
    computeWindowOffsets(*input.windows, *current, offsets);
  }
  if (g.outWidth <= 0 || g.outHeight <= 0) return fail(kEmptyWindow, cause);
  if (g.inWidth <= 0 || g.inHeight <= 0) return fail(kNoBaseSize, cause);

  // Between frame and field macroblocks the base data are converted first.
  FieldConversionInput conversion;
  conversion.baseFieldPicture = input.baseFieldPicture;
  conversion.baseBottomField = input.baseBottomField;
  conversion.baseMbaffFrame = input.baseMbaffFrame;
  conversion.enhancementFieldPicture = input.enhancementFieldPicture;
  conversion.enhancementMbaffFrame = input.enhancementMbaffFrame;
  conversion.targetField = targetField;
  conversion.outHeight = g.outHeight;
  conversion.inHeight = g.inHeight;
  const MbDataControl* source = &base;
  MbDataControl ownScratch;
  if (needsFieldConversion(conversion)) {
    MbDataControl& converted = input.conversionScratch != nullptr ? *input.conversionScratch : ownScratch;
    if (convertFieldMotion(base, conversion, converted) != Ok) return fail(kNoConversionMemory, cause);
    source = &converted;
  }
  // A frame over a field picture of the same frame size is not a copy: each field macroblock
  // stands for two frame macroblock rows, so the derivation of the other ratios serves it; so
  // does a window whose rows do not begin and end at pairs of rows in a field or MBAFF picture
  // (its field macroblocks straddle two base pairs).
  const bool frameOverField = !targetField && input.baseFieldPicture;
  const bool pairAligned = (floorDiv16(g.posY) & 1) == 0 && ((g.outHeight / 16) & 1) == 0;
  if (type == 0 && !frameOverField && (!interlaced || pairAligned)) {
    const bool fieldOverField = targetField && input.baseFieldPicture && !needsFieldConversion(conversion);
    copySameSize(*source, g, input.direct8x8Inference, fieldOverField ? (input.baseBottomField ? 1 : 0) : -1, target);
    return Ok;
  }
  const int64_t frameWindowY = g.posY;
  const int64_t frameWindowHeight = g.outHeight;
  const VerticalCase vertical = verticalCaseOf(*source, input, targetField, g);
  if (g.outHeight <= 0 || g.inHeight <= 0) return fail(kEmptyWindow, cause);
  if (!upsampleSpatially(*source, g, vertical, frameWindowY, frameWindowHeight, input.direct8x8Inference, targetField,
                         offsets, target))
    return fail(kNoPositionMemory, cause);
  return Ok;
}

}  // namespace h264
