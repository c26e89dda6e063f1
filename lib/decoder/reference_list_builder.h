#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/dpb_slice_values.h"
#include "decoder/frame_store.h"
#include "macroblock/picture.h"

namespace h264 {

// Which picture of a frame store a list entry takes. The AVC layer lists the decoded pictures;
// a store of a scalable layer may hold a base and an enhanced representation of its picture,
// and a slice chooses one of them.
class PictureSelector {
 public:
  virtual Picture& frame(FrameStore& store) const = 0;
  virtual Picture& field(FrameStore& store, int parity) const = 0;

 protected:
  ~PictureSelector() = default;
};

// The decoded pictures of the stores.
class DecodedPictures final : public PictureSelector {
 public:
  Picture& frame(FrameStore& store) const override { return store.frame; }
  Picture& field(FrameStore& store, int parity) const override { return store.field(parity); }
};

// The base representations of the stores that keep one, else their decoded pictures.
class BaseRepresentations final : public PictureSelector {
 public:
  Picture& frame(FrameStore& store) const override { return store.baseSlot != nullptr ? store.baseFrame : store.frame; }
  Picture& field(FrameStore& store, int parity) const override {
    return store.baseSlot != nullptr ? store.baseField(parity) : store.field(parity);
  }
};

// The reference picture lists of a slice (H.264 8.2.4) from a set of candidate frame stores:
// the initial P and B lists of frames and of fields, their modification by the slice's
// reordering commands, and for a frame slice of an MBAFF frame the field lists of its field
// macroblocks. Only stores with marks enter; the selector gives the picture of each entry.
class ReferenceListBuilder {
 public:
  // candidates in the order they were stored (the order among equal keys); messages takes the
  // line of a reordering command whose picture is missing.
  ReferenceListBuilder(const FrameStores& candidates, const PictureSelector& selector, uint32_t maxFrameNum,
                       MessageSink& messages = consoleSink())
      : candidates_(candidates), selector_(selector), maxFrameNum_(maxFrameNum), messages_(messages) {}

  // The lists of a slice of the picture in current (null: Failed). FrameNumWrap of the
  // candidates is set for the slice.
  Status build(const DpbSliceValues& slice, const FrameStore* current, ReferenceLists& lists) const;

  // The initial lists of a P or B slice, whole (before the active count and reordering);
  // FrameNumWrap of the candidates is set for the slice. Other slices get empty lists.
  void initialLists(const DpbSliceValues& slice, const FrameStore& current, std::vector<Picture*> initial[2]) const;
  // Field macroblocks of an MBAFF frame refer to fields: each frame entry i gives entry 2i, its
  // field of the macroblock's parity, and entry 2i + 1, its other field (8.4.2.1).
  static void buildFieldLists(ReferenceLists& lists);

 private:
  void initialPList(std::vector<FrameStore*>& list) const;
  void initialBLists(const FrameStore& current, std::vector<FrameStore*>& list0, std::vector<FrameStore*>& list1) const;
  void appendLongTerm(std::vector<FrameStore*>& list) const;
  std::vector<FrameStore*> longTermByIndex() const;
  void initialPFieldList(int parity, std::vector<Picture*>& list) const;
  void initialBFieldLists(const FrameStore& current, int parity, std::vector<Picture*>& list0,
                          std::vector<Picture*>& list1) const;
  void appendFieldsAlternately(const std::vector<FrameStore*>& frames, bool longTerm, int parity,
                               std::vector<Picture*>& list) const;
  // PicNum (short-term) or LongTermPicNum of a list entry for the current structure.
  static bool pictureNumber(const Picture* picture, bool longTerm, int32_t currentStructure, int64_t& number);
  Status reorderList(const DpbSliceValues& slice, int listIndex, std::vector<Picture*>& list) const;

  const FrameStores& candidates_;
  const PictureSelector& selector_;
  const uint32_t maxFrameNum_;
  MessageSink& messages_;
};

}  // namespace h264
