#pragma once
#include <cstdint>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/status.h"

namespace h264 {

// Header-level reads. Every read carries the element's trace tag ("SPS: profile_idc"),
// which names the element and is otherwise ignored.
class HeaderSymbolReadInterface {
 public:
  virtual ~HeaderSymbolReadInterface() = default;
  virtual Status readSe(int32_t& value, const char* tag) = 0;
  virtual Status readUe(uint32_t& value, const char* tag) = 0;
  virtual Status readCode(uint32_t& value, uint32_t n, const char* tag) = 0;
  virtual Status readFlag(bool& flag, const char* tag) = 0;
  virtual Status readAlignmentBits() = 0;
  virtual Status skipToByteAlignment() = 0;
  virtual bool moreRbspData() = 0;
};

class HeaderSymbolReader : public HeaderSymbolReadInterface {
 public:
  static Status create(HeaderSymbolReader*& reader);
  static Status destroy(HeaderSymbolReader* reader);

  Status init(BitReadBuffer* bitReader);
  Status uninit();

  Status readSe(int32_t& value, const char* tag) override;
  Status readUe(uint32_t& value, const char* tag) override;
  Status readCode(uint32_t& value, uint32_t n, const char* tag) override;
  Status readFlag(bool& flag, const char* tag) override;
  // The bits up to the next byte boundary must be a one followed by zeros.
  Status readAlignmentBits() override;
  Status skipToByteAlignment() override;
  // True while more than the stop bit is left.
  bool moreRbspData() override;

  BitReadBuffer* bitReader() const { return bits_; }

 private:
  // Counts the zeros before the next one bit; codes of more than 31 leading zeros are refused.
  Status readLeadingZeros(uint32_t& zeros);

  BitReadBuffer* bits_ = nullptr;
};

}  // namespace h264
