#include "ami/registry.h"

#include <map>
#include <mutex>

#include "log/log.h"
#include "net/loop.h"

namespace ami {

namespace {

const char* const kNoName = "Response:Failure\r\nMessage:Server name is not found\r\n\r\n";
const char* const kNoConnection = "Response:Failure\r\nMessage:Can not connect to server\r\n\r\n";
const char* const kAdded = "Response:Success\r\nMessage:OK\r\n\r\n";

// Changed on the loop thread; read there, and by clearRegistry.
std::mutex gRegistryLock;
std::map<std::string, LinkRef>& registry() {
    static auto* servers = new std::map<std::string, LinkRef>;
    return *servers;
}

bool reconnecting() { return linkSettings().reconnectMs > 0; }

// A closed link goes at the end of the turn: one of its own sessions may be
// on the stack (an answer whose Reply ran the next line, which replaced it).
void retire(const LinkRef& link) {
    if (!link) return;
    closeLink(*link);
    if (net::onLoopThread()) net::atTurnEnd([link] {});
}

}  // namespace

void registerServer(const std::string& name, const LinkRef& link) {
    LinkRef replaced;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        LinkRef& slot = registry()[name];
        replaced = std::move(slot);
        slot = link;
    }
    if (replaced && link) net::runOnLoop([replaced, link] { moveWatchers(*replaced, *link); });
    retire(replaced);
}

bool registryEmpty() {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    return registry().empty();
}

LinkRef firstServer() {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    if (registry().empty()) return nullptr;
    return registry().begin()->second;
}

LinkRef findServer(const std::string& name) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

std::vector<LinkRef> allServers() {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    std::vector<LinkRef> all;
    for (auto& entry : registry()) all.push_back(entry.second);
    return all;
}

void clearRegistry(bool closeLinks) {
    std::map<std::string, LinkRef> old;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        old.swap(registry());
    }
    if (!closeLinks || old.empty()) return;
    auto links = std::make_shared<std::map<std::string, LinkRef>>(std::move(old));
    const auto closeAll = [links] {
        for (auto& entry : *links) closeLink(*entry.second);
        if (net::onLoopThread()) net::atTurnEnd([links] {});
    };
    net::runOnLoop(closeAll);
}

void addServer(const std::string& name, std::uint16_t port, const LinkLogin& login, bool configured,
               const std::function<void(std::string reply)>& done) {
    if (name.empty()) {
        done(kNoName);
        return;
    }
    if (configured) {
        const bool retry = reconnecting();
        LinkRef link = openLink(name, name, port, login, retry, [name, retry](bool up) {
            if (up) return;
            logging::logMessage(retry ? "Server " + name + " cannot be reached now; connecting in the background"
                                      : "Server " + name + " cannot be reached",
                                logging::WARNING, 0);
        });
        registerServer(name, link);
        done(kAdded);
        return;
    }
    // The first connect may end before openLink returns.
    struct Opening {
        LinkRef link;
        int settled = -1;  // -1 not yet, 0 failed, 1 up
    };
    auto opening = std::make_shared<Opening>();
    const auto settle = [name, opening, done]() {
        LinkRef link = std::move(opening->link);
        if (!link) return;
        if (opening->settled == 1) {
            registerServer(name, link);
            done(kAdded);
        } else {
            retire(link);
            done(kNoConnection);
        }
    };
    LinkRef link = openLink(name, name, port, login, reconnecting(), [opening, settle](bool up) {
        opening->settled = up ? 1 : 0;
        settle();
    });
    opening->link = std::move(link);
    if (opening->settled != -1) settle();
}

}  // namespace ami
