// The command side of the service as a test makes it: a loop and a command
// context of its own, the loop running; every link is closed at the end.
#pragma once

#include <string>

#include "ami/registry.h"
#include "command/context.h"
#include "command/dispatcher.h"
#include "loopback_server.h"

struct TestService {
    explicit TestService(ami::LinkSettings links = ami::LinkSettings()) : context(running.loop, framed(links)) {}
    ~TestService() {
        net::runOnLoop(running.loop, [this] { ami::clearRegistry(context.servers); });
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    net::Loop& loop() { return running.loop; }
    // A command line as the console runs it.
    std::string run(const std::string& word, const std::string& arguments) {
        return command::dispatchCommand(context, word, arguments);
    }
    void add(const std::string& name, const ami::LinkRef& link) {
        net::runOnLoop(running.loop, [&] { ami::registerServer(context.servers, name, link); });
    }
    ami::LinkRef find(const std::string& name) {
        ami::LinkRef found;
        net::runOnLoop(running.loop, [&] { found = ami::findServer(context.servers, name); });
        return found;
    }
    void clear() {
        net::runOnLoop(running.loop, [this] { ami::clearRegistry(context.servers); });
    }
    ami::LinkRef connect(LoopbackServer& server) { return server.connect(running.loop, context.servers.settings); }

    static ami::LinkSettings framed(ami::LinkSettings links) {
        links.framer = command::frameByWord;
        return links;
    }

    RunningLoop running;
    command::Context context;
};
