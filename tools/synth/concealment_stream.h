#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace synth {

// A stream of dyadic hierarchical groups of pictures in one or two dependency layers, the
// structure that a decoder's concealment of lost pictures follows: per group of G = 2^levels
// pictures the key picture first, then the pictures of each temporal level in picture order;
// pic_order_cnt_lsb counts the pictures since the IDR picture, frame_num the reference pictures
// (all but the highest temporal level), key pictures mark the references of the group before as
// unused and reorder list 0 to the previous key picture. Every picture can be told by its
// samples: IDR and key pictures are I_PCM throughout, the others P_Skip pictures (zero motion
// from list 0's first picture) with a few I_PCM macroblocks of their own.
struct DyadicDescription {
  uint32_t levels = 2;          // log2 of the group size, 0 to 4
  uint32_t groups = 3;          // groups per IDR period in the stream
  uint32_t lastGroup = 0;       // pictures of the last group (0: a whole group)
  uint32_t layers = 1;          // 1 (AVC) or 2 (AVC and a scalable layer over it)
  uint32_t width[2] = {32, 0};  // luma samples; layer 1: the base's size or twice it
  uint32_t height[2] = {32, 0};
  uint32_t log2MaxFrameNum = 8;
  uint32_t log2MaxPocLsb = 8;
  uint32_t idrEvery = 0;        // groups between IDR pictures (0: only the first)
  uint64_t seed = 1;
  bool sei = true;              // the scalability information message
  bool prefix = true;           // prefix units before the AVC slices of a two-layer stream
  bool setsAtEveryIdr = true;   // the parameter sets again before every IDR picture (else once)
  uint32_t pocStep = 1;         // pic_order_cnt_lsb per picture (2 does not fit the model)
  uint32_t slices = 1;          // slices per picture (more do not fit the model)
  uint32_t pcmMbs = 2;          // I_PCM macroblocks of a P_Skip picture
};

// Whether the description's first statement is "dyadic"; loads it.
bool isDyadicDescription(const std::string& path);
bool loadDyadicDescription(const std::string& path, DyadicDescription& description, std::string& error);

struct DyadicOptions {
  std::string outputPath;
  // The top layer's pictures as a decoder gives them for the whole stream (no unit dropped).
  std::string expectedPath;
  // The pictures left out: access units ("N", the first IDR access unit is 0) or the picture of
  // one layer of an access unit ("N.D"), in decoding order; comma-separated.
  std::string dropped;
  // Per concealment mode (1 to 3) the top layer's pictures of the stream with the units left
  // out, as a decoder conceals them.
  std::vector<std::pair<uint32_t, std::string>> concealedPaths;
};

// Writes the stream (without the dropped pictures' units) and the expected pictures; a line of
// summary, or false with the error.
bool writeDyadicStream(const DyadicDescription& description, const DyadicOptions& options, std::string& summary,
                       std::string& error);

}  // namespace synth
