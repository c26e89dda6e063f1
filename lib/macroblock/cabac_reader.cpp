/*
 * Turns the arithmetic-coded bins of a slice into the fields of the current MacroblockData and its
 * coefficient, motion and mvd stores. startSlice has to succeed first, because it sets the context
 * models from the slice QP and starts the engine. After that the calls must follow the order of
 * the syntax, since every decoded bin moves the one shared engine and adapts a shared model. Many
 * contexts depend on the left and above neighbours or on blocks of the same macroblock already
 * stored, so a wrongly stored value also derails later decoding. Data that ends early decodes as
 * zero bits, which is why engine_.status() is checked after the bins.
 */
#include "macroblock/cabac_reader.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "macroblock/cabac_tables.h"
#include "macroblock/mb_mode_conversion.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// Raster index of the 4x4 block in the top left corner of each 8x8 block. The 8x8 block 3 starts
// at row 2, column 2, so its entry is 4 * 2 + 2 = 10.
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};

// Maps a raster 4x4 index to the 8x8 block that holds it. Block 13 lies in row 3, column 1: 13 >>
// 3 gives the lower half, (13 >> 1) & 1 gives the left half, and the result is 2.
int block8x8Of(int block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }
// The same numbering from a luma sample position inside the neighbour: xW 15 and yW 4 give 8x8
// block 1.
int block8x8At(const NeighbourBlock& n) { return ((n.yW >> 3) << 1) | (n.xW >> 3); }

// Levels are stored in 16 bits, so a decoded value outside these limits makes the block fail
// instead of being cut down.
constexpr int32_t kMinCoefficientLevel = -32768;
constexpr int32_t kMaxCoefficientLevel = 32767;

// Context state from (m, n) as clause 9.3.1.1 initialises it.
CabacModel modelFromMn(int m, int n, int sliceQp) {
  int qp = std::clamp(sliceQp, 0, 51);
  // The clamp to 1..126 keeps pStateIdx at 62 or below: 1 becomes state 124 and 126 becomes state
  // 125, so an initialised model never starts in pStateIdx 63.
  int pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
  // The lower half means the probable symbol is 0, the upper half that it is 1, and the distance
  // from the middle is the confidence. 63 gives state 0 and 64 gives state 1, both with pStateIdx
  // 0.
  return modelOf(static_cast<uint32_t>(pre <= 63 ? (63 - pre) << 1 : ((pre - 64) << 1) | 1));
}

// ctxIdxInc of mvd prefix bins 1..8 (bin 0 comes from the neighbours).
constexpr uint8_t kMvdPrefixCtxIdxInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};

}  // namespace

CabacReader::CabacReader() = default;

// The caller owns the object and gives it back through destroy. If memory runs out, reader is set
// to null and the result is Failed.
Status CabacReader::create(CabacReader*& reader) {
  reader = new (std::nothrow) CabacReader();
  return reader != nullptr ? Ok : Failed;
}

// A null reader is accepted, since deleting a null pointer does nothing.
Status CabacReader::destroy(CabacReader* reader) {
  delete reader;
  return Ok;
}

// Fills the whole model array: the standard contexts from the tables for this QP and cabacInitIdc,
// then the extension contexts behind them from (m, n) pairs given here.
void CabacReader::initialiseContexts(CabacModel* contexts, int sliceQp, int cabacInitIdc) {
  for (int ctxIdx = 0; ctxIdx < CabacContext::StandardCount; ++ctxIdx)
    contexts[ctxIdx] = modelOf(cabacStateByte(cabacInitialState(sliceQp, ctxIdx, cabacInitIdc)));
  // First gives every extension context the even start, (0, 64), which is state 1. The assignments
  // below then replace some of them, so this loop has to run before them. With m = 0 the slice QP
  // has no influence.
  for (int i = CabacContext::StandardCount; i < CabacContext::Count; ++i) contexts[i] = modelFromMn(0, 64, sliceQp);
  bool intra = cabacInitIdc == kCabacInitIdcIntra;
  // The higher n is above 64, the surer a 1 bin: 100 gives state (36 << 1) | 1 = 73, while 50 lies
  // in the lower half and gives (63 - 50) << 1 = 26, which favours 0. Intra slices use the even
  // start for all four.
  constexpr int kResidualPredictionN[4] = {100, 80, 50, 50};
  for (int i = 0; i < 4; ++i)
    contexts[CabacContext::ResidualPrediction + i] = modelFromMn(0, intra ? 64 : kResidualPredictionN[i], sliceQp);
  contexts[CabacContext::SmoothedReference] = modelFromMn(0, 40, sliceQp);
}

// ---------------------------------------------------------------------------------------------
// Slice and macroblock level

Status CabacReader::startSlice(const SliceHeader& header, BitReadBuffer& bits) {
  slice_ = MbSliceParameters::fromHeader(header);
  bits_ = &bits;
  // The context of the first mb_qp_delta depends on the previous macroblock of the same slice, so
  // nothing may carry over from the slice before.
  lastQpDeltaNonZero_ = false;
  if (!slice_.entropyCodingMode) return Failed;  // a CAVLC slice
  if (slice_.sliceType < 0 || slice_.sliceType > 2) return Failed;
  int initIdc = kCabacInitIdcIntra;
  if (!slice_.isI()) {
    if (header.cabac_init_idc > 2) return Failed;
    initIdc = static_cast<int>(header.cabac_init_idc);
  }
  // The models must be in place before the first bin is decoded. Each slice starts them afresh,
  // which makes it independent of how earlier slices adapted them.
  initialiseContexts(contexts_, header.sliceQp(), initIdc);
  sliceQp_ = header.sliceQp();
  initIdc_ = initIdc;
  sliceBits_ = &bits;
  openFragments_ = 0;
  failureCause_ = nullptr;
  return startEngineOn(bits);
}

namespace {

// Tests for null before asking for availability, as a pair pointer may be null at the picture
// edge.
bool isAvailablePair(const MbAccess& access, const MacroblockData* mb) {
  return mb != nullptr && access.isAvailable(mb);
}

}  // namespace

Status CabacReader::isMbSkipped(MbAccess& access, bool& skipped) {
  MacroblockData& mb = *access.current;
  // Clears the coefficient counts first, so that a skipped macroblock, for which no residual is
  // read, does not keep the counts of earlier data.
  mb.coefficients->setTotalCoeff(0);
  skipped = false;
  if (!slice_.isI()) {
    // Until the pair's mb_field_decoding_flag is read, the neighbours are those of the inferred
    // flag: the left pair's, else the above pair's, else frame.
    if (access.mbaff && (access.isTopMb || (access.pairOther != nullptr && access.pairOther->skipFlag)))
      access.setPairFieldFlag(access.inferredFieldFlag());
    // The neighbours are looked up after the inferred field flag has been set, because in an MBAFF
    // frame that flag decides which macroblocks they are.
    const MacroblockData* a = mbA(access);
    const MacroblockData* b = mbB(access);
    // Counts the neighbours that are available and not skipped: none gives context 0, one gives 1,
    // both give 2.
    int inc = (access.isAvailable(a) && !a->skipFlag ? 1 : 0) + (access.isAvailable(b) && !b->skipFlag ? 1 : 0);
    int ctxIdx = (slice_.isB() ? kCtxIdxOffsetMbSkipFlagB : kCtxIdxOffsetMbSkipFlagP) + inc;
    skipped = engine_.decodeDecision(contexts_[ctxIdx]) != 0;
  }
  mb.skipFlag = skipped;
  // A skipped macroblock carries no mb_qp_delta, so for the next one the previous delta counts as
  // zero.
  if (skipped) lastQpDeltaNonZero_ = false;
  return engine_.status();
}

// Decodes the field flag of a macroblock pair. The context is the number of left and above pairs
// that are field pairs, and the first macroblock of each pair answers for both.
Status CabacReader::readFieldFlag(MbAccess& access) {
  int inc = (isAvailablePair(access, access.leftPair[0]) && access.leftPair[0]->fieldFlag ? 1 : 0) +
            (isAvailablePair(access, access.abovePair[0]) && access.abovePair[0]->fieldFlag ? 1 : 0);
  bool field = engine_.decodeDecision(contexts_[kCtxIdxOffsetMbFieldDecodingFlag + inc]) != 0;
  // In P and B slices this replaces the flag that isMbSkipped could only infer, so neighbours have
  // to be looked up again after this call.
  access.setPairFieldFlag(field);
  return engine_.status();
}

Status CabacReader::isEndOfSlice(bool& end) {
  // A terminating bin of 1 leaves the engine without renormalisation, so after the end of the
  // slice no further bin may be decoded until the engine is started again.
  end = engine_.decodeTerminate() != 0;
  return engine_.status();
}

// ---------------------------------------------------------------------------------------------
// Macroblock and sub-macroblock types

// The bins of an Intra16x16 type after its first bin (and I_PCM): the terminating bin, then
// luma cbp, chroma cbp (one or two bins) and the two prediction-mode bins.
uint32_t CabacReader::decodeIntraSuffix(int ctxIdxOffset) {
  if (engine_.decodeDecision(contexts_[ctxIdxOffset]) == 0) return 0;  // I_NxN
  if (engine_.decodeTerminate() != 0) return 25;                       // I_PCM
  CabacModel* c = contexts_ + ctxIdxOffset;
  uint32_t luma = engine_.decodeDecision(c[1]);
  uint32_t chroma = engine_.decodeDecision(c[2]);
  // Here the second chroma bin shares c[2] with the first, and both prediction bins share c[3].
  // decodeMbTypeI gives each of these bins a model of its own, so the two methods cannot be merged
  // without passing the contexts in.
  if (chroma != 0) chroma += engine_.decodeDecision(c[2]);
  uint32_t pred = engine_.decodeDecision(c[3]) << 1;
  pred |= engine_.decodeDecision(c[3]);
  // The types 1 to 24 run through prediction mode, then chroma, then luma. Mode 3 with chroma 2
  // and luma 1 gives 1 + 3 + 8 + 12 = 24, just below I_PCM at 25.
  return 1 + pred + 4 * chroma + 12 * luma;
}

uint32_t CabacReader::decodeMbTypeI(const MbAccess& access) {
  auto condition = [&](const MacroblockData* n) {
    if (!access.isAvailable(n)) return 0;
    // A neighbour adds 1 unless it is I_NxN. One predicted from the base layer adds 1 even if its
    // mode reads IntraNxN, because it never had an mb_type of that kind.
    return n->mbMode == IntraNxN && !n->baseModeFlag ? 0 : 1;
  };
  int inc = condition(mbA(access)) + condition(mbB(access));
  CabacModel* c = contexts_ + kCtxIdxOffsetMbTypeI;
  // The increment takes c[0] to c[2], so the bins after the terminating one begin at c[3].
  if (engine_.decodeDecision(c[inc]) == 0) return 0;  // I_NxN
  if (engine_.decodeTerminate() != 0) return 25;       // I_PCM
  uint32_t luma = engine_.decodeDecision(c[3]);
  uint32_t chroma = engine_.decodeDecision(c[4]);
  if (chroma != 0) chroma += engine_.decodeDecision(c[5]);
  uint32_t pred = engine_.decodeDecision(c[6]) << 1;
  pred |= engine_.decodeDecision(c[7]);
  return 1 + pred + 4 * chroma + 12 * luma;
}

// Walks the P tree: bins 0 0 0 give type 0, 0 0 1 give 3, 0 1 1 give 1 and 0 1 0 give 2. A first
// bin of 1 announces an intra type, moved up by 5, so I_PCM comes out as 30.
uint32_t CabacReader::decodeMbTypeP() {
  CabacModel* c = contexts_ + kCtxIdxOffsetMbTypePPrefix;
  if (engine_.decodeDecision(c[0]) != 0) return 5 + decodeIntraSuffix(kCtxIdxOffsetMbTypePSuffix);
  if (engine_.decodeDecision(c[1]) == 0) return engine_.decodeDecision(c[2]) != 0 ? 3 : 0;  // P_8x8, P_L0_16x16
  return engine_.decodeDecision(c[3]) != 0 ? 1 : 2;                                          // 16x8, 8x16
}

// Walks the B tree. Short codes give types 0 to 2; the longer ones collect four bins into a number
// that is either a type by itself, a marker for intra or 8x8, or the start of a five-bin code.
uint32_t CabacReader::decodeMbTypeB(const MbAccess& access) {
  auto condition = [&](const MacroblockData* n) {
    return access.isAvailable(n) && n->mbMode != Skip ? 1 : 0;  // B_Skip and B_Direct_16x16 count 0
  };
  int inc = condition(mbA(access)) + condition(mbB(access));
  CabacModel* c = contexts_ + kCtxIdxOffsetMbTypeBPrefix;
  if (engine_.decodeDecision(c[inc]) == 0) return 0;                                      // B_Direct_16x16
  if (engine_.decodeDecision(c[3]) == 0) return 1 + engine_.decodeDecision(c[5]);         // B_L0/L1_16x16
  uint32_t bits = engine_.decodeDecision(c[4]) << 3;
  bits |= engine_.decodeDecision(c[5]) << 2;
  bits |= engine_.decodeDecision(c[5]) << 1;
  bits |= engine_.decodeDecision(c[5]);
  if (bits < 8) return bits + 3;  // B_Bi_16x16 to B_L1_L0_16x8
  // Types 0 to 22 belong to B macroblocks, so an intra type is moved up by 23, and I_PCM comes out
  // as 48.
  if (bits == 13) return 23 + decodeIntraSuffix(kCtxIdxOffsetMbTypeBSuffix);
  if (bits == 14) return 11;  // B_L1_L0_8x16
  if (bits == 15) return 22;  // B_8x8
  // Just 8 to 12 are left here. The fifth bin turns them into 16 to 25, and taking off 4 gives the
  // types 12 to 21, which fill the gap between 11 and 22.
  bits = (bits << 1) | engine_.decodeDecision(c[5]);
  return bits - 4;  // B_L0_Bi_16x8 to B_Bi_Bi_8x16
}

Status CabacReader::readMbType(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // Block flags are set one by one as the residual is read, and later blocks look at them for
  // their context, so they must start at zero for each macroblock.
  mb.codedBlockBits = 0;
  mb.coefficients->setTotalCoeff(0);
  uint32_t mbType;
  if (slice_.isI()) {
    mbType = decodeMbTypeI(access);
  } else if (slice_.isP()) {
    mbType = decodeMbTypeP();
  } else {
    mbType = decodeMbTypeB(access);
  }
  // Checked before the conversion, so that a type made up of padding bits past the end of the data
  // is not written into the macroblock.
  H264_RETURN_ON_ERROR(engine_.status());
  return convertMbType(slice_.sliceType, static_cast<int32_t>(mbType), mb);
}

Status CabacReader::readSubMbTypes(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // All four sub-macroblock types stand together in the stream, ahead of any reference index or
  // vector, so one call reads them all.
  for (int k = 0; k < 4; ++k) {
    uint32_t subMbType;
    if (slice_.isB()) {
      CabacModel* c = contexts_ + kCtxIdxOffsetSubMbTypeB;
      if (engine_.decodeDecision(c[0]) == 0) {
        subMbType = 0;  // B_Direct_8x8
      } else if (engine_.decodeDecision(c[1]) == 0) {
        subMbType = 1 + engine_.decodeDecision(c[3]);  // B_L0_8x8, B_L1_8x8
      } else {
        // Bins 1 1 0 and two more give types 3 to 6. Bins 1 1 1 0 and two more give 7 to 10, and 1
        // 1 1 1 with one more gives 11 or 12. All the bins after the third share the model c[3].
        subMbType = 3;
        if (engine_.decodeDecision(c[2]) != 0) {
          if (engine_.decodeDecision(c[3]) != 0) {
            subMbType = 11 + engine_.decodeDecision(c[3]);  // B_L1_4x4, B_Bi_4x4
          } else {
            subMbType = 7 + (engine_.decodeDecision(c[3]) << 1);
            subMbType += engine_.decodeDecision(c[3]);
          }
        } else {
          subMbType += engine_.decodeDecision(c[3]) << 1;
          subMbType += engine_.decodeDecision(c[3]);
        }
      }
    } else {
      CabacModel* c = contexts_ + kCtxIdxOffsetSubMbTypeP;
      if (engine_.decodeDecision(c[0]) != 0) {
        subMbType = 0;  // P_L0_8x8
      } else if (engine_.decodeDecision(c[1]) == 0) {
        subMbType = 1;  // P_L0_8x4
      } else {
        // The P tree after a first bin of 0: 0 0 is type 1, 0 1 1 is type 2 and 0 1 0 is type 3.
        subMbType = engine_.decodeDecision(c[2]) != 0 ? 2 : 3;
      }
    }
    H264_RETURN_ON_ERROR(engine_.status());
    H264_RETURN_ON_ERROR(convertSubMbType(slice_.sliceType, subMbType, k, mb));
  }
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Scalable-extension flags

Status CabacReader::readBaseModeFlag(MbAccess& access, bool& flag) {
  // An unavailable neighbour is the sentinel, whose flag is 0.
  int inc = (mbA(access)->baseModeFlag ? 0 : 1) + (mbB(access)->baseModeFlag ? 0 : 1);
  // Counts the neighbours without base mode, so two unavailable neighbours select context 2,
  // unlike mb_skip_flag, where they select 0.
  flag = engine_.decodeDecision(contexts_[CabacContext::BaseMode + inc]) != 0;
  access.current->baseModeFlag = flag;
  access.current->coefficients->setTotalCoeff(0);
  return engine_.status();
}

Status CabacReader::readResidualPredFlag(MbAccess& access) {
  // Uses context 0 for a macroblock in base mode and 1 for the others. Contexts 2 and 3 can be
  // reached through readResidualPredFlagRefinement.
  return readResidualPredFlagRefinement(access, access.current->baseModeFlag ? 0 : 1);
}

Status CabacReader::readResidualPredFlagRefinement(MbAccess& access, uint32_t context) {
  if (context > 3) return Failed;
  bool flag = engine_.decodeDecision(contexts_[CabacContext::ResidualPrediction + context]) != 0;
  // One decoded flag covers the macroblock, so the whole 16-bit mask is set or cleared.
  access.current->residualPredFlags = flag ? 0xFFFF : 0;
  return engine_.status();
}

Status CabacReader::readSmoothedRefFlag(MbAccess& access) {
  access.current->smoothedRefFlag = engine_.decodeDecision(contexts_[CabacContext::SmoothedReference]) != 0;
  return engine_.status();
}

Status CabacReader::readMotionPredFlag(MbAccess& access, int list, uint16_t bits) {
  if (list < 0 || list > 1) return Failed;
  bool flag = engine_.decodeDecision(contexts_[CabacContext::MotionPrediction + 4 * list]) != 0;
  MotionData& motion = *access.current->motion[list];
  // Changes just the bits of the partition at hand, so the flags of the other partitions in the
  // same list survive.
  motion.motionPredFlags = static_cast<uint16_t>(flag ? motion.motionPredFlags | bits : motion.motionPredFlags & ~bits);
  return engine_.status();
}

Status CabacReader::readMotionPredFlag8x8(MbAccess& access, int list, int block) {
  // The mask 0x0033 covers the 4x4 blocks 0, 1, 4 and 5. Masking with 10 leaves the top left block
  // of the 8x8 block, so block 10 shifts by 10 and gives 0xCC00.
  return readMotionPredFlag(access, list, static_cast<uint16_t>(0x0033u << (block & 10)));
}
Status CabacReader::readMotionPredFlag8x16(MbAccess& access, int list, int block) {
  // Two left columns of 4x4 blocks, moved by 2 for the right half: 0x3333 becomes 0xCCCC.
  return readMotionPredFlag(access, list, static_cast<uint16_t>(0x3333u << (block & 2)));
}
Status CabacReader::readMotionPredFlag16x8(MbAccess& access, int list, int block) {
  // Two upper rows of 4x4 blocks, moved by 8 for the lower half: 0x00FF becomes 0xFF00.
  return readMotionPredFlag(access, list, static_cast<uint16_t>(0x00FFu << (block & 8)));
}
Status CabacReader::readMotionPredFlag16x16(MbAccess& access, int list, int) {
  return readMotionPredFlag(access, list, 0xFFFF);
}

// ---------------------------------------------------------------------------------------------
// Reference indices and motion vector differences

// An unavailable, skipped, direct-predicted or intra partition counts 0, as one that does not
// use the list and one with reference index 0 (index 0 or 1 of a field neighbour seen from a
// frame macroblock of an MBAFF frame).
int CabacReader::refIdxCondition(const MacroblockData& current, bool mbaff, const NeighbourBlock& n, int list) {
  if (!n.available) return 0;
  const MacroblockData& m = *n.mb;
  if (m.mbMode == Skip || m.isIntra()) return 0;
  int k = block8x8At(n);
  if (m.mbMode == Inter8x8 && m.blockModes[k] == Direct) return 0;
  // For a frame macroblock beside a field one, a stored 2 (index 1) still counts 0 and a stored 3
  // counts 1. In the other cases a stored 2 already counts 1.
  int threshold = mbaff && !current.fieldFlag && m.fieldFlag ? 2 : 1;  // refIdx is stored as ref_idx + 1
  return m.motion[list]->refIdx[k] > threshold ? 1 : 0;
}

// Vertical differences of frame and field macroblocks of an MBAFF frame are compared in the
// current macroblock's units.
uint32_t CabacReader::absMvdComponent(const MacroblockData& current, bool mbaff, const NeighbourBlock& n, int list,
                                      int component) {
  if (!n.available || n.mb->mbMode == Skip || n.mb->isIntra()) return 0;
  const Mv& mvd = n.mb->mvd[list]->mvd[n.block4x4()];
  // Widened to 32 bits before taking the magnitude, so that -32768 gives 32768 rather than
  // overflowing.
  uint32_t value = static_cast<uint32_t>(std::abs(int32_t{component == 0 ? mvd.x : mvd.y}));
  if (component == 1 && mbaff) {
    // A field macroblock covers every second line, so its vertical difference of 5 counts as 10
    // for a frame macroblock, and a frame difference of 5 counts as 2 for a field one.
    if (!current.fieldFlag && n.mb->fieldFlag) value *= 2;
    if (current.fieldFlag && !n.mb->fieldFlag) value /= 2;
  }
  return value;
}

Status CabacReader::readRefIdx(MbAccess& access, int list, int block, int width8, int height8) {
  if (list < 0 || list > 1 || block < 0 || block > 15) return Failed;
  int first = block8x8Of(block);
  // The partition must stay inside the macroblock: 4x4 block 10 is 8x8 block 3, where a width of 2
  // gives 1 + 2 and is refused. Without this the store at the end would write beyond the four
  // entries.
  if ((first & 1) + width8 > 2 || (first >> 1) + height8 > 2) return Failed;
  MacroblockData& mb = *access.current;
  bool fieldMbOfMbaff = access.mbaff && mb.fieldFlag;
  // In a field macroblock of an MBAFF frame each reference frame offers two fields, so twice as
  // many indices are valid.
  uint32_t range = slice_.numRefIdxActive[list] << (fieldMbOfMbaff ? 1 : 0);
  // Left adds 1 and above adds 2, which gives the four contexts c[0] to c[3]; the second bin uses
  // c[4] and the others c[5].
  int inc = refIdxCondition(mb, access.mbaff, access.leftOfLumaBlock(block), list) +
            2 * refIdxCondition(mb, access.mbaff, access.aboveOfLumaBlock(block), list);
  CabacModel* c = contexts_ + kCtxIdxOffsetRefIdx;
  uint32_t refIdx = 0;
  if (engine_.decodeDecision(c[inc]) != 0) {
    refIdx = 1;
    if (engine_.decodeDecision(c[4]) != 0) {
      refIdx = 2;
      while (refIdx < range && engine_.decodeDecision(c[5]) != 0) ++refIdx;
    }
  }
  H264_RETURN_ON_ERROR(engine_.status());
  // The loop above stops as soon as the index reaches range, so bad data cannot run on and ends up
  // here. With range 1, even a first bin of 1 is refused.
  if (refIdx >= range) return Failed;
  MotionData& motion = *mb.motion[list];
  // The index goes into each 8x8 block the partition covers, since neighbours look it up by 8x8
  // block through refIdxCondition.
  for (int r = 0; r < height8; ++r)
    for (int c8 = 0; c8 < width8; ++c8) motion.refIdx[first + 2 * r + c8] = static_cast<int8_t>(refIdx + 1);
  return Ok;
}

// One mvd component: UEG3 with signedValFlag 1 and uCoff 9; absSum is the sum of the
// neighbours' absMvdComp for the first bin's context.
Status CabacReader::decodeMvdComponent(int ctxIdxOffset, uint32_t absSum, int32_t& value) {
  CabacModel* c = contexts_ + ctxIdxOffset;
  // Sums 0 to 2 select context 0, 3 to 32 context 1 and larger ones context 2.
  int inc = absSum < 3 ? 0 : (absSum <= 32 ? 1 : 2);
  value = 0;
  // A zero has no sign bin, so nothing more may be read here.
  if (engine_.decodeDecision(c[inc]) == 0) return Ok;
  uint32_t magnitude = 1;
  while (magnitude < 9 && engine_.decodeDecision(c[kMvdPrefixCtxIdxInc[magnitude]]) != 0) ++magnitude;
  // Nine 1 bins fill the prefix, and the rest follows as an Exp-Golomb suffix of order 3. The
  // bypass bins 1 0 0101 give 8 + 5 = 13, so the magnitude becomes 22.
  if (magnitude == 9) {
    bool overflow = false;
    magnitude += engine_.decodeExpGolombBypass(3, 16, overflow);
    if (overflow) return Failed;
  }
  bool negative = engine_.decodeBypass() != 0;
  // Keeps the value within 16 bits, where -32768 exists but 32768 does not. The casts in readMvd
  // rely on this.
  if (magnitude > 32768 || (!negative && magnitude > 32767)) return Failed;
  value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  return Ok;
}

Status CabacReader::readMvd(MbAccess& access, int list, int block, int width4, int height4) {
  if (list < 0 || list > 1 || block < 0 || block > 15) return Failed;
  // Row and column are checked apart, because a partition too wide would otherwise spill into the
  // next row of 4x4 blocks while still lying inside the array.
  if ((block & 3) + width4 > 4 || (block >> 2) + height4 > 4) return Failed;
  MacroblockData& mb = *access.current;
  NeighbourBlock a = access.leftOfLumaBlock(block);
  NeighbourBlock b = access.aboveOfLumaBlock(block);
  // The neighbours' magnitudes of each component are added up first. The horizontal component
  // comes first in the stream and each has its own set of contexts.
  uint32_t absSum[2];
  for (int component = 0; component < 2; ++component)
    absSum[component] = absMvdComponent(mb, access.mbaff, a, list, component) +
                        absMvdComponent(mb, access.mbaff, b, list, component);
  int32_t x = 0;
  int32_t y = 0;
  H264_RETURN_ON_ERROR(decodeMvdComponent(kCtxIdxOffsetMvdX, absSum[0], x));
  H264_RETURN_ON_ERROR(decodeMvdComponent(kCtxIdxOffsetMvdY, absSum[1], y));
  // Checked before storing, so a difference decoded from padding bits does not reach the mvd
  // store.
  H264_RETURN_ON_ERROR(engine_.status());
  Mv mvd{static_cast<int16_t>(x), static_cast<int16_t>(y)};
  MvdData& data = *mb.mvd[list];
  // The difference is repeated for each 4x4 block of the partition, because later lookups take the
  // single 4x4 block that touches them.
  for (int r = 0; r < height4; ++r)
    for (int c = 0; c < width4; ++c) data.mvd[block + 4 * r + c] = mvd;
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// coded_block_pattern, mb_qp_delta, transform size, prediction modes

Status CabacReader::readCbp(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // Luma bin b8: condTermFlagN is 0 for an unavailable or I_PCM neighbour and for a neighbouring
  // 8x8 block whose cbp bit is set (skipped macroblocks have none), else 1.
  auto lumaCondition = [](const NeighbourBlock& n) { return lumaCbpCondition(n); };
  CabacModel* lumaContexts = contexts_ + kCtxIdxOffsetCodedBlockPatternLuma;
  uint32_t luma = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    int x = 8 * (b8 & 1);
    int y = 8 * (b8 >> 1);
    // Inside the macroblock the bits just decoded serve as neighbours, inverted because a coded
    // block counts 0. If block 0 was coded, block 1 gets condA = 0; block 3 looks at blocks 2 and
    // 1.
    int condA = (b8 & 1) != 0 ? ((luma >> (b8 - 1)) & 1) ^ 1 : lumaCondition(access.lumaNeighbour(x - 1, y));
    int condB = b8 >= 2 ? ((luma >> (b8 - 2)) & 1) ^ 1 : lumaCondition(access.lumaNeighbour(x, y - 1));
    luma |= engine_.decodeDecision(lumaContexts[condA + 2 * condB]) << b8;
  }
  // Chroma bins: an unavailable neighbour counts 0, an I_PCM one 1, the others by their chroma cbp.
  const MacroblockData* a = mbA(access);
  const MacroblockData* b = mbB(access);
  auto chromaCondition = [&](const MacroblockData* n, uint32_t atLeast) { return chromaCbpCondition(access, n, atLeast); };
  CabacModel* chromaContexts = contexts_ + kCtxIdxOffsetCodedBlockPatternChroma;
  // The first bin says whether there is any chroma residual, the second, with the next four
  // contexts, whether it includes AC, so chroma ends up as 0, 1 or 2.
  uint32_t chroma = engine_.decodeDecision(chromaContexts[chromaCondition(a, 1) + 2 * chromaCondition(b, 1)]);
  if (chroma != 0)
    chroma += engine_.decodeDecision(chromaContexts[4 + chromaCondition(a, 2) + 2 * chromaCondition(b, 2)]);
  H264_RETURN_ON_ERROR(engine_.status());
  // Four luma bits with the chroma value above them: all luma blocks and chroma 2 give 15 | 2 << 4
  // = 47.
  uint32_t cbp = luma | chroma << 4;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(cbp);
  // With an empty pattern no mb_qp_delta follows, so the next macroblock has to see a previous
  // delta of zero.
  if (cbp == 0) lastQpDeltaNonZero_ = false;
  return Ok;
}

Status CabacReader::readQpDelta(MbAccess& access) {
  CabacModel* c = contexts_ + kCtxIdxOffsetMbQpDelta;
  uint32_t k = 0;
  // The first bin depends on the previous macroblock in decoding order, not on the left and above
  // neighbours.
  if (engine_.decodeDecision(c[lastQpDeltaNonZero_ ? 1 : 0]) != 0) {
    k = 1;
    if (engine_.decodeDecision(c[2]) != 0) {
      // The cap lies just above 52, the largest code of a valid delta, so an endless run of 1 bins
      // stops at 53 and is refused by the range check.
      k = 2;
      while (k < 53 && engine_.decodeDecision(c[3]) != 0) ++k;
    }
  }
  H264_RETURN_ON_ERROR(engine_.status());
  int32_t magnitude = static_cast<int32_t>((k + 1) / 2);
  // Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2. Code 52 gives
  // -26, which is allowed, while 51 gives 26, which is not.
  int32_t delta = (k & 1) != 0 ? magnitude : -magnitude;
  if (delta < -26 || delta > 25) return Failed;
  lastQpDeltaNonZero_ = k != 0;
  // The QP wraps around within 0 to 51: a last QP of 50 with a delta of 5 gives 107 % 52 = 3.
  // Adding 52 keeps the sum from going negative.
  access.current->qp = static_cast<uint8_t>((access.lastQp + delta + 52) % 52);
  return Ok;
}

Status CabacReader::readTransformSizeFlag(MbAccess& access) {
  auto condition = [&](const MacroblockData* n) { return access.isAvailable(n) && n->transformSize8x8Flag ? 1 : 0; };
  // The context is the number of available neighbours that use the 8x8 transform, 0 to 2.
  int inc = condition(mbA(access)) + condition(mbB(access));
  access.current->transformSize8x8Flag =
      engine_.decodeDecision(contexts_[kCtxIdxOffsetTransformSize8x8Flag + inc]) != 0;
  return engine_.status();
}

Status CabacReader::readIntra4x4Mode(MbAccess& access, int block) {
  if (block < 0 || block > 15) return Failed;
  // Stays -1 when the flag says that the predicted mode is used; otherwise it becomes the
  // remaining mode, 0 to 7. It is not yet the final prediction mode.
  int8_t mode = -1;
  if (engine_.decodeDecision(contexts_[kCtxIdxOffsetPrevIntraPredModeFlag]) == 0) {
    CabacModel& c = contexts_[kCtxIdxOffsetRemIntraPredMode];
    // The three bins come lowest bit first and share one model, so 1 1 0 gives 3.
    uint32_t rem = engine_.decodeDecision(c);
    rem |= engine_.decodeDecision(c) << 1;
    rem |= engine_.decodeDecision(c) << 2;
    mode = static_cast<int8_t>(rem);
  }
  access.current->intraPredModes[block] = mode;
  return engine_.status();
}

Status CabacReader::readIntra8x8Mode(MbAccess& access, int block) {
  // Bits 0 and 2 must be clear, which leaves the blocks 0, 2, 8 and 10.
  if (block < 0 || block > 15 || (block & 5) != 0) return Failed;  // top-left 4x4 of an 8x8 block
  H264_RETURN_ON_ERROR(readIntra4x4Mode(access, block));
  int8_t* modes = access.current->intraPredModes;
  // Copies the value, -1 included, to the other three 4x4 blocks, so that a lookup by 4x4 block
  // finds it anywhere in the 8x8 block.
  modes[block + 1] = modes[block + 4] = modes[block + 5] = modes[block];
  return Ok;
}

Status CabacReader::readChromaPredMode(MbAccess& access) {
  auto condition = [&](const MacroblockData* n) {
    // Inter and I_PCM neighbours have no chroma prediction mode of their own, so whatever their
    // field holds must not count.
    if (!access.isAvailable(n) || n->isInter() || n->mbMode == IntraPcm) return 0;
    return n->chromaPredMode != 0 ? 1 : 0;
  };
  int inc = condition(mbA(access)) + condition(mbB(access));
  CabacModel* c = contexts_ + kCtxIdxOffsetIntraChromaPredMode;
  // The step of 3 - inc makes every bin after the first use c[3], whatever the first one used.
  // Three 1 bins end the code without a 0 bin.
  uint32_t mode = engine_.decodeTruncatedUnary(c + inc, 3 - inc, 3);
  H264_RETURN_ON_ERROR(engine_.status());
  access.current->chromaPredMode = static_cast<uint8_t>(mode);
  return Ok;
}

Status CabacReader::readPcm(MbAccess& access) {
  MacroblockData& mb = *access.current;
  // Valid just after the mb_type ended in a terminating bin of 1. The 384 bytes are 256 luma and
  // twice 64 chroma samples.
  H264_RETURN_ON_ERROR(engine_.readAlignedBytes(mb.coefficients->pcmSamples(), 384));
  // Marks every block as full, so that whoever looks at the counts or luma flags treats this
  // macroblock as coded. The DC and chroma flags need no bits here, since codedBlockCondition
  // tests for I_PCM first.
  mb.coefficients->setTotalCoeff(16);
  mb.codedBlockBits = 0xFFFF;
  lastQpDeltaNonZero_ = false;  // an I_PCM macroblock has no mb_qp_delta
  // Reading the samples emptied the engine's window, so it has to start again at the byte after
  // them. The context models are kept as they are.
  return engine_.startEngine();
}

// ---------------------------------------------------------------------------------------------
// Residual blocks

// condTermFlagN of coded_block_flag (9.3.3.1.1.9) for a block in the neighbouring macroblock n:
// an unavailable macroblock counts as coded for an intra current macroblock and as not coded
// for an inter one, an I_PCM macroblock as coded; otherwise the block's own flag, which is 0
// where the macroblock has no such block (skipped, cbp bit clear, other block kind).
int CabacReader::codedBlockCondition(const MbAccess& access, const MacroblockData* n, int bit) const {
  if (!access.isAvailable(n)) return access.current->isIntra() ? 1 : 0;
  if (n->mbMode == IntraPcm) return 1;
  return static_cast<int>((n->codedBlockBits >> bit) & 1);
}

// For flags a macroblock has just once, the luma DC and the two chroma DC flags, the neighbouring
// macroblocks are asked directly.
int CabacReader::mbFlagIncrement(const MbAccess& access, int bit) const {
  return codedBlockCondition(access, mbA(access), bit) + 2 * codedBlockCondition(access, mbB(access), bit);
}

// ownBits must already hold the flags of the blocks to the left and above within the macroblock.
// For block 5 these are bits 4 and 1; block 0 asks two neighbouring macroblocks instead.
int CabacReader::lumaBlockFlagIncrement(const MbAccess& access, int block, uint32_t ownBits) const {
  int condA;
  if ((block & 3) != 0) {
    condA = static_cast<int>((ownBits >> (block - 1)) & 1);
  } else {
    NeighbourBlock n = access.leftOfLumaBlock(block);
    condA = codedBlockCondition(access, n.mb, n.block4x4());
  }
  int condB;
  if (block >= 4) {
    condB = static_cast<int>((ownBits >> (block - 4)) & 1);
  } else {
    NeighbourBlock n = access.aboveOfLumaBlock(block);
    condB = codedBlockCondition(access, n.mb, n.block4x4());
  }
  return condA + 2 * condB;
}

int CabacReader::chromaAcFlagIncrement(const MbAccess& access, int component, int block) const {
  int base = CodedBlockBits::CbAcShift + 4 * component;
  uint32_t own = access.current->codedBlockBits;
  // Chroma positions run from 0 to 7 in each direction, so xW 7 and yW 4 give the fourth block of
  // the component, base + 3.
  auto neighbourBit = [&](const NeighbourBlock& n) { return base + ((n.yW >> 2) << 1) + (n.xW >> 2); };
  int condA;
  if ((block & 1) != 0) {
    condA = static_cast<int>((own >> (base + block - 1)) & 1);
  } else {
    NeighbourBlock n = access.leftOfChromaBlock(block);
    condA = codedBlockCondition(access, n.mb, neighbourBit(n));
  }
  int condB;
  if (block >= 2) {
    condB = static_cast<int>((own >> (base + block - 2)) & 1);
  } else {
    NeighbourBlock n = access.aboveOfChromaBlock(block);
    condB = codedBlockCondition(access, n.mb, neighbourBit(n));
  }
  return condA + 2 * condB;
}

namespace {

// The AC kinds hold 15 coefficients, since their DC coefficient travels in a block of its own.
constexpr int maxNumCoeffOf(int cat) {
  return cat == kCtxBlockCatLuma8x8 ? 64 : cat == kCtxBlockCatChromaDc ? 4
         : cat == kCtxBlockCatLumaAc || cat == kCtxBlockCatChromaAc ? 15 : 16;
}

}  // namespace

// The significance map, then coeff_abs_level_minus1 (prefix TU with cMax 14, UEG0 suffix) and
// coeff_sign_flag in reverse scan order. The first bin of a level takes context
// min(4, 1 + levels equal to 1) while no level above 1 has come, else 0; the further bins
// 5 + min(4, levels above 1) (min(3, ...) for chroma DC). The engine works on a local copy, so
// that its state stays in registers while coefficients are stored.
template <int Cat>
Status CabacReader::readCoefficients(bool field, const uint16_t* positions, int16_t* coefficients, int16_t* levels,
                                     int& count) {
  constexpr int maxNumCoeff = maxNumCoeffOf(Cat);
  constexpr int lastPosition = maxNumCoeff - 1;
  CabacModel* significant = contexts_ + significantCoeffFlagCtxBase(Cat, field);
  CabacModel* last = contexts_ + lastSignificantCoeffFlagCtxBase(Cat, field);
  // Every return below has to write this copy back first, or the engine would repeat bins whose
  // models have already been adapted.
  CabacDecoder engine = engine_;
  uint16_t scanIndex[64];
  int n = 0;
  int i = 0;
  // An 8x8 block has 63 map positions that share contexts through tables, while the smaller kinds
  // use one context per position.
  if constexpr (Cat == kCtxBlockCatLuma8x8) {
    const uint8_t* significantInc = field ? kSignificantCoeffFlagCtxIdxInc8x8Field : kSignificantCoeffFlagCtxIdxInc8x8Frame;
    for (; i < lastPosition; ++i) {
      if (engine.decodeDecision(significant[significantInc[i]]) == 0) continue;
      scanIndex[n++] = static_cast<uint16_t>(i);
      if (engine.decodeDecision(last[kLastSignificantCoeffFlagCtxIdxInc8x8[i]]) != 0) break;
    }
  } else {
    // For chroma DC of 4:2:0 the standard's Min(i / NumC8x8, 2) is i itself.
    for (; i < lastPosition; ++i) {
      if (engine.decodeDecision(significant[i]) == 0) continue;
      scanIndex[n++] = static_cast<uint16_t>(i);
      if (engine.decodeDecision(last[i]) != 0) break;
    }
  }
  // When no last flag was 1, the loop ran to its end and the final position must be non-zero,
  // though no bin says so. A break leaves i lower, so the position is never added twice. At least
  // one coefficient is therefore always found.
  if (i == lastPosition) scanIndex[n++] = static_cast<uint16_t>(lastPosition);

  CabacModel* c = contexts_ + coeffAbsLevelMinus1CtxBase(Cat);
  constexpr int maxGt1Inc = Cat == kCtxBlockCatChromaDc ? 3 : 4;
  int numGt1 = 0;
  int numEq1 = 0;
  int16_t values[64];
  // Levels arrive from the highest scan position down, so values is filled from the back to stay
  // in step with scanIndex.
  for (int k = n - 1; k >= 0; --k) {
    // Three levels of 1 use the contexts 1, 2 and 3; as soon as a larger level has come, the first
    // bin uses context 0 for the rest of the block.
    const int firstInc = numGt1 != 0 ? 0 : std::min(4, 1 + numEq1);
    int32_t magnitude = 1;
    bool escaped = false;  // only an Exp-Golomb suffix can leave the range of a level
    if (engine.decodeDecision(c[firstInc]) != 0) {
      CabacModel& other = c[5 + std::min(maxGt1Inc, numGt1)];
      uint32_t absMinus1 = 1;
      while (absMinus1 < 14 && engine.decodeDecision(other) != 0) ++absMinus1;
      // A full prefix means there is a suffix to add. A suffix of 0 leaves 14, which is a
      // magnitude of 15.
      if (absMinus1 == 14) {
        bool overflow = false;
        absMinus1 += engine.decodeExpGolombBypass(0, 16, overflow);
        if (overflow) {
          engine_ = engine;
          return Failed;
        }
        escaped = true;
      }
      magnitude = static_cast<int32_t>(absMinus1) + 1;
      ++numGt1;
    } else {
      ++numEq1;
    }
    const int32_t value = engine.decodeBypass() != 0 ? -magnitude : magnitude;
    if (escaped && (value < kMinCoefficientLevel || value > kMaxCoefficientLevel)) {
      engine_ = engine;
      return Failed;
    }
    values[k] = static_cast<int16_t>(value);
  }
  engine_ = engine;
  // The loops above are bounded, so padding bits cannot keep them running. Nothing has been stored
  // yet, which means a block that fails leaves the coefficients untouched.
  H264_RETURN_ON_ERROR(engine_.status());
  for (int k = 0; k < n; ++k) {
    const uint16_t entry = positions[scanIndex[k]];
    coefficients[entry] = values[k];
    // The second store gets the same values at the same places when the caller passes one.
    if (levels != nullptr) levels[entry] = values[k];
  }
  count = n;
  return Ok;
}

// Reads one luma block in the syntax order of its kind. A 4x4 or AC block whose flag is 0 loses
// its bit in the caller's cbp; a luma DC block leaves cbp and the counts alone.
Status CabacReader::readLumaBlock(MbAccess& access, int block, int kind, uint32_t& cbp) {
  if (block < 0 || block > 15) return Failed;
  MacroblockData& mb = *access.current;
  CoefficientStore& store = *mb.coefficients;
  const ScanPositions& scans = scansFor(access);
  bool field = fieldCoded(access);
  int count = 0;
  uint32_t coded;
  switch (kind) {
    case ResidualKind::LumaDc: {
      // There is a single luma DC block per macroblock, so another index is a caller's error.
      if (block != 0) return Failed;
      int inc = mbFlagIncrement(access, CodedBlockBits::LumaDcBit);
      coded = engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(kCtxBlockCatLumaDc) + inc]);
      if (coded != 0) {
        H264_RETURN_ON_ERROR(readCoefficients<kCtxBlockCatLumaDc>(field, scans.lumaDc, store.coefficient,
                                              store.levelsAt(0), count));
        mb.codedBlockBits |= 1u << CodedBlockBits::LumaDcBit;
      }
      return engine_.status();
    }
    case ResidualKind::LumaAc:
    case ResidualKind::Luma4x4: {
      bool ac = kind == ResidualKind::LumaAc;
      int cat = ac ? kCtxBlockCatLumaAc : kCtxBlockCatLuma4x4;
      int inc = lumaBlockFlagIncrement(access, block, mb.codedBlockBits);
      coded = engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(cat) + inc]);
      if (coded != 0) {
        // Each 4x4 block owns 16 entries in raster block order, so block 5 starts at 80.
        int offset = 16 * block;
        H264_RETURN_ON_ERROR(ac ? readCoefficients<kCtxBlockCatLumaAc>(field, scans.ac, store.coefficient + offset,
                                                                        store.levelsAt(offset), count)
                                : readCoefficients<kCtxBlockCatLuma4x4>(field, scans.luma4x4,
                                                                        store.coefficient + offset,
                                                                        store.levelsAt(offset), count));
        // Set after the coefficients have been read; the blocks to the right and below take their
        // context from this bit.
        mb.codedBlockBits |= 1u << block;
        store.totalCoeff[block] = static_cast<uint8_t>(count);
      } else {
        cbp &= ~(1u << block);
      }
      return engine_.status();
    }
    default:
      return Failed;
  }
}

// An 8x8 block has no coded_block_flag: its cbp bit says it is coded, and it always holds a
// non-zero coefficient.
Status CabacReader::readLuma8x8Block(MbAccess& access, int block4x4, int block8x8) {
  // The caller passes both numberings of the same block, and they must agree.
  if (block8x8 < 0 || block8x8 > 3 || block4x4 != kTopLeft4x4Of8x8[block8x8]) return Failed;
  MacroblockData& mb = *access.current;
  CoefficientStore& store = *mb.coefficients;
  int offset = 64 * block8x8;
  int count = 0;
  H264_RETURN_ON_ERROR(readCoefficients<kCtxBlockCatLuma8x8>(fieldCoded(access), scansFor(access).luma8x8,
                                        store.coefficient + offset, store.levelsAt(offset), count));
  // All four 4x4 blocks count as coded, so that neighbours with a 4x4 transform find a flag for
  // whichever block they touch.
  uint32_t bits = CbpBits::blocksOf8x8[block8x8];
  mb.codedBlockBits |= bits;
  mb.cbpBits |= bits;
  return Ok;
}

// Blocks 0 to 3 belong to the first chroma component and 4 to 7 to the second. A DC block is named
// by the first block of its component, 0 or 4.
Status CabacReader::readChromaBlock(MbAccess& access, int block, int kind) {
  MacroblockData& mb = *access.current;
  CoefficientStore& store = *mb.coefficients;
  bool field = fieldCoded(access);
  int count = 0;
  if (kind == ResidualKind::ChromaDc) {
    if (block != 0 && block != 4) return Failed;
    int component = block >> 2;
    int bit = CodedBlockBits::ChromaDcShift + component;
    int inc = mbFlagIncrement(access, bit);
    if (engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(kCtxBlockCatChromaDc) + inc]) != 0) {
      // Each component owns 64 entries. This agrees with the AC offsets below, where block 4 also
      // starts 64 entries after CbOffset.
      int offset = CoefficientStore::CbOffset + 64 * component;
      H264_RETURN_ON_ERROR(readCoefficients<kCtxBlockCatChromaDc>(field, scansFor(access).chromaDc,
                                            store.coefficient + offset, store.levelsAt(offset), count));
      mb.codedBlockBits |= 1u << bit;
    }
    return engine_.status();
  }
  if (kind != ResidualKind::ChromaAc || block < 0 || block > 7) return Failed;
  // Splits the index into component and block within it: block 6 is component 1, block 2.
  int inc = chromaAcFlagIncrement(access, block >> 2, block & 3);
  if (engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(kCtxBlockCatChromaAc) + inc]) != 0) {
    int offset = CoefficientStore::CbOffset + 16 * block;
    H264_RETURN_ON_ERROR(readCoefficients<kCtxBlockCatChromaAc>(field, scansFor(access).ac,
                                          store.coefficient + offset, store.levelsAt(offset), count));
    mb.codedBlockBits |= 1u << (CodedBlockBits::CbAcShift + block);
    // The chroma AC counts follow the 16 luma ones, at 16 to 23. The DC count is not recorded.
    store.totalCoeff[16 + block] = static_cast<uint8_t>(count);
  }
  return engine_.status();
}

}  // namespace h264
