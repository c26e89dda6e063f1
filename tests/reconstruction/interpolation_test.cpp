/*
 * Runs the prediction kernels on random and extreme samples and compares every output sample with
 * plain formulas, taken from motiontest or written out in the test. A kernel is picked from the
 * table by the index that predictionBlockSize gives for the block size; luma adds the fraction as
 * a second index, while chroma takes it as arguments. Blocks may start outside the picture, so the
 * source pointers rely on the margins of TestPicture. The generators have fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <random>

#include "motion_test_support.h"
#include "reconstruction/interpolation.h"

using namespace h264;
using motiontest::TestPicture;

namespace {

struct SizeCase {
  int width;
  int height;
};
// These are luma sizes; the chroma test halves both sides, down to 2x2.
constexpr SizeCase kSizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// Positions from beyond the left/top edge to beyond the right/bottom one, all inside the margins
// that a clamped vector can reach.
int randomPosition(std::mt19937& rng, int size, int block) {
  // For a 16 wide block in a 48 wide picture this gives -24 to 40, so the block may end at column
  // 55. The 6-tap filter reads 2 samples before and 3 after the block, here columns -26 to 58,
  // which the margins must hold.
  std::uniform_int_distribution<int> d(-24, size + 8 - block);
  return d(rng);
}

}  // namespace

TEST(Interpolation, LumaKernelsMatchTheFormulasAtEveryPositionAndSize) {
  TestPicture picture(48, 32);
  picture.fillRandom(7);
  std::mt19937 rng(11);
  for (const SizeCase& size : kSizes) {
    const int index = predictionBlockSize(size.width, size.height);
    // Stops before a negative index could reach the kernel table.
    ASSERT_GE(index, 0);
    // The low two bits are the horizontal quarter position and the next two the vertical one: 6
    // means xFrac 2, yFrac 1.
    for (int frac = 0; frac < 16; ++frac) {
      for (int trial = 0; trial < 6; ++trial) {
        const int x0 = randomPosition(rng, 48, size.width);
        const int y0 = randomPosition(rng, 32, size.height);
        uint8_t out[16 * kInterpolationStride];
        kInterpolationKernels.luma[index][frac](picture.view.luma + y0 * picture.view.lumaStride + x0,
                                                picture.view.lumaStride, out);
        for (int y = 0; y < size.height; ++y)
          for (int x = 0; x < size.width; ++x)
            ASSERT_EQ(out[y * kInterpolationStride + x],
                      motiontest::referenceLuma(picture, x0 + x, y0 + y, frac & 3, frac >> 2))
                << size.width << "x" << size.height << " xFrac " << (frac & 3) << " yFrac " << (frac >> 2) << " at ("
                << x0 + x << "," << y0 + y << ")";
      }
    }
  }
}

TEST(Interpolation, ExtremeSamplesClipInHalfAndCentrePositions) {
  // A checkerboard of 0 and 255 drives the 6-tap sums far outside 0..255.
  TestPicture picture(32, 32);
  // The clamps repeat the edge samples into the margins, as the reference expects. Columns
  // alternate in pairs: row 0 starts 0, 0, 255, 255, 0, 0. With taps 1, -5, 20, 20, -5, 1 the half
  // position in the middle gives (10200 + 16) >> 5 = 319, clipped to 255; the inverse pattern
  // gives -64, clipped to 0.
  for (int y = -64; y < 96; ++y)
    for (int x = -32; x < 64; ++x)
      picture.view.luma[y * picture.view.lumaStride + x] =
          ((std::clamp(x, 0, 31) / 2 + std::clamp(y, 0, 31)) & 1) ? 255 : 0;
  for (int frac = 0; frac < 16; ++frac) {
    uint8_t out[16 * kInterpolationStride];
    kInterpolationKernels.luma[Block16x16Size][frac](picture.view.luma + 4 * picture.view.lumaStride + 5,
                                                      picture.view.lumaStride, out);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(out[y * kInterpolationStride + x], motiontest::referenceLuma(picture, 5 + x, 4 + y, frac & 3, frac >> 2))
            << "frac " << frac;
  }
}

TEST(Interpolation, ChromaKernelsMatchTheBilinearFormula) {
  TestPicture picture(48, 32);
  picture.fillRandom(3);
  std::mt19937 rng(5);
  for (const SizeCase& size : kSizes) {
    const int index = predictionBlockSize(size.width, size.height);
    const int w = size.width / 2;
    const int h = size.height / 2;
    // Chroma has eighth positions, three bits for each direction: 29 means xFrac 5, yFrac 3.
    for (int frac = 0; frac < 64; ++frac) {
      const int xFrac = frac & 7;
      const int yFrac = frac >> 3;
      // The chroma planes are 24x16 here, and a block may end up to 4 samples beyond the right or
      // bottom edge.
      const int x0 = std::uniform_int_distribution<int>(-12, 24 + 4 - w)(rng);
      const int y0 = std::uniform_int_distribution<int>(-12, 16 + 4 - h)(rng);
      for (int c = 0; c < 2; ++c) {
        const uint8_t* plane = c == 0 ? picture.view.cb : picture.view.cr;
        uint8_t out[8 * kInterpolationStride];
        kInterpolationKernels.chroma[index](plane + y0 * picture.view.chromaStride + x0, picture.view.chromaStride, out,
                                            xFrac, yFrac);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(out[y * kInterpolationStride + x],
                      motiontest::referenceChroma(picture, c, x0 + x, y0 + y, xFrac, yFrac))
                << w << "x" << h << " frac " << xFrac << "," << yFrac;
      }
    }
  }
}

TEST(Interpolation, KernelsWriteOnlyTheirBlock) {
  TestPicture picture(32, 32);
  picture.fillRandom(9);
  for (const SizeCase& size : kSizes) {
    const int index = predictionBlockSize(size.width, size.height);
    for (int frac = 0; frac < 16; ++frac) {
      // One row more than the tallest block, so that a write below a 16 high block also lands in
      // the checked buffer.
      uint8_t out[17 * kInterpolationStride];
      // The marker must survive wherever the kernel has no sample to write, both right of the
      // block and below it.
      std::fill(std::begin(out), std::end(out), uint8_t{0xA5});
      kInterpolationKernels.luma[index][frac](picture.view.luma + 8 * picture.view.lumaStride + 8,
                                              picture.view.lumaStride, out);
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < kInterpolationStride; ++x)
          if (y >= size.height || x >= size.width) {
            ASSERT_EQ(out[y * kInterpolationStride + x], 0xA5);
          }
    }
  }
}

TEST(Interpolation, WeightingFormulas) {
  std::mt19937 rng(13);
  uint8_t p0[16 * kInterpolationStride];
  uint8_t p1[16 * kInterpolationStride];
  for (auto& v : p0) v = static_cast<uint8_t>(rng());
  for (auto& v : p1) v = static_cast<uint8_t>(rng());
  const SampleWeights cases[] = {
      {0, 1, 1, 0}, {0, -3, 2, 10}, {5, 32, 32, 0}, {6, 90, -20, -7}, {7, -128, 127, 127}, {1, 3, 1, -128},
  };
  for (const SampleWeights& w : cases) {
    // The outputs are 16 bit with a stride of 24, unlike the 8 bit inputs, so a mix-up of the two
    // strides shows.
    int16_t single[16 * 24];
    int16_t pair[16 * 24];
    int16_t plain[16 * 24];
    int16_t average[16 * 24];
    predictWeighted(p0, w, single, 24, 16, 16);
    predictWeightedPair(p0, p1, w, pair, 24, 16, 16);
    predictPlain(p0, plain, 24, 16, 16);
    predictAverage(p0, p1, average, 24, 16, 16);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int a = p0[y * kInterpolationStride + x];
        const int b = p1[y * kInterpolationStride + x];
        // At logWD 0 there is no rounding term, since 1 << (logWD - 1) would shift by a negative
        // count.
        const int expectSingle = w.logWD >= 1 ? ((a * w.w0 + (1 << (w.logWD - 1))) >> w.logWD) + w.offset
                                              : a * w.w0 + w.offset;
        // The pair shifts by one more bit because two weighted samples are summed. With logWD 5,
        // both weights 32 and no offset this is (32a + 32b + 32) >> 6, the same as the plain
        // average (a + b + 1) >> 1.
        const int expectPair = ((a * w.w0 + b * w.w1 + (1 << w.logWD)) >> (w.logWD + 1)) + w.offset;
        ASSERT_EQ(single[y * 24 + x], motiontest::clip1(expectSingle));
        ASSERT_EQ(pair[y * 24 + x], motiontest::clip1(expectPair));
        ASSERT_EQ(plain[y * 24 + x], a);
        ASSERT_EQ(average[y * 24 + x], (a + b + 1) >> 1);
      }
    }
  }
}
