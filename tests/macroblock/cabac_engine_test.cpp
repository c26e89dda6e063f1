// The CABAC decoding engine: round trips of random decisions, bypass and terminating bins
// through the test encoder, bin-by-bin agreement with the bit-serial engine on random data,
// PCM restarts at every alignment, and reading past the end of the data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cabac_test_coder.h"
#include "macroblock/cabac_decoder.h"

namespace {

using h264::BitReadBuffer;
using h264::CabacDecoder;
using h264test::CabacTestEncoder;
using h264test::PlainCabacDecoder;

enum class Op : uint8_t { Decision, Bypass, Terminate };

struct Bin {
  Op op;
  uint8_t context;
  uint8_t value;
};

// Random bins: each context has its own probability of 1, so that long MPS runs, LPS bins and
// state swaps at pStateIdx 0 all happen; terminating bins are 0 except where the caller ends.
std::vector<Bin> randomBins(std::mt19937& rng, size_t count, int contextCount) {
  std::vector<double> probability(static_cast<size_t>(contextCount));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (double& p : probability) p = unit(rng) < 0.3 ? unit(rng) : (unit(rng) < 0.5 ? 0.02 : 0.98);
  std::vector<Bin> bins;
  for (size_t i = 0; i < count; ++i) {
    Bin b{};
    double kind = unit(rng);
    b.op = kind < 0.75 ? Op::Decision : (kind < 0.97 ? Op::Bypass : Op::Terminate);
    b.context = static_cast<uint8_t>(rng() % static_cast<uint32_t>(contextCount));
    if (b.op == Op::Decision) b.value = unit(rng) < probability[b.context] ? 1 : 0;
    if (b.op == Op::Bypass) b.value = static_cast<uint8_t>(rng() & 1);
    bins.push_back(b);
  }
  return bins;
}

std::vector<h264::CabacModel> randomStates(std::mt19937& rng, int count) {
  std::vector<h264::CabacModel> states(static_cast<size_t>(count));
  for (h264::CabacModel& s : states) s = h264::modelOf(rng() % 126);  // pStateIdx 0..62
  return states;
}

void encode(CabacTestEncoder& encoder, const std::vector<Bin>& bins, std::vector<h264::CabacModel>& states) {
  for (const Bin& b : bins) {
    switch (b.op) {
      case Op::Decision: encoder.encodeDecision(states[b.context], b.value); break;
      case Op::Bypass: encoder.encodeBypass(b.value); break;
      case Op::Terminate: encoder.encodeTerminate(0); break;
    }
  }
}

template <typename Decoder>
uint32_t decodeOne(Decoder& decoder, const Bin& b, std::vector<h264::CabacModel>& states) {
  switch (b.op) {
    case Op::Decision: return decoder.decodeDecision(states[b.context]);
    case Op::Bypass: return decoder.decodeBypass();
    case Op::Terminate: return decoder.decodeTerminate();
  }
  return 2;
}

TEST(CabacEngineTest, RoundTripsRandomBinsThroughTheEncoder) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    const int contextCount = 1 + static_cast<int>(rng() % 40);
    std::vector<Bin> bins = randomBins(rng, 1 + rng() % 3000, contextCount);
    std::vector<h264::CabacModel> initial = randomStates(rng, contextCount);

    h264::BitWriteBuffer out;
    CabacTestEncoder encoder(out);
    std::vector<h264::CabacModel> encoderStates = initial;
    encode(encoder, bins, encoderStates);
    encoder.finishSlice();
    const uint32_t bitLength = static_cast<uint32_t>(out.bitCount());
    std::vector<uint8_t> data = out.bytes();
    // The slice data ends at its stop bit, as the NAL unit reader delivers it.
    uint32_t stopBitLength = bitLength;
    while (stopBitLength > 0 && ((data[(stopBitLength - 1) / 8] >> (7 - (stopBitLength - 1) % 8)) & 1) == 0)
      --stopBitLength;

    BitReadBuffer reader;
    ASSERT_EQ(reader.init(data.data(), stopBitLength), h264::Ok);
    CabacDecoder decoder;
    ASSERT_EQ(decoder.startEngine(reader), h264::Ok);
    std::vector<h264::CabacModel> decoderStates = initial;
    for (size_t i = 0; i < bins.size(); ++i) {
      uint32_t expected = bins[i].op == Op::Terminate ? 0 : bins[i].value;
      ASSERT_EQ(decodeOne(decoder, bins[i], decoderStates), expected) << "trial " << trial << " bin " << i;
    }
    EXPECT_EQ(decoder.decodeTerminate(), 1u) << "trial " << trial;
    EXPECT_EQ(decoderStates, encoderStates) << "trial " << trial;
    // The last bit the engine reads is the stop bit, and nothing beyond it.
    EXPECT_EQ(decoder.bitsRead(), stopBitLength) << "trial " << trial;
    EXPECT_EQ(decoder.status(), h264::Ok) << "trial " << trial;
  }
}

TEST(CabacEngineTest, AgreesWithTheBitSerialEngineOnRandomData) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> data(1 + rng() % 200);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(rng());
    const uint32_t bitLength = static_cast<uint32_t>(8 * data.size() - rng() % 8);
    const int contextCount = 1 + static_cast<int>(rng() % 20);
    std::vector<Bin> ops = randomBins(rng, 4000, contextCount);
    std::vector<h264::CabacModel> fastStates = randomStates(rng, contextCount);
    std::vector<h264::CabacModel> plainStates = fastStates;

    BitReadBuffer fastBits;
    BitReadBuffer plainBits;
    ASSERT_EQ(fastBits.init(data.data(), bitLength), h264::Ok);
    ASSERT_EQ(plainBits.init(data.data(), bitLength), h264::Ok);
    CabacDecoder fast;
    PlainCabacDecoder plain;
    h264::Status started = fast.startEngine(fastBits);
    plain.start(plainBits);
    if (plain.offset() >= 510) {
      EXPECT_EQ(started, h264::Failed) << "an offset the standard excludes";
      continue;
    }
    ASSERT_EQ(started == h264::EndOfBits, plain.pastEnd());
    for (size_t i = 0; i < ops.size(); ++i) {
      // A terminating bin of 1 ends the data; keep decoding decisions instead.
      if (ops[i].op == Op::Terminate && plain.offset() >= plain.range() - 2) continue;
      uint32_t expected = decodeOne(plain, ops[i], plainStates);
      ASSERT_EQ(decodeOne(fast, ops[i], fastStates), expected) << "trial " << trial << " op " << i;
      ASSERT_EQ(fast.range(), plain.range()) << "trial " << trial << " op " << i;
      ASSERT_EQ(fast.offset(), plain.offset()) << "trial " << trial << " op " << i;
      ASSERT_EQ(fast.bitsRead(), plain.bitsRead()) << "trial " << trial << " op " << i;
      ASSERT_EQ(fast.status() == h264::EndOfBits, plain.pastEnd()) << "trial " << trial << " op " << i;
    }
    EXPECT_EQ(fastStates, plainStates);
  }
}

// Bins, an I_PCM terminating bin, alignment zeros and 384 sample bytes, then bins again from a
// restarted engine: the engine finds the samples at the standard's position whatever the
// number of bits it had read ahead.
TEST(CabacEngineTest, ReadsPcmSamplesAtTheBitSerialPositionAndRestarts) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const int contextCount = 8;
    std::vector<Bin> before = randomBins(rng, rng() % 400, contextCount);
    std::vector<Bin> after = randomBins(rng, rng() % 400, contextCount);
    std::vector<uint8_t> samples(384);
    for (uint8_t& s : samples) s = static_cast<uint8_t>(rng());
    std::vector<h264::CabacModel> initial = randomStates(rng, contextCount);

    h264::BitWriteBuffer out;
    CabacTestEncoder encoder(out);
    std::vector<h264::CabacModel> encoderStates = initial;
    encode(encoder, before, encoderStates);
    encoder.encodeTerminate(1);
    out.writeAlignmentZeros();
    out.writeBytes(samples.data(), 384);
    encoder.start();
    encode(encoder, after, encoderStates);
    encoder.finishSlice();
    std::vector<uint8_t> data = out.bytes();

    BitReadBuffer reader;
    ASSERT_EQ(reader.init(data.data(), static_cast<uint32_t>(out.bitCount())), h264::Ok);
    CabacDecoder decoder;
    ASSERT_EQ(decoder.startEngine(reader), h264::Ok);
    std::vector<h264::CabacModel> states = initial;
    for (const Bin& b : before) ASSERT_EQ(decodeOne(decoder, b, states), b.op == Op::Terminate ? 0u : b.value);
    ASSERT_EQ(decoder.decodeTerminate(), 1u);
    std::vector<uint8_t> read(384);
    ASSERT_EQ(decoder.readAlignedBytes(read.data(), 384), h264::Ok) << "trial " << trial;
    ASSERT_EQ(read, samples) << "trial " << trial;
    ASSERT_EQ(decoder.startEngine(), h264::Ok);
    for (const Bin& b : after) ASSERT_EQ(decodeOne(decoder, b, states), b.op == Op::Terminate ? 0u : b.value);
    EXPECT_EQ(decoder.decodeTerminate(), 1u);
    EXPECT_EQ(states, encoderStates);
    EXPECT_EQ(decoder.status(), h264::Ok);
  }
}

// Slice data that ends before the engine's first 9 bits or starts with an excluded offset,
// PCM samples cut short, and decisions beyond the end.
TEST(CabacEngineTest, ReportsEndOfBitsInsteadOfReadingBeyondTheData) {
  std::vector<uint8_t> data(100, 0x5A);
  BitReadBuffer reader;
  ASSERT_EQ(reader.init(data.data(), 8), h264::Ok);
  CabacDecoder decoder;
  EXPECT_EQ(decoder.startEngine(reader), h264::EndOfBits);

  // An offset of 510 or 511 cannot start conforming data.
  std::vector<uint8_t> ones(8, 0xFF);
  ASSERT_EQ(reader.init(ones.data(), 64), h264::Ok);
  EXPECT_EQ(decoder.startEngine(reader), h264::Failed);

  ASSERT_EQ(reader.init(data.data(), 8 * 100), h264::Ok);
  ASSERT_EQ(decoder.startEngine(reader), h264::Ok);
  std::vector<uint8_t> samples(384);
  EXPECT_EQ(decoder.readAlignedBytes(samples.data(), 384), h264::EndOfBits);

  // Decisions on an exhausted buffer keep returning bins, and the status says why they are void.
  ASSERT_EQ(reader.init(data.data(), 16), h264::Ok);
  ASSERT_EQ(decoder.startEngine(reader), h264::Ok);
  h264::CabacModel state{};
  for (int i = 0; i < 1000; ++i) decoder.decodeDecision(state);
  for (int i = 0; i < 1000; ++i) decoder.decodeBypass();
  EXPECT_EQ(decoder.status(), h264::EndOfBits);
}

}  // namespace
