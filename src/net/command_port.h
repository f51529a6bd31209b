// The command port: a listener thread that starts one session per client; a
// session turns every received line into a Reply on the same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/access_list.h"
#include "net/socket.h"

namespace net {

// Turns a command word and its argument text into a Reply. The application
// hands it in, so this floor knows nothing of the commands themselves.
using RequestHandler = std::string (*)(const std::string& word, const std::string& arguments);
void setRequestHandler(RequestHandler handler);

void setCommandPort(int port);
int commandPort();
// The pause after a session answered what one receive completed, in
// milliseconds (250 by default).
void setCommandPause(int milliseconds);
int commandPause();
// How long a session holds a line whose end has not come before it takes the
// line as a request: milliseconds without a further byte (50 by default; 0
// takes the unended tail of each receive at once).
void setCommandLineWait(int milliseconds);
int commandLineWait();
// How long a client may leave a Reply untaken before it is disconnected, in
// milliseconds (30000 by default).
void setCommandSendWait(int milliseconds);
int commandSendWait();
// The most client sessions served at once (4096 by default); a connection
// past it is closed at once.
void setMaxClients(int count);
int maxClients();

// Who may use the port (settings cmd_bind and cmd_allow); every interface and
// every peer until set. Read by the listener when it starts and for every
// connection.
void setCommandAccess(const CommandAccess& access);
CommandAccess commandAccess();
// The listener's accept filter: true serves the connection; false refuses it
// (a peer outside cmd_allow, or every session slot taken) and logs a WARNING
// with the peer's address (for full slots, at most one a minute).
bool acceptCommandClient(std::uint32_t peerAddress);

// Command words the port refuses (setting cmd_deny), compared in any letter
// case; empty until set: every word is allowed. Only client requests are
// checked: the console and the start-up lines are never restricted.
void setDeniedCommands(const std::vector<std::string>& words);
std::vector<std::string> deniedCommands();
bool commandDenied(std::string_view word);
// The check a client's line goes through: commandDenied(word) until the
// application hands in its own (which may also look at the arguments).
using LineDenied = bool (*)(const std::string& word, const std::string& arguments);
void setLineDenied(LineDenied check);
// The words of a cmd_deny value, separated by spaces or commas.
std::vector<std::string> readCommandWords(std::string_view text);
inline constexpr const char* kCommandDeniedReply =
    "Response:Failure\r\nMessage:command is not allowed on this port.\r\n\r\n";

std::atomic<SocketHandle>& listenSocket();
// True once the listener has given up: nothing listens on the command port.
bool listenerFailed();
// The RunFlag the listener was started with, or null before it started.
std::atomic<bool>* runFlagSlot();

struct ClientRequest {
    std::string text;                       // one line, without its line end
    SocketHandle socket = kInvalidSocket;   // where the Reply goes
    std::uint32_t peerAddress = 0;          // the client's IPv4 address, for the log
    bool tooLong = false;                   // a line over kMaxLineBytes: refused, never run
};

unsigned listenerThread(void* runFlag);
// A session: its argument is the AcceptedClient the listener made.
unsigned clientSessionThread(void* acceptedClient);
// Logs the command, runs it and sends its Reply whole within the send wait,
// then logs the Reply. 0 when the Reply went out; -1 when it did not (the
// client took none within the wait, logged as a WARNING, or the connection
// failed): the session must end.
int processClientRequest(const ClientRequest& request);

// Shuts every connected client's socket down in both directions.
void shutdownAllClients();
// How many client sessions are running now.
std::size_t clientCount();

// How a command line may be logged (secrets masked). The application hands
// it in with the request handler: only the command floor knows which
// options are secret.
using LineMasker = std::string (*)(const std::string& line);
void setLineMasker(LineMasker masker);
// The line as the log shows it, through the masker.
std::string loggedLine(const std::string& line);

// The longest request line a session takes, without its line end, and the
// Reply to a longer one.
constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;
inline constexpr const char* kLineTooLongReply = "Response:Failure\r\nMessage:line is too long.\r\n\r\n";

// One request line cut from a client's bytes.
struct RequestLine {
    std::string text;      // without its line end; empty when tooLong
    bool tooLong = false;  // longer than kMaxLineBytes
};

// A session's carry-over between receives: the start of a line whose end has
// not arrived yet.
struct LineFramer {
    std::string held;       // the line's text so far
    bool cut = false;       // a NUL byte ended the held line's text; its rest is dropped
    bool skipping = false;  // inside a line over the limit, dropped up to its LF
};

// Cuts received bytes into request lines and appends them to out. A line ends
// at LF; a CR right before the LF is dropped; a NUL byte ends the line's text
// (the bytes after it up to the LF are dropped); a line of nothing but spaces
// is no request. A line over kMaxLineBytes gives one tooLong entry, and its
// bytes are dropped up to its LF. Bytes after the last LF stay held.
void takeLines(LineFramer& framer, std::string_view received, std::vector<RequestLine>& out);
// Takes the held start of a line as a whole line (after a pause, or at the
// end of the stream); appends it to out unless it is blank.
void takeHeldLine(LineFramer& framer, std::vector<RequestLine>& out);

}  // namespace net
