#include "reconstruction/saturating_add.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace h264 {
namespace {

constexpr int kGuard = 16;
constexpr int16_t kGuardValue = 0x5A5A;

// Both versions against the saturated sum written here, on random values of the whole 16-bit
// range and of the residual range, for lengths with and without a tail of fewer than eight
// samples, and with guards on both sides of the destination that none may touch.
TEST(SaturatingAddTest, BothVersionsMatchTheSaturatedSum) {
  std::mt19937 rng(20270102);
  using Add = void (*)(int16_t*, const int16_t*, int32_t);
  const Add versions[] = {&addSaturating, &portable::addSaturating};
  for (const Add add : versions) {
    for (int count : {0, 1, 7, 8, 9, 64, 648, 651}) {
      for (int range : {32768, 600}) {
        std::uniform_int_distribution<int> d(-range, range - 1);
        std::vector<int16_t> from(static_cast<size_t>(count));
        std::vector<int16_t> to(static_cast<size_t>(count + 2 * kGuard), kGuardValue);
        for (int16_t& v : from) v = static_cast<int16_t>(d(rng));
        for (int i = 0; i < count; ++i) to[kGuard + i] = static_cast<int16_t>(d(rng));
        const std::vector<int16_t> before = to;
        add(to.data() + kGuard, from.data(), count);
        for (int i = 0; i < count; ++i)
          ASSERT_EQ(to[kGuard + i], std::clamp(before[kGuard + i] + from[i], -32768, 32767)) << count << " " << i;
        for (int i = 0; i < kGuard; ++i) {
          EXPECT_EQ(to[i], kGuardValue);
          EXPECT_EQ(to[kGuard + count + i], kGuardValue);
        }
      }
    }
  }
}

TEST(SaturatingAddTest, ExtremesSaturate) {
  int16_t to[8] = {32767, -32768, 32767, -32768, 1, -1, 0, 100};
  const int16_t from[8] = {1, -1, 32767, -32768, 32767, -32768, -32768, -100};
  addSaturating(to, from, 8);
  const int16_t expected[8] = {32767, -32768, 32767, -32768, 32767, -32768, -32768, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(to[i], expected[i]) << i;
}

}  // namespace
}  // namespace h264
