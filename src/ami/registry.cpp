#include "ami/registry.h"

#include <map>
#include <mutex>

#include "net/socket.h"
#include "text/text.h"

namespace ami {

namespace {

std::mutex gRegistryLock;
std::map<std::string, LinkRef>& registry() {
    // Never destroyed: sessions may still look links up while the process exits.
    static auto* servers = new std::map<std::string, LinkRef>;
    return *servers;
}

}  // namespace

void registerServer(const std::string& name, LinkRef link) {
    LinkRef replaced;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        LinkRef& slot = registry()[name];
        replaced = std::move(slot);
        slot = std::move(link);
    }
    // The old link closes here, outside the lock, unless an exchange still
    // holds it; then it closes when that exchange lets go.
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

void clearRegistry() {
    std::map<std::string, LinkRef> old;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        old.swap(registry());
    }
}

platform::SocketHandle connectServer(const std::string& address, std::uint16_t port) {
    platform::SocketHandle socket = platform::kInvalidSocket;
    if (net::tcpConnect(&socket, address, port) != 0) return platform::kInvalidSocket;
    return socket;
}

std::string handleAddServer(std::string arguments) {
    std::string name;
    std::string portText = "5038";
    while (!arguments.empty()) {
        std::string word = text::firstWord(arguments);
        arguments = text::restAfterPrefix(word, arguments);
        if (text::equalsIgnoreCase(word, "-s")) {
            name = text::firstWord(arguments);
            arguments = text::restAfterPrefix(name, arguments);
        } else if (text::equalsIgnoreCase(word, "-p")) {
            portText = text::firstWord(arguments);
            arguments = text::restAfterPrefix(portText, arguments);
        }
    }
    if (name.empty()) return "Response:Failure\r\nMessage:Server name is not found\r\n\r\n";
    auto port = static_cast<std::uint16_t>(static_cast<unsigned long long>(text::readNumber(portText)));
    platform::SocketHandle socket = connectServer(name, port);
    if (socket == platform::kInvalidSocket) {
        return "Response:Failure\r\nMessage:Can not connect to server\r\n\r\n";
    }
    registerServer(name, std::make_shared<ServerLink>(socket));
    return "Response:Success\r\nMessage:OK\r\n\r\n";
}

}  // namespace ami
