// The command port on the event loop: the listener and every client
// connection are non-blocking sockets of the loop, each client with a read
// buffer (whole lines) and a write buffer (whole Replies). A client's lines run
// one after another, in order, one Reply each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/access_list.h"
#include "net/loop.h"
#include "net/socket.h"

namespace net {

// Turns a command word and its argument text into a Reply and hands it to
// done: at once, or later on the loop thread (a server's answer). The
// application hands it in, so this floor knows nothing of the commands.
using ReplyDone = std::function<void(std::string reply)>;
// client: the connection's number (see sendToClient).
using RequestHandler = void (*)(std::uint64_t client, const std::string& word, const std::string& arguments,
                                const ReplyDone& done);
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

// Binds and listens on the command port (cmd_port, cmd_bind), retrying a
// failed bind as the socket layer does while *runFlag is set. The listening
// socket, or kInvalidSocket (logged) when nothing could listen.
SocketHandle openCommandPort(const std::atomic<bool>* runFlag);
// Loop thread: accepts clients on the listening socket from now on.
bool serveCommandPort(Loop& loop, SocketHandle listener);
// Loop thread: closes the listener and ends every client connection in order.
void closeCommandPort();

// Loop thread: runs one request line of a client (cmd_deny, the "Cmd:" log
// line, the handler) and hands its Reply to done.
void runClientLine(std::uint64_t client, const std::string& line, bool tooLong, std::uint32_t peerAddress,
                   const ReplyDone& done);

// Loop thread: queues text (whole event blocks) to a client between its
// Replies. False when the client is gone or was disconnected for the text
// (its output over the limit: logged with the count of texts it missed).
bool sendToClient(std::uint64_t client, const std::string& text);
// Runs, on the loop thread, for every client connection that ends.
using ClientGone = void (*)(std::uint64_t client);
void setClientGoneHook(ClientGone hook);

// How many client connections are open now (any thread).
std::size_t clientCount();
// The hard limit of a client's pending output: past it the client is
// disconnected.
void setMaxClientOutput(std::size_t bytes);
std::size_t maxClientOutput();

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
    bool sawLineEnd = false;  // a LF ended a line of this connection: held lines wait for theirs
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
