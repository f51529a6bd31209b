/*
 * Keeps the live links in a map by name and, beside it, the links whose first connect is still
 * running. addServer opens a link and either registers it at once (a configured server) or parks
 * it in the opening list until its callback tells how the connect ended. registerServer then swaps
 * it into the map and retires the link it displaced, while a link that failed is retired without
 * ever being in the map. The map and the list have no lock, so they rely on the loop thread being
 * the one caller.
 */
#include "ami/registry.h"

#include <algorithm>
#include <memory>

#include "log/log.h"
#include "text/text.h"

namespace ami {

// The extern declaration in registry.h gives this external linkage; a const at namespace scope is
// otherwise private to its file.
const char* const kServerNotFoundReply = "Response:Failure\r\nMessage:server is not found.\r\n\r\n";

namespace {

// The answer to an empty address; a name that breaks the rules gets kBadName.
const char* const kNoName = "Response:Failure\r\nMessage:Server name is not found\r\n\r\n";
const char* const kNoConnection = "Response:Failure\r\nMessage:Can not connect to server\r\n\r\n";
const char* const kAdded = "Response:Success\r\nMessage:OK\r\n\r\n";
const char* const kBadName = "Response:Failure\r\nMessage:server name is not valid.\r\n\r\n";

constexpr std::size_t kLongestName = 255;

// Plain ASCII ranges do not depend on the locale, and a byte above 127 is refused whether char is
// signed or not.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// A closed link goes at the end of the turn: one of its own sessions may be
// on the stack (an answer whose Reply ran the next line, which replaced it).
void retire(net::Loop& loop, const LinkRef& link) {
    // Null when registerServer filled a name that was new.
    if (!link) return;
    closeLink(*link);
    // The task does nothing; its captured copy of the reference is what keeps the link alive until
    // then.
    net::atTurnEnd(loop, [link] {});
}

}  // namespace

bool validServerName(std::string_view name) {
    if (name.empty() || name.size() > kLongestName) return false;
    for (char c : name) {
        if (!nameChar(c)) return false;
    }
    return true;
}

void registerServer(Registry& registry, const std::string& name, const LinkRef& link) {
    LinkRef& slot = registry.links[name];
    // The new link takes the slot before the old one is closed, so code that runs while the old
    // requests end finds the new link under this name.
    LinkRef replaced = std::move(slot);
    slot = link;
    if (replaced && link) {
        const std::string oldUser = linkStatus(*replaced).user;
        if (!oldUser.empty() && linkStatus(*link).user.empty()) {
            logging::logMessage("Server " + name + " was replaced by a link without a login (the old one logged in "
                                "as " + oldUser + "): it sends nothing until a login",
                                logging::WARNING, 0);
        }
        moveWatchers(*replaced, *link);
    }
    retire(registry.loop, replaced);
}

// The map sorts names by their bytes, so "West" comes before "east".
LinkRef firstServer(const Registry& registry) {
    return registry.links.empty() ? nullptr : registry.links.begin()->second;
}

LinkRef findServer(const Registry& registry, const std::string& name) {
    auto it = registry.links.find(name);
    return it == registry.links.end() ? nullptr : it->second;
}

LinkRef chooseServer(const Registry& registry, const std::string& given, std::string* failure) {
    LinkRef found = given.empty() ? firstServer(registry) : findServer(registry, given);
    // An empty name ends here: it means the first link or a failure, never a search by address.
    if (found || given.empty()) {
        if (!found && failure != nullptr) *failure = kServerNotFoundReply;
        return found;
    }
    // A name match has already won. From here found is just the last link with that address, and
    // it counts only when it is the single one.
    std::vector<std::string> sharing;
    for (const auto& entry : registry.links) {
        if (linkStatus(*entry.second).address != given) continue;
        sharing.push_back(entry.first);
        found = entry.second;
    }
    if (sharing.size() == 1) return found;
    if (failure != nullptr) {
        if (sharing.empty()) {
            *failure = kServerNotFoundReply;
        } else {
            std::string names;
            for (const std::string& name : sharing) names += (names.empty() ? "" : ", ") + name;
            *failure = "Response:Failure\r\nMessage:several servers have address " + given + "; give one's name: " +
                       names + ".\r\n\r\n";
        }
    }
    return nullptr;
}

// The list holds references of its own, so a caller can walk it while the registry changes.
std::vector<LinkRef> allServers(const Registry& registry) {
    std::vector<LinkRef> all;
    for (const auto& entry : registry.links) all.push_back(entry.second);
    return all;
}

void clearRegistry(Registry& registry) {
    std::map<std::string, LinkRef> old;
    // Emptied before the first close, so that code run by a closing link sees no servers.
    old.swap(registry.links);
    for (auto& entry : old) retire(registry.loop, entry.second);
    // A copy, because closing a link can run its settle callback, which erases it from
    // registry.opening during this loop.
    const std::vector<LinkRef> opening = registry.opening;
    for (const LinkRef& link : opening) retire(registry.loop, link);
    registry.opening.clear();
}

void addServer(Registry& registry, const std::string& given, const std::string& address, std::uint16_t port,
               const LinkLogin& asked, bool configured, const platform::TlsConfigRef& tls,
               const std::function<void(std::string reply)>& done) {
    if (address.empty()) {
        done(kNoName);
        return;
    }
    // Without a name the address must pass the name check itself, so one containing ':' needs a
    // name.
    const std::string name = given.empty() ? address : given;
    if (!validServerName(name)) {
        done(kBadName);
        return;
    }
    // A link that replaces one keeps the login config.txt gave it, unless
    // this one brings its own.
    const LinkRef old = findServer(registry, name);
    LinkLogin login = asked;
    // The login is taken over whole, so a user is never paired with another login's secret.
    if (login.user.empty() && old) login = configuredLogin(*old);
    const bool retry = registry.settings.reconnectMs > 0;
    LinkSettings settings = registry.settings;
    settings.tls = tls;
    if (configured) {
        const std::string where = name + " at " + address + ":" + text::toText(static_cast<int>(port));
        LinkRef link = openLink(registry.loop, settings, name, address, port, login, retry,
                                [where, retry](bool up) {
                                    if (up) return;
                                    logging::logMessage(
                                        "Server " + where +
                                            (retry ? " cannot be reached now; connecting in the background"
                                                   : " cannot be reached"),
                                        logging::WARNING, 0);
                                });
        registerServer(registry, name, link);
        done(kAdded);
        return;
    }
    // The first connect may end before openLink returns. Until it ends the
    // registry holds the link (and closes it, should the registry end
    // first), so the registry outlives this callback.
    struct Opening {
        // Weak, because the link's own callback holds this struct; a strong reference would be a
        // cycle that keeps the link alive.
        std::weak_ptr<ServerLink> link;
        int settled = -1;  // -1 not yet, 0 failed, 1 up
    };
    auto opening = std::make_shared<Opening>();
    Registry* home = &registry;
    // Can be called twice but acts once. If the connect ends inside openLink, the weak link is
    // still empty and this returns; the call at the end of addServer then does the work. Otherwise
    // the callback does it later. Resetting the weak link turns further calls into no-ops.
    const auto settle = [home, name, opening, done]() {
        LinkRef link = opening->link.lock();
        if (!link) return;
        opening->link.reset();
        auto& list = home->opening;
        list.erase(std::remove(list.begin(), list.end(), link), list.end());
        if (opening->settled == 1) {
            registerServer(*home, name, link);
            done(kAdded);
        } else {
            // Closed even when retry is on: an addserver that failed leaves no link connecting in
            // the background, and a link already registered under the name stays.
            retire(home->loop, link);
            done(kNoConnection);
        }
    };
    // Its watchers get their events from the new link's first login on.
    const bool watched = old && linkStatus(*old).watchers != 0;
    LinkRef link = openLink(registry.loop, settings, name, address, port, login, retry,
                            [opening, settle](bool up) {
                                opening->settled = up ? 1 : 0;
                                settle();
                            },
                            watched);
    opening->link = link;
    registry.opening.push_back(link);
    if (opening->settled != -1) settle();
}

}  // namespace ami
