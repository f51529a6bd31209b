// The command handlers by name: each takes the argument text of its command
// and returns the Reply. All of them run the catalogue's entry for their word.
#pragma once

#include <string>

namespace command {

// The text holds the options only, without the command word, which the handler supplies itself. As
// with the other handlers here, a word the catalogue lacks comes back as a failure Reply.
std::string handleLogin(const std::string& arguments);
std::string handleLogoff(const std::string& arguments);
std::string handleAgentLogin(const std::string& arguments);
// Runs the word agentloff, which is not the function's name in lower case.
std::string handleAgentLogoff(const std::string& arguments);
std::string handleChangeMonitor(const std::string& arguments);
std::string handleCommand(const std::string& arguments);
// Runs the word extstate.
std::string handleExtensionState(const std::string& arguments);
std::string handleEvents(const std::string& arguments);
std::string handleListCommands(const std::string& arguments);
std::string handleGetVar(const std::string& arguments);
std::string handleHangup(const std::string& arguments);
std::string handleMonitor(const std::string& arguments);
std::string handleOriginate(const std::string& arguments);
// Runs the word parkcalls.
std::string handleParkedCalls(const std::string& arguments);
std::string handlePing(const std::string& arguments);
std::string handleQueueAdd(const std::string& arguments);
std::string handleQueueRemove(const std::string& arguments);
std::string handleQueues(const std::string& arguments);
std::string handleQueueStatus(const std::string& arguments);
std::string handleRedirect(const std::string& arguments);
std::string handleSetCdrUserField(const std::string& arguments);
std::string handleSetVar(const std::string& arguments);
std::string handleSipPeers(const std::string& arguments);
std::string handleSipShowPeer(const std::string& arguments);
std::string handleStatus(const std::string& arguments);
std::string handleStopMonitor(const std::string& arguments);
// A new handler needs its declaration here, its one-line definition with the word, and a catalogue
// entry for that word; without the entry it compiles but answers with the failure Reply.
std::string handleAbsoluteTimeout(const std::string& arguments);

}  // namespace command
