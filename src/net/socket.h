// The TCP socket layer: every byte the service exchanges goes through these
// functions. Each returns a small status and logs what happened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace net {

using platform::SocketHandle;
using platform::kInvalidSocket;

// The waits of the layer. The defaults are the service's; tests shorten them.
struct SocketWaits {
    int bindRetryUnitMs = 1000;   // the n-th failed bind waits n units
    int acceptPollMs = 100;
    int connectPollMs = 100;
    int connectLimitMs = 5000;
    int sendWaitMs = 1000;
    int receiveWaitMs = 30000;
    int stopListeningMs = 250;
};
SocketWaits& socketWaits();

// What the listener hands to the session of each accepted connection.
struct AcceptedClient {
    SocketHandle socket = kInvalidSocket;
    std::uint32_t peerAddress = 0;  // IPv4, host byte order
};
// Thread entry started for each accepted connection. Its argument is an
// AcceptedClient made with new; the session owns it and its socket.
using SessionEntry = unsigned (*)(void* acceptedClient);
// Optional filter: false closes a connection at once, before its session starts.
using AcceptFilter = bool (*)(std::uint32_t peerAddress);

// Starts the socket library and says so in the log; false (logged) when it
// cannot start. Each successful start is matched by one stopWinsock at the end.
bool startWinsock();
void stopWinsock();

// Binds a listening socket (non-blocking) to port (low 16 bits) of the local
// address bindAddress, retrying a failed bind (a taken port fails at once)
// while *runFlag is set. kInvalidSocket (logged) when nothing could listen.
SocketHandle tcpBindListen(int port, std::uint32_t bindAddress, const std::atomic<bool>* runFlag);
// Listens on port (low 16 bits) of the local address bindAddress (0: every
// interface) and starts a session for every accepted client (with TCP
// keep-alive on) while *runFlag is set. The backlog is the largest the system
// allows. Returns 0 once the flag is cleared, -1 when nothing could listen.
int tcpListen(std::atomic<SocketHandle>& listenSocket, SessionEntry sessionEntry,
              std::atomic<bool>* runFlag, int port, std::uint32_t bindAddress = 0,
              AcceptFilter acceptFilter = nullptr);
// Clears the flag, waits, and shuts down and closes the listening socket once.
void tcpStopListening(std::atomic<SocketHandle>& listenSocket, std::atomic<bool>* runFlag);

// Connects within the connect limit. 0 with *socket set, or -1 (nothing left open).
// quiet logs the failures as detail (verbosity 5) instead of errors: for
// attempts that are expected to fail for a while, such as reconnecting.
int tcpConnect(SocketHandle* socket, const std::string& host, std::uint16_t port, bool quiet = false);
// Sends every byte, each piece behind a writability wait. 0 or -1.
int tcpSend(SocketHandle socket, const char* data, std::size_t length);
// Sends every byte within waitMs in all (not per piece). 0 all sent; 1 the wait
// ran out (*sent tells how much went); -1 failure (logged, sending side shut).
int tcpSendWithin(SocketHandle socket, const char* data, std::size_t length, int waitMs,
                  std::size_t* sent = nullptr);
// As tcpReceive, but takes what is already there without waiting first; waits
// (and logs) as tcpReceive only when nothing is.
int tcpReceiveEager(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t* received,
                    int waitMs, bool quiet = false);
// One receive behind a readability wait: 0 bytes came (count > 0), 1 nothing
// within the wait, -1 failure or peer closed. waitMs < 0 takes the layer's wait.
// quiet logs a closed or reset connection as detail instead of an error: for
// callers that report the loss themselves. *closedByPeer (when given) tells a
// clean close by the peer (its sending side shut) from a failure or reset.
int tcpReceive(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t* received,
               int waitMs = -1, bool quiet = false, bool* closedByPeer = nullptr);

}  // namespace net
