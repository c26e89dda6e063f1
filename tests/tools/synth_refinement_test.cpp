// Refinement slices with real data (pr_data=1): the expected pictures against closed forms written
// here (a flat base plus the inverse transforms of the dequantised levels of the bit log, whole
// and cut), an empty refinement reproducing its base, CAVLC and CABAC copies decoding alike,
// determinism, the bit log against the stream, the parameter sets and headers read back, the
// units LayerSieve cuts, and the descriptions the synthesizer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "synth_test_support.h"
#include "syntax/parameter_set_store.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

using namespace synthtest;

namespace {

// ---- the bit log ----

struct LoggedSymbol {
  // byte and bit locate the symbol inside its unit. rbsp is its position in payload bits, counted
  // the way payloadBitsOf counts them, so a symbol survives a cut when its rbsp is not above the
  // count of the kept bytes.
  uint32_t byte = 0, bit = 0;
  uint64_t rbsp = 0;
  std::string kind;
  int mb = -1;
  // Pairs of coefficient entry and level that are final once this symbol has been read completely.
  std::vector<std::pair<int, int>> settles;
  // A level written while the symbol is still being read, with the payload position at which that
  // happens. It matters when a cut falls in the middle of a symbol in fragment mode.
  struct Set {
    int entry, level;
    uint64_t rbsp;
  };
  std::vector<Set> sets;
};

// Entries of levels number the coefficients in scan order: 0 to 255 are luma (16 per 4x4 block or
// 64 per 8x8 block), then come 64 for Cb from 256 and 64 for Cr from 320. Entry 256 + 64 * m + 16
// * b is the DC of chroma block b. An entry that is missing has level 0.
struct LoggedMb {
  int mb = 0, qp = 0;
  bool t8 = false;
  std::map<int, int> levels;
};

// index counts units of the stream and offset counts its bytes. q is the quality level and is 1 or
// more for refinement units, which levelsOf relies on when it indexes by q - 1.
struct LoggedUnit {
  uint32_t index = 0;
  uint64_t offset = 0, size = 0;
  uint32_t d = 0, frame = 0, q = 0, slice = 0, fragment = 0, fragments = 1;
  std::string mode, entropy;
  std::vector<LoggedSymbol> symbols;
  std::vector<LoggedMb> mbs;  // after the last unit of a slice
};

// Reads a list such as "3:1,17:-2" into {3,1} and {17,-2}. Both "-" and an empty text give no
// pairs.
std::vector<std::pair<int, int>> pairsOf(const std::string& text) {
  std::vector<std::pair<int, int>> pairs;
  if (text == "-") return pairs;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t colon = item.find(':');
    pairs.emplace_back(std::atoi(item.substr(0, colon).c_str()), std::atoi(item.substr(colon + 1).c_str()));
  }
  return pairs;
}

// The space in front of the key and the equals sign behind it keep "q" from matching inside
// another key such as "qp". In "unit 7 q=2 d=0" the match is at 6, the value starts at 6 + 1 + 2 =
// 9 and ends before the space at 10, which gives "2". A value at the end of the line runs to its
// end. A missing key gives "", which the number conversions turn into 0.
std::string field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// The log is read line by line, and the first word decides what a line is. "sym" and "mb" lines
// belong to the latest "unit" line, so their order in the log matters; those before the first unit
// and lines of another kind are skipped.
std::vector<LoggedUnit> readLog(const std::string& path) {
  std::vector<LoggedUnit> units;
  const Bytes text = h264test::readFile(path);
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("unit ", 0) == 0) {
      LoggedUnit u;
      u.index = static_cast<uint32_t>(std::atoi(line.c_str() + 5));
      u.offset = std::strtoull(field(line, "offset").c_str(), nullptr, 10);
      u.size = std::strtoull(field(line, "size").c_str(), nullptr, 10);
      u.d = static_cast<uint32_t>(std::atoi(field(line, "d").c_str()));
      u.frame = static_cast<uint32_t>(std::atoi(field(line, "frame").c_str()));
      u.q = static_cast<uint32_t>(std::atoi(field(line, "q").c_str()));
      u.slice = static_cast<uint32_t>(std::atoi(field(line, "slice").c_str()));
      const std::string fragment = field(line, "fragment");
      // Without a fragment field nothing is converted and the defaults 0 and 1 stay, which
      // describe a unit that is the only fragment of its slice.
      std::sscanf(fragment.c_str(), "%u/%u", &u.fragment, &u.fragments);
      u.mode = field(line, "mode");
      u.entropy = field(line, "entropy");
      units.push_back(u);
    } else if (line.rfind("sym ", 0) == 0 && !units.empty()) {
      LoggedSymbol s;
      std::sscanf(line.c_str(), "sym %u.%u", &s.byte, &s.bit);
      s.rbsp = std::strtoull(field(line, "rbsp").c_str(), nullptr, 10);
      s.kind = field(line, "kind");
      s.mb = std::atoi(field(line, "mb").c_str());
      s.settles = pairsOf(field(line, "settles").empty() ? "-" : field(line, "settles"));
      std::istringstream sets(field(line, "sets"));
      for (std::string item; std::getline(sets, item, ',');) {
        LoggedSymbol::Set set{};
        // One item reads ENTRY:LEVEL@POSITION, for instance "5:-1@212" for entry 5 set to -1 at
        // payload bit 212.
        std::sscanf(item.c_str(), "%d:%d@%llu", &set.entry, &set.level, reinterpret_cast<unsigned long long*>(&set.rbsp));
        s.sets.push_back(set);
      }
      units.back().symbols.push_back(s);
    } else if (line.rfind("mb ", 0) == 0 && !units.empty()) {
      LoggedMb m;
      m.mb = std::atoi(line.c_str() + 3);
      m.qp = std::atoi(field(line, "qp").c_str());
      m.t8 = field(line, "t8") == "1";
      // An entry listed twice keeps its last level.
      for (const auto& [entry, level] : pairsOf(field(line, "levels"))) m.levels[entry] = level;
      units.back().mbs.push_back(m);
    }
  }
  return units;
}

// ---- dequantisation and inverse transforms of the standard (flat scaling) ----

constexpr int kZigZag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Scan position to raster index in the 8x8 block: position 2 is raster 8, the first sample of the
// second row.
constexpr int kZigZag8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                              41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                              30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The 4x4 luma blocks are logged in coding order, which goes through one 8x8 quadrant after the
// other. Block 2 is raster block 4, the first of the second row of blocks.
constexpr int kCodingToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// The scaling factor depends on the coefficient's place: column 0 for even row and even column,
// column 1 for both odd, column 2 for the rest. Only qp % 6 is used here, as the caller applies
// the factor 2^(qp / 6).
int v4(int qp, int raster) {
  static constexpr int table[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  const int i = raster / 4, j = raster % 4;
  return table[qp % 6][i % 2 == 0 && j % 2 == 0 ? 0 : i % 2 == 1 && j % 2 == 1 ? 1 : 2];
}

// Six classes of places in the 8x8 block instead of three. The tests run in order, and what none
// of them takes stays in class 5: raster 9 (row 1, column 1) is class 1, raster 10 (row 1, column
// 2) is class 5.
int v8(int qp, int raster) {
  static constexpr int table[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                      {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
  const int i = raster / 8, j = raster % 8;
  int c = 5;
  if (i % 4 == 0 && j % 4 == 0) c = 0;
  else if (i % 2 == 1 && j % 2 == 1) c = 1;
  else if (i % 4 == 2 && j % 4 == 2) c = 2;
  else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) c = 3;
  else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) c = 4;
  return table[qp % 6][c];
}

// Luma QP to chroma QP without a chroma offset. Below 30 they are equal; the table covers 30 to
// 51, so 36 gives table[6] = 34. A QP above 51 would read past the table.
int chromaQpOf(int qp) {
  static constexpr int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  return qp < 30 ? qp : table[qp - 30];
}

// A coefficient's dequantised value in the indexing of the log.
int dequantise(int entry, int level, int qp, bool t8) {
  // Entries below 256 are luma, and t8 then decides whether an entry counts within 64 or within 16
  // positions. Chroma ignores t8 because it has 4x4 blocks only.
  if (entry < 256) {
    if (t8) {
      const int s = qp / 6;
      // The rounding is added before the left shift, so it amounts to half a unit of the final >>
      // 6. At QP 0 and scan position 4 (raster 9, factor 18) level 1 gives 16 * 18 + 32 = 320, and
      // 320 >> 6 is 5, where 288 >> 6 would be 4. From QP 36 on the shift leaves no fraction to
      // round.
      const int64_t rounding = s <= 5 ? int64_t{1} << (5 - s) : 0;
      return static_cast<int>(((int64_t{level} * 16 * v8(qp, kZigZag8[entry % 64]) + rounding) << s) >> 6);
    }
    // The flat weight 16 and the matching right shift by 4 cancel out, so neither appears. Level 1
    // at QP 28 and position 0 gives 16 * 2^4 = 256.
    return level * v4(qp, kZigZag4[entry % 16]) * (1 << (qp / 6));
  }
  // Chroma DC entries get the same factor as position 0 of a 4x4 block. Their 2x2 transform and
  // final scaling follow in residualOf, which works because this step is a plain multiplication.
  const int qpc = chromaQpOf(qp), p = entry % 16;
  return level * v4(qpc, kZigZag4[p]) * (1 << (qpc / 6));
}

// Takes coefficients in raster order, transforms the rows and then the columns, and rounds once at
// the end. The halvings drop a bit, so swapping the two passes could change samples. A lone DC of
// 64 passes through the rows as 64 and gives (64 + 32) >> 6 = 1 in all 16 samples.
void idct4(const int d[16], int r[16]) {
  int f[16];
  for (int i = 0; i < 4; ++i) {
    const int* x = d + 4 * i;
    const int e0 = x[0] + x[2], e1 = x[0] - x[2], e2 = (x[1] >> 1) - x[3], e3 = x[1] + (x[3] >> 1);
    f[4 * i] = e0 + e3, f[4 * i + 1] = e1 + e2, f[4 * i + 2] = e1 - e2, f[4 * i + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j], g2 = (f[4 + j] >> 1) - f[12 + j], g3 = f[4 + j] + (f[12 + j] >> 1);
    r[j] = (g0 + g3 + 32) >> 6, r[4 + j] = (g1 + g2 + 32) >> 6, r[8 + j] = (g1 - g2 + 32) >> 6, r[12 + j] = (g0 - g3 + 32) >> 6;
  }
}

// One pass of the 8-point transform without final rounding. The even inputs form the b values with
// even numbers, the odd inputs those with odd numbers, and the last step adds and subtracts them
// in mirrored pairs. idct8 uses it for rows and columns alike.
void idct8Line(const int d[8], int f[8]) {
  const int a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  const int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1), a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1), a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  f[0] = b0 + b7, f[1] = b2 + b5, f[2] = b4 + b3, f[3] = b6 + b1, f[4] = b6 - b1, f[5] = b4 - b3, f[6] = b2 - b5,
  f[7] = b0 - b7;
}

// Rows first, then columns, with the rounding by 32 and 6 bits left to the very end, as in idct4.
void idct8(const int d[64], int r[64]) {
  int g[64];
  for (int i = 0; i < 8; ++i) idct8Line(d + 8 * i, g + 8 * i);
  for (int j = 0; j < 8; ++j) {
    int column[8], out[8];
    // The columns are gathered into a line of their own because idct8Line reads eight neighbouring
    // values.
    for (int i = 0; i < 8; ++i) column[i] = g[8 * i + j];
    idct8Line(column, out);
    for (int i = 0; i < 8; ++i) r[8 * i + j] = (out[i] + 32) >> 6;
  }
}

// The residual of a macroblock's dequantised coefficients (luma 256, Cb 64, Cr 64).
std::array<int, 384> residualOf(const std::map<int, int>& values, bool t8) {
  // Expects dequantised coefficients, not levels, and writes samples in the macroblock order that
  // Frame::at uses. An empty map gives a residual of zeros.
  std::array<int, 384> out{};
  auto value = [&](int entry) {
    const auto it = values.find(entry);
    return it == values.end() ? 0 : it->second;
  };
  if (t8) {
    for (int b = 0; b < 4; ++b) {
      int d[64] = {}, r[64];
      for (int p = 0; p < 64; ++p) d[kZigZag8[p]] = value(64 * b + p);
      idct8(d, r);
      // Block b starts at row 8 * (b / 2) and column 8 * (b % 2). Sample 9 of block 3 is row 9,
      // column 9 and lands at 16 * 9 + 9 = 153.
      for (int i = 0; i < 64; ++i) out[static_cast<size_t>(16 * (8 * (b / 2) + i / 8) + 8 * (b % 2) + i % 8)] = r[i];
    }
  } else {
    for (int k = 0; k < 16; ++k) {
      int d[16] = {}, r[16];
      for (int p = 0; p < 16; ++p) d[kZigZag4[p]] = value(16 * k + p);
      idct4(d, r);
      const int raster = kCodingToRaster[k];
      // The same placement with 4x4 blocks: coding block 2 is raster block 4, so its sample 5 is
      // row 5, column 1 and lands at 16 * 5 + 1 = 81.
      for (int i = 0; i < 16; ++i) out[static_cast<size_t>(16 * (4 * (raster / 4) + i / 4) + 4 * (raster % 4) + i % 4)] = r[i];
    }
  }
  for (int m = 0; m < 2; ++m) {
    // The DCs of the four blocks of one chroma plane are the entries at scan position 0, 16
    // entries apart.
    const int c0 = value(256 + 64 * m), c1 = value(256 + 64 * m + 16), c2 = value(256 + 64 * m + 32),
              c3 = value(256 + 64 * m + 48);
    // The 2x2 transform spreads the four DCs over the blocks: only c0 set gives all four blocks
    // the same DC, while c1 changes sign between left and right and c2 between top and bottom.
    const int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    for (int b = 0; b < 4; ++b) {
      int d[16] = {}, r[16];
      // Position 0 is left out because its entry is an input of the 2x2 transform; the block's
      // real DC is set below.
      for (int p = 1; p < 16; ++p) d[kZigZag4[p]] = value(256 + 64 * m + 16 * b + p);
      // The 16 is the flat weight, so this halves the transformed DC and rounds down: 5 gives 80
      // >> 5 = 2 and -5 gives -80 >> 5 = -3.
      d[0] = (16 * f[b]) >> 5;
      idct4(d, r);
      for (int i = 0; i < 16; ++i)
        out[static_cast<size_t>(256 + 64 * m + 8 * (4 * (b / 2) + i / 4) + 4 * (b % 2) + i % 4)] = r[i];
    }
  }
  return out;
}

// ---- pictures ----

struct Frame {
  // Samples are kept as int, so values outside 0 to 255 can be stored; bytes() clamps them on
  // output.
  int width = 0, height = 0;
  std::vector<int> planes[3];
  // The flat pattern: luma at value, chroma at 128.
  void allocate(int w, int h, int value) {
    width = w, height = h;
    planes[0].assign(static_cast<size_t>(w * h), value);
    planes[1].assign(static_cast<size_t>(w * h / 4), 128);
    planes[2].assign(static_cast<size_t>(w * h / 4), 128);
  }
  // Sample i of macroblock mb in the order luma 256, Cb 64, Cr 64.
  int& at(int mb, int i) {
    // With width 48 there are 3 macroblocks in a row, so macroblock 4 is column 1, row 1. Its
    // sample 17 is luma (17,17) at index 17 * 48 + 17 = 833, and its sample 329 is Cr sample 9 at
    // index 9 * 24 + 9 = 225.
    const int mbX = mb % (width / 16), mbY = mb / (width / 16);
    if (i < 256) return planes[0][static_cast<size_t>((16 * mbY + i / 16) * width + 16 * mbX + i % 16)];
    const int c = (i - 256) / 64, j = (i - 256) % 64;
    return planes[1 + c][static_cast<size_t>((8 * mbY + j / 8) * (width / 2) + 8 * mbX + j % 8)];
  }
  Bytes bytes() const {
    // Planar output, the whole luma plane, then Cb, then Cr, which is the layout firstDifference
    // assumes.
    Bytes out;
    for (const auto& plane : planes)
      for (int v : plane) out.push_back(static_cast<uint8_t>(std::clamp(v, 0, 255)));
    return out;
  }
};

// The levels a slice accumulates per macroblock, with their QP and transform.
struct SliceLevels {
  // Slices of one frame and quality level share one such map, since levelsOf merges them by
  // macroblock number.
  std::map<int, LoggedMb> mbs;
};

// The expected pictures of a flat data=pcm layer (every I_PCM macroblock `flat`): each P_Skip
// macroblock copies its reference (the base representation for key pictures, with the attenuated
// difference of the refined one added, weight `weight`), then every macroblock adds the residual
// of the levels of its quality levels up to `top`.
struct FlatModel {
  // pcmMbs and key need an entry for each frame that expected() is asked for. The entry of pcmMbs
  // for frame 0 is not read, as that frame counts as I_PCM throughout.
  int width = 0, height = 0, flat = 128;
  std::vector<std::vector<int>> pcmMbs;  // per frame; empty: all (IDR)
  std::vector<bool> key;                 // per frame
  int weight = 0;
  // levels maps a frame to its quality levels, with level q at index q - 1. A frame or level that
  // is missing adds nothing, and top = 0 gives the base pictures alone. Frames must be built in
  // order because each one feeds the next.
  Bytes expected(const std::map<uint32_t, std::vector<SliceLevels>>& levels, uint32_t frames, uint32_t top) const {
    Bytes out;
    // The previous picture in two versions, with its refinement up to top and without it. Both
    // describe decoding at this same top level, so pictures of another level need a call of their
    // own.
    Frame reference, referenceBase;
    const int mbs = (width / 16) * (height / 16);
    for (uint32_t f = 0; f < frames; ++f) {
      Frame base;
      base.allocate(width, height, flat);
      std::vector<bool> pcm(static_cast<size_t>(mbs), true);
      if (f > 0) {
        // After frame 0 a macroblock is I_PCM only when it is listed. The others overwrite the
        // flat start value with a copy from the same position, as there is no motion in this
        // model.
        for (int mb = 0; mb < mbs; ++mb) pcm[static_cast<size_t>(mb)] = false;
        for (int mb : pcmMbs[f]) pcm[static_cast<size_t>(mb)] = true;
        for (int mb = 0; mb < mbs; ++mb)
          if (!pcm[static_cast<size_t>(mb)])
            for (int i = 0; i < 384; ++i) base.at(mb, i) = (key[f] ? referenceBase : reference).at(mb, i);
      }
      Frame refined = base;
      // Indexed by macroblock, so the model is limited to pictures of 64 macroblocks; the 48x32
      // pictures here have 6.
      std::map<int, int> values[64];
      std::vector<bool> t8(static_cast<size_t>(mbs), false);
      const auto it = levels.find(f);
      if (it != levels.end())
        for (uint32_t q = 1; q <= top && q <= it->second.size(); ++q)
          for (const auto& [mb, m] : it->second[q - 1].mbs) {
            t8[static_cast<size_t>(mb)] = m.t8;
            // The quality levels are added as dequantised coefficients, each with its own QP, and
            // transformed together. Transforming them one by one would round each time: two DCs of
            // 24 give 0 and 0 on their own, but their sum 48 gives (48 + 32) >> 6 = 1.
            for (const auto& [entry, level] : m.levels) values[mb][entry] += dequantise(entry, level, m.qp, m.t8);
          }
      for (int mb = 0; mb < mbs; ++mb) {
        const std::array<int, 384> r = residualOf(values[mb], t8[static_cast<size_t>(mb)]);
        for (int i = 0; i < 384; ++i) {
          int prediction = base.at(mb, i);
          // The attenuated difference applies only to copied macroblocks of a key picture, and
          // only when some refinement is decoded. At top = 0 the result stays the base
          // representation.
          if (key[f] && f > 0 && !pcm[static_cast<size_t>(mb)] && top > 0) {
            int w = weight;
            const int x = mb % (width / 16), y = mb / (width / 16);
            // Only luma samples in the 4x4 blocks touching an I_PCM neighbour count. The test of x
            // keeps a macroblock at the left edge from taking the last one of the row above as its
            // neighbour: in a row of 3, macroblock 3 must not look at 2.
            const bool leftBlock = i < 256 && (i % 16) < 4 && x > 0 && pcm[static_cast<size_t>(mb - 1)];
            const bool aboveBlock = i < 256 && (i / 16) < 4 && y > 0 && pcm[static_cast<size_t>(mb - width / 16)];
            // The reduction by 4 applies once even if both neighbours are I_PCM, and the weight
            // does not fall below 0.
            if (leftBlock || aboveBlock) w = std::max(w - 4, 0);
            const int d = reference.at(mb, i) - referenceBase.at(mb, i);
            // Rounds the size of the difference and then restores its sign, so that both signs
            // give the same size. With w = 16, d = 5 gives 96 >> 5 = 3 and d = -5 gives -(96 >> 5)
            // = -3. A weight of 32 carries the whole difference over.
            prediction += d >= 0 ? (w * d + 16) >> 5 : -((16 - w * d) >> 5);
          }
          // Clamping here and not just on output matters, because the next frame predicts from
          // this picture.
          refined.at(mb, i) = std::clamp(prediction + r[static_cast<size_t>(i)], 0, 255);
        }
      }
      const Bytes bytes = refined.bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
      // Both references change only after the frame is finished, since the loop above still reads
      // the previous ones.
      referenceBase = base;
      reference = refined;
    }
    return out;
  }
};

// Where two sequences of 4:2:0 frames first differ ("" when they do not).
std::string firstDifference(const Bytes& got, const Bytes& expected, int width, int height) {
  // Different sizes are reported at once, which also keeps the loop below within both sequences.
  if (got.size() != expected.size())
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size());
  const size_t frame = static_cast<size_t>(width * height * 3 / 2);
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == expected[i]) continue;
    const size_t f = i / frame, r = i % frame, luma = static_cast<size_t>(width * height);
    // For 48x32 a frame has 2304 bytes: luma up to 1536, Cb up to 1920, then Cr. Offset 1561 is Cb
    // sample 25, reported as plane 1 (1,1) because a chroma row has 24 samples.
    const int plane = r < luma ? 0 : r < luma * 5 / 4 ? 1 : 2;
    const size_t at = plane == 0 ? r : plane == 1 ? r - luma : r - luma * 5 / 4;
    const int w = plane == 0 ? width : width / 2;
    return "frame " + std::to_string(f) + " plane " + std::to_string(plane) + " (" + std::to_string(at % static_cast<size_t>(w)) +
           "," + std::to_string(at / static_cast<size_t>(w)) + "): " + std::to_string(got[i]) + " instead of " +
           std::to_string(expected[i]);
  }
  return "";
}

// The levels of every slice in the log, by frame and quality level.
std::map<uint32_t, std::vector<SliceLevels>> levelsOf(const std::vector<LoggedUnit>& units) {
  // The layer d is not looked at, so the log must come from a description with a single refined
  // layer; macroblocks of two layers would overwrite one another.
  std::map<uint32_t, std::vector<SliceLevels>> out;
  for (const LoggedUnit& u : units) {
    // Only the last unit of a slice lists the macroblocks, with the levels of the whole slice, so
    // its earlier fragments are passed over.
    if (u.mbs.empty()) continue;
    std::vector<SliceLevels>& frame = out[u.frame];
    if (frame.size() < u.q) frame.resize(u.q);
    for (const LoggedMb& m : u.mbs) frame[u.q - 1].mbs[m.mb] = m;
  }
  return out;
}

// The decoder's removal of emulation prevention bytes and the payload bits up to the last one bit.
uint64_t payloadBitsOf(const Bytes& nal, size_t kept) {
  // Starts behind the four bytes of the header of unit types 20 and 21, so bit 0 is the first
  // payload bit. The result depends on kept alone, whether that is the whole unit or a cut.
  Bytes rbsp;
  uint32_t zeros = 0;
  for (size_t i = 4; i < kept; ++i) {
    // A 3 after two zero bytes is dropped and the count of zeros restarts: 00 00 03 01 becomes 00
    // 00 01.
    if (zeros == 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  // Zero bytes at the end are passed over, then the zero bits below the last one bit. Three
  // payload bytes ending in 0x50 have four such bits and give 24 - 4 = 20, the one bit included.
  for (size_t i = rbsp.size(); i > 0; --i)
    if (rbsp[i - 1] != 0) {
      int t = 0;
      while (((rbsp[i - 1] >> t) & 1) == 0) ++t;
      return 8 * i - static_cast<uint64_t>(t);
    }
  // Reached when no payload is kept, as with kept = 0, or when what is kept is all zeros. No
  // symbol that ends after bit 0 then counts as available.
  return 0;
}

// The size, the flat value 100 and the I_PCM macroblocks 1 and 4 must agree with flatModel, which
// states them again for the expected side.
std::string flatDescription(const std::string& layer, uint32_t frames) {
  return "stream frames=" + std::to_string(frames) +
         "\nlayer d=0 width=48 height=32 data=pcm pattern=flat:100 pcm_mbs=1,4 pr_data=1 " + layer + "\n";
}

// Macroblocks 1 and 4 are the middle column of the 3x2 picture, so in later frames macroblocks 2
// and 5 are copied ones with an I_PCM neighbour on their left.
FlatModel flatModel(uint32_t frames, int weight = 0, bool key = false) {
  FlatModel model;
  model.width = 48;
  model.height = 32;
  model.flat = 100;
  model.pcmMbs.assign(frames, {1, 4});
  model.key.assign(frames, key);
  model.weight = weight;
  return model;
}

// Paths of the written files, and the log already read. The files live under temporary names, so a
// later run with the same name can replace them while units stays as it is.
struct Synthesized {
  std::string stream, yuv, log;
  std::vector<LoggedUnit> units;
};

// Runs the synthesizer once for stream, expected pictures and log. A failed run is recorded but
// does not stop the caller, which is why a test that depends on the units checks them itself.
Synthesized synthesize(const std::string& description, const std::string& name, const std::string& options = "") {
  Synthesized s;
  s.yuv = h264test::tempPath(name + ".yuv");
  s.log = h264test::tempPath(name + ".log");
  std::string messages;
  EXPECT_EQ(runSynth(description, name, s.stream, "-y " + s.yuv + " -L " + s.log + " " + options, &messages), 0)
      << messages;
  s.units = readLog(s.log);
  return s;
}

// The synthesizer's pictures are compared with FlatModel, which shares only the logged levels, QPs
// and transform flags with it. The cases vary how the levels are coded: vector modes, cycle or
// fragment mode, entropy coder, 8x8 transform, several slices and fragments.
TEST(SynthRefinement, FlatBaseGivesTheInverseTransformsOfTheLoggedLevels) {
  const struct {
    const char* layer;
    uint32_t frames;
  } cases[] = {
      {"quality=2", 2},
      {"quality=4 pr_vectors=g4,v4.4.8,g16,g1,v1.2.3.4.6 pr_vector=1,2,4 pr_chroma_start=3", 3},
      {"quality=3 entropy=cabac pr_vectors=g2,v8.8 pr_vector=1,0 pr_density=30 pr_large=60", 3},
      {"quality=3 pr_mode=fragment pr_vectors=g4,v4.12 pr_vector=0,1", 3},
      {"quality=3 pr_mode=fragment pr_vectors=v4.4.8 entropy=cabac cabac_init_idc=1", 3},
      {"quality=3 pr_8x8=1 pr_t8=80 pr_density=25", 3},
      {"quality=3 pr_8x8=1 pr_t8=80 entropy=cabac pr_mode=fragment pr_vectors=g8", 3},
      {"quality=3 pr_sep=1,0 pr_chroma=1 fragments=3", 2},
      {"quality=2 pr_chroma=0 pr_qp=-3 pr_qp_deltas=0 slices=2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    const Synthesized s = synthesize(flatDescription(c.layer, c.frames), "flat");
    ASSERT_FALSE(s.units.empty());
    // The highest level in the log: quality=4 has levels 0 to 3, so top is 3. The -y pictures are
    // those of this level.
    uint32_t top = 0;
    for (const LoggedUnit& u : s.units) top = std::max(top, u.q);
    const Bytes expected = flatModel(c.frames).expected(levelsOf(s.units), c.frames, top);
    EXPECT_EQ(firstDifference(h264test::readFile(s.yuv), expected, 48, 32), "");
    // Every quality level on its own: the references are those of the same level.
    for (uint32_t q = 0; q < top; ++q) {
      const std::string path = h264test::tempPath("flat_q.yuv");
      std::string ignored;
      // A second run of the same description, asked with -Y LAYER.LEVEL:PATH for one level. It is
      // compared using the levels logged by the first run, so it relies on both runs choosing the
      // same levels.
      ASSERT_EQ(runSynth(flatDescription(c.layer, c.frames), "flat_q", ignored, "-Y 0." + std::to_string(q) + ":" + path),
                0);
      EXPECT_EQ(firstDifference(h264test::readFile(path), flatModel(c.frames).expected(levelsOf(s.units), c.frames, q), 48, 32), "")
          << "quality level " << q;
    }
  }
}

TEST(SynthRefinement, KeyPicturesPredictFromBaseRepresentations) {
  // Every picture a key picture: P_Skip macroblocks copy the base representation of the reference
  // and add its refined difference attenuated by the block weight (4 less next to I_PCM).
  for (const char* weights : {"pr_weights=0:0", "pr_weights=20:8", "pr_weights=32:32"}) {
    SCOPED_TRACE(weights);
    // Skips the 11 characters of "pr_weights=", and the conversion stops at the colon, so
    // "pr_weights=20:8" gives 20. That is the weight for blocks without base coefficients, which
    // is what P_Skip macroblocks have.
    const int weight = std::atoi(weights + 11);
    const Synthesized s =
        synthesize(flatDescription(std::string("quality=3 use_base_prediction=1 pr_density=30 ") + weights, 3), "key");
    EXPECT_EQ(firstDifference(h264test::readFile(s.yuv), flatModel(3, weight, true).expected(levelsOf(s.units), 3, 2), 48, 32), "");
  }
  // Without key pictures the P_Skip macroblocks copy the refined reference.
  const Synthesized plain = synthesize(flatDescription("quality=3 pr_density=30", 3), "nokey");
  EXPECT_EQ(firstDifference(h264test::readFile(plain.yuv), flatModel(3).expected(levelsOf(plain.units), 3, 2), 48, 32), "");
}

// Cuts at every few bytes of one unit: the symbols whose bits lie before the cut (all of them
// one by one in cycle mode; those of the cut fragment in fragment mode, the last one cut) settle
// the levels of the expected picture.
TEST(SynthRefinement, CutUnitsKeepTheSymbolsBeforeTheCut) {
  for (const char* layer : {"quality=2", "quality=2 entropy=cabac", "quality=2 pr_mode=fragment pr_vectors=g4",
                            "quality=2 pr_mode=fragment pr_vectors=v4.4.8 entropy=cabac", "quality=2 pr_8x8=1"}) {
    SCOPED_TRACE(layer);
    // One frame: a flat I_PCM picture; magnitudes 1 only, so that no later symbol changes a level.
    const std::string description = flatDescription(std::string(layer) + " pr_large=0 pr_density=40", 1);
    const Synthesized s = synthesize(description, "cut");
    const std::vector<StreamUnit> stream = splitStream(h264test::readFile(s.stream));
    const LoggedUnit& target = s.units.back();  // the slice's last unit
    const Bytes& nal = stream[target.index].bytes;
    // Confirms that the unit index of the log finds the same unit in the split stream before any
    // cut is computed from its bytes.
    ASSERT_EQ(nal.size(), target.size);
    int checked = 0;
    // Kept 0 drops the unit (in fragment mode a later fragment of the slice).
    for (size_t kept = 0; kept <= nal.size(); kept = kept == 0 ? 26 : kept + 9) {
      SCOPED_TRACE("kept " + std::to_string(kept));
      const std::string cuts = h264test::tempPath("cut_units.txt");
      const std::string line = std::to_string(target.index) + " " + std::to_string(kept) + "\n";
      h264test::writeFile(cuts, Bytes(line.begin(), line.end()));
      const std::string yuv = h264test::tempPath("cut.yuv");
      std::string ignored, messages;
      // Same description and name as before, now with the cut file. The uncut stream and the log
      // are already in memory, so replacing the files does no harm.
      ASSERT_EQ(runSynth(description, "cut", ignored, "-y " + yuv + " -C " + cuts, &messages), 0) << messages;
      const uint64_t available = payloadBitsOf(nal, kept);
      // The levels of the symbols that survive.
      std::map<uint32_t, std::vector<SliceLevels>> levels;
      SliceLevels slice;
      // A cut takes levels away but not the QP or the transform size, so settle() looks these up
      // in the list of the complete slice.
      std::map<int, LoggedMb> whole;
      for (const LoggedMb& m : target.mbs) whole[m.mb] = m;
      auto settle = [&](int mb, int entry, int level) {
        LoggedMb& m = slice.mbs[mb];
        m.mb = mb;
        m.qp = whole[mb].qp;
        m.t8 = whole[mb].t8;
        // A settled level of 0 adds no entry, yet the macroblock is still recorded with its QP and
        // transform.
        if (level != 0) m.levels[entry] = level;
      };
      // The description has one frame, one slice and one refinement level, so the units are
      // fragments of the same slice and their symbols go into one SliceLevels. Units other than
      // the target are taken whole.
      for (const LoggedUnit& u : s.units) {
        const bool cut = u.index == target.index;
        for (const LoggedSymbol& symbol : u.symbols) {
          if (cut && symbol.rbsp > available) {
            // Fragment mode accumulates every level read, also one its reader set before it ran out.
            if (u.mode == "fragment")
              for (const LoggedSymbol::Set& set : symbol.sets)
                if (set.rbsp <= available) settle(symbol.mb, set.entry, set.level);
            // Symbols are logged in stream order with positions that do not decrease, so nothing
            // after the first one beyond the cut can have survived.
            break;
          }
          for (const auto& [entry, level] : symbol.settles) settle(symbol.mb, entry, level);
        }
      }
      // Index 0 of frame 0 is quality level 1, the only refinement level, which matches top = 1 in
      // the comparison.
      levels[0].push_back(slice);
      EXPECT_EQ(firstDifference(h264test::readFile(yuv), flatModel(1).expected(levels, 1, 1), 48, 32), "");
      ++checked;
    }
    // Guards against a unit so small that hardly a cut is tried: it takes at least 44 bytes to
    // reach the four cuts 0, 26, 35 and 44.
    EXPECT_GT(checked, 3);
  }
}

TEST(SynthRefinement, EmptyRefinementReproducesTheBase) {
  // Refinement slices that refine nothing leave every picture as its base decoding gives it.
  const char* const empty = " pr_data=1 pr_density=0 pr_change=0";
  const struct {
    std::string description;
    const char* refined;  // the line of the layer that gets the refinement
  } cases[] = {
      {"stream frames=3\nlayer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=1,4", " quality=3"},
      {"stream frames=4\nlayer d=0 width=48 height=32 data=inter pattern=noise p_types=16x16,skip,8x8,i16,i4",
       " quality=3"},
      {"stream frames=4\nlayer d=0 width=48 height=32 data=inter pattern=noise entropy=cabac p_types=16x8,skip,i16,i4",
       " quality=2"},
      {"stream frames=2\nlayer d=0 width=32 height=32 data=pcm pattern=noise\nlayer d=1 width=64 height=64 data=intra "
       "mb_types=base,i16,i4,pcm,base_res",
       " quality=2"},
  };
  // The refinement options are appended to the end of the description, so they go to its last
  // layer. In the case with two layers that is d=1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string plainStream, refinedStream;
    const std::string plain = h264test::tempPath("plain.yuv"), refined = h264test::tempPath("refined.yuv");
    ASSERT_EQ(runSynth(c.description + "\n", "plain", plainStream, "-y " + plain), 0);
    std::string messages;
    ASSERT_EQ(runSynth(c.description + c.refined + empty + "\n", "refined", refinedStream, "-y " + refined, &messages), 0)
        << messages;
    EXPECT_EQ(h264test::readFile(refined), h264test::readFile(plain));
    // Equal pictures alone would also result if no refinement had been written; the larger stream
    // shows that the slices are there.
    EXPECT_GT(h264test::readFile(refinedStream).size(), h264test::readFile(plainStream).size());
  }
}

TEST(SynthRefinement, CavlcAndCabacCopiesDecodeAlike) {
  const char* const layers[] = {
      "layer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=1,4 quality=4 pr_data=1 pr_vectors=g4,v8.8 "
      "pr_vector=0,1,0 pr_motion=1 pr_8x8=1",
      "layer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=2 quality=3 pr_data=1 pr_mode=fragment "
      "pr_vectors=g8 pr_motion=0,1",
      "layer d=0 width=48 height=32 data=inter pattern=noise quality=3 pr_data=1 pr_motion=1 "
      "p_types=16x16,skip,i16,i4,8x16\nlayer d=1 width=96 height=64 data=inter quality=2 pr_data=1 "
      "residual_prediction=adaptive res_pred=mixed",
  };
  for (const char* layer : layers) {
    SCOPED_TRACE(layer);
    std::string cabac;
    std::istringstream in(layer);
    // The option is added line by line, so in a description with two layers both switch to CABAC.
    for (std::string line; std::getline(in, line);) cabac += line + " entropy=cabac\n";
    std::string stream;
    const std::string a = h264test::tempPath("cavlc.yuv"), b = h264test::tempPath("cabac.yuv");
    ASSERT_EQ(runSynth(std::string("stream frames=4\n") + layer + "\n", "cavlc", stream, "-y " + a), 0);
    ASSERT_EQ(runSynth("stream frames=4\n" + cabac, "cabac", stream, "-y " + b), 0);
    // Only the entropy coder differs between the two descriptions, so any difference in the
    // pictures comes from it.
    EXPECT_EQ(h264test::readFile(a), h264test::readFile(b));
  }
}

TEST(SynthRefinement, OutputIsDeterministicAndTheLogDescribesTheStream) {
  for (const char* file : {"pr_avc_cycle.txt", "pr_avc_fragment_cabac.txt", "pr_fragments.txt", "pr_scalable_inter.txt"}) {
    SCOPED_TRACE(file);
    std::string first, second;
    const std::string log1 = h264test::tempPath("det1.log"), log2 = h264test::tempPath("det2.log");
    ASSERT_EQ(runSynthFile(file, "det1", first, "-L " + log1), 0);
    ASSERT_EQ(runSynthFile(file, "det2", second, "-L " + log2), 0);
    const Bytes bytes = h264test::readFile(first);
    EXPECT_EQ(bytes, h264test::readFile(second));
    EXPECT_EQ(h264test::readFile(log1), h264test::readFile(log2));
    const std::vector<StreamUnit> stream = splitStream(bytes);
    const std::vector<LoggedUnit> units = readLog(log1);
    ASSERT_FALSE(units.empty());
    size_t refinementUnits = 0;
    for (const StreamUnit& unit : stream) {
      const h264::NalUnitHeader header = unit.header();
      // Types 20 and 21 also carry slices of quality level 0, which are not refinements and have
      // no entry in the log.
      if ((header.nal_unit_type == 20 || header.nal_unit_type == 21) && header.quality_level > 0) ++refinementUnits;
    }
    EXPECT_EQ(units.size(), refinementUnits);
    for (const LoggedUnit& u : units) {
      SCOPED_TRACE("unit " + std::to_string(u.index));
      ASSERT_LT(u.index, stream.size());
      const Bytes& nal = stream[u.index].bytes;
      EXPECT_EQ(nal.size(), u.size);
      ASSERT_LE(u.offset + u.size, bytes.size());
      // Ties the logged offset to the stream file: the bytes from there on are the unit as
      // splitStream returns it.
      EXPECT_TRUE(std::equal(nal.begin(), nal.end(), bytes.begin() + static_cast<std::ptrdiff_t>(u.offset)));
      EXPECT_EQ(stream[u.index].header().quality_level, u.q);
      const uint64_t bits = payloadBitsOf(nal, nal.size());
      uint64_t previous = 0;
      for (const LoggedSymbol& symbol : u.symbols) {
        // CutUnitsKeepTheSymbolsBeforeTheCut stops at the first lost symbol and so depends on this
        // order.
        EXPECT_GE(symbol.rbsp, previous);
        previous = symbol.rbsp;
        EXPECT_LE(symbol.rbsp, bits);
        ASSERT_LT(symbol.byte, nal.size());
      }
      // The last symbol ends in the unit's last byte or the one before its stop bit.
      if (!u.symbols.empty() && u.fragment + 1 == u.fragments && u.mode == "cycle") {
        // bits includes the stop bit, so the last symbol may end at most 8 bits before it: with
        // 200 bits it must reach 192 or more. This is checked in cycle mode for the last fragment
        // of a slice.
        EXPECT_GE(u.symbols.back().rbsp + 8, bits);
      }
    }
  }
}

// Reads the stream back with the decoder's own parser. Parameter sets go into the store as they
// come, since the slice header reader looks them up there for the slices that follow.
TEST(SynthRefinement, ParameterSetsAndHeadersCarryTheRefinementSettings) {
  std::string path;
  ASSERT_EQ(runSynth("stream frames=2\nlayer d=0 width=48 height=32 data=pcm pattern=noise quality=4 pr_data=1 "
                     "pr_mode=fragment pr_vectors=g4,v4.4.8,g16 pr_vector=2,1,0 pr_sep=0,1 pr_qp=-6,-4,-2 "
                     "use_base_prediction=1 pr_weights=20:8 pr_order=1 pr_store_base=0\n"
                     "layer d=1 width=48 height=32 data=inter quality=2 pr_data=1 pr_motion=1 base=none\n",
                     "headers", path),
            0);
  h264::ParameterSetStore store;
  // Made by create() and given back by destroy() at the end of the test.
  h264::SliceHeaderReader* reader = nullptr;
  ASSERT_EQ(h264::SliceHeaderReader::create(reader), h264::Ok);
  ASSERT_EQ(reader->init(&store), h264::Ok);
  std::vector<std::unique_ptr<h264::SliceHeader>> headers;
  for (const StreamUnit& unit : splitStream(h264test::readFile(path))) {
    OpenedUnit opened(unit.bytes);
    ASSERT_EQ(opened.status(), h264::Ok);
    if (unit.type() == 7) {
      std::shared_ptr<h264::SequenceParameterSet> sps;
      ASSERT_EQ(h264::SequenceParameterSet::create(sps), h264::Ok);
      ASSERT_EQ(sps->read(opened.symbols(), 7), h264::Ok);
      ASSERT_EQ(store.storeSps(sps), h264::Ok);
    } else if (unit.type() == 8) {
      std::shared_ptr<h264::PictureParameterSet> pps;
      ASSERT_EQ(h264::PictureParameterSet::create(pps), h264::Ok);
      ASSERT_EQ(pps->read(opened.symbols(), 8), h264::Ok);
      ASSERT_EQ(store.storePps(pps), h264::Ok);
    } else if (unit.type() == 20 || unit.type() == 21) {
      std::unique_ptr<h264::SliceHeader> header;
      ASSERT_EQ(reader->readSliceHeader(opened.nal(), opened.symbols(), header), h264::Ok);
      headers.push_back(std::move(header));
    }
  }
  // Frame 1's first fragments of quality 1, 2 and 3, with as many fragments as the vector mode has cycles.
  std::vector<const h264::SliceHeader*> firsts;
  bool motionRefinement = false;
  for (const auto& h : headers) {
    if (h->dependency_id == 0 && h->frame_num == 1 && h->fgs_frag_order == 0) firsts.push_back(h.get());
    if (h->dependency_id == 1 && h->slice_type == 3 && h->frame_num == 1) motionRefinement = h->adaptive_prediction_flag;
  }
  EXPECT_TRUE(motionRefinement) << "motion_refinement_flag in a P picture without base layer";
  ASSERT_EQ(firsts.size(), 3u);
  // The refinement sequence parameter set of layer 0 carries the cycle alignment and the three vector modes.
  const h264::SequenceParameterSet* sps = firsts[0]->sps();
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->profile_idc, 83u);
  EXPECT_TRUE(sps->fgs_cycle_aligned_fragment);
  ASSERT_EQ(sps->numVectorModes, 3u);
  // False stands for a grouped mode (g4, g16) described by groupingSize, true for a list of vector
  // lengths such as v4.4.8.
  EXPECT_FALSE(sps->fgs_coding_mode[0]);
  EXPECT_EQ(sps->groupingSize[0], 4u);
  EXPECT_TRUE(sps->fgs_coding_mode[1]);
  ASSERT_EQ(sps->vectorLengthCount[1], 3u);
  EXPECT_EQ(sps->vectorLengths[1][0], 4u);
  EXPECT_EQ(sps->vectorLengths[1][2], 8u);
  EXPECT_EQ(sps->groupingSize[2], 16u);
  // pr_vector=2,1,0 gives one mode per quality level, so level 1 uses g16, level 2 v4.4.8 and
  // level 3 g4.
  const uint32_t modes[3] = {2, 1, 0};
  for (int q = 0; q < 3; ++q) {
    const h264::SliceHeader& h = *firsts[static_cast<size_t>(q)];
    EXPECT_EQ(h.slice_type, 3u);
    EXPECT_EQ(h.quality_level, static_cast<uint32_t>(q + 1));
    EXPECT_EQ(h.vector_mode_index, modes[q]);
    // pr_sep=0,1 has two values for three levels, and the last one goes on for level 3.
    EXPECT_EQ(h.luma_chroma_sep_flag, q >= 1);
    EXPECT_EQ(h.slice_qp_delta, -6 + 2 * q);
    EXPECT_FALSE(h.store_base_rep_flag);
    EXPECT_TRUE(h.adaptive_ref_fgs_flag);
    EXPECT_EQ(h.base_ref_weight_for_zero_base_block, 20u);
    EXPECT_EQ(h.base_ref_weight_for_zero_base_coeff, 8u);
    EXPECT_TRUE(h.fgs_order_flag);
    EXPECT_FALSE(h.adaptive_prediction_flag);
    EXPECT_EQ(h.numMbsInSlice, 6u);
    // A group of 16 covers a block's 16 positions in one cycle, so level 1 needs no further
    // fragments. Levels 2 and 3 have 3 and 4 cycles.
    EXPECT_EQ(h.fgs_frag_flag, q != 0) << "g16 has one cycle and one fragment";
  }
  EXPECT_EQ(h264::SliceHeaderReader::destroy(reader), h264::Ok);
}

// Units LayerSieve cut or dropped name the bytes they kept: -C with them gives the pictures of the
// kept symbols; dropping the top level gives the pictures of the level below.
TEST(SynthRefinement, LayerSieveOutputsNameTheirKeptBytes) {
  const std::string description = "stream frames=3\nlayer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=1,4 "
                                  "quality=3 pr_data=1\n";
  const Synthesized s = synthesize(description, "sieve");
  const std::vector<StreamUnit> input = splitStream(h264test::readFile(s.stream));
  // -b 350 lies between the rates of quality levels 0 and 1 (313 and 389 kbit/s): the units of
  // level 1 are cut and every kept one gets the lowest bit of its last byte set.
  for (const char* option : {"-f 1", "-f 1.5", "-f 0.7", "-b 350"}) {
    SCOPED_TRACE(option);
    const std::string out = h264test::tempPath("sieved.264");
    ASSERT_EQ(h264test::runCommand(h264test::binPath("LayerSieve") + " " + s.stream + " " + out + " " + option +
                                   " >/dev/null"),
              0);
    const std::vector<StreamUnit> output = splitStream(h264test::readFile(out));
    // Map the output units to the input's: kept whole, cut (a prefix whose last byte LayerSieve
    // may have rewritten) or dropped.
    std::map<uint32_t, std::string> kept;
    size_t o = 0;
    int rewritten = 0;
    // Walks both streams in step: o moves on only when the output unit fits the input unit, so an
    // input unit without a partner counts as dropped. This works as long as the output keeps the
    // input's order.
    for (uint32_t i = 0; i < input.size(); ++i) {
      const Bytes& in = input[i].bytes;
      const Bytes* out = o < output.size() ? &output[o].bytes : nullptr;
      // The last byte is left out of the comparison because it may have been rewritten. Its value
      // goes into the cut line as the third field, so the synthesizer can cut to the very same
      // bytes.
      if (out != nullptr && !out->empty() && out->size() <= in.size() &&
          std::equal(out->begin(), out->end() - 1, in.begin())) {
        const uint8_t last = out->back();
        kept[i] = std::to_string(out->size()) + " " + std::to_string(last);
        rewritten += last != in[out->size() - 1];
        ++o;
      } else if (out != nullptr && input[i].type() == 6 && output[o].type() == 6) {
        kept[i] = "1", ++o;  // a rewritten scalability message
      } else {
        kept[i] = "0";
      }
    }
    // If an output unit fitted nothing, o would stop there and the map would be wrong from that
    // point on.
    EXPECT_EQ(o, output.size());
    if (std::string(option) != "-f 1") {
      EXPECT_GT(rewritten, 0);
    }
    std::string lines;
    // Only units in the log are named, so what kept holds for parameter sets, messages and base
    // slices does not reach the cut file.
    for (const LoggedUnit& u : s.units) lines += std::to_string(u.index) + " " + kept[u.index] + "\n";
    const std::string cuts = h264test::tempPath("sieve_cuts.txt"), yuv = h264test::tempPath("sieve.yuv");
    h264test::writeFile(cuts, Bytes(lines.begin(), lines.end()));
    std::string ignored, messages;
    ASSERT_EQ(runSynth(description, "sieve", ignored, "-y " + yuv + " -C " + cuts, &messages), 0) << messages;
    // PictureMill's pictures of the cut stream are those.
    const std::string decoded = h264test::tempPath("sieve_decoded.yuv");
    ASSERT_EQ(h264test::runCommand(h264test::binPath("PictureMill") + " " + out + " " + decoded + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(h264test::readFile(decoded), h264test::readFile(yuv));
    // A whole factor drops the top level entirely, so the result must equal decoding at quality
    // level 1, the level below the top of quality=3.
    if (std::string(option) == "-f 1") {
      const std::string q1 = h264test::tempPath("sieve_q1.yuv");
      ASSERT_EQ(runSynth(description, "sieve", ignored, "-Y 0.1:" + q1), 0);
      EXPECT_EQ(h264test::readFile(yuv), h264test::readFile(q1));
    }
  }
}

// A refusal needs both a failing exit status and the expected words in the messages, so that a
// failure for another reason does not pass.
TEST(SynthRefinement, RefusesWhatItDoesNotWrite) {
  const std::string pcm = "stream frames=2\nlayer d=0 width=48 height=32 data=pcm pattern=noise quality=3 pr_data=1";
  // The limits behind some cases: g2 splits 16 positions into 8 cycles, too many at one fragment
  // each; v4.4.4 sums to 12; quality=3 has levels 0 to 2, so 0.3 does not exist; and a single
  // vector mode has index 0 only.
  const struct {
    std::string description;
    std::string options;
    const char* message;
  } cases[] = {
      {"stream\nlayer d=0 quality=2 pr_data=1\n", "", "pr_data needs a layer with data=pcm"},
      {pcm + " pr_mode=fragment pr_vectors=g2\n", "", "at most 4"},
      {pcm + " pr_mode=fragment fragments=2\n", "", "one fragment per cycle"},
      {pcm + " pr_vectors=g4 pr_vector=1\n", "", "names vector mode 1 of 1"},
      {pcm + " pr_vectors=v4.4.4\n", "", "must sum to 16"},
      {"stream\nlayer d=0 data=inter quality=2 pr_data=1 pr_8x8=1\n", "", "pr_8x8 needs data=pcm"},
      {"stream frames=2\nlayer d=0 width=32 height=32 data=inter quality=2 pr_data=1 use_base_prediction=1\n", "",
       "no key pictures"},
      {pcm + " pr_qp=-30\n", "", "pr_qp values"},
      {"stream\nlayer d=0 data=pcm\n", "-L /dev/null", "no layer with pr_data=1"},
      {pcm + "\n", "-Y 0.3:/dev/null", "no quality level 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string stream, messages;
    EXPECT_NE(runSynth(c.description, "refused", stream, c.options, &messages), 0);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
  // Cuts the decoding cannot follow.
  const Synthesized s = synthesize(pcm + " fragments=2\n", "refused_cuts");
  ASSERT_GE(s.units.size(), 4u);
  // With fragments=2 these are the two fragments of the first refinement slice, so a cut of one
  // can contradict what is kept of the other.
  const uint32_t first = s.units[0].index, second = s.units[1].index;
  // Cutting the last fragment of a level is refused as well when a higher quality level stays on
  // top of it. The two malformed lines have a LAST_BYTE of 300, which is no byte value, and a word
  // after the closing "last".
  const struct {
    std::string lines;
    const char* message;
  } cuts[] = {
      {std::to_string(first) + " 8\n", "inside its slice header"},
      {std::to_string(first) + " 30\n", "cut before a further fragment"},
      {std::to_string(first) + " 0\n" + std::to_string(second) + " 1000\n", "kept after a dropped fragment"},
      {std::to_string(second) + " 30\n", "kept over a lower quality level"},
      {std::to_string(first) + " 30 300\n", "lines are UNIT_INDEX KEPT_BYTES [LAST_BYTE] [last]"},
      {std::to_string(first) + " 30 last 7\n", "lines are UNIT_INDEX KEPT_BYTES [LAST_BYTE] [last]"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.lines);
    const std::string path = h264test::tempPath("refused_units.txt");
    h264test::writeFile(path, Bytes(c.lines.begin(), c.lines.end()));
    std::string stream, messages;
    // The description has to be the one synthesized above, since the unit indices in the cut lines
    // come from its log.
    EXPECT_NE(runSynth(pcm + " fragments=2\n", "refused_cuts", stream, "-y /dev/null -C " + path, &messages), 0);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

}  // namespace
