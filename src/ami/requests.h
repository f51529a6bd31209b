// The link's request table: every request from its submission to its Reply,
// found by its handle (a number that is never used twice) or by the ActionID
// its answer carries; and what a request collects of the blocks routed to it.
// Pure code: no sockets, no clock, no loop. A request is ended by taking it
// out of the table; whoever holds only its handle then finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ami/action.h"
#include "ami/blocks.h"
#include "ami/session.h"
#include "net/loop.h"

namespace ami {

// How a request's answer ends.
enum class AnswerKind {
    Plain,     // its Response block
    List,      // an event list when its Response opens one, up to its own completing event
    Async,     // its Response block and the OriginateResponse event with its ActionID
};

// What a request changes on the link when the server accepts it.
enum class LinkEffect { None, Login, Logoff, Events };

// What a link sends by itself after each connect: a login, then (on the
// primary session) the events switch. Empty fields send nothing.
struct LinkLogin {
    std::string user;
    std::string secret;      // kept in memory only, never logged
    std::string eventMask;   // the EVENTMASK value, "" for none
};

struct Request {
    std::string action;             // framed, with its ActionID
    ActionId id;                    // that ActionID, when the link's sequence gave it (else read from action)
    AnswerKind kind = AnswerKind::Plain;
    LinkEffect effect = LinkEffect::None;
    LinkLogin login;                // Login: user and secret; Events: eventMask
    int extraWaitMs = 0;            // added to server_wait (an async originate's ring time)
};

// Where a request's result goes on the steady road: a plain function and a
// small context of the caller's (what it needs to find its way back by
// number), so that no function object is made per request.
struct ResultTarget {
    void (*call)(const ResultTarget& target, ActionResult& result) = nullptr;
    void* object = nullptr;           // the caller's own (its context)
    const void* detail = nullptr;     // more of the caller's own (constant data)
    std::uint64_t number = 0;         // e.g. a client's number
    std::uint64_t seq = 0;            // e.g. its line's number
};

// Where the result goes on the other roads (the console, tests).
using ResultDone = std::function<void(ActionResult result)>;

// Slots and handles: a handle is a slot's number and the slot's use count,
// so that the handle of an ended request finds nothing once its slot serves
// another.
inline constexpr std::uint32_t kNoSlot = 0xffffffffu;

// A request from its submission to its Reply: one slot of the table, kept
// for the next request when it ends (its buffers keep their room).
struct Pending {
    RequestHandle handle = 0;       // 0: the slot is free or its request ended
    Request request;
    ActionId id;                    // its ActionID as a number
    std::string foreignId;          // an ActionID of another form (given by hand), else ""
    ResultTarget target;
    ResultDone done;
    PendingAnswer answer;
    std::string response;           // Async: the Response block
    std::string event;              // Async: the OriginateResponse block
    std::int64_t due = 0;           // its deadline (the loop's clock)
    std::uint64_t session = 0;      // the session it is sent on or held by (0: none yet)
    bool sent = false;
    std::int64_t sentUs = 0;        // when it was queued to its session (the caller's clock)
    bool internal = false;          // the link's own (an events switch for watchers): no blocks go ahead
    // The table's own.
    std::uint32_t slot = 0;
    std::uint32_t uses = 0;
    std::uint64_t key = 0;                  // its ActionID's key in the table's index
    std::uint32_t earlier = kNoSlot;        // its neighbours in deadline order
    std::uint32_t later = kNoSlot;
    bool extraWait = false;                 // in the order of the requests with a wait of their own
};

class RequestTable {
public:
    // Enters a request with its deadline; null when its ActionID is missing
    // or already waits. No allocation once the table has room.
    Pending* enter(Request request, bool internal, std::int64_t due);
    Pending* find(RequestHandle handle);
    Pending* findByActionId(std::string_view text);
    // Takes a request out: it has ended, its handle and ActionID find nothing
    // from now on. Null when it already had. Its slot stays whole (for the
    // caller to read) until release.
    Pending* take(RequestHandle handle);
    void release(Pending& taken);
    // The handles of every request now in the table.
    std::vector<RequestHandle> handles() const;
    std::size_t size() const { return live_; }
    // The earliest deadline of any request (0: none), and a request whose
    // deadline is at or before now (0: none); requests without a wait of
    // their own come in the order they were entered.
    std::int64_t earliestDue() const;
    RequestHandle expired(std::int64_t now) const;
    // Slots made so far (they stay for later requests).
    std::size_t slots() const { return slots_.size(); }

private:
    struct Index {
        std::uint64_t key = 0;
        std::uint32_t slot = kNoSlot;
    };
    struct Order {
        std::uint32_t first = kNoSlot;
        std::uint32_t last = kNoSlot;
    };
    std::uint32_t findSlot(std::uint64_t key, ActionId id, std::string_view text) const;
    void index(std::uint64_t key, std::uint32_t slot);
    void unindex(const Pending& pending);
    void order(Pending& pending);
    void unorder(Pending& pending);
    std::size_t home(std::uint64_t key) const;

    std::vector<std::unique_ptr<Pending>> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
    std::vector<Index> index_;   // open addressing, a power of two long, at most half full
    std::size_t indexed_ = 0;
    Order plain_;                // deadlines in entry order (server_wait alone)
    Order extra_;                // deadlines with a wait of their own, sorted
};

// The event that carries an async originate's outcome ("Event: OriginateResponse").
inline constexpr std::string_view kOutcomeEvent = "OriginateResponse";
bool isOutcomeEvent(std::string_view block);

// What a block routed to a request does to it.
enum class Collected { More, Complete, TooLarge };
Collected collectBlock(Pending& pending, std::string_view block, std::size_t maxReply);

// Blocks of no request (the greeting, pushed events), kept for the next
// Reply up to a size cap; the oldest go first, and are counted.
class Unclaimed {
public:
    explicit Unclaimed(std::size_t cap) : cap_(cap) {}
    void add(const std::string& block);
    // Every block kept, in order; dropped: how many were dropped since the last take.
    std::vector<std::string> take(std::size_t* dropped);

private:
    std::size_t cap_;
    std::vector<std::string> blocks_;
    std::size_t first_ = 0;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace ami
