/*
 * Makes up the samples and macroblock records of a picture whose data is lost. Samples and records
 * are written separately, so a picture without reference needs both the grey fill and the record
 * pass. Each record pass starts the slice before it visits the macroblocks in address order, and
 * returns at the first error with the later records unwritten. The reordering check only edits the
 * slice header, so it must run before reference lists are built from it.
 */
#include "decoder/concealed_pictures.h"

#include <algorithm>

#include "syntax/slice_header.h"

namespace h264 {

namespace {

constexpr uint8_t MidGrey = 128;

void fillPlane(uint8_t* plane, int32_t stride, int32_t width, int32_t height) {
  // The row offset is computed in pointer width, so a large plane cannot overflow 32 bits.
  for (int32_t y = 0; y < height; ++y) std::fill_n(plane + static_cast<intptr_t>(y) * stride, width, MidGrey);
}

}  // namespace

void fillMidGrey(const TexturePlanes& picture) {
  if (picture.empty()) return;
  fillPlane(picture.luma, picture.lumaStride, picture.width, picture.height);
  fillPlane(picture.cb, picture.chromaStride, picture.width / 2, picture.height / 2);
  fillPlane(picture.cr, picture.chromaStride, picture.width / 2, picture.height / 2);
}

Status markConcealedMacroblocks(MbDataControl& control, const SliceHeader& slice, const Picture* reference) {
  H264_RETURN_ON_ERROR(control.initSlice(slice, MbPass::Parse));
  const uint32_t count = slice.picSizeInMbs();
  for (uint32_t address = 0; address < count; ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    MacroblockData& mb = *access->current;
    // Clamped before the cast, since a negative QP would wrap to a large value in eight bits.
    mb.qp = static_cast<uint8_t>(std::clamp(slice.sliceQp(), 0, 51));
    mb.skipFlag = reference != nullptr;
    if (reference == nullptr) {
      mb.mbMode = IntraPcm;
      for (MotionData* motion : mb.motion) motion->clear(-1);
      continue;
    }
    mb.mbMode = Skip;
    mb.listUsage = 0x1111;
    mb.motion[0]->clear(1);
    mb.motion[1]->clear(-1);
    for (int k = 0; k < 4; ++k) {
      // The reference is stored directly, as pointer and uid, because no reference index is parsed
      // for these records.
      mb.motion[0]->refPic[k] = reference;
      mb.motion[0]->refPicUid[k] = reference->uid;
    }
  }
  return Ok;
}

Status markSkippedMacroblocks(MbDataControl& control, const SliceHeader& slice) {
  H264_RETURN_ON_ERROR(control.initSlice(slice, MbPass::Parse));
  const uint32_t count = slice.picSizeInMbs();
  for (uint32_t address = 0; address < count; ++address) {
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    MacroblockData& mb = *access->current;
    mb.qp = static_cast<uint8_t>(std::clamp(slice.sliceQp(), 0, 51));
    mb.mbMode = Skip;
    mb.skipFlag = true;
  }
  return Ok;
}

void dropUnmetReordering(SliceHeader& slice, const std::function<bool(uint32_t frameNum)>& held) {
  RefPicListReordering& reordering = slice.reordering[0];
  if (!reordering.ref_pic_list_reordering_flag || slice.sps() == nullptr) return;
  const int64_t maxFrameNum = slice.sps()->maxFrameNum();
  // Each command counts from the result of the one before; only the first starts at this slice's
  // frame_num.
  int64_t predicted = slice.frame_num;
  for (uint32_t i = 0; i < reordering.commandCount && i < RefPicListReordering::MaxCommands; ++i) {
    const RefPicListReordering::Command& command = reordering.commands[i];
    // Values above 1 do not name a short-term picture by frame_num difference, so the check ends
    // there and keeps the reordering.
    if (command.remapping_of_pic_nums_idc > 1) break;
    const int64_t step = int64_t{command.value} + 1;
    // The second modulo brings negative results back into range: with maxFrameNum 16, frame_num 0
    // and value 0, subtracting gives -1, which becomes 15.
    predicted = (((predicted + (command.remapping_of_pic_nums_idc == 0 ? -step : step)) % maxFrameNum) + maxFrameNum) %
                maxFrameNum;
    if (!held(static_cast<uint32_t>(predicted))) {
      // One missing picture discards all commands, including those already found held.
      reordering = RefPicListReordering{};
      return;
    }
  }
}

}  // namespace h264
