/*
 * Keeps the reference marks of a set of frame stores: picture numbers find a store or one of its
 * fields, and marking operations then change its mark bits. FrameNumWrap has to be computed for
 * the current picture first, because the short-term lookups and the sliding window compare it.
 * Marks are taken away through unmark, which also lets the owner release the store, except where
 * an operation rewrites the bits of a store in place. A long-term choice for the current picture
 * is only noted in its store until markCurrent turns it into marks, so markCurrent has to follow
 * markIdr or adaptiveMarking.
 */
#include "decoder/reference_marking.h"

#include <algorithm>
#include <vector>

namespace h264 {

void computeFrameNumWraps(const FrameStores& stores, uint32_t currentFrameNum, uint32_t maxFrameNum) {
  // A frame_num above the current one must come from before the counter wrapped, so it is moved
  // below zero. With maxFrameNum 16 and current 2, a stored 14 becomes -2 and a stored 1 stays 1,
  // which keeps 14 the older of the two.
  for (FrameStore* s : stores) {
    // Stores without a short-term mark keep whatever value they had, which is why the lookups test
    // the mark before they compare numbers.
    if (!s->isShortTerm()) continue;
    s->frameNumWrap = s->frame_num > currentFrameNum ? static_cast<int32_t>(s->frame_num) - static_cast<int32_t>(maxFrameNum)
                                                     : static_cast<int32_t>(s->frame_num);
  }
}

uint32_t shortTermCount(const FrameStores& stores) {
  return static_cast<uint32_t>(std::count_if(stores.begin(), stores.end(), [](const FrameStore* s) { return s->isShortTerm(); }));
}

uint32_t longTermCount(const FrameStores& stores) {
  return static_cast<uint32_t>(std::count_if(stores.begin(), stores.end(), [](const FrameStore* s) { return s->isLongTerm(); }));
}

// Negative numbers are valid here, since FrameNumWrap goes below zero after a wrap. Null means
// that no frame with the required marks has the number.
FrameStore* shortTermFrameByPicNum(const FrameStores& stores, int64_t picNum) {
  for (FrameStore* s : stores)
    if (s->frameShortTerm() && s->frameNumWrap == picNum) return s;
  return nullptr;
}

FrameStore* longTermFrameByPicNum(const FrameStores& stores, uint32_t longTermPicNum) {
  for (FrameStore* s : stores)
    if (s->frameLongTerm() && s->longTermFrameIdx == longTermPicNum) return s;
  return nullptr;
}

// A field of the current parity numbers 2n + 1, the other 2n (n = FrameNumWrap or
// LongTermFrameIdx of its frame).
FrameStore* shortTermFieldByPicNum(const FrameStores& stores, int64_t picNum, int currentParity, int& parity) {
  // With FrameNumWrap 3 and a current bottom field (parity 1), the bottom field is number 7 and
  // the top field number 6. The sum is formed in 64 bits, and parity is written only on a match,
  // so the caller's value survives a miss.
  for (FrameStore* s : stores)
    for (int p = 0; p < 2; ++p)
      if ((s->marks & FrameStore::shortTermMark(p)) && 2 * int64_t{s->frameNumWrap} + (p == currentParity) == picNum) {
        parity = p;
        return s;
      }
  return nullptr;
}

FrameStore* longTermFieldByPicNum(const FrameStores& stores, int64_t longTermPicNum, int currentParity, int& parity) {
  // The same numbering over long-term indices: index 1 gives 3 for the field of the current parity
  // and 2 for the other.
  for (FrameStore* s : stores)
    for (int p = 0; p < 2; ++p)
      if ((s->marks & FrameStore::longTermMark(p)) &&
          2 * int64_t{s->longTermFrameIdx} + (p == currentParity) == longTermPicNum) {
        parity = p;
        return s;
      }
  return nullptr;
}

void ReferenceMarking::init(uint32_t numRefFrames) {
  numRefFrames_ = numRefFrames;
  noLongTermFrameIndices_ = true;
}

// Only notes the choice in the current store; no mark is set until markCurrent runs. Index 0 can
// be given without looking for a holder because unmarkAll has already run.
void ReferenceMarking::markIdr(FrameStore& current, bool longTermReference) {
  if (longTermReference) {
    current.longTermCurrent = true;
    current.longTermFrameIdx = 0;
    noLongTermFrameIndices_ = false;
    maxLongTermFrameIdx_ = 0;
  } else {
    noLongTermFrameIndices_ = true;
  }
}

// The first match is enough, because operations 3 and 6 take an index from its old holder before
// they give it to another store.
FrameStore* ReferenceMarking::longTermHolder(const FrameStores& stores, uint32_t longTermFrameIdx) {
  for (FrameStore* s : stores)
    if (s->isLongTerm() && s->longTermFrameIdx == longTermFrameIdx) return s;
  return nullptr;
}

// Takes only the given bits, so the other field or the other kind of mark can stay. The owner is
// asked last, when the store already shows its reduced marks.
void ReferenceMarking::unmark(FrameStore& store, uint32_t marks) {
  store.marks &= ~marks;
  store.raiseVersions();
  owner_.releaseIfUnused(store);
}

void ReferenceMarking::unmarkAll(const FrameStores& stores) {
  // The stores are gathered before any is unmarked, so the walk over the set is finished when the
  // owner starts releasing them.
  std::vector<FrameStore*> references;
  for (FrameStore* s : stores)
    if (s->isReference()) references.push_back(s);
  for (FrameStore* s : references) unmark(*s, FrameStore::ShortTermMarks | FrameStore::LongTermMarks);
}

// Sliding window (8.2.5.3): long-term frames stay; the short-term frame with the smallest
// FrameNumWrap leaves while the references fill Max(num_ref_frames, 1) frames.
void ReferenceMarking::slidingWindow(const FrameStores& stores) {
  // The loop stops below the limit, not at it, to leave room for the current picture. With a limit
  // of 3, two short-term frames and one long-term frame lose the oldest short-term one. If only
  // long-term frames remain, nothing is removed even when they fill the window.
  const uint32_t limit = std::max(numRefFrames_, 1u);
  for (;;) {
    uint32_t shortTerm = shortTermCount(stores);
    if (shortTerm == 0 || shortTerm + longTermCount(stores) < limit) return;
    FrameStore* oldest = nullptr;
    for (FrameStore* s : stores)
      if (s->isShortTerm() && (oldest == nullptr || s->frameNumWrap < oldest->frameNumWrap)) oldest = s;
    unmark(*oldest, FrameStore::ShortTermMarks);
  }
}

// Memory management control operations 1 to 6 (8.2.5.4). A field picture addresses single
// fields by PicNum and LongTermPicNum; a frame addresses frames whose two fields carry the mark.
Status ReferenceMarking::adaptiveMarking(const FrameStores& stores, FrameStore& cur, const DpbSliceValues& slice) {
  const bool field = slice.poc.field_pic_flag;
  const int currentParity = parityOf(slice.structure());
  // A current field has the number 2 * frame_num + 1, in line with the same-parity rule of the
  // field lookups.
  const int64_t currPicNum = field ? 2 * int64_t{cur.frame_num} + 1 : cur.frame_num;
  // The second bound keeps the index inside the command array whatever count the slice carries.
  // Commands take effect one by one, so a later one sees the marks left by the earlier ones, and
  // an error does not undo them.
  for (uint32_t i = 0; i < slice.markingCount && i < DpbSliceValues::MaxMarkingCommands; ++i) {
    const MemoryManagementCommand& c = slice.marking[i];
    switch (c.operation) {
      case 0:
        return Ok;
      case 1: {
        // The command codes the distance minus one. In a field with frame_num 5, value1 0 gives 11
        // - 1 = 10, the opposite-parity field with FrameNumWrap 5; in a frame with frame_num 5,
        // value1 1 gives 3.
        const int64_t picNumX = currPicNum - (int64_t{c.value1} + 1);
        int parity = 0;
        FrameStore* s = field ? shortTermFieldByPicNum(stores, picNumX, currentParity, parity) : shortTermFrameByPicNum(stores, picNumX);
        // A missing picture is only reported; the remaining commands still run and the result can
        // still be Ok.
        if (s == nullptr)
          messages_->printOutput("\nMMCO not possible\n");
        else
          unmark(*s, field ? FrameStore::shortTermMark(parity) : FrameStore::ShortTermMarks);
        break;
      }
      case 2: {
        int parity = 0;
        // Here value1 is the long-term picture number itself, not a distance from the current
        // picture.
        FrameStore* s = field ? longTermFieldByPicNum(stores, c.value1, currentParity, parity) : longTermFrameByPicNum(stores, c.value1);
        if (s == nullptr)
          messages_->printOutput("\nMMCO not possible\n");
        else
          unmark(*s, field ? FrameStore::longTermMark(parity) : FrameStore::LongTermMarks);
        break;
      }
      case 3: {
        const int64_t picNumX = currPicNum - (int64_t{c.value1} + 1);
        int parity = 0;
        FrameStore* s = field ? shortTermFieldByPicNum(stores, picNumX, currentParity, parity) : shortTermFrameByPicNum(stores, picNumX);
        if (s == nullptr) {
          messages_->printOutput("\nMMCO not possible\n");
          break;
        }
        // The index leaves the frame that holds it, unless that is the other field of this frame.
        FrameStore* holder = longTermHolder(stores, c.value2);
        if (holder != nullptr && holder != s) unmark(*holder, FrameStore::LongTermMarks);
        if (field) {
          // A store has a single long-term index for both fields. If the top field is long-term
          // under index 1 and the bottom field now gets 2, the top mark has to go, or that field
          // would silently change its index to 2.
          if (s->isLongTerm() && s->longTermFrameIdx != c.value2) s->marks &= ~FrameStore::LongTermMarks;
          // Only this field changes from short-term to long-term; the mark of the other field is
          // kept.
          s->marks = (s->marks & ~FrameStore::shortTermMark(parity)) | FrameStore::longTermMark(parity);
        } else {
          s->marks = FrameStore::LongTermMarks;
        }
        s->longTermFrameIdx = c.value2;
        // The marks were written without unmark, so the versions are raised here. No release is
        // needed, as the store still carries a long-term mark.
        s->raiseVersions();
        break;
      }
      case 4: {
        // value1 is the highest index kept plus one: 2 keeps indices 0 and 1, and 0 drops them
        // all. Zero is tested first so that value1 - 1 is not formed from it. The stores are
        // gathered before unmarking, as in unmarkAll.
        std::vector<FrameStore*> dropped;
        for (FrameStore* s : stores)
          if (s->isLongTerm() && (c.value1 == 0 || s->longTermFrameIdx > c.value1 - 1)) dropped.push_back(s);
        for (FrameStore* s : dropped) unmark(*s, FrameStore::LongTermMarks);
        noLongTermFrameIndices_ = c.value1 == 0;
        maxLongTermFrameIdx_ = c.value1 == 0 ? 0 : c.value1 - 1;
        break;
      }
      case 5:
        unmarkAll(stores);
        noLongTermFrameIndices_ = true;
        cur.memoryManagement5 = true;
        break;
      case 6: {
        FrameStore* holder = longTermHolder(stores, c.value1);
        // When the current store itself holds the index, its first field is already long-term
        // under it, and that mark has to survive for the second field.
        if (holder != nullptr && holder != &cur) unmark(*holder, FrameStore::LongTermMarks);
        // A first field that is long-term under a different index loses its mark, because the
        // store's one index is about to be overwritten.
        if (cur.isLongTerm() && cur.longTermFrameIdx != c.value1) cur.marks &= ~FrameStore::LongTermMarks;
        cur.longTermCurrent = true;
        cur.longTermFrameIdx = c.value1;
        break;
      }
      default:
        return InvalidSyntax;
    }
  }
  return Ok;
}

// The current picture's own mark (8.2.5.1): the field of a field picture, both of a frame. A
// second field whose first field is long-term joins it under the same index.
void ReferenceMarking::markCurrent(FrameStore& cur, int32_t structure, bool secondField) {
  if (structure == FramePicture) {
    // A frame replaces all marks at once, while a field below adds its bit to those of the first
    // field.
    cur.marks = cur.longTermCurrent ? FrameStore::LongTermMarks : FrameStore::ShortTermMarks;
  } else {
    const int parity = parityOf(structure);
    const bool longTerm =
        cur.longTermCurrent || (secondField && (cur.marks & FrameStore::longTermMark(1 - parity)) != 0);
    cur.marks |= longTerm ? FrameStore::longTermMark(parity) : FrameStore::shortTermMark(parity);
  }
  // The note serves one picture only. A second field therefore recognises a long-term first field
  // by its mark, not by this flag.
  cur.longTermCurrent = false;
}

}  // namespace h264
