// The request table and what a request collects: handles are never reused, an
// ended request is gone for whoever holds its handle, an ActionID waits once,
// answers end by their kind and at the size cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ami/requests.h"

namespace {

ami::Request request(const std::string& id, ami::AnswerKind kind = ami::AnswerKind::Plain) {
    ami::Request r;
    r.action = "ACTION: Ping\r\nActionID: " + id + "\r\n\r\n";
    r.kind = kind;
    return r;
}

}  // namespace

TEST(RequestTable, HandlesAndActionIds) {
    ami::ResultDone none;
    ami::RequestTable table;
    ami::Pending* a = table.enter(request("A"), none, false);
    ASSERT_NE(a, nullptr);
    const ami::RequestHandle first = a->handle;
    EXPECT_EQ(table.enter(request("A"), none, false), nullptr) << "an ActionID that already waits";
    EXPECT_EQ(table.enter(ami::Request(), none, false), nullptr) << "no ActionID";
    EXPECT_EQ(table.findByActionId("A"), a);
    EXPECT_EQ(table.size(), 1u);

    EXPECT_TRUE(table.take(first));
    EXPECT_FALSE(table.take(first)) << "ended twice";
    EXPECT_EQ(table.find(first), nullptr);
    EXPECT_EQ(table.findByActionId("A"), nullptr);

    // The same ActionID again gets a new handle: the old one stays dead.
    ami::Pending* again = table.enter(request("A"), none, false);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->handle, first);
    EXPECT_EQ(table.find(first), nullptr);
    EXPECT_EQ(table.handles(), std::vector<ami::RequestHandle>{again->handle});
}

TEST(RequestTable, CollectingAnswers) {
    const std::string ok = "Response: Success\r\nActionID: X\r\n\r\n";
    const std::string refused = "Response: Error\r\nActionID: X\r\nMessage: no\r\n\r\n";
    const std::string listStart = "Response: Success\r\nActionID: X\r\nEventList: start\r\nMessage: will follow\r\n\r\n";
    const std::string item = "Event: CoreShowChannel\r\nActionID: X\r\n\r\n";
    const std::string listEnd = "Event: CoreShowChannelsComplete\r\nActionID: X\r\nEventList: Complete\r\n\r\n";
    const std::string outcome = "Event: OriginateResponse\r\nActionID: X\r\nResponse: Success\r\n\r\n";
    struct Case {
        const char* what;
        ami::AnswerKind kind;
        std::vector<std::string> blocks;
        std::size_t cap;
        ami::Collected last;
    };
    const std::vector<Case> cases = {
        {"plain: its response", ami::AnswerKind::Plain, {ok}, 1 << 20, ami::Collected::Complete},
        {"list: open until its completing event", ami::AnswerKind::List, {listStart, item}, 1 << 20,
         ami::Collected::More},
        {"list: complete", ami::AnswerKind::List, {listStart, item, listEnd}, 1 << 20, ami::Collected::Complete},
        {"list: a response that opens none", ami::AnswerKind::List, {refused}, 1 << 20, ami::Collected::Complete},
        {"async: response then outcome", ami::AnswerKind::Async, {ok, outcome}, 1 << 20, ami::Collected::Complete},
        {"async: outcome first, then response", ami::AnswerKind::Async, {outcome, ok}, 1 << 20,
         ami::Collected::Complete},
        {"async: accepted, no outcome yet", ami::AnswerKind::Async, {ok}, 1 << 20, ami::Collected::More},
        {"async: refused, nothing to wait for", ami::AnswerKind::Async, {refused}, 1 << 20,
         ami::Collected::Complete},
        {"past the cap", ami::AnswerKind::List, {listStart, item}, listStart.size() + 4, ami::Collected::TooLarge},
    };
    for (const Case& c : cases) {
        ami::ResultDone none;
        ami::RequestTable table;
        ami::Pending* p = table.enter(request("X", c.kind), none, false);
        ASSERT_NE(p, nullptr);
        ami::Collected got = ami::Collected::More;
        for (const std::string& block : c.blocks) got = ami::collectBlock(*p, block, c.cap);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.last)) << c.what;
    }
}

TEST(Unclaimed, KeepsTheNewestUnderItsCapAndCountsTheDropped) {
    ami::Unclaimed kept(10);
    kept.add("aaaa");
    kept.add("bbbb");
    kept.add("cccc");  // 12 bytes: the oldest goes
    std::size_t dropped = 0;
    EXPECT_EQ(kept.take(&dropped), (std::vector<std::string>{"bbbb", "cccc"}));
    EXPECT_EQ(dropped, 1u);
    EXPECT_TRUE(kept.take(&dropped).empty());
    EXPECT_EQ(dropped, 0u);
}
