/*
 * Passes the command line on and makes the program's result the process exit code.
 */
#include "picturemill.h"

int main(int argc, char** argv) { return h264::runPictureMill(argc, argv); }
