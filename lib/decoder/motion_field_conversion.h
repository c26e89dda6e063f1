#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

class MbDataControl;
struct MacroblockData;

// The conversion of a base picture's macroblock data between frame and field macroblocks,
// before its motion is up-sampled for a target of the other kind. The converted copy keeps the
// base's macroblock grid; it is made pair by pair of macroblock rows (T the top, B the bottom
// macroblock of a base pair).
//
// Kinds: FieldToFrame (target frame macroblocks over a field picture) and FrameToField (target
// field macroblocks over a progressive frame that the window enlarges at least twice
// vertically) copy every macroblock and only renumber the reference indices; PairConversion
// (every other case) builds the top result from (T, B) and the bottom one from (B, T): a
// macroblock of the target's kind is copied, a frame pair becomes field macroblocks (rows and
// reference indices of the two frame macroblocks, vertical vectors halved) and a field pair
// frame macroblocks (halves of the two field macroblocks, vertical vectors doubled), with
// block modes from where the vectors differ.
enum class FieldConversionKind { FieldToFrame, FrameToField, PairConversion };

struct FieldConversionInput {
  bool baseFieldPicture = false;
  bool baseBottomField = false;  // of a base field picture
  bool baseMbaffFrame = false;
  bool enhancementFieldPicture = false;
  bool enhancementMbaffFrame = false;
  bool targetField = false;       // the up-sampled motion is of field macroblocks
  int64_t outHeight = 0;          // the window's rows (m_iOutHeight)
  int64_t inHeight = 0;           // the base picture's rows (m_iInHeight)
};

// Nothing is converted when neither picture is an MBAFF frame and both are frames or both are
// fields.
bool needsFieldConversion(const FieldConversionInput& input);
FieldConversionKind fieldConversionKind(const FieldConversionInput& input);

// Converts base into converted (set up here with the base's grid). A macroblock of a base field
// picture counts as a field macroblock, and only the rows of that field are taken: both
// macroblocks of a pair stand for the field's macroblock of that pair (the rows of the other
// parity belong to another picture). Allocation failures are returned.
Status convertFieldMotion(const MbDataControl& base, const FieldConversionInput& input, MbDataControl& converted);

}  // namespace h264
