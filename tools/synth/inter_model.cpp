/*
 * Computes what an inter macroblock predicts: its vectors from the motion of the blocks around it,
 * its samples from a reference picture, and the blend of two lists. The vector functions read
 * MotionPicture through motionNeighbour, which matches neighbours against the current macroblock's
 * own slice entry, so that entry must be set before they run. The sample functions do not touch
 * that state: predictLuma and predictChroma evaluate one output sample at a time, reading the
 * reference with its edges repeated. weightedSample then merges the predictions of the lists with
 * fixed, explicit or POC-derived weights.
 */
#include "inter_model.h"

#include <algorithm>
#include <cstdlib>

#include "intra_model.h"

namespace synth {

// Sizes are in macroblocks. Setting the slice map to -1 is what makes the old picture's motion
// invisible, so this has to run before the first macroblock of a new picture.
void MotionPicture::reset(uint32_t width, uint32_t height) {
  widthInMbs = width;
  heightInMbs = height;
  motion.assign(size_t{width} * height, MbMotion());
  slice.assign(size_t{width} * height, -1);
  intra.assign(size_t{width} * height, 0);
}

// Every early return hands back a neighbour with refIdx -1 and a zero vector, so callers may
// compare refIdx and read mv without testing `available` first.
MotionNeighbour motionNeighbour(const MotionPicture& picture, uint32_t mb, int x, int y, int list,
                                const MbMotion& current, uint16_t done) {
  MotionNeighbour n;
  const MbMotion* motion = &current;
  if (x >= 0 && x < 4 && y >= 0 && y < 4) {
    // Bit 4 * y + x stands for the raster block, so block (2, 1) is bit 6. A block of the current
    // macroblock whose vector is not derived yet counts as unavailable.
    if (((done >> (4 * y + x)) & 1) == 0) return n;
  } else {
    if (y >= 4 || (x >= 4 && y >= 0)) return n;  // below or right: not decoded yet
    // Column and row are computed apart, so the left neighbour of column 0 becomes column -1 and
    // is rejected below instead of wrapping to the last macroblock of the row above.
    const int mbX = static_cast<int>(mb % picture.widthInMbs) + (x < 0 ? -1 : x >= 4 ? 1 : 0);
    const int mbY = static_cast<int>(mb / picture.widthInMbs) + (y < 0 ? -1 : 0);
    if (mbX < 0 || mbY < 0 || mbX >= static_cast<int>(picture.widthInMbs)) return n;
    const uint32_t address = static_cast<uint32_t>(mbY) * picture.widthInMbs + static_cast<uint32_t>(mbX);
    // An entry of -1 is a macroblock not decoded yet. If the current macroblock's own entry were
    // still -1, no outside neighbour would ever match.
    if (picture.slice[address] < 0 || picture.slice[address] != picture.slice[mb]) return n;
    n.available = true;
    // An intra macroblock is available but keeps refIdx -1. That matters to predictMv, which
    // replaces C by D only when C is unavailable, not when it is intra.
    if (picture.intra[address] != 0) return n;
    motion = &picture.motion[address];
    // Wraps the position into the neighbouring macroblock: -1 becomes 3, its last column or row,
    // and 4 becomes 0, its first column.
    x = (x + 4) % 4;
    y = (y + 4) % 4;
  }
  n.available = true;
  n.refIdx = motion->refIdx[list][(y >> 1) * 2 + (x >> 1)];
  if (n.refIdx >= 0) n.mv = motion->mv[list][4 * y + x];
  return n;
}

namespace {

// Takes the upper limit of a and b, caps it by c, and never goes below their lower limit: for 4,
// -2, 9 this is max(-2, min(4, 9)) = 4.
int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

// A is left of the partition's top-left block, B above it and C above and to the right. `done`
// must hold the blocks of earlier partitions, or their motion is ignored. A shape's preferred
// neighbour wins if it uses the same reference index; otherwise the general rule at the end
// applies.
Mv predictMv(const MotionPicture& picture, uint32_t mb, const MbMotion& current, uint16_t done, int list, int refIdx,
             int x, int y, int w, int h, PredictionShape shape) {
  static_cast<void>(h);  // the predictor looks at the partition's top row and left column only
  MotionNeighbour a = motionNeighbour(picture, mb, x - 1, y, list, current, done);
  MotionNeighbour b = motionNeighbour(picture, mb, x, y - 1, list, current, done);
  MotionNeighbour c = motionNeighbour(picture, mb, x + w, y - 1, list, current, done);
  // For the lower 16x8 partition (x 0, y 2, w 4) C would be at (4, 1), to the right of the
  // macroblock, so D at (-1, 1) takes its place.
  if (!c.available) c = motionNeighbour(picture, mb, x - 1, y - 1, list, current, done);
  // With nothing above, as in the first row of a slice, A stands for all three, so the result is
  // A's vector whatever its reference index.
  if (!b.available && !c.available && a.available) b = c = a;
  switch (shape) {
    case PredictionShape::Upper16x8:
      if (b.refIdx == refIdx) return b.mv;
      break;
    case PredictionShape::Lower16x8:
    case PredictionShape::Left8x16:
      if (a.refIdx == refIdx) return a.mv;
      break;
    case PredictionShape::Right8x16:
      if (c.refIdx == refIdx) return c.mv;
      break;
    case PredictionShape::Median:
      break;
  }
  // A single neighbour with the wanted reference index decides alone. With none, two or three of
  // them the median is taken by component, where unavailable and intra neighbours take part with
  // zero vectors.
  const int matches = (a.refIdx == refIdx) + (b.refIdx == refIdx) + (c.refIdx == refIdx);
  if (matches == 1) return a.refIdx == refIdx ? a.mv : b.refIdx == refIdx ? b.mv : c.mv;
  return {median3(a.mv.x, b.mv.x, c.mv.x), median3(a.mv.y, b.mv.y, c.mv.y)};
}

// `none` and an empty `done` suffice because a 16x16 partition looks only at positions outside the
// macroblock. A missing A or B, or one that rests on reference 0, forces the zero vector before
// any median is formed.
Mv pSkipMv(const MotionPicture& picture, uint32_t mb) {
  const MbMotion none;
  const MotionNeighbour a = motionNeighbour(picture, mb, -1, 0, 0, none, 0);
  const MotionNeighbour b = motionNeighbour(picture, mb, 0, -1, 0, none, 0);
  if (!a.available || !b.available) return {};
  if ((a.refIdx == 0 && a.mv == Mv{}) || (b.refIdx == 0 && b.mv == Mv{})) return {};
  return predictMv(picture, mb, none, 0, 0, 0, 0, 0, 4, 4, PredictionShape::Median);
}

// Uses the same positions and the same fallback from C to D as predictMv for a 16x16 partition,
// but leaves unavailable neighbours as they are instead of copying A over them.
void macroblockNeighbours(const MotionPicture& picture, uint32_t mb, int list, MotionNeighbour n[3]) {
  const MbMotion none;
  n[0] = motionNeighbour(picture, mb, -1, 0, list, none, 0);
  n[1] = motionNeighbour(picture, mb, 0, -1, list, none, 0);
  n[2] = motionNeighbour(picture, mb, 4, -1, list, none, 0);
  if (!n[2].available) n[2] = motionNeighbour(picture, mb, -1, -1, list, none, 0);
}

namespace {

// A sample of a plane with the picture's edges repeated outwards.
int sampleAt(const Picture& picture, int plane, int x, int y) {
  const int width = static_cast<int>(picture.planeWidth(plane)), height = static_cast<int>(picture.planeHeight(plane));
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  return picture.planes[plane][static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

// The taps add up to 32 and the result is neither rounded nor clipped, so one pass needs (v + 16)
// >> 5: a flat area of 100 gives 3200 and then 100 again.
int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// The luma sample at quarter position (xFrac, yFrac) right and below integer sample (x, y):
// clause 8.4.2.2.1.
int sixTapSample(const Picture& ref, int x, int y, int xFrac, int yFrac) {
  auto p = [&](int dx, int dy) { return sampleAt(ref, 0, x + dx, y + dy); };
  auto b1 = [&](int dy) { return tap6(p(-2, dy), p(-1, dy), p(0, dy), p(1, dy), p(2, dy), p(3, dy)); };
  auto h1 = [&](int dx) { return tap6(p(dx, -2), p(dx, -1), p(dx, 0), p(dx, 1), p(dx, 2), p(dx, 3)); };
  const int G = p(0, 0), H = p(1, 0), M = p(0, 1);
  if (xFrac == 0 && yFrac == 0) return G;
  // b and s are the horizontal half samples of this row and the next, h and m the vertical ones of
  // this column and the next.
  const int b = clip1((b1(0) + 16) >> 5), h = clip1((h1(0) + 16) >> 5);
  const int s = clip1((b1(1) + 16) >> 5), m = clip1((h1(1) + 16) >> 5);
  // The centre sample filters the unrounded row sums, so the gain is 32 * 32 = 1024 and one shift
  // by 10 normalises it. Filtering the clipped b values instead would round twice.
  const int j = clip1((tap6(b1(-2), b1(-1), b1(0), b1(1), b1(2), b1(3)) + 512) >> 10);
  auto average = [](int u, int v) { return (u + v + 1) >> 1; };
  switch (4 * xFrac + yFrac) {
    case 1: return average(G, h);   // d
    case 2: return h;
    case 3: return average(M, h);   // n
    case 4: return average(G, b);   // a
    case 5: return average(b, h);   // e
    case 6: return average(h, j);   // i
    case 7: return average(h, s);   // p
    case 8: return b;
    case 9: return average(b, j);   // f
    case 10: return j;
    case 11: return average(j, s);  // q
    case 12: return average(H, b);  // c
    case 13: return average(b, m);  // g
    case 14: return average(j, m);  // k
    default: return average(m, s);  // r
  }
}

// Each row of taps adds up to 16, so both directions together weigh 256. At fraction 0 the row
// passes the sample through, which is why whole positions need no case of their own.
int fourTapSample(const Picture& ref, int x, int y, int xFrac, int yFrac) {
  static constexpr int taps[4][4] = {{0, 16, 0, 0}, {-1, 14, 4, -1}, {-1, 9, 9, -1}, {-1, 4, 14, -1}};
  int sum = 0;
  for (int r = 0; r < 4; ++r) {
    int row = 0;
    for (int c = 0; c < 4; ++c) row += taps[xFrac][c] * sampleAt(ref, 0, x - 1 + c, y - 1 + r);
    sum += taps[yFrac][r] * row;
  }
  return clip1((sum + 128) >> 8);
}

// Horizontal taps weigh 32 and vertical ones 8, hence the shifts by 5 and 3. The rounding terms 6
// and 1 lie below half a step, so these half samples differ from the six-tap filter's. Diagonal
// positions average clipped neighbours and never filter twice; the centre is the plain mean of H
// and M, rounded down.
int reducedComplexitySample(const Picture& ref, int x, int y, int xFrac, int yFrac) {
  auto p = [&](int dx, int dy) { return sampleAt(ref, 0, x + dx, y + dy); };
  auto horizontal = [&](int dy) {
    return clip1((20 * (p(0, dy) + p(1, dy)) - 5 * (p(-1, dy) + p(2, dy)) + p(-2, dy) + p(3, dy) + 6) >> 5);
  };
  auto vertical = [&](int dx) { return clip1((5 * (p(dx, 0) + p(dx, 1)) - p(dx, -1) - p(dx, 2) + 1) >> 3); };
  const int G = p(0, 0), H = p(1, 0), M = p(0, 1), N = p(1, 1);
  const int b = horizontal(0), s = horizontal(1), h = vertical(0), m = vertical(1), j = (H + M) >> 1;
  auto average = [](int u, int v) { return (u + v + 1) >> 1; };
  switch (4 * xFrac + yFrac) {
    case 0: return G;
    case 4: return average(G, b);
    case 8: return b;
    case 12: return average(b, H);
    case 1: return average(G, h);
    case 5: return average(b, h);
    case 9: return average(G, m);
    case 13: return average(b, m);
    case 2: return h;
    case 6: return average(b, M);
    case 10: return j;
    case 14: return average(H, s);
    case 3: return average(M, h);
    case 7: return average(h, s);
    case 11: return average(h, N);
    default: return average(m, s);
  }
}

// Two-tap weights in a direction with a fraction, the smoothing taps 1, 2, 1 without one.
int smoothedSample(const Picture& ref, int x, int y, int xFrac, int yFrac) {
  auto row = [&](int dy) {
    if (xFrac != 0) return (4 - xFrac) * sampleAt(ref, 0, x, y + dy) + xFrac * sampleAt(ref, 0, x + 1, y + dy);
    return sampleAt(ref, 0, x - 1, y + dy) + 2 * sampleAt(ref, 0, x, y + dy) + sampleAt(ref, 0, x + 1, y + dy);
  };
  // In either form a direction weighs 4, so the sum weighs 16 and (sum + 8) >> 4 restores the
  // level. Whole positions are blurred over 3x3 samples rather than copied.
  const int sum = yFrac != 0 ? (4 - yFrac) * row(0) + yFrac * row(1) : row(-1) + 2 * row(0) + row(1);
  return clip1((sum + 8) >> 4);
}

// t, u, o and w are the midpoints of the top, left, right and bottom edges, rounded down. Averages
// built on them round up, so reordering the two steps would change results by one.
int reducedChromaSample(const Picture& ref, int plane, int x, int y, int xq, int yq) {
  const int G = sampleAt(ref, plane, x, y), H = sampleAt(ref, plane, x + 1, y);
  const int M = sampleAt(ref, plane, x, y + 1), N = sampleAt(ref, plane, x + 1, y + 1);
  const int t = (G + H) >> 1, u = (G + M) >> 1, o = (H + N) >> 1, w = (M + N) >> 1;
  auto average = [](int a, int b) { return (a + b + 1) >> 1; };
  switch (4 * xq + yq) {
    case 0: return G;
    case 4: return average(t, G);
    case 8: return t;
    case 12: return average(t, H);
    case 1: return average(u, G);
    case 2: return u;
    case 3: return average(u, M);
    case 5: return average(u, t);
    case 9: return average(o, G);
    case 13: return average(o, t);
    case 6: return average(t, M);
    case 10: return (H + M) >> 1;
    case 14: return average(w, H);
    case 7: return average(w, u);
    case 11: return average(u, N);
    default: return average(w, o);
  }
}

}  // namespace

void predictLuma(const Picture& ref, int x0, int y0, int w, int h, Mv mv, LumaFilter filter, int* out) {
  // Mask and shift agree for negative vectors: -1 gives fraction 3 and offset -1, three quarters
  // past the sample on the left.
  const int xFrac = mv.x & 3, yFrac = mv.y & 3;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const int x = x0 + i + (mv.x >> 2), y = y0 + j + (mv.y >> 2);
      int value = 0;
      switch (filter) {
        case LumaFilter::SixTap: value = sixTapSample(ref, x, y, xFrac, yFrac); break;
        case LumaFilter::FourTap: value = fourTapSample(ref, x, y, xFrac, yFrac); break;
        case LumaFilter::ReducedComplexity: value = reducedComplexitySample(ref, x, y, xFrac, yFrac); break;
        case LumaFilter::Smoothed: value = smoothedSample(ref, x, y, xFrac, yFrac); break;
      }
      out[j * w + i] = value;
    }
  }
}

void predictChroma(const Picture& ref, int plane, int x0, int y0, int w, int h, Mv mv, bool reduced, int roundingBit,
                   int* out) {
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      if (reduced) {
        // The rounding bit enters both the quarter position and the whole offset, so a carry is
        // kept: for mv.x = 7 and bit 1 the fraction becomes 4 & 3 = 0 while the offset becomes 8
        // >> 3 = 1.
        const int xq = (((mv.x & 7) + roundingBit) >> 1) & 3, yq = (((mv.y & 7) + roundingBit) >> 1) & 3;
        const int x = x0 + i + ((mv.x + roundingBit) >> 3), y = y0 + j + ((mv.y + roundingBit) >> 3);
        out[j * w + i] = reducedChromaSample(ref, plane, x, y, xq, yq);
        continue;
      }
      const int xFrac = mv.x & 7, yFrac = mv.y & 7;
      const int x = x0 + i + (mv.x >> 3), y = y0 + j + (mv.y >> 3);
      const int A = sampleAt(ref, plane, x, y), B = sampleAt(ref, plane, x + 1, y);
      const int C = sampleAt(ref, plane, x, y + 1), D = sampleAt(ref, plane, x + 1, y + 1);
      // The four weights always add up to 64; with xFrac 4 and yFrac 0 they are 32, 32, 0 and 0.
      out[j * w + i] = ((8 - xFrac) * (8 - yFrac) * A + xFrac * (8 - yFrac) * B + (8 - xFrac) * yFrac * C +
                        xFrac * yFrac * D + 32) >>
                       6;
    }
  }
}

// At least one list must be used, since with neither flag set p1 would be taken. With implicit
// weights 32 and 32 and logWd 5, samples 100 and 50 give (3200 + 1600 + 32) >> 6 = 75.
int weightedSample(const SampleWeights& weights, bool use0, bool use1, int p0, int p1) {
  if (use0 && use1) {
    if (weights.mode == SampleWeights::Default) return (p0 + p1 + 1) >> 1;
    return clip1(((p0 * weights.w[0] + p1 * weights.w[1] + (1 << weights.logWd)) >> (weights.logWd + 1)) +
                 ((weights.o[0] + weights.o[1] + 1) >> 1));
  }
  const int list = use0 ? 0 : 1, p = use0 ? p0 : p1;
  // Implicit weights describe a pair of references, so a sample predicted from one list stays
  // unweighted.
  if (weights.mode != SampleWeights::Explicit) return p;
  if (weights.logWd >= 1)
    return clip1(((p * weights.w[list] + (1 << (weights.logWd - 1))) >> weights.logWd) + weights.o[list]);
  // With logWd 0 there is nothing to round, and the shift by logWd - 1 above would be negative.
  return clip1(p * weights.w[list] + weights.o[list]);
}

// Weighs by distance in time: for POCs 2, 0 and 8, tb is 2 and td 8, tx is 2048, scale is 4128 >>
// 6 = 64 and the weight 16, leaving 48 for the nearer list 0.
int implicitWeight1(int currentPoc, int poc0, int poc1) {
  const int tb = std::clamp(currentPoc - poc0, -128, 127), td = std::clamp(poc1 - poc0, -128, 127);
  // Equal POCs give equal weights and would otherwise divide by zero in the next line.
  if (td == 0) return 32;
  const int tx = (16384 + std::abs(td / 2)) / td;
  const int scale = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
  if ((scale >> 2) < -64 || (scale >> 2) > 128) return 32;
  return scale >> 2;
}

}  // namespace synth
