#include "decoder_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace h264 {

namespace {

// POC differences beyond this are outside what a conforming stream produces (H.264 8.2.1
// keeps DiffPicOrderCnt within 16 bits); such a jump is a discontinuity, not a gap to fill.
constexpr int64_t MaxRepeatedPocDistance = 1 << 15;

// What a container file records of the stream, from its first frame: without timing in the
// stream the frame rate is 25.
StreamFormat streamFormatOf(const DecodedFrame& frame) {
  StreamFormat format;
  format.width = frame.width;
  format.height = frame.height;
  if (frame.frameRateNumerator != 0 && frame.frameRateDenominator != 0) {
    format.frameRateNumerator = frame.frameRateNumerator;
    format.frameRateDenominator = frame.frameRateDenominator;
  }
  format.interlacing = !frame.interlaced ? 'p' : frame.bottomFieldFirst ? 'b' : 't';
  format.sarWidth = frame.sarWidth;
  format.sarHeight = frame.sarHeight;
  format.chromaSampleLocType = frame.chromaSampleLocType;
  return format;
}

// A refusal of the stream before decoding begins, as the decoder reports its failures.
DecodeFailure refusal(Status status, uint32_t unitIndex, int64_t byteOffset, uint32_t nalUnitType, std::string cause) {
  DecodeFailure failure;
  failure.status = status;
  failure.unitIndex = unitIndex;
  failure.byteOffset = byteOffset;
  failure.nalUnitType = nalUnitType;
  failure.cause = std::move(cause);
  return failure;
}

}  // namespace

uint32_t framesToRepeat(int64_t lastPoc, int64_t poc, int64_t step) {
  if (std::llabs(poc - lastPoc) > MaxRepeatedPocDistance) return 0;
  uint32_t count = 0;
  for (int64_t next = lastPoc + step; count < MaxRepeatedPocDistance && std::llabs(next) < std::llabs(poc);
       next += step)
    ++count;
  return count;
}

Status DecoderApp::create(std::unique_ptr<DecoderApp>& app) {
  app.reset(new (std::nothrow) DecoderApp());
  return app != nullptr ? Ok : Failed;
}

Status DecoderApp::destroy(std::unique_ptr<DecoderApp>& app) {
  if (app == nullptr) return Failed;
  app.reset();
  return Ok;
}

Status DecoderApp::openDecoder(const DecoderSettings& settings) { return Decoder::open(decoder_, settings); }

Status DecoderApp::init(ByteStreamReader* reader, DecodeSettings* settings) {
  if (settings == nullptr || reader == nullptr) return Failed;
  settings->result = -1;
  reader_ = reader;
  settings_ = settings;
  DecoderSettings decoding;
  decoding.standardStreams = settings->standardStreams;
  decoding.concealmentMode = settings->concealmentMode;
  return openDecoder(decoding);
}

// One line on stderr naming the unit, its type (and layer, for units of the scalable extension),
// the status and the cause when it is known.
void DecoderApp::reportFailure(const DecodeFailure& failure) {
  std::string layer;
  if (failure.layerKnown)
    layer = ", dependency_id " + std::to_string(failure.dependencyId) + ", quality_level " +
            std::to_string(failure.qualityLevel);
  std::fprintf(stderr, "decoding failed at NAL unit %u (byte offset %u, nal_unit_type %u%s): %s%s%s\n",
               failure.unitIndex, static_cast<uint32_t>(failure.byteOffset), failure.nalUnitType, layer.c_str(),
               statusName(failure.status), failure.cause.empty() ? "" : ": ", failure.cause.c_str());
}

Status DecoderApp::beginStream() {
  Status status = findStreamEntry(*reader_, entry_);
  if (status != Ok) {
    reportFailure(refusal(status, 0, 0, 0, "the input cannot be read from its start"));
    return status;
  }
  // With concealment the pictures before the first IDR picture are decoded: the lost IDR picture
  // is concealed.
  const bool concealing = settings_->concealmentMode != 0 && (entry_.outcome == StreamEntry::Outcome::Skipping ||
                                                              entry_.outcome == StreamEntry::Outcome::NoEntryPicture);
  if (concealing) {
    DecoderSettings decoding;
    decoding.standardStreams = settings_->standardStreams;
    decoding.concealmentMode = settings_->concealmentMode;
    decoding.firstUnitIndex = entry_.cutUnit ? 1 : 0;
    return openDecoder(decoding);
  }
  switch (entry_.outcome) {
    case StreamEntry::Outcome::AtStart:
      return Ok;
    case StreamEntry::Outcome::Skipping: {
      if (entry_.entryFound) {
        std::fprintf(stderr, "skipped %u NAL unit%s before the first %s (byte offset %lld)\n", entry_.skippedUnits,
                     entry_.skippedUnits == 1 ? "" : "s",
                     entry_.atRecoveryPoint ? "picture with a recovery point" : "IDR picture",
                     static_cast<long long>(entry_.entryOffset));
      }
      DecoderSettings decoding;
      decoding.standardStreams = settings_->standardStreams;
      decoding.concealmentMode = settings_->concealmentMode;
      decoding.passOverBefore = entry_.skipBefore;
      decoding.firstUnitIndex = entry_.cutUnit ? 1 : 0;
      return openDecoder(decoding);
    }
    case StreamEntry::Outcome::NoStartCode:
    case StreamEntry::Outcome::NotH264:
    case StreamEntry::Outcome::NoEntryPicture:
      break;
  }
  status = entry_.outcome == StreamEntry::Outcome::NoEntryPicture ? NotAvailable : Failed;
  reportFailure(refusal(status,
                        entry_.outcome == StreamEntry::Outcome::NotH264 ? entry_.unitsRead - 1 : entry_.unitsRead,
                        entry_.refusalOffset, entry_.refusalType, entry_.refusal));
  return status;
}

// The units of the file go to the decoder one by one, from where the entry search left the
// reader; after each, the frames it gives back are written.
Status DecoderApp::decodeLoop(YuvWriter* writer, Md5Writer* md5) {
  if (writer == nullptr || decoder_ == nullptr) return Failed;
  writer_ = writer;
  md5_ = md5;
  lastPoc_ = 2147483647;
  framesWritten_ = 0;
  // The input ends at the end of the file, at a read that fails, or with an end-of-stream unit;
  // the decoder has then put out everything.
  bool inputOver = false;
  while (!inputOver && !decoder_->finished()) {
    const int64_t position = reader_->getPosition64();
    std::unique_ptr<PacketBuffer> packet;
    bool atEnd = false;
    Status status = reader_->readPacket(packet, atEnd);
    inputOver = status != Ok || atEnd;
    if (status != Ok) {
      const std::string cause = reader_->noStartCodeAt() >= 0
                                    ? "no start code at byte offset " + std::to_string(reader_->noStartCodeAt())
                                    : "";
      status = decoder_->failInput(status, cause, position);
    } else if (atEnd) {
      status = decoder_->flush(position);
    } else {
      status = decoder_->sendNalUnit(packet->data, packet->size, position);
    }
    // Releasing fails only for a null packet, which is not released.
    if (packet != nullptr) static_cast<void>(reader_->releasePacket(packet));
    H264_RETURN_ON_ERROR(writeFrames(status));
  }
  if (!decoder_->finished()) return Failed;
  std::printf("\n %d frames decoded\n", static_cast<int>(framesWritten_));
  settings_->framesWritten = framesWritten_;
  settings_->result = 0;
  return Ok;
}

Status DecoderApp::writeFrames(Status status) {
  for (;;) {
    if (status != Ok) {
      reportFailure(decoder_->failure());
      // The pictures decoded completely before the failure still reach the file; a write
      // failure behind it changes nothing: the decoding failure is what is reported.
      DecodedFrame frame;
      while (decoder_->receiveFrame(frame) == Ok && frame && writeFrame(frame) == Ok) {
      }
      return status;
    }
    DecodedFrame frame;
    status = decoder_->receiveFrame(frame);
    if (status != Ok) continue;
    if (!frame) return Ok;
    status = writeFrame(frame);
    if (status != Ok) return reportWriteFailure(status);
  }
}

Status DecoderApp::writeResult(Status status, bool checksums) {
  if (status != Ok) (checksums ? checksumWriteFailed_ : writeFailed_) = true;
  return status;
}

Status DecoderApp::reportWriteFailure(Status status) {
  if (checksumWriteFailed_) {
    const int error = md5_->lastError();
    std::fprintf(stderr, "cannot write MD5 output file %s: %s\n", md5_->fileName().c_str(),
                 error != 0 ? std::strerror(error) : "nothing was written");
    return status;
  }
  const int error = writer_->lastError();
  const std::string reason = !writer_->refusal().empty() ? writer_->refusal()
                             : error != 0                ? std::strerror(error)
                                                         : "nothing was written";
  std::fprintf(stderr, "cannot write YUV output file %s: %s\n", settings_->yuvFileName.c_str(), reason.c_str());
  return status;
}

Status DecoderApp::writeFrame(const DecodedFrame& frame) {
  const int64_t poc = frame.poc;
  const uint32_t repeats = framesWritten_ > 0 ? framesToRepeat(lastPoc_, poc, settings_->maxPocDiff) : 0;
  for (uint32_t k = 0; k < repeats; ++k) {
    H264_RETURN_ON_ERROR(writeResult(writer_->repeatLastFrame()));
    if (md5_ != nullptr) H264_RETURN_ON_ERROR(writeResult(md5_->repeatLastFrame(), true));
    std::printf("REPEAT FRAME\n");
    ++framesWritten_;
  }
  H264_RETURN_ON_ERROR(writePicture(frame));
  ++framesWritten_;
  lastPoc_ = poc;
  lastWritten_ = frame;
  return Ok;
}

// The size a viewer of the raw file needs, once and again where a new sequence changes it; the
// crop window is named with it.
void DecoderApp::announceFrameSize(const DecodedFrame& frame) {
  if (frame.width == announcedWidth_ && frame.height == announcedHeight_) return;
  std::string line =
      "frame size " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " (planar YUV 4:2:0, 8 bit)";
  if (frame.width != frame.codedWidth || frame.height != frame.codedHeight)
    line += ", cropped from " + std::to_string(frame.codedWidth) + "x" + std::to_string(frame.codedHeight);
  if (announcedWidth_ != 0) line += " from frame " + std::to_string(framesWritten_) + " on";
  std::fprintf(stderr, "%s\n", line.c_str());
  announcedWidth_ = frame.width;
  announcedHeight_ = frame.height;
}

// The visible frame, luma then Cb then Cr.
Status DecoderApp::writePicture(const DecodedFrame& frame) {
  if (!frame || frame.strides[0] <= 0) return Failed;
  announceFrameSize(frame);
  if (framesWritten_ == 0) H264_RETURN_ON_ERROR(writeResult(writer_->setStreamFormat(streamFormatOf(frame))));
  H264_RETURN_ON_ERROR(writeResult(writer_->writeFrame(frame.planes[0], frame.planes[1], frame.planes[2], frame.height,
                                                       frame.width, static_cast<uint32_t>(frame.strides[0]))));
  if (md5_ != nullptr) H264_RETURN_ON_ERROR(writeResult(md5_->writeFrame(frame), true));
  return Ok;
}

}  // namespace h264
