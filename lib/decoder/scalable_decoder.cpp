#include "decoder/scalable_decoder.h"

#include <algorithm>
#include <new>

#include "decoder/base_layer_decoder.h"
#include "decoder/concealment_collector.h"
#include "decoder/concealment_header.h"
#include "decoder/decoding_context.h"
#include "decoder/decoding_stages.h"
#include "decoder/dependency_layer_decoder.h"
#include "decoder/layer_control_manager.h"
#include "syntax/slice_group_map.h"
#include "decoder/slice_values.h"
#include "decoder/sps_refusal.h"
#include "syntax/level_limits.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace h264 {

namespace {

bool isAvcSliceType(uint32_t type) { return type == NalType::Slice || type == NalType::IdrSlice; }
bool isScalableSliceType(uint32_t type) {
  return type == NalType::ScalableSlice || type == NalType::ScalableIdrSlice;
}

// Units that decoders ignore: reserved, unspecified and filler data (H.264 7.4.1).
bool isIgnoredType(uint32_t type) {
  // The ranges leave out 14, 20 and 21, so units of these types go on to the later checks of
  // prepareNalUnit.
  return type == 0 || type == NalType::Filler || type == 13 || (type >= 15 && type <= 19) || type >= 22;
}

// The cause of a refused AVC slice header that the standard-streams mode reads: an IDR picture
// marked long-term. Empty for any other refusal.
std::string longTermIdrCause(const NalUnitReader& unit, const ParameterSetStore& parameterSets, uint32_t payloadBytes) {
  if (unit.header().nal_unit_type != NalType::IdrSlice || unit.payload() == nullptr) return {};
  BitReadBuffer bits;
  HeaderSymbolReader symbols;
  SliceHeaderReader probe;
  if (bits.init(unit.payload(), payloadBitLength(unit.payload(), payloadBytes)) != Ok || symbols.init(&bits) != Ok ||
      probe.init(&parameterSets) != Ok)
    return {};
  probe.setStreamMode(StreamMode::Standard);
  std::unique_ptr<SliceHeader> header;
  if (probe.readSliceHeader(unit, symbols, header) != Ok || header == nullptr || !header->long_term_reference_flag)
    return {};
  return "the IDR picture is marked long-term (long_term_reference_flag), which is decoded only in the "
         "standard-streams mode (PictureMill -std)";
}

// Compares part of the settings. The values left out, such as run lengths and box corners, come
// from the parameter sets, whose pointers attachSliceGroupMap compares itself.
bool sameMapSettings(const SliceGroupMapSettings& a, const SliceGroupMapSettings& b) {
  return a.num_slice_groups_minus1 == b.num_slice_groups_minus1 && a.slice_group_map_type == b.slice_group_map_type &&
         a.slice_group_change_cycle == b.slice_group_change_cycle && a.field_pic_flag == b.field_pic_flag &&
         a.picWidthInMbs == b.picWidthInMbs && a.frameHeightInMbs == b.frameHeightInMbs &&
         a.frame_mbs_only_flag == b.frame_mbs_only_flag;
}

}  // namespace

// Defined here because the header only forward-declares BaseLayerDecoder, and a unique_ptr needs
// the complete type to destroy it.
ScalableDecoder::ScalableDecoder() = default;
ScalableDecoder::~ScalableDecoder() = default;

Status ScalableDecoder::create(ScalableDecoder*& decoder) {
  decoder = nullptr;
  try {
    std::unique_ptr<ScalableDecoder> created(new ScalableDecoder());
    created->context_ = std::make_shared<DecodingContext>();
    created->stages_ = std::make_unique<DecodingStages>();
    created->layers_ = std::make_unique<LayerControlManager>(*created->stages_);
    created->bits_ = std::make_unique<BitReadBuffer>();
    created->headerReader_ = std::make_unique<HeaderSymbolReader>();
    created->nalReader_ = std::make_unique<NalUnitReader>();
    created->sliceReader_ = std::make_unique<SliceHeaderReader>();
    created->baseLayer_ = std::make_unique<BaseLayerDecoder>(*created->layers_, *created->context_);
    for (uint32_t d = 0; d < 8; ++d)
      created->layerDecoders_[d] = std::make_unique<DependencyLayerDecoder>(d, *created->layers_, *created->context_);
    decoder = created.release();
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  return Ok;
}

Status ScalableDecoder::destroy(ScalableDecoder* decoder) {
  delete decoder;
  return Ok;
}

Status ScalableDecoder::shareContextOf(const ScalableDecoder& other) {
  // The base layer decoder holds the context by reference: only before decoding starts.
  if (initialised_ || other.context_ == nullptr) return Failed;
  context_ = other.context_;
  try {
    baseLayer_ = std::make_unique<BaseLayerDecoder>(*layers_, *context_);
    for (uint32_t d = 0; d < 8; ++d) layerDecoders_[d] = std::make_unique<DependencyLayerDecoder>(d, *layers_, *context_);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  setMessageSink(*messages_);  // the new decoders print where the old ones did
  return Ok;
}

Status ScalableDecoder::init() {
  bits_->shareSoftEnd(&context_->softEnd);
  H264_RETURN_ON_ERROR(headerReader_->init(bits_.get()));
  H264_RETURN_ON_ERROR(nalReader_->setBitReader(bits_.get()));
  H264_RETURN_ON_ERROR(sliceReader_->init(&parameterSets_));
  H264_RETURN_ON_ERROR(stages_->init());
  stages_->refinement->setMessageSink(*messages_);
  initialised_ = true;
  return Ok;
}

// Drops the flag alone; stored parameter sets and the current slice header stay in memory.
Status ScalableDecoder::uninit() {
  initialised_ = false;
  return Ok;
}

Status ScalableDecoder::setErrorConcealment(uint32_t mode) {
  if (mode > 3) return Failed;
  concealmentMode_ = 100 + mode;
  for (uint32_t& layerMode : layerConcealmentModes_) layerMode = concealmentMode_;
  if (mode == 0) {
    concealment_.reset();
    return Ok;
  }
  try {
    concealment_ = std::make_unique<ConcealmentCollector>(parameterSets_);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  return Ok;
}

void ScalableDecoder::setStreamMode(StreamMode mode) {
  streamMode_ = mode;
  sliceReader_->setStreamMode(mode);
}

void ScalableDecoder::setMessageSink(MessageSink& sink) {
  messages_ = &sink;
  if (stages_->refinement != nullptr) stages_->refinement->setMessageSink(sink);
  layers_->setMessageSink(sink);
  baseLayer_->setMessageSink(sink);
  for (auto& layer : layerDecoders_) layer->setMessageSink(sink);
}

// Hands the status back unchanged, so a caller can record the cause and return in one statement.
Status ScalableDecoder::fail(Status status, std::string cause) {
  failureCause_ = std::move(cause);
  return status;
}

// Opens a unit: in pre-parse mode the emulation prevention bytes are removed in place; the
// joined copy that decoding mode sees is already converted.
Status ScalableDecoder::openUnit(PacketBase& packet, bool preParse, bool joined, uint32_t partCount,
                                 const uint8_t* const* partStarts) {
  uint32_t removed = 0;
  // A unit joined from fragments has a bit length of its own.
  Status status = nalReader_->openNalUnit(packet, removed, preParse, !preParse && (joined || partCount > 1), false,
                                          partStarts != nullptr ? partCount : 0, partStarts);
  if (status != Ok) return fail(status, "the NAL unit header is invalid");
  if (preParse) payloadBytes_ = packet.size - (hasHeaderExtension(nalReader_->header().nal_unit_type) ? 4 : 1) - removed;
  return Ok;
}

Status ScalableDecoder::readSlice(std::unique_ptr<SliceHeader>& header) {
  Status status = sliceReader_->readSliceHeader(*nalReader_, *headerReader_, header);
  if (status != Ok || header == nullptr) {
    std::string cause = streamMode_ == StreamMode::Native ? longTermIdrCause(*nalReader_, parameterSets_, payloadBytes_) : "";
    return fail(status != Ok ? status : Failed, cause.empty() ? "the slice header is refused" : cause);
  }
  return Ok;
}

// The tools this decoder does not have are refused by name instead of being decoded wrongly.
Status ScalableDecoder::refuseUnsupported(const SliceHeader& header) {
  if (header.slice_type == SliceType::SP || header.slice_type == SliceType::SI)
    return fail(Failed, "SP and SI slices are not supported");
  return Ok;
}

// The macroblock-to-slice-group map of a header, shared with the slices before it while the
// parameter sets and slice_group_change_cycle stay the same.
Status ScalableDecoder::attachSliceGroupMap(SliceHeader& header) {
  const SliceGroupMapSettings settings = sliceGroupMapSettingsOf(header);
  if (cachedMap_ != nullptr && cachedPps_ == header.pps() && cachedSps_ == header.sps() &&
      sameMapSettings(settings, cachedSettings_)) {
    header.sliceGroupMap = cachedMap_;
    return Ok;
  }
  auto map = std::make_shared<SliceGroupMap>();
  Status status = map->setup(settings, *messages_);
  if (status != Ok) return fail(status, "the slice group map of the picture parameter set is invalid");
  cachedMap_ = map;
  cachedPps_ = header.pps();
  cachedSps_ = header.sps();
  cachedSettings_ = settings;
  cachedSettings_.slice_group_id = nullptr;
  header.sliceGroupMap = std::move(map);
  return Ok;
}

Status ScalableDecoder::checkAccessUnit(PacketBase* packet, bool& complete) {
  complete = false;
  if (!initialised_ || packet == nullptr) return Failed;
  if (nalUnitsLeft_ == 0) {
    scanComplete_ = false;
    firstSliceSeen_ = false;
    refinementSliceSeen_ = false;
    accessUnitAvcQuality_ = false;
    fragmentRuns_.clear();
    std::fill(std::begin(qualityLimits_), std::end(qualityLimits_), 3u);
  } else if (scanComplete_) {
    complete = true;
    return Ok;
  }
  if (packet->empty()) {
    scanComplete_ = complete = true;
    return Ok;
  }
  const uint32_t type = packet->data[0] & 0x1F;
  if (!scanComplete_) ++nalUnitsLeft_;
  if (isAvcSliceType(type) || isScalableSliceType(type)) {
    // A slice whose header cannot be read stays in the access unit; decoding reports it.
    uint32_t removed = 0;
    std::unique_ptr<SliceHeader> header;
    if (nalReader_->openNalUnit(*packet, removed, true, false, false) != Ok) return Ok;
    if (sliceReader_->readSliceHeader(*nalReader_, *headerReader_, header) != Ok || header == nullptr) return Ok;
    // Companion units, fragments and refinement slices belong to the slices they follow.
    if (header->fgs_frag_order != 0) {
      noteFragment(*header);
      return Ok;
    }
    if (header->isProgressiveRefinement()) {
      noteFragment(*header);
      refinementSliceSeen_ = true;
      return Ok;
    }
    if (header->isCompanion()) return Ok;
    if (concealment_ != nullptr) concealment_->noteScannedSlice(*header);
    noteActiveSps(*header);
    // Each layer counts its pictures with its own state; a copy leaves it as it is.
    PocCalculator poc = header->isScalable() && header->dependency_id < 8
                            ? layerDecoders_[header->dependency_id]->pocState()
                            : baseLayer_->pocState();
    int32_t top = 0, bottom = 0;
    const PocSliceValues values = pocValuesOf(*header);
    if (poc.computePoc(*header->sps(), values, top, bottom) != Ok) return Ok;
    const int32_t slicePoc = PocCalculator::slicePoc(values, top, bottom);
    if (!firstSliceSeen_) {
      firstSliceSeen_ = true;
      firstPoc_ = slicePoc;
      noteSliceOfAccessUnit(*header);
      return Ok;
    }
    if (slicePoc == firstPoc_) {
      noteSliceOfAccessUnit(*header);
      return Ok;
    }
    complete = true;
    if (nalUnitsLeft_ > 0) --nalUnitsLeft_;
    firstSliceSeen_ = false;
    scanComplete_ = true;
    return Ok;
  }
  // A prefix unit belongs to the AVC slice after it, in the same access unit (one picture's
  // slices each have their prefix unit).
  if (type == NalType::Prefix) return Ok;
  if (nalUnitsLeft_ > 1) {
    --nalUnitsLeft_;
    scanComplete_ = true;
  }
  firstSliceSeen_ = false;
  complete = true;
  return Ok;
}

// The scan counts the units of each run of fragments (a first fragment and the fragments of
// order 1, 2, ... after it) so that preparation knows where a run ends even when later
// fragments were left out of the stream.
void ScalableDecoder::noteFragment(const SliceHeader& header) {
  if (!header.fgs_frag_flag || header.dependency_id >= 8 || header.quality_level >= 4) return;
  const uint32_t key = header.dependency_id * 4 + header.quality_level;
  if (header.fgs_frag_order == 0) {
    fragmentRuns_.push_back({key, 1});
    return;
  }
  for (auto run = fragmentRuns_.rbegin(); run != fragmentRuns_.rend(); ++run) {
    if (run->key != key) continue;
    ++run->length;
    return;
  }
}

// A slice that belongs to the access unit being scanned: its fragments, and the quality level
// of its base layer, which is as far as refinement of that layer goes in this access unit.
void ScalableDecoder::noteSliceOfAccessUnit(const SliceHeader& header) {
  noteFragment(header);
  noteAvcQualitySlice(header);
  if (header.baseDependencyId >= 0 && header.baseDependencyId < 8)
    qualityLimits_[header.baseDependencyId] = header.baseQualityLevel;
}

// The length of the next run of fragments of (dependency_id, quality_level), as the scan found
// it; 0 when the scan found none.
uint32_t ScalableDecoder::takeFragmentRun(uint32_t dependencyId, uint32_t qualityLevel) {
  const uint32_t key = dependencyId * 4 + qualityLevel;
  for (FragmentRun& run : fragmentRuns_) {
    if (run.key != key || run.taken) continue;
    run.taken = true;
    return run.length;
  }
  return 0;
}

Status ScalableDecoder::prepareNalUnit(PacketBase* packet, NalUnitInfo& info, bool preParse, bool joined,
                                       uint32_t partCount, const uint8_t* const* partStarts) {
  if (!initialised_ || packet == nullptr) return Failed;
  failureCause_.clear();
  info.complete = false;
  info.discard = false;
  info.fragmented = false;
  info.keepStart = 0;
  info.keepEnd = packet->size;
  if (packet->empty()) {
    // The end of the stream closes the open picture.
    current_.reset();
    pictureClosed_ = true;
    currentUnitType_ = 0;
    info.nal_unit_type = 0;
    info.keepEnd = 0;
    info.complete = true;
    return Ok;
  }
  // Only the unit right after a fragment that awaits further ones can continue its run.
  laterFragmentExpected_ = fragmentRunOpen_;
  if (preParse) fragmentRunOpen_ = false;
  const uint32_t type = packet->data[0] & 0x1F;
  info.nal_unit_type = type;
  currentUnitType_ = type;
  info.complete = true;
  skipUnit_ = false;
  if (isIgnoredType(type)) return Ok;
  if (type >= NalType::DataPartitionA && type <= NalType::DataPartitionC)
    return fail(Failed, "data partitioning (nal_unit_type " + std::to_string(type) + ") is not supported");
  updateTarget();
  // A lost-slice marker stands for a picture before the unit it was put in front of: a held
  // prefix unit stays for the AVC slice that follows.
  if (concealment_ != nullptr && (isAvcSliceType(type) || isScalableSliceType(type)) &&
      isLostSliceMarker(packet->data, packet->size))
    return prepareMarker(*packet, preParse, info);
  // A held prefix unit belongs only to the AVC slice right after it.
  if (!isAvcSliceType(type)) prefix_.reset();
  // Fragments in cycle mode continue one bit string: the joined unit is read as one, without a
  // fragment table, but still with the bit length of the whole joined unit.
  const bool continuousBits = !preParse && partCount > 1 && fragmentsContinueBits_;
  H264_RETURN_ON_ERROR(openUnit(*packet, preParse, joined, partCount, continuousBits ? nullptr : partStarts));
  try {
    switch (type) {
      case NalType::Slice:
      case NalType::IdrSlice:
        return prepareSlice(preParse);
      case NalType::Prefix:
        baseLayer_->noteScalableUnits();
        return preparePrefix();
      case NalType::ScalableSlice:
      case NalType::ScalableIdrSlice:
        baseLayer_->noteScalableUnits();
        return prepareScalableSlice(preParse, info);
      case NalType::Sei:
        return prepareSei();
      case NalType::Sps:
        return prepareSequenceParameterSet(info);
      case NalType::Pps:
        return preparePictureParameterSet();
      default:
        return Ok;  // access unit delimiter, end of sequence, end of stream
    }
  } catch (const BitReadBuffer::ReadStop&) {
    return fail(Failed, "the NAL unit ends early");
  }
}

Status ScalableDecoder::prepareSlice(bool preParse) {
  if (!preParse) {
    // Decoding mode: the header was read in pre-parse; skip to the slice data.
    if (current_ == nullptr) return Failed;
    if (bits_->skip(headerBits_) != Ok) return fail(Failed, "the slice header ends early");
    if (concealment_ != nullptr) concealment_->noteDecodedSlice(*current_);
    return Ok;
  }
  std::unique_ptr<SliceHeader> header;
  const uint32_t bitsBefore = bits_->bitsLeft();
  H264_RETURN_ON_ERROR(readSlice(header));
  headerBits_ = bitsBefore - bits_->bitsLeft();
  H264_RETURN_ON_ERROR(refuseUnsupported(*header));
  H264_RETURN_ON_ERROR(attachSliceGroupMap(*header));
  if (prefix_ != nullptr) {
    // The base representation's marking that the prefix unit carried.
    header->use_base_prediction_flag = prefix_->use_base_prediction_flag;
    header->store_base_rep_flag = prefix_->store_base_rep_flag;
    header->adaptive_ref_pic_marking_mode_flag = prefix_->adaptive_ref_pic_marking_mode_flag;
    header->baseMarking = prefix_->baseMarking;
    prefix_.reset();
  }
  noteActiveSps(*header);
  current_ = std::move(header);
  return Ok;
}

// A prefix unit: the base-representation marking of the AVC slice that follows.
Status ScalableDecoder::preparePrefix() {
  std::shared_ptr<const SequenceParameterSet> sps;
  std::shared_ptr<const PictureParameterSet> pps;
  if (parameterSets_.getPpsWithSps(0, pps, sps) != Ok) return Ok;  // nothing to attach it to yet
  auto header = std::make_unique<SliceHeader>(sps, pps);
  const NalUnitHeader& unit = nalReader_->header();
  Status status = SliceHeaderReader::readBaseMarking(unit.nal_unit_type, unit.nal_ref_idc, unit.dependency_id,
                                                      unit.quality_level, unit.use_base_prediction_flag,
                                                      *headerReader_, *header);
  if (status != Ok) return fail(status, "the prefix unit's base-representation marking is refused");
  prefix_ = std::move(header);
  return Ok;
}

// Slices of scalable layers. Companion units of AVC slices are consumed with those by the
// look-ahead; discardable units of layers below the target are not needed.
Status ScalableDecoder::prepareScalableSlice(bool preParse, NalUnitInfo& info) {
  const NalUnitHeader& unit = nalReader_->header();
  if (unit.dependency_id == 0 && unit.quality_level == 0) {
    skipUnit_ = true;
    return Ok;
  }
  if (unit.discardable_flag && unit.dependency_id != target_) {
    skipUnit_ = true;
    info.discard = true;
    info.keepEnd = 0;
    return Ok;
  }
  if (!preParse) return prepareSlice(false);
  if (unit.fgs_frag_flag && unit.fgs_frag_order != 0) return prepareLaterFragment(info);
  std::unique_ptr<SliceHeader> header;
  const uint32_t bitsBefore = bits_->bitsLeft();
  H264_RETURN_ON_ERROR(readSlice(header));
  headerBits_ = bitsBefore - bits_->bitsLeft();
  H264_RETURN_ON_ERROR(attachSliceGroupMap(*header));
  if (unit.fgs_frag_flag) H264_RETURN_ON_ERROR(prepareFirstFragment(*header, info));
  if (header->isProgressiveRefinement()) {
    // Refinement slices refine a picture already set up; decoding routes them.
    current_ = std::move(header);
    return Ok;
  }
  noteActiveSps(*header);
  scalableLayersSeen_ = true;
  H264_RETURN_ON_ERROR(startLayerSlice(*header));
  current_ = std::move(header);
  return Ok;
}

// The first fragment of a run: the unit is complete when the run has no further fragment.
// Before further fragments, its trailing zero bytes are left out, and in cycle mode (fragments
// that continue one bit string) also the byte of its stop bit.
Status ScalableDecoder::prepareFirstFragment(const SliceHeader& header, NalUnitInfo& info) {
  expectedFragmentOrder_ = 0;
  fragmentUnitsSeen_ = 1;
  fragmentRunLength_ = takeFragmentRun(header.dependency_id, header.quality_level);
  fragmentsContinueBits_ = !header.sps()->fgs_cycle_aligned_fragment;
  info.fragmented = !header.fgs_last_frag_flag;
  info.complete = header.fgs_last_frag_flag || fragmentRunLength_ <= 1;
  fragmentRunOpen_ = !info.complete;
  // A fragment that is not marked last ends so even when its further fragments are missing.
  if (!header.fgs_last_frag_flag) info.keepEnd = fragmentEnd(info.keepStart);
  return Ok;
}

// A fragment of order 1, 2 or 3: only its bytes after the slice header join the unit.
Status ScalableDecoder::prepareLaterFragment(NalUnitInfo& info) {
  const NalUnitHeader& unit = nalReader_->header();
  info.fragmented = true;
  if (current_ == nullptr || !current_->fgs_frag_flag || current_->dependency_id != unit.dependency_id ||
      current_->quality_level != unit.quality_level || !laterFragmentExpected_) {
    // Its first fragment is not in the stream (or its run was complete before it): nothing of it
    // can be read.
    info.keepEnd = info.keepStart;
    info.discard = true;
    skipUnit_ = true;
    return Ok;
  }
  std::unique_ptr<SliceHeader> header;
  const uint32_t bitsBefore = bits_->bitsLeft();
  Status status = sliceReader_->readSliceHeader(*nalReader_, *headerReader_, header, current_->numMbsInSlice,
                                                current_->luma_chroma_sep_flag);
  if (status != Ok || header == nullptr) return fail(status != Ok ? status : Failed, "the slice header is refused");
  const uint32_t fragmentHeaderBits = bitsBefore - bits_->bitsLeft();
  ++fragmentUnitsSeen_;
  info.keepStart = 4 + (fragmentHeaderBits + 7) / 8;
  info.complete = unit.fgs_last_frag_flag || fragmentUnitsSeen_ >= fragmentRunLength_;
  fragmentRunOpen_ = !info.complete;
  if (unit.fgs_frag_order != expectedFragmentOrder_ + 1) {
    messages_->writeOutput("pb with fragment ordering information\n");
    // After a missing fragment the later ones carry cycles (or bits) that do not follow what was
    // read: they are left out, and so are the fragments after them.
    info.keepEnd = info.keepStart;
    return Ok;
  }
  expectedFragmentOrder_ = unit.fgs_frag_order;
  info.keepEnd = unit.fgs_last_frag_flag ? convertedUnitLength() : fragmentEnd(info.keepStart);
  if (info.keepEnd < info.keepStart) info.keepEnd = info.keepStart;
  return Ok;
}

// The unit's length after emulation prevention removal (which happens in place).
uint32_t ScalableDecoder::convertedUnitLength() const { return 4 + payloadBytes_; }

// The end of a fragment that further fragments follow.
uint32_t ScalableDecoder::fragmentEnd(uint32_t start) const {
  const uint8_t* data = nalReader_->payload() - 4;
  uint32_t end = convertedUnitLength();
  while (end > start && data[end - 1] == 0) --end;
  if (fragmentsContinueBits_ && end > start) --end;
  return end;
}

Status ScalableDecoder::startLayerSlice(const SliceHeader& header) {
  const uint32_t d = header.dependency_id;
  // A layer that a concealed picture started has no resampling yet when its first slice with a
  // base layer arrives.
  const bool resamplingMissing = concealment_ != nullptr && header.baseDependencyId >= 0 && d < 8 &&
                                 layers_->layerStarted(d) && !layerResampling_[d] && header.quality_level == 0;
  Status status = layers_->startLayerSlice(header);
  if (status == Ok && resamplingMissing) status = layers_->initEES(header);
  if (status == Ok && header.baseDependencyId >= 0 && d < 8) layerResampling_[d] = true;
  if (status != Ok)
    return fail(status, layers_->failureCause().empty() ? "the layer cannot be set up" : layers_->failureCause());
  return layerDecoders_[header.dependency_id]->setUpLayer(header);
}

// The sequence parameter sets of the slices seen, each with the dependency_id that used it.
void ScalableDecoder::noteActiveSps(const SliceHeader& header) {
  const uint32_t id = header.sps()->seq_parameter_set_id;
  if (id >= 32) return;
  spsActive_[id] = true;
  spsDependency_[id] = header.dependency_id;
}

// The target is the layer of the largest sequence parameter set in use: among the active sets
// in the order of their ids, the last one at least as wide and as high as every one before it.
void ScalableDecoder::updateTarget() {
  uint32_t width = 0, height = 0;
  for (uint32_t id = 0; id < 32; ++id) {
    if (!spsActive_[id]) continue;
    std::shared_ptr<const SequenceParameterSet> sps;
    if (parameterSets_.getSps(id, sps) != Ok || sps == nullptr) continue;
    if (sps->frameWidthInMbs >= width && sps->frameHeightInMbs >= height) {
      width = sps->frameWidthInMbs;
      height = sps->frameHeightInMbs;
      target_ = spsDependency_[id];
    }
  }
  nalReader_->targetDependencyId = target_;
  // With concealment of two layers the AVC pictures are handed up also before a slice of the
  // layer above has been seen: its IDR picture may be concealed from them.
  baseLayer_->setHandsUp(target_ > 0 || avcQualityLayers_ ||
                         (concealment_ != nullptr && concealment_->model().layerCount() > 1));
  baseLayer_->setQualityLayers(avcQualityLayers_);
}

Status ScalableDecoder::prepareSequenceParameterSet(NalUnitInfo& info) {
  std::shared_ptr<SequenceParameterSet> sps;
  H264_RETURN_ON_ERROR(SequenceParameterSet::create(sps));
  Status status = sps->read(*headerReader_, NalType::Sps, streamMode_);
  if (status != Ok) {
    std::string cause =
        spsRefusalCause(nalReader_->payload(), payloadBitLength(nalReader_->payload(), payloadBytes_), streamMode_);
    return fail(status, cause.empty() ? "the sequence parameter set is refused" : cause);
  }
  const std::string excess = levelLimitViolation(sps->profile_idc, sps->level_idc, sps->constrained_set3_flag,
                                                 sps->frameWidthInMbs, sps->frameHeightInMbs, sps->num_ref_frames);
  if (!excess.empty()) return fail(Failed, excess);
  info.widthInMbs = sps->frameWidthInMbs;
  info.heightInMbs = sps->frameHeightInMbs;
  frameBufferSize_ = std::max(frameBufferSize_, SlotLayout{sps->frameWidthInMbs, sps->frameHeightInMbs}.frameBufferSize());
  info.frameBufferSize = frameBufferSize_;
  const std::shared_ptr<const SequenceParameterSet> stored = sps;
  status = parameterSets_.storeSps(std::move(sps));
  if (status != Ok) return fail(status, "seq_parameter_set_id is out of range");
  if (concealment_ != nullptr) concealment_->noteSequenceParameterSet(*stored);
  return Ok;
}

// The set is stored without a look at its sequence parameter set. A mismatch between them, such as
// a slice group map that is too short, shows when a slice uses both.
Status ScalableDecoder::preparePictureParameterSet() {
  std::shared_ptr<PictureParameterSet> pps;
  H264_RETURN_ON_ERROR(PictureParameterSet::create(pps));
  Status status = pps->read(*headerReader_, NalType::Pps);
  if (status != Ok) return fail(status, "the picture parameter set is refused");
  status = parameterSets_.storePps(std::move(pps));
  if (status != Ok) return fail(status, "pic_parameter_set_id is out of range");
  return Ok;
}

// The messages are read and dropped: none of them changes the decoding of the AVC layer.
Status ScalableDecoder::prepareSei() {
  SeiMessageList messages;
  Status status = readSeiUnit(headerReader_.get(), messages);
  if (status != Ok) return fail(status, "the SEI message cannot be read");
  // The scalability information gives the concealment its layers and group sizes.
  if (concealment_ != nullptr)
    for (const auto& message : messages)
      if (const ScalableSEI* sei = seiCast<ScalableSEI>(message.get())) concealment_->takeScalability(*sei);
  return Ok;
}

// Points the shared bit reader at the payload behind the 1 or 4 header bytes. A packet shorter
// than its header is refused first, as the unsigned subtraction would wrap.
Status ScalableDecoder::finishNonSliceUnit(PacketBase* packet) {
  if (!initialised_ || packet == nullptr || packet->empty()) return Failed;
  const uint32_t headerLength = hasHeaderExtension(packet->data[0] & 0x1F) ? 4 : 1;
  if (packet->size < headerLength) return Failed;
  const uint8_t* payload = packet->data + headerLength;
  return bits_->init(payload, payloadBitLength(payload, packet->size - headerLength));
}

Status ScalableDecoder::decodeUnit(PictureSlot*& slot, SlotList& output, SlotList& /*spare*/, SlotList& release) {
  if (!initialised_) return Failed;
  failureCause_.clear();
  Status status = Ok;
  if (pictureFinishPending_) {
    // The second call after an AVC slice that completed its picture: layer 0 takes it over.
    pictureFinishPending_ = false;
    status = takeAvcPicture(slot);
    takeLists(output, release);
    return status;
  }
  if (pictureClosed_) {
    pictureClosed_ = false;
    status = flushAllLayers();
  } else if (isAvcSliceType(currentUnitType_)) {
    if (current_ == nullptr) return Failed;
    status = closeOpenPictures(current_.get());
    // Layer 1 learns whether its base picture is a concealed one.
    layerBaseConcealed_ = current_->concealed;
    baseLayer_->setRefinementExpected(refinementSliceSeen_);
    if (status == Ok && current_->concealed)
      status = baseLayer_->decodeConcealedAvcFrame(*current_, concealmentMode_, slot);
    else if (status == Ok)
      status = baseLayer_->decodeAvcSlice(*current_, *bits_, slot);
    if (status != Ok && failureCause_.empty()) failureCause_ = baseLayer_->failureCause();
    // An access unit without quality enhancements of its complete AVC picture: layer 0 takes the
    // picture over in a second call, with a buffer of its own.
    pictureFinishPending_ = status == Ok && avcQualityLayers_ && !accessUnitAvcQuality_ && !current_->concealed &&
                            !baseLayer_->pictureOpen() && layerDecoders_[0]->isSetUp();
  } else if (isScalableSliceType(currentUnitType_) && !skipUnit_) {
    status = decodeScalableSlice(slot);
  }
  takeLists(output, release);
  return status;
}

// Before a slice is decoded, every layer closes the picture that the slice does not refine.
Status ScalableDecoder::closeOpenPictures(const SliceHeader* next) {
  Status closed = baseLayer_->closeRefinablePicture(next);
  if (closed != Ok) return fail(closed, baseLayer_->failureCause());
  return closeLayerPictures(next);
}

Status ScalableDecoder::decodeScalableSlice(PictureSlot*& slot) {
  if (current_ == nullptr || current_->dependency_id >= 8) return Failed;
  const SliceHeader& slice = *current_;
  H264_RETURN_ON_ERROR(closeOpenPictures(&slice));
  // A refinement slice of dependency_id 0 refines the AVC picture while that layer is an AVC
  // layer; any other refines the picture of its own layer decoder.
  if (slice.isProgressiveRefinement()) {
    if (slice.dependency_id == 0 && layers_->layer0IsAvc()) return decodeAvcRefinementSlice(slice, slot);
    DependencyLayerDecoder& layer = *layerDecoders_[slice.dependency_id];
    layer.setQualityLimit(qualityLimits_[slice.dependency_id]);
    Status status = layer.decodeRefinementSlice(slice, *bits_);
    if (status != Ok && failureCause_.empty()) failureCause_ = layer.failureCause();
    return status;
  }
  if (slice.dependency_id == 0 && layers_->layer0IsAvc()) return decodeAvcQualitySlice(slot);
  if (concealment_ != nullptr && slice.quality_level == 0) {
    const ConcealmentModel& model = concealment_->model();
    const uint32_t mode =
        chooseConcealmentMode(*current_, layerConcealmentModes_[slice.dependency_id],
                              slice.dependency_id == 1 && layerBaseConcealed_,
                              model.temporalLevels(slice.dependency_id), model.temporalLevels(0));
    if (mode != ConcealmentMode::Off) return decodeConcealedLayerSlice(slot, mode);
  }
  DependencyLayerDecoder& layer = *layerDecoders_[slice.dependency_id];
  const InterLayerPicture* base = nullptr;
  if (slice.baseDependencyId >= 0) {
    PocCalculator poc = layer.pocState();
    int32_t top = 0, bottom = 0;
    const PocSliceValues values = pocValuesOf(slice);
    H264_RETURN_ON_ERROR(poc.computePoc(*slice.sps(), values, top, bottom));
    base = basePictureOf(slice, PocCalculator::slicePoc(values, top, bottom));
  }
  layer.setRefinementExpected(refinementSliceSeen_);
  Status status = layer.decodeLayerSlice(slice, *bits_, *headerReader_, base, slice.dependency_id == target_, slot);
  if (status != Ok && failureCause_.empty()) failureCause_ = layer.failureCause();
  return status;
}

// Progressive refinement of the AVC picture.
Status ScalableDecoder::decodeAvcRefinementSlice(const SliceHeader& slice, PictureSlot*& slot) {
  baseLayer_->setQualityLimit(qualityLimits_[0]);
  Status status = baseLayer_->decodeRefinementSlice(slice, *bits_, slot);
  if (status != Ok && failureCause_.empty()) failureCause_ = baseLayer_->failureCause();
  return status;
}

// The base layer's picture of the slice's access unit: the AVC picture for a base of
// dependency_id 0 when that layer is an AVC layer, else the picture of the base layer decoder.
const InterLayerPicture* ScalableDecoder::basePictureOf(const SliceHeader& slice, int32_t poc) const {
  const int32_t d = slice.baseDependencyId;
  if (d < 0 || d >= 8) return nullptr;
  // A quality level of the AVC layer that layer 0 decoded in slices of its own comes from layer 0
  // (the nearest level below it that the access unit has).
  if (d == 0 && layers_->layer0IsAvc())
    for (uint32_t q = slice.baseQualityLevel; q > 0; --q)
      if (const InterLayerPicture* enhanced = layerDecoders_[0]->interLayerPicture(q, poc, slice.field_pic_flag))
        return enhanced;
  if (d == 0 && layers_->layer0IsAvc())
    return slice.baseQualityLevel == 0 ? baseLayer_->interLayerPicture(poc, slice.field_pic_flag)
                                       : baseLayer_->refinedInterLayerPicture(slice.baseQualityLevel, poc, slice.field_pic_flag);
  return layerDecoders_[d]->interLayerPicture(slice.baseQualityLevel, poc, slice.field_pic_flag);
}

void ScalableDecoder::takeLists(SlotList& output, SlotList& release) {
  SlotList notWritten;
  // With quality enhancements of the AVC layer layer 0 outputs them (and the AVC pictures it took over).
  const bool avcIsTarget = target_ == 0 && layers_->layer0IsAvc() && !avcQualityLayers_;
  baseLayer_->takeLists(avcIsTarget ? output : notWritten, release);
  for (uint32_t d = 0; d < 8; ++d) layerDecoders_[d]->takeLists(d == target_ && !avcIsTarget ? output : notWritten, release);
}

Status ScalableDecoder::flushAllLayers() {
  Status status = baseLayer_->flush();
  for (auto& layer : layerDecoders_) {
    Status flushed = layer->flush();
    if (status == Ok) status = flushed;
  }
  return status;
}

Status ScalableDecoder::flushDecodedPictures(SlotList& output, SlotList& release) {
  // A complete picture that waited for refinement is stored as it stands.
  static_cast<void>(baseLayer_->closeRefinablePicture(nullptr));
  Status status = baseLayer_->pictureBuffer().flushAll();
  for (auto& layer : layerDecoders_) {
    Status flushed = layer->flush();
    if (status == Ok) status = flushed;
  }
  takeLists(output, release);
  return status;
}

// A redundant slice (redundant_pic_cnt above 0) is decoded only where its primary picture did
// not arrive; a primary slice is always decoded.
Status ScalableDecoder::checkRepeatedSlice() {
  // Reset first, so the answer for an earlier slice does not carry over. The call belongs after
  // prepareNalUnit, which sets the slice and type read here.
  repeatedSlice_ = false;
  if (current_ == nullptr || !isAvcSliceType(currentUnitType_)) return Ok;
  if (!current_->pps()->redundant_pic_cnt_present_flag || current_->redundant_pic_cnt == 0) return Ok;
  repeatedSlice_ = baseLayer_->alreadyDecoded(*current_);
  return Ok;
}

// Runs on a second decoder with its own readers but works on the slice header held by main, so
// main must have prepared its AVC slice first.
Status ScalableDecoder::lookAheadSlice(PacketBase* packet, ScalableDecoder& main, uint32_t& nalUnitType,
                                       bool& continues) {
  nalUnitType = 0;
  continues = false;
  if (packet == nullptr) return Failed;
  // One header byte and three extension bytes make 4. A shorter packet still reports its type but
  // cannot be the companion.
  if (packet->empty() || packet->size < 4) {
    if (!packet->empty()) nalUnitType = packet->data[0] & 0x1F;
    return Ok;
  }
  nalUnitType = packet->data[0] & 0x1F;
  if (!isScalableSliceType(nalUnitType)) return Ok;
  NalUnitHeader unit;
  // The extension is decoded straight from the packet, so units of other layers are turned away
  // without being opened.
  unit.decodeExtension(packet->data + 1);
  if (unit.dependency_id != 0 || unit.quality_level != 0 || main.current_ == nullptr) return Ok;
  // The companion of the AVC slice: its base-representation marking belongs to that slice.
  uint32_t removed = 0;
  H264_RETURN_ON_ERROR(nalReader_->openNalUnit(*packet, removed, true, false, false));
  try {
    H264_RETURN_ON_ERROR(
        SliceHeaderReader::readCompanionBaseMarking(nalReader_->header(), *headerReader_, *main.current_));
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
  continues = true;
  return Ok;
}

Status ScalableDecoder::consumeNalUnit() {
  // The counterpart of the increment in checkAccessUnit: once the count is back at 0, the next
  // scan starts afresh.
  if (nalUnitsLeft_ > 0) --nalUnitsLeft_;
  return Ok;
}

Status ScalableDecoder::collectForConcealment(PacketBase* packet, std::vector<std::unique_ptr<PacketBuffer>>& list) {
  list.clear();
  if (!initialised_ || packet == nullptr) return Failed;
  failureCause_.clear();
  if (concealment_ == nullptr) return fail(Failed, "concealment is off");
  updateTarget();
  Status status = concealment_->collect(*packet, list);
  if (status != Ok) failureCause_ = concealment_->cause();
  return status;
}

// A marker: in pre-parse mode its header is built from the concealment model (the layer is set
// up by it when it has no slice of its own yet); in decoding mode the model moves on.
Status ScalableDecoder::prepareMarker(PacketBase& packet, bool preParse, NalUnitInfo& info) {
  info.keepEnd = packet.size;
  info.complete = true;
  if (!preParse) {
    if (current_ == nullptr || !current_->concealed) return Failed;
    concealment_->noteDecodedSlice(*current_);
    return Ok;
  }
  std::unique_ptr<SliceHeader> header;
  Status status = concealment_->buildHeader(packet, header);
  if (status != Ok) return fail(status, concealment_->cause().empty() ? "the lost picture cannot be concealed" : concealment_->cause());
  H264_RETURN_ON_ERROR(attachSliceGroupMap(*header));
  noteActiveSps(*header);
  if (header->isScalable()) {
    scalableLayersSeen_ = true;
    H264_RETURN_ON_ERROR(startLayerSlice(*header));
  }
  current_ = std::move(header);
  return Ok;
}

// A lost picture of a scalable layer, or a slice whose base picture was concealed. With the
// base-layer method the layer's resampling is set up the first time it is needed.
Status ScalableDecoder::decodeConcealedLayerSlice(PictureSlot*& slot, uint32_t mode) {
  SliceHeader& slice = *current_;
  DependencyLayerDecoder& layer = *layerDecoders_[slice.dependency_id];
  if (!layer.isSetUp()) H264_RETURN_ON_ERROR(layer.setUpLayer(slice));
  const InterLayerPicture* base = nullptr;
  if (slice.baseDependencyId >= 0) {
    if (!layerResampling_[slice.dependency_id]) {
      Status status = layers_->initEES(slice);
      if (status != Ok)
        return fail(status, layers_->failureCause().empty() ? "the layer cannot be set up" : layers_->failureCause());
      layerResampling_[slice.dependency_id] = true;
    }
    PocCalculator poc = layer.pocState();
    int32_t top = 0, bottom = 0;
    const PocSliceValues values = pocValuesOf(slice);
    H264_RETURN_ON_ERROR(poc.computePoc(*slice.sps(), values, top, bottom));
    base = basePictureOf(slice, PocCalculator::slicePoc(values, top, bottom));
  }
  Status status = layer.decodeConcealedLayerSlice(slice, mode, base, slice.dependency_id == target_, slot);
  if (status != Ok && failureCause_.empty()) failureCause_ = layer.failureCause();
  return status;
}

}  // namespace h264
