#include "ami/link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "ami/exchange.h"
#include "log/log.h"
#include "net/socket.h"
#include "text/text.h"

namespace ami {

const char* const kLinkDownReply = "Response:Failure\r\nMessage:server link is down.\r\n\r\n";
const char* const kNoResponseReply = "Response:Failure\r\nMessage:no response from server.\r\n\r\n";
const char* const kReplyTooLargeReply = "Response:Failure\r\nMessage:server reply is too large.\r\n\r\n";

namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two connect attempts, in first pauses.
constexpr int kReconnectGrowthLimit = 30;
// How long the reader waits for bytes before it looks at its deadlines again.
constexpr int kReaderWaitMs = 1000;
// How long the link must be without new requests before the reader thread
// takes the read turn back from the requests.
constexpr int kReaderLingerMs = 20;
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// Blocks that reach nobody are logged at this detail level.
constexpr int kDetail = 5;

// Read by every request: plain atomics, no lock.
std::atomic<int> gServerWaitMs{LinkSettings().serverWaitMs};
std::atomic<std::size_t> gMaxReply{LinkSettings().maxReply};
std::atomic<int> gReconnectMs{LinkSettings().reconnectMs};
std::atomic<std::size_t> gMaxUnclaimed{LinkSettings().maxUnclaimed};

std::string fieldOf(const std::string& action, std::string_view key) {
    return std::string(fieldValue(action, key).value_or(std::string_view()));
}

std::string framed(const char* name, std::initializer_list<std::pair<const char*, std::string>> fields,
                   const std::string& actionId) {
    std::string action = actionLine(name);
    for (const auto& field : fields) appendField(action, field.first, field.second);
    appendActionId(action, actionId);
    action += "\r\n";
    return action;
}

std::string countText(std::size_t n) { return text::toText(static_cast<unsigned long long>(n)); }

}  // namespace

void setLinkSettings(const LinkSettings& settings) {
    gServerWaitMs = settings.serverWaitMs;
    gMaxReply = settings.maxReply;
    gReconnectMs = settings.reconnectMs;
    gMaxUnclaimed = settings.maxUnclaimed;
}

LinkSettings linkSettings() {
    LinkSettings settings;
    settings.serverWaitMs = gServerWaitMs.load(std::memory_order_relaxed);
    settings.maxReply = gMaxReply.load(std::memory_order_relaxed);
    settings.reconnectMs = gReconnectMs.load(std::memory_order_relaxed);
    settings.maxUnclaimed = gMaxUnclaimed.load(std::memory_order_relaxed);
    return settings;
}

void setServerWaitMs(int ms) { gServerWaitMs = ms > 0 ? ms : LinkSettings().serverWaitMs; }

int serverWaitMs() { return linkSettings().serverWaitMs; }

// ---- Starting and ending ------------------------------------------------------

unsigned linkReaderThread(void* parameter);

namespace {

struct ReaderStart {
    LinkRef link;
    platform::SocketHandle connected;
};

}  // namespace

unsigned linkReaderThread(void* parameter) {
    std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(parameter));
    start->link->readLoop(start->connected);
    return 0;
}

ServerLink::ServerLink(std::string name, std::string address, std::uint16_t port, LinkLogin configured,
                       bool reconnect)
    : name_(std::move(name)),
      address_(std::move(address)),
      port_(port),
      configured_(std::move(configured)),
      reconnect_(reconnect),
      cutter_(linkSettings().maxReply),
      buffer_(kReadSize) {}

LinkRef startLink(const std::string& name, const std::string& address, std::uint16_t port,
                  platform::SocketHandle connected, const LinkLogin& configured, bool reconnect) {
    auto link = std::make_shared<ServerLink>(name, address, port, configured, reconnect);
    auto* start = new ReaderStart{link, connected};
    if (!platform::startDetachedThread(linkReaderThread, start)) {
        delete start;
        if (connected != platform::kInvalidSocket) platform::socketClose(connected);
        logging::logMessage("Cannot start the reader of server " + name, logging::ERROR, 0);
        return nullptr;
    }
    // The link takes requests once the reader has it up: wait (briefly) for a
    // link that starts connected, so that the first command finds it up.
    if (connected != platform::kInvalidSocket) link->waitSettled(linkSettings().serverWaitMs);
    return link;
}

void ServerLink::waitSettled(int ms) {
    std::unique_lock<std::mutex> lock(lock_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return settled_ != 0 || closing_; });
}

void ServerLink::close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_) return;
        closing_ = true;
        failAllWaiting();
        if (socket_.valid()) platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
    }
    wake_.notify_all();
}

bool ServerLink::up() {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == State::Up && !closing_;
}

void closeLink(ServerLink& link) { link.close(); }
bool linkUp(ServerLink& link) { return link.up(); }

// ---- Requests ---------------------------------------------------------------------

void runAction(const std::string& action, ActionResult& result, ServerLink& link, bool waitForList) {
    link.run(action, result, waitForList);
}

void ServerLink::run(const std::string& action, ActionResult& result, bool waitForList) {
    const LinkSettings settings = linkSettings();
    Waiter waiter;
    waiter.answer.actionId = actionIdOf(action);
    waiter.answer.list = waitForList;
    const std::string& id = waiter.answer.actionId;

    bool registered = false;
    bool sent = false;
    Clock::time_point deadline;
    {
        std::unique_lock<std::mutex> sending(sendLock_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            registered = state_ == State::Up && !closing_ && !id.empty() && waiting_.count(id) == 0;
            if (registered) waiting_[id] = &waiter;
        }
        if (registered) {
            deadline = Clock::now() + std::chrono::milliseconds(settings.serverWaitMs);
            sent = net::tcpSendWithin(socket_.get(), action.data(), action.size(), settings.serverWaitMs) == 0;
            if (!sent) {
                // A cut action leaves the link unusable: the reader takes it
                // down, which ends this request with the others.
                std::lock_guard<std::mutex> guard(lock_);
                if (socket_.valid()) platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
            }
        }
    }

    std::string unclaimed;
    End end = End::LinkDown;
    std::string answer;
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (registered) {
            ++requests_;
            const auto canRead = [&] { return !turnTaken_ && state_ == State::Up && !closing_ && socket_.valid(); };
            bool reading = false;
            while (waiter.end == End::Waiting) {
                if (!reading) {
                    if (!waiter.done.wait_until(lock, deadline,
                                                [&] { return waiter.end != End::Waiting || canRead(); }))
                        break;  // the deadline
                    if (waiter.end != End::Waiting) break;
                    // The turn is free: read for every request until this one ends.
                    turnTaken_ = true;
                    reading = true;
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) break;
                lock.unlock();
                readOnce(static_cast<int>(std::min<long long>(left, kReaderWaitMs)));
                lock.lock();
            }
            if (waiter.end == End::Waiting) waiting_.erase(id);
            end = waiter.end;
            if (reading) turnTaken_ = false;
            // A request that leaves with the turn free lets the next one read.
            if (!turnTaken_) wakeNextReader();
        }
        answer = std::move(waiter.answer.collected);
        // Blocks of no request go ahead of this Reply: those that came before
        // its answer, or all that waited when it ended otherwise.
        unclaimed = end == End::Answered || end == End::TooLarge ? std::move(waiter.ahead) : takeUnclaimed();
    }

    if (end == End::Answered || (end == End::Waiting && !answer.empty())) {
        readResponse(answer, result);
    } else if (end == End::Waiting) {
        readResponse(std::string(), result);  // logs that nothing came
        result.text = kNoResponseReply;
    } else {
        result.status = -1;
        result.text = end == End::TooLarge ? kReplyTooLargeReply : kLinkDownReply;
    }
    if (sent) remember(action, end == End::Answered ? result.status : 0);
    if (!unclaimed.empty()) result.text.insert(0, unclaimed);
}

// What the link replays after a reconnect follows what went over it.
void ServerLink::remember(const std::string& action, int status) {
    const std::string name = fieldOf(action, "ACTION:");
    std::lock_guard<std::mutex> guard(lock_);
    if (text::equalsIgnoreCase(name, "Logoff")) {
        remembered_ = LinkLogin();
    } else if (status == 1 && text::equalsIgnoreCase(name, "Login")) {
        remembered_.user = fieldOf(action, "Username:");
        remembered_.secret = fieldOf(action, "Secret:");
    } else if (status == 1 && text::equalsIgnoreCase(name, "Events")) {
        remembered_.eventMask = fieldOf(action, "EVENTMASK:");
    }
}

void ServerLink::failAllWaiting() {
    for (auto& entry : waiting_) {
        entry.second->end = End::LinkDown;
        entry.second->done.notify_one();
    }
    waiting_.clear();
}

void ServerLink::queueUnclaimed(const std::string& block) {
    const std::size_t cap = linkSettings().maxUnclaimed;
    unclaimed_.push_back(block);
    unclaimedBytes_ += block.size();
    while (unclaimedBytes_ > cap && !unclaimed_.empty()) {
        unclaimedBytes_ -= unclaimed_.front().size();
        unclaimed_.pop_front();
        ++droppedBlocks_;
    }
}

std::string ServerLink::takeUnclaimed() {
    std::string all;
    all.reserve(unclaimedBytes_);
    for (const std::string& block : unclaimed_) all += block;
    unclaimed_.clear();
    unclaimedBytes_ = 0;
    if (droppedBlocks_ != 0) {
        logging::logMessage("Server " + name_ + ": " + countText(droppedBlocks_) +
                                " blocks that no request waited for were dropped before a Reply took them",
                            logging::WARNING, 0);
        droppedBlocks_ = 0;
    }
    return all;
}

// ---- The reader ---------------------------------------------------------------------

void ServerLink::readLoop(platform::SocketHandle connected) {
    const int firstPause = linkSettings().reconnectMs;
    int pause = firstPause;
    if (connected != platform::kInvalidSocket) {
        install(connected);
        this->connected(false);
    }
    std::uint64_t seenRequests = 0;
    for (;;) {
        bool haveSocket = false;
        {
            std::unique_lock<std::mutex> lock(lock_);
            if (closing_) break;
            haveSocket = socket_.valid();
            if (turnTaken_ || (haveSocket && state_ == State::Up && requests_ != seenRequests)) {
                // Requests read for themselves while they come; the reader
                // takes the turn once the link has been quiet for a moment.
                seenRequests = requests_;
                wake_.wait_for(lock, std::chrono::milliseconds(kReaderLingerMs));
                continue;
            }
            if (!haveSocket) {
                if (!reconnect_ || firstPause <= 0) {
                    wake_.wait(lock, [&] { return closing_; });
                    break;
                }
                if (wake_.wait_for(lock, std::chrono::milliseconds(pause), [&] { return closing_; })) break;
            } else {
                turnTaken_ = true;
            }
        }
        if (!haveSocket) {
            if (connectNow()) {
                pause = firstPause;
            } else {
                pause = std::min(pause * 2, firstPause * kReconnectGrowthLimit);
            }
            continue;
        }

        readOnce(kReaderWaitMs);
        bool late = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            releaseTurn();
            late = state_ == State::Replaying && platform::monotonicMs() > replayDeadline_;
        }
        if (late) lost("no answer to the login it sent after connecting");
    }
    {
        // A request may still be reading: the socket stays until it is done.
        std::unique_lock<std::mutex> lock(lock_);
        while (turnTaken_) wake_.wait_for(lock, std::chrono::milliseconds(kReaderLingerMs));
    }
    std::lock_guard<std::mutex> sending(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    failAllWaiting();
    state_ = State::Down;
    socket_.reset();
}

// Reads once what the server sent (waiting at most waitMs) and routes the
// blocks. Only the holder of the read turn calls it. False: the link is lost.
bool ServerLink::readOnce(int waitMs) {
    std::size_t received = 0;
    const int status =
        net::tcpReceiveEager(socket_.get(), buffer_.data(), buffer_.size(), &received, waitMs, true);
    if (status < 0) {
        lost("the server closed it or it broke");
        return false;
    }
    if (status == 1) return true;
    cutter_.feed(std::string_view(buffer_.data(), received));
    std::string block;
    for (;;) {
        BlockCutter::Next next = cutter_.next(block);
        if (next == BlockCutter::Next::None) break;
        if (next == BlockCutter::Next::Oversized) {
            routeOversized(block);
        } else {
            route(block);
        }
    }
    return true;
}

// Under lock_: gives the read turn back and wakes one waiting request to take it.
void ServerLink::releaseTurn() {
    turnTaken_ = false;
    wakeNextReader();
}

// Under lock_: wakes one waiting request, which takes the read turn if it is free.
void ServerLink::wakeNextReader() {
    if (!waiting_.empty()) waiting_.begin()->second->done.notify_one();
}

bool ServerLink::connectNow() {
    platform::SocketHandle socket = platform::kInvalidSocket;
    if (net::tcpConnect(&socket, address_, port_, true) != 0) return false;
    install(socket);
    connected(true);
    return true;
}

void ServerLink::install(platform::SocketHandle socket) {
    platform::socketSetKeepAlive(socket);
    std::lock_guard<std::mutex> sending(sendLock_);
    std::lock_guard<std::mutex> guard(lock_);
    socket_.reset(socket);
    cutter_.reset();
    if (closing_) platform::socketShutdown(socket, platform::ShutdownHow::Both);
}

// A fresh connection: replay the login and the events switch, or take
// requests at once when there is nothing to replay.
void ServerLink::connected(bool announce) {
    LinkLogin replay;
    {
        std::lock_guard<std::mutex> guard(lock_);
        replay = remembered_.user.empty() ? configured_ : remembered_;
        replay.eventMask = remembered_.eventMask.empty() ? configured_.eventMask : remembered_.eventMask;
        if (replay.user.empty()) replay.eventMask.clear();  // the switch needs a login first
        replayIds_.clear();
    }
    std::vector<std::string> actions;
    std::vector<std::string> ids;
    if (!replay.user.empty()) {
        ids.push_back(makeActionId("Ast"));
        actions.push_back(framed("Login", {{"Username: ", replay.user}, {"Secret: ", replay.secret}}, ids.back()));
    }
    if (!replay.eventMask.empty()) {
        ids.push_back(makeActionId("Ast"));
        actions.push_back(framed("Events", {{"EVENTMASK: ", replay.eventMask}}, ids.back()));
    }
    bool wasUp = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wasUp = everUp_;
        replayIds_ = ids;
        replayDeadline_ = platform::monotonicMs() + linkSettings().serverWaitMs;
        announce_ = announce;
        state_ = ids.empty() ? State::Up : State::Replaying;
        if (state_ == State::Up) {
            everUp_ = true;
            ++settled_;
        }
    }
    wake_.notify_all();
    for (const std::string& action : actions) {
        if (!sendRaw(action)) return;  // the reader sees the loss next
    }
    if (ids.empty() && announce) announceUp(wasUp);
}

void ServerLink::announceUp(bool wasUp) const {
    logging::logMessage(wasUp ? "The link to server " + name_ + " is up again" : "Connected to server " + name_,
                        logging::SUCCESS, 0);
}

bool ServerLink::sendRaw(const std::string& action) {
    std::lock_guard<std::mutex> sending(sendLock_);
    if (net::tcpSendWithin(socket_.get(), action.data(), action.size(), linkSettings().serverWaitMs) == 0)
        return true;
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_.valid()) platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
    return false;
}

void ServerLink::lost(const char* why) {
    bool wasUp = false;
    {
        std::lock_guard<std::mutex> sending(sendLock_);
        std::lock_guard<std::mutex> guard(lock_);
        wasUp = state_ != State::Down && !closing_;
        state_ = State::Down;
        failAllWaiting();
        socket_.reset();
        replayIds_.clear();
        ++settled_;
    }
    wake_.notify_all();
    if (!wasUp) return;
    std::string what = "Lost the link to server " + name_ + " (" + why + ")";
    if (reconnect_ && linkSettings().reconnectMs > 0) what += "; connecting again";
    logging::logMessage(what, logging::WARNING, 0);
}

void ServerLink::route(const std::string& block) {
    const std::string_view id = blockActionId(block);
    std::unique_lock<std::mutex> lock(lock_);
    if (id.empty()) {
        queueUnclaimed(block);
        return;
    }
    if (std::find(replayIds_.begin(), replayIds_.end(), id) != replayIds_.end()) {
        lock.unlock();
        if (isResponse(block)) replayAnswered(std::string(id), block);
        return;
    }
    auto it = waiting_.find(std::string(id));
    if (it == waiting_.end()) {
        lock.unlock();
        if (logging::debugLevel() >= kDetail) {
            logging::logMessage("Dropped a block from server " + name_ + " for ActionID " + std::string(id) +
                                    ": no request waits for it",
                                logging::INFO, kDetail);
        }
        return;
    }
    Waiter& waiter = *it->second;
    if (waiter.answer.collected.size() + block.size() > linkSettings().maxReply) {
        waiter.end = End::TooLarge;
    } else if (takeBlock(waiter.answer, block)) {
        waiter.end = End::Answered;
    } else {
        return;
    }
    waiter.ahead = takeUnclaimed();
    waiting_.erase(it);
    waiter.done.notify_one();
}

void ServerLink::routeOversized(const std::string& head) {
    logging::logMessage("Server " + name_ + " sent a block larger than server_max_reply; it was skipped",
                        logging::WARNING, 0);
    const std::string id(blockActionId(head));
    std::lock_guard<std::mutex> guard(lock_);
    auto it = waiting_.find(id);
    if (id.empty() || it == waiting_.end()) return;
    it->second->end = End::TooLarge;
    it->second->ahead = takeUnclaimed();
    it->second->done.notify_one();
    waiting_.erase(it);
}

void ServerLink::replayAnswered(const std::string& id, const std::string& block) {
    const bool accepted = text::equalsIgnoreCase(fieldOf(block, "Response:"), "Success");
    bool nowUp = false;
    bool wasUp = false;
    bool login = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        login = !replayIds_.empty() && replayIds_.front() == id;
        replayIds_.erase(std::remove(replayIds_.begin(), replayIds_.end(), id), replayIds_.end());
        if (replayIds_.empty() && state_ == State::Replaying) {
            state_ = State::Up;
            nowUp = announce_;
            wasUp = everUp_;
            everUp_ = true;
            ++settled_;
        }
    }
    if (!accepted) {
        logging::logMessage("Server " + name_ + " refused the " + (login ? "login" : "events switch") +
                                " the link sent after connecting: " + fieldOf(block, "Message:"),
                            logging::WARNING, 0);
    }
    wake_.notify_all();
    if (nowUp) announceUp(wasUp);
}

}  // namespace ami
