#include "decoder/concealment_model.h"

#include <algorithm>

#include "syntax/sei_scalable.h"

namespace h264 {

namespace {

// x mod m in 0..m-1, also for negative x.
int64_t wrapped(int64_t x, int64_t m) {
  const int64_t r = x % m;
  return r < 0 ? r + m : r;
}

int64_t floorDiv(int64_t x, int64_t m) { return x >= 0 ? x / m : -((-x + m - 1) / m); }

uint32_t trailingZeros(uint64_t x) { return x == 0 ? 64 : static_cast<uint32_t>(__builtin_ctzll(x)); }

bool isIdrType(uint32_t nalUnitType) { return nalUnitType == 5 || nalUnitType == 21; }

}  // namespace

ConcealmentModel::ConcealmentModel() {
  for (uint32_t d = 0; d < 8; ++d) {
    t_[d] = 4;
    p_[d] = 16;
  }
  rebuildPatterns();
  for (bool& due : firstPictureDue_) due = true;
}

void ConcealmentModel::switchOff(std::string cause) {
  off_ = true;
  cause_ = std::move(cause);
}

ConcealmentModel::Verdict ConcealmentModel::goOff(std::string cause) {
  if (!off_) switchOff(std::move(cause));
  return Verdict::Off;
}

// The layers of the message: the last entry names the top dependency layer and its temporal
// levels; layer 0 has the temporal levels of its last entry.
void ConcealmentModel::takeScalability(const ScalableSEI& sei) {
  const uint32_t n = std::min(sei.numLayers(), ScalableSEI::MaxLayers);
  const uint32_t last = n - 1;
  layerCount_ = std::min(sei.dependency_id[last], 7u) + 1;
  // With a first entry above dependency layer 0 there is no entry of layer 0: its value stays.
  if (sei.dependency_id[0] == 0) {
    uint32_t i = 0;
    while (i + 1 < n && sei.dependency_id[i + 1] == 0) ++i;
    t_[0] = std::min(sei.temporal_level[i], 7u);
  }
  t_[layerCount_ - 1] = std::min(sei.temporal_level[last], 7u);
  topT_ = t_[layerCount_ - 1];
  topG_ = 1u << topT_;
  for (uint32_t d = 0; d < layerCount_; ++d) p_[d] = groupSize(d);
}

void ConcealmentModel::rebuildPatterns() {
  for (uint32_t d = 0; d < 8; ++d) {
    if (d < layerCount_) buildPattern(d, 0, 1);
    else pattern_[d].clear();
  }
}

// The pictures k = 1 .. P of a group of layer d in decoding order: temporal level 0 first, then
// each level's pictures in order of their count. Reference pictures (all but the highest level)
// give the pictures after them the next frame_num.
void ConcealmentModel::buildPattern(uint32_t d, int64_t firstPoc, uint64_t firstFrameNum) {
  std::vector<PatternEntry>& pattern = pattern_[d];
  pattern.clear();
  const uint32_t shift = topT_ - std::min(t_[d], topT_);
  uint64_t f = firstFrameNum;
  for (uint32_t t = 0; t <= t_[d]; ++t) {
    const uint32_t m = 1u << (t_[d] - t);
    for (uint32_t k = m; k <= p_[d]; k += 2 * m) {
      pattern.push_back({firstPoc + (int64_t{k} << shift), f, t});
      if (k % 2 == 0) ++f;
    }
  }
}

uint32_t ConcealmentModel::nextLayer(uint32_t d) {
  uint32_t a = (d + 1) % layerCount_;
  // Every layer expects at least one picture per group: the walk ends within a group.
  for (uint32_t steps = 0; wrapped(o_[a], topG_) >= p_[a] && steps < 2 * topG_ * layerCount_; ++steps) {
    ++o_[a];
    a = (a + 1) % layerCount_;
  }
  return a;
}

// The picture at position of layer's pattern is the one expected; the entry moves on to the
// next group of pictures.
void ConcealmentModel::takeFromPattern(uint32_t layer, uint32_t position, uint32_t maxFrameNum) {
  std::vector<PatternEntry>& pattern = pattern_[layer];
  expected_.layer = layer;
  expected_.idr = false;
  if (position >= pattern.size()) return;
  PatternEntry& entry = pattern[position];
  expected_.frameNum = static_cast<uint32_t>(entry.frameNum % std::max(maxFrameNum, 1u));
  expected_.poc = entry.poc;
  expected_.temporalLevel = entry.temporalLevel;
  entry.frameNum += frameNumStep(layer);
  entry.poc += topG_;
  ++o_[layer];
}

// After an IDR slice a new sequence of groups begins in its layer. The layer that comes next
// expects its own IDR picture when it lies above the slice's layer, else its first group's
// first picture.
void ConcealmentModel::advance(bool idr, uint32_t dependencyId, uint32_t maxFrameNum, bool concealed) {
  if (!concealed) concealedInGap_ = 0;
  if (off_ || layerCount_ == 0 || layerCount_ > MaxLayers) return;
  const uint32_t d = std::min(dependencyId, layerCount_ - 1);
  last_ = expected_;
  firstPictureDue_[d] = idr;
  if (idr) {
    last_.poc = 0;
    p_[d] = groupSize(d);
    buildPattern(d, 0, 1);
  }
  const uint32_t a = nextLayer(d);
  expected_.layer = a;
  if (idr) {
    o_[a] = 0;
    if (a > d) {
      expected_ = ExpectedPicture{0, a, 0, 0, true};
      return;
    }
  }
  takeFromPattern(a, static_cast<uint32_t>(wrapped(o_[a], groupSize(a))), maxFrameNum);
}

void ConcealmentModel::noteIdrSlice(uint32_t dependencyId, uint32_t frameNum) {
  if (frameNum == 0) firstIdrTopLayer_ = std::max(firstIdrTopLayer_, dependencyId);
}

int64_t ConcealmentModel::groupOf(int64_t poc, uint32_t maxPicOrderCntLsb) const {
  return wrapped(poc - 1, maxPicOrderCntLsb) / topG_;
}

bool ConcealmentModel::isExpected(const ArrivingSlice& slice) const {
  return slice.frameNum == expected_.frameNum && slice.dependencyId == expected_.layer &&
         int64_t{slice.picOrderCntLsb} == wrapped(expected_.poc, slice.maxPicOrderCntLsb);
}

ConcealmentModel::Verdict ConcealmentModel::conceal(ExpectedPicture& lost) {
  if (++concealedInGap_ > MaxConcealedPerGap)
    return goOff("more than " + std::to_string(MaxConcealedPerGap) + " pictures would be concealed for one gap");
  lost = expected_;
  return Verdict::Conceal;
}

ConcealmentModel::Verdict ConcealmentModel::check(const ArrivingSlice& slice, ExpectedPicture& lost) {
  if (off_) return Verdict::Off;
  if (layerCount_ == 0 || layerCount_ > MaxLayers)
    return goOff("the scalability information announces " + std::to_string(layerCount_) +
                 " dependency layers, more than the two of the model");
  if (isIdrType(slice.nalUnitType)) {
    // An IDR slice of a layer above the one whose IDR picture is expected: that one is lost.
    if (expected_.idr && expected_.layer < slice.dependencyId && slice.dependencyId < layerCount_)
      return conceal(lost);
    noteIdrSlice(slice.dependencyId, slice.frameNum);
    return Verdict::Decode;
  }
  if (slice.maxFrameNum == 0 || slice.maxPicOrderCntLsb == 0) return goOff("the slice's parameter sets are unusable");
  const uint32_t d = slice.dependencyId;
  if (slice.frameNum == 0) firstIdrTopLayer_ = std::max(firstIdrTopLayer_, d);
  if (d >= layerCount_)
    return goOff("a slice of dependency_id " + std::to_string(d) + " lies above the " +
                 std::to_string(layerCount_) + " layer(s) of the scalability information");
  // The first picture of a layer after its IDR picture fixes the group size.
  const bool firstPicture = firstPictureDue_[d] && slice.frameNum == 1 && !slice.progressiveRefinement;
  const uint32_t poc = slice.picOrderCntLsb;
  if (firstPicture && d == layerCount_ - 1) {
    if (poc != topG_)
      return goOff("the first picture after the IDR picture has pic_order_cnt_lsb " + std::to_string(poc) +
                   ", not the group size " + std::to_string(topG_));
    if (slice.firstMbInSlice != 0) return goOff("a picture has more than one slice");
    if ((poc & (poc - 1)) != 0) return goOff("pic_order_cnt_lsb " + std::to_string(poc) + " is not a power of two");
  }
  if (slice.progressiveRefinement) return Verdict::Decode;
  if (firstPicture && d < firstIdrTopLayer_) return Verdict::Decode;
  if (firstPicture && d == firstIdrTopLayer_ && poc > p_[d])
    return goOff("the first picture after the IDR picture has pic_order_cnt_lsb " + std::to_string(poc) +
                 ", beyond the group of " + std::to_string(p_[d]) + " pictures");
  if (isExpected(slice)) return Verdict::Decode;

  // Where in the pattern of the slice's layer does it belong?
  const std::vector<PatternEntry>& pattern = pattern_[d];
  uint32_t j = 0;
  while (j < pattern.size() && wrapped(pattern[j].poc, slice.maxPicOrderCntLsb) != int64_t{poc}) ++j;
  if (j == pattern.size() && slice.firstMbInSlice != 0)
    return goOff("a picture has more than one slice (slice at macroblock " + std::to_string(slice.firstMbInSlice) +
                 " of pic_order_cnt_lsb " + std::to_string(poc) + ")");
  if (j == pattern.size())
    return goOff("pic_order_cnt_lsb " + std::to_string(poc) + " of dependency_id " + std::to_string(d) +
                 " fits no picture of the group-of-pictures pattern");
  const bool otherGroup = groupOf(expected_.poc, slice.maxPicOrderCntLsb) != groupOf(poc, slice.maxPicOrderCntLsb);
  if (pattern[j].frameNum % slice.maxFrameNum == slice.frameNum || otherGroup) return conceal(lost);
  return reestimate(slice, j, lost);
}

// The slice lies in the expected group of pictures, but its frame_num is not the pattern's:
// the group is shorter (pictures of its highest temporal levels are not in the stream). The
// pictures per group are estimated again from the slice and the patterns rebuilt for the group.
ConcealmentModel::Verdict ConcealmentModel::reestimate(const ArrivingSlice& slice, uint32_t j, ExpectedPicture& lost) {
  const uint32_t d = slice.dependencyId;
  const uint32_t g = groupSize(d);
  const uint32_t shift = topT_ - std::min(t_[d], topT_);
  const uint64_t q = slice.picOrderCntLsb;
  int64_t estimate = 1;
  if (q % (uint64_t{2} << shift) != 0) {
    // The highest temporal level of the layer: its frame_num counts the references before it.
    if (g > 1) estimate = wrapped(int64_t{slice.frameNum} - 1, g / 2) * 2 + 1;
  } else {
    const uint32_t level = t_[d] - std::min(trailingZeros(q >> shift), t_[d]);
    int64_t n = static_cast<int64_t>(pattern_[d][j].frameNum % slice.maxFrameNum) - int64_t{slice.frameNum};
    int64_t r = p_[d] & ~1u;
    for (uint32_t step = 0; step < p_[d] / 2 && r > 0; ++step) {
      const uint32_t levelOfR = t_[d] - std::min(trailingZeros(static_cast<uint64_t>(r)), t_[d]);
      if (levelOfR < level) {
        if (n == 1) break;
        --n;
      }
      r -= 2;
    }
    estimate = r - 1;
  }
  // Never below one picture: with none the walk over the layers would not end.
  p_[d] = static_cast<uint32_t>(std::clamp<int64_t>(estimate, 1, g));
  for (uint32_t e = 0; e < layerCount_; ++e) {
    if (e == d) continue;
    const uint32_t ge = groupSize(e);
    int64_t pe = 1;
    if (e < d) pe = t_[d] >= t_[e] ? p_[d] >> (t_[d] - t_[e]) : p_[d];
    else pe = t_[e] >= t_[d] ? (int64_t{p_[d]} << (t_[e] - t_[d])) + (int64_t{1} << (t_[e] - t_[d])) - 1 : p_[d];
    p_[e] = static_cast<uint32_t>(std::clamp<int64_t>(pe, 1, ge));
  }
  const uint32_t a = expected_.layer;
  if (o_[a] > 0) --o_[a];
  // Every layer's pattern for the current group; the entries used in it move on by one group.
  const int64_t groupStart = floorDiv(expected_.poc - 1, topG_) * topG_;
  for (uint32_t e = 0; e < layerCount_; ++e) {
    const uint32_t ge = groupSize(e);
    const bool started = e == 0 || wrapped(o_[e], ge) != 0;
    const uint64_t first = pattern_[e].empty() ? 1 : pattern_[e][0].frameNum;
    const uint64_t step = frameNumStep(e);
    buildPattern(e, groupStart, started && first >= step ? first - step : first);
    const uint32_t used = static_cast<uint32_t>(std::min<int64_t>(wrapped(o_[e], ge), pattern_[e].size()));
    for (uint32_t i = 0; i < used; ++i) {
      pattern_[e][i].poc += topG_;
      pattern_[e][i].frameNum += step;
    }
  }
  // The expectation again, from the rebuilt patterns.
  uint32_t next = a;
  for (uint32_t steps = 0; wrapped(o_[next], topG_) >= p_[next] && steps < 2 * topG_ * layerCount_; ++steps) {
    ++o_[next];
    next = (next + 1) % layerCount_;
  }
  if (wrapped(o_[next], topG_) < p_[next])
    takeFromPattern(next, static_cast<uint32_t>(wrapped(o_[next], g)), slice.maxFrameNum);
  if (isExpected(slice)) return Verdict::Decode;
  return conceal(lost);
}

// The last group of pictures of the stream lacks its pictures from the expected one on: each is
// concealed (once) while the expectation stays in the group of the picture decoded last.
ConcealmentModel::Verdict ConcealmentModel::checkEnd(ExpectedPicture& lost) {
  if (off_ || layerCount_ == 0 || layerCount_ > MaxLayers) return Verdict::Decode;
  if (expected_.idr) return Verdict::Decode;
  if (floorDiv(expected_.poc - 1, topG_) != floorDiv(last_.poc - 1, topG_)) return Verdict::Decode;
  return conceal(lost);
}

}  // namespace h264
