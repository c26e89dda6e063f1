#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "input_file.h"
#include "sieve_engine.h"
#include "sieve_options.h"

namespace h264fuzz {

namespace {

// An extraction point from the parameter byte: resolution, frame rate and bit rate.
std::string pointOf(uint8_t parameter) {
  static const char* const sizes[] = {"176x144", "352x288", "704x576", "1408x1152"};
  static const char* const rates[] = {"7.5", "15", "30", "60"};
  return std::string(sizes[parameter & 3]) + "@" + rates[(parameter >> 2) & 3] + ":" +
         std::to_string((parameter >> 4) * 64 + 16);
}

// The command line of one mode, after the program name.
std::vector<std::string> argumentsOf(uint32_t mode, uint8_t p, const std::string& input) {
  const std::string out = "/dev/null";
  switch (mode) {
    case 0: return {input};
    case 1: return {"-pt", "/dev/null", input};
    case 2:
      return {input, out, "-l", std::to_string(p & 7), "-t", std::to_string((p >> 3) & 7), "-f",
              std::to_string((p >> 6) & 3)};
    case 3: return {input, out, "-sl", std::to_string(p)};
    case 4: return {input, out, "-b", std::to_string(p * 8 + 1)};
    case 5: return {input, out, "-e", pointOf(p)};
    case 6: return {input, out, "-e", pointOf(p), "-ql"};
    case 7: return {input, out, "-e", pointOf(p), "-qlord"};
    case 8: return {input, out, "-e", pointOf(p), "-sip"};
    case 9: return {input, out, "-e", pointOf(p), "-ds", std::to_string(p & 7)};
    case 10: return {input, out, "-r", std::to_string(p * 16 + 1)};
    case 11: return {input, out, "-r", std::to_string(p * 16 + 1), "-dtql"};
    case 12: return {input, out, "-l", std::to_string(p & 7), "-f", std::to_string((p >> 3) & 3), "-keepf"};
    default: return {input, out, "-l", std::to_string(p & 7), "-enp", std::to_string((p >> 3) & 3)};
  }
}

}  // namespace

int runSieve(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static InputFile input("sieve-input");
  if (!input.assign(data + 2, size - 2)) return 0;
  std::vector<std::string> arguments = argumentsOf(data[0] % SieveModeCount, data[1], input.path());
  arguments.insert(arguments.begin(), "LayerSieve");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  sieve::SieveOptions options;
  int code = 0;
  std::string errors, messages;
  {
    OutputCapture console(1);
    OutputCapture capture(2);
    code = sieve::runLayerSieve(options, static_cast<int>(arguments.size()), argv.data());
    errors = capture.text();
    messages = console.text();
  }
  // The command line is a valid one: the run succeeds; or a pass fails (-5) and says why, on stderr
  // or, for the refusals of an extraction point, with an ERROR line on stdout; or the extraction
  // finds nothing to keep and ends the program with one of its notices and exit code 1.
  // An empty input cannot be opened as a byte stream: initialisation fails (-4).
  if (size == 2 && code == -4) return 0;
  if (code == 1 && endsWithNotice(messages) && errors.empty()) return 0;
  if (code != 0 && code != -5) violation("sieve", "exit code " + std::to_string(code) + ": " + errors);
  if (code == -5 && errors.empty() && messages.find("ERROR") == std::string::npos)
    violation("sieve", "a failed pass without a message");
  return 0;
}

}  // namespace h264fuzz
