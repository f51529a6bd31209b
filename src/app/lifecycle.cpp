#include "app/lifecycle.h"

#include <condition_variable>
#include <memory>
#include <fstream>
#include <iostream>
#include <mutex>

#include "ami/link.h"
#include "ami/registry.h"
#include "app/config.h"
#include "app/settings.h"
#include "command/addserver.h"
#include "command/catalogue.h"
#include "command/context.h"
#include "command/dispatcher.h"
#include "command/policy.h"
#include "log/log.h"
#include "net/command_port.h"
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

// Writes out the queued console lines when the service returns, whichever way.
struct ConsoleFlushAtEnd {
    ~ConsoleFlushAtEnd() { logging::flushConsole(kConsoleFlushMs); }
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
struct Console {
    std::atomic<bool>* runFlag = nullptr;
    command::Context* context = nullptr;
};

// SIGINT and SIGTERM stop the service the way "quit" does.
void onStopSignal() { app::stopService(); }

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

// What the command port's hooks reach: set while the service runs.
command::Context* gContext = nullptr;

// The command port as the start hands it to the loop: its listening socket
// (kInvalidSocket when it could not listen), its settings and its hooks.
struct PortStart {
    net::SocketHandle listener = net::kInvalidSocket;
    net::PortSettings settings;
    net::PortHooks hooks;
};

// The hooks of the port: a client's line goes through the port's policy
// (cmd_deny, the "Cmd:" record) to the catalogue; an ended client's watches go.
net::PortHooks portHooks(const command::PortPolicy& policy) {
    net::PortHooks hooks;
    hooks.line = [policy](const net::ClientLine& line, const net::ReplyDone& done) {
        if (gContext != nullptr) command::runClientLine(*gContext, policy, line, done);
    };
    hooks.gone = [](std::uint64_t client) {
        if (gContext != nullptr) command::clientGone(*gContext, client);
    };
    return hooks;
}

// The start-up lines, one after another on the loop (a server is entered at
// once and connects in the background; a cmd line waits for its Reply), then
// the command port takes its clients.
void runStartupLinesFrom(command::Context& context, std::size_t index, const std::shared_ptr<const PortStart>& port) {
    const std::vector<std::string>& lines = configLines();
    for (; index < lines.size(); ++index) {
        const std::string& entry = lines[index];
        std::string word = text::firstWord(entry);
        std::string rest = text::restAfterPrefix(word, entry);
        if (text::equalsIgnoreCase(word, "addserver")) {
            command::addConfiguredServer(context, rest);
        } else if (text::equalsIgnoreCase(word, "cmd")) {
            std::string commandWord = text::firstWord(rest);
            const std::size_t next = index + 1;
            command::Context* home = &context;
            command::startCommand(command::Caller{home, 0}, commandWord, text::restAfterPrefix(commandWord, rest),
                                  [home, next, port](const std::string&) {
                                      // The rest runs from a fresh turn, not inside the answer's road.
                                      net::post(home->loop,
                                                [home, next, port] { runStartupLinesFrom(*home, next, port); });
                                  });
            return;
        }
    }
    if (port->listener != net::kInvalidSocket && !gStopping.load() &&
        !net::serveCommandPort(context.loop, port->listener, port->settings, port->hooks)) {
        logging::logMessage("The event loop cannot watch the command port.", logging::ERROR, 0);
    }
    startupDone();
}

}  // namespace

int runService(bool noCoreDumps) {
    ConsoleFlushAtEnd flushAtEnd;
    static std::atomic<bool> runFlag{false};
    gRunFlag = &runFlag;
    platform::startStopSignalWatcher(onStopSignal);

    writeBanner();
    loadConfig("config.txt");
    applySettings();
    logging::checkLogFile();
    if (!noCoreDumps) {
        logging::logMessage("Core dumps could not be turned off: a crash may leave manager secrets in one",
                            logging::WARNING, 0);
    }
    auto port = std::make_shared<PortStart>();
    port->settings = portSettings();
    port->hooks = portHooks(portPolicy());
    if (port->settings.port == 0) return 2;  // a bad cmd_port: applySettings logged it
    std::string openPort = net::openPortWarning(port->settings.access, port->settings.port);
    if (!openPort.empty()) logging::logMessage(openPort, logging::WARNING, 0);
    platform::raiseDescriptorLimit();
    const bool socketsStarted = net::startWinsock();
    runFlag = true;

    // Both are left to the process when the console thread is left behind
    // (see the end): it may still look at them.
    auto ownLoop = std::make_unique<net::Loop>();
    net::Loop& loop = *ownLoop;
    ami::LinkSettings links = ami::linkSettings();
    links.framer = command::frameByWord;
    auto ownContext = std::make_unique<command::Context>(loop, links);
    command::Context& context = *ownContext;
    context.sendToClient = [](std::uint64_t client, const std::string& text) { return net::sendToClient(client, text); };
    gContext = &context;
    struct ContextReset {
        ~ContextReset() { gContext = nullptr; }
    } contextReset;
    if (!net::loopStart(loop)) {
        logging::logMessage("Cannot start the event loop.", logging::ERROR, 0);
        return 1;
    }
    net::atLoopStop(loop, [&context] {
        net::closeCommandPort();
        ami::clearRegistry(context.servers);
    });
    const auto stopLoop = [socketsStarted, &loop] {
        net::loopStop(loop);
        if (socketsStarted) net::stopWinsock();
    };

    // The console answers from now on, also while the bind is retried. It
    // is left behind when it still waits for input at the end: what it
    // holds lives as long as the process.
    static Console consoleState;
    consoleState.runFlag = &runFlag;
    consoleState.context = &context;
    platform::ThreadHandle console = platform::startThread(consoleThread, &consoleState);
    if (console == platform::kInvalidThread) {
        logging::logMessage("Cannot start the console thread.", logging::ERROR, 0);
        stopService();
        stopLoop();
        return 1;
    }

    // The port listens before any start-up line runs: a start that cannot
    // listen has sent nothing to any server.
    port->listener = net::openCommandPort(port->settings, &runFlag);
    if (port->listener == net::kInvalidSocket && runFlag.load()) {
        if (!platform::stdinIsTerminal()) {
            // Without a terminal nobody could use the service: let its supervisor see the failure.
            logging::logMessage("The command port " + text::toText(port->settings.port) +
                                    " cannot listen; the service stops.",
                                logging::ERROR, 0);
            stopService();
            stopLoop();
            // Without a terminal the console still waits for the start-up: it ends now.
            platform::waitThread(console);
            return 1;
        }
        logging::logMessage("The command port " + text::toText(port->settings.port) +
                                " cannot listen; the service runs with the console only.",
                            logging::WARNING, 0);
    }
    if (runFlag.load()) {
        std::shared_ptr<const PortStart> started = port;
        net::post(loop, [&context, started] { runStartupLinesFrom(context, 0, started); });
    } else if (port->listener != net::kInvalidSocket) {
        platform::socketClose(port->listener);
    }

    waitForStop();
    stopLoop();
    // A console that is still blocked on input is left behind; one that has
    // ended (on "quit" or at the end of input) is waited for.
    if (gConsoleEnded.load()) {
        platform::waitThread(console);
    } else {
        ownContext.release();  // still reachable through consoleState
        ownLoop.release();     // and through the context
    }
    return 0;
}

}  // namespace app
