// The socket library and the listening socket over the platform's sockets.
// Every function reports what happened through the logger and returns a small
// status; none throws.
#include "net/socket.h"

#include <cstdint>
#include <string>

#include "log/log.h"
#include "text/text.h"

namespace net {

using platform::SocketCondition;
using platform::UniqueSocket;

namespace {

// Counts the first bind too: after the fifth failure there is no further wait. The four waits
// before that last 1, 2, 3 and 4 times bindRetryUnitMs, ten units in all.
constexpr int kBindCallsAtMost = 5;

std::string number(long long value) { return text::toText(value); }

void logError(const std::string& text) { logging::logMessage(text, logging::ERROR, 0); }

// Sleeps up to milliseconds, in short slices so that a cleared flag ends it early.
void sleepWhileRunning(int milliseconds, const std::atomic<bool>* runFlag) {
    // The longest delay before a cleared flag is noticed. A wait of 120 ms is slept as 50, 50 and
    // 20.
    constexpr int kSlice = 50;
    while (milliseconds > 0 && runFlag->load()) {
        int step = milliseconds < kSlice ? milliseconds : kSlice;
        platform::sleepMs(step);
        milliseconds -= step;
    }
}

}  // namespace

bool startWinsock() {
    logging::logMessage("WSA starting up...", logging::INFO, 0);
    if (platform::socketsStart()) return true;
    logError("WSA start-up failed (" + number(platform::socketLastError()) + ").");
    return false;
}

void stopWinsock() { platform::socketsStop(); }

// Returns a listening socket that the caller then owns, or kInvalidSocket after logging why. The
// first bind is made whatever runFlag says; the flag only decides whether a failed one is tried
// again, and it must not be null.
SocketHandle tcpBindListen(int port, std::uint32_t bindAddress, const std::atomic<bool>* runFlag,
                           const SocketWaits& waits) {
    // Only the low 16 bits count: 65537 would become port 1.
    const std::uint16_t localPort = static_cast<std::uint16_t>(port & 0xFFFF);
    logging::logMessage("Starting to listen port:" + number(localPort), logging::INFO, 3);

    UniqueSocket listener(platform::socketCreateTcp());
    if (!listener.valid()) {
        logError("Socket call failed.");
        return kInvalidSocket;
    }
    // Has to come before the bind, which is where the option takes effect.
    platform::socketSetReuseAddress(listener.get());

    bool bound = platform::socketBind(listener.get(), bindAddress, localPort);
    int failures = 0;
    while (!bound && runFlag->load()) {
        // Read before any other call can overwrite the last error.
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
    if (!bound || !platform::socketListen(listener.get(), platform::maxListenBacklog())) {
        // Also reached without a listen call, when the port was in use or runFlag was cleared
        // while the bind kept failing.
        logError("listen failed.");
        return kInvalidSocket;
    }
    return listener.release();
}

// Takes at most one waiting connection. None means the listener is fine but has nothing to give
// now: nobody waits, the call was interrupted, or the peer left before it was accepted. *code is
// written only when no connection was taken.
AcceptStep acceptOne(SocketHandle listener, SocketHandle* accepted, std::uint32_t* peer, int* code) {
    *accepted = platform::socketAcceptNow(listener, peer);
    if (*accepted != kInvalidSocket) return AcceptStep::Accepted;
    *code = platform::socketLastError();
    const platform::SocketCondition condition = platform::classifySocketError(*code);
    return condition == platform::SocketCondition::InProgress || condition == platform::SocketCondition::Interrupted ||
                   condition == platform::SocketCondition::PeerGone
               ? AcceptStep::None
               : AcceptStep::Failed;
}

void reportAcceptFailure(AcceptFailures& failures, int code, const char* port) {
    constexpr std::int64_t kReportEveryMs = std::int64_t{60} * 1000;
    // Counted before the time check, so a report includes the failure that sets it off. After a
    // report at 10000 ms, failures at 20000 and 50000 are only counted, and one at 70000 is logged
    // with a count of 3.
    ++failures.count;
    const std::int64_t now = platform::monotonicMs();
    // A lastReportMs of 0 means nothing was reported yet, so the first failure is logged at once.
    if (failures.lastReportMs != 0 && now - failures.lastReportMs < kReportEveryMs) return;
    logging::logMessage(std::string("Cannot accept a connection on ") + port + " (" +
                            (platform::outOfDescriptors(code) ? std::string("no descriptor left")
                                                              : platform::errorText(code)) +
                            "); " + text::toText(failures.count) +
                            " such failure(s) since the last report (one such error a minute at most)",
                        logging::ERROR, 0);
    failures.lastReportMs = now;
    failures.count = 0;
}

// Reads and throws away what the peer still sends; true means the connection is over, false that
// the caller should come back later. The buffer is only scratch space, overwritten by each read.
bool discardUntilClosed(SocketHandle socket, char* buffer, std::size_t size) {
    // Bounded, so that a peer that keeps sending cannot hold the caller: with a 4096-byte buffer
    // one call takes at most 65536 bytes.
    for (int i = 0; i < 16; ++i) {
        const long got = platform::socketReceiveNow(socket, buffer, size);
        if (got > 0) continue;
        if (got < 0) {
            const platform::SocketCondition condition = platform::classifySocketError(platform::socketLastError());
            if (condition == platform::SocketCondition::InProgress ||
                condition == platform::SocketCondition::Interrupted)
                return false;
        }
        return true;  // the peer closed too, or the connection broke
    }
    return false;
}

}  // namespace net
