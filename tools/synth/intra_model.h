#pragma once
#include <array>
#include <cstdint>

#include "pictures.h"

namespace synth {

// The synthesizer's own model of intra macroblock reconstruction (prediction, dequantisation and
// inverse transforms of the published standard, flat scaling, 4:2:0, 8-bit): it computes what an
// intra enhancement macroblock decodes to, independently of the library's decoder.

// Intra16x16 prediction modes; chroma prediction modes.
enum Intra16Mode { I16Vertical = 0, I16Horizontal = 1, I16Dc = 2, I16Plane = 3 };
enum ChromaMode { ChromaDc = 0, ChromaHorizontal = 1, ChromaVertical = 2, ChromaPlane = 3 };
// The Intra4x4 modes the synthesizer writes.
enum Intra4Mode { I4Vertical = 0, I4Horizontal = 1, I4Dc = 2 };

// Which neighbour macroblocks a macroblock may predict from (same slice, inside the picture).
struct Neighbours {
  bool left = false;
  bool above = false;
  bool aboveLeft = false;
};

// The transform coefficient levels of one macroblock, as the slice data carries them. Luma
// blocks are indexed in raster order of the 4x4 blocks (block = 4 * row + column); every block
// holds its 16 levels in zig-zag scan order (Intra16x16: position 0 unused, its DC levels are in
// lumaDc, also in zig-zag order of the 4x4 DC array). Chroma DC in raster order of the 2x2
// blocks; chroma AC blocks raster, positions 1..15.
struct MbLevels {
  int16_t luma[16][16] = {};
  int16_t lumaDc[16] = {};
  int16_t chromaDc[2][4] = {};
  int16_t chromaAc[2][4][16] = {};
};

// Frame zig-zag scan: the raster position (4 * row + column) of each scan position.
extern const std::array<uint8_t, 16> kZigZag4x4;

// QPc of a luma QP (chroma_qp_index_offset 0).
int chromaQp(int qp);

// Residual samples of a macroblock, luma 16x16 and two chroma 8x8, raster order.
struct MbResidual {
  int16_t luma[256] = {};
  int16_t chroma[2][64] = {};
};

// The residual of a macroblock's levels. intra16 selects the Intra16x16 form (DC through the
// Hadamard transform, AC at positions 1..15). Blocks whose levels are all zero give zero.
void residualOf(const MbLevels& levels, bool intra16, int qp, MbResidual& residual);

// Predictions into 16x16 luma / 8x8 chroma arrays, from the neighbour samples in the picture.
void predictIntra16(const Picture& picture, uint32_t mbX, uint32_t mbY, const Neighbours& n, int mode,
                    uint8_t prediction[256]);
void predictChroma(const Picture& picture, uint32_t mbX, uint32_t mbY, const Neighbours& n, int mode,
                   uint8_t prediction[2][64]);
// One 4x4 block of an Intra4x4 macroblock (bx, by: its 4x4 column and row in the macroblock),
// from the picture, which already holds the blocks decoded before it.
void predictIntra4(const Picture& picture, uint32_t mbX, uint32_t mbY, uint32_t bx, uint32_t by, const Neighbours& n,
                   int mode, uint8_t prediction[16]);

inline uint8_t clip1(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

}  // namespace synth
