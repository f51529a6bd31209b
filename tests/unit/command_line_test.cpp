// The service's flags as parseCommandLine reads them, and the word list of
// cmd_deny as the command port keeps it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "command/policy.h"

namespace {

// Checks two small readers: parseCommandLine, which turns the service's flag words into a
// CommandLine, and readCommandWords with wordDenied, which turn a cmd_deny value into a word list
// and look a command up in it. Each row of the flag table holds the words given, the flags and
// directory expected, and the error text. The loop compares the error first and goes on to the
// rest only where no error is expected.
struct FlagCase {
    std::vector<std::string> arguments;
    bool help;
    bool version;
    bool check;
    std::string directory;
    std::string error;
};

TEST(CommandLine, ReadsTheFlags) {
    const std::vector<FlagCase> cases = {
        {{}, false, false, false, "", ""},
        {{"--help"}, true, false, false, "", ""},
        {{"--version"}, false, true, false, "", ""},
        {{"--check-config"}, false, false, true, "", ""},
        {{"--dir", "/etc/tolvane"}, false, false, false, "/etc/tolvane", ""},
        {{"--dir=/etc/tolvane", "--check-config"}, false, false, true, "/etc/tolvane", ""},
        {{"--dir", "--check-config"}, false, false, false, "--check-config", ""},  // the next word is the value
        {{"--dir"}, false, false, false, "", "--dir needs a directory"},
        {{"--dir="}, false, false, false, "", "--dir needs a directory"},
        {{"--dir", "a", "--dir", "b"}, false, false, false, "b", "--dir is given twice"},
        {{"-c", "/etc/tolvane.conf"}, false, false, false, "", "unknown argument: -c"},
        {{"--HELP"}, false, false, false, "", "unknown argument: --HELP"},
        {{"--help", "extra"}, true, false, false, "", "unknown argument: extra"},
        {{""}, false, false, false, "", "unknown argument: "},
    };
    for (const FlagCase& c : cases) {
        const app::CommandLine line = app::parseCommandLine(c.arguments);
        std::string shown;
        for (const std::string& a : c.arguments) shown += "[" + a + "]";
        EXPECT_EQ(line.error, c.error) << shown;
        // A row with an error is done here: for --dir a --dir b the directory "b" in the row is
        // not compared.
        if (!c.error.empty()) continue;
        EXPECT_EQ(line.help, c.help) << shown;
        EXPECT_EQ(line.version, c.version) << shown;
        EXPECT_EQ(line.checkConfig, c.check) << shown;
        EXPECT_EQ(line.directory, c.directory) << shown;
        EXPECT_FALSE(line.helpCommands) << shown;
    }
    EXPECT_TRUE(app::parseCommandLine({"--help-commands"}).helpCommands);
    // The first word is good, so the error has to come from the second: a flag one letter short is
    // refused, not taken as an abbreviation.
    EXPECT_EQ(app::parseCommandLine({"--help-commands", "--help-command"}).error, "unknown argument: --help-command");
}

TEST(CommandLine, DeniedWordsInAnyCase) {
    // Spaces, tabs and commas separate words, and a run of them gives no empty word: the tail
    // after ping adds nothing.
    EXPECT_EQ(command::readCommandWords(" addserver,logoff\tping  ,, "),
              (std::vector<std::string>{"addserver", "logoff", "ping"}));
    EXPECT_TRUE(command::readCommandWords("").empty());
    const command::PortPolicy policy{command::readCommandWords("AddServer logoff")};
    EXPECT_TRUE(command::wordDenied(policy, "addserver"));
    EXPECT_TRUE(command::wordDenied(policy, "ADDSERVER"));
    EXPECT_TRUE(command::wordDenied(policy, "LogOff"));
    EXPECT_FALSE(command::wordDenied(policy, "ping"));
    // The whole word has to match, so the beginning of a denied word is not denied.
    EXPECT_FALSE(command::wordDenied(policy, "addserve"));
    EXPECT_FALSE(command::wordDenied(policy, ""));
    EXPECT_FALSE(command::wordDenied(command::PortPolicy(), "addserver"));
}

}  // namespace
