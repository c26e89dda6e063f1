#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace h264 {

class ScalableSEI;

// The picture that must come next in the stream, or a lost one that a marker stands for.
struct ExpectedPicture {
  uint32_t frameNum = 0;  // modulo MaxFrameNum of the layer
  uint32_t layer = 0;     // dependency_id
  int64_t poc = 0;        // picture order count counted on from the IDR picture (not wrapped)
  uint32_t temporalLevel = 0;
  bool idr = true;        // the IDR picture of the layer (frame_num 0)
  bool operator==(const ExpectedPicture&) const = default;
};

// What the model needs of a slice that arrives.
struct ArrivingSlice {
  uint32_t nalUnitType = 0;
  uint32_t dependencyId = 0;
  uint32_t frameNum = 0;
  uint32_t picOrderCntLsb = 0;
  uint32_t firstMbInSlice = 0;
  bool progressiveRefinement = false;
  uint32_t maxFrameNum = 16;        // of its sequence parameter set
  uint32_t maxPicOrderCntLsb = 16;
};

// The model of a stream's group-of-pictures structure with which lost pictures are found: one or
// two dependency layers of dyadic hierarchical groups of pictures, one slice per layer picture,
// whose sizes come from the scalability information. For each layer a pattern holds the
// picture order counts, frame numbers and temporal levels of the pictures of the next group in
// decoding order; counters say how far each layer has got, and from them the model knows which
// picture must come next. Where a slice does not carry that picture, the picture is lost and is
// to be concealed; where a slice fits no picture of the pattern, the stream does not fit the
// model and the model goes off for good.
class ConcealmentModel {
 public:
  // The decision on an arriving slice.
  enum class Verdict {
    Decode,   // the slice is the expected picture (or needs no check): decode it
    Conceal,  // the expected picture (given) is lost: conceal it, then offer the slice again
    Off,      // the stream does not fit the model (cause())
  };

  // Pictures concealed for one gap at most (as many as frames are ever repeated for one gap of
  // picture order counts): a hostile stream cannot make the decoder write without end.
  static constexpr uint32_t MaxConcealedPerGap = 1u << 15;
  static constexpr uint32_t MaxLayers = 2;

  ConcealmentModel();

  // The layer count and the group sizes from the scalability information message.
  void takeScalability(const ScalableSEI& sei);
  // The patterns afresh, for the first group of pictures after an IDR picture (a sequence
  // parameter set was read).
  void rebuildPatterns();
  // Concealment is not used: every check answers Off.
  void switchOff(std::string cause);

  // An IDR slice (nal_unit_type 5 or 21) has arrived: it needs no check.
  void noteIdrSlice(uint32_t dependencyId, uint32_t frameNum);
  // A slice of nal_unit_type 1 or 20 has arrived; for Conceal the lost picture goes to lost.
  Verdict check(const ArrivingSlice& slice, ExpectedPicture& lost);
  // The stream has ended: the pictures missing from its last group of pictures are concealed,
  // one at a time (Conceal, then again after the marker's picture is decoded), until Decode.
  Verdict checkEnd(ExpectedPicture& lost);

  // A slice (or a concealed picture) of dependencyId has been decoded: the expectation moves on.
  // concealed: the picture was made by concealment.
  void advance(bool idr, uint32_t dependencyId, uint32_t maxFrameNum, bool concealed);

  bool off() const { return off_; }
  const std::string& cause() const { return cause_; }
  const ExpectedPicture& expected() const { return expected_; }
  uint32_t layerCount() const { return layerCount_; }
  // log2 of the group size of layer d, of the top layer, and the group size of the top layer.
  uint32_t temporalLevels(uint32_t d) const { return t_[d & 7]; }
  uint32_t topLevels() const { return topT_; }
  uint32_t topGroupSize() const { return topG_; }
  // Pictures of layer d expected per group of pictures.
  uint32_t picturesPerGroup(uint32_t d) const { return p_[d & 7]; }
  // The counter of pictures of layer d taken from its pattern.
  int64_t taken(uint32_t d) const { return o_[d & 7]; }

  struct PatternEntry {
    int64_t poc = 0;
    uint64_t frameNum = 0;
    uint32_t temporalLevel = 0;
  };
  const std::vector<PatternEntry>& pattern(uint32_t d) const { return pattern_[d & 7]; }

 private:
  Verdict goOff(std::string cause);
  uint32_t groupSize(uint32_t d) const { return 1u << t_[d]; }
  // frame_num grows by this much from one group of pictures of layer d to the next.
  uint32_t frameNumStep(uint32_t d) const { return t_[d] == 0 ? 1 : groupSize(d) / 2; }
  void buildPattern(uint32_t d, int64_t firstPoc, uint64_t firstFrameNum);
  // The next layer (from the one after d) that still expects a picture in the group; the
  // counters of the layers passed over move on.
  uint32_t nextLayer(uint32_t d);
  void takeFromPattern(uint32_t layer, uint32_t position, uint32_t maxFrameNum);
  Verdict reestimate(const ArrivingSlice& slice, uint32_t position, ExpectedPicture& lost);
  int64_t groupOf(int64_t poc, uint32_t maxPicOrderCntLsb) const;
  bool isExpected(const ArrivingSlice& slice) const;
  Verdict conceal(ExpectedPicture& lost);

  uint32_t layerCount_ = 1;
  uint32_t t_[8];
  uint32_t topT_ = 4;
  uint32_t topG_ = 16;
  uint32_t p_[8];
  std::vector<PatternEntry> pattern_[8];
  int64_t o_[8] = {};
  ExpectedPicture expected_;
  ExpectedPicture last_;               // the picture decoded last
  uint32_t firstIdrTopLayer_ = 0;
  bool firstPictureDue_[8] = {};       // the layer's first picture after its IDR picture is due
  bool off_ = false;
  std::string cause_;
  uint32_t concealedInGap_ = 0;
};

}  // namespace h264
