#pragma once
#include <string_view>

namespace h264 {

// Where the library's texts go: the two channels of a console program, its standard output
// (log lines and warnings) and its standard error stream (errors). A component that prints holds
// the sink its owner gives it; until then it prints through the console sink, as the programs
// do. A library user installs a sink of its own to capture the texts or send them elsewhere.
class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // One text, exactly as it is to appear (line ends included).
  virtual void writeOutput(std::string_view text) = 0;
  virtual void writeError(std::string_view text) = 0;

  // Formatted as by printf, then written to the channel.
  void printOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void printError(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes to the process's stdout and stderr, through the same C streams as printf, so that the
// texts keep their order among the program's own lines.
class ConsoleSink final : public MessageSink {
 public:
  void writeOutput(std::string_view text) override;
  void writeError(std::string_view text) override;
};

// The console sink that every printing component starts with. It has no state of its own.
MessageSink& consoleSink();

}  // namespace h264
