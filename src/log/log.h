// The logger: one call, logMessage, filtered by the detail level, written to
// the hourly log file and then to the console in the level's colour.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace logging {

enum LogLevel : int { INFO = 0, WARNING = 1, ERROR = 2, SUCCESS = 3 };

void logMessage(std::string_view text, int level, int verbosity);

void setDebugLevel(int level);
void setFileLogging(bool on);
void setDebugPath(const std::string& path);
int debugLevel();
bool fileLogging();
std::string debugPath();

std::string toText(int value);
std::string toText(long value);
std::string toText(long long value);

// Stamps of a given time, and of the local clock now.
std::string timeStamp(const platform::LocalTime& t);
std::string hourStamp(const platform::LocalTime& t);
std::string timeStamp();
std::string hourStamp();

const char* levelName(int level);
// The file a message logged at time t goes to, and its record (without CR LF).
std::string logFilePath(const platform::LocalTime& t);
std::string logRecord(const platform::LocalTime& t, std::string_view text, int level);

// Appends line + CR LF to the file at path; silently nothing when it cannot be opened.
void appendLogLine(const std::string& path, std::string_view line);
void writeConsoleLog(std::string_view text, int level, int verbosity);

// Writes text to the console under the logger's lock, so that console output
// of commands never cuts into a log line.
void writeConsole(std::string_view text);

// Replaces the clock the logger reads (tests); nullptr restores the local clock.
void setClockForTesting(platform::LocalTime (*clock)());

}  // namespace logging
