// The text utilities over any bytes: every function runs on the input, and
// what each promises about its result is checked (the word has no separator
// in it, an option value and the rest of a line have no line end, a tail is a tail of the text,
// numbers read the way strtoll reads them, an address is read only from the
// whole text).
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet.h"
#include "log/log.h"
#include "net/access_list.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

bool isTail(const std::string& part, std::string_view whole) {
    return part.size() <= whole.size() && whole.substr(whole.size() - part.size()) == part;
}

bool contains(std::string_view whole, const std::string& part) {
    return whole.find(part) != std::string_view::npos;
}

void check(bool holds, const char* what) {
    if (!holds) fuzzing::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string set = input.ConsumeRandomLengthString(8);
    const std::string prefix = input.ConsumeRandomLengthString(16);
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 16);
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const std::string_view t(rest);

    const std::string word = text::firstWord(t);
    check(word.find_first_of(" \r\n") == std::string::npos, "firstWord holds no space, CR or LF");
    check(contains(t, word), "firstWord is part of the text");

    const std::string token = text::nextToken(t, set);
    for (char c : token) check(!text::charInSet(set, c), "nextToken holds no character of its set");
    check(contains(t, token), "nextToken is part of the text");

    for (const std::string& p : {prefix, word}) {
        const std::string line = text::restAfterPrefix(p, t);
        check(line.find_first_of("\r\n") == std::string::npos, "restAfterPrefix ends before CR or LF");
        check(contains(t, line), "restAfterPrefix is part of the text");
    }

    const text::ValueSpan span = text::optionValueSpan(t, 0);
    check(span.tokenStart <= span.valueStart && span.valueStart <= span.valueEnd && span.valueEnd <= span.tokenEnd &&
              span.tokenEnd <= span.restStart && span.restStart <= t.size(),
          "the option value's span lies in order inside the text");
    const std::string_view option = t.substr(span.valueStart, span.valueEnd - span.valueStart);
    check(option.find_first_of("\r\n") == std::string_view::npos, "an option value holds no CR or LF");
    if (t.find('"') == std::string_view::npos) {
        check(option == word, "without quotes an option value is firstWord");
        const std::string line = text::restAfterPrefix(word, t);
        check(t.substr(span.restStart, line.size()) == line, "without quotes the rest is restAfterPrefix");
    }

    const std::string value = text::valueAfterEquals(t);
    check(isTail(value, t), "valueAfterEquals is a tail of the text");
    if (t.find('=') == std::string_view::npos) check(value.empty(), "valueAfterEquals without = is empty");

    check(text::equalsIgnoreCase(t, t), "equalsIgnoreCase is reflexive");
    check(text::equalsIgnoreCase(prefix, word) == text::equalsIgnoreCase(word, prefix),
          "equalsIgnoreCase is symmetric");

    bool inFirst = false;
    for (std::size_t i = 0; i < count && i < set.size(); ++i) inFirst = inFirst || set[i] == (t.empty() ? 'x' : t[0]);
    check(text::charInSet(set, count, t.empty() ? 'x' : t[0]) == inFirst, "charInSet looks at count characters");

    // atoi's reading with saturation is strtoll's in base 10 (which stops at
    // a NUL byte, as the digits do).
    const long long number = text::readNumber(t);
    errno = 0;
    const long long expected = std::strtoll(rest.c_str(), nullptr, 10);
    check(number == expected, "readNumber reads like strtoll");
    check(text::readInt(t) == static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                  static_cast<unsigned long long>(number))),
          "readInt keeps the low 32 bits");
    check(text::readNumber(text::toText(number)) == number, "toText and readNumber agree");

    // Addresses (addserver names, cmd_bind, cmd_allow): accepted only when the
    // whole text is the address in dotted form.
    std::uint32_t address = 0;
    if (platform::parseIPv4(t, &address)) check(platform::ipv4ToText(address) == rest, "parseIPv4 took part of the text");
    net::AddressRange range;
    if (net::parseAddressRange(t, &range)) {
        check(range.prefixLength >= 0 && range.prefixLength <= 32, "a prefix beyond 0..32");
        check(net::rangeContains(range, range.network), "a range without its own network");
        check(t.find('\0') == std::string_view::npos, "an address range with a NUL byte");
    }
    return 0;
}
