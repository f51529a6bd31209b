#include "ami/exchange.h"

#include "log/log.h"
#include "text/text.h"

namespace ami {

void readResponse(std::string response, ActionResult& result) {
    result.status = 0;
    if (response.empty()) {
        result.status = -1;
        logging::logMessage("something seriouse wrong or no response (like the events on command",
                            logging::ERROR, 0);
        return;
    }
    // Token by token: every ':', CR and LF cuts, field names and values alike
    // are keys, and the first key that is exactly "Response" gives the status.
    static constexpr std::string_view kCuts = ":\r\n";
    std::string_view rest = response;
    while (!rest.empty()) {
        const std::size_t start = text::skipSpaces(rest, 0);
        std::size_t end = start;
        while (end < rest.size() && !text::charInSet(kCuts, rest[end])) ++end;
        std::string_view key = rest.substr(start, end - start);
        std::size_t pos = key.empty() ? 0 : end;
        while (pos < rest.size() && text::charInSet(kCuts, rest[pos])) ++pos;
        rest = rest.substr(text::skipSpaces(rest, pos));
        if (key == "Response") {
            const std::size_t valueEnd = rest.find_first_of("\r\n");
            result.status = text::equalsIgnoreCase(rest.substr(0, valueEnd), "Success") ? 1 : -1;
            break;
        }
    }
    result.text = std::move(response);
}

}  // namespace ami
