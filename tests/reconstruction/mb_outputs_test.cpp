// The outputs of macroblock reconstruction beside the decoded picture: the residual of inter
// macroblocks and the prediction of every macroblock, as the layers of a scalable stream hand
// them on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "macroblock/sample_buffer.h"
#include "motion_test_support.h"
#include "reconstruction/mb_decoder.h"
#include "reconstruction/motion_compensation.h"
#include "syntax/scaling_matrix.h"

namespace motiontest {
namespace {

// Fills a small slice with random macroblocks, decodes it several times into different sets of
// outputs and compares the results sample by sample. One helper writes the parsed state into a
// shared slice context, and another replays that state through a fresh compensator and decoder.
// Parsing must come first, and the coefficients are copied before the first decode so that each
// run starts from the same levels. A last case checks that decoding fails when an inter macroblock
// has no output to go to.
constexpr int kWidthInMbs = 3;
constexpr int kHeightInMbs = 2;

// A P slice of random macroblocks: inter 16x16 with a random vector and random residual, and
// intra 16x16 ones, every macroblock with coefficients.
void fillRandomMacroblocks(SliceContext& s, std::mt19937& rng) {
  s.startParse();
  for (int row = 0; row < kHeightInMbs; ++row)
    for (int column = 0; column < kWidthInMbs; ++column) {
      MacroblockData& mb = s.parseMb(row, column);
      CoefficientStore& store = *mb.coefficients;
      store.clear();
      // The kind depends on position alone, not on the generator: in the 3 x 2 picture, (0,2) and
      // (1,1) are intra and the other four inter.
      const bool intra = (row + column) % 3 == 2;
      const uint32_t chromaCbp = rng() % 3;
      if (intra) {
        // DC prediction: without neighbours every predicted sample is 128.
        mb.mbMode = Intra16x16 + 2 + 4 * static_cast<int32_t>(chromaCbp) + 12;
        // Must agree with the mode above: its + 12 announces coded luma, here 15, and its 4 *
        // chromaCbp the same chroma value. With chromaCbp 2 the pattern is 15 | 32 = 47.
        mb.cbpBits = CbpBits::fromCodedBlockPattern(15 | chromaCbp << 4);
        mb.chromaPredMode = 0;
        for (auto* motion : mb.motion) motion->clear(-1);
      } else {
        setInter(mb, Inter16x16, 0x1111);
        setRefIdx(mb, 0, 1);
        // The cast to int comes before the subtraction because rng() is unsigned; each component
        // lies in -16..16. Braces fix the order of the two draws, x before y.
        setMvd(mb, 0, Mv{static_cast<int16_t>(static_cast<int>(rng() % 33) - 16),
                         static_cast<int16_t>(static_cast<int>(rng() % 33) - 16)});
        mb.transformSize8x8Flag = rng() % 2;
        mb.cbpBits = CbpBits::fromCodedBlockPattern(static_cast<uint32_t>(rng() % 16) | chromaCbp << 4);
      }
      mb.qp = static_cast<uint8_t>(16 + rng() % 20);
      // About three in four entries are zero, the rest lie in -8..8. The whole store is filled
      // whatever the coded block pattern says.
      for (int i = 0; i < CoefficientStore::Entries; ++i)
        store.coefficient[i] = rng() % 4 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 17) - 8) : 0;
    }
}

struct Outputs {
  TestPicture reconstruction{16 * kWidthInMbs, 16 * kHeightInMbs};
  TestPicture prediction{16 * kWidthInMbs, 16 * kHeightInMbs};
  SampleBuffer residual;
  // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
  // used in a constructor.
  Outputs() { EXPECT_EQ(residual.create(16 * kWidthInMbs, 16 * kHeightInMbs), Ok); }
};

// Decodes every macroblock of the slice into the given outputs (the coefficient stores are
// restored first: dequantisation keeps the levels but the parse wrote them once).
void decodeSlice(SliceContext& s, const MbOutputs& outputs, const Picture& target, bool reconstructInter,
                 const std::vector<CoefficientStore>& parsed) {
  s.startDecode();
  MotionCompensator compensator;
  compensator.setSlice(*s.slice, s.lists, target);
  MbDecoder decoder;
  // The decoder receives the compensator by pointer, so the compensator has its slice set first
  // and is declared before the decoder, outliving it.
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, target, &compensator);
  decoder.setOutputs(outputs);
  for (int row = 0; row < kHeightInMbs; ++row)
    for (int column = 0; column < kWidthInMbs; ++column) {
      MbAccess& access = s.decodeMb(row, column);
      *access.current->coefficients = parsed[static_cast<size_t>(row * kWidthInMbs + column)];
      access.intraAvailability = 0xFF;  // no neighbours: DC prediction from 128
      ASSERT_EQ(decoder.decodeBase(access, reconstructInter), Ok) << row << "," << column;
    }
}

TEST(MbOutputs, ReconstructionIsPredictionPlusResidualAndTheSameWithOrWithoutTheOtherOutputs) {
  // One generator serves all trials, so each trial continues the sequence and a late one can be
  // repeated only by running those before it.
  std::mt19937 rng(31);
  for (int trial = 0; trial < 20; ++trial) {
    SliceContext s(kWidthInMbs, kHeightInMbs, 0);
    s.addReference(0, 0, static_cast<uint32_t>(trial + 5));
    fillRandomMacroblocks(s, rng);
    std::vector<CoefficientStore> parsed;
    // Copied by value in index order; decodeSlice looks the copies up as row * kWidthInMbs +
    // column, so macroblock (1,2) takes entry 5.
    for (uint32_t i = 0; i < s.control.count(); ++i) parsed.push_back(*s.control.mb(i).coefficients);

    TestPicture plain(16 * kWidthInMbs, 16 * kHeightInMbs);
    MbOutputs plainOutputs;
    plainOutputs.reconstruction = plain.view.planes();
    decodeSlice(s, plainOutputs, plain.view, true, parsed);

    Outputs all;
    MbOutputs allOutputs{all.reconstruction.view.planes(), all.residual.planes(), all.prediction.view.planes()};
    decodeSlice(s, allOutputs, all.reconstruction.view, true, parsed);

    Outputs residualOnly;
    // 7 is a marker: inter areas must still hold it after a run that only hands on the residual.
    residualOnly.reconstruction.fill(7, 7, 7);
    MbOutputs residualOutputs{residualOnly.reconstruction.view.planes(), residualOnly.residual.planes(), {}};
    decodeSlice(s, residualOutputs, residualOnly.reconstruction.view, false, parsed);

    for (int row = 0; row < kHeightInMbs; ++row)
      for (int column = 0; column < kWidthInMbs; ++column) {
        const bool intra = s.control.mbAt(row, column).isIntra();
        const std::string where = "trial " + std::to_string(trial) + " mb " + std::to_string(row) + "," +
                                  std::to_string(column);
        for (int y = 16 * row; y < 16 * row + 16; ++y)
          for (int x = 16 * column; x < 16 * column + 16; ++x) {
            const int recon = all.reconstruction.view.luma[y * all.reconstruction.view.lumaStride + x];
            const int pred = all.prediction.view.luma[y * all.prediction.view.lumaStride + x];
            const int residual = all.residual.luma()[y * all.residual.layout().lumaStride() + x];
            ASSERT_EQ(recon, plain.view.luma[y * plain.view.lumaStride + x]) << where;
            ASSERT_EQ(residualOnly.residual.luma()[y * residualOnly.residual.layout().lumaStride() + x], residual)
                << where;
            if (intra) {
              ASSERT_EQ(residual, 0) << where << ": an intra macroblock hands on no residual";
              ASSERT_EQ(pred, 128) << where;
            } else {
              // The residual is handed on unclipped and only the sum is limited to 8 bits: 250 +
              // 10 gives 255.
              ASSERT_EQ(recon, std::clamp(pred + residual, 0, 255)) << where;
              // Not reconstructed: inter macroblocks leave the picture as it was.
              ASSERT_EQ(residualOnly.reconstruction.view.luma[y * residualOnly.reconstruction.view.lumaStride + x], 7)
                  << where;
            }
          }
        // Chroma has half the size both ways, so a macroblock covers 8 x 8 samples.
        for (int y = 8 * row; y < 8 * row + 8; ++y)
          for (int x = 8 * column; x < 8 * column + 8; ++x) {
            const int recon = all.reconstruction.view.cr[y * all.reconstruction.view.chromaStride + x];
            const int pred = all.prediction.view.cr[y * all.prediction.view.chromaStride + x];
            const int residual = all.residual.cr()[y * all.residual.layout().chromaStride() + x];
            ASSERT_EQ(recon, plain.view.cr[y * plain.view.chromaStride + x]) << where;
            // Two checks in one: for intra it compares 128 with the prediction, for inter the
            // clipped sum with the reconstruction.
            ASSERT_EQ(intra ? 128 : std::clamp(pred + residual, 0, 255), intra ? pred : recon) << where;
          }
      }
  }
}

TEST(MbOutputs, InterMacroblockWithoutResidualOutputIsRefusedWhenNotReconstructed) {
  SliceContext s(kWidthInMbs, kHeightInMbs, 0);
  s.addReference(0, 0);
  std::mt19937 rng(3);
  fillRandomMacroblocks(s, rng);
  s.startDecode();
  MotionCompensator compensator;
  compensator.setSlice(*s.slice, s.lists, s.current->view);
  MbDecoder decoder;
  decoder.setSliceParameters(0, 0, false, ScalingLists{}, s.current->view, &compensator);
  // Macroblock (0,0) is inter whatever the seed. With reconstruction turned off and setOutputs not
  // called, its residual has nowhere to go.
  EXPECT_EQ(decoder.decodeBase(s.decodeMb(0, 0), false), Failed);
}

}  // namespace
}  // namespace motiontest
