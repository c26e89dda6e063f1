/*
 * Decodes header elements from a BitReadBuffer that it borrows. init() has to attach one before
 * the reads, which use bits_ without a null test; uninit() detaches it without freeing it.
 * readUe() and readSe() share readLeadingZeros() for the prefix of an Exp-Golomb code and then
 * read as many further bits as there were zeros.
 */
#include "bitstream/header_symbol_reader.h"

#include <new>

namespace h264 {

Status HeaderSymbolReader::create(HeaderSymbolReader*& reader) {
  reader = new (std::nothrow) HeaderSymbolReader();
  return reader != nullptr ? Ok : Failed;
}

Status HeaderSymbolReader::destroy(HeaderSymbolReader* reader) {
  delete reader;
  return Ok;
}

Status HeaderSymbolReader::init(BitReadBuffer* bitReader) {
  if (bitReader == nullptr) return Failed;
  bits_ = bitReader;
  return Ok;
}

Status HeaderSymbolReader::uninit() {
  bits_ = nullptr;
  return Ok;
}

Status HeaderSymbolReader::readLeadingZeros(uint32_t& zeros) {
  zeros = 0;
  for (;;) {
    uint32_t bit = 0;
    // Unlike readBit(), read() throws ReadStop at the end of the payload unless the soft end is
    // on.
    H264_RETURN_ON_ERROR(bits_->read(bit, 1));
    if (bit != 0) return Ok;
    if (++zeros > 31) return Failed;
  }
}

Status HeaderSymbolReader::readUe(uint32_t& value, const char*) {
  uint32_t zeros = 0;
  H264_RETURN_ON_ERROR(readLeadingZeros(zeros));
  uint32_t rest = 0;
  if (zeros != 0) H264_RETURN_ON_ERROR(bits_->read(rest, zeros));
  // The bits 00101 have two leading zeros and a rest of 1, which gives 3 + 1 = 4.
  value = ((1u << zeros) - 1) + rest;
  return Ok;
}

Status HeaderSymbolReader::readSe(int32_t& value, const char*) {
  uint32_t zeros = 0;
  H264_RETURN_ON_ERROR(readLeadingZeros(zeros));
  uint32_t rest = 0;
  if (zeros != 0) H264_RETURN_ON_ERROR(bits_->read(rest, zeros));
  uint64_t codePlusOne = (uint64_t{1} << zeros) + rest;
  int64_t magnitude = static_cast<int64_t>(codePlusOne / 2);
  // An odd codePlusOne is negative or zero: 00101 is 5 and gives -2, 00100 is 4 and gives 2, a
  // lone 1 gives 0.
  value = static_cast<int32_t>((codePlusOne & 1) ? -magnitude : magnitude);
  return Ok;
}

Status HeaderSymbolReader::readCode(uint32_t& value, uint32_t n, const char*) {
  if (n == 0 || n > 32) return Failed;
  return bits_->read(value, n);
}

Status HeaderSymbolReader::readFlag(bool& flag, const char*) {
  uint32_t bit = 0;
  // A flag missing at the end comes back as EndOfBits and does not throw.
  H264_RETURN_ON_ERROR(bits_->readBit(bit));
  flag = bit != 0;
  return Ok;
}

Status HeaderSymbolReader::readAlignmentBits() {
  uint32_t k = bits_->bitsToByteBoundary();
  if (k == 0) return Ok;
  uint32_t bits = 0;
  H264_RETURN_ON_ERROR(bits_->read(bits, k));
  // With 3 bits up to the boundary, only 100, the value 4, passes.
  return bits == (1u << (k - 1)) ? Ok : Failed;
}

Status HeaderSymbolReader::skipToByteAlignment() {
  uint32_t k = bits_->bitsToByteBoundary();
  if (k == 0) return Ok;
  uint32_t bits = 0;
  return bits_->read(bits, k);
}

bool HeaderSymbolReader::moreRbspData() { return bits_->bitsLeft() > 1; }

}  // namespace h264
