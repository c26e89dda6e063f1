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
// Per slice: the reader's startSlice and setReader; then per macroblock in
// decoding order MbDataControl::initMb and parseBase until endOfSlice. A read past the end of
// the slice data is Failed; no exception leaves the parser.
class MbParser {
 public:
  static Status create(MbParser*& parser);
  static Status destroy(MbParser* parser);

  void setReader(MbSymbolReader* reader) { reader_ = reader; }
  MbSymbolReader* reader() const { return reader_; }

  // One macroblock of an H.264 slice (NAL unit types 1 and 5).
  Status parseBase(MbAccess& access, bool& endOfSlice);
  // One macroblock of a scalable-layer slice: not built yet.
  Status parseEnhancement(MbAccess& access, const MbAccess& baseAccess, bool& endOfSlice);

 private:
  Status parseBaseMb(MbAccess& access, bool& endOfSlice);
  Status applySkip(MbAccess& access);
  Status readMotion(MbAccess& access);
  Status readRefIdxOfList(MbAccess& access, int list);
  Status readMvdOfList(MbAccess& access, int list);
  Status readIntraModes(MbAccess& access);
  Status readResidual(MbAccess& access, bool transformAllowedInter);
  bool transformAllowedInter(const MacroblockData& mb) const;

  MbSymbolReader* reader_ = nullptr;
  bool prevSkipped_ = false;  // the previous macroblock was skipped (MBAFF field flag)
};

}  // namespace h264
