/*
 * Builds one intra picture in two stages: the choice and reconstruction of its macroblocks, then
 * the writing of their syntax slice by slice. plan must succeed first, because it sizes the
 * per-macroblock arrays and fills them with modes, levels and decoded samples. The writers choose
 * nothing themselves; they turn that stored state into bits, so the same plan can be written as an
 * enhancement slice or as its twin. While writing, written_ collects the coefficient counts and
 * 4x4 modes from which later macroblocks of the slice derive their contexts. refinementInput
 * exports the planned state and does not depend on writing.
 */
#include "intra_layer.h"

#include "mb_writer.h"

#include <algorithm>
#include <cstdlib>

#include "level_choice.h"
#include "macroblock_data.h"
#include "residual_coding.h"

namespace synth {

namespace {

// Decoding order of the 4x4 luma blocks (raster indices): the four blocks of each 8x8 block.
constexpr uint8_t kBlockOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

}  // namespace

// The value depends on its arguments and the stored input alone, so a picture planned again from
// equal input gets the same choices. The macroblock address is added from bit 8 up and the salt
// from bit 0: macroblock 2 with salt 3 adds 515. Changing a salt changes the content of the
// generated streams.
uint32_t IntraPictureCoder::hash(uint32_t mb, uint32_t salt) const {
  return mixBits(input_.seed * 0x9e3779b97f4a7c15ull + (uint64_t{input_.dependencyId} << 56) +
             (uint64_t{input_.frame} << 32) + (uint64_t{mb} << 8) + salt);
}

// A neighbour counts when it lies inside the picture and in the same slice. The x and y tests come
// first because mb - 1 in column 0 would be the last macroblock of the row above, and mb - width
// in row 0 would wrap around. Both planning and writing ask here, which keeps the chosen
// prediction modes and the coded contexts on one rule.
Neighbours IntraPictureCoder::neighboursOf(uint32_t mb) const {
  const uint32_t width = input_.widthInMbs, x = mb % width, y = mb / width;
  Neighbours n;
  n.left = x > 0 && sliceOf_[mb - 1] == sliceOf_[mb];
  n.above = y > 0 && sliceOf_[mb - width] == sliceOf_[mb];
  n.aboveLeft = x > 0 && y > 0 && sliceOf_[mb - width - 1] == sliceOf_[mb];
  return n;
}

// Needs a non-empty kinds list, since it is indexed modulo its size, and slice lists whose
// addresses lie inside the picture. The samples behind the pcmSamples and texture pointers are
// read during this call, not by the later writing. When it returns false, the macroblocks from the
// failing one onward have not been planned.
bool IntraPictureCoder::plan(const Input& input, std::string& error) {
  input_ = input;
  const uint32_t width = input.widthInMbs, mbCount = width * input.heightInMbs;
  mbs_.assign(mbCount, Mb());
  written_.assign(mbCount, Written());
  prediction_.assign(mbCount, std::array<int16_t, 384>{});
  // The whole slice map has to stand before the main loop, as neighboursOf compares its entries. A
  // macroblock named by no slice stays in slice 0.
  sliceOf_.assign(mbCount, 0);
  for (uint32_t s = 0; s < input.slices.size(); ++s)
    for (uint32_t mb : input.slices[s].mbs) sliceOf_[mb] = s;
  reconstruction_.allocate(width * 16, input.heightInMbs * 16);
  // Address order matters: prediction reads the left, above and above-left macroblocks from
  // reconstruction_, so these must be finished first.
  for (uint32_t mb = 0; mb < mbCount; ++mb) {
    Mb& m = mbs_[mb];
    const uint32_t x = mb % width, y = mb / width;
    // With three kinds, macroblock 4 of access unit 1 takes entry (4 + 1) % 3 = 2; adding the
    // frame number shifts the pattern from picture to picture.
    m.kind = input.kinds[(mb + input.frame) % input.kinds.size()];
    const bool inWindow = input.hasBase && input.geometry.inWindow(x, y);
    // Base mode needs every covered base macroblock to be intra. One inter macroblock, or one
    // beyond the end of baseIntra, rules it out.
    bool baseAllowed = inWindow;
    if (inWindow)
      for (uint32_t baseMb : input.geometry.coveredBaseMbs(x, y))
        baseAllowed = baseAllowed && baseMb < input.baseIntra.size() && input.baseIntra[baseMb];
    const bool wantsBase = m.kind == MbKind::Base || m.kind == MbKind::BaseResidual;
    // With inferred base mode there is no flag to opt out with, so a macroblock in the window must
    // use it: an unsuitable base is an error, and other kinds are turned into BaseResidual.
    // Elsewhere, a base kind that cannot be used falls back to I_PCM, which needs no neighbour and
    // no base.
    if (inWindow && input.baseMode == BaseModeRule::Inferred) {
      if (!baseAllowed) {
        error = "layer " + std::to_string(input.dependencyId) + ", access unit " + std::to_string(input.frame) +
                ": base mode is inferred for macroblock " + std::to_string(mb) +
                ", but its base macroblocks are not all intra";
        return false;
      }
      if (!wantsBase) m.kind = MbKind::BaseResidual;
    } else if (wantsBase && (!baseAllowed || input.baseMode == BaseModeRule::Off)) {
      m.kind = MbKind::Pcm;
    }
    m.baseMode = m.kind == MbKind::Base || m.kind == MbKind::BaseResidual;
    // The flag depends on the window and the rule, not on the kind, so an Intra4 macroblock in the
    // window still has a flag to write, with value 0.
    m.baseModeFlagCoded = inWindow && input.baseMode == BaseModeRule::Adaptive;
    const Neighbours n = neighboursOf(mb);
    chooseContent(mb, m, n);
    reconstruct(mb, m, n);
  }
  return true;
}

// Fills in the fields that the kind decided by plan needs. Modes are drawn from those whose
// neighbouring samples exist, so reconstruct can follow them without checking again.
void IntraPictureCoder::chooseContent(uint32_t mb, Mb& m, const Neighbours& n) {
  const ResidualKind residual = input_.residual;
  // Levels of one 4x4 block at scan positions from `first` (0, or 1 for AC blocks).
  const int lumaQp = input_.qp, chromaQpValue = chromaQp(input_.qp);
  // For Dc, a block starting at 0 gets a DC level in three of four hash values, and a block
  // starting at 1 gets none. Otherwise 0 to 4 levels are drawn; two draws may hit one position,
  // and the later then wins. With first = 1 the position is 1 + hi % 15, that is 1 to 15, so the
  // separately coded DC is never touched.
  auto fillBlock = [&](int16_t* levels, uint32_t first, uint32_t salt, int qp) {
    const uint32_t h = hash(mb, salt);
    if (residual == ResidualKind::Dc) {
      if (first == 0 && h % 4 != 0) levels[0] = levelOf(h >> 3);
      limitLevels(levels, 16, qp, kBlockBudget);
      return;
    }
    const uint32_t count = h % 5;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t hi = hash(mb, salt * 16 + i + 1);
      levels[first + hi % (16 - first)] = levelOf(hi >> 8);
    }
    limitLevels(levels, 16, qp, kBlockBudget);
  };
  // DC prediction works without neighbours, so the list is never empty and the modulo is defined.
  // With only the macroblock above present, the choice is between DC and vertical.
  auto chooseChroma = [&]() {
    int modes[4], count = 0;
    modes[count++] = ChromaDc;
    if (n.left) modes[count++] = ChromaHorizontal;
    if (n.above) modes[count++] = ChromaVertical;
    if (n.left && n.above && n.aboveLeft) modes[count++] = ChromaPlane;
    m.chromaMode = modes[hash(mb, 3) % count];
  };
  // cbpChroma 1 means DC levels and 2 means DC and AC levels. Dc takes the hash modulo 2 and so
  // cannot reach 2.
  auto chooseChromaResidual = [&]() {
    if (residual == ResidualKind::None) return;
    m.cbpChroma = hash(mb, 4) % (residual == ResidualKind::Dc ? 2 : 3);
    for (int c = 0; c < 2; ++c) {
      if (m.cbpChroma >= 1) {
        const uint32_t h = hash(mb, 5 + c);
        for (int i = 0; i < 4; ++i)
          if ((h >> (2 * i)) % 3 == 0) m.levels.chromaDc[c][i] = levelOf(h >> (8 + 3 * i));
        limitLevels(m.levels.chromaDc[c], 4, chromaQpValue, kBlockBudget);
      }
      if (m.cbpChroma == 2)
        for (uint32_t b = 0; b < 4; ++b) fillBlock(m.levels.chromaAc[c][b], 1, 40 + 4 * c + b, chromaQpValue);
    }
  };
  // Bit b8 of cbpLuma stands for one 8x8 block: b8 = 1 covers entries 4 to 7 of kBlockOrder,
  // raster blocks 2, 3, 6 and 7. Levels are chosen just for blocks whose bit is set, because
  // writeMacroblock skips the others.
  auto chooseLumaResidual = [&]() {
    if (residual == ResidualKind::None) return;
    m.cbpLuma = hash(mb, 6) & 15;
    for (uint32_t b8 = 0; b8 < 4; ++b8) {
      if ((m.cbpLuma >> b8 & 1) == 0) continue;
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t block = kBlockOrder[4 * b8 + i];
        fillBlock(m.levels.luma[block], 0, 60 + block, lumaQp);
      }
    }
  };
  switch (m.kind) {
    case MbKind::Pcm:
      input_.pcmSamples->readMacroblock(mb, input_.widthInMbs, m.samples);
      break;
    case MbKind::Base:
      break;
    case MbKind::BaseResidual:
      chooseLumaResidual();
      chooseChromaResidual();
      break;
    case MbKind::Intra16: {
      int modes[4], count = 0;
      modes[count++] = I16Dc;
      if (n.above) modes[count++] = I16Vertical;
      if (n.left) modes[count++] = I16Horizontal;
      if (n.left && n.above && n.aboveLeft) modes[count++] = I16Plane;
      m.intra16Mode = modes[hash(mb, 1) % count];
      chooseChroma();
      if (residual != ResidualKind::None) {
        const uint32_t h = hash(mb, 2);
        for (int i = 0; i < 16; ++i)
          if ((h >> i) % 5 == 0) m.levels.lumaDc[i] = levelOf(hash(mb, 100 + i));
        limitLevels(m.levels.lumaDc, 16, lumaQp, kBlockBudget);
        // An Intra16 macroblock signals its luma AC levels through its type, for all sixteen
        // blocks or for none, hence 15 or 0. The DC levels above are coded in either case.
        m.cbpLuma = residual == ResidualKind::Full && (h >> 20) % 2 == 0 ? 15 : 0;
        if (m.cbpLuma == 15)
          for (uint32_t block = 0; block < 16; ++block) fillBlock(m.levels.luma[block], 1, 200 + block, lumaQp);
      }
      chooseChromaResidual();
      break;
    }
    case MbKind::Intra4:
      // A block inside the macroblock has its neighbours there, so the slice test matters just for
      // the top row and the left column. The three modes offered read no samples from above right.
      for (uint32_t block = 0; block < 16; ++block) {
        const uint32_t bx = block % 4, by = block / 4;
        int modes[3], count = 0;
        modes[count++] = I4Dc;
        if (by > 0 || n.above) modes[count++] = I4Vertical;
        if (bx > 0 || n.left) modes[count++] = I4Horizontal;
        m.intra4Modes[block] = static_cast<uint8_t>(modes[hash(mb, 300 + block) % count]);
      }
      chooseChroma();
      chooseLumaResidual();
      chooseChromaResidual();
      break;
  }
}

// Keeps two results per macroblock: the decoded samples, in m.samples and reconstruction_, and the
// prediction before the residual, in prediction_. The prediction must be stored before the sum is
// clipped, as it cannot be recovered afterwards.
void IntraPictureCoder::reconstruct(uint32_t mb, Mb& m, const Neighbours& n) {
  const uint32_t width = input_.widthInMbs, mbX = mb % width, mbY = mb / width;
  std::array<int16_t, 384>& prediction = prediction_[mb];
  // The I_PCM samples are stored as their own prediction, which leaves a residual of zero.
  if (m.kind == MbKind::Pcm) {
    reconstruction_.writeMacroblock(mb, width, m.samples);
    std::copy(m.samples, m.samples + 384, prediction.begin());
    return;
  }
  MbResidual residual;
  residualOf(m.levels, m.kind == MbKind::Intra16, input_.qp, residual);
  uint8_t luma[256], chroma[2][64];
  if (m.baseMode) {
    uint8_t texture[384];
    input_.texture->readMacroblock(mb, width, texture);
    std::copy(texture, texture + 256, luma);
    std::copy(texture + 256, texture + 320, chroma[0]);
    std::copy(texture + 320, texture + 384, chroma[1]);
  } else if (m.kind == MbKind::Intra16) {
    predictIntra16(reconstruction_, mbX, mbY, n, m.intra16Mode, luma);
  }
  if (!m.baseMode) predictChroma(reconstruction_, mbX, mbY, n, m.chromaMode, chroma);
  if (m.kind == MbKind::Intra4) {
    // Block by block: each prediction reads the blocks reconstructed before it.
    uint8_t* target = reconstruction_.planes[0].data();
    const uint32_t stride = reconstruction_.planeWidth(0);
    // Plain raster order is enough here although the syntax follows kBlockOrder: a block reads its
    // left and above blocks, and both orders finish those first.
    for (uint32_t block = 0; block < 16; ++block) {
      const uint32_t bx = block % 4, by = block / 4;
      // This array hides the outer reference of the same name, which is why the macroblock's
      // prediction is stored through prediction_[mb] below.
      uint8_t prediction[16];
      predictIntra4(reconstruction_, mbX, mbY, bx, by, n, m.intra4Modes[block], prediction);
      for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
          const uint32_t px = 4 * bx + x, py = 4 * by + y;
          luma[16 * py + px] = clip1(prediction[4 * y + x] + residual.luma[16 * py + px]);
          // The sample goes into the picture at once, because the next block's edges are read from
          // there and not from luma.
          target[(mbY * 16 + py) * stride + mbX * 16 + px] = luma[16 * py + px];
          prediction_[mb][16 * py + px] = prediction[4 * y + x];
        }
    }
  } else {
    for (int i = 0; i < 256; ++i) {
      prediction[static_cast<size_t>(i)] = luma[i];
      luma[i] = clip1(luma[i] + residual.luma[i]);
    }
  }
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 64; ++i) {
      prediction[static_cast<size_t>(256 + 64 * c + i)] = chroma[c][i];
      chroma[c][i] = clip1(chroma[c][i] + residual.chroma[c][i]);
    }
  // The decoded samples are kept for base-mode macroblocks too: the twin writes them out as I_PCM.
  std::copy(luma, luma + 256, m.samples);
  std::copy(chroma[0], chroma[0] + 64, m.samples + 256);
  std::copy(chroma[1], chroma[1] + 64, m.samples + 320);
  reconstruction_.writeMacroblock(mb, width, m.samples);
}

// The CAVLC context is the mean, rounded up, of the counts left and above: 3 and 4 give (3 + 4 +
// 1) >> 1 = 4. With one neighbour its count is used alone, with none the result is 0. Across the
// macroblock edge, block 4 looks at block 7 on the left, and block 1 at block 13 above.
int IntraPictureCoder::lumaNc(uint32_t mb, uint32_t block) const {
  const uint32_t width = input_.widthInMbs, bx = block % 4, by = block / 4;
  const Neighbours n = neighboursOf(mb);
  int nA = -1, nB = -1;
  if (bx > 0) nA = written_[mb].totalCoeff[block - 1];
  else if (n.left) nA = written_[mb - 1].totalCoeff[block + 3];
  if (by > 0) nB = written_[mb].totalCoeff[block - 4];
  else if (n.above) nB = written_[mb - width].totalCoeff[block + 12];
  if (nA >= 0 && nB >= 0) return (nA + nB + 1) >> 1;
  return nA >= 0 ? nA : nB >= 0 ? nB : 0;
}

// The same rule as lumaNc on the 2x2 blocks of one chroma component: block 0 looks at block 1 of
// the left macroblock and block 2 of the one above.
int IntraPictureCoder::chromaNc(uint32_t mb, int c, uint32_t block) const {
  const uint32_t width = input_.widthInMbs, bx = block % 2, by = block / 2;
  const Neighbours n = neighboursOf(mb);
  int nA = -1, nB = -1;
  if (bx > 0) nA = written_[mb].chromaTotalCoeff[c][block - 1];
  else if (n.left) nA = written_[mb - 1].chromaTotalCoeff[c][block + 1];
  if (by > 0) nB = written_[mb].chromaTotalCoeff[c][block - 2];
  else if (n.above) nB = written_[mb - width].chromaTotalCoeff[c][block + 2];
  if (nA >= 0 && nB >= 0) return (nA + nB + 1) >> 1;
  return nA >= 0 ? nA : nB >= 0 ? nB : 0;
}

// The smaller of the two neighbouring modes, or DC as soon as one neighbour is unavailable.
// Macroblocks that are not Intra4 leave the initial 2 in written_, which is the number of the DC
// mode in H.264.
int IntraPictureCoder::predictedIntra4Mode(uint32_t mb, uint32_t block) const {
  const uint32_t width = input_.widthInMbs, bx = block % 4, by = block / 4;
  const Neighbours n = neighboursOf(mb);
  int a = -1, b = -1;
  if (bx > 0) a = written_[mb].intra4Modes[block - 1];
  else if (n.left) a = written_[mb - 1].intra4Modes[block + 3];
  if (by > 0) b = written_[mb].intra4Modes[block - 4];
  else if (n.above) b = written_[mb - width].intra4Modes[block + 12];
  if (a < 0 || b < 0) return I4Dc;
  return std::min(a, b);
}

// Entries of written_ are replaced as macroblocks are written, so a slice has to be written from
// start to end in one form before the other form begins. Slices do not disturb each other, as
// contexts stop at their borders.
void IntraPictureCoder::writeMacroblock(uint32_t mb, bool twin, h264::BitWriteBuffer& bits) {
  const Mb& m = mbs_[mb];
  Written& w = written_[mb];
  w = Written();
  if (!twin && m.baseModeFlagCoded) bits.writeFlag(m.baseMode);  // base_mode_flag
  const bool baseMode = m.baseMode && !twin;
  const MbKind kind = m.baseMode && twin ? MbKind::Pcm : m.kind;
  if (!baseMode) {
    // Intra16 packs its mode and coded block pattern into the type: mode 2 with cbpChroma 1 and
    // cbpLuma 15 gives 1 + 2 + 4 + 12 = 19.
    const uint32_t mbType = kind == MbKind::Pcm       ? IPcmMbTypeInI
                            : kind == MbKind::Intra16 ? 1 + m.intra16Mode + 4 * m.cbpChroma + (m.cbpLuma == 15 ? 12 : 0)
                                                      : 0;
    bits.writeUe(mbType);
    if (kind == MbKind::Pcm) {
      bits.writeAlignmentZeros();  // pcm_alignment_zero_bit
      bits.writeBytes(m.samples, sizeof m.samples);
      // H.264 counts an I_PCM block as 16 coefficients when later blocks derive their context.
      std::fill(std::begin(w.totalCoeff), std::end(w.totalCoeff), uint8_t{16});
      for (auto& component : w.chromaTotalCoeff) std::fill(std::begin(component), std::end(component), uint8_t{16});
      return;
    }
    if (kind == MbKind::Intra4) {
      for (uint32_t block : kBlockOrder) {
        // The prediction reads modes of blocks coded just before, so each mode is recorded before
        // the next block is handled. As an equal mode is excluded from the 3-bit code, higher
        // modes move down by one: mode 2 with prediction 0 is sent as 1.
        const int predicted = predictedIntra4Mode(mb, block), mode = m.intra4Modes[block];
        bits.writeFlag(mode == predicted);  // prev_intra4x4_pred_mode_flag
        if (mode != predicted) bits.writeCode(static_cast<uint32_t>(mode < predicted ? mode : mode - 1), 3);
        w.intra4Modes[block] = static_cast<uint8_t>(mode);
      }
    }
    bits.writeUe(static_cast<uint32_t>(m.chromaMode));  // intra_chroma_pred_mode
  }
  // Luma takes the low four bits: cbpLuma 5 and cbpChroma 2 give 37. Intra16 has already sent this
  // in its type.
  const uint32_t cbp = m.cbpLuma | (m.cbpChroma << 4);
  if (baseMode || kind != MbKind::Intra16) bits.writeUe(codedBlockPatternCodeNum(cbp, !baseMode));
  // Without coefficients the macroblock ends here, except for Intra16, whose QP delta and DC block
  // are present regardless.
  if (cbp == 0 && (baseMode || kind != MbKind::Intra16)) return;
  bits.writeSe(0);  // mb_qp_delta
  if (!baseMode && kind == MbKind::Intra16) {
    // The DC block borrows the context of block 0, and its count is not stored, so totalCoeff
    // holds AC counts for this kind.
    writeResidualBlock(bits, m.levels.lumaDc, 16, lumaNc(mb, 0));
    if (m.cbpLuma == 15)
      for (uint32_t block : kBlockOrder)
        w.totalCoeff[block] =
            static_cast<uint8_t>(writeResidualBlock(bits, m.levels.luma[block] + 1, 15, lumaNc(mb, block)));
  } else {
    // kBlockOrder lists 8x8 blocks one after another, so i / 4 is the cbpLuma bit. Skipped blocks
    // keep the count 0 from the reset above.
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t block = kBlockOrder[i];
      if ((m.cbpLuma >> (i / 4) & 1) != 0)
        w.totalCoeff[block] = static_cast<uint8_t>(writeResidualBlock(bits, m.levels.luma[block], 16, lumaNc(mb, block)));
    }
  }
  // The context -1 selects the coefficient table for chroma DC. Both DC blocks precede the AC
  // blocks of either component.
  if (m.cbpChroma >= 1)
    for (int c = 0; c < 2; ++c) writeResidualBlock(bits, m.levels.chromaDc[c], 4, -1);
  if (m.cbpChroma == 2)
    for (int c = 0; c < 2; ++c)
      for (uint32_t block = 0; block < 4; ++block)
        w.chromaTotalCoeff[c][block] =
            static_cast<uint8_t>(writeResidualBlock(bits, m.levels.chromaAc[c][block] + 1, 15, chromaNc(mb, c, block)));
}

// Writes in the order of the slice's own list, which need not be consecutive addresses.
void IntraPictureCoder::writeSliceData(uint32_t slice, bool twin, h264::BitWriteBuffer& bits) {
  for (uint32_t mb : input_.slices[slice].mbs) writeMacroblock(mb, twin, bits);
  bits.writeTrailingBits();
}

// Needs a completed plan. The prediction is handed over apart from the levels, and residualStart
// begins at zero for every macroblock.
void IntraPictureCoder::refinementInput(RefinementInput& out) const {
  const uint32_t mbCount = input_.widthInMbs * input_.heightInMbs;
  out.widthInMbs = input_.widthInMbs;
  out.heightInMbs = input_.heightInMbs;
  out.mbs.assign(mbCount, BaseMb());
  out.prediction = prediction_;
  out.residualStart.assign(mbCount, std::array<int16_t, 384>{});
  for (uint32_t mb = 0; mb < mbCount; ++mb) {
    const Mb& m = mbs_[mb];
    BaseMb& b = out.mbs[mb];
    b.qp = input_.qp;
    b.cbpLuma = m.cbpLuma;
    b.cbpChroma = m.cbpChroma;
    if (m.kind == MbKind::Pcm) {
      b.mode = ModePcm;
      b.cbpLuma = b.cbpChroma = 0;
      continue;
    }
    const bool intra16 = m.kind == MbKind::Intra16;
    // The Intra16 offsets repeat the arithmetic of mbType in writeMacroblock; a change to one has
    // to be made in the other.
    b.mode = m.baseMode ? ModeIntraBase
             : intra16  ? ModeIntra16 + m.intra16Mode + 4 * static_cast<int>(m.cbpChroma) + (m.cbpLuma == 15 ? 12 : 0)
                        : ModeIntraNxN;
    levelsToEntries(m.levels, intra16, b.levels);
  }
}

}  // namespace synth
