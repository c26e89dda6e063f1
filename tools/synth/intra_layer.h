#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "description.h"
#include "intra_model.h"
#include "refinement_layer.h"
#include "pictures.h"
#include "slice_groups.h"
#include "upsampler.h"

namespace synth {

// One intra picture of a scalable layer with real macroblock data (data=intra): the choice of
// every macroblock, its reconstruction by the synthesizer's own models, and its CAVLC syntax,
// both as an enhancement slice (EI) and as the macroblock of a plain AVC I slice (the "twin"
// picture, in which base-mode macroblocks are I_PCM macroblocks carrying the samples they
// decode to).
class IntraPictureCoder {
 public:
  struct Input {
    uint32_t widthInMbs = 0;
    uint32_t heightInMbs = 0;
    int qp = 26;
    uint64_t seed = 1;  // with the layer and the access unit: every choice is a hash of these
    uint32_t dependencyId = 0;
    uint32_t frame = 0;
    std::vector<MbKind> kinds;  // cycled over macroblock address + frame
    ResidualKind residual = ResidualKind::Full;
    BaseModeRule baseMode = BaseModeRule::Adaptive;
    bool hasBase = false;
    LayerGeometry geometry;
    const Picture* texture = nullptr;  // the base texture as base-mode macroblocks see it
    std::vector<bool> baseIntra;       // per base macroblock: intra (base mode may be used over it)
    const Picture* pcmSamples = nullptr;  // samples of the I_PCM macroblocks
    std::vector<SlicePlan> slices;
  };

  // Chooses and reconstructs every macroblock; false with a message when the description
  // cannot be coded (base mode inferred over inter base macroblocks).
  bool plan(const Input& input, std::string& error);
  // The decoded picture.
  const Picture& reconstruction() const { return reconstruction_; }
  // The macroblock data of one slice after its header, with the rbsp trailing bits.
  void writeSliceData(uint32_t slice, bool twin, h264::BitWriteBuffer& bits);
  // The picture as its refinement slices start from it.
  void refinementInput(RefinementInput& input) const;

 private:
  struct Mb {
    MbKind kind = MbKind::Pcm;
    bool baseMode = false;
    bool baseModeFlagCoded = false;
    int intra16Mode = 0;
    int chromaMode = 0;
    uint8_t intra4Modes[16] = {};  // raster order
    uint32_t cbpLuma = 0;          // four 8x8 bits (Intra16x16: 0 or 15)
    uint32_t cbpChroma = 0;
    MbLevels levels;
    uint8_t samples[384] = {};  // I_PCM samples, and the decoded samples of every macroblock
  };
  // What the CAVLC contexts of later macroblocks read from a written one.
  struct Written {
    uint8_t totalCoeff[16] = {};        // luma, raster
    uint8_t chromaTotalCoeff[2][4] = {};
    uint8_t intra4Modes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  };

  Neighbours neighboursOf(uint32_t mb) const;
  void chooseContent(uint32_t mb, Mb& m, const Neighbours& n);
  void reconstruct(uint32_t mb, Mb& m, const Neighbours& n);
  void writeMacroblock(uint32_t mb, bool twin, h264::BitWriteBuffer& bits);
  int lumaNc(uint32_t mb, uint32_t block) const;
  int chromaNc(uint32_t mb, int component, uint32_t block) const;
  int predictedIntra4Mode(uint32_t mb, uint32_t block) const;
  uint32_t hash(uint32_t mb, uint32_t salt) const;

  Input input_;
  std::vector<Mb> mbs_;
  std::vector<uint32_t> sliceOf_;
  std::vector<Written> written_;
  std::vector<std::array<int16_t, 384>> prediction_;  // the samples each macroblock's residual was added to
  Picture reconstruction_;
};

}  // namespace synth
