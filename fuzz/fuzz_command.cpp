// Any bytes as what a client sends to the command port: cut into whole lines
// as a session cuts them, each line through
// runClientLine on the event loop (firstWord / restAfterPrefix, the masked
// "Cmd:" text, the catalogue's option loop and required checks, the server's
// link) and its Reply back over a real loopback connection. Each input runs twice: with no
// server registered, and with one registered whose link goes to a responder
// on 127.0.0.1 that answers every action with a success block.
//
// Checked: every request gets exactly one Reply, and the client receives
// exactly its bytes; a Reply is a block ending with an empty line; the
// masked log text never shows the password a Login action carried.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ami/action.h"
#include "ami/exchange.h"
#include "ami/registry.h"
#include "command/catalogue.h"
#include "command/context.h"
#include "command/dispatcher.h"
#include "command/masking.h"
#include "command/policy.h"
#include "fuzz_quiet.h"
#include "net/command_port.h"
#include "net/loop.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

using platform::SocketHandle;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr const char* kServerName = "127.0.0.1";

struct Harness {
    // The fuzzer's own loop and command context: made once, never destroyed
    // (the process ends with them).
    net::Loop* loop = nullptr;
    command::Context* context = nullptr;
    SocketHandle listener = platform::kInvalidSocket;
    ami::LinkRef link;                                   // to the responder
    SocketHandle sessionSide = platform::kInvalidSocket;  // the session's end: Replies go out here
    SocketHandle clientSide = platform::kInvalidSocket;   // the client's end: Replies are read here
};
Harness gHarness;

std::mutex gSecretLock;
std::string gLastSecret;  // the Secret field of the last Login the responder saw

std::string gLastReply;
int gReplies = 0;

void check(bool holds, const char* what) {
    if (!holds) fuzzing::fail(what);
}

bool inProgress() {
    return platform::classifySocketError(platform::socketLastError()) == platform::SocketCondition::InProgress;
}

bool sendAll(SocketHandle s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (platform::socketWait(s, true, 2000) != 1) return false;
        long n = platform::socketSend(s, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && !inProgress()) {
            return false;
        }
    }
    return true;
}

std::string fieldValue(const std::string& block, const std::string& name) {
    std::size_t at = block.find("\r\n" + name);
    if (at == std::string::npos) return std::string();
    at += 2 + name.size();
    return block.substr(at, block.find("\r\n", at) - at);
}

// The manager peer: answers each action block with a success Response that
// carries the action's ActionID.
unsigned responder(void* socketAsPointer) {
    const auto s = static_cast<SocketHandle>(reinterpret_cast<std::intptr_t>(socketAsPointer));
    std::string pending;
    char buffer[4096];
    for (;;) {
        if (platform::socketWait(s, false, 1000) == 0) continue;
        const long n = platform::socketReceiveNow(s, buffer, sizeof buffer);
        if (n < 0 && inProgress()) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            std::string block = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            if (block.compare(0, 15, "ACTION: Login\r\n") == 0) {
                std::lock_guard<std::mutex> guard(gSecretLock);
                gLastSecret = fieldValue(block, "Secret: ");
            }
            if (!sendAll(s, "Response: Success\r\nActionID: " + ami::actionIdOf(block) + "\r\n\r\n")) break;
        }
    }
    platform::socketClose(s);
    return 0;
}

SocketHandle acceptOne() {
    for (int round = 0; round < 100; ++round) {
        SocketHandle s = platform::socketAcceptNow(gHarness.listener, nullptr);
        if (s != platform::kInvalidSocket) return s;
        platform::socketWait(gHarness.listener, false, 50);
    }
    fuzzing::fail("no loopback connection to accept");
}

// addserver opens a connection to whatever host its "-s" names; a fuzzer must
// reach nothing outside, so only lines that name no server go to its handler
// (its option loop and the empty-name answer run, no connection is tried).
bool namesAServer(const std::string& arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == '-' && (arguments[i + 1] == 's' || arguments[i + 1] == 'S')) return true;
    }
    return false;
}

// A client's line as the port hands it to the application.
void handleRequest(const net::ClientLine& line, const net::ReplyDone& done) {
    const auto counted = [done](std::string reply) {
        gLastReply = reply;
        ++gReplies;
        done(std::move(reply));
    };
    if (line.tooLong) {
        command::runClientLine(*gHarness.context, command::PortPolicy(), line, done);  // refused unrun
        return;
    }
    const std::string word = text::firstWord(line.text);
    if (text::equalsIgnoreCase(word, "addserver") &&
        namesAServer(text::restAfterPrefix(word, line.text))) {
        counted("Response:Failure\r\nMessage:left out by the fuzzer\r\n\r\n");
        return;
    }
    command::runClientLine(*gHarness.context, command::PortPolicy(), line, counted);
}

// One line as a client's: run on the loop, its Reply sent to the client side.
int processLine(const std::string& line, bool tooLong) {
    const std::string reply = command::waitForReply(*gHarness.context, [line, tooLong](const command::ReplyDone& done) {
        handleRequest(net::ClientLine{1, kLoopback, line, tooLong}, done);
    });
    return sendAll(gHarness.sessionSide, reply) ? 0 : -1;
}

void setUp() {
    fuzzing::quietLogger();
    ami::LinkSettings links;
    links.serverWaitMs = 500;  // a silent responder would cost half a second, not thirty
    links.framer = command::frameByWord;
    gHarness.loop = new net::Loop;
    gHarness.context = new command::Context(*gHarness.loop, links);
    gHarness.listener = platform::socketCreateTcp();
    if (!platform::socketBind(gHarness.listener, kLoopback, 0) || !platform::socketListen(gHarness.listener, 4)) {
        fuzzing::fail("cannot listen on 127.0.0.1");
    }
    const std::uint16_t port = platform::socketLocalPort(gHarness.listener);

    if (!net::loopStart(*gHarness.loop)) fuzzing::fail("cannot start the event loop");
    // The link connects on the loop; the responder takes the connection meanwhile.
    const bool opened = net::runOnLoop(*gHarness.loop, [port, links] {
        gHarness.link = ami::openLink(*gHarness.loop, links, kServerName, kServerName, port, ami::LinkLogin(), false,
                                      [](bool) {});
    });
    SocketHandle peer = acceptOne();
    if (!opened || !platform::startDetachedThread(responder, reinterpret_cast<void*>(static_cast<std::intptr_t>(peer)))) {
        fuzzing::fail("cannot start the responder");
    }
    const auto up = [] {
        bool linkUp = false;
        net::runOnLoop(*gHarness.loop, [&linkUp] { linkUp = ami::linkUp(*gHarness.link); });
        return linkUp;
    };
    for (int i = 0; i < 500 && !up(); ++i) platform::sleepMs(10);
    if (!up()) fuzzing::fail("the link did not come up");

    gHarness.clientSide = platform::socketCreateTcp();
    if (!platform::socketConnect(gHarness.clientSide, kLoopback, port) &&
        (!inProgress() || platform::socketWait(gHarness.clientSide, true, 2000) != 1 ||
         platform::socketPendingError(gHarness.clientSide) != 0)) {
        fuzzing::fail("cannot connect the client");
    }
    gHarness.sessionSide = acceptOne();
}

std::string receiveExactly(std::size_t length) {
    std::string got;
    char buffer[4096];
    while (got.size() < length) {
        if (platform::socketWait(gHarness.clientSide, false, 2000) != 1) break;
        const long n = platform::socketReceiveNow(gHarness.clientSide, buffer,
                                                  std::min(sizeof buffer, length - got.size()));
        if (n < 0 && inProgress()) continue;
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> all;
    while (true) {
        std::string word = text::firstWord(line);
        if (word.empty()) return all;
        line = line.substr(line.find(word) + word.size());
        all.push_back(std::move(word));
    }
}

void runRequest(std::string line) {
    {
        std::lock_guard<std::mutex> guard(gSecretLock);
        gLastSecret.clear();
    }
    const int before = gReplies;
    const std::string masked = command::maskSecrets(line);
    processLine(line, false);

    check(gReplies == before + 1, "a request got other than one Reply");
    check(gLastReply.size() >= 4 && gLastReply.compare(gLastReply.size() - 4, 4, "\r\n\r\n") == 0,
          "a Reply that is no block");
    check(receiveExactly(gLastReply.size()) == gLastReply, "the client did not receive its Reply");
    check(platform::socketWait(gHarness.clientSide, false, 0) == 0, "the client received more than its Reply");

    check(command::maskSecrets(masked) == masked, "masking twice changes the text");
    std::string secret;
    {
        std::lock_guard<std::mutex> guard(gSecretLock);
        secret = gLastSecret;
    }
    // A password spelled like the mask itself cannot be told from the mask.
    if (!secret.empty() && secret != "****") {
        const std::vector<std::string> logged = words(masked.substr(0, masked.find_first_of("\r\n")));
        // Only a password that stands once in the line can be looked for: one
        // spelled like another word (or part of one) cannot be told from it.
        int inLine = 0;
        for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1)) ++inLine;
        int inLog = 0;
        for (const std::string& w : logged) inLog += w == secret;
        if (inLine == 1) check(inLog == 0, "the masked log text shows the password");
        // Nor inside a word, unless the mask's stars or an added space could spell it.
        if (inLine == 1 && secret.find_first_of("* ") == std::string::npos)
            check(masked.find(secret) == std::string::npos, "the masked log text holds the password");
    }
}

// One receive as the session takes it: whole lines only, the start of a
// line held for the next receive.
void runReceive(net::LineFramer& framer, std::string_view received, bool takeTail) {
    std::vector<net::RequestLine> lines;
    net::takeLines(framer, received, lines);
    if (takeTail) net::takeHeldLine(framer, lines);
    check(framer.held.size() <= net::kMaxLineBytes + 1, "a held line is over the limit");
    for (net::RequestLine& line : lines) {
        check(line.text.find('\n') == std::string::npos, "a request holds a line feed");
        check(line.text.find('\0') == std::string::npos, "a request holds a NUL byte");
        check(line.text.find_first_not_of(' ') != std::string::npos || line.tooLong, "a blank request");
        if (line.tooLong) {
            const std::string refused = "Response:Failure\r\nMessage:line is too long.\r\n\r\n";
            const int before = gReplies;
            check(processLine(std::string(), true) == 0,
                  "the Reply to a line over the limit did not go out");
            check(gReplies == before, "a line over the limit was run");
            check(receiveExactly(refused.size()) == refused, "the client did not receive the refusal");
        } else {
            runRequest(std::move(line.text));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The links are entered and left out without closing them.
    auto& links = gHarness.context->servers.links;
    for (bool registered : {false, true}) {
        net::runOnLoop(*gHarness.loop, [&links, registered] {
            links.clear();
            if (registered) links[kServerName] = gHarness.link;
        });
        // Receives of 1023 bytes; the unended tail is taken at the end, as
        // after a pause.
        net::LineFramer framer;
        for (std::size_t at = 0; at < all.size(); at += 1023) {
            runReceive(framer, all.substr(at, 1023), at + 1023 >= all.size());
        }
    }
    net::runOnLoop(*gHarness.loop, [&links] { links.clear(); });
    return 0;
}
