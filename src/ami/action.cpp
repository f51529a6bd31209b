#include "ami/action.h"

#include <atomic>
#include <cstdint>
#include <random>

#include "platform/platform.h"
#include "text/text.h"

namespace ami {

namespace {
// 64 bits, unsigned: it never wraps within any run.
std::atomic<std::uint64_t> gActionIdSequence{0};
}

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
    std::string digits;
    for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + generator() % 10);
    return digits;
}

std::string makeActionId(const std::string& tag) {
    const std::uint64_t n = gActionIdSequence.fetch_add(1) + 1;
    return randomDigits(8) + text::toText(static_cast<unsigned long long>(n)) + "." + tag;
}

void appendActionId(std::string& action, const std::string& actionId) {
    action += "ActionID: ";
    action += actionId.empty() ? makeActionId("Ast") : actionId;
    action += "\r\n";
}

std::optional<std::string_view> fieldValue(std::string_view text, std::string_view key) {
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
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
