#pragma once
// Pictures, reference formulas and a small slice context for the motion tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace motiontest {

using namespace h264;

// An 8-bit 4:2:0 picture with the decoder's margins (32 luma columns, 64 luma rows; half for
// chroma), filled by edge replication.
class TestPicture {
 public:
  static constexpr int MarginX = 32;
  static constexpr int MarginY = 64;

  TestPicture(int width, int height) : width_(width), height_(height) {
    lumaStride_ = width + 2 * MarginX;
    chromaStride_ = width / 2 + MarginX;
    luma_.assign(static_cast<size_t>(lumaStride_) * (height + 2 * MarginY), 0);
    cb_.assign(static_cast<size_t>(chromaStride_) * (height / 2 + MarginY), 0);
    cr_ = cb_;
    view.luma = luma_.data() + MarginY * lumaStride_ + MarginX;
    view.cb = cb_.data() + (MarginY / 2) * chromaStride_ + MarginX / 2;
    view.cr = cr_.data() + (MarginY / 2) * chromaStride_ + MarginX / 2;
    view.lumaStride = lumaStride_;
    view.chromaStride = chromaStride_;
    view.width = width;
    view.height = height;
    view.pocSet = true;
  }

  void fillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) view.luma[y * lumaStride_ + x] = static_cast<uint8_t>(rng());
    for (int y = 0; y < height_ / 2; ++y)
      for (int x = 0; x < width_ / 2; ++x) {
        view.cb[y * chromaStride_ + x] = static_cast<uint8_t>(rng());
        view.cr[y * chromaStride_ + x] = static_cast<uint8_t>(rng());
      }
    extendBorders();
  }

  void fill(uint8_t y, uint8_t cb, uint8_t cr) {
    std::fill(luma_.begin(), luma_.end(), y);
    std::fill(cb_.begin(), cb_.end(), cb);
    std::fill(cr_.begin(), cr_.end(), cr);
  }

  // Samples at any position, coordinates clipped into the picture (what unrestricted vectors see).
  int luma(int x, int y) const { return view.luma[clampTo(y, height_) * lumaStride_ + clampTo(x, width_)]; }
  int chroma(int component, int x, int y) const {
    const uint8_t* plane = component == 0 ? view.cb : view.cr;
    return plane[clampTo(y, height_ / 2) * chromaStride_ + clampTo(x, width_ / 2)];
  }

  Picture view;

 private:
  static int clampTo(int v, int size) { return std::clamp(v, 0, size - 1); }
  static void extendPlane(uint8_t* origin, int stride, int width, int height, int marginX, int marginY) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = origin + y * stride;
      for (int x = 1; x <= marginX; ++x) {
        row[-x] = row[0];
        row[width - 1 + x] = row[width - 1];
      }
    }
    for (int y = 1; y <= marginY; ++y) {
      std::copy(origin - marginX, origin - marginX + stride, origin - marginX - y * stride);
      std::copy(origin + (height - 1) * stride - marginX, origin + (height - 1) * stride - marginX + stride,
                origin + (height - 1 + y) * stride - marginX);
    }
  }
  void extendBorders() {
    extendPlane(view.luma, lumaStride_, width_, height_, MarginX, MarginY);
    extendPlane(view.cb, chromaStride_, width_ / 2, height_ / 2, MarginX / 2, MarginY / 2);
    extendPlane(view.cr, chromaStride_, width_ / 2, height_ / 2, MarginX / 2, MarginY / 2);
  }

  int width_;
  int height_;
  int lumaStride_;
  int chromaStride_;
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> cb_;
  std::vector<uint8_t> cr_;
};

inline int clip1(int v) { return std::clamp(v, 0, 255); }

// Luma sample at integer position (x, y) plus quarter fractions, straight from the standard's
// formulas (the centre from the vertical intermediates, the other way round from the kernels).
inline int referenceLuma(const TestPicture& p, int x, int y, int xFrac, int yFrac) {
  auto tap = [](int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; };
  auto b1 = [&](int yy) {
    return tap(p.luma(x - 2, yy), p.luma(x - 1, yy), p.luma(x, yy), p.luma(x + 1, yy), p.luma(x + 2, yy),
               p.luma(x + 3, yy));
  };
  auto h1 = [&](int xx) {
    return tap(p.luma(xx, y - 2), p.luma(xx, y - 1), p.luma(xx, y), p.luma(xx, y + 1), p.luma(xx, y + 2),
               p.luma(xx, y + 3));
  };
  const int G = p.luma(x, y), H = p.luma(x + 1, y), M = p.luma(x, y + 1);
  const int b = clip1((b1(y) + 16) >> 5);
  const int s = clip1((b1(y + 1) + 16) >> 5);
  const int h = clip1((h1(x) + 16) >> 5);
  const int m = clip1((h1(x + 1) + 16) >> 5);
  const int j1 = tap(h1(x - 2), h1(x - 1), h1(x), h1(x + 1), h1(x + 2), h1(x + 3));
  const int j = clip1((j1 + 512) >> 10);
  auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
  const int table[4][4] = {
      // [xFrac][yFrac], Table 8-12
      {G, avg(G, h), h, avg(M, h)},
      {avg(G, b), avg(b, h), avg(h, j), avg(h, s)},
      {b, avg(b, j), j, avg(j, s)},
      {avg(H, b), avg(b, m), avg(j, m), avg(m, s)},
  };
  return table[xFrac][yFrac];
}

inline int referenceChroma(const TestPicture& p, int component, int x, int y, int xFrac, int yFrac) {
  return ((8 - xFrac) * (8 - yFrac) * p.chroma(component, x, y) + xFrac * (8 - yFrac) * p.chroma(component, x + 1, y) +
          (8 - xFrac) * yFrac * p.chroma(component, x, y + 1) + xFrac * yFrac * p.chroma(component, x + 1, y + 1) +
          32) >>
         6;
}

// Unweighted prediction of a luma and its chroma block for an unrestricted vector.
struct ReferenceBlock {
  int luma[16][16];
  int chroma[2][8][8];
};
inline void referencePrediction(const TestPicture& p, int x0, int y0, int width, int height, Mv mv,
                                ReferenceBlock& out) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out.luma[y][x] = referenceLuma(p, x0 + x + (mv.x >> 2), y0 + y + (mv.y >> 2), mv.x & 3, mv.y & 3);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x)
        out.chroma[c][y][x] =
            referenceChroma(p, c, x0 / 2 + x + (mv.x >> 3), y0 / 2 + y + (mv.y >> 3), mv.x & 7, mv.y & 7);
}

// One slice of a small picture: parameter sets, header, the macroblocks of the current picture
// and reference pictures with their lists.
class SliceContext {
 public:
  SliceContext(int widthInMbs, int heightInMbs, uint32_t sliceType) : widthInMbs(widthInMbs), heightInMbs(heightInMbs) {
    auto sps = std::make_shared<SequenceParameterSet>();
    sps->frameWidthInMbs = widthInMbs;
    sps->frameHeightInMbs = heightInMbs;
    sps->direct_8x8_inference_flag = true;
    sps_ = sps;
    auto pps = std::make_shared<PictureParameterSet>();
    pps_ = pps;
    slice = std::make_unique<SliceHeader>(sps, pps);
    slice->slice_type = sliceType;
    slice->nal_unit_type = 1;
    current = std::make_unique<TestPicture>(16 * widthInMbs, 16 * heightInMbs);
    current->view.uid = 1000;
    current->view.mbData = &control;
    EXPECT_EQ(control.initPicture(widthInMbs, heightInMbs, false), Ok);
  }

  SequenceParameterSet& sps() { return *sps_; }
  PictureParameterSet& pps() { return *pps_; }

  // A reference picture appended to a list (the same picture may be in both lists).
  TestPicture& addReference(int list, int32_t poc, uint32_t seed = 1) {
    pictures_.push_back(std::make_unique<TestPicture>(16 * widthInMbs, 16 * heightInMbs));
    TestPicture& p = *pictures_.back();
    p.fillRandom(seed);
    p.view.poc = poc;
    p.view.uid = 1 + pictures_.size();
    lists.entries[list][lists.size[list]++] = &p.view;
    return p;
  }
  void addExisting(int list, const Picture& picture) { lists.entries[list][lists.size[list]++] = &picture; }
  // The test picture behind a view of this context, null for others.
  const TestPicture* pictureOf(const Picture* view) const {
    for (const auto& p : pictures_)
      if (&p->view == view) return p.get();
    return nullptr;
  }

  // The macroblocks of the first picture of list 1 (co-located data), all intra until set.
  MbDataControl& colocatedControl(Picture& picture) {
    colocated_ = std::make_unique<MbDataControl>();
    EXPECT_EQ(colocated_->initPicture(widthInMbs, heightInMbs, false), Ok);
    for (uint32_t i = 0; i < colocated_->count(); ++i) colocated_->mb(i).mbMode = IntraNxN;
    picture.mbData = colocated_.get();
    return *colocated_;
  }

  void startParse() { ASSERT_EQ(control.initSlice(*slice, MbPass::Parse), Ok); }
  // The record of the macroblock at (row, column), touched by this slice.
  MacroblockData& parseMb(int row, int column) {
    MbAccess* access = nullptr;
    EXPECT_EQ(control.initMb(row, column, access), Ok);
    return *access->current;
  }
  void startDecode() { ASSERT_EQ(control.initSlice(*slice, MbPass::Decode), Ok); }
  MbAccess& decodeMb(int row, int column) {
    MbAccess* access = nullptr;
    EXPECT_EQ(control.initMb(row, column, access), Ok);
    return *access;
  }

  int widthInMbs;
  int heightInMbs;
  std::unique_ptr<SliceHeader> slice;
  MbDataControl control;
  std::unique_ptr<TestPicture> current;
  ReferenceLists lists;

 private:
  std::shared_ptr<SequenceParameterSet> sps_;
  std::shared_ptr<PictureParameterSet> pps_;
  std::vector<std::unique_ptr<TestPicture>> pictures_;
  std::unique_ptr<MbDataControl> colocated_;
};

// Parsed motion of a 16x16 (or other) inter macroblock.
inline void setInter(MacroblockData& mb, int32_t mode, uint16_t listUsage) {
  mb.mbMode = mode;
  mb.listUsage = listUsage;
  mb.skipFlag = false;
  for (int list = 0; list < 2; ++list) {
    mb.motion[list]->clear(-1);
    mb.mvd[list]->clear();
  }
}
inline void setRefIdx(MacroblockData& mb, int list, int8_t storedRefIdx) {
  for (int k = 0; k < 4; ++k) mb.motion[list]->refIdx[k] = storedRefIdx;
}
inline void setMvd(MacroblockData& mb, int list, Mv mvd) {
  for (Mv& v : mb.mvd[list]->mvd) v = mvd;
}
// Final motion of an already decoded neighbour: one vector and reference for the whole macroblock.
inline void setDecodedMotion(MacroblockData& mb, int list, int8_t storedRefIdx, Mv mv) {
  mb.mbMode = Inter16x16;
  mb.skipFlag = false;
  mb.listUsage = static_cast<uint16_t>(mb.listUsage | (0x1111 << list));
  for (Mv& v : mb.motion[list]->mv) v = mv;
  setRefIdx(mb, list, storedRefIdx);
}

}  // namespace motiontest
