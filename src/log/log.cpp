#include "log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "text/text.h"

namespace logging {

namespace {

std::atomic<int> gDebugLevel{9};
std::atomic<bool> gFileLogging{true};
std::mutex gPathLock;
// Counts the changes of the path setting, so that the log file knows when its
// name is out of date without building the name for every record.
std::atomic<unsigned> gPathGeneration{0};
std::string& pathSetting() {
    // Never destroyed: any thread may log while the process exits.
    static auto* path = new std::string(platform::kDefaultDebugPath);
    return *path;
}
std::atomic<platform::LocalTime (*)()> gClock{nullptr};

platform::LocalTime now() {
    auto clock = gClock.load();
    return clock ? clock() : platform::localNow();
}

// Appends value in decimal, zero-padded to width digits.
void appendPadded(std::string& out, int value, int width) {
    char digits[16];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && count < 15);
    for (int pad = count; pad < width; ++pad) out += '0';
    while (count > 0) out += digits[--count];
}

void appendHourStamp(std::string& out, const platform::LocalTime& t) {
    out += text::toText(t.year);
    out += '-';
    appendPadded(out, t.month, 2);
    out += '-';
    appendPadded(out, t.day, 2);
    out += ' ';
    appendPadded(out, t.hour, 2);
}

void appendTimeStamp(std::string& out, const platform::LocalTime& t) {
    appendHourStamp(out, t);
    out += ':';
    appendPadded(out, t.minute, 2);
    out += ':';
    appendPadded(out, t.second, 2);
    out += '.';
    appendPadded(out, t.millisecond, 3);
}

int colourOf(int level) {
    switch (level) {
        case INFO: return 15;
        case WARNING: return 14;
        case ERROR: return 12;
        case SUCCESS: return 10;
        default: return 0;  // no change
    }
}

// ---- The log file -------------------------------------------------------------

// The file records go to, kept open between records. Never destroyed: any
// thread may log while the process exits.
struct LogFile {
    std::mutex lock;
    platform::UniqueFile file;
    std::string path;                  // the name it was opened by
    platform::FileIdentity identity;   // the file it was when opened
    long long hour = -1;               // the hour (hourOf) and path setting it is for
    unsigned generation = 0;
    long long checkedSecond = -1;      // when the name was last found to lead to it
    bool failureShown = false;         // an open failed and the console was told
};

// The hour and the second of a stamp, each as one number that differs for
// every hour (second) of the calendar.
long long hourOf(const platform::LocalTime& t) {
    return ((static_cast<long long>(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour;
}
long long secondOf(const platform::LocalTime& t) { return (hourOf(t) * 60 + t.minute) * 60 + t.second; }

LogFile& logFile() {
    static auto* file = new LogFile;
    return *file;
}

void consoleError(std::string_view text);

// Makes the file of the hour of t the open log file unless it already is: the
// same hour and path setting, and the name still leads to the file that was
// opened. Whether it does is asked of the system once in each second of the
// stamps, not for every record: a file removed or renamed takes the records
// of the rest of that second with it. Called under the file lock.
bool openLogFile(LogFile& log, const platform::LocalTime& t) {
    const long long hour = hourOf(t);
    const long long second = secondOf(t);
    const unsigned generation = gPathGeneration;
    if (log.file.valid() && log.hour == hour && log.generation == generation) {
        if (second == log.checkedSecond) return true;
        if (platform::pathIdentity(log.path) == log.identity) {
            log.checkedSecond = second;
            return true;
        }
    }
    const std::string path = logFilePath(t);
    log.file.reset();
    int error = 0;
    platform::UniqueFile opened(platform::fileOpenAppend(path, &error));
    if (!opened.valid()) {
        if (!log.failureShown) {
            log.failureShown = true;
            consoleError("Cannot write the log file " + escapeText(path) + ": " + platform::errorText(error) +
                         "; messages go to the console only");
        }
        return false;
    }
    log.failureShown = false;
    log.identity = platform::fileIdentity(opened.get());
    log.file = std::move(opened);
    log.path = path;
    log.hour = hour;
    log.generation = generation;
    log.checkedSecond = second;
    return true;
}

// ---- The console --------------------------------------------------------------

enum class ConsoleKind { Plain, Terminal, Journal };

ConsoleKind consoleKind() {
    static const ConsoleKind kind = platform::stdoutIsJournal()    ? ConsoleKind::Journal
                                    : platform::stdoutIsTerminal() ? ConsoleKind::Terminal
                                                                   : ConsoleKind::Plain;
    return kind;
}

// Lines on their way to the console writer. Never destroyed: the writer and
// any thread may still use it while the process exits.
struct ConsoleQueue {
    std::mutex lock;
    std::condition_variable wake;     // the writer waits here for lines
    std::condition_variable drained;  // flushers wait here for an empty queue
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    unsigned long long dropped = 0;   // lines not queued since the last note
    bool writerStarted = false;
    bool writerIdle = false;          // the writer waits on `wake`
    bool writing = false;             // the writer holds lines taken from the queue
    int flushing = 0;                 // threads waiting in flushConsole
};

ConsoleQueue& consoleQueue() {
    static auto* queue = new ConsoleQueue;
    return *queue;
}

// Before it takes lines from the queue, the writer lets them gather this
// long, so that a busy service has it write once for many lines rather than
// once for each, and wakes it only when it has gone idle.
constexpr int kConsoleGatherMs = 5;

std::string consoleLine(const platform::LocalTime& t, std::string_view text, int level) {
    const ConsoleKind kind = consoleKind();
    std::string line;
    line.reserve(40 + text.size());
    if (kind == ConsoleKind::Terminal) line += platform::consoleColour(colourOf(level));
    appendTimeStamp(line, t);
    line += "->";
    if (kind == ConsoleKind::Journal) return journalLines(journalPriority(level), line, text);
    line += text;
    if (kind == ConsoleKind::Terminal) line += platform::consoleResetColour();
    line += platform::kConsoleLineEnd;
    return line;
}

std::string droppedNote(unsigned long long count) {
    return consoleLine(now(), text::toText(static_cast<long long>(count)) +
                                  (count == 1 ? " console line was" : " console lines were") +
                                  " dropped: the console did not take its output",
                       WARNING);
}

unsigned consoleWriter(void*) {
    ConsoleQueue& queue = consoleQueue();
    std::unique_lock<std::mutex> lock(queue.lock);
    for (;;) {
        if (queue.lines.empty() && queue.dropped == 0) {
            queue.writerIdle = true;
            queue.drained.notify_all();
            queue.wake.wait(lock, [&] { return !queue.lines.empty() || queue.dropped != 0; });
            queue.writerIdle = false;
        }
        if (!queue.flushing) {
            lock.unlock();
            platform::sleepMs(kConsoleGatherMs);
            lock.lock();
        }
        std::deque<std::string> batch;
        batch.swap(queue.lines);
        std::size_t bytes = queue.bytes;
        queue.bytes = 0;
        unsigned long long dropped = queue.dropped;
        queue.dropped = 0;
        queue.writing = true;
        lock.unlock();

        // The lines dropped were dropped after these: the note follows them.
        std::string out;
        out.reserve(bytes + 128);
        for (const std::string& line : batch) out += line;
        if (dropped != 0) out += droppedNote(dropped);
        batch.clear();
        platform::writeStdout(out);

        lock.lock();
        queue.writing = false;
    }
    return 0;
}

void enqueueConsole(std::string line) {
    if (line.empty()) return;
    ConsoleQueue& queue = consoleQueue();
    std::unique_lock<std::mutex> lock(queue.lock);
    if (!queue.writerStarted) {
        queue.writerStarted = platform::startDetachedThread(consoleWriter, nullptr);
        if (!queue.writerStarted) {
            // No writer: the caller writes, as well as it can.
            lock.unlock();
            platform::writeStdout(line);
            return;
        }
    }
    if (queue.lines.size() >= kConsoleQueueLines || queue.bytes + line.size() > kConsoleQueueBytes) {
        ++queue.dropped;
        return;
    }
    queue.bytes += line.size();
    queue.lines.push_back(std::move(line));
    if (queue.writerIdle) queue.wake.notify_one();
}

void consoleError(std::string_view text) { enqueueConsole(consoleLine(now(), text, ERROR)); }

// ---- Escaping ----------------------------------------------------------------

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 character at text[i], or 0 when the
// bytes there are none.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    const std::size_t left = text.size() - i;
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(at(i + 2))) return 0;
        const unsigned char second = at(i + 1);
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return second >= low && second <= high ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(at(i + 2)) || !continuation(at(i + 3))) return 0;
        const unsigned char second = at(i + 1);
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return second >= low && second <= high ? 4 : 0;
    }
    return 0;
}

void appendEscaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

bool needsEscaping(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return true;
    }
    return false;
}

}  // namespace

std::string escapeText(std::string_view text) {
    if (!needsEscaping(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                out += "\r\n";
                i += 2;
            } else {
                out += "\\r";
                ++i;
            }
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            appendEscaped(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t length = utf8Length(text, i)) {
            // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
            if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                appendEscaped(out, c);
                appendEscaped(out, static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text, i, length);
            }
            i += length;
        } else {
            // A byte of no character: those a terminal could take for a C1
            // control are escaped, the others (Latin-1 letters, say) stay.
            if (c <= 0x9F) appendEscaped(out, c);
            else out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

int journalPriority(int level) {
    switch (level) {
        case ERROR: return 3;
        case WARNING: return 4;
        case SUCCESS: return 5;
        default: return 6;
    }
}

std::string journalLines(int priority, std::string_view head, std::string_view text) {
    std::string prefix = "<" + text::toText(priority) + ">";
    // Empty lines at the end add nothing to the journal.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string out;
    out.reserve(head.size() + text.size() + 16);
    bool first = true;
    for (;;) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += prefix;
        if (first) out += head;
        out += line;
        out += '\n';
        first = false;
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

void setDebugLevel(int level) { gDebugLevel = level; }
void setFileLogging(bool on) { gFileLogging = on; }
void setDebugPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(gPathLock);
    pathSetting() = path;
    ++gPathGeneration;
}
int debugLevel() { return gDebugLevel; }
bool fileLogging() { return gFileLogging; }
std::string debugPath() {
    std::lock_guard<std::mutex> guard(gPathLock);
    return pathSetting();
}


const char* levelName(int level) {
    switch (level) {
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case SUCCESS: return "SUCCESS";
        default: return "INFO";
    }
}

std::string logFilePath(const platform::LocalTime& t) {
    std::string path = debugPath();
    appendHourStamp(path, t);
    path += "_DEBUG.txt";
    return path;
}

std::string logRecord(const platform::LocalTime& t, std::string_view text, int level) {
    std::string record;
    record.reserve(50 + text.size());  // room for the CR LF too
    appendTimeStamp(record, t);
    record += " -> [";
    record += levelName(level);
    record += "] ";
    record += text;
    return record;
}

namespace {

// Writes the record of time t, with its CR LF, to the log file of t's hour.
bool writeRecord(const platform::LocalTime& t, std::string record) {
    record += "\r\n";
    LogFile& log = logFile();
    std::lock_guard<std::mutex> guard(log.lock);
    return openLogFile(log, t) && platform::fileWriteAll(log.file.get(), record);
}

}  // namespace

bool checkLogFile() {
    // A negative level logs nothing: no file is made for it.
    if (!gFileLogging || gDebugLevel < 0) return true;
    const platform::LocalTime t = now();
    LogFile& log = logFile();
    std::lock_guard<std::mutex> guard(log.lock);
    return openLogFile(log, t);
}

void logMessage(std::string_view text, int level, int verbosity) {
    if (verbosity > gDebugLevel) return;
    const platform::LocalTime t = now();
    std::string escaped;
    const std::string_view safe = needsEscaping(text) ? std::string_view(escaped = escapeText(text)) : text;
    if (gFileLogging) writeRecord(t, logRecord(t, safe, level));
    enqueueConsole(consoleLine(t, safe, level));
}

void writeConsole(std::string_view text) {
    if (text.empty()) return;
    if (consoleKind() == ConsoleKind::Journal) {
        enqueueConsole(journalLines(journalPriority(INFO), std::string_view(), text));
    } else {
        enqueueConsole(std::string(text));
    }
}

bool flushConsole(int timeoutMs) {
    ConsoleQueue& queue = consoleQueue();
    std::unique_lock<std::mutex> lock(queue.lock);
    if (!queue.writerStarted) return true;
    ++queue.flushing;
    const bool drained =
        queue.drained.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] {
            return queue.lines.empty() && queue.dropped == 0 && !queue.writing && queue.writerIdle;
        });
    --queue.flushing;
    return drained;
}

void setClockForTesting(platform::LocalTime (*clock)()) { gClock = clock; }

}  // namespace logging
