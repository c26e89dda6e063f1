#pragma once
#include <cstdint>
#include <string>

#include "bitstream/byte_stream.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"

namespace h264 {

// Where the decoding of a stream begins. A stream cut out of a longer one may begin inside a NAL
// unit, or with pictures that refer to pictures before the cut; decoding then begins at the first
// IDR picture, or at the first picture a recovery point SEI message announces, and the slices
// before it are passed over. Parameter sets and the other units before it are still read.
struct StreamEntry {
  enum class Outcome {
    AtStart,         // decoding begins with the stream's first picture
    Skipping,        // the slices and prefix units that start before skipBefore are passed over
    NoStartCode,     // no start code from refusalOffset to the end of the file
    NotH264,         // the first NAL unit cannot be one of H.264
    NoEntryPicture,  // a cut stream without an IDR picture or a recovery point to begin at
  };
  Outcome outcome = Outcome::AtStart;
  int64_t firstUnit = 0;      // the first start code (behind the bytes of a cut unit)
  int64_t skipBefore = -1;
  uint32_t skippedUnits = 0;  // the units passed over, a cut unit at the front included
  bool cutUnit = false;       // the stream begins inside a NAL unit
  bool entryFound = false;    // a picture to begin at was found (else a read failure ended the search)
  bool atRecoveryPoint = false;
  int64_t entryOffset = 0;    // start code of the first slice decoded
  // For a refusal: the units read, where the refusal points and the type of the unit there.
  uint32_t unitsRead = 0;
  int64_t refusalOffset = 0;
  uint32_t refusalType = 0;
  std::string refusal;
};

// Reads the stream from the reader's position up to the picture decoding begins at, then sets the
// reader to firstUnit. A failing read ends the search where it happened: the decode loop meets it
// again and reports it.
Status findStreamEntry(ByteStreamReader& reader, StreamEntry& entry);

// Whether a unit of this type at this position is passed over.
bool passedOver(const StreamEntry& entry, int64_t position, uint32_t nalUnitType);

}  // namespace h264
