/*
 * One routine fills both position sets at construction; only the scan tables passed in differ.
 */
#include "macroblock/coefficient_scans.h"

#include "syntax/scan_tables.h"

namespace h264 {

namespace {

void buildScanPositions(ScanPositions& p, const uint8_t* scan4x4, const uint8_t* scan8x8) {
  for (int i = 0; i < 16; ++i) {
    p.luma4x4[i] = scan4x4[i];
    // Scan value 4 becomes 64, the first entry of luma block 4.
    p.lumaDc[i] = static_cast<uint16_t>(16 * scan4x4[i]);
    if (i > 0) p.ac[i - 1] = scan4x4[i];
    // Part 1 takes scan positions 1, 5, 9 up to 61.
    for (int j = 0; j < 4; ++j) p.luma8x8Parts[j][i] = scan8x8[4 * i + j];
  }
  // Independent of the scan: 0, 16, 32, 48.
  for (int c = 0; c < 4; ++c) p.chromaDc[c] = static_cast<uint16_t>(16 * c);
  for (int i = 0; i < 64; ++i) p.luma8x8[i] = scan8x8[i];
}

}  // namespace

CoefficientScans::CoefficientScans() {
  buildScanPositions(frame, zigzagScan4x4.data(), zigzagScan8x8.data());
  buildScanPositions(field, fieldScan4x4.data(), fieldScan8x8.data());
}

}  // namespace h264
