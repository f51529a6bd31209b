// The named manager links the service knows, and the addserver road that
// opens them. A registry is a value on the event loop: every function here
// runs on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ami/link.h"
#include "net/loop.h"

namespace ami {

struct Registry {
    Registry(net::Loop& home, const LinkSettings& given) : loop(home), settings(given) {
        if (!settings.actionIds) settings.actionIds = std::make_shared<ActionIds>();
    }
    net::Loop& loop;
    LinkSettings settings;                 // every link opened from now on takes these (one ActionID sequence)
    std::map<std::string, LinkRef> links;  // by name
    std::vector<LinkRef> opening;          // addserver links whose first connect has not ended
};

// The Reply for a -s that names no server.
extern const char* const kServerNotFoundReply;

// A server's name: 1 to 255 letters, digits, '.', '-' and '_' (an IPv4
// address or a host name is one, so that a server's address can be its name).
bool validServerName(std::string_view name);

// Enters (or replaces) a link under its name. A replaced link hands its
// watchers to the new one and is closed: its waiting requests get the
// link-down Reply; it is freed after the turn. A replace that loses the
// login the old link had is logged as a WARNING.
void registerServer(Registry& registry, const std::string& name, const LinkRef& link);
// The link of the smallest name, or null.
LinkRef firstServer(const Registry& registry);
// The link registered under exactly this name, or null. Adds nothing.
LinkRef findServer(const Registry& registry, const std::string& name);
// The server a command's -s names: "" the first by name; else the link of
// exactly that name; else the one link with exactly that address. Null
// with its failure Reply in *failure when there is none, or when several
// servers have that address (the Reply names them).
LinkRef chooseServer(const Registry& registry, const std::string& given, std::string* failure);
// Every link, by name.
std::vector<LinkRef> allServers(const Registry& registry);
// Forgets every link and closes it (those still opening too: their
// addserver gets its failure Reply).
void clearRegistry(Registry& registry);

// Opens a link to a server's address and port under the given name ("": the
// address) and hands the Reply of addserver to done once its first connect
// has ended: it is registered when it came up. configured: a server of
// config.txt, registered at once and connected in the background whatever
// the first connect does (unless reconnecting is off); done then runs at
// once. The link logs in with the asked login after every connect; one without a
// user takes the one config.txt gave the link it replaces (user, secret,
// events switch).
// tls: TLS towards the server (null: plain TCP).
void addServer(Registry& registry, const std::string& given, const std::string& address, std::uint16_t port,
               const LinkLogin& asked, bool configured, const platform::TlsConfigRef& tls,
               const std::function<void(std::string reply)>& done);

}  // namespace ami
