#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/status.h"
#include "decoder/macroblock_demand.h"
#include "decoder/resampling_positions.h"
#include "macroblock/sample_planes.h"
#include "syntax/resize_parameters.h"

namespace h264 {

class MbDataControl;
struct ResamplingPass;

// One dimension's tap table: for every window sample the six base indices its kernel reads,
// already kept inside the base plane, and the kernel phase.
struct UpsamplingTaps {
  std::vector<int32_t> index;  // 6 per window sample
  std::vector<uint8_t> phase;
  // The window samples [interiorBegin, interiorEnd) read six consecutive base samples (none
  // kept inside the plane by clamping); empty when they do not form one run.
  int32_t interiorBegin = 0;
  int32_t interiorEnd = 0;
};

// Up-samples the intra texture of a base layer to the geometry of its enhancement layer: the
// six-tap luma and bilinear chroma filters for a window of any size, the move into the window
// for a same-size base, and the constrained form that takes every base slice apart. The base
// planes are m_iInWidth x m_iInHeight (chroma halved), the output planes m_iGlobWidth x
// m_iGlobHeight; the two must not overlap. The scratch planes live with the object and grow
// with the largest picture seen; nothing is allocated per sample or per row.
class TextureUpsampler {
 public:
  // Samples of the enhancement picture outside the up-sampled window.
  static constexpr uint8_t OutsideSample = 128;

  // The whole texture: filtered for types 1 and 3, moved into the window (the rest 0) for type 0
  // with a window, copied for type 0 without one. Between pictures of different frame
  // structures (interlace modes above 0) always filtered, frame or field to frame or field.
  Status upsampleTexture(const TexturePlanes& base, const ResizeParameters& parameters, const TexturePlanes& out);
  // Constrained intra up-sampling: each base slice is up-sampled on its own from its intra
  // macroblocks, their neighbours rebuilt by extension, and gives the output samples whose
  // nearest base sample lies in one of its intra macroblocks; every other sample is 0. baseMbs
  // is the base picture's macroblock data. Type 0 is handled as by upsampleTexture.
  Status upsampleConstrainedIntra(const TexturePlanes& base, const MbDataControl& baseMbs,
                                  const ResizeParameters& parameters, const TexturePlanes& out);

  // Filtering by macroblock, for a layer whose macroblocks read the texture only at their own
  // place: beginMacroblockTexture checks and prepares what upsampleTexture would and sets the
  // samples outside the window; filterMacroblocks then filters the window samples of the
  // demanded macroblocks (of the output picture), which come out as upsampleTexture gives them.
  // Only for a filtered window between progressive pictures (upsamplesByMacroblock).
  static bool upsamplesByMacroblock(const ResizeParameters& parameters);
  Status beginMacroblockTexture(const TexturePlanes& base, const ResizeParameters& parameters, const TexturePlanes& out);
  void filterMacroblocks(const TexturePlanes& base, const ResizeParameters& parameters, const TexturePlanes& out,
                         const MacroblockDemand& demand);

  // Why the last failing call failed.
  const std::string& failureCause() const { return failureCause_; }

 private:
  // Window columns whose nearest base samples lie in one base macroblock column.
  struct MbRun {
    int32_t mb = 0;
    int32_t begin = 0;
    int32_t end = 0;
  };

  Status fail(Status status, std::string cause);
  Status checkSupported(const TexturePlanes& base, const ResizeParameters& parameters, const TexturePlanes& out);
  Status prepareTables(const ResamplingPass& pass);
  Status upsampleInterlaced(const TexturePlanes& base, const ResizeParameters& parameters, const TexturePlanes& out);
  // Filters the three base planes into the window planes (window samples only).
  void filterWindow(const TexturePlanes& base, const ResizeParameters& parameters, const TexturePlanes& window);
  void markIntraOfSlice(const MbDataControl& baseMbs, int32_t widthInMbs, int32_t heightInMbs, int32_t slice);
  void buildWorkingCopy(const TexturePlanes& base, const ResizeParameters& parameters);
  void takeSliceSamples(const ResizeParameters& parameters, const TexturePlanes& window);
  TexturePlanes workingPlanes(const ResizeParameters& parameters);
  TexturePlanes filteredPlanes(const ResizeParameters& parameters);

  UpsamplingTaps columns_[2];  // luma, chroma
  UpsamplingTaps rows_[2];
  std::vector<int16_t> horizontal_;  // horizontal pass: base rows x window columns
  // Constrained up-sampling: the working copy of the base and the filtered window (three
  // planes each); per base macroblock whether it is an intra macroblock of the slice at work,
  // with a border of zeros; and the base macroblock of every window column (in runs) and row.
  std::vector<uint8_t> working_;
  std::vector<uint8_t> filtered_;
  std::vector<uint8_t> intraOfSlice_;
  std::vector<MbRun> columnRuns_[2];
  std::vector<int32_t> nearestMbRow_[2];
  std::vector<int32_t> slices_;
  std::string failureCause_;
};

// The tap table of one dimension (exposed for tests of the positions).
void buildUpsamplingTaps(const AxisScaling& axis, UpsamplingTaps& taps);

}  // namespace h264
