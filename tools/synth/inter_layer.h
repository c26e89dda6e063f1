#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "description.h"
#include "inter_model.h"
#include "intra_model.h"
#include "mb_writer.h"
#include "motion_upsampler.h"
#include "pictures.h"
#include "refinement_layer.h"
#include "slice_groups.h"
#include "upsampler.h"

namespace synth {

// One decoded macroblock of a layer picture, as later pictures of the layer (direct prediction)
// and the layer above (motion up-sampling, coefficient combination) read it.
struct DecodedMb {
  bool intra = false;  // I_PCM, intra prediction or IntraBase
  int mode = ModeSkip;  // the mode the macroblock's record keeps (ModeSkip for skipped and direct 16x16 ones)
  int blockModes[4] = {Block8x8, Block8x8, Block8x8, Block8x8};
  MbMotion motion;
  int refPoc[2][4] = {};  // the POC of each 8x8 block's reference picture
  // what a rewriting layer above combines
  int qp = 26;
  int intraMode = ModeIntraNxN;  // IntraNxN, Intra16x16 (with its mode value) or I_PCM
  uint8_t intra4Modes[16] = {};
  int chromaMode = 0;
  MbLevels levels;  // as the residual syntax carries them (Intra16x16: its DC and AC form)
};

// The prediction weights of a picture's slices.
struct WeightTable {
  int logWd[2] = {5, 5};  // luma, chroma
  WeightEntry entries[2][32];
};

// A decoded picture of a layer: what its references and the layer above read.
struct LayerPicture {
  Picture samples;
  ResidualPicture residual;  // 0 in intra macroblocks
  std::vector<DecodedMb> mbs;
  int poc = 0;
  uint32_t frameNum = 0;
  bool reference = false;
  int sliceType = 2;
  WeightTable weights;
  int32_t windowX = 0, windowY = 0;  // the window of the base layer in this picture
};

// One picture of a layer with data=inter: the choice of every macroblock, its decoding by the
// synthesizer's models, and its syntax as the layer's slices (CAVLC or CABAC) and as the slices
// of the plain AVC twin picture that decodes to the same samples.
class InterPictureCoder {
 public:
  struct Input {
    uint32_t widthInMbs = 0, heightInMbs = 0;
    int qp = 26;
    uint64_t seed = 1;
    uint32_t dependencyId = 0, frame = 0;
    int sliceType = 2;  // 0 P, 1 B, 2 I
    bool scalable = false;
    bool cabac = false;
    int cabacInitIdc = 0;
    bool constrainedIntraPred = false;
    const PictureSettings* picture = nullptr;
    std::vector<SlicePlan> slices;
    const Picture* pcmSamples = nullptr;
    int poc = 0;
    std::vector<std::shared_ptr<const LayerPicture>> lists[2];  // the active references
    int weightMode = 0;  // 0 none, 1 explicit, 2 implicit
    WeightTable weights;
    bool temporalDirect = false;
    LumaFilter lumaFilter = LumaFilter::SixTap;  // of the sequence parameter set's tool flags
    bool reducedChroma = false;
    int chromaRounding = 0;
    // the base layer
    bool hasBase = false;
    LayerGeometry geometry;
    const LayerPicture* base = nullptr;
    Picture texture;                 // up-sampled
    ResidualPicture baseResidual;    // up-sampled
    std::vector<InheritedMotion> inherited;
    std::vector<uint8_t> textureUsable;  // per macroblock: IntraBase may use the up-sampled texture
    BaseModeRule baseMode = BaseModeRule::Adaptive;
    MotionPredictionRule motionPrediction = MotionPredictionRule::Adaptive;
    ResidualPredictionRule residualPrediction = ResidualPredictionRule::Off;
    bool smoothedReference = false;  // use_smoothed_ref_flag
    bool rewrite = false;            // AVC_rewrite_flag of the slices
  };

  bool plan(const Input& input, std::string& error);
  // The decoded picture (samples, residual and macroblocks); poc, frame_num and the rest are
  // the caller's to fill.
  const LayerPicture& result() const { return result_; }
  // The slice-level values of the layer's slices (twin: of the twin's).
  SliceSyntax sliceSyntax(bool twin) const;
  // The data of slice `slice` after its header, with its trailing bits; listing, when given,
  // receives a line per macroblock.
  void writeSliceData(uint32_t slice, bool twin, h264::BitWriteBuffer& bits, std::string* listing = nullptr);
  // Whether every macroblock can be written in the twin, and why not.
  bool twinPossible(std::string& reason) const;
  // The syntax of a macroblock (twin: in the twin picture), for the macroblock listing.
  const MbSyntax& syntaxOf(uint32_t mb, bool twin) const { return twin ? twinSyntax_[mb] : syntax_[mb]; }
  InterMbKind kindOf(uint32_t mb) const { return mbs_[mb].kind; }
  // The picture as its refinement slices start from it (mbs, predictions and residual starts).
  const RefinementInput& refinementInput() const { return refinement_; }

 private:
  struct Mb {
    InterMbKind kind = InterMbKind::Pcm;
    uint32_t slice = 0;
    bool twinPossible = true;  // false for residual prediction and smoothed references outside rewriting
    bool rewritten = false;    // levels combined with the base macroblock's
  };

  uint32_t hash(uint32_t mb, uint32_t salt) const;
  Neighbours neighboursOf(uint32_t mb) const;
  InterMbKind chooseKind(uint32_t mb);
  bool baseModeUsable(uint32_t mb, bool intra) const;
  bool intraQuadrants(uint32_t mb, bool mask[384]) const;
  bool motionPredictionUsable(uint32_t mb, int list, int first8x8, int width8, int height8) const;
  void chooseIntra(uint32_t mb, MbSyntax& m, const Neighbours& n);
  void chooseResidual(uint32_t mb, MbSyntax& m, bool intra16);
  bool choosePartitions(uint32_t mb, MbSyntax& m);
  bool inferredFlags(uint32_t mb) const;
  void deriveMotion(uint32_t mb, MbSyntax& m, DecodedMb& d);
  void directMotion(uint32_t mb, DecodedMb& d, int block8x8Mask);
  Mv chooseVector(uint32_t mb, uint32_t salt) const;
  void combineLevels(uint32_t mb, MbSyntax& m, DecodedMb& d, MbLevels& combined, int& combinedMode) const;
  void reconstruct(uint32_t mb, const MbSyntax& m, const DecodedMb& d, const MbLevels& levels, int levelMode,
                   bool residualPrediction, bool smoothed);
  void predictInter(uint32_t mb, const DecodedMb& d, bool smoothed, int luma[256], int chroma[2][64]) const;
  void buildTwinSyntax(uint32_t mb, const MbLevels& levels, int levelMode);

  Input input_;
  std::vector<Mb> mbs_;
  std::vector<MbSyntax> syntax_;
  std::vector<MbSyntax> twinSyntax_;
  std::vector<uint32_t> sliceOf_;
  MotionPicture motion_;
  LayerPicture result_;
  std::unique_ptr<SliceDataWriter> writer_;
  std::unique_ptr<SliceDataWriter> twinWriter_;
  RefinementInput refinement_;
};

}  // namespace synth
