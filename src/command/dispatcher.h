// The one place where a command word becomes an action: the catalogue's entry
// for the word runs, and the command port asks here which lines it refuses.
#pragma once

#include <string>

namespace command {

// Runs the catalogue's entry for the word (any case) over the argument text;
// an unknown word gets the "Unknown command" Reply.
std::string dispatchCommand(const std::string& word, const std::string& arguments);

// Whether the command port refuses a line (setting cmd_deny): its command
// word is denied, or, for "action", "action:" with the action name that the
// line's "-a" gives (any case).
bool commandLineDenied(const std::string& word, const std::string& arguments);

// Whether a cmd_deny word names something a line can be: a command word of
// the catalogue, or "action:" followed by an action name (letters, digits,
// '-', '_'), in any case.
bool deniableWord(const std::string& word);

}  // namespace command
