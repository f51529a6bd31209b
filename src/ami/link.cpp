#include "ami/link.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "ami/blocks.h"
#include "ami/exchange.h"
#include "log/log.h"
#include "net/lookup.h"
#include "net/loop.h"
#include "text/text.h"

namespace ami {

const char* const kLinkDownReply = "Response:Failure\r\nMessage:server link is down.\r\n\r\n";
const char* const kNoResponseReply = "Response:Failure\r\nMessage:no response from server.\r\n\r\n";
const char* const kReplyTooLargeReply = "Response:Failure\r\nMessage:server reply is too large.\r\n\r\n";

namespace {

// The longest pause between two connect attempts, in first pauses.
constexpr int kReconnectGrowthLimit = 30;
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// Blocks that reach nobody are logged at this detail level.
constexpr int kDetail = 5;
// A session whose requests in flight are all younger than this still takes more.
constexpr std::int64_t kYoungMs = 50;
// A connection that stayed this long counts as up, for the reconnect pause.
constexpr std::int64_t kSteadyMs = 2000;
// While a server stays unreachable, its failures are summed up this often.
constexpr std::int64_t kDownReportMs = std::int64_t{60} * 1000;
constexpr int kMaxSessions = 64;
// After the server refused an extra session, none is opened for this long.
constexpr std::int64_t kRefusedRestMs = std::int64_t{60} * 1000;

std::atomic<int> gServerWaitMs{LinkSettings().serverWaitMs};
std::atomic<std::size_t> gMaxReply{LinkSettings().maxReply};
std::atomic<int> gReconnectMs{LinkSettings().reconnectMs};
std::atomic<std::size_t> gMaxUnclaimed{LinkSettings().maxUnclaimed};
std::atomic<int> gSessions{LinkSettings().sessions};
std::atomic<int> gSessionIdleMs{LinkSettings().sessionIdleMs};
std::atomic<int> gConnectLimitMs{LinkSettings().connectLimitMs};
std::atomic<ActionFramer> gFramer{nullptr};

std::string countText(std::size_t n) { return text::toText(static_cast<unsigned long long>(n)); }

bool isEvent(std::string_view block) { return firstLine(block).substr(0, 6) == "Event:"; }

bool eventsOn(const std::string& mask) {
    return !mask.empty() && !text::equalsIgnoreCase(mask, "OFF") && !text::equalsIgnoreCase(mask, "0");
}

std::string frameOwn(const char* name, std::initializer_list<std::pair<const char*, std::string>> fields,
                     const std::string& actionId) {
    std::string action = actionLine(name);
    for (const auto& field : fields) appendField(action, field.first, field.second);
    appendActionId(action, actionId);
    action += "\r\n";
    return action;
}

std::string frameLogin(const LinkLogin& login, bool eventsOff, const std::string& id) {
    if (ActionFramer framer = gFramer.load()) {
        std::vector<std::pair<const char*, std::string>> options{{"-u", login.user}, {"-p", login.secret}};
        if (eventsOff) options.emplace_back("-events", "off");
        return framer("login", options, id);
    }
    if (eventsOff) {
        return frameOwn("Login", {{"Username: ", login.user}, {"Secret: ", login.secret}, {"Events: ", "off"}}, id);
    }
    return frameOwn("Login", {{"Username: ", login.user}, {"Secret: ", login.secret}}, id);
}

std::string frameEvents(const std::string& mask, const std::string& id) {
    if (ActionFramer framer = gFramer.load()) {
        return framer("events", {{"-m", eventsOn(mask) ? "1" : "0"}}, id);
    }
    return frameOwn("Events", {{"EVENTMASK: ", mask}}, id);
}

enum class Role { Primary, Extra, Events };
enum class State { Down, Connecting, Replaying, Up };
enum class End { Answered, LinkDown, TooLarge, Deadline };

}  // namespace

class Session;

// A request from its submission to its Reply.
struct Pending {
    Request request;
    std::string id;
    ResultDone done;
    PendingAnswer answer;
    std::string response;  // Async: the Response block
    std::string event;     // Async: the OriginateResponse block
    net::TimerId deadline;
    Session* session = nullptr;  // where it is sent (or held until that session is up)
    bool sent = false;
    bool internal = false;       // the link's own (an events switch for watchers): no Reply
    std::int64_t sentAt = 0;
};

class ServerLink {
public:
    ServerLink(std::string name, std::string address, std::uint16_t port, LinkLogin configured, bool reconnect,
               std::function<void(bool)> settled);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    void start();
    void submit(Request request, ResultDone done);
    void close();
    bool up() const;
    LinkStatus status() const;
    std::uint64_t watch(EventSink sink, std::function<void()> ready);
    void takeWatchers(ServerLink& from);
    void unwatch(std::uint64_t id);

    // For the sessions.
    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    bool reconnect() const { return reconnect_ && !closed_; }
    LinkLogin replayLogin() const;
    std::string replayMask() const;
    void route(Session& session, const std::string& block);
    void routeOversized(Session& session, const std::string& head);
    void sessionUp(Session& session);
    void sessionLost(Session& session, const char* why, bool wasUp, bool steady);
    void sessionFailedFirst(Session& session);
    void sessionIdle(Session& session);
    void forgetSession(Session& session);
    void sessionSteady(Session& session);
    void noteState();

private:
    Session* primary() const { return sessions_.empty() ? nullptr : sessions_.front().get(); }
    Session* place(Pending& pending);
    Session* openSession(Role role);
    void send(Pending& pending, Session& session);
    void finish(Pending& pending, End end);
    void failSession(Session& session);
    void applyEffect(const Pending& pending, int status);
    void takeForAsync();
    void eventSessionQuiet();
    void switchEventsForWatchers(std::function<void()> ready = nullptr);
    void switchDone();
    Pending* enter(Request request, ResultDone done, bool internal);
    void sendInternal(Session& session, const std::string& action, ResultDone done = nullptr);
    void toWatchers(const std::string& block);
    void deliverUnasked(const std::string& block);
    void queueUnclaimed(const std::string& block);
    std::string takeUnclaimed();
    void reportDown(const char* why);

    const std::string name_;
    const std::string address_;
    const std::uint16_t port_;
    const LinkLogin configured_;
    const bool reconnect_;
    std::function<void(bool)> settled_;
    bool closed_ = false;
    bool everSettled_ = false;
    bool everUp_ = false;

    std::vector<std::unique_ptr<Session>> sessions_;  // [0]: the primary
    std::unique_ptr<Session> eventSession_;            // carries OriginateResponse for async originates
    std::unordered_map<std::string, std::unique_ptr<Pending>> waiting_;
    std::vector<Pending*> awaitingEvents_;  // async requests held until the event session is up
    std::size_t asyncWaiting_ = 0;          // async requests waiting for their outcome
    net::TimerId eventsIdle_;               // the event session closes after a quiet while

    std::deque<std::string> unclaimed_;
    std::size_t unclaimedBytes_ = 0;
    std::size_t droppedBlocks_ = 0;
    LinkLogin remembered_;  // from requests over the link

    std::map<std::uint64_t, EventSink> watchers_;
    bool eventsForWatchers_ = false;  // the primary has events on for the watchers alone
    int switchesInFlight_ = 0;        // switches sent and not answered yet
    std::vector<std::function<void()>> afterSwitch_;  // new watchers waiting for those answers

    bool announcePending_ = false;  // "up again" waits until the connection proves steady
    std::string state_ = "connecting";
    std::int64_t stateSince_ = 0;

    std::int64_t extraRefusedAt_ = 0;  // when the server last refused an extra session

    // Losses of connections that never came up, summed up once a minute.
    std::int64_t downReportAt_ = 0;
    std::size_t failuresSinceReport_ = 0;
};

// One manager session: a non-blocking socket on the loop with its block
// cutter, its write buffer, its replayed actions and its requests in flight.
class Session final : public net::IoTarget {
public:
    Session(ServerLink& link, Role role) : link_(link), role_(role), cutter_(linkSettings().maxReply) {
        pause_ = linkSettings().reconnectMs;
    }
    ~Session() override {
        cancelTimers();
        dropSocket();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Role role() const { return role_; }
    State state() const { return state_; }
    bool everUp() const { return everUp_; }
    std::size_t inFlight() const { return inFlight_.size(); }
    std::int64_t oldestSent() const { return inFlight_.empty() ? 0 : inFlight_.front().second; }
    std::vector<Pending*>& held() { return held_; }

    void connect() {
        cancelTimers();
        dropSocket();
        state_ = State::Connecting;
        link_.noteState();
        // A name is looked up away from the loop; the answer of a look-up
        // this session no longer waits for (closed, or connecting anew) is
        // dropped.
        lookup_ = std::make_shared<bool>(true);
        std::weak_ptr<bool> asked = lookup_;
        net::lookUpHost(link_.address(), [this, asked](bool found, std::uint32_t address, int error) {
            if (asked.expired()) return;
            lookup_.reset();
            if (!found) {
                logging::logMessage("Host ip find error. error code: " + text::toText(error), logging::INFO, 5);
                failedConnect();
                return;
            }
            connectTo(address);
        });
    }

    void connectTo(std::uint32_t address) {
        platform::SocketHandle s = platform::socketCreateTcp();
        if (s == platform::kInvalidSocket || !platform::socketSetNonBlocking(s)) {
            if (s != platform::kInvalidSocket) platform::socketClose(s);
            failedConnect();
            return;
        }
        socket_.reset(s);
        alive_ = std::make_shared<bool>(true);
        if (platform::socketConnect(s, address, link_.port())) {
            connected();
            return;
        }
        const platform::SocketCondition condition = platform::classifySocketError(platform::socketLastError());
        if (condition != platform::SocketCondition::InProgress && condition != platform::SocketCondition::Interrupted) {
            logging::logMessage("Connect to host failed (" + text::toText(platform::socketLastError()) + ").",
                                logging::INFO, 5);
            failedConnect();
            return;
        }
        net::watchSocket(s, this, false, true);
        watched_ = true;
        connectTimer_ = net::addTimer(linkSettings().connectLimitMs, [this] {
            connectTimer_ = net::TimerId();
            logging::logMessage("Connect to host timed out.", logging::INFO, 5);
            failedConnect();
        });
    }

    void onReady(unsigned events) override {
        if (state_ == State::Connecting) {
            const int error = platform::socketPendingError(socket_.get());
            if (error != 0) {
                logging::logMessage("Connect to host failed (" + text::toText(error) + ").", logging::INFO, 5);
                failedConnect();
                return;
            }
            if ((events & platform::kWritable) == 0) return;
            net::cancelTimer(connectTimer_);
            connected();
            return;
        }
        if ((events & platform::kWritable) != 0 && !flush()) return;
        if ((events & platform::kReadable) != 0) receive();
    }

    // Queues an action; it goes out at the end of the turn.
    void queue(const std::string& action, Pending* pending) {
        out_ += action;
        if (pending != nullptr) inFlight_.emplace_back(pending, net::loopNowMs());
        net::cancelTimer(idleTimer_);
        if (flushQueued_ || !alive_) return;
        flushQueued_ = true;
        std::weak_ptr<bool> alive = alive_;
        net::atTurnEnd([this, alive] {
            if (alive.expired()) return;
            flushQueued_ = false;
            flush();
        });
    }

    void answered(Pending* pending) {
        inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                       [pending](const std::pair<Pending*, std::int64_t>& p) { return p.first == pending; }),
                        inFlight_.end());
        if (inFlight_.empty() && role_ == Role::Extra && state_ == State::Up) armIdle();
    }

    // Fails the session for good: no reconnect (closing, replaced, idle).
    void shut() {
        cancelTimers();
        if (socket_.valid()) platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
        dropSocket();
        state_ = State::Down;
    }

    std::vector<Pending*> takeInFlight() {
        std::vector<Pending*> all;
        for (auto& entry : inFlight_) all.push_back(entry.first);
        inFlight_.clear();
        return all;
    }

    void replayLogin(const LinkLogin& login) {
        if (state_ != State::Up || login.user.empty()) return;
        const std::string id = makeActionId("Ast");
        replayIds_.push_back(id);
        queue(frameLogin(login, role_ != Role::Primary, id), nullptr);
    }

    bool steady() const { return steady_; }

    // Logs off (what the socket takes now) and closes: no reconnect.
    void logoffAndShut() {
        if (state_ == State::Up && socket_.valid()) {
            const std::string id = makeActionId("Ast");
            const ActionFramer framer = gFramer.load();
            const std::string action = framer != nullptr ? framer("logoff", {}, id) : frameOwn("Logoff", {}, id);
            platform::socketSend(socket_.get(), action.data(), action.size());
        }
        shut();
    }

    bool ownReplay(std::string_view id) const {
        return std::find(replayIds_.begin(), replayIds_.end(), id) != replayIds_.end();
    }

    void replayAnswered(const std::string& id, const std::string& block) {
        const bool accepted = text::equalsIgnoreCase(
            std::string(fieldValue(block, "Response:").value_or(std::string_view())), "Success");
        const bool login = !replayIds_.empty() && replayIds_.front() == id && replayLogin_;
        replayIds_.erase(std::remove(replayIds_.begin(), replayIds_.end(), id), replayIds_.end());
        if (login) replayLogin_ = false;
        if (!accepted) {
            logging::logMessage("Server " + link_.name() + " refused the " + (login ? "login" : "events switch") +
                                    " the link sent after connecting: " +
                                    std::string(fieldValue(block, "Message:").value_or(std::string_view())),
                                logging::WARNING, 0);
            if (login && role_ != Role::Primary) {
                // A server that takes no further session: the link works on those it has.
                lost("the server refused its login", false);
                return;
            }
        }
        if (login && accepted) steady_ = true;
        if (replayIds_.empty() && state_ == State::Replaying) becomeUp();
    }

private:
    void cancelTimers() {
        lookup_.reset();
        net::cancelTimer(connectTimer_);
        net::cancelTimer(replayTimer_);
        net::cancelTimer(reconnectTimer_);
        net::cancelTimer(idleTimer_);
        net::cancelTimer(steadyTimer_);
    }

    void dropSocket() {
        if (watched_) net::unwatchSocket(socket_.get());
        watched_ = false;
        socket_.reset();
        out_.clear();
        outStart_ = 0;
        alive_.reset();
        flushQueued_ = false;
    }

    void failedConnect() {
        dropSocket();
        net::cancelTimer(connectTimer_);
        state_ = State::Down;
        link_.sessionLost(*this, "cannot connect", false, false);
        if (!everUp_) link_.sessionFailedFirst(*this);
        scheduleReconnect();
    }

    void scheduleReconnect() {
        if (!link_.reconnect() || linkSettings().reconnectMs <= 0) return;
        if (role_ != Role::Primary && !everUp_) return;  // an extra session that never came up is not retried
        const int first = linkSettings().reconnectMs;
        const int pause = pause_ > 0 ? pause_ : first;
        pause_ = std::min(pause * 2, first * kReconnectGrowthLimit);
        reconnectTimer_ = net::addTimer(pause, [this] {
            reconnectTimer_ = net::TimerId();
            connect();
        });
    }

    void connected() {
        const platform::SocketHandle s = socket_.get();
        platform::socketSetKeepAlive(s);
        platform::socketSetNoDelay(s);
        if (!watched_) net::watchSocket(s, this, true, false);
        watched_ = true;
        net::updateSocket(s, true, false);
        cutter_.reset();
        connectedAt_ = net::loopNowMs();
        steady_ = false;
        replayIds_.clear();
        replayLogin_ = false;
        const LinkLogin login = link_.replayLogin();
        if (!login.user.empty()) {
            replayIds_.push_back(makeActionId("Ast"));
            replayLogin_ = true;
            queue(frameLogin(login, role_ != Role::Primary, replayIds_.back()), nullptr);
            if (role_ == Role::Primary) {
                const std::string mask = link_.replayMask();
                if (!mask.empty()) {
                    replayIds_.push_back(makeActionId("Ast"));
                    queue(frameEvents(mask, replayIds_.back()), nullptr);
                }
            } else if (role_ == Role::Events) {
                // Only the outcome of async originates reaches this session.
                replayIds_.push_back(makeActionId("Ast"));
                queue(frameOwn("Filter", {{"Operation: ", "Add"}, {"Filter: ", "Event: OriginateResponse"}},
                               replayIds_.back()),
                      nullptr);
                replayIds_.push_back(makeActionId("Ast"));
                queue(frameOwn("Events", {{"EventMask: ", "call"}}, replayIds_.back()), nullptr);
            }
        }
        // Without a login to replay, a connection that stays a while counts as up.
        steadyTimer_ = net::addTimer(static_cast<int>(kSteadyMs), [this] {
            steadyTimer_ = net::TimerId();
            steady_ = true;
            if (state_ == State::Up) link_.sessionSteady(*this);
        });
        if (replayIds_.empty()) {
            becomeUp();
            return;
        }
        state_ = State::Replaying;
        replayTimer_ = net::addTimer(linkSettings().serverWaitMs, [this] {
            replayTimer_ = net::TimerId();
            if (state_ == State::Replaying) lost("no answer to the login it sent after connecting", false);
        });
    }

    void becomeUp() {
        net::cancelTimer(replayTimer_);
        state_ = State::Up;
        everUp_ = true;
        if (steady_) pause_ = linkSettings().reconnectMs;
        link_.sessionUp(*this);
        if (inFlight_.empty() && role_ == Role::Extra) armIdle();
    }

    void armIdle() {
        net::cancelTimer(idleTimer_);
        idleTimer_ = net::addTimer(linkSettings().sessionIdleMs, [this] {
            idleTimer_ = net::TimerId();
            link_.sessionIdle(*this);  // may destroy this session
        });
    }

    // False when the session was lost.
    bool flush() {
        while (outStart_ < out_.size()) {
            const long sent = platform::socketSend(socket_.get(), out_.data() + outStart_, out_.size() - outStart_);
            if (sent > 0) {
                if (logging::logged(7)) {
                    logging::logMessage("Send data: send returned " + text::toText(static_cast<long long>(sent)),
                                        logging::INFO, 7);
                }
                outStart_ += static_cast<std::size_t>(sent);
                continue;
            }
            const platform::SocketCondition condition =
                sent < 0 ? platform::classifySocketError(platform::socketLastError()) : platform::SocketCondition::Other;
            if (condition == platform::SocketCondition::Interrupted) continue;
            if (condition == platform::SocketCondition::InProgress) break;
            lost("the server closed it or it broke", true);
            return false;
        }
        if (outStart_ == out_.size()) {
            if (!out_.empty()) logging::logMessage("Send all data", logging::INFO, 5);
            out_.clear();
            outStart_ = 0;
        }
        if (watched_) net::updateSocket(socket_.get(), true, outStart_ < out_.size());
        return true;
    }

    void receive() {
        static auto* buffer = new char[kReadSize];  // the loop thread's alone
        const long got = platform::socketReceiveNow(socket_.get(), buffer, kReadSize);
        if (got < 0) {
            const platform::SocketCondition condition = platform::classifySocketError(platform::socketLastError());
            if (condition == platform::SocketCondition::InProgress ||
                condition == platform::SocketCondition::Interrupted)
                return;
        }
        if (logging::logged(7)) {
            logging::logMessage("Read data: recv returned " + text::toText(static_cast<long long>(got)),
                                logging::INFO, 7);
        }
        if (got <= 0) {
            lost("the server closed it or it broke", true);
            return;
        }
        cutter_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        std::string block;
        const std::shared_ptr<bool> alive = alive_;
        for (;;) {
            const BlockCutter::Next next = cutter_.next(block);
            if (next == BlockCutter::Next::None) break;
            if (next == BlockCutter::Next::Oversized) {
                link_.routeOversized(*this, block);
            } else {
                link_.route(*this, block);
            }
            // Routing may end this session (an idle close never does; a refused login may).
            if (!socket_.valid() || !alive || alive_ != alive) break;
        }
    }

public:
    void lost(const char* why, bool fromSocket) {
        (void)fromSocket;
        const bool wasUp = state_ == State::Up || state_ == State::Replaying;
        const bool steady = steady_ || (connectedAt_ != 0 && net::loopNowMs() - connectedAt_ >= kSteadyMs);
        if (steady) pause_ = linkSettings().reconnectMs;
        cancelTimers();
        dropSocket();
        state_ = State::Down;
        replayIds_.clear();
        link_.sessionLost(*this, why, wasUp, steady);
        scheduleReconnect();
    }

private:
    ServerLink& link_;
    const Role role_;
    platform::UniqueSocket socket_;
    bool watched_ = false;
    State state_ = State::Down;
    bool everUp_ = false;
    bool steady_ = false;
    std::int64_t connectedAt_ = 0;
    int pause_ = 0;
    BlockCutter cutter_;
    std::string out_;
    std::size_t outStart_ = 0;
    bool flushQueued_ = false;
    std::shared_ptr<bool> lookup_;  // while a name is looked up for this session
    std::shared_ptr<bool> alive_;  // a new one per socket: turn-end flushes of an old one do nothing
    std::vector<std::string> replayIds_;
    bool replayLogin_ = false;
    std::deque<std::pair<Pending*, std::int64_t>> inFlight_;  // in send order, with their send times
    std::vector<Pending*> held_;
    net::TimerId connectTimer_;
    net::TimerId replayTimer_;
    net::TimerId reconnectTimer_;
    net::TimerId idleTimer_;
    net::TimerId steadyTimer_;
};

// A session that ends while its own code may be on the stack (the timer or
// the answer that ended it) is destroyed at the end of the turn.
namespace {
void deleteAtTurnEnd(std::unique_ptr<Session> session) {
    Session* raw = session.release();
    net::atTurnEnd([raw] { delete raw; });
}
}  // namespace

// ---- Settings --------------------------------------------------------------------

void setLinkSettings(const LinkSettings& settings) {
    gServerWaitMs = settings.serverWaitMs;
    gMaxReply = settings.maxReply;
    gReconnectMs = settings.reconnectMs;
    gMaxUnclaimed = settings.maxUnclaimed;
    gSessions = std::max(1, std::min(settings.sessions, kMaxSessions));
    gSessionIdleMs = settings.sessionIdleMs;
    gConnectLimitMs = settings.connectLimitMs;
}

LinkSettings linkSettings() {
    LinkSettings settings;
    settings.serverWaitMs = gServerWaitMs.load(std::memory_order_relaxed);
    settings.maxReply = gMaxReply.load(std::memory_order_relaxed);
    settings.reconnectMs = gReconnectMs.load(std::memory_order_relaxed);
    settings.maxUnclaimed = gMaxUnclaimed.load(std::memory_order_relaxed);
    settings.sessions = gSessions.load(std::memory_order_relaxed);
    settings.sessionIdleMs = gSessionIdleMs.load(std::memory_order_relaxed);
    settings.connectLimitMs = gConnectLimitMs.load(std::memory_order_relaxed);
    return settings;
}

void setServerWaitMs(int ms) { gServerWaitMs = ms > 0 ? ms : LinkSettings().serverWaitMs; }
int serverWaitMs() { return linkSettings().serverWaitMs; }
void setServerSessions(int count) { gSessions = std::max(1, std::min(count, kMaxSessions)); }
void setServerSessionIdleMs(int ms) { gSessionIdleMs = ms > 0 ? ms : LinkSettings().sessionIdleMs; }
void setActionFramer(ActionFramer framer) { gFramer = framer; }

// ---- The link ------------------------------------------------------------------------

ServerLink::ServerLink(std::string name, std::string address, std::uint16_t port, LinkLogin configured,
                       bool reconnect, std::function<void(bool)> settled)
    : name_(std::move(name)),
      address_(std::move(address)),
      port_(port),
      configured_(std::move(configured)),
      reconnect_(reconnect),
      settled_(std::move(settled)) {
    stateSince_ = platform::secondsNow();
}

// A link let go without closing still ends its requests and timers first.
ServerLink::~ServerLink() { close(); }

void ServerLink::start() {
    sessions_.push_back(std::make_unique<Session>(*this, Role::Primary));
    sessions_.front()->connect();
}

LinkLogin ServerLink::replayLogin() const {
    LinkLogin login = remembered_.user.empty() ? configured_ : remembered_;
    login.eventMask.clear();
    return login;
}

std::string ServerLink::replayMask() const {
    if (!watchers_.empty()) return "ON";
    return remembered_.eventMask.empty() ? configured_.eventMask : remembered_.eventMask;
}

bool ServerLink::up() const {
    if (closed_) return false;
    for (const auto& session : sessions_) {
        if (session->state() == State::Up) return true;
    }
    return false;
}

void ServerLink::noteState() {
    std::string now = "down";
    if (up()) {
        now = "up";
    } else {
        for (const auto& session : sessions_) {
            if (session->state() == State::Connecting || session->state() == State::Replaying) now = "connecting";
        }
    }
    if (closed_) now = "down";
    if (now != state_) {
        state_ = now;
        stateSince_ = platform::secondsNow();
    }
}

LinkStatus ServerLink::status() const {
    LinkStatus status;
    status.name = name_;
    status.address = address_;
    status.port = port_;
    status.state = state_;
    status.sinceSeconds = stateSince_;
    status.user = replayLogin().user;
    const std::string mask = remembered_.eventMask.empty() ? configured_.eventMask : remembered_.eventMask;
    status.events = mask.empty() ? "" : eventsOn(mask) ? "on" : "off";
    status.inFlight = waiting_.size();
    for (const auto& session : sessions_) status.sessions += session->state() == State::Up ? 1 : 0;
    status.watchers = watchers_.size();
    return status;
}

// Where a request goes: a session with nothing in flight, else one whose
// requests in flight are all young, else a new session, else the least busy.
Session* ServerLink::place(Pending& pending) {
    Session* first = primary();
    if (first == nullptr) return nullptr;
    const bool primaryOnly = pending.request.effect != LinkEffect::None;
    if (primaryOnly) return first->state() == State::Down ? nullptr : first;
    std::vector<Session*> up;
    for (const auto& session : sessions_) {
        if (session->state() == State::Up) up.push_back(session.get());
    }
    if (up.empty()) {
        // Only a link that is still making its first connection holds requests.
        return !everSettled_ && first->state() != State::Down ? first : nullptr;
    }
    for (Session* session : up) {
        if (session->inFlight() == 0 && session->held().empty()) return session;
    }
    const std::int64_t now = net::loopNowMs();
    for (Session* session : up) {
        if (session->held().empty() && now - session->oldestSent() < kYoungMs) return session;
    }
    // A session already opening takes what waits for it.
    for (const auto& session : sessions_) {
        if (session->state() == State::Connecting || session->state() == State::Replaying) {
            if (session->role() == Role::Extra && session->held().empty()) return session.get();
        }
    }
    const bool refusedLately = extraRefusedAt_ != 0 && now - extraRefusedAt_ < kRefusedRestMs;
    // The event session (async originates) counts while it is open.
    const std::size_t open = sessions_.size() + (eventSession_ ? 1 : 0);
    if (static_cast<int>(open) < linkSettings().sessions && !refusedLately) {
        if (Session* opened = openSession(Role::Extra)) return opened;
    }
    Session* best = up.front();
    for (Session* session : up) {
        if (session->inFlight() + session->held().size() < best->inFlight() + best->held().size()) best = session;
    }
    return best;
}

Session* ServerLink::openSession(Role role) {
    auto session = std::make_unique<Session>(*this, role);
    Session* raw = session.get();
    if (role == Role::Events) {
        eventSession_ = std::move(session);
    } else {
        sessions_.push_back(std::move(session));
    }
    raw->connect();
    // A connect that failed at once leaves the session down.
    if (raw->state() == State::Down) return nullptr;
    return raw;
}

// Enters a request in the table, its deadline set; null (the link-down Reply
// given) when the link is closed or its ActionID is missing or taken.
Pending* ServerLink::enter(Request request, ResultDone done, bool internal) {
    auto pending = std::make_unique<Pending>();
    pending->id = actionIdOf(request.action);
    pending->request = std::move(request);
    pending->done = std::move(done);
    pending->internal = internal;
    pending->answer.actionId = pending->id;
    pending->answer.list = pending->request.kind == AnswerKind::List;
    if (closed_ || pending->id.empty() || waiting_.count(pending->id) != 0) {
        ActionResult result;
        result.status = -1;
        result.text = kLinkDownReply;
        if (pending->done) pending->done(std::move(result));
        return nullptr;
    }
    Pending& p = *pending;
    waiting_[p.id] = std::move(pending);
    const int wait = linkSettings().serverWaitMs + p.request.extraWaitMs;
    const std::string id = p.id;
    p.deadline = net::addTimer(wait, [this, id] {
        auto it = waiting_.find(id);
        if (it == waiting_.end()) return;
        it->second->deadline = net::TimerId();
        finish(*it->second, End::Deadline);
    });
    return &p;
}

void ServerLink::submit(Request request, ResultDone done) {
    Pending* entered = enter(std::move(request), std::move(done), false);
    if (entered == nullptr) return;
    Pending& p = *entered;
    if (p.request.kind == AnswerKind::Async) {
        ++asyncWaiting_;
        net::cancelTimer(eventsIdle_);
        // Its outcome comes as an event: the event session must be up first.
        if (!eventSession_ || eventSession_->state() == State::Down) {
            if (!eventSession_ || !eventSession_->everUp()) {
                eventSession_.reset();
                openSession(Role::Events);
            }
        }
        if (eventSession_ && eventSession_->state() != State::Up && eventSession_->state() != State::Down) {
            awaitingEvents_.push_back(&p);
            return;
        }
    }
    Session* session = place(p);
    if (session == nullptr) {
        finish(p, End::LinkDown);
        return;
    }
    send(p, *session);
}

void ServerLink::send(Pending& pending, Session& session) {
    pending.session = &session;
    if (session.state() != State::Up) {
        session.held().push_back(&pending);
        return;
    }
    pending.sent = true;
    pending.sentAt = net::loopNowMs();
    session.queue(pending.request.action, &pending);
}

void ServerLink::takeForAsync() {
    std::vector<Pending*> waiting;
    waiting.swap(awaitingEvents_);
    for (Pending* pending : waiting) {
        Session* session = place(*pending);
        if (session == nullptr) {
            finish(*pending, End::LinkDown);
        } else {
            send(*pending, *session);
        }
    }
}

void ServerLink::sessionUp(Session& session) {
    if (&session == eventSession_.get()) {
        takeForAsync();
        return;
    }
    if (&session == primary()) {
        const bool first = !everSettled_;
        everSettled_ = true;
        if (!everUp_) {
            everUp_ = true;
            announcePending_ = false;
            downReportAt_ = 0;
            logging::logMessage("Connected to server " + name_, logging::SUCCESS, 0);
        } else if (session.steady()) {
            sessionSteady(session);
        } else {
            announcePending_ = true;
        }
        if (first && settled_) {
            auto settled = std::move(settled_);
            settled_ = nullptr;
            settled(true);
        }
    }
    noteState();
    std::vector<Pending*> held;
    held.swap(session.held());
    for (Pending* pending : held) send(*pending, session);
}

void ServerLink::sessionFailedFirst(Session& session) {
    if (&session == primary() && !everSettled_) {
        everSettled_ = true;
        if (settled_) {
            auto settled = std::move(settled_);
            settled_ = nullptr;
            settled(false);
        }
    }
}

void ServerLink::sessionLost(Session& session, const char* why, bool wasUp, bool steady) {
    // An extra session the server would not take: none is opened for a while.
    const bool refused = &session != primary() && &session != eventSession_.get() && !session.everUp();
    if (refused) extraRefusedAt_ = net::loopNowMs();
    // Its requests in flight end with the link-down Reply; those it held
    // move to a session that is up, or end too.
    std::vector<Pending*> failed = session.takeInFlight();
    std::vector<Pending*> held;
    held.swap(session.held());
    for (Pending* pending : failed) finish(*pending, End::LinkDown);
    noteState();
    for (Pending* pending : held) {
        pending->session = nullptr;
        Session* other = place(*pending);
        if (other == nullptr || other == &session) {
            finish(*pending, End::LinkDown);
        } else {
            send(*pending, *other);
        }
    }
    if (&session == eventSession_.get()) {
        takeForAsync();  // they go without the event session; their outcome may not come
        return;
    }
    if (&session != primary()) {
        if (wasUp && session.everUp()) {
            logging::logMessage("Lost a session to server " + name_ + " (" + why + ")", logging::WARNING, 0);
        }
        // A session the server would not take goes; the link works on those it has.
        if (refused) forgetSession(session);
        return;
    }
    if (closed_) return;
    if (wasUp && steady) {
        std::string what = "Lost the link to server " + name_ + " (" + why + ")";
        if (reconnect()) what += "; connecting again";
        logging::logMessage(what, logging::WARNING, 0);
        downReportAt_ = net::loopNowMs();
        failuresSinceReport_ = 0;
        return;
    }
    reportDown(why);
}

// A server that keeps failing (refusing, or closing at once) gets one
// WARNING, then one a minute with the count.
void ServerLink::reportDown(const char* why) {
    ++failuresSinceReport_;
    const std::int64_t now = net::loopNowMs();
    if (downReportAt_ != 0 && now - downReportAt_ < kDownReportMs) return;
    if (downReportAt_ == 0 && !everSettled_) {
        downReportAt_ = now;  // the first connect's failure is told by whoever opened the link
        failuresSinceReport_ = 0;
        return;
    }
    std::string what = downReportAt_ == 0 ? "Lost the link to server " + name_ + " (" + why + ")"
                                           : "The link to server " + name_ + " is still down: " +
                                                 countText(failuresSinceReport_) + " failed connection(s) in the last minute";
    if (reconnect() && linkSettings().reconnectMs > 0) what += "; connecting again";
    logging::logMessage(what, logging::WARNING, 0);
    downReportAt_ = now;
    failuresSinceReport_ = 0;
}

void ServerLink::sessionSteady(Session& session) {
    if (&session != primary()) return;
    if (announcePending_ || session.steady()) {
        if (announcePending_ || downReportAt_ != 0) {
            logging::logMessage("The link to server " + name_ + " is up again", logging::SUCCESS, 0);
        }
        announcePending_ = false;
        downReportAt_ = 0;
        failuresSinceReport_ = 0;
    }
}

// With no async request waiting, the event session closes after
// server_session_idle, like an extra session.
void ServerLink::eventSessionQuiet() {
    if (asyncWaiting_ != 0 || !eventSession_ || closed_) return;
    net::cancelTimer(eventsIdle_);
    eventsIdle_ = net::addTimer(linkSettings().sessionIdleMs, [this] {
        eventsIdle_ = net::TimerId();
        if (asyncWaiting_ != 0 || !eventSession_) return;
        eventSession_->shut();
        deleteAtTurnEnd(std::move(eventSession_));
    });
}

void ServerLink::sessionIdle(Session& session) {
    if (&session == primary() || session.inFlight() != 0 || !session.held().empty()) return;
    forgetSession(session);
}

void ServerLink::forgetSession(Session& session) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->get() == &session) {
            std::unique_ptr<Session> gone = std::move(*it);
            sessions_.erase(it);
            gone->shut();
            deleteAtTurnEnd(std::move(gone));
            return;
        }
    }
}

void ServerLink::finish(Pending& pending, End end) {
    net::cancelTimer(pending.deadline);
    if (pending.session != nullptr) {
        if (pending.sent) {
            pending.session->answered(&pending);
        } else {
            auto& held = pending.session->held();
            held.erase(std::remove(held.begin(), held.end(), &pending), held.end());
        }
    }
    awaitingEvents_.erase(std::remove(awaitingEvents_.begin(), awaitingEvents_.end(), &pending),
                          awaitingEvents_.end());
    auto it = waiting_.find(pending.id);
    if (it == waiting_.end()) return;
    std::unique_ptr<Pending> own = std::move(it->second);
    waiting_.erase(it);
    if (own->request.kind == AnswerKind::Async) {
        --asyncWaiting_;
        eventSessionQuiet();
    }

    ActionResult result;
    std::string answer;
    if (own->request.kind == AnswerKind::Async) {
        answer = own->response + own->event;
    } else {
        answer = std::move(own->answer.collected);
    }
    if (end == End::Answered || (end == End::Deadline && !answer.empty())) {
        readResponse(answer, result);
    } else if (end == End::Deadline) {
        readResponse(std::string(), result);  // logs that nothing came
        result.text = kNoResponseReply;
    } else {
        result.status = -1;
        result.text = end == End::TooLarge ? kReplyTooLargeReply : kLinkDownReply;
    }
    if (own->sent && (end == End::Answered || own->request.effect == LinkEffect::Logoff)) {
        applyEffect(*own, result.status);
    }
    if (own->internal) {
        if (own->done) own->done(std::move(result));
        return;
    }
    // Blocks of no request go ahead of this Reply.
    const std::string ahead = takeUnclaimed();
    if (!ahead.empty()) result.text.insert(0, ahead);
    if (own->done) own->done(std::move(result));
}

// What the link replays after a reconnect follows what went over it.
void ServerLink::applyEffect(const Pending& pending, int status) {
    switch (pending.request.effect) {
        case LinkEffect::None:
            return;
        case LinkEffect::Logoff: {
            remembered_ = LinkLogin();
            // Every other session logs off too and closes.
            std::vector<std::unique_ptr<Session>> others;
            for (std::size_t i = 1; i < sessions_.size(); ++i) others.push_back(std::move(sessions_[i]));
            if (!sessions_.empty()) sessions_.resize(1);
            if (eventSession_) others.push_back(std::move(eventSession_));
            for (auto& other : others) {
                std::vector<Pending*> failed = other->takeInFlight();
                for (Pending* p : failed) finish(*p, End::LinkDown);
                other->logoffAndShut();
                deleteAtTurnEnd(std::move(other));
            }
            noteState();
            return;
        }
        case LinkEffect::Login:
            if (status != 1) return;
            remembered_.user = pending.request.login.user;
            remembered_.secret = pending.request.login.secret;
            for (std::size_t i = 1; i < sessions_.size(); ++i) sessions_[i]->replayLogin(remembered_);
            if (eventSession_) eventSession_->replayLogin(remembered_);
            return;
        case LinkEffect::Events:
            if (status != 1) return;
            remembered_.eventMask = pending.request.login.eventMask;
            // The watchers keep their events whatever the switch says.
            if (!watchers_.empty() && !eventsOn(remembered_.eventMask)) {
                eventsForWatchers_ = false;
                switchEventsForWatchers();
            }
            return;
    }
}

void ServerLink::sendInternal(Session& session, const std::string& action, ResultDone done) {
    Request request;
    request.action = action;
    if (Pending* pending = enter(std::move(request), std::move(done), true)) send(*pending, session);
}

// While someone watches, the primary session has events on; when nobody
// does, they go back to what the operator set.
// ready runs once the server has the events as wanted: at once, or when the
// switch sent for them (or one already on its way) is answered.
void ServerLink::switchEventsForWatchers(std::function<void()> ready) {
    if (ready) afterSwitch_.push_back(std::move(ready));
    Session* first = primary();
    const std::string operatorMask = remembered_.eventMask.empty() ? configured_.eventMask : remembered_.eventMask;
    // Unknown (never switched): the server's own default after a login is on.
    const bool operatorOn = operatorMask.empty() || eventsOn(operatorMask);
    const bool want = !watchers_.empty() && !operatorOn;
    if (want != eventsForWatchers_) {
        eventsForWatchers_ = want;
        // Not up: the replay after the connect switches them.
        if (first != nullptr && first->state() == State::Up) {
            ++switchesInFlight_;
            sendInternal(*first, frameEvents(want ? "ON" : operatorMask, makeActionId("Ast")),
                         [this](const ActionResult&) {
                             --switchesInFlight_;
                             switchDone();
                         });
            return;
        }
    }
    switchDone();
}

// The watchers that wait run once no switch is on its way.
void ServerLink::switchDone() {
    if (switchesInFlight_ != 0) return;
    std::vector<std::function<void()>> waiting;
    waiting.swap(afterSwitch_);
    for (auto& ready : waiting) ready();
}

std::uint64_t ServerLink::watch(EventSink sink, std::function<void()> ready) {
    // Numbers are unique across links: watches move to a link that replaces one.
    static std::uint64_t lastWatch = 0;
    const std::uint64_t id = ++lastWatch;
    watchers_.emplace(id, std::move(sink));
    switchEventsForWatchers(std::move(ready));
    return id;
}

void ServerLink::takeWatchers(ServerLink& from) {
    for (auto& entry : from.watchers_) watchers_.emplace(entry.first, std::move(entry.second));
    from.watchers_.clear();
    switchEventsForWatchers();
}

void ServerLink::unwatch(std::uint64_t id) {
    if (watchers_.erase(id) == 0) return;
    switchEventsForWatchers();
}

void ServerLink::toWatchers(const std::string& block) {
    // A watcher may leave while this runs: walk a copy of the numbers.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : watchers_) ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        auto it = watchers_.find(id);
        if (it != watchers_.end()) it->second(block);
    }
}

void ServerLink::deliverUnasked(const std::string& block) {
    if (isEvent(block)) {
        toWatchers(block);
        // Events that come only because someone watches go to no Reply.
        if (eventsForWatchers_) return;
    }
    queueUnclaimed(block);
}

void ServerLink::route(Session& session, const std::string& block) {
    const std::string_view id = blockActionId(block);
    if (id.empty()) {
        if (&session == primary()) deliverUnasked(block);
        return;
    }
    if (session.ownReplay(id)) {
        if (isResponse(block)) session.replayAnswered(std::string(id), block);
        return;
    }
    auto it = waiting_.find(std::string(id));
    if (it == waiting_.end()) {
        if (&session == primary() && isEvent(block) && !isResponse(block)) {
            // Another client's event that carries its own ActionID.
            toWatchers(block);
            return;
        }
        if (logging::logged(kDetail)) {
            logging::logMessage("Dropped a block from server " + name_ + " for ActionID " + std::string(id) +
                                    ": no request waits for it",
                                logging::INFO, kDetail);
        }
        return;
    }
    Pending& pending = *it->second;
    const std::size_t size = pending.answer.collected.size() + pending.response.size() + pending.event.size();
    if (size + block.size() > linkSettings().maxReply) {
        finish(pending, End::TooLarge);
        return;
    }
    if (pending.request.kind == AnswerKind::Async) {
        if (isResponse(block) && pending.response.empty()) {
            pending.response = block;
            const bool accepted = text::equalsIgnoreCase(
                std::string(fieldValue(block, "Response:").value_or(std::string_view())), "Success");
            if (!accepted) {
                finish(pending, End::Answered);
                return;
            }
        } else if (firstLine(block) == "Event: OriginateResponse" && pending.event.empty()) {
            pending.event = block;
        }
        if (!pending.response.empty() && !pending.event.empty()) finish(pending, End::Answered);
        return;
    }
    if (takeBlock(pending.answer, block)) finish(pending, End::Answered);
}

void ServerLink::routeOversized(Session& session, const std::string& head) {
    (void)session;
    logging::logMessage("Server " + name_ + " sent a block larger than server_max_reply; it was skipped",
                        logging::WARNING, 0);
    const std::string id(blockActionId(head));
    auto it = waiting_.find(id);
    if (id.empty() || it == waiting_.end()) return;
    finish(*it->second, End::TooLarge);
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
    if (unclaimed_.empty() && droppedBlocks_ == 0) return std::string();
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

void ServerLink::close() {
    if (closed_) return;
    closed_ = true;
    net::cancelTimer(eventsIdle_);
    std::vector<Pending*> all;
    for (auto& entry : waiting_) all.push_back(entry.second.get());
    for (Pending* pending : all) finish(*pending, End::LinkDown);
    for (auto& session : sessions_) session->shut();
    if (eventSession_) eventSession_->shut();
    watchers_.clear();
    noteState();
    if (settled_) {
        auto settled = std::move(settled_);
        settled_ = nullptr;
        settled(false);
    }
}

// ---- The free functions ------------------------------------------------------------

LinkRef openLink(const std::string& name, const std::string& address, std::uint16_t port,
                 const LinkLogin& configured, bool reconnect, std::function<void(bool up)> settled) {
    // The last holder may be another thread: the link goes on the loop thread.
    LinkRef link(new ServerLink(name, address, port, configured, reconnect, std::move(settled)), [](ServerLink* gone) {
        if (net::onLoopThread() || !net::post([gone] { delete gone; })) delete gone;
    });
    link->start();
    return link;
}

void submit(ServerLink& link, Request request, ResultDone done) { link.submit(std::move(request), std::move(done)); }

void closeLink(ServerLink& link) {
    net::runOnLoop([&link] { link.close(); });
}

bool linkUp(const ServerLink& link) {
    if (net::onLoopThread() || !net::loopRunning()) return link.up();
    bool up = false;
    net::runOnLoop([&link, &up] { up = link.up(); });
    return up;
}
LinkStatus linkStatus(const ServerLink& link) { return link.status(); }
std::uint64_t watchEvents(ServerLink& link, EventSink sink, std::function<void()> ready) {
    return link.watch(std::move(sink), std::move(ready));
}
void unwatchEvents(ServerLink& link, std::uint64_t watch) { link.unwatch(watch); }
void moveWatchers(ServerLink& from, ServerLink& to) {
    if (&from != &to) to.takeWatchers(from);
}

void runAction(const std::string& action, ActionResult& result, ServerLink& link, bool waitForList) {
    Request request;
    request.action = action;
    request.kind = waitForList ? AnswerKind::List : AnswerKind::Plain;
    auto answer = std::make_shared<ActionResult>();
    const bool answered = net::runOnLoopUntilDone([&link, request, answer](const net::Task& finished) {
        submit(link, request, [answer, finished](ActionResult got) {
            *answer = std::move(got);
            finished();
        });
    });
    if (answered) {
        result = std::move(*answer);
    } else {
        result.status = -1;
        result.text = kLinkDownReply;
    }
}

}  // namespace ami
