#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

// The one rule of every syntax reader (parameter sets, scaling lists, SEI messages, slice
// headers, the parameter-set store): a syntax element whose value lies outside the range it may
// take -- the standard's range, or the part of it that this system decodes -- is InvalidSyntax,
// and the reader returns at once. The tag is the element's trace tag, as its read names it; like
// the tag of a read it is not used at run time.
//
// Failed stays for what is not the value of an element: a missing object or argument, an
// allocation that fails, a read past the end of the payload, a resource budget of the decoder.
// The writers check the record they are given before coding it and refuse a value that cannot be
// coded with Failed: for a writer it is a bad argument, not the syntax of a stream.
constexpr Status checkRange(int64_t value, int64_t low, int64_t high, const char* /*tag*/) {
  return value >= low && value <= high ? Ok : InvalidSyntax;
}

// The same rule for an element that must take one of a few values (a supported profile_idc, a
// flag of a tool that is not decoded).
constexpr Status checkAllowed(bool allowed, const char* /*tag*/) { return allowed ? Ok : InvalidSyntax; }

}  // namespace h264
