#include "ami/watchers.h"

#include <utility>

namespace ami {

void Watchers::add(std::uint64_t id, EventSink sink) {
    sinks_[id] = std::make_shared<EventSink>(std::move(sink));
}

bool Watchers::remove(std::uint64_t id) { return sinks_.erase(id) != 0; }

void Watchers::takeFrom(Watchers& from) {
    for (auto& entry : from.sinks_) sinks_[entry.first] = std::move(entry.second);
    from.sinks_.clear();
}

void Watchers::clear() {
    sinks_.clear();
    waitingForSwitch.clear();
}

void Watchers::fanOut(const std::string& block) {
    if (sinks_.empty()) return;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<EventSink>>> now(sinks_.begin(), sinks_.end());
    for (auto& entry : now) {
        // One that left during an earlier call of this fan-out gets nothing.
        auto it = sinks_.find(entry.first);
        if (it == sinks_.end() || it->second != entry.second) continue;
        (*entry.second)(block);
    }
}

void Watchers::switchSettled() {
    if (switchesInFlight != 0) return;
    std::vector<std::function<void()>> waiting;
    waiting.swap(waitingForSwitch);
    for (auto& ready : waiting) ready();
}

}  // namespace ami
