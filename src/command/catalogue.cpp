/*
 * Holds the table of commands and the questions asked of it. The table is built at the first call
 * of catalogue() and stays unchanged, so findCommand can hand out pointers into it. A caller finds
 * a row by its word, and isServerCommand then tells whether the row sends a manager action or is
 * answered by a function of the service. sharedSessionChange goes further and reads a line's
 * arguments to see whether its action would change what a shared manager session receives. The
 * helpers at the end judge option kinds, names and field pairs.
 */
#include "command/catalogue.h"

#include <algorithm>
#include <iterator>

#include "command/addserver.h"
#include "command/dispatcher.h"
#include "command/reply_form.h"
#include "command/signin.h"
#include "command/stats.h"
#include "command/watch.h"
#include "text/text.h"
#include "version/version.h"

namespace command {

namespace {

// Words in a field name that mark its value as secret, matched anywhere in
// the name in any case: Secret, MD5Secret, Password, AuthPassword, ...
const char* const kSecretNameParts[] = {"secret", "password", "passwd"};

// The actions that change what a manager session receives (see catalogue.h).
// WaitEvent holds the session's events back for its own answer.
constexpr SharedSessionAction kSharedSessionActions[] = {
    {"Events", ""}, {"Filter", ""}, {"WaitEvent", ""}, {"Login", "Events"}};

// Gives the name shown for a table row: {"Filter", ""} becomes "Filter" and {"Login", "Events"}
// becomes "Login with Events". sharedSessionChange and sharedSessionActionsText both use it, so
// the two name an action in the same words.
std::string sharedSessionName(const SharedSessionAction& shared) {
    // An empty field means that the action counts whatever its fields are. The test reads the
    // first character, so a row without a field needs "" and not a null pointer.
    return *shared.field == '\0' ? std::string(shared.action)
                                  : std::string(shared.action) + " with " + shared.field;
}

using K = OptionKind;
using T = TestKind;
using W = FieldWhen;
using F = FieldForm;
using E = ami::LinkEffect;

// Each row either names a manager action and has nullptr as its answer function, or has an empty
// action and a function that answers it; a new row must keep to one of the two. Checks and fields
// refer to options by their word, so renaming "-ct" in originate means changing its option, its
// checks, the fields that use it and the usage text together. Words must differ in more than
// letter case, because findCommand returns the first match and a second row with the same word
// would not be reached.
std::vector<CommandSpec> makeCatalogue() {
    // Rows are filled by position, so a value left out in the middle shifts those after it; values
    // left out at the end take their defaults, as ping does for the link effect that login gives
    // as E::Login. An option word has a meaning within its own row alone: "-p" is a port in
    // addserver, a password in login, a penalty in queueadd and a priority in redirect. Units
    // differ too: originate's "-t" is given in seconds and sent as milliseconds, so 30 becomes
    // 30000, while absolutetimeout's "-t" stays in seconds.
    return {
        {"version", {}, {}, "", false, {}, answerVersion, "", "Shows the service's version.", "version"},
        {"addserver",
         {{"-s", K::Text, "", "address of the server's manager interface"},
          {"-p", K::Number, "5038", "port"},
          {"-n", K::Text, "", "server name: letters, digits, ., - and _ (default: the address)"},
          {"-u", K::Text, "", "user name the link logs in with after every connect", false, true},
          {"-events", K::Text, "", "events switch after that login: on or off", false, true},
          {"-tls", K::Text, "", "on or off (default): TLS towards the server, never plain in its place"},
          {"-tlsca", K::Text, "", "CA certificates (PEM) the server's certificate is checked against (default: "
                                  "the system's)"},
          {"-tlsverify", K::Text, "", "on (default) or off: check the server's certificate and that it names the "
                                      "address"},
          {"-secret", K::Rest, "", "password for that login, to the end of the line", true, true}},
         {{T::NotAServerName, {"-n"}, "server name is not valid."}},
         "",
         false,
         {},
         answerAddServer, "-s <address> [-p <port>] [-n <name>] [-tls on|off] [-tlsca <file>] [-tlsverify on|off]",
         "Connects to a server's manager interface and registers the link under its name.",
         "addserver -s 127.0.0.1 -p 5038 -n east"},
        {"servers", {}, {}, "", false, {}, answerServers, "",
         "Lists the servers the service knows: name, address and port, link state, login user, events, requests "
         "in flight.",
         "servers"},
        {"stats", {}, {}, "", false, {}, answerStats, "",
         "Shows the service's live figures: uptime, clients, commands by word, Replies by outcome, bytes, and per "
         "server its link, sessions, requests, answers, time-outs, reconnects, round trips and events.",
         "stats"},
        {"watch",
         {{"-s", K::Text, "", "server name or address (the first server when not given)"},
          {"-e", K::Text, "", "event names to keep, separated by commas (any case)"},
          {"-f", K::List, "", "HEADER=VALUE: keep events whose header has this value (VALUE* for a prefix); repeatable"}},
         {}, "", false, {}, answerWatch, "[-s <server>] [-e <event>,...] [-f <header>=<value>]...",
         "Sends this connection the server's events as they happen, filtered, until unwatch.",
         "watch -s 127.0.0.1 -e Newchannel,Hangup"},
        {"unwatch", {{"-s", K::Text, "", "server name or address (every watched server when not given)"}}, {}, "",
         false, {}, answerUnwatch, "[-s <server>]", "Stops sending this connection a server's events.",
         "unwatch -s 127.0.0.1"},
        {"format",
         {{"-m", K::Text, "", "text or json: the form of this connection's Replies and events"},
          {"-e", K::Text, "", "1 or 0: in text, the line --END REPLY-- after each Reply"}},
         {}, "", false, {}, answerFormat, "[-m text|json] [-e 1|0]",
         "Sets how this connection takes its Replies: text blocks, or one JSON object a line; shows the form "
         "without options.",
         "format -m json"},
        {"signin", {{"-u", K::Text, "", "user name (a [user] section of config.txt)"},
                    {"-p", K::Text, "", "the user's secret (never logged)", true}},
         {{T::AnyEmpty, {"-u", "-p"}, "user name or secret is not found."}}, "", false, {}, answerSignIn,
         "-u <user> -p <secret>",
         "Signs this connection in as a user of config.txt, when the port asks for it (cmd_auth = on).",
         "signin -u crm -p s3cret"},
        {"login",
         {{"-u", K::Text, "", "user name"}, {"-p", K::Text, "", "password (never logged)", true},
          {"-events", K::Text, "", "events of the session: off for the link's extra sessions", false, true}},
         {{T::AnyEmpty, {"-u", "-p"}, "user name or password is not found."}},
         "Login", false, {{"Username", "-u"}, {"Secret", "-p"}, {"Events", "-events", W::Given}}, nullptr,
         "-u <user> -p <password>",
         "Logs in to the server's manager interface.", "login -u admin -p secret", E::Login},
        {"logoff", {}, {}, "Logoff", false, {}, nullptr, "", "Ends the manager session.", "logoff", E::Logoff},
        {"agentlogin",
         {{"-a", K::Text, "", "agent"}, {"-x", K::Text, "", "extension"}, {"-c", K::Text, "", "context"},
          {"-ack", K::Flag, "0", "acknowledge calls"}, {"-w", K::Number, "0", "wrap-up time"}},
         {{T::AnyEmpty, {"-a", "-x", "-c"}, "agent,exten or context is not found."}},
         "AgentCallBackLogin", false,
         {{"Agent", "-a"}, {"Exten", "-x"}, {"Context", "-c"}, {"AckCall", "-ack", W::Set, F::True},
          {"WrapupTime", "-w", W::NonZero, F::Unsigned16}},
         nullptr,
         "-a <agent> -x <exten> -c <context> [-ack] [-w <wrapup>]",
         "Logs an agent in, to be called back at an extension (AgentCallbackLogin is gone since Asterisk 1.8).",
         "agentlogin -a 1001 -x 200 -c agents"},
        {"agentloff", {{"-a", K::Text, "", "agent"}}, {{T::AnyEmpty, {"-a"}, "agent is not found."}},
         "AgentLogoff", false, {{"Agent", "-a"}}, nullptr, "-a <agent>", "Logs an agent off.", "agentloff -a 1001"},
        {"changemonitor", {{"-c", K::Text, "", "channel"}, {"-f", K::Text, "", "new file name"}},
         {{T::AnyEmpty, {"-c", "-f"}, "channel or file is not found."}}, "ChangeMonitor", false,
         {{"Channel", "-c"}, {"File", "-f"}}, nullptr,
         "-c <channel> -f <file>",
         "Gives a running recording another file name (needs res_monitor, removed in Asterisk 21).",
         "changemonitor -c SIP/100-00000001 -f rec2"},
        {"command", {{"-c", K::Text, "", "server console command (quoted when it has several words)"}},
         {{T::AnyEmpty, {"-c"}, "command is not found."}}, "Command", false, {{"command", "-c"}}, nullptr,
         "-c <command>",
         "Runs a console command of the server.", "command -c \"core show channels\""},
        {"extstate", {{"-x", K::Text, "", "extension"}, {"-c", K::Text, "", "context"}},
         {{T::AnyEmpty, {"-x", "-c"}, "extension or context is not found."}}, "ExtensionState", false,
         {{"Context", "-c"}, {"Exten", "-x"}}, nullptr,
         "-x <exten> -c <context>",
         "Asks for the state of an extension.",
         "extstate -x 200 -c default"},
        {"events", {{"-m", K::Number, "0", "event mask: nonzero on, 0 off"}}, {}, "Events", false,
         {{"EVENTMASK", "-m", W::Always, F::OnOff}}, nullptr, "[-m <mask>]",
         "Switches the sending of events on the link on or off (console only: a client watches).", "events -m 0",
         E::Events},
        {"listcommands", {}, {}, "ListCommands", false, {}, nullptr, "", "Lists the server's manager actions.",
         "listcommands"},
        {"getvar", {{"-c", K::Text, "", "channel"}, {"-v", K::Text, "", "variable"}},
         {{T::AnyEmpty, {"-c", "-v"}, "channel or variable is not found."}}, "GetVar", false,
         {{"Channel", "-c"}, {"Variable", "-v"}}, nullptr, "-c <channel> -v <variable>", "Reads a channel variable.",
         "getvar -c SIP/100-00000001 -v CALLERID"},
        {"hangup", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "Hangup", true, {{"Channel", "-c"}}, nullptr,
         "-c <channel>",
         "Hangs a channel up.", "hangup -c SIP/100-00000001"},
        {"monitor",
         {{"-c", K::Text, "", "channel"}, {"-f", K::Text, "", "file name"},
          {"-ff", K::Text, "", "format: wav, gsm or mp3"}, {"-mix", K::Flag, "0", "mix both directions"}},
         {{T::AnyEmpty, {"-c", "-f"}, "channel or file is not found."}}, "Monitor", false,
         {{"Channel", "-c"}, {"File", "-f", W::Given}, {"Format", "-ff", W::KnownFormat},
          {"Mix", "-mix", W::Always, F::ZeroOne}},
         nullptr,
         "-c <channel> -f <file> [-ff wav|gsm|mp3] [-mix]",
         "Starts recording a channel into a file (needs res_monitor, removed in Asterisk 21; see mixmonitor).",
         "monitor -c SIP/100-00000001 -f rec1 -ff wav -mix"},
        {"originate",
         {{"-c", K::Text, "", "channel to call"}, {"-x", K::Text, "", "extension"},
          {"-ct", K::Text, "", "context"}, {"-a", K::Text, "", "application"},
          {"-d", K::Text, "", "application data"}, {"-pr", K::Number, "1", "priority (0: 1)"},
          {"-t", K::Number, "0", "seconds to wait for the call to be answered (milliseconds on the wire)"},
          {"-cid", K::Text, "", "caller ID (quoted when it holds spaces)"},
          {"-v", K::List, "", "channel variable NAME=VALUE, one Variable line each"},
          {"-acc", K::Text, "", "account code"},
          {"-async", K::Flag, "0", "answer at once; the call's outcome follows as an event"}},
         {{T::AnyEmpty, {"-c"}, "channel is not found."},
          {T::AllEmpty, {"-x", "-a"}, "extension or application is not found."},
          {T::GivenThenEmpty, {"-x", "-ct"}, "context is not found."},
          {T::GivenThenEmpty, {"-a", "-d"}, "data is not found."}},
         "Originate", false,
         {{"Channel", "-c"},
          {"Exten", "-x", W::AllGiven, F::Text, {"-ct"}},
          {"Context", "-ct", W::AllGiven, F::Text, {"-x"}},
          {"Priority", "-pr", W::AllGiven, F::OneIfZero, {"-x", "-ct"}},
          {"Application", "-a", W::Given},
          {"Data", "-d", W::AllGiven, F::Text, {"-a"}},
          {"Timeout", "-t", W::Positive, F::Milliseconds},
          {"CallerID", "-cid", W::Given},
          {"Variable", "-v", W::Given},
          {"Account", "-acc", W::Given},
          {"Async", "-async", W::Set, F::True}},
         nullptr,
         "-c <channel> (-x <exten> -ct <context> [-pr <priority>] | -a <application> -d <data>)\n"
         "[-t <seconds>] [-cid <caller id>] [-v <name>=<value>]... [-acc <account>] [-async]",
         "Places a call to an extension or an application.", "originate -c SIP/100 -x 200 -ct default",
         E::None, {"-async", "-t"}},
        {"parkcalls", {}, {}, "ParkedCalls", true, {}, nullptr, "", "Lists the parked calls.", "parkcalls"},
        {"ping", {}, {}, "Ping", false, {}, nullptr, "", "Asks the server for a sign of life.", "ping"},
        {"queueadd",
         {{"-q", K::Text, "", "queue"}, {"-i", K::Text, "", "member interface"},
          {"-p", K::Number, "0", "penalty"}, {"-paused", K::Flag, "0", "add the member paused"}},
         {{T::AnyEmpty, {"-q", "-i"}, "queue or interface is not found."}}, "QueueAdd", false,
         {{"Queue", "-q"}, {"Interface", "-i"}, {"Penalty", "-p", W::NonZero, F::Unsigned32},
          {"Paused", "-paused", W::Set, F::ZeroOne}},
         nullptr,
         "-q <queue> -i <interface> [-p <penalty>] [-paused]",
         "Adds a member to a queue.", "queueadd -q support -i SIP/100 -p 1"},
        {"queueremove", {{"-q", K::Text, "", "queue"}, {"-i", K::Text, "", "member interface"}},
         {{T::AnyEmpty, {"-q", "-i"}, "queue or interface is not found."}}, "QueueRemove", false,
         {{"Queue", "-q"}, {"Interface", "-i"}}, nullptr,
         "-q <queue> -i <interface>",
         "Removes a member from a queue.",
         "queueremove -q support -i SIP/100"},
        {"queues", {}, {}, "Queues", false, {}, nullptr,
         "",
         "Shows the queues (Queues is gone in current servers, Asterisk 18 calls it unknown; see queuesummary).",
         "queues"},
        {"queuestatus", {}, {}, "QueueStatus", true, {}, nullptr,
         "",
         "Lists the state of the queues and their members.",
         "queuestatus"},
        {"redirect",
         {{"-c", K::Text, "", "channel"}, {"-xc", K::Text, "", "extra channel"},
          {"-x", K::Text, "", "extension"}, {"-ct", K::Text, "", "context"},
          {"-p", K::Number, "0", "priority (0: 1)"}},
         {{T::AnyEmpty, {"-c", "-x", "-ct"}, "channel,exten or context is not found."}}, "Redirect", false,
         {{"Channel", "-c"}, {"ExtraChannel", "-xc", W::Given}, {"Exten", "-x"}, {"Context", "-ct"},
          {"Priority", "-p", W::Always, F::OneIfZero}},
         nullptr,
         "-c <channel> [-xc <extra channel>] -x <exten> -ct <context> [-p <priority>]",
         "Transfers a channel (and an extra one) to another place in the dial plan.",
         "redirect -c SIP/100-00000001 -x 300 -ct default"},
        {"setcdruserfield",
         {{"-c", K::Text, "", "channel"}, {"-u", K::Text, "", "user field"}, {"-a", K::Text, "", "append"}},
         {{T::AnyEmpty, {"-c", "-u"}, "channel or user field is not found."}}, "SetCDRUserField", false,
         {{"UserField", "-u"}, {"Channel", "-c"}, {"Append", "-a", W::Given}}, nullptr,
         "-c <channel> -u <user field> [-a <append>]",
         "Writes the user field of a channel's call record (SetCDRUserField is gone since Asterisk 12).",
         "setcdruserfield -c SIP/100-00000001 -u abc"},
        {"setvar",
         {{"-c", K::Text, "", "channel"}, {"-v", K::Text, "", "variable"}, {"-val", K::Text, "", "value"}},
         {{T::AnyEmpty, {"-c", "-v"}, "channel or variable is not found."}}, "SetVar", false,
         {{"Channel", "-c"}, {"Variable", "-v"}, {"Value", "-val"}}, nullptr,
         "-c <channel> -v <variable> [-val <value>]",
         "Sets a channel variable.",
         "setvar -c SIP/100-00000001 -v FOO -val bar"},
        {"sippeers", {}, {}, "Sippeers", true, {}, nullptr,
         "",
         "Lists the SIP peers (needs chan_sip, removed in Asterisk 21; see pjsippeers).", "sippeers"},
        {"sipshowpeer", {{"-p", K::Text, "", "peer"}}, {{T::AnyEmpty, {"-p"}, "peer is not found."}},
         "SIPShowPeer", false, {{"Peer", "-p"}}, nullptr,
         "-p <peer>",
         "Shows one SIP peer (needs chan_sip, removed in Asterisk 21; see pjsippeer).", "sipshowpeer -p 100"},
        {"status", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "Status", true, {{"Channel", "-c"}}, nullptr, "-c <channel>", "Asks for the state of a channel.",
         "status -c SIP/100-00000001"},
        {"stopmonitor", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "StopMonitor", false, {{"Channel", "-c"}}, nullptr,
         "-c <channel>",
         "Stops recording a channel (needs res_monitor, removed in Asterisk 21; see stopmixmonitor).",
         "stopmonitor -c SIP/100-00000001"},
        {"absolutetimeout", {{"-c", K::Text, "", "channel"}, {"-t", K::Number, "", "seconds"}},
         {{T::AnyEmpty, {"-c", "-t"}, "channel or timeout is not found."}}, "AbsoluteTimeout", false,
         {{"Channel", "-c"}, {"Timeout", "-t", W::Always, F::Int}}, nullptr, "-c <channel> -t <seconds>",
         "Hangs a channel up after the given number of seconds.", "absolutetimeout -c SIP/100-00000001 -t 60"},
        {"channels", {}, {}, "CoreShowChannels", true, {}, nullptr, "", "Lists the active channels.", "channels"},
        {"queuepause",
         {{"-q", K::Text, "", "queue"}, {"-i", K::Text, "", "member interface"}, {"-r", K::Text, "", "reason"},
          {"-off", K::Flag, "0", "end the pause"}},
         {{T::AnyEmpty, {"-q", "-i"}, "queue or interface is not found."}}, "QueuePause", false,
         {{"Queue", "-q"}, {"Interface", "-i"}, {"Paused", "-off", W::Always, F::FalseIfSet},
          {"Reason", "-r", W::Given}},
         nullptr,
         "-q <queue> -i <interface> [-r <reason>] [-off]",
         "Pauses a queue member, or ends its pause.", "queuepause -q support -i SIP/100 -r lunch"},
        {"queuesummary", {{"-q", K::Text, "", "queue (default: every queue)"}}, {}, "QueueSummary", true,
         {{"Queue", "-q", W::Given}}, nullptr,
         "[-q <queue>]",
         "Lists the queues with their counts of members and calls.",
         "queuesummary -q support"},
        {"pjsippeers", {}, {}, "PJSIPShowEndpoints", true, {}, nullptr, "", "Lists the PJSIP endpoints.",
         "pjsippeers"},
        {"pjsippeer", {{"-p", K::Text, "", "endpoint"}}, {{T::AnyEmpty, {"-p"}, "endpoint is not found."}},
         "PJSIPShowEndpoint", true, {{"Endpoint", "-p"}}, nullptr, "-p <endpoint>", "Shows one PJSIP endpoint.",
         "pjsippeer -p 100"},
        {"mixmonitor",
         {{"-c", K::Text, "", "channel"}, {"-f", K::Text, "", "file name"},
          {"-o", K::Text, "", "MixMonitor options, e.g. b"}},
         {{T::AnyEmpty, {"-c", "-f"}, "channel or file is not found."}}, "MixMonitor", false,
         {{"Channel", "-c"}, {"File", "-f"}, {"Options", "-o", W::Given}}, nullptr,
         "-c <channel> -f <file> [-o <options>]",
         "Starts recording a channel, both directions mixed into one file.",
         "mixmonitor -c SIP/100-00000001 -f rec1.wav"},
        {"stopmixmonitor", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "StopMixMonitor", false, {{"Channel", "-c"}}, nullptr,
         "-c <channel>",
         "Stops the recording mixmonitor started.",
         "stopmixmonitor -c SIP/100-00000001"},
        {"blindtransfer",
         {{"-c", K::Text, "", "channel"}, {"-x", K::Text, "", "extension"}, {"-ct", K::Text, "", "context"}},
         {{T::AnyEmpty, {"-c", "-x", "-ct"}, "channel,exten or context is not found."}}, "BlindTransfer", false,
         {{"Channel", "-c"}, {"Exten", "-x"}, {"Context", "-ct"}}, nullptr, "-c <channel> -x <exten> -ct <context>",
         "Transfers a channel's peer to an extension without consulting it.",
         "blindtransfer -c SIP/100-00000001 -x 300 -ct default"},
        {"atxfer",
         {{"-c", K::Text, "", "channel"}, {"-x", K::Text, "", "extension"}, {"-ct", K::Text, "", "context"}},
         {{T::AnyEmpty, {"-c", "-x", "-ct"}, "channel,exten or context is not found."}}, "Atxfer", false,
         {{"Channel", "-c"}, {"Exten", "-x"}, {"Context", "-ct"}}, nullptr, "-c <channel> -x <exten> -ct <context>",
         "Starts an attended transfer of a channel to an extension.",
         "atxfer -c SIP/100-00000001 -x 300 -ct default"},
        {"action",
         {{"-a", K::Text, "", "manager action name"},
          {"-f", K::Field, "", "field line NAME: VALUE, in the order given (secret-named values are never logged)"}},
         {{T::AnyEmpty, {"-a"}, "action is not found."},
          {T::NotAName, {"-a"}, "action name is not valid."},
          {T::NotAField, {"-f"}, "field is not NAME=VALUE."},
          {T::NamesField, {"-f"}, "ActionID and Action fields are not allowed.", {"ActionID", "Action"}}},
         "-a", true, {{"", "-f", W::Always, F::Pair}}, nullptr, "-a <action> [-f <name>=<value>]...",
         "Sends any manager action with the given fields; the answer is read as a list when it opens one.",
         "action -a Command -f \"Command=core show channels\""},
    };
}

}  // namespace

// The table is made at the first call, and the language lets one thread build it while others that
// arrive meanwhile wait. Rows are const and stay at their addresses, so a reference or a pointer
// to a row may be kept.
const std::vector<CommandSpec>& catalogue() {
    // Never destroyed: commands may still run on session threads at exit.
    static const auto* commands = new std::vector<CommandSpec>(makeCatalogue());
    // The vector is reached through a pointer so that no destructor runs for it at exit; returning
    // it by reference avoids copying the whole table for each lookup.
    return *commands;
}

// Looks a word up by going through the rows in table order. Letter case does not matter, so "PING"
// finds the row "ping". The word must match whole: "pin" finds nothing, and an empty word finds
// nothing either, because no row has an empty word. The pointer returned belongs to the catalogue
// and must not be deleted.
const CommandSpec* findCommand(std::string_view word) {
    // The words with their lengths, measured once: most entries differ in length.
    static const std::vector<std::string_view> words = [] {
        // One view for each row, in the same order as the catalogue. The lookup below relies on
        // this: position i here and position i in the catalogue are the same command, so this list
        // must not be sorted or filtered on its own.
        std::vector<std::string_view> all;
        // The views do not copy the words but point at the catalogue's own text, which stays in
        // place because the table is not destroyed.
        for (const CommandSpec& entry : catalogue()) all.emplace_back(entry.word);
        return all;
    }();
    const std::vector<CommandSpec>& entries = catalogue();
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Comparing lengths first is cheap and spares the comparison letter by letter for most
        // rows: for "ping" just the rows with four-letter words are compared.
        if (words[i].size() == word.size() && text::equalsIgnoreCase(word, words[i])) return &entries[i];
    }
    // An unknown word is an ordinary outcome, so callers have to test for null before they use the
    // row.
    return nullptr;
}

// True for "ping" with its action "Ping", false for "version" with "". The command "action" counts
// as well: its action is "-a", which is not empty although it names an option and not an action.
// The first character is read directly, so a row's action must not be a null pointer.
bool isServerCommand(const CommandSpec& entry) { return *entry.action != '\0'; }

// Returns the name of the shared-session action a line would send, or an empty string when it
// would send none. The work goes from cheap to costly: the row alone settles most commands, and
// the arguments are read for the rest. "events -m 0" gives "Events", "ping" is settled without
// reading anything, and "action -a Filter" gives "Filter", because there the action's name comes
// from the arguments.
std::string sharedSessionChange(const CommandSpec& entry, std::string_view arguments) {
    // Commands the service answers itself, such as watch or stats, send no action, so they cannot
    // be one of the listed ones.
    if (!isServerCommand(entry)) return std::string();
    // Most lines send an action of their own that is none of these: no need to read them.
    const bool named = entry.action[0] == '-';
    // Compares the action fixed in the row. It is of use when the row holds a real action name;
    // for the command "action" it would compare the option word "-a", which is why that case is
    // kept apart by the flag above.
    const auto listed = [&entry](const SharedSessionAction& shared) {
        return text::equalsIgnoreCase(entry.action, shared.action);
    };
    // A row that takes its action from an option must not leave here, since its name is not known
    // yet. Without the flag, "action -a Events" would be taken for harmless, because "-a" is not
    // in the table. A login line passes on too: "Login" is listed, and whether it counts depends
    // on a field.
    if (!named && std::none_of(std::begin(kSharedSessionActions), std::end(kSharedSessionActions), listed)) {
        return std::string();
    }
    // From here on the arguments matter, for the action's name, for its fields or for both.
    const OptionValues values = readOptions(entry, arguments);
    // For "action" this is the name given with -a; comparing this result and not the row's action
    // lets one loop serve both kinds of row.
    const std::string name = actionName(entry, values);
    for (const SharedSessionAction& shared : kSharedSessionActions) {
        if (!text::equalsIgnoreCase(name, shared.action)) continue;
        // A listed action with a field counts when the line gives that field a value, whatever the
        // value is: off counts as much as on. A Login without Events is therefore passed over, and
        // the loop goes on to the next row. Rows with an empty field skip this test.
        if (*shared.field != '\0' && fieldValue(entry, values, shared.field).empty()) continue;
        // The table's own spelling is returned and not the caller's, so "action -a filter" is
        // reported as "Filter".
        return sharedSessionName(shared);
    }
    // Reached by lines that had to be read and turned out to be none of the listed ones, such as
    // "action -a Ping" or a login that gives no Events.
    return std::string();
}

// Joins the names of the table's rows into one phrase for a sentence. As it is made from the
// table, a row added there appears in the text without a change here. With the present four rows
// it gives "Events, Filter, WaitEvent and Login with Events".
std::string sharedSessionActionsText() {
    std::string out;
    // Taken from the array itself, so the place of the last separator moves along when rows are
    // added.
    const std::size_t count = std::size(kSharedSessionActions);
    for (std::size_t i = 0; i < count; ++i) {
        // No separator goes before the first name, " and " before the last and a comma before
        // those between. With four rows, i = 1 and 2 add ", " and i = 3 adds " and ", as 3 + 1
        // equals the count. Two rows would be joined by " and " alone.
        if (i != 0) out += i + 1 == count ? " and " : ", ";
        out += sharedSessionName(kSharedSessionActions[i]);
    }
    return out;
}

// Tells which kinds of option may stand several times in one line, as -v of originate (List) and
// -f of action (Field) do. A new kind that collects several values has to be added here.
bool repeatable(OptionKind kind) { return kind == OptionKind::List || kind == OptionKind::Field; }

// Accepts one or more ASCII letters, digits, '-' and '_', in any order. "QueueAdd" and
// "my-action_2" pass; "SIP/100" fails at the slash, "a.b" at the dot, and a name with a space or a
// line break fails as well.
bool isName(std::string_view text) {
    // The loop finds nothing wrong with an empty text, so without this line an empty name would
    // count as valid.
    if (text.empty()) return false;
    for (char c : text) {
        // The ranges are written out so that the result does not depend on the locale, and so that
        // bytes above 127, which may be negative as a char, are simply refused.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_') return false;
    }
    return true;
}

// Takes what stands before the first '=': "Command=core show channels" gives "Command", and
// "Variable=A=B" gives "Variable". Without a '=' the whole text is the name, since find returns
// npos and substr stops at the end. "=x" gives an empty name. Spaces are not trimmed. The result
// points into the pair, so it must not outlive the pair's text.
std::string_view fieldName(std::string_view pair) { return pair.substr(0, pair.find('=')); }

// Tells whether a field's value has to be treated as secret, judging by its name alone.
// "MD5Secret" matches "secret" from position 3 and "AuthPassword" matches "password" from position
// 4. A match inside a longer word counts too, so "Secretary" is also treated as secret.
bool secretFieldName(std::string_view name) {
    for (const char* part : kSecretNameParts) {
        const std::string_view wanted(part);
        // Tries each position at which the part still fits. The sum is compared, and not a
        // difference of the lengths, because sizes are unsigned: for the name "Key" and the part
        // "secret", 3 - 6 would wrap to a huge number, while 0 + 6 <= 3 is false and the loop does
        // not run.
        for (std::size_t at = 0; at + wanted.size() <= name.size(); ++at) {
            // The loop's bound keeps the position inside the name, so substr does not throw and
            // the piece has the same length as the part.
            if (text::equalsIgnoreCase(name.substr(at, wanted.size()), wanted)) return true;
        }
    }
    return false;
}

}  // namespace command
