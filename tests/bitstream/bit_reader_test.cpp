/*
 * Checks the bit-level input path from a raw byte buffer up to an opened NAL unit. Small byte
 * arrays with hand-worked bit counts go through the bit buffer, then through the symbol reader on
 * top of it, and finally through NalUnitReader, which points a BitReadBuffer at the payload of a
 * packet. Two rules recur: a length in bits may end inside a byte, and the length of a payload
 * includes its stop bit. Running out of bits throws or returns EndOfBits depending on the soft
 * end, while malformed input returns Failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"

using namespace h264;
using Bytes = std::vector<uint8_t>;

namespace {

// Bits given as a string of '0' and '1', packed MSB first.
Bytes packBits(const std::string& bits) {
  // Rounds up to whole bytes and leaves the padding zero: 12 bits give 2 bytes with 4 spare bits,
  // so callers pass the true bit count separately.
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

// Keeps its own copy of the bytes because the tests pass temporaries; the buffer reads from that
// copy, and the symbol reader is attached only once the buffer has been initialised.
struct Reader {
  Bytes bytes;
  BitReadBuffer bits;
  HeaderSymbolReader symbols;
  Reader(const Bytes& b, uint32_t bitCount) : bytes(b) {
    EXPECT_EQ(bits.init(bytes.data(), bitCount), ::h264::Ok);
    EXPECT_EQ(symbols.init(&bits), ::h264::Ok);
  }
};

}  // namespace

TEST(BitReadBuffer, ReadsAcrossWordsAtEveryWidth) {
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (uint32_t width = 1; width <= 32; ++width) {
    BitReadBuffer bits;
    // 509 of the 512 bits are declared valid, so the end falls inside the last byte and the loop
    // below stops with a remainder at most widths. At width 32, 15 reads consume 480 bits and 29
    // are left.
    ASSERT_EQ(bits.init(data.data(), 509), Ok);
    uint64_t position = 0;
    while (bits.bitsLeft() >= width) {
      uint32_t expected = 0;
      for (uint32_t k = 0; k < width; ++k) {
        uint64_t p = position + k;
        // The reference value is built one bit at a time, MSB first: bit 10 is in byte 1 and is
        // shifted down by 5.
        expected = (expected << 1) | ((data[p / 8] >> (7 - p % 8)) & 1);
      }
      // Peeking comes before the read at the same position; both must give the same value, which
      // shows that a peek consumes nothing.
      uint32_t peeked = 0;
      bits.peek(peeked, width);
      uint32_t value = 0;
      ASSERT_EQ(bits.read(value, width), Ok);
      ASSERT_EQ(value, expected) << "width " << width << " at " << position;
      ASSERT_EQ(peeked, expected);
      position += width;
      // The outer modulo turns 8 into 0 at an aligned position. At position 13 the distance is 3,
      // at position 16 it is 0.
      ASSERT_EQ(bits.bitsToByteBoundary(), (8 - position % 8) % 8);
    }
  }
}

// Every kind of read past the end ends the same way: ReadStop, or EndOfBits under the soft end;
// nothing is consumed.
TEST(BitReadBuffer, EveryReadPastTheEndThrowsOrReturnsEndOfBits) {
  Bytes data = {0xF0};
  uint8_t bytes[2] = {};
  for (bool softEnd : {false, true}) {
    SCOPED_TRACE(softEnd ? "soft end" : "hard end");
    BitReadBuffer bits;
    // Only the upper 4 bits of the byte count, so asking for 5 bits or for one whole byte passes
    // the end although the memory itself holds 8 bits.
    ASSERT_EQ(bits.init(data.data(), 4), Ok);
    bits.setSoftEnd(softEnd);
    HeaderSymbolReader symbols;
    ASSERT_EQ(symbols.init(&bits), Ok);
    uint32_t value = 0;
    bool flag = false;
    const std::function<Status()> pastEnd[] = {
        [&] { return bits.read(value, 5); }, [&] { return bits.skip(5); },
        [&] { return bits.readBytes(bytes, 1); }};
    for (const auto& read : pastEnd) {
      if (softEnd)
        EXPECT_EQ(read(), EndOfBits);
      else
        EXPECT_THROW(static_cast<void>(read()), BitReadBuffer::ReadStop);
      // The refused read must leave all 4 bits in place, since the next entry of the list and the
      // read of 0xF after the loop start from the same position.
      EXPECT_EQ(bits.bitsLeft(), 4u);
    }
    EXPECT_EQ(bits.read(value, 4), Ok);
    EXPECT_EQ(value, 0xFu);
    // These reads need a single bit, so they can fail only now that the buffer is completely used
    // up.
    const std::function<Status()> atEnd[] = {[&] { return bits.readBit(value); },
                                             [&] { return symbols.readFlag(flag, "test"); }};
    for (const auto& read : atEnd) {
      if (softEnd)
        EXPECT_EQ(read(), EndOfBits);
      else
        EXPECT_THROW(static_cast<void>(read()), BitReadBuffer::ReadStop);
    }
  }
  BitReadBuffer bits;
  EXPECT_EQ(bits.init(nullptr, 8), Failed);
}

// Readers that share a switch follow it together; a reader without one keeps its own.
TEST(BitReadBuffer, SharedSoftEndSwitch) {
  Bytes data = {0xF0};
  SoftEndSwitch shared;
  BitReadBuffer a, b, alone;
  a.shareSoftEnd(&shared);
  b.shareSoftEnd(&shared);
  // The switch is set through one reader and observed through the other, which was never set
  // itself; its read of 5 bits from 4 then returns EndOfBits instead of throwing.
  a.setSoftEnd(true);
  EXPECT_TRUE(shared.on);
  EXPECT_TRUE(b.softEnd());
  EXPECT_FALSE(alone.softEnd());
  ASSERT_EQ(b.init(data.data(), 4), Ok);
  uint32_t value = 0;
  EXPECT_EQ(b.read(value, 5), EndOfBits);
}

TEST(HeaderSymbolReader, ExpGolombCodes) {
  // Adjacent literals join into one string, one literal for each code. A code has n zeros, a one
  // and n more bits, and its value is 2^n - 1 plus those bits: 00100 has n = 2 and gives 3.
  Reader ue(packBits("1" "010" "011" "00100"), 12);
  uint32_t u = 99;
  for (uint32_t expected : {0u, 1u, 2u, 3u}) {
    ASSERT_EQ(ue.symbols.readUe(u, "ue"), Ok);
    EXPECT_EQ(u, expected);
  }
  // Signed codes map the unsigned value k to alternating signs, positive first: k = 3 gives 2, and
  // k = 4 (00101) gives -2.
  Reader se(packBits("1" "010" "011" "00100" "00101"), 17);
  int32_t s = 99;
  for (int32_t expected : {0, 1, -1, 2, -2}) {
    ASSERT_EQ(se.symbols.readSe(s, "se"), Ok);
    EXPECT_EQ(s, expected);
  }
  // The widest code that fits: 31 leading zeros.
  BitWriteBuffer writer;
  // The code carries the value plus one, here 0xFFFFFFFF, which fills 32 bits and so takes 31
  // zeros in front. The signed value -2147483647 maps to the same unsigned 0xFFFFFFFE.
  writer.writeUe(0xFFFFFFFEu);
  writer.writeSe(-2147483647);
  writer.writeSe(2147483647);
  Reader wide(writer.bytes(), static_cast<uint32_t>(writer.bitCount()));
  ASSERT_EQ(wide.symbols.readUe(u, "ue"), Ok);
  EXPECT_EQ(u, 0xFFFFFFFEu);
  ASSERT_EQ(wide.symbols.readSe(s, "se"), Ok);
  EXPECT_EQ(s, -2147483647);
  ASSERT_EQ(wide.symbols.readSe(s, "se"), Ok);
  EXPECT_EQ(s, 2147483647);
  // With 64 zero bits there is no one bit to end the prefix; the result is Failed, not the
  // ReadStop of a read past the end.
  Reader tooWide(Bytes(8, 0x00), 64);
  EXPECT_EQ(tooWide.symbols.readUe(u, "ue"), Failed);
}

TEST(HeaderSymbolReader, AlignmentAndMoreData) {
  // The pieces add up to 3 + 5 + 2 + 6 + 1 = 17 bits: alignment ends at bit 8, the unchecked skip
  // at bit 16, and the last bit is the stop bit.
  Reader reader(packBits("101" "10000" "01" "000111" "1"), 17);
  uint32_t v = 0;
  ASSERT_EQ(reader.symbols.readCode(v, 3, "x"), Ok);
  EXPECT_EQ(reader.symbols.readAlignmentBits(), Ok);
  EXPECT_EQ(reader.symbols.readAlignmentBits(), Ok);  // already aligned: nothing read
  ASSERT_EQ(reader.symbols.readCode(v, 2, "x"), Ok);
  EXPECT_TRUE(reader.symbols.moreRbspData());
  ASSERT_EQ(reader.symbols.skipToByteAlignment(), Ok);  // 000111, unchecked
  EXPECT_FALSE(reader.symbols.moreRbspData());          // only the stop bit is left
  EXPECT_EQ(reader.symbols.readCode(v, 0, "x"), Failed);

  Reader bad(packBits("1" "0111111"), 8);
  ASSERT_EQ(bad.symbols.readCode(v, 1, "x"), Ok);
  EXPECT_EQ(bad.symbols.readAlignmentBits(), Failed);  // not a one followed by zeros
}

TEST(NalUnit, EmulationPreventionAndBitLength) {
  // Both 0x03 bytes go, because the zero count starts afresh after a removal. In the next case
  // only the first 0x03 follows two zeros, so the second stays as data.
  Bytes a = {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01};
  EXPECT_EQ(removeEmulationPrevention(a.data(), 7), 5u);
  a.resize(5);
  EXPECT_EQ(a, (Bytes{0, 0, 0, 0, 1}));
  Bytes b = {0x00, 0x00, 0x03, 0x03};
  EXPECT_EQ(removeEmulationPrevention(b.data(), 4), 3u);
  EXPECT_EQ(b[2], 0x03);
  Bytes c = {0x00, 0x00, 0x03};
  EXPECT_EQ(removeEmulationPrevention(c.data(), 3), 2u);
  Bytes d = {0x12, 0x80, 0x00, 0x00};
  // Trailing zero bytes are passed over to find the last set bit, which is counted: 8 + 1 = 9
  // here. In 0x14 the last set bit is the sixth, giving 8 + 6 = 14.
  EXPECT_EQ(payloadBitLength(d.data(), 4), 9u);
  Bytes e = {0x12, 0x14};
  EXPECT_EQ(payloadBitLength(e.data(), 2), 14u);
  Bytes f = {0, 0};
  EXPECT_EQ(payloadBitLength(f.data(), 2), 0u);
}

TEST(NalUnit, WriterAndReaderAgreeOnEveryRbsp) {
  // Every pair of bytes after two zeros must survive the insertion and removal.
  for (int x = 0; x < 256; ++x) {
    // The value x stands once after two zeros and once after three; x = 3 matters as well, since
    // an unescaped 0x03 there would be dropped on removal.
    Bytes rbsp = {0x00, 0x00, static_cast<uint8_t>(x), 0x00, 0x00, 0x00, static_cast<uint8_t>(x), 0x80};
    Bytes unit;
    appendWithEmulationPrevention(rbsp.data(), rbsp.size(), unit);
    for (size_t i = 2; i < unit.size(); ++i)
      ASSERT_FALSE(unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] <= 2) << x;
    EXPECT_EQ(removeEmulationPrevention(unit.data(), static_cast<uint32_t>(unit.size())), rbsp.size());
    unit.resize(rbsp.size());
    EXPECT_EQ(unit, rbsp);
  }
}

TEST(NalUnitReader, HeaderExtensionAndRefusals) {
  BitReadBuffer bits;
  NalUnitReader reader;
  ASSERT_EQ(reader.setBitReader(&bits), Ok);
  // The refused null leaves the earlier buffer attached, as the opens below rely on it.
  EXPECT_EQ(reader.setBitReader(nullptr), Failed);

  NalUnitHeader written;
  written.nal_ref_idc = 2;
  written.nal_unit_type = 20;
  written.priority_id = 63;
  written.temporal_level = 5;
  written.dependency_id = 3;
  written.quality_level = 2;
  written.layer_base_flag = false;
  written.use_base_prediction_flag = true;
  written.discardable_flag = false;
  written.fgs_frag_flag = true;
  written.fgs_last_frag_flag = false;
  written.fgs_frag_order = 3;
  written.tl0_pic_idx_present_flag = true;
  // The payload holds 0x00 0x00 0x01, so one prevention byte is inserted and must be removed
  // again. Three whole bytes plus the 3 bits of 0xA0 up to its stop bit make 27.
  Bytes unit = makeNalUnit(written, {0x00, 0x00, 0x01, 0xA0});
  PacketView packet(unit.data(), static_cast<uint32_t>(unit.size()));
  uint32_t removed = 0;
  ASSERT_EQ(reader.openNalUnit(packet, removed, true, false, false), Ok);
  EXPECT_EQ(reader.header(), written);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(reader.bitsLeft(), 27u);

  Bytes reserved = {0x54, 0x40, 0x00, 0x80, 0x80};
  PacketView reservedPacket(reserved.data(), 5);
  EXPECT_EQ(reader.openNalUnit(reservedPacket, removed, true, false, false), Failed);
  Bytes shortExt = {0x54, 0x3F, 0x00};
  PacketView shortPacket(shortExt.data(), 3);
  EXPECT_EQ(reader.openNalUnit(shortPacket, removed, true, false, false), Failed);
  Bytes forbidden = {0x87, 0x80};
  PacketView forbiddenPacket(forbidden.data(), 2);
  EXPECT_EQ(reader.openNalUnit(forbiddenPacket, removed, true, false, false), Failed);
  PacketView empty;
  EXPECT_EQ(reader.openNalUnit(empty, removed, true, false, false), Failed);

  // A plain unit gets the no-extension values.
  Bytes sps = {0x67, 0x42, 0x80};
  PacketView spsPacket(sps.data(), 3);
  ASSERT_EQ(reader.openNalUnit(spsPacket, removed, true, false, false), Ok);
  EXPECT_EQ(reader.header().nal_unit_type, 7u);
  EXPECT_EQ(reader.header().nal_ref_idc, 3u);
  EXPECT_TRUE(reader.header().layer_base_flag);
  EXPECT_EQ(reader.header().priority_id, 0u);
  EXPECT_EQ(reader.bitsLeft(), 9u);
}

TEST(NalUnitReader, DiscardableUnitsOfLowerLayersAreNotOpened) {
  BitReadBuffer bits;
  NalUnitReader reader;
  EXPECT_EQ(reader.setBitReader(&bits), ::h264::Ok);
  reader.targetDependencyId = 2;
  Bytes unit = {0x14, 0x00, 0x04, 0xA0, 0xFF, 0x80};  // dependency_id 1, discardable
  PacketView packet(unit.data(), static_cast<uint32_t>(unit.size()));
  uint32_t removed = 0;
  Bytes other = {0x67, 0xFF};
  PacketView otherPacket(other.data(), 2);
  // A normal unit is opened first so that the buffer has 8 bits left over; the zero below then
  // proves that skipping a unit clears them.
  ASSERT_EQ(reader.openNalUnit(otherPacket, removed, true, false, false), Ok);
  ASSERT_EQ(reader.openNalUnit(packet, removed, true, false, false), Ok);
  EXPECT_TRUE(reader.header().discardable_flag);
  // Nothing is read from it, nor from the previous unit, whose bytes may be gone.
  EXPECT_EQ(reader.bitsLeft(), 0u);

  // Opened a second time without conversion, a unit keeps the length found the first time.
  reader.targetDependencyId = 0;
  // After the header byte, 00 00 03 01 80 shrinks to 00 00 01 80, which is 24 + 1 = 25 bits;
  // counting the removed byte again would give 33.
  Bytes slice = {0x01, 0x00, 0x00, 0x03, 0x01, 0x80};
  PacketView slicePacket(slice.data(), 6);
  ASSERT_EQ(reader.openNalUnit(slicePacket, removed, true, false, false), Ok);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(reader.bitsLeft(), 25u);
  ASSERT_EQ(reader.openNalUnit(slicePacket, removed, false, false, false), Ok);
  EXPECT_EQ(reader.bitsLeft(), 25u);
  ASSERT_EQ(reader.openNalUnit(slicePacket, removed, false, false, true), Ok);
  EXPECT_EQ(removed, 0u);
}

TEST(NalUnitReader, LostSliceMarker) {
  BitReadBuffer bits;
  NalUnitReader reader;
  EXPECT_EQ(reader.setBitReader(&bits), ::h264::Ok);
  Bytes marker = {0x01, 0xCE, 0xFA, 0xAD, 0xDE, 0x00};
  PacketView packet(marker.data(), 6);
  // Starts at a nonzero value so that the check proves the reader writes 0 itself.
  uint32_t removed = 9;
  ASSERT_EQ(reader.openNalUnit(packet, removed, true, false, false), Ok);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(reader.payload(), marker.data() + 1);
}
