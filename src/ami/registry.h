// The named manager links the service knows, and the addserver command that
// opens them.
#pragma once

#include <cstdint>
#include <string>

#include "ami/exchange.h"
#include "platform/platform.h"

namespace ami {

// Enters (or replaces) a link under its name. A replaced link is shut down and
// closed once no exchange uses it any more.
void registerServer(const std::string& name, LinkRef link);
bool registryEmpty();
// The link of the smallest name, or null.
LinkRef firstServer();
// The link registered under exactly this name, or null. Adds nothing.
LinkRef findServer(const std::string& name);
void clearRegistry();

// Opens a TCP link to a server; kInvalidSocket when that fails.
platform::SocketHandle connectServer(const std::string& address, std::uint16_t port);

// "addserver -s <name> [-p <port>]": connects and registers the link.
std::string handleAddServer(std::string arguments);

}  // namespace ami
