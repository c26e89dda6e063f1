/*
 * Builds the reference picture lists of P and B slices. build first gets the initial order from
 * initialLists, cuts or pads it to the active size, lets reorderList apply the slice's commands,
 * and stores the entries up to the first gap. For an MBAFF frame it finally derives the field
 * lists from the finished frame lists. Frame slices sort whole frames, while field slices sort
 * frames and then draw single fields from them. The sorts by frameNumWrap and the short-term
 * lookups rely on computeFrameNumWraps, which initialLists calls before anything else reads these
 * values.
 */
#include "decoder/reference_list_builder.h"

#include <algorithm>

#include "decoder/reference_marking.h"

namespace h264 {

namespace {
constexpr uint32_t MaxListEntries = 32;
}  // namespace

// Reference lists (8.2.4.2). A frame slice uses frames whose two fields carry the mark.
void ReferenceListBuilder::initialPList(std::vector<FrameStore*>& list) const {
  // Short-term frames go from the highest frameNumWrap down, so the most recently decoded come
  // first. With frame_num 2 and a maximum of 16, a stored frame 15 has the wrap -1 and follows
  // frame 1.
  for (FrameStore* s : candidates_)
    if (s->frameShortTerm()) list.push_back(s);
  std::stable_sort(list.begin(), list.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frameNumWrap > b->frameNumWrap; });
  appendLongTerm(list);
}

// List 0 starts with the frames before the current one, nearest first, and list 1 with those after
// it. For the current POC 8 and stored POCs 0, 4, 12 and 16, list 0 is 4, 0, 12, 16 and list 1 is
// 12, 16, 4, 0.
void ReferenceListBuilder::initialBLists(const FrameStore& current, std::vector<FrameStore*>& list0,
                                         std::vector<FrameStore*>& list1) const {
  const int32_t currentPoc = current.frame.poc;
  std::vector<FrameStore*> before;
  std::vector<FrameStore*> after;
  for (FrameStore* s : candidates_) {
    if (!s->frameShortTerm()) continue;
    (s->frame.poc <= currentPoc ? before : after).push_back(s);
  }
  std::stable_sort(before.begin(), before.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frame.poc > b->frame.poc; });
  std::stable_sort(after.begin(), after.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frame.poc < b->frame.poc; });
  list0 = before;
  list0.insert(list0.end(), after.begin(), after.end());
  list1 = after;
  list1.insert(list1.end(), before.begin(), before.end());
  appendLongTerm(list0);
  appendLongTerm(list1);
  // When all short-term frames lie on one side, both lists come out equal, and the swap gives list
  // 1 a different first entry. The comparison sees the full lists with their long-term part,
  // before build cuts them to the active size.
  if (list1.size() > 1 && list0 == list1) std::swap(list1[0], list1[1]);
}

// The long-term frames are sorted in a vector of their own, so the order of the short-term entries
// already in list is not touched.
void ReferenceListBuilder::appendLongTerm(std::vector<FrameStore*>& list) const {
  std::vector<FrameStore*> longTerm;
  for (FrameStore* s : candidates_)
    if (s->frameLongTerm()) longTerm.push_back(s);
  std::stable_sort(longTerm.begin(), longTerm.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->longTermFrameIdx < b->longTermFrameIdx; });
  list.insert(list.end(), longTerm.begin(), longTerm.end());
}

// Fields from an ordered list of frames (8.2.4.2.5): alternately of the current parity and of
// the other, each the next field of that parity that carries the mark; when one parity runs
// out the rest of the other follows in order.
void ReferenceListBuilder::appendFieldsAlternately(const std::vector<FrameStore*>& frames, bool longTerm, int parity,
                                                   std::vector<Picture*>& list) const {
  // Each parity has its own read position in frames, so a frame lacking one field does not hold up
  // the other parity. For a top field and the frames A (both fields), B (bottom only) and C
  // (both), the result is A top, A bottom, C top, B bottom, C bottom.
  size_t next[2] = {0, 0};
  auto nextMarked = [&](int p) -> FrameStore* {
    const uint32_t mark = longTerm ? FrameStore::longTermMark(p) : FrameStore::shortTermMark(p);
    while (next[p] < frames.size()) {
      FrameStore* s = frames[next[p]++];
      if (s->marks & mark) return s;
    }
    return nullptr;
  };
  for (int want = parity;; want = 1 - want) {
    FrameStore* s = nextMarked(want);
    // The wanted parity has run out, so the remaining marked fields of the other one are added
    // without alternation.
    if (s == nullptr) {
      while (FrameStore* rest = nextMarked(1 - want)) list.push_back(&selector_.field(*rest, 1 - want));
      return;
    }
    list.push_back(&selector_.field(*s, want));
  }
}

// Serves the field lists. The frames are chosen by isLongTerm instead of frameLongTerm, and
// appendFieldsAlternately then checks the mark of each field, so a frame with a single marked
// field can contribute that one.
std::vector<FrameStore*> ReferenceListBuilder::longTermByIndex() const {
  std::vector<FrameStore*> longTerm;
  for (FrameStore* s : candidates_)
    if (s->isLongTerm()) longTerm.push_back(s);
  std::stable_sort(longTerm.begin(), longTerm.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->longTermFrameIdx < b->longTermFrameIdx; });
  return longTerm;
}

// P field (8.2.4.2.2): frames with a short-term field by FrameNumWrap, highest first (the first
// field of the current frame among them), then the long-term ones by LongTermFrameIdx.
void ReferenceListBuilder::initialPFieldList(int parity, std::vector<Picture*>& list) const {
  std::vector<FrameStore*> shortTerm;
  for (FrameStore* s : candidates_)
    if (s->isShortTerm()) shortTerm.push_back(s);
  std::stable_sort(shortTerm.begin(), shortTerm.end(),
                   [](const FrameStore* a, const FrameStore* b) { return a->frameNumWrap > b->frameNumWrap; });
  // Short-term and long-term fields alternate in separate runs, both starting with the current
  // parity, so no long-term field gets in front of a short-term one.
  appendFieldsAlternately(shortTerm, false, parity, list);
  appendFieldsAlternately(longTermByIndex(), true, parity, list);
}

// B field (8.2.4.2.4): frames with a short-term field split by their count against the current
// field's, each frame counted by the fields decoded so far (the first field of the current frame
// by its own count).
void ReferenceListBuilder::initialBFieldLists(const FrameStore& current, int parity, std::vector<Picture*>& list0,
                                              std::vector<Picture*>& list1) const {
  const int32_t currentPoc = current.field(parity).poc;
  // The field being decoded belongs to the same store as the first field, so for that store the
  // count of the opposite parity is taken and not that of the frame.
  auto entryPoc = [&current, parity](const FrameStore* s) {
    return s == &current ? s->field(1 - parity).poc : s->frame.poc;
  };
  std::vector<FrameStore*> before;
  std::vector<FrameStore*> after;
  for (FrameStore* s : candidates_) {
    if (!s->isShortTerm()) continue;
    (entryPoc(s) <= currentPoc ? before : after).push_back(s);
  }
  std::stable_sort(before.begin(), before.end(),
                   [&](const FrameStore* a, const FrameStore* b) { return entryPoc(a) > entryPoc(b); });
  std::stable_sort(after.begin(), after.end(),
                   [&](const FrameStore* a, const FrameStore* b) { return entryPoc(a) < entryPoc(b); });
  std::vector<FrameStore*> frames0 = before;
  frames0.insert(frames0.end(), after.begin(), after.end());
  std::vector<FrameStore*> frames1 = after;
  frames1.insert(frames1.end(), before.begin(), before.end());
  const std::vector<FrameStore*> longTerm = longTermByIndex();
  appendFieldsAlternately(frames0, false, parity, list0);
  appendFieldsAlternately(longTerm, true, parity, list0);
  appendFieldsAlternately(frames1, false, parity, list1);
  appendFieldsAlternately(longTerm, true, parity, list1);
  // The comparison is made on fields, after the alternation, because that is the order the slice
  // will index.
  if (list1.size() > 1 && list0 == list1) std::swap(list1[0], list1[1]);
}

// Gives the number by which reordering commands address a picture. It returns false, leaving
// number alone, for an empty entry or a picture without the mark asked for; a short-term picture
// therefore never matches a long-term command that happens to carry the same number.
bool ReferenceListBuilder::pictureNumber(const Picture* picture, bool longTerm, int32_t currentStructure,
                                         int64_t& number) {
  if (picture == nullptr || picture->frameStore == nullptr) return false;
  const FrameStore& s = *picture->frameStore;
  if (picture->structure == FramePicture) {
    if (longTerm ? !s.frameLongTerm() : !s.frameShortTerm()) return false;
    number = longTerm ? int64_t{s.longTermFrameIdx} : int64_t{s.frameNumWrap};
    return true;
  }
  const int parity = parityOf(picture->structure);
  if (!(s.marks & (longTerm ? FrameStore::longTermMark(parity) : FrameStore::shortTermMark(parity)))) return false;
  const int64_t base = longTerm ? int64_t{s.longTermFrameIdx} : int64_t{s.frameNumWrap};
  // A field of the current parity gets the odd number: for the base 5 it is 11, and the field of
  // the opposite parity is 10.
  number = 2 * base + (picture->structure == currentStructure ? 1 : 0);
  return true;
}

// Modification of a list (8.2.4.3): each command moves one picture to the next index and
// removes its later duplicate. Field slices number fields (CurrPicNum 2 frame_num + 1).
Status ReferenceListBuilder::reorderList(const DpbSliceValues& slice, int listIndex, std::vector<Picture*>& list) const {
  const uint32_t n = static_cast<uint32_t>(list.size()) - 1;  // the list has one spare entry
  const int32_t structure = slice.structure();
  const bool field = structure != FramePicture;
  const int currentParity = parityOf(structure);
  // The slice's own frame_num: a non-reference second field may count one above its frame's.
  const int64_t currPicNum = field ? 2 * int64_t{slice.poc.frame_num} + 1 : int64_t{slice.poc.frame_num};
  const int64_t maxPicNum = field ? 2 * int64_t{maxFrameNum_} : int64_t{maxFrameNum_};
  // Short-term commands code differences, each relative to the number of the previous one. The
  // prediction starts at the current picture and is not changed by long-term commands.
  int64_t picNumPred = currPicNum;
  uint32_t refIdx = 0;
  const uint32_t count = std::min<uint32_t>(slice.reorderingCount[listIndex], DpbSliceValues::MaxReorderingCommands);
  for (uint32_t i = 0; i < count; ++i) {
    const ReorderingCommand& c = slice.reordering[listIndex][i];
    if (c.reordering_of_pic_nums_idc == 3) break;
    if (refIdx > n) return InvalidSyntax;
    Picture* picture = nullptr;
    bool longTerm = false;
    int64_t picNum = 0;
    int parity = 0;
    if (c.reordering_of_pic_nums_idc == 0 || c.reordering_of_pic_nums_idc == 1) {
      // The coded value is one less than the difference, so 0 means a distance of 1.
      const int64_t absDiff = int64_t{c.value} + 1;
      int64_t noWrap;
      if (c.reordering_of_pic_nums_idc == 0) {
        noWrap = picNumPred - absDiff;
        if (noWrap < 0) noWrap += maxPicNum;
      } else {
        noWrap = picNumPred + absDiff;
        if (noWrap >= maxPicNum) noWrap -= maxPicNum;
      }
      picNumPred = noWrap;
      // The prediction keeps the wrapped number, while the lookup needs one that is not above
      // currPicNum. With a maximum of 16, currPicNum 3 and a coded value of 4, 3 - 5 = -2 wraps to
      // 14, which is kept as the prediction; since 14 is above 3, the lookup uses -2, matching a
      // negative frameNumWrap.
      picNum = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
      // In field mode the parity of the field found comes back through the last argument and
      // selects the field below.
      FrameStore* s = field ? shortTermFieldByPicNum(candidates_, picNum, currentParity, parity)
                            : shortTermFrameByPicNum(candidates_, picNum);
      if (s != nullptr) picture = field ? &selector_.field(*s, parity) : &selector_.frame(*s);
      if (picture == nullptr) {
        messages_.printOutput("RPLR : Short Term Picture Not Available\n");
        return NotAvailable;
      }
    } else if (c.reordering_of_pic_nums_idc == 2) {
      longTerm = true;
      picNum = c.value;
      FrameStore* s = field ? longTermFieldByPicNum(candidates_, picNum, currentParity, parity)
                            : longTermFrameByPicNum(candidates_, c.value);
      if (s == nullptr) return NotAvailable;
      picture = field ? &selector_.field(*s, parity) : &selector_.frame(*s);
    } else {
      return InvalidSyntax;
    }
    // Makes room at refIdx by moving the rest up one place. The spare entry at n takes the last
    // active picture, which would otherwise be lost even when the duplicate removed below frees a
    // place for it.
    for (uint32_t k = n; k > refIdx; --k) list[k] = list[k - 1];
    list[refIdx++] = picture;
    uint32_t next = refIdx;
    // Compacts the rest in place, skipping the picture just inserted; next never passes k, so no
    // unread entry is overwritten. For A, B, C with C moved to index 0, the list is C, A, B, C
    // after the shift and C, A, B after this loop. A picture that was not in the list before
    // pushes the last one into the spare entry, which build ignores.
    for (uint32_t k = refIdx; k <= n; ++k) {
      int64_t number = 0;
      const bool same = pictureNumber(list[k], longTerm, structure, number) && number == picNum;
      if (!same) list[next++] = list[k];
    }
    for (uint32_t k = next; k <= n; ++k) list[k] = nullptr;
  }
  return Ok;
}

void ReferenceListBuilder::initialLists(const DpbSliceValues& slice, const FrameStore& current,
                                        std::vector<Picture*> initial[2]) const {
  initial[0].clear();
  initial[1].clear();
  const bool pSlice = slice.slice_type == 0;
  if (!pSlice && slice.slice_type != 1) return;
  // Has to precede the sorting, as frameNumWrap depends on the frame_num of the current slice and
  // changes from picture to picture.
  computeFrameNumWraps(candidates_, slice.poc.frame_num, maxFrameNum_);
  const int32_t structure = slice.structure();
  if (structure != FramePicture) {
    const int parity = parityOf(structure);
    if (pSlice)
      initialPFieldList(parity, initial[0]);
    else
      initialBFieldLists(current, parity, initial[0], initial[1]);
    return;
  }
  std::vector<FrameStore*> frames[2];
  if (pSlice)
    initialPList(frames[0]);
  else
    initialBLists(current, frames[0], frames[1]);
  // For a P slice frames[1] is empty, so the second list stays empty too.
  for (int l = 0; l < 2; ++l)
    for (FrameStore* s : frames[l]) initial[l].push_back(&selector_.frame(*s));
}

Status ReferenceListBuilder::build(const DpbSliceValues& slice, const FrameStore* current, ReferenceLists& lists) const {
  // The sizes are cleared before any check, so a call that fails early leaves no entries of a
  // previous slice in use.
  lists.size[0] = lists.size[1] = 0;
  lists.fieldSize[0] = lists.fieldSize[1] = 0;
  if (current == nullptr) return Failed;
  const bool pSlice = slice.slice_type == 0;
  const bool bSlice = slice.slice_type == 1;
  if (!pSlice && !bSlice) return Ok;
  std::vector<Picture*> initial[2];
  initialLists(slice, *current, initial);

  for (int l = 0; l < (bSlice ? 2 : 1); ++l) {
    const uint32_t active = slice.numRefIdxActive[l];
    if (active == 0 || active > MaxListEntries) return InvalidSyntax;
    // One entry more than the active count, as reorderList needs it for shifting. With 3 active
    // entries, an initial list of 5 is cut to its first 3, and one of 2 leaves the third null.
    std::vector<Picture*> list(active + 1, nullptr);
    for (uint32_t i = 0; i < active && i < initial[l].size(); ++i) list[i] = initial[l][i];
    if (slice.ref_pic_list_reordering_flag[l]) H264_RETURN_ON_ERROR(reorderList(slice, l, list));
    int32_t valid = 0;
    // The list ends at its first gap: entries behind a null one are not used, and the rest of the
    // active range is nulled. Every entry below size is therefore non-null, which buildFieldLists
    // relies on.
    while (static_cast<uint32_t>(valid) < active && list[valid] != nullptr) {
      lists.entries[l][valid] = list[valid];
      ++valid;
    }
    for (uint32_t i = valid; i < active; ++i) lists.entries[l][i] = nullptr;
    lists.size[l] = valid;
  }
  // Comes last because the field lists are derived from the reordered frame lists.
  if (slice.mbaffFrame) buildFieldLists(lists);
  return Ok;
}

void ReferenceListBuilder::buildFieldLists(ReferenceLists& lists) {
  for (int l = 0; l < 2; ++l) {
    for (int32_t i = 0; i < lists.size[l]; ++i) {
      const Picture* frame = lists.entries[l][i];
      const Picture* fields[2] = {frame->topField, frame->bottomField};
      // Each frame yields two field entries, that of the macroblock's own parity first. The frame
      // at index 1 becomes the indices 2 and 3: for bottom field macroblocks, 2 is its bottom
      // field and 3 its top field.
      for (int parity = 0; parity < 2; ++parity) {
        lists.fieldEntries[parity][l][2 * i] = fields[parity];
        lists.fieldEntries[parity][l][2 * i + 1] = fields[parity ^ 1];
      }
    }
    lists.fieldSize[l] = 2 * lists.size[l];
  }
}

}  // namespace h264
