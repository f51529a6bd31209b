// The service's command line: flags read before anything starts.
#pragma once

#include <string>
#include <vector>

namespace app {

struct CommandLine {
    bool help = false;         // --help: the usage, then exit 0
    bool helpCommands = false; // --help-commands: the command list (help.txt), then exit 0
    bool version = false;      // --version: the version, then exit 0
    bool checkConfig = false;  // --check-config: report config.txt's problems, start nothing
    bool hashSecret = false;   // --hash-secret: read a secret, print the hash line for a [user] section
    std::string directory;     // --dir DIR: the working directory; empty: the current one
    std::string error;         // not empty: the arguments are not understood (exit 2)
};

// Reads the arguments after the program name. Pure.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The text --help prints.
std::string usageText();

// Exit statuses of the process.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command port cannot listen, a directory or config.txt problem
constexpr int kExitUsage = 2;    // arguments not understood, or a cmd_port that is no port

// The whole process: flags, then the check or the service. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace app
