// Where a request goes, as a table: the sessions' state in, the choice out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ami/placement.h"

namespace {

using ami::Placement;
using ami::Role;
using ami::SessionView;
using ami::State;

// The parameters put held last, since few rows need it, while SessionView takes held before
// oldestSent. So up(P, 1, kNow - 500, 2) is a session with one request in flight, sent at 9500,
// and two held.
SessionView up(Role role, std::size_t inFlight = 0, std::int64_t oldestSent = 0, std::size_t held = 0) {
    return SessionView{role, State::Up, inFlight, held, oldestSent};
}
// For sessions that are not up: nothing is in flight, so a row can vary only the held count.
SessionView in(Role role, State state, std::size_t held = 0) { return SessionView{role, state, 0, held, 0}; }

struct Case {
    const char* what;
    std::vector<SessionView> sessions;
    bool primaryOnly;
    // Decides between waiting and failing when the primary is still connecting and nothing is up:
    // false holds the request on the primary, true fails it.
    bool everSettled;
    bool refusedLately;
    int maxSessions;
    Placement::Kind kind;
    // Compared only when kind is Use; in the Fail and OpenExtra rows the 0 merely fills the field.
    std::size_t index;
};

// A fixed clock, so a row's ages do not depend on the time of the run: kNow - 500 is a request 500
// old, kNow - 10 a young one.
constexpr std::int64_t kNow = 10000;

}  // namespace

TEST(Placement, Table) {
    const Role P = Role::Primary;
    const Role E = Role::Extra;
    // In the row that counts held requests the first session has 1 in flight and 2 held, 3 in all,
    // against 2 for the second, so index 1 wins. By requests in flight alone it would be index 0.
    const std::vector<Case> cases = {
        {"no session at all", {}, false, true, false, 4, Placement::Kind::Fail, 0},
        {"an idle primary", {up(P)}, false, true, false, 4, Placement::Kind::Use, 0},
        {"the first idle session", {up(P, 1, kNow - 500), up(E)}, false, true, false, 4, Placement::Kind::Use, 1},
        {"a session whose requests are all young", {up(P, 3, kNow - 10)}, false, true, false, 4,
         Placement::Kind::Use, 0},
        {"a busy primary opens an extra session", {up(P, 1, kNow - 500)}, false, true, false, 4,
         Placement::Kind::OpenExtra, 0},
        {"an extra session already opening takes it", {up(P, 1, kNow - 500), in(E, State::Replaying)}, false, true,
         false, 4, Placement::Kind::Use, 1},
        {"an opening session that holds one already does not",
         {up(P, 1, kNow - 500), in(E, State::Connecting, 1)}, false, true, false, 2, Placement::Kind::Use, 0},
        {"no new session right after a refusal: the least busy",
         {up(P, 3, kNow - 500), up(E, 1, kNow - 500)}, false, true, true, 4, Placement::Kind::Use, 1},
        {"all sessions open: the least busy, held requests counted",
         {up(P, 1, kNow - 500, 2), up(E, 2, kNow - 500)}, false, true, false, 2, Placement::Kind::Use, 1},
        {"login, logoff and events go on the primary", {up(P, 5, kNow - 500), up(E)}, true, true, false, 4,
         Placement::Kind::Use, 0},
        {"on the primary even while it connects", {in(P, State::Connecting)}, true, true, false, 4,
         Placement::Kind::Use, 0},
        {"not on a primary that is down", {in(P, State::Down), up(E)}, true, true, false, 4, Placement::Kind::Fail,
         0},
        {"nothing up, first connect going: held on the primary", {in(P, State::Connecting)}, false, false, false, 4,
         Placement::Kind::Use, 0},
        {"nothing up after the first connect: fails", {in(P, State::Connecting)}, false, true, false, 4,
         Placement::Kind::Fail, 0},
        {"nothing up, primary down: fails", {in(P, State::Down)}, false, false, false, 4, Placement::Kind::Fail, 0},
    };
    for (const Case& c : cases) {
        ami::PlacementAsk ask;
        ask.primaryOnly = c.primaryOnly;
        ask.everSettled = c.everSettled;
        ask.now = kNow;
        ask.refusedLately = c.refusedLately;
        // Counts the row's sessions in whatever state, so one that is connecting or down takes up
        // room under maxSessions too.
        ask.openSessions = c.sessions.size();
        ask.maxSessions = c.maxSessions;
        const Placement got = ami::placeRequest(c.sessions, ask);
        // The kinds are compared as ints so that a failure prints plain numbers.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << c.what;
        if (c.kind == Placement::Kind::Use) {
            EXPECT_EQ(got.index, c.index) << c.what;
        }
    }
}
