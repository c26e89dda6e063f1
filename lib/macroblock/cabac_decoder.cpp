#include "macroblock/cabac_decoder.h"

#include "macroblock/cabac_tables.h"

namespace h264 {

namespace {

std::array<CabacStateTransition, 128> buildStateTransitions() {
  std::array<CabacStateTransition, 128> table{};
  for (uint32_t state = 0; state < 128; ++state) {
    uint32_t p = state >> 1;
    uint32_t mps = state & 1;
    CabacStateTransition& t = table[state];
    for (int q = 0; q < 4; ++q) t.rangeLps[q] = kRangeTabLps[p][q];
    t.nextMps = static_cast<uint8_t>((kTransIdxMps[p] << 1) | mps);
    // At pStateIdx 0 an LPS swaps the meaning of the two symbols.
    t.nextLps = static_cast<uint8_t>((kTransIdxLps[p] << 1) | (p == 0 ? mps ^ 1 : mps));
  }
  return table;
}

}  // namespace

const std::array<CabacStateTransition, 128> kCabacStateTransitions = buildStateTransitions();

Status CabacDecoder::startEngine(BitReadBuffer& bits) {
  bits_ = &bits;
  uint32_t alignment = bits.bitsToByteBoundary();
  if (alignment != 0) {
    if (alignment > bits.bitsLeft()) return EndOfBits;
    bits.readKnown(alignment);
  }
  range_ = 510;
  padBits_ = 0;
  loadedBits_ = 0;
  // The first word's top 9 bits are the offset, the other 23 the first bits ahead of it.
  window_ = uint64_t{nextWord()} << (kOffsetShift + 9 - 32);
  validBits_ = 23;
  // Conforming data never starts with an offset of 510 or 511; with it the offset would not stay
  // below the range.
  if (offset() >= 510) return Failed;
  return status();
}

Status CabacDecoder::readAlignedBytes(uint8_t* bytes, uint32_t count) {
  if (bits_ == nullptr || status() != Ok) return EndOfBits;
  // The engine was started at a byte boundary and loads whole words, so the bits ahead of the
  // offset end on a byte boundary: the partial byte in front is the alignment.
  int32_t skip = validBits_ & 7;
  int32_t windowBytes = (validBits_ - skip) / 8;
  int32_t realBytes = (validBits_ - padBits_ - skip) / 8;
  if (realBytes < 0) return EndOfBits;
  uint32_t fromWindow = static_cast<uint32_t>(windowBytes) < count ? static_cast<uint32_t>(windowBytes) : count;
  if (fromWindow > static_cast<uint32_t>(realBytes)) return EndOfBits;
  for (uint32_t j = 0; j < fromWindow; ++j) {
    int shift = kOffsetShift - 8 - skip - 8 * static_cast<int>(j);
    bytes[j] = static_cast<uint8_t>(window_ >> shift);
  }
  uint32_t rest = count - fromWindow;
  if (rest > 0) {
    if (padBits_ != 0 || bits_->bitsLeft() < 8 * rest) return EndOfBits;
    H264_RETURN_ON_ERROR(bits_->readBytes(bytes + fromWindow, rest));
  }
  // Window bytes after the samples are not given back; the samples always outnumber them.
  if (fromWindow < static_cast<uint32_t>(windowBytes)) return Failed;
  window_ = 0;
  validBits_ = 0;
  return Ok;
}

}  // namespace h264
