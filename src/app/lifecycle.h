// Start-up, the operator console, help and the stop procedure.
#pragma once

#include <atomic>
#include <istream>
#include <string>

namespace app {

extern const char* const kBanner;
extern const char* const kHint;

// Runs the whole service in the working directory; returns the exit status.
// noCoreDumps: whether core dumps were turned off (a WARNING when not).
int runService(bool noCoreDumps = true);

unsigned consoleThread(void* consolePointer);
void stopService();
void showHelp();

// Reads one console line, whole, without its LF (and a CR before it). A line
// longer than 64 KiB is read to its end and dropped: line is left empty and
// tooLong set. False at the end of input with nothing read.
bool readConsoleLine(std::istream& in, std::string& line, bool& tooLong);

}  // namespace app
