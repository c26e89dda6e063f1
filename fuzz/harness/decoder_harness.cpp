#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "fuzz_harness.h"
#include "input_file.h"
#include "picturemill.h"
#include "syntax/sequence_parameter_set.h"

namespace h264fuzz {

namespace {

// The size a sequence parameter set declares, in macroblocks; 0 when it cannot be read.
uint64_t declaredPictureMbs(const uint8_t* unit, size_t size) {
  std::vector<uint8_t> copy(unit, unit + size);
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader symbols;
  h264::NalUnitReader nal;
  if (symbols.init(&bits) != h264::Ok || nal.setBitReader(&bits) != h264::Ok) std::abort();
  h264::PacketView view(copy.data(), static_cast<uint32_t>(copy.size()));
  uint32_t removed = 0;
  if (nal.openNalUnit(view, removed, true, false, false) != h264::Ok) return 0;
  h264::SequenceParameterSet sps;
  // The standard-streams mode reads every set the other mode reads, and those with VUI and cropping.
  if (sps.read(symbols, h264::NalType::Sps, h264::StreamMode::Standard) != h264::Ok) return 0;
  return static_cast<uint64_t>(sps.frameWidthInMbs) * sps.frameHeightInMbs;
}

// Whether any sequence parameter set of the stream declares a picture above the harness's cap.
bool declaresLargePicture(const uint8_t* data, size_t size) {
  size_t unitStart = 0;
  bool inUnit = false;
  auto check = [&](size_t end) {
    return inUnit && end > unitStart && (data[unitStart] & 0x1F) == h264::NalType::Sps &&
           declaredPictureMbs(data + unitStart, end - unitStart) > MaxFuzzPictureMbs;
  };
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (check(i)) return true;
    unitStart = i + 3;
    inUnit = true;
    i += 2;
  }
  return check(size);
}

// The decoder's stderr without its notice lines.
std::string withoutNotices(const std::string& text) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.rfind("frame size ", 0) != 0 && line.rfind("skipped ", 0) != 0) kept += line;
    start = end;
  }
  return kept;
}

// One run of the program on the input file, with the options after the file names.
void decodeOnce(const std::string& path, std::vector<const char*> options) {
  std::vector<const char*> argv = {"PictureMill", path.c_str(), "/dev/null"};
  argv.insert(argv.end(), options.begin(), options.end());
  int code = 0;
  std::string errors;
  {
    OutputCapture capture(2);
    code = h264::runPictureMill(static_cast<int>(argv.size()), argv.data());
    errors = capture.text();
  }
  // A stream is decoded (exit 0, nothing on stderr but the notices of the frame size and of the
  // units skipped at its start) or refused by the decode loop: exit -5 and one line that names
  // the unit.
  errors = withoutNotices(errors);
  if (code == 0 && !errors.empty()) violation("decoder", "exit code 0 with messages on stderr: " + errors);
  if (code != 0 && code != -5) violation("decoder", "exit code " + std::to_string(code) + ": " + errors);
  if (code == -5 && (errors.rfind("decoding failed at NAL unit ", 0) != 0 || errors.find('\n') + 1 != errors.size()))
    violation("decoder", "a refusal without its one line: " + errors);
}

}  // namespace

// The input is decoded twice: as the system's own streams, and in the standard-streams mode
// (VUI, frame cropping, long-term IDR pictures) with the frame checksums written as well.
int runDecoder(const uint8_t* data, size_t size) {
  if (declaresLargePicture(data, size)) return 0;
  static InputFile input("decoder-input");
  if (!input.assign(data, size)) return 0;
  const std::string path = input.path();
  decodeOnce(path, {});
  decodeOnce(path, {"-std", "-md5", "/dev/null"});
  return 0;
}

// The stream behind the mode byte decoded with that concealment; the same rules hold: decoded,
// or refused with one line (a stream that does not fit the concealment model among them).
int runConcealment(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* const modes[] = {"1", "2", "3"};
  const char* mode = modes[data[0] % 3];
  if (declaresLargePicture(data + 1, size - 1)) return 0;
  static InputFile input("concealment-input");
  if (!input.assign(data + 1, size - 1)) return 0;
  decodeOnce(input.path(), {"-ec", mode});
  return 0;
}

}  // namespace h264fuzz
