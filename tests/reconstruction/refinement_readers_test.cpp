// The refinement decoder over the library's own readers: arbitrary slice data, whole or in
// fragments, is decoded or refused without touching anything outside the pictures.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "macroblock/cabac_reader.h"
#include "macroblock/cavlc_reader.h"
#include "refinement_test_support.h"

namespace refinementtest {
namespace {

// Feeds random bytes to the refinement decoder through the real CAVLC and CABAC readers and checks
// only the status codes, not decoded values. Each round builds a random base picture, runs two
// slices over one open refinement picture, then applies and closes it. The fixed seed repeats the
// same sequence of draws, so a failing round can be reproduced by running the test again.
TEST(RefinementReaders, ArbitraryDataIsDecodedOrRefused) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 96; ++round) {
    PictureSetup setup;
    setup.widthInMbs = 2;
    setup.heightInMbs = 2;
    // The low five bits of round pick the modes, so 96 rounds run each of the 32 combinations
    // three times, with different random data.
    setup.cabac = (round & 1) != 0;
    setup.softEnd = (round & 2) != 0;
    setup.transform8x8Mode = (round & 4) != 0;
    setup.groupingSize = 1 + static_cast<uint32_t>(rng() % 16);
    setup.sliceType = (round & 8) != 0 ? 0 : 2;
    setup.motionRefinement = (round & 16) != 0;
    RefinementFixture f(setup);
    for (uint32_t m = 0; m < 4; ++m) {
      MacroblockData& mb = f.mb(m);
      const int kind = static_cast<int>(rng() % 4);
      mb.mbMode = kind == 0 ? IntraNxN : kind == 1 ? Intra16x16 + 12 + 8 : kind == 2 ? Inter16x16 : IntraPcm;
      // The random draw comes last, so it is skipped when the 8x8 transform is ruled out;
      // reordering the conditions would change all later data.
      mb.transformSize8x8Flag = setup.transform8x8Mode && kind != 1 && kind != 3 && (rng() & 1);
      mb.cbpBits = CbpBits::fromCodedBlockPattern(rng() % 48);
      mb.listUsage = kind == 2 ? 0x1111 : 0;
      if (kind == 2) mb.motion[0]->clear(1);
      for (int i = 0; i < 384; ++i)
        mb.coefficients->coefficient[i] = (rng() % 4) == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 7) - 3) : 0;
    }
    CavlcReader cavlc;
    CabacReader cabac;
    MbParser* parser = nullptr;
    ASSERT_EQ(MbParser::create(parser), Ok);
    std::unique_ptr<RefinementDecoder> decoder;
    ASSERT_EQ(RefinementDecoder::create(decoder), Ok);
    ASSERT_EQ(decoder->init(parser, &f.motion, &cavlc, &cavlc, &cabac), Ok);
    RefinementPictureInputs inputs;
    inputs.lists = &f.lists;
    inputs.current = &f.currentPicture;
    ASSERT_EQ(decoder->openRefinementPicture(*f.picture, f.control, inputs), Ok);
    for (int slice = 0; slice < 2; ++slice) {
      std::vector<uint8_t> data(8 + rng() % 120);
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      data.back() |= 1;
      BitReadBuffer bits;
      const uint32_t fragments = setup.softEnd ? 1 + rng() % 3 : 0;
      std::vector<const uint8_t*> starts;
      // One more start than fragments, the last being the end of the data: 100 bytes in 3
      // fragments give offsets 0, 33, 66 and 100. The max avoids dividing by zero when there are
      // none.
      for (uint32_t k = 0; k <= fragments; ++k) starts.push_back(data.data() + data.size() * k / std::max(fragments, 1u));
      ASSERT_EQ(bits.init(data.data(), static_cast<uint32_t>(8 * data.size()), fragments,
                          fragments != 0 ? starts.data() : nullptr),
                Ok);
      bits.setSoftEnd((rng() & 1) != 0);
      std::unique_ptr<SliceHeader> s = f.makeSlice(static_cast<uint32_t>(slice + 1));
      const Status status = decoder->decodeRefinementSlice(*s, bits);
      // A refused slice does not end the round: the next one is decoded on the same open picture.
      EXPECT_TRUE(status == Ok || status == Failed || status == EndOfBits || status == InvalidSyntax)
          << round << " " << status;
    }
    SampleBuffer out;
    ASSERT_EQ(out.create(32, 32), Ok);
    // Must succeed even when both slices were refused.
    EXPECT_EQ(decoder->applyRefinement(out.planes()), Ok);
    EXPECT_EQ(decoder->closeRefinementPicture(), Ok);
    static_cast<void>(MbParser::destroy(parser));  // nothing to report
  }
}

}  // namespace
}  // namespace refinementtest
