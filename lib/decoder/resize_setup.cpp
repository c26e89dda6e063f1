/*
 * Works out where the base layer's picture lies inside the enhancement picture and refuses
 * geometries that resampling cannot use. The parameters are filled in steps: the sequence
 * parameter set and implied phases, then the base size and scalability type, then the window and
 * phases of the slice. A window carried by slices is stored under its POC, to be put back for that
 * picture later. The frame structures of both layers give the interlace mode, and the finished
 * window decides which macroblocks are flagged as inside it.
 */
#include "decoder/resize_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "decoder/resampling_positions.h"
#include "macroblock/mb_data_control.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// The chroma phases a scalable slice header implies when it does not carry them.
constexpr int32_t kImpliedBaseChromaPhaseX = -1;
constexpr int32_t kImpliedBaseChromaPhaseY = 0;

std::string windowText(const ResizeParameters& p) {
  char text[96];
  std::snprintf(text, sizeof(text), "origin=(%d,%d) size=(%d,%d)", p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
  return text;
}

std::string refusal(const std::string& what) { return "\nLayerControlManager::initEES() - " + what + "\n"; }

}  // namespace

bool hasBaseLayer(const SliceHeader& slice) { return slice.base_id >= 0 && slice.baseDependencyId >= 0; }

void fillFromSps(const SequenceParameterSet& sps, ResizeParameters& parameters) {
  sps.fillResizeParameters(parameters);
  parameters.m_iBaseChromaPhaseX = kImpliedBaseChromaPhaseX;
  parameters.m_iBaseChromaPhaseY = kImpliedBaseChromaPhaseY;
}

int32_t spatialScalabilityType(const ResizeParameters& p) {
  // A window off the macroblock grid or one that changes by picture (mode 2) is type 3 whatever
  // its size, so a window from a later slice does not need the type worked out again. At the
  // origin, a 352x288 base gives 1 in a 704x576 window and 3 in a 528x432 one.
  const bool aligned = p.m_iPosX % 16 == 0 && p.m_iPosY % 16 == 0 && p.m_iExtendedSpatialScalability < 2;
  if (!aligned) return 3;
  if (p.m_iInWidth == p.m_iOutWidth && p.m_iInHeight == p.m_iOutHeight) return 0;
  if (int64_t{2} * p.m_iInWidth == p.m_iOutWidth && int64_t{2} * p.m_iInHeight == p.m_iOutHeight) return 1;
  return 3;
}

Status checkResizeWindow(const ResizeParameters& p, std::string& cause) {
  if (p.m_iInWidth <= 0 || p.m_iInHeight <= 0 || p.m_iGlobWidth <= 0 || p.m_iGlobHeight <= 0) {
    cause = refusal("base or enhancement picture without samples");
    return Failed;
  }
  if (p.m_iOutWidth <= 0 || p.m_iOutHeight <= 0) {
    cause = refusal("crop window " + windowText(p) + " is empty");
    return Failed;
  }
  // Summed in 64 bits, so that a large position plus a large size cannot wrap into a value inside
  // the picture.
  if (p.m_iPosX < 0 || p.m_iPosY < 0 || int64_t{p.m_iPosX} + p.m_iOutWidth > p.m_iGlobWidth ||
      int64_t{p.m_iPosY} + p.m_iOutHeight > p.m_iGlobHeight) {
    cause = refusal("crop window " + windowText(p) + " leaves the " + std::to_string(p.m_iGlobWidth) + "x" +
                    std::to_string(p.m_iGlobHeight) + " picture");
    return Failed;
  }
  // The offsets count in two luma samples, so a window has whole chroma samples; one that does
  // not cannot be halved for chroma.
  if ((p.m_iPosX | p.m_iPosY | p.m_iOutWidth | p.m_iOutHeight) & 1) {
    cause = refusal("crop window " + windowText(p) + " is not made of whole chroma samples");
    return Failed;
  }
  if (p.m_iOutWidth < p.m_iInWidth) {
    cause = refusal("crop window " + windowText(p) + " is narrower than the base layer (" +
                    std::to_string(p.m_iInWidth) + " samples)");
    return Failed;
  }
  // The checks above leave luma sizes over 0, but a base one sample wide has a chroma width of 0,
  // for which AxisPositions reports no fitting step.
  if (!AxisPositions(lumaColumns(p)).stepFits() || !AxisPositions(chromaColumns(p)).stepFits()) {
    cause = refusal("crop window " + windowText(p) + " has no position step for a base layer " +
                    std::to_string(p.m_iInWidth) + " samples wide");
    return Failed;
  }
  // Rows may shrink to exactly half: 576 rows to 288 make the step 65536 in units of 1/32768,
  // which is still accepted, while 286 rows make it 65994 and are refused.
  if (!AxisPositions(lumaRows(p)).stepFits() || !AxisPositions(chromaRows(p)).stepFits()) {
    cause = refusal("crop window " + windowText(p) + " is below half the base layer height (" +
                    std::to_string(p.m_iInHeight) + " rows)");
    return Failed;
  }
  return Ok;
}

Status completeFromBaseLayer(ResizeParameters& parameters, uint32_t baseWidthInMbs, uint32_t baseHeightInMbs,
                             std::string& cause) {
  // Capped at 2^26 macroblocks, so that 16 times the count is at most 2^30 and fits 32 bits.
  parameters.m_iInWidth = static_cast<int32_t>(16 * std::min<uint64_t>(baseWidthInMbs, 1u << 26));
  parameters.m_iInHeight = static_cast<int32_t>(16 * std::min<uint64_t>(baseHeightInMbs, 1u << 26));
  parameters.m_iSpatialScalabilityType = spatialScalabilityType(parameters);
  // Without the extended mode, the same size and exact doubling on the macroblock grid are what is
  // allowed; 1.5 times the base size gives type 3 and is refused.
  if (parameters.m_iExtendedSpatialScalability == 0 && parameters.m_iSpatialScalabilityType > 1) {
    cause = "\nLayerControlManager::initEES() - use of Extended Spatial Scalability not signaled\n";
    return Failed;
  }
  return checkResizeWindow(parameters, cause);
}

std::string windowAnnouncement(const ResizeParameters& p) {
  char text[128];
  if (p.m_iExtendedSpatialScalability == 1) {
    std::snprintf(text, sizeof(text), "Extended Spatial Scalability - crop win: origin=(%3d,%3d) - size=(%3d,%3d)\n\n",
                  p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
    return text;
  }
  if (p.m_iExtendedSpatialScalability == 2) return "Extended Spatial Scalability - crop win by picture\n\n";
  return {};
}

Status PictureWindowStore::store(int32_t poc, const PictureWindow& window, bool newPicture, std::string& cause) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [poc](const Entry& e) { return e.poc == poc; });
  if (it != entries_.end()) {
    if (!newPicture && !(it->window == window)) {
      cause = refusal("the slices of the picture with POC " + std::to_string(poc) + " carry different crop windows");
      return Failed;
    }
    // A new picture with a POC already used (after an IDR picture) replaces the old window.
    entries_.erase(it);
  }
  // Entries stand in the order of storing, so the front one is the oldest. An entry with the same
  // POC is already gone here, so storing it again moves it to the back without pushing out another
  // picture.
  if (entries_.size() >= MaxWindows) entries_.erase(entries_.begin());
  entries_.push_back({poc, window});
  return Ok;
}

// A POC is stored at most once, so the first match is the sole one. The pointer leads into
// entries_ and may dangle after a later store or forget; null means that the POC is unknown.
const PictureWindow* PictureWindowStore::find(int32_t poc) const {
  for (const Entry& e : entries_)
    if (e.poc == poc) return &e.window;
  return nullptr;
}

void PictureWindowStore::forget(int32_t poc) {
  std::erase_if(entries_, [poc](const Entry& e) { return e.poc == poc; });
}

Status setSliceWindow(ResizeParameters& parameters, const SliceHeader& slice, int32_t poc, bool newPicture,
                      PictureWindowStore& windows, std::string& cause) {
  if (parameters.m_iExtendedSpatialScalability == 0) {
    parameters.m_iBaseChromaPhaseX = kImpliedBaseChromaPhaseX;
    parameters.m_iBaseChromaPhaseY = kImpliedBaseChromaPhaseY;
    return Ok;
  }
  // The phases are coded plus one: 0 gives -1 and 1 gives 0, the implied pair. The cast comes
  // first so that the subtraction is signed.
  parameters.m_iBaseChromaPhaseX = static_cast<int32_t>(slice.BaseChromaPhaseXPlus1) - 1;
  parameters.m_iBaseChromaPhaseY = static_cast<int32_t>(slice.BaseChromaPhaseYPlus1) - 1;
  if (parameters.m_iExtendedSpatialScalability != 2) return Ok;
  // 64-bit arithmetic: hostile offsets must not overflow.
  const int64_t left = 2 * int64_t{slice.ScaledBaseLeftOffset};
  const int64_t top = 2 * int64_t{slice.ScaledBaseTopOffset};
  // The offsets count inwards from the picture's edges: in a picture 1280 wide, left 8 and right 8
  // give position 16 and width 1280 - 16 - 16 = 1248.
  const int64_t width = parameters.m_iGlobWidth - left - 2 * int64_t{slice.ScaledBaseRightOffset};
  const int64_t height = parameters.m_iGlobHeight - top - 2 * int64_t{slice.ScaledBaseBottomOffset};
  // Guards the narrowing casts below. Negative values that fit pass here and are left to
  // checkResizeWindow.
  auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!fits(left) || !fits(top) || !fits(width) || !fits(height)) {
    cause = refusal("crop window origin=(" + std::to_string(left) + "," + std::to_string(top) + ") size=(" +
                    std::to_string(width) + "," + std::to_string(height) + ") leaves the picture");
    return Failed;
  }
  parameters.m_iPosX = static_cast<int32_t>(left);
  parameters.m_iPosY = static_cast<int32_t>(top);
  parameters.m_iOutWidth = static_cast<int32_t>(width);
  parameters.m_iOutHeight = static_cast<int32_t>(height);
  // Checked before storing, so no refused window reaches the store from here. On failure the
  // parameters already hold the new window.
  H264_RETURN_ON_ERROR(checkResizeWindow(parameters, cause));
  PictureWindow window{parameters.m_iPosX,
                       parameters.m_iPosY,
                       parameters.m_iOutWidth,
                       parameters.m_iOutHeight,
                       parameters.m_iBaseChromaPhaseX,
                       parameters.m_iBaseChromaPhaseY};
  return windows.store(poc, window, newPicture, cause);
}

Status windowOfPicture(ResizeParameters& parameters, const PictureWindowStore& windows, int32_t poc,
                       std::string& cause) {
  // Finds windows that setSliceWindow stored in mode 2 and that have not been pushed out or
  // forgotten since. On failure the parameters stay unchanged.
  const PictureWindow* window = windows.find(poc);
  if (window == nullptr) {
    cause = refusal("no crop window is known for the picture with POC " + std::to_string(poc));
    return Failed;
  }
  parameters.m_iPosX = window->m_iPosX;
  parameters.m_iPosY = window->m_iPosY;
  parameters.m_iOutWidth = window->m_iOutWidth;
  parameters.m_iOutHeight = window->m_iOutHeight;
  parameters.m_iBaseChromaPhaseX = window->m_iBaseChromaPhaseX;
  parameters.m_iBaseChromaPhaseY = window->m_iBaseChromaPhaseY;
  return Ok;
}

// Gives 0 for two progressive layers, 1 for frames in both layers when both may be interlaced, 2
// to 4 over a progressive base, and 4 or 6 for the remaining pairs. Mode 4 comes from more than
// one branch, so the number alone does not tell the structures.
int32_t interlaceMode(const ResizeParameters& p) {
  const LayerFrameStructure& e = p.enhancementStructure;
  const LayerFrameStructure& b = p.baseStructure;
  if (e.frame_mbs_only_flag && b.frame_mbs_only_flag) return 0;
  if (b.frame_mbs_only_flag)
    return 2 + (p.base_frame_from_bot_field_coincided_flag ? 1 : 0) + (e.field_pic_flag && e.bottom_field_flag ? 1 : 0);
  if (e.frame_mbs_only_flag) {
    // A base field has its own parity; for a base frame the flag from the slice chooses the field.
    const bool bottom = b.field_pic_flag ? b.bottom_field_flag : p.base_bot_field_coincided_flag;
    return 4 + (bottom ? 2 : 0);
  }
  if (b.field_pic_flag || e.field_pic_flag) {
    const bool bottom = b.field_pic_flag ? b.bottom_field_flag : e.bottom_field_flag;
    return 4 + (bottom ? 2 : 0);
  }
  return 1;
}

LayerFrameStructure frameStructureOf(const SliceHeader& slice) {
  LayerFrameStructure s;
  s.frame_mbs_only_flag = slice.sps() == nullptr || slice.sps()->frame_mbs_only_flag;
  s.field_pic_flag = slice.field_pic_flag;
  s.bottom_field_flag = slice.field_pic_flag && slice.bottom_field_flag;
  s.mbaffFrame = slice.isMbaffFrame();
  return s;
}

void setFrameStructures(ResizeParameters& parameters, const LayerFrameStructure& base,
                        const LayerFrameStructure& enhancement, const SliceHeader& slice) {
  parameters.baseStructure = base;
  parameters.enhancementStructure = enhancement;
  parameters.base_frame_from_bot_field_coincided_flag = slice.base_frame_from_bot_field_coincided_flag;
  parameters.base_bot_field_coincided_flag = slice.base_bot_field_coincided_flag;
  // Reads the structures and flags set above, so it has to come last.
  parameters.m_iInterlaceMode = interlaceMode(parameters);
}

namespace {

// Half-open ranges of macroblock columns and rows, kept inside the picture.
struct MbRange {
  uint32_t first = 0;
  uint32_t end = 0;
};

MbRange clampedRange(int64_t first, int64_t end, uint32_t size) {
  first = std::clamp<int64_t>(first, 0, size);
  // Limited by the clamped first, so a range that would run backwards comes out empty.
  end = std::clamp<int64_t>(end, first, size);
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
}

// Types 0 and 1 have 16-aligned windows of whole macroblocks; type 3 keeps only the macroblocks
// that the window covers entirely.
MbRange windowMbRange(int32_t position, int32_t size, bool wholeOnly, uint32_t sizeInMbs) {
  const int64_t start = position;
  const int64_t end = int64_t{position} + size;
  if (!wholeOnly) return clampedRange(start / 16, end / 16, sizeInMbs);
  auto floorDiv = [](int64_t v) { return v >= 0 ? v / 16 : -((15 - v) / 16); };
  // Negating around floorDiv rounds the start up, while the end is rounded down: position 8 and
  // size 40 give 1 and 48 / 16 = 3, so macroblocks 1 and 2 are kept.
  return clampedRange(-floorDiv(-start), floorDiv(end), sizeInMbs);
}

}  // namespace

void markInterLayerMacroblocks(const SliceHeader& slice, const ResizeParameters* parameters, MbDataControl& control) {
  const uint32_t width = control.widthInMbs();
  const uint32_t height = control.frameHeightInMbs();
  const uint32_t count = std::min(control.count(), width * height);
  const bool withBase = hasBaseLayer(slice) && parameters != nullptr;
  // Without a base layer the flag is set for the whole picture; with one it is cleared first, so
  // that marks from an earlier call do not remain.
  for (uint32_t i = 0; i < count; ++i) control.mb(i).inCropWindow = !withBase;
  if (!withBase) return;
  const ResizeParameters& p = *parameters;
  const bool wholeOnly = p.m_iSpatialScalabilityType > 1;
  const MbRange columns = windowMbRange(p.m_iPosX, p.m_iOutWidth, wholeOnly, width);
  MbRange rows = windowMbRange(p.m_iPosY, p.m_iOutHeight, wholeOnly, height);
  // A macroblock of a field, like a macroblock pair of an MBAFF frame, covers the lines of two
  // frame macroblock rows.
  if (slice.field_pic_flag || slice.isMbaffFrame()) rows = {(rows.first + 1) & ~1u, rows.end & ~1u};
  // For fields and MBAFF frames the rows were narrowed to whole pairs: [1, 5) becomes [2, 4), and
  // [1, 2) becomes [2, 2), for which nothing is marked.
  for (uint32_t row = rows.first; row < rows.end; ++row)
    for (uint32_t column = columns.first; column < columns.end; ++column)
      control.mb(row * width + column).inCropWindow = true;
}

}  // namespace h264
