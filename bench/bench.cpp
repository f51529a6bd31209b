// Tolvane benchmark. Starts the real service binary and a manager peer on free
// loopback ports in a temporary working directory, measures round trips,
// throughput, resident memory and the time to stop, then prints one table and
// writes the same figures as JSON.
//
//   tolvane_bench <tolvane binary> <ami_peer.py> <out.json> [--quick]
//
// Two peers answer the service's manager links:
//   scripted  tools/ami_peer.py, the project's Python peer (one thread per link)
//   native    a small manager responder inside this program (Login and Ping)
// Every figure names the peer it was measured against. Every loop is bounded
// in count and in time; every wait on a socket or a process has a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

    bool sendAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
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
            ssize_t n = recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) return false;
            buffer_.append(piece, static_cast<std::size_t>(n));
        }
        return false;
    }

    // One request, its answer up to the empty line; true when it holds expect.
    bool exchange(const std::string& request, const char* expect, std::string& answer) {
        return sendAll(request) && readUntil(kBlockEnd, answer) && answer.find(expect) != std::string::npos;
    }

    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

private:
    int fd_ = -1;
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

// Answers Login and Ping the way the scripted peer does, without its
// interpreter: one thread per connection, blocking reads with a short wait so
// that stop() ends every thread promptly.
class NativeResponder {
public:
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

    void stop() {
        if (!running_.exchange(false)) return;
        acceptor_.join();  // no connection thread starts after this
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        close(listener_);
    }

private:
    void acceptLoop() {
        while (running_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (threads_.size() < 256) threads_.emplace_back([this, client] { serve(client); });
            else close(client);
        }
    }

    static std::string answer(const std::string& block) {
        const std::string action = fieldOf(block, "Action");
        const std::string id = fieldOf(block, "ActionID");
        std::string text;
        if (strcasecmp(action.c_str(), "Ping") == 0) {
            char stamp[64];
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(now.tv_sec),
                          now.tv_nsec / 1000);
            text = "Response: Success\r\nActionID: " + id + "\r\nPing: Pong\r\nTimestamp: " + stamp + "\r\n";
        } else if (strcasecmp(action.c_str(), "Login") == 0) {
            text = "Response: Success\r\nActionID: " + id + "\r\nMessage: Authentication accepted\r\n";
        } else {
            text = "Response: Error\r\nActionID: " + id + "\r\nMessage: Invalid/unknown command\r\n";
        }
        return text + "\r\n";
    }

    void serve(int fd) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string greeting = "Asterisk Call Manager/7.0.3\r\n";
        send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string buffer;
        char piece[4096];
        while (running_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd, piece, sizeof piece, 0);
            if (n <= 0) break;
            buffer.append(piece, static_cast<std::size_t>(n));
            std::string out;
            for (std::size_t end; (end = buffer.find(kBlockEnd)) != std::string::npos;) {
                out += answer(buffer.substr(0, end + 2));
                buffer.erase(0, end + 4);
            }
            if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::thread acceptor_;
    std::vector<std::thread> threads_;  // one per connection, touched by the acceptor only until stop()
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
    std::string note(const Load& load) const {
        const double svc = cpuSeconds(service_) - serviceStart_;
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
// first) and the lines are whole actions.
Load runLoad(int port, const std::vector<std::string>& lines, double seconds, long capPerClient,
             bool direct = false) {
    const std::size_t clients = lines.size();
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<Connection>());
        std::string greeting;
        if (!connections.back()->open(port) || (direct && !connections.back()->readUntil("\r\n", greeting)))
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
                if (!connections[i]->exchange(request, kPong, answer)) {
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

// Opens `count` clients, each with one version exchange so that its session
// runs; false when not all of them got that far.
bool openIdleClients(int port, std::size_t count, std::vector<std::unique_ptr<Connection>>& clients) {
    std::string reply;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = std::make_unique<Connection>();
        if (!c->open(port) || !c->exchange("version\r\n", "Version:", reply)) return false;
        clients.push_back(std::move(c));
    }
    return true;
}

// Waits (bounded) until the process has at least (or at most) `threads`
// threads, then a little more for them to settle.
void waitThreads(const Service& svc, long threads, bool atLeast) {
    for (int i = 0; i < 500 && (atLeast ? svc.threads() < threads : svc.threads() > threads); ++i) sleepMs(10);
    sleepMs(200);
}

// ---- The report -------------------------------------------------------------------

struct Row {
    Row(std::string n, std::string p, std::string u) : name(std::move(n)), peer(std::move(p)), unit(std::move(u)) {}
    int section = 0;  // the table's order: 1 version, 2 ping, 3 throughput, 4 memory, 5 stop, 6 logging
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
    std::printf("%-44s %-9s %11s %11s %12s  %-9s %-8s %s\n", "measurement", "peer", "median", "p99", "value",
                "unit", "target", "");
    std::printf("%s\n", std::string(120, '-').c_str());
    for (const Row& r : rows) {
        std::string verdict = r.met < 0 ? "" : (r.met ? "met" : "MISSED");
        std::printf("%-44s %-9s %11s %11s %12s  %-9s %-8s %-6s %s\n", r.name.c_str(), r.peer.c_str(),
                    figure(r.median).c_str(), figure(r.p99).c_str(), figure(r.value, r.unit == "ratio" ? 2 : 1).c_str(),
                    r.unit.c_str(), r.target.c_str(), verdict.c_str(), r.note.c_str());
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
        out << "    {\"name\": " << jsonText(r.name) << ", \"peer\": " << jsonText(r.peer)
            << ", \"unit\": " << jsonText(r.unit) << ", \"median\": " << jsonNumber(r.median)
            << ", \"p99\": " << jsonNumber(r.p99) << ", \"value\": " << jsonNumber(r.value)
            << ", \"target\": " << jsonText(r.target) << ", \"met\": "
            << (r.met < 0 ? "null" : (r.met ? "true" : "false")) << ", \"note\": " << jsonText(r.note) << "}"
            << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
    return static_cast<bool>(out);
}

// ---- The run ------------------------------------------------------------------------

// Four names of 127.0.0.1: the service keys its links by name, so these give
// four separate links to the same peer.
const std::vector<std::string> kLinkNames = {"127.0.0.1", "localhost", "127.1", "2130706433"};

std::string configFor(int peerPort) {
    std::string text =
        "# Written by the benchmark. Logging is at its quietest.\n"
        "debug_level = 0\n"
        "debug_file = 1\n"
        "debug_path = ./\n"
        "cmd_port = {cmd_port}\n"
        "cmd_pause = 0\n"
        "server_wait = 5000\n";
    for (const std::string& name : kLinkNames) {
        text += "addserver = -s " + name + " -p " + std::to_string(peerPort) + "\n";
    }
    for (const std::string& name : kLinkNames) text += "cmd = login -s " + name + " -u admin -p secret\n";
    return text;
}

struct Settings {
    int pingCount = 3000;        // measured round trips per latency row
    double loadSeconds = 2.0;    // per throughput row
    long loadCap = 200000;       // requests per client at most
    std::size_t idleClients = 1000;
    std::size_t stopClients = 100;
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
                        const Settings& settings, std::vector<Row>& rows) {
    constexpr std::size_t kClients = 10;
    std::vector<std::string> actions;
    for (std::size_t i = 0; i < kClients; ++i) {
        actions.push_back("ACTION: Ping\r\nActionID: direct-" + std::to_string(i) + "\r\n\r\n");
    }
    CpuWatch directCpu(svc.pid(), peerPid);
    Load direct = runLoad(peerPort, actions, settings.loadSeconds, settings.loadCap, true);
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
    rows.push_back(ratio);
}

// The measurements that run against one kind of peer, on a service of its
// own. The first run (scripted peer) also measures memory, carries the
// latency target and stops by "quit"; the other stops by SIGTERM.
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

    if (first) {
        // Memory first, while the service has served nobody but the probe.
        const long baseThreads = svc.threads();
        sleepMs(200);
        const long idleRss = svc.rssKiB();
        const bool opened = openIdleClients(svc.port(), settings.idleClients, idle);
        waitThreads(svc, baseThreads + static_cast<long>(settings.idleClients), true);
        const long loadedRss = svc.rssKiB();
        const double perClient =
            static_cast<double>(loadedRss - idleRss) / static_cast<double>(settings.idleClients);
        Row a{"resident memory, idle", "-", "KiB"};
        a.value = static_cast<double>(idleRss);
        Row b{"resident memory, " + std::to_string(settings.idleClients) + " idle clients", "-", "KiB"};
        b.value = static_cast<double>(loadedRss);
        b.note = "threads " + std::to_string(svc.threads()) + (opened ? "" : " (NOT ALL CLIENTS OPENED)");
        b.broken = !opened;
        Row c{"resident memory growth per idle client", "-", "KiB"};
        c.value = perClient;
        c.target = "<= 64";
        c.met = opened && perClient <= 64.0;
        for (Row* r : {&a, &b, &c}) {
            r->section = 4;
            rows.push_back(*r);
        }
        idle.clear();
        waitThreads(svc, baseThreads, false);
    }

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

    for (std::size_t clients : {1u, 10u, 100u}) {
        std::vector<std::string> lines(clients, "ping -s " + kLinkNames[0]);
        CpuWatch cpu(svc.pid(), peerPid);
        Load load = runLoad(svc.port(), lines, settings.loadSeconds, settings.loadCap);
        const std::string name =
            "ping throughput, " + std::to_string(clients) + (clients == 1 ? " client" : " clients") + ", 1 link";
        addLoad(rows, name, peerName, load, clients == 10 ? 10000.0 : 0.0, cpu.note(load));
    }
    relayAgainstDirect(svc, peerName, peerPort, peerPid, settings, rows);
    std::vector<std::string> spread;
    for (std::size_t i = 0; i < 10; ++i) spread.push_back("ping -s " + kLinkNames[i % kLinkNames.size()]);
    CpuWatch cpu(svc.pid(), peerPid);
    Load load = runLoad(svc.port(), spread, settings.loadSeconds, settings.loadCap);
    addLoad(rows, "ping throughput, 10 clients, 4 links", peerName, load, 0.0, cpu.note(load));

    // The stop: "quit" on the console against the scripted peer's service,
    // SIGTERM against the other one, each with clients connected.
    const bool opened = openIdleClients(svc.port(), settings.stopClients, idle);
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

// What logging costs a ping: one service per debug_level (0, 3 and 9), each
// in a directory of its own with its console in a file and its log files on,
// against the native responder, so that the figures are the service's own.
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
        std::fprintf(stderr, "usage: %s <tolvane binary> <ami_peer.py> <out.json> [--quick]\n", argv[0]);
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
    if (argc > 4 && std::strcmp(argv[4], "--quick") == 0) {
        settings.pingCount = 500;
        settings.loadSeconds = 0.5;
    }
    signal(SIGPIPE, SIG_IGN);
    // 1000 clients here and 1000 sessions in the service: both need the room.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }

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
    for (const char* sub : {"/scripted", "/native"}) std::filesystem::create_directory(directory + sub);
    const std::string load = loadAverage();
    measureWithPeer(binary, directory + "/scripted", "scripted", scripted.port(), scripted.pid(), settings, true,
                    rows);
    measureWithPeer(binary, directory + "/native", "native", native.port(), -1, settings, false, rows);
    measureLogLevels(binary, directory, native.port(), settings, rows);
    scripted.stop();
    native.stop();

    const std::vector<std::string> header = {
        "Tolvane benchmark, " + nowText() + ", " + machineLine(),
        "load average before / after the run: " + load + " / " + loadAverage() +
            " (other work on the machine widens the figures)",
        "service: " + binary + " (release build), config: debug_level = 0, cmd_pause = 0, 4 links",
        "peers: scripted = tools/ami_peer.py (Python), native = manager responder inside the benchmark",
        "latencies in microseconds (median, p99 nearest rank); throughput rows: value = aggregate cmd/s,"
        " median/p99 = per-request latency",
    };
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.section < b.section; });
    printTable(rows, header);
    const std::string settingsJson =
        "{\"debug_level\": 0, \"cmd_pause\": 0, \"links\": " + std::to_string(kLinkNames.size()) +
        ", \"ping_count\": " + std::to_string(settings.pingCount) + ", \"load_seconds\": " +
        figure(settings.loadSeconds, 1) + ", \"idle_clients\": " + std::to_string(settings.idleClients) +
        ", \"stop_clients\": " + std::to_string(settings.stopClients) + "}";
    if (!writeJson(jsonPath, rows, header, settingsJson)) std::fprintf(stderr, "cannot write %s\n", jsonPath.c_str());

    // The working directory holds config.txt, service.out and the log files.
    if (std::getenv("TOLVANE_BENCH_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    } else {
        std::fprintf(stderr, "bench: kept %s\n", directory.c_str());
    }
    // Missed targets are figures, not failures; a measurement that went wrong is.
    int missed = 0;
    int broken = 0;
    for (const Row& r : rows) {
        missed += r.met == 0;
        broken += r.broken;
    }
    std::printf("targets missed: %d, measurements that went wrong: %d\n", missed, broken);
    return broken == 0 ? 0 : 1;
}
