// What the command port lets its clients do, and how it answers and logs
// their lines: cmd_deny (command words and "action:NAME"), the "Cmd:" log
// record, the refused command's WARNING and the port's own failure Replies.
// The port hands every whole line here (runClientLine); the console and the
// start-up lines never come this way and are never restricted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command/catalogue.h"
#include "command/context.h"
#include "net/command_port.h"

namespace command {

inline constexpr const char* kCommandDeniedReply =
    "Response:Failure\r\nMessage:command is not allowed on this port.\r\n\r\n";
// The Reply to a line over net::kMaxLineBytes (the console's too).
inline constexpr const char* kLineTooLongReply = "Response:Failure\r\nMessage:line is too long.\r\n\r\n";

// The port's policy as the settings give it.
struct PortPolicy {
    // cmd_deny: command words, compared in any letter case, and "action:NAME"
    // for the action lines that send the manager action NAME. Empty: every
    // line is allowed.
    std::vector<std::string> denied;
    // cmd_format: a connection takes JSON lines from its first line on
    // (until its format command says otherwise).
    bool json = false;
};

// The words of a cmd_deny value, separated by spaces or commas.
std::vector<std::string> readCommandWords(std::string_view text);

// Whether a cmd_deny word names something a line can be: a command word of
// the catalogue, or "action:" followed by an action name (letters, digits,
// '-', '_'), in any case.
bool deniableWord(const std::string& word);

// Whether the word is one of the denied words (any letter case).
bool wordDenied(const PortPolicy& policy, std::string_view word);

// Whether the port refuses a line: its command word is denied, or, for
// "action", "action:" with the action name that the line's "-a" gives.
bool commandLineDenied(const PortPolicy& policy, const std::string& word, const std::string& arguments);

// What a client's line would change on the manager session every client of
// its server shares (see sharedSessionChange), or "": the port refuses it.
std::string sharedSessionLineChange(const std::string& word, const std::string& arguments);
// The Reply to such a line.
std::string sharedSessionReply(const std::string& change);

// Loop thread: runs one line of a client: the "Cmd:" record (secrets masked),
// cmd_deny, then the command; hands its one Reply to sent, in the form the
// connection takes (see reply_form.h).
void runClientLine(Context& context, const PortPolicy& policy, const net::ClientLine& line, net::ReplyDone sent);

}  // namespace command
