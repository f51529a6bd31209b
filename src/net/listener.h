// The command port's listener on the event loop: accepts connections, checks
// each peer against cmd_allow and the free client slots, and hands the
// connection to a client (client.h). The port's functions (command_port.h)
// start and end it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/command_port.h"

namespace net {

// Connections refused because every client slot was taken: reported at most
// once a minute, with how many there were since the last report.
struct FullRefusals {
    long long sinceReport = 0;
    std::int64_t lastReportMs = 0;
    bool reported = false;
};

// Counts a connection refused because every slot was taken and logs the
// WARNING "Refused <count> <what>, the latest from <address> (one such
// warning a minute at most)", at most once a minute.
void reportFullRefusal(FullRefusals& refusals, const std::string& what, std::uint32_t peer);

// The accept filter: true serves a connection from peer while openClients are
// served; false refuses it (a peer outside cmd_allow, or every slot taken) and
// logs a WARNING with the peer's address (for full slots, at most one a
// minute, counted in refusals).
bool acceptClient(const PortSettings& settings, std::size_t openClients, std::uint32_t peer, FullRefusals& refusals);

// The cmd_allow check of an accepted connection, for the command port and the
// HTTP port alike: false refuses it, with a WARNING naming the peer's address
// ("Refused <what> from <address>: not in cmd_allow").
bool allowPeer(const CommandAccess& access, std::uint32_t peer, const char* what = "connection");

}  // namespace net
