#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "description.h"

namespace synth {

// An 8-bit 4:2:0 picture, planes without margins.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> planes[3];

  void allocate(uint32_t lumaWidth, uint32_t lumaHeight);
  uint32_t planeWidth(int plane) const { return plane == 0 ? width : width / 2; }
  uint32_t planeHeight(int plane) const { return plane == 0 ? height : height / 2; }
  // The 256 luma and 2 x 64 chroma samples of a macroblock, in the order of pcm_sample_luma
  // and pcm_sample_chroma (raster order within each block).
  void readMacroblock(uint32_t mbAddr, uint32_t widthInMbs, uint8_t* samples384) const;
  void writeMacroblock(uint32_t mbAddr, uint32_t widthInMbs, const uint8_t* samples384);
};

// Produces the samples of I_PCM macroblocks from a pattern or a raw YUV 4:2:0 file.
class SampleGenerator {
 public:
  SampleGenerator(std::string baseDirectory, uint64_t seed) : baseDirectory_(std::move(baseDirectory)), seed_(seed) {}
  // Fills a whole picture of the source for access unit `frame`; false when a YUV file cannot be read.
  bool fill(const SampleSource& source, uint32_t frame, Picture& picture, std::string& error);

 private:
  std::string baseDirectory_;
  uint64_t seed_;
  std::map<std::string, std::unique_ptr<std::ifstream>> files_;
};

}  // namespace synth
