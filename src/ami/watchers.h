// The watchers of one link: who gets the server's event blocks, and the
// bookkeeping of the events switch made for them. A watcher may leave (or
// a new one come) while the fan-out runs: the fan-out walks its own list of
// the watchers it began with, each held alive until its call returns, and
// skips those that left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ami {

// What a watcher did with an event block: sent it on (or kept it for its
// Reply), skipped it (its filter), or lost it (its client is gone or was
// ended for not taking its output).
enum class Delivery { Sent, Skipped, Dropped };

// One event block pushed by a server, to a watcher.
using EventSink = std::function<Delivery(const std::string& block)>;

// What the fan-out counted: event blocks handed to it, copies sent to
// watchers, and copies lost.
struct EventCounts {
    std::uint64_t received = 0;
    std::uint64_t relayed = 0;
    std::uint64_t dropped = 0;
};

class Watchers {
public:
    // Adds a watcher under a number (numbers stay with a watch that moves
    // to another link).
    void add(std::uint64_t id, EventSink sink);
    bool remove(std::uint64_t id);
    // Moves every watcher of from here.
    void takeFrom(Watchers& from);
    void clear();
    bool empty() const { return sinks_.empty(); }
    std::size_t size() const { return sinks_.size(); }
    std::uint64_t largestId() const { return sinks_.empty() ? 0 : sinks_.rbegin()->first; }
    void fanOut(const std::string& block);
    const EventCounts& counts() const { return counts_; }

    // The events switch for the watchers: whether the link has turned the
    // server's events on for them, the switches sent and not yet answered,
    // and the watchers waiting to be told their events are on.
    bool switchedOn = false;
    int switchesInFlight = 0;
    std::vector<std::function<void()>> waitingForSwitch;
    // Runs the waiting ones, once no switch is on its way.
    void switchSettled();

private:
    std::map<std::uint64_t, std::shared_ptr<EventSink>> sinks_;
    EventCounts counts_;
};

// An event the server sends to several sessions of one link (an async
// originate's OriginateResponse reaches every session that takes call
// events: the primary while its events are on, and the outcome session) comes
// as the same bytes on each. The window tells the first of those copies from
// the others, so that the event is handed on once: a block is a copy when one
// with the same bytes came lately on another session and not yet on this one
// (the same bytes twice on one session are two events). Bounded: the newest
// kMaxEntries blocks, none older than kKeepMs; it keeps a digest of each, not
// the block. Pure.
class EventCopies {
public:
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::int64_t kKeepMs = 10000;
    // True for the first copy of an event (hand it on), false for another.
    bool first(std::string_view block, std::uint64_t session, std::int64_t nowMs);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t digest = 0;
        std::size_t size = 0;
        std::int64_t at = 0;
        std::vector<std::uint64_t> sessions;  // the sessions it came on
    };
    std::deque<Entry> entries_;
};

}  // namespace ami
