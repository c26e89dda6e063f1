#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "bitstream/message_sink.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/raw_file.h"
#include "bitstream/status.h"

namespace h264 {

// Reading side of a byte stream: one packet per NAL unit.
class PacketReadInterface {
 public:
  virtual ~PacketReadInterface() = default;
  virtual Status readPacket(std::unique_ptr<PacketBuffer>& packet, bool& endOfStream) = 0;
  virtual Status releasePacket(std::unique_ptr<PacketBuffer>& packet) = 0;
  virtual Status getPosition(uint32_t& position) = 0;
  virtual Status setPosition(int32_t position) = 0;
  virtual int64_t getPosition64() = 0;
  virtual Status close() = 0;
};

// Writing side of a byte stream: bytes exactly as given, no start codes added.
class PacketWriteInterface {
 public:
  virtual ~PacketWriteInterface() = default;
  virtual Status close() = 0;
  virtual Status writeBytes(const uint8_t* bytes, uint32_t count) = 0;
  virtual Status writePacket(const PacketBase& packet) = 0;
  virtual Status writePacket(const PacketBase* packet) = 0;
};

// Splits an Annex B byte-stream file into packets, each without its start code.
class ByteStreamReader : public PacketReadInterface {
 public:
  // Failed when memory runs out (reader is then empty).
  static Status create(std::unique_ptr<ByteStreamReader>& reader);
  // Closes the file and frees the reader. A failing close is returned and the reader kept.
  static Status destroy(std::unique_ptr<ByteStreamReader>& reader);
  ~ByteStreamReader() override;

  // Where open reports a file it cannot open; the console sink until set.
  void setMessageSink(MessageSink& sink) { messages_ = &sink; }
  // Reports "failed to open input bitstream file NAME: REASON" on the error channel when the file
  // cannot be opened or its first bytes cannot be read (an empty file gives EndOfFile in silence).
  Status open(const std::string& fileName);
  // Always gives a new packet (empty at the end of the stream), whatever the outcome.
  Status readPacket(std::unique_ptr<PacketBuffer>& packet, bool& endOfStream) override;
  // Where the last readPacket met a byte that cannot belong to a start code prefix; -1 when it
  // did not fail that way.
  int64_t noStartCodeAt() const { return noStartCodeAt_; }
  // Moves to the next 0x00 0x00 0x01 at or after the current position, for a stream that begins
  // inside a NAL unit; found is false (and the position at the end) when there is none.
  Status skipToStartCode(bool& found);
  // Frees the packet; Failed when there is none.
  Status releasePacket(std::unique_ptr<PacketBuffer>& packet) override;
  Status getPosition(uint32_t& position) override;
  Status setPosition(int32_t position) override;
  int64_t getPosition64() override;
  Status close() override;

 private:
  static constexpr uint32_t WindowSize = 1024;

  // Consumes the start code prefix; Ok with found false at the end of the file.
  Status scanStartCode(bool& found);
  // Finds the number of bytes up to the next 0x00 0x00 0x01 (or the end of the file).
  Status findPacketLength(uint32_t& length);

  RawFile file_;
  int64_t noStartCodeAt_ = -1;
  MessageSink* messages_ = &consoleSink();
};

class ByteStreamWriter : public PacketWriteInterface {
 public:
  // Failed when memory runs out (writer is then empty).
  static Status create(std::unique_ptr<ByteStreamWriter>& writer);
  // Closes the file and frees the writer. A failing close is returned and the writer kept.
  static Status destroy(std::unique_ptr<ByteStreamWriter>& writer);
  ~ByteStreamWriter() override;

  // Where open reports a file it cannot create; the console sink until set.
  void setMessageSink(MessageSink& sink) { messages_ = &sink; }
  // Reports "Failed to create output bitstream NAME" on the error channel when the file cannot be
  // created.
  Status open(const std::string& fileName);
  Status close() override;
  Status writeBytes(const uint8_t* bytes, uint32_t count) override;
  Status writePacket(const PacketBase& packet) override;
  Status writePacket(const PacketBase* packet) override;
  // The system's error number of the last failed write or close (0 if none said why).
  int lastError() const { return file_.lastError(); }

 private:
  RawFile file_;
  std::string fileName_;
  MessageSink* messages_ = &consoleSink();
};

}  // namespace h264
