// The files of a run: no output overwrites an input, a start that fails leaves an existing output
// file as it was, output files are not executable, write errors and bad inputs are named; and
// the help text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sieve_fixture.h"

namespace {

using namespace sievetest;

const Bytes Kept = {'k', 'e', 'e', 'p'};

std::string inputStream(const std::string& name) { return writeStream(name, TwoLayerStream().builder.bytes()); }

// The other names of a file: the path with "/./" in it, a hard link and a symbolic link.
std::vector<std::string> namesOf(const std::string& path, const std::string& tag) {
  const std::string hardLink = h264test::tempPath(tag + "_hard");
  const std::string softLink = h264test::tempPath(tag + "_soft");
  std::remove(hardLink.c_str());
  std::remove(softLink.c_str());
  EXPECT_EQ(::link(path.c_str(), hardLink.c_str()), 0);
  EXPECT_EQ(::symlink(path.c_str(), softLink.c_str()), 0);
  const size_t slash = path.rfind('/');
  return {path, path.substr(0, slash) + "/./" + path.substr(slash + 1), hardLink, softLink};
}

TEST(SieveFileSafety, OutputNamingAnInputIsRefused) {
  const std::string input = inputStream("safety_in.264");
  const Bytes original = h264test::readFile(input);
  for (const std::string& name : namesOf(input, "safety_in")) {
    SieveRun run = runSieve({input, name, "-l", "0"});
    EXPECT_EQ(run.exitCode, -4) << name;
    EXPECT_EQ(run.err, "Failed to create output bitstream " + name + ": it is the input bitstream file\n");
    run = runSieve({"-pt", name, input, h264test::tempPath("safety_other.264")});
    EXPECT_EQ(run.exitCode, -4) << name;
    EXPECT_EQ(run.err, "\nCANNOT OPEN TRACE FILE \"" + name + "\": it is the input bitstream file\n\n");
    EXPECT_EQ(h264test::readFile(input), original) << name;
  }
  // The trace of -et is an input too.
  const std::string trace = h264test::tempPath("safety.trace");
  ASSERT_EQ(runSieve({"-pt", trace, input, h264test::tempPath("safety_copy.264")}).exitCode, 0);
  const Bytes traceBytes = h264test::readFile(trace);
  SieveRun run = runSieve({input, trace, "-et", trace});
  EXPECT_EQ(run.exitCode, -4);
  EXPECT_EQ(run.err, "Failed to create output bitstream " + trace + ": it is the input trace file\n");
  EXPECT_EQ(h264test::readFile(trace), traceBytes);
}

// The inputs are opened and checked before the output is created: each refusal says why and the
// existing output keeps its bytes.
TEST(SieveFileSafety, FailingStartKeepsTheOutputFile) {
  const std::string input = inputStream("safety_start.264");
  const std::string output = h264test::tempPath("safety_kept.264");
  const std::string missing = h264test::tempPath("safety_missing.264");
  const std::string folder = h264test::tempPath("");
  const std::string empty = writeStream("safety_empty.264", {});
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{missing, output, "-l", "0"}, "failed to open input bitstream file " + missing + ": No such file or directory\n"},
      {{folder, output, "-l", "0"}, "failed to open input bitstream file " + folder + ": Is a directory\n"},
      {{empty, output, "-l", "0"}, "input bitstream file " + empty + " is empty\n"},
      {{empty}, "input bitstream file " + empty + " is empty\n"},
      {{input, output, "-et", missing}, "\nCANNOT OPEN TRACE FILE \"" + missing + "\"\n\n"},
      {{input, output, "-et", folder}, "\nCANNOT OPEN TRACE FILE \"" + folder + "\"\n\n"},
  };
  for (const Case& c : cases) {
    h264test::writeFile(output, Kept);
    SieveRun run = runSieve(c.words);
    EXPECT_EQ(run.exitCode, -4) << c.words[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(h264test::readFile(output), Kept) << c.err;
  }
}

TEST(SieveFileSafety, OutputFilesAreNotExecutable) {
  const std::string input = inputStream("safety_mode.264");
  const std::string output = h264test::tempPath("safety_mode_out.264");
  const std::string trace = h264test::tempPath("safety_mode.trace");
  std::remove(output.c_str());
  std::remove(trace.c_str());
  const mode_t previous = ::umask(022);
  SieveRun run = runSieve({"-pt", trace, input, output, "-l", "0"});
  ::umask(previous);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const std::string& path : {output, trace}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0644u) << path;
  }
}

// A full disk is named as a write error with the system's reason; the exit code stays that of the
// step that failed (a pass for the stream, the tear-down for the trace, which is flushed there).
TEST(SieveFileSafety, WriteErrorsAreNamed) {
  if (!h264test::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  const std::string input = inputStream("safety_full.264");
  SieveRun run = runSieve({input, "/dev/full", "-l", "0"});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_EQ(run.err, "cannot write output bitstream /dev/full: No space left on device\n");
  run = runSieve({"-pt", "/dev/full", input});
  EXPECT_EQ(run.exitCode, -6);
  EXPECT_EQ(run.err, "cannot write trace file /dev/full: No space left on device\n");
}

TEST(SieveFileSafety, InputWithoutStartCodeIsNamed) {
  const std::string input = writeStream("safety_png.264", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  SieveRun run = runSieve({input});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_EQ(run.err,
            "counting pass failed reading packet 0 after byte offset 1: not an H.264 byte stream: no start code at "
            "byte offset 0\n");
}

// -h and --help print the usage text that a refused command line ends with, and succeed.
TEST(SieveFileSafety, HelpPrintsTheUsageText) {
  SieveRun refused = runSieve({});
  ASSERT_EQ(refused.exitCode, -2);
  const std::string message = "\nNo arguments specified\n";
  ASSERT_EQ(refused.out.find(message), 0u) << refused.out;
  const std::string usage = refused.out.substr(message.size());
  EXPECT_EQ(usage.rfind("\nUsage: LayerSieve [-pt trace] InputStream [OutputStream", 0), 0u) << usage;
  for (const char* help : {"-h", "--help", "-H"}) {
    SieveRun run = runSieve({help});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_EQ(run.out, usage) << help;
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  if (h264test::fileExists(h264test::binPath("LayerSieve"))) {
    EXPECT_EQ(h264test::runCommand(h264test::binPath("LayerSieve") + " -h >/dev/null 2>&1"), 0);
  }
}

}  // namespace
