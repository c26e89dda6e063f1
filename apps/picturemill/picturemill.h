#pragma once

namespace h264 {

// The whole program: banner, command line, writer and reader, the decode loop, tear-down.
// Returns the exit code.
int runPictureMill(int argc, const char* const* argv);

}  // namespace h264
