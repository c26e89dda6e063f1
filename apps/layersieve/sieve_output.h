#pragma once
#include <cstdint>

#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"

namespace sieve {

// Drops the zero bytes at the end of a packet (those of a longer next start code);
// a packet of zero bytes only is Failed.
h264::Status stripTrailingZeros(h264::PacketBase& packet);

// A byte count or rate truncated to an integer, saturating at the ends of the int range.
int truncToInt(double value);

// The ceiling of a quality level as the unsigned number it is compared as: a negative level
// wraps as a signed 32-bit value would (-1 is "no limit"), one beyond 32 bits saturates.
uint32_t ceilToUnsigned(double value);

}  // namespace sieve
