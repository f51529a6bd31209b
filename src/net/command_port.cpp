#include "net/command_port.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "text/text.h"

namespace net {

namespace {

std::atomic<RequestHandler> gRequestHandler{nullptr};
std::atomic<int> gCommandPort{0};
std::atomic<int> gCommandPause{250};
std::atomic<std::atomic<bool>*> gRunFlag{nullptr};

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

constexpr const char* kSecretMask = "****";

struct ClientEntry {
    explicit ClientEntry(SocketHandle s) : socket(s) {
        std::lock_guard<std::mutex> guard(gClientsLock);
        clientSockets().push_back(s);
    }
    ~ClientEntry() {
        std::lock_guard<std::mutex> guard(gClientsLock);
        auto& sockets = clientSockets();
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket.get()), sockets.end());
        // socket closes after the lock is released, below
    }
    platform::UniqueSocket socket;
};

}  // namespace

void setRequestHandler(RequestHandler handler) { gRequestHandler = handler; }
void setCommandPort(int port) { gCommandPort = port; }
int commandPort() { return gCommandPort; }
void setCommandPause(int milliseconds) { gCommandPause = milliseconds < 0 ? 0 : milliseconds; }
int commandPause() { return gCommandPause; }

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
    if (allowed) return true;
    logging::logMessage("Refused connection from " + platform::ipv4ToText(peerAddress) +
                            (refuseAll ? ": cmd_allow is not valid" : ": not in cmd_allow"),
                        logging::WARNING, 0);
    return false;
}

std::atomic<SocketHandle>& listenSocket() {
    static std::atomic<SocketHandle> socket{kInvalidSocket};
    return socket;
}

std::atomic<bool>* runFlagSlot() { return gRunFlag; }

std::string maskSecrets(const std::string& line) {
    // Words are parted by spaces and tabs; the command part ends at the first
    // CR or LF. A line is a login when its first word is "login" in any case.
    const auto separator = [](char c) { return c == ' ' || c == '\t'; };
    const auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
    std::size_t first = 0;
    while (first < line.size() && separator(line[first])) ++first;
    std::size_t firstEnd = first;
    while (firstEnd < line.size() && !separator(line[firstEnd]) && !lineEnd(line[firstEnd])) ++firstEnd;
    if (!text::equalsIgnoreCase(std::string_view(line).substr(first, firstEnd - first), "login")) return line;
    std::string masked;
    std::size_t pos = 0;
    // A word is masked when it follows a "-p" word, and also when login's
    // option loop takes it as the value of "-p": "-s", "-u" and "-p" each take
    // the next word as their value, so in "login -u -p -p pw" the password is
    // "pw", the word after the second "-p", which follows a masked word.
    bool afterP = false;
    bool isValue = false;
    bool isPassword = false;
    while (pos < line.size()) {
        std::size_t start = pos;
        while (start < line.size() && separator(line[start])) ++start;
        masked.append(line, pos, start - pos);
        if (start >= line.size()) break;
        if (lineEnd(line[start])) {
            // Only the first line is a command; the rest is logged as it came.
            masked.append(line, start, std::string::npos);
            break;
        }
        std::size_t end = start;
        while (end < line.size() && !separator(line[end]) && !lineEnd(line[end])) ++end;
        std::string_view word(line.data() + start, end - start);
        const bool mask = afterP || (isValue && isPassword);
        masked.append(mask ? std::string_view(kSecretMask) : word);
        afterP = !mask && text::equalsIgnoreCase(word, "-p");
        const bool takesValue = !isValue && (text::equalsIgnoreCase(word, "-s") ||
                                             text::equalsIgnoreCase(word, "-u") ||
                                             text::equalsIgnoreCase(word, "-p"));
        isPassword = takesValue && text::equalsIgnoreCase(word, "-p");
        isValue = takesValue;
        pos = end;
    }
    return masked;
}

std::vector<std::string> splitRequests(std::string_view received) {
    std::vector<std::string> requests;
    while (!received.empty()) {
        std::size_t lf = received.find('\n');
        std::string_view line = received.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        requests.emplace_back(line);
        if (lf == std::string_view::npos) break;
        received.remove_prefix(lf + 1);
    }
    return requests;
}

int processClientRequest(const ClientRequest& request) {
    std::string word = text::firstWord(request.text);
    std::string arguments = text::restAfterPrefix(word, request.text);
    logging::logMessage("Cmd: " + maskSecrets(request.text), logging::INFO, 3);
    RequestHandler handler = gRequestHandler;
    std::string reply = handler ? handler(word, arguments) : "Response:Failure\r\nMessage:Unknown command\r\n\r\n";
    tcpSend(request.socket, reply.data(), reply.size());
    logging::logMessage("Result: " + reply, logging::INFO, 3);
    return 0;
}

unsigned clientSessionThread(void* socketAsPointer) {
    ClientEntry client(static_cast<SocketHandle>(reinterpret_cast<std::intptr_t>(socketAsPointer)));
    char buffer[1024];
    for (;;) {
        std::atomic<bool>* runFlag = gRunFlag;
        if (runFlag != nullptr && !runFlag->load()) break;
        std::size_t received = 0;
        int status = tcpReceive(client.socket.get(), buffer, 1023, &received);
        if (status == 1) continue;
        if (status != 0) break;
        std::string_view text(buffer, received);
        std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos) text = text.substr(0, nul);
        std::vector<std::string> requests = splitRequests(text);
        if (requests.empty()) requests.emplace_back();  // an empty receive text is still a request
        for (std::string& line : requests) {
            processClientRequest(ClientRequest{std::move(line), client.socket.get()});
        }
        platform::sleepMs(gCommandPause);
    }
    return 0;
}

unsigned listenerThread(void* runFlag) {
    auto* flag = static_cast<std::atomic<bool>*>(runFlag);
    gRunFlag = flag;
    tcpListen(listenSocket(), clientSessionThread, flag, gCommandPort, commandAccess().bindAddress,
              acceptCommandClient);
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
