/*
 * Converts a picture parameter set between its H.264 payload bits and a record of fields, in both
 * directions. read guards readPayload, which takes the elements in bitstream order and leaves the
 * slice group part to readSliceGroups; write and writeSliceGroups repeat that order, so a change
 * on one side needs its match on the other. writeNalUnit wraps what write produces into a whole
 * NAL unit. The reference counts and the initial QP are held with their offsets already added, and
 * the writer takes them off again. A read that fails leaves the fields taken so far in place, so
 * use the record only after Ok.
 */
#include "syntax/picture_parameter_set.h"

#include <new>

#include "bitstream/nal_unit.h"
#include "syntax/level_limits.h"
#include "syntax/range_check.h"

namespace h264 {

namespace {

// With the 26 that readPayload adds, these bounds put picInitQp in 0 to 51, the upper limit that
// write tests.
constexpr int32_t MinPicInitQpMinus26 = -26;
constexpr int32_t MaxPicInitQpMinus26 = 25;
constexpr int32_t MaxChromaQpIndexOffset = 12;

}  // namespace

// Equals the rounded-up base-2 logarithm of the group count for two to eight groups: five groups
// (argument 4) have ids 0 to 4, which need 3 bits. An argument above 7 still gives 3, so callers
// must bound the count first; readPayload and write both do.
uint32_t sliceGroupIdBits(uint32_t num_slice_groups_minus1) {
  if (num_slice_groups_minus1 <= 1) return 1;
  if (num_slice_groups_minus1 <= 3) return 2;
  return 3;
}

// On a failed allocation pps keeps what it held. A new set has ids of ~0u and reference counts of
// 0, which write refuses until they are filled in.
Status PictureParameterSet::create(std::shared_ptr<PictureParameterSet>& pps) {
  try {
    pps = std::make_shared<PictureParameterSet>();
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  return Ok;
}

// Turns the two exceptions that parsing can raise into a status: ReadStop from the bit reader, and
// bad_alloc, which growing slice_group_id can throw. The unit type is stored first, so it is set
// even when the payload fails.
Status PictureParameterSet::read(HeaderSymbolReadInterface& reader, uint32_t unitType) {
  nalUnitType = unitType;
  try {
    return readPayload(reader);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  } catch (const std::bad_alloc&) {
    return Failed;
  }
}

Status PictureParameterSet::readPayload(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(pic_parameter_set_id, "PPS: pic_parameter_set_id"));
  H264_RETURN_ON_ERROR(checkRange(pic_parameter_set_id, 0, MaxPpsId, "PPS: pic_parameter_set_id"));
  H264_RETURN_ON_ERROR(reader.readUe(seq_parameter_set_id, "PPS: seq_parameter_set_id"));
  H264_RETURN_ON_ERROR(checkRange(seq_parameter_set_id, 0, MaxSpsId, "PPS: seq_parameter_set_id"));
  H264_RETURN_ON_ERROR(reader.readFlag(entropy_coding_mode_flag, "PPS: entropy_coding_mode_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(pic_order_present_flag, "PPS: pic_order_present_flag"));
  H264_RETURN_ON_ERROR(reader.readUe(num_slice_groups_minus1, "PPS: num_slice_groups_minus1"));
  // Must come before readSliceGroups, whose loops index arrays of MaxSliceGroups entries with this
  // count: the largest value accepted, 7, reaches the last element.
  H264_RETURN_ON_ERROR(checkRange(num_slice_groups_minus1, 0, MaxSliceGroups - 1, "PPS: num_slice_groups_minus1"));
  if (num_slice_groups_minus1 > 0) H264_RETURN_ON_ERROR(readSliceGroups(reader));

  uint32_t value = 0;
  H264_RETURN_ON_ERROR(reader.readUe(value, "PPS: num_ref_idx_l0_active_minus1"));
  H264_RETURN_ON_ERROR(checkRange(value, 0, MaxNumRefIdxActive - 1, "PPS: num_ref_idx_l0_active_minus1"));
  // Held as a count: a coded 0 becomes 1 and a coded 31 becomes 32. A 0 in the field therefore
  // means it was never set.
  numRefIdxL0Active = value + 1;
  H264_RETURN_ON_ERROR(reader.readUe(value, "PPS: num_ref_idx_l1_active_minus1"));
  H264_RETURN_ON_ERROR(checkRange(value, 0, MaxNumRefIdxActive - 1, "PPS: num_ref_idx_l1_active_minus1"));
  numRefIdxL1Active = value + 1;
  H264_RETURN_ON_ERROR(reader.readFlag(weighted_pred_flag, "PPS: weighted_pred_flag"));
  H264_RETURN_ON_ERROR(reader.readCode(weighted_bipred_idc, 2, "PPS: weighted_bipred_idc"));

  int32_t signedValue = 0;
  H264_RETURN_ON_ERROR(reader.readSe(signedValue, "PPS: pic_init_qp_minus26"));
  H264_RETURN_ON_ERROR(checkRange(signedValue, MinPicInitQpMinus26, MaxPicInitQpMinus26, "PPS: pic_init_qp_minus26"));
  // The range check above keeps the sum from going negative, so the cast cannot wrap: -26 gives 0,
  // 0 gives 26.
  picInitQp = static_cast<uint32_t>(signedValue + 26);
  H264_RETURN_ON_ERROR(reader.readSe(pic_init_qs_minus26, "PPS: pic_init_qs_minus26"));
  H264_RETURN_ON_ERROR(reader.readSe(chroma_qp_index_offset, "PPS: chroma_qp_index_offset"));
  H264_RETURN_ON_ERROR(checkRange(chroma_qp_index_offset, -MaxChromaQpIndexOffset, MaxChromaQpIndexOffset,
                                  "PPS: chroma_qp_index_offset"));
  H264_RETURN_ON_ERROR(reader.readFlag(deblocking_filter_parameters_present_flag,
                                       "PPS: deblocking_filter_parameters_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(constrained_intra_pred_flag, "PPS: constrained_intra_pred_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(redundant_pic_cnt_present_flag, "PPS: redundant_pic_cnt_present_flag"));

  // No flag announces the tail; only payload left before the trailing bits shows that it is there.
  // Without it the tail fields are not touched, so a fresh object keeps its defaults and
  // crQpIndexOffset falls back to chroma_qp_index_offset.
  tailPresent = reader.moreRbspData();
  if (!tailPresent) return Ok;
  H264_RETURN_ON_ERROR(reader.readFlag(transform_8x8_mode_flag, "PPS: transform_8x8_mode_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(pic_scaling_matrix_present_flag, "PPS: pic_scaling_matrix_present_flag"));
  // The 8x8 flag has to be read by now, as it decides whether two 8x8 lists follow the six 4x4
  // ones.
  if (pic_scaling_matrix_present_flag) H264_RETURN_ON_ERROR(scalingMatrix.read(reader, transform_8x8_mode_flag));
  return reader.readSe(second_chroma_qp_index_offset, "PPS: second_chroma_qp_index_offset");
}

// Runs only for two or more slice groups. The map type picks which fields are present; those of
// other map types keep their earlier values.
Status PictureParameterSet::readSliceGroups(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(slice_group_map_type, "PPS: slice_group_map_type"));
  switch (slice_group_map_type) {
    case 0:
      for (uint32_t i = 0; i <= num_slice_groups_minus1; ++i)
        H264_RETURN_ON_ERROR(reader.readUe(run_length_minus1[i], "PPS: run_length_minus1 [i]"));
      return Ok;
    case 2:
      // One entry fewer than in map type 0, because the last group takes whatever the rectangles
      // leave over: three groups have three run lengths but two rectangles.
      for (uint32_t i = 0; i < num_slice_groups_minus1; ++i) {
        H264_RETURN_ON_ERROR(reader.readUe(top_left[i], "PPS: top_left [i]"));
        H264_RETURN_ON_ERROR(reader.readUe(bottom_right[i], "PPS: bottom_right [i]"));
      }
      return Ok;
    case 3:
    case 4:
    case 5:
      H264_RETURN_ON_ERROR(
          reader.readFlag(slice_group_change_direction_flag, "PPS: slice_group_change_direction_flag"));
      return reader.readUe(slice_group_change_rate_minus1, "PPS: slice_group_change_rate_minus1");
    case 6: {
      H264_RETURN_ON_ERROR(reader.readUe(num_slice_group_map_units_minus1, "PPS: num_slice_group_map_units_minus1"));
      // One entry per map unit of a picture, which no level lets exceed the highest level's MaxFS.
      H264_RETURN_ON_ERROR(checkRange(num_slice_group_map_units_minus1, 0, levelLimits(MaxLevelIdc).MaxFS - 1,
                                      "PPS: num_slice_group_map_units_minus1"));
      uint32_t bits = sliceGroupIdBits(num_slice_groups_minus1);
      // Grown one entry per value read, so a hostile count ends at the end of the payload.
      slice_group_id.clear();
      // The list was emptied first, so reading into a used object does not append to old ids. The
      // bound is the count minus one, hence the inclusive test.
      for (uint64_t i = 0; i <= num_slice_group_map_units_minus1; ++i) {
        uint32_t id = 0;
        H264_RETURN_ON_ERROR(reader.readCode(id, bits, "PPS: slice_group_id[i]"));
        slice_group_id.push_back(id);
      }
      return Ok;
    }
    default:
      return Ok;  // map type 1 carries nothing; the slice group map refuses unknown types
  }
}

// Some checks come after elements have already been coded, so on failure the writer may hold part
// of a payload and its buffer must be dropped.
Status PictureParameterSet::write(HeaderSymbolWriter& writer) const {
  if (pic_parameter_set_id > MaxPpsId || seq_parameter_set_id > MaxSpsId) return Failed;
  if (num_slice_groups_minus1 >= MaxSliceGroups) return Failed;
  // A count of 0 would wrap to 4294967295 when 1 is subtracted below.
  if (numRefIdxL0Active == 0 || numRefIdxL0Active > MaxNumRefIdxActive) return Failed;
  if (numRefIdxL1Active == 0 || numRefIdxL1Active > MaxNumRefIdxActive) return Failed;
  if (picInitQp > 51) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(pic_parameter_set_id, "PPS: pic_parameter_set_id"));
  H264_RETURN_ON_ERROR(writer.writeUe(seq_parameter_set_id, "PPS: seq_parameter_set_id"));
  H264_RETURN_ON_ERROR(writer.writeFlag(entropy_coding_mode_flag, "PPS: entropy_coding_mode_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(pic_order_present_flag, "PPS: pic_order_present_flag"));
  H264_RETURN_ON_ERROR(writer.writeUe(num_slice_groups_minus1, "PPS: num_slice_groups_minus1"));
  if (num_slice_groups_minus1 > 0) H264_RETURN_ON_ERROR(writeSliceGroups(writer));
  H264_RETURN_ON_ERROR(writer.writeUe(numRefIdxL0Active - 1, "PPS: num_ref_idx_l0_active_minus1"));
  H264_RETURN_ON_ERROR(writer.writeUe(numRefIdxL1Active - 1, "PPS: num_ref_idx_l1_active_minus1"));
  H264_RETURN_ON_ERROR(writer.writeFlag(weighted_pred_flag, "PPS: weighted_pred_flag"));
  H264_RETURN_ON_ERROR(writer.writeCode(weighted_bipred_idc, 2, "PPS: weighted_bipred_idc"));
  // The cast comes before the subtraction, since an unsigned 20 - 26 would wrap instead of giving
  // -6.
  H264_RETURN_ON_ERROR(writer.writeSe(static_cast<int32_t>(picInitQp) - 26, "PPS: pic_init_qp_minus26"));
  H264_RETURN_ON_ERROR(writer.writeSe(pic_init_qs_minus26, "PPS: pic_init_qs_minus26"));
  if (chroma_qp_index_offset < -MaxChromaQpIndexOffset || chroma_qp_index_offset > MaxChromaQpIndexOffset)
    return Failed;
  H264_RETURN_ON_ERROR(writer.writeSe(chroma_qp_index_offset, "PPS: chroma_qp_index_offset"));
  H264_RETURN_ON_ERROR(writer.writeFlag(deblocking_filter_parameters_present_flag,
                                        "PPS: deblocking_filter_parameters_present_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(constrained_intra_pred_flag, "PPS: constrained_intra_pred_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(redundant_pic_cnt_present_flag, "PPS: redundant_pic_cnt_present_flag"));
  // tailPresent matters even when the other values are defaults: with chroma_qp_index_offset 2 and
  // a sent second offset of 0, dropping the tail would make a reader infer 2 for Cr.
  if (tailPresent || transform_8x8_mode_flag || pic_scaling_matrix_present_flag || second_chroma_qp_index_offset != 0) {
    H264_RETURN_ON_ERROR(writer.writeFlag(transform_8x8_mode_flag, "PPS: transform_8x8_mode_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(pic_scaling_matrix_present_flag, "PPS: pic_scaling_matrix_present_flag"));
    if (pic_scaling_matrix_present_flag) H264_RETURN_ON_ERROR(scalingMatrix.write(writer, transform_8x8_mode_flag));
    H264_RETURN_ON_ERROR(writer.writeSe(second_chroma_qp_index_offset, "PPS: second_chroma_qp_index_offset"));
  }
  return writer.writeTrailingBits();
}

// Relies on the group count check in write to keep the array indexes in bounds.
Status PictureParameterSet::writeSliceGroups(HeaderSymbolWriter& writer) const {
  H264_RETURN_ON_ERROR(writer.writeUe(slice_group_map_type, "PPS: slice_group_map_type"));
  switch (slice_group_map_type) {
    case 0:
      for (uint32_t i = 0; i <= num_slice_groups_minus1; ++i)
        H264_RETURN_ON_ERROR(writer.writeUe(run_length_minus1[i], "PPS: run_length_minus1 [i]"));
      return Ok;
    case 2:
      for (uint32_t i = 0; i < num_slice_groups_minus1; ++i) {
        H264_RETURN_ON_ERROR(writer.writeUe(top_left[i], "PPS: top_left [i]"));
        H264_RETURN_ON_ERROR(writer.writeUe(bottom_right[i], "PPS: bottom_right [i]"));
      }
      return Ok;
    case 3:
    case 4:
    case 5:
      H264_RETURN_ON_ERROR(
          writer.writeFlag(slice_group_change_direction_flag, "PPS: slice_group_change_direction_flag"));
      return writer.writeUe(slice_group_change_rate_minus1, "PPS: slice_group_change_rate_minus1");
    case 6: {
      // The sum is done in 64 bits: in 32 bits a field of 4294967295 would wrap to 0 and match an
      // empty list.
      if (slice_group_id.size() != uint64_t{num_slice_group_map_units_minus1} + 1) return Failed;
      H264_RETURN_ON_ERROR(writer.writeUe(num_slice_group_map_units_minus1, "PPS: num_slice_group_map_units_minus1"));
      uint32_t bits = sliceGroupIdBits(num_slice_groups_minus1);
      for (uint32_t id : slice_group_id) H264_RETURN_ON_ERROR(writer.writeCode(id, bits, "PPS: slice_group_id[i]"));
      return Ok;
    }
    default:
      return Ok;
  }
}

// Codes into a local buffer and assigns unit only at the end, so a set that write refuses leaves
// the caller's vector unchanged. The type is fixed to Pps, whatever nalUnitType holds.
Status PictureParameterSet::writeNalUnit(std::vector<uint8_t>& unit, uint32_t nal_ref_idc) const {
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  H264_RETURN_ON_ERROR(write(writer));
  NalUnitHeader header;
  header.nal_ref_idc = nal_ref_idc;
  header.nal_unit_type = NalType::Pps;
  unit = makeNalUnit(header, bits.bytes());
  return Ok;
}

}  // namespace h264
