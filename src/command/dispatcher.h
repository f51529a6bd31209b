// The one place where a command word becomes an action: the catalogue's entry
// for the word runs, and the command port asks here which lines it refuses.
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

// Whether the command port refuses a line (setting cmd_deny): its command
// word is denied, or, for "action", "action:" with the action name that the
// line's "-a" gives (any case).
bool commandLineDenied(const std::string& word, const std::string& arguments);

// Whether a cmd_deny word names something a line can be: a command word of
// the catalogue, or "action:" followed by an action name (letters, digits,
// '-', '_'), in any case.
bool deniableWord(const std::string& word);

}  // namespace command
