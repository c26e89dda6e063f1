#pragma once
#include <cstdint>
#include <vector>

#include "inter_model.h"
#include "upsampler.h"

namespace synth {

// The synthesizer's own model of inter-layer motion prediction for progressive frames: the
// modes, 8x8 block modes, reference indices and vectors that a base-mode macroblock of the
// enhancement layer inherits from the macroblocks of its base layer.

// One base macroblock as the up-sampling reads it (after its decoding).
struct BaseMotionMb {
  bool intra = false;
  int mode = 0;  // the macroblock mode numbers of mb_writer.h (ModeSkip for P_Skip, B_Skip, B_Direct_16x16)
  int blockModes[4] = {8, 8, 8, 8};
  MbMotion motion;
};

// What a macroblock of the enhancement layer inherits.
struct InheritedMotion {
  bool inWindow = false;  // wholly inside the window: base mode may be used
  bool intra = false;     // all its base macroblocks are intra: IntraBase
  bool mixed = false;     // some but not all of its base macroblocks are intra
  int mode = 0;
  int blockModes[4] = {8, 8, 8, 8};
  MbMotion motion;
};

// Offsets added to the scaled vectors when the window moves from picture to picture (extended
// spatial scalability with the window in the slice headers): per list and reference index,
// 4 x (window corner of the reference picture - window corner of the current picture).
struct WindowMotionOffsets {
  bool used = false;
  Mv offset[2][32];
};

void upsampleMotion(const std::vector<BaseMotionMb>& base, const LayerGeometry& geometry,
                    const WindowMotionOffsets& offsets, std::vector<InheritedMotion>& inherited);

}  // namespace synth
