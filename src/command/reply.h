// A command's Reply as the command floor hands it on: the answer, the blocks
// that went ahead of it on the server's link (its greeting, events nobody
// asked for), and the server that answered. How a connection sees it (text
// or a JSON line) is decided when it is sent, by that connection's form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace command {

struct Reply {
    Reply() = default;
    // The service's own answers are plain text: failureReply(...) and the
    // Reply constants convert without a word.
    Reply(std::string answer) : text(std::move(answer)) {}  // NOLINT(google-explicit-constructor)
    Reply(const char* answer) : text(answer) {}              // NOLINT(google-explicit-constructor)

    std::string text;                // the answer: whole blocks, each ended by its empty line
    std::vector<std::string> ahead;  // whole blocks that went ahead of the answer, in arrival order
    std::string server;              // the link that answered; "" for the service's own answers
};

// The Reply as text: the blocks that went ahead, then the answer.
inline std::string replyText(const Reply& reply) {
    if (reply.ahead.empty()) return reply.text;
    std::string all;
    for (const std::string& block : reply.ahead) all += block;
    return all + reply.text;
}

// What a Reply says of itself: the value of the Response line of its first
// block (any case, blanks around it dropped); Other without one.
enum class Outcome { Success, Error, Failure, Follows, Goodbye, Other };
inline constexpr std::size_t kOutcomes = 6;
Outcome outcomeOf(std::string_view answer);
const char* outcomeName(Outcome outcome);  // "Success", ..., "Other"
// The outcomes of an answer that did what was asked.
inline bool outcomeSucceeded(Outcome outcome) {
    return outcome == Outcome::Success || outcome == Outcome::Follows || outcome == Outcome::Goodbye;
}

}  // namespace command
