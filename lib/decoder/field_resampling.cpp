/*
 * Plans the resampling between pictures of different frame structure and fills the lines that a
 * single-field pass leaves open. The interlace mode becomes one or two passes, each with its own
 * copy of the resize record scaled to what it reads and writes; the axis functions work from that
 * copy, and the plan check uses them to refuse a pass. When the plan names a completing parity,
 * that field must be in the frame before the completion functions run, since they interpolate the
 * other lines from it in place.
 */
#include "decoder/field_resampling.h"

#include <algorithm>

#include "decoder/resampling_planes.h"
#include "reconstruction/small_math.h"

namespace h264 {

namespace {

// The two sides are halved independently: from a base frame of 288 rows to a field of a 576-row
// window, the input height stays 288 and the output height becomes 288. Horizontal values stay as
// they are, since a field has the frame's columns.
ResamplingPass makePass(const ResizeParameters& p, int32_t baseParity, int32_t targetParity) {
  ResamplingPass pass;
  pass.baseParity = baseParity;
  pass.targetParity = targetParity;
  pass.geometry = p;
  if (baseParity >= 0) pass.geometry.m_iInHeight = p.m_iInHeight / 2;
  if (targetParity >= 0) {
    pass.geometry.m_iPosY = p.m_iPosY / 2;
    pass.geometry.m_iOutHeight = p.m_iOutHeight / 2;
    pass.geometry.m_iGlobHeight = p.m_iGlobHeight / 2;
  }
  // A phase of -1 gives -2 for a frame, -2 for a top field and 0 for a bottom field.
  auto fieldPhase = [](int32_t phase, int32_t parity) { return parity < 0 ? 2 * phase : phase + (parity ? 1 : -1); };
  pass.chromaRowPhase = fieldPhase(p.m_iChromaPhaseY, targetParity);
  pass.baseChromaRowPhase = fieldPhase(p.m_iBaseChromaPhaseY, baseParity);
  return pass;
}

// The field rows (of the completing field) that the line of the other parity between them
// reads, clamped to the window's field rows [first, last]: taps rows j - 2 .. j + 3 around the
// line below field row j of a top field, j - 3 .. j + 2 around the line above row j of a bottom
// field.
struct CompletionTaps {
  int32_t rows[6];
};

CompletionTaps completionTaps(int32_t j, int32_t parity, int32_t first, int32_t last) {
  CompletionTaps t;
  // Either start puts the two rows nearest the missing line at taps 2 and 3, which the chroma and
  // residual means rely on. For a top field with j = 8 and a window of field rows 8 to 23, rows 6
  // to 11 become 8, 8, 8, 9, 10, 11.
  const int32_t start = parity == 0 ? j - 2 : j - 3;
  for (int32_t k = 0; k < 6; ++k) t.rows[k] = std::clamp(start + k, first, last);
  return t;
}

// Fills the lines of the other parity: inside the window by interpolate(rows of the field at
// the six taps, window width, line), elsewhere with outside.
template <typename Sample, typename Interpolate>
void completePlane(Sample* plane, int32_t stride, const PlaneGeometry& g, int32_t parity, Sample outside,
                   Interpolate interpolate) {
  // Both ends are inclusive: posY 16 and outHeight 32 give field rows 8 to 23. An empty window
  // puts last below first, so each line takes the fill branch and the clamp never gets a reversed
  // range.
  const int32_t first = g.posY / 2;
  const int32_t last = (g.posY + g.outHeight) / 2 - 1;
  const Sample* rows[6];
  for (int32_t j = 0; j < g.height / 2; ++j) {
    // Writes go to lines of the other parity and reads come from lines of the given one, so no
    // interpolated line feeds a later one.
    Sample* line = plane + static_cast<ptrdiff_t>(2 * j + 1 - parity) * stride;
    if (j < first || j > last || g.outWidth <= 0) {
      std::fill(line, line + g.width, outside);
      continue;
    }
    const CompletionTaps taps = completionTaps(j, parity, first, last);
    for (int32_t k = 0; k < 6; ++k) rows[k] = plane + static_cast<ptrdiff_t>(2 * taps.rows[k] + parity) * stride + g.posX;
    std::fill(line, line + g.posX, outside);
    interpolate(rows, g.outWidth, line + g.posX);
    std::fill(line + g.posX + g.outWidth, line + g.width, outside);
  }
}

}  // namespace

ResamplingPlan resamplingPlan(const ResizeParameters& p) {
  ResamplingPlan plan;
  const int32_t mode = p.m_iInterlaceMode;
  if (mode <= 0) {
    plan.passes[0] = makePass(p, -1, -1);
  } else if (mode == 1) {
    plan.passes[0] = makePass(p, 0, 0);
    plan.passes[1] = makePass(p, 1, 1);
    plan.passCount = 2;
  } else if (mode <= 3) {
    plan.completingParity = mode - 2;
    plan.passes[0] = makePass(p, -1, plan.completingParity);
  } else {
    plan.completingParity = mode >= 6 ? 1 : 0;
    plan.passes[0] = makePass(p, plan.completingParity, plan.completingParity);
  }
  return plan;
}

AxisScaling passLumaColumns(const ResamplingPass& pass) { return lumaColumns(pass.geometry); }
AxisScaling passLumaRows(const ResamplingPass& pass) { return lumaRows(pass.geometry); }
AxisScaling passChromaColumns(const ResamplingPass& pass) { return chromaColumns(pass.geometry); }
AxisScaling passChromaRows(const ResamplingPass& pass) {
  // Chroma has half the luma rows of the pass: a window of 32 frame rows gives a field pass 16
  // luma and 8 chroma rows. The phases come from the pass, because those in the copied record are
  // not adjusted for parity.
  return {pass.geometry.m_iInHeight / 2, pass.geometry.m_iOutHeight / 2, true, pass.chromaRowPhase,
          pass.baseChromaRowPhase, true};
}

// Stops at the first pass refused and leaves cause untouched when the plan is accepted. Heights of
// a field pass are already halved here, which is why the first message doubles them back to frame
// rows.
Status checkResamplingPlan(const ResamplingPlan& plan, std::string& cause) {
  for (int32_t i = 0; i < plan.passCount; ++i) {
    const ResamplingPass& pass = plan.passes[i];
    const ResizeParameters& g = pass.geometry;
    // A field's chroma rows are a quarter of the frame's luma rows.
    if (pass.targetParity >= 0 && ((g.m_iPosY | g.m_iOutHeight | g.m_iGlobHeight) & 1) != 0) {
      cause = "the window rows " + std::to_string(2 * g.m_iPosY) + ".." + std::to_string(2 * (g.m_iPosY + g.m_iOutHeight)) +
              " are not whole chroma rows of an enhancement field";
      return Failed;
    }
    // A base frame of 48 rows has fields of 24 and is refused; one of 64 rows has fields of 32 and
    // passes.
    if (pass.baseParity >= 0 && (g.m_iInHeight % 16) != 0) {
      cause = "a base field of " + std::to_string(g.m_iInHeight) + " rows is not made of whole macroblocks";
      return Failed;
    }
    if (g.m_iOutHeight <= 0 || g.m_iInHeight <= 0) {
      cause = "a resampling pass without rows";
      return Failed;
    }
    if (!AxisPositions(passLumaRows(pass)).stepFits() || !AxisPositions(passChromaRows(pass)).stepFits()) {
      cause = "the " + std::to_string(g.m_iOutHeight) + " window rows of " +
              (pass.targetParity >= 0 ? std::string("an enhancement field") : std::string("the enhancement frame")) +
              " are below half the " + std::to_string(g.m_iInHeight) + " rows of the base " +
              (pass.baseParity >= 0 ? "field" : "frame");
      return Failed;
    }
    if (!AxisPositions(passLumaColumns(pass)).stepFits() || !AxisPositions(passChromaColumns(pass)).stepFits()) {
      cause = "the window columns have no position step for the base layer";
      return Failed;
    }
  }
  return Ok;
}

void completeTextureFrame(const TexturePlanes& frame, const ResizeParameters& p, int32_t parity) {
  for (int32_t c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    if (c == 0) {
      completePlane(componentPlane(frame, c), componentStride(frame, c), g, parity, uint8_t{128},
                    [](const uint8_t* const* rows, int32_t width, uint8_t* out) {
                      for (int32_t x = 0; x < width; ++x) {
                        // The weights add up to 32, hence the rounding 16 and the shift by 5: six
                        // samples of 100 give 3216 >> 5 = 100. The negative weights can push the
                        // result outside 0 to 255, so it needs the clip.
                        const int32_t sum = rows[0][x] - 5 * rows[1][x] + 20 * rows[2][x] + 20 * rows[3][x] -
                                            5 * rows[4][x] + rows[5][x];
                        // A negative sum gives at most 0 either way: the shift matches the
                        // truncating division after the clip.
                        out[x] = clipSample((sum + 16) >> 5);
                      }
                    });
    } else {
      completePlane(componentPlane(frame, c), componentStride(frame, c), g, parity, uint8_t{128},
                    [](const uint8_t* const* rows, int32_t width, uint8_t* out) {
                      for (int32_t x = 0; x < width; ++x)
                        out[x] = static_cast<uint8_t>((rows[2][x] + rows[3][x] + 1) >> 1);
                    });
    }
  }
}

// Luma takes the two-row mean here as well, unlike the texture. Rows of 3 and 4 give 8 / 2 = 4,
// and rows of -2 and -2 give -3 / 2 = -1.
void completeResidualFrame(const ResidualPlanes& frame, const ResizeParameters& p, int32_t parity) {
  for (int32_t c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    completePlane(componentPlane(frame, c), componentStride(frame, c), g, parity, int16_t{0},
                  [](const int16_t* const* rows, int32_t width, int16_t* out) {
                    // The two nearest field rows are taps 2 and 3; the mean truncates toward zero.
                    for (int32_t x = 0; x < width; ++x)
                      out[x] = static_cast<int16_t>((int32_t{rows[2][x]} + rows[3][x] + 1) / 2);
                  });
  }
}

}  // namespace h264
