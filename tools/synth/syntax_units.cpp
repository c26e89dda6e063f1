#include "syntax_units.h"

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"

namespace synth {

class LayerSyntax {
 public:
  std::shared_ptr<h264::SequenceParameterSet> sps;
  std::shared_ptr<h264::PictureParameterSet> pps;
  std::vector<uint8_t> spsBytes;
  std::vector<uint8_t> ppsBytes;
};

namespace {

void fillSps(const ParameterSetSpec& spec, h264::SequenceParameterSet& sps) {
  sps.profile_idc = spec.profile;
  sps.constrained_set0_flag = spec.profile == 66;
  sps.level_idc = spec.level;
  sps.seq_parameter_set_id = spec.spsId;
  sps.log2MaxFrameNum = spec.log2MaxFrameNum;
  sps.pic_order_cnt_type = 0;
  sps.log2MaxPicOrderCntLsb = spec.log2MaxPocLsb;
  sps.num_ref_frames = spec.numRefFrames;
  sps.gaps_in_frame_num_value_allowed_flag = spec.gapsAllowed;
  sps.frameWidthInMbs = spec.widthInMbs;
  sps.frameHeightInMbs = spec.heightInMbs;
  sps.frame_mbs_only_flag = true;
  sps.direct_8x8_inference_flag = true;
  // Progressive refinement: one vector mode with single-coefficient grouping.
  sps.fgs_info_present = true;
  sps.numVectorModes = 1;
}

void fillPps(const ParameterSetSpec& spec, h264::PictureParameterSet& pps) {
  pps.pic_parameter_set_id = spec.ppsId;
  pps.seq_parameter_set_id = spec.spsId;
  const SliceGroupSettings& groups = spec.sliceGroups;
  pps.num_slice_groups_minus1 = groups.numGroups - 1;
  pps.slice_group_map_type = groups.mapType;
  for (uint32_t i = 0; i < groups.runLengths.size() && i < h264::PictureParameterSet::MaxSliceGroups; ++i)
    pps.run_length_minus1[i] = groups.runLengths[i] - 1;
  for (uint32_t i = 0; i < groups.topLeft.size() && i < h264::PictureParameterSet::MaxSliceGroups; ++i) {
    pps.top_left[i] = groups.topLeft[i];
    pps.bottom_right[i] = groups.bottomRight[i];
  }
  pps.slice_group_change_direction_flag = groups.changeDirection;
  pps.slice_group_change_rate_minus1 = groups.changeRate - 1;
  const uint32_t mbs = spec.widthInMbs * spec.heightInMbs;
  pps.num_slice_group_map_units_minus1 = mbs - 1;
  pps.slice_group_id.clear();
  if (groups.numGroups > 1 && groups.mapType == 6)
    for (uint32_t i = 0; i < mbs; ++i)
      pps.slice_group_id.push_back(groups.groupIds.empty() ? i % groups.numGroups : groups.groupIds[i]);
  pps.numRefIdxL0Active = 1;
  pps.numRefIdxL1Active = 1;
  pps.picInitQp = static_cast<uint32_t>(spec.qp);
  pps.deblocking_filter_parameters_present_flag = true;
  pps.redundant_pic_cnt_present_flag = spec.redundantPicCnt;
}

}  // namespace

std::shared_ptr<LayerSyntax> makeLayerSyntax(const ParameterSetSpec& spec, std::string& error) {
  auto syntax = std::make_shared<LayerSyntax>();
  if (h264::SequenceParameterSet::create(syntax->sps) != h264::Ok ||
      h264::PictureParameterSet::create(syntax->pps) != h264::Ok) {
    error = "out of memory";
    return nullptr;
  }
  fillSps(spec, *syntax->sps);
  fillPps(spec, *syntax->pps);
  if (syntax->sps->writeNalUnit(syntax->spsBytes) != h264::Ok) {
    error = "the sequence parameter set writer refused layer SPS " + std::to_string(spec.spsId);
    return nullptr;
  }
  if (syntax->pps->writeNalUnit(syntax->ppsBytes) != h264::Ok) {
    error = "the picture parameter set writer refused PPS " + std::to_string(spec.ppsId);
    return nullptr;
  }
  return syntax;
}

const std::vector<uint8_t>& spsUnit(const LayerSyntax& syntax) { return syntax.spsBytes; }
const std::vector<uint8_t>& ppsUnit(const LayerSyntax& syntax) { return syntax.ppsBytes; }

bool readSpsSummary(const std::vector<uint8_t>& unit, uint32_t& widthInMbs, uint32_t& heightInMbs, uint32_t& profile,
                    uint32_t& level, uint32_t& id) {
  std::vector<uint8_t> payload(unit.begin() + 1, unit.end());
  const uint32_t size = h264::removeEmulationPrevention(payload.data(), static_cast<uint32_t>(payload.size()));
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader reader;
  if (bits.init(payload.data(), h264::payloadBitLength(payload.data(), size)) != h264::Ok ||
      reader.init(&bits) != h264::Ok)
    return false;
  std::shared_ptr<h264::SequenceParameterSet> sps;
  if (h264::SequenceParameterSet::create(sps) != h264::Ok || sps->read(reader, h264::NalType::Sps) != h264::Ok)
    return false;
  if (!sps->frame_mbs_only_flag) return false;
  widthInMbs = sps->frameWidthInMbs;
  heightInMbs = sps->frameHeightInMbs;
  profile = sps->profile_idc;
  level = sps->level_idc;
  id = sps->seq_parameter_set_id;
  return id < 32;
}

}  // namespace synth
