#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/status.h"
#include "syntax/resize_parameters.h"

namespace h264 {

class MbDataControl;
class SequenceParameterSet;
class SliceHeader;

// Setting up the resampling record of a layer with a base layer: the enhancement geometry from
// the SPS, the base size and scalability type at layer set-up, the window of each slice when
// the window travels in the slice headers, the interlace mode, and which enhancement
// macroblocks may use the base layer.

// The enhancement side from the SPS: mode, picture size, chroma phases and, in mode 1, the
// window. The base chroma phases get the values the slice header implies when it does not
// carry them (-1, 0); setSliceWindow replaces them per slice.
void fillFromSps(const SequenceParameterSet& sps, ResizeParameters& parameters);

// Layer set-up: base size from the base layer's size in macroblocks, the scalability type, and
// the checks that decoding cannot continue without ("use of Extended Spatial Scalability not
// signaled", a window checkResizeWindow refuses). cause receives the text to print.
Status completeFromBaseLayer(ResizeParameters& parameters, uint32_t baseWidthInMbs, uint32_t baseHeightInMbs,
                             std::string& cause);

// 0 when the base size equals the window, 1 when the window is exactly twice the base in both
// directions, 3 otherwise; 0 and 1 only for a 16-aligned window given in the SPS or absent.
int32_t spatialScalabilityType(const ResizeParameters& parameters);

// The line the layer set-up prints about the window: mode 1 its origin and size, mode 2 that it
// comes with each picture, nothing for mode 0.
std::string windowAnnouncement(const ResizeParameters& parameters);

// Refuses a window that the resamplers cannot work with: an empty one, one that leaves the
// enhancement picture, a picture or base of no size, and a reduction the position arithmetic
// does not cover (a window narrower than the base, or below half the base height).
Status checkResizeWindow(const ResizeParameters& parameters, std::string& cause);

// The window of one picture in mode 2, as its slices carry it.
struct PictureWindow {
  int32_t m_iPosX = 0;
  int32_t m_iPosY = 0;
  int32_t m_iOutWidth = 0;
  int32_t m_iOutHeight = 0;
  int32_t m_iBaseChromaPhaseX = -1;
  int32_t m_iBaseChromaPhaseY = 0;
  bool operator==(const PictureWindow&) const = default;
};

// The windows of the pictures of one layer in mode 2, keyed by the whole POC, so that pictures
// far apart in POC never share an entry. The layer decoder forgets a picture's window when the
// picture leaves its store (and clears them all at an IDR picture); as a bound on memory,
// beyond MaxWindows entries the oldest one is dropped.
class PictureWindowStore {
 public:
  static constexpr size_t MaxWindows = 256;

  // Stores the window of the picture with this POC; a picture that is not new must carry the
  // window it already has (Failed with cause otherwise).
  Status store(int32_t poc, const PictureWindow& window, bool newPicture, std::string& cause);
  // The window stored for the POC; null when there is none.
  const PictureWindow* find(int32_t poc) const;
  void forget(int32_t poc);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int32_t poc = 0;
    PictureWindow window;
  };
  std::vector<Entry> entries_;  // oldest first
};

// Per slice with a base layer: the base chroma phases (from the header in modes 1 and 2, the
// implied -1, 0 in mode 0); in mode 2 also the window from the header, checked and stored under
// the slice's POC (for a frame the smaller of its field POCs). newPicture: the slice is the
// first of its picture.
Status setSliceWindow(ResizeParameters& parameters, const SliceHeader& slice, int32_t poc, bool newPicture,
                      PictureWindowStore& windows, std::string& cause);

// The window of a stored picture loaded into the record (mode 2); Failed when the POC has none.
Status windowOfPicture(ResizeParameters& parameters, const PictureWindowStore& windows, int32_t poc,
                       std::string& cause);

// The interlace mode of the two structures and the coincidence flags held in the record.
int32_t interlaceMode(const ResizeParameters& parameters);
// Takes both structures and the slice's coincidence flags into the record and sets its
// interlace mode.
void setFrameStructures(ResizeParameters& parameters, const LayerFrameStructure& base,
                        const LayerFrameStructure& enhancement, const SliceHeader& slice);
// The structure of a layer picture from one of its slices.
LayerFrameStructure frameStructureOf(const SliceHeader& slice);

// Marks the enhancement macroblocks that the up-sampled base covers (MacroblockData::
// inCropWindow): all of them for a slice without a base layer; otherwise those inside the
// window (types 0 and 1: the macroblock rows and columns the window spans; type 3: only those
// entirely inside). In an MBAFF frame or a field picture the macroblocks of a frame row pair
// count together: both are marked only when both rows are inside. parameters may be null for
// a slice without a base layer.
void markInterLayerMacroblocks(const SliceHeader& slice, const ResizeParameters* parameters, MbDataControl& control);

// Whether a slice predicts from a base layer.
bool hasBaseLayer(const SliceHeader& slice);

}  // namespace h264
