// The platform layer on Windows: WinSock 2.2, Win32 threads and time, the
// console API. No other file of the service includes Windows headers.
//
// Sockets: every socket is non-blocking (FIONBIO) from its creation, as on
// POSIX.
//
// The file follows platform.h section by section; a new platform function goes
// into its section, with its POSIX twin at the same place in posix.cpp.
#include "platform/platform.h"

// winsock2.h before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <map>
#include <vector>

namespace platform {

// ---- Threads and time -------------------------------------------------------

namespace {

struct ThreadStart {
    ThreadEntry entry;
    void* parameter;
};

unsigned __stdcall threadTrampoline(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    return start.entry(start.parameter);
}

// Creates a thread running entry(parameter); its handle, or 0.
HANDLE createThread(ThreadEntry entry, void* parameter) {
    if (entry == nullptr) return nullptr;
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, parameter};
    if (start == nullptr) return nullptr;
    // _beginthreadex, not CreateThread: the thread uses the C runtime.
    uintptr_t handle = _beginthreadex(nullptr, 0, threadTrampoline, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(handle);
}

static_assert(sizeof(HANDLE) <= sizeof(ThreadHandle), "a thread handle must fit");

}  // namespace

ThreadHandle startThread(ThreadEntry entry, void* parameter) {
    HANDLE handle = createThread(entry, parameter);
    return handle == nullptr ? kInvalidThread : reinterpret_cast<ThreadHandle>(handle);
}

bool waitThread(ThreadHandle thread) {
    if (thread == kInvalidThread) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    bool ok = WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(handle);
    return ok;
}

bool startDetachedThread(ThreadEntry entry, void* parameter) {
    HANDLE handle = createThread(entry, parameter);
    if (handle == nullptr) return false;
    CloseHandle(handle);
    return true;
}

void sleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    Sleep(static_cast<DWORD>(milliseconds));
}

namespace {
// 100-nanosecond intervals from 1601 (FILETIME) to 1970.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
}  // namespace

std::int64_t wallClockMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - kUnixEpochTicks) / 10000;
}

LocalTime localTimeAt(std::int64_t wallMs) {
    const std::uint64_t ticks = static_cast<std::uint64_t>(wallMs * 10000 + kUnixEpochTicks);
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME universal;
    SYSTEMTIME local;
    LocalTime t;
    if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
        return t;
    }
    t.year = local.wYear;
    t.month = local.wMonth;
    t.day = local.wDay;
    t.hour = local.wHour;
    t.minute = local.wMinute;
    t.second = local.wSecond;
    t.millisecond = local.wMilliseconds;
    return t;
}

LocalTime localNow() { return localTimeAt(wallClockMs()); }

std::int64_t secondsNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t monotonicMs() { return static_cast<std::int64_t>(GetTickCount64()); }

std::int64_t monotonicUs() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t ticks = static_cast<std::int64_t>(now.QuadPart);
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

// ---- Files and console ------------------------------------------------------

std::string currentDirectory() {
    std::string buffer(MAX_PATH, '\0');
    for (int round = 0; round < 4; ++round) {
        DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), &buffer[0]);
        if (length == 0) break;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(length + 1, '\0');  // length counts the terminator here
    }
    return std::string();
}

namespace {

HANDLE stdoutHandle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

// Standard output takes the bytes as they are: no CR is added before an LF.
void useBinaryStdout() {
    static std::once_flag once;
    std::call_once(once, [] { _setmode(_fileno(stdout), _O_BINARY); });
}

// The console's own attributes, kept at the first write to restore them.
WORD originalAttributes() {
    static WORD attributes = [] {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(stdoutHandle(), &info)) return info.wAttributes;
        return static_cast<WORD>(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
    }();
    return attributes;
}

void clearConsole() {
    HANDLE out = stdoutHandle();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    COORD home = {0, 0};
    DWORD written = 0;
    FillConsoleOutputCharacterA(out, ' ', cells, home, &written);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &written);
    SetConsoleCursorPosition(out, home);
}

// Carries out one escape sequence of consoleColour, consoleResetColour or
// consoleClearScreen: the parameter text and the final letter.
void applyEscape(std::string_view parameter, char final) {
    HANDLE out = stdoutHandle();
    if (final == 'm') {
        WORD attribute = originalAttributes();
        if (parameter == "97") attribute = 15;
        else if (parameter == "93") attribute = 14;
        else if (parameter == "91") attribute = 12;
        else if (parameter == "92") attribute = 10;
        SetConsoleTextAttribute(out, attribute);
    } else if (final == 'J' && parameter == "2") {
        clearConsole();
    } else if (final == 'H') {
        COORD home = {0, 0};
        SetConsoleCursorPosition(out, home);
    }
}

bool writeBytes(std::string_view text) {
    bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

}  // namespace

bool stdoutIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(stdoutHandle(), &mode) != 0;
}

bool writeStdout(std::string_view text) {
    useBinaryStdout();
    if (!stdoutIsTerminal()) return writeBytes(text);
    originalAttributes();
    // Plain text goes out as it is; each escape sequence becomes a console call.
    std::size_t from = 0;
    bool written = true;
    for (;;) {
        std::size_t escape = text.find('\x1b', from);
        if (escape == std::string_view::npos || escape + 1 >= text.size() || text[escape + 1] != '[') {
            return writeBytes(text.substr(from)) && written;
        }
        written = writeBytes(text.substr(from, escape - from)) && written;
        std::size_t end = escape + 2;
        while (end < text.size() && (text[end] == ';' || (text[end] >= '0' && text[end] <= '9'))) ++end;
        if (end >= text.size()) return written;  // a cut sequence is dropped
        applyEscape(text.substr(escape + 2, end - escape - 2), text[end]);
        from = end + 1;
    }
}

bool stdinIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// There is no journal stream on Windows.
bool stdoutIsJournal() { return false; }

bool changeDirectory(const std::string& path, int* error) {
    if (path.find('\0') == std::string::npos && SetCurrentDirectoryA(path.c_str()) != 0) {
        if (error != nullptr) *error = 0;
        return true;
    }
    if (error != nullptr) *error = path.find('\0') == std::string::npos ? static_cast<int>(GetLastError())
                                                                       : ERROR_INVALID_NAME;
    return false;
}

// ---- Files ------------------------------------------------------------------------

namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileIdentity identityOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(file, &information) == 0) return FileIdentity{};
    FileIdentity identity;
    identity.device = information.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity.known = true;
    return identity;
}

}  // namespace

FileHandle fileOpenAppend(const std::string& path, int* error) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (path.find('\0') == std::string::npos) {
        // Shared for reading, writing and deleting, as a log file on POSIX is:
        // it can be read, rotated or removed while the service writes it.
        // The name itself is opened, not what a link there leads to; a link
        // (a reparse point) is then refused.
        file = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) != 0 &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_CANT_ACCESS_FILE);
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        if (error != nullptr) *error = path.find('\0') == std::string::npos ? static_cast<int>(GetLastError())
                                                                           : ERROR_INVALID_NAME;
        return kInvalidFile;
    }
    if (error != nullptr) *error = 0;
    return reinterpret_cast<FileHandle>(file);
}

bool fileWriteAll(FileHandle file, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t left = data.size() - done;
        const DWORD piece = left > 0x40000000U ? 0x40000000U : static_cast<DWORD>(left);
        DWORD written = 0;
        if (WriteFile(handleOf(file), data.data() + done, piece, &written, nullptr) == 0 || written == 0) return false;
        done += written;
    }
    return true;
}

void fileClose(FileHandle file) {
    if (file != kInvalidFile) CloseHandle(handleOf(file));
}

FileIdentity fileIdentity(FileHandle file) {
    if (file == kInvalidFile) return FileIdentity{};
    return identityOf(handleOf(file));
}

FileIdentity pathIdentity(const std::string& path) {
    if (path.find('\0') != std::string::npos) return FileIdentity{};
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileIdentity{};
    FileIdentity identity = identityOf(file);
    CloseHandle(file);
    return identity;
}

std::string errorText(int code) {
    char buffer[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == '.'))
        --length;
    if (length == 0) return "error " + std::to_string(code);
    return std::string(buffer, length);
}

// ---- Process ------------------------------------------------------------------

namespace {

std::atomic<void (*)()> stopHandler{nullptr};

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    void (*onStop)() = stopHandler.load();
    if (onStop != nullptr) onStop();
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        // The system ends the process when this returns: give the main thread
        // the few seconds it has to finish the stop first.
        for (int slice = 0; slice < 45; ++slice) Sleep(100);
    }
    return TRUE;
}

// ---- As a service of the service manager ----

int (*gProgramBody)() = nullptr;
int gProgramStatus = 0;
SERVICE_STATUS_HANDLE gServiceHandle = nullptr;

void reportServiceState(DWORD state, int exitStatus) {
    SERVICE_STATUS status;
    std::memset(&status, 0, sizeof status);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (exitStatus != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
    }
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 10000 : 0;
    SetServiceStatus(gServiceHandle, &status);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            reportServiceState(SERVICE_STOP_PENDING, 0);
            void (*onStop)() = stopHandler.load();
            if (onStop != nullptr) onStop();
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service manager starts services in the system folder: config.txt,
// help.txt and the log files are looked for next to the exe instead.
void moveToProgramFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
    if (length == 0) return;
    path[length] = '\0';
    SetCurrentDirectoryA(path);
}

void WINAPI serviceMain(DWORD, LPSTR*) {
    // One service in the process: the manager ignores the name here.
    gServiceHandle = RegisterServiceCtrlHandlerExA("", onServiceControl, nullptr);
    if (gServiceHandle == nullptr) return;
    moveToProgramFolder();
    reportServiceState(SERVICE_RUNNING, 0);
    gProgramStatus = gProgramBody();
    reportServiceState(SERVICE_STOPPED, gProgramStatus);
}

// True when the parent process is the service manager (services.exe). Asking
// the manager itself would do too, but a program it did not start waits there
// for seconds under Wine before being told so.
bool startedByServiceManager() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    bool manager = false;
    entry.dwSize = sizeof entry;
    for (BOOL more = parent != 0 && Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) {
            manager = lstrcmpiA(entry.szExeFile, "services.exe") == 0;
            break;
        }
    }
    CloseHandle(snapshot);
    return manager;
}

}  // namespace

int runProgram(int (*body)()) {
    if (!startedByServiceManager()) return body();
    gProgramBody = body;
    char name[] = "";
    SERVICE_TABLE_ENTRYA services[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(services)) return gProgramStatus;
    return body();
}

// Windows has no SIGHUP: onReload is never called.
bool startStopSignalWatcher(void (*onStop)(), void (*)()) {
    stopHandler.store(onStop);
    // Writes to closed connections raise nothing on Windows.
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

// Defined with the sockets below.
int openSocketCount();

int openDescriptorCount() { return openSocketCount(); }

// Windows writes no core files; the error reporting dialog, which could hold
// the process (and its memory) for a debugger, is switched off.
bool forbidCoreDumps() {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return true;
}

// ---- Secrets ------------------------------------------------------------------

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// CNG takes byte pointers that are not const; it only reads them. An empty
// text still gives a pointer.
PUCHAR cngBytes(std::string_view text) {
    static UCHAR nothing = 0;
    return text.empty() ? &nothing : reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

}  // namespace

bool pbkdf2Sha256(std::string_view secret, std::string_view salt, unsigned iterations, std::size_t length,
                  std::string* out) {
    out->clear();
    if (iterations == 0) return false;
    constexpr std::size_t kMost = std::numeric_limits<ULONG>::max();
    if (secret.size() > kMost || salt.size() > kMost || length > kMost) return false;
    if (length == 0) return true;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
        return false;
    }
    std::string derived(length, '\0');
    const bool derivedOk = succeeded(BCryptDeriveKeyPBKDF2(
        algorithm, cngBytes(secret), static_cast<ULONG>(secret.size()), cngBytes(salt),
        static_cast<ULONG>(salt.size()), iterations, reinterpret_cast<PUCHAR>(&derived[0]),
        static_cast<ULONG>(length), 0));
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!derivedOk) {
        SecureZeroMemory(&derived[0], derived.size());
        return false;
    }
    out->swap(derived);
    return true;
}

bool randomBytes(std::size_t count, std::string* out) {
    out->clear();
    std::string bytes(count, '\0');
    // BCryptGenRandom takes a ULONG count: a larger one goes in parts.
    constexpr std::size_t kPart = 1u << 20;
    for (std::size_t done = 0; done < count; done += kPart) {
        const std::size_t part = count - done < kPart ? count - done : kPart;
        if (!succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bytes[done]), static_cast<ULONG>(part),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
    }
    out->swap(bytes);
    return true;
}

namespace {

// Turns the console's echo off while it lives (when standard input is a
// console), and back to what it was when it goes.
class HiddenInput {
public:
    explicit HiddenInput(HANDLE input) : input_(input) {
        if (GetConsoleMode(input_, &saved_) == 0) return;
        hidden_ = SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    ~HiddenInput() {
        if (hidden_) SetConsoleMode(input_, saved_);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    bool hidden() const { return hidden_; }

private:
    HANDLE input_;
    DWORD saved_ = 0;
    bool hidden_ = false;
};

// The line end the console did not show, written to the console itself (not
// to standard output, which may be a file).
void showLineEnd() {
    HANDLE console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(console, "\r\n", 2, &written, nullptr);
    CloseHandle(console);
}

}  // namespace

bool readSecretLine(std::string* out) {
    out->clear();
    // Standard input as the C runtime has it (fd 0), which is the process's
    // standard input handle unless the runtime's stdin was reopened.
    HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin)));
    if (input == INVALID_HANDLE_VALUE || input == nullptr) return false;
    bool any = false;
    bool ended = false;
    bool failed = false;
    {
        HiddenInput hidden(input);
        for (;;) {
            char byte = 0;
            DWORD n = 0;
            if (ReadFile(input, &byte, 1, &n, nullptr) == 0) {
                // A pipe whose writer closed ends the input; anything else failed.
                failed = GetLastError() != ERROR_BROKEN_PIPE;
                break;
            }
            if (n == 0) break;
            any = true;
            if (byte == '\n') {
                ended = true;
                break;
            }
            out->push_back(byte);
        }
        if (hidden.hidden() && ended) showLineEnd();
    }
    if (failed) {
        SecureZeroMemory(&(*out)[0], out->size());
        out->clear();
        return false;
    }
    if (ended && !out->empty() && out->back() == '\r') out->pop_back();
    return any;
}

bool equalBytesConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at, whatever the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^
                                                             static_cast<unsigned char>(b[i])));
    }
    return difference == 0;
}

// ---- Sockets (TCP over IPv4) -----------------------------------------------

namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

static_assert(sizeof(SOCKET) <= sizeof(SocketHandle), "a socket must fit a handle");

std::atomic<int> gStarts{0};
// Sockets of this layer open now: the handles the service opens and closes
// all the time, counted here since not every system reports a process's
// handles (Wine's GetProcessHandleCount says 0).
std::atomic<int> gOpenSockets{0};

// Sockets used before socketsStart (tests, tools) start the library for the
// rest of the process.
void ensureStarted() {
    if (gStarts.load() > 0) return;
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

bool setInnerNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

sockaddr_in makeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// One select on one socket: 1 ready, 0 the time passed, -1 error. A write wait
// also ends on an exceptional condition, where Windows reports a failed connect.
int selectOne(SOCKET s, bool forWrite, int timeoutMs) {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (forWrite) {
        FD_SET(s, &writable);
        FD_SET(s, &failed);
    } else {
        FD_SET(s, &readable);
    }
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    int result = select(0, forWrite ? nullptr : &readable, forWrite ? &writable : nullptr,
                        forWrite ? &failed : nullptr, &limit);
    if (result == SOCKET_ERROR) return -1;
    return result > 0 ? 1 : 0;
}

int pendingError(SOCKET s) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return 0;
    return error;
}

}  // namespace

int openSocketCount() { return gOpenSockets.load(); }

bool socketsStart() {
    WSADATA data;
    int code = WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0) {
        WSASetLastError(code);
        return false;
    }
    ++gStarts;
    return true;
}

void socketsStop() {
    // Cleaning up closes every socket of the process: threads still using one
    // (a client session or a manager link on its way out) would work on
    // closed or reused handles. With sockets open, the end of the process
    // releases WinSock instead.
    if (gOpenSockets.load() > 0) return;
    int starts = gStarts.load();
    while (starts > 0 && !gStarts.compare_exchange_weak(starts, starts - 1)) {
    }
    if (starts > 0) WSACleanup();
}

int socketLastError() { return WSAGetLastError(); }

SocketCondition classifySocketError(int code) {
    if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEALREADY || code == WSAEINVAL)
        return SocketCondition::InProgress;
    if (code == WSAEINTR) return SocketCondition::Interrupted;
    if (code == WSAEISCONN) return SocketCondition::AlreadyConnected;
    if (code == WSAEADDRINUSE) return SocketCondition::AddressInUse;
    if (code == WSAECONNRESET || code == WSAESHUTDOWN || code == WSAENOTCONN || code == WSAECONNABORTED)
        return SocketCondition::PeerGone;
    return SocketCondition::Other;
}

SocketHandle socketCreateTcp() {
    ensureStarted();
    // WSA_FLAG_NO_HANDLE_INHERIT: child processes get no copy (as SOCK_CLOEXEC).
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    if (!setInnerNonBlocking(s)) {
        int code = WSAGetLastError();
        closesocket(s);
        WSASetLastError(code);
        return kInvalidSocket;
    }
    ++gOpenSockets;
    return static_cast<SocketHandle>(s);
}

bool socketSetReuseAddress(SocketHandle s) {
    // SO_REUSEADDR would let another program take the port over here; the
    // exclusive use keeps "address in use" failing at once, as on POSIX.
    BOOL on = TRUE;
    return setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

bool socketBind(SocketHandle s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in a = makeAddress(address, port);
    return bind(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool socketListen(SocketHandle s, int backlog) { return listen(sock(s), backlog) == 0; }

bool socketSetNonBlocking(SocketHandle s) { return setInnerNonBlocking(sock(s)); }

bool socketSetKeepAlive(SocketHandle s) {
    BOOL on = TRUE;
    if (setsockopt(sock(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return false;
    // The same timing as on POSIX: idle 60 s, then a probe every 10 s (Windows
    // itself gives up after 10 probes).
    tcp_keepalive timing;
    timing.onoff = 1;
    timing.keepalivetime = 60 * 1000;
    timing.keepaliveinterval = 10 * 1000;
    DWORD returned = 0;
    return WSAIoctl(sock(s), SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0, &returned, nullptr,
                    nullptr) == 0;
}

bool socketConnect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
    // A connect that failed in the background reports its error here, where a
    // second connect call would start over.
    if (int failed = pendingError(sock(s))) {
        WSASetLastError(failed);
        return false;
    }
    sockaddr_in a = makeAddress(address, port);
    return connect(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int socketWait(SocketHandle s, bool forWrite, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    // Errors and hang-ups count as ready: the next call reports them.
    return selectOne(sock(s), forWrite, timeoutMs);
}

long socketSend(SocketHandle s, const char* data, std::size_t length) {
    // One send call takes at most an int's worth of bytes.
    const int count = length > 0x7fffffffU ? 0x7fffffff : static_cast<int>(length);
    int sent = send(sock(s), data, count, 0);
    return sent == SOCKET_ERROR ? -1 : static_cast<long>(sent);
}

long socketReceiveNow(SocketHandle s, char* buffer, std::size_t capacity) {
    const int count = capacity > 0x7fffffffU ? 0x7fffffff : static_cast<int>(capacity);
    int received = recv(sock(s), buffer, count, 0);
    return received == SOCKET_ERROR ? -1 : static_cast<long>(received);
}

int maxListenBacklog() { return SOMAXCONN; }

void socketShutdown(SocketHandle s, ShutdownHow how) {
    int mode = how == ShutdownHow::Receive ? SD_RECEIVE : how == ShutdownHow::Send ? SD_SEND : SD_BOTH;
    shutdown(sock(s), mode);
}

void socketClose(SocketHandle s) {
    if (s == kInvalidSocket) return;
    if (closesocket(sock(s)) == 0) --gOpenSockets;
}

std::uint16_t socketLocalPort(SocketHandle s) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    int length = sizeof a;
    if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET)
        return 0;
    return ntohs(a.sin_port);
}

bool parseIPv4(std::string_view text, std::uint32_t* address) {
    if (text.empty() || text.size() > 15) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    // Four decimal parts of 0..255, each one to three digits, as inet_pton
    // takes them (no octal, no hex, no short forms).
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        int digits = 0;
        unsigned part = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            part = part * 10 + static_cast<unsigned>(text[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0 || digits > 3 || part > 255) return false;
        if (digits > 1 && text[at - static_cast<std::size_t>(digits)] == '0') return false;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    if (at != text.size()) return false;
    if (address != nullptr) *address = value;
    return true;
}

bool resolveIPv4(const std::string& host, std::uint32_t* address, int* error) {
    if (parseIPv4(host, address)) {
        if (error != nullptr) *error = 0;
        return true;
    }
    ensureStarted();
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    int code = host.find('\0') != std::string::npos ? WSAHOST_NOT_FOUND
                                                     : getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    if (code == 0 && answer == nullptr) code = WSAHOST_NOT_FOUND;
    if (code != 0) {
        if (error != nullptr) *error = code;
        return false;
    }
    const sockaddr_in* first = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
    if (address != nullptr) *address = ntohl(first->sin_addr.s_addr);
    freeaddrinfo(answer);
    if (error != nullptr) *error = 0;
    return true;
}

std::string ipv4ToText(std::uint32_t address) {
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

SocketHandle socketAcceptNow(SocketHandle s, std::uint32_t* peerAddress) {
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int length = sizeof peer;
    SOCKET client = accept(sock(s), reinterpret_cast<sockaddr*>(&peer), &length);
    if (client == INVALID_SOCKET) return kInvalidSocket;
    setInnerNonBlocking(client);
    ++gOpenSockets;
    if (peerAddress != nullptr) *peerAddress = ntohl(peer.sin_addr.s_addr);
    return static_cast<SocketHandle>(client);
}

bool socketSetNoDelay(SocketHandle s) {
    BOOL on = TRUE;
    return setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

int socketPendingError(SocketHandle s) { return pendingError(sock(s)); }

long raiseDescriptorLimit() { return -1; }

bool outOfDescriptors(int code) { return code == WSAEMFILE || code == WSAENOBUFS; }

// ---- Readiness --------------------------------------------------------------

namespace {

// WSAPoll takes the whole set on every call; the set is kept here, with the
// place of each socket in it. WSAPoll reports a hang-up (POLLHUP: the peer
// ended its sending, or the connection broke) whatever was asked for, so a
// socket that is not read after its peer hung up would end every wait at
// once. Such a socket rests outside the set (parked), as epoll leaves it
// unreported, until it is read again; while it waits to write, it is looked
// at every kParkedLookMs.
struct PollSet {
    std::vector<WSAPOLLFD> entries;
    std::map<SocketHandle, std::size_t> places;
    std::map<SocketHandle, bool> parked;  // whether it waits to write
};

constexpr int kParkedLookMs = 50;

PollSet* pollSet(PollerHandle poller) { return reinterpret_cast<PollSet*>(poller); }

void removeEntry(PollSet* set, SocketHandle s) {
    auto it = set->places.find(s);
    if (it == set->places.end()) return;
    const std::size_t place = it->second;
    set->places.erase(it);
    const std::size_t last = set->entries.size() - 1;
    if (place != last) {
        set->entries[place] = set->entries[last];
        set->places[static_cast<SocketHandle>(set->entries[place].fd)] = place;
    }
    set->entries.pop_back();
}

// The parked sockets that wait to write: writable or failed now.
void lookAtParked(PollSet* set, std::vector<ReadyEvent>& out) {
    std::vector<WSAPOLLFD> looks;
    for (const auto& entry : set->parked) {
        if (!entry.second) continue;
        WSAPOLLFD look;
        std::memset(&look, 0, sizeof look);
        look.fd = sock(entry.first);
        look.events = POLLWRNORM;
        looks.push_back(look);
    }
    if (looks.empty() || WSAPoll(looks.data(), static_cast<ULONG>(looks.size()), 0) <= 0) return;
    for (const WSAPOLLFD& look : looks) {
        ReadyEvent ready;
        ready.socket = static_cast<SocketHandle>(look.fd);
        if (look.revents & POLLWRNORM) ready.events |= kWritable;
        if (look.revents & (POLLERR | POLLNVAL)) ready.events |= kFailed;
        if (ready.events != 0) out.push_back(ready);
    }
}

}  // namespace

PollerHandle pollerCreate() {
    ensureStarted();
    auto* set = new (std::nothrow) PollSet;
    return set == nullptr ? kInvalidPoller : reinterpret_cast<PollerHandle>(set);
}

void pollerClose(PollerHandle poller) {
    if (poller != kInvalidPoller) delete pollSet(poller);
}

bool pollerSet(PollerHandle poller, SocketHandle s, bool read, bool write, bool) {
    PollSet* set = pollSet(poller);
    auto rest = set->parked.find(s);
    if (rest != set->parked.end()) {
        if (!read) {
            rest->second = write;
            return true;
        }
        set->parked.erase(rest);  // read again: back in the set, where the hang-up shows
    }
    auto it = set->places.find(s);
    if (it == set->places.end()) {
        WSAPOLLFD entry;
        std::memset(&entry, 0, sizeof entry);
        entry.fd = sock(s);
        set->entries.push_back(entry);
        it = set->places.emplace(s, set->entries.size() - 1).first;
    }
    WSAPOLLFD& entry = set->entries[it->second];
    entry.events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
    return true;
}

void pollerRemove(PollerHandle poller, SocketHandle s) {
    PollSet* set = pollSet(poller);
    set->parked.erase(s);
    removeEntry(set, s);
}

int pollerWait(PollerHandle poller, std::vector<ReadyEvent>& out, int timeoutMs) {
    PollSet* set = pollSet(poller);
    out.clear();
    bool looking = false;
    for (const auto& entry : set->parked) looking = looking || entry.second;
    const int wait = looking && (timeoutMs < 0 || timeoutMs > kParkedLookMs) ? kParkedLookMs : timeoutMs;
    std::vector<SocketHandle> toPark;
    if (set->entries.empty()) {
        Sleep(wait < 0 ? 1000 : static_cast<DWORD>(wait));
    } else {
        const int count = WSAPoll(set->entries.data(), static_cast<ULONG>(set->entries.size()), wait);
        if (count == SOCKET_ERROR) return -1;
        for (std::size_t i = 0; count > 0 && i < set->entries.size(); ++i) {
            const WSAPOLLFD& entry = set->entries[i];
            if (entry.revents == 0) continue;
            const bool reading = (entry.events & POLLRDNORM) != 0;
            const bool failed = (entry.revents & (POLLERR | POLLNVAL)) != 0;
            ReadyEvent ready;
            ready.socket = static_cast<SocketHandle>(entry.fd);
            if ((entry.revents & POLLHUP) && !reading && !failed) toPark.push_back(ready.socket);
            // A hang-up may be the end of the peer's sending only: for a
            // socket that is read, the read tells.
            if (reading && (entry.revents & (POLLRDNORM | POLLHUP))) ready.events |= kReadable;
            if (entry.revents & POLLWRNORM) ready.events |= kWritable;
            if (failed) ready.events |= kReadable | kFailed;
            if (ready.events != 0) out.push_back(ready);
        }
    }
    if (looking) lookAtParked(set, out);
    for (SocketHandle s : toPark) {
        const bool write = (set->entries[set->places[s]].events & POLLWRNORM) != 0;
        removeEntry(set, s);
        set->parked[s] = write;
    }
    return static_cast<int>(out.size());
}

bool wakerOpen(Waker& waker) {
    // A connected pair of loopback sockets: WSAPoll watches sockets only.
    UniqueSocket listener(socketCreateTcp());
    if (!listener.valid() || !socketBind(listener.get(), 0x7F000001u, 0) || !socketListen(listener.get(), 1))
        return false;
    const std::uint16_t port = socketLocalPort(listener.get());
    UniqueSocket writeEnd(socketCreateTcp());
    if (!writeEnd.valid()) return false;
    sockaddr_in a = makeAddress(0x7F000001u, port);
    if (connect(sock(writeEnd.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return false;
    SocketHandle readEnd = kInvalidSocket;
    for (int i = 0; i < 200 && readEnd == kInvalidSocket; ++i) {
        readEnd = socketAcceptNow(listener.get(), nullptr);
        if (readEnd == kInvalidSocket) Sleep(5);
    }
    if (readEnd == kInvalidSocket) return false;
    socketSetNoDelay(writeEnd.get());
    waker.readEnd = readEnd;
    waker.writeEnd = writeEnd.release();
    return true;
}

void wakerSignal(const Waker& waker) {
    const char one = 1;
    send(sock(waker.writeEnd), &one, 1, 0);
}

void wakerDrain(const Waker& waker) {
    char bytes[256];
    while (recv(sock(waker.readEnd), bytes, sizeof bytes, 0) > 0) {
    }
}

void wakerClose(Waker& waker) {
    socketClose(waker.readEnd);
    socketClose(waker.writeEnd);
    waker.readEnd = waker.writeEnd = kInvalidSocket;
}

}  // namespace platform
