#pragma once
#include <cstdint>

#include "macroblock/sample_planes.h"

namespace h264 {

class MbDataControl;
struct FrameStore;

// Picture structures as the slice header and the picture buffer number them.
enum PicStructure : int32_t {
  TopField = 1,
  BottomField = 2,
  FramePicture = 3,
};

// One field or frame view of a decoded picture: what reference lists hold and what motion
// compensation reads. The samples are 8-bit planes inside the application's picture buffer,
// with margins of 32 luma columns and 64 luma rows (16 and 32 for chroma) on every side that
// border extension fills, so that clamped motion vectors never read outside the allocation.
struct Picture {
  int32_t poc = 0;
  bool pocSet = false;
  int32_t structure = FramePicture;
  uint32_t version = 0;      // raised whenever its reference state changes
  uint64_t uid = 0;          // unique per decoded frame store content (shared by a frame and its fields);
                             // a reused store gets a new one
  bool isLongTerm = false;

  // Sample views: the first sample of the view and its row stride (doubled for a field).
  uint8_t* luma = nullptr;
  uint8_t* cb = nullptr;
  uint8_t* cr = nullptr;
  int32_t lumaStride = 0;
  int32_t chromaStride = 0;
  int32_t width = 0;   // luma samples of the view
  int32_t height = 0;  // luma rows of the view (half the frame's for a field)

  FrameStore* frameStore = nullptr;  // the store this view belongs to
  MbDataControl* mbData = nullptr;   // macroblocks of the frame (co-located data for direct prediction)
  // A frame view links its two fields; a field view links its frame (the others are null).
  Picture* topField = nullptr;
  Picture* bottomField = nullptr;
  Picture* frame = nullptr;

  TexturePlanes planes() const { return {luma, cb, cr, lumaStride, chromaStride, width, height}; }
};

// The two reference picture lists of a slice. For frame slices of an MBAFF frame the field
// lists serve field macroblocks: fieldEntries[parity][list], parity 0 for the top macroblock
// of a pair (top field), 1 for the bottom; entry 2i is frame i's field of that parity and
// entry 2i + 1 its other field.
struct ReferenceLists {
  static constexpr int Capacity = 64;
  const Picture* entries[2][Capacity] = {};
  int32_t size[2] = {0, 0};
  const Picture* fieldEntries[2][2][Capacity] = {};
  int32_t fieldSize[2] = {0, 0};

  // Entry refIdx of a list for a macroblock: frame or field lists by its field flag and parity.
  const Picture* at(int list, int refIdx, bool fieldMbOfMbaff, int parity) const {
    if (fieldMbOfMbaff) return refIdx < fieldSize[list] ? fieldEntries[parity][list][refIdx] : nullptr;
    return refIdx < size[list] ? entries[list][refIdx] : nullptr;
  }
};

}  // namespace h264
