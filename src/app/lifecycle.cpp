#include "app/lifecycle.h"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "ami/link.h"
#include "ami/registry.h"
#include "app/config.h"
#include "app/http_answers.h"
#include "app/reload.h"
#include "app/settings.h"
#include "command/addserver.h"
#include "command/catalogue.h"
#include "command/context.h"
#include "command/dispatcher.h"
#include "command/policy.h"
#include "command/signin.h"
#include "command/reply_form.h"
#include "log/log.h"
#include "net/command_port.h"
#include "net/http_port.h"
#include "net/loop.h"
#include "net/socket.h"
#include "platform/platform.h"
#include "text/text.h"
#include "version/version.h"

namespace app {

const char* const kBanner = "Tolvane " TOLVANE_VERSION "\r\n";
const char* const kHint = "Yardim icin \"help\" komutunu kullanin!\r\n";

namespace {

constexpr int kConsolePauseMs = 1000;
// How long the end of the process waits for the console to take the lines
// still queued for it.
constexpr int kConsoleFlushMs = 3000;

// Writes out the log records and the queued console lines when the service
// returns, whichever way.
struct LogFlushAtEnd {
    ~LogFlushAtEnd() { logging::flushLog(kConsoleFlushMs); }
};

// Set once the service is to stop: by "quit" once the console has ended, or by
// a stop signal once the stop procedure ran.
// Never destroyed: the stop-signal watcher may still signal while the
// process exits.
struct Signals {
    std::mutex stopLock;
    std::condition_variable stopSignalled;
    bool stopRequested = false;
    std::mutex startupLock;
    std::condition_variable startupSignalled;
    bool startupDone = false;
    // The loop a reload signal posts its task to, while it runs.
    std::mutex reloadLock;
    net::Loop* reloadLoop = nullptr;
    net::Task reload;  // runs on that loop
};
Signals& signals() {
    static auto* all = new Signals;
    return *all;
}
std::atomic<bool>* gRunFlag = nullptr;
std::atomic<bool> gStopping{false};
std::atomic<bool> gConsoleEnded{false};
// The start-up lines have run: the console shows its first prompt (at once at
// a terminal, where it answers while the bind is still retried).

void startupDone() {
    std::lock_guard<std::mutex> guard(signals().startupLock);
    signals().startupDone = true;
    signals().startupSignalled.notify_all();
}

void waitForStartup() {
    std::unique_lock<std::mutex> lock(signals().startupLock);
    signals().startupSignalled.wait(lock, [] { return signals().startupDone || gStopping.load(); });
}

void requestStop() {
    std::lock_guard<std::mutex> guard(signals().stopLock);
    signals().stopRequested = true;
    signals().stopSignalled.notify_all();
}

void waitForStop() {
    std::unique_lock<std::mutex> lock(signals().stopLock);
    signals().stopSignalled.wait(lock, [] { return signals().stopRequested; });
}

// What the console thread works with.
struct Service;
struct Console {
    std::atomic<bool>* runFlag = nullptr;
    command::Context* context = nullptr;
    Service* service = nullptr;  // left to the process with a console that still waits
};

// SIGINT and SIGTERM stop the service the way "quit" does.
void onStopSignal() { app::stopService(); }

// SIGHUP (POSIX): the loop reads config.txt again and takes its users and
// sign-in settings.
void onReloadSignal() {
    std::lock_guard<std::mutex> guard(signals().reloadLock);
    if (signals().reloadLoop == nullptr) return;
    net::post(*signals().reloadLoop, signals().reload);
}

// From the loop's start to its stop, a reload signal runs reload on the loop.
void takeReloads(net::Loop* loop, net::Task reload) {
    std::lock_guard<std::mutex> guard(signals().reloadLock);
    signals().reloadLoop = loop;
    signals().reload = std::move(reload);
}

void writeBanner() {
    logging::writeConsole(std::string(kBanner) + kHint);
}

}  // namespace

bool readConsoleLine(std::istream& in, std::string& line, bool& tooLong) {
    constexpr std::size_t kMostChars = std::size_t{64} * 1024;
    line.clear();
    in.clear();
    bool over = false;
    bool any = false;
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof() || c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kMostChars) over = true;
            if (over) line.clear();
            tooLong = over;
            return c == '\n' || any;
        }
        any = true;
        // One character more than the limit may still be the CR of a CR LF.
        if (over || line.size() > kMostChars) {
            over = true;
            line.clear();
            continue;
        }
        line += static_cast<char>(c);
    }
}

void showHelp() {
    std::ifstream file(workingDirectoryPath("help.txt"), std::ios::in | std::ios::binary);
    if (!file) return;
    std::string piece(4096, '\0');
    while (file) {
        file.read(&piece[0], static_cast<std::streamsize>(piece.size()));
        std::streamsize count = file.gcount();
        if (count <= 0) break;
        logging::writeConsole(std::string_view(piece.data(), static_cast<std::size_t>(count)));
    }
}

void stopService() {
    gStopping = true;
    if (gRunFlag != nullptr) gRunFlag->store(false);
    requestStop();
    std::lock_guard<std::mutex> guard(signals().startupLock);
    signals().startupSignalled.notify_all();
}

unsigned consoleThread(void* consolePointer) {
    const Console& console = *static_cast<Console*>(consolePointer);
    std::atomic<bool>* runFlag = console.runFlag;
    if (!platform::stdinIsTerminal()) waitForStartup();
    std::string line;
    while (runFlag->load()) {
        logging::writeConsole("###: ");
        bool tooLong = false;
        if (!readConsoleLine(std::cin, line, tooLong)) {
            // End of input: nobody is typing any more; the service goes on
            // serving until it is stopped.
            if (platform::stdinIsTerminal() && runFlag->load()) {
                logging::writeConsole(std::string("The console is closed; the service goes on. Stop it with "
                                                  "Ctrl-C or SIGTERM.") +
                                      platform::kConsoleLineEnd);
            }
            gConsoleEnded = true;
            return 0;
        }
        if (!runFlag->load()) break;  // stopped while the prompt waited
        if (tooLong) {
            logging::writeConsole(command::kLineTooLongReply);
            platform::sleepMs(kConsolePauseMs);
            continue;
        }
        std::string word = text::firstWord(line);
        std::string arguments = text::restAfterPrefix(word, line);
        if (text::equalsIgnoreCase(word, "help")) {
            showHelp();
        } else if (text::equalsIgnoreCase(word, "quit")) {
            break;  // stopping: the console ends at once, without its pause
        } else if (text::equalsIgnoreCase(word, "cls")) {
            logging::writeConsole(platform::consoleClearScreen());
            writeBanner();
        } else {
            // The Reply may carry server text from outside: shown escaped, as in the log.
            logging::writeConsole(logging::escapeText(command::dispatchCommand(*console.context, word, arguments)));
        }
        platform::sleepMs(kConsolePauseMs);
    }
    gConsoleEnded = true;
    stopService();
    return 0;
}

namespace {

// The running service: one value, made by runService and handed to
// whoever needs a part of it.
struct Service {
    Service(Settings given, ConfigFile file)
        : settings(std::move(given)), config(std::move(file)), context(loop, linkSettings(settings)), port(loop) {
        context.access = settings.access;
    }
    static ami::LinkSettings linkSettings(const Settings& settings) {
        ami::LinkSettings links = settings.links;
        links.framer = command::frameByWord;
        return links;
    }
    Settings settings;
    ConfigFile config;
    net::Loop loop;
    command::Context context;
    net::CommandPort port;
    net::CommandPort tlsPort{loop};
    net::PortSettings tlsSettings;  // the TLS port's: the port's settings with its own number and certificate
    net::SocketHandle listener = net::kInvalidSocket;     // until the start-up lines have run
    net::SocketHandle tlsListener = net::kInvalidSocket;  // the same, for the TLS port
    net::HttpPort http{loop};
    net::SocketHandle httpListener = net::kInvalidSocket;  // the same, for the HTTP port
};

// The TLS port's clients are numbered from here: a number tells its port.
constexpr std::uint64_t kFirstTlsClient = std::uint64_t{1} << 48;

// The hooks of the port: a client's line goes through the port's policy
// (cmd_deny, the "Cmd:" record) to the catalogue; an ended client's watches go.
net::PortHooks portHooks(Service& service) {
    net::PortHooks hooks;
    Service* home = &service;
    hooks.line = [home](const net::ClientLine& line, net::ReplyDone done) {
        command::runClientLine(home->context, home->settings.policy, line, std::move(done));
    };
    hooks.gone = [home](std::uint64_t client) {
        command::clientGone(home->context, client);
        command::forgetClientForm(home->context, client);
        command::forgetSignIn(home->context, client);
    };
    return hooks;
}

// The start-up lines, one after another on the loop (a server is entered at
// once and connects in the background; a cmd line waits for its Reply), then
// the command port takes its clients.
void runStartupLinesFrom(Service& service, std::size_t index) {
    const std::vector<std::string>& lines = service.config.entries;
    for (; index < lines.size(); ++index) {
        const std::string& entry = lines[index];
        std::string word = text::firstWord(entry);
        std::string rest = text::restAfterPrefix(word, entry);
        if (text::equalsIgnoreCase(word, "addserver")) {
            command::addConfiguredServer(service.context, rest);
        } else if (text::equalsIgnoreCase(word, "cmd")) {
            std::string commandWord = text::firstWord(rest);
            const std::size_t next = index + 1;
            Service* home = &service;
            command::startCommand(command::Caller{&service.context, 0}, commandWord,
                                  text::restAfterPrefix(commandWord, rest), [home, next](const command::Reply&) {
                                      // The rest runs from a fresh turn, not inside the answer's road.
                                      net::post(home->loop, [home, next] { runStartupLinesFrom(*home, next); });
                                  });
            return;
        }
    }
    const net::SocketHandle listener = std::exchange(service.listener, net::kInvalidSocket);
    if (listener != net::kInvalidSocket && !gStopping.load() &&
        !net::serveCommandPort(service.port, listener, service.settings.port, portHooks(service))) {
        logging::logMessage("The event loop cannot watch the command port.", logging::ERROR, 0);
    }
    const net::SocketHandle tlsListener = std::exchange(service.tlsListener, net::kInvalidSocket);
    if (tlsListener != net::kInvalidSocket && !gStopping.load() &&
        !net::serveCommandPort(service.tlsPort, tlsListener, service.tlsSettings, portHooks(service))) {
        logging::logMessage("The event loop cannot watch the TLS command port.", logging::ERROR, 0);
    }
    const net::SocketHandle httpListener = std::exchange(service.httpListener, net::kInvalidSocket);
    Service* home = &service;
    if (httpListener != net::kInvalidSocket && !gStopping.load() &&
        !net::serveHttpPort(service.http, httpListener, service.settings.http, [home](std::string_view path) {
            return httpAnswer(home->context, !gStopping.load(), path);
        })) {
        logging::logMessage("The event loop cannot watch the HTTP port.", logging::ERROR, 0);
    }
    startupDone();
}

// The TLS port's settings: the command port's, with the TLS port's number,
// certificate and client numbers. False (logged as an ERROR: the service does
// not start) when it is asked for and cannot be had, or when no port at all
// would listen.
bool tlsPortSettings(const Settings& settings, net::PortSettings* out) {
    if (!settings.plainPort && settings.tlsPort == 0) {
        logging::logMessage("cmd_plain is off and cmd_tls_port is not set: no command port would listen; the service "
                            "does not start",
                            logging::ERROR, 0);
        return false;
    }
    if (settings.tlsPort == 0) return true;
    if (!platform::tlsAvailable()) {
        logging::logMessage("cmd_tls_port is set, but this build has no TLS (Windows); the service does not start",
                            logging::ERROR, 0);
        return false;
    }
    std::string why;
    platform::TlsConfigRef config = platform::tlsServerConfig(workingDirectoryPath(settings.tlsCertificate),
                                                              workingDirectoryPath(settings.tlsKey), &why);
    if (!config) {
        logging::logMessage("The TLS command port cannot start: " + why + "; the service does not start",
                            logging::ERROR, 0);
        return false;
    }
    *out = settings.port;
    out->port = settings.tlsPort;
    out->tls = std::move(config);
    out->firstClient = kFirstTlsClient;
    return true;
}

// Loop thread, on a reload: the TLS port reads its certificate and key files
// again (a rotated certificate); new handshakes use them, connections that
// are open keep theirs. Files that cannot be used change nothing.
void reloadTlsCertificate(Service& service) {
    if (!service.tlsSettings.tls) return;
    std::string why;
    platform::TlsConfigRef config = platform::tlsServerConfig(workingDirectoryPath(service.settings.tlsCertificate),
                                                              workingDirectoryPath(service.settings.tlsKey), &why);
    if (!config) {
        logging::logMessage("Reload of the TLS port's certificate failed: " + why + "; it keeps the one it has",
                            logging::ERROR, 0);
        return;
    }
    service.tlsSettings.tls = config;
    net::replacePortTls(service.tlsPort, std::move(config));
    logging::logMessage("Reloaded the TLS port's certificate and key", logging::INFO, 0);
}

}  // namespace

int runService(bool noCoreDumps) {
    LogFlushAtEnd flushAtEnd;
    static std::atomic<bool> runFlag{false};
    gRunFlag = &runFlag;
    platform::startStopSignalWatcher(onStopSignal, onReloadSignal);

    writeBanner();
    ConfigFile config = loadConfig("config.txt");
    Settings settings = applySettings(config);
    if (!noCoreDumps) {
        logging::logMessage("Core dumps could not be turned off: a crash may leave manager secrets in one",
                            logging::WARNING, 0);
    }
    if (settings.port.port == 0) return 2;  // a bad cmd_port: applySettings logged it
    net::PortSettings tlsSettings;
    if (!tlsPortSettings(settings, &tlsSettings)) return 2;
    std::string openPort = net::openPortWarning(settings.port.access, settings.port.port);
    if (!openPort.empty()) logging::logMessage(openPort, logging::WARNING, 0);
    platform::raiseDescriptorLimit();
    const bool socketsStarted = net::startWinsock();
    runFlag = true;

    // Left to the process when the console thread is left behind (see the
    // end): it may still look at it.
    auto owned = std::make_unique<Service>(std::move(settings), std::move(config));
    Service& service = *owned;
    service.tlsSettings = std::move(tlsSettings);
    net::CommandPort* port = &service.port;
    net::CommandPort* tlsPort = &service.tlsPort;
    service.context.sendToClient = [port, tlsPort](std::uint64_t client, const std::string& text) {
        return net::sendToClient(client >= kFirstTlsClient ? *tlsPort : *port, client, text);
    };
    service.context.endClient = [port, tlsPort](std::uint64_t client) {
        net::finishClient(client >= kFirstTlsClient ? *tlsPort : *port, client);
    };
    // The two ports count as one for stats and /metrics.
    const auto figures = std::make_shared<net::PortFigures>();
    service.settings.port.figures = figures;
    service.tlsSettings.figures = figures;
    service.context.portFigures = [figures] { return *figures; };
    if (!net::loopStart(service.loop)) {
        logging::logMessage("Cannot start the event loop.", logging::ERROR, 0);
        return 1;
    }
    net::atLoopStop(service.loop, [&service] {
        net::closeCommandPort(service.port);
        net::closeCommandPort(service.tlsPort);
        net::closeHttpPort(service.http);
        ami::clearRegistry(service.context.servers);
    });
    takeReloads(&service.loop, [&service] {
        reloadSignIn(service.context, loadConfig("config.txt"));
        reloadTlsCertificate(service);
    });
    const auto stopLoop = [socketsStarted, &service] {
        takeReloads(nullptr, nullptr);
        net::loopStop(service.loop);
        if (socketsStarted) net::stopWinsock();
    };

    // The console answers from now on, also while the bind is retried.
    static Console consoleState;
    consoleState.runFlag = &runFlag;
    consoleState.context = &service.context;
    platform::ThreadHandle console = platform::startThread(consoleThread, &consoleState);
    if (console == platform::kInvalidThread) {
        logging::logMessage("Cannot start the console thread.", logging::ERROR, 0);
        stopService();
        stopLoop();
        return 1;
    }

    // The ports listen before any start-up line runs: a start that cannot
    // listen has sent nothing to any server.
    // The HTTP port opens after the command ports, by the same rule.
    const auto open = [&](int number, bool wanted, const char* what, bool otherPort,
                          const std::function<net::SocketHandle()>& bind, net::SocketHandle* opened) {
        if (!wanted || !runFlag.load()) return true;
        *opened = bind();
        if (*opened != net::kInvalidSocket || !runFlag.load()) return true;
        if (!platform::stdinIsTerminal()) {
            // Without a terminal nobody could use the service: let its supervisor see the failure.
            logging::logMessage(std::string("The ") + what + " " + text::toText(number) +
                                    " cannot listen; the service stops.",
                                logging::ERROR, 0);
            return false;
        }
        logging::logMessage(std::string("The ") + what + " " + text::toText(number) +
                                (otherPort ? " cannot listen; the service runs without it."
                                           : " cannot listen; the service runs with the console only."),
                            logging::WARNING, 0);
        return true;
    };
    const Settings& given = service.settings;
    const bool bothCommandPorts = given.plainPort && given.tlsPort != 0;
    net::SocketHandle listener = net::kInvalidSocket;
    net::SocketHandle tlsListener = net::kInvalidSocket;
    net::SocketHandle httpListener = net::kInvalidSocket;
    if (!open(
            given.port.port, given.plainPort, "command port", bothCommandPorts,
            [&] { return net::openCommandPort(given.port, &runFlag); }, &listener) ||
        !open(
            given.tlsPort, given.tlsPort != 0, "TLS command port", bothCommandPorts,
            [&] { return net::openCommandPort(service.tlsSettings, &runFlag); }, &tlsListener) ||
        !open(
            given.http.port, given.http.port != 0, "HTTP port", true,
            [&] { return net::openHttpPort(given.http, &runFlag); }, &httpListener)) {
        for (net::SocketHandle opened : {listener, tlsListener}) {
            if (opened != net::kInvalidSocket) platform::socketClose(opened);
        }
        stopService();
        stopLoop();
        // Without a terminal the console still waits for the start-up: it ends now.
        platform::waitThread(console);
        return 1;
    }
    if (runFlag.load()) {
        service.listener = listener;
        service.tlsListener = tlsListener;
        service.httpListener = httpListener;
        net::post(service.loop, [&service] { runStartupLinesFrom(service, 0); });
    } else {
        if (listener != net::kInvalidSocket) platform::socketClose(listener);
        if (tlsListener != net::kInvalidSocket) platform::socketClose(tlsListener);
        if (httpListener != net::kInvalidSocket) platform::socketClose(httpListener);
    }

    waitForStop();
    stopLoop();
    // A start-up that never ran leaves its listening sockets behind.
    if (service.listener != net::kInvalidSocket) platform::socketClose(std::exchange(service.listener, net::kInvalidSocket));
    if (service.tlsListener != net::kInvalidSocket) {
        platform::socketClose(std::exchange(service.tlsListener, net::kInvalidSocket));
    }
    if (service.httpListener != net::kInvalidSocket) {
        platform::socketClose(std::exchange(service.httpListener, net::kInvalidSocket));
    }
    // A console that is still blocked on input is left behind; one that has
    // ended (on "quit" or at the end of input) is waited for.
    if (gConsoleEnded.load()) {
        platform::waitThread(console);
    } else {
        consoleState.service = owned.release();  // the console thread may still look at it
    }
    return 0;
}

}  // namespace app
