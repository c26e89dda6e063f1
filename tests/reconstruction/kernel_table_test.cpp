/*
 * Checks the prediction, residual and deblocking kernels of the sets this processor supports.
 * Luma, chroma and weighted prediction are compared with formulas modelled here; residual and edge
 * kernels are compared with the plain set on identical input. For prediction, random samples go
 * into a Source and the kernel writes into the middle of a Destination, whose guard band is
 * inspected before the samples. The kernel tests fetch a table by set, so they do not depend on
 * the current selection; the one test that changes the selection restores the best set afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "reconstruction/kernel_table.h"

using namespace h264;

// Every kernel of every set this processor runs, against a model of its formula written here
// and against the plain kernel, on random inputs. The sources are heap blocks of exactly the
// samples a kernel may read (a read outside is caught by the sanitizer build), the destinations
// have guard bands that no kernel may touch.
namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr int kBand = 8;

// Unsupported sets are left out and reported, because calling them would execute instructions the
// processor lacks.
std::vector<KernelSet> sets() {
  std::vector<KernelSet> all;
  for (KernelSet s : {KernelSet::Plain, KernelSet::Sse41, KernelSet::Avx2}) {
    if (kernelSetSupported(s))
      all.push_back(s);
    else
      std::printf("[   INFO   ] the %s kernels are not tested: this processor does not run them\n", kernelSetName(s));
  }
  return all;
}

// An exactly sized block of random samples: rows x columns, the origin at (x0, y0) inside it.
struct Source {
  // The stride equals the column count, so there is no padding: a read before the first or after
  // the last sample leaves the heap block. x0 and y0 reserve room for filter taps left of and
  // above the origin.
  Source(std::mt19937& rng, int columns, int rows, int x0, int y0, int low = 0, int high = 255)
      : stride(columns), samples(std::make_unique<uint8_t[]>(static_cast<size_t>(columns * rows))) {
    std::uniform_int_distribution<int> d(low, high);
    for (int i = 0; i < columns * rows; ++i) samples[static_cast<size_t>(i)] = static_cast<uint8_t>(d(rng));
    origin = samples.get() + y0 * stride + x0;
  }
  int at(int x, int y) const { return origin[y * stride + x]; }
  ptrdiff_t stride;
  std::unique_ptr<uint8_t[]> samples;
  const uint8_t* origin = nullptr;
};

// A destination block with guard bands of kBand samples on every side.
struct Destination {
  // A 16x8 block gets a stride of 32 and 24 rows.
  Destination(int width, int height)
      : stride(width + 2 * kBand), rows(height + 2 * kBand), samples(static_cast<size_t>(stride * rows), kGuard) {}
  uint8_t* origin() { return samples.data() + kBand * stride + kBand; }
  int at(int x, int y) const { return samples[static_cast<size_t>((y + kBand) * stride + x + kBand)]; }
  // Whether every sample outside the width x height block still holds the guard.
  bool guardsIntact(int width, int height) const {
    for (int y = -kBand; y < height + kBand; ++y)
      for (int x = -kBand; x < width + kBand; ++x)
        if ((x < 0 || y < 0 || x >= width || y >= height) && at(x, y) != kGuard) return false;
    return true;
  }
  // stride and rows must stay declared before samples: members are initialised in declaration
  // order, and the size of samples is computed from both.
  ptrdiff_t stride;
  int rows;
  std::vector<uint8_t> samples;
};

int clip(int v) { return std::clamp(v, 0, 255); }

// 8.4.2.2.1: the 6-tap sums and the quarter positions as averages of their two neighbours.
int tap(int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }
// The fractions are quarter samples. The model reads from 2 samples before to 3 after (x, y) in
// both directions, so the source needs that margin. b and h are the half samples across and down;
// b(1) lies one row lower, h(1) one column to the right.
int lumaModel(const Source& s, int x, int y, int xFrac, int yFrac) {
  auto G = [&](int dx, int dy) { return s.at(x + dx, y + dy); };
  auto b1 = [&](int dy) { return tap(G(-2, dy), G(-1, dy), G(0, dy), G(1, dy), G(2, dy), G(3, dy)); };
  auto h1 = [&](int dx) { return tap(G(dx, -2), G(dx, -1), G(dx, 0), G(dx, 1), G(dx, 2), G(dx, 3)); };
  auto b = [&](int dy) { return clip((b1(dy) + 16) >> 5); };
  auto h = [&](int dx) { return clip((h1(dx) + 16) >> 5); };
  // The centre sample filters the unrounded row sums again and rounds once. The taps add up to 32,
  // so two passes scale by 1024, hence + 512 and >> 10; starting from the clipped b values would
  // give other results.
  const int j = clip((tap(b1(-2), b1(-1), b1(0), b1(1), b1(2), b1(3)) + 512) >> 10);
  auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
  // The index matches the position in the kernel table: 6 is yFrac 1 and xFrac 2, the average of b
  // and j.
  switch (yFrac * 4 + xFrac) {
    case 0: return G(0, 0);
    case 1: return avg(G(0, 0), b(0));
    case 2: return b(0);
    case 3: return avg(b(0), G(1, 0));
    case 4: return avg(G(0, 0), h(0));
    case 5: return avg(b(0), h(0));
    case 6: return avg(b(0), j);
    case 7: return avg(b(0), h(1));
    case 8: return h(0);
    case 9: return avg(h(0), j);
    case 10: return j;
    case 11: return avg(j, h(1));
    case 12: return avg(h(0), G(0, 1));
    case 13: return avg(h(0), b(1));
    case 14: return avg(j, b(1));
    default: return avg(b(1), h(1));
  }
}

// The four weights add up to 64, so a flat area keeps its value. The right and lower neighbours
// are read even at weight 0, so the source needs one column and one row more than the block.
int chromaModel(const Source& s, int x, int y, int xFrac, int yFrac) {
  return ((8 - xFrac) * (8 - yFrac) * s.at(x, y) + xFrac * (8 - yFrac) * s.at(x + 1, y) +
          (8 - xFrac) * yFrac * s.at(x, y + 1) + xFrac * yFrac * s.at(x + 1, y + 1) + 32) >> 6;
}

// Both arrays are indexed by prediction block size and must follow its order. They hold luma
// sizes; chroma halves them, down to 2x2.
constexpr int kWidths[PredictionBlockSizeCount] = {16, 16, 8, 8, 8, 4, 4};
constexpr int kHeights[PredictionBlockSizeCount] = {16, 8, 16, 8, 4, 8, 4};

}  // namespace

TEST(KernelTable, TheBestSetThisProcessorRunsIsChosen) {
  EXPECT_EQ(activeKernelSet(), bestKernelSet());
  EXPECT_TRUE(kernelSetSupported(KernelSet::Plain));
  EXPECT_EQ(&kernels(), &kernelTable(bestKernelSet()));
  ASSERT_EQ(selectKernelSet(KernelSet::Plain), Ok);
  EXPECT_EQ(&kernels(), &kernelTable(KernelSet::Plain));
  // Puts the best set back, since the selection outlives this test.
  ASSERT_EQ(selectKernelSet(bestKernelSet()), Ok);
  // Selecting a set the processor cannot run must fail, which can be tried only where Avx2 is
  // missing.
  if (!kernelSetSupported(KernelSet::Avx2)) {
    EXPECT_EQ(selectKernelSet(KernelSet::Avx2), Failed);
  }
}

TEST(KernelTable, LumaPredictionMatchesTheFormulas) {
  std::mt19937 rng(1);
  for (KernelSet set : sets()) {
    const KernelTable& k = kernelTable(set);
    for (int size = 0; size < PredictionBlockSizeCount; ++size) {
      const int w = kWidths[size], h = kHeights[size];
      for (int position = 0; position < 16; ++position) {
        for (int trial = 0; trial < 4; ++trial) {
          // Trial 0 takes only 0 and 255, which drive the sums out of the sample range.
          Source source(rng, w + 5, h + 5, 2, 2, 0, trial == 0 ? 1 : 255);
          // Turns samples 0 and 1 into 0 and 255. A row sum can then reach 42 * 255 = 10710, which
          // rounds to 335 and clips to 255, or -10 * 255 = -2550, which rounds to -80 and clips to
          // 0.
          if (trial == 0) {
            for (int i = 0; i < (w + 5) * (h + 5); ++i) source.samples[static_cast<size_t>(i)] *= 255;
          }
          Destination dst(w, h);
          // The kernel receives neither size nor fractions; the two table indices fix them.
          k.luma[size][position](dst.origin(), dst.stride, source.origin, source.stride);
          ASSERT_TRUE(dst.guardsIntact(w, h)) << kernelSetName(set) << " " << w << "x" << h << " position " << position;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(dst.at(x, y), lumaModel(source, x, y, position & 3, position >> 2))
                  << kernelSetName(set) << " " << w << "x" << h << " position " << position << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(KernelTable, ChromaPredictionMatchesTheFormula) {
  std::mt19937 rng(2);
  for (KernelSet set : sets()) {
    const KernelTable& k = kernelTable(set);
    for (int size = 0; size < PredictionBlockSizeCount; ++size) {
      const int w = kWidths[size] / 2, h = kHeights[size] / 2;
      // frac packs both eighth-sample fractions, x in the low three bits: 43 is x 3 and y 5.
      for (int frac = 0; frac < 64; ++frac) {
        // Both planes, each an exact block of its own; their destinations share the stride.
        Source cb(rng, w + 1, h + 1, 0, 0);
        Source cr(rng, w + 1, h + 1, 0, 0);
        Destination cbDst(w, h), crDst(w, h);
        k.chroma[size](cbDst.origin(), crDst.origin(), cbDst.stride, cb.origin, cr.origin, cb.stride, frac & 7, frac >> 3);
        ASSERT_TRUE(cbDst.guardsIntact(w, h) && crDst.guardsIntact(w, h)) << kernelSetName(set) << " " << w << "x" << h;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            ASSERT_EQ(cbDst.at(x, y), chromaModel(cb, x, y, frac & 7, frac >> 3))
                << kernelSetName(set) << " Cb " << w << "x" << h << " fractions " << (frac & 7) << "," << (frac >> 3);
            ASSERT_EQ(crDst.at(x, y), chromaModel(cr, x, y, frac & 7, frac >> 3))
                << kernelSetName(set) << " Cr " << w << "x" << h << " fractions " << (frac & 7) << "," << (frac >> 3);
          }
        }
      }
    }
  }
}

TEST(KernelTable, WeightedPredictionMatchesTheFormulas) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::uniform_int_distribution<int> offset(-128, 127);
  std::uniform_int_distribution<int> logWD(0, 7);
  for (KernelSet set : sets()) {
    const KernelTable& k = kernelTable(set);
    for (int widthIndex = 0; widthIndex < 4; ++widthIndex) {
      // Table indices 0 to 3 stand for widths 2, 4, 8 and 16; chroma of 4-wide luma blocks needs
      // the 2.
      const int w = 2 << widthIndex;
      for (int h : {2, 4, 8, 16}) {
        for (int trial = 0; trial < 30; ++trial) {
          // The interpolated blocks: h rows kInterpolationStride apart, exactly.
          const int columns = static_cast<int>(kInterpolationStride);
          Source p0(rng, columns, h, 0, 0);
          Source p1(rng, columns, h, 0, 0);
          SampleWeights weights;
          weights.logWD = logWD(rng);
          // 128 lies just outside the range of the random weights, so it is set by hand; -64 is
          // its partner, as implicit weights add up to 64.
          weights.w0 = trial % 5 == 0 ? 128 : weight(rng);  // implicit weights reach 128
          weights.w1 = trial % 5 == 0 ? -64 : weight(rng);
          weights.offset = offset(rng);
          Destination average(w, h), single(w, h), pair(w, h);
          k.average[widthIndex](average.origin(), average.stride, p0.origin, p1.origin, h);
          k.weighted[widthIndex](single.origin(), single.stride, p0.origin, weights, h);
          k.weightedPair[widthIndex](pair.origin(), pair.stride, p0.origin, p1.origin, weights, h);
          for (Destination* d : {&average, &single, &pair}) ASSERT_TRUE(d->guardsIntact(w, h)) << kernelSetName(set);
          // A shift of 0 needs no rounding, and 1 << -1 would be undefined. With logWD 5 the term
          // is 16.
          const int round = weights.logWD >= 1 ? 1 << (weights.logWD - 1) : 0;
          for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
              const int a = p0.at(x, y), b = p1.at(x, y);
              ASSERT_EQ(average.at(x, y), (a + b + 1) >> 1) << kernelSetName(set) << " width " << w;
              // 8-270 and 8-272 of H.264.
              ASSERT_EQ(single.at(x, y), clip(((a * weights.w0 + round) >> weights.logWD) + weights.offset))
                  << kernelSetName(set) << " width " << w << " logWD " << weights.logWD;
              // Two weighted samples are summed, so the shift is one more than for a single one
              // and 1 << logWD is half the divisor. With logWD 5, both weights 32 and offset 0
              // this gives (a + b + 1) >> 1, the plain average.
              ASSERT_EQ(pair.at(x, y), clip(((a * weights.w0 + b * weights.w1 + (1 << weights.logWD)) >> (weights.logWD + 1)) +
                                            weights.offset))
                  << kernelSetName(set) << " width " << w;
            }
          }
        }
      }
    }
  }
}

namespace {

// Random coefficients: mostly small, some large, a few at the ends of the 16-bit range (where
// only the clipping of the sum is defined).
void randomCoefficients(std::mt19937& rng, int16_t* c, int count, int trial) {
  std::uniform_int_distribution<int> small(-40, 40);
  std::uniform_int_distribution<int> large(-4000, 4000);
  std::uniform_int_distribution<int> full(-32768, 32767);
  for (int i = 0; i < count; ++i) {
    const int kind = static_cast<int>(rng() % 8);
    // Every tenth trial draws from the full range. Otherwise kind 0 gives a large value, 1 to 3 a
    // small one and 4 to 7 zero, so about half the coefficients are zero.
    c[i] = static_cast<int16_t>(trial % 10 == 9 ? full(rng) : kind == 0 ? large(rng) : kind < 4 ? small(rng) : 0);
  }
}

}  // namespace

TEST(KernelTable, ResidualKernelsMatchThePlainOnes) {
  std::mt19937 rng(4);
  const KernelTable& plain = kernelTable(KernelSet::Plain);
  for (KernelSet set : sets()) {
    const KernelTable& k = kernelTable(set);
    for (int trial = 0; trial < 2000; ++trial) {
      const int n = trial % 2 == 0 ? 4 : 8;
      std::vector<int16_t> coefficients(static_cast<size_t>(n * n));
      randomCoefficients(rng, coefficients.data(), n * n, trial);
      Destination a(n, n), b(n, n);
      std::uniform_int_distribution<int> sample(0, 255);
      // Both blocks start from the same samples, so a later difference comes from the kernels.
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) a.origin()[y * a.stride + x] = b.origin()[y * b.stride + x] = static_cast<uint8_t>(sample(rng));
      // Scaled by 64 the DC can reach -32768 * 64 = -2097152, which needs more than 16 bits.
      const int32_t dc = coefficients[0] * (trial % 3 == 0 ? 64 : 1);
      switch (trial % 4) {
        case 0:
        case 2:
          (n == 4 ? k.inverse4x4Add : k.inverse8x8Add)(a.origin(), a.stride, coefficients.data());
          (n == 4 ? plain.inverse4x4Add : plain.inverse8x8Add)(b.origin(), b.stride, coefficients.data());
          break;
        default:
          (n == 4 ? k.dc4x4Add : k.dc8x8Add)(a.origin(), a.stride, dc);
          (n == 4 ? plain.dc4x4Add : plain.dc8x8Add)(b.origin(), b.stride, dc);
          break;
      }
      ASSERT_TRUE(a.guardsIntact(n, n)) << kernelSetName(set) << " trial " << trial;
      // Whole buffers are compared, so this also covers the guard bands of the plain kernel's
      // block.
      ASSERT_EQ(a.samples, b.samples) << kernelSetName(set) << " trial " << trial << " size " << n;
    }
  }
}

TEST(KernelTable, ResidualKernelsAddTheTransform) {
  // A DC of 64 adds 1 to every sample ((64 + 32) >> 6), in both forms of every set.
  for (KernelSet set : sets()) {
    const KernelTable& k = kernelTable(set);
    for (int n : {4, 8}) {
      std::vector<int16_t> coefficients(static_cast<size_t>(n * n), 0);
      coefficients[0] = 64;
      Destination a(n, n), b(n, n);
      // Levels of 100 to 107 stay far from 0 and 255, so clipping cannot hide the added 1.
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) a.origin()[y * a.stride + x] = b.origin()[y * b.stride + x] = static_cast<uint8_t>(100 + x);
      (n == 4 ? k.inverse4x4Add : k.inverse8x8Add)(a.origin(), a.stride, coefficients.data());
      (n == 4 ? k.dc4x4Add : k.dc8x8Add)(b.origin(), b.stride, 64);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          ASSERT_EQ(a.at(x, y), 101 + x) << kernelSetName(set);
          ASSERT_EQ(b.at(x, y), 101 + x) << kernelSetName(set);
        }
    }
  }
}

namespace {

// The samples of an edge: 8 across it (p3 .. q3) times the lines along it, near one level with
// noise (most lines pass the alpha and beta tests) or spread over the whole range.
std::vector<uint8_t> edgeSamples(std::mt19937& rng, int count, bool smooth) {
  std::uniform_int_distribution<int> level(0, 255);
  std::uniform_int_distribution<int> noise(-6, 6);
  const int base = level(rng);
  // On about half of the smooth edges the odd samples are offset by up to 24. For a vertical edge
  // this alternates the samples across it; for a horizontal one i % 2 is the parity of the line,
  // so whole lines shift.
  const int step = smooth && rng() % 2 ? noise(rng) * 4 : 0;
  std::vector<uint8_t> samples(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    samples[static_cast<size_t>(i)] = static_cast<uint8_t>(smooth ? std::clamp(base + noise(rng) + (i % 2) * step, 0, 255) : level(rng));
  return samples;
}

void compareEdges(bool luma) {
  std::mt19937 rng(luma ? 5 : 6);
  std::uniform_int_distribution<int> strength(0, 4);
  std::uniform_int_distribution<int> index(0, 51);
  const int lines = luma ? 16 : 8;
  const KernelTable& plain = kernelTable(KernelSet::Plain);
  for (KernelSet set : sets()) {
    const KernelTable& k = kernelTable(set);
    int changed = 0;
    for (int trial = 0; trial < 4000; ++trial) {
      const int direction = trial % 2;  // 0 vertical: lines are rows of 8; 1 horizontal: rows of the lines
      uint8_t bs[4];
      // Modes 0 and 1 give the whole edge strength 4 or 0, modes 2 and 3 fix one half of it to 0
      // or 3, and 4 to 6 stay random.
      const int mode = trial % 7;
      for (uint8_t& b : bs) b = static_cast<uint8_t>(mode == 0 ? 4 : mode == 1 ? 0 : strength(rng));
      if (mode == 2) bs[0] = bs[1] = 0;
      if (mode == 3) bs[2] = bs[3] = 3;
      const int indexA = index(rng);
      const int indexB = trial % 3 == 0 ? indexA : index(rng);
      // Exactly the 8 x lines samples of the edge; the lines a stride apart.
      const std::vector<uint8_t> original = edgeSamples(rng, 8 * lines, trial % 5 != 0);
      std::vector<uint8_t> a = original, b = original;
      const ptrdiff_t stride = direction == 0 ? 8 : lines;
      // q0 is the first sample after the edge, with p3 to p0 before it: offset 4 in a row for a
      // vertical edge, the start of row 4 for a horizontal one, which is 64 for luma.
      const ptrdiff_t q0 = direction == 0 ? 4 : 4 * lines;
      // The filter works in place on a heap block of exactly the edge's samples, so an access past
      // it can be caught; the result is copied back for the comparison.
      auto run = [&](const KernelTable& t, std::vector<uint8_t>& samples) {
        const std::unique_ptr<uint8_t[]> exact = std::make_unique<uint8_t[]>(samples.size());
        std::copy(samples.begin(), samples.end(), exact.get());
        (luma ? t.lumaEdge : t.chromaEdge)[direction](exact.get() + q0, stride, bs, indexA, indexB);
        std::copy(exact.get(), exact.get() + samples.size(), samples.begin());
      };
      run(k, a);
      run(plain, b);
      ASSERT_EQ(a, b) << kernelSetName(set) << (luma ? " luma" : " chroma") << " trial " << trial
                      << (direction == 0 ? " vertical" : " horizontal") << " bs " << int{bs[0]} << int{bs[1]} << int{bs[2]}
                      << int{bs[3]} << " indexA " << indexA << " indexB " << indexB;
      // The comparison adds 0 or 1, so trials are counted, not samples, out of 4000 for each set.
      changed += a != original;
    }
    EXPECT_GT(changed, 1000) << kernelSetName(set) << ": the filters must change samples for the comparison to mean something";
  }
}

}  // namespace

TEST(KernelTable, LumaEdgesMatchThePlainFilter) { compareEdges(true); }
// With 8 lines the stride is 8 in both directions, while q0 is at 4 or 32.
TEST(KernelTable, ChromaEdgesMatchThePlainFilter) { compareEdges(false); }
