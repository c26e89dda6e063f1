#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "input_file.h"
#include "sieve_engine.h"
#include "sieve_options.h"

namespace h264fuzz {

std::string traceStreamPath() { return std::string(H264_FUZZ_DATA_DIR) + "/trace_stream.264"; }

int runTrace(const uint8_t* data, size_t size) {
  static InputFile trace("trace-input");
  static InputFile output("trace-output");
  if (!trace.assign(data, size) || !output.assign(nullptr, 0)) return 0;
  std::string stream = traceStreamPath();
  std::string arguments[] = {"LayerSieve", stream, output.path(), "-et", trace.path()};
  char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(),
                  arguments[4].data(), nullptr};
  sieve::SieveOptions options;
  int code = 0;
  std::string errors, messages;
  {
    OutputCapture console(1);
    OutputCapture capture(2);
    code = sieve::runLayerSieve(options, 5, argv);
    errors = capture.text();
    messages = console.text();
  }
  // The command line is a valid one: the run succeeds; or a pass fails (-5) and says why, on stderr
  // or, for the refusals of an extraction point, with an ERROR line on stdout; or the extraction
  // finds nothing to keep and ends the program with one of its notices and exit code 1.
  if (code == 1 && endsWithNotice(messages) && errors.empty()) return 0;
  if (code != 0 && code != -5) violation("trace", "exit code " + std::to_string(code) + ": " + errors);
  if (code == -5 && errors.empty() && messages.find("ERROR") == std::string::npos)
    violation("trace", "a failed pass without a message");
  // What the trace made LayerSieve write goes on through the decoder, under the decoder's rules.
  if (code == 0) {
    const std::vector<uint8_t> written = output.contents();
    if (!written.empty()) runDecoder(written.data(), written.size());
  }
  return 0;
}

}  // namespace h264fuzz
