/*
 * Hands NAL unit bytes from one holder to the next by passing pointers. A copy is made when an
 * owning packet gives away an array that its valid bytes do not begin. The owning variant deletes
 * through storage, since data may point into the middle of the array, while the view variant moves
 * the same fields without deleting. Both release forms leave the packet null and zero, so a later
 * clear or destructor frees nothing twice.
 */
#include "bitstream/packet_buffer.h"

#include <cstring>
#include <new>

namespace h264 {

void PacketBase::release(uint8_t*& outData, uint32_t& outSize, uint8_t*& outStorage, uint32_t& outStorageSize) {
  outData = data;
  outSize = size;
  outStorage = storage;
  outStorageSize = storageSize;
  data = storage = nullptr;
  size = storageSize = 0;
}

PacketBuffer::~PacketBuffer() { delete[] storage; }

void PacketBuffer::set(uint8_t* newData, uint32_t newSize, uint8_t* newStorage, uint32_t newStorageSize) {
  if (newStorage == nullptr) newStorage = newData;
  if (newStorageSize == 0) newStorageSize = newSize;
  // Setting the same array again, say with data moved forward, must keep it alive; a different
  // array replaces and frees the old one.
  if (storage != nullptr && storage != newStorage) delete[] storage;
  data = newData;
  size = newSize;
  storage = newStorage;
  storageSize = newStorageSize;
}

void PacketBuffer::takeFrom(PacketBase& other) {
  if (&other == this) return;
  delete[] storage;
  other.release(data, size, storage, storageSize);
}

void PacketBuffer::release(uint8_t*& outBytes, uint32_t& outSize) {
  if (data == storage) {
    outBytes = storage;
    outSize = size;
  } else {
    outBytes = nullptr;
    outSize = 0;
    if (size != 0) {
      outBytes = new (std::nothrow) uint8_t[size];
      if (outBytes != nullptr) {
        std::memcpy(outBytes, data, size);
        outSize = size;
      }
    }
    // Freed even if the allocation failed: the caller then gets null and size 0, and the bytes are
    // gone.
    delete[] storage;
  }
  data = storage = nullptr;
  size = storageSize = 0;
}

void PacketBuffer::clear() {
  delete[] storage;
  data = storage = nullptr;
  size = storageSize = 0;
}

void PacketView::set(uint8_t* newData, uint32_t newSize, uint8_t* newStorage, uint32_t newStorageSize) {
  data = newData;
  size = newSize;
  storage = newStorage != nullptr ? newStorage : newData;
  storageSize = newStorageSize != 0 ? newStorageSize : newSize;
}

void PacketView::takeFrom(PacketBase& other) {
  if (&other == this) return;
  other.release(data, size, storage, storageSize);
}

void PacketView::release(uint8_t*& outBytes, uint32_t& outSize) {
  outBytes = data;
  outSize = size;
  data = storage = nullptr;
  size = storageSize = 0;
}

void PacketView::clear() {
  data = storage = nullptr;
  size = storageSize = 0;
}

}  // namespace h264
