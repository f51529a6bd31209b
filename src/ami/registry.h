// The named manager links the service knows, and the addserver command that
// opens them.
#pragma once

#include <cstdint>
#include <string>

#include "ami/link.h"
#include "platform/platform.h"

namespace ami {

// Enters (or replaces) a link under its name. A replaced link is closed: its
// waiting requests get the link-down Reply.
void registerServer(const std::string& name, LinkRef link);
bool registryEmpty();
// The link of the smallest name, or null.
LinkRef firstServer();
// The link registered under exactly this name, or null. Adds nothing.
LinkRef findServer(const std::string& name);
// Forgets every link, and closes them unless told to leave them to whoever
// still holds them.
void clearRegistry(bool closeLinks = true);

// Opens a TCP link to a server; kInvalidSocket when that fails.
platform::SocketHandle connectServer(const std::string& address, std::uint16_t port);

// Connects to a server and registers its link under its name (which is also
// its address); the Reply of addserver. The link logs in with login after
// every connect. configured: a server of config.txt, entered even when it
// cannot be reached now and connected in the background (unless reconnecting
// is off).
std::string addServer(const std::string& name, std::uint16_t port, const LinkLogin& login, bool configured);

}  // namespace ami
