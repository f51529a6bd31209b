#include "ami/link.h"

#include <algorithm>
#include <utility>

#include "ami/exchange.h"
#include "ami/link_impl.h"
#include "log/log.h"
#include "net/loop.h"
#include "text/text.h"

namespace ami {

const char* const kLinkDownReply = "Response:Failure\r\nMessage:server link is down.\r\n\r\n";
const char* const kNoResponseReply = "Response:Failure\r\nMessage:no response from server.\r\n\r\n";
const char* const kReplyTooLargeReply = "Response:Failure\r\nMessage:server reply is too large.\r\n\r\n";

namespace {

// Blocks that reach nobody are logged at this detail level.
constexpr int kDetail = 5;
// After the server refused an extra session, none is opened for this long.
constexpr std::int64_t kRefusedRestMs = std::int64_t{60} * 1000;


std::string countText(std::size_t n) { return text::toText(static_cast<unsigned long long>(n)); }

bool isEvent(std::string_view block) { return firstLine(block).substr(0, 6) == "Event:"; }


void addReplay(Replay& replay, std::string action, std::string id) {
    replay.actions.push_back(std::move(action));
    replay.ids.push_back(std::move(id));
}

}  // namespace

// ---- The link ------------------------------------------------------------------------

ServerLink::ServerLink(net::Loop& loop, std::string name, std::string address, std::uint16_t port, LinkLogin configured,
                       bool reconnect, std::function<void(bool)> settled, const LinkSettings& settings)
    : loop_(loop),
      name_(std::move(name)),
      address_(std::move(address)),
      port_(port),
      configured_(std::move(configured)),
      reconnect_(reconnect),
      settings_(settings),
      settled_(std::move(settled)),
      actionIds_(settings.actionIds ? settings.actionIds : std::make_shared<ActionIds>()),
      unclaimed_(settings.maxUnclaimed) {
    stateSince_ = platform::secondsNow();
}

// A link let go without closing still ends its requests and timers first.
ServerLink::~ServerLink() { close(); }

std::string ServerLink::frame(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                              const std::string& id) const {
    return settings_.framer != nullptr ? settings_.framer(word, options, id) : frameOwnAction(word, options, id);
}

std::string ServerLink::loginAction(const LinkLogin& login, bool eventsOff, const std::string& id) const {
    std::vector<std::pair<const char*, std::string>> options{{"-u", login.user}, {"-p", login.secret}};
    if (eventsOff) options.emplace_back("-events", "off");
    return frame("login", options, id);
}

std::shared_ptr<Session> ServerLink::makeSession(Role role) {
    SessionSettings s;
    s.reconnectMs = settings_.reconnectMs;
    s.replayWaitMs = settings_.serverWaitMs;
    s.idleMs = settings_.sessionIdleMs;
    s.connectLimitMs = settings_.connectLimitMs;
    s.maxBlock = settings_.maxReply;
    return std::make_shared<Session>(loop_, *this, role, ++lastSession_, s);
}

void ServerLink::start() {
    sessions_.push_back(makeSession(Role::Primary));
    sessions_.front()->connect();
}

Session* ServerLink::findSession(std::uint64_t id) const {
    if (id == 0) return nullptr;
    for (const auto& session : sessions_) {
        if (session->id() == id) return session.get();
    }
    if (outcomeSession_ && outcomeSession_->id() == id) return outcomeSession_.get();
    return nullptr;
}

LinkLogin ServerLink::replayLogin() const {
    LinkLogin login = remembered_.user.empty() ? configured_ : remembered_;
    login.eventMask.clear();
    return login;
}

std::string ServerLink::operatorMask() const {
    return remembered_.eventMask.empty() ? configured_.eventMask : remembered_.eventMask;
}

Replay ServerLink::replayFor(const Session& session) {
    Replay replay;
    const LinkLogin login = replayLogin();
    if (login.user.empty()) return replay;
    replay.login = true;
    const bool isPrimary = session.role() == Role::Primary;
    const bool watched = !watchers_.empty() || watchersComing_;
    const std::string mask = !isPrimary ? std::string() : watched ? std::string("ON") : operatorMask();
    // A session whose events are to be off logs in with them off: the server
    // would push events between the login and the switch otherwise.
    const bool eventsOff = !isPrimary || (!mask.empty() && !eventMaskOn(mask));
    std::string id = nextId();
    addReplay(replay, loginAction(login, eventsOff, id), id);
    if (session.role() == Role::Events) {
        Replay outcome = outcomeReplay();
        for (std::size_t i = 0; i < outcome.actions.size(); ++i) addReplay(replay, outcome.actions[i], outcome.ids[i]);
    } else if (isPrimary) {
        // Watchers still to come find their events on, switched for them.
        if (watchersComing_ && watchers_.empty()) {
            watchers_.switchedOn = !operatorMask().empty() && !eventMaskOn(operatorMask());
        }
        if (!mask.empty()) {
            id = nextId();
            addReplay(replay, frame("events", {{"-m", eventMaskOn(mask) ? "1" : "0"}}, id), id);
        }
    }
    return replay;
}

Session* ServerLink::place(const Pending& pending) {
    PlacementAsk ask;
    ask.primaryOnly = pending.request.effect != LinkEffect::None;
    ask.maxSessions = settings_.sessions;
    // Twice at most: a new extra session that fails at once is asked without.
    for (int round = 0; round < 2; ++round) {
        if (closed_ || sessions_.empty()) return nullptr;
        std::vector<SessionView>& views = placementViews_;  // kept: no allocation per request
        views.clear();
        for (const auto& session : sessions_) {
            views.push_back(SessionView{session->role(), session->state(), session->inFlight(),
                                        session->held().size(), session->oldestSent()});
        }
        ask.everSettled = everSettled_;
        ask.now = net::loopNowMs();
        ask.refusedLately = round > 0 || (extraRefusedAt_ != 0 && ask.now - extraRefusedAt_ < kRefusedRestMs);
        // The outcome session counts while it is open.
        ask.openSessions = sessions_.size() + (outcomeSession_ ? 1 : 0);
        const Placement placement = placeRequest(views, ask);
        if (placement.kind == Placement::Kind::Use && placement.index < sessions_.size()) {
            return sessions_[placement.index].get();
        }
        if (placement.kind != Placement::Kind::OpenExtra) return nullptr;
        std::shared_ptr<Session> opened = makeSession(Role::Extra);
        sessions_.push_back(opened);
        opened->connect();
        // A connect that failed at once has already left the list.
        if (!opened->shutDown() && opened->state() != State::Down) return opened.get();
    }
    return nullptr;
}

namespace {

void deliver(const ResultTarget& target, const ResultDone& done, ActionResult& result) {
    if (target.call != nullptr) {
        target.call(target, result);
    } else if (done) {
        done(std::move(result));
    }
}

}  // namespace

Pending* ServerLink::enter(Request request, const ResultTarget& target, ResultDone done, bool internal) {
    const std::int64_t due = net::loopNowMs() + settings_.serverWaitMs + request.extraWaitMs;
    Pending* pending = closed_ ? nullptr : requests_.enter(std::move(request), internal, due);
    if (pending == nullptr) {
        // The link is closed, or the ActionID is missing or taken.
        ActionResult result;
        result.status = -1;
        result.text = kLinkDownReply;
        result.server = name_;
        deliver(target, done, result);
        return nullptr;
    }
    pending->target = target;
    pending->done = std::move(done);
    armDeadline(due);
    return pending;
}

void ServerLink::armDeadline(std::int64_t due) {
    if (deadlineTimer_.armed() && deadlineTimer_.due <= due) return;
    net::cancelTimer(loop_, deadlineTimer_);
    const std::int64_t wait = due - net::loopNowMs();
    deadlineTimer_ = net::addTimer(loop_, wait > 0 ? static_cast<int>(wait) : 0,
                                   whileAlive(weak_from_this(), [](ServerLink& link) {
                                       link.deadlineTimer_ = net::TimerId();
                                       link.deadlinesDue();
                                   }));
}

void ServerLink::deadlinesDue() {
    const std::int64_t now = net::loopNowMs();
    while (const RequestHandle handle = requests_.expired(now)) finish(handle, End::Deadline);
    const std::int64_t next = requests_.earliestDue();
    if (next != 0 && !closed_) armDeadline(next);
}

void ServerLink::submit(Request request, const ResultTarget& target, ResultDone done) {
    Pending* pending = enter(std::move(request), target, std::move(done), false);
    if (pending == nullptr) return;
    if (pending->request.kind == AnswerKind::Async) {
        submitAsync(*pending);
        return;
    }
    Session* session = place(*pending);
    if (session == nullptr) {
        finish(pending->handle, End::LinkDown);
        return;
    }
    send(*pending, *session);
}

void ServerLink::send(Pending& pending, Session& session) {
    pending.session = session.id();
    if (session.state() != State::Up) {
        session.held().push_back(pending.handle);
        return;
    }
    pending.sent = true;
    pending.sentUs = net::loopWokeUs(loop_);
    ++actionsSent_;
    session.queue(pending.request.action, pending.handle);
}

void ServerLink::sessionUp(Session& session) {
    const LinkRef keep = weak_from_this().lock();
    if (&session == outcomeSession_.get()) {
        sendAwaitingOutcome();
        return;
    }
    if (&session == primary()) {
        const bool first = !everSettled_;
        everSettled_ = true;
        if (!everUp_) {
            everUp_ = true;
            announcePending_ = false;
            downReportAt_ = 0;
            logging::logMessage("Connected to server " + label(), logging::SUCCESS, 0);
        } else if (session.steady()) {
            ++reconnects_;
            sessionSteady(session);
        } else {
            ++reconnects_;
            announcePending_ = true;
        }
        if (first) settle(true);
    }
    noteState();
    for (RequestHandle handle : session.takeHeld()) {
        if (Pending* pending = requests_.find(handle)) send(*pending, session);
    }
}

void ServerLink::settle(bool up) {
    if (!settled_) return;
    auto settled = std::move(settled_);
    settled_ = nullptr;
    settled(up);
}

void ServerLink::sessionFailedFirst(Session& session) {
    if (&session != primary() || everSettled_) return;
    const LinkRef keep = weak_from_this().lock();
    everSettled_ = true;
    settle(false);
}

void ServerLink::retire(std::shared_ptr<Session> session, bool moveHeld) {
    if (!session) return;
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    if (session == outcomeSession_) outcomeSession_.reset();
    const std::vector<RequestHandle> failed = session->takeInFlight();
    const std::vector<RequestHandle> held = session->takeHeld();
    session->shut();
    endAll(failed, End::LinkDown);
    placeAgain(held, session.get(), moveHeld);
    noteState();
    // Freed after the turn: its own code may be on the stack.
    net::atTurnEnd(loop_, [kept = std::move(session)] {});
}

void ServerLink::sessionLost(Session& session, const char* why, bool wasUp, bool steady) {
    const LinkRef keep = weak_from_this().lock();
    const bool isPrimary = &session == primary();
    const bool isOutcome = &session == outcomeSession_.get();
    // An extra session the server would not take: none is opened for a while.
    const bool refused = !isPrimary && !isOutcome && !session.everUp();
    if (refused) extraRefusedAt_ = net::loopNowMs();
    // Its requests in flight end with the link-down Reply; those it held
    // move to a session that is up, or end too.
    const std::vector<RequestHandle> failed = session.takeInFlight();
    const std::vector<RequestHandle> held = session.takeHeld();
    endAll(failed, End::LinkDown);
    noteState();
    placeAgain(held, &session, true);
    if (closed_ || session.shutDown()) return;
    if (isOutcome) {
        sendAwaitingOutcome();
        return;
    }
    if (!isPrimary) {
        if (wasUp && session.everUp()) {
            logging::logMessage("Lost a session to server " + name_ + " (" + why + ")", logging::WARNING, 0);
        }
        // A session the server would not take goes; the link works on those it has.
        if (refused) {
            for (const auto& s : sessions_) {
                if (s.get() == &session) {
                    retire(s, true);
                    break;
                }
            }
        }
        return;
    }
    if (wasUp && steady) {
        std::string what = "Lost the link to server " + label() + " (" + why + ")";
        if (reconnecting()) what += "; connecting again";
        logging::logMessage(what, logging::WARNING, 0);
        downReportAt_ = net::loopNowMs();
        failuresSinceReport_ = 0;
        return;
    }
    reportDown(why);
}

void ServerLink::sessionIdle(Session& session) {
    if (&session == primary() || session.inFlight() != 0 || !session.held().empty()) return;
    const LinkRef keep = weak_from_this().lock();
    for (const auto& s : sessions_) {
        if (s.get() == &session) {
            retire(s, true);
            return;
        }
    }
}

std::vector<std::shared_ptr<Session>> ServerLink::otherSessions() const {
    std::vector<std::shared_ptr<Session>> others;
    for (std::size_t i = 1; i < sessions_.size(); ++i) others.push_back(sessions_[i]);
    if (outcomeSession_) others.push_back(outcomeSession_);
    return others;
}

void ServerLink::placeAgain(const std::vector<RequestHandle>& handles, const Session* leaving, bool move) {
    for (RequestHandle handle : handles) {
        Pending* pending = requests_.find(handle);
        if (pending == nullptr) continue;  // ended meanwhile
        pending->session = 0;
        Session* other = move ? place(*pending) : nullptr;
        if (other == nullptr || other == leaving) {
            finish(handle, End::LinkDown);
        } else {
            send(*pending, *other);
        }
    }
}

void ServerLink::endAll(const std::vector<RequestHandle>& handles, End end) {
    for (RequestHandle handle : handles) finish(handle, end);
}

void ServerLink::finish(RequestHandle handle, End end) {
    // The slot stays out of use until this ends: what the Reply runs may
    // enter other requests.
    Pending* own = requests_.take(handle);
    if (own == nullptr) return;
    if (Session* session = findSession(own->session)) session->forget(handle);
    const bool async = own->request.kind == AnswerKind::Async;
    if (async) {
        awaitingOutcomeSession_.erase(
            std::remove(awaitingOutcomeSession_.begin(), awaitingOutcomeSession_.end(), handle),
            awaitingOutcomeSession_.end());
    }

    if (end == End::Answered) {
        ++answers_;
        if (own->sent) {
            // From the turn that sent it to the turn that read its answer.
            const std::int64_t nowUs = net::loopWokeUs(loop_);
            roundTrips_.add(nowUs - own->sentUs, nowUs / 1000000);
        }
    } else if (end == End::Deadline) {
        ++timeouts_;
    }

    ActionResult result;
    // The answer's own buffer goes to the Reply, and comes back to the slot
    // when the Reply's road hands it back.
    std::string answer = async ? own->response + own->event : std::move(own->answer.collected);
    if (end == End::Answered || (end == End::Deadline && !answer.empty())) {
        readResponse(std::move(answer), result);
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
    if (async) asyncEnded();
    // Blocks of no request go ahead of a Reply (not of the link's own requests).
    if (!own->internal) result.ahead = takeUnclaimed();
    result.server = name_;
    const ResultTarget target = own->target;
    if (target.call != nullptr) {
        target.call(target, result);
        if (!async) own->answer.collected.swap(result.text);
    } else if (own->done) {
        const ResultDone done = std::move(own->done);
        done(std::move(result));
    }
    requests_.release(*own);
}

// What the link replays after a reconnect follows what went over it.
void ServerLink::applyEffect(const Pending& pending, int status) {
    switch (pending.request.effect) {
        case LinkEffect::None:
            return;
        case LinkEffect::Logoff: {
            remembered_ = LinkLogin();
            // Every other session logs off too and closes; whatever waits on
            // them ends with it.
            const std::vector<std::shared_ptr<Session>> others = otherSessions();
            for (const auto& other : others) {
                if (other->state() == State::Up) other->logoffAndShut(frame("logoff", {}, nextId()));
                retire(other, false);
            }
            noteState();
            return;
        }
        case LinkEffect::Login: {
            if (status != 1) return;
            remembered_.user = pending.request.login.user;
            remembered_.secret = pending.request.login.secret;
            const std::vector<std::shared_ptr<Session>> others = otherSessions();
            for (const auto& other : others) {
                Replay replay;
                const std::string id = nextId();
                addReplay(replay, loginAction(remembered_, true, id), id);
                other->replayNow(replay);
            }
            return;
        }
        case LinkEffect::Events:
            if (status != 1) return;
            remembered_.eventMask = pending.request.login.eventMask;
            // The watchers keep their events whatever the switch says.
            if (!watchers_.empty() && !eventMaskOn(remembered_.eventMask)) {
                watchers_.switchedOn = false;
                switchEventsForWatchers();
            }
            return;
    }
}

void ServerLink::sendInternal(Session& session, const std::string& action, ResultDone done) {
    Request request;
    request.action = action;
    if (Pending* pending = enter(std::move(request), ResultTarget(), std::move(done), true)) send(*pending, session);
}

// While someone watches, the primary session has events on; when nobody
// does, they go back to what the operator set. ready runs once the server
// has the events as wanted: at once, or when the switch sent for them (or
// one already on its way) is answered. A switch for a primary that is still
// replaying its login goes after the replay, so that it wins.
void ServerLink::switchEventsForWatchers(std::function<void()> ready) {
    if (ready) watchers_.waitingForSwitch.push_back(std::move(ready));
    Session* first = primary();
    const std::string mask = operatorMask();
    // Unknown (never switched): the server's own default after a login is on.
    const bool operatorOn = mask.empty() || eventMaskOn(mask);
    const bool want = !watchers_.empty() && !operatorOn;
    if (want != watchers_.switchedOn) {
        watchers_.switchedOn = want;
        const std::string id = nextId();
        const std::string action = frame("events", {{"-m", want || eventMaskOn(mask) ? "1" : "0"}}, id);
        if (first != nullptr && first->state() == State::Up) {
            ++watchers_.switchesInFlight;
            sendInternal(*first, action, [weak = weak_from_this()](const ActionResult&) {
                if (LinkRef link = weak.lock()) {
                    --link->watchers_.switchesInFlight;
                    link->watchers_.switchSettled();
                }
            });
            return;
        }
        // Still replaying its login: the replay's own switch was framed before
        // this watch came; this one goes after it, once the login is through.
        // The link is not up yet: the watchers are answered at once.
        if (first != nullptr && first->state() == State::Replaying) sendInternal(*first, action, nullptr);
        // Connecting or down: the replay after the connect switches them.
    }
    watchers_.switchSettled();
}

std::uint64_t ServerLink::watch(EventSink sink, std::function<void()> ready) {
    const std::uint64_t id = ++lastWatch_;
    watchers_.add(id, std::move(sink));
    switchEventsForWatchers(std::move(ready));
    return id;
}

void ServerLink::takeWatchers(ServerLink& from) {
    watchersComing_ = false;
    watchers_.takeFrom(from.watchers_);
    // Numbers stay unique on this link.
    lastWatch_ = std::max({lastWatch_, from.lastWatch_, watchers_.largestId()});
    switchEventsForWatchers();
}

void ServerLink::unwatch(std::uint64_t id) {
    if (!watchers_.remove(id)) return;
    switchEventsForWatchers();
}

void ServerLink::deliverUnasked(std::string_view view) {
    // Events are kept and fanned out whole; the session's bytes move on.
    const std::string block(view);
    if (isEvent(block)) {
        watchers_.fanOut(block);
        // Events that come only because someone watches go to no Reply.
        if (watchers_.switchedOn) return;
    }
    unclaimed_.add(block);
}

void ServerLink::sessionBlock(Session& session, std::string_view block) {
    const LinkRef keep = weak_from_this().lock();
    if (isOutcomeEvent(block) && (&session == primary() || &session == outcomeSession_.get())) {
        deliverOutcome(session, block);
        return;
    }
    const std::string_view id = blockActionId(block);
    if (id.empty()) {
        if (&session == primary()) deliverUnasked(block);
        return;
    }
    Pending* pending = requests_.findByActionId(id);
    if (pending == nullptr) {
        if (&session == primary() && isEvent(block) && !isResponse(block)) {
            // Another client's event that carries its own ActionID.
            watchers_.fanOut(std::string(block));
            return;
        }
        if (logging::logged(kDetail)) {
            logging::logMessage("Dropped a block from server " + name_ + " for ActionID " + std::string(id) +
                                    ": no request waits for it",
                                logging::INFO, kDetail);
        }
        return;
    }
    collect(*pending, block);
}

void ServerLink::collect(Pending& pending, std::string_view block) {
    switch (collectBlock(pending, block, settings_.maxReply)) {
        case Collected::More:
            return;
        case Collected::Complete:
            finish(pending.handle, End::Answered);
            return;
        case Collected::TooLarge:
            finish(pending.handle, End::TooLarge);
            return;
    }
}

void ServerLink::sessionOversized(Session&, std::string_view head) {
    const LinkRef keep = weak_from_this().lock();
    logging::logMessage("Server " + name_ + " sent a block larger than server_max_reply; it was skipped",
                        logging::WARNING, 0);
    const std::string_view id = blockActionId(head);
    if (id.empty()) return;
    if (Pending* pending = requests_.findByActionId(id)) finish(pending->handle, End::TooLarge);
}

std::vector<std::string> ServerLink::takeUnclaimed() {
    std::size_t dropped = 0;
    std::vector<std::string> all = unclaimed_.take(&dropped);
    if (dropped != 0) {
        logging::logMessage("Server " + name_ + ": " + countText(dropped) +
                                " blocks that no request waited for were dropped before a Reply took them",
                            logging::WARNING, 0);
    }
    return all;
}

void ServerLink::close() {
    if (closed_) return;
    closed_ = true;
    net::cancelTimer(loop_, outcomeIdle_);
    net::cancelTimer(loop_, deadlineTimer_);
    endAll(requests_.handles(), End::LinkDown);
    std::vector<std::shared_ptr<Session>> all;
    all.swap(sessions_);
    if (outcomeSession_) all.push_back(std::move(outcomeSession_));
    for (const auto& session : all) session->shut();
    // Sessions whose code may be on the stack are freed after the turn.
    if (net::onLoopThread(loop_)) net::atTurnEnd(loop_, [all] {});
    watchers_.clear();
    noteState();
    settle(false);
}

// ---- The free functions ------------------------------------------------------------

LinkRef openLink(net::Loop& loop, const LinkSettings& settings, const std::string& name, const std::string& address,
                 std::uint16_t port, const LinkLogin& configured, bool reconnect, std::function<void(bool up)> settled,
                 bool watched) {
    // The last holder may be another thread: the link goes on the loop thread.
    net::Loop* home = &loop;
    LinkRef link(new ServerLink(loop, name, address, port, configured, reconnect, std::move(settled), settings),
                 [home](ServerLink* gone) {
                     if (net::onLoopThread(*home) || !net::post(*home, [gone] { delete gone; })) delete gone;
                 });
    if (watched) link->expectWatchers();
    link->start();
    return link;
}

void submit(ServerLink& link, Request request, ResultDone done) {
    link.submit(std::move(request), ResultTarget(), std::move(done));
}
void submit(ServerLink& link, Request request, const ResultTarget& target) {
    link.submit(std::move(request), target, nullptr);
}

void closeLink(ServerLink& link) {
    net::runOnLoop(link.loop(), [&link] { link.close(); });
}

bool linkUp(const ServerLink& link) { return link.up(); }
LinkStatus linkStatus(const ServerLink& link) { return link.status(); }
RoundTripFigures linkRoundTrips(const ServerLink& link) { return link.roundTrips(); }
LinkLogin configuredLogin(const ServerLink& link) { return link.configured(); }
const std::string& linkName(const ServerLink& link) { return link.name(); }
ActionId nextActionId(ServerLink& link) { return link.takeId(); }
net::Loop& linkLoop(const ServerLink& link) { return link.loop(); }
std::uint64_t watchEvents(ServerLink& link, EventSink sink, std::function<void()> ready) {
    return link.watch(std::move(sink), std::move(ready));
}
void unwatchEvents(ServerLink& link, std::uint64_t watch) { link.unwatch(watch); }
void moveWatchers(ServerLink& from, ServerLink& to) {
    if (&from != &to) to.takeWatchers(from);
}

}  // namespace ami
