/*
 * Turns a command word and its option values into the text of a manager action. The named builders
 * hold no framing of their own: each passes one fixed word to buildActionOf, which finds the
 * word's catalogue entry and gives it to frameAction. A change to an action's fields is therefore
 * made in its catalogue row and reaches both the named builder and the general one. No state is
 * kept here between calls.
 */
#include "command/builders.h"

namespace command {

// An empty result stands for two cases: a word the catalogue does not have, and one the service
// answers itself, such as "version", whose action is "". A caller that must tell them apart has to
// ask findCommand.
std::string buildActionOf(const std::string& word, const OptionValues& values, const std::string& actionId) {
    const CommandSpec* entry = findCommand(word);
    // The null test has to stand first, since isServerCommand takes a reference to the entry and
    // reads its action.
    if (entry == nullptr || !isServerCommand(*entry)) return std::string();
    return frameAction(*entry, values, actionId);
}

// The literal must match a catalogue word. If a row is renamed and the literal here is not, the
// code still compiles but the builder returns an empty string.
std::string buildLoginAction(const OptionValues& v, const std::string& id) { return buildActionOf("login", v, id); }
std::string buildLogoffAction(const OptionValues& v, const std::string& id) { return buildActionOf("logoff", v, id); }
// Builders are named after the manager action, the literals after the command: here
// AgentCallBackLogin is sent by the word "agentlogin".
std::string buildAgentCallBackLoginAction(const OptionValues& v, const std::string& id) { return buildActionOf("agentlogin", v, id); }
// The catalogue spells this word "agentloff"; "agentlogoff" would find no entry.
std::string buildAgentLogoffAction(const OptionValues& v, const std::string& id) { return buildActionOf("agentloff", v, id); }
std::string buildEventsAction(const OptionValues& v, const std::string& id) { return buildActionOf("events", v, id); }
std::string buildPingAction(const OptionValues& v, const std::string& id) { return buildActionOf("ping", v, id); }
std::string buildListCommandsAction(const OptionValues& v, const std::string& id) { return buildActionOf("listcommands", v, id); }
std::string buildCommandAction(const OptionValues& v, const std::string& id) { return buildActionOf("command", v, id); }
std::string buildAbsoluteTimeoutAction(const OptionValues& v, const std::string& id) { return buildActionOf("absolutetimeout", v, id); }
std::string buildOriginateAction(const OptionValues& v, const std::string& id) { return buildActionOf("originate", v, id); }
std::string buildHangupAction(const OptionValues& v, const std::string& id) { return buildActionOf("hangup", v, id); }
std::string buildRedirectAction(const OptionValues& v, const std::string& id) { return buildActionOf("redirect", v, id); }
std::string buildGetVarAction(const OptionValues& v, const std::string& id) { return buildActionOf("getvar", v, id); }
std::string buildSetVarAction(const OptionValues& v, const std::string& id) { return buildActionOf("setvar", v, id); }
std::string buildSetCDRUserFieldAction(const OptionValues& v, const std::string& id) { return buildActionOf("setcdruserfield", v, id); }
std::string buildStatusAction(const OptionValues& v, const std::string& id) { return buildActionOf("status", v, id); }
// The word is the short "extstate", while its row's action is ExtensionState.
std::string buildExtensionStateAction(const OptionValues& v, const std::string& id) { return buildActionOf("extstate", v, id); }
std::string buildParkedCallsAction(const OptionValues& v, const std::string& id) { return buildActionOf("parkcalls", v, id); }
std::string buildMonitorAction(const OptionValues& v, const std::string& id) { return buildActionOf("monitor", v, id); }
std::string buildChangeMonitorAction(const OptionValues& v, const std::string& id) { return buildActionOf("changemonitor", v, id); }
std::string buildStopMonitorAction(const OptionValues& v, const std::string& id) { return buildActionOf("stopmonitor", v, id); }
std::string buildQueueAddAction(const OptionValues& v, const std::string& id) { return buildActionOf("queueadd", v, id); }
std::string buildQueueRemoveAction(const OptionValues& v, const std::string& id) { return buildActionOf("queueremove", v, id); }
std::string buildQueuesAction(const OptionValues& v, const std::string& id) { return buildActionOf("queues", v, id); }
std::string buildQueueStatusAction(const OptionValues& v, const std::string& id) { return buildActionOf("queuestatus", v, id); }
std::string buildSippeersAction(const OptionValues& v, const std::string& id) { return buildActionOf("sippeers", v, id); }
std::string buildSIPShowPeerAction(const OptionValues& v, const std::string& id) { return buildActionOf("sipshowpeer", v, id); }

}  // namespace command
