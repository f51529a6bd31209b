// How a session cuts a client's bytes into request lines: whole lines only,
// whatever way the bytes were cut into receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/line_framer.h"

using namespace std::string_literals;

namespace {

const std::string kTooLong = "<too long>";

std::vector<std::string> texts(const std::vector<net::RequestLine>& lines) {
    std::vector<std::string> all;
    for (const net::RequestLine& line : lines) all.push_back(line.tooLong ? kTooLong : line.text);
    return all;
}

// Feeds the bytes in pieces of the given size (0: all at once); held bytes
// are taken as a line at the end when takeTail is set.
std::vector<std::string> cut(const std::string& bytes, std::size_t piece, bool takeTail) {
    net::LineFramer framer;
    std::vector<net::RequestLine> lines;
    if (piece == 0) piece = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) net::takeLines(framer, std::string_view(bytes).substr(at, piece), lines);
    if (takeTail) net::takeHeldLine(framer, lines);
    return texts(lines);
}

}  // namespace

TEST(RequestLines, WholeLinesWhateverTheReceives) {
    const std::string longest(net::kMaxLineBytes, 'v');
    const std::string over(net::kMaxLineBytes + 1, 'v');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;  // held bytes left out
        std::vector<std::string> tail;   // what taking the held bytes adds
    };
    const std::vector<Case> cases = {
        {"CR LF", "version\r\n", {"version"}, {}},
        {"LF", "version\n", {"version"}, {}},
        {"no line end", "version", {}, {"version"}},
        {"no line end after a CR", "version\r", {}, {"version"}},
        {"many lines", "a\r\nb\nc\r\n", {"a", "b", "c"}, {}},
        {"lines then a held start", "a\r\nb\r\nhan", {"a", "b"}, {"han"}},
        {"blank lines are no requests", "\r\nping\r\n\r\n\n   \r\n", {"ping"}, {}},
        {"spaces around a word stay", "  ping  \r\n", {"  ping  "}, {}},
        {"a NUL ends its line's text only", "ping\0 -s x\r\nversion\r\n"s, {"ping", "version"}, {}},
        {"a line of a NUL is blank", "\0ping\r\nversion\n"s, {"version"}, {}},
        {"a held line cut by a NUL", "ping\0rest"s, {}, {"ping"}},
        {"a lone CR stays inside the line", "hangup -c A\rB\r\n", {"hangup -c A\rB"}, {}},
        {"only the CR before LF goes", "a\r\r\n", {"a\r"}, {}},
        {"the longest line", longest + "\r\n", {longest}, {}},
        {"the longest line, LF only", longest + "\n", {longest}, {}},
        {"one byte over", over + "\r\nversion\r\n", {kTooLong, "version"}, {}},
        {"far over, then a line", std::string(3 * net::kMaxLineBytes, 'x') + "\nversion\n",
         {kTooLong, "version"}, {}},
        {"over without a line end", std::string(net::kMaxLineBytes + 2, 'x'), {kTooLong}, {}},
        {"a held line over the limit", over, {}, {kTooLong}},
    };
    for (const Case& c : cases) {
        // All at once, one byte at a time, and in receives of 1023 bytes.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{1023}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(cut(c.bytes, piece, false), c.lines);
            std::vector<std::string> all = c.lines;
            all.insert(all.end(), c.tail.begin(), c.tail.end());
            EXPECT_EQ(cut(c.bytes, piece, true), all);
        }
    }
}

TEST(RequestLines, AHeldLineTakenWholeEndsThere) {
    net::LineFramer framer;
    std::vector<net::RequestLine> lines;
    net::takeLines(framer, "pi", lines);
    net::takeHeldLine(framer, lines);  // a pause: "pi" is a line
    net::takeLines(framer, "ng\r\n", lines);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"pi", "ng"}));
    EXPECT_TRUE(framer.held.empty());
}

TEST(RequestLines, ALineOverTheLimitIsNeverHeldWhole) {
    net::LineFramer framer;
    std::vector<net::RequestLine> lines;
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) {
        net::takeLines(framer, chunk, lines);
        ASSERT_LE(framer.held.size(), net::kMaxLineBytes + 1);
    }
    net::takeHeldLine(framer, lines);  // a pause does not end a skipped line
    net::takeLines(framer, "tail\r\nversion\r\n", lines);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{kTooLong, "version"}));
}
