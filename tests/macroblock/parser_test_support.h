#pragma once
// A picture, a slice and the CAVLC parser around slice data written by a test.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "cavlc_test_writer.h"
#include "macroblock/picture.h"
#include "macroblock/cavlc_reader.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/mb_parser.h"
#include "test_slice_header.h"

namespace h264test {

// CAVLC slices of one macroblock by default.
using SliceSetup = TestSliceParameters;

class SliceFixture {
 public:
  explicit SliceFixture(const SliceSetup& setup = {}) { configure(setup); }

  void configure(const SliceSetup& setup) {
    setup_ = setup;
    header_ = makeTestSliceHeader(setup);
    for (int list = 0; list < 2; ++list) {
      lists_.size[list] = 4;
      for (int i = 0; i < 4; ++i) {
        references_[list][i].uid = 100 + 10 * list + i;
        lists_.entries[list][i] = &references_[list][i];
      }
    }
  }

  h264::SliceHeader& header() { return *header_; }
  h264::MbDataControl& control() { return control_; }
  h264::CavlcReader& reader() { return reader_; }
  const h264::ReferenceLists& lists() const { return lists_; }
  const h264::MacroblockData& mb(uint32_t address) const { return control_.mb(address); }

  // Prepares picture, slice and reader over the written slice data.
  h264::Status start(CavlcTestWriter& writer, uint32_t bitLength = 0) {
    length_ = writer.finish();
    data_ = writer.bits().bytes();
    data_.resize(data_.size() + 8, 0);  // room the reader never reads
    return startOver(bitLength != 0 ? bitLength : length_);
  }
  // The same data, cut to bitLength bits.
  h264::Status startOver(uint32_t bitLength) {
    H264_RETURN_ON_ERROR(control_.initPicture(setup_.widthInMbs, setup_.heightInMbs, setup_.mbaff));
    H264_RETURN_ON_ERROR(control_.initSlice(*header_, h264::MbPass::Parse));
    H264_RETURN_ON_ERROR(bits_.init(data_.data(), bitLength));
    H264_RETURN_ON_ERROR(reader_.startSlice(*header_, bits_));
    parser_.setReader(&reader_);
    return h264::Ok;
  }

  // Which macroblock addresses lie inside the area the up-sampled base layer covers (scalable
  // slices; all by default), marked on each macroblock before it is parsed.
  void setCropWindow(std::function<bool(uint32_t)> inside) { cropWindow_ = std::move(inside); }

  // Parses macroblocks from firstMb until the end of the slice; count receives the number parsed.
  // Scalable slices go through parseEnhancement.
  h264::Status parseSlice(uint32_t firstMb, uint32_t& count, bool& ended) {
    count = 0;
    ended = false;
    for (uint32_t address = firstMb; address < control_.count(); ++address) {
      h264::MbAccess* access = nullptr;
      H264_RETURN_ON_ERROR(control_.initMbAddress(address, access));
      if (setup_.scalable) {
        access->current->inCropWindow = !cropWindow_ || cropWindow_(address);
        H264_RETURN_ON_ERROR(parser_.parseEnhancement(*access, *access, ended));
      } else {
        H264_RETURN_ON_ERROR(parser_.parseBase(*access, ended));
      }
      ++count;
      if (ended) return h264::Ok;
    }
    return h264::Ok;
  }
  // Writer's data parsed as one whole slice from macroblock 0; expects it to end exactly there.
  h264::Status parseAll(CavlcTestWriter& writer, uint32_t& count, bool& ended) {
    H264_RETURN_ON_ERROR(start(writer));
    return parseSlice(0, count, ended);
  }
  // An access to macroblock `address` for calling the reader directly.
  h264::MbAccess& access(uint32_t address) {
    h264::MbAccess* a = nullptr;
    EXPECT_EQ(control_.initMbAddress(address, a), ::h264::Ok);
    return *a;
  }
  const h264::BitReadBuffer& bits() const { return bits_; }
  // The bit length of the slice data given to start (up to and including the stop bit).
  uint32_t length() const { return length_; }
  const h264::Picture& reference(int list, int index) const { return references_[list][index]; }

 private:
  SliceSetup setup_;
  std::unique_ptr<h264::SliceHeader> header_;
  h264::MbDataControl control_;
  h264::CavlcReader reader_;
  h264::MbParser parser_;
  h264::BitReadBuffer bits_;
  std::vector<uint8_t> data_;
  uint32_t length_ = 0;
  h264::ReferenceLists lists_;
  h264::Picture references_[2][4];
  std::function<bool(uint32_t)> cropWindow_;
};

}  // namespace h264test
