// Any bytes from a server, as the answer of a Reply and as an event: every
// JSON line made of them is one line, valid JSON (checked with a real
// parser), and its blocks give the server's bytes back: each key with its
// values, in order, the members listed in "latin1" encoded as Latin-1, the
// others as the UTF-8 they are.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/json_reply.h"
#include "fuzz_quiet.h"

namespace {

using Json = nlohmann::ordered_json;
// A block as its members: key (empty for the lines that are no field line)
// and its values, in the order the keys first come.
using Members = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool isKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return false;
    }
    return true;
}

// What a block holds, read the plain way.
Members expected(std::string_view block) {
    Members members;
    auto add = [&members](std::string key, std::string value) {
        for (auto& member : members) {
            if (member.first == key) {
                member.second.push_back(std::move(value));
                return;
            }
        }
        members.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
    };
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find("\r\n", start);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && isKey(line.substr(0, colon))) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            add(std::string(line.substr(0, colon)), std::string(value));
        } else {
            add(std::string(), std::string(line));
        }
    }
    return members;
}

// A text written byte by byte back to its bytes: every character below U+0100.
std::string latin1(const std::string& utf8) {
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            bytes += static_cast<char>(b);
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
            bytes += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            fuzzing::fail("a value marked latin1 holds a character past U+00FF");
        }
    }
    return bytes;
}

void check(const std::string& line, const std::vector<std::string_view>& blocks) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
        fuzzing::fail("a JSON line is not exactly one line");
    }
    if (!command::validUtf8(line)) fuzzing::fail("a JSON line is not UTF-8");
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) fuzzing::fail("a JSON line does not parse");
    const Json& got = parsed.at("blocks");
    if (got.size() != blocks.size()) fuzzing::fail("the line has another count of blocks");
    std::vector<std::pair<std::size_t, std::string>> marked;
    if (parsed.contains("latin1")) {
        for (const Json& mark : parsed.at("latin1")) marked.emplace_back(mark.at(0).get<std::size_t>(), mark.at(1));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        Members back;
        for (const auto& item : got[i].items()) {
            const bool bytewise = std::find(marked.begin(), marked.end(), std::make_pair(i, item.key())) != marked.end();
            const auto decode = [bytewise](const std::string& text) { return bytewise ? latin1(text) : text; };
            std::vector<std::string> values;
            if (item.value().is_array()) {
                for (const Json& value : item.value()) values.push_back(decode(value.get<std::string>()));
            } else {
                values.push_back(decode(item.value().get<std::string>()));
            }
            back.emplace_back(decode(item.key()), std::move(values));
        }
        if (back != expected(blocks[i])) fuzzing::fail("a block does not give the server's bytes back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzzing::quietLogger(), true);
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> blocks = command::cutBlocks(bytes);
    check(command::jsonReplyLine(1, "ping", "east", bytes), blocks);
    check(command::jsonEventLine("east", bytes), blocks);
    command::Reply reply(bytes);
    reply.ahead.push_back(bytes);
    const std::string both = command::renderJsonReply(reply, 2, "");
    const std::size_t split = both.find('\n') + 1;
    check(both.substr(0, split), blocks);
    check(both.substr(split), blocks);
    return 0;
}
