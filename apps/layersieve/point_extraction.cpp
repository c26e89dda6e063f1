/*
 * Extracts the stream for one target point, given by picture size, frame rate and bit rate, by
 * spending a byte budget on the layers measured beforehand. extractAtPoint fixes the order:
 * resolvePoint finds the layer limits and the budget, allocateBaseLayers pays for quality 0,
 * allocateQualityDefault spends the rest on higher qualities, and writeAtPoint reads the stream
 * again to keep, cut or drop packets. The steps share budget_, cutPoint_ and the cut tables, so
 * none can be moved. In cutLevel_, -1 means nothing, a whole number is the highest complete
 * quality, and a fraction is the share of the next one.
 */
#include <cmath>
#include <cstdio>

#include "sieve_engine.h"
#include "sieve_output.h"
#include "syntax/sei_message.h"

namespace sieve {

namespace {

void printPointError(const char* text) { std::printf("\nERROR:   %s\n", text); }

}  // namespace

Status SieveEngine::resolvePoint() {
  if (options_->targetPoints.size() != 1) return h264::Failed;
  const TargetPoint& point = options_->targetPoints[0];
  // The search runs from the top, so among layers of equal picture size the highest is chosen.
  int d = table_.numDependencyLayers - 1;
  for (; d >= 0; --d) {
    if (d < MaxDependency && table_.widthOfD[d] == point.width && table_.heightOfD[d] == point.height) break;
  }
  if (d < 0) {
    printPointError("Spatial resolution of extraction/inclusion point not supported");
    return h264::Failed;
  }
  pointD_ = d;
  int t = 0;
  for (; t < MaxTemporal; ++t) {
    // The comparison is exact, so the requested rate must be the very value held in the table.
    if (table_.frameRateOf[pointD_][t][0] == point.frameRate) break;
  }
  if (t == MaxTemporal) {
    printPointError("Temporal resolution of extraction/inclusion point not supported");
    return h264::Failed;
  }
  if (t > table_.topTemporalOfD[pointD_]) {
    printPointError("Spatio-temporal resolution of extraction/inclusion point not supported");
    return h264::Failed;
  }
  pointT_ = t;
  double F = table_.frameRateOf[pointD_][pointT_][0];
  double N = static_cast<double>(table_.frames[pointD_][pointT_]);
  double G = inspector_->lastNumSliceGroupsMinus1();
  // Converts kilobits per second to bytes for the whole sequence. At 800, a frame rate of 25, 250
  // frames and G = 0, this is 100000 bytes per second, 4000 per frame and 1000000 in all; G = 1
  // halves it.
  budget_ = point.bitRate / 8 * 1000 / F * N / (G + 1);
  options_->dependencyLimit = pointD_;
  options_->temporalLimit = pointT_;
  // With -1 even quality 0 is left out, until a level is paid for.
  for (auto& row : cutLevel_)
    for (double& v : row) v = -1.0;
  for (auto& row : belowTargetCut_)
    for (double& v : row) v = -1.0;
  return h264::Ok;
}

// Charges quality 0 of each layer, from the lowest dependency and temporal level up. It is charged
// even when it does not fit, so the budget may turn negative; allocateQualityDefault then returns
// at once.
void SieveEngine::allocateBaseLayers() {
  const TargetPoint& point = options_->targetPoints[0];
  for (int d = 0; d <= pointD_; ++d) {
    bool lowered = false;
    for (int t = 0; t <= pointT_; ++t) {
      double B = static_cast<double>(table_.bytes[d][t][0]);
      // Moving down is possible only if the next lower layer has the same picture size, since the
      // point would otherwise come out at another resolution.
      if (budget_ < B && pointD_ > 0 && d > 0 && table_.widthOfD[d - 1] == point.width &&
          table_.heightOfD[d - 1] == point.height) {
        // The point is served from the layer below.
        pointD_ = d - 1;
        lowered = true;
        break;
      }
      budget_ -= B;
      cutLevel_[d][t] = 0.0;
      lastIncludedQ_ = 0;
      FrameTables& f = frames_[static_cast<size_t>(d)];
      for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
        // Grants the full quality 0 size of each frame within the temporal limit; writeAtPoint
        // spends it packet by packet when neither the default nor the quality layer rule applies.
        if (f.frameTemporal[s] <= pointT_) f.frameCutQ[0][s] = f.frameBytesQ[0][s];
      }
    }
    if (lowered) break;
  }
  if (budget_ < 0) {
    std::printf("\nWARNING: %s\n", "Bit-rate underflow for extraction/inclusion point");
    // Nothing above quality 0 can be afforded. The call below clears the rates of all higher
    // qualities, as it starts from the lowest layer.
    cutPoint_ = CutPoint{0, 0, 0};
    lowerRates(0, 0, 0, 0.0);
  }
}

// Quality 0 rates are kept, since the loop over q starts at 1.
void SieveEngine::clearRatesBeyond(int d, int t) {
  for (int dd = d; dd < MaxDependency; ++dd)
    for (int tt = t + 1; tt < 8; ++tt)
      for (int q = 1; q < MaxQuality; ++q) seiBitRate_[dd][tt][q] = 0.0;
}

// Brings the rate table in line with a cut at (d, t, q). For q above 0 the cut level loses amount,
// and what lies above it in quality or in dependency is zeroed. For q = 0 amount has no effect:
// all higher qualities from d and t upwards are zeroed.
void SieveEngine::lowerRates(int d, int t, int q, double amount) {
  if (q > 0) {
    seiBitRate_[d][t][q] -= amount;
    for (int tt = t; tt < 8; ++tt)
      for (int qq = q + 1; qq < MaxQuality; ++qq) seiBitRate_[d][tt][qq] = 0.0;
    for (int dd = d + 1; dd < MaxDependency; ++dd)
      for (int tt = 0; tt < 8; ++tt)
        for (int qq = 1; qq < MaxQuality; ++qq) seiBitRate_[dd][tt][qq] = 0.0;
  } else {
    for (int dd = d; dd < MaxDependency; ++dd)
      for (int tt = t; tt < 8; ++tt)
        for (int qq = 1; qq < MaxQuality; ++qq) seiBitRate_[dd][tt][qq] = 0.0;
  }
}

// Spends the rest in three rounds: qualities of the layers below dTop, then those of dTop itself,
// then the bytes counted in bytesBelowTarget. A later round is reached only if the earlier ones
// fit completely.
void SieveEngine::allocateQualityDefault(int dTop) {
  if (budget_ < 0) return;
  bool overflow = false;
  for (int D = 0; D < dTop; ++D) {
    for (int T = 0; T <= pointT_; ++T) {
      for (int Q = 1; Q < MaxQuality; ++Q) {
        double B = static_cast<double>(table_.bytes[D][T][Q]);
        if (B <= budget_) {
          budget_ -= B;
          cutLevel_[D][T] = Q;
          lastIncludedQ_ = Q;
        } else if (prFlag_[D][Q]) {
          cutPoint_ = CutPoint{D, T, Q};
          // With 250 bytes left and a level of 1000, r is 0.25, so a cut level of 1 becomes 1.25:
          // quality 1 whole and a quarter of quality 2. The rate loses the other three quarters,
          // and the allocation ends here.
          double r = budget_ / B;
          cutLevel_[D][T] += r;
          lastIncludedQ_ = Q;
          lowerRates(D, T, Q, (1 - r) * seiBitRate_[D][T][Q]);
          clearRatesBeyond(D, T);
          return;
        } else {
          // A level that cannot be cut is taken whole although it exceeds the budget. The flag
          // then ends the allocation before the target layer gets anything.
          budget_ -= B;
          cutLevel_[D][T] = Q;
          lastIncludedQ_ = Q;
          overflow = true;
        }
      }
    }
  }
  if (overflow) {
    cutPoint_ = CutPoint{dTop, pointT_, lastIncludedQ_};
    return;
  }

  for (int Q = 1; Q < MaxQuality; ++Q) {
    // In the target layer one quality is bought for all temporal levels together. If it fits only
    // in part, each level gets the same share: sizes of 400, 200 and 200 with 200 bytes left give
    // 0.25 each.
    double S = 0.0;
    for (int T = 0; T <= pointT_; ++T) S += static_cast<double>(table_.bytes[dTop][T][Q]);
    if (S <= budget_) {
      budget_ -= S;
      for (int T = 0; T <= pointT_; ++T) cutLevel_[dTop][T] = Q;
      lastIncludedQ_ = Q;
    } else if (prFlag_[dTop][Q]) {
      cutPoint_ = CutPoint{dTop, pointT_, Q};
      double r = budget_ / S;
      for (int T = 0; T <= pointT_; ++T) {
        cutLevel_[dTop][T] += r;
        lowerRates(dTop, T, Q, (1 - r) * seiBitRate_[dTop][T][Q]);
      }
      lastIncludedQ_ = Q;
      return;
    } else {
      cutPoint_ = CutPoint{dTop, pointT_, Q};
      // This quality cannot be cut, so whole temporal levels are taken from 0 upwards until one
      // does not fit. cutPoint_.T then names the first level left out, and its rates are cleared
      // from there on.
      for (int T = 0; T <= pointT_; ++T) {
        double B = static_cast<double>(table_.bytes[dTop][T][Q]);
        if (B <= budget_) {
          budget_ -= B;
          cutLevel_[dTop][T] = Q;
        } else {
          cutPoint_.T = T;
          for (int tt = T; tt < 8; ++tt) seiBitRate_[dTop][tt][Q] = 0.0;
          for (int tt = 0; tt < 8; ++tt)
            for (int qq = Q + 1; qq < MaxQuality; ++qq) seiBitRate_[dTop][tt][qq] = 0.0;
          return;
        }
      }
      return;
    }
  }

  for (int D = 0; D < dTop; ++D) {
    for (int T = 0; T <= pointT_; ++T) {
      for (int Q = 0; Q < MaxQuality; ++Q) {
        // The table starts at -1, so a complete quality 0 sets 0 and a quarter of quality 1 then
        // makes 0.25. writeAtPoint uses these values only when sip_ is set, for discardable
        // packets below the target layer.
        double B = static_cast<double>(table_.bytesBelowTarget[D][T][Q]);
        if (B <= budget_) {
          budget_ -= B;
          belowTargetCut_[D][T] = Q;
        } else {
          belowTargetCut_[D][T] += budget_ / B;
          return;
        }
      }
    }
  }
  cutPoint_ = CutPoint{dTop, pointT_, 3};
  if (budget_ > 0) std::printf("\nWARNING: %s\n", "Bit-rate overflow for extraction/inclusion point");
}

// Steps down from the cut quality to the nearest one that has a layer number, and returns -1 if
// there is none.
int SieveEngine::cutLayer() {
  for (int q = cutPoint_.Q; q >= 0; --q) {
    if (cutPoint_.D < 0 || cutPoint_.D >= MaxDependency || cutPoint_.T < 0 || cutPoint_.T >= 8) break;
    int layer = layerOf_[cutPoint_.D][cutPoint_.T][q < MaxQuality ? q : MaxQuality - 1];
    if (q < MaxQuality && layer >= 0) {
      // writeAtPoint takes qFrac from cutPoint_.Q, so it has to call this method first.
      cutPoint_.Q = q;
      return layer;
    }
  }
  return -1;
}

Status SieveEngine::extractAtPoint() {
  H264_RETURN_ON_ERROR(resolvePoint());
  // Taken before allocateBaseLayers, which may lower pointD_; the quality rounds still work on the
  // layer that resolvePoint chose.
  int dTop = pointD_;
  cutPoint_ = CutPoint{dTop, pointT_, 3};
  allocateBaseLayers();
  allocateQualityDefault(dTop);
  return writeAtPoint();
}

// Looks for a layer up to dMax that uses the set. The id limits match the 32 and 256 entries that
// are looked up, and units of other types give false.
bool SieveEngine::parameterSetUsed(const PacketDescription& p, int dMax) const {
  for (int d = 0; d <= dMax && d < MaxDependency; ++d) {
    if (p.nalUnitType == 7 && p.spsId >= 0 && p.spsId < 32 && table_.spsUsed[d][p.spsId]) return true;
    if (p.nalUnitType == 8 && p.ppsId >= 0 && p.ppsId < 256 && table_.ppsUsed[d][p.ppsId]) return true;
  }
  return false;
}

// Whether a packet goes to the output with a byte budget x; cut tells whether it is cut to it.
bool SieveEngine::fitsBudget(const PacketDescription& p, double x, double size, bool& cut) const {
  cut = false;
  // SEI units and parameter sets are settled before x is looked at, which is why callers can pass
  // 0.0 for them.
  if (p.nalUnitType == 6) return true;
  if (p.isParameterSet) return parameterSetUsed(p, pointD_);
  if (x <= 0) return false;
  if (x >= size) return true;
  // For a size of 1000 and a budget of 300 the packet is accepted with cut set; the caller works
  // out how many bytes go.
  if (p.qualityLevel > 0 && prFlag_[p.dependencyId][p.qualityLevel]) {
    cut = true;
    return true;
  }
  return false;
}

bool SieveEngine::isNonRequiredPicture(int d, int q) const {
  const h264::NonRequiredSEI* message = inspector_->pendingNonRequired();
  if (message == nullptr) return false;
  return nonRequiredListed(*message, d, q);
}

// Makes the second pass over the input. Each packet is judged by one of three rules: the
// fractional cut levels, a budget per frame, or a budget per frame and quality. Packets are
// numbered and assigned to frame slots in stream order, so those budgets have to refer to the same
// slots.
Status SieveEngine::writeAtPoint() {
  const TargetPoint& point = options_->targetPoints[0];
  int L = cutLayer();
  double qFrac = cutPoint_.Q;
  std::printf("\n\n============Extraction Information======");
  std::printf("\nExtracted spatail layer  : %dx%d", static_cast<int>(point.width), static_cast<int>(point.height));
  std::printf("\nExtracted temporal rate  : %2.0ff/s", point.frameRate);
  H264_RETURN_ON_ERROR(inspector_->start());

  int inputCount = 0, outputCount = 0, croppedCount = 0;
  double totalKept = 0.0, totalQualitySei = 0.0;
  totalBytes_ = 0;
  prevJoined_ = false;
  last_ = Levels();
  frameIndex_.fill(0);
  std::unique_ptr<h264::PacketBuffer> heldPrefix;
  int Lsel = L, Dsel = pointD_, Tsel = pointT_;
  const bool defaultRule = (!deadSubstreamFlag_ && !qualityLayerFlag_) || sip_;

  // The packets held are freed with their owners.
  auto fail = [&](Status status, const h264::PacketBase* packet) {
    reportPacketFailure("extraction", status, packet);
    return status;
  };

  Status status = h264::Ok;
  for (packetIndex_ = 0;; ++packetIndex_) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool endOfStream = false;
    status = readPacket("extraction", packet, endOfStream);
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
    // A prefix unit shares the fate of the AVC slice after it, so it is held back until that slice
    // has been judged.
    if (p.nalUnitType == 14) {
      holdPrefix(heldPrefix, std::move(packet));
      continue;
    }
    bool hadRecord = sei != nullptr;
    bool incomingDropped = false;
    if (sei != nullptr) {
      uint32_t payloadType = sei->payloadType;
      if (payloadType == 22 || payloadType == 26 || payloadType == 27) {
        status = rewriteSei(*packet, spare, *sei, -1, Lsel, Dsel, Tsel, qFrac, 0xFFFFFFFFu, spareFilled);
        // For types 26 and 27 the incoming packet is skipped and only the rewritten unit, if there
        // is one, goes out. For 22 the incoming packet is still judged below.
        incomingDropped = payloadType != 22;
      }
      if (status != h264::Ok) return fail(status, packet.get());
      if (exitRequested_) {
        releasePacket(packet);
        if (heldPrefix != nullptr) releasePacket(heldPrefix);
        return ProgramEnd;
      }
    }

    if (!incomingDropped) {
      // Stripping comes before measuring, so the budgets are charged without the trailing zeros.
      if (stripTrailingZeros(*packet) != h264::Ok) return fail(h264::Failed, packet.get());
      double size = packet->size + 4.0;
      double cutBytes = 0.0;
      adoptLevels(p);
      if (qualityLayerFlag_) {
        last_.D = p.dependencyId;
        last_.T = p.temporalLevel;
        last_.Q = p.qualityLevel;
      }
      prevJoined_ = p.joinsNext;
      bool baseCompanion = p.isScalableSlice && p.dependencyId == 0 && p.qualityLevel == 0 && avcBaseFlag_;
      // Units excluded here do not ask for a frame slot of their own.
      bool newSlot = !p.isParameterSet && !p.joinsNext && !baseCompanion && p.nalUnitType != 14;
      int64_t slot = nextSlot(p, newSlot);
      const int D = last_.D, T = last_.T, Q = last_.Q;
      FrameTables& f = frames_[static_cast<size_t>(D)];
      uint32_t s = slotIndex(D, slot);
      bool carriesQualitySei = p.qlNumLevels != 0;
      if (carriesQualitySei) totalQualitySei += size;

      bool keep = false, cut = false;
      // The picture after a quality level message keeps its own levels.
      if (carriesQualitySei) prevJoined_ = false;
      if (defaultRule) {
        if (p.isParameterSet) {
          keep = fitsBudget(p, 0.0, size, cut);
        } else if (D <= pointD_) {
          double V = -1.0;
          if (T < MaxTemporal) V = sip_ && p.discardable && D != pointD_ ? belowTargetCut_[D][T] : cutLevel_[D][T];
          // With V = 1.25, quality 1 gives 0.25 and is kept whole. Quality 2 gives -0.75: rounding
          // up reaches 0 but rounding down does not, so a packet of size 1000 loses 750. Quality 3
          // gives -1.75 and is dropped.
          double x = V - Q;
          if (std::ceil(x) >= 0) {
            keep = true;
            if (std::floor(x) < 0) {
              if ((Q > 0 && !prFlag_[D][Q]) || Q == 0) {
                keep = false;
              } else {
                cut = true;
                cutBytes = std::ceil(-x * size);
              }
            }
          }
        }
      } else if (qualityLayerFlag_) {
        if (carriesQualitySei) {
          keep = f.frameTemporal[s] <= pointT_ && D <= pointD_;
          if (keep) f.frameWork[s] -= size;
        } else if (p.isParameterSet) {
          keep = fitsBudget(p, f.frameWork[s], size, cut);
          // Parameter sets are charged whether they are kept or not.
          f.frameWork[s] -= size;
        } else if (D <= pointD_) {
          double budget = f.frameWork[s];
          keep = fitsBudget(p, budget, size, cut);
          // Adding 0.49 before rounding down rounds nearly to nearest: a budget of 300.6 counts as
          // 301, so a size of 1000 loses 699.
          if (keep && cut) cutBytes = size - std::floor(budget + 0.49);
          if (!hadRecord) f.frameWork[s] -= size;
        }
      } else {
        if (carriesQualitySei) {
          keep = f.frameTemporal[s] <= pointT_ && D <= pointD_;
        } else if (D > pointD_ || f.frameTemporal[s] > pointT_) {
          keep = false;
        } else if (p.discardable && D < pointD_ && dropDeadSubstream_[static_cast<size_t>(D)]) {
          keep = false;  // the dead substream of a lower layer is left out
        } else if ((p.nalUnitType == 6 && hadRecord) || p.isParameterSet) {
          keep = fitsBudget(p, 0.0, size, cut);
          // Parameter sets are paid for by the first frame of the lowest layer, if that table has
          // entries.
          if (keep && p.isParameterSet && !frames_[0].frameCutQ[0].empty()) frames_[0].frameCutQ[0][0] -= size;
        } else {
          double& budget = f.frameCutQ[static_cast<size_t>(Q)][s];
          // budget is a reference into the table, so what this packet uses is missing for later
          // packets of the same frame and quality.
          keep = fitsBudget(p, budget, size, cut);
          if (keep && !cut) {
            budget -= size;
          } else if (keep && cut) {
            cutBytes = size - static_cast<double>(static_cast<int64_t>(budget));
            // A cut uses up the allowance: fitsBudget refuses later slices of this frame and
            // quality because the budget is not above 0.
            budget = -1.0;
          }
        }
      }

      if (keep && cut) {
        // A cut must leave more than 25 bytes, or the packet is dropped whole: a size of 100 with
        // 80 to cut leaves 20 and is not written.
        if (!(cutBytes >= 0 && cutBytes < size) || size - cutBytes <= 25) {
          keep = false;
        } else {
          packet->size -= static_cast<uint32_t>(cutBytes);
          ++croppedCount;
        }
      }
      ++inputCount;
      if (keep) {
        ++outputCount;
        // The held prefix has to precede its slice in the output, and both are counted as packets
        // of their own.
        if (isAvcSlice(p.nalUnitType) && heldPrefix != nullptr) {
          status = writeKeptPacket(*heldPrefix);
          totalKept += heldPrefix->size + 4.0;
          releasePacket(heldPrefix);
          ++inputCount;
          ++outputCount;
        }
        if (status == h264::Ok) status = writeKeptPacket(*packet);
        totalKept += packet->size + 4.0;
        if (status != h264::Ok) return fail(status, packet.get());
      } else if (isAvcSlice(p.nalUnitType) && heldPrefix != nullptr) {
        releasePacket(heldPrefix);
        ++inputCount;
      }
    }
    releasePacket(packet);
    // The rewritten message is written last, so it follows the incoming packet if that one was
    // kept.
    if (spareFilled) {
      status = stripTrailingZeros(spare);
      if (status == h264::Ok) status = writeKeptPacket(spare);
      if (status != h264::Ok) return fail(status, nullptr);
    }
  }
  // A prefix with no AVC slice after it is dropped without being counted.
  if (heldPrefix != nullptr) releasePacket(heldPrefix);
  H264_RETURN_ON_ERROR(inspector_->finish());
  if (qualityLayerFlag_) {
    std::printf("\nTotalPackets %.2lf \n", totalKept);
    std::printf("Total QualityLevelSEI in bitstream: %d \n ", truncToInt(totalQualitySei));
  }
  std::printf("\n\nNumber of input packets:  %d\nNumber of output packets: %d (cropped: %d)\n\n", inputCount,
              outputCount, croppedCount);
  return h264::Ok;
}

}  // namespace sieve
