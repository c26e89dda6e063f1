/*
 * Turns a stream description into a synthetic H.264 stream with scalable layers, and can also
 * write the pictures a decoder should produce from it. run() calls prepare(), which fixes the
 * layers, parameter sets and output files, and then drives runPass() several times: a measuring
 * pass, a writing pass and one more pass per extra decoding scenario. Within a pass,
 * buildAccessUnit() gathers units from the layers and insertions(), and emit() counts them and
 * writes them when an output is set. The layers live in layers_, are indexed by dependency id and
 * are built from the lowest up, because an upper layer predicts from the modelled picture its base
 * left behind. Each pass starts by resetting the counters and the layer state, while the measured
 * sizes are kept aside for the scalability message of the writing pass.
 */
#include "synthesizer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "interlaced.h"
#include "intra_layer.h"
#include "layer_state.h"
#include "macroblock_data.h"
#include "mb_writer.h"

namespace synth {

namespace {

// The last value stands for all higher indices, and an empty list gives a zero value: with {5, 3},
// index 0 gives 5 and indices 1 and 4 both give 3.
template <typename T>
T byIndex(const std::vector<T>& values, size_t index) {
  return values.empty() ? T{} : values[std::min(index, values.size() - 1)];
}

// Rounds up when the argument is not a power of two: 8 gives 3, 6 also gives 3, and both 0 and 1
// give 0.
uint32_t log2Of(uint32_t powerOfTwo) {
  uint32_t bits = 0;
  while ((1u << bits) < powerOfTwo) ++bits;
  return bits;
}

// An empty path stays empty instead of becoming the directory, because prepare() takes an empty
// result to mean that there is no AVC base stream.
std::string resolvePath(const std::string& directory, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return directory + "/" + path;
}

}  // namespace

Synthesizer::Synthesizer(const StreamDescription& description, const SynthOptions& options)
    : description_(description), options_(options), samples_(description.baseDirectory, description.stream.seed) {}

// Defined here, where layer_state.h is included, because deleting the owned LayerState objects
// needs their complete type.
Synthesizer::~Synthesizer() = default;

// Gives the dyadic level of a frame from the trailing zero bits of its place in the group. With
// gop 8 the top level is 3: frame 4 has two trailing zeros and gets level 1, frame 6 gets 2 and
// odd frames get 3. prepare() must have set topTemporalLevel_ before, and gop must not be zero.
uint32_t Synthesizer::temporalLevelOf(uint32_t frame) const {
  const uint32_t gop = description_.stream.gop;
  const uint32_t position = frame % gop;
  // Handled apart because zero has no set bit, so the loop below would never find its end.
  if (position == 0) return 0;
  uint32_t trailingZeros = 0;
  while (((position >> trailingZeros) & 1) == 0) ++trailingZeros;
  return topTemporalLevel_ - trailingZeros;
}

// Fills everything the passes rely on, in a fixed order: the base stream, the counts, the layer
// objects, the picture overrides, the parameter sets, the decoded-picture outputs and finally the
// placeholder table. A false return leaves the reason in error and stops run() before any pass.
bool Synthesizer::prepare(std::string& error) {
  const StreamSettings& stream = description_.stream;
  // A path from the options wins and is used as given, while one from the description is taken
  // relative to the description's directory.
  std::string avcBasePath = !options_.avcBasePath.empty() ? options_.avcBasePath
                                                           : resolvePath(description_.baseDirectory, stream.avcBase);
  useAvcBase_ = !avcBasePath.empty();
  if (useAvcBase_ && !loadAvcBase(avcBasePath, avcBase_, error)) return false;

  // Over an AVC base the levels come from its pictures and not from gop: buildAccessUnit() puts
  // reference pictures on level 0 and the others on level 1.
  topTemporalLevel_ = useAvcBase_ ? (avcBase_.hasNonReference ? 1 : 0) : log2Of(stream.gop);
  // A count from the options wins, and zero is a valid count there since negative means not given.
  // Otherwise the base stream's length decides, and after that the description.
  frames_ = options_.frames >= 0 ? static_cast<uint32_t>(options_.frames)
            : useAvcBase_      ? static_cast<uint32_t>(avcBase_.accessUnits.size())
                               : stream.frames;
  // Zero frames is accepted with a target size, because the measuring pass then finds the count
  // itself.
  if (frames_ == 0 && options_.targetSize == 0 && stream.targetSize == 0) {
    error = "the stream has no access unit";
    return false;
  }
  // The rate window spans about one second of frames: 29.97 rounds to 30. The lower bound of 1
  // matters for rates under 0.5, which would round to an empty window that the frame counter could
  // never match.
  windowFrames_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(stream.frameRate)));

  std::vector<LayerSettings> settings = description_.layers;
  if (useAvcBase_ && (settings.empty() || !settings[0].avc)) {
    error = "a stream with avc_base needs an AVC layer d=0";
    return false;
  }
  // The stream counts as scalable with a second layer, with quality refinement in the first layer,
  // or with a first layer that is not AVC. An AVC layer that asks for companion units explicitly
  // has the same effect.
  bool scalable = settings.size() > 1 || (!settings.empty() && settings[0].qualityLevels > 1) ||
                  (!settings.empty() && !settings[0].avc);
  for (const LayerSettings& layer : settings)
    if (layer.avc && layer.companion != CompanionKind::Auto && layer.companion != CompanionKind::None) scalable = true;
  // A negative setting leaves the choice to the test above, 1 forces the message on and other
  // values turn it off.
  scalabilitySei_ = stream.scalabilitySei < 0 ? scalable : stream.scalabilitySei == 1;

  // New ids start above the highest ones of the base stream. Its parameter sets are copied into
  // the output, and a new set with the same id would replace one that the copied slices still use.
  uint32_t nextSpsId = useAvcBase_ ? avcBase_.maxSpsId + 1 : 0;
  uint32_t nextPpsId = useAvcBase_ ? avcBase_.maxPpsId + 1 : 0;
  for (const LayerSettings& layerSettings : settings) {
    auto layer = std::make_unique<LayerState>();
    layer->settings = layerSettings;
    layer->d = layerSettings.dependencyId;
    layer->fromAvcBase = useAvcBase_ && layer->d == 0;
    layer->widthInMbs = layer->fromAvcBase ? avcBase_.widthInMbs : layerSettings.widthInMbs;
    layer->heightInMbs = layer->fromAvcBase ? avcBase_.heightInMbs : layerSettings.heightInMbs;
    // The base stream's own profile comes first, then the one in the description. Without either,
    // an AVC layer gets 66 and a scalable one 83.
    layer->profile = layer->fromAvcBase        ? avcBase_.profile
                     : layerSettings.profile != 0 ? layerSettings.profile
                     : layerSettings.avc          ? 66
                                                  : 83;
    layer->companion = layerSettings.companion;
    if (layer->companion == CompanionKind::Auto) layer->companion = scalable ? CompanionKind::Prefix : CompanionKind::None;
    // Zero means that the layer has all temporal levels of the stream. Otherwise the setting is a
    // count, so 2 gives top level 1, and it cannot exceed the stream's top level.
    layer->topTemporalLevel = layerSettings.temporalLevels == 0
                                  ? topTemporalLevel_
                                  : std::min(topTemporalLevel_, layerSettings.temporalLevels - 1);
    if (layer->d > 0) {
      // -2 picks the layer directly below, so d=2 predicts from d=1. Other negative values leave
      // baseD negative, which means no inter-layer prediction throughout the code.
      layer->baseD = layerSettings.baseLayer == -2 ? static_cast<int>(layer->d) - 1 : layerSettings.baseLayer;
      if (layer->baseD >= 0) {
        // Uses the dependency id as an index, so the base layer must already have been pushed: the
        // description's layers have to come in ascending order of id without gaps.
        const LayerState& base = *layers_[static_cast<size_t>(layer->baseD)];
        // Without a given quality the layer predicts from the best one of its base: with three
        // quality levels that is level 2.
        layer->baseQ = layerSettings.baseQuality < 0 ? base.settings.qualityLevels - 1
                                                     : static_cast<uint32_t>(layerSettings.baseQuality);
      }
    }
    layers_.push_back(std::move(layer));
  }
  // Must run before the setup loop below, which searches layer->pictures for redundant, interlaced
  // and B pictures to decide what the parameter sets allow.
  if (!preparePictureOverrides(error)) return false;
  for (const auto& layer : layers_)
    if (!checkAvcQualityLayer(*layer, error)) return false;

  for (auto& layer : layers_) {
    const LayerSettings& s = layer->settings;
    // Whether slice headers carry redundant_pic_cnt is fixed in the picture parameter set, so a
    // single picture with redundant slices turns the field on for the whole layer.
    bool redundant = s.picture.redundantPictures > 0;
    for (auto& [frame, picture] : layer->pictures) redundant = redundant || picture.redundantPictures > 0;
    LayerSetup setup;
    setup.profile = layer->profile;
    setup.level = layer->fromAvcBase ? avcBase_.level : s.level;
    setup.widthInMbs = layer->widthInMbs;
    setup.heightInMbs = layer->heightInMbs;
    setup.log2MaxFrameNum = s.log2MaxFrameNum;
    setup.log2MaxPocLsb = s.log2MaxPocLsb;
    // A receiver may drop the upper temporal levels, and with them reference pictures. The
    // frame_num values that are left then have holes, which the sequence parameter set has to
    // permit.
    setup.gapsAllowed = topTemporalLevel_ > 0;
    setup.qp = s.qp;
    setup.redundantPicCnt = redundant;
    setup.sliceGroups = s.sliceGroups;
    setup.numRefFrames = s.numRefFrames;
    setup.weightedBipredIdc = s.weightedBipredIdc;
    if (!s.avc) {
      setup.extendedSpatial = s.extendedSpatial;
      setup.chromaPhasePlus1[0] = s.chromaPhasePlus1[0];
      setup.chromaPhasePlus1[1] = s.chromaPhasePlus1[1];
      // In mode 1 the window belongs to the parameter set and so comes from the layer's default
      // picture. In mode 2 it varies by picture and applyScalableControls() puts it in the slice
      // header.
      if (s.extendedSpatial == 1)
        for (int i = 0; i < 4; ++i) setup.scaledBaseOffsets[i] = s.picture.window[i];
      setup.interLayerDeblockingControl = s.interLayerDeblocking >= 0;
    }
    // One picture coded as fields is enough to make the layer interlaced, since the parameter set
    // states for all its pictures whether they are frames only.
    bool interlaced = s.picture.structure != PictureStructure::Frame;
    for (auto& [frame, picture] : layer->pictures) interlaced = interlaced || picture.structure != PictureStructure::Frame;
    bool bPictures = s.picture.bPicture;
    for (auto& [frame, picture] : layer->pictures) bPictures = bPictures || picture.bPicture;
    if (s.data == MbDataKind::Interlaced) {
      // Field pairs and MBAFF frames of data=interlaced layers are coded by their own coder.
      if (!layer->fromAvcBase && !prepareFieldLayer(*layer, setup, error)) return false;
      // Cleared so that the InterlacedCoder branch below is not taken for these layers as well. It
      // also means that b=1 is refused for them by the next check.
      interlaced = false;
    }
    if (bPictures && !interlaced) {
      error = "B pictures (b=1) are written only in layers with field pictures";
      return false;
    }
    if (interlaced) {
      // Field coding is combined with none of the other tools here. The even height is needed
      // because each field holds half of the macroblock rows.
      if (!s.avc || s.data != MbDataKind::PcmSkip || layer->fromAvcBase || s.qualityLevels > 1 || redundant ||
          s.sliceGroups.numGroups > 1 || layer->heightInMbs % 2 != 0) {
        error = "field pictures need an AVC layer with data=pcm, an even height in macroblocks, one slice group, "
                "no refinement and no redundant pictures";
        return false;
      }
      setup.frameMbsOnly = false;
      layer->interlaced = std::make_unique<InterlacedCoder>(layer->widthInMbs, layer->heightInMbs, s.numRefFrames,
                                                            s.log2MaxFrameNum, s.log2MaxPocLsb);
    }
    if (!layer->fromAvcBase && s.data == MbDataKind::Inter) {
      if (!prepareInterLayer(*layer, setup, error) || !checkInterLayer(*layer, error)) return false;
    }
    // These tools go into the parameter sets, so they and any raised profile must be settled
    // before makeLayerSyntax() is called below. layer->profile is changed together with
    // setup.profile because the scalability message reads it from the layer.
    if (s.refinementData) {
      setup.cycleAlignedFragments = s.fragmentMode;
      setup.vectorModes = s.vectorModes;
      setup.transform8x8Mode = s.transform8x8Mode;
      setup.cabac = s.cabac;
      // The 8x8 transform needs the High profile, CABAC the Main profile.
      if (s.avc && s.profile == 0 && s.transform8x8Mode) layer->profile = setup.profile = 100;
      else if (s.avc && s.profile == 0 && s.cabac && setup.profile == 66) layer->profile = setup.profile = 77;
    }
    // A layer taken from the base stream brings its parameter sets in its copied units. Its syntax
    // pointer therefore stays null and it uses up no ids.
    if (!layer->fromAvcBase) {
      setup.spsId = nextSpsId++;
      setup.ppsId = nextPpsId++;
      layer->setup = setup;
      layer->syntax = makeLayerSyntax(setup, error);
      if (!layer->syntax) return false;
    }
    // Refinement slices of an AVC layer need a scalable profile, so they get a second pair of
    // parameter sets. It copies the layer's setup and differs in profile, ids and the redundant
    // picture field.
    if (s.avc && s.qualityLevels > 1) {
      LayerSetup refinement = setup;
      refinement.profile = 83;
      refinement.spsId = nextSpsId++;
      refinement.ppsId = nextPpsId++;
      // Refinement slices are built once per picture with no redundant copies, so their headers do
      // not need the field.
      refinement.redundantPicCnt = false;
      layer->refinementSetup = refinement;
      layer->refinement = makeLayerSyntax(refinement, error);
      if (!layer->refinement) return false;
    }
    // Companion payloads are written with the layer's own syntax where it has one, and otherwise
    // with that of its refinement slices.
    layer->companionSyntax = layer->syntax ? layer->syntax : layer->refinement;
    if (!layer->companionSyntax) {
      layer->companionSyntax = makeLayerSyntax(setup, error);  // never written: only for the companion units
      if (!layer->companionSyntax) return false;
    }
    // The counters hold the next free id, so they equal 32 and 256 when the last allowed ids, 31
    // and 255, have just been used. Only values above that are too many.
    if (nextSpsId > 32 || nextPpsId > 256) {
      error = "too many parameter sets";
      return false;
    }
  }

  if (!prepareRefinement(error) || !prepareDecodedPictures(error)) return false;

  // Placeholder macroblock data: a fixed table of bytes 0x04 to 0xFF, so that no emulation
  // prevention byte is ever needed inside it.
  placeholder_.resize(1u << 16);
  // An xorshift generator that reaches zero stays there, and the added 1 keeps seed 0 from
  // starting in that state. The table depends on the seed alone, so the same description gives the
  // same bytes.
  uint64_t state = stream.seed * 0x9e3779b97f4a7c15ull + 1;
  for (uint8_t& byte : placeholder_) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The remainder lies between 0 and 251, so adding 4 gives 4 to 255. Emulation prevention
    // concerns byte values 0 to 3 after two zero bytes, and none of these occur.
    byte = static_cast<uint8_t>(4 + (state >> 32) % 252);
  }
  return true;
}

// Builds a full PictureSettings for each frame that has overrides.
bool Synthesizer::preparePictureOverrides(std::string& error) {
  for (auto& layer : layers_) {
    for (const auto& [frame, keys] : layer->settings.pictureOverrides) {
      // Starts from a copy of the layer's picture settings, so keys that the override does not
      // name keep the layer's values.
      PictureSettings picture = layer->settings.picture;
      for (const auto& [key, value] : keys)
        if (!applyPictureKey(picture, key, value, error)) return false;
      layer->pictures[frame] = picture;
    }
  }
  return true;
}

// Runs all passes in order and closes the files. The order matters: the bit rates, the unit
// positions and the frame count for a target size come from the measuring pass and are needed by
// the writing one.
bool Synthesizer::run(std::string& error) {
  if (!prepare(error)) return false;
  // The option takes precedence over the description, and zero in both means that the frame count
  // decides the length. With a target, the large frame limit is just an upper bound and runPass()
  // stops when the size is reached.
  const uint64_t target = options_.targetSize != 0 ? options_.targetSize : description_.stream.targetSize;
  // The first pass measures the layers for the scalability information (and, for a target size,
  // finds the number of access units); the second writes.
  uint32_t frames = target != 0 ? (1u << 24) : frames_;
  if (!runPass(false, frames, error)) return false;
  // Copied because runPass() clears stats_ at its start, while scalabilitySeiUnit() needs the
  // measured sizes during the writing pass.
  measured_ = stats_;
  // Must be set before the writing pass: it is the number of frames to write and also the duration
  // over which the scalability message averages the bit rates.
  if (target != 0) frames_ = stats_.frames;
  StreamOutput output;
  // The output is opened after the measuring pass has succeeded, so a description that cannot be
  // coded fails before this file is touched.
  if (!output.open(options_.outputPath, error)) return false;
  output_ = &output;
  pass_ = Pass::Write;
  // Index 0 is the plain view of the written stream. The extra scenarios below use k + 1, the same
  // numbers that scenarioIndex() stored with the output files.
  outputScenario_ = 0;
  bool ok = runPass(true, frames_, error);
  // output_ points to a local object. Clearing it also makes the later model passes count units
  // without writing them, since emit() tests the pointer.
  output_ = nullptr;
  // A failed close makes the whole run fail, even if the pass itself succeeded.
  if (!output.close(error)) ok = false;
  // The expected pictures of the other scenarios: a decoder's view of the same stream with other
  // layers or quality levels on top, or with cut refinement units.
  const Statistics written = stats_;
  for (size_t k = 0; k < scenarios_.size() && ok; ++k) {
    pass_ = Pass::Model;
    scenario_ = scenarios_[k];
    outputScenario_ = static_cast<int>(k) + 1;
    ok = runPass(false, frames_, error);
  }
  // The model passes have overwritten stats_ with their own counts, so the numbers of the written
  // stream are put back.
  stats_ = written;
  // The files are closed after a failed pass too. The checks on ok keep a write error here from
  // replacing the message of an earlier failure.
  for (auto& layer : layers_) {
    for (auto& [scenario, file] : layer->outputs) {
      file->close();
      if (!*file && ok) {
        error = "writing the expected pictures of layer " + std::to_string(layer->d) + " failed";
        ok = false;
      }
    }
    if (layer->twin && !layer->twin->close(error)) ok = false;
  }
  if (listing_.is_open()) {
    listing_.close();
    if (!listing_ && ok) {
      error = "writing the macroblock listing failed";
      ok = false;
    }
  }
  return ok;
}

// Builds the stream once from its first frame. The writing flag marks the pass that produces the
// real stream and the twin streams.
bool Synthesizer::runPass(bool writing, uint32_t frames, std::string& error) {
  writing_ = writing;
  stats_ = Statistics();
  unitCount_ = 0;
  framesInWindow_ = 0;
  bool windowClosed = false;
  for (auto& row : windowBytes_)
    for (auto& column : row)
      for (uint64_t& bytes : column) bytes = 0;
  // Placeholder bytes are taken from a running position in a table. Starting again at zero gives
  // each pass the same stretches, so the measured units match the written ones.
  placeholderOffset_ = 0;
  // Clears the state the previous pass left in the layers, such as their counters and reference
  // pictures, so that this pass codes the same pictures again.
  for (auto& layer : layers_) layer->reset();
  const uint64_t target = options_.targetSize != 0 ? options_.targetSize : description_.stream.targetSize;

  std::vector<Unit> units;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    units.clear();
    if (!buildAccessUnit(frame, units, error)) return false;
    if (!emit(units)) {
      error = "writing the output failed";
      return false;
    }
    ++stats_.frames;
    // Each full window of windowFrames_ frames is closed as soon as it is complete, so the windows
    // follow one another and do not overlap.
    if (++framesInWindow_ == windowFrames_) {
      closeWindow();
      windowClosed = true;
    }
    // Tested after the access unit has been counted, so the stream ends with the unit that reaches
    // the target and is not cut short of it. The writing pass goes by its frame count instead.
    if (!writing && target != 0 && stats_.totalBytes >= target) break;
  }
  for (auto& layer : layers_) flushOutput(*layer);
  units.clear();
  // Units placed at the end form a group of their own after the last access unit, with no layer
  // and no layer units to measure.
  if (!insertions(stats_.frames, -1, true, 0, {}, units, error)) return false;
  if (!emit(units)) {
    error = "writing the output failed";
    return false;
  }
  // These zeros go straight to the output and are not part of the byte statistics.
  if (output_ != nullptr && description_.stream.trailingZerosEnd != 0)
    output_->writeZeros(description_.stream.trailingZerosEnd);
  // A stream shorter than one second: its rate over the part there is.
  if (!windowClosed && framesInWindow_ != 0) {
    // Scales the partial window up to a full one: 4000 bytes in 10 frames of a 25-frame window
    // count as 10000. Once one full window exists, a partial one at the end is ignored, because
    // its lower total says nothing about the peak.
    for (int d = 0; d < Statistics::D; ++d)
      for (int t = 0; t < Statistics::T; ++t)
        for (int q = 0; q < Statistics::Q; ++q)
          stats_.maxWindowBytes[d][t][q] = windowBytes_[d][t][q] * windowFrames_ / framesInWindow_;
  }
  return true;
}

// Keeps the largest window seen so far for each layer, temporal level and quality level, then
// starts an empty one. The maxima become the maximum bit rates of the scalability message.
void Synthesizer::closeWindow() {
  for (int d = 0; d < Statistics::D; ++d)
    for (int t = 0; t < Statistics::T; ++t)
      for (int q = 0; q < Statistics::Q; ++q) {
        stats_.maxWindowBytes[d][t][q] = std::max(stats_.maxWindowBytes[d][t][q], windowBytes_[d][t][q]);
        windowBytes_[d][t][q] = 0;
      }
  framesInWindow_ = 0;
}

// Takes the units of one access unit, or those at the end of the stream, in their final order. All
// counting happens whether or not there is an output, so the measuring and model passes see the
// same sizes and indices as the writing pass.
bool Synthesizer::emit(const std::vector<Unit>& units) {
  const StreamSettings& stream = description_.stream;
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& unit = units[i];
    uint32_t startCode = 4;
    if (stream.startCode == StartCodeRule::Three) startCode = 3;
    // H.264 asks for the longer start code before the first unit of an access unit and before
    // parameter sets. The mixed rule uses it there and saves a byte elsewhere.
    if (stream.startCode == StartCodeRule::Mixed) startCode = (i == 0 || unit.parameterSet) ? 4 : 3;
    if (output_ != nullptr && !output_->write(unit.bytes, startCode, stream.trailingZeros)) return false;
    // Unit numbers run through the whole pass and count units of all kinds, not just the
    // refinement units recorded below.
    const uint32_t index = unitCount_++;
    if (unit.refinementKey != 0) {
      // The measuring pass records the position of each keyed refinement unit, so that later
      // passes can find its number by key before the unit is emitted.
      if (pass_ == Pass::Measure) unitIndex_[unit.refinementKey] = index;
      // totalBytes does not include this unit yet, so adding the start code gives the file offset
      // of the unit's first header byte.
      if (pass_ == Pass::Write) logUnit(unit, index, stats_.totalBytes + startCode);
    }
    stats_.totalBytes += startCode + unit.bytes.size() + stream.trailingZeros;
    count(unit);
  }
  return true;
}

// Counts all units by type, but adds bytes only for units marked as layer data. Parameter sets and
// SEI messages therefore do not raise a layer's bit rate.
void Synthesizer::count(const Unit& unit) {
  ++stats_.unitsByType[unit.type & 31];
  ++stats_.totalUnits;
  // Larger ids would fall outside the statistics arrays, so such units are counted by type only.
  if (!unit.layerData || unit.dependencyId > 7 || unit.temporalLevel > 7 || unit.qualityLevel > 3) return;
  // Four bytes are added for the start code even where emit() chose the three-byte form.
  const uint64_t size = unit.bytes.size() + 4;
  stats_.bytes[unit.dependencyId][unit.temporalLevel][unit.qualityLevel] += size;
  windowBytes_[unit.dependencyId][unit.temporalLevel][unit.qualityLevel] += size;
}

// Builds one access unit in the order scalability message, delimiter, parameter sets, start
// insertions, then the layers with their own insertions. The layers are coded before most of this
// is put together, because some messages need the sizes of the finished units.
bool Synthesizer::buildAccessUnit(uint32_t frame, std::vector<Unit>& units, std::string& error) {
  // A stream longer than the base starts the base again: with 10 base units, frame 12 uses unit 2.
  const AvcAccessUnit* baseUnit =
      useAvcBase_ ? &avcBase_.accessUnits[frame % avcBase_.accessUnits.size()] : nullptr;
  const uint32_t temporalLevel = baseUnit != nullptr ? (baseUnit->reference ? 0 : 1) : temporalLevelOf(frame);
  const uint32_t idrPeriod = description_.stream.idrPeriod;
  // With an AVC base the IDR pictures are those of the base. Otherwise frame 0 is one, and so is
  // each multiple of a nonzero period.
  const bool idr = baseUnit != nullptr ? baseUnit->idr : (frame == 0 || (idrPeriod != 0 && frame % idrPeriod == 0));

  if (frame == 0 && scalabilitySei_) {
    Unit sei;
    if (!scalabilitySeiUnit(sei, error)) return false;
    units.push_back(std::move(sei));
  }
  // Access unit delimiters open the access unit (after the scalability information, which
  // opens the stream); the other units placed at its start follow the parameter sets.
  std::vector<Unit> atStart;
  if (!insertions(frame, -1, false, temporalLevel, {}, atStart, error)) return false;
  for (Unit& unit : atStart)
    if (unit.type == h264::NalType::AccessUnitDelimiter) units.push_back(std::move(unit));
  if (frame == 0 || (idr && description_.stream.repeatParameterSets)) {
    // All sequence parameter sets go out before the first picture parameter set, since each
    // picture parameter set refers to a sequence parameter set.
    for (int kind = 0; kind < 2; ++kind) {
      for (const auto& layer : layers_) {
        for (const LayerSyntax* syntax : {layer->syntax.get(), layer->refinement.get()}) {
          // Null for the layer copied from the AVC base and for layers without separate refinement
          // sets.
          if (syntax == nullptr) continue;
          Unit unit;
          unit.bytes = kind == 0 ? spsUnit(*syntax) : ppsUnit(*syntax);
          unit.type = kind == 0 ? h264::NalType::Sps : h264::NalType::Pps;
          unit.dependencyId = layer->d;
          unit.parameterSet = true;
          units.push_back(std::move(unit));
        }
      }
    }
  }
  // One list for each possible dependency id, which has three bits and so runs from 0 to 7. Ids
  // without a layer keep an empty list.
  std::vector<std::vector<Unit>> layerUnits(8);
  // The ascending order is required: a layer reads its base's picture for the same frame, so the
  // base must have been built already in this access unit.
  for (auto& layer : layers_)
    if (!buildLayerPicture(*layer, frame, temporalLevel, idr, layerUnits[layer->d], error) ||
        !enhanceAvcReferences(*layer, frame, error))
      return false;
  for (Unit& unit : atStart)
    if (unit.type != h264::NalType::AccessUnitDelimiter) units.push_back(std::move(unit));
  for (int d = 0; d < 8; ++d) {
    // Gets the finished units of this layer, so that messages placed before them can state their
    // measured sizes.
    if (!insertions(frame, d, false, temporalLevel, layerUnits[d], units, error)) return false;
    for (Unit& unit : layerUnits[d])
      if (unit.fieldPart == 0) units.push_back(std::move(unit));
  }
  // Units with a nonzero fieldPart are held back until the other units of all layers are out, so
  // both parts of the access unit run through the layers in turn.
  for (int d = 0; d < 8; ++d)
    for (Unit& unit : layerUnits[d])
      if (unit.fieldPart != 0) units.push_back(std::move(unit));
  return true;
}

namespace {

// An IDR picture is a reference under each of the rules; the None case leaves the switch and ends
// at the same test.
bool isReferencePicture(ReferenceRule rule, uint32_t temporalLevel, uint32_t topTemporalLevel, bool idr) {
  switch (rule) {
    case ReferenceRule::BelowTop:
      // With top level 3, levels 0 to 2 are references and level 3 is not. A stream with a single
      // temporal level has nothing below the top, so all its pictures are references.
      return idr || topTemporalLevel == 0 || temporalLevel < topTemporalLevel;
    case ReferenceRule::KeyOnly:
      return idr || temporalLevel == 0;
    case ReferenceRule::All:
      return true;
    case ReferenceRule::None:
      break;
  }
  return idr;
}

// The emission order of a picture's slices: indices into its slices.
bool sliceOrderOf(const PictureSettings& picture, size_t sliceCount, std::vector<uint32_t>& order,
                  std::string& error) {
  order.clear();
  // An explicit slice_order wins, and the reverse flag matters only without one.
  if (picture.sliceOrder.empty()) {
    for (uint32_t i = 0; i < sliceCount; ++i) order.push_back(i);
    if (picture.reverseSliceOrder) std::reverse(order.begin(), order.end());
    return true;
  }
  // A given order may leave slices out or name one twice, since only the range of each index is
  // checked.
  for (uint32_t index : picture.sliceOrder) {
    if (index >= sliceCount) {
      error = "slice_order names slice " + std::to_string(index) + " of a picture with " +
              std::to_string(sliceCount) + " slices";
      return false;
    }
    order.push_back(index);
  }
  return true;
}



}  // namespace

// The inter-layer fields of a scalable slice header that the layer's description sets; their
// defaults are the header's own, so that layers without them keep their bytes.
void applyScalableControls(const LayerSettings& s, const PictureSettings& picture, SliceFields& slice) {
  slice.interLayerIdc = s.interLayerDeblocking;
  slice.interLayerAlpha = s.interLayerAlpha;
  slice.interLayerBeta = s.interLayerBeta;
  slice.constrainedUpsampling = s.constrainedUpsampling;
  slice.baseChromaPhasePlus1[0] = s.baseChromaPhasePlus1[0];
  slice.baseChromaPhasePlus1[1] = s.baseChromaPhasePlus1[1];
  // Only mode 2 carries the window in the slice header. In mode 1 prepare() has already put it in
  // the parameter set, and the header keeps its zero offsets.
  if (s.extendedSpatial == 2)
    for (int i = 0; i < 4; ++i) slice.scaledBaseOffsets[i] = picture.window[i];
  slice.baseBotFieldCoincided = s.baseBotFieldCoincided;
}

// Collects the header fields shared by all slices of a picture. The slice builders copy the result
// and add what differs, such as the first macroblock, the unit type and the quality level.
SliceFields Synthesizer::pictureFields(const LayerState& layer, uint32_t frame, uint32_t temporalLevel, bool idr,
                                   bool reference) const {
  const LayerSettings& s = layer.settings;
  SliceFields setup;
  h264::NalUnitHeader& nal = setup.nal;
  // Zero marks a picture that no other picture predicts from, so the layer's configured value is
  // used for reference pictures only.
  nal.nal_ref_idc = reference ? s.referenceIdc : 0;
  nal.temporal_level = temporalLevel;
  nal.dependency_id = nalDependencyId(layer);
  nal.quality_level = s.avcQuality;
  const int key = layer.pictureFor(frame).key;
  // A picture's own key setting decides when it is zero or more; a negative one means not given
  // and falls back to the layer's setting.
  nal.use_base_prediction_flag = key >= 0 ? key != 0 : s.useBasePrediction;
  nal.discardable_flag = byIndex(s.discardable, 0) != 0;
  // The priority is the sum of a quality part and a temporal part, limited to the largest value of
  // its six-bit field: 40 + 30 gives 63.
  nal.priority_id = std::min<uint32_t>(63, byIndex(s.priority, 0) + byIndex(s.priorityByTemporal, temporalLevel));
  setup.tl0_pic_idx = layer.tl0PicIdx;
  setup.frame_num = layer.nextFrameNum & ((1u << s.log2MaxFrameNum) - 1);
  setup.idr_pic_id = layer.idrCount & 0xFFFF;
  // Access units of layers with data=inter may give their picture order (B pictures between
  // their references); every layer of the access unit then takes it.
  const int auPoc = accessUnitPoc(frame);
  // Without a given order, pictures are counted from the layer's last IDR picture, where the order
  // has to start again at zero.
  const uint32_t order = auPoc >= 0 ? static_cast<uint32_t>(auPoc) : frame - layer.lastIdrFrame;
  // A frame takes two steps of picture order, one per field. With 4 bits, the fifth frame after an
  // IDR picture gets 10 and the ninth gets 18, which wraps to 2.
  setup.pic_order_cnt_lsb = (2 * order) & ((1u << s.log2MaxPocLsb) - 1);
  setup.deblocking = s.deblocking;
  // The slice builders also use the value 2 in this base header to tell that the picture is an IDR
  // picture.
  setup.slice_type = idr ? 2 : 0;
  return setup;
}

// Codes one layer's picture for a frame: decides whether it exists and whether it is a reference,
// plans its slices, then calls the builder that suits the layer's data. The layer's numbering
// moves on only after a successful build.
bool Synthesizer::buildLayerPicture(LayerState& layer, uint32_t frame, uint32_t temporalLevel, bool idrUnit,
                                    std::vector<Unit>& units, std::string& error) {
  const LayerSettings& s = layer.settings;
  const PictureSettings& picture = layer.pictureFor(frame);
  // A picture that is left out adds no units and returns before any counter changes, so frame_num
  // and the other numbers go on as if the frame had not been there.
  if (picture.skip || temporalLevel > layer.topTemporalLevel) return true;
  // A layer may have an IDR picture of its own in an access unit where the other layers have none.
  const bool idr = idrUnit || picture.idr;
  const bool inter = !layer.fromAvcBase && s.data == MbDataKind::Inter;
  bool reference = isReferencePicture(s.reference, temporalLevel, topTemporalLevel_, idr) && !picture.bPicture;
  if (inter) {
    // B pictures are not references unless the picture says so; an IDR picture always is.
    if (interSliceType(layer, frame, idr) == 1) reference = false;
    // A value of zero or more given for the picture replaces both the layer's rule and the default
    // for B pictures. The IDR test after it has the last word.
    const int given = interPictureValue(layer, frame, false);
    if (given >= 0) reference = given == 1;
    reference = reference || idr;
  }
  // Has to come before pictureFields(), which takes frame_num from nextFrameNum and the picture
  // order from lastIdrFrame.
  if (idr) {
    layer.nextFrameNum = 0;
    layer.lastIdrFrame = frame;
  }
  // Advances on level 0 pictures only, so pictures on higher levels carry the index of the last
  // level 0 picture before them. It wraps after 255.
  if (temporalLevel == 0) layer.tl0PicIdx = layer.tl0Count++ & 0xFF;
  SliceFields base = pictureFields(layer, frame, temporalLevel, idr, reference);

  const uint32_t mbs = layer.widthInMbs * layer.heightInMbs;
  // A negative setting lets the changing slice groups grow with the frame number. The limit on the
  // next line holds the cycle at the largest value the picture size permits.
  uint32_t cycle = picture.changeCycle < 0 ? frame + 1 : static_cast<uint32_t>(picture.changeCycle);
  base.slice_group_change_cycle = std::min(cycle, maxSliceGroupChangeCycle(s.sliceGroups, mbs));
  // The map depends on the change cycle in the header, so it is computed from the limited value. A
  // decoder that derives it from the header gets the same one.
  const std::vector<uint8_t> map =
      sliceGroupMap(s.sliceGroups, layer.widthInMbs, layer.heightInMbs, base.slice_group_change_cycle);
  const std::vector<SlicePlan> slices = planSlices(map, s.sliceGroups.numGroups, picture.slicesPerGroup);
  std::vector<uint32_t> order;
  if (!sliceOrderOf(picture, slices.size(), order, error)) return false;

  bool ok = true;
  if (layer.fromAvcBase) {
    // The slices inside the copied units are not analysed, so refinement slices over them use one
    // plan that covers all macroblocks in raster order.
    SlicePlan whole;
    for (uint32_t mb = 0; mb < mbs; ++mb) whole.mbs.push_back(mb);
    ok = copyAvcBaseUnits(layer, frame, base, units, error) &&
         buildRefinementSlices(layer, picture, base, {whole}, frame, units, error) && takeAvcBasePicture(layer, frame, error);
  } else if (inter) {
    ok = buildInterSlices(layer, picture, base, slices, order, frame, units, error);
  } else if (s.data == MbDataKind::Interlaced) {
    ok = buildFieldLayerSlices(layer, picture, base, frame, units, error);
  } else if (s.avc) {
    ok = buildAvcSlices(layer, picture, base, slices, order, frame, units, error) &&
         buildRefinementSlices(layer, picture, base, slices, frame, units, error);
  } else if (s.data == MbDataKind::Intra) {
    ok = buildIntraSlices(layer, picture, base, slices, order, frame, units, error);
  } else {
    ok = buildScalableSlices(layer, picture, base, slices, order, units, error) &&
         buildRefinementSlices(layer, picture, base, slices, frame, units, error);
  }
  if (!ok) return false;
  // Two IDR pictures in a row must differ in idr_pic_id, so the counter moves on after each one.
  if (idr) ++layer.idrCount;
  // frame_num grows after reference pictures only. A reference with number 0, a non-reference
  // picture and another reference get 0, 1 and 1, and the picture after them gets 2.
  if (reference) layer.nextFrameNum = (layer.nextFrameNum + 1) & ((1u << s.log2MaxFrameNum) - 1);
  return true;
}

// Makes the scalable unit that accompanies a base-layer slice, so that the slice's temporal level
// and priority can be read from a unit header. The payload holds no macroblock data.
bool Synthesizer::companionUnit(const LayerState& layer, const SliceFields& slice, Unit& unit, std::string& error) {
  SliceFields companion = slice;
  const bool idr = slice.slice_type == 2;
  const bool scalableUnit = layer.companion == CompanionKind::ScalableUnit;
  companion.nal.nal_unit_type = !scalableUnit ? h264::NalType::Prefix
                                : idr         ? h264::NalType::ScalableIdrSlice
                                              : h264::NalType::ScalableSlice;
  // The index is written only in companions of the slice type, and only when the layer asks for
  // it.
  companion.nal.tl0_pic_idx_present_flag = scalableUnit && layer.settings.tl0PicIdx;
  h264::BitWriteBuffer bits;
  if (!writeCompanionPayload(*layer.companionSyntax, companion, bits, error)) return false;
  unit.bytes.clear();
  h264::appendNalUnitHeader(companion.nal, unit.bytes);
  h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), unit.bytes);
  unit.type = companion.nal.nal_unit_type;
  // The companion's bytes count as data of the base layer at the slice's temporal level, since
  // they travel with that slice.
  unit.dependencyId = 0;
  unit.temporalLevel = slice.nal.temporal_level;
  unit.layerData = true;
  return true;
}

// Copies the units of one base access unit byte for byte and gives each slice its companion unit.
bool Synthesizer::copyAvcBaseUnits(const LayerState& layer, uint32_t frame, const SliceFields& base,
                                   std::vector<Unit>& units, std::string& error) {
  const AvcAccessUnit& accessUnit = avcBase_.accessUnits[frame % avcBase_.accessUnits.size()];
  for (const std::vector<uint8_t>& bytes : accessUnit.units) {
    const uint32_t type = bytes[0] & 0x1F;
    const bool slice = type == h264::NalType::Slice || type == h264::NalType::IdrSlice;
    Unit copy;
    copy.bytes = bytes;
    copy.type = type;
    copy.temporalLevel = base.nal.temporal_level;
    // Only slices count towards the layer's bit rate; parameter sets, SEI messages and other units
    // are passed on without a companion.
    copy.layerData = slice;
    copy.parameterSet = type == h264::NalType::Sps || type == h264::NalType::Pps;
    if (!slice) {
      units.push_back(std::move(copy));
      continue;
    }
    SliceFields companion = base;
    // The companion takes its reference mark from the copied slice and not from this layer's own
    // rule. A header byte of 0x65, for instance, has type 5 in its low five bits and nal_ref_idc 3
    // above them.
    companion.nal.nal_ref_idc = bytes[0] >> 5;
    companion.slice_type = type == h264::NalType::IdrSlice ? 2 : 0;
    if (!appendWithCompanion(layer, companion, std::move(copy), units, error)) return false;
  }
  return true;
}

// Adds a base-layer slice to the list together with its companion, if the layer has them.
// sliceUnit is moved from, so the caller must not use it afterwards.
bool Synthesizer::appendWithCompanion(const LayerState& layer, const SliceFields& slice, Unit&& sliceUnit,
                                      std::vector<Unit>& units, std::string& error) {
  Unit companion;
  if (layer.companion != CompanionKind::None && !companionUnit(layer, slice, companion, error)) return false;
  // A prefix unit goes before its slice; a companion unit of type 20 or 21 follows it.
  if (layer.companion == CompanionKind::Prefix) units.push_back(std::move(companion));
  units.push_back(std::move(sliceUnit));
  if (layer.companion == CompanionKind::ScalableUnit) units.push_back(std::move(companion));
  return true;
}

// Writes slices with a real header and placeholder bytes instead of macroblock data, for layers
// whose pictures are not modelled.
bool Synthesizer::buildScalableSlices(const LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                      const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order,
                                      std::vector<Unit>& units, std::string& error) {
  for (uint32_t index : order) {
    SliceFields slice = base;
    slice.nal.nal_unit_type = base.slice_type == 2 ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice;
    // Set when the layer has no base to predict from, which is what a negative baseD stands for.
    slice.nal.layer_base_flag = layer.baseD < 0;
    slice.nal.tl0_pic_idx_present_flag = layer.settings.tl0PicIdx;
    slice.first_mb_in_slice = slices[index].firstMb();
    baseIdOf(layer, slice.baseDependencyId, slice.baseQualityLevel);
    applyScalableControls(layer.settings, picture, slice);
    Unit unit;
    if (!placeholderUnit(*layer.syntax, slice, byIndex(picture.sliceBytes, base.nal.temporal_level), unit, error))
      return false;
    units.push_back(std::move(unit));
  }
  return true;
}


// Works out where the base picture lies in this layer's picture, in luma samples. The layer must
// have a base, since baseD is used as an index without a test.
bool Synthesizer::geometryOf(const LayerState& layer, const PictureSettings& picture, LayerGeometry& g,
                             std::string& error) const {
  const LayerSettings& s = layer.settings;
  const LayerState& base = *layers_[static_cast<size_t>(layer.baseD)];
  g.baseWidth = base.widthInMbs * 16;
  g.baseHeight = base.heightInMbs * 16;
  g.width = layer.widthInMbs * 16;
  g.height = layer.heightInMbs * 16;
  g.mode = s.extendedSpatial;
  static constexpr int32_t none[4] = {0, 0, 0, 0};
  // The window comes from the place where the stream carries it: the layer for mode 1, the picture
  // for mode 2, and a window of the full picture size for other modes.
  const int32_t* w = s.extendedSpatial == 1 ? s.picture.window : s.extendedSpatial == 2 ? picture.window : none;
  // Offsets count in steps of two luma samples. A 640-wide picture with left and right offsets of
  // 8 leaves 640 - 2 * 16 = 608. The signed 64-bit type lets oversized offsets give a negative
  // width, which the next check refuses.
  const int64_t width = int64_t{g.width} - 2 * (w[0] + w[2]), height = int64_t{g.height} - 2 * (w[1] + w[3]);
  if (width < g.baseWidth || height < g.baseHeight) {
    error = "layer " + std::to_string(layer.d) + ": the window of the base layer (" + std::to_string(width) + "x" +
            std::to_string(height) + ") is smaller than the base picture or outside the picture";
    return false;
  }
  g.windowX = 2 * w[0];
  g.windowY = 2 * w[1];
  g.windowWidth = static_cast<uint32_t>(width);
  g.windowHeight = static_cast<uint32_t>(height);
  // The phases are coded plus one, so coded 0 means -1 and coded 1 means 0.
  g.chromaPhaseX = static_cast<int32_t>(s.chromaPhasePlus1[0]) - 1;
  g.chromaPhaseY = static_cast<int32_t>(s.chromaPhasePlus1[1]) - 1;
  g.baseChromaPhaseX = static_cast<int32_t>(s.baseChromaPhasePlus1[0]) - 1;
  g.baseChromaPhaseY = static_cast<int32_t>(s.baseChromaPhasePlus1[1]) - 1;
  return true;
}

bool Synthesizer::prepareDecodedPictures(std::string& error) {
  // Constrained intra up-sampling leaves a base of the window's size as it is; the synthesizer
  // models no other case of it.
  auto sameSizeBase = [&](const LayerState& layer) {
    // A layer without a base has nothing to up-sample, so the restriction does not concern it.
    if (layer.baseD < 0) return true;
    LayerGeometry geometry;
    std::string ignored;
    bool same = geometryOf(layer, layer.settings.picture, geometry, ignored) && geometry.type() == 0;
    for (const auto& [frame, picture] : layer.pictures)
      same = same && geometryOf(layer, picture, geometry, ignored) && geometry.type() == 0;
    return same;
  };
  for (auto& layer : layers_) {
    const LayerSettings& s = layer->settings;
    if (layer->fromAvcBase) {
      // The base stream is copied without being decoded, so its samples are known only when a file
      // with its pictures is given.
      layer->decodable = !options_.avcBaseYuvPath.empty();
    } else if (s.data == MbDataKind::Inter || s.data == MbDataKind::Interlaced) {
      layer->decodable = true;
    } else if (s.avc) {
      layer->decodable = s.data == MbDataKind::PcmSkip;
    } else if (s.data == MbDataKind::Intra) {
      layer->decodable = true;
      if (layer->baseD >= 0) {
        const LayerState& base = *layers_[static_cast<size_t>(layer->baseD)];
        if (!base.fromAvcBase && (base.settings.data == MbDataKind::Placeholder || base.interlaced)) {
          error = "data=intra layer " + std::to_string(layer->d) + " predicts from layer " + std::to_string(base.d) +
                  ", whose pictures are not known (placeholder data or field pictures)";
          return false;
        }
        // An intra layer may predict from its base, so its samples are known only if those of the
        // base are. The base's flag is already set here because bases come earlier in layers_.
        layer->decodable = base.decodable;
        LayerGeometry geometry;
        if (!geometryOf(*layer, s.picture, geometry, error)) return false;
        for (const auto& [frame, picture] : layer->pictures) {
          if (!geometryOf(*layer, picture, geometry, error)) return false;
          // With mode 1 the window is part of the parameter set, which is shared by all pictures,
          // so an override for one picture could not be expressed in the stream.
          if (s.extendedSpatial == 1 && !std::equal(picture.window, picture.window + 4, s.picture.window)) {
            error = "layer " + std::to_string(layer->d) + ": with ess=1 the window is the layer's, not a picture's";
            return false;
          }
        }
      }
    }
  }
  auto addOutput = [&](uint32_t d, const std::string& path, Scenario scenario) {
    LayerState* layer = nullptr;
    for (auto& candidate : layers_)
      if (candidate->d == d) layer = candidate.get();
    // Expected pictures are refused for layers filled with placeholder bytes and for the copied
    // base layer.
    if (layer == nullptr || (layer->settings.data == MbDataKind::Placeholder && !layer->fromAvcBase) ||
        layer->fromAvcBase) {
      error = "the expected pictures of layer " + std::to_string(d) +
              " are not known: it needs data=pcm, data=intra or data=inter";
      return false;
    }
    if (!layer->decodable) {
      error = "the expected pictures of layer " + std::to_string(d) +
              " need the pictures of the avc_base layer (-B)";
      return false;
    }
    if ((layer->settings.data == MbDataKind::Inter || layer->settings.data == MbDataKind::Interlaced) &&
        layer->settings.deblocking) {
      error = "the expected pictures of layer " + std::to_string(d) + " assume deblocking off (deblocking=0)";
      return false;
    }
    bool bPictures = layer->settings.picture.bPicture;
    for (const auto& [frame, picture] : layer->pictures) bPictures = bPictures || picture.bPicture;
    if (bPictures) {
      error = "the expected pictures of B pictures (direct prediction) are not computed";
      return false;
    }
    // Follows the chain of intra layers down to the first layer without such a base, because each
    // up-sampled picture on the way feeds the target's samples and must be one the model can
    // compute.
    for (auto* source = layer; source != nullptr;) {
      if (source->settings.constrainedUpsampling && !sameSizeBase(*source)) {
        error = "the expected pictures of constrained intra up-sampling over a base of another size are not computed";
        return false;
      }
      source = source->baseD >= 0 && source->settings.data == MbDataKind::Intra
                   ? layers_[static_cast<size_t>(source->baseD)].get()
                   : nullptr;
    }
    if (scenario.quality >= static_cast<int>(layer->settings.qualityLevels)) {
      error = "layer " + std::to_string(d) + " has no quality level " + std::to_string(scenario.quality);
      return false;
    }
    auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*file) {
      error = "cannot create " + path;
      return false;
    }
    // The file is stored with the number of the pass that will write it, and writeDecodedPicture()
    // compares that number with the current pass.
    layer->outputs.emplace_back(scenarioIndex(scenario), std::move(file));
    return true;
  };
  const bool cuts = !options_.cutPath.empty();
  if (!options_.expectedYuvPath.empty()) {
    int target = -1;
    // The last match wins, so the target is the highest layer whose pictures are known. resolved()
    // finds its default target in the same way.
    for (const auto& layer : layers_)
      if (!layer->fromAvcBase && layer->settings.data != MbDataKind::Placeholder) target = static_cast<int>(layer->d);
    if (target < 0) {
      error = "the expected pictures need a layer with data=pcm, data=intra or data=inter";
      return false;
    }
    Scenario scenario;
    scenario.cuts = cuts;
    if (!addOutput(static_cast<uint32_t>(target), options_.expectedYuvPath, scenario)) return false;
  }
  for (const auto& [d, path] : options_.layerYuvPaths) {
    Scenario scenario;
    scenario.target = static_cast<int>(d);
    scenario.cuts = cuts;
    if (!addOutput(d, path, scenario)) return false;
  }
  for (const auto& [d, q, path] : options_.qualityYuvPaths) {
    Scenario scenario;
    scenario.target = static_cast<int>(d);
    scenario.quality = static_cast<int>(q);
    scenario.cuts = cuts;
    if (!addOutput(d, path, scenario)) return false;
  }
  for (const auto& [d, path] : options_.twinPaths) {
    LayerState* layer = d < layers_.size() ? layers_[d].get() : nullptr;
    // Inter and interlaced layers have their own ways to write a twin, so the checks and the setup
    // further down concern intra layers only.
    if (layer != nullptr && !layer->fromAvcBase && layer->settings.data == MbDataKind::Inter) {
      if (!openInterTwin(*layer, path, error)) return false;
      continue;
    }
    if (layer != nullptr && !layer->fromAvcBase && layer->settings.data == MbDataKind::Interlaced) {
      if (!openFieldTwin(*layer, path, error)) return false;
      continue;
    }
    if (layer == nullptr || layer->settings.data != MbDataKind::Intra) {
      error = "a twin stream is written only for a data=intra layer or a data=inter layer (layer " +
              std::to_string(d) + ")";
      return false;
    }
    if (!layer->decodable) {
      error = "the twin of layer " + std::to_string(d) + " needs the pictures of the avc_base layer (-B)";
      return false;
    }
    if (layer->settings.constrainedUpsampling && !sameSizeBase(*layer)) {
      error = "the twin of a layer with constrained intra up-sampling over a base of another size is not computed";
      return false;
    }
    // The twin is a plain profile 66 stream of this one layer, with its size, level and quantizer.
    // A decoder without scalable tools can read it.
    LayerSetup setup;
    setup.profile = 66;
    setup.level = layer->settings.level;
    setup.widthInMbs = layer->widthInMbs;
    setup.heightInMbs = layer->heightInMbs;
    setup.qp = layer->settings.qp;
    layer->twinSyntax = makeLayerSyntax(setup, error);
    if (!layer->twinSyntax) return false;
    layer->twin = std::make_unique<StreamOutput>();
    if (!layer->twin->open(path, error)) return false;
    // The parameter sets are written once, when the file is opened, so they come before the slices
    // that the writing pass adds.
    for (const std::vector<uint8_t>* unit : {&spsUnit(*layer->twinSyntax), &ppsUnit(*layer->twinSyntax)})
      if (!layer->twin->write(*unit, 4, 0)) {
        error = "writing " + path + " failed";
        return false;
      }
  }
  if (!options_.listingPath.empty()) {
    listing_.open(options_.listingPath, std::ios::trunc);
    if (!listing_) {
      error = "cannot create " + options_.listingPath;
      return false;
    }
  }
  if (!options_.avcBaseYuvPath.empty()) {
    if (!useAvcBase_) {
      error = "-B gives the pictures of an avc_base layer, and the stream has none";
      return false;
    }
    avcBasePictures_.open(options_.avcBaseYuvPath, std::ios::binary);
    // A 4:2:0 macroblock takes 256 luma bytes and 64 for each chroma plane, which makes 384.
    const uint64_t frameSize = uint64_t{avcBase_.widthInMbs} * avcBase_.heightInMbs * 384;
    avcBasePictures_.seekg(0, std::ios::end);
    // Only whole pictures count, as the division drops an incomplete one at the end. A file that
    // did not open gives zero and ends in the error below.
    avcBasePictureCount_ = avcBasePictures_ ? static_cast<uint64_t>(avcBasePictures_.tellg()) / frameSize : 0;
    if (avcBasePictureCount_ == 0) {
      error = "cannot read a picture of the avc_base layer from " + options_.avcBaseYuvPath;
      return false;
    }
  }
  return true;
}

// Called in each pass, but writes only to files registered for the scenario the current pass
// stands for. The planes follow one another without any header, as in a raw planar file.
void Synthesizer::writeDecodedPicture(const LayerState& layer, const Picture& picture) {
  if (outputScenario_ < 0) return;
  for (const auto& [scenario, file] : layer.outputs) {
    if (scenario != outputScenario_) continue;
    for (const auto& plane : picture.planes)
      file->write(reinterpret_cast<const char*>(plane.data()), static_cast<std::streamsize>(plane.size()));
  }
}

// Replaces the negative defaults by the actual layer and quality, so that two scenarios written
// differently but meaning the same compare as equal.
Synthesizer::Scenario Synthesizer::resolved(Scenario scenario) const {
  if (scenario.target < 0)
    for (const auto& layer : layers_)
      if (!layer->fromAvcBase && layer->settings.data != MbDataKind::Placeholder) scenario.target = static_cast<int>(layer->d);
  if (scenario.quality < 0 && scenario.target >= 0)
    scenario.quality = static_cast<int>(layers_[static_cast<size_t>(scenario.target)]->settings.qualityLevels) - 1;
  return scenario;
}

// The pass that writes the expected pictures of a scenario: the written stream's pass for the
// plain one (and for every one when no layer has refinement data), another pass otherwise.
int Synthesizer::scenarioIndex(Scenario scenario) {
  // Quality levels and cuts change the decoded pictures only through refinement data. Without it,
  // the writing pass can serve all outputs.
  if (!refinementData_) return 0;
  const Scenario wanted = resolved(scenario), plain = resolved(Scenario());
  auto same = [](const Scenario& a, const Scenario& b) {
    return a.target == b.target && a.quality == b.quality && a.cuts == b.cuts;
  };
  if (same(wanted, plain)) return 0;
  // Outputs that ask for the same view share one model pass.
  for (size_t k = 0; k < scenarios_.size(); ++k)
    if (same(resolved(scenarios_[k]), wanted)) return static_cast<int>(k) + 1;
  scenarios_.push_back(scenario);
  // The size after the push equals the new index plus one, which is the number run() uses for that
  // pass.
  return static_cast<int>(scenarios_.size());
}

// Provides the base layer's picture for the layers above: the samples from the file if there is
// one, and the intra flags and frame number in any case.
bool Synthesizer::takeAvcBasePicture(LayerState& layer, uint32_t frame, std::string& error) {
  const size_t accessUnit = frame % avcBase_.accessUnits.size();
  const uint32_t width = layer.widthInMbs * 16, height = layer.heightInMbs * 16;
  // On first use in this size the planes are filled with mid-grey, so they hold defined values
  // when no picture file is given.
  if (layer.model.width != width) {
    layer.model.allocate(width, height);
    for (auto& plane : layer.model.planes) std::fill(plane.begin(), plane.end(), uint8_t{128});
  }
  // The base's macroblocks are not parsed, so all of them get one flag that tells whether the
  // access unit as a whole is intra.
  layer.modelIntra.assign(size_t{layer.widthInMbs} * layer.heightInMbs, avcBase_.accessUnits[accessUnit].intra);
  // Upper layers compare this number with their own frame to make sure the model belongs to the
  // current access unit.
  layer.modelFrame = frame;
  if (!avcBasePictures_.is_open()) return true;  // the samples are unknown: no expected pictures above
  const uint64_t frameSize = uint64_t{width} * height * 3 / 2;
  // An earlier read may have left the stream in a failed or end-of-file state, in which a seek and
  // the reads after it would do nothing.
  avcBasePictures_.clear();
  // Starts again from the first picture when the file holds fewer pictures than the base stream
  // has access units.
  avcBasePictures_.seekg(static_cast<std::streamoff>((accessUnit % avcBasePictureCount_) * frameSize));
  for (auto& plane : layer.model.planes)
    avcBasePictures_.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()));
  if (!avcBasePictures_) {
    error = "cannot read picture " + std::to_string(accessUnit) + " of " + options_.avcBaseYuvPath;
    return false;
  }
  return true;
}

// Codes an intra picture with real macroblock data: plans the whole picture once, writes its
// slices from that plan, and keeps the reconstruction as the model for the layers above. The twin
// stream is written from the same plan.
bool Synthesizer::buildIntraSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                   const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order,
                                   uint32_t frame, std::vector<Unit>& units, std::string& error) {
  const LayerSettings& s = layer.settings;
  const uint32_t width = layer.widthInMbs * 16, height = layer.heightInMbs * 16;
  if (layer.source.width != width) layer.source.allocate(width, height);
  if (!samples_.fill(picture.samples, frame, layer.source, error)) return false;
  IntraPictureCoder::Input input;
  input.widthInMbs = layer.widthInMbs;
  input.heightInMbs = layer.heightInMbs;
  input.qp = s.qp;
  input.seed = description_.stream.seed;
  input.dependencyId = layer.d;
  input.frame = frame;
  input.kinds = picture.mbKinds;
  input.residual = picture.residual;
  input.baseMode = s.baseMode;
  input.pcmSamples = &layer.source;
  input.slices = slices;
  Picture texture;
  if (layer.baseD >= 0) {
    const LayerState& baseLayer = *layers_[static_cast<size_t>(layer.baseD)];
    if (!geometryOf(layer, picture, input.geometry, error)) return false;
    // The base may have left this picture out or may have fewer temporal levels. Its model would
    // then show an older frame, which a decoder would not use here.
    if (baseLayer.modelFrame != static_cast<int64_t>(frame)) {
      error = "layer " + std::to_string(layer.d) + ": its base layer has no picture in access unit " +
              std::to_string(frame);
      return false;
    }
    upsampleTexture(baseLayer.model, input.geometry, texture);
    input.hasBase = true;
    // The input points to local and layer pictures instead of owning them. texture is declared
    // before the coder and so outlives it.
    input.texture = &texture;
    input.baseIntra = baseLayer.modelIntra;
  }
  IntraPictureCoder coder;
  if (!coder.plan(input, error)) return false;

  for (uint32_t index : order) {
    SliceFields slice = base;
    slice.nal.nal_unit_type = base.slice_type == 2 ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice;
    slice.slice_type = 2;  // EI: every picture of the layer is intra
    slice.nal.layer_base_flag = layer.baseD < 0;
    slice.nal.tl0_pic_idx_present_flag = s.tl0PicIdx;
    slice.first_mb_in_slice = slices[index].firstMb();
    baseIdOf(layer, slice.baseDependencyId, slice.baseQualityLevel);
    applyScalableControls(s, picture, slice);
    // Signalling the base mode per macroblock makes sense only with a base layer, so the flag
    // stays off for a layer without one.
    slice.adaptivePrediction = layer.baseD >= 0 && s.baseMode == BaseModeRule::Adaptive;
    slice.defaultBaseMode = s.baseMode == BaseModeRule::Inferred;
    slice.smoothedReference = false;
    h264::BitWriteBuffer bits;
    // The order is fixed by the syntax: header, field-coincidence flags, then slice data, all in
    // one bit buffer without alignment in between.
    if (!writeSliceHeader(*layer.syntax, slice, bits, error) || !writeFieldCoincidence(*layer.syntax, slice, bits, error))
      return false;
    coder.writeSliceData(index, false, bits);
    Unit unit;
    h264::appendNalUnitHeader(slice.nal, unit.bytes);
    h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), unit.bytes);
    unit.type = slice.nal.nal_unit_type;
    unit.dependencyId = slice.nal.dependency_id;
    unit.qualityLevel = slice.nal.quality_level;
    unit.temporalLevel = base.nal.temporal_level;
    unit.layerData = true;
    units.push_back(std::move(unit));
  }
  layer.model = coder.reconstruction();
  // Refinement is coded against the intra picture. Its result changes the model only if the
  // current scenario decodes it, so upper layers and outputs see what that decoder would see.
  if (s.refinementData) {
    RefinementInput refinementInput;
    coder.refinementInput(refinementInput);
    RefinementResult result;
    if (!codeRefinement(layer, picture, base, slices, frame, refinementInput, units, result, error)) return false;
    if (result.decoded) applyRefinement(refinementInput, result, layer.model);
  }
  layer.modelIntra.assign(size_t{layer.widthInMbs} * layer.heightInMbs, true);
  layer.modelFrame = frame;
  writeDecodedPicture(layer, layer.model);

  // Limited to the writing pass, since the measuring and model passes build the same pictures and
  // would add them to the twin again.
  if (layer.twin && writing_) {
    // Every twin picture is an IDR picture of the same slices; base-mode macroblocks are I_PCM.
    for (uint32_t index = 0; index < slices.size(); ++index) {
      SliceFields slice;
      slice.nal.nal_unit_type = h264::NalType::IdrSlice;
      slice.nal.nal_ref_idc = 3;
      slice.slice_type = 2;
      slice.first_mb_in_slice = slices[index].firstMb();
      // Successive IDR pictures need different ids, so the twin has a picture counter of its own
      // that wraps at 16 bits.
      slice.idr_pic_id = layer.twinPictures & 0xFFFF;
      slice.deblocking = base.deblocking;  // a deblocked layer has a deblocked twin
      h264::BitWriteBuffer bits;
      if (!writeSliceHeader(*layer.twinSyntax, slice, bits, error)) return false;
      coder.writeSliceData(index, true, bits);
      std::vector<uint8_t> bytes;
      h264::appendNalUnitHeader(slice.nal, bytes);
      h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), bytes);
      if (!layer.twin->write(bytes, 4, 0)) {
        error = "writing the twin stream of layer " + std::to_string(layer.d) + " failed";
        return false;
      }
    }
    ++layer.twinPictures;
  }
  return true;
}

// Codes a picture of an AVC layer whose macroblocks are either raw samples or skipped. For this
// kind of data the decoded picture is tracked in layer.current without a real decoder.
bool Synthesizer::buildAvcSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                 const std::vector<SlicePlan>& slices, const std::vector<uint32_t>& order,
                                 uint32_t frame, std::vector<Unit>& units, std::string& error) {
  const LayerSettings& s = layer.settings;
  const bool idr = base.slice_type == 2;
  const bool pcm = s.data == MbDataKind::PcmSkip;
  const uint32_t lumaWidth = layer.widthInMbs * 16, lumaHeight = layer.heightInMbs * 16;
  if (layer.interlaced) return buildInterlacedSlices(layer, picture, base, frame, units, error);
  if (pcm) {
    if (layer.current.width != lumaWidth) {
      layer.current.allocate(lumaWidth, lumaHeight);
      layer.source.allocate(lumaWidth, lumaHeight);
    }
    // A key picture predicts from the base representation of its reference, other pictures
    // from its refined picture.
    const bool key = base.nal.use_base_prediction_flag && s.refinementData;
    // A skipped macroblock keeps the samples of the reference, so the picture starts as a copy of
    // it and only raw macroblocks are written over it later.
    if (!idr && layer.reference.width == lumaWidth) layer.current = key ? layer.referenceBase : layer.reference;
  }
  std::vector<bool> intra(size_t{layer.widthInMbs} * layer.heightInMbs, false);  // the coded I_PCM macroblocks
  // Pass 0 is the primary picture and the ones after it are redundant copies, so a setting of 2
  // writes the slices three times.
  for (uint32_t redundant = 0; redundant <= picture.redundantPictures; ++redundant) {
    // Redundant copies may have samples of their own, so a decoder that shows one by mistake gives
    // a visibly different picture.
    if (pcm && !samples_.fill(redundant == 0 ? picture.samples : picture.redundantSamples, frame, layer.source, error))
      return false;
    for (uint32_t index : order) {
      const SlicePlan& plan = slices[index];
      SliceFields slice = base;
      slice.nal.nal_unit_type = idr ? h264::NalType::IdrSlice : h264::NalType::Slice;
      slice.first_mb_in_slice = plan.firstMb();
      slice.redundant_pic_cnt = redundant;
      slice.cabacInitIdc = s.cabacInitIdc;
      Unit unit;
      if (!pcm) {
        if (!placeholderUnit(*layer.syntax, slice, byIndex(picture.sliceBytes, base.nal.temporal_level), unit, error) ||
            !appendWithCompanion(layer, slice, std::move(unit), units, error))
          return false;
        continue;
      }
      h264::BitWriteBuffer bits;
      if (!writeSliceHeader(*layer.syntax, slice, bits, error)) return false;
      // An IDR picture has no reference to copy from, so all its macroblocks must be raw samples.
      // In other pictures the listed macroblocks are raw as well.
      std::vector<bool> pcmFlags(plan.mbs.size(), idr || picture.allPcm);
      for (size_t i = 0; i < plan.mbs.size(); ++i)
        for (uint32_t mb : picture.pcmMbs)
          if (mb == plan.mbs[i]) pcmFlags[i] = true;
      if (s.cabac) {
        // The same macroblocks in CABAC (layers with refinement slices in CABAC).
        SliceDataWriter writer(layer.widthInMbs, layer.heightInMbs);
        SliceSyntax syntax;
        syntax.sliceType = idr ? 2 : 0;
        syntax.cabac = true;
        syntax.sliceQp = s.qp;
        syntax.cabacInitIdc = static_cast<int>(s.cabacInitIdc);
        writer.startSlice(syntax, static_cast<int32_t>(index), bits);
        for (size_t i = 0; i < plan.mbs.size(); ++i) {
          MbSyntax m;
          if (pcmFlags[i]) {
            m.mbMode = ModePcm;
            layer.source.readMacroblock(plan.mbs[i], layer.widthInMbs, m.pcm);
          } else {
            m.skipped = true;
          }
          writer.writeMacroblock(plan.mbs[i], m, i + 1 == plan.mbs.size());
        }
        writer.finishSlice();
      } else {
        writePcmSkipSliceData(bits, idr, plan.mbs, pcmFlags, layer.source, layer.widthInMbs);
      }
      // A decoder ignores redundant slices when the primary ones are intact, so only the primary
      // picture updates the model.
      if (redundant == 0) {
        for (size_t i = 0; i < plan.mbs.size(); ++i) intra[plan.mbs[i]] = pcmFlags[i];
        uint8_t samples[384];
        for (size_t i = 0; i < plan.mbs.size(); ++i) {
          if (!pcmFlags[i]) continue;
          layer.source.readMacroblock(plan.mbs[i], layer.widthInMbs, samples);
          layer.current.writeMacroblock(plan.mbs[i], layer.widthInMbs, samples);
        }
      }
      h264::appendNalUnitHeader(slice.nal, unit.bytes);
      h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), unit.bytes);
      unit.type = slice.nal.nal_unit_type;
      unit.temporalLevel = base.nal.temporal_level;
      unit.layerData = true;
      if (!appendWithCompanion(layer, slice, std::move(unit), units, error)) return false;
    }
  }
  if (pcm) {
    layer.modelIntra = intra;
    layer.modelFrame = frame;
    layer.modelReference = base.nal.nal_ref_idc != 0;
    // A layer with refinement slices gives its picture after them (refinePcmPicture).
    if (s.refinementData) return true;
    writeDecodedPicture(layer, layer.current);
    layer.model = layer.current;
    // Only a reference picture becomes the source for later skipped macroblocks; a non-reference
    // picture is output and then forgotten.
    if (layer.modelReference) layer.reference = layer.current;
  }
  return true;
}

// The frame or two fields of an access unit of an interlaced layer, and the pictures a decoder
// outputs for them.
bool Synthesizer::buildInterlacedSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                        uint32_t frame, std::vector<Unit>& units, std::string& error) {
  const bool idr = base.slice_type == 2;
  if (layer.source.width != layer.widthInMbs * 16) layer.source.allocate(layer.widthInMbs * 16, layer.heightInMbs * 16);
  if (!samples_.fill(picture.samples, frame, layer.source, error)) return false;
  std::vector<InterlacedCoder::CodedSlice> coded;
  std::vector<Picture> outputs;
  // Uses the picture's own order if it has one, and otherwise counts frames from the last IDR
  // picture.
  const uint32_t order = picture.poc >= 0 ? static_cast<uint32_t>(picture.poc) : frame - layer.lastIdrFrame;
  if (!layer.interlaced->code(*layer.syntax, picture, base, idr, 4 * order, layer.source, coded, outputs, error))
    return false;
  for (InterlacedCoder::CodedSlice& slice : coded) {
    Unit unit;
    h264::appendNalUnitHeader(slice.fields.nal, unit.bytes);
    h264::appendWithEmulationPrevention(slice.bits.bytes().data(), slice.bits.bytes().size(), unit.bytes);
    unit.type = slice.fields.nal.nal_unit_type;
    unit.temporalLevel = base.nal.temporal_level;
    unit.layerData = true;
    if (!appendWithCompanion(layer, slice.fields, std::move(unit), units, error)) return false;
  }
  // The coder decides which pictures are ready, so this writes as many as it returned, in their
  // given order.
  for (const Picture& output : outputs) writeDecodedPicture(layer, output);
  return true;
}

// Adds the quality levels above 0 of a picture. Raw-sample layers with real refinement data go to
// their own coder; the others get placeholder units per level, slice and fragment.
bool Synthesizer::buildRefinementSlices(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                        const std::vector<SlicePlan>& slices, uint32_t frame, std::vector<Unit>& units,
                                        std::string& error) {
  const LayerSettings& s = layer.settings;
  const bool idr = base.slice_type == 2;
  if (s.refinementData && s.data == MbDataKind::PcmSkip)
    return refinePcmPicture(layer, picture, base, slices, frame, layer.modelIntra, units, error);
  for (uint32_t q = 1; q < s.qualityLevels; ++q) {
    for (const SlicePlan& plan : slices) {
      for (uint32_t fragment = 0; fragment < s.fragments; ++fragment) {
        SliceFields slice = base;
        h264::NalUnitHeader& nal = slice.nal;
        nal.nal_unit_type = idr ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice;
        nal.quality_level = q;
        nal.layer_base_flag = false;
        nal.discardable_flag = byIndex(s.discardable, q) != 0;
        nal.priority_id = std::min<uint32_t>(63, byIndex(s.priority, q) + byIndex(s.priorityByTemporal, nal.temporal_level));
        // With 3 fragments the orders are 0, 1 and 2, and the last-fragment flag is set on 2. A
        // slice in one piece carries neither flag.
        nal.fgs_frag_flag = s.fragments > 1;
        nal.fgs_frag_order = fragment;
        nal.fgs_last_frag_flag = s.fragments > 1 && fragment + 1 == s.fragments;
        nal.tl0_pic_idx_present_flag = s.tl0PicIdx;
        slice.slice_type = 3;
        slice.first_mb_in_slice = plan.firstMb();
        slice.num_mbs_in_slice = static_cast<uint32_t>(plan.mbs.size());
        Unit unit;
        // Level 0 has no refinement, so the first entry of refinementBytes belongs to level 1.
        if (!placeholderUnit(layer.refinementSyntax(), slice, byIndex(picture.refinementBytes, q - 1), unit, error))
          return false;
        units.push_back(std::move(unit));
      }
    }
  }
  return true;
}

// Makes a unit with a valid header and meaningless contents. size is the wished length of the
// whole unit without its start code; when the header needs more than that, the unit is just
// longer.
bool Synthesizer::placeholderUnit(const LayerSyntax& syntax, const SliceFields& slice, uint32_t size, Unit& unit,
                                  std::string& error) {
  h264::BitWriteBuffer bits;
  if (!writeSliceHeader(syntax, slice, bits, error)) return false;
  // Ones up to the byte boundary (a whole byte when aligned): the header's last byte is then
  // never zero, and the placeholder bytes after it need no emulation prevention.
  const uint32_t pad = bits.isByteAligned() ? 8 : 8 - static_cast<uint32_t>(bits.bitCount() & 7);
  // After 13 header bits three ones complete the second byte; after 16 bits a full byte 0xFF
  // follows.
  bits.writeCode((1u << pad) - 1, pad);
  unit.bytes.clear();
  unit.bytes.reserve(size + 16);
  h264::appendNalUnitHeader(slice.nal, unit.bytes);
  h264::appendWithEmulationPrevention(bits.bytes().data(), bits.bytes().size(), unit.bytes);
  // One byte is kept back for the final stop byte: size 100 with 12 header bytes leaves 87 to
  // fill.
  size_t fill = size > unit.bytes.size() + 1 ? size - unit.bytes.size() - 1 : 0;
  // Copies in stretches because the table is a ring: a stretch ends at the table's end and the
  // next one begins at its start.
  while (fill > 0) {
    size_t offset = static_cast<size_t>(placeholderOffset_ % placeholder_.size());
    size_t part = std::min(fill, placeholder_.size() - offset);
    unit.bytes.insert(unit.bytes.end(), placeholder_.begin() + static_cast<std::ptrdiff_t>(offset),
                      placeholder_.begin() + static_cast<std::ptrdiff_t>(offset + part));
    placeholderOffset_ += part;
    fill -= part;
  }
  placeholderOffset_ += 7919;  // a different stretch of the table for the next unit
  unit.bytes.push_back(0x80);  // rbsp_stop_one_bit
  unit.type = slice.nal.nal_unit_type;
  unit.dependencyId = slice.nal.dependency_id;
  unit.temporalLevel = slice.nal.temporal_level;
  unit.qualityLevel = slice.nal.quality_level;
  unit.layerData = true;
  return true;
}

// Adds the SEI messages and raw units that belong at one position. beforeLayer is -1 for the start
// of the access unit or the layer whose units follow, and atEnd selects the units after the last
// access unit.
bool Synthesizer::insertions(uint32_t frame, int beforeLayer, bool atEnd, uint32_t temporalLevel,
                             const std::vector<Unit>& layerUnits, std::vector<Unit>& units, std::string& error) {
  // Sums the sizes of a quality level's units, with four bytes of start code for each, and limits
  // the total so that it fits the 32-bit result.
  auto measured = [&](uint32_t q) {
    uint64_t bytes = 0;
    for (const Unit& unit : layerUnits)
      if (unit.layerData && unit.qualityLevel == q) bytes += unit.bytes.size() + 4;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFEull));
  };
  // Each message gets an SEI unit of its own, which carries the dependency id of the layer it
  // describes.
  auto addSei = [&](const SeiPayload& payload, uint32_t d) {
    Unit unit;
    if (!makeSeiUnit({payload}, unit.bytes, error)) return false;
    unit.type = h264::NalType::Sei;
    unit.dependencyId = d;
    units.push_back(std::move(unit));
    return true;
  };
  // The per-picture messages that a layer asks for.
  if (!atEnd && beforeLayer >= 0 && !layerUnits.empty()) {
    for (const auto& layer : layers_) {
      if (static_cast<int>(layer->d) != beforeLayer) continue;
      if (layer->settings.subSequenceSei) {
        SeiPayload payload;
        payload.kind = SeiKind::SubSequence;
        payload.subSeqLayerNum = static_cast<int>(temporalLevel);
        if (!addSei(payload, layer->d)) return false;
      }
      if (layer->settings.qualityLevelSei) {
        SeiPayload payload;
        payload.kind = SeiKind::QualityLevel;
        payload.dependencyId = layer->d;
        for (uint32_t q = 0; q < layer->settings.qualityLevels; ++q)
          payload.levels.emplace_back(byIndex(layer->settings.qualityLayerValues, q), measured(q));
        if (!addSei(payload, layer->d)) return false;
      }
    }
  }
  for (const SeiInsertion& sei : description_.seis) {
    // At the end only units marked for it are taken. Elsewhere both the frame rule and the layer
    // position must match, so one call does not pick up units meant for another.
    if (atEnd ? !sei.placement.atEnd : (!sei.placement.matches(frame) || sei.placement.beforeLayer != beforeLayer))
      continue;
    SeiPayload payload;
    payload.kind = sei.kind;
    payload.insertion = &sei;
    payload.dependencyId = sei.dependencyId;
    payload.subSeqLayerNum = sei.subSeqLayerNum < 0 ? static_cast<int>(temporalLevel) : sei.subSeqLayerNum;
    if (sei.kind == SeiKind::QualityLevel) {
      // A message without given levels lists all quality levels of its layer with measured sizes.
      if (sei.levels.empty()) {
        for (const auto& layer : layers_)
          if (layer->d == sei.dependencyId)
            for (uint32_t q = 0; q < layer->settings.qualityLevels; ++q)
              payload.levels.emplace_back(byIndex(layer->settings.qualityLayerValues, q), measured(q));
      }
      // A negative size asks for the measured one. The quality level is the entry's position in
      // the list, which equals the number of entries already added.
      for (const auto& [value, bytes] : sei.levels)
        payload.levels.emplace_back(value, bytes < 0 ? measured(static_cast<uint32_t>(payload.levels.size())) : bytes);
    }
    if (!addSei(payload, sei.dependencyId)) return false;
  }
  for (const RawUnit& raw : description_.rawUnits) {
    if (atEnd ? !raw.placement.atEnd : (!raw.placement.matches(frame) || raw.placement.beforeLayer != beforeLayer))
      continue;
    Unit unit;
    unit.bytes = raw.bytes;
    if (unit.bytes.empty()) {
      // Without given bytes the unit is made up from its header fields: reference value 3 and type
      // 5 give 0x65.
      unit.bytes.push_back(static_cast<uint8_t>((raw.referenceIdc << 5) | raw.type));
      if (raw.type == h264::NalType::AccessUnitDelimiter) {
        unit.bytes.push_back(0xF0);  // primary_pic_type 7, then the stop bit
      } else if (raw.type != h264::NalType::EndOfSequence && raw.type != h264::NalType::EndOfStream) {
        while (unit.bytes.size() + 1 < raw.size) unit.bytes.push_back(0xFF);
        // The filling before this stops one byte short of the size, so size 5 gives the header,
        // three bytes of 0xFF and this stop byte. The end-of-sequence and end-of-stream units
        // consist of the header alone.
        unit.bytes.push_back(0x80);
      }
    }
    // Read back from the first byte, so that units given as bytes are counted under the type they
    // really carry.
    unit.type = unit.bytes[0] & 0x1F;
    units.push_back(std::move(unit));
  }
  return true;
}

namespace {

// Rounds to the nearest kilobit and limits the result to 16 bits: 125000 bytes in one second give
// 1000.
uint32_t kbitPerSecond(uint64_t bytes, double seconds) {
  // Written as a negated comparison so that a duration that is not a number also gives zero.
  if (!(seconds > 0.0)) return 0;
  double rate = static_cast<double>(bytes) * 8.0 / 1000.0 / seconds;
  return static_cast<uint32_t>(std::min(65535.0, std::floor(rate + 0.5)));
}

// A layer of the message while it is being put together. Dependencies are kept as triples of
// dependency id, temporal level and quality level, because the final layer numbers are known only
// after removals.
struct SeiLayerEntry {
  ScalabilityLayer layer;
  uint32_t d = 0, t = 0, q = 0;
  std::vector<std::array<uint32_t, 3>> dependencies;
  bool removed = false;
};

// Reads whether information is written in the layer itself or taken from another one: "1" means
// present, and "src:2" means absent with a delta of 2. Other text is refused.
bool sourceDelta(const std::string& value, bool& present, uint32_t& delta) {
  if (value == "1") {
    present = true;
    return true;
  }
  uint64_t parsed = 0;
  if (value.rfind("src:", 0) != 0 || !parseUnsigned(value.substr(4), parsed) || parsed > 0xFFFF) return false;
  present = false;
  delta = static_cast<uint32_t>(parsed);
  return true;
}

// Applies the changes from one override line in turn. A refused value ends the whole run, so it
// does not matter that some fields may already have changed.
bool applySeiLayerOverride(const SeiLayerOverride& change, SeiLayerEntry& entry, std::string& error) {
  ScalabilityLayer& layer = entry.layer;
  for (const auto& field : change.fields) {
    // Named references rather than a structured binding: clang 14 cannot capture bindings.
    const auto& key = field.first;
    const auto& value = field.second;
    uint64_t number = 0;
    bool isNumber = parseUnsigned(value, number);
    auto bad = [&]() {
      error = "line " + std::to_string(change.line) + ": bad value '" + value + "' for " + key;
      return false;
    };
    // The target is written only if the value is a number that fits 16 bits.
    auto field16 = [&](uint32_t& target) {
      if (!isNumber || number > 0xFFFF) return false;
      target = static_cast<uint32_t>(number);
      return true;
    };
    bool ok = true;
    if (key == "avg_bitrate") ok = field16(layer.avg_bitrate);
    else if (key == "max_bitrate") ok = field16(layer.max_bitrate_layer);
    else if (key == "max_bitrate_picture") ok = field16(layer.max_bitrate_decoded_picture);
    else if (key == "calc_window") ok = field16(layer.max_bitrate_calc_window);
    else if (key == "constant_frm_bitrate") {
      ok = isNumber && number <= 3;
      layer.constant_frm_bitrate_idc = static_cast<uint32_t>(number);
    } else if (key == "fps") {
      char* end = nullptr;
      double fps = std::strtod(value.c_str(), &end);
      // The rate is stored in 1/256 frames per second in 16 bits: 25 becomes 6400, and the bound
      // refuses rates that would round above 65535.
      ok = end != nullptr && *end == '\0' && fps >= 0.0 && fps * 256.0 < 65535.5;
      layer.avg_frm_rate = static_cast<uint32_t>(std::lround(fps * 256.0));
    } else if (key == "width" || key == "height") {
      // Sizes are given in samples and must be whole macroblocks: 352 is stored as 352 / 16 - 1 =
      // 21.
      ok = isNumber && number >= 16 && number % 16 == 0;
      (key == "width" ? layer.frm_width_in_mbs_minus1 : layer.frm_height_in_mbs_minus1) =
          static_cast<uint32_t>(number / 16 - 1);
    } else if (key == "profile" || key == "level") {
      ok = isNumber && number <= 255;
      (key == "profile" ? layer.layer_profile_idc : layer.layer_level_idc) = static_cast<uint32_t>(number);
    } else if (key == "priority") {
      ok = isNumber && number <= 63;
      layer.simple_priority_id = static_cast<uint32_t>(number);
    } else if (key == "discardable" || key == "exact_interlayer" || key == "bitrate_info" || key == "remove") {
      ok = isNumber && number <= 1;
      if (key == "discardable") layer.discardable_flag = number != 0;
      if (key == "exact_interlayer") layer.exact_interlayer_pred_flag = number != 0;
      if (key == "bitrate_info") layer.bitrate_info_present_flag = number != 0;
      if (key == "remove") entry.removed = number != 0;
    } else if (key == "profile_info") {
      ok = sourceDelta(value, layer.profile_level_info_present_flag, layer.profile_level_info_src_layer_id_delta);
    } else if (key == "frm_rate_info") {
      ok = sourceDelta(value, layer.frm_rate_info_present_flag, layer.frm_rate_info_src_layer_id_delta);
    } else if (key == "frm_size_info") {
      ok = sourceDelta(value, layer.frm_size_info_present_flag, layer.frm_size_info_src_layer_id_delta);
    } else if (key == "dependency_info") {
      ok = sourceDelta(value, layer.layer_dependency_info_present_flag, layer.layer_dependency_info_src_layer_id_delta);
    } else if (key == "parameter_sets") {
      ok = sourceDelta(value, layer.init_parameter_sets_info_present_flag,
                       layer.init_parameter_sets_info_src_layer_id_delta);
    } else if (key == "deps") {
      // A given list replaces the derived dependencies completely, and "none" leaves it empty.
      entry.dependencies.clear();
      if (value != "none") {
        std::vector<std::string> items;
        size_t start = 0;
        // The comparison includes the end of the text, so a trailing comma gives an empty item,
        // which then fails the test for three numbers.
        while (start <= value.size()) {
          size_t comma = value.find(',', start);
          items.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        for (const std::string& item : items) {
          std::vector<uint32_t> levels;
          std::string spaced = item;
          // Turns the dots of one item into commas so that the list parser can read it: "1.0.2"
          // becomes the three numbers 1, 0 and 2.
          std::replace(spaced.begin(), spaced.end(), '.', ',');
          if (!parseUnsignedList(spaced, levels) || levels.size() != 3 || levels[0] > 7 || levels[1] > 7 ||
              levels[2] > 3)
            return bad();
          entry.dependencies.push_back({levels[0], levels[1], levels[2]});
        }
      }
    }
    if (!ok) return bad();
  }
  return true;
}

}  // namespace

// Describes each combination of layer, temporal level and quality level in three steps: derive an
// entry from the settings and measured sizes, apply the overrides, then number the remaining
// entries and resolve their dependencies. In the measuring pass the rates are not known yet.
bool Synthesizer::scalabilitySeiUnit(Unit& unit, std::string& error) {
  const double seconds = frames_ / description_.stream.frameRate;
  std::vector<SeiLayerEntry> entries;
  for (const auto& layer : layers_) {
    const LayerSettings& s = layer->settings;
    for (uint32_t t = 0; t <= layer->topTemporalLevel; ++t) {
      for (uint32_t q = 0; q < s.qualityLevels; ++q) {
        SeiLayerEntry entry;
        // A quality enhancement of the AVC layer is announced as its quality level.
        const uint32_t d = nalDependencyId(*layer);
        const uint32_t ql = q + s.avcQuality;
        entry.d = d;
        entry.t = t;
        entry.q = ql;
        ScalabilityLayer& l = entry.layer;
        l.simple_priority_id = std::min<uint32_t>(63, byIndex(s.priority, q) + byIndex(s.priorityByTemporal, t));
        l.discardable_flag = byIndex(s.discardable, q) != 0;
        l.temporal_level = t;
        l.dependency_id = d;
        l.quality_level = ql;
        // Refinement of an AVC layer is coded with the scalable parameter sets, so its levels
        // above 0 are announced with that profile.
        l.layer_profile_idc = (q > 0 && s.avc) ? 83 : layer->profile;
        l.layer_level_idc = layer->fromAvcBase ? avcBase_.level : s.level;
        l.avg_bitrate = kbitPerSecond(measured_.bytes[d][t][ql], seconds);
        // The largest window covers about one second, so its bytes are converted with a duration
        // of 1.
        l.max_bitrate_layer = kbitPerSecond(measured_.maxWindowBytes[d][t][ql], 1.0);
        l.max_bitrate_decoded_picture = l.max_bitrate_layer;
        // Each temporal level doubles the frame rate: at 30 frames per second with top level 2,
        // level 0 has 7.5, stored as 1920. t never exceeds the stream's top level, so the shift is
        // not negative.
        double frameRate = description_.stream.frameRate / static_cast<double>(1u << (topTemporalLevel_ - t));
        l.avg_frm_rate = static_cast<uint32_t>(std::min(65535L, std::lround(frameRate * 256.0)));
        l.frm_width_in_mbs_minus1 = layer->widthInMbs - 1;
        l.frm_height_in_mbs_minus1 = layer->heightInMbs - 1;
        const bool refinementSets = q > 0 && layer->refinement;
        const LayerSetup& setup = refinementSets ? layer->refinementSetup : layer->setup;
        l.init_seq_parameter_set_id_delta = {layer->fromAvcBase && !refinementSets ? 0 : setup.spsId};
        l.init_pic_parameter_set_id_delta = {layer->fromAvcBase && !refinementSets ? 0 : setup.ppsId};
        // A refinement level depends on the level just below it. A lowest quality level depends on
        // the next lower temporal level and on the base layer, where these exist.
        if (ql > 0) {
          entry.dependencies.push_back({d, t, ql - 1});
        } else {
          if (t > 0) entry.dependencies.push_back({d, t - 1, 0});
          if (layer->baseD >= 0) {
            const LayerState& base = *layers_[static_cast<size_t>(layer->baseD)];
            // The base may have fewer temporal levels than this layer, in which case its highest
            // one is named.
            entry.dependencies.push_back(
                {nalDependencyId(base), std::min(t, base.topTemporalLevel), layer->baseQ + base.settings.avcQuality});
          }
        }
        entries.push_back(entry);
      }
    }
  }
  // Runs before the numbering, so a removed entry leaves no hole in the layer ids. An override for
  // a layer that does not exist is an error.
  for (const SeiLayerOverride& change : description_.seiLayers) {
    bool found = false;
    for (SeiLayerEntry& entry : entries) {
      if (entry.d != change.dependencyId || entry.t != change.temporalLevel || entry.q != change.qualityLevel) continue;
      found = true;
      if (!applySeiLayerOverride(change, entry, error)) return false;
    }
    if (!found) {
      error = "line " + std::to_string(change.line) + ": the stream has no layer (" +
              std::to_string(change.dependencyId) + "," + std::to_string(change.temporalLevel) + "," +
              std::to_string(change.qualityLevel) + ")";
      return false;
    }
  }
  SeiPayload payload;
  payload.scalability = true;
  std::map<std::array<uint32_t, 3>, uint32_t> indexOf;
  for (SeiLayerEntry& entry : entries) {
    if (entry.removed) continue;
    const uint32_t index = static_cast<uint32_t>(payload.layers.size());
    indexOf[{entry.d, entry.t, entry.q}] = index;
    entry.layer.layer_id = index;
    // The list is rebuilt from the triples, now that the ids are fixed.
    entry.layer.directly_dependent_layers_id_delta.clear();
    for (const auto& dependency : entry.dependencies) {
      // Looks among the entries numbered so far, so a dependency on a removed or later one is
      // dropped. The stored value is the distance back: entry 5 depending on entry 3 gives 2.
      auto it = indexOf.find(dependency);
      if (it != indexOf.end()) entry.layer.directly_dependent_layers_id_delta.push_back(index - it->second);
    }
    payload.layers.push_back(entry.layer);
  }
  if (payload.layers.empty()) {
    error = "the scalability information has no layer left";
    return false;
  }
  if (!makeSeiUnit({payload}, unit.bytes, error)) return false;
  unit.type = h264::NalType::Sei;
  return true;
}

}  // namespace synth
