/*
 * Prints the packet table of an analysis and, in the other direction, extracts the rows that such
 * a table lists. extractByTraceFile walks the input once with the inspector, joins SEI packets to
 * the packet they belong to so as to form a row, and compares the row's start with a single wanted
 * entry read ahead. Row starts only grow, so the entries must be in ascending order. Row bytes are
 * fetched through inputByPosition_ while reader_ goes on in sequence.
 */
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

#include "sieve_engine.h"
#include "syntax/sei_message.h"

namespace sieve {

namespace {

constexpr int MaxLineLength = 1024;

// Reads up to and including the next line feed; fails after MaxLineLength characters without
// one. The end of the file ends the line.
bool skipLine(std::FILE* file) {
  for (int count = 0; count < MaxLineLength; ++count) {
    int c = std::fgetc(file);
    if (c == '\n' || c == EOF) return true;
  }
  return false;
}

// One "%x %d" entry and the rest of its line; InvalidSyntax (-5) when the entry does not match,
// EndOfFile when the file holds no more entries.
Status readTraceEntry(std::FILE* file, uint32_t& start, int& length) {
  unsigned int startValue = 0;
  int lengthValue = 0;
  // %x accepts the 0x prefix that writeTraceRow prints, and the remaining columns are skipped with
  // the line. The outputs are set only on full success, so a failed call leaves the caller's entry
  // as it was.
  int matched = std::fscanf(file, "%x %d", &startValue, &lengthValue);
  if (matched == EOF) return h264::EndOfFile;
  if (matched != 2) return h264::InvalidSyntax;
  if (!skipLine(file)) return h264::Failed;
  start = startValue;
  length = lengthValue;
  return h264::Ok;
}

}  // namespace

// extractByTraceFile skips exactly two lines before the first entry, so the number of header lines
// must match there.
void SieveEngine::writeTraceHeader() {
  if (traceOut_ == nullptr) return;
  std::fprintf(traceOut_.get(), "Start-Pos.  Length  LId  TId  QId   Packet-Type  Discardable  Truncatable\n");
  std::fprintf(traceOut_.get(), "==========  ======  ===  ===  ===  ============  ===========  ===========\n");
}

void SieveEngine::writeTraceRow(int64_t start, int64_t length, const PacketDescription& description,
                                int temporalLevel, bool streamHeader) {
  if (traceOut_ == nullptr) return;
  int quality = description.qualityLevel;
  const char* packetType = "   SliceData";
  // A temporal level of 2 with quality 0 gives Yes for discardable and No for truncatable. The
  // branches below override this for stream headers and parameter sets.
  const char* discardable = temporalLevel != 0 || quality != 0 ? "Yes" : " No";
  const char* truncatable = quality != 0 ? "Yes" : " No";
  if (streamHeader) {
    packetType = "StreamHeader";
    discardable = " No";
    truncatable = " No";
  } else if (description.isParameterSet) {
    packetType = "ParameterSet";
    discardable = " No";
  }
  // Start and length have to stay the first two columns, in hexadecimal and decimal, because they
  // are all that readTraceEntry takes from a row.
  std::fprintf(traceOut_.get(), "0x%08x%8d%5d%5d%5d  %s         %s         %s\n", static_cast<uint32_t>(start),
               static_cast<int>(length), description.dependencyId, temporalLevel, quality, packetType, discardable,
               truncatable);
}

Status SieveEngine::extractByTraceFile() {
  // largestRowLength_ must already be known from the analysis. Rows are checked against it before
  // they are read, which keeps the read inside this buffer.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(largestRowLength_) + 1]);
  if (buffer == nullptr) return h264::Failed;
  H264_RETURN_ON_ERROR(inspector_->start());

  // The end of the file also ends a line, so an empty trace file passes here and ends up as a file
  // without rows.
  if (!skipLine(traceIn_.get()) || !skipLine(traceIn_.get())) {
    std::fprintf(stderr, "\nERROR: the header lines of the trace file are too long\n");
    return h264::Failed;
  }
  uint32_t wantStart = 0;
  int wantLength = 0;
  Status status = readTraceEntry(traceIn_.get(), wantStart, wantLength);
  if (status == h264::EndOfFile) {
    // No rows at all: every packet is discarded.
    wantStart = 0xFFFFFFFFu;
    wantLength = 1;
    status = h264::Ok;
  }
  if (status != h264::Ok) {
    std::fprintf(stderr, "\nERROR: the trace file has no valid first row\n");
    return status;
  }

  int64_t rowStart = 0;
  int kept = 0, truncated = 0, discarded = 0;
  packetIndex_ = 0;
  for (;; ++packetIndex_) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool endOfStream = false;
    H264_RETURN_ON_ERROR(readPacket("trace extraction", packet, endOfStream));
    if (endOfStream) break;
    std::unique_ptr<h264::SeiMessage> sei;
    status = inspector_->inspect(*packet, description_, sei);
    if (status != h264::Ok) {
      reportPacketFailure("trace extraction", status, packet.get());
      releasePacket(packet);
      return status;
    }
    // rowStart stays where it is, so the row formed by the next packet begins with this one. An
    // SEI packet at 100 and a slice that ends at 620 make one row of 520 bytes.
    if (description_.joinsNext) {
      releasePacket(packet);
      continue;
    }

    int64_t end = reader_->getPosition64();
    int64_t rowLength = end - rowStart;
    std::printf("PACKET 0x%08x (%6d)     ", static_cast<uint32_t>(rowStart), static_cast<int>(rowLength));
    if (rowStart == static_cast<int64_t>(wantStart)) {
      if (rowLength > largestRowLength_) {
        std::fprintf(stderr, "\nERROR: the row at start pos. 0x%08x is longer than any row of the analysis\n",
                     wantStart);
        releasePacket(packet);
        return h264::Failed;
      }
      uint32_t got = 0;
      // The whole row is taken from the input as it stands, joined SEI packets and the bytes
      // between units included.
      status = inputByPosition_.seek(rowStart, 0);
      if (status == h264::Ok) status = inputByPosition_.read(buffer.get(), static_cast<uint32_t>(rowLength), got);
      if (status == h264::Ok && got != static_cast<uint32_t>(rowLength)) status = h264::Failed;
      if (status != h264::Ok) {
        std::fprintf(stderr, "\nERROR: cannot read the packet at start pos. 0x%08x of the input\n", wantStart);
        releasePacket(packet);
        return status;
      }
      if (rowLength < wantLength) {
        std::fprintf(stderr, "\nERROR: The packet at start pos. 0x%08x is shorter than %d bytes\n", wantStart,
                     wantLength);
        releasePacket(packet);
        return h264::Failed;
      }
      if (rowLength > wantLength) {
        if (description_.qualityLevel == 0) {
          std::fprintf(stderr, "\nERROR: The packet at start pos. 0x%08x is not truncatable\n", wantStart);
          releasePacket(packet);
          return h264::Failed;
        }
        int64_t nalLength = packet->size;
        // The cut falls on the end of the row, so only the last unit shrinks. For a row of 520
        // bytes with a unit of 496 and a wanted length of 40, 16 bytes of the unit would remain;
        // the length is raised to 520 - 496 + 25 = 49.
        int64_t remaining = nalLength - (rowLength - wantLength);
        if (remaining < 25) {
          // A unit shorter than 25 bytes keeps all of them: the row stays whole.
          int64_t raised = rowLength - nalLength + 25;
          wantLength = static_cast<int>(raised < rowLength ? raised : rowLength);
          std::fprintf(stderr, "\nWARNING: The size of the packet at start pos. 0x%08x was increased to %d bytes\n",
                       wantStart, wantLength);
        }
      }
      if (rowLength > wantLength) {
        // The last set bit of a NAL unit is its stop bit and a unit must not end in a zero byte,
        // so the last byte kept gets a set bit: 0x40 becomes 0x41.
        buffer[static_cast<size_t>(wantLength) - 1] |= 0x01;
        std::printf("truncated to %d bytes\n", wantLength);
        ++truncated;
      } else {
        std::printf("kept\n");
        ++kept;
      }
      status = writeOutput(buffer.get(), static_cast<uint32_t>(wantLength));
      if (status != h264::Ok) return status;  // the failed write has said why
      if (readTraceEntry(traceIn_.get(), wantStart, wantLength) != h264::Ok) {
        // Once the entries run out, or one does not parse, the wanted start is set so high that
        // rows starting below it are discarded.
        wantStart = 0xFFFFFFFFu;
        wantLength = 1;
      }
    } else if (rowStart > static_cast<int64_t>(wantStart)) {
      // The wanted position was passed without a row starting there. With 0x90 wanted and rows at
      // 0x80 and 0xa0, this is found at 0xa0.
      std::fprintf(stderr, "\nERROR: It exists no packet with start pos. 0x%08x\n", wantStart);
      releasePacket(packet);
      return h264::Failed;
    } else {
      std::printf("discarded\n");
      ++discarded;
    }
    releasePacket(packet);
    rowStart = end;
  }

  H264_RETURN_ON_ERROR(inspector_->finish());
  std::printf("\n\n\n");
  std::printf("%d packets kept (%d truncated)\n", kept + truncated, truncated);
  std::printf("%d packets discarded\n", discarded);
  std::printf("\n");
  return h264::Ok;
}

}  // namespace sieve
