#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace synth {

// A stream description: what the synthesizer writes. Parsed from a line-based text file
// (see tools/synth/README.md); every line is "keyword key=value key=value ...".

using KeyValues = std::vector<std::pair<std::string, std::string>>;

enum class StartCodeRule { Four, Three, Mixed };
// Which pictures are reference pictures (nal_ref_idc not 0).
enum class ReferenceRule { BelowTop, KeyOnly, All, None };
// What accompanies each base-layer (AVC) slice.
enum class CompanionKind { Auto, Prefix, ScalableUnit, None };
// Macroblock data: placeholder bytes; decodable I_PCM / P_Skip macroblocks (AVC layers); intra
// enhancement macroblocks (scalable layers); intra and inter macroblocks of I, P and B pictures
// (AVC and scalable layers); frames, field pairs and MBAFF frames of I_PCM, skipped, residual
// and base-mode macroblocks (AVC and scalable layers, data=interlaced).
enum class MbDataKind { Placeholder, PcmSkip, Intra, Inter, Interlaced };

// Macroblocks of data=interlaced layers: I_PCM, P_Skip, P_L0_16x16 without motion with a DC
// residual, base mode without and with residual prediction.
enum class FieldMbKind { Pcm, Skip, Residual, Base, BaseResidual };

// Macroblocks of scalable layers with data=intra: base mode without and with residual, I_PCM,
// Intra16x16 and Intra4x4.
enum class MbKind { Base, BaseResidual, Pcm, Intra16, Intra4 };
// The residual levels those macroblocks carry.
enum class ResidualKind { Full, Dc, None };
// Macroblocks of data=inter layers: P_Skip / B_Skip, B_Direct_16x16, the inter partitionings
// (16x16, 16x8, 8x16, 8x8 with sub-partitions, P_8x8ref0), the intra kinds, and base mode
// without and with residual.
enum class InterMbKind { Skip, Direct, P16x16, P16x8, P8x16, P8x8, P8x8Ref0, Intra16, Intra4, Pcm, Base, BaseResidual };
// A flag of partitions or macroblocks: never set, always set, or set by the hash.
enum class FlagChoice { Off, On, Mixed };
// motion_prediction_flag in slices that code no base_mode_flag: coded
// (adaptive_motion_prediction_flag 1), inferred 1, inferred 0.
enum class MotionPredictionRule { Adaptive, Default, Off };
// residual_prediction_flag: coded (adaptive_residual_prediction_flag 1), inferred 1 for every
// inter and base-mode macroblock (use_smoothed_ref_flag 1), never.
enum class ResidualPredictionRule { Adaptive, Inferred, Off };
// AVC_rewrite_flag of the sequence parameter set: off, on, or given per slice.
enum class RewriteRule { Off, On, Adaptive };

// How base_mode_flag is coded: read per macroblock (adaptive_prediction_flag 1), inferred
// (default_base_mode_flag 1) or never set (default_base_mode_flag 0).
enum class BaseModeRule { Adaptive, Inferred, Off };

// Where a SEI message or raw unit goes: before the access units listed (or every access unit),
// at the start of the access unit or right before the units of one dependency layer.
struct Placement {
  std::vector<uint32_t> frames;
  bool everyFrame = false;
  uint32_t period = 0;  // every period-th access unit, from 0
  bool atEnd = false;   // after the last access unit
  int beforeLayer = -1;
  bool matches(uint32_t frame) const;
};

// Samples of I_PCM macroblocks.
struct SampleSource {
  std::string pattern = "gradient";  // gradient, noise, flat, checker, mbindex, yuv
  uint32_t flatValue = 128;
  std::string yuvPath;
};

struct SliceGroupSettings {
  uint32_t numGroups = 1;  // num_slice_groups_minus1 + 1
  uint32_t mapType = 0;
  std::vector<uint32_t> runLengths;  // type 0: run_length_minus1 + 1 per group
  std::vector<uint32_t> topLeft;     // type 2
  std::vector<uint32_t> bottomRight;
  bool changeDirection = false;  // types 3 to 5
  uint32_t changeRate = 1;       // slice_group_change_rate_minus1 + 1
  std::vector<uint32_t> groupIds;  // type 6: one per map unit (empty: unit index modulo numGroups)
};

// How an access unit's picture of an AVC layer is coded: one frame, or two fields.
enum class PictureStructure { Frame, TopFieldFirst, BottomFieldFirst };

// One memory management control operation of a picture (values as the syntax codes them).
struct MarkingOperation {
  uint32_t operation = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
};

// Settings that a picture line may change for one access unit.
struct PictureSettings {
  std::vector<uint32_t> sliceBytes{100};      // NAL unit size of a base-quality slice, by temporal level
  std::vector<uint32_t> refinementBytes{80};  // NAL unit size of a refinement slice or fragment, by Q - 1
  uint32_t slicesPerGroup = 1;
  std::vector<uint32_t> sliceOrder;  // emission order of the slices of a picture
  bool reverseSliceOrder = false;
  uint32_t redundantPictures = 0;  // redundant coded pictures after the primary one
  std::vector<uint32_t> pcmMbs;    // I_PCM macroblocks of P pictures (the others are P_Skip)
  bool allPcm = false;
  SampleSource samples;
  SampleSource redundantSamples{"flat", 16, {}};
  int changeCycle = -1;  // slice_group_change_cycle, -1: frame index + 1
  bool idr = false;
  bool skip = false;  // the layer has no picture in this access unit
  // Interlaced coding (data=pcm AVC layers). Index 0 is the frame or first field, 1 the second field.
  PictureStructure structure = PictureStructure::Frame;
  bool firstReference = true;        // the first field of a reference frame is a reference too
  bool secondReference = true;       // the second field of a reference frame is a reference too
  bool secondFieldPredicted = false;  // the second field of an IDR frame is a P field
  std::vector<MarkingOperation> marking[2];
  uint32_t refIdx[2] = {0, 0};        // ref_idx_l0 of the inter macroblocks
  int32_t mv[2][2] = {{0, 0}, {0, 0}};  // their vector in whole luma samples
  bool bPicture = false;        // a non-reference B picture of B_Skip (and I_PCM) macroblocks
  bool temporalDirect = false;  // its direct prediction (direct_spatial_mv_pred_flag 0)
  int poc = -1;                 // picture order (pic_order_cnt_lsb / 4) instead of the access unit's
  // data=intra layers
  std::vector<MbKind> mbKinds{MbKind::Base, MbKind::Intra16, MbKind::Intra4, MbKind::Pcm, MbKind::BaseResidual};
  ResidualKind residual = ResidualKind::Full;
  // scaled base offsets left, top, right, bottom (units of two luma samples): the window of
  // extended spatial scalability (the SPS's in mode 1, the slice header's in mode 2)
  int32_t window[4] = {0, 0, 0, 0};
  // data=inter layers
  int sliceType = -1;  // -1: I in IDR pictures, P otherwise; 0 P, 1 B, 2 I
  int reference = -1;  // -1: the layer's rule (B pictures are not references)
  std::vector<InterMbKind> iKinds{InterMbKind::Intra16, InterMbKind::Intra4, InterMbKind::Pcm};
  std::vector<InterMbKind> pKinds{InterMbKind::Skip,  InterMbKind::P16x16, InterMbKind::P16x8,
                                  InterMbKind::P8x16, InterMbKind::P8x8,   InterMbKind::Intra16};
  std::vector<InterMbKind> bKinds{InterMbKind::Skip,  InterMbKind::Direct, InterMbKind::P16x16, InterMbKind::P16x8,
                                  InterMbKind::P8x16, InterMbKind::P8x8,   InterMbKind::Intra4};
  std::vector<int> subModes{8, 9, 10, 11};  // 8x8 blocks: 0 direct, 8 8x8, 9 8x4, 10 4x8, 11 4x4
  std::vector<int> bPredictions{1, 2, 3};   // partitions of B macroblocks: 1 list 0, 2 list 1, 3 both
  bool fixedMv = false;                     // every chosen vector is `mv` (whole samples) instead of the hash's
  uint32_t mvStep = 4;                      // vector components are multiples of this (quarter samples)
  uint32_t mvRange = 8;                     // and at most this many samples
  uint32_t activeRefs[2] = {1, 1};          // num_ref_idx_l0/l1_active wanted (at most the references there are)
  FlagChoice motionPrediction = FlagChoice::Off;   // motion_prediction_flag where it is coded
  FlagChoice residualPrediction = FlagChoice::Off; // residual_prediction_flag where it is coded
  FlagChoice smoothedReference = FlagChoice::Off;  // the smoothed reference flag where it is coded
  bool weights = false;                     // prediction weight tables in the slices (chosen by the hash)
  int logWeightDenominators[2] = {-1, -1};  // luma and chroma log2 weight denominators; -1: by the hash
  bool rewriteSlice = true;                 // AVC_rewrite_flag of the slices (rewrite=adaptive)
  // refinement slices with real data (pr_data), by quality level - 1 where a list
  std::vector<uint32_t> prVector{0};        // vector_mode_index
  std::vector<uint32_t> prSep{0};           // luma_chroma_sep_flag
  std::vector<int> prQp{-6};                // slice_qp_delta
  std::vector<uint32_t> prMotion{0};        // motion_refinement_flag
  uint32_t prDensity = 12;                  // percent of zero coefficients that become significant
  uint32_t prChange = 25;                   // percent of significant coefficients refined by +-1
  uint32_t prLarge = 25;                    // percent of new coefficients with a magnitude 2 to 4
  uint32_t prEmpty = 20;                    // percent of macroblocks without new coefficients
  uint32_t prTransform8x8 = 50;             // percent of open macroblocks taking the 8x8 transform
  bool prChroma = true;                     // chroma coefficients refined
  int prQpDeltas = 2;                       // refinement QP deltas from -N to N
  int prChromaStart = 0;                    // chroma start cycle 1 to 3 (0: by the hash)
  uint32_t prNewMotion = 50;                // percent of inter macroblocks with new motion
  int prMvdRange = 8;                       // their motion vector differences (quarter samples)
  uint32_t prResidualPrediction = 50;       // percent of those keeping their residual
  int key = -1;                             // use_base_prediction_flag of the picture (-1: the layer's)
  int prStoreBase = -1;                     // store_base_rep_flag (-1: use_base_prediction_flag)
  int prWeights[2] = {-1, -1};              // base_ref_weight_for_zero_base_block/_coeff (-1: none)
  bool prOrder = false;                     // fgs_order_flag
  // data=interlaced layers
  std::vector<FieldMbKind> fieldKinds{FieldMbKind::Pcm, FieldMbKind::Skip, FieldMbKind::Residual, FieldMbKind::Base,
                                      FieldMbKind::BaseResidual};
  std::vector<uint32_t> fieldPairs{0, 1};  // mb_field_decoding_flag of MBAFF pairs, cycled
  // The macroblocks of a quality enhancement of the same size (quality_level 1) over the
  // picture; empty: the picture has none.
  std::vector<FieldMbKind> qualityKinds;
  bool frameFromBottom = false;            // base_frame_from_bot_field_coincided_flag
  bool interMbs(int part) const { return refIdx[part] != 0 || mv[part][0] != 0 || mv[part][1] != 0; }
};

struct LayerSettings {
  uint32_t dependencyId = 0;
  uint32_t widthInMbs = 11;
  uint32_t heightInMbs = 9;
  uint32_t temporalLevels = 0;  // 0: every temporal level of the stream
  uint32_t qualityLevels = 1;
  uint32_t fragments = 1;
  bool avc = false;
  CompanionKind companion = CompanionKind::Auto;  // prefix units when the stream is scalable
  int baseLayer = -2;    // -2: the layer below, -1: none
  int baseQuality = -1;  // -1: the top quality level of the base layer
  uint32_t profile = 0;  // 0: 66 for AVC layers, 83 otherwise
  uint32_t level = 30;
  ReferenceRule reference = ReferenceRule::BelowTop;
  uint32_t referenceIdc = 3;
  std::vector<uint32_t> discardable{0};  // by quality level
  std::vector<uint32_t> priority{0};     // by quality level
  std::vector<uint32_t> priorityByTemporal{0};
  bool tl0PicIdx = false;
  bool useBasePrediction = false;
  uint32_t avcQuality = 0;  // a scalable layer written as quality_level N of the AVC layer (dependency_id 0)
  MbDataKind data = MbDataKind::Placeholder;
  SliceGroupSettings sliceGroups;
  bool deblocking = false;
  int qp = 26;
  uint32_t log2MaxFrameNum = 8;
  uint32_t log2MaxPocLsb = 8;
  uint32_t numRefFrames = 1;
  uint32_t weightedBipredIdc = 0;
  bool qualityLevelSei = false;
  std::vector<uint32_t> qualityLayerValues{63, 48, 32, 16};
  bool subSequenceSei = false;
  // data=intra layers
  BaseModeRule baseMode = BaseModeRule::Adaptive;
  uint32_t extendedSpatial = 0;                  // extended_spatial_scalability
  uint32_t chromaPhasePlus1[2] = {0, 1};         // chroma_phase_x_plus1, chroma_phase_y_plus1
  uint32_t baseChromaPhasePlus1[2] = {0, 1};     // BaseChromaPhaseXPlus1, BaseChromaPhaseYPlus1
  int interLayerDeblocking = -1;                 // disable_deblocking_filter_idc of the inter-layer filter; -1: not coded
  int32_t interLayerAlpha = 0, interLayerBeta = 0;  // slice_alpha_c0_offset_div2, slice_beta_offset_div2
  bool constrainedUpsampling = false;            // constrained_intra_upsampling_flag
  bool baseBotFieldCoincided = false;            // base_bot_field_coincided_flag
  // data=interlaced layers
  bool mbaff = false;      // mb_adaptive_frame_field_flag: frames are MBAFF frames
  int frameMbsOnly = -1;   // frame_mbs_only_flag; -1: 0 when a picture is a field pair or mbaff is set
  // data=inter layers
  bool cabac = false;                            // entropy_coding_mode_flag
  uint32_t cabacInitIdc = 0;
  bool constrainedIntraPred = false;             // constrained_intra_pred_flag
  bool weightedPred = false;                     // weighted_pred_flag
  RewriteRule rewrite = RewriteRule::Off;
  MotionPredictionRule motionPrediction = MotionPredictionRule::Adaptive;
  ResidualPredictionRule residualPrediction = ResidualPredictionRule::Off;
  bool smoothedReference = false;                // use_smoothed_ref_flag
  bool basePredWeights = false;                  // base_pred_weight_table_flag
  bool fourTap = false;                          // 4tap_motion_compensation_y
  bool rdco[4] = {false, false, false, false};   // rdco_block_sizes, _motion_compensation_y, _c, _deblocking
  int toolFlagGroups = -1;                       // trailing groups of tool flags written: -1 as needed, 0 to 2
  // refinement slices with real data
  bool refinementData = false;                   // pr_data
  bool fragmentMode = false;                     // fgs_cycle_aligned_fragment (pr_mode=fragment)
  struct VectorMode {
    bool codingMode = false;              // fgs_coding_mode: vector lengths instead of a grouping size
    uint32_t groupingSize = 1;
    std::vector<uint32_t> lengths;        // in cycle order
  };
  std::vector<VectorMode> vectorModes{VectorMode()};  // pr_vectors
  bool vectorModesGiven = false;
  bool transform8x8Mode = false;                 // transform_8x8_mode_flag (pr_8x8)
  PictureSettings picture;
  std::map<uint32_t, KeyValues> pictureOverrides;  // by access unit
  int line = 0;
};

struct StreamSettings {
  uint32_t frames = 1;
  uint32_t gop = 1;  // temporal hierarchy period (power of two)
  double frameRate = 30.0;  // of the whole access unit sequence
  uint32_t idrPeriod = 0;
  StartCodeRule startCode = StartCodeRule::Four;
  uint32_t trailingZeros = 0;
  uint32_t trailingZerosEnd = 0;
  uint64_t seed = 1;
  uint64_t targetSize = 0;  // approximate total size; 0: the frame count decides
  int scalabilitySei = -1;  // -1: when the stream has scalable units
  std::string avcBase;      // a plain AVC stream taken as the base layer
  bool repeatParameterSets = false;
};

enum class SeiKind {
  QualityLevel,
  SubSequence,
  NonRequired,
  LayersNotPresent,
  DependencyChange,
  SubPicture,
  Nesting,
  Reserved,
};

struct NonRequiredEntry {
  uint32_t dependencyId = 0;
  std::vector<std::array<uint32_t, 3>> pictures;  // dependency_id, quality_level, fragment order
};

struct DependencyChangeEntry {
  uint32_t layerId = 0;
  bool present = true;
  std::vector<uint32_t> deltas;  // directly_dependent_layer_id_delta_minus1
  uint32_t sourceDelta = 0;
};

struct SeiInsertion {
  SeiKind kind = SeiKind::Reserved;
  Placement placement;
  // quality level
  uint32_t dependencyId = 0;
  std::vector<std::pair<uint32_t, int64_t>> levels;  // QualityLevel, delta bytes (-1: measured)
  // sub-sequence
  int subSeqLayerNum = -1;  // -1: the temporal level of the access unit
  uint32_t subSeqLayerId = 0;
  bool firstRefPic = false;
  bool leadingNonRefPic = false;
  bool lastPic = false;
  int subSeqFrameNum = -1;  // -1: not coded
  // non-required
  std::vector<NonRequiredEntry> entries;
  // layers not present
  std::vector<uint32_t> layerIds;
  // dependency change
  std::vector<DependencyChangeEntry> changes;
  // sub-picture
  uint32_t subPicLayerId = 0;
  // scalable nesting: the pictures (dependency_id, quality_level; none: all of the access unit)
  // of a nested scene information message
  std::vector<std::pair<uint32_t, uint32_t>> nestingPictures;
  uint32_t sceneId = 0;
  // reserved
  uint32_t payloadType = 5;
  uint32_t payloadBytes = 4;
  int line = 0;
};

// A unit given byte by byte (or by type and size) for access unit delimiters, end units,
// fillers and damaged data.
struct RawUnit {
  Placement placement;
  std::vector<uint8_t> bytes;  // the whole NAL unit when given
  uint32_t type = 12;
  uint32_t referenceIdc = 0;
  uint32_t size = 8;
  int line = 0;
};

// Changes to one layer entry of the scalability information message.
struct SeiLayerOverride {
  uint32_t dependencyId = 0;
  uint32_t temporalLevel = 0;
  uint32_t qualityLevel = 0;
  KeyValues fields;
  int line = 0;
};

struct StreamDescription {
  StreamSettings stream;
  std::vector<LayerSettings> layers;
  std::vector<SeiInsertion> seis;
  std::vector<RawUnit> rawUnits;
  std::vector<SeiLayerOverride> seiLayers;
  std::string baseDirectory;  // relative paths in the description start here
};

// Parses a description; on failure returns false with a message naming the line.
bool parseDescription(const std::string& text, StreamDescription& description, std::string& error);
bool loadDescription(const std::string& path, StreamDescription& description, std::string& error);

// Applies one picture-level key to settings; false with a message for an unknown key or bad value.
bool applyPictureKey(PictureSettings& settings, const std::string& key, const std::string& value,
                     std::string& error);

// The keys of a scalability layer override that the synthesizer knows.
bool isSeiLayerKey(const std::string& key);

// Number parsing shared with the synthesizer: decimal or 0x hex, with K/M/G suffixes for sizes.
bool parseUnsigned(const std::string& text, uint64_t& value);
bool parseUnsignedList(const std::string& text, std::vector<uint32_t>& values);

}  // namespace synth
