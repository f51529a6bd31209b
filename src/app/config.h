// config.txt: read once at start-up into ConfigLines, settings applied, and
// the start-up lines (servers and commands) run.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The normalised entries of config.txt, in file order.
std::vector<std::string>& configLines();

// Reads config.txt-style text into entries: "key value" for each key line,
// "addserver -s a -p n" for each [server] section.
std::vector<std::string> parseConfig(std::istream& file);
// The entries of the named file in the working directory; empty when it cannot be opened.
std::vector<std::string> loadConfig(const std::string& fileName);
// Reads the next line, whole, without its LF (and a CR before it). False at
// the end of the file when nothing was read.
bool readConfigLine(std::istream& file, std::string& line);
// The rest of the first entry whose first word equals the key, or "".
std::string getConfigValue(const std::string& key, const std::vector<std::string>& lines);

// A port number: decimal digits (spaces around them allowed), 1 to 65535.
bool readPortNumber(std::string_view text, int* port);

// Applies the settings of configLines(). A bad cmd_port is logged as an ERROR
// and leaves the command port at 0: the service must not start.
void applySettings();
void setCommandPort(int port);
void runStartupLines();

// The problems of config.txt-style text, one line each in file order:
// "<name>:<line>: <what is wrong>". Unknown keys, numbers that are not
// numbers or out of range, bad cmd_port, cmd_bind, cmd_allow and cmd_deny
// values, server sections without addr, cmd lines with an unknown command
// word. Secrets (a section's secret, the rest of a cmd line) are never shown.
std::vector<std::string> checkConfig(std::istream& file, const std::string& name);

// Joins the working directory and a file name.
std::string workingDirectoryPath(const std::string& fileName);

}  // namespace app
