// Damaged scalable streams: every unit of a three-layer stream and of a stream with a window per
// picture cut short, with bits flipped, dropped or repeated. PictureMill never crashes or hangs
// (the sanitizer build catches out-of-bounds accesses and leaks); a refusal is its one stderr
// line with the decode loop's exit code.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "damage_support.h"

namespace {

using damage::Bytes;
using damage::Outcome;

struct Layered {
  std::vector<Bytes> units;
  std::vector<Bytes> frames;
  size_t frameBytes = 0;
};

Layered synthesized(const std::string& description, int width, int height) {
  Layered s;
  const std::string stream = h264test::tempPath(description + "_damage.264");
  EXPECT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " +
                                 h264test::testDataPath("synth/" + description + ".txt") + " " + stream),
            0);
  s.units = damage::splitUnits(h264test::readFile(stream));
  s.frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  s.frames = damage::decodeStream(damage::joinUnits(s.units), s.frameBytes).frames;
  return s;
}

void damageEveryUnit(const Layered& s, const std::string& name) {
  ASSERT_FALSE(s.frames.empty()) << name;
  std::mt19937 random(11);
  for (size_t k = 0; k < s.units.size(); ++k) {
    const std::string unit = name + " unit " + std::to_string(k);
    {
      std::vector<Bytes> cut = s.units;
      cut[k].resize(std::max<size_t>(1, cut[k].size() / 2));
      Outcome run = damage::decodeStream(damage::joinUnits(cut), s.frameBytes);
      damage::expectCleanEnd(run, unit + " cut short");
    }
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<Bytes> flipped = s.units;
      const size_t byte = trial < 2 ? std::min<size_t>(flipped[k].size() - 1, 1 + 2 * trial) : random() % flipped[k].size();
      flipped[k][byte] ^= static_cast<uint8_t>(1u << (random() % 8));
      Outcome run = damage::decodeStream(damage::joinUnits(flipped), s.frameBytes);
      damage::expectCleanEnd(run, unit + " byte " + std::to_string(byte) + " flipped");
    }
    std::vector<Bytes> dropped = s.units;
    dropped.erase(dropped.begin() + static_cast<long>(k));
    damage::expectCleanEnd(damage::decodeStream(damage::joinUnits(dropped), s.frameBytes), unit + " dropped");
    std::vector<Bytes> repeated = s.units;
    repeated.insert(repeated.begin() + static_cast<long>(k), s.units[k]);
    damage::expectCleanEnd(damage::decodeStream(damage::joinUnits(repeated), s.frameBytes), unit + " repeated");
  }
}

TEST(DamagedScalableStreams, ThreeLayersEndCleanly) {
  damageEveryUnit(synthesized("intra_dyadic_chain", 128, 128), "three layers");
}

TEST(DamagedScalableStreams, WindowPerPictureEndsCleanly) {
  damageEveryUnit(synthesized("intra_ess_slice", 96, 80), "window per picture");
}

// Interlaced layers: field pairs, MBAFF frames over them and a window per picture above; and
// the quality enhancement of field pairs and of a frame of an interlaced sequence.
TEST(DamagedScalableStreams, InterlacedLayersEndCleanly) {
  damageEveryUnit(synthesized("interlaced_chain", 144, 96), "interlaced chain");
  damageEveryUnit(synthesized("interlaced_quality", 96, 64), "interlaced quality");
}

// A quality enhancement of a field whose own field (quality 0) is cut away: the one line names
// what is missing; the pictures before are written.
TEST(DamagedScalableStreams, FieldEnhancementWithoutItsFieldIsNamed) {
  const Layered s = synthesized("interlaced_quality", 96, 64);
  // The units of dependency 1 in order; drop the second quality-0 field slice of layer 1
  // (access unit 0 is an IDR field pair: its second field).
  std::vector<Bytes> units;
  int layerSlices = 0;
  for (const Bytes& unit : s.units) {
    const uint8_t type = unit[0] & 0x1F;
    const bool layerOne = (type == 20 || type == 21) && unit.size() > 3 && ((unit[2] >> 2) & 7) == 1;
    const bool qualityZero = layerOne && (unit[2] & 3) == 0;
    if (qualityZero && ++layerSlices == 2) continue;
    units.push_back(unit);
  }
  ASSERT_EQ(units.size() + 1, s.units.size());
  Outcome run = damage::decodeStream(damage::joinUnits(units), s.frameBytes);
  damage::expectCleanEnd(run, "second field of quality 0 dropped");
  EXPECT_NE(run.exitCode, 0);
}

// A layer whose base layer is cut away: the one line names the missing base picture.
TEST(DamagedScalableStreams, MissingBaseLayerIsNamed) {
  const Layered s = synthesized("intra_quality", 64, 48);
  std::vector<Bytes> units;
  for (const Bytes& unit : s.units) {
    const uint8_t type = unit[0] & 0x1F;
    if (type == 1 || type == 5 || type == 14) continue;  // the AVC layer's slices and prefix units
    units.push_back(unit);
  }
  Outcome run = damage::decodeStream(damage::joinUnits(units), s.frameBytes);
  damage::expectCleanEnd(run, "no AVC layer");
  EXPECT_NE(run.exitCode, 0);
}

}  // namespace
