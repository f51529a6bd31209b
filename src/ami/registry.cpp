#include "ami/registry.h"

#include <map>
#include <mutex>

#include "log/log.h"
#include "net/socket.h"
#include "text/text.h"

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

struct ServerOptions {
    std::string name;
    std::string portText = "5038";
    LinkLogin login;
};

// The option loop of addserver; withLogin also takes the options that only
// config.txt gives.
ServerOptions readServerOptions(std::string arguments, bool withLogin) {
    ServerOptions options;
    std::string events;
    while (!arguments.empty()) {
        std::string word = text::firstWord(arguments);
        arguments = text::restAfterPrefix(word, arguments);
        std::string* target = nullptr;
        if (text::equalsIgnoreCase(word, "-s")) {
            target = &options.name;
        } else if (text::equalsIgnoreCase(word, "-p")) {
            target = &options.portText;
        } else if (withLogin && text::equalsIgnoreCase(word, "-u")) {
            target = &options.login.user;
        } else if (withLogin && text::equalsIgnoreCase(word, "-events")) {
            target = &events;
        } else if (withLogin && text::equalsIgnoreCase(word, "-secret")) {
            options.login.secret = arguments;  // the rest of the line, spaces and all
            break;
        }
        if (target != nullptr) {
            *target = text::firstWord(arguments);
            arguments = text::restAfterPrefix(*target, arguments);
        }
    }
    if (!options.login.user.empty()) {
        const bool on = text::equalsIgnoreCase(events, "on") || text::equalsIgnoreCase(events, "yes") ||
                        text::equalsIgnoreCase(events, "1") || text::equalsIgnoreCase(events, "true");
        options.login.eventMask = on ? "ON" : "OFF";
    }
    return options;
}

std::uint16_t portOf(const std::string& portText) {
    return static_cast<std::uint16_t>(static_cast<unsigned long long>(text::readNumber(portText)));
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

std::string handleAddServer(std::string arguments) {
    ServerOptions options = readServerOptions(std::move(arguments), false);
    if (options.name.empty()) return kNoName;
    const std::uint16_t port = portOf(options.portText);
    platform::SocketHandle socket = connectServer(options.name, port);
    if (socket == platform::kInvalidSocket) return kNoConnection;
    LinkRef link = startLink(options.name, options.name, port, socket, LinkLogin(), reconnecting());
    if (!link) return kNoConnection;
    registerServer(options.name, std::move(link));
    return kAdded;
}

std::string addConfiguredServer(const std::string& arguments) {
    ServerOptions options = readServerOptions(arguments, true);
    if (options.name.empty()) return kNoName;
    const std::uint16_t port = portOf(options.portText);
    platform::SocketHandle socket = connectServer(options.name, port);
    if (socket == platform::kInvalidSocket) {
        if (!reconnecting()) return kNoConnection;
        logging::logMessage("Server " + options.name + " cannot be reached now; connecting in the background",
                            logging::WARNING, 0);
    }
    LinkRef link = startLink(options.name, options.name, port, socket, options.login, reconnecting());
    if (!link) return kNoConnection;
    registerServer(options.name, std::move(link));
    return socket == platform::kInvalidSocket ? kNoConnection : kAdded;
}

}  // namespace ami
