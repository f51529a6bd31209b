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
// The pause after each receive of a session, in milliseconds (250 by default).
void setCommandPause(int milliseconds);
int commandPause();

// Who may use the port (settings cmd_bind and cmd_allow); every interface and
// every peer until set. Read by the listener when it starts and for every
// connection.
void setCommandAccess(const CommandAccess& access);
CommandAccess commandAccess();
// The listener's accept filter: true serves the connection; false refuses it
// and logs a WARNING with the peer's address.
bool acceptCommandClient(std::uint32_t peerAddress);

std::atomic<SocketHandle>& listenSocket();
// The RunFlag the listener was started with, or null before it started.
std::atomic<bool>* runFlagSlot();

struct ClientRequest {
    std::string text;
    SocketHandle socket = kInvalidSocket;
};

unsigned listenerThread(void* runFlag);
unsigned clientSessionThread(void* socketAsPointer);
int processClientRequest(const ClientRequest& request);

// Shuts every connected client's socket down in both directions.
void shutdownAllClients();
// How many client sessions are running now.
std::size_t clientCount();

// The text of a command line as it may be logged: for "login", the word after
// each "-p" is replaced by a mask.
std::string maskSecrets(const std::string& line);

// Cuts one receive into requests: after each LF (a CR before it dropped); a
// last piece without a line end is a request too.
std::vector<std::string> splitRequests(std::string_view received);

}  // namespace net
