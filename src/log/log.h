// The logger: one call, logMessage, filtered by the detail level, written to
// the hourly log file and to the console in the level's colour.
//
// A record is formatted once, under the logger's lock, straight into the
// batch of file records and into the console queue; its stamp is made once a
// millisecond (the local time once a second). One writer thread takes the
// batch every few milliseconds (kGatherMs in log.cpp) and writes it with one
// write call per file and second of the stamps, to a file kept open in
// append mode (opened anew when the hour changes and when the file was
// removed or renamed). WARNING and ERROR records and those of detail 0 take
// the batch along and are written by the caller before logMessage returns.
// The batch holds at most kLogBatchBytes: past it the caller never waits,
// the records are counted and one WARNING record after the batch says how
// many. Console lines go through a bounded queue to a writer thread of their
// own, so that a console that does not take its output never holds up the
// caller nor the file; when the queue is full lines are dropped and counted,
// and one line says how many once the console takes output again.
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
// The record of head followed by text, with no joined copy made first
// ("Result: " and a Reply, say).
void logMessage(std::string_view head, std::string_view text, int level, int verbosity);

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

// Writes every file record logged so far before it returns, then waits
// until every console line queued so far has been written, at most
// timeoutMs; false when the console did not take them in that time.
bool flushLog(int timeoutMs);

// How many bytes of file records wait for the writer at most.
constexpr std::size_t kLogBatchBytes = 8u << 20;

// How many lines and bytes the console queue holds at most before it drops.
constexpr std::size_t kConsoleQueueLines = 10000;
constexpr std::size_t kConsoleQueueBytes = 16u << 20;

// Replaces the clock the logger reads (tests); nullptr restores the local clock.
void setClockForTesting(platform::LocalTime (*clock)());
// While held, the writer takes no record from the batch (tests of the cap);
// flushLog still writes them.
void holdLogWriterForTesting(bool hold);

}  // namespace logging
