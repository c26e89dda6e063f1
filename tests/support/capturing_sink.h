#pragma once
// A message sink that keeps what the library prints, channel by channel.
#include <string>
#include <string_view>

#include "bitstream/message_sink.h"

namespace h264test {

struct CapturingSink : h264::MessageSink {
  std::string output;
  std::string error;
  void writeOutput(std::string_view text) override { output += text; }
  void writeError(std::string_view text) override { error += text; }
};

}  // namespace h264test
