// Scalable layers with intra macroblock data (data=intra): their headers read back with the
// library readers, their expected pictures checked by routes of their own: ffmpeg's decode of the
// plain AVC twin of each layer, base-mode macroblocks over a same-size base equal to the base
// picture, and the dyadic up-sampling phases worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "synth_test_support.h"
#include "syntax/parameter_set_store.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"
#include "syntax/slice_header.h"

using namespace synthtest;

namespace {

// The slices of the scalable units of a stream, read by the library, with the field-coincidence
// flag that follows each header.
struct ReadStream {
  // The slice header reader gets a pointer to this store, so the struct is built on the heap and
  // keeps its address while the units are read.
  h264::ParameterSetStore store;
  std::vector<std::unique_ptr<h264::SliceHeader>> slices;  // types 20 and 21 with slice data
  std::vector<std::shared_ptr<h264::SequenceParameterSet>> spss;
  std::unique_ptr<h264::ScalableSEI> scalability;
  // Counted by slices that start at macroblock 0 with dependency id 0, so it stands for base layer
  // pictures.
  size_t accessUnits = 0;
};

// Takes the units in stream order, so that a parameter set is in the store before the slices after
// it are read. The checks are EXPECT ones because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::unique_ptr<ReadStream> readStream(const std::string& path) {
  auto stream = std::make_unique<ReadStream>();
  h264::SliceHeaderReader* reader = nullptr;
  EXPECT_EQ(h264::SliceHeaderReader::create(reader), h264::Ok);
  EXPECT_EQ(reader->init(&stream->store), h264::Ok);
  for (const StreamUnit& unit : splitStream(h264test::readFile(path))) {
    const uint32_t type = unit.type();
    // Once the scalability message is found, later SEI units fail this test and are dropped by the
    // type filter below.
    if (type == h264::NalType::Sei && !stream->scalability) {
      h264::SeiMessageList list;
      EXPECT_EQ(h264::readSeiNalUnit(unit.bytes.data(), unit.bytes.size(), list), h264::Ok);
      // Only the first message of a unit is looked at. The checked cast comes before the release,
      // so the list gives up ownership only of a message of the right class.
      if (!list.empty() && h264::seiCast<h264::ScalableSEI>(list[0].get()) != nullptr) {
        stream->scalability.reset(static_cast<h264::ScalableSEI*>(list[0].release()));
      }
      continue;
    }
    // 7 and 8 are parameter sets, 1 and 5 plain AVC slices, 20 and 21 scalable slices; whatever
    // else the stream holds is passed over.
    if (type != 7 && type != 8 && type != 1 && type != 5 && type != 20 && type != 21) continue;
    OpenedUnit opened(unit.bytes);
    EXPECT_EQ(opened.status(), h264::Ok);
    if (type == 7) {
      std::shared_ptr<h264::SequenceParameterSet> sps;
      EXPECT_EQ(h264::SequenceParameterSet::create(sps), h264::Ok);
      EXPECT_EQ(sps->read(opened.symbols(), type), h264::Ok);
      EXPECT_EQ(stream->store.storeSps(sps), h264::Ok);
      stream->spss.push_back(sps);
    } else if (type == 8) {
      std::shared_ptr<h264::PictureParameterSet> pps;
      EXPECT_EQ(h264::PictureParameterSet::create(pps), h264::Ok);
      EXPECT_EQ(pps->read(opened.symbols(), type), h264::Ok);
      EXPECT_EQ(stream->store.storePps(pps), h264::Ok);
    } else {
      std::unique_ptr<h264::SliceHeader> header;
      EXPECT_EQ(reader->readSliceHeader(opened.nal(), opened.symbols(), header), h264::Ok);
      // Without a header there is nothing to check in the rest of the stream. Leaving the loop,
      // and not the function, still lets the reader be destroyed.
      if (!header) break;
      // Must come before the filter on the next line: plain base layer slices count towards the
      // access units although they are not kept.
      if (header->first_mb_in_slice == 0 && header->dependency_id == 0) ++stream->accessUnits;
      if (!header->isScalable() || header->isCompanion()) continue;
      // The flag lies between the header and the macroblock data, so it has to be read here before
      // the test for remaining data means anything.
      EXPECT_EQ(h264::SliceHeaderReader::readBaseFieldCoincidence(opened.symbols(), *header), h264::Ok);
      EXPECT_TRUE(opened.symbols().moreRbspData()) << "a slice without macroblock data";
      stream->slices.push_back(std::move(header));
    }
  }
  EXPECT_EQ(h264::SliceHeaderReader::destroy(reader), h264::Ok);
  return stream;
}

// What the headers of one data=intra layer of a description must say.
struct LayerExpectation {
  uint32_t d = 1;
  int32_t baseId = 0;  // (dependency << 4) | (quality << 2)
  // The expected default base mode is compared only when this is false.
  bool adaptive = true;
  bool defaultBaseMode = false;
  uint32_t ess = 0;
  // Horizontal, then vertical, in the "plus 1" form of the syntax: {0, 1} stands for the phases -1
  // and 0.
  uint32_t chromaPhase[2] = {0, 1};
  uint32_t baseChromaPhase[2] = {0, 1};
  // Left, top, right, bottom, in units of two luma samples: 8 is a border of 16 luma samples.
  // Compared only for ess=1.
  int32_t spsOffsets[4] = {0, 0, 0, 0};
  std::vector<std::array<int32_t, 4>> windows;  // ess=2: per access unit
  int interLayerIdc = -1;                        // -1: no inter-layer deblocking control
  // As a description gives them, which is half of what the parsed header holds: -2 is expected
  // there as -4.
  int32_t interLayerAlpha = 0, interLayerBeta = 0;
  // Each case must fill this. Its size is the number of slices per picture, by which the test
  // divides the slice index to find the access unit.
  std::vector<uint32_t> firstMbs;  // of each picture's slices
  uint32_t qp = 26;
};

struct DescriptionCase {
  const char* file;
  std::vector<LayerExpectation> layers;
  uint32_t accessUnits;
};

// The values are worked out from the description files, so a change to one of those files needs
// the same change here. A layer sets only the fields in which it differs from the defaults of
// LayerExpectation.
std::vector<DescriptionCase> descriptionCases() {
  std::vector<DescriptionCase> cases;
  {
    LayerExpectation l;
    l.firstMbs = {0, 4, 8};
    l.qp = 30;
    cases.push_back({"intra_quality.txt", {l}, 4});
  }
  {
    LayerExpectation l1, l2;
    l1.firstMbs = {0, 8};
    l2.d = 2;
    // Dependency 1, quality 0, which gives 16: the second layer predicts from the first one and
    // not from the base layer.
    l2.baseId = 1 << 4;
    l2.adaptive = false;
    l2.defaultBaseMode = true;
    // With idc 1 the syntax carries no alpha and beta offsets, so both stay at their default of 0.
    l2.interLayerIdc = 1;
    l2.firstMbs = {0, 21, 42};
    l2.qp = 24;
    cases.push_back({"intra_dyadic_chain.txt", {l1, l2}, 3});
  }
  {
    LayerExpectation l;
    l.ess = 1;
    // Phases 0 and 1 once the 1 is taken off, unlike the defaults -1 and 0, so a reader or writer
    // that ignored the values would be noticed.
    l.chromaPhase[0] = 1;
    l.chromaPhase[1] = 2;
    l.spsOffsets[0] = l.spsOffsets[1] = l.spsOffsets[2] = l.spsOffsets[3] = 8;
    l.interLayerIdc = 0;
    l.interLayerAlpha = -2;
    l.interLayerBeta = 3;
    l.firstMbs = {0, 15};
    cases.push_back({"intra_ess_crop.txt", {l}, 3});
  }
  {
    LayerExpectation l;
    l.ess = 2;
    l.baseChromaPhase[0] = 1;
    l.baseChromaPhase[1] = 0;
    l.adaptive = false;
    l.defaultBaseMode = true;
    // One window for each of the three access units. The first two have unequal borders, so
    // swapped sides would show; the last has no borders at all.
    l.windows = {{8, 4, 4, 8}, {3, 5, 9, 3}, {0, 0, 0, 0}};
    l.firstMbs = {0, 15};
    cases.push_back({"intra_ess_slice.txt", {l}, 3});
  }
  return cases;
}

// Runs the synthesizer on each description file, reads the stream back with readStream and
// compares the scalability message, then the sequence parameter set, then each slice header of
// each data=intra layer.
TEST(SynthIntra, HeadersCarryTheDescription) {
  for (const DescriptionCase& c : descriptionCases()) {
    SCOPED_TRACE(c.file);
    std::string path;
    ASSERT_EQ(runSynthFile(c.file, "intra_headers", path), 0);
    auto stream = readStream(path);
    EXPECT_EQ(stream->accessUnits, c.accessUnits);
    ASSERT_NE(stream->scalability, nullptr);
    for (const LayerExpectation& l : c.layers) {
      SCOPED_TRACE("layer " + std::to_string(l.d));
      // The scalability information: the layer, its size, its dependency on its base.
      bool listed = false;
      for (uint32_t i = 0; i <= stream->scalability->num_layers_minus1; ++i)
        if (stream->scalability->dependency_id[i] == l.d) {
          // Without this mark, a message that leaves the layer out would pass, as the checks in
          // the loop would simply not run.
          listed = true;
          EXPECT_EQ(stream->scalability->num_directly_dependent_layers[i], 1u);
          EXPECT_EQ(stream->scalability->layer_profile_idc[i], 83u);
        }
      EXPECT_TRUE(listed);
      std::vector<const h264::SliceHeader*> slices;
      for (const auto& slice : stream->slices)
        if (slice->dependency_id == l.d) slices.push_back(slice.get());
      // Stops the test on a mismatch, because the code below takes slices[0] and derives picture
      // and position from the index. For intra_quality.txt it is 4 access units of 3 slices, so
      // 12.
      ASSERT_EQ(slices.size(), c.accessUnits * l.firstMbs.size());
      const h264::SequenceParameterSet& sps = *slices[0]->sps();
      EXPECT_EQ(sps.profile_idc, 83u);
      EXPECT_EQ(sps.extended_spatial_scalability, l.ess);
      EXPECT_EQ(sps.chroma_phase_x_plus1, l.chromaPhase[0]);
      EXPECT_EQ(sps.chroma_phase_y_plus1, l.chromaPhase[1]);
      // The parameter set announces the control syntax exactly when the case expects an idc, that
      // is, when interLayerIdc is not -1.
      EXPECT_EQ(sps.interlayer_deblocking_filter_control_present_flag, l.interLayerIdc >= 0);
      if (l.ess == 1) {
        EXPECT_EQ(sps.scaled_base_left_offset, l.spsOffsets[0]);
        EXPECT_EQ(sps.scaled_base_top_offset, l.spsOffsets[1]);
        EXPECT_EQ(sps.scaled_base_right_offset, l.spsOffsets[2]);
        EXPECT_EQ(sps.scaled_base_bottom_offset, l.spsOffsets[3]);
      }
      EXPECT_EQ(slices[0]->pps()->entropy_coding_mode_flag, false);
      EXPECT_EQ(slices[0]->pps()->constrained_intra_pred_flag, false);
      for (size_t i = 0; i < slices.size(); ++i) {
        const h264::SliceHeader& h = *slices[i];
        SCOPED_TRACE("slice " + std::to_string(i));
        // Works because the slices are kept in stream order. With three slices per picture, slice
        // 5 belongs to access unit 1 and must start at firstMbs[2].
        const size_t accessUnit = i / l.firstMbs.size();
        // The first access unit is the IDR one and uses type 21; those after it use type 20.
        EXPECT_EQ(h.nal_unit_type, accessUnit == 0 ? 21u : 20u);
        EXPECT_EQ(h.slice_type, h264::SliceType::I);
        EXPECT_EQ(h.first_mb_in_slice, l.firstMbs[i % l.firstMbs.size()]);
        EXPECT_FALSE(h.layer_base_flag);
        EXPECT_EQ(h.base_id, l.baseId);
        EXPECT_EQ(h.adaptive_prediction_flag, l.adaptive);
        // The syntax carries default_base_mode_flag only when the prediction is not adaptive, so
        // otherwise there is no coded value to compare.
        if (!l.adaptive) {
          EXPECT_EQ(h.default_base_mode_flag, l.defaultBaseMode);
        }
        EXPECT_FALSE(h.adaptive_residual_prediction_flag);
        EXPECT_FALSE(h.use_smoothed_ref_flag);
        EXPECT_EQ(h.sliceQp(), static_cast<int32_t>(l.qp));
        EXPECT_EQ(h.deblocking.disable_deblocking_filter_idc, 1u);
        if (l.interLayerIdc >= 0) {
          EXPECT_EQ(h.interLayerDeblocking.disable_deblocking_filter_idc, static_cast<uint32_t>(l.interLayerIdc));
          // The slice header stores the offsets already doubled, so an expected alpha of -2 and
          // beta of 3 are read as -4 and 6.
          EXPECT_EQ(h.interLayerDeblocking.alphaOffset, 2 * l.interLayerAlpha);
          EXPECT_EQ(h.interLayerDeblocking.betaOffset, 2 * l.interLayerBeta);
        }
        EXPECT_FALSE(h.constrained_intra_upsampling_flag);
        EXPECT_EQ(h.BaseChromaPhaseXPlus1, l.baseChromaPhase[0]);
        EXPECT_EQ(h.BaseChromaPhaseYPlus1, l.baseChromaPhase[1]);
        // For ess=2 each slice header carries its own window, so it is looked up by access unit;
        // the ess=1 window sits in the parameter set and was checked once above.
        if (l.ess == 2) {
          const auto& w = l.windows[accessUnit];
          EXPECT_EQ(h.ScaledBaseLeftOffset, w[0]);
          EXPECT_EQ(h.ScaledBaseTopOffset, w[1]);
          EXPECT_EQ(h.ScaledBaseRightOffset, w[2]);
          EXPECT_EQ(h.ScaledBaseBottomOffset, w[3]);
        }
        EXPECT_FALSE(h.base_bot_field_coincided_flag);
        // Each picture advances the order count by 2, so access unit 3 carries 6.
        EXPECT_EQ(h.pic_order_cnt_lsb, 2 * accessUnit);
      }
    }
  }
}

TEST(SynthIntra, FieldsOfTheHeaderThatKeysSet) {
  // constrained_intra_upsampling_flag, base_bot_field_coincided_flag and inter-layer deblocking
  // idc 4, which only scalable slices may carry.
  std::string path;
  ASSERT_EQ(runSynth("stream frames=2\n"
                     "layer d=0 width=32 height=32 data=pcm pcm_mbs=all\n"
                     "layer d=1 width=64 height=64 data=intra constrained_upsampling=1 base_bot_field_coincided=1 "
                     "il_deblocking=4 il_alpha=6 il_beta=-6\n",
                     "intra_keys", path),
            0);
  auto stream = readStream(path);
  // Two frames of one slice each. The count is asserted so that the loop below cannot pass by
  // having nothing to look at.
  ASSERT_EQ(stream->slices.size(), 2u);
  for (const auto& h : stream->slices) {
    EXPECT_TRUE(h->constrained_intra_upsampling_flag);
    EXPECT_TRUE(h->base_bot_field_coincided_flag);
    EXPECT_EQ(h->interLayerDeblocking.disable_deblocking_filter_idc, 4u);
    // 6 and -6 are the ends of the range the syntax allows for these offsets, doubled by the
    // header reader to 12 and -12.
    EXPECT_EQ(h->interLayerDeblocking.alphaOffset, 12);
    EXPECT_EQ(h->interLayerDeblocking.betaOffset, -12);
  }
}

// Passthrough makes ffmpeg write each decoded picture once, with none repeated or dropped to suit
// a frame rate. The extra options stand before -i because they apply to the input. A failed ASSERT
// returns from this helper only; the calling test goes on to its own comparisons.
void decodeWithFfmpeg(const std::string& stream, const std::string& yuv, const std::string& extra = "") {
  ASSERT_EQ(h264test::runCommand("ffmpeg -y -v error -nostdin -strict strict " + extra + " -i " + stream +
                                 " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + yuv),
            0);
}

// ffmpeg's decode of each twin (the same macroblocks in a plain AVC stream, base-mode ones as
// I_PCM) equals the layer's expected pictures: the intra prediction, transform and residual
// model of the synthesizer agrees with an independent decoder.
TEST(SynthIntra, TwinsDecodeToTheExpectedPictures) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  int index = 0;
  for (const DescriptionCase& c : descriptionCases()) {
    for (const LayerExpectation& l : c.layers) {
      SCOPED_TRACE(std::string(c.file) + " layer " + std::to_string(l.d));
      // The running number gives each layer its own files, as one description can have several
      // layers and all of them share a file name.
      const std::string name = "intra_twin" + std::to_string(index++);
      const std::string expected = h264test::tempPath(name + "_expected.yuv");
      const std::string twin = h264test::tempPath(name + "_twin.264");
      const std::string decoded = h264test::tempPath(name + "_decoded.yuv");
      std::string path;
      const std::string d = std::to_string(l.d);
      // -Y writes the expected pictures of layer d and -T its twin, both from the same run, so
      // they describe the same macroblocks.
      ASSERT_EQ(runSynthFile(c.file, name, path, "-Y " + d + ":" + expected + " -T " + d + ":" + twin), 0);
      decodeWithFfmpeg(twin, decoded);
      const Bytes want = h264test::readFile(expected), got = h264test::readFile(decoded);
      // Two empty files would compare as equal.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got.size(), want.size());
      // Compared as a bool so that a failure does not print whole pictures.
      EXPECT_TRUE(got == want) << "the twin decodes to other pictures";
    }
  }
}

// Residual levels of every size at every QP: the twins decode to the expected pictures too.
TEST(SynthIntra, TwinsAgreeAtEveryQp) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // Both ends of the QP range and three values between. QP / 6 sets the scaling shift and QP % 6
  // the scaling factors: 11 gives 1 and 5, 37 gives 6 and 1, 51 gives 8 and 3.
  for (int qp : {0, 11, 24, 37, 51}) {
    SCOPED_TRACE("qp " + std::to_string(qp));
    const std::string name = "intra_qp" + std::to_string(qp);
    const std::string expected = h264test::tempPath(name + "_expected.yuv");
    const std::string twin = h264test::tempPath(name + "_twin.264");
    const std::string decoded = h264test::tempPath(name + "_decoded.yuv");
    std::string path;
    // The seed changes with the QP, so each run has other noise. The seven macroblock kinds repeat
    // over the 6 x 4 macroblocks of the upper layer, so a kind meets different neighbours and
    // positions.
    ASSERT_EQ(runSynth("stream frames=3 seed=" + std::to_string(qp + 3) +
                           "\nlayer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=1,4\n"
                           "layer d=1 width=96 height=64 data=intra pattern=noise slices=2 qp=" +
                           std::to_string(qp) + " mb_types=i4,i16,base_res,i16,pcm,i4,base\n",
                       name, path, "-y " + expected + " -T 1:" + twin),
              0);
    decodeWithFfmpeg(twin, decoded);
    EXPECT_TRUE(h264test::readFile(decoded) == h264test::readFile(expected));
  }
}

// Raw 4:2:0 frames of one size: plane p of frame f.
struct Frames {
  Bytes bytes;
  uint32_t width, height;
  // Planes follow each other as luma, then the two chroma planes at a quarter of its size. For 64
  // x 48, luma is 3072 bytes and a frame 4608, so plane 2 of frame 1 starts at 4608 + 3072 + 768 =
  // 8448. Nothing is checked against the buffer, so callers assert its size first; the pointer is
  // valid only while this object keeps its bytes.
  const uint8_t* plane(uint32_t frame, int p) const {
    const size_t luma = size_t{width} * height, frameSize = luma * 3 / 2;
    return bytes.data() + frame * frameSize + (p == 0 ? 0 : p == 1 ? luma : luma + luma / 4);
  }
};

// Base-mode macroblocks over a base picture of the same size take its samples, with or without
// constrained intra up-sampling; the others of this description are I_PCM with a flat luma of 77
// (chroma 128).
TEST(SynthIntra, SameSizeBaseModeTakesTheBasePicture) {
  for (const char* flag : {"", " constrained_upsampling=1"}) {
    SCOPED_TRACE(flag);
    const std::string base = h264test::tempPath("intra_same_base.yuv"), top = h264test::tempPath("intra_same_top.yuv");
    std::string path;
    ASSERT_EQ(runSynth(std::string("stream frames=2\n"
                                   "layer d=0 width=64 height=48 data=pcm pattern=noise\n"
                                   "picture n=1 pcm_mbs=2,7\n"
                                   "layer d=1 width=64 height=48 data=intra pattern=flat:77 mb_types=base slices=2") +
                           flag + "\n",
                       "intra_same", path, "-Y 0:" + base + " -Y 1:" + top),
              0);
    const Frames b{h264test::readFile(base), 64, 48}, t{h264test::readFile(top), 64, 48};
    ASSERT_EQ(b.bytes.size(), 2u * 64 * 48 * 3 / 2);
    ASSERT_EQ(t.bytes.size(), b.bytes.size());
    for (uint32_t frame = 0; frame < 2; ++frame) {
      for (uint32_t mb = 0; mb < 12; ++mb) {
        // The first base picture is I_PCM throughout; in the second one only macroblocks 2 and 7
        // are, as the description asks.
        const bool baseMode = frame == 0 || mb == 2 || mb == 7;  // over I_PCM base macroblocks only
        for (int p = 0; p < 3; ++p) {
          const uint32_t size = p == 0 ? 16 : 8, stride = p == 0 ? 64 : 32;
          // Macroblock 7 of a picture four macroblocks wide is column 3, row 1: luma starts at
          // (48, 16), chroma at (24, 8).
          const uint32_t x0 = (mb % 4) * size, y0 = (mb / 4) * size;
          for (uint32_t y = y0; y < y0 + size; ++y)
            for (uint32_t x = x0; x < x0 + size; ++x) {
              const int want = baseMode ? b.plane(frame, p)[y * stride + x] : p == 0 ? 77 : 128;
              ASSERT_EQ(t.plane(frame, p)[y * stride + x], want)
                  << "frame " << frame << " macroblock " << mb << " plane " << p << " at " << x << "," << y;
            }
        }
      }
    }
  }
}

// A window of the base's size at a 16-aligned offset (ess=1): the base picture is moved into it;
// macroblocks outside it carry no base_mode_flag and are I_PCM (flat luma 77, chroma 128).
TEST(SynthIntra, SameSizeWindowMovesTheBasePicture) {
  const std::string base = h264test::tempPath("intra_move_base.yuv"), top = h264test::tempPath("intra_move_top.yuv");
  std::string path;
  // The window is given in units of two luma samples: borders of 16 left, top and right and 0
  // below leave 32 x 32 of the 64 x 48 picture, exactly the base's size, so no scaling takes
  // place.
  ASSERT_EQ(runSynth("stream frames=1\n"
                     "layer d=0 width=32 height=32 data=pcm pattern=noise\n"
                     "layer d=1 width=64 height=48 data=intra ess=1 window=8:8:8:0 pattern=flat:77 mb_types=base\n",
                     "intra_move", path, "-Y 0:" + base + " -Y 1:" + top),
            0);
  const Frames b{h264test::readFile(base), 32, 32}, t{h264test::readFile(top), 64, 48};
  ASSERT_EQ(t.bytes.size(), size_t{64} * 48 * 3 / 2);
  for (int p = 0; p < 3; ++p) {
    const uint32_t shift = p == 0 ? 0 : 1, width = 64 >> shift, height = 48 >> shift, offset = 16 >> shift;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        // No lower limit for y is needed, as the window reaches the bottom edge of the picture.
        const bool inside = x >= offset && x < offset + (32 >> shift) && y >= offset;
        const int want = inside ? b.plane(0, p)[(y - offset) * (32 >> shift) + x - offset] : p == 0 ? 77 : 128;
        ASSERT_EQ(t.plane(0, p)[y * width + x], want) << "plane " << p << " at " << x << "," << y;
      }
  }
}

// Dyadic up-sampling of a base that varies in one direction only: output column (or row) i reads
// base position 8i - 4 in 1/16 samples for luma (phases 12, 4, 12, 4 ...) and 8i - 2 for chroma
// with the default phases (chroma phase x -1 in both layers: 14, 6, ...; rows of chroma phase 0:
// 8i - 4). The other direction then only scales by 32, and the vertical pass rounds by
// (sum + 512) / 1024.
TEST(SynthIntra, DyadicUpSamplingPhases) {
  // Indexed by phase, then tap; tap 2 weighs the sample at the whole position and tap 3 the one
  // after it. Each row sums to 32. Luma uses only rows 4 and 12 here.
  static constexpr int lumaTaps[16][6] = {
      {0, 0, 32, 0, 0, 0},   {0, -1, 32, 2, -1, 0}, {0, -2, 31, 4, -1, 0}, {0, -3, 30, 6, -1, 0},
      {0, -3, 28, 8, -1, 0}, {0, -4, 26, 11, -1, 0}, {0, -4, 24, 14, -2, 0}, {0, -3, 22, 16, -3, 0},
      {0, -3, 19, 19, -3, 0}, {0, -3, 16, 22, -3, 0}, {0, -2, 14, 24, -4, 0}, {0, -1, 11, 26, -4, 0},
      {0, -1, 8, 28, -3, 0}, {0, -1, 6, 30, -3, 0},  {0, -1, 4, 31, -2, 0}, {0, -1, 2, 32, -1, 0}};
  const uint32_t width = 64, height = 48;
  // Generates the source picture and also feeds the expected sums, so the two cannot drift apart.
  // Neighbouring values jump (0, 107, 214, 111 for luma), which makes a wrong phase or a shift by
  // one sample visible; p keeps the planes different.
  auto sampleAt = [](int p, uint32_t i) { return static_cast<int>((i * 37 + p * 50 + (i % 3) * 70) % 256); };
  for (bool columns : {true, false}) {
    SCOPED_TRACE(columns ? "columns" : "rows");
    Bytes source;
    for (int p = 0; p < 3; ++p) {
      const uint32_t w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) source.push_back(static_cast<uint8_t>(sampleAt(p, columns ? x : y)));
    }
    const std::string sourcePath = h264test::tempPath("intra_dyadic_source.yuv");
    const std::string top = h264test::tempPath("intra_dyadic_top.yuv");
    h264test::writeFile(sourcePath, source);
    std::string path;
    // A single frame, so the base picture is all I_PCM and passes the source samples on unchanged
    // to the up-sampling.
    ASSERT_EQ(runSynth("stream frames=1\n"
                       "layer d=0 width=64 height=48 data=pcm pattern=yuv:" + sourcePath + "\n"
                       "layer d=1 width=128 height=96 data=intra mb_types=base\n",
                       "intra_dyadic", path, "-y " + top),
              0);
    const Frames t{h264test::readFile(top), 2 * width, 2 * height};
    ASSERT_EQ(t.bytes.size(), size_t{4} * width * height * 3 / 2);
    for (int p = 0; p < 3; ++p) {
      // The number of base samples along the direction that varies: 64 luma and 32 chroma columns,
      // or 48 and 24 rows.
      const int size = static_cast<int>(p == 0 ? (columns ? width : height) : (columns ? width : height) / 2);
      const uint32_t outWidth = p == 0 ? 2 * width : width, outHeight = p == 0 ? 2 * height : height;
      for (int i = 0; i < 2 * size; ++i) {
        // Luma 8i - 4; chroma 8i - 2 horizontally, 8i - 4 vertically.
        const int position = 8 * i - (p != 0 && columns ? 2 : 4);
        // Also right before the first sample: luma i = 0 gives position -4, hence k = -1 and phase
        // 12, a point a quarter sample to the left of sample 0. The shift has to round down and
        // the mask has to give a positive phase for this.
        const int k = position >> 4, phase = position & 15;
        int sum = 0;
        for (int tap = 0; tap < 6; ++tap) {
          // Chroma is interpolated between two samples only: phase 14 weighs them by 4 and 28,
          // again 32 in all.
          const int weight = p == 0 ? lumaTaps[phase][tap] : tap == 2 ? 32 - 2 * phase : tap == 3 ? 2 * phase : 0;
          // Positions outside the picture repeat its edge sample. For k = -1 the six taps ask for
          // -3 to 2 and read 0, 0, 0, 0, 1, 2.
          sum += weight * sampleAt(p, static_cast<uint32_t>(std::clamp(k - 2 + tap, 0, size - 1)));
        }
        // Luma column 1 has k = 0 and phase 4, so the sum is 8 * 107 - 214 = 642 and the result
        // (20544 + 512) / 1024 = 20. Column 0 sums to -321; the division truncates towards zero
        // where a shift would round down, but the clamp turns either into 0.
        const int want = std::clamp((32 * sum + 512) / 1024, 0, 255);
        // The base is constant in the other direction, so the whole line must hold this one value.
        for (uint32_t j = 0; j < (columns ? outHeight : outWidth); ++j) {
          const uint32_t x = columns ? static_cast<uint32_t>(i) : j, y = columns ? j : static_cast<uint32_t>(i);
          ASSERT_EQ(t.plane(0, p)[y * outWidth + x], want) << "plane " << p << " at " << x << "," << y;
        }
      }
    }
  }
}

// The x264 test stream as base layer: the expected pictures take ffmpeg's decode of it (without
// the loop filter, as a layer of the same size predicts from it). Base mode is used over the IDR
// picture only; there the quality layer's base-mode macroblocks equal the base picture.
TEST(SynthIntra, RealAvcStreamAsBaseLayer) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string base = h264test::testDataPath("avc/baseline_176x144.264");
  if (!h264test::fileExists(base)) GTEST_SKIP() << "no " << base;
  const std::string pictures = h264test::tempPath("intra_x264_base.yuv");
  // Has to run before the synthesizer, which is handed these pictures through -B.
  decodeWithFfmpeg(base, pictures, "-skip_loop_filter all");
  for (uint32_t d : {1u, 2u}) {
    SCOPED_TRACE("layer " + std::to_string(d));
    const std::string expected = h264test::tempPath("intra_x264_expected.yuv");
    const std::string twin = h264test::tempPath("intra_x264_twin.264");
    const std::string decoded = h264test::tempPath("intra_x264_decoded.yuv");
    std::string path;
    const std::string layer = std::to_string(d);
    ASSERT_EQ(runSynthFile("intra_avc_base.txt", "intra_x264", path,
                           "-B " + pictures + " -Y " + layer + ":" + expected + " -T " + layer + ":" + twin),
              0);
    decodeWithFfmpeg(twin, decoded);
    const Bytes want = h264test::readFile(expected);
    // Eight pictures of 176 x 144; layer 2 doubles both dimensions and so has four times the
    // samples.
    ASSERT_EQ(want.size(), size_t{8} * 176 * 144 * 3 / 2 * (d == 1 ? 1 : 4));
    EXPECT_TRUE(h264test::readFile(decoded) == want);
    // Layer 2 has another size than the base, so its samples cannot be compared with the base
    // picture one to one.
    if (d != 1) continue;
    // Macroblock kinds cycle base, base_res, i16, i4, base, pcm: macroblocks 0, 4, 6, 10, ... of
    // the IDR picture are base-mode macroblocks without residual.
    const Frames b{h264test::readFile(pictures), 176, 144}, t{want, 176, 144};
    // 176 x 144 is 11 x 9 macroblocks. Macroblock 10 (10 % 6 = 4) is checked at (160, 0) and
    // macroblock 12 at (16, 16); only luma of the first picture is compared.
    for (uint32_t mb = 0; mb < 99; mb += 1) {
      if (mb % 6 != 0 && mb % 6 != 4) continue;
      const uint32_t x0 = (mb % 11) * 16, y0 = (mb / 11) * 16;
      for (uint32_t y = y0; y < y0 + 16; ++y)
        for (uint32_t x = x0; x < x0 + 16; ++x)
          ASSERT_EQ(t.plane(0, 0)[y * 176 + x], b.plane(0, 0)[y * 176 + x]) << "macroblock " << mb;
    }
  }
}

// Two runs under different output names must agree in the stream and in the expected pictures; the
// names keep the second run from overwriting the first.
TEST(SynthIntra, SameDescriptionSameBytes) {
  std::string first, second;
  ASSERT_EQ(runSynthFile("intra_dyadic_chain.txt", "intra_same1", first, "-y " + h264test::tempPath("same1.yuv")), 0);
  ASSERT_EQ(runSynthFile("intra_dyadic_chain.txt", "intra_same2", second, "-y " + h264test::tempPath("same2.yuv")), 0);
  EXPECT_TRUE(h264test::readFile(first) == h264test::readFile(second));
  EXPECT_TRUE(h264test::readFile(h264test::tempPath("same1.yuv")) == h264test::readFile(h264test::tempPath("same2.yuv")));
}

// Each case must end with exit status 1 and its own message, so a run refused for another reason
// fails the test.
TEST(SynthIntra, RefusesWhatItCannotCodeOrCompute) {
  // The second frame matters: without pcm_mbs its base macroblocks are not intra, which is what
  // the first case needs to be refused.
  const std::string pcm = "stream frames=2\nlayer d=0 width=32 height=32 data=pcm\n";
  const struct {
    std::string description;
    // Some cases ask for output files because their refusal concerns the expected pictures or the
    // twin and not the stream itself.
    std::string options;
    const char* message;
  } cases[] = {
      {pcm + "layer d=1 width=64 height=64 data=intra base_mode=default\n", "",
       "base mode is inferred for macroblock 0, but its base macroblocks are not all intra"},
      {pcm + "layer d=1 width=48 height=48 data=intra ess=1 window=8:8:8:8\n", "", "is smaller than the base picture"},
      {pcm + "layer d=1 width=64 height=64\n", "-T 1:" + h264test::tempPath("no_twin.264"),
       "a twin stream is written only for a data=intra layer"},
      {pcm + "layer d=1 width=64 height=64 data=intra constrained_upsampling=1\n", "-y " + h264test::tempPath("cu.yuv"),
       "constrained intra up-sampling over a base of another size"},
      {"stream frames=2\nlayer d=0 width=32 height=32\nlayer d=1 width=64 height=64 data=intra\n", "",
       "whose pictures are not known"},
      {pcm + "layer d=1 width=64 height=64 data=intra base_chroma_phase=1:1\n", "", "base_chroma_phase is coded only"},
      {"stream avc_base=" + h264test::testDataPath("avc/baseline_176x144.264") +
           "\nlayer d=0 kind=avc\nlayer d=1 width=176 height=144 data=intra\n",
       "-y " + h264test::tempPath("nob.yuv"), "need the pictures of the avc_base layer (-B)"},
      {pcm + "layer d=1 width=64 height=64 data=avc\n", "", "data must be placeholder, pcm, intra, inter or interlaced"},
      {pcm + "layer d=1 width=64 height=64 data=intra mb_types=base,i8\n", "", "mb_types are base, base_res"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string path, messages;
    EXPECT_EQ(runSynth(c.description, "intra_refused", path, c.options, &messages), 1);
    // A search and not a comparison, since the tool may print more around the text; the full
    // output is shown when it is not found.
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

}  // namespace
