#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

// One NAL unit's bytes without start code. `data` is the first byte of the unit (its header
// byte); `storage` is the heap array behind it. The interface is shared by the owning
// PacketBuffer and the non-owning PacketView.
class PacketBase {
 public:
  uint8_t* data = nullptr;
  uint8_t* storage = nullptr;
  uint32_t size = 0;
  uint32_t storageSize = 0;

  virtual ~PacketBase() = default;
  virtual Status prepare() { return Ok; }
  // A null storage becomes data; a storageSize of 0 becomes size.
  virtual void set(uint8_t* newData, uint32_t newSize, uint8_t* newStorage, uint32_t newStorageSize) = 0;
  virtual void takeFrom(PacketBase& other) = 0;
  // Hands the four fields to the caller, who now owns the array, and empties the record.
  virtual void release(uint8_t*& outData, uint32_t& outSize, uint8_t*& outStorage, uint32_t& outStorageSize);
  // Hands out an array of exactly the valid bytes (the storage itself when data begins it).
  virtual void release(uint8_t*& outBytes, uint32_t& outSize) = 0;
  virtual void clear() = 0;
  virtual uint32_t getSize() const { return size; }
  virtual uint32_t length() const { return size; }

  bool empty() const { return size == 0 || data == nullptr; }
};

// The owning packet: frees its storage (array delete) on clear and destruction.
class PacketBuffer : public PacketBase {
 public:
  PacketBuffer() = default;
  ~PacketBuffer() override;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  void set(uint8_t* newData, uint32_t newSize, uint8_t* newStorage, uint32_t newStorageSize) override;
  void takeFrom(PacketBase& other) override;
  using PacketBase::release;
  void release(uint8_t*& outBytes, uint32_t& outSize) override;
  void clear() override;
};

// The same four fields over bytes that belong to somebody else; never frees anything.
class PacketView : public PacketBase {
 public:
  PacketView() = default;
  PacketView(uint8_t* viewData, uint32_t viewSize) { set(viewData, viewSize, nullptr, 0); }

  void set(uint8_t* newData, uint32_t newSize, uint8_t* newStorage, uint32_t newStorageSize) override;
  void takeFrom(PacketBase& other) override;
  using PacketBase::release;
  void release(uint8_t*& outBytes, uint32_t& outSize) override;
  void clear() override;
};

}  // namespace h264
