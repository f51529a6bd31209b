// The socket library's start and stop, and the command port's listening
// socket with its bind retries. The sockets of clients and manager links are
// the event loop's (non-blocking, through the platform layer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace net {

using platform::SocketHandle;
using platform::kInvalidSocket;

// The wait between bind attempts: the n-th failed bind waits n units. Tests
// shorten it.
struct SocketWaits {
    int bindRetryUnitMs = 1000;
};

// Starts the socket library and says so in the log; false (logged) when it
// cannot start. Each successful start is matched by one stopWinsock at the end.
bool startWinsock();
void stopWinsock();

// Binds a listening socket (non-blocking) to port (low 16 bits) of the local
// address bindAddress (0: every interface), retrying a failed bind (a taken
// port fails at once) while *runFlag is set. The backlog is the largest the
// system allows. kInvalidSocket (logged) when nothing could listen.
SocketHandle tcpBindListen(int port, std::uint32_t bindAddress, const std::atomic<bool>* runFlag,
                           const SocketWaits& waits = SocketWaits());

// A listener takes this many connections a turn at most, so that the
// clients already connected are served too; after an accept that failed
// (no descriptor left, as a rule) it rests this long, or the loop would
// spin on the connection waiting in the backlog.
constexpr int kAcceptsPerTurn = 64;
constexpr int kAcceptRestMs = 100;

// One accept on a non-blocking listening socket: Accepted (*accepted, and
// the peer's IPv4 address in *peer), None (nothing waits, or it went away
// first), Failed (*code: why).
enum class AcceptStep { Accepted, None, Failed };
AcceptStep acceptOne(SocketHandle listener, SocketHandle* accepted, std::uint32_t* peer, int* code);

// A listener's failed accepts: one ERROR a minute at most, with the count
// since the last one. port names the listener in it ("the command port").
struct AcceptFailures {
    std::int64_t lastReportMs = 0;
    long long count = 0;
};
void reportAcceptFailure(AcceptFailures& failures, int code, const char* port);

// After our side of a connection was shut: reads and drops what the peer
// still sends (a few reads at most). True when the peer has closed too, or
// the connection broke: close it now; false: wait for more.
bool discardUntilClosed(SocketHandle socket, char* buffer, std::size_t size);

}  // namespace net
