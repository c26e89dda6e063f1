// The decode loop's part of concealment: the packet filter, and the lost pictures that the front
// end finds before each unit, decoded from their markers.
#include "bitstream/nal_unit.h"
#include "decoder/decode_session.h"

namespace h264 {

DecodeSession::Filter DecodeSession::filter(const PacketBase& packet) const {
  if (packet.empty()) return Filter::Pass;
  if ((packet.data[0] & 0x80) != 0 || isLostSliceMarker(packet.data, packet.size)) return Filter::Refuse;
  const uint32_t type = packet.data[0] & 0x1F;
  if (type != NalType::ScalableSlice && type != NalType::ScalableIdrSlice) return Filter::Pass;
  if (packet.size <= 3) return Filter::Refuse;
  const uint32_t dependencyId = (packet.data[2] >> 2) & 7;
  return dependencyId == 0 ? Filter::Drop : Filter::Pass;
}

// The unit at the cursor is offered to the front end until it answers without a marker; each
// marker is decoded on the way. The cursor is left on the unit (or behind it when it is left out).
Status DecodeSession::concealBeforeUnit(bool& skipped) {
  skipped = false;
  for (;;) {
    std::unique_ptr<PacketBuffer> packet;
    bool atEnd = false;
    bool waiting = false;
    int64_t position = 0;
    H264_RETURN_ON_ERROR(readPacket(packet, atEnd, true, waiting, &position));
    if (waiting) {
      readFailure_ = "the NAL unit needs units beyond its access unit";
      return Failed;
    }
    const size_t behind = queue_.cursor();
    const size_t at = atEnd ? behind : behind - 1;
    unitPosition_ = position;
    unitType_ = atEnd ? 0 : packet->data[0] & 0x1F;
    std::vector<std::unique_ptr<PacketBuffer>> markers;
    Status status = main_->collectForConcealment(packet.get(), markers);
    if (status == Failed) {
      H264_RETURN_ON_ERROR(main_->consumeNalUnit());
      queue_.setCursor(behind);
      skipped = true;
      return Ok;
    }
    H264_RETURN_ON_ERROR(status);
    queue_.setCursor(at);
    if (markers.empty()) return Ok;
    for (auto& marker : markers) H264_RETURN_ON_ERROR(decodeMarker(*marker));
  }
}

// A marker is prepared and decoded like a slice; it is no unit of the stream.
Status DecodeSession::decodeMarker(PacketBuffer& marker) {
  NalUnitInfo info;
  H264_RETURN_ON_ERROR(main_->prepareNalUnit(&marker, info, true, false));
  H264_RETURN_ON_ERROR(main_->prepareNalUnit(&marker, info, false, false));
  PictureSlot* slot = nullptr;
  H264_RETURN_ON_ERROR(takeBuffer(slot));
  H264_RETURN_ON_ERROR(main_->decodeUnit(slot, output_, spare_, release_));
  if (main_->pictureFinishPending()) {
    if (slot == nullptr) H264_RETURN_ON_ERROR(takeBuffer(slot));
    H264_RETURN_ON_ERROR(main_->decodeUnit(slot, output_, spare_, release_));
  }
  if (slot != nullptr) spare_.push_back(slot);
  H264_RETURN_ON_ERROR(collectOutput());
  H264_RETURN_ON_ERROR(returnBuffers(release_));
  return returnBuffers(spare_);
}

}  // namespace h264
