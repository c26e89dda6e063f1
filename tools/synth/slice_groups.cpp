/*
 * Assigns each macroblock of a picture to a slice group and cuts the groups into slices.
 * sliceGroupMap builds the map that planSlices then reads. The slice group change cycle matters
 * only for map types 3 to 5, where it sets how many macroblocks group 0 holds. The group settings
 * are used without checks, so lists such as runLengths must cover the groups they describe.
 */
#include "slice_groups.h"

#include <algorithm>

namespace synth {

namespace {

// The groups take turns, each for its run length, until the map is full: lengths 2 and 3 over 8
// macroblocks give 0 0 1 1 1 0 0 1. The lengths must not all be zero, or i would never advance.
void interleavedMap(const SliceGroupSettings& groups, std::vector<uint8_t>& map) {
  uint32_t size = static_cast<uint32_t>(map.size());
  uint32_t i = 0;
  do {
    for (uint32_t group = 0; group < groups.numGroups && i < size; i += groups.runLengths[group++])
      for (uint32_t j = 0; j < groups.runLengths[group] && i + j < size; ++j) map[i + j] = static_cast<uint8_t>(group);
  } while (i < size);
}

// Shifts the pattern from row to row: with 2 groups and width 4, the rows are 0 1 0 1 and 1 0 1 0.
void dispersedMap(uint32_t numGroups, uint32_t width, std::vector<uint8_t>& map) {
  for (uint32_t i = 0; i < map.size(); ++i)
    map[i] = static_cast<uint8_t>(((i % width) + (((i / width) * numGroups) / 2)) % numGroups);
}

void foregroundMap(const SliceGroupSettings& groups, uint32_t width, std::vector<uint8_t>& map) {
  std::fill(map.begin(), map.end(), static_cast<uint8_t>(groups.numGroups - 1));
  // Painted from the highest rectangle down, so the lower group number wins where rectangles
  // overlap. Both corners are inclusive, and what no rectangle covers stays in the last group.
  for (int group = static_cast<int>(groups.numGroups) - 2; group >= 0; --group) {
    uint32_t top = groups.topLeft[group] / width, left = groups.topLeft[group] % width;
    uint32_t bottom = groups.bottomRight[group] / width, right = groups.bottomRight[group] % width;
    for (uint32_t y = top; y <= bottom; ++y)
      for (uint32_t x = left; x <= right; ++x) map[y * width + x] = static_cast<uint8_t>(group);
  }
}

// Grows group 0 as a spiral from the centre, clockwise when direction is false. In a 4x4 picture
// that visits (2,2), (1,2), (1,1), (2,1) first, as x and y.
void boxOutMap(bool direction, uint32_t width, uint32_t height, uint32_t unitsInGroup0, std::vector<uint8_t>& map) {
  std::fill(map.begin(), map.end(), 1);
  const int w = static_cast<int>(width), h = static_cast<int>(height), dir = direction ? 1 : 0;
  int x = (w - dir) / 2, y = (h - dir) / 2;
  int leftBound = x, topBound = y, rightBound = x, bottomBound = y;
  int xDir = dir - 1, yDir = dir;
  for (uint32_t k = 0; k < unitsInGroup0;) {
    // Clamping at the picture edges can lead back to a macroblock already taken, so only vacant
    // ones count towards unitsInGroup0.
    bool vacant = map[y * w + x] == 1;
    if (vacant) map[y * w + x] = 0;
    if (xDir == -1 && x == leftBound) {
      leftBound = std::max(leftBound - 1, 0);
      x = leftBound;
      xDir = 0;
      yDir = 2 * dir - 1;
    } else if (xDir == 1 && x == rightBound) {
      rightBound = std::min(rightBound + 1, w - 1);
      x = rightBound;
      xDir = 0;
      yDir = 1 - 2 * dir;
    } else if (yDir == -1 && y == topBound) {
      topBound = std::max(topBound - 1, 0);
      y = topBound;
      xDir = 1 - 2 * dir;
      yDir = 0;
    } else if (yDir == 1 && y == bottomBound) {
      bottomBound = std::min(bottomBound + 1, h - 1);
      y = bottomBound;
      xDir = 2 * dir - 1;
      yDir = 0;
    } else {
      x += xDir;
      y += yDir;
    }
    if (vacant) ++k;
  }
}

}  // namespace

uint32_t maxSliceGroupChangeCycle(const SliceGroupSettings& groups, uint32_t picSizeInMbs) {
  // Rounds up: 99 macroblocks at a rate of 10 give 108 / 10 = 10. The rate must be at least 1.
  return (picSizeInMbs + groups.changeRate - 1) / groups.changeRate;
}

std::vector<uint8_t> sliceGroupMap(const SliceGroupSettings& groups, uint32_t widthInMbs, uint32_t heightInMbs,
                                   uint32_t sliceGroupChangeCycle) {
  const uint32_t size = widthInMbs * heightInMbs;
  std::vector<uint8_t> map(size, 0);
  if (groups.numGroups <= 1) return map;
  // Multiplied in 64 bits and capped at the picture size, so a large cycle cannot wrap.
  const uint32_t unitsInGroup0 =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sliceGroupChangeCycle} * groups.changeRate, size));
  // Group 0 gets unitsInGroup0 macroblocks either way. With 99 macroblocks and 30 units, it takes
  // the first 30, or the last 30 when the direction flag is set.
  const uint32_t upperLeft = groups.changeDirection ? size - unitsInGroup0 : unitsInGroup0;
  const uint8_t dir = groups.changeDirection ? 1 : 0;
  switch (groups.mapType) {
    case 0:
      interleavedMap(groups, map);
      break;
    case 1:
      dispersedMap(groups.numGroups, widthInMbs, map);
      break;
    case 2:
      foregroundMap(groups, widthInMbs, map);
      break;
    case 3:
      boxOutMap(groups.changeDirection, widthInMbs, heightInMbs, unitsInGroup0, map);
      break;
    case 4:
      for (uint32_t i = 0; i < size; ++i) map[i] = i < upperLeft ? dir : 1 - dir;
      break;
    case 5: {
      // Same split as type 4, but counted down the columns.
      uint32_t k = 0;
      for (uint32_t x = 0; x < widthInMbs; ++x)
        for (uint32_t y = 0; y < heightInMbs; ++y) map[y * widthInMbs + x] = k++ < upperLeft ? dir : 1 - dir;
      break;
    }
    default:
      for (uint32_t i = 0; i < size; ++i)
        map[i] = static_cast<uint8_t>(groups.groupIds.empty() ? i % groups.numGroups : groups.groupIds[i]);
      break;
  }
  return map;
}

std::vector<SlicePlan> planSlices(const std::vector<uint8_t>& map, uint32_t numGroups, uint32_t slicesPerGroup) {
  std::vector<SlicePlan> slices;
  for (uint32_t group = 0; group < numGroups; ++group) {
    std::vector<uint32_t> mbs;
    for (uint32_t mb = 0; mb < map.size(); ++mb)
      if (map[mb] == group) mbs.push_back(mb);
    // An empty group yields no slice, so firstMb can rely on at least one macroblock.
    if (mbs.empty()) continue;
    uint32_t count = std::min<uint32_t>(slicesPerGroup, static_cast<uint32_t>(mbs.size()));
    size_t start = 0;
    for (uint32_t s = 0; s < count; ++s) {
      // Multiplying before dividing spreads the remainder: 10 macroblocks in 3 slices end at 3, 6
      // and 10.
      size_t end = mbs.size() * (s + 1) / count;
      SlicePlan slice;
      slice.sliceGroup = group;
      slice.mbs.assign(mbs.begin() + static_cast<std::ptrdiff_t>(start), mbs.begin() + static_cast<std::ptrdiff_t>(end));
      slices.push_back(std::move(slice));
      start = end;
    }
  }
  return slices;
}

}  // namespace synth
