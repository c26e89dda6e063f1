#pragma once
#include <cstdint>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/status.h"
#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

struct DecodingStages;
class LoopFilter;
class MbDecoder;
class MbParser;
class SequenceParameterSet;
class SliceGroupMap;
class SliceHeader;

// Binds the front end's shared stages (entropy readers, parser, motion compensation,
// reconstruction, loop filter) and the macroblock store to the layer of the current slice.
// Only the AVC layer (dependency_id 0, nal_unit_type 1 and 5) is decoded; the scalable
// layers' entry points fail.
class LayerControlManager {
 public:
  static constexpr uint32_t MaxLayers = 8;

  explicit LayerControlManager(DecodingStages& stages) : stages_(stages) {}

  // First slice of a layer: remembers its size and whether layer 0 is an AVC layer.
  Status startLayerSlice(const SliceHeader& slice);
  Status storeLayerSize(uint32_t dependencyId, const SequenceParameterSet& sps);

  // Sets up a slice pass over the picture's macroblocks: MbPass::Parse binds the entropy reader
  // to the slice data, MbPass::Decode the reconstruction stages, MbPass::WholePicture only the store.
  Status prepareSlice(const SliceHeader& slice, int mode, MbDataControl& control, const ReferenceLists& lists,
                      const Picture& target, BitReadBuffer* bits);
  // The picture is complete when every macroblock of its structure has been parsed.
  bool checkPictureComplete(const MbDataControl& control) const { return control.pictureComplete(); }

  // Scalable-layer stages: inter-layer prediction, enhancement macroblocks and progressive
  // refinement are not decoded.
  Status initEES(const SliceHeader& slice);
  Status prepareLayerSliceParse(const SliceHeader& slice);

  MbParser& parser();
  MbDecoder& decoder();
  LoopFilter& loopFilter();

 private:
  DecodingStages& stages_;
  uint32_t widthInMbs_[MaxLayers] = {};
  uint32_t heightInMbs_[MaxLayers] = {};
  bool layerStarted_[MaxLayers] = {};
  bool layer0IsAvc_ = true;
};

}  // namespace h264
