// The link to one server's manager interface. Any number of requests may be
// in flight on it: each is sent as soon as it is asked. What the server sends
// is cut into blocks and each block handed to the request whose ActionID it
// carries, by whoever holds the link's read turn: while requests come, a
// waiting request reads for all (so that a lone request reads its own answer,
// with no hand-over between threads); once the link is quiet, its reader
// thread does. Blocks without an ActionID (the greeting,
// pushed events) wait for the next Reply handed out on the link. A lost link
// fails its waiting requests at once and, unless told otherwise, connects
// again by itself and replays the last login and events switch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ami/action.h"
#include "ami/blocks.h"
#include "platform/platform.h"

namespace ami {

struct LinkSettings {
    int serverWaitMs = 30000;                     // a request's deadline, counted from its send
    std::size_t maxReply = std::size_t{16} * 1024 * 1024; // the largest answer one request takes
    int reconnectMs = 1000;                       // first pause before connecting again; 0: never
    std::size_t maxUnclaimed = std::size_t{1024} * 1024; // blocks of no request that wait for a Reply
};
void setLinkSettings(const LinkSettings& settings);
LinkSettings linkSettings();
// The request deadline alone; 0 or less restores the default.
void setServerWaitMs(int ms);
int serverWaitMs();

// What a link sends by itself after each connect: a login, then the events
// switch. Empty fields send nothing.
struct LinkLogin {
    std::string user;
    std::string secret;      // kept in memory only, never logged
    std::string eventMask;   // the EVENTMASK value, "" for none
};

// The Replies the link gives in place of a server's answer.
extern const char* const kLinkDownReply;
extern const char* const kNoResponseReply;
extern const char* const kReplyTooLargeReply;

class ServerLink;
using LinkRef = std::shared_ptr<ServerLink>;

// Starts the link to a server under its name. connected is a socket already
// connected to it, or kInvalidSocket: then the link starts down and, when
// reconnect is set, connects in the background. The configured login is
// replayed after every connect. Null when the reader thread cannot start.
LinkRef startLink(const std::string& name, const std::string& address, std::uint16_t port,
                  platform::SocketHandle connected, const LinkLogin& configured, bool reconnect);

// Sends a finished action on the link and fills the result with the Reply:
// blocks of no request that waited, then the answer (or a failure block).
void runAction(const std::string& action, ActionResult& result, ServerLink& link, bool waitForList);

// Ends the link: waiting requests get the link-down Reply, the socket is shut
// down and the reader ends; nothing connects again.
void closeLink(ServerLink& link);

// True while requests can be sent on the link.
bool linkUp(ServerLink& link);

class ServerLink {
public:
    ServerLink(std::string name, std::string address, std::uint16_t port, LinkLogin configured,
               bool reconnect);
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    const std::string& name() const { return name_; }
    void run(const std::string& action, ActionResult& result, bool waitForList);
    void close();
    bool up();
    // The reader thread's body: reads, routes, reconnects until closed.
    void readLoop(platform::SocketHandle connected);
    // Waits (at most ms) until the first connect has ended up or lost.
    void waitSettled(int ms);

private:
    enum class State { Down, Replaying, Up };
    enum class End { Waiting, Answered, LinkDown, TooLarge };
    struct Waiter {
        PendingAnswer answer;
        std::string ahead;  // blocks of no request that came before the answer
        End end = End::Waiting;
        std::condition_variable done;
    };

    bool connectNow();
    bool readOnce(int waitMs);
    void releaseTurn();
    void wakeNextReader();
    void install(platform::SocketHandle socket);
    void connected(bool announce);
    void lost(const char* why);
    void route(const std::string& block);
    void routeOversized(const std::string& head);
    void replayAnswered(const std::string& id, const std::string& block);
    void queueUnclaimed(const std::string& block);
    std::string takeUnclaimed();
    void failAllWaiting();
    bool sendRaw(const std::string& action);
    void announceUp(bool wasUp) const;  // the one SUCCESS line of a connect
    void remember(const std::string& action, int status);

    const std::string name_;
    const std::string address_;
    const std::uint16_t port_;
    const LinkLogin configured_;
    const bool reconnect_;

    // Held across one send, so that actions never interleave on the wire. The
    // socket handle changes only under both locks.
    std::mutex sendLock_;
    std::mutex lock_;  // everything below
    std::condition_variable wake_;
    platform::UniqueSocket socket_;
    State state_ = State::Down;
    bool closing_ = false;
    bool everUp_ = false;
    bool announce_ = false;        // log when the replay brings the link up
    std::uint64_t settled_ = 0;    // connects that ended up or lost, for the first wait
    std::map<std::string, Waiter*> waiting_;
    std::deque<std::string> unclaimed_;
    std::size_t unclaimedBytes_ = 0;
    std::size_t droppedBlocks_ = 0;
    LinkLogin remembered_;                 // from requests over the link
    std::vector<std::string> replayIds_;   // replayed actions not answered yet
    std::int64_t replayDeadline_ = 0;
    bool turnTaken_ = false;       // someone reads the socket and routes blocks
    std::uint64_t requests_ = 0;   // requests asked, so that the reader thread sees activity

    // The read turn's holder's own.
    BlockCutter cutter_;
    std::vector<char> buffer_;
};

}  // namespace ami
