#include "app/config.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <utility>

#include "ami/registry.h"
#include "app/settings.h"
#include "command/catalogue.h"
#include "log/log.h"
#include "platform/platform.h"
#include "text/text.h"

namespace app {


std::string workingDirectoryPath(const std::string& fileName) {
    // A path from the root (or, on Windows, with a drive or from a backslash) stands as it is.
    const bool rooted = !fileName.empty() && (fileName[0] == '/' || fileName[0] == '\\' ||
                                              (fileName.size() > 1 && fileName[1] == ':'));
    if (rooted) return fileName;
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

Settings applySettings(const ConfigFile& config) {
    const std::vector<std::string>& lines = config.entries;
    Settings settings;
    std::vector<std::string> stops;
    // In table order: the logging settings first, so that what follows is
    // logged where they say.
    for (const Setting& setting : settingsTable()) {
        if (setting.apply == nullptr) continue;
        std::string stop;
        setting.apply(settings, valueToApply(setting, lines, &stop));
        if (!stop.empty()) stops.push_back(stop);
    }
    for (const ConfigProblem& problem : config.problems) {
        logging::logMessage("config.txt:" + text::toText(problem.line) + ": " + problem.text, logging::WARNING, 0);
    }
    for (const std::string& stop : stops) logging::logMessage(stop, logging::ERROR, 0);
    settings.access.users = std::make_shared<const std::vector<command::User>>(config.users);
    return settings;
}

command::Access accessSettings(const ConfigFile& config) {
    Settings settings;
    for (const Setting& setting : settingsTable()) {
        if (setting.apply == nullptr || std::string_view(setting.key).rfind("cmd_auth", 0) != 0) continue;
        std::string stop;
        setting.apply(settings, valueToApply(setting, config.entries, &stop));
    }
    settings.access.users = std::make_shared<const std::vector<command::User>>(config.users);
    return settings.access;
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

// Windows editors begin a UTF-8 file with a byte-order mark; it belongs to no
// key.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void dropByteOrderMark(std::string& line) {
    if (line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) line.erase(0, kByteOrderMark.size());
}

// The command a [server] section stands for.
const command::CommandSpec& addServerEntry() {
    static const command::CommandSpec* entry = command::findCommand("addserver");
    return *entry;
}

// One [server] section as its keys come: the value of each server row that
// passed the row's check (a later line of the same key wins).
struct ServerSection {
    bool open = false;
    int line = 0;
    bool badName = false;  // its name key failed its check: the section is not added
    std::vector<std::pair<const Setting*, std::string>> values;

    void set(const Setting* setting, std::string value) {
        for (auto& held : values) {
            if (held.first == setting) {
                held.second = std::move(value);
                return;
            }
        }
        values.emplace_back(setting, std::move(value));
    }

    // The options of the addserver line, in the order of the command's
    // options (the one that runs to the end of the line comes last there).
    std::string options() const {
        std::string out;
        for (const command::OptionSpec& option : addServerEntry().options) {
            for (const auto& held : values) {
                if (held.second.empty() || std::string_view(held.first->serverOption) != option.word) continue;
                out += std::string(out.empty() ? "" : " ") + option.word + " " + held.second;
            }
        }
        return out;
    }
};

// One [user] section as its keys come (a later line of the same key wins).
struct UserSection {
    bool open = false;
    int line = 0;
    bool bad = false;  // a key failed its check: the user is not added
    command::User user;
    bool hasHash = false;
};

}  // namespace

ConfigFile readConfig(std::istream& file) {
    ConfigFile read;
    const auto report = [&read](int line, const std::string& what) {
        read.problems.push_back(ConfigProblem{line, shownText(what)});
    };
    std::map<std::string, int> seen;  // setting key -> the line that counts
    std::map<std::string, int> servers;  // server name -> the line of the server that has it
    // The line of the server that already has the name of this one's options
    // (with -s), or 0 when the name is free: it is taken now.
    const auto takenBy = [&servers](const command::OptionValues& options, int line) {
        const std::string& name = options.text("-n").empty() ? options.text("-s") : options.text("-n");
        if (!ami::validServerName(name)) return 0;
        const auto placed = servers.emplace(name, line);
        return placed.second ? 0 : placed.first->second;
    };
    ServerSection section;
    const auto closeSection = [&] {
        if (!section.open) return;
        const std::string options = section.options();
        const command::OptionValues values = command::readOptions(addServerEntry(), options, true);
        int taken = 0;
        if (values.text("-s").empty()) {
            report(section.line, "[server] section without addr");
        } else if (section.badName) {
            section = ServerSection();
            return;
        } else if (values.text("-n").empty() && !ami::validServerName(values.text("-s"))) {
            report(section.line, "[server] section's addr is no server name: give the section a name; it is not added");
            section = ServerSection();
            return;
        } else if ((taken = takenBy(values, section.line)) != 0) {
            report(section.line, "[server] section's server name is taken by line " + text::toText(taken) +
                                     "; this server is not added");
            section = ServerSection();
            return;
        }
        read.entries.push_back(options.empty() ? std::string("addserver") : "addserver " + options);
        section = ServerSection();
    };
    std::map<std::string, int> userLines;  // user name -> the line of the section that has it
    UserSection userSection;
    const auto closeUserSection = [&] {
        if (!userSection.open) return;
        UserSection done = std::move(userSection);
        userSection = UserSection();
        if (done.user.name.empty()) {
            report(done.line, "[user] section without user; no user is added");
            return;
        }
        if (!done.hasHash) {
            report(done.line, "[user] section without hash; user " + done.user.name + " is not added");
            return;
        }
        if (done.bad) return;
        const auto placed = userLines.emplace(done.user.name, done.line);
        if (!placed.second) {
            report(done.line, "[user] section's user name is taken by line " + text::toText(placed.first->second) +
                                  "; this user is not added");
            return;
        }
        read.users.push_back(std::move(done.user));
    };
    // The lines whose problems concern signing in: [user] sections, user keys
    // and cmd_auth keys (also when not written as "key = value").
    std::set<int> signInLines;
    const auto aboutSignIn = [](const Setting* setting) {
        return setting != nullptr && (setting->place == SettingPlace::User ||
                                      std::string_view(setting->key) == "[user]" ||
                                      std::string_view(setting->key).rfind("cmd_auth", 0) == 0);
    };
    int authLine = 0;  // the line of cmd_auth = on, if any
    // The ports the service listens on: the line that set each, and its number.
    const char* const listenKeys[] = {"cmd_port", "cmd_tls_port", "http_port"};
    std::map<std::string, std::pair<int, long long>> ports;
    bool plainOff = false;  // cmd_plain = off: cmd_port does not listen
    int number = 0;
    std::string line;
    while (readConfigLine(file, line)) {
        if (++number == 1) dropByteOrderMark(line);
        const std::string word = text::firstWord(line);
        if (word.empty() || word[0] == '#') continue;
        const std::string rest = text::restAfterPrefix(word, line);
        const std::string value = text::valueAfterEquals(rest);
        const Setting* setting = findSetting(word);
        // An unknown key in a [user] section is a user key mistyped.
        if (aboutSignIn(setting) || aboutSignIn(findSetting(word.substr(0, word.find('=')))) ||
            (setting == nullptr && userSection.open)) {
            signInLines.insert(number);
        }
        if (setting != nullptr && setting->type == SettingType::Section) {
            closeSection();
            closeUserSection();
            if (std::string_view(setting->key) == "[user]") {
                userSection.open = true;
                userSection.line = number;
            } else {
                section.open = true;
                section.line = number;
            }
            continue;
        }
        // "key = value": one space at least before "=" (so that a wrapped
        // secret never passes for a key).
        std::string notKeyValueText;
        if (word.find('=') != std::string::npos) {
            notKeyValueText = notKeyValue(word.substr(0, word.find('=')), ": a space must stand before \"=\"");
        } else if (rest.find('=') == std::string::npos || rest.find_first_not_of(" \t") != rest.find('=')) {
            notKeyValueText = notKeyValue(word, " is not followed by \" = \"");
        }
        if (!notKeyValueText.empty()) report(number, notKeyValueText);

        if (setting != nullptr && setting->place == SettingPlace::User) {
            closeSection();
            if (!userSection.open) {
                if (notKeyValueText.empty()) report(number, std::string(setting->key) + " outside a [user] section");
                continue;
            }
            // A section's values are never shown.
            std::vector<std::string> found;
            const std::string_view key = setting->key;
            if (key == "hash" && !value.empty()) userSection.hasHash = true;
            if (!readSetting(*setting, value, nullptr, &found, false)) {
                userSection.bad = true;
                for (std::string& what : found) what += "; the user is not added";
            } else {
                if (key == "user") userSection.user.name = value;
                if (key == "hash") userSection.user.hash = value;
                if (key == "commands") userSection.user.commands = command::readNameList(value);
                if (key == "servers") userSection.user.servers = command::readNameList(value);
            }
            if (notKeyValueText.empty()) {
                for (const std::string& what : found) report(number, what);
            }
            continue;
        }
        if (userSection.open) closeUserSection();

        if (setting != nullptr && setting->place == SettingPlace::Server) {
            if (!section.open) {
                if (notKeyValueText.empty()) report(number, std::string(setting->key) + " outside a [server] section");
                continue;
            }
            // A section's values are never shown.
            std::vector<std::string> found;
            if (readSetting(*setting, value, nullptr, &found, false)) {
                section.set(setting, value);
            } else if (setting->type == SettingType::ServerName) {
                section.badName = true;
                for (std::string& what : found) what += "; the section is not added";
            }
            if (notKeyValueText.empty()) {
                for (const std::string& what : found) report(number, what);
            }
            continue;
        }

        // Any other line ends a section and is an entry.
        const bool inSection = section.open;
        closeSection();
        if (notKeyValueText.empty() && setting != nullptr && std::string_view(setting->key) == "addserver") {
            const int taken = takenBy(command::readOptions(addServerEntry(), value, true), number);
            if (taken != 0) {
                report(number, "addserver's server name is taken by line " + text::toText(taken) +
                                   "; this server is not added");
                continue;
            }
        }
        std::string entry = word;
        entry += ' ';
        entry += value;
        read.entries.push_back(std::move(entry));
        if (!notKeyValueText.empty()) continue;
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
        SettingValue auth;
        const bool good = readSetting(*setting, value, &auth, &found, true);
        if (good && std::string_view(setting->key) == "cmd_auth" && auth.number == 1) authLine = number;
        for (const char* key : listenKeys) {
            if (good && std::string_view(setting->key) == key) ports[key] = {number, auth.number};
        }
        if (good && std::string_view(setting->key) == "cmd_plain") plainOff = auth.number == 0;
        for (const std::string& what : found) report(number, what);
    }
    closeSection();
    closeUserSection();
    // Two listeners on one port: the second could not bind.
    if (plainOff) {
        ports.erase("cmd_port");
    } else if (ports.count("cmd_port") == 0) {
        if (const Setting* port = findSetting("cmd_port")) ports["cmd_port"] = {0, text::readInt(port->initial)};
    }
    for (std::size_t later = 1; later < std::size(listenKeys); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            const auto a = ports.find(listenKeys[earlier]);
            const auto b = ports.find(listenKeys[later]);
            if (a == ports.end() || b == ports.end() || a->second.second == 0 || a->second.second != b->second.second) {
                continue;
            }
            report(std::max(a->second.first, b->second.first),
                   std::string(listenKeys[later]) + " is the same port as " + listenKeys[earlier] + " (" +
                       text::toText(b->second.second) + "): only one of them can listen");
        }
    }
    if (authLine != 0 && read.users.empty()) {
        report(authLine, "cmd_auth is on but no [user] section adds a user: nobody can sign in");
    }
    for (ConfigProblem& problem : read.problems) problem.signIn = signInLines.count(problem.line) != 0;
    // A section without addr is known at its end: put it back in file order.
    std::stable_sort(read.problems.begin(), read.problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
    return read;
}

ConfigFile loadConfig(const std::string& fileName) {
    std::ifstream file(workingDirectoryPath(fileName), std::ios::in | std::ios::binary);
    if (!file) {
        ConfigFile none;
        none.missing = true;
        return none;
    }
    return readConfig(file);
}

std::vector<std::string> checkConfig(std::istream& file, const std::string& name) {
    std::vector<std::string> out;
    for (const ConfigProblem& problem : readConfig(file).problems) {
        out.push_back(name + ":" + text::toText(problem.line) + ": " + problem.text);
    }
    return out;
}


}  // namespace app
