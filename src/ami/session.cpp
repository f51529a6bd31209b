/*
 * Runs one connection to the server: host look-up, non-blocking connect, an optional TLS
 * handshake, the replay of the owner's opening actions, then queued actions out and blocks in. A
 * failure goes through failedConnect() or lost(), which drop the socket, tell the owner and may
 * arm a growing pause before the next connect(). Each drop raises generation_, by which deferred
 * work notices that its connection is gone. The owner may shut the session from inside its
 * callbacks, and shut() clears owner_, so code that goes on after sessionLost, sessionUp or
 * sessionTlsFailed tests shut_ again.
 */
#include "ami/session.h"

#include <algorithm>

#include "ami/action.h"
#include "log/log.h"
#include "net/lookup.h"
#include "net/out_buffer.h"
#include "text/text.h"

namespace ami {

namespace {

// The longest pause between two connect attempts, in first pauses.
constexpr int kReconnectGrowthLimit = 30;
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// A connection that stayed this long counts as up, for the reconnect pause.
constexpr std::int64_t kSteadyMs = 2000;
// Background reconnects log their failures at this detail level.
constexpr int kQuietLevel = 5;

// A block without a Response field counts as refused.
bool accepted(std::string_view block) {
    return text::equalsIgnoreCase(fieldValue(block, "Response:").value_or(std::string_view()), "Success");
}

}  // namespace

Session::Session(net::Loop& loop, SessionOwner& owner, Role role, std::uint64_t id, const SessionSettings& settings)
    : loop_(loop), owner_(&owner), role_(role), id_(id), settings_(settings), pause_(settings.reconnectMs),
      cutter_(settings.maxBlock) {}

// The loop was given a bare pointer to this session with the socket's watch, so the watch must end
// before the object does.
Session::~Session() {
    cancelTimers();
    dropSocket();
}

// Hands the handles over and leaves the list empty, so a second call returns none of them again.
std::vector<RequestHandle> Session::takeInFlight() {
    std::vector<RequestHandle> all;
    for (const auto& entry : inFlight_) all.push_back(entry.first);
    inFlight_.clear();
    return all;
}

std::vector<RequestHandle> Session::takeHeld() {
    std::vector<RequestHandle> all;
    all.swap(held_);
    return all;
}

// A request may be in either list, so both are searched; a handle in neither changes nothing. When
// the last request of an extra session goes, its idle time starts.
void Session::forget(RequestHandle request) {
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [request](const std::pair<RequestHandle, std::int64_t>& p) {
                                       return p.first == request;
                                   }),
                    inFlight_.end());
    held_.erase(std::remove(held_.begin(), held_.end(), request), held_.end());
    if (inFlight_.empty() && held_.empty() && role_ == Role::Extra && state_ == State::Up) armIdle();
}

// Starts over from whatever state the session is in: timers and any half-made connection go first.
// Once shut, a session stays shut.
void Session::connect() {
    if (shut_) return;
    cancelTimers();
    dropSocket();
    state_ = State::Connecting;
    ++generation_;
    owner_->sessionStateChanged();
    // A name is looked up away from the loop; the answer of a look-up this
    // session no longer waits for (closed, or connecting anew) is dropped.
    const std::uint64_t asked = generation_;
    std::weak_ptr<Session> weak = weak_from_this();
    net::lookUpHost(loop_, owner_->address(), [weak, asked](bool found, std::uint32_t address, int error) {
        std::shared_ptr<Session> self = weak.lock();
        if (!self || self->shut_ || self->generation_ != asked || self->state_ != State::Connecting) return;
        if (!found) {
            self->failedConnect("Host ip find error. error code: " + text::toText(error));
            return;
        }
        self->connectTo(address);
    });
}

void Session::connectTo(std::uint32_t address) {
    platform::SocketHandle s = platform::socketCreateTcp();
    // The socket must not block, or a slow connect would stall everything else on the loop.
    if (s == platform::kInvalidSocket || !platform::socketSetNonBlocking(s)) {
        const int code = platform::socketLastError();
        if (s != platform::kInvalidSocket) platform::socketClose(s);
        failedConnect("Connect to host failed (" + text::toText(code) + ").");
        return;
    }
    socket_.reset(s);
    // The connect may succeed at once; then no write watch and no time limit are needed.
    if (platform::socketConnect(s, address, owner_->port())) {
        connected();
        return;
    }
    const int code = platform::socketLastError();
    const platform::SocketCondition condition = platform::classifySocketError(code);
    // Both conditions mean that the connect carries on in the background, so its result is awaited
    // through the loop; other codes are final.
    if (condition != platform::SocketCondition::InProgress && condition != platform::SocketCondition::Interrupted) {
        failedConnect("Connect to host failed (" + text::toText(code) + ").");
        return;
    }
    net::watchSocket(loop_, s, this, false, true);
    watched_ = true;
    // The code in the timeout message is the one the connect call gave when it started, not an
    // error found at the time limit.
    connectTimer_ = net::addTimer(loop_, settings_.connectLimitMs, weakTask([code](Session& self) {
        self.connectTimer_ = net::TimerId();
        self.failedConnect("Connect to host timed out (" + text::toText(code) + ").");
    }));
}

void Session::onReady(unsigned events) {
    if (shut_ || !socket_.valid()) return;
    // The session may end while this runs: it stays whole until we return.
    const std::shared_ptr<Session> self = shared_from_this();
    // During a TLS handshake state_ is still Connecting, so this test has to come first; otherwise
    // a writable socket would run connected() a second time.
    if (handshaking_) {
        continueHandshake();
        return;
    }
    if (state_ == State::Connecting) {
        // Readiness alone does not tell success from failure; the outcome of a non-blocking
        // connect is read from the socket's pending error.
        const int error = platform::socketPendingError(socket_.get());
        if (error != 0) {
            failedConnect("Connect to host failed (" + text::toText(error) + ").");
            return;
        }
        if ((events & platform::kWritable) == 0) return;
        net::cancelTimer(loop_, connectTimer_);
        connected();
        return;
    }
    // flush() returns false after lost() has dropped the socket, and then there is nothing left to
    // read from.
    if ((events & platform::kWritable) != 0 && !flush()) return;
    // A failure is handled by reading too: the read returns what is left or reports the end, and
    // receive() then calls lost().
    if ((events & (platform::kReadable | platform::kFailed)) != 0) receive();
}

// Sends nothing itself: the bytes go to out_ and one flush is set for the end of the turn, so that
// several actions queued in one turn share it. Handle 0 marks an action without a request, such as
// a replayed one, which is not listed as in flight.
void Session::queue(const std::string& action, RequestHandle request) {
    if (shut_) return;
    out_.append(action);
    if (request != 0) inFlight_.emplace_back(request, net::loopNowMs());
    // A session with work to do must not be reported idle; forget() starts the time again.
    net::cancelTimer(loop_, idleTimer_);
    if (flushQueued_ || !socket_.valid()) return;
    flushQueued_ = true;
    const std::uint64_t generation = generation_;
    net::atTurnEnd(loop_, weakTask([generation](Session& self) {
        // If the socket was dropped meanwhile, flushQueued_ may already belong to a flush of the
        // next connection, so a stale task must leave it alone.
        if (self.generation_ != generation || !self.flushQueued_) return;
        self.flushQueued_ = false;
        self.flush();
    }));
}

// Does nothing unless the session is up. The answers are matched through replayIds_ as after a
// connect, but becomeUp() does not run again because the state is not Replaying.
void Session::replayNow(const Replay& replay) {
    if (state_ == State::Up) queueReplay(replay);
}

// Needs one id for each action, in the same order: ids[i] must be the ActionID that actions[i]
// carries, since the answer is recognised by it.
void Session::queueReplay(const Replay& replay) {
    for (std::size_t i = 0; i < replay.actions.size(); ++i) {
        replayIds_.push_back(replay.ids[i]);
        queue(replay.actions[i], 0);
    }
}

void Session::shut() {
    if (shut_) return;
    shut_ = true;
    // From here on the owner hears nothing more from this session, and the session must not reach
    // for it.
    owner_ = nullptr;
    cancelTimers();
    // This comes before the socket's own shutdown, because ending TLS needs a socket that can
    // still send. A handshake that is not through has no TLS session to end.
    if (tls_ && !handshaking_) platform::tlsShutdown(*tls_);
    if (socket_.valid()) platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
    dropSocket();
    state_ = State::Down;
}

// Writes straight to the socket, because queue() would only send at the end of the turn, and
// shut() throws out_ away before that. It is a single attempt whose result is not looked at, so
// the logoff may not arrive.
void Session::logoffAndShut(const std::string& logoff) {
    if (state_ == State::Up && socket_.valid()) {
        if (tls_) {
            long sent = 0;
            std::string why;
            platform::tlsWrite(*tls_, logoff.data(), logoff.size(), &sent, &why);
        } else {
            platform::socketSend(socket_.get(), logoff.data(), logoff.size());
        }
    }
    shut();
}

bool Session::ownReplay(std::string_view id) const {
    return std::find(replayIds_.begin(), replayIds_.end(), id) != replayIds_.end();
}

// Settles one replayed action. With a login first, ids {A, B} are read like this: the answer to A
// is the login's, replayLogin_ is then cleared, and a refusal of B is reported as the events
// switch. The session comes up when the last id is gone.
void Session::replayAnswered(std::string_view id, std::string_view block) {
    const bool ok = accepted(block);
    // Worked out before the erase below, which moves the next id to the front.
    const bool login = !replayIds_.empty() && replayIds_.front() == id && replayLogin_;
    replayIds_.erase(std::remove(replayIds_.begin(), replayIds_.end(), id), replayIds_.end());
    if (login) replayLogin_ = false;
    if (!ok) {
        logging::logMessage("Server " + owner_->name() + " refused the " + (login ? "login" : "events switch") +
                                " the link sent after connecting: " +
                                std::string(fieldValue(block, "Message:").value_or(std::string_view())),
                            logging::WARNING, 0);
        // The primary session stays connected after a refused login: it still comes up once the
        // other answers are in, but this path leaves steady_ unset.
        if (login && role_ != Role::Primary) {
            // A server that takes no further session: the link works on those it has.
            lost("the server refused its login");
            return;
        }
    }
    if (login && ok) steady_ = true;
    if (replayIds_.empty() && state_ == State::Replaying) becomeUp();
}

void Session::cancelTimers() {
    net::cancelTimer(loop_, connectTimer_);
    net::cancelTimer(loop_, replayTimer_);
    net::cancelTimer(loop_, reconnectTimer_);
    net::cancelTimer(loop_, idleTimer_);
    net::cancelTimer(loop_, steadyTimer_);
}

// Brings everything tied to one connection back to its start. The watch ends while the handle is
// still known, and the TLS state goes before the socket it runs on.
void Session::dropSocket() {
    if (watched_) net::unwatchSocket(loop_, socket_.get());
    watched_ = false;
    tls_.reset();
    handshaking_ = false;
    socket_.reset();
    // Unsent bytes belong to the old connection; kept, they would go out on the next one ahead of
    // its login.
    out_ = net::OutBuffer();
    flushQueued_ = false;
    // Stops the block loop in receive() and voids a pending flush or look-up answer.
    ++generation_;
}

// Used for failures before the replay starts. Callers pass logged as true when sessionTlsFailed
// has already told the owner the reason, and why is then empty.
void Session::failedConnect(const std::string& why, bool logged) {
    // The first attempt of a connect someone waits for is an error of its
    // own; background attempts stay quiet under the link's summary.
    const bool loud = !everUp_ && role_ == Role::Primary && !steady_ && pause_ == settings_.reconnectMs;
    if (!logged) logging::logMessage(why, loud ? logging::ERROR : logging::INFO, loud ? 0 : kQuietLevel);
    dropSocket();
    net::cancelTimer(loop_, connectTimer_);
    state_ = State::Down;
    owner_->sessionLost(*this, "cannot connect", false, false);
    // Either owner call may have shut the session, hence a test after each.
    if (shut_) return;
    if (!everUp_) owner_->sessionFailedFirst(*this);
    if (shut_) return;
    scheduleReconnect();
}

// Doubles the pause up to the limit: with reconnectMs 1000 the waits are 1000, 2000, 4000, 8000,
// 16000 and then 30000 ms each time. A steady connection sets it back. A setting of 0 or less
// turns retries off.
void Session::scheduleReconnect() {
    if (shut_ || !owner_->reconnecting() || settings_.reconnectMs <= 0) return;
    if (role_ != Role::Primary && !everUp_) return;  // an extra session that never came up is not retried
    const int first = settings_.reconnectMs;
    const int pause = pause_ > 0 ? pause_ : first;
    pause_ = std::min(pause * 2, first * kReconnectGrowthLimit);
    reconnectTimer_ = net::addTimer(loop_, pause, weakTask([](Session& self) {
        self.reconnectTimer_ = net::TimerId();
        self.connect();
    }));
}

void Session::connected() {
    const platform::SocketHandle s = socket_.get();
    platform::socketSetKeepAlive(s);
    platform::socketSetNoDelay(s);
    // After an immediate connect the socket is not watched yet; after a delayed one it is watched
    // for writing, which the update below turns into reading.
    if (!watched_) net::watchSocket(loop_, s, this, true, false);
    watched_ = true;
    net::updateSocket(loop_, s, true, false);
    // Without a TLS configuration the replay starts on the plain socket.
    const platform::TlsConfigRef& tls = owner_->tls();
    if (!tls) {
        startReplay();
        return;
    }
    // TLS first: nothing of the manager's goes over the socket before the
    // handshake (and with it the server's certificate) is through.
    tls_ = platform::tlsStart(tls, s, owner_->address());
    if (!tls_) {
        owner_->sessionTlsFailed(*this, "the TLS library could not start a connection");
        if (!shut_) failedConnect(std::string(), true);
        return;
    }
    handshaking_ = true;
    // The timer of the TCP connect is reused, so the handshake gets a full connectLimitMs of its
    // own.
    connectTimer_ = net::addTimer(loop_, settings_.connectLimitMs, weakTask([](Session& self) {
        self.connectTimer_ = net::TimerId();
        if (!self.handshaking_) return;
        if (self.owner_ != nullptr) {
            self.owner_->sessionTlsFailed(self, "no handshake within " + text::toText(self.settings_.connectLimitMs) +
                                                    " ms");
        }
        if (!self.shut_) self.failedConnect(std::string(), true);
    }));
    // The first step is taken at once, because in TLS the client speaks first and waiting for
    // readable data would wait for nothing.
    continueHandshake();
}

// Takes the handshake one step further and is called again from onReady() until it is done or has
// failed. Between steps the socket is watched only for the direction the TLS library waits for.
void Session::continueHandshake() {
    std::string why;
    switch (platform::tlsHandshake(*tls_, &why)) {
        case platform::TlsStep::Done:
            handshaking_ = false;
            net::cancelTimer(loop_, connectTimer_);
            if (logging::logged(kQuietLevel)) {
                logging::logMessage("TLS handshake with server " + owner_->name() + " done", logging::INFO,
                                    kQuietLevel);
            }
            // The last step may have been waiting to write, so reading is switched on again.
            net::updateSocket(loop_, socket_.get(), true, false);
            startReplay();
            return;
        case platform::TlsStep::WantRead:
            net::updateSocket(loop_, socket_.get(), true, false);
            return;
        case platform::TlsStep::WantWrite:
            net::updateSocket(loop_, socket_.get(), false, true);
            return;
        case platform::TlsStep::Closed:
        case platform::TlsStep::Failed:
            owner_->sessionTlsFailed(*this, why.empty() ? std::string("the connection ended") : why);
            if (!shut_) failedConnect(std::string(), true);
            return;
    }
}

void Session::startReplay() {
    // Half a block left from the previous connection would otherwise be joined to the first bytes
    // of this one.
    cutter_.reset();
    connectedAt_ = net::loopNowMs();
    steady_ = false;
    replayIds_.clear();
    const Replay replay = owner_->replayFor(*this);
    replayLogin_ = replay.login;
    queueReplay(replay);
    // Without a login to replay, a connection that stays a while counts as up.
    steadyTimer_ = net::addTimer(loop_, static_cast<int>(kSteadyMs), weakTask([](Session& self) {
        self.steadyTimer_ = net::TimerId();
        self.steady_ = true;
        if (self.state_ == State::Up && self.owner_ != nullptr) self.owner_->sessionSteady(self);
    }));
    // With nothing to wait for, the session is up at once, though not yet steady.
    if (replayIds_.empty()) {
        becomeUp();
        return;
    }
    state_ = State::Replaying;
    owner_->sessionStateChanged();
    // becomeUp() cancels this; if answers are still missing when it fires, the connection is given
    // up and retried like a broken one.
    replayTimer_ = net::addTimer(loop_, settings_.replayWaitMs, weakTask([](Session& self) {
        self.replayTimer_ = net::TimerId();
        if (self.state_ == State::Replaying) self.lost("no answer to the login it sent after connecting");
    }));
}

void Session::becomeUp() {
    net::cancelTimer(loop_, replayTimer_);
    state_ = State::Up;
    everUp_ = true;
    // Only an accepted login or the steady time resets the pause. A server that takes connections
    // and drops them at once therefore keeps meeting longer pauses.
    if (steady_) pause_ = settings_.reconnectMs;
    owner_->sessionUp(*this);
    // The owner may have queued requests or shut the session in sessionUp, so idleness is judged
    // only afterwards.
    if (!shut_ && inFlight_.empty() && held_.empty() && role_ == Role::Extra) armIdle();
}

// Starts the idle time afresh. The session does not close itself when it runs out: the owner is
// told and decides.
void Session::armIdle() {
    net::cancelTimer(loop_, idleTimer_);
    idleTimer_ = net::addTimer(loop_, settings_.idleMs, weakTask([](Session& self) {
        self.idleTimer_ = net::TimerId();
        if (self.owner_ != nullptr) self.owner_->sessionIdle(self);
    }));
}

// False when the session was lost.
bool Session::flush() {
    if (handshaking_) return true;  // what waits goes once the handshake is through
    if (net::sendSome(socket_.get(), out_, nullptr, nullptr, tls_.get()) == net::SendOutcome::Failed) {
        lost("the server closed it or it broke");
        return false;
    }
    // Write readiness is asked for only while bytes are left over; onReady() then calls flush()
    // again for the rest.
    if (watched_) net::updateSocket(loop_, socket_.get(), true, out_.pending() > 0);
    return true;
}

void Session::receive() {
    if (readBuffer_.size() != kReadSize) readBuffer_.resize(kReadSize);
    // One read per turn, also when it filled the buffer or ended inside a
    // block. A read right after one that ended inside a block mostly finds
    // nothing yet (the server writes an answer in pieces); and reading on
    // after a full buffer only makes the turn's batch bigger: in an event
    // burst every watcher's write buffer then grows by the whole batch, and
    // the fan-out cost more per event (measured), for no saved send.
    const long got = readSome(readBuffer_.data(), readBuffer_.size());
    // -1 means nothing to read for now, and the connection stays; 0 and other negative results end
    // it below.
    if (got == -1) return;
    if (logging::logged(7)) {
        logging::logMessage("Read data: recv returned " + text::toText(static_cast<long long>(got < 0 ? -1 : got)),
                            logging::INFO, 7);
    }
    if (got <= 0) {
        lost("the server closed it or it broke");
        return;
    }
    cutter_.feed(std::string_view(readBuffer_.data(), static_cast<std::size_t>(got)));
    // Every whole block goes on, until what one ran ends or reconnects this session.
    const std::uint64_t generation = generation_;
    std::string_view block;
    while (!shut_ && generation_ == generation) {
        const BlockCutter::Next next = cutter_.next(block);
        if (next == BlockCutter::Next::None) return;
        if (next == BlockCutter::Next::Oversized) {
            owner_->sessionOversized(*this, block);
            continue;
        }
        const std::string_view id = blockActionId(block);
        if (!id.empty() && ownReplay(id)) {
            // Only the Response settles a replayed action; other blocks with its ActionID stop
            // here and do not reach the owner.
            if (isResponse(block)) replayAnswered(id, block);
        } else {
            owner_->sessionBlock(*this, block);
        }
    }
}

long Session::readSome(char* buffer, std::size_t size) {
    int code = 0;
    std::string why;
    const long got = net::receiveSome(socket_.get(), tls_.get(), buffer, size, &code, &why);
    if (got == -2 && tls_) {
        logging::logMessage("TLS read from server " + owner_->name() + " failed (" + why + ")", logging::INFO,
                            kQuietLevel);
    }
    return got;
}

// Ends a connection that had got as far as the replay. What the owner needs to know is worked out
// first, since dropping the socket and setting the state would wipe it.
void Session::lost(const char* why) {
    const bool wasUp = state_ == State::Up || state_ == State::Replaying;
    // The elapsed time is checked as well, because the steady timer may be due but not yet run
    // when the connection breaks.
    const bool steady = steady_ || (connectedAt_ != 0 && net::loopNowMs() - connectedAt_ >= kSteadyMs);
    if (steady) pause_ = settings_.reconnectMs;
    cancelTimers();
    dropSocket();
    state_ = State::Down;
    replayIds_.clear();
    owner_->sessionLost(*this, why, wasUp, steady);
    if (shut_) return;
    scheduleReconnect();
}

}  // namespace ami
