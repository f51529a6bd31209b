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

#include "ami/link.h"
#include "command/reply.h"
#include "net/command_port.h"

namespace command {

enum class OptionKind {
    Text,
    Number,
    Flag,
    Rest,   // the rest of the line, spaces and all
    List,   // a text that may be given several times: every value is kept, in order
    Field,  // NAME=VALUE, a field line of its own; may be given several times
};

// A kind whose every value is kept (OptionValues::all), not only the last.
bool repeatable(OptionKind kind);

struct OptionSpec {
    const char* word;
    OptionKind kind;
    const char* initial;  // the slot's value before the loop: "" or a number
    const char* meaning;
    bool secret = false;      // its value is never logged
    bool configOnly = false;  // taken from config.txt lines only, never from a client
};

// The option values of one command line, by option word. A repeatable
// option has one entry per value, in order; any other has one entry.
struct OptionValues {
    std::vector<std::string> words;
    std::vector<std::string> values;

    // The (first) value of an option word; "" for a word that is not there.
    const std::string& text(const char* word) const;
    int number(const char* word) const;  // the text read as the service reads numbers
    bool flag(const char* word) const;   // number != 0
    void set(const char* word, std::string value);  // replaces the value
    void add(const char* word, std::string value);  // one more value, after the others
    // Every value of an option word, in order.
    std::vector<std::string> all(const char* word) const;
};

enum class TestKind {
    AnyEmpty,        // fails when any of the options is empty
    AllEmpty,        // fails when all of the options are empty
    GivenThenEmpty,  // fails when the first option is given and the second is empty
    NotAName,        // fails when a value of the option is given and is no name (see isName)
    NotAField,       // fails when a value of the option is not NAME=VALUE with a name
    NamesField,      // fails when a value of the option names one of `fields` (any case)
    NotAServerName,  // fails when the option is given and is no server name (ami::validServerName)
};

struct RequiredTest {
    TestKind kind;
    std::vector<const char*> options;
    const char* message;  // goes into "Response:Failure\r\nMessage:" + message + "\r\n\r\n"
    std::vector<const char*> fields = {};  // NamesField: the field names refused
};

// A name of an action or a field: one or more letters, digits, '-' and '_'.
bool isName(std::string_view text);
// The name part of a NAME=VALUE text: up to the first '=', or all of it.
std::string_view fieldName(std::string_view pair);
// A field name that says it holds a secret (Secret, Password, ..., any case):
// its value is never logged.
bool secretFieldName(std::string_view name);

// When a field line is written.
enum class FieldWhen {
    Always,
    Given,        // the option's text is not empty
    NonZero,      // the option's number, in the field's form, is not 0
    Set,          // the flag is set
    AllGiven,     // the option and every option of `with` are not empty
    KnownFormat,  // the text is wav, gsm or mp3 (any case)
    Positive,     // the option's number is greater than 0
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
    Milliseconds,  // the number (seconds) times 1000
    FalseIfSet,    // "false" when the flag is set, else "true"
    Pair,          // NAME=VALUE written as the field line "NAME: VALUE" (FieldSpec::name unused)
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
using ReplyDone = std::function<void(Reply reply)>;
struct Caller;
using LocalAnswer = void (*)(const CommandSpec& entry, const OptionValues& values, const Caller& caller,
                             const ReplyDone& done);

// An answer that comes later as an event of its own (originate -async): the
// flag option that asks for it, and the number option with the seconds the
// event may take beyond the Response (its ring time).
struct LaterAnswer {
    const char* flag = nullptr;
    const char* waitOption = nullptr;
};

struct CommandSpec {
    const char* word;
    std::vector<OptionSpec> options;     // "-s" is implied for every server command
    std::vector<RequiredTest> required;  // tested in this order
    const char* action;                  // the manager action it sends, "" for none; an option word
                                         // ("-a"): the action that option names
    bool list;                           // the answer is an event list
    std::vector<FieldSpec> fields;       // the action's field lines, in order
    LocalAnswer local;                   // answered by the service itself (no action)
    // The options as help shows them after the word: "-c <channel> [-f <file>]",
    // "" for none; "\n" breaks a long one. "-s" of a server command is left out.
    const char* usage;
    const char* summary;                 // what it does, one or two sentences
    const char* example;
    // What the action does to the manager session it goes on (a login, its
    // end, the events switch): the link keeps its sessions' state by it. The
    // action command takes the effect of the entry whose action it names.
    ami::LinkEffect effect = ami::LinkEffect::None;
    LaterAnswer later = {};
};

// Every command word, in the dispatcher's order of comparison.
const std::vector<CommandSpec>& catalogue();
// The entry of a command word (any case), or null.
const CommandSpec* findCommand(std::string_view word);
// A command that sends an action to a server (and so takes "-s").
bool isServerCommand(const CommandSpec& entry);

std::string failureReply(const std::string& message);

// What a manager session receives (its events switch, its event filters, the
// events an action holds back for itself) is shared by every client and
// watcher of its link. These actions change it: the command port keeps them
// from its clients, who watch instead (policy.cpp); the console, the
// operator's, may send them. With a field, the action changes it only when
// it gives that field a value.
struct SharedSessionAction {
    const char* action;  // as the server spells it
    const char* field;   // "" : the action itself
};
// What a command line (an entry and its argument text) would change on the
// session every client shares, as a Reply names it ("Filter", "Login with
// Events"); "" for nothing. Reads the options only of an entry whose action
// may be one of those.
std::string sharedSessionChange(const CommandSpec& entry, std::string_view arguments);
// The list of those actions as text: "Events, Filter, WaitEvent and Login with Events".
std::string sharedSessionActionsText();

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

// The name of the action an entry sends: its own, or the value of the option
// that names it.
std::string actionName(const CommandSpec& entry, const OptionValues& values);

// What the action of an entry does to its session: the entry's own effect,
// or, for the action command, the effect of the entry whose action it names
// (any case).
ami::LinkEffect actionEffect(const CommandSpec& entry, const OptionValues& values);

// The value the framed action gives its first field of this name (any case),
// in the field's form; "" when the action has no such field.
std::string fieldValue(const CommandSpec& entry, const OptionValues& values, std::string_view name);

// The Reply of the first required test of the entry that fails, or "".
std::string requiredFailure(const CommandSpec& entry, const OptionValues& values);

// The action of an entry with its fields from the options, the ActionID line
// (generated when actionId is empty) and the closing empty line. Pure.
std::string frameAction(const CommandSpec& entry, const OptionValues& values, const std::string& actionId = "");
// The same, framed at the end of action (which keeps its room), with an
// ActionID of a link's sequence.
void frameActionInto(std::string& action, const CommandSpec& entry, const OptionValues& values, ami::ActionId id);

// Why the action of an entry whose required tests passed cannot be framed, as
// its failure Reply, or "": a number option past the signed 32-bit range the
// service reads numbers into (the Reply names the option), a line end in a
// value (which the option loop never reads, but OptionValues may be filled
// by hand). Pure.
std::string actionFailure(const CommandSpec& entry, const OptionValues& values);

// The action to send for an entry whose required tests passed: true with the
// framed action; false when actionFailure has a Reply, which goes into
// failureReply, and nothing is to be sent. Takes an ActionID (when actionId
// is empty) only when it frames.
bool frameCommandAction(const CommandSpec& entry, const OptionValues& values, std::string& action,
                        std::string& failureReply, const std::string& actionId = "");


// Who runs a command line: a client of the command port (its number), or the
// console or a start-up line (0).
struct Context;
struct Caller {
    Context* context = nullptr;  // never null when a command runs
    std::uint64_t client = 0;
    std::uint32_t peer = 0;  // a command port client's IPv4 address (host order); 0 for the console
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
void carryOut(const Plan& plan, const Caller& caller, const ReplyDone& done);

// Loop thread: a command line of any word, through the catalogue.
void startCommand(const Caller& caller, const std::string& word, const std::string& arguments,
                  const ReplyDone& done);

// Loop thread: a command line of a client of the port (entry: its word's, or
// null); its Reply goes to sent, rendered in the connection's form. A line
// for a server carries only numbers to its request: the way back waits in
// the connection's form.
void startClientCommand(Context& context, std::uint64_t client, std::uint32_t peer, std::uint64_t seq, const CommandSpec* entry,
                        const std::string& word, const std::string& arguments, net::ReplyDone sent);

// Any thread but the loop's: starts something on the loop that hands a Reply
// to done, and waits for that Reply.
std::string waitForReply(Context& context, const std::function<void(ReplyDone)>& start);

// Any thread but the loop's: runs a command of the catalogue over its
// argument text, as the console does, and waits for its Reply.
std::string runCommand(Context& context, const CommandSpec& entry, const std::string& arguments);

}  // namespace command
