// One named builder per manager action: the action's text, framed from the
// catalogue entry of its command and the option values (by option word), with
// the given ActionID or a generated one. Pure: nothing is sent.
#pragma once

#include <string>

#include "command/catalogue.h"

namespace command {

std::string buildLoginAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildLogoffAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildAgentCallBackLoginAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildAgentLogoffAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildEventsAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildPingAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildListCommandsAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildCommandAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildAbsoluteTimeoutAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildOriginateAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildHangupAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildRedirectAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildGetVarAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildSetVarAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildSetCDRUserFieldAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildStatusAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildExtensionStateAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildParkedCallsAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildMonitorAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildChangeMonitorAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildStopMonitorAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildQueueAddAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildQueueRemoveAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildQueuesAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildQueueStatusAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildSippeersAction(const OptionValues& values = {}, const std::string& actionId = "");
std::string buildSIPShowPeerAction(const OptionValues& values = {}, const std::string& actionId = "");

// The same for any command word of the catalogue that sends an action; empty
// for a word that sends none.
std::string buildActionOf(const std::string& word, const OptionValues& values, const std::string& actionId = "");

}  // namespace command
