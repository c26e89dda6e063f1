/*
 * Works out scaling, inverse transforms and intra prediction one sample at a time, with no state
 * kept between calls. Coefficients pass entry by entry through scale4x4 or scale8x8 and then as a
 * block through inverse4x4 or inverse8x8, while DC levels go through lumaDc or chromaDc, which
 * transform and scale in one call. The predictors fetch neighbours through a callback and write
 * pred[y][x]. Availability flags choose the formula or a substitute sample but do not stop the
 * callback from being asked for missing neighbours, so it must answer for those positions too.
 */
#pragma once
// Plain transcriptions of the standard's formulas (8.3, 8.5), written apart from the library's
// optimised code so that tests can compare the two.
#include <algorithm>
#include <cstdint>
#include <functional>

namespace reconref {

inline int clip1(int v) { return std::clamp(v, 0, 255); }

// normAdjust4x4(m, i, j) and normAdjust8x8(m, i, j) of 8.5.9.
inline int normAdjust4x4(int m, int i, int j) {
  // Columns are in the order the tests below pick them: both indices even, both odd, mixed. For m
  // 0, (1, 1) gives 16 and (0, 1) gives 13.
  static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  if (i % 2 == 0 && j % 2 == 0) return v[m][0];
  if (i % 2 == 1 && j % 2 == 1) return v[m][1];
  return v[m][2];
}

inline int normAdjust8x8(int m, int i, int j) {
  // One row per qp % 6, one column per position class; the classes do not overlap, so each entry
  // matches exactly one of the cases below.
  static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
  if (i % 4 == 0 && j % 4 == 0) return v[m][0];
  if (i % 2 == 1 && j % 2 == 1) return v[m][1];
  if (i % 4 == 2 && j % 4 == 2) return v[m][2];
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return v[m][3];
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return v[m][4];
  // What remains pairs an index that is 2 mod 4 with an odd one: m 0 at (2, 1) gives 24.
  return v[m][5];
}

// 8.5.12.1 for one entry (i, j) of a 4x4 block that is not a DC taken from a DC transform.
inline int scale4x4(int c, int weight, int qp, int i, int j) {
  // With weight 16 and qp 20 at (0, 0), ls is 16 * 13 = 208, and c = 3 gives (624 + 1) >> 1 = 312.
  int ls = weight * normAdjust4x4(qp % 6, i, j);
  // Two branches are needed because qp / 6 - 4 is negative below 24, and shifting by a negative
  // count is undefined. Only the right shift needs a rounding term.
  if (qp >= 24) return (c * ls) << (qp / 6 - 4);
  return (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

// 8.5.13.1.
inline int scale8x8(int c, int weight, int qp, int i, int j) {
  int ls = weight * normAdjust8x8(qp % 6, i, j);
  // The 8x8 form changes direction at 36, not 24, as its shift is two larger. With weight 16, qp
  // 30 and c = 2 at (0, 0): (640 + 1) >> 1 = 320.
  if (qp >= 36) return (c * ls) << (qp / 6 - 6);
  return (c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

// 8.5.12.2: d[i][j] row i, column j; returns r[i][j].
inline void inverse4x4(const int d[4][4], int r[4][4]) {
  // f holds the result of the row pass, h that of the column pass. The halving shifts drop low
  // bits, so swapping the passes can change the result.
  int f[4][4], h[4][4];
  for (int i = 0; i < 4; ++i) {
    int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2], e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  // The same butterfly as above, now down each column of f.
  for (int j = 0; j < 4; ++j) {
    int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j], g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
  // Rounding and the division by 64 wait until both passes are done. A lone d[0][0] of 32 gives 1
  // everywhere, while 31 gives 0.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = (h[i][j] + 32) >> 6;
}

// 8.5.13.2.
inline void inverse8x8(const int d[8][8], int r[8][8]) {
  // One-dimensional transform of eight values: even inputs feed b0, b2, b4 and b6, odd inputs feed
  // the other four, and the outputs are mirrored sums and differences. A lone in[0] is copied to
  // all eight outputs.
  auto pass = [](const int* in, int* out) {
    int a0 = in[0] + in[4], a4 = in[0] - in[4], a2 = (in[2] >> 1) - in[6], a6 = in[2] + (in[6] >> 1);
    int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    int a1 = -in[3] + in[5] - in[7] - (in[7] >> 1);
    int a3 = in[1] + in[7] - in[3] - (in[3] >> 1);
    int a5 = -in[1] + in[7] + in[5] + (in[5] >> 1);
    int a7 = in[3] + in[5] + in[1] + (in[1] >> 1);
    int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
  };
  int g[8][8], m[8][8];
  for (int i = 0; i < 8; ++i) pass(d[i], g[i]);
  for (int j = 0; j < 8; ++j) {
    // pass reads consecutive values, so each column is copied out first and its result is then
    // stored back as a column of m.
    int col[8], out[8];
    for (int i = 0; i < 8; ++i) col[i] = g[i][j];
    pass(col, out);
    for (int i = 0; i < 8; ++i) m[i][j] = out[i];
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) r[i][j] = (m[i][j] + 32) >> 6;
}

// 8.5.10: c[i][j] the DC levels, result dcY[i][j].
inline void lumaDc(const int c[4][4], int weight00, int qp, int dcY[4][4]) {
  // H is symmetric, so the same matrix serves on both sides of the product and no transpose is
  // needed.
  static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  int t[4][4] = {}, f[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += H[i][k] * c[k][j];
  // Second half of the product H * c * H; t and f start at zero because both loops accumulate.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) f[i][j] += t[i][k] * H[k][j];
  // All sixteen values are DCs of their own 4x4 blocks, so position (0, 0) sets the scale for
  // each. With weight 16, qp 36 and only c[0][0] = 1, every output is 160.
  int ls = weight00 * normAdjust4x4(qp % 6, 0, 0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      dcY[i][j] = qp >= 36 ? (f[i][j] * ls) << (qp / 6 - 6) : (f[i][j] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

// 8.5.11: 4:2:0 chroma DC, c[i][j] 2x2.
inline void chromaDc(const int c[2][2], int weight00, int qpc, int dcC[2][2]) {
  // 2x2 Hadamard transform: the column index flips signs along a row, the row index flips them
  // between rows.
  int f[2][2];
  f[0][0] = c[0][0] + c[0][1] + c[1][0] + c[1][1];
  f[0][1] = c[0][0] - c[0][1] + c[1][0] - c[1][1];
  f[1][0] = c[0][0] + c[0][1] - c[1][0] - c[1][1];
  f[1][1] = c[0][0] - c[0][1] - c[1][0] + c[1][1];
  int ls = weight00 * normAdjust4x4(qpc % 6, 0, 0);
  // There is no rounding term, so the result is rounded down: weight 16, qpc 2 and f = 1 give 208
  // >> 5 = 6, and f = -1 gives -7.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) dcC[i][j] = ((f[i][j] * ls) << (qpc / 6)) >> 5;
}

// Intra prediction references. p(x, y) gives a neighbour sample (x = -1 or y = -1).
using Sample = std::function<int(int, int)>;

// Flags start as missing, so a caller sets just the neighbours that exist. aboveLeft matters to
// intra8x8 alone; intra4x4 does not look at it.
struct Avail {
  bool left = false, above = false, aboveLeft = false, aboveRight = false;
};

// 8.3.1.2, N = 4. pred[y][x].
inline void intra4x4(int mode, const Sample& pIn, const Avail& av, int pred[4][4]) {
  // When the above-right block is missing, its four samples are replaced by the last one above,
  // p(3, -1). The modes below can then read x up to 7 without checking.
  auto p = [&](int x, int y) {
    if (y == -1 && x >= 4 && !av.aboveRight) return pIn(3, -1);
    return pIn(x, y);
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      int v = 0;
      switch (mode) {
        case 0: v = p(x, -1); break;
        case 1: v = p(-1, y); break;
        case 2: {
          int st = 0, sl = 0;
          // Both edges are summed before availability is looked at; the sum of a missing edge is
          // simply not used.
          for (int k = 0; k < 4; ++k) st += p(k, -1), sl += p(-1, k);
          if (av.above && av.left) v = (st + sl + 4) >> 3;
          else if (av.left) v = (sl + 2) >> 2;
          else if (av.above) v = (st + 2) >> 2;
          else v = 128;
          break;
        }
        case 3:
          // At (3, 3) the third tap would be p(8, -1), past the end of the row, so p(7, -1) takes
          // its weight as well.
          v = (x == 3 && y == 3) ? (p(6, -1) + 3 * p(7, -1) + 2) >> 2
                                 : (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
          break;
        case 4:
          // Samples on one diagonal share a value. For x - y = 1 the first tap is p(-1, -1), so
          // the corner joins the two edges.
          if (x > y) v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
          else if (x < y) v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
          else v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
          break;
        case 5: {
          // z tells which edge the direction meets: even values average two samples above, odd
          // ones filter three, -1 lies on the corner. Below that x is 0 here, so the left column
          // is indexed by y alone.
          int z = 2 * x - y;
          if (z >= 0 && z % 2 == 0) v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
          else if (z >= 0) v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
          else if (z == -1) v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
          else v = (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
          break;
        }
        case 6: {
          // Case 5 with x and y exchanged, so the left column now plays the part of the row above.
          int z = 2 * y - x;
          if (z >= 0 && z % 2 == 0) v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
          else if (z >= 0) v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
          else if (z == -1) v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
          else v = (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
          break;
        }
        case 7:
          // The pattern moves one sample to the right every two rows; at (3, 3) the last tap is
          // p(6, -1).
          if (y % 2 == 0) v = (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
          else v = (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
          break;
        default: {
          // Follows the left column downwards. At z = 5 the third tap would be p(-1, 4), so p(-1,
          // 3) is counted three times, and beyond that it is repeated unfiltered. Any mode outside
          // 0 to 7 also lands here.
          int z = x + 2 * y;
          if (z < 5 && z % 2 == 0) v = (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
          else if (z < 5) v = (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
          else if (z == 5) v = (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
          else v = p(-1, 3);
          break;
        }
      }
      pred[y][x] = v;
    }
}

// 8.3.2.2: returns whether the mode's neighbours are available.
inline bool intra8x8(int mode, const Sample& pIn, const Avail& av, int pred[8][8]) {
  // As in intra4x4, a missing above-right block repeats the last sample above, here p(7, -1).
  auto p = [&](int x, int y) {
    if (y == -1 && x >= 8 && !av.aboveRight) return pIn(7, -1);
    return pIn(x, y);
  };
  // 8.3.2.2.1: q(x, y) is p'.
  int top[16], left[8], corner = 0;
  // The edges are smoothed before prediction, for all modes and whatever is available. At both
  // ends of the row the weight of the missing tap goes to the end sample itself, as in 3 * p(0,
  // -1) without a corner.
  for (int x = 0; x < 16; ++x) {
    if (x == 0) top[x] = av.aboveLeft ? (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2 : (3 * p(0, -1) + p(1, -1) + 2) >> 2;
    else if (x == 15) top[x] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
    else top[x] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
  }
  // A missing side hands its weight to the corner sample. With both sides missing the corner stays
  // unfiltered.
  if (!av.above || !av.left) {
    if (av.above) corner = (3 * p(-1, -1) + p(0, -1) + 2) >> 2;
    else if (av.left) corner = (3 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    else corner = p(-1, -1);
  } else {
    corner = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
  }
  // Same smoothing down the left column, where y = 7 has no sample below it and so counts itself
  // three times.
  for (int y = 0; y < 8; ++y) {
    if (y == 0) left[y] = av.aboveLeft ? (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2 : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
    else if (y == 7) left[y] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    else left[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
  }
  // From here on the modes read smoothed neighbours only; the raw samples are not used again.
  auto q = [&](int x, int y) { return y == -1 ? (x == -1 ? corner : top[x]) : left[y]; };
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      int v = 0;
      switch (mode) {
        case 0: v = q(x, -1); break;
        case 1: v = q(-1, y); break;
        case 2: {
          int st = 0, sl = 0;
          // The averages use the smoothed edges: sixteen samples with both sides present, hence
          // the shift by 4, or eight with one.
          for (int k = 0; k < 8; ++k) st += q(k, -1), sl += q(-1, k);
          if (av.above && av.left) v = (st + sl + 8) >> 4;
          else if (av.left) v = (sl + 4) >> 3;
          else if (av.above) v = (st + 4) >> 3;
          else v = 128;
          break;
        }
        case 3:
          // At (7, 7) the third tap would be index 16, one past the end of top.
          v = (x == 7 && y == 7) ? (q(14, -1) + 3 * q(15, -1) + 2) >> 2
                                 : (q(x + y, -1) + 2 * q(x + y + 1, -1) + q(x + y + 2, -1) + 2) >> 2;
          break;
        case 4:
          if (x > y) v = (q(x - y - 2, -1) + 2 * q(x - y - 1, -1) + q(x - y, -1) + 2) >> 2;
          else if (x < y) v = (q(-1, y - x - 2) + 2 * q(-1, y - x - 1) + q(-1, y - x) + 2) >> 2;
          else v = (q(0, -1) + 2 * q(-1, -1) + q(-1, 0) + 2) >> 2;
          break;
        case 5: {
          // Unlike the 4x4 case, z below -1 occurs for x up to 2, so the index depends on y - 2 *
          // x: (1, 5) filters left samples 2, 1 and 0.
          int z = 2 * x - y;
          if (z >= 0 && z % 2 == 0) v = (q(x - (y >> 1) - 1, -1) + q(x - (y >> 1), -1) + 1) >> 1;
          else if (z >= 0) v = (q(x - (y >> 1) - 2, -1) + 2 * q(x - (y >> 1) - 1, -1) + q(x - (y >> 1), -1) + 2) >> 2;
          else if (z == -1) v = (q(-1, 0) + 2 * q(-1, -1) + q(0, -1) + 2) >> 2;
          else v = (q(-1, y - 2 * x - 1) + 2 * q(-1, y - 2 * x - 2) + q(-1, y - 2 * x - 3) + 2) >> 2;
          break;
        }
        // Case 5 mirrored across the diagonal, with the far branch indexed by x - 2 * y along the
        // row above.
        case 6: {
          int z = 2 * y - x;
          if (z >= 0 && z % 2 == 0) v = (q(-1, y - (x >> 1) - 1) + q(-1, y - (x >> 1)) + 1) >> 1;
          else if (z >= 0) v = (q(-1, y - (x >> 1) - 2) + 2 * q(-1, y - (x >> 1) - 1) + q(-1, y - (x >> 1)) + 2) >> 2;
          else if (z == -1) v = (q(-1, 0) + 2 * q(-1, -1) + q(0, -1) + 2) >> 2;
          else v = (q(x - 2 * y - 1, -1) + 2 * q(x - 2 * y - 2, -1) + q(x - 2 * y - 3, -1) + 2) >> 2;
          break;
        }
        case 7:
          if (y % 2 == 0) v = (q(x + (y >> 1), -1) + q(x + (y >> 1) + 1, -1) + 1) >> 1;
          else v = (q(x + (y >> 1), -1) + 2 * q(x + (y >> 1) + 1, -1) + q(x + (y >> 1) + 2, -1) + 2) >> 2;
          break;
        default: {
          // The left column ends at 7, so the limit 5 of the 4x4 mode becomes 13 here.
          int z = x + 2 * y;
          if (z < 13 && z % 2 == 0) v = (q(-1, y + (x >> 1)) + q(-1, y + (x >> 1) + 1) + 1) >> 1;
          else if (z < 13) v = (q(-1, y + (x >> 1)) + 2 * q(-1, y + (x >> 1) + 1) + q(-1, y + (x >> 1) + 2) + 2) >> 2;
          else if (z == 13) v = (q(-1, 6) + 3 * q(-1, 7) + 2) >> 2;
          else v = q(-1, 7);
          break;
        }
      }
      pred[y][x] = v;
    }
  // pred has been filled by now in any case; the result only tells whether the mode was allowed.
  // Modes 3 and 7 need no above-right flag because those samples are substituted, and DC works
  // with no neighbours at all.
  switch (mode) {
    case 0: case 3: case 7: return av.above;
    case 1: case 8: return av.left;
    case 2: return true;
    default: return av.above && av.left && av.aboveLeft;
  }
}

// 8.3.3 (16x16, N = 16) and 8.3.4 (4:2:0 chroma, N = 8); chroma modes are renumbered by the
// caller to 16x16 numbering except DC, which is per 4x4 block for chroma.
inline void intra16x16(int mode, const Sample& p, bool haveLeft, bool haveAbove, int pred[16][16]) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int v = 0;
      if (mode == 0) v = p(x, -1);
      else if (mode == 1) v = p(-1, y);
      else if (mode == 2) {
        int st = 0, sl = 0;
        // As in the smaller blocks, both edges are read even when one is missing.
        for (int k = 0; k < 16; ++k) st += p(k, -1), sl += p(-1, k);
        v = haveAbove && haveLeft ? (st + sl + 16) >> 5 : haveLeft ? (sl + 8) >> 4 : haveAbove ? (st + 8) >> 4 : 128;
      } else {
        int H = 0, V = 0;
        // At k = 7 the index 6 - k is -1, so both gradients take in the corner sample.
        for (int k = 0; k <= 7; ++k) {
          H += (k + 1) * (p(8 + k, -1) - p(6 - k, -1));
          V += (k + 1) * (p(-1, 8 + k) - p(-1, 6 - k));
        }
        // a, b and c are the same for the whole block and are recomputed per sample. With all
        // neighbours at 100 the gradients are 0, a is 3200 and v is 3216 >> 5 = 100. Steep
        // gradients can leave 0 to 255, hence the clip.
        int a = 16 * (p(-1, 15) + p(15, -1)), b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
        v = clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
      }
      pred[y][x] = v;
    }
}

// Mode 0 is DC, 1 horizontal, 2 vertical and any other value plane, so 0 and 2 trade places
// compared with intra16x16. The left edge has a flag for each half because one half can be
// available without the other.
inline void intraChroma(int mode, const Sample& p, bool haveLeftUpper, bool haveLeftLower, bool haveAbove,
                        int pred[8][8]) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      int v = 0;
      if (mode == 0) {
        // Origin of the 4x4 block holding the sample, 0 or 4 on each axis; the DC is taken from
        // the four samples above and the four to the left of that block.
        int xO = x & 4, yO = y & 4;
        bool haveLeft = yO == 0 ? haveLeftUpper : haveLeftLower;
        int st = 0, sl = 0;
        for (int k = 0; k < 4; ++k) st += p(k + xO, -1), sl += p(-1, k + yO);
        // The two blocks on the diagonal average both edges. The upper right one prefers the row
        // above and the lower left one the left column; each turns to the other edge only when its
        // own is missing.
        if ((xO == 0 && yO == 0) || (xO > 0 && yO > 0)) {
          v = haveAbove && haveLeft ? (st + sl + 4) >> 3 : haveLeft ? (sl + 2) >> 2 : haveAbove ? (st + 2) >> 2 : 128;
        } else if (xO > 0) {
          v = haveAbove ? (st + 2) >> 2 : haveLeft ? (sl + 2) >> 2 : 128;
        } else {
          v = haveLeft ? (sl + 2) >> 2 : haveAbove ? (st + 2) >> 2 : 128;
        }
      } else if (mode == 1) {
        v = p(-1, y);
      } else if (mode == 2) {
        v = p(x, -1);
      } else {
        int H = 0, V = 0;
        // The last step, k = 3, reaches index -1, the corner.
        for (int k = 0; k <= 3; ++k) {
          H += (k + 1) * (p(4 + k, -1) - p(2 - k, -1));
          V += (k + 1) * (p(-1, 4 + k) - p(-1, 2 - k));
        }
        // The factor is 34, against 5 for 16x16, because fewer samples are summed. A row above
        // rising by 10 per sample gives H = 600 and b = 319, close to 10 per column after the
        // shift by 5.
        int a = 16 * (p(-1, 7) + p(7, -1)), b = (34 * H + 32) >> 6, c = (34 * V + 32) >> 6;
        v = clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
      }
      pred[y][x] = v;
    }
}

}  // namespace reconref
