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

// "addserver -s <name> [-p <port>]": connects and registers the link.
std::string handleAddServer(std::string arguments);

// A server from config.txt: "-s <name> [-p <port>] [-u <user>] [-events on|off]
// [-secret <secret to the end of the line>]". With a user and secret the link
// logs in (and sets events) by itself after every connect. A server that
// cannot be reached is entered all the same and connected in the background,
// unless reconnecting is off.
std::string addConfiguredServer(const std::string& arguments);

}  // namespace ami
