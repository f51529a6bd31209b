// The logger: stamps, file names and records for a fixed clock, the detail
// filter that decides whether anything is written at all, the kept-open log
// file (hour change, removed and renamed files), escaping and journal lines.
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
        EXPECT_EQ(!readFile(file).empty(), c.written) << c.level << "/" << c.verbosity;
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
    EXPECT_EQ(readFile(path()),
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

TEST_F(LoggerFile, RecordsOfManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([n] {
            const std::string text = "thread " + text::toText(n) + " " + std::string(200, static_cast<char>('a' + n));
            for (int i = 0; i < kRecords; ++i) logging::logMessage(text, logging::INFO, 0);
        });
    }
    for (std::thread& t : threads) t.join();
    std::istringstream lines(readFile(path()));
    const std::regex whole(R"(2024-03-07 09:05:03\.042 -> \[INFO\] thread (\d) ([a-d]{200})\r)");
    int count = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[2].str(), std::string(200, static_cast<char>('a' + std::stoi(m[1].str()))));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);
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
    EXPECT_TRUE(logging::flushConsole(5000));
}
