// Every action goes out as its action line, its fields in order, a generated
// ActionID and one empty line; conditional fields appear only when they apply.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "ami/action.h"
#include "command/builders.h"
#include "command/catalogue.h"

using namespace command;

namespace {

// The action text with its ActionID value replaced by "ID".
std::string withoutId(const std::string& action) {
    return std::regex_replace(action, std::regex("ActionID: [^\r]*\r\n"), "ActionID: ID\r\n");
}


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

TEST(ActionFraming, EveryFieldInOrderAndOnlyWhenItApplies) {
    struct Case { const char* word; const char* arguments; const char* expected; };
    const Case cases[] = {
        {"login", "-u admin -p secret", "ACTION: Login\r\nUsername: admin\r\nSecret: secret\r\n"},
        {"login", "", "ACTION: Login\r\nUsername: \r\nSecret: \r\n"},
        {"logoff", "", "ACTION: Logoff\r\n"},
        {"agentlogin", "-a 1001 -x 200 -c agents",
         "ACTION: AgentCallBackLogin\r\nAgent: 1001\r\nExten: 200\r\nContext: agents\r\n"},
        {"agentlogin", "-a 1001 -x 200 -c agents -ack -w 65535",
         "ACTION: AgentCallBackLogin\r\nAgent: 1001\r\nExten: 200\r\nContext: agents\r\nAckCall: true\r\n"
         "WrapupTime: 65535\r\n"},
        {"agentlogin", "-a 1 -x 2 -c 3 -w 65536",  // 16 bits: 65536 is 0, and 0 is left out
         "ACTION: AgentCallBackLogin\r\nAgent: 1\r\nExten: 2\r\nContext: 3\r\n"},
        {"agentloff", "-a 1001", "ACTION: AgentLogoff\r\nAgent: 1001\r\n"},
        {"events", "-m 1", "ACTION: Events\r\nEVENTMASK: ON\r\n"},
        {"events", "-m 0", "ACTION: Events\r\nEVENTMASK: OFF\r\n"},
        {"events", "", "ACTION: Events\r\nEVENTMASK: OFF\r\n"},
        {"ping", "", "ACTION: Ping\r\n"},
        {"listcommands", "", "ACTION: ListCommands\r\n"},
        {"command", "-c reload", "ACTION: Command\r\ncommand: reload\r\n"},
        {"absolutetimeout", "-c SIP/1 -t -5", "ACTION: AbsoluteTimeout\r\nChannel: SIP/1\r\nTimeout: -5\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct default -a Playback -d demo",
         "ACTION: Originate\r\nChannel: SIP/1\r\nExten: 200\r\nContext: default\r\nPriority: 1\r\n"
         "Application: Playback\r\nData: demo\r\n"},
        {"originate", "-c SIP/1 -x 200 -a App", "ACTION: Originate\r\nChannel: SIP/1\r\nApplication: App\r\n"},
        {"originate", "-c SIP/1 -ct default -d x", "ACTION: Originate\r\nChannel: SIP/1\r\n"},
        {"hangup", "-c SIP/1", "ACTION: Hangup\r\nChannel: SIP/1\r\n"},
        {"redirect", "-c A -xc B -x 300 -ct default",
         "ACTION: Redirect\r\nChannel: A\r\nExtraChannel: B\r\nExten: 300\r\nContext: default\r\nPriority: 1\r\n"},
        {"redirect", "-c A -x 300 -ct d -p -1",
         "ACTION: Redirect\r\nChannel: A\r\nExten: 300\r\nContext: d\r\nPriority: 4294967295\r\n"},
        {"getvar", "-c SIP/1 -v X", "ACTION: GetVar\r\nChannel: SIP/1\r\nVariable: X\r\n"},
        {"setvar", "-c SIP/1 -v FOO", "ACTION: SetVar\r\nChannel: SIP/1\r\nVariable: FOO\r\nValue: \r\n"},
        {"setcdruserfield", "-c SIP/1 -u abc -a 1",
         "ACTION: SetCDRUserField\r\nUserField: abc\r\nChannel: SIP/1\r\nAppend: 1\r\n"},
        {"setcdruserfield", "-c SIP/1 -u abc", "ACTION: SetCDRUserField\r\nUserField: abc\r\nChannel: SIP/1\r\n"},
        {"status", "-c SIP/1", "ACTION: Status\r\nChannel: SIP/1\r\n"},
        {"extstate", "-x 200 -c default", "ACTION: ExtensionState\r\nContext: default\r\nExten: 200\r\n"},
        {"parkcalls", "", "ACTION: ParkedCalls\r\n"},
        {"monitor", "-c SIP/1 -f rec -ff WAV -mix",
         "ACTION: Monitor\r\nChannel: SIP/1\r\nFile: rec\r\nFormat: WAV\r\nMix: 1\r\n"},
        {"monitor", "-c SIP/1 -f rec -ff ogg", "ACTION: Monitor\r\nChannel: SIP/1\r\nFile: rec\r\nMix: 0\r\n"},
        {"changemonitor", "-c SIP/1 -f rec2", "ACTION: ChangeMonitor\r\nChannel: SIP/1\r\nFile: rec2\r\n"},
        {"stopmonitor", "-c SIP/1", "ACTION: StopMonitor\r\nChannel: SIP/1\r\n"},
        {"queueadd", "-q support -i SIP/100 -p 0", "ACTION: QueueAdd\r\nQueue: support\r\nInterface: SIP/100\r\n"},
        {"queueadd", "-q support -i SIP/100 -p 3 -paused",
         "ACTION: QueueAdd\r\nQueue: support\r\nInterface: SIP/100\r\nPenalty: 3\r\nPaused: 1\r\n"},
        {"queueremove", "-q support -i SIP/100", "ACTION: QueueRemove\r\nQueue: support\r\nInterface: SIP/100\r\n"},
        {"queues", "", "ACTION: Queues\r\n"},
        {"queuestatus", "", "ACTION: QueueStatus\r\n"},
        {"sippeers", "", "ACTION: Sippeers\r\n"},
        {"sipshowpeer", "-p 100", "ACTION: SIPShowPeer\r\nPeer: 100\r\n"},
    };
    for (const Case& c : cases) {
        const CommandSpec* entry = findCommand(c.word);
        ASSERT_NE(entry, nullptr) << c.word;
        const std::string action = frameAction(*entry, readOptions(*entry, c.arguments), "ID");
        EXPECT_EQ(action, std::string(c.expected) + "ActionID: ID\r\n\r\n") << c.word << " " << c.arguments;
        // The named builder frames the same bytes.
        EXPECT_EQ(buildActionOf(c.word, readOptions(*entry, c.arguments), "ID"), action);
    }
}

TEST(ActionFraming, GeneratedIdAndTheOnlyEmptyLine) {
    OptionValues values;
    values.set("-c", "SIP/1");
    values.set("-v", "FOO");
    const std::string action = buildSetVarAction(values);
    EXPECT_EQ(action.find("\r\n\r\n"), action.size() - 4);
    EXPECT_EQ(withoutId(action), "ACTION: SetVar\r\nChannel: SIP/1\r\nVariable: FOO\r\nValue: \r\nActionID: ID\r\n\r\n");
    EXPECT_EQ(buildPingAction({}, "given"), "ACTION: Ping\r\nActionID: given\r\n\r\n");
    // Every command that reaches a server frames the action its entry names
    // (or the one its naming option gives).
    for (const CommandSpec& entry : catalogue()) {
        if (!isServerCommand(entry)) continue;
        OptionValues values;
        const bool named = entry.action[0] == '-';
        if (named) values.set(entry.action, "UserEvent");
        const std::string name = named ? "UserEvent" : entry.action;
        EXPECT_EQ(frameAction(entry, values, "x").rfind("ACTION: " + name + "\r\n", 0), 0u) << entry.word;
    }
}
