#include <cstdio>
#include <cstring>
#include <memory>

#include "bitstream/byte_stream.h"
#include "decode_settings.h"
#include "decoder_app.h"
#include "md5_writer.h"
#include "picturemill.h"
#include "yuv_writer.h"

namespace h264 {

namespace {

// These codes name the failed stage; a failed writer or reader call gives its own Status value
// instead.
constexpr int CommandLineRejected = -2;
constexpr int AppNotCreated = -3;
constexpr int AppInitFailed = -4;
constexpr int DecodeFailed = -5;
constexpr int TeardownFailed = -6;

// Tears down what exists, in the order of creation; the first failure gives the exit code.
// The files the program writes.
struct Outputs {
  std::unique_ptr<YuvWriter> yuv;
  std::unique_ptr<Md5Writer> md5;
};

int tearDown(std::unique_ptr<DecoderApp>& app, Outputs& outputs, std::unique_ptr<ByteStreamReader>& reader,
             const DecodeSettings& settings, int code) {
  if (app != nullptr && DecoderApp::destroy(app) != Ok && code == 0) code = TeardownFailed;
  std::unique_ptr<YuvWriter>& writer = outputs.yuv;
  if (outputs.md5 != nullptr) {
    Status status = outputs.md5->close();
    if (status != Ok && code == 0) {
      std::fprintf(stderr, "cannot write MD5 output file %s: %s\n", settings.md5FileName.c_str(),
                   std::strerror(outputs.md5->lastError()));
      code = status;
    }
    outputs.md5.reset();
  }
  if (writer != nullptr) {
    // The last frames reach the file only when it closes.
    Status status = writer->close();
    if (status != Ok && code == 0) {
      std::fprintf(stderr, "cannot write YUV output file %s: %s\n", settings.yuvFileName.c_str(),
                   std::strerror(writer->lastError()));
      code = status;
    }
    status = YuvWriter::destroy(writer);
    if (status != Ok && code == 0) code = status;
  }
  if (reader != nullptr) {
    Status status = reader->close();
    if (status != Ok && code == 0) code = status;
    status = ByteStreamReader::destroy(reader);
    if (status != Ok && code == 0) code = status;
  }
  std::fflush(stdout);
  return code;
}

}  // namespace

int runPictureMill(int argc, const char* const* argv) {
  std::printf("KADRO %s Decoder\n\n\n", "8.9");
  DecodeSettings settings;
  if (parseCommandLine(argc, argv, settings) != Ok) return CommandLineRejected;
  if (settings.help) return 0;

  std::unique_ptr<DecoderApp> app;
  Outputs outputs;
  std::unique_ptr<ByteStreamReader> reader;
  // The input is opened first: a start that fails leaves an existing output file as it was.
  Status status = ByteStreamReader::create(reader);
  if (status != Ok) return status;
  // An empty file opens with EndOfFile: it is a stream without pictures.
  status = reader->open(settings.bitstreamFileName);
  if (status != Ok && status != EndOfFile) return tearDown(app, outputs, reader, settings, status);
  if (sameFile(settings.yuvFileName, settings.bitstreamFileName)) {
    std::fprintf(stderr, "failed to open YUV output file %s: it is the input bitstream file\n",
                 settings.yuvFileName.c_str());
    return tearDown(app, outputs, reader, settings, Failed);
  }
  if (!settings.md5FileName.empty() && sameFile(settings.md5FileName, settings.bitstreamFileName)) {
    std::fprintf(stderr, "failed to open MD5 output file %s: it is the input bitstream file\n",
                 settings.md5FileName.c_str());
    return tearDown(app, outputs, reader, settings, Failed);
  }
  if (DecoderApp::create(app) != Ok) return tearDown(app, outputs, reader, settings, AppNotCreated);
  if (app->init(reader.get(), &settings) != Ok) return tearDown(app, outputs, reader, settings, AppInitFailed);
  // A stream that cannot be decoded from anywhere is refused before the output file is made.
  if (app->beginStream() != Ok) return tearDown(app, outputs, reader, settings, DecodeFailed);
  status = YuvWriter::create(outputs.yuv, settings.yuvFileName);
  if (status != Ok) return tearDown(app, outputs, reader, settings, status);
  if (!settings.md5FileName.empty()) {
    status = Md5Writer::create(outputs.md5, settings.md5FileName);
    if (status != Ok) return tearDown(app, outputs, reader, settings, status);
  }
  int code = app->decodeLoop(outputs.yuv.get(), outputs.md5.get()) == Ok ? 0 : DecodeFailed;
  return tearDown(app, outputs, reader, settings, code);
}

}  // namespace h264
