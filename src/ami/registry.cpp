#include "ami/registry.h"

#include <map>
#include <mutex>

#include "log/log.h"
#include "net/socket.h"

namespace ami {

namespace {

const char* const kNoName = "Response:Failure\r\nMessage:Server name is not found\r\n\r\n";
const char* const kNoConnection = "Response:Failure\r\nMessage:Can not connect to server\r\n\r\n";
const char* const kAdded = "Response:Success\r\nMessage:OK\r\n\r\n";

std::mutex gRegistryLock;
std::map<std::string, LinkRef>& registry() {
    // Never destroyed: sessions may still look links up while the process exits.
    static auto* servers = new std::map<std::string, LinkRef>;
    return *servers;
}

bool reconnecting() { return linkSettings().reconnectMs > 0; }

}  // namespace

void registerServer(const std::string& name, LinkRef link) {
    LinkRef replaced;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        LinkRef& slot = registry()[name];
        replaced = std::move(slot);
        slot = std::move(link);
    }
    if (replaced) replaced->close();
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

void clearRegistry(bool closeLinks) {
    std::map<std::string, LinkRef> old;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        old.swap(registry());
    }
    if (!closeLinks) return;
    for (auto& entry : old) entry.second->close();
}

platform::SocketHandle connectServer(const std::string& address, std::uint16_t port) {
    platform::SocketHandle socket = platform::kInvalidSocket;
    if (net::tcpConnect(&socket, address, port) != 0) return platform::kInvalidSocket;
    return socket;
}

std::string addServer(const std::string& name, std::uint16_t port, const LinkLogin& login, bool configured) {
    if (name.empty()) return kNoName;
    platform::SocketHandle socket = connectServer(name, port);
    if (socket == platform::kInvalidSocket) {
        if (!configured || !reconnecting()) return kNoConnection;
        logging::logMessage("Server " + name + " cannot be reached now; connecting in the background",
                            logging::WARNING, 0);
    }
    LinkRef link = startLink(name, name, port, socket, login, reconnecting());
    if (!link) return kNoConnection;
    registerServer(name, std::move(link));
    return socket == platform::kInvalidSocket ? kNoConnection : kAdded;
}

}  // namespace ami
