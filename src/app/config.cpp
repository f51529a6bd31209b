#include "app/config.h"

#include <algorithm>
#include <fstream>

#include "ami/link.h"
#include "ami/registry.h"
#include "command/addserver.h"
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
    ami::setLinkSettings(links);
    // Who may use the command port. A bad value is reported here, after the
    // log settings, so that the report reaches the configured log.
    net::CommandAccess access =
        net::readCommandAccess(getConfigValue("cmd_bind", lines), getConfigValue("cmd_allow", lines));
    for (const std::string& error : access.errors) logging::logMessage(error, logging::ERROR, 0);
    net::setCommandAccess(access);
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
