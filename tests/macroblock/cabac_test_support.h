#pragma once
// A CABAC slice for the reader tests: a small picture whose neighbour records the test sets by
// hand, a writer that encodes bins with the contexts the test names, and the reader over the
// written data. After the reads, the reader's context models must equal the writer's: a bin
// decoded with another context than the one it was written with changes some model differently.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "cabac_test_coder.h"
#include "macroblock/cabac_reader.h"
#include "macroblock/cabac_tables.h"
#include "macroblock/mb_data_control.h"
#include "test_slice_header.h"

namespace h264test {

struct CabacSliceSetup {
  uint32_t widthInMbs = 3;
  uint32_t heightInMbs = 3;
  uint32_t sliceType = 2;  // P 0, B 1, I 2
  uint32_t numRefIdxL0Active = 4;
  uint32_t numRefIdxL1Active = 4;
  uint32_t cabacInitIdc = 0;
  int32_t sliceQpDelta = 0;  // picInitQp is 26
  bool fieldPicture = false;
  bool transform8x8Mode = true;
};

// Bins with named contexts, into slice data.
class CabacTestWriter {
 public:
  CabacTestWriter() : encoder_(bits_) {}

  void reset(int sliceQp, int cabacInitIdc) {
    bits_.clear();
    encoder_.start();
    h264::CabacReader::initialiseContexts(contexts_, sliceQp, cabacInitIdc);
  }
  void decision(int ctxIdx, uint32_t bin) { encoder_.encodeDecision(contexts_[ctxIdx], bin); }
  void bypass(uint32_t bin) { encoder_.encodeBypass(bin); }
  void terminate(uint32_t bin) { encoder_.encodeTerminate(bin); }
  // A string of bins from a table of the standard, '0' and '1' with the contexts ctxOf(binIdx,
  // bins so far) gives, 'T' a terminating bin of 0 and 'P' one of 1.
  template <typename ContextOf>
  void bins(const std::string& text, ContextOf ctxOf) {
    std::vector<uint32_t> so;
    for (char c : text) {
      if (c == 'T' || c == 'P') {
        terminate(c == 'P' ? 1 : 0);
        so.push_back(c == 'P' ? 1 : 0);
        continue;
      }
      if (c != '0' && c != '1') continue;
      uint32_t bin = c == '1' ? 1 : 0;
      decision(ctxOf(static_cast<int>(so.size()), so), bin);
      so.push_back(bin);
    }
  }
  // k-th order Exp-Golomb code in bypass bins (the suffix of UEGk, 9.3.2.3).
  void expGolombBypass(uint32_t value, uint32_t k) {
    while (value >= (1u << k)) {
      bypass(1);
      value -= 1u << k;
      ++k;
    }
    bypass(0);
    while (k-- > 0) bypass((value >> k) & 1);
  }
  // The end of the slice: end_of_slice_flag 1 and the alignment.
  void finish() { encoder_.finishSlice(); }
  // PCM samples after an I_PCM macroblock type: flush, alignment zeros, bytes, engine restart.
  void pcm(const uint8_t* samples) {
    bits_.writeAlignmentZeros();
    bits_.writeBytes(samples, 384);
    encoder_.start();
  }

  h264::BitWriteBuffer& bits() { return bits_; }
  h264::CabacModel* contexts() { return contexts_; }

 private:
  h264::BitWriteBuffer bits_;
  CabacTestEncoder encoder_;
  h264::CabacModel contexts_[h264::CabacContext::Count] = {};
};

class CabacSliceFixture {
 public:
  explicit CabacSliceFixture(const CabacSliceSetup& setup = {}) { configure(setup); }

  void configure(const CabacSliceSetup& setup) {
    setup_ = setup;
    header_ = makeTestSliceHeader({.widthInMbs = setup.widthInMbs,
                                   .heightInMbs = setup.heightInMbs,
                                   .sliceType = setup.sliceType,
                                   .numRefIdxL0Active = setup.numRefIdxL0Active,
                                   .numRefIdxL1Active = setup.numRefIdxL1Active,
                                   .transform8x8Mode = setup.transform8x8Mode,
                                   .direct8x8Inference = true,
                                   .sliceQpDelta = setup.sliceQpDelta,
                                   .entropyCodingMode = true,
                                   .fieldPicture = setup.fieldPicture,
                                   .cabacInitIdc = setup.cabacInitIdc});
    EXPECT_EQ(control_.initPicture(setup.widthInMbs, setup.heightInMbs, false), h264::Ok);
    EXPECT_EQ(control_.initSlice(*header_, h264::MbPass::Parse), h264::Ok);
    writer_.reset(sliceQp(), cabacInitIdc());
  }

  int sliceQp() const { return 26 + setup_.sliceQpDelta; }
  int cabacInitIdc() const {
    return setup_.sliceType == 2 ? h264::kCabacInitIdcIntra : static_cast<int>(setup_.cabacInitIdc);
  }

  // A macroblock of the slice, for the test to fill in as a neighbour. Untouched macroblocks
  // belong to no slice and stand for unavailable neighbours.
  h264::MacroblockData& neighbour(uint32_t address) {
    h264::MbAccess* access = nullptr;
    EXPECT_EQ(control_.initMbAddress(address, access), h264::Ok);
    access->current->skipFlag = false;
    return *access->current;
  }

  CabacTestWriter& writer() { return writer_; }
  h264::CabacReader& reader() { return reader_; }
  h264::SliceHeader& header() { return *header_; }
  h264::MbDataControl& control() { return control_; }

  // Ends the written data and starts the reader on it; returns the current macroblock's access.
  h264::MbAccess& start(uint32_t currentAddress) {
    writer_.finish();
    data_ = writer_.bits().bytes();
    uint32_t length = static_cast<uint32_t>(writer_.bits().bitCount());
    while (length > 0 && ((data_[(length - 1) / 8] >> (7 - (length - 1) % 8)) & 1) == 0) --length;
    EXPECT_EQ(bits_.init(data_.data(), length), h264::Ok);
    EXPECT_EQ(reader_.startSlice(*header_, bits_), h264::Ok);
    return next(currentAddress);
  }
  // The access of the next macroblock read in the same slice.
  h264::MbAccess& next(uint32_t address) {
    h264::MbAccess* access = nullptr;
    EXPECT_EQ(control_.initMbAddress(address, access), h264::Ok);
    access->current->skipFlag = false;
    return *access;
  }

  // The slice ends where the writer ended it, every context model as the writer left it.
  void expectEnd() {
    bool end = false;
    EXPECT_EQ(reader_.isEndOfSlice(end), h264::Ok);
    EXPECT_TRUE(end);
    for (int i = 0; i < h264::CabacContext::Count; ++i)
      EXPECT_EQ(int{h264::stateOf(reader_.contexts()[i])}, int{h264::stateOf(writer_.contexts()[i])}) << "context " << i;
  }

 private:
  CabacSliceSetup setup_;
  std::unique_ptr<h264::SliceHeader> header_;
  h264::MbDataControl control_;
  CabacTestWriter writer_;
  h264::CabacReader reader_;
  h264::BitReadBuffer bits_;
  std::vector<uint8_t> data_;
};

}  // namespace h264test
