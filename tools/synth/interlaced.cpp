/*
 * Turns one access unit into H.264 slices with CAVLC macroblock data and, alongside, the samples
 * those slices decode to. The public entry splits the unit into one frame part or two field parts;
 * each part is coded against a reference list built from stored frames, and its result is written
 * back into the frame's samples. Reference parts then go through marking, which updates the stored
 * frames that later parts predict from. Because that store carries over between calls, access
 * units must be coded in decoding order, and the first field must be marked before the second is
 * coded.
 */
#include "interlaced.h"

#include <algorithm>

#include "macroblock_data.h"

namespace synth {

// Row y of the field is frame row 2 * y + parity, so parity 1 takes rows 1, 3, 5 and so on, in all
// three planes. The result is a copy, so changing it leaves the frame as it was.
Picture extractField(const Picture& frame, int parity) {
  Picture field;
  field.allocate(frame.width, frame.height / 2);
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t width = field.planeWidth(plane);
    for (uint32_t y = 0; y < field.planeHeight(plane); ++y)
      std::copy_n(frame.planes[plane].data() + (2 * y + parity) * width, width, field.planes[plane].data() + y * width);
  }
  return field;
}

// Writes only the rows of one parity. The other field's rows stay untouched, which lets the two
// fields of a frame be filled in one after the other.
void insertField(const Picture& field, int parity, Picture& frame) {
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t width = field.planeWidth(plane);
    for (uint32_t y = 0; y < field.planeHeight(plane); ++y)
      std::copy_n(field.planes[plane].data() + y * width, width, frame.planes[plane].data() + (2 * y + parity) * width);
  }
}

namespace {

// The upper bound is inclusive, so callers pass size - 1.
int32_t clampTo(int32_t value, int32_t high) { return std::clamp(value, 0, high); }

// Prediction of one macroblock with a whole-sample luma vector: the reference clamped at its
// edges (a field's own rows for a field), chroma bilinear in eighth samples with the vertical
// offset between fields of different parity.
void predictMacroblock(const Picture& reference, uint32_t mbX, uint32_t mbY, const int32_t mv[2], int32_t chromaOffset,
                       Picture& out) {
  const int32_t width = static_cast<int32_t>(reference.width);
  const int32_t height = static_cast<int32_t>(reference.height);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const int32_t px = static_cast<int32_t>(16 * mbX + x), py = static_cast<int32_t>(16 * mbY + y);
      out.planes[0][py * width + px] =
          reference.planes[0][clampTo(py + mv[1], height - 1) * width + clampTo(px + mv[0], width - 1)];
    }
  // A whole luma sample is half a chroma sample, or 4 eighths, in each direction. For mv 3 this
  // gives 12: one whole chroma sample and a fraction of 4. The shift below rounds down and the
  // mask stays positive, so mv -3 gives -12, split into -2 and 4, which is again -1.5 samples.
  const int32_t mvCx = 4 * mv[0], mvCy = 4 * mv[1] + chromaOffset;
  const int32_t cw = width / 2, ch = height / 2;
  const int32_t xFrac = mvCx & 7, yFrac = mvCy & 7;
  for (int plane = 1; plane < 3; ++plane) {
    const std::vector<uint8_t>& r = reference.planes[plane];
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const int32_t cx = static_cast<int32_t>(8 * mbX + x), cy = static_cast<int32_t>(8 * mbY + y);
        const int32_t xi = cx + (mvCx >> 3), yi = cy + (mvCy >> 3);
        // Clamping happens per fetched sample, because the right and lower neighbours of a
        // bilinear fetch can lie outside the plane even when the first sample is inside.
        auto at = [&](int32_t sx, int32_t sy) { return int32_t{r[clampTo(sy, ch - 1) * cw + clampTo(sx, cw - 1)]}; };
        // The four weights sum to 64, so adding 32 and shifting by 6 rounds to nearest and keeps
        // the value within a byte.
        const int32_t value = ((8 - xFrac) * (8 - yFrac) * at(xi, yi) + xFrac * (8 - yFrac) * at(xi + 1, yi) +
                               (8 - xFrac) * yFrac * at(xi, yi + 1) + xFrac * yFrac * at(xi + 1, yi + 1) + 32) >>
                              6;
        out.planes[plane][cy * cw + cx] = static_cast<uint8_t>(value);
      }
  }
}

}  // namespace

// The two log2 values become the moduli of frame_num and pic_order_cnt_lsb; 8 gives 256, with
// values 0 to 255. They must be below 32 for the shifts to be defined.
InterlacedCoder::InterlacedCoder(uint32_t widthInMbs, uint32_t heightInMbs, uint32_t numRefFrames,
                                 uint32_t log2MaxFrameNum, uint32_t log2MaxPocLsb)
    : widthInMbs_(widthInMbs),
      heightInMbs_(heightInMbs),
      numRefFrames_(numRefFrames),
      maxFrameNum_(1u << log2MaxFrameNum),
      maxPocLsb_(1u << log2MaxPocLsb) {}

// A stored frame_num above the current one must come from before the counter wrapped, so it is
// moved below zero to keep coding order. With a modulus of 256 and current frame_num 2, a stored
// 254 becomes -2 and sorts as older than 1. The values depend on the current picture, so this has
// to run before a list is built or a picture number is looked up.
void InterlacedCoder::computeWraps(uint32_t frameNum) {
  for (Frame& f : frames_)
    f.frameNumWrap = f.frameNum > frameNum ? static_cast<int32_t>(f.frameNum) - static_cast<int32_t>(maxFrameNum_)
                                           : static_cast<int32_t>(f.frameNum);
}

// The initial list 0 of a P frame (parity -1) or P field: short-term entries by FrameNumWrap,
// highest first, then long-term ones by LongTermFrameIdx; a field list takes the fields of those
// frames alternately, starting with the current parity.
std::vector<InterlacedCoder::Reference> InterlacedCoder::referenceList(int parity) const {
  std::vector<int> shortTerm, longTerm;
  for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
    const Frame& f = frames_[i];
    // A frame can be referenced only when both of its fields carry the mark; for field coding one
    // marked field is enough to bring the frame in.
    if (parity < 0 ? f.shortTerm[0] && f.shortTerm[1] : f.shortTerm[0] || f.shortTerm[1]) shortTerm.push_back(i);
    if (parity < 0 ? f.longTerm[0] && f.longTerm[1] : f.longTerm[0] || f.longTerm[1]) longTerm.push_back(i);
  }
  std::stable_sort(shortTerm.begin(), shortTerm.end(),
                   [&](int a, int b) { return frames_[a].frameNumWrap > frames_[b].frameNumWrap; });
  std::stable_sort(longTerm.begin(), longTerm.end(),
                   [&](int a, int b) { return frames_[a].longTermIdx < frames_[b].longTermIdx; });
  std::vector<Reference> list;
  auto addFields = [&](const std::vector<int>& order, bool isLong) {
    if (parity < 0) {
      for (int i : order) list.push_back({i, -1});
      return;
    }
    // Each parity gets its own queue in frame order, holding just the fields that are marked
    // themselves.
    std::vector<int> byParity[2];
    for (int i : order)
      for (int p = 0; p < 2; ++p)
        if (isLong ? frames_[i].longTerm[p] : frames_[i].shortTerm[p]) byParity[p].push_back(i);
    size_t taken[2] = {0, 0};
    int want = parity;
    while (taken[0] < byParity[0].size() || taken[1] < byParity[1].size()) {
      if (taken[want] < byParity[want].size()) list.push_back({byParity[want][taken[want]++], want});
      // Switches parity only while the other queue still has entries, so once one queue runs out
      // the rest of the other follows in order. For a top field with top fields of frames a and b
      // and the bottom field of a, the list is a top, a bottom, b top.
      if (taken[1 - want] < byParity[1 - want].size()) want = 1 - want;
    }
  };
  addFields(shortTerm, false);
  addFields(longTerm, true);
  return list;
}

// Frames are numbered by FrameNumWrap or LongTermFrameIdx directly. Fields use twice that number,
// plus 1 for the parity of the current field: while coding a bottom field, the bottom field of
// frame 5 is 11 and its top field is 10. When nothing matches, frame and parity are left
// unchanged.
bool InterlacedCoder::findReference(bool longTerm, int64_t number, const Part& part, int& frame, int& parity) const {
  for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
    const Frame& f = frames_[i];
    const bool* marked = longTerm ? f.longTerm : f.shortTerm;
    const int64_t frameNumber = longTerm ? int64_t{f.longTermIdx} : int64_t{f.frameNumWrap};
    if (part.parity < 0) {
      if (marked[0] && marked[1] && frameNumber == number) {
        frame = i;
        parity = -1;
        return true;
      }
      continue;
    }
    for (int p = 0; p < 2; ++p)
      if (marked[p] && 2 * frameNumber + (p == part.parity ? 1 : 0) == number) {
        frame = i;
        parity = p;
        return true;
      }
  }
  return false;
}

// Frees short-term frames, smallest FrameNumWrap first, until there is room for the current one.
// With a limit of 2 and stored frames 3 and 4, frame 3 loses its marks before frame 5 is added.
// Long-term frames take up room but are not removed here, so the loop also ends when no other
// short-term frame is left.
void InterlacedCoder::slidingWindow(int currentFrame) {
  const uint32_t limit = std::max(numRefFrames_, 1u);
  for (;;) {
    uint32_t count = 0;
    int oldest = -1;
    for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
      const Frame& f = frames_[i];
      if (f.marked()) ++count;
      if (i != currentFrame && (f.shortTerm[0] || f.shortTerm[1]) &&
          (oldest < 0 || f.frameNumWrap < frames_[oldest].frameNumWrap))
        oldest = i;
    }
    if (count < limit || oldest < 0) return;
    frames_[oldest].shortTerm[0] = frames_[oldest].shortTerm[1] = false;
  }
}

// Changes marks only; the frames themselves are removed later by dropUnmarked, so indices stay
// valid through a sequence of operations. An operation that names a picture not found is ignored.
void InterlacedCoder::applyOperation(const MarkingOperation& op, const Part& part, int currentFrame) {
  const int64_t currPicNum = part.parity < 0 ? int64_t{part.frameNum} : 2 * int64_t{part.frameNum} + 1;
  int frame = -1, parity = -1;
  auto clearLong = [&](Frame& f) { f.longTerm[0] = f.longTerm[1] = false; };
  switch (op.operation) {
    case 1:
      // value1 is the distance in picture numbers minus 1. For a second field with frame_num 5,
      // currPicNum is 11, so value1 0 selects number 10: the opposite-parity field of frame 5, its
      // own first field.
      if (!findShortTerm(currPicNum - (int64_t{op.value1} + 1), part, frame, parity)) return;
      for (int p = 0; p < 2; ++p)
        if (parity < 0 || p == parity) frames_[frame].shortTerm[p] = false;
      return;
    case 2:
      if (!findLongTerm(op.value1, part, frame, parity)) return;
      for (int p = 0; p < 2; ++p)
        if (parity < 0 || p == parity) frames_[frame].longTerm[p] = false;
      return;
    case 3: {
      if (!findShortTerm(currPicNum - (int64_t{op.value1} + 1), part, frame, parity)) return;
      // A long-term index may belong to one frame only, so another frame holding it is released
      // first. The frame being converted is skipped, so that its second field can join a first
      // field already stored under the same index.
      for (int i = 0; i < static_cast<int>(frames_.size()); ++i)
        if (i != frame && (frames_[i].longTerm[0] || frames_[i].longTerm[1]) && frames_[i].longTermIdx == op.value2)
          clearLong(frames_[i]);
      Frame& f = frames_[frame];
      if ((f.longTerm[0] || f.longTerm[1]) && f.longTermIdx != op.value2) clearLong(f);
      for (int p = 0; p < 2; ++p)
        if (parity < 0 || p == parity) {
          f.shortTerm[p] = false;
          f.longTerm[p] = true;
        }
      f.longTermIdx = op.value2;
      return;
    }
    case 4:
      // value1 is the highest permitted index plus 1: 2 keeps indices 0 and 1, and 0 clears every
      // long-term frame. The test for 0 comes first because the unsigned subtraction would wrap.
      for (Frame& f : frames_)
        if ((f.longTerm[0] || f.longTerm[1]) && (op.value1 == 0 || f.longTermIdx > op.value1 - 1)) clearLong(f);
      return;
    case 6: {
      // Only makes the index free for the current frame. The mark itself is set in mark() after
      // the operations have run.
      for (int i = 0; i < static_cast<int>(frames_.size()); ++i)
        if (i != currentFrame && (frames_[i].longTerm[0] || frames_[i].longTerm[1]) &&
            frames_[i].longTermIdx == op.value1)
          clearLong(frames_[i]);
      Frame& f = frames_[currentFrame];
      if ((f.longTerm[0] || f.longTerm[1]) && f.longTermIdx != op.value1) clearLong(f);
      return;
    }
    default:
      return;
  }
}

// Keeps the order of the remaining frames but shifts their indices, so an index taken before this
// call must be worked out again.
void InterlacedCoder::dropUnmarked(int keep) {
  std::vector<Frame> kept;
  for (int i = 0; i < static_cast<int>(frames_.size()); ++i)
    if (i == keep || frames_[i].marked()) kept.push_back(std::move(frames_[i]));
  frames_ = std::move(kept);
}

// Marking after a reference picture (the current frame is the last entry of frames_).
void InterlacedCoder::mark(const Part& part, bool idr, int currentFrame) {
  // Both the operations and the sliding window compare FrameNumWrap, so it must be refreshed for
  // this picture first.
  computeWraps(part.frameNum);
  if (idr) {
    // Resets the other frames instead of erasing them, because erasing would invalidate
    // currentFrame; dropUnmarked at the end removes them.
    for (int i = 0; i < static_cast<int>(frames_.size()); ++i)
      if (i != currentFrame) frames_[i] = Frame{};
  } else if (part.marking != nullptr && !part.marking->empty()) {
    // Explicit operations replace the sliding window rather than adding to it. The window is also
    // skipped for a second field whose first field is marked, since that frame already has its
    // place.
    for (const MarkingOperation& op : *part.marking) applyOperation(op, part, currentFrame);
  } else if (!(part.second && frames_[currentFrame].marked())) {
    slidingWindow(currentFrame);
  }
  int64_t longTermIdx = -1;
  if (part.marking != nullptr)
    for (const MarkingOperation& op : *part.marking)
      if (op.operation == 6) longTermIdx = op.value1;
  Frame& cur = frames_[currentFrame];
  // A frame part marks both parities, a field part just its own.
  for (int p = 0; p < 2; ++p) {
    if (part.parity >= 0 && p != part.parity) continue;
    const bool joinLong = part.parity >= 0 && part.second && cur.longTerm[1 - p];
    if (longTermIdx >= 0 || joinLong) {
      cur.longTerm[p] = true;
      if (longTermIdx >= 0) cur.longTermIdx = static_cast<uint32_t>(longTermIdx);
    } else {
      cur.shortTerm[p] = true;
    }
  }
  dropUnmarked(currentFrame);
}

// Codes one frame or field as slices and builds the decoded samples in a separate picture, which
// is copied into target once all slices are done. The samples of the other field in target are
// therefore kept. Reference marks are left to the caller.
bool InterlacedCoder::codePart(const LayerSyntax& syntax, const PictureSettings& picture, const SliceFields& base,
                               bool idr, const Part& part, const Picture& source, Frame& target,
                               std::vector<CodedSlice>& slices, std::string& error) {
  const bool field = part.parity >= 0;
  const uint32_t rows = field ? heightInMbs_ / 2 : heightInMbs_;
  const uint32_t mbs = widthInMbs_ * rows;
  const Picture samples = field ? extractField(source, part.parity) : source;
  Picture out;
  out.allocate(16 * widthInMbs_, 16 * rows);

  // With index 0 and a zero vector the macroblocks can be skipped; any other motion has to be
  // written explicitly for each one.
  const bool inter = part.refIdx != 0 || part.mv[0] != 0 || part.mv[1] != 0;
  std::vector<bool> pcm(mbs, part.intra || picture.allPcm);
  // Addresses count within this part, so for a field they refer to its own half-height grid. Those
  // past the end are ignored.
  for (uint32_t mb : picture.pcmMbs)
    if (mb < mbs) pcm[mb] = true;
  Picture reference;
  int32_t chromaOffset = 0;
  uint32_t bListSize = 0;
  if (part.b) {
    // Direct prediction is not modelled: the decoded samples stay unknown (mid-grey here).
    for (auto& plane : out.planes) std::fill(plane.begin(), plane.end(), 128);
    computeWraps(part.frameNum);
    // 32 is the largest number of active entries a field's reference list can have in H.264.
    bListSize = static_cast<uint32_t>(std::min<size_t>(referenceList(part.parity).size(), 32));
    if (bListSize == 0) {
      error = "a B picture without reference pictures";
      return false;
    }
  } else if (!part.intra) {
    // The vector prediction further down relies on every macroblock of a slice having the same
    // motion, and an I_PCM neighbour has none.
    if (inter && std::find(pcm.begin(), pcm.end(), true) != pcm.end()) {
      error = "a picture with mv or ref_idx has no I_PCM macroblocks";
      return false;
    }
    computeWraps(part.frameNum);
    const std::vector<Reference> list = referenceList(part.parity);
    if (part.refIdx >= list.size()) {
      error = "ref_idx " + std::to_string(part.refIdx) + " names no reference picture (the list holds " +
              std::to_string(list.size()) + ")";
      return false;
    }
    const Reference& r = list[part.refIdx];
    const Frame& f = frames_[static_cast<size_t>(r.frame)];
    // A second field may get the first field of its own frame here, because that field has already
    // been stored and marked.
    reference = r.parity < 0 ? f.samples : extractField(f.samples, r.parity);
    // Fields of opposite parity lie a quarter chroma row apart, which is 2 eighths: +2 for a
    // bottom field predicted from a top field, -2 for the reverse, and 0 for equal parity.
    if (field) chromaOffset = 2 * (part.parity - r.parity);
  }

  // At most one slice per macroblock, so none is empty. The division below spreads the remainder:
  // 99 macroblocks in 4 slices start at 0, 24, 49 and 74.
  const uint32_t sliceCount = std::min(std::max(picture.slicesPerGroup, 1u), mbs);
  for (uint32_t s = 0; s < sliceCount; ++s) {
    const uint32_t begin = mbs * s / sliceCount, end = mbs * (s + 1) / sliceCount;
    CodedSlice coded;
    SliceFields& f = coded.fields;
    f = base;
    f.nal.nal_unit_type = idr ? h264::NalType::IdrSlice : h264::NalType::Slice;
    f.nal.nal_ref_idc = part.reference ? std::max<uint32_t>(base.nal.nal_ref_idc, 1) : 0;
    f.slice_type = part.intra ? 2 : part.b ? 1 : 0;
    f.direct_spatial_mv_pred_flag = !picture.temporalDirect;
    f.first_mb_in_slice = begin;
    f.frame_num = part.frameNum;
    f.pic_order_cnt_lsb = part.pocLsb;
    f.field_pic_flag = field;
    f.bottom_field_flag = part.parity == 1;
    // The active list has to reach the index in use, so refIdx 2 asks for 3 entries.
    f.numRefIdxActive = !part.intra && part.refIdx > 0 ? part.refIdx + 1 : 0;
    if (part.b) f.numRefIdxActive = f.numRefIdxL1Active = bListSize;  // every reference in both lists
    f.marking.clear();
    // An IDR slice header has its own marking syntax with no list of operations, so they are
    // passed on for other reference pictures only.
    if (part.reference && !idr && part.marking != nullptr) f.marking = *part.marking;
    if (!writeSliceHeader(syntax, f, coded.bits, error)) return false;

    h264::BitWriteBuffer& bits = coded.bits;
    uint32_t skipRun = 0;
    for (uint32_t mb = begin; mb < end; ++mb) {
      const uint32_t mbX = mb % widthInMbs_, mbY = mb / widthInMbs_;
      if (pcm[mb]) {
        if (!part.intra) bits.writeUe(skipRun);
        skipRun = 0;
        bits.writeUe(part.intra ? IPcmMbTypeInI : part.b ? IPcmMbTypeInB : IPcmMbTypeInP);
        // I_PCM samples start on a byte boundary. The 384 bytes that follow are 256 luma samples
        // and 64 for each chroma plane.
        bits.writeAlignmentZeros();
        uint8_t block[384];
        samples.readMacroblock(mb, widthInMbs_, block);
        bits.writeBytes(block, sizeof block);
        // I_PCM is lossless, so the source block is also the decoded block.
        out.writeMacroblock(mb, widthInMbs_, block);
        continue;
      }
      if (part.b) {
        ++skipRun;  // B_Skip
        continue;
      }
      if (!inter) {
        ++skipRun;  // P_Skip: no neighbour moves, so the vector is zero
        const int32_t zero[2] = {0, 0};
        predictMacroblock(reference, mbX, mbY, zero, chromaOffset, out);
        continue;
      }
      bits.writeUe(skipRun);
      skipRun = 0;
      bits.writeUe(0);  // P_L0_16x16
      // Index 1 in a list of two is a single 0 bit, as te() inverts it; larger indices use an
      // ordinary ue() code. Index 0 writes nothing here.
      if (part.refIdx + 1 == 2)
        bits.writeFlag(part.refIdx == 0);  // te() with range 1
      else if (part.refIdx + 1 > 2)
        bits.writeUe(part.refIdx);
      // Every macroblock of the slice moves alike: the predictor is the vector itself once any
      // of neighbours A, B, C or D lies in the slice, else zero.
      auto inSlice = [&](int32_t x, int32_t y) {
        if (x < 0 || y < 0 || x >= static_cast<int32_t>(widthInMbs_)) return false;
        const uint32_t address = static_cast<uint32_t>(y) * widthInMbs_ + static_cast<uint32_t>(x);
        return address >= begin && address < mb;
      };
      const int32_t x = static_cast<int32_t>(mbX), y = static_cast<int32_t>(mbY);
      // The slice limits matter as well as the picture edges. With 11 macroblocks per row and a
      // slice starting at 24, macroblock 33 is at the left edge and its upper neighbours 22 and 23
      // belong to the previous slice, so the full vector is written again; 34 then has 33 to its
      // left and writes 0.
      const bool predicted = inSlice(x - 1, y) || inSlice(x, y - 1) || inSlice(x + 1, y - 1) || inSlice(x - 1, y - 1);
      // Differences are coded in quarter samples, so a vector of 3 is written as 12.
      bits.writeSe(predicted ? 0 : 4 * part.mv[0]);
      bits.writeSe(predicted ? 0 : 4 * part.mv[1]);
      bits.writeUe(0);  // coded_block_pattern 0
      predictMacroblock(reference, mbX, mbY, part.mv, chromaOffset, out);
    }
    // Skips at the end of the slice have no coded macroblock after them to carry the run, so it is
    // written here.
    if (skipRun != 0) bits.writeUe(skipRun);
    bits.writeTrailingBits();
    slices.push_back(std::move(coded));
  }
  if (field) {
    insertField(out, part.parity, target.samples);
    target.decoded[part.parity] = true;
  } else {
    target.samples = out;
    target.decoded[0] = target.decoded[1] = true;
  }
  // The stored number feeds computeWraps, so replacing it with that of a later field would
  // renumber the first field as a reference.
  if (!part.second) target.frameNum = part.frameNum;  // a second field keeps its frame's
  return true;
}

// A reference frame is stored after coding; a field pair is stored between its fields, so the
// second can predict from the first. When this returns false, slices and stored frames may already
// include parts coded before the error.
bool InterlacedCoder::code(const LayerSyntax& syntax, const PictureSettings& picture, const SliceFields& base, bool idr,
                           uint32_t pocBase, const Picture& source, std::vector<CodedSlice>& slices,
                           std::vector<Picture>& outputs, std::string& error) {
  const bool reference = base.nal.nal_ref_idc != 0;
  if (picture.bPicture && idr) {
    error = "an IDR picture cannot be a B picture";
    return false;
  }
  Frame current;
  current.samples.allocate(16 * widthInMbs_, 16 * heightInMbs_);
  current.frameNum = base.frame_num;

  Part first;
  first.reference = reference;
  first.intra = idr;
  first.frameNum = base.frame_num;
  // Only the low bits are sent: with a modulus of 256, a pocBase of 300 becomes 44.
  first.pocLsb = pocBase % maxPocLsb_;
  first.refIdx = picture.refIdx[0];
  first.mv[0] = picture.mv[0][0];
  first.mv[1] = picture.mv[0][1];
  first.marking = &picture.marking[0];
  first.b = picture.bPicture;
  if (picture.structure == PictureStructure::Frame) {
    if (!codePart(syntax, picture, base, idr, first, source, current, slices, error)) return false;
    // The samples are copied out before current is moved into frames_.
    outputs.push_back(current.samples);
    if (reference) {
      // The new frame goes in last, where mark() is told to find it. Non-reference pictures are
      // not stored.
      frames_.push_back(std::move(current));
      mark(first, idr, static_cast<int>(frames_.size()) - 1);
    }
    return true;
  }

  first.parity = picture.structure == PictureStructure::TopFieldFirst ? 0 : 1;
  first.reference = reference && picture.firstReference;
  if (idr && !first.reference) {
    error = "the first field of an IDR frame is a reference field";
    return false;
  }
  // Starts as a copy, so settings shared by both fields, such as the B flag, carry over; what
  // differs is set below.
  Part second = first;
  second.parity = 1 - first.parity;
  second.reference = reference && picture.secondReference;
  second.intra = idr && !picture.secondFieldPredicted;
  second.second = true;
  // A non-reference field after a reference one takes the next frame_num.
  second.frameNum = first.reference && !second.reference ? (first.frameNum + 1) % maxFrameNum_ : first.frameNum;
  second.pocLsb = (pocBase + 1) % maxPocLsb_;
  second.refIdx = picture.refIdx[1];
  second.mv[0] = picture.mv[1][0];
  second.mv[1] = picture.mv[1][1];
  second.marking = &picture.marking[1];

  if (!codePart(syntax, picture, base, idr, first, source, current, slices, error)) return false;
  int index = -1;
  if (first.reference) {
    frames_.push_back(std::move(current));
    index = static_cast<int>(frames_.size()) - 1;
    mark(first, idr, index);
    // mark() may have dropped older frames, which shifts the index: with two stored frames and one
    // dropped, the current one moves from 2 to 1. It is still the last entry.
    index = static_cast<int>(frames_.size()) - 1;
  }
  // The second field joins its first field's frame, also when only one of the two is a
  // reference field.
  Frame& target = index >= 0 ? frames_[static_cast<size_t>(index)] : current;
  if (!codePart(syntax, picture, base, false, second, source, target, slices, error)) return false;
  outputs.push_back(target.samples);
  if (second.reference) {
    // The first field was not a reference, so the frame was not stored yet. It enters now, and
    // mark() sets just the second field's mark.
    if (index < 0) {
      frames_.push_back(std::move(current));
      index = static_cast<int>(frames_.size()) - 1;
    }
    mark(second, false, index);
  }
  return true;
}

}  // namespace synth
