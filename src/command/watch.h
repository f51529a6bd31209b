// The service's own commands about its servers: watch and unwatch (a
// connection receives a server's events as they happen, filtered) and
// servers (what the service knows of each link).
#pragma once

#include <cstdint>
#include <string>

#include "command/catalogue.h"
#include "command/context.h"

namespace command {

void answerWatch(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);
void answerUnwatch(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);
void answerServers(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);

// The connection's watches of servers its user may no longer reach end (after
// a reload of the users), each with an INFO line.
void endWatchesBeyondRights(Context& context, std::uint64_t client);

// Whether an event block passes a watch's filter: names (comma-separated,
// any case; empty: every event) and HEADER=VALUE tests (any case for the
// header; a VALUE ending in '*' matches as a prefix), each of which must hold.
bool eventPasses(const std::string& block, const std::string& names, const std::vector<std::string>& tests);

}  // namespace command
