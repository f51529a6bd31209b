// Signing in on the command port. With cmd_auth on, a connection runs only
// `signin` and `version` until it has signed in as one of the users of
// config.txt; then every line is checked against that user's rights (its
// command words and its servers). Failed sign-ins are answered after a short
// delay, and an address with too many of them within a minute is refused
// for a while. The console and the start-up lines are the operator's and are
// never asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "command/catalogue.h"
#include "command/context.h"

namespace command {

// Failed sign-ins counted per address within this window.
constexpr std::int64_t kSignInWindowMs = 60000;
// Failures within the window after which the address is refused.
constexpr int kSignInFailuresAllowed = 5;

// The Reply to a line that a connection may not run before signing in.
inline constexpr const char* kSignInFirstReply =
    "Response:Failure\r\nMessage:sign in first: signin -u NAME -p SECRET.\r\n\r\n";

// signin -u NAME -p SECRET: checks the secret away from the loop (it takes a
// fraction of a second by design), then answers. A failure is answered after
// the access settings' delay.
void answerSignIn(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);

// Loop thread: "" when the connection may run the line (its command word,
// its arguments); otherwise the failure Reply, and the refusal is logged as
// a WARNING naming the word, the user and the address.
std::string accessRefusal(Context& context, std::uint64_t client, std::uint32_t peer, const CommandSpec* entry,
                          const std::string& word, const std::string& arguments);

// Whether the connection's user may reach the server of that name (always
// true when signing in is not asked, and for the console).
bool clientMayReach(const Context& context, std::uint64_t client, const std::string& server);

// A connection is gone: its sign-in goes with it.
void forgetSignIn(Context& context, std::uint64_t client);

// Loop thread: the users and sign-in settings of a reload take the place of
// the context's (the users list is swapped, never changed). With signing in
// asked, each connection whose user is gone is ended in order (its Replies so
// far delivered; a WARNING names its address and the user), and the watches
// of the users that remain end for servers they may no longer reach; the
// other connections go on, checked against the new rights from their next
// line. With signing in no longer asked, every connection goes on, signed in
// as nobody. Returns the number of connections ended.
std::size_t replaceAccess(Context& context, Access next);

}  // namespace command
