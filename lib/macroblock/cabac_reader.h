#pragma once
#include <cstdint>
#include <memory>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/status.h"
#include "macroblock/cabac_decoder.h"
#include "macroblock/cabac_tables.h"
#include "macroblock/coefficient_scans.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_symbol_reader.h"
#include "macroblock/refinement_codes.h"

namespace h264 {

// Where the context models of CabacReader live. The models of the standard's syntax elements
// sit at their ctxIdx (0..459, the 4:2:0 contexts of Tables 9-12 to 9-33); the models of the
// scalable-extension flags and of progressive refinement follow them.
namespace CabacContext {
inline constexpr int StandardCount = 460;
inline constexpr int BaseMode = 460;            // base_mode_flag, 4 models
inline constexpr int MotionPrediction = 464;    // motion_prediction_flag, 2 rows (list) x 4
inline constexpr int ResidualPrediction = 472;  // residual_prediction_flag, 4 models
inline constexpr int SmoothedReference = 476;   // smoothed reference flag, 1 model
inline constexpr int Refinement1 = 477;         // progressive refinement symbols, 22 models
inline constexpr int Refinement2 = 499;         // 10 models, initialised only
inline constexpr int Refinement3 = 509;         // 8 x 4 models, initialised only
inline constexpr int Refinement4 = 541;         // 3 x 4 models, initialised only
// Refinement significance runs of chroma AC blocks take their significance and last contexts
// by scan position (1..14); position 14 lies beyond the standard's 14 contexts of the category
// and has a model of its own in each set.
inline constexpr int RefinementChromaAcSignificance14 = 553;
inline constexpr int RefinementChromaAcLast14 = 554;
inline constexpr int Count = 555;
}  // namespace CabacContext

// The CABAC implementation of the macroblock symbol reader: every element binarised and its
// contexts chosen as clause 9.3 of H.264 gives them, over the engine of cabac_decoder.h.
// Neighbours come from the MbAccess (their records as parsed so far in the slice), so MBAFF
// pairs are handled where MbAccess locates neighbours. Each operation returns EndOfBits when the
// engine has read beyond the slice data.
class CabacReader final : public MbSymbolReader {
 public:
  CabacReader();
  ~CabacReader() override;
  static Status create(CabacReader*& reader);
  static Status destroy(CabacReader* reader);

  Status isMbSkipped(MbAccess& access, bool& skipped) override;
  Status readBaseModeFlag(MbAccess& access, bool& flag) override;
  Status isEndOfSlice(bool& end) override;
  Status readSubMbTypes(MbAccess& access) override;
  Status readMbType(MbAccess& access) override;
  Status readResidualPredFlag(MbAccess& access) override;
  Status readResidualPredFlagRefinement(MbAccess& access, uint32_t context) override;
  Status readSmoothedRefFlag(MbAccess& access) override;
  Status readMvd4x4(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 1, 1); }
  Status readMvd4x8(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 1, 2); }
  Status readMvd8x4(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 2, 1); }
  Status readMvd8x8(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 2, 2); }
  Status readMvd8x16(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 2, 4); }
  Status readMvd16x8(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 4, 2); }
  Status readMvd16x16(MbAccess& access, int list, int block) override { return readMvd(access, list, block, 4, 4); }
  Status readCbp(MbAccess& access) override;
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
  Status finishSlice() override { return Ok; }
  Status readTransformSizeFlag(MbAccess& access) override;
  Status readLuma8x8Block(MbAccess& access, int block4x4, int block8x8) override;
  Status readIntra8x8Mode(MbAccess& access, int block) override;

  // Progressive refinement (cabac_refinement.cpp); the contracts are MbSymbolReader's.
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
  Status startLumaPasses() override { return Ok; }
  Status startChromaPasses() override { return Ok; }
  Status readSignificanceCodeTable(uint32_t) override { return Ok; }
  Status finishMbAllFragments(uint32_t) override { return Ok; }
  Status finishMb() override { return Ok; }
  Status finishCycle() override { return Ok; }
  Status finishLumaPart() override { return restartEngine(); }
  Status setFragmentStop(bool) override { return Ok; }
  Status resetRefinementStatistics() override;
  Status readRefinementSymbol(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan, int position,
                              uint32_t context) override;
  Status readSignificanceRun(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan, int position,
                             int lastZero, int start, int kind, bool first, uint32_t& run, int32_t& level,
                             bool& end) override;
  Status openFragments(const SliceHeader& header, uint32_t& fragmentCount, bool all) override;
  Status closeFragments() override;
  MbSymbolReader* selectFragment(uint32_t fragment) override;

  // The refinement state, for the decoding context and tests.
  RefinementCodeTables& refinementTables() { return *tables_; }
  // Reads and writes the CABAC last position in `tables` from now on (null: its own again).
  void shareRefinementTables(RefinementCodeTables* tables) { tables_ = tables != nullptr ? tables : &ownTables_; }

  // The context models (CabacContext layout), for refinement decoding and tests.
  CabacModel* contexts() { return contexts_; }
  const CabacModel* contexts() const { return contexts_; }
  CabacDecoder& engine() { return engine_; }
  bool lastQpDeltaNonZero() const { return lastQpDeltaNonZero_; }

  // The initial state of every context model for a slice QP (clipped to 0..51) and
  // cabac_init_idc (kCabacInitIdcIntra for I slices).
  static void initialiseContexts(CabacModel* contexts, int sliceQp, int cabacInitIdc);

  // condTermFlagN of ref_idx (9.3.3.1.1.6) and absMvdComp of mvd component 0 or 1 (9.3.3.1.1.7)
  // for the neighbouring partition n of the current macroblock; mbaff is the picture's MBAFF flag.
  static int refIdxCondition(const MacroblockData& current, bool mbaff, const NeighbourBlock& n, int list);
  static uint32_t absMvdComponent(const MacroblockData& current, bool mbaff, const NeighbourBlock& n, int list,
                                  int component);

 private:
  bool fieldCoded(const MbAccess& access) const { return slice_.fieldPicture || access.current->fieldFlag; }
  const ScanPositions& scansFor(const MbAccess& access) const {
    return scans_.of(fieldCoded(access));
  }

  // Macroblocks A (left) and B (above) of the current macroblock (clause 6.4.11.1).
  const MacroblockData* mbA(const MbAccess& access) const {
    return access.mbaff ? access.lumaNeighbour(-1, 0).mb : access.left;
  }
  const MacroblockData* mbB(const MbAccess& access) const {
    return access.mbaff ? access.lumaNeighbour(0, -1).mb : access.above;
  }

  uint32_t decodeMbTypeI(const MbAccess& access);  // 0..25
  uint32_t decodeIntraSuffix(int ctxIdxOffset);     // 0..25 after the intra prefix of P and B
  uint32_t decodeMbTypeP();                          // 0..4, 5.. intra
  uint32_t decodeMbTypeB(const MbAccess& access);    // 0..22, 23.. intra

  Status readMvd(MbAccess& access, int list, int block, int width4, int height4);
  Status readRefIdx(MbAccess& access, int list, int block, int width8, int height8);
  Status readMotionPredFlag(MbAccess& access, int list, uint16_t bits);
  Status decodeMvdComponent(int ctxIdxOffset, uint32_t absSum, int32_t& value);

  // coded_block_flag condition of a neighbouring block whose macroblock is n (9.3.3.1.1.9):
  // `bit` is the block's codedBlockBits bit inside that macroblock.
  int codedBlockCondition(const MbAccess& access, const MacroblockData* n, int bit) const;
  int lumaBlockFlagIncrement(const MbAccess& access, int block, uint32_t ownBits) const;
  int chromaAcFlagIncrement(const MbAccess& access, int component, int block) const;
  int mbFlagIncrement(const MbAccess& access, int bit) const;

  // The significance map and levels of one block of category Cat (coded_block_flag already
  // read). Coefficient values (and levels, unless null) are written only when the block was read
  // completely; returns the count of non-zero coefficients in `count`.
  template <int Cat>
  Status readCoefficients(bool field, const uint16_t* positions, int16_t* coefficients, int16_t* levels, int& count);

  // coded_block_pattern conditions (9.3.3.1.1.4): of the luma bin for the neighbouring 8x8 block
  // n, and of a chroma bin needing a chroma cbp of atLeast for the neighbouring macroblock n.
  static int lumaCbpCondition(const NeighbourBlock& n) {
    if (!n.available || n.mb->mbMode == IntraPcm) return 0;
    return ((CbpBits::lumaCbp(n.mb->cbpBits) >> (((n.yW >> 3) << 1) | (n.xW >> 3))) & 1) != 0 ? 0 : 1;
  }
  static int chromaCbpCondition(const MbAccess& access, const MacroblockData* n, uint32_t atLeast) {
    if (!access.isAvailable(n)) return 0;
    if (n->mbMode == IntraPcm) return 1;
    return CbpBits::chromaCbp(n->cbpBits) >= atLeast ? 1 : 0;
  }

  // Refinement helpers (cabac_refinement.cpp).
  Status startEngineOn(BitReadBuffer& bits);
  // The engine again from the byte after the last one it has taken.
  Status restartEngine();
  // The significance and last models of a refinement block kind at a scan position (frame
  // sets), null where the kind has none.
  CabacModel* refinementSignificanceModel(int cat, int position);
  CabacModel* refinementLastModel(int cat, int position);
  // Sign (bypass) and level of a new refinement coefficient.
  Status decodeRefinementLevel(int cat, int32_t& level);
  // The refinement bins of a significant coefficient with context `context`.
  Status decodeRefinement(int16_t& refinement, int16_t accumulated, uint32_t context);
  Status readSignificanceOf(MbAccess& refinement, MacroblockData& accumulated, const RefinementBlockLocation& block,
                            int cat, int position, bool& pendingEnd, uint32_t& count);
  Status readRefinementOf(MbAccess& refinement, MacroblockData& accumulated, const RefinementBlockLocation& block,
                          int position, uint32_t context);
  const ScanPositions& refinementScans(const MacroblockData& accumulated) const {
    return scans_.of(slice_.fieldPicture || accumulated.fieldFlag);
  }

  CabacDecoder engine_;
  BitReadBuffer* bits_ = nullptr;
  bool lastQpDeltaNonZero_ = false;
  alignas(64) CabacModel contexts_[CabacContext::Count] = {};
  CoefficientScans scans_;

  // Progressive refinement.
  int sliceQp_ = 26;
  int initIdc_ = kCabacInitIdcIntra;
  BitReadBuffer engineStartBits_;  // the bits as they were where the engine was last started
  BitReadBuffer restartBits_;      // the bits of the engine after a restart
  RefinementCodeTables ownTables_;
  RefinementCodeTables* tables_ = &ownTables_;
  BitReadBuffer* sliceBits_ = nullptr;  // the bits given to startSlice
  uint32_t openFragments_ = 0;          // fragments open, this reader's included
  std::unique_ptr<FragmentReaders<CabacReader>> fragments_;
};

}  // namespace h264
