#pragma once
#include <cstdint>

namespace h264 {

// Result of nearly every library operation. A failing system file read returns the
// run-time library's (positive) error number instead of one of these (systemError).
// A Status that a caller drops is a compile error (the build treats unused results as errors).
enum [[nodiscard]] Status : int32_t {
  Ok = 0,
  Failed = -1,
  EndOfBits = -2,
  EndOfFile = -3,
  BeyondBuffer = -4,
  InvalidSyntax = -5,
  NotAvailable = -6,
};

// The status of a failed system call: its (positive) error number, or Failed without one.
inline Status systemError(int errorNumber) { return errorNumber > 0 ? static_cast<Status>(errorNumber) : Failed; }

// The name of a status for messages ("Failed", "InvalidSyntax", or "system error 5").
const char* statusName(Status status);

}  // namespace h264

// Passes any status other than Ok straight back to the caller.
#define H264_RETURN_ON_ERROR(expr)             \
  do {                                         \
    ::h264::Status h264Status_ = (expr);       \
    if (h264Status_ != ::h264::Ok) return h264Status_; \
  } while (0)
