#pragma once
#include <array>
#include <bit>
#include <cstdint>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/status.h"

namespace h264 {

// One context model, pStateIdx * 2 + valMPS. A type of its own rather than a character type, so
// that storing a model cannot alias the engine's state, which then stays in registers.
enum class CabacModel : uint8_t {};
inline constexpr uint8_t stateOf(CabacModel model) { return static_cast<uint8_t>(model); }
inline constexpr CabacModel modelOf(uint32_t state) { return static_cast<CabacModel>(state); }

// Everything a decision needs about one context state (pStateIdx * 2 + valMPS), derived once
// from rangeTabLPS and the transition tables: the LPS range per qCodIRangeIdx and the state
// byte after an MPS and after an LPS.
struct CabacStateTransition {
  uint8_t rangeLps[4];
  uint8_t nextMps;
  uint8_t nextLps;
  uint8_t unused[2];
};
extern const std::array<CabacStateTransition, 128> kCabacStateTransitions;

// The binary arithmetic decoding engine of CABAC.
//
// The offset register lives in bits 62..54 of a 64-bit window (bit 63 is headroom for the
// bypass doubling); the bits below it are the next bits of the slice data, `validBits_` of
// them. Renormalisation shifts the window by the count of leading zeros of the range instead of
// one bit at a time, and the window is refilled 32 bits at a time, so every bin is the one the
// bit-serial engine of the standard gives. Beyond the end of the data the window is filled with
// zero bits; status() reports EndOfBits once any of them has entered the offset register.
class CabacDecoder {
 public:
  // Skips to the next byte boundary, range 510, offset from the next 9 bits; Failed for an
  // offset of 510 or 511, which the standard excludes.
  Status startEngine(BitReadBuffer& bits);
  Status startEngine() { return bits_ != nullptr ? startEngine(*bits_) : Failed; }

  // One bin with a context model, which is updated.
  [[gnu::always_inline]] uint32_t decodeDecision(CabacModel& model) {
    uint32_t state = stateOf(model);
    const CabacStateTransition& t = kCabacStateTransitions[state];
    uint32_t lps = t.rangeLps[(range_ >> 6) & 3];
    uint32_t rangeMps = range_ - lps;
    uint64_t scaledMps = uint64_t{rangeMps} << kOffsetShift;
    uint32_t bin;
    if (window_ < scaledMps) {
      bin = state & 1u;
      model = modelOf(t.nextMps);
      range_ = rangeMps;
    } else {
      window_ -= scaledMps;
      bin = (state & 1u) ^ 1u;
      model = modelOf(t.nextLps);
      range_ = lps;
    }
    renormalise();
    return bin;
  }

  [[gnu::always_inline]] uint32_t decodeBypass() {
    window_ <<= 1;
    --validBits_;
    uint64_t scaledRange = uint64_t{range_} << kOffsetShift;
    uint32_t bin = 0;
    if (window_ >= scaledRange) {
      window_ -= scaledRange;
      bin = 1;
    }
    if (validBits_ < kRefillBelow) refill();
    return bin;
  }

  uint32_t decodeTerminate() {
    range_ -= 2;
    uint64_t scaledRange = uint64_t{range_} << kOffsetShift;
    if (window_ >= scaledRange) return 1;  // no renormalisation: the data ends here or PCM follows
    renormalise();
    return 0;
  }

  // Unary code: the count of 1 bins before a 0 bin; bin 0 with contexts[0], the others with
  // contexts[step]. Stops without the 0 bin when the count reaches cap.
  uint32_t decodeUnary(CabacModel* contexts, int step, uint32_t cap) {
    uint32_t value = 0;
    CabacModel* context = contexts;
    while (value < cap && decodeDecision(*context) != 0) {
      ++value;
      context = contexts + step;
    }
    return value;
  }
  // Truncated unary code with maximum max (no 0 bin after max ones), contexts as decodeUnary.
  uint32_t decodeTruncatedUnary(CabacModel* contexts, int step, uint32_t max) { return decodeUnary(contexts, step, max); }

  // The k-th order Exp-Golomb suffix of a UEGk code, in bypass bins. A prefix longer than
  // maxPrefix (a value the syntax cannot have) sets overflow and stops.
  [[gnu::always_inline]] uint32_t decodeExpGolombBypass(uint32_t k, uint32_t maxPrefix, bool& overflow) {
    uint32_t value = 0;
    uint32_t prefix = 0;
    while (decodeBypass() != 0) {
      value += 1u << k;
      ++k;
      if (++prefix > maxPrefix) {
        overflow = true;
        return value;
      }
    }
    while (k-- > 0) value += decodeBypass() << k;
    return value;
  }

  // EndOfBits once the engine has read beyond the end of the slice data.
  Status status() const { return validBits_ < padBits_ ? EndOfBits : Ok; }

  // After a terminating bin of 1 before PCM samples: the engine's reading position is that of
  // the bit-serial engine; skips to the byte boundary, reads count bytes there and leaves the
  // bit reader just after them (the engine must be started again).
  Status readAlignedBytes(uint8_t* bytes, uint32_t count);

  // Bits the bit-serial engine would have read since startEngine.
  uint64_t bitsRead() const { return loadedBits_ - static_cast<uint64_t>(validBits_); }
  uint32_t range() const { return range_; }
  uint32_t offset() const { return static_cast<uint32_t>(window_ >> kOffsetShift); }

 private:
  static constexpr int kOffsetShift = 54;
  static constexpr int32_t kRefillBelow = 8;  // a decision shifts by at most 6, a bypass by 1

  [[gnu::always_inline]] void renormalise() {
    int shift = std::countl_zero(range_) - 23;  // range_ is a 9-bit value after this
    range_ <<= shift;
    window_ <<= shift;
    validBits_ -= shift;
    if (validBits_ < kRefillBelow) refill();
  }
  // The bin operations are always inlined, so that an engine copied into a local (the residual
  // loops) keeps its state in registers.
  [[gnu::always_inline]] void refill() {
    // validBits_ < kRefillBelow <= 22, so the word fits below the bits already in the window.
    window_ |= uint64_t{nextWord()} << (kOffsetShift - 32 - validBits_);
    validBits_ += 32;
  }
  // The next 32 bits of the slice data, zero bits beyond its end.
  [[gnu::always_inline]] uint32_t nextWord() {
    uint32_t left = bits_->bitsLeft();
    uint32_t word = 0;
    if (left >= 32) {
      word = bits_->readKnown(32);
    } else {
      if (left > 0) word = bits_->readKnown(left) << (32 - left);
      padBits_ += static_cast<int32_t>(32 - left);
    }
    loadedBits_ += 32;
    return word;
  }

  uint64_t window_ = 0;
  uint32_t range_ = 510;
  int32_t validBits_ = 0;
  int32_t padBits_ = 0;      // zero bits appended beyond the end of the data
  uint64_t loadedBits_ = 0;  // bits put into the window since startEngine, padding included
  BitReadBuffer* bits_ = nullptr;
};

}  // namespace h264
