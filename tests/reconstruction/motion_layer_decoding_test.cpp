// Inter macroblocks of scalable layers through MbDecoder::decodeEnhancement: without base-layer
// prediction they reconstruct as the same macroblocks of an AVC slice do; a base-mode
// macroblock over inter base data inherits its motion and takes the base texture over its parts
// that lie over intra base macroblocks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "macroblock/sample_buffer.h"
#include "motion_test_support.h"
#include "reconstruction/mb_decoder.h"
#include "reconstruction/motion_compensation.h"
#include "syntax/scaling_matrix.h"

namespace motiontest {
namespace {

// Random P slices are parsed once into the macroblock records of a SliceContext and then decoded
// twice from them, through decodeBase and through decodeEnhancement without base inputs; the two
// pictures must agree in every sample. The second test sets up one base-mode macroblock by hand
// and compares it with the test support's reference formulas. Both fill the records between
// startParse and startDecode, and the decode pass then works on those same records.
constexpr int kWidthInMbs = 3;
constexpr int kHeightInMbs = 2;

// Random P macroblocks: skipped, 16x16, 16x8, 8x16 and 8x8 with sub-partitions, two
// references, random residual.
void fillRandomMacroblocks(SliceContext& s, std::mt19937& rng) {
  s.startParse();
  for (int row = 0; row < kHeightInMbs; ++row)
    for (int column = 0; column < kWidthInMbs; ++column) {
      MacroblockData& mb = s.parseMb(row, column);
      CoefficientStore& store = *mb.coefficients;
      store.clear();
      static constexpr int32_t kModes[] = {Skip, Inter16x16, Inter16x8, Inter8x16, Inter8x8};
      const int32_t mode = kModes[rng() % 5];
      // Resets reference indices and vector differences, so it has to come before they are filled
      // in below. 0x1111 holds one hex digit per 8x8 block, each with the list 0 bit set.
      setInter(mb, mode, 0x1111);
      static constexpr int32_t kSub[] = {Block8x8, Block8x4, Block4x8, Block4x4};
      for (int k = 0; k < 4; ++k) {
        mb.blockModes[k] = mode == Inter8x8 ? kSub[rng() % 4] : Block8x8;
        // One index per partition: the 8x8 blocks of a partition share the first one's.
        const int partition = mode == Inter16x8 ? 2 * (k >> 1) : mode == Inter8x16 ? (k & 1) : mode == Inter8x8 ? k : 0;
        // Indices are stored plus one: 1 is ref_idx 0, which a skipped macroblock uses. The first
        // block of a partition draws 1 or 2, later ones copy it; in 16x8, block 3 gets partition 2
        // * (3 >> 1) = 2 and takes block 2's index, already written.
        mb.motion[0]->refIdx[k] = mode == Skip ? 1 : partition == k ? static_cast<int8_t>(1 + rng() % 2)
                                                                    : mb.motion[0]->refIdx[partition];
      }
      for (Mv& d : mb.mvd[0]->mvd)
        d = Mv{static_cast<int16_t>(static_cast<int>(rng() % 41) - 20), static_cast<int16_t>(static_cast<int>(rng() % 41) - 20)};
      mb.qp = static_cast<uint8_t>(16 + rng() % 20);
      // 8x8 blocks may be split below 8x8 here, which rules out the 8x8 transform.
      mb.transformSize8x8Flag = mode != Inter8x8 && rng() % 2;
      // Patterns run from 0 to 47: four luma bits plus 16 times a chroma value of 0 to 2.
      mb.cbpBits = mode == Skip ? 0 : CbpBits::fromCodedBlockPattern(static_cast<uint32_t>(rng() % 48));
      // Entries are filled whatever cbpBits says, so uncoded blocks and skipped macroblocks hold
      // nonzero values too.
      for (int i = 0; i < CoefficientStore::Entries; ++i)
        store.coefficient[i] = rng() % 4 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 17) - 8) : 0;
    }
}

}  // namespace

TEST(LayerMbDecoding, InterMacroblocksWithoutBasePredictionDecodeAsInAnAvcSlice) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 20; ++trial) {
    SliceContext s(kWidthInMbs, kHeightInMbs, SliceType::P);
    // The seeds, 1 to 20 here and 50 to 69 below, never coincide, so the two references differ in
    // content.
    s.addReference(0, 0, static_cast<uint32_t>(trial + 1));
    s.addReference(0, -2, static_cast<uint32_t>(trial + 50));
    fillRandomMacroblocks(s, rng);
    std::vector<CoefficientStore> parsed;
    std::vector<MacroblockData> records;
    // Records reach coefficients and motion through pointers, so these are copied by value on
    // their own.
    for (uint32_t i = 0; i < s.control.count(); ++i) {
      parsed.push_back(*s.control.mb(i).coefficients);
      records.push_back(s.control.mb(i));
    }
    std::vector<MotionData> motion;
    for (uint32_t i = 0; i < s.control.count(); ++i) motion.push_back(*s.control.mb(i).motion[0]);
    TestPicture avc(16 * kWidthInMbs, 16 * kHeightInMbs);
    TestPicture layer(16 * kWidthInMbs, 16 * kHeightInMbs);
    for (int pass = 0; pass < 2; ++pass) {
      TestPicture& target = pass == 0 ? avc : layer;
      s.startDecode();
      MotionCompensator compensator;
      compensator.setSlice(*s.slice, s.lists, target.view);
      MbDecoder decoder;
      decoder.setSliceParameters(0, 0, false, ScalingLists{}, target.view, &compensator);
      // Raster order matters: vectors are predicted from neighbours to the left and above.
      // Restoring only the current macroblock leaves the final motion of those already decoded in
      // place.
      for (int row = 0; row < kHeightInMbs; ++row)
        for (int column = 0; column < kWidthInMbs; ++column) {
          MbAccess& access = s.decodeMb(row, column);
          const size_t index = static_cast<size_t>(row * kWidthInMbs + column);
          *access.current->coefficients = parsed[index];
          *access.current->motion[0] = motion[index];
          access.current->mbMode = records[index].mbMode;
          const Status status =
              pass == 0 ? decoder.decodeBase(access, true) : decoder.decodeEnhancement(access, nullptr, MbBaseInputs{}, true);
          ASSERT_EQ(status, Ok) << "trial " << trial << " pass " << pass << " mb " << row << "," << column;
        }
    }
    for (int y = 0; y < 16 * kHeightInMbs; ++y)
      for (int x = 0; x < 16 * kWidthInMbs; ++x)
        ASSERT_EQ(layer.luma(x, y), avc.luma(x, y)) << "trial " << trial << " sample " << x << "," << y;
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 8 * kHeightInMbs; ++y)
        for (int x = 0; x < 8 * kWidthInMbs; ++x) ASSERT_EQ(layer.chroma(c, x, y), avc.chroma(c, x, y)) << "trial " << trial;
  }
}

// Base mode over inter base data, with the left half of the macroblock over an intra base
// macroblock: that half is the base texture, the rest the prediction from the inherited motion.
TEST(LayerMbDecoding, BaseModeTakesTheBaseTextureOverIntraBaseParts) {
  SliceContext s(kWidthInMbs, kHeightInMbs, SliceType::P);
  const TestPicture& ref = s.addReference(0, 0, 19);
  TestPicture texture(16 * kWidthInMbs, 16 * kHeightInMbs);
  texture.fillRandom(20);
  MbDataControl baseMotion;
  ASSERT_EQ(baseMotion.initPicture(kWidthInMbs, kHeightInMbs, false), Ok);
  // Same address as the macroblock decoded below, (1, 1), as both layers have the same size.
  MacroblockData& base = baseMotion.mb(1 * kWidthInMbs + 1);
  setDecodedMotion(base, 0, 1, Mv{-13, 6});
  base.motion[1]->clear(-1);
  s.startParse();
  MacroblockData& mb = s.parseMb(1, 1);
  mb.mbMode = Skip;
  mb.baseModeFlag = true;
  mb.cbpBits = 0;
  mb.qp = 20;
  // With no motion of its own, the macroblock can get its vector and reference only from the base
  // record.
  for (auto* m : mb.motion) m->clear(-1);
  s.startDecode();
  MotionCompensator compensator;
  compensator.setSlice(*s.slice, s.lists, s.current->view);
  MbDecoder decoder;
  TestPicture prediction(16 * kWidthInMbs, 16 * kHeightInMbs);
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, s.current->view, &compensator);
  // The prediction goes to a picture of its own. As cbpBits is 0 there is no residual, and it must
  // equal the reconstruction.
  decoder.setOutputs(MbOutputs{s.current->view.planes(), {}, prediction.view.planes()});
  MbBaseInputs inputs;
  inputs.texture = texture.view.planes();
  inputs.intraAreas.count = 1;
  // Covers luma columns 0 to 6, an odd width that makes the chroma boundary a matter of rounding.
  inputs.intraAreas.luma[0] = BaseIntraAreas::Area{0, 0, 7, 16};
  MbAccess baseAccess;
  baseAccess.current = &base;
  ASSERT_EQ(decoder.decodeEnhancement(s.decodeMb(1, 1), &baseAccess, inputs, true), Ok);
  // The record started as Skip; the mode now comes from the base macroblock, while the base-mode
  // flag stays set.
  EXPECT_EQ(mb.mbMode, Inter16x16);
  EXPECT_TRUE(mb.baseModeFlag);
  ReferenceBlock expected;
  // In luma, -13 is -4 whole samples plus 3/4 and 6 is 1 plus 2/4; in chroma, -13 is -2 plus 3/8
  // and 6 is 0 plus 6/8.
  referencePrediction(ref, 16, 16, 16, 16, Mv{-13, 6}, expected);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int want = x < 7 ? texture.luma(16 + x, 16 + y) : expected.luma[y][x];
      ASSERT_EQ(s.current->luma(16 + x, 16 + y), want) << x << "," << y;
      ASSERT_EQ(prediction.luma(16 + x, 16 + y), want) << x << "," << y;
    }
  // Seven luma columns round up to four chroma columns, so chroma column 3, which spans luma 6 and
  // 7, is still base texture.
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(s.current->chroma(c, 8 + x, 8 + y), x < 4 ? texture.chroma(c, 8 + x, 8 + y) : expected.chroma[c][y][x])
            << "chroma " << c << " " << x << "," << y;
}

}  // namespace motiontest
