// How a server's bytes are cut into blocks, which blocks make up a request's
// answer, and what status an answer gives. Real server answers (fixtures) are
// fed whole and cut at every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ami/blocks.h"
#include "ami/exchange.h"

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TOLVANE_FIXTURES) + "/ami-transcripts/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The blocks of text fed in pieces of the given sizes (0: whole).
std::vector<std::string> cut(const std::string& text, std::size_t piece, std::size_t maxBlock = 1 << 20) {
    ami::BlockCutter cutter(maxBlock);
    std::vector<std::string> blocks;
    std::string_view block;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = piece == 0 ? text.size() : std::min(piece, text.size() - at);
        cutter.feed(std::string_view(text).substr(at, n));
        at += n;
        for (;;) {
            ami::BlockCutter::Next next = cutter.next(block);
            if (next == ami::BlockCutter::Next::None) break;
            blocks.push_back(next == ami::BlockCutter::Next::Oversized ? "OVERSIZED:" + std::string(block)
                                                                        : std::string(block));
        }
    }
    return blocks;
}

const char* const kTranscripts[] = {
    "02-login", "03-login-failed", "05-ping", "06-listcommands", "07-command-error", "08-command-reload",
    "09-originate", "10-status-all", "11-status-one", "12-status-error", "16-parkedcalls", "17-queuestatus",
    "18-queues-unknown", "21-sippeers", "22-sipshowpeer", "23-sipshowpeer-error", "32-hangup-live",
    "33-hangup-error", "34-events-on", "35-originate-app-events-on", "36-ping-events-on", "37-logoff",
};

}  // namespace

TEST(BlockCutter, RealAnswersGiveTheSameBlocksWhateverTheCut) {
    const std::string greeting = "Asterisk Call Manager/7.0.3\r\n";
    for (const char* stem : kTranscripts) {
        const std::string text = greeting + fixture(std::string(stem) + ".response");
        const std::vector<std::string> whole = cut(text, 0);
        ASSERT_GE(whole.size(), 2u) << stem;
        EXPECT_EQ(whole.front(), greeting) << stem;
        std::string joined;
        for (const std::string& b : whole) {
            joined += b;
            if (&b != &whole.front()) {
                EXPECT_GE(b.size(), 4u);
                EXPECT_EQ(b.compare(b.size() - 4, 4, "\r\n\r\n"), 0) << stem << ": " << b;
            }
        }
        // nothing lost or added but empty lines between blocks
        std::string expected = text;
        for (std::size_t at = expected.find("\r\n\r\n\r\n"); at != std::string::npos;
             at = expected.find("\r\n\r\n\r\n")) {
            expected.erase(at + 4, 2);
        }
        EXPECT_EQ(joined, expected) << stem;
        for (std::size_t piece : {1u, 2u, 3u, 7u, 1023u}) EXPECT_EQ(cut(text, piece), whole) << stem << " / " << piece;
    }
}

TEST(BlockCutter, GreetingsEmptyLinesAndOversizedBlocks) {
    struct Case { std::string text; std::vector<std::string> blocks; };
    const Case cases[] = {
        // the greeting is only the first line, and only when it is no field line
        {"Asterisk Call Manager/1.1\r\nResponse: Success\r\n\r\n",
         {"Asterisk Call Manager/1.1\r\n", "Response: Success\r\n\r\n"}},
        {"Response: Success\r\nMessage: x\r\n\r\n", {"Response: Success\r\nMessage: x\r\n\r\n"}},
        // empty lines between blocks belong to none
        {"A\r\nResponse: Error\r\n\r\n\r\nEvent: X\r\n\r\n", {"A\r\n", "Response: Error\r\n\r\n", "Event: X\r\n\r\n"}},
        {"A\r\n\r\n\r\nEvent: X\r\n\r\n", {"A\r\n", "Event: X\r\n\r\n"}},
        // an unfinished block is held
        {"A\r\nEvent: X\r\nNo: end\r\n", {"A\r\n"}},
        // a block past the cap is reported once with its head, the rest skipped
        {"A\r\nEvent: Big\r\nActionID: 9\r\n" + std::string(300, 'x') + "\r\n\r\nEvent: Next\r\n\r\n",
         {"A\r\n", "OVERSIZED:Event: Big\r\nActionID: 9\r\n" + std::string(300, 'x') + "\r\n\r\n",
          "Event: Next\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut(c.text, 0, 200), c.blocks) << c.text;
    }
    // fed a byte at a time, the oversized block never holds more than the cap
    std::vector<std::string> blocks = cut(cases[5].text, 1, 200);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].rfind("OVERSIZED:Event: Big\r\nActionID: 9\r\n", 0), 0u);
    EXPECT_EQ(blocks[2], "Event: Next\r\n\r\n");
}

TEST(BlockCutter, EndlessBlockStaysBounded) {
    ami::BlockCutter cutter(1000);
    std::string_view block;
    int oversized = 0;
    cutter.feed("Asterisk Call Manager/7.0.3\r\n");
    ASSERT_EQ(cutter.next(block), ami::BlockCutter::Next::Block);
    for (int i = 0; i < 10000; ++i) {
        cutter.feed("Event: Flood\r\nData: " + std::string(90, 'y') + "\r\n");
        for (auto n = cutter.next(block); n != ami::BlockCutter::Next::None; n = cutter.next(block)) {
            if (n == ami::BlockCutter::Next::Oversized) ++oversized;
        }
        ASSERT_LE(cutter.held(), 1200u);
    }
    EXPECT_EQ(oversized, 1);
    cutter.feed("\r\nEvent: After\r\n\r\n");
    ASSERT_EQ(cutter.next(block), ami::BlockCutter::Next::Block);
    EXPECT_EQ(block, "Event: After\r\n\r\n");
}

TEST(Answer, WhichBlocksEndARequest) {
    const std::string own = "Response: Success\r\nActionID: 7\r\nPing: Pong\r\n\r\n";
    const std::string opens = "Response: Success\r\nActionID: 7\r\nEventList: start\r\nMessage: Channel status will follow\r\n\r\n";
    const std::string item = "Event: Status\r\nActionID: 7\r\nChannel: SIP/1\r\n\r\n";
    const std::string complete = "Event: StatusComplete\r\nActionID: 7\r\nEventList: Complete\r\n\r\n";
    struct Case { bool list; std::vector<std::string> blocks; std::size_t endsAt; };  // endsAt: index, or npos
    const std::size_t never = std::string::npos;
    const Case cases[] = {
        {false, {own}, 0},
        {true, {"Response: Error\r\nActionID: 7\r\nMessage: No such channel\r\n\r\n"}, 0},
        {true, {"Response: Success\r\nActionID: 7\r\nMessage: Channel Hungup\r\n\r\n"}, 0},
        {true, {opens, item, item, complete}, 3},
        {true, {"Response: Success\r\nActionID: 7\r\nMessage: Parked calls will follow\r\n\r\n", complete}, 1},
        // a Response line that is not the first line never ends a request
        {false, {"Event: OriginateResponse\r\nActionID: 7\r\nResponse: Success\r\n\r\n", own}, 1},
        // the ActionID line before the Response line: still the response
        {false, {"ActionID: 7\r\nResponse: Success\r\nPing: Pong\r\n\r\n"}, 0},
        {true, {"ActionID: 7\r\nResponse: Success\r\nEventList: start\r\n\r\n", item, complete}, 2},
        {true, {"ActionID: 7\r\nResponse: Error\r\nMessage: No such channel\r\n\r\n"}, 0},
        // an event whose ActionID comes first is still an event
        {false, {"ActionID: 7\r\nEvent: OriginateResponse\r\nResponse: Success\r\n\r\n", own}, 1},
        // a completing event before the response, or an item that is no completing event
        {true, {complete, opens, item}, never},
        {true, {opens, "Event: Status\r\nActionID: 7\r\nX: Complete\r\n\r\n"}, never},
    };
    for (const Case& c : cases) {
        ami::PendingAnswer answer;
        answer.list = c.list;
        std::size_t endedAt = never;
        std::string all;
        for (std::size_t i = 0; i < c.blocks.size() && endedAt == never; ++i) {
            all += c.blocks[i];
            if (ami::takeBlock(answer, c.blocks[i])) endedAt = i;
        }
        EXPECT_EQ(endedAt, c.endsAt) << c.blocks.front();
        EXPECT_EQ(answer.collected, all);
    }
    EXPECT_EQ(ami::blockActionId("Event: X\r\nActionID:   42.Ast\r\n\r\n"), "42.Ast");
    EXPECT_EQ(ami::blockActionId("Event: X\r\nXActionID: 42\r\n\r\n"), "");
}

TEST(Answer, ResponseIsTheFirstLineBesidesTheActionId) {
    struct Case { const char* block; bool response; };
    const Case cases[] = {
        {"Response: Success\r\nActionID: 7\r\n\r\n", true},
        {"ActionID: 7\r\nResponse: Success\r\n\r\n", true},
        {"ActionID: 7\r\nActionID: 8\r\nResponse: Error\r\n\r\n", true},
        {"ActionID: 7\r\nEvent: OriginateResponse\r\nResponse: Success\r\n\r\n", false},
        {"Event: OriginateResponse\r\nResponse: Success\r\n\r\n", false},
        {"ActionID: 7\r\n\r\n", false},
        {"ActionID: 7\r\nXResponse: Success\r\n\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ami::isResponse(c.block), c.response) << c.block;
}

TEST(ResponseReader, StatusFromTheFirstResponseToken) {
    struct Case { const char* text; int status; };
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
    ami::ActionResult empty;
    ami::readResponse("", empty);
    EXPECT_EQ(empty.status, -1);
    EXPECT_EQ(empty.text, "");
}
