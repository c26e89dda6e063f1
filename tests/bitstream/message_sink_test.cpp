/*
 * Checks how messages are formatted and where they end up. Output and error text travel separately
 * through a sink, which is either a capturing one that collects both as strings or the console
 * sink that writes the standard streams. The byte stream classes report open failures through
 * whichever sink was installed on them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bitstream/byte_stream.h"
#include "bitstream/message_sink.h"
#include "capturing_sink.h"

namespace h264 {
namespace {

using h264test::CapturingSink;

TEST(MessageSink, FormatsAsPrintfDoes) {
  CapturingSink sink;
  // The widths pad on the left: -12 in four places gains one space, and 7 in three places gains
  // two.
  sink.printOutput("  %s %4d ( LId 0, TL X, QL 0, AVC-%c, BId 1, AP 0, QP%3d )\n", "BotFd", -12, 'B', 7);
  sink.printOutput("wrong pps_.num_slice_group_map_units_minus1 for used SPS and FMO type 6");
  sink.printError("failed to open input bitstream file %s\n", "in.264");
  EXPECT_EQ(sink.output,
            "  BotFd  -12 ( LId 0, TL X, QL 0, AVC-B, BId 1, AP 0, QP  7 )\n"
            "wrong pps_.num_slice_group_map_units_minus1 for used SPS and FMO type 6");
  EXPECT_EQ(sink.error, "failed to open input bitstream file in.264\n");
  // A text longer than any fixed buffer comes through whole.
  const std::string text(5000, 'x');
  CapturingSink longText;
  longText.printOutput("%s|", text.c_str());
  EXPECT_EQ(longText.output.size(), text.size() + 1);
  EXPECT_EQ(longText.output.compare(0, text.size(), text), 0);
  EXPECT_EQ(longText.output.back(), '|');
}

TEST(MessageSink, ConsoleSinkWritesTheStandardStreams) {
  // Capturing has to start before the first print, or the text would go to the real streams.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  consoleSink().printOutput("\n  LOST PICTURES: %d\n", 3);
  consoleSink().printError("Failed to create output bitstream %s\n", "out.264");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create output bitstream out.264\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n  LOST PICTURES: 3\n");
}

TEST(MessageSink, ByteStreamOpenFailuresGoToTheInstalledSink) {
  CapturingSink sink;
  std::unique_ptr<ByteStreamReader> reader;
  std::unique_ptr<ByteStreamWriter> writer;
  ASSERT_EQ(ByteStreamReader::create(reader), Ok);
  ASSERT_EQ(ByteStreamWriter::create(writer), Ok);
  reader->setMessageSink(sink);
  writer->setMessageSink(sink);
  // The standard streams are captured only to prove that they stay empty: an installed sink
  // replaces the console instead of adding to it.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader->open("/nonexistent/in.264"), Failed);
  EXPECT_EQ(writer->open("/nonexistent/dir/out.264"), Failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sink.output, "");
  // Both objects share one sink, so their messages are joined in the order of the calls, the
  // reader's first.
  EXPECT_EQ(sink.error,
            "failed to open input bitstream file /nonexistent/in.264: No such file or directory\n"
            "Failed to create output bitstream /nonexistent/dir/out.264\n");
  EXPECT_EQ(ByteStreamReader::destroy(reader), Ok);
  EXPECT_EQ(ByteStreamWriter::destroy(writer), Ok);
}

}  // namespace
}  // namespace h264
