// The link to one server's manager interface, on the event loop. A link holds
// up to server_sessions manager sessions to the server: the first, the
// primary, carries the server's events; the others are opened when requests
// would otherwise wait behind a slow action, and closed again after a quiet
// while. Any number of requests may be in flight: each is placed on a
// session, sent at the end of the loop turn, and answered through one table
// by ActionID (one ActionID space across the sessions). Blocks without an
// ActionID on the primary session (the greeting, pushed events) wait for the
// next Reply handed out on the link, and go to the link's watchers. A lost
// session fails its own waiting requests and connects again by itself,
// replaying the login (and, on the primary, the events switch).
//
// Everything here runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ami/action.h"
#include "ami/requests.h"
#include "ami/watchers.h"
#include "net/loop.h"
#include "platform/platform.h"

namespace ami {

// The actions a link sends by itself after a connect (the login, the events
// switch) are framed by the command language's one framer, handed in here:
// word is a command word ("login", "events"), options its option words and
// values. Without one the link frames them with the helpers of action.h.
using ActionFramer = std::string (*)(const char* word,
                                     const std::vector<std::pair<const char*, std::string>>& options,
                                     const std::string& actionId);

struct LinkSettings {
    int serverWaitMs = 30000;                     // a request's deadline, counted from its send
    std::size_t maxReply = std::size_t{16} * 1024 * 1024; // the largest answer one request takes
    int reconnectMs = 1000;                       // first pause before connecting again; 0: never
    std::size_t maxUnclaimed = std::size_t{1024} * 1024; // blocks of no request that wait for a Reply
    int sessions = 4;                             // manager sessions per server at most
    int sessionIdleMs = 60000;                    // an extra session this quiet is closed
    int connectLimitMs = 5000;                    // a connect that takes longer fails
    ActionFramer framer = nullptr;                // frames the link's own actions (see above)
    // The sequence the link's ActionIDs are numbered from: one per service,
    // shared by its links, so that the ActionIDs of one run are distinct.
    // Null: the link counts on its own.
    std::shared_ptr<ActionIds> actionIds;
    // TLS towards the server: every session of the link runs the handshake
    // (the server's certificate checked against the link's address, as the
    // config says) before it logs in. Null: plain TCP.
    platform::TlsConfigRef tls;
};

// The Replies the link gives in place of a server's answer.
extern const char* const kLinkDownReply;
extern const char* const kNoResponseReply;
extern const char* const kReplyTooLargeReply;

class ServerLink;
using LinkRef = std::shared_ptr<ServerLink>;

// What a link reports of itself.
struct LinkStatus {
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    std::string state;          // "up", "down" or "connecting"
    std::int64_t sinceSeconds = 0;  // the calendar second the state began
    std::string user;           // the login replayed, if any (never the secret)
    std::string events;         // "on", "off" or "" (the server's own default)
    std::size_t inFlight = 0;
    std::size_t sessions = 0;   // sessions up now
    std::size_t watchers = 0;
    // Counted since the link was opened: requests sent (the link's own
    // included), those answered, those that ran out of time, connects of the
    // primary session after its first, and the events the fan-out had.
    std::uint64_t actionsSent = 0;
    std::uint64_t answers = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t reconnects = 0;
    EventCounts eventCounts;
};

// A link's round trips (send to answer), in microseconds: the median and the
// 99th percentile of the last minute (-1: none), and the count and sum of all
// so far. Reading them sums the minute's histogram: for stats, not for every
// command (linkStatus does not).
struct RoundTripFigures {
    std::int64_t p50Us = -1;
    std::int64_t p99Us = -1;
    std::uint64_t count = 0;
    std::uint64_t sumUs = 0;
};

// Loop thread: opens the link to a server under its name and starts
// connecting its primary session. settled runs once, when the first connect
// has ended up (true) or failed (false). watched: the link is to take over
// the watchers of a link it replaces once it is up; its primary turns events
// on for them with its first login, so that none is missed between the two.
LinkRef openLink(net::Loop& loop, const LinkSettings& settings, const std::string& name, const std::string& address,
                 std::uint16_t port, const LinkLogin& configured, bool reconnect, std::function<void(bool up)> settled,
                 bool watched = false);

// Loop thread: sends a request on the link; done gets the answer (or a
// failure block) and, apart, the blocks of no request that waited for it.
void submit(ServerLink& link, Request request, ResultDone done);
// The same with a plain function and its context: nothing is made per request.
void submit(ServerLink& link, Request request, const ResultTarget& target);

// Loop thread: ends the link: waiting requests get the link-down Reply,
// every session closes, nothing connects again.
void closeLink(ServerLink& link);

bool linkUp(const ServerLink& link);
net::Loop& linkLoop(const ServerLink& link);
LinkStatus linkStatus(const ServerLink& link);
RoundTripFigures linkRoundTrips(const ServerLink& link);
// The login the link was opened with (config.txt's user, secret and events switch).
LinkLogin configuredLogin(const ServerLink& link);
// The name the link is registered under.
const std::string& linkName(const ServerLink& link);
// Loop thread: the next ActionID of the link's sequence, for an action sent on
// it (as Request::id, its text framed into the action).
ActionId nextActionId(ServerLink& link);

// Loop thread: a watcher gets every event block of the primary session that
// passes its filter (the caller filters), and the outcome of every async
// originate, once, whichever session brings it; while a link has watchers
// its primary session has events on. ready runs when the server has them on (at
// once when they already were, or the link is not up). Returns the watch's
// number, for unwatch.
std::uint64_t watchEvents(ServerLink& link, EventSink sink, std::function<void()> ready);
void unwatchEvents(ServerLink& link, std::uint64_t watch);
// Loop thread: a link that replaces another under the same name takes its
// watchers over (their numbers stay), with events on for them.
void moveWatchers(ServerLink& from, ServerLink& to);


}  // namespace ami
