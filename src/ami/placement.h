// Where a request goes: a pure choice from the state of a link's sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ami/session.h"

namespace ami {

// What placement needs to know of one session.
struct SessionView {
    Role role = Role::Extra;
    State state = State::Down;
    std::size_t inFlight = 0;
    std::size_t held = 0;
    std::int64_t oldestSent = 0;  // when its oldest request in flight was sent
};

struct PlacementAsk {
    bool primaryOnly = false;     // login, logoff and events go on the primary
    bool everSettled = false;     // the link's first connect has ended
    std::int64_t now = 0;
    bool refusedLately = false;   // the server refused an extra session a short while ago
    std::size_t openSessions = 0; // sessions of the link now, the outcome session included
    int maxSessions = 1;          // server_sessions
};

struct Placement {
    enum class Kind { Fail, Use, OpenExtra } kind = Kind::Fail;
    std::size_t index = 0;        // Use: the session, in the order given
};

// A session whose requests in flight are all younger than this still takes more.
constexpr std::int64_t kYoungMs = 50;

// sessions[0] is the primary. In order: a session with nothing in flight, one
// whose requests are all young, an extra session already opening, a new
// extra session (up to maxSessions, not right after a refusal), the least
// busy. With none up, only a link making its first connection holds the
// request on its primary. OpenExtra: when the new session cannot start at
// once, ask again with it counted.
Placement placeRequest(const std::vector<SessionView>& sessions, const PlacementAsk& ask);

}  // namespace ami
