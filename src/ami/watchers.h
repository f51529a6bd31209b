// The watchers of one link: who gets the server's event blocks, and the
// bookkeeping of the events switch made for them. A watcher may leave (or
// a new one come) while the fan-out runs: the fan-out walks its own list of
// the watchers it began with, each held alive until its call returns, and
// skips those that left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ami {

// One event block pushed by a server, to a watcher.
using EventSink = std::function<void(const std::string& block)>;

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
};

}  // namespace ami
