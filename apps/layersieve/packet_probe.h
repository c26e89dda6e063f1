#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"

namespace h264 {
class SeiMessage;
class NonRequiredSEI;
}  // namespace h264

namespace sieve {

using h264::Status;

// What the inspector found out about one packet. One record is reused for every packet of a
// pass; its PPS-to-SPS map carries over from packet to packet.
struct PacketDescription {
  bool isParameterSet = false;
  bool isScalableSlice = false;
  int dependencyId = 0;
  int temporalLevel = 0;
  int qualityLevel = 0;
  bool joinsNext = false;  // an SEI packet that belongs to the packet after it
  int nalUnitType = 0;
  int spsId = 0;
  int ppsId = 0;
  std::array<int, 256> ppsToSps = {};
  int qlNumLevels = 0;
  std::array<int, 50> qlDeltaBytes = {};
  std::array<int, 50> qlLevels = {};
  int priorityId = 0;
  bool discardable = false;
  bool fgsFragFlag = false;
  bool fgsLastFragFlag = false;
  int fgsFragOrder = 0;
  int nalRefIdc = 0;
  int firstMbInSlice = 0;
  bool isPrSlice = false;
};

// nal_unit_type 1 or 5: a slice of the AVC base layer.
inline bool isAvcSlice(int nalUnitType) { return nalUnitType == 1 || nalUnitType == 5; }

// Whether a non-required picture message lists pictures of layer (d, q) in an entry of a
// dependency layer other than 0.
bool nonRequiredListed(const h264::NonRequiredSEI& message, int d, int q);

// Why the last inspection failed, for the one-line report of a failing pass.
enum class InspectFailure { None, NalUnitHeader, SequenceParameterSet, PictureParameterSet, SliceHeader, Sei };

// Classifies packets: NAL unit header, parameter set ids, SEI messages and the first slice
// header fields, through the library's readers.
class PacketInspector {
 public:
  static Status create(std::unique_ptr<PacketInspector>& inspector);
  ~PacketInspector();

  Status start();
  // Hands back, in seiMessage, a scalability information, layers-not-present or
  // dependency-change message that the packet carried; the caller owns it.
  Status inspect(const h264::PacketBase& packet, PacketDescription& description,
                 std::unique_ptr<h264::SeiMessage>& seiMessage);
  Status finish();

  bool nonRequiredJustRead() const { return nonRequiredJustRead_; }
  const h264::NonRequiredSEI* pendingNonRequired() const { return pendingNonRequired_.get(); }
  int numLayers() const { return numLayers_; }
  int baseTopTemporalLevel() const { return baseTopTemporalLevel_; }
  // num_slice_groups_minus1 of the last picture parameter set read.
  uint32_t lastNumSliceGroupsMinus1() const { return lastNumSliceGroupsMinus1_; }
  InspectFailure lastFailure() const { return lastFailure_; }
  // Why the last sequence parameter set was refused, as far as it can be told.
  const char* spsFailureCause() const { return spsFailureCause_.c_str(); }

 private:
  PacketInspector();
  // Opens a copy of the packet's bytes with the library's NAL unit parser.
  Status openCopy(const h264::PacketBase& packet, bool sliceHeaderOnly);
  Status readParameterSet(int nalUnitType, PacketDescription& description);
  Status readSliceStart(const h264::NalUnitHeader& header, PacketDescription& description);
  Status readSeiMessages(const h264::PacketBase& packet, PacketDescription& description,
                         std::unique_ptr<h264::SeiMessage>& seiMessage);

  h264::BitReadBuffer bits_;
  h264::HeaderSymbolReader symbols_;
  h264::NalUnitReader nalReader_;
  std::vector<uint8_t> copy_;

  int numLayers_ = 0;
  int baseTopTemporalLevel_ = 0;
  std::unique_ptr<h264::NonRequiredSEI> pendingNonRequired_;
  bool nonRequiredJustRead_ = false;
  int lastSliceKey_ = 0;
  uint32_t lastNumSliceGroupsMinus1_ = 0;
  InspectFailure lastFailure_ = InspectFailure::None;
  std::string spsFailureCause_;
};

}  // namespace sieve
