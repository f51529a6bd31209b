// Any bytes a client of the HTTP port sends: the head parser never reads past
// what it was given, a whole head is read the same with anything after it,
// every shorter part of a whole head is still incomplete (a head that comes
// in pieces is never refused early), and nothing waits for more past the limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_quiet.h"
#include "net/http.h"

namespace {

bool tokenByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzzing::quietLogger(), true);
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const net::HttpRequestHead head = net::parseHttpRequest(bytes);
    if (head.state == net::HttpHeadState::Incomplete && size >= net::kMaxHttpHead) {
        fuzzing::fail("a head over the limit still waits for more");
    }
    if (head.state != net::HttpHeadState::Done) return 0;
    if (head.length == 0 || head.length > size || head.length > net::kMaxHttpHead) {
        fuzzing::fail("a whole head's length is out of the bytes or the limit");
    }
    if (head.method.empty()) fuzzing::fail("a whole head without a method");
    for (char c : head.method) {
        if (!tokenByte(c)) fuzzing::fail("a method that is no token");
    }
    if (head.target.empty() || head.target.front() != '/') fuzzing::fail("a path that does not start with /");
    for (char c : head.target) {
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) fuzzing::fail("a path with a control byte or space");
    }
    const net::HttpRequestHead alone = net::parseHttpRequest(std::string_view(bytes).substr(0, head.length));
    if (alone.state != net::HttpHeadState::Done || alone.length != head.length || alone.method != head.method ||
        alone.target != head.target) {
        fuzzing::fail("the bytes after a head changed how it was read");
    }
    for (std::size_t cut = 0; cut < head.length; ++cut) {
        if (net::parseHttpRequest(std::string_view(bytes).substr(0, cut)).state != net::HttpHeadState::Incomplete) {
            fuzzing::fail("a part of a whole head was not incomplete");
        }
    }
    return 0;
}
