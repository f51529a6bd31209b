// The road every server command takes: the option loop, the required
// options, the choice of the server link and the Reply.
#include <gtest/gtest.h>

#include <regex>

#include "ami/registry.h"
#include "command/dispatcher.h"
#include "loopback_server.h"
#include "command/policy.h"
#include "test_service.h"

namespace {

// The program's own replies have no space after the colon, while an answer from the server reads
// "Response: Success". The tests use this to tell the two apart.
const std::string kNoServer = "Response:Failure\r\nMessage:server is not found.\r\n\r\n";
const std::string kNoAgent = "Response:Failure\r\nMessage:agent is not found.\r\n\r\n";

// Cuts out the ActionID line with its line end, so that an action can be compared with a fixed
// text whatever id it was given: "ACTION: Ping", ActionID line, blank line becomes "ACTION: Ping",
// blank line.
std::string body(const std::string& action) {
    return std::regex_replace(action, std::regex("ActionID: [^\r]*\r\n"), "");
}

// Two servers registered as "b" and "a" (in that order).
class TwoServers : public ::testing::Test {
protected:
    // "b" goes in first on purpose: when a command without -s reaches "a", the default was chosen
    // by name and not by order of registration.
    void SetUp() override {
        service.add("b", service.connect(b));
        service.add("a", service.connect(a));
    }
    std::string dispatchCommand(const std::string& word, const std::string& arguments) {
        return service.run(word, arguments);
    }
    // The servers are declared before the service, so the service and its links are destroyed
    // first, while the servers still exist.
    LoopbackServer a;
    LoopbackServer b;
    TestService service;
};

}  // namespace

// With no server registered, agentloff without -a still complains about the agent; the missing
// server is reported only once the required options are there. version answers even with -s x, as
// it needs no server.
TEST(Skeleton, WithoutServersMissingOptionsAreReportedFirst) {
    TestService service;
    const auto dispatchCommand = [&](const char* word, const char* arguments) { return service.run(word, arguments); };
    EXPECT_EQ(dispatchCommand("agentloff", ""), kNoAgent);
    EXPECT_EQ(dispatchCommand("agentloff", "-a 1001"), kNoServer);
    EXPECT_EQ(dispatchCommand("ping", ""), kNoServer);
    EXPECT_EQ(dispatchCommand("version", "-s x"), "Response:Success\r\nVersion:0.0.1\r\n\r\n");
    EXPECT_EQ(dispatchCommand("", ""), "Response:Failure\r\nMessage:Unknown command\r\n\r\n");
    EXPECT_EQ(dispatchCommand("help", ""), "Response:Failure\r\nMessage:Unknown command\r\n\r\n");
}

// No server is registered, so a command shows itself by its complaint about missing options, or by
// the missing server if it requires none. "queue" and "stop" are beginnings of known words and
// must stay unknown.
TEST(Dispatcher, EveryWordReachesItsOwnCommandWholeWordsOnly) {
    TestService service;
    const auto dispatchCommand = [&](const char* word, const char* arguments) { return service.run(word, arguments); };
    struct Case { const char* word; const char* arguments; std::string reply; };
    const Case cases[] = {
        {"HANGUP", "", "Response:Failure\r\nMessage:channel is not found.\r\n\r\n"},
        {"monitor", "-c x", "Response:Failure\r\nMessage:channel or file is not found.\r\n\r\n"},
        {"stopmonitor", "", "Response:Failure\r\nMessage:channel is not found.\r\n\r\n"},
        {"changemonitor", "-f x", "Response:Failure\r\nMessage:channel or file is not found.\r\n\r\n"},
        {"queues", "", kNoServer},
        {"queuestatus", "", kNoServer},
        {"queue", "", "Response:Failure\r\nMessage:Unknown command\r\n\r\n"},
        {"stop", "", "Response:Failure\r\nMessage:Unknown command\r\n\r\n"},
        {"parkcalls", "", kNoServer},
        {"absolutetimeout", "-c x", "Response:Failure\r\nMessage:channel or timeout is not found.\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(dispatchCommand(c.word, c.arguments), c.reply) << c.word;
}

TEST_F(TwoServers, FirstNameByDefaultExactNamesWithS) {
    dispatchCommand("logoff", "");
    EXPECT_EQ(a.actions().size(), 1u);
    EXPECT_EQ(b.actions().size(), 0u);
    // The option letter may be in either case, but the server's name may not: "-s A" below does
    // not find "a", and it fails instead of falling back to the first server.
    dispatchCommand("ping", "-S b");
    EXPECT_EQ(b.actions().size(), 1u);
    EXPECT_EQ(dispatchCommand("ping", "-s A"), kNoServer);
    EXPECT_EQ(dispatchCommand("ping", "-s c"), kNoServer);
    // Asking for an unknown name must not have registered it.
    EXPECT_FALSE(service.find("c"));
    EXPECT_FALSE(service.find("A"));
    dispatchCommand("logoff", "-s");  // "-s" last: its value is empty, the first server is used
    // The first logoff and this one make 2; the refused pings in between sent nothing to "a".
    EXPECT_EQ(a.actions().size(), 2u);
}

TEST_F(TwoServers, OptionLoopEdgeCases) {
    struct Case { const char* word; const char* arguments; const char* sent; };
    // A repeated option takes its last value, but reading stops at a line end, even inside quotes,
    // so "-a 1001", line end, "-a 2" sends 1001. For -w the digits in front count: 12ab gives 12,
    // -1 gives 65535 as an unsigned 16-bit number would, and ab or 65536 leaves the header out.
    // For -m a text without a number means OFF and 5 means ON.
    const Case cases[] = {
        {"agentloff", "-x y -a 1001", "ACTION: AgentLogoff\r\nAgent: 1001\r\n\r\n"},
        {"agentloff", "-a 1 -a 2", "ACTION: AgentLogoff\r\nAgent: 2\r\n\r\n"},
        {"agentloff", "-A 7", "ACTION: AgentLogoff\r\nAgent: 7\r\n\r\n"},
        {"agentloff", "-a 1001\r\n-a 2", "ACTION: AgentLogoff\r\nAgent: 1001\r\n\r\n"},
        {"agentloff", "-a  spaced", "ACTION: AgentLogoff\r\nAgent: spaced\r\n\r\n"},
        {"agentlogin", "-a 1 -x 2 -c c -w 12ab",
         "ACTION: AgentCallBackLogin\r\nAgent: 1\r\nExten: 2\r\nContext: c\r\nWrapupTime: 12\r\n\r\n"},
        {"agentlogin", "-a 1 -x 2 -c c -w ab", "ACTION: AgentCallBackLogin\r\nAgent: 1\r\nExten: 2\r\nContext: c\r\n\r\n"},
        {"agentlogin", "-a 1 -x 2 -c c -w -1 -ack",
         "ACTION: AgentCallBackLogin\r\nAgent: 1\r\nExten: 2\r\nContext: c\r\nAckCall: true\r\nWrapupTime: 65535\r\n\r\n"},
        {"agentlogin", "-a 1 -x 2 -c c -w 65536", "ACTION: AgentCallBackLogin\r\nAgent: 1\r\nExten: 2\r\nContext: c\r\n\r\n"},
        {"absolutetimeout", "-c SIP/1 -t -3", "ACTION: AbsoluteTimeout\r\nChannel: SIP/1\r\nTimeout: -3\r\n\r\n"},
        {"events", "-m on", "ACTION: Events\r\nEVENTMASK: OFF\r\n\r\n"},
        {"events", "-m 5", "ACTION: Events\r\nEVENTMASK: ON\r\n\r\n"},
        {"command", "-c sip show peers", "ACTION: Command\r\ncommand: sip\r\n\r\n"},
        {"command", "-c \"sip show peers\" -s a", "ACTION: Command\r\ncommand: sip show peers\r\n\r\n"},
        {"command", "-c \"core show", "ACTION: Command\r\ncommand: core show\r\n\r\n"},
        {"setvar", "-c SIP/1 -v \"A B\" -val \"x \"",
         "ACTION: SetVar\r\nChannel: SIP/1\r\nVariable: A B\r\nValue: x \r\n\r\n"},
        {"agentloff", "-a \"1001\r\n-a 2\"", "ACTION: AgentLogoff\r\nAgent: 1001\r\n\r\n"},
        {"agentloff", "-a \"10\r01\"", "ACTION: AgentLogoff\r\nAgent: 10\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string reply = dispatchCommand(c.word, c.arguments);
        // Every row ends up at "a", by default or by -s a, so its last action is the one this row
        // sent.
        EXPECT_EQ(body(a.lastAction()), c.sent) << c.word << " " << c.arguments;
        // With the space after the colon this is the server's answer passed on, not a reply made
        // by the program.
        EXPECT_EQ(reply.rfind("Response: Success\r\n", 0), 0u) << reply;
    }
}

TEST_F(TwoServers, AValueShorterThanItsOptionWordStillSelectsTheServer) {
    // The value "g" is shorter than "-ff". Reading must still go on at the right place after it,
    // or -s b would be missed and the action would go to "a", the default.
    dispatchCommand("monitor", "-c SIP/100 -f rec -ff g -s b");
    EXPECT_EQ(body(b.lastAction()), "ACTION: Monitor\r\nChannel: SIP/100\r\nFile: rec\r\nMix: 0\r\n\r\n");
}

TEST_F(TwoServers, AnOptionWordAsValueIsTakenAsTheValue) {
    std::size_t before = a.actions().size();
    // -a takes "-x" as its value, so 200 belongs to no option and the exten is missing.
    EXPECT_EQ(dispatchCommand("agentlogin", "-a -x 200 -c agents"),
              "Response:Failure\r\nMessage:agent,exten or context is not found.\r\n\r\n");
    // The last -a has an empty value, which replaces 1001, so the agent counts as missing.
    EXPECT_EQ(dispatchCommand("agentloff", "-a 1001 -a"), kNoAgent);
    // Both commands must fail before anything is sent.
    EXPECT_EQ(a.actions().size(), before);
}

TEST(Skeleton, NoAnswerGivesTheNoResponseReply) {
    // The handler gives an empty text for each action, so the command gets no answer and runs into
    // its wait.
    LoopbackServer silent([](const std::string&) { return std::string(); });
    ami::LinkSettings quick;
    // Set before the service is built, which takes the settings in its constructor; 150 ms keeps
    // the test short.
    quick.serverWaitMs = 150;
    TestService service(quick);
    service.add("s", service.connect(silent));
    EXPECT_EQ(service.run("ping", ""), "Response:Failure\r\nMessage:no response from server.\r\n\r\n");
}

TEST_F(TwoServers, ReplacingALinkClosesTheOldOne) {
    LoopbackServer c;
    ami::LinkRef old = service.find("a");
    std::weak_ptr<ami::ServerLink> watch = old;
    // The test's own reference has to go first. While it is held the link stays alive, and the
    // weak pointer would not expire however long the loop below waits.
    old.reset();
    service.add("a", service.connect(c));
    // the old link's reader lets go of it once the link is closed
    for (int i = 0; i < 400 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop gives the reader up to 400 * 5 ms, 2 seconds, and ends early once the link is gone.
    EXPECT_TRUE(watch.expired());
    // "a" is still the first name, so a ping without -s must now arrive at the new server.
    dispatchCommand("ping", "");
    EXPECT_EQ(c.actions().size(), 1u);
}

TEST(Dispatcher, CmdDenyNamesCommandWordsOrOneActionOfTheActionCommand) {
    // An entry is either a command word or "action:" and an action's name. Case does not matter on
    // either side: "ACTION:originate" denies Originate, and "action:DBDel" denies dbdel.
    command::PortPolicy policy{{"logoff", "ACTION:originate", "action:DBDel"}};
    struct Case { const char* word; const char* arguments; bool denied; };
    const Case cases[] = {
        {"logoff", "", true},
        {"LogOff", "-s a", true},
        {"ping", "", false},
        {"action", "-a Originate -f Channel=SIP/1", true},
        {"ACTION", "-f A=1 -a \"originate\"", true},
        {"action", "-a dbdel -f Family=f", true},
        {"action", "-a Ping -a Originate", true},  // the last -a is the action sent
        {"action", "-a Originate -a Ping", false},
        {"action", "-a Ping", false},
        {"action", "-a OriginateX", false},
        {"action", "", false},
        {"originate", "-a Originate", false},  // only the action command's own -a counts
        {"action:originate", "", true},        // as a word it is no command; denied all the same
    };
    for (const Case& c : cases) EXPECT_EQ(command::commandLineDenied(policy, c.word, c.arguments), c.denied) << c.word << " " << c.arguments;
    // The bare word denies the action command as a whole, whatever its -a says and also without
    // one.
    policy.denied = {"action"};
    EXPECT_TRUE(command::commandLineDenied(policy, "action", "-a Ping"));
    EXPECT_TRUE(command::commandLineDenied(policy, "action", ""));
    // An empty list denies nothing.
    policy.denied.clear();
    EXPECT_FALSE(command::commandLineDenied(policy, "action", "-a Originate"));

    // Which entries a policy may hold. A name after "action:" need not be a known action, but it
    // must not be empty or contain a space or a second colon; a bare word must be a known command,
    // so "help" is refused.
    for (const char* word : {"action", "ping", "ACTION:Originate", "action:PJSIP_Show-1"}) {
        EXPECT_TRUE(command::deniableWord(word)) << word;
    }
    for (const char* word : {"action:", "action: Originate", "action:a:b", "actions:Ping", "help", ""}) {
        EXPECT_FALSE(command::deniableWord(word)) << word;
    }
}

TEST(Dispatcher, LinesThatChangeWhatTheSharedSessionReceives) {
    struct Case { const char* word; const char* arguments; const char* change; };
    // change is the name to report, in its usual spelling even if the line has "filter", and empty
    // when the line changes nothing. Events as a field counts only with Login, so Ping with
    // Events=off passes, and -a counts only for the action command.
    const Case cases[] = {
        {"events", "-m 0", "Events"},
        {"EVENTS", "", "Events"},
        {"action", "-a Events -f EventMask=off", "Events"},
        {"action", "-a filter -f Operation=Add -f \"Filter=!Event: UserEvent\"", "Filter"},
        {"action", "-a WaitEvent -f Timeout=30", "WaitEvent"},
        {"action", "-a Login -f Username=a -f Secret=b -f Events=off", "Login with Events"},
        {"action", "-a Login -f Username=a -f Secret=b", ""},
        {"action", "-a Login -f Username=a -f Events=", ""},  // an empty Events changes nothing
        {"login", "-u a -p b -events off", ""},               // -events is config.txt's alone
        {"action", "-a Ping -f Events=off", ""},
        {"action", "-a EventsX", ""},
        {"watch", "-e Hangup", ""},
        {"ping", "", ""},
        {"nosuchword", "-a Filter", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command::sharedSessionLineChange(c.word, c.arguments), c.change) << c.word << " " << c.arguments;
    }
    // The name found above goes into the message as it is, so the client learns which action was
    // refused and what to use instead.
    EXPECT_EQ(command::sharedSessionReply("Filter"),
              "Response:Failure\r\nMessage:Filter changes what every client of this server receives; use watch."
              "\r\n\r\n");
}
