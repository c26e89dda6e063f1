/*
 * Takes the program from the command line to its exit code and holds the engine's life cycle and
 * packet handling. runLayerSieve creates the engine, init opens and checks the files, go runs the
 * passes and destroy tears everything down, in that order. In between, run picks one extraction
 * route from the options and flags. Packets are read through readPacket and given back through
 * releasePacket, while packetIndex_, readSize_ and the exit and output flags let
 * reportPacketFailure say where and why a pass stopped.
 */
#include "sieve_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace sieve {

namespace {

// After a failed step the exit code reports that step; a tear-down failure behind it adds nothing.
void tearDownAfterFailure(std::unique_ptr<SieveEngine>& engine) { static_cast<void>(SieveEngine::destroy(engine)); }

// On POSIX systems fopen for reading can succeed on a directory, so the open file is checked. A
// failing fstat counts as no directory.
bool isDirectory(std::FILE* file) {
  struct stat info {};
  return ::fstat(::fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The exit code names the stage that failed: -2 command line, -3 creation, -4 init, -5 go, -6
// tear-down. Asking for help returns 0 before an engine exists.
int runLayerSieve(SieveOptions& options, int argc, char** argv) {
  if (options.parseCommandLine(argc, argv) != h264::Ok) return -2;
  if (options.help) return 0;
  std::unique_ptr<SieveEngine> engine;
  if (SieveEngine::create(engine) != h264::Ok) return -3;
  // A failed step still tears the engine down (the files it opened are closed, the output
  // written so far stays), and the step's exit code is returned.
  if (engine->init(&options) != h264::Ok) {
    tearDownAfterFailure(engine);
    return -4;
  }
  Status status = engine->go();
  // Tested before the status, because requestExit makes a pass return ProgramEnd and the code it
  // asked for would be lost behind -5.
  if (engine->exitRequested()) {
    int code = engine->exitCode();
    tearDownAfterFailure(engine);
    return code;
  }
  if (status != h264::Ok) {
    tearDownAfterFailure(engine);
    return -5;
  }
  if (SieveEngine::destroy(engine) != h264::Ok) return -6;
  return 0;
}

// 0 is a valid index, so -1 has to mark the entries that are not set.
SieveEngine::SieveEngine() {
  for (auto& byT : layerOf_)
    for (auto& byQ : byT)
      for (int& index : byQ) index = -1;
  firstDependency_.fill(-1);
}

SieveEngine::~SieveEngine() = default;

void SieveEngine::FileCloser::operator()(std::FILE* file) const {
  // Only a file that the tear-down did not close (after an earlier failure) gets here.
  std::fclose(file);
}

// With nothrow, a failed allocation of the engine gives a null pointer and a failed status instead
// of an exception.
Status SieveEngine::create(std::unique_ptr<SieveEngine>& engine) {
  engine.reset(new (std::nothrow) SieveEngine());
  return engine != nullptr ? h264::Ok : h264::Failed;
}

// The options are kept by pointer and read until the tear-down, so they have to outlive the
// engine. After a failure the members hold whatever was opened so far, and tearDown tests each one
// before closing it.
Status SieveEngine::init(SieveOptions* options) {
  if (options == nullptr) return h264::Failed;
  options_ = options;

  // The inputs are opened, and the outputs checked against them, before an output file is
  // created: a start that fails leaves every file as it was.
  H264_RETURN_ON_ERROR(h264::ByteStreamReader::create(reader_));
  Status status = reader_->open(options_->inputName);
  if (status == h264::EndOfFile) std::fprintf(stderr, "input bitstream file %s is empty\n", options_->inputName.c_str());
  H264_RETURN_ON_ERROR(status);
  if (options_->extractByTrace) {
    traceIn_.reset(std::fopen(options_->traceInName.c_str(), "rt"));
    if (traceIn_ == nullptr || isDirectory(traceIn_.get())) {
      std::fprintf(stderr, "\nCANNOT OPEN TRACE FILE \"%s\"\n\n", options_->traceInName.c_str());
      return h264::Failed;
    }
    // A second handle on the input, so that reading by position does not move reader_.
    H264_RETURN_ON_ERROR(inputByPosition_.open(options_->inputName, h264::RawFile::ReadOnly, 0666));
  }
  H264_RETURN_ON_ERROR(refuseOutputOverInput());

  if (!options_->analysisOnly) {
    H264_RETURN_ON_ERROR(h264::ByteStreamWriter::create(writer_));
    H264_RETURN_ON_ERROR(writer_->open(options_->outputName));
  }
  H264_RETURN_ON_ERROR(PacketInspector::create(inspector_));

  // Mode "wt" empties an existing file, so this has to come after the check against the inputs.
  if (options_->writeTrace) {
    traceOut_.reset(std::fopen(options_->traceOutName.c_str(), "wt"));
    if (traceOut_ == nullptr) {
      std::fprintf(stderr, "\nCANNOT OPEN TRACE FILE \"%s\"\n\n", options_->traceOutName.c_str());
      return h264::Failed;
    }
  }

  // These 4 bytes are the ones extractAtRate adds to each packet's size.
  startCodePacket_.set(startCode_, 4);
  nonRequiredMode_ = options_->nonRequiredMode;
  sip_ = options_->sip;
  suf_ = options_->suf;
  return h264::Ok;
}

// An output is compared only when this run would create it: the bitstream unless analysisOnly is
// set, the trace only with writeTrace. The comparison is by file and not by name, and the first
// match ends the start.
Status SieveEngine::refuseOutputOverInput() const {
  struct Input {
    const std::string& name;
    const char* what;
  };
  std::vector<Input> inputs = {{options_->inputName, "the input bitstream file"}};
  if (options_->extractByTrace) inputs.push_back({options_->traceInName, "the input trace file"});
  for (const Input& input : inputs) {
    if (!options_->analysisOnly && h264::sameFile(options_->outputName, input.name)) {
      std::fprintf(stderr, "Failed to create output bitstream %s: it is %s\n", options_->outputName.c_str(), input.what);
      return h264::Failed;
    }
    if (options_->writeTrace && h264::sameFile(options_->traceOutName, input.name)) {
      std::fprintf(stderr, "\nCANNOT OPEN TRACE FILE \"%s\": it is %s\n\n", options_->traceOutName.c_str(), input.what);
      return h264::Failed;
    }
  }
  return h264::Ok;
}

// The buffer is flushed even after a failed run, so that output produced up to then still reaches
// the file. The run's own failure takes precedence over one from the flush.
Status SieveEngine::go() {
  Status status = run();
  Status flushed = flushOutput();
  return status != h264::Ok ? status : flushed;
}

Status SieveEngine::run() {
  dropDeadSubstream_ = options_->dropDeadSubstream;

  Status status = countFrames();
  if (status != h264::Ok) return status;
  H264_RETURN_ON_ERROR(allocateFrameTables());
  outputBuffer_.reserve(options_->analysisOnly ? 0 : OutputBufferSize);

  // 0 means that no rate was asked for; a negative rate does enter and is refused by
  // extractAtRate. This route returns without calling analyse.
  if (options_->rateTarget != 0.0) {
    // A refused rate extraction is a failed pass: its stderr line says why.
    status = extractAtRate(options_->rateTarget, options_->removeQualityLayersOnly);
    return exitRequested_ ? ProgramEnd : status;
  }

  status = analyse();
  if (status != h264::Ok) return status;
  if (options_->analysisOnly) return h264::Ok;
  // The order of these tests sets the precedence: a trace file wins over target points, and
  // without target points no flag is looked at. Among the flags, quality layers come before dead
  // substreams, and those before sip_.
  if (traceIn_ != nullptr) return extractByTraceFile();
  if (options_->targetPoints.empty()) return extractLayers();

  if (qualityLayerFlag_) return extractQualityLayers(options_->orderedQualityLayers);
  if (deadSubstreamFlag_) return extractDeadSubstreams();
  if (sip_) return extractSip();
  return extractAtPoint();
}

// If the tear-down fails, the caller keeps the engine, and files still open are closed when its
// pointer goes.
Status SieveEngine::destroy(std::unique_ptr<SieveEngine>& engine) {
  if (engine == nullptr) return h264::Failed;
  H264_RETURN_ON_ERROR(engine->tearDown());
  engine.reset();
  return h264::Ok;
}

// Stops at the first failure and leaves the later members as they are. The null tests are needed
// because init may have ended part way.
Status SieveEngine::tearDown() {
  startCodePacket_.clear();
  if (inspector_ != nullptr) {
    H264_RETURN_ON_ERROR(inspector_->finish());
    inspector_.reset();
  }
  if (reader_ != nullptr) {
    H264_RETURN_ON_ERROR(reader_->close());
    H264_RETURN_ON_ERROR(h264::ByteStreamReader::destroy(reader_));
  }
  if (writer_ != nullptr) {
    // Buffered bytes have to reach the writer before it closes.
    H264_RETURN_ON_ERROR(flushOutput());
    H264_RETURN_ON_ERROR(writeResult(writer_->close()));
    H264_RETURN_ON_ERROR(h264::ByteStreamWriter::destroy(writer_));
  }
  // release gives up the pointer before fclose runs: the stream is gone even when fclose fails,
  // and the deleter must not close it a second time.
  if (traceOut_ != nullptr && std::fclose(traceOut_.release()) != 0) {
    // The rows reach the file only now, when it is closed.
    std::fprintf(stderr, "cannot write trace file %s: %s\n", options_->traceOutName.c_str(), std::strerror(errno));
    return h264::Failed;
  }
  if (traceIn_ != nullptr && std::fclose(traceIn_.release()) != 0) return h264::Failed;
  if (inputByPosition_.isOpen()) H264_RETURN_ON_ERROR(inputByPosition_.close());
  for (FrameTables& tables : frames_) tables.release();
  return h264::Ok;
}

// Callers return this result directly, so ProgramEnd travels up through the pass while the code
// waits in exitCode_.
Status SieveEngine::requestExit(int code) {
  exitRequested_ = true;
  exitCode_ = code;
  return ProgramEnd;
}

// Reopening puts the reader back at the first packet for another pass; packetIndex_ is left for
// that pass to reset.
Status SieveEngine::rewindInput() {
  H264_RETURN_ON_ERROR(reader_->close());
  return reader_->open(options_->inputName);
}

// On a failure or at the end of the stream the packet is released here, and a failure is already
// reported, so callers can return or stop at once.
Status SieveEngine::readPacket(const char* pass, std::unique_ptr<h264::PacketBuffer>& packet, bool& endOfStream) {
  Status status = reader_->readPacket(packet, endOfStream);
  // The byte offset of the packet is worked out only when a failure is reported.
  readSize_ = status == h264::Ok && !endOfStream && packet != nullptr ? packet->size : 0;
  if (status != h264::Ok) reportPacketFailure(pass, status, nullptr);
  if (status != h264::Ok || endOfStream) releasePacket(packet);
  return status;
}

void SieveEngine::releasePacket(std::unique_ptr<h264::PacketBuffer>& packet) {
  // Releasing fails only for a null packet, which is not released.
  if (packet != nullptr) static_cast<void>(reader_->releasePacket(packet));
}

// Takes over the prefix and notes its levels from description_, so it has to be called before the
// next packet is inspected.
void SieveEngine::holdPrefix(std::unique_ptr<h264::PacketBuffer>& heldPrefix,
                             std::unique_ptr<h264::PacketBuffer> prefix) {
  heldPrefix = std::move(prefix);
  last_.discardable = description_.discardable;
  last_.T = description_.temporalLevel;
}

void SieveEngine::reportPacketFailure(const char* pass, Status status, const h264::PacketBase* packet) {
  // A pass that ends the program on purpose has printed its own message, and so has a failed write.
  if (exitRequested_ || outputFailed_) return;
  // -1 stands for a packet that is missing or has no data; otherwise the type is the low five bits
  // of the header byte.
  int nalUnitType = packet != nullptr && packet->size > 0 && packet->data != nullptr ? packet->data[0] & 0x1F : -1;
  const char* cause = nullptr;
  switch (inspector_ != nullptr ? inspector_->lastFailure() : InspectFailure::None) {
    case InspectFailure::NalUnitHeader: cause = "invalid NAL unit header"; break;
    case InspectFailure::SequenceParameterSet: cause = inspector_->spsFailureCause(); break;
    case InspectFailure::PictureParameterSet: cause = "picture parameter set refused"; break;
    case InspectFailure::SliceHeader: cause = "slice header refused"; break;
    case InspectFailure::Sei: cause = "SEI message refused"; break;
    case InspectFailure::None: break;
  }
  // Without a packet the failure came from reading, so the reader's position and any byte found
  // without a start code are reported.
  if (packet == nullptr) {
    const int64_t badByte = reader_->noStartCodeAt();
    std::string why = status == h264::Failed ? "invalid byte stream" : h264::statusName(status);
    if (badByte >= 0) {
      why = "no start code at byte offset " + std::to_string(badByte);
      // Failing on the very first packet suggests that the file is no such stream at all.
      if (packetIndex_ == 0) why = "not an H.264 byte stream: " + why;
    }
    std::fprintf(stderr, "%s failed reading packet %lld after byte offset %lld: %s\n", pass,
                 static_cast<long long>(packetIndex_), static_cast<long long>(reader_->getPosition64()), why.c_str());
    return;
  }
  // The reader stands behind the packet by now: at position 1500 with 480 bytes read, the offset
  // is 1020.
  int64_t offset = reader_->getPosition64() - static_cast<int64_t>(readSize_);
  std::fprintf(stderr, "%s failed at packet %lld (byte offset %lld, nal_unit_type %d): %s\n", pass,
               static_cast<long long>(packetIndex_), static_cast<long long>(offset), nalUnitType,
               cause != nullptr ? cause : h264::statusName(status));
}

}  // namespace sieve
