#pragma once
#include <cstdint>
#include <memory>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/status.h"
#include "macroblock/coefficient_scans.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_symbol_reader.h"
#include "macroblock/refinement_codes.h"

namespace h264 {

// The CAVLC implementation of the macroblock symbol reader. Variable-length codes are decoded
// from one 16-bit peek through the lookups of cavlc_tables.h. A read past the end of the slice
// data throws BitReadBuffer::ReadStop (or returns EndOfBits with the soft-end switch on);
// MbParser turns it into Failed for the slice.
//
// The same object reads header-level codes (HeaderSymbolReadInterface) from the bits it reads
// now: the refinement decoder reads the coded block pattern runs of CAVLC refinement slices
// through it, from fragment 0's bits once the fragments are open.
class CavlcReader final : public MbSymbolReader, public HeaderSymbolReadInterface {
 public:
  CavlcReader();
  ~CavlcReader() override;
  static Status create(CavlcReader*& reader);
  static Status destroy(CavlcReader* reader);

  Status isMbSkipped(MbAccess& access, bool& skipped) override;
  Status readBaseModeFlag(MbAccess& access, bool& flag) override;
  Status isEndOfSlice(bool& end) override;
  Status readSubMbTypes(MbAccess& access) override;
  Status readMbType(MbAccess& access) override;
  Status readResidualPredFlag(MbAccess& access) override;
  Status readResidualPredFlagRefinement(MbAccess& access, uint32_t context) override;
  Status readSmoothedRefFlag(MbAccess& access) override;
  // The last two arguments of these calls are width and height in 4x4 blocks, so 8x16 becomes 2,
  // 4. The vector difference is copied to every 4x4 block it covers.
  Status readMvd4x4(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 1, 1); }
  Status readMvd4x8(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 1, 2); }
  Status readMvd8x4(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 2, 1); }
  Status readMvd8x8(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 2, 2); }
  Status readMvd8x16(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 2, 4); }
  Status readMvd16x8(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 4, 2); }
  Status readMvd16x16(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 4, 4); }
  Status readCbp(MbAccess& access) override;
  // Here the sizes are in 8x8 blocks, so 8x16 becomes 1, 2, while block is still a 4x4 raster
  // index.
  Status readRefIdx8x8(MbAccess& access, int list, int block) override { return readRefIdx(access, list, block, 1, 1); }
  Status readRefIdx8x16(MbAccess& access, int list, int block) override { return readRefIdx(access, list, block, 1, 2); }
  Status readRefIdx16x8(MbAccess& access, int list, int block) override { return readRefIdx(access, list, block, 2, 1); }
  Status readRefIdx16x16(MbAccess& access, int list, int block) override { return readRefIdx(access, list, block, 2, 2); }
  Status readMotionPredFlag8x8(MbAccess& access, int list, int block) override;
  Status readMotionPredFlag8x16(MbAccess& access, int list, int block) override;
  Status readMotionPredFlag16x8(MbAccess& access, int list, int block) override;
  Status readMotionPredFlag16x16(MbAccess& access, int list, int block) override;
  Status readChromaBlock(MbAccess& access, int block, int kind) override;
  Status readLumaBlock(MbAccess& access, int block, int kind, uint32_t& cbp) override;
  Status readQpDelta(MbAccess& access) override;
  Status readIntra4x4Mode(MbAccess& access, int block) override;
  Status readChromaPredMode(MbAccess& access) override;
  Status readFieldFlag(MbAccess& access) override;
  Status readPcm(MbAccess& access) override;
  Status startSlice(const SliceHeader& header, BitReadBuffer& bits) override;
  Status finishSlice() override;
  Status readTransformSizeFlag(MbAccess& access) override;
  Status readLuma8x8Block(MbAccess& access, int block4x4, int block8x8) override;
  Status readIntra8x8Mode(MbAccess& access, int block) override;

  // Progressive refinement (cavlc_refinement.cpp); the contracts are MbSymbolReader's.
  Status readChromaStartCycle(uint32_t& cycle) override;
  Status readRefinementQpDelta(MbAccess& refinement, uint8_t predictor) override;
  Status readRefinementTransformSizeFlag(MbAccess& refinement, MacroblockData& accumulated) override;
  Status readRefinementEndFlag(bool& end) override;
  Status readLuma8x8Significance(MbAccess& refinement, MacroblockData& accumulated, int block8x8, int position,
                                 bool& pendingEnd) override;
  Status readLuma8x8Refinement(MbAccess& refinement, MacroblockData& accumulated, int block8x8, int position,
                               uint32_t context) override;
  Status readLumaSignificance(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                              bool& pendingEnd, uint32_t& count) override;
  Status readLumaRefinement(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                            uint32_t context) override;
  Status readChromaSignificance(MbAccess& refinement, MacroblockData& accumulated, int kind, int block, int position,
                                bool& pendingEnd, uint32_t& count) override;
  Status readChromaRefinement(MbAccess& refinement, MacroblockData& accumulated, int kind, int block, int position,
                              uint32_t context) override;
  Status readLumaBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded) override;
  Status readChromaDcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int component, bool& coded) override;
  Status readChromaAcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded) override;
  Status readChromaCbpBit0(MbAccess& refinement, MacroblockData& accumulated, bool& bit) override;
  Status readChromaCbpBit1(MbAccess& refinement, MacroblockData& accumulated, bool& bit) override;
  Status readLuma8x8CbpBit(MbAccess& refinement, MacroblockData& accumulated, int block, int block8x8) override;
  Status startLumaPasses() override;
  Status startChromaPasses() override;
  Status readSignificanceCodeTable(uint32_t size) override;
  Status finishMbAllFragments(uint32_t fragmentCount) override;
  Status finishMb() override;
  Status finishCycle() override { return Ok; }
  Status finishLumaPart() override;
  Status setFragmentStop(bool stop) override;
  Status resetRefinementStatistics() override;
  Status readRefinementSymbol(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan, int position,
                              uint32_t context) override;
  Status readSignificanceRun(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan, int position,
                             int lastZero, int start, int kind, bool first, uint32_t& run, int32_t& level,
                             bool& end) override;
  Status openFragments(const SliceHeader& header, uint32_t& fragmentCount, bool all) override;
  Status closeFragments() override;
  MbSymbolReader* selectFragment(uint32_t fragment) override;

  // Header-level reads from the bits this reader reads now (Failed before startSlice).
  Status readSe(int32_t& value, const char* tag) override;
  Status readUe(uint32_t& value, const char* tag) override;
  Status readCode(uint32_t& value, uint32_t n, const char* tag) override;
  Status readFlag(bool& flag, const char* tag) override;
  Status readAlignmentBits() override;
  Status skipToByteAlignment() override;
  bool moreRbspData() override { return bits_ != nullptr && hasMoreRbspData(); }

  // Includes the current macroblock while it is being skipped, so the last one of a run shows 1,
  // not 0.
  uint32_t skipRunLeft() const { return skipRunLeft_; }

  // The refinement state, for the decoding context and tests.
  RefinementCodeTables& refinementTables() { return *tables_; }
  // Reads and writes the code tables in `tables` from now on (null: its own again).
  void shareRefinementTables(RefinementCodeTables* tables) { tables_ = tables != nullptr ? tables : &ownTables_; }
  const RefinementStatistics& refinementStatistics() const { return statistics_; }
  const BlockFlagGroups& blockFlagGroups() const { return flagGroups_; }
  bool fragmentStop() const { return fragmentStop_; }
  // The bits this reader reads now: the slice's, or fragment 0's while fragments are open.
  BitReadBuffer* bitReader() const { return bits_; }

 private:
  // The one place that picks the scan of a macroblock.
  const ScanPositions& scansFor(const MbAccess& access) const {
    // Either a field picture or a field macroblock selects the field scan. The coefficients would
    // land in wrong positions if a residual were read before fieldFlag is set.
    return scans_.of(slice_.fieldPicture || access.current->fieldFlag);
  }

  Status readBits(uint32_t& value, uint32_t n) { return bits_->read(value, n); }
  Status skipBits(uint32_t n) {
    uint32_t ignored = 0;
    return bits_->read(ignored, n);
  }
  Status readFlag(bool& flag) {
    uint32_t bit = 0;
    H264_RETURN_ON_ERROR(bits_->readBit(bit));
    flag = bit != 0;
    return Ok;
  }
  Status readUe(uint32_t& value);
  Status readSe(int32_t& value);
  // te() of a syntax element with `range` values (0..range - 1).
  Status readTe(uint32_t& value, uint32_t range);
  bool hasMoreRbspData() const { return bits_->bitsLeft() > 1; }

  // One residual block: coeff_token, levels, total_zeros, run_before. Coefficient i goes to
  // entry positions[i] of both arrays; totalCoeff receives TotalCoeff.
  Status readResidualBlock(int nC, int maxNumCoeff, const uint16_t* positions, int16_t* coefficients,
                           int16_t* levels, int& totalCoeff);
  // Needs the counts of the blocks to the left and above, so it has to run after those blocks are
  // stored.
  int lumaNc(const MbAccess& access, int block) const;
  // component is 0 or 1 and block is 0..3 within it; readChromaBlock splits its 0..7 index that
  // way.
  int chromaNc(const MbAccess& access, int component, int block) const;

  // width4 x height4 4x4 blocks from block (raster) in MvdData, one pair of se().
  Status readMvd(MbAccess& access, int list, int block, int width4, int height4);
  // ref_idx of a partition of width8 x height8 8x8 blocks whose top-left 4x4 block is block.
  Status readRefIdx(MbAccess& access, int list, int block, int width8, int height8);
  // bits is a mask with one bit per 4x4 block in raster order, marking the blocks the flag applies
  // to.
  Status readMotionPredFlag(MbAccess& access, int list, uint16_t bits);

  // Refinement helpers (cavlc_refinement.cpp).
  const ScanPositions& refinementScans(const MacroblockData& accumulated) const {
    return scans_.of(slice_.fieldPicture || accumulated.fieldFlag);
  }
  Status keepCause(const CavlcRefinementCodes& codes, Status status) {
    if (status == Failed && codes.cause() != nullptr) failureCause_ = codes.cause();
    return status;
  }
  Status readSignificanceOf(MbAccess& refinement, MacroblockData& accumulated, const RefinementBlockLocation& block,
                            bool chroma, int position, bool& pendingEnd, uint32_t& count);
  Status readRefinementOf(MbAccess& refinement, MacroblockData& accumulated, const RefinementBlockLocation& block,
                          int position);
  Status refineCoefficient(int16_t& refinement, int16_t accumulated);

  // Borrowed from the caller of startSlice and not freed here, so the buffer has to outlive the
  // reads of the slice.
  BitReadBuffer* bits_ = nullptr;
  bool skipRunActive_ = false;
  // Skipped macroblocks left in the run, counting the current one. At 0 the current macroblock is
  // coded and the next call to isMbSkipped reads a new run.
  uint32_t skipRunLeft_ = 0;
  // Holds both the frame and the field scans, so scansFor can switch between them per macroblock.
  CoefficientScans scans_;

  // Progressive refinement.
  RefinementCodeTables ownTables_;
  RefinementCodeTables* tables_ = &ownTables_;
  RefinementStatistics statistics_;
  BlockFlagGroups flagGroups_;
  bool fragmentStop_ = false;
  BitReadBuffer* sliceBits_ = nullptr;  // the bits given to startSlice
  uint32_t openFragments_ = 0;          // fragments open, this reader's included
  std::unique_ptr<FragmentReaders<CavlcReader>> fragments_;
};

}  // namespace h264
