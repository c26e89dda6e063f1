/*
 * Hands each libFuzzer input unchanged to h264fuzz::runConcealment and returns its result.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return h264fuzz::runConcealment(data, size); }
