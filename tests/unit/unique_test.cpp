// The one owner of files and sockets: whichever way an owner goes (out of
// scope, moved from, reset, released), each handle is closed exactly once,
// and a released one never.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

std::vector<int> gClosed;

struct CountedTraits {
    using Handle = int;
    static constexpr Handle kInvalid = -1;
    static void close(Handle handle) { gClosed.push_back(handle); }
};
using Owner = platform::Unique<CountedTraits>;

}  // namespace

TEST(Unique, EveryHandleIsClosedOnceWhicheverWayItsOwnerGoes) {
    gClosed.clear();
    {
        Owner empty;
        EXPECT_FALSE(empty.valid());
        Owner one(1);
        Owner moved(std::move(one));
        EXPECT_FALSE(one.valid());  // NOLINT(bugprone-use-after-move): the moved-from owner is empty
        EXPECT_EQ(moved.get(), 1);
        Owner two(2);
        two = std::move(moved);  // 2 closes now, 1 changes owner
        EXPECT_EQ(gClosed, std::vector<int>{2});
        two.reset(3);  // 1 closes
        Owner four(4);
        EXPECT_EQ(four.release(), 4);  // the caller owns 4 now
        EXPECT_FALSE(four.valid());
    }
    // 3 closes with its owner; 4 was released and stays open.
    EXPECT_EQ(gClosed, (std::vector<int>{2, 1, 3}));
}
