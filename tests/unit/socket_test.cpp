// The TCP socket layer against real sockets on 127.0.0.1. The layer's waits are
// shortened through socketWaits(); log lines are read back from the hourly log
// file, which each test sends to a directory of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "net/socket.h"
#include "platform/platform.h"

namespace {

using net::socketWaits;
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

// A connected pair: client made by tcpConnect, server end accepted directly.
struct Pair {
    UniqueSocket client;
    UniqueSocket server;
};
Pair connectedPair() {
    Pair pair;
    UniqueSocket listener = plainListener(4);
    if (!listener.valid()) return pair;
    SocketHandle client = kInvalidSocket;
    if (net::tcpConnect(&client, "127.0.0.1", platform::socketLocalPort(listener.get())) != 0) return pair;
    pair.client.reset(client);
    if (platform::socketWait(listener.get(), false, 3000) == 1)
        pair.server.reset(platform::socketAccept(listener.get(), nullptr));
    return pair;
}

// ---- Sessions started by the listener ----------------------------------------

std::atomic<int> finishedSessions{0};

// Echoes one request back and closes the connection.
std::atomic<std::uint32_t> sessionPeer{0};
unsigned echoSession(void* acceptedClient) {
    {
        std::unique_ptr<net::AcceptedClient> accepted(static_cast<net::AcceptedClient*>(acceptedClient));
        sessionPeer.store(accepted->peerAddress);
        UniqueSocket s(accepted->socket);
        char buffer[64];
        std::size_t count = 0;
        if (net::tcpReceive(s.get(), buffer, sizeof buffer, &count, 3000) == 0) net::tcpSend(s.get(), buffer, count);
    }
    finishedSessions.fetch_add(1);
    return 0;
}

std::atomic<std::uint32_t> filteredPeer{0};
bool refuseEveryone(std::uint32_t peerAddress) {
    filteredPeer.store(peerAddress);
    return false;
}

// tcpListen on a thread of its own, on 127.0.0.1.
class Listener {
public:
    ~Listener() {
        if (thread_.joinable()) {
            net::tcpStopListening(listenSocket, &runFlag);
            thread_.join();
        }
    }
    // Starts listening and waits until the socket is stored.
    bool start(std::uint16_t port, net::AcceptFilter filter = nullptr) {
        port_ = port;
        thread_ = std::thread([this, filter] {
            result_.store(net::tcpListen(listenSocket, echoSession, &runFlag, port_, kLoopback, filter));
            done_.store(true);
        });
        return eventually([this] { return listenSocket.load() != kInvalidSocket || done_.load(); }) &&
               listenSocket.load() != kInvalidSocket;
    }
    // Waits for tcpListen to return (bounded) and gives its result.
    int join() {
        if (!eventually([this] { return done_.load(); }, 5000)) return -100;
        thread_.join();
        return result_.load();
    }

    std::atomic<SocketHandle> listenSocket{kInvalidSocket};
    std::atomic<bool> runFlag{true};

private:
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<int> result_{-100};
    std::atomic<bool> done_{false};
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = socketWaits();
        net::SocketWaits& w = socketWaits();
        w.bindRetryUnitMs = 20;
        w.acceptPollMs = 10;
        w.connectPollMs = 10;
        w.connectLimitMs = 300;
        w.sendWaitMs = 1000;
        w.receiveWaitMs = 1000;
        w.stopListeningMs = 20;
        finishedSessions.store(0);
        // The logger keeps the hour's log file open: open it now, so that the
        // baseline counts it.
        logging::checkLogFile();
        baseline_ = platform::openDescriptorCount();
        ASSERT_GE(baseline_, 0);  // known (on Windows a count of sockets, 0 here)
    }
    void TearDown() override { socketWaits() = saved_; }

    bool descriptorsBackToBaseline() {
        return eventually([this] { return platform::openDescriptorCount() == baseline_; }, 2000);
    }

    LogCapture log_;
    int baseline_ = -1;

private:
    net::SocketWaits saved_;
};

// ---- Listening ----------------------------------------------------------------

TEST_F(SocketTest, ListenerStartsOneSessionPerClientAndStops) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    {
        Listener listener;
        ASSERT_TRUE(listener.start(port));
        // A burst of clients, by address and by name.
        const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "127.0.0.1", "127.0.0.1"};
        std::vector<UniqueSocket> clients;
        for (const std::string& host : hosts) {
            SocketHandle s = kInvalidSocket;
            ASSERT_EQ(net::tcpConnect(&s, host, port), 0) << host;
            clients.emplace_back(s);
            ASSERT_EQ(net::tcpSend(s, "ping", 4), 0);
        }
        for (UniqueSocket& client : clients) {
            char buffer[16];
            std::size_t count = 0;
            ASSERT_EQ(net::tcpReceive(client.get(), buffer, sizeof buffer, &count, 3000), 0);
            EXPECT_EQ(std::string(buffer, count), "ping");
        }
        EXPECT_TRUE(eventually([&] { return finishedSessions.load() == static_cast<int>(hosts.size()); }));
        EXPECT_EQ(sessionPeer.load(), kLoopback);  // each session learns its peer's address

        net::tcpStopListening(listener.listenSocket, &listener.runFlag);
        EXPECT_EQ(listener.join(), 0);
        EXPECT_EQ(listener.listenSocket.load(), kInvalidSocket);
    }
    const std::string text = log_.text();
    EXPECT_NE(text.find("[INFO] Starting to listen port:" + std::to_string(port) + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] Accepted new connection\r\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] Stop to listen port:" + std::to_string(port) + "\r\n"), std::string::npos);
    EXPECT_TRUE(descriptorsBackToBaseline());
}

TEST_F(SocketTest, ListenerFilterClosesRefusedClientsBeforeAnySession) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Listener listener;
    ASSERT_TRUE(listener.start(port, refuseEveryone));
    SocketHandle s = kInvalidSocket;
    ASSERT_EQ(net::tcpConnect(&s, "127.0.0.1", port), 0);
    UniqueSocket client(s);
    char buffer[16];
    std::size_t count = 0;
    EXPECT_EQ(net::tcpReceive(client.get(), buffer, sizeof buffer, &count, 3000), -1);
    EXPECT_EQ(filteredPeer.load(), kLoopback);
    EXPECT_EQ(finishedSessions.load(), 0);
}

TEST_F(SocketTest, ClearedRunFlagEndsIdleListenerSoonAndStopClosesOnce) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    Listener listener;
    ASSERT_TRUE(listener.start(port));
    const auto begin = std::chrono::steady_clock::now();
    listener.runFlag.store(false);
    EXPECT_EQ(listener.join(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_TRUE(log_.contains("[INFO] Stop to listen port:" + std::to_string(port) + "\r\n"));

    // The socket outlives the loop until the stop procedure; a second stop touches nothing.
    EXPECT_NE(listener.listenSocket.load(), kInvalidSocket);
    for (int call = 0; call < 2; ++call) {
        net::tcpStopListening(listener.listenSocket, &listener.runFlag);
        EXPECT_EQ(listener.listenSocket.load(), kInvalidSocket);
    }
    EXPECT_TRUE(descriptorsBackToBaseline());
}

TEST_F(SocketTest, PortTakenByAnotherListenerFailsAtOnceWithoutRetries) {
    socketWaits().bindRetryUnitMs = 2000;  // a retry would show in the time taken
    UniqueSocket other = plainListener(4);
    ASSERT_TRUE(other.valid());
    baseline_ = platform::openDescriptorCount();
    const std::uint16_t port = platform::socketLocalPort(other.get());

    {
        Listener listener;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(listener.start(port));
        EXPECT_EQ(listener.join(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
        EXPECT_EQ(listener.listenSocket.load(), kInvalidSocket);
    }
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
    std::atomic<SocketHandle> listenSocket{kInvalidSocket};
    std::atomic<bool> runFlag{true};
    EXPECT_EQ(net::tcpListen(listenSocket, echoSession, &runFlag, freePort(), kUnassignable), -1);
    const std::string text = log_.text();
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_NE(text.find("[WARNING] Cannot bind to port. This is attempt " + std::to_string(attempt) + "\r\n"),
                  std::string::npos);
    }
    EXPECT_EQ(text.find("This is attempt 5"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] Giving up on bind attempts\r\n"), std::string::npos);
    EXPECT_EQ(listenSocket.load(), kInvalidSocket);
    EXPECT_TRUE(descriptorsBackToBaseline());
}

TEST_F(SocketTest, RunFlagClearedDuringBindRetriesEndsInListenFailed) {
    socketWaits().bindRetryUnitMs = 200;
    std::atomic<SocketHandle> listenSocket{kInvalidSocket};
    std::atomic<bool> runFlag{true};
    std::thread stopper([&runFlag] {
        platform::sleepMs(100);
        runFlag.store(false);
    });
    EXPECT_EQ(net::tcpListen(listenSocket, echoSession, &runFlag, freePort(), kUnassignable), -1);
    stopper.join();
    const std::string text = log_.text();
    EXPECT_NE(text.find("[ERROR] listen failed.\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Giving up on bind attempts"), std::string::npos);
    EXPECT_TRUE(descriptorsBackToBaseline());
}

// ---- Connecting ---------------------------------------------------------------

// A listener that never accepts and whose queue is full: new connection
// attempts stay unanswered on loopback.
std::vector<UniqueSocket> fullQueue(std::uint16_t* port) {
    std::vector<UniqueSocket> held;
    held.push_back(plainListener(0));
    if (!held.back().valid()) return held;
    *port = platform::socketLocalPort(held.front().get());
    for (int i = 0; i < 8; ++i) {
        UniqueSocket filler(platform::socketCreateTcp());
        platform::socketSetNonBlocking(filler.get());
        platform::socketConnect(filler.get(), kLoopback, *port);
        held.push_back(std::move(filler));
    }
    platform::sleepMs(100);
    return held;
}

std::vector<UniqueSocket> closedPort(std::uint16_t* port) {
    *port = freePort();
    return {};
}

TEST_F(SocketTest, FailedConnectsReturnMinusOneAndLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::vector<UniqueSocket> (*scene)(std::uint16_t* port);
        const char* expected;
    };
    const Case cases[] = {
        {"closed port", closedPort, "[ERROR] Connect to host failed ("},
        {"full accept queue", fullQueue, "[ERROR] Connect to host timed out ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        std::vector<UniqueSocket> held = c.scene(&port);
        ASSERT_NE(port, 0);
        const int before = platform::openDescriptorCount();
        SocketHandle s = 12345;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(net::tcpConnect(&s, "127.0.0.1", port), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
        EXPECT_EQ(s, kInvalidSocket);
        EXPECT_EQ(platform::openDescriptorCount(), before);
        const std::string text = log_.text();
        const std::size_t at = text.find(c.expected);
        ASSERT_NE(at, std::string::npos);
        // The code is the platform's error number, then ")." ends the line.
        const std::size_t close = text.find(").\r\n", at);
        ASSERT_NE(close, std::string::npos);
        const std::string code = text.substr(at + std::string(c.expected).size(),
                                             close - at - std::string(c.expected).size());
        EXPECT_FALSE(code.empty());
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    }
    EXPECT_TRUE(descriptorsBackToBaseline());
}

// ---- Sending ------------------------------------------------------------------

TEST_F(SocketTest, LargeSendToSlowReaderArrivesComplete) {
    logging::setDebugLevel(5);  // no line per piece
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.client.valid() && pair.server.valid());
    std::string data(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);

    std::string arrived;
    std::thread reader([&] {
        platform::sleepMs(200);  // let the sender fill every buffer first
        std::vector<char> buffer(64 * 1024);
        for (int round = 0; round < 100000 && arrived.size() < data.size(); ++round) {
            std::size_t count = 0;
            if (net::tcpReceive(pair.server.get(), buffer.data(), buffer.size(), &count, 3000) != 0) break;
            arrived.append(buffer.data(), count);
            if (round % 16 == 0) platform::sleepMs(1);
        }
    });
    EXPECT_EQ(net::tcpSend(pair.client.get(), data.data(), data.size()), 0);
    reader.join();
    EXPECT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(arrived == data);
    EXPECT_TRUE(log_.contains("[INFO] Send all data\r\n"));
}

TEST_F(SocketTest, SendToPeerThatNeverReads) {
    struct Case {
        const char* name;
        bool fillFirst;
        std::size_t length;
        int expected;
        const char* logged;  // nullptr: no error line
    };
    const Case cases[] = {
        // The wait passes before anything went: nothing sent, 0.
        {"buffers already full", true, 16, 0, nullptr},
        // Part went, then the wait passed: a failure.
        {"more than the buffers hold", false, 64 * 1024 * 1024, -1, "[ERROR] Send data: socket not writable, "},
    };
    socketWaits().sendWaitMs = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = connectedPair();
        ASSERT_TRUE(pair.client.valid() && pair.server.valid());
        if (c.fillFirst) {
            static const std::string chunk(64 * 1024, 'f');
            int round = 0;
            while (round < 10000 && platform::socketSend(pair.client.get(), chunk.data(), chunk.size()) > 0) ++round;
            ASSERT_LT(round, 10000);
        }
        const std::string data(c.length, 'x');
        EXPECT_EQ(net::tcpSend(pair.client.get(), data.data(), data.size()), c.expected);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_.contains(c.logged));
        }
    }
    EXPECT_FALSE(log_.contains("[ERROR] Send data 'select' call failed"));
}

TEST_F(SocketTest, SendAfterPeerResetFailsWithoutSignal) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.client.valid() && pair.server.valid());
    // Closing with unread bytes makes the peer reset the connection.
    ASSERT_EQ(net::tcpSend(pair.client.get(), "unread", 6), 0);
    platform::sleepMs(20);
    pair.server.reset();

    const std::string data(1024, 'x');
    int result = 0;
    for (int round = 0; round < 50 && result == 0; ++round) {
        result = net::tcpSend(pair.client.get(), data.data(), data.size());
        if (result == 0) platform::sleepMs(10);
    }
    EXPECT_EQ(result, -1);
    // The sending side is shut now: a further send fails the same way, and
    // still raises no signal.
    EXPECT_EQ(net::tcpSend(pair.client.get(), data.data(), data.size()), -1);
    EXPECT_TRUE(log_.contains("[ERROR] Send data: err is "));
    EXPECT_FALSE(log_.contains("Send data 'write' call failed"));
}

TEST_F(SocketTest, ZeroLengthSendDoesNothing) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.client.valid());
    EXPECT_EQ(net::tcpSend(pair.client.get(), "", 0), 0);
    EXPECT_FALSE(log_.contains("Send data"));
}

// ---- Receiving ----------------------------------------------------------------

TEST_F(SocketTest, ReceiveStatusFollowsWhatThePeerDid) {
    enum class Peer { Nothing, Sends, Closes };
    struct Case {
        const char* name;
        Peer peer;
        int waitMs;
        int expected;
        std::size_t count;
        const char* logged;
        bool closedByPeer;
    };
    const Case cases[] = {
        {"nothing within the wait", Peer::Nothing, 50, 1, 0, "[INFO] Read data: select returned 0\r\n", false},
        {"nothing within the layer's wait", Peer::Nothing, -1, 1, 0, "[INFO] Read data: select returned 0\r\n", false},
        {"bytes arrive", Peer::Sends, 3000, 0, 5, "[INFO] Read data: recv returned 5\r\n", false},
        {"peer closed", Peer::Closes, 3000, -1, 0, "[ERROR] Read data 'read' call failed (", true},
    };
    socketWaits().receiveWaitMs = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = connectedPair();
        ASSERT_TRUE(pair.client.valid() && pair.server.valid());
        if (c.peer == Peer::Sends) {
            ASSERT_EQ(net::tcpSend(pair.server.get(), "hello", 5), 0);
        }
        if (c.peer == Peer::Closes) pair.server.reset();
        char buffer[16];
        std::size_t count = 99;
        bool closedByPeer = !c.closedByPeer;
        EXPECT_EQ(net::tcpReceive(pair.client.get(), buffer, sizeof buffer, &count, c.waitMs, false, &closedByPeer),
                  c.expected);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(closedByPeer, c.closedByPeer);
        EXPECT_TRUE(log_.contains(c.logged));
    }
    EXPECT_TRUE(descriptorsBackToBaseline());
}

TEST_F(SocketTest, ReceiveAfterPeerResetReportsTheClientGone) {
    // A socket closed with bytes it never read resets the connection. Wine
    // closes such a socket with an orderly end instead: the reset never comes.
    const char* wrapper = std::getenv("TOLVANE_WRAPPER");
    if (wrapper != nullptr && std::string(wrapper).find("wine") != std::string::npos)
        GTEST_SKIP() << "under Wine a socket closed with unread bytes ends the connection without a reset";
    socketWaits().receiveWaitMs = 50;
    {
        Pair pair = connectedPair();
        ASSERT_TRUE(pair.client.valid() && pair.server.valid());
        ASSERT_EQ(net::tcpSend(pair.client.get(), "unread", 6), 0);
        platform::sleepMs(20);
        pair.server.reset();
        char buffer[16];
        std::size_t count = 99;
        EXPECT_EQ(net::tcpReceive(pair.client.get(), buffer, sizeof buffer, &count, 3000), -1);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(log_.contains("[ERROR] Read data: client is disconnected. err is "));
    }
    EXPECT_TRUE(descriptorsBackToBaseline());
}

}  // namespace
