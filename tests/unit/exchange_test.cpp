// Where reading a server's answer stops, and what status the collected text
// gives. Real server answers (fixtures) are fed whole and cut at every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ami/exchange.h"
#include "command/builders.h"
#include "loopback_server.h"
#include "net/socket.h"

namespace {

// Binary mode keeps each \r\n as it is on disk, which the byte counts below depend on. A file that
// cannot be opened reads as an empty string, so a caller has to check for that.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TOLVANE_FIXTURES) + "/ami-transcripts/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

struct Transcript {
    const char* stem;
    bool list;
    bool wholeIsAnswer;  // the answer ends with the last byte (else with the first block)
};

const Transcript kTranscripts[] = {
    {"02-login", false, false},         {"03-login-failed", false, true},
    {"04-events-off", false, true},     {"05-ping", false, true},
    {"06-listcommands", false, true},   {"07-command-error", false, true},
    {"08-command-reload", false, true}, {"09-originate", false, true},
    {"10-status-all", true, true},      {"11-status-one", true, true},
    {"12-status-error", true, true},    {"16-parkedcalls", true, true},
    {"17-queuestatus", true, true},     {"18-queues-unknown", false, true},
    {"21-sippeers", true, true},        {"22-sipshowpeer", false, true},
    {"32-hangup-live", true, true},     {"33-hangup-error", true, true},
    {"34-events-on", false, true},      {"35-originate-app-events-on", false, false},
    {"36-ping-events-on", false, true}, {"37-logoff", false, true},
};

}  // namespace

// Shows EndTest each prefix of an answer, from zero bytes to the whole, and expects complete() to
// turn true at one exact length. A byte too early would cut the answer short; a byte too late
// would leave a reader waiting for data that never comes.
TEST(EndTest, RealAnswersEndExactlyAtTheirLastByteWhateverTheCut) {
    for (const Transcript& t : kTranscripts) {
        std::string request = fixture(std::string(t.stem) + ".request");
        std::string answer = fixture(std::string(t.stem) + ".response");
        ASSERT_FALSE(answer.empty()) << t.stem;
        std::string id = ami::actionIdOf(request);
        // find gives the index of the first of the four bytes, so adding 4 counts through the end
        // of the empty line: in "Response: Success\r\n\r\n" it finds 17 and end is 21, the full
        // length.
        std::size_t end = t.wholeIsAnswer ? answer.size() : answer.find("\r\n\r\n") + 4;
        // The second round puts a 29-byte greeting line before the answer, as at the start of a
        // connection. It moves the expected end by 29 and must not be taken for an answer itself.
        for (const std::string& prefix : {std::string(), std::string("Asterisk Call Manager/7.0.3\r\n")}) {
            std::string text = prefix + answer;
            std::size_t expected = prefix.size() + end;
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                ami::EndTest test(id, t.list);
                bool first = test.complete(std::string_view(text).substr(0, cut));
                ASSERT_EQ(first, cut >= expected) << t.stem << " cut at " << cut;
                // When the prefix was not enough, the same object is asked again with the full
                // text from its first byte, not just the new bytes. An earlier false must not
                // spoil the later result.
                ASSERT_TRUE(first || test.complete(text)) << t.stem << " cut at " << cut;
            }
        }
    }
}

TEST(EndTest, PushedEventsAndForeignAnswersDoNotEndTheReading) {
    const std::string pushed = "Event: FullyBooted\r\nPrivilege: system,all\r\nStatus: Fully Booted\r\n\r\n";
    const std::string own = "Response: Success\r\nActionID: 7.Ast\r\nPing: Pong\r\n\r\n";
    const std::string foreign = "Response: Success\r\nActionID: 6.Ast\r\nMessage: late\r\n\r\n";
    struct Case { std::string text; bool list; bool complete; };
    // The id asked for is 7.Ast throughout. A block with another id is passed over, and so is an
    // event before the response. For a list, an error or a plain success ends the reading with its
    // own block, while EventList: start or a message that items will follow keeps it open until a
    // closing event with the same id, down to its empty line.
    const Case cases[] = {
        {pushed, false, false},
        {pushed + own, false, true},
        {foreign, false, false},
        {foreign + pushed + own, false, true},
        {"Response: Success\r\nMessage: no id\r\n\r\n", false, true},  // servers that echo no ActionID
        {"Events: On\r\n", false, false},                              // a line end alone is no answer
        {"Response: Success\r\nActionID: 7.Ast\r\nPing: Pong\r\n", false, false},
        // list actions
        {"Response: Error\r\nActionID: 7.Ast\r\nMessage: No such channel\r\n\r\n", true, true},
        {"Response: Success\r\nActionID: 7.Ast\r\nMessage: Channel Hungup\r\n\r\n", true, true},
        {"Response: Success\r\nActionID: 7.Ast\r\nEventList: start\r\nMessage: Channel status will follow\r\n\r\n", true, false},
        {"Response: Success\r\nActionID: 7.Ast\r\nMessage: Parked calls will follow\r\n\r\n"
         "Event: ParkedCallsComplete\r\nActionID: 7.Ast\r\nEventList: Complete\r\n", true, false},
        {"Response: Success\r\nActionID: 7.Ast\r\nMessage: Parked calls will follow\r\n\r\n"
         "Event: ParkedCallsComplete\r\nActionID: 7.Ast\r\nEventList: Complete\r\n\r\n", true, true},
        {"Response: Success\r\nActionID: 7.Ast\r\nEventList: start\r\n\r\n"
         "Event: StatusComplete\r\nActionID: 6.Ast\r\n\r\n", true, false},  // someone else's list
        {"Event: StatusComplete\r\nActionID: 7.Ast\r\n\r\n", true, false},  // no response yet
        {"Response: Success\r\nActionID: 7.Ast\r\nEventList: start\r\n\r\n"
         "Event: Status\r\nActionID: 7.Ast\r\n\r\nEvent: StatusComplete\r\nActionID: 7.Ast\r\n\r\n"
         "Event: Newchannel\r\n\r\n", true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(ami::responseComplete(c.text, "7.Ast", c.list), c.complete) << c.text;
}

TEST(ResponseReader, StatusFromTheFirstResponseToken) {
    struct Case { const char* text; int status; };
    // 1 needs a value that equals Success in full, in upper or lower case; other values give -1,
    // and so does a Response with nothing after it. 0 means that the text has no token that is
    // exactly Response, so response in lower case gives 0.
    const Case cases[] = {
        {"Response: Success\r\n\r\n", 1},
        {"Response: success\r\n\r\n", 1},
        {"Response:SUCCESS\r\n\r\n", 1},
        {"Response: Error\r\nMessage: x\r\n\r\n", -1},
        {"Response: Follows\r\n\r\n", -1},
        {"response: Success\r\n\r\n", 0},
        {"Event: FullyBooted\r\nStatus: x\r\n\r\nResponse: Success\r\n\r\n", 1},
        {"Event: Newchannel\r\nChannel: Response\r\nX: Error\r\n\r\n", -1},  // any token "Response" counts
        {"   Response  :  Success\r\n", 0},  // the key holds spaces, so it is not "Response"
        {"Response: Success with more\r\n", -1},
        {"Response", -1},
        {"::::\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        ami::ActionResult result;
        ami::readResponse(c.text, result);
        EXPECT_EQ(result.status, c.status) << c.text;
        EXPECT_EQ(result.text, c.text);
    }
    // No text at all gives -1, unlike text without a Response token, which gives 0.
    ami::ActionResult empty;
    ami::readResponse("", empty);
    EXPECT_EQ(empty.status, -1);
    EXPECT_EQ(empty.text, "");
}

TEST(Exchange, EventsPushedAfterLoginStayWithLoginAndNextCommandGetsItsOwnAnswer) {
    LoopbackServer server([](const std::string& action) {
        std::string id = ami::actionIdOf(action);
        std::string reply = LoopbackServer::replace("Response: Success\r\nActionID: {id}\r\nMessage: ok\r\n\r\n", id);
        // The event leaves in the same string as the login answer, right behind it, so it can
        // reach the client before the next command is sent.
        if (action.find("Login") != std::string::npos) reply += "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n";
        return reply;
    });
    ami::LinkRef link = server.connect();
    ami::ActionResult login;
    command::buildLoginAction("admin", "secret", "", login, *link);
    ASSERT_NE(login.text.find("Message: ok"), std::string::npos);
    // Gives late bytes time to arrive, so that a leftover event would be waiting when the ping is
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ami::ActionResult ping;
    command::buildPingAction("", ping, *link);
    std::string pingId = ami::actionIdOf(server.lastAction());
    EXPECT_NE(ping.text.find("ActionID: " + pingId), std::string::npos) << ping.text;
    EXPECT_EQ(ping.status, 1);
}

TEST(Exchange, SilentServerGivesEmptyTextAfterTheWait) {
    LoopbackServer server([](const std::string&) { return std::string(); });
    ami::LinkRef link = server.connect();
    // The wait is set without naming a link, so it is not bound to this test; it is set again
    // right after the command, before the checks.
    ami::setServerWaitMs(200);
    ami::ActionResult result;
    command::buildPingAction("", result, *link);
    ami::setServerWaitMs(-1);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.status, -1);
}

TEST(Exchange, ConcurrentExchangesOnOneLinkNeverCross) {
    LoopbackServer server;
    ami::LinkRef link = server.connect();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Four threads send 50 pings each over the same link. Each ping has its own id, so an answer
    // handed to the wrong thread shows up as a mismatch.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::string action = "ACTION: Ping\r\n";
                std::string id = ami::makeActionId("Ast");
                action += "ActionID: " + id + "\r\n\r\n";
                std::string response;
                ami::exchangeAction(action, response, *link, false, 2000);
                if (response != "Response: Success\r\nActionID: " + id + "\r\n\r\n") ++mismatches;
            }
        });
    }
    // The threads use link and mismatches by reference, so they must end before the counts are
    // read: 4 times 50 makes 200 actions.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(server.actions().size(), 200u);
}
