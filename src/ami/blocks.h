// What a server sends, cut into blocks, and which block belongs to which
// request. Pure code: no sockets, no threads, no clock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ami {

// Cuts the bytes of one connection into blocks: each ends with its empty line
// (CR LF CR LF); further empty lines between blocks belong to none. The
// greeting, the first line of a connection when it is no field line, is a
// block of its own. Scanning is linear in the bytes fed.
class BlockCutter {
public:
    explicit BlockCutter(std::size_t maxBlock) : maxBlock_(maxBlock) {}

    // A new connection: forget what was held, expect a greeting.
    void reset();
    void feed(std::string_view bytes);

    enum class Next { None, Block, Oversized };
    // Takes the next complete block, a view into the bytes held, valid until
    // the next call of next or feed. Oversized: a block grew past maxBlock;
    // block holds its first bytes (enough to name its ActionID) and the rest
    // of it, up to its end, is skipped.
    Next next(std::string_view& block);

    // Bytes held for a block not yet complete.
    std::size_t held() const { return buffer_.size() - start_; }

private:
    void compact();

    std::size_t maxBlock_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the current block begins
    std::size_t scanned_ = 0;  // the end search resumes here
    bool expectGreeting_ = true;
    bool skipping_ = false;    // inside an oversized block
    bool compactDue_ = false;  // a block was handed out: compacted on the next call
};

// The first line of a block, without its CR LF.
std::string_view firstLine(std::string_view block);
// The value of the block's "ActionID:" line, or empty.
std::string_view blockActionId(std::string_view block);
// The block opens an event list ("EventList: start", or a Message that ends
// with "will follow").
bool opensList(std::string_view block);
// The block's first line is an "Event:" line containing "Complete".
bool completesList(std::string_view block);
// The block's first line that is not an "ActionID:" line is a "Response:" line.
bool isResponse(std::string_view block);

// One request that waits for its answer, and what it collected so far.
struct PendingAnswer {
    bool list = false;          // an event list may follow its response
    bool responseSeen = false;
    std::string collected;      // whole blocks, in arrival order
};

// Adds a block that carries the request's ActionID to what it collected.
// True when the answer is now complete: a plain action with its response, a
// list action with a response that opens no list, or with its own completing
// event.
bool takeBlock(PendingAnswer& request, std::string_view block);

}  // namespace ami
