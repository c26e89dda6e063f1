#pragma once
#include <cstdint>

namespace h264 {

// Result of nearly every library operation. A failing system file read returns the
// run-time library's (positive) error number instead of one of these.
using Status = int32_t;

inline constexpr Status Ok = 0;
inline constexpr Status Failed = -1;
inline constexpr Status EndOfBits = -2;
inline constexpr Status EndOfFile = -3;
inline constexpr Status BeyondBuffer = -4;
inline constexpr Status InvalidSyntax = -5;
inline constexpr Status NotAvailable = -6;

// The name of a status for messages ("Failed", "InvalidSyntax", or "system error 5").
const char* statusName(Status status);

}  // namespace h264

// Passes any status other than Ok straight back to the caller.
#define H264_RETURN_ON_ERROR(expr)             \
  do {                                         \
    ::h264::Status h264Status_ = (expr);       \
    if (h264Status_ != ::h264::Ok) return h264Status_; \
  } while (0)
