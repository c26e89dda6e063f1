#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bitstream/byte_stream.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/raw_file.h"
#include "bitstream/status.h"
#include "layer_table.h"
#include "packet_probe.h"
#include "sieve_options.h"

namespace h264 {
class SeiMessage;
class ScalableSEI;
}  // namespace h264

namespace sieve {

using h264::Status;

// Returned through the passes when the program is to end at once with the exit code the engine
// keeps (a notice such as "No scalability SEI messages found!" ends it with 0).
inline constexpr Status ProgramEnd = static_cast<Status>(-100);

// Runs the program after its banner: parse, create, init, go, destroy. Returns the exit code.
int runLayerSieve(SieveOptions& options, int argc, char** argv);

// (D, T, Q) levels of a packet or a layer.
struct Levels {
  int D = 0;
  int T = 0;
  int Q = 0;
  bool discardable = false;
};

struct CutPoint {
  int D = 0;
  int T = 0;
  int Q = 0;
};

// The extractor: analyses the input and writes the sub-stream one operation point needs.
class SieveEngine {
 public:
  static Status create(std::unique_ptr<SieveEngine>& engine);
  // Closes and frees everything, in a fixed order; the first failing step is returned and the
  // rest is left to the engine's destructor.
  static Status destroy(std::unique_ptr<SieveEngine>& engine);
  ~SieveEngine();
  Status init(SieveOptions* options);
  Status go();

  // Set when a pass asked the program to end at once; the exit code to return then.
  bool exitRequested() const { return exitRequested_; }
  int exitCode() const { return exitCode_; }

  // The tables of the analysis, for tests and the modes.
  const LayerTable& layerTable() const { return table_; }
  const FrameTables& frameTables(int d) const { return frames_[static_cast<size_t>(d)]; }
  uint32_t frameCount(int d) const { return frameCount_[static_cast<size_t>(d)]; }
  double layerRate(int i) const { return layerRate_[static_cast<size_t>(i)]; }
  double minRate(int d, int t) const { return minRate_[d][t]; }
  double seiBitRate(int d, int t, int q) const { return seiBitRate_[d][t][q]; }
  bool deadSubstreamFlag() const { return deadSubstreamFlag_; }
  bool qualityLayerFlag() const { return qualityLayerFlag_; }
  int64_t largestRowLength() const { return largestRowLength_; }
  double cutLevel(int d, int t) const { return cutLevel_[d][t]; }

  // The passes; go() runs them in order.
  Status countFrames();
  Status allocateFrameTables();
  Status analyse();
  Status extractByTraceFile();
  Status extractLayers();
  Status extractAtPoint();
  Status extractQualityLayers(bool ordered);
  Status extractDeadSubstreams();
  Status extractSip();
  Status extractAtRate(double rate, bool removeOnly);

 private:
  // A trace file is closed with its owner; the tear-down closes it first to check the result.
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };
  using TraceFile = std::unique_ptr<std::FILE, FileCloser>;

  SieveEngine();
  // The tear-down steps of destroy().
  Status tearDown();

  // The passes of go(), before the output is flushed.
  Status run();
  // Ends the program at once with the given exit code.
  Status requestExit(int code);
  // Refuses an output file that is one of the input files.
  Status refuseOutputOverInput() const;
  // A failed write of the output: one line that says why, the status passed back.
  Status writeResult(Status status);
  // One stderr line naming the failing packet of a pass.
  void reportPacketFailure(const char* pass, Status status, const h264::PacketBase* packet);
  // Closes and reopens the input so that the next pass starts at its beginning.
  Status rewindInput();
  // Reads the next packet for a pass. A failure is reported as the pass's and returned with no
  // packet held; at the end of the stream no packet is held either.
  Status readPacket(const char* pass, std::unique_ptr<h264::PacketBuffer>& packet, bool& endOfStream);
  void releasePacket(std::unique_ptr<h264::PacketBuffer>& packet);
  // A prefix unit is held back until the AVC slice after it is kept or dropped; its levels
  // become the current ones.
  void holdPrefix(std::unique_ptr<h264::PacketBuffer>& heldPrefix, std::unique_ptr<h264::PacketBuffer> prefix);

  // Analysis helpers.
  Status buildLayerTable(const h264::ScalableSEI& sei);
  Status bookPacket(h264::PacketBase& packet);
  // A packet that does not join the one before it sets the current levels; an AVC slice takes
  // the temporal level and discardability of its prefix unit.
  void adoptLevels(PacketDescription& description);
  // Counts a new picture slot where the packet opens one, and gives the slot it is booked to.
  int64_t nextSlot(const PacketDescription& description, bool newSlot);
  Status bookBytes(bool belowTarget, int D, int T, int Q, uint64_t size, bool newSlot);
  void fillLayerArrays(const h264::ScalableSEI& sei);
  void computeLayerRates();
  void printLayerTable() const;
  void prepareQualityLayers();
  // The slot of layer d a packet is booked to; slots outside the table go to the spare one.
  uint32_t slotIndex(int d, int64_t slot) const;

  // Trace rows.
  void writeTraceHeader();
  void writeTraceRow(int64_t start, int64_t length, const PacketDescription& description, int temporalLevel,
                     bool streamHeader);

  // Output.
  Status writeKeptPacket(const h264::PacketBase& packet);
  Status writeOutput(const uint8_t* bytes, uint32_t count);
  Status flushOutput();
  // Rewrites a scalability information message into the packet itself, or a layers-not-present /
  // dependency-change message into the spare packet; spareFilled says whether the spare holds one.
  Status rewriteSei(h264::PacketBuffer& packet, h264::PacketBuffer& spare, h264::SeiMessage& message,
                    int layerCount, int& L, int& Dsel, int& Tsel, double qFrac, uint32_t targetRateInt,
                    bool& spareFilled);
  Status rewriteScalable(h264::PacketBuffer& packet, const h264::ScalableSEI& sei, int L, int Dsel, int Tsel,
                         double qFrac, uint32_t targetRateInt);
  Status packSei(const h264::SeiMessage& message, h264::PacketBuffer& packet);

  // Extraction at a point.
  Status resolvePoint();
  void allocateBaseLayers();
  void allocateQualityDefault(int dTop);
  void lowerRates(int d, int t, int q, double amount);
  void clearRatesBeyond(int d, int t);
  int cutLayer();
  Status writeAtPoint();
  bool fitsBudget(const PacketDescription& description, double x, double size, bool& cut) const;
  bool isNonRequiredPicture(int d, int q) const;
  bool parameterSetUsed(const PacketDescription& description, int dMax) const;
  // Quality layers: bytes of a frame at a threshold, the entry at a threshold, the rate of all frames.
  double frameBytesAt(int d, uint32_t slot, double x, int dFrom, int dTo) const;
  int entryAt(int d, uint32_t slot, double x) const;
  double rateAt(double x, int dFrom, int dTo) const;
  void allocateQualityLayers(bool ordered);
  void allocateTruncatedQualityLayers(bool ordered, double baseRate);
  void allocateLowerQualityLevels();
  void allocateDeadSubstreams();
  void allocateLowerDeadSubstreams(bool& ended);
  void allocateTopDeadSubstreams();
  void setWholeLevel(int d, int t, int q);
  // For each frame of layer d at temporal level t.
  template <typename Visit>
  void forFramesOf(int d, int t, Visit visit);

  SieveOptions* options_ = nullptr;
  std::unique_ptr<h264::ByteStreamReader> reader_;
  std::unique_ptr<h264::ByteStreamWriter> writer_;
  std::unique_ptr<PacketInspector> inspector_;
  TraceFile traceOut_;
  TraceFile traceIn_;
  h264::RawFile inputByPosition_;
  uint8_t startCode_[4] = {0, 0, 0, 1};
  h264::PacketView startCodePacket_;
  int nonRequiredMode_ = -1;
  bool sip_ = false;
  bool suf_ = false;
  std::array<bool, 8> dropDeadSubstream_ = {};

  bool exitRequested_ = false;
  int exitCode_ = 0;
  bool outputFailed_ = false;
  // Index and size as read of the packet being handled, for failure reports.
  int64_t packetIndex_ = 0;
  uint32_t readSize_ = 0;

  // Counting and analysis.
  PacketDescription description_;
  std::array<uint32_t, 8> frameCount_ = {};
  std::array<FrameTables, 8> frames_;
  LayerTable table_;
  bool avcBaseFlag_ = false;
  bool deadSubstreamFlag_ = false;
  bool qualityLayerFlag_ = false;
  bool qlSeiSeen_ = false;
  int64_t largestRowLength_ = 0;
  bool prFlag_[8][4] = {};
  std::vector<int> qualityLayerValues_;

  // Analysis pass state carried from packet to packet.
  int64_t rowStart_ = 0;
  int savedTemporalLevel_ = 0;
  bool prevJoined_ = false;
  Levels last_;
  std::array<int64_t, 8> frameIndex_ = {};

  // Engine layer arrays (by SEI layer index, or by levels).
  int layerOf_[8][8][4];
  std::array<int, 256> layerD_ = {}, layerT_ = {}, layerQ_ = {};
  std::array<uint32_t, 256> layerWidth_ = {}, layerHeight_ = {};
  std::array<double, 256> layerFrameRate_ = {};
  std::array<int, 256> firstDependency_ = {};
  double seiBitRate_[8][8][4] = {};
  std::array<double, 8> frameRateOfT_ = {};
  std::array<double, 256> layerRate_ = {};
  double minRate_[8][8] = {};
  int numLayersMinus1_ = -1;

  // Output.
  static constexpr uint32_t OutputBufferSize = 1u << 20;
  std::vector<uint8_t> outputBuffer_;
  uint64_t totalBytes_ = 0;
  std::vector<int> removedLayers_;

  // Extraction at a point.
  int pointD_ = 0;
  int pointT_ = 0;
  double budget_ = 0.0;
  double cutLevel_[8][7] = {};
  double belowTargetCut_[8][7] = {};
  CutPoint cutPoint_;
  int lastIncludedQ_ = 0;

  // Quality layers, dead substreams, rate.
  double qlThreshold_ = 0.0;
  int qlThresholdInt_ = 0;
  double truncRatio_ = 0.0;
  double restBytes_[8][7] = {};
  std::array<uint64_t, 66> rateTable_ = {};
};

}  // namespace sieve
