/*
 * Reads and writes four small SEI messages as fields of H.264 header syntax. Each write emits its
 * fields in the order the matching read consumes them, so the two must be changed together.
 * Reading runs inside readGuarded, and the longer messages keep their field list in a separate
 * readFields. The writers emit only the payload fields, with no size and no trailing bits.
 */
#include "syntax/sei_simple.h"

#include "syntax/range_check.h"

namespace h264 {

// ---------------------------------------------------------------------------------------------
// SubSeqSEI

Status SubSeqSEI::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

Status SubSeqSEI::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(sub_seq_layer_num, "SubSeqSEI: sub_seq_layer_num"));
  H264_RETURN_ON_ERROR(reader.readUe(sub_seq_layer_id, "SubSeqSEI: sub_seq_layer_id"));
  H264_RETURN_ON_ERROR(reader.readFlag(first_ref_pic_flag, "SubSeqSEI: first_ref_pic_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(leading_non_ref_pic_flag, "SubSeqSEI: leading_non_ref_pic_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(last_pic_flag, "SubSeqSEI: last_pic_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(sub_seq_frame_num_flag, "SubSeqSEI: sub_seq_frame_num_flag"));
  // The frame number is in the payload only when the flag before it is set. When the flag is clear
  // the member keeps whatever it held before, which is why operator== leaves it out in that case.
  if (sub_seq_frame_num_flag) H264_RETURN_ON_ERROR(reader.readUe(sub_seq_frame_num, "SubSeqSEI: sub_seq_frame_num"));
  return Ok;
}

Status SubSeqSEI::write(HeaderSymbolWriter& writer) const {
  H264_RETURN_ON_ERROR(writer.writeUe(sub_seq_layer_num, "SubSeqSEI: sub_seq_layer_num"));
  H264_RETURN_ON_ERROR(writer.writeUe(sub_seq_layer_id, "SubSeqSEI: sub_seq_layer_id"));
  H264_RETURN_ON_ERROR(writer.writeFlag(first_ref_pic_flag, "SubSeqSEI: first_ref_pic_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(leading_non_ref_pic_flag, "SubSeqSEI: leading_non_ref_pic_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(last_pic_flag, "SubSeqSEI: last_pic_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(sub_seq_frame_num_flag, "SubSeqSEI: sub_seq_frame_num_flag"));
  if (sub_seq_frame_num_flag) H264_RETURN_ON_ERROR(writer.writeUe(sub_seq_frame_num, "SubSeqSEI: sub_seq_frame_num"));
  return Ok;
}

// Two messages with sub_seq_frame_num_flag clear are equal even if their sub_seq_frame_num members
// differ, because that number would not be written for either.
bool SubSeqSEI::operator==(const SubSeqSEI& o) const {
  return sub_seq_layer_num == o.sub_seq_layer_num && sub_seq_layer_id == o.sub_seq_layer_id &&
         first_ref_pic_flag == o.first_ref_pic_flag && leading_non_ref_pic_flag == o.leading_non_ref_pic_flag &&
         last_pic_flag == o.last_pic_flag && sub_seq_frame_num_flag == o.sub_seq_frame_num_flag &&
         (!sub_seq_frame_num_flag || sub_seq_frame_num == o.sub_seq_frame_num);
}

// ---------------------------------------------------------------------------------------------
// MotionConstrainedSliceGroupSet

Status MotionConstrainedSliceGroupSet::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

Status MotionConstrainedSliceGroupSet::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(
      reader.readUe(Num_slice_groups_in_set_minus1, "Motion Constrainted SEI: Num_slice_groups_in_set_minus1"));
  // The count limits the loop that fills slice_group_id, so it has to be checked before the first
  // id is stored. The loop bound is inclusive: a coded 0 still reads one id, and MaxSliceGroups -
  // 1 reads MaxSliceGroups of them.
  H264_RETURN_ON_ERROR(checkRange(Num_slice_groups_in_set_minus1, 0, MaxSliceGroups - 1,
                                  "Motion Constrainted SEI: Num_slice_groups_in_set_minus1"));
  for (uint32_t k = 0; k <= Num_slice_groups_in_set_minus1; ++k)
    H264_RETURN_ON_ERROR(reader.readUe(slice_group_id[k], "Motion Constrainted SEI: slice_group_id"));
  H264_RETURN_ON_ERROR(
      reader.readFlag(exact_sample_value_match_flag, "Motion Constrainted SEI: exact_sample_value_match_flag"));
  return reader.readFlag(frm_rate_info_present_flag, "Motion Constrainted SEI: frm_rate_info_present_flag");
}

Status MotionConstrainedSliceGroupSet::write(HeaderSymbolWriter& writer) const {
  // The fields may have been set without going through read, so the limit is tested again before
  // the count is written or used to index slice_group_id.
  if (Num_slice_groups_in_set_minus1 >= MaxSliceGroups) return Failed;
  H264_RETURN_ON_ERROR(
      writer.writeUe(Num_slice_groups_in_set_minus1, "Motion Constrainted SEI: Num_slice_groups_in_set_minus1"));
  for (uint32_t k = 0; k <= Num_slice_groups_in_set_minus1; ++k)
    H264_RETURN_ON_ERROR(writer.writeUe(slice_group_id[k], "Motion Constrainted SEI: slice_group_id"));
  H264_RETURN_ON_ERROR(
      writer.writeFlag(exact_sample_value_match_flag, "Motion Constrainted SEI: exact_sample_value_match_flag"));
  return writer.writeFlag(frm_rate_info_present_flag, "Motion Constrainted SEI: frm_rate_info_present_flag");
}

bool MotionConstrainedSliceGroupSet::operator==(const MotionConstrainedSliceGroupSet& o) const {
  // The count is tested against the limit before the loop indexes the arrays. As a result, a set
  // with a count out of range is not equal to anything, not even to itself.
  if (Num_slice_groups_in_set_minus1 != o.Num_slice_groups_in_set_minus1 ||
      Num_slice_groups_in_set_minus1 >= MaxSliceGroups ||
      exact_sample_value_match_flag != o.exact_sample_value_match_flag ||
      frm_rate_info_present_flag != o.frm_rate_info_present_flag)
    return false;
  for (uint32_t k = 0; k <= Num_slice_groups_in_set_minus1; ++k)
    if (slice_group_id[k] != o.slice_group_id[k]) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// SubPictureScalableLayer

Status SubPictureScalableLayer::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return reader.readUe(layer_id, "Sub-picture scalable SEI: layer_id"); });
}

Status SubPictureScalableLayer::write(HeaderSymbolWriter& writer) const {
  return writer.writeUe(layer_id, "Sub-picture scalable SEI: layer_id");
}

// ---------------------------------------------------------------------------------------------
// ReservedSei

Status ReservedSei::read(HeaderSymbolReadInterface& reader) {
  // payloadSize has to be set before this call, since the message itself carries no length. No
  // byte of the payload is stored in a member here.
  return readGuarded([&] { return skipSeiPayloadBytes(reader, payloadSize, "SEI: reserved payload"); });
}

Status ReservedSei::write(HeaderSymbolWriter& writer) const {
  // Writes payloadSize zero bytes, so a message that was read and is written again keeps its
  // length but not its content. A size of 0 writes nothing and returns Ok.
  for (uint32_t k = 0; k < payloadSize; ++k) H264_RETURN_ON_ERROR(writer.writeCode(0, 8, "SEI: reserved payload"));
  return Ok;
}

}  // namespace h264
