#include "stream_entry.h"

#include <memory>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "syntax/sei_message.h"

namespace h264 {

namespace {

bool isAvcSlice(uint32_t type) { return type >= NalType::Slice && type <= NalType::IdrSlice; }

bool isScalableSlice(uint32_t type) { return type == NalType::ScalableSlice || type == NalType::ScalableIdrSlice; }

// The units that belong to the pictures before the entry.
bool belongsToPicture(uint32_t type) { return isAvcSlice(type) || isScalableSlice(type) || type == NalType::Prefix; }

// The first syntax elements of a unit, read from a copy with emulation prevention removed.
class UnitPeek {
 public:
  // Whether the SEI unit carries a recovery point message.
  bool carriesRecoveryPoint(const PacketBase& packet) {
    if (open(packet) != Ok) return false;
    try {
      while (symbols_.moreRbspData()) {
        uint32_t type = 0, size = 0;
        if (readSeiHeaderValue(symbols_, type, "SEI: payload type") != Ok ||
            readSeiHeaderValue(symbols_, size, "SEI: payload size") != Ok)
          return false;
        if (type == SeiType::RecoveryPoint) return true;
        if (skipSeiPayloadBytes(symbols_, size, "SEI: payload") != Ok) return false;
      }
    } catch (const BitReadBuffer::ReadStop&) {
      // A unit cut short carries nothing more.
    }
    return false;
  }

  // Whether the slice begins its picture (first_mb_in_slice 0).
  bool beginsPicture(const PacketBase& packet) {
    if (open(packet) != Ok) return false;
    uint32_t firstMb = 1;
    try {
      if (symbols_.readUe(firstMb, "SH: first_mb_in_slice") != Ok) return false;
    } catch (const BitReadBuffer::ReadStop&) {
      return false;
    }
    return firstMb == 0;
  }

 private:
  Status open(const PacketBase& packet) {
    if (packet.empty()) return Failed;
    copy_.assign(packet.data, packet.data + packet.size);
    view_.set(copy_.data(), packet.size);
    H264_RETURN_ON_ERROR(nal_.setBitReader(&bits_));
    H264_RETURN_ON_ERROR(symbols_.init(&bits_));
    return nal_.openNalUnit(view_);
  }

  std::vector<uint8_t> copy_;
  PacketView view_;
  BitReadBuffer bits_;
  HeaderSymbolReader symbols_;
  NalUnitReader nal_;
};

// The search over the stream's first units.
class EntrySearch {
 public:
  EntrySearch(ByteStreamReader& reader, StreamEntry& entry) : reader_(reader), entry_(entry) {}

  Status run() {
    entry_ = StreamEntry();
    const int64_t start = reader_.getPosition64();
    entry_.firstUnit = start;
    for (;;) {
      const int64_t position = reader_.getPosition64();
      std::unique_ptr<PacketBuffer> packet;
      bool atEnd = false;
      const Status status = reader_.readPacket(packet, atEnd);
      if (status != Ok && position == entry_.firstUnit && !entry_.cutUnit && reader_.noStartCodeAt() >= 0) {
        H264_RETURN_ON_ERROR(findFirstStartCode(start));
        if (entry_.outcome == StreamEntry::Outcome::NoStartCode) return Ok;
        continue;
      }
      if (status != Ok) break;  // the decode loop meets the failure again
      const uint32_t type = atEnd ? NalType::EndOfStream : packet->data[0] & 0x1F;
      if (type == NalType::EndOfStream) {
        if (skipping_) refuseWithoutEntry(position);
        break;
      }
      ++entry_.unitsRead;
      if (entry_.unitsRead == (entry_.cutUnit ? 2u : 1u) && (packet->data[0] & 0x80) != 0) {
        refuse(StreamEntry::Outcome::NotH264, position, type,
               "not an H.264 byte stream: its first NAL unit has forbidden_zero_bit set");
        return Ok;
      }
      if (handleUnit(*packet, type, position)) break;
    }
    if (entry_.outcome == StreamEntry::Outcome::AtStart && skipping_) entry_.outcome = StreamEntry::Outcome::Skipping;
    return reader_.setPosition(static_cast<int32_t>(entry_.firstUnit));
  }

 private:
  // The stream does not begin with a start code: it begins inside a NAL unit, or holds none.
  Status findFirstStartCode(int64_t start) {
    const int64_t badByte = reader_.noStartCodeAt();
    H264_RETURN_ON_ERROR(reader_.setPosition(static_cast<int32_t>(start)));
    bool found = false;
    H264_RETURN_ON_ERROR(reader_.skipToStartCode(found));
    if (!found) {
      refuse(StreamEntry::Outcome::NoStartCode, badByte, 0,
             "not an H.264 byte stream: no start code from byte offset " + std::to_string(badByte) + " to its end");
      return Ok;
    }
    entry_.cutUnit = true;
    entry_.firstUnit = reader_.getPosition64();
    entry_.unitsRead = 1;
    entry_.skippedUnits = 1;
    entry_.skipBefore = entry_.firstUnit;
    skipping_ = true;
    return Ok;
  }

  // Looks at one unit; true when decoding begins at it.
  bool handleUnit(const PacketBase& packet, uint32_t type, int64_t position) {
    if (type == NalType::Sps) spsSeen_ = true;
    if (belongsToPicture(type)) ++pictureUnits_;
    if (type == NalType::Sei && peek_.carriesRecoveryPoint(packet)) recoveryPending_ = true;
    if (isAvcSlice(type)) {
      const bool idrStart = type == NalType::IdrSlice && peek_.beginsPicture(packet);
      // The first picture decides: one that cannot be decoded without the pictures before it
      // starts the skipping; any other (slices the decoder refuses included) is decoded.
      if (!skipping_ && !firstSliceSeen_ && type == NalType::Slice && !recoveryPending_) skipping_ = true;
      firstSliceSeen_ = true;
      if (!skipping_ || idrStart || recoveryPending_) {
        entry_.entryFound = true;
        entry_.atRecoveryPoint = recoveryPending_ && !idrStart;
        entry_.entryOffset = position;
        return true;
      }
    }
    if (skipping_ && (isAvcSlice(type) || isScalableSlice(type))) {
      entry_.skipBefore = reader_.getPosition64();
      entry_.skippedUnits = pictureUnits_ + (entry_.cutUnit ? 1 : 0);
    }
    return false;
  }

  void refuseWithoutEntry(int64_t position) {
    std::string cause = entry_.cutUnit ? "the stream begins inside a NAL unit" : "the stream begins with a non-IDR picture";
    cause += spsSeen_ ? " and holds no IDR picture and no recovery point to begin at"
                      : " and holds no sequence parameter set, IDR picture or recovery point to begin at";
    refuse(StreamEntry::Outcome::NoEntryPicture, position, 0, cause);
  }

  void refuse(StreamEntry::Outcome outcome, int64_t offset, uint32_t type, std::string cause) {
    entry_.outcome = outcome;
    entry_.refusalOffset = offset;
    entry_.refusalType = type;
    entry_.refusal = std::move(cause);
  }

  ByteStreamReader& reader_;
  StreamEntry& entry_;
  UnitPeek peek_;
  bool skipping_ = false;
  bool firstSliceSeen_ = false;
  bool recoveryPending_ = false;
  bool spsSeen_ = false;
  uint32_t pictureUnits_ = 0;  // units of pictures read (slices, their prefix units)
};

}  // namespace

Status findStreamEntry(ByteStreamReader& reader, StreamEntry& entry) { return EntrySearch(reader, entry).run(); }

bool passedOver(const StreamEntry& entry, int64_t position, uint32_t nalUnitType) {
  return entry.outcome == StreamEntry::Outcome::Skipping && position < entry.skipBefore &&
         belongsToPicture(nalUnitType);
}

}  // namespace h264
