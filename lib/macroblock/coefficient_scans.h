#pragma once
#include <cstdint>

namespace h264 {

// Where coefficient i of a block goes, relative to the block's first entry in the
// CoefficientStore, for one scan (frame or field).
struct ScanPositions {
  uint16_t luma4x4[16];          // 16-coefficient 4x4 blocks
  uint16_t ac[15];               // Intra16x16 AC and chroma AC: scan positions 1..15
  uint16_t lumaDc[16];           // Intra16x16 DC: entry 0 of the luma 4x4 block at the scan position
  uint16_t chromaDc[4];          // entry 0 of chroma block c
  uint16_t luma8x8[64];          // an 8x8 block read whole: 8x8 scan position i
  uint16_t luma8x8Parts[4][16];  // coefficient i of interleaved 4x4 part j: 8x8 scan position 4i + j
};

// The positions of the frame and the field scans, built from the inverse scan tables.
struct CoefficientScans {
  CoefficientScans();
  const ScanPositions& of(bool fieldCoded) const { return fieldCoded ? field : frame; }

  ScanPositions frame;
  ScanPositions field;
};

}  // namespace h264
