/*
 * Blocks below half a huge page come from malloc and larger ones from aligned_alloc, so that
 * freeLarge can release either kind with the same call.
 */
#include "bitstream/large_allocator.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace h264 {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* allocateLarge(size_t bytes) {
  if (bytes < kHugePage / 2) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  // aligned_alloc is given a multiple of its alignment: a request of 3 MiB is rounded to 4 MiB.
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (block == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: without huge pages the block serves all the same.
  static_cast<void>(madvise(block, rounded, MADV_HUGEPAGE));
#endif
  return block;
}

void freeLarge(void* block, size_t) { std::free(block); }

}  // namespace h264
