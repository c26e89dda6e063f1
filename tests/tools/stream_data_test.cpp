// Consistency of the committed stream folders: every stream has its per-frame MD5 list, the
// manifest describes it with the right size and frame count, and no sequence parameter set
// carries a VUI (strip_vui leaves every stream unchanged).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using h264test::binPath;
using h264test::readFile;
using h264test::runCommand;
using h264test::tempPath;
using h264test::testDataPath;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts 32 hex digits in lower case; a carriage return left at the end of a line fails on
// length.
bool isMd5Line(const std::string& line) {
  if (line.size() != 32) return false;
  for (char c : line) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string> streamNames(const std::string& folder) {
  std::vector<std::string> names;
  // Looks at this folder alone, not at subfolders such as avc/x264, which holds the encoder's
  // output with its VUI.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".264") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting gives failures a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

// The value of `key` in the manifest entry whose "file" is `file` (the manifest writes one key per line).
long manifestNumber(const std::string& manifest, const std::string& file, const std::string& key) {
  size_t entry = manifest.find("\"file\": \"" + file + "\"");
  if (entry == std::string::npos) return -1;
  size_t entryEnd = manifest.find('}', entry);
  std::string label = "\"" + key + "\": ";
  size_t at = manifest.find(label, entry);
  // The key has to stand after "file" and before the closing brace, since a hit further on belongs
  // to another entry.
  if (at == std::string::npos || at > entryEnd) return -1;
  size_t digits = at + label.size();
  // Null, text and negative numbers give -1 too, which cannot equal a frame count or a file size,
  // so the caller's comparison fails.
  if (digits >= manifest.size() || !std::isdigit(static_cast<unsigned char>(manifest[digits]))) return -1;
  return std::stol(manifest.substr(digits, 20));
}

// Whether `key` is true in the manifest entry whose "file" is `file`.
bool manifestFlag(const std::string& manifest, const std::string& file, const std::string& key) {
  size_t entry = manifest.find("\"file\": \"" + file + "\"");
  if (entry == std::string::npos) return false;
  size_t at = manifest.find("\"" + key + "\": ", entry);
  return at != std::string::npos && at < manifest.find('}', entry) &&
         manifest.compare(at + key.size() + 4, 4, "true") == 0;
}

void checkFolder(const std::string& folderName, size_t minimumCount) {
  std::string folder = testDataPath(folderName);
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  std::string manifest = readText(folder + "/manifest.json");
  ASSERT_FALSE(manifest.empty());
  std::vector<std::string> names = streamNames(folder);
  EXPECT_GE(names.size(), minimumCount);
  for (const std::string& name : names) {
    SCOPED_TRACE(folderName + "/" + name);
    std::string stream = folder + "/" + name + ".264";
    std::vector<std::string> md5s;
    std::ifstream in(folder + "/" + name + ".md5");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(isMd5Line(line)) << line;
      md5s.push_back(line);
    }
    EXPECT_FALSE(md5s.empty());
    EXPECT_EQ(manifestNumber(manifest, name + ".264", "frames"), static_cast<long>(md5s.size()));
    EXPECT_EQ(manifestNumber(manifest, name + ".264", "size_bytes"), static_cast<long>(fs::file_size(stream)));

    // The streams kept as x264 wrote them carry their VUI; all others have none left.
    const bool standardStreams = manifestFlag(manifest, name + ".264", "standard_streams");
    std::string copy = tempPath(folderName + "_" + name + ".264");
    ASSERT_EQ(runCommand(binPath("strip_vui") + " " + stream + " " + copy + " >/dev/null"), 0);
    if (standardStreams)
      EXPECT_NE(readFile(copy), readFile(stream)) << "a stream kept as x264 wrote it has no VUI";
    else
      EXPECT_EQ(readFile(copy), readFile(stream)) << "a sequence parameter set still has a VUI";
  }
}

TEST(StreamDataTest, FoundationStreamsAreCompleteAndWithoutVui) { checkFolder("avc", 4); }

TEST(StreamDataTest, CorpusStreamsAreCompleteAndWithoutVui) { checkFolder("corpus", 60); }

}  // namespace
