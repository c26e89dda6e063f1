#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/header_symbol_reader.h"
#include "bitstream/message_sink.h"
#include "bitstream/nal_unit.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"
#include "decoder/decoded_picture_buffer.h"
#include "decoder/inter_layer_picture.h"
#include "decoder/picture_slot.h"
#include "decoder/poc_calculator.h"
#include "syntax/slice_group_map.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"
#include "syntax/stream_mode.h"

namespace h264 {

class BaseLayerDecoder;
class ConcealmentCollector;
class DependencyLayerDecoder;
class LayerControlManager;
class SliceGroupMap;
struct DecodingContext;
struct DecodingStages;

// What the preparation of a NAL unit reports to the application.
struct NalUnitInfo {
  uint32_t nal_unit_type = 0;
  uint32_t widthInMbs = 0;        // of the last sequence parameter set read
  uint32_t heightInMbs = 0;
  uint64_t frameBufferSize = 0;   // the largest 384 (W + 4) (H + 8) of the sets seen
  bool complete = false;          // the packets collected so far form the unit
  uint32_t keepStart = 0;         // the bytes of this packet that belong to the joined unit
  uint32_t keepEnd = 0;
  bool fragmented = false;
  bool discard = false;
};

// The decoder front end: takes the stream one NAL unit at a time, stores parameter sets, scans
// each access unit ahead, reads slice headers and sends slices of the AVC layer through the
// base-layer picture decoding into its picture buffer and slices of scalable layers to the
// layer decoder of their dependency_id. The pictures of the target layer (the layer of the
// largest sequence parameter set in use) are output. Progressive refinement slices refine the
// complete picture of their layer (the AVC picture for dependency_id 0 over an AVC layer), which
// stays open until a unit that does not refine it arrives. With
// concealment (setErrorConcealment 1 to 3) every unit passes collectForConcealment first, which
// puts lost-slice markers in front of it where pictures are lost; a marker is decoded as a
// concealed picture.
class ScalableDecoder {
 public:
  static Status create(ScalableDecoder*& decoder);
  static Status destroy(ScalableDecoder* decoder);
  ~ScalableDecoder();

  // Makes this decoder use another decoder's context (the look-ahead decoder of an application
  // shares the main decoder's): what one decoder's readers switch, the other's follow.
  Status shareContextOf(const ScalableDecoder& other);

  Status init();
  Status uninit();
  // 0 off, 1 a lost enhancement picture from its base layer, 2 a copy of list 0's first entry,
  // 3 all-skip pictures; anything else is Failed.
  Status setErrorConcealment(uint32_t mode);
  // The standard-streams mode: sequence parameter sets with VUI and frame cropping, and IDR
  // pictures of the AVC layer marked long-term, are decoded instead of refused.
  void setStreamMode(StreamMode mode);
  // Where every text of the decoding goes: the per-slice log lines of every layer, the picture
  // buffers' warnings, the messages of extended spatial scalability and of the slice group map.
  // The console sink until set; the sink must outlive the decoder.
  void setMessageSink(MessageSink& sink);

  // Access-unit scan: complete once the packet starts the next access unit (or ends the stream).
  Status checkAccessUnit(PacketBase* packet, bool& complete);
  // Pre-parse (preParse true) or decoding mode; parts and their starts describe a joined unit.
  Status prepareNalUnit(PacketBase* packet, NalUnitInfo& info, bool preParse, bool joined, uint32_t partCount = 0,
                        const uint8_t* const* partStarts = nullptr);
  Status finishNonSliceUnit(PacketBase* packet);
  // Decodes the prepared unit. The slot is taken when a slice starts a new frame (and then set
  // to null); a slot left with the caller goes back to its pool through the spare list.
  Status decodeUnit(PictureSlot*& slot, SlotList& output, SlotList& spare, SlotList& release);

  bool isNonRequired() const { return nonRequired_; }
  Status checkRepeatedSlice();
  bool isRepeatedSlice() const { return repeatedSlice_; }
  // On the look-ahead decoder: the unit that follows an AVC slice of the main decoder.
  Status lookAheadSlice(PacketBase* packet, ScalableDecoder& main, uint32_t& nalUnitType, bool& continues);
  Status consumeNalUnit();
  bool pictureFinishPending() const { return pictureFinishPending_; }
  // After a failure: every picture stored so far is output, the open one is dropped.
  Status flushDecodedPictures(SlotList& output, SlotList& release);
  // With concealment on, before a unit is decoded (an empty packet: the end of the stream): Ok
  // with an empty list, decode it; Ok with markers, decode them first, then offer the unit again;
  // Failed, leave the unit out; InvalidSyntax, the stream does not fit the concealment model
  // (failureCause() says why and advises to decode without concealment).
  Status collectForConcealment(PacketBase* packet, std::vector<std::unique_ptr<PacketBuffer>>& list);
  bool concealmentOn() const { return concealment_ != nullptr; }

  // Why the last failing operation failed, when known (empty otherwise).
  const std::string& failureCause() const { return failureCause_; }
  const SliceHeader* currentSlice() const { return current_.get(); }
  // The dependency_id whose pictures are output.
  uint32_t targetDependencyId() const { return target_; }


 private:
  ScalableDecoder();
  Status fail(Status status, std::string cause);

  Status openUnit(PacketBase& packet, bool preParse, bool joined, uint32_t partCount, const uint8_t* const* partStarts);
  Status prepareSlice(bool preParse);
  Status prepareMarker(PacketBase& packet, bool preParse, NalUnitInfo& info);
  Status decodeConcealedLayerSlice(PictureSlot*& slot, uint32_t mode);
  Status prepareSequenceParameterSet(NalUnitInfo& info);
  Status preparePictureParameterSet();
  Status prepareSei();
  Status readSlice(std::unique_ptr<SliceHeader>& header);
  Status refuseUnsupported(const SliceHeader& header);
  Status attachSliceGroupMap(SliceHeader& header);
  void noteActiveSps(const SliceHeader& header);
  void updateTarget();
  Status preparePrefix();
  Status prepareScalableSlice(bool preParse, NalUnitInfo& info);
  Status prepareFirstFragment(const SliceHeader& header, NalUnitInfo& info);
  Status prepareLaterFragment(NalUnitInfo& info);
  uint32_t convertedUnitLength() const;
  uint32_t fragmentEnd(uint32_t start) const;
  void noteFragment(const SliceHeader& header);
  void noteSliceOfAccessUnit(const SliceHeader& header);
  uint32_t takeFragmentRun(uint32_t dependencyId, uint32_t qualityLevel);
  Status startLayerSlice(const SliceHeader& header);
  Status decodeScalableSlice(PictureSlot*& slot);
  Status closeOpenPictures(const SliceHeader* next);
  Status decodeAvcRefinementSlice(const SliceHeader& slice, PictureSlot*& slot);
  // Quality enhancements of the AVC layer in slices of the scalable extension (avc_takeover.cpp).
  void noteAvcQualitySlice(const SliceHeader& header);
  Status decodeAvcQualitySlice(PictureSlot*& slot);
  Status takeAvcPicture(PictureSlot*& slot);
  Status closeLayerPictures(const SliceHeader* next);
  Status enhanceAvcReference(int32_t poc);
  const InterLayerPicture* basePictureOf(const SliceHeader& slice, int32_t poc) const;
  // Moves the pictures due for output of the target layer into output; those of other layers
  // are not written and their buffers come back through release.
  void takeLists(SlotList& output, SlotList& release);
  Status flushAllLayers();

  bool initialised_ = false;
  uint32_t concealmentMode_ = 100;
  // With concealment on: the collector, and the mode of each layer (layer 0 of a scalable base
  // changes from the base-layer method to the skip method at its first lost picture).
  std::unique_ptr<ConcealmentCollector> concealment_;
  uint32_t layerConcealmentModes_[8] = {100, 100, 100, 100, 100, 100, 100, 100};
  bool layerBaseConcealed_ = false;  // layer 1's base picture was made by concealment
  bool layerResampling_[8] = {};     // the layer's resampling is set up (it has decoded from a base)
  StreamMode streamMode_ = StreamMode::Native;
  std::string failureCause_;
  MessageSink* messages_ = &consoleSink();

  std::shared_ptr<DecodingContext> context_;
  std::unique_ptr<DecodingStages> stages_;
  std::unique_ptr<LayerControlManager> layers_;
  std::unique_ptr<BitReadBuffer> bits_;
  std::unique_ptr<HeaderSymbolReader> headerReader_;
  std::unique_ptr<NalUnitReader> nalReader_;
  std::unique_ptr<SliceHeaderReader> sliceReader_;
  ParameterSetStore parameterSets_;
  std::unique_ptr<BaseLayerDecoder> baseLayer_;
  std::unique_ptr<DependencyLayerDecoder> layerDecoders_[8];

  // The sequence parameter sets that slices have used, and the dependency_id of each.
  bool spsActive_[32] = {};
  uint32_t spsDependency_[32] = {};
  uint32_t target_ = 0;
  bool scalableLayersSeen_ = false;
  // The base-representation marking of a prefix unit, for the AVC slice that follows it.
  std::unique_ptr<SliceHeader> prefix_;

  std::unique_ptr<SliceHeader> current_;
  uint32_t currentUnitType_ = 0;
  bool skipUnit_ = false;  // a companion unit, or a discardable unit of a layer below the target
  bool pictureClosed_ = false;
  // Answers that only scalable streams change (layer 0 taking over an AVC picture, the
  // non-required picture SEI); they stay false for the AVC layer.
  bool pictureFinishPending_ = false;
  // Layer 0 enhances the AVC layer with slices of the scalable extension (quality_level 1 and
  // above, not refinement slices): since the first access unit that carried one, and in the
  // access unit being scanned.
  bool avcQualityLayers_ = false;
  bool accessUnitAvcQuality_ = false;
  bool nonRequired_ = false;
  bool repeatedSlice_ = false;
  uint64_t frameBufferSize_ = 0;

  // Access-unit scan.
  uint32_t nalUnitsLeft_ = 0;
  bool scanComplete_ = false;
  bool firstSliceSeen_ = false;
  int32_t firstPoc_ = 0;
  bool refinementSliceSeen_ = false;
  uint32_t qualityLimits_[8] = {3, 3, 3, 3, 3, 3, 3, 3};  // by dependency_id, for this access unit
  // The runs of fragments of the access unit, by (dependency_id, quality_level), in order.
  struct FragmentRun {
    uint32_t key = 0;
    uint32_t length = 0;
    bool taken = false;
  };
  std::vector<FragmentRun> fragmentRuns_;
  uint32_t fragmentRunLength_ = 0;
  uint32_t expectedFragmentOrder_ = 0;
  uint32_t fragmentUnitsSeen_ = 0;  // units of the current run of fragments prepared so far
  bool fragmentRunOpen_ = false;    // the unit being joined awaits further fragments
  bool laterFragmentExpected_ = false;  // the unit being prepared may continue that run
  bool fragmentsContinueBits_ = false;

  // The unit being prepared.
  uint32_t payloadBytes_ = 0;  // payload after emulation prevention removal
  uint32_t headerBits_ = 0;    // bits of the slice header

  // The slice group map of the last slice and what it was built from.
  std::shared_ptr<SliceGroupMap> cachedMap_;
  const PictureParameterSet* cachedPps_ = nullptr;
  const SequenceParameterSet* cachedSps_ = nullptr;
  SliceGroupMapSettings cachedSettings_;
};

}  // namespace h264
