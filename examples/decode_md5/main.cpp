// decode_md5: decodes an H.264 byte-stream file with the h264 library and prints one line per
// frame in output order: its number, size, picture order count, layer and the MD5 of its planes.
//
//   decode_md5 [-std] STREAM [OUTPUT]      (OUTPUT: the lines go there instead of stdout)
//
// -std decodes the streams encoders write today (VUI, frame cropping, long-term IDR pictures).
#include <h264/decoder.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int fail(const char* what, const h264::Decoder* decoder) {
  std::fprintf(stderr, "decode_md5: %s", what);
  if (decoder != nullptr) {
    const h264::DecodeFailure& f = decoder->failure();
    std::fprintf(stderr, " at NAL unit %u (byte offset %lld): %s", f.unitIndex, static_cast<long long>(f.byteOffset),
                 f.cause.c_str());
  }
  std::fprintf(stderr, "\n");
  return 1;
}

// Prints the frames the decoder has ready; false when decoding failed.
bool printFrames(h264::Decoder& decoder, std::FILE* out, unsigned& count) {
  for (;;) {
    h264::DecodedFrame frame;
    if (decoder.receiveFrame(frame) != h264::Ok) return false;
    if (!frame) return true;
    std::fprintf(out, "%u, %ux%u, poc %d, layer %u, %s\n", count++, frame.width, frame.height, frame.poc, frame.layer,
                 h264::frameMd5(frame).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  h264::DecoderSettings settings;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "-std") == 0) {
    settings.standardStreams = true;
    first = 2;
  }
  if (argc - first < 1 || argc - first > 2) {
    std::fprintf(stderr, "usage: %s [-std] STREAM [OUTPUT]\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[first], "rb");
  if (in == nullptr) return fail("cannot open the stream", nullptr);
  std::FILE* out = argc - first == 2 ? std::fopen(argv[first + 1], "w") : stdout;
  if (out == nullptr) return fail("cannot create the output file", nullptr);

  std::unique_ptr<h264::Decoder> decoder;
  if (h264::Decoder::open(decoder, settings) != h264::Ok) return fail("cannot create a decoder", nullptr);
  std::vector<uint8_t> buffer(1 << 16);
  unsigned count = 0;
  for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
    if (decoder->sendData(buffer.data(), got) != h264::Ok || !printFrames(*decoder, out, count))
      return fail("decoding failed", decoder.get());
  }
  std::fclose(in);
  if (decoder->flush() != h264::Ok || !printFrames(*decoder, out, count)) return fail("decoding failed", decoder.get());
  if (out != stdout && std::fclose(out) != 0) return fail("cannot write the output file", nullptr);
  return 0;
}
