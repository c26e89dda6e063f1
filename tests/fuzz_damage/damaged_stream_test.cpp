// Damaged streams: truncated, bits flipped, units dropped or repeated, units of unknown types,
// garbage between start codes. Neither program crashes or hangs (the sanitizer build also catches
// every read or write out of bounds and every leak); a refusal ends with one stderr line and the
// exit code of the pass that refused it; PictureMill has written every frame decoded before the
// damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "damage_support.h"

namespace {

using damage::Bytes;
using damage::Outcome;

// Eight frames of 176x144, an IDR picture and seven P pictures, one slice each: SPS, PPS, SEI,
// then one unit per frame.
constexpr size_t FrameBytes = 176 * 144 * 3 / 2;
constexpr size_t FirstSliceUnit = 3;

struct Reference {
  Bytes stream;
  std::vector<Bytes> units;
  std::vector<Bytes> frames;
};

const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    r.units = damage::splitUnits(h264test::readFile(h264test::testDataPath("avc/baseline_176x144.264")));
    r.stream = damage::joinUnits(r.units);
    r.frames = damage::decodeStream(r.stream, FrameBytes).frames;
    return r;
  }();
  return ref;
}

// The frames of the access units before unit k.
std::vector<Bytes> framesBeforeUnit(size_t k) {
  const std::vector<Bytes>& frames = reference().frames;
  size_t count = k > FirstSliceUnit ? std::min(k - FirstSliceUnit, frames.size()) : 0;
  return std::vector<Bytes>(frames.begin(), frames.begin() + static_cast<long>(count));
}

void expectEarlierFramesKept(const Outcome& run, size_t damagedUnit, const std::string& what) {
  EXPECT_TRUE(damage::appearInOrder(framesBeforeUnit(damagedUnit), run.frames))
      << what << ": " << run.frames.size() << " frames written, the " << framesBeforeUnit(damagedUnit).size()
      << " before the damage are not all there";
}

TEST(DamagedStreams, ReferenceDecodesCompletely) {
  ASSERT_EQ(reference().units.size(), FirstSliceUnit + 8);
  ASSERT_EQ(reference().frames.size(), 8u);
}

TEST(DamagedStreams, TruncatedAnywhere) {
  const Reference& ref = reference();
  const std::vector<size_t> offsets = damage::unitOffsets(ref.units);
  std::vector<size_t> cuts = {0, 1, 3, 5, 9, 14, 20, 40, offsets[FirstSliceUnit] + 2};
  for (size_t k = FirstSliceUnit; k < offsets.size(); ++k) {
    cuts.push_back(offsets[k] - 1);                               // inside the start code
    cuts.push_back(offsets[k] + 1);                               // only the header byte
    cuts.push_back(offsets[k] + ref.units[k].size() / 2);         // half a slice
    cuts.push_back(offsets[k] + ref.units[k].size() - 1);         // one byte short
  }
  for (size_t cut : cuts) {
    Bytes stream(ref.stream.begin(), ref.stream.begin() + static_cast<long>(std::min(cut, ref.stream.size())));
    const std::string what = "cut at " + std::to_string(cut);
    Outcome run = damage::decodeStream(stream, FrameBytes);
    damage::expectCleanEnd(run, what);
    size_t unit = 0;
    while (unit + 1 < offsets.size() && offsets[unit + 1] <= cut) ++unit;
    expectEarlierFramesKept(run, unit, what);
  }
}

TEST(DamagedStreams, BitsFlipped) {
  const Reference& ref = reference();
  const std::vector<size_t> offsets = damage::unitOffsets(ref.units);
  std::mt19937 random(7);
  for (size_t k = 0; k < ref.units.size(); ++k) {
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<Bytes> units = ref.units;
      // The header byte and the slice header are the interesting places; the rest is random.
      size_t byte = trial < 3 ? static_cast<size_t>(trial) * 2 % units[k].size() : random() % units[k].size();
      units[k][byte] ^= static_cast<uint8_t>(1u << (random() % 8));
      const std::string what = "unit " + std::to_string(k) + " byte " + std::to_string(byte);
      Outcome run = damage::decodeStream(damage::joinUnits(units), FrameBytes);
      damage::expectCleanEnd(run, what);
      expectEarlierFramesKept(run, k, what);
    }
  }
}

TEST(DamagedStreams, UnitsDroppedOrRepeated) {
  const Reference& ref = reference();
  for (size_t k = 0; k < ref.units.size(); ++k) {
    std::vector<Bytes> dropped = ref.units;
    dropped.erase(dropped.begin() + static_cast<long>(k));
    Outcome run = damage::decodeStream(damage::joinUnits(dropped), FrameBytes);
    damage::expectCleanEnd(run, "unit " + std::to_string(k) + " dropped");
    expectEarlierFramesKept(run, k, "unit " + std::to_string(k) + " dropped");

    std::vector<Bytes> repeated = ref.units;
    repeated.insert(repeated.begin() + static_cast<long>(k), ref.units[k]);
    run = damage::decodeStream(damage::joinUnits(repeated), FrameBytes);
    damage::expectCleanEnd(run, "unit " + std::to_string(k) + " repeated");
    expectEarlierFramesKept(run, k + 1, "unit " + std::to_string(k) + " repeated");
  }
}

// Reserved, unspecified and filler units are ignored: the pictures are those of the stream
// without them.
TEST(DamagedStreams, UnitsOfUnknownTypesAreIgnored) {
  const Reference& ref = reference();
  for (uint8_t type : {0, 12, 13, 15, 16, 19, 22, 23, 24, 27, 30, 31}) {
    std::vector<Bytes> units = ref.units;
    const Bytes unknown = {static_cast<uint8_t>(0x60 | type), 0xDE, 0xAD, 0x00, 0x00, 0x03, 0xBE, 0xEF};
    units.insert(units.begin() + 1, unknown);
    units.insert(units.begin() + 5, unknown);
    units.push_back(unknown);
    Outcome run = damage::decodeStream(damage::joinUnits(units), FrameBytes);
    EXPECT_EQ(run.exitCode, 0) << "type " << int{type} << ": " << run.err;
    EXPECT_EQ(run.frames, ref.frames) << "type " << int{type};
  }
}

TEST(DamagedStreams, GarbageBetweenStartCodes) {
  const Reference& ref = reference();
  std::mt19937 random(11);
  for (size_t k = 0; k < ref.units.size(); ++k) {
    Bytes garbage(1 + random() % 300);
    for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(random() | 1);  // no start code inside
    // Behind a unit (its payload then goes on past its stop bit) ...
    std::vector<Bytes> appended = ref.units;
    appended[k].insert(appended[k].end(), garbage.begin(), garbage.end());
    Outcome run = damage::decodeStream(damage::joinUnits(appended), FrameBytes);
    damage::expectCleanEnd(run, "garbage behind unit " + std::to_string(k));
    expectEarlierFramesKept(run, k, "garbage behind unit " + std::to_string(k));
    // ... and as a unit of its own.
    std::vector<Bytes> inserted = ref.units;
    garbage[0] &= 0x7F;
    inserted.insert(inserted.begin() + static_cast<long>(k), garbage);
    run = damage::decodeStream(damage::joinUnits(inserted), FrameBytes);
    damage::expectCleanEnd(run, "garbage unit before unit " + std::to_string(k));
    expectEarlierFramesKept(run, k, "garbage unit before unit " + std::to_string(k));
  }
  // Bytes before the first start code are the end of a unit cut off: passed over with a notice,
  // and the stream behind them is decoded whole.
  Bytes leading(3 + ref.stream.size(), 0);
  leading[0] = 0x47;
  leading[1] = 0x11;
  std::copy(ref.stream.begin(), ref.stream.end(), leading.begin() + 3);
  Outcome run = damage::decodeStream(leading, FrameBytes);
  damage::expectCleanEnd(run, "garbage before the first start code");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.frames, ref.frames);
  EXPECT_EQ(run.err.rfind("skipped 1 NAL unit before the first IDR picture (byte offset ", 0), 0u) << run.err;
}

// A B-picture stream with reordering: damage never loses the pictures decoded before it, and
// never crashes.
TEST(DamagedStreams, ReorderedPicturesSurviveDamage) {
  const Bytes original = h264test::readFile(h264test::testDataPath("corpus/cavlc_main_b_strict_176x144.264"));
  ASSERT_FALSE(original.empty());
  const std::vector<Bytes> units = damage::splitUnits(original);
  const Outcome whole = damage::decodeStream(damage::joinUnits(units), FrameBytes);
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  std::mt19937 random(5);
  for (size_t k = 3; k < units.size(); ++k) {
    std::vector<Bytes> damaged = units;
    damaged[k].resize(damaged[k].size() / 2 + random() % (damaged[k].size() / 2));
    damaged[k][random() % damaged[k].size()] ^= 0x10;
    Outcome run = damage::decodeStream(damage::joinUnits(damaged), FrameBytes);
    damage::expectCleanEnd(run, "B stream unit " + std::to_string(k));
    // Pictures come out in output order, so only the count is certain: every picture decoded
    // before unit k (one per unit) is written.
    EXPECT_GE(run.frames.size(), k - 3) << "B stream unit " << k;
  }
}

// LayerSieve over a damaged scalable stream: analysis and one extraction end cleanly.
TEST(DamagedStreams, LayerSieveEndsCleanly) {
  const Bytes original = h264test::readFile(std::string(H264_TESTDATA_DIR) + "/../fuzz/data/trace_stream.264");
  ASSERT_FALSE(original.empty());
  const std::vector<Bytes> units = damage::splitUnits(original);
  std::mt19937 random(3);
  auto check = [](const Outcome& run, const std::string& what) {
    const std::vector<std::string> lines = damage::linesOf(run.err);
    if (run.exitCode == 0) {
      EXPECT_TRUE(lines.empty()) << what << ": " << run.err;
      return;
    }
    EXPECT_EQ(run.exitCode, -5) << what << ": " << run.err;
    ASSERT_EQ(lines.size(), 1u) << what << ": " << run.err;
    EXPECT_NE(lines[0].find(" failed "), std::string::npos) << what << ": " << lines[0];
  };
  for (size_t k = 0; k < units.size(); ++k) {
    std::vector<std::vector<Bytes>> variants(4, units);
    variants[0][k].resize(1 + random() % variants[0][k].size());                   // truncated unit
    variants[1][k][random() % variants[1][k].size()] ^= 1u << (random() % 8);      // bit flip
    variants[2].erase(variants[2].begin() + static_cast<long>(k));                 // dropped
    variants[3].insert(variants[3].begin() + static_cast<long>(k), units[k]);      // repeated
    for (size_t v = 0; v < variants.size(); ++v) {
      const Bytes stream = damage::joinUnits(variants[v]);
      const std::string what = "variant " + std::to_string(v) + " at unit " + std::to_string(k);
      check(damage::sieveStream(stream, {}, true), what + " (analysis)");
      check(damage::sieveStream(stream, {"-l", "1", "-f", "0"}), what + " (-l 1 -f 0)");
      check(damage::sieveStream(stream, {"-e", "352x288@15:200"}), what + " (-e)");
    }
  }
  // Truncated streams, and unknown types.
  for (size_t cut : {size_t{5}, original.size() / 3, original.size() - 7}) {
    Bytes stream(original.begin(), original.begin() + static_cast<long>(cut));
    check(damage::sieveStream(stream, {"-l", "0"}), "cut at " + std::to_string(cut));
  }
  std::vector<Bytes> unknown = units;
  unknown.insert(unknown.begin() + 3, Bytes{0x6D, 0x12, 0x34});
  unknown.insert(unknown.begin() + 9, Bytes{0x77, 0x12, 0x34, 0x56, 0x78});
  check(damage::sieveStream(damage::joinUnits(unknown), {"-l", "0"}), "unknown types");
}

}  // namespace
