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
#include <unordered_map>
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
    AnswerKind kind = AnswerKind::Plain;
    LinkEffect effect = LinkEffect::None;
    LinkLogin login;                // Login: user and secret; Events: eventMask
    int extraWaitMs = 0;            // added to server_wait (an async originate's ring time)
};

using ResultDone = std::function<void(ActionResult result)>;

// A request from its submission to its Reply.
struct Pending {
    RequestHandle handle = 0;
    Request request;
    std::string id;                 // its ActionID
    ResultDone done;
    PendingAnswer answer;
    std::string response;           // Async: the Response block
    std::string event;              // Async: the OriginateResponse block
    net::TimerId deadline;
    std::uint64_t session = 0;      // the session it is sent on or held by (0: none yet)
    bool sent = false;
    bool internal = false;          // the link's own (an events switch for watchers): no blocks go ahead
};

class RequestTable {
public:
    // Enters a request, taking done; null (done left as it was) when its
    // ActionID is missing or already waits.
    Pending* enter(Request request, ResultDone& done, bool internal);
    Pending* find(RequestHandle handle);
    Pending* findByActionId(std::string_view id);
    // Takes a request out: it has ended. Null when it already had.
    std::unique_ptr<Pending> take(RequestHandle handle);
    // The handles of every request now in the table.
    std::vector<RequestHandle> handles() const;
    std::size_t size() const { return byHandle_.size(); }

private:
    RequestHandle next_ = 0;
    std::unordered_map<RequestHandle, std::unique_ptr<Pending>> byHandle_;
    std::unordered_map<std::string, RequestHandle> byActionId_;
    std::string lookup_;
};

// The event that carries an async originate's outcome ("Event: OriginateResponse").
inline constexpr std::string_view kOutcomeEvent = "OriginateResponse";
bool isOutcomeEvent(std::string_view block);

// What a block routed to a request does to it.
enum class Collected { More, Complete, TooLarge };
Collected collectBlock(Pending& pending, const std::string& block, std::size_t maxReply);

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
