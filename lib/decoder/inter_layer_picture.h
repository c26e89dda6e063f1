#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/status.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "macroblock/sample_buffer.h"
#include "macroblock/sample_planes.h"

namespace h264 {

class SliceHeader;
struct InterLayerPicture;

// The layer that made an inter-layer picture, asked for its deblocked texture when a layer of
// another size up-samples it: under constrained intra prediction the intra macroblocks of the
// texture filtered with the inter-layer deblocking parameters, otherwise the picture as the
// layer's loop filter leaves it.
class InterLayerSource {
 public:
  virtual ~InterLayerSource() = default;
  virtual Status makeDeblockedTexture(const InterLayerPicture& picture) = 0;
};

// What the picture of a layer hands to the layer above it in the same access unit: its intra
// reconstruction before the loop filter (the source of IntraBase), the texture a spatial layer
// up-samples, its inter-layer residual and its macroblocks. The AVC path and every layer
// decoder keep one per quality level they decode; it stays valid until their next picture.
struct InterLayerPicture {
  bool available = false;
  bool avc = false;  // the AVC layer's picture
  int32_t poc = 0;   // a frame's smaller field count, a field's own
  bool fieldPicture = false;
  int32_t topPoc = 0;  // a frame's two field counts
  int32_t bottomPoc = 0;
  uint32_t dependencyId = 0;
  uint32_t qualityLevel = 0;
  uint32_t widthInMbs = 0;
  uint32_t heightInMbs = 0;  // of the frame
  bool constrainedIntraPred = false;  // of the picture's slices: only its intra macroblocks are whole
  std::shared_ptr<const SliceHeader> header;  // the picture's last slice (structure, parameter sets)
  const MbDataControl* control = nullptr;
  TexturePlanes texture;           // before the loop filter
  TexturePlanes deblockedTexture;  // what a layer of another size up-samples
  ResidualPlanes residual;         // empty where the layer keeps none
  bool resamplingNeeded = false;   // the picture's own base needed resampling (the loop filter's rules)
  InterLayerSource* source = nullptr;  // fills deblockedTexture when it is empty
  // The picture order counts of the reference lists of its last slice: a concealed picture of the
  // layer above takes its lists from them.
  std::vector<int32_t> listPocs[2];

  // Whether this picture is the base of a slice with that POC: a frame or field of that count;
  // for a field slice also a frame one of whose fields has that count (both fields of an
  // enhancement field pair predict from one base frame).
  bool servesSlice(int32_t slicePoc, bool fieldSlice) const {
    if (!available) return false;
    if (poc == slicePoc) return true;
    return fieldSlice && !fieldPicture && (topPoc == slicePoc || bottomPoc == slicePoc);
  }
};

// Records the POCs of the lists in the picture (the frame lists of its last slice).
inline void keepListPocs(const ReferenceLists& lists, InterLayerPicture& picture) {
  for (int list = 0; list < 2; ++list) {
    picture.listPocs[list].clear();
    for (int32_t i = 0; i < lists.size[list]; ++i)
      if (lists.entries[list][i] != nullptr) picture.listPocs[list].push_back(lists.entries[list][i]->poc);
  }
}

// The storage behind an InterLayerPicture of the layers that keep a copy of their texture.
struct InterLayerStorage {
  TextureBuffer texture;
  TextureBuffer deblockedTexture;
  SampleBuffer residual;
};

}  // namespace h264
