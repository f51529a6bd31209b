// The named manager links the service knows, and the addserver road that
// opens them. A registry is a value on the event loop: every function here
// runs on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ami/link.h"
#include "net/loop.h"

namespace ami {

struct Registry {
    Registry(net::Loop& home, const LinkSettings& given) : loop(home), settings(given) {}
    net::Loop& loop;
    LinkSettings settings;                 // every link opened from now on takes these
    std::map<std::string, LinkRef> links;  // by name
    std::vector<LinkRef> opening;          // addserver links whose first connect has not ended
};

// Enters (or replaces) a link under its name. A replaced link hands its
// watchers to the new one and is closed: its waiting requests get the
// link-down Reply; it is freed after the turn.
void registerServer(Registry& registry, const std::string& name, const LinkRef& link);
// The link of the smallest name, or null.
LinkRef firstServer(const Registry& registry);
// The link registered under exactly this name, or null. Adds nothing.
LinkRef findServer(const Registry& registry, const std::string& name);
// Every link, by name.
std::vector<LinkRef> allServers(const Registry& registry);
// Forgets every link and closes it (those still opening too: their
// addserver gets its failure Reply).
void clearRegistry(Registry& registry);

// Opens a link to a server (whose name is also its address) and hands the
// Reply of addserver to done once its first connect has ended: it is
// registered when it came up. configured: a server of config.txt, registered
// at once and connected in the background whatever the first connect does
// (unless reconnecting is off); done then runs at once. The link logs in with
// login after every connect.
void addServer(Registry& registry, const std::string& name, std::uint16_t port, const LinkLogin& login,
               bool configured, const std::function<void(std::string reply)>& done);

}  // namespace ami
