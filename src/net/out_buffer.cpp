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

namespace {

// One TLS write of what waits, as a send would report it: the bytes taken,
// or -1 with *wouldBlock (nothing now) or *broken set.
long tlsSend(platform::TlsStream& tls, const char* data, std::size_t size, bool* wouldBlock) {
    long sent = 0;
    std::string why;
    const platform::TlsStep step = platform::tlsWrite(tls, data, size, &sent, &why);
    *wouldBlock = step == platform::TlsStep::WantRead || step == platform::TlsStep::WantWrite;
    if (step == platform::TlsStep::Done) return sent;
    if (!*wouldBlock) logging::logMessage("TLS write failed (" + why + ")", logging::INFO, 5);
    return -1;
}

}  // namespace

long receiveSome(platform::SocketHandle s, platform::TlsStream* tls, char* buffer, std::size_t size, int* code,
                 std::string* why) {
    *code = 0;
    if (tls == nullptr) {
        const long got = platform::socketReceiveNow(s, buffer, size);
        if (got >= 0) return got;
        *code = platform::socketLastError();
        const platform::SocketCondition condition = platform::classifySocketError(*code);
        const bool later = condition == platform::SocketCondition::InProgress ||
                           condition == platform::SocketCondition::Interrupted;
        return later ? -1 : -2;
    }
    long got = 0;
    switch (platform::tlsRead(*tls, buffer, size, &got, why)) {
        case platform::TlsStep::Done: return got;
        case platform::TlsStep::WantRead:
        case platform::TlsStep::WantWrite: return -1;
        case platform::TlsStep::Closed: return 0;
        case platform::TlsStep::Failed: break;
    }
    return -2;
}

SendOutcome sendSome(platform::SocketHandle s, OutBuffer& out, long* sentTotal, int* errorCode,
                     platform::TlsStream* tls) {
    long total = 0;
    SendOutcome outcome = SendOutcome::Drained;
    while (out.pending() > 0) {
        if (tls != nullptr) {
            bool wouldBlock = false;
            const long sent = tlsSend(*tls, out.data.data() + out.start, out.pending(), &wouldBlock);
            if (sent > 0) {
                logSend(sent);
                out.start += static_cast<std::size_t>(sent);
                total += sent;
                if (out.pending() > 0) outcome = SendOutcome::WouldBlock;
            } else {
                if (!wouldBlock && errorCode != nullptr) *errorCode = 0;
                outcome = wouldBlock ? SendOutcome::WouldBlock : SendOutcome::Failed;
            }
            break;
        }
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
