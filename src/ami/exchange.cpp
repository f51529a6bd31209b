#include "ami/exchange.h"

#include <atomic>

#include "log/log.h"
#include "net/socket.h"
#include "text/text.h"

namespace ami {

namespace {

std::atomic<int> gServerWaitMs{-1};

bool startsWith(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix;
}

std::string_view trimLeft(std::string_view value) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Calls visit(line) for each CR LF line of a block until it returns true.
template <typename Visit>
bool anyLine(std::string_view block, Visit visit) {
    std::size_t start = 0;
    while (start <= block.size()) {
        std::size_t end = block.find("\r\n", start);
        if (end == std::string_view::npos) end = block.size();
        if (visit(block.substr(start, end - start))) return true;
        start = end + 2;
    }
    return false;
}

bool hasResponseLine(std::string_view block) {
    return anyLine(block, [](std::string_view line) { return startsWith(line, "Response:"); });
}

bool opensList(std::string_view block) {
    return anyLine(block, [](std::string_view line) {
        if (startsWith(line, "EventList:")) {
            return text::equalsIgnoreCase(trimLeft(line.substr(10)), "start");
        }
        return startsWith(line, "Message:") && endsWith(line, "will follow");
    });
}

bool completesList(std::string_view block) {
    return anyLine(block, [](std::string_view line) {
        return startsWith(line, "Event:") && line.find("Complete") != std::string_view::npos;
    });
}

}  // namespace

bool EndTest::idMatches(std::string_view block) const {
    std::optional<std::string_view> id = fieldValue(block, "ActionID:");
    return !id || *id == actionId_ || actionId_.empty();
}

bool EndTest::complete(std::string_view collected) {
    for (;;) {
        std::size_t end = collected.find("\r\n\r\n", scanned_);
        if (end == std::string_view::npos) return false;
        std::string_view block = collected.substr(scanned_, end + 2 - scanned_);
        scanned_ = end + 4;
        if (!ownResponseSeen_) {
            if (hasResponseLine(block) && idMatches(block)) {
                ownResponseSeen_ = true;
                if (!waitForList_ || !opensList(block)) return true;
            }
        } else if (completesList(block) && idMatches(block)) {
            return true;
        }
    }
}

bool responseComplete(std::string_view collected, const std::string& actionId, bool waitForList) {
    EndTest test(actionId, waitForList);
    return test.complete(collected);
}

void setServerWaitMs(int ms) { gServerWaitMs = ms; }
int serverWaitMs() { return gServerWaitMs; }

void exchangeAction(const std::string& action, std::string& response, ServerLink& link,
                    bool waitForList, int waitMs) {
    std::lock_guard<std::mutex> exclusive(link.exchangeLock);
    if (net::tcpSend(link.socket.get(), action.data(), action.size()) < 0) return;
    response.clear();
    EndTest endTest(actionIdOf(action), waitForList);
    char buffer[1024];
    for (;;) {
        std::size_t received = 0;
        int status = net::tcpReceive(link.socket.get(), buffer, 1023, &received, waitMs);
        if (status != 0) return;
        // A NUL byte ends what is taken from one read.
        std::string_view piece(buffer, received);
        std::size_t nul = piece.find('\0');
        if (nul != std::string_view::npos) piece = piece.substr(0, nul);
        response.append(piece);
        if (endTest.complete(response)) return;
    }
}

void readResponse(const std::string& response, ActionResult& result) {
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
        std::size_t start = 0;
        while (start < rest.size() && rest[start] == ' ') ++start;
        std::size_t end = start;
        while (end < rest.size() && !text::charInSet(kCuts, rest[end])) ++end;
        std::string_view key = rest.substr(start, end - start);
        std::size_t pos = key.empty() ? 0 : end;
        while (pos < rest.size() && text::charInSet(kCuts, rest[pos])) ++pos;
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        rest = rest.substr(pos);
        if (key == "Response") {
            std::string value = text::nextToken(rest, "\r\n");
            result.status = text::equalsIgnoreCase(value, "Success") ? 1 : -1;
            break;
        }
    }
    result.text = response;
}

void runAction(const std::string& action, ActionResult& result, ServerLink& link, bool waitForList) {
    std::string response;
    exchangeAction(action, response, link, waitForList, gServerWaitMs);
    readResponse(response, result);
}

}  // namespace ami
