#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/bit_writer.h"
#include "pictures.h"

namespace synth {

// mb_type of I_PCM in an I slice and in a P slice (intra types follow the five P types).
inline constexpr uint32_t IPcmMbTypeInI = 25;
inline constexpr uint32_t IPcmMbTypeInP = 30;
inline constexpr uint32_t IPcmMbTypeInB = 48;

// Writes the CAVLC slice_data() of a slice whose macroblocks are all I_PCM or P_Skip, followed
// by the rbsp trailing bits. mbs are the slice's macroblocks in decoding order; pcm[i] says
// whether mbs[i] is I_PCM (an I slice must have only I_PCM). I_PCM samples come from source.
void writePcmSkipSliceData(h264::BitWriteBuffer& bits, bool intraSlice, const std::vector<uint32_t>& mbs,
                           const std::vector<bool>& pcm, const Picture& source, uint32_t widthInMbs);

}  // namespace synth
