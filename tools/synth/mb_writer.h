#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "cabac_writer.h"
#include "inter_model.h"
#include "intra_model.h"

namespace synth {

// Macroblock modes and 8x8 block modes, numbered as the macroblock records of the system number
// them.
enum MbModeValue : int {
  ModeSkip = 0,  // P_Skip, B_Skip and B_Direct_16x16
  Mode16x16 = 1,
  Mode16x8 = 2,
  Mode8x16 = 3,
  Mode8x8 = 4,
  Mode8x8Ref0 = 5,
  ModeIntraNxN = 6,
  ModeIntra16 = 7,  // 7 + prediction mode + 4 x chroma cbp + 12 x (luma cbp 15)
  ModePcm = 31,
  ModeIntraBase = 36,
};
enum BlockModeValue : int { BlockDirect = 0, Block8x8 = 8, Block8x4 = 9, Block4x8 = 10, Block4x4 = 11 };

inline bool isIntraMode(int mode) { return mode >= ModeIntraNxN; }

// The syntax of one macroblock as the slice data carries it.
struct MbSyntax {
  bool skipped = false;
  bool baseMode = false;        // base_mode_flag (coded, or inferred by the slice)
  bool inCropWindow = false;    // inside the area of the up-sampled base layer
  int mbMode = ModeSkip;        // the coded type: B_Direct_16x16 is ModeSkip without `skipped`
  int intra16Mode = 0;          // Intra16x16 prediction mode
  int blockModes[4] = {Block8x8, Block8x8, Block8x8, Block8x8};
  uint8_t listUse[4] = {0, 0, 0, 0};  // per 8x8 block: bit 0 list 0, bit 1 list 1
  int8_t refIdx[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};  // ref_idx per 8x8 block (a partition fills its blocks)
  Mv mvd[2][16];                      // per 4x4 block (a sub-partition fills its blocks)
  uint16_t motionPredFlags[2] = {0, 0};  // motion_prediction_flag per 4x4 block (a partition fills its blocks)
  // intra
  uint8_t intra4Modes[16] = {};  // raster
  int chromaMode = 0;
  // residual
  uint32_t cbpLuma = 0;    // four 8x8 bits (Intra16x16: 0 or 15)
  uint32_t cbpChroma = 0;  // 0 to 2
  MbLevels levels;
  bool residualPred = false;  // residual_prediction_flag where it is coded
  bool smoothed = false;      // the smoothed reference flag where it is coded
  uint8_t pcm[384] = {};
  // As the decoder ends up with it, for the intra mode prediction of later macroblocks.
  bool finalIntraNxN = false;   // IntraNxN after decoding (also a rewritten base-mode macroblock)
  bool finalInter = false;      // inter after decoding (constrained intra prediction)
  uint8_t finalIntra4Modes[16] = {};
};

// The slice-level values the macroblock syntax depends on.
struct SliceSyntax {
  int sliceType = 2;  // 0 P, 1 B, 2 I
  bool cabac = false;
  int sliceQp = 26;
  int cabacInitIdc = 0;
  bool scalable = false;  // the enhancement macroblock syntax
  bool hasBase = false;
  bool adaptivePrediction = false;       // base_mode_flag coded
  bool defaultBaseMode = false;
  bool adaptiveMotionPrediction = true;  // motion_prediction_flag coded
  bool defaultMotionPrediction = false;
  bool adaptiveResidualPrediction = false;
  bool useSmoothedRef = false;
  bool avcRewrite = false;
  bool constrainedIntraPred = false;
  int numRefIdxActive[2] = {1, 1};
};

// What later macroblocks' contexts read from a written one: the parser's record of it.
struct MbRecord {
  int32_t slice = -1;
  bool skipped = true;
  bool baseMode = false;
  int mode = ModeSkip;  // skipped and base-mode macroblocks read as ModeSkip
  int blockModes[4] = {Block8x8, Block8x8, Block8x8, Block8x8};
  int8_t refIdx[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};  // as parsed (-1: not read or not used)
  Mv mvd[2][16];
  uint32_t cbpLuma = 0, cbpChroma = 0;
  uint32_t codedBlockBits = 0;  // luma 0-15, Cb AC 16-19, Cr AC 20-23, Cb DC 24, Cr DC 25, Intra16x16 DC 26
  uint8_t totalCoeff[16] = {};
  uint8_t chromaTotalCoeff[2][4] = {};
  int chromaMode = 0;
  bool finalIntraNxN = false;
  bool finalInter = false;
  uint8_t finalIntra4Modes[16] = {};
};

// The macroblocks of one picture's slices: writes slice data in CAVLC or CABAC and keeps the
// records that the contexts of later macroblocks read.
class SliceDataWriter {
 public:
  SliceDataWriter(uint32_t widthInMbs, uint32_t heightInMbs);
  // Starts the data of a slice (the header is already in bits).
  void startSlice(const SliceSyntax& slice, int32_t sliceIndex, h264::BitWriteBuffer& bits);
  void writeMacroblock(uint32_t mb, const MbSyntax& m, bool lastOfSlice);
  // The rbsp trailing bits (CAVLC, after a final skip run; CABAC: already in the last flush).
  void finishSlice();
  const MbRecord& record(uint32_t mb) const { return records_[mb]; }
  // Appends a line per written macroblock: the values its parsed record holds (see the
  // macroblock listing in README.md).
  void setListing(std::string* listing) { listing_ = listing; }
  // The intra 4x4 prediction mode that the decoder predicts for a block (raster) of mb.
  int predictedIntra4Mode(uint32_t mb, uint32_t block, const MbSyntax& current) const;

 private:
  struct Block {
    const MbRecord* mb = nullptr;  // nullptr: not available
    int block = 0;                 // raster 4x4 block (chroma: 0..3) in that macroblock
    bool own = false;
  };
  const MbRecord* neighbourMb(uint32_t mb, int dx, int dy) const;
  Block lumaNeighbour(uint32_t mb, int block, int dx, int dy) const;
  Block chromaNeighbour(uint32_t mb, int block, int dx, int dy) const;
  bool isBSlice() const { return slice_.sliceType == 1; }
  bool isISlice() const { return slice_.sliceType == 2; }
  bool coded(const MbSyntax& m, const char* what) const;

  void writeSkip(uint32_t mb, bool skipped);
  void writeFlagCoded(bool value, int ctxIdx);
  void writeMbType(uint32_t mb, const MbSyntax& m);
  void writeIntraMbTypeBins(int ctxBase, bool prefixInP, const MbSyntax& m, uint32_t mb);
  void writeSubMbTypes(const MbSyntax& m);
  void writeMotion(uint32_t mb, const MbSyntax& m, bool enhancement);
  void writeRefIdx(uint32_t mb, const MbSyntax& m, int list, int block, int value);
  void writeMvd(uint32_t mb, int list, int block, Mv mvd);
  void writeIntraModes(uint32_t mb, const MbSyntax& m);
  void writeResidual(uint32_t mb, const MbSyntax& m);
  void writeCbp(uint32_t mb, const MbSyntax& m);
  void writeLumaBlock(uint32_t mb, int cat, int block, const int16_t* levels, int count);
  void writeChromaDc(uint32_t mb, int component, const int16_t* levels);
  void writeChromaAc(uint32_t mb, int component, int block, const int16_t* levels);
  void writeCabacBlock(int cat, int cbfCtx, const int16_t* levels, int count);
  int lumaNc(uint32_t mb, int block) const;
  int chromaNc(uint32_t mb, int component, int block) const;
  int codedBlockCondition(const MbRecord* n, int bit) const;
  void list(uint32_t mb, const MbSyntax& m);

  uint32_t widthInMbs_, heightInMbs_;
  std::vector<MbRecord> records_;
  SliceSyntax slice_;
  int32_t sliceIndex_ = 0;
  h264::BitWriteBuffer* bits_ = nullptr;
  CabacWriter cabac_;
  uint32_t pendingSkips_ = 0;
  uint32_t currentMb_ = 0;
  MbRecord* current_ = nullptr;  // the record of the macroblock being written
  std::string* listing_ = nullptr;
  int8_t codedIntraModes_[16] = {};  // prev_intra4x4_pred_mode_flag (-1) or rem_intra4x4_pred_mode
};

// The coded mb_type of a macroblock for its slice type, and its sub_mb_type values.
uint32_t codedMbType(const MbSyntax& m, int sliceType);
uint32_t codedSubMbType(const MbSyntax& m, int block, int sliceType);

}  // namespace synth
