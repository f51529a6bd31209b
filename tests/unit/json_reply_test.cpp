// The JSON lines of Replies and events: blocks as objects, the bytes that are
// not UTF-8, the cut into blocks, success, whole lines. Tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/json_reply.h"

namespace {

// The texts are std::string because one block holds a NUL byte, which a char pointer would take
// for the end.
struct BlockCase {
    const char* name;
    std::string block;
    std::string json;
    std::string marks;  // as appendJsonBlock adds them (block index 0)
};

// A key stands where it first appeared, and later values of that key join it there as an array.
// Lines that are no "key: value" pair gather under the empty key, which is an array even for a
// single line.
TEST(JsonReply, BlocksBecomeObjectsInTheServersOrder) {
    const std::vector<BlockCase> cases = {
        {"fields", "Response: Success\r\nActionID: 1\r\nPing: Pong\r\n\r\n",
         R"({"Response":"Success","ActionID":"1","Ping":"Pong"})", ""},
        {"the service's own, no space", "Response:Failure\r\nMessage:line is too long.\r\n\r\n",
         R"({"Response":"Failure","Message":"line is too long."})", ""},
        {"a repeated key is an array, at its first place",
         "Response: Success\r\nOutput: a\r\nMessage: m\r\nOutput: b\r\nOutput: c\r\n\r\n",
         R"({"Response":"Success","Output":["a","b","c"],"Message":"m"})", ""},
        {"the greeting", "Asterisk Call Manager/7.0.3\r\n", R"({"":["Asterisk Call Manager/7.0.3"]})", ""},
        {"raw output lines in order under \"\"",
         "Response: Follows\r\nPrivilege: Command\r\nChannel   State: Up\r\n2 active calls\r\n--END COMMAND--\r\n\r\n",
         R"({"Response":"Follows","Privilege":"Command","":["Channel   State: Up","2 active calls","--END COMMAND--"]})",
         ""},
        {"a colon first is no key", ": x\r\nA: b\r\n\r\n", R"({"":[": x"],"A":"b"})", ""},
        {"value keeps inner and trailing spaces, colons", "A:   x  y : z \r\n\r\n", R"({"A":"x  y : z "})", ""},
        {"empty value", "Hint: \r\nB:\r\n\r\n", R"({"Hint":"","B":""})", ""},
        {"escapes", std::string("A: q\"b\\s\tt\x01\x7f\r\nB: cr\rlf\nend\r\n\r\n"),
         R"({"A":"q\"b\\s\tt\u0001\u007f","B":"cr\rlf\nend"})", ""},
        {"NUL byte", std::string("A: x\0y\r\n\r\n", 10), R"({"A":"x\u0000y"})", ""},
        {"valid UTF-8 passes", "CallerIDName: J\xc3\xbcrgen \xe2\x82\xac\r\n\r\n",
         "{\"CallerIDName\":\"J\xc3\xbcrgen \xe2\x82\xac\"}", ""},
        {"Latin-1 value: the key with every value byte by byte, marked",
         "CallerIDName: J\xfcrgen\r\nCallerIDName: ok\r\nB: \xc3\xbc\r\n\r\n",
         "{\"CallerIDName\":[\"J\xc3\xbcrgen\",\"ok\"],\"B\":\"\xc3\xbc\"}", R"(,[0,"CallerIDName"])"},
        {"a UTF-8 value of a marked key is written byte by byte too", "A: \xe9\r\nA: \xc3\xa9\r\n\r\n",
         "{\"A\":[\"\xc3\xa9\",\"\xc3\x83\xc2\xa9\"]}", R"(,[0,"A"])"},
        {"a key that is not ASCII is always written byte by byte",
         "N\xc3\xa4me: x\r\nN\xe4me: y\r\n\r\n",
         "{\"N\xc3\x83\xc2\xa4me\":\"x\",\"N\xc3\xa4me\":\"y\"}",
         ",[0,\"N\xc3\x83\xc2\xa4me\"],[0,\"N\xc3\xa4me\"]"},
        {"Latin-1 raw line", "Response: Follows\r\nM\xfcller\r\n\r\n",
         "{\"Response\":\"Follows\",\"\":[\"M\xc3\xbcller\"]}", R"(,[0,""])"},
        {"overlong and surrogate forms are not UTF-8", "A: \xc0\xaf\r\nB: \xed\xa0\x80\r\n\r\n",
         "{\"A\":\"\xc3\x80\xc2\xaf\",\"B\":\"\xc3\xad\xc2\xa0\xc2\x80\"}", R"(,[0,"A"],[0,"B"])"},
        {"no empty line at the end", "A: 1\r\nB: 2", R"({"A":"1","B":"2"})", ""},
    };
    for (const BlockCase& c : cases) {
        // Both strings are fresh for each row, since the call adds to what they hold.
        std::string out;
        std::string marks;
        // The 0 is the block's index and comes back as the first number of each mark, as in
        // ,[0,"A"].
        command::appendJsonBlock(out, c.block, 0, marks);
        EXPECT_EQ(out, c.json) << c.name;
        EXPECT_EQ(marks, c.marks) << c.name;
    }
}

// Builds the block and the expected JSON side by side, then repeats an early key after all the
// others to show that it is merged into its old place.
TEST(JsonReply, ManyKeysKeepTheirOrderAndMerge) {
    std::string block;
    std::string json = "{";
    for (int i = 0; i < 40; ++i) {
        block += "K" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        // The comma goes ahead of each key but the first, so the text needs no trimming at the
        // end.
        json += (i ? ",\"K" : "\"K") + std::to_string(i) + "\":";
        // K3 is written as an array in fourth place, although its second value is added only after
        // K39.
        json += i == 3 ? "[\"3\",\"again\"]" : "\"" + std::to_string(i) + "\"";
    }
    block += "K3: again\r\nraw\r\n\r\n";
    // The line "raw" has no colon, so it comes last under the empty key.
    json += ",\"\":[\"raw\"]}";
    std::string out;
    std::string marks;
    command::appendJsonBlock(out, block, 0, marks);
    EXPECT_EQ(out, json);
}

// The rows sit at the borders of the encoding. F4 8F BF BF is U+10FFFF, the last code point, and
// F4 90 80 80 is one past it. C1 BF and E0 9F BF are longer forms than their characters need, ED
// A0 80 is a surrogate, and E2 82 stops one byte short.
TEST(JsonReply, Utf8Validity) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},         {"plain", true},          {"\xc3\xbc", true},       {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true}, {"\xf4\x8f\xbf\xbf", true}, {"\xfc", false},     {"\xc3", false},
        {"\xc1\xbf", false}, {"\xe0\x9f\xbf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false}, {"\x80", false}, {"\xe2\x82", false}, {"\xe2\x28\xa1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(command::validUtf8(c.first), c.second) << c.first;
}

// A block keeps the empty line that ends it, further empty lines make no blocks of their own, and
// text left without an empty line is still the last block.
TEST(JsonReply, TextIsCutIntoBlocks) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"A: 1\r\n\r\n", {"A: 1\r\n\r\n"}},
        {"A: 1\r\n\r\nB: 2\r\n\r\n", {"A: 1\r\n\r\n", "B: 2\r\n\r\n"}},
        {"A: 1\r\n\r\n\r\n\r\nB: 2\r\n\r\n", {"A: 1\r\n\r\n", "B: 2\r\n\r\n"}},
        {"A: 1\r\n\r\nB: 2", {"A: 1\r\n\r\n", "B: 2"}},
        {"\r\n", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Each block is copied into a string so that the whole list can be compared with the
        // expected one.
        for (std::string_view block : command::cutBlocks(c.first)) got.emplace_back(block);
        EXPECT_EQ(got, c.second) << c.first;
    }
}

// Only the first block counts: a Success in the second does not help when the first has no
// Response. The field may stand anywhere in that block, in any case of letters. Follows and
// Goodbye count as success, and an empty text does not.
TEST(JsonReply, SuccessIsTheFirstBlocksResponse) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Response: Success\r\n\r\n", true},
        {"Response:Success\r\nMessage:OK\r\n\r\n", true},
        {"ActionID: 1\r\nresponse: success\r\n\r\n", true},
        {"Response: Follows\r\nPrivilege: Command\r\n\r\n", true},
        {"Response: Goodbye\r\n\r\n", true},
        {"Response: Error\r\nMessage: x\r\n\r\n", false},
        {"Response:Failure\r\nMessage:server link is down.\r\n\r\n", false},
        {"Message: no response\r\n\r\nResponse: Success\r\n\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(command::answerSucceeded(c.first), c.second) << c.first;
}

// Checks the finished output byte by byte, including the order of the members and the newline that
// ends each line.
TEST(JsonReply, WholeLines) {
    // Two blocks in one answer. The name with the lone byte E7 is in the second, so its mark must
    // carry index 1.
    command::Reply reply("Response: Success\r\nActionID: 7\r\n\r\nEvent: OriginateResponse\r\n"
                         "CallerIDName: Fran\xe7ois\r\n\r\n");
    reply.server = "east";
    // Each entry becomes an event line of its own ahead of the reply line, in this order and
    // without a seq.
    reply.ahead = {"Asterisk Call Manager/7.0.3\r\n", "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n"};
    // The sequence number 3 and the command appear only in the reply line, while the server name
    // is in all three. E7 comes out as C3 A7, and the latin1 list names that key by block index.
    EXPECT_EQ(command::renderJsonReply(reply, 3, "originate"),
              "{\"type\":\"event\",\"server\":\"east\",\"blocks\":[{\"\":[\"Asterisk Call Manager/7.0.3\"]}]}\n"
              "{\"type\":\"event\",\"server\":\"east\",\"blocks\":[{\"Event\":\"FullyBooted\",\"Status\":\"Fully "
              "Booted\"}]}\n"
              "{\"type\":\"reply\",\"seq\":3,\"command\":\"originate\",\"server\":\"east\",\"success\":true,"
              "\"blocks\":[{\"Response\":\"Success\",\"ActionID\":\"7\"},{\"Event\":\"OriginateResponse\","
              "\"CallerIDName\":\"Fran\xc3\xa7ois\"}],\"latin1\":[[1,\"CallerIDName\"]]}\n");
    // An empty command and an empty server become null, not "". Nothing was marked here, so the
    // line has no latin1 member at all.
    EXPECT_EQ(command::jsonReplyLine(1, "", "", "Response:Failure\r\nMessage:line is too long.\r\n\r\n"),
              "{\"type\":\"reply\",\"seq\":1,\"command\":null,\"server\":null,\"success\":false,"
              "\"blocks\":[{\"Response\":\"Failure\",\"Message\":\"line is too long.\"}]}\n");
}

}  // namespace
