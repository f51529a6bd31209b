#include "net/out_buffer.h"

#include "log/log.h"
#include "text/text.h"

namespace net {

namespace {

// What went out is dropped from the front once it is at least this much and
// at least as much as what still waits: each byte is moved at most once more.
constexpr std::size_t kDropSentBytes = std::size_t{64} * 1024;

void logSend(long sent) {
    if (logging::logged(7)) {
        logging::logMessage("Send data: send returned " + text::toText(static_cast<long long>(sent)), logging::INFO,
                            7);
    }
}

}  // namespace

SendOutcome sendSome(platform::SocketHandle s, OutBuffer& out, long* sentTotal, int* errorCode) {
    long total = 0;
    SendOutcome outcome = SendOutcome::Drained;
    while (out.pending() > 0) {
        const long sent = platform::socketSend(s, out.data.data() + out.start, out.pending());
        if (sent > 0) {
            logSend(sent);
            out.start += static_cast<std::size_t>(sent);
            total += sent;
            // A send that took less than all: the socket's buffer is full,
            // and another send now would only find that out.
            if (out.pending() > 0) outcome = SendOutcome::WouldBlock;
            break;
        }
        const int code = sent < 0 ? platform::socketLastError() : 0;
        const platform::SocketCondition condition =
            sent < 0 ? platform::classifySocketError(code) : platform::SocketCondition::Other;
        if (condition == platform::SocketCondition::Interrupted) continue;
        if (condition == platform::SocketCondition::InProgress) {
            outcome = SendOutcome::WouldBlock;
            break;
        }
        logSend(sent);
        if (errorCode != nullptr) *errorCode = code;
        outcome = SendOutcome::Failed;
        break;
    }
    if (sentTotal != nullptr) *sentTotal = total;
    if (outcome == SendOutcome::Drained) {
        if (total > 0) logging::logMessage("Send all data", logging::INFO, 5);
        out.data.clear();
        out.start = 0;
    } else if (out.start >= kDropSentBytes && out.start >= out.pending()) {
        out.data.erase(0, out.start);
        out.start = 0;
    }
    return outcome;
}

}  // namespace net
