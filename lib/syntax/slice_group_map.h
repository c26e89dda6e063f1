#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/message_sink.h"
#include "bitstream/status.h"

namespace h264 {

// The values of the parameter sets and the slice header that decide a slice group map.
struct SliceGroupMapSettings {
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t num_slice_group_map_units_minus1 = 0;
  uint32_t run_length_minus1[8] = {};
  uint32_t top_left[8] = {};
  uint32_t bottom_right[8] = {};
  bool slice_group_change_direction_flag = false;
  uint32_t slice_group_change_rate_minus1 = 0;
  const uint32_t* slice_group_id = nullptr;  // explicit map (type 6)
  uint32_t sliceGroupIdCount = 0;            // entries behind slice_group_id

  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;
  bool field_pic_flag = false;
  uint32_t slice_group_change_cycle = 0;

  uint32_t picWidthInMbs = 0;
  uint32_t frameHeightInMbs = 0;  // frame height in macroblocks (twice the map-unit rows when not frame_mbs_only)
};

class SliceHeader;

// The settings of a slice's map: its parameter sets and slice_group_change_cycle.
SliceGroupMapSettings sliceGroupMapSettingsOf(const SliceHeader& slice);

// The macroblock-to-slice-group map of a slice (slice group map types 0 to 6 of H.264 8.2.2)
// and the iteration through the macroblocks of one slice group. With a single slice group no
// table is built: every address is in group 0 and the iteration is the raster order.
class SliceGroupMap {
 public:
  // Failed for settings no map can be built from. The allocation failures, an illegal
  // slice_group_map_type and the warning of an explicit map of another size are reported on the
  // output channel of messages; the texts say "exit", but the map only returns Failed and its
  // caller ends as on any other failure.
  Status setup(const SliceGroupMapSettings& settings, MessageSink& messages = consoleSink());

  uint32_t sliceGroupCount() const { return groupCount_; }
  uint32_t picSizeInMbs() const { return picSizeInMbs_; }
  uint32_t picSizeInMapUnits() const { return picSizeInMapUnits_; }

  int32_t sliceGroupOf(uint32_t address) const {
    if (groupCount_ == 1) return address < picSizeInMbs_ ? 0 : -1;
    return address < picSizeInMbs_ ? mbToSliceGroup_[address] : -1;
  }
  // The next higher address in the same slice group, or -1.
  int32_t nextMbAddress(uint32_t address) const {
    if (address >= picSizeInMbs_) return -1;
    if (groupCount_ == 1) return address + 1 < picSizeInMbs_ ? static_cast<int32_t>(address + 1) : -1;
    return next_[address];
  }
  // The closest lower address in the same slice group, or -1.
  int32_t previousMbAddress(uint32_t address) const;
  int32_t firstMbOfGroup(uint32_t group) const { return group < 8 ? first_[group] : -1; }
  int32_t lastMbOfGroup(uint32_t group) const { return group < 8 ? last_[group] : -1; }
  // The address reached from first by n - 1 steps of nextMbAddress, stopping at the group's last.
  int32_t mbAddressAfter(uint32_t first, uint32_t n) const;

  // Iteration positions, one per group: advanceGroup stores the next address of the group.
  int32_t advanceGroup(uint32_t address);
  int32_t groupPosition(uint32_t group) const { return group < 8 ? position_[group] : -1; }

  const std::vector<uint8_t>& mapUnitMap() const { return mapUnitToSliceGroup_; }

 private:
  Status buildMapUnits(const SliceGroupMapSettings& s, MessageSink& messages);
  void buildBoxOut(const SliceGroupMapSettings& s, uint32_t unitsInGroup0);
  void buildMbMap(const SliceGroupMapSettings& s);
  void buildIteration();

  uint32_t groupCount_ = 1;
  uint32_t picWidthInMbs_ = 0;
  uint32_t picHeightInMapUnits_ = 0;
  uint32_t picSizeInMapUnits_ = 0;
  uint32_t picSizeInMbs_ = 0;
  std::vector<uint8_t> mapUnitToSliceGroup_;
  std::vector<uint8_t> mbToSliceGroup_;
  std::vector<int32_t> next_;
  std::vector<int32_t> previous_;
  int32_t first_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int32_t last_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int32_t position_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

}  // namespace h264
