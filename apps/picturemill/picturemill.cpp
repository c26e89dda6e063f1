/*
 * Carries one decoding run from the command line to the exit code. Settings come first, then the
 * writer, the reader and the application, which borrows the other two and the settings for its
 * decode loop. Once the writer exists, each exit goes through tearDown, with null for what was not
 * made yet.
 */
#include <cstdio>

#include "bitstream/byte_stream.h"
#include "decode_settings.h"
#include "decoder_app.h"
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
int tearDown(DecoderApp* app, YuvWriter* writer, ByteStreamReader* reader, int code) {
  // destroy runs before code is tested, so the application is released after an earlier failure
  // too.
  if (app != nullptr && app->destroy() != Ok && code == 0) code = TeardownFailed;
  if (writer != nullptr) {
    Status status = writer->destroy();
    if (status != Ok && code == 0) code = status;
  }
  if (reader != nullptr) {
    Status status = reader->close();
    if (status != Ok && code == 0) code = status;
    status = reader->destroy();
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

  YuvWriter* writer = nullptr;
  Status status = YuvWriter::create(writer, settings.yuvFileName);
  if (status != Ok) return status;
  ByteStreamReader* reader = nullptr;
  status = ByteStreamReader::create(reader);
  if (status != Ok) return tearDown(nullptr, writer, nullptr, status);
  // An empty file opens with EndOfFile: it is a stream without pictures.
  status = reader->open(settings.bitstreamFileName);
  if (status != Ok && status != EndOfFile) return tearDown(nullptr, writer, reader, status);

  DecoderApp* app = nullptr;
  if (DecoderApp::create(app) != Ok) return tearDown(nullptr, writer, reader, AppNotCreated);
  if (app->init(writer, reader, &settings) != Ok) return tearDown(app, writer, reader, AppInitFailed);
  // A failed loop still closes the files, and DecodeFailed stays the result even if closing fails
  // as well.
  int code = app->decodeLoop() == Ok ? 0 : DecodeFailed;
  return tearDown(app, writer, reader, code);
}

}  // namespace h264
