#include "yuv_writer.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace h264 {

Status YuvWriter::create(YuvWriter*& writer, const std::string& fileName) {
  writer = nullptr;
  if (fileName.empty()) return Failed;
  auto* created = new (std::nothrow) YuvWriter();
  if (created == nullptr) return Failed;
  if (created->file_.open(fileName, RawFile::WriteTruncate, 0777) != Ok) {
    std::fprintf(stderr, "failed to open YUV output file %s\n", fileName.c_str());
    delete created;
    return Failed;
  }
  writer = created;
  return Ok;
}

Status YuvWriter::writeFrame(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t height, uint32_t width,
                             uint32_t stride) {
  width_ = width;
  height_ = height;
  const size_t lumaSize = size_t{width} * height;
  const size_t chromaSize = size_t{width / 2} * (height / 2);
  try {
    rows_.resize(lumaSize + 2 * chromaSize);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  uint8_t* out = rows_.data();
  for (uint32_t r = 0; r < height; ++r, out += width) std::memcpy(out, y + size_t{r} * stride, width);
  for (const uint8_t* plane : {u, v})
    for (uint32_t r = 0; r < height / 2; ++r, out += width / 2)
      std::memcpy(out, plane + size_t{r} * (stride / 2), width / 2);
  return file_.write(rows_.data(), static_cast<uint32_t>(rows_.size()));
}

Status YuvWriter::repeatLastFrame() {
  if (rows_.empty()) return Failed;
  return file_.write(rows_.data(), static_cast<uint32_t>(rows_.size()));
}

Status YuvWriter::destroy() {
  Status status = file_.close();
  delete this;
  return status;
}

}  // namespace h264
