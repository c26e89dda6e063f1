#pragma once
#include <cstdint>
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
  // Takes the bytes over as the storage.
  void assign(std::vector<uint8_t>&& bytes);
  // Frees the storage.
  void clear();

 private:
  std::vector<uint8_t> storage_;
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
