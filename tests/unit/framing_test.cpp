// Every action goes out as its action line, its fields in order, a generated
// ActionID and one empty line; conditional fields appear only when they apply.
#include <gtest/gtest.h>

#include <regex>

#include "ami/action.h"
#include "command/builders.h"
#include "loopback_server.h"

using namespace command;

namespace {

// The action text with its ActionID value replaced by "ID".
std::string withoutId(const std::string& action) {
    return std::regex_replace(action, std::regex("ActionID: [^\r]*\r\n"), "ActionID: ID\r\n");
}

struct FramingCase {
    const char* name;
    std::function<void(ActionResult&, ServerLink&)> build;
    const char* expected;
};

}  // namespace

TEST(ActionId, EightDigitsThenSequenceThenTag) {
    std::string first = ami::makeActionId("Ast");
    std::string second = ami::makeActionId("Ast");
    std::smatch m1;
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(first, m1, std::regex("([0-9]{8})([0-9]+)\\.Ast")));
    ASSERT_TRUE(std::regex_match(second, m2, std::regex("([0-9]{8})([0-9]+)\\.Ast")));
    EXPECT_EQ(std::stoi(m2[2]), std::stoi(m1[2]) + 1);
    EXPECT_EQ(ami::randomDigits(8).size(), 8u);
    EXPECT_EQ(ami::randomDigits(0), "");
}

TEST(ActionId, GivenIdIsWrittenVerbatimAndCostsNoSequenceNumber) {
    std::string action = ami::actionLine("Ping");
    ami::appendActionId(action, "my-id");
    EXPECT_EQ(action, "ACTION: Ping\r\nActionID: my-id\r\n");
    std::string before = ami::makeActionId("Ast");
    ami::appendActionId(action, "other");
    std::string after = ami::makeActionId("Ast");
    EXPECT_EQ(std::stoll(after.substr(8, after.size() - 12)), std::stoll(before.substr(8, before.size() - 12)) + 1);
}

TEST(ActionId, ConcurrentBuildersNeverShareASequenceNumber) {
    std::vector<std::string> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) list.push_back(ami::makeActionId("Ast"));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> sequence;
    for (auto& list : ids)
        for (auto& id : list) sequence.insert(id.substr(8));
    EXPECT_EQ(sequence.size(), 2000u);
}

TEST(ActionFraming, SessionAndAgentActions) {
    const FramingCase cases[] = {
        {"login", [](ActionResult& r, ServerLink& l) { buildLoginAction("admin", "secret", "", r, l); },
         "ACTION: Login\r\nUsername: admin\r\nSecret: secret\r\nActionID: ID\r\n\r\n"},
        {"login empty values", [](ActionResult& r, ServerLink& l) { buildLoginAction("", "", "", r, l); },
         "ACTION: Login\r\nUsername: \r\nSecret: \r\nActionID: ID\r\n\r\n"},
        {"logoff", [](ActionResult& r, ServerLink& l) { buildLogoffAction("", r, l); },
         "ACTION: Logoff\r\nActionID: ID\r\n\r\n"},
        {"agent plain",
         [](ActionResult& r, ServerLink& l) { buildAgentCallBackLoginAction("1001", "200", "agents", false, 0, "", r, l); },
         "ACTION: AgentCallBackLogin\r\nAgent: 1001\r\nExten: 200\r\nContext: agents\r\nActionID: ID\r\n\r\n"},
        {"agent ack and wrap-up",
         [](ActionResult& r, ServerLink& l) { buildAgentCallBackLoginAction("1001", "200", "agents", true, 65535, "", r, l); },
         "ACTION: AgentCallBackLogin\r\nAgent: 1001\r\nExten: 200\r\nContext: agents\r\nAckCall: true\r\n"
         "WrapupTime: 65535\r\nActionID: ID\r\n\r\n"},
        {"agentlogoff", [](ActionResult& r, ServerLink& l) { buildAgentLogoffAction("1001", "", r, l); },
         "ACTION: AgentLogoff\r\nAgent: 1001\r\nActionID: ID\r\n\r\n"},
        {"events on", [](ActionResult& r, ServerLink& l) { buildEventsAction(true, "", r, l); },
         "ACTION: Events\r\nEVENTMASK: ON\r\nActionID: ID\r\n\r\n"},
        {"events off", [](ActionResult& r, ServerLink& l) { buildEventsAction(false, "", r, l); },
         "ACTION: Events\r\nEVENTMASK: OFF\r\nActionID: ID\r\n\r\n"},
        {"ping", [](ActionResult& r, ServerLink& l) { buildPingAction("", r, l); },
         "ACTION: Ping\r\nActionID: ID\r\n\r\n"},
        {"listcommands", [](ActionResult& r, ServerLink& l) { buildListCommandsAction("", r, l); },
         "ACTION: ListCommands\r\nActionID: ID\r\n\r\n"},
        {"command", [](ActionResult& r, ServerLink& l) { buildCommandAction("reload", "", r, l); },
         "ACTION: Command\r\ncommand: reload\r\nActionID: ID\r\n\r\n"},
        {"absolutetimeout", [](ActionResult& r, ServerLink& l) { buildAbsoluteTimeoutAction("SIP/1", -5, "", r, l); },
         "ACTION: AbsoluteTimeout\r\nChannel: SIP/1\r\nTimeout: -5\r\nActionID: ID\r\n\r\n"},
        {"originate full interface",
         [](ActionResult& r, ServerLink& l) {
             buildOriginateAction("SIP/1", "200", "default", "1", "Playback", "demo", 30000, "Bob <1>", "A=1", "acc",
                                  true, "", r, l);
         },
         "ACTION: Originate\r\nChannel: SIP/1\r\nExten: 200\r\nContext: default\r\nPriority: 1\r\n"
         "Application: Playback\r\nData: demo\r\nTimeout: 30000\r\nCallerID: Bob <1>\r\nVariable: A=1\r\n"
         "Account: acc\r\nAsync: 1\r\nActionID: ID\r\n\r\n"},
        {"originate without priority leaves the extension group out",
         [](ActionResult& r, ServerLink& l) {
             buildOriginateAction("SIP/1", "200", "default", "", "App", "", -1, "", "", "", false, "", r, l);
         },
         "ACTION: Originate\r\nChannel: SIP/1\r\nApplication: App\r\nActionID: ID\r\n\r\n"},
    };
    LoopbackServer server;
    ami::LinkRef link = server.connect();
    for (const FramingCase& c : cases) {
        ActionResult result;
        c.build(result, *link);
        EXPECT_EQ(withoutId(server.lastAction()), c.expected) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
    }
}

TEST(ActionFraming, EachActionEndsWithItsOnlyEmptyLineAndEchoedId) {
    LoopbackServer server;
    ami::LinkRef link = server.connect();
    ActionResult result;
    buildSetVarAction("SIP/1", "FOO", "", "", result, *link);
    std::string action = server.lastAction();
    EXPECT_EQ(action.find("\r\n\r\n"), action.size() - 4);
    EXPECT_EQ(withoutId(action), "ACTION: SetVar\r\nChannel: SIP/1\r\nVariable: FOO\r\nValue: \r\nActionID: ID\r\n\r\n");
    EXPECT_EQ(result.text, "Response: Success\r\nActionID: " + ami::actionIdOf(action) + "\r\n\r\n");
}
