#pragma once
#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/status.h"

namespace h264 {

class SequenceParameterSet;
class PictureParameterSet;

// One scaling list as carried by a parameter set.
template <uint32_t N>
struct ScalingList {
  static constexpr uint32_t Size = N;
  bool scaling_list_present_flag = false;  // the list was sent
  bool isExplicit = false;                 // values were sent and are to be used
  bool useDefault = true;                  // signalled as the default list (first delta -8), or never sent
  uint8_t values[N];                       // raster order (row by row)

  ScalingList() {
    for (uint8_t& v : values) v = 16;
  }
  bool operator==(const ScalingList&) const = default;
};

// The scaling lists of a sequence or picture parameter set: six 4x4 lists (Intra Y, Cb, Cr,
// Inter Y, Cb, Cr) and two 8x8 lists (Intra Y, Inter Y).
class ScalingMatrix {
 public:
  static constexpr uint32_t ListCount = 8;

  // Reads the six 4x4 lists and, with with8x8, the two 8x8 lists.
  Status read(HeaderSymbolReadInterface& reader, bool with8x8);
  // Writes what read would read back; a present list with a value 0 cannot be coded.
  Status write(HeaderSymbolWriter& writer, bool with8x8) const;

  // The values of list i (0..7) when they were sent explicitly, else null.
  const uint8_t* explicitList(uint32_t i) const;
  bool present(uint32_t i) const;
  bool useDefault(uint32_t i) const;

  // Sets list i from raster-order values (16 or 64 of them) as an explicitly sent list.
  void setExplicit(uint32_t i, const uint8_t* rasterValues);
  // Marks list i as sent with the default-list signal.
  void setDefault(uint32_t i);

  ScalingList<16> list4x4[6];
  ScalingList<64> list8x8[2];

  bool operator==(const ScalingMatrix&) const = default;
};

// The eight effective scaling lists of a slice, raster order. With flat set every factor is 16.
struct ScalingLists {
  bool flat = true;
  uint8_t list4x4[6][16];
  uint8_t list8x8[2][64];

  ScalingLists();
  // List i (0..7).
  const uint8_t* list(uint32_t i) const { return i < 6 ? list4x4[i] : list8x8[i - 6]; }
  bool operator==(const ScalingLists&) const = default;
};

// Chooses the effective lists of a slice from its sequence and picture parameter sets by the
// fall-back rules of Table 7-2.
Status resolveScalingLists(const SequenceParameterSet* sps, const PictureParameterSet* pps, ScalingLists& lists);

}  // namespace h264
