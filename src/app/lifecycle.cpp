#include "app/lifecycle.h"

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app/config.h"
#include "command/dispatcher.h"
#include "command/masking.h"
#include "log/log.h"
#include "net/command_port.h"
#include "net/socket.h"
#include "platform/platform.h"
#include "text/text.h"
#include "version/version.h"

namespace app {

const char* const kBanner = "Tolvane " TOLVANE_VERSION "\r\n";
const char* const kHint = "Yardim icin \"help\" komutunu kullanin!\r\n";

namespace {

constexpr int kConsolePauseMs = 1000;
constexpr int kListenerPollMs = 10;
// How long the end of the process waits for the console to take the lines
// still queued for it.
constexpr int kConsoleFlushMs = 3000;

// Writes out the queued console lines when the service returns, whichever way.
struct ConsoleFlushAtEnd {
    ~ConsoleFlushAtEnd() { logging::flushConsole(kConsoleFlushMs); }
};

// Set once the service is to stop: by "quit" once the console has ended, or by
// a stop signal once the stop procedure ran.
std::mutex gStopLock;
std::condition_variable gStopSignalled;
bool gStopRequested = false;
std::atomic<bool>* gRunFlag = nullptr;
std::atomic<bool> gStopping{false};
std::atomic<bool> gConsoleEnded{false};

void requestStop() {
    std::lock_guard<std::mutex> guard(gStopLock);
    gStopRequested = true;
    gStopSignalled.notify_all();
}

void waitForStop() {
    std::unique_lock<std::mutex> lock(gStopLock);
    gStopSignalled.wait(lock, [] { return gStopRequested; });
}

// SIGINT and SIGTERM stop the service the way "quit" does.
void onStopSignal() {
    if (gStopping.exchange(true)) return;
    stopService();
    if (gRunFlag != nullptr) gRunFlag->store(false);
    requestStop();
}

void writeBanner() {
    logging::writeConsole(std::string(kBanner) + kHint);
}

}  // namespace

bool readConsoleLine(std::istream& in, std::string& line, bool* tooLong, std::size_t maxChars) {
    line.clear();
    in.clear();
    bool over = false;
    bool any = false;
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof() || c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > maxChars) over = true;
            if (over) line.clear();
            if (tooLong != nullptr) *tooLong = over;
            return c == '\n' || any;
        }
        any = true;
        // One character more than the limit may still be the CR of a CR LF.
        if (over || line.size() > maxChars) {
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
    net::shutdownAllClients();
    std::atomic<bool>* runFlag = net::runFlagSlot();
    if (runFlag == nullptr) runFlag = gRunFlag;
    net::tcpStopListening(net::listenSocket(), runFlag);
}

unsigned consoleThread(void* runFlagPointer) {
    auto* runFlag = static_cast<std::atomic<bool>*>(runFlagPointer);
    std::string line;
    while (runFlag->load()) {
        logging::writeConsole("###: ");
        bool tooLong = false;
        if (!readConsoleLine(std::cin, line, &tooLong)) {
            // End of input: nobody is typing any more; the service goes on
            // serving until it is stopped.
            gConsoleEnded = true;
            return 0;
        }
        if (!runFlag->load()) break;  // stopped while the prompt waited
        if (tooLong) {
            logging::writeConsole(net::kLineTooLongReply);
            platform::sleepMs(kConsolePauseMs);
            continue;
        }
        std::string word = text::firstWord(line);
        std::string arguments = text::restAfterPrefix(word, line);
        if (text::equalsIgnoreCase(word, "help")) {
            showHelp();
        } else if (text::equalsIgnoreCase(word, "quit")) {
            gStopping = true;
            stopService();
            runFlag->store(false);
            break;  // stopping: the console ends at once, without its pause
        } else if (text::equalsIgnoreCase(word, "cls")) {
            logging::writeConsole(platform::consoleClearScreen());
            writeBanner();
        } else {
            // The Reply may carry server text from outside: shown escaped, as in the log.
            logging::writeConsole(logging::escapeText(command::dispatchCommand(word, arguments)));
        }
        platform::sleepMs(kConsolePauseMs);
    }
    gConsoleEnded = true;
    requestStop();
    return 0;
}

namespace {

// Waits until the command port listens (true), or its listener gave up or
// the service is stopping (false).
bool waitForListener(const std::atomic<bool>& runFlag) {
    for (;;) {
        if (net::listenSocket().load() != net::kInvalidSocket) return true;
        if (net::listenerFailed() || !runFlag.load()) return false;
        platform::sleepMs(kListenerPollMs);
    }
}

}  // namespace

int runService(bool noCoreDumps) {
    ConsoleFlushAtEnd flushAtEnd;
    static std::atomic<bool> runFlag{false};
    gRunFlag = &runFlag;
    platform::startStopSignalWatcher(onStopSignal);

    writeBanner();
    configLines() = loadConfig("config.txt");
    applySettings();
    logging::checkLogFile();
    if (!noCoreDumps) {
        logging::logMessage("Core dumps could not be turned off: a crash may leave manager secrets in one",
                            logging::WARNING, 0);
    }
    if (net::commandPort() == 0) return 2;  // a bad cmd_port: applySettings logged it
    std::string openPort = net::openPortWarning(net::commandAccess(), net::commandPort());
    if (!openPort.empty()) logging::logMessage(openPort, logging::WARNING, 0);
    const bool socketsStarted = net::startWinsock();
    runFlag = true;

    // Servers and cmd lines first, so that the first client finds them.
    net::setRequestHandler(command::dispatchCommand);
    net::setLineMasker(command::maskSecrets);
    net::setLineDenied(command::commandLineDenied);
    runStartupLines();

    platform::ThreadHandle listener = platform::startThread(net::listenerThread, &runFlag);
    if (listener == platform::kInvalidThread) {
        logging::logMessage("Cannot start the listener thread.", logging::ERROR, 0);
        return 1;
    }
    if (!waitForListener(runFlag) && runFlag.load() && !platform::stdinIsTerminal()) {
        // Without a terminal nobody could use the service: let its supervisor see the failure.
        logging::logMessage("The command port " + text::toText(net::commandPort()) +
                                " cannot listen; the service stops.",
                            logging::ERROR, 0);
        gStopping = true;
        stopService();
        platform::waitThread(listener);
        return 1;
    }

    platform::ThreadHandle console = platform::startThread(consoleThread, &runFlag);
    if (console == platform::kInvalidThread) {
        logging::logMessage("Cannot start the console thread.", logging::ERROR, 0);
        onStopSignal();
        platform::waitThread(listener);
        return 1;
    }

    waitForStop();
    // A console that is still blocked on input is left behind; one that has
    // ended (on "quit" or at the end of input) is waited for.
    if (gConsoleEnded.load()) platform::waitThread(console);
    stopService();
    platform::waitThread(listener);
    if (socketsStarted) net::stopWinsock();
    return 0;
}

}  // namespace app
