#pragma once
// Runs the extractor in-process on small streams.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sieve_engine.h"
#include "sieve_options.h"
#include "stream_builder.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"
#include "test_support.h"

namespace sievetest {

struct SieveRun {
  int exitCode = 0;
  std::string out;
  std::string err;
};

inline SieveRun runSieve(std::vector<std::string> words) {
  words.insert(words.begin(), "LayerSieve");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  SieveRun run;
  sieve::SieveOptions options;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.exitCode = sieve::runLayerSieve(options, static_cast<int>(argv.size()), argv.data());
  std::fflush(stdout);
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

inline std::string writeStream(const std::string& name, const Bytes& bytes) {
  std::string path = h264test::tempPath(name);
  h264test::writeFile(path, bytes);
  return path;
}

// The scalability information message that an SEI unit starts with, or null.
inline std::unique_ptr<h264::ScalableSEI> readScalable(const Bytes& unit) {
  h264::SeiMessageList list;
  if (h264::readSeiNalUnit(unit.data(), unit.size(), list) != h264::Ok || list.empty()) return nullptr;
  auto* sei = h264::seiCast<h264::ScalableSEI>(list[0].get());
  if (sei == nullptr) return nullptr;
  list[0].release();
  return std::unique_ptr<h264::ScalableSEI>(sei);
}

// The stream every test starts from: an AVC base layer of 11x9 macroblocks behind prefix units
// and a scalable layer of 22x18 macroblocks with one progressive-refinement level, four access
// units with two temporal levels (access units 1 and 3 at level 1).
//
//   SEI layers: 0 (0,0,0)  1 (0,1,0)  2 (1,0,0)  3 (1,0,1)  4 (1,1,0)  5 (1,1,1)
struct TwoLayerStream {
  struct Options {
    int refinementBytes = 120;
    int trailingZeros = 0;
    uint32_t widthInMbs = 22, heightInMbs = 18;  // of the scalable layer
    std::vector<LayerSpec> layers;               // the scalability information; empty: the default
    bool discardableTopTemporal = false;         // base-layer pictures of level 1 are discardable
    std::vector<uint32_t> refinementPriority = {0, 0};  // priority_id of refinement slices by level
  };
  StreamBuilder builder;
  // Per unit of the stream: (D, T, Q) as the extractor books it, and the unit kind.
  struct UnitInfo {
    int D, T, Q;
    char kind;  // 'I' scalability SEI, 'S' SPS, 'P' PPS, 'x' prefix, 'a' AVC slice, 's' scalable slice
  };
  std::vector<UnitInfo> info;

  explicit TwoLayerStream(int refinementBytes = 120, int trailingZeros = 0)
      : TwoLayerStream(makeOptions(refinementBytes, trailingZeros)) {}
  static Options makeOptions(int refinementBytes, int trailingZeros) {
    Options o;
    o.refinementBytes = refinementBytes;
    o.trailingZeros = trailingZeros;
    return o;
  }
  explicit TwoLayerStream(const Options& o) {
    uint32_t w = o.widthInMbs, h = o.heightInMbs;
    std::vector<LayerSpec> layers = o.layers;
    if (layers.empty()) {
      layers = {
          {0, 0, 0, 11, 9, 15 * 256, 64, {}},  {0, 1, 0, 11, 9, 30 * 256, 32, {1}},
          {1, 0, 0, w, h, 15 * 256, 128, {2}}, {1, 0, 1, w, h, 15 * 256, 96, {1}},
          {1, 1, 0, w, h, 30 * 256, 64, {2, 3}}, {1, 1, 1, w, h, 30 * 256, 48, {1}},
      };
    }
    int trailingZeros = o.trailingZeros;
    add(seiUnit(*scalableSei(layers)), {0, 0, 0, 'I'});
    add(spsUnit(0, 66), {0, 0, 0, 'S'});
    add(spsUnit(1, 83, w, h), {0, 0, 0, 'S'});
    add(ppsUnit(0, 0), {0, 0, 0, 'P'});
    add(ppsUnit(1, 1), {0, 0, 0, 'P'});
    for (int f = 0; f < 4; ++f) {
      int T = f % 2;
      bool discardable = o.discardableTopTemporal && T == 1;
      add(prefixUnit(static_cast<uint32_t>(T), discardable, T == 0 ? 2 : 0), {0, T, 0, 'x'}, trailingZeros);
      add(sliceUnit(avcHeader(T == 0 ? 3 : 0, f == 0), f == 0 ? 2 : 0, 0, 200 - 40 * T), {0, T, 0, 'a'}, trailingZeros);
      add(sliceUnit(scalableHeader(f == 0 ? 21 : 20, 1, static_cast<uint32_t>(T), 0), f == 0 ? 2 : 0, 1, 300 - 50 * T),
          {1, T, 0, 's'}, trailingZeros);
      add(sliceUnit(scalableHeader(20, 1, static_cast<uint32_t>(T), 1, false, o.refinementPriority[static_cast<size_t>(T)]),
                    3, 1, static_cast<uint32_t>(o.refinementBytes)),
          {1, T, 1, 's'}, trailingZeros);
    }
  }
  void add(const Bytes& unit, UnitInfo what, int trailingZeros = 0) {
    builder.add(unit, 3, trailingZeros);
    info.push_back(what);
  }
  // The units whose (D, T, Q) the predicate keeps, in order (the SEI excluded).
  template <typename Keep>
  std::vector<Bytes> unitsWhere(Keep keep) const {
    std::vector<Bytes> units;
    for (size_t i = 0; i < info.size(); ++i) {
      if (info[i].kind != 'I' && keep(info[i])) units.push_back(builder.units()[i]);
    }
    return units;
  }
};

}  // namespace sievetest

namespace sievetest {

// The engine after the analysis of a stream, for a look at its tables.
class AnalysedStream {
 public:
  explicit AnalysedStream(const std::string& path) {
    options_.inputName = path;
    options_.analysisOnly = true;
    testing::internal::CaptureStdout();
    ok_ = sieve::SieveEngine::create(engine_) == h264::Ok && engine_->init(&options_) == h264::Ok &&
          engine_->go() == h264::Ok;
    out_ = testing::internal::GetCapturedStdout();
  }
  ~AnalysedStream() {
    if (engine_ != nullptr) {
      EXPECT_EQ(sieve::SieveEngine::destroy(engine_), ::h264::Ok);
    }
  }
  bool ok() const { return ok_; }
  const sieve::SieveEngine& engine() const { return *engine_; }
  const sieve::LayerTable& table() const { return engine_->layerTable(); }
  const std::string& out() const { return out_; }
  // Booked bytes of (d, t, q) summed over d and t up to the limits.
  uint64_t bytes(int dMax, int tMax, int q) const {
    uint64_t sum = 0;
    for (int d = 0; d <= dMax; ++d)
      for (int t = 0; t <= tMax; ++t) sum += table().bytes[d][t][q];
    return sum;
  }

 private:
  sieve::SieveOptions options_;
  std::unique_ptr<sieve::SieveEngine> engine_;
  bool ok_ = false;
  std::string out_;
};

}  // namespace sievetest
