// Cutting a client's received bytes into whole request lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// The longest request line a client may send, without its line end.
constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

// One request line cut from a client's bytes.
struct RequestLine {
    std::string text;      // without its line end; empty when tooLong
    bool tooLong = false;  // longer than kMaxLineBytes
};

// A connection's carry-over between receives: the start of a line whose end
// has not arrived yet.
struct LineFramer {
    std::string held;       // the line's text so far
    bool cut = false;       // a NUL byte ended the held line's text; its rest is dropped
    bool skipping = false;  // inside a line over the limit, dropped up to its LF
    bool sawLineEnd = false;  // a LF ended a line of this connection: held lines wait for theirs
};

// Cuts received bytes into request lines and appends them to out. A line ends
// at LF; a CR right before the LF is dropped; a NUL byte ends the line's text
// (the bytes after it up to the LF are dropped); a line of nothing but spaces
// is no request. A line over kMaxLineBytes gives one tooLong entry, and its
// bytes are dropped up to its LF. Bytes after the last LF stay held.
void takeLines(LineFramer& framer, std::string_view received, std::vector<RequestLine>& out);
// Takes the held start of a line as a whole line (after a pause, or at the
// end of the stream); appends it to out unless it is blank.
void takeHeldLine(LineFramer& framer, std::vector<RequestLine>& out);

}  // namespace net
