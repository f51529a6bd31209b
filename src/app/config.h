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
// "addserver -s a -p n" for each [server] section (a port or events value
// that fails its check is left out). A UTF-8 byte-order mark is skipped.
std::vector<std::string> parseConfig(std::istream& file);
// The entries of the named file in the working directory; empty when it
// cannot be opened. Its problems go to configProblems().
std::vector<std::string> loadConfig(const std::string& fileName);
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
};

// The problems loadConfig found in the file it read, in file order.
std::vector<ConfigProblem>& configProblems();

// Applies the settings of configLines() by the settings table: a key that is
// not set, or whose value fails its check, gets the table's default. Then logs
// each of configProblems() as a WARNING "config.txt:<line>: <text>". A bad
// cmd_port is logged as an ERROR and leaves the command port at 0: the
// service must not start.
void applySettings();

// The problems of config.txt-style text in file order: lines that are not
// "key = value", unknown keys, keys set twice, values that fail their check in
// the settings table, server keys outside a section, sections without addr,
// addserver lines without -s, cmd lines with an unknown command word.
std::vector<ConfigProblem> checkConfigLines(std::istream& file);
// The same as lines "<name>:<line>: <what is wrong>".
std::vector<std::string> checkConfig(std::istream& file, const std::string& name);

// Joins the working directory and a file name.
std::string workingDirectoryPath(const std::string& fileName);

}  // namespace app
