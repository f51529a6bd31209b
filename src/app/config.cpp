#include "app/config.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <utility>

#include "ami/link.h"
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

bool readConfigLine(std::istream& file, std::string& line) {
    line.clear();
    if (!std::getline(file, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

namespace {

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

}  // namespace

std::vector<std::string> parseConfig(std::istream& file) {
    std::vector<std::string> lines;
    bool sectionOpen = false;
    ServerSection section;
    std::string line;
    while (readConfigLine(file, line)) {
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
            section.port = text::valueAfterEquals(rest);
            section.hasPort = true;
        } else if (sectionOpen && text::equalsIgnoreCase(word, "addr")) {
            section.addr = text::valueAfterEquals(rest);
        } else if (sectionOpen && text::equalsIgnoreCase(word, "username")) {
            section.user = text::valueAfterEquals(rest);
        } else if (sectionOpen && text::equalsIgnoreCase(word, "secret")) {
            section.secret = text::valueAfterEquals(rest);
        } else if (sectionOpen && text::equalsIgnoreCase(word, "events")) {
            section.events = text::valueAfterEquals(rest);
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
    std::ifstream file(workingDirectoryPath(fileName), std::ios::in | std::ios::binary);
    if (!file) return {};
    return parseConfig(file);
}

std::string getConfigValue(const std::string& key, const std::vector<std::string>& lines) {
    for (const std::string& entry : lines) {
        std::string word = text::firstWord(entry);
        if (text::equalsIgnoreCase(word, key)) return text::restAfterPrefix(word, entry);
    }
    return std::string();
}

void setCommandPort(int port) { net::setCommandPort(port); }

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

void applySettings() {
    const std::vector<std::string>& lines = configLines();
    std::string value = getConfigValue("debug_level", lines);
    if (!value.empty()) logging::setDebugLevel(text::readInt(value));
    value = getConfigValue("debug_file", lines);
    if (!value.empty()) logging::setFileLogging(text::readInt(value) != 0);
    value = getConfigValue("debug_path", lines);
    if (!value.empty()) logging::setDebugPath(value);
    value = getConfigValue("cmd_port", lines);
    int port = 5001;
    if (!value.empty() && !readPortNumber(value, &port)) {
        logging::logMessage("cmd_port is not a port number (1 to 65535): " + value, logging::ERROR, 0);
        port = 0;
    }
    setCommandPort(port);
    value = getConfigValue("cmd_pause", lines);
    if (!value.empty()) net::setCommandPause(text::readInt(value));
    value = getConfigValue("cmd_line_wait", lines);
    if (!value.empty()) net::setCommandLineWait(text::readInt(value));
    // A send wait or a client limit of 0 or less would serve nobody: keep the default.
    const int sendWait = text::readInt(getConfigValue("cmd_send_wait", lines));
    if (sendWait > 0) net::setCommandSendWait(sendWait);
    const int maxClients = text::readInt(getConfigValue("cmd_max_clients", lines));
    if (maxClients > 0) net::setMaxClients(maxClients);
    // Manager links. A wait or cap of 0 or less would fail every request at
    // once: such values keep the default.
    ami::LinkSettings links;
    const int serverWait = text::readInt(getConfigValue("server_wait", lines));
    if (serverWait > 0) links.serverWaitMs = serverWait;
    const long long maxReply = text::readNumber(getConfigValue("server_max_reply", lines));
    if (maxReply > 0) links.maxReply = static_cast<std::size_t>(maxReply);
    value = getConfigValue("server_reconnect", lines);
    if (!value.empty()) links.reconnectMs = std::max(0, text::readInt(value));
    const int sessions = text::readInt(getConfigValue("server_sessions", lines));
    if (sessions > 0) links.sessions = sessions;
    const int sessionIdle = text::readInt(getConfigValue("server_session_idle", lines));
    if (sessionIdle > 0) links.sessionIdleMs = sessionIdle;
    ami::setLinkSettings(links);
    // Who may use the command port. A bad value is reported here, after the
    // log settings, so that the report reaches the configured log.
    net::CommandAccess access =
        net::readCommandAccess(getConfigValue("cmd_bind", lines), getConfigValue("cmd_allow", lines));
    for (const std::string& error : access.errors) logging::logMessage(error, logging::ERROR, 0);
    net::setCommandAccess(access);
    net::setDeniedCommands(net::readCommandWords(getConfigValue("cmd_deny", lines)));
}

namespace {

std::string lowerCase(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A setting read as a number, with the values it takes.
struct NumberRule {
    const char* key;
    long long least;
    long long most;
};

const NumberRule kNumberRules[] = {
    {"debug_level", 0, INT_MAX},     {"debug_file", 0, INT_MAX},      {"cmd_pause", 0, INT_MAX},
    {"cmd_line_wait", 0, INT_MAX},   {"cmd_send_wait", 1, INT_MAX},   {"cmd_max_clients", 1, INT_MAX},
    {"server_wait", 1, INT_MAX},     {"server_max_reply", 1, LLONG_MAX}, {"server_reconnect", 0, INT_MAX},
    {"server_sessions", 1, 64},      {"server_session_idle", 1, INT_MAX},
};

// Keys of the file outside a server section that take no number.
const char* const kOtherKeys[] = {"debug_path", "cmd_port", "cmd_bind", "cmd_allow", "cmd_deny", "addserver", "cmd"};
// Keys of a [server] section.
const char* const kSectionKeys[] = {"addr", "port", "username", "secret", "events"};

template <std::size_t N>
bool isOneOf(const std::string& key, const char* const (&keys)[N]) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Decimal digits with an optional sign, spaces around them allowed.
bool readWholeNumber(std::string_view value, long long* number) {
    std::size_t from = value.find_first_not_of(' ');
    std::size_t to = value.find_last_not_of(' ');
    if (from == std::string_view::npos) return false;
    std::string_view digits = value.substr(from, to + 1 - from);
    std::string_view unsigned_ = digits[0] == '-' ? digits.substr(1) : digits;
    if (unsigned_.empty() || unsigned_.size() > 18 ||
        unsigned_.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    *number = text::readNumber(digits);
    return true;
}

// Collects the problems of one file, each with its line number.
struct ConfigCheck {
    std::string name;
    std::vector<std::pair<int, std::string>> problems;  // line number, text
    std::map<std::string, int> seen;                    // setting key -> the line that counts

    // Text from the file is shown with its control bytes as \xNN, so that a
    // stray CR or escape sequence cannot act on the operator's terminal.
    void report(int line, const std::string& what) {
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
        problems.emplace_back(line, name + ":" + text::toText(line) + ": " + shown);
    }
};

void checkNumber(ConfigCheck& check, int line, const NumberRule& rule, const std::string& value) {
    long long number = 0;
    if (!readWholeNumber(value, &number)) {
        check.report(line, std::string(rule.key) + " is not a number: \"" + value + "\"");
    } else if (number < rule.least || number > rule.most) {
        check.report(line, std::string(rule.key) + " is out of range (" + text::toText(rule.least) + " to " +
                               text::toText(rule.most) + "): " + value);
    }
}

void checkSetting(ConfigCheck& check, int line, const std::string& key, const std::string& value) {
    for (const NumberRule& rule : kNumberRules) {
        if (key == rule.key) {
            checkNumber(check, line, rule, value);
            return;
        }
    }
    if (key == "cmd_port") {
        if (!readPortNumber(value, nullptr)) check.report(line, "cmd_port is not a port number (1 to 65535): \"" + value + "\"");
    } else if (key == "cmd_bind") {
        for (const std::string& error : net::readCommandAccess(value, "").errors) check.report(line, error);
    } else if (key == "cmd_allow") {
        for (const std::string& error : net::readCommandAccess("", value).errors) check.report(line, error);
    } else if (key == "cmd_deny") {
        for (const std::string& word : net::readCommandWords(value)) {
            if (command::findCommand(word) == nullptr) check.report(line, "cmd_deny names no command: \"" + word + "\"");
        }
    } else if (key == "addserver") {
        const command::CommandSpec* entry = command::findCommand("addserver");
        if (entry != nullptr && command::readOptions(*entry, value, true).text("-s").empty()) {
            check.report(line, "addserver has no server name (-s)");
        }
    } else if (key == "cmd") {
        // Only the command word is shown: the rest may hold a password.
        const std::string word = text::firstWord(value);
        if (word.empty()) {
            check.report(line, "cmd has no command");
        } else if (command::findCommand(word) == nullptr) {
            check.report(line, "cmd runs an unknown command: \"" + word + "\"");
        }
    }
}

void checkSectionKey(ConfigCheck& check, int line, const std::string& key, const std::string& value) {
    if (key == "port" && !readPortNumber(value, nullptr)) {
        check.report(line, "port is not a port number (1 to 65535): \"" + value + "\"");
    } else if (key == "events") {
        const char* const known[] = {"on", "off", "yes", "no", "true", "false", "1", "0"};
        if (!isOneOf(lowerCase(value), known)) check.report(line, "events is neither on nor off: \"" + value + "\"");
    }
    // addr, username and secret take any text; the secret is never shown.
}

}  // namespace

std::vector<std::string> checkConfig(std::istream& file, const std::string& name) {
    ConfigCheck check{name, {}, {}};
    bool sectionOpen = false;
    bool sectionHasAddr = false;
    int sectionLine = 0;
    int number = 0;
    const auto closeSection = [&] {
        if (sectionOpen && !sectionHasAddr) check.report(sectionLine, "[server] section without addr");
        sectionOpen = false;
    };
    std::string line;
    while (readConfigLine(file, line)) {
        ++number;
        const std::string word = text::firstWord(line);
        if (word.empty() || word[0] == '#') continue;
        const std::string key = lowerCase(word);
        const std::string rest = text::restAfterPrefix(word, line);
        const std::string value = text::valueAfterEquals(rest);
        if (key == "[server]") {
            closeSection();
            sectionOpen = true;
            sectionHasAddr = false;
            sectionLine = number;
            continue;
        }
        // Only the key is shown: the value may be a secret.
        if (word.find('=') != std::string::npos) {
            check.report(number, "\"" + word.substr(0, word.find('=')) + "\": a space must stand before \"=\"");
            continue;
        }
        if (rest.find('=') == std::string::npos || rest.find_first_not_of(" \t") != rest.find('=')) {
            check.report(number, "\"" + word + "\" is not followed by \" = \"");
            continue;
        }
        if (isOneOf(key, kSectionKeys)) {
            if (!sectionOpen) {
                check.report(number, key + " outside a [server] section");
                continue;
            }
            if (key == "addr" && !value.empty()) sectionHasAddr = true;
            checkSectionKey(check, number, key, value);
            continue;
        }
        closeSection();
        bool known = isOneOf(key, kOtherKeys);
        for (const NumberRule& rule : kNumberRules) known = known || key == rule.key;
        if (!known) {
            check.report(number, "unknown key \"" + word + "\"");
            continue;
        }
        if (key != "cmd" && key != "addserver") {
            const auto [first, isNew] = check.seen.emplace(key, number);
            if (!isNew) {
                check.report(number, key + " is set again; line " + text::toText(first->second) + " counts");
                continue;
            }
        }
        checkSetting(check, number, key, value);
    }
    closeSection();
    // A section without addr is known at its end: put it back in file order.
    std::stable_sort(check.problems.begin(), check.problems.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& problem : check.problems) out.push_back(std::move(problem.second));
    return out;
}

void runStartupLines() {
    for (const std::string& entry : configLines()) {
        std::string word = text::firstWord(entry);
        std::string rest = text::restAfterPrefix(word, entry);
        if (text::equalsIgnoreCase(word, "addserver")) {
            command::addConfiguredServer(rest);
        } else if (text::equalsIgnoreCase(word, "cmd")) {
            std::string commandWord = text::firstWord(rest);
            command::dispatchCommand(commandWord, text::restAfterPrefix(commandWord, rest));
        }
    }
}

}  // namespace app
