// The named manager links the service knows, and the addserver command that
// opens them. The links live on the event loop: every function here but
// clearRegistry runs on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ami/link.h"

namespace ami {

// Enters (or replaces) a link under its name. A replaced link is closed: its
// waiting requests get the link-down Reply.
void registerServer(const std::string& name, const LinkRef& link);
bool registryEmpty();
// The link of the smallest name, or null.
LinkRef firstServer();
// The link registered under exactly this name, or null. Adds nothing.
LinkRef findServer(const std::string& name);
// Every link, by name.
std::vector<LinkRef> allServers();
// Forgets every link, and closes them unless told to leave them to whoever
// still holds them. Any thread.
void clearRegistry(bool closeLinks = true);

// Opens a link to a server (whose name is also its address) and hands the
// Reply of addserver to done once its first connect has ended: it is
// registered when it came up. configured: a server of config.txt, registered
// at once and connected in the background whatever the first connect does
// (unless reconnecting is off); done then runs at once. The link logs in with
// login after every connect.
void addServer(const std::string& name, std::uint16_t port, const LinkLogin& login, bool configured,
               const std::function<void(std::string reply)>& done);

}  // namespace ami
