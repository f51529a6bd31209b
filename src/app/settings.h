// The settings of config.txt as one table: each key with its type, range,
// default, example, meaning and the setter that applies it. The service
// applies it, --check-config checks against it, the README's settings table
// is rendered from it and the tests read it. A new setting is one row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ami/link.h"
#include "command/context.h"
#include "command/policy.h"
#include "net/command_port.h"
#include "net/http_port.h"

namespace app {

enum class SettingType {
    Number,        // a decimal integer from least to most
    Port,          // a TCP port number, 1 to 65535
    Text,          // any text, to the end of the line
    Address,       // one IPv4 address (cmd_bind, http_bind)
    AddressList,   // IPv4 addresses and address/prefix ranges (cmd_allow)
    CommandWords,  // command words of the catalogue (cmd_deny)
    OnOff,         // on or off (also yes/no, true/false, 1/0)
    ServerName,    // a server's name: letters, digits, '.', '-' and '_'
    ReplyForm,     // text or json (the form of a connection's Replies)
    Section,       // "[server]" or "[user]": opens a section
    UserName,      // a user's name: letters, digits, '.', '-', '_', '@'
    SecretHash,    // a stored secret as tolvane --hash-secret writes it
    UserCommands,  // command words, "action:NAME" or "*" (a user's rights)
    ServerNames,   // server names or "*" (a user's servers)
    StartupLine,   // addserver and cmd: run at start-up, in file order
};

// Where a key may stand.
enum class SettingPlace {
    File,     // anywhere outside a server section; the first line of a key counts
    Server,   // in a [server] section only
    User,     // in a [user] section only
};

// What a value that fails its check does at start-up (a WARNING is logged for
// it in every case).
enum class WhenBad {
    UseDefault,  // the default applies
    Stop,        // an ERROR, and the service does not start (exit status 2)
    OwnReading,  // the value is applied anyway: its own reading falls back safely
};

// A value as a setter takes it: the number for Number, Port and OnOff (1 on,
// 0 off) and ReplyForm (1 json, 0 text), the text for every type.
struct SettingValue {
    long long number = 0;
    std::string text;
};
// Everything config.txt sets but the logger's own settings (the logger keeps
// those): one value, filled by the table's rows and handed to the port, the
// command policy and the links at start.
struct Settings {
    net::PortSettings port;
    command::PortPolicy policy;
    command::Access access;  // cmd_auth and its delays; the users come from the [user] sections
    ami::LinkSettings links;
    std::string bindText;  // cmd_bind as written: cmd_allow's row reads it
    bool plainPort = true;        // cmd_plain: the plain command port listens on cmd_port
    int tlsPort = 0;              // cmd_tls_port: the TLS command port (0: none)
    std::string tlsCertificate;   // cmd_tls_cert: its certificate chain (PEM)
    std::string tlsKey;           // cmd_tls_key: its key (PEM)
    net::HttpSettings http;       // http_port, http_bind, http_request_wait; cmd_allow's peers
};
using ApplySetting = void (*)(Settings& settings, const SettingValue& value);

struct Setting {
    const char* key;
    SettingType type;
    long long least;         // Number: the range; Port: 1 and 65535
    long long most;
    const char* initial;     // the default as a config value ("" for none)
    const char* example;     // a line of config.txt with this key
    const char* meaning;     // for the docs
    ApplySetting apply;      // nullptr for server keys, sections and start-up lines
    SettingPlace place = SettingPlace::File;
    WhenBad whenBad = WhenBad::UseDefault;
    const char* shownDefault = nullptr;  // the docs' default when not `initial` (nullptr: `initial`)
    const char* serverOption = nullptr;  // Server rows: the addserver option the section's value goes to
};

// Every key of config.txt, in the order of the docs. The logging settings come
// first: they are applied first, so that the rest is logged where configured.
const std::vector<Setting>& settingsTable();
// The row of a key (any letter case) or nullptr.
const Setting* findSetting(std::string_view key);

// Checks a value against its row. On success *value (may be null) holds it;
// otherwise each problem is added to *problems (may be null). showValue: the
// problems may quote the value (never for server keys).
bool readSetting(const Setting& setting, std::string_view value, SettingValue* out,
                 std::vector<std::string>* problems, bool showValue = true);


// The README's settings table rendered from settingsTable() (markdown rows with
// their header).
std::string renderSettingsTable();

}  // namespace app
