#include "command/handlers.h"

#include "command/catalogue.h"

namespace command {

namespace {

std::string run(const char* word, std::string arguments) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) return failureReply("Unknown command");
    return runCommand(*entry, std::move(arguments));
}

}  // namespace

std::string handleLogin(std::string arguments) { return run("login", std::move(arguments)); }
std::string handleLogoff(std::string arguments) { return run("logoff", std::move(arguments)); }
std::string handleAgentLogin(std::string arguments) { return run("agentlogin", std::move(arguments)); }
std::string handleAgentLogoff(std::string arguments) { return run("agentloff", std::move(arguments)); }
std::string handleChangeMonitor(std::string arguments) { return run("changemonitor", std::move(arguments)); }
std::string handleCommand(std::string arguments) { return run("command", std::move(arguments)); }
std::string handleExtensionState(std::string arguments) { return run("extstate", std::move(arguments)); }
std::string handleEvents(std::string arguments) { return run("events", std::move(arguments)); }
std::string handleListCommands(std::string arguments) { return run("listcommands", std::move(arguments)); }
std::string handleGetVar(std::string arguments) { return run("getvar", std::move(arguments)); }
std::string handleHangup(std::string arguments) { return run("hangup", std::move(arguments)); }
std::string handleMonitor(std::string arguments) { return run("monitor", std::move(arguments)); }
std::string handleOriginate(std::string arguments) { return run("originate", std::move(arguments)); }
std::string handleParkedCalls(std::string arguments) { return run("parkcalls", std::move(arguments)); }
std::string handlePing(std::string arguments) { return run("ping", std::move(arguments)); }
std::string handleQueueAdd(std::string arguments) { return run("queueadd", std::move(arguments)); }
std::string handleQueueRemove(std::string arguments) { return run("queueremove", std::move(arguments)); }
std::string handleQueues(std::string arguments) { return run("queues", std::move(arguments)); }
std::string handleQueueStatus(std::string arguments) { return run("queuestatus", std::move(arguments)); }
std::string handleRedirect(std::string arguments) { return run("redirect", std::move(arguments)); }
std::string handleSetCdrUserField(std::string arguments) { return run("setcdruserfield", std::move(arguments)); }
std::string handleSetVar(std::string arguments) { return run("setvar", std::move(arguments)); }
std::string handleSipPeers(std::string arguments) { return run("sippeers", std::move(arguments)); }
std::string handleSipShowPeer(std::string arguments) { return run("sipshowpeer", std::move(arguments)); }
std::string handleStatus(std::string arguments) { return run("status", std::move(arguments)); }
std::string handleStopMonitor(std::string arguments) { return run("stopmonitor", std::move(arguments)); }
std::string handleAbsoluteTimeout(std::string arguments) { return run("absolutetimeout", std::move(arguments)); }

}  // namespace command
