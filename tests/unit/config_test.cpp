// config.txt becomes ConfigLines: settings as "key value", server sections as
// addserver lines, comments and blank lines dropped.
#include <gtest/gtest.h>

#include <sstream>

#include "ami/exchange.h"
#include "app/config.h"
#include "log/log.h"
#include "net/command_port.h"

using app::getConfigValue;
using app::parseConfig;

namespace {
std::vector<std::string> parse(const std::string& text) {
    std::istringstream in(text);
    return parseConfig(in);
}
}  // namespace

TEST(ConfigReader, TurnsTheExampleFileIntoEntries) {
    auto lines = parse("#settings\ndebug_level = 5\ndebug_file = 1\ncmd_port = 5001\n\n[server]\n"
                       "addr = 192.0.2.10\nport = 5038\ncmd = ping\n");
    std::vector<std::string> expected = {"debug_level 5", "debug_file 1", "cmd_port 5001",
                                         "addserver -s 192.0.2.10 -p 5038", "cmd ping"};
    EXPECT_EQ(lines, expected);
}

TEST(ConfigReader, SectionsAndKeys) {
    struct Case { const char* file; std::vector<std::string> entries; };
    const Case cases[] = {
        {"[SERVER]\nAddr = x\nPORT = 1\n", {"addserver -s x -p 1"}},
        {"[server]\naddr = a\n[server]\naddr = b\n", {"addserver -s a", "addserver -s b"}},
        {"[server]\naddr = a\naddr = b\n", {"addserver -s b"}},  // the later key wins
        {"[server]\nport = 7\nsecret = s p a c e\nusername = u\nevents = on\naddr = a\n",
         {"addserver -s a -p 7 -u u -events on -secret s p a c e"}},
        {"username = u\n[server]\naddr = a\n", {"username u", "addserver -s a"}},
        {"[server]\n", {"addserver"}},
        {"[server]\naddr = a\n\n# note\nport = 2\nkey = v\n", {"addserver -s a -p 2", "key v"}},
        {"[server]\nport=5038\n", {"addserver", "port=5038 "}},
        {"addr = lost\nport = 9\n[server] ignored\naddr = a\n", {"addserver -s a"}},
        {"debug_level =\n", {"debug_level "}},
        {"key = value with  spaces  \n", {"key value with  spaces  "}},
        {"key\n", {"key "}},
        {"debug_level = 5\r\n[server]\r\naddr = a\r\n", {"debug_level 5", "addserver -s a"}},
        {"cmd = version", {"cmd version"}},  // last line without a line end
        {"addserver = -s 192.0.2.10 -p 5038\n", {"addserver -s 192.0.2.10 -p 5038"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.file), c.entries) << c.file;
}

TEST(ConfigReader, ReadsLongLinesWhole) {
    std::string value(400, 'x');
    auto lines = parse("cmd = " + value + "\nnext = 1\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "cmd " + value);
    EXPECT_EQ(lines[1], "next 1");
}

TEST(ConfigValue, FirstEntryOfTheKeyWins) {
    std::vector<std::string> lines = {"debug_level 3", "DEBUG_LEVEL 7", "cmd_port "};
    EXPECT_EQ(getConfigValue("debug_level", lines), "3");
    EXPECT_EQ(getConfigValue("cmd_port", lines), "");
    EXPECT_EQ(getConfigValue("missing", lines), "");
}

TEST(ConfigSettings, AppliesNumbersLikeAtoiAndDefaults) {
    struct Case {
        std::vector<std::string> lines;
        int level;
        bool file;
        int port;
    };
    const Case cases[] = {
        {{"DEBUG_LEVEL 2"}, 2, true, 5001},
        {{"debug_file yes"}, 9, false, 5001},
        {{"debug_file 2"}, 9, true, 5001},
        {{"cmd_port "}, 9, true, 5001},
        {{"debug_level 3", "debug_level 7", "cmd_port 6001"}, 3, true, 6001},
        {{"cmd_port 65535 "}, 9, true, 65535},
        {{"cmd_port 1"}, 9, true, 1},
        // Not a port number: 0, which stops the service at start-up.
        {{"cmd_port 0"}, 9, true, 0},
        {{"cmd_port abc"}, 9, true, 0},
        {{"cmd_port 65536"}, 9, true, 0},
        {{"cmd_port -1"}, 9, true, 0},
        {{"cmd_port 5001x"}, 9, true, 0},
        {{"cmd_port 50 01"}, 9, true, 0},
        {{"cmd_port 4294972297"}, 9, true, 0},  // 5001 once wrapped to 32 bits
    };
    for (const Case& c : cases) {
        logging::setDebugLevel(9);
        logging::setFileLogging(true);
        app::configLines() = c.lines;
        app::applySettings();
        EXPECT_EQ(logging::debugLevel(), c.level);
        EXPECT_EQ(logging::fileLogging(), c.file);
        EXPECT_EQ(net::commandPort(), c.port);
    }
    app::configLines() = {"cmd_pause 0", "server_wait 1500", "debug_path /tmp/x-", "server_max_reply 4096",
                          "server_reconnect 0", "cmd_line_wait 0", "cmd_send_wait 300", "cmd_max_clients 2"};
    app::applySettings();
    EXPECT_EQ(net::commandPause(), 0);
    EXPECT_EQ(net::commandLineWait(), 0);
    EXPECT_EQ(net::commandSendWait(), 300);
    EXPECT_EQ(net::maxClients(), 2);
    EXPECT_EQ(ami::serverWaitMs(), 1500);
    EXPECT_EQ(ami::linkSettings().maxReply, 4096u);
    EXPECT_EQ(ami::linkSettings().reconnectMs, 0);
    // A send wait or client limit of 0 would serve nobody: the value stays.
    app::configLines() = {"cmd_send_wait 0", "cmd_max_clients -5", "cmd_line_wait 120"};
    app::applySettings();
    EXPECT_EQ(net::commandSendWait(), 300);
    EXPECT_EQ(net::maxClients(), 2);
    EXPECT_EQ(net::commandLineWait(), 120);
    // unset or unusable values keep the defaults
    app::configLines() = {"server_wait 0", "server_max_reply -5"};
    app::applySettings();
    EXPECT_EQ(ami::serverWaitMs(), 30000);
    EXPECT_EQ(ami::linkSettings().maxReply, ami::LinkSettings().maxReply);
    EXPECT_EQ(ami::linkSettings().reconnectMs, 1000);
    EXPECT_EQ(logging::debugPath(), "/tmp/x-");
    // back to the defaults for the other tests
    logging::setDebugPath(platform::kDefaultDebugPath);
    logging::setDebugLevel(9);
    logging::setFileLogging(false);
    net::setCommandPause(250);
    net::setCommandLineWait(50);
    net::setCommandSendWait(30000);
    net::setMaxClients(4096);
    ami::setLinkSettings(ami::LinkSettings());
    app::configLines().clear();
}
