/*
 * Reads, writes and compares three messages made of counted lists: a flat list of levels, entries
 * that each hold a list of pictures, and a three-deep nesting of dependencies, quality levels and
 * slices. All storage is in fixed arrays, so a count has to be known to fit before it drives a
 * loop. Reading ensures this by a range check or by the width of the field, while write and
 * operator== test the limits again because the public fields can be set by hand. The three
 * functions of a class walk the fields in the same order and must be changed together.
 */
#include "syntax/sei_quality.h"

#include "syntax/range_check.h"

namespace h264 {

// ---------------------------------------------------------------------------------------------
// QualityLevelSEI

Status QualityLevelSEI::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

// A 7-bit head is followed by one pair for each level, an 8-bit code and a variable-length value.
// Two levels whose second value is 0 take 3 + 4 + 2 * (8 + 1) = 25 bits.
Status QualityLevelSEI::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readCode(DependencyId, 3, "QualityLevelSEI: DependencyId"));
  // No range check follows because four bits cannot give more than 15. The two level arrays
  // therefore need room for at least 15 entries, and widening this field would call for a check.
  H264_RETURN_ON_ERROR(reader.readCode(NumLevels, 4, "QualityLevelSEI: NumLevels"));
  for (uint32_t k = 0; k < NumLevels; ++k) {
    H264_RETURN_ON_ERROR(reader.readCode(QualityLevel[k], 8, "QualityLevelSEI: QualityLevel"));
    H264_RETURN_ON_ERROR(reader.readUe(DeltaBytesRateOfLevel[k], "QualityLevelSEI: DeltaBytesRateOfLevel"));
  }
  return Ok;
}

Status QualityLevelSEI::write(HeaderSymbolWriter& writer) const {
  // The arrays are indexed up to NumLevels below, so a count set by hand beyond their room is
  // refused before anything is written.
  if (NumLevels > MaxLevels) return Failed;
  H264_RETURN_ON_ERROR(writer.writeCode(DependencyId, 3, "QualityLevelSEI: DependencyId"));
  H264_RETURN_ON_ERROR(writer.writeCode(NumLevels, 4, "QualityLevelSEI: NumLevels"));
  for (uint32_t k = 0; k < NumLevels; ++k) {
    H264_RETURN_ON_ERROR(writer.writeCode(QualityLevel[k], 8, "QualityLevelSEI: QualityLevel"));
    H264_RETURN_ON_ERROR(writer.writeUe(DeltaBytesRateOfLevel[k], "QualityLevelSEI: DeltaBytesRateOfLevel"));
  }
  return Ok;
}

bool QualityLevelSEI::operator==(const QualityLevelSEI& o) const {
  // An oversized count makes the result false even when both sides agree, which keeps the loop
  // inside the arrays. Zero levels on both sides compare equal.
  if (DependencyId != o.DependencyId || NumLevels != o.NumLevels || NumLevels > MaxLevels) return false;
  for (uint32_t k = 0; k < NumLevels; ++k)
    if (QualityLevel[k] != o.QualityLevel[k] || DeltaBytesRateOfLevel[k] != o.DeltaBytesRateOfLevel[k]) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// NonRequiredSEI

Status NonRequiredSEI::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

// Both counts are stored minus one, so the loops run up to and including them and there is at
// least one entry with at least one picture. With NumInfoEntriesMinus1 0 and
// NumNonRequiredPicsMinus1 2, the message is 1 + 3 + 3 bits of head and three pictures of 3 + 2 +
// 2 bits, 28 bits in all.
Status NonRequiredSEI::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(NumInfoEntriesMinus1, "NonRequiredSEI: NumInfoEntriesMinus1"));
  // The upper limit is MaxEntries - 1 because the value is one less than the number of entries; a
  // value of MaxEntries would make the loop store one entry too many.
  H264_RETURN_ON_ERROR(checkRange(NumInfoEntriesMinus1, 0, MaxEntries - 1, "NonRequiredSEI: NumInfoEntriesMinus1"));
  for (uint32_t i = 0; i <= NumInfoEntriesMinus1; ++i) {
    H264_RETURN_ON_ERROR(reader.readCode(EntryDependencyId[i], 3, "NonRequiredSEI: EntryDependencyId"));
    H264_RETURN_ON_ERROR(reader.readUe(NumNonRequiredPicsMinus1[i], "NonRequiredSEI: NumNonRequiredPicsMinus1"));
    // Each entry has its own picture count, which must be checked before the inner loop uses it as
    // the bound of the second array index.
    H264_RETURN_ON_ERROR(
        checkRange(NumNonRequiredPicsMinus1[i], 0, MaxPictures - 1, "NonRequiredSEI: NumNonRequiredPicsMinus1"));
    for (uint32_t j = 0; j <= NumNonRequiredPicsMinus1[i]; ++j) {
      H264_RETURN_ON_ERROR(
          reader.readCode(NonRequiredPicDependencyId[i][j], 3, "NonRequiredSEI: NonRequiredPicDependencyId"));
      H264_RETURN_ON_ERROR(
          reader.readCode(NonRequiredPicQulityLevel[i][j], 2, "NonRequiredSEI: NonRequiredPicQulityLevel"));
      H264_RETURN_ON_ERROR(
          reader.readCode(NonRequiredFragmentOrder[i][j], 2, "NonRequiredSEI: NonRequiredFragmentOrder"));
    }
  }
  return Ok;
}

Status NonRequiredSEI::write(HeaderSymbolWriter& writer) const {
  if (NumInfoEntriesMinus1 >= MaxEntries) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(NumInfoEntriesMinus1, "NonRequiredSEI: NumInfoEntriesMinus1"));
  for (uint32_t i = 0; i <= NumInfoEntriesMinus1; ++i) {
    // Checked entry by entry, so a bad count in a later entry fails after the earlier ones have
    // been written; the caller has to discard the output on failure.
    if (NumNonRequiredPicsMinus1[i] >= MaxPictures) return Failed;
    H264_RETURN_ON_ERROR(writer.writeCode(EntryDependencyId[i], 3, "NonRequiredSEI: EntryDependencyId"));
    H264_RETURN_ON_ERROR(writer.writeUe(NumNonRequiredPicsMinus1[i], "NonRequiredSEI: NumNonRequiredPicsMinus1"));
    for (uint32_t j = 0; j <= NumNonRequiredPicsMinus1[i]; ++j) {
      H264_RETURN_ON_ERROR(
          writer.writeCode(NonRequiredPicDependencyId[i][j], 3, "NonRequiredSEI: NonRequiredPicDependencyId"));
      H264_RETURN_ON_ERROR(
          writer.writeCode(NonRequiredPicQulityLevel[i][j], 2, "NonRequiredSEI: NonRequiredPicQulityLevel"));
      H264_RETURN_ON_ERROR(
          writer.writeCode(NonRequiredFragmentOrder[i][j], 2, "NonRequiredSEI: NonRequiredFragmentOrder"));
    }
  }
  return Ok;
}

// Compares only the entries and pictures the counts cover, so leftovers further along the arrays
// don't matter. The limits are tested before each loop, and a record beyond them is unequal even
// to itself.
bool NonRequiredSEI::operator==(const NonRequiredSEI& o) const {
  if (NumInfoEntriesMinus1 != o.NumInfoEntriesMinus1 || NumInfoEntriesMinus1 >= MaxEntries) return false;
  for (uint32_t i = 0; i <= NumInfoEntriesMinus1; ++i) {
    if (EntryDependencyId[i] != o.EntryDependencyId[i] || NumNonRequiredPicsMinus1[i] != o.NumNonRequiredPicsMinus1[i] ||
        NumNonRequiredPicsMinus1[i] >= MaxPictures)
      return false;
    for (uint32_t j = 0; j <= NumNonRequiredPicsMinus1[i]; ++j)
      if (NonRequiredPicDependencyId[i][j] != o.NonRequiredPicDependencyId[i][j] ||
          NonRequiredPicQulityLevel[i][j] != o.NonRequiredPicQulityLevel[i][j] ||
          NonRequiredFragmentOrder[i][j] != o.NonRequiredFragmentOrder[i][j])
        return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// PRComponentInfo

Status PRComponentInfo::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

// Three nested lists, each with its own count stored minus one. With NumDependencyIdMinus1 1 and
// NumQualityLevelsMinus1 of 0 and 2, there are 1 + 3 = 4 quality levels, and each brings its own
// slice count and that many chroma offsets.
Status PRComponentInfo::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(NumDependencyIdMinus1, "PRComponentInfo: NumDependencyIdMinus1"));
  H264_RETURN_ON_ERROR(
      checkRange(NumDependencyIdMinus1, 0, MaxDependencies - 1, "PRComponentInfo: NumDependencyIdMinus1"));
  for (uint32_t i = 0; i <= NumDependencyIdMinus1; ++i) {
    H264_RETURN_ON_ERROR(reader.readCode(PrDependencyId[i], 3, "PRComponentInfo: PrDependencyId"));
    H264_RETURN_ON_ERROR(reader.readUe(NumQualityLevelsMinus1[i], "PRComponentInfo: NumQualityLevelsMinus1"));
    // The count is kept per dependency, so it is checked inside the loop, right after it is read
    // and before j starts to index with it.
    H264_RETURN_ON_ERROR(
        checkRange(NumQualityLevelsMinus1[i], 0, MaxQualityLevels - 1, "PRComponentInfo: NumQualityLevelsMinus1"));
    for (uint32_t j = 0; j <= NumQualityLevelsMinus1[i]; ++j) {
      H264_RETURN_ON_ERROR(reader.readCode(PrQualityLevel[i][j], 2, "PRComponentInfo: PrQualityLevel"));
      H264_RETURN_ON_ERROR(reader.readUe(NumPrSliceMinus1[i][j], "PRComponentInfo: NumPrSliceMinus1"));
      // The innermost limit. ChromaOffset has a third index running up to this value, and an
      // unchecked count would run into the entries of the next quality level or past the array.
      H264_RETURN_ON_ERROR(checkRange(NumPrSliceMinus1[i][j], 0, MaxSlices - 1, "PRComponentInfo: NumPrSliceMinus1"));
      for (uint32_t k = 0; k <= NumPrSliceMinus1[i][j]; ++k)
        H264_RETURN_ON_ERROR(reader.readUe(ChromaOffset[i][j][k], "PRComponentInfo: ChromaOffset"));
    }
  }
  return Ok;
}

// Mirrors readFields field by field. Each level of nesting tests its count before writing that
// level's fields, so a count the reader would refuse is not put into the stream.
Status PRComponentInfo::write(HeaderSymbolWriter& writer) const {
  if (NumDependencyIdMinus1 >= MaxDependencies) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(NumDependencyIdMinus1, "PRComponentInfo: NumDependencyIdMinus1"));
  for (uint32_t i = 0; i <= NumDependencyIdMinus1; ++i) {
    if (NumQualityLevelsMinus1[i] >= MaxQualityLevels) return Failed;
    H264_RETURN_ON_ERROR(writer.writeCode(PrDependencyId[i], 3, "PRComponentInfo: PrDependencyId"));
    H264_RETURN_ON_ERROR(writer.writeUe(NumQualityLevelsMinus1[i], "PRComponentInfo: NumQualityLevelsMinus1"));
    for (uint32_t j = 0; j <= NumQualityLevelsMinus1[i]; ++j) {
      // Tested ahead of PrQualityLevel, so a quality level with too many slices adds no bits of
      // its own before the failure.
      if (NumPrSliceMinus1[i][j] >= MaxSlices) return Failed;
      H264_RETURN_ON_ERROR(writer.writeCode(PrQualityLevel[i][j], 2, "PRComponentInfo: PrQualityLevel"));
      H264_RETURN_ON_ERROR(writer.writeUe(NumPrSliceMinus1[i][j], "PRComponentInfo: NumPrSliceMinus1"));
      for (uint32_t k = 0; k <= NumPrSliceMinus1[i][j]; ++k)
        H264_RETURN_ON_ERROR(writer.writeUe(ChromaOffset[i][j][k], "PRComponentInfo: ChromaOffset"));
    }
  }
  return Ok;
}

// Works down the same three levels as the reader and returns at the first difference. Each count
// is compared and bounded before it is used as a loop limit, so neither object's arrays are read
// past their room.
bool PRComponentInfo::operator==(const PRComponentInfo& o) const {
  if (NumDependencyIdMinus1 != o.NumDependencyIdMinus1 || NumDependencyIdMinus1 >= MaxDependencies) return false;
  for (uint32_t i = 0; i <= NumDependencyIdMinus1; ++i) {
    if (PrDependencyId[i] != o.PrDependencyId[i] || NumQualityLevelsMinus1[i] != o.NumQualityLevelsMinus1[i] ||
        NumQualityLevelsMinus1[i] >= MaxQualityLevels)
      return false;
    for (uint32_t j = 0; j <= NumQualityLevelsMinus1[i]; ++j) {
      if (PrQualityLevel[i][j] != o.PrQualityLevel[i][j] || NumPrSliceMinus1[i][j] != o.NumPrSliceMinus1[i][j] ||
          NumPrSliceMinus1[i][j] >= MaxSlices)
        return false;
      for (uint32_t k = 0; k <= NumPrSliceMinus1[i][j]; ++k)
        if (ChromaOffset[i][j][k] != o.ChromaOffset[i][j][k]) return false;
    }
  }
  return true;
}

}  // namespace h264
