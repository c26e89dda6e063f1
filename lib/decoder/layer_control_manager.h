#pragma once
#include <cstdint>
#include <string>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"
#include "syntax/resize_parameters.h"

namespace h264 {

struct DecodingStages;
class LoopFilter;
class MbDecoder;
class MbParser;
class RefinementDecoder;
struct MbOutputs;
class SequenceParameterSet;
class SliceGroupMap;
class SliceHeader;

// Binds the front end's shared stages (entropy readers, parser, motion compensation,
// reconstruction, loop filter) and the macroblock store to the layer of the current slice, and
// keeps what every layer's slices need to know of the others: the layers' sizes and the
// resampling record of each (dependency_id, quality_level) with a base layer.
// A refusal message of the layer set-up as one line (without the blank lines it is printed with).
std::string refusalLine(const std::string& message);

class LayerControlManager {
 public:
  static constexpr uint32_t MaxLayers = 8;

  explicit LayerControlManager(DecodingStages& stages) : stages_(stages) {}

  // Where the messages of extended spatial scalability go; the console sink until set.
  void setMessageSink(MessageSink& sink) { messages_ = &sink; }

  // First slice of a layer: remembers its size and whether layer 0 is an AVC layer, and sets up
  // the resampling record of a scalable slice with a base layer (for quality_level above 0 at
  // every slice).
  Status startLayerSlice(const SliceHeader& slice);
  Status storeLayerSize(uint32_t dependencyId, const SequenceParameterSet& sps);

  // Sets up a slice pass over the picture's macroblocks: MbPass::Parse binds the entropy reader
  // to the slice data, MbPass::Decode the reconstruction stages, MbPass::ParseAndDecode both,
  // MbPass::WholePicture only the store.
  Status prepareSlice(const SliceHeader& slice, int mode, MbDataControl& control, const ReferenceLists& lists,
                      const Picture& target, BitReadBuffer* bits);
  // The picture is complete when every macroblock of its structure has been parsed.
  bool checkPictureComplete(const MbDataControl& control) const { return control.pictureComplete(); }

  // The resampling record of the slice's (dependency_id, quality_level) from its SPS and the
  // base layer's size; a window that the layers cannot use ends decoding with a message.
  Status initEES(const SliceHeader& slice);
  const ResizeParameters& resizeParameters(uint32_t dependencyId, uint32_t qualityLevel) const {
    return resize_[dependencyId & 7][qualityLevel & 3];
  }
  // Why the last refusal happened (empty when none).
  const std::string& failureCause() const { return failureCause_; }

  // A scalable slice's parse pass (the reader of its entropy coding bound to its data) and its
  // reconstruction pass (motion compensation and macroblock reconstruction with its outputs).
  Status prepareLayerSliceParse(const SliceHeader& slice, MbDataControl& control, BitReadBuffer& bits);
  Status prepareLayerSliceDecode(const SliceHeader& slice, MbDataControl& control, const ReferenceLists& lists,
                                 const Picture& target, const MbOutputs& outputs);

  uint32_t layerWidthInMbs(uint32_t dependencyId) const { return widthInMbs_[dependencyId & 7]; }
  uint32_t layerHeightInMbs(uint32_t dependencyId) const { return heightInMbs_[dependencyId & 7]; }
  bool layerStarted(uint32_t dependencyId) const { return layerStarted_[dependencyId & 7]; }
  bool layer0IsAvc() const { return layer0IsAvc_; }

  MbParser& parser();
  MbDecoder& decoder();
  LoopFilter& loopFilter();
  RefinementDecoder& refinement();

 private:
  DecodingStages& stages_;
  uint32_t widthInMbs_[MaxLayers] = {};
  uint32_t heightInMbs_[MaxLayers] = {};
  bool layerStarted_[MaxLayers] = {};
  bool layer0IsAvc_ = true;
  ResizeParameters resize_[MaxLayers][4];
  std::string failureCause_;
  MessageSink* messages_ = &consoleSink();
};

}  // namespace h264
