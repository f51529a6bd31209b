// The platform layer on POSIX systems: pthreads, clock_gettime, poll and BSD
// sockets. No other file of the service includes system headers.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

namespace {

// EAGAIN and EWOULDBLOCK are one value on most systems, two on some.
bool wouldBlock(int code) {
#if EAGAIN == EWOULDBLOCK
    return code == EAGAIN;
#else
    return code == EAGAIN || code == EWOULDBLOCK;
#endif
}

}  // namespace

// ---- Threads and time -------------------------------------------------------

namespace {

// What a new thread is to run, handed over on the heap because createThread may have returned, its
// locals gone, before the thread reads it.
struct ThreadStart {
    ThreadEntry entry;
    void* parameter;
};

// Runs on the new thread. It copies the start record and frees it before entering, so an entry
// that never returns (watchStopSignals) keeps no memory for it. The entry's unsigned result is
// dropped, which is why waitThread can report only whether the join worked.
void* threadTrampoline(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.entry(start.parameter);
    return nullptr;
}

// Creates a thread running entry(parameter); false when it cannot be created.
bool createThread(ThreadEntry entry, void* parameter, bool detached, pthread_t* id) {
    if (entry == nullptr) return false;
    // Owned here until pthread_create succeeds; from then on threadTrampoline deletes it, and this
    // function may not touch it again.
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, parameter};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    // The && matters: when the detach state cannot be set, no thread is created, so the record is
    // still ours to delete and *id stays unset.
    bool ok = pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED
                                                                : PTHREAD_CREATE_JOINABLE) == 0 &&
              pthread_create(id, &attributes, threadTrampoline, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) delete start;
    return ok;
}

// startThread and waitThread carry the id through the handle by its bytes, as pthread_t need not
// be an integer type.
static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle), "a thread id must fit a handle");

}  // namespace

ThreadHandle startThread(ThreadEntry entry, void* parameter) {
    pthread_t id;
    if (!createThread(entry, parameter, false, &id)) return kInvalidThread;
    // Zeroed first, so that the handle has no undefined bytes where pthread_t is the smaller of
    // the two.
    ThreadHandle handle = 0;
    std::memcpy(&handle, &id, sizeof id);
    return handle;
}

// Join a handle once: after pthread_join the id is void and the system may give it to another
// thread.
bool waitThread(ThreadHandle thread) {
    if (thread == kInvalidThread) return false;
    pthread_t id;
    std::memcpy(&id, &thread, sizeof id);
    return pthread_join(id, nullptr) == 0;
}

bool startDetachedThread(ThreadEntry entry, void* parameter) {
    pthread_t id;
    return createThread(entry, parameter, true, &id);
}

void sleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    // Split for timespec, whose nanoseconds must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec rest{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep leaves the time still to go in rest, so a signal does not lengthen or shorten the
    // sleep as a whole.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// This clock jumps when the system time is set, so it serves for timestamps; waits are measured
// with monotonicMs.
std::int64_t wallClockMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000L;
}

std::int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000L;
}

LocalTime localTimeAt(std::int64_t wallMs) {
    std::int64_t whole = wallMs / 1000;
    std::int64_t millisecond = wallMs % 1000;
    // Division rounds toward zero, so times before 1970 need a step down to keep the milliseconds
    // in 0..999: -1 gives whole 0 and rest -1, corrected to second -1 and 999 ms.
    if (millisecond < 0) {
        millisecond += 1000;
        --whole;
    }
    time_t seconds = static_cast<time_t>(whole);
    // localtime_r fills our own tm; plain localtime shares one static buffer between the threads.
    tm parts{};
    localtime_r(&seconds, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(millisecond);
    return t;
}

LocalTime localNow() { return localTimeAt(wallClockMs()); }

std::int64_t secondsNow() { return static_cast<std::int64_t>(time(nullptr)); }

std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000L;
}

// ---- Files and console ------------------------------------------------------

std::string currentDirectory() {
    std::string buffer(256, '\0');
    // getcwd says ERANGE when the buffer is too small, and each round then takes four times as
    // much: 256, 1024, 4096 and so on up to 4 MiB in the eighth. Any other error ends the search
    // with an empty string.
    for (int round = 0; round < 8; ++round) {
        if (getcwd(&buffer[0], buffer.size()) != nullptr) {
            // The buffer is longer than the path; cut it at the terminating NUL, or the string
            // would carry the zero bytes after it.
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) break;
        buffer.assign(buffer.size() * 4, '\0');
    }
    return std::string();
}

bool changeDirectory(const std::string& path, int* error) {
    if (chdir(path.c_str()) == 0) return true;
    if (error != nullptr) *error = errno;
    return false;
}

bool stdoutIsTerminal() {
    // The first call decides for the life of the process, also when several threads make it at
    // once; a later redirection of standard output is not noticed.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// The variable is inherited by child processes, whose output may have been redirected since, so
// its presence proves nothing: the numbers in it must also match the descriptor now open. For
// "8:12345" that is device 8 and inode 12345.
bool stdoutIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    char* end = nullptr;
    // strtoull reports an overflow only through errno and never clears it, so an old error would
    // look like one of ours.
    errno = 0;
    unsigned long long device = std::strtoull(stream, &end, 10);
    if (errno != 0 || end == stream || *end != ':') return false;
    const char* inodeText = end + 1;
    unsigned long long inode = std::strtoull(inodeText, &end, 10);
    // The inode must be there and end the text: "8:" and "8:12x" are both refused.
    if (errno != 0 || end == inodeText || *end != '\0') return false;
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

// A write may take only a part, and the loop goes on from there. On false, the head of the text
// may already be out.
bool writeStdout(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && wouldBlock(errno)) {
            // Output someone else made non-blocking: wait until it takes more.
            pollfd entry{STDOUT_FILENO, POLLOUT, 0};
            // Without this wait the loop would spin on a full pipe. The result is not needed: the
            // next write shows whether there is room or a real error.
            poll(&entry, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

FileHandle fileOpenAppend(const std::string& path, int* error) {
    int file = -1;
    if (path.find('\0') != std::string::npos) {
        // Set by hand, since no system call ran: the shared failure branch below reports errno.
        errno = ENOENT;  // the system would take only the head of the name
    } else {
        do {
            // A link at the file's predictable name is refused (ELOOP): it
            // could lead the records into any file the service may write.
            file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        } while (file < 0 && errno == EINTR);
    }
    if (file < 0) {
        if (error != nullptr) *error = errno;
        return kInvalidFile;
    }
    if (error != nullptr) *error = 0;
    return static_cast<FileHandle>(file);
}

// Called with a whole record, so that O_APPEND places it at the end in one piece; after a short
// write the rest goes in a second call, and another writer's record may land between the two. On
// false a part of the data may already be in the file.
bool fileWriteAll(FileHandle file, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(static_cast<int>(file), data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

void fileClose(FileHandle file) {
    if (file != kInvalidFile) close(static_cast<int>(file));
}

namespace {

// Both numbers are needed: an inode number is unique only within its device.
FileIdentity identityOf(const struct stat& status) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.known = true;
    return identity;
}

}  // namespace

// Two unknown identities compare equal, so a caller that compares must look at known as well.
FileIdentity fileIdentity(FileHandle file) {
    struct stat status;
    if (file == kInvalidFile || fstat(static_cast<int>(file), &status) != 0) return FileIdentity{};
    return identityOf(status);
}

// stat follows symbolic links, so the identity is that of the file the path leads to. Compared
// with fileIdentity of an open file, it tells whether the path still names that file, for example
// after a rename.
FileIdentity pathIdentity(const std::string& path) {
    struct stat status;
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &status) != 0) return FileIdentity{};
    return identityOf(status);
}

std::string errorText(int code) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(code, buffer, sizeof buffer);
#else
    // This strerror_r returns a status and fills the buffer; an unknown number still gets a text
    // that names it.
    if (strerror_r(code, buffer, sizeof buffer) != 0) return "error " + std::to_string(code);
    return buffer;
#endif
}

// ---- Process ------------------------------------------------------------------

namespace {

// Atomic because the watcher thread reads them while startStopSignalWatcher, on another thread, is
// what sets them.
std::atomic<void (*)()> stopHandler{nullptr};
std::atomic<void (*)()> reloadHandler{nullptr};
sigset_t stopSignals;

// Takes the blocked signals one after the other with sigwait. The handlers run as ordinary code on
// this thread, not in signal context, so they may lock and allocate. A signal that comes while a
// handler runs stays pending until the next round.
unsigned watchStopSignals(void*) {
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&stopSignals, &signalNumber) != 0) continue;
        void (*handler)() = signalNumber == SIGHUP ? reloadHandler.load() : stopHandler.load();
        if (handler != nullptr) handler();
    }
    return 0;
}

}  // namespace

int runProgram(int (*body)()) { return body(); }

bool startStopSignalWatcher(void (*onStop)(), void (*onReload)()) {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGPIPE ignored, a write to a closed pipe or connection fails with EPIPE instead of
    // ending the process. This covers plain write calls too, which have no MSG_NOSIGNAL.
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;

    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Without a reload handler SIGHUP keeps its default action.
    if (onReload != nullptr) sigaddset(&stopSignals, SIGHUP);
    // sigwait needs the signals blocked in every thread, and a new thread inherits the mask of its
    // creator. A thread started before this call would keep them unblocked, and a SIGTERM
    // delivered there would end the process by its default action.
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return false;
    // Stored before the watcher starts: a signal may be pending already, and the watcher would
    // take it and find no handler.
    stopHandler.store(onStop);
    reloadHandler.store(onReload);
    return startDetachedThread(watchStopSignals, nullptr);
}

// Counts the names in /proc/self/fd without "." and "..". With descriptors 0, 1 and 2 open the
// listing shows four, as opendir holds one itself, and the result is 3.
int openDescriptorCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count - 1;  // the directory's own descriptor
}

bool forbidCoreDumps() {
    // The hard limit goes to 0 as well, so an unprivileged process cannot raise it again. Both
    // steps are tried even when the first one fails.
    const rlimit none{0, 0};
    const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
#ifdef __linux__
    const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
    const bool undumpable = true;  // the core limit above is all POSIX offers
#endif
    return limited && undumpable;
}

// ---- Secrets ------------------------------------------------------------------

bool pbkdf2Sha256(std::string_view secret, std::string_view salt, unsigned iterations, std::size_t length,
                  std::string* out) {
    // Emptied first, so that a failure leaves no old key behind; secret and salt must therefore
    // not be views of *out.
    out->clear();
    if (iterations == 0 || iterations > static_cast<unsigned>(INT_MAX)) return false;
    // libcrypto takes the lengths as int; a larger one would be cut by the casts below and derive
    // from other input than was given.
    if (secret.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX) ||
        length > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    if (length == 0) return true;
    // libcrypto takes no null pointer for an empty text.
    static const char kNothing = 0;
    const char* secretBytes = secret.empty() ? &kNothing : secret.data();
    const unsigned char* saltBytes = reinterpret_cast<const unsigned char*>(salt.empty() ? &kNothing : salt.data());
    std::string derived(length, '\0');
    if (PKCS5_PBKDF2_HMAC(secretBytes, static_cast<int>(secret.size()), saltBytes, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(&derived[0])) != 1) {
        // Wipes what a failed derivation may have left, as freeing the string does not clear its
        // memory.
        OPENSSL_cleanse(&derived[0], derived.size());
        return false;
    }
    out->swap(derived);
    return true;
}

bool randomBytes(std::size_t count, std::string* out) {
    out->clear();
    std::string bytes(count, '\0');
    // RAND_bytes takes an int count: a larger one goes in parts.
    constexpr std::size_t kPart = 1u << 20;
    // For 2.5 MiB the parts are 1048576, 1048576 and 524288 bytes. A count of 0 skips the loop and
    // succeeds with an empty string. The bytes reach *out only when all parts worked.
    for (std::size_t done = 0; done < count; done += kPart) {
        const std::size_t part = count - done < kPart ? count - done : kPart;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[done]), static_cast<int>(part)) != 1) {
            return false;
        }
    }
    out->swap(bytes);
    return true;
}

namespace {

// Turns the terminal's echo off while it lives (when standard input is a
// terminal), and back to what it was when it goes. The line end stays
// shown (ECHONL), so the next output starts on a line of its own.
class HiddenInput {
public:
    HiddenInput() {
        // Input from a pipe or file, or a terminal whose settings cannot be read, leaves hidden_
        // false, and the destructor then changes nothing.
        if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        // Changes a copy: saved_ must stay as it was read, since it is what the destructor puts
        // back.
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        hidden_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~HiddenInput() {
        if (hidden_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // A copy would restore the terminal a second time, perhaps over settings made in between.
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    termios saved_{};
    bool hidden_ = false;
};

}  // namespace

bool readSecretLine(std::string* out) {
    out->clear();
    // Lives until the function returns, so the echo comes back on each way out below.
    HiddenInput hidden;
    // Tells an empty line from the end of input: Enter alone gives true and "", an end of input
    // before any byte gives false.
    bool any = false;
    for (;;) {
        char byte = 0;
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // clear() only sets the length to 0; the part of the secret already read would stay in
            // the buffer.
            OPENSSL_cleanse(&(*out)[0], out->size());
            out->clear();
            return false;
        }
        if (n == 0) return any;
        any = true;
        if (byte == '\n') break;
        out->push_back(byte);
    }
    // Drops the CR of a CR LF line end: "abc\r\n" gives "abc". Only one is taken, so a CR typed
    // before it stays.
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

bool equalBytesConstantTime(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so the time can tell a length but not where the contents
    // differ; CRYPTO_memcmp looks at all bytes even after a difference.
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, which is kept from the library.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Sockets (TCP over IPv4) -----------------------------------------------

namespace {

int fd(SocketHandle s) { return static_cast<int>(s); }

sockaddr_in makeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

}  // namespace

bool socketsStart() { return true; }
void socketsStop() {}

// Ask right after the call that failed, since any later system or library call may overwrite
// errno.
int socketLastError() { return errno; }

SocketCondition classifySocketError(int code) {
    if (code == EINPROGRESS || code == EALREADY || code == EWOULDBLOCK || code == EAGAIN)
        return SocketCondition::InProgress;
    if (code == EINTR) return SocketCondition::Interrupted;
    if (code == EISCONN) return SocketCondition::AlreadyConnected;
    if (code == EADDRINUSE) return SocketCondition::AddressInUse;
    if (code == ECONNRESET || code == EPIPE || code == ESHUTDOWN || code == ENOTCONN)
        return SocketCondition::PeerGone;
    return SocketCondition::Other;
}

SocketHandle socketCreateTcp() {
    // The flags are part of the creation: with a separate fcntl, a program started by another
    // thread in between could inherit the socket.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return s < 0 ? kInvalidSocket : static_cast<SocketHandle>(s);
}

bool socketSetReuseAddress(SocketHandle s) {
    int on = 1;
    return setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool socketBind(SocketHandle s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in a = makeAddress(address, port);
    return bind(fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool socketListen(SocketHandle s, int backlog) { return listen(fd(s), backlog) == 0; }

// Gives the larger of SOMAXCONN and the configured limit, or SOMAXCONN when the limit cannot be
// read. Too large a number does no harm: with 4096 asked and 128 configured, the kernel uses 128.
int maxListenBacklog() {
    // The kernel cuts any backlog down to net.core.somaxconn; ask for that much.
    int limit = SOMAXCONN;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        int configured = 0;
        if (std::fscanf(file, "%d", &configured) == 1 && configured > limit) limit = configured;
        std::fclose(file);
    }
    return limit;
}

namespace {

// One accept (again when a signal interrupted it); flags for accept4.
SocketHandle acceptWith(SocketHandle s, std::uint32_t* peerAddress, int flags) {
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t length = sizeof peer;
    int client;
    do {
        client = accept4(fd(s), reinterpret_cast<sockaddr*>(&peer), &length, flags);
    } while (client < 0 && errno == EINTR);
    if (client < 0) return kInvalidSocket;
    // Written only for an accepted connection; on failure the caller's value stays as it was.
    if (peerAddress != nullptr) *peerAddress = ntohl(peer.sin_addr.s_addr);
    return static_cast<SocketHandle>(client);
}

}  // namespace

bool socketSetNonBlocking(SocketHandle s) {
    // Reads the flags first and adds one bit, since F_SETFL replaces the whole set.
    int flags = fcntl(fd(s), F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool socketSetKeepAlive(SocketHandle s) {
    int on = 1;
    // After 60 seconds of silence a probe goes out every 10 seconds, and five unanswered ones end
    // the connection: a vanished peer is noticed after about 110 seconds.
    int idleSeconds = 60;
    int intervalSeconds = 10;
    int probes = 5;
    return setsockopt(fd(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(fd(s), IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           setsockopt(fd(s), IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
           setsockopt(fd(s), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool socketConnect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in a = makeAddress(address, port);
    return connect(fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int socketWait(SocketHandle s, bool forWrite, int timeoutMs) {
    // poll takes a negative time as "without limit"; here it means a look without waiting.
    if (timeoutMs < 0) timeoutMs = 0;
    const std::int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        pollfd entry;
        entry.fd = fd(s);
        entry.events = forWrite ? POLLOUT : POLLIN;
        entry.revents = 0;
        int result = poll(&entry, 1, timeoutMs);
        if (result < 0 && errno == EINTR) {
            // A signal must not start the wait anew: only the time left until the deadline is
            // waited for, and once that has passed, poll looks one last time with 0.
            std::int64_t left = deadline - monotonicMs();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
            continue;
        }
        if (result < 0) return -1;
        if (result == 0) return 0;
        // poll reports a descriptor that is not open as an event, not as a failure; turned into an
        // error here, so that callers do not take it for ready.
        if (entry.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // Errors and hang-ups count as ready: the next call reports them.
        return 1;
    }
}

long socketSend(SocketHandle s, const char* data, std::size_t length) {
    ssize_t sent;
    do {
        // MSG_DONTWAIT holds for this call whatever mode the socket is in, and MSG_NOSIGNAL turns
        // the SIGPIPE of a closed connection into EPIPE. The count may be less than length; the
        // caller keeps the rest.
        sent = send(fd(s), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return static_cast<long>(sent);
}

long socketReceiveNow(SocketHandle s, char* buffer, std::size_t capacity) {
    ssize_t received;
    do {
        received = recv(fd(s), buffer, capacity, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return static_cast<long>(received);
}

// Ends the traffic but keeps the descriptor, which still needs its socketClose.
void socketShutdown(SocketHandle s, ShutdownHow how) {
    int mode = how == ShutdownHow::Receive ? SHUT_RD : how == ShutdownHow::Send ? SHUT_WR : SHUT_RDWR;
    shutdown(fd(s), mode);
}

void socketClose(SocketHandle s) {
    if (s != kInvalidSocket) close(fd(s));
}

std::uint16_t socketLocalPort(SocketHandle s) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t length = sizeof a;
    if (getsockname(fd(s), reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET)
        return 0;
    return ntohs(a.sin_port);
}

bool parseIPv4(std::string_view text, std::uint32_t* address) {
    if (text.empty() || text.size() > 15) return false;
    // inet_pton stops at a NUL byte: "127.0.0.1\0x" would pass for its head.
    if (text.find('\0') != std::string_view::npos) return false;
    // inet_pton wants a terminated string, which a view does not promise.
    std::string terminated(text);
    in_addr parsed;
    if (inet_pton(AF_INET, terminated.c_str(), &parsed) != 1) return false;
    if (address != nullptr) *address = ntohl(parsed.s_addr);
    return true;
}

// The numbers in *error are the resolver's EAI codes, not errno values, and 0 on success. The
// system's resolver blocks the calling thread.
bool resolveIPv4(const std::string& host, std::uint32_t* address, int* error) {
    if (parseIPv4(host, address)) {
        if (error != nullptr) *error = 0;
        return true;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    // The resolver stops at a NUL byte: a name holding one is no name.
    int code = host.find('\0') != std::string::npos ? EAI_NONAME
                                                     : getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    if (code == 0 && answer == nullptr) code = EAI_NONAME;
    if (code != 0) {
        if (error != nullptr) *error = code;
        return false;
    }
    const sockaddr_in* first = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
    // The first answer is used and the others are ignored. It is copied before freeaddrinfo, which
    // releases the list it lies in.
    if (address != nullptr) *address = ntohl(first->sin_addr.s_addr);
    freeaddrinfo(answer);
    if (error != nullptr) *error = 0;
    return true;
}

std::string ipv4ToText(std::uint32_t address) {
    in_addr a;
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return std::string();
    return text;
}

SocketHandle socketAcceptNow(SocketHandle s, std::uint32_t* peerAddress) {
    return acceptWith(s, peerAddress, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool socketSetNoDelay(SocketHandle s) {
    int on = 1;
    return setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Reading SO_ERROR also clears it, so keep the result: a second call would give 0 for the same
// failed connect.
int socketPendingError(SocketHandle s) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

long raiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // When the system refuses, the old limit stays in force and is the one returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited number has no value as a long and is reported as -1, like an unknown one.
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

// A lack of kernel memory (ENOBUFS, ENOMEM) counts too, as it also keeps a new socket from being
// made.
bool outOfDescriptors(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// ---- Readiness --------------------------------------------------------------

#ifdef __linux__

PollerHandle pollerCreate() {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    return poller < 0 ? kInvalidPoller : static_cast<PollerHandle>(poller);
}

void pollerClose(PollerHandle poller) {
    if (poller != kInvalidPoller) close(static_cast<int>(poller));
}

// Each call replaces the whole interest of the socket, so both read and write must be given each
// time. The events are level-triggered: data left unread is reported again by the next pollerWait.
bool pollerSet(PollerHandle poller, SocketHandle s, bool read, bool write, bool added) {
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    // The peer's end of sending is reported only with read interest: a socket
    // that is not read now costs nothing while it waits. Errors and a hang-up
    // of both ways (EPOLLERR, EPOLLHUP) are always reported.
    event.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
    // The kernel hands this back with each event; pollerWait gets the socket from it.
    event.data.fd = fd(s);
    // The caller keeps track of added: EPOLL_CTL_ADD fails for a socket already watched, and
    // EPOLL_CTL_MOD for one that is not.
    return epoll_ctl(static_cast<int>(poller), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd(s), &event) == 0;
}

// Call it before the socket is closed: afterwards the number may already belong to a new one.
void pollerRemove(PollerHandle poller, SocketHandle s) {
    epoll_event unused;
    std::memset(&unused, 0, sizeof unused);
    epoll_ctl(static_cast<int>(poller), EPOLL_CTL_DEL, fd(s), &unused);
}

int pollerWait(PollerHandle poller, std::vector<ReadyEvent>& out, int timeoutMs) {
    constexpr int kBatch = 256;
    // At most 256 sockets are reported a turn; others that are ready come with the next call.
    epoll_event events[kBatch];
    out.clear();
    int count = epoll_wait(static_cast<int>(poller), events, kBatch, timeoutMs);
    // A signal counts as a wait that passed, so 0 may come before timeoutMs is over; callers that
    // need the time must look at the clock.
    if (count < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < count; ++i) {
        ReadyEvent ready;
        ready.socket = static_cast<SocketHandle>(events[i].data.fd);
        const std::uint32_t e = events[i].events;
        // A hang-up of both ways sets kReadable together with kFailed, so that a reader still
        // fetches what arrived before it.
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ready.events |= kReadable;
        if (e & EPOLLOUT) ready.events |= kWritable;
        if (e & (EPOLLERR | EPOLLHUP)) ready.events |= kFailed;
        out.push_back(ready);
    }
    return count;
}

bool wakerOpen(Waker& waker) {
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) return false;
    // One eventfd serves as both ends. Its counter keeps a signal sent before the loop waits, so
    // none is lost between the loop's check and its pollerWait.
    waker.readEnd = waker.writeEnd = static_cast<SocketHandle>(event);
    return true;
}

void wakerSignal(const Waker& waker) {
    // An eventfd takes exactly eight bytes and adds them to its counter.
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = write(fd(waker.writeEnd), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// One read sets the counter back to 0, so three signals need one drain. Without it the read end
// would stay readable and pollerWait would return at once each time. With nothing signalled the
// read fails at once, as the eventfd is non-blocking.
void wakerDrain(const Waker& waker) {
    std::uint64_t count = 0;
    ssize_t got;
    do {
        got = read(fd(waker.readEnd), &count, sizeof count);
    } while (got < 0 && errno == EINTR);
}

// Closes once, as both ends are the same descriptor. No other thread may still signal: the number
// could by then belong to another file or socket.
void wakerClose(Waker& waker) {
    if (waker.readEnd != kInvalidSocket) close(fd(waker.readEnd));
    waker.readEnd = waker.writeEnd = kInvalidSocket;
}

#else
#error "this POSIX side needs epoll and eventfd (Linux)"
#endif

}  // namespace platform
