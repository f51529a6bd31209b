// The text utilities on which every reader of command lines, configuration
// lines and server answers rests. Pure functions over bytes; only the space
// character (0x20) counts as a space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Whether c is one of the first count characters of set. Inline: the
// readers of every Reply call it once a byte.
inline bool charInSet(std::string_view set, std::size_t count, char c) {
    if (count > set.size()) count = set.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (set[i] == c) return true;
    }
    return false;
}
inline bool charInSet(std::string_view set, char c) { return charInSet(set, set.size(), c); }

// The first place at or after pos that is not a space (only ' ' counts).
std::size_t skipSpaces(std::string_view text, std::size_t pos);
// The token at the start of the text after its leading spaces, up to the first
// character of the set.
std::string nextToken(std::string_view text, std::string_view set);
// A run of characters other than space, CR and LF, after leading spaces.
std::string firstWord(std::string_view text);
// What follows the leading word (of prefix's length) and its spaces, up to the
// first CR or LF.
std::string restAfterPrefix(std::string_view prefix, std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Where an option's value lies when it is read from pos on, after spaces: a
// word as firstWord takes it or, when it starts with a double quote,
// everything up to the next double quote, spaces included and the quotes left
// out. An unclosed quote runs to the end of the line; no value holds CR or LF.
// The token (quotes included), the value inside it, and where the rest begins.
struct ValueSpan {
    std::size_t tokenStart = 0;
    std::size_t tokenEnd = 0;
    std::size_t valueStart = 0;
    std::size_t valueEnd = 0;
    std::size_t restStart = 0;  // after the token and the spaces that follow it
};
ValueSpan optionValueSpan(std::string_view text, std::size_t pos);
// The text after the first "=", spaces after it skipped; empty without "=".
std::string valueAfterEquals(std::string_view text);

// The text without the spaces and tabs at either end.
std::string_view trimBlanks(std::string_view text);

// Reads a decimal number the way atoi does: leading white space, an optional
// sign, digits up to the first other character; no digits give 0. Values
// beyond 64 bits saturate.
long long readNumber(std::string_view text);
// The same, wrapped to a signed 32-bit integer as the service stores numbers.
int readInt(std::string_view text);

// Decimal text of a number: no leading zeros or blanks, "-" for a negative value.
std::string toText(long long value);
std::string toText(unsigned long long value);
inline std::string toText(int value) { return toText(static_cast<long long>(value)); }
inline std::string toText(long value) { return toText(static_cast<long long>(value)); }
inline std::string toText(unsigned value) { return toText(static_cast<unsigned long long>(value)); }
inline std::string toText(unsigned long value) { return toText(static_cast<unsigned long long>(value)); }

}  // namespace text
