#include "decoder_app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace h264 {

namespace {

uint32_t nalUnitTypeOf(const PacketBase* packet) {
  return packet != nullptr && !packet->empty() ? packet->data[0] & 0x1F : 0;
}

bool isAvcSlice(uint32_t type) { return type == NalType::Slice || type == NalType::IdrSlice; }

bool isSliceUnit(uint32_t type) {
  return isAvcSlice(type) || type == NalType::ScalableSlice || type == NalType::ScalableIdrSlice;
}

// POC differences beyond this are outside what a conforming stream produces (H.264 8.2.1
// keeps DiffPicOrderCnt within 16 bits); such a jump is a discontinuity, not a gap to fill.
constexpr int64_t MaxRepeatedPocDistance = 1 << 15;

}  // namespace

uint32_t framesToRepeat(int64_t lastPoc, int64_t poc, int64_t step) {
  if (std::llabs(poc - lastPoc) > MaxRepeatedPocDistance) return 0;
  uint32_t count = 0;
  for (int64_t next = lastPoc + step; count < MaxRepeatedPocDistance && std::llabs(next) < std::llabs(poc); next += step)
    ++count;
  return count;
}

void DecoderApp::DecoderDeleter::operator()(ScalableDecoder* decoder) const {
  // Only a decoder that the tear-down did not destroy on purpose (with its status checked) gets
  // here, after an earlier failure that is what counts.
  static_cast<void>(ScalableDecoder::destroy(decoder));
}

Status DecoderApp::create(std::unique_ptr<DecoderApp>& app) {
  app.reset(new (std::nothrow) DecoderApp());
  return app != nullptr ? Ok : Failed;
}

Status DecoderApp::init(ByteStreamReader* reader, DecodeSettings* settings) {
  if (settings == nullptr || reader == nullptr) return Failed;
  settings->result = -1;
  reader_ = reader;
  settings_ = settings;
  ScalableDecoder* created = nullptr;
  H264_RETURN_ON_ERROR(ScalableDecoder::create(created));
  main_.reset(created);
  H264_RETURN_ON_ERROR(main_->setErrorConcealment(settings->concealmentMode));
  created = nullptr;
  H264_RETURN_ON_ERROR(ScalableDecoder::create(created));
  lookAhead_.reset(created);
  // The look-ahead reads the units after an AVC slice as the main decoder would.
  return lookAhead_->shareContextOf(*main_);
}

Status DecoderApp::destroy(std::unique_ptr<DecoderApp>& app) {
  if (app == nullptr) return Failed;
  if (app->main_ != nullptr) H264_RETURN_ON_ERROR(ScalableDecoder::destroy(app->main_.release()));
  if (app->lookAhead_ != nullptr) H264_RETURN_ON_ERROR(ScalableDecoder::destroy(app->lookAhead_.release()));
  app.reset();
  return Ok;
}

void DecoderApp::releasePacket(std::unique_ptr<PacketBuffer>& packet) {
  // Releasing fails only for a null packet, which is not released.
  if (packet != nullptr) static_cast<void>(reader_->releasePacket(packet));
}

// One line on stderr naming the unit, its type (and layer, for units of the scalable extension),
// the status and the cause when it is known.
void DecoderApp::reportFailure(Status status, const std::string& cause) {
  std::string layer;
  if (unitLayerKnown_)
    layer = ", dependency_id " + std::to_string(unitDependencyId_) + ", quality_level " + std::to_string(unitQualityLevel_);
  std::fprintf(stderr, "decoding failed at NAL unit %u (byte offset %u, nal_unit_type %u%s): %s%s%s\n", unitIndex_,
               unitPosition_, unitType_, layer.c_str(), statusName(status), cause.empty() ? "" : ": ", cause.c_str());
}

Status DecoderApp::decodeLoop(YuvWriter* writer) {
  if (writer == nullptr) return Failed;
  writer_ = writer;
  output_.clear();
  spare_.clear();
  release_.clear();
  lastPoc_ = 2147483647;
  framesWritten_ = 0;
  endOfStream_ = false;
  H264_RETURN_ON_ERROR(main_->init());
  if (settings_->concealmentMode != 0) {
    std::fprintf(stderr, "error concealment (-ec %u) is not supported\n", settings_->concealmentMode);
    return Failed;
  }
  while (!endOfStream_) {
    Status status = scanAccessUnit();
    if (status != Ok) return failAndWriteDecodedPictures(status);
    Unit unit;
    status = readUnit(unit);
    if (status == Ok) status = decodeAndWrite(unit);
    if (status != Ok) return failAndWriteDecodedPictures(status);
    ++unitIndex_;
  }
  std::printf("\n %d frames decoded\n", static_cast<int>(framesWritten_));
  H264_RETURN_ON_ERROR(main_->uninit());
  settings_->framesWritten = framesWritten_;
  settings_->result = 0;
  return Ok;
}

// After a failure: the one line naming it, and the pictures decoded completely before it still
// reach the file. The failure is what the caller reports, whatever the flush gives.
Status DecoderApp::failAndWriteDecodedPictures(Status status) {
  if (writeFailed_) {
    const int error = writer_->lastError();
    std::fprintf(stderr, "cannot write YUV output file %s: %s\n", settings_->yuvFileName.c_str(),
                 error != 0 ? std::strerror(error) : "nothing was written");
    return status;
  }
  reportFailure(status, !readFailure_.empty() ? readFailure_ : main_->failureCause());
  // A write failure behind it changes nothing: the decoding failure is what is reported.
  if (main_->flushDecodedPictures(output_, release_) == Ok) static_cast<void>(writeOutput());
  return status;
}

Status DecoderApp::beginStream() {
  unitIndex_ = 0;
  Status status = findStreamEntry(*reader_, entry_);
  if (status != Ok) {
    reportFailure(status, "the input cannot be read from its start");
    return status;
  }
  switch (entry_.outcome) {
    case StreamEntry::Outcome::AtStart:
      return Ok;
    case StreamEntry::Outcome::Skipping:
      unitIndex_ = entry_.cutUnit ? 1 : 0;
      if (entry_.entryFound) {
        std::fprintf(stderr, "skipped %u NAL unit%s before the first %s (byte offset %lld)\n", entry_.skippedUnits,
                     entry_.skippedUnits == 1 ? "" : "s",
                     entry_.atRecoveryPoint ? "picture with a recovery point" : "IDR picture",
                     static_cast<long long>(entry_.entryOffset));
      }
      return Ok;
    case StreamEntry::Outcome::NoStartCode:
    case StreamEntry::Outcome::NotH264:
    case StreamEntry::Outcome::NoEntryPicture:
      break;
  }
  status = entry_.outcome == StreamEntry::Outcome::NoEntryPicture ? NotAvailable : Failed;
  unitIndex_ = entry_.outcome == StreamEntry::Outcome::NotH264 ? entry_.unitsRead - 1 : entry_.unitsRead;
  unitPosition_ = static_cast<uint32_t>(entry_.refusalOffset);
  unitType_ = entry_.refusalType;
  reportFailure(status, entry_.refusal);
  return status;
}

Status DecoderApp::readPacket(std::unique_ptr<PacketBuffer>& packet, bool& atEnd, bool count, int64_t* position) {
  for (;;) {
    const int64_t at = reader_->getPosition64();
    if (position != nullptr) *position = at;
    const Status status = reader_->readPacket(packet, atEnd);
    if (status != Ok) {
      if (reader_->noStartCodeAt() >= 0)
        readFailure_ = "no start code at byte offset " + std::to_string(reader_->noStartCodeAt());
      return status;
    }
    if (atEnd || !passedOver(entry_, at, nalUnitTypeOf(packet.get()))) return Ok;
    if (count) ++unitIndex_;
    releasePacket(packet);
  }
}

Status DecoderApp::writeResult(Status status) {
  if (status != Ok) writeFailed_ = true;
  return status;
}

// Reads ahead to the end of the current access unit, then rewinds to where it began.
Status DecoderApp::scanAccessUnit() {
  uint32_t start = 0;
  H264_RETURN_ON_ERROR(reader_->getPosition(start));
  unitPosition_ = start;
  bool ended = false;
  bool complete = false;
  while (!complete) {
    std::unique_ptr<PacketBuffer> packet;
    bool atEnd = false;
    Status status = readPacket(packet, atEnd, false);
    if (status != Ok) return status;
    if (atEnd) ended = true;
    if (!ended && nalUnitTypeOf(packet.get()) == NalType::EndOfStream) {
      ended = true;
      packet->clear();
    }
    status = main_->checkAccessUnit(packet.get(), complete);
    releasePacket(packet);
    H264_RETURN_ON_ERROR(status);
    if (!complete && ended) break;
  }
  return reader_->setPosition(static_cast<int32_t>(start));
}

// The NAL-unit read: collects the packets of one unit (up to ten fragments), joins what each
// contributes and prepares the joined unit for decoding.
Status DecoderApp::readUnit(Unit& unit) {
  std::unique_ptr<PacketBuffer> packets[MaxPackets];
  uint32_t keepStart[MaxPackets] = {};
  uint32_t keepEnd[MaxPackets] = {};
  uint32_t count = 0;
  uint32_t joinedLength = 0;
  NalUnitInfo info;
  H264_RETURN_ON_ERROR(reader_->setPosition(static_cast<int32_t>(unitPosition_)));
  auto releaseAll = [&] {
    for (uint32_t i = 0; i < count; ++i) releasePacket(packets[i]);
  };
  for (;;) {
    if (count == MaxPackets) {
      releaseAll();
      return Failed;
    }
    std::unique_ptr<PacketBuffer>& packet = packets[count];
    bool atEnd = false;
    int64_t position = 0;
    Status status = readPacket(packet, atEnd, true, &position);
    // The unit begins where its first packet was read (behind units passed over).
    if (count == 0) unitPosition_ = static_cast<uint32_t>(position);
    ++count;
    if (status != Ok) {
      releaseAll();
      return status;
    }
    if (atEnd) endOfStream_ = true;
    unitType_ = nalUnitTypeOf(packet.get());
    unitLayerKnown_ = hasHeaderExtension(unitType_) && packet->size >= 4;
    if (unitLayerKnown_) {
      NalUnitHeader header;
      header.decodeExtension(packet->data + 1);
      unitDependencyId_ = header.dependency_id;
      unitQualityLevel_ = header.quality_level;
    }
    if (!endOfStream_ && unitType_ == NalType::EndOfStream) {
      std::printf("end of stream\n");
      endOfStream_ = true;
      unitType_ = 0;
      packet->clear();
    }
    status = main_->prepareNalUnit(packet.get(), info, true, false);
    if (status != Ok) {
      releaseAll();
      return status;
    }
    keepStart[count - 1] = info.keepStart;
    keepEnd[count - 1] = std::max(info.keepStart, info.keepEnd);
    joinedLength += keepEnd[count - 1] - keepStart[count - 1];
    if (info.complete) break;
    if (endOfStream_) {
      releaseAll();
      return Failed;
    }
  }
  unit.nal_unit_type = info.nal_unit_type;
  if (info.widthInMbs != 0) {
    widthInMbs_ = info.widthInMbs;
    heightInMbs_ = info.heightInMbs;
  }
  frameBufferSize_ = std::max(frameBufferSize_, info.frameBufferSize);
  if (packets[0]->empty()) {
    releaseAll();
    return Ok;
  }
  Status status = joinPackets(packets, keepStart, keepEnd, count, joinedLength, unit, info);
  releaseAll();
  return status;
}

Status DecoderApp::joinPackets(const std::unique_ptr<PacketBuffer>* packets, const uint32_t* keepStart,
                               const uint32_t* keepEnd, uint32_t count, uint32_t joinedLength, Unit& unit,
                               const NalUnitInfo& info) {
  H264_RETURN_ON_ERROR(joined_.resize(joinedLength));
  const uint8_t* starts[MaxPackets + 1] = {};
  uint32_t length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = packets[i]->size;
    uint32_t begin = std::min(keepStart[i], size);
    uint32_t end = std::min(keepEnd[i], size);
    starts[i] = joined_.data + length;
    if (end > begin) std::memcpy(joined_.data + length, packets[i]->data + begin, end - begin);
    length += end > begin ? end - begin : 0;
  }
  starts[count] = joined_.data + length;
  joined_.size = length;
  for (uint32_t i = 0; i < count; ++i) H264_RETURN_ON_ERROR(main_->consumeNalUnit());
  unit.packet = &joined_;
  unit.ready = false;
  if (length == 0 || (info.discard && !info.fragmented)) return Ok;
  if (isSliceUnit(unit.nal_unit_type)) {
    NalUnitInfo decodingInfo;
    H264_RETURN_ON_ERROR(main_->prepareNalUnit(&joined_, decodingInfo, false, count > 1, count > 1 ? count : 0,
                                               count > 1 ? starts : nullptr));
  } else {
    H264_RETURN_ON_ERROR(main_->finishNonSliceUnit(&joined_));
  }
  unit.ready = true;
  return Ok;
}

// The unit after an AVC slice: the companion unit of a scalable stream belongs to the slice and
// is consumed with it; any other unit is read again by the next iteration.
Status DecoderApp::lookAhead() {
  H264_RETURN_ON_ERROR(lookAhead_->init());
  uint32_t position = 0;
  H264_RETURN_ON_ERROR(reader_->getPosition(position));
  std::unique_ptr<PacketBuffer> next;
  bool atEnd = false;
  Status status = readPacket(next, atEnd, false);
  uint32_t type = 0;
  bool continues = false;
  if (status == Ok) {
    if (atEnd) next->clear();
    status = lookAhead_->lookAheadSlice(next.get(), *main_, type, continues);
  }
  releasePacket(next);
  Status closed = lookAhead_->uninit();
  H264_RETURN_ON_ERROR(status);
  H264_RETURN_ON_ERROR(closed);
  if (continues) return main_->consumeNalUnit();
  endOfStream_ = false;
  return reader_->setPosition(static_cast<int32_t>(position));
}

Status DecoderApp::decodeAndWrite(Unit& unit) {
  if (unit.nal_unit_type == NalType::Prefix) return Ok;
  if (main_->isNonRequired()) return Ok;
  H264_RETURN_ON_ERROR(main_->checkRepeatedSlice());
  const bool avcSlice = isAvcSlice(unit.nal_unit_type);
  if (main_->isRepeatedSlice()) {
    if (avcSlice && !endOfStream_) H264_RETURN_ON_ERROR(lookAhead());
    return Ok;
  }
  PictureSlot* slot = nullptr;
  if (unit.ready && isSliceUnit(unit.nal_unit_type)) H264_RETURN_ON_ERROR(takeBuffer(slot));
  if (unit.ready && avcSlice && !endOfStream_) H264_RETURN_ON_ERROR(lookAhead());
  H264_RETURN_ON_ERROR(main_->decodeUnit(slot, output_, spare_, release_));
  if (avcSlice && main_->pictureFinishPending()) {
    if (slot == nullptr) H264_RETURN_ON_ERROR(takeBuffer(slot));
    H264_RETURN_ON_ERROR(main_->decodeUnit(slot, output_, spare_, release_));
  }
  if (slot != nullptr) spare_.push_back(slot);  // a buffer the decoder did not keep
  H264_RETURN_ON_ERROR(writeOutput());
  H264_RETURN_ON_ERROR(returnBuffers(release_));
  return returnBuffers(spare_);
}

Status DecoderApp::takeBuffer(PictureSlot*& slot) {
  slot = nullptr;
  if (frameBufferSize_ == 0) return Failed;
  if (!free_.empty()) {
    slot = free_.front();
    free_.erase(free_.begin());
  } else {
    auto* created = new (std::nothrow) PictureSlot();
    if (created == nullptr) return Failed;
    slots_.emplace_back(created);
    slot = created;
  }
  // A later sequence parameter set may need larger buffers than the earlier ones.
  if (slot->samples.size() < frameBufferSize_) {
    try {
      slot->samples.resize(frameBufferSize_);
    } catch (const std::bad_alloc&) {
      return Failed;
    }
  }
  slot->poc = 0;
  slot->referenceCount = 0;
  slot->state = -1;
  active_.push_back(slot);
  return Ok;
}

Status DecoderApp::returnBuffers(SlotList& list) {
  for (PictureSlot* slot : list) {
    if (slot == nullptr) continue;
    auto it = std::find(active_.begin(), active_.end(), slot);
    if (it == active_.end()) {
      list.clear();
      return Failed;
    }
    active_.erase(it);
    if (slot == lastWritten_)
      lastWrittenReturned_ = true;
    else
      free_.push_back(slot);
  }
  list.clear();
  return Ok;
}

Status DecoderApp::writeOutput() {
  for (PictureSlot* slot : output_) {
    if (slot == nullptr) continue;
    const int64_t poc = slot->poc;
    const uint32_t repeats = framesWritten_ > 0 ? framesToRepeat(lastPoc_, poc, settings_->maxPocDiff) : 0;
    for (uint32_t k = 0; k < repeats; ++k) {
      H264_RETURN_ON_ERROR(writeResult(writer_->repeatLastFrame()));
      std::printf("REPEAT FRAME\n");
      ++framesWritten_;
    }
    H264_RETURN_ON_ERROR(writePicture(*slot));
    ++framesWritten_;
    lastPoc_ = poc;
    if (lastWrittenReturned_ && lastWritten_ != slot) free_.push_back(lastWritten_);
    lastWritten_ = slot;
    lastWrittenReturned_ = false;
  }
  output_.clear();
  return Ok;
}

// The full macroblock-aligned frame, luma then Cb then Cr, at the size it was decoded with.
Status DecoderApp::writePicture(const PictureSlot& slot) {
  const SlotLayout& layout = slot.layout;
  if (layout.widthInMbs == 0 || slot.samples.size() < layout.frameBufferSize()) return Failed;
  const uint32_t width = 16 * layout.widthInMbs;
  const uint32_t height = 16 * layout.heightInMbs;
  // The size a viewer of the raw file needs, once and again where a new sequence changes it.
  if (width != announcedWidth_ || height != announcedHeight_) {
    if (announcedWidth_ == 0)
      std::fprintf(stderr, "frame size %ux%u (planar YUV 4:2:0, 8 bit)\n", width, height);
    else
      std::fprintf(stderr, "frame size %ux%u (planar YUV 4:2:0, 8 bit) from frame %u on\n", width, height,
                   framesWritten_);
    announcedWidth_ = width;
    announcedHeight_ = height;
  }
  const uint8_t* samples = slot.samples.data();
  return writeResult(writer_->writeFrame(samples + layout.lumaOffset(), samples + layout.cbOffset(),
                                         samples + layout.crOffset(), height, width,
                                         static_cast<uint32_t>(layout.lumaStride())));
}

}  // namespace h264
