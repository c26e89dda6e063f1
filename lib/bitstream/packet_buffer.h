#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/status.h"

namespace h264 {

// One NAL unit's bytes without start code: `data` is the first byte of the unit (its header
// byte), `size` the number of valid bytes from there on. The readers of the library take this
// base; whether the bytes are owned is the business of the subclass.
class PacketBase {
 public:
  uint8_t* data = nullptr;
  uint32_t size = 0;

  virtual ~PacketBase() = default;

  bool empty() const { return size == 0 || data == nullptr; }

 protected:
  PacketBase() = default;
  PacketBase(const PacketBase&) = default;
  PacketBase& operator=(const PacketBase&) = default;
};

// An allocator whose resize leaves new bytes uninitialised: a packet's bytes are written by the
// reader right after, so zeroing them first would be work for nothing.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The owning packet: its bytes live in storage of its own, freed with the packet. Callers may
// shorten `size` (trailing zeros, cut refinement packets); `data` always points into the storage.
class PacketBuffer : public PacketBase {
 public:
  PacketBuffer() = default;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // count bytes at data, the storage grown as needed (never shrunk, so a reused packet keeps
  // its room); the bytes are those of before up to the old size. Failed when memory runs out.
  Status resize(uint32_t count);
  // A copy of count bytes; Failed when memory runs out (the packet is then empty).
  Status assign(const uint8_t* bytes, uint32_t count);
  // The bytes of a vector (copied: the storage keeps its own allocator).
  void assign(std::vector<uint8_t>&& bytes);
  // Frees the storage.
  void clear();

 private:
  std::vector<uint8_t, UninitialisedAllocator<uint8_t>> storage_;
};

// Bytes that belong to somebody else; a view never frees anything.
class PacketView : public PacketBase {
 public:
  PacketView() = default;
  PacketView(uint8_t* viewData, uint32_t viewSize) { set(viewData, viewSize); }

  void set(uint8_t* viewData, uint32_t viewSize) {
    data = viewData;
    size = viewSize;
  }
  void clear() { set(nullptr, 0); }
};

}  // namespace h264
