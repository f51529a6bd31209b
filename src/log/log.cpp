#include "log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>
#include <cstdint>
#include <climits>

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

// Lines on their way to the console writer, kept as one text. Never
// destroyed: the writer and any thread may still use it while the process
// exits.
// A writer thread started on first use; when none can be started, callers
// write themselves. Touched under its owner's lock.
struct WriterThread {
    bool started = false;
    bool failed = false;

    // Starts the thread unless it runs; false when none could be started.
    bool runs(platform::ThreadEntry entry) {
        if (!started && !failed) {
            started = platform::startDetachedThread(entry, nullptr);
            failed = !started;
        }
        return started;
    }
};

struct ConsoleQueue {
    std::mutex lock;
    std::condition_variable wake;     // the writer waits here for lines
    std::condition_variable drained;  // flushers wait here for an empty queue
    std::string text;                 // whole lines, in order
    std::size_t lines = 0;
    unsigned long long dropped = 0;   // lines not queued since the last note
    WriterThread writer;
    bool writerIdle = false;          // the writer waits on `wake`
    bool writing = false;             // the writer holds lines taken from the queue
    bool urgent = false;              // a WARNING or ERROR waits: no gathering
    int flushing = 0;                 // threads waiting in flushLog
};

ConsoleQueue& consoleQueue() {
    static auto* queue = new ConsoleQueue;
    return *queue;
}

// Before it takes lines from the queue, a writer lets them gather this long,
// so that a busy service has it write once for many lines rather than once
// for each. What a crash may lose of the detail records is at most this and
// the write under way.
constexpr int kGatherMs = 5;

// Appends the parts to out with one growth of the string.
void appendParts(std::string& out, std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::size_t at = out.size();
    out.resize(at + size);
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        std::memcpy(&out[at], part.data(), part.size());
        at += part.size();
    }
}

// Appends the console line of a record (stamp text, escaped head and text) to out.
void appendConsoleLine(std::string& out, std::string_view stamp, std::string_view head, std::string_view text,
                       int level) {
    const ConsoleKind kind = consoleKind();
    if (kind == ConsoleKind::Journal) {
        std::string lead(stamp);
        lead += "->";
        std::string whole(head);
        whole += text;
        out += journalLines(journalPriority(level), lead, whole);
        return;
    }
    if (kind == ConsoleKind::Terminal) {
        appendParts(out, {platform::consoleColour(colourOf(level)), stamp, "->", head, text,
                          platform::consoleResetColour(), platform::kConsoleLineEnd});
    } else {
        appendParts(out, {stamp, "->", head, text, platform::kConsoleLineEnd});
    }
}

void appendConsoleLine(std::string& out, std::string_view stamp, std::string_view text, int level) {
    appendConsoleLine(out, stamp, std::string_view(), text, level);
}

std::string stampText(const platform::LocalTime& t) {
    std::string stamp;
    appendTimeStamp(stamp, t);
    return stamp;
}

std::string consoleLine(const platform::LocalTime& t, std::string_view text, int level) {
    std::string line;
    line.reserve(40 + text.size());
    appendConsoleLine(line, stampText(t), text, level);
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
    std::string out;
    std::unique_lock<std::mutex> lock(queue.lock);
    for (;;) {
        if (queue.text.empty() && queue.dropped == 0) {
            queue.writerIdle = true;
            queue.drained.notify_all();
            queue.wake.wait(lock, [&] { return !queue.text.empty() || queue.dropped != 0; });
            queue.writerIdle = false;
        }
        if (!queue.flushing && !queue.urgent) {
            queue.wake.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                                [&] { return queue.flushing != 0 || queue.urgent; });
        }
        queue.urgent = false;
        out.swap(queue.text);
        queue.lines = 0;
        unsigned long long dropped = queue.dropped;
        queue.dropped = 0;
        queue.writing = true;
        lock.unlock();

        // The lines dropped were dropped after these: the note follows them.
        if (dropped != 0) out += droppedNote(dropped);
        platform::writeStdout(out);
        out.clear();

        lock.lock();
        queue.writing = false;
    }
    return 0;
}

// Starts the console writer unless it runs; false when none could be started.
// Called under the queue's lock.
bool consoleWriterRuns(ConsoleQueue& queue) { return queue.writer.runs(consoleWriter); }

// Whether a line of this size still fits in the queue; counts it dropped when
// not. Called under the queue's lock.
bool consoleRoom(ConsoleQueue& queue, std::size_t size) {
    if (queue.lines >= kConsoleQueueLines || queue.text.size() + size > kConsoleQueueBytes) {
        ++queue.dropped;
        return false;
    }
    return true;
}

void enqueueConsole(std::string_view line, bool urgent) {
    if (line.empty()) return;
    ConsoleQueue& queue = consoleQueue();
    std::unique_lock<std::mutex> lock(queue.lock);
    if (!consoleWriterRuns(queue)) {
        // No writer: the caller writes, as well as it can.
        lock.unlock();
        platform::writeStdout(line);
        return;
    }
    if (!consoleRoom(queue, line.size())) return;
    queue.text += line;
    ++queue.lines;
    if (urgent) queue.urgent = true;
    if (queue.writerIdle || urgent) queue.wake.notify_one();
}

// The console line of a record, formatted straight into the queue.
void enqueueRecord(std::string_view stamp, std::string_view head, std::string_view text, int level, bool urgent) {
    ConsoleQueue& queue = consoleQueue();
    std::unique_lock<std::mutex> lock(queue.lock);
    if (!consoleWriterRuns(queue)) {
        std::string line;
        appendConsoleLine(line, stamp, head, text, level);
        lock.unlock();
        platform::writeStdout(line);
        return;
    }
    if (!consoleRoom(queue, stamp.size() + head.size() + text.size() + 4)) return;
    appendConsoleLine(queue.text, stamp, head, text, level);
    ++queue.lines;
    if (urgent) queue.urgent = true;
    if (queue.writerIdle || urgent) queue.wake.notify_one();
}

void consoleError(std::string_view text) { enqueueConsole(consoleLine(now(), text, ERROR), true); }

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

bool needsEscaping(std::string_view text) { return !platform::plainLogText(text); }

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

// ---- The batch of file records --------------------------------------------------

// A run of records of one second of the stamps: they go to one file with one
// write, and whether the file's name still leads to it is asked once for it.
struct Segment {
    platform::LocalTime t;  // the stamp of its first record
    long long second = 0;   // secondOf(t)
    std::size_t end = 0;    // where it ends in the batch's text
};

// The file records logged and not yet written, and the stamp of the current
// millisecond. Never destroyed: any thread may log while the process exits.
// Lock order: the log file's lock, then this one, then the console queue's.
struct Batch {
    std::mutex lock;
    std::condition_variable wake;  // the writer waits here for records
    std::string text;              // whole records with their CR LF, in order
    std::vector<Segment> segments;
    unsigned long long dropped = 0;  // records left out since the last note
    std::size_t cap = kLogBatchBytes;
    WriterThread writer;
    bool writerIdle = false;
    bool held = false;          // tests: the writer takes nothing

    // The stamp of the millisecond stampMs (kNoStamp: to be made anew).
    std::int64_t stampMs = kNoStamp;
    platform::LocalTime stampTime;
    std::string stamp;
    static constexpr std::int64_t kNoStamp = INT64_MIN;
};

Batch& batch() {
    static auto* pending = new Batch;
    return *pending;
}

// Brings the batch's stamp to the current millisecond: the local time is
// asked of the system once a second, the milliseconds are written into the
// stamp in place. Called under the batch's lock.
void refreshStamp(Batch& b) {
    if (auto clock = gClock.load()) {
        b.stampTime = clock();
        b.stampMs = Batch::kNoStamp;
        b.stamp.clear();
        appendTimeStamp(b.stamp, b.stampTime);
        return;
    }
    const std::int64_t ms = platform::wallClockMs();
    if (ms == b.stampMs) return;
    if (b.stampMs != Batch::kNoStamp && ms >= 0 && b.stampMs >= 0 && ms / 1000 == b.stampMs / 1000 &&
        b.stamp.size() >= 3) {
        const int millisecond = static_cast<int>(ms % 1000);
        b.stampTime.millisecond = millisecond;
        const std::size_t at = b.stamp.size() - 3;
        b.stamp[at] = static_cast<char>('0' + millisecond / 100);
        b.stamp[at + 1] = static_cast<char>('0' + millisecond / 10 % 10);
        b.stamp[at + 2] = static_cast<char>('0' + millisecond % 10);
    } else {
        b.stampTime = platform::localTimeAt(ms);
        b.stamp.clear();
        appendTimeStamp(b.stamp, b.stampTime);
    }
    b.stampMs = ms;
}

// Appends a file record of the batch's stamp, with its CR LF, to out.
void appendRecord(std::string& out, std::string_view stamp, std::string_view head, std::string_view text, int level) {
    appendParts(out, {stamp, " -> [", levelName(level), "] ", head, text, "\r\n"});
}

void appendRecord(std::string& out, std::string_view stamp, std::string_view text, int level) {
    appendRecord(out, stamp, std::string_view(), text, level);
}

// Notes in segments that the records from `from` on (up to end) carry the
// stamp t.
void markSegment(std::vector<Segment>& segments, const platform::LocalTime& t, std::size_t end) {
    const long long second = secondOf(t);
    if (segments.empty() || segments.back().second != second) segments.push_back(Segment{t, second, end});
    segments.back().end = end;
}

std::string droppedRecordsNote(unsigned long long count) {
    return text::toText(static_cast<long long>(count)) + (count == 1 ? " log record was" : " log records were") +
           " dropped: the log file did not take them in time";
}

// What the log file's lock also guards: the text the batch is swapped into.
struct Written {
    std::string text;
    std::vector<Segment> segments;
};

Written& written() {
    static auto* taken = new Written;
    return *taken;
}

// Writes a run of records, each segment with one write to the file of its hour.
void writeSegments(LogFile& log, std::string_view text, const std::vector<Segment>& segments) {
    std::size_t start = 0;
    for (const Segment& segment : segments) {
        if (segment.end > start && openLogFile(log, segment.t)) {
            platform::fileWriteAll(log.file.get(), text.substr(start, segment.end - start));
        }
        start = segment.end;
    }
}

// Takes every record of the batch and writes it; then the note on records
// dropped, then `urgent` (a record of its own, made under the batch's lock
// so that its stamp follows theirs), when given. Called under the log file's
// lock: whoever writes holds it, so that the records reach the file in the
// order they were logged.
void writeBatch(LogFile& log, std::string_view urgentText = std::string_view(), int urgentLevel = INFO) {
    Batch& b = batch();
    Written& out = written();
    unsigned long long dropped = 0;
    std::string urgent;
    platform::LocalTime urgentTime;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        out.text.swap(b.text);
        out.segments.swap(b.segments);
        dropped = b.dropped;
        b.dropped = 0;
        if (urgentText.data() != nullptr) {
            refreshStamp(b);
            urgentTime = b.stampTime;
            appendRecord(urgent, b.stamp, urgentText, urgentLevel);
            enqueueRecord(b.stamp, std::string_view(), urgentText, urgentLevel, true);
        }
    }
    writeSegments(log, out.text, out.segments);
    out.text.clear();
    out.segments.clear();
    if (dropped != 0) {
        // The records dropped came after those written: the note follows them.
        const platform::LocalTime t = now();
        const std::string note = droppedRecordsNote(dropped);
        std::string record;
        appendRecord(record, stampText(t), note, WARNING);
        if (openLogFile(log, t)) platform::fileWriteAll(log.file.get(), record);
        enqueueConsole(consoleLine(t, note, WARNING), true);
    }
    if (!urgent.empty() && openLogFile(log, urgentTime)) platform::fileWriteAll(log.file.get(), urgent);
}

unsigned fileWriter(void*) {
    Batch& b = batch();
    LogFile& log = logFile();
    std::unique_lock<std::mutex> lock(b.lock);
    for (;;) {
        b.writerIdle = true;
        b.wake.wait(lock, [&] { return (!b.text.empty() || b.dropped != 0) && !b.held; });
        b.writerIdle = false;
        b.wake.wait_for(lock, std::chrono::milliseconds(kGatherMs));
        // Held while the batch gathered (a test of the cap): it takes nothing.
        if (b.held) continue;
        lock.unlock();
        {
            std::lock_guard<std::mutex> guard(log.lock);
            writeBatch(log);
        }
        lock.lock();
    }
    return 0;
}

// Starts the file writer unless it runs; false when none could be started.
// Called under the batch's lock.
bool fileWriterRuns(Batch& b) { return b.writer.runs(fileWriter); }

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
    logMessage(std::string_view(), text, level, verbosity);
}

void logMessage(std::string_view head, std::string_view text, int level, int verbosity) {
    if (verbosity > gDebugLevel) return;
    // What needs escaping is escaped whole; most records need none.
    std::string escaped;
    if (needsEscaping(head) || needsEscaping(text)) {
        escaped = escapeText(std::string(head) + std::string(text));
        head = std::string_view();
        text = escaped;
    }
    const bool toFile = gFileLogging;
    // Warnings, errors and the records of detail 0 are written before the
    // caller goes on; the rest wait in the batch for the writer.
    bool urgent = level == WARNING || level == ERROR || verbosity <= 0;
    Batch& b = batch();
    if (!urgent || !toFile) {
        std::lock_guard<std::mutex> guard(b.lock);
        if (toFile && !fileWriterRuns(b)) {
            urgent = true;
        } else {
            refreshStamp(b);
            if (toFile) {
                if (b.dropped == 0 && b.text.size() + b.stamp.size() + head.size() + text.size() + 24 <= b.cap) {
                    appendRecord(b.text, b.stamp, head, text, level);
                    markSegment(b.segments, b.stampTime, b.text.size());
                    if (b.writerIdle) b.wake.notify_one();
                } else {
                    // Past the cap the caller never waits for the disk: the
                    // records are counted, and one note says how many.
                    ++b.dropped;
                }
            }
            enqueueRecord(b.stamp, head, text, level, urgent);
            return;
        }
    }
    const std::string whole = std::string(head) + std::string(text);
    LogFile& log = logFile();
    std::lock_guard<std::mutex> guard(log.lock);
    writeBatch(log, whole, level);
}

void writeConsole(std::string_view text) {
    if (text.empty()) return;
    if (consoleKind() == ConsoleKind::Journal) {
        enqueueConsole(journalLines(journalPriority(INFO), std::string_view(), text), false);
    } else {
        enqueueConsole(text, false);
    }
}

bool flushLog(int timeoutMs) {
    {
        LogFile& log = logFile();
        std::lock_guard<std::mutex> guard(log.lock);
        writeBatch(log);
    }
    ConsoleQueue& queue = consoleQueue();
    std::unique_lock<std::mutex> lock(queue.lock);
    if (!queue.writer.started) return true;
    ++queue.flushing;
    queue.wake.notify_one();
    const bool drained =
        queue.drained.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] {
            return queue.text.empty() && queue.dropped == 0 && !queue.writing && queue.writerIdle;
        });
    --queue.flushing;
    return drained;
}

void holdLogWriterForTesting(bool hold) {
    Batch& b = batch();
    std::lock_guard<std::mutex> guard(b.lock);
    b.held = hold;
    b.wake.notify_one();
}

void setClockForTesting(platform::LocalTime (*clock)()) { gClock = clock; }

}  // namespace logging
