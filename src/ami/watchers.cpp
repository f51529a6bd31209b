/*
 * Delivers event blocks to registered sinks and decides whether a block that came in on several
 * sessions is a new event. Watchers keeps its sinks in a map by number and calls them in ascending
 * order of that number, counting each result. Callbacks waiting on the events switch are kept
 * apart from the sinks and run through switchSettled(). EventCopies shares no state with Watchers.
 */
#include "ami/watchers.h"

#include <algorithm>
#include <utility>

namespace ami {

void Watchers::add(std::uint64_t id, EventSink sink) {
    // A number already in use gets a new sink object, never the old one altered: fanOut() tells
    // the two apart by pointer.
    sinks_[id] = std::make_shared<EventSink>(std::move(sink));
}

bool Watchers::remove(std::uint64_t id) { return sinks_.erase(id) != 0; }

void Watchers::takeFrom(Watchers& from) {
    // On a number both sides hold, the watcher moved in replaces the one here.
    for (auto& entry : from.sinks_) sinks_[entry.first] = std::move(entry.second);
    from.sinks_.clear();
}

void Watchers::clear() {
    sinks_.clear();
    waitingForSwitch.clear();
}

void Watchers::fanOut(const std::string& block) {
    ++counts_.received;
    // The block counts as received even when nobody watches.
    if (sinks_.empty()) return;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<EventSink>>> now(sinks_.begin(), sinks_.end());
    for (auto& entry : now) {
        // One that left during an earlier call of this fan-out gets nothing.
        auto it = sinks_.find(entry.first);
        // The pointer is compared too: a number removed and added again during this fan-out holds
        // a new sink, which did not begin with it.
        if (it == sinks_.end() || it->second != entry.second) continue;
        switch ((*entry.second)(block)) {
            case Delivery::Sent:
                ++counts_.relayed;
                break;
            case Delivery::Dropped:
                ++counts_.dropped;
                break;
            case Delivery::Skipped:
                break;
        }
    }
}

void Watchers::switchSettled() {
    if (switchesInFlight != 0) return;
    std::vector<std::function<void()>> waiting;
    // The list is emptied before the calls, so a callback that adds to waitingForSwitch does not
    // disturb the loop; its entry waits for the next call.
    waiting.swap(waitingForSwitch);
    for (auto& ready : waiting) ready();
}

namespace {

// FNV-1a, 64 bits: the same digest on every platform.
std::uint64_t digestOf(std::string_view block) {
    std::uint64_t digest = 14695981039346656037ull;
    for (char c : block) {
        // Through unsigned char, as plain char is signed on some platforms and a byte above 0x7f
        // would change the digest there.
        digest ^= static_cast<unsigned char>(c);
        digest *= 1099511628211ull;
    }
    return digest;
}

}  // namespace

bool EventCopies::first(std::string_view block, std::uint64_t session, std::int64_t nowMs) {
    // Entries stand in order of arrival, so the oldest is dropped first. A full window makes room
    // before the push below; an entry exactly kKeepMs old still counts.
    while (!entries_.empty() &&
           (entries_.size() >= kMaxEntries || nowMs - entries_.front().at > kKeepMs)) {
        entries_.pop_front();
    }
    const std::uint64_t digest = digestOf(block);
    for (Entry& entry : entries_) {
        if (entry.digest != digest || entry.size != block.size()) continue;
        // This session has had that entry, so the search goes on to a later one. Equal bytes on
        // sessions 1, 1, 2, 2 give true, true, false, false: two entries, each then matched once
        // by session 2.
        if (std::find(entry.sessions.begin(), entry.sessions.end(), session) != entry.sessions.end()) continue;
        entry.sessions.push_back(session);
        return false;
    }
    Entry entry;
    entry.digest = digest;
    entry.size = block.size();
    entry.at = nowMs;
    entry.sessions.push_back(session);
    entries_.push_back(std::move(entry));
    return true;
}

}  // namespace ami
