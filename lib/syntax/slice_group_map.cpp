/*
 * Works out which slice group each macroblock of a slice belongs to and links the macroblocks of a
 * group so they can be walked in both directions. setup checks the settings, derives the sizes and
 * then runs three stages in a fixed order: a map over map units, its spread over macroblocks, and
 * the links between addresses. Each stage reads the table the one before it left in the object.
 * The query methods only read the result, while advanceGroup also moves one stored position per
 * group.
 */
#include "syntax/slice_group_map.h"

#include <algorithm>
#include <new>

#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

Status SliceGroupMap::setup(const SliceGroupMapSettings& s, MessageSink& messages) {
  // All eight entries are reset even if fewer groups are in use: buildIteration fills first_ only
  // where it is still -1, so a value from an earlier setup would otherwise survive.
  for (int g = 0; g < 8; ++g) first_[g] = last_[g] = position_[g] = -1;
  if (s.num_slice_groups_minus1 > 7 || s.picWidthInMbs == 0 || s.frameHeightInMbs == 0) return Failed;
  if (!s.frame_mbs_only_flag && (s.frameHeightInMbs & 1) != 0) return Failed;
  groupCount_ = s.num_slice_groups_minus1 + 1;
  picWidthInMbs_ = s.picWidthInMbs;
  // Without frame_mbs_only_flag a map unit row stands for two macroblock rows of the frame: 36
  // macroblock rows give 18 map unit rows, which is also the height of one field.
  picHeightInMapUnits_ = s.frame_mbs_only_flag ? s.frameHeightInMbs : s.frameHeightInMbs / 2;
  picSizeInMapUnits_ = picWidthInMbs_ * picHeightInMapUnits_;
  uint32_t heightInMbs = s.field_pic_flag ? s.frameHeightInMbs / 2 : s.frameHeightInMbs;
  picSizeInMbs_ = picWidthInMbs_ * heightInMbs;

  if (groupCount_ == 1) {
    mapUnitToSliceGroup_.clear();
    mbToSliceGroup_.clear();
    first_[0] = position_[0] = 0;
    last_[0] = static_cast<int32_t>(picSizeInMbs_) - 1;
    return Ok;
  }
  H264_RETURN_ON_ERROR(buildMapUnits(s, messages));
  try {
    mbToSliceGroup_.resize(picSizeInMbs_);
    next_.resize(picSizeInMbs_);
    previous_.resize(picSizeInMbs_);
  } catch (const std::bad_alloc&) {
    messages.printOutput("cannot allocated %u bytes for MbToSliceGroupMap_, exit\n", 4 * picSizeInMbs_);
    return Failed;
  }
  buildMbMap(s);
  buildIteration();
  return Ok;
}

Status SliceGroupMap::buildMapUnits(const SliceGroupMapSettings& s, MessageSink& messages) {
  const uint32_t n = groupCount_;
  const uint32_t w = picWidthInMbs_;
  const uint32_t h = picHeightInMapUnits_;
  const uint32_t size = picSizeInMapUnits_;
  if (s.slice_group_map_type > 6) {
    messages.printOutput("Illegal slice_group_map_type %d , exit \n", static_cast<int>(s.slice_group_map_type));
    return Failed;
  }
  if (s.slice_group_map_type == 6) {
    if (s.num_slice_group_map_units_minus1 + 1 != size)
      messages.printOutput("wrong pps_.num_slice_group_map_units_minus1 for used SPS and FMO type 6");
    // An explicit map must give a group to every map unit of the picture.
    if (s.slice_group_id == nullptr || s.sliceGroupIdCount < size) return Failed;
  }
  try {
    mapUnitToSliceGroup_.assign(size, 0);
  } catch (const std::bad_alloc&) {
    messages.printOutput("cannot allocated %u bytes for MapUnitToSliceGroupMap, exit\n",
                         4 * (s.num_slice_group_map_units_minus1 + 1));
    return Failed;
  }
  uint8_t* map = mapUnitToSliceGroup_.data();
  const uint64_t changeRate = uint64_t{s.slice_group_change_rate_minus1} + 1;
  const uint32_t unitsInGroup0 =
      static_cast<uint32_t>(std::min<uint64_t>(changeRate * s.slice_group_change_cycle, size));
  const bool d = s.slice_group_change_direction_flag;
  // Types 4 and 5 give the first upperLeft units the group d and the rest the other one, so group
  // 0 always gets unitsInGroup0 units. With size 10 and 3 units, d = 0 puts group 0 at 0 to 2, and
  // d = 1 gives upperLeft 7 and puts it at 7 to 9.
  const uint32_t upperLeft = d ? size - unitsInGroup0 : unitsInGroup0;

  switch (s.slice_group_map_type) {
    case 0: {  // interleaved
      uint32_t i = 0;
      do {
        for (uint32_t group = 0; group < n && i < size; ++group) {
          // The sum is 64 bits wide because the largest 32-bit value plus 1 would wrap to 0 and i
          // would not advance. Runs of 2 and 3 over 8 units give 0 0 1 1 1 0 0 1.
          uint64_t run = uint64_t{s.run_length_minus1[group]} + 1;
          for (uint64_t j = 0; j < run && i + j < size; ++j) map[i + j] = static_cast<uint8_t>(group);
          i = static_cast<uint32_t>(std::min<uint64_t>(i + run, size));
        }
      } while (i < size);
      break;
    }
    case 1:  // dispersed
      // Each row is shifted by half the group count: with w = 4 and n = 2, row 0 is 0 1 0 1 and
      // row 1 is 1 0 1 0.
      for (uint32_t i = 0; i < size; ++i) map[i] = static_cast<uint8_t>(((i % w) + (((i / w) * n) / 2)) % n);
      break;
    case 2: {  // foreground boxes with a left-over group
      std::fill(map, map + size, static_cast<uint8_t>(n - 1));
      // Painting from the highest group down lets the lowest group number win where boxes overlap,
      // since it is written last.
      for (int32_t group = static_cast<int32_t>(n) - 2; group >= 0; --group) {
        uint32_t topLeft = s.top_left[group];
        uint32_t bottomRight = s.bottom_right[group];
        if (topLeft >= size || bottomRight >= size) return Failed;
        for (uint32_t y = topLeft / w; y <= bottomRight / w; ++y)
          for (uint32_t x = topLeft % w; x <= bottomRight % w; ++x) map[y * w + x] = static_cast<uint8_t>(group);
      }
      break;
    }
    case 3:
      buildBoxOut(s, unitsInGroup0);
      break;
    case 4:  // raster scan
      for (uint32_t i = 0; i < size; ++i) map[i] = i < upperLeft ? d : !d;
      break;
    case 5: {  // wipe: column by column
      uint32_t k = 0;
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t y = 0; y < h; ++y) map[y * w + x] = k++ < upperLeft ? d : !d;
      break;
    }
    case 6:
      for (uint32_t i = 0; i < size; ++i) {
        if (s.slice_group_id[i] >= n) return Failed;
        map[i] = static_cast<uint8_t>(s.slice_group_id[i]);
      }
      break;
  }
  return Ok;
}

// The box-out spiral of H.264 8.2.2.4: group 0 grows from the centre, clockwise or
// counter-clockwise by slice_group_change_direction_flag.
void SliceGroupMap::buildBoxOut(const SliceGroupMapSettings& s, uint32_t unitsInGroup0) {
  uint8_t* map = mapUnitToSliceGroup_.data();
  const int32_t w = static_cast<int32_t>(picWidthInMbs_);
  const int32_t h = static_cast<int32_t>(picHeightInMapUnits_);
  const int32_t d = s.slice_group_change_direction_flag ? 1 : 0;
  std::fill(map, map + picSizeInMapUnits_, uint8_t{1});
  int32_t x = (w - d) / 2;
  int32_t y = (h - d) / 2;
  int32_t leftBound = x, topBound = y, rightBound = x, bottomBound = y;
  int32_t xDir = d - 1;
  int32_t yDir = d;
  for (uint32_t k = 0; k < unitsInGroup0;) {
    // At the picture edge the walk can step onto a unit it already took. Only vacant units count
    // towards k, so such a visit does not use up the share of group 0.
    bool vacant = map[y * w + x] == 1;
    if (vacant) {
      map[y * w + x] = 0;
      ++k;
    }
    // On reaching a bound the walk pushes it out by one, clamped to the picture, and turns. In a 3
    // by 3 map with d = 0 it starts at (1,1), then takes (0,1), (0,0) and (1,0).
    if (xDir == -1 && x == leftBound) {
      leftBound = std::max(leftBound - 1, 0);
      x = leftBound;
      xDir = 0;
      yDir = 2 * d - 1;
    } else if (xDir == 1 && x == rightBound) {
      rightBound = std::min(rightBound + 1, w - 1);
      x = rightBound;
      xDir = 0;
      yDir = 1 - 2 * d;
    } else if (yDir == -1 && y == topBound) {
      topBound = std::max(topBound - 1, 0);
      y = topBound;
      xDir = 1 - 2 * d;
      yDir = 0;
    } else if (yDir == 1 && y == bottomBound) {
      bottomBound = std::min(bottomBound + 1, h - 1);
      y = bottomBound;
      xDir = 2 * d - 1;
      yDir = 0;
    } else {
      x += xDir;
      y += yDir;
    }
  }
}

void SliceGroupMap::buildMbMap(const SliceGroupMapSettings& s) {
  const uint32_t w = picWidthInMbs_;
  // In an MBAFF frame two successive addresses form a pair and share a unit. In other frames with
  // paired rows the unit lies at half the row: with w = 4, address 13 is row 3, column 1, and maps
  // to unit 1 * 4 + 1 = 5.
  for (uint32_t i = 0; i < picSizeInMbs_; ++i) {
    uint32_t unit;
    if (s.frame_mbs_only_flag || s.field_pic_flag)
      unit = i;
    else if (s.mb_adaptive_frame_field_flag)
      unit = i / 2;
    else
      unit = (i / (2 * w)) * w + (i % w);
    mbToSliceGroup_[i] = mapUnitToSliceGroup_[unit];
  }
}

void SliceGroupMap::buildIteration() {
  int32_t lastSeen[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (uint32_t i = 0; i < picSizeInMbs_; ++i) {
    uint8_t g = mbToSliceGroup_[i];
    previous_[i] = lastSeen[g];
    if (lastSeen[g] >= 0) next_[lastSeen[g]] = static_cast<int32_t>(i);
    if (first_[g] < 0) first_[g] = static_cast<int32_t>(i);
    lastSeen[g] = static_cast<int32_t>(i);
  }
  for (int g = 0; g < 8; ++g) {
    last_[g] = lastSeen[g];
    // The last macroblock of a group has no successor to set its link, and resize may have kept an
    // old value there, so the chain is ended here.
    if (lastSeen[g] >= 0) next_[lastSeen[g]] = -1;
    position_[g] = first_[g];
  }
}

int32_t SliceGroupMap::previousMbAddress(uint32_t address) const {
  if (address >= picSizeInMbs_) return -1;
  if (groupCount_ == 1) return static_cast<int32_t>(address) - 1;
  return previous_[address];
}

int32_t SliceGroupMap::mbAddressAfter(uint32_t first, uint32_t n) const {
  if (first >= picSizeInMbs_) return -1;
  int32_t address = static_cast<int32_t>(first);
  // Both n = 0 and n = 1 return first itself, as no step is taken.
  for (uint32_t step = 1; step < n; ++step) {
    int32_t following = nextMbAddress(static_cast<uint32_t>(address));
    if (following < 0) break;
    address = following;
  }
  return address;
}

int32_t SliceGroupMap::advanceGroup(uint32_t address) {
  int32_t group = sliceGroupOf(address);
  if (group < 0) return -1;
  int32_t following = nextMbAddress(address);
  // After the group's last macroblock the position becomes -1.
  position_[group] = following;
  return following;
}

SliceGroupMapSettings sliceGroupMapSettingsOf(const SliceHeader& slice) {
  const SequenceParameterSet& sps = *slice.sps();
  const PictureParameterSet& pps = *slice.pps();
  SliceGroupMapSettings s;
  s.num_slice_groups_minus1 = pps.num_slice_groups_minus1;
  s.slice_group_map_type = pps.slice_group_map_type;
  s.num_slice_group_map_units_minus1 = pps.num_slice_group_map_units_minus1;
  for (int i = 0; i < 8; ++i) {
    s.run_length_minus1[i] = pps.run_length_minus1[i];
    s.top_left[i] = pps.top_left[i];
    s.bottom_right[i] = pps.bottom_right[i];
  }
  s.slice_group_change_direction_flag = pps.slice_group_change_direction_flag;
  s.slice_group_change_rate_minus1 = pps.slice_group_change_rate_minus1;
  // The settings only borrow this array, so the picture parameter set must outlive their use.
  s.slice_group_id = pps.slice_group_id.empty() ? nullptr : pps.slice_group_id.data();
  s.sliceGroupIdCount = static_cast<uint32_t>(pps.slice_group_id.size());
  s.frame_mbs_only_flag = sps.frame_mbs_only_flag;
  s.mb_adaptive_frame_field_flag = sps.mb_adaptive_frame_field_flag;
  s.field_pic_flag = slice.field_pic_flag;
  s.slice_group_change_cycle = slice.slice_group_change_cycle;
  s.picWidthInMbs = sps.frameWidthInMbs;
  s.frameHeightInMbs = sps.frameHeightInMbs;
  return s;
}

}  // namespace h264
