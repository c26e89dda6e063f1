#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/status.h"
#include "syntax/slice_header.h"

namespace h264 {

struct ExpectedPicture;

// How lost pictures are concealed: the configured mode is 100 plus the -ec value.
namespace ConcealmentMode {
inline constexpr uint32_t Off = 100;
inline constexpr uint32_t FromBaseLayer = 101;  // a lost enhancement picture from its base layer
inline constexpr uint32_t Copy = 102;           // a copy of list 0's first entry
inline constexpr uint32_t Skip = 103;           // all-skip pictures, temporal direct in B pictures
}  // namespace ConcealmentMode

// The lost-slice marker of a picture: an 11-byte unit of nal_unit_type 1 (a picture of
// dependency layer 0 over an AVC base) or 20, bytes 1 to 4 0xDEADFACE little-endian, then the
// low 16 bits of frame_num and of the POC (little-endian) and the temporal level.
std::vector<uint8_t> makeLostSliceMarker(const ExpectedPicture& picture, bool avcBase);
// The fields of a marker; false when the unit is not one.
struct MarkerFields {
  uint32_t nalUnitType = 0;
  uint32_t frameNum = 0;
  uint32_t poc = 0;
  uint32_t temporalLevel = 0;
};
bool readLostSliceMarker(const uint8_t* unit, uint32_t size, MarkerFields& fields);

// What the slice header of a concealed picture is built from: the template of its layer (whose
// parameter sets it takes), the group structure of the model and the lost picture.
struct LostPictureFacts {
  uint32_t nalUnitType = 1;   // of the marker; an IDR picture's concealment gets 5 or 21
  bool idr = false;
  uint32_t layer = 0;         // dependency layer of the lost picture
  uint32_t temporalLevels = 4;  // log2 of the layer's group size
  uint32_t topLevels = 4;
  uint32_t picturesPerGroup = 16;
  uint32_t topGroupSize = 16;
  uint32_t frameNum = 0;
  int64_t poc = 0;
  uint32_t temporalLevel = 0;
};

// The header of a concealed picture: a P slice at a key position (with the marking and
// reordering a key picture of the structure has), else a B slice between its references, one
// reference per list; the references it keeps follow the model's hierarchy.
Status buildConcealmentHeader(const SliceHeader& layerTemplate, const LostPictureFacts& lost,
                              std::unique_ptr<SliceHeader>& header);

// The concealment a scalable slice or marker gets: Off for a slice read from the stream whose
// base picture was decoded, else the layer's mode, with these exceptions: a lost picture of
// layer 0 of a scalable base is concealed by the skip method from then on where the base-layer
// method was configured (it has no base), a picture between base pictures is copied where the
// base-layer method was configured, and key pictures are copied. With the base-layer method the
// header gets dependency layer 0 as its base.
uint32_t chooseConcealmentMode(SliceHeader& header, uint32_t& layerMode, bool baseConcealed, uint32_t layerLevels,
                               uint32_t baseLevels);

}  // namespace h264
