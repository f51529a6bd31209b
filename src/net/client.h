// One client connection of the command port, on the event loop: its read
// buffer of whole lines, its write buffer of whole Replies, its timers
// (cmd_pause, cmd_line_wait, cmd_send_wait), its limits and its orderly end.
//
// Lifetime: the clients are owned by one table, by their number. Whatever
// runs later (a timer, the end of the turn, a Reply) holds that number and
// looks the client up; a client that ended is out of the table at once and
// freed at the end of the turn, so code of it still on the stack is safe.
#pragma once

#include <cstdint>
#include <memory>

#include "net/command_port.h"

namespace net {

// What every client of one port shares: the loop it runs on (which outlives
// the port), the settings and hooks it serves with.
struct PortSetup {
    Loop* loop;
    PortSettings settings;
    PortHooks hooks;
};

// Loop thread: serves an accepted, non-blocking connection as a client. False
// when the loop cannot watch it (logged; the connection is closed).
bool startClient(SocketHandle socket, std::uint32_t peer, std::shared_ptr<const PortSetup> setup);

// Loop thread: shuts and closes every client connection at once.
void stopAllClients();

}  // namespace net
