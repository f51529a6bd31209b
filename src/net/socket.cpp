// The TCP socket layer over the platform's sockets. Every function reports what
// happened through the logger and returns a small status; none throws.
#include "net/socket.h"

#include <cstdint>
#include <new>

#include "log/log.h"
#include "text/text.h"

namespace net {

using platform::ShutdownHow;
using platform::SocketCondition;
using platform::UniqueSocket;

namespace {

constexpr int kBindCallsAtMost = 5;

std::string number(long long value) { return text::toText(value); }

void logError(const std::string& text) { logging::logMessage(text, logging::ERROR, 0); }

// Socket-level detail (verbosity 7): the text is only built when it will be kept,
// since every send and receive has some.
constexpr int kDetail = 7;
bool detailLogged() { return logging::debugLevel() >= kDetail; }
void logDetail(const char* text, long long value) {
    if (detailLogged()) logging::logMessage(text + number(value), logging::INFO, kDetail);
}

// Sleeps up to milliseconds, in short slices so that a cleared flag ends it early.
void sleepWhileRunning(int milliseconds, const std::atomic<bool>* runFlag) {
    constexpr int kSlice = 50;
    while (milliseconds > 0 && runFlag->load()) {
        int step = milliseconds < kSlice ? milliseconds : kSlice;
        platform::sleepMs(step);
        milliseconds -= step;
    }
}

}  // namespace

SocketWaits& socketWaits() {
    static SocketWaits waits;
    return waits;
}

bool startWinsock() {
    logging::logMessage("WSA starting up...", logging::INFO, 0);
    if (platform::socketsStart()) return true;
    logError("WSA start-up failed (" + number(platform::socketLastError()) + ").");
    return false;
}

void stopWinsock() { platform::socketsStop(); }

SocketHandle tcpBindListen(int port, std::uint32_t bindAddress, const std::atomic<bool>* runFlag) {
    const SocketWaits waits = socketWaits();
    const std::uint16_t localPort = static_cast<std::uint16_t>(port & 0xFFFF);
    logging::logMessage("Starting to listen port:" + number(localPort), logging::INFO, 3);

    UniqueSocket listener(platform::socketCreateTcp());
    if (!listener.valid()) {
        logError("Socket call failed.");
        return kInvalidSocket;
    }
    platform::socketSetReuseAddress(listener.get());

    bool bound = platform::socketBind(listener.get(), bindAddress, localPort);
    int failures = 0;
    while (!bound && runFlag->load()) {
        const int code = platform::socketLastError();
        ++failures;
        if (failures >= kBindCallsAtMost) {
            logError("Giving up on bind attempts");
            return kInvalidSocket;
        }
        // Someone else holds the port: waiting will not free it.
        if (platform::classifySocketError(code) == SocketCondition::AddressInUse) break;
        logging::logMessage("Cannot bind to port. This is attempt " + number(failures),
                            logging::WARNING, 0);
        sleepWhileRunning(failures * waits.bindRetryUnitMs, runFlag);
        bound = platform::socketBind(listener.get(), bindAddress, localPort);
    }
    // An unbound socket never reaches listen: the system would pick a port of its own.
    if (!bound || !platform::socketListen(listener.get(), platform::maxListenBacklog()) ||
        !platform::socketSetNonBlocking(listener.get())) {
        logError("listen failed.");
        return kInvalidSocket;
    }
    return listener.release();
}

int tcpListen(std::atomic<SocketHandle>& listenSocket, SessionEntry sessionEntry,
              std::atomic<bool>* runFlag, int port, std::uint32_t bindAddress,
              AcceptFilter acceptFilter) {
    const SocketWaits waits = socketWaits();
    const std::uint16_t localPort = static_cast<std::uint16_t>(port & 0xFFFF);
    const SocketHandle s = tcpBindListen(port, bindAddress, runFlag);
    if (s == kInvalidSocket) return -1;
    listenSocket.store(s);

    // The stop procedure takes the socket out of listenSocket before closing it,
    // so a changed value means the handle is no longer ours to use.
    while (runFlag->load() && listenSocket.load() == s) {
        bool stopped = false;
        bool acceptFailed = false;
        for (;;) {
            std::uint32_t peer = 0;
            const SocketHandle client = platform::socketAccept(s, &peer);
            if (client == kInvalidSocket) {
                acceptFailed = platform::classifySocketError(platform::socketLastError()) !=
                               SocketCondition::InProgress;
                break;
            }
            logging::logMessage("Accepted new connection", logging::INFO, 5);
            if (acceptFilter != nullptr && !acceptFilter(peer)) {
                platform::socketClose(client);
            } else {
                platform::socketSetKeepAlive(client);
                auto* accepted = new (std::nothrow) AcceptedClient{client, peer};
                if (accepted == nullptr || !platform::startDetachedThread(sessionEntry, accepted)) {
                    delete accepted;
                    logError("Accepted new connection, thread creation error");
                    platform::socketClose(client);
                }
            }
            if (!runFlag->load()) {
                stopped = true;
                break;
            }
        }
        if (stopped) break;
        // Waits for the next client, at most one poll interval. After a failed
        // accept (no descriptors left, say) the client may still be waiting, so
        // the wait would end at once: pause the whole interval instead.
        if (acceptFailed || platform::socketWait(s, false, waits.acceptPollMs) < 0)
            platform::sleepMs(waits.acceptPollMs);
    }

    logging::logMessage("Stop to listen port:" + number(localPort), logging::INFO, 3);
    return 0;
}

void tcpStopListening(std::atomic<SocketHandle>& listenSocket, std::atomic<bool>* runFlag) {
    if (runFlag != nullptr) runFlag->store(false);
    platform::sleepMs(socketWaits().stopListeningMs);
    const SocketHandle s = listenSocket.exchange(kInvalidSocket);
    if (s != kInvalidSocket) {
        platform::socketShutdown(s, ShutdownHow::Receive);
        platform::socketClose(s);
    }
}

int tcpConnect(SocketHandle* socket, const std::string& host, std::uint16_t port, bool quiet) {
    const SocketWaits waits = socketWaits();
    auto report = [quiet](const std::string& text) {
        logging::logMessage(text, quiet ? logging::INFO : logging::ERROR, quiet ? 5 : 0);
    };
    if (socket != nullptr) *socket = kInvalidSocket;

    UniqueSocket connection(platform::socketCreateTcp());
    if (!connection.valid()) return -1;

    std::uint32_t address = 0;
    if (!platform::parseIPv4(host, &address)) {
        int error = 0;
        if (!platform::resolveIPv4(host, &address, &error)) {
            report("Host ip find error. error code: " + number(error));
            return -1;
        }
    }
    if (!platform::socketSetNonBlocking(connection.get())) {
        report("Connect to host failed (" + number(platform::socketLastError()) + ").");
        return -1;
    }

    int countedMs = 0;
    for (;;) {
        if (platform::socketConnect(connection.get(), address, port)) break;
        const int code = platform::socketLastError();
        const SocketCondition condition = platform::classifySocketError(code);
        if (condition == SocketCondition::InProgress || condition == SocketCondition::Interrupted) {
            countedMs += waits.connectPollMs > 0 ? waits.connectPollMs : 1;
            if (countedMs > waits.connectLimitMs) {
                report("Connect to host timed out (" + number(code) + ").");
                return -1;
            }
            platform::sleepMs(waits.connectPollMs);
            continue;
        }
        if (condition == SocketCondition::AlreadyConnected) {
            logging::logMessage("Already connected!", logging::WARNING, 0);
            break;
        }
        report("Connect to host failed (" + number(code) + ").");
        return -1;
    }
    if (socket != nullptr) {
        *socket = connection.release();
    }
    return 0;
}

namespace {

// A send that failed for good: logs the cause and shuts the sending side.
void sendFailed(SocketHandle socket, SocketCondition condition, int code) {
    if (condition == SocketCondition::PeerGone) {
        logError("Send data: err is " + number(code));
    } else {
        logError("Send data 'write' call failed (" + number(code) + ")");
    }
    platform::socketShutdown(socket, ShutdownHow::Send);
}

enum class SendStep { Progress, Again, Wait, Failed };

// One send of what is left: Progress (bytes went), Again (interrupted: send
// again), Wait (the socket takes nothing now), Failed (logged, sending side shut).
SendStep sendStep(SocketHandle socket, const char* data, std::size_t length, std::size_t& sent) {
    const long result = platform::socketSend(socket, data + sent, length - sent);
    const int code = result < 0 ? platform::socketLastError() : 0;
    logDetail("Send data: send returned ", result);
    if (result > 0) {
        sent += static_cast<std::size_t>(result);
        return SendStep::Progress;
    }
    const SocketCondition condition = result < 0 ? platform::classifySocketError(code) : SocketCondition::Other;
    if (condition == SocketCondition::Interrupted) return SendStep::Again;
    if (condition == SocketCondition::InProgress) return SendStep::Wait;
    sendFailed(socket, condition, code);
    return SendStep::Failed;
}

}  // namespace

int tcpSend(SocketHandle socket, const char* data, std::size_t length) {
    if (length == 0) return 0;
    const int waitMs = socketWaits().sendWaitMs;
    const std::string waitText =
        detailLogged() ? "Send data select timeouts: " + number(waitMs / 1000) + " - " + number((waitMs % 1000) * 1000LL)
                       : std::string();

    std::size_t sent = 0;
    while (sent < length) {
        if (detailLogged()) logging::logMessage(waitText, logging::INFO, kDetail);
        const int ready = platform::socketWait(socket, true, waitMs);
        const int waitCode = platform::socketLastError();
        logDetail("Send data: select returned ", ready);
        if (ready < 0) {
            logError("Send data 'select' call failed (" + number(waitCode) + ")");
            return -1;
        }
        if (ready == 0) {
            // Nothing went: the bytes are dropped and the caller carries on.
            if (sent == 0) return 0;
            logError("Send data: socket not writable, " + number(static_cast<long long>(sent)) +
                     " of " + number(static_cast<long long>(length)) + " bytes sent");
            return -1;
        }
        if (ready != 1) {
            logError("Send data: fd not set!");
            return -1;
        }

        if (sendStep(socket, data, length, sent) == SendStep::Failed) return -1;
    }
    logging::logMessage("Send all data", logging::INFO, 5);
    return 0;
}

int tcpSendWithin(SocketHandle socket, const char* data, std::size_t length, int waitMs,
                  std::size_t* sentOut) {
    std::size_t sent = 0;
    const std::int64_t deadline = platform::monotonicMs() + (waitMs > 0 ? waitMs : 0);
    int status = 0;
    // Sends first and waits only when the socket takes nothing: the common
    // case costs one call.
    while (sent < length) {
        const SendStep step = sendStep(socket, data, length, sent);
        if (step == SendStep::Progress || step == SendStep::Again) continue;
        if (step == SendStep::Wait) {
            const std::int64_t left = deadline - platform::monotonicMs();
            const int ready = left > 0 ? platform::socketWait(socket, true, static_cast<int>(left)) : 0;
            const int waitCode = platform::socketLastError();
            logDetail("Send data: select returned ", ready);
            if (ready < 0) {
                logError("Send data 'select' call failed (" + number(waitCode) + ")");
                status = -1;
                break;
            }
            if (ready == 0) {
                status = 1;
                break;
            }
            continue;
        }
        status = -1;  // failed: logged and shut by the step
        break;
    }
    if (sentOut != nullptr) *sentOut = sent;
    if (status == 0) logging::logMessage("Send all data", logging::INFO, 5);
    return status;
}

int tcpReceiveEager(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t* received,
                    int waitMs, bool quiet) {
    if (received != nullptr) *received = 0;
    if (capacity == 0) return tcpReceive(socket, buffer, capacity, received, waitMs, quiet);
    const long result = platform::socketReceiveNow(socket, buffer, capacity);
    if (result > 0) {
        if (received != nullptr) *received = static_cast<std::size_t>(result);
        logDetail("Read data: recv returned ", result);
        return 0;
    }
    if (result < 0 && platform::classifySocketError(platform::socketLastError()) == SocketCondition::InProgress) {
        return tcpReceive(socket, buffer, capacity, received, waitMs, quiet);
    }
    // Closed or failed: the full receive reports it the usual way.
    return tcpReceive(socket, buffer, capacity, received, 0, quiet);
}

int tcpReceive(SocketHandle socket, char* buffer, std::size_t capacity, std::size_t* received,
               int waitMs, bool quiet, bool* closedByPeer) {
    if (received != nullptr) *received = 0;
    if (closedByPeer != nullptr) *closedByPeer = false;
    if (waitMs < 0) waitMs = socketWaits().receiveWaitMs;
    if (capacity == 0) {
        // A receive into no room would read as a closed connection.
        logError("Read data: no room in the buffer");
        return -1;
    }

    const int ready = platform::socketWait(socket, false, waitMs);
    const int waitCode = platform::socketLastError();
    logDetail("Read data: select returned ", ready);
    if (ready < 0) {
        logError("Read data 'select' call failed (" + number(waitCode) + ")");
        return -1;
    }
    if (ready == 0) return 1;
    if (ready != 1) {
        logError("Read data: fd not set!");
        return -1;
    }

    const long result = platform::socketReceive(socket, buffer, capacity);
    const int code = result < 0 ? platform::socketLastError() : 0;
    if (result > 0 && received != nullptr) *received = static_cast<std::size_t>(result);
    logDetail("Read data: recv returned ", result);
    if (result > 0) return 0;
    if (result == 0 && closedByPeer != nullptr) *closedByPeer = true;
    const bool peerGone = result < 0 && platform::classifySocketError(code) == SocketCondition::PeerGone;
    const std::string cause = peerGone ? "Read data: client is disconnected. err is " + number(code)
                                       : "Read data 'read' call failed (" + number(code) + ")";
    if (quiet && (peerGone || result == 0)) {
        logging::logMessage(cause, logging::INFO, 5);
    } else {
        logError(cause);
    }
    platform::socketShutdown(socket, ShutdownHow::Receive);
    return -1;
}

}  // namespace net
