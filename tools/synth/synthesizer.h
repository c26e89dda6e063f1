#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "avc_base.h"
#include "description.h"
#include "interlaced_layers.h"
#include "pictures.h"
#include "slice_groups.h"
#include "stream_output.h"
#include "syntax_units.h"
#include "refinement_layer.h"
#include "upsampler.h"

namespace synth {

struct SynthOptions {
  std::string outputPath;
  std::string expectedYuvPath;  // the decoded pictures of the highest layer with decodable data
  std::vector<std::pair<uint32_t, std::string>> layerYuvPaths;  // the decoded pictures of one layer
  std::vector<std::pair<uint32_t, std::string>> twinPaths;      // the plain AVC twin of a data=intra layer
  std::string avcBaseYuvPath;   // the avc_base layer's pictures as the layer above predicts from them
  uint64_t targetSize = 0;      // overrides the description's size
  int64_t frames = -1;          // overrides the description's frame count
  std::string avcBasePath;      // overrides the description's avc_base
  std::string listingPath;      // the macroblocks of the data=inter layers' slices as written
  // Expected pictures of layer D decoded up to quality level Q (-Y D.Q:FILE).
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> qualityYuvPaths;
  std::string bitLogPath;       // the bit log of the refinement units (-L)
  std::string cutPath;          // the kept bytes of cut refinement units (-C)
};

// One NAL unit of an access unit with what the statistics and the SEI messages need to know.
struct Unit {
  std::vector<uint8_t> bytes;
  uint32_t type = 0;
  uint32_t dependencyId = 0;
  uint32_t temporalLevel = 0;
  uint32_t qualityLevel = 0;
  bool layerData = false;  // a slice or companion unit, counted in the layer's bit rate
  bool parameterSet = false;
  uint64_t refinementKey = 0;  // a refinement unit with real data: its layer, picture, level, slice, fragment
  std::string log;             // its lines of the bit log, without the unit's index and offset
  // The units of a second field go after the first fields (or frames) of every layer of the
  // access unit: a layer's field predicts from the base layer's picture decoded just before.
  uint32_t fieldPart = 0;
};

struct Statistics {
  // The windowBytes_ member of Synthesizer repeats these sizes as plain numbers, so a change here
  // has to be made there too.
  static constexpr int D = 8, T = 8, Q = 4;
  uint64_t bytes[D][T][Q] = {};       // layer data, each unit with a four-byte start code
  uint64_t maxWindowBytes[D][T][Q] = {};  // most bytes of one second
  // NAL unit types are five-bit values, so 32 entries cover 0 to 31.
  uint64_t unitsByType[32] = {};
  uint64_t totalUnits = 0;
  uint64_t totalBytes = 0;
  uint32_t frames = 0;
};

class Synthesizer {
 public:
  // The description is kept by reference and must outlive this object, while the options are
  // copied.
  Synthesizer(const StreamDescription& description, const SynthOptions& options);
  // Defined out of line because LayerState is incomplete here and the unique_ptr elements of
  // layers_ need the full type to delete it.
  ~Synthesizer();
  bool run(std::string& error);
  // The reference points into this object, so copy the result if it must outlive the Synthesizer.
  const Statistics& statistics() const { return stats_; }

  struct LayerState;  // layer_state.h

 private:
  struct PassState;

  bool prepare(std::string& error);
  bool preparePictureOverrides(std::string& error);
  bool runPass(bool writing, uint32_t frames, std::string& error);
  bool buildAccessUnit(uint32_t frame, std::vector<Unit>& units, std::string& error);
  bool buildLayerPicture(LayerState& layer, uint32_t frame, uint32_t temporalLevel, bool idr,
                         std::vector<Unit>& units, std::string& error);
  bool buildAvcSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                      const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order, uint32_t frame,
                      std::vector<Unit>& units, std::string& error);
  bool prepareQualityLayer(LayerState& layer, std::string& error);
  bool buildQualitySlices(LayerState& layer, const FieldLayerCoder::Input& input, std::vector<Unit>& units,
                          std::string& error);
  bool buildInterlacedSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base, uint32_t frame,
                             std::vector<Unit>& units, std::string& error);
  SliceFields pictureFields(const LayerState& layer, uint32_t frame, uint32_t temporalLevel, bool idr,
                        bool reference) const;
  bool companionUnit(const LayerState& layer, const SliceFields& slice, Unit& unit, std::string& error);
  bool appendWithCompanion(const LayerState& layer, const SliceFields& slice, Unit&& sliceUnit, std::vector<Unit>& units,
                           std::string& error);
  bool copyAvcBaseUnits(const LayerState& layer, uint32_t frame, const SliceFields& base, std::vector<Unit>& units,
                        std::string& error);
  bool buildIntraSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                        const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order, uint32_t frame,
                        std::vector<Unit>& units, std::string& error);
  bool prepareDecodedPictures(std::string& error);
  // Layers written as quality enhancements of the AVC layer (avc_quality.cpp).
  bool checkAvcQualityLayer(const LayerState& layer, std::string& error) const;
  bool enhanceAvcReferences(LayerState& quality, uint32_t frame, std::string& error);
  bool takeAvcPicture(LayerState& quality, uint32_t frame, std::string& error);
  uint32_t nalDependencyId(const LayerState& layer) const;
  // base_id's dependency and quality parts for the slices of a layer (-1: no base).
  void baseIdOf(const LayerState& layer, int& dependencyId, uint32_t& qualityLevel) const;
  // data=interlaced layers (interlaced_layers.cpp)
  bool prepareFieldLayer(LayerState& layer, LayerSetup& setup, std::string& error);
  bool buildFieldLayerSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                             uint32_t frame, std::vector<Unit>& units, std::string& error);
  bool openFieldTwin(LayerState& layer, const std::string& path, std::string& error);
  // data=inter layers (synthesizer_inter.cpp)
  bool prepareInterLayer(LayerState& layer, LayerSetup& setup, std::string& error);
  bool checkInterLayer(const LayerState& layer, std::string& error) const;
  bool buildInterSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                        const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order, uint32_t frame,
                        std::vector<Unit>& units, std::string& error);
  int interSliceType(const LayerState& layer, uint32_t frame, bool idr) const;
  int interPictureValue(const LayerState& layer, uint32_t frame, bool type) const;  // type or reference, -1: none
  int accessUnitPoc(uint32_t frame) const;  // -1: the access unit's distance to its IDR access unit
  void flushOutput(LayerState& layer);
  bool openInterTwin(LayerState& layer, const std::string& path, std::string& error);
  bool geometryOf(const LayerState& layer, const PictureSettings& picture, LayerGeometry& geometry,
                  std::string& error) const;
  bool takeAvcBasePicture(LayerState& layer, uint32_t frame, std::string& error);
  void writeDecodedPicture(const LayerState& layer, const Picture& picture);
  bool buildScalableSlices(const LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                           const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order,
                           std::vector<Unit>& units, std::string& error);
  bool buildRefinementSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                             const std::vector<SlicePlan>& slices, uint32_t frame, std::vector<Unit>& units,
                             std::string& error);
  bool placeholderUnit(const LayerSyntax& syntax, const SliceFields& slice, uint32_t size, Unit& unit,
                       std::string& error);
  // Refinement slices with real data (refinement_layer.cpp).
  struct Scenario {
    int target = -1;       // the layer decoded as the top one (-1: the highest with decodable data)
    int quality = -1;      // its highest quality level decoded (-1: all)
    bool cuts = false;     // the kept bytes of -C apply
  };
  bool prepareRefinement(std::string& error);
  uint32_t qualityLimit(const LayerState& layer) const;
  bool codeRefinement(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                      const std::vector<SlicePlan>& slices, uint32_t frame, const RefinementInput& input,
                      std::vector<Unit>& units, RefinementResult& result, std::string& error);
  bool refinePcmPicture(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                        const std::vector<SlicePlan>& slices, uint32_t frame, const std::vector<bool>& pcm,
                        std::vector<Unit>& units, std::string& error);
  bool readCuts(std::string& error);
  int scenarioIndex(Scenario scenario);
  Scenario resolved(Scenario scenario) const;
  void logUnit(const Unit& unit, uint32_t index, uint64_t offset);
  bool insertions(uint32_t frame, int beforeLayer, bool atEnd, uint32_t temporalLevel,
                  const std::vector<Unit>& layerUnits, std::vector<Unit>& units, std::string& error);
  bool scalabilitySeiUnit(Unit& unit, std::string& error);
  uint32_t temporalLevelOf(uint32_t frame) const;
  bool emit(const std::vector<Unit>& units);
  void count(const Unit& unit);
  void closeWindow();

  const StreamDescription& description_;
  SynthOptions options_;
  std::vector<std::unique_ptr<LayerState>> layers_;
  AvcBaseStream avcBase_;
  bool useAvcBase_ = false;
  bool scalabilitySei_ = false;
  uint32_t topTemporalLevel_ = 0;
  uint32_t frames_ = 0;
  uint32_t windowFrames_ = 30;
  uint32_t framesInWindow_ = 0;
  uint64_t windowBytes_[8][8][4] = {};
  std::vector<uint8_t> placeholder_;
  uint64_t placeholderOffset_ = 0;
  SampleGenerator samples_;
  Statistics stats_;
  Statistics measured_;  // of the measuring pass
  StreamOutput* output_ = nullptr;
  std::ifstream avcBasePictures_;
  std::ofstream listing_;
  uint64_t avcBasePictureCount_ = 0;
  bool writing_ = false;
  // Refinement with real data: the scenario of the current pass, the output index of every
  // refinement unit (from the first pass), the kept bytes of cut units, the bit log.
  Scenario scenario_;
  std::vector<Scenario> scenarios_;     // one pass each after the written one
  bool refinementData_ = false;
  enum class Pass { Measure, Write, Model };
  Pass pass_ = Pass::Measure;
  int outputScenario_ = -1;  // the scenario whose expected pictures this pass writes
  std::map<uint64_t, uint32_t> unitIndex_;
  // A cut unit: the NAL bytes kept (0: dropped), the value its last kept byte holds (-1: as
  // written; LayerSieve sets the lowest bit of the new last byte), and whether the cut set its
  // fgs_last_frag_flag (LayerSieve marks the fragment at which it cuts a chain).
  struct Cut {
    uint32_t kept = 0;
    int lastByte = -1;
    bool markedLast = false;
  };
  std::map<uint32_t, Cut> cuts_;
  std::ofstream bitLog_;
  uint32_t unitCount_ = 0;
};

}  // namespace synth
