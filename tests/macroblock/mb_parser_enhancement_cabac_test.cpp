// Macroblocks of scalable-layer slices with the CABAC reader: slices whose bins the test
// encodes with the context increments that the scalable flags take (base_mode_flag from the
// base mode of the left and above macroblocks, residual_prediction_flag from the macroblock's
// own base mode, motion_prediction_flag per list) and with the standard's contexts for the
// rest, parsed with MbParser::parseEnhancement. Afterwards every context model of the reader
// must equal the writer's: a bin decoded with another context changes some model differently.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "cabac_test_support.h"
#include "macroblock/mb_parser.h"

namespace {

using h264::MacroblockData;
using h264::MbAccess;
using h264::Mv;
using h264::Ok;
using h264test::CabacSliceFixture;
using h264test::CabacSliceSetup;
using h264test::CabacTestWriter;
namespace ctx = h264::CabacContext;

constexpr int kMbSkipP = 11, kMbSkipB = 24, kMbTypeI = 3, kMbTypeP = 14, kMbTypeB = 27;
constexpr int kMvdX = 40, kMvdY = 47, kRefIdx = 54, kChromaPredMode = 64, kPrevIntraMode = 68;
constexpr int kCbpLuma = 73, kCbpChroma = 77, kTransformSize = 399;

// coded_block_pattern bins (9.3.3.1.1.4) of a macroblock whose left and above neighbours have the
// cbp given (-1: not available; none of them skipped or I_PCM).
void writeCbp(CabacTestWriter& w, uint32_t cbp, int left, int above) {
  for (int b8 = 0; b8 < 4; ++b8) {
    int condA = (b8 & 1) != 0 ? ((cbp >> (b8 - 1)) & 1) ^ 1 : (left < 0 ? 0 : ((left >> (b8 + 1)) & 1) ^ 1);
    int condB = b8 >= 2 ? ((cbp >> (b8 - 2)) & 1) ^ 1 : (above < 0 ? 0 : ((above >> (b8 + 2)) & 1) ^ 1);
    w.decision(kCbpLuma + condA + 2 * condB, (cbp >> b8) & 1);
  }
  auto chroma = [](int n, int atLeast) { return n >= 0 && (n >> 4) >= atLeast ? 1 : 0; };
  uint32_t c = cbp >> 4;
  w.decision(kCbpChroma + chroma(left, 1) + 2 * chroma(above, 1), c != 0);
  if (c != 0) w.decision(kCbpChroma + 4 + chroma(left, 2) + 2 * chroma(above, 2), c == 2);
}

// One mvd component below 9 in magnitude: TU prefix with the first bin's increment given, sign
// in bypass.
void writeMvdComponent(CabacTestWriter& w, int offset, int firstInc, int value) {
  const int inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  int magnitude = std::abs(value);
  for (int bin = 0; bin <= magnitude && bin < 9; ++bin)
    w.decision(offset + (bin == 0 ? firstInc : inc[bin]), bin < magnitude);
  if (magnitude != 0) w.bypass(value < 0);
}

// I_NxN with 4x4 transform and every mode predicted, chroma DC prediction.
void writeIntraNxN(CabacTestWriter& w, int mbTypeInc, int transformInc, int chromaInc) {
  w.decision(kMbTypeI + mbTypeInc, 0);
  w.decision(kTransformSize + transformInc, 0);
  for (int k = 0; k < 16; ++k) w.decision(kPrevIntraMode, 1);
  w.decision(kChromaPredMode + chromaInc, 0);
}

// A slice of the layer in the top row of a 3x3 picture.
class LayerSlice {
 public:
  LayerSlice(uint32_t sliceType, const h264test::TestSliceParameters& layer) : f_(setupOf(sliceType)) {
    h264test::applyLayerParameters(layer, f_.header());
  }
  CabacTestWriter& writer() { return f_.writer(); }

  // Parses macroblock `address` with the given crop-window mark (the writer must be complete).
  MacroblockData& parse(uint32_t address, bool inCropWindow, bool expectEnd) {
    MbAccess& access = started_ ? f_.next(address) : f_.start(address);
    if (!started_) parser_.setReader(&f_.reader());
    started_ = true;
    access.current->inCropWindow = inCropWindow;
    bool end = false;
    EXPECT_EQ(parser_.parseEnhancement(access, access, end), Ok) << address;
    EXPECT_EQ(end, expectEnd) << address;
    return *access.current;
  }
  // The written slice (ended by the caller) cut to bitLength bits, parsed from macroblock 0 of a
  // fresh picture until its end or the first failure; without inCropWindow every other
  // macroblock lies outside the crop window.
  h264::Status parseCut(const std::vector<uint8_t>& data, uint32_t bitLength, uint32_t& count, bool& ended,
                        bool inCropWindow = true) {
    count = 0;
    ended = false;
    h264::MbDataControl& control = f_.control();
    H264_RETURN_ON_ERROR(control.initPicture(3, 3, false));
    H264_RETURN_ON_ERROR(control.initSlice(f_.header(), h264::MbPass::Parse));
    H264_RETURN_ON_ERROR(bits_.init(data.data(), bitLength));
    H264_RETURN_ON_ERROR(f_.reader().startSlice(f_.header(), bits_));
    parser_.setReader(&f_.reader());
    for (uint32_t address = 0; address < control.count() && !ended; ++address) {
      h264::MbAccess* access = nullptr;
      H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
      access->current->inCropWindow = inCropWindow || address % 2 == 0;
      H264_RETURN_ON_ERROR(parser_.parseEnhancement(*access, *access, ended));
      ++count;
    }
    return Ok;
  }
  // Every context model as the writer left it.
  void expectWriterContexts() {
    for (int i = 0; i < ctx::Count; ++i)
      EXPECT_EQ(int{h264::stateOf(f_.reader().contexts()[i])}, int{h264::stateOf(f_.writer().contexts()[i])})
          << "context " << i;
  }

 private:
  static CabacSliceSetup setupOf(uint32_t sliceType) {
    CabacSliceSetup setup;
    setup.sliceType = sliceType;
    return setup;
  }
  CabacSliceFixture f_;
  h264::MbParser parser_;
  h264::BitReadBuffer bits_;
  bool started_ = false;
};

h264test::TestSliceParameters adaptiveLayer() {
  h264test::TestSliceParameters p;
  p.scalable = true;
  p.baseId = 0;
  p.adaptivePrediction = true;
  p.adaptiveResidualPrediction = true;
  p.useSmoothedRef = true;
  return p;
}

// EP slice: a base-mode macroblock (base_mode_flag with both neighbours unavailable: increment
// 2; residual_prediction_flag context 0; the smoothed reference flag), an inter macroblock next
// to it (base_mode_flag increment 1; motion_prediction_flag of list 0, which makes its ref_idx
// absent; residual_prediction_flag context 1; mvd contexts with the base-mode macroblock
// counting 0), and a skipped one.
void writeEpSlice(CabacTestWriter& w) {
  w.decision(kMbSkipP + 0, 0);
  w.decision(ctx::BaseMode + 2, 1);
  writeCbp(w, 0, -1, -1);
  w.decision(ctx::ResidualPrediction + 0, 1);
  w.decision(ctx::SmoothedReference, 1);
  w.terminate(0);

  w.decision(kMbSkipP + 1, 0);
  w.decision(ctx::BaseMode + 1, 0);
  w.bins("000", [](int bin, const std::vector<uint32_t>&) { return kMbTypeP + bin; });  // P_L0_16x16
  w.decision(ctx::MotionPrediction + 0, 1);
  writeMvdComponent(w, kMvdX, 0, 2);
  writeMvdComponent(w, kMvdY, 0, -1);
  writeCbp(w, 0, 0, -1);
  w.decision(ctx::ResidualPrediction + 1, 0);
  w.terminate(0);

  w.decision(kMbSkipP + 1, 1);
}

TEST(MbParserEnhancementCabac, BaseModeThenPredictedMotionInAnEpSlice) {
  LayerSlice slice(0, adaptiveLayer());
  writeEpSlice(slice.writer());
  const MacroblockData& base = slice.parse(0, true, false);
  EXPECT_TRUE(base.baseModeFlag);
  EXPECT_EQ(base.residualPredFlags, 0xFFFF);
  EXPECT_TRUE(base.smoothedRefFlag);
  const MacroblockData& inter = slice.parse(1, true, false);
  EXPECT_FALSE(inter.baseModeFlag);
  EXPECT_EQ(inter.mbMode, h264::Inter16x16);
  EXPECT_EQ(inter.motion[0]->motionPredFlags, 0xFFFF);
  EXPECT_EQ(inter.motion[0]->refIdx[0], -1) << "taken from the base layer when decoded";
  EXPECT_EQ(inter.mvd[0]->mvd[0], (Mv{2, -1}));
  EXPECT_EQ(inter.residualPredFlags, 0);
  const MacroblockData& skipped = slice.parse(2, true, true);
  EXPECT_TRUE(skipped.skipFlag);
  EXPECT_FALSE(skipped.baseModeFlag);
  slice.expectWriterContexts();
}

// EI slice: no residual prediction flag; the I mb_type's first bin counts a base-mode neighbour
// 1 and an I_NxN one 0; base_mode_flag counts a neighbour without base mode 1.
TEST(MbParserEnhancementCabac, BaseModeNeighboursInAnEiSlice) {
  LayerSlice slice(2, adaptiveLayer());
  CabacTestWriter& w = slice.writer();
  w.decision(ctx::BaseMode + 2, 0);
  writeIntraNxN(w, 0, 0, 0);
  writeCbp(w, 0, -1, -1);
  w.terminate(0);

  w.decision(ctx::BaseMode + 2, 1);  // the left macroblock has no base mode
  writeCbp(w, 0, 0, -1);
  w.terminate(0);

  w.decision(ctx::BaseMode + 1, 0);
  writeIntraNxN(w, 1, 0, 0);
  writeCbp(w, 0, 0, -1);

  EXPECT_FALSE(slice.parse(0, true, false).baseModeFlag);
  const MacroblockData& base = slice.parse(1, true, false);
  EXPECT_TRUE(base.baseModeFlag);
  EXPECT_EQ(base.residualPredFlags, 0);
  const MacroblockData& intra = slice.parse(2, true, true);
  EXPECT_EQ(intra.mbMode, h264::IntraNxN);
  for (int b = 0; b < 16; ++b) EXPECT_EQ(intra.intraPredModes[b], -1);
  slice.expectWriterContexts();
}

// EB slice with default_base_mode_flag: no base_mode_flag in the stream; a macroblock outside
// the crop window has no base mode and no motion prediction flags and reads its ref_idx, the
// base-mode macroblock beside it counting 0 for the contexts of mb_type and ref_idx.
TEST(MbParserEnhancementCabac, DefaultBaseModeAndTheCropWindowInAnEbSlice) {
  h264test::TestSliceParameters layer;
  layer.scalable = true;
  layer.baseId = 0;
  layer.defaultBaseMode = true;
  LayerSlice slice(1, layer);
  CabacTestWriter& w = slice.writer();
  w.decision(kMbSkipB + 0, 0);
  writeCbp(w, 0, -1, -1);
  w.terminate(0);

  w.decision(kMbSkipB + 1, 0);
  w.decision(kMbTypeB + 0, 1);  // B_L1_16x16: 1 0 1
  w.decision(kMbTypeB + 3, 0);
  w.decision(kMbTypeB + 5, 1);
  w.decision(kRefIdx + 0, 1);  // ref_idx_l1 2
  w.decision(kRefIdx + 4, 1);
  w.decision(kRefIdx + 5, 0);
  writeMvdComponent(w, kMvdX, 0, 0);
  writeMvdComponent(w, kMvdY, 0, 3);
  writeCbp(w, 0, 0, -1);

  const MacroblockData& base = slice.parse(0, true, false);
  EXPECT_TRUE(base.baseModeFlag);
  EXPECT_EQ(base.residualPredFlags, 0xFFFF) << "use_smoothed_ref_flag without adaptation";
  const MacroblockData& outside = slice.parse(1, false, true);
  EXPECT_FALSE(outside.baseModeFlag);
  EXPECT_EQ(outside.listUsage, 0x2222);
  EXPECT_EQ(outside.motion[1]->refIdx[3], 3);
  EXPECT_EQ(outside.motion[1]->motionPredFlags, 0);
  EXPECT_EQ(outside.motion[0]->refIdx[0], -1);
  EXPECT_EQ(outside.mvd[1]->mvd[9], (Mv{0, 3}));
  slice.expectWriterContexts();
}

}  // namespace

namespace {

// The EP slice above cut at every bit: a failure (EndOfBits where the engine runs out) or a
// short slice, never an exception or a read beyond the data. Only a cut into the last byte,
// which holds no more than the end of the arithmetic code, may still decode the whole slice.
TEST(MbParserEnhancementCabac, CutShortSliceFailsCleanly) {
  LayerSlice slice(0, adaptiveLayer());
  writeEpSlice(slice.writer());
  slice.writer().finish();
  const std::vector<uint8_t> data = slice.writer().bits().bytes();
  const uint32_t full = static_cast<uint32_t>(slice.writer().bits().bitCount());
  uint32_t count = 0;
  bool ended = false;
  ASSERT_EQ(slice.parseCut(data, full, count, ended), Ok);
  ASSERT_TRUE(ended);
  ASSERT_EQ(count, 3u);
  for (uint32_t length = 0; length < full; ++length) {
    h264::Status status = Ok;
    EXPECT_NO_THROW(status = slice.parseCut(data, length, count, ended));
    EXPECT_TRUE(status == Ok || status == h264::EndOfBits || status == h264::Failed) << length;
    if (length + 8 <= full) {
      EXPECT_TRUE(status != Ok || count < 3u || !ended) << "cut at " << length;
    }
  }
}

}  // namespace

namespace {

// base_mode_flag in an MBAFF frame takes A and B where the neighbouring locations (-1, 0) and
// (0, -1) lie for the pair's structure (Table 6-4): e.g. the bottom frame macroblock's B is the
// top macroblock of its own pair, the bottom field macroblock's B the bottom macroblock of the
// pair above. The tops of the left and above pairs have base mode, their bottoms not; the
// other macroblock of the current pair has it.
TEST(MbParserEnhancementCabac, BaseModeFlagContextInMbaffPairs) {
  struct Case {
    bool currentField;
    bool top;
    bool leftField;
    bool aboveField;
    int inc;
  };
  const Case cases[] = {
      {false, false, false, false, 1},  // A left bottom, B own top
      {false, false, true, false, 0},   // A left top, B own top
      {true, false, false, false, 1},   // A left top, B above bottom
      {true, false, true, true, 2},     // A left bottom, B above bottom
      {false, true, false, false, 1},   // A left top, B above bottom
      {true, true, true, true, 0},      // A left top, B above top
      {true, true, false, false, 1},    // A left top, B above bottom
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.currentField << c.top << c.leftField << c.aboveField);
    CabacSliceSetup setup;
    setup.sliceType = 0;
    CabacSliceFixture f(setup);
    MacroblockData* left[2] = {&f.neighbour(0), &f.neighbour(3)};
    MacroblockData* above[2] = {&f.neighbour(1), &f.neighbour(2)};
    MacroblockData& other = f.neighbour(5);
    for (int i = 0; i < 2; ++i) {
      left[i]->baseModeFlag = above[i]->baseModeFlag = i == 0;
      left[i]->fieldFlag = c.leftField;
      above[i]->fieldFlag = c.aboveField;
    }
    other.baseModeFlag = true;
    other.fieldFlag = c.currentField;
    f.writer().decision(ctx::BaseMode + c.inc, 1);
    MbAccess& access = f.start(4);
    access.mbaff = true;
    access.isTopMb = c.top;
    access.pairOther = &other;
    access.current->fieldFlag = c.currentField;
    for (int i = 0; i < 2; ++i) {
      access.leftPair[i] = left[i];
      access.abovePair[i] = above[i];
      access.aboveLeftPair[i] = access.aboveRightPair[i] = access.sentinel;
    }
    bool flag = false;
    ASSERT_EQ(f.reader().readBaseModeFlag(access, flag), Ok);
    EXPECT_TRUE(flag);
    f.expectEnd();
  }
}

}  // namespace

namespace {

// Random slice data in EP, EB and EI slices, adaptive and default prediction, some macroblocks
// outside the crop window: any status, no crash (the sanitizer build checks the reads).
TEST(MbParserEnhancementCabac, RandomSliceData) {
  std::mt19937 random(5);
  for (uint32_t type : {0u, 1u, 2u}) {
    for (bool adaptive : {false, true}) {
      h264test::TestSliceParameters layer = adaptiveLayer();
      layer.adaptivePrediction = adaptive;
      layer.adaptiveResidualPrediction = adaptive;
      layer.defaultBaseMode = !adaptive;
      LayerSlice slice(type, layer);
      for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> data(2 + random() % 150);
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
        uint32_t count = 0;
        bool ended = false;
        EXPECT_NO_THROW(static_cast<void>(
            slice.parseCut(data, static_cast<uint32_t>(8 * data.size()), count, ended, round % 3 != 0)));
      }
    }
  }
}

}  // namespace
