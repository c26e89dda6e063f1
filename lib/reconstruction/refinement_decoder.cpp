/*
 * Keeps one refinement state per macroblock of an open picture and runs refinement slices against
 * it. openRefinementPicture comes first: it sizes the tables, picks the CAVLC or CABAC reader and
 * sets the initial states; closeRefinementPicture drops the header, control and inputs again.
 * decodeRefinementSlice copies the slice's extent and QP into the picture's working header, lists
 * its macroblocks and starts the passes, which collect new levels in refinement_ and merge them
 * through accumulateSlice. applyRefinement adds the accumulated coefficients to the kept residual
 * and writes the sum to the caller's planes.
 */
#include "reconstruction/refinement_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "macroblock/macroblock_copies.h"
#include "macroblock/mb_parser.h"
#include "macroblock/mb_symbol_reader.h"
#include "macroblock/picture.h"
#include "reconstruction/mb_area.h"
#include "reconstruction/motion_compensation.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_group_map.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// Raster number, four blocks to a row, of the first 4x4 block in each 8x8 block: the last one
// starts at row 2, column 2, which is 2 * 4 + 2 = 10.
constexpr int kTopLeft4x4[4] = {0, 2, 8, 10};

// Causes are compared by their text: the same literal may lie at other addresses in other
// translation units.
bool sameCause(const char* cause, const char* known) { return cause != nullptr && std::strcmp(cause, known) == 0; }

// Asks the reader for its own cause, while notBuiltCause asks the one recorded in this decoder.
// Without a reader the answer is false.
bool notBuilt(const MbSymbolReader* reader) {
  return reader != nullptr && sameCause(reader->failureCause(), MbSymbolReader::kRefinementNotBuilt);
}

}  // namespace

// reset drops a decoder the caller already held even when the allocation fails; the pointer is
// then null and the result Failed.
Status RefinementDecoder::create(std::unique_ptr<RefinementDecoder>& decoder) {
  decoder.reset(new (std::nothrow) RefinementDecoder());
  return decoder != nullptr ? Ok : Failed;
}

// Works once per decoder and stores nothing unless every pointer is given. Only the pointers are
// kept, so the objects behind them must outlive the decoder.
Status RefinementDecoder::init(MbParser* parser, MotionCompensator* motion, MbSymbolReader* cavlcReader,
                               HeaderSymbolReadInterface* cavlcHeader, MbSymbolReader* cabacReader) {
  if (created() || parser == nullptr || motion == nullptr || cavlcReader == nullptr || cavlcHeader == nullptr ||
      cabacReader == nullptr)
    return Failed;
  parser_ = parser;
  motion_ = motion;
  cavlc_ = cavlcReader;
  cavlcHeader_ = cavlcHeader;
  cabac_ = cabacReader;
  return Ok;
}

// A reader that fails because its refinement symbols are not built fails the slice by name;
// every other status is the caller's to judge.
Status RefinementDecoder::readerFailure(Status status) {
  if (status != Ok && notBuilt(reader_)) return fail(status, MbSymbolReader::kRefinementNotBuilt);
  return status;
}

// The control must already have the frame size of the sequence parameter set. The header and the
// control are kept by address until the picture is closed, and decodeRefinementSlice writes to the
// header.
Status RefinementDecoder::openRefinementPicture(SliceHeader& header, MbDataControl& control,
                                                const RefinementPictureInputs& inputs) {
  failureCause_ = nullptr;
  if (!created() || pictureOpen_) return Failed;
  const SequenceParameterSet* sps = header.sps();
  const PictureParameterSet* pps = header.pps();
  if (sps == nullptr || pps == nullptr) return Failed;
  if (control.count() == 0 || control.widthInMbs() != sps->frameWidthInMbs ||
      control.frameHeightInMbs() != sps->frameHeightInMbs)
    return Failed;

  const bool mbaff = sps->mb_adaptive_frame_field_flag;
  H264_RETURN_ON_ERROR(refinement_.initPicture(sps->frameWidthInMbs, sps->frameHeightInMbs, mbaff));
  try {
    states_.resize(control.count());
    savedStates_.resize(control.count());
    savedFields_.resize(control.count());
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  // The planes have the size of a whole frame even for a field picture: 22 by 18 macroblocks give
  // 352 by 288 samples.
  H264_RETURN_ON_ERROR(residual_.create(16 * static_cast<int32_t>(sps->frameWidthInMbs),
                                        16 * static_cast<int32_t>(sps->frameHeightInMbs)));
  residual_.clear();

  widthInMbs_ = sps->frameWidthInMbs;
  // Macroblock rows of the picture being refined, so half the frame's rows for a field;
  // applyRefinement therefore checks its planes against the control's frame height instead.
  heightInMbs_ = header.field_pic_flag ? sps->frameHeightInMbs / 2 : sps->frameHeightInMbs;
  working_ = &header;
  accumulated_ = &control;
  inputs_ = inputs;
  // An error after this point returns with the picture open, and a new open is refused until
  // closeRefinementPicture has run.
  pictureOpen_ = true;
  refinementDecoded_ = false;
  cutShort_ = false;
  prepared_ = false;
  for (bool& mark : refinedMarks_) mark = false;
  // The choice holds for the whole picture; the slices take their reader from here.
  reader_ = pps->entropy_coding_mode_flag ? cabac_ : cavlc_;
  rules_.transform8x8Mode = pps->transform_8x8_mode_flag;
  rules_.direct8x8Inference = sps->direct_8x8_inference_flag;
  rules_.cabac = pps->entropy_coding_mode_flag;
  rules_.field = header.field_pic_flag;
  quantisation_.set(header);

  H264_RETURN_ON_ERROR(control.initSlice(header, MbPass::Other));
  // Every state is cleared first, because the loop below passes over macroblocks of slice groups
  // that were not received, and these would otherwise keep the state of an earlier picture.
  for (MbRefinementState& state : states_) state.clear();
  const SliceGroupMap* map = header.sliceGroupMap.get();
  const uint32_t pictureMbs = header.picSizeInMbs();
  for (uint32_t address = 0; address < pictureMbs; ++address) {
    const int32_t group = map != nullptr ? map->sliceGroupOf(address) : 0;
    // A null groupReceived counts as everything received. The range test stands before the lookup
    // because the group number is used as an index.
    if (inputs.groupReceived != nullptr && (group < 0 || group > 7 || !inputs.groupReceived[group])) continue;
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    RefinementStateRules rules = rules_;
    // In an MBAFF frame the scan depends on the single macroblock, so the field rule is set in a
    // copy and rules_ stays valid for the next one.
    rules.field = rules_.field || (access->mbaff && access->current->fieldFlag);
    // States are found by the macroblock's place in the control's storage, not by its address,
    // since the two can differ in field and MBAFF pictures. pairAt uses the same index.
    const uint32_t index = static_cast<uint32_t>(access->current - &control.mb(0));
    setInitialRefinementState(*access->current, states_[index], rules);
  }
  // The macroblocks of this picture only: the other field of a frame keeps its coefficients.
  for (uint32_t address = 0; address < pictureMbs; ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    dequantiseRefinementLevels(*access->current, quantisation_, nullptr, true, false, *messages_);
  }
  return Ok;
}

Status RefinementDecoder::prepareMotionRefinement() {
  if (!pictureOpen_) return fail(Failed, kNotOpen);
  // A snapshot of the states and residual fields as they are now; later slices change the
  // originals. savedState and savedResidualFields return null until this has run.
  savedStates_ = states_;
  for (uint32_t i = 0; i < accumulated_->count(); ++i) {
    const MacroblockData& mb = accumulated_->mb(i);
    savedFields_[i] = SavedResidualFields{mb.qp, mb.cbpBits, mb.codedBlockBits, mb.transformSize8x8Flag};
  }
  prepared_ = true;
  return Ok;
}

// The tables keep their memory for the next picture, but the state accessors return null from here
// on because they test pictureOpen_.
Status RefinementDecoder::closeRefinementPicture() {
  if (!pictureOpen_) return fail(Failed, kNotOpen);
  pictureOpen_ = false;
  refinementDecoded_ = false;
  cutShort_ = false;
  prepared_ = false;
  widthInMbs_ = heightInMbs_ = 0;
  working_ = nullptr;
  accumulated_ = nullptr;
  inputs_ = RefinementPictureInputs{};
  firstSliceMark_ = true;
  return Ok;
}

const MbRefinementState* RefinementDecoder::state(uint32_t index) const {
  return pictureOpen_ && index < states_.size() ? &states_[index] : nullptr;
}

const MbRefinementState* RefinementDecoder::savedState(uint32_t index) const {
  return pictureOpen_ && prepared_ && index < savedStates_.size() ? &savedStates_[index] : nullptr;
}

const SavedResidualFields* RefinementDecoder::savedResidualFields(uint32_t index) const {
  return pictureOpen_ && prepared_ && index < savedFields_.size() ? &savedFields_[index] : nullptr;
}

// The planes must cover the full frame also for a field picture, where the structure passed to
// locateMbArea selects the lines.
Status RefinementDecoder::applyRefinement(const ResidualPlanes& picture) {
  failureCause_ = nullptr;
  if (!created()) return Failed;
  if (!pictureOpen_) return fail(Failed, kNotOpen);
  if (picture.empty() || picture.width != 16 * static_cast<int32_t>(widthInMbs_) ||
      picture.height != 16 * static_cast<int32_t>(accumulated_->frameHeightInMbs()))
    return Failed;
  // initSlice goes before the initMbAddress calls, so that addresses are resolved for the working
  // picture's structure.
  H264_RETURN_ON_ERROR(accumulated_->initSlice(*working_, MbPass::Other));
  const int32_t structure = working_->field_pic_flag ? (working_->bottom_field_flag ? BottomField : TopField)
                                                     : FramePicture;
  const ResidualPlanes residual = residual_.planes();
  MbSampleBuffer buffer;
  for (uint32_t address = 0; address < working_->picSizeInMbs(); ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(accumulated_->initMbAddress(address, access));
    // The sum is formed in the buffer and stored only in the caller's planes. residual_ stays
    // unchanged, so applying again does not add the coefficients twice.
    loadMbArea(locateMbArea(residual, structure, *access), buffer);
    addAccumulatedResidual(*access->current, quantisation_, buffer);
    storeMbArea(buffer, locateMbArea(picture, structure, *access));
  }
  return Ok;
}

// Used when a macroblock restarts: without it, applyRefinement would still add the residual that
// belonged to the replaced motion.
void RefinementDecoder::zeroResidualArea(const MbAccess& access) {
  const int32_t structure = working_->field_pic_flag ? (working_->bottom_field_flag ? BottomField : TopField)
                                                     : FramePicture;
  clearMbArea(locateMbArea(residual_.planes(), structure, access));
}

Status RefinementDecoder::decodeRefinementSlice(const SliceHeader& slice, BitReadBuffer& bits) {
  failureCause_ = nullptr;
  if (!created()) return Failed;
  if (!pictureOpen_) return fail(Failed, kNotOpen);
  if (slice.sps() == nullptr || slice.pps() == nullptr) return Failed;
  SliceHeader& w = *working_;
  // Expresses the slice's QP relative to the working picture's own parameter set: a slice QP of 30
  // over a picInitQp of 26 gives a delta of 4. The subtraction is done in 64 bits so that it
  // cannot overflow.
  w.slice_qp_delta = static_cast<int32_t>(int64_t{slice.sliceQp()} - w.pps()->picInitQp);
  w.first_mb_in_slice = slice.first_mb_in_slice;
  w.numMbsInSlice = slice.numMbsInSlice;
  w.adaptive_prediction_flag = slice.adaptive_prediction_flag;
  // Reads the extent from the working header, so the copies above have to come first. The picture
  // is marked as refined only once the extent has been accepted.
  H264_RETURN_ON_ERROR(collectSliceMacroblocks(w));
  refinementDecoded_ = true;
  if (w.dependency_id < 8) refinedMarks_[w.dependency_id] = true;
  motionRefinement_ = slice.adaptive_prediction_flag;
  lumaChromaSeparate_ = slice.luma_chroma_sep_flag;
  // Only a slice that refines motion, and is not intra, needs reference lists; others pass without
  // them.
  if (motionRefinement_ && !w.isI()) {
    if (inputs_.lists == nullptr || inputs_.current == nullptr)
      return fail(Failed, "motion refinement needs the reference lists of the refined picture");
    motion_->setSlice(w, *inputs_.lists, *inputs_.current);
  }
  // With softEnd the slice is read fragment by fragment, otherwise in cycles. The soft end is put
  // back on the bit buffer only after successful decoding.
  H264_RETURN_ON_ERROR(slice.softEnd ? decodeFragments(slice, bits) : decodeCycles(slice, bits));
  bits.setSoftEnd(slice.softEnd);
  return Ok;
}

// The macroblocks of the slice, from first_mb_in_slice through the slice group map.
Status RefinementDecoder::collectSliceMacroblocks(const SliceHeader& slice) {
  sliceMbs_.clear();
  const uint32_t pictureMbs = slice.picSizeInMbs();
  const SliceGroupMap* map = slice.sliceGroupMap.get();
  int64_t address = slice.first_mb_in_slice;
  // Checked before reserve, so the list never asks for more entries than the picture has
  // macroblocks.
  if (slice.numMbsInSlice == 0 || slice.numMbsInSlice > pictureMbs) return fail(Failed, kExtentOutsidePicture);
  try {
    sliceMbs_.reserve(slice.numMbsInSlice);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  for (uint32_t n = 0; n < slice.numMbsInSlice; ++n) {
    // Tested at the start of each round, so the address following the last macroblock is never
    // judged. In a picture of 99, a slice of 2 from 97 takes 97 and 98; the 99 computed after them
    // does no harm. The 64-bit address keeps a negative successor visible.
    if (address < 0 || address >= pictureMbs) return fail(Failed, kExtentOutsidePicture);
    sliceMbs_.push_back(static_cast<uint32_t>(address));
    address = map != nullptr ? map->nextMbAddress(static_cast<uint32_t>(address)) : address + 1;
  }
  return Ok;
}

// The refinement control for a new slice: every macroblock inherits the motion of the
// accumulated one and starts 6 below its QP; those of the slice form slice 0, so that their
// neighbours outside the slice read as unavailable.
Status RefinementDecoder::startSliceRecords() {
  const SequenceParameterSet& sps = *working_->sps();
  // The records are set up anew for each slice; levels read by the slice before have already been
  // merged by accumulateSlice.
  H264_RETURN_ON_ERROR(refinement_.initPicture(sps.frameWidthInMbs, sps.frameHeightInMbs, sps.mb_adaptive_frame_field_flag));
  for (uint32_t i = 0; i < accumulated_->count(); ++i) {
    const MacroblockData& a = accumulated_->mb(i);
    MacroblockData& r = refinement_.mb(i);
    r.coefficients->clear();
    copyInheritedFields(a, r);
    r.sliceId = -1;
    // An accumulated QP of 30 starts at 24; from 6 downwards the result is held at 0, as the
    // unsigned field cannot go below.
    r.qp = static_cast<uint8_t>(a.qp > 6 ? a.qp - 6 : 0);
    // Without motion refinement no mode is read for inter macroblocks, so they are set here to
    // take over the motion beneath.
    if (!motionRefinement_ && a.isInter()) r.baseModeFlag = true;
  }
  H264_RETURN_ON_ERROR(refinement_.initSlice(*working_, MbPass::Parse));
  H264_RETURN_ON_ERROR(refinement_.initSlice(*working_, MbPass::Other));
  for (uint32_t address : sliceMbs_) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(refinement_.initMbAddress(address, access));
    access->current->sliceId = 0;
  }
  H264_RETURN_ON_ERROR(refinement_.initSlice(*working_, MbPass::Other));
  H264_RETURN_ON_ERROR(accumulated_->initSlice(*working_, MbPass::Other));
  // Start of the QP chain: readMbHeader hands this value to the QP delta and replaces it with the
  // QP of each macroblock that reads one.
  runningQp_ = static_cast<uint8_t>(std::clamp<int32_t>(working_->sliceQp(), 0, 51));
  // Zero runs make the first macroblock of the slice read a fresh run; no run reaches across
  // slices.
  lumaRunLeft_ = chromaRunLeft_ = 0;
  lumaValue_ = false;
  chromaValue_ = 0;
  return Ok;
}

// Resolves one address in both controls and takes the state from the accumulated side. The bounds
// test protects states_, which was sized when the picture was opened.
Status RefinementDecoder::pairAt(uint32_t address, MbPair& pair) {
  H264_RETURN_ON_ERROR(refinement_.initMbAddress(address, pair.refinement));
  H264_RETURN_ON_ERROR(accumulated_->initMbAddress(address, pair.accumulated));
  const ptrdiff_t index = pair.accumulated->current - &accumulated_->mb(0);
  if (index < 0 || static_cast<size_t>(index) >= states_.size()) return Failed;
  pair.state = &states_[static_cast<size_t>(index)];
  return Ok;
}

// Turns a state index, which follows the scan, into an index of the coefficient store. The result
// depends on the transform size and on field or frame coding, so it must not be kept across a
// change of transformSize8x8Flag.
int32_t RefinementDecoder::storeEntry(const MbPair& pair, int32_t index) const {
  const MacroblockData& a = *pair.accumulated->current;
  const bool field = rules_.field || (pair.accumulated->mbaff && a.fieldFlag);
  return refinementScan(field).entry(index, a.transformSize8x8Flag);
}

// 0 for no change, 1 for a refinement with the sign of the accumulated coefficient, 2 against it.
void RefinementDecoder::updateRefinementContext(MbPair& pair, int32_t index) {
  const int32_t entry = storeEntry(pair, index);
  const int16_t r = pair.refinement->current->coefficients->coefficient[entry];
  const int16_t a = pair.accumulated->current->coefficients->coefficient[entry];
  const uint32_t symbol = r == 0 ? 0 : ((r < 0) == (a < 0) ? 1 : 2);
  uint8_t& context = pair.state->refinementContext[index];
  // Two bits per symbol in an 8-bit value, so the last four symbols are kept and older ones drop
  // out at the top. A context of 5 (symbols 1, 1) followed by symbol 2 becomes 5 * 4 + 2 = 22.
  context = static_cast<uint8_t>(context * 4 + symbol);
}

void RefinementDecoder::accumulateSlice(int32_t sliceQp) {
  for (uint32_t address : sliceMbs_) {
    MbPair pair;
    if (pairAt(address, pair) != Ok) continue;  // every address was checked against the picture
    MacroblockData& a = *pair.accumulated->current;
    const bool field = rules_.field || (pair.accumulated->mbaff && a.fieldFlag);
    accumulateMacroblock(a, *pair.refinement->current, *pair.state, quantisation_, addAll_, sliceQp, field,
                         *messages_);
  }
  // Runs after all merging, because accumulateMacroblock still needs the states as the slice left
  // them, and covers the whole picture, not only this slice's macroblocks.
  for (uint32_t i = 0; i < accumulated_->count(); ++i) resetRefinementState(accumulated_->mb(i), states_[i], rules_);
}

// The chroma start cycle and the chroma ends of the cycles.
Status RefinementDecoder::readChromaStartCycle(const SliceHeader& slice) {
  // Stays 0 when luma and chroma are separate, since no start cycle is read then.
  uint32_t t = 0;
  if (!slice.luma_chroma_sep_flag) H264_RETURN_ON_ERROR(readerFailure(reader_->readChromaStartCycle(t)));
  buildChromaCycleEnds(t, cycles_);
  return Ok;
}

bool RefinementDecoder::notBuiltCause() const {
  return sameCause(failureCause_, MbSymbolReader::kRefinementNotBuilt);
}

// ---- The refinement macroblock header ----

Status RefinementDecoder::readMbHeader(MbPair& pair, MbSymbolReader& reader) {
  MacroblockData& a = *pair.accumulated->current;
  MacroblockData& r = *pair.refinement->current;
  MbRefinementState& e = *pair.state;
  MbAccess& access = *pair.refinement;
  // Motion goes first: it can restart the macroblock, which clears the coefficients, the transform
  // size and the state flags that the steps below depend on.
  if (motionRefinement_ && a.isInter()) H264_RETURN_ON_ERROR(readMotionRefinement(pair, reader));
  if (!rules_.cabac) {
    H264_RETURN_ON_ERROR(readLumaCbpRun(r, a));
    H264_RETURN_ON_ERROR(readChromaCbpRun(r));
  }
  for (int b = 0; b < 4; ++b) H264_RETURN_ON_ERROR(reader.readLuma8x8CbpBit(access, a, kTopLeft4x4[b], b));
  bool chroma = false;
  H264_RETURN_ON_ERROR(reader.readChromaCbpBit0(access, a, chroma));
  // The second bit is read only after a set first one, which gives the three values 0 (none), 1
  // (DC only) and 2 (DC and AC).
  if (chroma) H264_RETURN_ON_ERROR(reader.readChromaCbpBit1(access, a, chroma));
  if (CbpBits::lumaCbp(a.cbpBits) != 0 && !(e.mbFlags & MbRefinementState::TransformSettled)) {
    H264_RETURN_ON_ERROR(reader.readRefinementTransformSizeFlag(access, a));
    // Set once the flag has been read, so that it is not read again while this state keeps it.
    // HasResidual guards the QP delta in the same way.
    e.mbFlags |= MbRefinementState::TransformSettled;
  }
  if ((CbpBits::lumaCbp(a.cbpBits) != 0 || CbpBits::chromaCbp(a.cbpBits) != 0) &&
      !(e.mbFlags & MbRefinementState::HasResidual)) {
    H264_RETURN_ON_ERROR(reader.readRefinementQpDelta(access, runningQp_));
    // The next macroblock's delta builds on this QP, so the order of the macroblocks matters.
    runningQp_ = r.qp;
    e.mbFlags |= MbRefinementState::HasResidual;
  }
  const bool whole8x8 = rules_.cabac && a.transformSize8x8Flag;
  const uint32_t lumaCbp = CbpBits::lumaCbp(r.cbpBits);
  for (int b = 0; b < 4; ++b) {
    if (!((lumaCbp >> b) & 1) || whole8x8) {
      // For an uncoded block applyCodedBlockPattern overwrites this entry with 16 or 64; it lasts
      // only for a coded block that is read whole.
      e.nextPosition[4 * b + 1] = 64;
      continue;
    }
    for (int s = 0; s < 4; ++s) {
      bool coded = false;
      // The local result is not used: applyCodedBlockPattern looks at codedBlockBits of the
      // refinement macroblock instead, so it has to run after this loop.
      H264_RETURN_ON_ERROR(reader.readLumaBlockFlag(access, a, kRefinementCodingOrder[4 * b + s], coded));
    }
  }
  applyCodedBlockPattern(pair);
  return Ok;
}

// New motion replaces the accumulated one: unless its residual is predicted, the macroblock
// starts again from nothing.
Status RefinementDecoder::readMotionRefinement(MbPair& pair, MbSymbolReader& reader) {
  MacroblockData& r = *pair.refinement->current;
  // The layer's parser reads the refinement with this slice's reader and gets its own back,
  // also when the slice runs out of bits inside the motion.
  struct ReaderSwap {
    MbParser& parser;
    MbSymbolReader* kept;
    // The destructor also runs when a stop is thrown through this method, so the parser never
    // keeps the slice's reader.
    ~ReaderSwap() { parser.setReader(kept); }
  } swap{*parser_, parser_->reader()};
  parser_->setReader(&reader);
  H264_RETURN_ON_ERROR(parser_->parseMotionRefinement(*pair.refinement, *pair.accumulated->current));
  // Base mode means the accumulated motion stays, and with it the coefficients and the state.
  if (r.baseModeFlag) return Ok;
  if (motion_->deriveMotion(*pair.refinement, pair.accumulated) != Ok) return fail(Failed, motion_->failureCause());
  // Bit 0 set keeps the accumulated residual as the prediction; otherwise it belongs to the old
  // motion and is dropped.
  if (!(r.residualPredFlags & 1)) restartMb(pair);
  return Ok;
}

void RefinementDecoder::restartMb(MbPair& pair) {
  MbRefinementState& e = *pair.state;
  MacroblockData& a = *pair.accumulated->current;
  e.clear();
  // Where an 8x8 transform is not possible the size counts as settled from the start, so
  // readMbHeader reads no flag for it. This has to follow clear(), which would wipe the flag.
  e.mbFlags = rules_.transform8x8Mode && refinementTransformAllowed(*pair.refinement->current, rules_.direct8x8Inference)
                  ? 0u
                  : MbRefinementState::TransformSettled;
  // AC positions begin at 1 because index 0 of each chroma block is its DC coefficient.
  for (uint8_t& p : e.nextAcPosition) p = 1;
  a.coefficients->clear();
  a.transformSize8x8Flag = false;
  // Coefficients and residual samples go together; if one of them stayed, applyRefinement would
  // mix old and new residual.
  zeroResidualArea(*pair.accumulated);
}

// The luma coded block pattern of CAVLC slices comes in runs over the 8x8 blocks that the
// accumulated macroblock has not coded, in the order 0, 2, 3, 1; each run flips the value.
Status RefinementDecoder::readLumaCbpRun(MacroblockData& r, const MacroblockData& a) {
  static constexpr int kOrder[4] = {0, 2, 3, 1};
  uint32_t flags = CbpBits::lumaCbp(a.cbpBits);
  for (int b : kOrder) {
    if ((flags >> b) & 1) continue;
    // A run can continue into the next macroblock. Example: block 0 already coded, lumaValue_
    // false, no run left. Reading 1 gives a run of 2 with value true, so blocks 2 and 3 are set;
    // block 1 opens a new run with value false. The flags go from 1 to 1 + 4 + 8 = 13.
    if (lumaRunLeft_ == 0) {
      uint32_t run = 0;
      H264_RETURN_ON_ERROR(cavlcHeader_->readUe(run, "Luma_CBP_run"));
      lumaRunLeft_ = run + 1;
      lumaValue_ = !lumaValue_;
    }
    if (lumaValue_) flags |= 1u << b;
    --lumaRunLeft_;
  }
  // Replaces all of cbpBits, the chroma bits included, so readChromaCbpRun must come after this
  // method.
  r.cbpBits = CbpBits::fromCodedBlockPattern(flags);
  return Ok;
}

Status RefinementDecoder::readChromaCbpRun(MacroblockData& r) {
  if (chromaRunLeft_ == 0) {
    bool transition = false;
    H264_RETURN_ON_ERROR(cavlcHeader_->readFlag(transition, "Chroma_CBP_transition"));
    // A new run always changes the value, as the step is 1 or 2 modulo 3: from 1 it goes to 2
    // without the transition flag and to 0 with it.
    chromaValue_ = (chromaValue_ + 1 + (transition ? 1 : 0)) % 3;
    uint32_t run = 0;
    H264_RETURN_ON_ERROR(cavlcHeader_->readUe(run, "Chroma_CBP_run"));
    chromaRunLeft_ = run + 1;
  }
  // Only the two chroma bits are replaced; the luma pattern just read stays in place.
  r.cbpBits = (r.cbpBits & ~(3u << CbpBits::ChromaCbpShift)) | chromaValue_ << CbpBits::ChromaCbpShift;
  --chromaRunLeft_;
  return Ok;
}

// What the coded block pattern settles: blocks it leaves uncoded are complete, and their
// coefficients that are not significant are decided (zero). An 8x8 block of an 8x8-transform
// macroblock under CABAC is one block, whatever slice set its transform size.
void RefinementDecoder::applyCodedBlockPattern(MbPair& pair) {
  const MacroblockData& a = *pair.accumulated->current;
  const MacroblockData& r = *pair.refinement->current;
  MbRefinementState& e = *pair.state;
  const bool transform8x8 = a.transformSize8x8Flag;
  const bool whole8x8 = rules_.cabac && transform8x8;
  auto decideBlock = [&e, transform8x8](int b, int s) {
    for (int j = 0; j < 16; ++j) {
      // Both layouts fill the same 64 indices of a quadrant. For b = 1, s = 2, j = 3 the 8x8
      // transform gives 64 + 12 + 2 = 78, the 4x4 transform 16 * 6 + 3 = 99.
      const int index = transform8x8 ? 64 * b + 4 * j + s : 16 * (4 * b + s) + j;
      // Significant coefficients are left undecided, so refine() still reads their symbols even in
      // a block without new coefficients.
      if (!e.significant(index)) e.markDecided(index);
    }
  };
  const uint32_t lumaCbp = CbpBits::lumaCbp(r.cbpBits);
  for (int b = 0; b < 4; ++b) {
    e.luma8x8Flags[b] |= MbRefinementState::Handled;
    const bool coded = (lumaCbp >> b) & 1;
    if (coded) {
      e.luma8x8Flags[b] |= MbRefinementState::Coded;
      // Nothing is closed here: the block's single position in nextPosition[4 * b] is left for
      // luma8x8SignificancePass to advance.
      if (whole8x8) continue;
      for (int s = 0; s < 4; ++s) {
        const int k = 4 * b + s;
        const int raster = kRefinementCodingOrder[k];
        e.blockFlags[raster] |= MbRefinementState::Handled;
        if ((r.codedBlockBits >> raster) & 1) {
          e.blockFlags[raster] |= MbRefinementState::Coded;
        } else {
          e.nextPosition[k] = 16;
          decideBlock(b, s);
        }
      }
    } else {
      for (int s = 0; s < 4; ++s) {
        const int k = 4 * b + s;
        e.blockFlags[kRefinementCodingOrder[k]] |= MbRefinementState::Handled;
        // The value is the end of the scan in use, 64 for a block read whole and 16 for a 4x4
        // block or interleaved part, which makes the significance pass return at once.
        e.nextPosition[k] = whole8x8 ? 64 : 16;
        decideBlock(b, s);
      }
    }
  }
  const uint32_t chromaCbp = CbpBits::chromaCbp(r.cbpBits);
  // Only the value 2 brings new AC coefficients. With 1 the AC of all eight blocks is closed here
  // while the DC below stays open.
  if (chromaCbp < 2) {
    for (int q = 0; q < 8; ++q) {
      e.chromaAcFlags[q] |= MbRefinementState::Handled;
      e.nextAcPosition[q] = 16;
      for (int p = 1; p < 16; ++p) {
        const int index = MbRefinementState::ChromaOffset + 16 * q + p;
        if (!e.significant(index)) e.markDecided(index);
      }
    }
  }
  if (chromaCbp == 0) {
    for (int m = 0; m < 2; ++m) {
      // Handled without Coded, and the position at its end: chromaDcPass returns before it would
      // read a block flag.
      e.chromaDcFlags[m] |= MbRefinementState::Handled;
      e.nextDcPosition[m] = 4;
      for (int d = 0; d < 4; ++d) {
        const int index = MbRefinementState::ChromaOffset + 64 * m + 16 * d;
        if (!e.significant(index)) e.markDecided(index);
      }
    }
  }
}

}  // namespace h264
