#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "bitstream/status.h"
#include "syntax/resize_parameters.h"

namespace h264 {

class MbDataControl;

// Why upsampleMotion failed; the text is handed to the caller through the cause argument.
namespace MotionUpsamplingCause {
inline constexpr const char* kOddBaseRows =
    "the base layer of field or MBAFF motion up-sampling has an odd number of macroblock rows";
inline constexpr const char* kNoConversionMemory = "no memory for the base motion converted between frame and field";
inline constexpr const char* kNoPositionMemory = "no memory for the base positions of the macroblock columns";
inline constexpr const char* kStoreSize = "the up-sampled motion store does not have the size of the layer picture";
inline constexpr const char* kNoBaseSize = "the base layer of motion up-sampling has no size";
inline constexpr const char* kEmptyWindow = "the window of the up-sampled base layer is empty";
inline constexpr const char* kUnknownType = "unknown spatial scalability type";
inline constexpr const char* kNoPictureWindows =
    "the window travels in the slice headers but no picture windows are given";
inline constexpr const char* kNoCurrentWindow = "no window is stored for the current picture";
}  // namespace MotionUpsamplingCause

// The window of one picture of the layer (the area of the enhancement picture that the
// up-sampled base layer covers), in luma samples.
struct MotionWindow {
  int32_t posX = 0;
  int32_t posY = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Mode 2 (a window in every slice header): the windows of the layer's pictures and the pictures
// that the current slice refers to. The caller fills:
// - windowOf: the window stored for a picture of the layer, looked up by its whole POC (two
//   pictures whose POCs differ by a multiple of any table size must not share an entry);
//   nullopt when the layer has none for that POC;
// - currentPoc: the POC of the current picture (for a frame the smaller of its field POCs);
// - referencePocs[list][ref_idx] with referenceCount[list] entries: the POCs of the current
//   slice's list 0 and list 1 (for a frame its smaller field POC, under which its window is
//   stored).
// The current window gives the geometry of the whole up-sampling (it replaces the record's).
// A reference without a stored window, or a reference index beyond the list, is taken to share
// the current window (no offset).
struct MotionUpsamplingWindows {
  static constexpr int MaxReferences = 32;
  std::function<std::optional<MotionWindow>(int32_t poc)> windowOf;
  int32_t currentPoc = 0;
  int32_t referencePocs[2][MaxReferences] = {};
  int32_t referenceCount[2] = {0, 0};
};

// What up-sampling needs besides the resampling record and the base macroblock data.
struct MotionUpsamplingInput {
  bool direct8x8Inference = false;  // direct_8x8_inference_flag of the base layer's SPS
  // The structure of the base picture (as decoded) and of the enhancement slice's picture.
  bool baseFieldPicture = false;
  bool baseBottomField = false;  // of a base field picture
  bool baseMbaffFrame = false;
  bool enhancementFieldPicture = false;
  bool enhancementMbaffFrame = false;
  const MotionUpsamplingWindows* windows = nullptr;  // needed in mode 2 only
  // Where the base data converted between frame and field macroblocks go; null: a control of
  // the call's own (allocated per call).
  MbDataControl* conversionScratch = nullptr;
};

// Derives, from the base picture's macroblock data, the macroblock modes, partitions, reference
// indices (stored as ref_idx + 1) and motion vectors in the geometry of the enhancement picture,
// into target: a control that the caller has set up for the enhancement picture (initPicture
// with its size). Both are addressed as frames.
// - parameters null: the base data are copied as they are (target must have the base's size).
// - type 0: the macroblocks inside the window copy the base macroblock at the same offset from
//   the window's corner; the others are left as they are.
// - types 1 and 3: every macroblock is derived; those not entirely inside the window are reset.
// targetField marks the result as field data (a field picture, or the second up-sampling of an
// MBAFF frame). Between frame and field macroblocks the base data are converted first
// (motion_field_conversion.h); the result is always laid out in the frame's grid, field
// macroblocks of a pair at its two rows (a field picture's at the rows of its parity).
// Every check comes before the first write: on failure cause names the reason and target is
// unchanged. With a record, the fields that the derivation does not set (sliceId, qp,
// codedBlockBits, transformSize8x8Flag, ...; in type 0 also cbpBits) keep what target held.
Status upsampleMotion(const MbDataControl& base, const ResizeParameters* parameters, bool targetField,
                      const MotionUpsamplingInput& input, MbDataControl& target, const char*& cause);

// The base luma position that position u of the window maps to, for a window of outSize samples
// over a base of inSize samples: (inSize * u + outSize / 2) / outSize, with u taken into
// [0, outSize - 1] and the result into [0, baseLimit - 1] (the base picture's samples), so that a
// window reaching outside the picture never addresses outside the base. outSize, inSize and
// baseLimit must be positive.
int32_t motionBasePosition(int64_t u, int64_t inSize, int64_t outSize, int32_t baseLimit);

// A vector component scaled by outSize / inSize: its magnitude times outSize plus inSize / 2,
// divided by inSize, with the sign put back, kept in the 16-bit range; inSize must be positive.
int16_t scaleMotionComponent(int32_t component, int64_t outSize, int64_t inSize);

}  // namespace h264
