// The link's own class: it coordinates its sessions, its request table,
// placement, its watchers and the outcome session of async originates.
// Private to the ami floor (link.cpp, outcomes.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ami/link.h"
#include "ami/placement.h"
#include "ami/requests.h"
#include "ami/round_trips.h"
#include "ami/session.h"
#include "ami/watchers.h"
#include "net/loop.h"

namespace ami {

enum class End { Answered, LinkDown, TooLarge, Deadline };

class ServerLink final : public SessionOwner, public std::enable_shared_from_this<ServerLink> {
public:
    ServerLink(net::Loop& loop, std::string name, std::string address, std::uint16_t port, LinkLogin configured, bool reconnect,
               std::function<void(bool)> settled, const LinkSettings& settings);
    ~ServerLink() override;
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    void start();
    net::Loop& loop() const { return loop_; }
    // The next ActionID of the link's one ActionID space.
    std::string nextId() { return makeActionId(*actionIds_, "Ast"); }
    ActionId takeId() { return takeActionId(*actionIds_); }
    void submit(Request request, const ResultTarget& target, ResultDone done);
    void close();
    bool up() const;
    LinkStatus status() const;
    RoundTripFigures roundTrips() const;
    const LinkLogin& configured() const { return configured_; }
    // The name with the address and port, for the log: "east at 192.0.2.7:5038".
    std::string label() const;
    std::uint64_t watch(EventSink sink, std::function<void()> ready);
    void takeWatchers(ServerLink& from);
    // The watchers of the link this one replaces are to come (before start).
    void expectWatchers() { watchersComing_ = true; }
    void unwatch(std::uint64_t id);

    // SessionOwner
    const std::string& address() const override { return address_; }
    std::uint16_t port() const override { return port_; }
    const std::string& name() const override { return name_; }
    const platform::TlsConfigRef& tls() const override { return settings_.tls; }
    void sessionTlsFailed(Session& session, const std::string& why) override;
    bool reconnecting() const override { return reconnect_ && !closed_; }
    Replay replayFor(const Session& session) override;
    void sessionUp(Session& session) override;
    void sessionBlock(Session& session, std::string_view block) override;
    void sessionOversized(Session& session, std::string_view head) override;
    void sessionLost(Session& session, const char* why, bool wasUp, bool steady) override;
    void sessionFailedFirst(Session& session) override;
    void sessionIdle(Session& session) override;
    void sessionSteady(Session& session) override;
    void sessionStateChanged() override { noteState(); }

private:
    Session* primary() const { return sessions_.empty() ? nullptr : sessions_.front().get(); }
    Session* findSession(std::uint64_t id) const;
    // Every session but the primary, the outcome session included.
    std::vector<std::shared_ptr<Session>> otherSessions() const;
    std::shared_ptr<Session> makeSession(Role role);
    Session* place(const Pending& pending);
    void send(Pending& pending, Session& session);
    // Ends a request by its handle; nothing when it has ended already.
    void finish(RequestHandle handle, End end);
    void endAll(const std::vector<RequestHandle>& handles, End end);
    // Requests that wait for a session go to the one placement gives now
    // (never back to leaving), or end when there is none or move is off.
    void placeAgain(const std::vector<RequestHandle>& handles, const Session* leaving, bool move);
    // Lets go of a session: its requests in flight end, those it held move
    // to another session or end; it is shut and freed after the turn.
    void retire(std::shared_ptr<Session> session, bool moveHeld);
    void applyEffect(const Pending& pending, int status);
    Pending* enter(Request request, const ResultTarget& target, ResultDone done, bool internal);
    // One timer for the earliest deadline of every request of the link.
    void armDeadline(std::int64_t due);
    void deadlinesDue();
    void sendInternal(Session& session, const std::string& action, ResultDone done);
    void switchEventsForWatchers(std::function<void()> ready = nullptr);
    void deliverUnasked(std::string_view view);
    // An OriginateResponse from the primary or the outcome session: to the
    // request that waits for it and to the watchers, once however many
    // sessions it comes on (outcomes.cpp).
    void deliverOutcome(Session& session, std::string_view block);
    // A block that carries a waiting request's ActionID.
    void collect(Pending& pending, std::string_view block);
    std::vector<std::string> takeUnclaimed();
    void reportDown(const char* why);
    void settle(bool up);
    void noteState();
    std::string frame(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                      const std::string& id) const;
    LinkLogin replayLogin() const;
    // The login the link sends by itself (events off on every session but the primary).
    std::string loginAction(const LinkLogin& login, bool eventsOff, const std::string& id) const;
    std::string operatorMask() const;

    // The outcome session of async originates (outcomes.cpp).
    void submitAsync(Pending& pending);
    void asyncEnded();
    void sendAwaitingOutcome();
    Replay outcomeReplay();

    net::Loop& loop_;
    const std::string name_;
    const std::string address_;
    const std::uint16_t port_;
    const LinkLogin configured_;
    const bool reconnect_;
    const LinkSettings settings_;
    std::function<void(bool)> settled_;
    bool closed_ = false;
    bool everSettled_ = false;
    bool everUp_ = false;

    std::uint64_t lastSession_ = 0;
    std::shared_ptr<ActionIds> actionIds_;
    std::vector<std::shared_ptr<Session>> sessions_;  // [0]: the primary
    RequestTable requests_;
    net::TimerId deadlineTimer_;
    std::vector<SessionView> placementViews_;
    Unclaimed unclaimed_;
    LinkLogin remembered_;  // from requests over the link
    Watchers watchers_;
    std::uint64_t lastWatch_ = 0;
    bool watchersComing_ = false;  // takeWatchers is to come: the primary has events on from its login

    // Async originates: their outcome comes as an event on a session of its own.
    std::shared_ptr<Session> outcomeSession_;
    std::vector<RequestHandle> awaitingOutcomeSession_;  // held until that session is up
    std::size_t asyncWaiting_ = 0;                       // async requests waiting for their outcome
    net::TimerId outcomeIdle_;                           // the outcome session closes after a quiet while
    EventCopies outcomeCopies_;                          // outcomes that came on more than one session

    bool announcePending_ = false;  // "up again" waits until the connection proves steady
    std::string state_ = "connecting";
    std::int64_t stateSince_ = 0;
    std::int64_t extraRefusedAt_ = 0;  // when the server last refused an extra session
    // Losses of connections that never came up, summed up once a minute.
    std::int64_t downReportAt_ = 0;
    std::size_t failuresSinceReport_ = 0;
    // The last TLS failure told as an ERROR: one a minute at most.
    std::int64_t tlsErrorAt_ = 0;

    // What stats shows of the link (link_status.cpp).
    std::uint64_t actionsSent_ = 0;
    std::uint64_t answers_ = 0;
    std::uint64_t timeouts_ = 0;
    std::uint64_t reconnects_ = 0;
    RoundTrips roundTrips_;
};

// Runs on the loop thread a task that reaches the link only while it lives.
template <typename Body>
net::Task whileAlive(const std::weak_ptr<ServerLink>& weak, Body body) {
    return [weak, body]() {
        if (std::shared_ptr<ServerLink> self = weak.lock()) body(*self);
    };
}

}  // namespace ami
