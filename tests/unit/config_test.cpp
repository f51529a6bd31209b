// config.txt is read once: settings become "key value" entries, server
// sections addserver lines (each key into the option its row names),
// comments and blank lines are dropped, and the same pass finds the problems
// --check-config prints.
#include <gtest/gtest.h>

#include <sstream>

#include "ami/exchange.h"
#include "app/config.h"
#include "log/log.h"
#include "app/settings.h"
#include "command/catalogue.h"
#include "platform/platform.h"

#include <climits>
#include <string>

namespace {
// Feeds configuration text to readConfig through string streams and compares the entries, the
// problems with their line numbers, and the values that applySettings and accessSettings make of
// them. Several tests are tables of a file text and its expected results, and a failing row prints
// the text it was given. The logger's level, path and file switch outlive a call, so the settings
// test puts known values in before each row and resets them at its end. Other tests walk
// settingsTable itself, so a new row there is checked for its default, its example and its
// addserver option without a test of its own.
std::vector<std::string> parse(const std::string& text) {
    std::istringstream in(text);
    return app::readConfig(in).entries;
}
}  // namespace

TEST(ConfigReader, TurnsTheExampleFileIntoEntries) {
    // addr and port merge into one addserver entry that stands where the section stood. cmd is no
    // server key, so it ends the section and becomes an entry of its own, although no blank line
    // comes before it.
    auto lines = parse("#settings\ndebug_level = 5\ndebug_file = 1\ncmd_port = 5001\n\n[server]\n"
                       "addr = 192.0.2.10\nport = 5038\ncmd = ping\n");
    std::vector<std::string> expected = {"debug_level 5", "debug_file 1", "cmd_port 5001",
                                         "addserver -s 192.0.2.10 -p 5038", "cmd ping"};
    EXPECT_EQ(lines, expected);
}

TEST(ConfigReader, SectionsAndKeys) {
    struct Case { const char* file; std::vector<std::string> entries; };
    // The options come out in a fixed order whatever order the keys had, with -secret last, where
    // a value with spaces such as "s p a c e" runs to the end of the entry. Blank lines and
    // comments leave a section open, while a line that is no server key closes it: port=5038
    // without spaces gives a bare addserver and then an entry for the odd line itself.
    const Case cases[] = {
        {"[SERVER]\nAddr = x\nPORT = 1\n", {"addserver -s x -p 1"}},
        {"[server]\naddr = a\n[server]\naddr = b\n", {"addserver -s a", "addserver -s b"}},
        {"[server]\naddr = a\naddr = b\n", {"addserver -s b"}},  // the later key wins
        {"[server]\nport = 7\nsecret = s p a c e\nusername = u\nevents = on\naddr = a\n",
         {"addserver -s a -p 7 -u u -events on -secret s p a c e"}},
        {"username = u\n[server]\naddr = a\n", {"addserver -s a"}},  // a server key outside a section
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
    // The comparison is exact and a trailing space counts: "debug_level =" gives "debug_level ", a
    // key with an empty value, not a missing entry.
    for (const Case& c : cases) EXPECT_EQ(parse(c.file), c.entries) << c.file;
}

TEST(ConfigReader, ReadsLongLinesWhole) {
    // A value of 400 characters with a short line after it: a reader that cut lines at a smaller
    // fixed length would shorten the value or make more than two entries.
    std::string value(400, 'x');
    auto lines = parse("cmd = " + value + "\nnext = 1\n");
    // The test stops here on a wrong count, because the next lines index both entries.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "cmd " + value);
    EXPECT_EQ(lines[1], "next 1");
}

namespace {

// What the settings table applied, as the modules hold it.
struct Applied {
    int level;
    bool file;
    int port;
    int pause;
    int lineWait;
    int sendWait;
    int maxClients;
    int serverWait;
    std::size_t maxReply;
    int reconnect;
    std::string path;
};

// Applies the entries; what they set, the logger's settings included.
Applied applied(std::vector<std::string> entries) {
    // Only the entries are filled in, so the rows test applySettings alone, without the reader and
    // its checks.
    app::ConfigFile config;
    config.entries = std::move(entries);
    // This has to run before the values are gathered below: the level, the file switch and the
    // debug path are not taken from the Settings returned but asked of the logger, which
    // applySettings has changed by then.
    const app::Settings s = app::applySettings(config);
    return {logging::debugLevel(), logging::fileLogging(), s.port.port, s.port.pauseMs, s.port.lineWaitMs,
            s.port.sendWaitMs, s.port.maxClients, s.links.serverWaitMs, s.links.maxReply, s.links.reconnectMs,
            logging::debugPath()};
}

// Puts the values into one line, so that two Applied compare as strings and a failure shows each
// value by its name. A member added to Applied has to be added here too, or a difference in it
// goes unseen.
std::string describe(const Applied& a) {
    return "level " + std::to_string(a.level) + " file " + std::to_string(a.file) + " port " +
           std::to_string(a.port) + " pause " + std::to_string(a.pause) + " lineWait " + std::to_string(a.lineWait) +
           " sendWait " + std::to_string(a.sendWait) + " maxClients " + std::to_string(a.maxClients) +
           " serverWait " + std::to_string(a.serverWait) + " maxReply " + std::to_string(a.maxReply) +
           " reconnect " + std::to_string(a.reconnect) + " path " + a.path;
}

// Filled by position, like the list that applied returns. Moving or inserting a member in Applied
// shifts the values in both places, and neighbours of the same type, such as pause and lineWait,
// would change places without a compile error.
const Applied kDefaults{9, true, 5001, 250, 50, 30000, 4096, 30000, 16777216, 1000, platform::kDefaultDebugPath};

}  // namespace

TEST(ConfigSettings, GoodValuesApplyAndBadOnesGetTheDefault) {
    struct Case {
        std::vector<std::string> lines;
        Applied expected;
    };
    // Copies the defaults and lets the row change what it expects to differ, so a row names only
    // its own effect. The parameter is a plain function pointer, so the lambdas in the rows must
    // capture nothing.
    const auto with = [](void (*change)(Applied&)) {
        Applied a = kDefaults;
        change(a);
        return a;
    };
    // Zero is a good value for cmd_pause, cmd_line_wait and server_reconnect, but out of range for
    // cmd_send_wait and server_wait, which then get their default of 30000. cmd_port is the
    // exception to the fallback: a bad value does not become 5001. A space after the number is
    // accepted, as in "65535 ", one inside it is not, as in "50 01".
    const Case cases[] = {
        {{}, kDefaults},
        {{"DEBUG_LEVEL 2"}, with([](Applied& a) { a.level = 2; })},
        {{"debug_level -1"}, with([](Applied& a) { a.level = -1; })},  // nothing is logged
        {{"debug_level abc"}, kDefaults},
        {{"debug_level 3", "debug_level 7"}, with([](Applied& a) { a.level = 3; })},  // the first counts
        {{"debug_file 0"}, with([](Applied& a) { a.file = false; })},
        {{"debug_file 2"}, kDefaults},
        {{"debug_file yes"}, kDefaults},
        {{"debug_file -1"}, kDefaults},
        {{"debug_path /tmp/x-"}, with([](Applied& a) { a.path = "/tmp/x-"; })},
        {{"debug_path "}, kDefaults},
        {{"cmd_port 6001"}, with([](Applied& a) { a.port = 6001; })},
        {{"cmd_port 65535 "}, with([](Applied& a) { a.port = 65535; })},
        {{"cmd_port 1"}, with([](Applied& a) { a.port = 1; })},
        // Not a port number, an empty value too: 0, which stops the service at start-up.
        {{"cmd_port "}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port 0"}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port abc"}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port 65536"}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port -1"}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port 5001x"}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port 50 01"}, with([](Applied& a) { a.port = 0; })},
        {{"cmd_port 4294972297"}, with([](Applied& a) { a.port = 0; })},  // 5001 once wrapped to 32 bits
        {{"cmd_pause 0", "cmd_line_wait 0", "cmd_send_wait 300", "cmd_max_clients 2"},
         with([](Applied& a) { a.pause = 0; a.lineWait = 0; a.sendWait = 300; a.maxClients = 2; })},
        {{"cmd_pause abc", "cmd_line_wait -1", "cmd_send_wait 0", "cmd_max_clients -5"}, kDefaults},
        {{"cmd_pause 5x"}, kDefaults},
        {{"server_wait 1500", "server_max_reply 4096", "server_reconnect 0"},
         with([](Applied& a) { a.serverWait = 1500; a.maxReply = 4096; a.reconnect = 0; })},
        {{"server_wait 0", "server_max_reply -5", "server_reconnect x"}, kDefaults},
        {{"server_wait 99999999999"}, kDefaults},
        {{"debug_levle 3"}, kDefaults},
    };
    for (const Case& c : cases) {
        // Values of the case before: every row is applied again, set or not.
        // The logger keeps its settings: those of the case before are replaced.
        applied({"debug_level 4", "debug_path /tmp/y-"});
        // This comes after the call above because applying entries without debug_file switches
        // file logging on. With it off here, a row that expects true passes only if its own run of
        // applySettings has set it.
        logging::setFileLogging(false);
        const Applied got = applied(c.lines);
        std::string lines;
        for (const std::string& line : c.lines) lines += line + "; ";
        EXPECT_EQ(describe(got), describe(c.expected)) << lines;
    }
    // back to the defaults for the other tests
    applied({});
    // applied({}) has just switched file logging on, as that is the default, so it is switched off
    // last. In the other order it would stay on for the tests that follow in this process.
    logging::setFileLogging(false);
}

namespace {

// Line numbers count from 1 in the text given. A problem that concerns a whole section, such as a
// missing addr, carries the line of the section's header.
std::vector<app::ConfigProblem> problemsOf(const std::string& text) {
    std::istringstream in(text);
    return app::readConfig(in).problems;
}

// Writes one line for each problem, in the order readConfig reports them. A file without problems
// gives an empty string, which is what the tests compare good files with.
std::string problemText(const std::vector<app::ConfigProblem>& problems) {
    std::string out;
    for (const app::ConfigProblem& p : problems) out += std::to_string(p.line) + ": " + p.text + "\n";
    return out;
}

}  // namespace

// The check and the service read each setting by the same row: a value the
// check refuses is one the service replaces by the default, and the other
// way round.
TEST(ConfigSettings, TheCheckAndTheServiceAgreeOnEveryNumberRow) {
    for (const app::Setting& setting : app::settingsTable()) {
        if (setting.apply == nullptr || setting.type != app::SettingType::Number) continue;
        const std::string key = setting.key;
        struct Value { std::string text; bool good; };
        // The values come from the row's own limits: both ends are good, one step beyond either is
        // not. Where least is LLONG_MIN or most is LLONG_MAX that step would overflow, so a word
        // or a number too large for a long long is tried there.
        const Value values[] = {
            {std::to_string(setting.least), true},
            {std::to_string(setting.most), true},
            {setting.initial, true},
            {"abc", false},
            {"", false},
            {"12x", false},
            {setting.least > LLONG_MIN ? std::to_string(setting.least - 1) : "x", false},
            {setting.most < LLONG_MAX ? std::to_string(setting.most + 1) : "99999999999999999999", false},
        };
        for (const Value& v : values) {
            // The same value goes down both paths: as a line of a file, where a problem means it
            // was refused, and straight into readSetting below. Each has to give the expected
            // verdict, so the two cannot differ on a value tried here.
            const auto problems = problemsOf(key + " = " + v.text + "\n");
            EXPECT_EQ(problems.empty(), v.good) << key << " = " << v.text << "\n" << problemText(problems);
            app::SettingValue read;
            EXPECT_EQ(app::readSetting(setting, v.text, &read, nullptr), v.good) << key << " = " << v.text;
        }
    }
}

TEST(ConfigSettings, EveryRowHasItsDefaultAndExample) {
    for (const app::Setting& setting : app::settingsTable()) {
        // The address is compared, not the key: findSetting has to return this very row, so a
        // second row with the same key fails here.
        EXPECT_EQ(app::findSetting(setting.key), &setting) << setting.key;
        const std::string example = setting.example;
        // rfind with position 0 looks at the start of the string only, so the example has to begin
        // with its key.
        EXPECT_EQ(example.rfind(setting.key, 0), 0u) << setting.key;
        // The default passes the row's own check; the example file has no problem.
        if (setting.type != app::SettingType::Section && setting.type != app::SettingType::StartupLine) {
            // Both output pointers are null, as only the verdict matters here.
            EXPECT_TRUE(app::readSetting(setting, setting.initial, nullptr, nullptr)) << setting.key;
        }
        // A user section needs a name and a hash: the hash row's own example is one.
        const std::string userKeys = std::string("user = u\n") + app::findSetting("hash")->example + "\n";
        // An example alone may not be a complete file, so it is put into a small one that is.
        // [server] gets an addr line, a server key goes into a section that has one, and a user
        // key goes into a section with a name and a hash. The example of addr itself is left out,
        // because the section has its address already.
        std::string file = example + (example == "[server]" ? "\naddr = a\n" : "\n");
        if (setting.place == app::SettingPlace::Server) {
            file = "[server]\naddr = a\n" + (example == "addr = 127.0.0.1" ? "" : example) + "\n";
        } else if (setting.place == app::SettingPlace::User) {
            file = "[user]\n" + userKeys + example + "\n";
        } else if (example == "[user]") {
            file = "[user]\n" + userKeys;
        }
        EXPECT_EQ(problemText(problemsOf(file)), "") << file;
    }
    // Keys are found in any letter case, but a misspelt key gives null and not the nearest match.
    EXPECT_EQ(app::findSetting("DEBUG_Level"), app::findSetting("debug_level"));
    EXPECT_EQ(app::findSetting("debug_levle"), nullptr);
}

TEST(ConfigReader, SkipsAByteOrderMark) {
    // These three bytes are the UTF-8 byte order mark. Left in the text they would become part of
    // the first key, or keep the first line from being seen as a section header; the checks below
    // cover both.
    const std::string mark = "\xEF\xBB\xBF";
    EXPECT_EQ(parse(mark + "cmd_bind = 127.0.0.1\ncmd_port = 5001\n"),
              (std::vector<std::string>{"cmd_bind 127.0.0.1", "cmd_port 5001"}));
    EXPECT_EQ(parse(mark + "[server]\naddr = a\n"), std::vector<std::string>{"addserver -s a"});
    EXPECT_EQ(problemText(problemsOf(mark + "cmd_bind = 127.0.0.1\n")), "");
    // Only at the start of the file.
    EXPECT_EQ(problemText(problemsOf("cmd_pause = 0\n" + mark + "cmd_bind = 127.0.0.1\n")),
              "2: unknown key \"" + mark + "cmd_bind\"\n");
}

TEST(ConfigReader, ServerValuesThatFailTheirCheckAreLeftOut) {
    // One bad value does not cost the server: port and events drop out, while the address and the
    // user name stay in the entry. The second file shows that a good value keeps its letter case,
    // ON.
    EXPECT_EQ(parse("[server]\naddr = a\nport = 70000\nevents = maybe\nusername = u\n"),
              std::vector<std::string>{"addserver -s a -u u"});
    EXPECT_EQ(parse("[server]\naddr = a\nport = 5039\nevents = ON\n"),
              std::vector<std::string>{"addserver -s a -p 5039 -events ON"});
}

TEST(ConfigCheck, ProblemsNeverShowSecretsOrWrappedLines) {
    // (file, the problems) -- "Hh55Sec" stands for a secret and never shows.
    struct Case { std::string file; std::string problems; };
    // Where quoting the file could show a secret, the problem gives a position or a known key
    // instead. For "login -u admin -p Hh55Sec" the first word is a command, so words 2 to 5 are
    // reported by number. An unknown key in a [server] section is reported without its text,
    // because the second half of a wrapped secret can look like a key.
    const Case cases[] = {
        {"[server]\naddr = a\nsecret = part one\nHh55Sec\n", "4: the line is not \"key = value\"\n"},
        {"[server]\naddr = a\nevents = Hh55Sec\n", "3: events is neither on nor off\n"},
        {"[server]\naddr = a\nport = Hh55Sec\n", "3: port is not a port number (1 to 65535)\n"},
        {"[server]\naddr = a\nsecret = x\nHh55Sec = more\n", "4: unknown key in a [server] section\n"},
        {"[server]\naddr = a\nsecret=Hh55Sec\n", "3: \"secret\": a space must stand before \"=\"\n"},
        {"cmd_deny = login -u admin -p Hh55Sec\n",
         "1: cmd_deny: word 2 names no command\n1: cmd_deny: word 3 names no command\n"
         "1: cmd_deny: word 4 names no command\n1: cmd_deny: word 5 names no command\n"},
        {"cmd = Hh55Sec\ncmd = logn -u admin -p Hh55Sec\n",
         "1: cmd runs an unknown command\n2: cmd runs an unknown command\n"},
        {"Hh55Sec\n", "1: the line is not \"key = value\"\n"},
        {"Hh55Sec=x\n", "1: the line is not \"key = value\"\n"},
        {"username = Hh55Sec\n", "1: username outside a [server] section\n"},
        {"addserver = -p 1 -secret Hh55Sec\n", "1: addserver has no server address (-s)\n"},
        // Settings outside a section are shown: they hold no secret.
        {"cmd_pause = abc\ndebug_levle = 3\n", "1: cmd_pause is not a number: \"abc\"\n2: unknown key \"debug_levle\"\n"},
        {"debug_level = -1\n", ""},
        {"cmd_port =\n", "1: cmd_port is not a port number (1 to 65535): \"\"\n"},
    };
    for (const Case& c : cases) {
        const std::string problems = problemText(problemsOf(c.file));
        EXPECT_EQ(problems, c.problems) << c.file;
        // This guards the table as well: a row whose expected text held the secret would pass the
        // comparison above and fail here.
        EXPECT_EQ(problems.find("Hh55Sec"), std::string::npos) << c.file;
    }
}

// One pass gives both the entries and the problems: where a section ends for
// the service, it ends for the check, so the check names what the service
// leaves out.
TEST(ConfigReader, EntriesAndProblemsComeFromTheSamePass) {
    struct Case { std::string file; std::vector<std::string> entries; std::string problems; };
    // One stray line can cause several problems: foo closes the section, so the section lacks its
    // addr, foo is no setting, and the addr after it stands outside. They come in line order,
    // although the missing addr is known only once the section has ended. An empty "addr =" takes
    // back the address given before it, so that section counts as having none.
    const Case cases[] = {
        {"[server]\nfoo\naddr = a\n", {"addserver", "foo "},
         "1: [server] section without addr\n2: the line is not \"key = value\"\n3: addr outside a [server] section\n"},
        {"[server]\naddr = a\nport 5038\n", {"addserver -s a"}, "3: \"port\" is not followed by \" = \"\n"},
        {"[server]\naddr = a\naddr =\n", {"addserver"}, "1: [server] section without addr\n"},
        {"[server]\naddr = a\nport = 1\nport = 2\n", {"addserver -s a -p 2"}, ""},  // the later key wins
        {"cmd_pause 0\ncmd_pause = 5\n", {"cmd_pause ", "cmd_pause 5"}, "1: \"cmd_pause\" is not followed by \" = \"\n"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.file);
        const app::ConfigFile read = app::readConfig(in);
        EXPECT_EQ(read.entries, c.entries) << c.file;
        EXPECT_EQ(problemText(read.problems), c.problems) << c.file;
    }
}

// Every server has a name of its own (name, else addr): a later server whose
// name is taken, or whose name is bad, is reported and gives no entry.
TEST(ConfigReader, ServerNamesAreCheckedAndTakenOnce) {
    struct Case { std::string file; std::vector<std::string> entries; std::string problems; };
    // The parts that the messages share. The line number and the subject come before them in a
    // row, and after taken comes the line of the server that holds the name.
    const std::string taken = "'s server name is taken by line ";
    const std::string bad = " is not a server name (letters, digits, '.', '-' and '_')";
    // A server without a name goes by its address, so addr = east takes the name from a later name
    // = east although their addresses differ. Sections and addserver lines draw on the same names.
    // A bad name is treated differently in the two: a section is left out, while an addserver line
    // is reported and keeps its entry.
    const Case cases[] = {
        {"[server]\nname = east\naddr = a\nport = 1\n", {"addserver -s a -p 1 -n east"}, ""},
        {"[server]\nname =\naddr = a\n", {"addserver -s a"}, ""},
        // Two interfaces on one host: a name each, or the second is left out.
        {"[server]\nname = east\naddr = h\n[server]\nname = west\naddr = h\nport = 5039\n",
         {"addserver -s h -n east", "addserver -s h -p 5039 -n west"}, ""},
        {"[server]\naddr = h\n[server]\naddr = h\nport = 5039\n", {"addserver -s h"},
         "3: [server] section" + taken + "1; this server is not added\n"},
        {"[server]\naddr = east\n[server]\nname = east\naddr = b\n", {"addserver -s east"},
         "3: [server] section" + taken + "1; this server is not added\n"},
        {"[server]\nname = east\naddr = a\naddserver = -s b -n east\n", {"addserver -s a -n east"},
         "4: addserver" + taken + "1; this server is not added\n"},
        {"addserver = -s a\ncmd_pause = 0\naddserver = -s a -p 2\n", {"addserver -s a", "cmd_pause 0"},
         "3: addserver" + taken + "1; this server is not added\n"},
        // A bad name: the section is left out and takes no name.
        {"[server]\nname = east side\naddr = a\n[server]\naddr = a\n", {"addserver -s a"},
         "2: name" + bad + "; the section is not added\n"},
        {"[server]\naddr = h/x\n", {},
         "1: [server] section's addr is no server name: give the section a name; it is not added\n"},
        {"addserver = -s a -n a/b\n", {"addserver -s a -n a/b"},
         "1: addserver's server name is not valid (letters, digits, '.', '-' and '_')\n"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.file);
        const app::ConfigFile read = app::readConfig(in);
        EXPECT_EQ(read.entries, c.entries) << c.file;
        EXPECT_EQ(problemText(read.problems), c.problems) << c.file;
    }
}

TEST(ConfigSettings, EveryServerKeyFeedsAnOptionOfAddserver) {
    const command::CommandSpec* addserver = command::findCommand("addserver");
    // The loop below reads the options through this pointer, so the test ends here if the command
    // is not found.
    ASSERT_NE(addserver, nullptr);
    for (const app::Setting& setting : app::settingsTable()) {
        if (setting.place != app::SettingPlace::Server) {
            // The rule holds the other way round too: a key that does not belong to a [server]
            // section must name no option.
            EXPECT_EQ(setting.serverOption, nullptr) << setting.key;
            continue;
        }
        // A null option has to stop the test, because making a std::string of it below is
        // undefined.
        ASSERT_NE(setting.serverOption, nullptr) << setting.key;
        bool found = false;
        for (const command::OptionSpec& option : addserver->options) {
            // One side is made a std::string so that the characters are compared and not two
            // pointers.
            found = found || option.word == std::string(setting.serverOption);
        }
        EXPECT_TRUE(found) << setting.key << " names " << setting.serverOption;
    }
}

// A reload of the users goes by the problems on the lines of [user] sections,
// user keys and cmd_auth keys alone.
TEST(ConfigReader, MarksTheProblemsAboutSigningIn) {
    // The rows need a hash that passes the reader's check, so a real one is made. With an empty
    // one the rows built on it would fail for a reason that has nothing to do with the mark under
    // test.
    const std::string hash = command::makeSecretHash("s", command::kLeastHashRounds);
    ASSERT_FALSE(hash.empty());
    struct Case {
        std::string file;
        std::vector<std::pair<int, bool>> problems;  // line, about signing in
    };
    const Case cases[] = {
        {"cmd_auth = maybe\n", {{1, true}}},
        {"cmd_auth_delay = -5\ncmd_auth_lockout = 0\n", {{1, true}, {2, true}}},
        {"cmd_auth = on\ncmd_auth = off\n", {{1, true}, {2, true}}},  // no user; set again
        {"cmd_pause = x\n", {{1, false}}},
        {"[user]\nuser = a\nhash = bad\n", {{3, true}}},
        {"[user]\nuser = a\n", {{1, true}}},
        {"hash = " + hash + "\n", {{1, true}}},
        {"[user]\nuser = a\nhash = " + hash + "\ncomands = *\n", {{4, true}}},
        {"[user]\nuser = a\nhash=" + hash + "\n", {{1, true}, {3, true}}},
        {"[user]\nuser = a\nhash = " + hash + "\ncmd_pause = x\nnonsense = 1\n", {{4, false}, {5, false}}},
        {"[user]\nuser = a\nhash = " + hash + "\n[server]\nport = 1\n", {{4, false}}},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.file);
        std::vector<std::pair<int, bool>> got;
        // Only the line and the mark are kept, so a message can be reworded without touching this
        // table.
        for (const app::ConfigProblem& problem : app::readConfig(in).problems) got.emplace_back(problem.line, problem.signIn);
        EXPECT_EQ(got, c.problems) << c.file;
    }
}

TEST(ConfigSettings, AReloadTakesTheSignInSettingsAndTheUsersAlone) {
    const std::string hash = command::makeSecretHash("s", command::kLeastHashRounds);
    // The delay 0 and the lockout 7 differ from the defaults 1000 and 300 checked further down, so
    // a value that was not read would show.
    std::istringstream in("cmd_auth = on\ncmd_auth_delay = 0\ncmd_auth_lockout = 7\ncmd_pause = 5\n"
                          "[user]\nuser = a\nhash = " + hash + "\ncommands = ping\n");
    const command::Access access = app::accessSettings(app::readConfig(in));
    EXPECT_TRUE(access.required);
    EXPECT_EQ(access.failureDelayMs, 0);
    EXPECT_EQ(access.lockoutSeconds, 7);
    // users is a pointer and has to be set before it is followed; in the same way the size is
    // checked before front() is called.
    ASSERT_TRUE(access.users);
    ASSERT_EQ(access.users->size(), 1u);
    EXPECT_EQ(access.users->front().commands, std::vector<std::string>{"ping"});
    // A file without them: the defaults, and nobody.
    const command::Access none = app::accessSettings(app::ConfigFile());
    EXPECT_FALSE(none.required);
    EXPECT_EQ(none.failureDelayMs, 1000);
    EXPECT_EQ(none.lockoutSeconds, 300);
    // Nobody means an empty list here, not a null pointer.
    ASSERT_TRUE(none.users);
    EXPECT_TRUE(none.users->empty());
    // A file that is not there is told by the missing flag and not by an exception. The name must
    // not exist in the directory the tests run in.
    EXPECT_TRUE(app::loadConfig("no-such-config-file.txt").missing);
}

TEST(ConfigCheck, TwoListenersOnOnePort) {
    struct Case {
        const char* config;
        const char* problems;
    };
    // A port that is not set counts with its default, so http_port = 5001 alone meets cmd_port.
    // The order of the lines does not matter: with http_port first and cmd_port second the clash
    // is still found, and it is reported on the later of the two lines. cmd_plain = off takes
    // cmd_port out of the comparison, and two ports of 0 do not clash.
    const Case cases[] = {
        {"http_port = 5001\n", "1: http_port is the same port as cmd_port (5001): only one of them can listen\n"},
        {"cmd_port = 6000\nhttp_port = 5001\n", ""},
        {"http_port = 6000\ncmd_port = 6000\n",
         "2: http_port is the same port as cmd_port (6000): only one of them can listen\n"},
        {"cmd_tls_port = 5001\n", "1: cmd_tls_port is the same port as cmd_port (5001): only one of them can listen\n"},
        {"cmd_plain = off\ncmd_tls_port = 5001\n", ""},
        {"cmd_plain = off\ncmd_tls_port = 7000\nhttp_port = 7000\n",
         "3: http_port is the same port as cmd_tls_port (7000): only one of them can listen\n"},
        {"http_port = 0\ncmd_tls_port = 0\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(problemText(problemsOf(c.config)), c.problems) << c.config;
}
