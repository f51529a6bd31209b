/*
 * Opens, serves and closes the command port: its listener takes connections on the loop, checks
 * each peer and hands the accepted socket to a new client. serveCommandPort fills the shared port
 * state before the listener starts, and each accept then reads its limits from there. When
 * accepting fails, the listener stops watching its socket until a timer ends the rest. The peer
 * check and the rate-limited refusal log serve the HTTP port as well.
 */
#include "net/listener.h"

#include <memory>
#include <string>
#include <utility>

#include "log/log.h"
#include "net/client.h"
#include "net/loop.h"
#include "text/text.h"

namespace net {

namespace {



class Listener final : public IoTarget {
public:
    Listener(std::uint64_t generation, SocketHandle socket, const std::shared_ptr<PortState>& port)
        : generation_(generation), socket_(socket), port_(*port), weakPort_(port) {}
    // The body runs before the members are destroyed, so the socket is still open when the loop
    // stops watching it.
    ~Listener() override {
        cancelTimer(loop(), restTimer_);
        unwatchSocket(loop(), socket_.get());
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Loop& loop() const { return port_.loop; }
    bool start() { return watchSocket(loop(), socket_.get(), this, true, false); }
    int port() const { return port_.settings.port; }

    void onReady(unsigned) override {
        // A limited number of accepts per event, so that a rush of clients cannot keep the loop
        // from its other work.
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            std::uint32_t peer = 0;
            SocketHandle accepted = kInvalidSocket;
            int code = 0;
            const AcceptStep step = acceptOne(socket_.get(), &accepted, &peer, &code);
            if (step != AcceptStep::Accepted) {
                if (step == AcceptStep::Failed) acceptFailed(code);
                return;
            }
            logging::logMessage("Accepted new connection", logging::INFO, 5);
            if (!acceptClient(port_.settings, port_.count, peer, refusals_)) {
                ++port_.figures->refused;
                // No object owns the accepted socket yet, so a refusal has to close it by hand.
                platform::socketClose(accepted);
                continue;
            }
            platform::socketSetKeepAlive(accepted);
            platform::socketSetNoDelay(accepted);
            if (std::shared_ptr<PortState> owner = weakPort_.lock()) startClient(owner, accepted, peer);
        }
    }

    // The end of the accept rest.
    void resume() {
        restTimer_ = TimerId();
        updateSocket(loop(), socket_.get(), true, false);
    }

    std::uint64_t generation() const { return generation_; }

private:
    // The client waits in the backlog: accepting rests a moment, or the
    // loop would spin on it.
    void acceptFailed(int code);

    const std::uint64_t generation_;
    platform::UniqueSocket socket_;
    PortState& port_;  // owns this listener
    const std::weak_ptr<PortState> weakPort_;
    FullRefusals refusals_;
    AcceptFailures acceptFailures_;
    TimerId restTimer_;
};


void Listener::acceptFailed(int code) {
    reportAcceptFailure(acceptFailures_, code, "the command port");
    updateSocket(loop(), socket_.get(), false, false);
    // The timer holds the listener's generation, never the listener.
    const std::uint64_t generation = generation_;
    const std::weak_ptr<PortState> weak = weakPort_;
    restTimer_ = addTimer(loop(), kAcceptRestMs, [weak, generation] {
        std::shared_ptr<PortState> port = weak.lock();
        auto* listener = port ? static_cast<Listener*>(port->listener.get()) : nullptr;
        // The port may have been closed and served again during the rest. A timer set by
        // generation 1 then finds generation 2 and leaves it alone.
        if (listener != nullptr && listener->generation() == generation) listener->resume();
    });
}

}  // namespace

// Counts each refusal but logs at most once a minute, with the count since the last report. A
// first refusal logs 1; four more within 30 seconds are only counted; the next one, after 61
// seconds, logs 5. The reported flag lets the first refusal through whatever the clock shows,
// since lastReportMs means nothing before it.
void reportFullRefusal(FullRefusals& refusals, const std::string& what, std::uint32_t peer) {
    constexpr std::int64_t kReportEveryMs = std::int64_t{60} * 1000;
    ++refusals.sinceReport;
    const std::int64_t now = platform::monotonicMs();
    if (refusals.reported && now - refusals.lastReportMs < kReportEveryMs) return;
    logging::logMessage("Refused " + text::toText(refusals.sinceReport) + " " + what + ", the latest from " +
                            platform::ipv4ToText(peer) + " (one such warning a minute at most)",
                        logging::WARNING, 0);
    refusals.sinceReport = 0;
    refusals.lastReportMs = now;
    refusals.reported = true;
}

bool allowPeer(const CommandAccess& access, std::uint32_t peer, const char* what) {
    if (accessAllows(access, peer)) return true;
    logging::logMessage(std::string("Refused ") + what + " from " + platform::ipv4ToText(peer) +
                            (access.refuseAll ? ": cmd_allow is not valid" : ": not in cmd_allow"),
                        logging::WARNING, 0);
    return false;
}

bool acceptClient(const PortSettings& settings, std::size_t openClients, std::uint32_t peer,
                  FullRefusals& refusals) {
    if (!allowPeer(settings.access, peer)) return false;
    // A limit of 0 or less counts as 1. With 100, a client is taken while 99 are open and refused
    // when 100 are.
    const std::size_t slots = settings.maxClients > 0 ? static_cast<std::size_t>(settings.maxClients) : 1;
    if (openClients >= slots) {
        reportFullRefusal(refusals, "connection(s) over cmd_max_clients = " + text::toText(settings.maxClients), peer);
        return false;
    }
    return true;
}

SocketHandle openCommandPort(const PortSettings& settings, const std::atomic<bool>* runFlag) {
    return tcpBindListen(settings.port, settings.access.bindAddress, runFlag);
}

CommandPort::CommandPort(Loop& loop) : state(std::make_shared<PortState>(loop)) {}

CommandPort::~CommandPort() {
    // Ends what is still open (the service closes the port before its loop
    // stops; a test may let it go after).
    state->listener.reset();
    stopAllClients(*state);
}

// Takes over the socket and closes it on failure. Settings and hooks are stored before the
// listener starts, since its events read them; a refused call changes none of them.
bool serveCommandPort(CommandPort& port, SocketHandle listener, const PortSettings& settings, PortHooks hooks) {
    PortState& state = *port.state;
    if (state.listener != nullptr || !hooks.line) {
        platform::socketClose(listener);
        return false;
    }
    state.settings = settings;
    // Without figures in the settings, the state keeps those it has.
    if (settings.figures) state.figures = settings.figures;
    state.hooks = std::move(hooks);
    // Raised here but not lowered: a port that stands at 250 and is served again with firstClient
    // 100 stays at 250, so the numbering does not go back.
    if (state.lastClient < settings.firstClient) state.lastClient = settings.firstClient;
    auto own = std::make_unique<Listener>(++state.listenerGeneration, listener, port.state);
    Listener* started = own.get();
    state.listener = std::move(own);
    if (started->start()) return true;
    state.listener.reset();
    return false;
}

// Changes only the stored settings, so the listener stays open and need not be started again.
void replacePortTls(CommandPort& port, platform::TlsConfigRef tls) { port.state->settings.tls = std::move(tls); }

void closeCommandPort(CommandPort& port) {
    PortState& state = *port.state;
    if (state.listener != nullptr) {
        logging::logMessage("Stop to listen port:" + text::toText(state.settings.port), logging::INFO, 3);
        state.listener.reset();
    }
    stopAllClients(state);
}

}  // namespace net
