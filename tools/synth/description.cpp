/*
 * Turns the text of a stream description into settings for the stream, its layers, pictures, SEI
 * messages and raw units, and refuses text that breaks the format or combines settings that do not
 * go together. parseDescription splits a line into a keyword and key=value fields; the reader for
 * that keyword takes the keys it knows by name, and what is left over is refused or kept as
 * picture or sei_layer keys. The readers report problems by throwing DescriptionError, which
 * parseDescription turns into false and a message, while the public helpers return bool. Layer
 * lines must come in order of d and before the picture lines that name them, because lookups go
 * through the layers stored so far.
 */
#include "description.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace synth {

// An end placement matches no access unit, so a caller has to look at atEnd itself. A period
// matches 0 and its multiples (period 4: 0, 4, 8), and the test for zero keeps the modulo from
// dividing by zero.
bool Placement::matches(uint32_t frame) const {
  if (atEnd) return false;
  if (everyFrame) return true;
  if (period != 0 && frame % period == 0) return true;
  for (uint32_t f : frames)
    if (f == frame) return true;
  return false;
}

// Reads a non-negative number with an optional suffix K, M or G in powers of 1000: "10K" gives
// 10000. Base 0 lets strtoull take 0x for hexadecimal and a leading 0 for octal, so "010" is 8. On
// failure value is left untouched, so callers can keep a default in it.
bool parseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  std::string digits = text;
  uint64_t scale = 1;
  char last = digits.back();
  if (last == 'K' || last == 'k') scale = 1000;
  if (last == 'M' || last == 'm') scale = 1000 * 1000;
  if (last == 'G' || last == 'g') scale = 1000ull * 1000 * 1000;
  if (scale != 1) digits.pop_back();
  // strtoull would accept a minus sign and wrap the number into a huge one, so signs are refused
  // here. The empty test catches a lone suffix such as "K".
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(digits.c_str(), &end, 0);
  // Text left after the digits, as in "12x" or "1.5", makes the whole value invalid.
  if (end == nullptr || *end != '\0') return false;
  value = parsed * scale;
  return true;
}

// Reads comma-separated numbers that fit 32 bits. An empty item between commas fails ("1,,2"), but
// one trailing comma passes because getline gives no item after it: "1,2," gives 1 and 2. Empty
// text fails, so a list that succeeds has at least one value. After a failure values may hold the
// items read before it.
bool parseUnsignedList(const std::string& text, std::vector<uint32_t>& values) {
  values.clear();
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    uint64_t value = 0;
    if (!parseUnsigned(item, value) || value > 0xFFFFFFFFull) return false;
    values.push_back(static_cast<uint32_t>(value));
  }
  return !values.empty();
}

namespace {

// The largest placeholder slice the synthesizer writes.
constexpr uint32_t MaxUnitBytes = 64u << 20;

// Carries a finished message from the readers up to parseDescription, which catches this type. It
// does not derive from std::exception, so a handler for that type lets it pass.
struct DescriptionError {
  std::string message;
};

// Ends the reading of the description from whatever depth it is called at. With [[noreturn]] it
// can close a chain of conditions without a return after it. What was stored before the call stays
// stored.
[[noreturn]] void fail(int line, const std::string& message) {
  throw DescriptionError{"line " + std::to_string(line) + ": " + message};
}

// Splits without judging the parts: empty text gives no part, an empty part in the middle is kept
// ("a,,b" gives three), and a trailing separator adds none ("a," gives one). The callers test the
// counts and contents.
std::vector<std::string> splitList(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, separator)) parts.push_back(item);
  return parts;
}

// The key=value fields of one line, consumed one by one; whatever is left is unknown.
class LineFields {
 public:
  // The line number is kept for the messages about values that are read later.
  LineFields(int line, KeyValues fields) : line_(line), fields_(std::move(fields)) {}

  int line() const { return line_; }

  // Removes the first field of that name and hands over its value. A key given twice leaves its
  // second copy behind, and finish() then reports it as unknown, so on such lines a repeated key
  // cannot silently replace the first.
  bool take(const std::string& key, std::string& value) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
      if (it->first == key) {
        value = it->second;
        // Erasing invalidates the iterator, so the loop has to be left here.
        fields_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Every value of a key that may repeat.
  std::vector<std::string> takeAll(const std::string& key) {
    // take() removes the first match, so calling it until it fails keeps the order of the line and
    // leaves no copy for finish() to refuse.
    std::vector<std::string> values;
    std::string value;
    while (take(key, value)) values.push_back(value);
    return values;
  }
  // A missing key leaves the default in target, so range checks that a caller makes afterwards
  // cover the default as well. maximum must fit T, or the cast would cut the value.
  template <typename T>
  void number(const std::string& key, T& target, uint64_t maximum) {
    std::string value;
    if (!take(key, value)) return;
    uint64_t parsed = 0;
    if (!parseUnsigned(value, parsed) || parsed > maximum)
      fail(line_, "bad value '" + value + "' for " + key + " (at most " + std::to_string(maximum) + ")");
    target = static_cast<T>(parsed);
  }
  // Starts from the current value, so a missing key keeps the flag; a number above 1 fails in
  // number().
  void flag(const std::string& key, bool& target) {
    uint32_t value = target ? 1 : 0;
    number(key, value, 1);
    target = value != 0;
  }
  // A missing key keeps the old list; a given one replaces it whole, since parseUnsignedList
  // clears first.
  void list(const std::string& key, std::vector<uint32_t>& target) {
    std::string value;
    if (!take(key, value)) return;
    if (!parseUnsignedList(value, target)) fail(line_, "bad list '" + value + "' for " + key);
  }
  void text(const std::string& key, std::string& target) {
    std::string value;
    if (take(key, value)) target = value;
  }
  // Hands over the fields that nobody took and leaves none here, so it belongs after the last
  // take. The caller then has to check the names itself, as finish() has nothing left to find.
  KeyValues rest() { return std::move(fields_); }
  // Has to come after the reader has taken its keys: a field still present is unknown to the
  // reader or a repeated one.
  void finish(const std::string& keyword) {
    if (!fields_.empty()) fail(line_, "unknown key '" + fields_.front().first + "' for " + keyword);
  }

 private:
  int line_;
  KeyValues fields_;
};

// Reads where an inserted unit goes, for the sei and unit lines alike. Without at= that is access
// unit 0. The value is tried as the words all and end, then as every:N, then as a list, so a
// misspelled word is reported as a bad list.
Placement readPlacement(LineFields& fields) {
  Placement placement;
  std::string at;
  if (fields.take("at", at)) {
    if (at == "all") {
      placement.everyFrame = true;
    } else if (at == "end") {
      placement.atEnd = true;
    } else if (at.rfind("every:", 0) == 0) {
      // The prefix "every:" has six characters, so substr(6) is the number. Zero is refused
      // because Placement::matches takes a period of 0 to mean that none is set.
      uint64_t period = 0;
      if (!parseUnsigned(at.substr(6), period) || period == 0 || period > 0xFFFFFFFFull)
        fail(fields.line(), "bad period in at=" + at);
      placement.period = static_cast<uint32_t>(period);
    } else if (!parseUnsignedList(at, placement.frames)) {
      fail(fields.line(), "bad access unit list at=" + at);
    }
  } else {
    placement.frames = {0};
  }
  // -1 stands for no layer named. readSei replaces it for the quality_level and sub_seq types.
  int before = -1;
  std::string value;
  if (fields.take("before", value)) {
    uint64_t d = 0;
    if (!parseUnsigned(value, d) || d > 7) fail(fields.line(), "bad layer before=" + value);
    before = static_cast<int>(d);
  }
  placement.beforeLayer = before;
  return placement;
}

// Returns false on a bad value instead of throwing, so that applyPictureKey can supply the
// message. "flat:128" sets the level to 128, while plain "flat" keeps the flatValue already in
// source.
bool readSampleSource(const std::string& value, SampleSource& source) {
  if (value.rfind("flat:", 0) == 0) {
    uint64_t level = 0;
    if (!parseUnsigned(value.substr(5), level) || level > 255) return false;
    source.pattern = "flat";
    source.flatValue = static_cast<uint32_t>(level);
    return true;
  }
  // The pattern is set before the path is tested, so an empty path fails with source already
  // changed.
  if (value.rfind("yuv:", 0) == 0) {
    source.pattern = "yuv";
    source.yuvPath = value.substr(4);
    return !source.yuvPath.empty();
  }
  if (value == "gradient" || value == "noise" || value == "checker" || value == "mbindex" || value == "flat") {
    source.pattern = value;
    return true;
  }
  return false;
}

void readStream(LineFields& fields, StreamSettings& stream) {
  fields.number("frames", stream.frames, 1u << 24);
  fields.number("gop", stream.gop, 64);
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4. Zero would
  // pass that test, so it is refused separately.
  if (stream.gop == 0 || (stream.gop & (stream.gop - 1)) != 0) fail(fields.line(), "gop must be a power of two");
  fields.number("idr_period", stream.idrPeriod, 1u << 24);
  std::string fps;
  if (fields.take("fps", fps)) {
    char* end = nullptr;
    stream.frameRate = std::strtod(fps.c_str(), &end);
    // Written as !(x > 0.0) so that NaN, for which the comparison is false, is refused along with
    // zero and negative rates. An empty value parses as 0 and fails here too.
    if (end == nullptr || *end != '\0' || !(stream.frameRate > 0.0) || stream.frameRate > 240.0)
      fail(fields.line(), "bad fps '" + fps + "'");
  }
  std::string startCode;
  if (fields.take("start_code", startCode)) {
    if (startCode == "4") stream.startCode = StartCodeRule::Four;
    else if (startCode == "3") stream.startCode = StartCodeRule::Three;
    else if (startCode == "mixed") stream.startCode = StartCodeRule::Mixed;
    else fail(fields.line(), "start_code must be 3, 4 or mixed");
  }
  fields.number("trailing_zeros", stream.trailingZeros, 1024);
  fields.number("trailing_zeros_end", stream.trailingZerosEnd, 1024);
  // The maximum ~0ull admits the full 64-bit range, so seed and targetSize have to be 64-bit
  // fields or number() would cut the value.
  fields.number("seed", stream.seed, ~0ull);
  fields.number("size", stream.targetSize, ~0ull);
  std::string sei;
  if (fields.take("scalability_sei", sei)) {
    // -1 leaves the choice open, while 0 and 1 fix it.
    if (sei == "auto") stream.scalabilitySei = -1;
    else if (sei == "1") stream.scalabilitySei = 1;
    else if (sei == "0") stream.scalabilitySei = 0;
    else fail(fields.line(), "scalability_sei must be 0, 1 or auto");
  }
  fields.text("avc_base", stream.avcBase);
  fields.flag("repeat_parameter_sets", stream.repeatParameterSets);
  fields.finish("stream");
}

// Reads a layer line in two parts: first the layer's own keys, then the leftovers as picture
// defaults. Ranges of single values are checked as they are read; most rules that tie several
// settings together wait for checkLayer, which the caller runs afterwards.
void readLayer(LineFields& fields, LayerSettings& layer) {
  fields.number("d", layer.dependencyId, 7);
  // The default kind follows d, so this has to stand after d is read and before kind= can change
  // it: layer 0 is AVC, the others are scalable. Layer 0 may be made scalable, but an AVC layer
  // above it is refused below.
  layer.avc = layer.dependencyId == 0;
  std::string kind;
  if (fields.take("kind", kind)) {
    if (kind == "avc") layer.avc = true;
    else if (kind == "scalable") layer.avc = false;
    else fail(fields.line(), "kind must be avc or scalable");
  }
  if (layer.avc && layer.dependencyId != 0) fail(fields.line(), "only layer 0 can be an AVC layer");
  // The settings count macroblocks while the keys count luma samples. Converting the current
  // values first lets a missing key pass through the same checks. width=352 is stored as 22
  // macroblocks; width=360 is refused because 360 % 16 is 8.
  uint32_t width = layer.widthInMbs * 16, height = layer.heightInMbs * 16;
  fields.number("width", width, 16 * 1024);
  fields.number("height", height, 16 * 1024);
  if (width == 0 || height == 0 || width % 16 != 0 || height % 16 != 0)
    fail(fields.line(), "width and height must be non-zero multiples of 16");
  layer.widthInMbs = width / 16;
  layer.heightInMbs = height / 16;
  fields.number("temporal_levels", layer.temporalLevels, 7);
  fields.number("quality", layer.qualityLevels, 4);
  // number() tests the upper bound alone, so zero needs its own test here and for the other counts
  // below.
  if (layer.qualityLevels == 0) fail(fields.line(), "quality must be 1 to 4");
  fields.number("fragments", layer.fragments, 4);
  if (layer.fragments == 0) fail(fields.line(), "fragments must be 1 to 4");
  std::string companion;
  if (fields.take("companion", companion)) {
    if (companion == "prefix") layer.companion = CompanionKind::Prefix;
    else if (companion == "scalable") layer.companion = CompanionKind::ScalableUnit;
    else if (companion == "none") layer.companion = CompanionKind::None;
    else fail(fields.line(), "companion must be prefix, scalable or none");
  }
  std::string base;
  if (fields.take("base", base)) {
    // A base has to lie below this layer, so layer 0 accepts none and no number. parseDescription
    // later uses the number as an index into the stored layers.
    uint64_t value = 0;
    if (base == "none") layer.baseLayer = -1;
    else if (parseUnsigned(base, value) && value < layer.dependencyId) layer.baseLayer = static_cast<int>(value);
    else fail(fields.line(), "base must be a lower layer or none");
  }
  std::string baseQuality;
  if (fields.take("base_q", baseQuality)) {
    uint64_t value = 0;
    // 3 is a general limit. Whether the base layer has that many quality levels is tested at the
    // end of parseDescription.
    if (!parseUnsigned(baseQuality, value) || value > 3) fail(fields.line(), "base_q must be 0 to 3");
    layer.baseQuality = static_cast<int>(value);
  }
  fields.number("profile", layer.profile, 255);
  fields.number("level", layer.level, 255);
  std::string reference;
  if (fields.take("ref", reference)) {
    if (reference == "below_top") layer.reference = ReferenceRule::BelowTop;
    else if (reference == "key") layer.reference = ReferenceRule::KeyOnly;
    else if (reference == "all") layer.reference = ReferenceRule::All;
    else if (reference == "none") layer.reference = ReferenceRule::None;
    else fail(fields.line(), "ref must be below_top, key, all or none");
  }
  fields.number("ref_idc", layer.referenceIdc, 3);
  if (layer.referenceIdc == 0) fail(fields.line(), "ref_idc must be 1 to 3");
  fields.list("discardable", layer.discardable);
  fields.list("priority", layer.priority);
  fields.list("priority_t", layer.priorityByTemporal);
  // parseUnsignedList lets through whatever fits 32 bits, so the range of the list's values has to
  // be tested here.
  for (uint32_t p : layer.priority)
    if (p > 63) fail(fields.line(), "priority values are 0 to 63");
  fields.flag("tl0_pic_idx", layer.tl0PicIdx);
  fields.flag("use_base_prediction", layer.useBasePrediction);
  fields.number("avc_quality", layer.avcQuality, 3);
  if (layer.avcQuality > 0 && layer.avc) fail(fields.line(), "avc_quality needs a scalable layer");
  std::string data;
  if (fields.take("data", data)) {
    if (data == "placeholder") layer.data = MbDataKind::Placeholder;
    else if (data == "pcm") layer.data = MbDataKind::PcmSkip;
    else if (data == "intra") layer.data = MbDataKind::Intra;
    else if (data == "inter") layer.data = MbDataKind::Inter;
    else if (data == "interlaced") layer.data = MbDataKind::Interlaced;
    else fail(fields.line(), "data must be placeholder, pcm, intra, inter or interlaced");
  }
  if (layer.data == MbDataKind::PcmSkip && !layer.avc) fail(fields.line(), "data=pcm needs an AVC layer");
  if (layer.data == MbDataKind::Intra && layer.avc) fail(fields.line(), "data=intra needs a scalable layer");
  std::string baseMode;
  if (fields.take("base_mode", baseMode)) {
    if (baseMode == "adaptive") layer.baseMode = BaseModeRule::Adaptive;
    else if (baseMode == "default") layer.baseMode = BaseModeRule::Inferred;
    else if (baseMode == "off") layer.baseMode = BaseModeRule::Off;
    else fail(fields.line(), "base_mode must be adaptive, default or off");
  }
  fields.number("ess", layer.extendedSpatial, 2);
  // Reads two values into target[0] and target[1]. Colons become commas so that parseUnsignedList
  // can do the work: "1:0" is read as "1,0". Both values are checked before target is written.
  auto pair = [&](const char* key, uint32_t* target) {
    std::string value;
    if (!fields.take(key, value)) return;
    std::vector<uint32_t> values;
    std::string listed = value;
    std::replace(listed.begin(), listed.end(), ':', ',');
    if (!parseUnsignedList(listed, values) || values.size() != 2 || values[0] > 3 || values[1] > 3)
      fail(fields.line(), std::string(key) + " is X:Y with values 0 to 3");
    target[0] = values[0];
    target[1] = values[1];
  };
  pair("chroma_phase", layer.chromaPhasePlus1);
  pair("base_chroma_phase", layer.baseChromaPhasePlus1);
  std::string interLayer;
  if (fields.take("il_deblocking", interLayer)) {
    uint64_t idc = 0;
    if (!parseUnsigned(interLayer, idc) || idc > 4) fail(fields.line(), "il_deblocking must be 0 to 4");
    layer.interLayerDeblocking = static_cast<int>(idc);
  }
  // parseUnsigned refuses signs, so these offsets go through strtol. The end test turns away
  // trailing text; the empty test is needed because strtol on an empty value stops at the
  // terminator and returns 0, which would pass as a valid offset.
  auto offset = [&](const char* key, int32_t& target) {
    std::string value;
    if (!fields.take(key, value)) return;
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || value.empty() || parsed < -6 || parsed > 6)
      fail(fields.line(), std::string(key) + " must be -6 to 6");
    target = static_cast<int32_t>(parsed);
  };
  offset("il_alpha", layer.interLayerAlpha);
  offset("il_beta", layer.interLayerBeta);
  fields.flag("constrained_upsampling", layer.constrainedUpsampling);
  std::string entropy;
  if (fields.take("entropy", entropy)) {
    if (entropy == "cavlc") layer.cabac = false;
    else if (entropy == "cabac") layer.cabac = true;
    else fail(fields.line(), "entropy must be cavlc or cabac");
  }
  fields.number("cabac_init_idc", layer.cabacInitIdc, 2);
  fields.flag("constrained_intra", layer.constrainedIntraPred);
  fields.flag("weighted_pred", layer.weightedPred);
  std::string rewrite;
  if (fields.take("rewrite", rewrite)) {
    if (rewrite == "0") layer.rewrite = RewriteRule::Off;
    else if (rewrite == "1") layer.rewrite = RewriteRule::On;
    else if (rewrite == "adaptive") layer.rewrite = RewriteRule::Adaptive;
    else fail(fields.line(), "rewrite must be 0, 1 or adaptive");
  }
  std::string motionPrediction;
  if (fields.take("motion_prediction", motionPrediction)) {
    if (motionPrediction == "adaptive") layer.motionPrediction = MotionPredictionRule::Adaptive;
    else if (motionPrediction == "default") layer.motionPrediction = MotionPredictionRule::Default;
    else if (motionPrediction == "off") layer.motionPrediction = MotionPredictionRule::Off;
    else fail(fields.line(), "motion_prediction must be adaptive, default or off");
  }
  std::string residualPrediction;
  if (fields.take("residual_prediction", residualPrediction)) {
    if (residualPrediction == "adaptive") layer.residualPrediction = ResidualPredictionRule::Adaptive;
    else if (residualPrediction == "inferred") layer.residualPrediction = ResidualPredictionRule::Inferred;
    else if (residualPrediction == "off") layer.residualPrediction = ResidualPredictionRule::Off;
    else fail(fields.line(), "residual_prediction must be adaptive, inferred or off");
  }
  fields.flag("smoothed_ref", layer.smoothedReference);
  fields.flag("base_pred_weights", layer.basePredWeights);
  fields.flag("four_tap", layer.fourTap);
  std::string rdco;
  if (fields.take("rdco", rdco)) {
    // The colon-to-comma step again; the flags B, Y, C and D land in rdco[0] to rdco[3].
    std::vector<uint32_t> values;
    std::replace(rdco.begin(), rdco.end(), ':', ',');
    if (!parseUnsignedList(rdco, values) || values.size() != 4) fail(fields.line(), "rdco is B:Y:C:D with flags 0 or 1");
    for (int i = 0; i < 4; ++i) {
      if (values[i] > 1) fail(fields.line(), "rdco is B:Y:C:D with flags 0 or 1");
      layer.rdco[i] = values[i] != 0;
    }
  }
  std::string toolFlags;
  if (fields.take("tool_flags", toolFlags)) {
    // The numbers are ordered: 0 takes in no flags, 1 the four-tap flag, 2 the rdco flags as well.
    // checkLayer compares them with < and relies on that order. -1 leaves the choice open.
    if (toolFlags == "auto") layer.toolFlagGroups = -1;
    else if (toolFlags == "none") layer.toolFlagGroups = 0;
    else if (toolFlags == "4tap") layer.toolFlagGroups = 1;
    else if (toolFlags == "all") layer.toolFlagGroups = 2;
    else fail(fields.line(), "tool_flags must be auto, none, 4tap or all");
  }
  fields.flag("base_bot_field_coincided", layer.baseBotFieldCoincided);
  fields.flag("pr_data", layer.refinementData);
  std::string prMode;
  if (fields.take("pr_mode", prMode)) {
    if (prMode == "cycle") layer.fragmentMode = false;
    else if (prMode == "fragment") layer.fragmentMode = true;
    else fail(fields.line(), "pr_mode must be cycle or fragment");
  }
  std::string vectors;
  if (fields.take("pr_vectors", vectors)) {
    // A given list replaces the modes set so far. vectorModesGiven records that the key was there,
    // which lets checkLayer refuse it without pr_data=1.
    layer.vectorModes.clear();
    layer.vectorModesGiven = true;
    for (const std::string& item : splitList(vectors, ',')) {
      LayerSettings::VectorMode mode;
      uint64_t value = 0;
      // "g4" sets a grouping size of 4. A number out of range, as in "g17", fails this condition
      // and ends in the general error of the last branch.
      if (item.size() > 1 && item[0] == 'g' && parseUnsigned(item.substr(1), value) && value >= 1 && value <= 16) {
        mode.groupingSize = static_cast<uint32_t>(value);
      } else if (item.size() > 1 && item[0] == 'v') {
        mode.codingMode = true;
        uint32_t sum = 0;
        // Dots separate the lengths because commas already separate the modes: "v1.3.12" gives 1,
        // 3 and 12, which sum to the required 16. A zero length is refused even where the sum
        // would fit.
        for (const std::string& length : splitList(item.substr(1), '.')) {
          if (!parseUnsigned(length, value) || value == 0 || value > 16) fail(fields.line(), "bad vector mode " + item);
          mode.lengths.push_back(static_cast<uint32_t>(value));
          sum += static_cast<uint32_t>(value);
        }
        if (sum != 16) fail(fields.line(), "the vector lengths of " + item + " must sum to 16");
      } else {
        fail(fields.line(), "pr_vectors are gN (grouping size 1 to 16) or vA.B... (vector lengths summing to 16)");
      }
      layer.vectorModes.push_back(mode);
    }
    if (layer.vectorModes.empty() || layer.vectorModes.size() > 8) fail(fields.line(), "pr_vectors holds 1 to 8 modes");
  }
  fields.flag("pr_8x8", layer.transform8x8Mode);
  fields.flag("mbaff", layer.mbaff);
  std::string frameMbsOnly;
  if (fields.take("frame_mbs_only", frameMbsOnly)) {
    // Stored as 0 or 1 in a field where a negative value means that the key was not given;
    // checkLayer depends on that difference.
    if (frameMbsOnly == "0" || frameMbsOnly == "1") layer.frameMbsOnly = frameMbsOnly == "1";
    else fail(fields.line(), "frame_mbs_only must be 0 or 1");
  }
  SliceGroupSettings& groups = layer.sliceGroups;
  // The slice group keys are read without regard to the map type. Whether they fit it is decided
  // in checkLayer, which knows the number of groups and the picture size together.
  fields.number("slice_groups", groups.numGroups, 8);
  if (groups.numGroups == 0) fail(fields.line(), "slice_groups must be 1 to 8");
  fields.number("map_type", groups.mapType, 6);
  fields.list("run_lengths", groups.runLengths);
  fields.list("top_left", groups.topLeft);
  fields.list("bottom_right", groups.bottomRight);
  fields.flag("change_direction", groups.changeDirection);
  fields.number("change_rate", groups.changeRate, 1u << 20);
  if (groups.changeRate == 0) fail(fields.line(), "change_rate must be at least 1");
  fields.list("slice_group_ids", groups.groupIds);
  fields.flag("deblocking", layer.deblocking);
  // The unsigned copy starts from the current qp, so a missing key writes the same value back.
  uint32_t qp = static_cast<uint32_t>(layer.qp);
  fields.number("qp", qp, 51);
  layer.qp = static_cast<int>(qp);
  fields.number("log2_max_frame_num", layer.log2MaxFrameNum, 16);
  // H.264 codes this length and that of the picture order count as the value minus 4, which makes
  // 4 the least that can be written.
  if (layer.log2MaxFrameNum < 4) fail(fields.line(), "log2_max_frame_num must be 4 to 16");
  fields.number("log2_max_poc_lsb", layer.log2MaxPocLsb, 16);
  fields.number("num_ref_frames", layer.numRefFrames, 16);
  fields.number("weighted_bipred", layer.weightedBipredIdc, 2);
  if (layer.log2MaxPocLsb < 4) fail(fields.line(), "log2_max_poc_lsb must be 4 to 16");
  fields.flag("ql_sei", layer.qualityLevelSei);
  fields.list("ql_values", layer.qualityLayerValues);
  fields.flag("sub_seq_sei", layer.subSequenceSei);
  // The rest are picture-level keys: defaults of every picture of the layer.
  std::string error;
  // Keys that nothing above took are tried as picture keys. A misspelled layer key, or a layer key
  // given twice, therefore ends as an unknown key in applyPictureKey. Picture keys are applied in
  // the order of the line, so a repeated one ends with its later value.
  for (auto& [key, value] : fields.rest())
    if (!applyPictureKey(layer.picture, key, value, error)) fail(fields.line(), error);
}

// Checks combinations of settings after the whole line has been read, so the order of the keys on
// the line does not matter. The first broken rule throws with the layer's line number. It sees
// this layer alone; the rule that involves the base layer is in parseDescription.
void checkLayer(const LayerSettings& layer) {
  const SliceGroupSettings& groups = layer.sliceGroups;
  // The number of macroblocks in the picture bounds the rectangle addresses and sets the length of
  // an explicit map: 32x32 luma samples give 2 * 2 = 4.
  uint32_t mapUnits = layer.widthInMbs * layer.heightInMbs;
  if (groups.numGroups > 1) {
    if (groups.mapType == 0 && groups.runLengths.size() != groups.numGroups)
      fail(layer.line, "map_type 0 needs one run length per slice group");
    // One rectangle fewer than there are groups, because in H.264 the last group is the background
    // that the rectangles leave over.
    if (groups.mapType == 2 &&
        (groups.topLeft.size() != groups.numGroups - 1 || groups.bottomRight.size() != groups.numGroups - 1))
      fail(layer.line, "map_type 2 needs slice_groups - 1 top_left and bottom_right values");
    if ((groups.mapType >= 3 && groups.mapType <= 5) && groups.numGroups != 2)
      fail(layer.line, "map types 3 to 5 need exactly two slice groups");
    // An empty list passes for map type 6, so the ids may be left out; a given list has to cover
    // the whole picture.
    if (groups.mapType == 6 && !groups.groupIds.empty() && groups.groupIds.size() != mapUnits)
      fail(layer.line, "map_type 6 needs one slice group id per macroblock");
    // This loop and the two after it do not look at the map type, so ids, rectangles and runs have
    // to be valid even when given for a type that does not use them.
    for (uint32_t id : groups.groupIds)
      if (id >= groups.numGroups) fail(layer.line, "slice group id beyond the slice groups");
    // Unless map type 2 has made them equal, the two lists can differ in length, so the loop stops
    // at the shorter one.
    for (size_t i = 0; i < groups.topLeft.size() && i < groups.bottomRight.size(); ++i) {
      uint32_t tl = groups.topLeft[i], br = groups.bottomRight[i];
      // Both corners are macroblock addresses in raster order. tl > br catches corners in the
      // wrong order, and the remainders compare the columns: with 4 macroblocks per row, tl=3 and
      // br=6 lie in columns 3 and 2, so the rectangle is crossed although 3 < 6.
      if (br >= mapUnits || tl > br || tl % layer.widthInMbs > br % layer.widthInMbs)
        fail(layer.line, "top_left/bottom_right outside the picture or crossed");
    }
    for (uint32_t run : groups.runLengths)
      if (run == 0) fail(layer.line, "run lengths are at least 1");
  }
  if (layer.refinementData && layer.data == MbDataKind::Placeholder)
    fail(layer.line, "pr_data needs a layer with data=pcm, data=intra or data=inter");
  // For pcm, and for intra and inter below, more than one quality level needs pr_data=1. Intra and
  // inter are held to one slice group as well; interlaced is held to one slice group and one
  // quality level.
  if (layer.data == MbDataKind::PcmSkip && layer.qualityLevels > 1 && !layer.refinementData)
    fail(layer.line, "data=pcm layers have no placeholder refinement slices (quality=1, or pr_data=1)");
  if (layer.data == MbDataKind::Intra && ((layer.qualityLevels > 1 && !layer.refinementData) || groups.numGroups > 1))
    fail(layer.line, "data=intra layers have one slice group and refinement slices only with pr_data=1");
  // Refinement keys without pr_data=1 are an error instead of being ignored. The list of vector
  // modes could not tell a default from a given value, hence the separate vectorModesGiven.
  if ((layer.fragmentMode || layer.vectorModesGiven || layer.transform8x8Mode) && !layer.refinementData)
    fail(layer.line, "pr_mode, pr_vectors and pr_8x8 need pr_data=1");
  if (layer.transform8x8Mode && layer.data != MbDataKind::PcmSkip)
    fail(layer.line, "pr_8x8 needs data=pcm (the macroblocks of the other kinds are written without the 8x8 transform)");
  if (layer.fragmentMode && layer.fragments > 1)
    fail(layer.line, "pr_mode=fragment writes one fragment per cycle (fragments=1)");
  // 0:1 is the one pair allowed with ess=0, so writing base_chroma_phase=0:1 by hand passes too.
  if (layer.extendedSpatial == 0 && (layer.baseChromaPhasePlus1[0] != 0 || layer.baseChromaPhasePlus1[1] != 1))
    fail(layer.line, "base_chroma_phase is coded only with ess=1 or ess=2");
  if (layer.data == MbDataKind::Inter && ((layer.qualityLevels > 1 && !layer.refinementData) || groups.numGroups > 1))
    fail(layer.line, "data=inter layers have one slice group and refinement slices only with pr_data=1");
  if (layer.data == MbDataKind::Interlaced && (layer.qualityLevels > 1 || groups.numGroups > 1))
    fail(layer.line, "data=interlaced layers have one quality level and one slice group");
  // A negative frameMbsOnly means that the key was not given, so even frame_mbs_only=1 counts as
  // using it and is refused for the other data kinds.
  if (layer.data != MbDataKind::Interlaced && (layer.mbaff || layer.frameMbsOnly >= 0))
    fail(layer.line, "mbaff and frame_mbs_only need data=interlaced");
  // Gathers the four-tap flag and the four rdco flags, which the next two groups of rules treat as
  // one.
  const bool toolFlags = layer.fourTap || layer.rdco[0] || layer.rdco[1] || layer.rdco[2] || layer.rdco[3];
  if (layer.data != MbDataKind::Inter && !(layer.data == MbDataKind::PcmSkip && layer.refinementData) &&
      layer.cabac)
    fail(layer.line, "entropy=cabac needs data=inter, or data=pcm with pr_data=1");
  // Compares the settings with their neutral values, which are Off, false or a negative number,
  // but Adaptive for motion prediction. A new setting that belongs to data=inter has to be added
  // here, or the other data kinds will accept it.
  if (layer.data != MbDataKind::Inter &&
      (layer.constrainedIntraPred || layer.weightedPred || layer.rewrite != RewriteRule::Off ||
       layer.residualPrediction != ResidualPredictionRule::Off || layer.smoothedReference || layer.basePredWeights ||
       toolFlags || layer.toolFlagGroups >= 0 || layer.motionPrediction != MotionPredictionRule::Adaptive))
    fail(layer.line, "entropy, constrained_intra, weighted_pred, rewrite, the prediction rules and the tool flags "
                     "need data=inter");
  // Needed besides the rule above because an AVC layer may have data=inter and so pass it.
  // constrained_intra and weighted_pred are absent here, since they are open to AVC layers.
  if (layer.avc && (layer.rewrite != RewriteRule::Off || layer.residualPrediction != ResidualPredictionRule::Off ||
                    layer.smoothedReference || layer.basePredWeights || toolFlags || layer.toolFlagGroups >= 0 ||
                    layer.motionPrediction != MotionPredictionRule::Adaptive))
    fail(layer.line, "rewrite, the prediction rules and the tool flags belong to scalable layers");
  if (layer.rewrite != RewriteRule::Off && layer.extendedSpatial != 0)
    fail(layer.line, "rewrite needs ess=0 (the sequence parameter set has no AVC_rewrite_flag otherwise)");
  // Values below 2 leave out the rdco flags, and 0 leaves out the four-tap flag too.
  // tool_flags=4tap (1) with rdco=1:0:0:0 therefore fails, while with four_tap=1 alone it passes.
  // The -1 for auto skips the test.
  if (layer.toolFlagGroups >= 0 && ((layer.toolFlagGroups < 2 && (layer.rdco[0] || layer.rdco[1] || layer.rdco[2] ||
                                                                  layer.rdco[3])) ||
                                    (layer.toolFlagGroups < 1 && layer.fourTap)))
    fail(layer.line, "tool_flags leaves out a flag that is set");
}

// Reads the placement and the type, then the keys of that type. A branch takes its own keys alone,
// so finish() at the end refuses a key that belongs to another type, such as scene_id on a sub_pic
// message.
void readSei(LineFields& fields, SeiInsertion& sei) {
  sei.placement = readPlacement(fields);
  std::string type;
  if (!fields.take("type", type)) fail(fields.line(), "sei needs type=");
  if (type == "quality_level") {
    sei.kind = SeiKind::QualityLevel;
    fields.number("d", sei.dependencyId, 7);
    std::string levels;
    if (fields.take("levels", levels)) {
      for (const std::string& item : splitList(levels, ',')) {
        // levels=0:auto,1:2K gives the pairs (0, -1) and (1, 2000).
        std::vector<std::string> parts = splitList(item, ':');
        uint64_t value = 0, bytes = 0;
        if (parts.size() != 2 || !parseUnsigned(parts[0], value) || value > 255)
          fail(fields.line(), "levels are QUALITY:BYTES or QUALITY:auto");
        // -1 marks auto. The signed 64-bit type keeps it apart from the byte counts, which go up
        // to 0xFFFFFFFE and would not fit a signed 32-bit number.
        int64_t delta = -1;
        if (parts[1] != "auto") {
          if (!parseUnsigned(parts[1], bytes) || bytes > 0xFFFFFFFEull) fail(fields.line(), "bad level bytes");
          delta = static_cast<int64_t>(bytes);
        }
        sei.levels.emplace_back(static_cast<uint32_t>(value), delta);
      }
      if (sei.levels.size() > 15) fail(fields.line(), "at most 15 quality levels");
    }
    // Without before= the message goes with the layer it describes, so this has to follow the
    // reading of d.
    if (sei.placement.beforeLayer < 0) sei.placement.beforeLayer = static_cast<int>(sei.dependencyId);
  } else if (type == "sub_seq") {
    sei.kind = SeiKind::SubSequence;
    std::string layerNum;
    // layer_num=auto leaves the field as it is, the same as a missing key.
    if (fields.take("layer_num", layerNum) && layerNum != "auto") {
      uint64_t value = 0;
      if (!parseUnsigned(layerNum, value) || value > 255) fail(fields.line(), "bad layer_num");
      sei.subSeqLayerNum = static_cast<int>(value);
    }
    fields.number("layer_id", sei.subSeqLayerId, 0xFFFF);
    fields.flag("first_ref_pic", sei.firstRefPic);
    fields.flag("leading_non_ref_pic", sei.leadingNonRefPic);
    fields.flag("last_pic", sei.lastPic);
    uint32_t frameNum = 0;
    std::string value;
    // Read by hand because number() does not tell its caller whether the key was there. Without
    // the key subSeqFrameNum keeps its default.
    if (fields.take("frame_num", value)) {
      uint64_t parsed = 0;
      if (!parseUnsigned(value, parsed) || parsed > 0xFFFF) fail(fields.line(), "bad frame_num");
      frameNum = static_cast<uint32_t>(parsed);
      sei.subSeqFrameNum = static_cast<int>(frameNum);
    }
    if (sei.placement.beforeLayer < 0) sei.placement.beforeLayer = 0;
  } else if (type == "non_required") {
    sei.kind = SeiKind::NonRequired;
    // entry= may repeat, and the entries keep the order of the line. "2:0.0.0,1.0.0" names the
    // pictures (0, 0, 0) and (1, 0, 0) for layer 2: the text is split at the colon, then at
    // commas, then at dots.
    for (const std::string& entry : fields.takeAll("entry")) {
      std::vector<std::string> parts = splitList(entry, ':');
      NonRequiredEntry parsed;
      uint64_t d = 0;
      if (parts.size() != 2 || !parseUnsigned(parts[0], d) || d > 7)
        fail(fields.line(), "entry is D:d.q.f,d.q.f,...");
      parsed.dependencyId = static_cast<uint32_t>(d);
      for (const std::string& picture : splitList(parts[1], ',')) {
        std::vector<std::string> values = splitList(picture, '.');
        uint64_t pd = 0, pq = 0, pf = 0;
        // The count has to be tested first: the short circuit then keeps a shorter list from being
        // read beyond its end.
        if (values.size() != 3 || !parseUnsigned(values[0], pd) || pd > 7 || !parseUnsigned(values[1], pq) ||
            pq > 3 || !parseUnsigned(values[2], pf) || pf > 3)
          fail(fields.line(), "non-required pictures are d.q.f (d 0-7, q 0-3, f 0-3)");
        parsed.pictures.push_back({static_cast<uint32_t>(pd), static_cast<uint32_t>(pq), static_cast<uint32_t>(pf)});
      }
      if (parsed.pictures.size() > 32) fail(fields.line(), "at most 32 pictures per entry");
      sei.entries.push_back(parsed);
    }
    if (sei.entries.empty() || sei.entries.size() > 8) fail(fields.line(), "non_required needs 1 to 8 entry= keys");
  } else if (type == "layers_not_present") {
    sei.kind = SeiKind::LayersNotPresent;
    std::string ids;
    // A missing key and ids=none both leave the list as it was; other text has to parse as a list.
    if (fields.take("ids", ids) && ids != "none" && !parseUnsignedList(ids, sei.layerIds))
      fail(fields.line(), "bad ids list");
    for (uint32_t id : sei.layerIds)
      if (id > 255) fail(fields.line(), "layer ids are 0 to 255");
  } else if (type == "dependency_change") {
    sei.kind = SeiKind::DependencyChange;
    // Three forms follow the id. "3:1,2" lists deltas, "3:src=1" clears present and stores the
    // source delta 1, and "3:none" stores the entry without reading deltas.
    for (const std::string& layer : fields.takeAll("layer")) {
      std::vector<std::string> parts = splitList(layer, ':');
      DependencyChangeEntry entry;
      uint64_t id = 0;
      if (parts.size() != 2 || !parseUnsigned(parts[0], id) || id > 255)
        fail(fields.line(), "layer is ID:DELTA,DELTA or ID:src=N or ID:none");
      entry.layerId = static_cast<uint32_t>(id);
      if (parts[1].rfind("src=", 0) == 0) {
        uint64_t source = 0;
        if (!parseUnsigned(parts[1].substr(4), source) || source > 0xFFFF) fail(fields.line(), "bad src delta");
        entry.present = false;
        entry.sourceDelta = static_cast<uint32_t>(source);
      } else if (parts[1] != "none" && !parseUnsignedList(parts[1], entry.deltas)) {
        fail(fields.line(), "bad dependency list");
      }
      sei.changes.push_back(entry);
    }
    if (sei.changes.empty() || sei.changes.size() > 256) fail(fields.line(), "dependency_change needs layer= keys");
  } else if (type == "sub_pic") {
    sei.kind = SeiKind::SubPicture;
    fields.number("layer_id", sei.subPicLayerId, 0xFFFF);
  } else if (type == "nesting") {
    sei.kind = SeiKind::Nesting;
    std::string pictures;
    // pictures= is optional: without it nothing is added to the list and no error is raised.
    if (fields.take("pictures", pictures)) {
      for (const std::string& picture : splitList(pictures, ',')) {
        std::vector<std::string> values = splitList(picture, '.');
        uint64_t d = 0, q = 0;
        if (values.size() != 2 || !parseUnsigned(values[0], d) || d > 7 || !parseUnsigned(values[1], q) || q > 3)
          fail(fields.line(), "nesting pictures are d.q (d 0-7, q 0-3)");
        sei.nestingPictures.emplace_back(static_cast<uint32_t>(d), static_cast<uint32_t>(q));
      }
      if (sei.nestingPictures.size() > 50) fail(fields.line(), "at most 50 nesting pictures");
    }
    fields.number("scene_id", sei.sceneId, 0xFFFF);
  } else if (type == "reserved") {
    sei.kind = SeiKind::Reserved;
    fields.number("payload_type", sei.payloadType, 1000);
    fields.number("bytes", sei.payloadBytes, 1u << 16);
  } else {
    fail(fields.line(), "unknown sei type '" + type + "'");
  }
  fields.finish("sei");
}

// Reads a raw unit from given bytes, from type, ref_idc and size, or from both. hex= does not
// switch off the other keys, whose ranges are checked in either case.
void readRawUnit(LineFields& fields, RawUnit& unit) {
  unit.placement = readPlacement(fields);
  std::string hex;
  if (fields.take("hex", hex)) {
    if (hex.size() % 2 != 0 || hex.empty()) fail(fields.line(), "hex needs an even number of digits");
    // Takes two digits per byte, which is why an odd length is refused first: "0a1f" gives 0x0a
    // and 0x1f.
    for (size_t i = 0; i < hex.size(); i += 2) {
      char* end = nullptr;
      std::string pair = hex.substr(i, 2);
      unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
      if (end == nullptr || *end != '\0') fail(fields.line(), "bad hex digits '" + pair + "'");
      unit.bytes.push_back(static_cast<uint8_t>(byte));
    }
  }
  // The maximums here and for ref_idc follow from the five-bit and two-bit fields of a NAL unit
  // header.
  fields.number("type", unit.type, 31);
  fields.number("ref_idc", unit.referenceIdc, 3);
  fields.number("size", unit.size, 1u << 24);
  if (unit.size == 0) fail(fields.line(), "size must be at least 1");
  fields.finish("unit");
}

// Keeps the leftover fields as text and checks their names alone, so a bad value is not noticed
// here. d, t and q have to be taken before rest() hands over the fields.
void readSeiLayer(LineFields& fields, SeiLayerOverride& layer) {
  fields.number("d", layer.dependencyId, 7);
  fields.number("t", layer.temporalLevel, 7);
  fields.number("q", layer.qualityLevel, 3);
  layer.fields = fields.rest();
  for (auto& [key, value] : layer.fields)
    if (!isSeiLayerKey(key)) fail(fields.line(), "unknown key '" + key + "' for sei_layer");
}

// Stores overrides for the pictures in n= of one layer, layer 0 unless d= names another. The
// search covers the layers read so far, so the layer line has to come first.
void readPicture(LineFields& fields, StreamDescription& description) {
  std::string frameText;
  if (!fields.take("n", frameText)) fail(fields.line(), "picture needs n=");
  std::vector<uint32_t> frames;
  if (!parseUnsignedList(frameText, frames)) fail(fields.line(), "bad n=" + frameText);
  uint32_t d = 0;
  fields.number("d", d, 7);
  // Points into description.layers, so it would dangle if a layer were added while it is in use.
  LayerSettings* layer = nullptr;
  for (LayerSettings& candidate : description.layers)
    if (candidate.dependencyId == d) layer = &candidate;
  if (layer == nullptr) fail(fields.line(), "picture names layer " + std::to_string(d) + ", which is not described");
  KeyValues keys = fields.rest();
  // The keys are applied to a throwaway copy to find bad names and values while the line number is
  // at hand. The layer's own defaults stay unchanged, and nothing is stored until the whole line
  // has passed.
  PictureSettings check = layer->picture;
  std::string error;
  for (auto& [key, value] : keys)
    if (!applyPictureKey(check, key, value, error)) fail(fields.line(), error);
  for (uint32_t frame : frames) {
    // operator[] creates the entry on first use, and later lines append to it, so the fields stay
    // in file order. A line with n=0,4 followed by one with n=4 leaves picture 4 with the keys of
    // both.
    KeyValues& overrides = layer->pictureOverrides[frame];
    overrides.insert(overrides.end(), keys.begin(), keys.end());
  }
}

// Splits the remaining words at their first equals sign, so a value may contain further ones:
// "layer=3:src=1" gives the key layer and the value 3:src=1. An empty key is refused, an empty
// value is passed on to the readers. Words end at white space, so a value cannot contain any.
KeyValues splitFields(int line, std::istringstream& words) {
  KeyValues fields;
  std::string word;
  while (words >> word) {
    size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) fail(line, "expected key=value, found '" + word + "'");
    fields.emplace_back(word.substr(0, equals), word.substr(equals + 1));
  }
  return fields;
}

}  // namespace

// The names that readSeiLayer accepts, compared exactly and with regard to case. A new sei_layer
// key has to be listed here, or its line is refused.
bool isSeiLayerKey(const std::string& key) {
  static const char* const keys[] = {"avg_bitrate",     "max_bitrate",   "max_bitrate_picture", "calc_window",
                                     "fps",             "width",         "height",              "profile",
                                     "level",           "priority",      "discardable",         "deps",
                                     "bitrate_info",    "frm_rate_info", "frm_size_info",       "exact_interlayer",
                                     "parameter_sets",  "remove",        "profile_info",        "dependency_info",
                                     "constant_frm_bitrate"};
  for (const char* known : keys)
    if (key == known) return true;
  return false;
}

// Applies one key to settings. Errors go into error without a line number, which the readers above
// add through fail(). On failure settings may be partly changed, so a caller that needs the old
// values has to work on a copy, as readPicture does.
bool applyPictureKey(PictureSettings& settings, const std::string& key, const std::string& value,
                     std::string& error) {
  // This lambda and the ones below set error themselves, so a branch can return their result
  // directly.
  auto listOf = [&](std::vector<uint32_t>& target) {
    if (parseUnsignedList(value, target)) return true;
    error = "bad list '" + value + "' for " + key;
    return false;
  };
  auto numberOf = [&](uint32_t& target, uint64_t maximum) {
    uint64_t parsed = 0;
    if (parseUnsigned(value, parsed) && parsed <= maximum) {
      target = static_cast<uint32_t>(parsed);
      return true;
    }
    error = "bad value '" + value + "' for " + key;
    return false;
  };
  auto flagOf = [&](bool& target) {
    uint32_t parsed = 0;
    if (!numberOf(parsed, 1)) return false;
    target = parsed != 0;
    return true;
  };
  auto percentOf = [&](uint32_t& target) { return numberOf(target, 100); };
  // Fills target before testing the bound, so a value that is too large fails with target already
  // replaced.
  auto boundedList = [&](std::vector<uint32_t>& target, uint32_t maximum) {
    if (!listOf(target)) return false;
    for (uint32_t v : target)
      if (v > maximum) {
        error = key + " values are at most " + std::to_string(maximum);
        return false;
      }
    return true;
  };
  if (key == "pr_vector") return boundedList(settings.prVector, 7);
  if (key == "pr_sep") return boundedList(settings.prSep, 1);
  if (key == "pr_motion") return boundedList(settings.prMotion, 1);
  if (key == "pr_qp") {
    // Values are appended, so the old list goes first. The deltas may be negative, which
    // parseUnsigned refuses, hence strtol: "-3,4" gives -3 and 4.
    settings.prQp.clear();
    std::stringstream items(value);
    std::string item;
    while (std::getline(items, item, ',')) {
      char* end = nullptr;
      const long parsed = std::strtol(item.c_str(), &end, 10);
      if (item.empty() || end == nullptr || *end != '\0' || parsed < -26 || parsed > 25) {
        error = "pr_qp values are slice_qp_delta values -26 to 25";
        return false;
      }
      settings.prQp.push_back(static_cast<int>(parsed));
    }
    if (settings.prQp.empty()) {
      error = "bad list '" + value + "' for pr_qp";
      return false;
    }
    return true;
  }
  if (key == "pr_density") return percentOf(settings.prDensity);
  if (key == "pr_change") return percentOf(settings.prChange);
  if (key == "pr_large") return percentOf(settings.prLarge);
  if (key == "pr_empty") return percentOf(settings.prEmpty);
  if (key == "pr_t8") return percentOf(settings.prTransform8x8);
  if (key == "pr_new_motion") return percentOf(settings.prNewMotion);
  if (key == "pr_residual") return percentOf(settings.prResidualPrediction);
  if (key == "pr_chroma") return flagOf(settings.prChroma);
  if (key == "pr_order") return flagOf(settings.prOrder);
  // These five fields are int while numberOf writes a uint32_t, so they share a detour through
  // parsed. The condition and the two choices below have to be changed together: a key added to
  // the condition alone would get the maximum 1 and end up in prStoreBase.
  if (key == "pr_qp_deltas" || key == "pr_chroma_start" || key == "pr_mvd" || key == "key" || key == "pr_store_base") {
    uint32_t parsed = 0;
    const uint32_t maximum = key == "pr_qp_deltas" ? 10 : key == "pr_chroma_start" ? 3 : key == "pr_mvd" ? 64 : 1;
    if (!numberOf(parsed, maximum)) return false;
    int& target = key == "pr_qp_deltas"      ? settings.prQpDeltas
                  : key == "pr_chroma_start" ? settings.prChromaStart
                  : key == "pr_mvd"          ? settings.prMvdRange
                  : key == "key"             ? settings.key
                                             : settings.prStoreBase;
    target = static_cast<int>(parsed);
    return true;
  }
  // "none" stores -1 for both weights, which sets it apart from an explicit 0. The value 1 is
  // refused as well as those above 32, so "0:16" passes and "1:16" does not.
  if (key == "pr_weights") {
    if (value == "none") {
      settings.prWeights[0] = settings.prWeights[1] = -1;
      return true;
    }
    std::vector<uint32_t> weights;
    std::string listed = value;
    std::replace(listed.begin(), listed.end(), ':', ',');
    if (!parseUnsignedList(listed, weights) || weights.size() != 2 || weights[0] == 1 || weights[0] > 32 ||
        weights[1] == 1 || weights[1] > 32) {
      error = "pr_weights is B:C, each 0 or 2 to 32 (the stored weights), or none";
      return false;
    }
    settings.prWeights[0] = static_cast<int>(weights[0]);
    settings.prWeights[1] = static_cast<int>(weights[1]);
    return true;
  }
  // MaxUnitBytes is 64 << 20 = 67108864, while the suffix M means 1000000. So "64M" passes as
  // 64000000, and "68M" is too large.
  if (key == "bytes" || key == "q_bytes") {
    std::vector<uint32_t>& sizes = key == "bytes" ? settings.sliceBytes : settings.refinementBytes;
    if (!listOf(sizes)) return false;
    for (uint32_t size : sizes) {
      if (size <= MaxUnitBytes) continue;
      error = key + " values are at most " + std::to_string(MaxUnitBytes);
      return false;
    }
    return true;
  }
  if (key == "slices") {
    // The value is stored before the test for zero, so slices=0 fails with slicesPerGroup already
    // 0.
    if (!numberOf(settings.slicesPerGroup, 1u << 16)) return false;
    if (settings.slicesPerGroup != 0) return true;
    error = "slices must be at least 1";
    return false;
  }
  // The words clear an explicit order, and a list unsets reverse because value is then not that
  // word. The last slice_order applied therefore decides alone.
  if (key == "slice_order") {
    settings.reverseSliceOrder = value == "reverse";
    if (settings.reverseSliceOrder || value == "natural") {
      settings.sliceOrder.clear();
      return true;
    }
    return listOf(settings.sliceOrder);
  }
  if (key == "redundant") return numberOf(settings.redundantPictures, 127);
  // Works like slice_order: all and none clear the list and differ in allPcm, and a list sets
  // allPcm to false, so a later value fully undoes an earlier one.
  if (key == "pcm_mbs") {
    settings.allPcm = value == "all";
    if (settings.allPcm || value == "none") {
      settings.pcmMbs.clear();
      return true;
    }
    return listOf(settings.pcmMbs);
  }
  if (key == "pattern" || key == "redundant_pattern") {
    SampleSource& source = key == "pattern" ? settings.samples : settings.redundantSamples;
    if (readSampleSource(value, source)) return true;
    error = "bad sample pattern '" + value + "'";
    return false;
  }
  if (key == "change_cycle") {
    uint32_t cycle = 0;
    if (!numberOf(cycle, 1u << 24)) return false;
    settings.changeCycle = static_cast<int>(cycle);
    return true;
  }
  if (key == "idr") return flagOf(settings.idr);
  if (key == "skip") return flagOf(settings.skip);
  if (key == "structure") {
    if (value == "frame") settings.structure = PictureStructure::Frame;
    else if (value == "tff") settings.structure = PictureStructure::TopFieldFirst;
    else if (value == "bff") settings.structure = PictureStructure::BottomFieldFirst;
    else {
      error = "structure must be frame, tff or bff";
      return false;
    }
    return true;
  }
  if (key == "first_ref") return flagOf(settings.firstReference);
  if (key == "second_ref") return flagOf(settings.secondReference);
  if (key == "b") return flagOf(settings.bPicture);
  if (key == "direct") {
    if (value != "spatial" && value != "temporal") {
      error = "direct must be spatial or temporal";
      return false;
    }
    settings.temporalDirect = value == "temporal";
    return true;
  }
  if (key == "poc") {
    uint32_t poc = 0;
    if (!numberOf(poc, 1u << 14)) return false;
    settings.poc = static_cast<int>(poc);
    return true;
  }
  if (key == "second_p") return flagOf(settings.secondFieldPredicted);
  if (key == "frame_from_bottom") return flagOf(settings.frameFromBottom);
  if (key == "field_mbs") {
    if (!listOf(settings.fieldPairs) || settings.fieldPairs.empty()) return false;
    for (uint32_t v : settings.fieldPairs)
      if (v > 1) {
        error = "field_mbs values are 0 (frame pair) and 1 (field pair)";
        return false;
      }
    return true;
  }
  if (key == "mbs" || key == "quality_mbs") {
    std::vector<FieldMbKind>& kinds = key == "mbs" ? settings.fieldKinds : settings.qualityKinds;
    kinds.clear();
    // quality_mbs may be emptied with none. mbs has no such word and needs at least one kind.
    if (key == "quality_mbs" && value == "none") return true;
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      if (item == "pcm") kinds.push_back(FieldMbKind::Pcm);
      else if (item == "skip") kinds.push_back(FieldMbKind::Skip);
      else if (item == "res") kinds.push_back(FieldMbKind::Residual);
      else if (item == "base") kinds.push_back(FieldMbKind::Base);
      else if (item == "base_res") kinds.push_back(FieldMbKind::BaseResidual);
      else {
        error = key + " are pcm, skip, res, base or base_res, not '" + item + "'";
        return false;
      }
    }
    if (!kinds.empty()) return true;
    error = key + " needs at least one macroblock kind";
    return false;
  }
  if (key == "mb_types") {
    // The given kinds replace those set before; a bad item leaves the kinds read up to it in the
    // list.
    settings.mbKinds.clear();
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      if (item == "base") settings.mbKinds.push_back(MbKind::Base);
      else if (item == "base_res") settings.mbKinds.push_back(MbKind::BaseResidual);
      else if (item == "pcm") settings.mbKinds.push_back(MbKind::Pcm);
      else if (item == "i16") settings.mbKinds.push_back(MbKind::Intra16);
      else if (item == "i4") settings.mbKinds.push_back(MbKind::Intra4);
      else {
        error = "mb_types are base, base_res, pcm, i16 or i4, not '" + item + "'";
        return false;
      }
    }
    if (!settings.mbKinds.empty()) return true;
    error = "mb_types needs at least one macroblock kind";
    return false;
  }
  // The three keys share one table of names, and the picture type then rules kinds out: i_types
  // takes no inter kind, p_types no direct and b_types no 8x8ref0.
  if (key == "i_types" || key == "p_types" || key == "b_types") {
    std::vector<InterMbKind>& kinds = key == "i_types" ? settings.iKinds : key == "p_types" ? settings.pKinds : settings.bKinds;
    kinds.clear();
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      static const std::pair<const char*, InterMbKind> names[] = {
          {"skip", InterMbKind::Skip},   {"direct", InterMbKind::Direct}, {"16x16", InterMbKind::P16x16},
          {"16x8", InterMbKind::P16x8},  {"8x16", InterMbKind::P8x16},    {"8x8", InterMbKind::P8x8},
          {"8x8ref0", InterMbKind::P8x8Ref0}, {"i16", InterMbKind::Intra16}, {"i4", InterMbKind::Intra4},
          {"pcm", InterMbKind::Pcm},     {"base", InterMbKind::Base},     {"base_res", InterMbKind::BaseResidual}};
      bool known = false;
      for (const auto& [name, kind] : names) {
        if (item != name) continue;
        known = true;
        // Depends on the order of InterMbKind: the inter kinds have to stand at or before P8x8Ref0
        // and the other kinds after it. An enumerator added on the wrong side would make i_types
        // accept or refuse the wrong names.
        const bool inter = kind <= InterMbKind::P8x8Ref0;
        if ((key == "i_types" && inter) || (key == "p_types" && kind == InterMbKind::Direct) ||
            (key == "b_types" && kind == InterMbKind::P8x8Ref0)) {
          error = item + " is not a macroblock kind of " + key.substr(0, 1) + " pictures";
          return false;
        }
        kinds.push_back(kind);
      }
      if (!known) {
        error = key + " are skip, direct, 16x16, 16x8, 8x16, 8x8, 8x8ref0, i16, i4, pcm, base or base_res, not '" +
                item + "'";
        return false;
      }
    }
    if (!kinds.empty()) return true;
    error = key + " needs at least one macroblock kind";
    return false;
  }
  // The kinds are stored as numbers: 0 for direct, then 8 to 11 for 8x8, 8x4, 4x8 and 4x4.
  if (key == "sub_types") {
    settings.subModes.clear();
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      if (item == "direct") settings.subModes.push_back(0);
      else if (item == "8x8") settings.subModes.push_back(8);
      else if (item == "8x4") settings.subModes.push_back(9);
      else if (item == "4x8") settings.subModes.push_back(10);
      else if (item == "4x4") settings.subModes.push_back(11);
      else {
        error = "sub_types are direct, 8x8, 8x4, 4x8 or 4x4, not '" + item + "'";
        return false;
      }
    }
    if (!settings.subModes.empty()) return true;
    error = "sub_types needs at least one sub-partition kind";
    return false;
  }
  // The numbers work as bits, 1 for list 0 and 2 for list 1, so bi is 1 + 2 = 3.
  if (key == "b_pred") {
    settings.bPredictions.clear();
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      if (item == "l0") settings.bPredictions.push_back(1);
      else if (item == "l1") settings.bPredictions.push_back(2);
      else if (item == "bi") settings.bPredictions.push_back(3);
      else {
        error = "b_pred are l0, l1 or bi, not '" + item + "'";
        return false;
      }
    }
    if (!settings.bPredictions.empty()) return true;
    error = "b_pred needs at least one prediction";
    return false;
  }
  if (key == "type") {
    if (value == "i") settings.sliceType = 2;
    else if (value == "p") settings.sliceType = 0;
    else if (value == "b") settings.sliceType = 1;
    else if (value == "auto") settings.sliceType = -1;
    else {
      error = "type must be i, p, b or auto";
      return false;
    }
    return true;
  }
  if (key == "reference") {
    uint32_t reference = 0;
    if (!numberOf(reference, 1)) return false;
    settings.reference = static_cast<int>(reference);
    return true;
  }
  if (key == "mv_step") {
    if (!numberOf(settings.mvStep, 64)) return false;
    if (settings.mvStep != 0) return true;
    error = "mv_step must be 1 to 64";
    return false;
  }
  if (key == "mv_range") return numberOf(settings.mvRange, 64);
  // A single count serves for both lists: refs=2 gives 2 and 2, refs=3:1 gives 3 and 1. counts[0]
  // can be read without a size test because a successful parseUnsignedList gives at least one
  // value.
  if (key == "refs") {
    std::vector<uint32_t> counts;
    std::string listed = value;
    std::replace(listed.begin(), listed.end(), ':', ',');
    if (!parseUnsignedList(listed, counts) || counts.size() > 2 || counts[0] == 0 || counts[0] > 16 ||
        (counts.size() == 2 && (counts[1] == 0 || counts[1] > 16))) {
      error = "refs is L0[:L1], each 1 to 16";
      return false;
    }
    settings.activeRefs[0] = counts[0];
    settings.activeRefs[1] = counts.size() == 2 ? counts[1] : counts[0];
    return true;
  }
  if (key == "motion_pred" || key == "res_pred" || key == "smoothed") {
    FlagChoice& choice = key == "motion_pred" ? settings.motionPrediction
                         : key == "res_pred"  ? settings.residualPrediction
                                              : settings.smoothedReference;
    if (value == "off") choice = FlagChoice::Off;
    else if (value == "on") choice = FlagChoice::On;
    else if (value == "mixed") choice = FlagChoice::Mixed;
    else {
      error = key + " must be off, on or mixed";
      return false;
    }
    return true;
  }
  if (key == "weights") return flagOf(settings.weights);
  // Both values are checked before either is stored. They are base 2 logarithms, so 0 to 7 stand
  // for denominators of 1 to 128.
  if (key == "log_wd") {
    std::vector<uint32_t> values;
    std::string listed = value;
    std::replace(listed.begin(), listed.end(), ':', ',');
    if (!parseUnsignedList(listed, values) || values.size() != 2 || values[0] > 7 || values[1] > 7) {
      error = "log_wd is LUMA:CHROMA, each 0 to 7";
      return false;
    }
    settings.logWeightDenominators[0] = static_cast<int>(values[0]);
    settings.logWeightDenominators[1] = static_cast<int>(values[1]);
    return true;
  }
  if (key == "rewrite_slice") return flagOf(settings.rewriteSlice);
  if (key == "residual") {
    if (value == "full") settings.residual = ResidualKind::Full;
    else if (value == "dc") settings.residual = ResidualKind::Dc;
    else if (value == "none") settings.residual = ResidualKind::None;
    else {
      error = "residual must be full, dc or none";
      return false;
    }
    return true;
  }
  // Reads four offsets, with count as the position. A bad item or a fifth one sets count to 5, so
  // one test after the loop catches bad, missing and surplus values: "1:2:3" ends with 3 and
  // "1:2:3:4:5" with 5.
  if (key == "window") {
    std::stringstream items(value);
    int count = 0;
    for (std::string item; std::getline(items, item, ':');) {
      char* end = nullptr;
      const long parsed = std::strtol(item.c_str(), &end, 10);
      // count == 4 is tested before the store below, which keeps a fifth item from being written
      // beyond the four offsets.
      if (count == 4 || item.empty() || end == nullptr || *end != '\0' || parsed < 0 || parsed > 4096) {
        count = 5;
        break;
      }
      settings.window[count++] = static_cast<int32_t>(parsed);
    }
    if (count == 4) return true;
    error = "window is LEFT:TOP:RIGHT:BOTTOM, offsets 0 to 4096 in units of two luma samples";
    return false;
  }
  if (key == "ref_idx" || key == "ref_idx2") return numberOf(settings.refIdx[key == "ref_idx" ? 0 : 1], 31);
  // Reads X:Y with signs through std::stoi, which throws when there is no number or it does not
  // fit an int. The checks made here throw as well, so one handler sets the message for these
  // cases.
  if (key == "mv" || key == "mv2") {
    int32_t* mv = settings.mv[key == "mv" ? 0 : 1];
    const size_t colon = value.find(':');
    try {
      size_t used = 0;
      if (colon == std::string::npos) throw std::invalid_argument(value);
      mv[0] = std::stoi(value.substr(0, colon), &used);
      // used is the number of characters that stoi read; requiring the full length turns away
      // trailing text. In "3:-2" the colon is at 1, so X has to use 1 character and Y has to use 4
      // - 1 - 1 = 2.
      if (used != colon) throw std::invalid_argument(value);
      mv[1] = std::stoi(value.substr(colon + 1), &used);
      if (used != value.size() - colon - 1) throw std::invalid_argument(value);
    } catch (const std::exception&) {
      error = "bad vector '" + value + "' for " + key + " (X:Y in whole samples)";
      return false;
    }
    if (mv[0] < -64 || mv[0] > 64 || mv[1] < -64 || mv[1] > 64) {
      error = key + " components are -64 to 64";
      return false;
    }
    // mv2 fills its vector without setting this flag.
    if (key == "mv") settings.fixedMv = true;
    return true;
  }
  // Commas separate the operations and colons their parts: "1:0,4:2" gives operation 1 with value1
  // 0 and operation 4 with value1 2. Here an empty list is a valid result, written as none.
  if (key == "mmco" || key == "mmco2") {
    std::vector<MarkingOperation>& operations = settings.marking[key == "mmco" ? 0 : 1];
    operations.clear();
    if (value == "none") return true;
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      std::vector<uint32_t> numbers;
      std::stringstream parts(item);
      for (std::string part; std::getline(parts, part, ':');) {
        uint64_t number = 0;
        if (!parseUnsigned(part, number) || number > 0xFFFF) {
          error = "bad operation '" + item + "' for " + key;
          return false;
        }
        numbers.push_back(static_cast<uint32_t>(number));
      }
      // Operation 5 is refused along with numbers outside 1 to 6. A value that is not given keeps
      // the default of MarkingOperation.
      if (numbers.empty() || numbers.size() > 3 || numbers[0] < 1 || numbers[0] > 6 || numbers[0] == 5) {
        error = "bad operation '" + item + "' for " + key + " (OP:VALUE[:VALUE], OP 1 to 4 or 6)";
        return false;
      }
      MarkingOperation operation;
      operation.operation = numbers[0];
      if (numbers.size() > 1) operation.value1 = numbers[1];
      if (numbers.size() > 2) operation.value2 = numbers[2];
      operations.push_back(operation);
    }
    return true;
  }
  error = "unknown key '" + key + "'";
  return false;
}

// Reads the text line by line and stops at the first error. Results are added to description as it
// goes, so after a failure it holds what the lines before gave. It should come in without layers,
// because the numbering of d continues from those already present.
bool parseDescription(const std::string& text, StreamDescription& description, std::string& error) {
  try {
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    bool streamSeen = false;
    while (std::getline(lines, line)) {
      ++lineNumber;
      // A # starts a comment wherever it stands, so a value cannot contain one. Blank and comment
      // lines are skipped but counted, which keeps the line numbers in messages true to the text.
      size_t comment = line.find('#');
      if (comment != std::string::npos) line.erase(comment);
      std::istringstream words(line);
      std::string keyword;
      if (!(words >> keyword)) continue;
      // The fields are split before the keyword is looked at, so a malformed field is reported
      // ahead of an unknown keyword.
      LineFields fields(lineNumber, splitFields(lineNumber, words));
      if (keyword == "stream") {
        if (streamSeen) fail(lineNumber, "a second stream line");
        streamSeen = true;
        readStream(fields, description.stream);
      } else if (keyword == "layer") {
        LayerSettings layer;
        // Kept in the layer because checkLayer and the base_q test below have no LineFields to ask
        // for it.
        layer.line = lineNumber;
        // The next free number is the default, so d= may be left out. A given d has to match it,
        // which keeps each layer at the index equal to its d; the base layer lookup below depends
        // on that.
        layer.dependencyId = static_cast<uint32_t>(description.layers.size());
        readLayer(fields, layer);
        uint32_t expected = static_cast<uint32_t>(description.layers.size());
        if (layer.dependencyId != expected)
          fail(lineNumber, "layers must be given in order d=0, 1, 2, ... (expected d=" + std::to_string(expected) + ")");
        // Runs before the layer is stored, so a picture line cannot refer to a layer that broke
        // these rules.
        checkLayer(layer);
        description.layers.push_back(layer);
      } else if (keyword == "picture") {
        readPicture(fields, description);
      } else if (keyword == "sei") {
        SeiInsertion sei;
        sei.line = lineNumber;
        readSei(fields, sei);
        description.seis.push_back(sei);
      } else if (keyword == "unit") {
        RawUnit unit;
        unit.line = lineNumber;
        readRawUnit(fields, unit);
        description.rawUnits.push_back(unit);
      } else if (keyword == "sei_layer") {
        SeiLayerOverride layer;
        layer.line = lineNumber;
        readSeiLayer(fields, layer);
        description.seiLayers.push_back(layer);
      } else {
        fail(lineNumber, "unknown keyword '" + keyword + "'");
      }
    }
    // With avc_base set on the stream line no layer line is needed. The error is thrown directly,
    // without a line number, because it concerns the text as a whole.
    if (description.layers.empty() && description.stream.avcBase.empty())
      throw DescriptionError{"the description has no layer"};
    for (const LayerSettings& layer : description.layers) {
      // A negative baseQuality means no level was named and counts as 0. The comparison is with a
      // count: a base with quality=2 has the levels 0 and 1, so base_q=2 fails.
      if (layer.baseLayer >= 0 && static_cast<uint32_t>(layer.baseQuality < 0 ? 0 : layer.baseQuality) >=
                                      description.layers[layer.baseLayer].qualityLevels)
        fail(layer.line, "base_q beyond the quality levels of the base layer");
    }
  } catch (const DescriptionError& failure) {
    error = failure.message;
    return false;
  }
  return true;
}

// Reads the whole file and hands its text to parseDescription. The base directory comes from the
// path, "a/b/x.txt" giving "a/b" and a bare file name giving ".", and it is set even if the
// parsing then fails.
bool loadDescription(const std::string& path, StreamDescription& description, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  size_t slash = path.find_last_of('/');
  description.baseDirectory = slash == std::string::npos ? "." : path.substr(0, slash);
  return parseDescription(text.str(), description, error);
}

}  // namespace synth
