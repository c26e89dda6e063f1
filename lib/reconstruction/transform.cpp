/*
 * Turns transform coefficient levels back into residual and adds it to samples. The level scale
 * tables are built first, the dequantise functions multiply levels by one row of them, and the DC
 * transforms produce the values a caller places at entry 0 of its blocks. The inverse transforms
 * then add the rounded result to 16-bit or 8-bit samples through shared templates, with a shorter
 * path for blocks that hold only a DC. Apart from the tables and the clip switch, which live in
 * their objects, nothing is kept between calls.
 */
#include "reconstruction/transform.h"

#include <algorithm>

#include <cstring>

#include "reconstruction/quant_tables.h"
#include "syntax/scaling_matrix.h"

namespace h264 {

namespace {

inline int32_t clip3(int32_t low, int32_t high, int32_t v) { return v < low ? low : v > high ? high : v; }

// A scaled value kept as the 16-bit value it has in a conforming stream. The shift works on the
// unsigned form so that a hostile level cannot make it undefined.
inline int16_t scaledUp(int32_t product, int32_t shift) {
  return static_cast<int16_t>(static_cast<uint32_t>(product) << shift);
}

// 8-bit samples are always clipped.
template <bool Clip, typename Sample>
inline void addResidual(Sample& sample, int32_t residual) {
  int32_t v = sample + residual;
  // Clip is a template constant, so the test costs nothing per sample. Without it the cast alone
  // brings the sum to the sample type.
  if (Clip) {
    v = v < 0 ? 0 : v;
    v = v > 255 ? 255 : v;
  }
  sample = static_cast<Sample>(v);
}

template <bool Clip, typename Sample>
void inverse4x4(Sample* samples, ptrdiff_t stride, const int16_t* d) {
  // Rows first, then columns, as the standard orders them (the halvings make the order matter);
  // the column pass and the add run over four columns at once.
  int32_t f[4][4];
  // Each row splits into an even half (e0, e1 from entries 0 and 2) and an odd half (e2, e3 from
  // entries 1 and 3), which the last four lines combine. The column pass repeats the same steps on
  // f.
  for (int i = 0; i < 4; ++i) {
    const int16_t* row = d + 4 * i;
    int32_t e0 = row[0] + row[2];
    int32_t e1 = row[0] - row[2];
    int32_t e2 = (row[1] >> 1) - row[3];
    int32_t e3 = row[1] + (row[3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  int32_t h[4][4];
  for (int j = 0; j < 4; ++j) {
    int32_t g0 = f[0][j] + f[2][j];
    int32_t g1 = f[0][j] - f[2][j];
    int32_t g2 = (f[1][j] >> 1) - f[3][j];
    int32_t g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
  for (int i = 0; i < 4; ++i) {
    // The __restrict promise tells the compiler that writes to row leave h unchanged, so the four
    // adds can run together.
    Sample* __restrict row = samples + i * stride;
    // Adding 32 before the shift by 6 rounds to nearest: a block with only d[0] = 64 reaches h =
    // 64 everywhere, and (64 + 32) >> 6 adds 1 to every sample.
    for (int j = 0; j < 4; ++j) addResidual<Clip>(row[j], (h[i][j] + 32) >> 6);
  }
}

// One 8-point pass of 8.5.13.2 over in[0], in[step], ..., in[7 * step].
template <typename T>
inline void inverse8(const T* in, int32_t step, int32_t* out) {
  // All eight inputs are read before any output is written. T is int16_t for the row pass over
  // coefficients and int32_t for the column pass over its results.
  int32_t d0 = in[0], d1 = in[step], d2 = in[2 * step], d3 = in[3 * step];
  int32_t d4 = in[4 * step], d5 = in[5 * step], d6 = in[6 * step], d7 = in[7 * step];
  // The even inputs give b0, b2, b4 and b6, the odd ones b1, b3, b5 and b7. Each output pair, such
  // as out[0] and out[7], is the sum and difference of one even and one odd term.
  int32_t a0 = d0 + d4;
  int32_t a4 = d0 - d4;
  int32_t a2 = (d2 >> 1) - d6;
  int32_t a6 = d2 + (d6 >> 1);
  int32_t b0 = a0 + a6;
  int32_t b2 = a4 + a2;
  int32_t b4 = a4 - a2;
  int32_t b6 = a0 - a6;
  int32_t a1 = -d3 + d5 - d7 - (d7 >> 1);
  int32_t a3 = d1 + d7 - d3 - (d3 >> 1);
  int32_t a5 = -d1 + d7 + d5 + (d5 >> 1);
  int32_t a7 = d3 + d5 + d1 + (d1 >> 1);
  int32_t b1 = a1 + (a7 >> 2);
  int32_t b7 = a7 - (a1 >> 2);
  int32_t b3 = a3 + (a5 >> 2);
  int32_t b5 = (a3 >> 2) - a5;
  out[0] = b0 + b7;
  out[1] = b2 + b5;
  out[2] = b4 + b3;
  out[3] = b6 + b1;
  out[4] = b6 - b1;
  out[5] = b4 - b3;
  out[6] = b2 - b5;
  out[7] = b0 - b7;
}

template <bool Clip, typename Sample>
void inverse8x8(Sample* samples, ptrdiff_t stride, const int16_t* d) {
  int32_t g[64];
  // Rows are transformed with step 1 into g, then each column of g is read with step 8. Rounding
  // waits until both passes are done, so the intermediate values keep their full precision.
  for (int i = 0; i < 8; ++i) inverse8(d + 8 * i, 1, g + 8 * i);
  for (int j = 0; j < 8; ++j) {
    int32_t m[8];
    inverse8(g + j, 8, m);
    for (int i = 0; i < 8; ++i) addResidual<Clip>(samples[i * stride + j], (m[i] + 32) >> 6);
  }
}

template <bool Clip, int N, typename Sample>
void dcOnlyAdd(Sample* samples, ptrdiff_t stride, int32_t dc) {
  // With only a DC, both passes just copy it to every position, so one rounded value serves the
  // whole block and equals the full transform's result. A dc of -32..31 rounds to 0 and changes
  // nothing but the clipping.
  int32_t r = (dc + 32) >> 6;
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) addResidual<Clip>(samples[y * stride + x], r);
}

}  // namespace

QpSet makeQpSet(int32_t qp, int32_t cbQpIndexOffset, int32_t crQpIndexOffset) {
  QpSet set;
  set.qp[LumaComponent] = qp;
  // The sum is clipped before the lookup to keep the table index in 0..51: qp 50 with offset 4
  // reads entry 51. Luma qp is stored as passed, so the caller must supply it in range.
  set.qp[CbComponent] = kChromaQp[clip3(0, 51, qp + cbQpIndexOffset)];
  set.qp[CrComponent] = kChromaQp[clip3(0, 51, qp + crQpIndexOffset)];
  for (int c = 0; c < 3; ++c) {
    // The quotient sets the shift and the remainder picks the scale row: QP 28 gives 4 and 4.
    set.div6[c] = set.qp[c] / 6;
    set.mod6[c] = set.qp[c] % 6;
  }
  return set;
}

LevelScaleTables::LevelScaleTables() {
  uint8_t flat4x4[6][16];
  uint8_t flat8x8[2][64];
  // A weight of 16 at every position is the flat list.
  std::memset(flat4x4, 16, sizeof(flat4x4));
  std::memset(flat8x8, 16, sizeof(flat8x8));
  build(flat4x4, flat8x8);
}

void LevelScaleTables::build(const ScalingLists& lists) {
  // The weights in lists are not read when it is flat. The constructor calls the array overload of
  // build, so this does not recurse.
  if (lists.flat) {
    *this = LevelScaleTables();
    return;
  }
  build(lists.list4x4, lists.list8x8);
}

void LevelScaleTables::build(const uint8_t (&weights4x4)[6][16], const uint8_t (&weights8x8)[2][64]) {
  for (int m = 0; m < 6; ++m) {
    for (int list = 0; list < 6; ++list)
      for (int k = 0; k < 16; ++k) scale4x4_[list][m][k] = static_cast<int16_t>(weights4x4[list][k] * kNormAdjust4x4[m][k]);
    // The two 8x8 lists are stored at 0 and 1 here, while scale8x8() takes them as 6 and 7.
    for (int list = 0; list < 2; ++list)
      for (int k = 0; k < 64; ++k) scale8x8_[list][m][k] = static_cast<int16_t>(weights8x8[list][k] * kNormAdjust8x8[m][k]);
  }
}

bool dequantise4x4(const int16_t* levels, int16_t* out, const int16_t* levelScale, int32_t qpDiv6) {
  int32_t ac = 0;
  // The scaled value is product * 2^(qpDiv6 - 4), so small QPs need a rounded right shift. A level
  // of 3 with scale 160 gives 480: at qpDiv6 5 it becomes 960, at qpDiv6 2 it is (480 + 2) >> 2 =
  // 120.
  if (qpDiv6 >= 4) {
    int32_t shift = qpDiv6 - 4;
    for (int k = 0; k < 16; ++k) out[k] = scaledUp(levels[k] * levelScale[k], shift);
  } else {
    int32_t shift = 4 - qpDiv6;
    int32_t round = 1 << (3 - qpDiv6);
    for (int k = 0; k < 16; ++k) out[k] = static_cast<int16_t>((levels[k] * levelScale[k] + round) >> shift);
  }
  // Entry 0 is left out, so a block with only a DC returns false.
  for (int k = 1; k < 16; ++k) ac |= levels[k];
  return ac != 0;
}

bool dequantise8x8(const int16_t* levels, int16_t* out, const int16_t* levelScale, int32_t qpDiv6) {
  int32_t ac = 0;
  // As for 4x4 blocks, but the balance point is 6: below it the right shift is 6 - qpDiv6, with
  // half of the divisor added first.
  if (qpDiv6 >= 6) {
    int32_t shift = qpDiv6 - 6;
    for (int k = 0; k < 64; ++k) out[k] = scaledUp(levels[k] * levelScale[k], shift);
  } else {
    int32_t shift = 6 - qpDiv6;
    int32_t round = 1 << (5 - qpDiv6);
    for (int k = 0; k < 64; ++k) out[k] = static_cast<int16_t>((levels[k] * levelScale[k] + round) >> shift);
  }
  for (int k = 1; k < 64; ++k) ac |= levels[k];
  return ac != 0;
}

namespace {

// f = H c H with H = [1 1 1 1; 1 1 -1 -1; 1 -1 -1 1; 1 -1 1 -1], c and f raster 4x4.
void hadamard4x4(const int16_t* c, int64_t* f) {
  int32_t t[16];
  // Rows go first into t, then columns into f. Two passes over 16-bit input grow a value at most
  // sixteenfold, which int32_t holds; f is 64-bit so that callers can multiply it by a scale.
  for (int i = 0; i < 4; ++i) {
    const int16_t* r = c + 4 * i;
    int32_t s01 = r[0] + r[1], d01 = r[0] - r[1], s23 = r[2] + r[3], d23 = r[2] - r[3];
    t[4 * i + 0] = s01 + s23;
    t[4 * i + 1] = s01 - s23;
    t[4 * i + 2] = d01 - d23;
    t[4 * i + 3] = d01 + d23;
  }
  for (int j = 0; j < 4; ++j) {
    int32_t s01 = t[j] + t[4 + j], d01 = t[j] - t[4 + j], s23 = t[8 + j] + t[12 + j], d23 = t[8 + j] - t[12 + j];
    f[j] = s01 + s23;
    f[4 + j] = s01 - s23;
    f[8 + j] = d01 - d23;
    f[12 + j] = d01 + d23;
  }
}

}  // namespace

void invertLumaDc(const int16_t* c, int16_t* dc, int32_t levelScale, int32_t qpDiv6) {
  int64_t f[16];
  hadamard4x4(c, f);
  for (int k = 0; k < 16; ++k) {
    int64_t v = f[k] * levelScale;
    // Scaling up multiplies by a power of two because v may be negative. Below qpDiv6 6 it rounds:
    // f = 10 with scale 160 at qpDiv6 4 gives (1600 + 2) >> 2 = 400.
    v = qpDiv6 >= 6 ? v * (int64_t{1} << (qpDiv6 - 6)) : (v + (int64_t{1} << (5 - qpDiv6))) >> (6 - qpDiv6);
    dc[k] = static_cast<int16_t>(v);
  }
}

void invertScaledLumaDc(const int16_t* c, int16_t* out) {
  int64_t f[16];
  hadamard4x4(c, f);
  for (int k = 0; k < 16; ++k) out[k] = static_cast<int16_t>((f[k] + 2) >> 2);
}

void invertChromaDc(const int16_t* c, int16_t* dc, int32_t levelScale, int32_t qpDiv6) {
  // In order: the sum of all four, left minus right, top minus bottom, and the difference of the
  // diagonals.
  int32_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                  c[0] - c[1] - c[2] + c[3]};
  // No rounding term is added before the shift: f = 4 with scale 160 at qpDiv6 1 gives 1280 >> 5 =
  // 40. The product is 64-bit to keep it from overflowing.
  for (int k = 0; k < 4; ++k) dc[k] = static_cast<int16_t>((int64_t{f[k]} * levelScale * (1 << qpDiv6)) >> 5);
}

void Transform::inverse4x4Add(int16_t* samples, int32_t stride, const int16_t* block) const {
  // The switch is tested once per block and selects a template instance, which keeps it out of the
  // sample loops.
  if (clipEnabled)
    inverse4x4<true>(samples, stride, block);
  else
    inverse4x4<false>(samples, stride, block);
}

void Transform::inverse8x8Add(int16_t* samples, int32_t stride, const int16_t* block) const {
  if (clipEnabled)
    inverse8x8<true>(samples, stride, block);
  else
    inverse8x8<false>(samples, stride, block);
}

void Transform::dcOnly4x4Add(int16_t* samples, int32_t stride, int32_t dc) const {
  if (clipEnabled)
    dcOnlyAdd<true, 4>(samples, stride, dc);
  else
    dcOnlyAdd<false, 4>(samples, stride, dc);
}

void Transform::dcOnly8x8Add(int16_t* samples, int32_t stride, int32_t dc) const {
  if (clipEnabled)
    dcOnlyAdd<true, 8>(samples, stride, dc);
  else
    dcOnlyAdd<false, 8>(samples, stride, dc);
}

void inverse4x4AddPixels(uint8_t* samples, ptrdiff_t stride, const int16_t* block) {
  inverse4x4<true>(samples, stride, block);
}
void inverse8x8AddPixels(uint8_t* samples, ptrdiff_t stride, const int16_t* block) {
  inverse8x8<true>(samples, stride, block);
}
void dcOnly4x4AddPixels(uint8_t* samples, ptrdiff_t stride, int32_t dc) { dcOnlyAdd<true, 4>(samples, stride, dc); }
void dcOnly8x8AddPixels(uint8_t* samples, ptrdiff_t stride, int32_t dc) { dcOnlyAdd<true, 8>(samples, stride, dc); }

// A base level at baseQp expressed at the finer enhancementQp: shifted by whole steps of six,
// scaled by the step within them (in eighths), rounded half away from zero.
Status Transform::scaleBaseLevels(int16_t* out, const int16_t* baseLevels, int32_t enhancementQp, int32_t baseQp,
                                  int32_t count) const {
  static constexpr int32_t kStepEighths[6] = {8, 9, 10, 11, 13, 14};
  const int32_t difference = baseQp - enhancementQp;
  // The check comes before anything is written, so on Failed out is untouched. It also bounds
  // shift to 0..8.
  if (out == nullptr || baseLevels == nullptr || count < 0 || difference < 0 || difference > 51) return Failed;
  const int32_t shift = difference / 6;
  const int32_t scale = kStepEighths[difference % 6];
  for (int32_t i = 0; i < count; ++i) {
    int64_t d = (int64_t{baseLevels[i]} * (int64_t{1} << shift)) * scale;
    // Division truncates toward zero, so moving 4 away from zero first rounds halves outward. For
    // a difference of 8, level 3 gives 3 * 2 * 10 = 60, then 64 / 8 = 8, and -3 gives -8. Zero
    // becomes -4 / 8 = 0.
    d = d > 0 ? d + 4 : d - 4;
    d /= 8;
    out[i] = static_cast<int16_t>(std::clamp<int64_t>(d, -32768, 32767));
  }
  return Ok;
}

}  // namespace h264
