#include "decoder/decoding_stages.h"

#include "syntax/picture_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

Status DecodingStages::init() {
  if (refinement != nullptr) return Ok;
  H264_RETURN_ON_ERROR(RefinementDecoder::create(refinement));
  // The CAVLC reader also reads the refinement's coded block pattern runs, as header codes.
  return refinement->init(&parser, &motion, &cavlc, &cavlc, &cabac);
}

MbSymbolReader& DecodingStages::readerFor(const SliceHeader& slice) {
  if (slice.pps()->entropy_coding_mode_flag) return cabac;
  return cavlc;
}

}  // namespace h264
