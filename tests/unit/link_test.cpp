// A manager link with many requests in flight: each answer reaches the request
// whose ActionID it carries, late answers reach nobody, blocks of no request
// go ahead of the next Reply, and every request ends by its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ami/link.h"
#include "loopback_server.h"
#include "net/lookup.h"
#include "net/loop.h"

namespace {

std::string ping(const std::string& id) { return "ACTION: Ping\r\nActionID: " + id + "\r\n\r\n"; }

// Submits a request on the loop and waits for its Reply; extraMs is added
// to the request's deadline.
ami::ActionResult run(ami::ServerLink& link, const std::string& action, bool list = false, int extraMs = 0) {
    ami::Request request;
    request.action = action;
    request.kind = list ? ami::AnswerKind::List : ami::AnswerKind::Plain;
    request.extraWaitMs = extraMs;
    auto answer = std::make_shared<ami::ActionResult>();
    net::runOnLoopUntilDone(ami::linkLoop(link), [&link, request, answer](const net::Task& finished) {
        ami::submit(link, request, [answer, finished](ami::ActionResult got) {
            *answer = std::move(got);
            finished();
        });
    });
    return *answer;
}


}  // namespace

TEST(Link, ConcurrentRequestsNeverGetEachOthersAnswers) {
    RunningLoop running;
    LoopbackServer server;
    ami::LinkRef link = server.connect(running.loop);
    ASSERT_TRUE(link);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (run(*link, ping(id)).text != "Response: Success\r\nActionID: " + id + "\r\n\r\n") ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(server.actions().size(), 200u);
    ami::closeLink(*link);
}

TEST(Link, SilentServerAndLateAnswers) {
    ami::LinkSettings settings;
    settings.serverWaitMs = 150;
    RunningLoop running;
    // The first action is answered only after its request gave up, right
    // ahead of the second one's answer.
    std::mutex lock;
    std::string firstId;
    LoopbackServer server([&](const std::string& action) {
        std::string id = ami::actionIdOf(action);
        std::lock_guard<std::mutex> guard(lock);
        if (firstId.empty()) {
            firstId = id;
            return std::string();
        }
        return LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\nMessage: answer to {id}\r\n\r\n", firstId) +
               LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\nMessage: answer to {id}\r\n\r\n", id);
    });
    ami::LinkRef link = server.connect(running.loop, settings);
    ami::ActionResult first = run(*link, ping("late-1"));
    EXPECT_EQ(first.text, ami::kNoResponseReply);
    EXPECT_EQ(first.status, -1);
    ami::ActionResult second = run(*link, ping("on-time-2"));
    EXPECT_EQ(second.text, "Response: Success\r\nActionID: on-time-2\r\nMessage: answer to on-time-2\r\n\r\n");
    ami::closeLink(*link);
}

TEST(Link, BlocksWithoutActionIdGoAheadOfTheNextReplyWhole) {
    RunningLoop running;
    LoopbackServer server([](const std::string& action) {
        std::string id = ami::actionIdOf(action);
        std::string reply;
        if (action.find("Login") != std::string::npos) {
            // events pushed ahead of the answer, one of them with a Response line
            reply = "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n";
            reply += "Event: OriginateResponse\r\nResponse: Failure\r\nChannel: SIP/1\r\n\r\n";
            return reply + LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\nMessage: ok\r\n\r\n", id);
        }
        return LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\n\r\n", id);
    });
    ami::LinkRef link = server.connect(running.loop);
    ami::ActionResult login = run(*link, "ACTION: Login\r\nUsername: a\r\nSecret: b\r\nActionID: L1\r\n\r\n");
    EXPECT_EQ(login.ahead, (std::vector<std::string>{
                               "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n",
                               "Event: OriginateResponse\r\nResponse: Failure\r\nChannel: SIP/1\r\n\r\n"}));
    EXPECT_EQ(login.text, "Response: Success\r\nActionID: L1\r\nMessage: ok\r\n\r\n");
    EXPECT_EQ(login.status, 1);  // from the request's own answer, not the event's
    EXPECT_EQ(run(*link, ping("P2")).text, "Response: Success\r\nActionID: P2\r\n\r\n");
    ami::closeLink(*link);
}

TEST(Link, ClosingEndsWaitingRequestsAtOnce) {
    RunningLoop running;
    LoopbackServer server([](const std::string&) { return std::string(); });
    ami::LinkRef link = server.connect(running.loop);
    ami::ActionResult waiting;
    std::thread request([&] { waiting = run(*link, ping("W1")); });
    for (int i = 0; i < 200 && server.actions().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ami::closeLink(*link);
    request.join();  // long before the 30 s deadline
    EXPECT_EQ(waiting.text, ami::kLinkDownReply);
    EXPECT_EQ(run(*link, ping("W2")).text, ami::kLinkDownReply);
    EXPECT_EQ(server.actions().size(), 1u);  // nothing is sent on a closed link
    bool up = true;
    net::runOnLoop(ami::linkLoop(*link), [&] { up = ami::linkUp(*link); });
    EXPECT_FALSE(up);
}

TEST(Link, AnAnswerPastTheCapEndsItsRequestAndTheLinkGoesOn) {
    ami::LinkSettings settings;
    settings.maxReply = 300;
    RunningLoop running;
    LoopbackServer server([](const std::string& action) {
        std::string id = ami::actionIdOf(action);
        if (action.find("Status") == std::string::npos) {
            return LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\n\r\n", id);
        }
        std::string list = LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\nEventList: start\r\n\r\n", id);
        for (int i = 0; i < 20; ++i) list += LoopbackServer::replace("Event: Status\r\nActionID: {id}\r\nChannel: SIP/1\r\n\r\n", id);
        return list + LoopbackServer::replace("Event: StatusComplete\r\nActionID: {id}\r\n\r\n", id);
    });
    ami::LinkRef link = server.connect(running.loop, settings);
    EXPECT_EQ(run(*link, "ACTION: Status\r\nActionID: S1\r\n\r\n", true).text, ami::kReplyTooLargeReply);
    EXPECT_EQ(run(*link, ping("P1")).text, "Response: Success\r\nActionID: P1\r\n\r\n");
    ami::closeLink(*link);
}

TEST(Link, ARequestThatGivesUpWhileReadingForOthersLeavesThemTheirAnswers) {
    // "silent" is never answered; "later" is answered after the first request
    // has given up. Whoever reads the link when the first leaves, the second
    // still gets its own answer, and then the link goes on.
    std::atomic<bool> answerLater{false};
    LoopbackServer server([&](const std::string& action) {
        const std::string id = ami::actionIdOf(action);
        if (id == "silent") return std::string();
        if (id == "later") {
            while (!answerLater) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\n\r\n", id);
    });
    ami::LinkSettings shortWait;
    shortWait.serverWaitMs = 100;
    RunningLoop running;
    ami::LinkRef link = server.connect(running.loop, shortWait);
    ASSERT_TRUE(link);
    EXPECT_EQ(run(*link, ping("warm")).status, 1);  // the link has seen a request: requests read for themselves

    ami::ActionResult silent;
    std::thread first([&] { silent = run(*link, ping("silent")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ami::ActionResult later;
    std::thread second([&] { later = run(*link, ping("later"), false, 5000); });
    first.join();
    answerLater = true;
    second.join();
    EXPECT_EQ(silent.text, ami::kNoResponseReply);
    EXPECT_EQ(later.text, "Response: Success\r\nActionID: later\r\n\r\n");
    EXPECT_EQ(run(*link, ping("after")).text, "Response: Success\r\nActionID: after\r\n\r\n");
    ami::closeLink(*link);
}

namespace {

// A resolver that answers only when the test lets it, as a DNS server that
// does not answer would; every name is 127.0.0.1 then.
std::mutex gLookupLock;
std::condition_variable gLookupChanged;
bool gLookupReleased = false;
int gLookupsAsked = 0;

bool slowResolver(const std::string&, std::uint32_t* address, int* error) {
    std::unique_lock<std::mutex> lock(gLookupLock);
    ++gLookupsAsked;
    gLookupChanged.notify_all();
    gLookupChanged.wait(lock, [] { return gLookupReleased; });
    *address = 0x7f000001;
    *error = 0;
    return true;
}

void releaseLookups() {
    std::lock_guard<std::mutex> guard(gLookupLock);
    gLookupReleased = true;
    gLookupChanged.notify_all();
}

}  // namespace

TEST(Link, AServerNameIsLookedUpWithoutHoldingTheLoop) {
    RunningLoop running;
    LoopbackServer named;
    LoopbackServer other;
    ami::LinkRef otherLink = other.connect(running.loop);
    ASSERT_TRUE(otherLink);
    net::setResolver(running.loop, slowResolver);
    std::atomic<bool> settled{false};
    std::atomic<bool> settledUp{false};
    ami::LinkRef namedLink;
    net::runOnLoop(running.loop, [&] {
        namedLink = ami::openLink(running.loop, ami::LinkSettings(), "named", "pbx.test", named.port(), ami::LinkLogin(), false, [&](bool up) {
            settledUp = up;
            settled = true;
        });
    });
    {
        std::unique_lock<std::mutex> lock(gLookupLock);
        ASSERT_TRUE(gLookupChanged.wait_for(lock, std::chrono::seconds(5), [] { return gLookupsAsked == 1; }));
    }
    // The look-up waits; the loop still serves the other link.
    EXPECT_EQ(run(*otherLink, ping("meanwhile")).text, "Response: Success\r\nActionID: meanwhile\r\n\r\n");
    EXPECT_FALSE(settled.load());
    EXPECT_EQ(ami::linkStatus(*namedLink).state, "connecting");
    releaseLookups();
    for (int i = 0; i < 500 && !settled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(settledUp.load());
    EXPECT_EQ(run(*namedLink, ping("named")).text, "Response: Success\r\nActionID: named\r\n\r\n");
    ami::closeLink(*namedLink);
    ami::closeLink(*otherLink);
}
