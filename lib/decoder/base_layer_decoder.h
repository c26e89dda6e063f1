#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/decoded_picture_buffer.h"
#include "decoder/decoding_context.h"
#include "decoder/inter_layer_picture.h"
#include "decoder/layer_control_manager.h"
#include "decoder/poc_calculator.h"
#include "syntax/slice_header.h"

namespace h264 {

// The decoding of AVC-layer pictures (nal_unit_type 1 and 5): per slice the picture order count,
// the start of a new frame store, the reference lists, the parse loop over the slice group and
// the reconstruction loop; per completed picture the loop filter, border extension and storage
// in the picture buffer. One log line per slice.
class BaseLayerDecoder final : public InterLayerSource {
 public:
  // The stages come from the front end through the manager; the context is the stream's.
  BaseLayerDecoder(LayerControlManager& layers, DecodingContext& context) : layers_(layers), context_(context) {}

  // Where the slice log lines and the picture buffer's warnings go; the console sink until set.
  void setMessageSink(MessageSink& sink) {
    messages_ = &sink;
    dpb_.setMessageSink(sink);
  }

  // Decodes a slice whose header has been read; bits stands at its slice data. The slot is
  // taken (and set to null) when the slice starts a new frame.
  Status decodeAvcSlice(const SliceHeader& slice, BitReadBuffer& bits, PictureSlot*& slot);
  // A lost picture, for the header that concealment built: with concealment mode 101 or 103 a
  // picture of skipped macroblocks, with 102 a copy of list 0's first entry; mid-grey when there
  // is no reference picture. Concealed pictures are not loop-filtered.
  Status decodeConcealedAvcFrame(const SliceHeader& slice, uint32_t mode, PictureSlot*& slot);
  // Stores the open picture although slices are missing (a new frame begins, or the stream ends).
  Status closeOpenPicture();
  // A complete picture of an access unit with refinement slices waits for them; the next unit
  // that does not refine it (null: the end) closes it: the refinement is applied, the picture
  // filtered and stored.
  Status closeRefinablePicture(const SliceHeader* next);
  bool refinesCompletePicture(const SliceHeader& next) const;
  // A progressive refinement slice of dependency_id 0 (bits after its header) of the complete
  // picture; one that does not match it is passed over.
  // A reference picture's first refinement slice takes the slot for the base representation.
  Status decodeRefinementSlice(const SliceHeader& slice, BitReadBuffer& bits, PictureSlot*& slot);
  void setRefinementExpected(bool expected) { refinementExpected_ = expected; }
  void setQualityLimit(uint32_t limit) { qualityLimit_ = limit; }
  // End of stream: everything is output and every buffer released.
  Status flush();
  void takeLists(SlotList& output, SlotList& release) { dpb_.takeLists(output, release); }

  // In a stream with layers above the AVC layer: its pictures are handed up, and they are written
  // only while it is the top layer.
  void setHandsUp(bool handsUp) { handsUp_ = handsUp; }
  // The stream carries scalable units (prefix units, slices of scalable layers): from the next
  // picture on, the AVC pictures keep the levels of their coefficients, which refinement and
  // the layers above may read again.
  void noteScalableUnits() { scalableUnitsSeen_ = true; }
  // Layer 0 enhances the layer's pictures with slices of the scalable extension: inter
  // macroblocks are reconstructed also when the pictures are handed up, and every picture is
  // kept, loop-filtered, as the takeover copy that layer 0 takes over or keeps as a base
  // representation.
  void setQualityLayers(bool on) { qualityLayers_ = on; }
  const TexturePlanes& takeoverCopy() const { return takeoverPlanes_; }
  int32_t takeoverPoc() const { return takeoverPoc_; }
  // A picture has slices decoded and is not complete yet.
  bool pictureOpen() const { return pictureOpen_; }
  // The AVC picture decoded last when it is the base of a slice with the given POC (fieldSlice:
  // the slice is a field's), for the layer above (null when there is none).
  const InterLayerPicture* interLayerPicture(int32_t poc, bool fieldSlice = false) const {
    return handUp_.servesSlice(poc, fieldSlice) ? &handUp_ : nullptr;
  }
  // The picture refined to quality level q (or the nearest level below that it reached).
  const InterLayerPicture* refinedInterLayerPicture(uint32_t qualityLevel, int32_t poc, bool fieldSlice = false) const {
    if (refinedUp_.servesSlice(poc, fieldSlice) && refinedUp_.qualityLevel <= qualityLevel) return &refinedUp_;
    return interLayerPicture(poc, fieldSlice);
  }

  // Under constrained intra prediction: the intra macroblocks of the texture filtered with the
  // inter-layer parameters, for a layer of another size.
  Status makeDeblockedTexture(const InterLayerPicture& picture) override;

  const PocCalculator& pocState() const { return poc_; }
  // For a redundant slice: its picture has been decoded already, or the open picture of the same
  // identity already holds the macroblock the slice starts with.
  bool alreadyDecoded(const SliceHeader& slice) const;
  const std::string& failureCause() const { return failureCause_; }
  DecodedPictureBuffer& pictureBuffer() { return dpb_; }

 private:
  // What tells the slices of one picture from those of the next (H.264 7.4.1.2.4).
  struct PictureIdentity {
    bool idr = false;
    uint32_t idr_pic_id = 0;
    bool reference = false;
    uint32_t frame_num = 0;
    bool field_pic_flag = false;
    bool bottom_field_flag = false;
    uint32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    int32_t delta_pic_order_cnt[2] = {0, 0};
    bool operator==(const PictureIdentity&) const = default;
  };
  static PictureIdentity identityOf(const SliceHeader& slice);

  Status fail(Status status, std::string cause);
  Status startFrame(const SliceHeader& slice, const DpbSliceValues& values, PictureSlot*& slot, int32_t topPoc,
                    int32_t bottomPoc);
  Status startSecondField(const SliceHeader& slice, const DpbSliceValues& values, int32_t topPoc, int32_t bottomPoc);
  Status openPicture(const SliceHeader& slice, const DpbSliceValues& values, int32_t topPoc, int32_t bottomPoc);
  Status activateSequence(const SliceHeader& slice);
  Status parseSlice(const SliceHeader& slice, BitReadBuffer& bits, uint32_t& count);
  Status decodeSlice(const SliceHeader& slice, uint32_t count);
  Status parseAndDecodeSlice(const SliceHeader& slice, BitReadBuffer& bits);
  Status decodeRun(MbDataControl& control, const Picture& target, bool reconstructInter);
  Status setUpReconstruction(const SliceHeader& slice, bool& reconstructInter);
  bool deblocksWhileDecoding(const SliceHeader& slice) const;
  Status deblockDecodedRows(MbDataControl& control, const Picture& target);
  Status finishPicture();
  Status concealMacroblocks(const SliceHeader& slice, uint32_t mode);
  Status finishConcealedPicture();
  Status storeCompletePicture();
  Status openRefinement(PictureSlot*& slot);
  Status applyRefinement(FrameStore& store);
  Status predictAdaptively(FrameStore& store);
  Status handUpRefined(const FrameStore& store, const ResidualPlanes& residual);
  Status filterPicture(FrameStore& store, const Picture& target);
  Status handUpTexture(const FrameStore& store);
  Status handUpDeblockedTexture(const FrameStore& store);
  void markSliceGroup(const SliceHeader& slice);
  void printSliceLine(const SliceHeader& slice, int32_t poc) const;

  DecodedPictureBuffer dpb_;
  PocCalculator poc_;
  LayerControlManager& layers_;
  DecodingContext& context_;
  ReferenceLists lists_;
  std::shared_ptr<const SequenceParameterSet> activeSps_;

  bool pictureOpen_ = false;
  PictureIdentity openIdentity_;
  bool lastPictureValid_ = false;
  PictureIdentity lastPicture_;      // the picture stored last
  std::optional<SliceHeader> lastSlice_;  // the last slice of the open picture
  DpbSliceValues lastValues_;
  std::vector<uint8_t> decodedMbs_;  // macroblocks of the open picture that slices have covered
  uint32_t decodedPrefix_ = 0;       // the macroblocks before it are all decoded
  uint32_t deblockedMbs_ = 0;        // the macroblocks before it are deblocked
  bool deblockWhileDecoding_ = false;
  std::vector<MbAccess> run_;  // macroblocks parsed and not yet reconstructed, as parsing saw them
  std::string failureCause_;
  MessageSink* messages_ = &consoleSink();

  bool handsUp_ = false;
  bool scalableUnitsSeen_ = false;
  bool qualityLayers_ = false;
  TextureBuffer takeover_;
  TexturePlanes takeoverPlanes_;
  int32_t takeoverPoc_ = 0;
  InterLayerPicture handUp_;
  InterLayerStorage handUpStorage_;

  // Progressive refinement of the complete picture.
  bool refinementExpected_ = false;
  bool awaitingClose_ = false;
  bool refinementOpen_ = false;
  uint32_t qualityLimit_ = 3;
  TextureBuffer prediction_;
  SampleBuffer refinedResidual_;
  SampleBuffer prediction16_;
  std::vector<SampleBuffer> differences_;
  InterLayerPicture refinedUp_;
  InterLayerStorage refinedStorage_;
};

}  // namespace h264
