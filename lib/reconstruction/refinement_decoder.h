#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"
#include "macroblock/sample_planes.h"
#include "reconstruction/refinement_accumulation.h"
#include "reconstruction/refinement_state.h"

namespace h264 {

class MbParser;
class MbSymbolReader;
class MotionCompensator;
class SliceHeader;
struct Picture;
struct ReferenceLists;

// What the picture opened for refinement brings besides its header and macroblocks.
struct RefinementPictureInputs {
  // The slice groups that received a slice of the picture (8 entries); null: all of them.
  const bool* groupReceived = nullptr;
  // The picture's reference lists and its own view, for motion refinement (P and B pictures);
  // they must stay valid until the picture is closed.
  const ReferenceLists* lists = nullptr;
  const Picture* current = nullptr;
};

// What adaptive-reference prediction reads of a macroblock as it was before its refinement.
struct SavedResidualFields {
  uint8_t qp = 0;
  uint32_t cbpBits = 0;
  uint32_t codedBlockBits = 0;
  bool transformSize8x8Flag = false;
};

// Progressive refinement (slice_type 3) of the one picture that is open: the accumulated
// dequantised coefficients live in the picture's own MbDataControl (the accumulated control),
// each slice is parsed into a control of the decoder's own (the refinement control), and one
// MbRefinementState per macroblock records which coefficients are significant and which the
// current slice decided. A slice is read cycle by cycle over all its macroblocks, or (with the
// sequence's cycle-aligned fragments) macroblock by macroblock with one reader per fragment.
//
// Layer decoding uses it so: openRefinementPicture when a picture (AVC or scalable layer) is
// complete; decodeRefinementSlice for every matching refinement slice; applyRefinement to write
// the refined residual (16-bit, unclipped: the residual picture plus the inverse transforms of
// the accumulated coefficients) into a residual plane set, to which the caller adds the
// prediction and clips; closeRefinementPicture. Before the first refinement slice of a picture
// whose prediction may later come from adaptive-reference prediction, prepareMotionRefinement.
class RefinementDecoder {
 public:
  static Status create(std::unique_ptr<RefinementDecoder>& decoder);

  // The layer's parser and motion compensator (motion refinement) and both symbol readers; the
  // one the picture parameter set selects reads each slice. The CAVLC reader's header-level
  // reads (cavlcHeader, from the bits that reader reads now) give the coded block pattern runs.
  // Failed when already set up or an argument is missing.
  Status init(MbParser* parser, MotionCompensator* motion, MbSymbolReader* cavlcReader,
              HeaderSymbolReadInterface* cavlcHeader, MbSymbolReader* cabacReader);
  void setMessageSink(MessageSink& messages) { messages_ = &messages; }

  // Opens a complete picture: its header becomes the working header (refinement slices update
  // its QP, extent and quality_level), its macroblocks the accumulated control. Every
  // macroblock of a received slice group gets its initial state, and the levels of every
  // macroblock of the picture (of the field, for a field picture) are dequantised in place. The residual picture starts at zero. Failed without
  // init, with a picture open, or for a header without parameter sets or a control of another
  // size.
  Status openRefinementPicture(SliceHeader& header, MbDataControl& control, const RefinementPictureInputs& inputs = {});

  // One refinement slice of the open picture, read from bits (which the readers' startSlice
  // receives; with fragments, its fragment table); then its levels are accumulated. A slice
  // cut short refines what it reached. Failed without an open picture, for an extent beyond
  // the picture, and for failures of the readers other than running out of bits.
  Status decodeRefinementSlice(const SliceHeader& slice, BitReadBuffer& bits);

  // Keeps the state map and the residual fields (qp, cbp, coded blocks, transform size) of every
  // macroblock as they are before the first refinement slice, for adaptive-reference
  // prediction. Failed without an open picture.
  Status prepareMotionRefinement();

  // Writes the refined residual of every macroblock into `picture` (frame view of the
  // picture's size), replacing its samples there: the residual picture plus the inverse
  // transforms of the accumulated coefficients, unclipped. Failed without an open picture or
  // for a view of another size.
  Status applyRefinement(const ResidualPlanes& picture);

  // Closes the open picture (Failed when none is open).
  Status closeRefinementPicture();

  bool created() const { return parser_ != nullptr; }
  bool pictureOpen() const { return pictureOpen_; }
  // Set after construction and by closeRefinementPicture; layer decoding clears it.
  bool firstSliceMark() const { return firstSliceMark_; }
  void clearFirstSliceMark() { firstSliceMark_ = false; }
  bool refinementDecoded() const { return refinementDecoded_; }
  // The last slice ran out of bits in fragment mode; the picture takes no further slices.
  bool cutShort() const { return cutShort_; }
  // The last slice was read in fragment mode, where every refinement coefficient is added.
  bool addAll() const { return addAll_; }
  // A refinement slice of this dependency_id was decoded since the picture was opened.
  bool refined(uint32_t dependencyId) const { return dependencyId < 8 && refinedMarks_[dependencyId]; }

  SliceHeader* workingHeader() const { return working_; }
  MbDataControl* accumulatedControl() const { return accumulated_; }
  // The macroblocks of the last refinement slice (refined motion for the layer above).
  MbDataControl& refinementControl() { return refinement_; }
  // The residual that the refinement continues from (zero at open; layer decoding adds the
  // predicted residual of inter macroblocks into it), frame view.
  ResidualPlanes residualPicture() { return residual_.planes(); }

  // The state of the macroblock at a record index of the accumulated control, and the copy
  // that prepareMotionRefinement kept (null when there is none).
  const MbRefinementState* state(uint32_t index) const;
  const MbRefinementState* savedState(uint32_t index) const;
  const SavedResidualFields* savedResidualFields(uint32_t index) const;
  bool motionRefinementPrepared() const { return prepared_; }
  const RefinementQuantisation& quantisation() const { return quantisation_; }

  // Why the last call failed when a cause is known (null otherwise).
  const char* failureCause() const { return failureCause_; }
  static constexpr const char* kNotOpen = "no picture is open for progressive refinement";
  static constexpr const char* kExtentOutsidePicture = "the refinement slice extends beyond the picture";
  static constexpr const char* kTooManyDecided = "a refinement macroblock decides more than 384 coefficients";

 private:
  class EndOfSlice {};  // a pass that fails or runs out of bits ends a cycle-mode slice there
  struct MbPair {
    MbAccess* refinement = nullptr;
    MbAccess* accumulated = nullptr;
    MbRefinementState* state = nullptr;
  };

  Status fail(Status status, const char* cause) {
    failureCause_ = cause;
    return status;
  }
  Status readerFailure(Status status);

  // Slice start, shared by both modes: the refinement control and the tables of the slice.
  Status collectSliceMacroblocks(const SliceHeader& slice);
  Status startSliceRecords();
  Status startSliceReading(const SliceHeader& slice, BitReadBuffer& bits);
  Status readChromaStartCycle(const SliceHeader& slice);
  Status pairAt(uint32_t address, MbPair& pair);

  Status decodeCycles(const SliceHeader& slice, BitReadBuffer& bits);
  Status decodeFragments(const SliceHeader& slice, BitReadBuffer& bits);
  void accumulateSlice(int32_t sliceQp);

  // The refinement macroblock header: motion refinement, coded block pattern, transform size,
  // QP, coded block flags; then what the coded block pattern settles.
  Status readMbHeader(MbPair& pair, MbSymbolReader& reader);
  Status readMotionRefinement(MbPair& pair, MbSymbolReader& reader);
  void restartMb(MbPair& pair);
  Status readLumaCbpRun(MacroblockData& refinement, const MacroblockData& accumulated);
  Status readChromaCbpRun(MacroblockData& refinement);
  void applyCodedBlockPattern(MbPair& pair);

  // Cycle mode passes; a failing read ends the slice (EndOfSlice).
  void lumaPasses(MbPair& pair, int32_t start, int32_t end);
  void luma8x8SignificancePass(MbPair& pair, int32_t block8x8);
  void luma4x4SignificancePass(MbPair& pair, int32_t codingIndex);
  void chromaDcPass(MbPair& pair, int32_t component, int32_t position);
  void chromaAcPass(MbPair& pair, int32_t block, int32_t position);
  void refine(MbPair& pair, int32_t index, int32_t kind, int32_t block, int32_t position);
  // The positions of a significance run from `next` taken into the state: count of them, or
  // all that are left with end.
  int32_t takePositions(MbPair& pair, int32_t base, int32_t step, int32_t first, int32_t limit, int32_t next,
                        uint32_t count, bool end);
  void passStatus(Status status);
  // The last failure names a part that is not built (refinement symbols, field motion).
  bool notBuiltCause() const;

  // Fragment mode: one block decoded across the fragments that carry its cycles.
  struct BlockJob;
  Status decodeBlock(MbPair& pair, const BlockJob& job, uint32_t& fragments, uint32_t& mbCount);
  Status decodeFragmentMb(MbPair& pair, uint32_t& fragments);

  void updateRefinementContext(MbPair& pair, int32_t index);
  int32_t storeEntry(const MbPair& pair, int32_t index) const;
  void zeroResidualArea(const MbAccess& access);

  MbParser* parser_ = nullptr;
  MotionCompensator* motion_ = nullptr;
  MbSymbolReader* cavlc_ = nullptr;
  MbSymbolReader* cabac_ = nullptr;
  MbSymbolReader* reader_ = nullptr;  // the one of the open picture
  MessageSink* messages_ = &consoleSink();
  HeaderSymbolReadInterface* cavlcHeader_ = nullptr;  // the CAVLC coded block pattern runs

  bool pictureOpen_ = false;
  bool firstSliceMark_ = true;
  bool refinementDecoded_ = false;
  bool cutShort_ = false;
  bool addAll_ = false;
  bool refinedMarks_[8] = {};
  bool prepared_ = false;
  SliceHeader* working_ = nullptr;
  MbDataControl* accumulated_ = nullptr;
  RefinementPictureInputs inputs_;
  uint32_t widthInMbs_ = 0;
  uint32_t heightInMbs_ = 0;  // rows of the picture's structure
  RefinementStateRules rules_;
  RefinementQuantisation quantisation_;
  const char* failureCause_ = nullptr;

  MbDataControl refinement_;
  std::vector<MbRefinementState> states_;
  std::vector<MbRefinementState> savedStates_;
  std::vector<SavedResidualFields> savedFields_;
  SampleBuffer residual_;

  // Per slice.
  std::vector<uint32_t> sliceMbs_;  // addresses in slice-group order
  RefinementCycles cycles_;
  bool motionRefinement_ = false;
  bool lumaChromaSeparate_ = false;
  uint8_t runningQp_ = 0;
  uint32_t lumaRunLeft_ = 0;
  bool lumaValue_ = false;
  uint32_t chromaRunLeft_ = 0;
  uint32_t chromaValue_ = 0;
};

}  // namespace h264
