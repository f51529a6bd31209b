// Who may use the command port: address ranges, the reading of cmd_bind and
// cmd_allow, the decision per peer and the start-up warning.
#include <gtest/gtest.h>

#include "app/config.h"
#include "log/log.h"
#include "net/access_list.h"
#include "app/settings.h"
#include "net/listener.h"

using net::AddressRange;
using net::CommandAccess;

namespace {

// Puts the first part in the highest byte, so ip(127, 0, 0, 1) is 0x7F000001 on any machine. Parts
// are not checked: one above 255 would spill into its neighbour.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

// Parsing is strict: a blank, a sign, a leading zero in the prefix or a trailing comma makes the
// whole text fail. Splitting a list and trimming its entries must therefore happen before
// parseAddressRange is called.
TEST(AddressRange, ReadsAddressesAndPrefixes) {
    struct Case { const char* text; bool ok; std::uint32_t network; int prefix; };
    const Case cases[] = {
        {"127.0.0.1", true, ip(127, 0, 0, 1), 32},
        {"127.0.0.0/8", true, ip(127, 0, 0, 0), 8},
        {"10.1.2.3/8", true, ip(10, 0, 0, 0), 8},  // bits beyond the prefix are ignored
        {"192.0.2.7/32", true, ip(192, 0, 2, 7), 32},
        {"192.0.2.0/24", true, ip(192, 0, 2, 0), 24},
        {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu, 32},
        {"198.51.100.77/31", true, ip(198, 51, 100, 76), 31},
        {"", false, 0, 0},
        {"/8", false, 0, 0},
        {"127.0.0.1/", false, 0, 0},
        {"127.0.0.1/33", false, 0, 0},
        {"127.0.0.1/-1", false, 0, 0},
        {"127.0.0.1/+8", false, 0, 0},
        {"127.0.0.1/008", false, 0, 0},
        {"127.0.0.1/8/8", false, 0, 0},
        {"127.0.0.1/ 8", false, 0, 0},
        {"127.0.0.300", false, 0, 0},
        {"127.0.0", false, 0, 0},
        {"127.0.0.1.5", false, 0, 0},
        {"localhost", false, 0, 0},
        {" 127.0.0.1", false, 0, 0},
        {"::1", false, 0, 0},
        {"10.0.0.0/8,", false, 0, 0},
    };
    // EXPECT carries on after a failure, so one run reports each failing row, and the streamed
    // text tells which row it was.
    for (const Case& c : cases) {
        // No row expects 123 or 7, so a successful parse that forgot to write one of the fields
        // would fail the comparison below.
        AddressRange range{123, 7};
        EXPECT_EQ(net::parseAddressRange(c.text, &range), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(range.network, c.network) << c.text;
            EXPECT_EQ(range.prefixLength, c.prefix) << c.text;
        } else {
            EXPECT_EQ(range, (AddressRange{123, 7})) << c.text;  // untouched
        }
    }
}

TEST(AddressRange, ContainsTheAddressesOfItsPrefix) {
    struct Case { const char* range; std::uint32_t address; bool inside; };
    // The rows sit on the edges of the ranges: /25 splits the last byte at 128, so 127 is inside
    // and 128 outside. A prefix of 0 needs care in any mask arithmetic, since shifting a 32-bit
    // value by 32 is undefined in C++.
    const Case cases[] = {
        {"127.0.0.0/8", ip(127, 0, 0, 1), true},
        {"127.0.0.0/8", ip(127, 255, 255, 254), true},
        {"127.0.0.0/8", ip(128, 0, 0, 1), false},
        {"127.0.0.2", ip(127, 0, 0, 2), true},
        {"127.0.0.2", ip(127, 0, 0, 1), false},
        {"192.0.2.0/25", ip(192, 0, 2, 127), true},
        {"192.0.2.0/25", ip(192, 0, 2, 128), false},
        {"0.0.0.0/0", ip(203, 0, 113, 9), true},
    };
    for (const Case& c : cases) {
        AddressRange range;
        // Without a parsed range the check below would mean nothing, so a failure here ends the
        // test.
        ASSERT_TRUE(net::parseAddressRange(c.range, &range)) << c.range;
        EXPECT_EQ(net::rangeContains(range, c.address), c.inside) << c.range << " " << c.address;
    }
}

TEST(CommandAccess, DecidesPerPeer) {
    struct Case { const char* allow; std::uint32_t peer; bool served; };
    // Entries may be separated by spaces, commas, tabs or a mixture of them, and a list of blanks
    // only counts as no list.
    const Case cases[] = {
        {"", ip(203, 0, 113, 9), true},  // no list: everyone
        {"   ", ip(127, 0, 0, 1), true},
        {"127.0.0.2", ip(127, 0, 0, 1), false},
        {"127.0.0.2", ip(127, 0, 0, 2), true},
        {"127.0.0.0/8", ip(127, 0, 0, 1), true},
        {"10.0.0.0/8 127.0.0.1", ip(127, 0, 0, 1), true},
        {"10.0.0.0/8,192.0.2.7", ip(192, 0, 2, 7), true},
        {" 10.0.0.0/8 ,\t192.0.2.7  ", ip(192, 0, 2, 8), false},
        {"10.0.0.0/8 127.0.0.1 ", ip(10, 200, 0, 1), true},
        // A bad entry refuses everyone, also the peers the good entries name.
        {"127.0.0.1 127.0.0.300", ip(127, 0, 0, 1), false},
        {"127.0.0.0/33", ip(127, 0, 0, 1), false},
        {"everyone", ip(127, 0, 0, 1), false},
    };
    for (const Case& c : cases) {
        // The bind value stays empty because only the allow list decides about a peer in these
        // rows.
        CommandAccess access = net::readCommandAccess("", c.allow);
        EXPECT_EQ(net::accessAllows(access, c.peer), c.served) << "'" << c.allow << "' " << c.peer;
    }
}

TEST(CommandAccess, ReadsTheBindAddressAndReportsBadValues) {
    struct Case {
        const char* bind;
        const char* allow;
        // 0 stands for all interfaces, whether cmd_bind is empty or says 0.0.0.0.
        std::uint32_t bindAddress;
        bool refuseAll;
        // Compared as a whole, so number, wording and order of the messages count. Each bad
        // cmd_allow entry gives its own message, one closing message follows for the list, and a
        // cmd_bind message comes last.
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"", "", 0, false, {}},
        {"127.0.0.1", "", ip(127, 0, 0, 1), false, {}},
        {"  127.0.0.2  ", "", ip(127, 0, 0, 2), false, {}},
        {"0.0.0.0", "", 0, false, {}},
        {"192.0.2.5", "10.0.0.0/8", ip(192, 0, 2, 5), false, {}},
        // A bad address never opens the port wider: loopback, unless cmd_allow guards it.
        {"127.0.0.999", "", ip(127, 0, 0, 1), false,
         {"Bad cmd_bind value \"127.0.0.999\": not an IPv4 address; the command port listens on 127.0.0.1 only"}},
        {"localhost", "127.0.0.0/8", 0, false,
         {"Bad cmd_bind value \"localhost\": not an IPv4 address; the command port listens on all interfaces, "
          "limited by cmd_allow"}},
        {"", "127.0.0.1 10.0.0.0/40 nobody", 0, true,
         {"Bad cmd_allow entry \"10.0.0.0/40\": not an IPv4 address or address/prefix range",
          "Bad cmd_allow entry \"nobody\": not an IPv4 address or address/prefix range",
          "cmd_allow is not valid: the command port refuses every connection until it is corrected"}},
        {"any", "x", ip(127, 0, 0, 1), true,
         {"Bad cmd_allow entry \"x\": not an IPv4 address or address/prefix range",
          "cmd_allow is not valid: the command port refuses every connection until it is corrected",
          "Bad cmd_bind value \"any\": not an IPv4 address; the command port listens on 127.0.0.1 only"}},
    };
    for (const Case& c : cases) {
        CommandAccess access = net::readCommandAccess(c.bind, c.allow);
        EXPECT_EQ(access.bindAddress, c.bindAddress) << c.bind << " / " << c.allow;
        EXPECT_EQ(access.refuseAll, c.refuseAll) << c.bind << " / " << c.allow;
        EXPECT_EQ(access.errors, c.errors) << c.bind << " / " << c.allow;
    }
}

TEST(CommandAccess, WarnsOnlyWhenAnyoneBeyondLoopbackMayConnect) {
    // The common tail of the warnings; the rows put only the port and the listening address in
    // front of it.
    const std::string open =
        " and accepts every connection: anyone who reaches it can place calls. "
        "Set cmd_bind (e.g. 127.0.0.1) or cmd_allow in config.txt to restrict it";
    struct Case { const char* bind; const char* allow; std::string warning; };
    const Case cases[] = {
        {"", "", "Command port 5001 listens on all interfaces" + open},
        {"0.0.0.0", "", "Command port 5001 listens on all interfaces" + open},
        {"192.0.2.5", "", "Command port 5001 listens on 192.0.2.5" + open},
        {"127.0.0.1", "", ""},
        {"127.0.0.2", "", ""},
        {"", "127.0.0.1", ""},
        {"", "0.0.0.0/0", ""},  // the operator's explicit choice
        {"", "bad", ""},        // refuses everyone
        {"bad", "", ""},        // falls back to loopback
    };
    for (const Case& c : cases) {
        // The port passed here must be the 5001 that the expected texts spell out.
        EXPECT_EQ(net::openPortWarning(net::readCommandAccess(c.bind, c.allow), 5001), c.warning)
            << c.bind << " / " << c.allow;
    }
}

// Follows the values the whole way, from configuration lines through applySettings to the decision
// acceptClient makes for a peer, where the tests above call the readers directly.
TEST(CommandAccess, TakenFromTheSettings) {
    logging::setFileLogging(false);
    logging::setDebugLevel(-1);  // the bad value's ERROR is not what this test reads
    const auto applied = [](std::vector<std::string> entries) {
        app::ConfigFile config;
        config.entries = std::move(entries);
        return app::applySettings(config);
    };
    // The blank after the bind address must not end up in the value. The allow value holds a space
    // itself, so it has to be taken as the rest of the line and not as one word.
    app::Settings settings = applied({"cmd_bind 127.0.0.2 ", "cmd_allow 127.0.0.0/8 192.0.2.7"});
    net::FullRefusals refusals;
    // Settings are captured by reference, so after each new assignment below the same lambda asks
    // the new configuration.
    const auto accepts = [&refusals, &settings](std::uint32_t peer) {
        return net::acceptClient(settings.port, 0, peer, refusals);
    };
    // This is a copy and does not follow later changes of settings, so it is taken again after the
    // last assignment.
    CommandAccess access = settings.port.access;
    EXPECT_EQ(access.bindAddress, ip(127, 0, 0, 2));
    // The ranges keep the order of the line, and the single address is stored with prefix 32.
    EXPECT_EQ(access.allowed, (std::vector<AddressRange>{{ip(127, 0, 0, 0), 8}, {ip(192, 0, 2, 7), 32}}));
    EXPECT_TRUE(accepts(ip(192, 0, 2, 7)));
    EXPECT_FALSE(accepts(ip(192, 0, 2, 8)));

    settings = applied({"CMD_ALLOW 10.0.0.0/99"});
    EXPECT_TRUE(settings.port.access.refuseAll);
    EXPECT_FALSE(accepts(ip(10, 0, 0, 1)));

    // Without the keys: every interface, every peer.
    settings = applied({});
    access = settings.port.access;
    EXPECT_EQ(access.bindAddress, 0u);
    EXPECT_TRUE(access.allowed.empty());
    EXPECT_FALSE(access.refuseAll);
    EXPECT_TRUE(accepts(ip(203, 0, 113, 9)));
    // The level outlives this test, so it is raised again for those that follow. The checks above
    // are EXPECTs, which do not return early; a failing ASSERT would skip this line and leave the
    // level at -1.
    logging::setDebugLevel(9);
}
