// Start-up, the operator console, help and the stop procedure.
#pragma once

#include <atomic>
#include <istream>
#include <string>

namespace app {

extern const char* const kBanner;
extern const char* const kHint;

// Runs the whole service in the working directory; returns the exit status.
int runService();

unsigned consoleThread(void* runFlag);
void stopService();
void showHelp();

// Reads one console line of at most maxChars characters; a longer line leaves
// its rest for the next read. False at the end of input.
bool readConsoleLine(std::istream& in, std::string& line, std::size_t maxChars = 255);

}  // namespace app
