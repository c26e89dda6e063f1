#include <string>

#include "fuzz_harness.h"
#include "input_file.h"
#include "sieve_engine.h"
#include "sieve_options.h"

namespace h264fuzz {

std::string traceStreamPath() { return std::string(H264_FUZZ_DATA_DIR) + "/trace_stream.264"; }

int runTrace(const uint8_t* data, size_t size) {
  static InputFile trace("trace-input");
  if (!trace.assign(data, size)) return 0;
  std::string stream = traceStreamPath();
  std::string arguments[] = {"LayerSieve", stream, "/dev/null", "-et", trace.path()};
  char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(),
                  arguments[4].data(), nullptr};
  sieve::SieveOptions options;
  sieve::runLayerSieve(options, 5, argv);
  return 0;
}

}  // namespace h264fuzz
