#include "md5_writer.h"

#include <cerrno>
#include <new>

#include "decoder/frame_md5.h"

namespace h264 {

Status Md5Writer::create(std::unique_ptr<Md5Writer>& writer, const std::string& fileName) {
  writer.reset();
  if (fileName.empty()) return Failed;
  std::unique_ptr<Md5Writer> created(new (std::nothrow) Md5Writer());
  if (created == nullptr) return Failed;
  created->fileName_ = fileName;
  if (fileName == "-") {
    created->file_ = stdout;
  } else {
    created->file_ = std::fopen(fileName.c_str(), "w");
    created->ownsFile_ = true;
  }
  if (created->file_ == nullptr) {
    std::fprintf(stderr, "failed to open MD5 output file %s\n", fileName.c_str());
    return Failed;
  }
  if (std::fputs("#format: frame checksums\n#hash: MD5 of the Y, U and V planes as written\n"
                 "#frame, width, height, hash\n",
                 created->file_) < 0) {
    created->lastError_ = errno;
    return Failed;
  }
  writer = std::move(created);
  return Ok;
}

Md5Writer::~Md5Writer() {
  // Nothing can report a failure here; close() reports it where the owner closes first.
  if (file_ != nullptr && ownsFile_) static_cast<void>(std::fclose(file_));
}

Status Md5Writer::writeLine() {
  if (file_ == nullptr) return Failed;
  // Each line reaches the file at once: a full disk shows at the frame it stops, and the lines on
  // the standard output keep their place among the console lines.
  if (std::fprintf(file_, "%6u, %5u, %5u, %s\n", frameNumber_, width_, height_, hash_.c_str()) < 0 ||
      std::fflush(file_) != 0) {
    lastError_ = errno;
    return Failed;
  }
  ++frameNumber_;
  return Ok;
}

Status Md5Writer::writeFrame(const DecodedFrame& frame) {
  width_ = frame.width;
  height_ = frame.height;
  hash_ = frameMd5(frame);
  return writeLine();
}

Status Md5Writer::repeatLastFrame() { return hash_.empty() ? Failed : writeLine(); }

Status Md5Writer::close() {
  if (file_ == nullptr) return Ok;
  std::FILE* file = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  if (!flushed) lastError_ = errno;
  const bool closed = !ownsFile_ || std::fclose(file) == 0;
  if (closed && !flushed) return Failed;
  if (!closed) {
    lastError_ = errno;
    return Failed;
  }
  return Ok;
}

}  // namespace h264
