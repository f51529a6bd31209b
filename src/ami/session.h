// One manager session on the event loop: a non-blocking socket with its
// block cutter and write buffer, the connect (a name looked up off the loop,
// a connect with a time limit), the actions replayed after each connect (the
// login, and what the owner adds), reconnect pauses that grow while the
// server stays away, and the idle timer of an extra session. It knows no
// request: every block that is not an answer to its own replay goes to its
// owner, the link.
//
// Lifetime: a session is held by a shared_ptr; its timers, its look-up and
// its turn-end flush hold a weak reference, never the session itself. shut()
// ends it for good (no callback reaches the owner afterwards); the owner lets
// go of it at the end of the turn, so that code of the session that is still
// on the stack finds it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ami/blocks.h"
#include "net/loop.h"
#include "net/out_buffer.h"
#include "platform/platform.h"

namespace ami {

enum class Role { Primary, Extra, Events };
enum class State { Down, Connecting, Replaying, Up };

// A request's number in the link's request table; 0 is none.
using RequestHandle = std::uint64_t;

// What a session replays after each connect: framed actions, in order. The
// first is the login when `login` is set: a refused login on a session that
// is not the primary ends that session.
struct Replay {
    std::vector<std::string> actions;
    std::vector<std::string> ids;  // their ActionIDs, in the same order
    bool login = false;
};

class Session;

// What a session tells its link. A session calls nothing of its owner once it
// is shut.
class SessionOwner {
public:
    virtual ~SessionOwner() = default;
    virtual const std::string& address() const = 0;
    virtual std::uint16_t port() const = 0;
    virtual const std::string& name() const = 0;
    // TLS towards the server (null: plain TCP); the address is the name checked.
    virtual const platform::TlsConfigRef& tls() const = 0;
    // A TLS handshake that failed (why: the library's reason, or the time
    // limit): the session then goes on as after a failed connect.
    virtual void sessionTlsFailed(Session& session, const std::string& why) = 0;
    // Whether a lost session connects again.
    virtual bool reconnecting() const = 0;
    // The actions to send after a connect (fresh ActionIDs each time).
    virtual Replay replayFor(const Session& session) = 0;
    virtual void sessionUp(Session& session) = 0;
    // block: a view into the session's read bytes, valid during the call.
    virtual void sessionBlock(Session& session, std::string_view block) = 0;
    virtual void sessionOversized(Session& session, std::string_view head) = 0;
    virtual void sessionLost(Session& session, const char* why, bool wasUp, bool steady) = 0;
    virtual void sessionFailedFirst(Session& session) = 0;
    virtual void sessionIdle(Session& session) = 0;
    virtual void sessionSteady(Session& session) = 0;
    virtual void sessionStateChanged() = 0;
};

struct SessionSettings {
    int reconnectMs = 1000;       // first pause before connecting again; 0: never
    int replayWaitMs = 30000;     // the replay must be answered within this
    int idleMs = 60000;           // an extra session this quiet tells its owner
    int connectLimitMs = 5000;    // a connect (and then a TLS handshake) that takes longer fails
    std::size_t maxBlock = std::size_t{16} * 1024 * 1024;
};

class Session final : public net::IoTarget, public std::enable_shared_from_this<Session> {
public:
    Session(net::Loop& loop, SessionOwner& owner, Role role, std::uint64_t id, const SessionSettings& settings);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint64_t id() const { return id_; }
    Role role() const { return role_; }
    State state() const { return state_; }
    bool everUp() const { return everUp_; }
    bool steady() const { return steady_; }
    bool shutDown() const { return shut_; }

    // Requests sent on this session and not answered, in send order, with
    // their send times; and requests held until the session is up.
    std::size_t inFlight() const { return inFlight_.size(); }
    std::int64_t oldestSent() const { return inFlight_.empty() ? 0 : inFlight_.front().second; }
    std::vector<RequestHandle>& held() { return held_; }
    std::vector<RequestHandle> takeInFlight();
    std::vector<RequestHandle> takeHeld();
    void forget(RequestHandle request);

    void connect();
    // Queues an action (request 0: the link's own, no answer awaited); it
    // goes out at the end of the turn.
    void queue(const std::string& action, RequestHandle request);
    // Sends more of the replay (a login taken over the link) now.
    void replayNow(const Replay& replay);
    // Ends the session for good: no reconnect, no callback.
    void shut();
    // Logs off (what the socket takes now), then shut().
    void logoffAndShut(const std::string& logoff);

    void onReady(unsigned events) override;

private:
    void connectTo(std::uint32_t address);
    void connected();
    void continueHandshake();
    void startReplay();
    // logged: the owner has told why already.
    void failedConnect(const std::string& why, bool logged = false);
    // One read: the bytes, 0 when the server ended the stream, -1 when
    // nothing is there now, -2 when it broke.
    long readSome(char* buffer, std::size_t size);
    void becomeUp();
    void lost(const char* why);
    void scheduleReconnect();
    void armIdle();
    bool flush();
    void receive();
    void replayAnswered(std::string_view id, std::string_view block);
    bool ownReplay(std::string_view id) const;
    void queueReplay(const Replay& replay);
    void cancelTimers();
    void dropSocket();
    // A timer or task that reaches this session only while it lives.
    template <typename Body>
    net::Task weakTask(Body body) {
        std::weak_ptr<Session> weak = weak_from_this();
        return [weak, body]() {
            if (std::shared_ptr<Session> self = weak.lock()) body(*self);
        };
    }

    net::Loop& loop_;
    SessionOwner* owner_;  // null once shut
    const Role role_;
    const std::uint64_t id_;
    const SessionSettings settings_;
    platform::UniqueSocket socket_;
    platform::UniqueTlsStream tls_;  // a TLS link's stream over socket_ (dropped before it)
    bool handshaking_ = false;        // the TLS handshake runs: nothing is sent or read yet
    bool watched_ = false;
    State state_ = State::Down;
    bool shut_ = false;
    bool everUp_ = false;
    bool steady_ = false;
    std::int64_t connectedAt_ = 0;
    int pause_ = 0;
    std::uint64_t generation_ = 0;  // a new one per connect: late work of an old socket does nothing
    BlockCutter cutter_;
    std::string readBuffer_;
    net::OutBuffer out_;
    bool flushQueued_ = false;
    std::vector<std::string> replayIds_;
    bool replayLogin_ = false;
    std::deque<std::pair<RequestHandle, std::int64_t>> inFlight_;
    std::vector<RequestHandle> held_;
    net::TimerId connectTimer_;
    net::TimerId replayTimer_;
    net::TimerId reconnectTimer_;
    net::TimerId idleTimer_;
    net::TimerId steadyTimer_;
};

}  // namespace ami
