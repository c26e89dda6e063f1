/*
 * Turns the planes of a picture into a list of iovec entries, one per row, and hands that list to
 * writev, so the samples are not copied here. writeFrame first lets beginFrame accept the size,
 * then fills rows_ and calls writeRows. rows_ keeps pointers into the caller's planes, which is
 * what repeatLastFrame sends again. create chooses the subclass by file name and hands out a
 * writer only once its file is open.
 */
#include "yuv_writer.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include <algorithm>

#include "y4m_writer.h"

namespace h264 {

namespace {

// The size test keeps the pointer arithmetic inside the string and turns down a bare ".y4m"; case
// does not matter, so "clip.Y4M" matches.
bool namesY4mFile(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".y4m") == 0;
}

}  // namespace

Status YuvWriter::create(std::unique_ptr<YuvWriter>& writer, const std::string& fileName) {
  writer.reset();
  if (fileName.empty()) return Failed;
  std::unique_ptr<YuvWriter> created(namesY4mFile(fileName) ? new (std::nothrow) Y4mWriter()
                                                            : new (std::nothrow) YuvWriter());
  if (created == nullptr) return Failed;
  if (created->file_.open(fileName, RawFile::WriteTruncate, 0666) != Ok) {
    std::fprintf(stderr, "failed to open YUV output file %s\n", fileName.c_str());
    return Failed;
  }
  writer = std::move(created);
  return Ok;
}

Status YuvWriter::destroy(std::unique_ptr<YuvWriter>& writer) {
  if (writer == nullptr) return Failed;
  Status status = writer->file_.isOpen() ? writer->close() : Ok;
  writer.reset();
  return status;
}

Status YuvWriter::close() {
  Status status = file_.close();
  if (status != Ok) lastError_ = file_.lastError();
  return status;
}

Status YuvWriter::setStreamFormat(const StreamFormat&) { return Ok; }

Status YuvWriter::beginFrame(uint32_t, uint32_t) { return Ok; }

Status YuvWriter::writeBytes(const std::string& bytes) {
  if (!file_.isOpen()) return Failed;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(file_.descriptor(), bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes makes no progress and sets no errno, so it ends the loop as a failure
    // with error 0.
    if (written <= 0) {
      lastError_ = written < 0 ? errno : 0;
      return Failed;
    }
    done += static_cast<size_t>(written);
  }
  return Ok;
}

Status YuvWriter::writeFrame(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t height, uint32_t width,
                             uint32_t stride) {
  if (height == 0 || width == 0) return Failed;
  H264_RETURN_ON_ERROR(beginFrame(width, height));
  width_ = width;
  height_ = height;
  const size_t prefixRows = framePrefix_.empty() ? 0 : 1;
  try {
    // With height 4 there are 4 luma rows and 2 for each chroma plane, 8 in all, plus one entry
    // for a prefix.
    rows_.resize(size_t{height} * 2 + prefixRows);
  } catch (const std::bad_alloc&) {
    lastError_ = ENOMEM;
    return Failed;
  }
  iovec* row = rows_.data();
  if (prefixRows != 0) {
    row->iov_base = framePrefix_.data();
    row->iov_len = framePrefix_.size();
    ++row;
  }
  // iov_base is not const, but writev only reads through it.
  auto addRow = [&](const uint8_t* start, uint32_t length) {
    row->iov_base = const_cast<uint8_t*>(start);
    row->iov_len = length;
    ++row;
  };
  for (uint32_t r = 0; r < height; ++r) addRow(y + size_t{r} * stride, width);
  for (const uint8_t* plane : {u, v})
    for (uint32_t r = 0; r < height / 2; ++r) addRow(plane + size_t{r} * (stride / 2), width / 2);
  return writeRows();
}

Status YuvWriter::repeatLastFrame() {
  if (rows_.empty()) return Failed;
  return writeRows();
}

Status YuvWriter::writeRows() {
  if (!file_.isOpen()) return Failed;
  // The loop below moves bases and shortens lengths, so it works on a copy.
  pending_.assign(rows_.begin(), rows_.end());
  std::vector<iovec>& pending = pending_;
  size_t first = 0;
  while (first < pending.size()) {
    // writev refuses more than IOV_MAX entries. Where that is 1024, 2160 rows take at least three
    // calls.
    const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
    ssize_t written = ::writev(file_.descriptor(), pending.data() + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      lastError_ = errno;
      return Failed;
    }
    if (written == 0) {
      lastError_ = 0;
      return Failed;
    }
    // Skip what was written; a partial row is continued from where it stopped.
    size_t left = static_cast<size_t>(written);
    while (left > 0 && first < pending.size()) {
      iovec& r = pending[first];
      // With rows of 16 bytes and 40 written, two rows are passed, and the third goes on 8 bytes
      // in with 8 left.
      if (left >= r.iov_len) {
        left -= r.iov_len;
        ++first;
      } else {
        r.iov_base = static_cast<uint8_t*>(r.iov_base) + left;
        r.iov_len -= left;
        left = 0;
      }
    }
  }
  return Ok;
}

}  // namespace h264
