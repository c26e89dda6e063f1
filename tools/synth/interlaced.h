#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "description.h"
#include "pictures.h"
#include "syntax_units.h"

namespace synth {

// The pictures of an interlaced AVC layer with data=pcm: each access unit a frame or a pair of
// fields (top or bottom first), their macroblocks I_PCM, P_Skip or P_L0_16x16 with one whole-sample
// vector and reference index per picture, without residual. The coder keeps its own model of
// the reference pictures (frames and fields, short- and long-term, sliding window and memory
// management operations) to build the reference lists the decoder builds, so that the decoded
// pictures are known in advance.
class InterlacedCoder {
 public:
  struct CodedSlice {
    SliceFields fields;           // the NAL unit header and slice header values
    h264::BitWriteBuffer bits;    // slice header and slice data, trailing bits included
  };

  InterlacedCoder(uint32_t widthInMbs, uint32_t heightInMbs, uint32_t numRefFrames, uint32_t log2MaxFrameNum,
                  uint32_t log2MaxPocLsb);

  // Codes one access unit. base holds the NAL unit and slice header values of the frame (or of
  // the first field); source gives the I_PCM samples. Appends the coded slices in decoding order
  // and the pictures a decoder outputs for them, in output order.
  bool code(const LayerSyntax& syntax, const PictureSettings& picture, const SliceFields& base, bool idr,
            uint32_t pocBase, const Picture& source, std::vector<CodedSlice>& slices, std::vector<Picture>& outputs,
            std::string& error);

 private:
  struct Frame {
    Picture samples;
    uint32_t frameNum = 0;
    int32_t frameNumWrap = 0;
    bool decoded[2] = {false, false};
    bool shortTerm[2] = {false, false};
    bool longTerm[2] = {false, false};
    uint32_t longTermIdx = 0;
    bool marked() const { return shortTerm[0] || shortTerm[1] || longTerm[0] || longTerm[1]; }
  };
  // A reference candidate: a frame, or one field of it (parity 0 top, 1 bottom).
  struct Reference {
    int frame = -1;
    int parity = -1;  // -1: the frame
  };
  // One coded picture: a frame (parity -1) or a field.
  struct Part {
    int parity = -1;
    bool reference = false;
    bool intra = false;
    bool b = false;  // a B picture of B_Skip and I_PCM macroblocks
    bool second = false;  // the second field of a pair that shares the frame
    uint32_t frameNum = 0;
    uint32_t pocLsb = 0;
    uint32_t refIdx = 0;
    int32_t mv[2] = {0, 0};
    const std::vector<MarkingOperation>* marking = nullptr;
  };

  bool codePart(const LayerSyntax& syntax, const PictureSettings& picture, const SliceFields& base, bool idr,
                const Part& part, const Picture& source, Frame& target, std::vector<CodedSlice>& slices,
                std::string& error);
  std::vector<Reference> referenceList(int parity) const;
  void computeWraps(uint32_t frameNum);
  void mark(const Part& part, bool idr, int currentFrame);
  void slidingWindow(int currentFrame);
  void applyOperation(const MarkingOperation& operation, const Part& part, int currentFrame);
  // The frame (parity -1) or field of the current part's pictures numbered picNum among the
  // short-term ones or LongTermPicNum among the long-term ones.
  bool findReference(bool longTerm, int64_t number, const Part& part, int& frame, int& parity) const;
  bool findShortTerm(int64_t picNum, const Part& part, int& frame, int& parity) const {
    return findReference(false, picNum, part, frame, parity);
  }
  bool findLongTerm(int64_t longTermPicNum, const Part& part, int& frame, int& parity) const {
    return findReference(true, longTermPicNum, part, frame, parity);
  }
  void dropUnmarked(int keep);

  uint32_t widthInMbs_;
  uint32_t heightInMbs_;
  uint32_t numRefFrames_;
  uint32_t maxFrameNum_;
  uint32_t maxPocLsb_;
  std::vector<Frame> frames_;  // frames with a reference mark (the current one while its fields are coded)
};

// Field views of a frame: the rows of one parity as a picture of half the height, and back.
Picture extractField(const Picture& frame, int parity);
void insertField(const Picture& field, int parity, Picture& frame);

}  // namespace synth
