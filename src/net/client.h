// One client connection of the command port, on the event loop: its read
// buffer of whole lines, its write buffer of whole Replies, its timers
// (cmd_pause, cmd_line_wait, cmd_send_wait), its limits and its orderly end.
//
// Lifetime: the clients are owned by one table, by their number. Whatever
// runs later (a timer, the end of the turn, a Reply) holds that number and
// looks the client up; a client that ended is out of the table at once and
// freed at the end of the turn, so code of it still on the stack is safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/command_port.h"

namespace net {

// One port's state: the loop it runs on (which outlives the port), the
// settings and hooks it serves with, its listener while it listens, and the
// one table that owns its clients by number. Whatever runs later (a timer,
// the end of the turn, a Reply) holds a weak reference to it and a number.
struct PortState {
    explicit PortState(Loop& home) : loop(home) {}
    Loop& loop;
    PortSettings settings;
    PortHooks hooks;
    std::unique_ptr<IoTarget> listener;
    std::uint64_t listenerGeneration = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<IoTarget>> clients;
    std::vector<std::unique_ptr<IoTarget>> ended;  // clients that ended this turn, freed at its end
    std::vector<std::uint64_t> toFlush;  // clients whose queued output goes out at the end of the turn
    std::uint64_t lastClient = 0;
    std::atomic<std::size_t> count{0};
    std::shared_ptr<PortFigures> figures = std::make_shared<PortFigures>();  // settings.figures once it serves
    std::vector<char> receiveBuffer;  // one receive at a time, on the loop thread
};

// Loop thread: serves an accepted, non-blocking connection as a client. False
// when the loop cannot watch it (logged; the connection is closed).
bool startClient(const std::shared_ptr<PortState>& port, SocketHandle socket, std::uint32_t peer);

// Loop thread: shuts and closes every client connection at once.
void stopAllClients(PortState& port);

}  // namespace net
