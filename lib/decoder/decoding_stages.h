#pragma once

#include "macroblock/cabac_reader.h"
#include "macroblock/cavlc_reader.h"
#include "macroblock/mb_parser.h"
#include "reconstruction/loop_filter.h"
#include "reconstruction/mb_decoder.h"
#include "reconstruction/motion_compensation.h"
#include "reconstruction/refinement_decoder.h"

#include <memory>

namespace h264 {

class SliceHeader;

// The per-slice stages that every layer uses in turn: the two entropy readers, the macroblock
// parser, motion compensation, macroblock reconstruction and the loop filter. The front end
// owns one set; the AVC path and the layer decoders of the scalable layers are bound to it for
// each slice they parse or reconstruct (LayerControlManager does the binding).
struct DecodingStages {
  CavlcReader cavlc;
  CabacReader cabac;
  MbParser parser;
  MotionCompensator motion;
  MbDecoder decoder;
  LoopFilter loopFilter;
  // Progressive refinement of the one picture that is open for it, of any layer.
  std::unique_ptr<RefinementDecoder> refinement;

  // Creates the refinement decoder over the other stages.
  Status init();

  // The reader a slice's entropy_coding_mode_flag selects.
  MbSymbolReader& readerFor(const SliceHeader& slice);
};

}  // namespace h264
