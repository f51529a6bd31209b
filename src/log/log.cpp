#include "log/log.h"

#include <atomic>
#include <fstream>
#include <mutex>

namespace logging {

namespace {

// Every log line and every console write goes out under this lock, so that a
// colour change, a console line and a file record are never cut by another
// thread's.
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

std::atomic<int> gDebugLevel{9};
std::atomic<bool> gFileLogging{true};
std::mutex gPathLock;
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

std::string padded(int value, int width) {
    std::string digits = toText(value);
    while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
    return digits;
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

}  // namespace

void setDebugLevel(int level) { gDebugLevel = level; }
void setFileLogging(bool on) { gFileLogging = on; }
void setDebugPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(gPathLock);
    pathSetting() = path;
}
int debugLevel() { return gDebugLevel; }
bool fileLogging() { return gFileLogging; }
std::string debugPath() {
    std::lock_guard<std::mutex> guard(gPathLock);
    return pathSetting();
}

std::string toText(long long value) {
    // Built by hand so that the most negative value needs no special case.
    bool negative = value < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits.insert(digits.begin(), '-');
    return digits;
}
std::string toText(int value) { return toText(static_cast<long long>(value)); }
std::string toText(long value) { return toText(static_cast<long long>(value)); }

std::string hourStamp(const platform::LocalTime& t) {
    return toText(t.year) + "-" + padded(t.month, 2) + "-" + padded(t.day, 2) + " " + padded(t.hour, 2);
}

std::string timeStamp(const platform::LocalTime& t) {
    return hourStamp(t) + ":" + padded(t.minute, 2) + ":" + padded(t.second, 2) + "." +
           padded(t.millisecond, 3);
}

std::string timeStamp() { return timeStamp(now()); }
std::string hourStamp() { return hourStamp(now()); }

const char* levelName(int level) {
    switch (level) {
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case SUCCESS: return "SUCCESS";
        default: return "INFO";
    }
}

std::string logFilePath(const platform::LocalTime& t) { return debugPath() + hourStamp(t) + "_DEBUG.txt"; }

std::string logRecord(const platform::LocalTime& t, std::string_view text, int level) {
    std::string record = timeStamp(t);
    record += " -> [";
    record += levelName(level);
    record += "] ";
    record += text;
    return record;
}

void appendLogLine(const std::string& path, std::string_view line) {
    std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!file) return;
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
    file.write("\r\n", 2);
}

namespace {

std::string consoleLine(const platform::LocalTime& t, std::string_view text, int level) {
    std::string line = platform::consoleColour(colourOf(level));
    line += timeStamp(t);
    line += "->";
    line += text;
    line += platform::consoleResetColour();
    line += platform::kConsoleLineEnd;
    return line;
}

}  // namespace

void writeConsoleLog(std::string_view text, int level, int verbosity) {
    if (verbosity > gDebugLevel) return;
    std::string line = consoleLine(now(), text, level);
    std::lock_guard<std::mutex> guard(outputLock());
    platform::writeStdout(line);
}

void logMessage(std::string_view text, int level, int verbosity) {
    if (verbosity > gDebugLevel) return;
    platform::LocalTime t = now();
    std::lock_guard<std::mutex> guard(outputLock());
    if (gFileLogging) appendLogLine(logFilePath(t), logRecord(t, text, level));
    // The console line reads the clock anew, as its own stamp.
    platform::writeStdout(consoleLine(now(), text, level));
}

void writeConsole(std::string_view text) {
    std::lock_guard<std::mutex> guard(outputLock());
    platform::writeStdout(text);
}

void setClockForTesting(platform::LocalTime (*clock)()) { gClock = clock; }

}  // namespace logging
