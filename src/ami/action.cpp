#include "ami/action.h"

#include <atomic>
#include <random>

#include "log/log.h"
#include "platform/platform.h"

namespace ami {

namespace {
std::atomic<int> gActionIdSequence{0};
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
    int n = gActionIdSequence.fetch_add(1) + 1;
    return randomDigits(8) + logging::toText(n) + "." + tag;
}

void appendActionId(std::string& action, const std::string& actionId) {
    action += "ActionID: ";
    action += actionId.empty() ? makeActionId("Ast") : actionId;
    action += "\r\n";
}

std::string actionIdOf(std::string_view block) {
    static constexpr std::string_view kKey = "ActionID:";
    std::size_t lineStart = 0;
    while (lineStart < block.size()) {
        std::size_t lineEnd = block.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = block.size();
        std::string_view line = block.substr(lineStart, lineEnd - lineStart);
        if (line.size() >= kKey.size() && line.substr(0, kKey.size()) == kKey) {
            std::string_view value = line.substr(kKey.size());
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        if (line.empty()) break;  // end of the first block
        lineStart = lineEnd + 2;
    }
    return std::string();
}

}  // namespace ami
