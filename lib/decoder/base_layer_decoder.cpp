#include "decoder/base_layer_decoder.h"

#include <algorithm>

#include "decoder/border_extension.h"
#include "syntax/slice_group_map.h"
#include "decoder/slice_values.h"
#include "macroblock/mb_parser.h"
#include "reconstruction/loop_filter.h"
#include "reconstruction/mb_decoder.h"

namespace h264 {

namespace {

// Parameters that size the picture buffer; a new sequence may change them only at an IDR picture.
bool sameBufferGeometry(const SequenceParameterSet& a, const SequenceParameterSet& b) {
  // Equality here lets the buffer and its pictures survive a parameter set change. Two sets that
  // differ only in pic_order_cnt_type, for example, count as the same geometry.
  return a.frameWidthInMbs == b.frameWidthInMbs && a.frameHeightInMbs == b.frameHeightInMbs &&
         a.maxDpbFrames() == b.maxDpbFrames() && a.num_ref_frames == b.num_ref_frames &&
         a.log2MaxFrameNum == b.log2MaxFrameNum && a.frame_mbs_only_flag == b.frame_mbs_only_flag;
}

}  // namespace

Status BaseLayerDecoder::fail(Status status, std::string cause) {
  failureCause_ = std::move(cause);
  return status;
}

BaseLayerDecoder::PictureIdentity BaseLayerDecoder::identityOf(const SliceHeader& slice) {
  PictureIdentity id;
  id.idr = slice.isIdr();
  // Fields that do not apply keep a fixed value, here and for the order count types below, so they
  // cannot make two slices of one picture compare unequal.
  id.idr_pic_id = id.idr ? slice.idr_pic_id : 0;
  id.reference = slice.nal_ref_idc != 0;
  id.frame_num = slice.frame_num;
  id.field_pic_flag = slice.field_pic_flag;
  id.bottom_field_flag = slice.bottom_field_flag;
  const SequenceParameterSet& sps = *slice.sps();
  if (sps.pic_order_cnt_type == 0) {
    id.pic_order_cnt_lsb = slice.pic_order_cnt_lsb;
    id.delta_pic_order_cnt_bottom = slice.delta_pic_order_cnt_bottom;
  } else if (sps.pic_order_cnt_type == 1) {
    id.delta_pic_order_cnt[0] = slice.delta_pic_order_cnt[0];
    id.delta_pic_order_cnt[1] = slice.delta_pic_order_cnt[1];
  }
  return id;
}

// With an open picture of the same identity the answer depends on the first macroblock, since
// other parts may still be absent. The last stored picture is consulted only when none is open.
bool BaseLayerDecoder::alreadyDecoded(const SliceHeader& slice) const {
  const PictureIdentity id = identityOf(slice);
  if (pictureOpen_ && id == openIdentity_)
    return slice.first_mb_in_slice < decodedMbs_.size() && decodedMbs_[slice.first_mb_in_slice] != 0;
  return !pictureOpen_ && lastPictureValid_ && id == lastPicture_;
}

Status BaseLayerDecoder::decodeAvcSlice(const SliceHeader& slice, BitReadBuffer& bits, PictureSlot*& slot) {
  failureCause_.clear();
  const DpbSliceValues values = dpbValuesOf(slice);
  const PictureIdentity identity = identityOf(slice);
  int32_t topPoc = 0, bottomPoc = 0;
  const bool newPicture = !pictureOpen_ || !(identity == openIdentity_);
  if (newPicture) {
    if (pictureOpen_) H264_RETURN_ON_ERROR(closeOpenPicture());
    H264_RETURN_ON_ERROR(activateSequence(slice));
  }
  H264_RETURN_ON_ERROR(poc_.computePoc(*slice.sps(), values.poc, topPoc, bottomPoc));
  if (newPicture) {
    // The second field of a frame goes into the frame store of its first field.
    if (dpb_.pairsWithLastField(values))
      H264_RETURN_ON_ERROR(startSecondField(slice, values, topPoc, bottomPoc));
    else
      H264_RETURN_ON_ERROR(startFrame(slice, values, slot, topPoc, bottomPoc));
  }
  lastSlice_.emplace(slice);
  lastValues_ = values;
  markSliceGroup(slice);

  // Key pictures (use_base_prediction_flag) predict from base representations.
  Status status = dpb_.initSliceLists(values, lists_, slice.use_base_prediction_flag);
  if (status != Ok) return fail(status, "the reference picture list cannot be built");
  if ((slice.isP() || slice.isB()) && lists_.size[0] == 0)
    return fail(NotAvailable, "a P or B slice without any reference picture");
  deblockWhileDecoding_ = deblockWhileDecoding_ && deblocksWhileDecoding(slice);
  if (slice.sps()->mb_adaptive_frame_field_flag && !slice.field_pic_flag) {
    uint32_t count = 0;
    H264_RETURN_ON_ERROR(parseSlice(*lastSlice_, bits, count));
    H264_RETURN_ON_ERROR(decodeSlice(*lastSlice_, count));
  } else {
    H264_RETURN_ON_ERROR(parseAndDecodeSlice(*lastSlice_, bits));
  }
  printSliceLine(slice, PocCalculator::slicePoc(values.poc, topPoc, bottomPoc));
  if (layers_.checkPictureComplete(dpb_.current()->mbData)) return finishPicture();
  return Ok;
}

// A new sequence parameter set takes effect at an IDR picture: the pictures of the old sequence
// are output (or dropped by no_output_of_prior_pics_flag) and the buffer is sized again.
Status BaseLayerDecoder::activateSequence(const SliceHeader& slice) {
  const auto& sps = slice.spsShared();
  // The pointer comparison is the quick case. With equal geometry the new set still becomes the
  // active one, but no picture is flushed.
  if (activeSps_ != nullptr && (activeSps_ == sps || sameBufferGeometry(*activeSps_, *sps))) {
    activeSps_ = sps;
    return Ok;
  }
  if (activeSps_ != nullptr) {
    // Resizing discards the reference pictures, which a non-IDR slice could still need.
    if (!slice.isIdr()) return fail(Failed, "a non-IDR slice activates a sequence parameter set of another size");
    H264_RETURN_ON_ERROR(dpb_.flushForNewSequence(slice.no_output_of_prior_pics_flag));
  }
  Status status = dpb_.init(*sps);
  if (status != Ok) return fail(status, "the sequence parameter set asks for more than 16 reference frames");
  H264_RETURN_ON_ERROR(layers_.startLayerSlice(slice));
  activeSps_ = sps;
  return Ok;
}

Status BaseLayerDecoder::startFrame(const SliceHeader& slice, const DpbSliceValues& values, PictureSlot*& slot,
                                    int32_t topPoc, int32_t bottomPoc) {
  if (slot == nullptr) return Failed;
  // Refinement slices and the layers above read the levels again.
  dpb_.setKeepsLevels(handsUp_ || scalableUnitsSeen_ || refinementExpected_);
  Status status = dpb_.startPicture(values, slot, *slice.sps());
  if (status != Ok) return fail(status, "no frame store for the new picture");
  slot = nullptr;
  return openPicture(slice, values, topPoc, bottomPoc);
}

Status BaseLayerDecoder::startSecondField(const SliceHeader& slice, const DpbSliceValues& values, int32_t topPoc,
                                          int32_t bottomPoc) {
  H264_RETURN_ON_ERROR(dpb_.startSecondField(values));
  return openPicture(slice, values, topPoc, bottomPoc);
}

Status BaseLayerDecoder::openPicture(const SliceHeader& slice, const DpbSliceValues& values, int32_t topPoc,
                                     int32_t bottomPoc) {
  H264_RETURN_ON_ERROR(dpb_.setPicturePoc(values, topPoc, bottomPoc));
  pictureOpen_ = true;
  openIdentity_ = identityOf(slice);
  decodedMbs_.assign(slice.sps()->frameSizeInMbs(), 0);
  decodedPrefix_ = 0;
  deblockedMbs_ = 0;
  deblockWhileDecoding_ = true;
  context_.clearReceivedSliceGroups();
  return Ok;
}

// The slice group that holds first_mb_in_slice has received a slice of this picture.
void BaseLayerDecoder::markSliceGroup(const SliceHeader& slice) {
  if (slice.sliceGroupMap != nullptr)
    context_.markSliceGroupReceived(slice.sliceGroupMap->sliceGroupOf(slice.first_mb_in_slice));
}

// The parse loop: macroblock after macroblock of the slice's group until the reader reports the
// end of the slice data.
Status BaseLayerDecoder::parseSlice(const SliceHeader& slice, BitReadBuffer& bits, uint32_t& count) {
  const SliceGroupMap* map = slice.sliceGroupMap.get();
  MbDataControl& control = dpb_.current()->mbData;
  // Checked before the loop because the address indexes decodedMbs_ and the macroblock data.
  if (map == nullptr || slice.first_mb_in_slice >= map->picSizeInMbs())
    return fail(Failed, "first_mb_in_slice lies outside the picture");
  H264_RETURN_ON_ERROR(layers_.prepareSlice(slice, MbPass::Parse, control, lists_, *dpb_.currentTarget(lastValues_), &bits));
  MbParser& parser = layers_.parser();
  uint32_t address = slice.first_mb_in_slice;
  count = 0;
  try {
    for (;;) {
      MbAccess* access = nullptr;
      H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
      access->current->skipFlag = false;
      bool endOfSlice = false;
      Status status = parser.parseBase(*access, endOfSlice);
      if (status != Ok) return fail(status, "macroblock " + std::to_string(address) + " cannot be parsed");
      // Marked after a successful parse, so a macroblock that failed is not reported by
      // alreadyDecoded.
      decodedMbs_[address] = 1;
      ++count;
      if (endOfSlice) return Ok;
      // The next address follows the slice group, not raster order: with groups alternating by
      // macroblock, 4 could be followed by 6. A negative result means the group has no more
      // macroblocks.
      int32_t next = map->nextMbAddress(address);
      if (next < 0) return fail(Failed, "the slice data runs past the last macroblock of its slice group");
      address = static_cast<uint32_t>(next);
    }
  } catch (const BitReadBuffer::ReadStop&) {
    // The bit reader signals exhausted data by throwing; the exception is turned into a status
    // here so that it does not leave the decoder.
    return fail(Failed, "the slice data ends inside macroblock " + std::to_string(address));
  }
}

// Whether the picture of this slice can be deblocked row by row behind its decoding: a frame
// outside MBAFF, one slice group, no redundant slices (which may decode macroblocks again), no
// layer above (which takes the picture before the loop filter), no refinement to come (the
// picture is filtered once refined, its base representation before), no key picture, and the
// plain filter. One slice that cannot stops it for the rest of the picture; what was filtered
// stays as it is.
bool BaseLayerDecoder::deblocksWhileDecoding(const SliceHeader& slice) const {
  const PictureParameterSet& pps = *slice.pps();
  const LoopFilter& filter = layers_.loopFilter();
  return !slice.field_pic_flag && !slice.sps()->mb_adaptive_frame_field_flag && pps.num_slice_groups_minus1 == 0 &&
         !pps.redundant_pic_cnt_present_flag && !handsUp_ && !refinementExpected_ && !slice.use_base_prediction_flag &&
         !slice.sps()->rdco_deblocking && !filter.interLayerPass();
}

// Macroblock d is deblocked once every macroblock up to d + width + 1 is reconstructed: those
// are the ones whose samples its edges change and the ones whose intra prediction reads what
// they change (the rows below take their top neighbours unfiltered). The macroblocks are taken
// in address order, as the whole-picture filter takes them.
Status BaseLayerDecoder::deblockDecodedRows(MbDataControl& control, const Picture& target) {
  const uint32_t size = static_cast<uint32_t>(decodedMbs_.size());
  while (decodedPrefix_ < size && decodedMbs_[decodedPrefix_] != 0) ++decodedPrefix_;
  // A row at a time, which keeps the call out of the per-macroblock path.
  const uint32_t behind = control.widthInMbs() + 1;
  if (decodedPrefix_ < behind || decodedPrefix_ - behind < deblockedMbs_ + control.widthInMbs()) return Ok;
  const uint32_t end = decodedPrefix_ - behind;
  Status status = layers_.loopFilter().filterMacroblocks(control, target.planes(), deblockedMbs_, end, nullptr,
                                                         nullptr);
  if (status != Ok) return fail(status, "the deblocking filter failed");
  deblockedMbs_ = end;
  return Ok;
}

// Outside MBAFF frames the macroblocks are reconstructed a run at a time (a macroblock row's
// worth) right after the run is parsed, while their records are at hand, and the rows behind
// them deblocked: the same macroblocks in the same order as a parse loop followed by a
// reconstruction loop, since neither reads what the other writes of later macroblocks. The runs
// keep each stage's code in the caches for many macroblocks.
Status BaseLayerDecoder::parseAndDecodeSlice(const SliceHeader& slice, BitReadBuffer& bits) {
  const SliceGroupMap* map = slice.sliceGroupMap.get();
  MbDataControl& control = dpb_.current()->mbData;
  if (map == nullptr || slice.first_mb_in_slice >= map->picSizeInMbs())
    return fail(Failed, "first_mb_in_slice lies outside the picture");
  const Picture& target = *dpb_.currentTarget(lastValues_);
  H264_RETURN_ON_ERROR(layers_.prepareSlice(slice, MbPass::ParseAndDecode, control, lists_, target, &bits));
  bool reconstructInter = true;
  H264_RETURN_ON_ERROR(setUpReconstruction(slice, reconstructInter));
  MbParser& parser = layers_.parser();
  const size_t runLength = std::max<size_t>(control.widthInMbs(), 1);
  run_.clear();
  uint32_t address = slice.first_mb_in_slice;
  try {
    for (;;) {
      MbAccess* access = nullptr;
      H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
      access->current->skipFlag = false;
      bool endOfSlice = false;
      Status status = parser.parseBase(*access, endOfSlice);
      if (status != Ok) return fail(status, "macroblock " + std::to_string(address) + " cannot be parsed");
      decodedMbs_[address] = 1;
      // The access set up for parsing is the one reconstruction takes: the same neighbours, whose
      // modes (for the intra availability) were parsed before this macroblock.
      run_.push_back(*access);
      if (endOfSlice || run_.size() == runLength) {
        H264_RETURN_ON_ERROR(decodeRun(control, target, reconstructInter));
        if (endOfSlice) return Ok;
      }
      int32_t next = map->nextMbAddress(address);
      if (next < 0) return fail(Failed, "the slice data runs past the last macroblock of its slice group");
      address = static_cast<uint32_t>(next);
    }
  } catch (const BitReadBuffer::ReadStop&) {
    return fail(Failed, "the slice data ends inside macroblock " + std::to_string(address));
  }
}

// The reconstruction of the macroblocks parsed last, then the deblocking of the rows they
// complete.
Status BaseLayerDecoder::decodeRun(MbDataControl& control, const Picture& target, bool reconstructInter) {
  MbDecoder& decoder = layers_.decoder();
  for (MbAccess& access : run_) {
    Status status = decoder.decodeBase(access, reconstructInter);
    if (status != Ok)
      return fail(status, "macroblock " + std::to_string(access.address) + " cannot be reconstructed");
    control.releaseCoefficients(*access.current);
  }
  run_.clear();
  if (deblockWhileDecoding_) H264_RETURN_ON_ERROR(deblockDecodedRows(control, target));
  return Ok;
}

// Inter macroblocks are reconstructed also under constrained intra prediction, unless the stream
// has layers above this one: those decode from its intra macroblocks and inter residual alone
// (single-loop decoding), and its own pictures are not written.
Status BaseLayerDecoder::setUpReconstruction(const SliceHeader& slice, bool& reconstructInter) {
  MbDecoder& decoder = layers_.decoder();
  reconstructInter = true;
  if (handsUp_) {
    const Picture& frame = dpb_.current()->frame;
    H264_RETURN_ON_ERROR(handUpStorage_.residual.create(frame.width, frame.height));
    MbOutputs outputs = decoder.outputs();
    outputs.residual = handUpStorage_.residual.planes();
    if (slice.field_pic_flag) outputs.residual = outputs.residual.field(slice.bottom_field_flag ? 1 : 0);
    decoder.setOutputs(outputs);
    reconstructInter =
        qualityLayers_ || !slice.pps()->constrained_intra_pred_flag || slice.use_base_prediction_flag;
  }
  if (refinementExpected_) {
    // The prediction of every macroblock, to which the refined residual is added later.
    const Picture& frame = dpb_.current()->frame;
    H264_RETURN_ON_ERROR(prediction_.create(frame.width, frame.height));
    MbOutputs outputs = decoder.outputs();
    outputs.prediction = prediction_.planes();
    if (slice.field_pic_flag) outputs.prediction = outputs.prediction.field(slice.bottom_field_flag ? 1 : 0);
    decoder.setOutputs(outputs);
  }
  return Ok;
}

// The reconstruction loop over the macroblocks just parsed (MBAFF frames).
Status BaseLayerDecoder::decodeSlice(const SliceHeader& slice, uint32_t count) {
  const SliceGroupMap* map = slice.sliceGroupMap.get();
  MbDataControl& control = dpb_.current()->mbData;
  const Picture& target = *dpb_.currentTarget(lastValues_);
  H264_RETURN_ON_ERROR(layers_.prepareSlice(slice, MbPass::Decode, control, lists_, target, nullptr));
  MbDecoder& decoder = layers_.decoder();
  bool reconstructInter = true;
  H264_RETURN_ON_ERROR(setUpReconstruction(slice, reconstructInter));
  int32_t address = static_cast<int32_t>(slice.first_mb_in_slice);
  for (uint32_t i = 0; i < count && address >= 0; ++i) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(static_cast<uint32_t>(address), access));
    Status status = decoder.decodeBase(*access, reconstructInter);
    if (status != Ok) return fail(status, "macroblock " + std::to_string(address) + " cannot be reconstructed");
    control.releaseCoefficients(*access->current);
    address = map->nextMbAddress(static_cast<uint32_t>(address));
  }
  return Ok;
}

Status BaseLayerDecoder::finishPicture() {
  FrameStore* store = dpb_.current();
  if (store == nullptr || !lastSlice_) return Failed;
  // Macroblocks no slice reached are reset before the layer above or a refinement reads them.
  store->mbData.finishPicture();
  if (handsUp_) H264_RETURN_ON_ERROR(handUpTexture(*store));
  refinedUp_.available = false;
  pictureOpen_ = false;
  lastPicture_ = openIdentity_;
  lastPictureValid_ = true;
  // In an access unit with refinement slices the picture waits for them.
  if (refinementExpected_ && !lastValues_.poc.field_pic_flag) {
    awaitingClose_ = true;
    return Ok;
  }
  return storeCompletePicture();
}

// The loop filter, the borders and storage of a complete picture (its refinement applied).
Status BaseLayerDecoder::storeCompletePicture() {
  FrameStore* store = dpb_.current();
  if (store == nullptr || !lastSlice_) return Failed;
  const Picture& picture = *dpb_.currentTarget(lastValues_);
  H264_RETURN_ON_ERROR(layers_.prepareSlice(*lastSlice_, MbPass::WholePicture, store->mbData, lists_, picture, nullptr));
  H264_RETURN_ON_ERROR(filterPicture(*store, picture));
  if (handsUp_) H264_RETURN_ON_ERROR(handUpDeblockedTexture(*store));
  if (refinedUp_.available && refinedUp_.control == &store->mbData && !refinedUp_.constrainedIntraPred) {
    H264_RETURN_ON_ERROR(refinedStorage_.deblockedTexture.create(picture.width, picture.height));
    H264_RETURN_ON_ERROR(copyPlanes(store->frame.planes(), refinedStorage_.deblockedTexture.planes()));
    refinedUp_.deblockedTexture = refinedStorage_.deblockedTexture.planes();
  }
  // A field's rows are in place for the second field and later pictures to read.
  extendBorders(store->frame);
  if (qualityLayers_ && !lastValues_.poc.field_pic_flag) {
    H264_RETURN_ON_ERROR(takeover_.create(store->frame.width, store->frame.height));
    H264_RETURN_ON_ERROR(copyPlanes(store->frame.planes(), takeover_.planes()));
    takeoverPlanes_ = takeover_.planes();
    takeoverPoc_ = std::min(store->topPoc, store->bottomPoc);
  }
  H264_RETURN_ON_ERROR(dpb_.storePicture(lastValues_, poc_));
  // After a key picture the base representations it makes obsolete are removed.
  if (lastSlice_->use_base_prediction_flag && lastValues_.poc.nal_ref_idc != 0) {
    const RefPicMarking& marking = lastSlice_->baseMarking;
    MemoryManagementCommand commands[RefPicMarking::MaxCommands];
    const uint32_t count = std::min<uint32_t>(marking.count, RefPicMarking::MaxCommands);
    for (uint32_t i = 0; i < count; ++i)
      commands[i] = {marking.commands[i].memory_management_control_operation, marking.commands[i].value1,
                     marking.commands[i].value2};
    Status status =
        dpb_.markBaseRepresentations(lastValues_, lastSlice_->adaptive_ref_pic_marking_mode_flag, commands, count);
    if (status != Ok) return fail(status, "the marking of base representations cannot be carried out");
  }
  return Ok;
}

// The deblocking filter over the whole picture; nothing to do when every slice disables it. A
// picture deblocked while it was decoded has its last rows left.
Status BaseLayerDecoder::filterPicture(FrameStore& store, const Picture& target) {
  MbDataControl& control = store.mbData;
  if (deblockWhileDecoding_) {
    Status status = layers_.loopFilter().filterMacroblocks(control, target.planes(), deblockedMbs_,
                                                           static_cast<uint32_t>(decodedMbs_.size()),
                                                           lastSlice_->sliceGroupMap.get(), context_.sliceGroupReceived);
    if (status != Ok) return fail(status, "the deblocking filter failed");
    return Ok;
  }
  bool filtered = false;
  for (int32_t i = 0; i < control.sliceCount() && !filtered; ++i)
    filtered = control.sliceData(i).disableDeblockingFilterIdc != 1;
  if (!filtered) return Ok;
  Status status =
      layers_.loopFilter().filterPicture(control, target, lastSlice_->sliceGroupMap.get(),
                                         context_.sliceGroupReceived);
  if (status != Ok) return fail(status, "the deblocking filter failed");
  return Ok;
}

// The picture before the loop filter is what IntraBase macroblocks of the layer above take; the
// frame's own samples may be reused once the picture buffer releases it, so they are copied.
Status BaseLayerDecoder::handUpTexture(const FrameStore& store) {
  const Picture& frame = store.frame;
  // A picture started before the layers above were known hands up its levels all the same.
  H264_RETURN_ON_ERROR(const_cast<MbDataControl&>(store.mbData).provideLevels());
  H264_RETURN_ON_ERROR(handUpStorage_.texture.create(frame.width, frame.height));
  H264_RETURN_ON_ERROR(copyPlanes(frame.planes(), handUpStorage_.texture.planes()));
  handUp_.available = true;
  handUp_.avc = true;
  handUp_.poc = lastValues_.poc.field_pic_flag ? (lastValues_.poc.bottom_field_flag ? store.bottomPoc : store.topPoc)
                                               : std::min(store.topPoc, store.bottomPoc);
  handUp_.fieldPicture = lastValues_.poc.field_pic_flag;
  handUp_.topPoc = store.topPoc;
  handUp_.bottomPoc = store.bottomPoc;
  handUp_.dependencyId = 0;
  handUp_.qualityLevel = 0;
  handUp_.widthInMbs = static_cast<uint32_t>(frame.width / 16);
  handUp_.heightInMbs = static_cast<uint32_t>(frame.height / 16);
  handUp_.constrainedIntraPred = lastSlice_->pps()->constrained_intra_pred_flag;
  handUp_.header = std::make_shared<const SliceHeader>(*lastSlice_);
  handUp_.control = &store.mbData;
  handUp_.texture = handUpStorage_.texture.planes();
  handUp_.deblockedTexture = {};
  handUp_.residual = handUpStorage_.residual.planes();
  keepListPocs(lists_, handUp_);
  return Ok;
}

// A layer of another size up-samples the deblocked picture; under constrained intra prediction
// only the intra macroblocks are filtered, with the inter-layer parameters, when a layer asks.
Status BaseLayerDecoder::handUpDeblockedTexture(const FrameStore& store) {
  handUp_.source = this;
  if (handUp_.constrainedIntraPred) return Ok;
  const Picture& frame = store.frame;
  H264_RETURN_ON_ERROR(handUpStorage_.deblockedTexture.create(frame.width, frame.height));
  H264_RETURN_ON_ERROR(copyPlanes(frame.planes(), handUpStorage_.deblockedTexture.planes()));
  handUp_.deblockedTexture = handUpStorage_.deblockedTexture.planes();
  return Ok;
}

Status BaseLayerDecoder::makeDeblockedTexture(const InterLayerPicture& picture) {
  if ((&picture != &handUp_ && &picture != &refinedUp_) || picture.control == nullptr || picture.header == nullptr)
    return Failed;
  InterLayerStorage& storage = &picture == &handUp_ ? handUpStorage_ : refinedStorage_;
  InterLayerPicture& up = &picture == &handUp_ ? handUp_ : refinedUp_;
  H264_RETURN_ON_ERROR(storage.deblockedTexture.create(picture.texture.width, picture.texture.height));
  const TexturePlanes work = storage.deblockedTexture.planes();
  H264_RETURN_ON_ERROR(copyPlanes(picture.texture, work));
  LoopFilter& filter = layers_.loopFilter();
  filter.setInterLayerPass(true);
  // A field picture is filtered on its own rows, with its own header.
  MbDataControl& control = *const_cast<MbDataControl*>(picture.control);
  H264_RETURN_ON_ERROR(control.initSlice(*picture.header, MbPass::WholePicture));
  const TexturePlanes view = picture.fieldPicture ? work.field(picture.header->bottom_field_flag ? 1 : 0) : work;
  Status status = filter.filterPicture(control, view, picture.header->sliceGroupMap.get(), nullptr);
  filter.setInterLayerPass(false);
  if (status != Ok) return fail(status, "the base layer's intra texture cannot be filtered");
  up.deblockedTexture = work;
  return Ok;
}

Status BaseLayerDecoder::closeOpenPicture() {
  if (!pictureOpen_) return Ok;
  H264_RETURN_ON_ERROR(finishPicture());
  return closeRefinablePicture(nullptr);
}

Status BaseLayerDecoder::flush() {
  H264_RETURN_ON_ERROR(closeOpenPicture());
  H264_RETURN_ON_ERROR(closeRefinablePicture(nullptr));
  return dpb_.flushAll();
}

void BaseLayerDecoder::printSliceLine(const SliceHeader& slice, int32_t poc) const {
  const char* structure = !slice.field_pic_flag ? "Frame" : slice.bottom_field_flag ? "BotFd" : "TopFd";
  const char type = slice.slice_type == 0 ? 'P' : slice.slice_type == 1 ? 'B' : 'I';
  const int qp = static_cast<int>(slice.pps()->picInitQp) + slice.slice_qp_delta;
  messages_->printOutput("  %s %4d ( LId 0, TL X, QL 0, AVC-%c, BId 1, AP 0, QP%3d )\n", structure, poc, type, qp);
}

}  // namespace h264
