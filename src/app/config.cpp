#include "app/config.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "app/settings.h"
#include "ami/registry.h"
#include "command/addserver.h"
#include "command/catalogue.h"
#include "command/dispatcher.h"
#include "log/log.h"
#include "net/command_port.h"
#include "platform/platform.h"
#include "text/text.h"

namespace app {

std::vector<std::string>& configLines() {
    static std::vector<std::string> lines;
    return lines;
}

std::string workingDirectoryPath(const std::string& fileName) {
    std::string directory = platform::currentDirectory();
    if (directory.empty()) directory = ".";
    return directory + platform::kPathSeparator + fileName;
}

std::vector<ConfigProblem>& configProblems() {
    static std::vector<ConfigProblem> problems;
    return problems;
}

bool readConfigLine(std::istream& file, std::string& line) {
    line.clear();
    if (!std::getline(file, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

namespace {

// Windows editors begin a UTF-8 file with a byte-order mark; it belongs to no
// key.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void dropByteOrderMark(std::string& line) {
    if (line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) line.erase(0, kByteOrderMark.size());
}

// One [server] section as its keys come.
struct ServerSection {
    std::string addr;
    std::string port;
    std::string user;
    std::string secret;
    std::string events;
    bool hasPort = false;
};

// The section as the start-up line that adds it. The secret goes last: it
// runs to the end of the line, spaces and all.
std::string serverLine(const ServerSection& section) {
    std::string line = "addserver";
    if (!section.addr.empty()) line += " -s " + section.addr;
    if (section.hasPort) line += " -p " + section.port;
    if (!section.user.empty()) line += " -u " + section.user;
    if (!section.events.empty()) line += " -events " + section.events;
    if (!section.secret.empty()) line += " -secret " + section.secret;
    return line;
}

// A section key's value as the section keeps it: a port or events switch
// that fails its check is left out, so that the default applies.
bool sectionValueUsable(const char* key, const std::string& value) {
    const Setting* setting = findSetting(key);
    return setting == nullptr || readSetting(*setting, value, nullptr, nullptr, false);
}

}  // namespace

std::vector<std::string> parseConfig(std::istream& file) {
    std::vector<std::string> lines;
    bool sectionOpen = false;
    bool first = true;
    ServerSection section;
    std::string line;
    while (readConfigLine(file, line)) {
        if (first) dropByteOrderMark(line);
        first = false;
        std::string word = text::firstWord(line);
        std::string rest = text::restAfterPrefix(word, line);
        if (word.empty() || word[0] == '#') continue;
        if (text::equalsIgnoreCase(word, "[server]")) {
            if (sectionOpen) lines.push_back(serverLine(section));
            section = ServerSection();
            sectionOpen = true;
        } else if (!sectionOpen && (text::equalsIgnoreCase(word, "port") || text::equalsIgnoreCase(word, "addr"))) {
            continue;  // a server key outside a section belongs to no server
        } else if (sectionOpen && text::equalsIgnoreCase(word, "port")) {
            const std::string value = text::valueAfterEquals(rest);
            if (sectionValueUsable("port", value)) {
                section.port = value;
                section.hasPort = true;
            }
        } else if (sectionOpen && text::equalsIgnoreCase(word, "addr")) {
            section.addr = text::valueAfterEquals(rest);
        } else if (sectionOpen && text::equalsIgnoreCase(word, "username")) {
            section.user = text::valueAfterEquals(rest);
        } else if (sectionOpen && text::equalsIgnoreCase(word, "secret")) {
            section.secret = text::valueAfterEquals(rest);
        } else if (sectionOpen && text::equalsIgnoreCase(word, "events")) {
            const std::string value = text::valueAfterEquals(rest);
            if (sectionValueUsable("events", value)) section.events = value;
        } else {
            if (sectionOpen) {
                lines.push_back(serverLine(section));
                sectionOpen = false;
            }
            lines.push_back(word + " " + text::valueAfterEquals(rest));
        }
    }
    if (sectionOpen) lines.push_back(serverLine(section));
    return lines;
}

std::vector<std::string> loadConfig(const std::string& fileName) {
    configProblems().clear();
    std::ifstream file(workingDirectoryPath(fileName), std::ios::in | std::ios::binary);
    if (!file) return {};
    std::ostringstream whole;
    whole << file.rdbuf();
    std::istringstream forProblems(whole.str());
    configProblems() = checkConfigLines(forProblems);
    std::istringstream forEntries(whole.str());
    return parseConfig(forEntries);
}

bool readPortNumber(std::string_view text, int* port) {
    std::size_t from = text.find_first_not_of(' ');
    std::size_t to = text.find_last_not_of(' ');
    if (from == std::string_view::npos) return false;
    std::string_view digits = text.substr(from, to + 1 - from);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int value = text::readInt(digits);
    if (value < 1 || value > 65535) return false;
    if (port != nullptr) *port = value;
    return true;
}

namespace {

// The value of the first entry of the key; false when there is none.
bool findConfigValue(const char* key, const std::vector<std::string>& lines, std::string* value) {
    for (const std::string& entry : lines) {
        const std::string word = text::firstWord(entry);
        if (text::equalsIgnoreCase(word, key)) {
            *value = text::restAfterPrefix(word, entry);
            return true;
        }
    }
    return false;
}

// The value a row applies: the configured one when it passes its check,
// else by the row's rule. An ERROR that stops the service goes to *stop.
SettingValue valueToApply(const Setting& setting, const std::vector<std::string>& lines, std::string* stop) {
    SettingValue value;
    std::string configured;
    const bool given = findConfigValue(setting.key, lines, &configured);
    // An empty text is no text: the default stands.
    const bool emptyText = setting.type == SettingType::Text && configured.empty();
    if (given && !emptyText) {
        std::vector<std::string> problems;
        if (readSetting(setting, configured, &value, &problems, false)) return value;
        if (setting.whenBad == WhenBad::OwnReading) {
            value.text = configured;
            return value;
        }
        if (setting.whenBad == WhenBad::Stop) {
            *stop = (problems.empty() ? std::string(setting.key) : problems.front()) + ": " + configured;
            return SettingValue();
        }
    }
    readSetting(setting, setting.initial, &value, nullptr);
    return value;
}

}  // namespace

void applySettings() {
    const std::vector<std::string>& lines = configLines();
    std::vector<std::string> stops;
    // In table order: the logging settings first, so that what follows is
    // logged where they say.
    for (const Setting& setting : settingsTable()) {
        if (setting.apply == nullptr) continue;
        std::string stop;
        setting.apply(valueToApply(setting, lines, &stop));
        if (!stop.empty()) stops.push_back(stop);
    }
    for (const ConfigProblem& problem : configProblems()) {
        logging::logMessage("config.txt:" + text::toText(problem.line) + ": " + problem.text, logging::WARNING, 0);
    }
    for (const std::string& stop : stops) logging::logMessage(stop, logging::ERROR, 0);
}

namespace {

// Text from the file is shown with its control bytes as \xNN, so that a stray
// CR or escape sequence cannot act on the operator's terminal.
std::string shownText(const std::string& what) {
    std::string shown;
    for (char c : what) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            const char* const digits = "0123456789abcdef";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0x0f];
        } else {
            shown += c;
        }
    }
    return shown;
}

// What is said of a line that is not "key = value". Only a key of the table
// is named (in its own spelling): anything else may be a wrapped secret.
std::string notKeyValue(const std::string& word, const char* what) {
    const Setting* setting = findSetting(word);
    if (setting == nullptr) return "the line is not \"key = value\"";
    return "\"" + std::string(setting->key) + "\"" + what;
}

}  // namespace

std::vector<ConfigProblem> checkConfigLines(std::istream& file) {
    std::vector<ConfigProblem> problems;
    const auto report = [&problems](int line, const std::string& what) {
        problems.push_back(ConfigProblem{line, shownText(what)});
    };
    std::map<std::string, int> seen;  // setting key -> the line that counts
    bool sectionOpen = false;
    bool sectionHasAddr = false;
    int sectionLine = 0;
    int number = 0;
    const auto closeSection = [&] {
        if (sectionOpen && !sectionHasAddr) report(sectionLine, "[server] section without addr");
        sectionOpen = false;
    };
    std::string line;
    while (readConfigLine(file, line)) {
        if (++number == 1) dropByteOrderMark(line);
        const std::string word = text::firstWord(line);
        if (word.empty() || word[0] == '#') continue;
        const std::string rest = text::restAfterPrefix(word, line);
        const std::string value = text::valueAfterEquals(rest);
        if (text::equalsIgnoreCase(word, "[server]")) {
            closeSection();
            sectionOpen = true;
            sectionHasAddr = false;
            sectionLine = number;
            continue;
        }
        if (word.find('=') != std::string::npos) {
            report(number, notKeyValue(word.substr(0, word.find('=')), ": a space must stand before \"=\""));
            continue;
        }
        if (rest.find('=') == std::string::npos || rest.find_first_not_of(" \t") != rest.find('=')) {
            report(number, notKeyValue(word, " is not followed by \" = \""));
            continue;
        }
        const Setting* setting = findSetting(word);
        if (setting != nullptr && setting->place == SettingPlace::Server) {
            if (!sectionOpen) {
                report(number, std::string(setting->key) + " outside a [server] section");
                continue;
            }
            if (std::string_view(setting->key) == "addr" && !value.empty()) sectionHasAddr = true;
            std::vector<std::string> found;
            readSetting(*setting, value, nullptr, &found, false);  // a section's values are never shown
            for (const std::string& what : found) report(number, what);
            continue;
        }
        const bool inSection = sectionOpen;
        closeSection();
        if (setting == nullptr) {
            report(number, inSection ? "unknown key in a [server] section" : "unknown key \"" + word + "\"");
            continue;
        }
        if (setting->type != SettingType::StartupLine) {
            const auto [first, isNew] = seen.emplace(setting->key, number);
            if (!isNew) {
                report(number, std::string(setting->key) + " is set again; line " + text::toText(first->second) +
                                   " counts");
                continue;
            }
        }
        std::vector<std::string> found;
        readSetting(*setting, value, nullptr, &found, true);
        for (const std::string& what : found) report(number, what);
    }
    closeSection();
    // A section without addr is known at its end: put it back in file order.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
    return problems;
}

std::vector<std::string> checkConfig(std::istream& file, const std::string& name) {
    std::vector<std::string> out;
    for (const ConfigProblem& problem : checkConfigLines(file)) {
        out.push_back(name + ":" + text::toText(problem.line) + ": " + problem.text);
    }
    return out;
}


}  // namespace app
