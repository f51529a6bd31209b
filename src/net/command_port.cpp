/*
 * Serves a line-based command port on one event loop: Listener accepts connections,
 * acceptCommandClient() admits or refuses them, and a Client object per connection turns received
 * bytes into lines and Replies. Bytes go through takeLines() into a waiting list, runLines() hands
 * one line at a time to runClientLine(), and the Reply comes back through a callback that finds
 * the client by number. Output collects in the client's buffer and is sent at the end of the turn.
 * Settings live in globals guarded by atomics or mutexes; the client table has no lock and belongs
 * to the loop thread. serveCommandPort() must set the loop before a client or timer exists.
 */
#include "net/command_port.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/loop.h"

#include "log/log.h"
#include "text/text.h"

namespace net {

namespace {

// The loop the port runs on, from serveCommandPort.
Loop* gLoop = nullptr;
// These wrappers fill in gLoop, so they may run only after serveCommandPort() has set it; before
// that they would dereference null.
bool watchSocket(SocketHandle socket, IoTarget* target, bool read, bool write) {
    return net::watchSocket(*gLoop, socket, target, read, write);
}
void updateSocket(SocketHandle socket, bool read, bool write) { net::updateSocket(*gLoop, socket, read, write); }
void unwatchSocket(SocketHandle socket) { net::unwatchSocket(*gLoop, socket); }
TimerId addTimer(int ms, Task task) { return net::addTimer(*gLoop, ms, std::move(task)); }
void cancelTimer(TimerId& timer) { net::cancelTimer(*gLoop, timer); }
void atTurnEnd(Task task) { net::atTurnEnd(*gLoop, std::move(task)); }

// Hooks and plain numbers are atomics, so a setter can run on another thread without a lock. They
// are read at the moment of use, so a change also reaches clients that are already connected.
std::atomic<RequestHandler> gRequestHandler{nullptr};
std::atomic<LineMasker> gLineMasker{nullptr};
std::atomic<LineDenied> gLineDenied{nullptr};
std::atomic<int> gCommandPort{0};
std::atomic<int> gCommandPause{250};
std::atomic<int> gLineWait{50};
std::atomic<int> gSendWait{30000};
std::atomic<int> gMaxClients{4096};
std::atomic<ClientGone> gClientGone{nullptr};
std::atomic<std::size_t> gMaxOutput{std::size_t{64} * 1024 * 1024};
std::atomic<std::size_t> gClientCount{0};

std::mutex gDeniedLock;
// Returns a bare reference to the shared list: hold gDeniedLock for as long as it is used. The
// public functions copy in or out under that lock.
std::vector<std::string>& deniedWords() {
    static auto* words = new std::vector<std::string>;  // never destroyed, like the client list
    return *words;
}

std::mutex gAccessLock;
// As with the denied words, hold gAccessLock while using the reference; commandAccess() gives out
// a copy instead.
CommandAccess& currentAccess() {
    static auto* current = new CommandAccess;  // never destroyed, like the client list
    return *current;
}

// Connections refused because every session slot was taken: reported at most
// once a minute, with how many there were since the last report.
constexpr std::int64_t kRefusalReportMs = std::int64_t{60} * 1000;
std::mutex gRefusalLock;
long long gRefusedSinceReport = 0;
std::int64_t gLastRefusalReport = 0;
// Tells "never reported" apart from a report at time 0, so the first refusal is logged whatever
// the monotonic clock says.
bool gRefusalReported = false;

void reportFullRefusal(std::uint32_t peerAddress) {
    std::lock_guard<std::mutex> guard(gRefusalLock);
    ++gRefusedSinceReport;
    const std::int64_t now = platform::monotonicMs();
    // A refusal inside the minute is only counted. For example, the first is reported as 1, five
    // more within 60000 ms stay silent, and the next one after that is reported as 6.
    if (gRefusalReported && now - gLastRefusalReport < kRefusalReportMs) return;
    logging::logMessage("Refused " + text::toText(gRefusedSinceReport) +
                            " connection(s) over cmd_max_clients = " + text::toText(gMaxClients.load()) +
                            ", the latest from " + platform::ipv4ToText(peerAddress) +
                            " (one such warning a minute at most)",
                        logging::WARNING, 0);
    gRefusedSinceReport = 0;
    gLastRefusalReport = now;
    gRefusalReported = true;
}

std::size_t maxClientCount() {
    const int most = gMaxClients;
    return most > 0 ? static_cast<std::size_t>(most) : 0;
}

// Ends the held line when its text reaches the line end (or is taken whole).
void endLine(LineFramer& framer, std::vector<RequestLine>& out) {
    std::string line;
    // Swapping empties the framer for the next line and takes the text without copying it.
    line.swap(framer.held);
    framer.cut = false;
    // Only one CR is dropped, and before the length test: a line of exactly kMaxLineBytes followed
    // by CR LF is held with one byte too many and still passes.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) {
        // The text is dropped but the entry stays, so that the client gets a Reply for this line
        // too.
        out.push_back(RequestLine{std::string(), true});
        return;
    }
    // An empty line or one of spaces alone adds nothing to out and so gets no Reply. A tab counts
    // as text here.
    if (line.find_first_not_of(' ') == std::string::npos) return;  // blank: no request
    out.push_back(RequestLine{std::move(line), false});
}


}  // namespace

void setRequestHandler(RequestHandler handler) { gRequestHandler = handler; }
void setClientGoneHook(ClientGone hook) { gClientGone = hook; }
// Zero would refuse all output, so the least limit is one byte.
void setMaxClientOutput(std::size_t bytes) { gMaxOutput = bytes < 1 ? 1 : bytes; }
std::size_t maxClientOutput() { return gMaxOutput; }
// Counts clients from construction to close(), not to deletion, so a closed client frees its place
// at once.
std::size_t clientCount() { return gClientCount; }
void setLineMasker(LineMasker masker) { gLineMasker = masker; }
void setLineDenied(LineDenied check) { gLineDenied = check; }

std::string loggedLine(const std::string& line) {
    // The pointer is read once, so the null test and the call see the same masker even if another
    // thread changes it in between.
    LineMasker masker = gLineMasker;
    // Without the application's masker nothing after the command word is shown.
    return masker != nullptr ? masker(line) : text::firstWord(line) + " ...";
}
void setCommandPort(int port) { gCommandPort = port; }
int commandPort() { return gCommandPort; }
// Zero turns the pause off: replied() then goes straight on to the next line.
void setCommandPause(int milliseconds) { gCommandPause = milliseconds < 0 ? 0 : milliseconds; }
int commandPause() { return gCommandPause; }
// With zero, receive() takes unended text as a line at once instead of arming a timer.
void setCommandLineWait(int milliseconds) { gLineWait = milliseconds < 0 ? 0 : milliseconds; }
int commandLineWait() { return gLineWait; }
void setCommandSendWait(int milliseconds) { gSendWait = milliseconds < 1 ? 1 : milliseconds; }
int commandSendWait() { return gSendWait; }
void setMaxClients(int count) { gMaxClients = count < 1 ? 1 : count; }
int maxClients() { return gMaxClients; }

// Replaces the whole set under the lock, so a reader never sees half of the old rules and half of
// the new ones.
void setCommandAccess(const CommandAccess& access) {
    std::lock_guard<std::mutex> guard(gAccessLock);
    currentAccess() = access;
}

CommandAccess commandAccess() {
    std::lock_guard<std::mutex> guard(gAccessLock);
    return currentAccess();
}

bool acceptCommandClient(std::uint32_t peerAddress) {
    bool allowed = false;
    bool refuseAll = false;
    {
        // Both answers are read under one lock so that they belong to the same rules; the logging
        // happens after it is released.
        std::lock_guard<std::mutex> guard(gAccessLock);
        allowed = accessAllows(currentAccess(), peerAddress);
        refuseAll = currentAccess().refuseAll;
    }
    if (!allowed) {
        logging::logMessage("Refused connection from " + platform::ipv4ToText(peerAddress) +
                                (refuseAll ? ": cmd_allow is not valid" : ": not in cmd_allow"),
                            logging::WARNING, 0);
        return false;
    }
    // Checked before the Client exists, so the new connection is not in the count yet: with a
    // limit of 4096, the 4096th is admitted and the next one refused.
    if (clientCount() >= maxClientCount()) {
        reportFullRefusal(peerAddress);
        return false;
    }
    return true;
}

void setDeniedCommands(const std::vector<std::string>& words) {
    std::lock_guard<std::mutex> guard(gDeniedLock);
    deniedWords() = words;
}

std::vector<std::string> deniedCommands() {
    std::lock_guard<std::mutex> guard(gDeniedLock);
    return deniedWords();
}

// Compares the whole word without regard to case, one list entry after another.
bool commandDenied(std::string_view word) {
    std::lock_guard<std::mutex> guard(gDeniedLock);
    for (const std::string& denied : deniedWords()) {
        if (text::equalsIgnoreCase(denied, word)) return true;
    }
    return false;
}

// Splits at spaces, tabs and commas; runs of them give no empty words. "stop, start,,quit" becomes
// stop, start and quit.
std::vector<std::string> readCommandWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Cuts received bytes into lines at LF and appends the finished ones to out. What follows the last
// LF stays in framer.held, so a line may arrive in any number of pieces: "sta" and then
// "tus\r\nqu" gives "status" and leaves "qu" held.
void takeLines(LineFramer& framer, std::string_view received, std::vector<RequestLine>& out) {
    while (!received.empty()) {
        const std::size_t lf = received.find('\n');
        // Without an LF, lf is npos and the piece is all that is left.
        const std::string_view piece = received.substr(0, lf);
        if (!framer.skipping && !framer.cut) {
            const std::size_t nul = piece.find('\0');
            const std::string_view kept = piece.substr(0, nul);
            // From a NUL on, the rest of the line is dropped. The flag carries this over to later
            // pieces until the line ends: "ab", NUL, "cd" and LF give the line "ab".
            if (nul != std::string_view::npos) framer.cut = true;
            // One byte more than the limit may still be the CR of a CR LF.
            if (framer.held.size() + kept.size() > kMaxLineBytes + 1) {
                // The oversized line is reported now rather than at its LF, and the swap gives
                // back the memory it held. From here skipping discards its bytes, so one endless
                // line can neither grow the buffer nor be reported twice.
                out.push_back(RequestLine{std::string(), true});
                std::string().swap(framer.held);
                framer.cut = false;
                framer.skipping = true;
            } else {
                framer.held.append(kept);
            }
        }
        if (lf == std::string_view::npos) return;
        // Stays set for the rest of the connection: receive() then no longer takes unended text as
        // a line after a wait.
        framer.sawLineEnd = true;
        if (framer.skipping) {
            framer.skipping = false;  // the line over the limit ends here
        } else {
            endLine(framer, out);
        }
        received.remove_prefix(lf + 1);
    }
}

// Takes unended text as a line, for a client that stopped sending or shut its side. With nothing
// held, endLine() sees a blank line and adds none.
void takeHeldLine(LineFramer& framer, std::vector<RequestLine>& out) {
    if (framer.skipping) return;  // a line over the limit ends at its LF only
    endLine(framer, out);
}

// ---- The port on the loop ------------------------------------------------------

namespace {

// One receive takes at most this much.
constexpr std::size_t kReceiveBytes = std::size_t{64} * 1024;
// A client's lines are read ahead only so far: past these, its socket is not
// read until its Replies catch up (what it sends waits in the system).
constexpr std::size_t kMaxWaitingLines = 1024;
constexpr std::size_t kReadAheadOutput = std::size_t{1024} * 1024;
// An ended client's input is discarded this long at most before it is closed.
constexpr int kDiscardInputMs = 2000;
// After an accept failed for want of descriptors, accepting rests this long.
constexpr int kAcceptRestMs = 100;
constexpr std::int64_t kAcceptFailureReportMs = std::int64_t{60} * 1000;

// Socket-level detail lines (verbosity 5 and 7), built only when kept.
void logDetail(const char* text, long long value) {
    if (logging::logged(7)) logging::logMessage(text + text::toText(value), logging::INFO, 7);
}

// One buffer serves all clients, so its bytes hold only until the next read. receive() has
// takeLines() copy them out before a line runs, because running lines can lead to discardInput(),
// which reads into the same buffer.
char* receiveBuffer() {
    static auto* buffer = new char[kReceiveBytes];  // the loop thread's alone
    return buffer;
}

struct WaitingLine {
    RequestLine line;
    bool endsReceive = false;  // the last line one receive completed
};

class Client;
// The pointers do not own: a client enters the table in its constructor, leaves it in close() and
// deletes itself at the end of that turn.
std::unordered_map<std::uint64_t, Client*>& clients() {
    static auto* all = new std::unordered_map<std::uint64_t, Client*>;
    return *all;
}
// Raised for each client and never reset, so a late Reply for a client that is gone cannot reach a
// newer one. The first client is number 1.
std::uint64_t gNextClient = 0;

// One connection and its state. While it serves, at most one line runs at a time. peerEnded_ means
// no more input will come but waiting lines are still answered, ending_ means input is only
// discarded, and closed_ means the socket is gone and the object waits for deletion. Objects must
// be made with new, as close() ends in delete this.
class Client final : public IoTarget {
public:
    Client(SocketHandle socket, std::uint32_t peer) : id_(++gNextClient), socket_(socket), peer_(peer) {
        clients()[id_] = this;
        ++gClientCount;
    }
    ~Client() override = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool start() { return watchSocket(socket_.get(), this, true, false); }

    void onReady(unsigned events) override {
        // The object outlives close() until the turn ends, so a report may still find it.
        if (closed_) return;
        if (ending_) {
            discardInput();
            return;
        }
        // Output goes first: sending can bring the unsent bytes below the limit that wantRead()
        // tests, so the read after it may go ahead.
        if ((events & platform::kWritable) != 0 && !flush()) return;
        if ((events & platform::kReadable) != 0) receive();
    }

    // The Reply to the running line.
    void replied(const std::string& reply, bool endsReceive) {
        running_ = false;
        // A Reply that arrives while the client is ending has nowhere to go and is dropped.
        if (ending_) return;
        if (!queueOutput(reply)) return;
        // The pause follows a receive, not a line: when one receive brings three lines, the
        // Replies to the first two lead straight on, and the third starts the wait (250 ms by
        // default).
        if (endsReceive && commandPause() > 0) {
            pausing_ = true;
            arm(pauseTimer_, commandPause(), [this] {
                pausing_ = false;
                runLines();
            });
        }
        // When the handler answers before it returns, the loop in runLines() is still active and
        // takes the next line itself. Only a later Reply has to start it again.
        if (!inRunLines_) runLines();
    }

    // Text that is no Reply (a watched event): whole, between Replies.
    bool push(const std::string& text) {
        if (ending_) return false;
        const std::size_t pending = out_.size() - outStart_;
        // A client that does not read must not make the server hold output without end. Exactly
        // the limit is still accepted; one byte more ends the client.
        if (pending + text.size() > maxClientOutput()) {
            logging::logMessage("Client " + platform::ipv4ToText(peer_) + " fell behind: " +
                                    text::toText(static_cast<unsigned long long>(pending) + text.size()) +
                                    " bytes not taken, over the limit; disconnected, missing " +
                                    text::toText(static_cast<unsigned long long>(pushedPending()) + 1) + " events",
                                logging::WARNING, 0);
            end();
            return false;
        }
        // Noted before the text is appended, as the offset where it will end: with 100 bytes in
        // out_ and a text of 20, the entry is 120, and it is dropped once outStart_ reaches 120.
        pushed_.push_back(out_.size() + text.size());
        return queueOutput(text, false);
    }

    // Ends the connection in order: no more lines are read or run, what the
    // system took still arrives, then the input is discarded until the
    // client closes (or a short while passes).
    void end() {
        if (ending_ || closed_) return;
        // Set first, so that whatever is called below sees a client that takes no more lines or
        // output.
        ending_ = true;
        waiting_.clear();
        head_ = 0;
        waitingBytes_ = 0;
        out_.clear();
        outStart_ = 0;
        results_.clear();
        pushed_.clear();
        cancelTimer(pauseTimer_);
        cancelTimer(lineTimer_);
        cancelTimer(sendTimer_);
        // Only sending is shut. Closing a TCP socket while input is unread can reset the
        // connection and lose output already handed to the system, which is why the input is
        // drained first.
        platform::socketShutdown(socket_.get(), platform::ShutdownHow::Send);
        // Called directly because updateInterest() does nothing once ending_ is set.
        updateSocket(socket_.get(), true, false);
        // Armed before discardInput(), which may close the client: close() then cancels this
        // timer. In the other order it would be left pointing at a deleted client.
        arm(discardTimer_, kDiscardInputMs, [this] { close(); });
        discardInput();
    }

    // Closes at once. The object itself goes at the end of the turn, so that
    // callers up the stack may still look at it (closed_ tells).
    void close() {
        if (closed_) return;
        closed_ = true;
        ending_ = true;
        // The timers' tasks hold this, so all four must be cancelled before the object can go.
        cancelTimer(pauseTimer_);
        cancelTimer(lineTimer_);
        cancelTimer(sendTimer_);
        cancelTimer(discardTimer_);
        // The loop has to let go of the handle while it is still open; after reset() the system
        // could give the same number to a new connection.
        unwatchSocket(socket_.get());
        socket_.reset();
        clients().erase(id_);
        --gClientCount;
        // Called after the client has left the table and the count, so the hook finds it gone
        // already.
        if (ClientGone gone = gClientGone.load()) gone(id_);
        atTurnEnd([this] { delete this; });
    }

    // Stop: shut both ways and close.
    void stop() {
        platform::socketShutdown(socket_.get(), platform::ShutdownHow::Both);
        close();
    }

    // Null once the client has closed. Tasks that may outlive the client hold its number and come
    // through here instead of keeping a pointer.
    static Client* find(std::uint64_t id) {
        auto it = clients().find(id);
        return it == clients().end() ? nullptr : it->second;
    }

    std::uint32_t peer() const { return peer_; }

private:
    // Runs fire once, ms from now. close() cancels every timer of the client,
    // so a timer never finds it gone.
    void arm(TimerId& slot, int ms, Task fire) {
        // Each slot holds one timer at a time: arming again replaces the earlier wait.
        cancelTimer(slot);
        slot = addTimer(ms, [&slot, fire = std::move(fire)] {
            // Cleared before fire(), because fire() may arm the same slot, as the line wait does
            // through receive(). Clearing it afterwards would lose the new timer's id.
            slot = TimerId();
            fire();
        });
    }

    // Lines before head_ have been taken already; runLines() moves head_ on instead of erasing
    // from the front.
    std::size_t waitingCount() const { return waiting_.size() - head_; }
    std::size_t pushedPending() const { return pushed_.size(); }

    // Holds back a client that sends faster than it is served. The limits are tested before a
    // read, so one receive of up to 64 KiB may still go past them.
    bool wantRead() const {
        return !ending_ && !peerEnded_ && !pausing_ && waitingCount() < kMaxWaitingLines &&
               waitingBytes_ < kReadAheadOutput &&
               out_.size() - outStart_ < kReadAheadOutput;
    }

    void updateInterest() {
        if (ending_) return;
        // Write interest is asked for only after a flush left bytes behind. Fresh output needs
        // none, since the queued flush at the end of the turn sends it.
        updateSocket(socket_.get(), wantRead(), out_.size() > outStart_ && flushTried_);
    }

    // One receive; false when nothing was there to take.
    bool receive() {
        if (!wantRead()) return false;
        char* buffer = receiveBuffer();
        const long got = platform::socketReceiveNow(socket_.get(), buffer, kReceiveBytes);
        if (got < 0) {
            // Read straight after the failed call, before logging or other calls can change it.
            const int code = platform::socketLastError();
            const platform::SocketCondition condition = platform::classifySocketError(code);
            if (condition == platform::SocketCondition::InProgress ||
                condition == platform::SocketCondition::Interrupted)
                return false;
            logDetail("Read data: recv returned ", got);
            if (logging::logged(5)) {
                logging::logMessage("Read data: client is disconnected. err is " + text::toText(code),
                                    logging::INFO, 5);
            }
            close();  // a reset ends the connection at once
            return true;
        }
        logDetail("Read data: recv returned ", got);
        std::vector<RequestLine> lines;
        if (got == 0) {
            // The client shut its sending side: its last, unended line is
            // still answered, then the connection ends.
            peerEnded_ = true;
            // The held text is taken right below, so the timer must not take it later.
            cancelTimer(lineTimer_);
            takeHeldLine(framer_, lines);
            addLines(lines);
            runLines();
            // runLines() may have ended the client already; end() then returns at once.
            finishIfDone();
            return true;
        }
        takeLines(framer_, std::string_view(buffer, static_cast<std::size_t>(got)), lines);
        // New bytes restart the wait. With 50 ms, "qu" at 0 and "it" at 30 give the line "quit" at
        // 80, not "qu" at 50.
        cancelTimer(lineTimer_);
        if (!framer_.sawLineEnd && !framer_.held.empty()) {
            // A client that has never ended a line with LF: its unended text
            // is a line once no further byte comes for cmd_line_wait.
            const int wait = commandLineWait();
            if (wait <= 0) {
                takeHeldLine(framer_, lines);
            } else {
                arm(lineTimer_, wait, [this] {
                    // A busy loop may come late: bytes that wait unread mean
                    // the line went on (the receive sets the wait again).
                    if (receive() || closed_) return;
                    std::vector<RequestLine> held;
                    takeHeldLine(framer_, held);
                    addLines(held);
                    runLines();
                });
            }
        }
        addLines(lines);
        runLines();
        return true;
    }

    void addLines(std::vector<RequestLine>& lines) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The size is added before the text is moved away below. runLines() takes the same
            // amount off again.
            waitingBytes_ += lines[i].text.size();
            // Marks the last line of the batch alone, which is the one whose Reply may start the
            // pause.
            waiting_.push_back(WaitingLine{std::move(lines[i]), i + 1 == lines.size()});
        }
    }

    void runLines() {
        // A Reply given inside the handler, or a flush, can lead back here. The outer loop goes on
        // by itself, so a handler that answers at once does not deepen the stack line by line.
        if (inRunLines_) return;
        inRunLines_ = true;
        // A client that takes no Replies gets no more lines run until it does.
        while (!running_ && !pausing_ && !ending_ && head_ < waiting_.size() &&
               out_.size() - outStart_ < kReadAheadOutput) {
            // Moved out first, because the handler may end the client, which clears waiting_ while
            // the line is still in use.
            WaitingLine line = std::move(waiting_[head_++]);
            waitingBytes_ -= line.line.text.size();
            if (head_ == waiting_.size()) {
                waiting_.clear();
                head_ = 0;
            }
            // Must be set before the call, as the Reply may arrive before runClientLine() returns.
            // Until done is called it stays set and no other line of this client starts.
            running_ = true;
            const std::uint64_t id = id_;
            const bool endsReceive = line.endsReceive;
            runClientLine(id_, line.line.text, line.line.tooLong, peer_, [id, endsReceive](const std::string& reply) {
                Client* client = find(id);
                if (client != nullptr) client->replied(reply, endsReceive);
            });
        }
        inRunLines_ = false;
        // The handler may have ended or closed the client; its object is still there, but its
        // socket may not be.
        if (!ending_) {
            updateInterest();
            finishIfDone();
        }
    }

    // A Reply enters the write buffer whole; it goes out at the end of the turn.
    bool queueOutput(const std::string& reply, bool isReply = true) {
        const std::size_t pending = out_.size() - outStart_;
        if (pending + reply.size() > maxClientOutput()) {
            logging::logMessage("Client " + platform::ipv4ToText(peer_) + " has " +
                                    text::toText(static_cast<unsigned long long>(pending) + reply.size()) +
                                    " bytes of Replies not taken, over the limit; disconnected",
                                logging::WARNING, 0);
            end();
            return false;
        }
        // Noted before the append, so start is where the Reply will begin in out_.
        if (isReply && logging::logged(3)) results_.push_back(Result{out_.size(), reply.size()});
        out_ += reply;
        if (!flushQueued_) {
            // Several Replies in one turn share a single flush, and so go out in fewer sends.
            flushQueued_ = true;
            const std::uint64_t id = id_;
            atTurnEnd([id] {
                Client* client = find(id);
                if (client == nullptr) return;
                // Cleared before flush(), which may run more lines and queue new output: that
                // output then gets a flush of its own. finishIfDone() also waits while the flag is
                // set.
                client->flushQueued_ = false;
                client->flush();
            });
        }
        return true;
    }

    // Sends what the socket takes now. False when the client is gone.
    bool flush() {
        // True for a client that is ending but not closed: there is nothing to send, yet the
        // object still has its socket.
        if (ending_ || closed_) return !closed_;
        flushTried_ = true;
        bool progressed = false;
        while (outStart_ < out_.size()) {
            const long sent = platform::socketSend(socket_.get(), out_.data() + outStart_, out_.size() - outStart_);
            if (sent > 0) {
                logDetail("Send data: send returned ", sent);
                outStart_ += static_cast<std::size_t>(sent);
                progressed = true;
                logResults();
                while (!pushed_.empty() && pushed_.front() <= outStart_) pushed_.erase(pushed_.begin());
                continue;
            }
            const int code = platform::socketLastError();
            const platform::SocketCondition condition =
                sent < 0 ? platform::classifySocketError(code) : platform::SocketCondition::Other;
            // An interrupted send is simply tried again, while a full socket leaves the loop with
            // the rest kept. A send that returns 0 counts as Other and closes the client.
            if (condition == platform::SocketCondition::Interrupted) continue;
            if (condition == platform::SocketCondition::InProgress) break;
            logDetail("Send data: send returned ", sent);
            logging::logMessage(condition == platform::SocketCondition::PeerGone
                                    ? "Send data: err is " + text::toText(code)
                                    : "Send data 'write' call failed (" + text::toText(code) + ")",
                                logging::ERROR, 0);
            close();
            return false;
        }
        if (outStart_ == out_.size()) {
            if (!out_.empty()) logging::logMessage("Send all data", logging::INFO, 5);
            out_.clear();
            outStart_ = 0;
            results_.clear();
            pushed_.clear();
            cancelTimer(sendTimer_);
            flushTried_ = false;
            updateInterest();
            // Lines may have been held back by unsent output; now that it is gone they can run.
            if (progressed) runLines();
            return !closed_ && finishIfDone();
        }
        // Starts when a flush first leaves something behind. Sending a part does not restart it;
        // an empty buffer cancels it.
        if (!sendTimer_.armed()) {
            const int wait = commandSendWait();
            // The wait is copied so that the message names the time this timer was set to, even if
            // the setting has changed since.
            arm(sendTimer_, wait, [this, wait] {
                std::string missed;
                if (pushedPending() != 0) {
                    missed = ", missing " + text::toText(static_cast<long long>(pushedPending())) + " events";
                }
                logging::logMessage("Client " + platform::ipv4ToText(peer_) + " took no Reply for " +
                                        text::toText(wait) + " ms (" +
                                        text::toText(static_cast<long long>(out_.size() - outStart_)) +
                                        " bytes not taken); disconnected" + missed,
                                    logging::WARNING, 0);
                end();
            });
        }
        // Drop what went out, now and then, so the buffer does not grow.
        if (outStart_ > kReadAheadOutput && results_.empty() && pushed_.empty()) {
            out_.erase(0, outStart_);
            outStart_ = 0;
        }
        updateInterest();
        if (progressed && out_.size() - outStart_ < kReadAheadOutput) runLines();
        return !closed_;
    }

    // "Result:" is logged once a Reply is handed to the connection whole.
    void logResults() {
        std::size_t done = 0;
        // Replies are in stream order, so the first unfinished one stops the loop. With Replies of
        // 50 and 30 bytes and 60 sent, the first is logged and the second waits until 80.
        while (done < results_.size() && results_[done].start + results_[done].size <= outStart_) {
            logging::logMessage("Result: " + out_.substr(results_[done].start, results_[done].size), logging::INFO,
                                3);
            ++done;
        }
        results_.erase(results_.begin(), results_.begin() + static_cast<std::ptrdiff_t>(done));
    }

    // A client that ended its side is closed once every line is answered
    // and sent. False when it was.
    bool finishIfDone() {
        // A queued flush also holds the end back: once it has emptied the buffer, it comes here
        // again.
        if (!peerEnded_ || running_ || head_ < waiting_.size() || outStart_ < out_.size() || flushQueued_)
            return true;
        end();
        return false;
    }

    void discardInput() {
        char* buffer = receiveBuffer();
        // At most 16 reads of 64 KiB, or 1 MiB, per call, so a client that keeps sending cannot
        // hold the loop thread.
        for (int i = 0; i < 16; ++i) {
            const long got = platform::socketReceiveNow(socket_.get(), buffer, kReceiveBytes);
            if (got > 0) continue;
            if (got < 0) {
                const platform::SocketCondition condition = platform::classifySocketError(platform::socketLastError());
                if (condition == platform::SocketCondition::InProgress ||
                    condition == platform::SocketCondition::Interrupted)
                    return;
            }
            close();  // the client closed too, or the connection broke
            return;
        }
    }

    // Offsets count from the front of out_, not from outStart_. Pushed texts can lie between
    // Replies, so the start of one does not follow from the end of the one before.
    struct Result {
        std::size_t start;
        std::size_t size;
    };

    const std::uint64_t id_;
    platform::UniqueSocket socket_;
    const std::uint32_t peer_;
    LineFramer framer_;
    std::vector<WaitingLine> waiting_;
    // Index of the next line to run; it goes back to 0 whenever waiting_ is emptied.
    std::size_t head_ = 0;
    std::size_t waitingBytes_ = 0;
    bool running_ = false;
    bool pausing_ = false;
    bool inRunLines_ = false;
    bool peerEnded_ = false;
    bool ending_ = false;
    bool closed_ = false;
    bool flushQueued_ = false;
    // A flush has run and the buffer has not been empty since: the socket itself must say when it
    // takes more.
    bool flushTried_ = false;
    std::string out_;
    std::size_t outStart_ = 0;
    std::vector<Result> results_;
    std::deque<std::size_t> pushed_;  // where each pushed text not yet sent ends in out_
    TimerId pauseTimer_;
    TimerId lineTimer_;
    TimerId sendTimer_;
    TimerId discardTimer_;
};

// Accept failures for want of descriptors: logged at most once a minute.
std::int64_t gLastAcceptFailureReport = 0;
// Failures since the last report. gLastAcceptFailureReport at 0 stands for no report yet, which
// lets the first failure be logged at once.
long long gAcceptFailures = 0;

// Owns the listening socket and makes a Client for each admitted connection. It keeps no list of
// them: they live on in the client table after it is deleted.
class Listener final : public IoTarget {
public:
    explicit Listener(SocketHandle socket) : socket_(socket) {}
    ~Listener() override {
        // The rest timer's task holds this, and the loop must stop watching before the socket
        // member is destroyed after this body.
        cancelTimer(restTimer_);
        unwatchSocket(socket_.get());
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool start() { return watchSocket(socket_.get(), this, true, false); }

    void onReady(unsigned) override {
        // A bounded number per turn, so that clients already connected are served too.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t peer = 0;
            const SocketHandle accepted = platform::socketAcceptNow(socket_.get(), &peer);
            if (accepted == kInvalidSocket) {
                const int code = platform::socketLastError();
                const platform::SocketCondition condition = platform::classifySocketError(code);
                // Nothing is waiting, or the connection broke before it was taken: neither counts
                // as a failure, and the next report from the loop starts accepting again.
                if (condition == platform::SocketCondition::InProgress ||
                    condition == platform::SocketCondition::Interrupted || condition == platform::SocketCondition::PeerGone)
                    return;
                acceptFailed(code);
                return;
            }
            logging::logMessage("Accepted new connection", logging::INFO, 5);
            if (!acceptCommandClient(peer)) {
                // No Client exists yet, so the handle is closed here; a refused connection gets no
                // Reply text.
                platform::socketClose(accepted);
                continue;
            }
            platform::socketSetKeepAlive(accepted);
            // Small Replies go out at once instead of waiting to be joined with later data.
            platform::socketSetNoDelay(accepted);
            // From here the Client owns the handle and frees itself through close(), so nothing
            // here may close or delete it directly.
            auto* client = new Client(accepted, peer);
            if (!client->start()) {
                platform::socketShutdown(accepted, platform::ShutdownHow::Both);
                logging::logMessage("Accepted new connection, but the event loop cannot watch it", logging::ERROR, 0);
                client->close();
            }
        }
    }

private:
    // The client waits in the backlog: accepting rests a moment, or the
    // loop would spin on it.
    void acceptFailed(int code) {
        ++gAcceptFailures;
        const std::int64_t now = platform::monotonicMs();
        if (gLastAcceptFailureReport == 0 || now - gLastAcceptFailureReport >= kAcceptFailureReportMs) {
            logging::logMessage("Cannot accept a connection on the command port (" +
                                    (platform::outOfDescriptors(code) ? std::string("no descriptor left")
                                                                      : platform::errorText(code)) +
                                    "); " + text::toText(gAcceptFailures) +
                                    " such failure(s) since the last report (one such error a minute at most)",
                                logging::ERROR, 0);
            gLastAcceptFailureReport = now;
            gAcceptFailures = 0;
        }
        // The socket stays registered but without interest, so the waiting connection raises no
        // report until the timer turns reading on again after 100 ms.
        updateSocket(socket_.get(), false, false);
        restTimer_ = addTimer(kAcceptRestMs, [this] {
            restTimer_ = TimerId();
            updateSocket(socket_.get(), true, false);
        });
    }

    platform::UniqueSocket socket_;
    TimerId restTimer_;
};

// Null while no port is being served; serveCommandPort() uses this to refuse a second one.
Listener* gListener = nullptr;

}  // namespace

// Opens the listening socket only. No connection is accepted until the handle is given to
// serveCommandPort().
SocketHandle openCommandPort(const std::atomic<bool>* runFlag) {
    return tcpBindListen(gCommandPort, commandAccess().bindAddress, runFlag);
}

bool serveCommandPort(Loop& loop, SocketHandle listener) {
    // Returns before the handle is taken, so it is still the caller's. Past this point the
    // Listener owns it, also when start() fails.
    if (gListener != nullptr) return false;
    // Set before the Listener is started or deleted, as both reach the loop through gLoop.
    gLoop = &loop;
    gListener = new Listener(listener);
    if (gListener->start()) return true;
    delete gListener;
    gListener = nullptr;
    return false;
}

void closeCommandPort() {
    if (gListener != nullptr) {
        logging::logMessage("Stop to listen port:" + text::toText(gCommandPort.load()), logging::INFO, 3);
        // The listener goes first, so no new client can join while the others are stopped.
        delete gListener;
        gListener = nullptr;
    }
    // stop() erases from the table, so a copy is walked. The pointers stay valid because the
    // deletions wait for the end of the turn.
    std::vector<Client*> all;
    for (auto& entry : clients()) all.push_back(entry.second);
    for (Client* client : all) client->stop();
}

// True means the text was queued, not that it has arrived. False means the client is unknown, is
// ending, or was just ended for going over the output limit.
bool sendToClient(std::uint64_t client, const std::string& text) {
    Client* target = Client::find(client);
    return target != nullptr && target->push(text);
}

void runClientLine(std::uint64_t client, const std::string& line, bool tooLong, std::uint32_t peerAddress,
                   const ReplyDone& done) {
    // The three refusals below answer at once through done, so that the client's next line can
    // run. Otherwise the handler must call it, and one that answers later needs its own copy, as
    // the callback is a temporary of the caller.
    if (tooLong) {
        logging::logMessage("Cmd: (a line of more than " + text::toText(static_cast<long long>(kMaxLineBytes)) +
                                " bytes, not run)",
                            logging::INFO, 3);
        done(kLineTooLongReply);
        return;
    }
    std::string word = text::firstWord(line);
    std::string arguments = text::restAfterPrefix(word, line);
    // Logged before the deny test, so a refused line shows up as well, in its masked form.
    if (logging::logged(3)) logging::logMessage("Cmd: " + loggedLine(line), logging::INFO, 3);
    const LineDenied denyTest = gLineDenied;
    // The application's test replaces the word list rather than adding to it, and it can also
    // judge the arguments.
    const bool denied = denyTest != nullptr ? denyTest(word, arguments) : commandDenied(word);
    if (denied) {
        logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(peerAddress) +
                                ": in cmd_deny",
                            logging::WARNING, 0);
        done(kCommandDeniedReply);
        return;
    }
    RequestHandler handler = gRequestHandler;
    if (handler == nullptr) {
        done("Response:Failure\r\nMessage:Unknown command\r\n\r\n");
        return;
    }
    handler(client, word, arguments, done);
}

}  // namespace net
