#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/status.h"

namespace h264 {

// payloadType numbers of the SEI messages this system knows. Every other type is read as the
// reserved message, whose payloadType is Reserved.
namespace SeiType {
inline constexpr uint32_t RecoveryPoint = 6;  // read as the reserved message; its presence is what counts
inline constexpr uint32_t SceneInfo = 9;
inline constexpr uint32_t SubSequence = 10;
inline constexpr uint32_t MotionConstrainedSliceGroupSet = 18;
inline constexpr uint32_t Scalable = 22;
inline constexpr uint32_t SubPictureScalableLayer = 23;
inline constexpr uint32_t NonRequired = 24;
inline constexpr uint32_t QualityLevel = 25;
inline constexpr uint32_t ScalableLayersNotPresent = 26;
inline constexpr uint32_t ScalableDependencyChange = 27;
inline constexpr uint32_t ScalableNesting = 28;
inline constexpr uint32_t PrComponentInfo = 29;
inline constexpr uint32_t Reserved = 30;
}  // namespace SeiType

// One SEI message. The subclass is fixed by payloadType; read and write follow the same
// payload syntax. `read` turns a read past the end of the payload into Failed.
class SeiMessage {
 public:
  explicit SeiMessage(uint32_t type) : payloadType(type) {}
  virtual ~SeiMessage() = default;
  // The payload, without the type and size bytes and without the alignment bits.
  virtual Status write(HeaderSymbolWriter& writer) const = 0;
  virtual Status read(HeaderSymbolReadInterface& reader) = 0;

  uint32_t payloadType;

 protected:
  SeiMessage(const SeiMessage&) = default;
  SeiMessage& operator=(const SeiMessage&) = default;

  template <class ReadFields>
  static Status readGuarded(ReadFields&& readFields) {
    try {
      return readFields();
    } catch (const BitReadBuffer::ReadStop&) {
      return Failed;
    }
  }
};

using SeiMessageList = std::vector<std::unique_ptr<SeiMessage>>;

// The message of payloadType `Type`, or null for another type.
template <class Message>
Message* seiCast(SeiMessage* message) {
  return dynamic_cast<Message*>(message);
}
template <class Message>
const Message* seiCast(const SeiMessage* message) {
  return dynamic_cast<const Message*>(message);
}

// A header value of the message syntax: bytes summed while they are 255 (payload type, payload
// size). InvalidSyntax for a sum beyond 32 bits.
Status readSeiHeaderValue(HeaderSymbolReadInterface& reader, uint32_t& value, const char* tag);
Status writeSeiHeaderValue(HeaderSymbolWriter& writer, uint32_t value, const char* tag);
// Skips count bytes of payload (the reader stays where it is relative to byte boundaries).
Status skipSeiPayloadBytes(HeaderSymbolReadInterface& reader, uint32_t count, const char* tag);

// A fresh message for payloadType (types without a class of their own get the reserved message,
// which records payloadSize). Failed when allocation fails.
Status createSeiMessage(uint32_t payloadType, uint32_t payloadSize, std::unique_ptr<SeiMessage>& message);

// One message: type and size bytes, the payload, the alignment bits. On failure message is empty.
Status readSeiMessage(HeaderSymbolReadInterface& reader, std::unique_ptr<SeiMessage>& message);

// All messages of an SEI unit whose NAL unit header has been consumed, appended to list in stream
// order. A failure ends the loop and is returned; the messages read before it stay in the list.
// A read past the end of the payload is Failed. A unit whose records would take more than
// MaxSeiRecordBytesPerUnit of memory is refused with Failed as well.
inline constexpr size_t MaxSeiRecordBytesPerUnit = size_t{64} << 20;
Status readSeiUnit(HeaderSymbolReadInterface* reader, SeiMessageList& list);

// Reads a whole SEI NAL unit (header byte included, emulation prevention still in place).
Status readSeiNalUnit(const uint8_t* unit, size_t size, SeiMessageList& list, bool softEnd = false);

// One message into an RBSP that is on a byte boundary: the type bytes, the size bytes (255 for
// each full 255, then the rest), the payload and, when it does not end on a byte boundary, a one
// bit and zeros up to it. The payload size is measured by writing the payload first on its own.
Status writeSeiMessage(const SeiMessage& message, BitWriteBuffer& rbsp);

// A complete SEI NAL unit (nal_ref_idc 0, nal_unit_type 6): the messages, the rbsp trailing bits,
// emulation prevention. The unit is replaced.
Status writeSeiUnit(const SeiMessage* const* messages, size_t count, std::vector<uint8_t>& unit);
Status writeSeiUnit(const SeiMessageList& messages, std::vector<uint8_t>& unit);
Status writeSeiUnit(const SeiMessage& message, std::vector<uint8_t>& unit);

// True when both messages are of the same type and code the same payload (see each class's
// operator==).
bool sameSeiMessage(const SeiMessage& a, const SeiMessage& b);

// Memory taken by the record of a message (its object, without the arrays it allocates).
size_t seiRecordBytes(const SeiMessage& message);

}  // namespace h264
