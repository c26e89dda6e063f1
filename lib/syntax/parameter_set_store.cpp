/*
 * Keeps the sequence and picture parameter sets by id, each in its own array of shared pointers.
 * Storing replaces the entry with the same id; a picture set may be stored before its sequence
 * set, since the link between them is followed only on lookup.
 */
#include "syntax/parameter_set_store.h"

#include <utility>

#include "syntax/range_check.h"

namespace h264 {

Status ParameterSetStore::storeSps(std::shared_ptr<const SequenceParameterSet> sps) {
  if (sps == nullptr) return Failed;
  H264_RETURN_ON_ERROR(checkRange(sps->seq_parameter_set_id, 0, SpsCount - 1, "SPS: seq_parameter_set_id"));
  // The id is copied out first because the move below leaves sps empty.
  uint32_t id = sps->seq_parameter_set_id;
  sps_[id] = std::move(sps);
  return Ok;
}

Status ParameterSetStore::storePps(std::shared_ptr<const PictureParameterSet> pps) {
  if (pps == nullptr) return Failed;
  H264_RETURN_ON_ERROR(checkRange(pps->pic_parameter_set_id, 0, PpsCount - 1, "PPS: pic_parameter_set_id"));
  uint32_t id = pps->pic_parameter_set_id;
  pps_[id] = std::move(pps);
  return Ok;
}

Status ParameterSetStore::getSps(uint32_t id, std::shared_ptr<const SequenceParameterSet>& sps) const {
  // An id out of range gives null like an empty slot, so the caller's pointer is overwritten even
  // on NotAvailable.
  sps = id < SpsCount ? sps_[id] : nullptr;
  return sps != nullptr ? Ok : NotAvailable;
}

Status ParameterSetStore::getPps(uint32_t id, std::shared_ptr<const PictureParameterSet>& pps) const {
  pps = id < PpsCount ? pps_[id] : nullptr;
  return pps != nullptr ? Ok : NotAvailable;
}

Status ParameterSetStore::getPpsWithSps(uint32_t ppsId, std::shared_ptr<const PictureParameterSet>& pps,
                                        std::shared_ptr<const SequenceParameterSet>& sps) const {
  // The picture set must be found first, as it names the sequence set. If only the latter is
  // absent, pps stays filled.
  H264_RETURN_ON_ERROR(getPps(ppsId, pps));
  return getSps(pps->seq_parameter_set_id, sps);
}

void ParameterSetStore::clear() {
  for (auto& sps : sps_) sps.reset();
  for (auto& pps : pps_) pps.reset();
}

}  // namespace h264
