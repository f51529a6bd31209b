// The command catalogue: every command word of the service described as data
// (options and their kinds, required options with their failure Replies, the
// manager action and how the option values reach its builder). One piece of
// code, runCommand, carries out any of them.
#pragma once

#include <string>
#include <vector>

#include "ami/exchange.h"

namespace command {

enum class OptionKind { Text, Number, Flag };

struct OptionSpec {
    const char* word;
    OptionKind kind;
    const char* initial;  // the slot's value before the loop: "" or "0"
    const char* meaning;
};

// The option values of one command line, looked up by option word.
class OptionValues {
public:
    OptionValues(const std::vector<OptionSpec>& options, const std::vector<std::string>& slots)
        : options_(options), slots_(slots) {}
    const std::string& text(const char* word) const;
    int number(const char* word) const;
    bool flag(const char* word) const;

private:
    const std::vector<OptionSpec>& options_;
    const std::vector<std::string>& slots_;
};

enum class TestKind {
    AnyEmpty,        // fails when any of the options is empty
    AllEmpty,        // fails when all of the options are empty
    GivenThenEmpty,  // fails when the first option is given and the second is empty
};

struct RequiredTest {
    TestKind kind;
    std::vector<const char*> options;
    const char* message;  // goes into "Response:Failure\r\nMessage:" + message + "\r\n\r\n"
};

using BuilderCall = void (*)(const OptionValues& values, ami::ActionResult& result, ami::ServerLink& link);

struct CommandSpec {
    const char* word;
    std::vector<OptionSpec> options;       // "-s" is implied for every server command
    std::vector<RequiredTest> required;    // tested in this order
    const char* action;                    // the manager action it sends, "" for none
    bool list;                             // the answer is an event list
    BuilderCall call;                      // null: answered by the service itself
    const char* summary;
    const char* example;
};

// Every command word, in the dispatcher's order of comparison.
const std::vector<CommandSpec>& catalogue();
const CommandSpec* findCommand(const std::string& word);

std::string failureReply(const std::string& message);

// Runs a command of the catalogue over its argument text and returns the Reply.
std::string runCommand(const CommandSpec& entry, std::string arguments);

}  // namespace command
