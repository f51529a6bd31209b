// The listening socket of the command port against real sockets on 127.0.0.1:
// its bind retries (shortened through SocketWaits) and what it logs. Log
// lines are read back from the hourly log file, which each test sends to a
// directory of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "log/log.h"
#include "net/socket.h"
#include "platform/platform.h"

namespace {

using platform::kInvalidSocket;
using platform::SocketHandle;
using platform::UniqueSocket;

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// Sends the log file to a fresh directory for the life of the object.
class LogCapture {
public:
    LogCapture()
        : savedLevel_(logging::debugLevel()),
          savedFileLogging_(logging::fileLogging()),
          savedPath_(logging::debugPath()) {
        std::random_device random;
        directory_ = std::filesystem::temp_directory_path() /
                     ("tolvane-socket-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(directory_);
        logging::setDebugLevel(9);
        logging::setFileLogging(true);
        logging::setDebugPath(directory_.string() + "/");
    }
    ~LogCapture() {
        logging::setDebugLevel(savedLevel_);
        logging::setFileLogging(savedFileLogging_);
        logging::setDebugPath(savedPath_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record written so far (a test may span an hour boundary: all files).
    std::string text() const {
        logging::flushLog(5000);
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << file.rdbuf();
            all += content.str();
        }
        return all;
    }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    int savedLevel_;
    bool savedFileLogging_;
    std::string savedPath_;
    std::filesystem::path directory_;
};

// Polls condition every few milliseconds for at most limitMs.
bool eventually(const std::function<bool()>& condition, int limitMs = 3000) {
    for (int waited = 0; waited < limitMs; waited += 5) {
        if (condition()) return true;
        platform::sleepMs(5);
    }
    return condition();
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() {
    UniqueSocket probe(platform::socketCreateTcp());
    if (!probe.valid() || !platform::socketBind(probe.get(), kLoopback, 0)) return 0;
    return platform::socketLocalPort(probe.get());
}

// A socket listening on 127.0.0.1 at a free port, made without the layer.
UniqueSocket plainListener(int backlog) {
    UniqueSocket s(platform::socketCreateTcp());
    if (!s.valid() || !platform::socketBind(s.get(), kLoopback, 0) || !platform::socketListen(s.get(), backlog))
        return UniqueSocket();
    return s;
}

// A client connected to port on 127.0.0.1, or an invalid socket.
UniqueSocket connectTo(std::uint16_t port) {
    UniqueSocket s(platform::socketCreateTcp());
    if (!s.valid()) return s;
    if (platform::socketConnect(s.get(), kLoopback, port)) return s;
    if (platform::classifySocketError(platform::socketLastError()) != platform::SocketCondition::InProgress ||
        platform::socketWait(s.get(), true, 3000) != 1 || platform::socketPendingError(s.get()) != 0) {
        return UniqueSocket();
    }
    return s;
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        waits_.bindRetryUnitMs = 20;
        // The logger keeps the hour's log file open: open it now, so that the
        // baseline counts it.
        logging::checkLogFile();
        baseline_ = platform::openDescriptorCount();
        ASSERT_GE(baseline_, 0);  // known (on Windows a count of sockets, 0 here)
    }

    bool descriptorsBackToBaseline() {
        return eventually([this] { return platform::openDescriptorCount() == baseline_; }, 2000);
    }

    LogCapture log_;
    int baseline_ = -1;
    net::SocketWaits waits_;  // the bind retries, shortened
};

}  // namespace

TEST_F(SocketTest, TheListenerTakesClientsWithoutEverBlocking) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    std::atomic<bool> runFlag{true};
    {
        UniqueSocket listener(net::tcpBindListen(port, kLoopback, &runFlag, waits_));
        ASSERT_TRUE(listener.valid());
        EXPECT_EQ(platform::socketLocalPort(listener.get()), port);
        // Nobody waits: the accept returns at once.
        std::uint32_t peer = 0;
        EXPECT_EQ(platform::socketAcceptNow(listener.get(), &peer), kInvalidSocket);
        EXPECT_EQ(platform::classifySocketError(platform::socketLastError()), platform::SocketCondition::InProgress);

        UniqueSocket client = connectTo(port);
        ASSERT_TRUE(client.valid());
        ASSERT_EQ(platform::socketWait(listener.get(), false, 3000), 1);
        UniqueSocket accepted(platform::socketAcceptNow(listener.get(), &peer));
        ASSERT_TRUE(accepted.valid());
        EXPECT_EQ(peer, kLoopback);
        // The accepted socket does not block either.
        char byte = 0;
        EXPECT_EQ(platform::socketReceiveNow(accepted.get(), &byte, 1), -1);
        EXPECT_EQ(platform::classifySocketError(platform::socketLastError()), platform::SocketCondition::InProgress);
    }
    EXPECT_TRUE(log_.contains("[INFO] Starting to listen port:" + std::to_string(port) + "\r\n"));
    EXPECT_FALSE(log_.contains("[ERROR]"));
    EXPECT_TRUE(descriptorsBackToBaseline());
}

TEST_F(SocketTest, PortTakenByAnotherListenerFailsAtOnceWithoutRetries) {
    waits_.bindRetryUnitMs = 2000;  // a retry would show in the time taken
    UniqueSocket other = plainListener(4);
    ASSERT_TRUE(other.valid());
    baseline_ = platform::openDescriptorCount();
    const std::uint16_t port = platform::socketLocalPort(other.get());

    std::atomic<bool> runFlag{true};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(net::tcpBindListen(port, kLoopback, &runFlag, waits_), kInvalidSocket);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    const std::string text = log_.text();
    EXPECT_NE(text.find("[ERROR] listen failed.\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Cannot bind to port"), std::string::npos);
    EXPECT_EQ(text.find("Giving up on bind attempts"), std::string::npos);
    EXPECT_TRUE(descriptorsBackToBaseline());
}

// 0.0.0.1 belongs to no interface, so every bind fails with an error other
// than "address in use" and no packet ever leaves the machine.
constexpr std::uint32_t kUnassignable = 0x00000001;

TEST_F(SocketTest, BindFailuresAreRetriedFourTimesThenGivenUp) {
    std::atomic<bool> runFlag{true};
    EXPECT_EQ(net::tcpBindListen(freePort(), kUnassignable, &runFlag, waits_), kInvalidSocket);
    const std::string text = log_.text();
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_NE(text.find("[WARNING] Cannot bind to port. This is attempt " + std::to_string(attempt) + "\r\n"),
                  std::string::npos);
    }
    EXPECT_EQ(text.find("This is attempt 5"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] Giving up on bind attempts\r\n"), std::string::npos);
    EXPECT_TRUE(descriptorsBackToBaseline());
}

TEST_F(SocketTest, RunFlagClearedDuringBindRetriesEndsInListenFailed) {
    waits_.bindRetryUnitMs = 200;
    std::atomic<bool> runFlag{true};
    std::thread stopper([&runFlag] {
        platform::sleepMs(100);
        runFlag.store(false);
    });
    EXPECT_EQ(net::tcpBindListen(freePort(), kUnassignable, &runFlag, waits_), kInvalidSocket);
    stopper.join();
    const std::string text = log_.text();
    EXPECT_NE(text.find("[ERROR] listen failed.\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Giving up on bind attempts"), std::string::npos);
    EXPECT_TRUE(descriptorsBackToBaseline());
}
