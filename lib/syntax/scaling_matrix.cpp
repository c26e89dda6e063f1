/*
 * Converts scaling lists between their coded form, deltas in zig-zag order, and the raster arrays
 * held in memory, and works out the eight lists that apply to a slice. The parameter sets call
 * read and write, which handle one list at a time through the helpers above them. Afterwards
 * resolveScalingLists takes both parameter sets, resolves the sequence matrix first and then lets
 * the picture matrix fall back on that result. List indices 0 to 5 mean the 4x4 lists and 6 to 7
 * the 8x8 lists throughout.
 */
#include "syntax/scaling_matrix.h"

#include <array>
#include <cstring>

#include "syntax/picture_parameter_set.h"
#include "syntax/scan_tables.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {

// Has no general body, so only the sizes 16 and 64 specialised below can be used.
template <uint32_t N>
const std::array<uint8_t, N>& zigzagFor();
template <>
const std::array<uint8_t, 16>& zigzagFor<16>() {
  return zigzagScan4x4;
}
template <>
const std::array<uint8_t, 64>& zigzagFor<64>() {
  return zigzagScan8x8;
}

// The remainder of a negative number is negative in C++, hence the added 256: -56 gives 200. The
// 64-bit argument keeps lastScale plus an extreme delta from overflowing.
uint32_t modulo256(int64_t value) { return static_cast<uint32_t>(((value % 256) + 256) % 256); }

// A first value of 0 is the signal for the default list; a later 0 repeats the previous value
// up to the end of the list.
template <uint32_t N>
Status readListValues(HeaderSymbolReadInterface& reader, ScalingList<N>& list) {
  const std::array<uint8_t, N>& scan = zigzagFor<N>();
  uint32_t lastScale = 8;
  uint32_t nextScale = 8;
  for (uint32_t k = 0; k < N; ++k) {
    if (nextScale != 0) {
      int32_t delta = 0;
      H264_RETURN_ON_ERROR(reader.readSe(delta, "SCALING: delta_scale"));
      // Deltas 8 and then -16 give 16 and then 0. From there no more deltas are read and the
      // remaining entries repeat 16.
      nextScale = modulo256(int64_t{lastScale} + delta);
      if (k == 0 && nextScale == 0) {
        // Returns before any entry is stored, so values keeps its earlier content and must not be
        // used while useDefault is set.
        list.useDefault = true;
        return Ok;
      }
    }
    uint32_t value = nextScale == 0 ? lastScale : nextScale;
    list.values[scan[k]] = static_cast<uint8_t>(value);
    lastScale = value;
  }
  list.useDefault = false;
  return Ok;
}

template <uint32_t N>
Status readList(HeaderSymbolReadInterface& reader, ScalingList<N>& list) {
  H264_RETURN_ON_ERROR(reader.readFlag(list.scaling_list_present_flag, "SCALING: scaling_list_present_flag"));
  if (!list.scaling_list_present_flag) return Ok;
  H264_RETURN_ON_ERROR(readListValues(reader, list));
  list.isExplicit = !list.useDefault;
  return Ok;
}

// Length in bits of the signed Exp-Golomb code of value: 0 takes 1 bit, and -16 maps to code
// number 32, which takes 11 bits.
uint32_t signedCodeLength(int32_t value) {
  uint64_t codeNum = value > 0 ? 2 * uint64_t(value) - 1 : 2 * uint64_t(-int64_t{value});
  uint32_t bits = 0;
  while (((codeNum + 1) >> bits) > 1) ++bits;
  return 2 * bits + 1;
}

template <uint32_t N>
Status writeList(HeaderSymbolWriter& writer, const ScalingList<N>& list) {
  H264_RETURN_ON_ERROR(writer.writeFlag(list.scaling_list_present_flag, "SCALING: scaling_list_present_flag"));
  if (!list.scaling_list_present_flag) return Ok;
  // The predictor starts at 8, so a first delta of -8 yields the 0 that readListValues takes as
  // the default signal.
  if (list.useDefault) return writer.writeSe(-8, "SCALING: delta_scale");
  const std::array<uint8_t, N>& scan = zigzagFor<N>();
  uint8_t byScan[N];
  for (uint32_t k = 0; k < N; ++k) {
    byScan[k] = list.values[scan[k]];
    // A 0 cannot be stored as a factor, because the reader would take it as the default or repeat
    // signal.
    if (byScan[k] == 0) return Failed;
  }
  // A trailing run of equal values may be ended by the delta that makes the next value 0.
  uint32_t run = N;
  while (run > 1 && byScan[run - 1] == byScan[run - 2]) --run;
  // Added to the last distinct value this gives 0 modulo 256: for 16 it is -16, for 200 it is 56.
  int32_t endDelta = static_cast<int8_t>(static_cast<uint8_t>(256 - byScan[run - 1]));
  // Each repeated value costs one bit as a zero delta, so the run is cut only when the ending
  // delta is no longer than that. A flat 4x4 list of 16 has 15 repeats against 11 bits and is cut;
  // with 10 repeats all deltas are written.
  if (run < N && N - run < signedCodeLength(endDelta)) run = N;
  uint32_t last = 8;
  for (uint32_t k = 0; k < run; ++k) {
    // Wraps the difference into -128 to 127, which the reader undoes modulo 256: from 8 to 200 is
    // sent as -64.
    int32_t delta = static_cast<int8_t>(static_cast<uint8_t>(byScan[k] - last));
    H264_RETURN_ON_ERROR(writer.writeSe(delta, "SCALING: delta_scale"));
    last = byScan[k];
  }
  if (run < N) H264_RETURN_ON_ERROR(writer.writeSe(endDelta, "SCALING: delta_scale"));
  return Ok;
}

}  // namespace

Status ScalingMatrix::read(HeaderSymbolReadInterface& reader, bool with8x8) {
  for (ScalingList<16>& list : list4x4) H264_RETURN_ON_ERROR(readList(reader, list));
  if (!with8x8) return Ok;
  for (ScalingList<64>& list : list8x8) H264_RETURN_ON_ERROR(readList(reader, list));
  return Ok;
}

Status ScalingMatrix::write(HeaderSymbolWriter& writer, bool with8x8) const {
  for (const ScalingList<16>& list : list4x4) H264_RETURN_ON_ERROR(writeList(writer, list));
  if (!with8x8) return Ok;
  for (const ScalingList<64>& list : list8x8) H264_RETURN_ON_ERROR(writeList(writer, list));
  return Ok;
}

const uint8_t* ScalingMatrix::explicitList(uint32_t i) const {
  if (i < 6) return list4x4[i].isExplicit ? list4x4[i].values : nullptr;
  if (i < 8) return list8x8[i - 6].isExplicit ? list8x8[i - 6].values : nullptr;
  return nullptr;
}

bool ScalingMatrix::present(uint32_t i) const {
  if (i < 6) return list4x4[i].scaling_list_present_flag;
  return i < 8 && list8x8[i - 6].scaling_list_present_flag;
}

bool ScalingMatrix::useDefault(uint32_t i) const {
  if (i < 6) return list4x4[i].useDefault;
  return i < 8 && list8x8[i - 6].useDefault;
}

// The generic lambda serves both list sizes, and sizeof makes it copy 16 or 64 bytes, which
// rasterValues must supply. An index of 8 or more changes nothing.
void ScalingMatrix::setExplicit(uint32_t i, const uint8_t* rasterValues) {
  auto set = [rasterValues](auto& list) {
    list.scaling_list_present_flag = true;
    list.isExplicit = true;
    list.useDefault = false;
    std::memcpy(list.values, rasterValues, sizeof(list.values));
  };
  if (i < 6) set(list4x4[i]);
  else if (i < 8) set(list8x8[i - 6]);
}

// The stored values stay as they were; resolveLevel ignores them for a default list, but
// operator== still compares them.
void ScalingMatrix::setDefault(uint32_t i) {
  auto set = [](auto& list) {
    list.scaling_list_present_flag = true;
    list.isExplicit = false;
    list.useDefault = true;
  };
  if (i < 6) set(list4x4[i]);
  else if (i < 8) set(list8x8[i - 6]);
}

ScalingLists::ScalingLists() {
  std::memset(list4x4, 16, sizeof(list4x4));
  std::memset(list8x8, 16, sizeof(list8x8));
}

namespace {

uint32_t listSize(uint32_t i) { return i < 6 ? 16 : 64; }

uint8_t* listOf(ScalingLists& lists, uint32_t i) { return i < 6 ? lists.list4x4[i] : lists.list8x8[i - 6]; }

// Resolves the lists of one parameter set. A list sent with the default signal is the default
// list; a list not sent falls back: lists 1, 2, 4 and 5 to the list before them at the same
// level; lists 0, 3, 6 and 7 to the default list (rule A) or, when a sequence-level matrix
// exists, to the sequence-level list (rule B, picture level only).
void resolveLevel(const ScalingMatrix& matrix, const ScalingLists* sequenceLevel, ScalingLists& out) {
  for (uint32_t i = 0; i < ScalingMatrix::ListCount; ++i) {
    const uint8_t* source = nullptr;
    if (matrix.present(i)) {
      source = matrix.useDefault(i) ? defaultScalingListRaster(i) : (i < 6 ? matrix.list4x4[i].values
                                                                           : matrix.list8x8[i - 6].values);
    } else if (i == 1 || i == 2 || i == 4 || i == 5) {
      // Ascending order matters here: list i - 1 is already resolved in out, so list 2 can inherit
      // list 0 through list 1.
      source = listOf(out, i - 1);
    } else {
      source = sequenceLevel != nullptr ? sequenceLevel->list(i) : defaultScalingListRaster(i);
    }
    std::memcpy(listOf(out, i), source, listSize(i));
  }
}

}  // namespace

Status resolveScalingLists(const SequenceParameterSet* sps, const PictureParameterSet* pps, ScalingLists& lists) {
  // Reset before the checks, so lists is flat 16 even when Failed is returned.
  lists = ScalingLists();
  if (sps == nullptr || pps == nullptr) return Failed;
  bool sequenceMatrix = sps->seq_scaling_matrix_present_flag;
  bool pictureMatrix = pps->pic_scaling_matrix_present_flag;
  if (!sequenceMatrix && !pictureMatrix) return Ok;
  ScalingLists sequenceLevel;  // flat when the sequence carries no matrix
  if (sequenceMatrix) resolveLevel(sps->scalingMatrix, nullptr, sequenceLevel);
  if (pictureMatrix) {
    // Passing null without a sequence matrix selects the default lists as fallback, not the flat
    // ones in sequenceLevel.
    resolveLevel(pps->scalingMatrix, sequenceMatrix ? &sequenceLevel : nullptr, lists);
  } else {
    lists = sequenceLevel;
  }
  // Must follow the copy above, which brings over the flag still set in sequenceLevel.
  lists.flat = false;
  return Ok;
}

}  // namespace h264
