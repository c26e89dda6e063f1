#pragma once
// An independent model of inter-layer resampling for the tests: every output sample computed
// straight from the position formulas and a two-dimensional kernel, with its own clamping,
// plus guarded planes that catch writes outside a plane and the set-up of a layer pair from
// its parameter sets and slice header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/macroblock_demand.h"
#include "decoder/resize_setup.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/sample_planes.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace resampling_model {

// The luma up-sampling kernel as the text of the format lists it, per phase, taps k-2 .. k+3.
inline constexpr int kLumaKernel[16][6] = {
    {0, 0, 32, 0, 0, 0},    {0, -1, 32, 2, -1, 0},  {0, -2, 31, 4, -1, 0},  {0, -3, 30, 6, -1, 0},
    {0, -3, 28, 8, -1, 0},  {0, -4, 26, 11, -1, 0}, {0, -4, 24, 14, -2, 0}, {0, -3, 22, 16, -3, 0},
    {0, -3, 19, 19, -3, 0}, {0, -3, 16, 22, -3, 0}, {0, -2, 14, 24, -4, 0}, {0, -1, 11, 26, -4, 0},
    {0, -1, 8, 28, -3, 0},  {0, -1, 6, 30, -3, 0},  {0, -1, 4, 31, -2, 0},  {0, -1, 2, 32, -1, 0},
};

inline int kernelTap(bool chroma, int phase, int tap) {
  if (!chroma) return kLumaKernel[phase][tap];
  return tap == 2 ? 32 - 2 * phase : tap == 3 ? 2 * phase : 0;
}

inline int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int64_t clampIndex(int64_t v, int64_t size) { return v < 0 ? 0 : v >= size ? size - 1 : v; }

// Position of window sample i in 1/16 base sample. a: base size, b: window size; f and d are
// the chroma phases as the formulas take them: twice the phase of the syntax (minus 1) in frame
// geometry, the phase -/+ 1 for a top/bottom field.
inline int64_t position(int64_t a, int64_t b, int64_t i, bool chroma, int64_t f, int64_t d, bool rows) {
  if (a == b) return chroma ? 2 * (f - d) + 16 * i : 16 * i;
  if (rows && b < a) {
    // 15 bits; a row count of exactly half has the step 65536, which is not taken modulo 65536.
    const int64_t step = (a * 32768 + b / 2) / b;
    const int64_t h = step == 65536 ? step : step % 65536;
    if (!chroma) return floorDiv(((a * 16384 + b / 2) / b % 65536) - 15360 + i * h, 2048);
    const int64_t l = (((a * 8192 + b / 2) / b % 65536) / 2) * (f + 4) + 1024;
    return floorDiv(l + i * h, 2048) - 2 * d - 8;
  }
  const int64_t h = ((a * 65536 + b / 2) / b) % 65536;
  if (!chroma) return floorDiv(((a * 32768 + b / 2) / b % 65536) - 30720 + i * h, 4096);
  const int64_t l = (((a * 16384 + b / 2) / b % 65536) / 2) * (f + 4) + 2048;
  return floorDiv(l + i * h, 4096) - 2 * d - 8;
}

// The geometry of one case as the test reads it (luma values).
struct Geometry {
  int inWidth = 0, inHeight = 0;
  int width = 0, height = 0;  // enhancement picture
  int posX = 0, posY = 0, outWidth = 0, outHeight = 0;
  int phaseX = -1, phaseY = 0, basePhaseX = -1, basePhaseY = 0;
};

// One plane of a component in the geometry; the phases as the position formulas take them.
struct PlaneCase {
  int inWidth, inHeight, width, height, posX, posY, outWidth, outHeight;
  bool chroma;
  int phaseX, phaseY, basePhaseX, basePhaseY;
};

inline PlaneCase planeCase(const Geometry& g, int component) {
  const int s = component == 0 ? 0 : 1;
  const bool chroma = component != 0;
  return {g.inWidth >> s,
          g.inHeight >> s,
          g.width >> s,
          g.height >> s,
          g.posX >> s,
          g.posY >> s,
          g.outWidth >> s,
          g.outHeight >> s,
          chroma,
          chroma ? 2 * g.phaseX : 0,
          chroma ? 2 * g.phaseY : 0,
          chroma ? 2 * g.basePhaseX : 0,
          chroma ? 2 * g.basePhaseY : 0};
}

inline int64_t columnPosition(const PlaneCase& c, int i) {
  return position(c.inWidth, c.outWidth, i, c.chroma, c.phaseX, c.basePhaseX, false);
}
inline int64_t rowPosition(const PlaneCase& c, int j) {
  return position(c.inHeight, c.outHeight, j, c.chroma, c.phaseY, c.basePhaseY, true);
}

// A plain plane of the model.
template <typename T>
struct Plane {
  int width = 0, height = 0;
  std::vector<T> samples;
  Plane() = default;
  Plane(int w, int h, T value = T{}) : width(w), height(h), samples(size_t(w) * size_t(h), value) {}
  T& at(int x, int y) { return samples[size_t(y) * width + x]; }
  T at(int x, int y) const { return samples[size_t(y) * width + x]; }
};

// Texture up-sampling sample by sample: 128 outside the window, else the two-dimensional
// kernel sum over the clamped base samples, (sum + 512) / 1024 truncated, clipped.
inline Plane<uint8_t> modelTexture(const Plane<uint8_t>& base, const PlaneCase& c) {
  Plane<uint8_t> out(c.width, c.height, 128);
  for (int y = c.posY; y < c.posY + c.outHeight; ++y) {
    const int64_t py = rowPosition(c, y - c.posY);
    const int64_t ky = floorDiv(py, 16);
    const int phy = int(py - 16 * ky);
    for (int x = c.posX; x < c.posX + c.outWidth; ++x) {
      const int64_t px = columnPosition(c, x - c.posX);
      const int64_t kx = floorDiv(px, 16);
      const int phx = int(px - 16 * kx);
      int64_t sum = 0;
      for (int u = 0; u < 6; ++u)
        for (int t = 0; t < 6; ++t)
          sum += int64_t{kernelTap(c.chroma, phy, u)} * kernelTap(c.chroma, phx, t) *
                 base.at(int(clampIndex(kx - 2 + t, base.width)), int(clampIndex(ky - 2 + u, base.height)));
      const int64_t v = (sum + 512) / 1024;  // truncating toward zero
      out.at(x, y) = uint8_t(std::clamp<int64_t>(v, 0, 255));
    }
  }
  return out;
}

// The nearest base sample of a window position (0 when negative, inside the base).
inline int nearestSample(int64_t p, int size) { return int(clampIndex(floorDiv(p + 8, 16), size)); }

// Residual up-sampling sample by sample. blockSize(x, y) is the transform block size of the
// base sample (x, y) of this plane.
template <typename BlockSize>
Plane<int16_t> modelResidual(const Plane<int16_t>& base, const PlaneCase& c, BlockSize blockSize) {
  Plane<int16_t> out(c.width, c.height, 0);
  struct Tap {
    int64_t k, phase, n;
  };
  auto tap = [](int64_t p, int size) {
    p = std::max<int64_t>(p, 0);
    Tap t{p / 16, p % 16, 0};
    EXPECT_LT(t.k, size) << "a test position beyond the base";
    t.n = t.phase >= 8 && t.k + 1 < size ? t.k + 1 : t.k;
    return t;
  };
  // The two samples k and k + 1, each replaced by the edge of the block of n when outside it.
  auto pair = [](const Tap& t, int64_t bs) {
    const int64_t start = t.n / bs * bs;
    return std::pair<int64_t, int64_t>{std::clamp(t.k, start, start + bs - 1),
                                       std::clamp(t.k + 1, start, start + bs - 1)};
  };
  for (int y = c.posY; y < c.posY + c.outHeight; ++y) {
    const Tap ty = tap(rowPosition(c, y - c.posY), c.inHeight);
    for (int x = c.posX; x < c.posX + c.outWidth; ++x) {
      const Tap tx = tap(columnPosition(c, x - c.posX), c.inWidth);
      auto horizontal = [&](int64_t row) {
        auto [l, r] = pair(tx, blockSize(int(tx.n), int(row)));
        return (16 - tx.phase) * base.at(int(l), int(row)) + tx.phase * base.at(int(r), int(row));
      };
      auto [top, bottom] = pair(ty, blockSize(int(tx.n), int(ty.n)));
      const int64_t v = (horizontal(top) * (16 - ty.phase) + horizontal(bottom) * ty.phase + 128) >> 8;
      out.at(x, y) = int16_t(v);
    }
  }
  return out;
}

// The extension of constrained up-sampling for macroblock (mx, my) of a plane with size x size
// macroblocks. counts(mx, my) tells whether a macroblock exists and is an intra macroblock of
// the slice at work. The quadrants are written out one by one with their own coordinates.
template <typename Counts>
void modelExtend(const Plane<uint8_t>& base, Plane<uint8_t>& work, int mx, int my, int size, Counts counts) {
  const int n = size / 2;
  const int x0 = mx * size;
  const int y0 = my * size;
  const int e = size - 1;
  auto P = [&](int x, int y) { return int(base.at(x, y)); };
  struct Quadrant {
    bool v, h, c;
    // T[i], L[i], K and where sample (x, y) goes.
    std::function<int(int)> T, L;
    std::function<int()> K;
    std::function<uint8_t&(int, int)> at;
  };
  const bool A = counts(mx, my - 1), B = counts(mx, my + 1), L = counts(mx - 1, my), R = counts(mx + 1, my);
  const bool AL = counts(mx - 1, my - 1), AR = counts(mx + 1, my - 1), BL = counts(mx - 1, my + 1),
             BR = counts(mx + 1, my + 1);
  Quadrant quadrants[4] = {
      {A, L, AL, [&](int i) { return P(x0 + i, y0 - 1); }, [&](int i) { return P(x0 - 1, y0 + i); },
       [&] { return P(x0 - 1, y0 - 1); }, [&](int x, int y) -> uint8_t& { return work.at(x0 + x, y0 + y); }},
      {A, R, AR, [&](int i) { return P(x0 + e - i, y0 - 1); }, [&](int i) { return P(x0 + size, y0 + i); },
       [&] { return P(x0 + size, y0 - 1); }, [&](int x, int y) -> uint8_t& { return work.at(x0 + e - x, y0 + y); }},
      {B, L, BL, [&](int i) { return P(x0 + i, y0 + size); }, [&](int i) { return P(x0 - 1, y0 + e - i); },
       [&] { return P(x0 - 1, y0 + size); }, [&](int x, int y) -> uint8_t& { return work.at(x0 + x, y0 + e - y); }},
      {B, R, BR, [&](int i) { return P(x0 + e - i, y0 + size); }, [&](int i) { return P(x0 + size, y0 + e - i); },
       [&] { return P(x0 + size, y0 + size); },
       [&](int x, int y) -> uint8_t& { return work.at(x0 + e - x, y0 + e - y); }},
  };
  for (const Quadrant& q : quadrants) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        int v = 0;
        if (q.v && q.h) {
          const int K = q.c ? q.K() : (q.T(0) + q.L(0) + 1) >> 1;
          auto T = [&](int i) { return i == -1 ? K : q.T(i); };
          auto Lc = [&](int i) { return i == -1 ? K : q.L(i); };
          if (x > y)
            v = (T(x - y - 2) + 2 * T(x - y - 1) + T(x - y) + 2) >> 2;
          else if (x < y)
            v = (Lc(y - x - 2) + 2 * Lc(y - x - 1) + Lc(y - x) + 2) >> 2;
          else
            v = (q.T(0) + 2 * K + q.L(0) + 2) >> 2;
        } else if (q.v) {
          v = q.T(x);
        } else if (q.h) {
          v = q.L(y);
        } else if (q.c) {
          v = q.K();
        }
        q.at(x, y) = uint8_t(v);
      }
    }
  }
}

// Constrained up-sampling of one plane: per slice a working copy (intra macroblocks of the slice
// kept, the others extended or 0), up-sampled, taken where the nearest base sample lies in an
// intra macroblock of the slice; 0 everywhere else.
inline Plane<uint8_t> modelConstrained(const Plane<uint8_t>& base, const PlaneCase& c, int mbSize,
                                       const std::vector<int>& mbModes, const std::vector<int>& sliceIds,
                                       int widthInMbs, int heightInMbs) {
  Plane<uint8_t> out(c.width, c.height, 0);
  int maxSlice = 0;
  for (int s : sliceIds) maxSlice = std::max(maxSlice, s);
  for (int s = 0; s <= maxSlice; ++s) {
    auto counts = [&](int mx, int my) {
      if (mx < 0 || my < 0 || mx >= widthInMbs || my >= heightInMbs) return false;
      const int i = my * widthInMbs + mx;
      return h264::isIntraMode(mbModes[i]) && sliceIds[i] == s;
    };
    Plane<uint8_t> work(base.width, base.height, 0);
    for (int my = 0; my < heightInMbs; ++my)
      for (int mx = 0; mx < widthInMbs; ++mx) {
        if (counts(mx, my)) {
          for (int y = 0; y < mbSize; ++y)
            for (int x = 0; x < mbSize; ++x)
              work.at(mx * mbSize + x, my * mbSize + y) = base.at(mx * mbSize + x, my * mbSize + y);
        } else {
          modelExtend(base, work, mx, my, mbSize, counts);
        }
      }
    const Plane<uint8_t> filtered = modelTexture(work, c);
    for (int y = c.posY; y < c.posY + c.outHeight; ++y) {
      const int ny = nearestSample(rowPosition(c, y - c.posY), c.inHeight);
      for (int x = c.posX; x < c.posX + c.outWidth; ++x) {
        const int nx = nearestSample(columnPosition(c, x - c.posX), c.inWidth);
        if (counts(nx / mbSize, ny / mbSize)) out.at(x, y) = filtered.at(x, y);
      }
    }
  }
  return out;
}

// A plane inside a larger allocation whose border holds a guard value: the code under test gets
// the inner plane with a stride wider than the plane, and any write outside shows in the border.
template <typename T>
struct GuardedPlane {
  static constexpr int Margin = 24;
  int width = 0, height = 0, stride = 0;
  T guard{};
  std::vector<T> storage;

  GuardedPlane(int w, int h, T g) : width(w), height(h), stride(w + 2 * Margin + 5), guard(g) {
    storage.assign(size_t(stride) * size_t(h + 2 * Margin), g);
  }
  T* origin() { return storage.data() + size_t(Margin) * stride + Margin; }
  T& at(int x, int y) { return origin()[ptrdiff_t(y) * stride + x]; }
  bool guardsIntact() const {
    for (int y = 0; y < height + 2 * Margin; ++y)
      for (int x = 0; x < stride; ++x) {
        const bool inside = y >= Margin && y < Margin + height && x >= Margin && x < Margin + width;
        if (!inside && storage[size_t(y) * stride + x] != guard) return false;
      }
    return true;
  }
  void load(const Plane<T>& p) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) at(x, y) = p.at(x, y);
  }
  Plane<T> toPlane() {
    Plane<T> p(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) p.at(x, y) = at(x, y);
    return p;
  }
};

// Three guarded planes of a 4:2:0 picture (both chroma planes share a stride).
template <typename T>
struct GuardedPicture {
  GuardedPlane<T> planes[3];
  GuardedPicture(int w, int h, T guard) : planes{{w, h, guard}, {w / 2, h / 2, guard}, {w / 2, h / 2, guard}} {}
  h264::PlanesView<T> view() {
    return {planes[0].origin(), planes[1].origin(), planes[2].origin(), planes[0].stride,
            planes[1].stride,   planes[0].width,    planes[0].height};
  }
  bool guardsIntact() const { return planes[0].guardsIntact() && planes[1].guardsIntact() && planes[2].guardsIntact(); }
};

// A random demand over the macroblocks of a picture of width x height luma samples, about one
// macroblock in three, in runs of several macroblocks and alone.
inline h264::MacroblockDemand randomDemand(int width, int height, std::mt19937& rng) {
  h264::MacroblockDemand demand;
  demand.reset(width / 16, height / 16);
  std::bernoulli_distribution coin(1.0 / 3);
  for (uint8_t& n : demand.needed) n = coin(rng) ? 1 : 0;
  return demand;
}

// Where only the demanded macroblocks are up-sampled: their samples and those outside the window
// are the model's, every other sample keeps the untouched value.
template <typename T>
int demandMismatches(const Plane<T>& model, const Plane<T>& actual, const PlaneCase& c,
                     const h264::MacroblockDemand& demand, T untouched, const std::string& name) {
  const int mbSize = c.chroma ? 8 : 16;
  int mismatches = 0;
  for (int y = 0; y < model.height; ++y)
    for (int x = 0; x < model.width; ++x) {
      const bool inWindow = x >= c.posX && x < c.posX + c.outWidth && y >= c.posY && y < c.posY + c.outHeight;
      const bool demanded = demand.needed[size_t(y / mbSize * demand.widthInMbs + x / mbSize)] != 0;
      const T expected = !inWindow || demanded ? model.at(x, y) : untouched;
      if (expected != actual.at(x, y) && ++mismatches <= 5)
        ADD_FAILURE() << name << " (" << x << "," << y << "): " << int(actual.at(x, y)) << " instead of "
                      << int(expected) << (demanded ? " (demanded)" : "");
    }
  return mismatches;
}

template <typename T>
Plane<T> randomPlane(int w, int h, std::mt19937& rng, int low, int high) {
  std::uniform_int_distribution<int> d(low, high);
  Plane<T> p(w, h);
  for (T& v : p.samples) v = T(d(rng));
  return p;
}

// A layer pair as the streams describe it: the enhancement SPS with its resampling elements
// and a slice header with a base layer.
struct LayerPairCase {
  std::string name;
  uint32_t baseWidthInMbs, baseHeightInMbs, widthInMbs, heightInMbs;
  uint32_t mode;                                     // extended_spatial_scalability
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // offsets (SPS in mode 1, slice header in mode 2)
  uint32_t chromaPhaseXPlus1 = 0, chromaPhaseYPlus1 = 1;
  uint32_t baseChromaPhaseXPlus1 = 0, baseChromaPhaseYPlus1 = 1;  // slice header (modes 1 and 2)
};

inline std::shared_ptr<h264::SequenceParameterSet> enhancementSps(const LayerPairCase& c) {
  auto sps = std::make_shared<h264::SequenceParameterSet>();
  sps->profile_idc = 83;
  sps->frameWidthInMbs = c.widthInMbs;
  sps->frameHeightInMbs = c.heightInMbs;
  sps->extended_spatial_scalability = c.mode;
  sps->chroma_phase_x_plus1 = c.chromaPhaseXPlus1;
  sps->chroma_phase_y_plus1 = c.chromaPhaseYPlus1;
  if (c.mode == 1) {
    sps->scaled_base_left_offset = c.left;
    sps->scaled_base_top_offset = c.top;
    sps->scaled_base_right_offset = c.right;
    sps->scaled_base_bottom_offset = c.bottom;
  }
  return sps;
}

inline std::unique_ptr<h264::SliceHeader> enhancementSlice(const LayerPairCase& c,
                                                           std::shared_ptr<h264::SequenceParameterSet> sps) {
  auto slice = std::make_unique<h264::SliceHeader>(sps, std::make_shared<h264::PictureParameterSet>());
  slice->nal_unit_type = 20;
  slice->dependency_id = 1;
  slice->layer_base_flag = false;
  slice->base_id = 0;
  slice->baseDependencyId = 0;
  if (c.mode != 0) {
    slice->BaseChromaPhaseXPlus1 = c.baseChromaPhaseXPlus1;
    slice->BaseChromaPhaseYPlus1 = c.baseChromaPhaseYPlus1;
  }
  if (c.mode == 2) {
    slice->ScaledBaseLeftOffset = c.left;
    slice->ScaledBaseTopOffset = c.top;
    slice->ScaledBaseRightOffset = c.right;
    slice->ScaledBaseBottomOffset = c.bottom;
  }
  return slice;
}

// The geometry the test expects for a case, from its own reading of the syntax.
inline Geometry expectedGeometry(const LayerPairCase& c) {
  Geometry g;
  g.inWidth = int(16 * c.baseWidthInMbs);
  g.inHeight = int(16 * c.baseHeightInMbs);
  g.width = int(16 * c.widthInMbs);
  g.height = int(16 * c.heightInMbs);
  const bool window = c.mode != 0;
  g.posX = window ? 2 * c.left : 0;
  g.posY = window ? 2 * c.top : 0;
  g.outWidth = g.width - (window ? 2 * (c.left + c.right) : 0);
  g.outHeight = g.height - (window ? 2 * (c.top + c.bottom) : 0);
  g.phaseX = int(c.chromaPhaseXPlus1) - 1;
  g.phaseY = int(c.chromaPhaseYPlus1) - 1;
  g.basePhaseX = window ? int(c.baseChromaPhaseXPlus1) - 1 : -1;
  g.basePhaseY = window ? int(c.baseChromaPhaseYPlus1) - 1 : 0;
  return g;
}

// Sets the record up for the case's first slice as the layer decoder would.
inline h264::Status setUpRecord(const LayerPairCase& c, h264::ResizeParameters& p, h264::PictureWindowStore& windows,
                                std::string& cause) {
  auto sps = enhancementSps(c);
  h264::fillFromSps(*sps, p);
  H264_RETURN_ON_ERROR(h264::completeFromBaseLayer(p, c.baseWidthInMbs, c.baseHeightInMbs, cause));
  auto slice = enhancementSlice(c, sps);
  return h264::setSliceWindow(p, *slice, 0, true, windows, cause);
}

}  // namespace resampling_model
