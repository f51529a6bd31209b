// The one send loop (net::sendSome) against real sockets on 127.0.0.1: a
// buffer drains, waits on a peer that does not read and goes on in order once
// it reads, and a reset peer is a failure with its error number.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "net/out_buffer.h"
#include "platform/platform.h"

namespace {

using platform::SocketHandle;
using platform::UniqueSocket;

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

struct Pair {
    UniqueSocket sender;
    UniqueSocket receiver;
};

bool inProgress() {
    return platform::classifySocketError(platform::socketLastError()) == platform::SocketCondition::InProgress;
}

// Every socket is non-blocking: the connect and the accept wait for readiness.
Pair connectedPair() {
    Pair pair;
    UniqueSocket listener(platform::socketCreateTcp());
    if (!listener.valid() || !platform::socketBind(listener.get(), kLoopback, 0) ||
        !platform::socketListen(listener.get(), 1))
        return pair;
    pair.sender.reset(platform::socketCreateTcp());
    if (!platform::socketConnect(pair.sender.get(), kLoopback, platform::socketLocalPort(listener.get())) &&
        (!inProgress() || platform::socketWait(pair.sender.get(), true, 3000) != 1 ||
         platform::socketPendingError(pair.sender.get()) != 0))
        return Pair();
    if (platform::socketWait(listener.get(), false, 3000) == 1)
        pair.receiver.reset(platform::socketAcceptNow(listener.get(), nullptr));
    return pair;
}

// Receives until count bytes came, the stream ended or nothing came for 3 s.
std::string receive(SocketHandle s, std::size_t count) {
    std::string got;
    std::string buffer(64 * 1024, '\0');
    while (got.size() < count && platform::socketWait(s, false, 3000) == 1) {
        const long n = platform::socketReceiveNow(s, &buffer[0], buffer.size());
        if (n < 0 && inProgress()) continue;
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// Bytes that tell their own place (each 4 bytes its number): a shifted or
// lost piece shows.
std::string numbered(std::uint32_t first, std::uint32_t count) {
    std::string text(std::size_t{count} * 4, '\0');
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::uint32_t number = first + n;
        std::memcpy(&text[std::size_t{n} * 4], &number, 4);
    }
    return text;
}

TEST(OutBuffer, ASmallBufferDrainsAtOnce) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.sender.valid() && pair.receiver.valid());
    net::OutBuffer out;
    out.append("Response:Success\r\n");
    out.append("Ping: Pong\r\n\r\n");
    long sent = -1;
    int code = -1;
    EXPECT_EQ(net::sendSome(pair.sender.get(), out, &sent, &code), net::SendOutcome::Drained);
    EXPECT_EQ(sent, 32);
    EXPECT_EQ(out.pending(), 0u);
    EXPECT_TRUE(out.data.empty());
    EXPECT_EQ(receive(pair.receiver.get(), 32), "Response:Success\r\nPing: Pong\r\n\r\n");
    // Nothing pending: nothing sent, drained.
    EXPECT_EQ(net::sendSome(pair.sender.get(), out, &sent, nullptr), net::SendOutcome::Drained);
    EXPECT_EQ(sent, 0);
}

TEST(OutBuffer, APeerThatDoesNotReadMakesItWaitAndEverythingArrivesInOrderLater) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.sender.valid() && pair.receiver.valid());
    // Pieces of 4 MiB until the buffers between the two are full.
    constexpr std::uint32_t kPieceNumbers = 1024 * 1024;
    std::string all;
    net::OutBuffer out;
    long sent = 0;
    long total = 0;
    net::SendOutcome outcome = net::SendOutcome::Drained;
    for (std::uint32_t piece = 0; piece < 64 && outcome == net::SendOutcome::Drained; ++piece) {
        const std::string more = numbered(piece * kPieceNumbers, kPieceNumbers);
        all += more;
        out.append(more);
        outcome = net::sendSome(pair.sender.get(), out, &sent, nullptr);
        total += sent;
    }
    ASSERT_EQ(outcome, net::SendOutcome::WouldBlock);
    ASSERT_LT(static_cast<std::size_t>(total), all.size());
    EXPECT_EQ(out.pending(), all.size() - static_cast<std::size_t>(total));

    std::string got;
    std::thread reader([&] { got = receive(pair.receiver.get(), all.size()); });
    for (int round = 0; round < 100000 && outcome == net::SendOutcome::WouldBlock; ++round) {
        if (platform::socketWait(pair.sender.get(), true, 3000) != 1) break;
        outcome = net::sendSome(pair.sender.get(), out, &sent, nullptr);
        total += sent;
        // What went out is dropped as it goes: the buffer never holds more
        // than twice what waits (and a little).
        EXPECT_LE(out.data.size(), 2 * out.pending() + 64 * 1024);
    }
    reader.join();
    EXPECT_EQ(outcome, net::SendOutcome::Drained);
    EXPECT_EQ(static_cast<std::size_t>(total), all.size());
    EXPECT_TRUE(got == all) << "received " << got.size() << " of " << all.size() << " bytes, or out of order";
}

TEST(OutBuffer, AResetPeerIsAFailureWithItsErrorNumber) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.sender.valid() && pair.receiver.valid());
    // Closing with unread bytes makes the peer reset the connection.
    net::OutBuffer out;
    out.append("unread");
    ASSERT_EQ(net::sendSome(pair.sender.get(), out, nullptr, nullptr), net::SendOutcome::Drained);
    platform::sleepMs(20);
    pair.receiver.reset();

    net::SendOutcome outcome = net::SendOutcome::Drained;
    int code = 0;
    for (int round = 0; round < 50 && outcome != net::SendOutcome::Failed; ++round) {
        out.append(std::string(1024, 'x'));
        outcome = net::sendSome(pair.sender.get(), out, nullptr, &code);
        if (outcome != net::SendOutcome::Failed) platform::sleepMs(10);
    }
    EXPECT_EQ(outcome, net::SendOutcome::Failed);
    EXPECT_NE(code, 0);
    EXPECT_EQ(platform::classifySocketError(code), platform::SocketCondition::PeerGone);
    EXPECT_GT(out.pending(), 0u);  // what did not go stays
}

}  // namespace
