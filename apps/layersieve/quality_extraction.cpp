/*
 * Divides a byte budget among the frames of the selected layers, then passes control to the output
 * step. extractQualityLayers() fills frameWork, one total size per frame, from a quality threshold
 * or from whole levels; extractDeadSubstreams() fills frameCutQ, one size per frame and quality
 * level. Both resolve the extraction point first, because the allocation loops run over layers up
 * to pointD_ and temporal levels up to pointT_. The allocations also record cutPoint_ and lower
 * seiBitRate_, the table from which the scalability message later takes its rates. extractSip()
 * only lowers that table before it extracts.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sieve_engine.h"
#include "sieve_output.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace sieve {

namespace {

// Leaves the loops of the quality-level allocation once the budget is spent; never escapes it.
class ExtractStop {};

// A zero divisor gives 0, so a level without frames or without a frame rate yields 0 seconds and
// then a rate of 0, not an infinity or NaN that would spread through seiBitRate_.
double ratio(double a, double b) { return b != 0.0 ? a / b : 0.0; }

}  // namespace

// The visitor receives the tables by reference, so the lambdas below store their results directly
// in the layer's slots. A layer without matching frames calls it zero times.
template <typename Visit>
void SieveEngine::forFramesOf(int d, int t, Visit visit) {
  FrameTables& f = frames_[static_cast<size_t>(d)];
  for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
    if (f.frameTemporal[s] == t) visit(f, s);
  }
}

// Entries hold cumulative bytes, and the walk ends at the first value not above x. With values 40,
// 30, 20 and x = 25, entries 0 and 1 pass, entry 2 stops the walk, and the size is that of entry
// 1. A higher x therefore means fewer bytes.
double SieveEngine::frameBytesAt(int d, uint32_t slot, double x, int dFrom, int dTo) const {
  // Layers below the range get the lowest threshold and so the most bytes, layers above it the
  // highest threshold and so the fewest. With dFrom == dTo only that one layer reacts to x.
  if (d < dFrom) x = 0;
  if (d > dTo) x = 63;
  const FrameTables& f = frames_[static_cast<size_t>(d)];
  double result = f.qlBytes(0, slot);
  for (int k = 0; k < f.qlCount[slot] && k < MaxQualityEntries; ++k) {
    if (!(f.qlValue(k, slot) > x)) break;
    result = f.qlBytes(k, slot);
  }
  return std::min(result, f.frameBytes[slot]);
}

// Gives the entry just after the one frameBytesAt() pays for, which is the one that may be added
// in part: values 40, 30, 20 and x = 25 give 2. When all values lie above x the last index comes
// back, and 0 for a frame without entries.
int SieveEngine::entryAt(int d, uint32_t slot, double x) const {
  const FrameTables& f = frames_[static_cast<size_t>(d)];
  int count = std::min(f.qlCount[slot], MaxQualityEntries);
  for (int k = 0; k < count; ++k) {
    if (!(f.qlValue(k, slot) > x)) return k;
  }
  return count > 0 ? count - 1 : 0;
}

// The sum does not grow as x grows, which is what the bisection in
// allocateTruncatedQualityLayers() depends on.
double SieveEngine::rateAt(double x, int dFrom, int dTo) const {
  double sum = 0.0;
  for (int d = 0; d <= pointD_; ++d) {
    const FrameTables& f = frames_[static_cast<size_t>(d)];
    for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
      if (f.frameTemporal[s] <= pointT_) sum += frameBytesAt(d, s, x, dFrom, dTo);
    }
  }
  return sum;
}

// Three sums choose the strategy. With several layers, a base rate of 1000, a top base rate of
// 3000 and a total of 5000, a budget of 800 keeps only the first entries, 2000 goes to the lower
// layers level by level, 4000 leads to the threshold search, and 6000 keeps everything.
void SieveEngine::allocateQualityLayers(bool ordered) {
  double baseRate = 0.0, totalRate = 0.0, topBaseRate = 0.0;
  for (int d = 0; d <= pointD_; ++d) {
    FrameTables& f = frames_[static_cast<size_t>(d)];
    for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
      if (f.frameTemporal[s] > pointT_ || f.qlCount[s] == 0) continue;
      int lastEntry = std::min(f.qlCount[s], MaxQualityEntries) - 1;
      baseRate += f.qlBytes(0, s);
      totalRate += f.qlBytes(lastEntry, s);
      // Lower layers count in full and the top layer with its first entry: the price to be paid
      // before the top layer can get any refinement.
      topBaseRate += d < pointD_ ? f.qlBytes(lastEntry, s) : f.qlBytes(0, s);
    }
  }
  std::printf("Rate target: %.2lf\n", budget_);
  std::printf("  - BQ Rate(of all Layers): %.2lf   Total Rate(of all Layers): %.2lf\n", baseRate, totalRate);

  auto forEachFrame = [&](auto visit) {
    for (int d = 0; d <= pointD_; ++d) {
      FrameTables& f = frames_[static_cast<size_t>(d)];
      for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
        if (f.frameTemporal[s] <= pointT_) visit(d, f, s);
      }
    }
  };
  // The first entries are kept even if they alone cost more than the budget.
  if (budget_ <= baseRate) {
    forEachFrame([&](int, FrameTables& f, uint32_t s) { f.frameWork[s] = f.qlBytes(0, s); });
    cutPoint_ = CutPoint{0, 0, 0};
    lowerRates(0, 0, 0, 0.0);
  } else if (budget_ >= totalRate) {
    forEachFrame([&](int, FrameTables& f, uint32_t s) {
      f.frameWork[s] = f.qlCount[s] > 0 ? f.qlBytes(std::min(f.qlCount[s], MaxQualityEntries) - 1, s) : 0;
    });
    cutPoint_ = CutPoint{pointD_, pointT_, 3};
  } else if (budget_ > topBaseRate || pointD_ == 0) {
    allocateTruncatedQualityLayers(ordered, baseRate);
  } else {
    allocateLowerQualityLevels();
  }
}

// One threshold is searched for all frames in the range; what it leaves of the budget is then
// shared out as an equal fraction of every partly included entry.
void SieveEngine::allocateTruncatedQualityLayers(bool ordered, double) {
  int dFrom = 0, dTo = pointD_;
  if (ordered) {
    int i = 0;
    double minimum = 0.0, maximum = 0.0;
    // The minimum and maximum of layer i assume full layers below it and minimal layers above it.
    // The maximum of one layer is thus the minimum of the next, and the ranges join without a gap.
    for (; i <= pointD_; ++i) {
      minimum = rateAt(63, i, i);
      maximum = rateAt(0, i, i);
      if (minimum <= budget_ && budget_ <= maximum) break;
    }
    if (i > pointD_) {
      minimum = rateAt(63, pointD_, pointD_);
      maximum = rateAt(0, pointD_, pointD_);
    }
    std::printf("  - Truncating FGS packets in Layer %d\n", i);
    std::printf("  - Min Rate of the Layer: %.2lf   Max Rate of the Layer: %.2lf\n", minimum, maximum);
    dFrom = dTo = i;
  }

  double low = 0.0, high = 63.0;
  double generated = rateAt(63, dFrom, dTo);
  // Ten halvings narrow 63 to about 0.06. high moves only to a threshold whose rate fits the
  // budget, so generated follows it: after 31.5 the search tries 47.25 if the rate was too large,
  // otherwise 15.75.
  for (int step = 0; step < 10; ++step) {
    double x = (low + high) / 2;
    double rate = rateAt(x, dFrom, dTo);
    if (rate > budget_) {
      low = x;
    } else {
      high = x;
      generated = rate;
    }
  }
  qlThreshold_ = high;
  std::printf("  - Rate generated: %.2lf   QualityLevel: %.2lf\n", generated, qlThreshold_);

  // The position of a frame's entry value among the quality layer values, -1 when it is not there.
  auto position = [&](double value) {
    // The cast drops the fraction, so a value of 28.7 is looked up as 28.
    auto found = std::find(qualityLayerValues_.begin(), qualityLayerValues_.end(), static_cast<int>(value));
    return found == qualityLayerValues_.end() ? -1 : static_cast<int>(found - qualityLayerValues_.begin());
  };
  // A frame whose threshold entry is only partly included.
  auto partlyIncluded = [&](int k, double v, int p) {
    // The threshold has to lie strictly between the frame's entry value and the preceding quality
    // layer value. The tests on k and p come first because k - 1 and p - 1 are used as indices.
    return k > 0 && p > 0 && v < qlThreshold_ && qlThreshold_ < qualityLayerValues_[static_cast<size_t>(p - 1)];
  };
  const int dLast = std::min(dTo, pointD_);

  // This pass has to finish before any frame gets its share, since the ratio depends on the sum
  // over all partly included entries.
  double truncRate = 0.0;
  for (int d = dFrom; d <= dLast; ++d) {
    FrameTables& f = frames_[static_cast<size_t>(d)];
    for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
      if (f.frameTemporal[s] > pointT_) continue;
      int k = entryAt(d, s, qlThreshold_);
      double v = f.qlValue(k, s);
      int p = position(v);
      if (k == 0 || p <= 0) continue;
      int T = f.frameTemporal[s];
      if (partlyIncluded(k, v, p)) truncRate += f.qlBytes(k, s) - f.qlBytes(k - 1, s);
      // Rates exist for quality levels 0 to 3 only; entries beyond have no rate to change.
      bool rateEntry = T >= 0 && T < 8;
      // Here the threshold is past the preceding quality layer value too, so nothing of entry k
      // remains and its rate is cleared, not reduced.
      if (rateEntry && qlThreshold_ > v && qlThreshold_ > qualityLayerValues_[static_cast<size_t>(p - 1)] &&
          k < MaxQuality) {
        seiBitRate_[d][T][k] = 0.0;
      }
      // Each frame that gets this far overwrites the cut point, so the last one visited decides
      // it.
      cutPoint_ = CutPoint{d, T, k};
      if (rateEntry) {
        for (int q = k + 1; q < MaxQuality; ++q) seiBitRate_[d][T][q] = 0.0;
      }
    }
  }
  // With a budget of 1000, 900 generated and 400 bytes in partly included entries the ratio is
  // 0.25, and a frame whose step is 80 bytes gets 20 more. Without such entries the ratio stays 1
  // and the division is avoided.
  truncRatio_ = truncRate != 0.0 ? (budget_ - generated) / truncRate : 1.0;
  std::printf("  - Trunc rate: %.2lf   Ratio: %.2lf\n", truncRate, truncRatio_);

  double actual = 0.0;
  for (int d = 0; d <= pointD_; ++d) {
    FrameTables& f = frames_[static_cast<size_t>(d)];
    for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
      if (f.frameTemporal[s] > pointT_) continue;
      f.frameWork[s] = frameBytesAt(d, s, qlThreshold_, dFrom, dTo);
      if (d >= dFrom && d <= dTo) {
        int k = entryAt(d, s, qlThreshold_);
        double v = f.qlValue(k, s);
        int p = position(v);
        if (partlyIncluded(k, v, p)) {
          int T = f.frameTemporal[s];
          double step = f.qlBytes(k, s) - f.qlBytes(k - 1, s);
          f.frameWork[s] = f.qlBytes(k - 1, s) + truncRatio_ * step;
          cutPoint_ = CutPoint{d, T, k};
          if (T >= 0 && T < MaxTemporal && k < MaxQuality) {
            double N = static_cast<double>(table_.frames[d][T]);
            double F = table_.frameRateOf[d][T][0];
            // The bytes lost become kbit and are spread over the duration N / F. A step of 800
            // bytes at ratio 0.25 loses 600 bytes, or 4.8 kbit; with 30 frames at 30 per second
            // the rate falls by 4.8.
            seiBitRate_[d][T][k] -= ratio((1 - truncRatio_) * step * 8 / 1000, ratio(N, F));
          }
        }
      }
      actual += f.frameWork[s];
    }
  }
  qlThresholdInt_ = static_cast<int>(qlThreshold_);
  std::printf("  - Actual Rate generated: %.2lf   QualityLevel: %d\n", actual, qlThresholdInt_);
}

// Pays for the first entry of every selected frame, then buys refinement levels in the order
// layer, temporal level, quality level. The top layer is left out of the loops and stays at its
// first entry. budget_ is used up in place.
void SieveEngine::allocateLowerQualityLevels() {
  for (int d = 0; d <= pointD_; ++d) {
    FrameTables& f = frames_[static_cast<size_t>(d)];
    for (uint32_t s = 0; s < frameCount_[static_cast<size_t>(d)]; ++s) {
      if (f.frameTemporal[s] > pointT_) continue;
      f.frameWork[s] = f.qlBytes(0, s);
      budget_ -= f.frameWork[s];
    }
  }
  if (budget_ <= 0) return;
  try {
    for (int D = 0; D < pointD_; ++D) {
      for (int T = 0; T <= pointT_; ++T) {
        for (int q = 1; q < MaxQuality; ++q) {
          // Quality level 3 has no sum and is always passed over.
          if (q == 3) continue;
          double H = 0.0;
          forFramesOf(D, T, [&](FrameTables& f, uint32_t s) { H += f.frameBytesQ[static_cast<size_t>(q)][s]; });
          // Only whole bytes are compared. Skipping totals below 1 also keeps H from being 0 in
          // the division further down.
          int wholeH = truncToInt(H);
          if (wholeH <= 0) continue;
          if (wholeH <= budget_) {
            budget_ -= wholeH;
            forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
              // qlBytes is cumulative, so the new size replaces the old one. A zero means the
              // frame has no such level and keeps what it had.
              if (f.qlBytes(q, s) != 0) f.frameWork[s] = f.qlBytes(q, s);
              std::printf("  - Layer %d   Frame %d   Level %d   Rate %.2lf \n", D, static_cast<int>(s), T, f.frameWork[s]);
            });
          } else {
            double r = budget_ / H;
            forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
              // With 300 bytes left and a level of 1200, r is 0.25: a frame that grows from 500 to
              // 900 bytes gets 600. The budget is then spent, and the throw leaves all three loops
              // at once.
              f.frameWork[s] = f.qlBytes(q - 1, s) + r * (f.qlBytes(q, s) - f.qlBytes(q - 1, s));
              std::printf("  - Layer %d   Frame %d   Level %d   Rate %.2lf \n", D, static_cast<int>(s), T, f.frameWork[s]);
            });
            throw ExtractStop();
          }
        }
      }
    }
  } catch (const ExtractStop&) {
  }
}

Status SieveEngine::extractQualityLayers(bool ordered) {
  H264_RETURN_ON_ERROR(resolvePoint());
  allocateQualityLayers(ordered);
  return writeAtPoint();
}

void SieveEngine::setWholeLevel(int d, int t, int q) {
  forFramesOf(d, t, [&](FrameTables& f, uint32_t s) {
    f.frameCutQ[static_cast<size_t>(q)][s] = f.frameBytesQ[static_cast<size_t>(q)][s];
  });
}

// Works through the layers below the top one. ended starts as true so that each early return tells
// the caller to leave the top layer alone; only the last line clears it.
void SieveEngine::allocateLowerDeadSubstreams(bool& ended) {
  ended = true;
  bool overflow = false;
  auto secondsOf = [&](int d, int t) {
    return ratio(static_cast<double>(table_.frames[d][t]), table_.frameRateOf[d][t][0]);
  };
  for (int D = 0; D < pointD_; ++D) {
    for (int T = 0; T <= pointT_; ++T) {
      double seconds = secondsOf(D, T);
      for (int q = 1; q < MaxQuality; ++q) {
        double B = static_cast<double>(table_.bytes[D][T][q]);
        // In a layer that keeps its dead substreams every level is charged in full. One that does
        // not fit is cut if prFlag_ allows it; otherwise it stays whole, budget_ goes negative and
        // overflow is noted.
        if (!dropDeadSubstream_[static_cast<size_t>(D)]) {
          if (B <= budget_) {
            budget_ -= B;
            setWholeLevel(D, T, q);
          } else if (prFlag_[D][q]) {
            cutPoint_ = CutPoint{D, T, q};
            // With 300 bytes left and a level of 1200, each frame keeps a quarter of its bytes,
            // and the other three quarters of the level's rate are passed to lowerRates().
            double r = budget_ / B;
            forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
              f.frameCutQ[static_cast<size_t>(q)][s] = r * f.frameBytesQ[static_cast<size_t>(q)][s];
            });
            lowerRates(D, T, q, (1 - r) * seiBitRate_[D][T][q]);
            clearRatesBeyond(D, T);
            return;
          } else {
            budget_ -= B;
            setWholeLevel(D, T, q);
            overflow = true;
          }
          continue;
        }
        double R = restBytes_[D][T];
        if (B > R && R > budget_) {
          cutPoint_ = CutPoint{D, T, q};
          double r = budget_ / R;
          forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
            double whole = f.frameBytesQ[static_cast<size_t>(q)][s];
            f.frameCutQ[static_cast<size_t>(q)][s] = r * whole;
            lowerRates(D, T, q, ratio((whole - f.frameCutQ[static_cast<size_t>(q)][s]) * 8, seconds) / 1000);
            clearRatesBeyond(D, T);
          });
          return;
        }
        // The bytes left for this layer and temporal level run out within level q. Each frame is
        // cut to its own remaining frameBytes, and the whole remainder R is charged to the budget.
        if (B > R) {
          budget_ -= R;
          restBytes_[D][T] = 0;
          forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
            double whole = f.frameBytesQ[static_cast<size_t>(q)][s];
            if (f.frameBytes[s] < whole) {
              f.frameCutQ[static_cast<size_t>(q)][s] = f.frameBytes[s];
              lowerRates(D, T, q, ratio((whole - f.frameBytes[s]) * 8, seconds) / 1000);
              clearRatesBeyond(D, T);
            } else {
              f.frameCutQ[static_cast<size_t>(q)][s] = whole;
            }
          });
          break;  // the higher quality levels of this temporal level are skipped
        }
        if (B > budget_ && prFlag_[D][q]) {
          cutPoint_ = CutPoint{D, T, q};
          double r = budget_ / B;
          forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
            double whole = f.frameBytesQ[static_cast<size_t>(q)][s];
            f.frameCutQ[static_cast<size_t>(q)][s] = r * whole;
            lowerRates(D, T, q, ratio((1 - r) * whole * 8, seconds) / 1000);
            clearRatesBeyond(D, T);
          });
          return;
        }
        if (B > budget_) {
          setWholeLevel(D, T, q);
          overflow = true;
          continue;
        }
        // The level fits both limits, so it is taken off the budget, off the remainder of the
        // temporal level and off each frame. The next q compares against these reduced values.
        budget_ -= B;
        restBytes_[D][T] -= B;
        forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
          double whole = f.frameBytesQ[static_cast<size_t>(q)][s];
          f.frameCutQ[static_cast<size_t>(q)][s] = whole;
          f.frameBytes[s] -= whole;
        });
      }
    }
  }
  // A level was kept although it did not fit, so the top layer gets no refinement: its rates above
  // quality level 0 are cleared, and ended stays true.
  if (overflow) {
    cutPoint_ = CutPoint{pointD_, pointT_, 3};
    for (int d = pointD_; d < MaxDependency; ++d)
      for (int t = 0; t < 8; ++t)
        for (int q = 1; q < MaxQuality; ++q) seiBitRate_[d][t][q] = 0.0;
    return;
  }
  ended = false;
}

// Takes one quality level across all temporal levels at a time. The first that does not fit is cut
// by one common fraction if prFlag_ allows it; otherwise its temporal levels are kept whole from
// the lowest up until one does not fit.
void SieveEngine::allocateTopDeadSubstreams() {
  const int D = pointD_;
  for (int q = 1; q < MaxQuality; ++q) {
    double S = 0.0;
    for (int T = 0; T <= pointT_; ++T) S += static_cast<double>(table_.bytes[D][T][q]);
    if (S <= budget_) {
      budget_ -= S;
      for (int T = 0; T <= pointT_; ++T) setWholeLevel(D, T, q);
      continue;
    }
    if (prFlag_[D][q]) {
      cutPoint_ = CutPoint{D, pointT_, q};
      double r = budget_ / S;
      for (int T = 0; T <= pointT_; ++T) {
        forFramesOf(D, T, [&](FrameTables& f, uint32_t s) {
          f.frameCutQ[static_cast<size_t>(q)][s] = r * f.frameBytesQ[static_cast<size_t>(q)][s];
        });
        lowerRates(D, T, q, (1 - r) * seiBitRate_[D][T][q]);
      }
      return;
    }
    for (int T = 0; T <= pointT_; ++T) {
      double B = static_cast<double>(table_.bytes[D][T][q]);
      if (B <= budget_) {
        budget_ -= B;
        setWholeLevel(D, T, q);
        continue;
      }
      cutPoint_ = CutPoint{D, T, q};
      forFramesOf(D, T, [&](FrameTables& f, uint32_t s) { f.frameCutQ[static_cast<size_t>(q)][s] = 0.0; });
      for (int tt = T + 1; tt < 8; ++tt) seiBitRate_[D][tt][q] = 0.0;
      for (int tt = 0; tt < 8; ++tt)
        for (int qq = q + 1; qq < MaxQuality; ++qq) seiBitRate_[D][tt][qq] = 0.0;
      return;
    }
    return;
  }
  // Reached only when every level fitted, so a positive budget means that the target is larger
  // than the selected point can use.
  cutPoint_ = CutPoint{pointD_, pointT_, 3};
  if (budget_ > 0) std::printf("\nWARNING: %s\n", "Bit-rate overflow for extraction/inclusion point");
}

void SieveEngine::allocateDeadSubstreams() {
  for (int d = 0; d < MaxDependency; ++d) {
    for (int t = 0; t < MaxTemporal; ++t) {
      restBytes_[d][t] = 0.0;
      forFramesOf(d, t, [&](FrameTables& f, uint32_t s) {
        // From here on frameBytes means what a frame has left beyond quality level 0, and
        // restBytes_ is its sum. The subtraction is done in place, so running it twice on the same
        // tables would take level 0 off twice.
        f.frameBytes[s] -= f.frameBytesQ[0][s];
        restBytes_[d][t] += f.frameBytes[s];
        // -1 marks a level that no step has decided on, as distinct from 0, a level cut to
        // nothing.
        for (auto& cut : f.frameCutQ) cut[s] = -1.0;
      });
    }
  }
  bool anyNamed = std::find(dropDeadSubstream_.begin(), dropDeadSubstream_.end(), true) != dropDeadSubstream_.end();
  // If no layer was named, S is the cost of keeping every level of the lower layers plus level 0
  // of the top layer. A budget that does not exceed it switches dropping on for all layers.
  if (!anyNamed) {
    double S = 0.0;
    for (int d = 0; d <= pointD_; ++d) {
      for (int t = 0; t <= pointT_; ++t) {
        forFramesOf(d, t, [&](FrameTables& f, uint32_t s) {
          if (d < pointD_) {
            for (const auto& q : f.frameBytesQ) S += q[s];
          } else {
            S += f.frameBytesQ[0][s];
          }
        });
      }
    }
    if (budget_ <= S) {
      std::printf(" cannot keep deadsubstream to generate bitstream \n ");
      dropDeadSubstream_.fill(true);
    }
  }
  allocateBaseLayers();
  if (budget_ < 0) return;
  bool ended = false;
  allocateLowerDeadSubstreams(ended);
  if (ended) return;
  allocateTopDeadSubstreams();
}

Status SieveEngine::extractDeadSubstreams() {
  // A working copy is taken because the allocation may set every flag.
  dropDeadSubstream_ = options_->dropDeadSubstream;
  H264_RETURN_ON_ERROR(resolvePoint());
  // Set before the allocation, which overwrites it only where a cut is made.
  cutPoint_ = CutPoint{pointD_, pointT_, 3};
  allocateDeadSubstreams();
  return writeAtPoint();
}

Status SieveEngine::extractSip() {
  for (int d = 0; d < MaxDependency; ++d) {
    for (int t = 0; t < MaxTemporal; ++t) {
      double seconds = ratio(static_cast<double>(table_.frames[d][t]), table_.frameRateOf[d][t][0]);
      for (int q = 0; q < MaxQuality; ++q) {
        double old = seiBitRate_[d][t][q];
        // A result below 5 % of the old rate becomes 0. From 100 kbit/s, 20000 bytes over 2
        // seconds take 80 and leave 20, while 24000 bytes take 96, and the remaining 4 becomes 0.
        double lowered = old - ratio(table_.bytesBelowTarget[d][t][q] * 8.0, seconds) / 1000;
        seiBitRate_[d][t][q] = 0.05 * old > lowered ? 0.0 : lowered;
      }
    }
  }
  return extractAtPoint();
}

}  // namespace sieve
