/*
 * Gives each command a function of its own that binds a fixed command word to the caller's
 * argument text. They all pass through one helper, which looks the word up in the catalogue and
 * runs the entry it finds, so options, checks and framing are not handled here. No state is kept
 * between calls.
 */
#include "command/handlers.h"

#include "command/catalogue.h"

namespace command {

namespace {

// Looks the word up on every call. A word without an entry gives a failure Reply and runs nothing,
// so renaming a catalogue word without changing it below shows up only when the handler is called.
std::string run(const char* word, const std::string& arguments) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) return failureReply("Unknown command");
    return runCommand(*entry, arguments);
}

}  // namespace

std::string handleLogin(const std::string& arguments) { return run("login", arguments); }
std::string handleLogoff(const std::string& arguments) { return run("logoff", arguments); }
std::string handleAgentLogin(const std::string& arguments) { return run("agentlogin", arguments); }
// The word is looked up as spelled here, agentloff, which differs from the function's name; the
// two need not match, but the word and the catalogue must.
std::string handleAgentLogoff(const std::string& arguments) { return run("agentloff", arguments); }
std::string handleChangeMonitor(const std::string& arguments) { return run("changemonitor", arguments); }
// Runs the single entry whose word is "command"; it does not choose a command from the argument
// text.
std::string handleCommand(const std::string& arguments) { return run("command", arguments); }
std::string handleExtensionState(const std::string& arguments) { return run("extstate", arguments); }
std::string handleEvents(const std::string& arguments) { return run("events", arguments); }
std::string handleListCommands(const std::string& arguments) { return run("listcommands", arguments); }
std::string handleGetVar(const std::string& arguments) { return run("getvar", arguments); }
std::string handleHangup(const std::string& arguments) { return run("hangup", arguments); }
std::string handleMonitor(const std::string& arguments) { return run("monitor", arguments); }
std::string handleOriginate(const std::string& arguments) { return run("originate", arguments); }
std::string handleParkedCalls(const std::string& arguments) { return run("parkcalls", arguments); }
std::string handlePing(const std::string& arguments) { return run("ping", arguments); }
std::string handleQueueAdd(const std::string& arguments) { return run("queueadd", arguments); }
std::string handleQueueRemove(const std::string& arguments) { return run("queueremove", arguments); }
std::string handleQueues(const std::string& arguments) { return run("queues", arguments); }
std::string handleQueueStatus(const std::string& arguments) { return run("queuestatus", arguments); }
std::string handleRedirect(const std::string& arguments) { return run("redirect", arguments); }
std::string handleSetCdrUserField(const std::string& arguments) { return run("setcdruserfield", arguments); }
std::string handleSetVar(const std::string& arguments) { return run("setvar", arguments); }
std::string handleSipPeers(const std::string& arguments) { return run("sippeers", arguments); }
std::string handleSipShowPeer(const std::string& arguments) { return run("sipshowpeer", arguments); }
std::string handleStatus(const std::string& arguments) { return run("status", arguments); }
std::string handleStopMonitor(const std::string& arguments) { return run("stopmonitor", arguments); }
std::string handleAbsoluteTimeout(const std::string& arguments) { return run("absolutetimeout", arguments); }

}  // namespace command
