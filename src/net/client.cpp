#include "net/client.h"

#include <array>
#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/line_framer.h"
#include "net/loop.h"
#include "net/out_buffer.h"
#include "text/text.h"

namespace net {

namespace {

// One receive takes at most this much.
constexpr std::size_t kReceiveBytes = std::size_t{64} * 1024;
// A client's lines are read ahead only so far: past these, its socket is not
// read until its Replies catch up (what it sends waits in the system).
constexpr std::size_t kMaxWaitingLines = 1024;
constexpr std::size_t kReadAheadOutput = std::size_t{1024} * 1024;
// An ended client's input is discarded this long at most before it is closed.
constexpr int kDiscardInputMs = 2000;

// Socket-level detail lines (verbosity 7), built only when kept.
void logDetail(const char* text, long long value) {
    if (logging::logged(7)) logging::logMessage(text + text::toText(value), logging::INFO, 7);
}


// A first-in first-out list that takes no memory until something is in it
// (an idle client holds two of them; a std::deque allocates on creation).
template <typename T>
struct Fifo {
    std::vector<T> items;
    std::size_t head = 0;
    bool empty() const { return head == items.size(); }
    std::size_t size() const { return items.size() - head; }
    T& front() { return items[head]; }
    void push_back(T item) { items.push_back(std::move(item)); }
    void pop_front() {
        if (++head == items.size()) clear();
    }
    void clear() {
        items.clear();
        head = 0;
    }
};

struct WaitingLine {
    RequestLine line;
    bool endsReceive = false;  // the last line one receive completed
};

// A client's timers, one of each at a time.
enum class Timer { Pause, LineWait, SendWait, Discard, Handshake };
constexpr std::size_t kTimerKinds = 5;
std::size_t slot(Timer timer) { return static_cast<std::size_t>(timer); }

class Client;

Client* findClient(PortState& port, std::uint64_t id);
void flushQueuedClients(const std::weak_ptr<PortState>& weak);

void freeEnded(const std::weak_ptr<PortState>& weak) {
    std::shared_ptr<PortState> port = weak.lock();
    if (!port) return;
    std::vector<std::unique_ptr<IoTarget>> ended;
    ended.swap(port->ended);
}

// Runs body on the client with this number, if the port and the client are still there.
template <typename Body>
Task onClient(const std::weak_ptr<PortState>& weak, std::uint64_t id, Body body) {
    return [weak, id, body]() {
        std::shared_ptr<PortState> port = weak.lock();
        if (!port) return;
        if (Client* client = findClient(*port, id)) body(*client);
    };
}

class Client final : public IoTarget {
public:
    Client(std::uint64_t id, SocketHandle socket, std::uint32_t peer, const std::shared_ptr<PortState>& port)
        : id_(id), socket_(socket), peer_(peer), port_(*port), weakPort_(port) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool start() {
        if (settings().tls) {
            tls_ = platform::tlsStart(settings().tls, socket_.get(), std::string());
            if (!tls_) {
                logging::logMessage("TLS could not start for " + platform::ipv4ToText(peer_), logging::ERROR, 0);
                return false;
            }
            handshaking_ = true;
        }
        if (!watchSocket(loop(), socket_.get(), this, true, false)) return false;
        if (handshaking_) arm(Timer::Handshake, settings().handshakeWaitMs);
        return true;
    }

    void onReady(unsigned events) override {
        if (closed_) return;
        if (handshaking_) {
            continueHandshake();
            return;
        }
        if (ending_) {
            discardInput();
            return;
        }
        if ((events & platform::kWritable) != 0 && !flush()) return;
        if ((events & (platform::kReadable | platform::kFailed)) != 0 && wantRead()) {
            receive();
            if (closed_) return;
        }
        // A hang-up or an error the client does not read now: nothing it
        // is sent can arrive any more.
        if ((events & platform::kFailed) != 0 && !ending_ && !wantRead()) {
            if (logging::logged(5)) {
                logging::logMessage("Read data: client is disconnected. err is " +
                                        text::toText(platform::socketPendingError(socket_.get())),
                                    logging::INFO, 5);
            }
            close();
        }
    }

    // The Reply to the running line.
    void replied(const std::string& reply, bool endsReceive) {
        running_ = false;
        if (ending_) return;
        if (!queueOutput(reply, true)) return;
        if (endsReceive && settings().pauseMs > 0) {
            pausing_ = true;
            arm(Timer::Pause, settings().pauseMs);
        }
        if (!inRunLines_) runLines();
    }

    // Text that is no Reply (a watched event): whole, between Replies.
    bool push(const std::string& text) {
        if (ending_ || closing_) return false;
        const std::size_t pending = out_.pending();
        if (pending + text.size() > maxOutput()) {
            logging::logMessage("Client " + platform::ipv4ToText(peer_) + " fell behind: " +
                                    text::toText(static_cast<unsigned long long>(pending) + text.size()) +
                                    " bytes not taken, over the limit; disconnected, missing " +
                                    text::toText(static_cast<unsigned long long>(pushed_.size()) + 1) + " events",
                                logging::WARNING, 0);
            ++port_.figures->slowClients;
            port_.figures->eventsLost += pushed_.size();
            end();
            return false;
        }
        pushed_.push_back(queuedTotal_ + text.size());
        return queueOutput(text, false);
    }

    // Ends the connection in order once what it was sent so far has gone
    // out: no further line is read or run (the running one still gets its
    // Reply), no further event text is taken.
    void finish() {
        if (ending_ || closing_) return;
        closing_ = true;
        waiting_.clear();
        head_ = 0;
        waitingBytes_ = 0;
        cancelTimer(loop(), timers_[slot(Timer::LineWait)]);
        updateInterest();
        finishIfDone();
    }

    // Shuts both ways and closes at once (the port closes).
    void stop() {
        platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
        close();
    }

private:
    Loop& loop() const { return port_.loop; }
    const PortSettings& settings() const { return port_.settings; }
    char* receiveBuffer() {
        if (port_.receiveBuffer.size() != kReceiveBytes) port_.receiveBuffer.resize(kReceiveBytes);
        return port_.receiveBuffer.data();
    }
    std::size_t maxOutput() const { return settings().maxOutput < 1 ? 1 : settings().maxOutput; }
    std::size_t waitingCount() const { return waiting_.size() - head_; }

    // Runs onTimer(timer) once, ms from now. The timer holds the client's
    // number, never the client: one that ended meanwhile is not found.
    void arm(Timer timer, int ms) {
        cancelTimer(loop(), timers_[slot(timer)]);
        timers_[slot(timer)] = addTimer(loop(), ms, onClient(weakPort_, id_, [timer](Client& client) {
            client.timers_[slot(timer)] = TimerId();
            client.onTimer(timer);
        }));
    }

    void cancelTimers() {
        for (TimerId& timer : timers_) cancelTimer(loop(), timer);
    }

    void onTimer(Timer timer) {
        switch (timer) {
            case Timer::Pause:
                pausing_ = false;
                runLines();
                return;
            case Timer::LineWait: {
                // A busy loop may come late: bytes that wait unread mean
                // the line went on (the receive sets the wait again).
                if (receive() || closed_) return;
                std::vector<RequestLine> held;
                takeHeldLine(framer_, held);
                addLines(held);
                runLines();
                return;
            }
            case Timer::SendWait: {
                std::string missed;
                if (!pushed_.empty()) {
                    missed = ", missing " + text::toText(static_cast<long long>(pushed_.size())) + " events";
                }
                logging::logMessage("Client " + platform::ipv4ToText(peer_) + " took no Reply for " +
                                        text::toText(settings().sendWaitMs) + " ms (" +
                                        text::toText(static_cast<long long>(out_.pending())) +
                                        " bytes not taken); disconnected" + missed,
                                    logging::WARNING, 0);
                ++port_.figures->slowClients;
                port_.figures->eventsLost += pushed_.size();
                end();
                return;
            }
            case Timer::Discard:
                close();
                return;
            case Timer::Handshake:
                logging::logMessage("TLS handshake with " + platform::ipv4ToText(peer_) + " took over " +
                                        text::toText(settings().handshakeWaitMs) + " ms; disconnected",
                                    logging::WARNING, 0);
                close();
                return;
        }
    }

    // The TLS handshake goes on as the socket allows; a client that does not
    // speak TLS (or fails it) is closed with a line of its own.
    void continueHandshake() {
        std::string why;
        switch (platform::tlsHandshake(*tls_, &why)) {
            case platform::TlsStep::Done:
                handshaking_ = false;
                cancelTimer(loop(), timers_[slot(Timer::Handshake)]);
                if (logging::logged(5)) {
                    logging::logMessage("TLS handshake with " + platform::ipv4ToText(peer_) + " done", logging::INFO,
                                        5);
                }
                setInterest(wantRead(), false);
                return;
            case platform::TlsStep::WantRead:
                setInterest(true, false);
                return;
            case platform::TlsStep::WantWrite:
                setInterest(false, true);
                return;
            case platform::TlsStep::Closed:
            case platform::TlsStep::Failed:
                logging::logMessage("TLS handshake with " + platform::ipv4ToText(peer_) + " failed (" +
                                        (why.empty() ? std::string("the connection ended") : why) +
                                        "); disconnected",
                                    logging::WARNING, 0);
                close();
                return;
        }
    }

    // One read of the connection: the bytes, 0 when the client ended its
    // side, -1 when nothing is there now, -2 when it broke (*code: why).
    long readSome(char* buffer, std::size_t size, int* code) {
        std::string why;
        const long got = receiveSome(socket_.get(), tls_.get(), buffer, size, code, &why);
        if (got > 0) port_.figures->bytesIn += static_cast<std::uint64_t>(got);
        if (got == -2 && tls_) {
            logging::logMessage("TLS read from " + platform::ipv4ToText(peer_) + " failed (" + why + ")",
                                logging::INFO, 5);
        }
        return got;
    }

    // Reading follows what the client can take now: no read interest (and so
    // no hang-up report) while its lines or Replies are held back.
    bool wantRead() const {
        return !ending_ && !closing_ && !peerEnded_ && !pausing_ && waitingCount() < kMaxWaitingLines &&
               waitingBytes_ < kReadAheadOutput && out_.pending() < kReadAheadOutput;
    }

    void updateInterest() {
        if (ending_) return;
        setInterest(wantRead(), out_.pending() > 0 && flushTried_);
    }

    // The loop is asked only when the interest changes (not per Reply).
    void setInterest(bool read, bool write) {
        if (read == readInterest_ && write == writeInterest_) return;
        readInterest_ = read;
        writeInterest_ = write;
        updateSocket(loop(), socket_.get(), read, write);
    }

    // One receive; false when nothing was there to take.
    bool receive() {
        if (!wantRead()) return false;
        char* buffer = receiveBuffer();
        int code = 0;
        const long got = readSome(buffer, kReceiveBytes, &code);
        if (got < 0) {
            if (got == -1) return false;
            logDetail("Read data: recv returned ", -1);
            if (logging::logged(5)) {
                logging::logMessage("Read data: client is disconnected. err is " + text::toText(code),
                                    logging::INFO, 5);
            }
            close();  // a reset ends the connection at once
            return true;
        }
        // The lines this read completes; the list keeps its room between reads.
        std::vector<RequestLine>& lines = readLines_;
        lines.clear();
        if (got == 0) {
            // The client shut its sending side: its last, unended line is
            // still answered, then the connection ends.
            logging::logMessage("Read data 'read' call failed (0)", logging::INFO, 5);
            peerEnded_ = true;
            cancelTimer(loop(), timers_[slot(Timer::LineWait)]);
            takeHeldLine(framer_, lines);
            addLines(lines);
            runLines();
            return true;
        }
        logDetail("Read data: recv returned ", got);
        takeLines(framer_, std::string_view(buffer, static_cast<std::size_t>(got)), lines);
        cancelTimer(loop(), timers_[slot(Timer::LineWait)]);
        if (!framer_.sawLineEnd && !framer_.held.empty()) {
            // A client that has never ended a line with LF: its unended text
            // is a line once no further byte comes for cmd_line_wait.
            if (settings().lineWaitMs <= 0) {
                takeHeldLine(framer_, lines);
            } else {
                arm(Timer::LineWait, settings().lineWaitMs);
            }
        }
        // A read that completes no line runs nothing: its bytes wait in the framer.
        if (lines.empty()) return true;
        addLines(lines);
        runLines();
        return true;
    }

    void addLines(std::vector<RequestLine>& lines) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            waitingBytes_ += lines[i].text.size();
            waiting_.push_back(WaitingLine{std::move(lines[i]), i + 1 == lines.size()});
        }
    }

    // Hands the next lines to the application, one at a time; then reading
    // follows what the client can take, and an ended client is finished.
    void runLines() {
        if (inRunLines_) return;
        inRunLines_ = true;
        // A client that takes no Replies gets no more lines run until it does.
        while (!running_ && !pausing_ && !ending_ && !closing_ && head_ < waiting_.size() && out_.pending() < kReadAheadOutput) {
            WaitingLine line = std::move(waiting_[head_++]);
            waitingBytes_ -= line.line.text.size();
            if (head_ == waiting_.size()) {
                waiting_.clear();
                head_ = 0;
            }
            running_ = true;
            const bool endsReceive = line.endsReceive;
            const ClientLine request{id_, peer_, std::move(line.line.text), line.line.tooLong};
            const std::weak_ptr<PortState> weak = weakPort_;
            const std::uint64_t id = id_;
            port_.hooks.line(request, [weak, id, endsReceive](const std::string& reply) {
                onClient(weak, id, [&reply, endsReceive](Client& client) { client.replied(reply, endsReceive); })();
            });
        }
        inRunLines_ = false;
        if (!ending_) {
            updateInterest();
            finishIfDone();
        }
    }

    // A Reply enters the write buffer whole; it goes out at the end of the turn.
    bool queueOutput(const std::string& reply, bool isReply) {
        const std::size_t pending = out_.pending();
        if (pending + reply.size() > maxOutput()) {
            logging::logMessage("Client " + platform::ipv4ToText(peer_) + " has " +
                                    text::toText(static_cast<unsigned long long>(pending) + reply.size()) +
                                    " bytes of Replies not taken, over the limit; disconnected",
                                logging::WARNING, 0);
            end();
            return false;
        }
        out_.append(reply);
        queuedTotal_ += reply.size();
        if (isReply && logging::logged(3)) results_.push_back(Result{queuedTotal_, reply});
        if (!flushQueued_) {
            flushQueued_ = true;
            if (port_.toFlush.empty()) {
                const std::weak_ptr<PortState> weak = weakPort_;
                atTurnEnd(loop(), [weak] { flushQueuedClients(weak); });
            }
            port_.toFlush.push_back(id_);
        }
        return true;
    }

public:
    // The turn-end send of what the turn queued.
    void flushQueued() {
        flushQueued_ = false;
        flush();
    }

private:
    // Sends what the socket takes now. False when the client is gone.
    bool flush() {
        if (ending_ || closed_) return !closed_;
        flushTried_ = true;
        long sent = 0;
        int code = 0;
        const SendOutcome outcome = sendSome(socket_.get(), out_, &sent, &code, tls_.get());
        sentTotal_ += static_cast<std::uint64_t>(sent);
        port_.figures->bytesOut += static_cast<std::uint64_t>(sent);
        logResults();
        while (!pushed_.empty() && pushed_.front() <= sentTotal_) pushed_.pop_front();
        if (outcome == SendOutcome::Failed) {
            const bool peerGone =
                code != 0 && platform::classifySocketError(code) == platform::SocketCondition::PeerGone;
            logging::logMessage(peerGone ? "Send data: err is " + text::toText(code)
                                         : "Send data 'write' call failed (" + text::toText(code) + ")",
                                logging::ERROR, 0);
            close();
            return false;
        }
        if (outcome == SendOutcome::Drained) {
            results_.clear();
            pushed_.clear();
            cancelTimer(loop(), timers_[slot(Timer::SendWait)]);
            flushTried_ = false;
            updateInterest();
            if (sent > 0) runLines();
            return !closed_ && finishIfDone();
        }
        if (!timers_[slot(Timer::SendWait)].armed()) arm(Timer::SendWait, settings().sendWaitMs);
        updateInterest();
        if (sent > 0 && out_.pending() < kReadAheadOutput) runLines();
        return !closed_;
    }

    // "Result:" is logged once a Reply is handed to the connection whole.
    void logResults() {
        while (!results_.empty() && results_.front().end <= sentTotal_) {
            logging::logMessage("Result: ", results_.front().text, logging::INFO, 3);
            results_.pop_front();
        }
    }

    // A client that ended its side, or that is to end (finish), is closed
    // once every line is answered and sent. False when it was.
    bool finishIfDone() {
        if (!(peerEnded_ || closing_) || running_ || waitingCount() > 0 || out_.pending() > 0 || flushQueued_) return true;
        end();
        return false;
    }

    // Ends the connection in order: no more lines are read or run, what the
    // system took still arrives, then the input is discarded until the
    // client closes (or a short while passes).
    void end() {
        if (ending_ || closed_) return;
        ending_ = true;
        waiting_.clear();
        head_ = 0;
        waitingBytes_ = 0;
        out_ = OutBuffer();
        results_.clear();
        pushed_.clear();
        cancelTimers();
        if (tls_ && !handshaking_) platform::tlsShutdown(*tls_);
        platform::socketShutdown(socket_.get(), platform::ShutdownHow::Send);
        setInterest(true, false);
        arm(Timer::Discard, kDiscardInputMs);
        discardInput();
    }

    void discardInput() {
        if (discardUntilClosed(socket_.get(), receiveBuffer(), kReceiveBytes)) close();
    }

    // Closes at once. The client leaves the table now and is freed at the
    // end of the turn, so that its code up the stack may still run (closed_
    // tells).
    void close() {
        if (closed_) return;
        closed_ = true;
        ending_ = true;
        cancelTimers();
        unwatchSocket(loop(), socket_.get());
        tls_.reset();
        socket_.reset();
        auto it = port_.clients.find(id_);
        if (it != port_.clients.end()) {
            if (port_.ended.empty()) {
                const std::weak_ptr<PortState> weak = weakPort_;
                atTurnEnd(loop(), [weak] { freeEnded(weak); });
            }
            port_.ended.push_back(std::move(it->second));
            port_.clients.erase(it);
            --port_.count;
            --port_.figures->clients;
        }
        if (port_.hooks.gone) port_.hooks.gone(id_);
    }

    struct Result {
        std::uint64_t end;  // where the Reply ends in the client's output stream
        std::string text;
    };

    const std::uint64_t id_;
    platform::UniqueSocket socket_;
    platform::UniqueTlsStream tls_;  // a TLS port's connection: its stream over socket_
    bool handshaking_ = false;
    const std::uint32_t peer_;
    PortState& port_;  // owns this client
    const std::weak_ptr<PortState> weakPort_;
    LineFramer framer_;
    std::vector<WaitingLine> waiting_;
    std::vector<RequestLine> readLines_;  // filled by a read, emptied into waiting_ at once
    std::size_t head_ = 0;
    std::size_t waitingBytes_ = 0;
    bool running_ = false;
    bool pausing_ = false;
    bool inRunLines_ = false;
    bool peerEnded_ = false;
    bool closing_ = false;  // to end once what it was sent has gone out (finish)
    bool ending_ = false;
    bool closed_ = false;
    bool flushQueued_ = false;
    bool flushTried_ = false;
    bool readInterest_ = true;  // what the loop watches for (start: reading)
    bool writeInterest_ = false;
    OutBuffer out_;
    std::uint64_t queuedTotal_ = 0;  // bytes ever queued to the client
    std::uint64_t sentTotal_ = 0;    // bytes ever sent
    Fifo<Result> results_;     // Replies not yet sent whole (kept while "Result:" is logged)
    Fifo<std::uint64_t> pushed_;  // where each pushed text not yet sent ends
    std::array<TimerId, kTimerKinds> timers_;
};

Client* findClient(PortState& port, std::uint64_t id) {
    auto it = port.clients.find(id);
    return it == port.clients.end() ? nullptr : static_cast<Client*>(it->second.get());
}

void flushQueuedClients(const std::weak_ptr<PortState>& weak) {
    std::shared_ptr<PortState> port = weak.lock();
    if (!port) return;
    // A flush may close a client (and so change the table): walk the list
    // taken now, by number; a Reply queued meanwhile starts a list of its own.
    std::vector<std::uint64_t> ids;
    ids.swap(port->toFlush);
    for (std::uint64_t id : ids) {
        if (Client* client = findClient(*port, id)) client->flushQueued();
    }
    // Its storage is kept for the next turn when nothing was queued meanwhile.
    if (port->toFlush.empty()) {
        ids.clear();
        port->toFlush.swap(ids);
    }
}

}  // namespace

bool startClient(const std::shared_ptr<PortState>& port, SocketHandle socket, std::uint32_t peer) {
    const std::uint64_t id = ++port->lastClient;
    auto owned = std::make_unique<Client>(id, socket, peer, port);
    Client* client = owned.get();
    port->clients[id] = std::move(owned);
    ++port->count;
    PortFigures& figures = *port->figures;
    ++figures.accepted;
    if (++figures.clients > figures.clientsMost) figures.clientsMost = figures.clients;
    if (client->start()) return true;
    logging::logMessage("Accepted new connection, but the event loop cannot watch it", logging::ERROR, 0);
    client->stop();
    return false;
}

void stopAllClients(PortState& port) {
    // The table changes as clients close: walk a copy of their numbers.
    std::vector<std::uint64_t> ids;
    ids.reserve(port.clients.size());
    for (const auto& entry : port.clients) ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        if (Client* client = findClient(port, id)) client->stop();
    }
}

bool sendToClient(CommandPort& port, std::uint64_t client, const std::string& text) {
    Client* target = findClient(*port.state, client);
    return target != nullptr && target->push(text);
}

void finishClient(CommandPort& port, std::uint64_t client) {
    if (Client* target = findClient(*port.state, client)) target->finish();
}

std::size_t clientCount(const CommandPort& port) { return port.state->count; }

PortFigures portFigures(const CommandPort& port) { return *port.state->figures; }

}  // namespace net
