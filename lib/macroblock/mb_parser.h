#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/mb_symbol_reader.h"

namespace h264 {

struct MacroblockData;
struct MbAccess;

// Walks the macroblock layer syntax and calls the symbol reader for every element; fills the
// macroblock records and nothing else (motion vectors, the pictures that reference indices
// select, direct modes and samples come later, in motion derivation).
//
// Per slice: the reader's startSlice and setReader; then per macroblock in decoding order
// MbDataControl::initMb and parseBase (AVC slices) or parseEnhancement (scalable-layer slices)
// until endOfSlice. A read past the end of the slice data is Failed (CAVLC) or EndOfBits
// (CABAC); no exception leaves the parser.
class MbParser {
 public:
  static Status create(MbParser*& parser);
  static Status destroy(MbParser* parser);

  void setReader(MbSymbolReader* reader);
  MbSymbolReader* reader() const { return reader_; }

  // One macroblock of an H.264 slice (NAL unit types 1 and 5).
  Status parseBase(MbAccess& access, bool& endOfSlice);
  // One macroblock of an EI, EP or EB slice of a scalable layer (NAL unit types 20 and 21; not
  // progressive refinement). Besides the reader's MbSliceParameters it reads the macroblock's
  // inCropWindow, which the layer decoder sets before. It takes nothing from the base layer:
  // baseAccess is not read (any access may be passed); base_mode_flag inheritance, reference
  // indices and vectors from motion prediction flags, the reference pictures and residual
  // prediction are left to decoding. A base-mode macroblock keeps mbMode Skip, cleared motion
  // and DC intra modes until then.
  Status parseEnhancement(MbAccess& access, const MbAccess& baseAccess, bool& endOfSlice);
  // The motion refinement of an inter macroblock in a progressive refinement slice: access is
  // the refinement macroblock, which holds the motion inherited from `accumulated`, the
  // macroblock it refines. base_mode_flag keeps that motion; otherwise a new macroblock type,
  // sub-macroblock types, reference indices and motion vector differences are read as for an
  // inter macroblock of a scalable layer, then the residual prediction flag. An intra type, and
  // a read that fails or runs out of bits, leave the refinement macroblock with the accumulated
  // one's motion in base mode and its own QP and coded block pattern; a read past the end
  // (ReadStop) is passed on after that. Failed for an intra accumulated macroblock.
  Status parseMotionRefinement(MbAccess& access, MacroblockData& accumulated);

 private:
  // The base path takes the reader's own type (the AVC readers are final), the enhancement path
  // the interface.
  template <typename Reader>
  Status parseBaseMb(Reader& reader, MbAccess& access, bool& endOfSlice);
  Status parseEnhancementMb(MbAccess& access, bool& endOfSlice);
  Status readMotionRefinement(MbAccess& access, MacroblockData& accumulated, const MacroblockData& before);
  template <typename Reader>
  Status applySkip(Reader& reader, MbAccess& access);
  void applyEnhancementSkip(MacroblockData& mb) const;
  template <typename Reader>
  Status readMotion(Reader& reader, MbAccess& access);
  Status readEnhancementMotion(MbAccess& access, bool mayUseBase);
  Status readMotionPredFlagsOfList(MbAccess& access, int list);
  // kEnhancement: partitions whose motion prediction flag is set take their index from the
  // base layer when adaptive_prediction_flag is set, and are not read.
  template <bool kEnhancement, typename Reader>
  Status readRefIdxOfList(Reader& reader, MbAccess& access, int list);
  template <typename Reader>
  Status readMvdOfList(Reader& reader, MbAccess& access, int list);
  template <typename Reader>
  Status readIntraModes(Reader& reader, MbAccess& access);
  // kEnhancement: residual_prediction_flag and the smoothed reference flag follow the QP delta.
  template <bool kEnhancement, typename Reader>
  Status readResidual(Reader& reader, MbAccess& access, bool transformAllowedInter);
  Status readResidualPrediction(MbAccess& access);
  bool transformAllowedInter(const MacroblockData& mb) const;

  enum class ReaderKind { Other, Cavlc, Cabac };
  MbSymbolReader* reader_ = nullptr;
  ReaderKind readerKind_ = ReaderKind::Other;
  bool prevSkipped_ = false;  // the previous macroblock was skipped (MBAFF field flag)
};

}  // namespace h264
