// A minimal manager-interface server on 127.0.0.1 for unit tests: accepts one
// connection, records every action block byte for byte and answers each with
// a scripted reply ("{id}" stands for the action's ActionID).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ami/action.h"
#include "ami/exchange.h"
#include "ami/link.h"
#include "net/loop.h"
#include "platform/platform.h"

// Runs a scripted peer on its own thread, so a test can drive real link code over a real socket.
// The constructor listens and starts serve(), which cuts the incoming bytes into blocks at each
// blank line, stores every block in actions_ and sends back what answer_ returns. The test thread
// reads the blocks through actions() or lastAction(); lock_ guards that shared list. One client is
// served at a time, and the next is accepted once it has gone.
class LoopbackServer {
public:
    using Answer = std::function<std::string(const std::string& action)>;

    explicit LoopbackServer(Answer answer = nullptr) : answer_(std::move(answer)) {
        listener_.reset(platform::socketCreateTcp());
        // Port 0 lets the system pick a free port, which is read back below, so servers in
        // parallel test processes do not collide.
        platform::socketBind(listener_.get(), 0x7f000001, 0);
        platform::socketListen(listener_.get(), 4);
        port_ = platform::socketLocalPort(listener_.get());
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // serve() uses the members, so it must end before they are destroyed. Its waits last at
        // most 20 ms each, so it soon sees the flag.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return port_; }

    // A link connected to this server on a running loop, as addserver would
    // make it.
    ami::LinkRef connect(net::Loop& loop, const ami::LinkSettings& settings = ami::LinkSettings()) {
        auto link = std::make_shared<ami::LinkRef>();
        // Waits until the first connect has ended.
        net::runOnLoopUntilDone(loop, [this, &loop, settings, link](const net::Task& settled) {
            *link = ami::openLink(loop, settings, "loopback", "127.0.0.1", port_, ami::LinkLogin(), false,
                                  [settled](bool) { settled(); });
        });
        return *link;
    }

    std::vector<std::string> actions() {
        std::lock_guard<std::mutex> guard(lock_);
        return actions_;
    }
    std::string lastAction() {
        std::lock_guard<std::mutex> guard(lock_);
        return actions_.empty() ? std::string() : actions_.back();
    }

    static std::string replace(std::string text, const std::string& id) {
        for (std::size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at)) {
            text.replace(at, 4, id);
            // Steps past the inserted id, so an id that itself contains "{id}" is not expanded
            // again. With id "42", "ActionID: {id}" matches at 10 and the search resumes at 12.
            at += id.size();
        }
        return text;
    }

private:
    void serve() {
        platform::UniqueSocket client;
        std::string pending;
        char buffer[4096];
        while (!stop_) {
            if (!client.valid()) {
                if (platform::socketWait(listener_.get(), false, 20) == 1) {
                    client.reset(platform::socketAcceptNow(listener_.get(), nullptr));
                }
                continue;
            }
            if (platform::socketWait(client.get(), false, 20) != 1) continue;
            long n = platform::socketReceiveNow(client.get(), buffer, sizeof buffer);
            if (n < 0 && platform::classifySocketError(platform::socketLastError()) ==
                             platform::SocketCondition::InProgress) {
                continue;
            }
            // Zero means the peer closed, a negative value a real error; either way the loop goes
            // back to accepting.
            if (n <= 0) {
                client.reset();
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // One receive may hold several blocks or part of one: from "A\r\n\r\nB\r\n" the first
            // 5 bytes are taken and "B\r\n" waits for more.
            for (std::size_t end = pending.find("\r\n\r\n"); end != std::string::npos;
                 end = pending.find("\r\n\r\n")) {
                std::string action = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                {
                    // Recorded before the reply goes out, so a test that has seen the reply finds
                    // its action here. The lock is released before answer_ runs, so the script may
                    // call actions() itself.
                    std::lock_guard<std::mutex> guard(lock_);
                    actions_.push_back(action);
                }
                std::string reply = answer_ ? answer_(action)
                                            : replace("Response: Success\r\nActionID: {id}\r\n\r\n",
                                                      ami::actionIdOf(action));
                // An empty answer sends nothing, which lets a script leave an action unanswered.
                if (!reply.empty()) platform::socketSend(client.get(), reply.data(), reply.size());
            }
        }
    }

    Answer answer_;
    platform::UniqueSocket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> actions_;
    std::thread thread_;
};

// A loop of a test's own, running from construction to destruction.
struct RunningLoop {
    RunningLoop() { net::loopStart(loop); }
    ~RunningLoop() { net::loopStop(loop); }
    RunningLoop(const RunningLoop&) = delete;
    RunningLoop& operator=(const RunningLoop&) = delete;
    net::Loop loop;
};
