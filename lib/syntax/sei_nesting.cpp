/*
 * Reads, writes and compares two messages: scene information, and a nesting message that can carry
 * one scene information message inside itself. The public read functions only add the guard; the
 * decoding is in readFields, which stores each value straight into the object, so a failed read
 * leaves it partly filled. Flags, counts and types decoded early decide which later fields exist,
 * and write and operator== repeat the same decisions. A change to one of the three therefore has
 * to be made in the other two as well.
 */
#include "syntax/sei_nesting.h"

#include "syntax/range_check.h"

namespace h264 {

// ---------------------------------------------------------------------------------------------
// SceneInfo

Status SceneInfo::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

Status SceneInfo::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readFlag(SceneInfoPresentFlag, "SceneInfo: SceneInfoPresentFlag"));
  // A cleared flag ends the message after one bit, so the other fields keep whatever they held
  // before the read.
  if (!SceneInfoPresentFlag) return Ok;
  H264_RETURN_ON_ERROR(reader.readUe(SceneId, "SceneInfo: SceneId"));
  H264_RETURN_ON_ERROR(reader.readUe(SceneTransitionType, "SceneInfo: SceneTransitionType"));
  // Only transition types above 3 carry a second scene: type 4 reads SecondSceneId, type 3 ends
  // the message here.
  if (SceneTransitionType > 3) H264_RETURN_ON_ERROR(reader.readUe(SecondSceneId, "SceneInfo: SecondSceneId"));
  return Ok;
}

Status SceneInfo::write(HeaderSymbolWriter& writer) const {
  H264_RETURN_ON_ERROR(writer.writeFlag(SceneInfoPresentFlag, "SceneInfo: SceneInfoPresentFlag"));
  if (!SceneInfoPresentFlag) return Ok;
  H264_RETURN_ON_ERROR(writer.writeUe(SceneId, "SceneInfo: SceneId"));
  H264_RETURN_ON_ERROR(writer.writeUe(SceneTransitionType, "SceneInfo: SceneTransitionType"));
  if (SceneTransitionType > 3) H264_RETURN_ON_ERROR(writer.writeUe(SecondSceneId, "SceneInfo: SecondSceneId"));
  return Ok;
}

bool SceneInfo::operator==(const SceneInfo& o) const {
  if (SceneInfoPresentFlag != o.SceneInfoPresentFlag) return false;
  if (!SceneInfoPresentFlag) return true;
  if (SceneId != o.SceneId || SceneTransitionType != o.SceneTransitionType) return false;
  // SecondSceneId counts only where it is coded, because for types 0 to 3 it may hold a leftover
  // value.
  return SceneTransitionType <= 3 || SecondSceneId == o.SecondSceneId;
}

// ---------------------------------------------------------------------------------------------
// ScalableNestingSei

Status ScalableNestingSei::read(HeaderSymbolReadInterface& reader) {
  return readGuarded([&] { return readFields(reader); });
}

Status ScalableNestingSei::readFields(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readFlag(AllPicturesInAuFlag, "ScalableNestingSei: AllPicturesInAuFlag"));
  if (!AllPicturesInAuFlag) {
    H264_RETURN_ON_ERROR(reader.readUe(NumPictures, "ScalableNestingSei: NumPictures"));
    // The count indexes fixed arrays in the loop below, so it is checked before the first entry is
    // stored. Zero is refused too: a list that is present names at least one picture.
    H264_RETURN_ON_ERROR(checkRange(NumPictures, 1, MaxPictures, "ScalableNestingSei: NumPictures"));
    for (uint32_t k = 0; k < NumPictures; ++k) {
      H264_RETURN_ON_ERROR(reader.readCode(uiDependencyId[k], 3, "ScalableNestingSei: uiDependencyId"));
      H264_RETURN_ON_ERROR(reader.readCode(uiQualityLevel[k], 2, "ScalableNestingSei: uiQualityLevel"));
    }
  }
  // The nested type and size are whole bytes, so the rest of the current byte is dropped first.
  // One picture takes 1 flag bit, 3 bits for NumPictures 1 and 5 bits for its ids, 9 in all, which
  // leaves 7 bits to skip when the payload began on a byte boundary.
  H264_RETURN_ON_ERROR(reader.skipToByteAlignment());
  H264_RETURN_ON_ERROR(readSeiHeaderValue(reader, nestedPayloadType, "ScalableNestingSei:SEI type"));
  H264_RETURN_ON_ERROR(readSeiHeaderValue(reader, nestedPayloadSize, "ScalableNestingSei:SEI payloadSize"));
  if (nestedPayloadType == SeiType::SceneInfo) return nestedSceneInfo.read(reader);
  return skipSeiPayloadBytes(reader, nestedPayloadSize, "ScalableNestingSei: nested payload");
}

Status ScalableNestingSei::write(HeaderSymbolWriter& writer) const {
  H264_RETURN_ON_ERROR(writer.writeFlag(AllPicturesInAuFlag, "ScalableNestingSei: AllPicturesInAuFlag"));
  if (!AllPicturesInAuFlag) {
    // The reader's limits again, for a record filled by hand. The flag is already in the writer at
    // this point, so a failure leaves partial output behind.
    if (NumPictures == 0 || NumPictures > MaxPictures) return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(NumPictures, "ScalableNestingSei: NumPictures"));
    for (uint32_t k = 0; k < NumPictures; ++k) {
      H264_RETURN_ON_ERROR(writer.writeCode(uiDependencyId[k], 3, "ScalableNestingSei: uiDependencyId"));
      H264_RETURN_ON_ERROR(writer.writeCode(uiQualityLevel[k], 2, "ScalableNestingSei: uiQualityLevel"));
    }
  }
  H264_RETURN_ON_ERROR(writer.writeAlignmentZeros());
  H264_RETURN_ON_ERROR(writeSeiHeaderValue(writer, nestedPayloadType, "ScalableNestingSei:SEI type"));
  if (nestedPayloadType == SeiType::SceneInfo) {
    // The size precedes the payload in the stream, so the scene information is written once into a
    // scratch buffer just to count its bits.
    BitWriteBuffer scratch;
    HeaderSymbolWriter measure(scratch);
    H264_RETURN_ON_ERROR(nestedSceneInfo.write(measure));
    // Rounds up to whole bytes: 3 bits give (3 + 7) / 8 = 1, 8 bits still give 1, and 9 bits give
    // 2.
    uint32_t size = static_cast<uint32_t>((scratch.bitCount() + 7) / 8);
    H264_RETURN_ON_ERROR(writeSeiHeaderValue(writer, size, "ScalableNestingSei:SEI payloadSize"));
    // The scene information ends unaligned; the alignment bits of the outer message complete it.
    return nestedSceneInfo.write(writer);
  }
  H264_RETURN_ON_ERROR(writeSeiHeaderValue(writer, nestedPayloadSize, "ScalableNestingSei:SEI payloadSize"));
  for (uint32_t k = 0; k < nestedPayloadSize; ++k)
    H264_RETURN_ON_ERROR(writer.writeCode(0, 8, "ScalableNestingSei: nested payload"));
  return Ok;
}

bool ScalableNestingSei::operator==(const ScalableNestingSei& o) const {
  if (AllPicturesInAuFlag != o.AllPicturesInAuFlag) return false;
  if (!AllPicturesInAuFlag) {
    // The counts are equal once the first test passes, so checking this object's count bounds the
    // loop for both.
    if (NumPictures != o.NumPictures || NumPictures > MaxPictures) return false;
    for (uint32_t k = 0; k < NumPictures; ++k)
      if (uiDependencyId[k] != o.uiDependencyId[k] || uiQualityLevel[k] != o.uiQualityLevel[k]) return false;
  }
  if (nestedPayloadType != o.nestedPayloadType) return false;
  if (nestedPayloadType == SeiType::SceneInfo) return nestedSceneInfo == o.nestedSceneInfo;
  return nestedPayloadSize == o.nestedPayloadSize;
}

}  // namespace h264
