#pragma once
#include <cstdint>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/status.h"

namespace h264 {

class SliceHeader;
struct MacroblockData;
struct MbAccess;

// The slice-level values that the macroblock readers and the parser consult per macroblock,
// taken from the slice header once per slice.
struct MbSliceParameters {
  int32_t sliceType = 2;               // P 0, B 1, I 2
  uint32_t nalUnitType = 1;
  uint32_t numRefIdxActive[2] = {0, 0};
  uint32_t picSizeInMbs = 0;
  bool fieldPicture = false;
  bool mbaffFrame = false;
  bool transform8x8Mode = false;       // transform_8x8_mode_flag of the picture parameter set
  bool direct8x8Inference = false;     // direct_8x8_inference_flag of the sequence parameter set
  bool entropyCodingMode = false;      // entropy_coding_mode_flag

  // Inter-layer prediction of a scalable-layer slice (nal_unit_type 20 and 21), as the header
  // gives it; an AVC slice or one without a base layer has the header's defaults.
  bool hasBase = false;                     // base_id names a base layer
  bool adaptivePrediction = false;          // adaptive_prediction_flag
  bool defaultBaseMode = true;              // default_base_mode_flag
  bool adaptiveMotionPrediction = true;     // adaptive_motion_prediction_flag
  bool defaultMotionPrediction = false;     // default_motion_prediction_flag
  bool adaptiveResidualPrediction = false;  // adaptive_residual_prediction_flag
  bool useSmoothedRef = true;               // use_smoothed_ref_flag
  bool avcRewrite = false;                  // AVC_rewrite_flag

  bool isP() const { return sliceType == 0; }
  bool isB() const { return sliceType == 1; }
  bool isI() const { return sliceType == 2; }
  bool isBaseLayer() const { return nalUnitType == 1 || nalUnitType == 5; }

  static MbSliceParameters fromHeader(const SliceHeader& header);
};

// Block kinds of readLumaBlock and readChromaBlock.
namespace ResidualKind {
inline constexpr int LumaDc = 0;     // Intra16x16 DC (16 coefficients)
inline constexpr int LumaAc = 1;     // Intra16x16 AC (15 coefficients)
inline constexpr int Luma4x4 = 2;    // 16 coefficients
inline constexpr int ChromaDc = 3;   // 4 coefficients; block / 4 is the component
inline constexpr int ChromaAc = 4;   // 15 coefficients; block 0..7 (Cb 0-3, Cr 4-7)
inline constexpr int Luma8x8 = 5;    // a luma 8x8 block read whole (refinement significance runs, CABAC)
}  // namespace ResidualKind

// One operation per syntax element of the macroblock layer, implemented by the CAVLC and the
// CABAC reader; the parser drives either the same way. The operations keep the slot order in
// which they are declared. Unless stated, `block` arguments of partition operations are the
// raster 4x4 index of the partition's top-left 4x4 block (16x8: 0, 8; 8x16: 0, 2; 8x8: 0, 2,
// 8, 10; sub-partitions: their own top-left 4x4 block); `list` is 0 or 1.
//
// Operations 37 to 67 serve progressive refinement slices (see their block below); a reader that
// does not provide one fails it with the cause kRefinementNotBuilt.
class MbSymbolReader {
 public:
  virtual ~MbSymbolReader() = default;                                           // 0

  // Stores skipFlag; skipped is false in I slices.
  virtual Status isMbSkipped(MbAccess& access, bool& skipped) = 0;               // 1
  virtual Status readBaseModeFlag(MbAccess& access, bool& flag) = 0;             // 2
  virtual Status isEndOfSlice(bool& end) = 0;                                    // 3
  // Four sub_mb_type into blockModes and listUsage.
  virtual Status readSubMbTypes(MbAccess& access) = 0;                           // 4
  // mb_type into mbMode and listUsage.
  virtual Status readMbType(MbAccess& access) = 0;                               // 5
  virtual Status readResidualPredFlag(MbAccess& access) = 0;                     // 6
  virtual Status readResidualPredFlagRefinement(MbAccess& access, uint32_t context) = 0;  // 7
  virtual Status readSmoothedRefFlag(MbAccess& access) = 0;                      // 8
  // Motion vector differences into every MvdData entry the partition covers.
  virtual Status readMvd4x4(MbAccess& access, int list, int block) = 0;          // 9
  virtual Status readMvd4x8(MbAccess& access, int list, int block) = 0;          // 10
  virtual Status readMvd8x4(MbAccess& access, int list, int block) = 0;          // 11
  virtual Status readMvd8x8(MbAccess& access, int list, int block) = 0;          // 12
  virtual Status readMvd8x16(MbAccess& access, int list, int block) = 0;         // 13
  virtual Status readMvd16x8(MbAccess& access, int list, int block) = 0;         // 14
  virtual Status readMvd16x16(MbAccess& access, int list, int block) = 0;        // 15
  // coded_block_pattern into cbpBits.
  virtual Status readCbp(MbAccess& access) = 0;                                  // 16
  // ref_idx, stored as ref_idx + 1 in the refIdx entries the partition covers.
  virtual Status readRefIdx8x8(MbAccess& access, int list, int block) = 0;       // 17
  virtual Status readRefIdx8x16(MbAccess& access, int list, int block) = 0;      // 18
  virtual Status readRefIdx16x8(MbAccess& access, int list, int block) = 0;      // 19
  virtual Status readRefIdx16x16(MbAccess& access, int list, int block) = 0;     // 20
  // motion_prediction_flag into the partition's motionPredFlags bits.
  virtual Status readMotionPredFlag8x8(MbAccess& access, int list, int block) = 0;    // 21
  virtual Status readMotionPredFlag8x16(MbAccess& access, int list, int block) = 0;   // 22
  virtual Status readMotionPredFlag16x8(MbAccess& access, int list, int block) = 0;   // 23
  virtual Status readMotionPredFlag16x16(MbAccess& access, int list, int block) = 0;  // 24
  // kind ChromaDc: block 0 (Cb) or 4 (Cr); kind ChromaAc: chroma 4x4 block 0..7.
  virtual Status readChromaBlock(MbAccess& access, int block, int kind) = 0;     // 25
  // Luma 4x4 block (raster index) of kind LumaDc (block 0), LumaAc or Luma4x4. A block without
  // coefficients clears its bit in cbp.
  virtual Status readLumaBlock(MbAccess& access, int block, int kind, uint32_t& cbp) = 0;  // 26
  // mb_qp_delta into qp.
  virtual Status readQpDelta(MbAccess& access) = 0;                              // 27
  // Intra 4x4 mode of a raster 4x4 block: -1 for the predicted mode, else rem_intra4x4_pred_mode.
  virtual Status readIntra4x4Mode(MbAccess& access, int block) = 0;              // 28
  virtual Status readChromaPredMode(MbAccess& access) = 0;                       // 29
  // mb_field_decoding_flag of an MBAFF pair.
  virtual Status readFieldFlag(MbAccess& access) = 0;                            // 30
  virtual Status readPcm(MbAccess& access) = 0;                                  // 31
  virtual Status startSlice(const SliceHeader& header, BitReadBuffer& bits) = 0; // 32
  virtual Status finishSlice() = 0;                                              // 33
  virtual Status readTransformSizeFlag(MbAccess& access) = 0;                    // 34
  // Luma 8x8 block block8x8 (raster 0..3) whose top-left 4x4 block is block4x4.
  virtual Status readLuma8x8Block(MbAccess& access, int block4x4, int block8x8) = 0;  // 35
  // Intra 8x8 mode of the 8x8 block with top-left 4x4 block `block`, repeated in its four entries.
  virtual Status readIntra8x8Mode(MbAccess& access, int block) = 0;              // 36

  // ---------------------------------------------------------------------------------------
  // Progressive refinement (slots 37 to 67), called by the refinement decoder.
  //
  // `refinement` is the access of the refinement macroblock R (in the refinement control; its
  // neighbours are those the CABAC contexts read), `accumulated` the macroblock A it refines.
  // Coefficients are read from and written to the first value of the CoefficientStore entries
  // (`coefficient`), never the `level` copy: A's are only read (zero or not, and the sign), R's
  // receive the refinement values. Inside a block a coefficient is named by its scan position,
  // in the frame scan, or the field scan when the slice is a field picture or A is a field
  // macroblock:
  //   luma 4x4 block (raster index `block`): positions 0..15, entry 16 * block + scan;
  //   when A uses the 8x8 transform, CAVLC reads a luma 4x4 block as part s (0..3, the block's
  //     place in the 8x8 block's coding order 0, 1, 4, 5) of 8x8 block b: position j (0..15)
  //     is 8x8 scan position 4j + s, entry 64 * b + scan8x8(4j + s);
  //   luma 8x8 block (raster 0..3): positions 0..63, entry 64 * block8x8 + scan8x8;
  //   chroma DC of component m (0 Cb, 1 Cr): positions 0..3, the DC entry of chroma block j;
  //   chroma AC block (0..7, Cb 0-3, Cr 4-7): positions 1..15, entry 256 + 16 * block + scan.
  // A coefficient "became significant in this slice" when A's value is 0 and R's is not.
  //
  // Every read is all or nothing: when it fails (a read past the end of the data, an invalid
  // code), R, A and the reader's statistics are left as they were, so that a cut refinement
  // packet ends exactly after the symbols before the cut. A read past the end follows the bit
  // reader's soft-end switch (BitReadBuffer::ReadStop, or EndOfBits with the switch on); the
  // CABAC engine reports EndOfBits. Invalid arguments are Failed.
  //
  // State a reader keeps for these slots: the code tables of the slice (RefinementCodeTables,
  // shared with its fragment readers), its refinement-symbol statistics and luma block flag
  // counts (CAVLC), the fragment readers, and the fragment stop flag.

  // 37: the cycle at which chroma starts, T = 1, 2 or 3.
  virtual Status readChromaStartCycle(uint32_t& cycle);
  // 38: a refinement QP delta (-26..25, else Failed); R's qp = (predictor + delta + 52) mod 52.
  virtual Status readRefinementQpDelta(MbAccess& refinement, uint8_t predictor);
  // 39: transform_size_8x8_flag into R and A.
  virtual Status readRefinementTransformSizeFlag(MbAccess& refinement, MacroblockData& accumulated);
  // 40: the end flag of a refinement slice (CAVLC: always true, reads nothing).
  virtual Status readRefinementEndFlag(bool& end);
  // 41 (CABAC only; CAVLC Failed): the significance of 8x8 position `position` (0..63), whose A
  // value must be 0 (else Failed); first sets the four 4x4 bits of the 8x8 block in A's
  // codedBlockBits (also when the read then fails). pendingEnd in: a coefficient of the block became significant earlier in
  // this slice; out: the block has no further significant coefficient. When it is not the end,
  // R's value at `position` is 0 (not significant) or the new coefficient's level.
  virtual Status readLuma8x8Significance(MbAccess& refinement, MacroblockData& accumulated, int block8x8,
                                         int position, bool& pendingEnd);
  // 42: the refinement of the coefficient at 8x8 position `position` (0..63) of 8x8 block
  // block8x8, whose A value is not 0: R's value becomes -1, 0 or +1 (0 unchanged, A's sign,
  // the opposite sign). `context` is the coefficient's refinementContext (CABAC reads it,
  // 0..10, else Failed).
  virtual Status readLuma8x8Refinement(MbAccess& refinement, MacroblockData& accumulated, int block8x8,
                                       int position, uint32_t context);
  // 43: the next significance run of luma block `block` (raster 4x4; a part of an 8x8 block
  // when A uses the 8x8 transform: CAVLC only, CABAC Failed) from `position` (0..15, the first
  // undecided position, whose A value must be 0). pendingEnd in: a coefficient of the block
  // became significant earlier in this slice; out: end of block. count: the number of positions
  // with A value 0 from `position` that the run decides (the last one holds the new
  // coefficient, written into R); 0 at the end of the block. CAVLC may also give earlier new
  // coefficients of the block their magnitudes (above 1) in R.
  virtual Status readLumaSignificance(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                                      bool& pendingEnd, uint32_t& count);
  // 44: as 42 for luma 4x4 block `block` (raster), position 0..15 (never a part of an 8x8
  // block: with the 8x8 transform the decoder uses 42).
  virtual Status readLumaRefinement(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                                    uint32_t context);
  // 45: as 43 for kind ResidualKind::ChromaDc (`block` = component 0 or 1, positions 0..3) or
  // ResidualKind::ChromaAc (`block` = chroma block 0..7, positions 1..15).
  virtual Status readChromaSignificance(MbAccess& refinement, MacroblockData& accumulated, int kind, int block,
                                        int position, bool& pendingEnd, uint32_t& count);
  // 46: as 44 for a chroma coefficient, kind and block as in 45.
  virtual Status readChromaRefinement(MbAccess& refinement, MacroblockData& accumulated, int kind, int block,
                                      int position, uint32_t context);
  // 47: the coded flag of luma 4x4 block `block` (raster); a set flag sets bit `block` of R's
  // and A's codedBlockBits. CAVLC reads the flags of an 8x8 block as one group when called for
  // its first 4x4 block (0, 2, 8 or 10) and gives the group's flags for the other three, which
  // must follow in coding order (else Failed).
  virtual Status readLumaBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded);
  // 48: the chroma DC coded flag of component 0 or 1; a set flag sets bit 24 + component of
  // R's and A's codedBlockBits.
  virtual Status readChromaDcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int component,
                                       bool& coded);
  // 49: the chroma AC coded flag of chroma block 0..7; a set flag sets bit 16 + block.
  virtual Status readChromaAcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded);
  // 50: chroma cbp bit 0 (CAVLC reads nothing: R's chroma cbp >= 1); when set, the chroma cbp
  // fields of R's and A's cbpBits are or-ed with 1.
  virtual Status readChromaCbpBit0(MbAccess& refinement, MacroblockData& accumulated, bool& bit);
  // 51: chroma cbp bit 1 (CAVLC reads nothing: R's chroma cbp is 2); when set, both chroma cbp
  // fields become 2.
  virtual Status readChromaCbpBit1(MbAccess& refinement, MacroblockData& accumulated, bool& bit);
  // 52: the luma cbp bit of 8x8 block block8x8 (raster 0..3), whose top-left 4x4 block is
  // `block` (0, 2, 8, 10). CAVLC reads nothing: when R has the bit, A gets it too. CABAC reads
  // the bit; when set, R and A get it. Getting the bit sets the 8x8 block's luma cbp bit and
  // its four 4x4 bits in cbpBits.
  virtual Status readLuma8x8CbpBit(MbAccess& refinement, MacroblockData& accumulated, int block,
                                   int block8x8);
  // 53: at the slice start (CAVLC: resets the statistics and the block flag counts and reads
  // the luma end-of-block table; CABAC: nothing).
  virtual Status startLumaPasses();
  // 54: CAVLC reads the chroma end-of-block table; CABAC nothing.
  virtual Status startChromaPasses();
  // 55: CAVLC reads the significance code table (size must be 16); CABAC nothing.
  virtual Status readSignificanceCodeTable(uint32_t size);
  // 56: whether bit `block` of R's codedBlockBits is set (block 0..31).
  virtual bool isBlockCoded(const MacroblockData& refinement, int block);
  // 57: the end of a macroblock in fragment mode: CAVLC updates the statistics of the readers
  // of fragments 0 .. fragmentCount - 1 (at most the open ones); CABAC nothing.
  virtual Status finishMbAllFragments(uint32_t fragmentCount);
  // 58: the end of a macroblock in cycle mode: CAVLC updates this reader's statistics.
  virtual Status finishMb();
  // 59: the end of a cycle (nothing).
  virtual Status finishCycle();
  // 60: the end of the luma part of a slice with separate chroma. CAVLC reads nothing and is
  // Failed unless it is on a byte boundary; CABAC restarts its engine at the byte after the
  // last one the engine has taken.
  virtual Status finishLumaPart();
  // 61: CAVLC keeps the value (fragmentStop()); CABAC nothing.
  virtual Status setFragmentStop(bool stop);
  // 62: CAVLC resets the statistics (startSlice does too); CABAC initialises its contexts for
  // the slice again and restarts its engine as finishLumaPart does.
  virtual Status resetRefinementStatistics();
  // 63 (fragment mode): the refinement of the coefficient at `position` of a block whose
  // coefficients are refinement[scan[p]] and accumulated[scan[p]] (R's and A's CoefficientStore
  // from the block's first entry, scan the block's offsets by scan position, or arrays the
  // caller gathered with its own scan). A's value there must not be 0. R's value becomes -1, 0
  // or +1 as in 42.
  virtual Status readRefinementSymbol(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan,
                                      int position, uint32_t context);
  // 64 (fragment mode): the significance run at `position` (A value 0) of a block addressed as
  // in 63; `lastZero` is the block's last position with A value 0, `start` its first position
  // (1 for chroma AC), `kind` ResidualKind::Luma4x4 (also a part of an 8x8 block read as four
  // parts), ChromaDc, ChromaAc or Luma8x8 (CABAC only), `first` no run was read yet in this
  // block. Out: end of block, or run (the number of positions with A value 0 before the new
  // coefficient) and level (the new coefficient, -1 or +1; 0 at the end of the block). The run
  // never passes lastZero. When the coefficient falls on lastZero (CAVLC) the read writes it
  // into R itself and reports the end. CAVLC may give earlier new coefficients of the block
  // their magnitudes in R.
  virtual Status readSignificanceRun(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan,
                                     int position, int lastZero, int start, int kind, bool first, uint32_t& run,
                                     int32_t& level, bool& end);
  // 65: makes the readers of the slice's fragments (the bit reader's fragment table): with
  // `all` one per fragment (fragmentCount = their number, at most 12), else only fragment 0
  // (fragmentCount = 1). This reader stays the reader of fragment 0, limited to that
  // fragment's bits; each further fragment gets a reader of the same kind started on it for
  // the slice `header` (CAVLC with statistics of its own, CABAC with contexts and engine of
  // its own), sharing this reader's code tables. Called after the slice-start reads (53 to 55
  // and the CBP first flags) and before any other read of the slice's macroblocks.
  virtual Status openFragments(const SliceHeader& header, uint32_t& fragmentCount, bool all);
  // 66: ends the fragment readers; this reader reads the slice's bit reader again.
  virtual Status closeFragments();
  // 67: the reader of fragment j (this one for 0) while fragments are open; null for j at or
  // beyond the open fragment count.
  virtual MbSymbolReader* selectFragment(uint32_t fragment);

  // The parameters of the slice given to startSlice.
  const MbSliceParameters& sliceParameters() const { return slice_; }

  // Why the last refinement read failed, for the faults that name a cause (null otherwise;
  // cleared by startSlice).
  const char* failureCause() const { return failureCause_; }
  static constexpr const char* kMagnitudeWithoutCoefficient =
      "a refinement magnitude code in a block without a new coefficient";
  static constexpr const char* kMagnitudeAboveMaximum = "a refinement magnitude above the largest its code allows";
  static constexpr const char* kRunBeyondBlock = "a refinement significance run beyond the end of its block";
  static constexpr const char* kTableBeyondEntries = "a refinement end-of-block table longer than its entries";
  // The cause of a refinement operation that a reader does not provide (both readers of the
  // library provide them all).
  static constexpr const char* kRefinementNotBuilt = "progressive refinement symbols are not read yet";

 protected:
  // The body of every refinement operation that a reader does not provide.
  Status refinementNotBuilt() {
    noteRefinementNotBuilt();
    return Failed;
  }
  void noteRefinementNotBuilt() { failureCause_ = kRefinementNotBuilt; }

  MbSliceParameters slice_;
  const char* failureCause_ = nullptr;
};

}  // namespace h264
