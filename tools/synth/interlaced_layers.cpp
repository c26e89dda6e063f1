/*
 * Codes interlaced layers (frames, MBAFF frames or field pairs) and computes alongside the bits
 * what a decoder reconstructs from them. The Synthesizer methods check the settings, create one
 * FieldLayerCoder per layer and, for each access unit, fill its input and turn its slices into NAL
 * units. The coder runs codePart for the frame or for each field and keeps samples, residual and
 * intra marks as hand-ups, which the layer above resamples by the mode of interlaceModeOf. A base
 * layer therefore has to be coded before the layers that use it, and a coder has to start with an
 * IDR picture.
 */
#include "interlaced_layers.h"

#include <algorithm>
#include <cstdlib>

#include "bitstream/nal_unit.h"
#include "intra_model.h"
#include "layer_state.h"
#include "level_choice.h"
#include "macroblock_data.h"
#include "residual_coding.h"

namespace synth {

// ---------------------------------------------------------------------------------------------
// The resampling model between frame structures.

int interlaceModeOf(const FieldStructure& b, const FieldStructure& e, bool frameFromBottomField,
                    bool bottomFieldCoincided) {
  // The result selects the passes of passesOf: 0 for two progressive layers, 1 for field by field
  // between interlaced frames, 2 or 3 for a progressive base into the top or bottom field, 4 or 6
  // for the top or bottom field of the base alone.
  if (e.frameMbsOnly && b.frameMbsOnly) return 0;
  if (b.frameMbsOnly)
    return 2 + (!e.fieldPicture && frameFromBottomField ? 1 : 0) + (e.fieldPicture && e.bottomField ? 1 : 0);
  // A progressive picture over an interlaced base takes one field of it: the coded one for a field
  // picture, otherwise the field that bottomFieldCoincided chooses.
  if (e.frameMbsOnly) return 4 + 2 * ((b.fieldPicture ? b.bottomField : bottomFieldCoincided) ? 1 : 0);
  // If both layers hold field pictures, the base's parity decides, even when the upper field has
  // the other one; completeRows then supplies the lines of that other parity.
  if (b.fieldPicture || e.fieldPicture) return 4 + 2 * ((b.fieldPicture ? b.bottomField : e.bottomField) ? 1 : 0);
  return 1;
}

namespace {

// Position of window sample i in 1/16 of a base sample (a base size, b window size, f and d the
// chroma phases as the formulas take them). Rows reduced in size step in 15 bits; a row count of
// exactly half steps by 65536 (two rows), kept whole.
int64_t positionOf(int64_t a, int64_t b, int64_t i, bool chroma, int64_t f, int64_t d, bool rows) {
  // Equal sizes map sample to sample, and chroma shifts only by the difference of the two phases.
  if (a == b) return (chroma ? 2 * (f - d) : 0) + 16 * i;
  // Rows shrink when a whole base frame feeds one field of a window of similar height: 288 base
  // rows into a 288-row window leave 144 field rows.
  if (rows && b < a) {
    int64_t step = (a * 32768 + b / 2) / b;
    // The remainder would turn a step of exactly two rows into 0 and put all rows at one position.
    // With a = 32 and b = 16 the luma offset is 32768 - 15360 = 17408, so rows 0 and 1 lie at
    // 17408 >> 11 = 8 and 82944 >> 11 = 40, that is at base rows 0.5 and 2.5.
    if (step != 65536) step %= 65536;
    if (!chroma) return ((((a * 16384 + b / 2) / b) % 65536) - 15360 + i * step) >> 11;
    const int64_t l = ((((a * 8192 + b / 2) / b) % 65536) / 2) * (f + 4) + 1024;
    return ((l + i * step) >> 11) - 2 * d - 8;
  }
  const int64_t step = ((a * 65536 + b / 2) / b) % 65536;
  // For a = 8 and b = 16 the step is 32768 and the offset 16384 - 30720 = -14336, so samples 0 and
  // 1 lie at -4 and 4 sixteenths. Negative positions are normal here, and the callers clamp them.
  if (!chroma) return ((((a * 32768 + b / 2) / b) % 65536) - 30720 + i * step) >> 12;
  const int64_t l = ((((a * 16384 + b / 2) / b) % 65536) / 2) * (f + 4) + 2048;
  return ((l + i * step) >> 12) - 2 * d - 8;
}

// The rows of a plane, or of one field of it.
template <typename T>
struct Rows {
  // Points into a plane without owning it, so the plane must not be reallocated while the view is
  // in use. A field is the same memory entered at row `parity` with a doubled stride.
  T* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  T& at(int x, int y) const { return data[static_cast<ptrdiff_t>(y) * stride + x]; }
};
template <typename T>
Rows<T> rowsOf(std::vector<T>& plane, int width, int height, int parity) {
  // A negative parity means the whole plane, the convention that ModelPass and Part follow too.
  if (parity < 0) return {plane.data(), width, height, width};
  return {plane.data() + parity * width, width, height / 2, 2 * width};
}
template <typename T>
Rows<const T> rowsOf(const std::vector<T>& plane, int width, int height, int parity) {
  if (parity < 0) return {plane.data(), width, height, width};
  return {plane.data() + parity * width, width, height / 2, 2 * width};
}

// One dimension of a pass: base size, window size and start, the phases.
struct Axis {
  // f is the phase of the layer being filled and d that of its base; positionOf uses them for
  // chroma only.
  int in = 0;
  int out = 0;
  int start = 0;
  bool chroma = false;
  int f = 0;
  int d = 0;
};

// t counts from two samples before the base position, so t = 2 is the sample at or before it and t
// = 3 the next one. The taps of each phase add up to 32, which the division by 1024 in
// resampleTextureRows relies on.
int lumaKernel(int phase, int t) {
  static constexpr int kTaps[16][6] = {
      {0, 0, 32, 0, 0, 0},    {0, -1, 32, 2, -1, 0},  {0, -2, 31, 4, -1, 0},  {0, -3, 30, 6, -1, 0},
      {0, -3, 28, 8, -1, 0},  {0, -4, 26, 11, -1, 0}, {0, -4, 24, 14, -2, 0}, {0, -3, 22, 16, -3, 0},
      {0, -3, 19, 19, -3, 0}, {0, -3, 16, 22, -3, 0}, {0, -2, 14, 24, -4, 0}, {0, -1, 11, 26, -4, 0},
      {0, -1, 8, 28, -3, 0},  {0, -1, 6, 30, -3, 0},  {0, -1, 4, 31, -2, 0},  {0, -1, 2, 32, -1, 0}};
  return kTaps[phase][t];
}
int kernel(bool chroma, int phase, int t) {
  if (!chroma) return lumaKernel(phase, t);
  // Chroma uses the two middle taps only, again with a sum of 32: phase 4 gives 24 and 8.
  return t == 2 ? 32 - 2 * phase : t == 3 ? 2 * phase : 0;
}

// The window of out from in: six-tap luma / bilinear chroma, sample by sample.
void resampleTextureRows(const Rows<const uint8_t>& in, const Rows<uint8_t>& out, const Axis& x, const Axis& y) {
  // Filters rows first and then the column, without rounding in between. Only the window is
  // written, so the caller decides what lies around it, and the window has to fit into `out`.
  for (int j = 0; j < y.out; ++j) {
    const int64_t py = positionOf(y.in, y.out, j, y.chroma, y.f, y.d, true);
    // The shift rounds down and the mask stays positive: position -4 gives sample -1 with phase
    // 12, and the clamp below then repeats the edge sample.
    const int64_t ky = py >> 4;
    const int phaseY = static_cast<int>(py & 15);
    for (int i = 0; i < x.out; ++i) {
      const int64_t px = positionOf(x.in, x.out, i, x.chroma, x.f, x.d, false);
      const int64_t kx = px >> 4;
      const int phaseX = static_cast<int>(px & 15);
      int64_t sum = 0;
      for (int u = 0; u < 6; ++u) {
        const int row = static_cast<int>(std::clamp<int64_t>(ky - 2 + u, 0, in.height - 1));
        int64_t horizontal = 0;
        for (int t = 0; t < 6; ++t)
          horizontal += kernel(x.chroma, phaseX, t) * in.at(static_cast<int>(std::clamp<int64_t>(kx - 2 + t, 0, in.width - 1)), row);
        sum += kernel(y.chroma, phaseY, u) * horizontal;
      }
      // Both directions weigh 32, together 1024. The division rounds toward zero rather than down,
      // which changes nothing because negative values end at 0 either way.
      out.at(x.start + i, y.start + j) = static_cast<uint8_t>(std::clamp<int64_t>((sum + 512) / 1024, 0, 255));
    }
  }
}

// The window of out from in: bilinear, both samples kept inside the transform block (of size
// block) of the nearest base sample.
void resampleResidualRows(const Rows<const int16_t>& in, const Rows<int16_t>& out, const Axis& x, const Axis& y,
                          int block) {
  // The two base samples to blend in one direction and the weight of the second in sixteenths.
  // They are the same sample where a block edge or the picture's edge cuts the interpolation.
  struct Tap {
    int first, second, phase;
  };
  auto tapOf = [block](int64_t p, int size) {
    p = std::max<int64_t>(p, 0);
    const int k = static_cast<int>(std::min<int64_t>(p >> 4, size - 1));
    const int phase = static_cast<int>(p & 15);
    // The nearer sample picks the transform block, and both taps are clamped into it, so residuals
    // of different blocks never mix. With block 8, position 124 is sample 7 with phase 12: sample
    // 8 is nearer, so both taps become 8. Phase 4 there would make both 7. The size has to be a
    // multiple of the block, or the clamp could reach past the end.
    const int nearest = phase >= 8 && k + 1 < size ? k + 1 : k;
    const int start = nearest / block * block;
    return Tap{std::clamp(k, start, start + block - 1), std::clamp(k + 1, start, start + block - 1), phase};
  };
  for (int j = 0; j < y.out; ++j) {
    const Tap ty = tapOf(positionOf(y.in, y.out, j, y.chroma, y.f, y.d, true), y.in);
    for (int i = 0; i < x.out; ++i) {
      const Tap tx = tapOf(positionOf(x.in, x.out, i, x.chroma, x.f, x.d, false), x.in);
      auto horizontal = [&](int row) { return (16 - tx.phase) * in.at(tx.first, row) + tx.phase * in.at(tx.second, row); };
      // Both directions weigh 16, so the sum is scaled by 256 and rounded once.
      const int value = (horizontal(ty.first) * (16 - ty.phase) + horizontal(ty.second) * ty.phase + 128) >> 8;
      out.at(x.start + i, y.start + j) = static_cast<int16_t>(std::clamp(value, -32768, 32767));
    }
  }
}

// One resampling step: which rows of the base feed which rows of the target, with -1 for all rows,
// 0 for the top field and 1 for the bottom field.
struct ModelPass {
  int baseParity;
  int targetParity;
};

// Mode 1 treats the fields separately, so lines captured at different times are not blended. Modes
// 2 and 3 spread all base rows over one target field, and the default covers the plain frame of
// mode 0.
std::vector<ModelPass> passesOf(int mode) {
  switch (mode) {
    case 1:
      return {{0, 0}, {1, 1}};
    case 2:
      return {{-1, 0}};
    case 3:
      return {{-1, 1}};
    case 4:
    case 5:
      return {{0, 0}};
    case 6:
    case 7:
      return {{1, 1}};
    default:
      return {{-1, -1}};
  }
}
// The parity that a single pass has filled, from which completeRows derives the other lines. -1
// means that no lines are left to fill.
int completingParityOf(int mode) { return mode == 2 || mode == 4 ? 0 : mode == 3 || mode == 6 ? 1 : -1; }

// The axes of one plane of a pass: field geometry halves the window's rows and the heights of
// the fields; a field's chroma phase is its phase -/+ 1 by parity.
void axesOf(const LayerGeometry& g, int plane, const ModelPass& pass, Axis& x, Axis& y) {
  // The shift halves sizes and offsets for chroma, and a field pass halves the vertical ones once
  // more: a window of 288 rows has 72 chroma rows in one field.
  const int s = plane == 0 ? 0 : 1;
  const bool chroma = plane != 0;
  x = {static_cast<int>(g.baseWidth >> s), static_cast<int>(g.windowWidth >> s), g.windowX >> s, chroma,
       2 * g.chromaPhaseX, 2 * g.baseChromaPhaseX};
  // In units where a frame's phase counts double, a field's phase moves by one, down for the top
  // field and up for the bottom one, since the chroma lines of the two fields sit differently
  // against luma.
  auto phase = [](int syntaxPhase, int parity) { return parity < 0 ? 2 * syntaxPhase : syntaxPhase + (parity ? 1 : -1); };
  y.in = static_cast<int>(g.baseHeight >> s) / (pass.baseParity >= 0 ? 2 : 1);
  y.out = static_cast<int>(g.windowHeight >> s) / (pass.targetParity >= 0 ? 2 : 1);
  y.start = (g.windowY >> s) / (pass.targetParity >= 0 ? 2 : 1);
  y.chroma = chroma;
  y.f = phase(g.chromaPhaseY, pass.targetParity);
  y.d = phase(g.baseChromaPhaseY, pass.baseParity);
}

// The lines of the other parity from the field of `parity`: inside the window from the field
// rows around each line (clamped to the window's field rows), outside it `outside`.
template <typename T, typename Interpolate>
void completeRows(std::vector<T>& plane, int width, int height, int wx, int wy, int ww, int wh, int parity, T outside,
                  Interpolate interpolate) {
  // first and last are rows of the filled field, not frame lines. Reads beyond them repeat the
  // window's edge row, so the fill value around the window never leaks into the interpolation.
  const int first = wy / 2, last = (wy + wh) / 2 - 1;
  auto fieldRow = [&](int x, int r) { return int64_t{plane[static_cast<size_t>(2 * std::clamp(r, first, last) + parity) * width + x]}; };
  for (int j = 0; j < height / 2; ++j) {
    // Only lines of the other parity are written and only lines of `parity` are read, so working
    // in place does not disturb later rows.
    const int line = 2 * j + 1 - parity;
    const int nearest = parity == 0 ? j : j - 1;  // the field rows nearest and nearest + 1 enclose the line
    for (int x = 0; x < width; ++x) {
      const bool inside = j >= first && j <= last && x >= wx && x < wx + ww;
      plane[static_cast<size_t>(line) * width + x] =
          inside ? interpolate([&](int r) { return fieldRow(x, r); }, nearest) : outside;
    }
  }
}

}  // namespace

void upsampleFieldTexture(const Picture& base, const LayerGeometry& g, int mode, Picture& texture) {
  texture.allocate(g.width, g.height);
  // The passes write nothing outside the window, so the neutral value has to be in place before
  // them.
  for (auto& plane : texture.planes) std::fill(plane.begin(), plane.end(), uint8_t{128});
  for (const ModelPass& pass : passesOf(mode)) {
    for (int plane = 0; plane < 3; ++plane) {
      Axis x, y;
      axesOf(g, plane, pass, x, y);
      resampleTextureRows(rowsOf(base.planes[plane], static_cast<int>(base.planeWidth(plane)),
                                 static_cast<int>(base.planeHeight(plane)), pass.baseParity),
                          rowsOf(texture.planes[plane], static_cast<int>(texture.planeWidth(plane)),
                                 static_cast<int>(texture.planeHeight(plane)), pass.targetParity),
                          x, y);
    }
  }
  // Modes 2 to 6 leave half of the lines untouched by the passes, and these are interpolated from
  // the finished field. This has to follow all planes' resampling because the field rows are its
  // input.
  const int parity = completingParityOf(mode);
  if (parity < 0) return;
  for (int plane = 0; plane < 3; ++plane) {
    const int s = plane == 0 ? 0 : 1;
    completeRows(texture.planes[plane], static_cast<int>(texture.planeWidth(plane)),
                 static_cast<int>(texture.planeHeight(plane)), g.windowX >> s, g.windowY >> s,
                 static_cast<int>(g.windowWidth >> s), static_cast<int>(g.windowHeight >> s), parity, uint8_t{128},
                 [plane](auto row, int r) {
                   // Luma uses the taps 1, -5, 20, 20, -5, 1 around the missing line, chroma the
                   // mean of the two rows enclosing it. Both weigh 32, so they share the rounding
                   // below.
                   const int64_t sum = plane == 0 ? row(r - 2) - 5 * row(r - 1) + 20 * row(r) + 20 * row(r + 1) -
                                                        5 * row(r + 2) + row(r + 3)
                                                  : 16 * row(r) + 16 * row(r + 1);
                   return static_cast<uint8_t>(std::clamp<int64_t>((sum + 16) / 32, 0, 255));
                 });
  }
}

// Follows the same passes as the texture, but bilinear and bounded by transform blocks, and the
// lines outside the window count as no residual.
void upsampleFieldResidual(const ResidualPicture& base, const LayerGeometry& g, int mode, ResidualPicture& residual) {
  residual.allocate(g.width, g.height);
  for (const ModelPass& pass : passesOf(mode)) {
    for (int plane = 0; plane < 3; ++plane) {
      Axis x, y;
      axesOf(g, plane, pass, x, y);
      const int bw = static_cast<int>(base.planeWidth(plane)), bh = static_cast<int>(plane == 0 ? base.height : base.height / 2);
      const int ow = static_cast<int>(residual.planeWidth(plane)),
                oh = static_cast<int>(plane == 0 ? residual.height : residual.height / 2);
      // The block size is 8 for luma and 4 for chroma, counted in rows of the field when the base
      // is read by field.
      resampleResidualRows(rowsOf(base.planes[plane], bw, bh, pass.baseParity),
                           rowsOf(residual.planes[plane], ow, oh, pass.targetParity), x, y, plane == 0 ? 8 : 4);
    }
  }
  const int parity = completingParityOf(mode);
  if (parity < 0) return;
  for (int plane = 0; plane < 3; ++plane) {
    const int s = plane == 0 ? 0 : 1;
    completeRows(residual.planes[plane], static_cast<int>(residual.planeWidth(plane)),
                 static_cast<int>(plane == 0 ? residual.height : residual.height / 2), g.windowX >> s, g.windowY >> s,
                 static_cast<int>(g.windowWidth >> s), static_cast<int>(g.windowHeight >> s), parity, int16_t{0},
                 [](auto row, int r) { return static_cast<int16_t>((row(r) + row(r + 1) + 1) / 2); });
  }
}

// ---------------------------------------------------------------------------------------------
// The coder.

// What the neighbours of a later macroblock of the same picture read from a coded one.
struct FieldLayerCoder::Record {
  // Records are indexed by frame row even for a field, whose macroblocks take each second row, so
  // one index serves records, intra marks and the hash alike. A fresh set is made for each part.
  int32_t slice = -1;  // -1: not coded in this picture
  bool field = false;  // a field macroblock of an MBAFF frame
  // Counts by raster 4x4 block, from which lumaNc chooses code tables. They stay 0 for skipped and
  // base-mode macroblocks and are 16 throughout for I_PCM.
  uint8_t totalCoeff[16] = {};
};

// Where a macroblock's samples lie in the frame: its first luma and chroma line and the line
// step (2 for the rows of a field).
struct FieldLayerCoder::Place {
  uint32_t column = 0;
  uint32_t lumaY = 0;
  uint32_t chromaY = 0;
  uint32_t step = 1;
};

struct FieldLayerCoder::Part {
  // Also selects the base layer's hand-up, so fields are matched by coding order and not by
  // parity.
  uint32_t index = 0;  // 0 the frame or first field, 1 the second field
  int parity = -1;     // -1 a frame
  // Set for both fields of an IDR access unit, while idr marks the first field only.
  bool intra = false;
  bool idr = false;
  uint32_t pocLsb = 0;
  FieldStructure structure;
};

namespace {

// What a macroblock finally becomes, after decide has replaced requests the position cannot meet.
// The order is fixed by the listing, which prints the counters by index.
enum class Coded { Pcm, Skip, Residual, IntraBase, Inherit, InheritResidual };

// Maps coding order to raster order: the four blocks of an 8x8 block come together, so the third
// coded block is raster block 4. A block's left and upper neighbours inside the macroblock always
// come before it.
constexpr uint8_t kBlockOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// The macroblock samples of a frame at a place: luma 16 x 16, then the two chroma 8 x 8.
template <typename T, typename Op>
void forEachSample(uint32_t column, uint32_t lumaY, uint32_t chromaY, uint32_t step, uint32_t width, Op op) {
  // op receives the plane, the index within that plane and a running index from 0 to 383: luma
  // first, then 64 samples for each chroma plane. Sample (3, 1) of plane 2 has index 256 + 64 + 8
  // + 3 = 331, the order that I_PCM data uses.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) op(0, static_cast<size_t>(lumaY + step * y) * width + 16 * column + x, 16 * y + x);
  for (int c = 1; c < 3; ++c)
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x)
        op(c, static_cast<size_t>(chromaY + step * y) * (width / 2) + 8 * column + x, 256 + 64 * (c - 1) + 8 * y + x);
}

}  // namespace

// Returns to the state before the first picture, so the next one must be an IDR picture. The last
// window position may stay as it is, because an intra picture inherits no motion and stores its
// own window at the end.
void FieldLayerCoder::reset() {
  const uint32_t width = 16 * setup_.widthInMbs, height = 16 * setup_.heightInMbs;
  reference_.allocate(width, height);
  current_.allocate(width, height);
  for (Picture* p : {&reference_, &current_})
    for (auto& plane : p->planes) std::fill(plane.begin(), plane.end(), uint8_t{128});
  residual_.allocate(width, height);
  intra_.assign(size_t{setup_.widthInMbs} * setup_.heightInMbs, 1);
  for (FieldHandUp& h : handUps_) h = FieldHandUp{};
  parts_ = 1;
  hasReference_ = false;
}

bool FieldLayerCoder::code(const LayerSyntax& syntax, const Input& input, std::vector<CodedSlice>& slices,
                           std::string& error) {
  const PictureSettings& picture = *input.picture;
  const bool pair = picture.structure != PictureStructure::Frame;
  if (pair && setup_.frameMbsOnly) {
    error = "field pairs need an interlaced layer (frame_mbs_only=0)";
    return false;
  }
  // Skipped and residual macroblocks add to reference_, which holds no decoded picture before the
  // first one is complete.
  if (!input.idr && !hasReference_) {
    error = "the first picture of a data=interlaced layer is an IDR picture";
    return false;
  }
  parts_ = pair ? 2 : 1;
  // Cleared once per access unit and not per field, so the second field's hand-up still carries
  // the first field's residual in the other lines.
  std::fill(residual_.planes[0].begin(), residual_.planes[0].end(), int16_t{0});
  for (int c = 1; c < 3; ++c) std::fill(residual_.planes[c].begin(), residual_.planes[c].end(), int16_t{0});
  const int firstParity = picture.structure == PictureStructure::BottomFieldFirst ? 1 : 0;
  for (uint32_t index = 0; index < parts_; ++index) {
    Part part;
    part.index = index;
    part.parity = pair ? (index == 0 ? firstParity : 1 - firstParity) : -1;
    part.intra = input.idr;
    // The second field of an IDR pair is sent with the non-IDR slice type but remains intra.
    part.idr = input.idr && index == 0;
    // Steps of 4 per picture leave room for the second field at +1: order 3 gives 12 and 13, and
    // with maxPocLsb 16 order 4 wraps to 0.
    part.pocLsb = (4 * input.order + index) % setup_.maxPocLsb;
    part.structure.frameMbsOnly = setup_.frameMbsOnly;
    part.structure.fieldPicture = pair;
    part.structure.bottomField = part.parity == 1;
    part.structure.mbaffFrame = !pair && setup_.mbaff && !setup_.frameMbsOnly;
    if (!codePart(syntax, input, part, slices, error)) return false;
    // Copies the state as it stands after this part. After a first field the other parity's lines
    // still hold the previous picture, so a reader has to go by `structure` to pick the valid
    // rows.
    FieldHandUp& up = handUps_[index];
    up.valid = true;
    up.structure = part.structure;
    up.texture = current_;
    up.residual = residual_;
    up.intra = intra_;
  }
  // Replaced only after the last part, so a second field predicts from the previous access unit
  // and never from the first field of its own pair.
  reference_ = current_;
  hasReference_ = true;
  lastWindowX_ = input.geometry.windowX;
  lastWindowY_ = input.geometry.windowY;
  return true;
}

namespace {

// Built-in division rounds toward zero, which would shrink a range that starts left of or above
// the window. floorDiv(-5, 4) is -(8 / 4) = -2 and ceilDiv(-5, 4) is -1; b has to be positive.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

}  // namespace

// Resamples the base once for the whole part, then goes through the slices. For each macroblock it
// chooses a kind, reconstructs the samples and writes the syntax, so that bits and model come from
// the same decision.
bool FieldLayerCoder::codePart(const LayerSyntax& syntax, const Input& input, const Part& part,
                               std::vector<CodedSlice>& slices, std::string& error) {
  const PictureSettings& picture = *input.picture;
  const uint32_t width = setup_.widthInMbs, height = setup_.heightInMbs;
  const bool field = part.parity >= 0;
  const bool mbaff = part.structure.mbaffFrame;
  const uint32_t rows = field ? height / 2 : height;
  const uint32_t count = width * rows;
  const uint32_t lumaWidth = 16 * width;
  std::vector<Record> records(size_t{width} * height);

  // The base layer's picture of this part, and what base-mode macroblocks take from it.
  const FieldHandUp* base = input.baseLayer != nullptr ? &input.baseLayer->handUp(part.index) : nullptr;
  if (input.baseLayer != nullptr && (base == nullptr || !base->valid)) {
    error = "layer " + std::to_string(setup_.dependencyId) + ": its base layer has no picture in access unit " +
            std::to_string(input.frame);
    return false;
  }
  // Chosen once and used twice, for the resampling mode here and for the slice header below; if
  // they differed, the decoder would resample from another field than the model.
  const bool frameFromBottom = !field && !setup_.frameMbsOnly && picture.frameFromBottom;
  Picture texture;
  ResidualPicture baseResidual;
  int mode = 0;
  if (base != nullptr) {
    mode = interlaceModeOf(base->structure, part.structure, frameFromBottom, input.bottomFieldCoincided);
    // Two progressive layers need no field passes and use the plain resampling; both branches fill
    // a texture and a residual of this layer's size.
    if (mode == 0) {
      upsampleTexture(base->texture, input.geometry, texture);
      upsampleResidual(base->residual, input.geometry, baseResidual);
    } else {
      upsampleFieldTexture(base->texture, input.geometry, mode, texture);
      upsampleFieldResidual(base->residual, input.geometry, mode, baseResidual);
    }
  }
  const LayerGeometry& g = input.geometry;
  const uint32_t baseWidthInMbs = g.baseWidth / 16;
  const bool pairRows = field || mbaff;  // the window and the base pairs are taken in pairs of rows

  auto placeOf = [&](uint32_t column, uint32_t recordRow, bool fieldMb) {
    Place p;
    p.column = column;
    if (field) {
      p.lumaY = 32 * (recordRow / 2) + static_cast<uint32_t>(part.parity);
      p.chromaY = 16 * (recordRow / 2) + static_cast<uint32_t>(part.parity);
      p.step = 2;
    } else if (mbaff && fieldMb) {
      p.lumaY = 32 * (recordRow / 2) + (recordRow & 1);
      p.chromaY = 16 * (recordRow / 2) + (recordRow & 1);
      p.step = 2;
    } else {
      p.lumaY = 16 * recordRow;
      p.chromaY = 8 * recordRow;
    }
    return p;
  };
  // Inside the window of the up-sampled base as the decoder marks it: wholly inside, rows of
  // field pictures and MBAFF frames in pairs.
  auto inWindow = [&](uint32_t column, uint32_t recordRow) {
    if (base == nullptr) return false;
    const int64_t x0 = 16 * int64_t{column};
    // With pairRows set, both macroblocks of a pair get the same answer, even if only one of them
    // crosses the window's edge.
    const int64_t y0 = pairRows ? 32 * int64_t{recordRow / 2} : 16 * int64_t{recordRow};
    const int64_t y1 = y0 + (pairRows ? 32 : 16);
    return x0 >= g.windowX && x0 + 16 <= g.windowX + int64_t{g.windowWidth} && y0 >= g.windowY &&
           y1 <= g.windowY + int64_t{g.windowHeight};
  };
  // Whether every base macroblock a macroblock could take its mode from is intra, or every one
  // inter: the base macroblocks under its samples' lines (the pair's lines for a field
  // macroblock), two base samples more on every side, whole base pairs where either layer is
  // interlaced, the base field's own rows for a base field picture.
  auto classify = [&](const Place& p, bool& allIntra, bool& allInter) {
    // Both results can end up false when intra and inter macroblocks are mixed; decide then falls
    // back to a kind that needs no base.
    allIntra = allInter = true;
    const int64_t x0 = 16 * int64_t{p.column}, x1 = x0 + 16;
    const int64_t y0 = p.step == 2 ? 32 * int64_t{p.lumaY / 32} : p.lumaY;
    const int64_t y1 = y0 + (p.step == 2 ? 32 : 16);
    // Rounding outwards keeps partly covered samples. For column 1 with a base half as wide and no
    // offset, 16 to 32 maps to 8 to 16 and widens to 6 to 18, so base columns 0 and 1 are both
    // checked.
    const int64_t bx0 = std::max<int64_t>(0, floorDiv((x0 - g.windowX) * g.baseWidth, g.windowWidth) - 2);
    const int64_t bx1 = std::min<int64_t>(g.baseWidth, ceilDiv((x1 - g.windowX) * g.baseWidth, g.windowWidth) + 2);
    const int64_t by0 = std::max<int64_t>(0, floorDiv((y0 - g.windowY) * g.baseHeight, g.windowHeight) - 2);
    const int64_t by1 = std::min<int64_t>(g.baseHeight, ceilDiv((y1 - g.windowY) * g.baseHeight, g.windowHeight) + 2);
    int64_t q0 = by0 / 16, q1 = (by1 - 1) / 16;
    const bool basePairs = !base->structure.frameMbsOnly || !part.structure.frameMbsOnly;
    if (basePairs) {
      // Extends the range to whole pairs: rows 1 to 2 become 0 to 3.
      q0 &= ~int64_t{1};
      q1 |= 1;
    }
    for (int64_t q = q0; q <= q1 && q < g.baseHeight / 16; ++q) {
      // The other rows of a field hand-up belong to the opposite field, and their marks may come
      // from an earlier picture.
      if (base->structure.fieldPicture && (q & 1) != (base->structure.bottomField ? 1 : 0)) continue;
      for (int64_t c = bx0 / 16; c <= (bx1 - 1) / 16; ++c) {
        const bool intra = base->intra[static_cast<size_t>(q * baseWidthInMbs + c)] != 0;
        allIntra = allIntra && intra;
        allInter = allInter && !intra;
      }
    }
  };
  // A window per picture that moved since the reference picture offsets inherited vectors by
  // the distance (which the models leave out): no inherited motion then.
  const bool windowMoved = g.mode == 2 && (g.windowX != lastWindowX_ || g.windowY != lastWindowY_);
  // Turns the requested kind into one this position can code and the model can compute. Intra
  // parts fall back to I_PCM and others to a skip, so an intra part never contains a skipped
  // macroblock or inherited motion.
  auto decide = [&](FieldMbKind kind, uint32_t column, uint32_t recordRow, const Place& p) {
    const bool mayUseBase = setup_.scalable && base != nullptr && inWindow(column, recordRow);
    bool allIntra = false, allInter = false;
    if (mayUseBase) classify(p, allIntra, allInter);
    allInter = allInter && !windowMoved;
    switch (kind) {
      case FieldMbKind::Pcm:
        return Coded::Pcm;
      case FieldMbKind::Skip:
        return part.intra ? Coded::Pcm : Coded::Skip;
      case FieldMbKind::Residual:
        return part.intra ? Coded::Pcm : Coded::Residual;
      case FieldMbKind::Base:
        if (mayUseBase && allIntra) return Coded::IntraBase;
        if (mayUseBase && allInter && !part.intra) return Coded::Inherit;
        return part.intra ? Coded::Pcm : Coded::Skip;
      case FieldMbKind::BaseResidual:
        if (mayUseBase && allInter && !part.intra) return Coded::InheritResidual;
        // In a P picture a residual request over an intra base becomes an intra base macroblock,
        // which takes the resampled samples and has no residual.
        if (mayUseBase && allIntra) return Coded::IntraBase;
        return part.intra ? Coded::Pcm : Coded::Skip;
    }
    return Coded::Pcm;
  };
  auto hash = [&](uint32_t recordIndex, uint32_t salt) {
    // Depends only on the seed and the macroblock's place, so repeated runs agree, and a second
    // coder with the same seed and layer number chooses the same levels. openFieldTwin relies on
    // this.
    return mixBits(setup_.seed * 0x9e3779b97f4a7c15ull + (uint64_t{setup_.dependencyId} << 56) +
                   (uint64_t{input.frame} << 32) + (uint64_t{recordIndex} << 8) + (uint64_t{part.index} << 4) + salt);
  };

  // The neighbours of a macroblock's luma blocks for CAVLC's nC (H.264 6.4.12): the record and
  // the 4x4 row of the neighbour A of block row `by`, and the record of neighbour B.
  struct Position {
    uint32_t column = 0;
    uint32_t recordRow = 0;
    bool fieldMb = false;
    int32_t slice = 0;
  };
  auto available = [&](int64_t column, int64_t recordRow, int32_t slice) {
    if (column < 0 || recordRow < 0 || column >= width || recordRow >= height) return false;
    // Covers macroblocks not coded yet as well: their record still holds -1, while slice numbers
    // start at 0.
    return records[static_cast<size_t>(recordRow * width + column)].slice == slice;
  };
  auto neighbourA = [&](const Position& c, int yN, int& record, int& yM) {
    record = -1;
    yM = yN;
    if (!mbaff) {
      if (available(int64_t{c.column} - 1, c.recordRow, c.slice)) record = static_cast<int>(c.recordRow * width + c.column - 1);
      return;
    }
    // A pair shares one field flag and one slice, so looking at the top record of the left pair is
    // enough for both.
    const uint32_t top = c.recordRow & ~1u;
    if (!available(int64_t{c.column} - 1, top, c.slice)) return;
    const int leftTop = static_cast<int>(top * width + c.column - 1), leftBottom = leftTop + static_cast<int>(width);
    const bool leftField = records[static_cast<size_t>(leftTop)].field;
    const bool isTop = (c.recordRow & 1) == 0;
    if (!c.fieldMb) {
      if (!leftField) {
        record = isTop ? leftTop : leftBottom;
      } else {
        record = yN % 2 == 0 ? leftTop : leftBottom;
        yM = isTop ? yN >> 1 : (yN + 16) >> 1;
      }
    } else if (!leftField) {
      record = yN < 8 ? leftTop : leftBottom;
      yM = ((yN << 1) + (isTop ? 0 : 1)) - (yN < 8 ? 0 : 16);
    } else {
      record = isTop ? leftTop : leftBottom;
    }
  };
  auto neighbourB = [&](const Position& c) {
    if (!mbaff) {
      // Rows of the same field are two records apart, because records follow frame rows.
      const int64_t above = int64_t{c.recordRow} - (field ? 2 : 1);
      return available(c.column, above, c.slice) ? static_cast<int>(above * width + c.column) : -1;
    }
    const bool isTop = (c.recordRow & 1) == 0;
    if (!c.fieldMb && !isTop) return static_cast<int>((c.recordRow - 1) * width + c.column);  // the own pair's top
    const int64_t aboveTop = int64_t{c.recordRow & ~1u} - 2;
    if (!available(c.column, aboveTop, c.slice)) return -1;
    const int aboveTopIndex = static_cast<int>(aboveTop * width + c.column);
    const bool aboveField = records[static_cast<size_t>(aboveTopIndex)].field;
    // Only a top field macroblock below a field pair looks at that pair's top macroblock, which
    // holds the nearest lines of its own parity.
    if (c.fieldMb && isTop && aboveField) return aboveTopIndex;
    return aboveTopIndex + static_cast<int>(width);  // the above pair's bottom macroblock
  };
  // Predicts a block's coefficient count from its left and upper neighbours. It reads `own` for
  // blocks inside the macroblock, so counts must be stored in coding order as the blocks are
  // written.
  auto lumaNc = [&](const Position& c, const Record& own, int block) {
    int nA = 0, nB = 0;
    bool availableA = true, availableB = true;
    if ((block & 3) != 0) {
      nA = own.totalCoeff[block - 1];
    } else {
      int record = -1, yM = 0;
      neighbourA(c, 4 * (block >> 2), record, yM);
      availableA = record >= 0;
      // Takes the rightmost block of the row that yM falls into, while B below takes the bottom
      // row, blocks 12 to 15.
      if (availableA) nA = records[static_cast<size_t>(record)].totalCoeff[3 + 4 * (yM >> 2)];
    }
    if (block >= 4) {
      nB = own.totalCoeff[block - 4];
    } else {
      const int record = neighbourB(c);
      availableB = record >= 0;
      if (availableB) nB = records[static_cast<size_t>(record)].totalCoeff[12 + block];
    }
    // Two neighbours are averaged upwards, so 3 and 4 give 4. One alone counts as it is, and none
    // gives 0.
    if (availableA && availableB) return (nA + nB + 1) >> 1;
    return (availableA ? nA : 0) + (availableB ? nB : 0);
  };

  // The reconstruction of one macroblock into the frame, its residual and its intra mark.
  auto reconstruct = [&](Coded coded, const Place& p, uint32_t recordIndex, const MbResidual* own) {
    const bool intraMb = coded == Coded::Pcm || coded == Coded::IntraBase;
    // Goes out with the hand-up, where classify of the layer above reads it.
    intra_[recordIndex] = intraMb ? 1 : 0;
    forEachSample<uint8_t>(p.column, p.lumaY, p.chromaY, p.step, lumaWidth, [&](int c, size_t at, int) {
      int32_t residual = 0;
      switch (coded) {
        case Coded::Pcm:
          current_.planes[c][at] = input.source->planes[c][at];
          break;
        case Coded::IntraBase:
          current_.planes[c][at] = texture.planes[c][at];
          break;
        case Coded::InheritResidual:
          residual = baseResidual.planes[c][at];
          [[fallthrough]];
        case Coded::Skip:
        case Coded::Inherit:
          // The reference is read at the same index, which is zero motion; for field macroblocks
          // this means the reference lines of their own parity.
          current_.planes[c][at] = clip1(reference_.planes[c][at] + residual);
          break;
        case Coded::Residual:
          break;
      }
      // Keeps the residual before clipping, since the layer above resamples the residual and not
      // the change in the samples.
      residual_.planes[c][at] = static_cast<int16_t>(residual);
    });
    // The first pass leaves the samples of residual macroblocks alone, and this one maps the
    // running index to the luma or chroma residual: index 331 is chroma plane 1, entry 11.
    if (coded == Coded::Residual && own != nullptr) {
      forEachSample<uint8_t>(p.column, p.lumaY, p.chromaY, p.step, lumaWidth, [&](int c, size_t at, int i) {
        const int32_t r = i < 256 ? own->luma[i] : own->chroma[(i - 256) / 64][(i - 256) % 64];
        current_.planes[c][at] = clip1(reference_.planes[c][at] + r);
        residual_.planes[c][at] = static_cast<int16_t>(r);
      });
    }
  };

  uint32_t kinds[6] = {};
  // Slices: runs of macroblocks (of pairs in an MBAFF frame).
  const uint32_t units = mbaff ? count / 2 : count;
  // At least one slice and at most one per unit, so no slice is empty. The split below spreads the
  // remainder: 99 units in 2 slices give 0 to 48 and 49 to 98.
  const uint32_t sliceCount = std::min(std::max(picture.slicesPerGroup, 1u), units);
  for (uint32_t s = 0; s < sliceCount; ++s) {
    const uint32_t beginUnit = units * s / sliceCount, endUnit = units * (s + 1) / sliceCount;
    // Slices in an MBAFF frame begin and end on whole pairs, which the loop needs because it
    // decides both kinds at the pair's top macroblock.
    const uint32_t begin = mbaff ? 2 * beginUnit : beginUnit, end = mbaff ? 2 * endUnit : endUnit;
    CodedSlice coded;
    coded.part = part.index;
    SliceFields& f = coded.fields;
    // Starts from the caller's header values and overrides what depends on this part and slice.
    f = input.base;
    f.nal.nal_unit_type = setup_.scalable ? (part.idr ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice)
                                          : (part.idr ? h264::NalType::IdrSlice : h264::NalType::Slice);
    f.slice_type = part.intra ? 2 : 0;
    f.first_mb_in_slice = begin;
    f.pic_order_cnt_lsb = part.pocLsb;
    f.field_pic_flag = field;
    f.bottom_field_flag = part.parity == 1;
    // Puts a frame's bottom field one count after the top, the same distance that code gives the
    // second field of a pair.
    f.deltaPicOrderCntBottom = field ? 0 : 1;
    if (setup_.scalable) {
      const bool hasBase = base != nullptr;
      // Without a base no macroblock-level prediction flags are announced. With one they are
      // adaptive, so the flags written per macroblock below have to match these settings.
      f.adaptivePrediction = hasBase;
      f.defaultBaseMode = false;
      f.smoothedReference = false;
      f.adaptiveResidualPrediction = hasBase;
      f.baseFrameFromBotFieldCoincided = frameFromBottom;
    }
    if (!writeSliceHeader(syntax, f, coded.bits, error)) return false;
    if (setup_.scalable && !writeFieldCoincidence(syntax, f, coded.bits, error)) return false;
    h264::BitWriteBuffer& bits = coded.bits;

    // Skips are only counted and reach the bits with the next coded macroblock or at the end of
    // the slice. All of this state starts anew with each slice.
    uint32_t skipRun = 0;
    bool previousSkipped = false;
    bool pairField = false;
    Coded pairKinds[2] = {Coded::Pcm, Coded::Pcm};
    for (uint32_t address = begin; address < end; ++address) {
      uint32_t column, recordRow;
      if (mbaff) {
        const uint32_t pairIndex = address / 2;
        column = pairIndex % width;
        recordRow = 2 * (pairIndex / width) + (address & 1);
      } else {
        column = address % width;
        recordRow = field ? 2 * (address / width) + static_cast<uint32_t>(part.parity) : address / width;
      }
      const uint32_t recordIndex = recordRow * width + column;
      const bool isTop = !mbaff || (address & 1) == 0;
      if (mbaff && isTop) {
        // The pair's field flag, and its macroblocks' kinds at their places; a pair of two
        // skipped macroblocks takes the flag the decoder infers (the left pair's, else the
        // above pair's, of this slice; else frame), which changes none of its samples.
        const uint32_t pairIndex = address / 2;
        // The patterns repeat over the picture and shift by one entry per frame, so positions
        // change kind over time. Neither pattern may be empty, because its size is the divisor.
        pairField = picture.fieldPairs[(pairIndex + input.frame) % picture.fieldPairs.size()] != 0;
        // Both kinds are needed at the top macroblock, because a pair of two skips has no place
        // for a field flag in the bits and must follow the inferred one.
        for (uint32_t b = 0; b < 2; ++b) {
          const uint32_t row = recordRow + b;
          const FieldMbKind kind = picture.fieldKinds[(address + b + input.frame) % picture.fieldKinds.size()];
          pairKinds[b] = decide(kind, column, row, placeOf(column, row, pairField));
        }
        if (pairKinds[0] == Coded::Skip && pairKinds[1] == Coded::Skip) {
          if (available(int64_t{column} - 1, recordRow, static_cast<int32_t>(s)))
            pairField = records[recordIndex - 1].field;
          else if (available(column, int64_t{recordRow} - 2, static_cast<int32_t>(s)))
            pairField = records[recordIndex - 2 * width].field;
          else
            pairField = false;
        }
      }
      const bool fieldMb = mbaff && pairField;
      const Place p = placeOf(column, recordRow, fieldMb);
      const Coded kind =
          mbaff ? pairKinds[address & 1]
                : decide(picture.fieldKinds[(address + input.frame) % picture.fieldKinds.size()], column, recordRow, p);
      Record& record = records[recordIndex];
      // Clears the counts before coding, so blocks that are not written read as 0 for later
      // neighbours.
      record = Record{};
      record.slice = static_cast<int32_t>(s);
      record.field = fieldMb;

      // Levels of a residual macroblock: a DC level in some 4x4 blocks.
      MbLevels levels;
      MbResidual residual;
      uint32_t cbpLuma = 0;
      if (kind == Coded::Residual) {
        for (int block = 0; block < 16; ++block) {
          const uint32_t h = hash(recordIndex, 16 + block);
          // Leaves out about a third of the blocks. Others get one level from 1 to 4 with a sign,
          // both from higher bits of the same hash.
          if (h % 3 == 0) continue;
          levels.luma[block][0] = static_cast<int16_t>(((h >> 8) & 1 ? -1 : 1) * (1 + (h >> 9) % 4));
          // One bit per 8x8 block: raster block 6 sets bit 0 * 2 + (2 >> 1) = 1.
          cbpLuma |= 1u << ((block >> 3) * 2 + ((block & 3) >> 1));
        }
        residualOf(levels, false, setup_.qp, residual);
      }
      // Runs for skipped macroblocks too, before the loop moves on, since they also change the
      // frame and the hand-up.
      reconstruct(kind, p, recordIndex, kind == Coded::Residual ? &residual : nullptr);
      ++kinds[static_cast<int>(kind)];

      // The syntax.
      if (kind == Coded::Skip) {
        ++skipRun;
        previousSkipped = true;
        continue;
      }
      if (!part.intra) bits.writeUe(skipRun);
      skipRun = 0;
      // The flag is sent once per pair: with the top macroblock, or with the bottom one if the top
      // was skipped.
      if (mbaff && (isTop || previousSkipped)) bits.writeFlag(fieldMb);
      previousSkipped = false;
      const bool mayUseBase = setup_.scalable && base != nullptr && inWindow(column, recordRow);
      const bool baseMode = kind == Coded::IntraBase || kind == Coded::Inherit || kind == Coded::InheritResidual;
      if (mayUseBase) bits.writeFlag(baseMode);
      const bool residualPredictionCoded = setup_.scalable && base != nullptr && !part.intra;
      if (kind == Coded::Pcm) {
        // I_PCM has a different type number in each slice type, as intra types follow the inter
        // types in P slices. The raw samples then start at a byte boundary.
        bits.writeUe(part.intra ? IPcmMbTypeInI : IPcmMbTypeInP);
        bits.writeAlignmentZeros();
        uint8_t samples[384];
        forEachSample<uint8_t>(p.column, p.lumaY, p.chromaY, p.step, lumaWidth,
                               [&](int c, size_t at, int i) { samples[i] = input.source->planes[c][at]; });
        bits.writeBytes(samples, sizeof samples);
        // CAVLC treats an I_PCM neighbour as having 16 coefficients in each block, although none
        // were coded.
        std::fill(std::begin(record.totalCoeff), std::end(record.totalCoeff), uint8_t{16});
        continue;
      }
      if (baseMode) {
        // Base-mode macroblocks send no levels of their own, so their coefficient counts stay 0
        // for the neighbours.
        bits.writeUe(codedBlockPatternCodeNum(0, false));
        if (residualPredictionCoded) bits.writeFlag(kind == Coded::InheritResidual);
        continue;
      }
      // P_L0_16x16 without motion: the vector predictor is zero (every vector of the layer is).
      bits.writeUe(0);
      if (mayUseBase) bits.writeFlag(false);  // motion_prediction_flag
      if (fieldMb) bits.writeFlag(true);      // ref_idx 0 of two field references: te() of one bit
      bits.writeSe(0);
      bits.writeSe(0);
      bits.writeUe(codedBlockPatternCodeNum(cbpLuma, false));
      // With no coded luma block there is nothing to quantise, so the QP change is left out as
      // well.
      if (cbpLuma != 0) bits.writeSe(0);  // mb_qp_delta
      if (residualPredictionCoded) bits.writeFlag(false);
      const Position position{column, recordRow, fieldMb, static_cast<int32_t>(s)};
      for (int k = 0; k < 16; ++k) {
        const int block = kBlockOrder[k];
        if ((cbpLuma & (1u << ((block >> 3) * 2 + ((block & 3) >> 1)))) == 0) continue;
        // The context has to be computed before the block is written, and the returned count
        // stored at once, because the next block may use it as neighbour A or B.
        const int nC = lumaNc(position, record, block);
        record.totalCoeff[block] = static_cast<uint8_t>(writeResidualBlock(bits, levels.luma[block], 16, nC));
      }
    }
    // Skips at the end of a slice have no coded macroblock behind them to carry the run.
    if (skipRun != 0) bits.writeUe(skipRun);
    bits.writeTrailingBits();
    slices.push_back(std::move(coded));
  }
  const char* structure = field ? (part.parity == 1 ? "bottom" : "top") : mbaff ? "mbaff" : "frame";
  // One line per frame or field. The counters follow the order of Coded, and the mode is a dash
  // when there is no base layer.
  listing_ += "picture d=" + std::to_string(setup_.dependencyId) +
              (setup_.qualityLevel > 0 ? " q=" + std::to_string(setup_.qualityLevel) : std::string()) + " frame=" + std::to_string(input.frame) +
              " part=" + std::to_string(part.index) + " structure=" + structure +
              " mode=" + (base != nullptr ? std::to_string(mode) : std::string("-")) + " pcm=" + std::to_string(kinds[0]) +
              " skip=" + std::to_string(kinds[1]) + " res=" + std::to_string(kinds[2]) +
              " intra_base=" + std::to_string(kinds[3]) + " inherit=" + std::to_string(kinds[4]) +
              " inherit_res=" + std::to_string(kinds[5]) + "\n";
  return true;
}

// ---------------------------------------------------------------------------------------------
// The synthesizer's side.

bool Synthesizer::prepareFieldLayer(LayerState& layer, LayerSetup& setup, std::string& error) {
  // Checks the combination of settings first and writes to `setup` only after these checks have
  // passed. One picture override with fields is enough to make the whole layer interlaced.
  const LayerSettings& s = layer.settings;
  const std::string name = "data=interlaced layer " + std::to_string(layer.d);
  bool fieldPairs = s.picture.structure != PictureStructure::Frame;
  for (const auto& [frame, picture] : layer.pictures) fieldPairs = fieldPairs || picture.structure != PictureStructure::Frame;
  // An explicit setting wins; a negative one means that progressive coding is derived from the
  // absence of field pairs and MBAFF. The next test catches an explicit 1 that contradicts them.
  const bool frameMbsOnly = s.frameMbsOnly >= 0 ? s.frameMbsOnly == 1 : !(fieldPairs || s.mbaff);
  if (frameMbsOnly && (fieldPairs || s.mbaff)) {
    error = name + ": field pairs and MBAFF frames need frame_mbs_only=0";
    return false;
  }
  // Fields and pairs take macroblock rows two at a time, so an odd number of rows would leave a
  // last row without a partner.
  if (!frameMbsOnly && layer.heightInMbs % 2 != 0) {
    error = name + ": an interlaced layer's height must be a multiple of 32";
    return false;
  }
  // The models assume unfiltered pictures; a deblocked layer (whose pictures its twin gives)
  // has no layer above it that predicts from it.
  if (s.deblocking && layer.baseD >= 0) {
    error = name + ": a deblocked layer (deblocking=1) has no base layer";
    return false;
  }
  if (s.sliceGroups.numGroups > 1 || s.qualityLevels > 1 || s.picture.redundantPictures > 0) {
    error = name + ": one slice group, one quality level, no redundant pictures";
    return false;
  }
  // The coder reads its base through a FieldLayerCoder's hand-ups, which only a data=interlaced
  // layer has.
  if (layer.baseD >= 0) {
    const LayerState& base = *layers_[static_cast<size_t>(layer.baseD)];
    if (base.fromAvcBase || base.settings.data != MbDataKind::Interlaced) {
      error = name + " predicts only from a data=interlaced layer";
      return false;
    }
    if (base.settings.deblocking) {
      error = name + " predicts from a deblocked layer, whose pictures the models do not compute";
      return false;
    }
  }
  setup.frameMbsOnly = frameMbsOnly;
  setup.mbaff = s.mbaff;
  // Lets frame slices carry the distance between their two fields' order counts, which codePart
  // sets to 1.
  setup.picOrderPresent = true;
  // Fields predict from the previous frame's field of their parity: two frames stay references.
  setup.numRefFrames = std::max(s.numRefFrames, 2u);
  if (s.avc && s.profile == 0 && !frameMbsOnly) setup.profile = 77;  // interlaced coding needs Main
  FieldLayerCoder::Setup coderSetup;
  coderSetup.widthInMbs = layer.widthInMbs;
  coderSetup.heightInMbs = layer.heightInMbs;
  coderSetup.frameMbsOnly = frameMbsOnly;
  coderSetup.mbaff = s.mbaff;
  coderSetup.scalable = !s.avc;
  coderSetup.qp = s.qp;
  coderSetup.seed = description_.stream.seed;
  coderSetup.dependencyId = layer.d;
  coderSetup.maxPocLsb = 1u << s.log2MaxPocLsb;
  layer.fieldCoder = std::make_unique<FieldLayerCoder>(coderSetup);
  return prepareQualityLayer(layer, error);
}

// A quality enhancement (quality_level 1) of the same size over the layer's pictures: a coder of
// its own whose base is the layer's coder, in the same sequence.
bool Synthesizer::prepareQualityLayer(LayerState& layer, std::string& error) {
  const LayerSettings& s = layer.settings;
  // A quality coder is created if any picture asks for an enhancement; buildQualitySlices handles
  // the pictures without one.
  bool quality = !s.picture.qualityKinds.empty();
  for (const auto& [frame, picture] : layer.pictures) quality = quality || !picture.qualityKinds.empty();
  if (!quality) return true;
  const std::string name = "data=interlaced layer " + std::to_string(layer.d);
  if (s.avc || s.extendedSpatial != 0 || s.deblocking) {
    error = name + ": a quality enhancement (quality_mbs) needs a scalable layer without ess and deblocking";
    return false;
  }
  for (const auto& other : layers_)
    if (other.get() != &layer && other->baseD == static_cast<int>(layer.d)) {
      error = name + ": no layer predicts from a layer with a quality enhancement (quality_mbs)";
      return false;
    }
  // Shares size, QP and coding tools with the layer's coder, so both produce the same part
  // structure for a picture.
  FieldLayerCoder::Setup qualitySetup = layer.fieldCoder->setup();
  qualitySetup.qualityLevel = 1;
  qualitySetup.seed = qualitySetup.seed + 1;  // other macroblock choices than the layer's own
  layer.qualityCoder = std::make_unique<FieldLayerCoder>(qualitySetup);
  return true;
}

// The quality enhancement of the access unit: its slices (quality_level 1, base_id the layer's
// own quality 0, the same size) after those of each part of the layer's picture.
bool Synthesizer::buildQualitySlices(LayerState& layer, const FieldLayerCoder::Input& input, std::vector<Unit>& units,
                                     std::string& error) {
  const PictureSettings& picture = *input.picture;
  if (!layer.qualityCoder) return true;
  // Without an enhancement the layer's picture stays the one the next enhancement predicts from.
  if (picture.qualityKinds.empty()) {
    layer.qualityCoder->replaceFrame(layer.fieldCoder->frame());
    return true;
  }
  // The quality coder reads its pattern from fieldKinds, so a copy of the settings carries the
  // quality kinds there and everything else stays equal.
  PictureSettings qualityPicture = picture;
  qualityPicture.fieldKinds = picture.qualityKinds;
  FieldLayerCoder::Input q = input;
  q.picture = &qualityPicture;
  q.base.nal.quality_level = 1;
  q.base.nal.layer_base_flag = false;
  q.base.baseDependencyId = static_cast<int>(layer.d);
  q.base.baseQualityLevel = 0;
  // The layer's coder must already have coded this access unit, because its hand-ups are the base
  // here.
  q.baseLayer = layer.fieldCoder.get();
  LayerGeometry& g = q.geometry;
  // Starts from a default geometry so that no window of the spatial prediction carries over. Equal
  // sizes and equal phases make positionOf return 16 * i, so samples are taken over without
  // filtering.
  g = LayerGeometry{};
  g.baseWidth = g.width = g.windowWidth = layer.widthInMbs * 16;
  g.baseHeight = g.height = g.windowHeight = layer.heightInMbs * 16;
  // The cast comes before the subtraction, so a stored 0 becomes phase -1 instead of wrapping
  // around.
  g.chromaPhaseX = g.baseChromaPhaseX = static_cast<int32_t>(layer.settings.chromaPhasePlus1[0]) - 1;
  g.chromaPhaseY = g.baseChromaPhaseY = static_cast<int32_t>(layer.settings.chromaPhasePlus1[1]) - 1;
  std::vector<FieldLayerCoder::CodedSlice> coded;
  if (!layer.qualityCoder->code(*layer.syntax, q, coded, error)) return false;
  for (FieldLayerCoder::CodedSlice& slice : coded) {
    Unit unit;
    h264::appendNalUnitHeader(slice.fields.nal, unit.bytes);
    h264::appendWithEmulationPrevention(slice.bits.bytes().data(), slice.bits.bytes().size(), unit.bytes);
    unit.type = slice.fields.nal.nal_unit_type;
    unit.dependencyId = layer.d;
    unit.temporalLevel = slice.fields.nal.temporal_level;
    unit.qualityLevel = 1;
    unit.layerData = true;
    unit.fieldPart = slice.part;
    // After the layer's own slices of the same part.
    auto place = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.fieldPart > slice.part; });
    units.insert(place, std::move(unit));
  }
  if (writing_ && listing_.is_open()) listing_ << layer.qualityCoder->takeListing();
  layer.qualityCoder->takeListing();
  // Passes the enhanced picture to the layer's coder as its frame, which buildFieldLayerSlices
  // reads next as the layer's decoded picture.
  layer.fieldCoder->replaceFrame(layer.qualityCoder->frame());
  return true;
}

// The twin of a data=interlaced layer without a base: the same pictures as a plain AVC stream
// (the layer's own slices for an AVC layer), with the same macroblocks and the same filter.
bool Synthesizer::openFieldTwin(LayerState& layer, const std::string& path, std::string& error) {
  if (layer.baseD >= 0) {
    error = "the twin of data=interlaced layer " + std::to_string(layer.d) + " is written only for a layer without a base";
    return false;
  }
  LayerSetup setup = layer.setup;
  // Chooses the profile from the coding tools instead of the layer's own setting: 66 for
  // progressive layers and 77 where interlaced coding is used.
  setup.profile = setup.frameMbsOnly ? 66 : 77;
  setup.spsId = 0;
  setup.ppsId = 0;
  setup.extendedSpatial = 0;
  layer.twinSyntax = makeLayerSyntax(setup, error);
  if (!layer.twinSyntax) return false;
  // Seed and layer number stay those of the layer, so hash and decide lead to the same
  // macroblocks; only the scalable syntax is turned off.
  FieldLayerCoder::Setup coderSetup = layer.fieldCoder->setup();
  coderSetup.scalable = false;
  layer.fieldTwinCoder = std::make_unique<FieldLayerCoder>(coderSetup);
  layer.twin = std::make_unique<StreamOutput>();
  if (!layer.twin->open(path, error)) return false;
  // The parameter sets go first, since the slices that follow refer to them.
  for (const std::vector<uint8_t>* unit : {&spsUnit(*layer.twinSyntax), &ppsUnit(*layer.twinSyntax)})
    if (!layer.twin->write(*unit, 4, 0)) {
      error = "writing " + path + " failed";
      return false;
    }
  return true;
}

bool Synthesizer::buildFieldLayerSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                        uint32_t frame, std::vector<Unit>& units, std::string& error) {
  const LayerSettings& s = layer.settings;
  // The source buffer is allocated on first use and then filled again for each picture.
  if (layer.source.width != layer.widthInMbs * 16) layer.source.allocate(layer.widthInMbs * 16, layer.heightInMbs * 16);
  if (!samples_.fill(picture.samples, frame, layer.source, error)) return false;
  FieldLayerCoder::Input input;
  input.picture = &picture;
  input.base = base;
  // Slice type 2 is intra, and this coder treats each intra picture as an IDR picture.
  input.idr = base.slice_type == 2;
  input.frame = frame;
  // Without an explicit POC the order counts from the last IDR picture, so it starts again at 0
  // there.
  input.order = picture.poc >= 0 ? static_cast<uint32_t>(picture.poc) : frame - layer.lastIdrFrame;
  input.source = &layer.source;
  input.bottomFieldCoincided = s.baseBotFieldCoincided;
  if (!s.avc) {
    input.base.nal.layer_base_flag = layer.baseD < 0;
    input.base.nal.tl0_pic_idx_present_flag = s.tl0PicIdx;
    input.base.baseDependencyId = layer.baseD;
    input.base.baseQualityLevel = layer.baseQ;
    applyScalableControls(s, picture, input.base);
  }
  if (layer.baseD >= 0) {
    const LayerState& baseLayer = *layers_[static_cast<size_t>(layer.baseD)];
    // modelFrame is set only after a layer has been coded completely, so this also enforces that
    // layers are built from the base upwards.
    if (baseLayer.modelFrame != static_cast<int64_t>(frame)) {
      error = "layer " + std::to_string(layer.d) + ": its base layer has no picture in access unit " +
              std::to_string(frame);
      return false;
    }
    if (!geometryOf(layer, picture, input.geometry, error)) return false;
    input.baseLayer = baseLayer.fieldCoder.get();
  }
  std::vector<FieldLayerCoder::CodedSlice> coded;
  if (!layer.fieldCoder->code(*layer.syntax, input, coded, error)) return false;
  for (FieldLayerCoder::CodedSlice& slice : coded) {
    Unit unit;
    h264::appendNalUnitHeader(slice.fields.nal, unit.bytes);
    h264::appendWithEmulationPrevention(slice.bits.bytes().data(), slice.bits.bytes().size(), unit.bytes);
    unit.type = slice.fields.nal.nal_unit_type;
    unit.dependencyId = layer.d;
    unit.temporalLevel = base.nal.temporal_level;
    unit.layerData = true;
    // appendWithCompanion may add more than the slice itself, so all units from here on get the
    // part number that buildQualitySlices sorts by.
    const size_t first = units.size();
    if (s.avc) {
      if (!appendWithCompanion(layer, slice.fields, std::move(unit), units, error)) return false;
    } else {
      units.push_back(std::move(unit));
    }
    for (size_t i = first; i < units.size(); ++i) units[i].fieldPart = slice.part;
  }
  if (writing_ && listing_.is_open()) listing_ << layer.fieldCoder->takeListing();
  layer.fieldCoder->takeListing();
  // Has to come before the model is read, because an enhancement replaces the frame that
  // fieldCoder returns.
  if (!buildQualitySlices(layer, input, units, error)) return false;
  layer.model = layer.fieldCoder->frame();
  layer.modelFrame = frame;
  writeDecodedPicture(layer, layer.model);
  if (layer.fieldTwinCoder && writing_) {
    // The twin codes the same input with a plain NAL header, keeping only the reference
    // importance. Its slices go straight to its own stream and not into `units`.
    FieldLayerCoder::Input twin = input;
    twin.base.nal = h264::NalUnitHeader{};
    twin.base.nal.nal_ref_idc = base.nal.nal_ref_idc;
    std::vector<FieldLayerCoder::CodedSlice> twinSlices;
    if (!layer.fieldTwinCoder->code(*layer.twinSyntax, twin, twinSlices, error)) return false;
    layer.fieldTwinCoder->takeListing();
    for (FieldLayerCoder::CodedSlice& slice : twinSlices) {
      std::vector<uint8_t> bytes;
      h264::appendNalUnitHeader(slice.fields.nal, bytes);
      h264::appendWithEmulationPrevention(slice.bits.bytes().data(), slice.bits.bytes().size(), bytes);
      if (!layer.twin->write(bytes, 4, 0)) {
        error = "writing the twin stream of layer " + std::to_string(layer.d) + " failed";
        return false;
      }
    }
  }
  return true;
}

}  // namespace synth
