#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace h264test {

std::string testDataPath(const std::string& name) { return std::string(H264_TESTDATA_DIR) + "/" + name; }
std::string sharedPath(const std::string& name) { return std::string(H264_SHARED_DIR) + "/" + name; }

bool sharedDataRequired() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value(ci);
  return !value.empty() && value != "0" && value != "false";
}
std::string binPath(const std::string& program) { return std::string(H264_BIN_DIR) + "/" + program; }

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

std::string tempPath(const std::string& name) {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/h264test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = ::mkdtemp(buffer.data());
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir + "/" + name;
}

int runCommand(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool haveCommand(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

}  // namespace h264test
