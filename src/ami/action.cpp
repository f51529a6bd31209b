/*
 * Builds the text of manager actions line by line and reads fields and ActionIDs back out of such
 * text. The append functions add to the caller's string, so calls go in the order of the lines:
 * action line, fields, ActionID, then the closing empty line, as in frameOwnAction. ActionIDs are
 * numbered from an ActionIds that the caller passes in. appendActionIdText and readActionId handle
 * one text form in both directions and must change together.
 */
#include "ami/action.h"

#include <cstdint>
#include <random>

#include "platform/platform.h"
#include "text/text.h"

namespace ami {

std::string actionLine(std::string_view name) {
    std::string line = "ACTION: ";
    line += name;
    line += "\r\n";
    return line;
}

void appendField(std::string& action, std::string_view name, std::string_view value) {
    action += name;
    action += value;
    action += "\r\n";
}

std::string randomDigits(int count) {
    // A generator of this call's own, seeded with the current second: no
    // shared state between threads.
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(platform::secondsNow()));
    // Calls within one second start from the same seed and give the same digits, so the digits
    // alone do not tell two IDs apart; the sequence number has to.
    std::string digits;
    for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + generator() % 10);
    return digits;
}

namespace {

constexpr int kIdDigits = 8;
constexpr std::string_view kIdTag = ".Ast";

// The first count digits of randomDigits, as one number.
std::uint32_t digitsNow(int count) {
    // Eight digits stay below 100000000 and fit 32 bits. Zeros in front are lost here: "04127739"
    // becomes 4127739, and appendActionIdText puts them back.
    std::uint32_t value = 0;
    for (char c : randomDigits(count)) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value;
}

}  // namespace

std::string makeActionId(ActionIds& ids, const std::string& tag) {
    const std::uint64_t n = ++ids.last;
    return randomDigits(kIdDigits) + text::toText(static_cast<unsigned long long>(n)) + "." + tag;
}

ActionId takeActionId(ActionIds& ids) {
    const std::int64_t second = platform::secondsNow();
    // digitsSecond starts at -1, so the first call makes the digits. A clock that steps back makes
    // new ones too.
    if (second != ids.digitsSecond) {
        ids.digitsSecond = second;
        ids.digits = digitsNow(kIdDigits);
    }
    ActionId id;
    id.number = ++ids.last;
    id.digits = ids.digits;
    return id;
}

void appendActionIdText(std::string& out, ActionId id) {
    // Written in place, from the last digit back.
    std::size_t length = 1;
    // Counts the digits of the number: 391 leaves 39, then 3, which gives 3; a number below 10
    // keeps the starting 1.
    for (std::uint64_t rest = id.number / 10; rest != 0; rest /= 10) ++length;
    const std::size_t at = out.size();
    out.append(kIdDigits + length, '0');
    std::uint32_t lead = id.digits;
    // The room is already filled with '0', so writing may stop once lead is 0: 4127739 fills seven
    // places and the first stays '0'.
    for (std::size_t i = at + kIdDigits; i > at && lead != 0; lead /= 10) out[--i] = static_cast<char>('0' + lead % 10);
    std::uint64_t n = id.number;
    for (std::size_t i = out.size(); i > at + kIdDigits; n /= 10) out[--i] = static_cast<char>('0' + n % 10);
    out += kIdTag;
}

std::string actionIdText(ActionId id) {
    std::string text;
    appendActionIdText(text, id);
    return text;
}

ActionId readActionId(std::string_view text) {
    // Eight digits, a number without zeros in front, the tag: nothing else.
    constexpr std::size_t kMaxNumberDigits = 19;
    // Twelve characters or fewer leave no digit between the lead and the tag. Past this test
    // number is not empty, which front() needs.
    if (text.size() <= kIdDigits + kIdTag.size() || text.substr(text.size() - kIdTag.size()) != kIdTag) return {};
    const std::string_view number = text.substr(kIdDigits, text.size() - kIdDigits - kIdTag.size());
    // Nineteen digits give at most 9999999999999999999, which 64 bits hold, so the sum below
    // cannot overflow. Refusing a zero in front also refuses the number 0, which means none.
    if (number.size() > kMaxNumberDigits || number.front() == '0') return {};
    ActionId id;
    for (std::size_t i = 0; i < kIdDigits; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return {};
        id.digits = id.digits * 10 + static_cast<std::uint32_t>(c - '0');
    }
    for (char c : number) {
        if (c < '0' || c > '9') return {};
        id.number = id.number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

void appendActionId(std::string& action, const std::string& actionId) {
    action += "ActionID: ";
    if (actionId.empty()) {
        // A fresh sequence, so the number is 1 each time, as in "041277391.Ast".
        ActionIds first;
        action += makeActionId(first, "Ast");
    } else {
        action += actionId;
    }
    action += "\r\n";
}

void appendActionId(std::string& action, ActionId id) {
    action += "ActionID: ";
    appendActionIdText(action, id);
    action += "\r\n";
}

std::optional<std::string_view> fieldValue(std::string_view text, std::string_view key) {
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // The match is case-sensitive, and the first hit ends the search even when its value is
        // empty: the caller then gets an empty view, not nullopt.
        if (line.substr(0, key.size()) == key) {
            std::string_view value = line.substr(key.size());
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return value;
        }
        lineStart = lineEnd + 2;
    }
    return std::nullopt;
}

std::string actionIdOf(std::string_view block) {
    return std::string(fieldValue(block, "ActionID:").value_or(std::string_view()));
}

bool eventMaskOn(const std::string& mask) {
    return !mask.empty() && !text::equalsIgnoreCase(mask, "OFF") && !text::equalsIgnoreCase(mask, "0");
}

std::string frameOwnAction(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                     const std::string& id) {
    const std::string_view w(word);
    std::string action;
    // A missing option reads as "", so a login without -p still gets a Secret line, while an empty
    // -events leaves its line out.
    auto option = [&](const char* name) -> std::string {
        for (const auto& o : options) {
            if (std::string_view(o.first) == name) return o.second;
        }
        return std::string();
    };
    if (w == "login") {
        action = actionLine("Login");
        appendField(action, "Username: ", option("-u"));
        appendField(action, "Secret: ", option("-p"));
        if (!option("-events").empty()) appendField(action, "Events: ", option("-events"));
    } else if (w == "events") {
        action = actionLine("Events");
        appendField(action, "EVENTMASK: ", option("-m") == "1" ? "ON" : "OFF");
    } else if (w == "logoff") {
        action = actionLine("Logoff");
    } else {
        return std::string();
    }
    appendActionId(action, id);
    action += "\r\n";
    return action;
}

}  // namespace ami
