// Tolvane benchmark. Starts the real service binary and a manager peer on free
// loopback ports in a temporary working directory, measures round trips,
// throughput, resident memory and the time to stop, then prints one table and
// writes the same figures as JSON.
//
//   tolvane_bench <tolvane binary> <ami_peer.py> <out.json> [--quick] [--server-only]
//
// --quick shortens every row; --server-only runs only the rows against the
// real server (TOLVANE_ASTERISK).
//
// Peers that answer the service's manager links:
//   scripted  tools/ami_peer.py, the project's Python peer (one thread per link)
//   native    a small manager responder inside this program (Login, Ping,
//             Events, a slow Originate, and events pushed on demand)
//   asterisk  a real Asterisk, when TOLVANE_ASTERISK names an unpacked build:
//             started through tools/asterisk_server.py (beside ami_peer.py)
// Every figure names the peer it was measured against. Every loop is bounded
// in count and in time; every wait on a socket or a process has a deadline.
// The benchmark prints figures; it judges nothing but whether a measurement
// itself went wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- Statistics ---------------------------------------------------------------

struct Summary {
    double median = NAN;
    double p99 = NAN;
    std::size_t count = 0;
};

// Nearest-rank percentiles of a set of samples.
Summary summarize(std::vector<double> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double p) {
        std::size_t r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
        return samples[r == 0 ? 0 : r - 1];
    };
    s.median = rank(0.50);
    s.p99 = rank(0.99);
    return s;
}

// ---- Loopback sockets -----------------------------------------------------------

constexpr int kIoWaitMs = 5000;  // any single send or receive of the benchmark
const char* const kBlockEnd = "\r\n\r\n";

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// A connected, blocking client socket with bounded sends and receives.
class Connection {
public:
    Connection() = default;
    ~Connection() { closeNow(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open(int port) {
        closeNow();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval tv{kIoWaitMs / 1000, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a = loopback(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closeNow();
            return false;
        }
        return true;
    }
    bool valid() const { return fd_ >= 0; }

    // Opens the connection and runs a TLS handshake over it (the service's
    // certificate is not checked: the benchmark measures, it trusts).
    bool openTls(int port, SSL_CTX* context) {
        if (!open(port)) return false;
        ssl_ = SSL_new(context);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
            closeNow();
            return false;
        }
        return true;
    }

    bool sendAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ssl_ != nullptr ? sslWrite(data.data() + sent, data.size() - sent)
                                        : send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads up to and including the next occurrence of end; the rest stays buffered.
    bool readUntil(const char* end, std::string& out) {
        const std::size_t endLength = std::strlen(end);
        std::size_t searchFrom = 0;
        for (int reads = 0; reads < 100000; ++reads) {
            std::size_t at = buffer_.find(end, searchFrom);
            if (at != std::string::npos) {
                out.assign(buffer_, 0, at + endLength);
                buffer_.erase(0, at + endLength);
                return true;
            }
            searchFrom = buffer_.size() >= endLength ? buffer_.size() - endLength + 1 : 0;
            char piece[4096];
            ssize_t n = ssl_ != nullptr ? sslRead(piece, sizeof piece) : recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) return false;
            buffer_.append(piece, static_cast<std::size_t>(n));
        }
        return false;
    }

    // One request, its answer up to the empty line; true when it holds expect.
    bool exchange(const std::string& request, const char* expect, std::string& answer) {
        return sendAll(request) && readUntil(kBlockEnd, answer) && answer.find(expect) != std::string::npos;
    }

    // The same on a connection that takes JSON lines: event lines that went
    // ahead are read over, up to the Reply's line.
    bool exchangeJson(const std::string& request, const char* expect, std::string& answer) {
        if (!sendAll(request)) return false;
        for (int lines = 0; lines < 1000; ++lines) {
            if (!readUntil("\n", answer)) return false;
            if (answer.rfind("{\"type\":\"reply\"", 0) == 0) return answer.find(expect) != std::string::npos;
        }
        return false;
    }

    void closeNow() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    // For readers that poll many connections themselves: the socket, and what
    // readUntil received beyond its last answer.
    int fd() const { return fd_; }
    std::string takeBuffered() {
        std::string rest;
        rest.swap(buffer_);
        return rest;
    }

private:
    ssize_t sslWrite(const char* data, std::size_t size) {
        std::size_t written = 0;
        return SSL_write_ex(ssl_, data, size, &written) == 1 ? static_cast<ssize_t>(written) : -1;
    }
    ssize_t sslRead(char* data, std::size_t size) {
        std::size_t read = 0;
        return SSL_read_ex(ssl_, data, size, &read) == 1 ? static_cast<ssize_t>(read) : -1;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// ---- The native manager responder -------------------------------------------------

// The value of the first "Name:" line of a block (name in any case), or "".
std::string fieldOf(const std::string& block, const char* name) {
    const std::size_t nameLength = std::strlen(name);
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find("\r\n", start);
        if (end == std::string::npos) end = block.size();
        if (end - start > nameLength && block[start + nameLength] == ':' &&
            strncasecmp(block.c_str() + start, name, nameLength) == 0) {
            std::size_t v = start + nameLength + 1;
            while (v < end && block[v] == ' ') ++v;
            return block.substr(v, end - v);
        }
        start = end + 2;
    }
    return std::string();
}

// Whether a block is the given action (name in any case).
bool isAction(const std::string& block, const char* action) {
    return strcasecmp(fieldOf(block, "Action").c_str(), action) == 0;
}

// One Newchannel event the way Asterisk words it (about 330 bytes), without
// an ActionID; the number makes each channel name its own.
std::string newchannelEvent(long number) {
    const std::string n = std::to_string(number);
    return "Event: Newchannel\r\nPrivilege: call,all\r\nChannel: Local/1@x-" + n +
           ";1\r\nChannelState: 0\r\nChannelStateDesc: Down\r\nCallerIDNum: <unknown>\r\n"
           "CallerIDName: <unknown>\r\nConnectedLineNum: <unknown>\r\nConnectedLineName: <unknown>\r\n"
           "Language: en\r\nAccountCode: \r\nContext: x\r\nExten: 1\r\nPriority: 1\r\nUniqueid: 1797339838." +
           n + "\r\nLinkedid: 1797339838." + n + "\r\n\r\n";
}
const char* const kEventMark = "Newchannel";

// A manager responder without an interpreter: one thread per connection,
// blocking reads with a short wait so that stop() ends every thread promptly.
// Like Asterisk, each connection (manager session) answers its actions one at
// a time, in order. It answers Login, Ping and Events; one chosen action
// (Originate) is answered only after a set delay, which holds up the actions
// behind it on the same session. An Events action that turns events on arms
// its session: pushEvents() then writes event blocks on it.
class NativeResponder {
public:
    explicit NativeResponder(int slowMs = 0) : slowMs_(slowMs) {}
    ~NativeResponder() { stop(); }

    bool start() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        running_ = true;
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    int port() const { return port_; }

    // Manager sessions opened to this responder so far, and the most that
    // were open at once.
    int sessionsOpened() const { return opened_; }
    int sessionsAtOnce() const { return mostAtOnce_; }

    // Writes `count` Newchannel events on the first session that turned
    // events on and is still open, in writes of 64 events. The number of
    // events written, or -1 when no session has events on.
    long pushEvents(long count) {
        std::shared_ptr<Session> target;
        {
            std::lock_guard<std::mutex> lock(sessionsLock_);
            for (const auto& session : sessions_) {
                if (session->eventsOn) {
                    target = session;
                    break;
                }
            }
        }
        if (!target) return -1;
        long written = 0;
        std::string chunk;
        while (written < count && running_) {
            chunk.clear();
            long upTo = std::min(count, written + 64);
            for (long n = written; n < upTo; ++n) chunk += newchannelEvent(n);
            if (!target->sendAll(chunk)) break;
            written = upTo;
        }
        return written;
    }

    // True once some session has turned events on; waits up to timeoutMs.
    bool waitEventsOn(int timeoutMs) {
        const Clock::time_point start = Clock::now();
        do {
            {
                std::lock_guard<std::mutex> lock(sessionsLock_);
                for (const auto& session : sessions_) {
                    if (session->eventsOn) return true;
                }
            }
            sleepMs(10);
        } while (microsSince(start) < timeoutMs * 1000.0);
        return false;
    }

    void stop() {
        if (!running_.exchange(false)) return;
        acceptor_.join();  // no connection thread starts after this
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        sessions_.clear();
        close(listener_);
    }

private:
    // One manager session; its socket is written under sendLock, by its own
    // thread (answers) or by pushEvents, and closed under it too.
    struct Session {
        int fd = -1;
        std::mutex sendLock;
        std::atomic<bool> eventsOn{false};

        bool sendAll(const std::string& data) {
            std::lock_guard<std::mutex> lock(sendLock);
            for (std::size_t sent = 0; sent < data.size();) {
                if (fd < 0) return false;
                ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
            return true;
        }
        void closeNow() {
            std::lock_guard<std::mutex> lock(sendLock);
            if (fd >= 0) close(fd);
            fd = -1;
        }
    };

    void acceptLoop() {
        while (running_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (threads_.size() >= 256) {
                close(client);
                continue;
            }
            auto session = std::make_shared<Session>();
            session->fd = client;
            {
                std::lock_guard<std::mutex> lock(sessionsLock_);
                sessions_.push_back(session);
            }
            ++opened_;
            mostAtOnce_ = std::max(mostAtOnce_.load(), ++open_);
            threads_.emplace_back([this, session] {
                serve(*session);
                --open_;
            });
        }
    }

    std::string answer(const std::string& block, Session& session) {
        const std::string id = fieldOf(block, "ActionID");
        std::string text;
        if (isAction(block, "Ping")) {
            char stamp[64];
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(now.tv_sec),
                          now.tv_nsec / 1000);
            text = "Response: Success\r\nActionID: " + id + "\r\nPing: Pong\r\nTimestamp: " + stamp + "\r\n";
        } else if (isAction(block, "Login")) {
            text = "Response: Success\r\nActionID: " + id + "\r\nMessage: Authentication accepted\r\n";
        } else if (isAction(block, "Events")) {
            const std::string mask = fieldOf(block, "EventMask");
            const bool on = !mask.empty() && strcasecmp(mask.c_str(), "off") != 0;
            session.eventsOn = on;
            text = "Response: Success\r\nActionID: " + id + (on ? "\r\nEvents: On\r\n" : "\r\nEvents: Off\r\n");
        } else if (isAction(block, "Originate")) {
            // The session does nothing else meanwhile, as Asterisk's does.
            const Clock::time_point start = Clock::now();
            while (running_ && microsSince(start) < slowMs_ * 1000.0) sleepMs(5);
            text = "Response: Success\r\nActionID: " + id + "\r\nMessage: Originate successfully queued\r\n";
        } else {
            text = "Response: Error\r\nActionID: " + id + "\r\nMessage: Invalid/unknown command\r\n";
        }
        return text + "\r\n";
    }

    void serve(Session& session) {
        const int fd = session.fd;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval tv{kIoWaitMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        session.sendAll("Asterisk Call Manager/7.0.3\r\n");
        std::string buffer;
        char piece[4096];
        while (running_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd, piece, sizeof piece, 0);
            if (n <= 0) break;
            buffer.append(piece, static_cast<std::size_t>(n));
            // Each answer leaves before the next action is looked at.
            bool sent = true;
            for (std::size_t end; sent && (end = buffer.find(kBlockEnd)) != std::string::npos;) {
                const std::string block = buffer.substr(0, end + 2);
                buffer.erase(0, end + 4);
                sent = session.sendAll(answer(block, session));
            }
            if (!sent) break;
        }
        session.eventsOn = false;
        session.closeNow();
    }

    const int slowMs_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::thread acceptor_;
    std::vector<std::thread> threads_;  // one per connection, touched by the acceptor only until stop()
    std::mutex sessionsLock_;
    std::vector<std::shared_ptr<Session>> sessions_;  // in the order they came
    std::atomic<int> opened_{0};
    std::atomic<int> open_{0};
    std::atomic<int> mostAtOnce_{0};
};

// ---- Child processes ------------------------------------------------------------

// Starts argv[0] with the given working directory and descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& args, const std::string& directory, int in, int out, int err) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in >= 0 ? in : devNull, 0);
        dup2(out >= 0 ? out : devNull, 1);
        dup2(err >= 0 ? err : devNull, 2);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(devNull);
    return pid;
}

// Waits up to timeoutMs for the child to end. True with its status when it did.
bool waitExit(pid_t pid, int timeoutMs, int* status) {
    const Clock::time_point start = Clock::now();
    while (microsSince(start) < timeoutMs * 1000.0) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) return true;
        if (done < 0) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// SIGTERM, a bounded wait, then SIGKILL.
void endChild(pid_t pid) {
    if (pid <= 0) return;
    int status = 0;
    kill(pid, SIGTERM);
    if (waitExit(pid, 3000, &status)) return;
    kill(pid, SIGKILL);
    waitExit(pid, 3000, &status);
}

// The scripted peer, tools/ami_peer.py, as a process of its own.
class ScriptedPeer {
public:
    ~ScriptedPeer() { stop(); }

    bool start(const std::string& script) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = spawn({"python3", script, "--port", "0"}, "", -1, out[1], -1);
        close(out[1]);
        // The first line of its output is the port it listens on.
        std::string line;
        const Clock::time_point start = Clock::now();
        while (line.find('\n') == std::string::npos && microsSince(start) < 10e6) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[64];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        port_ = std::atoi(line.c_str());
        return pid_ > 0 && port_ > 0;
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    void stop() {
        endChild(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The manager account the service logs in with (the native and scripted peers
// take any; a real server's is its own).
struct Account {
    std::string user = "admin";
    std::string secret = "secret";
};

// A real Asterisk: tools/asterisk_server.py --stdin writes a private
// configuration (the manager interface on a free port of 127.0.0.1, one
// account), starts the server from TOLVANE_ASTERISK, prints "ready <port>
// <user> <secret> <pid>" and stops the server when its standard input ends.
class AsteriskPeer {
public:
    ~AsteriskPeer() { stop(); }

    // False with the reason in `why` when the server did not come up within 60 s.
    bool start(const std::string& fixture, const std::string& errorFile, std::string& why,
               const std::vector<std::string>& extra = {}) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::string> command = {"python3", fixture, "--stdin"};
        command.insert(command.end(), extra.begin(), extra.end());
        pid_ = spawn(command, "", in[0], out[1], err);
        close(in[0]);
        close(out[1]);
        if (err >= 0) close(err);
        input_ = in[1];
        std::string text;
        const Clock::time_point start = Clock::now();
        while (text.find('\n') == std::string::npos && microsSince(start) < 60e6) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[256];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            text.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        std::istringstream words(text);
        std::string ready;
        words >> ready >> port_ >> account_.user >> account_.secret >> serverPid_;
        if (!extra.empty()) words >> tlsPort_;
        if (ready == "ready" && port_ > 0 && serverPid_ > 0 && (extra.empty() || tlsPort_ > 0)) return true;
        why = readFile(errorFile);
        if (why.size() > 300) why = why.substr(0, 300) + "...";
        for (char& c : why) c = (c == '\n' || c == '\r') ? ' ' : c;
        return false;
    }

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }  // with --tls-cert: the manager's TLS port
    pid_t serverPid() const { return serverPid_; }
    const Account& account() const { return account_; }
    // A manager Login action, for connections of the benchmark's own: events
    // off unless asked for.
    std::string loginAction(const std::string& events = "off") const {
        return "Action: Login\r\nActionID: bench-login\r\nUsername: " + account_.user + "\r\nSecret: " +
               account_.secret + "\r\nEvents: " + events + "\r\n\r\n";
    }

    // The end of its standard input stops the server; SIGTERM to the script
    // does the same; the server itself is killed only as the last resort.
    void stop() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ <= 0) return;
        int status = 0;
        if (!waitExit(pid_, 20000, &status)) {
            kill(pid_, SIGTERM);
            if (!waitExit(pid_, 20000, &status)) {
                kill(pid_, SIGKILL);
                waitExit(pid_, 3000, &status);
                if (serverPid_ > 0) kill(serverPid_, SIGKILL);
            }
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
    pid_t serverPid_ = -1;
    int tlsPort_ = 0;
    Account account_;
};


// A number from a "Name:   value" line of /proc/PID/status, or -1.
long procStatus(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    for (int i = 0; i < 200 && std::getline(file, line); ++i) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// User plus system CPU time a process has used so far, in seconds (-1 unknown).
double cpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. follow the name; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service binary in a working directory of its own, its console on a pipe
// and its output in a file there.
class Service {
public:
    ~Service() { kill9(); }

    bool start(const std::string& binary, const std::string& directory, const std::string& config) {
        directory_ = directory;
        port_ = freePort();
        std::string text = config;
        text.replace(text.find("{cmd_port}"), 10, std::to_string(port_));
        std::ofstream(directory + "/config.txt", std::ios::binary) << text;
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        int out = open((directory + "/service.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = spawn({binary}, directory, in[0], out, out);
        close(in[0]);
        close(out);
        console_ = in[1];
        return pid_ > 0 && ready();
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    long rssKiB() const { return procStatus(pid_, "VmRSS"); }
    long threads() const { return procStatus(pid_, "Threads"); }

    // The time from the stop request to the end of the process, in ms; < 0 when
    // it did not end within 10 s (then it is killed).
    double stopByQuit() { return timedStop([this] { return write(console_, "quit\n", 5) == 5; }); }
    double stopBySignal() { return timedStop([this] { return kill(pid_, SIGTERM) == 0; }); }

    void kill9() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitExit(pid_, 3000, &status);
        }
        pid_ = -1;
        if (console_ >= 0) close(console_);
        console_ = -1;
    }

private:
    // Start-up is over once the console prompt is out and the command port answers.
    bool ready() {
        const Clock::time_point start = Clock::now();
        while (microsSince(start) < 15e6) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (readFile(directory_ + "/service.out").find("###: ") != std::string::npos) {
                Connection probe;
                std::string reply;
                if (probe.open(port_) && probe.exchange("version\r\n", "Version:", reply)) return true;
            }
            sleepMs(20);
        }
        return false;
    }

    template <typename Request>
    double timedStop(Request request) {
        const Clock::time_point start = Clock::now();
        if (!request()) return -1;
        int status = 0;
        bool ended = waitExit(pid_, 10000, &status);
        double ms = microsSince(start) / 1000.0;
        if (!ended) {
            kill9();
            return -1;
        }
        pid_ = -1;
        return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? ms : -ms;
    }

    std::string directory_;
    pid_t pid_ = -1;
    int port_ = 0;
    int console_ = -1;
};

// ---- Measurements ---------------------------------------------------------------

const char* const kPong = "Ping: Pong";
const char* const kJsonPong = "\"Ping\":\"Pong\"";

struct Load {
    double perSecond = 0;
    Summary latency;
    long done = 0;
    long failed = 0;
    double seconds = 0;
};

// CPU used by the service and by the peer process (if any) over a load, to
// tell which side the figures are bound by.
struct CpuWatch {
    CpuWatch(pid_t service, pid_t peer) : service_(service), peer_(peer) {
        serviceStart_ = cpuSeconds(service_);
        peerStart_ = peer_ > 0 ? cpuSeconds(peer_) : 0;
        benchStart_ = cpuSeconds(getpid());
    }
    // The service's user plus system CPU time since the watch began, in seconds.
    double serviceSeconds() const { return cpuSeconds(service_) - serviceStart_; }

    std::string note(const Load& load) const {
        const double svc = serviceSeconds();
        std::string text = "svc cpu " + std::to_string(static_cast<int>(100 * svc / load.seconds + 0.5)) + "%";
        if (load.done > 0) {
            text += " " + std::to_string(static_cast<int>(1e6 * svc / static_cast<double>(load.done) + 0.5)) + "us/cmd";
        }
        if (peer_ > 0) {
            const double peer = cpuSeconds(peer_) - peerStart_;
            text += ", peer cpu " + std::to_string(static_cast<int>(100 * peer / load.seconds + 0.5)) + "%";
        }
        const double bench = cpuSeconds(getpid()) - benchStart_;
        text += ", bench cpu " + std::to_string(static_cast<int>(100 * bench / load.seconds + 0.5)) + "%";
        return text;
    }

private:
    pid_t service_;
    pid_t peer_;
    double serviceStart_;
    double peerStart_;
    double benchStart_;
};

// Each client runs its own command line in a closed loop (next request once
// the Reply is in) for about `seconds`, at most capPerClient requests. direct:
// the clients are manager connections to the peer itself (greeting read
// first, then `login` when it is not empty) and the lines are whole actions.
Load runLoad(int port, const std::vector<std::string>& lines, double seconds, long capPerClient,
             bool direct = false, const std::string& login = "", bool json = false, SSL_CTX* tls = nullptr) {
    const std::size_t clients = lines.size();
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<Connection>());
        Connection& c = *connections.back();
        std::string greeting;
        if (!(tls != nullptr ? c.openTls(port, tls) : c.open(port)) || (direct && !c.readUntil("\r\n", greeting)) ||
            (direct && !login.empty() && !c.exchange(login, "Response: Success", greeting)) ||
            (json && !c.exchangeJson("format -m json\r\n", "\"success\":true", greeting)))
            return Load{0, {}, 0, static_cast<long>(clients)};
    }
    std::vector<std::vector<double>> samples(clients);
    std::vector<long> failures(clients, 0);
    // Every client starts at once, when the gate opens.
    std::mutex gateLock;
    std::condition_variable gate;
    bool open = false;
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(gateLock);
                if (!gate.wait_for(lock, std::chrono::seconds(10), [&] { return open; })) return;
            }
            const std::string request = direct ? lines[i] : lines[i] + "\r\n";
            std::string answer;
            samples[i].reserve(4096);
            for (long n = 0; n < capPerClient && microsSince(start) < seconds * 1e6; ++n) {
                const Clock::time_point t = Clock::now();
                const bool answered = json ? connections[i]->exchangeJson(request, kJsonPong, answer)
                                           : connections[i]->exchange(request, kPong, answer);
                if (!answered) {
                    ++failures[i];
                    break;
                }
                samples[i].push_back(microsSince(t));
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(gateLock);
        start = Clock::now();
        open = true;
    }
    gate.notify_all();
    for (std::thread& t : threads) t.join();
    const double elapsed = microsSince(start) / 1e6;
    Load load;
    load.seconds = elapsed;
    std::vector<double> all;
    for (std::size_t i = 0; i < clients; ++i) {
        all.insert(all.end(), samples[i].begin(), samples[i].end());
        load.failed += failures[i];
    }
    load.done = static_cast<long>(all.size());
    load.perSecond = static_cast<double>(load.done) / elapsed;
    load.latency = summarize(std::move(all));
    return load;
}

// Round trips of one line on one connection, each timed on its own.
std::vector<double> roundTrips(Connection& c, const std::string& request, const char* expect, int count,
                               long* failed) {
    std::vector<double> samples;
    std::string answer;
    for (int i = 0; i < count; ++i) {
        const Clock::time_point t = Clock::now();
        if (!c.exchange(request, expect, answer)) {
            ++*failed;
            break;
        }
        samples.push_back(microsSince(t));
    }
    return samples;
}

struct PingPair {
    Summary service;  // ping through the service
    Summary direct;   // the same action straight to the peer
    Summary version;  // the service alone: what the extra hop costs
    long failed = 0;
};

// Ping through the service, the same action straight to the peer and a
// version round trip on three connections, in turns of 100 back-to-back round
// trips each (the first turn unmeasured): each figure is a steady-state one,
// and all three see the same machine.
PingPair pingPair(int servicePort, int peerPort, const std::string& link, int count) {
    PingPair result;
    Connection viaService;
    Connection direct;
    Connection alone;
    std::string greeting;
    if (!viaService.open(servicePort) || !alone.open(servicePort) || !direct.open(peerPort) ||
        !direct.readUntil("\r\n", greeting)) {
        result.failed = 1;
        return result;
    }
    const std::string serviceLine = "ping -s " + link + "\r\n";
    const std::string action = "ACTION: Ping\r\nActionID: bench\r\n\r\n";
    std::vector<double> s, d, v;
    constexpr int kTurn = 100;
    for (int turn = 0; turn <= count / kTurn && result.failed == 0; ++turn) {
        std::vector<double> a = roundTrips(viaService, serviceLine, kPong, kTurn, &result.failed);
        std::vector<double> b = roundTrips(direct, action, kPong, kTurn, &result.failed);
        std::vector<double> c = roundTrips(alone, "version\r\n", "Version:", kTurn, &result.failed);
        if (turn == 0) continue;
        s.insert(s.end(), a.begin(), a.end());
        d.insert(d.end(), b.begin(), b.end());
        v.insert(v.end(), c.begin(), c.end());
    }
    result.service = summarize(std::move(s));
    result.direct = summarize(std::move(d));
    result.version = summarize(std::move(v));
    return result;
}

// Opens up to `count` clients within `seconds`, each with one version
// exchange so that its session runs; stops at the first that does not get
// that far. The number opened.
std::size_t openIdleClients(int port, std::size_t count, std::vector<std::unique_ptr<Connection>>& clients,
                            double seconds = 60) {
    std::string reply;
    const Clock::time_point start = Clock::now();
    std::size_t opened = 0;
    for (; opened < count && microsSince(start) < seconds * 1e6; ++opened) {
        auto c = std::make_unique<Connection>();
        if (!c->open(port) || !c->exchange("version\r\n", "Version:", reply)) break;
        clients.push_back(std::move(c));
    }
    return opened;
}

// Waits (at most 5 s) until the service's thread count and resident memory
// have not changed for 200 ms.
void settle(const Service& svc) {
    long threads = -2;
    long rss = -2;
    int still = 0;
    for (int i = 0; i < 100 && still < 4; ++i) {
        sleepMs(50);
        const long t = svc.threads();
        const long r = svc.rssKiB();
        still = t == threads && r == rss ? still + 1 : 0;
        threads = t;
        rss = r;
    }
}

// Time from connect to the end of the version Reply for `count` new
// clients, one after another, each closed after its answer.
Summary newClientVersions(int port, std::size_t count, long* failed) {
    std::vector<double> samples;
    std::string reply;
    for (std::size_t i = 0; i < count; ++i) {
        Connection c;
        const Clock::time_point t = Clock::now();
        if (!c.open(port) || !c.exchange("version\r\n", "Version:", reply)) {
            ++*failed;
            break;
        }
        samples.push_back(microsSince(t));
    }
    return summarize(std::move(samples));
}

// ---- The report -------------------------------------------------------------------

struct Row {
    Row(std::string n, std::string p, std::string u) : name(std::move(n)), peer(std::move(p)), unit(std::move(u)) {}
    // The table's order: 1 version, 2 ping, 3 throughput, 4 many clients,
    // 5 stop, 6 logging, 7 a slow action, 8 events.
    int section = 0;
    std::string key;  // a short stable name for the figures runs are compared by, or ""
    std::string name;
    std::string peer;  // "scripted", "native" or "-"
    std::string unit;
    double median = NAN;  // latency rows
    double p99 = NAN;
    double value = NAN;  // single-figure rows
    std::string target;  // e.g. "<= 1.5"
    int met = -1;        // -1 no target, 0 missed, 1 met
    bool broken = false;  // the measurement itself went wrong (see note)
    std::string note;
};

std::string figure(double v, int decimals = 1) {
    if (std::isnan(v)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string jsonNumber(double v) { return std::isnan(v) ? "null" : figure(v, 3); }

void printTable(const std::vector<Row>& rows, const std::vector<std::string>& header) {
    for (const std::string& h : header) std::printf("# %s\n", h.c_str());
    std::printf("%-56s %-9s %11s %11s %12s  %-9s %-8s %s\n", "measurement", "peer", "median", "p99", "value",
                "unit", "target", "");
    std::printf("%s\n", std::string(132, '-').c_str());
    for (const Row& r : rows) {
        std::string verdict = r.met < 0 ? "" : (r.met ? "met" : "MISSED");
        std::printf("%-56s %-9s %11s %11s %12s  %-9s %-8s %-6s %s\n", r.name.c_str(), r.peer.c_str(),
                    figure(r.median).c_str(), figure(r.p99).c_str(), figure(r.value, r.unit == "ratio" ? 2 : 1).c_str(),
                    r.unit.c_str(), r.target.c_str(), verdict.c_str(), r.note.c_str());
    }
}

// The keyed rows again, one line each, as "key  figure unit": the figures
// two runs are compared by. A latency row gives its median.
void printKeyFigures(const std::vector<Row>& rows) {
    std::printf("\nkey figures:\n");
    for (const Row& r : rows) {
        if (r.key.empty()) continue;
        const bool latency = std::isnan(r.value) && !std::isnan(r.median);
        const double v = latency ? r.median : r.value;
        const std::string text = std::isnan(v) ? r.note : figure(v, r.unit == "ratio" ? 2 : 1) + " " + r.unit +
                                                              (latency ? " (median)" : "");
        std::printf("  %-38s %s\n", r.key.c_str(), text.c_str());
    }
}

bool writeJson(const std::string& path, const std::vector<Row>& rows, const std::vector<std::string>& header,
               const std::string& settings) {
    std::ofstream out(path, std::ios::binary);
    out << "{\n  \"settings\": " << settings << ",\n  \"header\": [";
    for (std::size_t i = 0; i < header.size(); ++i) out << (i ? ", " : "") << jsonText(header[i]);
    out << "],\n  \"rows\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out << "    {\"key\": " << jsonText(r.key) << ", \"name\": " << jsonText(r.name)
            << ", \"peer\": " << jsonText(r.peer)
            << ", \"unit\": " << jsonText(r.unit) << ", \"median\": " << jsonNumber(r.median)
            << ", \"p99\": " << jsonNumber(r.p99) << ", \"value\": " << jsonNumber(r.value)
            << ", \"target\": " << jsonText(r.target) << ", \"met\": "
            << (r.met < 0 ? "null" : (r.met ? "true" : "false")) << ", \"went_wrong\": "
            << (r.broken ? "true" : "false") << ", \"note\": " << jsonText(r.note) << "}"
            << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
    return static_cast<bool>(out);
}

// ---- The run ------------------------------------------------------------------------

// Four names of 127.0.0.1: the service keys its links by name, so these give
// four separate links to the same peer.
const std::vector<std::string> kLinkNames = {"127.0.0.1", "localhost", "127.1", "2130706433"};

// Room for the many-clients run (10,000 clients) and a little more.
constexpr int kMaxClients = 12000;

// The service's config.txt: the first `links` of kLinkNames, all to the
// peer, logged in at start-up, then any extra lines.
std::string configFor(int peerPort, std::size_t links = kLinkNames.size(), const std::string& extra = "",
                      const Account& account = Account()) {
    std::string text =
        "# Written by the benchmark. Logging is at its quietest.\n"
        "debug_level = 0\n"
        "debug_file = 1\n"
        "debug_path = ./\n"
        "cmd_port = {cmd_port}\n"
        "cmd_pause = 0\n"
        "cmd_max_clients = " + std::to_string(kMaxClients) + "\n"
        "server_wait = 5000\n";
    for (std::size_t i = 0; i < links; ++i) {
        text += "addserver = -s " + kLinkNames[i] + " -p " + std::to_string(peerPort) + "\n";
    }
    for (std::size_t i = 0; i < links; ++i) {
        text += "cmd = login -s " + kLinkNames[i] + " -u " + account.user + " -p " + account.secret + "\n";
    }
    return text + extra;
}

struct Settings {
    int pingCount = 3000;        // measured round trips per latency row
    double loadSeconds = 2.0;    // per throughput row
    long loadCap = 200000;       // requests per client at most
    std::size_t idleClients = 10000;
    std::size_t versionProbes = 200;  // new clients timed for each version row of the many-clients run
    std::size_t stopClients = 100;
    int slowMs = 1000;           // how long the native responder takes over an Originate
    int slowRounds = 5;          // measured pings behind a slow Originate, per server_sessions value
    std::size_t watchers = 100;
    long watchEvents = 2000;     // events the native responder pushes to the watchers' server
    double fanRate = 5000;       // UserEvents per second the real server is asked for
    double fanSeconds = 2.0;     // for this long
};

void addLatency(std::vector<Row>& rows, const std::string& name, const std::string& peer, const Summary& s,
                const std::string& note = "") {
    Row r{name, peer, "us"};
    r.section = peer == "-" ? 1 : 2;
    r.median = s.median;
    r.p99 = s.p99;
    r.note = note.empty() ? "n=" + std::to_string(s.count) : note;
    rows.push_back(r);
}

void addLoad(std::vector<Row>& rows, const std::string& name, const std::string& peer, const Load& load,
             double target, const std::string& cpu) {
    Row r{name, peer, "cmd/s"};
    r.section = 3;
    r.median = load.latency.median;
    r.p99 = load.latency.p99;
    r.value = load.perSecond;
    if (target > 0) {
        r.target = ">= " + figure(target, 0);
        r.met = load.perSecond >= target && load.failed == 0;
    }
    r.broken = load.failed != 0;
    r.note = "n=" + std::to_string(load.done) + (load.failed ? " FAILED=" + std::to_string(load.failed) : "") +
             "; " + cpu;
    rows.push_back(r);
}

// The relay's cost under load: 10 clients through one link of the service
// against 10 manager connections straight to the same peer, as a ratio of
// their throughputs.
void relayAgainstDirect(const Service& svc, const std::string& peerName, int peerPort, pid_t peerPid,
                        const Settings& settings, std::vector<Row>& rows, const std::string& login = "") {
    constexpr std::size_t kClients = 10;
    std::vector<std::string> actions;
    for (std::size_t i = 0; i < kClients; ++i) {
        actions.push_back("ACTION: Ping\r\nActionID: direct-" + std::to_string(i) + "\r\n\r\n");
    }
    CpuWatch directCpu(svc.pid(), peerPid);
    Load direct = runLoad(peerPort, actions, settings.loadSeconds, settings.loadCap, true, login);
    addLoad(rows, "ping throughput, 10 connections straight to the peer", peerName, direct, 0.0,
            directCpu.note(direct));
    CpuWatch relayCpu(svc.pid(), peerPid);
    Load relay = runLoad(svc.port(), std::vector<std::string>(kClients, "ping -s " + kLinkNames[0]),
                         settings.loadSeconds, settings.loadCap);
    addLoad(rows, "ping throughput, 10 clients, 1 link (again, beside the direct row)", peerName, relay, 0.0,
            relayCpu.note(relay));
    Row ratio{"ping throughput ratio relay / direct, 10 clients", peerName, "ratio"};
    ratio.section = 3;
    ratio.value = direct.perSecond > 0 ? relay.perSecond / direct.perSecond : 0.0;
    ratio.target = ">= 0.8";
    ratio.met = relay.failed == 0 && direct.failed == 0 && ratio.value >= 0.8;
    ratio.broken = relay.failed != 0 || direct.failed != 0;
    if (peerName == "native") ratio.key = "relay_over_direct_10";
    if (peerName == "asterisk") ratio.key = "asterisk_relay_over_direct_10";
    rows.push_back(ratio);
}

// The measurements that run against one kind of peer, on a service of its
// own. The first run (scripted peer) also measures the version round trip,
// carries the latency target and stops by "quit"; the other stops by SIGTERM.
void measureWithPeer(const std::string& binary, const std::string& directory, const std::string& peerName,
                     int peerPort, pid_t peerPid, const Settings& settings, bool first, std::vector<Row>& rows) {
    Service svc;
    if (!svc.start(binary, directory, configFor(peerPort))) {
        Row failed{"service start-up FAILED", peerName, ""};
        failed.broken = true;
        rows.push_back(failed);
        return;
    }
    std::vector<std::unique_ptr<Connection>> idle;

    PingPair ping = pingPair(svc.port(), peerPort, kLinkNames[0], settings.pingCount);
    if (first) addLatency(rows, "version round trip (service alone)", "-", ping.version);
    addLatency(rows, "ping round trip through the service", peerName, ping.service);
    addLatency(rows, "ping round trip straight to the peer", peerName, ping.direct);
    Row ratio{"ping ratio service / direct (medians)", peerName, "ratio"};
    ratio.value = ping.service.median / ping.direct.median;
    ratio.note = "p99 ratio " + figure(ping.service.p99 / ping.direct.p99, 2) +
                 (ping.failed ? " FAILED=" + std::to_string(ping.failed) : "");
    ratio.broken = ping.failed != 0;
    if (first) {
        ratio.target = "<= 1.5";
        ratio.met = ping.failed == 0 && ratio.value <= 1.5;
    }
    ratio.section = 2;
    rows.push_back(ratio);
    // Any relay between client and peer adds one loopback round trip, which
    // the version row measures: the ratio cannot go below this floor.
    Row floor{"ping ratio floor 1 + version / direct", peerName, "ratio"};
    floor.value = 1.0 + ping.version.median / ping.direct.median;
    floor.note = "version median here " + figure(ping.version.median) + " us";
    floor.section = 2;
    rows.push_back(floor);

    // Against the native responder the service's CPU per relayed ping is a
    // row of its own at 1, 10 and 30 clients.
    const bool native = peerName == "native";
    const std::vector<std::size_t> counts =
        native ? std::vector<std::size_t>{1, 10, 30, 100} : std::vector<std::size_t>{1, 10, 100};
    for (std::size_t clients : counts) {
        std::vector<std::string> lines(clients, "ping -s " + kLinkNames[0]);
        CpuWatch cpu(svc.pid(), peerPid);
        Load load = runLoad(svc.port(), lines, settings.loadSeconds, settings.loadCap);
        const std::string count = std::to_string(clients) + (clients == 1 ? " client" : " clients");
        addLoad(rows, "ping throughput, " + count + ", 1 link", peerName, load, clients == 10 ? 10000.0 : 0.0,
                cpu.note(load));
        if (!native || clients > 30) continue;
        rows.back().key = "pings_per_s_" + std::to_string(clients);
        Row r{"service CPU per relayed ping, " + count, peerName, "us"};
        r.section = 3;
        r.key = "cpu_us_per_ping_" + std::to_string(clients);
        r.value = load.done > 0 ? 1e6 * cpu.serviceSeconds() / static_cast<double>(load.done) : NAN;
        r.note = "utime+stime of the service over " + figure(load.seconds, 2) + " s / " +
                 std::to_string(load.done) + " pings";
        r.broken = load.failed != 0 || load.done == 0;
        rows.push_back(r);
    }
    if (native) {
        // The same ping as JSON lines (format -m json), beside the text row
        // of 10 clients: what rendering the Reply as JSON costs.
        std::vector<std::string> lines(10, "ping -s " + kLinkNames[0]);
        CpuWatch cpu(svc.pid(), peerPid);
        Load load = runLoad(svc.port(), lines, settings.loadSeconds, settings.loadCap, false, "", true);
        Row r{"service CPU per relayed ping, 10 clients, JSON lines", peerName, "us"};
        r.section = 3;
        r.key = "cpu_us_per_ping_json_10";
        r.value = load.done > 0 ? 1e6 * cpu.serviceSeconds() / static_cast<double>(load.done) : NAN;
        r.note = "utime+stime of the service over " + figure(load.seconds, 2) + " s / " +
                 std::to_string(load.done) + " pings (" + figure(load.perSecond, 0) + "/s)";
        r.broken = load.failed != 0 || load.done == 0;
        rows.push_back(r);
    }
    relayAgainstDirect(svc, peerName, peerPort, peerPid, settings, rows);
    std::vector<std::string> spread;
    for (std::size_t i = 0; i < 10; ++i) spread.push_back("ping -s " + kLinkNames[i % kLinkNames.size()]);
    CpuWatch cpu(svc.pid(), peerPid);
    Load load = runLoad(svc.port(), spread, settings.loadSeconds, settings.loadCap);
    addLoad(rows, "ping throughput, 10 clients, 4 links", peerName, load, 0.0, cpu.note(load));

    // The stop: "quit" on the console against the scripted peer's service,
    // SIGTERM against the other one, each with clients connected.
    const bool opened = openIdleClients(svc.port(), settings.stopClients, idle) == settings.stopClients;
    const std::string how = first ? "quit" : "SIGTERM";
    const double ms = first ? svc.stopByQuit() : svc.stopBySignal();
    Row stop{"stop by " + how + ", " + std::to_string(settings.stopClients) + " clients, to exit", "-", "ms"};
    stop.value = std::fabs(ms);
    stop.target = "<= 1500";
    stop.met = opened && ms > 0 && ms <= 1500.0;
    if (!opened) stop.note = "NOT ALL CLIENTS OPENED";
    if (ms < 0) stop.note = "did not exit cleanly";
    stop.broken = !opened || ms < 0;
    stop.section = 5;
    rows.push_back(stop);
}

// A manager session of the benchmark's own on the real server: greeting
// read, logged in with the given events setting.
bool openManager(Connection& c, const AsteriskPeer& peer, const std::string& events) {
    std::string answer;
    return c.open(peer.port()) && c.readUntil("\r\n", answer) &&
           c.exchange(peer.loginAction(events), "Response: Success", answer);
}

// The write calls (file and console; sends are not counted) a process has
// made so far, from /proc/PID/io, or -1.
long writeCalls(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    for (int i = 0; i < 20 && std::getline(file, line); ++i) {
        if (line.compare(0, 6, "syscw:") == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// One closed-loop load on the real server, with the CPU it cost the service
// (when svc is given) and the server, per ping.
struct ServerLoad {
    Load load;
    double serviceUsPerPing = NAN;
    double serverUsPerPing = NAN;
    std::string note;
};

ServerLoad serverLoad(const Service* svc, const AsteriskPeer& peer, std::size_t clients, const Settings& settings) {
    ServerLoad result;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < clients; ++i) {
        lines.push_back(svc != nullptr ? "ping -s " + kLinkNames[0]
                                       : "ACTION: Ping\r\nActionID: direct-" + std::to_string(i) + "\r\n\r\n");
    }
    const double serviceStart = svc != nullptr ? cpuSeconds(svc->pid()) : 0;
    const double serverStart = cpuSeconds(peer.serverPid());
    CpuWatch cpu(svc != nullptr ? svc->pid() : getpid(), peer.serverPid());
    result.load = svc != nullptr ? runLoad(svc->port(), lines, settings.loadSeconds, settings.loadCap)
                                 : runLoad(peer.port(), lines, settings.loadSeconds, settings.loadCap, true,
                                           peer.loginAction());
    const double done = static_cast<double>(result.load.done);
    if (result.load.done > 0) {
        if (svc != nullptr) result.serviceUsPerPing = 1e6 * (cpuSeconds(svc->pid()) - serviceStart) / done;
        result.serverUsPerPing = 1e6 * (cpuSeconds(peer.serverPid()) - serverStart) / done;
    }
    result.note = cpu.note(result.load);
    if (svc == nullptr) {
        // The watch was on the benchmark itself: say only the peer's share.
        result.note = result.note.substr(result.note.find(", peer cpu") + 2);
    }
    return result;
}

Row valueRow(const std::string& name, const std::string& unit, double value, const std::string& key,
             const std::string& note, int section, bool broken) {
    Row r{name, "asterisk", unit};
    r.section = section;
    r.key = key;
    r.value = value;
    r.note = note;
    r.broken = broken;
    return r;
}

// Single pings, one in flight: straight to the server on a session of the
// benchmark's own, and through the service at debug_level 0 and 3, in turns
// of 100 round trips each (the first turn unmeasured), so that all three see
// the same machine.
void asteriskPingLatency(const AsteriskPeer& peer, const Service& level0, const Service& level3,
                         const Settings& settings, std::vector<Row>& rows) {
    Connection direct, via0, via3;
    long failed = 0;
    if (!openManager(direct, peer, "off") || !via0.open(level0.port()) || !via3.open(level3.port())) failed = 1;
    const std::string action = "ACTION: Ping\r\nActionID: bench\r\n\r\n";
    const std::string line = "ping -s " + kLinkNames[0] + "\r\n";
    std::vector<double> d, s0, s3;
    constexpr int kTurn = 100;
    for (int turn = 0; turn <= settings.pingCount / kTurn && failed == 0; ++turn) {
        std::vector<double> a = roundTrips(direct, action, kPong, kTurn, &failed);
        std::vector<double> b = roundTrips(via0, line, kPong, kTurn, &failed);
        std::vector<double> c = roundTrips(via3, line, kPong, kTurn, &failed);
        if (turn == 0) continue;
        d.insert(d.end(), a.begin(), a.end());
        s0.insert(s0.end(), b.begin(), b.end());
        s3.insert(s3.end(), c.begin(), c.end());
    }
    const Summary sd = summarize(std::move(d));
    const Summary sum0 = summarize(std::move(s0));
    const Summary sum3 = summarize(std::move(s3));
    const std::string fail = failed ? " FAILED=" + std::to_string(failed) : "";
    struct Line {
        const char* name;
        const char* key;
        const Summary& summary;
    };
    for (const Line& l : {Line{"ping round trip straight to the server", "asterisk_ping_us_direct", sd},
                          Line{"ping round trip through the service, debug_level 0", "asterisk_ping_us_level0", sum0},
                          Line{"ping round trip through the service, debug_level 3", "asterisk_ping_us_level3", sum3}}) {
        addLatency(rows, l.name, "asterisk", l.summary, "n=" + std::to_string(l.summary.count) + fail);
        rows.back().key = l.key;
        rows.back().broken = failed != 0;
    }
    for (int level : {0, 3}) {
        const Summary& via = level == 0 ? sum0 : sum3;
        Row ratio = valueRow("ping ratio service / direct (medians), debug_level " + std::to_string(level), "ratio",
                             via.median / sd.median, "asterisk_ping_ratio_level" + std::to_string(level),
                             "p99 ratio " + figure(via.p99 / sd.p99, 2) + fail, 2, failed != 0);
        if (level == 3) {
            ratio.target = "<= 2.0";
            ratio.met = failed == 0 && ratio.value <= 2.0;
        }
        rows.push_back(ratio);
    }
}

// The fan-out of the server's own events: a session of the benchmark's own
// sends UserEvent actions at a fixed rate for a bounded time, each carrying
// its send time; `receivers` connections take the events, either watchers of
// the service (watch on its link) or manager sessions straight to the server
// with their events on. Figures: events delivered of those the receivers
// should get, the latency from the action's send to a receiver's read, the
// CPU of the service per delivered event and of the server per event sent.
void asteriskFanOut(const AsteriskPeer& peer, const Service* svc, const Settings& settings,
                    std::vector<Row>& rows) {
    const std::string count = std::to_string(settings.watchers);
    const std::string who = svc != nullptr ? count + " watchers through the service" : count + " sessions straight to the server";
    const std::string keyPart = svc != nullptr ? "watchers" : "direct";
    std::vector<std::unique_ptr<Connection>> receivers;
    Connection sender;
    std::string answer;
    std::string problem;
    for (std::size_t i = 0; i < settings.watchers && problem.empty(); ++i) {
        receivers.push_back(std::make_unique<Connection>());
        Connection& r = *receivers.back();
        if (svc != nullptr) {
            if (!r.open(svc->port()) || !r.exchange("watch -s " + kLinkNames[0] + "\r\n", "Success", answer)) {
                problem = "watcher " + std::to_string(i) + " got no Success to watch";
            }
        } else if (!openManager(r, peer, "on")) {
            problem = "session " + std::to_string(i) + " did not log in";
        }
    }
    if (problem.empty() && !openManager(sender, peer, "off")) problem = "the sending session did not log in";
    if (!problem.empty()) {
        Row failed = valueRow("UserEvent fan-out, " + who + ": " + problem, "", NAN, "", "", 8, true);
        rows.push_back(failed);
        return;
    }
    const long wanted = std::max(1L, static_cast<long>(settings.fanRate * settings.fanSeconds));
    const Clock::time_point base = Clock::now();
    const double serviceStart = svc != nullptr ? cpuSeconds(svc->pid()) : 0;
    const double serverStart = cpuSeconds(peer.serverPid());

    // The sender: every millisecond the actions due by then, each with its
    // send time in microseconds since base; the server's Responses are read
    // over without waiting.
    std::atomic<long> sent{0};
    std::thread pusher([&] {
        const int fd = sender.fd();
        std::vector<char> sink(65536);
        for (long n = 0; n < wanted && microsSince(base) < (settings.fanSeconds + 5) * 1e6;) {
            const long due = std::min(wanted, static_cast<long>(microsSince(base) * settings.fanRate / 1e6) + 1);
            std::string batch;
            for (; n < due; ++n) {
                batch += "Action: UserEvent\r\nUserEvent: TolvaneBench\r\nSeq: " + std::to_string(n) +
                         "\r\nSent: " + figure(microsSince(base), 0) + "\r\n\r\n";
            }
            if (!batch.empty() && !sender.sendAll(batch)) break;
            sent = n;
            while (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
            }
            sleepMs(1);
        }
    });

    // The receivers, polled by this thread: every "Sent:" value read is one
    // event delivered, its latency taken at the read that completed it.
    const std::size_t n = receivers.size();
    std::vector<std::string> pending(n);
    std::vector<long> seen(n, 0);
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(wanted) * n);
    std::vector<pollfd> fds(n);
    for (std::size_t i = 0; i < n; ++i) {
        pending[i] = receivers[i]->takeBuffered();
        fds[i] = pollfd{receivers[i]->fd(), POLLIN, 0};
    }
    auto take = [&](std::size_t i, double now) {
        std::string& text = pending[i];
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = text.find("\r\nSent: ", from);
            if (at == std::string::npos) break;
            const std::size_t end = text.find("\r\n", at + 8);
            if (end == std::string::npos) break;
            latencies.push_back(now - std::atof(text.c_str() + at + 8));
            ++seen[i];
            from = end;
        }
        // Keep only what may still be the head of an unfinished "Sent:" line.
        const std::size_t keep = text.size() - from > 64 ? 64 : text.size() - from;
        text.erase(0, text.size() - keep);
    };
    std::vector<char> piece(65536);
    std::size_t complete = 0;
    Clock::time_point lastProgress = Clock::now();
    const double limit = (settings.fanSeconds + 10) * 1e6;
    while (complete < n && microsSince(base) < limit &&
           !(sent == wanted && std::chrono::duration<double>(Clock::now() - lastProgress).count() > 2.0)) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < n; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = recv(fds[i].fd, piece.data(), piece.size(), 0);
            if (got <= 0) {
                fds[i].fd = -1;
                continue;
            }
            pending[i].append(piece.data(), static_cast<std::size_t>(got));
            take(i, microsSince(base));
            lastProgress = Clock::now();
            if (seen[i] >= wanted) {
                fds[i].fd = -1;
                ++complete;
            }
        }
    }
    const double serviceSeconds = svc != nullptr ? cpuSeconds(svc->pid()) - serviceStart : 0;
    const double serverSeconds = cpuSeconds(peer.serverPid()) - serverStart;
    pusher.join();
    long delivered = 0;
    for (long s : seen) delivered += s;
    const Summary latency = summarize(std::move(latencies));
    const long pushed = sent;
    const std::string note = std::to_string(delivered) + " of " + std::to_string(pushed) + " x " + count + " events (" +
                             figure(settings.fanRate, 0) + "/s for " + figure(settings.fanSeconds, 1) + " s); " +
                             std::to_string(complete) + " receivers got all";
    const bool broken = pushed != wanted;
    Row lat{"UserEvent latency send to receipt, " + who, "asterisk", "us"};
    lat.section = 8;
    lat.key = "asterisk_event_latency_us_" + keyPart;
    lat.median = latency.median;
    lat.p99 = latency.p99;
    lat.note = note;
    lat.broken = broken;
    rows.push_back(lat);
    rows.push_back(valueRow("UserEvents delivered of those sent, " + who, "%",
                            pushed > 0 ? 100.0 * static_cast<double>(delivered) / static_cast<double>(pushed * static_cast<long>(n)) : NAN,
                            "asterisk_events_delivered_pct_" + keyPart, note, 8, broken));
    if (svc != nullptr) {
        rows.push_back(valueRow("service CPU per delivered UserEvent, " + who, "us",
                                delivered > 0 ? 1e6 * serviceSeconds / static_cast<double>(delivered) : NAN,
                                "asterisk_cpu_us_per_event", "utime+stime of the service over the run", 8, broken));
    }
    rows.push_back(valueRow("server CPU per UserEvent sent, " + who, "us",
                            pushed > 0 ? 1e6 * serverSeconds / static_cast<double>(pushed) : NAN,
                            "asterisk_server_cpu_us_per_event_" + keyPart,
                            "utime+stime of the asterisk process over the run", 8, broken));
}

// Against a real Asterisk: two services (debug_level 0 and 3), one link each,
// the operator's events off. Ping throughput at 1, 10 and 30 clients through
// the service and on as many manager sessions straight to the server, with
// the CPU per ping of the service and of the server (utime + stime of the
// asterisk process) and relay / direct at each count; the service's CPU per
// ping at level 3 against level 0; single-ping latency; the UserEvent
// fan-out to 100 watchers and to 100 sessions of the server's own.
// What TLS towards the server costs the service: one service with two links
// to the real Asterisk, one to its plain manager port and one ("tls") to its
// TLS port, 10 clients on each in turn, three alternated rounds; each row is
// the median round. certificate: the server's own, which the link trusts.
void measureTlsLink(const std::string& binary, const std::string& directory, const AsteriskPeer& peer,
                    const std::string& certificate, const Settings& settings, std::vector<Row>& rows) {
    Row plainRow = valueRow("service CPU per relayed ping, 10 clients, plain server link (beside TLS)", "us", NAN,
                            "asterisk_cpu_us_per_ping_10_plain_link", "", 3, false);
    Row tlsRow = valueRow("service CPU per relayed ping, 10 clients, TLS server link", "us", NAN,
                          "asterisk_cpu_us_per_ping_10_tls_link", "", 3, false);
    Row ratioRow = valueRow("service CPU per ping, TLS link / plain link, 10 clients (median of rounds)", "ratio", NAN,
                            "asterisk_cpu_tls_link_over_plain", "", 3, false);
    const std::string where = directory + "/tlslink";
    std::filesystem::create_directory(where);
    const Account& account = peer.account();
    const std::string extra = "addserver = -s 127.0.0.1 -n tls -p " + std::to_string(peer.tlsPort()) +
                              " -tls on -tlsca " + certificate + "\ncmd = login -s tls -u " + account.user +
                              " -p " + account.secret + "\n" +
                              // No event goes ahead of a ping's Reply on either link.
                              "cmd = events -s " + kLinkNames[0] + " -m 0\ncmd = events -s tls -m 0\n";
    Service svc;
    bool broken = !svc.start(binary, where, configFor(peer.port(), 1, extra, account));
    // The TLS link connects and logs in after the port opens: wait until it answers (10 s at most).
    if (!broken) {
        Connection probe;
        std::string answer;
        bool up = false;
        for (int tries = 0; tries < 100 && !up && probe.open(svc.port()); ++tries) {
            up = probe.exchange("ping -s tls\r\n", kPong, answer);
            if (!up) sleepMs(100);
        }
        broken = !up;
    }
    std::vector<double> plainUs, tlsUs, ratios;
    std::string failures;
    for (int round = 0; round < 3 && !broken; ++round) {
        double us[2] = {NAN, NAN};
        for (int kind = 0; kind < 2; ++kind) {
            const std::vector<std::string> lines(10, "ping -s " + (kind == 0 ? kLinkNames[0] : std::string("tls")));
            const double before = cpuSeconds(svc.pid());
            const Load load = runLoad(svc.port(), lines, settings.loadSeconds, settings.loadCap);
            if (load.failed != 0 || load.done == 0) {
                broken = true;
                failures += std::string(kind == 0 ? " plain" : " TLS") + " round " + std::to_string(round + 1) + ": " +
                            std::to_string(load.failed) + " failed of " + std::to_string(load.done + load.failed);
            }
            if (load.done > 0) us[kind] = 1e6 * (cpuSeconds(svc.pid()) - before) / static_cast<double>(load.done);
        }
        plainUs.push_back(us[0]);
        tlsUs.push_back(us[1]);
        ratios.push_back(us[1] / us[0]);
    }
    svc.stopBySignal();
    plainRow.value = summarize(plainUs).median;
    tlsRow.value = summarize(tlsUs).median;
    ratioRow.value = summarize(ratios).median;
    for (Row* r : {&plainRow, &tlsRow, &ratioRow}) {
        r->broken = broken;
        if (broken) r->note = failures.empty() ? "start-up FAILED" : "FAILED:" + failures;
        rows.push_back(*r);
    }
}

void measureWithAsterisk(const std::string& binary, const std::string& directory, const AsteriskPeer& peer,
                         const Settings& settings, std::vector<Row>& rows) {
    const std::string name = "asterisk";
    Service svc;
    Service svc3;
    const std::string config = configFor(peer.port(), 1, "cmd = events -s " + kLinkNames[0] + " -m 0\n", peer.account());
    std::string config3 = config;
    const std::string quiet = "debug_level = 0\n";
    config3.replace(config3.find(quiet), quiet.size(), "debug_level = 3\n");
    std::filesystem::create_directory(directory + "/level3");
    if (!svc.start(binary, directory, config) || !svc3.start(binary, directory + "/level3", config3)) {
        Row failed{"service start-up FAILED (real server)", name, ""};
        failed.section = 3;
        failed.broken = true;
        rows.push_back(failed);
        return;
    }
    // Both services fresh (the throughput rows below open extra sessions on
    // the first one's link): single pings, then the log's cost.
    asteriskPingLatency(peer, svc, svc3, settings, rows);
    // The log's cost: 10 clients on the service at level 0 and at level 3,
    // alternated five times. A round's ratio compares two loads run one
    // right after the other; the row gives the median of the five ratios,
    // which other work on the machine moves far less than any single load.
    constexpr int kLevelRounds = 5;
    double cpu[2] = {0, 0};
    long done[2] = {0, 0};
    long writes[2] = {0, 0};
    std::vector<double> ratios;
    bool logBroken = false;
    for (int round = 0; round < kLevelRounds; ++round) {
        double roundUs[2] = {NAN, NAN};
        for (int level = 0; level < 2; ++level) {
            const Service& on = level == 0 ? svc : svc3;
            const long writesBefore = writeCalls(on.pid());
            const ServerLoad l = serverLoad(&on, peer, 10, settings);
            writes[level] += writeCalls(on.pid()) - writesBefore;
            cpu[level] += l.serviceUsPerPing * static_cast<double>(l.load.done);
            done[level] += l.load.done;
            roundUs[level] = l.serviceUsPerPing;
            logBroken = logBroken || l.load.failed != 0 || l.load.done == 0;
        }
        ratios.push_back(roundUs[1] / roundUs[0]);
    }
    const double perPing[2] = {done[0] > 0 ? cpu[0] / static_cast<double>(done[0]) : NAN,
                               done[1] > 0 ? cpu[1] / static_cast<double>(done[1]) : NAN};
    for (int level = 0; level < 2; ++level) {
        const std::string l = level == 0 ? "0" : "3";
        rows.push_back(valueRow("service CPU per relayed ping, 10 clients, debug_level " + l + " (alternated)", "us",
                                perPing[level], "asterisk_cpu_us_per_ping_10_level" + l,
                                std::to_string(done[level]) + " pings in " + std::to_string(kLevelRounds) +
                                    " rounds; write calls per ping " +
                                    (done[level] > 0 ? figure(static_cast<double>(writes[level]) /
                                                                  static_cast<double>(done[level]), 3)
                                                     : std::string("-")),
                                6, logBroken));
    }
    std::sort(ratios.begin(), ratios.end());
    Row logRatio = valueRow("service CPU per ping, debug_level 3 / 0, 10 clients (median of rounds)", "ratio",
                            ratios[ratios.size() / 2], "asterisk_cpu_level3_over_level0",
                            "rounds from " + figure(ratios.front(), 2) + " to " + figure(ratios.back(), 2), 6,
                            logBroken);
    logRatio.target = "<= 1.05";
    logRatio.met = !logBroken && logRatio.value <= 1.05;
    rows.push_back(logRatio);

    // Relay and direct alternate, three rounds at each client count: a
    // row shows the round with the median figure, the ratio is the median
    // of the rounds' ratios (other work on the machine moves single loads
    // by far more than the service's changes do).
    constexpr std::size_t kLoadRounds = 3;
    for (std::size_t clients : {1, 10, 30}) {
        std::vector<ServerLoad> relays;
        std::vector<ServerLoad> directs;
        std::vector<double> loadRatios;
        for (std::size_t round = 0; round < kLoadRounds; ++round) {
            relays.push_back(serverLoad(&svc, peer, clients, settings));
            directs.push_back(serverLoad(nullptr, peer, clients, settings));
            const double direct = directs.back().load.perSecond;
            loadRatios.push_back(direct > 0 ? relays.back().load.perSecond / direct : 0.0);
        }
        const auto medianBy = [](std::vector<ServerLoad> loads, auto figureOf) {
            std::sort(loads.begin(), loads.end(),
                      [&](const ServerLoad& a, const ServerLoad& b) { return figureOf(a) < figureOf(b); });
            return loads[loads.size() / 2];
        };
        const auto spread = [](std::vector<double> values, int digits) {
            std::sort(values.begin(), values.end());
            return "rounds from " + figure(values.front(), digits) + " to " + figure(values.back(), digits);
        };
        std::vector<double> cpus;
        for (const ServerLoad& l : relays) cpus.push_back(l.serviceUsPerPing);
        const ServerLoad relay = medianBy(relays, [](const ServerLoad& l) { return l.serviceUsPerPing; });
        const ServerLoad direct = medianBy(directs, [](const ServerLoad& l) { return l.load.perSecond; });
        std::sort(loadRatios.begin(), loadRatios.end());
        const std::string n = std::to_string(clients);
        const std::string count = n + (clients == 1 ? " client" : " clients");
        const std::string sessions = n + (clients == 1 ? " session" : " sessions");
        bool broken = false;
        bool directBroken = false;
        for (const ServerLoad& l : relays) broken = broken || l.load.failed != 0 || l.load.done == 0;
        for (const ServerLoad& l : directs) directBroken = directBroken || l.load.failed != 0 || l.load.done == 0;
        addLoad(rows, "ping throughput, " + count + ", 1 link", name, relay.load, 0.0, relay.note);
        rows.back().key = "asterisk_pings_per_s_" + n;
        const std::string over = " over " + figure(relay.load.seconds, 2) + " s / " + std::to_string(relay.load.done) + " pings";
        Row cpuRow = valueRow("service CPU per relayed ping, " + count, "us", relay.serviceUsPerPing,
                              "asterisk_cpu_us_per_ping_" + n,
                              "utime+stime of the service" + over + "; the median of " + std::to_string(kLoadRounds) +
                                  " " + spread(cpus, 1),
                              3, broken);
        if (clients != 30) {
            const double bound = clients == 1 ? 35 : 18;
            cpuRow.target = "<= " + figure(bound, 0);
            cpuRow.met = !broken && cpuRow.value <= bound;
        }
        rows.push_back(cpuRow);
        rows.push_back(valueRow("server CPU per relayed ping, " + count, "us", relay.serverUsPerPing,
                                "asterisk_server_cpu_us_per_ping_" + n, "utime+stime of the asterisk process" + over,
                                3, broken));
        addLoad(rows, "ping throughput, " + sessions + " straight to the server", name, direct.load, 0.0, direct.note);
        rows.back().key = "asterisk_direct_pings_per_s_" + n;
        rows.push_back(valueRow("server CPU per direct ping, " + sessions, "us", direct.serverUsPerPing,
                                "asterisk_direct_server_cpu_us_per_ping_" + n,
                                "utime+stime of the asterisk process over " + std::to_string(direct.load.done) + " pings",
                                3, directBroken));
        Row ratio = valueRow("ping throughput ratio relay / direct, " + count + " (median of rounds)", "ratio",
                             loadRatios[loadRatios.size() / 2], "asterisk_relay_over_direct_" + n, spread(loadRatios, 2), 3,
                             broken || directBroken);
        if (clients > 1) {
            const double target = clients == 10 ? 0.8 : 0.85;
            ratio.target = ">= " + figure(target, 2);
            ratio.met = !ratio.broken && ratio.value >= target;
        }
        rows.push_back(ratio);
    }
    svc3.stopBySignal();
    asteriskFanOut(peer, &svc, settings, rows);
    svc.stopBySignal();
    asteriskFanOut(peer, nullptr, settings, rows);
}

// What logging costs a ping: one service per debug_level (0, 3 and 9), each
// in a directory of its own with its console in a file and its log files on,
// against the native responder, so that the figures are the service's own.
// What TLS costs the service: 10 clients through the plain port and 10
// through the TLS port of one service on the native responder, alternated
// three times; each row is the median round. The certificate is made for
// the run with the openssl program (n/a rows without it).
void measureTlsClients(const std::string& binary, const std::string& directory, int peerPort,
                       const Settings& settings, std::vector<Row>& rows) {
    Row plainRow{"service CPU per relayed ping, 10 clients, plain port (beside TLS)", "native", "us"};
    Row tlsRow{"service CPU per relayed ping, 10 clients, TLS port", "native", "us"};
    Row ratioRow{"service CPU per ping, TLS / plain, 10 clients (median of rounds)", "native", "ratio"};
    plainRow.key = "cpu_us_per_ping_10_plain";
    tlsRow.key = "cpu_us_per_ping_10_tls";
    ratioRow.key = "cpu_tls_over_plain_10";
    const auto finish = [&](const std::string& note, bool broken) {
        for (Row* r : {&plainRow, &tlsRow, &ratioRow}) {
            r->section = 3;
            if (!note.empty()) r->note = note;
            r->broken = broken;
            rows.push_back(*r);
        }
    };
    const std::string where = directory + "/tls";
    std::filesystem::create_directory(where);
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                             where + "/bench.key' -out '" + where + "/bench.crt' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        finish("n/a: the openssl program could not make a certificate", false);
        return;
    }
    const int tlsPort = freePort();
    Service svc;
    if (!svc.start(binary, where,
                   configFor(peerPort, 1,
                             "cmd_tls_port = " + std::to_string(tlsPort) + "\ncmd_tls_cert = bench.crt\n"
                             "cmd_tls_key = bench.key\n"))) {
        finish("start-up FAILED", true);
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    const std::vector<std::string> lines(10, "ping -s " + kLinkNames[0]);
    std::vector<double> plainUs, tlsUs, ratios;
    bool broken = false;
    long tlsDone = 0;
    for (int round = 0; round < 3 && !broken; ++round) {
        double us[2] = {NAN, NAN};
        for (int kind = 0; kind < 2; ++kind) {
            const double before = cpuSeconds(svc.pid());
            const Load load = runLoad(kind == 0 ? svc.port() : tlsPort, lines, settings.loadSeconds,
                                      settings.loadCap, false, "", false, kind == 1 ? context : nullptr);
            broken = broken || load.failed != 0 || load.done == 0;
            if (load.done > 0) us[kind] = 1e6 * (cpuSeconds(svc.pid()) - before) / static_cast<double>(load.done);
            if (kind == 1) tlsDone += load.done;
        }
        plainUs.push_back(us[0]);
        tlsUs.push_back(us[1]);
        ratios.push_back(us[1] / us[0]);
    }
    SSL_CTX_free(context);
    svc.stopBySignal();
    plainRow.value = summarize(plainUs).median;
    tlsRow.value = summarize(tlsUs).median;
    ratioRow.value = summarize(ratios).median;
    tlsRow.note = std::to_string(tlsDone) + " pings over TLS in 3 rounds (TLS 1.3, the service's own certificate)";
    finish("", broken);
}

// The three are measured in turns of 100 round trips (the first turn
// unmeasured), so that all three see the same machine. Level 3 logs each
// command and its Reply, level 9 also every send, receive and connection.
void measureLogLevels(const std::string& binary, const std::string& directory, int peerPort,
                      const Settings& settings, std::vector<Row>& rows) {
    const int levels[] = {0, 3, 9};
    constexpr std::size_t kLevels = sizeof levels / sizeof levels[0];
    std::vector<std::unique_ptr<Service>> services;
    std::vector<std::unique_ptr<Connection>> clients;
    for (int level : levels) {
        const std::string where = directory + "/level" + std::to_string(level);
        std::filesystem::create_directory(where);
        std::string config = configFor(peerPort);
        const std::string quiet = "debug_level = 0\n";
        config.replace(config.find(quiet), quiet.size(), "debug_level = " + std::to_string(level) + "\n");
        services.push_back(std::make_unique<Service>());
        clients.push_back(std::make_unique<Connection>());
        if (!services.back()->start(binary, where, config) || !clients.back()->open(services.back()->port())) {
            Row failed{"service start-up FAILED at debug_level " + std::to_string(level), "native", ""};
            failed.broken = true;
            failed.section = 6;
            rows.push_back(failed);
            return;
        }
    }
    const std::string line = "ping -s " + kLinkNames[0] + "\r\n";
    std::vector<std::vector<double>> samples(kLevels);
    long failed = 0;
    constexpr int kTurn = 100;
    for (int turn = 0; turn <= settings.pingCount / kTurn && failed == 0; ++turn) {
        for (std::size_t i = 0; i < kLevels; ++i) {
            std::vector<double> some = roundTrips(*clients[i], line, kPong, kTurn, &failed);
            if (turn > 0) samples[i].insert(samples[i].end(), some.begin(), some.end());
        }
    }
    std::vector<Summary> summaries;
    for (std::size_t i = 0; i < kLevels; ++i) {
        summaries.push_back(summarize(std::move(samples[i])));
        Row r{"ping at debug_level " + std::to_string(levels[i]), "native", "us"};
        r.section = 6;
        r.median = summaries[i].median;
        r.p99 = summaries[i].p99;
        r.note = "n=" + std::to_string(summaries[i].count) + (failed ? " FAILED=" + std::to_string(failed) : "");
        r.broken = failed != 0;
        rows.push_back(r);
    }
    // Targets: level 3 within 10 % of level 0, level 9 within 50 %.
    const double targets[] = {0, 1.1, 1.5};
    for (std::size_t i = 1; i < kLevels; ++i) {
        Row ratio{"ping ratio debug_level " + std::to_string(levels[i]) + " / 0 (medians)", "native", "ratio"};
        ratio.section = 6;
        ratio.value = summaries[i].median / summaries[0].median;
        ratio.note = "p99 ratio " + figure(summaries[i].p99 / summaries[0].p99, 2);
        ratio.target = "<= " + figure(targets[i], 2);
        ratio.met = failed == 0 && ratio.value <= targets[i];
        rows.push_back(ratio);
    }
    for (auto& svc : services) svc->stopBySignal();
}

// How many idle clients fit: the wanted count, or fewer when this program's
// descriptor limit (raised to its hard limit in main) leaves less room. The
// service inherits the same limit.
std::size_t clientsThatFit(std::size_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
    constexpr rlim_t kSpare = 512;  // peers, load clients, pipes, log files
    const rlim_t room = files.rlim_cur > kSpare ? files.rlim_cur - kSpare : 0;
    return std::min<std::size_t>(wanted, static_cast<std::size_t>(room));
}

// Many idle clients on one service (one link, native responder): resident
// memory per idle client, the time a new client waits for its version with
// none and with all of them connected, and the stop with all of them there.
void measureManyClients(const std::string& binary, const std::string& directory, int peerPort,
                        const Settings& settings, std::vector<Row>& rows) {
    Service svc;
    if (!svc.start(binary, directory, configFor(peerPort, 1))) {
        Row failed{"service start-up FAILED (many clients)", "-", ""};
        failed.section = 4;
        failed.broken = true;
        rows.push_back(failed);
        return;
    }
    const std::size_t wanted = clientsThatFit(settings.idleClients);
    settle(svc);
    const long startRss = svc.rssKiB();
    long failedNone = 0;
    const Summary none = newClientVersions(svc.port(), settings.versionProbes, &failedNone);
    settle(svc);
    const long idleRss = svc.rssKiB();
    const long idleThreads = svc.threads();

    std::vector<std::unique_ptr<Connection>> idle;
    const Clock::time_point openStart = Clock::now();
    const std::size_t opened = openIdleClients(svc.port(), wanted, idle);
    const double openSeconds = microsSince(openStart) / 1e6;
    settle(svc);
    const long loadedRss = svc.rssKiB();
    const long loadedThreads = svc.threads();
    long failedMany = 0;
    const Summary many = newClientVersions(svc.port(), settings.versionProbes, &failedMany);
    const std::string count = std::to_string(opened);
    const std::string shortfall =
        opened < settings.idleClients
            ? " (" + count + " of " + std::to_string(settings.idleClients) +
                  (opened < wanted ? " opened: the service stopped taking clients"
                                   : " fit in the descriptor limit")
            : "";
    const std::string cut = shortfall.empty() ? "" : shortfall + ")";

    Row a{"resident memory, no clients", "-", "KiB"};
    a.value = static_cast<double>(idleRss);
    a.note = "threads " + std::to_string(idleThreads) + "; " + std::to_string(startRss) +
             " KiB right after start-up, before " + std::to_string(settings.versionProbes) + " version clients";
    Row b{"resident memory, " + count + " idle clients", "-", "KiB"};
    b.value = static_cast<double>(loadedRss);
    b.note = "threads " + std::to_string(loadedThreads) + "; opened in " + figure(openSeconds, 1) + " s" + cut;
    Row c{"resident memory growth per idle client", "-", "KiB"};
    c.key = "rss_kib_per_idle_client";
    c.value = opened > 0 ? static_cast<double>(loadedRss - idleRss) / static_cast<double>(opened) : NAN;
    c.note = "(" + std::to_string(loadedRss) + " - " + std::to_string(idleRss) + ") / " + count + cut;
    c.target = "<= 64";
    c.met = opened > 0 && c.value <= 64.0;
    Row d{"new client's version, no other clients", "-", "us"};
    d.median = none.median;
    d.p99 = none.p99;
    d.note = "connect to Reply, n=" + std::to_string(none.count) +
             (failedNone ? " FAILED=" + std::to_string(failedNone) : "");
    d.broken = failedNone != 0;
    Row e{"new client's version, " + count + " idle clients", "-", "us"};
    e.key = "version_us_with_idle_clients";
    e.median = many.median;
    e.p99 = many.p99;
    e.note = "connect to Reply, n=" + std::to_string(many.count) +
             (failedMany ? " FAILED=" + std::to_string(failedMany) : "") + cut;
    e.broken = failedMany != 0 || opened == 0;

    const double ms = svc.stopBySignal();
    Row f{"stop by SIGTERM, " + count + " clients, to exit", "-", "ms"};
    f.value = std::fabs(ms);
    if (ms < 0) f.note = "did not exit cleanly";
    f.broken = ms < 0;
    for (Row* r : {&a, &b, &c, &d, &e, &f}) {
        r->section = 4;
        rows.push_back(*r);
    }
}

// What `tolvane --check-config` says about the config.txt in directory.
std::string checkConfig(const std::string& binary, const std::string& directory) {
    const std::string path = directory + "/check.out";
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn({binary, "--dir", directory, "--check-config"}, "", -1, out, out);
    close(out);
    int status = 0;
    if (!waitExit(pid, 5000, &status)) endChild(pid);
    return readFile(path);
}

// A ping while an Originate is in flight on the same server: the native
// responder answers Originate after settings.slowMs and, like Asterisk, does
// nothing else on that manager session meanwhile. With one session the ping
// waits behind the Originate; with more it need not. One client sends the
// Originate, another the ping 100 ms later; the first round is unmeasured.
void measureSlowAction(const std::string& binary, const std::string& directory, const Settings& settings,
                       std::vector<Row>& rows) {
    for (int sessions : {1, 4}) {
        const std::string n = std::to_string(sessions);
        Row r{"ping behind a slow Originate, server_sessions = " + n, "native", "ms"};
        r.section = 7;
        r.key = "ping_ms_behind_slow_action_sessions_" + n;
        const std::string where = directory + "/sessions" + n;
        std::filesystem::create_directory(where);
        NativeResponder responder(settings.slowMs);
        Service svc;
        Connection slow;
        Connection quick;
        std::string answer;
        if (!responder.start() ||
            !svc.start(binary, where, configFor(responder.port(), 1, "server_sessions = " + n + "\n")) ||
            !slow.open(svc.port()) || !quick.open(svc.port()) || !quick.exchange("ping\r\n", kPong, answer)) {
            r.note = "start-up FAILED";
            r.broken = true;
            rows.push_back(r);
            continue;
        }
        std::vector<double> pings;
        std::vector<double> originates;
        long failed = 0;
        for (int round = 0; round <= settings.slowRounds && failed == 0; ++round) {
            const Clock::time_point sent = Clock::now();
            if (!slow.sendAll("originate -c Local/1@x -x 1 -ct x\r\n")) {
                ++failed;
                break;
            }
            sleepMs(100);
            const Clock::time_point t = Clock::now();
            if (!quick.exchange("ping\r\n", kPong, answer)) ++failed;
            const double ping = microsSince(t) / 1000.0;
            if (!slow.readUntil(kBlockEnd, answer) || answer.find("Originate successfully queued") == std::string::npos)
                ++failed;
            if (round == 0) continue;
            pings.push_back(ping);
            originates.push_back(microsSince(sent) / 1000.0);
        }
        const Summary p = summarize(std::move(pings));
        const Summary o = summarize(std::move(originates));
        r.median = p.median;
        r.p99 = p.p99;
        const bool known = checkConfig(binary, where).find("server_sessions") == std::string::npos;
        r.note = "n=" + std::to_string(p.count) + (failed ? " FAILED=" + std::to_string(failed) : "") +
                 "; Originate answered after " + figure(o.median, 0) + " ms; the responder saw " +
                 std::to_string(responder.sessionsAtOnce()) + " manager session(s) at once" +
                 (known ? "" : "; server_sessions unknown to this binary");
        r.broken = failed != 0;
        rows.push_back(r);
        svc.stopBySignal();
        responder.stop();
    }
}

// Events from one server to many watchers: each client sends `watch -s
// 127.0.0.1` and reads its Reply; then the native responder writes
// settings.watchEvents Newchannel events on the session that turned events
// on, and one thread reads every watcher until each has all of them (or the
// deadline). A service that refuses `watch` gives "n/a" rows.
void measureWatch(const std::string& binary, const std::string& directory, const Settings& settings,
                  std::vector<Row>& rows) {
    const std::string count = std::to_string(settings.watchers);
    Row rate{"events delivered per second, " + count + " watchers", "native", "events/s"};
    rate.key = "watch_events_per_s";
    Row cpu{"service CPU per delivered event, " + count + " watchers", "native", "us"};
    cpu.key = "cpu_us_per_event";
    auto finish = [&](const std::string& note, bool broken) {
        for (Row* r : {&rate, &cpu}) {
            r->section = 8;
            r->note = note;
            r->broken = broken;
            rows.push_back(*r);
        }
    };
    NativeResponder responder;
    Service svc;
    // The operator's events are off: the watchers have the service switch them on.
    if (!responder.start() ||
        !svc.start(binary, directory, configFor(responder.port(), 1, "cmd = events -s " + kLinkNames[0] + " -m 0\n"))) {
        finish("start-up FAILED", true);
        return;
    }
    const std::string request = "watch -s " + kLinkNames[0] + "\r\n";
    std::vector<std::unique_ptr<Connection>> watchers;
    std::string answer;
    for (std::size_t i = 0; i < settings.watchers; ++i) {
        watchers.push_back(std::make_unique<Connection>());
        Connection& w = *watchers.back();
        if (!w.open(svc.port()) || !w.sendAll(request) || !w.readUntil(kBlockEnd, answer)) {
            finish("watcher " + std::to_string(i) + " got no Reply to watch", true);
            return;
        }
        const std::string response = fieldOf(answer, "Response");
        if (strcasecmp(response.c_str(), "Failure") == 0 || strcasecmp(response.c_str(), "Error") == 0) {
            finish("n/a (watch not available); the service answered: " + fieldOf(answer, "Message"), false);
            return;
        }
    }
    if (!responder.waitEventsOn(2000)) {
        finish("n/a (watch answered, but no Events action turned events on)", false);
        return;
    }

    // Counts the event mark in each watcher's stream; `carry` keeps the end
    // of the last piece in case a mark straddles two reads.
    const std::size_t markLength = std::strlen(kEventMark);
    std::vector<long> seen(settings.watchers, 0);
    std::vector<std::string> carry(settings.watchers);
    std::vector<pollfd> fds(settings.watchers);
    auto take = [&](std::size_t i, std::string text) {
        text.insert(0, carry[i]);
        for (std::size_t at = text.find(kEventMark); at != std::string::npos;
             at = text.find(kEventMark, at + markLength)) {
            ++seen[i];
        }
        carry[i] = text.size() >= markLength ? text.substr(text.size() - (markLength - 1)) : text;
    };
    for (std::size_t i = 0; i < settings.watchers; ++i) {
        take(i, watchers[i]->takeBuffered());
        fds[i] = pollfd{watchers[i]->fd(), POLLIN, 0};
    }
    const long wanted = settings.watchEvents;
    CpuWatch service(svc.pid(), -1);
    const Clock::time_point start = Clock::now();
    long pushed = 0;
    std::thread pusher([&] { pushed = responder.pushEvents(wanted); });
    Clock::time_point lastProgress = start;
    Clock::time_point end = start;
    std::size_t open = settings.watchers;
    long closedEarly = 0;
    std::vector<char> piece(1 << 16);
    for (long spins = 0; spins < 10000000 && open > 0 && microsSince(start) < 30e6 && microsSince(lastProgress) < 5e6;
         ++spins) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = recv(fds[i].fd, piece.data(), piece.size(), 0);
            if (n <= 0) {
                ++closedEarly;
            } else {
                take(i, std::string(piece.data(), static_cast<std::size_t>(n)));
                lastProgress = Clock::now();
                if (seen[i] < wanted) continue;
            }
            fds[i].fd = -1;  // poll skips it from now on
            --open;
            end = Clock::now();
        }
    }
    const double cpuSeconds = service.serviceSeconds();
    pusher.join();
    if (open > 0) end = lastProgress;
    long delivered = 0;
    std::size_t complete = 0;
    for (long s : seen) {
        delivered += s;
        complete += s >= wanted;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    rate.value = seconds > 0 ? static_cast<double>(delivered) / seconds : NAN;
    cpu.value = delivered > 0 ? 1e6 * cpuSeconds / static_cast<double>(delivered) : NAN;
    const bool whole = pushed == wanted && complete == settings.watchers && closedEarly == 0;
    finish(std::to_string(delivered) + " events of " + std::to_string(wanted) + " x " + count + " in " +
               figure(seconds, 2) + " s; " + std::to_string(complete) + " watchers got all" +
               (pushed == wanted ? "" : "; the responder wrote only " + std::to_string(pushed)) +
               (closedEarly ? "; " + std::to_string(closedEarly) + " watchers closed early" : ""),
           !whole);
    svc.stopBySignal();
}

std::string machineLine() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    for (int i = 0; i < 100 && std::getline(cpu, line); ++i) {
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return std::to_string(std::thread::hardware_concurrency()) + " CPUs, " + model;
}

// The 1, 5 and 15 minute load averages.
std::string loadAverage() {
    std::string text = readFile("/proc/loadavg");
    std::istringstream fields(text);
    std::string a, b, c;
    fields >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string nowText() {
    char text[64];
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <tolvane binary> <ami_peer.py> <out.json> [--quick] [--server-only] [--only=GROUP]\n", argv[0]);
        return 2;
    }
    // The service starts in a directory of its own: its path must not be relative.
    char* resolved = realpath(argv[1], nullptr);
    if (resolved == nullptr) {
        std::fprintf(stderr, "no service binary at %s\n", argv[1]);
        return 2;
    }
    const std::string binary = resolved;
    std::free(resolved);
    const std::string script = argv[2];
    const std::string jsonPath = argv[3];
    Settings settings;
    bool quick = false;
    bool serverOnly = false;  // only the rows against the real server
    std::string only;         // --only=NAME: one group of rows (scripted, native, levels, tls, many, slow, watch, server)
    for (int i = 4; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        serverOnly = serverOnly || std::strcmp(argv[i], "--server-only") == 0;
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    }
    if (serverOnly) only = "server";
    const auto runs = [&only](const char* group) { return only.empty() || only == group; };
    if (quick) {
        settings.pingCount = 500;
        settings.loadSeconds = 0.5;
        settings.versionProbes = 100;
        settings.slowRounds = 3;
        settings.watchEvents = 500;
        settings.fanSeconds = 0.5;
    }
    signal(SIGPIPE, SIG_IGN);
    // 10,000 clients here and 10,000 sessions in the service, which inherits
    // this limit: as much room as the hard limit gives.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);

    char pattern[] = "/tmp/tolvane-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string directory = pattern;

    std::vector<Row> rows;
    ScriptedPeer scripted;
    NativeResponder native;
    if (!scripted.start(script) || !native.start()) {
        std::fprintf(stderr, "cannot start the peers\n");
        return 1;
    }
    std::fprintf(stderr, "bench: scripted peer on %d, native responder on %d, working directory %s\n",
                 scripted.port(), native.port(), directory.c_str());
    for (const char* sub : {"/scripted", "/native", "/many", "/watch"}) {
        std::filesystem::create_directory(directory + sub);
    }
    const std::string load = loadAverage();
    if (runs("scripted")) {
        measureWithPeer(binary, directory + "/scripted", "scripted", scripted.port(), scripted.pid(), settings, true,
                        rows);
    }
    if (runs("native")) measureWithPeer(binary, directory + "/native", "native", native.port(), -1, settings, false, rows);
    if (runs("levels")) measureLogLevels(binary, directory, native.port(), settings, rows);
    if (runs("tls")) measureTlsClients(binary, directory, native.port(), settings, rows);
    if (runs("many")) measureManyClients(binary, directory + "/many", native.port(), settings, rows);
    scripted.stop();
    native.stop();
    if (runs("slow")) measureSlowAction(binary, directory, settings, rows);
    if (runs("watch")) measureWatch(binary, directory + "/watch", settings, rows);
    // The real server last, on a machine the other runs have left.
    const char* asteriskInstall = std::getenv("TOLVANE_ASTERISK");
    std::string asteriskLine = "asterisk = a real Asterisk: TOLVANE_ASTERISK is not set, no rows";
    if (asteriskInstall != nullptr && *asteriskInstall != '\0' && runs("server")) {
        const std::string fixture = std::filesystem::path(script).parent_path() / "asterisk_server.py";
        std::filesystem::create_directory(directory + "/asterisk");
        AsteriskPeer asterisk;
        std::string why;
        // The manager's TLS port too, with a certificate made for the run
        // (without the openssl program: no TLS link row).
        const std::string certificate = directory + "/asterisk.crt";
        const std::string key = directory + "/asterisk.key";
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                 "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + certificate +
                                 "' >/dev/null 2>&1";
        const bool withTls = std::system(make.c_str()) == 0;
        std::vector<std::string> tlsArguments;
        if (withTls) tlsArguments = {"--tls-cert", certificate, "--tls-key", key};
        if (asterisk.start(fixture, directory + "/asterisk.err", why, tlsArguments)) {
            std::fprintf(stderr, "bench: Asterisk from %s on %d (pid %d)\n", asteriskInstall, asterisk.port(),
                         static_cast<int>(asterisk.serverPid()));
            asteriskLine = "asterisk = the Asterisk of " + std::string(asteriskInstall) + " (TOLVANE_ASTERISK), " +
                           "private configuration by tools/asterisk_server.py";
            measureWithAsterisk(binary, directory + "/asterisk", asterisk, settings, rows);
            if (withTls) measureTlsLink(binary, directory, asterisk, certificate, settings, rows);
        } else {
            Row failed{"real server start-up FAILED: " + why, "asterisk", ""};
            failed.section = 3;
            failed.broken = true;
            rows.push_back(failed);
            asteriskLine = "asterisk = " + std::string(asteriskInstall) + ": did not start";
        }
        asterisk.stop();
    }

    const std::vector<std::string> header = {
        "Tolvane benchmark, " + nowText() + ", " + machineLine(),
        "load average before / after the run: " + load + " / " + loadAverage() +
            " (other work on the machine widens the figures)",
        "service: " + binary + " (release build), config: debug_level = 0, cmd_pause = 0, cmd_max_clients = " +
            std::to_string(kMaxClients) + ", 4 links (many clients, slow action, events: 1 link)",
        "descriptor limit of the benchmark and the service: " +
            (files.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(files.rlim_cur)),
        "peers: scripted = tools/ami_peer.py (Python), native = manager responder inside the benchmark, " +
            asteriskLine,
        "median and p99 (nearest rank) in microseconds, in milliseconds on ms rows; throughput rows:"
        " value = aggregate cmd/s, median/p99 = per-request latency",
    };
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.section < b.section; });
    printTable(rows, header);
    printKeyFigures(rows);
    const std::string settingsJson =
        "{\"debug_level\": 0, \"cmd_pause\": 0, \"links\": " + std::to_string(kLinkNames.size()) +
        ", \"ping_count\": " + std::to_string(settings.pingCount) + ", \"load_seconds\": " +
        figure(settings.loadSeconds, 1) + ", \"idle_clients\": " + std::to_string(settings.idleClients) +
        ", \"stop_clients\": " + std::to_string(settings.stopClients) + ", \"version_probes\": " +
        std::to_string(settings.versionProbes) + ", \"slow_ms\": " + std::to_string(settings.slowMs) +
        ", \"slow_rounds\": " + std::to_string(settings.slowRounds) + ", \"watchers\": " +
        std::to_string(settings.watchers) + ", \"watch_events\": " + std::to_string(settings.watchEvents) + "}";
    if (!writeJson(jsonPath, rows, header, settingsJson)) std::fprintf(stderr, "cannot write %s\n", jsonPath.c_str());

    // The working directory holds config.txt, service.out and the log files.
    if (std::getenv("TOLVANE_BENCH_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    } else {
        std::fprintf(stderr, "bench: kept %s\n", directory.c_str());
    }
    // The run reports; it does not judge. Missed targets and measurements that
    // went wrong (marked in their rows and in the JSON) are counted here, and
    // the exit status is 0 for every run that got this far.
    int missed = 0;
    int broken = 0;
    for (const Row& r : rows) {
        missed += r.met == 0;
        broken += r.broken;
    }
    std::printf("targets missed: %d, measurements that went wrong: %d\n", missed, broken);
    return 0;
}
