#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/large_allocator.h"
#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"

namespace h264 {

class SliceHeader;
class SliceGroupMap;

// Modes of MbDataControl::initSlice.
namespace MbPass {
inline constexpr int Other = 0;
inline constexpr int Parse = 1;         // a slice read from the stream: counts slices, touches macroblocks
inline constexpr int Decode = 2;        // reconstruction of a parsed slice
inline constexpr int ParseForced = 3;   // as Parse, re-labelling touched macroblocks
inline constexpr int WholePicture = 4;  // deblocking and other whole-picture passes
// A slice parsed and reconstructed macroblock by macroblock (outside MBAFF frames, where the
// second macroblock of a pair may still change the field flag of the first): the control sees
// a parse pass, the stages of both passes are bound.
inline constexpr int ParseAndDecode = 5;
}  // namespace MbPass

// Slice-level values that whole-picture passes need per macroblock, copied from the header of
// every slice of the picture (indexed by MacroblockData::sliceId).
struct SliceData {
  int32_t sliceType = 2;
  uint32_t dependencyId = 0;
  uint32_t disableDeblockingFilterIdc = 0;
  int32_t filterOffsetA = 0;
  int32_t filterOffsetB = 0;
  uint32_t interLayerDisableDeblockingFilterIdc = 0;
  int32_t interLayerFilterOffsetA = 0;
  int32_t interLayerFilterOffsetB = 0;
  int32_t chromaQpIndexOffset = 0;
  int32_t secondChromaQpIndexOffset = 0;  // the offset Cr uses
  bool constrainedIntraPred = false;
  bool fieldPic = false;
};

// A neighbouring 4x4 block (or sample position) of the current macroblock.
struct NeighbourBlock {
  const MacroblockData* mb = nullptr;  // the sentinel when not available
  int32_t xW = 0;                      // position inside that macroblock
  int32_t yW = 0;
  bool available = false;
  int32_t block4x4() const { return (yW >> 2) * 4 + (xW >> 2); }
};

// The view that readers and reconstruction get for one macroblock: its record, its neighbours
// (the sentinel standing for every unavailable one), and the slice context.
struct MbAccess {
  MacroblockData* current = nullptr;
  MacroblockData* pairOther = nullptr;  // the other macroblock of an MBAFF pair (current when not MBAFF)
  // The macroblocks left, above, above-left and above-right; in an MBAFF frame those that hold
  // the locations (-1, 0), (0, -1), (-1, -1) and (16, -1) for the pair's field flag.
  const MacroblockData* left = nullptr;
  const MacroblockData* above = nullptr;
  const MacroblockData* aboveLeft = nullptr;
  const MacroblockData* aboveRight = nullptr;
  // MBAFF only: the two macroblocks (top, bottom) of the left pair and of the pairs above.
  const MacroblockData* leftPair[2] = {};
  const MacroblockData* abovePair[2] = {};
  const MacroblockData* aboveLeftPair[2] = {};
  const MacroblockData* aboveRightPair[2] = {};
  const MacroblockData* sentinel = nullptr;

  const SliceHeader* slice = nullptr;
  const SliceData* sliceData = nullptr;
  int32_t address = 0;
  int32_t column = 0;
  int32_t row = 0;          // row of the macroblock in its structure (field rows in a field picture)
  bool isTopMb = true;      // top macroblock of an MBAFF pair
  bool mbaff = false;
  uint8_t lastQp = 0;
  uint8_t intraAvailability = 0;  // in an MBAFF frame worked out for decoding passes only
  int32_t picStructure = 3;  // 1 top field, 2 bottom field, 3 frame macroblock
  const MbAccess* baseAccess = nullptr;  // co-located base-layer macroblock (scalable layers)

  bool isAvailable(const MacroblockData* mb) const { return mb != sentinel; }

  // The macroblock and position that hold luma sample (xN, yN), given relative to the top-left
  // luma sample of the current macroblock, -1 <= xN, yN <= 16 (clause 6.4.12 of H.264).
  NeighbourBlock lumaNeighbour(int32_t xN, int32_t yN) const {
    return mbaff ? locateMbaff<16>(xN, yN) : locate<16>(xN, yN);
  }
  // The same for a chroma sample of a 4:2:0 macroblock (8x8 chroma), -1 <= xN, yN <= 8.
  NeighbourBlock chromaNeighbour(int32_t xN, int32_t yN) const {
    return mbaff ? locateMbaff<8>(xN, yN) : locate<8>(xN, yN);
  }
  // Neighbours A (left) and B (above) of luma 4x4 block blk (raster index).
  NeighbourBlock leftOfLumaBlock(int32_t blk) const { return lumaNeighbour(4 * (blk & 3) - 1, 4 * (blk >> 2)); }
  NeighbourBlock aboveOfLumaBlock(int32_t blk) const { return lumaNeighbour(4 * (blk & 3), 4 * (blk >> 2) - 1); }
  // Neighbours of chroma 4x4 block blk (0..3 raster inside one component).
  NeighbourBlock leftOfChromaBlock(int32_t blk) const { return chromaNeighbour(4 * (blk & 1) - 1, 4 * (blk >> 1)); }
  NeighbourBlock aboveOfChromaBlock(int32_t blk) const { return chromaNeighbour(4 * (blk & 1), 4 * (blk >> 1) - 1); }

  // In an MBAFF frame, after the pair's field flag is set or changed: picStructure and the four
  // neighbour macroblocks follow it, and intraAvailability when asked (reconstruction needs it,
  // parsing not).
  void updateForFieldFlag(bool withIntraAvailability);
  // mb_field_decoding_flag of both macroblocks of the pair (and of their motion records).
  void setPairFieldFlag(bool field);
  // The flag a pair without mb_field_decoding_flag takes: the left pair's, else the above
  // pair's (each only from the same slice), else frame.
  bool inferredFieldFlag() const;

 private:
  template <int32_t size>
  NeighbourBlock locate(int32_t xN, int32_t yN) const {
    NeighbourBlock n;
    const MacroblockData* mb;
    if (xN < 0) {
      mb = yN < 0 ? aboveLeft : (yN < size ? left : sentinel);
    } else if (xN < size) {
      mb = yN < 0 ? above : (yN < size ? current : sentinel);
    } else {
      mb = yN < 0 ? aboveRight : sentinel;
    }
    n.mb = mb;
    n.available = mb != sentinel;
    n.xW = xN & (size - 1);
    n.yW = yN & (size - 1);
    return n;
  }
  template <int32_t size>
  NeighbourBlock locateMbaff(int32_t xN, int32_t yN) const;
};

class MbDataControl;

// The records of a layer picture that only the decoding of that picture (and of the layers above
// it in the same access unit) reads: the coefficient stores with their level halves, the mvd and
// the saved motion. A control owns a set of its own unless it borrows one: a layer whose pictures
// are decoded one after another lends one set to the control of each picture it starts, so that
// a frame store keeps only what later pictures read (modes, motion, coded blocks, qp). The set
// then holds the data of the picture that borrowed it last; the lending clears what that picture
// wrote, so every picture starts with cleared records as with its own.
class MbPictureRecords {
 public:
  MbPictureRecords() = default;
  MbPictureRecords(const MbPictureRecords&) = delete;
  MbPictureRecords& operator=(const MbPictureRecords&) = delete;

  // Whether the coefficient stores keep their level half, from the next lending on (true until
  // set otherwise).
  void setLevels(bool withLevels) { withLevels_ = withLevels; }
  bool levels() const { return !levels_.empty(); }

 private:
  friend class MbDataControl;
  // count records, cleared; the level halves when asked. Failed when memory runs out.
  Status allocate(uint32_t count, bool withLevels);
  void free();

  std::vector<CoefficientStore> coefficients_;
  std::vector<int16_t> levels_;          // CoefficientStore::Entries per record, or empty
  std::vector<MvdData> mvds_;            // two per record
  std::vector<MotionData> savedMotions_;  // two per record
  MbDataControl* holder_ = nullptr;      // the control whose records these are now
  bool withLevels_ = true;
};

// The macroblocks of one layer picture: N records of every kind plus the sentinel at index N,
// which stands for every unavailable neighbour. Both fields of a frame share one control: a
// field is addressed with doubled row stride, the bottom field one macroblock row lower.
class MbDataControl {
 public:
  MbDataControl() = default;
  MbDataControl(const MbDataControl&) = delete;
  MbDataControl& operator=(const MbDataControl&) = delete;

  // Allocates count + 1 records of every kind and links them.
  Status initMbData(uint32_t count);
  // Prepares the control for a new picture of widthInMbs x frameHeightInMbs macroblocks:
  // clears every record when the size is unchanged, else allocates again.
  Status initPicture(uint32_t widthInMbs, uint32_t frameHeightInMbs, bool mbaffFrame);
  // The same with the coefficient stores, mvd and saved motion borrowed from records (which
  // outlive the control's use of them), with or without level halves as records are set.
  Status initPicture(uint32_t widthInMbs, uint32_t frameHeightInMbs, bool mbaffFrame, MbPictureRecords& records);
  // Gives coefficient stores without a level half their levels: the coefficient values of every
  // macroblock but I_PCM ones (what the readers store as levels while nothing has changed the
  // values since). For a layer above that reads the levels of a picture decoded without them.
  Status provideLevels();
  // After the last slice of a picture (or field) decoded with lent records: the macroblocks no
  // slice reached are reset as a new picture's are.
  void finishPicture();
  // Once a macroblock parsed with lent records without levels is reconstructed: its coefficients
  // are cleared, so that the next picture finds the records cleared without a walk over them.
  void releaseCoefficients(MacroblockData& m);

  // Starts a slice or a pass (MbPass::*). colocated, when given, replaces the co-located picture
  // of direct prediction.
  Status initSlice(const SliceHeader& slice, int mode, const MbDataControl* colocated = nullptr);
  // Sets up the access for the macroblock at (row, column) of the current structure.
  Status initMb(uint32_t row, uint32_t column, MbAccess*& access, int32_t forcedSliceId = -1);
  // Same, from a macroblock address of the current slice's structure (MBAFF-aware).
  Status initMbAddress(uint32_t address, MbAccess*& access);
  // The access of a whole-picture pass for the macroblock at address of a frame picture outside
  // MBAFF, built into access without touching the control's own: what the deblocking of the
  // macroblocks decoded so far reads while the control is set up for parsing. False for a
  // macroblock not decoded.
  bool frameAccessAt(uint32_t address, MbAccess& access) const;

  // The record at (row, column) of the current structure when it is available from the given
  // slice and slice group; the sentinel otherwise.
  const MacroblockData* neighbourAt(int32_t sliceId, int32_t sliceGroup, int32_t row, int32_t column,
                                    bool ignoreSlice) const;

  // Macroblock address to position in the current structure.
  void addressToPosition(uint32_t address, uint32_t& row, uint32_t& column) const;

  MacroblockData& mb(uint32_t index) { return mbs_[index]; }
  const MacroblockData& mb(uint32_t index) const { return mbs_[index]; }
  // The record at (row, column) of the current structure (no availability test).
  MacroblockData& mbAt(uint32_t row, uint32_t column) { return mbs_[arrayIndex(row, column)]; }
  const MacroblockData& sentinel() const { return mbs_[count_]; }

  uint32_t count() const { return count_; }
  uint32_t widthInMbs() const { return width_; }
  uint32_t frameHeightInMbs() const { return frameHeight_; }
  uint32_t heightInMbs() const { return height_; }  // rows of the current structure
  int32_t structure() const { return structure_; }
  bool mbaffFrame() const { return mbaff_; }
  uint32_t touchedCount() const { return touchedCount_; }
  int32_t sliceCount() const { return sliceCounter_ + 1; }
  const SliceData& sliceData(int32_t sliceId) const { return slices_[sliceId]; }
  const SliceHeader* sliceHeader() const { return slice_; }
  const MbDataControl* colocated() const { return colocated_; }
  void setSliceGroupMap(const SliceGroupMap* map) { sliceGroupMap_ = map; }
  const SliceGroupMap* sliceGroupMap() const { return sliceGroupMap_; }

  // The picture is complete when every macroblock of the structure has been touched.
  bool pictureComplete() const;
  bool frameComplete() const { return touchedCount_ == count_; }

 private:
  uint32_t arrayIndex(uint32_t row, uint32_t column) const {
    return (row * rowStride_ + bottomOffset_) * width_ + column;
  }
  static void clearCodedBlocks(MacroblockData& m);
  static void setIntraAvailability(MbAccess& a);
  // Own records for count macroblocks and the sentinel, or none (they are borrowed).
  Status allocateRecords(uint32_t count, bool ownPictureRecords);
  // Points every record at its coefficient store, mvd and saved motion in records_.
  void linkPictureRecords();
  // The reset of every record before a picture; the picture records too when they are the
  // control's own.
  void resetRecords();
  // While this control holds the lent records: clears what its picture wrote into them, for
  // the next borrower.
  void clearWrittenPictureRecords();
  // The state of a new picture of that size (records already reset).
  void startPicture(uint32_t widthInMbs, uint32_t frameHeightInMbs);
  void buildAccess(uint32_t row, uint32_t column, MacroblockData* current);
  // Outside MBAFF: the four neighbours of a.current that usable(record) admits, else the sentinel.
  template <typename Usable>
  void findNeighbours(MbAccess& a, uint32_t row, uint32_t column, Usable usable) const;
  void buildMbaffNeighbours(uint32_t row, uint32_t column);
  void fillSliceData(const SliceHeader& slice, SliceData& data) const;

  std::vector<MacroblockData, LargeAllocator<MacroblockData>> mbs_;
  std::vector<MotionData, LargeAllocator<MotionData>> motions_;  // two per record
  MbPictureRecords ownRecords_;
  MbPictureRecords* records_ = &ownRecords_;  // own or borrowed
  std::vector<uint8_t> touched_;
  std::vector<SliceData> slices_;
  uint32_t count_ = 0;
  uint32_t touchedCount_ = 0;
  uint32_t parsedMbs_ = 0;    // macroblocks set up for parsing since the picture started
  uint32_t releasedMbs_ = 0;  // of them, those whose coefficients were released
  uint32_t fieldTouched_[2] = {0, 0};  // per parity, for field pictures

  uint32_t width_ = 0;
  uint32_t frameHeight_ = 0;
  uint32_t height_ = 0;
  uint32_t rowStride_ = 1;
  uint32_t bottomOffset_ = 0;
  int32_t structure_ = 3;
  bool mbaff_ = false;
  bool mbaffPicture_ = false;  // the MBAFF flag of the sequence, whatever the slice structure

  int mode_ = MbPass::Other;
  int32_t sliceCounter_ = -1;
  uint8_t sliceQp_ = 0;
  uint8_t lastQp_ = 0;
  bool firstMbOfSlice_ = true;
  const SliceHeader* slice_ = nullptr;
  const SliceGroupMap* sliceGroupMap_ = nullptr;
  const MbDataControl* colocated_ = nullptr;
  MbAccess access_;
};

}  // namespace h264
