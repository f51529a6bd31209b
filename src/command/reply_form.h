// The form in which a connection of the command port takes its Replies and
// events: text (the manager's blocks as they are; the default) or json (one
// JSON line each, see json_reply.h), and in text an optional closing line
// after each Reply. The format command sets it per connection, cmd_format
// gives the port's default. The console and the start-up lines always take
// text. Everything here runs on the loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command/catalogue.h"
#include "command/context.h"
#include "command/reply.h"

namespace command {

// The closing line of a text Reply, for connections that ask for it. A
// manager block begins with a field line ("Response: ...", "Event: ...",
// "ActionID: ..."; a name of letters, then a colon) or, once per connection,
// with the greeting "Asterisk Call Manager/..."; the service's own blocks
// begin with "Response:". This line has no colon and begins with '-', so it
// never begins a block: read up to an empty line followed by it and the
// Reply is whole.
inline constexpr std::string_view kEndMarkLine = "--END REPLY--\r\n";

// A line of a client begins: its form (made on its first line, json when the
// port's default says so) counts it. Returns its number on the connection,
// from 1.
// The form a word names, in any letter case: 1 json, 0 text, -1 neither.
int readReplyForm(std::string_view word);

std::uint64_t countClientLine(Context& context, std::uint64_t client, bool jsonByDefault);

// The Reply of a client's line as its connection takes it now: text (with
// the closing line when asked for), or the JSON lines. command: the command
// word ("" when the line was not run).
std::string renderForClient(const Context& context, std::uint64_t client, std::uint64_t seq,
                            std::string_view command, const Reply& reply);

// An event block of a server for a client that watches it, in its form;
// false when the client is gone or was disconnected for it.
bool sendEventToClient(Context& context, std::uint64_t client, const std::string& server, const std::string& block);

// A connection ended: its form goes.
void forgetClientForm(Context& context, std::uint64_t client);

// format [-m text|json] [-e 1|0]: sets the form of this connection; its own
// Reply already comes in the new form. Without options it shows the form.
// The console and the start-up lines only show theirs (text): a change
// there gets a failure Reply.
void answerFormat(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);

}  // namespace command
