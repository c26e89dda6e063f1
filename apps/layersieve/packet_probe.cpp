/*
 * Turns the bytes of one packet into a PacketDescription. Header bits at fixed positions are taken
 * straight from the packet, while parameter sets, slice headers and SEI messages are parsed by the
 * library from a private copy. A PacketInspector is made by create, reset by start and then fed
 * packets in stream order through inspect, which hands over to readSeiMessages, readParameterSet
 * or readSliceStart. The order matters because state carries over: a scalability message sets the
 * temporal level given to later base-layer slices, a picture parameter set fills the map later
 * slices look up, and a non-required message stays pending across packets.
 */
#include "packet_probe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sps_diagnosis.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sei_message.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_nesting.h"
#include "syntax/sei_simple.h"
#include "syntax/sei_scalable.h"
#include "syntax/sequence_parameter_set.h"

namespace sieve {

namespace {

// Selects the units whose copy openCopy may shorten and whose first slice header fields inspect
// then reads.
bool isSliceType(int type) {
  return type == static_cast<int>(h264::NalType::Slice) || type == static_cast<int>(h264::NalType::IdrSlice) ||
         type == static_cast<int>(h264::NalType::ScalableSlice) ||
         type == static_cast<int>(h264::NalType::ScalableIdrSlice);
}

// A slice is inspected for its first three header elements only: at most 8 + 3 * 63 bits.
// Copying a prefix of this many bytes (plus a stop byte when the payload goes on beyond it)
// gives the parser exactly the bits and the outcome the whole packet would.
constexpr uint32_t SlicePrefixBytes = 64;

}  // namespace

// Both are defined here because the header only forward-declares NonRequiredSEI, and destroying
// the unique_ptr to it needs the complete type.
PacketInspector::PacketInspector() = default;
PacketInspector::~PacketInspector() = default;

// The NAL unit reader and the symbol reader are tied to the same bit reader, so the symbols read
// are those of the unit opened last. The result is handed over only when both ties succeed; on
// failure the caller's pointer is empty, whatever it held before.
Status PacketInspector::create(std::unique_ptr<PacketInspector>& inspector) {
  std::unique_ptr<PacketInspector> created(new (std::nothrow) PacketInspector());
  inspector.reset();
  if (created == nullptr) return h264::Failed;
  if (created->nalReader_.setBitReader(&created->bits_) != h264::Ok ||
      created->symbols_.init(&created->bits_) != h264::Ok) {
    return h264::Failed;
  }
  // Every unit is opened for reading, discardable ones of any layer included.
  created->nalReader_.parseAllDiscardable = true;
  inspector = std::move(created);
  return h264::Ok;
}

// Clears what is carried between packets of a pass. lastNumSliceGroupsMinus1_ is left alone, so
// SieveEngine::resolvePoint can still read the value of an earlier pass.
Status PacketInspector::start() {
  numLayers_ = 0;
  baseTopTemporalLevel_ = 0;
  pendingNonRequired_.reset();
  nonRequiredJustRead_ = false;
  lastSliceKey_ = 0;
  lastFailure_ = InspectFailure::None;
  return h264::Ok;
}

// Drops the pending message, but leaves the layer count and the base temporal level readable after
// the pass.
Status PacketInspector::finish() {
  pendingNonRequired_.reset();
  nonRequiredJustRead_ = false;
  return h264::Ok;
}

// Working on a copy keeps the caller's packet bytes as they are for later output. The opened view
// points into copy_, so copy_ must not change until the symbols of this unit have been read.
Status PacketInspector::openCopy(const h264::PacketBase& packet, bool sliceHeaderOnly) {
  uint32_t size = packet.size;
  bool appendStop = false;
  if (sliceHeaderOnly && size > SlicePrefixBytes) {
    // Trailing zeros do not count as payload. With 100 bytes whose last non-zero one is at index
    // 80, end is 81 and the copy gets 64 bytes plus the stop byte; if bytes 64 to 99 are all zero,
    // end is at most 64 and nothing is appended.
    uint32_t end = size;
    while (end > 0 && packet.data[end - 1] == 0) --end;
    // Beyond the prefix only zero bytes: the prefix holds the whole payload.
    appendStop = end > SlicePrefixBytes;
    size = SlicePrefixBytes;
  }
  copy_.resize(size + (appendStop ? 1 : 0));
  std::memcpy(copy_.data(), packet.data, size);
  if (appendStop) copy_[size] = 0x80;
  h264::PacketView view(copy_.data(), static_cast<uint32_t>(copy_.size()));
  // The parser leaves its bit reader alone for the decoder's lost-slice marks; such a unit has
  // nothing to read here.
  if (h264::isLostSliceMarker(view.data, view.size)) return h264::Failed;
  uint32_t removed = 0;
  return nalReader_.openNalUnit(view, removed, true, false, false);
}

// Every type other than a sequence parameter set is read as a picture parameter set, so the caller
// must pass 7 or 8, as inspect does.
Status PacketInspector::readParameterSet(int nalUnitType, PacketDescription& description) {
  if (nalUnitType == static_cast<int>(h264::NalType::Sps)) {
    h264::SequenceParameterSet sps;
    if (sps.read(symbols_, static_cast<uint32_t>(nalUnitType)) != h264::Ok) {
      lastFailure_ = InspectFailure::SequenceParameterSet;
      return h264::Failed;
    }
    description.spsId = static_cast<int>(sps.seq_parameter_set_id);
    return h264::Ok;
  }
  h264::PictureParameterSet pps;
  if (pps.read(symbols_, static_cast<uint32_t>(nalUnitType)) != h264::Ok) {
    lastFailure_ = InspectFailure::PictureParameterSet;
    return h264::Failed;
  }
  description.ppsId = static_cast<int>(pps.pic_parameter_set_id);
  description.spsId = static_cast<int>(pps.seq_parameter_set_id);
  // inspect never clears this map, so slices in later packets find the link; a repeated id
  // replaces the older one.
  description.ppsToSps[static_cast<size_t>(pps.pic_parameter_set_id)] = description.spsId;
  // resolvePoint divides the byte budget by this value plus one.
  lastNumSliceGroupsMinus1_ = pps.num_slice_groups_minus1;
  return h264::Ok;
}

// The elements must be read in bitstream order. The bit reader can stop by throwing ReadStop,
// which is turned into a status here so that callers only have to check the return value.
Status PacketInspector::readSliceStart(const h264::NalUnitHeader& header, PacketDescription& description) {
  try {
    uint32_t value = 0;
    // The value is not used; it is read only to move on to first_mb_in_slice.
    if (description.isScalableSlice && header.tl0_pic_idx_present_flag) {
      H264_RETURN_ON_ERROR(symbols_.readCode(value, 8, "SH: tl0_pic_idx"));
    }
    uint32_t firstMb = 0, sliceType = 0, ppsId = 0;
    H264_RETURN_ON_ERROR(symbols_.readUe(firstMb, "SH: first_mb_in_slice"));
    H264_RETURN_ON_ERROR(symbols_.readUe(sliceType, "SH: slice_type"));
    H264_RETURN_ON_ERROR(symbols_.readUe(ppsId, "SH: pic_parameter_set_id"));
    // ppsToSps has 256 entries and is indexed with this id below.
    if (ppsId > 255) return h264::InvalidSyntax;
    description.firstMbInSlice = static_cast<int>(firstMb);
    description.isPrSlice = sliceType == 3;
    description.ppsId = static_cast<int>(ppsId);
  } catch (const h264::BitReadBuffer::ReadStop&) {
    return h264::Failed;
  }
  description.spsId = description.ppsToSps[static_cast<size_t>(description.ppsId)];
  // Quality has two bits, so keys of different layers never collide: dependency 1 with quality 2
  // gives 18. A key lower than the last one, or a repeated 0, is taken as the start of a new
  // picture and drops the pending message, unless that message arrived after the previous slice.
  // Keys 0, 1, 16, 0 drop it at the second 0, while 16 followed by 16 keeps it.
  int key = 16 * description.dependencyId + description.qualityLevel;
  if ((key < lastSliceKey_ || (key == lastSliceKey_ && key == 0)) && !nonRequiredJustRead_) {
    pendingNonRequired_.reset();
  }
  nonRequiredJustRead_ = false;
  lastSliceKey_ = key;
  return h264::Ok;
}

// The record is reused, so fields left from the previous packet are reset before anything can
// fail. ppsToSps is left out on purpose, as later slices depend on it.
Status PacketInspector::inspect(const h264::PacketBase& packet, PacketDescription& description,
                                std::unique_ptr<h264::SeiMessage>& seiMessage) {
  seiMessage.reset();
  lastFailure_ = InspectFailure::None;
  description.isParameterSet = false;
  description.isScalableSlice = false;
  description.dependencyId = description.temporalLevel = description.qualityLevel = 0;
  description.joinsNext = false;
  description.spsId = description.ppsId = 0;
  description.qlNumLevels = 0;
  description.qlDeltaBytes.fill(0);
  description.qlLevels.fill(0);
  description.priorityId = 0;
  description.discardable = description.fgsFragFlag = description.fgsLastFragFlag = false;
  description.fgsFragOrder = 0;
  description.firstMbInSlice = 0;
  description.isPrSlice = false;
  if (packet.size == 0 || packet.data == nullptr) {
    lastFailure_ = InspectFailure::NalUnitHeader;
    return h264::Failed;
  }

  const uint8_t* bytes = packet.data;
  // The low five bits are the type and the top bits the reference idc: 0x67 gives type 7 and idc
  // 3.
  int type = bytes[0] & 31;
  description.nalUnitType = type;
  description.nalRefIdc = bytes[0] >> 5;
  description.isParameterSet = type == 7 || type == 8;
  description.isScalableSlice = type == 20 || type == 21;

  // All four bytes are needed because bytes[3] is read; a shorter unit keeps the zeros set above.
  // As an example, bytes[2] = 0x45 gives temporal level 2, dependency 1 and quality 1.
  if (h264::hasHeaderExtension(static_cast<uint32_t>(type)) && packet.size >= 4) {
    description.priorityId = bytes[1] & 0x3F;
    description.temporalLevel = bytes[2] >> 5;
    description.dependencyId = (bytes[2] >> 2) & 7;
    description.qualityLevel = bytes[2] & 3;
    description.discardable = (bytes[3] >> 5) & 1;
    description.fgsFragFlag = (bytes[3] >> 4) & 1;
    description.fgsLastFragFlag = (bytes[3] >> 3) & 1;
    description.fgsFragOrder = (bytes[3] >> 1) & 3;
  }
  // These units have no header extension, so the level is inferred: reference slices get 0, the
  // others one more than the highest base level announced. With an announced top of 2 they get 3;
  // before any scalability message they get 1.
  if (type == 1 || type == 5) description.temporalLevel = description.nalRefIdc > 0 ? 0 : baseTopTemporalLevel_ + 1;

  if (type == 6) return readSeiMessages(packet, description, seiMessage);

  if (openCopy(packet, isSliceType(type)) != h264::Ok) {
    lastFailure_ = InspectFailure::NalUnitHeader;
    return h264::Failed;
  }
  if (description.isParameterSet) {
    Status status = readParameterSet(type, description);
    // The diagnosis gets the original packet, not the parsed copy.
    if (status != h264::Ok && type == 7) spsFailureCause_ = diagnoseSpsRefusal(packet.data, packet.size);
    return status;
  }
  if (isSliceType(type)) {
    description.isPrSlice = description.fgsFragFlag;
    // For such a slice no header is read, so its ids stay 0, isPrSlice keeps the value set just
    // above, and the key that tells new pictures apart is not touched.
    bool baseCompanion = description.isScalableSlice && description.dependencyId == 0 && description.qualityLevel == 0;
    if (!baseCompanion) {
      Status status = readSliceStart(nalReader_.header(), description);
      if (status != h264::Ok) {
        lastFailure_ = InspectFailure::SliceHeader;
        return status;
      }
    }
  }
  return h264::Ok;
}

}  // namespace sieve

namespace sieve {

// One unit may hold several messages that write to the same description, so a later one overrides
// an earlier one. Of the messages that can be handed back, only the first is.
Status PacketInspector::readSeiMessages(const h264::PacketBase& packet, PacketDescription& description,
                                        std::unique_ptr<h264::SeiMessage>& seiMessage) {
  if (openCopy(packet, false) != h264::Ok) {
    lastFailure_ = InspectFailure::NalUnitHeader;
    return h264::Failed;
  }
  h264::SeiMessageList list;
  Status status = h264::readSeiUnit(&symbols_, list);
  if (status != h264::Ok) {
    lastFailure_ = InspectFailure::Sei;
    return status;
  }
  std::unique_ptr<h264::SeiMessage> handedBack;
  for (std::unique_ptr<h264::SeiMessage>& message : list) {
    switch (message->payloadType) {
      case h264::SeiType::SubSequence: {
        const auto& subSeq = static_cast<const h264::SubSeqSEI&>(*message);
        description.temporalLevel = static_cast<int>(std::min<uint32_t>(subSeq.sub_seq_layer_num, 0x7FFFFFFF));
        description.dependencyId = 0;
        description.joinsNext = true;
        break;
      }
      case h264::SeiType::Scalable: {
        const auto& scalable = static_cast<const h264::ScalableSEI&>(*message);
        numLayers_ = static_cast<int>(scalable.num_layers_minus1) + 1;
        baseTopTemporalLevel_ = 0;
        // Walks the leading layers of dependency 0 and keeps the temporal level of the last one.
        // Dependencies 0, 0, 0, 1 with temporal levels 0, 1, 2, 0 give 2.
        for (uint32_t i = 0; i <= scalable.num_layers_minus1 && scalable.dependency_id[i] == 0; ++i) {
          baseTopTemporalLevel_ = static_cast<int>(scalable.temporal_level[i]);
        }
        // Moving comes last because scalable refers to the message.
        if (handedBack == nullptr) handedBack = std::move(message);
        break;
      }
      case h264::SeiType::SubPictureScalableLayer:
        description.joinsNext = true;
        break;
      case h264::SeiType::NonRequired:
        // Ownership passes to the inspector and replaces an older pending message. The flag
        // carries it past the next slice, which would otherwise drop it when it starts a new
        // picture.
        pendingNonRequired_.reset(static_cast<h264::NonRequiredSEI*>(message.release()));
        nonRequiredJustRead_ = true;
        break;
      case h264::SeiType::QualityLevel: {
        const auto& quality = static_cast<const h264::QualityLevelSEI&>(*message);
        description.qlNumLevels = static_cast<int>(std::min(quality.NumLevels, h264::QualityLevelSEI::MaxLevels));
        for (int k = 0; k < description.qlNumLevels; ++k) {
          description.qlLevels[static_cast<size_t>(k)] = static_cast<int>(quality.QualityLevel[k]);
          description.qlDeltaBytes[static_cast<size_t>(k)] =
              static_cast<int>(std::min<uint32_t>(quality.DeltaBytesRateOfLevel[k], 0x7FFFFFFF));
        }
        description.dependencyId = static_cast<int>(quality.DependencyId);
        description.joinsNext = true;
        break;
      }
      case h264::SeiType::ScalableLayersNotPresent:
      case h264::SeiType::ScalableDependencyChange:
        if (handedBack == nullptr) handedBack = std::move(message);
        break;
      case h264::SeiType::ScalableNesting: {
        const auto& nesting = static_cast<const h264::ScalableNestingSei&>(*message);
        description.joinsNext = true;
        // A message that does not cover all pictures must name at least one. Failing here hands
        // nothing back, even if an earlier message of the unit was set aside.
        if (!nesting.AllPicturesInAuFlag && nesting.NumPictures == 0) {
          lastFailure_ = InspectFailure::Sei;
          return h264::Failed;
        }
        break;
      }
      default:
        break;
    }
  }
  seiMessage = std::move(handedBack);
  return h264::Ok;
}

bool nonRequiredListed(const h264::NonRequiredSEI& message, int d, int q) {
  // The counts are stored minus one, so 2 means three entries; the cap keeps the index inside the
  // message's arrays.
  uint32_t entries = std::min(message.NumInfoEntriesMinus1 + 1, h264::NonRequiredSEI::MaxEntries);
  for (uint32_t e = 0; e < entries; ++e) {
    if (message.EntryDependencyId[e] == 0) continue;
    uint32_t pictures = std::min(message.NumNonRequiredPicsMinus1[e] + 1, h264::NonRequiredSEI::MaxPictures);
    for (uint32_t k = 0; k < pictures; ++k) {
      if (static_cast<int>(message.NonRequiredPicDependencyId[e][k]) == d &&
          static_cast<int>(message.NonRequiredPicQulityLevel[e][k]) == q) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace sieve
