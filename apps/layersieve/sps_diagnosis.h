#pragma once
#include <cstdint>
#include <string>

namespace sieve {

// Tells why the library refused a sequence parameter set (a whole NAL unit of type 7), for the
// one-line failure report: VUI parameters, frame cropping, an unsupported profile, chroma format
// or bit depth. Walks the published syntax up to vui_parameters_present_flag.
std::string diagnoseSpsRefusal(const uint8_t* unit, uint32_t size);

}  // namespace sieve
