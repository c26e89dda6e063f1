#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace h264test {

namespace {

// dir/name, appended piece by piece (GCC 12 warns falsely on the inlined operator+ chain).
std::string joinedPath(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

}  // namespace

std::string testDataPath(const std::string& name) { return joinedPath(H264_TESTDATA_DIR, name); }
std::string sharedPath(const std::string& name) { return joinedPath(H264_SHARED_DIR, name); }

bool sharedDataRequired() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value(ci);
  return !value.empty() && value != "0" && value != "false";
}
std::string binPath(const std::string& program) { return joinedPath(H264_BIN_DIR, program); }

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

// The test program's own folder under TMPDIR (or /tmp), made on first use and removed with
// everything in it when the program ends (H264_KEEP_TEMP=1 keeps it for a look afterwards):
// ctest runs every test as a program of its own, and thousands of runs must not fill the disk.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/h264test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = ::mkdtemp(buffer.data());
    path_ = made != nullptr ? made : "";
  }
  ~TemporaryFolder() {
    const char* keep = std::getenv("H264_KEEP_TEMP");
    if (path_.empty() || (keep != nullptr && std::string(keep) == "1")) return;
    std::error_code ignored;  // a folder that cannot be removed is left behind, nothing more
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string tempPath(const std::string& name) {
  static const TemporaryFolder folder;
  return joinedPath(folder.path().empty() ? std::string("/tmp") : folder.path(), name);
}

int runCommand(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell ended by a signal has no exit status and counts as -1.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool haveCommand(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

}  // namespace h264test
