/*
 * Copies the selected packets of the stream to the output, shortening some of them to meet a rate
 * or a fractional quality. The selection is either one layer, given by number or found from a
 * target rate, or separate limits on D, T and Q. It needs the layer rates and prFlag_ from the
 * analysis. In layer mode the limits take effect only when the scalability message is read,
 * because Dsel, Tsel and Qsel are set there. Prefix units wait in heldPrefix until the following
 * AVC slice is kept or dropped.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "sieve_engine.h"
#include "sieve_output.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace sieve {

namespace {

constexpr uint32_t NoRateTarget = 0xFFFFFFFFu;
constexpr uint32_t NoLimit = 0xFFFFFFFFu;

// Target rates are converted like the C conversion of a double to a 32-bit unsigned value;
// the default 2^32 - 1 and anything beyond stay "none".
uint32_t rateToInt(double rate) {
  // Written as a negated test so that NaN gives 0 as well; converting NaN or an out-of-range
  // double to an integer is undefined.
  if (!(rate >= 0.0)) return 0;
  if (rate >= 4294967295.0) return NoRateTarget;
  return static_cast<uint32_t>(rate);
}

// The cut point of a chain of progressive-refinement fragments becomes the chain's last one.
void markLastFragment(h264::PacketBase& fragment) {
  if (fragment.size >= 4) fragment.data[3] |= 0x08;
}

}  // namespace

Status SieveEngine::extractLayers() {
  const SieveOptions& o = *options_;
  const int layers = numLayersMinus1_ + 1;
  const bool layerMode = o.dependencyLimit == -1 && o.temporalLimit == -1 && std::ceil(o.qualityLimit) == 10.0;
  const uint32_t Qint = ceilToUnsigned(o.qualityLimit);
  double qFrac = o.qualityLimit;
  // A limit of 1.5 gives Qint 2 and a fractional cut of quality 2, while 2.0 gives no cut. Layer
  // mode has Qint 10, so this cut and the one by rate below never act together.
  const bool fractionalQ = std::ceil(Qint - o.qualityLimit) > 0 && Qint < 4;
  uint32_t targetRateInt = rateToInt(o.targetBitRate);
  uint32_t rateExcess = 0;
  int L = -1;
  uint32_t Dsel = NoLimit, Tsel = NoLimit, Qsel = NoLimit;
  int layerCount = 0;

  if (layerMode) {
    if (o.layerId != -1) {
      // The unsigned comparison sends negative numbers other than -1 to the top layer, like
      // numbers that are too high.
      L = static_cast<uint32_t>(o.layerId) >= static_cast<uint32_t>(layers) ? layers - 1 : o.layerId;
    } else if (targetRateInt != NoRateTarget) {
      auto r = [&](int j) { return static_cast<uint32_t>(truncToInt(layerRate_[static_cast<size_t>(j)] + 0.5)); };
      uint32_t prev = 0;
      for (int j = 0; j < layers; ++j) {
        if (r(j) == targetRateInt) {
          L = j;
          rateExcess = 0;
          break;
        }
        // A refinement layer is chosen for cutting when the target falls between the layer listed
        // before it and itself. With rates 100 and 200 and a target of 150, L is the second layer
        // and rateExcess is 50.
        if (r(j) > targetRateInt && prev < targetRateInt && layerQ_[static_cast<size_t>(j)] > 0) {
          L = j;
          rateExcess = targetRateInt - prev;
          break;
        }
        prev = r(j);
      }
      if (L == -1) {
        if (r(0) > targetRateInt) {
          std::printf("Too small bitrate. No packet will be released. \n");
          return requestExit(1);
        }
        // No layer can be cut to the target, so the highest rate that does not exceed it is taken,
        // and the target drops to that rate.
        int best = -1;
        for (int j = 1; j < layers; ++j) {
          if (r(j) <= targetRateInt && (best == -1 || r(j) > r(best))) best = j;
        }
        if (best == -1 || r(best) == 0) {
          L = 0;
          targetRateInt = 0;
        } else {
          L = best;
          targetRateInt = r(best);
        }
      }
    }
    for (int i = 0; i < layers; ++i) {
      size_t l = static_cast<size_t>(i);
      if (L == -1) {
        ++layerCount;
        continue;
      }
      size_t sel = static_cast<size_t>(L);
      if (layerT_[l] <= layerT_[sel] &&
          (layerD_[l] < layerD_[sel] || (layerD_[l] == layerD_[sel] && layerQ_[l] <= layerQ_[sel]))) {
        ++layerCount;
      }
    }
  } else {
    // A limit of -1 becomes the largest unsigned value and so admits every level.
    Dsel = static_cast<uint32_t>(o.dependencyLimit);
    Tsel = static_cast<uint32_t>(o.temporalLimit);
    Qsel = Qint;
    for (int i = 0; i < layers; ++i) {
      size_t l = static_cast<size_t>(i);
      if (static_cast<uint32_t>(layerD_[l]) <= Dsel && static_cast<uint32_t>(layerQ_[l]) <= Qint &&
          static_cast<uint32_t>(layerT_[l]) <= Tsel) {
        ++layerCount;
      }
    }
  }
  if (layerCount == 0) {
    std::printf(" The command leads to no scalable layers extracted!\n Extraction failed. Exit! \n\n");
    return requestExit(1);
  }
  // A rate between a layer and the one below it is met by cutting the upper one's packets.
  bool truncateToRate = rateExcess != 0 && rateExcess != NoRateTarget && L > 0;
  double rateBelow = L > 0 ? layerRate_[static_cast<size_t>(L - 1)] : 0.0;
  double rateSpan = L >= 0 ? layerRate_[static_cast<size_t>(L)] - rateBelow : 0.0;
  // Expresses the cut as a fractional quality: 50 of a span of 100 above quality 0 gives 0.5.
  if (truncateToRate) qFrac = layerQ_[static_cast<size_t>(L - 1)] + rateExcess / rateSpan;

  H264_RETURN_ON_ERROR(inspector_->start());
  int inputCount = 0, outputCount = 0, croppedCount = 0;
  totalBytes_ = 0;
  prevJoined_ = false;
  last_ = Levels();
  std::unique_ptr<h264::PacketBuffer> heldPrefix;
  std::vector<std::unique_ptr<h264::PacketBuffer>> fragments(12);
  uint64_t fragmentSum = 0;
  int Lsel = L;
  int DselInt = static_cast<int>(Dsel), TselInt = static_cast<int>(Tsel);

  // The packets held are freed with their owners.
  auto fail = [&](Status status, const h264::PacketBase* packet) {
    reportPacketFailure("layer extraction", status, packet);
    return status;
  };

  Status status = h264::Ok;
  for (packetIndex_ = 0;; ++packetIndex_) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool endOfStream = false;
    status = readPacket("layer extraction", packet, endOfStream);
    if (status != h264::Ok) {
      if (heldPrefix != nullptr) releasePacket(heldPrefix);
      return status;
    }
    if (endOfStream) break;
    h264::PacketBuffer spare;
    bool spareFilled = false;
    std::unique_ptr<h264::SeiMessage> sei;
    status = inspector_->inspect(*packet, description_, sei);
    if (status != h264::Ok) return fail(status, packet.get());
    PacketDescription& p = description_;

    // The prefix is counted only once its slice arrives, because it shares that slice's fate.
    if (p.nalUnitType == 14) {
      holdPrefix(heldPrefix, std::move(packet));
      continue;
    }

    bool incomingDropped = false;
    if (sei != nullptr) {
      uint32_t payloadType = sei->payloadType;
      if (payloadType == 22 || payloadType == 26 || payloadType == 27) {
        status = rewriteSei(*packet, spare, *sei, layerCount, Lsel, DselInt, TselInt, qFrac, targetRateInt, spareFilled);
        if (status != h264::Ok) return fail(status, packet.get());
        if (payloadType == 22 && Lsel != -1) {
          size_t sel = static_cast<size_t>(Lsel);
          Dsel = static_cast<uint32_t>(layerD_[sel]);
          Tsel = static_cast<uint32_t>(layerT_[sel]);
          Qsel = static_cast<uint32_t>(layerQ_[sel]);
          DselInt = layerD_[sel];
          TselInt = layerT_[sel];
        }
        // Messages of types 26 and 27 are not copied themselves; only what rewriteSei puts into
        // spare is written. They also leave last_, prevJoined_ and the counters alone.
        incomingDropped = payloadType != 22;
      }
      if (exitRequested_) {
        releasePacket(packet);
        if (heldPrefix != nullptr) releasePacket(heldPrefix);
        return ProgramEnd;
      }
    }

    if (!incomingDropped) {
      if (stripTrailingZeros(*packet) != h264::Ok) return fail(h264::Failed, packet.get());
      adoptLevels(p);
      prevJoined_ = p.joinsNext;
      // As in the analysis: the picture after a quality level message keeps its own levels.
      if (p.qlNumLevels != 0) prevJoined_ = false;

      uint32_t D = static_cast<uint32_t>(last_.D), T = static_cast<uint32_t>(last_.T), Q = static_cast<uint32_t>(last_.Q);
      bool keep;
      // The two rules differ in the lower dependency layers. With Dsel 1 and Qsel 0, a packet of D
      // 0, Q 1 is dropped by the first and kept by the second.
      if (!layerMode && !o.keepLowerQuality) {
        keep = D <= Dsel && Q <= Qsel && T <= Tsel;
      } else {
        keep = T <= Tsel && (D < Dsel || (D == Dsel && Q <= Qsel));
      }
      if (nonRequiredMode_ != -1) {
        if (inspector_->nonRequiredJustRead()) keep = false;
        if (nonRequiredMode_ == 1 && p.nalUnitType != 6 && p.nalUnitType != 7 && p.nalUnitType != 8 &&
            isNonRequiredPicture(p.dependencyId, p.qualityLevel)) {
          keep = false;
        }
      }
      // Parameter sets ignore the level tests. The cap at 7 matters while there is no limit, since
      // NoLimit converted to int would arrive as -1.
      if (p.isParameterSet) keep = parameterSetUsed(p, static_cast<int>(Dsel > 7 ? 7 : Dsel));

      ++inputCount;
      if (keep) ++outputCount;
      if (keep) {
        bool written = false;
        if (isAvcSlice(p.nalUnitType) && heldPrefix != nullptr) {
          status = writeKeptPacket(*heldPrefix);
          releasePacket(heldPrefix);
          ++inputCount;
          ++outputCount;
        }
        if (status == h264::Ok && truncateToRate) {
          // The first refinement packet whose level is not marked in prFlag_ is dropped and ends
          // cutting by rate for the rest of the stream, so later packets pass whole and the
          // closing message is not printed.
          if (last_.Q > 0 && !prFlag_[last_.D][last_.Q]) {
            truncateToRate = false;
            --outputCount;
            written = true;  // dropped
          } else if (p.nalUnitType != 6 && p.nalUnitType != 7 && p.nalUnitType != 8 &&
                     last_.D == DselInt && static_cast<uint32_t>(last_.Q) == Qsel) {
            // The size shrinks in proportion to the rate wanted above the layer below: 1000 bytes
            // with target 150, rateBelow 100 and rateSpan 100 become 500. Packets are not cut
            // below 25 bytes.
            uint64_t newSize = static_cast<uint64_t>(
                std::floor(packet->size * (targetRateInt - rateBelow) / rateSpan));
            if (newSize < 25) newSize = 25;
            if (newSize < packet->size) packet->size = static_cast<uint32_t>(newSize);
            // Sets the last bit so that the packet does not end in a zero byte, which H.264
            // forbids for a NAL unit.
            packet->data[packet->size - 1] |= 0x01;
            ++croppedCount;
          }
        }
        if (status == h264::Ok && !written && fractionalQ && Q == Qint) {
          if (p.fgsFragFlag) {
            size_t order = static_cast<size_t>(p.fgsFragOrder);
            if (order == 0) fragmentSum = 0;
            // The budget depends on the size of the whole chain, so fragments are copied and held
            // until the last one arrives; the packet itself is released at the end of each round.
            fragments[order] = std::make_unique<h264::PacketBuffer>();
            if (fragments[order]->assign(packet->data, packet->size) != h264::Ok) return fail(h264::Failed, packet.get());
            fragmentSum += packet->size;
            written = true;
            if (p.fgsLastFragFlag) {
              // With a limit of 1.5, half of the chain is kept. Three fragments of 400 bytes give
              // a budget of 600: the first goes out whole, the second is cut to 200 and marked as
              // the last, the third is skipped.
              int64_t budget = static_cast<int64_t>((1.0 - (Qint - qFrac)) * static_cast<double>(fragmentSum));
              int sent = 0;
              for (size_t k = 0; k <= order; ++k) {
                if (fragments[k] == nullptr || budget <= 25 || status != h264::Ok) continue;
                h264::PacketBuffer& fragment = *fragments[k];
                if (budget > static_cast<int64_t>(fragment.size)) {
                  budget -= fragment.size;
                  // A rest of 25 bytes or less is not spent on another fragment, so this one has
                  // to end the chain.
                  if (budget <= 25) markLastFragment(fragment);
                } else {
                  fragment.size = static_cast<uint32_t>(budget);
                  markLastFragment(fragment);
                  fragment.data[fragment.size - 1] |= 0x01;
                  budget = 0;
                  ++croppedCount;
                }
                status = writeKeptPacket(fragment);
                ++sent;
              }
              // Fragments count as output packets when the chain is written.
              outputCount += sent;
              for (auto& fragment : fragments) fragment.reset();
            }
            // Takes back the count made when the packet was kept; fragments sent are added once
            // their chain is complete.
            --outputCount;
          } else {
            int64_t size = packet->size;
            // The share is taken from the size plus 4: 1000 bytes at half a level lose 502 and
            // keep 498. A packet of 40 would lose 22, so the floor applies and it keeps 25; one
            // under 25 stays whole.
            int64_t remove = static_cast<int64_t>(std::ceil((size + 4) * (Qint - qFrac)));
            if (size <= remove + 25) remove = size < 25 ? 0 : size - 25;
            packet->size = static_cast<uint32_t>(size - remove);
            packet->data[packet->size - 1] |= 0x01;
            ++croppedCount;
          }
        }
        if (status == h264::Ok && !written) status = writeKeptPacket(*packet);
        if (status != h264::Ok) return fail(status, packet.get());
      } else if (isAvcSlice(p.nalUnitType) && heldPrefix != nullptr) {
        releasePacket(heldPrefix);
        ++inputCount;
      }
    }

    releasePacket(packet);
    // The rewritten message follows the packet it came from and is not included in the packet
    // counters.
    if (spareFilled) {
      status = stripTrailingZeros(spare);
      if (status == h264::Ok) status = writeKeptPacket(spare);
      if (status != h264::Ok) return fail(status, nullptr);
    }
  }
  if (heldPrefix != nullptr) releasePacket(heldPrefix);
  H264_RETURN_ON_ERROR(inspector_->finish());

  std::printf("Total Packet Size: %d\n", static_cast<int>(totalBytes_));
  if (fractionalQ) {
    std::printf("\n\nNumber of input packets:  %d\nNumber of output packets;  %d (cropped: %d)\n\n", inputCount,
                outputCount, croppedCount);
  } else {
    std::printf("\n\nNumber of input packets :  %d\nNumber of output packets:  %d\n", inputCount, outputCount);
  }
  if (truncateToRate) std::printf("The scalable layer %d is truncated.( Cropped packets: %d ) \n\n", Lsel, croppedCount);
  return h264::Ok;
}

}  // namespace sieve
