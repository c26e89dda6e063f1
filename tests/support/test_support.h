#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace h264test {

// The project's test data folder, and the shared data beside the project.
std::string testDataPath(const std::string& name);
std::string sharedPath(const std::string& name);
// A folder of built programs (build/bin).
std::string binPath(const std::string& program);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool fileExists(const std::string& path);
// A fresh path in the test's temporary folder.
std::string tempPath(const std::string& name);
// Runs a shell command; returns its exit status (or -1).
int runCommand(const std::string& command);
bool haveCommand(const std::string& name);

}  // namespace h264test
