/*
 * Declares the records for three SEI payloads as plain public fields with fixed-size arrays,
 * derived from SeiMessage. A caller fills the fields and calls write, or calls read and then looks
 * at them; the counts say how much of each array is meaningful. Nothing checks a field when it is
 * assigned, so limits are enforced when the message is read, written or compared.
 */
#pragma once
#include <cstdint>

#include "syntax/sei_message.h"

namespace h264 {

// Quality levels of one dependency layer with their byte-rate increments (payloadType 25).
class QualityLevelSEI : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::QualityLevel;
  // Room in the arrays. write refuses a NumLevels above it, and operator== returns false for one.
  static constexpr uint32_t MaxLevels = 50;

  // Type is handed to the base, so payloadType agrees with the class from the start.
  QualityLevelSEI() : SeiMessage(Type) {}
  // The base keeps its copy operations protected, so a message is copied through its concrete
  // class and cannot be sliced through a SeiMessage reference.
  QualityLevelSEI(const QualityLevelSEI&) = default;
  QualityLevelSEI& operator=(const QualityLevelSEI&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Entries beyond NumLevels are not compared.
  bool operator==(const QualityLevelSEI& other) const;

  // Parallel arrays: index k in both describes the same level.
  uint32_t QualityLevel[MaxLevels] = {};
  uint32_t DeltaBytesRateOfLevel[MaxLevels] = {};
  uint32_t NumLevels = 0;
  uint32_t DependencyId = 0;

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

// Pictures the decoder need not decode (payloadType 24).
class NonRequiredSEI : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::NonRequired;
  // MaxEntries and MaxPictures are numbers of elements, while the count fields hold one less, so
  // their largest valid values are 7 and 31.
  static constexpr uint32_t MaxEntries = 8;
  static constexpr uint32_t MaxPictures = 32;

  NonRequiredSEI() : SeiMessage(Type) {}
  NonRequiredSEI(const NonRequiredSEI&) = default;
  NonRequiredSEI& operator=(const NonRequiredSEI&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Entries beyond the counts are not compared.
  bool operator==(const NonRequiredSEI& other) const;

  // The default of 0 means one entry with one picture, so a fresh record is writable and not
  // empty.
  uint32_t NumInfoEntriesMinus1 = 0;
  uint32_t EntryDependencyId[MaxEntries] = {};
  uint32_t NumNonRequiredPicsMinus1[MaxEntries] = {};
  // Indexed by entry, then picture; the three arrays share both indices.
  uint32_t NonRequiredPicDependencyId[MaxEntries][MaxPictures] = {};
  uint32_t NonRequiredPicQulityLevel[MaxEntries][MaxPictures] = {};
  uint32_t NonRequiredFragmentOrder[MaxEntries][MaxPictures] = {};

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

// Progressive refinement components (payloadType 29): per dependency layer and quality level
// the chroma offsets of its slices.
class PRComponentInfo : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::PrComponentInfo;
  static constexpr uint32_t MaxDependencies = 8;
  static constexpr uint32_t MaxQualityLevels = 4;
  static constexpr uint32_t MaxSlices = 4;

  PRComponentInfo() : SeiMessage(Type) {}
  PRComponentInfo(const PRComponentInfo&) = default;
  PRComponentInfo& operator=(const PRComponentInfo&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Entries beyond the counts are not compared.
  bool operator==(const PRComponentInfo& other) const;

  // Zero in the three count fields stands for one layer, one quality level and one slice.
  uint32_t NumDependencyIdMinus1 = 0;
  uint32_t PrDependencyId[MaxDependencies] = {};
  uint32_t NumQualityLevelsMinus1[MaxDependencies] = {};
  uint32_t PrQualityLevel[MaxDependencies][MaxQualityLevels] = {};
  uint32_t NumPrSliceMinus1[MaxDependencies][MaxQualityLevels] = {};
  // Indexed by layer, quality level and slice. NumPrSliceMinus1 at the first two indices says how
  // many offsets are valid.
  uint32_t ChromaOffset[MaxDependencies][MaxQualityLevels][MaxSlices] = {};

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

}  // namespace h264
