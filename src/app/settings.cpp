/*
 * Holds one table of the configuration keys and uses it to look up, check, apply and document
 * them. findSetting gives the row of a key, readSetting checks a text by the row's type and turns
 * it into a SettingValue, and the row's function, where it has one, stores such a value in
 * Settings or hands it straight to the logger. Checking and applying are separate steps, so a
 * value can be judged without changing anything. Some functions read what an earlier row left in
 * Settings, which makes the order of the rows matter. renderSettingsTable prints the same rows as
 * a Markdown table.
 */
#include "app/settings.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <string>

#include "ami/link.h"
#include "ami/registry.h"
#include "app/config.h"
#include "command/catalogue.h"
#include "command/dispatcher.h"
#include "command/reply_form.h"
#include "command/policy.h"
#include "log/log.h"
#include "net/command_port.h"
#include "platform/platform.h"
#include "text/text.h"

namespace app {

namespace {

using T = SettingType;
using V = SettingValue;

// Limits for rows whose number ends up in an int. readSetting refuses anything beyond a row's
// limits, so the narrowing in asInt loses nothing.
constexpr long long kIntMost = INT_MAX;
constexpr long long kIntLeast = INT_MIN;

// Narrows without a check of its own and relies on the row's least and most lying within int.
// server_max_reply may go up to LLONG_MAX, so its function casts to std::size_t and does not use
// this.
int asInt(const V& v) { return static_cast<int>(v.number); }

// cmd_bind and cmd_allow are read together: a bad cmd_bind falls back by what
// cmd_allow says. cmd_bind's row keeps its text for cmd_allow's, which comes
// after it in the table.
void applyAllow(Settings& s, const V& v) {
    // Both texts go in at once, so s.bindText must already hold cmd_bind's text. Applied in the
    // opposite order, the access would be built from whatever bindText held before, and nothing
    // would build it again afterwards.
    net::CommandAccess access = net::readCommandAccess(s.bindText, v.text);
    for (const std::string& error : access.errors) logging::logMessage(error, logging::ERROR, 0);
    // Stored even when there were errors: what a bad text leads to is settled inside
    // readCommandAccess, and this function only reports it.
    s.port.access = access;
}

// The HTTP port listens on http_bind and serves the peers of cmd_allow, whose
// row comes before its own.
void applyHttpBind(Settings& s, const V& v) {
    // Takes a copy of the finished access, so the peers are the same as on the command port. A
    // later change to s.port.access does not reach this copy.
    s.http.access = s.port.access;
    // The copied errors are about cmd_bind and cmd_allow, and applyAllow has already logged them.
    s.http.access.errors.clear();
    std::uint32_t address = 0;
    s.http.access.bindAddress = platform::parseIPv4(text::trimBlanks(v.text), &address) ? address : 0x7F000001u;
}

// At least one session per server, and no more than a server is asked to take.
constexpr int kMostSessions = 64;

// Builds the table on the first call and never frees it, so rows and pointers to them stay valid
// until the process ends, even while other statics are being destroyed. The language makes this
// first initialisation safe when threads race for it. server_sessions is bounded twice, by the 64
// in its row and by kMostSessions in its function: with only the row raised to 100, a value of 80
// would pass the check and still be stored as 64.
const std::vector<Setting>& makeTable() {
    // A row gives, in this order: key, type (which picks the check in readSetting), least, most,
    // default as text, example line, meaning in Markdown, the function that applies a value, then
    // the place of the key, the treatment of a bad value, the default as documented and the
    // matching addserver option. Rows with no function hold nullptr, so test the pointer before a
    // call. cmd_bind, cmd_allow and http_bind have to keep their order, because the functions of
    // the later ones use what the earlier ones stored.
    static const std::vector<Setting>* table = new std::vector<Setting>{
        {"debug_level", T::Number, kIntLeast, kIntMost, "9", "debug_level = 3",
         "How much is logged: 0 errors, warnings and the network start-up; 3 also each client command and its Reply "
         "and the start and stop of listening; 5 also accepted connections and completed sends; 7 also every send "
         "and receive. A negative level logs nothing at all (and makes no log file).",
         [](Settings&, const V& v) { logging::setDebugLevel(asInt(v)); }},
        {"debug_file", T::Number, 0, kIntMost, "1", "debug_file = 1",
         "1 (any number but 0) writes the hourly log file, 0 logs to the console only.",
         [](Settings&, const V& v) { logging::setFileLogging(v.number != 0); }},
        {"debug_path", T::Text, 0, 0, platform::kDefaultDebugPath, "debug_path = ./",
         "Prefix of the log file names, not a directory: give a directory with its trailing `/`. Empty: the default.",
         [](Settings&, const V& v) { logging::setDebugPath(v.text); }, SettingPlace::File, WhenBad::UseDefault,
         "`./` (Windows: `.\\`)"},
        {"cmd_port", T::Port, 1, 65535, "5001", "cmd_port = 5001",
         "TCP port of the command port. Any other value (an empty one too) is logged as an `ERROR` naming it and "
         "the service exits with status 2.",
         [](Settings& s, const V& v) { s.port.port = asInt(v); }, SettingPlace::File, WhenBad::Stop},
        {"cmd_bind", T::Address, 0, 0, "", "cmd_bind = 127.0.0.1",
         "The local IPv4 address the command port listens on; `127.0.0.1` keeps it to this machine. A bad value "
         "is an `ERROR`: the port then listens on 127.0.0.1 only, or on all interfaces when a good `cmd_allow` "
         "guards it.",
         [](Settings& s, const V& v) { s.bindText = v.text; }, SettingPlace::File, WhenBad::OwnReading, "all interfaces"},
        {"cmd_allow", T::AddressList, 0, 0, "", "cmd_allow = 127.0.0.1 192.0.2.0/24",
         "IPv4 addresses and ranges (`address/prefix`), separated by spaces (or commas), whose connections are "
         "served; every other peer is disconnected at once. A bad entry is an `ERROR` and refuses every "
         "connection.",
         applyAllow, SettingPlace::File, WhenBad::OwnReading, "empty: everyone"},
        {"cmd_deny", T::CommandWords, 0, 0, "", "cmd_deny = addserver logoff",
         "Command words, separated by spaces (or commas), matched in any letter case, that the command port "
         "refuses with `Message:command is not allowed on this port.` and a `WARNING` naming the word and the "
         "client's address; `action:NAME` refuses only the `action` lines that send the manager action `NAME` "
         "(`cmd_deny = action:Originate`). The console and `cmd` lines are never restricted. A word that names "
         "no command denies nothing; the others still count.",
         [](Settings& s, const V& v) { s.policy.denied = command::readCommandWords(v.text); }, SettingPlace::File,
         WhenBad::OwnReading, "empty: every word"},
        {"cmd_auth", T::OnOff, 0, 1, "off", "cmd_auth = off",
         "`on`: a command port connection runs nothing but `signin` and `version` until it has signed in as a "
         "user of a `[user]` section; then each line is checked against that user's `commands` and `servers`, "
         "together with `cmd_deny` (see [Security](#security)). `off`: no sign-in, every client may run every "
         "command `cmd_deny` leaves. The console and `cmd` lines are never asked. On POSIX a SIGHUP takes it again, "
         "with `cmd_auth_delay`, `cmd_auth_lockout` and the users (see [Reloading the users](#reloading-the-users)).",
         [](Settings& s, const V& v) { s.access.required = v.number == 1; }},
        {"cmd_auth_delay", T::Number, 0, 60000, "1000", "cmd_auth_delay = 1000",
         "Milliseconds after which a failed `signin` is answered.",
         [](Settings& s, const V& v) { s.access.failureDelayMs = asInt(v); }},
        {"cmd_auth_lockout", T::Number, 1, 86400, "300", "cmd_auth_lockout = 300",
         "Seconds an address is refused after five failed sign-ins within a minute (one `WARNING` with the "
         "count).",
         [](Settings& s, const V& v) { s.access.lockoutSeconds = asInt(v); }},
        {"cmd_plain", T::OnOff, 0, 1, "on", "cmd_plain = on",
         "`off`: no plain command port on `cmd_port`, only the TLS port of `cmd_tls_port` (which must then be "
         "set).",
         [](Settings& s, const V& v) { s.plainPort = v.number == 1; }},
        {"cmd_tls_port", T::Number, 0, 65535, "0", "cmd_tls_port = 0",
         "TCP port of the TLS command port (TLS 1.2 and 1.3, certificate and key from `cmd_tls_cert` and "
         "`cmd_tls_key`), beside the plain one; the same settings, limits and commands as the plain port. 0: "
         "none. A certificate or key that cannot be used is an `ERROR` and the service does not start (nor on "
         "Windows, whose build has no TLS).",
         [](Settings& s, const V& v) { s.tlsPort = asInt(v); }},
        {"cmd_tls_cert", T::Text, 0, 0, "", "cmd_tls_cert = tolvane.crt",
         "The TLS port's certificate, with the chain after it (PEM), relative to the working directory.",
         [](Settings& s, const V& v) { s.tlsCertificate = v.text; }, SettingPlace::File, WhenBad::UseDefault,
         "none"},
        {"cmd_tls_key", T::Text, 0, 0, "", "cmd_tls_key = tolvane.key",
         "The TLS port's private key (PEM, unencrypted), relative to the working directory; keep it readable by "
         "the service alone.",
         [](Settings& s, const V& v) { s.tlsKey = v.text; }, SettingPlace::File, WhenBad::UseDefault, "none"},
        {"cmd_tls_handshake_wait", T::Number, 1, kIntMost, "10000", "cmd_tls_handshake_wait = 10000",
         "Milliseconds a TLS client has to finish its handshake; then it is disconnected (a `WARNING` names its "
         "address). A client that does not speak TLS is disconnected at once, with a `WARNING`.",
         [](Settings& s, const V& v) { s.port.handshakeWaitMs = asInt(v); }},
        {"cmd_format", T::ReplyForm, 0, 1, "text", "cmd_format = text",
         "How a new connection of the command port takes its Replies and events: `text` (the manager's blocks) "
         "or `json` (one JSON object a line, see [JSON lines](#json-lines)); each connection may change it with "
         "`format`.",
         [](Settings& s, const V& v) { s.policy.json = v.number == 1; }},
        {"cmd_pause", T::Number, 0, kIntMost, "250", "cmd_pause = 250",
         "Milliseconds a client session pauses after answering the lines one receive completed; 0 for busy "
         "integrations.",
         [](Settings& s, const V& v) { s.port.pauseMs = asInt(v); }},
        {"cmd_line_wait", T::Number, 0, kIntMost, "50", "cmd_line_wait = 50",
         "Milliseconds without a further byte after which a line that has not ended is taken as a command (for "
         "clients that send no line end); 0 takes the unended tail of each receive at once.",
         [](Settings& s, const V& v) { s.port.lineWaitMs = asInt(v); }},
        {"cmd_send_wait", T::Number, 1, kIntMost, "30000", "cmd_send_wait = 30000",
         "Milliseconds a client may leave a Reply untaken; then it is disconnected (a `WARNING` names its "
         "address).",
         [](Settings& s, const V& v) { s.port.sendWaitMs = asInt(v); }},
        {"cmd_max_clients", T::Number, 1, kIntMost, "4096", "cmd_max_clients = 4096",
         "Most clients served at once; a connection past it is closed at once (one `WARNING` a minute at most, "
         "with the count refused).",
         [](Settings& s, const V& v) { s.port.maxClients = asInt(v); }},
        {"http_port", T::Number, 0, 65535, "0", "http_port = 0",
         "TCP port of the HTTP port, which answers `GET /health` and `GET /metrics` for monitoring and load "
         "balancers (see [Health check over HTTP](#health-check-over-http)); it serves the peers `cmd_allow` "
         "lets in. 0: none.",
         [](Settings& s, const V& v) { s.http.port = asInt(v); }},
        {"http_bind", T::Address, 0, 0, "127.0.0.1", "http_bind = 127.0.0.1",
         "The local IPv4 address the HTTP port listens on; `0.0.0.0` for all interfaces. A bad value is a "
         "`WARNING`, and the default applies.",
         applyHttpBind},
        {"http_request_wait", T::Number, 1, kIntMost, "5000", "http_request_wait = 5000",
         "Milliseconds an HTTP connection has to send its whole request head; then it is answered `408` and "
         "closed.",
         [](Settings& s, const V& v) { s.http.requestWaitMs = asInt(v); }},
        {"server_wait", T::Number, 1, kIntMost, "30000", "server_wait = 30000",
         "Milliseconds a command waits for the server's answer, counted from the moment its action was sent; a "
         "command that got no answer at all by then gets `no response from server.`",
         [](Settings& s, const V& v) { s.links.serverWaitMs = asInt(v); }},
        {"server_max_reply", T::Number, 1, LLONG_MAX, "16777216", "server_max_reply = 16777216",
         "The largest answer (in bytes) one command takes; a larger one ends the command with `server reply is "
         "too large.` and the link goes on.",
         [](Settings& s, const V& v) { s.links.maxReply = static_cast<std::size_t>(v.number); }},
        {"server_reconnect", T::Number, 0, kIntMost, "1000", "server_reconnect = 1000",
         "Milliseconds before the first attempt to connect a lost link again; the pause doubles after each "
         "failed attempt, up to 30 times this value. 0: a lost link stays down until `addserver` is given again.",
         [](Settings& s, const V& v) { s.links.reconnectMs = asInt(v); }},
        {"server_sessions", T::Number, 1, 64, "4", "server_sessions = 4",
         "Manager sessions the service may hold to each server. The first carries the events; the others are "
         "opened when a request would wait behind a slow one (a ringing originate, a long list) and closed "
         "after `server_session_idle`. The session that takes the outcome of `originate -async` counts while "
         "it is open. 1 keeps one session per server (and that one, when `-async` needs it).",
         [](Settings& s, const V& v) { s.links.sessions = std::max(1, std::min(asInt(v), kMostSessions)); }},
        {"server_session_idle", T::Number, 1, kIntMost, "60000", "server_session_idle = 60000",
         "Milliseconds an extra manager session (or the one of `-async` outcomes) may stay without requests "
         "before it is closed.",
         [](Settings& s, const V& v) { s.links.sessionIdleMs = asInt(v); }},
        {"[server]", T::Section, 0, 0, "", "[server]",
         "Opens a server section; at start-up it adds the server as `addserver -s <addr> -p <port> -n <name>` "
         "does, each key of the section going to the `addserver` option its row names. Any line that is no server "
         "key ends the section. A section without `addr` adds no server.",
         nullptr, SettingPlace::File, WhenBad::UseDefault, "none"},
        {"addr", T::Text, 0, 0, "", "addr = 127.0.0.1",
         "In a server section: the address of the server's manager interface (an IPv4 address or a host name); "
         "also the server's name when the section gives no `name`.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, "none", "-s"},
        {"port", T::Port, 1, 65535, "5038", "port = 5038", "In a server section: the manager interface's port.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, nullptr, "-p"},
        {"name", T::ServerName, 0, 0, "", "name = east",
         "In a server section: the server's name, which `-s` of every command takes (its address still does "
         "while no other server has it). Each server needs a name of its own: a section whose name (or, without "
         "`name`, whose `addr`) another section or `addserver` line before it took is not added, and a section "
         "with a bad name neither.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, "the `addr`", "-n"},
        {"username", T::Text, 0, 0, "", "username = admin",
         "In a server section: with `secret`, the link logs in by itself after every connect, no `cmd = login` "
         "needed.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, "none", "-u"},
        {"secret", T::Text, 0, 0, "", "secret = secret",
         "In a server section: the password for `username`, to the end of the line. Kept in memory only, never "
         "logged or shown.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, "none", "-secret"},
        {"events", T::OnOff, 0, 1, "off", "events = off",
         "In a server section with a `username`: `on` or `off`, the events switch the link sets after every "
         "login.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, nullptr, "-events"},
        {"tls", T::OnOff, 0, 1, "off", "tls = off",
         "In a server section: `on` for TLS towards the manager interface (Asterisk's TLS port, 5039 by "
         "default): every session of the link runs the handshake before it logs in. A handshake that fails (a "
         "certificate that does not pass the check among them) is an `ERROR` naming the server and the reason, "
         "once a minute at most while it lasts; the link stays down and keeps trying, never plain in its place. "
         "Windows, whose build has no TLS, refuses such a server with an `ERROR`.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, nullptr, "-tls"},
        {"tls_ca", T::Text, 0, 0, "", "tls_ca = asterisk-ca.crt",
         "In a server section with `tls = on`: the CA certificates (PEM) the server's certificate is checked "
         "against, relative to the working directory (unless it starts with `/`). A file that cannot be used is "
         "an `ERROR`, and the server is not added.",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, "the system's CA certificates", "-tlsca"},
        {"tls_verify", T::OnOff, 0, 1, "on", "tls_verify = on",
         "In a server section with `tls = on`: `on` checks the server's certificate chain and that it names the "
         "section's `addr` (a host name, or an IPv4 address); `off` takes any certificate (the link is encrypted "
         "but anyone in between may pose as the server).",
         nullptr, SettingPlace::Server, WhenBad::UseDefault, nullptr, "-tlsverify"},
        {"[user]", T::Section, 0, 0, "", "[user]",
         "Opens a user section: a user who may sign in on the command port when `cmd_auth = on`. Any line that "
         "is no user key ends the section. A section without `user` or `hash` adds no user.",
         nullptr, SettingPlace::File, WhenBad::UseDefault, "none"},
        {"user", T::UserName, 0, 0, "", "user = crm",
         "In a user section: the name `signin -u` takes (letters, digits, `.`, `-`, `_`, `@`; 64 at most). Each "
         "user needs a name of its own: a later section with a taken name is not added.",
         nullptr, SettingPlace::User, WhenBad::UseDefault, "none"},
        {"hash", T::SecretHash, 0, 0, "", "hash = pbkdf2-sha256$600000$dG9sdmFuZS1leGFtcGxlIQ==$SjcocT1EKURSu9JwmJvP1mFw8MAAMHGOQ0RPXlTv9uw=",
         "In a user section: the user's secret as `tolvane --hash-secret` prints it (a salted PBKDF2-HMAC-SHA-256 "
         "hash; the secret itself is stored nowhere). Never logged or shown.",
         nullptr, SettingPlace::User, WhenBad::UseDefault, "none"},
        {"commands", T::UserCommands, 0, 0, "", "commands = watch unwatch servers",
         "In a user section: the command words the user may run, separated by spaces (or commas); "
         "`action:NAME` for the `action` lines that send the manager action `NAME` alone; `*` for every command. "
         "`signin`, `version` and `format` need no word.",
         nullptr, SettingPlace::User, WhenBad::UseDefault, "none"},
        {"servers", T::ServerNames, 0, 0, "", "servers = east west",
         "In a user section: the names of the servers the user may reach (with `-s`, by `watch`, in the list of "
         "`servers`), separated by spaces (or commas); `*` for every server.",
         nullptr, SettingPlace::User, WhenBad::UseDefault, "none"},
        {"addserver", T::StartupLine, 0, 0, "", "addserver = -s localhost -p 5038",
         "The same as a server section, as one line of `addserver` options.", nullptr, SettingPlace::File,
         WhenBad::UseDefault, "none"},
        {"cmd", T::StartupLine, 0, 0, "", "cmd = login -s localhost -u admin -p secret",
         "A command run at start-up, before the command port opens and the console starts; its Reply is not "
         "shown. Every `cmd` line runs, in file order, with the server lines, so the first clients find every "
         "server added.",
         nullptr, SettingPlace::File, WhenBad::UseDefault, "none"},
    };
    return *table;
}

// Decimal digits with an optional minus sign, spaces around them allowed.
enum class NumberText { NotANumber, Fits, TooLarge };

// Trims the spaces, checks that the rest is digits, and compares it as text with the 64-bit limit
// before any conversion, so the conversion cannot overflow. *number is written only for Fits; in
// the other two cases the caller's value stays. Tabs are not trimmed, so a text with one is
// NotANumber.
NumberText readWholeNumber(std::string_view value, long long* number) {
    const std::size_t from = value.find_first_not_of(' ');
    const std::size_t to = value.find_last_not_of(' ');
    // Empty, or nothing but spaces. Leaving here also guarantees at least one character for the
    // digits[0] below.
    if (from == std::string_view::npos) return NumberText::NotANumber;
    // For " 42 " from is 1 and to is 2, so the length is 2 + 1 - 1 = 2 and digits is "42".
    const std::string_view digits = value.substr(from, to + 1 - from);
    std::string_view magnitude = digits[0] == '-' ? digits.substr(1) : digits;
    // A lone "-" leaves an empty magnitude. "+3", "1.5", "4 2" and "--2" each leave a character
    // that is no digit.
    if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos) {
        return NumberText::NotANumber;
    }
    while (magnitude.size() > 1 && magnitude[0] == '0') magnitude.remove_prefix(1);
    // 64 bits hold 19 digits up to 9223372036854775807 (one more below zero).
    constexpr std::string_view kMost = "9223372036854775807";
    const std::string_view most = digits[0] == '-' ? std::string_view("9223372036854775808") : kMost;
    // Without leading zeros the longer number is the larger, and at equal length the order of the
    // texts is the order of the numbers. 9223372036854775808 has 19 digits like the limit but
    // sorts after it, so it is TooLarge; with a minus sign it equals its own limit and fits. The
    // zeros have to go first, or a 1 behind twenty zeros would count as too long.
    if (magnitude.size() > most.size() || (magnitude.size() == most.size() && magnitude > most)) {
        return NumberText::TooLarge;
    }
    *number = text::readNumber(digits);
    return NumberText::Fits;
}

// Changes only A to Z and does not depend on the locale, as std::tolower would. Other bytes, those
// of UTF-8 letters among them, pass through as they are.
std::string lowerCase(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// "on" words and "off" words of an OnOff value.
int readOnOff(std::string_view value) {
    // Nothing is trimmed, so the whole value has to be one of the words: "Yes" gives 1 and "0"
    // gives 0, while "yes " with its trailing space, or an empty value, matches neither list and
    // ends as -1.
    const std::string word = lowerCase(value);
    for (const char* on : {"on", "yes", "true", "1"}) {
        if (word == on) return 1;
    }
    for (const char* off : {"off", "no", "false", "0"}) {
        if (word == off) return 0;
    }
    return -1;
}

// Gives the tail of a problem text. For the value maybe it is a colon, a space and the value in
// double quotes; with show false it is empty, so the message still reads as a whole but does not
// repeat what was typed.
std::string quotedIf(bool show, std::string_view value) {
    return show ? ": \"" + std::string(value) + "\"" : std::string();
}

// Checks an addserver or cmd line without running it and adds at most one problem to found. The
// result is whether found is empty, so it speaks of this line alone only when the caller passes an
// empty list.
bool checkStartupLine(const Setting& setting, std::string_view value, std::vector<std::string>& found) {
    // addserver and cmd are the two rows of type StartupLine, so any other key is taken for cmd
    // from here on. A third such row would need a branch of its own.
    if (std::string_view(setting.key) == "addserver") {
        const command::CommandSpec* entry = command::findCommand("addserver");
        // The line is split by the option list of the addserver command itself, so the check knows
        // the same options as the command. When the catalogue has no such entry, a default
        // OptionValues stands in and no null pointer is followed.
        const command::OptionValues options =
            entry != nullptr ? command::readOptions(*entry, value, true) : command::OptionValues();
        // The address is checked first because it doubles as the name when -n is absent or empty.
        // With "-s localhost -n east" the name tested next is east; with "-s localhost" alone it
        // is localhost, which then has to pass as a server name.
        if (options.text("-s").empty()) {
            found.emplace_back("addserver has no server address (-s)");
        } else if (!ami::validServerName(options.text("-n").empty() ? options.text("-s") : options.text("-n"))) {
            found.emplace_back("addserver's server name is not valid (letters, digits, '.', '-' and '_')");
        }
        return found.empty();
    }
    // A cmd line is never quoted: its rest may hold a password, and so may a
    // word that was meant to be an option.
    const std::string word = text::firstWord(value);
    // Only the first word is looked at. A known command with wrong or missing options passes here,
    // so a good result does not mean that the command will succeed.
    if (word.empty()) {
        found.emplace_back("cmd has no command");
    } else if (command::findCommand(word) == nullptr) {
        found.emplace_back("cmd runs an unknown command");
    }
    return found.empty();
}

}  // namespace

// Hands out the one table by reference, so pointers to rows taken from different calls can be
// compared and kept.
const std::vector<Setting>& settingsTable() { return makeTable(); }

// Searches from the top, ignoring letter case, and returns null for an unknown key. The key has to
// come without blanks around it, and a section heading with its brackets: "[server]" is found,
// "server" is not. The place of a key plays no part in the search, so one key text cannot serve
// two kinds of section; "port" gives the server row wherever it was written.
const Setting* findSetting(std::string_view key) {
    for (const Setting& setting : settingsTable()) {
        if (text::equalsIgnoreCase(key, setting.key)) return &setting;
    }
    return nullptr;
}

// Checks value by the row's type and returns true when nothing was wrong. It applies nothing; that
// is left to the row's function. *out is set only on success, so a default already in it survives
// a bad value, and problems are added behind those the list holds. Either pointer may be null, for
// a caller that wants only the verdict. showValue decides whether messages may repeat the value,
// but some types never show it whatever the caller asks.
bool readSetting(const Setting& setting, std::string_view value, SettingValue* out,
                 std::vector<std::string>* problems, bool showValue) {
    // Collected apart from *problems, because the verdict must rest on this value alone and the
    // caller's list may already hold problems of earlier lines.
    std::vector<std::string> found;
    SettingValue read;
    // Kept for each type just as it came, blanks included. Functions of text rows work from this
    // copy and do their own parsing; those of number and switch rows use read.number.
    read.text = std::string(value);
    const std::string key = setting.key;
    switch (setting.type) {
        case T::Number: {
            long long number = 0;
            // TooLarge leaves number at 0, which lies within the limits of many rows. That is why
            // the kind is tested along with the limits below: otherwise thirty nines for
            // cmd_pause, whose least is 0, would pass as 0.
            const NumberText kind = readWholeNumber(value, &number);
            if (kind == NumberText::NotANumber) {
                found.push_back(key + " is not a number" + quotedIf(showValue, value));
            } else if (kind == NumberText::TooLarge || number < setting.least || number > setting.most) {
                // For cmd_auth_lockout with the value 0 this reads: cmd_auth_lockout is out of
                // range (1 to 86400): 0.
                found.push_back(key + " is out of range (" + text::toText(setting.least) + " to " +
                                text::toText(setting.most) + ")" + (showValue ? ": " + std::string(value) : ""));
            }
            read.number = number;
            break;
        }
        case T::Port: {
            int port = 0;
            // The limits come from readPortNumber, not from the row. Changing least or most of a
            // Port row therefore does not change which ports are accepted.
            if (!readPortNumber(value, &port)) {
                found.push_back(key + " is not a port number (1 to 65535)" + quotedIf(showValue, value));
            }
            read.number = port;
            break;
        }
        case T::ReplyForm: {
            const int named = command::readReplyForm(value);
            if (named < 0) found.push_back(key + " is neither text nor json" + quotedIf(showValue, value));
            // Brings the result down to 0 or 1, the two values the function of cmd_format tells
            // apart. The 0 stored for an unknown word goes nowhere, since the problem just
            // recorded keeps read from the caller.
            read.number = named == 1 ? 1 : 0;
            break;
        }
        case T::OnOff: {
            const int on = readOnOff(value);
            if (on < 0) found.push_back(key + " is neither on nor off" + quotedIf(showValue, value));
            // May be -1 here. It does not reach *out, because found then holds a problem; the row
            // functions can rely on 0 or 1.
            read.number = on;
            break;
        }
        // cmd_bind gets its errors from readCommandAccess, the same reader applyAllow uses, with
        // an empty text in place of cmd_allow. Any other key of this type is only tried as an IPv4
        // address: the parsed number is dropped, and applyHttpBind parses the kept text once more.
        case T::Address:
            if (key == "cmd_bind") {
                found = net::readCommandAccess(value, "").errors;
            } else if (std::uint32_t address = 0; !platform::parseIPv4(text::trimBlanks(value), &address)) {
                found.push_back(key + " is not an IPv4 address" + quotedIf(showValue, value));
            }
            break;
        case T::AddressList:
            // The counterpart of the cmd_bind check: here the bind text is left empty, so that
            // this row is judged without the other. applyAllow reads both together later.
            found = net::readCommandAccess("", value).errors;
            break;
        case T::CommandWords: {
            // The words are not shown: a login pasted here would show its password.
            const std::vector<std::string> words = command::readCommandWords(value);
            // Goes on after a bad word, so one pass names all of them. They are told by position,
            // counted from 1: if the second of three words is wrong, the message says word 2.
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (!command::deniableWord(words[i])) {
                    found.push_back(key + ": word " + text::toText(static_cast<unsigned long long>(i) + 1) +
                                    " names no command");
                }
            }
            break;
        }
        case T::StartupLine:
            // The returned bool is not needed, as found started empty and now says the same.
            checkStartupLine(setting, value, found);
            break;
        case T::ServerName:
            // Empty: no name of its own (the address is its name).
            if (!value.empty() && !ami::validServerName(value)) {
                found.push_back(key + " is not a server name (letters, digits, '.', '-' and '_')" +
                                quotedIf(showValue, value));
            }
            break;
        case T::UserName:
            // Empty: not given (the section then adds no user).
            if (!value.empty() && !command::validUserName(value)) {
                found.push_back(key + " is not a user name (letters, digits, '.', '-', '_', '@'; 64 at most)" +
                                quotedIf(showValue, value));
            }
            break;
        case T::SecretHash:
            // Never shown: a secret pasted here by mistake stays unseen.
            if (!value.empty() && !command::validSecretHash(value)) {
                found.push_back(key + " is not a hash of tolvane --hash-secret");
            }
            break;
        case T::UserCommands: {
            const std::vector<std::string> words = command::readNameList(value);
            for (std::size_t i = 0; i < words.size(); ++i) {
                // The star stands for every command and is accepted before deniableWord is asked.
                // It may also stand beside other words. The check is otherwise the one of
                // cmd_deny, so a word that can be denied there can be granted here.
                if (words[i] != "*" && !command::deniableWord(words[i])) {
                    found.push_back(key + ": word " + text::toText(static_cast<unsigned long long>(i) + 1) +
                                    " names no command");
                }
            }
            break;
        }
        case T::ServerNames: {
            const std::vector<std::string> names = command::readNameList(value);
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Checks the form of a name only. A well-formed name that belongs to no configured
                // server passes, as the servers are not known at this point.
                if (names[i] != "*" && !ami::validServerName(names[i])) {
                    found.push_back(key + ": name " + text::toText(static_cast<unsigned long long>(i) + 1) +
                                    " is not a server name");
                }
            }
            break;
        }
        // Any text is good for these two types, an empty one too. The switch has no default, so a
        // type added to SettingType without a case here would be accepted unchecked in the same
        // way; compilers can warn about the gap as long as no default is added.
        case T::Text:
        case T::Section:
            break;
    }
    if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
    // read is moved from here, so nothing after this line may use it. found is still intact and
    // gives the result.
    if (found.empty() && out != nullptr) *out = std::move(read);
    return found.empty();
}

// Builds the documentation from the rows readSetting checks against, in table order, so a new row
// or a changed number limit shows up without further work. The texts are inserted as they are: a
// vertical bar or a line break in a key's example or meaning would break its table row.
std::string renderSettingsTable() {
    // Words the type column. Only Number takes its limits from the row; the range of Port is
    // written out, just as the check of a port does not look at the row.
    const auto typeText = [](const Setting& s) -> std::string {
        switch (s.type) {
            case T::Number:
                return "number, " + text::toText(s.least) + " to " + text::toText(s.most);
            case T::Port: return "port, 1 to 65535";
            case T::Text: return "text";
            case T::Address: return "IPv4 address";
            case T::AddressList: return "IPv4 addresses and ranges";
            case T::CommandWords: return "command words";
            case T::OnOff: return "`on` or `off`";
            case T::ServerName: return "name: letters, digits, `.`, `-`, `_`";
            case T::ReplyForm: return "`text` or `json`";
            case T::Section: return "section";
            case T::UserName: return "name: letters, digits, `.`, `-`, `_`, `@`";
            case T::SecretHash: return "hash";
            case T::UserCommands: return "command words, `action:NAME`, `*`";
            case T::ServerNames: return "server names, `*`";
            case T::StartupLine: return "start-up line";
        }
        // Each type used in the table has a case above, so a question mark in the output means
        // that a type was added without its wording. The line also gives the lambda a result on
        // every path.
        return "?";
    };
    std::string out =
        "| Key | Default | Example | Type | Meaning |\n"
        "|---|---|---|---|---|\n";
    for (const Setting& s : settingsTable()) {
        // shownDefault replaces the real default where that would print an empty or unclear cell:
        // cmd_allow shows "empty: everyone", while cmd_pause has none and shows its 250. A row
        // without shownDefault needs a non-null initial, since a string is built from it.
        const std::string shown = s.shownDefault != nullptr ? s.shownDefault : std::string(s.initial);
        // The cells have to follow the order of the header above. For cmd_auth_delay they are the
        // key, 1000, the line cmd_auth_delay = 1000, "number, 0 to 60000" and the meaning.
        out += "| `" + std::string(s.key) + "` | " + shown + " | `" + s.example + "` | " + typeText(s) + " | " +
               s.meaning + " |\n";
    }
    return out;
}

}  // namespace app
