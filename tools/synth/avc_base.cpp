/*
 * Splits an AVC byte stream into access units and gathers what a scalable stream on top of it
 * needs: picture size, profile, level, the highest parameter set ids and whether non-reference
 * pictures occur. loadAvcBase pulls packets one at a time, decides from the NAL type and
 * first_mb_in_slice whether a new access unit begins, and then files the unit under the current
 * one. Slice and picture parameter set payloads are parsed just far enough by readLeadingUe. A
 * failure ends the loop, but the reader is still destroyed.
 */
#include "avc_base.h"

#include <algorithm>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/byte_stream.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "syntax_units.h"

namespace synth {

namespace {

bool isSlice(uint32_t type) { return type == h264::NalType::Slice || type == h264::NalType::IdrSlice; }

// first_mb_in_slice (and slice_type), or the id of a parameter set, from the start of a payload.
bool readLeadingUe(const std::vector<uint8_t>& unit, uint32_t& value, uint32_t* second = nullptr) {
  // Works on a copy without the header byte: the emulation prevention bytes are taken out of the
  // buffer, while the caller's unit keeps them.
  std::vector<uint8_t> payload(unit.begin() + 1, unit.end());
  uint32_t size = h264::removeEmulationPrevention(payload.data(), static_cast<uint32_t>(payload.size()));
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader reader;
  if (bits.init(payload.data(), h264::payloadBitLength(payload.data(), size)) != h264::Ok) return false;
  if (reader.init(&bits) != h264::Ok) return false;
  try {
    if (reader.readUe(value, "first_mb_in_slice") != h264::Ok) return false;
    return second == nullptr || reader.readUe(*second, "slice_type") == h264::Ok;
  } catch (const h264::BitReadBuffer::ReadStop&) {
    return false;
  }
}

}  // namespace

bool loadAvcBase(const std::string& path, AvcBaseStream& stream, std::string& error) {
  std::unique_ptr<h264::ByteStreamReader> reader;
  if (h264::ByteStreamReader::create(reader) != h264::Ok || reader->open(path) != h264::Ok) {
    error = "cannot read the base layer stream " + path;
    return false;
  }
  AvcAccessUnit current;
  bool currentHasSlice = false;
  bool ok = true;
  for (;;) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool end = false;
    h264::Status status = reader->readPacket(packet, end);
    if (status != h264::Ok || end) {
      if (status != h264::Ok) {
        error = "cannot split " + path + " into NAL units";
        ok = false;
      }
      break;
    }
    uint32_t size = packet->size;
    while (size > 0 && packet->data[size - 1] == 0) --size;
    // The bytes are copied out before the packet goes back to the reader.
    std::vector<uint8_t> unit(packet->data, packet->data + size);
    if (reader->releasePacket(packet) != h264::Ok) {
      error = "cannot release a packet of " + path;
      ok = false;
      break;
    }
    if (unit.empty()) continue;
    const uint32_t type = unit[0] & 0x1F;
    if (h264::hasHeaderExtension(type) || type == 20 || type == 21) {
      error = path + " is not a plain AVC stream (it has units of type " + std::to_string(type) + ")";
      ok = false;
      break;
    }
    uint32_t firstMb = 1;
    bool startsUnit = false;
    // A further slice of the same picture has first_mb_in_slice above 0 and stays in the unit; a
    // slice whose first value cannot be read starts nothing either.
    if (isSlice(type)) startsUnit = currentHasSlice && readLeadingUe(unit, firstMb) && firstMb == 0;
    else if (type == 6 || type == 7 || type == 8 || type == 9) startsUnit = currentHasSlice;
    if (startsUnit) {
      stream.accessUnits.push_back(std::move(current));
      // intra has to be true again here, since the slices of the new picture can only clear it.
      current = AvcAccessUnit();
      currentHasSlice = false;
    }
    if (type == h264::NalType::Sps) {
      uint32_t widthInMbs = 0, heightInMbs = 0, profile = 0, level = 0, id = 0;
      if (!readSpsSummary(unit, widthInMbs, heightInMbs, profile, level, id)) {
        error = path + ": a sequence parameter set the library refuses (VUI? run strip_vui first)";
        ok = false;
        break;
      }
      stream.widthInMbs = widthInMbs;
      stream.heightInMbs = heightInMbs;
      stream.profile = profile;
      stream.level = level;
      stream.maxSpsId = std::max(stream.maxSpsId, id);
    } else if (type == h264::NalType::Pps) {
      uint32_t id = 0;
      if (readLeadingUe(unit, id)) stream.maxPpsId = std::max(stream.maxPpsId, id);
    } else if (isSlice(type) && !currentHasSlice) {
      current.idr = type == h264::NalType::IdrSlice;
      current.reference = (unit[0] >> 5) != 0;
      if (!current.reference) stream.hasNonReference = true;
    }
    if (isSlice(type)) {
      uint32_t first = 0, sliceType = 0;
      // slice_type 2 and 7 both mean I (7 % 5 = 2); an unreadable slice header counts as not
      // intra.
      if (!readLeadingUe(unit, first, &sliceType) || sliceType % 5 != 2) current.intra = false;
      currentHasSlice = true;
    }
    current.units.push_back(std::move(unit));
  }
  // A trailing access unit that got no slice is dropped.
  if (ok && currentHasSlice) stream.accessUnits.push_back(std::move(current));
  // The reader is destroyed after a failure too, and the first error message is kept.
  if (h264::ByteStreamReader::destroy(reader) != h264::Ok && ok) {
    error = "cannot close " + path;
    ok = false;
  }
  if (ok && (stream.accessUnits.empty() || stream.widthInMbs == 0)) {
    error = path + " holds no sequence parameter set and picture";
    ok = false;
  }
  return ok;
}

}  // namespace synth
