// The one place where a command word becomes an action.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "command/catalogue.h"

namespace command {

using CommandHandler = std::string (*)(const std::string& arguments);

struct DispatchEntry {
    const char* word;
    CommandHandler handler;  // null: "version", answered here
};

// The command words in their order of comparison.
const std::vector<DispatchEntry>& dispatchTable();

// Runs a command line and waits for its Reply (the console, the start-up
// lines): any thread but the loop's.
std::string dispatchCommand(const std::string& word, const std::string& arguments);
std::string versionReply();
void answerVersion(const CommandSpec& entry, const OptionValues& values, const Caller& caller, ReplyDone done);

// The action a command word frames from the given option values (config-only
// options included), with the given ActionID; "" for a word that sends none.
// The manager links frame what they send by themselves (login, events) here.
std::string frameByWord(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                        const std::string& actionId);

// A client connection ended: what it watched is forgotten.
void clientGone(std::uint64_t client);

}  // namespace command
