/*
 * Does the sample arithmetic for refined pictures and passes refinement slices to their decoder.
 * The macroblock functions share one helper that visits the luma, Cb and Cr blocks in a fixed
 * order, and a running index pairs the blocks of different views. The plane functions work on
 * whole pictures and size their 16-bit output before filling it. Sums are formed in 32 bits and
 * clamped to the range of the target, so large residuals saturate and do not wrap.
 */
#include "decoder/refined_picture.h"

#include <algorithm>

#include "reconstruction/refinement_decoder.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// The samples of one macroblock of a view: the luma block and the two chroma blocks.
template <typename Sample, typename F>
void forMbBlocks(const PlanesView<Sample>& view, int32_t column, int32_t row, F&& f) {
  // Column and row count macroblocks, and chroma has half the luma size in both directions. Column
  // 2, row 1 starts at luma sample (32, 16) and at chroma sample (16, 8).
  f(view.luma + 16 * row * view.lumaStride + 16 * column, view.lumaStride, 16);
  f(view.cb + 8 * row * view.chromaStride + 8 * column, view.chromaStride, 8);
  f(view.cr + 8 * row * view.chromaStride + 8 * column, view.chromaStride, 8);
}

}  // namespace

// target = clip(residual + prediction) over one macroblock.
namespace {

// The prediction may be 8-bit texture or 16-bit residual samples, hence the template. Block
// pointers and strides of both inputs are collected first, since each view has its own sample type
// and stride; the last pass then walks the target and uses i to pick the matching block.
template <typename PredictionSample>
void addAndClip(const ResidualPlanes& residual, const PlanesView<PredictionSample>& prediction,
                const TexturePlanes& target, int32_t column, int32_t row) {
  const int16_t* r[3];
  int32_t rs[3];
  const PredictionSample* p[3];
  int32_t ps[3];
  int i = 0;
  forMbBlocks(residual, column, row, [&](const int16_t* s, int32_t stride, int32_t) {
    r[i] = s;
    rs[i++] = stride;
  });
  i = 0;
  forMbBlocks(prediction, column, row, [&](const PredictionSample* s, int32_t stride, int32_t) {
    p[i] = s;
    ps[i++] = stride;
  });
  // The index starts again at luma for every pass; without the reset the blocks would be paired
  // wrongly and the arrays overrun.
  i = 0;
  forMbBlocks(target, column, row, [&](uint8_t* t, int32_t stride, int32_t size) {
    // A residual of -30 on a prediction of 20 gives -10 and is stored as 0; a sum of 300 is stored
    // as 255.
    for (int32_t y = 0; y < size; ++y)
      for (int32_t x = 0; x < size; ++x)
        t[y * stride + x] =
            static_cast<uint8_t>(std::clamp(int32_t{r[i][y * rs[i] + x]} + p[i][y * ps[i] + x], 0, 255));
    ++i;
  });
}

}  // namespace

void addPredictionAndClip(const ResidualPlanes& residual, const TexturePlanes& prediction, const TexturePlanes& target,
                          int32_t column, int32_t row) {
  addAndClip(residual, prediction, target, column, row);
}

void addPredictionAndClip(const ResidualPlanes& residual, const ResidualPlanes& prediction, const TexturePlanes& target,
                          int32_t column, int32_t row) {
  addAndClip(residual, prediction, target, column, row);
}

void clearMbResidual(const ResidualPlanes& view, int32_t column, int32_t row) {
  forMbBlocks(view, column, row, [](int16_t* s, int32_t stride, int32_t size) {
    // Rows are filled one at a time because the stride spans the whole plane, and one long fill
    // would run into neighbouring macroblocks.
    for (int32_t y = 0; y < size; ++y) std::fill(s + y * stride, s + y * stride + size, int16_t{0});
  });
}

// plane += other over one macroblock.
void addMbResidual(const ResidualPlanes& into, const ResidualPlanes& from, int32_t column, int32_t row) {
  // The source blocks are remembered by component so that the second pass can read each one beside
  // its target block.
  const int16_t* f[3];
  int32_t fs[3];
  int i = 0;
  forMbBlocks(from, column, row, [&](const int16_t* s, int32_t stride, int32_t) {
    f[i] = s;
    fs[i++] = stride;
  });
  i = 0;
  forMbBlocks(into, column, row, [&](int16_t* t, int32_t stride, int32_t size) {
    for (int32_t y = 0; y < size; ++y)
      for (int32_t x = 0; x < size; ++x)
        t[y * stride + x] = static_cast<int16_t>(
            std::clamp(int32_t{t[y * stride + x]} + f[i][y * fs[i] + x], -32768, 32767));
    ++i;
  });
}

namespace {

// The pointers address the first visible sample, so negative rows and columns reach into the
// margins; all three planes need margins at least this wide. Two 8-bit samples differ by -255 to
// 255, which fits the output without clamping.
void differencePlane(const uint8_t* a, int32_t aStride, const uint8_t* b, int32_t bStride, int16_t* out,
                     int32_t outStride, int32_t width, int32_t height, int32_t marginX, int32_t marginY) {
  for (int32_t y = -marginY; y < height + marginY; ++y) {
    // The row is widened before the multiplication so that the offset, negative in the top margin,
    // is computed at pointer width.
    const uint8_t* ra = a + static_cast<intptr_t>(y) * aStride;
    const uint8_t* rb = b + static_cast<intptr_t>(y) * bStride;
    int16_t* ro = out + static_cast<intptr_t>(y) * outStride;
    for (int32_t x = -marginX; x < width + marginX; ++x) ro[x] = static_cast<int16_t>(int32_t{ra[x]} - rb[x]);
  }
}

}  // namespace

Status pictureDifference(const TexturePlanes& enhanced, const TexturePlanes& base, SampleBuffer& out) {
  // Missing or differently sized pictures are refused before out is created, so its earlier
  // content is left alone.
  if (enhanced.empty() || base.empty() || enhanced.width != base.width || enhanced.height != base.height)
    return Failed;
  H264_RETURN_ON_ERROR(out.create(enhanced.width, enhanced.height));
  const ResidualPlanes o = out.planes();
  const int32_t mx = BufferLayout::LumaMarginX, my = BufferLayout::LumaMarginY;
  differencePlane(enhanced.luma, enhanced.lumaStride, base.luma, base.lumaStride, o.luma, o.lumaStride, o.width,
                  o.height, mx, my);
  // Chroma halves the margins along with the picture size, so the same picture area is covered in
  // all three planes.
  differencePlane(enhanced.cb, enhanced.chromaStride, base.cb, base.chromaStride, o.cb, o.chromaStride, o.width / 2,
                  o.height / 2, mx / 2, my / 2);
  differencePlane(enhanced.cr, enhanced.chromaStride, base.cr, base.chromaStride, o.cr, o.chromaStride, o.width / 2,
                  o.height / 2, mx / 2, my / 2);
  return Ok;
}

Status widenPlanes(const TexturePlanes& from, SampleBuffer& out) {
  if (from.empty()) return Failed;
  H264_RETURN_ON_ERROR(out.create(from.width, from.height));
  const ResidualPlanes o = out.planes();
  const uint8_t* planes[3] = {from.luma, from.cb, from.cr};
  int16_t* targets[3] = {o.luma, o.cb, o.cr};
  // Only the visible area is written. Unlike pictureDifference, this leaves the margins of out
  // unfilled, so a reader that needs them has to extend the borders first.
  for (int c = 0; c < 3; ++c) {
    const int32_t w = c == 0 ? o.width : o.width / 2, h = c == 0 ? o.height : o.height / 2;
    const int32_t fs = c == 0 ? from.lumaStride : from.chromaStride, ts = c == 0 ? o.lumaStride : o.chromaStride;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) targets[c][y * ts + x] = planes[c][y * fs + x];
  }
  return Ok;
}

Status decodeRefinementInto(RefinementDecoder& refinement, SliceHeader& open, const SliceHeader& slice,
                            BitReadBuffer& bits, bool keyP, std::string& cause) {
  // These settings go into the open header before the slice is decoded. Motion refinement is
  // prepared once: later slices of quality_level 1 find it done and skip it.
  if (keyP) {
    open.base_ref_weight_for_zero_base_block = slice.base_ref_weight_for_zero_base_block;
    open.base_ref_weight_for_zero_base_coeff = slice.base_ref_weight_for_zero_base_coeff;
    open.adaptive_ref_fgs_flag = slice.adaptive_ref_fgs_flag;
    if (slice.quality_level == 1 && !refinement.motionRefinementPrepared())
      H264_RETURN_ON_ERROR(refinement.prepareMotionRefinement());
  }
  Status status = refinement.decodeRefinementSlice(slice, bits);
  if (status != Ok) {
    // The decoder may have no reason to give, and then the general sentence stands alone without a
    // colon.
    const char* reason = refinement.failureCause();
    cause = std::string("the refinement slice cannot be decoded") +
            (reason != nullptr ? std::string(": ") + reason : std::string());
    return status;
  }
  // Reached only after a successful decode, so a slice that fails leaves the first-slice mark as
  // it was.
  refinement.clearFirstSliceMark();
  return Ok;
}

}  // namespace h264
