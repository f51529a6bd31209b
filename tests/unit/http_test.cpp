// The HTTP port's request heads: what the parser takes, what it waits for
// and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "net/http.h"

using net::HttpHeadState;
using net::kMaxHttpHead;
using net::parseHttpRequest;

namespace {

// Gives EXPECT_STREQ a word to compare and print, so a failed row reads "Bad" against "Done". A
// state added to the enum needs a case here too.
const char* name(HttpHeadState state) {
    switch (state) {
        case HttpHeadState::Incomplete: return "Incomplete";
        case HttpHeadState::Done: return "Done";
        case HttpHeadState::Bad: return "Bad";
    }
    // Reached only by a value that matches no case. Two such values would both read "?" and
    // compare as equal.
    return "?";
}

// A head of exactly size bytes: a request line, one long header, CR LF CR LF.
std::string headOfSize(std::size_t size) {
    // These 29 bytes and the 4 of the end are the fixed part, 33 in all; the padding makes up the
    // rest.
    const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The subtraction is unsigned, so size must be at least 33. Size 100 gives 67 letters; size 32
    // would wrap round to a count that std::string refuses by throwing.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

}  // namespace

// Runs each row through one parse. The rows stand in three groups: heads that are taken, heads
// that need more bytes, and heads that are refused.
TEST(HttpHead, TableOfHeads) {
    struct Case {
        const char* what;
        // A std::string and not a char pointer, because some rows hold NUL bytes. Those rows give
        // their length by hand: "GET /hea", the NUL, "lth HTTP/1.1" and the two line ends make 25.
        // A wrong count would cut the row short or read past the literal.
        std::string bytes;
        HttpHeadState state;
        const char* method;
        const char* target;
        std::size_t length;  // Done: the head's length (0: all the bytes)
    };
    // 41 bytes. The second row adds 23 more and still expects a length of 41, so the parser must
    // report where the head ends and not how much it was given.
    const std::string get = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Some rows work in pairs that fix a border, so change them together. A head of kMaxHttpHead
    // bytes is taken and one byte more is refused; Content-Length 0 is taken and 5 is refused.
    // "GET /hea" waits, while the five unended garbage bytes are refused at once, so bad bytes do
    // not have to wait for a line end.
    const Case cases[] = {
        {"good GET", get, HttpHeadState::Done, "GET", "/health", 0},
        {"bytes after the head", get + "GET /metrics HTTP/1.1\r\n", HttpHeadState::Done, "GET", "/health", get.size()},
        {"HEAD", "HEAD /metrics HTTP/1.0\r\n\r\n", HttpHeadState::Done, "HEAD", "/metrics", 0},
        {"POST without a body", "POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HttpHeadState::Done, "POST",
         "/health", 0},
        {"query cut off", "GET /metrics?name[]=up&x=1 HTTP/1.1\r\n\r\n", HttpHeadState::Done, "GET", "/metrics", 0},
        {"absolute URL", "GET http://pbx.example.net:8080/health?x HTTP/1.1\r\n\r\n", HttpHeadState::Done, "GET",
         "/health", 0},
        {"absolute URL without a path", "GET http://pbx HTTP/1.1\r\n\r\n", HttpHeadState::Done, "GET", "/", 0},
        {"LF only", "GET /health HTTP/1.1\nHost: a\nAccept: */*\n\n", HttpHeadState::Done, "GET", "/health", 0},
        {"value with tabs, blanks and Latin-1", "GET / HTTP/1.1\r\nUser-Agent: \tcheck \xe9 1\t \r\n\r\n",
         HttpHeadState::Done, "GET", "/", 0},
        {"head of the largest size", headOfSize(kMaxHttpHead), HttpHeadState::Done, "GET", "/health", 0},

        {"nothing yet", "", HttpHeadState::Incomplete, "", "", 0},
        {"half a request line", "GET /hea", HttpHeadState::Incomplete, "", "", 0},
        {"request line, no end of the head", "GET /health HTTP/1.1\r\nHost: a\r\n", HttpHeadState::Incomplete, "", "",
         0},
        {"waiting for the LF of a CR", "GET /health HTTP/1.1\r\n\r", HttpHeadState::Incomplete, "", "", 0},

        {"one byte over the limit", headOfSize(kMaxHttpHead + 1), HttpHeadState::Bad, "", "", 0},
        {"no end within the limit", "GET /" + std::string(kMaxHttpHead, 'a'), HttpHeadState::Bad, "", "", 0},
        {"garbage", "hello\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"garbage, unended", std::string("\x16\x03\x01\x02\x00", 5), HttpHeadState::Bad, "", "", 0},
        {"two spaces", "GET  /health HTTP/1.1\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"no version", "GET /health\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"target not a path", "GET health HTTP/1.1\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"method not a token", "GE(T /health HTTP/1.1\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"HTTP/2.0", "GET /health HTTP/2.0\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"HTTP/1.10", "GET /health HTTP/1.10\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"lower-case version", "GET /health http/1.1\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"empty line first", "\r\nGET /health HTTP/1.1\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"NUL in the target", std::string("GET /hea\0lth HTTP/1.1\r\n\r\n", 25), HttpHeadState::Bad, "", "", 0},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), HttpHeadState::Bad, "", "", 0},
        {"escape byte in a value", "GET / HTTP/1.1\r\nA: b\x1b[2J\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"bare CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"header name not a token", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"folded header line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"body given", "POST /health HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", HttpHeadState::Bad, "", "", 0},
        {"Content-Length not a number", "GET / HTTP/1.1\r\ncontent-length: x\r\n\r\n", HttpHeadState::Bad, "", "", 0},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HttpHeadState::Bad, "", "", 0},
    };
    for (const Case& c : cases) {
        const net::HttpRequestHead head = parseHttpRequest(c.bytes);
        // EXPECT and not ASSERT, so one failing row does not hide those after it; the row's text
        // tells which one failed.
        EXPECT_STREQ(name(head.state), name(c.state)) << c.what;
        // The empty strings and zeros in the Incomplete and Bad rows are only fillers: nothing is
        // checked about method, target or length there.
        if (c.state != HttpHeadState::Done) continue;
        EXPECT_EQ(head.method, c.method) << c.what;
        EXPECT_EQ(head.target, c.target) << c.what;
        EXPECT_EQ(head.length, c.length == 0 ? c.bytes.size() : c.length) << c.what;
    }
}

// Keeps the size refusal apart from the other refusals. The flag is checked on both sides of the
// limit, with a complete head and with an unended one.
TEST(HttpHead, OnlyAHeadOverTheLimitIsTooLarge) {
    EXPECT_TRUE(parseHttpRequest(headOfSize(kMaxHttpHead + 1)).tooLarge);
    // Exactly kMaxHttpHead bytes with no end are already too large, while a complete head of that
    // same size, checked next, is not.
    EXPECT_TRUE(parseHttpRequest(std::string(kMaxHttpHead, 'G')).tooLarge);
    EXPECT_FALSE(parseHttpRequest(headOfSize(kMaxHttpHead)).tooLarge);
    // This head is Bad as well, but for its form, so the flag must stay false.
    EXPECT_FALSE(parseHttpRequest("hello\r\n\r\n").tooLarge);
    EXPECT_FALSE(parseHttpRequest(std::string(kMaxHttpHead - 1, 'G')).tooLarge);
}

// Models a head that arrives in pieces: no prefix may be refused or taken as complete, wherever
// the cut falls, even between a CR and its LF.
TEST(HttpHead, EveryCutOfAGoodHeadWaitsForMore) {
    const std::string head = "GET /metrics?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nAccept: text/plain\r\n\r\n";
    // The head has 71 bytes, so the cuts run from 0 (nothing yet) to 70 (only the last LF is
    // absent).
    for (std::size_t size = 0; size < head.size(); ++size) {
        EXPECT_EQ(parseHttpRequest(head.substr(0, size)).state, HttpHeadState::Incomplete) << size;
    }
    // Without this check a parser that answers Incomplete to everything would pass.
    EXPECT_EQ(parseHttpRequest(head).state, HttpHeadState::Done);
}
