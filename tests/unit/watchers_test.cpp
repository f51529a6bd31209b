// The window that hands an event on once when the server sends it to several
// sessions of a link: the first copy passes, in whatever order the sessions
// bring it; the same bytes twice on one session are two events; the window
// forgets by age and by count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ami/watchers.h"

namespace {

const std::string kOutcome =
    "Event: OriginateResponse\r\nActionID: A1\r\nResponse: Success\r\nUniqueid: 1.1\r\n\r\n";
const std::string kOther =
    "Event: OriginateResponse\r\nActionID: A2\r\nResponse: Success\r\nUniqueid: 1.2\r\n\r\n";

struct Arrival {
    const std::string* block;
    std::uint64_t session;
    std::int64_t atMs;
    bool first;
};

}  // namespace

TEST(EventCopies, TheFirstCopyPassesWhateverTheSessionsOrder) {
    const std::int64_t keep = ami::EventCopies::kKeepMs;
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
    };
    const std::vector<Case> cases = {
        {"primary first", {{&kOutcome, 1, 0, true}, {&kOutcome, 2, 5, false}}},
        {"outcome session first", {{&kOutcome, 2, 0, true}, {&kOutcome, 1, 5, false}}},
        {"a third session", {{&kOutcome, 1, 0, true}, {&kOutcome, 2, 1, false}, {&kOutcome, 3, 2, false}}},
        {"two outcomes interleaved",
         {{&kOutcome, 1, 0, true}, {&kOther, 1, 1, true}, {&kOther, 2, 2, false}, {&kOutcome, 2, 3, false}}},
        {"the same bytes twice on each session are two events",
         {{&kOutcome, 1, 0, true}, {&kOutcome, 1, 1, true}, {&kOutcome, 2, 2, false}, {&kOutcome, 2, 3, false},
          {&kOutcome, 2, 4, true}}},
        {"a copy later than the window is an event of its own",
         {{&kOutcome, 1, 0, true}, {&kOutcome, 2, keep + 1, true}}},
    };
    for (const Case& c : cases) {
        ami::EventCopies copies;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            const Arrival& a = c.arrivals[i];
            EXPECT_EQ(copies.first(*a.block, a.session, a.atMs), a.first) << c.what << ", arrival " << i;
        }
    }
}

TEST(EventCopies, HoldsNoMoreThanItsCount) {
    ami::EventCopies copies;
    for (std::size_t i = 0; i < 3 * ami::EventCopies::kMaxEntries; ++i) {
        EXPECT_TRUE(copies.first("Event: OriginateResponse\r\nUniqueid: " + std::to_string(i) + "\r\n\r\n", 1, 0));
        EXPECT_LE(copies.size(), ami::EventCopies::kMaxEntries);
    }
    // The oldest were forgotten: their copy now counts as an event of its own.
    EXPECT_TRUE(copies.first("Event: OriginateResponse\r\nUniqueid: 0\r\n\r\n", 2, 0));
    const std::string last = "Event: OriginateResponse\r\nUniqueid: " +
                             std::to_string(3 * ami::EventCopies::kMaxEntries - 1) + "\r\n\r\n";
    EXPECT_FALSE(copies.first(last, 2, 0));
}
