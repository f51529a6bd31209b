/*
 * Cuts a connection's byte stream into blocks and decides when the blocks of one request make a
 * finished answer. The caller feeds bytes, then calls next until it gives None. Both work on one
 * buffer, where start_ marks the first byte not yet handed on and scanned_ where the search for
 * the end mark resumes. The functions after the cutter keep no state and look only at a block's
 * lines; takeBlock uses them and keeps its progress in the PendingAnswer.
 */
#include "ami/blocks.h"

#include <algorithm>

#include "text/text.h"

namespace ami {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlockEnd = "\r\n\r\n";
// What an oversized block hands on: enough of its head to find its ActionID.
constexpr std::size_t kOversizedHead = 4096;
// Bytes already handed on are dropped from the buffer once there are this many.
constexpr std::size_t kCompactAt = std::size_t{64} * 1024;

bool startsWith(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trimLeft(std::string_view value) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

// Calls visit(line) for each CR LF line of a block until it returns true.
template <typename Visit>
bool anyLine(std::string_view block, Visit visit) {
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find(kLineEnd, start);
        if (end == std::string_view::npos) end = block.size();
        if (visit(block.substr(start, end - start))) return true;
        // Without a line end this passes the block's size and ends the loop. The closing empty
        // line of a block is visited too, as an empty view.
        start = end + kLineEnd.size();
    }
    return false;
}

}  // namespace

void BlockCutter::reset() {
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    expectGreeting_ = true;
    skipping_ = false;
    compactDue_ = false;
}

void BlockCutter::feed(std::string_view bytes) {
    // The last block handed out is a view into buffer_, so its bytes could not be dropped at that
    // time. They go now, before the append.
    if (compactDue_) {
        compactDue_ = false;
        compact();
    }
    buffer_.append(bytes.data(), bytes.size());
}

void BlockCutter::compact() {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
        // Erasing moves the bytes that remain. Waiting until at least half the buffer is used up
        // means no more bytes are moved than dropped: with start_ at 65536, a buffer of 131072 is
        // compacted and one of 200000 is not.
        scanned_ = 0;
    } else if (start_ >= kCompactAt && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
}

BlockCutter::Next BlockCutter::next(std::string_view& block) {
    if (compactDue_) {
        compactDue_ = false;
        compact();
    }
    for (;;) {
        if (skipping_) {
            const std::size_t end = buffer_.find(kBlockEnd, std::max(scanned_, start_));
            if (end == std::string::npos) {
                // Everything held is skipped but what may begin the end mark.
                buffer_.erase(0, buffer_.size() - std::min<std::size_t>(3, buffer_.size()));
                start_ = 0;
                scanned_ = 0;
                return Next::None;
            }
            start_ = end + kBlockEnd.size();
            scanned_ = start_;
            skipping_ = false;
        }
        // Empty lines between blocks belong to none.
        while (buffer_.compare(start_, kLineEnd.size(), kLineEnd) == 0) start_ += kLineEnd.size();
        if (start_ >= buffer_.size()) {
            compact();
            return Next::None;
        }
        if (expectGreeting_) {
            const std::size_t lineEnd = buffer_.find(kLineEnd, start_);
            if (lineEnd == std::string::npos) {
                // The line may still be arriving, so wait for its end. Past the cap it is no
                // longer treated as a greeting, and the code below cuts it as an oversized block.
                if (held() <= maxBlock_) return Next::None;
                expectGreeting_ = false;
                continue;
            }
            // Only one line per connection is judged: "Hello 1.0" has no colon and goes out alone,
            // while "Response: Success" stays as the start of an ordinary block.
            expectGreeting_ = false;
            std::string_view line(buffer_.data() + start_, lineEnd - start_);
            if (line.find(':') == std::string_view::npos) {
                const std::size_t end = lineEnd + kLineEnd.size();
                block = std::string_view(buffer_).substr(start_, end - start_);
                start_ = end;
                scanned_ = start_;
                compactDue_ = true;
                return Next::Block;
            }
        }
        // start_ can be ahead of scanned_ after empty lines: a lone CR leaves scanned_ at 0, and
        // once its LF arrives the skip above moves start_ to 2.
        const std::size_t end = buffer_.find(kBlockEnd, std::max(scanned_, start_));
        if (end == std::string::npos) {
            // The last three bytes are searched again, as the mark may be split between feeds: if
            // 10 bytes end in CR LF CR, the search resumes at 7 and finds the mark when the LF
            // comes.
            scanned_ = std::max(start_, buffer_.size() < 3 ? std::size_t{0} : buffer_.size() - 3);
            if (held() <= maxBlock_) return Next::None;
            block = std::string_view(buffer_).substr(start_, kOversizedHead);
            // Keeps those last bytes for the skipping search, which would otherwise miss a mark
            // that has already begun.
            start_ = scanned_;
            skipping_ = true;
            compactDue_ = true;
            return Next::Oversized;
        }
        const std::size_t blockEnd = end + kBlockEnd.size();
        // The size includes the four bytes of the mark, and a block of exactly maxBlock_ passes.
        // The end is known here, so there is nothing left to skip.
        const bool oversized = blockEnd - start_ > maxBlock_;
        block = std::string_view(buffer_).substr(start_, oversized ? std::min(kOversizedHead, blockEnd - start_)
                                                                   : blockEnd - start_);
        start_ = blockEnd;
        scanned_ = start_;
        compactDue_ = true;
        return oversized ? Next::Oversized : Next::Block;
    }
}

std::string_view firstLine(std::string_view block) {
    const std::size_t end = block.find(kLineEnd);
    return end == std::string_view::npos ? block : block.substr(0, end);
}

std::string_view blockActionId(std::string_view block) {
    std::string_view id;
    anyLine(block, [&id](std::string_view line) {
        if (!startsWith(line, "ActionID:")) return false;
        id = trimLeft(line.substr(9));
        return true;
    });
    return id;
}

bool opensList(std::string_view block) {
    return anyLine(block, [](std::string_view line) {
        // An EventList line with another value does not end the search: a later Message line can
        // still open the list.
        if (startsWith(line, "EventList:")) {
            return text::equalsIgnoreCase(trimLeft(line.substr(10)), "start");
        }
        return startsWith(line, "Message:") && endsWith(line, "will follow");
    });
}

bool completesList(std::string_view block) {
    std::string_view line = firstLine(block);
    return startsWith(line, "Event:") && line.find("Complete") != std::string_view::npos;
}

bool isResponse(std::string_view block) {
    // Some servers put the ActionID line first: the first other line decides.
    bool response = false;
    // With nothing but ActionID lines, the closing empty line decides, and the block is no
    // response.
    anyLine(block, [&response](std::string_view line) {
        if (startsWith(line, "ActionID:")) return false;
        response = startsWith(line, "Response:");
        return true;
    });
    return response;
}

bool takeBlock(PendingAnswer& request, std::string_view block) {
    request.collected.append(block.data(), block.size());
    if (!request.responseSeen) {
        // Blocks that come before the response are kept but cannot complete the answer, not even a
        // completing event.
        if (!isResponse(block)) return false;
        request.responseSeen = true;
        // A list request that is refused gets a response that opens no list, so it ends here
        // instead of waiting for an event.
        return !request.list || !opensList(block);
    }
    return request.list && completesList(block);
}

}  // namespace ami
