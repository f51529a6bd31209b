#include "ami/placement.h"

namespace ami {

namespace {

Placement use(std::size_t index) { return Placement{Placement::Kind::Use, index}; }

}  // namespace

Placement placeRequest(const std::vector<SessionView>& sessions, const PlacementAsk& ask) {
    if (sessions.empty()) return Placement{};
    const SessionView& primary = sessions.front();
    if (ask.primaryOnly) return primary.state == State::Down ? Placement{} : use(0);
    // Walks the sessions that are up, without a list of them (no allocation per request).
    bool anyUp = false;
    for (const SessionView& s : sessions) {
        if (s.state != State::Up) continue;
        anyUp = true;
        if (s.inFlight == 0 && s.held == 0) return use(static_cast<std::size_t>(&s - sessions.data()));
    }
    if (!anyUp) {
        // Only a link that is still making its first connection holds requests.
        return !ask.everSettled && primary.state != State::Down ? use(0) : Placement{};
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionView& s = sessions[i];
        if (s.state == State::Up && s.held == 0 && ask.now - s.oldestSent < kYoungMs) return use(i);
    }
    // A session already opening takes what waits for it.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionView& s = sessions[i];
        if (s.role == Role::Extra && (s.state == State::Connecting || s.state == State::Replaying) && s.held == 0) {
            return use(i);
        }
    }
    if (static_cast<int>(ask.openSessions) < ask.maxSessions && !ask.refusedLately) {
        return Placement{Placement::Kind::OpenExtra, 0};
    }
    std::size_t best = sessions.size();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionView& s = sessions[i];
        if (s.state != State::Up) continue;
        if (best == sessions.size() || s.inFlight + s.held < sessions[best].inFlight + sessions[best].held) best = i;
    }
    return use(best);
}

}  // namespace ami
