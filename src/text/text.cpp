/*
 * Cuts words, option values and numbers out of text, and turns numbers back into text. Positions
 * are byte offsets, and the scanning loops compare them with the size before reading a byte, so
 * empty views and views without a closing NUL work. The token readers move past leading spaces
 * with skipSpaces and then look for an end character. Most results are copies, but trimBlanks
 * returns a view and optionValueSpan returns offsets, both tied to the caller's bytes.
 */
#include "text/text.h"

#include <cstdint>
#include <limits>

namespace text {

namespace {

constexpr char kSpace = ' ';

// Folds ASCII a to z only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// must match exactly.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// A pos past the end comes back unchanged, not clamped, and substr throws on such a position.
std::size_t skipSpaces(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] == kSpace) ++pos;
    return pos;
}

std::string nextToken(std::string_view text, std::string_view set) {
    std::size_t start = skipSpaces(text, 0);
    std::size_t end = start;
    while (end < text.size() && !charInSet(set, text[end])) ++end;
    return std::string(text.substr(start, end - start));
}

std::string firstWord(std::string_view text) { return nextToken(text, " \r\n"); }

std::string restAfterPrefix(std::string_view prefix, std::string_view text) {
    std::size_t pos = skipSpaces(text, 0);
    // Only the length of the prefix counts here; its characters are never compared with the text.
    pos += prefix.size();
    // A text shorter than the prefix would otherwise make substr throw; clamped, it gives an empty
    // string.
    if (pos > text.size()) pos = text.size();
    pos = skipSpaces(text, pos);
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    return std::string(text.substr(pos, end - pos));
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// For the text `  "a b" c` read from 0, tokenStart is 2, valueStart 3, valueEnd 6, tokenEnd 7 and
// restStart 8.
ValueSpan optionValueSpan(std::string_view text, std::size_t pos) {
    ValueSpan span;
    span.tokenStart = skipSpaces(text, pos);
    std::size_t end = span.tokenStart;
    if (end < text.size() && text[end] == '"') {
        span.valueStart = ++end;
        while (end < text.size() && text[end] != '"' && text[end] != '\r' && text[end] != '\n') ++end;
        span.valueEnd = end;
        if (end < text.size() && text[end] == '"') ++end;  // the closing quote
    } else {
        // A quote inside an unquoted word is an ordinary character and stays in the value.
        span.valueStart = end;
        while (end < text.size() && !charInSet(" \r\n", text[end])) ++end;
        span.valueEnd = end;
    }
    span.tokenEnd = end;
    span.restStart = skipSpaces(text, end);
    return span;
}

std::string valueAfterEquals(std::string_view text) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::string();
    std::size_t pos = skipSpaces(text, eq + 1);
    return std::string(text.substr(pos));
}

long long readNumber(std::string_view text) {
    std::size_t pos = 0;
    // atoi skips every kind of white space, not only the space character.
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The negative range reaches one further than the positive one, so its largest magnitude is
    // 9223372036854775808.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    unsigned long long value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        unsigned digit = static_cast<unsigned>(text[pos] - '0');
        // Tests value * 10 + digit > limit without overflowing. For a positive number at
        // 922337203685477580, a next digit 7 still fits, while 8 lowers the bound to
        // 922337203685477579 and saturates.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (negative) {
        // This magnitude has no positive long long counterpart to negate, so the minimum is
        // returned directly.
        return value == limit ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(value);
    }
    return static_cast<long long>(value);
}

// "4294967295" gives -1. Digits beyond 64 bits saturate in readNumber first, and the low 32 bits
// of that maximum give -1 too.
int readInt(std::string_view text) {
    // Keep the low 32 bits, as a 32-bit atoi on the original platform does for
    // values in range; out-of-range digits wrap rather than fail.
    auto bits = static_cast<std::uint32_t>(static_cast<unsigned long long>(readNumber(text)));
    return static_cast<int>(bits);
}

std::string toText(unsigned long long value) {
    // Digits into a small buffer, last first: no allocation but the result's.
    char digits[24];
    std::size_t count = 0;
    // The body runs once even for 0, which therefore gives "0" and not an empty string.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::string text;
    text.reserve(count + 1);
    while (count > 0) text += digits[--count];
    return text;
}

std::string toText(long long value) {
    // The magnitude in unsigned arithmetic: the most negative value needs no special case.
    if (value >= 0) return toText(static_cast<unsigned long long>(value));
    std::string text = "-";
    // For -5 the cast gives 2^64 - 5, and subtracting that from 0 wraps to 5.
    text += toText(0ULL - static_cast<unsigned long long>(value));
    return text;
}

}  // namespace text
