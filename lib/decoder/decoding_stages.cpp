#include "decoder/decoding_stages.h"

#include "syntax/picture_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

MbSymbolReader& DecodingStages::readerFor(const SliceHeader& slice) {
  if (slice.pps()->entropy_coding_mode_flag) return cabac;
  return cavlc;
}

}  // namespace h264
