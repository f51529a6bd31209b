// What commands run against: the event loop, the named manager links, who
// watches which server, and the way to reach a client of the command port.
// The application makes one and hands it to every command through its
// Caller; tests make their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ami/registry.h"
#include "command/users.h"
#include "net/command_port.h"
#include "net/loop.h"
#include "platform/platform.h"

namespace command {

// How one connection of the command port takes its Replies (see
// reply_form.h), and how many lines it has sent.
struct ClientForm {
    bool json = false;     // one JSON line per Reply and per event; else text
    bool endMark = false;  // text: a closing line after each Reply
    std::uint64_t lines = 0;
    // The port's way back for the Reply of the line that waits for a server
    // (a connection runs one line at a time), kept here so that the request
    // carries only numbers.
    net::ReplyDone replyTo;
};

// Signing in on the command port (cmd_auth and the [user] sections).
struct Access {
    bool required = false;      // cmd_auth: a connection signs in before anything else
    int failureDelayMs = 1000;  // cmd_auth_delay: a failed sign-in is answered this much later
    int lockoutSeconds = 300;   // cmd_auth_lockout: how long an address with too many failures is refused
    UserList users;             // the [user] sections; null or empty: nobody can sign in
};

// What the service counted of its commands since it started (stats): per
// catalogue entry (one more slot: words that are no command) the lines
// answered and those whose Reply was a failure; Replies by outcome (the
// kinds of stats.h).
struct CommandCounts {
    std::vector<std::uint64_t> lines;
    std::vector<std::uint64_t> failures;
    std::vector<std::uint64_t> outcomes;
};

// A connection that signed in: its user's name and its address.
struct SignedIn {
    std::string user;
    std::uint32_t peer = 0;  // IPv4, host order
};

// The failed sign-ins of one address.
struct SignInFailures {
    std::vector<std::int64_t> times;  // loop milliseconds of the failures within the last minute
    std::int64_t refusedUntilMs = 0;
};

struct Context {
    Context(net::Loop& home, const ami::LinkSettings& links)
        : loop(home), servers(home, links), startedMs(platform::monotonicMs()) {}
    net::Loop& loop;
    ami::Registry servers;
    // Per connection (0: the console), the servers it watches by name, and
    // the number of each watch. A watch follows its server's name: when
    // addserver replaces the link, the new link takes the watches over.
    std::map<std::uint64_t, std::map<std::string, std::uint64_t>> watches;
    // Queues text (whole event blocks) to a client between its Replies;
    // false when the client is gone or was disconnected for it.
    std::function<bool(std::uint64_t client, const std::string& text)> sendToClient;
    // Ends a client in order once what it was sent so far has gone out
    // (net::finishClient); empty in tests without a port.
    std::function<void(std::uint64_t client)> endClient;
    // Per connection, from its first line until it is gone: its form.
    std::unordered_map<std::uint64_t, ClientForm> forms;
    // Replaced whole by a reload (its users list is never changed in place).
    Access access;
    // Per connection that signed in: its user.
    std::unordered_map<std::uint64_t, SignedIn> signedIn;
    // Per address (IPv4, host order): its failed sign-ins.
    std::unordered_map<std::uint32_t, SignInFailures> signInFailures;
    // When the service started (the monotonic clock), and its counts.
    std::int64_t startedMs = 0;
    CommandCounts counts;
    // The command ports' figures, summed (empty in tests without a port).
    std::function<net::PortFigures()> portFigures;
};

}  // namespace command
