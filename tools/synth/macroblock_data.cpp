#include "macroblock_data.h"

namespace synth {

namespace {

void writePcmMacroblock(h264::BitWriteBuffer& bits, uint32_t mbType, uint32_t mbAddr, const Picture& source,
                        uint32_t widthInMbs) {
  bits.writeUe(mbType);
  bits.writeAlignmentZeros();  // pcm_alignment_zero_bit
  uint8_t samples[384];
  source.readMacroblock(mbAddr, widthInMbs, samples);
  bits.writeBytes(samples, sizeof samples);
}

}  // namespace

void writePcmSkipSliceData(h264::BitWriteBuffer& bits, bool intraSlice, const std::vector<uint32_t>& mbs,
                           const std::vector<bool>& pcm, const Picture& source, uint32_t widthInMbs) {
  uint32_t skipRun = 0;
  for (size_t i = 0; i < mbs.size(); ++i) {
    if (!intraSlice && !pcm[i]) {
      ++skipRun;
      continue;
    }
    if (!intraSlice) bits.writeUe(skipRun);  // mb_skip_run before every coded macroblock of a P slice
    skipRun = 0;
    writePcmMacroblock(bits, intraSlice ? IPcmMbTypeInI : IPcmMbTypeInP, mbs[i], source, widthInMbs);
  }
  // A slice that ends with skipped macroblocks closes with their run; one that ends with a
  // coded macroblock has no further mb_skip_run.
  if (skipRun != 0) bits.writeUe(skipRun);
  bits.writeTrailingBits();
}

}  // namespace synth
