#pragma once
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"

namespace sieve {

// Drops the zero bytes at the end of a packet (those of a longer next start code);
// a packet of zero bytes only is Failed.
h264::Status stripTrailingZeros(h264::PacketBase& packet);

}  // namespace sieve
