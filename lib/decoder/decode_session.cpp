#include "decoder/decode_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace h264 {

namespace {

uint32_t nalUnitTypeOf(const PacketBase* packet) {
  return packet != nullptr && !packet->empty() ? packet->data[0] & 0x1F : 0;
}

bool isAvcSlice(uint32_t type) { return type == NalType::Slice || type == NalType::IdrSlice; }

bool isSliceUnit(uint32_t type) {
  return isAvcSlice(type) || type == NalType::ScalableSlice || type == NalType::ScalableIdrSlice;
}

// The units of pictures: slices (partitions included), scalable slices and prefix units.
bool belongsToPicture(uint32_t type) {
  return (type >= NalType::Slice && type <= NalType::IdrSlice) || type == NalType::ScalableSlice ||
         type == NalType::ScalableIdrSlice || type == NalType::Prefix;
}

constexpr uint32_t ScalableFrameRateDenominator = 256;  // avg_frm_rate: frames per 256 seconds

// Passes the output texts on and drops the errors.
class ErrorlessSink final : public MessageSink {
 public:
  explicit ErrorlessSink(MessageSink& sink) : sink_(sink) {}
  void writeOutput(std::string_view text) override { sink_.writeOutput(text); }
  void writeError(std::string_view) override {}

 private:
  MessageSink& sink_;
};

}  // namespace

void DecodeSession::DecoderDeleter::operator()(ScalableDecoder* decoder) const {
  // Destroying a front end cannot fail in a way that changes anything here.
  static_cast<void>(ScalableDecoder::destroy(decoder));
}

DecodeSession::~DecodeSession() = default;

Status DecodeSession::create(std::unique_ptr<DecodeSession>& session, const DecoderSettings& settings) {
  session.reset(new (std::nothrow) DecodeSession());
  if (session == nullptr) return Failed;
  DecodeSession& s = *session;
  s.settings_ = settings;
  s.unitIndex_ = settings.firstUnitIndex;
  if (settings.messages != nullptr) s.messages_ = settings.messages;
  const StreamMode mode = settings.standardStreams ? StreamMode::Standard : StreamMode::Native;
  ScalableDecoder* created = nullptr;
  H264_RETURN_ON_ERROR(ScalableDecoder::create(created));
  s.main_.reset(created);
  s.main_->setStreamMode(mode);
  s.main_->setMessageSink(*s.messages_);
  H264_RETURN_ON_ERROR(s.main_->setErrorConcealment(settings.concealmentMode));
  created = nullptr;
  H264_RETURN_ON_ERROR(ScalableDecoder::create(created));
  s.lookAhead_.reset(created);
  s.lookAhead_->setStreamMode(mode);
  // The look-ahead reads the units after an AVC slice as the main decoder would.
  H264_RETURN_ON_ERROR(s.lookAhead_->shareContextOf(*s.main_));
  // Sharing the context makes its layer decoders anew: the sink is set on them afterwards.
  s.lookAhead_->setMessageSink(*s.messages_);
  return s.main_->init();
}

Status DecodeSession::queueUnit(const uint8_t* unit, size_t size, int64_t position) {
  // An end-of-stream unit ends the stream: nothing behind it is read.
  if (inputEnded_ || size == 0) return Ok;
  H264_RETURN_ON_ERROR(queue_.push(unit, size, position));
  if ((unit[0] & 0x1F) == NalType::EndOfStream) {
    inputEnded_ = true;
    queue_.end(-1);
  }
  return Ok;
}

Status DecodeSession::sendNalUnit(const uint8_t* unit, size_t size, int64_t byteOffset) {
  if (failed_) return failure_.status;
  if (unit == nullptr && size != 0) return Failed;
  H264_RETURN_ON_ERROR(queueUnit(unit, size, byteOffset >= 0 ? byteOffset : queue_.nextPosition()));
  return run();
}

Status DecodeSession::sendData(const uint8_t* bytes, size_t size) {
  if (failed_) return failure_.status;
  if (inputEnded_) return Ok;  // what follows the end of the stream is not read
  H264_RETURN_ON_ERROR(splitter_.append(bytes, size, [this](const uint8_t* unit, size_t length, int64_t position) {
    return queueUnit(unit, length, position);
  }));
  return run();
}

Status DecodeSession::flush(int64_t endOffset) {
  if (failed_) return failure_.status;
  if (!inputEnded_) {
    const int64_t sent = splitter_.length();
    H264_RETURN_ON_ERROR(splitter_.finish(
        [this](const uint8_t* unit, size_t length, int64_t position) { return queueUnit(unit, length, position); }));
    inputEnded_ = true;
    queue_.end(endOffset >= 0 ? endOffset : sent > 0 ? sent : -1);
  }
  return run();
}

Status DecodeSession::failInput(Status status, std::string cause, int64_t byteOffset) {
  if (failed_) return failure_.status;
  inputFailure_ = status != Ok ? status : Failed;
  inputCause_ = std::move(cause);
  if (byteOffset >= 0) queue_.setNextPosition(byteOffset);
  return run();
}

Status DecodeSession::receiveFrame(DecodedFrame& frame) {
  frame = DecodedFrame();
  if (pending_.empty() && !failed_) H264_RETURN_ON_ERROR(run());
  if (!pending_.empty()) {
    frame = std::move(pending_.front());
    pending_.pop_front();
  }
  return Ok;
}

Status DecodeSession::run() {
  if (failed_) return failure_.status;
  while (pending_.empty() && !streamDone_) {
    bool waiting = false;
    Status status = step(waiting);
    if (status != Ok) return fail(status);
    if (waiting) break;
  }
  return Ok;
}

// After a failure: where it happened and why, and the pictures decoded completely before it
// still come out.
Status DecodeSession::fail(Status status) {
  failed_ = true;
  failure_.status = status;
  failure_.unitIndex = unitIndex_;
  failure_.byteOffset = unitPosition_;
  failure_.nalUnitType = unitType_;
  failure_.layerKnown = unitLayerKnown_;
  failure_.dependencyId = unitDependencyId_;
  failure_.qualityLevel = unitQualityLevel_;
  failure_.cause = !readFailure_.empty() ? readFailure_ : main_->failureCause();
  // A failure behind it changes nothing: the first one is what is reported, and the errors of the
  // pictures closed on the way out (their marking, say) are not printed after it.
  ErrorlessSink errorless(*messages_);
  main_->setMessageSink(errorless);
  if (main_->flushDecodedPictures(output_, release_) == Ok) static_cast<void>(collectOutput());
  main_->setMessageSink(*messages_);
  return status;
}

// One unit: the scan of its access unit (which may wait for units), then the unit's read and
// decoding, which wait until the unit behind the scan's reach is there.
Status DecodeSession::step(bool& waiting) {
  waiting = false;
  const bool inputOver = queue_.ended() || inputFailure_ != Ok;
  if (!scanned_) {
    if (!scanActive_) {
      if (queue_.atEnd() && !inputOver) {
        waiting = true;
        return Ok;
      }
      scanStart_ = scanReach_ = queue_.cursor();
      unitPosition_ = queue_.position();
      scanEnded_ = false;
      scanActive_ = true;
    }
    H264_RETURN_ON_ERROR(continueScan(waiting));
    if (waiting) return Ok;
    scanActive_ = false;
    scanned_ = true;
    queue_.setCursor(scanStart_);
  }
  if (!inputOver &&
      !queue_.holdsUnitAfter(scanReach_, [this](int64_t at, uint32_t type) { return passedOver(at, type); })) {
    waiting = true;
    return Ok;
  }
  scanned_ = false;
  if (main_->concealmentOn()) {
    bool skipped = false;
    H264_RETURN_ON_ERROR(concealBeforeUnit(skipped));
    if (skipped) {
      ++unitIndex_;
      queue_.dropRead();
      return Ok;
    }
  }
  Unit unit;
  Status status = readUnit(unit);
  if (status == Ok) status = decodeUnit(unit);
  H264_RETURN_ON_ERROR(status);
  ++unitIndex_;
  queue_.dropRead();
  if (!endOfStream_) return Ok;
  streamDone_ = true;
  return main_->uninit();
}

bool DecodeSession::passedOver(int64_t position, uint32_t nalUnitType) const {
  return settings_.passOverBefore >= 0 && position < settings_.passOverBefore && belongsToPicture(nalUnitType);
}

Status DecodeSession::readPacket(std::unique_ptr<PacketBuffer>& packet, bool& atEnd, bool count, bool& waiting,
                                 int64_t* position) {
  atEnd = false;
  for (;;) {
    const int64_t at = queue_.position();
    if (position != nullptr) *position = at;
    if (queue_.atEnd()) {
      if (queue_.ended()) {
        packet.reset(new (std::nothrow) PacketBuffer());
        if (packet == nullptr) return Failed;
        atEnd = true;
        return Ok;
      }
      if (inputFailure_ != Ok) {
        readFailure_ = inputCause_;
        return inputFailure_;
      }
      waiting = true;
      return Ok;
    }
    H264_RETURN_ON_ERROR(queue_.read(packet));
    const Filter verdict = main_->concealmentOn() ? filter(*packet) : Filter::Pass;
    // A refused unit is refused where it is decoded (the scan and the look-ahead pass it on).
    if (verdict == Filter::Refuse && count) {
      unitPosition_ = at;
      unitType_ = nalUnitTypeOf(packet.get());
      readFailure_ = "a unit with forbidden_zero_bit set or with the bytes of a lost-slice marker";
      return InvalidSyntax;
    }
    if (verdict != Filter::Drop && !passedOver(at, nalUnitTypeOf(packet.get()))) return Ok;
    if (count) ++unitIndex_;
    packet.reset();
  }
}

// Reads ahead to the end of the current access unit; the caller rewinds to where it began.
Status DecodeSession::continueScan(bool& waiting) {
  bool complete = false;
  while (!complete) {
    std::unique_ptr<PacketBuffer> packet;
    bool atEnd = false;
    H264_RETURN_ON_ERROR(readPacket(packet, atEnd, false, waiting));
    if (waiting) return Ok;
    if (!atEnd && queue_.cursor() > 0) scanReach_ = std::max(scanReach_, queue_.cursor() - 1);
    if (atEnd) scanEnded_ = true;
    if (!scanEnded_ && nalUnitTypeOf(packet.get()) == NalType::EndOfStream) {
      scanEnded_ = true;
      packet->clear();
    }
    H264_RETURN_ON_ERROR(main_->checkAccessUnit(packet.get(), complete));
    if (!complete && scanEnded_) break;
  }
  return Ok;
}

// The NAL-unit read: collects the packets of one unit (up to ten fragments), joins what each
// contributes and prepares the joined unit for decoding.
Status DecodeSession::readUnit(Unit& unit) {
  std::unique_ptr<PacketBuffer> packets[MaxPackets];
  uint32_t keepStart[MaxPackets] = {};
  uint32_t keepEnd[MaxPackets] = {};
  uint32_t count = 0;
  uint32_t joinedLength = 0;
  NalUnitInfo info;
  for (;;) {
    if (count == MaxPackets) return Failed;
    std::unique_ptr<PacketBuffer>& packet = packets[count];
    bool atEnd = false;
    bool waiting = false;
    int64_t position = 0;
    Status status = readPacket(packet, atEnd, true, waiting, &position);
    // The unit begins where its first packet was read (behind units passed over).
    if (count == 0) unitPosition_ = position;
    ++count;
    H264_RETURN_ON_ERROR(status);
    if (waiting) {
      readFailure_ = "the NAL unit needs units beyond its access unit";
      return Failed;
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
      messages_->writeOutput("end of stream\n");
      endOfStream_ = true;
      unitType_ = 0;
      packet->clear();
    }
    H264_RETURN_ON_ERROR(main_->prepareNalUnit(packet.get(), info, true, false));
    keepStart[count - 1] = info.keepStart;
    keepEnd[count - 1] = std::max(info.keepStart, info.keepEnd);
    joinedLength += keepEnd[count - 1] - keepStart[count - 1];
    if (info.complete) break;
    if (endOfStream_) return Failed;
  }
  unit.nal_unit_type = info.nal_unit_type;
  frameBufferSize_ = std::max(frameBufferSize_, info.frameBufferSize);
  if (packets[0]->empty()) return Ok;
  return joinPackets(packets, keepStart, keepEnd, count, joinedLength, unit, info);
}

Status DecodeSession::joinPackets(const std::unique_ptr<PacketBuffer>* packets, const uint32_t* keepStart,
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
  // Fragments that contribute nothing at the end (left out after a missing one) are no parts.
  uint32_t parts = count;
  while (parts > 1 && starts[parts] == starts[parts - 1]) --parts;
  for (uint32_t i = 0; i < count; ++i) H264_RETURN_ON_ERROR(main_->consumeNalUnit());
  unit.packet = &joined_;
  unit.ready = false;
  if (length == 0 || (info.discard && !info.fragmented)) return Ok;
  if (isSliceUnit(unit.nal_unit_type)) {
    NalUnitInfo decodingInfo;
    H264_RETURN_ON_ERROR(main_->prepareNalUnit(&joined_, decodingInfo, false, count > 1, parts > 1 ? parts : 0,
                                               parts > 1 ? starts : nullptr));
  } else {
    H264_RETURN_ON_ERROR(main_->finishNonSliceUnit(&joined_));
  }
  unit.ready = true;
  return Ok;
}

// The unit after an AVC slice: the companion unit of a scalable stream belongs to the slice and
// is consumed with it; any other unit is read again by the next step.
Status DecodeSession::lookAhead() {
  H264_RETURN_ON_ERROR(lookAhead_->init());
  const size_t position = queue_.cursor();
  std::unique_ptr<PacketBuffer> next;
  bool atEnd = false;
  bool waiting = false;
  Status status = readPacket(next, atEnd, false, waiting);
  if (status == Ok && waiting) {
    readFailure_ = "the NAL unit needs units beyond its access unit";
    status = Failed;
  }
  uint32_t type = 0;
  bool continues = false;
  if (status == Ok) {
    if (atEnd) next->clear();
    status = lookAhead_->lookAheadSlice(next.get(), *main_, type, continues);
  }
  Status closed = lookAhead_->uninit();
  H264_RETURN_ON_ERROR(status);
  H264_RETURN_ON_ERROR(closed);
  if (continues) return main_->consumeNalUnit();
  endOfStream_ = false;
  queue_.setCursor(position);
  return Ok;
}

Status DecodeSession::decodeUnit(Unit& unit) {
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
  if (unit.ready && unit.nal_unit_type == NalType::Sei) noteScalabilityInformation(*unit.packet);
  H264_RETURN_ON_ERROR(main_->decodeUnit(slot, output_, spare_, release_));
  if (avcSlice && main_->pictureFinishPending()) {
    if (slot == nullptr) H264_RETURN_ON_ERROR(takeBuffer(slot));
    H264_RETURN_ON_ERROR(main_->decodeUnit(slot, output_, spare_, release_));
  }
  if (slot != nullptr) spare_.push_back(slot);  // a buffer the decoder did not keep
  H264_RETURN_ON_ERROR(collectOutput());
  H264_RETURN_ON_ERROR(returnBuffers(release_));
  return returnBuffers(spare_);
}

// A buffer that neither the front end nor a frame given out holds any more, else a new one.
Status DecodeSession::takeBuffer(PictureSlot*& slot) {
  slot = nullptr;
  if (frameBufferSize_ == 0) return Failed;
  Buffer* chosen = nullptr;
  for (Buffer& buffer : buffers_)
    if (!buffer.lent && buffer.slot.use_count() == 1) {
      chosen = &buffer;
      break;
    }
  try {
    if (chosen == nullptr) {
      buffers_.push_back(Buffer{std::make_shared<PictureSlot>(), false});
      chosen = &buffers_.back();
    }
    // A later sequence parameter set may need larger buffers than the earlier ones.
    if (chosen->slot->samples.size() < frameBufferSize_) chosen->slot->samples.resize(frameBufferSize_);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  PictureSlot& taken = *chosen->slot;
  taken.poc = 0;
  taken.referenceCount = 0;
  taken.state = -1;
  chosen->lent = true;
  slot = &taken;
  return Ok;
}

Status DecodeSession::returnBuffers(SlotList& list) {
  for (PictureSlot* slot : list) {
    if (slot == nullptr) continue;
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [slot](const Buffer& b) { return b.slot.get() == slot; });
    if (it == buffers_.end() || !it->lent) {
      list.clear();
      return Failed;
    }
    it->lent = false;
  }
  list.clear();
  return Ok;
}

// The pictures put out, as frames that hold their buffers.
Status DecodeSession::collectOutput() {
  SlotList output;
  output.swap(output_);
  for (PictureSlot* slot : output) {
    if (slot == nullptr) continue;
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [slot](const Buffer& b) { return b.slot.get() == slot; });
    if (it == buffers_.end()) return Failed;
    const SlotLayout& layout = slot->layout;
    const FrameFormat& format = slot->format;
    if (layout.widthInMbs == 0 || slot->samples.size() < layout.frameBufferSize()) return Failed;
    DecodedFrame frame;
    frame.codedWidth = 16 * layout.widthInMbs;
    frame.codedHeight = 16 * layout.heightInMbs;
    if (uint64_t{format.cropLeft} + format.cropRight >= frame.codedWidth ||
        uint64_t{format.cropTop} + format.cropBottom >= frame.codedHeight)
      return Failed;
    frame.width = frame.codedWidth - format.cropLeft - format.cropRight;
    frame.height = frame.codedHeight - format.cropTop - format.cropBottom;
    frame.cropLeft = format.cropLeft;
    frame.cropTop = format.cropTop;
    const uint8_t* samples = slot->samples.data();
    frame.strides[0] = layout.lumaStride();
    frame.strides[1] = frame.strides[2] = layout.chromaStride();
    frame.planes[0] = samples + layout.lumaOffset() + uint64_t{format.cropTop} * layout.lumaStride() + format.cropLeft;
    const uint64_t chromaWindow = uint64_t{format.cropTop / 2} * layout.chromaStride() + format.cropLeft / 2;
    frame.planes[1] = samples + layout.cbOffset() + chromaWindow;
    frame.planes[2] = samples + layout.crOffset() + chromaWindow;
    frame.poc = slot->poc;
    frame.layer = main_->targetDependencyId();
    frame.interlaced = format.fieldCoding;
    frame.bottomFieldFirst = format.bottomFieldFirst;
    frame.sarWidth = format.sarWidth;
    frame.sarHeight = format.sarHeight;
    frame.frameRateNumerator = format.frameRateNumerator;
    frame.frameRateDenominator = format.frameRateDenominator;
    if (frame.frameRateDenominator == 0 && frame.layer < 8 && layerFrameRates_[frame.layer] != 0) {
      frame.frameRateNumerator = layerFrameRates_[frame.layer];
      frame.frameRateDenominator = ScalableFrameRateDenominator;
    }
    frame.chromaSampleLocType = format.chromaSampleLocType;
    frame.hold = it->slot;
    try {
      pending_.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
      return Failed;
    }
  }
  return Ok;
}

// The frame rate the scalability information gives each dependency layer: that of its entry
// with the highest temporal_level. The front end has read and checked the unit already.
void DecodeSession::noteScalabilityInformation(const PacketBase& unit) {
  if (unit.size < 2) return;
  const uint8_t* payload = unit.data + 1;
  BitReadBuffer bits;
  HeaderSymbolReader symbols;
  if (bits.init(payload, payloadBitLength(payload, unit.size - 1)) != Ok || symbols.init(&bits) != Ok) return;
  SeiMessageList messages;
  try {
    if (readSeiUnit(&symbols, messages) != Ok) return;
  } catch (const BitReadBuffer::ReadStop&) {
    return;
  }
  for (const auto& message : messages) {
    const ScalableSEI* sei = seiCast<ScalableSEI>(message.get());
    if (sei == nullptr) continue;
    int64_t level[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    for (uint32_t i = 0; i < sei->numLayers() && i < ScalableSEI::MaxLayers; ++i) {
      const uint32_t d = sei->dependency_id[i];
      if (d >= 8 || !sei->frm_rate_info_present_flag[i] || sei->avg_frm_rate[i] == 0) continue;
      if (int64_t{sei->temporal_level[i]} < level[d]) continue;
      level[d] = sei->temporal_level[i];
      layerFrameRates_[d] = sei->avg_frm_rate[i];
    }
  }
}

}  // namespace h264
