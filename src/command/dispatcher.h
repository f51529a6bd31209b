// The one place where a command word becomes an action: the catalogue's entry
// for the word runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "command/catalogue.h"

namespace command {

// Runs a command line and waits for its Reply (the console, the start-up
// lines): any thread but the loop's. An unknown word gets the "Unknown
// command" Reply.
std::string dispatchCommand(Context& context, const std::string& word, const std::string& arguments);
std::string versionReply();
void answerVersion(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);

// The action a command word frames from the given option values (config-only
// options included), with the given ActionID; "" for a word that sends none.
// The manager links frame what they send by themselves (login, events) here.
std::string frameByWord(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                        const std::string& actionId);

// A client connection ended: what it watched is forgotten.
void clientGone(Context& context, std::uint64_t client);

}  // namespace command
