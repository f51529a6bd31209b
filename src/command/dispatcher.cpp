#include "command/dispatcher.h"

#include "command/addserver.h"
#include "command/handlers.h"
#include "text/text.h"
#include "version/version.h"

namespace command {

const std::vector<DispatchEntry>& dispatchTable() {
    // Never destroyed: session threads may still dispatch while the process exits.
    static const auto* table = new std::vector<DispatchEntry>{
        {"version", nullptr},
        {"addserver", handleAddServer},
        {"login", handleLogin},
        {"logoff", handleLogoff},
        {"agentlogin", handleAgentLogin},
        {"agentloff", handleAgentLogoff},
        {"changemonitor", handleChangeMonitor},
        {"command", handleCommand},
        {"extstate", handleExtensionState},
        {"events", handleEvents},
        {"listcommands", handleListCommands},
        {"getvar", handleGetVar},
        {"hangup", handleHangup},
        {"monitor", handleMonitor},
        {"originate", handleOriginate},
        {"parkcalls", handleParkedCalls},
        {"ping", handlePing},
        {"queueadd", handleQueueAdd},
        {"queueremove", handleQueueRemove},
        {"queues", handleQueues},
        {"queuestatus", handleQueueStatus},
        {"redirect", handleRedirect},
        {"setcdruserfield", handleSetCdrUserField},
        {"setvar", handleSetVar},
        {"sippeers", handleSipPeers},
        {"sipshowpeer", handleSipShowPeer},
        {"status", handleStatus},
        {"stopmonitor", handleStopMonitor},
        {"absolutetimeout", handleAbsoluteTimeout},
    };
    return *table;
}

void answerVersion(const CommandSpec&, const OptionValues&, const Caller&, ReplyDone done) { done(versionReply()); }

std::string frameByWord(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                        const std::string& actionId) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr || !isServerCommand(*entry)) return std::string();
    OptionValues values = readOptions(*entry, std::string_view(), true);
    for (const auto& option : options) values.set(option.first, option.second);
    return frameAction(*entry, values, actionId);
}

std::string versionReply() { return std::string("Response:Success\r\nVersion:") + version::kVersion + "\r\n\r\n"; }

std::string dispatchCommand(const std::string& word, const std::string& arguments) {
    for (const DispatchEntry& entry : dispatchTable()) {
        if (!text::equalsIgnoreCase(word, entry.word)) continue;
        if (entry.handler == nullptr) return versionReply();
        return entry.handler(arguments);
    }
    return "Response:Failure\r\nMessage:Unknown command\r\n\r\n";
}

}  // namespace command
