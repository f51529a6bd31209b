// The command port on the event loop: the listener (listener.cpp) and one
// client object per connection (client.cpp), each with a read buffer of whole
// lines and a write buffer of whole Replies. A client's lines run one after
// another, in order, one Reply each. The port knows no command: it hands
// every whole line to the application's handler and sends the Reply back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/access_list.h"
#include "net/line_framer.h"
#include "net/loop.h"
#include "net/socket.h"

namespace net {

// What a port counts from the moment it serves (loop thread).
struct PortFigures {
    std::size_t clients = 0;      // connections open now
    std::size_t clientsMost = 0;  // the most open at once
    std::uint64_t accepted = 0;   // connections taken
    std::uint64_t refused = 0;    // connections refused: not in cmd_allow, or over cmd_max_clients
    std::uint64_t bytesIn = 0;    // bytes read from clients (after TLS)
    std::uint64_t bytesOut = 0;   // bytes sent to clients (before TLS)
    std::uint64_t slowClients = 0;  // clients ended for not taking their output (cmd_send_wait, the cap)
    std::uint64_t eventsLost = 0;   // event blocks queued to those clients and never sent
};

// The port's settings, as the application read them; handed to the port when
// it starts and fixed from then on.
struct PortSettings {
    int port = 0;                  // cmd_port (0: none read)
    CommandAccess access;          // cmd_bind and cmd_allow: who may use the port
    int pauseMs = 250;             // cmd_pause: the pause after a client's lines of one receive were answered
    int lineWaitMs = 50;           // cmd_line_wait: how long an unended line waits for a further byte
    int sendWaitMs = 30000;        // cmd_send_wait: how long a client may leave a Reply untaken
    int maxClients = 4096;         // cmd_max_clients: the most clients served at once
    std::size_t maxOutput = std::size_t{64} * 1024 * 1024;  // a client's pending output past which it is ended
    platform::TlsConfigRef tls;    // a TLS port: its certificate and key (null: a plain port)
    int handshakeWaitMs = 10000;   // cmd_tls_handshake_wait: how long a TLS handshake may take
    std::uint64_t firstClient = 0; // the port's client numbers follow this one (two ports never share one)
    // What the port counts (command_port.h's PortFigures), shared by the
    // ports of one service so that they count as one; null: its own.
    std::shared_ptr<PortFigures> figures;
};

// One whole line of a client, as the port hands it to the application.
struct ClientLine {
    std::uint64_t client = 0;  // the connection's number (see sendToClient)
    std::uint32_t peer = 0;    // the client's IPv4 address
    std::string text;          // without its line end; empty when tooLong
    bool tooLong = false;      // longer than kMaxLineBytes: not to be run
};

// Takes a line's Reply: at once, or later on the loop thread.
using ReplyDone = std::function<void(const std::string& reply)>;

// What the application hands the port with its settings.
struct PortHooks {
    // Loop thread: turns a client's line into exactly one Reply, handed to done.
    std::function<void(const ClientLine& line, ReplyDone done)> line;
    // Loop thread: a client connection ended (may be empty).
    std::function<void(std::uint64_t client)> gone;
};

struct PortState;
// One command port: its listener and its clients, on one loop. A value the
// application makes (tests make their own); it must not outlive its loop.
struct CommandPort {
    explicit CommandPort(Loop& loop);
    ~CommandPort();
    CommandPort(const CommandPort&) = delete;
    CommandPort& operator=(const CommandPort&) = delete;
    std::shared_ptr<PortState> state;
};

// Binds and listens on settings.port at settings.access.bindAddress, retrying
// a failed bind as the socket layer does while *runFlag is set. The listening
// socket, or kInvalidSocket (logged) when nothing could listen.
SocketHandle openCommandPort(const PortSettings& settings, const std::atomic<bool>* runFlag);
// Loop thread: accepts clients on the listening socket from now on, on this
// loop (which outlives the port: closeCommandPort runs before it stops), with
// these settings and hooks. False when the loop cannot watch it (or a port is
// served already).
bool serveCommandPort(CommandPort& port, SocketHandle listener, const PortSettings& settings, PortHooks hooks);
// Loop thread: closes the listener and ends every client connection.
void closeCommandPort(CommandPort& port);

// Loop thread: queues text (whole event blocks) to a client between its
// Replies. False when the client is gone or was disconnected for the text
// (its output over the limit: logged with the count of texts it missed).
bool sendToClient(CommandPort& port, std::uint64_t client, const std::string& text);

// Loop thread: ends a client in order once what it was sent so far has gone
// out: it reads and runs no further line (a line running now still gets its
// Reply) and takes no further text; then the orderly end. Nothing when the
// client is gone. Never frees it on the caller's stack.
void finishClient(CommandPort& port, std::uint64_t client);

// Loop thread: the TLS configuration the port's next connections take (open
// ones keep theirs).
void replacePortTls(CommandPort& port, platform::TlsConfigRef tls);

// How many client connections are open now (any thread).
std::size_t clientCount(const CommandPort& port);

// Loop thread: what the port (with the ports it shares its figures with) counted.
PortFigures portFigures(const CommandPort& port);

}  // namespace net
