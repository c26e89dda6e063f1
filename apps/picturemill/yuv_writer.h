#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "bitstream/raw_file.h"
#include "bitstream/status.h"

namespace h264 {

// What a container file says about the frames it holds (YUV4MPEG2); a raw file says nothing.
struct StreamFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frameRateNumerator = 25;
  uint64_t frameRateDenominator = 1;
  char interlacing = 'p';  // 'p' progressive, 't' top field first, 'b' bottom field first
  uint32_t sarWidth = 0;   // 0:0 unknown
  uint32_t sarHeight = 0;
  int32_t chromaSampleLocType = 0;  // H.264 Figure E-1; -1 unknown
};

// Writes decoded frames as raw planar 4:2:0: the luma rows, then the Cb rows, then the Cr rows.
class YuvWriter {
 public:
  // Fails with -1 for an empty name; prints "failed to open YUV output file NAME" on stderr when
  // the file cannot be created. A name ending in ".y4m" gives a YUV4MPEG2 writer.
  static Status create(std::unique_ptr<YuvWriter>& writer, const std::string& fileName);
  // Closes the file (unless closed before) and frees the writer; the close's status is returned.
  static Status destroy(std::unique_ptr<YuvWriter>& writer);
  Status close();
  virtual ~YuvWriter() = default;

  // height rows of width bytes from y, advancing by stride; then height/2 rows of width/2 bytes
  // from u and from v, advancing by stride/2.
  Status writeFrame(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t height, uint32_t width,
                    uint32_t stride);
  // The last frame written, once more (the frame repetition of the decode loop). Its samples
  // must not have changed since.
  Status repeatLastFrame();
  bool hasFrame() const { return !rows_.empty(); }
  // The format of the frames to come, before the first one; a container writes it in its header
  // and then holds frames of that size only.
  virtual Status setStreamFormat(const StreamFormat& format);
  // Why the last write failed when it was not the system's doing (empty otherwise).
  const std::string& refusal() const { return refusal_; }

  // The system's error number of the last failed write or close (0 when none said why).
  int lastError() const { return lastError_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  // Before the rows of each frame of that size (a container writes its header before the first,
  // and refuses a frame of another size).
  virtual Status beginFrame(uint32_t width, uint32_t height);
  Status writeBytes(const std::string& bytes);
  std::string framePrefix_;  // written in front of every frame
  std::string refusal_;

 private:
  // Writes the rows with as few system calls as the system allows.
  Status writeRows();

  RawFile file_;
  std::vector<iovec> rows_;  // the rows of the last frame written
  std::vector<iovec> pending_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int lastError_ = 0;
};

}  // namespace h264
