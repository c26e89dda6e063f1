#pragma once
#include <cstdint>
#include <memory>

#include "bitstream/status.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {

// The parameter sets received so far, filed by id: SPS 0..31, PPS 0..255. A set stored under an
// id replaces the one before it; headers that hold the old set keep it alive.
class ParameterSetStore {
 public:
  static constexpr uint32_t SpsCount = 32;
  static constexpr uint32_t PpsCount = 256;

  // InvalidSyntax for an id outside the store's range, Failed for a null set.
  Status storeSps(std::shared_ptr<const SequenceParameterSet> sps);
  Status storePps(std::shared_ptr<const PictureParameterSet> pps);

  // NotAvailable when no set has that id.
  Status getSps(uint32_t id, std::shared_ptr<const SequenceParameterSet>& sps) const;
  Status getPps(uint32_t id, std::shared_ptr<const PictureParameterSet>& pps) const;
  // The PPS of that id with its SPS; NotAvailable when either is missing.
  Status getPpsWithSps(uint32_t ppsId, std::shared_ptr<const PictureParameterSet>& pps,
                       std::shared_ptr<const SequenceParameterSet>& sps) const;

  const SequenceParameterSet* sps(uint32_t id) const { return id < SpsCount ? sps_[id].get() : nullptr; }
  const PictureParameterSet* pps(uint32_t id) const { return id < PpsCount ? pps_[id].get() : nullptr; }

  void clear();

 private:
  std::shared_ptr<const SequenceParameterSet> sps_[SpsCount];
  std::shared_ptr<const PictureParameterSet> pps_[PpsCount];
};

}  // namespace h264
