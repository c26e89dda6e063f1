/*
 * Measures a scalable H.264 stream in two passes over the same input. The first counts the
 * pictures of each dependency layer so that the per-picture tables can be sized; the second books
 * packet sizes by layer and by picture. The layers come from the scalability information message,
 * which has to be the first packet, and its bit rates are then combined with the picture counts
 * into accumulated and minimum rates. countFrames must run before allocateFrameTables, and both
 * before analyse. Across packets, last_ and prevJoined_ carry the levels in force, since a joined
 * packet lends its levels to the next one.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "sieve_engine.h"
#include "sieve_output.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace sieve {

namespace {

bool isAnySlice(int type) { return type == 1 || type == 5 || type == 20 || type == 21; }

// a / b, or 0 where b is 0: a stream whose top layer lacks frames at a temporal level, or a
// layer without frame-rate information, contributes nothing instead of an infinite rate.
double ratio(double a, double b) { return b != 0.0 ? a / b : 0.0; }

}  // namespace

// Slots outside the counted pictures go to the spare slot at the end. With 10 pictures, slots 0 to
// 9 map to themselves, while -1 (a packet before the first picture) and 10 (one after the last)
// both give 10.
uint32_t SieveEngine::slotIndex(int d, int64_t slot) const {
  uint32_t count = frameCount_[static_cast<size_t>(d)];
  if (slot < 0 || slot >= static_cast<int64_t>(count)) return count;
  return static_cast<uint32_t>(slot);
}

// The level rules here have to match those of adoptLevels and nextSlot, because the slots handed
// out in the analysis index tables sized from these counts. Pictures beyond the count would all be
// booked in the spare slot.
Status SieveEngine::countFrames() {
  avcBaseFlag_ = true;
  H264_RETURN_ON_ERROR(inspector_->start());
  bool prevJoined = false;
  Levels last;
  frameCount_.fill(0);
  packetIndex_ = 0;
  for (;; ++packetIndex_) {
    std::unique_ptr<h264::PacketBuffer> packet;
    bool endOfStream = false;
    H264_RETURN_ON_ERROR(readPacket("counting pass", packet, endOfStream));
    if (endOfStream) break;
    std::unique_ptr<h264::SeiMessage> sei;
    Status status = inspector_->inspect(*packet, description_, sei);
    bool hadRecord = sei != nullptr;
    if (status == h264::Ok && stripTrailingZeros(*packet) != h264::Ok) status = h264::Failed;
    if (status != h264::Ok) {
      reportPacketFailure("counting pass", status, packet.get());
      releasePacket(packet);
      return status;
    }

    const PacketDescription& p = description_;
    // After a joined packet, last keeps that packet's levels, so a slice is counted under the
    // layer of the prefix before it. An AVC slice without one carries no temporal level and takes
    // over the previous one.
    if (!prevJoined) {
      Levels own{p.dependencyId, p.temporalLevel, p.qualityLevel, p.discardable};
      if (isAvcSlice(p.nalUnitType)) {
        own.T = last.T;
        own.discardable = last.discardable;
      }
      last = own;
    }
    prevJoined = p.joinsNext;
    bool baseCompanion = p.isScalableSlice && p.dependencyId == 0 && p.qualityLevel == 0 && avcBaseFlag_;
    // Each packet that passes counts as one picture, so the extras must stay out: parameter sets,
    // SEI (6), prefix units (14), refinements with Q above 0, and the scalable slice at D 0, Q 0
    // while the base is AVC.
    if (!p.isParameterSet && !p.joinsNext && !hadRecord && !baseCompanion && p.nalUnitType != 14 &&
        p.nalUnitType != 6 && last.Q == 0) {
      ++frameCount_[static_cast<size_t>(last.D)];
      if (isAvcSlice(p.nalUnitType)) avcBaseFlag_ = true;
    }
    // A packet with quality level entries does not pass its levels on, even if it is marked as
    // joined; the next packet uses its own.
    if (p.qlNumLevels != 0) prevJoined = false;
    releasePacket(packet);
  }
  return rewindInput();
}

Status SieveEngine::allocateFrameTables() {
  uint64_t slots = 0;
  try {
    // Layers without pictures get a table of one slot too, so the index from slotIndex exists for
    // every D. The sum grows before the allocation, so the error message includes the layer that
    // failed.
    for (int d = 0; d < MaxDependency; ++d) {
      slots += frameCount_[static_cast<size_t>(d)] + 1;
      frames_[static_cast<size_t>(d)].allocate(frameCount_[static_cast<size_t>(d)] + 1, options_->useQualityLayers);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "not enough memory for the tables of %llu picture slots\n", static_cast<unsigned long long>(slots));
    return h264::Failed;
  }
  return h264::Ok;
}

// Works once per engine: a second call fails. Layers are read in message order, so the fields kept
// per D hold the values of the last layer listed for that D, and the numbers of dependency layers
// and temporal levels follow from the last layer alone.
Status SieveEngine::buildLayerTable(const h264::ScalableSEI& sei) {
  if (table_.initialised) return h264::Failed;
  LayerTable& t = table_;
  // Each array is filled as one flat run. For the flags, sizeof serves directly as the element
  // count, which relies on bool taking one byte; the 64-bit tables need the division.
  std::fill(&t.spsUsed[0][0], &t.spsUsed[0][0] + sizeof(t.spsUsed), false);
  std::fill(&t.ppsUsed[0][0], &t.ppsUsed[0][0] + sizeof(t.ppsUsed), false);
  std::fill(&t.bytes[0][0][0], &t.bytes[0][0][0] + sizeof(t.bytes) / sizeof(uint64_t), 0);
  std::fill(&t.bytesBelowTarget[0][0][0], &t.bytesBelowTarget[0][0][0] + sizeof(t.bytesBelowTarget) / sizeof(uint64_t), 0);
  std::fill(&t.frames[0][0], &t.frames[0][0] + sizeof(t.frames) / sizeof(uint64_t), 0);
  t.clearLayerIndex();

  int layers = static_cast<int>(sei.num_layers_minus1) + 1;
  t.numLayersMinus1 = layers - 1;
  for (int i = 0; i < layers; ++i) {
    int D = static_cast<int>(sei.dependency_id[i]);
    int T = static_cast<int>(sei.temporal_level[i]);
    int Q = static_cast<int>(sei.quality_level[i]);
    // Sizes are coded in macroblocks minus one: 21 gives (21 + 1) * 16 = 352 pixels. Frame rates
    // are in 1/256 units: 7680 gives 30. Missing information becomes 0, which ratio() later turns
    // into a zero contribution.
    uint32_t width = sei.frm_size_info_present_flag[i] ? (sei.frm_width_in_mbs_minus1[i] + 1) * 16 : 0;
    uint32_t height = sei.frm_size_info_present_flag[i] ? (sei.frm_height_in_mbs_minus1[i] + 1) * 16 : 0;
    double frameRate = sei.frm_rate_info_present_flag[i] ? sei.avg_frm_rate[i] / 256.0 : 0.0;
    uint32_t bitRate = sei.bitrate_info_present_flag[i] ? sei.avg_bitrate[i] : 0;
    t.widthOfD[D] = width;
    t.heightOfD[D] = height;
    t.topTemporalOfD[D] = T;
    t.layerIndex[D][T][Q] = i;
    t.bitRate[i] = bitRate;
    t.T[i] = T;
    t.D[i] = D;
    t.Q[i] = Q;
    t.frameRate[i] = frameRate;
    t.width[i] = width;
    t.height[i] = height;
    t.bitRateOf[D][T][Q] = bitRate;
    t.frameRateOf[D][T][Q] = frameRate;
    t.widthOf[D][T][Q] = width;
    t.heightOf[D][T][Q] = height;
  }
  int lastD = t.D[layers - 1];
  t.numDependencyLayers = lastD + 1;
  t.numTemporalLevels = t.T[layers - 1] + 1;
  for (int d = 0; d <= lastD; ++d) {
    std::fill(std::begin(t.spsUsed[d]), std::end(t.spsUsed[d]), false);
    std::fill(std::begin(t.ppsUsed[d]), std::end(t.ppsUsed[d]), false);
  }
  t.initialised = true;
  t.finalised = false;
  return h264::Ok;
}

Status SieveEngine::analyse() {
  largestRowLength_ = 0;
  H264_RETURN_ON_ERROR(inspector_->start());
  packetIndex_ = 0;
  std::unique_ptr<h264::PacketBuffer> packet;
  bool endOfStream = false;
  H264_RETURN_ON_ERROR(readPacket("analysis pass", packet, endOfStream));
  if (endOfStream) {
    std::fprintf(stderr, "analysis pass: the input stream holds no packet\n");
    return h264::Failed;
  }

  std::unique_ptr<h264::SeiMessage> first;
  Status status = inspector_->inspect(*packet, description_, first);
  if (status != h264::Ok) {
    reportPacketFailure("analysis pass", status, packet.get());
    releasePacket(packet);
    return status;
  }
  // The pointer borrows from first, which has to live until the end of the method because
  // fillLayerArrays reads the message again after the last packet.
  h264::ScalableSEI* scalable = dynamic_cast<h264::ScalableSEI*>(first.get());
  if (scalable == nullptr) {
    releasePacket(packet);
    std::printf("No scalability SEI messages found!\nExtractor exit.\n\n");
    return requestExit(0);
  }

  rowStart_ = 0;
  savedTemporalLevel_ = 0;
  prevJoined_ = description_.joinsNext;
  last_ = Levels();
  frameIndex_.fill(0);
  // The loop below starts at packet 1, so the first row is handled here. If the first packet is
  // joined to the next, rowStart_ stays 0 and the next row covers both.
  if (!description_.joinsNext) {
    int64_t position = reader_->getPosition64();
    if (traceOut_ != nullptr) {
      writeTraceHeader();
      writeTraceRow(0, position, description_, description_.temporalLevel, true);
    }
    rowStart_ = position;
    largestRowLength_ = position;
  }
  status = buildLayerTable(*scalable);
  table_.avcBase = avcBaseFlag_;
  numLayersMinus1_ = table_.numLayersMinus1;
  releasePacket(packet);
  if (status != h264::Ok) return status;

  for (packetIndex_ = 1;; ++packetIndex_) {
    status = readPacket("analysis pass", packet, endOfStream);
    if (status != h264::Ok) return status;
    if (endOfStream) break;
    status = bookPacket(*packet);
    if (status != h264::Ok) {
      reportPacketFailure("analysis pass", status, packet.get());
      releasePacket(packet);
      return status;
    }
    releasePacket(packet);
  }

  // Pictures per level become pictures up to and including that level, as computeLayerRates
  // expects: 10, 10, 20 turn into 10, 20, 40. Once finalised is set, bookBytes refuses further
  // packets, which would spoil these sums.
  for (int d = 0; d < MaxDependency; ++d) {
    for (int t = 1; t < MaxTemporal; ++t) table_.frames[d][t] += table_.frames[d][t - 1];
  }
  table_.finalised = true;

  fillLayerArrays(*scalable);
  computeLayerRates();
  printLayerTable();
  H264_RETURN_ON_ERROR(rewindInput());

  // The quality entry tables have a size only under useQualityLayers, and bookPacket sets this
  // flag only in that case.
  if (qualityLayerFlag_) {
    prepareQualityLayers();
    int topD = table_.numDependencyLayers - 1;
    for (int d = 0; d < table_.numDependencyLayers && d < MaxDependency; ++d) {
      // frameBytesQ includes the packets that bookPacket left out of frameBytes as dropped. Once
      // discardable packets have been seen, summing again would bring them back, so only the top
      // layer is summed anew.
      if (deadSubstreamFlag_ && d != topD) continue;
      FrameTables& f = frames_[static_cast<size_t>(d)];
      for (size_t s = 0; s < f.frameBytes.size(); ++s) {
        double sum = 0.0;
        for (int q = 0; q < MaxQuality; ++q) sum += truncToInt(f.frameBytesQ[q][s]);
        f.frameBytes[s] = sum;
      }
    }
  }
  return h264::Ok;
}

// Books one packet under the levels in force. The order matters: the size is taken after trailing
// zeros are stripped, adoptLevels needs prevJoined_ as the previous packet left it, and D, T and Q
// are read after nextSlot, which may change last_.D.
Status SieveEngine::bookPacket(h264::PacketBase& packet) {
  std::unique_ptr<h264::SeiMessage> sei;
  Status status = inspector_->inspect(packet, description_, sei);
  if (status != h264::Ok) return status;
  PacketDescription& p = description_;

  // Trace rows: a joined packet gives its temporal level to the row of the packet it joins.
  if (p.joinsNext) {
    // Zero also stands for "nothing saved", so after a joined packet of level 0 the next packet's
    // row shows that packet's own level.
    savedTemporalLevel_ = p.temporalLevel;
  } else {
    if (savedTemporalLevel_ != 0) {
      p.temporalLevel = savedTemporalLevel_;
      savedTemporalLevel_ = 0;
    }
    // Rows matter to a trace being written and to a trace-driven extraction only.
    if (traceOut_ != nullptr || traceIn_ != nullptr) {
      // The reader stands behind the current packet, so the row spans everything since the
      // previous row, joined packets and trailing zeros included.
      int64_t end = reader_->getPosition64();
      writeTraceRow(rowStart_, end - rowStart_, p, p.temporalLevel, false);
      largestRowLength_ = std::max(largestRowLength_, end - rowStart_);
      rowStart_ = end;
    }
  }

  if (stripTrailingZeros(packet) != h264::Ok) return h264::Failed;
  uint64_t size = static_cast<uint64_t>(packet.size) + 4;

  adoptLevels(p);
  if (last_.Q != 0) prFlag_[last_.D][last_.Q] = p.isPrSlice;
  prevJoined_ = p.joinsNext;
  bool baseCompanion = p.isScalableSlice && p.dependencyId == 0 && p.qualityLevel == 0 && avcBaseFlag_;
  bool newSlot = !p.isParameterSet && !p.joinsNext && !baseCompanion && p.nalUnitType != 14;

  if (!sip_ && p.discardable) deadSubstreamFlag_ = true;
  int64_t slot = nextSlot(p, newSlot);
  if (p.qlNumLevels != 0) prevJoined_ = false;

  const int D = last_.D, T = last_.T, Q = last_.Q;
  FrameTables& f = frames_[static_cast<size_t>(D)];
  uint32_t s = slotIndex(D, slot);

  // Until the first quality level message, entries are filled from the packets: the priority id
  // for refinements and 63 for the base quality. From that message on only such messages fill
  // entries, and the earlier ones stay as they are.
  if (options_->useQualityLayers) {
    qualityLayerFlag_ = true;
    if (p.qlNumLevels != 0) {
      qlSeiSeen_ = true;
      int levels = std::min(p.qlNumLevels, MaxQualityEntries);
      f.qlCount[s] = levels;
      for (int k = 0; k < levels; ++k) {
        f.qlBytes(k, s) = p.qlDeltaBytes[static_cast<size_t>(k)];
        f.qlValue(k, s) = p.qlLevels[static_cast<size_t>(k)];
      }
    } else if (!qlSeiSeen_) {
      if (Q != 0) {
        f.qlValue(Q, s) = p.priorityId;
      } else {
        f.qlValue(0, s) = 63.0;
      }
    }
  }

  bool dropped = p.discardable && dropDeadSubstream_[static_cast<size_t>(D)];
  if (sip_) {
    if (options_->targetPoints.size() != 1) return h264::Failed;
    const TargetPoint& point = options_->targetPoints[0];
    // The target is the last layer before the first one that exceeds the point's size. With widths
    // 176, 352 and 704 and a point 352 wide, it is 1, and discardable packets of layer 0 are
    // booked apart. If even layer 0 is too large, target stays -1 and nothing counts as below.
    int target = -1;
    for (int d = 0; d < table_.numDependencyLayers && d < MaxDependency; ++d) {
      if (table_.widthOfD[d] > point.width || table_.heightOfD[d] > point.height) break;
      target = d;
    }
    bool below = p.discardable && p.dependencyId < target;
    H264_RETURN_ON_ERROR(bookBytes(below, D, T, Q, size, newSlot));
  } else if (!dropped) {
    H264_RETURN_ON_ERROR(bookBytes(false, D, T, Q, size, newSlot));
  }
  if (!dropped) f.frameBytes[s] += static_cast<double>(size);
  f.frameBytesQ[static_cast<size_t>(Q)][s] += static_cast<double>(size);
  if (newSlot) f.frameTemporal[s] = T;
  // Parameter sets referred to by discardable slices alone stay unmarked.
  if (isAnySlice(p.nalUnitType) && !p.discardable) {
    if (p.spsId >= 0 && p.spsId < 32) table_.spsUsed[D][p.spsId] = true;
    if (p.ppsId >= 0 && p.ppsId < 256) table_.ppsUsed[D][p.ppsId] = true;
  }
  return h264::Ok;
}

// The inherited values are written into p as well as last_, because bookPacket goes on to test
// p.discardable.
void SieveEngine::adoptLevels(PacketDescription& p) {
  if (!prevJoined_) {
    if (isAvcSlice(p.nalUnitType)) {
      p.temporalLevel = last_.T;
      p.discardable = last_.discardable;
    }
    last_ = Levels{p.dependencyId, p.temporalLevel, p.qualityLevel, p.discardable};
  }
}

// frameIndex_ holds the number of pictures begun in a layer. After three pictures it is 3: an SEI
// packet now gets slot 3, and the slice that follows raises the index to 4 and gets slot 3 as
// well.
int64_t SieveEngine::nextSlot(const PacketDescription& p, bool newSlot) {
  if (newSlot && last_.Q == 0 && p.nalUnitType != 6) ++frameIndex_[static_cast<size_t>(last_.D)];
  // A slice belongs to its own picture; parameter sets, SEI and prefix units to the one that follows.
  if (!p.isParameterSet && p.nalUnitType != 6 && p.nalUnitType != 14) {
    return frameIndex_[static_cast<size_t>(last_.D)] - 1;
  }
  // The packet is moved to the dependency layer of the last listed layer. The change stays in
  // last_, so a following packet that inherits its levels is booked there too.
  if (inspector_->nonRequiredJustRead() && table_.numLayersMinus1 >= 0) last_.D = table_.D[table_.numLayersMinus1];
  return frameIndex_[static_cast<size_t>(last_.D)];
}

// The message can declare temporal level 7, but the booking tables end at 6, so a packet of that
// level is an error here and not a write past the table.
Status SieveEngine::bookBytes(bool belowTarget, int D, int T, int Q, uint64_t size, bool newSlot) {
  if (D < 0 || D >= MaxDependency || T < 0 || T >= MaxTemporal || Q < 0 || Q >= MaxQuality) {
    std::fprintf(stderr, "analysis pass: a packet of layer (%d,%d,%d) lies outside the layer table\n", D, T, Q);
    return h264::Failed;
  }
  if (!table_.initialised || table_.finalised) return h264::Failed;
  if (belowTarget) {
    table_.bytesBelowTarget[D][T][Q] += size;
  } else {
    table_.bytes[D][T][Q] += size;
  }
  if (newSlot && Q == 0) ++table_.frames[D][T];
  return h264::Ok;
}

void SieveEngine::fillLayerArrays(const h264::ScalableSEI& sei) {
  int layers = static_cast<int>(sei.num_layers_minus1) + 1;
  for (int i = 0; i < layers; ++i) {
    int D = static_cast<int>(sei.dependency_id[i]);
    int T = static_cast<int>(sei.temporal_level[i]);
    int Q = static_cast<int>(sei.quality_level[i]);
    layerD_[static_cast<size_t>(i)] = D;
    layerT_[static_cast<size_t>(i)] = T;
    layerQ_[static_cast<size_t>(i)] = Q;
    layerWidth_[static_cast<size_t>(i)] = table_.width[i];
    layerHeight_[static_cast<size_t>(i)] = table_.height[i];
    layerFrameRate_[static_cast<size_t>(i)] = table_.frameRate[i];
    layerOf_[D][T][Q] = i;
    seiBitRate_[D][T][Q] = sei.avg_bitrate[i];
    layerRate_[static_cast<size_t>(i)] = 0.0;
    // The delta counts back from the layer's own number: layer 5 with a delta of 2 depends on
    // layer 3. A layer without dependencies gets -1.
    firstDependency_[static_cast<size_t>(i)] =
        sei.num_directly_dependent_layers[i] != 0 ? static_cast<int>(sei.directly_dependent_layers_id_delta[i][0]) : -1;
    if (frameRateOfT_[static_cast<size_t>(T)] == 0.0) frameRateOfT_[static_cast<size_t>(T)] = table_.frameRate[i];
  }
}

// M collects base-quality rates only, while R includes the refinements a layer builds on. The
// loops rise in d, t and q, so a parent with lower or equal levels is finished before the layers
// that read its rates.
void SieveEngine::computeLayerRates() {
  if (numLayersMinus1_ < 0) return;
  const int Dmax = layerD_[static_cast<size_t>(numLayersMinus1_)];
  const int Tmax = layerT_[static_cast<size_t>(numLayersMinus1_)];
  auto N = [&](int t) { return t < MaxTemporal ? static_cast<double>(table_.frames[Dmax][t]) : 0.0; };
  auto F = [&](int t) { return table_.frameRateOf[Dmax][t][0]; };
  auto B = [&](int d, int t, int q) { return seiBitRate_[d][t][q]; };
  double(&M)[8][8] = minRate_;
  std::array<double, 256>& R = layerRate_;
  auto layerExists = [&](int i) { return i >= 0 && i <= numLayersMinus1_; };

  for (int d = 0; d <= Dmax; ++d) {
    for (int t = 0; t <= Tmax; ++t) {
      for (int q = 0; q < MaxQuality; ++q) {
        int L = layerOf_[d][t][q];
        if (L < 0) continue;
        size_t l = static_cast<size_t>(L);
        int P = firstDependency_[l] == -1 ? -1 : L - firstDependency_[l];
        if (firstDependency_[l] == -1 || !layerExists(P)) {
          // The minimum rate is that of the base quality: a refinement layer leaves it alone.
          if (q == 0) M[d][t] = B(d, t, q);
          R[l] = B(d, t, q);
          continue;
        }
        size_t p = static_cast<size_t>(P);
        int dD = layerD_[p], dT = layerT_[p];
        if (q > 0) {
          double sum = 0.0;
          // Each level's rate is weighted by its share of pictures and doubled per level in
          // between. With N = 75, 150 and B = 100, 50, level 1 gives 100 * 75 / 150 * 2 + 50 =
          // 150: when pictures double per level, the lower rates count in full.
          for (int k = 0; k <= t; ++k) sum += ratio(B(d, k, q) * N(k), N(t)) * std::ldexp(1.0, t - k);
          R[l] = R[p] + sum;
        } else if (t == 0) {
          M[d][0] = M[dD][0] + B(d, 0, 0);
          R[l] = R[p] + B(d, 0, 0);
        } else {
          // The parent's rate is converted to the picture count and frame rate of level t. With N
          // = 75, 150, F = 15, 30, a parent minimum of 100 and B = 50: 75 * 100 / 15 * 30 / 150 +
          // 50 = 150. R assumes a doubling per level instead of reading F.
          M[d][t] = ratio(ratio(N(dT) * M[dD][dT], F(dT)) * F(t), N(t)) + B(d, t, 0);
          R[l] = ratio(N(dT) * R[p], N(t)) * std::ldexp(1.0, t - dT) + B(d, t, 0);
          // Walk down the dependency chain through the base-quality layers (x, 0, 0).
          for (int x = d; x != 0;) {
            int base = layerOf_[x][0][0];
            if (base < 0 || firstDependency_[static_cast<size_t>(base)] == -1) break;
            int P0 = base - firstDependency_[static_cast<size_t>(base)];
            if (!layerExists(P0)) break;
            int Dp = layerD_[static_cast<size_t>(P0)], Qp = layerQ_[static_cast<size_t>(P0)];
            // The parent brought in only its own temporal level, so level t of the lower
            // dependency layers is added here. M takes their base quality; R takes the qualities
            // up to the one the chain refers to.
            M[d][t] += B(Dp, t, 0);
            for (int k = 0; k <= Qp; ++k) R[l] += B(Dp, t, k);
            if (Dp >= x) break;  // a chain that does not go down would never end
            x = Dp;
          }
        }
      }
    }
  }
}

void SieveEngine::printLayerTable() const {
  std::printf("\nContained Layers:");
  std::printf("\n====================\n\n");
  std::printf("       Layer   Resolution   Framerate   Bitrate MinBitrate      DTQ\n");
  for (int i = 0; i <= numLayersMinus1_; ++i) {
    size_t l = static_cast<size_t>(i);
    int D = layerD_[l], T = layerT_[l], Q = layerQ_[l];
    // The minimum rate is kept per (D, T), so rows of refinement layers leave that column blank.
    if (Q != 0) {
      std::printf("       %3d     %3dx%3d      %7.4lf   %8.2lf               (%d,%d,%d) \n", i,
                  static_cast<int>(layerWidth_[l]), static_cast<int>(layerHeight_[l]), layerFrameRate_[l],
                  layerRate_[l], D, T, Q);
    } else {
      std::printf("       %3d     %3dx%3d      %7.4lf   %8.2lf  %10.2lf   (%d,%d,%d) \n", i,
                  static_cast<int>(layerWidth_[l]), static_cast<int>(layerHeight_[l]), layerFrameRate_[l],
                  layerRate_[l], minRate_[D][T], D, T, 0);
    }
  }
}

// Turns the sizes per quality level into running totals in place, so it must run only once per
// analysis. The spare slot is not touched, as the loop ends at the picture count.
void SieveEngine::prepareQualityLayers() {
  auto addValue = [&](int value) {
    if (std::find(qualityLayerValues_.begin(), qualityLayerValues_.end(), value) != qualityLayerValues_.end()) return;
    if (static_cast<int>(qualityLayerValues_.size()) < MaxQualityLayerValues) qualityLayerValues_.push_back(value);
  };
  for (int d = 0; d < MaxDependency; ++d) {
    FrameTables& f = frames_[static_cast<size_t>(d)];
    for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
      if (qlSeiSeen_) {
        for (int k = 0; k < f.qlCount[s]; ++k) {
          // The booked base-quality size replaces the message's first entry, and the other entries
          // are increments. With 1000 bytes booked and increments of 300 and 200, the totals are
          // 1000, 1300 and 1500.
          if (k == 0) {
            f.qlBytes(0, s) = truncToInt(f.frameBytesQ[0][s]);
          } else {
            f.qlBytes(k, s) += f.qlBytes(k - 1, s);
          }
          addValue(static_cast<int>(f.qlValue(k, s)));
        }
      } else {
        f.qlCount[s] = 0;
        int lower = 0;
        // Without messages the totals come from the booked bytes: 1000, 400 and 200 give 1000,
        // 1400 and 1600. The first quality without bytes ends the list, so entries have no gaps.
        for (int q = 0; q <= 2 && f.frameBytesQ[static_cast<size_t>(q)][s] != 0.0; ++q) {
          ++f.qlCount[s];
          f.qlBytes(q, s) = truncToInt(f.frameBytesQ[static_cast<size_t>(q)][s] + lower);
          lower = truncToInt(lower + static_cast<double>(truncToInt(f.frameBytesQ[static_cast<size_t>(q)][s])));
          addValue(static_cast<int>(f.qlValue(q, s)));
        }
      }
    }
  }
  std::sort(qualityLayerValues_.begin(), qualityLayerValues_.end(), std::greater<int>());
}

}  // namespace sieve
