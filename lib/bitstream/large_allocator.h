#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

namespace h264 {

// Storage of the large arrays that decoding walks picture after picture (picture buffers,
// macroblock records): a block of 1 MiB and more is aligned to 2 MiB and, on Linux, advised to be
// backed by huge pages, so that walking it takes few address translations. Smaller blocks come
// from the ordinary allocator.
void* allocateLarge(size_t bytes);
void freeLarge(void* block, size_t bytes);

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateLarge(count * sizeof(T)));
  }
  void deallocate(T* block, size_t count) { freeLarge(block, count * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

}  // namespace h264
