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
}  // namespace ResidualKind

// One operation per syntax element of the macroblock layer, implemented by the CAVLC and the
// CABAC reader; the parser drives either the same way. The operations keep the slot order in
// which they are declared. Unless stated, `block` arguments of partition operations are the
// raster 4x4 index of the partition's top-left 4x4 block (16x8: 0, 8; 8x16: 0, 2; 8x8: 0, 2,
// 8, 10; sub-partitions: their own top-left 4x4 block); `list` is 0 or 1.
//
// Operations 37 to 67 serve progressive refinement slices; their exact arguments belong to the
// refinement decoder, which is not built yet: until a reader provides them, each fails through
// refinementNotBuilt with the cause kRefinementNotBuilt.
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

  // Progressive refinement. `refinement` is the refinement macroblock, `accumulated` the
  // macroblock it refines.
  virtual Status readChromaStartCycle(uint32_t&) { return refinementNotBuilt(); }                              // 37
  virtual Status readRefinementQpDelta(MbAccess&, uint8_t) { return refinementNotBuilt(); }                    // 38
  virtual Status readRefinementTransformSizeFlag(MbAccess&, MacroblockData&) { return refinementNotBuilt(); }  // 39
  virtual Status readRefinementEndFlag(bool&) { return refinementNotBuilt(); }                                 // 40
  virtual Status readLuma8x8Significance(MbAccess&, MacroblockData&, int, int, bool&) {  // 41
    return refinementNotBuilt();
  }
  virtual Status readLuma8x8Refinement(MbAccess&, MacroblockData&, int, int, uint32_t) {  // 42
    return refinementNotBuilt();
  }
  virtual Status readLumaSignificance(MbAccess&, MacroblockData&, int, int, bool&, uint32_t&) {  // 43
    return refinementNotBuilt();
  }
  virtual Status readLumaRefinement(MbAccess&, MacroblockData&, int, int, uint32_t) {  // 44
    return refinementNotBuilt();
  }
  virtual Status readChromaSignificance(MbAccess&, MacroblockData&, int, int, int, bool&, uint32_t&) {  // 45
    return refinementNotBuilt();
  }
  virtual Status readChromaRefinement(MbAccess&, MacroblockData&, int, int, int, uint32_t) {  // 46
    return refinementNotBuilt();
  }
  virtual Status readLumaBlockFlag(MbAccess&, MacroblockData&, int, bool&) { return refinementNotBuilt(); }      // 47
  virtual Status readChromaDcBlockFlag(MbAccess&, MacroblockData&, int, bool&) { return refinementNotBuilt(); }  // 48
  virtual Status readChromaAcBlockFlag(MbAccess&, MacroblockData&, int, bool&) { return refinementNotBuilt(); }  // 49
  virtual Status readChromaCbpBit0(MbAccess&, MacroblockData&, bool&) { return refinementNotBuilt(); }           // 50
  virtual Status readChromaCbpBit1(MbAccess&, MacroblockData&, bool&) { return refinementNotBuilt(); }           // 51
  virtual Status readLuma8x8CbpBit(MbAccess&, MacroblockData&, int, int) { return refinementNotBuilt(); }        // 52
  virtual Status startLumaPasses() { return refinementNotBuilt(); }                                              // 53
  virtual Status startChromaPasses() { return refinementNotBuilt(); }                                            // 54
  virtual Status readSignificanceCodeTable(uint32_t) { return refinementNotBuilt(); }                            // 55
  // Whether the refinement macroblock's block carries coefficients.
  virtual bool isBlockCoded(const MacroblockData& refinement, int block);         // 56
  virtual Status finishMbAllFragments(uint32_t) { return refinementNotBuilt(); }  // 57
  virtual Status finishMb() { return refinementNotBuilt(); }                      // 58
  virtual Status finishCycle() { return refinementNotBuilt(); }                   // 59
  virtual Status finishLumaPart() { return refinementNotBuilt(); }                // 60
  virtual Status setFragmentStop(bool) { return refinementNotBuilt(); }           // 61
  virtual Status resetRefinementStatistics() { return refinementNotBuilt(); }     // 62
  virtual Status readRefinementSymbol(int16_t*, const int16_t*, const uint8_t*, int, uint32_t) {  // 63
    return refinementNotBuilt();
  }
  virtual Status readSignificanceRun(int16_t*, const int16_t*, const uint8_t*, int, int, int, int, bool, uint32_t&,
                                     int32_t&, bool&) {  // 64
    return refinementNotBuilt();
  }
  virtual Status openFragments(const SliceHeader&, uint32_t&, bool) { return refinementNotBuilt(); }  // 65
  virtual Status closeFragments() { return refinementNotBuilt(); }                                    // 66
  virtual MbSymbolReader* selectFragment(uint32_t) {                                                  // 67
    noteRefinementNotBuilt();
    return nullptr;
  }

  // The parameters of the slice given to startSlice.
  const MbSliceParameters& sliceParameters() const { return slice_; }

  static constexpr const char* kRefinementNotBuilt = "progressive refinement symbols are not read yet";
  // Why the last operation failed when it names a cause (null otherwise).
  const char* failureCause() const { return failureCause_; }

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
