#pragma once

namespace h264 {

struct Picture;

// Fills the margins of a decoded frame with copies of its outermost samples (32 luma columns
// and 64 luma rows on each side, 16 and 32 for chroma), so that motion compensation may read
// anywhere inside the clamped vector range without tests per sample.
void extendBorders(const Picture& frame);

}  // namespace h264
