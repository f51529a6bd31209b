/*
 * Reads the outcome of a Reply from the Response line of its first block and turns an outcome back
 * into its name, both through one table indexed by the enum's values.
 */
#include "command/reply.h"

#include "text/text.h"

namespace command {

namespace {

// In the order of Outcome: the index is cast to the enum and back, so a name out of place would
// report the wrong outcome.
constexpr const char* kOutcomeNames[kOutcomes] = {"Success", "Error", "Failure", "Follows", "Goodbye", "Other"};

}  // namespace

Outcome outcomeOf(std::string_view answer) {
    // Most Replies are a server's success, or the service's own.
    for (std::string_view success : {std::string_view("Response: Success\r"), std::string_view("Response:Success\r")}) {
        // The "\r" that ends both prefixes closes the value, so "Response: Successful" does not
        // match here.
        if (answer.compare(0, success.size(), success) == 0) return Outcome::Success;
    }
    // Empty lines before the first block belong to none.
    std::size_t start = 0;
    while (answer.compare(start, 2, "\r\n") == 0) start += 2;
    while (start < answer.size()) {
        std::size_t end = answer.find("\r\n", start);
        if (end == std::string_view::npos) end = answer.size();
        const std::string_view line = answer.substr(start, end - start);
        // Passes the end when the last line has no CRLF; the loop test then stops before another
        // substr could throw.
        start = end + 2;
        if (line.empty()) break;  // the first block ends
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !text::equalsIgnoreCase(line.substr(0, colon), "Response")) continue;
        const std::string_view value = text::trimBlanks(line.substr(colon + 1));
        // Stops before "Other", which is what an unlisted value gives anyway.
        for (std::size_t i = 0; i + 1 < kOutcomes; ++i) {
            if (text::equalsIgnoreCase(value, kOutcomeNames[i])) return static_cast<Outcome>(i);
        }
        return Outcome::Other;
    }
    return Outcome::Other;
}

const char* outcomeName(Outcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

}  // namespace command
