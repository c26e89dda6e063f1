// Damaged units under concealment: every unit of dyadic streams of one and two layers cut short,
// with bits flipped, repeated or dropped, decoded with -ec 1, 2 and 3. PictureMill never crashes
// or hangs (the sanitizer build catches out-of-bounds accesses and leaks); what concealment does
// not conceal ends with the one stderr line and the decode loop's exit code, and a stream whose
// only damage is a lost picture slice decodes to the end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "damage_support.h"

namespace {

using damage::Bytes;
using damage::Outcome;

// PictureMill in process with -ec mode over a stream held in memory.
Outcome decodeConcealed(const Bytes& stream, const char* mode) {
  const std::string input = h264test::tempPath("damaged_ec.264");
  const std::string output = h264test::tempPath("damaged_ec.yuv");
  h264test::writeFile(input, stream);
  const char* argv[] = {"PictureMill", input.c_str(), output.c_str(), "-ec", mode, nullptr};
  Outcome run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.exitCode = h264::runPictureMill(5, argv);
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  std::remove(input.c_str());
  std::remove(output.c_str());
  return run;
}

std::vector<Bytes> dyadicUnits(const std::string& name, const std::string& description) {
  const std::string text = h264test::tempPath(name + "_ec_damage.txt");
  const std::string stream = h264test::tempPath(name + "_ec_damage.264");
  h264test::writeFile(text, Bytes(description.begin(), description.end()));
  EXPECT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + text + " " + stream), 0);
  return damage::splitUnits(h264test::readFile(stream));
}

bool isPictureSlice(const Bytes& unit) {
  const uint32_t type = unit.empty() ? 0 : unit[0] & 0x1F;
  return type == 1 || type == 20;
}

}  // namespace

TEST(ConcealmentDamage, EveryUnitDamagedUnderEveryMode) {
  const std::pair<const char*, const char*> streams[] = {
      {"one_layer", "dyadic levels=2 groups=2"},
      {"two_layers", "dyadic levels=2 groups=2 layers=2"},
      {"spatial", "dyadic levels=1 groups=2 layers=2 width1=64 height1=64"},
  };
  for (const auto& [name, description] : streams) {
    const std::vector<Bytes> units = dyadicUnits(name, description);
    ASSERT_GT(units.size(), 8u) << name;
    std::mt19937 random(7);
    for (size_t k = 0; k < units.size(); ++k) {
      for (const char* mode : {"1", "2", "3"}) {
        const std::string unit = std::string(name) + " -ec " + mode + " unit " + std::to_string(k);
        std::vector<Bytes> cut = units;
        cut[k].resize(std::max<size_t>(1, cut[k].size() / 2));
        damage::expectCleanEnd(decodeConcealed(damage::joinUnits(cut), mode), unit + " cut short");
        for (int trial = 0; trial < 2; ++trial) {
          std::vector<Bytes> flipped = units;
          const size_t byte = trial == 0 ? std::min<size_t>(flipped[k].size() - 1, 2) : random() % flipped[k].size();
          flipped[k][byte] ^= static_cast<uint8_t>(1u << (random() % 8));
          damage::expectCleanEnd(decodeConcealed(damage::joinUnits(flipped), mode),
                                 unit + " byte " + std::to_string(byte) + " flipped");
        }
        std::vector<Bytes> repeated = units;
        repeated.insert(repeated.begin() + static_cast<long>(k), units[k]);
        damage::expectCleanEnd(decodeConcealed(damage::joinUnits(repeated), mode), unit + " repeated");
        std::vector<Bytes> dropped = units;
        dropped.erase(dropped.begin() + static_cast<long>(k));
        const Outcome run = decodeConcealed(damage::joinUnits(dropped), mode);
        damage::expectCleanEnd(run, unit + " dropped");
        // A lost slice of a picture that is not an IDR picture is concealed.
        if (isPictureSlice(units[k])) {
          EXPECT_EQ(run.exitCode, 0) << unit << " dropped: " << run.err;
        }
      }
    }
  }
}
