/*
 * Carries out the sample arithmetic of H.264 intra decoding in two independent halves: one turns
 * coefficient levels into residual samples, the other predicts blocks from samples already in the
 * picture. The caller adds the two and clips the sum. Nothing is kept between calls, so the
 * predictors rely on the caller having stored the neighbouring blocks in the picture beforehand.
 * The arithmetic has to match a decoder bit for bit, since one rounding difference would spread
 * through later predictions.
 */
#include "intra_model.h"

namespace synth {

// Indexed by scan position and yielding the raster position: scan position 2 is raster 4, the
// first column of the second row.
const std::array<uint8_t, 16> kZigZag4x4 = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

namespace {

// normAdjust of 4x4 blocks per QP % 6: positions with both coordinates even, both odd, others.
constexpr int kNormAdjust[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                   {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

// Position 5 is row 1, column 1 and takes the second factor; position 1 has an even row and an odd
// column and takes the third.
int normAdjust(int qpRem, int position) {
  const int row = position / 4, column = position % 4;
  if (row % 2 == 0 && column % 2 == 0) return kNormAdjust[qpRem][0];
  if (row % 2 == 1 && column % 2 == 1) return kNormAdjust[qpRem][1];
  return kNormAdjust[qpRem][2];
}

// The 4x4 inverse transform of dequantised coefficients d (raster), then (x + 32) >> 6.
void inverse4x4(const int d[16], int r[16]) {
  // Rows are transformed first, then columns. The halvings drop a bit, so the order of the passes
  // cannot be swapped, and rounding waits until the end. A lone d[0] = 64 becomes 64 across the
  // first row and then (64 + 32) >> 6 = 1 in all 16 samples.
  int f[16];
  for (int i = 0; i < 4; ++i) {
    const int* row = d + 4 * i;
    const int e0 = row[0] + row[2], e1 = row[0] - row[2];
    const int e2 = (row[1] >> 1) - row[3], e3 = row[1] + (row[3] >> 1);
    f[4 * i + 0] = e0 + e3;
    f[4 * i + 1] = e1 + e2;
    f[4 * i + 2] = e1 - e2;
    f[4 * i + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j];
    const int g2 = (f[4 + j] >> 1) - f[12 + j], g3 = f[4 + j] + (f[12 + j] >> 1);
    r[j] = (g0 + g3 + 32) >> 6;
    r[4 + j] = (g1 + g2 + 32) >> 6;
    r[8 + j] = (g1 - g2 + 32) >> 6;
    r[12 + j] = (g0 - g3 + 32) >> 6;
  }
}

// Dequantised 4x4 block (flat scaling) from levels in scan order; positions below `first`
// are left to the caller (the DC of Intra16x16 and chroma blocks).
void dequantise4x4(const int16_t levels[16], int qp, int first, int d[16]) {
  // The step doubles with every 6 QP: level 2 at scan position 0 with QP 26 gives 2 * 13 * 16 =
  // 416. Multiplying by the power of two also suits negative levels.
  for (int scan = first; scan < 16; ++scan) {
    const int position = kZigZag4x4[scan];
    d[position] = levels[scan] * normAdjust(qp % 6, position) * (1 << (qp / 6));
  }
}

// Inverse 4x4 Hadamard of a raster 4x4 array.
void hadamard4x4(const int c[16], int f[16]) {
  // Unlike inverse4x4 this neither halves nor rounds; the scaling is left to the caller. A lone
  // c[0] = 1 yields 1 in all 16 outputs, so one DC level reaches every block.
  int t[16];
  for (int i = 0; i < 4; ++i) {
    const int* row = c + 4 * i;
    const int a = row[0] + row[1], b = row[0] - row[1], e = row[2] + row[3], g = row[2] - row[3];
    t[4 * i + 0] = a + e;
    t[4 * i + 1] = a - e;
    t[4 * i + 2] = b - g;
    t[4 * i + 3] = b + g;
  }
  for (int j = 0; j < 4; ++j) {
    const int a = t[j] + t[4 + j], b = t[j] - t[4 + j], e = t[8 + j] + t[12 + j], g = t[8 + j] - t[12 + j];
    f[j] = a + e;
    f[4 + j] = a - e;
    f[8 + j] = b - g;
    f[12 + j] = b + g;
  }
}

// Overwrites the target rather than adding to it; the sum with the prediction is formed by the
// caller.
void addBlock(const int r[16], int16_t* target, int stride) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) target[y * stride + x] = static_cast<int16_t>(r[4 * y + x]);
}

}  // namespace

// Chroma QP equals luma QP below 30 and then grows more slowly: 30 maps to 29 and 51 to 39. The
// table ends at 51, so a larger value must not be passed.
int chromaQp(int qp) {
  static constexpr int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                    36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  return qp < 30 ? qp : table[qp - 30];
}

// Blocks without levels come out as zero residual, because the final rounding turns 0 into 32 >> 6
// = 0. The luma DC comes from lumaDc when intra16 is set, and otherwise from the first level of
// each block.
void residualOf(const MbLevels& levels, bool intra16, int qp, MbResidual& residual) {
  int dc[16] = {};
  if (intra16) {
    int c[16] = {}, f[16];
    for (int scan = 0; scan < 16; ++scan) c[kZigZag4x4[scan]] = levels.lumaDc[scan];
    hadamard4x4(c, f);
    const int scale = 16 * normAdjust(qp % 6, 0);
    // Below QP 36 the result is shifted right with rounding: at QP 26 the scale is 208, and f = 1
    // gives (208 + 2) >> 2 = 52. From 36 on the right shift would no longer be positive, so the
    // value is multiplied instead.
    for (int i = 0; i < 16; ++i)
      dc[i] = qp >= 36 ? f[i] * scale * (1 << (qp / 6 - 6)) : (f[i] * scale + (1 << (5 - qp / 6))) >> (6 - qp / 6);
  }
  for (int block = 0; block < 16; ++block) {
    int d[16] = {}, r[16];
    dequantise4x4(levels.luma[block], qp, intra16 ? 1 : 0, d);
    if (intra16) d[0] = dc[block];  // dc is raster over the blocks, as the DC array is
    inverse4x4(d, r);
    // Block 5 starts at row 4, column 4 of the 16-wide array, offset 64 + 4 = 68.
    addBlock(r, residual.luma + (block / 4) * 4 * 16 + (block % 4) * 4, 16);
  }
  const int qpc = chromaQp(qp);
  for (int component = 0; component < 2; ++component) {
    const int16_t* c = levels.chromaDc[component];
    // The 2x2 transform of the four DC levels, with the results in raster order of the chroma
    // blocks.
    const int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                      c[0] - c[1] - c[2] + c[3]};
    for (int block = 0; block < 4; ++block) {
      int d[16] = {}, r[16];
      dequantise4x4(levels.chromaAc[component][block], qpc, 1, d);
      // Here the shift truncates without a rounding term: at chroma QP 26, f = 1 gives 16 * 13 *
      // 16 >> 5 = 104.
      d[0] = (f[block] * 16 * normAdjust(qpc % 6, 0) * (1 << (qpc / 6))) >> 5;
      inverse4x4(d, r);
      addBlock(r, residual.chroma[component] + (block / 2) * 4 * 8 + (block % 2) * 4, 8);
    }
  }
}

namespace {

struct Edges {
  int above[16];
  int left[16];
  int corner = 0;
};

// The row above and the column left of a size x size block at (x0, y0) of one plane.
Edges edgesOf(const Picture& picture, int plane, uint32_t x0, uint32_t y0, int size, bool above, bool left,
              bool corner) {
  // Edges that are not available stay zero, and no mode should depend on them. The flags also
  // guard the reads: in row 0 or column 0, subtracting 1 would index outside the plane.
  Edges edges{};
  const uint32_t stride = picture.planeWidth(plane);
  const uint8_t* samples = picture.planes[plane].data();
  for (int i = 0; i < size; ++i) {
    if (above) edges.above[i] = samples[(y0 - 1) * stride + x0 + i];
    if (left) edges.left[i] = samples[(y0 + i) * stride + x0 - 1];
  }
  if (corner) edges.corner = samples[(y0 - 1) * stride + x0 - 1];
  return edges;
}

// With both edges, 2 * count samples are averaged with rounding: eight samples summing to 800 give
// (800 + 4) >> 3 = 100. One edge is averaged alone, and without any the result is 128, the middle
// of the 8-bit range.
int dcOf(const int* above, const int* left, int count, bool haveAbove, bool haveLeft) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += (haveAbove ? above[i] : 0) + (haveLeft ? left[i] : 0);
  const int shift = count == 16 ? 4 : count == 8 ? 3 : 2;
  if (haveAbove && haveLeft) return (sum + count) >> (shift + 1);
  if (haveAbove || haveLeft) return (sum + count / 2) >> shift;
  return 128;
}

}  // namespace

// DC copes with missing neighbours, but the vertical, horizontal and plane modes need theirs
// present, which the caller ensures by its choice of mode. For the plane mode the first loop
// leaves 128 everywhere, and the code after it overwrites that.
void predictIntra16(const Picture& picture, uint32_t mbX, uint32_t mbY, const Neighbours& n, int mode,
                    uint8_t prediction[256]) {
  const Edges e = edgesOf(picture, 0, mbX * 16, mbY * 16, 16, n.above, n.left, n.aboveLeft);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      int value = 128;
      if (mode == I16Vertical) value = e.above[x];
      else if (mode == I16Horizontal) value = e.left[y];
      else if (mode == I16Dc) value = dcOf(e.above, e.left, 16, n.above, n.left);
      prediction[16 * y + x] = static_cast<uint8_t>(value);
    }
  }
  if (mode != I16Plane) return;
  int h = 0, v = 0;
  // The slopes compare samples mirrored around index 7: i = 0 pairs 8 with 6, and i = 7 pairs 15
  // with the corner, where the index would be -1.
  for (int i = 0; i < 8; ++i) {
    h += (i + 1) * (e.above[8 + i] - (i == 7 ? e.corner : e.above[6 - i]));
    v += (i + 1) * (e.left[8 + i] - (i == 7 ? e.corner : e.left[6 - i]));
  }
  // Flat edges of 100 give h = v = 0 and a = 3200, hence (3200 + 16) >> 5 = 100 for every sample.
  const int a = 16 * (e.left[15] + e.above[15]), b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) prediction[16 * y + x] = clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
}

void predictChroma(const Picture& picture, uint32_t mbX, uint32_t mbY, const Neighbours& n, int mode,
                   uint8_t prediction[2][64]) {
  for (int component = 0; component < 2; ++component) {
    const Edges e = edgesOf(picture, 1 + component, mbX * 8, mbY * 8, 8, n.above, n.left, n.aboveLeft);
    uint8_t* out = prediction[component];
    if (mode == ChromaPlane) {
      int h = 0, v = 0;
      // As for luma, but mirrored around index 3, with the corner standing in at i = 3.
      for (int i = 0; i < 4; ++i) {
        h += (i + 1) * (e.above[4 + i] - (i == 3 ? e.corner : e.above[2 - i]));
        v += (i + 1) * (e.left[4 + i] - (i == 3 ? e.corner : e.left[2 - i]));
      }
      const int a = 16 * (e.left[7] + e.above[7]), b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) out[8 * y + x] = clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
      continue;
    }
    for (int block = 0; block < 4; ++block) {
      const int bx = block % 2, by = block / 2;
      int dc = 128;
      // DC is formed per 4x4 block. The top right block prefers the row above and the bottom left
      // one the column on the left; each turns to the other edge when its own is missing.
      if (mode == ChromaDc) {
        const int* above = e.above + 4 * bx;
        const int* left = e.left + 4 * by;
        if (bx == by) dc = dcOf(above, left, 4, n.above, n.left);  // the blocks on the diagonal use both
        else if (bx == 1) dc = n.above ? dcOf(above, left, 4, true, false) : dcOf(above, left, 4, false, n.left);
        else dc = n.left ? dcOf(above, left, 4, false, true) : dcOf(above, left, 4, n.above, false);
      }
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
          const int px = 4 * bx + x, py = 4 * by + y;
          int value = dc;
          if (mode == ChromaHorizontal) value = e.left[py];
          else if (mode == ChromaVertical) value = e.above[px];
          out[8 * py + px] = static_cast<uint8_t>(value);
        }
      }
    }
  }
}

// Blocks inside the macroblock count as available, so the earlier ones must already be
// reconstructed in the picture. A mode other than vertical or horizontal yields DC.
void predictIntra4(const Picture& picture, uint32_t mbX, uint32_t mbY, uint32_t bx, uint32_t by, const Neighbours& n,
                   int mode, uint8_t prediction[16]) {
  const bool above = by > 0 || n.above, left = bx > 0 || n.left;
  const Edges e = edgesOf(picture, 0, mbX * 16 + bx * 4, mbY * 16 + by * 4, 4, above, left, false);
  const int dc = dcOf(e.above, e.left, 4, above, left);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      prediction[4 * y + x] =
          static_cast<uint8_t>(mode == I4Vertical ? e.above[x] : mode == I4Horizontal ? e.left[y] : dc);
}

}  // namespace synth
