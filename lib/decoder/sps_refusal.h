#pragma once
#include <cstdint>
#include <string>

#include "syntax/stream_mode.h"

namespace h264 {

// Why a sequence parameter set of plain H.264 that the reader refused cannot be decoded, read
// from its payload (emulation prevention removed): VUI or frame cropping (outside the
// standard-streams mode, which is named), an unsupported profile, chroma format or bit depth;
// in the standard-streams mode also a crop window that leaves no picture and the VUI element
// that is out of range or cut short. Empty when none of these is the reason.
std::string spsRefusalCause(const uint8_t* payload, uint32_t bitLength, StreamMode mode = StreamMode::Native);

}  // namespace h264
