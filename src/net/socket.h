// The socket library's start and stop, and the command port's listening
// socket with its bind retries. The sockets of clients and manager links are
// the event loop's (non-blocking, through the platform layer).
#pragma once

#include <atomic>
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

}  // namespace net
