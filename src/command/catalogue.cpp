#include "command/catalogue.h"

#include <cstdint>

#include "command/builders.h"
#include "text/text.h"

namespace command {

namespace {

using K = OptionKind;
using T = TestKind;
using V = const OptionValues&;
using R = ami::ActionResult&;
using L = ami::ServerLink&;

std::vector<CommandSpec> makeCatalogue() {
    return {
        {"version", {}, {}, "", false, nullptr, "Shows the service's version.", "version"},
        {"addserver",
         {{"-s", K::Text, "", "server name: the address of its manager interface"},
          {"-p", K::Number, "5038", "port"}},
         {},
         "",
         false,
         nullptr,
         "Connects to a server's manager interface and registers the link under its name.",
         "addserver -s 127.0.0.1 -p 5038"},
        {"login",
         {{"-u", K::Text, "", "user name"}, {"-p", K::Text, "", "password (never logged)"}},
         {{T::AnyEmpty, {"-u", "-p"}, "user name or password is not found."}},
         "Login", false,
         [](V v, R r, L l) { buildLoginAction(v.text("-u"), v.text("-p"), "", r, l); },
         "Logs in to the server's manager interface.", "login -u admin -p secret"},
        {"logoff", {}, {}, "Logoff", false, [](V, R r, L l) { buildLogoffAction("", r, l); },
         "Ends the manager session.", "logoff"},
        {"agentlogin",
         {{"-a", K::Text, "", "agent"}, {"-x", K::Text, "", "extension"}, {"-c", K::Text, "", "context"},
          {"-ack", K::Flag, "0", "acknowledge calls"}, {"-w", K::Number, "0", "wrap-up time"}},
         {{T::AnyEmpty, {"-a", "-x", "-c"}, "agent,exten or context is not found."}},
         "AgentCallBackLogin", false,
         [](V v, R r, L l) {
             buildAgentCallBackLoginAction(v.text("-a"), v.text("-x"), v.text("-c"), v.flag("-ack"),
                                           static_cast<std::uint16_t>(v.number("-w")), "", r, l);
         },
         "Logs an agent in, to be called back at an extension.", "agentlogin -a 1001 -x 200 -c agents"},
        {"agentloff", {{"-a", K::Text, "", "agent"}}, {{T::AnyEmpty, {"-a"}, "agent is not found."}},
         "AgentLogoff", false, [](V v, R r, L l) { buildAgentLogoffAction(v.text("-a"), "", r, l); },
         "Logs an agent off.", "agentloff -a 1001"},
        {"changemonitor", {{"-c", K::Text, "", "channel"}, {"-f", K::Text, "", "new file name"}},
         {{T::AnyEmpty, {"-c", "-f"}, "channel or file is not found."}}, "ChangeMonitor", false,
         [](V v, R r, L l) { buildChangeMonitorAction(v.text("-c"), v.text("-f"), "", r, l); },
         "Gives a running recording another file name.", "changemonitor -c SIP/100-00000001 -f rec2"},
        {"command", {{"-c", K::Text, "", "server console command (quoted when it has several words)"}},
         {{T::AnyEmpty, {"-c"}, "command is not found."}}, "Command", false,
         [](V v, R r, L l) { buildCommandAction(v.text("-c"), "", r, l); },
         "Runs a console command of the server.", "command -c \"core show channels\""},
        {"extstate", {{"-x", K::Text, "", "extension"}, {"-c", K::Text, "", "context"}},
         {{T::AnyEmpty, {"-x", "-c"}, "extension or context is not found."}}, "ExtensionState", false,
         [](V v, R r, L l) { buildExtensionStateAction(v.text("-x"), v.text("-c"), "", r, l); },
         "Asks for the state of an extension.", "extstate -x 200 -c default"},
        {"events", {{"-m", K::Number, "0", "event mask: nonzero on, 0 off"}}, {}, "Events", false,
         [](V v, R r, L l) { buildEventsAction(v.number("-m") != 0, "", r, l); },
         "Switches the sending of events on the link on or off.", "events -m 0"},
        {"listcommands", {}, {}, "ListCommands", false,
         [](V, R r, L l) { buildListCommandsAction("", r, l); }, "Lists the server's manager actions.",
         "listcommands"},
        {"getvar", {{"-c", K::Text, "", "channel"}, {"-v", K::Text, "", "variable"}},
         {{T::AnyEmpty, {"-c", "-v"}, "channel or variable is not found."}}, "GetVar", false,
         [](V v, R r, L l) { buildGetVarAction(v.text("-c"), v.text("-v"), "", r, l); },
         "Reads a channel variable.", "getvar -c SIP/100-00000001 -v CALLERID"},
        {"hangup", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "Hangup", true, [](V v, R r, L l) { buildHangupAction(v.text("-c"), "", r, l); },
         "Hangs a channel up.", "hangup -c SIP/100-00000001"},
        {"monitor",
         {{"-c", K::Text, "", "channel"}, {"-f", K::Text, "", "file name"},
          {"-ff", K::Text, "", "format: wav, gsm or mp3"}, {"-mix", K::Flag, "0", "mix both directions"}},
         {{T::AnyEmpty, {"-c", "-f"}, "channel or file is not found."}}, "Monitor", false,
         [](V v, R r, L l) { buildMonitorAction(v.text("-c"), v.text("-f"), v.text("-ff"), v.flag("-mix"), "", r, l); },
         "Starts recording a channel into a file.", "monitor -c SIP/100-00000001 -f rec1 -ff wav -mix"},
        {"originate",
         {{"-c", K::Text, "", "channel to call"}, {"-x", K::Text, "", "extension"},
          {"-ct", K::Text, "", "context"}, {"-a", K::Text, "", "application"},
          {"-d", K::Text, "", "application data"}},
         {{T::AnyEmpty, {"-c"}, "channel is not found."},
          {T::AllEmpty, {"-x", "-a"}, "extension or application is not found."},
          {T::GivenThenEmpty, {"-x", "-ct"}, "context is not found."},
          {T::GivenThenEmpty, {"-a", "-d"}, "data is not found."}},
         "Originate", false,
         [](V v, R r, L l) {
             buildOriginateAction(v.text("-c"), v.text("-x"), v.text("-ct"), "1", v.text("-a"), v.text("-d"), 0,
                                  "", "", "", false, "", r, l);
         },
         "Places a call to an extension or an application.", "originate -c SIP/100 -x 200 -ct default"},
        {"parkcalls", {}, {}, "ParkedCalls", true, [](V, R r, L l) { buildParkedCallsAction("", r, l); },
         "Lists the parked calls.", "parkcalls"},
        {"ping", {}, {}, "Ping", false, [](V, R r, L l) { buildPingAction("", r, l); },
         "Asks the server for a sign of life.", "ping"},
        {"queueadd",
         {{"-q", K::Text, "", "queue"}, {"-i", K::Text, "", "member interface"},
          {"-p", K::Number, "0", "penalty"}, {"-paused", K::Flag, "0", "add the member paused"}},
         {{T::AnyEmpty, {"-q", "-i"}, "queue or interface is not found."}}, "QueueAdd", false,
         [](V v, R r, L l) {
             buildQueueAddAction(v.text("-q"), v.text("-i"), static_cast<std::uint32_t>(v.number("-p")),
                                 v.flag("-paused"), "", r, l);
         },
         "Adds a member to a queue.", "queueadd -q support -i SIP/100 -p 1"},
        {"queueremove", {{"-q", K::Text, "", "queue"}, {"-i", K::Text, "", "member interface"}},
         {{T::AnyEmpty, {"-q", "-i"}, "queue or interface is not found."}}, "QueueRemove", false,
         [](V v, R r, L l) { buildQueueRemoveAction(v.text("-q"), v.text("-i"), "", r, l); },
         "Removes a member from a queue.", "queueremove -q support -i SIP/100"},
        {"queues", {}, {}, "Queues", false, [](V, R r, L l) { buildQueuesAction("", r, l); },
         "Shows the queues.", "queues"},
        {"queuestatus", {}, {}, "QueueStatus", true, [](V, R r, L l) { buildQueueStatusAction("", r, l); },
         "Lists the state of the queues and their members.", "queuestatus"},
        {"redirect",
         {{"-c", K::Text, "", "channel"}, {"-xc", K::Text, "", "extra channel"},
          {"-x", K::Text, "", "extension"}, {"-ct", K::Text, "", "context"},
          {"-p", K::Number, "0", "priority (0: 1)"}},
         {{T::AnyEmpty, {"-c", "-x", "-ct"}, "channel,exten or context is not found."}}, "Redirect", false,
         [](V v, R r, L l) {
             buildRedirectAction(v.text("-c"), v.text("-xc"), v.text("-x"), v.text("-ct"),
                                 static_cast<std::uint32_t>(v.number("-p")), "", r, l);
         },
         "Transfers a channel (and an extra one) to another place in the dial plan.",
         "redirect -c SIP/100-00000001 -x 300 -ct default"},
        {"setcdruserfield",
         {{"-c", K::Text, "", "channel"}, {"-u", K::Text, "", "user field"}, {"-a", K::Text, "", "append"}},
         {{T::AnyEmpty, {"-c", "-u"}, "channel or user field is not found."}}, "SetCDRUserField", false,
         [](V v, R r, L l) { buildSetCDRUserFieldAction(v.text("-u"), v.text("-c"), v.text("-a"), "", r, l); },
         "Writes the user field of a channel's call record.", "setcdruserfield -c SIP/100-00000001 -u abc"},
        {"setvar",
         {{"-c", K::Text, "", "channel"}, {"-v", K::Text, "", "variable"}, {"-val", K::Text, "", "value"}},
         {{T::AnyEmpty, {"-c", "-v"}, "channel or variable is not found."}}, "SetVar", false,
         [](V v, R r, L l) { buildSetVarAction(v.text("-c"), v.text("-v"), v.text("-val"), "", r, l); },
         "Sets a channel variable.", "setvar -c SIP/100-00000001 -v FOO -val bar"},
        {"sippeers", {}, {}, "Sippeers", true, [](V, R r, L l) { buildSippeersAction("", r, l); },
         "Lists the SIP peers.", "sippeers"},
        {"sipshowpeer", {{"-p", K::Text, "", "peer"}}, {{T::AnyEmpty, {"-p"}, "peer is not found."}},
         "SIPShowPeer", false, [](V v, R r, L l) { buildSIPShowPeerAction(v.text("-p"), "", r, l); },
         "Shows one SIP peer.", "sipshowpeer -p 100"},
        {"status", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "Status", true, [](V v, R r, L l) { buildStatusAction(v.text("-c"), "", r, l); },
         "Asks for the state of a channel.", "status -c SIP/100-00000001"},
        {"stopmonitor", {{"-c", K::Text, "", "channel"}}, {{T::AnyEmpty, {"-c"}, "channel is not found."}},
         "StopMonitor", false, [](V v, R r, L l) { buildStopMonitorAction(v.text("-c"), "", r, l); },
         "Stops recording a channel.", "stopmonitor -c SIP/100-00000001"},
        {"absolutetimeout", {{"-c", K::Text, "", "channel"}, {"-t", K::Number, "", "seconds"}},
         {{T::AnyEmpty, {"-c", "-t"}, "channel or timeout is not found."}}, "AbsoluteTimeout", false,
         [](V v, R r, L l) { buildAbsoluteTimeoutAction(v.text("-c"), v.number("-t"), "", r, l); },
         "Hangs a channel up after the given number of seconds.", "absolutetimeout -c SIP/100-00000001 -t 60"},
    };
}

}  // namespace

const std::vector<CommandSpec>& catalogue() {
    // Never destroyed: commands may still run on session threads at exit.
    static const auto* commands = new std::vector<CommandSpec>(makeCatalogue());
    return *commands;
}

const CommandSpec* findCommand(const std::string& word) {
    for (const CommandSpec& entry : catalogue()) {
        if (text::equalsIgnoreCase(word, entry.word)) return &entry;
    }
    return nullptr;
}

}  // namespace command
