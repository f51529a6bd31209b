// The command-line syntax rests on these utilities: what is skipped, where a
// word ends, what empty input or a missing needle gives.
#include <gtest/gtest.h>

#include "text/text.h"

using namespace text;

// Only spaces are skipped in front and only a space, CR or LF ends the word, so a tab stays part
// of it. A line end met before any word gives an empty word: the search does not go on into the
// next line.
TEST(TextFirstWord, EndsAtSpaceCrOrLfAfterLeadingSpaces) {
    struct Case { const char* in; const char* word; };
    const Case cases[] = {
        {"  hangup -c x\r\n", "hangup"}, {"", ""}, {"   ", ""}, {"\r\nping", ""},
        {"a\tb c", "a\tb"}, {"ping", "ping"}, {"  \nx", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(firstWord(c.in), c.word) << c.in;
}

// Leading spaces before the prefix are passed over too, and the rest stops at the first CR or LF.
// Spaces at its end are kept, so a caller that wants them gone must trim them.
TEST(TextRestAfterPrefix, SkipsTheWordAndItsSpacesUpToTheLineEnd) {
    struct Case { const char* prefix; const char* in; const char* rest; };
    const Case cases[] = {
        {"hangup", "hangup   -c x\r\nrest", "-c x"},
        {"hangup", "   hangup -c x", "-c x"},
        {"ping", "ping", ""},
        {"ping", "ping   ", ""},
        {"", "", ""},
        {"abcdef", "ab", ""},           // prefix longer than the text
        {"-c", "-c a b\nc", "a b"},
        {"x", "x  trailing  ", "trailing  "},
    };
    for (const Case& c : cases) EXPECT_EQ(restAfterPrefix(c.prefix, c.in), c.rest) << c.in;
}

TEST(TextNextToken, StopsAtTheSetWithoutSkippingIt) {
    EXPECT_EQ(nextToken("Response: Success\r\nMessage: x", "\r\n"), "Response: Success");
    // Leading spaces are skipped, but a character of the set found right after them ends the token
    // at once, which leaves it empty.
    EXPECT_EQ(nextToken("  :key", ":\r\n"), "");
    EXPECT_EQ(nextToken("  key: v", ":\r\n"), "key");
    EXPECT_EQ(nextToken("", ":"), "");
}

TEST(TextEqualsIgnoreCase, AsciiLettersOnly) {
    EXPECT_TRUE(equalsIgnoreCase("Version", "VERSION"));
    EXPECT_FALSE(equalsIgnoreCase("ver", "version"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));
    EXPECT_TRUE(equalsIgnoreCase("a1", "A1"));
    // The two differ only in bit 0x20, just as upper and lower case letters do, so folding by that
    // bit alone would make them equal. The bytes 0xE9 and 0xC9 below are the same trap outside
    // ASCII.
    EXPECT_FALSE(equalsIgnoreCase("[", "{"));  // not letters: compared unchanged
    EXPECT_FALSE(equalsIgnoreCase("\xe9", "\xc9"));
}

TEST(TextValueAfterEquals, TakesEverythingAfterTheFirstEquals) {
    EXPECT_EQ(valueAfterEquals("= 5038"), "5038");
    EXPECT_EQ(valueAfterEquals("="), "");
    // Without an equals sign the result is empty, the same as for "=" with nothing after it; a
    // caller cannot tell the two apart.
    EXPECT_EQ(valueAfterEquals("5038"), "");
    EXPECT_EQ(valueAfterEquals("=  a = b"), "a = b");
    EXPECT_EQ(valueAfterEquals("= x  "), "x  ");
}

// The count bounds the search, not the end of the string: '\n' is third in the set, so it is found
// with a count of 3 and missed with 1.
TEST(TextCharInSet, OnlyTheFirstCountCharactersCount) {
    EXPECT_TRUE(charInSet(":\r\n", 3, '\n'));
    EXPECT_FALSE(charInSet(":\r\n", 1, '\n'));
    EXPECT_FALSE(charInSet("", 0, 'a'));
}

// Reading stops at the first character that is no digit, and no digits at all give 0. Values too
// large for 64 bits stop at the nearest limit, whereas readInt keeps the low 32 bits: 4294967295
// is 2^32 - 1 and turns into -1.
TEST(TextReadNumber, ReadsLikeAtoi) {
    struct Case { const char* in; long long value; };
    const Case cases[] = {
        {"12ab", 12}, {"ab", 0}, {"-3", -3}, {"  +7", 7}, {"", 0}, {"-", 0},
        {"\t 42", 42}, {"99999999999999999999999", 9223372036854775807LL},
        {"-99999999999999999999999", (-9223372036854775807LL - 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(readNumber(c.in), c.value) << c.in;
    EXPECT_EQ(readInt("-1"), -1);
    EXPECT_EQ(static_cast<unsigned>(readInt("-1")), 4294967295u);
    EXPECT_EQ(readInt("4294967295"), -1);  // wraps to 32 bits
}

TEST(TextToText, DecimalWithoutPadding) {
    EXPECT_EQ(text::toText(0), "0");
    EXPECT_EQ(text::toText(-17), "-17");
    EXPECT_EQ(text::toText(2147483647), "2147483647");
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
    // wider type and miss the int minimum.
    EXPECT_EQ(text::toText(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(text::toText(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(text::toText(18446744073709551615ULL), "18446744073709551615");
}

// The token keeps its quotes and the value drops them. The rest begins after the spaces that
// follow, but at a CR or LF it begins on that character, so the line end stays visible to the
// caller. A closing quote ends the value even with text right behind it: "ab"cd leaves cd as the
// rest.
TEST(TextOptionValueSpan, AWordOrAQuotedTextAndWhereTheRestBegins) {
    struct Case { const char* in; const char* token; const char* value; const char* rest; };
    const Case cases[] = {
        {"SIP/100 -x 3", "SIP/100", "SIP/100", "-x 3"},
        {"  spaced   next", "spaced", "spaced", "next"},
        {"\"core show channels\" -s a", "\"core show channels\"", "core show channels", "-s a"},
        {"\"my context\"", "\"my context\"", "my context", ""},
        {"\"\" -x 1", "\"\"", "", "-x 1"},
        {"\"unclosed runs to the end", "\"unclosed runs to the end", "unclosed runs to the end", ""},
        {"\"to the line end\r\n-s b", "\"to the line end", "to the line end", "\r\n-s b"},
        {"\"a\rb\" -s b", "\"a", "a", "\rb\" -s b"},  // a CR ends the value, quoted or not
        {"a\rb -s b", "a", "a", "\rb -s b"},
        {"ab\"cd ef\" -s b", "ab\"cd", "ab\"cd", "ef\" -s b"},  // a quote inside a word is a plain character
        {"\"ab\"cd -s b", "\"ab\"", "ab", "cd -s b"},
        {"\" lead and trail \"", "\" lead and trail \"", " lead and trail ", ""},
        {"", "", "", ""},
        {"   ", "", "", ""},
    };
    for (const Case& c : cases) {
        const std::string_view in(c.in);
        const ValueSpan span = optionValueSpan(in, 0);
        EXPECT_EQ(in.substr(span.tokenStart, span.tokenEnd - span.tokenStart), c.token) << c.in;
        EXPECT_EQ(in.substr(span.valueStart, span.valueEnd - span.valueStart), c.value) << c.in;
        // At the end of the input restStart may equal the length, which substr accepts; anything
        // beyond would throw.
        EXPECT_EQ(in.substr(span.restStart), c.rest) << c.in;
    }
    // Read from the middle of a line, as the option loop reads each value.
    const std::string_view line = "-c SIP/1 -x 3";
    // Offset 2 is the space after -c. The positions returned count from the start of the line and
    // not from that offset: the value spans 3 to 8 and the rest begins at 9, so they can be used
    // on the line directly.
    const ValueSpan span = optionValueSpan(line, 2);
    EXPECT_EQ(line.substr(span.valueStart, span.valueEnd - span.valueStart), "SIP/1");
    EXPECT_EQ(line.substr(span.restStart), "-x 3");
}
