/*
 * Predicts H.264 intra blocks from the reconstructed samples around them, writing the result into
 * the same buffer. A table built at compile time turns the macroblock's availability byte into a
 * mask per 4x4 block, which steers the substitutes and DC formulas. Luma 4x4 and 8x8 blocks gather
 * their neighbours into one linear edge array for the directional modes, while 16x16 and chroma
 * blocks use separate top and left arrays. The availability must be set and the neighbouring
 * samples must be in place before a block is predicted.
 */
#include "reconstruction/intra_prediction.h"

#include <array>

namespace h264 {

namespace {

using namespace IntraUnavailable;

// Mask of the 4x4 block at (row, column) of the macroblock from the nibble of its half.
constexpr uint8_t blockMaskFromNibble(uint32_t nibble, int32_t row, int32_t column) {
  bool topRow = row == 0;
  bool firstRowOfHalf = (row & 1) == 0;
  uint32_t left = nibble & Left;
  uint32_t above = nibble & Above;
  uint32_t mask = 0;
  if (column == 0) {
    mask |= left;
    // The above-left of the first row of a half is given by the nibble; further down it lies in
    // the left macroblock.
    if (firstRowOfHalf)
      mask |= nibble & AboveLeft;
    else if (left)
      mask |= AboveLeft;
  } else if (topRow && above) {
    // Columns 1 to 3 have their above-left sample in the macroblock above, so it follows Above and
    // not the AboveLeft bit.
    mask |= AboveLeft;
  }
  if (topRow) {
    mask |= above;
    // Only column 3 reaches past the macroblock above, so only it uses the AboveRight bit. With
    // nibble 8, block 2 gets mask 0 and block 3 gets mask 8.
    if (column < 3 ? above != 0 : (nibble & AboveRight) != 0) mask |= AboveRight;
  } else if (column == 3 || (column == 1 && !firstRowOfHalf)) {
    // Right column: outside the macroblock to the right. Blocks 5 and 13: their above-right
    // block comes later in the standard's order.
    mask |= AboveRight;
  }
  return static_cast<uint8_t>(mask);
}

// The low nibble of a serves rows 0 and 1, the high nibble rows 2 and 3. For a = 0x10 block 8 gets
// Left (1), block 12 gets Left and AboveLeft (5), and block 0 gets 0.
constexpr std::array<std::array<uint8_t, 16>, 256> makeBlockMasks() {
  std::array<std::array<uint8_t, 16>, 256> masks{};
  for (uint32_t a = 0; a < 256; ++a)
    for (int32_t b = 0; b < 16; ++b) {
      int32_t row = b >> 2;
      uint32_t nibble = row < 2 ? (a & 15) : (a >> 4);
      masks[a][b] = blockMaskFromNibble(nibble, row, b & 3);
    }
  return masks;
}

constexpr std::array<std::array<uint8_t, 16>, 256> kBlockMasks = makeBlockMasks();

// Used by the plane modes, which extrapolate and can leave the 8-bit range; the other modes
// average neighbours and stay within it.
inline int16_t clip255(int32_t v) { return static_cast<int16_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Two- and three-tap filters over an edge array.
inline int32_t tap2(const int32_t* e, int32_t i) { return (e[i] + e[i + 1] + 1) >> 1; }
inline int32_t tap3(const int32_t* e, int32_t i) { return (e[i - 1] + 2 * e[i] + e[i + 1] + 2) >> 2; }

// Directional modes 3 to 8 of a square N x N block. The edge array holds the left column bottom
// up, the corner, then the row above: e[N - 1 - y] = p[-1, y], e[N] = p[-1, -1],
// e[N + 1 + x] = p[x, -1] for x = 0 .. 2N - 1, and e[3N + 1] = p[2N - 1, -1] again, so that the
// last diagonal-down-left sample is the ordinary three-tap form.
// The mode is a template argument so that each mode's loops are free of the mode choice and the
// per-position cases resolve at compile time once the loops are unrolled.
template <int N, int Mode>
void predictDirectionalMode(int16_t* out, int32_t stride, const int32_t* e) {
  constexpr int32_t corner = N;
  const int32_t* left = e;  // left[N - 1 - y]
  for (int32_t y = 0; y < N; ++y) {
    int16_t* row = out + y * stride;
    for (int32_t x = 0; x < N; ++x) {
      int32_t v = 0;
      switch (Mode) {
        case 3:  // diagonal down left
          // The centre index ends at 3N, so the last sample also reads e[3N + 1]; for N = 4 that
          // is e[13], the repeated p[7, -1].
          v = tap3(e, corner + 2 + x + y);
          break;
        case 4:  // diagonal down right
          v = tap3(e, corner + x - y);
          break;
        case 5: {  // vertical right
          // Even z from 0 up falls between two edge samples, odd z on one. For N = 4, (1, 1) gives
          // z = 1 and k = 5, centred on p[0, -1]; (0, 2) gives z = -2 and centre 3, which is p[-1,
          // 0].
          int32_t z = 2 * x - y;
          int32_t k = corner + x - (y >> 1);
          if (z >= 0)
            v = (z & 1) ? tap3(e, k) : tap2(e, k);
          else if (z == -1)
            v = tap3(e, corner);
          else
            v = tap3(e, corner + 1 + z);
          break;
        }
        case 6: {  // horizontal down
          // Mode 5 with x and y swapped. The left column runs backwards in e, hence k - 1 in the
          // two-tap: (0, 0) averages e[N - 1] and e[N], the first left sample and the corner.
          int32_t z = 2 * y - x;
          int32_t k = corner - y + (x >> 1);
          if (z >= 0)
            v = (z & 1) ? tap3(e, k) : tap2(e, k - 1);
          else if (z == -1)
            v = tap3(e, corner);
          else
            v = tap3(e, corner - 1 - z);
          break;
        }
        case 7: {  // vertical left
          int32_t k = corner + 1 + x + (y >> 1);
          v = (y & 1) ? tap3(e, k + 1) : tap2(e, k);
          break;
        }
        default: {  // 8, horizontal up, along the left column downwards
          int32_t z = x + 2 * y;
          int32_t k = y + (x >> 1);  // p[-1, k] = left[N - 1 - k]
          // Below the left column its last sample repeats. These two tests must come first,
          // because the general forms would index before e[0]: for N = 4, z = 5 has k = 2, and
          // tap3(e, 0) would read e[-1].
          if (z > 2 * N - 3)
            v = left[0];
          else if (z == 2 * N - 3)
            v = (left[1] + 3 * left[0] + 2) >> 2;
          else if (z & 1)
            v = tap3(e, N - 2 - k);
          else
            v = tap2(e, N - 2 - k);
          break;
        }
      }
      row[x] = static_cast<int16_t>(v);
    }
  }
}

template <int N>
void predictDirectional(int16_t* out, int32_t stride, int32_t mode, const int32_t* e) {
  // Any unlisted value runs as mode 8, so the callers check the range and handle modes 0 to 2
  // themselves.
  switch (mode) {
    case 3: predictDirectionalMode<N, 3>(out, stride, e); break;
    case 4: predictDirectionalMode<N, 4>(out, stride, e); break;
    case 5: predictDirectionalMode<N, 5>(out, stride, e); break;
    case 6: predictDirectionalMode<N, 6>(out, stride, e); break;
    case 7: predictDirectionalMode<N, 7>(out, stride, e); break;
    default: predictDirectionalMode<N, 8>(out, stride, e); break;
  }
}

template <int N>
void fillBlock(int16_t* out, int32_t stride, int32_t value) {
  for (int32_t y = 0; y < N; ++y)
    for (int32_t x = 0; x < N; ++x) out[y * stride + x] = static_cast<int16_t>(value);
}

template <int N>
void predictVertical(int16_t* out, int32_t stride, const int32_t* top) {
  for (int32_t y = 0; y < N; ++y)
    for (int32_t x = 0; x < N; ++x) out[y * stride + x] = static_cast<int16_t>(top[x]);
}

// left[y] = p[-1, y].
template <int N>
void predictHorizontal(int16_t* out, int32_t stride, const int32_t* left) {
  for (int32_t y = 0; y < N; ++y)
    for (int32_t x = 0; x < N; ++x) out[y * stride + x] = static_cast<int16_t>(left[y]);
}

// DC from the available sides; log2N is the log2 of the side length.
template <int N, int Log2N>
int32_t dcValue(const int32_t* top, const int32_t* left, bool haveTop, bool haveLeft) {
  // Both sums are formed regardless of availability, so both arrays must be filled; the sum of a
  // missing side is then ignored.
  int32_t sumTop = 0;
  int32_t sumLeft = 0;
  for (int32_t i = 0; i < N; ++i) {
    sumTop += top[i];
    sumLeft += left[i];
  }
  // Two sides make 2N samples, hence the extra shift. For N = 4 with 10 along the top and 20 on
  // the left, (40 + 80 + 4) >> 3 = 15.
  if (haveTop && haveLeft) return (sumTop + sumLeft + N) >> (Log2N + 1);
  if (haveLeft) return (sumLeft + N / 2) >> Log2N;
  if (haveTop) return (sumTop + N / 2) >> Log2N;
  return 128;
}

}  // namespace

uint8_t intraBlockMask(uint8_t intraAvailability, int32_t block) { return kBlockMasks[intraAvailability][block & 15]; }

// The above-right bit comes from the top-right 4x4 block, the others from the top-left one. For
// block4x4 = 8 that is block 9, whose above-right is inside the macroblock and done; for 10 it is
// block 11, whose above-right is always marked missing.
uint8_t intra8x8BlockMask(uint8_t intraAvailability, int32_t block4x4) {
  const std::array<uint8_t, 16>& masks = kBlockMasks[intraAvailability];
  return static_cast<uint8_t>((masks[block4x4 & 15] & (Left | Above | AboveLeft)) |
                              (masks[(block4x4 + 1) & 15] & AboveRight));
}

Status IntraPredictor::predict4x4(int16_t* samples, int32_t stride, int32_t mode, int32_t block4x4) const {
  if (mode < 0 || mode > 8) return Failed;
  uint8_t mask = intraBlockMask(availability_, block4x4);
  const int16_t* above = samples - stride;
  // e: p[-1, 3..0], p[-1, -1], p[0..7, -1], p[7, -1].
  int32_t e[14];
  for (int32_t y = 0; y < 4; ++y) e[3 - y] = samples[y * stride - 1];
  e[4] = above[-1];
  for (int32_t x = 0; x < 4; ++x) e[5 + x] = above[x];
  // Four copies of p[3, -1] stand in for a missing above-right, so modes 3 and 7 need no special
  // case.
  if (mask & AboveRight) {
    for (int32_t x = 4; x < 8; ++x) e[5 + x] = above[3];
  } else {
    for (int32_t x = 4; x < 8; ++x) e[5 + x] = above[x];
  }
  e[13] = e[12];
  const int32_t* top = e + 5;
  int32_t left[4] = {e[3], e[2], e[1], e[0]};
  switch (mode) {
    case 0:
      predictVertical<4>(samples, stride, top);
      break;
    case 1:
      predictHorizontal<4>(samples, stride, left);
      break;
    case 2:
      fillBlock<4>(samples, stride, dcValue<4, 2>(top, left, !(mask & Above), !(mask & Left)));
      break;
    default:
      predictDirectional<4>(samples, stride, mode, e);
      break;
  }
  return Ok;
}

Status IntraPredictor::predict8x8(int16_t* samples, int32_t stride, int32_t mode, int32_t block4x4,
                                  const int16_t* aboveRight) const {
  if (mode < 0 || mode > 8) return Failed;
  uint8_t mask = intra8x8BlockMask(availability_, block4x4);
  bool haveLeft = !(mask & Left);
  bool haveAbove = !(mask & Above);
  bool haveCorner = !(mask & AboveLeft);
  const int16_t* above = samples - stride;

  // Unfiltered references: p[x, -1] for x = 0..15 (above-right replaced by p[7, -1] when
  // missing), p[-1, y], p[-1, -1].
  int32_t t[16];
  int32_t l[8];
  for (int32_t x = 0; x < 8; ++x) t[x] = above[x];
  // aboveRight is read only when the mask allows it. The substitution precedes the filtering, so
  // ft[7] already sees the repeated t[7] as its right neighbour.
  if (mask & AboveRight) {
    for (int32_t x = 8; x < 16; ++x) t[x] = t[7];
  } else {
    for (int32_t x = 8; x < 16; ++x) t[x] = aboveRight[x - 8];
  }
  for (int32_t y = 0; y < 8; ++y) l[y] = samples[y * stride - 1];
  int32_t c = above[-1];

  // Filtered references (8.3.2.2.1) in the edge layout of predictDirectional.
  int32_t e[26];
  int32_t* ft = e + 9;
  // Without a corner the first sample counts in its place, giving weights 3 and 1. With t[0] = 40
  // and t[1] = 60 the result is (120 + 60 + 2) >> 2 = 45.
  ft[0] = haveCorner ? (c + 2 * t[0] + t[1] + 2) >> 2 : (3 * t[0] + t[1] + 2) >> 2;
  for (int32_t x = 1; x < 15; ++x) ft[x] = (t[x - 1] + 2 * t[x] + t[x + 1] + 2) >> 2;
  ft[15] = (t[14] + 3 * t[15] + 2) >> 2;
  e[25] = ft[15];
  int32_t fl[8];
  fl[0] = haveCorner ? (c + 2 * l[0] + l[1] + 2) >> 2 : (3 * l[0] + l[1] + 2) >> 2;
  for (int32_t y = 1; y < 7; ++y) fl[y] = (l[y - 1] + 2 * l[y] + l[y + 1] + 2) >> 2;
  fl[7] = (l[6] + 3 * l[7] + 2) >> 2;
  for (int32_t y = 0; y < 8; ++y) e[7 - y] = fl[y];
  // A missing neighbour of the corner is likewise replaced by the corner itself.
  if (haveAbove && haveLeft)
    e[8] = (t[0] + 2 * c + l[0] + 2) >> 2;
  else if (haveAbove)
    e[8] = (3 * c + t[0] + 2) >> 2;
  else if (haveLeft)
    e[8] = (3 * c + l[0] + 2) >> 2;
  else
    e[8] = c;

  // DC leaves this true, because dcValue copes with missing sides.
  bool available = true;
  switch (mode) {
    case 0:
      predictVertical<8>(samples, stride, ft);
      available = haveAbove;
      break;
    case 1:
      predictHorizontal<8>(samples, stride, fl);
      available = haveLeft;
      break;
    case 2:
      fillBlock<8>(samples, stride, dcValue<8, 3>(ft, fl, haveAbove, haveLeft));
      break;
    case 3:
    case 7:
      predictDirectional<8>(samples, stride, mode, e);
      available = haveAbove;
      break;
    case 8:
      predictDirectional<8>(samples, stride, mode, e);
      available = haveLeft;
      break;
    default:  // 4, 5, 6
      predictDirectional<8>(samples, stride, mode, e);
      available = haveAbove && haveLeft && haveCorner;
      break;
  }
  return available ? Ok : NotAvailable;
}

Status IntraPredictor::predict16x16(int16_t* samples, int32_t stride, int32_t mode) const {
  if (mode < 0 || mode > 3) return Failed;
  uint8_t upper = availability_ & 15;
  const int16_t* above = samples - stride;
  int32_t top[16];
  int32_t left[16];
  for (int32_t x = 0; x < 16; ++x) top[x] = above[x];
  for (int32_t y = 0; y < 16; ++y) left[y] = samples[y * stride - 1];
  switch (mode) {
    case 0:
      predictVertical<16>(samples, stride, top);
      break;
    case 1:
      predictHorizontal<16>(samples, stride, left);
      break;
    case 2: {
      // The left column spans both halves, so DC drops it entirely if either nibble marks it
      // missing.
      bool haveLeft = !(upper & Left) && !((availability_ >> 4) & Left);
      fillBlock<16>(samples, stride, dcValue<16, 4>(top, left, !(upper & Above), haveLeft));
      break;
    }
    default: {
      int32_t corner = above[-1];
      int32_t h = 0;
      int32_t v = 0;
      // Weighted differences of samples mirrored about the middle of each edge; for i = 7 the
      // partner would have index -1, which is the corner.
      for (int32_t i = 0; i < 8; ++i) {
        h += (i + 1) * (top[8 + i] - (i == 7 ? corner : top[6 - i]));
        v += (i + 1) * (left[8 + i] - (i == 7 ? corner : left[6 - i]));
      }
      int32_t a = 16 * (left[15] + top[15]);
      // Slopes in units of 1/32 per sample. A top edge rising by 1 per sample, corner included,
      // gives h = 2 * (1 + 4 + ... + 64) = 408 and b = (2040 + 32) >> 6 = 32.
      int32_t b = (5 * h + 32) >> 6;
      int32_t cc = (5 * v + 32) >> 6;
      for (int32_t y = 0; y < 16; ++y) {
        // The plane is anchored at (7, 7), where both slope terms cancel and only a remains; the
        // 16 rounds the shift by 5.
        int32_t base = a + cc * (y - 7) - 7 * b + 16;
        for (int32_t x = 0; x < 16; ++x) samples[y * stride + x] = clip255((base + b * x) >> 5);
      }
      break;
    }
  }
  return Ok;
}

void IntraPredictor::predictChromaComponent(int16_t* samples, int32_t stride, int32_t mode) const {
  const int16_t* above = samples - stride;
  int32_t top[8];
  int32_t left[8];
  for (int32_t x = 0; x < 8; ++x) top[x] = above[x];
  for (int32_t y = 0; y < 8; ++y) left[y] = samples[y * stride - 1];
  switch (mode) {
    case 0: {
      // Each 4x4 block: its own choice of sides (8.3.4.1 to 8.3.4.3).
      bool haveTop = !(availability_ & Above);
      bool haveLeftUpper = !(availability_ & Left);
      // Chroma rows 0 to 3 lie beside the upper half of the macroblock and rows 4 to 7 beside the
      // lower, so each has its own flag.
      bool haveLeftLower = !((availability_ >> 4) & Left);
      int32_t sumTop[2] = {top[0] + top[1] + top[2] + top[3], top[4] + top[5] + top[6] + top[7]};
      int32_t sumLeft[2] = {left[0] + left[1] + left[2] + left[3], left[4] + left[5] + left[6] + left[7]};
      for (int32_t blk = 0; blk < 4; ++blk) {
        int32_t bx = blk & 1;
        int32_t by = blk >> 1;
        bool haveLeft = by == 0 ? haveLeftUpper : haveLeftLower;
        int32_t value = 128;
        if (bx == by) {  // (0, 0) and (4, 4): both sides
          if (haveTop && haveLeft)
            value = (sumTop[bx] + sumLeft[by] + 4) >> 3;
          else if (haveLeft)
            value = (sumLeft[by] + 2) >> 2;
          else if (haveTop)
            value = (sumTop[bx] + 2) >> 2;
        } else if (bx == 1) {  // (4, 0): above first
          // This block does not touch the left edge, so the samples above it win even when both
          // sides exist: sumTop[1] = 40 and sumLeft[0] = 800 give 10.
          if (haveTop)
            value = (sumTop[bx] + 2) >> 2;
          else if (haveLeft)
            value = (sumLeft[by] + 2) >> 2;
        } else {  // (0, 4): left first
          if (haveLeft)
            value = (sumLeft[by] + 2) >> 2;
          else if (haveTop)
            value = (sumTop[bx] + 2) >> 2;
        }
        fillBlock<4>(samples + 4 * by * stride + 4 * bx, stride, value);
      }
      break;
    }
    // The numbering differs from 16x16 luma, where 0 is vertical and 2 is DC.
    case 1:
      predictHorizontal<8>(samples, stride, left);
      break;
    case 2:
      predictVertical<8>(samples, stride, top);
      break;
    default: {
      int32_t corner = above[-1];
      int32_t h = 0;
      int32_t v = 0;
      for (int32_t i = 0; i < 4; ++i) {
        h += (i + 1) * (top[4 + i] - (i == 3 ? corner : top[2 - i]));
        v += (i + 1) * (left[4 + i] - (i == 3 ? corner : left[2 - i]));
      }
      int32_t a = 16 * (left[7] + top[7]);
      // The factor 34 gives the shorter edge the same 1/32 scale as the 16x16 plane: a rise of 1
      // per sample gives h = 60 and b = (2040 + 32) >> 6 = 32.
      int32_t b = (34 * h + 32) >> 6;
      int32_t c = (34 * v + 32) >> 6;
      for (int32_t y = 0; y < 8; ++y) {
        int32_t base = a + c * (y - 3) - 3 * b + 16;
        for (int32_t x = 0; x < 8; ++x) samples[y * stride + x] = clip255((base + b * x) >> 5);
      }
      break;
    }
  }
}

Status IntraPredictor::predictChroma(int16_t* cb, int16_t* cr, int32_t stride, int32_t mode) const {
  // Checked before either plane is written, since predictChromaComponent would run any value
  // outside 0 to 2 as plane.
  if (mode < 0 || mode > 3) return Failed;
  predictChromaComponent(cb, stride, mode);
  predictChromaComponent(cr, stride, mode);
  return Ok;
}

}  // namespace h264
