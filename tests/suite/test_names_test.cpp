// The names ctest gives the tests come from each program's test list, which shows the value of a
// parameterised test's parameter. A value gtest can only print as its bytes carries pointers
// that change from build to build; every parameter type has a PrintTo of its own instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(TestNames, NoParameterIsListedByItsBytes) {
  int programs = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(H264_BIN_DIR)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.size() < 6 || name.compare(name.size() - 6, 6, "_tests") != 0) continue;
    ++programs;
    const std::string list = h264test::tempPath(name + ".list");
    ASSERT_EQ(h264test::runCommand("'" + entry.path().string() + "' --gtest_list_tests > '" + list + "' 2>&1"), 0)
        << name;
    std::ifstream in(list);
    std::string suite;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != ' ') suite = line;
      EXPECT_EQ(line.find("-byte object <"), std::string::npos) << name << ": " << suite << line;
    }
  }
  EXPECT_GT(programs, 5);
}

}  // namespace
