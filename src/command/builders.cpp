#include "command/builders.h"

#include "ami/action.h"
#include "log/log.h"
#include "text/text.h"

namespace command {

namespace {

using ami::appendField;

// Closes the action with its ActionID line and empty line, exchanges it and
// reads the answer.
void finish(std::string& action, const std::string& actionId, ActionResult& result, ServerLink& link,
            bool waitForList) {
    ami::appendActionId(action, actionId);
    action += "\r\n";
    ami::runAction(action, result, link, waitForList);
}

constexpr bool kSingle = false;
constexpr bool kList = true;

std::string unsignedText(std::uint32_t value) { return logging::toText(static_cast<long long>(value)); }

}  // namespace

void buildLoginAction(const std::string& userName, const std::string& secret, const std::string& actionId,
                      ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Login");
    appendField(action, "Username: ", userName);
    appendField(action, "Secret: ", secret);
    finish(action, actionId, result, link, kSingle);
}

void buildLogoffAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Logoff");
    finish(action, actionId, result, link, kSingle);
}

void buildAgentCallBackLoginAction(const std::string& agent, const std::string& exten,
                                   const std::string& context, bool acknowledge, std::uint16_t wrapupTime,
                                   const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("AgentCallBackLogin");
    appendField(action, "Agent: ", agent);
    appendField(action, "Exten: ", exten);
    appendField(action, "Context: ", context);
    if (acknowledge) appendField(action, "AckCall: ", "true");
    if (wrapupTime != 0) appendField(action, "WrapupTime: ", unsignedText(wrapupTime));
    finish(action, actionId, result, link, kSingle);
}

void buildAgentLogoffAction(const std::string& agent, const std::string& actionId, ActionResult& result,
                            ServerLink& link) {
    std::string action = ami::actionLine("AgentLogoff");
    appendField(action, "Agent: ", agent);
    finish(action, actionId, result, link, kSingle);
}

void buildEventsAction(bool eventsOn, const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Events");
    appendField(action, "EVENTMASK: ", eventsOn ? "ON" : "OFF");
    finish(action, actionId, result, link, kSingle);
}

void buildPingAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Ping");
    finish(action, actionId, result, link, kSingle);
    if (text::equalsIgnoreCase(result.text, "Pong")) result.status = 1;
}

void buildListCommandsAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("ListCommands");
    finish(action, actionId, result, link, kSingle);
}

void buildCommandAction(const std::string& command, const std::string& actionId, ActionResult& result,
                        ServerLink& link) {
    std::string action = ami::actionLine("Command");
    appendField(action, "command: ", command);
    finish(action, actionId, result, link, kSingle);
}

void buildAbsoluteTimeoutAction(const std::string& channel, int timeout, const std::string& actionId,
                                ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("AbsoluteTimeout");
    appendField(action, "Channel: ", channel);
    appendField(action, "Timeout: ", logging::toText(timeout));
    finish(action, actionId, result, link, kSingle);
}

void buildOriginateAction(const std::string& channel, const std::string& exten, const std::string& context,
                          const std::string& priority, const std::string& application,
                          const std::string& data, long timeout, const std::string& callerId,
                          const std::string& variable, const std::string& account, bool async,
                          const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Originate");
    appendField(action, "Channel: ", channel);
    if (!exten.empty() && !context.empty() && !priority.empty()) {
        appendField(action, "Exten: ", exten);
        appendField(action, "Context: ", context);
        appendField(action, "Priority: ", priority);
    }
    if (!application.empty()) {
        appendField(action, "Application: ", application);
        if (!data.empty()) appendField(action, "Data: ", data);
    }
    if (timeout > 0) appendField(action, "Timeout: ", logging::toText(timeout));
    if (!callerId.empty()) appendField(action, "CallerID: ", callerId);
    if (!variable.empty()) appendField(action, "Variable: ", variable);
    if (!account.empty()) appendField(action, "Account: ", account);
    if (async) appendField(action, "Async: ", "1");
    finish(action, actionId, result, link, kSingle);
}

void buildHangupAction(const std::string& channel, const std::string& actionId, ActionResult& result,
                       ServerLink& link) {
    std::string action = ami::actionLine("Hangup");
    appendField(action, "Channel: ", channel);
    finish(action, actionId, result, link, kList);
}

void buildRedirectAction(const std::string& channel, const std::string& extraChannel,
                         const std::string& exten, const std::string& context, std::uint32_t priority,
                         const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Redirect");
    appendField(action, "Channel: ", channel);
    if (!extraChannel.empty()) appendField(action, "ExtraChannel: ", extraChannel);
    appendField(action, "Exten: ", exten);
    appendField(action, "Context: ", context);
    appendField(action, "Priority: ", priority != 0 ? unsignedText(priority) : "1");
    finish(action, actionId, result, link, kSingle);
}

void buildGetVarAction(const std::string& channel, const std::string& variable, const std::string& actionId,
                       ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("GetVar");
    appendField(action, "Channel: ", channel);
    appendField(action, "Variable: ", variable);
    finish(action, actionId, result, link, kSingle);
}

void buildSetVarAction(const std::string& channel, const std::string& variable, const std::string& value,
                       const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("SetVar");
    appendField(action, "Channel: ", channel);
    appendField(action, "Variable: ", variable);
    appendField(action, "Value: ", value);
    finish(action, actionId, result, link, kSingle);
}

void buildSetCDRUserFieldAction(const std::string& userField, const std::string& channel,
                                const std::string& append, const std::string& actionId, ActionResult& result,
                                ServerLink& link) {
    std::string action = ami::actionLine("SetCDRUserField");
    appendField(action, "UserField: ", userField);
    appendField(action, "Channel: ", channel);
    if (!append.empty()) appendField(action, "Append: ", append);
    finish(action, actionId, result, link, kSingle);
}

void buildStatusAction(const std::string& channel, const std::string& actionId, ActionResult& result,
                       ServerLink& link) {
    std::string action = ami::actionLine("Status");
    appendField(action, "Channel: ", channel);
    finish(action, actionId, result, link, kList);
}

void buildExtensionStateAction(const std::string& exten, const std::string& context,
                               const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("ExtensionState");
    appendField(action, "Context: ", context);
    appendField(action, "Exten: ", exten);
    finish(action, actionId, result, link, kSingle);
}

void buildParkedCallsAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("ParkedCalls");
    finish(action, actionId, result, link, kList);
}

void buildMonitorAction(const std::string& channel, const std::string& file, const std::string& format,
                        bool mix, const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Monitor");
    appendField(action, "Channel: ", channel);
    if (!file.empty()) appendField(action, "File: ", file);
    bool knownFormat = text::equalsIgnoreCase(format, "wav") || text::equalsIgnoreCase(format, "gsm") ||
                       text::equalsIgnoreCase(format, "mp3");
    if (knownFormat) appendField(action, "Format: ", format);
    appendField(action, "Mix: ", mix ? "1" : "0");
    finish(action, actionId, result, link, kSingle);
}

void buildChangeMonitorAction(const std::string& channel, const std::string& file,
                              const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("ChangeMonitor");
    appendField(action, "Channel: ", channel);
    appendField(action, "File: ", file);
    finish(action, actionId, result, link, kSingle);
}

void buildStopMonitorAction(const std::string& channel, const std::string& actionId, ActionResult& result,
                            ServerLink& link) {
    std::string action = ami::actionLine("StopMonitor");
    appendField(action, "Channel: ", channel);
    finish(action, actionId, result, link, kSingle);
}

void buildQueueAddAction(const std::string& queue, const std::string& interface, std::uint32_t penalty,
                         bool paused, const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("QueueAdd");
    appendField(action, "Queue: ", queue);
    appendField(action, "Interface: ", interface);
    if (penalty != 0) appendField(action, "Penalty: ", unsignedText(penalty));
    if (paused) appendField(action, "Paused: ", "1");
    finish(action, actionId, result, link, kSingle);
}

void buildQueueRemoveAction(const std::string& queue, const std::string& interface,
                            const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("QueueRemove");
    appendField(action, "Queue: ", queue);
    appendField(action, "Interface: ", interface);
    finish(action, actionId, result, link, kSingle);
}

void buildQueuesAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Queues");
    finish(action, actionId, result, link, kSingle);
}

void buildQueueStatusAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("QueueStatus");
    finish(action, actionId, result, link, kList);
}

void buildSippeersAction(const std::string& actionId, ActionResult& result, ServerLink& link) {
    std::string action = ami::actionLine("Sippeers");
    finish(action, actionId, result, link, kList);
}

void buildSIPShowPeerAction(const std::string& peer, const std::string& actionId, ActionResult& result,
                            ServerLink& link) {
    std::string action = ami::actionLine("SIPShowPeer");
    appendField(action, "Peer: ", peer);
    finish(action, actionId, result, link, kSingle);
}

}  // namespace command
