/*
 * Turns the levels of refinement slices into dequantised coefficients, sums them in an accumulated
 * macroblock and transforms the sum into residual samples. RefinementQuantisation has to be set
 * from a slice header first, because both the dequantisation and the final inverse transform read
 * its weights. accumulateMacroblock dequantises the refinement macroblock in place, adds its
 * coefficients with 16-bit saturation and then derives the accumulated cbp and QP.
 * addAccumulatedResidual only reads the accumulated coefficients, so it can run after any number
 * of slices.
 */
#include "reconstruction/refinement_accumulation.h"

#include <algorithm>
#include <cstring>

#include "macroblock/macroblock_copies.h"
#include "reconstruction/quant_tables.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/scaling_matrix.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

constexpr int32_t Stride = MbSampleBuffer::Stride;
constexpr int32_t kChromaOffset[2] = {CoefficientStore::CbOffset, CoefficientStore::CrOffset};

inline int16_t clampTo16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// The scale of the DC position: v(m, 0) << (qp / 6).
inline int64_t dcPositionScale(int32_t qpMod6, int32_t qpDiv6) {
  // Widened before the shift, so that the later products with a weight or a level stay in 64 bits
  // until they are clamped.
  return int64_t{kNormAdjust4x4V[qpMod6][0]} << qpDiv6;
}

// Intra16x16 is excluded even with the flag set: its luma is stored and transformed as sixteen 4x4
// blocks.
bool usesTransform8x8(const MacroblockData& mb) { return mb.transformSize8x8Flag && !isIntra16x16Mode(mb.mbMode); }

void dequantiseIntra16x16Dc(CoefficientStore& store, const RefinementQuantisation& q, const QpSet& qp,
                            MessageSink& messages) {
  // A weight of 16 cancels the shift by 4 and leaves the position scale as it is; a weight of 8
  // halves it.
  const int64_t g = (dcPositionScale(qp.mod6[0], qp.div6[0]) * q.lumaDcWeight) >> 4;
  for (int b = 0; b < 16; ++b) {
    int16_t& dc = store.coefficient[16 * b];
    const int64_t product = dc * g;
    if (product < -32768 || product > 32767) messages.printOutput("Short overflow in FGS Intra16x16 DC-coeffs.\n");
    dc = clampTo16(product);
  }
}

}  // namespace

void RefinementQuantisation::set(const SliceHeader& header) {
  const ScalingLists& lists = header.scalingLists();
  scales.build(lists);
  // 16 is the neutral weight, so flat lists need no separate path where the weights are used.
  lumaDcWeight = lists.flat ? 16 : lists.list4x4[scalingList4x4Index(true, LumaComponent)][0];
  for (int intra = 0; intra < 2; ++intra)
    for (int c = 0; c < 2; ++c)
      chromaDcWeight[intra][c] = lists.flat ? 16 : lists.list4x4[scalingList4x4Index(intra != 0, CbComponent + c)][0];
  const PictureParameterSet& pps = *header.pps();
  cbQpIndexOffset = pps.chroma_qp_index_offset;
  crQpIndexOffset = pps.crQpIndexOffset();
}

void dequantiseRefinementLevels(MacroblockData& mb, const RefinementQuantisation& q, const MbRefinementState* state,
                                bool initial, bool addAll, MessageSink& messages) {
  // An I_PCM macroblock holds levels here too: it entered refinement with zero coefficients.
  CoefficientStore& store = *mb.coefficients;
  // From here the raw levels are in both arrays; the coefficients are then overwritten. A second
  // call on the same macroblock would take dequantised values for levels.
  store.copyValuesToLevels();
  const bool intra = mb.isIntra();
  const QpSet qp = makeQpSet(std::min<int32_t>(mb.qp, 51), q.cbQpIndexOffset, q.crQpIndexOffset);
  const int16_t* levels = store.level;
  int16_t* out = store.coefficient;

  if (isIntra16x16Mode(mb.mbMode)) {
    const int16_t* scale = q.scales.scale4x4(scalingList4x4Index(true, LumaComponent), qp.mod6[0]);
    for (int b = 0; b < 16; ++b) {
      // The raw DC level is put back after the block is dequantised, because it needs the DC rule
      // applied below and must not be scaled twice.
      const int16_t dc = out[16 * b];
      static_cast<void>(dequantise4x4(levels + 16 * b, out + 16 * b, scale, qp.div6[0]));  // any AC: not needed
      out[16 * b] = dc;
    }
    dequantiseIntra16x16Dc(store, q, qp, messages);
    const uint32_t luma = intra16x16LumaCbp15(mb.mbMode) ? 15 : 0;
    mb.cbpBits = CbpBits::fromCodedBlockPattern(luma | static_cast<uint32_t>(intra16x16ChromaCbp(mb.mbMode)) << 4);
  } else if (usesTransform8x8(mb)) {
    const int16_t* scale = q.scales.scale8x8(scalingList8x8Index(intra), qp.mod6[0]);
    for (int k = 0; k < 4; ++k)
      static_cast<void>(dequantise8x8(levels + 64 * k, out + 64 * k, scale, qp.div6[0]));  // any AC: not needed
  } else {
    const int16_t* scale = q.scales.scale4x4(scalingList4x4Index(intra, LumaComponent), qp.mod6[0]);
    for (int b = 0; b < 16; ++b)
      static_cast<void>(dequantise4x4(levels + 16 * b, out + 16 * b, scale, qp.div6[0]));  // any AC: not needed
  }

  for (int c = 0; c < 2; ++c) {
    const int32_t component = CbComponent + c;
    const int16_t* scale = q.scales.scale4x4(scalingList4x4Index(intra, component), qp.mod6[component]);
    // The list weight is left out here; addAccumulatedResidual hands it to the inverse chroma DC
    // transform.
    const int64_t dcScale = dcPositionScale(qp.mod6[component], qp.div6[component]);
    for (int blk = 0; blk < 4; ++blk) {
      const int32_t first = kChromaOffset[c] + 16 * blk;
      const int16_t dc = out[first];
      static_cast<void>(dequantise4x4(levels + first, out + first, scale, qp.div6[component]));  // any AC: not needed
      // The state numbers the chroma blocks 0 to 7 across both components: block 2 of the second
      // one has its DC at ChromaOffset + 16 * 6.
      const int32_t index = MbRefinementState::ChromaOffset + 16 * (4 * c + blk);
      const bool keep = initial || addAll || (state != nullptr && state->decided(index));
      out[first] = keep ? clampTo16(dc * dcScale) : int16_t{0};
    }
  }
}

uint32_t cbpFromCoefficients(const MacroblockData& mb) {
  const CoefficientStore& store = *mb.coefficients;
  // An OR over the whole block (no early exit), which the compiler vectorises.
  auto any = [&store](int32_t first, int32_t count) {
    int16_t bits = 0;
    for (int32_t i = first; i < first + count; ++i) bits = static_cast<int16_t>(bits | store.coefficient[i]);
    return bits != 0;
  };
  uint32_t bits = 0;
  if (usesTransform8x8(mb)) {
    for (int k = 0; k < 4; ++k)
      if (any(64 * k, 64)) bits |= CbpBits::blocksOf8x8[k];
  } else {
    for (int b = 0; b < 16; ++b)
      if (any(16 * b, 16)) bits |= 1u << b;
  }
  // One coded 4x4 block is enough to set the luma cbp bit of its 8x8 block.
  for (int k = 0; k < 4; ++k)
    if (bits & CbpBits::blocksOf8x8[k]) bits |= 1u << (CbpBits::LumaCbpShift + k);
  bool ac = false;
  bool dc = false;
  for (int blk = 0; blk < 8; ++blk) {
    // Blocks 4 to 7 are reached by running on from the first component, so the second one's
    // coefficients must follow it directly.
    const int32_t first = CoefficientStore::CbOffset + 16 * blk;
    dc = dc || store.coefficient[first] != 0;
    ac = ac || any(first + 1, 15);
  }
  const uint32_t chroma = ac ? 2 : dc ? 1 : 0;
  return bits | chroma << CbpBits::ChromaCbpShift;
}

void accumulateMacroblock(MacroblockData& a, MacroblockData& r, MbRefinementState& e, const RefinementQuantisation& q,
                          bool addAll, int32_t sliceQp, bool field, MessageSink& messages) {
  // Set before dequantising, which picks the 4x4 or 8x8 luma rule from this flag; the levels must
  // be scaled by the transform of the coefficients they are added to.
  r.transformSize8x8Flag = a.transformSize8x8Flag;
  dequantiseRefinementLevels(r, q, &e, false, addAll, messages);
  if (a.isInter() && !r.baseModeFlag) {
    copyMacroblockFields(r, a);
    copyInheritedFields(r, a);
  }
  const bool transform8x8 = a.transformSize8x8Flag;
  const RefinementScan& scan = refinementScan(field);
  int16_t* to = a.coefficients->coefficient;
  const int16_t* from = r.coefficients->coefficient;
  // i counts in the state's order, while entry is the storage position for this scan and transform
  // size; the two must not be mixed.
  for (int i = 0; i < MbRefinementState::Coefficients; ++i) {
    if (!addAll && !e.decided(i)) continue;
    const int32_t entry = scan.entry(i, transform8x8);
    const int16_t v = from[entry];
    if (v == 0) continue;
    to[entry] = clampTo16(int32_t{to[entry]} + v);
    // The sign recorded is that of the value added, not of the sum.
    e.coefficientState[i] |= MbRefinementState::Significant | (v < 0 ? MbRefinementState::Negative : 0);
  }
  // Rebuilt from the sums, since an addition can also cancel a coefficient: 5 plus -5 leaves the
  // block without one.
  a.cbpBits = cbpFromCoefficients(a);
  if (e.mbFlags & MbRefinementState::HasResidual) {
    // With 100 coefficients decided, 284 / 64 adds 4 to the refinement QP; none decided adds 6,
    // and all 384 add nothing. The inner minimum keeps the difference from going negative.
    a.qp = static_cast<uint8_t>(std::min<int32_t>(r.qp + (384 - std::min<int32_t>(e.decidedCount, 384)) / 64, 51));
  } else {
    a.qp = static_cast<uint8_t>(std::clamp<int32_t>(sliceQp, 0, 51));
  }
}

void addAccumulatedResidual(const MacroblockData& mb, const RefinementQuantisation& q, MbSampleBuffer& buffer) {
  Transform transform;
  // Residual samples are signed, so they must not be clipped to the sample range.
  transform.clipEnabled = false;
  const int16_t* coefficients = mb.coefficients->coefficient;
  auto anyNonZero = [](const int16_t* c, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
      if (c[i] != 0) return true;
    return false;
  };
  int16_t* luma = buffer.luma();
  if (isIntra16x16Mode(mb.mbMode)) {
    int16_t blocks[256];
    // Works on a copy, because the transformed DC values replace the first coefficient of each
    // block while the accumulated ones must stay as they are for later slices.
    std::memcpy(blocks, coefficients, sizeof(blocks));
    int16_t dc[16];
    int16_t inverse[16];
    for (int b = 0; b < 16; ++b) dc[b] = coefficients[16 * b];
    invertScaledLumaDc(dc, inverse);
    for (int b = 0; b < 16; ++b) {
      blocks[16 * b] = inverse[b];
      // Tested after the DC is inserted: a block without coefficients of its own can still receive
      // a DC from the others. Block 6 lands at row 4, column 8.
      if (anyNonZero(blocks + 16 * b, 16))
        transform.inverse4x4Add(luma + 4 * (b >> 2) * Stride + 4 * (b & 3), Stride, blocks + 16 * b);
    }
  } else if (usesTransform8x8(mb)) {
    for (int k = 0; k < 4; ++k)
      if (anyNonZero(coefficients + 64 * k, 64))
        transform.inverse8x8Add(luma + 8 * (k >> 1) * Stride + 8 * (k & 1), Stride, coefficients + 64 * k);
  } else {
    for (int b = 0; b < 16; ++b)
      if (anyNonZero(coefficients + 16 * b, 16))
        transform.inverse4x4Add(luma + 4 * (b >> 2) * Stride + 4 * (b & 3), Stride, coefficients + 16 * b);
  }
  const int intra = mb.isIntra() ? 1 : 0;
  for (int c = 0; c < 2; ++c) {
    int16_t blocks[64];
    std::memcpy(blocks, coefficients + kChromaOffset[c], sizeof(blocks));
    int16_t dc[4];
    int16_t inverse[4];
    for (int blk = 0; blk < 4; ++blk) dc[blk] = blocks[16 * blk];
    // The stored DC values already contain the position scale with its qp / 6 shift, so only the
    // list weight is still to be applied.
    invertChromaDc(dc, inverse, q.chromaDcWeight[intra][c], 0);
    int16_t* samples = c == 0 ? buffer.cb() : buffer.cr();
    for (int blk = 0; blk < 4; ++blk) {
      blocks[16 * blk] = inverse[blk];
      if (anyNonZero(blocks + 16 * blk, 16))
        transform.inverse4x4Add(samples + 4 * (blk >> 1) * Stride + 4 * (blk & 1), Stride, blocks + 16 * blk);
    }
  }
}

}  // namespace h264
