/*
 * Derives the modes, reference indices and vectors that each enhancement macroblock inside the
 * window inherits from the base layer. For geometry type 0 they are copied from one base
 * macroblock; otherwise one point of each 4x4 block is projected onto the base picture and takes
 * the identifier of the partition found there. Identifiers missing over intra macroblocks are
 * filled from neighbours first, because the block modes, and then the macroblock mode, follow from
 * which identifiers are equal. Indices and scaled vectors come after the block modes, which decide
 * whether an 8x8 block must agree on one index.
 */
#include "motion_upsampler.h"

#include <cstdlib>

#include "mb_writer.h"

namespace synth {

namespace {

// Bit 3 gives the lower or upper half and bit 1 the right or left one: raster block 13, at row 3
// and column 1, lies in 8x8 block 2.
int block8x8Of(int block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

// The base partition that holds 4x4 block b of a base macroblock, numbered as its identifier's
// low part: whole-macroblock and half partitions 0 and 4, 8x8 blocks 4 x b8 + sub-partition.
int partitionOf(const BaseMotionMb& mb, int b) {
  const int mode = mb.mode == ModeSkip ? Mode8x8 : mb.mode;
  switch (mode) {
    case Mode16x16: return 0;
    case Mode16x8: return b < 8 ? 0 : 4;
    case Mode8x16: return (b & 3) < 2 ? 0 : 4;
    default: break;
  }
  const int b8 = block8x8Of(b);
  // Skip and direct blocks count as one 8x8 partition, so their 4x4 blocks share an identifier.
  // For b = 7, in 8x8 block 1, Block8x4 and Block4x8 both give 5 and the 4x4 case gives 7.
  const int blockMode = mb.mode == ModeSkip || mb.blockModes[b8] == BlockDirect ? Block8x8 : mb.blockModes[b8];
  switch (blockMode) {
    case Block8x8: return 4 * b8;
    case Block8x4: return 4 * b8 + ((b >> 2) & 1);
    case Block4x8: return 4 * b8 + (b & 1);
    default: return 4 * b8 + ((b >> 2) & 1) * 2 + (b & 1);
  }
}

// The sampled base block of one 4x4 block of the enhancement macroblock.
struct Sample {
  int mb = 0;      // base macroblock address
  int block = 0;   // raster 4x4 block in it
  int id = -1;     // partition identifier, -1 over an intra macroblock
  // Marks a copy, so that original samples are preferred to copies while the holes of a block are
  // filled.
  bool filled = false;
};

// Positions inside an 8x8 block: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
int horizontalOf(int q) { return q ^ 1; }
int verticalOf(int q) { return q ^ 2; }

// Needs at least one non-intra sample in the block. An original horizontal neighbour wins;
// otherwise the vertical one is used, and is filled first unless it is original. With motion at
// position 3 alone, filling 0 first makes 2 copy 3, then 0 copies 2.
void fillHole(Sample s[4], int q, int depth) {
  const int h = horizontalOf(q);
  if (s[h].id != -1 && !s[h].filled) {
    s[q] = {s[h].mb, s[h].block, s[h].id, true};
    return;
  }
  const int v = verticalOf(q);
  if ((s[v].id == -1 || s[v].filled) && depth < 4) fillHole(s, v, depth + 1);
  s[q] = {s[v].mb, s[v].block, s[v].id, true};
}

bool allIntra(const Sample s[4]) { return s[0].id == -1 && s[1].id == -1 && s[2].id == -1 && s[3].id == -1; }

// Brings the 4x4 block q of an 8x8 block to the chosen reference index from its neighbours.
void takeChosen(int8_t ref[4], Mv mv[4], int q, int chosen, int depth) {
  // The arrays change in place, so a neighbour already adjusted counts as a match. With indices 1,
  // 0, 1, 1 and 0 chosen, position 0 copies 1, 2 copies 0 and 3 copies 2.
  const int h = horizontalOf(q);
  if (ref[h] == chosen) {
    ref[q] = ref[h];
    mv[q] = mv[h];
    return;
  }
  const int v = verticalOf(q);
  if (ref[v] != chosen && depth < 4) takeChosen(ref, mv, v, chosen, depth + 1);
  ref[q] = ref[v];
  mv[q] = mv[v];
}

// Rounds the magnitude to nearest and restores the sign, so opposite vectors stay opposite: -3
// scaled by 3/2 gives -5, and 3 gives 5.
int scale(int value, uint32_t out, uint32_t in) {
  const int64_t magnitude = (int64_t{std::abs(value)} * out + in / 2) / in;
  return static_cast<int>(value < 0 ? -magnitude : magnitude);
}

}  // namespace

void upsampleMotion(const std::vector<BaseMotionMb>& base, const LayerGeometry& g,
                    const WindowMotionOffsets& offsets, std::vector<InheritedMotion>& inherited) {
  const uint32_t width = g.width / 16, height = g.height / 16, baseWidth = g.baseWidth / 16;
  inherited.assign(size_t{width} * height, InheritedMotion());
  const uint32_t type = g.type();
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t column = 0; column < width; ++column) {
      if (!g.inWindow(column, row)) continue;
      InheritedMotion& m = inherited[row * width + column];
      m.inWindow = true;
      if (type == 0) {
        const uint32_t baseColumn = column - static_cast<uint32_t>(g.windowX) / 16;
        const uint32_t baseRow = row - static_cast<uint32_t>(g.windowY) / 16;
        const BaseMotionMb& b = base[baseRow * baseWidth + baseColumn];
        m.intra = b.intra;
        m.mode = b.intra ? ModeIntraNxN : b.mode == ModeSkip ? Mode8x8 : b.mode;
        for (int k = 0; k < 4; ++k)
          m.blockModes[k] = b.mode == ModeSkip || b.blockModes[k] == BlockDirect ? Block8x8 : b.blockModes[k];
        if (b.intra) for (int& mode : m.blockModes) mode = Block8x8;
        m.motion = b.intra ? MbMotion() : b.motion;
        continue;
      }
      const std::vector<uint32_t> covered = g.coveredBaseMbs(column, row);
      bool anyIntra = false, everyIntra = true;
      for (uint32_t mb : covered) {
        anyIntra = anyIntra || base[mb].intra;
        everyIntra = everyIntra && base[mb].intra;
      }
      // Past this exit at least one covered macroblock has motion, so anyIntra alone then means
      // mixed.
      if (everyIntra) {
        m.intra = true;
        m.mode = ModeIntraNxN;
        continue;
      }
      m.mixed = anyIntra;
      const int64_t x = 16 * int64_t{column} - g.windowX, y = 16 * int64_t{row} - g.windowY;
      // Maps a window position to the nearest base position. With a base width of 176 and a window
      // width of 264, position 13 becomes 2420 / 264 = 9.
      auto baseX = [&](int64_t u) { return static_cast<int>((int64_t{g.baseWidth} * u + g.windowWidth / 2) / g.windowWidth); };
      auto baseY = [&](int64_t v) { return static_cast<int>((int64_t{g.baseHeight} * v + g.windowHeight / 2) / g.windowHeight); };
      Sample samples[4][4];  // [8x8 block, raster][position in it]
      for (int k = 0; k < 4; ++k) {
        for (int q = 0; q < 4; ++q) {
          // The sampled point is one sample right of and below the corner of the 4x4 block.
          const int X = baseX(x + 8 * (k & 1) + 4 * (q & 1) + 1), Y = baseY(y + 8 * (k >> 1) + 4 * (q >> 1) + 1);
          Sample& s = samples[k][q];
          s.mb = (Y / 16) * static_cast<int>(baseWidth) + X / 16;
          s.block = (X % 16) / 4 + 4 * ((Y % 16) / 4);
          const BaseMotionMb& b = base[static_cast<size_t>(s.mb)];
          // Partition numbers stay below 16, so equal identifiers mean the same partition of the
          // same base macroblock.
          s.id = b.intra ? -1 : 16 * s.mb + partitionOf(b, s.block);
        }
      }
      // Intra holes inside an 8x8 block, then whole intra 8x8 blocks.
      for (auto& block : samples) {
        if (allIntra(block)) continue;
        for (int q = 0; q < 4; ++q)
          if (block[q].id == -1) fillHole(block, q, 0);
        for (Sample& s : block) s.filled = false;
      }
      bool intraBefore[4];
      // Taken before any copying, so that a block filled here does not serve as a source for
      // another one.
      for (int k = 0; k < 4; ++k) intraBefore[k] = allIntra(samples[k]);
      for (int k = 0; k < 4; ++k) {
        if (!intraBefore[k]) continue;
        const int h = k ^ 1, v = k ^ 2, diagonal = k ^ 3;
        const int source = !intraBefore[h] ? h : !intraBefore[v] ? v : diagonal;
        for (int q = 0; q < 4; ++q) samples[k][q] = samples[source][q];
      }
      // Block modes, and the motion of each 4x4 block from its base block.
      for (int k = 0; k < 4; ++k) {
        const Sample* s = samples[k];
        // Identifiers 32, 32, 33, 33 differ between the rows but not within them, which gives
        // Block8x4.
        const bool vertical = s[0].id != s[2].id || s[1].id != s[3].id;
        const bool horizontal = s[0].id != s[1].id || s[2].id != s[3].id;
        m.blockModes[k] = vertical && horizontal ? Block4x4 : vertical ? Block8x4 : horizontal ? Block4x8 : Block8x8;
      }
      for (int list = 0; list < 2; ++list) {
        for (int k = 0; k < 4; ++k) {
          int8_t ref[4];
          Mv mv[4];
          for (int q = 0; q < 4; ++q) {
            const Sample& s = samples[k][q];
            const BaseMotionMb& b = base[static_cast<size_t>(s.mb)];
            ref[q] = b.motion.refIdx[list][block8x8Of(s.block)];
            mv[q] = b.motion.mv[list][s.block];
          }
          if (m.blockModes[k] != Block8x8) {
            // The first 4x4 position of each sub-partition, in rows for Block8x4, Block4x8 and
            // Block4x4; these mode numbers must stay consecutive.
            static constexpr int firsts[3][4] = {{0, 2, -1, -1}, {0, 1, -1, -1}, {0, 1, 2, 3}};
            const int* first = firsts[m.blockModes[k] - Block8x4];
            // The parts of an 8x8 block share one index, the smallest in use; -1 means that none
            // of them uses this list.
            int chosen = -1;
            for (int i = 0; i < 4 && first[i] >= 0; ++i)
              if (ref[first[i]] >= 0 && (chosen < 0 || ref[first[i]] < chosen)) chosen = ref[first[i]];
            for (int q = 0; q < 4; ++q) {
              if (chosen < 0) {
                ref[q] = -1;
                mv[q] = Mv();
              } else if (ref[q] != chosen) {
                takeChosen(ref, mv, q, chosen, 0);
              }
            }
          }
          // The block's index is that of its top-left 4x4 block; vectors scale to this layer.
          const int refIdx = ref[0] < 0 ? -1 : ref[0];
          m.motion.refIdx[list][k] = static_cast<int8_t>(refIdx);
          for (int q = 0; q < 4; ++q) {
            // Raster position in the macroblock: k = 3 and q = 2 give row 3, column 2, so 14.
            const int e = (2 * (k >> 1) + (q >> 1)) * 4 + 2 * (k & 1) + (q & 1);
            Mv scaled{scale(mv[q].x, g.windowWidth, g.baseWidth), scale(mv[q].y, g.windowHeight, g.baseHeight)};
            // The offset is added after scaling, so it is not scaled itself; the bound of 32 is
            // the size of the offset table.
            if (refIdx < 0) scaled = Mv();
            else if (offsets.used && refIdx < 32) scaled = scaled + offsets.offset[list][refIdx];
            m.motion.mv[list][e] = scaled;
          }
        }
      }
      auto plain = [&](int k) { return m.blockModes[k] == Block8x8; };
      // One identifier stands for the whole 8x8 block, because plain() already requires its four
      // samples to agree.
      const int id[4] = {samples[0][0].id, samples[1][0].id, samples[2][0].id, samples[3][0].id};
      // Identifiers 0, 0, 4, 4 satisfy h but not v and give Mode16x8; when both hold, one
      // partition covers the whole macroblock.
      const bool h = plain(0) && plain(1) && id[0] == id[1] && plain(2) && plain(3) && id[2] == id[3];
      const bool v = plain(0) && plain(2) && id[0] == id[2] && plain(1) && plain(3) && id[1] == id[3];
      m.mode = h && v ? Mode16x16 : h ? Mode16x8 : v ? Mode8x16 : Mode8x8;
    }
  }
}

}  // namespace synth
