// The logger: stamps, file names and records for a fixed clock, and the
// detail filter that decides whether anything is written at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/log.h"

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
                  logging::toText(static_cast<long long>(platform::monotonicMs())) + "-";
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
    EXPECT_EQ(logging::timeStamp(gFixed), "2024-03-07 09:05:03.042");
    EXPECT_EQ(logging::hourStamp(gFixed), "2024-03-07 09");
    platform::LocalTime midnight{2025, 1, 1, 0, 0, 0, 5};
    EXPECT_EQ(logging::timeStamp(midnight), "2025-01-01 00:00:00.005");
    platform::LocalTime late{2025, 12, 31, 23, 59, 59, 999};
    EXPECT_EQ(logging::timeStamp(late), "2025-12-31 23:59:59.999");
}

TEST(LoggerText, DecimalWithoutPadding) {
    EXPECT_EQ(logging::toText(0), "0");
    EXPECT_EQ(logging::toText(-17), "-17");
    EXPECT_EQ(logging::toText(2147483647), "2147483647");
    EXPECT_EQ(logging::toText(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(logging::toText(-9223372036854775807LL - 1), "-9223372036854775808");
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
    for (const Case& c : cases) {
        std::remove(path().c_str());
        logging::setDebugLevel(c.level);
        logging::logMessage("m", logging::INFO, c.verbosity);
        EXPECT_EQ(!readFile(path()).empty(), c.written) << c.level << "/" << c.verbosity;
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
