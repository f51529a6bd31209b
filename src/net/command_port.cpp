#include "net/command_port.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "text/text.h"

namespace net {

namespace {

std::atomic<RequestHandler> gRequestHandler{nullptr};
std::atomic<LineMasker> gLineMasker{nullptr};
std::atomic<LineDenied> gLineDenied{nullptr};
std::atomic<int> gCommandPort{0};
std::atomic<int> gCommandPause{250};
std::atomic<int> gLineWait{50};
std::atomic<int> gSendWait{30000};
std::atomic<int> gMaxClients{4096};
std::atomic<std::atomic<bool>*> gRunFlag{nullptr};
std::atomic<bool> gListenerFailed{false};

std::mutex gDeniedLock;
std::vector<std::string>& deniedWords() {
    static auto* words = new std::vector<std::string>;  // never destroyed, like the client list
    return *words;
}

std::mutex gAccessLock;
CommandAccess& currentAccess() {
    static auto* current = new CommandAccess;  // never destroyed, like the client list
    return *current;
}

// The sockets of the running sessions. A session enters its socket when it
// starts and removes it, under the lock, before the socket is closed, so the
// stop procedure never touches a handle that was handed out again.
std::mutex gClientsLock;
std::vector<SocketHandle>& clientSockets() {
    // Never destroyed: sessions that outlive the main thread still leave it.
    static auto* sockets = new std::vector<SocketHandle>;
    return *sockets;
}


struct ClientEntry {
    // admitted is false when the session would be one past most.
    ClientEntry(SocketHandle s, std::size_t most) : socket(s) {
        std::lock_guard<std::mutex> guard(gClientsLock);
        clientSockets().push_back(s);
        admitted = clientSockets().size() <= most;
    }
    ~ClientEntry() {
        std::lock_guard<std::mutex> guard(gClientsLock);
        auto& sockets = clientSockets();
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket.get()), sockets.end());
        // socket closes after the lock is released, below
    }
    platform::UniqueSocket socket;
    bool admitted = false;
};

// Connections refused because every session slot was taken: reported at most
// once a minute, with how many there were since the last report.
constexpr std::int64_t kRefusalReportMs = std::int64_t{60} * 1000;
std::mutex gRefusalLock;
long long gRefusedSinceReport = 0;
std::int64_t gLastRefusalReport = 0;
bool gRefusalReported = false;

void reportFullRefusal(std::uint32_t peerAddress) {
    std::lock_guard<std::mutex> guard(gRefusalLock);
    ++gRefusedSinceReport;
    const std::int64_t now = platform::monotonicMs();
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
    line.swap(framer.held);
    framer.cut = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) {
        out.push_back(RequestLine{std::string(), true});
        return;
    }
    if (line.find_first_not_of(' ') == std::string::npos) return;  // blank: no request
    out.push_back(RequestLine{std::move(line), false});
}


}  // namespace

void setRequestHandler(RequestHandler handler) { gRequestHandler = handler; }
void setLineMasker(LineMasker masker) { gLineMasker = masker; }
void setLineDenied(LineDenied check) { gLineDenied = check; }

std::string loggedLine(const std::string& line) {
    LineMasker masker = gLineMasker;
    // Without the application's masker nothing after the command word is shown.
    return masker != nullptr ? masker(line) : text::firstWord(line) + " ...";
}
void setCommandPort(int port) { gCommandPort = port; }
int commandPort() { return gCommandPort; }
void setCommandPause(int milliseconds) { gCommandPause = milliseconds < 0 ? 0 : milliseconds; }
int commandPause() { return gCommandPause; }
void setCommandLineWait(int milliseconds) { gLineWait = milliseconds < 0 ? 0 : milliseconds; }
int commandLineWait() { return gLineWait; }
void setCommandSendWait(int milliseconds) { gSendWait = milliseconds < 1 ? 1 : milliseconds; }
int commandSendWait() { return gSendWait; }
void setMaxClients(int count) { gMaxClients = count < 1 ? 1 : count; }
int maxClients() { return gMaxClients; }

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
    // Sessions starting right now are not counted yet; each checks again
    // once it is listed.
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

bool commandDenied(std::string_view word) {
    std::lock_guard<std::mutex> guard(gDeniedLock);
    for (const std::string& denied : deniedWords()) {
        if (text::equalsIgnoreCase(denied, word)) return true;
    }
    return false;
}

std::vector<std::string> readCommandWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::atomic<SocketHandle>& listenSocket() {
    static std::atomic<SocketHandle> socket{kInvalidSocket};
    return socket;
}

std::atomic<bool>* runFlagSlot() { return gRunFlag; }

bool listenerFailed() { return gListenerFailed; }


void takeLines(LineFramer& framer, std::string_view received, std::vector<RequestLine>& out) {
    while (!received.empty()) {
        const std::size_t lf = received.find('\n');
        const std::string_view piece = received.substr(0, lf);
        if (!framer.skipping && !framer.cut) {
            const std::size_t nul = piece.find('\0');
            const std::string_view kept = piece.substr(0, nul);
            if (nul != std::string_view::npos) framer.cut = true;
            // One byte more than the limit may still be the CR of a CR LF.
            if (framer.held.size() + kept.size() > kMaxLineBytes + 1) {
                out.push_back(RequestLine{std::string(), true});
                std::string().swap(framer.held);
                framer.cut = false;
                framer.skipping = true;
            } else {
                framer.held.append(kept);
            }
        }
        if (lf == std::string_view::npos) return;
        if (framer.skipping) {
            framer.skipping = false;  // the line over the limit ends here
        } else {
            endLine(framer, out);
        }
        received.remove_prefix(lf + 1);
    }
}

void takeHeldLine(LineFramer& framer, std::vector<RequestLine>& out) {
    if (framer.skipping) return;  // a line over the limit ends at its LF only
    endLine(framer, out);
}

int processClientRequest(const ClientRequest& request) {
    std::string reply;
    if (request.tooLong) {
        logging::logMessage("Cmd: (a line of more than " + text::toText(static_cast<long long>(kMaxLineBytes)) +
                                " bytes, not run)",
                            logging::INFO, 3);
        reply = kLineTooLongReply;
    } else {
        std::string word = text::firstWord(request.text);
        std::string arguments = text::restAfterPrefix(word, request.text);
        logging::logMessage("Cmd: " + loggedLine(request.text), logging::INFO, 3);
        RequestHandler handler = gRequestHandler;
        const LineDenied denied = gLineDenied;
        if (denied != nullptr ? denied(word, arguments) : commandDenied(word)) {
            logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(request.peerAddress) +
                                    ": in cmd_deny",
                                logging::WARNING, 0);
            reply = kCommandDeniedReply;
        } else {
            reply = handler ? handler(word, arguments) : "Response:Failure\r\nMessage:Unknown command\r\n\r\n";
        }
    }
    const int waitMs = gSendWait;
    std::size_t sent = 0;
    const int status = tcpSendWithin(request.socket, reply.data(), reply.size(), waitMs, &sent);
    if (status == 0) {
        logging::logMessage("Result: " + reply, logging::INFO, 3);
        return 0;
    }
    if (status == 1) {
        logging::logMessage("Client " + platform::ipv4ToText(request.peerAddress) + " took no Reply for " +
                                text::toText(waitMs) + " ms (" + text::toText(static_cast<long long>(sent)) +
                                " of " + text::toText(static_cast<long long>(reply.size())) +
                                " bytes sent); disconnected",
                            logging::WARNING, 0);
    }
    return -1;
}

namespace {

bool stopping() {
    std::atomic<bool>* runFlag = gRunFlag;
    return runFlag != nullptr && !runFlag->load();
}

// Answers the lines in order; false once a Reply did not go out.
bool answerLines(std::vector<RequestLine>& lines, SocketHandle socket, std::uint32_t peerAddress) {
    for (RequestLine& line : lines) {
        if (processClientRequest(ClientRequest{std::move(line.text), socket, peerAddress, line.tooLong}) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

unsigned clientSessionThread(void* acceptedClient) {
    const std::unique_ptr<AcceptedClient> accepted(static_cast<AcceptedClient*>(acceptedClient));
    ClientEntry client(accepted->socket, maxClientCount());
    if (!client.admitted) {
        reportFullRefusal(accepted->peerAddress);
        return 0;
    }
    const SocketHandle socket = client.socket.get();
    LineFramer framer;
    std::vector<RequestLine> lines;
    char buffer[4096];
    for (;;) {
        if (stopping()) break;
        const int lineWait = gLineWait;
        const bool holding = !framer.held.empty();
        std::size_t received = 0;
        bool closedByPeer = false;
        const int status = tcpReceive(socket, buffer, sizeof buffer, &received, holding ? lineWait : -1, true,
                                      &closedByPeer);
        lines.clear();
        if (status == 0) {
            takeLines(framer, std::string_view(buffer, received), lines);
            if (lineWait <= 0) takeHeldLine(framer, lines);
        } else if (status == 1) {
            if (!holding) continue;
            takeHeldLine(framer, lines);  // no further byte came: the line is whole
        } else {
            // A client that shut its sending side still gets the Reply to its
            // last, unended line; a reset or a stop ends the session at once.
            if (closedByPeer && !stopping()) {
                takeHeldLine(framer, lines);
                answerLines(lines, socket, accepted->peerAddress);
            }
            break;
        }
        if (!answerLines(lines, socket, accepted->peerAddress)) break;
        if (!lines.empty()) platform::sleepMs(gCommandPause);
    }
    return 0;
}

unsigned listenerThread(void* runFlag) {
    auto* flag = static_cast<std::atomic<bool>*>(runFlag);
    gRunFlag = flag;
    if (tcpListen(listenSocket(), clientSessionThread, flag, gCommandPort, commandAccess().bindAddress,
                  acceptCommandClient) != 0) {
        gListenerFailed = true;
    }
    return 0;
}

void shutdownAllClients() {
    std::lock_guard<std::mutex> guard(gClientsLock);
    for (SocketHandle socket : clientSockets()) platform::socketShutdown(socket, platform::ShutdownHow::Both);
}

std::size_t clientCount() {
    std::lock_guard<std::mutex> guard(gClientsLock);
    return clientSockets().size();
}

}  // namespace net
