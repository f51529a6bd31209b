// A socket's write buffer and the one send loop over it: the command port's
// clients and the manager sessions send through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace net {

// Bytes waiting to go out: data from start on. What went out stays before
// start until sendSome drops it.
struct OutBuffer {
    std::string data;
    std::size_t start = 0;

    std::size_t pending() const { return data.size() - start; }
    void append(std::string_view text) { data.append(text.data(), text.size()); }
};

enum class SendOutcome {
    Drained,     // everything went out (the buffer is empty now)
    WouldBlock,  // the socket takes no more now: wait until it is writable
    Failed,      // the connection broke or was shut: *errorCode tells why
};

// Sends what the socket takes now and drops what went out (all of it once
// drained, else now and then, so that the buffer does not grow). One send
// call as a rule: a send that takes less than all means the socket is full
// (WouldBlock); only an interrupted call is tried again. *sentTotal (may be null): the bytes this call sent.
// *errorCode (may be null): the error number of a failed send (0 when the
// send took nothing without an error). Logs "Send data: send returned N"
// (level 7) for every send that took bytes or failed, and "Send all data"
// (level 5) when it drained what it sent.
// tls (may be null): the connection's TLS stream, which the bytes go through.
// One read of a connection, plain or through its TLS stream (tls may be
// null): the bytes read, 0 when the peer ended its side, -1 when nothing is
// there now, -2 when it broke (*code: the error number, 0 for TLS; *why: the
// TLS library's reason).
long receiveSome(platform::SocketHandle s, platform::TlsStream* tls, char* buffer, std::size_t size, int* code,
                 std::string* why);

SendOutcome sendSome(platform::SocketHandle s, OutBuffer& out, long* sentTotal, int* errorCode,
                     platform::TlsStream* tls = nullptr);

}  // namespace net
