/*
 * Reads, writes and compares three messages about scalable layers: a full description of every
 * layer, a list of absent layers, and a list of changed layer dependencies. In the layer
 * description, most blocks of fields are either coded in place or replaced by a delta naming
 * another layer. The reader then copies that layer's values, so the record holds resolved values,
 * while write and operator== use only the delta. Layers are decoded in order, and within a layer
 * the presence flags and the frame size must be known before the blocks that depend on them.
 * Counts are bounded before they index storage.
 */
#include "syntax/sei_scalable.h"

#include "syntax/range_check.h"

#include <new>

namespace h264 {

namespace {

// Copies one entry at a time from the lowest index up. It knows nothing of the arrays' room, so
// callers must bound count first.
template <class T>
void copyEntries(T* to, const T* from, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) to[k] = from[k];  // to may equal from (a layer copying itself)
}

// Stops at the first difference; a count of zero is equal without touching either array. Callers
// place it after their limit test in the same || or && chain, so it is not reached with a count
// beyond the room.
template <class T>
bool sameEntries(const T* a, const T* b, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Width of a slice_id: Ceil(Log2(num_slice_minus1 + 1)), at least one bit.
uint32_t sliceIdBits(uint32_t num_slice_minus1) {
  // Widened to 64 bits before adding one, since the largest 32-bit value would otherwise wrap to 0
  // slices.
  uint64_t slices = uint64_t{num_slice_minus1} + 1;
  // Starts at 1 so that a single slice still gets a one-bit id. For num_slice_minus1 4 there are 5
  // slices: 2 and 4 are too small, 8 is enough, and the result is 3. For num_slice_minus1 3 the
  // loop stops at 4, giving 2.
  uint32_t bits = 1;
  while ((uint64_t{1} << bits) < slices) ++bits;
  return bits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ScalableSEI

Status ScalableSEI::create(std::unique_ptr<ScalableSEI>& message) {
  // The non-throwing form of new yields null when memory runs out, which becomes Failed with
  // message left empty. A message held before the call is destroyed in either case.
  message.reset(new (std::nothrow) ScalableSEI());
  return message ? Ok : Failed;
}

Status ScalableSEI::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

// Reads the two message-wide fields and then the layers one after another. The order matters,
// because a layer may take values from one decoded earlier. Values go directly into the arrays, so
// after a failure the layers read so far, and part of the failing one, remain in the object.
Status ScalableSEI::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readFlag(temporal_level_nesting_flag, "ScalableSEI: temporal_level_nesting_flag"));
  H264_RETURN_ON_ERROR(reader.readUe(num_layers_minus1, "ScalableSEI: num_layers_minus1"));
  // num_layers_minus1 is one less than the number of layers, so MaxLayers - 1 is the last value
  // whose loop stays within the per-layer arrays.
  H264_RETURN_ON_ERROR(checkRange(num_layers_minus1, 0, MaxLayers - 1, "ScalableSEI: num_layers_minus1"));
  for (uint32_t i = 0; i <= num_layers_minus1; ++i) H264_RETURN_ON_ERROR(readLayer(reader, i));
  return Ok;
}

// Decodes the delta that stands in for an absent block and turns it into the index of the layer to
// copy from. The delta is stored because write needs it later. It counts back from layer_id[i],
// not from i: with layer_id 5, a delta of 2 gives source 3, 0 gives 5, and 6 is refused since the
// subtraction would wrap below zero. The caller must have read layer_id[i] already.
Status ScalableSEI::sourceLayer(HeaderSymbolReadInterface& reader, uint32_t i, uint32_t& delta, uint32_t& source,
                                const char* tag) {
  H264_RETURN_ON_ERROR(reader.readUe(delta, tag));
  H264_RETURN_ON_ERROR(checkRange(delta, 0, layer_id[i], tag));  // not before the first layer
  source = layer_id[i] - delta;            // layer_id is 8 bits, so always inside the arrays
  return Ok;
}

// Decodes one layer: fixed-width ids, ten flags, then the blocks in stream order. Each helper
// decides from the flags whether its block is coded here or taken from a source layer. The
// sequence is the bitstream syntax itself, so moving a call would misread everything after it.
Status ScalableSEI::readLayer(HeaderSymbolReadInterface& reader, uint32_t i) {
  H264_RETURN_ON_ERROR(reader.readCode(layer_id[i], 8, "ScalableSEI: layer_id"));
  H264_RETURN_ON_ERROR(reader.readCode(simple_priority_id[i], 6, "ScalableSEI: simple_priority_id"));
  H264_RETURN_ON_ERROR(reader.readFlag(discardable_flag[i], "ScalableSEI: discardable_flag"));
  H264_RETURN_ON_ERROR(reader.readCode(temporal_level[i], 3, "ScalableSEI: temporal_level"));
  H264_RETURN_ON_ERROR(reader.readCode(dependency_id[i], 3, "ScalableSEI: dependency_level"));
  H264_RETURN_ON_ERROR(reader.readCode(quality_level[i], 2, "ScalableSEI: quality_level"));

  // All ten flags come before the first block they govern, so they are stored now and consulted
  // further down. writeLayer emits them in exactly this order.
  H264_RETURN_ON_ERROR(reader.readFlag(sub_pic_layer_flag[i], "ScalableSEI: sub_pic_layer_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(sub_region_layer_flag[i], "ScalableSEI: sub_region_layer_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(iroi_slice_division_info_present_flag[i],
                                       "ScalableSEI: iroi_slice_division_info_present_flag"));
  H264_RETURN_ON_ERROR(
      reader.readFlag(profile_level_info_present_flag[i], "ScalableSEI: profile_level_info_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(bitrate_info_present_flag[i], "ScalableSEI: bitrate_info_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(frm_rate_info_present_flag[i], "ScalableSEI: frm_rate_info_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(frm_size_info_present_flag[i], "ScalableSEI: frm_size_info_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(layer_dependency_info_present_flag[i],
                                       "ScalableSEI: layer_dependency_info_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(init_parameter_sets_info_present_flag[i],
                                       "ScalableSEI: init_parameter_sets_info_present_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(exact_interlayer_pred_flag[i], "ScalableSEI: exact_interlayer_pred_flag"));

  H264_RETURN_ON_ERROR(readProfileLevel(reader, i));
  // Unlike most other blocks, the bit rates have no source delta when absent. Nothing is read or
  // copied then, and the four fields keep their previous values.
  if (bitrate_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(reader.readCode(avg_bitrate[i], 16, "ScalableSEI: avg_bitrate"));
    H264_RETURN_ON_ERROR(reader.readCode(max_bitrate_layer[i], 16, "ScalableSEI: max_bitrate_layer"));
    H264_RETURN_ON_ERROR(
        reader.readCode(max_bitrate_decoded_picture[i], 16, "ScalableSEI: max_bitrate_decoded_picture"));
    H264_RETURN_ON_ERROR(reader.readCode(max_bitrate_calc_window[i], 16, "ScalableSEI: max_bitrate_calc_window"));
  }
  // Has to run before readSliceDivision, which takes the number of slice_id values from this
  // layer's frame size.
  H264_RETURN_ON_ERROR(readFrameInfo(reader, i));
  H264_RETURN_ON_ERROR(readSubRegion(reader, i));
  // Absent unless the flag is set, with no delta in its place; the same holds for the slice
  // division that follows.
  if (sub_pic_layer_flag[i]) H264_RETURN_ON_ERROR(reader.readCode(roi_id[i], 3, "ScalableSEI: roi_id"));
  if (iroi_slice_division_info_present_flag[i]) H264_RETURN_ON_ERROR(readSliceDivision(reader, i));
  H264_RETURN_ON_ERROR(readDependencies(reader, i));
  return readInitParameterSets(reader, i);
}

// Either reads the block in place or reads a delta and copies all six values from the source
// layer, so later users find them under index i in both cases.
Status ScalableSEI::readProfileLevel(HeaderSymbolReadInterface& reader, uint32_t i) {
  if (profile_level_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(reader.readCode(layer_profile_idc[i], 8, "ScalableSEI: layer_profile_idc"));
    H264_RETURN_ON_ERROR(reader.readFlag(layer_constraint_set0_flag[i], "ScalableSEI: layer_constraint_set0_flag"));
    H264_RETURN_ON_ERROR(reader.readFlag(layer_constraint_set1_flag[i], "ScalableSEI: layer_constraint_set1_flag"));
    H264_RETURN_ON_ERROR(reader.readFlag(layer_constraint_set2_flag[i], "ScalableSEI: layer_constraint_set2_flag"));
    H264_RETURN_ON_ERROR(reader.readFlag(layer_constraint_set3_flag[i], "ScalableSEI: layer_constraint_set3_flag"));
    // These four bits are consumed to stay in step with the stream but not kept or checked. write
    // puts zeros in their place, so a nonzero value is not preserved.
    uint32_t reserved = 0;
    H264_RETURN_ON_ERROR(reader.readCode(reserved, 4, "ScalableSEI: reserved_zero_4bits"));
    return reader.readCode(layer_level_idc[i], 8, "ScalableSEI: layer_level_idc");
  }
  uint32_t s = 0;
  H264_RETURN_ON_ERROR(sourceLayer(reader, i, profile_level_info_src_layer_id_delta[i], s,
                                   "ScalableSEI: profile_level_info_src_layer_id_delta"));
  // When the source is the layer itself, which happens for a delta of 0 with layer_id equal to i,
  // these assignments change nothing.
  layer_profile_idc[i] = layer_profile_idc[s];
  layer_constraint_set0_flag[i] = layer_constraint_set0_flag[s];
  layer_constraint_set1_flag[i] = layer_constraint_set1_flag[s];
  layer_constraint_set2_flag[i] = layer_constraint_set2_flag[s];
  layer_constraint_set3_flag[i] = layer_constraint_set3_flag[s];
  layer_level_idc[i] = layer_level_idc[s];
  return Ok;
}

// Frame rate and frame size are two independent blocks, each with its own flag and its own delta,
// so a layer can code one and take the other from a different layer. s is set anew for each block.
Status ScalableSEI::readFrameInfo(HeaderSymbolReadInterface& reader, uint32_t i) {
  uint32_t s = 0;
  if (frm_rate_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(reader.readCode(constant_frm_bitrate_idc[i], 2, "ScalableSEI: constant_frm_bitrate_idc"));
    H264_RETURN_ON_ERROR(reader.readCode(avg_frm_rate[i], 16, "ScalableSEI: avg_frm_rate"));
  } else {
    H264_RETURN_ON_ERROR(sourceLayer(reader, i, frm_rate_info_src_layer_id_delta[i], s,
                                     "ScalableSEI: frm_rate_info_src_layer_id_delta"));
    constant_frm_bitrate_idc[i] = constant_frm_bitrate_idc[s];
    avg_frm_rate[i] = avg_frm_rate[s];
  }
  if (frm_size_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(reader.readUe(frm_width_in_mbs_minus1[i], "ScalableSEI: frm_width_in_mbs_minus1"));
    H264_RETURN_ON_ERROR(reader.readUe(frm_height_in_mbs_minus1[i], "ScalableSEI: frm_height_in_mbs_minus1"));
  } else {
    H264_RETURN_ON_ERROR(sourceLayer(reader, i, frm_size_info_src_layer_id_delta[i], s,
                                     "ScalableSEI: frm_size_info_src_layer_id_delta"));
    // The copy is needed even if nobody asks for the size directly: a type 2 slice division in
    // this layer counts its slice_id values from the frame size under index i.
    frm_width_in_mbs_minus1[i] = frm_width_in_mbs_minus1[s];
    frm_height_in_mbs_minus1[i] = frm_height_in_mbs_minus1[s];
  }
  return Ok;
}

// The only block here whose coded form has an inner option: the rectangle follows only when
// dynamic_rect_flag is set. A layer without sub_region_layer_flag takes the base region and
// rectangle of its source, while its own flag stays false.
Status ScalableSEI::readSubRegion(HeaderSymbolReadInterface& reader, uint32_t i) {
  if (sub_region_layer_flag[i]) {
    H264_RETURN_ON_ERROR(reader.readCode(base_region_layer_id[i], 8, "ScalableSEI: base_region_layer_id"));
    H264_RETURN_ON_ERROR(reader.readFlag(dynamic_rect_flag[i], "ScalableSEI: dynamic_rect_flag"));
    if (dynamic_rect_flag[i]) {
      H264_RETURN_ON_ERROR(reader.readCode(horizontal_offset[i], 16, "ScalableSEI: horizontal_offset"));
      H264_RETURN_ON_ERROR(reader.readCode(vertical_offset[i], 16, "ScalableSEI: vertical_offset"));
      H264_RETURN_ON_ERROR(reader.readCode(region_width[i], 16, "ScalableSEI: region_width"));
      H264_RETURN_ON_ERROR(reader.readCode(region_height[i], 16, "ScalableSEI: region_height"));
    }
    return Ok;
  }
  uint32_t s = 0;
  H264_RETURN_ON_ERROR(sourceLayer(reader, i, sub_region_info_src_layer_id_delta[i], s,
                                   "ScalableSEI: sub_region_info_src_layer_id_delta"));
  base_region_layer_id[i] = base_region_layer_id[s];
  dynamic_rect_flag[i] = dynamic_rect_flag[s];
  // Tests the flag just copied. Without a rectangle in the source, the four fields of layer i keep
  // their old values, and they have no meaning while the flag is false.
  if (dynamic_rect_flag[i]) {
    horizontal_offset[i] = horizontal_offset[s];
    vertical_offset[i] = vertical_offset[s];
    region_width[i] = region_width[s];
    region_height[i] = region_height[s];
  }
  return Ok;
}

// Reads the type and then one of three layouts: a grid given by a slice size, a list of
// rectangles, or one slice_id for each macroblock of the frame. It is called only when the layer's
// division flag is set, so otherwise the vectors are left as they were.
Status ScalableSEI::readSliceDivision(HeaderSymbolReadInterface& reader, uint32_t i) {
  H264_RETURN_ON_ERROR(reader.readCode(iroi_slice_division_type[i], 2, "ScalableSEI: iroi_slice_division_type"));
  // All four vectors are emptied whatever the type, so a record that is read a second time does
  // not keep lists from an earlier type.
  first_mb_in_slice[i].clear();
  slice_width_in_mbs_minus1[i].clear();
  slice_height_in_mbs_minus1[i].clear();
  slice_id[i].clear();
  switch (iroi_slice_division_type[i]) {
    case 0:
      H264_RETURN_ON_ERROR(
          reader.readUe(grid_slice_width_in_mbs_minus1[i], "ScalableSEI: grid_slice_width_in_mbs_minus1"));
      return reader.readUe(grid_slice_height_in_mbs_minus1[i], "ScalableSEI: grid_slice_height_in_mbs_minus1");
    case 1: {
      H264_RETURN_ON_ERROR(reader.readUe(num_slice_minus1[i], "ScalableSEI: num_slice_minus1"));
      // Checked before the vectors are sized, so a huge count in the stream cannot ask for a huge
      // allocation, and the + 1 below cannot wrap.
      H264_RETURN_ON_ERROR(checkRange(num_slice_minus1[i], 0, MaxIroiSlices - 1, "ScalableSEI: num_slice_minus1"));
      uint32_t slices = num_slice_minus1[i] + 1;
      // The three vectors get their full length up front and are then filled by index.
      // writeSliceDivision relies on all three having num_slice_minus1 + 1 elements.
      first_mb_in_slice[i].assign(slices, 0);
      slice_width_in_mbs_minus1[i].assign(slices, 0);
      slice_height_in_mbs_minus1[i].assign(slices, 0);
      for (uint32_t k = 0; k < slices; ++k) {
        H264_RETURN_ON_ERROR(reader.readUe(first_mb_in_slice[i][k], "ScalableSEI: first_mb_in_slice"));
        H264_RETURN_ON_ERROR(reader.readUe(slice_width_in_mbs_minus1[i][k], "ScalableSEI: slice_width_in_mbs_minus1"));
        H264_RETURN_ON_ERROR(
            reader.readUe(slice_height_in_mbs_minus1[i][k], "ScalableSEI: slice_height_in_mbs_minus1"));
      }
      return Ok;
    }
    case 2: {
      H264_RETURN_ON_ERROR(reader.readUe(num_slice_minus1[i], "ScalableSEI: num_slice_minus1"));
      // Here the count does not give the length of a list; it only sets the width of each
      // slice_id. The same limit applies as for type 1, and write repeats it.
      H264_RETURN_ON_ERROR(checkRange(num_slice_minus1[i], 0, MaxIroiSlices - 1, "ScalableSEI: num_slice_minus1"));
      // Kept in 64 bits until it has been compared with the limit, as the frame dimensions were
      // read without a range check. Only then is it narrowed for the vector.
      uint64_t count = frameSizeInMbs(i);
      if (count > MaxIroiSlices) return Failed;  // more slice_id values than the record holds
      // The width depends on the number of slices and the number of codes on the frame size. With
      // a count of 6 and num_slice_minus1 3, six two-bit codes follow, 12 bits together.
      uint32_t bits = sliceIdBits(num_slice_minus1[i]);
      slice_id[i].assign(static_cast<size_t>(count), 0);
      for (uint32_t& id : slice_id[i]) H264_RETURN_ON_ERROR(reader.readCode(id, bits, "ScalableSEI: slice_id"));
      return Ok;
    }
    // The type has two bits, so the remaining value is 3. It carries no further fields, and the
    // vectors stay empty.
    default:
      return Ok;
  }
}

// Reads a counted list of deltas, or copies the count and the list from the source layer. The
// count is a plain one, not minus one, so 0 is valid and leaves the list empty.
Status ScalableSEI::readDependencies(HeaderSymbolReadInterface& reader, uint32_t i) {
  if (layer_dependency_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(
        reader.readUe(num_directly_dependent_layers[i], "ScalableSEI: num_directly_dependent_layers"));
    // MaxDependentLayers itself is allowed, since the loop below stops before the count and the
    // last index is one less.
    H264_RETURN_ON_ERROR(checkRange(num_directly_dependent_layers[i], 0, MaxDependentLayers,
                                    "ScalableSEI: num_directly_dependent_layers"));
    for (uint32_t k = 0; k < num_directly_dependent_layers[i]; ++k)
      H264_RETURN_ON_ERROR(
          reader.readUe(directly_dependent_layers_id_delta[i][k], "ScalableSEI: directly_dependent_layers_id_delta"));
    return Ok;
  }
  uint32_t s = 0;
  H264_RETURN_ON_ERROR(sourceLayer(reader, i, layer_dependency_info_src_layer_id_delta[i], s,
                                   "ScalableSEI: layer_dependency_info_src_layer_id_delta"));
  // The source layer's count was checked when it was read; beyond the room it was filled by hand.
  if (num_directly_dependent_layers[s] > MaxDependentLayers) return Failed;
  // Count and entries are copied together, so that the count of layer i describes what its row
  // holds. Entries beyond the count are left alone.
  num_directly_dependent_layers[i] = num_directly_dependent_layers[s];
  copyEntries(directly_dependent_layers_id_delta[i], directly_dependent_layers_id_delta[s],
              num_directly_dependent_layers[s]);
  return Ok;
}

// Two counted lists, sequence and then picture parameter sets, share one presence flag and one
// source delta. Both counts are stored minus one, so a coded block holds at least one entry of
// each kind.
Status ScalableSEI::readInitParameterSets(HeaderSymbolReadInterface& reader, uint32_t i) {
  if (init_parameter_sets_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(
        reader.readUe(num_init_seq_parameter_set_minus1[i], "ScalableSEI: num_init_seq_parameter_set_minus1"));
    // Bounds the loop that follows. The count of the second list comes only after the entries of
    // the first, so the two checks cannot be merged.
    H264_RETURN_ON_ERROR(checkRange(num_init_seq_parameter_set_minus1[i], 0, MaxInitSeqParameterSets - 1,
                                    "ScalableSEI: num_init_seq_parameter_set_minus1"));
    for (uint32_t k = 0; k <= num_init_seq_parameter_set_minus1[i]; ++k)
      H264_RETURN_ON_ERROR(
          reader.readUe(init_seq_parameter_set_id_delta[i][k], "ScalableSEI: init_seq_parameter_set_id_delta"));
    H264_RETURN_ON_ERROR(
        reader.readUe(num_init_pic_parameter_set_minus1[i], "ScalableSEI: num_init_pic_parameter_set_minus1"));
    H264_RETURN_ON_ERROR(checkRange(num_init_pic_parameter_set_minus1[i], 0, MaxInitPicParameterSets - 1,
                                    "ScalableSEI: num_init_pic_parameter_set_minus1"));
    for (uint32_t k = 0; k <= num_init_pic_parameter_set_minus1[i]; ++k)
      H264_RETURN_ON_ERROR(
          reader.readUe(init_pic_parameter_set_id_delta[i][k], "ScalableSEI: init_pic_parameter_set_id_delta"));
    return Ok;
  }
  uint32_t s = 0;
  H264_RETURN_ON_ERROR(sourceLayer(reader, i, init_parameter_sets_info_src_layer_id_delta[i], s,
                                   "ScalableSEI: init_parameter_sets_info_src_layer_id_delta"));
  // Both counts are tested before either list is copied, so a failure here leaves layer i's lists
  // and counts untouched.
  if (num_init_seq_parameter_set_minus1[s] >= MaxInitSeqParameterSets ||
      num_init_pic_parameter_set_minus1[s] >= MaxInitPicParameterSets)
    return Failed;  // the record was filled by hand beyond its room
  num_init_seq_parameter_set_minus1[i] = num_init_seq_parameter_set_minus1[s];
  // The stored value is one less than the length: a value of 2 copies 3 entries.
  copyEntries(init_seq_parameter_set_id_delta[i], init_seq_parameter_set_id_delta[s],
              num_init_seq_parameter_set_minus1[s] + 1);
  num_init_pic_parameter_set_minus1[i] = num_init_pic_parameter_set_minus1[s];
  copyEntries(init_pic_parameter_set_id_delta[i], init_pic_parameter_set_id_delta[s],
              num_init_pic_parameter_set_minus1[s] + 1);
  return Ok;
}

// Writes the fields in the order readFields takes them. Nothing is written when the layer count is
// too large, but a limit that fails inside a layer comes after earlier bits are out, so output
// from a failed call must not be used.
Status ScalableSEI::write(HeaderSymbolWriter& writer) const {
  if (num_layers_minus1 >= MaxLayers) return Failed;
  H264_RETURN_ON_ERROR(writer.writeFlag(temporal_level_nesting_flag, "ScalableSEI: temporal_level_nesting_flag"));
  H264_RETURN_ON_ERROR(writer.writeUe(num_layers_minus1, "ScalableSEI: num_layers_minus1"));
  for (uint32_t i = 0; i <= num_layers_minus1; ++i) H264_RETURN_ON_ERROR(writeLayer(writer, i));
  return Ok;
}

// The counterpart of readLayer and its helpers. Where a presence flag is clear, only the stored
// delta is written, not the values the reader copied from the source layer. To change such a value
// for one layer, its presence flag has to be set as well; otherwise the change never reaches the
// stream.
Status ScalableSEI::writeLayer(HeaderSymbolWriter& writer, uint32_t i) const {
  H264_RETURN_ON_ERROR(writer.writeCode(layer_id[i], 8, "ScalableSEI: layer_id"));
  H264_RETURN_ON_ERROR(writer.writeCode(simple_priority_id[i], 6, "ScalableSEI: simple_priority_id"));
  H264_RETURN_ON_ERROR(writer.writeFlag(discardable_flag[i], "ScalableSEI: discardable_flag"));
  H264_RETURN_ON_ERROR(writer.writeCode(temporal_level[i], 3, "ScalableSEI: temporal_level"));
  H264_RETURN_ON_ERROR(writer.writeCode(dependency_id[i], 3, "ScalableSEI: dependency_level"));
  H264_RETURN_ON_ERROR(writer.writeCode(quality_level[i], 2, "ScalableSEI: quality_level"));

  // Collected in stream order so that one loop can write them. The position in this list is what
  // gives each bit its meaning, and it must match the sequence of readFlag calls in readLayer.
  const bool flags[] = {sub_pic_layer_flag[i],
                        sub_region_layer_flag[i],
                        iroi_slice_division_info_present_flag[i],
                        profile_level_info_present_flag[i],
                        bitrate_info_present_flag[i],
                        frm_rate_info_present_flag[i],
                        frm_size_info_present_flag[i],
                        layer_dependency_info_present_flag[i],
                        init_parameter_sets_info_present_flag[i],
                        exact_interlayer_pred_flag[i]};
  // All ten flags share one tag, unlike in the reader, where each has its own.
  for (bool flag : flags) H264_RETURN_ON_ERROR(writer.writeFlag(flag, "ScalableSEI: presence flag"));

  if (profile_level_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(writer.writeCode(layer_profile_idc[i], 8, "ScalableSEI: layer_profile_idc"));
    H264_RETURN_ON_ERROR(writer.writeFlag(layer_constraint_set0_flag[i], "ScalableSEI: layer_constraint_set0_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(layer_constraint_set1_flag[i], "ScalableSEI: layer_constraint_set1_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(layer_constraint_set2_flag[i], "ScalableSEI: layer_constraint_set2_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(layer_constraint_set3_flag[i], "ScalableSEI: layer_constraint_set3_flag"));
    // Fills the four bits the reader consumes and drops, so that layer_level_idc starts at the
    // right position.
    H264_RETURN_ON_ERROR(writer.writeCode(0, 4, "ScalableSEI: reserved_zero_4bits"));
    H264_RETURN_ON_ERROR(writer.writeCode(layer_level_idc[i], 8, "ScalableSEI: layer_level_idc"));
  } else {
    H264_RETURN_ON_ERROR(writer.writeUe(profile_level_info_src_layer_id_delta[i],
                                        "ScalableSEI: profile_level_info_src_layer_id_delta"));
  }
  // There is no else branch: the syntax has no source delta for the bit rates, and writing one
  // would shift all later fields.
  if (bitrate_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(writer.writeCode(avg_bitrate[i], 16, "ScalableSEI: avg_bitrate"));
    H264_RETURN_ON_ERROR(writer.writeCode(max_bitrate_layer[i], 16, "ScalableSEI: max_bitrate_layer"));
    H264_RETURN_ON_ERROR(
        writer.writeCode(max_bitrate_decoded_picture[i], 16, "ScalableSEI: max_bitrate_decoded_picture"));
    H264_RETURN_ON_ERROR(writer.writeCode(max_bitrate_calc_window[i], 16, "ScalableSEI: max_bitrate_calc_window"));
  }
  // Rate and size each choose separately between values and delta, as in readFrameInfo.
  if (frm_rate_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(writer.writeCode(constant_frm_bitrate_idc[i], 2, "ScalableSEI: constant_frm_bitrate_idc"));
    H264_RETURN_ON_ERROR(writer.writeCode(avg_frm_rate[i], 16, "ScalableSEI: avg_frm_rate"));
  } else {
    H264_RETURN_ON_ERROR(
        writer.writeUe(frm_rate_info_src_layer_id_delta[i], "ScalableSEI: frm_rate_info_src_layer_id_delta"));
  }
  if (frm_size_info_present_flag[i]) {
    H264_RETURN_ON_ERROR(writer.writeUe(frm_width_in_mbs_minus1[i], "ScalableSEI: frm_width_in_mbs_minus1"));
    H264_RETURN_ON_ERROR(writer.writeUe(frm_height_in_mbs_minus1[i], "ScalableSEI: frm_height_in_mbs_minus1"));
  } else {
    H264_RETURN_ON_ERROR(
        writer.writeUe(frm_size_info_src_layer_id_delta[i], "ScalableSEI: frm_size_info_src_layer_id_delta"));
  }
  if (sub_region_layer_flag[i]) {
    H264_RETURN_ON_ERROR(writer.writeCode(base_region_layer_id[i], 8, "ScalableSEI: base_region_layer_id"));
    H264_RETURN_ON_ERROR(writer.writeFlag(dynamic_rect_flag[i], "ScalableSEI: dynamic_rect_flag"));
    // The rectangle is written only with the flag, since a reader that sees the flag clear goes
    // straight on to the next block.
    if (dynamic_rect_flag[i]) {
      H264_RETURN_ON_ERROR(writer.writeCode(horizontal_offset[i], 16, "ScalableSEI: horizontal_offset"));
      H264_RETURN_ON_ERROR(writer.writeCode(vertical_offset[i], 16, "ScalableSEI: vertical_offset"));
      H264_RETURN_ON_ERROR(writer.writeCode(region_width[i], 16, "ScalableSEI: region_width"));
      H264_RETURN_ON_ERROR(writer.writeCode(region_height[i], 16, "ScalableSEI: region_height"));
    }
  } else {
    H264_RETURN_ON_ERROR(
        writer.writeUe(sub_region_info_src_layer_id_delta[i], "ScalableSEI: sub_region_info_src_layer_id_delta"));
  }
  // These two blocks simply vanish when their flags are clear. The slice division goes last of the
  // two because readLayer takes roi_id first.
  if (sub_pic_layer_flag[i]) H264_RETURN_ON_ERROR(writer.writeCode(roi_id[i], 3, "ScalableSEI: roi_id"));
  if (iroi_slice_division_info_present_flag[i]) H264_RETURN_ON_ERROR(writeSliceDivision(writer, i));
  return writeDependenciesAndParameterSets(writer, i);
}

// Writes the type and then the layout that belongs to it. For the two layouts held in vectors, the
// lengths are compared with what a reader will expect, because the count or the frame size may
// have been changed without resizing the vectors.
Status ScalableSEI::writeSliceDivision(HeaderSymbolWriter& writer, uint32_t i) const {
  H264_RETURN_ON_ERROR(writer.writeCode(iroi_slice_division_type[i], 2, "ScalableSEI: iroi_slice_division_type"));
  switch (iroi_slice_division_type[i]) {
    case 0:
      H264_RETURN_ON_ERROR(
          writer.writeUe(grid_slice_width_in_mbs_minus1[i], "ScalableSEI: grid_slice_width_in_mbs_minus1"));
      return writer.writeUe(grid_slice_height_in_mbs_minus1[i], "ScalableSEI: grid_slice_height_in_mbs_minus1");
    case 1: {
      // The reader's limit on the count, tested before anything but the type has been written.
      if (num_slice_minus1[i] >= MaxIroiSlices) return Failed;
      size_t slices = size_t{num_slice_minus1[i]} + 1;
      // All three vectors are indexed by the same k below, so a shorter one would be read past its
      // end, and a longer one would lose entries without notice.
      if (first_mb_in_slice[i].size() != slices || slice_width_in_mbs_minus1[i].size() != slices ||
          slice_height_in_mbs_minus1[i].size() != slices)
        return Failed;
      H264_RETURN_ON_ERROR(writer.writeUe(num_slice_minus1[i], "ScalableSEI: num_slice_minus1"));
      for (size_t k = 0; k < slices; ++k) {
        H264_RETURN_ON_ERROR(writer.writeUe(first_mb_in_slice[i][k], "ScalableSEI: first_mb_in_slice"));
        H264_RETURN_ON_ERROR(
            writer.writeUe(slice_width_in_mbs_minus1[i][k], "ScalableSEI: slice_width_in_mbs_minus1"));
        H264_RETURN_ON_ERROR(
            writer.writeUe(slice_height_in_mbs_minus1[i][k], "ScalableSEI: slice_height_in_mbs_minus1"));
      }
      return Ok;
    }
    case 2: {
      // The reader takes the slice_id count from the layer's frame size, so the array must match it.
      if (num_slice_minus1[i] >= MaxIroiSlices) return Failed;
      if (frameSizeInMbs(i) > MaxIroiSlices || slice_id[i].size() != frameSizeInMbs(i)) return Failed;
      H264_RETURN_ON_ERROR(writer.writeUe(num_slice_minus1[i], "ScalableSEI: num_slice_minus1"));
      // Computed from num_slice_minus1 exactly as in readSliceDivision. The width is not stored in
      // the stream, so both sides must derive the same number.
      uint32_t bits = sliceIdBits(num_slice_minus1[i]);
      for (uint32_t id : slice_id[i]) H264_RETURN_ON_ERROR(writer.writeCode(id, bits, "ScalableSEI: slice_id"));
      return Ok;
    }
    // Type 3 has no fields after the two type bits, matching the reader.
    default:
      return Ok;
  }
}

// Writes the last two blocks of a layer. Each is either its lists or a source delta, and the
// choices are independent. The limits are those the reader enforces, and they also keep the loops
// inside the fixed rows of the arrays.
Status ScalableSEI::writeDependenciesAndParameterSets(HeaderSymbolWriter& writer, uint32_t i) const {
  if (layer_dependency_info_present_flag[i]) {
    if (num_directly_dependent_layers[i] > MaxDependentLayers) return Failed;
    H264_RETURN_ON_ERROR(
        writer.writeUe(num_directly_dependent_layers[i], "ScalableSEI: num_directly_dependent_layers"));
    for (uint32_t k = 0; k < num_directly_dependent_layers[i]; ++k)
      H264_RETURN_ON_ERROR(writer.writeUe(directly_dependent_layers_id_delta[i][k],
                                          "ScalableSEI: directly_dependent_layers_id_delta"));
  } else {
    H264_RETURN_ON_ERROR(writer.writeUe(layer_dependency_info_src_layer_id_delta[i],
                                        "ScalableSEI: layer_dependency_info_src_layer_id_delta"));
  }
  if (init_parameter_sets_info_present_flag[i]) {
    // Both counts are tested before the first is written, so an oversized picture parameter set
    // count is noticed before the sequence list goes out.
    if (num_init_seq_parameter_set_minus1[i] >= MaxInitSeqParameterSets ||
        num_init_pic_parameter_set_minus1[i] >= MaxInitPicParameterSets)
      return Failed;
    H264_RETURN_ON_ERROR(
        writer.writeUe(num_init_seq_parameter_set_minus1[i], "ScalableSEI: num_init_seq_parameter_set_minus1"));
    // Runs up to and including the stored value, because it is one less than the number of
    // entries.
    for (uint32_t k = 0; k <= num_init_seq_parameter_set_minus1[i]; ++k)
      H264_RETURN_ON_ERROR(
          writer.writeUe(init_seq_parameter_set_id_delta[i][k], "ScalableSEI: init_seq_parameter_set_id_delta"));
    H264_RETURN_ON_ERROR(
        writer.writeUe(num_init_pic_parameter_set_minus1[i], "ScalableSEI: num_init_pic_parameter_set_minus1"));
    for (uint32_t k = 0; k <= num_init_pic_parameter_set_minus1[i]; ++k)
      H264_RETURN_ON_ERROR(
          writer.writeUe(init_pic_parameter_set_id_delta[i][k], "ScalableSEI: init_pic_parameter_set_id_delta"));
    return Ok;
  }
  return writer.writeUe(init_parameter_sets_info_src_layer_id_delta[i],
                        "ScalableSEI: init_parameter_sets_info_src_layer_id_delta");
}

// Compares what two layers would code, not all the values they hold. The flags are compared first,
// so from then on this object's flags speak for both. For each block, the coded values are
// compared where the flag is set and the source delta where it is clear. Two layers with the same
// delta are equal here even if the values copied from their sources differ; such a difference
// shows up when the source layer itself is compared, if it codes the block.
bool ScalableSEI::sameLayer(uint32_t i, const ScalableSEI& o) const {
  if (layer_id[i] != o.layer_id[i] || simple_priority_id[i] != o.simple_priority_id[i] ||
      discardable_flag[i] != o.discardable_flag[i] || temporal_level[i] != o.temporal_level[i] ||
      dependency_id[i] != o.dependency_id[i] || quality_level[i] != o.quality_level[i] ||
      sub_pic_layer_flag[i] != o.sub_pic_layer_flag[i] || sub_region_layer_flag[i] != o.sub_region_layer_flag[i] ||
      iroi_slice_division_info_present_flag[i] != o.iroi_slice_division_info_present_flag[i] ||
      profile_level_info_present_flag[i] != o.profile_level_info_present_flag[i] ||
      bitrate_info_present_flag[i] != o.bitrate_info_present_flag[i] ||
      frm_rate_info_present_flag[i] != o.frm_rate_info_present_flag[i] ||
      frm_size_info_present_flag[i] != o.frm_size_info_present_flag[i] ||
      layer_dependency_info_present_flag[i] != o.layer_dependency_info_present_flag[i] ||
      init_parameter_sets_info_present_flag[i] != o.init_parameter_sets_info_present_flag[i] ||
      exact_interlayer_pred_flag[i] != o.exact_interlayer_pred_flag[i])
    return false;

  if (profile_level_info_present_flag[i]) {
    if (layer_profile_idc[i] != o.layer_profile_idc[i] ||
        layer_constraint_set0_flag[i] != o.layer_constraint_set0_flag[i] ||
        layer_constraint_set1_flag[i] != o.layer_constraint_set1_flag[i] ||
        layer_constraint_set2_flag[i] != o.layer_constraint_set2_flag[i] ||
        layer_constraint_set3_flag[i] != o.layer_constraint_set3_flag[i] || layer_level_idc[i] != o.layer_level_idc[i])
      return false;
  } else if (profile_level_info_src_layer_id_delta[i] != o.profile_level_info_src_layer_id_delta[i]) {
    return false;
  }
  // Bit rates without the flag are not in the stream and have no delta, so nothing is compared for
  // them.
  if (bitrate_info_present_flag[i] &&
      (avg_bitrate[i] != o.avg_bitrate[i] || max_bitrate_layer[i] != o.max_bitrate_layer[i] ||
       max_bitrate_decoded_picture[i] != o.max_bitrate_decoded_picture[i] ||
       max_bitrate_calc_window[i] != o.max_bitrate_calc_window[i]))
    return false;
  if (frm_rate_info_present_flag[i]) {
    if (constant_frm_bitrate_idc[i] != o.constant_frm_bitrate_idc[i] || avg_frm_rate[i] != o.avg_frm_rate[i])
      return false;
  } else if (frm_rate_info_src_layer_id_delta[i] != o.frm_rate_info_src_layer_id_delta[i]) {
    return false;
  }
  if (frm_size_info_present_flag[i]) {
    if (frm_width_in_mbs_minus1[i] != o.frm_width_in_mbs_minus1[i] ||
        frm_height_in_mbs_minus1[i] != o.frm_height_in_mbs_minus1[i])
      return false;
  } else if (frm_size_info_src_layer_id_delta[i] != o.frm_size_info_src_layer_id_delta[i]) {
    return false;
  }
  // When the flag is set, the delta is not coded and may be stale, so it is ignored; when it is
  // clear, the region fields are ignored in the same way.
  if (sub_region_layer_flag[i]) {
    if (base_region_layer_id[i] != o.base_region_layer_id[i] || dynamic_rect_flag[i] != o.dynamic_rect_flag[i])
      return false;
    // Rectangles count only with dynamic_rect_flag set, which by now is known to be the same on
    // both sides.
    if (dynamic_rect_flag[i] &&
        (horizontal_offset[i] != o.horizontal_offset[i] || vertical_offset[i] != o.vertical_offset[i] ||
         region_width[i] != o.region_width[i] || region_height[i] != o.region_height[i]))
      return false;
  } else if (sub_region_info_src_layer_id_delta[i] != o.sub_region_info_src_layer_id_delta[i]) {
    return false;
  }
  if (sub_pic_layer_flag[i] && roi_id[i] != o.roi_id[i]) return false;
  // Only the layout selected by the type is compared, so grid sizes left over from an earlier type
  // 0 do not make two type 1 layers differ.
  if (iroi_slice_division_info_present_flag[i]) {
    if (iroi_slice_division_type[i] != o.iroi_slice_division_type[i]) return false;
    switch (iroi_slice_division_type[i]) {
      case 0:
        if (grid_slice_width_in_mbs_minus1[i] != o.grid_slice_width_in_mbs_minus1[i] ||
            grid_slice_height_in_mbs_minus1[i] != o.grid_slice_height_in_mbs_minus1[i])
          return false;
        break;
      case 1:
        // Comparing whole vectors includes their lengths, so no separate limit test is needed
        // here, unlike for the fixed arrays below.
        if (num_slice_minus1[i] != o.num_slice_minus1[i] || first_mb_in_slice[i] != o.first_mb_in_slice[i] ||
            slice_width_in_mbs_minus1[i] != o.slice_width_in_mbs_minus1[i] ||
            slice_height_in_mbs_minus1[i] != o.slice_height_in_mbs_minus1[i])
          return false;
        break;
      case 2:
        if (num_slice_minus1[i] != o.num_slice_minus1[i] || slice_id[i] != o.slice_id[i]) return false;
        break;
      // Type 3 codes nothing beyond the type, which has already been compared.
      default:
        break;
    }
  }
  if (layer_dependency_info_present_flag[i]) {
    // The order of these tests matters: the counts are equal and within the room before
    // sameEntries runs over them.
    if (num_directly_dependent_layers[i] != o.num_directly_dependent_layers[i] ||
        num_directly_dependent_layers[i] > MaxDependentLayers ||
        !sameEntries(directly_dependent_layers_id_delta[i], o.directly_dependent_layers_id_delta[i],
                     num_directly_dependent_layers[i]))
      return false;
  } else if (layer_dependency_info_src_layer_id_delta[i] != o.layer_dependency_info_src_layer_id_delta[i]) {
    return false;
  }
  if (init_parameter_sets_info_present_flag[i]) {
    // Each count is checked for equality and for its limit before the + 1 below turns it into a
    // length. This is the last block of the layer, so its result is the result of the function.
    if (num_init_seq_parameter_set_minus1[i] != o.num_init_seq_parameter_set_minus1[i] ||
        num_init_pic_parameter_set_minus1[i] != o.num_init_pic_parameter_set_minus1[i] ||
        num_init_seq_parameter_set_minus1[i] >= MaxInitSeqParameterSets ||
        num_init_pic_parameter_set_minus1[i] >= MaxInitPicParameterSets)
      return false;
    return sameEntries(init_seq_parameter_set_id_delta[i], o.init_seq_parameter_set_id_delta[i],
                       num_init_seq_parameter_set_minus1[i] + 1) &&
           sameEntries(init_pic_parameter_set_id_delta[i], o.init_pic_parameter_set_id_delta[i],
                       num_init_pic_parameter_set_minus1[i] + 1);
  }
  return init_parameter_sets_info_src_layer_id_delta[i] == o.init_parameter_sets_info_src_layer_id_delta[i];
}

// num_layers_minus1 is bounded before the loop, so a record with too many layers equals nothing,
// itself included. Layers beyond the count are not looked at.
bool ScalableSEI::operator==(const ScalableSEI& o) const {
  if (temporal_level_nesting_flag != o.temporal_level_nesting_flag || num_layers_minus1 != o.num_layers_minus1 ||
      num_layers_minus1 >= MaxLayers)
    return false;
  for (uint32_t i = 0; i <= num_layers_minus1; ++i)
    if (!sameLayer(i, o)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// ScalableSEILayersNotPresent

Status ScalableSEILayersNotPresent::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

// A plain count followed by that many 8-bit ids. The count is not stored minus one, so 0 is
// accepted and the message then consists of the count alone.
Status ScalableSEILayersNotPresent::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(num_layers, "ScalableSEILayersNotPresent: num_layers"));
  // MaxLayers is allowed here, whereas the minus-one counts in this file stop one lower; the loop
  // runs while k is below the count.
  H264_RETURN_ON_ERROR(checkRange(num_layers, 0, MaxLayers, "ScalableSEILayersNotPresent: num_layers"));
  for (uint32_t k = 0; k < num_layers; ++k)
    H264_RETURN_ON_ERROR(reader.readCode(layer_id[k], 8, "ScalableSEILayersNotPresent: layer_id"));
  return Ok;
}

// Checks the count before writing anything, so a record too large for its array produces no output
// at all.
Status ScalableSEILayersNotPresent::write(HeaderSymbolWriter& writer) const {
  if (num_layers > MaxLayers) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(num_layers, "ScalableSEILayersNotPresent: num_layers"));
  for (uint32_t k = 0; k < num_layers; ++k)
    H264_RETURN_ON_ERROR(writer.writeCode(layer_id[k], 8, "ScalableSEILayersNotPresent: layer_id"));
  return Ok;
}

// The limit stands between the count comparison and the entries, so && keeps sameEntries away from
// an oversized count.
bool ScalableSEILayersNotPresent::operator==(const ScalableSEILayersNotPresent& o) const {
  return num_layers == o.num_layers && num_layers <= MaxLayers && sameEntries(layer_id, o.layer_id, num_layers);
}

// ---------------------------------------------------------------------------------------------
// ScalableSeiDependencyChange

Status ScalableSeiDependencyChange::create(std::unique_ptr<ScalableSeiDependencyChange>& message) {
  // The same pattern as ScalableSEI::create: running out of memory gives Failed and an empty
  // pointer instead of an exception.
  message.reset(new (std::nothrow) ScalableSeiDependencyChange());
  return message ? Ok : Failed;
}

Status ScalableSeiDependencyChange::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

// For each layer, reads its id, a flag, and either a list of dependencies or one delta. In
// contrast to ScalableSEI, the delta is only recorded: no source layer is looked up and no list is
// copied, so for a layer with the flag clear the count and the list are not filled in.
Status ScalableSeiDependencyChange::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(num_layers_minus1, "ScalableSeiDependencyChange: num_layers_minus1"));
  // Bounds the layer index used for all the arrays in the loop.
  H264_RETURN_ON_ERROR(
      checkRange(num_layers_minus1, 0, MaxLayers - 1, "ScalableSeiDependencyChange: num_layers_minus1"));
  for (uint32_t i = 0; i <= num_layers_minus1; ++i) {
    H264_RETURN_ON_ERROR(reader.readCode(layer_id[i], 8, "ScalableSeiDependencyChange: layer_id"));
    H264_RETURN_ON_ERROR(reader.readFlag(layer_dependency_info_present_flag[i],
                                         "ScalableSeiDependencyChange: layer_dependency_info_present_flag"));
    if (layer_dependency_info_present_flag[i]) {
      H264_RETURN_ON_ERROR(reader.readUe(num_directly_dependent_layers[i],
                                         "ScalableSeiDependencyChange: num_directly_dependent_layers"));
      // Up to MaxDependentLayers entries fit in a layer's row, and 0 is valid and reads none.
      H264_RETURN_ON_ERROR(checkRange(num_directly_dependent_layers[i], 0, MaxDependentLayers,
                                      "ScalableSeiDependencyChange: num_directly_dependent_layers"));
      // The deltas are kept as coded, one less than the distance they stand for; write emits them
      // unchanged, so neither side adjusts them.
      for (uint32_t k = 0; k < num_directly_dependent_layers[i]; ++k)
        H264_RETURN_ON_ERROR(reader.readUe(directly_dependent_layer_id_delta_minus1[i][k],
                                           "ScalableSeiDependencyChange: directly_dependent_layer_id_delta_minus1"));
    } else {
      H264_RETURN_ON_ERROR(reader.readUe(layer_dependency_info_src_layer_id_delta_minus1[i],
                                         "ScalableSeiDependencyChange: layer_dependency_info_src_layer_id_delta_minus1"));
    }
  }
  return Ok;
}

// Follows readFields step by step. The layer count is tested up front, but each dependency count
// only when its layer is reached, so a failure there leaves earlier layers already written.
Status ScalableSeiDependencyChange::write(HeaderSymbolWriter& writer) const {
  if (num_layers_minus1 >= MaxLayers) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(num_layers_minus1, "ScalableSeiDependencyChange: num_layers_minus1"));
  for (uint32_t i = 0; i <= num_layers_minus1; ++i) {
    H264_RETURN_ON_ERROR(writer.writeCode(layer_id[i], 8, "ScalableSeiDependencyChange: layer_id"));
    H264_RETURN_ON_ERROR(writer.writeFlag(layer_dependency_info_present_flag[i],
                                          "ScalableSeiDependencyChange: layer_dependency_info_present_flag"));
    if (layer_dependency_info_present_flag[i]) {
      if (num_directly_dependent_layers[i] > MaxDependentLayers) return Failed;
      H264_RETURN_ON_ERROR(writer.writeUe(num_directly_dependent_layers[i],
                                          "ScalableSeiDependencyChange: num_directly_dependent_layers"));
      for (uint32_t k = 0; k < num_directly_dependent_layers[i]; ++k)
        H264_RETURN_ON_ERROR(writer.writeUe(directly_dependent_layer_id_delta_minus1[i][k],
                                            "ScalableSeiDependencyChange: directly_dependent_layer_id_delta_minus1"));
    } else {
      // Uses the delta stored by the reader. Any list a layer with a clear flag may hold is not
      // written.
      H264_RETURN_ON_ERROR(writer.writeUe(layer_dependency_info_src_layer_id_delta_minus1[i],
                                          "ScalableSeiDependencyChange: layer_dependency_info_src_layer_id_delta_minus1"));
    }
  }
  return Ok;
}

// Two messages are equal when they code the same layers in the same order. For each layer, the
// flag picks what counts: the dependency list when set, the source delta when clear.
bool ScalableSeiDependencyChange::operator==(const ScalableSeiDependencyChange& o) const {
  if (num_layers_minus1 != o.num_layers_minus1 || num_layers_minus1 >= MaxLayers) return false;
  for (uint32_t i = 0; i <= num_layers_minus1; ++i) {
    if (layer_id[i] != o.layer_id[i] ||
        layer_dependency_info_present_flag[i] != o.layer_dependency_info_present_flag[i])
      return false;
    if (layer_dependency_info_present_flag[i]) {
      // The count must match and fit in the row before the entries are compared; leftovers beyond
      // the count play no part.
      if (num_directly_dependent_layers[i] != o.num_directly_dependent_layers[i] ||
          num_directly_dependent_layers[i] > MaxDependentLayers ||
          !sameEntries(directly_dependent_layer_id_delta_minus1[i], o.directly_dependent_layer_id_delta_minus1[i],
                       num_directly_dependent_layers[i]))
        return false;
    } else if (layer_dependency_info_src_layer_id_delta_minus1[i] !=
               o.layer_dependency_info_src_layer_id_delta_minus1[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace h264
