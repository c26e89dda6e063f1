/*
 * Turns a dyadic description into an H.264 stream of one or two layers, with chosen pictures left
 * out, and predicts the samples a decoder puts out for it. layOut fixes the access units in
 * decoding order with POC, frame_num and temporal level. DyadicWriter hands that list to
 * writeStream, which writes the NAL units, and to decode, which replays them through one
 * ReferenceModel per layer and conceals what was left out. Both take their samples, I_PCM
 * positions and marking from the same functions, so stream and prediction change together.
 */
#include "concealment_stream.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_unit.h"
#include "description.h"
#include "macroblock_data.h"
#include "pictures.h"
#include "stream_output.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"
#include "syntax_units.h"
#include "upsampler.h"

namespace synth {

namespace {

// ---------------------------------------------------------------------------------------------
// The description.

bool setField(DyadicDescription& d, const std::string& key, const std::string& value, std::string& error) {
  uint64_t n = 0;
  const bool number = parseUnsigned(value, n);
  auto bad = [&]() {
    error = "bad value '" + value + "' for " + key;
    return false;
  };
  // A non-number and a value out of range are refused alike, and the field then stays as it was.
  auto take = [&](uint32_t& field, uint64_t low, uint64_t high) {
    if (!number || n < low || n > high) return bad();
    field = static_cast<uint32_t>(n);
    return true;
  };
  // levels=0 gives groups of one picture, levels=4 groups of 1 << 4 = 16.
  if (key == "levels") return take(d.levels, 0, 4);
  if (key == "groups") return take(d.groups, 1, 4096);
  if (key == "last") {
    // An even count would read, to the decoder's model, as the odd count above it.
    if (!take(d.lastGroup, 0, 15)) return false;
    if (d.lastGroup % 2 == 0 && d.lastGroup != 0) return bad();
    return true;
  }
  if (key == "layers") return take(d.layers, 1, 2);
  // The range is checked first, then the multiple of 16 that whole macroblocks need: 24 passes
  // take and is refused after it.
  if (key == "width") return take(d.width[0], 16, 1024) && (d.width[0] % 16 == 0 || bad());
  if (key == "height") return take(d.height[0], 16, 1024) && (d.height[0] % 16 == 0 || bad());
  // 0 is refused here; loadDyadicDescription reads a 0 in the layer 1 sizes as not given and puts
  // the base layer's size there.
  if (key == "width1") return take(d.width[1], 16, 2048) && (d.width[1] % 16 == 0 || bad());
  if (key == "height1") return take(d.height[1], 16, 2048) && (d.height[1] % 16 == 0 || bad());
  if (key == "log2_max_frame_num") return take(d.log2MaxFrameNum, 4, 16);
  if (key == "log2_max_poc_lsb") return take(d.log2MaxPocLsb, 4, 16);
  if (key == "idr_every") return take(d.idrEvery, 0, 4096);
  if (key == "pcm_mbs") return take(d.pcmMbs, 0, 64);
  if (key == "poc_step") return take(d.pocStep, 1, 2);
  if (key == "slices") return take(d.slices, 1, 2);
  // Stored directly, because take would cut the seed to 32 bits.
  if (key == "seed") {
    if (!number) return bad();
    d.seed = n;
    return true;
  }
  if (key == "parameter_sets") {
    if (value != "every_idr" && value != "first") return bad();
    d.setsAtEveryIdr = value == "every_idr";
    return true;
  }
  if (key == "sei" || key == "prefix") {
    if (value != "0" && value != "1") return bad();
    (key == "sei" ? d.sei : d.prefix) = value == "1";
    return true;
  }
  error = "unknown key " + key;
  return false;
}

// Returns the lines that still hold text once everything from # on is cut. An empty result has two
// meanings, told apart by error: it is set when the file cannot be opened and left alone when the
// file holds no statement.
std::vector<std::string> statements(const std::string& path, std::string& error) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  if (!file) {
    error = "cannot read the description";
    return lines;
  }
  std::string line;
  while (std::getline(file, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// The layout of the stream.

struct AccessUnit {
  bool idr = false;
  uint32_t period = 0;    // IDR period
  int64_t poc = 0;        // the decoder's picture order count (pic_order_cnt_lsb counted on)
  uint32_t frameNum = 0;  // modulo MaxFrameNum
  uint32_t level = 0;     // temporal level
  bool reference = true;
  bool key = false;       // temporal level 0 (not the IDR picture)
  uint32_t group = 0;     // of the period; the key picture of group g has POC (g + 1) G
  uint32_t groupSize = 1; // pictures in the group
};

// The more often 2 divides the position, the lower the level. With levels=3, position 8 is on
// level 0, 4 on level 1, 2 and 6 on level 2, and the odd ones on level 3. k must not be 0, for
// which __builtin_ctz is undefined; positions count from 1.
uint32_t levelOfPosition(uint32_t k, uint32_t levels) {
  const uint32_t zeros = static_cast<uint32_t>(__builtin_ctz(k));
  return zeros >= levels ? 0 : levels - zeros;
}

// Lists the pictures in decoding order: within a group by level, and by position within a level.
// With levels=2 a full group is decoded as 4, 2, 1, 3; after the IDR picture these get frame_num
// 1, 2, 3, 3, and the key picture of the next group gets 3 as well, because 1 and 3 are not
// references.
std::vector<AccessUnit> layOut(const DyadicDescription& d) {
  std::vector<AccessUnit> units;
  const uint32_t g = 1u << d.levels;
  const uint32_t maxFrameNum = 1u << d.log2MaxFrameNum;
  uint32_t references = 0;
  uint32_t groupInPeriod = 0;
  uint32_t period = 0;
  for (uint32_t group = 0; group < d.groups; ++group) {
    // An IDR picture comes before the group and is not one of its counted pictures: groups=2 with
    // levels=2 and idr_every=0 gives 1 + 2 * 4 = 9 access units.
    if (group == 0 || (d.idrEvery != 0 && group % d.idrEvery == 0)) {
      if (group != 0) ++period;
      AccessUnit idr;
      idr.idr = true;
      idr.period = period;
      units.push_back(idr);
      // The IDR picture is itself the first reference, so the picture after it has frame_num 1.
      references = 1;
      groupInPeriod = 0;
    }
    // Only the last group can be shorter. With levels=2 and last=3 it has the positions 1 to 3,
    // decoded as 2, 1, 3, and no key picture.
    const uint32_t count = group + 1 == d.groups && d.lastGroup != 0 ? std::min(d.lastGroup, g) : g;
    std::vector<uint32_t> order;
    for (uint32_t k = 1; k <= count; ++k) order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return levelOfPosition(a, d.levels) < levelOfPosition(b, d.levels); });
    for (uint32_t k : order) {
      AccessUnit au;
      au.period = period;
      au.poc = int64_t{groupInPeriod * g + k} * d.pocStep;
      au.frameNum = references % maxFrameNum;
      au.level = levelOfPosition(k, d.levels);
      // Pictures of the highest level are not referenced. With levels=0 that level is also the key
      // level, and there the pictures have to stay references.
      au.reference = au.level < d.levels || d.levels == 0;
      au.key = au.level == 0;
      au.group = groupInPeriod;
      au.groupSize = count;
      if (au.reference) ++references;
      units.push_back(au);
    }
    ++groupInPeriod;
  }
  return units;
}

// The marking of a key picture (group m = POC / G, from 1): from the second group on, the
// references of the group before but its key picture, and the key picture before that one.
std::vector<uint32_t> keyMarking(uint32_t m, uint32_t levels) {
  // With levels=3 a group has four references. The key picture of group 2 has frame_num 5 and gets
  // 2, 1, 0 and 4: picture numbers 2, 3 and 4 are the inner references of group 1, and 5 - 5 = 0
  // is the IDR picture. For group 3, with frame_num 9, the last value is 7: 9 - 8 = 1 is the key
  // picture of group 1.
  std::vector<uint32_t> differences;  // difference_of_pic_nums_minus1
  if (m <= 1) return differences;
  const uint32_t g = 1u << levels;
  if (g == 1) return {1};
  for (uint32_t n = g / 2 - 1; n-- > 0;) differences.push_back(n);
  differences.push_back(m > 2 ? g - 1 : g / 2);
  return differences;
}

// ---------------------------------------------------------------------------------------------
// The synthesizer's model of the decoder: reference lists and pictures.

constexpr uint8_t MidGrey = 128;

// What a later picture learns of a decoded one.
struct ModelPicture {
  // Stays false for a picture the decoder does not know it lost; such a picture is neither put out
  // nor used for concealment.
  bool present = false;
  Picture samples;
  // Per macroblock: 0 intra, 1 predicted from list 0's first picture, 2 from both lists' first.
  std::vector<uint8_t> kinds;
  int64_t poc = 0;
  char type = 'I';
  // Kept as POCs because each layer has its own references: layer 1 takes the base picture's entry
  // and looks up its own picture of the same POC with ReferenceModel::find.
  std::vector<int64_t> listPocs[2];  // the first entries of its lists (one at most)
};

struct ModelReference {
  uint32_t frameNum = 0;
  int64_t poc = 0;
  // Index of the access unit, which leads to the decoded samples in the layer's picture array.
  size_t au = 0;
};

// The references of one layer: sliding window or the marking of key pictures; lists as the
// decoder builds them (P by descending frame number, B around the POC, one entry each).
class ReferenceModel {
 public:
  ReferenceModel(uint32_t maxFrameNum, uint32_t numRefFrames) : maxFrameNum_(maxFrameNum), numRefFrames_(numRefFrames) {}

  void startIdr() { refs_.clear(); }
  // The first entry of list 0 of a P picture (the reordering to picNum, when it is held).
  int64_t firstP(uint32_t frameNum, int64_t reorderTo, size_t& au) const {
    // A reordering target that is no longer held is ignored, and the picture with the highest
    // wrapped frame_num is taken, as for a picture without reordering. The result -1 means that
    // nothing is held; it cannot be mistaken for a POC, since layOut gives none below 0.
    const ModelReference* best = nullptr;
    if (reorderTo >= 0)
      for (const ModelReference& r : refs_)
        if (r.frameNum == static_cast<uint32_t>(reorderTo)) best = &r;
    if (best == nullptr)
      for (const ModelReference& r : refs_)
        if (best == nullptr || wrap(r.frameNum, frameNum) > wrap(best->frameNum, frameNum)) best = &r;
    if (best == nullptr) return -1;
    au = best->au;
    return best->poc;
  }
  // The first entries of both lists of a B picture.
  bool firstB(int64_t poc, size_t& au0, size_t& au1) const {
    // List 0 starts with the nearest earlier picture, list 1 with the nearest later one, and each
    // goes on with the other side. For POC 4 with 0 and 8 held, the first entries are 0 and 8.
    // When one side is empty, its list starts with a picture of the other side, so both results
    // are set whenever something is held.
    std::vector<const ModelReference*> below, above;
    for (const ModelReference& r : refs_) (r.poc < poc ? below : above).push_back(&r);
    std::sort(below.begin(), below.end(), [](auto a, auto b) { return a->poc > b->poc; });
    std::sort(above.begin(), above.end(), [](auto a, auto b) { return a->poc < b->poc; });
    std::vector<const ModelReference*> list0 = below, list1 = above;
    list0.insert(list0.end(), above.begin(), above.end());
    list1.insert(list1.end(), below.begin(), below.end());
    // With 0 and 8 held and POC 12, both lists would be 8, 0; the swap makes list 1 start with 0,
    // so the two predictions differ.
    if (list1.size() > 1 && list1 == list0) std::swap(list1[0], list1[1]);
    if (list0.empty()) return false;
    au0 = list0[0]->au;
    au1 = list1[0]->au;
    return true;
  }
  const ModelReference* find(int64_t poc) const {
    for (const ModelReference& r : refs_)
      if (r.poc == poc) return &r;
    return nullptr;
  }
  void store(const ModelReference& picture, bool adaptive, const std::vector<uint32_t>& marking) {
    for (uint32_t difference : marking) {
      // Picture numbers can be negative after frame_num has wrapped. With MaxFrameNum 16, a
      // current frame_num of 1 and a difference of 2, picNum is -2, which matches the held
      // frame_num 14 (14 - 16). A number that is not held removes nothing.
      const int64_t picNum = int64_t{picture.frameNum} - (int64_t{difference} + 1);
      refs_.erase(std::remove_if(refs_.begin(), refs_.end(),
                                 [&](const ModelReference& r) { return wrap(r.frameNum, picture.frameNum) == picNum; }),
                  refs_.end());
    }
    // The sliding window: the reference with the lowest wrapped frame_num leaves when the buffer
    // is full. It is skipped with adaptive marking, which has already named what is to go.
    if (!adaptive && refs_.size() >= numRefFrames_) {
      auto oldest = std::min_element(refs_.begin(), refs_.end(), [&](const ModelReference& a, const ModelReference& b) {
        return wrap(a.frameNum, picture.frameNum) < wrap(b.frameNum, picture.frameNum);
      });
      refs_.erase(oldest);
    }
    refs_.push_back(picture);
  }

 private:
  // A frame_num above the current one was given before the count wrapped and therefore sorts below
  // the others.
  int64_t wrap(uint32_t frameNum, uint32_t current) const {
    return frameNum > current ? int64_t{frameNum} - maxFrameNum_ : int64_t{frameNum};
  }
  uint32_t maxFrameNum_;
  uint32_t numRefFrames_;
  std::vector<ModelReference> refs_;
};

void fillGrey(Picture& picture) {
  for (auto& plane : picture.planes) std::fill(plane.begin(), plane.end(), MidGrey);
}

// Rounds halves up, as default bi-prediction does: 10 and 13 give 12. All three pictures must have
// the same size.
void averageInto(const Picture& a, const Picture& b, Picture& out) {
  for (int p = 0; p < 3; ++p)
    for (size_t i = 0; i < out.planes[p].size(); ++i)
      out.planes[p][i] = static_cast<uint8_t>((a.planes[p][i] + b.planes[p][i] + 1) >> 1);
}

void copyMacroblock(const Picture& from, Picture& to, uint32_t mb, uint32_t widthInMbs) {
  // 256 luma samples and twice 64 chroma samples.
  uint8_t samples[384];
  from.readMacroblock(mb, widthInMbs, samples);
  to.writeMacroblock(mb, widthInMbs, samples);
}

// Spreads a change of one input bit over the result, so that neighbouring sample positions do not
// get related values.
uint32_t mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ull;
  value ^= value >> 33;
  return static_cast<uint32_t>(value);
}

// The I_PCM samples of a picture: noise of its own.
void fillSource(Picture& picture, uint64_t seed, uint32_t layer, size_t au) {
  // The sample depends on nothing but the arguments, so appendSlices and decode get the same
  // picture without passing it around. Plane, access unit and layer are added above the sample
  // index: the largest plane has 2048 * 2048 = 1 << 22 samples and stays below the plane's bits.
  for (int p = 0; p < 3; ++p)
    for (size_t i = 0; i < picture.planes[p].size(); ++i)
      picture.planes[p][i] = static_cast<uint8_t>(mix(seed * 0x9e3779b97f4a7c15ull + (uint64_t{layer} << 56) +
                                                      (uint64_t{au} << 32) + (uint64_t(p) << 28) + i));
}

// What the decoder's picture buffer learns of a picture's header.
struct HeaderModel {
  char type = 'P';
  bool reference = true;
  bool adaptive = false;            // adaptive_ref_pic_marking_mode_flag
  std::vector<uint32_t> marking;    // difference_of_pic_nums_minus1 of its operations 1
  int64_t reorderFrameNum = -1;     // list 0 begins with this reference when it is held
};

// The header that the decoder's concealment gives a lost picture: P at a key position (a count
// that is a multiple of the group size, or one too close to the group's end for a picture of its
// level), with the marking and reordering of a key picture; B between its references otherwise,
// a reference unless it lies on the highest level.
HeaderModel lostPictureHeader(const AccessUnit& au, uint32_t levels, uint32_t log2MaxFrameNum) {
  HeaderModel h;
  // A lost IDR picture keeps the defaults: a P picture and a reference, without marking or
  // reordering.
  if (au.idr) return h;
  const int64_t g = int64_t{1} << levels;
  const int64_t position = au.poc % g;
  // The distance to the next position of the same or a lower level. With levels=3, position 4 is
  // on level 1 and has a spacing of 4. In a full group 8 - 4 = 4 is enough for a B picture; in a
  // last group of 5 pictures 5 - 4 = 1 is not, so the picture is treated as a key picture.
  const int64_t spacing = int64_t{1} << (levels - au.level);
  const bool keyPosition = position == 0 || int64_t{au.groupSize} - position < spacing;
  if (!keyPosition) {
    h.type = 'B';
    // Taken from the POC and not from au.reference: with poc_step=1 the odd counts are the
    // pictures of the highest level.
    h.reference = au.poc % 2 == 0;
    return h;
  }
  const int64_t m = au.poc / g;
  h.adaptive = m != 0;
  if (m > 1) h.marking = keyMarking(static_cast<uint32_t>(m), levels);
  if (m >= 2) {
    const int64_t maxFrameNum = int64_t{1} << log2MaxFrameNum;
    // The number of references from one key picture to the next. With eight pictures in the group
    // that is 4, so frame_num 1 modulo 16 leads back to (1 - 4 + 16) % 16 = 13.
    const int64_t back = au.groupSize <= 1 ? 1 : au.groupSize / 2;
    h.reorderFrameNum = (au.frameNum - back + maxFrameNum) % maxFrameNum;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// The writer.

class DyadicWriter {
 public:
  DyadicWriter(const DyadicDescription& d, std::vector<AccessUnit> units) : d_(d), units_(std::move(units)) {
    // The size of a full group; a shortened last group has its own count in groupSize.
    g_ = 1u << d.levels;
    for (uint32_t l = 0; l < d.layers; ++l) {
      widthInMbs_[l] = (l == 0 || d.width[1] == 0 ? d.width[0] : d.width[1]) / 16;
      heightInMbs_[l] = (l == 0 || d.height[1] == 0 ? d.height[0] : d.height[1]) / 16;
    }
  }

  bool parseDrops(const std::string& text, std::string& error);
  bool setUpSyntax(std::string& error);
  bool writeStream(const std::string& path, std::string& summary, std::string& error);
  // The top layer's pictures in output order for concealment mode (0: the whole stream).
  bool decode(uint32_t mode, std::vector<Picture>& output, std::string& error);

 private:
  struct LayerSyntax {
    std::shared_ptr<h264::SequenceParameterSet> sps;
    std::shared_ptr<h264::PictureParameterSet> pps;
  };

  uint32_t mbCount(uint32_t layer) const { return widthInMbs_[layer] * heightInMbs_[layer]; }
  bool dropped(size_t au, uint32_t layer) const { return droppedPictures_.count({au, layer}) != 0; }
  // Which macroblocks of a picture are I_PCM.
  std::vector<bool> pcmMacroblocks(size_t au, uint32_t layer) const;
  // Key pictures are I_PCM throughout in both layers, yet the base layer writes them as P slices.
  // sliceHeader therefore writes the list reordering in the base layer alone, while the marking
  // goes into both.
  bool intraSlice(const AccessUnit& au, uint32_t layer) const { return au.idr || (layer == 1 && au.key); }
  h264::SliceHeader sliceHeader(size_t au, uint32_t layer, uint32_t firstMb) const;
  bool appendSlices(size_t au, uint32_t layer, std::vector<std::vector<uint8_t>>& units, std::string& error) const;
  std::vector<uint8_t> prefixUnit(size_t au) const;
  bool seiUnit(std::vector<uint8_t>& unit, std::string& error) const;
  int64_t reorderTarget(const AccessUnit& au) const;
  // Pictures that the decoder never learns were lost: those after the last picture it receives,
  // outside that picture's group.
  bool unseen(size_t au, uint32_t layer) const;

  // Held by reference, so the description has to outlive the writer.
  const DyadicDescription& d_;
  std::vector<AccessUnit> units_;
  uint32_t g_ = 1;
  uint32_t widthInMbs_[2] = {};
  uint32_t heightInMbs_[2] = {};
  // Filled by setUpSyntax, which must run before a slice header or a parameter set is written.
  LayerSyntax syntax_[2];
  // Access unit index and layer. writeStream leaves these pictures out and decode conceals them;
  // mode 0 does not look at them.
  std::set<std::pair<size_t, uint32_t>> droppedPictures_;
};

bool DyadicWriter::parseDrops(const std::string& text, std::string& error) {
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item.empty()) continue;
    // "3" drops access unit 3 in every layer, "3.1" in layer 1 alone. Empty items are skipped, and
    // naming a picture twice has no further effect, as the pictures go into a set.
    const size_t dot = item.find('.');
    uint64_t au = 0, layer = 0;
    const bool auOk = parseUnsigned(item.substr(0, dot), au) && au < units_.size();
    const bool layerOk = dot == std::string::npos || (parseUnsigned(item.substr(dot + 1), layer) && layer < d_.layers);
    if (!auOk || !layerOk) {
      error = "bad access unit or layer '" + item + "' for -D (the stream has " + std::to_string(units_.size()) +
              " access units of " + std::to_string(d_.layers) + " layer(s))";
      return false;
    }
    if (au != 0 && units_[au].idr) {
      error = "an IDR picture after the first one cannot be left out: the decoder's model knows only the first";
      return false;
    }
    for (uint32_t l = 0; l < d_.layers; ++l)
      if (dot == std::string::npos || l == layer) droppedPictures_.insert({static_cast<size_t>(au), l});
  }
  return true;
}

std::vector<bool> DyadicWriter::pcmMacroblocks(size_t au, uint32_t layer) const {
  const uint32_t count = mbCount(layer);
  const AccessUnit& unit = units_[au];
  std::vector<bool> pcm(count, unit.idr || unit.key);
  if (unit.idr || unit.key) return pcm;
  // The start positions step by 5 and shift with the access unit and layer: access unit 2 of layer
  // 0 with 16 macroblocks gives 14, 3, 8. A taken position moves on to the next free one; that
  // search ends because the loop marks at most count macroblocks, so one is free at the start of
  // each round.
  for (uint32_t i = 0; i < d_.pcmMbs && i < count; ++i) {
    uint32_t mb = static_cast<uint32_t>((au * 7 + i * 5 + layer * 3) % count);
    while (pcm[mb]) mb = (mb + 1) % count;
    pcm[mb] = true;
  }
  return pcm;
}

bool DyadicWriter::setUpSyntax(std::string& error) {
  // Room for the references of one group and the key picture before it: 8 / 2 + 1 = 5 with
  // levels=3. decode computes the same number for its model, so the two have to change together.
  const uint32_t numRefFrames = std::max(2u, g_ / 2 + 1);
  for (uint32_t l = 0; l < d_.layers; ++l) {
    auto sps = std::make_shared<h264::SequenceParameterSet>();
    auto pps = std::make_shared<h264::PictureParameterSet>();
    sps->profile_idc = l == 0 ? 66 : 83;
    sps->constrained_set0_flag = l == 0;
    sps->level_idc = 30;
    sps->seq_parameter_set_id = l;
    sps->log2MaxFrameNum = d_.log2MaxFrameNum;
    sps->pic_order_cnt_type = 0;
    sps->log2MaxPicOrderCntLsb = d_.log2MaxPocLsb;
    sps->num_ref_frames = numRefFrames;
    sps->frameWidthInMbs = widthInMbs_[l];
    sps->frameHeightInMbs = heightInMbs_[l];
    sps->frame_mbs_only_flag = true;
    sps->direct_8x8_inference_flag = true;
    sps->fgs_info_present = true;
    sps->numVectorModes = 1;
    sps->chroma_phase_x_plus1 = 0;
    sps->chroma_phase_y_plus1 = 1;
    pps->pic_parameter_set_id = l;
    pps->seq_parameter_set_id = l;
    pps->num_slice_group_map_units_minus1 = mbCount(l) - 1;
    // One active entry per list; this is why the model follows just the first picture of each
    // list.
    pps->numRefIdxL0Active = 1;
    pps->numRefIdxL1Active = 1;
    pps->picInitQp = 26;
    pps->deblocking_filter_parameters_present_flag = true;
    syntax_[l] = {sps, pps};
  }
  if (d_.layers == 2) {
    // Width and height have to agree: a layer with twice the width but the same height is refused.
    const bool same = widthInMbs_[1] == widthInMbs_[0] && heightInMbs_[1] == heightInMbs_[0];
    const bool twice = widthInMbs_[1] == 2 * widthInMbs_[0] && heightInMbs_[1] == 2 * heightInMbs_[0];
    if (!same && !twice) {
      error = "layer 1 has the base layer's size or twice it";
      return false;
    }
  }
  return true;
}

// The previous key picture's frame_num for a key picture from the third group on (earlier ones
// keep the list as built).
int64_t DyadicWriter::reorderTarget(const AccessUnit& au) const {
  // Counts the groups of the period from 1. With levels=3 the key picture of group 2 has frame_num
  // 5, and 5 - 4 = 1 is the key picture of group 1. Without the reordering list 0 would begin with
  // frame_num 4, an inner picture of the group, since the marking that removes it takes effect
  // after decoding.
  const uint32_t m = au.group + 1;
  if (!au.key || m < 2) return -1;
  const uint32_t maxFrameNum = 1u << d_.log2MaxFrameNum;
  const uint32_t step = g_ == 1 ? 1 : g_ / 2;
  return (int64_t{au.frameNum} + maxFrameNum - step) % maxFrameNum;
}

h264::SliceHeader DyadicWriter::sliceHeader(size_t index, uint32_t layer, uint32_t firstMb) const {
  const AccessUnit& au = units_[index];
  h264::SliceHeader h(syntax_[layer].sps, syntax_[layer].pps);
  const bool scalable = layer == 1;
  h.nal_unit_type = scalable ? (au.idr ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice)
                             : (au.idr ? h264::NalType::IdrSlice : h264::NalType::Slice);
  h.nal_ref_idc = au.reference ? 3 : 0;
  h.dependency_id = layer;
  h.temporal_level = au.level;
  h.layer_base_flag = !scalable;
  h.first_mb_in_slice = firstMb;
  h.slice_type = intraSlice(au, layer) ? h264::SliceType::I : h264::SliceType::P;
  h.frame_num = au.frameNum;
  // Grows by one with each IDR picture, so two IDR pictures in a row have different ids.
  h.idr_pic_id = au.period & 0xFFFF;
  // With log2_max_poc_lsb=4 a POC of 20 is written as 4.
  h.pic_order_cnt_lsb = static_cast<uint32_t>(au.poc % (int64_t{1} << d_.log2MaxPocLsb));
  // decode copies samples without filtering them; with the filter on, its prediction would not
  // hold.
  h.deblocking.disable_deblocking_filter_idc = 1;
  if (scalable) {
    h.base_id = 0;
    h.baseDependencyId = 0;
    h.baseQualityLevel = 0;
    h.adaptive_prediction_flag = false;
    h.default_base_mode_flag = false;
    h.adaptive_motion_prediction_flag = false;
    h.default_motion_prediction_flag = false;
    h.adaptive_residual_prediction_flag = false;
    h.use_smoothed_ref_flag = false;
    h.interLayerDeblocking.disable_deblocking_filter_idc = 1;
  }
  if (!au.idr && au.reference) {
    const std::vector<uint32_t> marking = au.key ? keyMarking(au.group + 1, d_.levels) : std::vector<uint32_t>{};
    // Set from the second group on, the same condition under which keyMarking returns commands and
    // decode expects them.
    h.adaptive_ref_pic_buffering_mode_flag = au.key && au.group + 1 >= 2;
    for (uint32_t difference : marking) {
      auto& c = h.marking.commands[h.marking.count++];
      c.memory_management_control_operation = 1;
      c.value1 = difference;
    }
  }
  const int64_t target = reorderTarget(au);
  if (target >= 0 && h.slice_type == h264::SliceType::P) {
    h.reordering[0].ref_pic_list_reordering_flag = true;
    h.reordering[0].commandCount = 1;
    h.reordering[0].commands[0].remapping_of_pic_nums_idc = 0;
    // The value is the picture number difference minus 1: with levels=3 a 3 goes back by 4, the
    // step of reorderTarget. The command after it, with 3, ends the list and is not counted in
    // commandCount.
    h.reordering[0].commands[0].value = g_ == 1 ? 0 : g_ / 2 - 1;
    h.reordering[0].commands[1].remapping_of_pic_nums_idc = 3;
  }
  return h;
}

std::vector<uint8_t> DyadicWriter::prefixUnit(size_t index) const {
  const AccessUnit& au = units_[index];
  h264::SliceHeader h = sliceHeader(index, 0, 0);
  h.nal_unit_type = h264::NalType::Prefix;
  // The header carries the temporal level of the base layer slice that follows, for which the
  // one-byte header of a plain AVC slice has no room. nal_ref_idc is set by the same rule as in
  // sliceHeader.
  h264::NalUnitHeader nal;
  nal.nal_unit_type = h264::NalType::Prefix;
  nal.nal_ref_idc = au.reference ? 3 : 0;
  nal.temporal_level = au.level;
  nal.layer_base_flag = true;
  h264::BitWriteBuffer bits;
  h264::HeaderSymbolWriter writer(bits);
  static_cast<void>(h.writeBaseMarkingUnit(writer));  // without base prediction: trailing bits only
  return h264::makeNalUnit(nal, bits.bytes());
}

bool DyadicWriter::appendSlices(size_t index, uint32_t layer, std::vector<std::vector<uint8_t>>& units,
                                std::string& error) const {
  const AccessUnit& au = units_[index];
  const uint32_t count = mbCount(layer);
  Picture source;
  source.allocate(widthInMbs_[layer] * 16, heightInMbs_[layer] * 16);
  fillSource(source, d_.seed, layer, index);
  const std::vector<bool> pcm = pcmMacroblocks(index, layer);
  // A picture of one macroblock gets one slice even with slices=2, so no slice is empty.
  const uint32_t slices = std::min(d_.slices, count);
  for (uint32_t s = 0; s < slices; ++s) {
    // The division spreads the remainder: 15 macroblocks in two slices give 0 to 6 and 7 to 14.
    const uint32_t first = s * count / slices, end = (s + 1) * count / slices;
    h264::SliceHeader h = sliceHeader(index, layer, first);
    h264::BitWriteBuffer bits;
    h264::HeaderSymbolWriter writer(bits);
    if (h.writeSliceHeader(writer) != h264::Ok || (layer == 1 && h.writeBaseFieldCoincidence(writer) != h264::Ok)) {
      error = "the slice header writer refused a picture of access unit " + std::to_string(index);
      return false;
    }
    std::vector<uint32_t> mbs;
    std::vector<bool> flags;
    for (uint32_t mb = first; mb < end; ++mb) {
      mbs.push_back(mb);
      flags.push_back(pcm[mb]);
    }
    writePcmSkipSliceData(bits, intraSlice(au, layer), mbs, flags, source, widthInMbs_[layer]);
    // One prefix unit directly before each base layer slice, and none in a stream of one layer.
    if (layer == 0 && d_.layers == 2 && d_.prefix) units.push_back(prefixUnit(index));
    units.push_back(h264::makeNalUnit(h.nalUnitHeader(), bits.bytes()));
  }
  return true;
}

bool DyadicWriter::seiUnit(std::vector<uint8_t>& unit, std::string& error) const {
  SeiPayload payload;
  payload.scalability = true;
  // Ids run over the temporal levels first, then over the layers: with levels=2 the base layer has
  // 0 to 2 and layer 1 has 3 to 5.
  uint32_t id = 0;
  for (uint32_t l = 0; l < d_.layers; ++l) {
    for (uint32_t t = 0; t <= d_.levels; ++t) {
      ScalabilityLayer layer;
      layer.layer_id = id++;
      layer.temporal_level = t;
      layer.dependency_id = l;
      layer.layer_profile_idc = l == 0 ? 66 : 83;
      // 30 * 256 = 7680 at the highest temporal level, halved for each level below it: 1920 at
      // level 0 with levels=2.
      layer.avg_frm_rate = (30u * 256) >> (d_.levels - t);
      layer.frm_width_in_mbs_minus1 = widthInMbs_[l] - 1;
      layer.frm_height_in_mbs_minus1 = heightInMbs_[l] - 1;
      layer.init_seq_parameter_set_id_delta = {0};
      layer.init_pic_parameter_set_id_delta = {0};
      payload.layers.push_back(layer);
    }
  }
  return makeSeiUnit({payload}, unit, error);
}

bool DyadicWriter::writeStream(const std::string& path, std::string& summary, std::string& error) {
  StreamOutput output;
  if (!output.open(path, error)) return false;
  uint64_t written = 0, left = 0;
  auto write = [&](const std::vector<uint8_t>& unit) {
    ++written;
    return output.write(unit, 4, 0);
  };
  std::vector<uint8_t> unit;
  if (d_.sei && !seiUnit(unit, error)) return false;
  if (d_.sei && !write(unit)) {
    error = "writing the stream failed";
    return false;
  }
  for (size_t i = 0; i < units_.size(); ++i) {
    // The sets are written before the first access unit even when its pictures are left out, so
    // the slices after it can still be read.
    if (i == 0 || (units_[i].idr && d_.setsAtEveryIdr)) {
      for (uint32_t l = 0; l < d_.layers; ++l) {
        std::vector<uint8_t> sps, pps;
        if (syntax_[l].sps->writeNalUnit(sps) != h264::Ok || syntax_[l].pps->writeNalUnit(pps) != h264::Ok) {
          error = "the parameter set writers refused layer " + std::to_string(l);
          return false;
        }
        if (!write(sps) || !write(pps)) {
          error = "writing the stream failed";
          return false;
        }
      }
    }
    for (uint32_t l = 0; l < d_.layers; ++l) {
      // A dropped picture is still built, so that its NAL units, prefix units included, are
      // counted as left out.
      std::vector<std::vector<uint8_t>> slices;
      if (!appendSlices(i, l, slices, error)) return false;
      if (dropped(i, l)) {
        left += slices.size();
        continue;
      }
      for (const auto& slice : slices) {
        if (write(slice)) continue;
        error = "writing the stream failed";
        return false;
      }
    }
  }
  if (!output.close(error)) return false;
  summary = path + ": " + std::to_string(output.bytesWritten()) + " bytes, " + std::to_string(units_.size()) +
            " access units, " + std::to_string(written) + " NAL units (" + std::to_string(left) + " left out)";
  return true;
}

bool DyadicWriter::unseen(size_t au, uint32_t layer) const {
  // The last picture received, in decoding order.
  size_t lastAu = 0;
  uint32_t lastLayer = 0;
  bool any = false;
  // Finds the last picture received in decoding order, layer by layer within an access unit.
  for (size_t i = 0; i < units_.size(); ++i)
    for (uint32_t l = 0; l < d_.layers; ++l)
      if (!dropped(i, l)) {
        lastAu = i;
        lastLayer = l;
        any = true;
      }
  // Nothing was received, so no loss is noticed.
  if (!any) return true;
  // A gap before the last received picture is noticed through that picture.
  if (au < lastAu || (au == lastAu && layer <= lastLayer)) return false;
  const AccessUnit& last = units_[lastAu];
  const AccessUnit& lost = units_[au];
  // An IDR picture received last: the decoder expects the next group's pictures, none of its own.
  const int64_t lastGroup = last.idr ? -1 : static_cast<int64_t>(last.group);
  // With levels=2, units 1 to 4 are the first group and 5 to 8 the second. If 3 to 8 are dropped,
  // the last picture received is in the first group: 3 and 4 are concealed, 5 to 8 are not seen.
  // If 1 to 8 are dropped, the IDR picture is last and none of them is seen.
  return lost.period != last.period || static_cast<int64_t>(lost.group) != lastGroup || lost.idr;
}

// Replays the access units in decoding order, base layer first. For each picture it settles
// whether it is concealed, then its header, its lists and its samples, and at last stores it as a
// reference. Each call starts with empty models, so the modes do not influence one another.
bool DyadicWriter::decode(uint32_t mode, std::vector<Picture>& output, std::string& error) {
  const uint32_t layers = d_.layers;
  const uint32_t top = layers - 1;
  const uint32_t maxFrameNum = 1u << d_.log2MaxFrameNum;
  const uint32_t numRefFrames = std::max(2u, g_ / 2 + 1);
  std::vector<ReferenceModel> dpbs(layers, ReferenceModel(maxFrameNum, numRefFrames));
  // Sized once and not resized, so pointers to earlier pictures stay valid throughout the loop.
  std::vector<std::vector<ModelPicture>> pictures(layers, std::vector<ModelPicture>(units_.size()));
  LayerGeometry geometry;
  if (layers == 2) {
    geometry.baseWidth = widthInMbs_[0] * 16;
    geometry.baseHeight = heightInMbs_[0] * 16;
    geometry.width = widthInMbs_[1] * 16;
    geometry.height = heightInMbs_[1] * 16;
    geometry.windowWidth = geometry.width;
    geometry.windowHeight = geometry.height;
  }
  // Sorted by period before POC, because the POC starts again at 0 with each IDR picture.
  std::vector<std::pair<std::pair<uint32_t, int64_t>, size_t>> outputOrder;
  for (size_t i = 0; i < units_.size(); ++i) {
    const AccessUnit& au = units_[i];
    bool baseConcealed = false;
    for (uint32_t l = 0; l < layers; ++l) {
      const bool lost = mode != 0 && dropped(i, l);
      // Such a picture stays not present: it is not put out and does not enter the reference
      // model.
      if (lost && unseen(i, l)) continue;
      ReferenceModel& dpb = dpbs[l];
      if (au.idr) dpb.startIdr();
      ModelPicture& picture = pictures[l][i];
      picture.present = true;
      picture.poc = au.poc;
      picture.samples.allocate(widthInMbs_[l] * 16, heightInMbs_[l] * 16);
      const uint32_t count = mbCount(l);
      picture.kinds.assign(count, 0);
      // A received layer 1 picture is concealed as well when its base picture was lost.
      const bool overConcealedBase = l == 1 && baseConcealed && mode != 0;
      const bool concealed = lost || overConcealedBase;
      HeaderModel header;
      if (lost) {
        header = lostPictureHeader(au, d_.levels, d_.log2MaxFrameNum);
      } else {
        header.reference = au.reference || au.idr;
        // Follows the conditions of sliceHeader, so that the model marks references as the written
        // stream tells a decoder to.
        header.adaptive = au.key && !au.idr && au.group + 1 >= 2;
        if (header.adaptive) header.marking = keyMarking(au.group + 1, d_.levels);
        header.reorderFrameNum = reorderTarget(au);
      }
      // The lists: a lost enhancement picture concealed from its base (mode 1) and a picture over
      // a concealed base take those of the base picture, and its slice type.
      const ModelPicture* base = l == 1 ? &pictures[0][i] : nullptr;
      const bool baseLists = l == 1 && concealed && (overConcealedBase || mode == 1) && base->present;
      const ModelPicture* first[2] = {nullptr, nullptr};
      if (baseLists) {
        picture.type = base->type;
        for (int list = 0; list < 2; ++list) {
          if (base->listPocs[list].empty()) continue;
          // The base layer's reference may not be held in this layer; the entry then stays null.
          const ModelReference* r = dpb.find(base->listPocs[list][0]);
          if (r != nullptr) first[list] = &pictures[l][r->au];
        }
        // With one of the two pictures missing, no B prediction is possible.
        if (picture.type == 'B' && (first[0] == nullptr || first[1] == nullptr)) picture.type = 'P';
      } else if (lost) {
        picture.type = header.type;
      } else {
        picture.type = intraSlice(au, l) ? 'I' : 'P';
      }
      if (!baseLists && !au.idr && picture.type != 'I') {
        if (picture.type == 'P') {
          size_t at = 0;
          if (dpb.firstP(au.frameNum, header.reorderFrameNum, at) >= 0) first[0] = &pictures[l][at];
        } else {
          size_t at0 = 0, at1 = 0;
          if (dpb.firstB(au.poc, at0, at1)) {
            first[0] = &pictures[l][at0];
            first[1] = &pictures[l][at1];
          }
        }
      }
      // Recorded for concealed pictures too, since layer 1 takes its lists from the base picture.
      for (int list = 0; list < 2; ++list)
        if (first[list] != nullptr) picture.listPocs[list] = {first[list]->poc};

      Picture& samples = picture.samples;
      if (!concealed) {
        Picture source;
        source.allocate(samples.width, samples.height);
        fillSource(source, d_.seed, l, i);
        const std::vector<bool> pcm = pcmMacroblocks(i, l);
        for (uint32_t mb = 0; mb < count; ++mb) {
          // An I_PCM macroblock takes the generated samples; the others are P_Skip and copy the
          // same place of the first list 0 picture.
          const Picture* from = pcm[mb] ? &source : first[0] != nullptr ? &first[0]->samples : nullptr;
          if (from == nullptr) {
            error = "a P_Skip macroblock without a reference picture";
            return false;
          }
          copyMacroblock(*from, samples, mb, widthInMbs_[l]);
          picture.kinds[mb] = pcm[mb] ? 0 : 1;
        }
      } else {
        // The layer's method: mode 1 conceals AVC pictures as mode 3 does.
        const uint32_t method = l == 0 && mode == 1 ? 3 : mode;
        // base is not null here: method 1 is reached in layer 1 alone, as the base layer turns
        // mode 1 into 3.
        if (method == 1 && base->present) {
          // Base mode: the up-sampled base texture over intra base macroblocks, the base's motion
          // (zero vectors) over the others.
          Picture texture;
          upsampleTexture(base->samples, geometry, texture);
          bool missing = false;
          for (uint32_t mb = 0; mb < count && !missing; ++mb) {
            const uint32_t mbX = mb % widthInMbs_[1], mbY = mb / widthInMbs_[1];
            const uint32_t baseMb = geometry.coveredBaseMbs(mbX, mbY).front();
            const uint8_t kind = base->kinds[baseMb];
            picture.kinds[mb] = kind;
            if (kind == 0) {
              copyMacroblock(texture, samples, mb, widthInMbs_[1]);
            } else if (kind == 1 && first[0] != nullptr) {
              copyMacroblock(first[0]->samples, samples, mb, widthInMbs_[1]);
            } else if (kind == 2 && first[0] != nullptr && first[1] != nullptr) {
              Picture average;
              average.allocate(samples.width, samples.height);
              averageInto(first[0]->samples, first[1]->samples, average);
              copyMacroblock(average, samples, mb, widthInMbs_[1]);
            } else {
              missing = true;
            }
          }
          // One macroblock without its reference turns the whole picture grey, including those
          // already copied.
          if (missing) {
            fillGrey(samples);
            std::fill(picture.kinds.begin(), picture.kinds.end(), 0);
          }
        } else {
          // A B picture needs both references for the average. Without them, or with a method
          // other than 3, the first list 0 picture is copied whole.
          const bool skip = method == 3 && first[0] != nullptr && picture.type != 'I' &&
                            (picture.type != 'B' || first[1] != nullptr);
          if (skip && picture.type == 'B') {
            averageInto(first[0]->samples, first[1]->samples, samples);
            std::fill(picture.kinds.begin(), picture.kinds.end(), 2);
          } else if (first[0] != nullptr) {
            samples = first[0]->samples;
            std::fill(picture.kinds.begin(), picture.kinds.end(), 1);
          } else {
            // The kinds stay 0, so layer 1 takes up-sampled texture from a grey base picture, not
            // motion.
            fillGrey(samples);
          }
        }
      }
      // Set anew for each access unit, before layer 1 of the same unit reads it.
      if (l == 0) baseConcealed = lost;
      // A concealed picture is stored like a received one; without it the lists of later pictures
      // would be built from other references.
      if (header.reference) dpb.store({au.frameNum, au.poc, i}, header.adaptive, header.marking);
      if (l == top) outputOrder.push_back({{au.period, au.poc}, i});
    }
  }
  std::sort(outputOrder.begin(), outputOrder.end());
  for (const auto& entry : outputOrder) output.push_back(pictures[top][entry.second].samples);
  return true;
}

bool writeYuv(const std::string& path, const std::vector<Picture>& pictures, std::string& error) {
  std::ofstream file(path, std::ios::binary);
  // The planes follow one another without any header. The stream state is checked once at the end,
  // because a failed open or write leaves the stream in its failed state.
  for (const Picture& p : pictures)
    for (const auto& plane : p.planes) file.write(reinterpret_cast<const char*>(plane.data()), static_cast<std::streamsize>(plane.size()));
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

bool isDyadicDescription(const std::string& path) {
  std::string error;
  // An unreadable or empty file is simply not a dyadic description; the error text is dropped
  // here.
  const std::vector<std::string> lines = statements(path, error);
  if (lines.empty()) return false;
  std::istringstream first(lines.front());
  std::string keyword;
  first >> keyword;
  return keyword == "dyadic";
}

bool loadDyadicDescription(const std::string& path, DyadicDescription& description, std::string& error) {
  const std::vector<std::string> lines = statements(path, error);
  if (lines.empty()) {
    if (error.empty()) error = "the description is empty";
    return false;
  }
  for (size_t n = 0; n < lines.size(); ++n) {
    std::istringstream words(lines[n]);
    std::string keyword, field;
    words >> keyword;
    if (keyword != "dyadic") {
      error = "line " + std::to_string(n + 1) + ": a dyadic description has only dyadic statements";
      return false;
    }
    while (words >> field) {
      // The field splits at its first equals sign. A key given again, on the same line or a later
      // one, replaces the earlier value.
      const size_t eq = field.find('=');
      if (eq == std::string::npos || !setField(description, field.substr(0, eq), field.substr(eq + 1), error)) {
        if (error.empty()) error = "bad field '" + field + "'";
        error = "line " + std::to_string(n + 1) + ": " + error;
        return false;
      }
    }
  }
  // Width and height are completed separately, so a description may give one of them.
  if (description.layers == 2) {
    if (description.width[1] == 0) description.width[1] = description.width[0];
    if (description.height[1] == 0) description.height[1] = description.height[0];
  }
  return true;
}

bool writeDyadicStream(const DyadicDescription& description, const DyadicOptions& options, std::string& summary,
                       std::string& error) {
  DyadicWriter writer(description, layOut(description));
  // Both calls have to come before the stream is written and modelled: the first fills the
  // parameter sets, the second the set of dropped pictures.
  if (!writer.setUpSyntax(error) || !writer.parseDrops(options.dropped, error)) return false;
  if (!writer.writeStream(options.outputPath, summary, error)) return false;
  if (!options.expectedPath.empty()) {
    std::vector<Picture> pictures;
    // Mode 0 models the whole stream, with the pictures that were left out of the file.
    if (!writer.decode(0, pictures, error) || !writeYuv(options.expectedPath, pictures, error)) return false;
  }
  // One output file for each concealment mode asked for.
  for (const auto& [mode, path] : options.concealedPaths) {
    std::vector<Picture> pictures;
    if (!writer.decode(mode, pictures, error) || !writeYuv(path, pictures, error)) return false;
  }
  return true;
}

}  // namespace synth
