#pragma once
#include <cstdint>

namespace h264 {

// to[i] = from[i] + to[i], saturated to the 16-bit range, for count samples: the prediction
// plus the residual of a macroblock's work buffers.
void addSaturating(int16_t* to, const int16_t* from, int32_t count);

// The plain C++ version, which the SSE2 one matches sample for sample.
namespace portable {
void addSaturating(int16_t* to, const int16_t* from, int32_t count);
}  // namespace portable

}  // namespace h264
