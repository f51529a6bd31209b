// Async originates: the server answers the action at once and sends the
// call's outcome later as an OriginateResponse event, only to sessions that
// take call events. The link keeps a session of its own for them (logged in
// with events off, then a filter for OriginateResponse and the call class
// on), opened with the first async request and closed once none has waited
// for server_session_idle.
#include "ami/link_impl.h"

#include "ami/action.h"

namespace ami {

Replay ServerLink::outcomeReplay() {
    Replay replay;
    std::string id = nextId();
    std::string action = actionLine("Filter");
    appendField(action, "Operation: ", "Add");
    appendField(action, "Filter: ", "Event: " + std::string(kOutcomeEvent));
    appendActionId(action, id);
    action += "\r\n";
    replay.actions.push_back(std::move(action));
    replay.ids.push_back(id);
    id = nextId();
    action = actionLine("Events");
    appendField(action, "EventMask: ", "call");
    appendActionId(action, id);
    action += "\r\n";
    replay.actions.push_back(std::move(action));
    replay.ids.push_back(id);
    return replay;
}

void ServerLink::submitAsync(Pending& pending) {
    const RequestHandle handle = pending.handle;
    ++asyncWaiting_;
    net::cancelTimer(loop_, outcomeIdle_);
    // A session that never came up is replaced; one that was up reconnects by itself.
    if (!outcomeSession_ || (outcomeSession_->state() == State::Down && !outcomeSession_->everUp())) {
        retire(outcomeSession_, true);
        outcomeSession_ = makeSession(Role::Events);
        const std::shared_ptr<Session> opening = outcomeSession_;
        opening->connect();
    }
    Pending* still = requests_.find(handle);
    if (still == nullptr) return;  // ended while the session opened
    if (outcomeSession_ && outcomeSession_->state() != State::Up && outcomeSession_->state() != State::Down) {
        awaitingOutcomeSession_.push_back(handle);
        return;
    }
    Session* session = place(*still);
    if (session == nullptr) {
        finish(handle, End::LinkDown);
        return;
    }
    send(*still, *session);
}

// With no async request waiting, the outcome session closes after
// server_session_idle, like an extra session.
void ServerLink::asyncEnded() {
    if (asyncWaiting_ > 0) --asyncWaiting_;
    if (asyncWaiting_ != 0 || !outcomeSession_ || closed_) return;
    net::cancelTimer(loop_, outcomeIdle_);
    outcomeIdle_ = net::addTimer(loop_, settings_.sessionIdleMs, whileAlive(weak_from_this(), [](ServerLink& link) {
        link.outcomeIdle_ = net::TimerId();
        if (link.asyncWaiting_ != 0 || !link.outcomeSession_) return;
        link.retire(link.outcomeSession_, true);
    }));
}

// The server sends an outcome to every session that takes call events: the
// outcome session, and the primary while its events are on (for watchers or
// by the operator's switch), in either order. The first copy answers the
// request that waits for it (whoever sent it) and goes to the watchers; the
// others are dropped. A copy on the primary without an ActionID still goes
// ahead of the next Reply when the operator's switch turned the events on,
// like any other event pushed there.
void ServerLink::deliverOutcome(Session& session, std::string_view block) {
    const std::string text(block);
    if (outcomeCopies_.first(text, session.id(), net::loopNowMs())) {
        const std::string_view id = blockActionId(text);
        if (Pending* pending = id.empty() ? nullptr : requests_.findByActionId(id)) collect(*pending, text);
        watchers_.fanOut(text);
    }
    if (&session == primary() && blockActionId(text).empty() && !watchers_.switchedOn) unclaimed_.add(text);
}

// The requests that waited for the outcome session go out now: it is up,
// or it was lost and they go without it (their outcome may not come).
void ServerLink::sendAwaitingOutcome() {
    std::vector<RequestHandle> waiting;
    waiting.swap(awaitingOutcomeSession_);
    placeAgain(waiting, nullptr, true);
}

}  // namespace ami
