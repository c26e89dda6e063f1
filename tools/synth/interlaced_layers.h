#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/bit_writer.h"
#include "description.h"
#include "pictures.h"
#include "syntax_units.h"
#include "upsampler.h"

namespace synth {

// The frame structure of one coded picture of a layer.
struct FieldStructure {
  bool frameMbsOnly = true;  // of the layer's sequence
  bool fieldPicture = false;
  bool bottomField = false;  // of a field picture
  bool mbaffFrame = false;
};

// The interlace mode of inter-layer prediction between a base picture and an enhancement
// picture (0 both progressive, 1 both frames of interlaced sequences, 2 and 3 a progressive
// base frame to the top or bottom field of an interlaced enhancement, 4 and 6 a top or bottom
// base field to the enhancement field of its parity), from the two structures and the slice's
// field-coincidence flags.
int interlaceModeOf(const FieldStructure& base, const FieldStructure& enhancement, bool frameFromBottomField,
                    bool bottomFieldCoincided);

// The synthesizer's own model of texture and residual up-sampling between pictures of different
// frame structures: each field or frame resampled in its own geometry (window rows and heights
// halved for a field, chroma phases -/+ 1 by parity), and a field resampled alone completing
// the frame (six-tap texture, the mean of two field rows for the residual, luma residual in
// 8-sample blocks). base holds the base picture's frame.
void upsampleFieldTexture(const Picture& base, const LayerGeometry& geometry, int mode, Picture& texture);
void upsampleFieldResidual(const ResidualPicture& base, const LayerGeometry& geometry, int mode,
                           ResidualPicture& residual);

// What a picture of a data=interlaced layer hands to the layer above: the layer's frame as it
// stands after the picture (a field picture's frame holds the other field as decoded before),
// its residual, and per macroblock record of the frame (the frame grid: the field macroblocks of
// an MBAFF pair at its two rows, a field picture's at the rows of its parity) whether it is intra.
struct FieldHandUp {
  bool valid = false;
  FieldStructure structure;
  Picture texture;
  ResidualPicture residual;
  std::vector<uint8_t> intra;
};

// The pictures of one data=interlaced layer (AVC or scalable): frames (progressive, or of an
// interlaced sequence, MBAFF frames with their pairs' field flags) and field pairs, of I_PCM,
// P_Skip, P_L0_16x16 macroblocks without motion and with DC levels, and base-mode macroblocks
// (without and with residual prediction) where the base is wholly intra (IntraBase) or wholly
// inter (inherited motion, which is none: every vector of these layers is zero and every
// reference index 0; where a window per picture moves, no motion is inherited). Every picture
// is a reference; P pictures predict from the previous frame.
// The coder reconstructs each macroblock with the synthesizer's own models and writes its
// CAVLC syntax.
class FieldLayerCoder {
 public:
  struct Setup {
    uint32_t widthInMbs = 0;
    uint32_t heightInMbs = 0;
    bool frameMbsOnly = true;
    bool mbaff = false;
    bool scalable = false;
    int qp = 26;
    uint64_t seed = 1;
    uint32_t dependencyId = 0;
    uint32_t qualityLevel = 0;
    uint32_t maxPocLsb = 256;
  };
  struct CodedSlice {
    SliceFields fields;
    h264::BitWriteBuffer bits;
    uint32_t part = 0;  // 0: the frame or first field, 1: the second field
  };
  // One access unit of the layer.
  struct Input {
    const PictureSettings* picture = nullptr;
    SliceFields base;      // the NAL unit and slice header values of the picture
    bool idr = false;
    uint32_t frame = 0;    // the access unit
    uint32_t order = 0;    // its distance to the IDR access unit (picture order)
    const Picture* source = nullptr;  // I_PCM samples
    const FieldLayerCoder* baseLayer = nullptr;  // null without a base layer
    LayerGeometry geometry;
    bool bottomFieldCoincided = false;  // base_bot_field_coincided_flag
  };

  explicit FieldLayerCoder(const Setup& setup) : setup_(setup) { reset(); }
  const Setup& setup() const { return setup_; }
  void reset();
  // Codes the frame or field pair of the access unit; the slices in decoding order.
  bool code(const LayerSyntax& syntax, const Input& input, std::vector<CodedSlice>& slices, std::string& error);
  // The picture of part 0 or 1 of the last access unit for the layer above (a frame's for both).
  const FieldHandUp& handUp(uint32_t part) const { return handUps_[part < parts_ ? part : 0]; }
  // The decoded frame of the last access unit.
  const Picture& frame() const { return current_; }
  // The frame the layer's picture store holds after the last access unit, when another coder
  // made it (a quality enhancement, or the layer without one): the next pictures predict from it.
  void replaceFrame(const Picture& stored) {
    current_ = stored;
    reference_ = stored;
    hasReference_ = true;
  }
  // A line per picture coded since the last call: its structure, the interlace mode over its
  // base and how many macroblocks of each kind it has.
  std::string takeListing() { return std::exchange(listing_, std::string()); }

 private:
  struct Record;
  struct Place;
  struct Part;
  bool codePart(const LayerSyntax& syntax, const Input& input, const Part& part, std::vector<CodedSlice>& slices,
                std::string& error);

  Setup setup_;
  Picture reference_;  // the previous frame
  Picture current_;
  ResidualPicture residual_;
  std::vector<uint8_t> intra_;  // per record of the current frame
  FieldHandUp handUps_[2];
  uint32_t parts_ = 1;
  bool hasReference_ = false;
  int32_t lastWindowX_ = 0;  // the window of the reference picture (a window per picture)
  int32_t lastWindowY_ = 0;
  std::string listing_;
};

}  // namespace synth
