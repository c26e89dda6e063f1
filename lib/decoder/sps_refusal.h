#pragma once
#include <cstdint>
#include <string>

namespace h264 {

// Why a sequence parameter set of plain H.264 that the reader refused cannot be decoded, read
// from its payload (emulation prevention removed): VUI, frame cropping, an unsupported profile,
// chroma format or bit depth. Empty when none of these is the reason.
std::string spsRefusalCause(const uint8_t* payload, uint32_t bitLength);

}  // namespace h264
