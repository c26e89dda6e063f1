/*
 * The printf-style members format their arguments into one string and pass it to the virtual write
 * functions, so a new sink implements only those two.
 */
#include "bitstream/message_sink.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace h264 {

namespace {

std::string formatText(const char* format, va_list arguments) {
  va_list copy;
  // Measuring uses up a va_list, so it runs on a copy and leaves the original for the second pass.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  // vsnprintf also writes a terminating zero: a text of 3 characters needs 4 bytes and is cut back
  // to 3.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

void MessageSink::printOutput(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = formatText(format, arguments);
  va_end(arguments);
  writeOutput(text);
}

void MessageSink::printError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = formatText(format, arguments);
  va_end(arguments);
  writeError(text);
}

void ConsoleSink::writeOutput(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void ConsoleSink::writeError(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

MessageSink& consoleSink() {
  static ConsoleSink console;
  return console;
}

}  // namespace h264
