/*
 * Cuts a byte-stream file into packets at its start codes, and writes packets back out as raw
 * bytes. readPacket consumes a prefix with scanStartCode, measures the unit with findPacketLength,
 * then seeks back and reads it whole, which leaves the file position at the next prefix. That
 * position is what links one packet to the next, so after setPosition it must be at a prefix, or
 * skipToStartCode must find one, before readPacket is called. In both classes destroy goes through
 * close, which accepts a file that is already closed.
 */
#include "bitstream/byte_stream.h"

#include <cstring>
#include <new>

namespace h264 {

Status ByteStreamReader::create(std::unique_ptr<ByteStreamReader>& reader) {
  reader.reset(new (std::nothrow) ByteStreamReader());
  return reader != nullptr ? Ok : Failed;
}

Status ByteStreamReader::destroy(std::unique_ptr<ByteStreamReader>& reader) {
  if (reader != nullptr) H264_RETURN_ON_ERROR(reader->close());
  reader.reset();
  return Ok;
}

ByteStreamReader::~ByteStreamReader() {
  // Nothing can report a failure here; close() reports it where the owner closes first.
  if (file_.isOpen()) static_cast<void>(file_.close());
}

Status ByteStreamReader::open(const std::string& fileName) {
  if (file_.open(fileName, RawFile::ReadOnly, 0666) != Ok) {
    messages_->printError("failed to open input bitstream file %s: %s\n", fileName.c_str(),
                          std::strerror(file_.lastError()));
    return Failed;
  }
  uint8_t head[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t got = 0;
  Status status = file_.read(head, 4, got);
  if (status != Ok && status != EndOfFile) {
    messages_->printError("failed to open input bitstream file %s: %s\n", fileName.c_str(),
                          std::strerror(file_.lastError()));
  }
  H264_RETURN_ON_ERROR(status);
  // A file that begins 00 00 01 is entered at offset 1: the remaining 00 01 still satisfies
  // scanStartCode, which needs just one zero before the 01. One that begins 00 00 00 01 is entered
  // at offset 0.
  bool threeByteStart = got >= 3 && head[0] == 0 && head[1] == 0 && head[2] == 1;
  return file_.seek(threeByteStart ? 1 : 0, 0);
}

Status ByteStreamReader::scanStartCode(bool& found) {
  found = false;
  uint32_t zeros = 0;
  for (;;) {
    uint8_t byte = 0;
    uint32_t got = 0;
    Status status = file_.read(&byte, 1, got);
    if (status == EndOfFile) return Ok;
    H264_RETURN_ON_ERROR(status);
    if (byte == 0x00) {
      ++zeros;
      continue;
    }
    // Any run of one or more zeros may precede the 01, so 00 01 passes and a bare 01 does not. The
    // read has already moved past the offending byte, hence the - 1 in its recorded offset.
    if (byte != 0x01 || zeros == 0) {
      noStartCodeAt_ = file_.tell() - 1;
      return Failed;
    }
    found = true;
    return Ok;
  }
}

// Index of the first 0x00 0x00 0x01 in window[0..n), or -1.
static int64_t findStartCodeIn(const uint8_t* window, uint32_t n) {
  if (n < 3) return -1;
  // Starting at index 2 keeps p[-2] inside the window. In 65 88 00 00 00 01 the 01 is at index 5
  // and the result is 3, so the extra zero of a four-byte start code stays with the packet before
  // it.
  const uint8_t* p = window + 2;
  const uint8_t* end = window + n;
  while (p < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0x01, static_cast<size_t>(end - p)));
    if (p == nullptr) return -1;
    if (p[-1] == 0 && p[-2] == 0) return (p - 2) - window;
    ++p;
  }
  return -1;
}

Status ByteStreamReader::findPacketLength(uint32_t& length) {
  uint8_t window[WindowSize];
  uint64_t consumed = 0;
  bool first = true;
  for (;;) {
    uint32_t n = 0;
    Status status = file_.read(window, WindowSize, n);
    if (status == EndOfFile) {
      if (first) return Failed;  // a start code at the very end of the file
      n = 0;
    } else if (status != Ok) {
      return status;
    }
    first = false;
    if (n < 3) {
      // Only the overlap (or, for a unit of one or two bytes, the whole unit) is left.
      length = static_cast<uint32_t>(consumed + n);
      return Ok;
    }
    int64_t i = findStartCodeIn(window, n);
    if (i >= 0) {
      uint64_t total = consumed + static_cast<uint64_t>(i);
      if (total > UINT32_MAX) return Failed;
      length = static_cast<uint32_t>(total);
      return Ok;
    }
    // The last two bytes are read again with the next window, so a prefix split between two reads
    // is still found. For a final unit of 1500 bytes, the first read gets 1024 and consumed
    // becomes 1022, the second gets 478 and consumed becomes 1498, and the third gets the 2
    // overlap bytes, giving length 1500.
    consumed += n - 2;
    if (consumed > UINT32_MAX) return Failed;  // a unit beyond the 32-bit packet size
    H264_RETURN_ON_ERROR(file_.seek(-2, 1));
  }
}

Status ByteStreamReader::readPacket(std::unique_ptr<PacketBuffer>& packet, bool& endOfStream) {
  packet.reset(new (std::nothrow) PacketBuffer());
  if (packet == nullptr) return Failed;
  endOfStream = false;
  noStartCodeAt_ = -1;
  if (!file_.isOpen()) return Failed;

  bool found = false;
  H264_RETURN_ON_ERROR(scanStartCode(found));
  if (!found) {
    endOfStream = true;
    return Ok;
  }
  int64_t start = file_.tell();
  if (start < 0) return Failed;
  uint32_t length = 0;
  H264_RETURN_ON_ERROR(findPacketLength(length));
  // A prefix directly followed by another gives length 0, which is reported as the end of the
  // stream with an empty packet.
  if (length == 0) {
    endOfStream = true;
    return Ok;
  }
  H264_RETURN_ON_ERROR(packet->resize(length));
  // The length search has read beyond the unit's first byte, so the position must go back before
  // the payload is read.
  H264_RETURN_ON_ERROR(file_.seek(start, 0));
  uint32_t got = 0;
  Status status = file_.read(packet->data, length, got);
  if (status == Ok && got != length) return Failed;
  return status;
}

Status ByteStreamReader::skipToStartCode(bool& found) {
  found = false;
  if (!file_.isOpen()) return Failed;
  const int64_t start = file_.tell();
  if (start < 0) return Failed;
  // findPacketLength fails when there is nothing left to read; probing one byte first turns that
  // case into Ok with found false.
  uint8_t probe = 0;
  uint32_t got = 0;
  Status status = file_.read(&probe, 1, got);
  if (status == EndOfFile) return Ok;
  H264_RETURN_ON_ERROR(status);
  H264_RETURN_ON_ERROR(file_.seek(start, 0));
  // The length search stops at the next prefix or runs to the end of the file.
  uint32_t length = 0;
  H264_RETURN_ON_ERROR(findPacketLength(length));
  // The measured length ends either at a prefix or at the end of the file, and reading three bytes
  // there tells which.
  H264_RETURN_ON_ERROR(file_.seek(start + length, 0));
  uint8_t prefix[3] = {};
  status = file_.read(prefix, 3, got);
  if (status == EndOfFile) return Ok;
  H264_RETURN_ON_ERROR(status);
  found = got == 3 && prefix[0] == 0 && prefix[1] == 0 && prefix[2] == 1;
  // Goes back to the start of the prefix, because the next readPacket has to consume it through
  // scanStartCode.
  return file_.seek(start + length, 0);
}

Status ByteStreamReader::releasePacket(std::unique_ptr<PacketBuffer>& packet) {
  if (packet == nullptr) return Failed;
  packet.reset();
  return Ok;
}

Status ByteStreamReader::getPosition(uint32_t& position) {
  if (!file_.isOpen()) return Failed;
  // Keeps the low 32 bits of the offset; getPosition64 gives the whole of it.
  position = static_cast<uint32_t>(file_.tell());
  return Ok;
}

Status ByteStreamReader::setPosition(int32_t position) {
  if (!file_.isOpen()) return Failed;
  return file_.seek(position, 0);
}

int64_t ByteStreamReader::getPosition64() { return file_.isOpen() ? file_.tell() : -1; }

Status ByteStreamReader::close() {
  if (!file_.isOpen()) return Ok;
  return file_.close();
}

Status ByteStreamWriter::create(std::unique_ptr<ByteStreamWriter>& writer) {
  writer.reset(new (std::nothrow) ByteStreamWriter());
  return writer != nullptr ? Ok : Failed;
}

Status ByteStreamWriter::destroy(std::unique_ptr<ByteStreamWriter>& writer) {
  if (writer != nullptr) H264_RETURN_ON_ERROR(writer->close());
  writer.reset();
  return Ok;
}

ByteStreamWriter::~ByteStreamWriter() {
  // Nothing can report a failure here; close() reports it where the owner closes first.
  if (file_.isOpen()) static_cast<void>(file_.close());
}

Status ByteStreamWriter::open(const std::string& fileName) {
  fileName_ = fileName;
  if (file_.open(fileName, RawFile::WriteTruncate, 0666) != Ok) {
    messages_->printError("Failed to create output bitstream %s\n", fileName.c_str());
    return Failed;
  }
  return Ok;
}

Status ByteStreamWriter::close() {
  if (!file_.isOpen()) return Ok;
  return file_.close();
}

Status ByteStreamWriter::writeBytes(const uint8_t* bytes, uint32_t count) {
  // A zero count succeeds without touching file_, even when no file is open.
  if (count == 0) return Ok;
  return file_.write(bytes, count);
}

Status ByteStreamWriter::writePacket(const PacketBase* packet) {
  // A null or empty packet writes nothing and counts as success, so a copying loop can pass on the
  // empty packet that readPacket gives at the end of the stream.
  if (packet == nullptr || packet->size == 0) return Ok;
  return file_.write(packet->data, packet->size);
}

Status ByteStreamWriter::writePacket(const PacketBase& packet) { return writePacket(&packet); }

}  // namespace h264
