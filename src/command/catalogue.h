// The command catalogue: every command word of the service described as data
// (options and their kinds, required options with their failure Replies, the
// manager action with its fields in order and when each is left out). One
// piece of code, runCommand, carries out any of them, and one, frameAction,
// frames any action.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace command {

enum class OptionKind { Text, Number, Flag, Rest };  // Rest: the rest of the line, spaces and all

struct OptionSpec {
    const char* word;
    OptionKind kind;
    const char* initial;  // the slot's value before the loop: "" or a number
    const char* meaning;
    bool secret = false;      // its value is never logged
    bool configOnly = false;  // taken from config.txt lines only, never from a client
};

// The option values of one command line, by option word.
struct OptionValues {
    std::vector<std::string> words;
    std::vector<std::string> values;

    // The value of an option word; "" for a word that is not there.
    const std::string& text(const char* word) const;
    int number(const char* word) const;  // the text read as the service reads numbers
    bool flag(const char* word) const;   // number != 0
    void set(const char* word, std::string value);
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

// When a field line is written.
enum class FieldWhen {
    Always,
    Given,        // the option's text is not empty
    NonZero,      // the option's number, in the field's form, is not 0
    Set,          // the flag is set
    AllGiven,     // the option and every option of `with` are not empty
    KnownFormat,  // the text is wav, gsm or mp3 (any case)
};

// How the option's value is written.
enum class FieldForm {
    Text,       // as given
    Int,        // the number, signed 32 bits
    Unsigned16, // the number taken modulo 2^16
    Unsigned32, // the number taken modulo 2^32
    OnOff,      // "ON" when the number is not 0, else "OFF"
    ZeroOne,    // "1" when the flag is set, else "0"
    True,       // "true"
    OneIfZero,  // the number modulo 2^32, "1" in place of 0
};

struct FieldSpec {
    const char* name;   // as the server spells it, without ": "
    const char* from;   // the option word, or "=text" for a constant
    FieldWhen when = FieldWhen::Always;
    FieldForm form = FieldForm::Text;
    std::vector<const char*> with = {};  // AllGiven: the other options that must be given
};

struct CommandSpec;
// A command the service answers itself, from its parsed options.
using LocalAnswer = std::string (*)(const CommandSpec& entry, const OptionValues& values);

struct CommandSpec {
    const char* word;
    std::vector<OptionSpec> options;     // "-s" is implied for every server command
    std::vector<RequiredTest> required;  // tested in this order
    const char* action;                  // the manager action it sends, "" for none
    bool list;                           // the answer is an event list
    std::vector<FieldSpec> fields;       // the action's field lines, in order
    LocalAnswer local;                   // answered by the service itself (no action)
    const char* summary;
    const char* example;
};

// Every command word, in the dispatcher's order of comparison.
const std::vector<CommandSpec>& catalogue();
// The entry of a command word (any case), or null.
const CommandSpec* findCommand(const std::string& word);
// A command that sends an action to a server (and so takes "-s").
bool isServerCommand(const CommandSpec& entry);

std::string failureReply(const std::string& message);

// One thing the option loop read from the argument text: a word (an option
// word or one it skipped) or an option's value, quotes included.
struct OptionRead {
    std::size_t start = 0;
    std::size_t end = 0;
    bool value = false;
    const OptionSpec* option = nullptr;  // the option the word names or the value is for; null for "-s"
};

// Reads the option words of an entry from argument text (with "-s" for server
// commands), up to the first CR or LF; withConfigOnly also takes the options
// only config.txt may give. reads (may be null) gets what was read, in order.
OptionValues readOptions(const CommandSpec& entry, std::string_view arguments, bool withConfigOnly = false,
                         std::vector<OptionRead>* reads = nullptr);

// The action of an entry with its fields from the options, the ActionID line
// (generated when actionId is empty) and the closing empty line. Pure.
std::string frameAction(const CommandSpec& entry, const OptionValues& values, const std::string& actionId = "");

// Runs a command of the catalogue over its argument text and returns the Reply.
std::string runCommand(const CommandSpec& entry, const std::string& arguments);

}  // namespace command
