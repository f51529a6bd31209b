// The request table and what a request collects: slots are used again but
// handles never are, an ended request is gone for whoever holds its handle,
// an ActionID waits once and is found by its number, deadlines come in
// order, answers end by their kind and at the size cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ami/requests.h"

namespace {

// The ActionID is given only inside the action's text; r.id keeps its default. Tests that use this
// helper therefore rely on the table reading the ActionID from the text.
ami::Request request(const std::string& id, ami::AnswerKind kind = ami::AnswerKind::Plain) {
    ami::Request r;
    r.action = "ACTION: Ping\r\nActionID: " + id + "\r\n\r\n";
    r.kind = kind;
    return r;
}

}  // namespace

// Follows one slot through a whole life: entered, taken, released and entered again. Pointers show
// which slot is used, handles show which request is meant.
TEST(RequestTable, HandlesAndActionIds) {
    ami::RequestTable table;
    ami::Pending* a = table.enter(request("A"), false, 100);
    ASSERT_NE(a, nullptr);
    const ami::RequestHandle first = a->handle;
    // A refused enter returns null and leaves the table as it was: the first "A" is still found
    // and the size stays 1.
    EXPECT_EQ(table.enter(request("A"), false, 100), nullptr) << "an ActionID that already waits";
    EXPECT_EQ(table.enter(ami::Request(), false, 100), nullptr) << "no ActionID";
    EXPECT_EQ(table.findByActionId("A"), a);
    EXPECT_EQ(table.size(), 1u);

    // Ending a request takes two steps. After take the handle finds nothing, but the Pending can
    // still be read through the returned pointer until release gives its slot back.
    ami::Pending* taken = table.take(first);
    ASSERT_EQ(taken, a);
    EXPECT_EQ(table.take(first), nullptr) << "ended twice";
    EXPECT_EQ(table.find(first), nullptr) << "ended, its slot not yet released";
    table.release(*taken);
    EXPECT_EQ(table.find(first), nullptr);
    EXPECT_EQ(table.findByActionId("A"), nullptr);

    // The same ActionID again takes the same slot under a new handle: the old one stays dead.
    ami::Pending* again = table.enter(request("A"), false, 100);
    // The pointer equals the old one, so a kept pointer cannot tell the two requests apart. Only
    // the handle can, which is why the old handle must go on finding nothing.
    ASSERT_EQ(again, a) << "the slot is used again";
    EXPECT_NE(again->handle, first);
    EXPECT_EQ(table.find(first), nullptr);
    EXPECT_EQ(table.take(first), nullptr);
    EXPECT_EQ(table.find(again->handle), again);
    EXPECT_EQ(table.handles(), std::vector<ami::RequestHandle>{again->handle});
    // Counts slots, not requests: two requests were entered one after the other and one slot
    // served both.
    EXPECT_EQ(table.slots(), 1u);
}

// Here r.id is set as well as the text, unlike in request(). The test checks that looking up by
// text and looking up by handle agree for live and for ended requests.
TEST(RequestTable, ActionIdsOfTheSequenceAreFoundByTheirNumber) {
    ami::ActionIds ids;
    ami::RequestTable table;
    std::vector<ami::RequestHandle> handles;
    std::vector<std::string> texts;
    // Many at once, so that the index grows; every other one ends and its
    // slot serves a later request.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            ami::Request r;
            r.id = ami::takeActionId(ids);
            r.action = "ACTION: Ping\r\n";
            // The text must carry the same id as r.id, and it goes in before the blank line that
            // closes the action.
            ami::appendActionId(r.action, r.id);
            r.action += "\r\n";
            ami::Pending* p = table.enter(r, false, 100);
            ASSERT_NE(p, nullptr);
            handles.push_back(p->handle);
            texts.push_back(ami::actionIdText(r.id));
        }
        // Walks all handles so far, so from the second round on it meets ones that ended earlier.
        // take returns null for those, and the check keeps release from getting them.
        for (std::size_t i = 0; i < handles.size(); i += 2) {
            if (ami::Pending* p = table.take(handles[i])) table.release(*p);
        }
    }
    std::size_t live = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ami::Pending* byHandle = table.find(handles[i]);
        // For an ended request both sides are null; for a waiting one both must be the same slot.
        EXPECT_EQ(table.findByActionId(texts[i]), byHandle) << texts[i];
        live += byHandle != nullptr;
    }
    // Of the 3 * 40 = 120 requests the 60 with an even index have ended, so 60 are live.
    EXPECT_EQ(live, table.size());
    EXPECT_LT(table.slots(), handles.size()) << "ended requests' slots were used again";
    // Garbled forms of a waiting ActionID find nothing.
    const std::string id = texts.back();
    // The last request has index 119, which is odd, so it was never ended. This makes sure that
    // the garbled texts fail because of their form and not because the request is gone.
    ASSERT_NE(table.findByActionId(id), nullptr);
    for (const std::string& garbled : {id.substr(0, id.size() - 1), "x" + id.substr(1), id.substr(0, 8) + "0" +
                                       id.substr(8), id + " ", std::string(".Ast"), std::string()}) {
        EXPECT_EQ(table.findByActionId(garbled), nullptr) << garbled;
    }
}

TEST(RequestTable, DeadlinesComeInOrderWhateverTheWait) {
    ami::RequestTable table;
    // enter's result is used without a null check, which holds because each id here is used once.
    auto enter = [&table](const std::string& id, std::int64_t due, int extraWaitMs) {
        ami::Request r = request(id);
        r.extraWaitMs = extraWaitMs;
        return table.enter(r, false, due)->handle;
    };
    // Due times less the extra wait rise in order of entry: 100, 100, 110, 110, 120. The due times
    // themselves do not (100, 500, 110, 300, 120), and it is these that must set the order.
    const ami::RequestHandle a = enter("a", 100, 0);
    const ami::RequestHandle slow = enter("slow", 500, 400);
    const ami::RequestHandle b = enter("b", 110, 0);
    const ami::RequestHandle slower = enter("slower", 300, 190);  // before "slow": sorted in
    const ami::RequestHandle c = enter("c", 120, 0);
    EXPECT_EQ(table.earliestDue(), 100);
    // A deadline counts as passed from its own time on: 99 yields nothing for a due time of 100,
    // while 100 yields it in the loop below.
    EXPECT_EQ(table.expired(99), 0u);
    table.release(*table.take(b));  // answered: out of the order at once
    std::vector<ami::RequestHandle> ended;
    for (std::int64_t now : {100, 119, 120, 400, 1000}) {
        // expired only names a request and leaves it in the table; take and release remove it, so
        // the loop moves on. By time: 100 ends a, 119 none, 120 c, 400 slower, 1000 slow.
        while (const ami::RequestHandle h = table.expired(now)) {
            ended.push_back(h);
            table.release(*table.take(h));
        }
    }
    EXPECT_EQ(ended, (std::vector<ami::RequestHandle>{a, c, slower, slow}));
    // With nothing waiting the earliest due time is 0.
    EXPECT_EQ(table.earliestDue(), 0);
    EXPECT_EQ(table.size(), 0u);
}

TEST(RequestTable, CollectingAnswers) {
    const std::string ok = "Response: Success\r\nActionID: X\r\n\r\n";
    const std::string refused = "Response: Error\r\nActionID: X\r\nMessage: no\r\n\r\n";
    const std::string listStart = "Response: Success\r\nActionID: X\r\nEventList: start\r\nMessage: will follow\r\n\r\n";
    const std::string item = "Event: CoreShowChannel\r\nActionID: X\r\n\r\n";
    const std::string listEnd = "Event: CoreShowChannelsComplete\r\nActionID: X\r\nEventList: Complete\r\n\r\n";
    // An event that has a Response line of its own, so that line alone does not make a block the
    // response to the action.
    const std::string outcome = "Event: OriginateResponse\r\nActionID: X\r\nResponse: Success\r\n\r\n";
    struct Case {
        const char* what;
        ami::AnswerKind kind;
        std::vector<std::string> blocks;
        std::size_t cap;
        // The result of the last block only; results of earlier blocks are not compared.
        ami::Collected last;
    };
    // In the last row the cap leaves 4 bytes after the list's start, so the first block fits and
    // the item goes past it.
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
        // A new table for each row, since the ActionID X could not be entered again while it
        // waits.
        ami::RequestTable table;
        ami::Pending* p = table.enter(request("X", c.kind), false, 100);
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
    // After the drop 8 of the 10 bytes are in use. take hands over the texts and starts the count
    // again, so the second call gives nothing and sets dropped back to 0.
    EXPECT_EQ(kept.take(&dropped), (std::vector<std::string>{"bbbb", "cccc"}));
    EXPECT_EQ(dropped, 1u);
    EXPECT_TRUE(kept.take(&dropped).empty());
    EXPECT_EQ(dropped, 0u);
}
