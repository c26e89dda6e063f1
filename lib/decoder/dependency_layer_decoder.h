#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/decoding_context.h"
#include "decoder/inter_layer_picture.h"
#include "decoder/layer_picture_store.h"
#include "decoder/motion_upsampling.h"
#include "decoder/poc_calculator.h"
#include "decoder/resize_setup.h"
#include "decoder/texture_upsampling.h"
#include "decoder/residual_upsampling.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "macroblock/sample_buffer.h"
#include "syntax/resize_parameters.h"
#include "syntax/slice_header.h"

namespace h264 {

class LayerControlManager;

// The decoding of one scalable layer (one dependency_id, slices of nal_unit_type 20 and 21):
// per slice the picture start in the layer's own picture buffer, the reference lists, the
// macroblocks that may use the base layer, the parse loop, the base layer's data in this
// layer's geometry, the reconstruction loop and the slice's log line; per completed picture
// the hand-up of its texture to the layer above, the loop filter (the top layer only, whose
// pictures are written) and storage. Slices of a layer are ignored until its first IDR slice.
class DependencyLayerDecoder final : public InterLayerSource {
 public:
  DependencyLayerDecoder(uint32_t dependencyId, LayerControlManager& manager, DecodingContext& context)
      : dependencyId_(dependencyId), manager_(manager), context_(context) {}

  // Where the slice log lines, the messages of a refused window and the picture buffer's
  // warnings go; the console sink until set.
  void setMessageSink(MessageSink& sink) {
    messages_ = &sink;
    pictureStore_.setMessageSink(sink);
  }

  // The first slice of the layer read from the stream: sizes and buffers from its SPS.
  Status setUpLayer(const SliceHeader& slice);
  bool isSetUp() const { return setUp_; }

  // Decodes a slice whose header has been read; bits stands after the header (at the field
  // coincidence flags). base is the base layer's picture of the same access unit (null for a
  // slice without a base layer); top tells that this layer's pictures are the ones written.
  // The slot is taken (and set to null) when the slice starts a new picture.
  Status decodeLayerSlice(const SliceHeader& slice, BitReadBuffer& bits, HeaderSymbolReader& headerReader,
                          const InterLayerPicture* base, bool top, PictureSlot*& slot);

  Status makeDeblockedTexture(const InterLayerPicture& picture) override;

  // A lost picture of the layer (a header built by concealment) or a slice whose base picture
  // was concealed, by the concealment mode chosen for it: 101 from the base layer's macroblocks,
  // 102 a copy of list 0's first entry, 103 skipped macroblocks; mid-grey without a reference.
  // Concealed pictures are not loop-filtered.
  Status decodeConcealedLayerSlice(const SliceHeader& slice, uint32_t mode, const InterLayerPicture* base, bool top,
                                   PictureSlot*& slot);

  // A progressive refinement slice (bits after its header) of the complete picture this layer
  // holds open; a slice that does not match it (POC, temporal level, quality level, the layer's
  // quality limit) is passed over.
  Status decodeRefinementSlice(const SliceHeader& slice, BitReadBuffer& bits);
  // The highest quality level the access unit decodes in this layer (3 for the target layer,
  // else the base quality level the layer above names).
  void setQualityLimit(uint32_t limit) { qualityLimit_ = limit; }
  // The access unit carries refinement slices: the prediction of every macroblock is kept.
  void setRefinementExpected(bool expected) { refinementExpected_ = expected; }

  // The picture of quality level q this layer decoded last, for the layer above, when it is the
  // base of a slice with that POC (fieldSlice: the slice is a field's).
  const InterLayerPicture* interLayerPicture(uint32_t qualityLevel, int32_t poc, bool fieldSlice = false) const;

  // Closes the complete picture unless next (null at the end) refines it: its texture goes up to
  // the layer above, the top layer's picture is filtered, the picture is stored.
  Status closeLayerPicture(const SliceHeader* next);
  bool refinesOpenPicture(const SliceHeader& next) const;

  // Layer 0 over an AVC layer (avc_takeover.cpp). With the AVC base flag a slice of
  // quality_level 1 starts a picture of this layer over the AVC picture of its access unit, and
  // only quality levels above 1 enhance a picture the layer holds.
  void setAvcBase(bool avcBase) { avcBase_ = avcBase; }
  bool isContinuation(const SliceHeader& slice) const { return slice.quality_level > (avcBase_ ? 1u : 0u); }
  // The AVC picture of the access unit as the AVC layer stores it: a key picture of
  // quality_level 1 keeps it as its base representation.
  void setAvcPicture(const TexturePlanes& picture) { avcPicture_ = picture; }
  // The AVC picture of an access unit without quality enhancements (loop-filtered, as the AVC
  // layer stores it) becomes this layer's picture of that POC: the reference of later
  // enhancements, and the picture output. Nothing happens before the layer's first IDR picture.
  Status takeAvcPicture(const SliceHeader& avcSlice, const TexturePlanes& decoded, PictureSlot*& slot);
  bool pictureAwaitingClose() const { return awaitingClose_; }
  int32_t openPoc() const { return openPoc_; }
  // The decoded picture held with that POC (not a base representation), null when none.
  const Picture* storedPicture(int32_t poc) const;

  // End of stream: everything is output and every buffer released.
  Status flush();
  void takeLists(SlotList& output, SlotList& release) { pictureStore_.takeLists(output, release); }
  const std::string& failureCause() const { return failureCause_; }
  const PocCalculator& pocState() const { return poc_; }
  uint32_t widthInMbs() const { return widthInMbs_; }
  uint32_t heightInMbs() const { return heightInMbs_; }


 private:
  Status fail(Status status, std::string cause);
  Status startPicture(const SliceHeader& slice, PictureSlot*& slot, const LayerSliceValues& values, int32_t topPoc,
                      int32_t bottomPoc);
  void takeBaseWeights(SliceHeader& slice, const InterLayerPicture& base) const;
  Status setUpResampling(const SliceHeader& slice, const InterLayerPicture& base, int32_t poc, bool newPicture);
  Status parseSlice(const SliceHeader& slice, BitReadBuffer& bits, uint32_t& count);
  // everyMacroblock: the texture and residual of the whole picture (a concealed picture sets its
  // macroblocks' modes only afterwards).
  Status prepareBaseData(const SliceHeader& slice, const InterLayerPicture& base, bool everyMacroblock = false);
  Status upsampleDemanded(const TexturePlanes& source, const InterLayerPicture& base, bool texture, bool residual);
  Status decodeSlice(const SliceHeader& slice, uint32_t count, bool withBase, bool reconstructInter);
  Status completePicture(bool top);
  Status closePicture();
  Status openRefinement();
  Status applyLayerRefinement();
  Status predictInterAgain(LayerFrameStore& store);
  Status predictAdaptively(LayerFrameStore& store);
  Status filterLayerPicture(MbDataControl& control, const SliceHeader& slice, const TexturePlanes& target,
                            const ResidualPlanes& residual, bool resamplingNeeded, const bool* groupReceived);
  Status makeBaseRepresentation(LayerFrameStore& store);
  Status keepAvcBaseRepresentation();
  // Field pictures and MBAFF frames (layer_fields.cpp).
  Status startSecondField(const SliceHeader& slice, const LayerSliceValues& values, int32_t topPoc, int32_t bottomPoc);
  Status upsampleFieldMotion(const SliceHeader& slice, const InterLayerPicture& base, MotionUpsamplingInput& input);
  MacroblockData* baseMotionOf(const MbDataControl& control, const MacroblockData& mb);
  Status handUpTexture();
  Status concealedLists(SliceHeader& slice, const InterLayerPicture* base);
  Status concealMacroblocks(const SliceHeader& slice, uint32_t mode, bool withBase, bool reconstructInter);
  void printSliceLine(const SliceHeader& slice, int32_t poc) const;

  const uint32_t dependencyId_;
  LayerControlManager& manager_;
  DecodingContext& context_;
  std::string failureCause_;
  MessageSink* messages_ = &consoleSink();

  bool setUp_ = false;
  bool waitingForIdr_ = true;
  uint32_t widthInMbs_ = 0;
  uint32_t heightInMbs_ = 0;
  std::shared_ptr<const SequenceParameterSet> activeSps_;
  LayerPictureStore pictureStore_;
  PocCalculator poc_;
  ReferenceLists lists_;

  // The open picture.
  int32_t decodedMbCount_ = -1;  // -1 before the first picture
  int32_t openPictureSize_ = 0;  // macroblocks of the open picture (a field's half the frame's)
  int32_t openPoc_ = 0;
  uint32_t openQualityLevel_ = 0;
  std::shared_ptr<SliceHeader> lastSlice_;
  bool awaitingClose_ = false;  // complete, open for refinement, not yet stored
  bool closeFilters_ = false;
  TextureBuffer workPicture_;  // a key picture's base representation
  bool continuation_ = false;  // the open picture enhances one of the same POC
  bool avcBase_ = false;       // layer 0 whose base picture is the AVC picture
  TexturePlanes avcPicture_;
  // Progressive refinement of the open picture.
  uint32_t qualityLimit_ = 3;
  bool refinementExpected_ = false;
  bool refinementOpen_ = false;
  TextureBuffer prediction_;     // every macroblock's prediction, when refinement is expected
  SampleBuffer refinedResidual_;
  SampleBuffer prediction16_;                // a key P picture's adaptive-reference prediction
  std::vector<SampleBuffer> differences_;    // its references' decoded pictures minus base representations
  LayerSliceValues lastValues_;

  // The resampling record of the slice being decoded and the windows of this layer's pictures
  // (extended spatial scalability with a window per picture).
  ResizeParameters resize_;
  PictureWindowStore windows_;
  // The base layer's data in this layer's geometry, for the slice being decoded.
  MbDataControl upsampledMotion_;
  MbDataControl secondUpsampledMotion_;  // the field macroblocks' of an MBAFF frame
  bool hasSecondMotion_ = false;
  MbDataControl convertedBaseMotion_;    // the base motion converted between frame and field
  TextureUpsampler textureUpsampler_;
  ResidualUpsampler residualUpsampler_;
  MacroblockDemand demand_;
  TextureBuffer upsampledTexture_;
  SampleBuffer upsampledResidual_;
  TexturePlanes baseTexture_;
  ResidualPlanes baseResidual_;
  const MbDataControl* baseControl_ = nullptr;
  std::shared_ptr<const SliceHeader> baseHeader_;
  int32_t baseDependencyId_ = -1;
  bool resamplingNeeded_ = false;  // of the open picture, from its base's size

  // What this layer hands up, per quality level.
  static constexpr uint32_t MaxQualityLevels = 4;
  InterLayerPicture handUp_[MaxQualityLevels];
  InterLayerStorage handUpStorage_[MaxQualityLevels];
};

}  // namespace h264
