// The head of one HTTP/1.x request, as the HTTP port (http_port.h) reads it:
// a pure, strict parser for a GET-only port, no body, no keep-alive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// The longest request head the port reads (request line, header lines and
// the empty line that ends them).
constexpr std::size_t kMaxHttpHead = 8192;

enum class HttpHeadState {
    Incomplete,  // no bad byte yet, but the empty line that ends the head has not come
    Done,        // a whole, well-formed head
    Bad,         // not a request this port takes (tooLarge tells a head over the limit)
};

struct HttpRequestHead {
    HttpHeadState state = HttpHeadState::Incomplete;
    std::string method;       // as sent (methods are case-sensitive)
    std::string target;       // the path: the query ("?...") cut off; an absolute URL's path
    std::size_t length = 0;   // Done: the head's bytes, its empty line included
    bool tooLarge = false;    // Bad: no end of the head within kMaxHttpHead bytes
};

// Reads the bytes a connection sent so far. The request line is
// "METHOD SP TARGET SP HTTP/1.x", then header lines "Name: value" up to an
// empty line; lines end in CR LF or LF alone. Bad: a method or header name
// that is no token, a target that does not start with '/' (or an http(s)
// URL), a version other than HTTP/1.x, control bytes (but a value's tabs),
// a bare CR, folded header lines, a body announced (Content-Length above 0,
// any Transfer-Encoding), or no end of the head within kMaxHttpHead bytes.
// Bytes after the head are not looked at.
HttpRequestHead parseHttpRequest(std::string_view bytes);

}  // namespace net
