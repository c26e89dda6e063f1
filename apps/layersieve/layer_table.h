#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace sieve {

inline constexpr int MaxDependency = 8;
inline constexpr int MaxTemporal = 7;  // booking tables hold temporal levels 0 to 6
inline constexpr int MaxQuality = 4;
inline constexpr int MaxSeiLayers = 256;
inline constexpr int MaxQualityEntries = 50;
inline constexpr int MaxQualityLayerValues = 64;

// The layers of the scalability information message and the bytes booked to them.
struct LayerTable {
  bool spsUsed[MaxDependency][32] = {};
  bool ppsUsed[MaxDependency][256] = {};
  int numDependencyLayers = 0;
  int numTemporalLevels = 0;
  bool avcBase = false;
  uint32_t widthOfD[MaxDependency] = {};
  uint32_t heightOfD[MaxDependency] = {};
  int topTemporalOfD[MaxDependency] = {};
  uint64_t bytes[MaxDependency][MaxTemporal][MaxQuality] = {};
  uint64_t bytesBelowTarget[MaxDependency][MaxTemporal][MaxQuality] = {};
  uint64_t frames[MaxDependency][MaxTemporal] = {};
  int numLayersMinus1 = -1;

  // Per SEI layer.
  uint32_t bitRate[MaxSeiLayers] = {};
  int T[MaxSeiLayers] = {};
  int D[MaxSeiLayers] = {};
  int Q[MaxSeiLayers] = {};
  double frameRate[MaxSeiLayers] = {};
  uint32_t width[MaxSeiLayers] = {};
  uint32_t height[MaxSeiLayers] = {};

  // The same by levels (D, T, Q); T has eight entries since the message's levels have 3 bits.
  int layerIndex[MaxDependency][8][MaxQuality];
  uint32_t bitRateOf[MaxDependency][8][MaxQuality] = {};
  double frameRateOf[MaxDependency][8][MaxQuality] = {};
  uint32_t widthOf[MaxDependency][8][MaxQuality] = {};
  uint32_t heightOf[MaxDependency][8][MaxQuality] = {};

  bool initialised = false;
  bool finalised = false;

  LayerTable() { clearLayerIndex(); }
  void clearLayerIndex() {
    for (auto& byT : layerIndex)
      for (auto& byQ : byT)
        for (int& index : byQ) index = -1;
  }
};

// Per-picture tables of one dependency layer. They hold one slot more than the layer has
// pictures: packets booked after the layer's last picture (or before its first) land in it.
struct FrameTables {
  std::vector<double> frameBytes;
  std::vector<int> frameTemporal;
  std::array<std::vector<double>, MaxQuality> frameBytesQ;
  std::array<std::vector<double>, MaxQuality> frameCutQ;
  std::vector<double> frameWork;
  std::vector<int> qlCount;
  std::vector<int> qlBytesData;     // slot-major, MaxQualityEntries per slot
  std::vector<double> qlValueData;  // slot-major, MaxQualityEntries per slot

  // The quality-layer entries, most of the tables' size, only when quality layers are used.
  void allocate(uint32_t slots, bool qualityLayers) {
    frameBytes.assign(slots, 0.0);
    frameTemporal.assign(slots, -1);
    for (auto& q : frameBytesQ) q.assign(slots, 0.0);
    for (auto& q : frameCutQ) q.assign(slots, 0.0);
    frameWork.assign(slots, 0.0);
    qlCount.assign(slots, 0);
    const size_t entries = qualityLayers ? static_cast<size_t>(slots) * MaxQualityEntries : 0;
    qlBytesData.assign(entries, 0);
    qlValueData.assign(entries, 0.0);
  }
  void release() { *this = FrameTables(); }
  int& qlBytes(int k, uint32_t slot) { return qlBytesData[static_cast<size_t>(slot) * MaxQualityEntries + k]; }
  int qlBytes(int k, uint32_t slot) const { return qlBytesData[static_cast<size_t>(slot) * MaxQualityEntries + k]; }
  double& qlValue(int k, uint32_t slot) { return qlValueData[static_cast<size_t>(slot) * MaxQualityEntries + k]; }
  double qlValue(int k, uint32_t slot) const {
    return qlValueData[static_cast<size_t>(slot) * MaxQualityEntries + k];
  }
};

}  // namespace sieve
