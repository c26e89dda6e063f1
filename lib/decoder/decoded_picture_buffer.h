#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/status.h"
#include "macroblock/picture.h"
#include "decoder/picture_slot.h"
#include "decoder/poc_calculator.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

class SequenceParameterSet;

using SlotList = std::vector<PictureSlot*>;

// One reordering command of a reference picture list.
struct ReorderingCommand {
  uint32_t reordering_of_pic_nums_idc = 3;
  uint32_t value = 0;  // abs_diff_pic_num_minus1, or long_term_pic_num for idc 2
};

// One memory management control operation with its values.
struct MemoryManagementCommand {
  uint32_t operation = 0;
  uint32_t value1 = 0;  // difference_of_pic_nums_minus1, long_term_pic_num, long_term_frame_idx
                        // (operation 6) or max_long_term_frame_idx_plus1 (operation 4)
  uint32_t value2 = 0;  // long_term_frame_idx of operation 3
};

// The slice values that the picture buffer works with: picture order count, list
// construction with reordering, reference marking and output.
struct DpbSliceValues {
  static constexpr int MaxReorderingCommands = 33;
  static constexpr int MaxMarkingCommands = 32;

  PocSliceValues poc;  // idr, nal_ref_idc, frame_num, the field flags and the POC syntax
  uint32_t slice_type = 2;  // 0 P, 1 B, 2 I
  uint32_t numRefIdxActive[2] = {0, 0};
  bool ref_pic_list_reordering_flag[2] = {false, false};
  ReorderingCommand reordering[2][MaxReorderingCommands];
  uint32_t reorderingCount[2] = {0, 0};
  bool no_output_of_prior_pics_flag = false;
  bool long_term_reference_flag = false;
  bool adaptive_ref_pic_marking_mode_flag = false;
  MemoryManagementCommand marking[MaxMarkingCommands];
  uint32_t markingCount = 0;
  bool mbaffFrame = false;  // a frame slice of a sequence with mb_adaptive_frame_field_flag
};

// One decoded frame (or field pair) with its reference marks and output state.
struct FrameStore {
  static constexpr uint32_t TopShortTerm = 1;
  static constexpr uint32_t BottomShortTerm = 2;
  static constexpr uint32_t TopLongTerm = 4;
  static constexpr uint32_t BottomLongTerm = 8;
  static constexpr uint32_t ShortTermMarks = TopShortTerm | BottomShortTerm;
  static constexpr uint32_t LongTermMarks = TopLongTerm | BottomLongTerm;

  Picture frame;
  Picture top;
  Picture bottom;
  PictureSlot* slot = nullptr;  // the application's buffer; shared by a non-existing frame
  MbDataControl mbData;

  uint32_t frame_num = 0;
  int32_t frameNumWrap = 0;
  uint32_t longTermFrameIdx = 0;
  uint32_t marks = 0;
  int32_t topPoc = 0;
  int32_t bottomPoc = 0;
  int32_t outputPoc = 0;  // key of output order: the frame's POC, the smaller of its two counts
  int32_t decodedStructures = 0;
  int32_t outputStructure = -1;
  bool nonExisting = false;      // inferred for a gap in frame_num
  bool outputDone = false;
  bool standardOutput = false;   // a buffer of the standard's size would have output it by now
  bool memoryManagement5 = false;
  bool longTermCurrent = false;  // operation 6 made the picture being stored long-term

  bool isShortTerm() const { return (marks & ShortTermMarks) != 0; }
  bool isLongTerm() const { return (marks & LongTermMarks) != 0; }
  bool isReference() const { return marks != 0; }
  // A frame (or complementary field pair) is a frame reference only with both fields marked.
  bool frameShortTerm() const { return (marks & ShortTermMarks) == ShortTermMarks; }
  bool frameLongTerm() const { return (marks & LongTermMarks) == LongTermMarks; }
  // Marks of one field: parity 0 top, 1 bottom.
  static uint32_t shortTermMark(int parity) { return TopShortTerm << parity; }
  static uint32_t longTermMark(int parity) { return TopLongTerm << parity; }
  Picture& field(int parity) { return parity == 0 ? top : bottom; }
  const Picture& field(int parity) const { return parity == 0 ? top : bottom; }
  // Only one field decoded so far (a first field, or a field that never got its pair).
  bool singleField() const { return decodedStructures == TopField || decodedStructures == BottomField; }
};

// The picture buffer of the AVC layer: frame stores for new pictures (with the frames of
// frame_num gaps), reference marking by sliding window and memory management operations
// (short- and long-term), reference picture lists with their reordering, and output in
// picture order count order into the application's lists (H.264 8.2.4, 8.2.5, C.4).
class DecodedPictureBuffer {
 public:
  DecodedPictureBuffer() = default;
  DecodedPictureBuffer(const DecodedPictureBuffer&) = delete;
  DecodedPictureBuffer& operator=(const DecodedPictureBuffer&) = delete;

  // Sizes the buffer for a sequence parameter set (at its activation).
  Status init(const SequenceParameterSet& sps);
  bool initialised() const { return initialised_; }
  // Frame stores allowed: Min(MaxDpbFrames + 3, 64).
  uint32_t size() const { return size_; }
  // The buffer of the standard's size, Min(MaxDpbFrames, 16), whose output behaviour
  // no_output_of_prior_pics_flag refers to.
  uint32_t standardSize() const { return standardSize_; }

  // For the first slice of a new frame: fills frame_num gaps (non-IDR) and starts a frame store
  // on the slot. The slot then belongs to the buffer.
  Status startPicture(const DpbSliceValues& slice, PictureSlot* slot, const SequenceParameterSet& sps);
  // For the first slice of a field whose first field of opposite parity was the picture decoded
  // just before: the two form one frame. Besides the complementary pairs (two reference or two
  // non-reference fields with one frame_num, H.264 3.29, 3.30) a frame may hold one reference
  // and one non-reference field: a non-reference second field with the frame_num of its
  // reference first field or the next one, or a reference second field with the frame_num of
  // its non-reference first field. Only the reference field carries a mark.
  bool pairsWithLastField(const DpbSliceValues& slice) const;
  // Makes the frame store of that first field the current one again for its second field.
  Status startSecondField(const DpbSliceValues& slice);
  // The top and bottom counts of the picture being decoded (for a field only its own).
  Status setPicturePoc(const DpbSliceValues& slice, int32_t topPoc, int32_t bottomPoc);
  // The two reference lists of a slice of the current picture, with its reordering applied;
  // for a frame slice of an MBAFF sequence also the field lists of its field macroblocks.
  Status initSliceLists(const DpbSliceValues& slice, ReferenceLists& lists);
  // Marking, storage and output after the last slice of the current picture; the POC state of
  // the layer learns of a memory_management_control_operation 5.
  Status storePicture(const DpbSliceValues& slice, PocCalculator& poc);
  // Before an IDR picture that activates another sequence parameter set: outputs (or, with
  // no_output_of_prior_pics_flag, discards) every picture and releases every frame store.
  Status flushForNewSequence(bool noOutputOfPriorPics);
  // End of stream: outputs everything in order and releases every frame store.
  Status flushAll();
  // Moves the pending output and release lists into the application's lists.
  void takeLists(SlotList& output, SlotList& release);

  FrameStore* current() { return current_; }
  Picture* currentPicture() { return current_ != nullptr ? &current_->frame : nullptr; }
  // The view the current slice writes: the frame, or the field of a field slice.
  Picture* currentTarget(const DpbSliceValues& slice);
  uint32_t heldCount() const { return static_cast<uint32_t>(held_.size()); }
  uint32_t shortTermCount() const;
  uint32_t longTermCount() const;
  const std::vector<FrameStore*>& held() const { return held_; }

 private:
  FrameStore* takeFreeStore();
  void bindViews(FrameStore& store, PictureSlot* slot);
  void raiseVersions(FrameStore& store);
  Status fillFrameNumGap(const DpbSliceValues& slice, const SequenceParameterSet& sps);
  static void buildFieldLists(ReferenceLists& lists);

  // Marking.
  Status markIdr(const DpbSliceValues& slice);
  void slidingWindow();
  Status adaptiveMarking(const DpbSliceValues& slice);
  void markCurrent(const DpbSliceValues& slice, bool secondField);
  void rebaseAfterMemoryManagement5(const DpbSliceValues& slice, PocCalculator& poc);
  FrameStore* shortTermByPicNum(int64_t picNum);
  FrameStore* longTermByPicNum(uint32_t longTermPicNum);
  // Fields by PicNum / LongTermPicNum (8.2.4.1): parity is set to the field's.
  FrameStore* shortTermFieldByPicNum(int64_t picNum, int currentParity, int& parity);
  FrameStore* longTermFieldByPicNum(int64_t longTermPicNum, int currentParity, int& parity);
  // The store holding a long-term frame index, whatever its fields.
  FrameStore* longTermHolder(uint32_t longTermFrameIdx);
  void unmark(FrameStore& store, uint32_t marks);
  void unmarkAll();
  void computeFrameNumWraps(uint32_t currentFrameNum);

  // Lists.
  void initialPList(std::vector<FrameStore*>& list);
  void initialBLists(std::vector<FrameStore*>& list0, std::vector<FrameStore*>& list1);
  void appendLongTerm(std::vector<FrameStore*>& list);
  void initialPFieldList(int parity, std::vector<Picture*>& list);
  void initialBFieldLists(int parity, std::vector<Picture*>& list0, std::vector<Picture*>& list1);
  static void appendFieldsAlternately(const std::vector<FrameStore*>& frames, bool longTerm, int parity,
                                      std::vector<Picture*>& list);
  // PicNum (short-term) or LongTermPicNum of a list entry for the current structure.
  bool pictureNumber(const Picture* picture, bool longTerm, int32_t currentStructure, int64_t& number) const;
  Status reorderList(const DpbSliceValues& slice, int listIndex, std::vector<Picture*>& list);

  // Output.
  void queueForOutput(FrameStore& store);
  void output(FrameStore& store);
  void fillMissingField(FrameStore& store);
  void release(FrameStore& store);
  void releaseIfUnused(FrameStore& store);
  Status bump();
  void outputAllPrior(bool discard);
  void simulateStandardBuffer(FrameStore& stored);

  bool initialised_ = false;
  uint32_t size_ = 0;
  uint32_t standardSize_ = 0;
  uint32_t numRefFrames_ = 0;
  uint32_t maxFrameNum_ = 16;
  uint32_t widthInMbs_ = 0;
  uint32_t heightInMbs_ = 0;
  uint32_t prevRefFrameNum_ = 0;
  bool noLongTermFrameIndices_ = true;
  uint32_t maxLongTermFrameIdx_ = 0;
  uint64_t uidCounter_ = 0;

  std::vector<std::unique_ptr<FrameStore>> stores_;
  std::vector<FrameStore*> free_;
  std::vector<FrameStore*> held_;         // reference, waiting for output, or both
  std::vector<FrameStore*> outputQueue_;  // not yet output, by output POC ascending
  FrameStore* current_ = nullptr;
  FrameStore* lastDecoded_ = nullptr;
  SlotList outputList_;
  SlotList releaseList_;
};

}  // namespace h264
