// The platform layer: the only code of the service that talks to the operating
// system. Everything here is small and synchronous; callers get plain status
// values and the platform's own error numbers, never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Owns one handle of a kind (an open file, a socket) and closes it when it
// goes. Traits names the kind: its Handle type, the kInvalid value and the
// close call.
template <typename Traits>
class Unique {
public:
    using Handle = typename Traits::Handle;

    Unique() = default;
    explicit Unique(Handle handle) : handle_(handle) {}
    ~Unique() { reset(); }
    Unique(Unique&& other) noexcept : handle_(other.release()) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    Handle get() const { return handle_; }
    bool valid() const { return handle_ != Traits::kInvalid; }
    Handle release() {
        const Handle handle = handle_;
        handle_ = Traits::kInvalid;
        return handle;
    }
    void reset(Handle handle = Traits::kInvalid) {
        if (valid()) Traits::close(handle_);
        handle_ = handle;
    }

private:
    Handle handle_ = Traits::kInvalid;
};

// ---- Threads and time -------------------------------------------------------

using ThreadEntry = unsigned (*)(void* parameter);
using ThreadHandle = std::intptr_t;
constexpr ThreadHandle kInvalidThread = -1;

// Starts a joinable thread running entry(parameter) at once. Returns
// kInvalidThread when the thread cannot be created.
ThreadHandle startThread(ThreadEntry entry, void* parameter);
// Waits without a time limit for a thread started by startThread and releases
// it. Returns false (and waits for nothing) for kInvalidThread.
bool waitThread(ThreadHandle thread);
// Starts a thread nobody waits for. Returns false when it cannot be created.
bool startDetachedThread(ThreadEntry entry, void* parameter);

void sleepMs(int milliseconds);

struct LocalTime {
    int year = 0;
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};
LocalTime localNow();
// The calendar time in milliseconds since 1970 (UTC), and the local time of
// such a reading: localNow() is localTimeAt(wallClockMs()). Reading the
// clock is cheap; turning a reading into local time is not.
std::int64_t wallClockMs();
LocalTime localTimeAt(std::int64_t wallMs);
// Current calendar time in whole seconds.
std::int64_t secondsNow();
// A monotonic clock in milliseconds, for measuring waits.
std::int64_t monotonicMs();
// The same clock in microseconds, for round trips.
std::int64_t monotonicUs();

// ---- Files and console ------------------------------------------------------

// The working directory, or an empty string when it cannot be determined.
std::string currentDirectory();
// Makes path the working directory. False with the system's error number in
// *error (may be null) when it cannot be entered.
bool changeDirectory(const std::string& path, int* error);

// Defaults that differ between the platforms, decided here once.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
// Where log files go when no debug_path is configured: a prefix.
constexpr const char* kDefaultDebugPath = ".\\";
// What ends a line of the service's own on the console.
constexpr const char* kConsoleLineEnd = "\r\n";
#else
constexpr char kPathSeparator = '/';
constexpr const char* kDefaultDebugPath = "./";
constexpr const char* kConsoleLineEnd = "\n";
#endif

// Whether standard output is a terminal; asked of the system once.
bool stdoutIsTerminal();
// True when standard output is the stream that the service manager's journal
// reads: JOURNAL_STREAM names its device and inode ("device:inode"). Never on
// Windows.
bool stdoutIsJournal();
// Writes all bytes to standard output, unchanged, waiting as long as the
// output takes; false when it failed. On a console that takes no escape text
// itself, the escape text of the functions below is carried out here and not
// written.
bool writeStdout(std::string_view text);
// True when every byte of text is printable ASCII (0x20 to 0x7E), a tab, or
// the CR or the LF of a CR LF pair: text the log writes as it is. Sixteen
// bytes at a time where the processor has the compares for it.
bool plainLogText(std::string_view text);

bool stdinIsTerminal();
// Escape text that switches the console to a text attribute (15 bright white,
// 14 yellow, 12 red, 10 green); empty when standard output is no terminal or
// the attribute is unknown.
std::string consoleColour(int attribute);
// Escape text that sets the console back to its own colours; empty when
// standard output is no terminal.
std::string consoleResetColour();
// Escape text that clears the terminal; empty when standard output is no terminal.
std::string consoleClearScreen();

// An append-only file: whatever is written lands at its end, also when other
// writers append to it, and one fileWriteAll of a record puts it whole into
// the file before it returns.
using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFile = -1;
// Opens the file for appending, creating it (mode 0640 less the umask) when
// missing. A symbolic link at the path is refused, not followed. kInvalidFile
// with the system's error number in *error on failure.
FileHandle fileOpenAppend(const std::string& path, int* error);
// Writes all bytes: one write call, more only when the system took fewer.
bool fileWriteAll(FileHandle file, std::string_view data);
void fileClose(FileHandle file);

// Which file a path or an open file is: two identities are equal when they
// are the same file. Unknown (known == false) when there is no such file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
};
inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.known == b.known && a.device == b.device && a.inode == b.inode;
}
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
FileIdentity fileIdentity(FileHandle file);
FileIdentity pathIdentity(const std::string& path);

// The system's text for an error number.
std::string errorText(int code);

// An open file, closed when its owner goes.
struct FileTraits {
    using Handle = FileHandle;
    static constexpr Handle kInvalid = kInvalidFile;
    static void close(Handle file) { fileClose(file); }
};
using UniqueFile = Unique<FileTraits>;

// ---- Process ------------------------------------------------------------------

// Runs body, the program's work, and returns its exit status. On Windows a
// program the service manager started runs body as that service: in the
// folder of the exe, with the manager's stop request as the stop signal.
// Everywhere else body just runs.
int runProgram(int (*body)());
// Makes SIGINT/SIGTERM (or the platform's equivalents) call onStop on a thread
// of its own, once per signal, and keeps writes to closed connections from
// raising signals. On POSIX SIGHUP calls onReload on that thread (when given);
// Windows has no such signal and never calls it. Must be called before any
// other thread is started.
bool startStopSignalWatcher(void (*onStop)(), void (*onReload)() = nullptr);
// Number of open descriptors of this process, or -1 when unknown. On Windows:
// the sockets open through this layer (the only handles the service keeps
// opening and closing), which may be 0.
int openDescriptorCount();
// Keeps the process's memory, manager secrets included, out of core dumps and
// away from debuggers of the same user: no core file is written when it
// crashes. Returns false when the system refused a part of it.
bool forbidCoreDumps();

// ---- Secrets ------------------------------------------------------------------

// The system's own cryptography: OpenSSL's libcrypto on POSIX, CNG (bcrypt)
// on Windows. Nothing here is written by hand but the byte compare.

// PBKDF2 with HMAC-SHA-256 (RFC 8018): `length` bytes derived from secret and
// salt with `iterations` rounds, into *out. False when the system's library failed
// (and for 0 iterations, which RFC 8018 does not allow). A length of 0 gives "".
bool pbkdf2Sha256(std::string_view secret, std::string_view salt, unsigned iterations, std::size_t length,
                  std::string* out);
// `count` bytes from the system's cryptographic random source, into *out. False when it failed.
bool randomBytes(std::size_t count, std::string* out);
// Reads one line from standard input (the CR/LF line end dropped) without echoing it when
// standard input is a terminal (echo restored afterwards, also on failure). False at end of
// input with nothing read, or when reading failed. The input is read a byte at a time, so
// nothing past the line is taken from it; on a terminal the line end the user typed is shown
// (on Windows written to the console), the secret is not.
bool readSecretLine(std::string* out);
// Compares two byte strings in time that depends only on their lengths.
bool equalBytesConstantTime(std::string_view a, std::string_view b);

// ---- Sockets (TCP over IPv4) -----------------------------------------------

using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// What a socket error number means to the callers.
enum class SocketCondition {
    InProgress,        // the operation goes on in the background
    Interrupted,       // a signal interrupted the call
    AlreadyConnected,  // connect: the connection is up
    AddressInUse,      // bind: another socket has the address
    PeerGone,          // reset, broken pipe, shut down, not connected
    Other,
};

// Starts the socket library (WinSock 2.2 on Windows; nothing to do on POSIX).
// Every successful start is matched by one socketsStop, which cleans up only
// when no socket is open any more (else the end of the process does). Sockets
// also work without a start: the library then starts on first use and stays.
bool socketsStart();
void socketsStop();

int socketLastError();
SocketCondition classifySocketError(int code);

// A TCP socket, non-blocking from the start on every platform: no call of
// this layer waits for a peer (accept, connect, send and receive return at
// once; socketWait is the one wait).
SocketHandle socketCreateTcp();
bool socketSetReuseAddress(SocketHandle s);
// Addresses are IPv4 in host byte order; 0 means any interface.
bool socketBind(SocketHandle s, std::uint32_t address, std::uint16_t port);
bool socketListen(SocketHandle s, int backlog);
// The largest listen backlog the system takes (its configured limit).
int maxListenBacklog();
// Makes sure the socket is non-blocking (the sockets of this layer are).
bool socketSetNonBlocking(SocketHandle s);
// TCP keep-alive: a peer that vanished without closing is noticed within a few
// minutes instead of never.
bool socketSetKeepAlive(SocketHandle s);
// One connect call; false with socketLastError() set when it did not connect
// (an in-progress error while it goes on: then wait for writability and ask
// socketPendingError).
bool socketConnect(SocketHandle s, std::uint32_t address, std::uint16_t port);
// Waits until the socket is readable (or writable). Returns 1 when ready,
// 0 when the wait passed, -1 on error.
int socketWait(SocketHandle s, bool forWrite, int timeoutMs);
// One send call. It never raises a signal and never blocks: it takes what
// fits now (-1 with an in-progress error when nothing fits). Returns the count
// or -1 (socketLastError() set).
long socketSend(SocketHandle s, const char* data, std::size_t length);
// One receive that never blocks: the count, 0 when the peer closed, -1 with
// an in-progress error when nothing is there (or another error).
long socketReceiveNow(SocketHandle s, char* buffer, std::size_t capacity);
enum class ShutdownHow { Receive, Send, Both };
void socketShutdown(SocketHandle s, ShutdownHow how);
void socketClose(SocketHandle s);
// A socket, closed when its owner goes.
struct SocketTraits {
    using Handle = SocketHandle;
    static constexpr Handle kInvalid = kInvalidSocket;
    static void close(Handle socket) { socketClose(socket); }
};
using UniqueSocket = Unique<SocketTraits>;

// The local port a socket is bound to, or 0.
std::uint16_t socketLocalPort(SocketHandle s);

// Dotted IPv4 text to an address; false when the text is no such address.
bool parseIPv4(std::string_view text, std::uint32_t* address);
// The one way from a host, as config.txt and addserver give it, to an IPv4
// address: dotted text is read by parseIPv4 at once, anything else goes to
// the system's resolver (which may take seconds). False with the resolver's
// error number in *error.
bool resolveIPv4(const std::string& host, std::uint32_t* address, int* error);
std::string ipv4ToText(std::uint32_t address);

// Accepts one waiting connection: the new socket is non-blocking too.
// kInvalidSocket when none is waiting (an in-progress error) or on error. The
// peer's address is stored when peerAddress is not null.
SocketHandle socketAcceptNow(SocketHandle s, std::uint32_t* peerAddress);
// TCP_NODELAY: small writes go out at once.
bool socketSetNoDelay(SocketHandle s);
// The error a non-blocking connect ended with (0: connected).
int socketPendingError(SocketHandle s);
// Raises the soft limit of open descriptors to the hard one (POSIX). Returns
// the limit now in force, or -1 when unknown.
long raiseDescriptorLimit();
// True when the error number says the process or the system has no
// descriptor left (EMFILE, ENFILE, WSAEMFILE).
bool outOfDescriptors(int code);

// ---- Readiness: the one wait of an event loop ------------------------------

// epoll on Linux, WSAPoll on Windows. One thread uses a poller.
using PollerHandle = std::intptr_t;
constexpr PollerHandle kInvalidPoller = -1;
enum ReadyBits : unsigned { kReadable = 1u, kWritable = 2u, kFailed = 4u };
struct ReadyEvent {
    SocketHandle socket = kInvalidSocket;
    // ReadyBits. kReadable: data, or the peer ended its sending (only while
    // read is watched). kFailed: an error, or the connection is closed both
    // ways: nothing sent can arrive any more; reported also without read or
    // write interest (a read, where watched, tells which).
    unsigned events = 0;
};
PollerHandle pollerCreate();
void pollerClose(PollerHandle poller);
// Watches a socket (first call for it: added is false) for reading and/or
// writing. A socket not watched for reading is not reported when its peer
// ends its sending side (only kFailed reaches it). False when the system
// refused.
bool pollerSet(PollerHandle poller, SocketHandle s, bool read, bool write, bool added);
void pollerRemove(PollerHandle poller, SocketHandle s);
// Waits at most timeoutMs (-1: without limit) for ready sockets; out is
// filled anew. The count, 0 when the time passed, -1 on error.
int pollerWait(PollerHandle poller, std::vector<ReadyEvent>& out, int timeoutMs);

// A wake-up another thread can send to a loop waiting in pollerWait: its
// readEnd becomes readable. An eventfd on Linux, a loopback pair elsewhere.
struct Waker {
    SocketHandle readEnd = kInvalidSocket;
    SocketHandle writeEnd = kInvalidSocket;
};
bool wakerOpen(Waker& waker);
void wakerSignal(const Waker& waker);
void wakerDrain(const Waker& waker);
void wakerClose(Waker& waker);

// ---- TLS ---------------------------------------------------------------------
// TLS 1.2 and 1.3 over a connected non-blocking socket: OpenSSL on POSIX;
// not built on Windows (tlsAvailable() is false there, and the settings that
// ask for it are refused at start).
bool tlsAvailable();

struct TlsConfig;
struct TlsConfigDeleter {
    void operator()(TlsConfig* config) const;
};
using TlsConfigRef = std::shared_ptr<TlsConfig>;
// The side that accepts: the certificate chain and its key, from PEM files.
// Null with *error (the files and the library's reason) when they cannot be used.
TlsConfigRef tlsServerConfig(const std::string& certificateFile, const std::string& keyFile, std::string* error);
// The side that connects: the server's certificate is checked against the
// CA certificates of caFile (the system's when empty) and the name the
// connection gives, unless verify is false.
TlsConfigRef tlsClientConfig(const std::string& caFile, bool verify, std::string* error);

struct TlsStream;
struct TlsStreamDeleter {
    void operator()(TlsStream* stream) const;
};
using UniqueTlsStream = std::unique_ptr<TlsStream, TlsStreamDeleter>;
// A TLS stream over the socket (which the caller keeps and closes); for the
// connecting side, hostName is the name sent and checked. Null when the
// library failed.
UniqueTlsStream tlsStart(const TlsConfigRef& config, SocketHandle socket, const std::string& hostName);

enum class TlsStep {
    Done,       // the step is complete (a read or write moved bytes)
    WantRead,   // nothing now: wait until the socket is readable
    WantWrite,  // nothing now: wait until the socket is writable
    Closed,     // the peer ended the stream (close notify, or the connection ended)
    Failed,     // a TLS or socket error: *error says what
};
// Advances the handshake.
TlsStep tlsHandshake(TlsStream& stream, std::string* error);
// Reads at most size bytes, the records that are there already (size of
// 16 KiB or more: then no record is left in part inside the library); *got:
// the bytes read with Done.
TlsStep tlsRead(TlsStream& stream, char* buffer, std::size_t size, long* got, std::string* error);
// Writes at most size bytes (a part may be taken); *sent: the bytes taken with Done.
TlsStep tlsWrite(TlsStream& stream, const char* data, std::size_t size, long* sent, std::string* error);
// Sends the close notify, without waiting for the peer's.
void tlsShutdown(TlsStream& stream);

}  // namespace platform
