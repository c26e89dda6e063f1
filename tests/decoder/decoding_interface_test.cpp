// The library's decoding interface: bytes or NAL units in, frames out in output order. The frames
// are checked against the corpus checksums (ffmpeg's decoding) and the synthesizer's pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bitstream/message_sink.h"
#include "decoder/frame_format.h"
#include "decoder/frame_md5.h"
#include "decoder/h264_decoder_api.h"
#include "decoder/nal_unit_queue.h"
#include "nal_unit_files.h"
#include "syntax/sequence_parameter_set.h"
#include "test_support.h"

using namespace h264;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  const Bytes bytes = h264test::readFile(path);
  std::string line;
  for (uint8_t byte : bytes) {
    if (byte != '\n') {
      line += static_cast<char>(byte);
    } else if (!line.empty()) {
      lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

std::string corpusStream(const std::string& name) { return h264test::testDataPath("corpus/" + name + ".264"); }
std::vector<std::string> corpusChecksums(const std::string& name) {
  return readLines(h264test::testDataPath("corpus/" + name + ".md5"));
}

// What a run of the decoder gave: the frames (still held) and the status of the call that failed.
struct Decoded {
  std::vector<DecodedFrame> frames;
  Status failure = Ok;
  bool finished = false;
};

void receiveAll(Decoder& decoder, Decoded& decoded) {
  for (;;) {
    DecodedFrame frame;
    Status status = decoder.receiveFrame(frame);
    if (status != Ok) {
      if (decoded.failure == Ok) decoded.failure = status;
      continue;  // the frames decoded before the failure follow
    }
    if (!frame) return;
    decoded.frames.push_back(frame);
  }
}

void note(Decoded& decoded, Status status) {
  if (status != Ok && decoded.failure == Ok) decoded.failure = status;
}

// The bytes of a file sent in pieces of `piece` bytes (0: all at once), frames received after
// each, then flushed.
Decoded decodeBytes(const Bytes& stream, size_t piece, const DecoderSettings& settings = {}) {
  Decoded decoded;
  std::unique_ptr<Decoder> decoder;
  EXPECT_EQ(Decoder::open(decoder, settings), Ok);
  if (decoder == nullptr) return decoded;
  const size_t step = piece == 0 ? stream.size() : piece;
  for (size_t at = 0; at < stream.size(); at += step) {
    note(decoded, decoder->sendData(stream.data() + at, std::min(step, stream.size() - at)));
    receiveAll(*decoder, decoded);
  }
  note(decoded, decoder->flush());
  receiveAll(*decoder, decoded);
  decoded.finished = decoder->finished();
  return decoded;
}

std::vector<std::string> checksumsOf(const std::vector<DecodedFrame>& frames) {
  std::vector<std::string> sums;
  for (const DecodedFrame& frame : frames) sums.push_back(frameMd5(frame));
  return sums;
}

}  // namespace

TEST(Md5Test, KnownDigestsInAnyPieces) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, c.text.size() + 1}) {
      if (c.text.size() > 1000 && piece == 1) continue;
      Md5 md5;
      for (size_t at = 0; at < c.text.size(); at += piece)
        md5.update(reinterpret_cast<const uint8_t*>(c.text.data()) + at, std::min(piece, c.text.size() - at));
      EXPECT_EQ(md5.finishHex(), c.digest) << c.text.substr(0, 20) << " in pieces of " << piece;
    }
  }
}

// Units begin behind each 0x00 0x00 0x01 at the offset of that prefix; the zeros in front of a
// prefix stay with the unit before; bytes before the first prefix and empty units are dropped.
TEST(ByteStreamSplitterTest, UnitsAndOffsetsInAnyPieces) {
  const Bytes stream = {0x17, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00,
                        0x00, 0x01, 0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01, 0x00};
  struct Unit {
    Bytes bytes;
    int64_t position;
    bool operator==(const Unit&) const = default;
  };
  const std::vector<Unit> expected = {
      {{0x67, 0x42}, 2}, {{0x68, 0x00}, 7}, {{0x65, 0x88, 0x00, 0x00, 0x03, 0x01, 0x00}, 15}};
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    ByteStreamSplitter splitter;
    std::vector<Unit> units;
    const ByteStreamSplitter::Emit emit = [&](const uint8_t* unit, size_t size, int64_t position) {
      units.push_back({Bytes(unit, unit + size), position});
      return Ok;
    };
    for (size_t at = 0; at < stream.size(); at += piece)
      ASSERT_EQ(splitter.append(stream.data() + at, std::min(piece, stream.size() - at), emit), Ok);
    ASSERT_EQ(splitter.finish(emit), Ok);
    EXPECT_TRUE(units == expected) << "pieces of " << piece;
    EXPECT_EQ(splitter.length(), static_cast<int64_t>(stream.size()));
  }
}

// The whole stream at once, in small pieces, byte by byte, and unit by unit: the frames are
// ffmpeg's, in output order, and stay valid while they are held.
TEST(DecodingInterfaceTest, FramesAreTheReferenceInAnyPieces) {
  const std::string name = "cabac_main_b_176x144";
  const Bytes stream = h264test::readFile(corpusStream(name));
  const std::vector<std::string> reference = corpusChecksums(name);
  ASSERT_FALSE(stream.empty());
  ASSERT_FALSE(reference.empty());
  testing::internal::CaptureStdout();  // the slice lines
  for (size_t piece : {size_t{0}, size_t{777}, size_t{1}}) {
    Decoded decoded = decodeBytes(stream, piece);
    EXPECT_EQ(decoded.failure, Ok) << piece;
    EXPECT_TRUE(decoded.finished) << piece;
    EXPECT_EQ(checksumsOf(decoded.frames), reference) << "pieces of " << piece;
    for (const DecodedFrame& frame : decoded.frames) {
      EXPECT_EQ(frame.width, 176u);
      EXPECT_EQ(frame.height, 144u);
      EXPECT_EQ(frame.codedWidth, 176u);
      EXPECT_EQ(frame.layer, 0u);
      EXPECT_FALSE(frame.interlaced);
    }
  }
  // Unit by unit, each frame let go as soon as it is received.
  std::unique_ptr<Decoder> decoder;
  ASSERT_EQ(Decoder::open(decoder, {}), Ok);
  std::vector<std::string> sums;
  std::vector<int32_t> pocs;
  auto take = [&] {
    DecodedFrame frame;
    while (decoder->receiveFrame(frame) == Ok && frame) {
      sums.push_back(frameMd5(frame));
      pocs.push_back(frame.poc);
    }
  };
  for (const Bytes& unit : h264test::readNalUnits(corpusStream(name))) {
    ASSERT_EQ(decoder->sendNalUnit(unit.data(), unit.size()), Ok);
    take();
  }
  ASSERT_EQ(decoder->flush(), Ok);
  take();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(decoder->finished());
  EXPECT_EQ(sums, reference);
  for (size_t i = 1; i < pocs.size(); ++i) EXPECT_LT(pocs[i - 1], pocs[i]) << i;  // one IDR period
}

TEST(DecodingInterfaceTest, NothingSentNothingReceived) {
  std::unique_ptr<Decoder> decoder;
  ASSERT_EQ(Decoder::open(decoder, {}), Ok);
  DecodedFrame frame;
  EXPECT_EQ(decoder->receiveFrame(frame), Ok);
  EXPECT_FALSE(frame);
  EXPECT_FALSE(decoder->finished());
  testing::internal::CaptureStdout();
  EXPECT_EQ(decoder->flush(), Ok);
  EXPECT_EQ(decoder->receiveFrame(frame), Ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(frame);
  EXPECT_TRUE(decoder->finished());
}

// A stream cut inside a picture: the call at which decoding fails says so, failure() names the
// unit and the cause, the frames decoded before come after it, and every later send fails alike.
TEST(DecodingInterfaceTest, FailureNamesTheUnitAndKeepsEarlierFrames) {
  const std::string name = "cavlc_intra_only_176x144";
  const std::vector<Bytes> units = h264test::readNalUnits(corpusStream(name));
  const std::vector<std::string> reference = corpusChecksums(name);
  ASSERT_GT(units.size(), 6u);
  // The parameter sets, then the slices of the first four pictures (each an IDR picture), the
  // last of them cut short.
  std::unique_ptr<Decoder> decoder;
  ASSERT_EQ(Decoder::open(decoder, {}), Ok);
  testing::internal::CaptureStdout();
  Decoded decoded;
  size_t sent = 0;
  size_t slices = 0;
  int64_t offset = 0;  // of the unit sent last, counted as behind four-byte start codes
  for (const Bytes& unit : units) {
    const bool slice = (unit[0] & 0x1F) == 5 || (unit[0] & 0x1F) == 1;
    const bool cut = slice && ++slices == 4;
    const size_t size = cut ? unit.size() / 3 : unit.size();
    note(decoded, decoder->sendNalUnit(unit.data(), size));
    receiveAll(*decoder, decoded);
    ++sent;
    if (cut) break;
    offset += 4 + static_cast<int64_t>(size);
  }
  note(decoded, decoder->flush());
  receiveAll(*decoder, decoded);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(decoded.failure, Ok);
  const DecodeFailure& failure = decoder->failure();
  EXPECT_EQ(failure.status, decoded.failure);
  EXPECT_EQ(failure.unitIndex, sent - 1);
  EXPECT_EQ(failure.byteOffset, offset);
  EXPECT_EQ(failure.nalUnitType, units[sent - 1][0] & 0x1Fu);
  EXPECT_FALSE(failure.cause.empty());
  std::vector<std::string> sums = checksumsOf(decoded.frames);
  ASSERT_GE(reference.size(), sums.size());
  EXPECT_EQ(sums, std::vector<std::string>(reference.begin(), reference.begin() + static_cast<long>(sums.size())));
  EXPECT_TRUE(decoder->finished());
  EXPECT_EQ(decoder->sendNalUnit(units[0].data(), units[0].size()), failure.status);
  EXPECT_EQ(decoder->flush(), failure.status);
}

// The caller's input fails: decoding ends there as a failure with the caller's cause, at the unit
// that waits for more, after the units before it.
TEST(DecodingInterfaceTest, InputFailureEndsDecodingWhereInputIsMissing) {
  const std::string name = "cavlc_intra_only_176x144";
  const std::vector<Bytes> units = h264test::readNalUnits(corpusStream(name));
  const std::vector<std::string> reference = corpusChecksums(name);
  ASSERT_GT(units.size(), 8u);
  std::unique_ptr<Decoder> decoder;
  ASSERT_EQ(Decoder::open(decoder, {}), Ok);
  testing::internal::CaptureStdout();
  Decoded decoded;
  int64_t offset = 0;
  for (size_t i = 0; i < 8; ++i) {
    note(decoded, decoder->sendNalUnit(units[i].data(), units[i].size(), offset));
    offset += 4 + static_cast<int64_t>(units[i].size());
    receiveAll(*decoder, decoded);
  }
  note(decoded, decoder->failInput(EndOfFile, "the disk went away", offset));
  receiveAll(*decoder, decoded);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(decoded.failure, EndOfFile);
  EXPECT_EQ(decoder->failure().cause, "the disk went away");
  EXPECT_TRUE(decoder->finished());
  // The units sent are the parameter sets and slices of two IDR pictures and the sequence
  // parameter set of the next: the failure is that of the unit decoding waits for, the first one
  // not sent, where the input failed; every picture before it is out.
  EXPECT_EQ(decoder->failure().unitIndex, 8u);
  EXPECT_EQ(decoder->failure().byteOffset, offset);
  std::vector<std::string> sums = checksumsOf(decoded.frames);
  ASSERT_FALSE(sums.empty());
  EXPECT_EQ(sums, std::vector<std::string>(reference.begin(), reference.begin() + static_cast<long>(sums.size())));
}

// Without the standard-streams mode a stream with VUI and cropping is refused with a cause that
// names the mode; with it the frames are the cropped ones, with the format its VUI gives.
TEST(DecodingInterfaceTest, StandardStreamsAndFrameFormat) {
  testing::internal::CaptureStdout();
  const Bytes cropped = h264test::readFile(corpusStream("std_crop_100x58"));
  Decoded refused = decodeBytes(cropped, 0);
  EXPECT_EQ(refused.failure, InvalidSyntax);
  EXPECT_TRUE(refused.frames.empty());

  DecoderSettings standard;
  standard.standardStreams = true;
  Decoded decoded = decodeBytes(cropped, 1000, standard);
  EXPECT_EQ(decoded.failure, Ok);
  EXPECT_EQ(checksumsOf(decoded.frames), corpusChecksums("std_crop_100x58"));
  ASSERT_FALSE(decoded.frames.empty());
  const DecodedFrame& frame = decoded.frames[0];
  EXPECT_EQ(frame.width, 100u);
  EXPECT_EQ(frame.height, 58u);
  EXPECT_EQ(frame.codedWidth, 112u);
  EXPECT_EQ(frame.codedHeight, 64u);
  EXPECT_EQ(frame.frameRateNumerator, 50u);  // x264 --fps 25: time_scale 50, one tick
  EXPECT_EQ(frame.frameRateDenominator, 2u);

  Decoded shaped = decodeBytes(h264test::readFile(corpusStream("std_vui_sar_chromaloc_cavlc_176x144")), 0, standard);
  ASSERT_FALSE(shaped.frames.empty());
  EXPECT_EQ(shaped.frames[0].sarWidth, 12u);
  EXPECT_EQ(shaped.frames[0].sarHeight, 11u);
  EXPECT_EQ(shaped.frames[0].chromaSampleLocType, 1);

  Decoded fields = decodeBytes(h264test::readFile(corpusStream("std_vui_mbaff_176x160")), 0, standard);
  ASSERT_FALSE(fields.frames.empty());
  EXPECT_TRUE(fields.frames[0].interlaced);
  EXPECT_FALSE(fields.frames[0].bottomFieldFirst);
  Decoded bottomFirst = decodeBytes(h264test::readFile(corpusStream("mbaff_cavlc_bff_176x160")), 0);
  ASSERT_FALSE(bottomFirst.frames.empty());
  EXPECT_TRUE(bottomFirst.frames[0].bottomFieldFirst);
  testing::internal::GetCapturedStdout();
}

// Keeps what the decoding prints.
struct CapturingSink : MessageSink {
  std::string output, errors;
  void writeOutput(std::string_view text) override { output += text; }
  void writeError(std::string_view text) override { errors += text; }
};

// An end-of-stream unit ends the stream: what follows it is not decoded, and no flush is needed.
// The texts of the decoding, its notice of the unit among them, go to the sink of the settings.
TEST(DecodingInterfaceTest, EndOfStreamUnitEndsTheStream) {
  const std::string name = "cavlc_intra_only_176x144";
  std::vector<Bytes> units = h264test::readNalUnits(corpusStream(name));
  const std::vector<std::string> reference = corpusChecksums(name);
  std::unique_ptr<Decoder> decoder;
  CapturingSink sink;
  DecoderSettings settings;
  settings.messages = &sink;
  ASSERT_EQ(Decoder::open(decoder, settings), Ok);
  testing::internal::CaptureStdout();
  Decoded decoded;
  const Bytes endOfStream = {0x0B};
  for (const Bytes& unit : units) note(decoded, decoder->sendNalUnit(unit.data(), unit.size()));
  note(decoded, decoder->sendNalUnit(endOfStream.data(), endOfStream.size()));
  for (const Bytes& unit : units) note(decoded, decoder->sendNalUnit(unit.data(), unit.size()));
  receiveAll(*decoder, decoded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(decoded.failure, Ok);
  EXPECT_TRUE(decoder->finished());
  EXPECT_EQ(checksumsOf(decoded.frames), reference);
  const std::string slice = "  Frame    0 ( LId 0, TL X, QL 0, AVC-I, BId 1, AP 0, QP ";
  size_t lines = 0;
  for (size_t at = sink.output.find(slice); at != std::string::npos; at = sink.output.find(slice, at + 1)) ++lines;
  EXPECT_EQ(lines, reference.size()) << sink.output;
  EXPECT_EQ(sink.output.substr(sink.output.size() - 14), "end of stream\n") << sink.output;
  EXPECT_EQ(sink.errors, "");
}

// A scalable stream: the frames are those of the top layer, with its dependency_id, the size of
// its sequence parameter set and the frame rate of the scalability information.
TEST(DecodingInterfaceTest, ScalableStreamGivesTheTopLayer) {
  const std::string stream = h264test::tempPath("api_layers.264");
  const std::string expected = h264test::tempPath("api_layers.yuv");
  ASSERT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q -y '" + expected + "' '" +
                                 h264test::testDataPath("synth/intra_dyadic_chain.txt") + "' '" + stream + "'"),
            0);
  const Bytes pictures = h264test::readFile(expected);
  testing::internal::CaptureStdout();
  Decoded decoded = decodeBytes(h264test::readFile(stream), 100);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(decoded.failure, Ok);
  const size_t frameSize = 128 * 128 * 3 / 2;
  ASSERT_EQ(pictures.size(), 3 * frameSize);
  ASSERT_EQ(decoded.frames.size(), 3u);
  for (size_t i = 0; i < decoded.frames.size(); ++i) {
    const DecodedFrame& frame = decoded.frames[i];
    EXPECT_EQ(frame.layer, 2u);
    EXPECT_EQ(frame.width, 128u);
    EXPECT_EQ(frame.height, 128u);
    EXPECT_EQ(frame.frameRateNumerator, 30u * 256);
    EXPECT_EQ(frame.frameRateDenominator, 256u);
    Md5 md5;
    md5.update(pictures.data() + i * frameSize, frameSize);
    EXPECT_EQ(frameMd5(frame), md5.finishHex()) << i;
  }
}

// The format of a frame from its sequence parameter set: the crop window in luma samples, the
// chroma location from the VUI, else from the chroma phase of a scalable layer.
TEST(FrameFormatTest, FromTheSequenceParameterSet) {
  SequenceParameterSet sps;
  sps.profile_idc = 100;
  sps.frameWidthInMbs = 120;
  sps.frameHeightInMbs = 68;
  EXPECT_TRUE(frameFormatOf(sps) == FrameFormat());
  sps.frame_cropping_flag = true;
  sps.frame_crop_right_offset = 3;
  sps.frame_crop_bottom_offset = 4;
  FrameFormat cropped = frameFormatOf(sps);
  EXPECT_EQ(cropped.cropRight, 6u);
  EXPECT_EQ(cropped.cropBottom, 8u);
  sps.frame_mbs_only_flag = false;
  cropped = frameFormatOf(sps);
  EXPECT_EQ(cropped.cropBottom, 16u);  // CropUnitY 4 where frames hold fields
  EXPECT_TRUE(cropped.fieldCoding);

  // chroma_phase_x_plus1, chroma_phase_y_plus1 and the location they name (Figure E-1).
  const int32_t locations[3][4] = {{2, 3, -1, -1}, {0, 1, -1, -1}, {4, 5, -1, -1}};  // [y][x]
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      SequenceParameterSet layer;
      layer.chroma_phase_x_plus1 = x;
      layer.chroma_phase_y_plus1 = y;
      EXPECT_EQ(frameFormatOf(layer).chromaSampleLocType, y < 3 ? locations[y][x] : -1) << x << " " << y;
    }
  SequenceParameterSet withVui;
  withVui.chroma_phase_x_plus1 = 3;  // no location of its own
  withVui.vui_parameters_present_flag = true;
  withVui.vui.chroma_loc_info_present_flag = true;
  withVui.vui.chroma_sample_loc_type_top_field = 4;
  withVui.vui.aspect_ratio_info_present_flag = true;
  withVui.vui.aspect_ratio_idc = 14;
  withVui.vui.timing_info_present_flag = true;
  withVui.vui.num_units_in_tick = 1001;
  withVui.vui.time_scale = 48000;
  const FrameFormat format = frameFormatOf(withVui);
  EXPECT_EQ(format.chromaSampleLocType, 4);
  EXPECT_EQ(format.sarWidth, 4u);
  EXPECT_EQ(format.sarHeight, 3u);
  EXPECT_EQ(format.frameRateNumerator, 48000u);
  EXPECT_EQ(format.frameRateDenominator, 2002u);
}
