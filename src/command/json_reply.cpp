/*
 * Turns replies and events into JSON lines. The text is cut into blocks at empty lines, each
 * block's lines are gathered into members by key, and the members are written as one object. While
 * a block is written, each member that had to be encoded byte by byte adds a mark, and the marks
 * become the line's "latin1" list after the blocks. Blocks, keys and values are views into the
 * caller's text until they are written out, so that text must stay unchanged during the call.
 */
#include "command/json_reply.h"

#include <cstddef>
#include <unordered_map>

#include "command/reply.h"
#include "text/text.h"

namespace command {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlockEnd = "\r\n\r\n";
// Past this many members a block's keys are found through a table, so that
// a block of many lines costs linear time.
constexpr std::size_t kScannedKeys = 8;

// The cast matters where char is signed: byte 0xE9 would otherwise compare as a negative number.
unsigned char byteAt(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

bool asciiOnly(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// A key: not empty, no space, tab or control byte.
bool keyText(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so a key need not be ASCII; appendJsonBlock then writes its
        // member byte by byte.
        if (b <= 0x20 || b == 0x7F) return false;
    }
    return true;
}

// The CR LF line of a block that begins at start (the rest of the block when
// no line end follows); start moves past it.
std::string_view nextLine(std::string_view block, std::size_t& start) {
    std::size_t end = block.find(kLineEnd, start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(start, end - start);
    // After a last line without a line end this lies 2 past the block's size, so callers must test
    // start against the size before the next call.
    start = end + kLineEnd.size();
    return line;
}

// A field line's value: the text after its colon, without the spaces that follow the colon.
std::string_view valueAfter(std::string_view line, std::size_t colon) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

// The members of one block, in the order their keys first come.
struct Member {
    // A view into the block, not a copy; the same holds for the values.
    std::string_view key;
    std::vector<std::string_view> values;
    bool field = true;  // false: the "" member of the lines that are no field line
    // Covers the key and all values together, so one bad value changes how the whole member is
    // written.
    bool byteWise = false;
};

struct Members {
    std::vector<Member> list;
    std::unordered_map<std::string_view, std::size_t> index;  // filled past kScannedKeys

    // Finds or adds the member. The returned reference lasts only until the next call, which may
    // grow the list and move its members. Keys are compared exactly, so "Event" and "event" are
    // two members.
    Member& find(std::string_view key, bool field) {
        if (list.size() <= kScannedKeys) {
            for (Member& member : list) {
                if (member.field == field && member.key == key) return member;
            }
        } else {
            // The lines that are no field share the empty key. It cannot clash with a field,
            // because keyText refuses an empty key.
            auto it = index.find(field ? key : std::string_view());
            if (it != index.end()) return list[it->second];
        }
        list.push_back(Member{key, {}, field, false});
        if (list.size() > kScannedKeys) {
            // The ninth member is the first to need the table, so all nine are entered at once;
            // later ones are added singly.
            if (index.empty()) {
                for (std::size_t i = 0; i < list.size(); ++i) {
                    index.emplace(list[i].field ? list[i].key : std::string_view(), i);
                }
            } else {
                index.emplace(field ? key : std::string_view(), list.size() - 1);
            }
        }
        return list.back();
    }
};

void appendEscape(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (b) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// JSON does not require 0x7F to be escaped; it is treated like the other control bytes here.
bool needsEscape(unsigned char b) { return b < 0x20 || b == '"' || b == '\\' || b == 0x7F; }

// Text that is not valid UTF-8 is written byte by byte here too, but gets no "latin1" entry, since
// that list holds block members only.
void appendNullable(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += "null";
    } else {
        appendJsonString(out, text, !validUtf8(text));
    }
}

// Appends the "blocks" array and, when a member was written byte by byte,
// the "latin1" list; then closes the line.
void appendBlocksAndEnd(std::string& out, const std::vector<std::string_view>& blocks) {
    std::string marks;
    out += "\"blocks\":[";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i != 0) out += ',';
        appendJsonBlock(out, blocks[i], i, marks);
    }
    out += ']';
    if (!marks.empty()) {
        out += ",\"latin1\":[";
        // Each mark begins with a comma, so copying from position 1 drops the one before the first
        // entry.
        out.append(marks, 1, std::string::npos);  // without the first comma
        out += ']';
    }
    out += "}\n";
}

}  // namespace

bool validUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const unsigned char b = byteAt(bytes, i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;  // the bounds of the second byte
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
        // characters.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;   // no overlong form
            if (b == 0xED) high = 0x9F;  // no surrogate
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;   // no overlong form
            if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
        // bounds.
        if (n - i < length) return false;
        const unsigned char second = byteAt(bytes, i + 1);
        // Only the second byte has bounds that depend on the first: E0 80 80 fails here because
        // 0x80 is below 0xA0.
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const unsigned char next = byteAt(bytes, i + k);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// With byteWise false, bytes from 0x80 up are copied unchanged, so the caller must already know
// the text is valid UTF-8.
void appendJsonString(std::string& out, std::string_view bytes, bool byteWise) {
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet appended
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = byteAt(bytes, i);
        const bool high = byteWise && b >= 0x80;
        if (!high && !needsEscape(b)) continue;
        // Copies the run of plain bytes before this one in a single append.
        out.append(bytes, plain, i - plain);
        plain = i + 1;
        if (high) {
            // Writes the byte as the two UTF-8 bytes of the character with the same number: 0xE9
            // becomes C3 A9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else {
            appendEscape(out, b);
        }
    }
    out.append(bytes, plain, std::string_view::npos);
    out += '"';
}

std::vector<std::string_view> cutBlocks(std::string_view text) {
    std::vector<std::string_view> blocks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Empty lines between blocks belong to none.
        while (text.substr(pos, kLineEnd.size()) == kLineEnd) pos += kLineEnd.size();
        // Trailing empty lines end the text without adding an empty block.
        if (pos >= text.size()) break;
        const std::size_t end = text.find(kBlockEnd, pos);
        if (end == std::string_view::npos) {
            blocks.push_back(text.substr(pos));
            break;
        }
        blocks.push_back(text.substr(pos, end + kBlockEnd.size() - pos));
        // Moves past the block's own empty line, so each round makes progress.
        pos = end + kBlockEnd.size();
    }
    return blocks;
}

// Gathers all lines before writing anything, because a later line can turn a member into an array
// or make it byte-wise.
void appendJsonBlock(std::string& out, std::string_view block, std::size_t index, std::string& marks) {
    Members members;
    std::size_t start = 0;
    while (start < block.size()) {
        const std::string_view line = nextLine(block, start);
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        // A line without a colon gets an empty key, which keyText refuses, so it goes to the ""
        // member whole.
        const std::string_view key = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        if (keyText(key)) {
            const std::string_view value = valueAfter(line, colon);
            Member& member = members.find(key, true);
            member.values.push_back(value);
            if (!member.byteWise && !validUtf8(value)) member.byteWise = true;
        } else {
            Member& member = members.find(std::string_view(), false);
            // The whole line is kept, including any colon and leading spaces.
            member.values.push_back(line);
            if (!member.byteWise && !validUtf8(line)) member.byteWise = true;
        }
    }
    out += '{';
    bool first = true;
    for (Member& member : members.list) {
        // Has to come before the key is written, as it decides how the key and the values are
        // encoded.
        if (!asciiOnly(member.key)) member.byteWise = true;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, member.key, member.byteWise);
        out += ':';
        // Only a field with one value is written as a plain string; the "" member is an array even
        // for a single line.
        if (member.field && member.values.size() == 1) {
            appendJsonString(out, member.values.front(), member.byteWise);
        } else {
            out += '[';
            for (std::size_t i = 0; i < member.values.size(); ++i) {
                if (i != 0) out += ',';
                appendJsonString(out, member.values[i], member.byteWise);
            }
            out += ']';
        }
        if (member.byteWise) {
            marks += ",[";
            marks += text::toText(static_cast<unsigned long long>(index));
            marks += ',';
            // A marked member's key was itself written with byteWise true, so the mark shows
            // exactly the key found in the block.
            appendJsonString(marks, member.key, true);
            marks += ']';
        }
    }
    out += '}';
}

bool answerSucceeded(std::string_view answer) { return outcomeSucceeded(outcomeOf(answer)); }

// The text is cut like an answer, so one holding several blocks still gives one line, with the
// block indexes counted from 0.
std::string jsonEventLine(std::string_view server, std::string_view block) {
    std::string out = "{\"type\":\"event\",\"server\":";
    appendNullable(out, server);
    out += ',';
    appendBlocksAndEnd(out, cutBlocks(block));
    return out;
}

std::string jsonReplyLine(std::uint64_t seq, std::string_view command, std::string_view server,
                          std::string_view answer) {
    std::string out;
    // Leaves room for a quarter more than the answer plus the fixed parts; a longer line still
    // works but may reallocate.
    out.reserve(answer.size() + answer.size() / 4 + 96);
    out += "{\"type\":\"reply\",\"seq\":";
    out += text::toText(static_cast<unsigned long long>(seq));
    out += ",\"command\":";
    appendNullable(out, command);
    out += ",\"server\":";
    appendNullable(out, server);
    out += answerSucceeded(answer) ? ",\"success\":true," : ",\"success\":false,";
    appendBlocksAndEnd(out, cutBlocks(answer));
    return out;
}

std::string renderJsonReply(const Reply& reply, std::uint64_t seq, std::string_view command) {
    std::string out;
    // These event lines carry the Reply's server but no seq, and they come first so that the
    // Reply's own line is the last one.
    for (const std::string& block : reply.ahead) out += jsonEventLine(reply.server, block);
    out += jsonReplyLine(seq, command, reply.server, reply.text);
    return out;
}

}  // namespace command
