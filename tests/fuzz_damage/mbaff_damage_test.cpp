// Damaged MBAFF streams (CAVLC and CABAC, field and frame pairs mixed): units cut short and
// bits flipped never crash the decoder or make it read or write out of bounds (the sanitizer
// build checks that); a refusal is one line on stderr with the decode loop's exit code.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "damage_support.h"

namespace {

using damage::Bytes;
using damage::Outcome;

TEST(DamagedStreams, MbaffStreamsEndCleanly) {
  constexpr size_t FrameBytes = 176 * 160 * 3 / 2;
  for (const char* name : {"mbaff_cavlc_tff_176x160", "mbaff_cabac_temporal_176x160"}) {
    const Bytes original = h264test::readFile(h264test::testDataPath(std::string("corpus/") + name + ".264"));
    ASSERT_FALSE(original.empty()) << name;
    const std::vector<Bytes> units = damage::splitUnits(original);
    const Outcome whole = damage::decodeStream(damage::joinUnits(units), FrameBytes);
    ASSERT_EQ(whole.exitCode, 0) << name << ": " << whole.err;
    std::mt19937 random(11);
    for (size_t k = 2; k < units.size(); ++k) {
      for (int variant = 0; variant < 2; ++variant) {
        std::vector<Bytes> damaged = units;
        Bytes& unit = damaged[k];
        if (variant == 0) unit.resize(1 + random() % unit.size());  // cut short
        for (int flips = 0; flips < 3; ++flips) unit[random() % unit.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        const std::string what = std::string(name) + " unit " + std::to_string(k) + " variant " + std::to_string(variant);
        damage::expectCleanEnd(damage::decodeStream(damage::joinUnits(damaged), FrameBytes), what);
      }
    }
  }
}

}  // namespace
