/*
 * Synthesises small H.264 scalable streams in memory and cuts a byte stream back into its units.
 * Header helpers feed the slice and prefix helpers, which, like the parameter set and SEI helpers,
 * return a bare NAL unit without a start code. The builder frames such units and keeps both the
 * joined bytes and the separate units, so that a test can compare an extractor's output with its
 * input unit by unit. Writer failures surface through gtest's EXPECT_EQ, so gtest has to be
 * included ahead of this header.
 */
#pragma once
// Small scalable byte streams for the extractor's tests, built with the library's writers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_unit.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"
#include "syntax/sequence_parameter_set.h"

namespace sievetest {

using Bytes = std::vector<uint8_t>;

// One layer of the scalability information message.
struct LayerSpec {
  uint32_t D = 0, T = 0, Q = 0;
  uint32_t widthInMbs = 11, heightInMbs = 9;
  // In 1/256 pictures per second: 30 * 256 = 7680 stands for 30 Hz.
  uint32_t frameRate256 = 30 * 256;  // avg_frm_rate
  uint32_t bitRate = 0;              // avg_bitrate; bitrate information is sent when not 0
  // How far below this layer's own id the layers it directly depends on lie. Ids are indices into
  // the list, so deltas {2, 3} at index 4 name layers 2 and 1.
  std::vector<uint32_t> dependencyDeltas;
};

inline std::unique_ptr<h264::ScalableSEI> scalableSei(const std::vector<LayerSpec>& layers) {
  auto sei = std::make_unique<h264::ScalableSEI>();
  // At least one layer is needed: an empty list would wrap this to 0xFFFFFFFF.
  sei->num_layers_minus1 = static_cast<uint32_t>(layers.size()) - 1;
  for (uint32_t i = 0; i < layers.size(); ++i) {
    const LayerSpec& l = layers[i];
    sei->layer_id[i] = i;
    sei->dependency_id[i] = l.D;
    sei->temporal_level[i] = l.T;
    sei->quality_level[i] = l.Q;
    sei->profile_level_info_present_flag[i] = true;
    sei->layer_profile_idc[i] = l.D == 0 && l.Q == 0 ? 66 : 83;
    sei->layer_level_idc[i] = 30;
    sei->bitrate_info_present_flag[i] = l.bitRate != 0;
    sei->avg_bitrate[i] = l.bitRate;
    sei->max_bitrate_layer[i] = l.bitRate;
    sei->frm_rate_info_present_flag[i] = true;
    sei->avg_frm_rate[i] = l.frameRate256;
    sei->frm_size_info_present_flag[i] = true;
    sei->frm_width_in_mbs_minus1[i] = l.widthInMbs - 1;
    sei->frm_height_in_mbs_minus1[i] = l.heightInMbs - 1;
    sei->sub_region_layer_flag[i] = true;
    sei->layer_dependency_info_present_flag[i] = true;
    sei->num_directly_dependent_layers[i] = static_cast<uint32_t>(l.dependencyDeltas.size());
    for (size_t k = 0; k < l.dependencyDeltas.size(); ++k) sei->directly_dependent_layers_id_delta[i][k] = l.dependencyDeltas[k];
    sei->init_parameter_sets_info_present_flag[i] = true;
  }
  return sei;
}

inline Bytes seiUnit(const h264::SeiMessage& message) {
  Bytes unit;
  EXPECT_EQ(h264::writeSeiUnit(message, unit), ::h264::Ok);
  return unit;
}

inline Bytes spsUnit(uint32_t id, uint32_t profile, uint32_t widthInMbs = 11, uint32_t heightInMbs = 9) {
  h264::SequenceParameterSet sps;
  sps.profile_idc = profile;
  sps.level_idc = 30;
  sps.seq_parameter_set_id = id;
  sps.log2MaxFrameNum = 8;
  // Type 2 ties output order to decoding order, so slice headers need no picture order count.
  sps.pic_order_cnt_type = 2;
  sps.num_ref_frames = 1;
  sps.frameWidthInMbs = widthInMbs;
  sps.frameHeightInMbs = heightInMbs;
  Bytes unit;
  EXPECT_EQ(sps.writeNalUnit(unit), ::h264::Ok);
  return unit;
}

inline Bytes ppsUnit(uint32_t id, uint32_t spsId, uint32_t sliceGroupsMinus1 = 0) {
  h264::PictureParameterSet pps;
  pps.pic_parameter_set_id = id;
  pps.seq_parameter_set_id = spsId;
  pps.num_slice_groups_minus1 = sliceGroupsMinus1;
  pps.slice_group_map_type = 2;
  for (uint32_t g = 0; g < sliceGroupsMinus1; ++g) {
    // Map type 2 has one rectangle per slice group except the last, which is the background;
    // corners 0 and 0 make the rectangle macroblock 0 alone.
    pps.top_left[g] = 0;
    pps.bottom_right[g] = 0;
  }
  pps.numRefIdxL0Active = 1;
  pps.numRefIdxL1Active = 1;
  Bytes unit;
  EXPECT_EQ(pps.writeNalUnit(unit), ::h264::Ok);
  return unit;
}

// A slice whose header holds first_mb_in_slice, slice_type and pic_parameter_set_id, followed by
// filler bytes so that the unit has `size` bytes (emulation prevention cannot arise: no filler
// byte is zero).
inline Bytes sliceUnit(const h264::NalUnitHeader& header, uint32_t sliceType, uint32_t ppsId, uint32_t size,
                       uint32_t firstMb = 0) {
  h264::BitWriteBuffer bits;
  if (header.tl0_pic_idx_present_flag) bits.writeCode(0, 8);
  bits.writeUe(firstMb);
  bits.writeUe(sliceType);
  bits.writeUe(ppsId);
  bits.writeAlignmentBits();
  Bytes rbsp = bits.bytes();
  // The header counts towards size: for 160 with a one-byte header the payload is filled to 158
  // bytes and the closing 0x80 completes the unit. A size below the minimum gives a longer unit.
  uint32_t headerBytes = h264::hasHeaderExtension(header.nal_unit_type) ? 4 : 1;
  uint8_t fill = 0x5A;
  while (rbsp.size() + headerBytes + 1 < size) rbsp.push_back(fill++ | 0x11);
  // Stop bit and alignment zeros in one byte; being nonzero, it also survives the trailing zero
  // removal in splitUnits.
  rbsp.push_back(0x80);
  return h264::makeNalUnit(header, rbsp);
}

inline h264::NalUnitHeader avcHeader(uint32_t nalRefIdc, bool idr) {
  h264::NalUnitHeader h;
  h.nal_ref_idc = nalRefIdc;
  h.nal_unit_type = idr ? h264::NalType::IdrSlice : h264::NalType::Slice;
  return h;
}

inline h264::NalUnitHeader scalableHeader(uint32_t type, uint32_t D, uint32_t T, uint32_t Q, bool discardable = false,
                                          uint32_t priority = 0) {
  h264::NalUnitHeader h;
  h.nal_ref_idc = Q == 0 ? 2 : 0;
  h.nal_unit_type = type;
  h.dependency_id = D;
  h.temporal_level = T;
  h.quality_level = Q;
  h.discardable_flag = discardable;
  h.priority_id = priority;
  h.layer_base_flag = D == 0 && Q == 0;
  return h;
}

inline Bytes prefixUnit(uint32_t T, bool discardable = false, uint32_t nalRefIdc = 2) {
  h264::NalUnitHeader h = scalableHeader(h264::NalType::Prefix, 0, T, 0, discardable);
  // Replaces the 2 that scalableHeader gives to Q 0, so that a prefix ahead of a non-reference
  // slice can carry 0.
  h.nal_ref_idc = nalRefIdc;
  Bytes rbsp = {0x80};
  return h264::makeNalUnit(h, rbsp);
}

// The units of a stream and how they are framed.
class StreamBuilder {
 public:
  // Three zeros and the 1 form a four-byte start code, two zeros the short form. Trailing zeros go
  // into the byte stream only, not into the kept unit.
  void add(const Bytes& unit, int startCodeZeros = 3, int trailingZeros = 0) {
    for (int i = 0; i < startCodeZeros; ++i) bytes_.push_back(0);
    bytes_.push_back(1);
    units_.push_back(unit);
    bytes_.insert(bytes_.end(), unit.begin(), unit.end());
    for (int i = 0; i < trailingZeros; ++i) bytes_.push_back(0);
  }
  const Bytes& bytes() const { return bytes_; }
  const std::vector<Bytes>& units() const { return units_; }

 private:
  Bytes bytes_;
  std::vector<Bytes> units_;
};

// The units of a byte stream (the bytes between start codes, trailing zeros removed).
inline std::vector<Bytes> splitUnits(const Bytes& stream) {
  std::vector<Bytes> units;
  size_t i = 0;
  // Looks for the three-byte form; the extra zero of a four-byte code falls to the unit before and
  // is trimmed with its trailing zeros. In 00 00 00 01 67 00 00 00 01 68 the first unit ends up as
  // 67 alone.
  auto startCodeAt = [&](size_t k) { return k + 2 < stream.size() && stream[k] == 0 && stream[k + 1] == 0 && stream[k + 2] == 1; };
  while (i < stream.size() && !startCodeAt(i)) ++i;
  while (i < stream.size()) {
    size_t begin = i + 3;
    size_t end = begin;
    while (end < stream.size() && !startCodeAt(end)) ++end;
    size_t last = end;
    while (last > begin && stream[last - 1] == 0) --last;
    units.emplace_back(stream.begin() + static_cast<long>(begin), stream.begin() + static_cast<long>(last));
    i = end;
  }
  return units;
}

}  // namespace sievetest
