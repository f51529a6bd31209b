// The logger: one call, logMessage, filtered by the detail level, written to
// the hourly log file and to the console in the level's colour.
//
// The file record is written with one write call before logMessage returns,
// to a file kept open in append mode (opened anew when the hour changes and
// when the file was removed or renamed). Console lines go through a bounded
// queue to one writer thread, so that a console that does not take its output
// never holds up the caller; when the queue is full lines are dropped and
// counted, and one line says how many once the console takes output again.
// Text from outside reaches neither the file nor the console raw: control
// bytes are written escaped (see escapeText).
#pragma once

#include <cstddef>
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
// Whether a line of this verbosity is kept: callers build no text for one that is not.
inline bool logged(int verbosity) { return verbosity <= debugLevel(); }
bool fileLogging();
std::string debugPath();

const char* levelName(int level);
// The file a message logged at time t goes to, and its record (without CR LF).
std::string logFilePath(const platform::LocalTime& t);
std::string logRecord(const platform::LocalTime& t, std::string_view text, int level);

// Text as it is logged: every byte below 0x20 but TAB, DEL, and the UTF-8
// forms of the C1 controls (U+0080..U+009F) and bytes 0x80..0x9F that belong
// to no UTF-8 character are written as \xNN; a CR that is not followed by LF
// as \r. CR LF pairs stay, so that a multi-line Reply keeps its lines. Such
// text cannot move the cursor, change the terminal or start a forged record.
std::string escapeText(std::string_view text);

// The syslog priority of a level, as the journal reads it from a "<N>" prefix:
// 3 ERROR, 4 WARNING, 5 SUCCESS, 6 INFO.
int journalPriority(int level);
// Console text for the journal: every line of text (CR LF or LF ends one)
// gets the "<N>" prefix of priority, the first one also `head`; lines end in
// LF alone; empty lines at the end are left out.
std::string journalLines(int priority, std::string_view head, std::string_view text);

// Opens the log file of the current hour now, when file logging is on. When it
// cannot be opened, says so once on the console as an ERROR (once until a log
// file could be opened again) and returns false; logging goes on.
bool checkLogFile();

// Writes text to the console as it is (prompt, help, banner, console Replies),
// on the same road as the log lines, so that the order holds.
void writeConsole(std::string_view text);

// Waits until every console line queued so far has been written, at most
// timeoutMs; false when the console did not take them in that time.
bool flushConsole(int timeoutMs);

// How many lines and bytes the console queue holds at most before it drops.
constexpr std::size_t kConsoleQueueLines = 10000;
constexpr std::size_t kConsoleQueueBytes = 16u << 20;

// Replaces the clock the logger reads (tests); nullptr restores the local clock.
void setClockForTesting(platform::LocalTime (*clock)());

}  // namespace logging
