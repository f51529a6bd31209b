// The command catalogue: every command word of the service described as data
// (options and their kinds, required options with their failure Replies, the
// manager action with its fields in order and when each is left out). One
// piece of code, runCommand, carries out any of them, and one, frameAction,
// frames any action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Every value given for an option word, in order (a repeated option).
    std::vector<std::string> all(const char* word) const;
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
// A command the service answers itself, from its parsed options: on the loop
// thread, handing its Reply to done (at once, or later).
using ReplyDone = std::function<void(std::string reply)>;
struct Caller;
using LocalAnswer = void (*)(const CommandSpec& entry, const OptionValues& values, const Caller& caller,
                             ReplyDone done);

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

// Who runs a command line: a client of the command port (its number), or the
// console or a start-up line (0).
struct Caller {
    std::uint64_t client = 0;
};

// What a command line asks for, decided with no I/O: the service's own Reply,
// an answer of the service's own that needs the loop (local), or one action
// for a server (framed when it is sent).
struct Plan {
    enum class Kind { Reply, Local, Action } kind = Kind::Reply;
    std::string reply;                  // Kind::Reply
    const CommandSpec* entry = nullptr; // Kind::Local and Kind::Action
    OptionValues values;
    std::string server;                 // Kind::Action: the server's name, "" for the first
};
Plan planCommand(const CommandSpec& entry, const std::string& arguments);

// Loop thread: carries a plan out and hands the Reply to done.
void carryOut(const Plan& plan, const Caller& caller, ReplyDone done);

// Loop thread: a command line of any word, through the catalogue.
void startCommand(const Caller& caller, const std::string& word, const std::string& arguments, ReplyDone done);

// Any thread but the loop's: starts something on the loop that hands a Reply
// to done, and waits for that Reply.
std::string waitForReply(const std::function<void(ReplyDone)>& start);

// Any thread but the loop's: runs a command of the catalogue over its
// argument text and waits for its Reply.
std::string runCommand(const CommandSpec& entry, const std::string& arguments);

}  // namespace command
