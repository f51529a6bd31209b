// config.txt: read once, in one pass by the settings table, into the entries
// the service runs on and the problems --check-config prints (and start-up
// logs); then the settings are applied and the start-up lines (servers and
// commands) run.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "command/users.h"

#include "app/settings.h"

namespace app {


// Reads the next line, whole, without its LF (and a CR before it). False at
// the end of the file when nothing was read.
bool readConfigLine(std::istream& file, std::string& line);

// A port number: decimal digits (spaces around them allowed), 1 to 65535.
bool readPortNumber(std::string_view text, int* port);

// One problem of config.txt: its line number (from 1) and what is wrong. The
// text never holds a value of a [server] section, of a cmd line or of a line
// that is not "key = value", and no control byte.
struct ConfigProblem {
    int line = 0;
    std::string text;
    // On a line of a [user] section (or a user key out of one) or of a
    // cmd_auth key: a reload of the users does not go by a file with one.
    bool signIn = false;
};

// config.txt-style text as read in one pass.
//
// entries: "key value" for each key line outside a section (first word and
// the text after "="), "addserver <options>" for each [server] section: each
// server key's value goes to the addserver option its row names, in the
// options' order (a value that fails its row's check is left out, so that
// the default applies). Server keys outside a section belong to no server and
// are left out. Comments and blank lines are dropped; a UTF-8 byte-order mark
// at the start is skipped.
//
// problems, in file order: lines that are not "key = value", unknown keys,
// keys set twice, values that fail their check in the settings table, server
// keys outside a section, sections that name no server (no addr), addserver
// lines without -s, cmd lines with an unknown command word, bad server names,
// and servers whose name (name, else addr) a server before them has: such a
// server (and one with a bad name) gives no entry. Any line that is no
// server key ends a section, for the check as for the service.
//
// users: the [user] sections that add a user (a name, a hash of the right
// form, a name no section before took).
struct ConfigFile {
    std::vector<std::string> entries;
    std::vector<ConfigProblem> problems;
    std::vector<command::User> users;
    bool missing = false;  // loadConfig could not open the file
};
ConfigFile readConfig(std::istream& file);

// Reads the named file in the working directory; nothing when it cannot be
// opened.
ConfigFile loadConfig(const std::string& fileName);

// The settings of the entries by the settings table: a key that is not set,
// or whose value fails its check, gets the table's default (the logger's
// settings are applied to the logger at once). Then logs each problem as a
// WARNING "config.txt:<line>: <text>". A bad cmd_port is logged as an ERROR
// and leaves the port at 0: the service must not start.
Settings applySettings(const ConfigFile& config);

// The sign-in settings alone (cmd_auth, cmd_auth_delay, cmd_auth_lockout, and
// the users), by the same rows as applySettings, with nothing logged or
// applied elsewhere: what a reload takes.
command::Access accessSettings(const ConfigFile& config);

// The problems of readConfig as lines "<name>:<line>: <what is wrong>".
std::vector<std::string> checkConfig(std::istream& file, const std::string& name);

// Joins the working directory and a file name (a path from the root stands as it is).
std::string workingDirectoryPath(const std::string& fileName);

}  // namespace app
