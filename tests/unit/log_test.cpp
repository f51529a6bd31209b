// The logger: stamps, file names and records for a fixed clock, the detail
// filter that decides whether anything is written at all, the kept-open log
// file (hour change, removed and renamed files), the batch (what is written
// at once, order across threads, the cap), escaping and journal lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "text/text.h"

namespace {

platform::LocalTime gFixed{2024, 3, 7, 9, 5, 3, 42};
platform::LocalTime fixedClock() { return gFixed; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The file once every record logged so far was written.
std::string flushedFile(const std::string& path) {
    EXPECT_TRUE(logging::flushLog(5000));
    return readFile(path);
}

class LoggerFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A prefix of this test's own: ctest runs the tests of this suite as
        // parallel processes, and they must not remove each other's files.
        prefix_ = ::testing::TempDir() + "tolvane-log-test-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                  text::toText(static_cast<long long>(platform::monotonicMs())) + "-";
        logging::setClockForTesting(fixedClock);
        logging::setDebugPath(prefix_);
        logging::setFileLogging(true);
        logging::setDebugLevel(9);
        std::remove(path().c_str());
    }
    void TearDown() override {
        std::remove(path().c_str());
        logging::setClockForTesting(nullptr);
        logging::setDebugPath(platform::kDefaultDebugPath);
        logging::setDebugLevel(9);
    }
    std::string path() const { return prefix_ + "2024-03-07 09_DEBUG.txt"; }
    std::string prefix_;
};

}  // namespace

TEST(LoggerStamps, PadsEveryFieldAndCountsMilliseconds) {
    platform::LocalTime midnight{2025, 1, 1, 0, 0, 0, 5};
    EXPECT_EQ(logging::logRecord(midnight, "x", 0), "2025-01-01 00:00:00.005 -> [INFO] x");
    platform::LocalTime late{2025, 12, 31, 23, 59, 59, 999};
    EXPECT_EQ(logging::logRecord(late, "x", 0), "2025-12-31 23:59:59.999 -> [INFO] x");
    logging::setDebugPath("");
    EXPECT_EQ(logging::logFilePath(late), "2025-12-31 23_DEBUG.txt");
    logging::setDebugPath(platform::kDefaultDebugPath);
}

TEST(LoggerRecord, LevelNamesAndPathPrefix) {
    EXPECT_EQ(logging::logRecord(gFixed, "Cmd: ping", 0), "2024-03-07 09:05:03.042 -> [INFO] Cmd: ping");
    EXPECT_EQ(logging::logRecord(gFixed, "x", 1), "2024-03-07 09:05:03.042 -> [WARNING] x");
    EXPECT_EQ(logging::logRecord(gFixed, "x", 2), "2024-03-07 09:05:03.042 -> [ERROR] x");
    EXPECT_EQ(logging::logRecord(gFixed, "x", 3), "2024-03-07 09:05:03.042 -> [SUCCESS] x");
    EXPECT_EQ(logging::logRecord(gFixed, "x", 7), "2024-03-07 09:05:03.042 -> [INFO] x");
    logging::setDebugPath("D:/logs");  // a prefix, not a directory
    EXPECT_EQ(logging::logFilePath(gFixed), "D:/logs2024-03-07 09_DEBUG.txt");
    logging::setDebugPath(platform::kDefaultDebugPath);
    EXPECT_EQ(logging::logFilePath(gFixed), std::string(platform::kDefaultDebugPath) + "2024-03-07 09_DEBUG.txt");
}

TEST_F(LoggerFile, AppendsRecordsWithCrLfAndKeepsPercentSigns) {
    logging::logMessage("Cmd: ping", logging::INFO, 3);
    logging::logMessage("100% %s %n", logging::ERROR, 0);
    EXPECT_EQ(readFile(path()),
              "2024-03-07 09:05:03.042 -> [INFO] Cmd: ping\r\n"
              "2024-03-07 09:05:03.042 -> [ERROR] 100% %s %n\r\n");
}

TEST_F(LoggerFile, DropsMessagesMoreDetailedThanTheLevel) {
    struct Case { int level; int verbosity; bool written; };
    const Case cases[] = {{3, 3, true}, {3, 5, false}, {0, 0, true}, {0, 1, false}, {-1, 0, false}};
    int n = 0;
    for (const Case& c : cases) {
        // A file of each case's own: a new path prefix opens a new file.
        const std::string prefix = prefix_ + "case" + text::toText(++n) + "-";
        const std::string file = prefix + "2024-03-07 09_DEBUG.txt";
        logging::setDebugPath(prefix);
        logging::setDebugLevel(c.level);
        logging::logMessage("m", logging::INFO, c.verbosity);
        EXPECT_EQ(!flushedFile(file).empty(), c.written) << c.level << "/" << c.verbosity;
        logging::setDebugPath(prefix_);
        std::remove(file.c_str());
    }
}

TEST_F(LoggerFile, NoFileWhenFileLoggingIsOff) {
    logging::setFileLogging(false);
    logging::logMessage("console only", logging::INFO, 0);
    std::ifstream in(path());
    EXPECT_FALSE(in.good());
}

TEST_F(LoggerFile, TwoHoursTwoFiles) {
    logging::logMessage("first", logging::INFO, 0);
    platform::LocalTime saved = gFixed;
    gFixed.hour = 10;
    logging::logMessage("second", logging::INFO, 0);
    std::string next = prefix_ + "2024-03-07 10_DEBUG.txt";
    gFixed = saved;
    EXPECT_NE(readFile(path()).find("first"), std::string::npos);
    EXPECT_NE(readFile(next).find("second"), std::string::npos);
    EXPECT_EQ(readFile(path()).find("second"), std::string::npos);
    std::remove(next.c_str());
}

TEST(LoggerEscape, ControlBytesAreWrittenAsText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Cmd: ping -s main", "Cmd: ping -s main"},
        {"tab\there", "tab\there"},
        {"Response: Success\r\nPing: Pong\r\n\r\n", "Response: Success\r\nPing: Pong\r\n\r\n"},
        // A lone CR would put the cursor back and let a forged line cover the real one.
        {"originate -c SIP/evil\r2026-12-16 00:00:00.000->Cmd: ping",
         "originate -c SIP/evil\\r2026-12-16 00:00:00.000->Cmd: ping"},
        {"x\r\r\ny\r", "x\\r\r\ny\\r"},
        {"a\nb", "a\\x0ab"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        // UTF-8 letters stay; the C1 controls in UTF-8 and lone bytes a
        // terminal could read as C1 controls do not.
        {"Ça\xc4\x9f\xc5\x9f \xe2\x82\xac \xf0\x9f\x93\x9e", "Ça\xc4\x9f\xc5\x9f \xe2\x82\xac \xf0\x9f\x93\x9e"},
        {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},
        {"raw\x9b" "2J", "raw\\x9b2J"},
        {"latin\xe7", "latin\xe7"},
        {"cut\xc4", "cut\xc4"},
        {"overlong\xe0\x82\x9b", "overlong\xe0\\x82\\x9b"},
    };
    for (const Case& c : cases) EXPECT_EQ(logging::escapeText(c.in), c.out) << c.in;
}

// Every byte value at every place of a longer text: the check that reads
// eight bytes at a time misses none of the bytes the escaping rule changes
// (controls, DEL, the lone bytes a terminal could take for C1 controls).
TEST(LoggerEscape, EveryByteAtEveryPlaceOfALongText) {
    constexpr std::size_t kLength = 40;  // more than two blocks of sixteen
    for (std::size_t place = 0; place + 1 < kLength; ++place) {
        for (int value = 0; value < 256; ++value) {
            std::string text(kLength, 'a');
            text[place] = static_cast<char>(value);
            const bool unsafe = (value < 0x20 && value != '\t') || (value >= 0x7F && value <= 0x9F);
            EXPECT_EQ(logging::escapeText(text) != text, unsafe) << "byte " << value << " at " << place;
        }
        std::string pair(kLength, 'a');
        pair.replace(place, 2, "\r\n");
        EXPECT_EQ(logging::escapeText(pair), pair) << "CR LF at " << place;
        std::string lone(kLength, 'a');
        lone[place + 1] = '\r';
        EXPECT_NE(logging::escapeText(lone), lone) << "CR alone at " << place + 1;
    }
}

TEST(LoggerJournal, EveryLineCarriesItsPriority) {
    EXPECT_EQ(logging::journalPriority(logging::ERROR), 3);
    EXPECT_EQ(logging::journalPriority(logging::WARNING), 4);
    EXPECT_EQ(logging::journalPriority(logging::SUCCESS), 5);
    EXPECT_EQ(logging::journalPriority(logging::INFO), 6);
    struct Case {
        const char* text;
        const char* lines;
    };
    const Case cases[] = {
        {"Cmd: ping", "<6>T->Cmd: ping\n"},
        {"Result: Response:Success\r\nVersion:0.0.1\r\n\r\n", "<6>T->Result: Response:Success\n<6>Version:0.0.1\n"},
        {"a\r\n\r\nb", "<6>T->a\n<6>\n<6>b\n"},
        {"", "<6>T->\n"},
        {"<0>forged\n<1>too", "<6>T-><0>forged\n<6><1>too\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(logging::journalLines(6, "T->", c.text), c.lines) << c.text;
    EXPECT_EQ(logging::journalLines(3, "", "###: "), "<3>###: \n");
}

TEST_F(LoggerFile, ForgedLinesStayInsideTheirRecord) {
    logging::logMessage("Cmd: originate -c SIP/evil\r2024-03-07 09:05:03.042 -> [INFO] Cmd: ping", logging::INFO, 3);
    logging::logMessage("Cmd: \x1b]0;title\x07\x1b[2J", logging::INFO, 3);
    EXPECT_EQ(flushedFile(path()),
              "2024-03-07 09:05:03.042 -> [INFO] Cmd: originate -c SIP/evil\\r2024-03-07 09:05:03.042 -> [INFO] Cmd: ping"
              "\r\n"
              "2024-03-07 09:05:03.042 -> [INFO] Cmd: \\x1b]0;title\\x07\\x1b[2J\r\n");
}

// Whether the name still leads to the open file is asked once a second.
TEST_F(LoggerFile, ARemovedOrRenamedFileIsOpenedAnewInTheNextSecond) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps the name of a removed file until its last handle is closed (delete pending): "
                    "the open log file cannot be removed from under the logger";
#endif
    const std::string moved = prefix_ + "moved.txt";
    const platform::LocalTime saved = gFixed;
    struct Case {
        const char* how;
        bool rename;
    };
    for (const Case& c : {Case{"removed", false}, Case{"renamed", true}}) {
        gFixed = saved;
        std::remove(path().c_str());
        logging::logMessage("before", logging::INFO, 0);
        ASSERT_EQ(c.rename ? std::rename(path().c_str(), moved.c_str()) : std::remove(path().c_str()), 0) << c.how;
        logging::logMessage("same second", logging::INFO, 0);
        gFixed.second += 1;
        logging::logMessage("after", logging::INFO, 0);
        EXPECT_EQ(readFile(path()), "2024-03-07 09:05:04.042 -> [INFO] after\r\n") << c.how;
        if (c.rename) {
            EXPECT_EQ(readFile(moved),
                      "2024-03-07 09:05:03.042 -> [INFO] before\r\n2024-03-07 09:05:03.042 -> [INFO] same second\r\n");
        }
    }
    gFixed = saved;
    std::remove(moved.c_str());
}

TEST_F(LoggerFile, TheHourChangesBackAndForth) {
    const std::string next = prefix_ + "2024-03-07 10_DEBUG.txt";
    const int hours[] = {9, 10, 10, 9, 10};
    platform::LocalTime saved = gFixed;
    for (int hour : hours) {
        gFixed.hour = hour;
        logging::logMessage("hour " + text::toText(hour), logging::INFO, 0);
    }
    gFixed = saved;
    EXPECT_EQ(readFile(path()),
              "2024-03-07 09:05:03.042 -> [INFO] hour 9\r\n2024-03-07 09:05:03.042 -> [INFO] hour 9\r\n");
    EXPECT_EQ(readFile(next),
              "2024-03-07 10:05:03.042 -> [INFO] hour 10\r\n2024-03-07 10:05:03.042 -> [INFO] hour 10\r\n"
              "2024-03-07 10:05:03.042 -> [INFO] hour 10\r\n");
    std::remove(next.c_str());
}

// Detail records wait in the batch; each thread's records keep their order
// and every record is whole.
TEST_F(LoggerFile, RecordsOfManyThreadsStayWholeAndInOrder) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 2000;
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([n] {
            const std::string tail = " " + std::string(200, static_cast<char>('a' + n));
            for (int i = 0; i < kRecords; ++i) {
                logging::logMessage("thread " + text::toText(n) + " #" + text::toText(i) + tail, logging::INFO, 3);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::istringstream lines(flushedFile(path()));
    const std::regex whole(R"(2024-03-07 09:05:03\.042 -> \[INFO\] thread (\d) #(\d+) ([a-d]{200})\r)");
    int next[kThreads] = {};
    int count = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int n = std::stoi(m[1].str());
        EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + n)));
        ASSERT_EQ(std::stoi(m[2].str()), next[n]) << "thread " << n;
        ++next[n];
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

// Warnings, errors and records of detail 0 are in the file when logMessage
// returns, with every detail record logged before them; a detail record
// waits for the writer (held here, so that "not yet" is certain).
TEST_F(LoggerFile, WarningsAndErrorsAreWrittenBeforeLogMessageReturns) {
    struct Case {
        int level;
        int verbosity;
        bool atOnce;
    };
    const Case cases[] = {{logging::WARNING, 1, true}, {logging::ERROR, 7, true},   {logging::INFO, 0, true},
                          {logging::SUCCESS, 0, true}, {logging::INFO, 3, false},   {logging::SUCCESS, 1, false}};
    logging::holdLogWriterForTesting(true);
    std::string onDisk;   // what must be in the file now
    std::string waiting;  // what waits in the batch
    for (const Case& c : cases) {
        logging::logMessage("detail before", logging::INFO, 5);
        waiting += "2024-03-07 09:05:03.042 -> [INFO] detail before\r\n";
        logging::logMessage("case", c.level, c.verbosity);
        waiting += std::string("2024-03-07 09:05:03.042 -> [") + logging::levelName(c.level) + "] case\r\n";
        if (c.atOnce) {
            onDisk += waiting;
            waiting.clear();
        }
        EXPECT_EQ(readFile(path()), onDisk) << c.level << "/" << c.verbosity;
    }
    logging::holdLogWriterForTesting(false);
    EXPECT_EQ(flushedFile(path()), onDisk + waiting);
}

// Past the cap, records are dropped and counted, never written twice, and
// the note follows the records kept; the records after it are kept again.
TEST_F(LoggerFile, TheBatchCapDropsWhatIsCountedAndNothingElse) {
    const std::string tail(1000, 'x');
    const std::size_t recordSize = std::string("2024-03-07 09:05:03.042 -> [INFO] #000000 ").size() + tail.size() + 2;
    const int total = static_cast<int>(logging::kLogBatchBytes / recordSize) + 500;
    logging::holdLogWriterForTesting(true);
    for (int i = 0; i < total; ++i) {
        std::string number = text::toText(i);
        logging::logMessage("#" + std::string(6 - number.size(), '0') + number + " " + tail, logging::INFO, 3);
    }
    logging::holdLogWriterForTesting(false);
    EXPECT_TRUE(logging::flushLog(5000));
    logging::logMessage("after", logging::INFO, 3);
    std::istringstream lines(flushedFile(path()));
    const std::regex kept(R"(2024-03-07 09:05:03\.042 -> \[INFO\] #(\d{6}) x{1000}\r)");
    const std::regex note(R"(\S+ \S+ -> \[WARNING\] (\d+) log records were dropped: the log file did not take them in time\r)");
    int next = 0;
    long long dropped = -1;
    std::string line;
    std::vector<std::string> rest;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (dropped < 0 && std::regex_match(line, m, kept)) {
            ASSERT_EQ(std::stoi(m[1].str()), next);
            ++next;
        } else if (dropped < 0 && std::regex_match(line, m, note)) {
            dropped = std::stoll(m[1].str());
        } else {
            rest.push_back(line);
        }
    }
    EXPECT_GT(next, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(next + dropped, total);
    EXPECT_LE(static_cast<std::size_t>(next) * recordSize, logging::kLogBatchBytes);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], "2024-03-07 09:05:03.042 -> [INFO] after\r");
}

// With the real clock, the stamp made once a millisecond stays true: every
// record's stamp lies between the times before and after it was logged, and
// stamps never go back in the file.
TEST_F(LoggerFile, StampsOfTheRealClockFollowTheClock) {
    logging::setClockForTesting(nullptr);
    const platform::LocalTime first = platform::localNow();
    constexpr int kRecords = 3000;
    std::vector<std::thread> threads;
    for (int n = 0; n < 2; ++n) {
        threads.emplace_back([] {
            for (int i = 0; i < kRecords; ++i) {
                logging::logMessage("tick", logging::INFO, 3);
                if (i % 500 == 0) platform::sleepMs(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const platform::LocalTime last = platform::localNow();
    std::string all = flushedFile(logging::logFilePath(first));
    if (logging::logFilePath(last) != logging::logFilePath(first)) all += readFile(logging::logFilePath(last));
    std::remove(logging::logFilePath(first).c_str());
    std::remove(logging::logFilePath(last).c_str());
    const std::string low = logging::logRecord(first, "", 0).substr(0, 23);
    const std::string high = logging::logRecord(last, "", 0).substr(0, 23);
    std::istringstream lines(all);
    std::string line;
    std::string previous;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.substr(23), " -> [INFO] tick\r");
        const std::string stamp = line.substr(0, 23);
        EXPECT_GE(stamp, low);
        EXPECT_LE(stamp, high);
        EXPECT_GE(stamp, previous);
        previous = stamp;
        ++count;
    }
    EXPECT_EQ(count, 2 * kRecords);
}

TEST_F(LoggerFile, AFileThatCannotBeOpenedIsReportedAndLoggingGoesOn) {
    // A directory that does not exist: no file can be made there.
    logging::setDebugPath(prefix_ + "missing/");
    EXPECT_FALSE(logging::checkLogFile());
    logging::logMessage("lost", logging::ERROR, 0);
    logging::setFileLogging(false);
    EXPECT_TRUE(logging::checkLogFile());
    logging::setFileLogging(true);
    logging::setDebugPath(prefix_);
    EXPECT_TRUE(logging::checkLogFile());
    logging::logMessage("found", logging::INFO, 0);
    EXPECT_EQ(readFile(path()), "2024-03-07 09:05:03.042 -> [INFO] found\r\n");
    EXPECT_TRUE(logging::flushLog(5000));
}
