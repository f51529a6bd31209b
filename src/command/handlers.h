// The command handlers by name: each takes the argument text of its command
// and returns the Reply. All of them run the catalogue's entry for their word.
#pragma once

#include <string>

namespace command {

std::string handleLogin(std::string arguments);
std::string handleLogoff(std::string arguments);
std::string handleAgentLogin(std::string arguments);
std::string handleAgentLogoff(std::string arguments);
std::string handleChangeMonitor(std::string arguments);
std::string handleCommand(std::string arguments);
std::string handleExtensionState(std::string arguments);
std::string handleEvents(std::string arguments);
std::string handleListCommands(std::string arguments);
std::string handleGetVar(std::string arguments);
std::string handleHangup(std::string arguments);
std::string handleMonitor(std::string arguments);
std::string handleOriginate(std::string arguments);
std::string handleParkedCalls(std::string arguments);
std::string handlePing(std::string arguments);
std::string handleQueueAdd(std::string arguments);
std::string handleQueueRemove(std::string arguments);
std::string handleQueues(std::string arguments);
std::string handleQueueStatus(std::string arguments);
std::string handleRedirect(std::string arguments);
std::string handleSetCdrUserField(std::string arguments);
std::string handleSetVar(std::string arguments);
std::string handleSipPeers(std::string arguments);
std::string handleSipShowPeer(std::string arguments);
std::string handleStatus(std::string arguments);
std::string handleStopMonitor(std::string arguments);
std::string handleAbsoluteTimeout(std::string arguments);

}  // namespace command
