#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bitstream/large_allocator.h"

using namespace h264;

// Blocks of a megabyte and more start on a 2 MiB boundary (where huge pages can back them); all
// blocks hold what is written to them.
TEST(LargeAllocator, LargeBlocksAreAlignedAndUsable) {
  for (size_t bytes : {size_t{100}, size_t{600} << 10, size_t{1} << 20, size_t{3} << 20, (size_t{5} << 20) + 7}) {
    std::vector<uint8_t, LargeAllocator<uint8_t>> block(bytes, 0x5A);
    if (bytes >= (size_t{1} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % (size_t{2} << 20), 0u) << bytes;
    }
    block.back() = 7;
    EXPECT_EQ(block.front(), 0x5A);
    EXPECT_EQ(block.back(), 7);
  }
}
