#include "ami/registry.h"

#include <algorithm>
#include <memory>

#include "log/log.h"

namespace ami {

namespace {

const char* const kNoName = "Response:Failure\r\nMessage:Server name is not found\r\n\r\n";
const char* const kNoConnection = "Response:Failure\r\nMessage:Can not connect to server\r\n\r\n";
const char* const kAdded = "Response:Success\r\nMessage:OK\r\n\r\n";

// A closed link goes at the end of the turn: one of its own sessions may be
// on the stack (an answer whose Reply ran the next line, which replaced it).
void retire(net::Loop& loop, const LinkRef& link) {
    if (!link) return;
    closeLink(*link);
    net::atTurnEnd(loop, [link] {});
}

}  // namespace

void registerServer(Registry& registry, const std::string& name, const LinkRef& link) {
    LinkRef& slot = registry.links[name];
    LinkRef replaced = std::move(slot);
    slot = link;
    if (replaced && link) moveWatchers(*replaced, *link);
    retire(registry.loop, replaced);
}

LinkRef firstServer(const Registry& registry) {
    return registry.links.empty() ? nullptr : registry.links.begin()->second;
}

LinkRef findServer(const Registry& registry, const std::string& name) {
    auto it = registry.links.find(name);
    return it == registry.links.end() ? nullptr : it->second;
}

std::vector<LinkRef> allServers(const Registry& registry) {
    std::vector<LinkRef> all;
    for (const auto& entry : registry.links) all.push_back(entry.second);
    return all;
}

void clearRegistry(Registry& registry) {
    std::map<std::string, LinkRef> old;
    old.swap(registry.links);
    for (auto& entry : old) retire(registry.loop, entry.second);
    const std::vector<LinkRef> opening = registry.opening;
    for (const LinkRef& link : opening) retire(registry.loop, link);
    registry.opening.clear();
}

void addServer(Registry& registry, const std::string& name, std::uint16_t port, const LinkLogin& login,
               bool configured, const std::function<void(std::string reply)>& done) {
    if (name.empty()) {
        done(kNoName);
        return;
    }
    const bool retry = registry.settings.reconnectMs > 0;
    if (configured) {
        LinkRef link = openLink(registry.loop, registry.settings, name, name, port, login, retry,
                                [name, retry](bool up) {
                                    if (up) return;
                                    logging::logMessage(
                                        retry ? "Server " + name + " cannot be reached now; connecting in the background"
                                              : "Server " + name + " cannot be reached",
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
        std::weak_ptr<ServerLink> link;
        int settled = -1;  // -1 not yet, 0 failed, 1 up
    };
    auto opening = std::make_shared<Opening>();
    Registry* home = &registry;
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
            retire(home->loop, link);
            done(kNoConnection);
        }
    };
    LinkRef link = openLink(registry.loop, registry.settings, name, name, port, login, retry,
                            [opening, settle](bool up) {
                                opening->settled = up ? 1 : 0;
                                settle();
                            });
    opening->link = link;
    registry.opening.push_back(link);
    if (opening->settled != -1) settle();
}

}  // namespace ami
