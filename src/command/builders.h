// One builder per manager action: it frames the action with its fields and
// ActionID, exchanges it on the link and fills the ActionResult. An empty
// actionId asks for a generated one.
#pragma once

#include <cstdint>
#include <string>

#include "ami/exchange.h"

namespace command {

using ami::ActionResult;
using ami::ServerLink;

// Session and agent actions.
void buildLoginAction(const std::string& userName, const std::string& secret, const std::string& actionId,
                      ActionResult& result, ServerLink& link);
void buildLogoffAction(const std::string& actionId, ActionResult& result, ServerLink& link);
void buildAgentCallBackLoginAction(const std::string& agent, const std::string& exten,
                                   const std::string& context, bool acknowledge, std::uint16_t wrapupTime,
                                   const std::string& actionId, ActionResult& result, ServerLink& link);
void buildAgentLogoffAction(const std::string& agent, const std::string& actionId, ActionResult& result,
                            ServerLink& link);
void buildEventsAction(bool eventsOn, const std::string& actionId, ActionResult& result, ServerLink& link);
void buildPingAction(const std::string& actionId, ActionResult& result, ServerLink& link);
void buildListCommandsAction(const std::string& actionId, ActionResult& result, ServerLink& link);
void buildCommandAction(const std::string& command, const std::string& actionId, ActionResult& result,
                        ServerLink& link);
void buildAbsoluteTimeoutAction(const std::string& channel, int timeout, const std::string& actionId,
                                ActionResult& result, ServerLink& link);

// Call and channel actions.
void buildOriginateAction(const std::string& channel, const std::string& exten, const std::string& context,
                          const std::string& priority, const std::string& application,
                          const std::string& data, long timeout, const std::string& callerId,
                          const std::string& variable, const std::string& account, bool async,
                          const std::string& actionId, ActionResult& result, ServerLink& link);
void buildHangupAction(const std::string& channel, const std::string& actionId, ActionResult& result,
                       ServerLink& link);
void buildRedirectAction(const std::string& channel, const std::string& extraChannel,
                         const std::string& exten, const std::string& context, std::uint32_t priority,
                         const std::string& actionId, ActionResult& result, ServerLink& link);
void buildGetVarAction(const std::string& channel, const std::string& variable, const std::string& actionId,
                       ActionResult& result, ServerLink& link);
void buildSetVarAction(const std::string& channel, const std::string& variable, const std::string& value,
                       const std::string& actionId, ActionResult& result, ServerLink& link);
void buildSetCDRUserFieldAction(const std::string& userField, const std::string& channel,
                                const std::string& append, const std::string& actionId, ActionResult& result,
                                ServerLink& link);
void buildStatusAction(const std::string& channel, const std::string& actionId, ActionResult& result,
                       ServerLink& link);
void buildExtensionStateAction(const std::string& exten, const std::string& context,
                               const std::string& actionId, ActionResult& result, ServerLink& link);
void buildParkedCallsAction(const std::string& actionId, ActionResult& result, ServerLink& link);

// Recording actions.
void buildMonitorAction(const std::string& channel, const std::string& file, const std::string& format,
                        bool mix, const std::string& actionId, ActionResult& result, ServerLink& link);
void buildChangeMonitorAction(const std::string& channel, const std::string& file,
                              const std::string& actionId, ActionResult& result, ServerLink& link);
void buildStopMonitorAction(const std::string& channel, const std::string& actionId, ActionResult& result,
                            ServerLink& link);

// Queue and peer actions.
void buildQueueAddAction(const std::string& queue, const std::string& interface, std::uint32_t penalty,
                         bool paused, const std::string& actionId, ActionResult& result, ServerLink& link);
void buildQueueRemoveAction(const std::string& queue, const std::string& interface,
                            const std::string& actionId, ActionResult& result, ServerLink& link);
void buildQueuesAction(const std::string& actionId, ActionResult& result, ServerLink& link);
void buildQueueStatusAction(const std::string& actionId, ActionResult& result, ServerLink& link);
void buildSippeersAction(const std::string& actionId, ActionResult& result, ServerLink& link);
void buildSIPShowPeerAction(const std::string& peer, const std::string& actionId, ActionResult& result,
                            ServerLink& link);

}  // namespace command
