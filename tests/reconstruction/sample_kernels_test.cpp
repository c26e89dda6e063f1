#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reconstruction/interpolation.h"
#include "reconstruction/sample_store.h"

using namespace h264;

// The SSE2 sample loops against their plain versions: random inputs (the full sample range, and
// 16-bit values far outside it for the clipping stores), destinations with guard bands around the
// block that neither may touch.
namespace {

constexpr int kGuard = 8;
constexpr int16_t kGuardValue16 = 0x5A5A;
constexpr uint8_t kGuardValue8 = 0xA5;

template <typename T>
std::vector<T> randomSamples(std::mt19937& rng, size_t count, int low, int high) {
  std::uniform_int_distribution<int> d(low, high);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(d(rng));
  return v;
}

// A destination of rows x stride samples with kGuard rows and columns of guard around it.
template <typename T>
struct Guarded {
  Guarded(int width, int rows, T guard)
      : stride(width + 2 * kGuard), samples(static_cast<size_t>(stride * (rows + 2 * kGuard)), guard) {}
  T* origin() { return samples.data() + kGuard * stride + kGuard; }
  int stride;
  std::vector<T> samples;
};

}  // namespace

TEST(SampleKernels, PredictionRowsMatchThePlainLoops) {
  std::mt19937 rng(5);
  for (int width : {2, 4, 8, 16}) {
    for (int height : {2, 4, 8, 16}) {
      for (int trial = 0; trial < 20; ++trial) {
        const auto p0 = randomSamples<uint8_t>(rng, 16 * kInterpolationStride, 0, 255);
        const auto p1 = randomSamples<uint8_t>(rng, 16 * kInterpolationStride, 0, 255);
        Guarded<int16_t> fast(24, 16, kGuardValue16);
        Guarded<int16_t> plain(24, 16, kGuardValue16);
        predictPlain(p0.data(), fast.origin(), fast.stride, width, height);
        portable::predictPlain(p0.data(), plain.origin(), plain.stride, width, height);
        ASSERT_EQ(fast.samples, plain.samples) << "plain " << width << "x" << height;
        predictAverage(p0.data(), p1.data(), fast.origin(), fast.stride, width, height);
        portable::predictAverage(p0.data(), p1.data(), plain.origin(), plain.stride, width, height);
        ASSERT_EQ(fast.samples, plain.samples) << "average " << width << "x" << height;
      }
    }
  }
}

TEST(SampleKernels, ClippedStoresMatchThePlainLoops) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 50; ++trial) {
    // Mostly in range, with values well beyond it on both sides.
    const auto from = randomSamples<int16_t>(rng, 24 * 18, trial % 2 ? -32768 : -300, trial % 2 ? 32767 : 600);
    Guarded<uint8_t> fast(16, 16, kGuardValue8);
    Guarded<uint8_t> plain(16, 16, kGuardValue8);
    storeClipped16x16(from.data(), 24, fast.origin(), fast.stride);
    portable::storeClipped16x16(from.data(), 24, plain.origin(), plain.stride);
    ASSERT_EQ(fast.samples, plain.samples) << "16x16";
    storeClipped8x8(from.data() + 4, 24, fast.origin() + 3, fast.stride);
    portable::storeClipped8x8(from.data() + 4, 24, plain.origin() + 3, plain.stride);
    ASSERT_EQ(fast.samples, plain.samples) << "8x8";
  }
}

TEST(SampleKernels, ClippedStoreSaturatesAtBothEnds) {
  int16_t from[16 * 16];
  for (int i = 0; i < 16 * 16; ++i) from[i] = static_cast<int16_t>(i % 3 == 0 ? -1 : i % 3 == 1 ? 256 : i);
  uint8_t to[16 * 16];
  storeClipped16x16(from, 16, to, 16);
  for (int i = 0; i < 16 * 16; ++i)
    ASSERT_EQ(to[i], i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : static_cast<uint8_t>(i)) << i;
}
