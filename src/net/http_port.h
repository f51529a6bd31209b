// The HTTP port on the event loop: GET (and HEAD) of /metrics and /health,
// for monitoring and load balancers. One connection is one request: read
// until its head is whole (http.h), answer once with Connection: close, shut
// our side and close. It obeys the command port's cmd_allow. The port knows
// no figure: the application hands it a handler that answers a path.
//
// Lifetime, as for the command port (client.h): the connections are owned
// by one table, by their number; timers hold that number and a weak
// reference to the port's state; an ended connection leaves the table at once
// and is freed at the end of the turn.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/access_list.h"
#include "net/loop.h"
#include "net/socket.h"

namespace net {

// The port's settings, fixed once it serves.
struct HttpSettings {
    int port = 0;               // http_port (0: off)
    CommandAccess access;       // http_bind as the address listened on, cmd_allow as the peers served
    int requestWaitMs = 5000;   // http_request_wait: a request not whole by then is answered 408 and closed
    int maxConnections = 64;    // connections at once; one more is closed at once
};

// What a path answers.
struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

// Loop thread: the answer to a GET of a path (/metrics, /health; the port answers 404 for others itself).
using HttpHandler = std::function<HttpAnswer(std::string_view path)>;

struct HttpPortState;
// One HTTP port: its listener and its connections, on one loop. A value the
// application makes (tests make their own); it must not outlive its loop.
struct HttpPort {
    explicit HttpPort(Loop& loop);
    ~HttpPort();
    HttpPort(const HttpPort&) = delete;
    HttpPort& operator=(const HttpPort&) = delete;
    std::shared_ptr<HttpPortState> state;
};

// Binds and listens on settings.port at settings.access.bindAddress, as the
// command port does (tcpBindListen). kInvalidSocket (logged) when nothing
// could listen.
SocketHandle openHttpPort(const HttpSettings&, const std::atomic<bool>* runFlag);
// Loop thread: takes connections on the listening socket from now on, with
// these settings and this handler. False (the socket closed) when the loop
// cannot watch it, the handler is empty or the port serves already.
bool serveHttpPort(HttpPort&, SocketHandle listener, const HttpSettings&, HttpHandler handler);
// Loop thread: closes the listener and every connection at once.
void closeHttpPort(HttpPort&);

}  // namespace net
