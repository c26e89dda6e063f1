#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"
#include "decoder/concealment_model.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"

namespace h264 {

class ScalableSEI;

// The front end's side of concealment: every unit passes it before it is decoded. It reads the
// slice headers of the units offered, asks the group-of-pictures model whether the expected
// picture is there, and where it is lost puts a lost-slice marker in front of the unit; a marker
// is decoded like a slice whose header it builds from the model. The model moves on with every
// slice decoded.
class ConcealmentCollector {
 public:
  explicit ConcealmentCollector(const ParameterSetStore& parameterSets);

  // The decision on a unit (an empty packet is the end of the stream): Ok with no markers, decode
  // it; Ok with a marker, decode the marker and offer the unit again; Failed, the unit is not
  // decoded (a unit of the scalable extension of dependency layer 0); InvalidSyntax, the stream
  // does not fit the model (cause()).
  Status collect(const PacketBase& packet, std::vector<std::unique_ptr<PacketBuffer>>& markers);

  void takeScalability(const ScalableSEI& sei) { model_.takeScalability(sei); }
  // A sequence parameter set has been read: the patterns start again and the templates are
  // taken anew from the next slices; a scalable set of id 0 means that layer 0 is not AVC.
  void noteSequenceParameterSet(const SequenceParameterSet& sps);
  // The slices that the access-unit scan reads: their parameter sets serve a lost picture of
  // their layer that comes before the layer has decoded a slice.
  void noteScannedSlice(const SliceHeader& slice);
  // A slice (or marker) handed on for decoding: the expectation moves on with each picture of
  // quality_level 0.
  void noteDecodedSlice(const SliceHeader& slice);

  // The slice header of a marker: the lost picture in the structure of the model, with the
  // parameter sets of its layer.
  Status buildHeader(const PacketBase& marker, std::unique_ptr<SliceHeader>& header);

  const ConcealmentModel& model() const { return model_; }
  bool avcBase() const { return avcBase_; }
  const std::string& cause() const { return cause_; }

  static constexpr const char* kAdvice = "; decode the stream without -ec";

 private:
  struct Template {
    std::shared_ptr<const SequenceParameterSet> sps;
    std::shared_ptr<const PictureParameterSet> pps;
    bool fromDecoding = false;  // taken from a decoded slice (else from the scan)
  };
  // The templates: the AVC layer's and those of scalable layers 0 and 1.
  Template& templateOf(bool avc, uint32_t layer) { return avc ? avcTemplate_ : layerTemplates_[layer != 0 ? 1 : 0]; }
  void noteTemplate(const SliceHeader& slice, bool decoded);
  Status readSliceHeader(const PacketBase& packet, std::unique_ptr<SliceHeader>& header);
  Status refuse(std::string cause);

  const ParameterSetStore& parameterSets_;
  ConcealmentModel model_;
  bool avcBase_ = true;
  Template avcTemplate_;
  Template layerTemplates_[2];
  // The lost picture of the marker given out last (its full POC and whether it is an IDR picture).
  ExpectedPicture lastLost_;
  bool lostPending_ = false;
  std::string cause_;

  PacketBuffer copy_;
  BitReadBuffer bits_;
  HeaderSymbolReader symbols_;
  NalUnitReader nal_;
  SliceHeaderReader sliceReader_;
};

}  // namespace h264
