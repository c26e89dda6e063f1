/*
 * Reads and writes SEI NAL units, each a run of messages made of a type, a size and a payload.
 * Reading goes down from readSeiNalUnit, which unwraps the unit, through the loop in readSeiUnit
 * to readSeiMessage, which creates the object for the type and lets it parse its own payload.
 * Writing codes each message into a scratch buffer, appends it to the shared payload and wraps the
 * result once. createSeiMessage, seiRecordBytes and sameSeiMessage switch over the same types, so
 * a new message class needs a case in all three, or it is handled as ReservedSei.
 */
#include "syntax/sei_message.h"

#include <limits>
#include <new>

#include "bitstream/nal_unit.h"
#include "bitstream/packet_buffer.h"
#include "syntax/sei_nesting.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_scalable.h"
#include "syntax/sei_simple.h"
#include "syntax/range_check.h"

namespace h264 {

namespace {

// payloadType values above this one are all read as the reserved message.
constexpr uint32_t LastKnownPayloadType = 29;

// Gives null instead of throwing when memory for the object is refused; createSeiMessage reports
// that as Failed. The caller owns the result.
template <class Message>
SeiMessage* allocate() {
  return new (std::nothrow) Message();
}

// A cast that yields null makes the answer false, so two messages that are both of another class
// do not count as equal.
template <class Message>
bool sameAs(const SeiMessage& a, const SeiMessage& b) {
  const Message* x = seiCast<Message>(&a);
  const Message* y = seiCast<Message>(&b);
  return x != nullptr && y != nullptr && *x == *y;
}

// Counts the array elements that sizeof(ScalableSEI) leaves out. One layer with 10 entries in each
// of its four arrays adds 40 * 4 = 160 bytes.
size_t sliceArrayBytes(const ScalableSEI& sei) {
  size_t entries = 0;
  for (uint32_t i = 0; i < ScalableSEI::MaxLayers; ++i)
    entries += sei.first_mb_in_slice[i].size() + sei.slice_width_in_mbs_minus1[i].size() +
               sei.slice_height_in_mbs_minus1[i].size() + sei.slice_id[i].size();
  return entries * sizeof(uint32_t);
}

}  // namespace

// Adds up bytes until one is below 255: 255, 255, 10 gives 520, and an exact 255 arrives as 255,
// 0. value is set only on success.
Status readSeiHeaderValue(HeaderSymbolReadInterface& reader, uint32_t& value, const char* tag) {
  uint64_t sum = 0;
  uint32_t byte = 0;
  do {
    H264_RETURN_ON_ERROR(reader.readCode(byte, 8, tag));
    sum += byte;
    // Tested after every byte, so a long run of 255s stops as soon as the 64-bit sum passes what
    // 32 bits can hold, before the narrowing cast.
    H264_RETURN_ON_ERROR(checkRange(static_cast<int64_t>(sum), 0, std::numeric_limits<uint32_t>::max(), tag));
  } while (byte == 255);
  value = static_cast<uint32_t>(sum);
  return Ok;
}

// Inverse of readSeiHeaderValue. The test is >= so that the closing byte is below 255, which is
// what ends the reader's loop: 520 becomes 255, 255, 10, and 0 becomes a single 0 byte.
Status writeSeiHeaderValue(HeaderSymbolWriter& writer, uint32_t value, const char* tag) {
  for (; value >= 255; value -= 255) H264_RETURN_ON_ERROR(writer.writeCode(255, 8, tag));
  return writer.writeCode(value, 8, tag);
}

// A count of 11 takes two 32-bit reads and three 8-bit ones; a count of 0 reads nothing.
Status skipSeiPayloadBytes(HeaderSymbolReadInterface& reader, uint32_t count, const char* tag) {
  uint32_t ignored = 0;
  // Whole words first; a count beyond the payload ends at the first read past its end.
  for (; count >= 4; count -= 4) H264_RETURN_ON_ERROR(reader.readCode(ignored, 32, tag));
  for (; count > 0; --count) H264_RETURN_ON_ERROR(reader.readCode(ignored, 8, tag));
  return Ok;
}

// payloadSize matters only for the default case, as the other classes are built without it.
// Whatever message held before is freed, and it is null after a failure.
Status createSeiMessage(uint32_t payloadType, uint32_t payloadSize, std::unique_ptr<SeiMessage>& message) {
  SeiMessage* created = nullptr;
  switch (payloadType) {
    case SeiType::SceneInfo: created = allocate<SceneInfo>(); break;
    case SeiType::SubSequence: created = allocate<SubSeqSEI>(); break;
    case SeiType::MotionConstrainedSliceGroupSet: created = allocate<MotionConstrainedSliceGroupSet>(); break;
    case SeiType::Scalable: created = allocate<ScalableSEI>(); break;
    case SeiType::SubPictureScalableLayer: created = allocate<SubPictureScalableLayer>(); break;
    case SeiType::NonRequired: created = allocate<NonRequiredSEI>(); break;
    case SeiType::QualityLevel: created = allocate<QualityLevelSEI>(); break;
    case SeiType::ScalableLayersNotPresent: created = allocate<ScalableSEILayersNotPresent>(); break;
    case SeiType::ScalableDependencyChange: created = allocate<ScalableSeiDependencyChange>(); break;
    case SeiType::ScalableNesting: created = allocate<ScalableNestingSei>(); break;
    case SeiType::PrComponentInfo: created = allocate<PRComponentInfo>(); break;
    default: created = new (std::nothrow) ReservedSei(payloadSize); break;
  }
  message.reset(created);
  return created != nullptr ? Ok : Failed;
}

// Parses into a local pointer and hands it over as the last step, so an error on the way leaves
// message as the caller passed it.
static Status readOneMessage(HeaderSymbolReadInterface& reader, std::unique_ptr<SeiMessage>& message) {
  uint32_t payloadType = 0;
  uint32_t payloadSize = 0;
  H264_RETURN_ON_ERROR(readSeiHeaderValue(reader, payloadType, "SEI: payload type"));
  // Done before the object is created: a type of 45 goes on as Reserved, and its own number is not
  // kept.
  if (payloadType > LastKnownPayloadType) payloadType = SeiType::Reserved;
  H264_RETURN_ON_ERROR(readSeiHeaderValue(reader, payloadSize, "SEI: payload size"));
  std::unique_ptr<SeiMessage> read;
  H264_RETURN_ON_ERROR(createSeiMessage(payloadType, payloadSize, read));
  H264_RETURN_ON_ERROR(read->read(reader));
  // A payload may end inside a byte, while the type of the next message starts on a byte boundary.
  H264_RETURN_ON_ERROR(reader.readAlignmentBits());
  message = std::move(read);
  return Ok;
}

// message is null after each failing status. When ReadStop unwinds, the local pointer in
// readOneMessage frees the half-read object.
Status readSeiMessage(HeaderSymbolReadInterface& reader, std::unique_ptr<SeiMessage>& message) {
  message.reset();
  try {
    return readOneMessage(reader, message);
  } catch (const BitReadBuffer::ReadStop&) {
    message.reset();
    return Failed;
  }
}

// Measures memory taken, not bytes in the stream, for the budget in readSeiUnit. Only the
// scalability record adds its variable-length arrays.
size_t seiRecordBytes(const SeiMessage& message) {
  switch (message.payloadType) {
    case SeiType::SceneInfo: return sizeof(SceneInfo);
    case SeiType::SubSequence: return sizeof(SubSeqSEI);
    case SeiType::MotionConstrainedSliceGroupSet: return sizeof(MotionConstrainedSliceGroupSet);
    case SeiType::Scalable: {
      const ScalableSEI* sei = seiCast<ScalableSEI>(&message);
      return sizeof(ScalableSEI) + (sei != nullptr ? sliceArrayBytes(*sei) : 0);
    }
    case SeiType::SubPictureScalableLayer: return sizeof(SubPictureScalableLayer);
    case SeiType::NonRequired: return sizeof(NonRequiredSEI);
    case SeiType::QualityLevel: return sizeof(QualityLevelSEI);
    case SeiType::ScalableLayersNotPresent: return sizeof(ScalableSEILayersNotPresent);
    case SeiType::ScalableDependencyChange: return sizeof(ScalableSeiDependencyChange);
    case SeiType::ScalableNesting: return sizeof(ScalableNestingSei);
    case SeiType::PrComponentInfo: return sizeof(PRComponentInfo);
    default: return sizeof(ReservedSei);
  }
}

// Appends to list without clearing it, and messages read before a failure stay there. A unit with
// no payload data gives Ok and adds nothing.
Status readSeiUnit(HeaderSymbolReadInterface* reader, SeiMessageList& list) {
  if (reader == nullptr) return Failed;
  // Tiny messages can ask for large records (a few bytes make a whole scalability record); the
  // budget keeps a hostile unit from exhausting memory.
  size_t recordBytes = 0;
  while (reader->moreRbspData()) {
    std::unique_ptr<SeiMessage> message;
    H264_RETURN_ON_ERROR(readSeiMessage(*reader, message));
    // Charged after the read, because the array sizes are known only then. The message that breaks
    // the budget is not added.
    recordBytes += seiRecordBytes(*message);
    if (recordBytes > MaxSeiRecordBytesPerUnit) return Failed;
    list.push_back(std::move(message));
  }
  return Ok;
}

// The size limit matches the 32-bit length handed to PacketView. The copy is needed because the
// caller's bytes are const, and it must outlive the readers that work on it.
Status readSeiNalUnit(const uint8_t* unit, size_t size, SeiMessageList& list, bool softEnd) {
  if (unit == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max()) return Failed;
  std::vector<uint8_t> bytes(unit, unit + size);  // emulation prevention is removed in place
  PacketView packet(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BitReadBuffer bits;
  bits.setSoftEnd(softEnd);
  NalUnitReader nal;
  HeaderSymbolReader reader;
  H264_RETURN_ON_ERROR(nal.setBitReader(&bits));
  H264_RETURN_ON_ERROR(nal.openNalUnit(packet));
  // The type is known only once the unit is open; a unit of another type is refused before list is
  // touched.
  if (nal.header().nal_unit_type != NalType::Sei) return Failed;
  H264_RETURN_ON_ERROR(reader.init(&bits));
  return readSeiUnit(&reader, list);
}

// The size comes before the payload in the stream, so the payload is coded apart first. If
// message.write fails, rbsp has not been changed.
Status writeSeiMessage(const SeiMessage& message, BitWriteBuffer& rbsp) {
  if (!rbsp.isByteAligned()) return Failed;
  BitWriteBuffer payload;
  HeaderSymbolWriter payloadWriter(payload);
  H264_RETURN_ON_ERROR(message.write(payloadWriter));
  // Padding goes in before the size is taken: 13 payload bits become 2 bytes, and the size counts
  // both. Whole bytes also leave rbsp aligned for the next message.
  payload.writeAlignmentBits();
  if (payload.bytes().size() > std::numeric_limits<uint32_t>::max()) return Failed;
  uint32_t payloadSize = static_cast<uint32_t>(payload.bytes().size());

  HeaderSymbolWriter writer(rbsp);
  H264_RETURN_ON_ERROR(writeSeiHeaderValue(writer, message.payloadType, "SEI: payload type"));
  H264_RETURN_ON_ERROR(writeSeiHeaderValue(writer, payloadSize, "SEI: payload size"));
  rbsp.writeBytes(payload.bytes().data(), payloadSize);
  return Ok;
}

// One null or failing message fails the whole call, and unit is then left as it was.
Status writeSeiUnit(const SeiMessage* const* messages, size_t count, std::vector<uint8_t>& unit) {
  if (messages == nullptr || count == 0) return Failed;
  BitWriteBuffer rbsp;
  for (size_t k = 0; k < count; ++k) {
    if (messages[k] == nullptr) return Failed;
    H264_RETURN_ON_ERROR(writeSeiMessage(*messages[k], rbsp));
  }
  // Written once after the last message, since a reader takes these bits as the end of the data.
  rbsp.writeTrailingBits();
  NalUnitHeader header;
  // H.264 requires nal_ref_idc 0 for SEI units.
  header.nal_ref_idc = 0;
  header.nal_unit_type = NalType::Sei;
  unit = makeNalUnit(header, rbsp.bytes());
  return Ok;
}

// The pointers are borrowed and the list keeps ownership. An empty list has a count of 0 and so
// gives Failed.
Status writeSeiUnit(const SeiMessageList& messages, std::vector<uint8_t>& unit) {
  std::vector<const SeiMessage*> pointers;
  pointers.reserve(messages.size());
  for (const auto& message : messages) pointers.push_back(message.get());
  return writeSeiUnit(pointers.data(), pointers.size(), unit);
}

Status writeSeiUnit(const SeiMessage& message, std::vector<uint8_t>& unit) {
  const SeiMessage* pointer = &message;
  return writeSeiUnit(&pointer, 1, unit);
}

// The types are known to be equal after the first test, so the type of a alone selects the class
// in which both are compared.
bool sameSeiMessage(const SeiMessage& a, const SeiMessage& b) {
  if (a.payloadType != b.payloadType) return false;
  switch (a.payloadType) {
    case SeiType::SceneInfo: return sameAs<SceneInfo>(a, b);
    case SeiType::SubSequence: return sameAs<SubSeqSEI>(a, b);
    case SeiType::MotionConstrainedSliceGroupSet: return sameAs<MotionConstrainedSliceGroupSet>(a, b);
    case SeiType::Scalable: return sameAs<ScalableSEI>(a, b);
    case SeiType::SubPictureScalableLayer: return sameAs<SubPictureScalableLayer>(a, b);
    case SeiType::NonRequired: return sameAs<NonRequiredSEI>(a, b);
    case SeiType::QualityLevel: return sameAs<QualityLevelSEI>(a, b);
    case SeiType::ScalableLayersNotPresent: return sameAs<ScalableSEILayersNotPresent>(a, b);
    case SeiType::ScalableDependencyChange: return sameAs<ScalableSeiDependencyChange>(a, b);
    case SeiType::ScalableNesting: return sameAs<ScalableNestingSei>(a, b);
    case SeiType::PrComponentInfo: return sameAs<PRComponentInfo>(a, b);
    default: return sameAs<ReservedSei>(a, b);
  }
}

}  // namespace h264
