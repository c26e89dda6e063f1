#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "reconstruction/loop_filter.h"

using namespace h264;

// The SSE2 edge filters against their plain versions, on random edges of both directions:
// samples near one level (so that most lines pass the alpha/beta tests) or spread over the whole
// range, every mix of strengths 0 to 4 along the edge, every table index. The whole picture
// around the edge, guard samples included, must come out the same.
namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 48;
constexpr int kEdgeX = 16;  // q0 of the edge at (16, 16)
constexpr int kEdgeY = 16;

std::vector<uint8_t> randomPicture(std::mt19937& rng, bool smooth) {
  std::uniform_int_distribution<int> level(0, 255);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::vector<uint8_t> samples(kWidth * kHeight);
  const int base = level(rng);
  for (uint8_t& s : samples) s = static_cast<uint8_t>(smooth ? std::clamp(base + noise(rng), 0, 255) : level(rng));
  if (smooth && rng() % 2) {  // a step across the edge
    const int step = noise(rng) * 4;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (x >= kEdgeX) samples[y * kWidth + x] = static_cast<uint8_t>(std::clamp(samples[y * kWidth + x] + step, 0, 255));
  }
  return samples;
}

using EdgeFilter = void (*)(uint8_t*, ptrdiff_t, ptrdiff_t, const uint8_t*, int32_t, int32_t);

void compareFilters(EdgeFilter fast, EdgeFilter plain, const char* name) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> strength(0, 4);
  std::uniform_int_distribution<int> index(0, 51);
  for (int trial = 0; trial < 4000; ++trial) {
    const bool vertical = trial % 2 == 0;
    const std::vector<uint8_t> picture = randomPicture(rng, trial % 5 != 0);
    uint8_t bs[4];
    const int mode = trial % 7;
    for (uint8_t& b : bs) b = static_cast<uint8_t>(mode == 0 ? 4 : mode == 1 ? 0 : strength(rng));
    if (mode == 2) bs[0] = bs[1] = 0;
    const int indexA = index(rng);
    const int indexB = trial % 3 == 0 ? indexA : index(rng);
    // Field rows of a frame on odd trials: lines two rows apart.
    const ptrdiff_t stride = kWidth * (trial % 4 == 1 ? 2 : 1);
    const ptrdiff_t across = vertical ? 1 : stride;
    const ptrdiff_t along = vertical ? stride : 1;
    std::vector<uint8_t> a = picture;
    std::vector<uint8_t> b = picture;
    const int offset = kEdgeY * kWidth + kEdgeX;
    fast(a.data() + offset, across, along, bs, indexA, indexB);
    plain(b.data() + offset, across, along, bs, indexA, indexB);
    ASSERT_EQ(a, b) << name << " trial " << trial << (vertical ? " vertical" : " horizontal") << " bs " << int{bs[0]}
                    << int{bs[1]} << int{bs[2]} << int{bs[3]} << " indexA " << indexA << " indexB " << indexB;
  }
}

}  // namespace

TEST(LoopFilterKernels, LumaEdgeMatchesThePlainFilter) {
  compareFilters(filterLumaEdge, portable::filterLumaEdge, "luma");
}

TEST(LoopFilterKernels, ChromaEdgeMatchesThePlainFilter) {
  compareFilters(filterChromaEdge, portable::filterChromaEdge, "chroma");
}

TEST(LoopFilterKernels, FilteringChangesSamplesInTheseTests) {
  // The comparison above means something only if the filters do change samples.
  std::mt19937 rng(3);
  int changed = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const std::vector<uint8_t> picture = randomPicture(rng, true);
    std::vector<uint8_t> a = picture;
    const uint8_t bs[4] = {1, 2, 3, 4};
    filterLumaEdge(a.data() + kEdgeY * kWidth + kEdgeX, 1, kWidth, bs, 40, 40);
    changed += a != picture;
  }
  EXPECT_GT(changed, 150);
}
