#pragma once
#include <cstdint>

namespace h264 {

// Table 8-16, the edge thresholds alpha' per indexA and beta' per indexB (0..51).
extern const uint8_t kDeblockAlpha[52];
extern const uint8_t kDeblockBeta[52];

// Table 8-17, tC0' per [indexA 0..51][bS - 1] for bS 1..3 (bS 4 filters without tC0).
extern const uint8_t kDeblockTc0[52][3];

}  // namespace h264
