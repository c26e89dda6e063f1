#include "decoder/concealment_collector.h"

#include "decoder/concealment_header.h"

namespace h264 {

namespace {

bool isAvcSlice(uint32_t type) { return type == NalType::Slice || type == NalType::IdrSlice; }
bool isScalableSlice(uint32_t type) { return type == NalType::ScalableSlice || type == NalType::ScalableIdrSlice; }

}  // namespace

ConcealmentCollector::ConcealmentCollector(const ParameterSetStore& parameterSets) : parameterSets_(parameterSets) {
  static_cast<void>(nal_.setBitReader(&bits_));  // fails only for a null reader
  static_cast<void>(symbols_.init(&bits_));      // the same
  static_cast<void>(sliceReader_.init(&parameterSets_));
  // The headers of every layer are read, discardable units of lower layers too.
  nal_.parseAllDiscardable = true;
}

Status ConcealmentCollector::refuse(std::string cause) {
  cause_ = "the stream does not fit the concealment model: " + std::move(cause) + kAdvice;
  return InvalidSyntax;
}

void ConcealmentCollector::noteSequenceParameterSet(const SequenceParameterSet& sps) {
  if (sps.profile_idc == 83 && sps.seq_parameter_set_id == 0) avcBase_ = false;
  model_.rebuildPatterns();
  avcTemplate_.fromDecoding = false;
  for (Template& t : layerTemplates_) t.fromDecoding = false;
}

void ConcealmentCollector::noteTemplate(const SliceHeader& slice, bool decoded) {
  if (slice.concealed || slice.sps() == nullptr || slice.pps() == nullptr || slice.quality_level != 0) return;
  if (slice.isScalable() && slice.dependency_id >= ConcealmentModel::MaxLayers) return;
  Template& t = templateOf(!slice.isScalable(), slice.dependency_id);
  // The first slice decoded in a sequence gives the template; until then the last one scanned.
  if (t.fromDecoding) return;
  t.sps = slice.spsShared();
  t.pps = slice.ppsShared();
  t.fromDecoding = decoded;
}

void ConcealmentCollector::noteScannedSlice(const SliceHeader& slice) { noteTemplate(slice, false); }

void ConcealmentCollector::noteDecodedSlice(const SliceHeader& slice) {
  noteTemplate(slice, true);
  if (slice.quality_level != 0 || slice.isProgressiveRefinement() || slice.sps() == nullptr) return;
  // A concealed picture of a scalable layer 0 has the companion's layer and levels, but is one.
  if (slice.isCompanion() && !slice.concealed) return;
  model_.advance(slice.isIdr(), slice.dependency_id, slice.sps()->maxFrameNum(), slice.concealed);
}

// A copy is opened: reading removes the emulation prevention bytes in place.
Status ConcealmentCollector::readSliceHeader(const PacketBase& packet, std::unique_ptr<SliceHeader>& header) {
  header.reset();
  H264_RETURN_ON_ERROR(copy_.assign(packet.data, packet.size));
  uint32_t removed = 0;
  H264_RETURN_ON_ERROR(nal_.openNalUnit(copy_, removed, true, false, false));
  try {
    return sliceReader_.readSliceHeader(nal_, symbols_, header);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
}

Status ConcealmentCollector::collect(const PacketBase& packet, std::vector<std::unique_ptr<PacketBuffer>>& markers) {
  markers.clear();
  cause_.clear();
  ExpectedPicture lost;
  ConcealmentModel::Verdict verdict = ConcealmentModel::Verdict::Decode;
  if (packet.empty() || (packet.data[0] & 0x1F) == NalType::EndOfStream) {
    verdict = model_.checkEnd(lost);
  } else {
    const uint32_t type = packet.data[0] & 0x1F;
    if (type == NalType::Prefix) return Ok;
    NalUnitHeader unit;
    if (hasHeaderExtension(type)) {
      if (packet.size < 4) return Ok;  // decoding refuses it
      unit.decodeExtension(packet.data + 1);
      // A quality refinement belongs to the picture before it, where it is decoded.
      if (unit.quality_level > 0) return Ok;
      if (isScalableSlice(type) && unit.dependency_id == 0) return Failed;
    }
    if (model_.off()) return refuse(model_.cause());
    if (model_.layerCount() > ConcealmentModel::MaxLayers)
      return refuse("the scalability information announces " + std::to_string(model_.layerCount()) +
                    " dependency layers, more than the two of the model");
    if (!isAvcSlice(type) && !isScalableSlice(type)) return Ok;
    std::unique_ptr<SliceHeader> header;
    // A slice whose header cannot be read is refused by its decoding.
    if (readSliceHeader(packet, header) != Ok || header == nullptr) return Ok;
    if (header->sps()->pic_order_cnt_type != 0)
      return refuse("pic_order_cnt_type is " + std::to_string(header->sps()->pic_order_cnt_type) +
                    " (the model follows pic_order_cnt_lsb)");
    ArrivingSlice slice;
    slice.nalUnitType = type;
    slice.dependencyId = header->dependency_id;
    slice.frameNum = header->frame_num;
    slice.picOrderCntLsb = header->pic_order_cnt_lsb;
    slice.firstMbInSlice = header->first_mb_in_slice;
    slice.progressiveRefinement = header->isProgressiveRefinement();
    slice.maxFrameNum = header->sps()->maxFrameNum();
    slice.maxPicOrderCntLsb = 1u << header->sps()->log2MaxPicOrderCntLsb;
    noteTemplate(*header, false);
    verdict = model_.check(slice, lost);
  }
  if (verdict == ConcealmentModel::Verdict::Off) return refuse(model_.cause());
  if (verdict == ConcealmentModel::Verdict::Decode) return Ok;
  auto marker = std::make_unique<PacketBuffer>();
  std::vector<uint8_t> bytes = makeLostSliceMarker(lost, avcBase_);
  H264_RETURN_ON_ERROR(marker->assign(bytes.data(), static_cast<uint32_t>(bytes.size())));
  markers.push_back(std::move(marker));
  lastLost_ = lost;
  lostPending_ = true;
  return Ok;
}

Status ConcealmentCollector::buildHeader(const PacketBase& marker, std::unique_ptr<SliceHeader>& header) {
  MarkerFields fields;
  if (!readLostSliceMarker(marker.data, marker.size, fields)) return Failed;
  // The marker given out last carries what its bytes cut short.
  ExpectedPicture lost = model_.expected();
  if (lostPending_ && (lastLost_.frameNum & 0xFFFF) == fields.frameNum &&
      (static_cast<uint64_t>(lastLost_.poc) & 0xFFFF) == fields.poc)
    lost = lastLost_;
  lostPending_ = false;
  const bool avc = fields.nalUnitType == NalType::Slice;
  const uint32_t layer = avc ? 0 : lost.layer;
  Template& t = templateOf(avc, layer);
  // A layer that no slice has shown yet (its first pictures were lost): the first picture
  // parameter set of a sequence parameter set of its kind (scalable or not).
  for (uint32_t id = 0; id < ParameterSetStore::PpsCount && (t.sps == nullptr || t.pps == nullptr); ++id) {
    std::shared_ptr<const PictureParameterSet> pps;
    std::shared_ptr<const SequenceParameterSet> sps;
    if (parameterSets_.getPpsWithSps(id, pps, sps) != Ok || (sps->profile_idc == 83) == avc) continue;
    t.sps = sps;
    t.pps = pps;
  }
  if (t.sps == nullptr || t.pps == nullptr) {
    cause_ = "a lost picture of dependency_id " + std::to_string(layer) + " has no parameter sets to be concealed with";
    return Failed;
  }
  SliceHeader layerTemplate(t.sps, t.pps);
  LostPictureFacts lostPicture;
  lostPicture.nalUnitType = fields.nalUnitType;
  lostPicture.idr = lost.idr;
  lostPicture.layer = layer;
  lostPicture.temporalLevels = model_.temporalLevels(layer);
  lostPicture.topLevels = model_.topLevels();
  lostPicture.picturesPerGroup = model_.picturesPerGroup(layer);
  lostPicture.topGroupSize = model_.topGroupSize();
  lostPicture.frameNum = fields.frameNum;
  lostPicture.poc = lost.poc;
  lostPicture.temporalLevel = fields.temporalLevel;
  return buildConcealmentHeader(layerTemplate, lostPicture, header);
}

}  // namespace h264
