/*
 * Carries a lost picture from the model's expectation to a decodable slice header. The expectation
 * is packed into a marker unit that can travel among ordinary units; when the marker comes up for
 * decoding, its fields are read back and a header is built from them and the group structure.
 * Slice type, reference marking and list order are all derived from the picture's POC and place in
 * its group. The method is chosen last, from the finished header and the state of the base layer.
 */
#include "decoder/concealment_header.h"

#include "bitstream/nal_unit.h"
#include "decoder/concealment_model.h"

namespace h264 {

namespace {

// Must match the number of bytes that makeLostSliceMarker lists, as the reader indexes up to byte
// 9 on the strength of it.
constexpr uint32_t MarkerSize = 11;

void operation1(RefPicMarking& marking, uint32_t differenceMinus1) {
  // Commands beyond the capacity of the array are dropped silently.
  if (marking.count >= RefPicMarking::MaxCommands) return;
  RefPicMarking::Command& command = marking.commands[marking.count++];
  command.memory_management_control_operation = 1;
  command.value1 = differenceMinus1;
}

}  // namespace

std::vector<uint8_t> makeLostSliceMarker(const ExpectedPicture& picture, bool avcBase) {
  const bool avcSlice = picture.layer == 0 && avcBase;
  // The unsigned cast makes a negative POC wrap, so -2 is stored as 0xFFFE. The bytes hold neither
  // the full POC nor the IDR property; the collector restores both from the picture it remembered.
  const uint32_t poc = static_cast<uint32_t>(picture.poc) & 0xFFFF;
  return {static_cast<uint8_t>(avcSlice ? NalType::Slice : NalType::ScalableSlice),
          0xCE,
          0xFA,
          0xAD,
          0xDE,
          static_cast<uint8_t>(picture.frameNum & 0xFF),
          static_cast<uint8_t>((picture.frameNum >> 8) & 0xFF),
          static_cast<uint8_t>(poc & 0xFF),
          static_cast<uint8_t>(poc >> 8),
          static_cast<uint8_t>(picture.temporalLevel),
          0};
}

bool readLostSliceMarker(const uint8_t* unit, uint32_t size, MarkerFields& fields) {
  // On failure the fields are left as they were.
  if (unit == nullptr || size < MarkerSize || !isLostSliceMarker(unit, size)) return false;
  fields.nalUnitType = unit[0] & 0x1F;
  fields.frameNum = unit[5] | uint32_t{unit[6]} << 8;
  fields.poc = unit[7] | uint32_t{unit[8]} << 8;
  fields.temporalLevel = unit[9];
  return true;
}

Status buildConcealmentHeader(const SliceHeader& layerTemplate, const LostPictureFacts& lost,
                              std::unique_ptr<SliceHeader>& header) {
  if (layerTemplate.sps() == nullptr || layerTemplate.pps() == nullptr) return Failed;
  H264_RETURN_ON_ERROR(SliceHeader::create(layerTemplate.spsShared(), layerTemplate.ppsShared(), header));
  SliceHeader& h = *header;
  const SequenceParameterSet& sps = *h.sps();
  h.concealed = true;
  const bool scalable = lost.nalUnitType == NalType::ScalableSlice || lost.nalUnitType == NalType::ScalableIdrSlice;
  h.nal_unit_type = lost.idr ? (scalable ? NalType::ScalableIdrSlice : NalType::IdrSlice)
                             : (scalable ? NalType::ScalableSlice : NalType::Slice);
  h.dependency_id = scalable && lost.layer != 0 ? 1 : 0;
  h.base_id = -1;
  h.baseDependencyId = -1;
  h.baseQualityLevel = 0;
  h.temporal_level = lost.temporalLevel;
  h.quality_level = 0;
  h.first_mb_in_slice = 0;
  h.fgs_frag_flag = false;
  h.fgs_last_frag_flag = true;
  h.frame_num = lost.frameNum % sps.maxFrameNum();
  const int64_t maxLsb = int64_t{1} << sps.log2MaxPicOrderCntLsb;
  // Wraps a negative POC into range: -2 with 16 lsb values gives 14.
  const int64_t lsb = ((lost.poc % maxLsb) + maxLsb) % maxLsb;
  h.pic_order_cnt_lsb = static_cast<uint32_t>(lsb);
  h.adaptive_prediction_flag = true;
  h.direct_spatial_mv_pred_flag = false;
  h.num_ref_idx_active_override_flag = true;
  h.numRefIdxL0Active = 1;
  h.numRefIdxL1Active = 1;
  // No loop filter for concealed pictures (their samples are copies or predictions).
  h.deblocking.disable_deblocking_filter_idc = 1;

  const uint32_t t = lost.temporalLevels;
  const uint32_t topG = lost.topGroupSize;
  // A layer with fewer temporal levels than the top one has its pictures 2^shift POC steps apart:
  // 4 top levels and 3 here give a shift of 1, so POC 6 is position 3.
  const uint32_t shift = lost.topLevels >= t ? lost.topLevels - t : 0;
  const int64_t g = lsb % topG;
  const int64_t positionInGroup = g >> shift;
  const int64_t spacing = int64_t{1} << (t >= lost.temporalLevel ? t - lost.temporalLevel : 0);
  // False for the layer's highest temporal level, whose pictures are not references. With shift 0,
  // POC 6 gets nal_ref_idc 1 as a B slice and POC 5 gets 0.
  const bool notTopLevel = lsb % (int64_t{2} << shift) == 0;
  // A picture also counts as key when its later reference would lie beyond the group. At position
  // 8, level 1 of 4, the spacing is 8: a group of 16 still reaches position 16, but one of 11 has
  // only 3 pictures left, so a P slice is used.
  const bool keyPosition = lost.poc % topG == 0 || int64_t{lost.picturesPerGroup} - positionInGroup < spacing;
  if (!keyPosition && g != 0) {
    h.slice_type = SliceType::B;
    h.nal_ref_idc = notTopLevel ? 1 : 0;
  } else {
    h.slice_type = SliceType::P;
    h.nal_ref_idc = notTopLevel ? 3 : 2;
  }
  h.idr_pic_id = 0;
  if (lost.idr) {
    h.slice_type = SliceType::P;
    h.nal_ref_idc = 3;
    return Ok;
  }
  if (!keyPosition) return Ok;
  h.slice_type = SliceType::P;
  h.nal_ref_idc = 3;
  // A key picture keeps the previous key picture and drops the other references of the group
  // before (and the key picture before that).
  const int64_t m = lost.poc / topG;
  // In group 1 the flag is set without commands, so no reference is dropped, not even by the
  // sliding window.
  h.adaptive_ref_pic_buffering_mode_flag = m != 0;
  const int64_t groupSize = int64_t{1} << t;
  if (m > 1) {
    if (groupSize == 1) {
      operation1(h.marking, 1);
    } else {
      // With 16 pictures per group, n runs from 6 to 0 and drops the seven B references, which are
      // the last seven frame_num values before this picture.
      for (int64_t n = groupSize / 2 - 2; n >= 0; --n) operation1(h.marking, static_cast<uint32_t>(n));
      // Drops the key picture before the previous one. A full group of 16 uses 8 frame_num values,
      // so it lies 16 back (value 15); in group 2 it is the IDR picture, only 9 back (value 8).
      operation1(h.marking, static_cast<uint32_t>(m > 2 ? groupSize - 1 : groupSize / 2));
    }
  }
  if (m >= 2) {
    // List 0 begins with the previous key picture.
    RefPicListReordering& reordering = h.reordering[0];
    reordering.ref_pic_list_reordering_flag = true;
    reordering.commandCount = 1;
    reordering.commands[0].remapping_of_pic_nums_idc = 0;
    // The value is the frame_num distance minus 1: with 16 pictures per group the previous key
    // picture is 8 back, hence 7.
    reordering.commands[0].value = lost.picturesPerGroup <= 1 ? 0 : lost.picturesPerGroup / 2 - 1;
    // The end marker is not included in commandCount.
    reordering.commands[1].remapping_of_pic_nums_idc = 3;
  }
  return Ok;
}

uint32_t chooseConcealmentMode(SliceHeader& header, uint32_t& layerMode, bool baseConcealed, uint32_t layerLevels,
                               uint32_t baseLevels) {
  if (header.concealed && header.dependency_id == 0) {
    // Layer 0 of a scalable base has no base to conceal from.
    if (layerMode == ConcealmentMode::FromBaseLayer) layerMode = ConcealmentMode::Skip;
    header.base_id = -1;
    header.baseDependencyId = -1;
    return layerMode == ConcealmentMode::Skip && header.use_base_prediction_flag ? ConcealmentMode::Copy : layerMode;
  }
  // A slice that did arrive is still concealed when the base picture it depends on was itself
  // concealed.
  if (!header.concealed && (header.baseDependencyId < 0 || !baseConcealed)) return ConcealmentMode::Off;
  uint32_t mode = layerMode;
  if (mode == ConcealmentMode::Off) return mode;
  const int64_t poc = header.pic_order_cnt_lsb;
  const uint32_t levelsAbove = layerLevels > baseLevels ? layerLevels - baseLevels : 0;
  // The base layer has a picture only at every 2^levelsAbove-th POC: with 4 levels over 3, POC 6
  // can use it and POC 5 is copied.
  if (mode == ConcealmentMode::FromBaseLayer && poc % (int64_t{1} << levelsAbove) != 0) mode = ConcealmentMode::Copy;
  // Tests the configured layerMode, as mode may already have become Copy. With the base-layer
  // method and a decoded base, the flag alone does not force a copy.
  if (header.use_base_prediction_flag && (baseConcealed || layerMode == ConcealmentMode::Skip))
    mode = ConcealmentMode::Copy;
  // Comes after both overrides, so a header that ends up copied or skipped keeps its base fields.
  if (mode == ConcealmentMode::FromBaseLayer) {
    header.base_id = 0;
    header.baseDependencyId = 0;
    header.baseQualityLevel = 0;
  }
  return mode;
}

}  // namespace h264
