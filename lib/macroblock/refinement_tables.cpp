/*
 * Holds the constant prefix codes for groups of three refinement symbols and groups of four block
 * flags. The index of an entry is the decoded value itself, so reordering a row changes what the
 * bits mean.
 */
#include "macroblock/refinement_tables.h"

namespace h264 {

// Index x = 9 s0 + 3 s1 + s2 of the symbol group; {code, length}.
// clang-format off
const RefinementVlcCode kRefinementGroupCodes[2][kRefinementGroupCodeCount] = {
    {{1, 1},  {3, 4},  {5, 5},  {3, 3},  {5, 6},  {5, 8},  {4, 5},  {5, 7},  {5, 9},
     {2, 3},  {4, 6},  {4, 8},  {3, 6},  {4, 9},  {3, 10}, {4, 7},  {2, 10}, {3, 12},
     {3, 5},  {3, 7},  {3, 9},  {3, 8},  {1, 10}, {2, 12}, {2, 9},  {1, 12}, {0, 12}},
    {{1, 1},  {7, 5},  {6, 5},  {7, 4},  {9, 7},  {8, 7},  {6, 4},  {7, 7},  {9, 6},
     {5, 4},  {6, 7},  {5, 7},  {8, 6},  {7, 8},  {6, 8},  {7, 6},  {5, 8},  {4, 8},
     {4, 4},  {4, 7},  {6, 6},  {5, 6},  {3, 8},  {2, 8},  {5, 5},  {1, 8},  {0, 8}},
};

// Value 4, where just the second block's flag is set, has {12, 4}: the bits 1100.
const RefinementVlcCode kBlockFlagGroupCodes[kBlockFlagGroupCodeCount] = {
    {0, 1},   {4, 3},   {5, 3},   {28, 5},  {12, 4},  {29, 5},  {60, 6},  {252, 8},
    {13, 4},  {61, 6},  {124, 7}, {253, 8}, {125, 7}, {254, 8}, {510, 9}, {511, 9},
};
// clang-format on

}  // namespace h264
