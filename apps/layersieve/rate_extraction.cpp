/*
 * Cuts a stream to a target bit rate in two passes over the same input. The first pass adds up
 * packet sizes by priority in rateTable_, which is then summed so that an entry holds the bytes of
 * its own priority and of those above it. The target, turned into bytes, gives a threshold
 * priority, and the second pass drops or writes packets against it. Both passes have to strip,
 * measure and classify packets alike, or the table would not match what is written.
 */
#include <cmath>
#include <cstdio>

#include "sieve_engine.h"
#include "sieve_output.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace sieve {

namespace {

// Priority of a refinement packet when the stream carries no priority_id values.
int levelPriority(int T, int Q) { return 71 - 8 * Q - T; }

}  // namespace

// The first packet has to be the scalability SEI message, as its frame rate turns the target into
// bytes. With removeOnly a priority is kept or dropped as a whole.
Status SieveEngine::extractAtRate(double rate, bool removeOnly) {
  auto refuse = [](const char* why) {
    std::fprintf(stderr, "rate extraction: %s\n", why);
    return h264::Failed;
  };
  // Written as a negation so that a NaN is refused too.
  if (!(rate > 0)) return refuse("the rate must be above 0");
  int top = -1;
  for (int d = 0; d < MaxDependency; ++d) {
    if (frameCount_[static_cast<size_t>(d)] > 0) top = d;
  }
  if (top < 0) return refuse("no layer has pictures");

  // Rate table: bytes per priority of the top layer's refinement packets; 65 holds what is
  // always kept, 64 the first picture's quality level 1.
  rateTable_.fill(0);
  uint64_t byLevel[8][MaxQuality] = {};
  bool priorityUsed = false;
  double frameRate = 0.0;
  int firstPictureSlices = 0;
  H264_RETURN_ON_ERROR(inspector_->start());
  for (packetIndex_ = 0;; ++packetIndex_) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool endOfStream = false;
    H264_RETURN_ON_ERROR(readPacket("rate extraction", packet, endOfStream));
    if (endOfStream) break;
    std::unique_ptr<h264::SeiMessage> sei;
    Status status = inspector_->inspect(*packet, description_, sei);
    if (status == h264::Ok && stripTrailingZeros(*packet) != h264::Ok) status = h264::Failed;
    if (status != h264::Ok) {
      reportPacketFailure("rate extraction", status, packet.get());
      releasePacket(packet);
      return status;
    }
    const PacketDescription& p = description_;
    uint64_t size = static_cast<uint64_t>(packet->size) + 4;
    releasePacket(packet);
    if (packetIndex_ == 0) {
      auto* scalable = dynamic_cast<h264::ScalableSEI*>(sei.get());
      if (scalable == nullptr) {
        return refuse("the first packet carries no scalability information");
      }
      uint32_t lastLayer = scalable->num_layers_minus1;
      frameRate = scalable->avg_frm_rate[lastLayer] / 256.0;
      rateTable_[65] = size;
      continue;
    }
    bool hadRecord = sei != nullptr;
    if (hadRecord || p.joinsNext) return refuse("the stream has SEI messages it cannot place");
    // Entries 64 and 65 have their own meaning, so a priority_id must not reach them.
    if (p.dependencyId > top || p.priorityId > 63) return refuse("a packet lies above the top layer");
    if (isAvcSlice(p.nalUnitType) && p.firstMbInSlice == 0) ++firstPictureSlices;
    if (p.dependencyId < top || p.qualityLevel == 0) {
      rateTable_[65] += size;
    } else if (p.qualityLevel == 1 && firstPictureSlices == 1 && !removeOnly) {
      rateTable_[64] += size;
    } else {
      rateTable_[static_cast<size_t>(p.priorityId)] += size;
      if (p.temporalLevel < 8) byLevel[p.temporalLevel][p.qualityLevel] += size;
      if (p.priorityId != 0) priorityUsed = true;
    }
  }
  // Without priority_id values these sizes all went to entry 0, so they are spread again by level:
  // T 0, Q 1 gives 71 - 8 - 0 = 63 and T 7, Q 1 gives 56, still above T 0, Q 2 with 55.
  if (!priorityUsed) {
    for (int j = 0; j < 64; ++j) rateTable_[static_cast<size_t>(j)] = 0;
    for (int t = 0; t < 8; ++t)
      for (int q = 1; q < MaxQuality; ++q) rateTable_[static_cast<size_t>(levelPriority(t, q))] += byLevel[t][q];
  }
  for (int j = 64; j >= 0; --j) rateTable_[static_cast<size_t>(j)] += rateTable_[static_cast<size_t>(j + 1)];
  H264_RETURN_ON_ERROR(rewindInput());

  if (!(frameRate > 0)) return refuse("the scalability information gives no frame rate");
  if (rateTable_[0] == 0) return refuse("the top layer is empty");
  // K is the number of bytes that 1 kbit/s fills over the whole stream: 300 frames at 30 per
  // second give 300 * 125 / 30 = 1250, so a rate of 500 means a target of 625000 bytes.
  double K = frameCount_[static_cast<size_t>(top)] * 125.0 / frameRate;
  double target = std::floor(K * rate);
  int threshold;
  double excess, shortfall = 0.0;
  if (target > static_cast<double>(rateTable_[65])) {
    threshold = -1;
    excess = target - static_cast<double>(rateTable_[0]);
    // Entries grow towards 0, so the first one above the target is the highest priority that does
    // not fit whole. With 500000 in entry 63 and 700000 in entry 62, a target of 625000 gives
    // threshold 62 and an excess of 125000. If no entry exceeds the target, -1 stays and nothing
    // is dropped.
    for (int j = 64; j >= 0; --j) {
      if (target < static_cast<double>(rateTable_[static_cast<size_t>(j)])) {
        threshold = j;
        excess = target - static_cast<double>(rateTable_[static_cast<size_t>(j + 1)]);
        break;
      }
    }
  } else {
    // An excess of 0 covers no packet, so the top layer loses all its refinement packets. The
    // shortfall is 0 or negative here, which makes the printed output rate come out at entry 65.
    threshold = 64;
    excess = 0.0;
    shortfall = target - static_cast<double>(rateTable_[65]);
  }
  // Without truncation nothing of the threshold priority is added: the excess goes unspent.
  if (removeOnly) {
    shortfall += excess;
    excess = 0.0;
  }

  // Output pass: refinement packets of the top layer below the threshold priority are dropped,
  // those at it are kept while the excess covers them.
  H264_RETURN_ON_ERROR(inspector_->start());
  firstPictureSlices = 0;
  Status status = h264::Ok;
  for (packetIndex_ = 0;; ++packetIndex_) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool endOfStream = false;
    status = readPacket("rate extraction", packet, endOfStream);
    if (status != h264::Ok || endOfStream) break;
    std::unique_ptr<h264::SeiMessage> sei;
    status = inspector_->inspect(*packet, description_, sei);
    if (status == h264::Ok) status = stripTrailingZeros(*packet);
    if (status != h264::Ok) {
      reportPacketFailure("rate extraction", status, packet.get());
      releasePacket(packet);
      break;
    }
    const PacketDescription& p = description_;
    bool keep = true;
    if (packetIndex_ > 0) {
      if (isAvcSlice(p.nalUnitType) && p.firstMbInSlice == 0) ++firstPictureSlices;
      int h = priorityUsed ? p.priorityId : levelPriority(p.temporalLevel, p.qualityLevel);
      // Has to mirror the first pass, which counted these packets in entry 64.
      if (p.qualityLevel == 1 && firstPictureSlices == 1 && !removeOnly) h = 64;
      if (p.dependencyId == top && p.qualityLevel > 0) {
        if (h < threshold) {
          keep = false;
        } else if (h == threshold) {
          double size = packet->size + 4.0;
          // A packet that is too large is skipped without ending the search: a later, smaller one
          // may still fit.
          keep = excess >= size;
          if (keep) excess -= size;
        }
      }
    }
    if (keep) status = writeKeptPacket(*packet);
    releasePacket(packet);
    if (status != h264::Ok) {
      reportPacketFailure("rate extraction", status, nullptr);
      break;
    }
  }
  H264_RETURN_ON_ERROR(inspector_->finish());

  int limit = threshold < 0 ? 0 : threshold;
  std::printf("minimum rate = %8.2lf kbit/s\n", rateTable_[65] / K);
  std::printf("maximum rate = %8.2lf kbit/s\n", rateTable_[0] / K);
  std::printf("\n");
  std::printf("   low limit = %8.2lf kbit/s\n", rateTable_[static_cast<size_t>(limit + 1)] / K);
  std::printf("  high limit = %8.2lf kbit/s\n", rateTable_[static_cast<size_t>(limit)] / K);
  std::printf("\n");
  std::printf(" target rate = %8.2lf kbit/s\n", target / K);
  std::printf(" output rate = %8.2lf kbit/s\n", (target - excess - shortfall) / K);
  std::printf("\n");
  return status;
}

}  // namespace sieve
