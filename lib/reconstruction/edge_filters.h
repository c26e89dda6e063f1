#pragma once
#include <cstddef>
#include <cstdint>

namespace h264 {

// The sample filters of one edge of 8-bit samples. q0 points at the first q0 sample of the
// edge, across is the step from p0 to q0 (1 for vertical edges, the stride for horizontal
// ones), along the step to the next sample line. bs holds the strengths of the four 4x4
// blocks along the edge (luma: four lines each; chroma: two lines each); indexA and indexB
// are the clipped table indices of the edge.
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB);
void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB);

// One sample line across an edge of strength bs (1 to 4), for the edges of MBAFF frames whose
// lines meet different macroblocks: q0 points at its q0 sample, across as above.
void filterLumaLine(uint8_t* q0, ptrdiff_t across, int32_t bs, int32_t indexA, int32_t indexB);
void filterChromaLine(uint8_t* q0, ptrdiff_t across, int32_t bs, int32_t indexA, int32_t indexB);

// The plain C++ versions of the two edge filters, which the SSE2 ones match sample for sample.
namespace portable {
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB);
void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB);
}  // namespace portable

}  // namespace h264
