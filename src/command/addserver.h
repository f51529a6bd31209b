// The addserver command: its options come from the catalogue; the link it
// opens and registers is the manager floor's.
#pragma once

#include <string>

#include "command/catalogue.h"

namespace command {

// "addserver -s <address> [-p <port>] [-n <name>]" from the console or a client.
void answerAddServer(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);

// Loop thread: a server from config.txt: the same options, and the
// config-only ones (-u, -events, -secret) with which the link logs in by
// itself after every connect. Such a server is entered at once, even when it
// cannot be reached yet.
void addConfiguredServer(Context& context, const std::string& arguments);

}  // namespace command
