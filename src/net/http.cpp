// Our own parser: Debian 12 has no llhttp, and its http-parser is archived upstream and absent for the Windows build.
#include "net/http.h"

#include "text/text.h"

namespace net {

namespace {

bool tokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && text::charInSet("!#$%&'*+-.^_`|~", static_cast<char>(c));
}

bool token(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        if (!tokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Visible ASCII: what a request line holds besides its two spaces.
bool visible(unsigned char c) { return c > 0x20 && c < 0x7F; }

// A header value's bytes: tabs, visible ASCII, spaces and bytes above ASCII.
bool valueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The path of a target: "/path?query" or "http://host/path?query".
bool readTarget(std::string_view target, std::string* path) {
    if (target.empty()) return false;
    for (char c : target) {
        if (!visible(static_cast<unsigned char>(c))) return false;
    }
    if (target[0] != '/') {
        std::size_t scheme = 0;
        if (startsWithIgnoreCase(target, "http://")) scheme = 7;
        if (startsWithIgnoreCase(target, "https://")) scheme = 8;
        if (scheme == 0) return false;
        const std::size_t slash = target.find_first_of("/?", scheme);
        if (slash == scheme) return false;  // no host
        target = slash == std::string_view::npos || target[slash] == '?' ? std::string_view("/")
                                                                         : target.substr(slash);
    }
    *path = std::string(target.substr(0, target.find('?')));
    return true;
}

bool readRequestLine(std::string_view line, HttpRequestHead& head) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!token(method) || !readTarget(target, &head.target)) return false;
    if (version.size() != 8 || version.compare(0, 7, "HTTP/1.") != 0 || version[7] < '0' || version[7] > '9') {
        return false;
    }
    head.method = std::string(method);
    return true;
}

// "Name: value"; a header that announces a body is refused.
bool readHeaderLine(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') return false;  // a folded line
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::trimBlanks(line.substr(colon + 1));
    for (char c : value) {
        if (!valueChar(static_cast<unsigned char>(c))) return false;
    }
    if (text::equalsIgnoreCase(name, "Transfer-Encoding")) return false;
    if (text::equalsIgnoreCase(name, "Content-Length")) {
        return !value.empty() && value.find_first_not_of('0') == std::string_view::npos;
    }
    return true;
}

// The bytes of a line not ended yet can already be wrong: no line end can
// make them right, so the connection is answered at once.
bool tailCanGoOn(std::string_view tail, bool requestLine) {
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const auto c = static_cast<unsigned char>(tail[i]);
        if (c == '\r' && i + 1 == tail.size()) continue;
        if (requestLine ? !(visible(c) || c == ' ') : !valueChar(c)) return false;
    }
    return true;
}

}  // namespace

HttpRequestHead parseHttpRequest(std::string_view bytes) {
    HttpRequestHead head;
    const std::string_view window = bytes.substr(0, kMaxHttpHead);
    std::size_t pos = 0;
    bool requestLine = true;
    for (;;) {
        const std::size_t end = window.find('\n', pos);
        if (end == std::string_view::npos) {
            if (!tailCanGoOn(window.substr(pos), requestLine)) {
                head.state = HttpHeadState::Bad;
            } else if (bytes.size() >= kMaxHttpHead) {
                head.state = HttpHeadState::Bad;
                head.tooLarge = true;
            }
            return head;
        }
        std::string_view line = window.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        if (requestLine) {
            if (!readRequestLine(line, head)) break;
            requestLine = false;
            continue;
        }
        if (line.empty()) {
            head.state = HttpHeadState::Done;
            head.length = pos;
            return head;
        }
        if (!readHeaderLine(line)) break;
    }
    head = HttpRequestHead();
    head.state = HttpHeadState::Bad;
    return head;
}

}  // namespace net
