/*
 * Serves /metrics and /health over HTTP on one event loop, one request to a connection. The
 * listener accepts a socket, checks the peer and the connection limit, and puts a numbered
 * connection into the port's table. Socket events and one timer then drive it through reading,
 * sending and draining, and the application's handler supplies the body for a known path. Ending
 * has two steps: a connection leaves the table at once, but its object lives until the loop's turn
 * ends. Timers hold weak references and numbers, so a late one finds nothing.
 */
#include "net/http_port.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/http.h"
#include "net/listener.h"
#include "net/out_buffer.h"
#include "text/text.h"

namespace net {

// The port's state: the loop it runs on (which outlives the port), its
// settings and handler, its listener while it listens, and the one table
// that owns its connections by number.
struct HttpPortState {
    explicit HttpPortState(Loop& home) : loop(home) {}
    Loop& loop;
    HttpSettings settings;
    HttpHandler handler;
    std::unique_ptr<IoTarget> listener;
    std::uint64_t listenerGeneration = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<IoTarget>> connections;
    std::vector<std::unique_ptr<IoTarget>> ended;  // connections that ended this turn, freed at its end
    // Numbers start at 1 and are not reused, so a timer that outlived its connection cannot reach
    // a newer one by mistake.
    std::uint64_t lastConnection = 0;
    FullRefusals refusals;  // connections over maxConnections
};

namespace {

// An answer not taken within this long ends the connection.
constexpr int kSendWaitMs = 10000;
// After the answer, the client's further bytes are read and dropped this long
// at most, until it closes too: closing with unread bytes would reset the
// connection and could lose the answer on its way.
constexpr int kDrainMs = 2000;

// Moves the ended connections to a local vector first, which empties the port's list, so the next
// close schedules a new call. That vector is destroyed before the shared pointer declared above
// it, so the state the connections refer to still exists while they go.
void freeEnded(const std::weak_ptr<HttpPortState>& weak) {
    std::shared_ptr<HttpPortState> port = weak.lock();
    if (!port) return;
    std::vector<std::unique_ptr<IoTarget>> ended;
    ended.swap(port->ended);
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

void logAnswer(const std::string& what, std::uint32_t peer, int status) {
    if (!logging::logged(3)) return;
    logging::logMessage("HTTP " + what + " from " + platform::ipv4ToText(peer) + ": " + text::toText(status),
                        logging::INFO, 3);
}

// One client's connection. It moves only forward, from Reading to Sending to Draining, and may
// close from any of them. Entering a phase arms its own time limit, which replaces the one before.
class Connection final : public IoTarget {
public:
    Connection(std::uint64_t id, SocketHandle socket, std::uint32_t peer, const std::shared_ptr<HttpPortState>& port)
        : id_(id), socket_(socket), peer_(peer), port_(*port), weakPort_(port) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Watches for reading only and starts the request's time limit. Arriving bytes do not extend
    // it: with the default 5000 ms, the whole head must be in by then. On false no timer is set,
    // and the caller has to stop the connection.
    bool start() {
        if (!watchSocket(loop(), socket_.get(), this, true, false)) return false;
        arm(port_.settings.requestWaitMs);
        return true;
    }

    void onReady(unsigned) override {
        // A closed connection still exists until the turn ends, so an event that reaches it late
        // must do nothing.
        if (closed_) return;
        switch (phase_) {
            case Phase::Reading: receive(); return;
            case Phase::Sending: flush(); return;
            case Phase::Draining: drain(); return;
        }
    }

    // A slow request still gets an answer, 408, which takes the connection on to Sending with a
    // new timer. In the later phases there is nothing more to say, so it just closes.
    void onTimer() {
        switch (phase_) {
            case Phase::Reading:
                logAnswer("request not whole within " + text::toText(port_.settings.requestWaitMs) + " ms", peer_,
                          408);
                answer(408, "text/plain; charset=utf-8", "request timeout\n", std::string(), true);
                return;
            case Phase::Sending:
                logging::logMessage("HTTP client " + platform::ipv4ToText(peer_) + " did not take its answer; closed",
                                    logging::INFO, 5);
                close();
                return;
            case Phase::Draining: close(); return;
        }
    }

    // Shuts both ways and closes at once (the port closes).
    void stop() {
        platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
        close();
    }

private:
    enum class Phase { Reading, Sending, Draining };

    Loop& loop() const { return port_.loop; }

    // Runs onTimer once, ms from now; the timer holds the connection's
    // number, never the connection.
    void arm(int ms) {
        cancelTimer(loop(), timer_);
        const std::weak_ptr<HttpPortState> weak = weakPort_;
        const std::uint64_t id = id_;
        timer_ = addTimer(loop(), ms, [weak, id] {
            std::shared_ptr<HttpPortState> port = weak.lock();
            if (!port) return;
            auto it = port->connections.find(id);
            if (it == port->connections.end()) return;
            auto* connection = static_cast<Connection*>(it->second.get());
            // The timer has fired, so its id is spent. It is forgotten before onTimer, which may
            // arm a new timer or close, and both cancel whatever timer_ holds.
            connection->timer_ = TimerId();
            connection->onTimer();
        });
    }

    // One receive into the head, which never grows past kMaxHttpHead.
    void receive() {
        const std::size_t had = head_.size();
        // Grow to the full limit, receive behind what is there, then cut back to what came. With
        // 100 bytes held, up to 8092 more are asked for; if 50 arrive, the size ends at 150. Room
        // is left each time, because a head without its end at the limit is Bad and reading stops.
        head_.resize(kMaxHttpHead);
        int code = 0;
        std::string why;
        const long got = receiveSome(socket_.get(), nullptr, &head_[had], kMaxHttpHead - had, &code, &why);
        head_.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got == -1) return;
        if (got <= 0) {
            // Gone before its request was whole: nobody to answer.
            close();
            return;
        }
        const HttpRequestHead request = parseHttpRequest(head_);
        if (request.state == HttpHeadState::Incomplete) return;
        if (request.state == HttpHeadState::Bad) {
            const int status = request.tooLarge ? 431 : 400;
            logAnswer(request.tooLarge ? "request head over " + text::toText(static_cast<unsigned long long>(
                                                                    kMaxHttpHead)) + " bytes"
                                       : std::string("bad request"),
                      peer_, status);
            answer(status, "text/plain; charset=utf-8",
                   request.tooLarge ? "request head too large\n" : "bad request\n", std::string(), true);
            return;
        }
        respond(request);
    }

    // Checks the method before the path, so a POST to an unknown path gets 405, not 404. The
    // handler sees only the two known paths.
    void respond(const HttpRequestHead& request) {
        const bool headOnly = request.method == "HEAD";
        const std::string what = request.method + " " + request.target;
        if (request.method != "GET" && !headOnly) {
            logAnswer(what, peer_, 405);
            answer(405, "text/plain; charset=utf-8", "method not allowed\n", "Allow: GET, HEAD\r\n", !headOnly);
            return;
        }
        if (request.target != "/metrics" && request.target != "/health") {
            logAnswer(what, peer_, 404);
            answer(404, "text/plain; charset=utf-8", "not found\n", std::string(), !headOnly);
            return;
        }
        // Runs inside the loop's turn, so a slow handler holds up everything else on this loop.
        // HEAD calls it too, because Content-Length must be that of the real body.
        const HttpAnswer given = port_.handler(request.target);
        logAnswer(what, peer_, given.status);
        answer(given.status, given.contentType, given.body, std::string(), !headOnly);
    }

    // The one answer: queued whole, sent, then the orderly end.
    void answer(int status, const std::string& contentType, const std::string& body, const std::string& headers,
                bool withBody) {
        // Content-Length counts the body even when it is left out for HEAD: a HEAD for an unknown
        // path announces 10 bytes for "not found\n" and sends none. The headers text goes in as it
        // is, so each line in it must bring its own CR LF.
        std::string wire = "HTTP/1.1 " + text::toText(status) + " " + reason(status) + "\r\nContent-Type: " +
                           contentType + "\r\nContent-Length: " +
                           text::toText(static_cast<unsigned long long>(body.size())) + "\r\n" + headers +
                           "Connection: close\r\n\r\n";
        if (withBody) wire += body;
        out_.append(wire);
        head_ = std::string();
        // Phase and timer are set before flush, which may send everything at once. It then moves
        // on to Draining with its own timer, or even closes, and setting them afterwards would
        // undo that.
        phase_ = Phase::Sending;
        arm(kSendWaitMs);
        flush();
    }

    // Sends what is left of the answer, first from answer and then on later socket events. Partial
    // progress does not renew the timer, so kSendWaitMs covers the whole answer.
    void flush() {
        long sent = 0;
        int code = 0;
        const SendOutcome outcome = sendSome(socket_.get(), out_, &sent, &code);
        if (outcome == SendOutcome::Failed) {
            logging::logMessage("HTTP answer to " + platform::ipv4ToText(peer_) + " not sent (" +
                                    text::toText(code) + ")",
                                logging::INFO, 5);
            close();
            return;
        }
        if (outcome == SendOutcome::WouldBlock) {
            updateSocket(loop(), socket_.get(), false, true);
            return;
        }
        // All sent: shut our side, then take what the client still sends
        // until it closes too.
        platform::socketShutdown(socket_.get(), platform::ShutdownHow::Send);
        phase_ = Phase::Draining;
        arm(kDrainMs);
        updateSocket(loop(), socket_.get(), true, false);
        // Bytes or the client's close may have come already, so look at once. This may close the
        // connection, so nothing follows it.
        drain();
    }

    void drain() {
        std::array<char, 4096> buffer;
        if (discardUntilClosed(socket_.get(), buffer.data(), buffer.size())) close();
    }

    // Closes at once. The connection leaves the table now and is freed at
    // the end of the turn, so that its code up the stack may still run.
    void close() {
        if (closed_) return;
        closed_ = true;
        cancelTimer(loop(), timer_);
        // The loop must forget the socket while the handle is still open: after the reset the
        // system may give the same number to a new socket.
        unwatchSocket(loop(), socket_.get());
        socket_.reset();
        auto it = port_.connections.find(id_);
        if (it == port_.connections.end()) return;
        // An empty list means no cleanup is scheduled yet. The first close of a turn schedules
        // freeEnded and later ones only add to the list, so three closes make one call.
        if (port_.ended.empty()) {
            const std::weak_ptr<HttpPortState> weak = weakPort_;
            atTurnEnd(loop(), [weak] { freeEnded(weak); });
        }
        // Ownership moves out before the erase, or erasing the entry would destroy this object
        // while its own method runs.
        port_.ended.push_back(std::move(it->second));
        port_.connections.erase(it);
    }

    const std::uint64_t id_;
    platform::UniqueSocket socket_;
    const std::uint32_t peer_;
    HttpPortState& port_;  // owns this connection
    const std::weak_ptr<HttpPortState> weakPort_;
    Phase phase_ = Phase::Reading;
    std::string head_;  // the request's bytes so far
    OutBuffer out_;
    TimerId timer_;
    bool closed_ = false;
};

Connection* findConnection(HttpPortState& port, std::uint64_t id) {
    auto it = port.connections.find(id);
    return it == port.connections.end() ? nullptr : static_cast<Connection*>(it->second.get());
}

void stopAllConnections(HttpPortState& port) {
    // The table changes as connections close: walk a copy of their numbers.
    std::vector<std::uint64_t> ids;
    ids.reserve(port.connections.size());
    for (const auto& entry : port.connections) ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        if (Connection* connection = findConnection(port, id)) connection->stop();
    }
}

// Takes over the accepted socket. The connection goes into the table before it starts, because a
// failed start ends in close, which looks for it there to hand it over for freeing.
void startConnection(const std::shared_ptr<HttpPortState>& port, SocketHandle socket, std::uint32_t peer) {
    const std::uint64_t id = ++port->lastConnection;
    auto owned = std::make_unique<Connection>(id, socket, peer, port);
    Connection* connection = owned.get();
    port->connections[id] = std::move(owned);
    if (connection->start()) return;
    logging::logMessage("Accepted new HTTP connection, but the event loop cannot watch it", logging::ERROR, 0);
    connection->stop();
}

class HttpListener final : public IoTarget {
public:
    HttpListener(std::uint64_t generation, SocketHandle socket, const std::shared_ptr<HttpPortState>& port)
        : generation_(generation), socket_(socket), port_(*port), weakPort_(port) {}
    ~HttpListener() override {
        cancelTimer(port_.loop, restTimer_);
        unwatchSocket(port_.loop, socket_.get());
    }
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    bool start() { return watchSocket(port_.loop, socket_.get(), this, true, false); }
    std::uint64_t generation() const { return generation_; }

    void onReady(unsigned) override {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            std::uint32_t peer = 0;
            SocketHandle accepted = kInvalidSocket;
            int code = 0;
            const AcceptStep step = acceptOne(socket_.get(), &accepted, &peer, &code);
            if (step != AcceptStep::Accepted) {
                if (step == AcceptStep::Failed) acceptFailed(code);
                return;
            }
            logging::logMessage("Accepted new HTTP connection", logging::INFO, 5);
            const std::size_t most =
                port_.settings.maxConnections > 0 ? static_cast<std::size_t>(port_.settings.maxConnections) : 1;
            if (!allowPeer(port_.settings.access, peer, "HTTP connection")) {
                platform::socketClose(accepted);
                continue;
            }
            // The newcomer is not in the table yet: with a limit of 64, it is taken while 63 are
            // open and refused at 64. Connections that ended this turn have left the table and do
            // not count.
            if (port_.connections.size() >= most) {
                reportFullRefusal(port_.refusals,
                                  "HTTP connection(s) over " + text::toText(port_.settings.maxConnections) + " at once",
                                  peer);
                platform::socketClose(accepted);
                continue;
            }
            platform::socketSetNoDelay(accepted);
            if (std::shared_ptr<HttpPortState> owner = weakPort_.lock()) startConnection(owner, accepted, peer);
        }
    }

    void resume() {
        restTimer_ = TimerId();
        updateSocket(port_.loop, socket_.get(), true, false);
    }

private:
    // The connection waits in the backlog (no descriptor left, as a rule):
    // accepting rests a moment, or the loop would spin on it.
    void acceptFailed(int code) {
        reportAcceptFailure(acceptFailures_, code, "the HTTP port");
        updateSocket(port_.loop, socket_.get(), false, false);
        const std::uint64_t generation = generation_;
        const std::weak_ptr<HttpPortState> weak = weakPort_;
        restTimer_ = addTimer(port_.loop, kAcceptRestMs, [weak, generation] {
            std::shared_ptr<HttpPortState> port = weak.lock();
            auto* listener = port ? static_cast<HttpListener*>(port->listener.get()) : nullptr;
            // The port may have been closed and served again meanwhile. A timer set by generation
            // 1 then finds generation 2 and leaves it alone.
            if (listener != nullptr && listener->generation() == generation) listener->resume();
        });
    }

    const std::uint64_t generation_;
    platform::UniqueSocket socket_;
    HttpPortState& port_;  // owns this listener
    const std::weak_ptr<HttpPortState> weakPort_;
    AcceptFailures acceptFailures_;
    TimerId restTimer_;
};

}  // namespace

HttpPort::HttpPort(Loop& loop) : state(std::make_shared<HttpPortState>(loop)) {}

// The listener goes first, so that no connection comes in while the others are stopped. Stopped
// connections wait in the ended list; if the state goes before the turn ends, they are freed with
// it.
HttpPort::~HttpPort() {
    state->listener.reset();
    stopAllConnections(*state);
}

SocketHandle openHttpPort(const HttpSettings& settings, const std::atomic<bool>* runFlag) {
    return tcpBindListen(settings.port, settings.access.bindAddress, runFlag);
}

// The socket belongs to this call from the start, whatever it returns. Settings and handler are in
// place before the listener starts, since its events use them.
bool serveHttpPort(HttpPort& port, SocketHandle listener, const HttpSettings& settings, HttpHandler handler) {
    HttpPortState& state = *port.state;
    if (state.listener != nullptr || !handler) {
        platform::socketClose(listener);
        return false;
    }
    state.settings = settings;
    state.handler = std::move(handler);
    auto own = std::make_unique<HttpListener>(++state.listenerGeneration, listener, port.state);
    HttpListener* started = own.get();
    state.listener = std::move(own);
    if (started->start()) return true;
    state.listener.reset();
    return false;
}

// May be called when nothing listens: the log line is skipped and open connections are still
// stopped. The port can serve again afterwards.
void closeHttpPort(HttpPort& port) {
    HttpPortState& state = *port.state;
    if (state.listener != nullptr) {
        logging::logMessage("Stop to listen port:" + text::toText(state.settings.port), logging::INFO, 3);
        state.listener.reset();
    }
    stopAllConnections(state);
}

}  // namespace net
