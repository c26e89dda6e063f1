#include "syntax/vui_tables.h"

namespace h264 {

// Table E-1 – Meaning of sample aspect ratio indicator.
const std::array<SampleAspectRatio, 17> sampleAspectRatios = {{
    {0, 0},
    {1, 1},
    {12, 11},
    {10, 11},
    {16, 11},
    {40, 33},
    {24, 11},
    {20, 11},
    {32, 11},
    {80, 33},
    {18, 11},
    {15, 11},
    {64, 33},
    {160, 99},
    {4, 3},
    {3, 2},
    {2, 1},
}};

}  // namespace h264
