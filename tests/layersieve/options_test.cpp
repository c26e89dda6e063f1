/*
 * Checks how the command line is turned into options and which message a refused one prints. Each
 * test passes a list of words to parse, which adds the program name, captures stdout and returns
 * the status, the text and the filled options together. For refused lines, refusal picks the
 * message out from in front of the usage text. Much of what is tested depends on order: the first
 * words are file names, some options may be repeated and others not, and a conflict is reported by
 * the option that comes later.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sieve_options.h"

namespace {

using sieve::SieveOptions;
using sieve::TargetPoint;

struct Parsed {
  h264::Status status;
  std::string output;
  SieveOptions options;
};

// Takes the words by value because argv needs writable strings. The program name goes in before
// the pointers are collected, since inserting it later could move the strings and leave the
// pointers dangling.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "LayerSieve");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  Parsed result;
  // The capture encloses just the parser call, so the returned text is all the parser printed and
  // nothing else.
  testing::internal::CaptureStdout();
  result.status = result.options.parseCommandLine(static_cast<int>(argv.size()), argv.data());
  result.output = testing::internal::GetCapturedStdout();
  return result;
}

// The refusal message printed before the usage text.
std::string refusal(const Parsed& parsed) {
  // Accepted lines print no message and give an empty string here. The search below starts at 1 to
  // skip the leading newline: "\nUnknown option specified\n\nUsage" gives "Unknown option
  // specified".
  if (parsed.output.size() < 2 || parsed.output[0] != '\n') return "";
  size_t end = parsed.output.find('\n', 1);
  return parsed.output.substr(1, end - 1);
}

TEST(SieveOptions, NoArgumentsPrintsMessageAndUsage) {
  Parsed parsed = parse({});
  EXPECT_EQ(parsed.status, h264::Failed);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(parsed.output.rfind("\nNo arguments specified\n\nUsage: LayerSieve [-pt trace] InputStream [OutputStream [-e] | "
                                "[-sl] | [-l] [-t] [-f] | [-b] | [-et]]\noptions:\n",
                                0),
            0u);
  EXPECT_NE(parsed.output.find("\t-keepf       -> use with \"-l\" and \"-f\" options"), std::string::npos);
  const std::string tail = "\nOptions \"-l\", \"-t\" and \"-f\" can be used in combination with each other.\n"
                           "Other options can only be used separately.\n\n";
  // Without this check a shorter output would make the subtraction below wrap around.
  ASSERT_GE(parsed.output.size(), tail.size());
  EXPECT_EQ(parsed.output.substr(parsed.output.size() - tail.size()), tail);
  // -ds, -enp and -suf are accepted but not listed.
  EXPECT_EQ(parsed.output.find("-ds"), std::string::npos);
  EXPECT_EQ(parsed.output.find("-enp"), std::string::npos);
  EXPECT_EQ(parsed.output.find("-suf"), std::string::npos);
}

TEST(SieveOptions, InputAloneRunsTheAnalysis) {
  // A single word is the input name, and without an output name there is nothing to extract to.
  Parsed parsed = parse({"in.264"});
  ASSERT_EQ(parsed.status, h264::Ok);
  EXPECT_TRUE(parsed.options.analysisOnly);
  EXPECT_EQ(parsed.options.inputName, "in.264");
  EXPECT_TRUE(parsed.output.empty());
}

TEST(SieveOptions, TraceOptionOnlyAsTheFirstTwoWordsBeforeMore) {
  Parsed withTrace = parse({"-pt", "t.txt", "in.264"});
  ASSERT_EQ(withTrace.status, h264::Ok);
  EXPECT_TRUE(withTrace.options.writeTrace);
  EXPECT_EQ(withTrace.options.traceOutName, "t.txt");
  EXPECT_EQ(withTrace.options.inputName, "in.264");
  EXPECT_TRUE(withTrace.options.analysisOnly);

  // With nothing after the pair, -pt is not taken as an option: the two words become the input and
  // output names.
  Parsed twoWords = parse({"-pt", "t.txt"});
  ASSERT_EQ(twoWords.status, h264::Ok);
  EXPECT_FALSE(twoWords.options.writeTrace);
  EXPECT_EQ(twoWords.options.inputName, "-pt");
  EXPECT_EQ(twoWords.options.outputName, "t.txt");

  // After the file names -pt is not known at all, so it is refused like any misspelled option.
  Parsed late = parse({"in.264", "out.264", "-pt", "t.txt"});
  EXPECT_EQ(late.status, h264::Failed);
  EXPECT_EQ(refusal(late), "Unknown option specified");
}

TEST(SieveOptions, ValuesAndCaseInsensitiveNames) {
  // Upper-case -L and -F work like the lower-case names. -enp may be repeated and the last value
  // counts, unlike -l, which is refused the second time.
  Parsed parsed = parse({"in", "out", "-L", "1", "-t", "2", "-F", "1.5", "-enp", "0", "-enp", "1", "-keepf", "-suf"});
  ASSERT_EQ(parsed.status, h264::Ok) << parsed.output;
  const SieveOptions& o = parsed.options;
  EXPECT_FALSE(o.analysisOnly);
  EXPECT_EQ(o.dependencyLimit, 1);
  EXPECT_EQ(o.temporalLimit, 2);
  EXPECT_DOUBLE_EQ(o.qualityLimit, 1.5);
  EXPECT_EQ(o.nonRequiredMode, 1);
  EXPECT_TRUE(o.keepLowerQuality);
  EXPECT_TRUE(o.suf);

  Parsed rate = parse({"in", "out", "-r", "300.5", "-dtql"});
  ASSERT_EQ(rate.status, h264::Ok);
  EXPECT_DOUBLE_EQ(rate.options.rateTarget, 300.5);
  EXPECT_TRUE(rate.options.removeQualityLayersOnly);

  // -ql after -qlord switches the ordered variant off again, so the later of the two decides.
  Parsed ql = parse({"in", "out", "-qlord", "-ql"});
  ASSERT_EQ(ql.status, h264::Ok);
  EXPECT_TRUE(ql.options.useQualityLayers);
  EXPECT_FALSE(ql.options.orderedQualityLayers);

  // Repeated -ds options add up: each one marks its own dependency layer and leaves the earlier
  // marks in place.
  Parsed ds = parse({"in", "out", "-ds", "2", "-ds", "0"});
  ASSERT_EQ(ds.status, h264::Ok);
  EXPECT_TRUE(ds.options.dropDeadSubstream[0]);
  EXPECT_TRUE(ds.options.dropDeadSubstream[2]);
  EXPECT_FALSE(ds.options.dropDeadSubstream[1]);
}

TEST(SieveOptions, TargetPoint) {
  TargetPoint point;
  ASSERT_EQ(sieve::parseTargetPoint("352x288@15:256", point), h264::Ok);
  EXPECT_EQ(point.width, 352u);
  EXPECT_EQ(point.height, 288u);
  EXPECT_DOUBLE_EQ(point.frameRate, 15.0);
  EXPECT_DOUBLE_EQ(point.bitRate, 256.0);
  // The same object is used again, so this also shows that a successful parse replaces the earlier
  // values.
  ASSERT_EQ(sieve::parseTargetPoint("176x144@7.5:64.5", point), h264::Ok);
  EXPECT_DOUBLE_EQ(point.frameRate, 7.5);
  EXPECT_DOUBLE_EQ(point.bitRate, 64.5);
  // Missing bit rate, swapped separators, a zero or negative value in each position that needs a
  // positive one, and a size without its x.
  for (const char* bad : {"352x288@15", "352x288:15@256", "0x288@15:256", "352x0@15:256", "352x288@0:256",
                          "352x288@15:0", "352x288@-1:256", "352288@15:256", ""}) {
    EXPECT_EQ(sieve::parseTargetPoint(bad, point), h264::Failed) << bad;
  }

  Parsed parsed = parse({"in", "out", "-e", "352x288@15:256"});
  ASSERT_EQ(parsed.status, h264::Ok);
  ASSERT_EQ(parsed.options.targetPoints.size(), 1u);
  EXPECT_EQ(parsed.options.targetPoints[0].width, 352u);
  // On the command line a malformed point is reported as a format error of -e, not as a missing
  // argument.
  Parsed wrong = parse({"in", "out", "-e", "352x288@15"});
  EXPECT_EQ(refusal(wrong), "Wrong format string with option \"-e\" specified");
}

// The options that follow the two file names, and the exact message they must produce.
struct Refusal {
  std::vector<std::string> options;
  std::string message;
};

TEST(SieveOptions, RefusedCombinations) {
  const std::vector<Refusal> cases = {
      {{"-r"}, "Option \"-r\" without argument specified"},
      {{"-e"}, "Option \"-e\" without argument specified"},
      {{"-ds"}, "Option \"-ds\" without argument specified"},
      {{"-l", "0", "-l", "1"}, "Multiple options \"-l\""},
      {{"-e", "352x288@15:256", "-e", "176x144@15:64"}, "Multiple options \"-e\""},
      {{"-l", "0", "-sl", "1"}, "Option \"-sl\" used in connection with option \"-l\""},
      {{"-e", "352x288@15:256", "-b", "100"}, "Option \"-b\" used in connection with option \"-e\""},
      {{"-et", "trace", "-b", "100"}, "Option \"-b\" used in connection with option \"-et\""},
      {{"-e", "352x288@15:256", "-et", "trace"}, "Option \"-et\" used in connection with option \"-e\""},
      {{"-sip"}, "Option \"-sip\" must follow option \"-e\""},
      {{"-e", "352x288@15:256", "-sip", "-ds", "0"}, "Option \"-ds\" used in connection with option \"-sip\""},
      {{"-e", "352x288@15:256", "-ds", "0", "-sip"}, "Option \"-sip\" used in connection with option \"-ds\""},
      {{"-ds", "8"}, "Option \"-ds\" needs a dependency layer from 0 to 7"},
      {{"-x"}, "Unknown option specified"},
  };
  // In the conflict messages the option being read comes first and the one accepted before it
  // second: -e followed by -b complains about -b used with -e.
  for (const Refusal& c : cases) {
    // The file names must be there, or the first option would be taken for one of them.
    std::vector<std::string> words = {"in", "out"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    Parsed parsed = parse(words);
    EXPECT_EQ(parsed.status, h264::Failed) << c.message;
    EXPECT_EQ(refusal(parsed), c.message);
    // The usage text follows every refusal, whatever its cause.
    EXPECT_NE(parsed.output.find("\nUsage: LayerSieve"), std::string::npos);
  }
}

// -r cannot be combined with any of these options, and each pair is tried in both orders because
// the message names the later option first.
TEST(SieveOptions, RateConflictsWhicheverComesFirst) {
  const std::vector<std::vector<std::string>> others = {
      {"-e", "352x288@15:256"}, {"-l", "0"}, {"-t", "0"}, {"-f", "1"}, {"-b", "100"}, {"-et", "t"}, {"-sl", "1"}};
  for (const auto& other : others) {
    std::vector<std::string> rateFirst = {"in", "out", "-r", "100"};
    rateFirst.insert(rateFirst.end(), other.begin(), other.end());
    Parsed first = parse(rateFirst);
    EXPECT_EQ(refusal(first), "Option \"" + other[0] + "\" used in connection with option \"-r\"");

    std::vector<std::string> rateLast = {"in", "out"};
    rateLast.insert(rateLast.end(), other.begin(), other.end());
    // With -r last the two names in the message change places.
    rateLast.insert(rateLast.end(), {"-r", "100"});
    Parsed last = parse(rateLast);
    EXPECT_EQ(refusal(last), "Option \"-r\" used in connection with option \"" + other[0] + "\"");
  }
}

TEST(SieveOptions, RateBeforePointOrTraceIsAccepted) {
  // The reverse order, -e and then -b, is among the refused cases above. The conflict is found
  // when -b is read, so with -b first both are accepted and both values are kept.
  Parsed point = parse({"in", "out", "-b", "100", "-e", "352x288@15:256"});
  EXPECT_EQ(point.status, h264::Ok);
  EXPECT_DOUBLE_EQ(point.options.targetBitRate, 100.0);
  // The same holds for -et: read after -b it is accepted, read before it the -b is refused.
  Parsed trace = parse({"in", "out", "-b", "100", "-et", "t"});
  EXPECT_EQ(trace.status, h264::Ok);
  EXPECT_TRUE(trace.options.extractByTrace);
  EXPECT_EQ(trace.options.traceInName, "t");
}

}  // namespace
