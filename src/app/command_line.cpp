/*
 * Turns the program's arguments into one action and an exit status: print a text, hash a secret,
 * check config.txt or run the service. parseCommandLine() only records what was asked, and
 * runMain() then picks the first action that applies, in a fixed order. An argument error comes
 * before all of them, and the working directory is changed just before the two actions that depend
 * on it.
 */
#include "app/command_line.h"

#include <fstream>
#include <iostream>

#include "app/config.h"
#include "app/lifecycle.h"
#include "command/help.h"
#include "command/users.h"
#include "platform/platform.h"
#include "version/version.h"

namespace app {

namespace {

const char* const kDirFlag = "--dir";

// Checks config.txt in the working directory and prints each problem.
int checkConfigFile() {
    const std::string path = workingDirectoryPath("config.txt");
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        std::cout << path << ": cannot be read\n";
        return kExitFailure;
    }
    // Problems carry the short name, as in "config.txt:12: ...", while the messages here about the
    // file as a whole show its full path.
    const std::vector<std::string> problems = checkConfig(file, "config.txt");
    for (const std::string& problem : problems) std::cout << problem << "\n";
    // Any problem gives status 1, also one that applySettings() merely logs as a warning when the
    // service starts.
    if (!problems.empty()) return kExitFailure;
    std::cout << path << ": no problems found\n";
    return kExitOk;
}

// Reads a secret from standard input (unseen at a terminal) and prints the
// line a [user] section takes.
int hashSecret() {
    // The prompt and the messages go to standard error, so that standard output holds nothing but
    // the hash line and can be redirected. Without a terminal there is no prompt.
    if (platform::stdinIsTerminal()) std::cerr << "Secret (not shown): " << std::flush;
    std::string secret;
    const bool read = platform::readSecretLine(&secret);
    if (platform::stdinIsTerminal()) std::cerr << "\n";
    // An empty secret is refused just like a failed read, before any hash is made.
    if (!read || secret.empty()) {
        std::cerr << "tolvane: no secret was given\n";
        return kExitFailure;
    }
    const std::string hash = command::makeSecretHash(secret);
    // An empty hash is taken as failure; printing it would give a hash line without a value.
    if (hash.empty()) {
        std::cerr << "tolvane: the system's cryptographic library failed\n";
        return kExitFailure;
    }
    // The space before "=" matters: readConfig() reports a key that has "=" joined to it.
    std::cout << "hash = " << hash << "\n";
    return kExitOk;
}

}  // namespace

std::string usageText() {
    // Written by hand, not built from the parser: a new flag in parseCommandLine() or a changed
    // kExit constant has to be entered here too. It serves both --help and the message after an
    // argument error.
    return "Usage: tolvane [--dir DIR] [--check-config]\n"
           "       tolvane --hash-secret\n"
           "       tolvane --help | --help-commands | --version\n"
           "\n"
           "Drives Asterisk servers over their manager interface for simple text clients.\n"
           "Without flags it starts in the current directory, which holds config.txt and help.txt.\n"
           "\n"
           "  --dir DIR        use DIR as the working directory (config.txt, help.txt, log files)\n"
           "  --check-config   read config.txt, print each problem with its line number,\n"
           "                   exit 0 when there is none and 1 otherwise; starts nothing\n"
           "  --hash-secret    read a secret from standard input (not shown at a terminal) and\n"
           "                   print the hash line of a [user] section; starts nothing\n"
           "  --version        print the version and exit\n"
           "  --help           print this text and exit\n"
           "  --help-commands  print the command list (what help.txt holds) and exit\n"
           "\n"
           "Exit statuses: 0 stopped by quit or SIGTERM; 1 the command port cannot listen,\n"
           "DIR cannot be entered or config.txt has problems (--check-config); 2 arguments\n"
           "not understood or a cmd_port that is no port number. See tolvane(8).\n";
}

// Flags may come in any order and be combined; giving one of the plain switches twice changes
// nothing. The loop ends at the first error, so only that one is reported.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool dirGiven = false;
    for (std::size_t i = 0; i < arguments.size() && line.error.empty(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help") {
            line.help = true;
        } else if (argument == "--help-commands") {
            line.helpCommands = true;
        } else if (argument == "--version") {
            line.version = true;
        } else if (argument == "--check-config") {
            line.checkConfig = true;
        } else if (argument == "--hash-secret") {
            line.hashSecret = true;
        } else if (argument == kDirFlag || argument.rfind("--dir=", 0) == 0) {
            std::string value;
            if (argument == kDirFlag) {
                // The flag is the last argument, so there is no value to take.
                if (i + 1 == arguments.size()) {
                    line.error = "--dir needs a directory";
                    break;
                }
                // Takes the next argument whatever it looks like, and moves the index past it so
                // that it is not read as a flag: "--dir --help" names a directory called "--help".
                value = arguments[++i];
            } else {
                // 6 is the length of "--dir=": "--dir=/srv/pbx" gives "/srv/pbx".
                value = argument.substr(6);
            }
            // Reached by "--dir=" or by an empty argument after "--dir". It must be an error,
            // because an empty directory in CommandLine means that none was given.
            if (value.empty()) {
                line.error = "--dir needs a directory";
            } else if (dirGiven) {
                line.error = "--dir is given twice";
            }
            // Also set after an error, which does no harm: runMain() returns on the error before
            // it looks at the directory.
            line.directory = value;
            dirGiven = true;
        } else {
            line.error = "unknown argument: " + argument;
        }
    }
    return line;
}

int runMain(int argc, char** argv) {
    // First of all: the process will hold manager secrets.
    const bool noCoreDumps = platform::forbidCoreDumps();
    std::vector<std::string> arguments;
    // Starts at 1, as argv[0] is the program name and would be refused as an unknown argument.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    // Checked before any flag is acted on: "--help --bogus" prints the error and the usage to
    // standard error and exits with 2.
    if (!line.error.empty()) {
        std::cerr << "tolvane: " << line.error << "\n" << usageText();
        return kExitUsage;
    }
    // From here the order of the tests decides between combined flags, not their order on the
    // command line: "--version --help" prints the usage.
    if (line.help) {
        std::cout << usageText();
        return kExitOk;
    }
    if (line.helpCommands) {
        std::cout << command::renderHelp();
        return kExitOk;
    }
    if (line.version) {
        std::cout << "tolvane " << TOLVANE_VERSION << "\n";
        return kExitOk;
    }
    // Stands before the change of directory, so a --dir given along with it is neither entered nor
    // checked.
    if (line.hashSecret) return hashSecret();
    if (!line.directory.empty()) {
        int error = 0;
        // Must come before the check below, since workingDirectoryPath() builds its paths from the
        // process's current directory.
        if (!platform::changeDirectory(line.directory, &error)) {
            std::cerr << "tolvane: cannot enter the directory " << line.directory << ": "
                      << platform::errorText(error) << "\n";
            return kExitFailure;
        }
    }
    if (line.checkConfig) return checkConfigFile();
    // Whether core dumps could be forbidden is handed on to the service; the actions above do not
    // report it.
    return runService(noCoreDumps);
}

}  // namespace app
