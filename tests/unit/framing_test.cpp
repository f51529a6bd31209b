// Every action goes out as its action line, its fields in order, a generated
// ActionID and one empty line; conditional fields appear only when they apply.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "ami/action.h"
#include "command/catalogue.h"

using namespace command;

namespace {

// The action text with its ActionID value replaced by "ID".
std::string withoutId(const std::string& action) {
    // [^\r]* stops at the line end, so only the id is swapped. A second ActionID line would be
    // kept and still show up in a comparison.
    return std::regex_replace(action, std::regex("ActionID: [^\r]*\r\n"), "ActionID: ID\r\n");
}


}  // namespace

// An id is eight digits, a sequence number of one or more digits, a dot and the tag, as in
// 123456787.Ast, which splits into 12345678 and 7. The second id's number has to be one higher,
// which holds as long as nothing else draws an id between the two calls.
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

// appendActionId adds a line with the given id unchanged, without digits or a tag. To see that it
// draws no number, a generated id is made before and after a second append: had the append drawn
// one, the two would differ by 2 and not by 1.
TEST(ActionId, GivenIdIsWrittenVerbatimAndCostsNoSequenceNumber) {
    std::string action = ami::actionLine("Ping");
    ami::appendActionId(action, "my-id");
    EXPECT_EQ(action, "ACTION: Ping\r\nActionID: my-id\r\n");
    std::string before = ami::makeActionId("Ast");
    ami::appendActionId(action, "other");
    std::string after = ami::makeActionId("Ast");
    // Cuts out the sequence number: 8 digits in front and the 4 characters of .Ast behind make 12.
    // For 1234567815.Ast, 14 characters long, substr(8, 2) gives 15.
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
    // The set was filled with substr(8), without the leading digits, because those could hide a
    // repeated sequence number. Four lists of 500 make 2000 entries only if no number came twice.
    EXPECT_EQ(sequence.size(), 2000u);
}

TEST(ActionFraming, EveryFieldInOrderAndOnlyWhenItApplies) {
    struct Case { const char* word; const char* arguments; const char* expected; };
    // Expected texts leave out the ActionID line and the closing empty line, which the check below
    // adds. Originate writes Exten, Context and Priority only when both -x and -ct are given, and
    // Data only together with an application. Priority falls back to 1. A redirect priority of -1
    // is written as an unsigned 32-bit number, 4294967295. A penalty of 0 and the format ogg are
    // left out, while SetVar writes Value even when it is empty.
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
    }
}

TEST(ActionFraming, GeneratedIdAndTheOnlyEmptyLine) {
    OptionValues values;
    values.set("-c", "SIP/1");
    values.set("-v", "FOO");
    const std::string action = frameAction(*findCommand("setvar"), values);
    // find returns the first empty line; finding it in the last four bytes proves that there is
    // none earlier, which would end the action too soon for a server.
    EXPECT_EQ(action.find("\r\n\r\n"), action.size() - 4);
    EXPECT_EQ(withoutId(action), "ACTION: SetVar\r\nChannel: SIP/1\r\nVariable: FOO\r\nValue: \r\nActionID: ID\r\n\r\n");
    EXPECT_EQ(frameAction(*findCommand("ping"), {}, "given"), "ACTION: Ping\r\nActionID: given\r\n\r\n");
    // Every command that reaches a server frames the action its entry names
    // (or the one its naming option gives).
    for (const CommandSpec& entry : catalogue()) {
        if (!isServerCommand(entry)) continue;
        OptionValues naming;
        // An entry whose action starts with a dash holds an option word there instead of a name.
        // The name is then that option's value, so the test supplies one.
        const bool named = entry.action[0] == '-';
        if (named) naming.set(entry.action, "UserEvent");
        const std::string name = named ? "UserEvent" : entry.action;
        // rfind with position 0 can only match at the start. The line end is part of the text, so
        // a longer name with the same beginning does not pass.
        EXPECT_EQ(frameAction(entry, naming, "x").rfind("ACTION: " + name + "\r\n", 0), 0u) << entry.word;
    }
}

namespace {

// The action a command line frames (ID "ID"), or its failure Reply.
std::string framedOrReply(const char* word, const char* arguments) {
    // Follows a command line through its steps: look up the word, parse the options, check the
    // required ones, then frame. The first step that refuses gives the result, so a test row can
    // expect either an action or a Reply in one string.
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) return "no entry";
    const OptionValues values = readOptions(*entry, arguments);
    std::string reply = requiredFailure(*entry, values);
    if (!reply.empty()) return reply;
    std::string action;
    if (!frameCommandAction(*entry, values, action, reply, "ID")) return reply;
    return action;
}

std::string failure(const std::string& message) { return "Response:Failure\r\nMessage:" + message + "\r\n\r\n"; }

struct FrameCase {
    const char* word;
    const char* arguments;
    std::string expected;  // the fields after the action line, or a whole failure Reply
    const char* actionName = nullptr;  // the action line's name; null: the entry's own
};

void expectFrames(const FrameCase* begin, const FrameCase* end) {
    for (const FrameCase* c = begin; c != end; ++c) {
        const CommandSpec* entry = findCommand(c->word);
        ASSERT_NE(entry, nullptr) << c->word;
        std::string expected = c->expected;
        // A row that expects a failure is compared as it stands. For other rows the action line
        // goes in front and the ActionID line and empty line behind, so the rows hold only the
        // fields between; an empty string means an action without fields.
        if (expected.rfind("Response:Failure", 0) != 0) {
            expected = "ACTION: " + std::string(c->actionName != nullptr ? c->actionName : entry->action) + "\r\n" +
                       expected + "ActionID: ID\r\n\r\n";
        }
        EXPECT_EQ(framedOrReply(c->word, c->arguments), expected) << c->word << " " << c->arguments;
    }
}

}  // namespace

TEST(ActionFraming, OriginateOptionsOnlyWhenGiven) {
    const std::string extension = "Channel: SIP/1\r\nExten: 200\r\nContext: d\r\n";
    // The value of -t is multiplied by 1000: 30 becomes 30000, and 2147483647 becomes
    // 2147483647000, which needs more than 32 bits. Zero or less leaves Timeout out. A priority
    // that is 0 or has no value becomes 1, and no Priority is written without an extension. Each
    // -v gives its own Variable line in the order given, even with an empty value as in C=, but a
    // bare -v gives none. Option words match in upper or lower case.
    const FrameCase cases[] = {
        // Without the new options: the bytes of before.
        {"originate", "-c SIP/1 -x 200 -ct d", extension + "Priority: 1\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -pr 3", extension + "Priority: 3\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -pr 0", extension + "Priority: 1\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -pr", extension + "Priority: 1\r\n"},
        {"originate", "-c SIP/1 -a App -d x -pr 3", "Channel: SIP/1\r\nApplication: App\r\nData: x\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -t 30", extension + "Priority: 1\r\nTimeout: 30000\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -t 0", extension + "Priority: 1\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -t -5", extension + "Priority: 1\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -t 2147483647",
         extension + "Priority: 1\r\nTimeout: 2147483647000\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -cid \"Support <5551234>\"",
         extension + "Priority: 1\r\nCallerID: Support <5551234>\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -v A=1 -v \"B=two words\" -v C=",
         extension + "Priority: 1\r\nVariable: A=1\r\nVariable: B=two words\r\nVariable: C=\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -v", extension + "Priority: 1\r\n"},
        {"originate", "-c SIP/1 -x 200 -ct d -acc 42 -ASYNC", extension + "Priority: 1\r\nAccount: 42\r\nAsync: true\r\n"},
        // Every option at once, given in another order: the fields in theirs.
        {"originate", "-async -acc 42 -v X=1 -cid Bob -t 5 -pr 2 -d demo -a Playback -ct d -x 200 -c SIP/1",
         extension + "Priority: 2\r\nApplication: Playback\r\nData: demo\r\nTimeout: 5000\r\nCallerID: Bob\r\n"
                     "Variable: X=1\r\nAccount: 42\r\nAsync: true\r\n"},
    };
    expectFrames(std::begin(cases), std::end(cases));
}

TEST(ActionFraming, CurrentActions) {
    // Fields come in the entry's order, whatever the order of the options, and a stray option such
    // as -c for channels adds nothing. queuepause pauses unless -off is given. When one of several
    // required options is missing, the message names the whole group: without -q it still says
    // queue or interface.
    const FrameCase cases[] = {
        {"channels", "", ""},
        {"channels", "-c x", ""},
        {"queuepause", "-q support -i SIP/100", "Queue: support\r\nInterface: SIP/100\r\nPaused: true\r\n"},
        {"queuepause", "-i SIP/100 -q support -r \"out to lunch\"",
         "Queue: support\r\nInterface: SIP/100\r\nPaused: true\r\nReason: out to lunch\r\n"},
        {"queuepause", "-q support -i SIP/100 -OFF", "Queue: support\r\nInterface: SIP/100\r\nPaused: false\r\n"},
        {"queuepause", "-i SIP/100", failure("queue or interface is not found.")},
        {"queuepause", "-q support -off", failure("queue or interface is not found.")},
        {"queuesummary", "", ""},
        {"queuesummary", "-q support", "Queue: support\r\n"},
        {"pjsippeers", "", ""},
        {"pjsippeer", "-p 100", "Endpoint: 100\r\n"},
        {"pjsippeer", "", failure("endpoint is not found.")},
        {"mixmonitor", "-c SIP/1 -f rec.wav", "Channel: SIP/1\r\nFile: rec.wav\r\n"},
        {"mixmonitor", "-o b -f rec.wav -c SIP/1", "Channel: SIP/1\r\nFile: rec.wav\r\nOptions: b\r\n"},
        {"mixmonitor", "-c SIP/1", failure("channel or file is not found.")},
        {"stopmixmonitor", "-c SIP/1", "Channel: SIP/1\r\n"},
        {"stopmixmonitor", "-f x", failure("channel is not found.")},
        {"blindtransfer", "-ct d -x 300 -c SIP/1", "Channel: SIP/1\r\nExten: 300\r\nContext: d\r\n"},
        {"blindtransfer", "-c SIP/1 -x 300", failure("channel,exten or context is not found.")},
        {"atxfer", "-c SIP/1 -x 300 -ct d", "Channel: SIP/1\r\nExten: 300\r\nContext: d\r\n"},
        {"atxfer", "-x 300 -ct d", failure("channel,exten or context is not found.")},
    };
    expectFrames(std::begin(cases), std::end(cases));
    // The list actions, and the plain ones.
    for (const char* word : {"channels", "queuesummary", "pjsippeers", "pjsippeer", "action"}) {
        // pjsippeer asks about one endpoint and still counts as a list, and so does action, whose
        // action name is known only from its options.
        EXPECT_TRUE(findCommand(word)->list) << word;
    }
    for (const char* word : {"queuepause", "mixmonitor", "stopmixmonitor", "blindtransfer", "atxfer"}) {
        EXPECT_FALSE(findCommand(word)->list) << word;
    }
}

TEST(ActionFraming, AnyActionWithItsFieldsInOrder) {
    const std::string bad = failure("field is not NAME=VALUE.");
    const std::string reserved = failure("ActionID and Action fields are not allowed.");
    // -f fields keep their order and their duplicates, wherever -a stands. A field splits at its
    // first equals sign, so Variable=A=1 becomes name Variable and value A=1. The name may hold
    // letters, digits, underscore and dash, but not a space or a colon, and it may not be empty.
    // Action and ActionID are refused in upper or lower case, since the framing writes both lines
    // itself; ActionIDs passes because the whole name is compared. One bad field refuses the whole
    // action, even after a good one.
    const FrameCase cases[] = {
        {"action", "-a Ping", "", "Ping"},
        {"action", "-a CoreShowChannels -s pbx", "", "CoreShowChannels"},
        {"action", "-a Command -f \"Command=core show channels\"", "Command: core show channels\r\n", "Command"},
        {"action", "-f Variable=A=1 -a Setvar -f Channel=SIP/1 -f Value= -f X_y-9=v",
         "Variable: A=1\r\nChannel: SIP/1\r\nValue: \r\nX_y-9: v\r\n", "Setvar"},
        {"action", "-a DBGet -f Family=f -f Family=g", "Family: f\r\nFamily: g\r\n", "DBGet"},
        {"action", "-a \"Ping\"", "", "Ping"},
        // Refused: nothing is framed.
        {"action", "", failure("action is not found.")},
        {"action", "-a", failure("action is not found.")},
        {"action", "-f A=1", failure("action is not found.")},
        {"action", "-a \"Ping Foo\"", failure("action name is not valid.")},
        {"action", "-a Ping:", failure("action name is not valid.")},
        {"action", "-a Ping -f \"A=1\r\nAction: Originate\"", "A: 1\r\n", "Ping"},
        {"action", "-a Ping -f NoEquals", bad},
        {"action", "-a Ping -f =value", bad},
        {"action", "-a Ping -f \"Two words=x\"", bad},
        {"action", "-a Ping -f Na:me=x", bad},
        {"action", "-a Ping -f A=1 -f", bad},
        {"action", "-a Ping -f ActionID=mine", reserved},
        {"action", "-a Ping -f actionid=mine", reserved},
        {"action", "-a Ping -f A=1 -f ACTION=Originate", reserved},
        {"action", "-a Ping -f ActionIDs=x", "ActionIDs: x\r\n", "Ping"},
    };
    expectFrames(std::begin(cases), std::end(cases));
}

TEST(ActionFraming, NumbersPastTheirRangeAreRefusedByOptionWord) {
    // A number has to fit a signed 32-bit int before it is converted for its field: 2147483647
    // passes, 2147483648 is refused. The conversion then wraps: -1 becomes 4294967295, -2147483648
    // becomes 2147483648, and a 16-bit wrap-up time of 65537 becomes 1. So 4294967295 is refused
    // as input although -1 writes just that. Reading stops at the first non-digit, 12abc giving
    // 12. The message uses the option word of the entry, so -P is reported as -p.
    const FrameCase cases[] = {
        {"queueadd", "-q s -i SIP/1 -p 99999999999", failure("-p is out of range.")},
        {"queueadd", "-q s -i SIP/1 -p 2147483648", failure("-p is out of range.")},
        {"queueadd", "-q s -i SIP/1 -p -2147483649", failure("-p is out of range.")},
        {"queueadd", "-q s -i SIP/1 -P 99999999999999999999999", failure("-p is out of range.")},
        {"queueadd", "-q s -i SIP/1 -p 2147483647", "Queue: s\r\nInterface: SIP/1\r\nPenalty: 2147483647\r\n"},
        {"queueadd", "-q s -i SIP/1 -p -2147483648", "Queue: s\r\nInterface: SIP/1\r\nPenalty: 2147483648\r\n"},
        {"queueadd", "-q s -i SIP/1 -p -1", "Queue: s\r\nInterface: SIP/1\r\nPenalty: 4294967295\r\n"},
        {"redirect", "-c A -x 1 -ct d -p 4294967295", failure("-p is out of range.")},
        {"redirect", "-c A -x 1 -ct d -p -1", "Channel: A\r\nExten: 1\r\nContext: d\r\nPriority: 4294967295\r\n"},
        {"agentlogin", "-a 1 -x 2 -c 3 -w 3000000000", failure("-w is out of range.")},
        {"agentlogin", "-a 1 -x 2 -c 3 -w 65537", "Agent: 1\r\nExten: 2\r\nContext: 3\r\nWrapupTime: 1\r\n"},
        {"absolutetimeout", "-c A -t -2147483649", failure("-t is out of range.")},
        {"absolutetimeout", "-c A -t 12abc", "Channel: A\r\nTimeout: 12\r\n"},
        {"events", "-m 2147483648", failure("-m is out of range.")},
        {"originate", "-c A -x 1 -ct d -t 2147483648", failure("-t is out of range.")},
        {"originate", "-c A -x 1 -ct d -pr 9999999999", failure("-pr is out of range.")},
        // A number option the action does not write is checked all the same.
        {"originate", "-c A -a App -d x -pr 9999999999", failure("-pr is out of range.")},
    };
    expectFrames(std::begin(cases), std::end(cases));
}

TEST(ActionFraming, ALineEndNeverReachesTheAction) {
    const CommandSpec* entry = findCommand("action");
    ASSERT_NE(entry, nullptr);
    const std::string lineEnd = failure("a value holds a line end.");
    struct Case { const char* word; const char* option; const char* value; };
    // Covers a carriage return and line feed together, each of them alone, and a pair at the very
    // end of a value. Let through, a line end would start a line of its own in the action, such as
    // Action: Originate.
    const Case cases[] = {
        {"action", "-a", "Ping\r\nAction: Originate"},
        {"action", "-f", "A=1\nB: 2"},
        {"hangup", "-c", "SIP/1\rX"},
        {"originate", "-cid", "Bob\r\n"},
    };
    for (const Case& c : cases) {
        const CommandSpec* target = findCommand(c.word);
        // Starts from options that parse, then puts the bad value in directly. Parsing would not
        // do: a line end inside quoted text ends the value there, as a row of
        // AnyActionWithItsFieldsInOrder shows, so the framing would never see it. This way the
        // framing's own check is tested.
        OptionValues values = readOptions(*target, "-a Ping -c SIP/1 -x 1 -ct d");
        if (std::string(c.option) == "-f") {
            values.add(c.option, c.value);
        } else {
            values.set(c.option, c.value);
        }
        // A marker, to show that a refusal leaves the caller's action text as it was, with nothing
        // half framed in it.
        std::string action = "untouched";
        std::string reply;
        EXPECT_FALSE(frameCommandAction(*target, values, action, reply, "ID")) << c.word << " " << c.option;
        EXPECT_EQ(reply, lineEnd);
        EXPECT_EQ(action, "untouched");
    }
}

TEST(ActionFraming, WhatTheLinkKeepsOfAnActionComesFromItsFields) {
    using ami::LinkEffect;
    struct Case { const char* word; const char* arguments; LinkEffect effect; const char* field; const char* value; };
    // The effect follows from the action's name, in upper or lower case, also when the name comes
    // from -a; a Username field alone does not make a ping a login. fieldValue looks up field
    // names without regard to case too: secret finds Secret, and EventMask finds the field framed
    // as EVENTMASK. A field the action does not have gives an empty string, and a value given with
    // -f keeps its case, so on stays on.
    const Case cases[] = {
        {"login", "-u admin -p pw", LinkEffect::Login, "Username", "admin"},
        {"login", "-u admin -p pw", LinkEffect::Login, "secret", "pw"},
        {"action", "-a LOGIN -f Username=u -f Secret=s", LinkEffect::Login, "Secret", "s"},
        {"logoff", "", LinkEffect::Logoff, "Username", ""},
        {"events", "-m 1", LinkEffect::Events, "EventMask", "ON"},
        {"events", "", LinkEffect::Events, "EventMask", "OFF"},
        {"action", "-a events -f EventMask=on", LinkEffect::Events, "EventMask", "on"},
        {"action", "-a Ping -f Username=x", LinkEffect::None, "Username", "x"},
        {"ping", "", LinkEffect::None, "Username", ""},
        {"originate", "-c SIP/1 -a App -d x -async", LinkEffect::None, "Async", "true"},
    };
    for (const Case& c : cases) {
        const CommandSpec* entry = findCommand(c.word);
        ASSERT_NE(entry, nullptr) << c.word;
        const OptionValues values = readOptions(*entry, c.arguments);
        EXPECT_EQ(actionEffect(*entry, values), c.effect) << c.word << " " << c.arguments;
        EXPECT_EQ(fieldValue(*entry, values, c.field), c.value) << c.word << " " << c.arguments << " " << c.field;
    }
    // An answer that comes later is asked for by a flag of the entry, and
    // waits as long as a number option of the entry says.
    for (const CommandSpec& entry : catalogue()) {
        if (entry.later.flag == nullptr) continue;
        // Looks up an option's kind by comparing text, as the words are C strings. A word the
        // entry does not list gives Rest, which is neither Flag nor Number, so a misspelt word
        // fails the checks below.
        const auto kindOf = [&entry](const char* word) {
            for (const OptionSpec& option : entry.options) {
                if (std::string(option.word) == word) return option.kind;
            }
            return OptionKind::Rest;
        };
        EXPECT_EQ(kindOf(entry.later.flag), OptionKind::Flag) << entry.word;
        // Has to come before the next check, because kindOf compares a string with the word and a
        // null pointer is not allowed there.
        ASSERT_NE(entry.later.waitOption, nullptr) << entry.word;
        EXPECT_EQ(kindOf(entry.later.waitOption), OptionKind::Number) << entry.word;
    }
}
